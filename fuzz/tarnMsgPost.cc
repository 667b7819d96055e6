/*
 * Fuzzes the translation of messages a VM process posts: any bytes as the
 * text, with and without a file name asked for.  A file name handed out
 * must lie between two single quotes of the text.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarn/handles/tarnTranslate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   const char *c = text.c_str();
   TarnError error = 0;
   char *file = nullptr;
   bool found = Tarn_TranslateMsgPostError(c, &error, &file);
   if (!found && file != nullptr) {
      abort();
   }
   if (file != nullptr && (strchr(file, '\'') != nullptr || strstr(c, file) == nullptr)) {
      abort();
   }
   free(file);
   Tarn_TranslateMsgPostError(c, &error, nullptr);
   file = nullptr;
   if (Tarn_GetFileNameFromMsgPostError(c, &file) != 0) {
      abort();
   }
   if (file != nullptr && (*file == '\0' || strchr(file, '\'') != nullptr)) {
      abort();
   }
   free(file);
   return 0;
}
