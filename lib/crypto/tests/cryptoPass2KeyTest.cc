/*
 * Password-derived keys against `openssl kdf`, including the restrictions-
 * password vector of the policy library (1000 rounds over a fixed salt),
 * salt generation, and the refusal of zero rounds.
 */
#include "crypto/crypto.h"
#include "cryptoTestUtil.h"

using namespace cryptotest;

namespace {

const CryptoPass2Key *Pbkdf2Sha1()
{
   const CryptoPass2Key *d = nullptr;
   EXPECT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &d), CRYPTO_ERROR_SUCCESS);
   return d;
}

// The cipher decides how much key is derived: AES-128 takes 16 bytes, which is why Derive returns
// 32 hex digits.
const CryptoCipher *Aes128()
{
   const CryptoCipher *c = nullptr;
   EXPECT_EQ(CryptoCipher_FromString("AES-128", &c), CRYPTO_ERROR_SUCCESS);
   return c;
}

// The salt is an in-out argument: a non-null pointer is used as it is, a null one asks for a new
// salt. saltIn must therefore not be empty, as its data() could then be null. The const_cast only
// serves that signature; the buffer still belongs to saltIn and is not freed here, while the key
// is.
std::string Derive(const std::string &password, const Bytes &saltIn, int rounds)
{
   uint8_t *salt = const_cast<uint8_t *>(saltIn.data());
   size_t saltLength = saltIn.size();
   uint8_t *key = nullptr;
   size_t keyLength = 0;
   EXPECT_EQ(CryptoPass2Key_Compute(Pbkdf2Sha1(), Aes128(), rounds, password.data(),
                                    password.size(), &salt, &saltLength, &key, &keyLength),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(salt, saltIn.data());   /* a given salt is used, not replaced */
   std::string hex = Hex(key, keyLength);
   Crypto_FreeSecret(key, keyLength);
   return hex;
}

// Password and salt are passed as hex, so spaces and non-ASCII bytes reach openssl unchanged by
// the shell. keylen 16 has to agree with the key size of Aes128().
std::string OpensslPbkdf2(const std::string &password, const Bytes &salt, int rounds)
{
   return HexNorm(RunCommand("OPENSSL_CONF=/dev/null openssl kdf -keylen 16 -kdfopt digest:SHA1 "
                      "-kdfopt hexpass:" + Hex(reinterpret_cast<const uint8_t *>(password.data()),
                                               password.size()) +
                      " -kdfopt hexsalt:" + Hex(salt) + " -kdfopt iter:" +
                      std::to_string(rounds) + " PBKDF2"));
}

}  // namespace

TEST(CryptoPass2Key, MatchesOpensslKdf)
{
   const Bytes policySalt = Unhex("9d3e5f07a1c24b68e0f2d4937b5c1a86");
   // The password is a string of bytes: the "\xc3\xa4" in the second row counts as two, so that
   // password is 10 bytes long. The last row is the smallest case, with a one-byte salt and one
   // round.
   const struct {
      std::string password;
      Bytes salt;
      int rounds;
   } rows[] = {
      {"restricted", policySalt, 1000},
      {"p\xc3\xa4ss word", policySalt, 1000},
      {"mangledBase64Text==", Unhex("0102030405060708"), 16},
      {"x", Unhex("00"), 1},
   };
   for (const auto &r : rows) {
      EXPECT_EQ(Derive(r.password, r.salt, r.rounds), OpensslPbkdf2(r.password, r.salt, r.rounds))
         << r.password;
   }
   /* Pinned (python3 hashlib): the policy vector for the password "restricted". */
   EXPECT_EQ(Derive("restricted", policySalt, 1000), "306985b57d1a212c0901c0099e302f48");
}

TEST(CryptoPass2Key, EmptyPasswordMatchesReference)
{
   /* The command line cannot pass an empty password as hex; the value was
    * computed with python3 hashlib.pbkdf2_hmac. */
   EXPECT_EQ(Derive("", Unhex("0102030405060708"), 16), "62ba6d3e61c51dff205f30bdd98230c6");
}

TEST(CryptoPass2Key, MakesASaltWhenNoneIsGiven)
{
   uint8_t *salt = nullptr;
   size_t saltLength = 0;
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoPass2Key_ComputeKey(Pbkdf2Sha1(), Aes128(), 16, "pw", 2, &salt, &saltLength,
                                       &key),
             CRYPTO_ERROR_SUCCESS);
   ASSERT_NE(salt, nullptr);
   EXPECT_EQ(saltLength, size_t(CRYPTO_PASS2KEY_SALT_SIZE));
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetKeyData(key, &bytes, &length);
   Bytes saltCopy(salt, salt + saltLength);
   // Deriving again from the returned salt proves that it is the salt really used. A caller has to
   // keep it, or the same key cannot be derived from the password again.
   EXPECT_EQ(Hex(bytes, length), OpensslPbkdf2("pw", saltCopy, 16));
   CryptoKey_Free(key);

   uint8_t *salt2 = nullptr;
   size_t salt2Length = 0;
   ASSERT_EQ(CryptoPass2Key_ComputeKey(Pbkdf2Sha1(), Aes128(), 16, "pw", 2, &salt2,
                                       &salt2Length, &key),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_NE(Hex(salt, saltLength), Hex(salt2, salt2Length));
   CryptoKey_Free(key);
   // The generated salts belong to the caller and are released with plain free, but only after the
   // comparison above has read them both.
   free(salt);
   free(salt2);
}

TEST(CryptoPass2Key, ZeroRoundsFail)
{
   for (int rounds : {0, -1}) {
      uint8_t *salt = nullptr;
      size_t saltLength = 0;
      // The dummy pointer and the length 99 make it visible that a refused call clears both
      // outputs. salt stays null, so no salt is left to free either.
      uint8_t *key = reinterpret_cast<uint8_t *>(1);
      size_t keyLength = 99;
      EXPECT_EQ(CryptoPass2Key_Compute(Pbkdf2Sha1(), Aes128(), rounds, "pw", 2, &salt,
                                       &saltLength, &key, &keyLength),
                CRYPTO_ERROR_INVALID_OPERATION);
      EXPECT_EQ(key, nullptr);
      EXPECT_EQ(keyLength, 0u);
      EXPECT_EQ(salt, nullptr);
   }
   const CryptoPass2Key *d = nullptr;
   EXPECT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-MD5", &d), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
}
