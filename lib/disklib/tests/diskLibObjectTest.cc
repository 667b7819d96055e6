// Object ids and key accessors on plain file disks: the one-link, one-extent
// rule, the refusal of file disks where an object-backed one is needed, and
// the key accessors of a disk without encryption.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "keySafe/keySafe.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/handle/diskLibObject.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

namespace {

class DiskLibObjectTest : public disklibtest::LoggedDiskLibTest {
protected:
   // Uses EXPECT because the fatal ASSERT macros work only in functions returning void. A failed
   // open therefore returns a null handle, and callers have to check it before use. The caller
   // also closes the handle.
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
   // The returned string belongs to the caller and is released with free.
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
   // Links count from zero, so a disk with one link accepts only 0. The pointer still held the
   // string freed above, so the null must come from the call: a failure clears the output.
   EXPECT_EQ(DiskLib_GetObjectIdByLinkOffset(base, 1, &id), DISKLIBERR_INVAL);
   EXPECT_EQ(id, nullptr);
   EXPECT_EQ(DiskLib_Close(base), DISKLIBERR_SUCCESS);

   // A file disk is not an object-backed one.
   id = reinterpret_cast<char *>(1);
   EXPECT_EQ(DiskLib_GetObjectIdByFilename(Path("base.tqdk").c_str(), nullptr, &id),
             DISKLIBERR_INVALIDDISK);
   EXPECT_EQ(id, nullptr);
   // The value 1 is a marker that is never dereferenced; finding null later proves that the call
   // wrote the output. Unlike the lookup by file name, this query counts a file disk as a normal
   // case and reports success with no parent.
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
   // Taken before the open and compared after the close, so it covers the whole session, including
   // the refused attempts to set a key.
   std::string before = filetest::ReadAll(Path("d.tqdk"));
   DiskHandle h = Open("d.tqdk");
   ASSERT_NE(h, nullptr);
   char *text = reinterpret_cast<char *>(1);
   uint32_t keyId = 7;
   // A disk without encryption is not an error: the call succeeds and gives a null pointer, as
   // DiskLib_GetCipher does below. Callers have to test the pointer as well as the return code.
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

namespace {

// Describes a base disk with one flat extent of 64 sectors, so the data file beside it needs 64 *
// 512 = 32768 bytes. The name goes between the quotes unchanged.
std::string FlatDescriptor(const std::string &extentName)
{
   return "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
          "createType=\"monolithicFlat\"\n\n# Extent description\nRW 64 FLAT \"" +
          extentName + "\" 0\n\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n"
          "ddb.adapterType = \"ide\"\n";
}

TEST_F(DiskLibObjectTest, ANewObjectIdIsWrittenToTheExtentLine)
{
   filetest::WriteAll(Path("d-flat.tqdk"), std::string(64 * 512, 'x'));
   filetest::WriteAll(Path("d.tqdk"), FlatDescriptor("d-flat.tqdk"));
   DiskHandle h = Open("d.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_NOIO);
   ASSERT_NE(h, nullptr);
   // A file store has no backing object to rename: that part is not needed.
   ASSERT_EQ(DiskLib_SetObjectId(h, Path("e-flat.tqdk").c_str(), true), DISKLIBERR_SUCCESS);
   // From here until the rename, the descriptor names a file that does not exist yet. The handle
   // is closed first, and the next ordinary open must wait until the data has moved.
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   // The data moves by hand to the name the disk now holds.
   ASSERT_EQ(rename(Path("d-flat.tqdk").c_str(), Path("e-flat.tqdk").c_str()), 0);
   // The id was given as a full path but is stored as the bare name, since the extent lies beside
   // its descriptor. Reading it back below gives the full path again.
   EXPECT_NE(filetest::ReadAll(Path("d.tqdk")).find("RW 64 FLAT \"e-flat.tqdk\" 0"),
             std::string::npos);
   h = Open("d.tqdk");
   ASSERT_NE(h, nullptr);
   char *id = nullptr;
   ASSERT_EQ(DiskLib_GetObjectId(h, &id), DISKLIBERR_SUCCESS);
   EXPECT_EQ(std::string(id), Path("e-flat.tqdk"));
   free(id);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   // Two links: no single object to name.
   testsupport::CreateChildDisk(Path("d.tqdk"), Path("child.tqdk"));
   // DISKLIB_OPEN_PARENT puts the parent in the chain as the second link; without it the handle
   // would hold the child alone.
   h = Open("child.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_SetObjectId(h, "x", false), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(DiskLibObjectTest, FileDisksAreNotConsolidatedAsObjects)
{
   testsupport::CreateSparseDisk(Path("parent.tqdk"));
   testsupport::CreateChildDisk(Path("parent.tqdk"), Path("child.tqdk"));
   // Both files are copied before the call, so that the refusal can be shown to leave every byte
   // as it was.
   std::string parent = filetest::ReadAll(Path("parent.tqdk"));
   std::string child = filetest::ReadAll(Path("child.tqdk"));
   EXPECT_EQ(DiskLib_ConsolidateXVolDisks(Path("child.tqdk").c_str(),
                                          Path("parent.tqdk").c_str(), nullptr),
             DISKLIBERR_INVALIDDISK);
   // Comparing inside EXPECT_TRUE keeps a failure message short; EXPECT_EQ would print the
   // contents of both disks.
   EXPECT_TRUE(filetest::ReadAll(Path("parent.tqdk")) == parent);
   EXPECT_TRUE(filetest::ReadAll(Path("child.tqdk")) == child);
   EXPECT_NE(DiskLib_ConsolidateXVolDisks(Path("none.tqdk").c_str(),
                                          Path("parent.tqdk").c_str(), nullptr),
             DISKLIBERR_SUCCESS);

   // The child does have a parent on disk, but with neither a hint nor a further name passed in,
   // the call succeeds with a null uri. The marker value shows that the null was written by the
   // call.
   char *uri = reinterpret_cast<char *>(1);
   EXPECT_EQ(DiskLibGetParentObjectUri(Path("child.tqdk").c_str(), nullptr, nullptr, &uri),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(uri, nullptr);
   // A parent on plain files has no object id.
   EXPECT_NE(DiskLibGetParentObjectUri(Path("child.tqdk").c_str(), "parent.tqdk", nullptr, &uri),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(uri, nullptr);
}

TEST_F(DiskLibObjectTest, ReleasingAKeyRingClearsIt)
{
   DiskLibKeyRing *ring = DiskLibKeyRingNew(0);
   KeySafeUserRing *user = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&user), 0);
   // From here on the test releases only the key ring and never the user ring by itself.
   ASSERT_EQ(DiskLibKeyRingSetUserRing(ring, user), DISKLIBERR_SUCCESS);
   // The address is passed so that the release can also null the caller's pointer. This is why the
   // second release below is harmless: it finds null and reports success.
   EXPECT_EQ(DiskLibReleaseKeyRing(&ring), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ring, nullptr);
   EXPECT_EQ(DiskLibReleaseKeyRing(&ring), DISKLIBERR_SUCCESS);
}

}  // namespace
