// UUID texts, kinds, random, RFC 4122 and location UUIDs.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "crypto/sha1.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"
#include "uuid/uuid.h"

namespace {

using filetest::Take;

const char kSpaced[] = "00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f";
const char kCanonical[] = "00010203-0405-0607-0809-0a0b0c0d0e0f";

TEST(Uuid, SpacedTextBothWays)
{
   uint8_t bytes[UUID_SIZE];
   for (int i = 0; i < UUID_SIZE; i++) {
      bytes[i] = (uint8_t)i;
   }
   EXPECT_EQ(Take(UUID_ConvertToText(bytes)), kSpaced);

   uint8_t back[UUID_SIZE];
   ASSERT_TRUE(UUID_ConvertToBin(back, kSpaced));
   EXPECT_EQ(memcmp(back, bytes, UUID_SIZE), 0);

   const char *bad[] = {
      "00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f 10",
      "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f",
      "00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e",
      "00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 100",
      "zz 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f",
      "",
   };
   for (const char *text : bad) {
      uint8_t out[UUID_SIZE] = {0x55};
      EXPECT_FALSE(UUID_ConvertToBin(out, text)) << text;
      EXPECT_EQ(out[0], 0x55) << "unchanged on failure";
   }
   EXPECT_FALSE(UUID_ConvertToBin(back, nullptr));
}

TEST(Uuid, CanonicalText)
{
   char buf[UUID_CANONICAL_LENGTH + 1];
   EXPECT_STREQ(UUID_ToCanonicalText(kSpaced, buf, sizeof buf), kCanonical);
   EXPECT_EQ(UUID_ToCanonicalText(kSpaced, buf, sizeof buf - 1), nullptr);
   EXPECT_EQ(UUID_ToCanonicalText("not a uuid", buf, sizeof buf), nullptr);

   UUIDRfc4122 r;
   ASSERT_TRUE(UUID_FromCanonicalText(&r, kCanonical));
   EXPECT_EQ(r.timeLow, 0x00010203u);
   EXPECT_EQ(r.timeMid, 0x0405);
   EXPECT_EQ(r.timeHiAndVersion, 0x0607);
   EXPECT_EQ(r.clockSeqHiAndReserved, 0x08);
   EXPECT_EQ(r.clockSeqLow, 0x09);
   EXPECT_EQ(r.node[5], 0x0f);

   ASSERT_TRUE(UUID_FromCanonicalTextBigEndian(&r, kCanonical));
   uint8_t bytes[UUID_SIZE];
   memcpy(bytes, &r, sizeof bytes);
   for (int i = 0; i < UUID_SIZE; i++) {
      EXPECT_EQ(bytes[i], i);
   }

   std::string shortText(kCanonical, UUID_CANONICAL_LENGTH - 1);
   EXPECT_FALSE(UUID_FromCanonicalText(&r, shortText.c_str()));
   EXPECT_FALSE(UUID_FromCanonicalText(&r, "00010203-0405-0607-08zz-0a0b0c0d0e0f"));
}

bool HasShape(const std::string &text, uint8_t first, int second)
{
   uint8_t bytes[UUID_SIZE];
   return text.size() == UUID_TEXT_LENGTH && UUID_ConvertToBin(bytes, text.c_str()) &&
          bytes[0] == first && (second < 0 || bytes[1] == second);
}

TEST(Uuid, RandomAndKinds)
{
   std::string a = Take(UUID_CreateRandom());
   std::string b = Take(UUID_CreateRandom());
   EXPECT_TRUE(HasShape(a, 'R', -1)) << a;
   EXPECT_NE(a, b);

   std::string withId = Take(UUID_Create(7, UUID_KIND_ID_B));
   EXPECT_EQ(withId.substr(0, 5), "42 07");
   EXPECT_TRUE(HasShape(Take(UUID_Create(9, UUID_KIND_ID_P)), 'P', 9));
   EXPECT_TRUE(HasShape(Take(UUID_Create(0, UUID_KIND_LOCATION)), 'V', 'M'));
   EXPECT_TRUE(HasShape(Take(UUID_Create(0, UUID_KIND_RANDOM)), 'R', -1));
   EXPECT_DEATH(UUID_Create(0, 4), "lib/uuid/uuid");

   struct Case {
      uint8_t b0, b1;
      UUIDKind kind;
   };
   const Case cases[] = {
      {'V', 'M', UUID_KIND_LOCATION}, {'V', 'x', UUID_KIND_FOREIGN}, {'R', 0, UUID_KIND_RANDOM},
      {'B', 7, UUID_KIND_ID_B},       {'P', 7, UUID_KIND_ID_P},      {0, 0, UUID_KIND_FOREIGN},
   };
   for (const Case &c : cases) {
      uint8_t bytes[UUID_SIZE] = {c.b0, c.b1};
      EXPECT_EQ(UUID_GetKind(bytes), c.kind) << c.b0;
      EXPECT_EQ(UUID_IsKindWithId(bytes, 7),
                c.b1 == 7 && (c.kind == UUID_KIND_ID_B || c.kind == UUID_KIND_ID_P));
   }
}

TEST(Uuid, RandomVersion4)
{
   for (int i = 0; i < 32; i++) {
      UUIDRfc4122 r;
      ASSERT_TRUE(UUID_GenerateRandomV4(&r));
      EXPECT_EQ(r.timeHiAndVersion >> 12, 4);
      EXPECT_EQ(r.clockSeqHiAndReserved >> 6, 2);

      ASSERT_TRUE(UUID_GenerateRandomV4BigEndian(&r));
      uint8_t bytes[UUID_SIZE];
      memcpy(bytes, &r, sizeof bytes);
      EXPECT_EQ(bytes[6] >> 4, 4);
      EXPECT_EQ(bytes[8] >> 6, 2);
   }
}

// A root whose DMI entry file gives the host UUID 10 11 ... 1f.
class UuidLocation : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      std::string dir = Path("root/sys/firmware/dmi/entries/1-0");
      ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
      std::string raw(8, '\0');
      for (int i = 0; i < UUID_SIZE; i++) {
         raw.push_back((char)(0x10 + i));
      }
      filetest::WriteAll(dir + "/raw", raw);
      HostPath_SetRoot(Path("root").c_str());
   }
   void TearDown() override
   {
      HostPath_SetRoot(nullptr);
      filetest::TempDirTest::TearDown();
   }

   static std::string Expected(const std::string &hashedPath)
   {
      const std::string host = "10 11 12 13 14 15 16 17-18 19 1a 1b 1c 1d 1e 1f";
      SHA1_CTX context;
      uint8_t digest[SHA1_HASH_LEN];
      SHA1_Init(&context);
      SHA1_Update(&context, host.data(), host.size());
      SHA1_Update(&context, hashedPath.data(), hashedPath.size());
      SHA1_Final(digest, &context);
      digest[0] = 'V';
      digest[1] = 'M';
      return Take(UUID_ConvertToText(digest));
   }
};

TEST_F(UuidLocation, SameFileSameHostSameUuid)
{
   std::string file = Path("disk.tqdk");
   filetest::WriteAll(file, "x");
   ASSERT_EQ(symlink(file.c_str(), Path("link.tqdk").c_str()), 0);

   std::string first = Take(UUID_CreateLocation(file.c_str(), 0));
   EXPECT_EQ(first, Expected(file));
   EXPECT_EQ(Take(UUID_CreateLocation(file.c_str(), 1)), first);
   EXPECT_EQ(Take(UUID_CreateLocation(file.c_str(), 2)), first);
   EXPECT_EQ(Take(UUID_CreateLocation(Path("link.tqdk").c_str(), 0)), first);
   EXPECT_TRUE(HasShape(first, 'V', 'M'));

   // No canonical path: the path is hashed as given.
   EXPECT_EQ(Take(UUID_CreateLocation("no/such/file", 0)), Expected("no/such/file"));

   EXPECT_EQ(UUID_CreateLocation(file.c_str(), 3), nullptr);
   EXPECT_EQ(UUID_CreateLocation(file.c_str(), -1), nullptr);
   EXPECT_EQ(Take(UUID_GetHostUUID()), "10 11 12 13 14 15 16 17-18 19 1a 1b 1c 1d 1e 1f");
}

TEST_F(UuidLocation, TheHashComesThroughTheHook)
{
   // Each test runs in its own process, so the crypto library's hook can go.  Two
   // parts: the host's spaced SMBIOS UUID (47 bytes) and the path.
   struct Fake {
      static void Sha1(const void *const *, const size_t *lengths, size_t count,
                       uint8_t digest[UUID_SHA1_SIZE])
      {
         memset(digest, (int)(count * 16 + lengths[0] % 16), UUID_SHA1_SIZE);
      }
   };
   UUID_SetSha1Hook(Fake::Sha1);
   EXPECT_EQ(Take(UUID_CreateLocation("abc", 0)),
             "56 4d 2f 2f 2f 2f 2f 2f-2f 2f 2f 2f 2f 2f 2f 2f");
   UUID_SetSha1Hook(nullptr);
   EXPECT_EQ(UUID_CreateLocation("abc", 0), nullptr);
}

}  // namespace
