/*
 * Fuzzes the object descriptor parser with arbitrary text: no crash or
 * overrun, and a text it composes from what it read reads back to the same
 * object id and keys.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "objdesc/objDescLib.h"
#include "objlib/objlib.h"

namespace {

bool SameKeys(const DDB *a, const DDB *b)
{
   if (a == nullptr || b == nullptr) {
      return a == b || (a != nullptr ? a->count : b->count) == 0;
   }
   return DDB_Equal(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = ObjLib_Init();
   if (!started) {
      abort();
   }
   char *id = nullptr;
   char *cls = nullptr;
   DDB *keys = nullptr;
   const char *text = reinterpret_cast<const char *>(data);
   if (ObjDescLibParseText(text, size, &id, &cls, &keys) == OBJLIB_SUCCESS) {
      char *composed = nullptr;
      uint32_t index = cls != nullptr ? ObjLib_GetObjClassIndex(cls) : OBJLIB_OBJCLASS_GENERIC;
      if (ObjDescLibComposeDescriptor(id, index, keys, &composed) == OBJLIB_SUCCESS) {
         char *id2 = nullptr;
         DDB *keys2 = nullptr;
         if (ObjDescLibParseText(composed, strlen(composed), &id2, nullptr, &keys2) !=
                OBJLIB_SUCCESS ||
             strcmp(id, id2) != 0 || !SameKeys(keys, keys2)) {
            abort();
         }
         free(id2);
         DDB_Destroy(keys2);
         free(composed);
      }
   }
   free(id);
   free(cls);
   DDB_Destroy(keys);
   return 0;
}
