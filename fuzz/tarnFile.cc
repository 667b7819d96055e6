/*
 * Fuzzes the XML document reader: any bytes are escaped, parsed and
 * searched for the root group and the object type; a document that opens
 * has its values read, one set and the whole document copied.
 */
#include <stdint.h>
#include <stdlib.h>

#include "tarn/handles/tarnFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CastwellFile *f = nullptr;
   int32_t type = 0;
   if (CastwellFile_OpenFromBuffer(data, size, &f, &type) != 0) {
      return 0;
   }
   CastwellFileGroup vm = nullptr;
   if (CastwellFile_GetValueGroup(f, nullptr, type == 3 ? "VM" : "VMTeam", 0, &vm) == 0) {
      char *text = nullptr;
      if (CastwellFile_GetStringValueCopy(f, vm, "VMId", 0, &text) == 0) {
         free(text);
      }
      int32_t n = 0;
      CastwellFile_GetIntegerValue(f, vm, "MaxEvents", 0, &n);
      CastwellFile_SetStringValue(f, vm, "tqxPathName", 0, "vm.tqx");
      CastwellFile_DeleteNthValue(f, vm, "VMId", 0);
   }
   CastwellFile *copy = nullptr;
   if (CastwellFile_Create(nullptr, nullptr, type, &copy) == 0) {
      CastwellFile_CopyContents(copy, f);
      CastwellFile_Release(copy);
   }
   CastwellFile_Release(f);
   return 0;
}
