/*
 * Fuzzes what tolvik's Guest module reads from the guest: the directory
 * listing, the process listing, the environment and the base64 tools
 * property list.  The first byte picks the parser; the rest is the text.
 */
#include <stdint.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include <toml++/toml.h>

#include "tolvik/guestReplies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   std::string text((const char *)data + 1, size - 1);
   std::ostringstream out;
   try {
      switch (data[0] % 4) {
      case 0:
         Guest::PrintListing(text.data(), out);
         break;
      case 1: {
         toml::table document;
         Guest::AddProcessTable(text.data(), document);
         break;
      }
      case 2:
         Guest::PrintEnvironment(text.data(), out);
         break;
      default:
         Guest::PrintToolsProperties(text.c_str(), out);
         break;
      }
   } catch (const std::runtime_error &) {
      /* A refused text: its error, as the command would end. */
   }
   return 0;
}
