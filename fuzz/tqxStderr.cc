/*
 * Fuzz target: what a VM process writes on its standard error before it
 * connects.  Any bytes give exactly one error result with at least one
 * message, and the reader never waits once the writer is gone.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "zestroOnline/zestroOnline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 16384) {
      return 0;   // within one pipe buffer, so the write cannot block
   }
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      abort();
   }
   if (size > 0 && write(fds[1], data, size) != (ssize_t)size) {
      abort();
   }
   close(fds[1]);
   FileIODescriptor pipe = FileIO_CreateFDPosix(fds[0], O_RDONLY);
   ZestroResult result;
   Zestro_InitResult(&result);
   ZestroOnlineReadTqxStderr(&pipe, "/vm/fuzz.tqx", &result);
   if (result.m_status != ZESTRO_STATUS_ERROR || result.msgList == nullptr) {
      abort();
   }
   Zestro_ClearResult(&result);
   FileIO_Close(&pipe);
   return 0;
}
