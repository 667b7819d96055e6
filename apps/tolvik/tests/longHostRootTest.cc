/*
 * tolvik's online road under a host root whose path is over 200 characters,
 * so that no socket path in the run folder fits a socket address: Power
 * Start, a guest copy both ways and Power Stop on a copy of the bundled
 * sample, the VM process serving every listener from its private folder;
 * and VM processes killed one after another, after which the run folder
 * keeps the folder of the last one only.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvikTestUtil.h"

namespace {

using tolvikTest::ReadFile;
using tolvikTest::RunResult;

class LongHostRootTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      root_ = dir_.path() + "/" + std::string(70, 'h') + "/" + std::string(70, 'o') + "/" +
              std::string(70, 's') + "/root";
      run_ = root_ + "/var/run/norvane";
      std::filesystem::create_directories(root_ + "/etc/norvane");
      std::filesystem::create_directories(run_);
      std::ofstream(root_ + "/etc/norvane/config")
         << "libdir = \"" << NORVANE_BINARY_ROOT << "\"\n";
      for (const char *sub : {"/home", "/tmp", "/vm", "/guest"}) {
         std::filesystem::create_directories(dir_.path() + sub);
      }
      for (const char *file : {"basic.tqx", "basic.tqdk"}) {
         std::filesystem::copy_file(std::string(NORVANE_SOURCE_ROOT "/samples/basic/") + file,
                                    dir_.path() + "/vm/" + file);
      }
      vm_ = dir_.path() + "/vm/basic.tqx";
      /* The simulated guest, and a VM process that ends once powered off. */
      std::ofstream(dir_.path() + "/vm/norvane-tqx.settings")
         << "guest.root = " << dir_.path() << "/guest\nguest.account.guest = sample\n"
         << "guest.tools = running\nidleExitMs = 200\n";
   }

   void TearDown() override
   {
      pid_t pid = VmProcess();
      if (pid > 0 && kill(pid, 0) == 0) {
         kill(pid, SIGKILL);
         EXPECT_TRUE(Ended(pid));
      }
   }

   RunResult Tolvik(const std::vector<std::string> &args)
   {
      std::vector<std::string> words = args;
      words.insert(words.begin(), vm_);
      return tolvikTest::RunProgram(TOLVIK_PATH, words, "",
                                    {{"HOME", dir_.path() + "/home"},
                                     {"TMPDIR", dir_.path() + "/tmp"},
                                     {"NORVANE_HOST_ROOT", root_}});
   }

   /* The VM process the last start made, from its record; -1 before one. */
   pid_t VmProcess() const
   {
      std::string record = ReadFile(dir_.path() + "/vm/norvane-tqx.record");
      size_t at = record.find("\"pid\": ");
      return at == std::string::npos ? -1 : (pid_t)atoi(record.c_str() + at + 7);
   }

   /* Whether the process is gone within the deadline. */
   static bool Ended(pid_t pid)
   {
      for (int i = 0; i < 1000 && kill(pid, 0) == 0; i++) {
         usleep(10000);
      }
      return kill(pid, 0) != 0;
   }

   /* The socket folders in the run folder. */
   std::vector<std::string> Folders() const
   {
      std::vector<std::string> out;
      for (const auto &entry : std::filesystem::directory_iterator(run_)) {
         std::string name = entry.path().filename().string();
         if (name.compare(0, 4, "tqx-") == 0) {
            out.push_back(entry.path().string());
         }
      }
      return out;
   }

   tolvikTest::TempDir dir_;
   std::string root_, run_, vm_;
};

TEST_F(LongHostRootTest, TheOnlineRoadServesEveryListenerFromThePrivateFolder)
{
   ASSERT_GT(root_.size(), 200u);
   RunResult start = Tolvik({"Power", "Start"});
   ASSERT_EQ(start.status, 0) << start.out << start.err;
   std::vector<std::string> folders = Folders();
   ASSERT_EQ(folders.size(), 1u);
   const std::string &folder = folders[0];
   struct stat st;
   ASSERT_EQ(lstat(folder.c_str(), &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   EXPECT_EQ(st.st_mode & 07777, 0700u);
   EXPECT_EQ(std::filesystem::read_symlink(folder + "/configFile").string(),
             std::filesystem::canonical(vm_).string());
   for (const char *name : {"tqx-live-fd", "tqx-zestro-fd", "tqx-vmdb-fd", "testAutomation-fd"}) {
      SCOPED_TRACE(name);
      std::string path = folder + "/" + name;
      EXPECT_GT(path.size(), 107u);
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
   }

   std::string to = dir_.path() + "/to-guest.txt";
   std::string back = dir_.path() + "/from-guest.txt";
   std::ofstream(to) << "A file from the host\n";
   RunResult copy =
      Tolvik({"Guest", "copyTo", "-u", "guest", "-p", "sample", to, "/from-host.txt"});
   ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
   copy = Tolvik({"Guest", "copyFrom", "-u", "guest", "-p", "sample", "/from-host.txt", back});
   ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
   EXPECT_EQ(ReadFile(back), "A file from the host\n");

   pid_t pid = VmProcess();
   RunResult stop = Tolvik({"Power", "Stop", "-o", "trySoft"});
   ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
   ASSERT_TRUE(Ended(pid));
   EXPECT_TRUE(std::filesystem::is_empty(run_));
   RunResult query = Tolvik({"Power", "query"});
   EXPECT_NE(query.out.find("PowerState: 'off'"), std::string::npos) << query.out << query.err;
}

TEST_F(LongHostRootTest, ThreeKilledVmProcessesLeaveOneFolder)
{
   for (int round = 0; round < 3; round++) {
      SCOPED_TRACE("start " + std::to_string(round + 1));
      RunResult start = Tolvik({"Power", "Start"});
      ASSERT_EQ(start.status, 0) << start.out << start.err;
      EXPECT_EQ(Folders().size(), 1u);
      pid_t pid = VmProcess();
      ASSERT_GT(pid, 0);
      kill(pid, SIGKILL);
      ASSERT_TRUE(Ended(pid));
   }
   EXPECT_EQ(Folders().size(), 1u);
   RunResult start = Tolvik({"Power", "Start"});
   ASSERT_EQ(start.status, 0) << start.out << start.err;
   EXPECT_EQ(Folders().size(), 1u);
   pid_t pid = VmProcess();
   RunResult stop = Tolvik({"Power", "Stop", "-o", "trySoft"});
   ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
   ASSERT_TRUE(Ended(pid));
   EXPECT_TRUE(std::filesystem::is_empty(run_));
}

}  // namespace
