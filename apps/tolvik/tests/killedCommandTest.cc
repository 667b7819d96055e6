/*
 * tolvik killed at random instants of a take, a disk create, a clone, a
 * revert and an extend: each time the same command run again succeeds, and
 * the folder afterwards holds only what the VM's files name, beside a file
 * of the user's that no run may touch.  The instants are spread over an
 * unkilled run's measured length; NORVANE_KILL_SEED repeats a run.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "file/fileLock.h"
#include "tolvikTestUtil.h"

namespace {

using tolvikTest::ReadFile;
using tolvikTest::RunResult;

const char kUserFile[] = "notes.txt";
const char kUserText[] = "the user's own notes\n";
constexpr int kKills = 40;

int64_t NowUs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

unsigned KillSeed()
{
   const char *env = getenv("NORVANE_KILL_SEED");
   return env != nullptr ? (unsigned)strtoul(env, nullptr, 10) : std::random_device()();
}

/* Every entry under dir (files and folders, "sub/name" below it). */
std::map<std::string, std::string> Tree(const std::string &dir)
{
   std::map<std::string, std::string> out;
   std::error_code ec;
   for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
        it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string rel = std::filesystem::relative(it->path(), dir).string();
      out[rel] = it->is_regular_file() ? ReadFile(it->path().string()) : "<dir>";
   }
   return out;
}

void Restore(const std::string &dir, const std::map<std::string, std::string> &tree)
{
   std::error_code ec;
   for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      std::filesystem::remove_all(entry.path(), ec);
   }
   for (const auto &[name, bytes] : tree) {
      std::string path = dir + "/" + name;
      if (bytes == "<dir>") {
         std::filesystem::create_directories(path);
      } else {
         std::ofstream(path, std::ios::binary) << bytes;
      }
   }
}

class KilledCommandTest : public tolvikTest::BuiltProgramTest {
protected:
   /* The library is stopped again after the test: left running, it keeps
    * the poll it started and every later test of the process sees a
    * library that is up already. */
   bool StartDiskLib()
   {
      diskLibUp_ = DiskLib_Init();
      return diskLibUp_;
   }
   void TearDown() override
   {
      if (diskLibUp_) {
         DiskLib_Exit();
      }
   }

   std::string Path(const std::string &name) const { return dir_.path() + "/" + name; }

   void Ok(const std::vector<std::string> &args)
   {
      RunResult r = Tolvik(args);
      ASSERT_EQ(r.status, 0) << args[1] << ": " << r.out << r.err;
   }

   /* A VM of two sparse disks with data, NVRAM and one snapshot, and the
    * user's file beside it. */
   void MakeVM()
   {
      for (const char *disk : {"d0.tqdk", "d1.tqdk"}) {
         Ok({"Disk", "Create", "-a", "lsilogic", "-s", "2MB", "-f", Path(disk), "-t", "0"});
      }
      dir_.Write("vm.nvram", "N1");
      dir_.Write(kUserFile, kUserText);
      vm_ = dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                 "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                                 "memsize = \"256\"\nnvram = \"vm.nvram\"\n"
                                 "scsi0.present = \"TRUE\"\n"
                                 "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                                 "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n");
      Ok({vm_, "Snapshot", "Take", "s1"});
   }

   /* Runs tolvik with args, killed at killAt microseconds unless it is
    * negative; the microseconds it lived, and whether it ended by itself. */
   int64_t RunKilled(const std::vector<std::string> &args, int64_t killAt, bool *ended = nullptr)
   {
      std::vector<tolvikTest::EnvSetting> env = env_.Settings();
      int64_t start = NowUs();
      pid_t pid = fork();
      if (pid == 0) {
         setsid();
         int null = open("/dev/null", O_RDWR);
         dup2(null, 0);
         dup2(null, 1);
         dup2(null, 2);
         for (const auto &[name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
         }
         std::vector<std::string> words = args;
         words.insert(words.begin(), TOLVIK_PATH);
         std::vector<char *> argv;
         for (std::string &w : words) {
            argv.push_back(w.data());
         }
         argv.push_back(nullptr);
         execv(TOLVIK_PATH, argv.data());
         _exit(127);
      }
      if (killAt >= 0) {
         usleep((useconds_t)killAt);
         /* The whole session: whatever the command started dies with it. */
         kill(-pid, SIGKILL);
      }
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      if (killAt < 0) {
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[1];
      }
      if (ended != nullptr) {
         *ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      return NowUs() - start;
   }

   /* The names of the folder's files that the VM's files name, from the
    * configurations named: quoted names of files in their folder, followed
    * through snapshot configurations and disk descriptors, and each
    * configuration's snapshot database. */
   static std::set<std::string> Named(const std::string &dir, const std::vector<std::string> &roots)
   {
      std::set<std::string> seen;
      std::vector<std::string> todo = roots;
      for (const std::string &root : roots) {
         std::string db = root.substr(0, root.rfind('.')) + ".tqsd";
         todo.push_back(db);
      }
      static const std::regex quoted("\"([^\"\n/]+)\"");
      while (!todo.empty()) {
         std::string name = todo.back();
         todo.pop_back();
         struct stat st;
         if (seen.count(name) || stat((dir + "/" + name).c_str(), &st) != 0) {
            continue;
         }
         seen.insert(name);
         std::string text = ReadFile(dir + "/" + name).substr(0, 64 * 1024);
         for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
            todo.push_back((*it)[1].str());
         }
      }
      return seen;
   }

   /* Each kill of the command at a random instant of its run, then the
    * same command again, which must succeed; check looks at the result. */
   void KillLoop(const char *what, const std::vector<std::string> &args,
                 const std::function<void()> &check, const std::string &clean = "",
                 const std::function<bool()> &whole = nullptr)
   {
      const std::map<std::string, std::string> vm = Tree(dir_.path());
      /* The shortest of three runs: on a loaded host most instants still
       * fall inside the run. */
      int64_t length = 0;
      for (int i = 0; i < 3; i++) {
         Restore(dir_.path(), vm);
         if (!clean.empty()) {
            std::filesystem::create_directories(clean);
         }
         int64_t took = RunKilled(args, -1);
         length = i == 0 ? took : std::min(length, took);
         check();
      }
      unsigned seed = KillSeed();
      SCOPED_TRACE(std::string("NORVANE_KILL_SEED=") + std::to_string(seed));
      std::mt19937 rng(seed);
      /* Kills that find the run over count for nothing. */
      for (int round = 0; killed_ < kKills && round < 4 * kKills; round++) {
         Restore(dir_.path(), vm);
         if (!clean.empty()) {
            std::filesystem::create_directories(clean);
         }
         int64_t at = std::uniform_int_distribution<int64_t>(0, length)(rng);
         bool ended = false;
         RunKilled(args, at, &ended);
         SCOPED_TRACE(std::string(what) + " killed at " + std::to_string(at) + " of " +
                      std::to_string(length) + " us");
         /* A run the kill came too late for is done: a create or a clone
          * run again would rightly find its file. */
         if (!ended) {
            RunResult again = Tolvik(args);
            /* A create or a clone killed past its last step made its files
             * whole: then, and only then, a retry rightly finds them. */
            bool done = whole != nullptr && again.status != 0 &&
                        again.err.find("already exists") != std::string::npos && whole();
            ASSERT_TRUE(again.status == 0 || done) << again.out << again.err;
            killed_++;
         }
         check();
         ASSERT_EQ(ReadFile(Path(kUserFile)), kUserText);
         if (HasFatalFailure() || HasFailure()) {
            return;
         }
      }
      EXPECT_EQ(killed_, kKills);
   }

   /* Nothing but the named files, the user's file and folders listed. */
   void ExpectOnlyNamed(const std::vector<std::string> &roots,
                        const std::set<std::string> &folders = {})
   {
      std::set<std::string> named = Named(dir_.path(), roots);
      for (const auto &[name, bytes] : Tree(dir_.path())) {
         if (name == kUserFile || folders.count(name)) {
            continue;
         }
         std::string folder = name.substr(0, name.find('/'));
         if (folders.count(folder)) {
            continue;   /* a clone's folder is checked on its own */
         }
         EXPECT_TRUE(named.count(name)) << name << " is left over";
      }
   }

public:
   /* The disk opens with its whole chain. */
   static bool Opens(const std::string &path)
   {
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK,
                                      nullptr, &h);
      if (DISKLIB_FAILED(err) || h == nullptr) {
         return false;
      }
      DiskLib_Close(h);
      return true;
   }

   std::string vm_;
   int killed_ = 0;
   bool diskLibUp_ = false;
};

TEST_F(KilledCommandTest, KilledTakesAreRetriedAndLeaveNothing)
{
   MakeVM();
   KillLoop("take", {vm_, "Snapshot", "Take", "s2"}, [&] { ExpectOnlyNamed({"vm.tqx"}); });
}

TEST_F(KilledCommandTest, KilledRevertsAreRetriedAndLeaveNothing)
{
   MakeVM();
   KillLoop("revert", {vm_, "Snapshot", "Revert", "1"}, [&] { ExpectOnlyNamed({"vm.tqx"}); });
}

/* A revert killed after deleting an abandoned disk's descriptor, before
 * giving back the disk's lock, leaves a lock folder whose file is gone:
 * with a member of the dead process in it, or empty when the kill came
 * inside the unlock.  The next revert makes its child under that free
 * name again, and must break the lock first. */
TEST_F(KilledCommandTest, RevertsBreakLocksOfDeletedDisksLeftByDeadProcesses)
{
   MakeVM();
   Ok({vm_, "Snapshot", "Revert", "1"});
   for (bool member : {true, false}) {
      SCOPED_TRACE(member ? "dead member" : "empty folder");
      /* The child the last revert abandoned and deleted. */
      struct stat st;
      std::string gone = Path("d1-000001.tqdk");
      if (lstat(gone.c_str(), &st) == 0) {
         gone = Path("d1-000002.tqdk");
      }
      ASSERT_NE(lstat(gone.c_str(), &st), 0);
      if (member) {
         pid_t pid = fork();
         if (pid == 0) {
            _exit(FileLock_Lock(gone.c_str(), false, 0, nullptr, nullptr) != nullptr ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(waitpid(pid, &status, 0), pid);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         ASSERT_TRUE(FileLock_IsLocked(gone.c_str(), nullptr, nullptr));
      } else {
         ASSERT_EQ(mkdir((gone + ".lck").c_str(), 0777), 0);
      }
      Ok({vm_, "Snapshot", "Revert", "1"});
      ExpectOnlyNamed({"vm.tqx"});
   }
}

TEST_F(KilledCommandTest, KilledCreatesAreRetriedAndLeaveNothing)
{
   ASSERT_TRUE(StartDiskLib());
   MakeVM();
   KillLoop(
      "create",
      {"Disk", "Create", "-a", "lsilogic", "-s", "8MB", "-f", Path("new.tqdk"), "-t", "0"},
      [&] {
         EXPECT_TRUE(Opens(Path("new.tqdk")));
         ExpectOnlyNamed({"vm.tqx", "new.tqdk"});
      },
      "", [&] { return Opens(Path("new.tqdk")); });
}

TEST_F(KilledCommandTest, KilledExtendsAreRetriedAndLeaveNothing)
{
   MakeVM();
   /* Extend needs a VM without snapshots. */
   std::string plain = dir_.Write("p.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                            "virtualHW.version = \"21\"\n"
                                            "scsi0.present = \"TRUE\"\n"
                                            "scsi0:0.present = \"TRUE\"\n"
                                            "scsi0:0.fileName = \"p0.tqdk\"\n");
   Ok({"Disk", "Create", "-a", "lsilogic", "-s", "2MB", "-f", Path("p0.tqdk"), "-t", "0"});
   KillLoop("extend", {plain, "Disk", "Extend", "scsi0:0", "8192"},
            [&] { ExpectOnlyNamed({"vm.tqx", "p.tqx"}); });
}

/* Takes of a running VM: the stand-in VM process takes the snapshot and
 * the client is killed at random instants of its request.  The same take
 * retried succeeds, the VM stays on, and its folder holds only what its
 * files name, beside the VM process's own log, record and lock. */
TEST_F(KilledCommandTest, KilledOnlineTakesAreRetriedAndLeaveNothing)
{
   MakeVM();
   std::string root = env_.Settings()[2].second;
   std::filesystem::create_directories(root + "/etc/norvane");
   std::filesystem::create_directories(root + "/var/run");
   std::ofstream(root + "/etc/norvane/config")
      << "libdir = \"" << NORVANE_BINARY_ROOT << "\"\n";
   Ok({vm_, "Power", "Start"});
   auto standIn = [&] {
      std::string record = ReadFile(Path("norvane-tqx.record"));
      size_t at = record.find("\"pid\": ");
      return at == std::string::npos ? -1 : (pid_t)atoi(record.c_str() + at + 7);
   };
   pid_t vmPid = standIn();
   ASSERT_GT(vmPid, 0);
   const std::set<std::string> own = {"norvane-tqx.log", "norvane-tqx-0.log",
                                      "norvane-tqx.record", "vm.tqx.lck"};
   int64_t length = RunKilled({vm_, "Snapshot", "Take", "first"}, -1);
   unsigned seed = KillSeed();
   SCOPED_TRACE(std::string("NORVANE_KILL_SEED=") + std::to_string(seed));
   std::mt19937 rng(seed);
   for (int round = 0; killed_ < kKills && round < 4 * kKills; round++) {
      std::vector<std::string> take = {vm_, "Snapshot", "Take", "s" + std::to_string(round)};
      int64_t at = std::uniform_int_distribution<int64_t>(0, length)(rng);
      bool ended = false;
      RunKilled(take, at, &ended);
      SCOPED_TRACE("take killed at " + std::to_string(at) + " of " + std::to_string(length) +
                   " us");
      if (!ended) {
         RunResult again = Tolvik(take);
         ASSERT_EQ(again.status, 0) << again.out << again.err;
         killed_++;
      }
      ExpectOnlyNamed({"vm.tqx"}, own);
      ASSERT_EQ(ReadFile(Path(kUserFile)), kUserText);
      if (HasFailure()) {
         break;
      }
   }
   EXPECT_EQ(killed_, kKills);
   RunResult power = Tolvik({vm_, "Power", "query"});
   EXPECT_NE(power.out.find("PowerState: 'on'"), std::string::npos) << power.out << power.err;
   EXPECT_EQ(standIn(), vmPid);
   kill(vmPid, SIGTERM);
   for (int i = 0; i < 500 && kill(vmPid, 0) == 0; i++) {
      usleep(10000);
   }
}

/* The clone's configuration and every disk it names, each opening. */
bool CloneWhole(const std::string &dest)
{
   std::string cfg = ReadFile(dest + "/c.tqx");
   static const std::regex disk("\\.fileName = \"([^\"]+)\"");
   int disks = 0;
   for (std::sregex_iterator it(cfg.begin(), cfg.end(), disk), end; it != end; ++it) {
      std::string name = (*it)[1].str();
      if (!KilledCommandTest::Opens(name[0] == '/' ? name : dest + "/" + name)) {
         return false;
      }
      disks++;
   }
   return disks == 2;
}

/* Full and linked: the linked clone's children, in its own folder, run
 * on the snapshot's disks; the same command retried, never with
 * --overwrite. */
TEST_F(KilledCommandTest, KilledClonesAreRetriedAndLeaveNothing)
{
   ASSERT_TRUE(StartDiskLib());
   MakeVM();
   std::string dest = Path("copy");
   for (bool linked : {false, true}) {
      SCOPED_TRACE(linked ? "linked" : "full");
      std::filesystem::remove_all(dest);
      killed_ = 0;
      std::vector<std::string> args = {vm_, "Snapshot", "Clone", "1", dest + "/c.tqx", "c"};
      if (linked) {
         args.insert(args.begin() + 3, "-l");
      }
      KillLoop(
         "clone", args,
         [&] {
            ExpectOnlyNamed({"vm.tqx"}, {"copy"});
            std::set<std::string> named = Named(dest, {"c.tqx"});
            EXPECT_TRUE(named.count("c.tqx"));
            for (const auto &[name, bytes] : Tree(dest)) {
               EXPECT_TRUE(named.count(name)) << "copy/" << name << " is left over";
            }
            EXPECT_TRUE(CloneWhole(dest));
         },
         dest, [&] { return CloneWhole(dest); });
      if (HasFailure()) {
         return;
      }
   }
}

}  // namespace
