/*
 * Fuzzes the disk library's text readers with arbitrary input: unsigned
 * values, delimited lists, UUID texts, log-safe paths and parent paths.  No
 * crash or overrun, and each answer keeps its promises: a list edit is
 * settled (doing it again changes nothing), a log-safe path is a prefix of the path, a
 * valid UUID is 47 characters, a parent of a full hint is the hint.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "disklib/handle/diskLibMisc.h"

namespace {

void Check(bool ok)
{
   if (!ok) {
      abort();
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string input(reinterpret_cast<const char *>(data), size);
   /* Fields split at the first two NUL bytes: text, item, hint. */
   std::string text = input.substr(0, input.find('\0'));
   size_t second = input.find('\0');
   std::string rest = second == std::string::npos ? "" : input.substr(second + 1);
   std::string item = rest.substr(0, rest.find('\0'));
   std::string hint =
      rest.find('\0') == std::string::npos ? "" : rest.substr(rest.find('\0') + 1);
   hint = hint.substr(0, hint.find('\0'));

   uint32_t n = 7;
   if (!DiskLibTextToUint(text.c_str(), &n)) {
      Check(n == 7);
   }

   char delimiter = item.empty() ? ',' : item[0];
   for (bool add : {true, false}) {
      char *edited = DiskLibDelimitedEdit(text.c_str(), delimiter, add, item.c_str());
      if (edited == nullptr) {
         Check(item.find(delimiter) != std::string::npos);
         continue;
      }
      std::string out = edited;
      free(edited);
      char *again = DiskLibDelimitedEdit(out.c_str(), delimiter, add, item.c_str());
      Check(again != nullptr && out == again);
      free(again);
   }

   if (DiskLibUUIDIsValid(text.c_str())) {
      Check(text.size() == 47);
   }

   char *safe = DiskLibLogSafePath(text.c_str());
   Check(safe != nullptr && text.compare(0, strlen(safe), safe) == 0);
   free(safe);

   char *parent = nullptr;
   DiskLibError err = DiskLib_GetParentFullPath(text.c_str(), hint.c_str(), &parent);
   if (DISKLIB_SUCCEEDED(err)) {
      Check(parent != nullptr);
      if (!hint.empty() && hint[0] == '/') {
         Check(hint == parent);
      }
   } else {
      Check(parent == nullptr);
   }
   free(parent);
   DiskLibAdapterTypeFromName(text.c_str());
   return 0;
}
