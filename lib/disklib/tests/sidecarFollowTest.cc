// Sidecars follow their disk: a clone gets copies under new names, a rename
// moves them to the names of the new disk name, a re-encryption copies them
// and leaves the disk as it was; a cancelled or refused copy leaves no file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/sidecars/diskLibSidecar.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

namespace {

using Sidecars = std::map<std::string, std::string>;   // key -> path

class SidecarFollowTest : public disklibtest::LoggedDiskLibTest {
protected:
   void SetUp() override
   {
      disklibtest::LoggedDiskLibTest::SetUp();
      // Two pieces of copy for the larger one.
      contents_ = {{"fa", std::string(4096, 'a')},
                   {"fcdmdsidecarMeta", std::string(1048576 + 512, 'm')}};
      contents_["fcdmdsidecarMeta"][1048576] = 'z';
      testsupport::CreateSparseDisk(Path("src.tqdk"));
      testsupport::CreateSparseDisk(Path("dst.tqdk"));
      src_ = Open("src.tqdk");
      ASSERT_NE(src_, nullptr);
      // A hosted descriptor cannot carry the list: it lives in the handle.
      std::string list;
      for (const auto &[key, content] : contents_) {
         std::string name = "src-" + key + ".tqfd";
         filetest::WriteAll(Path(name), content);
         list += key + "," + name + ";";
      }
      ASSERT_EQ(DiskLibDBSet(src_, "sidecars", list.c_str(), false, true), 0u);
      ASSERT_EQ(DiskLibSidecarReInit(src_, false), 0u);
      source_ = List(src_);
      before_ = SidecarFiles();
   }

   void TearDown() override
   {
      if (src_ != nullptr) {
         DiskLibDBRemove(src_, "sidecars", true);
         DiskLibSidecarExit(src_);
         EXPECT_EQ(DiskLib_Close(src_), 0u);
      }
      disklibtest::LoggedDiskLibTest::TearDown();
   }

   DiskHandle Open(const std::string &name, uint32_t flags = DISKLIB_OPEN_LOCK)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(name).c_str(), flags, nullptr, &h), 0u) << name;
      return h;
   }

   static Sidecars List(DiskHandle h)
   {
      Sidecars out;
      EXPECT_EQ(DiskLib_SidecarEnum(
                   h,
                   [](void *data, const char *key, const char *path, uint32_t, uint32_t) {
                      (*static_cast<Sidecars *>(data))[key] = path;
                   },
                   &out),
                0u);
      return out;
   }

   /* Every sidecar exists beside the disks and holds its content. */
   void ExpectCarried(const Sidecars &got, const std::vector<std::string> &keys)
   {
      std::vector<std::string> seen;
      for (const auto &[key, path] : got) {
         seen.push_back(key);
         EXPECT_EQ(path.rfind(dir_ + "/", 0), 0u) << path;
         EXPECT_EQ(path.substr(path.size() - 5), ".tqfd");
         EXPECT_TRUE(filetest::ReadAll(path) == contents_[key]) << key << " at " << path;
      }
      EXPECT_EQ(seen, keys);
   }

   size_t SidecarFiles()
   {
      std::vector<std::string> all = filetest::List(dir_);
      return std::count_if(all.begin(), all.end(), [](const std::string &n) {
         return n.size() > 5 && n.substr(n.size() - 5) == ".tqfd";
      });
   }

   std::map<std::string, std::string> contents_;
   DiskHandle src_ = nullptr;
   Sidecars source_;
   size_t before_ = 0;
};

using Calls = std::vector<std::pair<uint64_t, uint64_t>>;

bool Record(void *data, uint64_t cur, uint64_t max)
{
   static_cast<Calls *>(data)->push_back({cur, max});
   return true;
}

TEST_F(SidecarFollowTest, ARecryptCopiesEverySidecarAndChangesNothingElse)
{
   ExpectCarried(source_, {"fa", "fcdmdsidecarMeta"});
   Calls calls;
   DiskLibSidecarRecryptInfo *info = nullptr;
   ASSERT_EQ(DiskLibSidecarRecrypt(src_, Path("fresh.tqdk").c_str(), nullptr, Record, &calls,
                                   &info),
             0u);
   ASSERT_NE(info, nullptr);
   ASSERT_EQ(info->count, 2u);
   Sidecars copies;
   std::vector<std::string> entries;
   for (uint32_t i = 0; i < info->count; i++) {
      auto old = std::find_if(source_.begin(), source_.end(),
                              [&](const auto &kv) { return kv.second == info->oldPaths[i]; });
      ASSERT_NE(old, source_.end()) << info->oldPaths[i];
      std::string path = info->newPaths[i];
      copies[old->first] = path;
      EXPECT_EQ(path.rfind(Path("fresh-"), 0), 0u) << path;
      entries.push_back(old->first + "," + path.substr(dir_.size() + 1));
   }
   std::string want = entries[0] + ";" + entries[1];
   EXPECT_EQ(std::string(info->sidecarsValue), want);
   DiskLibSidecarRecryptInfoFree(info);
   ExpectCarried(copies, {"fa", "fcdmdsidecarMeta"});
   ExpectCarried(List(src_), {"fa", "fcdmdsidecarMeta"});
   EXPECT_EQ(List(src_), source_);
   // 512 units a sidecar; the larger one reports each of its two pieces.
   EXPECT_EQ(calls.size(), 3u);
   ASSERT_FALSE(calls.empty());
   EXPECT_EQ(calls.back(), (std::pair<uint64_t, uint64_t>{1024, 1024}));
}

TEST_F(SidecarFollowTest, CopiesADiskCannotRecordOrACancelLeaveNoFileBehind)
{
   struct Case {
      const char *what;
      std::function<DiskLibError()> run;
      DiskLibError want;
   } cases[] = {
      {"clone to a handle, cancelled",
       [&] {
          DiskHandle dst = Open("dst.tqdk");
          DiskLibError err = DiskLib_SidecarCloneWithDstHandle(
             src_, dst, [](void *, uint64_t, uint64_t) { return false; }, nullptr);
          EXPECT_EQ(DiskLib_Close(dst), 0u);
          return err;
       },
       DISKLIBERR_CANCELLED},
      // The hosted descriptor refuses the list: the copies go again.
      {"clone by path", [&] { return DiskLib_SidecarClone(src_, Path("dst.tqdk").c_str(),
                                                          nullptr, nullptr, nullptr); },
       DISKLIBERR_INVAL},
      {"independent clone",
       [&] {
          DiskHandle dst = Open("dst.tqdk");
          DiskLibError err = DiskLibSidecarClone(src_, dst, nullptr, nullptr, true);
          EXPECT_EQ(DiskLib_Close(dst), 0u);
          return err;
       },
       DISKLIBERR_INVAL},
      {"rename", [&] { return DiskLibSidecarRename(src_, Path("moved.tqdk").c_str(), nullptr,
                                                   nullptr); },
       DISKLIBERR_INVAL},
      {"disk clone",
       [&] {
          DiskLibCreateParam p;
          EXPECT_EQ(DiskLib_CloneCreateParam(src_, DISKLIB_CLONE_KIND_GIVEN,
                                             Path("copy.tqdk").c_str(), 3,
                                             DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, nullptr,
                                             &p),
                    0u);
          DiskLibError err = DiskLib_Clone(src_, &p, nullptr, nullptr);
          DiskLib_FreeCreateParam(&p);
          EXPECT_FALSE(filetest::Exists(Path("copy.tqdk")));
          return err;
       },
       DISKLIBERR_INVAL},
   };
   std::string dstText = filetest::ReadAll(Path("dst.tqdk"));
   for (Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(DISKLIB_ERROR_CODE(c.run()), DISKLIB_ERROR_CODE(c.want));
      EXPECT_EQ(SidecarFiles(), before_);
      EXPECT_EQ(List(src_), source_);
      ExpectCarried(source_, {"fa", "fcdmdsidecarMeta"});
      EXPECT_TRUE(filetest::ReadAll(Path("dst.tqdk")) == dstText);
   }
}

TEST_F(SidecarFollowTest, CallsOnAllSidecarsNeedARegistryAndPlainFilesHaveNoObjectIds)
{
   DiskHandle bare = Open("dst.tqdk", DISKLIB_OPEN_NOIO);
   DiskLibSidecarRecryptInfo *info = nullptr;
   EXPECT_EQ(DiskLibSidecarRecrypt(bare, Path("x.tqdk").c_str(), nullptr, nullptr, nullptr,
                                   &info),
             DISKLIBERR_NOIO);
   EXPECT_EQ(DiskLibSidecarRename(bare, Path("x.tqdk").c_str(), nullptr, nullptr),
             DISKLIBERR_NOIO);
   EXPECT_EQ(DiskLib_SidecarCloneWithDstHandle(src_, nullptr, nullptr, nullptr),
             DISKLIBERR_INVAL);
   // A source without sidecars clones nothing and succeeds.
   EXPECT_EQ(DiskLibSidecarClone(bare, src_, nullptr, nullptr, false), 0u);
   EXPECT_EQ(DiskLib_Close(bare), 0u);

   char **ids = nullptr;
   uint32_t count = 7;
   EXPECT_EQ(DiskLib_SidecarGetAllObjURIs(src_, &ids, &count), 0u);
   EXPECT_EQ(count, 0u);
   EXPECT_EQ(ids, nullptr);
   EXPECT_EQ(DiskLib_SidecarGetAllObjURIs(nullptr, &ids, &count), DISKLIBERR_INVAL);
}

}  // namespace
