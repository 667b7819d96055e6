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

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <signal.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnHandle.h"
#include "hostdeviceinfo/hostDeviceInfo.h"
#include "log/log.h"
#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "testsupport/eventWait.h"
#include "testsupport/testFiles.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"
#include "zestroOnline/zestroOnline.h"

namespace vmhstest {

inline bool WaitFor(const std::function<bool()> &condition,
                    int ms = testsupport::kEventDeadlineMs)
{
   return testsupport::WaitUntil(condition, std::chrono::milliseconds(ms));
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

/* A new entry of the command array at array (ending in '/') with its op
 * and the op's inputs, in a transaction still open: the caller may write
 * more of the entry before EndEntry. */
inline std::string BeginEntry(VmdbCtx *ctx, const std::string &array, const std::string &op,
                              const std::map<std::string, std::string> &in = {})
{
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx, array.c_str()), 0);
   EXPECT_EQ(Vmdb_BeginTransaction(ctx), 0);
   char rel[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_NewArrayIndex(ctx, "##", rel), 0);
   std::string entry = array + rel;
   if (entry.back() != '/') {
      entry += "/";
   }
   EXPECT_EQ(Vmdb_Set(ctx, (entry + "op").c_str(), op.c_str()), 0);
   for (const auto &i : in) {
      EXPECT_EQ(Vmdb_Set(ctx, (entry + "op/" + op + "/in/" + i.first).c_str(),
                         i.second.c_str()),
                0);
   }
   return entry;
}

inline void EndEntry(VmdbCtx *ctx)
{
   EXPECT_EQ(Vmdb_EndTransaction(ctx, true), 0);
   Vmdb_SetCurrentPath(ctx, "/");
}

/* A command's final status once it has one ("done", or "error <code>
 * <text>"). */
inline std::string CommandOutcome(VmdbCtx *ctx, const std::string &entry,
                                  int ms = testsupport::kEventDeadlineMs)
{
   std::string s;
   WaitFor(
      [&] {
         s = Get(ctx, entry + "status");
         return s == "done" || s == "error";
      },
      ms);
   if (s == "error") {
      s += " " + Get(ctx, entry + "status/error/errCode") + " " +
           Get(ctx, entry + "status/error/errMsg");
   }
   return s;
}

/* A log output that keeps every line, safe to read while threads log. */
struct LogLines {
   logtest::Capture capture{"vmhs-test"};

   /* Lines logged while no output was attached wait in the log's ring and
    * go to the first output attached: an earlier test's lines.  They are
    * written out before a line logged now, so everything up to that line
    * is dropped. */
   LogLines()
   {
      capture.onWrite = nullptr;
      EXPECT_TRUE(Log_AddOutput(&capture.base));
      const std::string marker = "vmhs test lines begin\n";
      Log("%s", marker.c_str());
      EXPECT_TRUE(WaitFor([&] { return Contains(marker); }));
      std::lock_guard<std::mutex> guard(capture.linesLock);
      auto end = std::find_if(capture.lines.begin(), capture.lines.end(),
                              [&](const logtest::Line &l) {
                                 return l.text.find(marker) != std::string::npos;
                              });
      capture.lines.erase(capture.lines.begin(),
                          end == capture.lines.end() ? end : end + 1);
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
      // The VM processes these tests start serve their sockets here, never
      // under the machine's own run directory.
      for (const char *d : {"/var", "/var/run", "/var/run/norvane"}) {
         mkdir((root_ + d).c_str(), 0755);
      }
      mkdir(home_.c_str(), 0755);
      mkdir(Path("vms").c_str(), 0755);
      const char *home = getenv("HOME");
      savedHome_ = home != nullptr ? std::optional<std::string>(home) : std::nullopt;
      setenv("HOME", home_.c_str(), 1);
      HostPath_SetRoot(root_.c_str());
      // The host's sound devices would come from its own ALSA set-up.
      setenv(HOSTDEVICEINFO_NO_ALSA_ENV, "1", 1);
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
      unsetenv(HOSTDEVICEINFO_NO_ALSA_ENV);
      if (savedHome_.has_value()) {
         setenv("HOME", savedHome_->c_str(), 1);
      } else {
         unsetenv("HOME");
      }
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
         Exit(instance_);
         instance_ = nullptr;
      }
   }
   /* Ends an instance as the API does at shutdown: the poll worker first, so
    * no callback of the instance is still running while it is freed. */
   static void Exit(VMHSInstance *instance)
   {
      CastwellAsyncOp_ShutdownWorkerThread();
      VMHS_Exit(instance, false);
      ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 1), 0);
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
   std::optional<std::string> savedHome_;
   VmdbPollOps *ops_ = nullptr;
   VmdbDb *db_ = nullptr;
   VmdbCtx *client_ = nullptr;
   VMHSInstance *instance_ = nullptr;
};

/* A host started under its own id, as the command tests run it. */
class StartedHostTest : public HostTest {
protected:
   void SetUp() override
   {
      HostTest::SetUp();
      UserConfig("hostId = \"host-one\"\n");
      ASSERT_EQ(Start(), 0);
   }
};

/* A managed VM driven through its command array, with the built stand-in
 * VM process as "<libdir>/bin/norvane-tqx". */
class VmTest : public HostTest {
protected:
   void SetUp() override
   {
      HostTest::SetUp();
      HostConfig(std::string("libdir = \"") + NORVANE_BINARY_ROOT +
                 "\"\nzestro.offline.lockWaitMsec = \"50\"\n");
      UserConfig("hostId = \"host-one\"\n");
      ASSERT_EQ(Start(), 0);
   }
   void TearDown() override
   {
      if (!vmPath_.empty() && Get(client_, vmPath_ + "vmstate") == "online") {
         VMHSManagedVM *vm = instance_->vms->at(vmPath_);
         ZestroOnline_Disconnect(vm->online);
         WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "offline"; });
      }
      Stop();
      EndStandIn();
      HostTest::TearDown();
   }

   void Manage(const std::string &extra = "")
   {
      cfg_ = MakeVm("a", extra);
      char vmPath[VMDB_PATH_SIZE];
      ASSERT_EQ(VMHS_ManageVM(instance_, cfg_.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                              vmPath, nullptr),
                0);
      vmPath_ = vmPath;
   }

   /* fill writes more of the command's inputs in the same transaction
    * (given the op path). */
   std::string Command(const std::string &op, const std::map<std::string, std::string> &in = {},
                       const std::function<void(const std::string &)> &fill = nullptr)
   {
      // The previous request is handed back only once "new" is gone.
      if (waitForHandBack_) {
         WaitFor([&] {
            uint32_t requests = 1;
            return !Has(client_, vmPath_ + "tqx/execState/new") &&
                   Vmdb_GetNumChildren(client_, (vmPath_ + "tqx/execState/req/#").c_str(),
                                       &requests) >= 0 &&
                   requests == 0;
         });
      }
      std::string entry = BeginEntry(client_, vmPath_ + "cmd/", op, in);
      if (fill) {
         fill(entry + "op/" + op + "/");
      }
      EndEntry(client_);
      return entry;
   }

   /* The command's final status ("done", or "error <code> <text>"). */
   std::string Outcome(const std::string &entry, int ms = testsupport::kEventDeadlineMs)
   {
      return CommandOutcome(client_, entry, ms);
   }

   /* A powerOn whose stand-in stalls before it connects: the command, left
    * open, in *on, once the VM is launching and its process is recorded. */
   void PowerOnStalled(std::string *on)
   {
      filetest::WriteAll(cfg_.substr(0, cfg_.rfind('/')) + "/norvane-tqx.settings",
                         "startStall = 1\n");
      *on = Command("powerOn", {{"keepStdio", "0"}});
      ASSERT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "launch"; }));
      std::string record = cfg_.substr(0, cfg_.rfind('/')) + "/norvane-tqx.record";
      ASSERT_TRUE(WaitFor(
         [&] { return filetest::ReadAll(record).find("\"pid\"") != std::string::npos; }));
   }

   std::string StandInLog()
   {
      return filetest::ReadAll(cfg_.substr(0, cfg_.rfind('/')) + "/norvane-tqx.log");
   }

   bool StandInRunning() { return !cfg_.empty() && ZestroOnline_IsTqxAlive(cfg_.c_str()); }

   /* The stand-in ends once it is powered off; a failed test, or one whose
    * stand-in never starts serving, leaves it. */
   void EndStandIn()
   {
      if (cfg_.empty()) {
         return;
      }
      std::string record =
         filetest::ReadAll(cfg_.substr(0, cfg_.rfind('/')) + "/norvane-tqx.record");
      size_t at = record.find("\"pid\": ");
      pid_t pid = at != std::string::npos ? atoi(record.c_str() + at + 7) : 0;
      // A process that has ended may stay a zombie until its parent reaps it.
      auto alive = [pid] {
         std::string stat = filetest::ReadAll("/proc/" + std::to_string(pid) + "/stat");
         size_t close = stat.rfind(')');
         return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
      };
      if (pid > 1 && alive()) {
         kill(pid, SIGTERM);
         WaitFor([&] { return !alive(); });
      }
      WaitFor([&] { return !StandInRunning(); });
   }

   std::string cfg_;
   std::string vmPath_;
   bool waitForHandBack_ = true;
};

}  // namespace vmhstest

#endif
