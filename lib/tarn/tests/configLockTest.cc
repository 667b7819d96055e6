// The configuration's lock around the snapshot changes of a powered-off
// VM: a graphical program that shows the VM (the stand-in holding the
// lock) is told to unmount it and lets go; a lock nobody gives back, or no
// attempt allowed at all, fails the change with TARN_E_FILE_ALREADY_LOCKED
// and leaves the snapshot database as it was.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tarn/host/tarnHost.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "file/fileLock.h"
#include "log/tests/logCapture.h"
#include "snapshot/snapshot.h"
#include "tarnHostSetup.h"
#include "tarnTestUtil.h"
#include "testsupport/testFiles.h"

extern char **environ;

namespace {

class ConfigLock : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Log_AddOutput(&log_.base));
      TempDirTest::SetUp();
      tarntest::UsePrivateDirs(dir_, {"home", "tmp", "root", "vms", "bin"});
      ASSERT_EQ(symlink(GUI_STANDIN_PATH, Path("bin/norvane").c_str()), 0);
      setenv("NORVANE_BINDIR", Path("bin").c_str(), 1);
      Snapshot_Init(false);
      config_ = Path("vms/a.tqx");
      tarntest::WriteSmallVM(config_);
      ASSERT_EQ(tarntest::ConnectLocalHost(&host_), TARN_OK);
      ASSERT_EQ(tarntest::OpenVM(host_, config_, &vm_), TARN_OK);
   }

   void TearDown() override
   {
      if (holder_ > 0) {
         kill(holder_, SIGKILL);
         waitpid(holder_, nullptr, 0);
      }
      Tarn_ReleaseHandle(vm_);
      TarnHost_Disconnect(host_);
      Snapshot_Exit();
      unsetenv("NORVANE_BINDIR");
      Tarn_SetConfigInt("tarn.maxRevertTqxLockCount", 3);
      TempDirTest::TearDown();
   }

   std::string GuiLog() const { return testsupport::ReadAll(Path("vms/gui-standin.log")); }

   // Starts the graphical program's stand-in holding the configuration.
   void StartHolder()
   {
      std::string program = Path("bin/norvane");
      const char *argv[] = {"norvane", "--hold", config_.c_str(), nullptr};
      ASSERT_EQ(posix_spawn(&holder_, program.c_str(), nullptr, nullptr,
                            const_cast<char *const *>(argv), environ),
                0);
      ASSERT_TRUE(tarntest::WaitFor([&] { return GuiLog().find("held\n") != std::string::npos; }))
         << GuiLog();
      ASSERT_TRUE(FileLock_IsLocked(config_.c_str(), nullptr, nullptr));
   }

   TarnError Take(const char *name)
   {
      TarnHandle job = TarnVM_CreateSnapshot(vm_, name, nullptr, 0, 0, nullptr, nullptr);
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   TarnHandle host_ = 0;
   TarnHandle vm_ = 0;
   pid_t holder_ = -1;
   std::string config_;
   tarntest::SavedHome savedHome_;
   /* The lines logged during this test alone. */
   logtest::Capture log_{"configLock"};
};

TEST_F(ConfigLock, TheGraphicalProgramShowingTheVMIsToldToLetGoOfIt)
{
   StartHolder();
   ASSERT_EQ(Take("s1"), TARN_OK);
   int status = -1;
   ASSERT_EQ(waitpid(holder_, &status, 0), holder_);
   holder_ = -1;
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   /* The holder let go only when asked (reloads may come in between). */
   std::string log = GuiLog();
   size_t asked = log.find("argv: " + Path("bin/norvane") + " --unmount " + config_ + " ");
   ASSERT_NE(asked, std::string::npos) << log;
   EXPECT_EQ(log.find("argv: norvane --hold " + config_ + "\nheld\n"), 0u) << log;
   EXPECT_NE(log.find("\nreleased\n", asked), std::string::npos) << log;
   TarnHandle s = 0;
   ASSERT_EQ(TarnVM_GetNamedSnapshot(vm_, "s1", &s), TARN_OK);
   Tarn_ReleaseHandle(s);
   EXPECT_FALSE(FileLock_IsLocked(config_.c_str(), nullptr, nullptr));

   /* Nobody holds it now: the next change asks nobody. */
   ASSERT_EQ(Take("s2"), TARN_OK);
   EXPECT_FALSE(tarntest::Logged(log_, "unable to lock"));
}

TEST_F(ConfigLock, ALockThatStaysTakenFailsTheChangeAndLeavesTheDatabase)
{
   ASSERT_EQ(Take("kept"), TARN_OK);
   std::string db = testsupport::ReadAll(Path("vms/a.tqsd"));
   /* No attempt allowed: nothing is asked of the graphical program. */
   Tarn_SetConfigInt("tarn.maxRevertTqxLockCount", 0);
   EXPECT_EQ(Take("none"), TARN_E_FILE_ALREADY_LOCKED);
   EXPECT_TRUE(tarntest::Logged(log_, "TarnGetTqxLockFromUI: unable to lock " + config_ +
                                              ", errno 0"));
   EXPECT_EQ(GuiLog().find("--unmount"), std::string::npos) << GuiLog();

   /* One attempt against a holder that does not answer. */
   Tarn_SetConfigInt("tarn.maxRevertTqxLockCount", 1);
   FileLockToken *token = FileLock_Lock(config_.c_str(), false, 0, nullptr, nullptr);
   ASSERT_NE(token, nullptr);
   EXPECT_EQ(Take("late"), TARN_E_FILE_ALREADY_LOCKED);
   EXPECT_TRUE(tarntest::Logged(log_, "TarnGetTqxLockFromUI: unable to lock " + config_ +
                                              ", errno 11"));
   EXPECT_TRUE(tarntest::WaitFor([&] { return GuiLog().find("--unmount") != std::string::npos; }))
      << GuiLog();
   EXPECT_TRUE(FileLock_Unlock(token, nullptr, nullptr));
   EXPECT_EQ(testsupport::ReadAll(Path("vms/a.tqsd")), db);

   TarnHandle s = 0;
   ASSERT_EQ(TarnVM_GetNamedSnapshot(vm_, "kept", &s), TARN_OK);
   /* A revert goes the same way. */
   Tarn_SetConfigInt("tarn.maxRevertTqxLockCount", 0);
   TarnHandle job = TarnVMRevertToSnapshotImpl(vm_, s, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_FILE_ALREADY_LOCKED);
   Tarn_ReleaseHandle(job);
   Tarn_ReleaseHandle(s);
   EXPECT_EQ(testsupport::ReadAll(Path("vms/a.tqsd")), db);
}

}  // namespace
