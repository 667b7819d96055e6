/*
 * Fuzzes the descriptor parser with arbitrary text: no crash or overrun, and
 * a text it composes from what it read reads back to the same text.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/descriptors/descriptor.h"
#include "disklib/diskLib.h"

namespace {

DiskLibError Parse(const std::string &text, Descriptor **out)
{
   *out = static_cast<Descriptor *>(calloc(1, sizeof(Descriptor)));
   const char *cursor = text.c_str();
   return DescriptorOpenGetLine(DescriptorBufferGetLineFunc, &cursor, *out, DISKLIB_OPEN_NOIO,
                                nullptr, nullptr);
}

bool Compose(Descriptor *d, std::string *text)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   bool ok = DISKLIB_SUCCEEDED(DescriptorComposeNormal(d, &buf));
   text->assign(buf.data != nullptr ? buf.data : "", buf.length);
   DynBuf_Destroy(&buf);
   return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   if (!started) {
      abort();
   }
   std::string input(reinterpret_cast<const char *>(data), size);
   Descriptor *d = nullptr;
   std::string first;
   if (DISKLIB_SUCCEEDED(Parse(input, &d)) && d->version != 0 && Compose(d, &first)) {
      Descriptor *again = nullptr;
      std::string second;
      if (DISKLIB_FAILED(Parse(first, &again)) || !Compose(again, &second) || second != first) {
         abort();
      }
      DescriptorFree(again);
   }
   DescriptorFree(d);
   return 0;
}
