/*
 * Ciphers and keys: the cipher table, key life cycle, export text with and
 * without password, the IV + CBC + MAC sealing (taken apart with the openssl
 * command line, and a committed vector computed with python3-cryptography),
 * and CBC with an explicit IV.
 */
#include "crypto/crypto.h"
#include "cryptoTestUtil.h"

using namespace cryptotest;

namespace {

// Copies the sealed bytes into a Bytes so that the library's buffer can be released here, with the
// same length it was returned with. EXPECT is used because gtest's ASSERT macros need a function
// that returns void; a failure is recorded and the test runs on.
Bytes Seal(const CryptoKey *key, const CryptoKeyedHash *mac, const Bytes &plain)
{
   uint8_t *out = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoKey_EncryptWithMAC(key, mac, plain.data(), plain.size(), &out, &length),
             CRYPTO_ERROR_SUCCESS);
   Bytes sealed(out, out + length);
   Crypto_FreeSecret(out, length);
   return sealed;
}

// Returns the error to the caller, since many tests expect a failure. plain is written only on
// success, so after a failure it keeps its former content; out must then be null, which means
// there is nothing to free.
CryptoError Open(const CryptoKey *key, const CryptoKeyedHash *mac, const Bytes &sealed,
                 Bytes *plain)
{
   uint8_t *out = nullptr;
   size_t length = 0;
   CryptoError err = CryptoKey_DecryptWithMAC(key, mac, sealed.data(), sealed.size(), &out,
                                              &length);
   if (err == CRYPTO_ERROR_SUCCESS) {
      plain->assign(out, out + length);
      Crypto_FreeSecret(out, length);
   } else {
      EXPECT_EQ(out, nullptr);
   }
   return err;
}

std::string Export(const CryptoKey *key, const char *password)
{
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoKey_Export(key, password, &text, &length), CRYPTO_ERROR_SUCCESS);
   std::string s(text, length);
   // The returned length leaves out the closing NUL, and the text has no NUL inside it; otherwise
   // strlen would give a different number.
   EXPECT_EQ(std::strlen(text), length);
   Crypto_FreeSecret(text, length);
   return s;
}

// GetKeyData lends a pointer into the key, which is why nothing is freed here. The copy stays
// valid after CryptoKey_Free, the lent pointer need not.
Bytes KeyBytes(const CryptoKey *key)
{
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetKeyData(key, &bytes, &length);
   return Bytes(bytes, bytes + length);
}

}  // namespace

TEST(CryptoCipher, Table)
{
   // An XTS key is two AES keys side by side, so its size is double what the name suggests:
   // XTS-AES-256 has 64 bytes and reports 512 key bits. The GCM rows have a 12-byte IV, the others
   // one of 16 bytes, the AES block size.
   const struct {
      const char *name;
      size_t keySize, ivSize;
      bool aead, xts;
   } rows[] = {
      {"AES-128", 16, 16, false, false},     {"AES-256", 32, 16, false, false},
      {"XTS-AES-128", 32, 16, false, true},  {"XTS-AES-256", 64, 16, false, true},
      {"AES-128-GCM", 16, 12, true, false},  {"AES-256-GCM", 32, 12, true, false},
   };
   for (const auto &r : rows) {
      const CryptoCipher *c = Cipher(r.name);
      ASSERT_NE(c, nullptr);
      EXPECT_STREQ(CryptoCipher_GetName(c), r.name);
      EXPECT_EQ(CryptoCipher_GetKeySize(c), r.keySize);
      EXPECT_EQ(CryptoCipher_GetKeyBits(c), r.keySize * 8);
      EXPECT_EQ(CryptoCipher_GetIVSize(c), r.ivSize);
      EXPECT_EQ(CryptoCipher_GetBlockSize(c), 16u);
      EXPECT_EQ(CryptoCipher_IsAEADClass(c), r.aead);
      EXPECT_EQ(CryptoCipher_IsXTS(c), r.xts);
      uint8_t *iv = nullptr;
      size_t ivLength = 0;
      // The IV is allocated by the call and belongs to the caller, who releases it together with
      // its length.
      ASSERT_EQ(CryptoCipher_GenerateIV(c, 0, 0, &iv, &ivLength), CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(ivLength, r.ivSize);
      Crypto_FreeSecret(iv, ivLength);
   }
   const CryptoCipher *c = nullptr;
   // Names must match the table exactly; the lower-case form of a known cipher is as unknown as a
   // cipher that is not there.
   for (const char *bad : {"AES-192", "aes-128", "", "DES"}) {
      EXPECT_EQ(CryptoCipher_FromString(bad, &c), CRYPTO_ERROR_UNKNOWN_ALGORITHM) << bad;
   }
   EXPECT_EQ(CryptoCipher_FromString(CRYPTO_CIPHER_DEFAULT_NAME, &c), CRYPTO_ERROR_SUCCESS);
}

TEST(CryptoKey, CreateGenerateCloneFree)
{
   const CryptoCipher *aes = Cipher("AES-256");
   Bytes bytes = Pattern(32, 1);
   CryptoKey *key = nullptr;
   // One byte short of the 32 that AES-256 needs. The length must fit the cipher exactly, and no
   // key object comes back.
   EXPECT_EQ(CryptoKey_Create(aes, bytes.data(), 31, &key), CRYPTO_ERROR_BAD_BUFFER_SIZE);
   EXPECT_EQ(key, nullptr);
   key = MakeKey("AES-256", bytes);
   EXPECT_EQ(KeyBytes(key), bytes);
   EXPECT_EQ(CryptoKey_GetCipher(key), aes);

   CryptoKey *clone = CryptoKey_Clone(key);
   // The original is freed before the clone is read; the other way round, the check would not show
   // that the clone can outlive it.
   CryptoKey_Free(key);   /* the clone keeps the material alive */
   EXPECT_EQ(KeyBytes(clone), bytes);
   CryptoKey_Free(clone);
   CryptoKey_Free(nullptr);

   CryptoKey *a = nullptr;
   CryptoKey *b = nullptr;
   ASSERT_EQ(CryptoKey_Generate(Cipher("XTS-AES-256"), &a), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoKey_Generate(Cipher("XTS-AES-256"), &b), CRYPTO_ERROR_SUCCESS);
   // 64 bytes is the full double-length XTS key, so both halves are generated.
   EXPECT_EQ(KeyBytes(a).size(), 64u);
   EXPECT_NE(KeyBytes(a), KeyBytes(b));
   CryptoKey_Free(a);
   CryptoKey_Free(b);

   Bytes twin(64, 0x5a);   /* XTS keys with equal halves are refused */
   // The 64-byte length is right, so the error is INVALID_OPERATION and not BAD_BUFFER_SIZE. XTS
   // wants two different keys, one for the data and one for the tweak.
   EXPECT_EQ(CryptoKey_Create(Cipher("XTS-AES-256"), twin.data(), twin.size(), &key),
             CRYPTO_ERROR_INVALID_OPERATION);
}

TEST(CryptoKey, PlainExportIsPinnedAndRoundTrips)
{
   CryptoKey *key = MakeKey("AES-128", Pattern(16, 0));
   Bytes bytes(16);
   for (int i = 0; i < 16; i++) {
      bytes[i] = static_cast<uint8_t>(i);
   }
   CryptoKey_Free(key);
   key = MakeKey("AES-128", bytes);
   std::string text = Export(key, nullptr);
   // The text is pinned character by character, since keys exported earlier must stay readable.
   // The bytes 00 to 0f become 24 base64 characters, the last two of them padding: 16 bytes are
   // five groups of three and one byte over.
   EXPECT_EQ(text, "type=key;cipher=AES-128;key=AAECAwQFBgcICQoLDA0ODw==");

   // Import also takes a closing NUL that is counted in the length, newlines in place of
   // semicolons with one at the end, and a field it does not know, which it skips. All four forms
   // must give the same key.
   for (const std::string &form : {text, text + std::string(1, '\0'),
                                   std::string("type=key\ncipher=AES-128\n"
                                               "key=AAECAwQFBgcICQoLDA0ODw==\n"),
                                   text + ";note=ignored"}) {
      CryptoKey *back = nullptr;
      ASSERT_EQ(CryptoKey_Import(form.data(), form.size(), nullptr, &back),
                CRYPTO_ERROR_SUCCESS)
         << form;
      EXPECT_EQ(KeyBytes(back), bytes);
      EXPECT_STREQ(CryptoCipher_GetName(CryptoKey_GetCipher(back)), "AES-128");
      CryptoKey_Free(back);
   }

   /* Every cipher round-trips. */
   for (const char *name : {"AES-256", "XTS-AES-128", "XTS-AES-256", "AES-256-GCM"}) {
      CryptoKey *k = nullptr;
      ASSERT_EQ(CryptoKey_Generate(Cipher(name), &k), CRYPTO_ERROR_SUCCESS);
      std::string t = Export(k, nullptr);
      CryptoKey *back = nullptr;
      // A password given for a plain export is ignored and is no error, so a caller may pass one
      // without knowing which kind of text it holds.
      ASSERT_EQ(CryptoKey_Import(t.data(), t.size(), "unused", &back), CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(KeyBytes(back), KeyBytes(k)) << name;
      CryptoKey_Free(back);
      CryptoKey_Free(k);
   }
   CryptoKey_Free(key);
}

TEST(CryptoKey, PasswordExport)
{
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Generate(Cipher("XTS-AES-256"), &key), CRYPTO_ERROR_SUCCESS);
   std::string text = Export(key, "correct horse");
   // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
   // comparison stops at "salt=" because what follows differs from one export to the next.
   EXPECT_EQ(text.rfind("type=wrappedKey;derivation=PBKDF2-HMAC-SHA-1;rounds=100000;salt=", 0),
             0u)
      << text;
   EXPECT_EQ(text.find(Export(key, nullptr)), std::string::npos);

   CryptoKey *back = nullptr;
   // A missing password and a wrong one give different errors, so a caller can tell when to ask
   // for a password and when to say that it did not fit.
   EXPECT_EQ(CryptoKey_Import(text.data(), text.size(), nullptr, &back),
             CRYPTO_ERROR_NEED_PASSWORD);
   EXPECT_EQ(CryptoKey_Import(text.data(), text.size(), "wrong horse", &back),
             CRYPTO_ERROR_BAD_PASSWORD);
   EXPECT_EQ(back, nullptr);
   ASSERT_EQ(CryptoKey_Import(text.data(), text.size(), "correct horse", &back),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(KeyBytes(back), KeyBytes(key));
   CryptoKey_Free(back);
   CryptoKey_Free(key);
}

TEST(CryptoKey, MalformedImportsFail)
{
   // Among the refused plain texts are a missing key, 20 base64 characters that hold only 15
   // bytes, missing padding, a space inside the base64 and a field given twice. The wrapped ones
   // have rounds of 0 or beyond a 32-bit int, an XTS cipher, which cannot seal with a MAC, and
   // data of 3 bytes, far less than an IV, one block and a MAC. An unknown cipher alone has its
   // own error; a key of the wrong length counts as malformed text.
   const struct {
      const char *text;
      CryptoError err;
   } rows[] = {
      {"", CRYPTO_ERROR_INVALID_OPERATION},
      {"type=key;cipher=AES-128", CRYPTO_ERROR_INVALID_OPERATION},
      {"type=key;cipher=AES-999;key=AAECAwQFBgcICQoLDA0ODw==", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"type=key;cipher=AES-128;key=AAECAwQFBgcICQoLDA0O", CRYPTO_ERROR_INVALID_OPERATION},
      {"type=key;cipher=AES-128;key=AAECAwQFBgcICQoLDA0ODw", CRYPTO_ERROR_INVALID_OPERATION},
      {"type=key;cipher=AES-128;key=AAECAwQF BgcICQoLDA0ODw==", CRYPTO_ERROR_INVALID_OPERATION},
      {"type=other;cipher=AES-128;key=AAECAwQFBgcICQoLDA0ODw==", CRYPTO_ERROR_INVALID_OPERATION},
      {"type=key;type=key;cipher=AES-128;key=AAECAwQFBgcICQoLDA0ODw==",
       CRYPTO_ERROR_INVALID_OPERATION},
      {"garbage", CRYPTO_ERROR_INVALID_OPERATION},
      {"type=wrappedKey;derivation=PBKDF2-HMAC-SHA-1;rounds=0;salt=AAAA;cipher=AES-256;"
       "mac=HMAC-SHA-256;data=AAAA",
       CRYPTO_ERROR_INVALID_OPERATION},
      {"type=wrappedKey;derivation=PBKDF2-HMAC-SHA-1;rounds=99999999999;salt=AAAA;"
       "cipher=AES-256;mac=HMAC-SHA-256;data=AAAA",
       CRYPTO_ERROR_INVALID_OPERATION},
      {"type=wrappedKey;derivation=PBKDF2-HMAC-SHA-1;rounds=1;salt=AAAA;cipher=XTS-AES-256;"
       "mac=HMAC-SHA-256;data=AAAA",
       CRYPTO_ERROR_INVALID_OPERATION},
      {"type=wrappedKey;derivation=PBKDF2-HMAC-SHA-1;rounds=1;salt=AAAA;cipher=AES-256;"
       "mac=HMAC-SHA-256;data=AAAA",
       CRYPTO_ERROR_INVALID_OPERATION},
   };
   for (const auto &r : rows) {
      // Starts as a non-null dummy, so finding null afterwards proves that Import clears its
      // output on failure. The dummy must never be used or freed as a key.
      CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
      EXPECT_EQ(CryptoKey_Import(r.text, std::strlen(r.text), "pw", &key), r.err) << r.text;
      EXPECT_EQ(key, nullptr);
   }
   static const char nulText[] = "type=key;cipher=AES-128\0;key=AAECAwQFBgcICQoLDA0ODw==";
   // The length is passed explicitly because building the string from the array alone would stop
   // at the inner NUL. sizeof - 1 drops only the closing NUL. A NUL inside the text is an error,
   // whereas one at the very end is accepted, as the round-trip test shows.
   std::string withNul(nulText, sizeof nulText - 1);
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Import(withNul.data(), withNul.size(), nullptr, &key),
             CRYPTO_ERROR_INVALID_OPERATION);
}

TEST(CryptoKey, SealedFormatIsRealCbcAndHmac)
{
   ScratchDir dir;
   const struct {
      const char *cipher;
      const char *mac;
      const char *openssl;
      const char *digest;
   } rows[] = {
      {"AES-128", "HMAC-SHA-1", "aes-128-cbc", "sha1"},
      {"AES-256", "HMAC-SHA-256", "aes-256-cbc", "sha256"},
   };
   for (const auto &r : rows) {
      CryptoKey *key = nullptr;
      ASSERT_EQ(CryptoKey_Generate(Cipher(r.cipher), &key), CRYPTO_ERROR_SUCCESS);
      const CryptoKeyedHash *mac = nullptr;
      ASSERT_EQ(CryptoKeyedHash_FromString(r.mac, &mac), CRYPTO_ERROR_SUCCESS);
      size_t macSize = CryptoKeyedHash_GetOutputSize(mac);
      // The lengths lie around the padding boundary: no data, one byte short of a block, a whole
      // block, and many blocks with a partial last one.
      for (size_t n : {size_t(0), size_t(15), size_t(16), size_t(1000)}) {
         Bytes plain = Pattern(n, static_cast<uint8_t>(n));
         Bytes sealed = Seal(key, mac, plain);
         // A sealed message is the IV, the padded cipher text and the MAC. Padding always adds 1
         // to 16 bytes, so a full block gains another: n = 15 gives 16 bytes of cipher text, n =
         // 16 gives 32. With HMAC-SHA-1, n = 16 makes 16 + 32 + 20 = 68 bytes.
         ASSERT_EQ(sealed.size(), 16 + (n / 16 + 1) * 16 + macSize);
         Bytes iv(sealed.begin(), sealed.begin() + 16);
         // The MAC covers the IV as well as the cipher text, and is taken over the cipher text,
         // not the plain text.
         Bytes body(sealed.begin(), sealed.end() - static_cast<long>(macSize));
         Bytes cipherText(sealed.begin() + 16, sealed.end() - static_cast<long>(macSize));
         Bytes tag(sealed.end() - static_cast<long>(macSize), sealed.end());
         std::string keyHex = Hex(KeyBytes(key));

         // The MAC does not use the cipher key itself but a 32-byte key derived from it by HKDF
         // with SHA-256, in both rows, even where the MAC is HMAC-SHA-1. The info string is part
         // of the format: any change to it gives another MAC key, and existing seals would no
         // longer open.
         std::string macKey = HexNorm(RunCommand("OPENSSL_CONF=/dev/null openssl kdf -keylen 32 "
                                          "-kdfopt digest:SHA256 -kdfopt hexkey:" + keyHex +
                                          " -kdfopt 'info:norvane EncryptWithMAC v1' HKDF"));
         std::string bodyFile = dir.Write("body", body);
         EXPECT_EQ(HexNorm(RunCommand("OPENSSL_CONF=/dev/null openssl mac -digest " +
                               std::string(r.digest) + " -macopt hexkey:" + macKey + " -in " +
                               bodyFile + " HMAC")),
                   Hex(tag));
         std::string cFile = dir.Write("c", cipherText);
         // Without -nopad openssl checks and strips the padding itself, so its output is compared
         // with the plain text directly. The output is not trimmed, because plain text may end in
         // any byte.
         std::string opened = RunCommand("OPENSSL_CONF=/dev/null openssl enc -d -" +
                                  std::string(r.openssl) + " -K " + keyHex + " -iv " +
                                  Hex(iv) + " -in " + cFile);
         EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain) << n;

         Bytes back;
         ASSERT_EQ(Open(key, mac, sealed, &back), CRYPTO_ERROR_SUCCESS);
         EXPECT_EQ(back, plain);
      }
      CryptoKey_Free(key);
   }
}

TEST(CryptoKey, SealedGoldenVector)
{
   /* Computed once with python3-cryptography (cryptoReference.py seal): key
    * 00..0f, IV a0..af, HMAC-SHA-1. */
   Bytes keyBytes(16);
   for (int i = 0; i < 16; i++) {
      keyBytes[i] = static_cast<uint8_t>(i);
   }
   CryptoKey *key = MakeKey("AES-128", keyBytes);
   Bytes sealed = Unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafd2e4364cfd4f3785110e3e7b442d45a96f20ea"
                        "bac22b72cd3e52a276eb2e91246eca0f87ce758e15eb20ff4e8e0b363d5339d294bf"
                        "cf7115cbdc6f76f67012af98c886a6");
   Bytes plain;
   // Only opening is tested against the vector, since sealing picks a new IV each time and cannot
   // reproduce fixed bytes. The 40 bytes of text pad to 48, so the vector is 16 + 48 + 20 = 84
   // bytes long.
   ASSERT_EQ(Open(key, CryptoKeyedHash_HMACSHA1(), sealed, &plain), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(std::string(plain.begin(), plain.end()),
             "golden vector: sealed by EncryptWithMAC\n");
   CryptoKey_Free(key);
}

TEST(CryptoKey, DamagedSealsFail)
{
   CryptoKey *key = nullptr;
   CryptoKey *other = nullptr;
   ASSERT_EQ(CryptoKey_Generate(Cipher("AES-128"), &key), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoKey_Generate(Cipher("AES-128"), &other), CRYPTO_ERROR_SUCCESS);
   const CryptoKeyedHash *mac = CryptoKeyedHash_HMACSHA1();
   Bytes plain = Pattern(40, 3);
   Bytes sealed = Seal(key, mac, plain);
   EXPECT_NE(Seal(key, mac, plain), sealed);   /* fresh IV every time */

   Bytes out;
   for (size_t i = 0; i < sealed.size(); i++) {   /* IV, cipher text and MAC alike */
      // Each round starts from an intact copy, so exactly one bit is wrong at a time. For this
      // 84-byte seal that makes 84 rounds, and the error is the same wherever the damage lies.
      Bytes damaged = sealed;
      damaged[i] ^= 0x01;
      EXPECT_EQ(Open(key, mac, damaged, &out), CRYPTO_ERROR_OPERATION_FAILED) << i;
   }
   // Another key of the same cipher derives another MAC key, so this looks just like damage.
   EXPECT_EQ(Open(other, mac, sealed, &out), CRYPTO_ERROR_OPERATION_FAILED);
   // The lengths are checked before the MAC: taking 16 and 32 from 84 leaves 36 bytes, which is
   // not a whole number of blocks, hence the size error.
   EXPECT_EQ(Open(key, CryptoKeyedHash_HMACSHA256(), sealed, &out),
             CRYPTO_ERROR_BAD_BUFFER_SIZE);
   // The shortest possible seal here is 16 + 16 + 20 = 52 bytes, so 51 is one too few. The last
   // length, 83, is long enough but leaves 47 bytes of cipher text, which is no multiple of 16.
   for (size_t length : {size_t(0), size_t(16), size_t(16 + 16 + 19), sealed.size() - 1}) {
      Bytes shortSeal(sealed.begin(), sealed.begin() + static_cast<long>(length));
      EXPECT_EQ(Open(key, mac, shortSeal, &out), CRYPTO_ERROR_BAD_BUFFER_SIZE) << length;
   }

   CryptoKey *xts = nullptr;
   ASSERT_EQ(CryptoKey_Generate(Cipher("XTS-AES-128"), &xts), CRYPTO_ERROR_SUCCESS);
   uint8_t *p = nullptr;
   size_t n = 0;
   // Sealing works in CBC mode, so a key made for XTS is refused.
   EXPECT_EQ(CryptoKey_EncryptWithMAC(xts, mac, plain.data(), plain.size(), &p, &n),
             CRYPTO_ERROR_INVALID_OPERATION);
   CryptoKey_Free(xts);
   CryptoKey_Free(other);
   CryptoKey_Free(key);
}

TEST(CryptoKey, ExplicitIvCbcMatchesOpenssl)
{
   ScratchDir dir;
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Generate(Cipher("AES-256"), &key), CRYPTO_ERROR_SUCCESS);
   Bytes iv = Pattern(16, 77);
   Bytes plain = Pattern(96, 5);
   Bytes out(plain.size());
   ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), iv.size(), plain.data(), out.data(),
                                  plain.size()),
             CRYPTO_ERROR_SUCCESS);
   std::string file = dir.Write("p", plain);
   // CBCEncrypt adds no padding and its output is as long as its input, so openssl needs -nopad;
   // otherwise it would append a 17th to 32nd byte's worth of extra block and the lengths would
   // differ.
   std::string expected = RunCommand("OPENSSL_CONF=/dev/null openssl enc -aes-256-cbc -nopad -K " +
                              Hex(KeyBytes(key)) + " -iv " + Hex(iv) + " -in " + file);
   EXPECT_EQ(Hex(out), Hex(reinterpret_cast<const uint8_t *>(expected.data()), expected.size()));

   // Input and output are the same buffer. CBC decryption needs each cipher block again for the
   // block after it, so that block has to be kept before it is overwritten.
   Bytes back = out;   /* in place */
   ASSERT_EQ(CryptoKey_CBCDecrypt(key, iv.data(), iv.size(), back.data(), back.data(),
                                  back.size()),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(back, plain);
   // 95 is not a multiple of 16, and with no padding there is nothing to fill the last block.
   EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), iv.size(), plain.data(), out.data(), 95),
             CRYPTO_ERROR_BAD_BUFFER_SIZE);
   // The IV must have the cipher's own 16 bytes; 12 would be the size for GCM.
   EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 12, plain.data(), out.data(), 96),
             CRYPTO_ERROR_BAD_BUFFER_SIZE);
   CryptoKey_Free(key);
}
