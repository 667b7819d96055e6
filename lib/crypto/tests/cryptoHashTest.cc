/*
 * Hashes and keyed hashes (and the names' SHA-256) against the openssl
 * command line, the streaming forms against the one-shot ones, and the
 * buffer-size rule.
 */
#include "crypto/crypto.h"
#include "crypto/sha1.h"
#include "cryptoTestUtil.h"

using namespace cryptotest;

namespace {

struct Input {
   const char *label;
   Bytes data;
};

// The lengths are chosen around the 64-byte block that SHA-1 and SHA-256 share. 64 fills one block
// exactly, so the padding needs a second one; 1000 is 15 blocks plus 40 bytes and 70000 is 1093
// blocks plus 48, so both end in a partial block.
std::vector<Input> Inputs()
{
   return {
      {"empty", {}},
      {"abc", {'a', 'b', 'c'}},
      {"one-block", Pattern(64, 1)},
      {"odd", Pattern(1000, 7)},
      {"large", Pattern(70000, 3)},
   };
}

// With -r openssl prints the digest first and the file name after it, so cut keeps the first field
// and Trim drops the line end. The empty OPENSSL_CONF keeps the machine's own openssl settings out
// of the result. The file path goes into the command unquoted and must be a single shell word.
std::string OpensslDigest(const std::string &file, const char *digest)
{
   return Trim(RunCommand("OPENSSL_CONF=/dev/null openssl dgst -" + std::string(digest) +
                   " -r " + file + " | cut -d' ' -f1"));
}

// The key travels as hex, so any byte value can be passed. openssl mac prints upper-case hex, and
// HexNorm brings it to the form that Hex gives, since the caller compares the two as strings.
std::string OpensslHmac(const std::string &file, const char *digest, const Bytes &key)
{
   return HexNorm(RunCommand("OPENSSL_CONF=/dev/null openssl mac -digest " + std::string(digest) +
                      " -macopt hexkey:" + Hex(key) + " -in " + file + " HMAC"));
}

}  // namespace

TEST(CryptoHash, DigestsAndKeyedHashesMatchOpenssl)
{
   ScratchDir dir;
   // Each row ties one hash to the name its HMAC is looked up by and to the digest name that
   // openssl uses; all three must mean the same algorithm or the comparisons below fail.
   const struct {
      const CryptoHashAlgorithm *hash;
      const char *keyedName;
      const char *openssl;
   } algorithms[] = {
      {CryptoHash_SHA1(), "HMAC-SHA-1", "sha1"},
      {CryptoHash_SHA256(), "HMAC-SHA-256", "sha256"},
   };
   // HMAC pads a key of up to 64 bytes with zeros to the block size, as happens to the 20-byte
   // key, and replaces a longer one, such as the 100-byte key, by its digest.
   const Bytes keys[] = {{}, Pattern(20, 9), Pattern(100, 5)};   /* short and hashed keys */
   for (const Input &in : Inputs()) {
      std::string file = dir.Write(in.label, in.data);
      for (const auto &a : algorithms) {
         size_t size = CryptoHash_GetOutputSize(a.hash);
         Bytes digest(size);
         ASSERT_EQ(CryptoHash_Compute(a.hash, in.data.data(), in.data.size(), digest.data(),
                                      size),
                   CRYPTO_ERROR_SUCCESS);
         EXPECT_EQ(Hex(digest), OpensslDigest(file, a.openssl)) << in.label;
         // The name digest is SHA-256 whatever row is running, so it is compared only in the
         // SHA-256 row. The digest it is compared with was checked against openssl just above.
         // Bytes equality also compares lengths, so CRYPTO_NAME_SHA256_SIZE has to equal the
         // hash's output size.
         if (a.hash == CryptoHash_SHA256()) {
            Bytes name(CRYPTO_NAME_SHA256_SIZE);
            ASSERT_EQ(CryptoHash_NameSHA256(in.data.data(), in.data.size(), name.data()),
                      CRYPTO_ERROR_SUCCESS);
            EXPECT_EQ(name, digest) << in.label;
         }

         const CryptoKeyedHash *keyed = nullptr;
         ASSERT_EQ(CryptoKeyedHash_FromString(a.keyedName, &keyed), CRYPTO_ERROR_SUCCESS);
         // The empty key still runs through the computation here, but only its return code is
         // checked; its value is pinned in the next test.
         for (const Bytes &key : keys) {
            Bytes mac(CryptoKeyedHash_GetOutputSize(keyed));
            ASSERT_EQ(CryptoKeyedHash_Compute(keyed, key.data(), key.size(), in.data.data(),
                                              in.data.size(), mac.data(), mac.size()),
                      CRYPTO_ERROR_SUCCESS);
            if (!key.empty()) {   /* the command line cannot take an empty hex key */
               EXPECT_EQ(Hex(mac), OpensslHmac(file, a.openssl, key)) << in.label;
            }
         }
      }
   }
}

TEST(CryptoHash, EmptyKeyHmacIsTheStandardValue)
{
   /* RFC 4231-style known value: HMAC-SHA-256 with an empty key over "". */
   uint8_t mac[32];
   // A null pointer with length 0 is accepted for both the key and the message.
   ASSERT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMACSHA256(), nullptr, 0, nullptr, 0, mac,
                                     sizeof mac),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(Hex(mac, sizeof mac),
             "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoHash, ARestartedKeyedHashGivesEachMessageItsOwnMac)
{
   /* Keys shorter than, as long as and longer than the hash's block (the
    * last is hashed first), messages empty to several blocks long: each
    * message's MAC is its one-shot MAC, whatever came before it. */
   for (size_t keyLength : {size_t{0}, size_t{32}, size_t{64}, size_t{100}}) {
      for (const CryptoKeyedHash *keyed : {CryptoKeyedHash_HMACSHA1(),
                                           CryptoKeyedHash_HMACSHA256()}) {
         Bytes key = Pattern(keyLength, 7);
         size_t size = CryptoKeyedHash_GetOutputSize(keyed);
         // One state serves all four messages below, so the key is given only once and each
         // restart must bring back the state as it was just after Create.
         CryptoKeyedHashState *state = CryptoKeyedHash_Create(keyed, key.data(), key.size());
         ASSERT_NE(state, nullptr);
         // The order matters: 63 bytes leave a partly filled block, so anything left over would
         // spoil the empty message that follows. The second 63-byte message is the same as the
         // first and must give the same MAC, even after 1000 bytes have passed through.
         for (size_t length : {size_t{63}, size_t{0}, size_t{1000}, size_t{63}}) {
            Bytes data = Pattern(length, (uint8_t)length);
            Bytes once(size), again(size);
            ASSERT_EQ(CryptoKeyedHash_Compute(keyed, key.data(), key.size(), data.data(),
                                              data.size(), once.data(), size),
                      CRYPTO_ERROR_SUCCESS);
            ASSERT_EQ(CryptoKeyedHash_Update(state, data.data(), data.size()),
                      CRYPTO_ERROR_SUCCESS);
            ASSERT_EQ(CryptoKeyedHash_FinishAndRestart(state, again.data(), size),
                      CRYPTO_ERROR_SUCCESS);
            EXPECT_EQ(once, again) << keyLength << " " << length;
         }
         // One byte too many is refused just like a short buffer. The refused call does not
         // release the state, which is still discarded afterwards.
         Bytes wrong(size + 1);
         EXPECT_EQ(CryptoKeyedHash_FinishAndRestart(state, wrong.data(), wrong.size()),
                   CRYPTO_ERROR_BAD_BUFFER_SIZE);
         CryptoKeyedHash_Discard(state);
      }
   }
   // Discarding a null state is allowed and does nothing.
   CryptoKeyedHash_Discard(nullptr);
}

TEST(CryptoHash, StreamingEqualsOneShot)
{
   Bytes data = Pattern(5000, 11);
   for (const CryptoHashAlgorithm *hash : {CryptoHash_SHA1(), CryptoHash_SHA256()}) {
      size_t size = CryptoHash_GetOutputSize(hash);
      Bytes whole(size), parts(size);
      ASSERT_EQ(CryptoHash_Compute(hash, data.data(), data.size(), whole.data(), size),
                CRYPTO_ERROR_SUCCESS);
      CryptoHashState *state = CryptoHash_Create(hash);
      ASSERT_NE(state, nullptr);
      // 777 is not a multiple of 64, so the pieces cross block boundaries at changing offsets.
      // 5000 bytes make six full pieces (4662 bytes) and a last one of 338, which the min below
      // keeps inside the data.
      for (size_t off = 0; off < data.size(); off += 777) {
         size_t n = std::min<size_t>(777, data.size() - off);
         ASSERT_EQ(CryptoHash_Update(state, data.data() + off, n), CRYPTO_ERROR_SUCCESS);
      }
      // The state is not used again after Finish and no Discard follows, unlike FinishAndRestart
      // above, which leaves a live state behind.
      ASSERT_EQ(CryptoHash_Finish(state, parts.data(), size), CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(whole, parts);
   }

   Bytes key = Pattern(32, 2);
   const CryptoKeyedHash *keyed = CryptoKeyedHash_HMACSHA256();
   Bytes whole(32), parts(32);
   ASSERT_EQ(CryptoKeyedHash_Compute(keyed, key.data(), key.size(), data.data(), data.size(),
                                     whole.data(), 32),
             CRYPTO_ERROR_SUCCESS);
   CryptoKeyedHashState *state = CryptoKeyedHash_Create(keyed, key.data(), key.size());
   ASSERT_NE(state, nullptr);
   // Uneven split: 100 bytes stop in the middle of a block, and the remaining 4900 must carry on
   // from there.
   ASSERT_EQ(CryptoKeyedHash_Update(state, data.data(), 100), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoKeyedHash_Update(state, data.data() + 100, data.size() - 100),
             CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoKeyedHash_Finish(state, parts.data(), 32), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(whole, parts);

   /* The step-wise contexts. */
   uint8_t d1[SHA1_HASH_LEN], d2[SHA1_HASH_LEN];
   SHA1_CTX ctx;
   SHA1_Init(&ctx);
   SHA1_Update(&ctx, data.data(), 10);
   SHA1_Update(&ctx, data.data() + 10, data.size() - 10);
   // The argument order differs between the two contexts: SHA1_Final takes the digest first,
   // CryptoSHA256_Final the context first. Final also leaves ctx.state null, which the next check
   // relies on, so the context needs a new Init before it can be used again.
   SHA1_Final(d1, &ctx);
   EXPECT_EQ(ctx.state, nullptr);
   ASSERT_EQ(CryptoHash_Compute(CryptoHash_SHA1(), data.data(), data.size(), d2, sizeof d2),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(Hex(d1, sizeof d1), Hex(d2, sizeof d2));

   uint8_t s1[SHA256_HASH_LEN], s2[SHA256_HASH_LEN];
   CryptoSHA256Context ctx256;
   CryptoSHA256_Init(&ctx256);
   CryptoSHA256_Update(&ctx256, data.data(), data.size());
   CryptoSHA256_Final(&ctx256, s1);
   ASSERT_EQ(CryptoHash_Compute(CryptoHash_SHA256(), data.data(), data.size(), s2, sizeof s2),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(Hex(s1, sizeof s1), Hex(s2, sizeof s2));
}

TEST(CryptoHash, WrongSizedBufferFails)
{
   // The array is as large as the biggest size tried below, so even a call that wrongly accepted
   // the size would write inside it.
   uint8_t out[64];
   const uint8_t key[4] = {1, 2, 3, 4};
   // The right size is 32. 20 would suit SHA-1, 31 and 33 miss by one, and 64 is ample, yet all
   // are refused: the size must match exactly, with neither truncation nor spare room.
   for (size_t size : {size_t(0), size_t(20), size_t(31), size_t(33), size_t(64)}) {
      EXPECT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMACSHA256(), key, sizeof key, "x", 1,
                                        out, size),
                CRYPTO_ERROR_BAD_BUFFER_SIZE)
         << size;
      EXPECT_EQ(CryptoHash_Compute(CryptoHash_SHA256(), "x", 1, out, size),
                CRYPTO_ERROR_BAD_BUFFER_SIZE)
         << size;
   }
   // 32 bytes would hold the 20-byte SHA-1 MAC, but the size is held against this algorithm's own
   // output size and not against a minimum.
   EXPECT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMACSHA1(), key, sizeof key, "x", 1, out,
                                     32),
             CRYPTO_ERROR_BAD_BUFFER_SIZE);
}

TEST(CryptoHash, NamesAndSizes)
{
   const CryptoKeyedHash *keyed = nullptr;
   EXPECT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &keyed), CRYPTO_ERROR_SUCCESS);
   // The lookup gives the very object that the accessor returns, so algorithms can be compared by
   // pointer, as the first test does.
   EXPECT_EQ(keyed, CryptoKeyedHash_HMACSHA1());
   EXPECT_EQ(CryptoKeyedHash_GetOutputSize(keyed), 20u);
   EXPECT_STREQ(CryptoKeyedHash_GetName(CryptoKeyedHash_HMACSHA256()), "HMAC-SHA-256");
   EXPECT_EQ(CryptoKeyedHash_FromString("HMAC-MD5", &keyed), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
   // keyed still pointed at HMAC-SHA-1 from the lookup above, so null here shows that a failed
   // lookup clears its output.
   EXPECT_EQ(keyed, nullptr);
   const CryptoHashAlgorithm *hash = nullptr;
   EXPECT_EQ(CryptoHash_FromString("SHA-256", &hash), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(CryptoHash_GetOutputSize(hash), 32u);
   // Names are matched with case.
   EXPECT_EQ(CryptoHash_FromString("sha-256", &hash), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
}
