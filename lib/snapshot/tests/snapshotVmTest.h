/*
 * A powered-off VM in a private directory whose disks the user's own
 * command made ("tolvik Disk Create"), with the library's log captured and
 * shown when a test fails: what the take and revert tests stand on.
 */
#ifndef SNAPSHOT_TESTS_SNAPSHOTVMTEST_H
#define SNAPSHOT_TESTS_SNAPSHOTVMTEST_H

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "log/tests/logCapture.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

namespace snapshottest {

/* A shell command's output; without status, a failure fails the test. */
inline std::string Shell(const std::string &command, int *status = nullptr)
{
   int st = 0;
   std::string out = testsupport::RunShell(command, &st);
   if (status != nullptr) {
      *status = st;
   } else {
      EXPECT_EQ(st, 0) << command << "\n" << out;
   }
   return out;
}

/* A key's value in a configuration text, or "<absent>". */
inline std::string Key(const std::string &text, const std::string &key)
{
   std::string want = "\n" + key + " = \"";
   size_t at = ("\n" + text).find(want);
   if (at == std::string::npos) {
      return "<absent>";
   }
   at += want.size() - 1;
   size_t end = text.find('"', at);
   return text.substr(at, end - at);
}

/* A progress callback that cancels after the first report, counting the
 * calls in the int at data. */
inline bool CancelAfterFirst(void *data, uint64_t current, uint64_t maximum)
{
   (void)maximum;
   (*static_cast<int *>(data))++;
   return current < 1;
}

/* The VM's configuration read into *info (the caller frees it), and its
 * disk tree built and freed: a disk both current and a snapshot's fails
 * the tree (DUPLICATEDISK). */
inline void ReadWithDiskTree(const std::string &tqx, SnapshotConfigInfo **info)
{
   ASSERT_EQ(SnapshotConfigInfoGetEx(tqx.c_str(), nullptr, nullptr, false, false, 1, false, info)
                .code,
             SNAPSHOT_SUCCESS);
   SnapshotDiskTreeNode *root = nullptr;
   SnapshotError err = SnapshotDiskTreeGet(*info, &root);
   EXPECT_EQ(err.code, SNAPSHOT_SUCCESS);
   if (SnapshotIsSuccess(err)) {
      SnapshotDiskTreeFree(root, true);
   }
}

class SnapshotVmTest : public testsupport::TempDirTest {
protected:
   explicit SnapshotVmTest(const char *logName)
      : cap_(logName, LOG_OUTPUT_KIND_3, LOG_LEVEL_COUNT - 1)
   {
   }

   void SetUp() override
   {
      TempDirTest::SetUp();
      Snapshot_Init(false);
      ASSERT_TRUE(Log_AddOutput(&cap_.base));
      tqx_ = Path("vm.tqx");
      ASSERT_EQ(mkdir(Path("home").c_str(), 0700), 0);
   }
   void TearDown() override
   {
      /* The library's own account of a failure. */
      if (HasFailure()) {
         for (const std::string &t : cap_.Texts()) {
            fprintf(stderr, "%s", t.c_str());
         }
      }
      Snapshot_Exit();
      TempDirTest::TearDown();
   }

   void CreateDisk(const std::string &name, int type = 0)
   {
      std::string out = Shell("HOME='" + Path("home") + "' TMPDIR='" + Path("home") + "' " +
                              TOLVIK_PATH + " Disk Create -a lsilogic -s 1MB -f '" +
                              Path(name) + "' -t " + std::to_string(type) + " 2>&1");
      ASSERT_NE(out.find("Virtual disk file creation is successful"), std::string::npos) << out;
   }

   /* d0.tqdk holding 'a' at sector 3 and d1.tqdk holding 'b' at sector 5. */
   void MakeDisks()
   {
      CreateDisk("d0.tqdk");
      CreateDisk("d1.tqdk");
      WriteSector("d0.tqdk", 3, 'a');
      WriteSector("d1.tqdk", 5, 'b');
   }

   /* A new delta child of parent (both relative to the VM's directory). */
   void CreateChild(const std::string &parent, const std::string &child)
   {
      testsupport::CreateChildDisk(Path(parent), Path(child));
   }

   /* Writes 512 bytes of fill at sector through the disk's chain. */
   void WriteSector(const std::string &disk, uint64_t sector, char fill)
   {
      testsupport::WriteDiskSector(Path(disk), sector, fill);
   }

   /* The sector as the disk's chain reads it (disk relative to the VM's
    * directory or absolute). */
   std::string ReadSector(const std::string &disk, uint64_t sector)
   {
      return testsupport::ReadDiskSector(disk[0] == '/' ? disk : Path(disk), sector);
   }

   /* Every file of the directory with its bytes. */
   std::map<std::string, std::string> Files() { return testsupport::FilesBelow(dir_, "home"); }

   /* The names of the files that differ between two listings ("" when
    * none does). */
   static std::string Changed(const std::map<std::string, std::string> &a,
                              const std::map<std::string, std::string> &b)
   {
      std::string out;
      for (const auto &[name, bytes] : a) {
         auto it = b.find(name);
         if (it == b.end() || it->second != bytes) {
            out += name + " ";
         }
      }
      for (const auto &[name, bytes] : b) {
         if (a.find(name) == a.end()) {
            out += "+" + name + " ";
         }
      }
      return out;
   }

   /* TRUE when one of the library's log lines holds text. */
   bool Logged(const std::string &text)
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   std::string Db() { return testsupport::ReadAll(Path("vm.tqsd")); }
   std::string Cfg() { return testsupport::ReadAll(tqx_); }

   std::string tqx_;
   logtest::Capture cap_;
};

}  // namespace snapshottest

#endif
