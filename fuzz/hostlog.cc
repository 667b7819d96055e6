/*
 * Fuzzes reading a host log file and writing it back: whatever the input,
 * loading stays bounded, and a loaded record flushes to a file that loads
 * again with the same items.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostlog/hostlog.h"

namespace {

using Items = std::vector<std::string>;

void Collect(bool success, HostlogItemType type, const char *name, void *data)
{
   static_cast<Items *>(data)->push_back(std::to_string(type) + (success ? "S" : "F") + name);
}

Items ItemsOf(const Hostlog *h)
{
   Items items;
   Hostlog_ForEachItem(h, Collect, &items);
   return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   char path[] = "/tmp/hostlog-fuzz-XXXXXX";
   int fd = mkstemp(path);
   if (fd < 0) {
      return 0;
   }
   bool written = write(fd, data, size) == (ssize_t)size;
   close(fd);

   Hostlog *h = written ? Hostlog_Load(path) : nullptr;
   if (h != nullptr) {
      Items before = ItemsOf(h);
      if (Hostlog_Flush(h)) {
         Hostlog *again = Hostlog_Load(path);
         if (again == nullptr || ItemsOf(again) != before) {
            abort();
         }
         Hostlog_Free(again);
      }
      Hostlog_Free(h);
   }
   unlink(path);
   return 0;
}
