// A temporary directory, the object library started, and a fresh AES-256
// key ring for the encrypting back ends' tests.
#ifndef OBJLIB_TESTS_ENCTESTUTIL_H
#define OBJLIB_TESTS_ENCTESTUTIL_H

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "objlib/objlib.h"
#include "testsupport/testFiles.h"

namespace objtest {

inline KeySafeUserRing *NewRing()
{
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(CryptoCipher_FromString("AES-256", &cipher), 0);
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Generate(cipher, &key), 0);
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
   CryptoKey_Free(key);
   return ring;
}

class RingTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(ObjLib_Init());
      ring_ = NewRing();
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(ring_);
      ObjLib_Exit();
      filetest::TempDirTest::TearDown();
   }

   KeySafeUserRing *ring_ = nullptr;
};

}  // namespace objtest

#endif
