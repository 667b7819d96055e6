// The sidecar registry on plain files: opening and creating by action, the
// clean-up of a failed creation, case-blind keys, close, delete and size.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "disklib/sidecar.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "file/fileIO.h"
#include "testsupport/testFiles.h"

namespace {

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
      std::string key = "filter" + std::to_string(n);
      std::string name = "side" + std::to_string(n++) + ".tqfd";
      if (c.existing) {
         filetest::WriteAll(Path(name), std::string(100, 'x'));
      }
      ObjLibHandle h = 0;
      ObjLibError err = Open(key, name, c.size, c.action, &h);
      if (c.action == SIDECAR_OPEN_EXISTING) {
         EXPECT_NE(err, OBJLIB_SUCCESS);
      } else {
         EXPECT_EQ(err, c.want);
      }
      EXPECT_EQ(filetest::Exists(Path(name)), c.fileSize >= 0);
      if (c.fileSize >= 0) {
         EXPECT_EQ((long)filetest::ReadAll(Path(name)).size(), c.fileSize);
      }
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
   EXPECT_EQ(Sidecar_Add(ctx_, "FILTER", Path("b.tqfd").c_str()), OBJLIB_CLASS_INVALID);
   char *path = nullptr;
   ASSERT_TRUE(Sidecar_Exists(ctx_, "filter", &path, nullptr));
   EXPECT_EQ(std::string(path), Path("a.tqfd"));
   free(path);
   EXPECT_TRUE(Sidecar_HasEntries(ctx_));
}

TEST_F(SidecarTest, CloseSizeAndTruncateNeedTheRegisteredOpenHandle)
{
   ObjLibHandle h = 0;
   ASSERT_EQ(Open("f", "f.tqfd", 1024, SIDECAR_CREATE_NEW, &h), OBJLIB_SUCCESS);
   ObjLibHandle other = h + 1000;
   EXPECT_EQ(Sidecar_Close(ctx_, "f", &other), OBJLIB_CLASS_INVALID);
   uint64_t size = 0;
   EXPECT_EQ(Sidecar_GetSize(ctx_, "f", &size), OBJLIB_SUCCESS);  // still open
   EXPECT_EQ(size, 1024u);
   EXPECT_EQ(Sidecar_Truncate(ctx_, "f", 512), OBJLIB_SUCCESS);
   EXPECT_EQ(Sidecar_Close(ctx_, "f", &h), OBJLIB_SUCCESS);
   EXPECT_EQ(filetest::ReadAll(Path("f.tqfd")).size(), 512u);
   EXPECT_EQ(Sidecar_Truncate(ctx_, "f", 0), OBJLIB_CLASS_INVALID);
   EXPECT_EQ(Sidecar_GetSize(ctx_, "nobody", &size), OBJLIB_CLASS_INVALID);
}

TEST_F(SidecarTest, DeletingRemovesFilesAndRecords)
{
   bool all = true;
   EXPECT_EQ(Sidecar_DeleteAll(ctx_, &all), OBJLIB_SUCCESS);
   EXPECT_FALSE(all);

   ObjLibHandle h = 0;
   ASSERT_EQ(Open("a", "a.tqfd", 0, SIDECAR_CREATE_NEW, &h), OBJLIB_SUCCESS);
   ASSERT_EQ(Open("b", "b.tqfd", 0, SIDECAR_CREATE_NEW, &h), OBJLIB_SUCCESS);
   ASSERT_EQ(Open("c", "c.tqfd", 0, SIDECAR_CREATE_NEW, &h), OBJLIB_SUCCESS);
   bool deleted = false;
   EXPECT_EQ(Sidecar_Delete(ctx_, "a", &deleted), OBJLIB_SUCCESS);
   EXPECT_TRUE(deleted);
   EXPECT_FALSE(filetest::Exists(Path("a.tqfd")));
   EXPECT_EQ(Sidecar_Delete(ctx_, "a", &deleted), OBJLIB_CLASS_INVALID);
   // b and c are still open: they are closed before their files go.
   EXPECT_EQ(Sidecar_DeleteAll(ctx_, &all), OBJLIB_SUCCESS);
   EXPECT_TRUE(all);
   EXPECT_FALSE(filetest::Exists(Path("b.tqfd")));
   EXPECT_FALSE(filetest::Exists(Path("c.tqfd")));
   EXPECT_FALSE(Sidecar_HasEntries(ctx_));
}

}  // namespace
