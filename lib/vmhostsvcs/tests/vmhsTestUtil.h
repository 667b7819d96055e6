/*
 * What the host-services tests share: an instance driven as the Tarn API
 * drives it (a tree database, the Tarn poll operations and poll thread, a
 * client context writing command entries), in a temporary root behind the
 * host-path seam with a private HOME, and waiting on events with a
 * deadline.
 */
#ifndef VMHOSTSVCS_TESTS_VMHSTESTUTIL_H
#define VMHOSTSVCS_TESTS_VMHSTESTUTIL_H

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "castwell/castwellAsyncOp.h"
#include "castwell/castwellHandle.h"
#include "log/log.h"
#include "log/tests/logCapture.h"
#include "misc/hostPath.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "testsupport/testFiles.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"

namespace vmhstest {

inline bool WaitFor(const std::function<bool()> &condition, int ms = 10000)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

inline std::string Get(VmdbCtx *ctx, const std::string &path)
{
   std::vector<char> buffer(64 * 1024);
   int ret = Vmdb_Get(ctx, path.c_str(), buffer.data(), buffer.size());
   return ret < 0 ? "<error " + std::to_string(ret) + ">" : std::string(buffer.data());
}

inline bool Has(VmdbCtx *ctx, const std::string &path)
{
   return Vmdb_Exists(ctx, path.c_str()) == 0;
}

/* A log output that keeps every line, safe to read while threads log. */
struct LogLines {
   logtest::Capture capture{"vmhs-test"};

   LogLines()
   {
      capture.onWrite = nullptr;
      EXPECT_TRUE(Log_AddOutput(&capture.base));
   }
   bool Contains(const std::string &text)
   {
      for (const logtest::Line &l : capture.Lines()) {
         if (l.text.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   int Count(const std::string &text)
   {
      int n = 0;
      for (const logtest::Line &l : capture.Lines()) {
         n += l.text.find(text) != std::string::npos;
      }
      return n;
   }
};

class HostTest : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      root_ = Path("root");
      home_ = Path("home");
      mkdir(root_.c_str(), 0755);
      mkdir((root_ + "/etc").c_str(), 0755);
      mkdir((root_ + "/etc/norvane").c_str(), 0755);
      mkdir(home_.c_str(), 0755);
      mkdir(Path("vms").c_str(), 0755);
      const char *home = getenv("HOME");
      savedHome_ = home != nullptr ? home : "";
      setenv("HOME", home_.c_str(), 1);
      HostPath_SetRoot(root_.c_str());
      HostConfig("libdir = \"/opt/norvane\"\nzestro.offline.lockWaitMsec = \"50\"\n");
      if (!CastwellIsInitialized()) {
         CastwellInitHandleTypes();
      }
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 1), 0);
      ops_ = CastwellPollOps_Create();
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &client_), 0);
   }

   void TearDown() override
   {
      Stop();
      Vmdb_FreeCtx(client_);
      client_ = nullptr;
      if (db_ != nullptr) {
         VmdbDb_Release(db_);
      }
      if (ops_ != nullptr) {
         ops_->Release(ops_);
      }
      CastwellAsyncOp_ShutdownWorkerThread();
      Preference_Exit();
      HostPath_SetRoot(nullptr);
      setenv("HOME", savedHome_.c_str(), 1);
      TempDirTest::TearDown();
   }

   /* The seam's "/etc/norvane/config" (read by the next Start). */
   void HostConfig(const std::string &text)
   {
      filetest::WriteAll(root_ + "/etc/norvane/config", text);
   }
   /* "~/.norvane/config" (read by the next Start). */
   void UserConfig(const std::string &text)
   {
      mkdir((home_ + "/.norvane").c_str(), 0755);
      filetest::WriteAll(home_ + "/.norvane/config", text);
   }

   int Start(VMHSHostFlags flags = 0, char **message = nullptr)
   {
      Preference_Exit();
      Preference_Init();
      return VMHS_Init(db_, ops_, nullptr, flags, &instance_, message);
   }
   void Stop()
   {
      if (instance_ != nullptr) {
         VMHS_Exit(instance_, false);
         instance_ = nullptr;
      }
   }

   /* A plain powered-off VM's configuration. */
   std::string MakeVm(const std::string &name, const std::string &extra = "")
   {
      std::string dir = Path("vms/" + name);
      mkdir(dir.c_str(), 0755);
      std::string path = dir + "/" + name + ".tqx";
      filetest::WriteAll(path, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                               "virtualHW.version = \"19\"\nmemsize = \"1024\"\n"
                               "displayName = \"" + name + "\"\n" + extra);
      return path;
   }

   std::string Root() const { return VMHS_ROOT_PATH; }

   std::string root_;
   std::string home_;
   std::string savedHome_;
   VmdbPollOps *ops_ = nullptr;
   VmdbDb *db_ = nullptr;
   VmdbCtx *client_ = nullptr;
   VMHSInstance *instance_ = nullptr;
};

}  // namespace vmhstest

#endif
