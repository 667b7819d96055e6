/*
 * Object library, the encrypted-object back end: the header it writes, data
 * kept encrypted in whole units, partial writes merged, headers that are
 * refused, and the key safe destroyed before an unlink.
 */
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "file/fileIO.h"
#include "log/tests/logCapture.h"
#include "objlib/objlib.h"
#include "objlib/tests/encTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

const ObjLibError kEncObjError = 20;

using objtest::NewRing;

// Reads a little-endian number starting from its highest byte: 00 20 gives 0x2000, or 8192. The
// cast keeps a byte of 0x80 or more from being sign-extended over the bits above it. The range
// must lie inside the string, with at most 8 bytes.
uint64_t Le(const std::string &s, size_t at, int bytes)
{
   uint64_t v = 0;
   for (int i = bytes - 1; i >= 0; i--) {
      v = v << 8 | (uint8_t)s[at + i];
   }
   return v;
}

// Overwrites in place, lowest byte first, and never lengthens the string: 8191 in 8 bytes becomes
// FF 1F and six zeros.
void PutLe(std::string &s, size_t at, int bytes, uint64_t v)
{
   for (int i = 0; i < bytes; i++) {
      s[at + i] = (char)(v >> (8 * i));
   }
}

class EncObjBETest : public objtest::RingTest {
protected:
   void SetUp() override
   {
      // The base comes first, as it starts the library and makes the ring that Create and Open
      // rely on.
      objtest::RingTest::SetUp();
      ASSERT_TRUE(Log_AddOutput(&cap_.base));
   }

   ObjLibError Create(const std::string &path, uint64_t size = 0)
   {
      ObjLibExtParams *ext = nullptr;
      ObjLibError err = ObjLib_CreateExtParams(nullptr, OBJLIB_TYPE_ENCOBJ,
                                               OBJLIB_OBJCLASS_GENERIC, OBJLIB_ALLOC_NONE,
                                               nullptr, nullptr, &ext);
      if (err != 0) {
         return err;
      }
      ext->keyRing = ring_;
      ObjLibCreateParams p = {};
      p.path = strdup(path.c_str());
      p.size = size;
      p.openAction = FILEIO_ACTION_CREATE_NEW;
      p.access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
      p.permissions = 0600;
      p.extParams = ext;
      err = ObjLib_Create(&p);
      free(p.path);
      ObjLib_FreeExtParams(&ext);
      return err;
   }

   ObjLibError Open(const std::string &path, KeySafeUserRing *ring, ObjLibHandle *h)
   {
      std::string uri = "encobj://" + path;
      ObjLibObjParams p = {};
      p.path = uri.c_str();
      p.openFlags = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
      p.openAction = FILEIO_ACTION_OPEN_EXISTING;
      p.keyRing = ring;
      p.objClass = OBJLIB_OBJCLASS_GENERIC;
      return ObjLib_Open(&p, h);
   }

   // Matches a part of any text captured so far, so whatever surrounds the message in its log line
   // does not matter.
   bool Logged(const std::string &text) const
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   logtest::Capture cap_{"cap", LOG_OUTPUT_KIND_3, 20};
};

TEST_F(EncObjBETest, APartialWriteBecomesTwoEncryptedUnitsAndGrowsTheHeader)
{
   std::string path = Path("vm.tqsn");
   ASSERT_EQ(Create(path), 0u);
   std::string raw = filetest::ReadAll(path);
   ASSERT_GE(raw.size(), 8192u);
   EXPECT_EQ(raw.substr(0, 8), "ENCOBJBE");
   EXPECT_EQ(Le(raw, 8, 4), 1u);
   uint64_t dataStart = Le(raw, 12, 8);
   uint64_t ksSize = Le(raw, 28, 8);
   // The key safe starts at 4096 and is rounded up to whole 4096-byte blocks. A size of 4096 gives
   // 12287 / 4096 = 2 blocks, so data starts at 8192; a size of 4097 gives 3, so 12288.
   EXPECT_EQ(dataStart, (ksSize + 8191) / 4096 * 4096);
   EXPECT_EQ(Le(raw, 20, 8), 0u);    /* logical size */
   EXPECT_EQ(Le(raw, 36, 4), 4u);    /* "tqsn" */
   EXPECT_EQ(Le(raw, 72, 8), 80u);
   EXPECT_EQ(raw.size(), dataStart);

   ObjLibHandle h = 0;
   ASSERT_EQ(Open(path, ring_, &h), 0u);
   const char text[] = "0123456789";
   // Crosses a unit boundary: 6 bytes end the first 4096-byte unit and 4 begin the second. The
   // file therefore grows by two whole units, 8192 bytes, while the logical size becomes 4090 + 10
   // = 4100, and a read at 4100 is already past the end.
   ASSERT_EQ(ObjLib_WriteSync(h, text, 10, 4090), 0u);
   char back[10] = {};
   ASSERT_EQ(ObjLib_ReadSync(h, back, 10, 4090), 0u);
   EXPECT_EQ(std::string(back, 10), std::string(text, 10));
   char one = 0;
   EXPECT_EQ(OBJLIB_ERROR_CLASS(ObjLib_ReadSync(h, &one, 1, 4100)), (uint32_t)OBJLIB_CLASS_READ_EOF);
   ASSERT_EQ(ObjLib_Close(&h), 0u);

   raw = filetest::ReadAll(path);
   EXPECT_EQ(raw.size(), dataStart + 8192);
   EXPECT_EQ(Le(raw, 20, 8), 4100u);
   EXPECT_EQ(raw.find("0123456789"), std::string::npos);

   /* Reopened, the bytes and the zeros around them read back. */
   ASSERT_EQ(Open(path, ring_, &h), 0u);
   // Prefilled with 'x', so the zeros checked below must come from the read itself.
   std::vector<char> all(4100, 'x');
   ASSERT_EQ(ObjLib_ReadSync(h, all.data(), all.size(), 0), 0u);
   EXPECT_EQ(std::string(all.data(), 4090), std::string(4090, '\0'));
   EXPECT_EQ(std::string(all.data() + 4090, 10), std::string(text, 10));
   /* Grown without writing: the new range reads as zeros. */
   ASSERT_EQ(ObjLib_Truncate(h, 20000, nullptr), 0u);
   std::vector<char> tail(4096, 'x');
   // Bytes 12288 to 16383 are the fourth unit, beyond the two stored so far and inside the new
   // size of 20000.
   ASSERT_EQ(ObjLib_ReadSync(h, tail.data(), tail.size(), 12288), 0u);
   EXPECT_EQ(std::string(tail.data(), tail.size()), std::string(4096, '\0'));
   ASSERT_EQ(ObjLib_Close(&h), 0u);

   KeySafeUserRing *other = NewRing();
   EXPECT_EQ(Open(path, other, &h), kEncObjError);
   KeySafeUserRing_Destroy(other);
}

TEST_F(EncObjBETest, HeadersOutsideTheFormatAreRefused)
{
   std::string path = Path("state.generic");
   ASSERT_EQ(Create(path), 0u);
   const std::string good = filetest::ReadAll(path);
   struct Case {
      const char *what;
      size_t at;
      int bytes;
      uint64_t value;
      ObjLibError result;
      const char *logged;
   };
   // The first two values sit just outside round limits, 8192 and 10 MiB (10485760). A logical
   // size of 5 is plausible by itself, so only the integrity check catches it. The content type
   // lies outside that check, and the open succeeds.
   const Case cases[] = {
      {"data start 8191", 12, 8, 8191, kEncObjError, "Invalid data start offset"},
      {"data start 10485761", 12, 8, 10485761, kEncObjError, "Invalid data start offset"},
      {"no key safe", 28, 8, 0, kEncObjError, "Invalid key safe size"},
      {"version 2", 8, 4, 2, kEncObjError, "EncObj version mismatch"},
      {"logical size changed", 20, 8, 5, kEncObjError, "Failed to verify header integrity."},
      {"content type 0 is not hashed", 36, 4, 0, 0, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Starts again from the good bytes, so a case carries its own change and none from the case
      // before.
      std::string bad = good;
      PutLe(bad, c.at, c.bytes, c.value);
      filetest::WriteAll(path, bad);
      ObjLibHandle h = 0;
      EXPECT_EQ(Open(path, ring_, &h), c.result);
      // Only a successful open sets the handle; it is closed before the next case rewrites the
      // file.
      if (h != 0) {
         ObjLib_Close(&h);
      }
      if (c.logged != nullptr) {
         EXPECT_TRUE(Logged(c.logged));
      }
   }
}

TEST_F(EncObjBETest, AnUnlinkDestroysTheSealedKeyFirst)
{
   std::string path = Path("mem.tqem");
   ASSERT_EQ(Create(path), 0u);
   std::string before = filetest::ReadAll(path);
   /* A second name keeps the bytes the unlink leaves behind. */
   std::string kept = Path("kept");
   ASSERT_EQ(link(path.c_str(), kept.c_str()), 0);
   ASSERT_EQ(ObjLib_Unlink(("encobj://" + path).c_str(), 0, dir_.c_str()), 0u);
   EXPECT_FALSE(filetest::Exists(path));
   std::string after = filetest::ReadAll(kept);
   uint64_t ksSize = Le(before, 28, 8);
   // The first 80 header bytes survive while the key safe at 4096 changes. The open below, with
   // the right ring, thus fails because of the destroyed key and not because of a damaged header.
   EXPECT_EQ(after.substr(0, 80), before.substr(0, 80));
   EXPECT_NE(after.substr(4096, ksSize), before.substr(4096, ksSize));
   ObjLibHandle h = 0;
   EXPECT_EQ(Open(kept, ring_, &h), kEncObjError);
}

}  // namespace
