/*
 * GCM streams and the sector cipher against python3-cryptography (XTS with
 * the sector number as tweak, CBC with the encrypted-IV rule, GCM), the
 * MAC-protected runs (reference, committed vector, tampering), and one
 * sector cipher shared by several threads.
 */
#include <thread>

#include "crypto/crypto.h"
#include "cryptoTestUtil.h"

using namespace cryptotest;

namespace {

// Runs CryptoSector_Crypt once per sector, numbering the sectors upward from first: with four
// sectors and first 500 the calls use 500, 501, 502 and 503. The length of in must be a multiple
// of CRYPTO_SECTOR_SIZE, because each call handles a full sector and a short tail would be read
// and written past the end of both buffers. A failed call is reported but does not stop the loop.
// An empty input makes no calls and gives an empty result.
Bytes Sectors(CryptoSector *s, int direction, uint64_t first, const Bytes &in)
{
   Bytes out(in.size());
   for (size_t off = 0; off < in.size(); off += CRYPTO_SECTOR_SIZE) {
      EXPECT_EQ(CryptoSector_Crypt(direction, s, first + off / CRYPTO_SECTOR_SIZE,
                                   in.data() + off, out.data() + off),
                CRYPTO_ERROR_SUCCESS);
   }
   return out;
}

// Encrypts one whole message on a context that is freshly created or restarted, and leaves that
// context finalized. The caller still owns the context and must restart it before sealing again.
Bytes Seal(CryptoAEAD *aead, const Bytes &aad, const Bytes &plain, Bytes *tag)
{
   Bytes out(plain.size());
   // The AAD has to go in before the first Encrypt; once data has passed, AddAad answers
   // CRYPTO_ERROR_INVALID_OPERATION, as WrongTagIsRefused checks.
   EXPECT_EQ(CryptoAEAD_AddAad(aead, aad.data(), aad.size()), CRYPTO_ERROR_SUCCESS);
   // The split falls inside a 16-byte block for the sizes used here: 5000 bytes split at 2500,
   // which is 156 blocks and 4 bytes. The second update must therefore carry on in mid-block for
   // the result to match the reference.
   size_t half = plain.size() / 2;   /* two updates: the stream form */
   EXPECT_EQ(CryptoAEAD_Encrypt(aead, plain.data(), half, out.data()), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(CryptoAEAD_Encrypt(aead, plain.data() + half, plain.size() - half,
                                out.data() + half),
             CRYPTO_ERROR_SUCCESS);
   uint8_t *t = nullptr;
   size_t tLength = 0;
   // The finalize call allocates the tag, so it is copied into the caller's vector and the buffer
   // is freed here.
   EXPECT_EQ(CryptoAEAD_EncryptFinalize(aead, &t, &tLength), CRYPTO_ERROR_SUCCESS);
   tag->assign(t, t + tLength);
   free(t);
   return out;
}

}  // namespace

TEST(CryptoSector, XtsMatchesReference)
{
   for (const char *name : {"XTS-AES-256", "XTS-AES-128"}) {
      CryptoKey *key = nullptr;
      const CryptoCipher *cipher = nullptr;
      ASSERT_EQ(CryptoCipher_FromString(name, &cipher), CRYPTO_ERROR_SUCCESS);
      // The key is random, so each run tests another one; its bytes go to the reference as hex.
      ASSERT_EQ(CryptoKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
      const uint8_t *k = nullptr;
      size_t kLength = 0;
      // k points into the key object and is not a copy. It is still read after CryptoKey_Free
      // below, which works because the sector cipher keeps the key alive until it is released at
      // the end of the loop body.
      CryptoKey_GetKeyData(key, &k, &kLength);
      // The xts-sectors reference is not given this IV, so a match also shows that an XTS sector
      // does not depend on it.
      Bytes iv = Pattern(16, 9);
      CryptoSector *s = CryptoSector_Create(key, iv.data(), iv.size());
      ASSERT_NE(s, nullptr);
      CryptoKey_Free(key);   /* the sector cipher holds its own reference */

      Bytes plain = Pattern(4 * CRYPTO_SECTOR_SIZE, 1);
      // The last start is the highest that fits four sectors: they are numbered from ...fffc to
      // ...ffff, the largest 64-bit value, without wrapping. It shows that the tweak uses all 64
      // bits of the sector number.
      for (uint64_t first : {uint64_t(0), uint64_t(123456789), uint64_t(0xfffffffffffffffc)}) {
         Bytes enc = Sectors(s, CRYPTO_DIRECTION_ENCRYPT, first, plain);
         EXPECT_EQ(Hex(enc), Reference("xts-sectors " + Hex(k, kLength) + " " +
                                       std::to_string(first) + " " + Hex(plain)))
            << name << " " << first;
         EXPECT_EQ(Sectors(s, CRYPTO_DIRECTION_DECRYPT, first, enc), plain);
      }
      CryptoSector_Release(s);
   }
}

TEST(CryptoSector, CbcMatchesReference)
{
   CryptoKey *key = MakeKey("AES-128", Pattern(16, 4));
   Bytes iv = Pattern(16, 200);
   CryptoSector *s = CryptoSector_Create(key, iv.data(), iv.size());
   ASSERT_NE(s, nullptr);
   Bytes plain = Pattern(3 * CRYPTO_SECTOR_SIZE, 8);
   // This sector number is 4328719365, just above 32 bits, and its low five bytes all differ.
   // Cutting it to 32 bits or swapping its byte order would change the IV of the sector and so the
   // ciphertext.
   Bytes enc = Sectors(s, CRYPTO_DIRECTION_ENCRYPT, 0x0102030405ULL, plain);
   EXPECT_EQ(Hex(enc), Reference("cbc-sectors " + Hex(Pattern(16, 4)) + " " + Hex(iv) + " " +
                                 std::to_string(0x0102030405ULL) + " " + Hex(plain)));
   Bytes inPlace = enc;
   // Source and destination are the same buffer here, whereas Sectors uses two. One call covers
   // one sector, so the comparison below stops after the first of the three.
   ASSERT_EQ(CryptoSector_Crypt(CRYPTO_DIRECTION_DECRYPT, s, 0x0102030405ULL, inPlace.data(),
                                inPlace.data()),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_TRUE(std::equal(inPlace.begin(), inPlace.begin() + CRYPTO_SECTOR_SIZE, plain.begin()));

   const uint8_t *got = nullptr;
   size_t gotLength = 0;
   // Read after sectors have been crypted, so the stored IV must still be the one given at
   // creation and not a per-sector value.
   CryptoSector_GetIV(s, &got, &gotLength);
   EXPECT_EQ(Bytes(got, got + gotLength), iv);
   // The same pointer comes back: the sector cipher shares the caller's key object instead of
   // duplicating it.
   EXPECT_EQ(CryptoSector_GetKey(s), key);
   // Creation gave one reference and this adds a second, hence the two releases. The test's own
   // reference to the key is separate and is dropped last.
   CryptoSector_AddRef(s);
   CryptoSector_Release(s);
   CryptoSector_Release(s);
   CryptoKey_Free(key);
}

TEST(CryptoSector, RefusesWhatItCannotServe)
{
   CryptoKey *gcm = MakeKey("AES-128-GCM", Pattern(16, 1));
   Bytes iv(16);
   // An AEAD cipher is turned down at creation, so no sector object exists that would need a
   // release.
   EXPECT_EQ(CryptoSector_Create(gcm, iv.data(), iv.size()), nullptr);
   CryptoKey_Free(gcm);
   CryptoKey *aes = MakeKey("AES-256", Pattern(32, 1));
   // The IV length is checked against the cipher: 12 bytes are refused for AES-256, and the same
   // key with 16 bytes is accepted on the next line.
   EXPECT_EQ(CryptoSector_Create(aes, iv.data(), 12), nullptr);
   CryptoSector *s = CryptoSector_Create(aes, iv.data(), iv.size());
   uint8_t sector[CRYPTO_SECTOR_SIZE] = {};
   // The direction is an argument of each call, so a bad one shows up here and not at creation.
   EXPECT_EQ(CryptoSector_Crypt(2, s, 0, sector, sector), CRYPTO_ERROR_INVALID_OPERATION);
   CryptoSector_Release(s);
   CryptoKey_Free(aes);

   CryptoSector *generated = nullptr;
   ASSERT_EQ(CryptoSector_Generate(&generated), CRYPTO_ERROR_SUCCESS);
   // GetKey lends the generated key, so releasing the sector cipher is the only cleanup needed.
   EXPECT_STREQ(CryptoCipher_GetName(CryptoKey_GetCipher(CryptoSector_GetKey(generated))),
                "XTS-AES-256");
   CryptoSector_Release(generated);
}

TEST(CryptoSector, MacRunsMatchReferenceAndVector)
{
   // Bytes 00 to 3f make the two 32-byte halves differ, as XTS needs two distinct keys.
   Bytes xtsKey(64);
   for (int i = 0; i < 64; i++) {
      xtsKey[i] = static_cast<uint8_t>(i);
   }
   Bytes zeroIv(16);
   Bytes extra = Unhex("0000002a");
   const struct {
      const char *cipher;
      const char *mode;
      Bytes key;
   } rows[] = {
      {"XTS-AES-256", "xts", xtsKey},
      {"AES-128", "cbc", Pattern(16, 3)},
   };
   for (const auto &r : rows) {
      CryptoKey *key = MakeKey(r.cipher, r.key);
      CryptoSector *s = CryptoSector_Create(key, zeroIv.data(), zeroIv.size());
      ASSERT_NE(s, nullptr);
      // The lengths cover no data, less than a block, exactly one block, and runs longer than
      // that. 600 is not a multiple of 16 and needs padding, while 1024 is.
      for (size_t n : {size_t(0), size_t(1), size_t(16), size_t(600), size_t(1024)}) {
         Bytes plain(n);
         for (size_t i = 0; i < n; i++) {
            plain[i] = static_cast<uint8_t>(i * 7);
         }
         // The overhead is the padding up to a 16-byte boundary plus the MAC. For 600 bytes it is
         // 8 + 32 = 40, so the encrypted part is 608 bytes, or 38 blocks.
         size_t overhead = CryptoSector_GetOverhead(n);
         EXPECT_LE(overhead, CryptoSector_GetMaxOverhead());
         EXPECT_EQ((n + overhead - CRYPTO_SECTOR_MAC_SIZE) % 16, 0u);
         Bytes run = plain;
         // Encryption works in place and puts the padding and MAC behind the data, so the buffer
         // needs room for n + overhead bytes before the call.
         run.resize(n + overhead);
         ASSERT_EQ(CryptoSector_HMACEncrypt(s, 1000, run.data(), n, overhead, extra.data(),
                                            extra.size()),
                   CRYPTO_ERROR_SUCCESS);
         // For n = 0 the plain text is empty, and HexArg still passes it as '' so that the
         // reference script gets all its arguments.
         EXPECT_EQ(Hex(run), Reference(std::string("sector-run ") + r.mode + " " + Hex(r.key) +
                                       " " + Hex(zeroIv) + " 1000 " + Hex(extra) + " " +
                                       HexArg(plain)))
            << r.cipher << " " << n;
         Bytes opened = run;
         ASSERT_EQ(CryptoSector_HMACDecrypt(s, 1000, opened.data(), n, overhead, extra.data(),
                                            extra.size()),
                   CRYPTO_ERROR_SUCCESS);
         // Only the first n bytes are compared; what follows them is padding and MAC, not caller
         // data.
         EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.begin()));

         /* Any damage, another sector or other extra data fails and changes nothing. */
         if (n > 0) {
            // These are the first and last data bytes and the last byte of the MAC; for n = 600
            // that is 0, 599 and 639. The guard on n matters because n - 1 would wrap around for
            // an empty run.
            for (size_t pos : {size_t(0), n - 1, n + overhead - 1}) {
               Bytes damaged = run;
               damaged[pos] ^= 0x80;
               Bytes before = damaged;
               EXPECT_EQ(CryptoSector_HMACDecrypt(s, 1000, damaged.data(), n, overhead,
                                                  extra.data(), extra.size()),
                         CRYPTO_ERROR_OPERATION_FAILED);
               EXPECT_EQ(damaged, before);
            }
         }
         // One undamaged copy serves the next two refusals. That works because a refused decrypt
         // leaves the buffer as it was; otherwise the second call could fail for the wrong reason.
         // Both also run for n = 0, so the MAC binds the sector number and extra data even without
         // any payload.
         Bytes moved = run;
         EXPECT_EQ(CryptoSector_HMACDecrypt(s, 1001, moved.data(), n, overhead, extra.data(),
                                            extra.size()),
                   CRYPTO_ERROR_OPERATION_FAILED);
         Bytes otherExtra = Unhex("0000002b");
         EXPECT_EQ(CryptoSector_HMACDecrypt(s, 1000, moved.data(), n, overhead,
                                            otherExtra.data(), otherExtra.size()),
                   CRYPTO_ERROR_OPERATION_FAILED);
         // One byte more no longer ends on a block boundary: 600 + 41 - 32 is 609. The buffer has
         // no room for that byte either, so the refusal must come before anything is written.
         EXPECT_EQ(CryptoSector_HMACEncrypt(s, 1000, moved.data(), n, overhead + 1,
                                            extra.data(), extra.size()),
                   CRYPTO_ERROR_BAD_BUFFER_SIZE);
      }
      CryptoSector_Release(s);
      CryptoKey_Free(key);
   }

   /* Committed vector (computed with cryptoReference.py): 600 bytes i*7 at
    * disk sector 1000, extra 0000002a, XTS key 00..3f; the MAC part. */
   CryptoKey *key = MakeKey("XTS-AES-256", xtsKey);
   // This part compares with fixed text and does not start the reference script, so it also
   // catches a change made to both sides at once.
   CryptoSector *s = CryptoSector_Create(key, zeroIv.data(), zeroIv.size());
   Bytes run(600 + CryptoSector_GetOverhead(600));
   for (size_t i = 0; i < 600; i++) {
      run[i] = static_cast<uint8_t>(i * 7);
   }
   ASSERT_EQ(CryptoSector_HMACEncrypt(s, 1000, run.data(), 600, CryptoSector_GetOverhead(600),
                                      extra.data(), extra.size()),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(run.size(), 600u + 8 + 32);
   EXPECT_EQ(Hex(run).substr(0, 32), "da2869b463abb4d62b6d576295bd008b");
   // The run is 640 bytes or 1280 hex digits, and the last 64 digits are the 32-byte MAC.
   EXPECT_EQ(Hex(run).substr(Hex(run).size() - 64),
             "9c4359ae311199085daf12e3f3e9e2d999a239c4c5ec67efead7a2de70ab96d6");
   CryptoSector_Release(s);
   CryptoKey_Free(key);
}

TEST(CryptoSector, SharedByThreads)
{
   CryptoSector *s = nullptr;
   ASSERT_EQ(CryptoSector_Generate(&s), CRYPTO_ERROR_SUCCESS);
   Bytes plain = Pattern(64 * CRYPTO_SECTOR_SIZE, 2);
   /* The first thread to crypt keeps a working set of its own; it goes on
    * crypting (thread 0 here) while the others share the cached ones. */
   Bytes expected = Sectors(s, CRYPTO_DIRECTION_ENCRYPT, 500, plain);
   std::vector<std::thread> threads;
   // Sized before any thread starts, so the vector never reallocates. Each thread writes its own
   // int, which needs no lock.
   std::vector<int> good(7, 0);
   auto rounds = [&](int t) {
      for (int round = 0; round < 20; round++) {
         // XTS gives the same ciphertext for the same key, sector and data, so every round on
         // every thread can be held against one expected value.
         Bytes enc = Sectors(s, CRYPTO_DIRECTION_ENCRYPT, 500, plain);
         Bytes dec = Sectors(s, CRYPTO_DIRECTION_DECRYPT, 500, enc);
         good[t] += enc == expected && dec == plain;
      }
   };
   // Six threads take slots 1 to 6 and the calling thread takes slot 0, which makes seven users of
   // the one sector cipher.
   for (int t = 1; t < 7; t++) {
      threads.emplace_back(rounds, t);
   }
   rounds(0);
   // All threads must be joined before the counts are read and before s is released, since the
   // lambda refers to both by reference.
   for (auto &th : threads) {
      th.join();
   }
   for (int t = 0; t < 7; t++) {
      EXPECT_EQ(good[t], 20) << t;
   }
   CryptoSector_Release(s);
}

TEST(CryptoAEAD, GcmMatchesReference)
{
   for (const char *name : {"AES-128-GCM", "AES-256-GCM"}) {
      const CryptoCipher *cipher = nullptr;
      ASSERT_EQ(CryptoCipher_FromString(name, &cipher), CRYPTO_ERROR_SUCCESS);
      Bytes keyBytes = Pattern(CryptoCipher_GetKeySize(cipher), 6);
      CryptoKey *key = MakeKey(name, keyBytes);
      Bytes iv = Pattern(12, 40);
      // Neither 77 bytes of AAD nor 5000 bytes of data fill whole 16-byte blocks, so the tag also
      // covers the handling of partial blocks.
      Bytes aad = Pattern(77, 3);
      Bytes plain = Pattern(5000, 1);

      CryptoAEAD *enc = CryptoAEAD_Create(CRYPTO_DIRECTION_ENCRYPT, key, iv.data());
      ASSERT_NE(enc, nullptr);
      Bytes tag;
      Bytes sealed = Seal(enc, aad, plain, &tag);
      CryptoAEAD_Free(enc);
      EXPECT_EQ(Hex(sealed) + ":" + Hex(tag), Reference("gcm " + Hex(keyBytes) + " " + Hex(iv) +
                                                        " " + Hex(aad) + " " + Hex(plain)))
         << name;

      CryptoAEAD *dec = CryptoAEAD_Create(CRYPTO_DIRECTION_DECRYPT, key, iv.data());
      ASSERT_NE(dec, nullptr);
      Bytes opened(sealed.size());
      ASSERT_EQ(CryptoAEAD_AddAad(dec, aad.data(), aad.size()), CRYPTO_ERROR_SUCCESS);
      // Sealed in two updates but opened in one: how the data is cut into calls must not affect
      // the result.
      ASSERT_EQ(CryptoAEAD_Decrypt(dec, sealed.data(), sealed.size(), opened.data()),
                CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(CryptoAEAD_DecryptFinalize(dec, tag.data(), tag.size()), CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(opened, plain);
      CryptoAEAD_Free(dec);
      CryptoKey_Free(key);
   }
}

TEST(CryptoAEAD, RestartStartsAFreshMessage)
{
   Bytes keyBytes = Pattern(32, 5);
   CryptoKey *key = MakeKey("AES-256-GCM", keyBytes);
   Bytes iv1 = Pattern(12, 7);
   Bytes iv2 = Pattern(12, 8);
   Bytes aad = Pattern(16, 9);
   Bytes plain = Pattern(3000, 10);
   // The reference knows only iv2. Anything left over from the message begun with iv1 would change
   // the ciphertext or tag and break the match.
   std::string expected = Reference("gcm " + Hex(keyBytes) + " " + Hex(iv2) + " " + Hex(aad) +
                                    " " + Hex(plain));

   /* A message left half done, then a finished one: each restart is clean. */
   CryptoAEAD *enc = CryptoAEAD_Create(CRYPTO_DIRECTION_ENCRYPT, key, iv1.data());
   ASSERT_NE(enc, nullptr);
   Bytes scrap(100);
   // Leaves a message open with 100 bytes encrypted, no AAD and no finalize, as the state the
   // first restart has to clear.
   ASSERT_EQ(CryptoAEAD_Encrypt(enc, plain.data(), scrap.size(), scrap.data()),
             CRYPTO_ERROR_SUCCESS);
   Bytes goodTag;
   Bytes cipherText;
   for (int message = 0; message < 2; message++) {
      // The first pass restarts after an unfinished message, the second after a finalized one.
      // Using iv2 twice is acceptable because the message is the same; GCM must not encrypt
      // different messages under one key and IV.
      ASSERT_EQ(CryptoAEAD_Restart(enc, iv2.data()), CRYPTO_ERROR_SUCCESS);
      cipherText = Seal(enc, aad, plain, &goodTag);
      EXPECT_EQ(Hex(cipherText) + ":" + Hex(goodTag), expected) << message;
   }
   CryptoAEAD_Free(enc);

   /* A refused tag, then the right one on the same context. */
   Bytes badTag = goodTag;
   badTag[0] ^= 1;
   CryptoAEAD *dec = CryptoAEAD_Create(CRYPTO_DIRECTION_DECRYPT, key, iv2.data());
   ASSERT_NE(dec, nullptr);
   for (const Bytes *t : {&badTag, &goodTag}) {
      ASSERT_EQ(CryptoAEAD_Restart(dec, iv2.data()), CRYPTO_ERROR_SUCCESS);
      Bytes opened(cipherText.size());
      ASSERT_EQ(CryptoAEAD_AddAad(dec, aad.data(), aad.size()), CRYPTO_ERROR_SUCCESS);
      ASSERT_EQ(CryptoAEAD_Decrypt(dec, cipherText.data(), cipherText.size(), opened.data()),
                CRYPTO_ERROR_SUCCESS);
      // The address tells which tag is being tried. The bad one goes first, so the good one proves
      // that a refusal does not spoil the context for later messages.
      EXPECT_EQ(CryptoAEAD_DecryptFinalize(dec, t->data(), t->size()),
                t == &goodTag ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED);
      // Holds for the bad tag too: Decrypt hands out plain text before the tag is checked, so
      // callers must not act on it until DecryptFinalize succeeds.
      EXPECT_EQ(opened, plain);
   }
   EXPECT_EQ(CryptoAEAD_Restart(nullptr, iv2.data()), CRYPTO_ERROR_INVALID_OPERATION);
   CryptoAEAD_Free(dec);
   CryptoKey_Free(key);
}

TEST(CryptoAEAD, WrongTagIsRefused)
{
   Bytes keyBytes = Pattern(32, 1);
   CryptoKey *key = MakeKey("AES-256-GCM", keyBytes);
   Bytes iv = Pattern(12, 2);
   Bytes aad = {1, 2, 3};
   Bytes plain = Pattern(100, 4);
   CryptoAEAD *enc = CryptoAEAD_Create(CRYPTO_DIRECTION_ENCRYPT, key, iv.data());
   Bytes tag;
   Bytes sealed = Seal(enc, aad, plain, &tag);
   CryptoAEAD_Free(enc);

   // Opens with a new context each time, so no case influences the next. Decrypt is expected to
   // succeed even on altered data, and the returned finalize code is what reports the damage.
   auto open = [&](const Bytes &aadIn, const Bytes &data, const Bytes &t) {
      CryptoAEAD *dec = CryptoAEAD_Create(CRYPTO_DIRECTION_DECRYPT, key, iv.data());
      Bytes out(data.size());
      EXPECT_EQ(CryptoAEAD_AddAad(dec, aadIn.data(), aadIn.size()), CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(CryptoAEAD_Decrypt(dec, data.data(), data.size(), out.data()),
                CRYPTO_ERROR_SUCCESS);
      CryptoError err = CryptoAEAD_DecryptFinalize(dec, t.data(), t.size());
      CryptoAEAD_Free(dec);
      return err;
   };
   EXPECT_EQ(open(aad, sealed, tag), CRYPTO_ERROR_SUCCESS);
   Bytes badTag = tag;
   badTag[15] ^= 1;
   EXPECT_EQ(open(aad, sealed, badTag), CRYPTO_ERROR_OPERATION_FAILED);
   Bytes badData = sealed;
   badData[50] ^= 1;
   EXPECT_EQ(open(aad, badData, tag), CRYPTO_ERROR_OPERATION_FAILED);
   // The data and tag are right here; the last AAD byte alone differs, 4 instead of 3.
   EXPECT_EQ(open(Bytes{1, 2, 4}, sealed, tag), CRYPTO_ERROR_OPERATION_FAILED);
   /* A truncated tag is never enough, even when its bytes are right. */
   EXPECT_EQ(open(aad, sealed, Bytes(tag.begin(), tag.begin() + 4)),
             CRYPTO_ERROR_BAD_BUFFER_SIZE);
   // The other direction of the check: the reference opens what this library sealed.
   EXPECT_EQ(Reference("gcm-open " + Hex(keyBytes) + " " + Hex(iv) + " " + Hex(aad) + " " +
                       Hex(sealed) + " " + Hex(tag)),
             Hex(plain));

   /* Misuse: wrong direction, AAD after data, non-AEAD key. */
   CryptoAEAD *e = CryptoAEAD_Create(CRYPTO_DIRECTION_ENCRYPT, key, iv.data());
   uint8_t buf[16] = {};
   // A refused call leaves the context usable, as the Encrypt right after it succeeds.
   EXPECT_EQ(CryptoAEAD_Decrypt(e, buf, sizeof buf, buf), CRYPTO_ERROR_INVALID_OPERATION);
   EXPECT_EQ(CryptoAEAD_Encrypt(e, buf, sizeof buf, buf), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(CryptoAEAD_AddAad(e, buf, 1), CRYPTO_ERROR_INVALID_OPERATION);
   EXPECT_EQ(CryptoAEAD_DecryptFinalize(e, buf, 16), CRYPTO_ERROR_INVALID_OPERATION);
   CryptoAEAD_Free(e);
   CryptoKey *cbc = MakeKey("AES-256", keyBytes);
   // AES-256 without GCM has no tag, so creation returns null for such a key.
   EXPECT_EQ(CryptoAEAD_Create(CRYPTO_DIRECTION_ENCRYPT, cbc, iv.data()), nullptr);
   CryptoKey_Free(cbc);
   CryptoKey_Free(key);
}
