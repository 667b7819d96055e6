// Object ids and key accessors on plain file disks: the one-link, one-extent
// rule, the refusal of file disks where an object-backed one is needed, and
// the key accessors of a disk without encryption.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "disklib/diskLibObject.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testDisks.h"

namespace {

class DiskLibObjectTest : public disklibtest::LoggedDiskLibTest {
protected:
   DiskHandle Open(const std::string &name, uint32_t flags = DISKLIB_OPEN_LOCK)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(name).c_str(), flags, nullptr, &h), DISKLIBERR_SUCCESS);
      return h;
   }
};

TEST_F(DiskLibObjectTest, AnObjectIdIsTheOnlyExtentsName)
{
   testsupport::CreateSparseDisk(Path("base.tqdk"));
   DiskHandle base = Open("base.tqdk");
   ASSERT_NE(base, nullptr);
   char *id = nullptr;
   ASSERT_EQ(DiskLib_GetObjectId(base, &id), DISKLIBERR_SUCCESS);
   EXPECT_EQ(std::string(id), Path("base.tqdk"));   // a monolithic sparse disk's own file
   free(id);
   EXPECT_FALSE(DiskLibTopLinkIsKovasObject(base));
   EXPECT_EQ(DiskLib_Close(base), DISKLIBERR_SUCCESS);

   base = Open("base.tqdk");
   ASSERT_NE(base, nullptr);
   ASSERT_EQ(DiskLib_GetObjectIdByLinkOffset(base, 0, &id), DISKLIBERR_SUCCESS);
   EXPECT_EQ(std::string(id), Path("base.tqdk"));
   free(id);
   EXPECT_EQ(DiskLib_GetObjectIdByLinkOffset(base, 1, &id), DISKLIBERR_INVAL);
   EXPECT_EQ(id, nullptr);
   EXPECT_EQ(DiskLib_Close(base), DISKLIBERR_SUCCESS);

   // A file disk is not an object-backed one.
   id = reinterpret_cast<char *>(1);
   EXPECT_EQ(DiskLib_GetObjectIdByFilename(Path("base.tqdk").c_str(), nullptr, &id),
             DISKLIBERR_INVALIDDISK);
   EXPECT_EQ(id, nullptr);
   char *native = reinterpret_cast<char *>(1);
   EXPECT_EQ(DiskLib_GetNativeParent(Path("base.tqdk").c_str(), nullptr, &native),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(native, nullptr);
   EXPECT_EQ(DiskLib_DemoteWritableSnapshot(Path("base.tqdk").c_str()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_TramoveHintBegin(Path("base.tqdk").c_str(), "host", 0), DISKLIBERR_SUCCESS);
}

TEST_F(DiskLibObjectTest, KeyAccessorsOfADiskWithoutEncryption)
{
   testsupport::CreateSparseDisk(Path("d.tqdk"));
   std::string before = filetest::ReadAll(Path("d.tqdk"));
   DiskHandle h = Open("d.tqdk");
   ASSERT_NE(h, nullptr);
   char *text = reinterpret_cast<char *>(1);
   uint32_t keyId = 7;
   EXPECT_EQ(DiskLib_GetEncryptionKey(h, &text, &keyId), DISKLIBERR_SUCCESS);
   EXPECT_EQ(text, nullptr);
   const CryptoCipher *cipher = reinterpret_cast<const CryptoCipher *>(1);
   EXPECT_EQ(DiskLib_GetCipher(h, &cipher), DISKLIBERR_SUCCESS);
   EXPECT_EQ(cipher, nullptr);
   EXPECT_EQ(DiskLib_GetKeyID(h, nullptr), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_SetEncryptionKey(h, "safe", 0), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_SetEncryptionKey(h, "", 3), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(filetest::ReadAll(Path("d.tqdk")), before);
}

}  // namespace
