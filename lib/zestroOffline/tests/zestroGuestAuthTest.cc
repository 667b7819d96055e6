/*
 * The guest credential blob: its bytes for a three-letter user and
 * password, the interactive flag, and the texts it refuses.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "zestroOffline/zestroGuestAuth.h"

namespace {

std::string Bytes(const ZestroBlob &blob)
{
   return std::string((const char *)blob.data, (size_t)blob.length);
}

TEST(GuestAuthBlobTest, ThreeLettersMakeTheSixtyOneBytesOfTheTable)
{
   ZestroBlob blob = {nullptr, 0};
   ASSERT_TRUE(Zestro_CreateGuestAuthBlob("abc", "xyz", false, &blob));
   const std::string expected =
      std::string("\xae\x11\0\0\x01\0\0\0\x04\0\0\0\x01\0\0\0", 16) +
      std::string("\xaf\x11\0\0\x02\0\0\0\x04\0\0\0" "abc\0", 16) +
      std::string("\xb0\x11\0\0\x02\0\0\0\x04\0\0\0" "xyz\0", 16) +
      std::string("\xb6\x11\0\0\x03\0\0\0\x01\0\0\0\0", 13);
   EXPECT_EQ(blob.length, 61u);
   EXPECT_EQ(Bytes(blob), expected);
   free(const_cast<void *>(blob.data));

   ASSERT_TRUE(Zestro_CreateGuestAuthBlob("abc", "xyz", true, &blob));
   ASSERT_EQ(blob.length, 61u);
   EXPECT_EQ(((const uint8_t *)blob.data)[60], 1);
   EXPECT_EQ(Bytes(blob).substr(0, 60), expected.substr(0, 60));
   free(const_cast<void *>(blob.data));
}

TEST(GuestAuthBlobTest, RefusedTextsGiveFalseAndAnEmptyBlob)
{
   struct Case {
      const char *user;
      const char *password;
   };
   const Case cases[] = {
      {"", "xyz"}, {"abc", ""}, {nullptr, "xyz"}, {"abc", nullptr}, {"ab\xff", "xyz"},
      {"abc", "\xc3("},
   };
   for (const Case &c : cases) {
      ZestroBlob blob = {(const void *)"x", 9};
      EXPECT_FALSE(Zestro_CreateGuestAuthBlob(c.user, c.password, false, &blob))
         << (c.user != nullptr ? c.user : "(null)");
      EXPECT_EQ(blob.data, nullptr);
      EXPECT_EQ(blob.length, 0u);
   }
}

} // namespace
