/*
 * tolvik's Guest module against the stand-in's simulated guest: files,
 * directories, the file copy both ways, the environment, programs and the
 * process table, the tools' properties, a wrong password, and the
 * confinement of every guest path to the guest's root.  The password
 * appears in no file of either process but the settings file.
 */
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/testFiles.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineRPC.h"
#include "zestroTransport/tests/zestroTransportTestUtil.h"

namespace {

const char kPassword[] = "Qz7-guest-pw-Lk3";

struct Outcome {
   int calls = 0;
   bool failed = false;
   std::string text;
};

void OnOutcome(void *data, const ZestroResult *result)
{
   auto *o = static_cast<Outcome *>(data);
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   o->calls++;
   o->failed = result->m_status == ZESTRO_STATUS_ERROR;
   o->text = tqxtest::Rendered(result);
}

class GuestTest : public tqxtest::TransportTest {
protected:
   void SetUp() override
   {
      tqxtest::TransportTest::SetUp();
      setenv(HOSTPATH_ENV, dir_.c_str(), 1);
      mkdir((dir_ + "/etc").c_str(), 0755);
      mkdir((dir_ + "/etc/norvane").c_str(), 0755);
      mkdir((dir_ + "/tolvikTmp").c_str(), 0700);
      filetest::WriteAll(dir_ + "/etc/norvane/config",
                         std::string("libdir = \"") + NORVANE_BINARY_ROOT + "\"\n");
      guest_ = dir_ + "/guest";
      outside_ = dir_ + "/outside";
      mkdir(guest_.c_str(), 0755);
      mkdir(outside_.c_str(), 0755);
      filetest::WriteAll(outside_ + "/outside.txt", "keep me");
      filetest::WriteAll(dir_ + "/outside.txt", "keep me too");
      symlink(outside_.c_str(), (guest_ + "/link").c_str());
      mkdir((guest_ + "/bin").c_str(), 0755);
      filetest::WriteAll(guest_ + "/bin/ok.sh", "#!/bin/sh\nexit 0\n");
      chmod((guest_ + "/bin/ok.sh").c_str(), 0755);
      filetest::WriteAll(guest_ + "/bin/slow.sh", "#!/bin/sh\nsleep 30\n");
      chmod((guest_ + "/bin/slow.sh").c_str(), 0755);
   }

   void TearDown() override
   {
      if (pid_ > 0 && kill(pid_, 0) == 0) {
         kill(pid_, SIGTERM);
         RunUntil([&] { return !ZestroOnline_IsTqxAlive(vm_.c_str()); });
      }
      unsetenv(HOSTPATH_ENV);
      tqxtest::TransportTest::TearDown();
   }

   /* Starts and powers on the stand-in of a new VM with the guest's
    * settings, then leaves it running. */
   void StartVm(const std::string &extra = "")
   {
      std::string settings = "guest.root = " + guest_ + "\nguest.account.abc = " + kPassword +
                             "\nguest.env.LANG = C\nguest.env.HOME = /home/abc\n" +
                             "guest.programTimeoutMs = 500\n" + extra;
      vm_ = MakeVm("guestvm", settings);
      filetest::WriteAll(vm_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                              "virtualHW.version = \"19\"\nmemsize = \"1024\"\n"
                              "guestOS = \"other-linux\"\n");
      ZestroOffline *offline = ZestroOffline_New();
      ASSERT_TRUE(ZestroOffline_Init(offline, nullptr, nullptr, vm_.c_str(), false, nullptr,
                                     nullptr, nullptr));
      ZestroOnline *online = ZestroOnline_New(nullptr, offline);
      Outcome started;
      ZestroOnline_StartAndConnect(online, OnOutcome, &started, nullptr, true, true, nullptr);
      ASSERT_TRUE(RunUntil([&] { return started.calls == 1; }));
      ASSERT_FALSE(started.failed) << started.text;
      Outcome on;
      ZestroOnlineRPC_BootstrapPowerOn(online, OnOutcome, &on, false, false);
      ASSERT_TRUE(RunUntil([&] { return on.calls == 1; }));
      ASSERT_FALSE(on.failed) << on.text;
      ZestroOnline_Disconnect(online);
      ASSERT_TRUE(RunUntil([&] {
         return ZestroOnline_GetConnectionState(online) == ZESTRO_ONLINE_STATE_OFFLINE;
      }));
      ZestroOnline_Release(online);
      ZestroOffline_Release(offline);
      std::string record = filetest::ReadAll(VmDir() + "/norvane-tqx.record");
      size_t at = record.find("\"pid\": ");
      ASSERT_NE(at, std::string::npos);
      pid_ = (pid_t)atol(record.c_str() + at + 7);
   }

   std::string VmDir() const { return vm_.substr(0, vm_.rfind('/')); }

   std::pair<std::string, int> Guest(const std::string &args, const char *password = kPassword)
   {
      return Tolvik("Guest " + args, password);
   }

   std::pair<std::string, int> Tolvik(const std::string &args, const char *password = kPassword)
   {
      std::string command = "TMPDIR='" + dir_ + "/tolvikTmp' " + NORVANE_BINARY_ROOT +
                            "/bin/tolvik '" + vm_ + "' " + args;
      size_t at = command.find("@PW");
      if (at != std::string::npos) {
         command.replace(at, 3, std::string("-u abc -p '") + password + "'");
      }
      int status = -1;
      std::string out = testsupport::RunShell(command + " 2>&1", &status);
      return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
   }

   /* Every file under dir holding text. */
   void FilesHolding(const std::string &dir, const std::string &text,
                     std::vector<std::string> *found)
   {
      DIR *d = opendir(dir.c_str());
      if (d == nullptr) {
         return;
      }
      while (struct dirent *e = readdir(d)) {
         std::string name = e->d_name;
         if (name == "." || name == "..") {
            continue;
         }
         std::string path = dir + "/" + name;
         struct stat st;
         if (lstat(path.c_str(), &st) != 0) {
            continue;
         }
         if (S_ISDIR(st.st_mode)) {
            FilesHolding(path, text, found);
         } else if (S_ISREG(st.st_mode) &&
                    filetest::ReadAll(path).find(text) != std::string::npos) {
            found->push_back(path);
         }
      }
      closedir(d);
   }

   void ShowLogOnFailure()
   {
      if (HasFailure()) {
         std::string log = filetest::ReadAll(VmDir() + "/norvane-tqx.log");
         ADD_FAILURE() << "the stand-in's log:\n"
                       << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
      }
   }

   std::string vm_;
   std::string guest_;
   std::string outside_;
   pid_t pid_ = -1;
};

TEST_F(GuestTest, FilesProgramsAndTheCopyThroughTolvik)
{
   StartVm();
   auto [mk, mkStatus] = Guest("mkdir @PW /data");
   EXPECT_EQ(mkStatus, 0) << mk;
   struct stat st;
   EXPECT_EQ(stat((guest_ + "/data").c_str(), &st), 0);

   std::string payload;
   for (int i = 0; payload.size() < 5 * 1024 * 1024; i++) {
      payload += "line " + std::to_string(i) + " of the copied file\n";
   }
   payload.resize(5 * 1024 * 1024);
   filetest::WriteAll(dir_ + "/big.bin", payload);
   auto [to, toStatus] = Guest("copyTo @PW '" + dir_ + "/big.bin' /data/big.bin");
   EXPECT_EQ(toStatus, 0) << to;
   EXPECT_NE(to.find("Done."), std::string::npos) << to;
   EXPECT_TRUE(filetest::ReadAll(guest_ + "/data/big.bin") == payload);

   auto [from, fromStatus] = Guest("copyFrom @PW /data/big.bin '" + dir_ + "/back.bin'");
   EXPECT_EQ(fromStatus, 0) << from;
   EXPECT_NE(from.find("Done."), std::string::npos) << from;
   EXPECT_TRUE(filetest::ReadAll(dir_ + "/back.bin") == payload);

   auto [ls, lsStatus] = Guest("ls @PW /data");
   EXPECT_EQ(lsStatus, 0) << ls;
   EXPECT_EQ(ls.find("Perms"), 0u) << ls;
   EXPECT_NE(ls.find("big.bin"), std::string::npos) << ls;
   EXPECT_NE(ls.find("5242880"), std::string::npos) << ls;

   auto [mv, mvStatus] = Guest("mv @PW /data/big.bin /data/moved.bin");
   EXPECT_EQ(mvStatus, 0) << mv;
   EXPECT_EQ(stat((guest_ + "/data/moved.bin").c_str(), &st), 0);
   auto [rm, rmStatus] = Guest("rm @PW /data/moved.bin");
   EXPECT_EQ(rmStatus, 0) << rm;
   EXPECT_NE(stat((guest_ + "/data/moved.bin").c_str(), &st), 0);
   auto [rmdir, rmdirStatus] = Guest("rmdir @PW /data");
   EXPECT_EQ(rmdirStatus, 0) << rmdir;
   EXPECT_NE(stat((guest_ + "/data").c_str(), &st), 0);

   auto [env, envStatus] = Guest("env @PW");
   EXPECT_EQ(envStatus, 0) << env;
   EXPECT_EQ(env, "HOME=/home/abc\nLANG=C\n");

   auto [run, runStatus] = Guest("run @PW /bin/ok.sh");
   EXPECT_EQ(runStatus, 0) << run;
   auto [ps, psStatus] = Guest("ps @PW -f json");
   EXPECT_EQ(psStatus, 0) << ps;
   EXPECT_NE(ps.find("\"processes\""), std::string::npos) << ps;
   EXPECT_NE(ps.find("\"ok.sh\""), std::string::npos) << ps;
   EXPECT_NE(ps.find("\"eCode\" : \"0\""), std::string::npos) << ps;

   /* A program over its time limit is killed and the run fails. */
   auto [slow, slowStatus] = Guest("run @PW /bin/slow.sh");
   EXPECT_EQ(slowStatus, 255) << slow;

   auto [tools, toolsStatus] = Guest("toolsproperties");
   EXPECT_EQ(toolsStatus, 0) << tools;
   EXPECT_NE(tools.find("VM_TOOLS_STATE: 'Running'\n"), std::string::npos) << tools;
   EXPECT_NE(tools.find("GUEST_TOOLS_VERSION: '"), std::string::npos) << tools;

   auto [slash, slashStatus] = Guest("ls @PW /");
   EXPECT_EQ(slashStatus, 0) << slash;
   EXPECT_NE(slash.find("bin"), std::string::npos) << slash;
   auto [wrong, wrongStatus] = Guest("ls @PW /", "not-the-password");
   EXPECT_EQ(wrongStatus, 255) << wrong;
   EXPECT_NE(wrong.find("Authentication failure or insufficient permissions in guest "
                        "operating system"),
             std::string::npos)
      << wrong;

   auto [query, queryStatus] = Guest("query -f json");
   EXPECT_EQ(queryStatus, 0) << query;
   EXPECT_NE(query.find("\"osName\" : \"Linux\""), std::string::npos) << query;
   EXPECT_NE(query.find("\"vmIsRunning\" : true"), std::string::npos) << query;

   auto [tq, tqStatus] = Tolvik("Tools Query");
   EXPECT_EQ(tqStatus, 0) << tq;
   EXPECT_NE(tq.find("versionStatus: current\n"), std::string::npos) << tq;
   EXPECT_NE(tq.find("installer: \n"), std::string::npos) << tq;

   std::vector<std::string> holding;
   FilesHolding(dir_, kPassword, &holding);
   EXPECT_EQ(holding, std::vector<std::string>{VmDir() + "/norvane-tqx.settings"});
   ShowLogOnFailure();
}

/* A guest write that fails (here a full guest file system) fails the copy
 * with the guest's error, the bytes written before it stay whole, and the
 * guest goes on answering. */
TEST_F(GuestTest, AFailedGuestWriteFailsTheCopyAndKeepsWhatWasWritten)
{
   std::string payload;
   for (int i = 0; payload.size() < 4 * 1024 * 1024; i++) {
      payload += "row " + std::to_string(i) + " of the file that does not fit\n";
   }
   payload.resize(4 * 1024 * 1024);
   filetest::WriteAll(dir_ + "/big.bin", payload);
   guest_ = dir_ + "/small";
   mkdir(guest_.c_str(), 0755);
   if (mount("tmpfs", guest_.c_str(), "tmpfs", 0, "size=1536k") != 0) {
      GTEST_SKIP() << "no small file system to fill: " << strerror(errno);
   }
   struct Unmount {
      std::string dir;
      ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
   } unmount{guest_};
   StartVm();

   auto [to, toStatus] = Guest("copyTo @PW '" + dir_ + "/big.bin' /big.bin");
   EXPECT_EQ(toStatus, 255) << to;
   EXPECT_EQ(to, "tolvik: No space left on the device. See 'tolvik Guest copyTo --help'.\n");
   std::string written = filetest::ReadAll(guest_ + "/big.bin");
   EXPECT_LE(written.size(), 1536u * 1024);
   EXPECT_GT(written.size(), 0u);
   EXPECT_TRUE(written == payload.substr(0, written.size()));

   auto [ls, lsStatus] = Guest("ls @PW /");
   EXPECT_EQ(lsStatus, 0) << ls;
   EXPECT_NE(ls.find("big.bin"), std::string::npos) << ls;
   ShowLogOnFailure();
}

TEST_F(GuestTest, EveryGuestPathStaysInsideTheGuestRoot)
{
   StartVm();
   struct Case {
      std::string args;
      std::string untouched;
   };
   const Case cases[] = {
      {"rm @PW /link/outside.txt", outside_ + "/outside.txt"},
      {"rm @PW /../outside.txt", dir_ + "/outside.txt"},
      {"mv @PW /link/outside.txt /stolen.txt", outside_ + "/outside.txt"},
      {"copyFrom @PW /link/outside.txt '" + dir_ + "/copied.txt'", outside_ + "/outside.txt"},
      {"mkdir @PW /link/made", outside_ + "/outside.txt"},
      {"run @PW /link/outside.txt", outside_ + "/outside.txt"},
   };
   for (const Case &c : cases) {
      std::string before = filetest::ReadAll(c.untouched);
      auto [out, status] = Guest(c.args);
      EXPECT_EQ(status, 255) << c.args << ": " << out;
      EXPECT_EQ(filetest::ReadAll(c.untouched), before) << c.args;
   }
   struct stat st;
   EXPECT_NE(stat((guest_ + "/stolen.txt").c_str(), &st), 0);
   EXPECT_NE(stat((dir_ + "/copied.txt").c_str(), &st), 0);
   EXPECT_NE(stat((outside_ + "/made").c_str(), &st), 0);

   auto [ls, lsStatus] = Guest("ls @PW /link");
   EXPECT_EQ(lsStatus, 0) << ls;
   EXPECT_EQ(ls.find("outside.txt"), std::string::npos) << ls;
   EXPECT_NE(ls.find("link"), std::string::npos) << ls;
   ShowLogOnFailure();
}

TEST_F(GuestTest, AProgramGetsTheGuestsEnvironmentAndNothingOfTheVmProcess)
{
   mkdir((guest_ + "/out").c_str(), 0777);
   chmod((guest_ + "/out").c_str(), 0777);
   filetest::WriteAll(guest_ + "/bin/report.sh",
                      "#!/bin/sh\nid -u > report.txt\nenv >> report.txt\n"
                      "ls -l /proc/$$/fd >> report.txt\npwd >> report.txt\n");
   chmod((guest_ + "/bin/report.sh").c_str(), 0755);
   StartVm();
   auto [run, runStatus] = Guest("run @PW -w /out -e EXTRA=1 /bin/report.sh");
   EXPECT_EQ(runStatus, 0) << run;
   std::string report = filetest::ReadAll(guest_ + "/out/report.txt");
   std::string uid = geteuid() == 0 ? "65534\n" : std::to_string(geteuid()) + "\n";
   EXPECT_EQ(report.find(uid), 0u) << report;
   EXPECT_NE(report.find("LANG=C\n"), std::string::npos) << report;
   EXPECT_NE(report.find("EXTRA=1\n"), std::string::npos) << report;
   EXPECT_EQ(report.find("NORVANE_HOST_ROOT"), std::string::npos) << report;
   EXPECT_EQ(report.find("socket:"), std::string::npos) << report;
   EXPECT_EQ(report.find(".log"), std::string::npos) << report;
   EXPECT_NE(report.find(guest_ + "/out\n"), std::string::npos) << report;
   ShowLogOnFailure();
}

TEST_F(GuestTest, WithoutToolsGuestOperationsFailAndTheQueryStillPrints)
{
   StartVm("guest.tools = none\n");
   auto [ls, lsStatus] = Guest("ls @PW /");
   EXPECT_EQ(lsStatus, 255) << ls;
   EXPECT_NE(ls.find("Norvane Tools are not running in the guest"), std::string::npos) << ls;
   auto [query, queryStatus] = Guest("query -f json");
   EXPECT_EQ(queryStatus, 0) << query;
   EXPECT_NE(query.find("VM tools aren't running in the guest. Confirm via \"tools query\"."),
             std::string::npos)
      << query;
   ShowLogOnFailure();
}

}  // namespace
