/*
 * Fuzzes what the stand-in's simulated guest reads from a client: the
 * GuestOps request of a picked method and the credential blob inside it.
 * The first byte picks the method; the rest is the packed request.
 */
#include <stdint.h>

#include <map>
#include <string>

#include "norvane-tqx/tqxGuest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const char *const kMethods[] = {
      "ListFiles",   "MakeDirectory", "DeleteFile",   "MoveFile",        "StartProgram",
      "ListProcesses", "SendPacket",  "ReadEnvironmentVariables", "TerminateProcess",
      "ValidateCredentials",
   };
   static const bool init = [] {
      TqxGuest_Init({{"guest.account.abc", "xyz"}});
      return true;
   }();
   (void)init;
   if (size == 0) {
      return 0;
   }
   const char *method = kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])];
   TqxGuest_UnpackAndAuthenticate(method, size - 1, data + 1);
   return 0;
}
