/*
 * Fuzzes the base64 decoders with arbitrary text: no write past the output
 * size, the easy forms agree with the chunk decoder, and encoding the input
 * bytes then decoding gives them back.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *text = reinterpret_cast<const char *>(data);

   // Exactly sized outputs, so any overrun shows under the address sanitizer.
   for (size_t outSize : {(size_t)0, (size_t)1, size / 2, size}) {
      std::vector<uint8_t> out(outSize);
      size_t len;
      if (Base64_ChunkDecode(text, size, out.data(), outSize, &len) && len > outSize) {
         abort();
      }
   }
   Base64_ValidEncoding(text, size);
   Base64_DecodedLength(text, size);

   std::string z(text, size);  // NUL-terminated copy
   uint8_t *easy;
   size_t easyLen;
   if (Base64_EasyDecode(z.c_str(), &easy, &easyLen)) {
      // One spare byte: the decoder wants room before every character that
      // carries bits, even when they complete no byte.
      std::vector<uint8_t> out(easyLen + 1);
      size_t len;
      if (!Base64_Decode(z.c_str(), out.data(), out.size(), &len) || len != easyLen ||
          (len > 0 && memcmp(out.data(), easy, len) != 0)) {
         abort();
      }
      free(easy);
   }

   char *enc;
   if (!Base64_EasyEncode(data, size, &enc)) {
      abort();
   }
   uint8_t *dec;
   size_t decLen;
   if (!Base64_EasyDecode(enc, &dec, &decLen) || decLen != size ||
       (size > 0 && memcmp(dec, data, size) != 0)) {
      abort();
   }
   free(enc);
   free(dec);
   return 0;
}
