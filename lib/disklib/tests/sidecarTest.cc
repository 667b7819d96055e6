// The sidecar registry on plain files: opening and creating by action, the
// clean-up of a failed creation, case-blind keys, close, delete and size.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disklib/sidecars/sidecar.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "file/fileIO.h"
#include "testsupport/testFiles.h"

namespace {

// Each test works on its own registry context, made after the base fixture is set up and destroyed
// before the base is torn down. Sidecars a test leaves open are therefore still held when the
// context goes.
class SidecarTest : public disklibtest::LoggedDiskLibTest {
protected:
   void SetUp() override
   {
      disklibtest::LoggedDiskLibTest::SetUp();
      ctx_ = Sidecar_CreateContext();
   }
   void TearDown() override
   {
      Sidecar_DestroyContext(ctx_);
      disklibtest::LoggedDiskLibTest::TearDown();
   }

   // Opens for reading and writing, so that the same handle can serve the size and truncate calls;
   // the key and the file name are independent of each other.
   ObjLibError Open(const std::string &key, const std::string &name, uint64_t size,
                    uint32_t action, ObjLibHandle *h)
   {
      return Sidecar_Open(ctx_, key.c_str(), Path(name).c_str(), size,
                          FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, action, nullptr, h);
   }

   SidecarContext *ctx_ = nullptr;
};

TEST_F(SidecarTest, OpenActionsCreateOrRefuseAsTheyName)
{
   // The want of the first row is not compared: for a missing file under SIDECAR_OPEN_EXISTING any
   // code but success passes.
   struct Case {
      const char *what;
      uint32_t action;
      uint64_t size;
      bool existing;
      ObjLibError want;
      long fileSize;   // -1: no file afterwards
   } cases[] = {
      {"open existing, missing", SIDECAR_OPEN_EXISTING, 0, false, 0, -1},
      {"open always, missing", SIDECAR_OPEN_ALWAYS, 0, false, OBJLIB_SUCCESS, 0},
      {"create new with a size", SIDECAR_CREATE_NEW, 4096, false, OBJLIB_SUCCESS, 4096},
      {"create new over a file", SIDECAR_CREATE_NEW, 2048, true, OBJLIB_SUCCESS, 2048},
      {"eager zero with a size", SIDECAR_CREATE_EAGER_ZERO, 4096, false,
       OBJLIB_CLASS_UNSUPPORTED, -1},
      {"eager zero without a size", SIDECAR_CREATE_EAGER_ZERO, 0, false, OBJLIB_SUCCESS, 0},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Key and file carry the same number, filter0 with side0.tqfd, because n is raised only in
      // the second line. Fresh names keep a record or file of one row from deciding the next.
      std::string key = "filter" + std::to_string(n);
      std::string name = "side" + std::to_string(n++) + ".tqfd";
      if (c.existing) {
         // 100 bytes of old content differ from the 2048 asked for, so a file that was merely
         // opened would show up by its length.
         filetest::WriteAll(Path(name), std::string(100, 'x'));
      }
      ObjLibHandle h = 0;
      ObjLibError err = Open(key, name, c.size, c.action, &h);
      if (c.action == SIDECAR_OPEN_EXISTING) {
         EXPECT_NE(err, OBJLIB_SUCCESS);
      } else {
         EXPECT_EQ(err, c.want);
      }
      // Looked at while a successful open still holds its handle. For eager zero with a size, the
      // missing file shows that the refused creation left nothing behind.
      EXPECT_EQ(filetest::Exists(Path(name)), c.fileSize >= 0);
      if (c.fileSize >= 0) {
         EXPECT_EQ((long)filetest::ReadAll(Path(name)).size(), c.fileSize);
      }
      // A key must be in the registry exactly when its open succeeded, so a failed row must leave
      // no record either.
      bool registered = err == OBJLIB_SUCCESS;
      ObjLibHandle got = 0;
      EXPECT_EQ(Sidecar_Exists(ctx_, key.c_str(), nullptr, &got), registered);
      if (registered) {
         EXPECT_EQ(got, h);
         EXPECT_EQ(Sidecar_Close(ctx_, key.c_str(), &h), OBJLIB_SUCCESS);
      }
   }
}

TEST_F(SidecarTest, KeysIgnoreCaseAndAreHeldOnce)
{
   ASSERT_EQ(Sidecar_Add(ctx_, "Filter", Path("a.tqfd").c_str()), OBJLIB_SUCCESS);
   // FILTER collides with Filter, so the second add is refused and must not replace the path: the
   // lookup below still gives a.tqfd.
   EXPECT_EQ(Sidecar_Add(ctx_, "FILTER", Path("b.tqfd").c_str()), OBJLIB_CLASS_INVALID);
   char *path = nullptr;
   ASSERT_TRUE(Sidecar_Exists(ctx_, "filter", &path, nullptr));
   EXPECT_EQ(std::string(path), Path("a.tqfd"));
   // The path handed out belongs to the caller and is released with free.
   free(path);
   EXPECT_TRUE(Sidecar_HasEntries(ctx_));
}

TEST_F(SidecarTest, CloseSizeAndTruncateNeedTheRegisteredOpenHandle)
{
   ObjLibHandle h = 0;
   ASSERT_EQ(Open("f", "f.tqfd", 1024, SIDECAR_CREATE_NEW, &h), OBJLIB_SUCCESS);
   // Any value other than h will do. The close must compare it with the registered handle and
   // leave the sidecar open on a mismatch, which the size query then proves.
   ObjLibHandle other = h + 1000;
   EXPECT_EQ(Sidecar_Close(ctx_, "f", &other), OBJLIB_CLASS_INVALID);
   uint64_t size = 0;
   EXPECT_EQ(Sidecar_GetSize(ctx_, "f", &size), OBJLIB_SUCCESS);  // still open
   EXPECT_EQ(size, 1024u);
   EXPECT_EQ(Sidecar_Truncate(ctx_, "f", 512), OBJLIB_SUCCESS);
   EXPECT_EQ(Sidecar_Close(ctx_, "f", &h), OBJLIB_SUCCESS);
   // Read from the file itself after the close, so the cut from 1024 to 512 bytes is confirmed
   // outside the registry.
   EXPECT_EQ(filetest::ReadAll(Path("f.tqfd")).size(), 512u);
   // After the close the key has no open handle to truncate through. It gets the same code as a
   // key that was never registered.
   EXPECT_EQ(Sidecar_Truncate(ctx_, "f", 0), OBJLIB_CLASS_INVALID);
   EXPECT_EQ(Sidecar_GetSize(ctx_, "nobody", &size), OBJLIB_CLASS_INVALID);
}

TEST_F(SidecarTest, DeletingRemovesFilesAndRecords)
{
   // Starts as true so that the false below must have been written by the call: an empty registry
   // is a success that deleted nothing.
   bool all = true;
   EXPECT_EQ(Sidecar_DeleteAll(ctx_, &all), OBJLIB_SUCCESS);
   EXPECT_FALSE(all);

   ObjLibHandle h = 0;
   // One variable takes all three handles in turn. The earlier values may be lost because deletion
   // goes by key, and a is still open when it is deleted.
   ASSERT_EQ(Open("a", "a.tqfd", 0, SIDECAR_CREATE_NEW, &h), OBJLIB_SUCCESS);
   ASSERT_EQ(Open("b", "b.tqfd", 0, SIDECAR_CREATE_NEW, &h), OBJLIB_SUCCESS);
   ASSERT_EQ(Open("c", "c.tqfd", 0, SIDECAR_CREATE_NEW, &h), OBJLIB_SUCCESS);
   bool deleted = false;
   EXPECT_EQ(Sidecar_Delete(ctx_, "a", &deleted), OBJLIB_SUCCESS);
   EXPECT_TRUE(deleted);
   EXPECT_FALSE(filetest::Exists(Path("a.tqfd")));
   // The record went with the file, so a second delete is an error and not a success with deleted
   // set to false.
   EXPECT_EQ(Sidecar_Delete(ctx_, "a", &deleted), OBJLIB_CLASS_INVALID);
   // b and c are still open: they are closed before their files go.
   EXPECT_EQ(Sidecar_DeleteAll(ctx_, &all), OBJLIB_SUCCESS);
   EXPECT_TRUE(all);
   EXPECT_FALSE(filetest::Exists(Path("b.tqfd")));
   EXPECT_FALSE(filetest::Exists(Path("c.tqfd")));
   EXPECT_FALSE(Sidecar_HasEntries(ctx_));
}

}  // namespace

// The sidecars of a disk handle.  A hosted descriptor cannot hold the
// "sidecars" key here, so lists come in through the in-memory database.
#include <openssl/evp.h>

#include "disklib/sidecars/diskLibSidecar.h"
#include "testsupport/testDisks.h"

namespace {

TEST(DiskSidecarName, ComesFromTheDiskNameAndTheKey)
{
   // SHA-1 of the cut base name (commas and semicolons made "_") and the key.
   uint8_t digest[20];
   unsigned int length = 0;
   // Only the last extension is cut, so a.b,c.tqdk becomes a.b,c and then a.b_c; the key f follows
   // with no separator between them.
   const std::string text = "a.b_cf";
   ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr), 1);
   uint64_t n = 0;
   // The first eight digest bytes are taken as a little-endian number, with digest[0] lowest.
   // Bytes 01 02 followed by six zeros would give 0x0201, printed as 0000000000000201.
   for (int i = 7; i >= 0; i--) {
      n = n << 8 | digest[i];
   }
   char want[64];
   snprintf(want, sizeof want, "/d/a.b_c-%016lx.tqfd", (unsigned long)n);
   char *name = DiskLibSidecarMakeFileName("/d/a.b,c.tqdk", "f");
   ASSERT_NE(name, nullptr);
   EXPECT_STREQ(name, want);
   free(name);
   // Against the lock value 0x0013, read-only lacks 0x0002 and multi-writer adds 0x4000.
   EXPECT_EQ(DiskLibSidecarOpenFlagsFromDiskFlags(DISKLIB_OPEN_RDONLY), 0x0011u);
   EXPECT_EQ(DiskLibSidecarOpenFlagsFromDiskFlags(DISKLIB_OPEN_MULTIWRITER), 0x4013u);
   EXPECT_EQ(DiskLibSidecarOpenFlagsFromDiskFlags(DISKLIB_OPEN_LOCK), 0x0013u);
}

class DiskSidecarTest : public disklibtest::LoggedDiskLibTest {
protected:
   // Uses EXPECT because a gtest ASSERT cannot leave a function that returns a value; callers
   // therefore assert that the handle is not null before using it.
   DiskHandle Open(uint32_t flags)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path("d.tqdk").c_str(), flags, nullptr, &h), DISKLIBERR_SUCCESS);
      return h;
   }
   void SetUp() override
   {
      disklibtest::LoggedDiskLibTest::SetUp();
      testsupport::CreateSparseDisk(Path("d.tqdk"));
   }
};

TEST_F(DiskSidecarTest, TheListLoadsEntriesAndRefusesAMalformedOne)
{
   DiskHandle h = Open(DISKLIB_OPEN_LOCK);
   ASSERT_NE(h, nullptr);
   // Empty entries between semicolons are skipped and blanks around key and path are dropped. So
   // "kb ,  nb,x" yields key kb and path nb, and the third field x does not become part of the
   // path.
   ASSERT_EQ(DiskLibDBSet(h, "sidecars", ";;ka,na;kb ,  nb,x;;", false, true), 0u);
   ASSERT_EQ(DiskLibSidecarReInit(h, false), DISKLIBERR_SUCCESS);
   std::vector<std::string> seen;
   ASSERT_EQ(DiskLib_SidecarEnum(
                h,
                [](void *data, const char *key, const char *path, uint32_t, uint32_t) {
                   static_cast<std::vector<std::string> *>(data)->push_back(std::string(key) +
                                                                           "=" + path);
                },
                &seen),
             DISKLIBERR_SUCCESS);
   // Sorted first, so that the comparison does not depend on the order in which the entries are
   // enumerated.
   std::sort(seen.begin(), seen.end());
   EXPECT_EQ(seen, (std::vector<std::string>{"ka=" + Path("na"), "kb=" + Path("nb")}));
   char *path = nullptr;
   EXPECT_EQ(DiskLib_SidecarExists(h, "KB", &path), DISKLIBERR_SUCCESS);
   EXPECT_EQ(std::string(path), Path("nb"));
   free(path);
   EXPECT_EQ(DiskLib_SidecarExists(h, "kc", &path), DISKLIBERR_FILENOTFOUND);

   // An entry with a key but no comma and path makes the whole reload fail.
   ASSERT_EQ(DiskLibDBSet(h, "sidecars", "ka", false, true), 0u);
   EXPECT_EQ(DiskLibSidecarReInit(h, false), DISKLIBERR_INVAL);
   // Taken out before the close, so that the close does not meet a key that the descriptor cannot
   // hold.
   DiskLibDBRemove(h, "sidecars", true);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(DiskSidecarTest, ACreateThatCannotBeRecordedLeavesNoFile)
{
   std::string before = filetest::ReadAll(Path("d.tqdk"));
   DiskHandle h = Open(DISKLIB_OPEN_LOCK);
   ASSERT_NE(h, nullptr);
   ObjLibHandle sidecar = 0;
   // The descriptor of a hosted disk cannot carry the list: the new file goes.
   EXPECT_EQ(DiskLib_SidecarCreate(h, "f", 4096, SIDECAR_CREATE_NEW, &sidecar),
             DISKLIBERR_INVAL);
   // The name contains a digest, so the test asks the naming function which file the failed
   // creation would have left.
   char *name = DiskLibSidecarMakeFileName(Path("d.tqdk").c_str(), "f");
   EXPECT_FALSE(filetest::Exists(name));
   free(name);
   EXPECT_EQ(DiskLib_SidecarExists(h, "f", nullptr), DISKLIBERR_FILENOTFOUND);
   EXPECT_EQ(DiskLib_SidecarOpen(h, "f", SIDECAR_OPEN_EXISTING, &sidecar),
             DISKLIBERR_FILENOTFOUND);
   // Creating through the open call has to fail in the same way as the create call above.
   EXPECT_EQ(DiskLib_SidecarOpen(h, "f", SIDECAR_CREATE_NEW, &sidecar), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   // Compared after the close, so a late write of the descriptor would be noticed as well.
   EXPECT_EQ(filetest::ReadAll(Path("d.tqdk")), before);

   h = Open(DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_SidecarCreate(h, "f", 0, SIDECAR_OPEN_ALWAYS, &sidecar), DISKLIBERR_RDONLY);
   // Nothing is recorded here, yet the answer is the read-only error and not the success that an
   // empty plain registry gives.
   EXPECT_EQ(DiskLib_SidecarDeleteAll(h), DISKLIBERR_RDONLY);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   // Without a disk the file is made and opened as asked.
   std::string lone = Path("lone.tqfd");
   ASSERT_EQ(DiskLib_SidecarOpenWithoutDisk(lone.c_str(), SIDECAR_CREATE_NEW, 1024, 0x13,
                                            &sidecar),
             DISKLIBERR_SUCCESS);
   // There is no disk handle to own this sidecar, so the caller closes the object handle directly.
   EXPECT_EQ(ObjLib_Close(&sidecar), OBJLIB_SUCCESS);
   EXPECT_EQ(filetest::ReadAll(lone).size(), 1024u);
   EXPECT_EQ(DiskLib_SidecarOpenWithoutDisk(nullptr, SIDECAR_CREATE_NEW, 0, 0x13, &sidecar),
             DISKLIBERR_INVAL);
}

}  // namespace
