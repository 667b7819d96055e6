// Teams from the command line: start and stop on a ".tqtm" file power its
// members on in start-group order and off in the reverse order (the host
// services launch the stand-in VM process of each member), a member that
// fails makes the command fail while the others run, and a team file that
// is malformed or names a missing VM fails with its error and leaves every
// file as it was.  Every test leaves no process behind.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brennetHostRoot.h"
#include "brennetRun.h"
#include "tarn/tests/automationPeer.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"
#include "zestroOnline/zestroOnline.h"

namespace {

using automationtest::ReadFile;
using automationtest::WaitUntil;
using brennettest::Result;

const char kConfig[] = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                       "memsize = \"256\"\n";

class BrennetTeam : public brennettest::World {
protected:
   void SetUp() override
   {
      World::SetUp();
      brennettest::UseHostRoot(Path("root"));
      unsetenv("VIRIRAROR");
      for (const char *vm : {"a", "b", "c"}) {
         mkdir(Path(std::string("work/") + vm).c_str(), 0700);
         testsupport::WriteAll(Config(vm), kConfig);
      }
   }

   void TearDown() override
   {
      for (const char *vm : {"a", "b", "c"}) {
         brennettest::EndStandIn(Path(std::string("work/") + vm + "/norvane-tqx.record"));
      }
      /* What the graphical program's stand-in may have become. */
      brennettest::EndStandIn(Path("work/norvane-tqx.record"));
      HostPath_SetRoot(nullptr);
      World::TearDown();
   }

   std::string Config(const std::string &vm) const
   {
      return Path("work/" + vm + "/" + vm + ".tqx");
   }

   /* Members a, b and c in the start groups given. */
   void WriteTeam(int a, int b, int c)
   {
      std::string members;
      const std::pair<const char *, int> kMembers[] = {{"a", a}, {"b", b}, {"c", c}};
      for (const auto &m : kMembers) {
         members += std::string("<VM>\n<VMId type=\"string\">id-") + m.first +
                    "</VMId>\n<URL type=\"string\">" + Path(std::string("work/") + m.first +
                    "/" + m.first + ".tqxf") +
                    "</URL>\n<StartGroup type=\"integer\">" + std::to_string(m.second) +
                    "</StartGroup>\n<StartDelay type=\"integer\">0</StartDelay>\n</VM>\n";
      }
      testsupport::WriteAll(Team(), "<?xml version=\"1.0\"?>\n<Castwell>\n<VMTeam>\n"
                                    "<VMTeamId type=\"string\">lab</VMTeamId>\n<NetworkList>\n"
                                    "</NetworkList>\n<VMList>\n" +
                                       members + "</VMList>\n</VMTeam>\n</Castwell>\n");
   }

   std::string Team() const { return Path("work/lab.tqtm"); }

   bool Alive(const std::string &vm) const { return ZestroOnline_IsTqxAlive(Config(vm).c_str()); }

   /* When a member's stand-in started and when it last wrote its log. */
   struct timespec Mtime(const std::string &path) const
   {
      struct stat st {};
      stat(path.c_str(), &st);
      return st.st_mtim;
   }

   static bool Before(const struct timespec &x, const struct timespec &y)
   {
      return x.tv_sec < y.tv_sec || (x.tv_sec == y.tv_sec && x.tv_nsec < y.tv_nsec);
   }

   /* The members ordered by a file of each. */
   std::string OrderBy(const std::string &file) const
   {
      std::vector<std::string> vms = {"a", "b", "c"};
      std::sort(vms.begin(), vms.end(), [&](const std::string &x, const std::string &y) {
         return Before(Mtime(Path("work/" + x + "/" + file)), Mtime(Path("work/" + y + "/" + file)));
      });
      return vms[0] + vms[1] + vms[2];
   }

   /* The members ordered by the time stamp of the first line of their log
    * that holds text (the stamps sort as text). */
   std::string OrderByLogLine(const std::string &text) const
   {
      auto stamp = [&](const std::string &vm) {
         std::string log = ReadFile(Path("work/" + vm + "/norvane-tqx.log"));
         size_t at = log.find(text);
         EXPECT_NE(at, std::string::npos) << vm;
         size_t line = at == std::string::npos ? 0 : log.rfind('\n', at);
         line = line == std::string::npos || at == std::string::npos ? 0 : line + 1;
         return log.substr(line, log.find(' ', line) - line);
      };
      std::vector<std::string> vms = {"a", "b", "c"};
      std::sort(vms.begin(), vms.end(),
                [&](const std::string &x, const std::string &y) { return stamp(x) < stamp(y); });
      return vms[0] + vms[1] + vms[2];
   }

   Result Brennet(const std::vector<std::string> &args)
   {
      std::vector<std::string> all = {"-T", "halbr"};
      all.insert(all.end(), args.begin(), args.end());
      return Run(all);
   }
};

TEST_F(BrennetTeam, StartGoesUpTheStartGroupsAndStopComesDown)
{
   WriteTeam(2, 0, 1);
   Result r = Brennet({"start", "lab.tqtm", "nogui"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out, "");
   for (const char *vm : {"a", "b", "c"}) {
      EXPECT_TRUE(Alive(vm)) << vm;
   }
   EXPECT_EQ(OrderBy("norvane-tqx.record"), "bca");
   /* Every member got the team's (empty) LAN settings after its power-on. */
   for (const char *vm : {"a", "b", "c"}) {
      EXPECT_NE(ReadFile(Path(std::string("work/") + vm + "/norvane-tqx.log"))
                   .find("automation: reload flags=0x1 lan=0"),
                std::string::npos)
         << vm;
   }

   /* Already on: nothing is started again. */
   pid_t first = brennettest::StandInPid(Path("work/b/norvane-tqx.record"));
   r = Brennet({"start", "lab.tqtm", "nogui"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(brennettest::StandInPid(Path("work/b/norvane-tqx.record")), first);

   r = Brennet({"stop", "lab.tqtm"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out, "");
   for (const char *vm : {"a", "b", "c"}) {
      EXPECT_TRUE(WaitUntil([&] { return !Alive(vm); })) << vm;
   }
   /* Ordered by when each member was asked to power off: a log goes on
    * until its process has exited, which may be after the next group was
    * asked to stop. */
   EXPECT_EQ(OrderByLogLine("automation: the VM is off"), "acb");

   /* Nobody runs: a stop has nothing to do. */
   r = Brennet({"stop", "lab.tqtm"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "Error: The team is not powered on\n");
}

TEST_F(BrennetTeam, AFailingMemberFailsTheCommandWhileTheOthersRun)
{
   WriteTeam(0, 1, 2);
   testsupport::WriteAll(Path("work/b/norvane-tqx.settings"), "startError = -46 The VM process could not start\n");
   Result r = Brennet({"start", "lab.tqtm", "nogui"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "Error: The virtual machine could not start\n");
   EXPECT_TRUE(Alive("a"));
   EXPECT_FALSE(Alive("b"));
   EXPECT_TRUE(Alive("c"));
   r = Brennet({"stop", "lab.tqtm", "hard"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(WaitUntil([&] { return !Alive("a") && !Alive("c"); }));
}

TEST_F(BrennetTeam, StartWithTheUIStartsTheProgramOnTheTeamFile)
{
   WriteTeam(0, 1, 2);
   Result r = Brennet({"start", "lab.tqtm", "gui"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "Error: Cannot connect to the virtual machine\n");
   mkdir(Path("bin").c_str(), 0700);
   ASSERT_EQ(symlink(GUI_STANDIN_PATH, Path("bin/norvane").c_str()), 0);
   setenv("NORVANE_BINDIR", Path("bin").c_str(), 1);
   r = Brennet({"start", "lab.tqtm"});
   unsetenv("NORVANE_BINDIR");
   EXPECT_EQ(r.status, 0) << r.out;
   std::string expected = "argv: " + Path("bin/norvane") + " -q -x " + Team() + "\n";
   EXPECT_TRUE(WaitUntil([&] { return ReadFile(Path("work/gui-standin.log")) == expected; }))
      << ReadFile(Path("work/gui-standin.log"));
   /* Nothing was done for the members. */
   for (const char *vm : {"a", "b", "c"}) {
      EXPECT_FALSE(testsupport::Exists(Path(std::string("work/") + vm + "/norvane-tqx.record")));
   }
}

TEST_F(BrennetTeam, BadTeamFilesFailAndChangeNothing)
{
   const struct {
      const char *name;
      const char *text;
      const char *out;
   } kCases[] = {
      {"broken.tqtm", "<?xml version=\"1.0\"?>\n<Castwell>\n<VMTeam>\n",
       "Error: Cannot open VM: %s, Invalid file. The contents might be corrupt.\n"},
      {"vmdoc.tqtm", "<?xml version=\"1.0\"?>\n<Castwell>\n<VM>\n</VM>\n</Castwell>\n",
       "Error: Cannot open VM: %s, An error occurred while accessing a file: wrong file type\n"},
   };
   for (const auto &c : kCases) {
      std::string path = Path(std::string("work/") + c.name);
      testsupport::WriteAll(path, c.text);
      Result r = Brennet({"start", c.name, "nogui"});
      EXPECT_EQ(r.status, 255) << c.name;
      std::string expected = c.out;
      expected.replace(expected.find("%s"), 2, path);
      EXPECT_EQ(r.out, expected) << c.name;
      EXPECT_EQ(ReadFile(path), c.text) << c.name;
   }

   /* A member whose VM is gone stays in the team without VM: the team
    * opens, and with nobody running a stop has nothing to do. */
   unlink(Config("c").c_str());
   WriteTeam(0, 1, 2);
   std::string team = ReadFile(Team());
   Result r = Brennet({"stop", "lab.tqtm"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "Error: The team is not powered on\n");
   EXPECT_FALSE(testsupport::Exists(Config("c")));
   EXPECT_EQ(ReadFile(Team()), team);
}

}  // namespace
