/*
 * Fuzzes the envelope header reader: the input is an envelope file whose
 * header and attribute area are read from a descriptor, validated and
 * checked against the must-understand rule; a set that parses is
 * serialised, parsed again and serialised once more, which must give the
 * same bytes; the key look-up runs on it without a key.  The input is also
 * parsed as a bare attribute area.  Seeds are envelopes with and without
 * encryption attributes.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "crypto/crypto.h"
#include "datatransform/dataTransformAttrs.h"
#include "datatransform/dataTransformEnvelope.h"
#include "text/msgList.h"

namespace {

std::string Serialized(const DataTransformAttrs *set)
{
   uint8_t *buffer = nullptr;
   size_t length = 0;
   if (!DataTransformEnvelope_SerializeHeader(set, &buffer, &length)) {
      abort();
   }
   std::string out(reinterpret_cast<char *>(buffer), length);
   Crypto_FreeSecret(buffer, length);
   return out;
}

void CheckStable(const DataTransformAttrs *set)
{
   std::string once = Serialized(set);
   DataTransformAttrs *again = DataTransformAttrs_Create(DataTransformAttrs_GetVersion(set));
   MsgList *m = nullptr;
   if (!DataTransformEnvelope_ParseAttributes(
          reinterpret_cast<const uint8_t *>(once.data()) + DATATRANSFORM_HEADER_SIZE,
          once.size() - DATATRANSFORM_HEADER_SIZE, again, &m) ||
       Serialized(again) != once) {
      abort();
   }
   DataTransformAttrs_Destroy(again);
   MsgList_Free(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   int fd = memfd_create("envelope", MFD_CLOEXEC);
   if (fd < 0 || (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size)) ||
       lseek(fd, 0, SEEK_SET) != 0) {
      abort();
   }
   MsgList *m = nullptr;
   uint32_t version = 0;
   DataTransformAttrs *set = DataTransformEnvelope_ReadHeader(fd, &version, &m);
   close(fd);
   if (set != nullptr) {
      DataTransformAttrs_CheckMustUnderstand(set);
      CheckStable(set);
      CryptoKey *key = nullptr;
      uint8_t *iv = nullptr;
      size_t ivLength = 0;
      if (DataTransformEnvelope_GetKey(set, &key, &iv, &ivLength, &m)) {
         CryptoKey_Free(key);
         Crypto_FreeSecret(iv, ivLength);
      }
      DataTransformAttrs_Destroy(set);
   }
   DataTransformAttrs *area = DataTransformAttrs_Create(2);
   if (DataTransformEnvelope_ParseAttributes(data, size, area, &m)) {
      DataTransformAttrs_Validate(area, &m);
      CheckStable(area);
   }
   DataTransformAttrs_Destroy(area);
   MsgList_Free(m);
   return 0;
}
