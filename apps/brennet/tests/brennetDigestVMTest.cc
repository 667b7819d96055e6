// A VM whose disk carries a content digest, end to end: three snapshots
// taken with tolvik, the middle one deleted, a revert, the consolidation the
// delete left to do, and brennet deleteVM.  After each step the digest of
// the VM's current disk agrees with the disk's data (an independent reader
// hashes every block again), no "-digest" disk is left without its disk, and
// at the end the VM's folder is gone.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brennetRun.h"
#include "disklib/diskLib.h"
#include "disklib/digest/diskLibDigest.h"
#include "snapshot/snapshot.h"
#include "testsupport/testDigest.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

#ifdef TOLVIK_PATH

namespace {

using brennettest::Result;

class BrennetDigestVM : public brennettest::World {
protected:
   void SetUp() override
   {
      World::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      Snapshot_Init(false);
      ASSERT_EQ(mkdir(Path("work/vm").c_str(), 0700), 0);
      /* Three of the digest's 8 MiB chunks, the last never written: its
       * hashes stand throughout. */
      testsupport::CreateSparseDisk(Path("work/vm/d0.tqdk"), 3 * 16384);
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_DigestEnable(Path("work/vm/d0.tqdk").c_str(),
                                                        nullptr, nullptr, nullptr)),
                0u);
      testsupport::WriteAll(Path("work/vm/vm.tqx"),
                            ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                            "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                            "nvram = \"vm.nvram\"\nscsi0.present = \"TRUE\"\n"
                            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                            "scsi0:0.digest = \"TRUE\"\n");
      testsupport::WriteAll(Path("work/vm/vm.nvram"), "nvram");
   }

   void TearDown() override
   {
      Snapshot_Exit();
      DiskLib_Exit();
      World::TearDown();
   }

   /* tolvik on the VM, in the same private world as brennet. */
   Result Tolvik(const std::vector<std::string> &args) const
   {
      std::vector<std::string> words = args;
      words.insert(words.begin(), Path("work/vm/vm.tqx"));
      return Finish(StartProgram(TOLVIK_PATH, words, kKeepInput));
   }

   /* The disk the configuration names now. */
   std::string Current()
   {
      std::smatch m;
      std::string cfg = testsupport::ReadAll(Path("work/vm/vm.tqx"));
      std::regex re("scsi0:0\\.fileName = \"([^\"]*)\"");
      EXPECT_TRUE(std::regex_search(cfg, m, re)) << cfg;
      return "work/vm/" + m[1].str();
   }

   /* The first byte of every sector the tests write, through the chain. */
   std::string Bytes(const std::string &disk)
   {
      std::string out;
      for (uint64_t s : {1, 16384 + 100, 2000, 16384 + 4095}) {
         std::string data = testsupport::ReadDiskSector(Path(disk), s);
         out += data.empty() ? '?' : data[0] == '\0' ? '.' : data[0];
      }
      return out;
   }

   /* The current disk's digest agrees with its data, and no digest disk is
    * left without its disk. */
   void ExpectDigestsWhole()
   {
      EXPECT_GT(testsupport::ExpectDigestMatches(Path(Current())), 0u) << Current();
      std::set<std::string> names;
      for (const auto &f : testsupport::FilesBelow(Path("work/vm"))) {
         names.insert(f.first);
      }
      for (const std::string &n : names) {
         size_t at = n.find("-digest");
         if (at != std::string::npos) {
            std::string disk = n.substr(0, at) + n.substr(at + 7);
            EXPECT_EQ(names.count(disk), 1u) << n << " is left without its disk";
         }
      }
   }

   void Ok(const std::vector<std::string> &args)
   {
      Result r = Tolvik(args);
      ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.out << r.err;
   }
};

TEST_F(BrennetDigestVM, SnapshotsDeleteRevertConsolidateAndDeleteTheVM)
{
   testsupport::WriteDiskSector(Path(Current()), 1, 'a');
   Ok({"Snapshot", "Take", "s1"});
   testsupport::WriteDiskSector(Path(Current()), 16384 + 100, 'b');
   const std::string atS1 = "a...";
   Ok({"Snapshot", "Take", "s2"});
   testsupport::WriteDiskSector(Path(Current()), 2000, 'c');
   Ok({"Snapshot", "Take", "s3"});
   testsupport::WriteDiskSector(Path(Current()), 16384 + 4095, 'd');
   ASSERT_NO_FATAL_FAILURE(ExpectDigestsWhole());
   ASSERT_EQ(Bytes(Current()), "abcd");

   /* The middle snapshot goes; what it held stays in the chain. */
   Ok({"Snapshot", "Delete", "2"});
   EXPECT_EQ(Bytes(Current()), "abcd");
   ExpectDigestsWhole();

   /* Back to the first. */
   Ok({"Snapshot", "Revert", "1"});
   EXPECT_EQ(Bytes(Current()), atS1);
   ExpectDigestsWhole();

   /* The links no snapshot needs any longer are combined, with their
    * digests. */
   size_t files = testsupport::FilesBelow(Path("work/vm")).size();
   ASSERT_EQ(Snapshot_Consolidate(Path("work/vm/vm.tqx").c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(Bytes(Current()), atS1);
   EXPECT_EQ(testsupport::FilesBelow(Path("work/vm")).size(), files - 2)
      << "no link and its digest went";
   ExpectDigestsWhole();

   Result r = Run({"deleteVM", "vm/vm.tqx"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(testsupport::NamesOf(testsupport::FilesBelow(Path("work"))), "");
   struct stat st;
   EXPECT_NE(stat(Path("work/vm").c_str(), &st), 0) << "the VM's folder stays";
}

}  // namespace

#endif
