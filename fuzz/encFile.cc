/*
 * Fuzzes encrypted files.  First byte even: the rest is an encrypted file
 * opened and read whole with a fixed key (the committed test files use it);
 * any failure must be a code, and a file that opens must read consistently.
 * Odd: the rest drives writes, truncations and reads of a new file whose
 * content is checked against a model, then reopened and read again.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "encFile/encFile.h"
#include "fuzzScratch.h"

namespace {

CryptoKey *Key()
{
   static CryptoKey *key = [] {
      uint8_t bytes[64];
      for (int i = 0; i < 64; i++) {
         bytes[i] = static_cast<uint8_t>(i * 7 + 1);
      }
      const CryptoCipher *cipher = NULL;
      CryptoKey *k = NULL;
      if (CryptoCipher_FromString("XTS-AES-256", &cipher) != 0 ||
          CryptoKey_Create(cipher, bytes, sizeof bytes, &k) != 0) {
         abort();
      }
      return k;
   }();
   return key;
}

/* One file per process, rewritten by every input: creating and removing a
 * file per input cost more than the code under test. */
const std::string &TempPath()
{
   static const std::string path = FuzzScratchDir("encFile") + "/file";
   return path;
}

void ReadWhole(const std::string &path, std::string *out)
{
   EncFileHandle *h = NULL;
   if (EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING, Key()) !=
       0) {
      return;
   }
   int64_t size = EncFile_GetSize(h);
   if (size < 0) {
      abort();
   }
   std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(size, 1 << 22)) + 1);
   size_t got = 0;
   EncFileError err = EncFile_Read(h, buf.data(), buf.size(), &got);
   if (got > buf.size() || (err != 0 && err != FILEIO_EOF && (err < 12 || err > 19))) {
      abort();
   }
   if (out != NULL) {
      out->assign(reinterpret_cast<char *>(buf.data()), got);
   }
   EncFile_Close(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   const std::string &path = TempPath();
   if (data[0] % 2 == 0) {
      FILE *f = fopen(path.c_str(), "wb");
      if (f == NULL || fwrite(data + 1, 1, size - 1, f) != size - 1) {
         abort();
      }
      fclose(f);
      ReadWhole(path, NULL);
      return 0;
   }

   uint32_t flags = data[1] & 3;
   bool compressed = flags & ENCFILE_FLAG_COMPRESSED;
   EncFileHandle *h = NULL;
   if (EncFile_OpenEx(&h, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                      FILEIO_ACTION_CREATE_OR_TRUNCATE, 0600, flags, Key()) != 0) {
      abort();
   }
   /*
    * A bounded number of operations per input: each truncation or change of
    * block reseals (and compresses) a block of up to 64 KiB, so long inputs
    * spent their time there rather than in new paths.
    */
   const size_t kMaxOperations = 12;
   std::string model;
   for (size_t i = 2; i + 3 <= size && i < 2 + 3 * kMaxOperations; i += 3) {
      size_t at = (static_cast<size_t>(data[i + 1]) << 8) | data[i + 2];
      size_t len = (data[i] >> 2) * 97;
      switch (data[i] & 3) {
      case 0:
      case 1: {
         if (compressed && at < model.size()) {
            at = model.size();
         }
         std::string bytes(len, static_cast<char>(data[i + 1] ^ data[i + 2]));
         size_t put = 0;
         if (EncFile_Seek(h, at, FILEIO_SEEK_BEGIN) != (int64_t)at ||
             EncFile_Write(h, bytes.data(), len, &put) != 0 || put != len) {
            abort();
         }
         if (len > 0) {
            if (model.size() < at + len) {
               model.resize(at + len, '\0');
            }
            model.replace(at, len, bytes);
         }
         break;
      }
      case 2: {
         std::string got(len, '\0');
         size_t n = 0;
         EncFile_Seek(h, at, FILEIO_SEEK_BEGIN);
         EncFile_Read(h, got.data(), len, &n);
         size_t expect = at >= model.size() ? 0 : std::min(len, model.size() - at);
         if (n != expect || got.compare(0, n, model, std::min(at, model.size()), n) != 0) {
            abort();
         }
         break;
      }
      default:
         if (!EncFile_Truncate(h, at)) {
            abort();
         }
         model.resize(at, '\0');
         break;
      }
   }
   if (EncFile_Close(h) != 0) {
      abort();
   }
   std::string back;
   ReadWhole(path, &back);
   if (back != model) {
      abort();
   }
   return 0;
}
