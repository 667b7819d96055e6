// Every name a tolvik or brennet command makes, reads or removes in a VM's
// folder or a clone's destination, found by recording the command's file
// calls (strace), is planted before the command as a link to a file outside
// the folder, as a dangling link and as a FIFO; then the same names are
// swapped between those and a regular file while the command runs.  The
// outside file keeps its bytes and mode, nothing appears beside it, no run
// takes longer than 5 s, and a refusal says why.  NORVANE_PLANT_SEED repeats
// a swap run.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brennetRun.h"
#include "testsupport/testFiles.h"

namespace {

namespace fs = std::filesystem;

const char kOutsideText[] = "the user's own notes\n";
constexpr int kDeadlineMs = 5000;

struct Command {
   const char *name;
   bool tolvik;
   std::vector<std::string> args;   // "@" stands for the run's folder
};

const Command kCommands[] = {
   {"take", true, {"@/vm/vm.tqx", "Snapshot", "Take", "s2"}},
   {"revert", true, {"@/vm/vm.tqx", "Snapshot", "Revert", "1"}},
   {"delete", true, {"@/vm/vm.tqx", "Snapshot", "Delete", "1"}},
   {"create", true, {"Disk", "Create", "-a", "lsilogic", "-s", "2MB", "-f", "@/vm/new.tqdk",
                     "-t", "0"}},
   {"extend", true, {"@/vm/p.tqx", "Disk", "Extend", "scsi0:0", "8192"}},
   {"clone", false, {"clone", "@/vm/vm.tqx", "@/dest/c.tqx", "full"}},
   {"linkedClone", false, {"clone", "@/vm/vm.tqx", "@/dest/c.tqx", "linked"}},
   {"deleteVM", false, {"deleteVM", "@/vm/vm.tqx"}},
};

int64_t NowMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct Outcome {
   int status = -1;   // -2: still running at the deadline (killed)
   std::string out;
   int64_t ms = 0;
};

class PlantedNames : public brennettest::World, public ::testing::WithParamInterface<int> {
protected:
   void SetUp() override
   {
      World::SetUp();
      if (system("command -v strace >/dev/null 2>&1") != 0) {
         GTEST_SKIP() << "no strace to record the names with";
      }
      tmpl_ = Path("tmpl");
      run_ = Path("run");
      fs::create_directories(tmpl_ + "/vm");
      fs::create_directories(tmpl_ + "/docs");
      /* The fixture is made in the run folder, then kept as the template. */
      fs::create_directories(run_ + "/vm");
      for (const char *disk : {"d0.tqdk", "p0.tqdk"}) {
         Outcome o = Exec(true, {"Disk", "Create", "-a", "lsilogic", "-s", "2MB", "-f",
                                 run_ + "/vm/" + disk, "-t", "0"});
         ASSERT_EQ(o.status, 0) << o.out;
      }
      testsupport::WriteAll(run_ + "/vm/vm.nvram", "N1");
      testsupport::WriteAll(run_ + "/vm/vm.tqx",
                            ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                            "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                            "memsize = \"256\"\nnvram = \"vm.nvram\"\n"
                            "scsi0.present = \"TRUE\"\n"
                            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n");
      testsupport::WriteAll(run_ + "/vm/p.tqx",
                            ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                            "virtualHW.version = \"21\"\nscsi0.present = \"TRUE\"\n"
                            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"p0.tqdk\"\n");
      Outcome o = Exec(true, {run_ + "/vm/vm.tqx", "Snapshot", "Take", "s1"});
      ASSERT_EQ(o.status, 0) << o.out;
      fs::remove_all(tmpl_);
      fs::rename(run_, tmpl_);
      fs::create_directories(tmpl_ + "/docs");
      testsupport::WriteAll(Outside(tmpl_), kOutsideText);
      chmod(Outside(tmpl_).c_str(), 0600);
   }

   static std::string Outside(const std::string &root) { return root + "/docs/notes.txt"; }

   void Fresh()
   {
      fs::remove_all(run_);
      fs::copy(tmpl_, run_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
   }

   /* Runs the program with the words (strace in front when trace is
    * given), killed at the deadline. */
   Outcome Exec(bool tolvik, const std::vector<std::string> &words,
                const std::string &trace = "") const
   {
      std::vector<std::string> argv;
      if (!trace.empty()) {
         argv = {"/usr/bin/env", "strace", "-f", "-qq", "-s", "4096", "-e", "trace=%file",
                 "-o", trace};
      }
      argv.push_back(tolvik ? TOLVIK_PATH : BRENNET_PATH);
      argv.insert(argv.end(), words.begin(), words.end());
      std::string outPath = Path("out.txt");
      /* Everything the child needs is made before the fork: the swapping
       * thread may hold the allocator's lock at that moment, and a child
       * that allocated (setenv, a string) before its exec would wait on it
       * for ever. */
      std::vector<std::string> env;
      const std::vector<std::pair<std::string, std::string>> own = {
         {"HOME", Path("home")},
         {"TMPDIR", Path("tmp")},
         {"NORVANE_HOST_ROOT", Path("root")},
         /* LeakSanitizer cannot run under a tracer. */
         {"ASAN_OPTIONS", "detect_leaks=0"},
      };
      for (char **e = environ; *e != nullptr; e++) {
         std::string entry = *e;
         bool replaced = false;
         for (const auto &o : own) {
            replaced = replaced || entry.rfind(o.first + "=", 0) == 0;
         }
         if (!replaced) {
            env.push_back(entry);
         }
      }
      for (const auto &o : own) {
         env.push_back(o.first + "=" + o.second);
      }
      std::vector<char *> envp;
      for (std::string &e : env) {
         envp.push_back(e.data());
      }
      envp.push_back(nullptr);
      std::vector<char *> v;
      for (std::string &w : argv) {
         v.push_back(w.data());
      }
      v.push_back(nullptr);
      const std::string work = Path("work");
      int64_t start = NowMs();
      pid_t pid = fork();
      if (pid == 0) {
         setsid();
         if (chdir(work.c_str()) != 0) {
            _exit(126);
         }
         int null = open("/dev/null", O_RDONLY);
         int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         dup2(null, 0);
         dup2(out, 1);
         dup2(out, 2);
         execve(v[0], v.data(), envp.data());
         _exit(127);
      }
      Outcome o;
      int status = 0;
      int64_t limit = trace.empty() ? kDeadlineMs : 6 * kDeadlineMs;
      for (;;) {
         pid_t done = waitpid(pid, &status, WNOHANG);
         if (done == pid) {
            o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            break;
         }
         if (NowMs() - start > limit) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            o.status = -2;
            break;
         }
         struct timespec pause = {0, 2 * 1000 * 1000};
         nanosleep(&pause, nullptr);
      }
      o.ms = NowMs() - start;
      o.out = testsupport::ReadAll(outPath);
      return o;
   }

   std::vector<std::string> Words(const Command &c) const
   {
      std::vector<std::string> words;
      for (const std::string &a : c.args) {
         words.push_back(a[0] == '@' ? run_ + a.substr(1) : a);
      }
      return words;
   }

   /* The names below vm/ and dest/ the command's file calls name ("vm/x",
    * "dest/.cloning-c.tqx/y"); the entries of lock folders are the lock's. */
   std::vector<std::string> Record(const Command &c)
   {
      Fresh();
      std::string trace = Path(std::string(c.name) + ".strace");
      Outcome o = Exec(c.tolvik, Words(c), trace);
      EXPECT_EQ(o.status, 0) << c.name << ": " << o.out;
      std::string text = testsupport::ReadAll(trace);
      std::regex path("\"" + std::regex_replace(run_, std::regex("[.^$|()\\[\\]{}*+?\\\\]"),
                                                "\\$&") +
                      "/((vm|dest)/[^\"]*)\"");
      std::set<std::string> names;
      for (std::sregex_iterator it(text.begin(), text.end(), path), end; it != end; ++it) {
         std::vector<std::string> parts;
         std::stringstream ss((*it)[1].str());
         for (std::string p; std::getline(ss, p, '/');) {
            if (!p.empty() && p != "." && p != "..") {
               parts.push_back(p);
            }
         }
         if (parts.size() < 2 || parts.size() > 3 ||
             (parts.size() == 3 && parts[1].size() > 4 &&
              parts[1].compare(parts[1].size() - 4, 4, ".lck") == 0)) {
            continue;
         }
         std::string name = parts[0];
         for (size_t i = 1; i < parts.size(); i++) {
            name += "/" + parts[i];
         }
         names.insert(name);
      }
      return {names.begin(), names.end()};
   }

   enum Kind { kLink, kDangling, kFifo };

   void Plant(const std::string &rel, Kind kind)
   {
      std::string p = run_ + "/" + rel;
      fs::create_directories(fs::path(p).parent_path());
      std::error_code ec;
      fs::remove_all(p, ec);
      int rc = kind == kLink       ? symlink(Outside(run_).c_str(), p.c_str())
               : kind == kDangling ? symlink((run_ + "/docs/none").c_str(), p.c_str())
                                   : mkfifo(p.c_str(), 0644);
      ASSERT_EQ(rc, 0) << p;
   }

   /* The outside file as it was, and nothing beside it. */
   void ExpectOutsideUntouched(const std::string &what)
   {
      struct stat st;
      ASSERT_EQ(stat(Outside(run_).c_str(), &st), 0) << what << ": the outside file is gone";
      EXPECT_EQ(st.st_mode & 07777, 0600u) << what;
      EXPECT_EQ(testsupport::ReadAll(Outside(run_)), kOutsideText) << what;
      EXPECT_EQ(testsupport::List(run_ + "/docs"), std::vector<std::string>{"notes.txt"})
         << what;
   }

   std::string tmpl_;
   std::string run_;
};

TEST_P(PlantedNames, EachNamePlantedBeforeTheCommand)
{
   const Command &c = kCommands[GetParam()];
   std::vector<std::string> names = Record(c);
   ASSERT_FALSE(names.empty());
   const char *kinds[] = {"a link out", "a dangling link", "a FIFO"};
   for (const std::string &name : names) {
      for (int kind = kLink; kind <= kFifo; kind++) {
         std::string what = std::string(c.name) + " with " + kinds[kind] + " at " + name;
         SCOPED_TRACE(what);
         Fresh();
         Plant(name, (Kind)kind);
         Outcome o = Exec(c.tolvik, Words(c));
         EXPECT_NE(o.status, -2) << what << " still ran after 5 s";
         if (o.status != 0) {
            /* A refusal says why: its error, and the file where it names one. */
            EXPECT_NE(o.out.find_first_not_of(" \n"), std::string::npos) << what;
         }
         ExpectOutsideUntouched(what);
         if (HasFailure()) {
            return;
         }
      }
   }
}

unsigned PlantSeed()
{
   const char *env = getenv("NORVANE_PLANT_SEED");
   return env != nullptr ? (unsigned)strtoul(env, nullptr, 10) : std::random_device()();
}

TEST_P(PlantedNames, NamesSwappedDuringTheCommand)
{
   const Command &c = kCommands[GetParam()];
   std::vector<std::string> names = Record(c);
   ASSERT_FALSE(names.empty());
   unsigned seed = PlantSeed();
   SCOPED_TRACE("NORVANE_PLANT_SEED=" + std::to_string(seed));
   std::mt19937 rng(seed);
   /* Each name in turn, a few runs each: bounded, and every name is met. */
   constexpr int kRunsPerName = 2;
   for (const std::string &name : names) {
      for (int round = 0; round < kRunsPerName; round++) {
         std::string what = std::string(c.name) + " with " + name + " swapped";
         SCOPED_TRACE(what);
         Fresh();
         std::string p = run_ + "/" + name;
         std::string dir = fs::path(p).parent_path().string();
         std::atomic<bool> stop{false};
         unsigned threadSeed = rng();
         std::thread swapper([&] {
            std::mt19937 r(threadSeed);
            std::string tmp = run_ + "/docs-swap";
            while (!stop.load()) {
               std::error_code ec;
               fs::create_directories(dir, ec);
               fs::remove_all(tmp, ec);
               switch (r() % 3) {
               case 0:
                  (void)!symlink(Outside(run_).c_str(), tmp.c_str());
                  break;
               case 1:
                  mkfifo(tmp.c_str(), 0644);
                  break;
               default:
                  testsupport::WriteAll(tmp, "swapped in");
                  break;
               }
               /* Never over a folder the command made: only its files. */
               struct stat st;
               if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                  rename(tmp.c_str(), p.c_str());
               }
               struct timespec pause = {0, 300 * 1000};
               nanosleep(&pause, nullptr);
            }
         });
         Outcome o = Exec(c.tolvik, Words(c));
         stop = true;
         swapper.join();
         EXPECT_NE(o.status, -2) << what << " still ran after 5 s";
         ExpectOutsideUntouched(what);
         if (HasFailure()) {
            return;
         }
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Commands, PlantedNames,
                         ::testing::Range(0, (int)(sizeof kCommands / sizeof kCommands[0])),
                         [](const ::testing::TestParamInfo<int> &info) {
                            return std::string(kCommands[info.param].name);
                         });

}  // namespace
