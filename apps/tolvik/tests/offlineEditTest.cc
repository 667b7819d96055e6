/*
 * tolvik editing a powered-off VM under pressure, as scripts and files from
 * elsewhere put it: many setters at once on one VM, names and values that
 * the loader would refuse, configurations that are no regular file or are
 * too large, a file-size limit on the write-back, and a password on the
 * command line.  The built program runs as child processes in a private
 * world; what counts is the exit status, what it prints and the file left.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file/fileLock.h"
#include "tolvikTestUtil.h"
#include "unicode/unicodeTypes.h"
#include "dictionary/dictionary.h"

extern char **environ;

using tolvikTest::IsolatedEnv;
using tolvikTest::ReadFile;
using tolvikTest::RunProgram;
using tolvikTest::RunResult;
using tolvikTest::TempDir;

namespace {

const char kLockedMessage[] = "Unable to lock configuration file '";

/* TRUE when text is a whole configuration: it loads and has both versions. */
bool LoadsWhole(const std::string &text)
{
   Dictionary *dict = Dictionary_Create();
   MsgList *messages = nullptr;
   bool ok = Dictionary_LoadFromBuffer(dict, text.c_str(), false, STRING_ENCODING_UTF8,
                                       &messages) &&
             !Dictionary_IsUnset(dict, "config.version") &&
             !Dictionary_IsUnset(dict, "virtualHW.version");
   MsgList_Free(messages);
   Dictionary_Free(dict);
   return ok;
}

/* The value of an entry line "name = "value"", or "<absent>". */
std::string ValueOf(const std::string &text, const std::string &name)
{
   std::string head = "\n" + name + " = \"";
   size_t at = ("\n" + text).find(head);
   if (at == std::string::npos) {
      return "<absent>";
   }
   size_t start = at + head.size() - 1;
   return text.substr(start, text.find('"', start) - start);
}

class OfflineEditTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      vm_ = dir_.Write("vm.tqx", ReadFile(NORVANE_TEST_DATA "/tests/fixtures/params.tqx"));
   }

   RunResult Tolvik(const std::vector<std::string> &args)
   {
      return RunProgram(TOLVIK_PATH, args, "", env_.Settings());
   }

   /* The private world in a UTF-8 locale. */
   std::vector<tolvikTest::EnvSetting> Env() const
   {
      std::vector<tolvikTest::EnvSetting> env = env_.Settings();
      env.emplace_back("LC_ALL", "C.UTF-8");
      return env;
   }

   /* A host setting for every later run, in the private host root. */
   void SetHostSetting(const std::string &line)
   {
      std::string root = env_.Settings()[2].second;
      std::filesystem::create_directories(root + "/etc/norvane");
      std::ofstream(root + "/etc/norvane/config", std::ios::app) << line << "\n";
   }

   /* Starts tolvik without forking this (threaded) process: its output
    * goes to the two files. */
   pid_t Start(const std::vector<std::string> &args, const std::string &out,
               const std::string &err)
   {
      std::vector<std::string> env;
      for (char **e = environ; *e != nullptr; e++) {
         std::string s = *e;
         if (s.rfind("HOME=", 0) != 0 && s.rfind("TMPDIR=", 0) != 0 &&
             s.rfind("NORVANE_HOST_ROOT=", 0) != 0) {
            env.push_back(s);
         }
      }
      for (const auto &[name, value] : env_.Settings()) {
         env.push_back(name + "=" + value);
      }
      std::vector<std::string> words = args;
      words.insert(words.begin(), TOLVIK_PATH);
      std::vector<char *> argv, envp;
      for (std::string &w : words) {
         argv.push_back(w.data());
      }
      argv.push_back(nullptr);
      for (std::string &e : env) {
         envp.push_back(e.data());
      }
      envp.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      pid_t pid = -1;
      int rc = posix_spawn(&pid, TOLVIK_PATH, &actions, nullptr, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&actions);
      return rc == 0 ? pid : -1;
   }

   /* The run's wait status, or a kill at the deadline when it hangs. */
   int RunWithin(const std::vector<std::string> &args, const std::string &out,
                 const std::string &err, std::chrono::seconds deadline)
   {
      auto start = std::chrono::steady_clock::now();
      pid_t pid = Start(args, out, err);
      int status = -1;
      while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
         if (std::chrono::steady_clock::now() - start > deadline) {
            kill(pid, SIGKILL);
         }
         usleep(10000);
      }
      return status;
   }

   static int Wait(pid_t pid)
   {
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid) {
         return -1;
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
   }

   IsolatedEnv env_;
   TempDir dir_;
   std::string vm_;
};

/*
 * Eight scripts set keys on one VM at once.  Each run either lands (exit 0,
 * its key in the final file) or fails honestly (exit 255 with the locked
 * message, its key nowhere), and a reader polling the file meanwhile always
 * finds a whole configuration.
 */
TEST_F(OfflineEditTest, ParallelSettersAllLandOrFailWithTheLockedMessage)
{
   constexpr int kWriters = 8;
   constexpr int kRunsEach = 12;
   struct Run {
      std::string key;
      int status = -1;
      std::string err;
   };
   std::vector<std::vector<Run>> runs(kWriters);
   std::atomic<bool> done{false};
   std::atomic<int> reads{0};
   std::atomic<int> broken{0};

   std::thread reader([&] {
      while (!done.load()) {
         if (!LoadsWhole(ReadFile(vm_))) {
            broken++;
         }
         reads++;
      }
   });
   std::vector<std::thread> writers;
   for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
         for (int i = 0; i < kRunsEach; i++) {
            Run run;
            run.key = "writer" + std::to_string(w) + ".run" + std::to_string(i);
            std::string out = dir_.path() + "/" + run.key + ".out";
            std::string err = dir_.path() + "/" + run.key + ".err";
            pid_t pid = Start({vm_, "ConfigParams", "SetEntry", run.key, "v" + run.key}, out,
                              err);
            run.status = Wait(pid);
            run.err = ReadFile(err);
            runs[w].push_back(run);
         }
      });
   }
   for (std::thread &t : writers) {
      t.join();
   }
   done = true;
   reader.join();

   std::string final = ReadFile(vm_);
   EXPECT_TRUE(LoadsWhole(final)) << final;
   EXPECT_EQ(broken.load(), 0) << "of " << reads.load() << " reads";
   EXPECT_GT(reads.load(), 0);
   int landed = 0;
   for (const std::vector<Run> &writer : runs) {
      for (const Run &run : writer) {
         SCOPED_TRACE(run.key);
         if (run.status == 0) {
            landed++;
            EXPECT_EQ(ValueOf(final, run.key), "v" + run.key);
         } else {
            EXPECT_EQ(run.status, 255);
            EXPECT_NE(run.err.find(kLockedMessage + vm_ + "'."), std::string::npos) << run.err;
            EXPECT_EQ(ValueOf(final, run.key), "<absent>");
         }
      }
   }
   EXPECT_GT(landed, 0);
   EXPECT_FALSE(std::filesystem::exists(vm_ + "~"));
   EXPECT_FALSE(std::filesystem::exists(vm_ + ".lck"));
}

/* A holder of the file lock makes setters wait and then fail with the
 * locked message, the file untouched; queries read on without the lock. */
TEST_F(OfflineEditTest, QueriesTakeNoLockAndSettersWaitForIt)
{
   SetHostSetting("zestro.offline.lockWaitMsec = \"300\"");
   std::string before = ReadFile(vm_);
   int error = 0;
   FileLockToken *token = FileLock_Lock(vm_.c_str(), false, 0, &error, nullptr);
   ASSERT_NE(token, nullptr) << error;

   RunResult query = Tolvik({vm_, "ConfigParams", "query", "-f", "json"});
   EXPECT_EQ(query.status, 0) << query.err;
   EXPECT_NE(query.out.find("\"memsize\""), std::string::npos) << query.out;

   RunResult set = Tolvik({vm_, "ConfigParams", "SetEntry", "memsize", "4096"});
   EXPECT_EQ(set.status, 255);
   EXPECT_EQ(set.err.rfind("tolvik: " + std::string(kLockedMessage) + vm_ + "'.\n", 0), 0u)
      << set.err;
   RunResult chipset = Tolvik({vm_, "Chipset", "SetMemSize", "4096"});
   EXPECT_EQ(chipset.status, 255);
   EXPECT_NE(chipset.err.find(kLockedMessage), std::string::npos) << chipset.err;
   EXPECT_EQ(ReadFile(vm_), before);

   ASSERT_TRUE(FileLock_Unlock(token, nullptr, nullptr));
   RunResult after = Tolvik({vm_, "ConfigParams", "SetEntry", "memsize", "4096"});
   EXPECT_EQ(after.status, 0) << after.err;
   EXPECT_EQ(ValueOf(ReadFile(vm_), "memsize"), "4096");
}

/* Names and values that the next load would refuse or drop are refused
 * before anything is written: the file stays byte for byte and loads. */
TEST_F(OfflineEditTest, SetEntryRefusesWhatTheLoaderWouldRefuseOrDrop)
{
   struct Case {
      std::string name;
      std::string value;
   };
   const Case refused[] = {
      {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", "v"},   /* not US-ASCII */
      {"n\xFF", "v"},                                  /* not even UTF-8 */
      {"caf\xC3\xA9.x", "v"},
      {".encoding", "UTF-8"},                           /* metavariables */
      {".foo", "v"},
      {".", "v"},
      {"config.encoding", "ISO-8859-1"},                /* not the file's */
      {"Preferences.Encoding", "windows-1252"},
      {"snapshot.encoding", "no-such-encoding"},
      {"vmlist.encoding", "US-ASCII"},
      {"annotation", "a\xFF" "b"},                        /* value not UTF-8 */
      {"annotation", "\xC3("},
      {"tab\tname", "v"},
   };
   std::string before = ReadFile(vm_);
   for (const Case &c : refused) {
      SCOPED_TRACE(c.name + " = " + c.value);
      RunResult r = RunProgram(TOLVIK_PATH, {vm_, "ConfigParams", "SetEntry", c.name, c.value},
                               "", Env());
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err.rfind("tolvik: The operation failed due to invalid arguments.", 0), 0u)
         << r.err;
      EXPECT_EQ(ReadFile(vm_), before);
   }
   RunResult query = RunProgram(TOLVIK_PATH, {vm_, "ConfigParams", "query"}, "", Env());
   EXPECT_EQ(query.status, 0) << query.err;

   /* What loads back is still taken: the file's own encoding, a UTF-8 value. */
   RunResult encoding =
      RunProgram(TOLVIK_PATH, {vm_, "ConfigParams", "SetEntry", "config.encoding", "utf-8"}, "",
                 Env());
   EXPECT_EQ(encoding.status, 0) << encoding.err;
   RunResult value = RunProgram(
      TOLVIK_PATH, {vm_, "ConfigParams", "SetEntry", "annotation", "\xD0\xBA\xD0\xBB"}, "", Env());
   EXPECT_EQ(value.status, 0) << value.err;
   std::string after = ReadFile(vm_);
   EXPECT_TRUE(LoadsWhole(after)) << after;
   EXPECT_EQ(ValueOf(after, "annotation"), "\xD0\xBA\xD0\xBB");
   RunResult again = RunProgram(TOLVIK_PATH, {vm_, "Chipset", "SetMemSize", "2048"}, "", Env());
   EXPECT_EQ(again.status, 0) << again.err;
}

/* A name the loader reads back, control bytes and all, is one a script can
 * change and remove: configurations from elsewhere may hold such names. */
TEST_F(OfflineEditTest, ANameTheFileHoldsCanBeChangedAndRemoved)
{
   const std::string base = ReadFile(vm_);
   for (const std::string name : {"del\x7Fname", "bell\x07", "esc\x1B[1m"}) {
      SCOPED_TRACE(name);
      dir_.Write("vm.tqx", base + name + " = \"old\"\n");
      RunResult set = Tolvik({vm_, "ConfigParams", "SetEntry", name, "new"});
      EXPECT_EQ(set.status, 0) << set.err;
      EXPECT_EQ(ReadFile(vm_), base + name + " = \"new\"\n");
      RunResult removed = Tolvik({vm_, "ConfigParams", "SetEntry", name, ""});
      EXPECT_EQ(removed.status, 0) << removed.err;
      EXPECT_EQ(ReadFile(vm_), base);
   }
}

/* A configuration path that is a link to /dev/zero or a FIFO with no
 * writer: refused at once with a message that says why, nothing beside it. */
TEST_F(OfflineEditTest, DevicesAndFifosAreRefusedAtOnce)
{
   /* A refusal that waited for the lock first would now outlast the hang
    * deadline below, however loaded the machine. */
   SetHostSetting("zestro.offline.lockWaitMsec = \"600000\"");
   std::string zero = dir_.path() + "/zero.tqx";
   ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
   std::string fifo = dir_.path() + "/fifo.tqx";
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   const std::pair<std::string, std::string> cases[] = {{zero, "/dev/zero"}, {fifo, fifo}};
   for (const auto &[path, shown] : cases) {
      for (const std::vector<std::string> &command :
           {std::vector<std::string>{"ConfigParams", "query"},
            std::vector<std::string>{"ConfigParams", "SetEntry", "a", "b"}}) {
         SCOPED_TRACE(path + " " + command[1]);
         std::vector<std::string> args = command;
         args.insert(args.begin(), path);
         std::string out = dir_.path() + "/out", err = dir_.path() + "/err";
         auto start = std::chrono::steady_clock::now();
         pid_t pid = Start(args, out, err);
         int status = -1;
         /* A hang is ended rather than waited out. */
         while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
               kill(pid, SIGKILL);
            }
            usleep(10000);
         }
         /* A refusal takes milliseconds; a hang or a wait for the lock is
          * ended at the deadline. */
         ASSERT_TRUE(WIFEXITED(status)) << "not refused at once";
         EXPECT_EQ(WEXITSTATUS(status), 255);
         EXPECT_NE(ReadFile(err).find("\"" + shown + "\" is not a regular file."),
                   std::string::npos)
            << ReadFile(err);
      }
   }
   EXPECT_FALSE(std::filesystem::exists("/dev/zero.lck"));
   EXPECT_FALSE(std::filesystem::exists(fifo + ".lck"));
}

/* A FIFO planted as one of the configuration's side files (the snapshot
 * database, the extended configuration, the NVRAM) never blocks a command:
 * it is refused or passed over at once and stays as it was. */
TEST_F(OfflineEditTest, SideFilesThatAreFifosNeverBlock)
{
   struct Case {
      const char *side;
      std::vector<std::string> command;
      int status;
   } cases[] = {
      {"vm.tqsd", {"Snapshot", "query"}, 255},
      {"vm.tqsd", {"Snapshot", "Take", "s1"}, 255},
      {"vm.tqxf", {"Snapshot", "Take", "s1"}, 255},
      {"vm.nvram", {"Snapshot", "Take", "s1"}, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.side) + " " + c.command[1]);
      TempDir vm;
      std::string cfg = vm.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                           "virtualHW.version = \"19\"\nmemsize = \"64\"\n"
                                           "nvram = \"vm.nvram\"\n"
                                           "extendedConfigFile = \"vm.tqxf\"\n");
      std::string fifo = vm.path() + "/" + c.side;
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      std::vector<std::string> args = c.command;
      args.insert(args.begin(), cfg);
      int status = RunWithin(args, vm.path() + "/out", vm.path() + "/err",
                             std::chrono::seconds(20));
      ASSERT_TRUE(WIFEXITED(status)) << "blocked";
      EXPECT_EQ(WEXITSTATUS(status), c.status) << ReadFile(vm.path() + "/err");
      struct stat st;
      ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
   }
}

/* Under a file-size limit the write-back fails with its message and the
 * file stays as it was, with no temporary left beside it. */
TEST_F(OfflineEditTest, AFileSizeLimitFailsTheWriteAndKeepsTheFile)
{
   std::string before = ReadFile(vm_);
   ASSERT_LT(before.size(), 2048u);
   RunResult r = RunProgram("/bin/sh",
                            {"-c", "ulimit -f 4 && exec \"$0\" \"$@\"", TOLVIK_PATH, vm_,
                             "ConfigParams", "SetEntry", "big", std::string(3000, 'x')},
                            "", env_.Settings());
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
   EXPECT_NE(r.err.find("Unable to write TQX file: " + vm_ + "."), std::string::npos) << r.err;
   EXPECT_EQ(ReadFile(vm_), before);
   EXPECT_FALSE(std::filesystem::exists(vm_ + "~"));
}

/* A password on a bad command line is never printed, nor logged. */
TEST_F(OfflineEditTest, ACommandLinePasswordIsNeverPrinted)
{
   const std::string secret = "Pass-Phrase-77";
   const std::vector<std::vector<std::string>> lines = {
      {"--password=" + secret},
      {vm_, "--password=" + secret, "ConfigParams", "query"},
      {vm_, "ConfigParams", "query", "--PASSWORD=" + secret},
      {vm_, "-p" + secret, "Chipset", "query"},
      {vm_, "-p=" + secret},
      {"--password" + secret, vm_},
   };
   for (const std::vector<std::string> &line : lines) {
      SCOPED_TRACE(line[line.size() > 1 ? 1 : 0]);
      RunResult r = Tolvik(line);
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find("Invalid/unrecognized argument \""), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find(secret), std::string::npos);
   }
   for (const auto &file : std::filesystem::recursive_directory_iterator(env_.TmpDir())) {
      if (file.is_regular_file()) {
         EXPECT_EQ(ReadFile(file.path().string()).find(secret), std::string::npos)
            << file.path();
      }
   }
}

/* SetMemSize takes every positive multiple of 4, however large. */
TEST_F(OfflineEditTest, SetMemSizeTakesEveryPositiveMultipleOfFour)
{
   for (const std::string size : {"4", "36", "33538052", "2147483644"}) {
      SCOPED_TRACE(size);
      RunResult r = Tolvik({vm_, "Chipset", "SetMemSize", size});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ValueOf(ReadFile(vm_), "memsize"), size);
   }
   std::string before = ReadFile(vm_);
   for (const std::string size : {"0", "2147483646", "-4", "-2147483648", "4095"}) {
      SCOPED_TRACE(size);
      RunResult r = Tolvik({vm_, "Chipset", "SetMemSize", size});
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "tolvik: Memory (RAM) size (" + size +
                          ") is invalid.\n See 'tolvik Chipset SetMemSize --help'.\n");
   }
   EXPECT_EQ(ReadFile(vm_), before);
}

} // namespace

namespace {

/* Every file under dir with its bytes, sorted by name. */
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string &dir)
{
   std::vector<std::pair<std::string, std::string>> files;
   for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
      std::string kind = entry.is_directory() ? "<dir>" : ReadFile(entry.path().string());
      files.emplace_back(entry.path().string(), kind);
   }
   std::sort(files.begin(), files.end());
   return files;
}

} // namespace

/*
 * A lock directory planted as a link (to a folder elsewhere, or to the VM's
 * own folder) is never followed: the setter fails with the locked message
 * and no file anywhere changes.
 */
TEST_F(OfflineEditTest, ALinkedLockDirectoryChangesNothing)
{
   TempDir elsewhere;
   std::string docs = elsewhere.path() + "/docs";
   std::filesystem::create_directories(docs + "/D00001.lck");
   elsewhere.Write("docs/report.txt", "the user's report\n");
   elsewhere.Write("docs/M00001.lck", "looks like a member, is not one");
   dir_.Write("vm.tqdk", "a disk descriptor\n");
   dir_.Write("vm.tqem", "memory\n");

   for (const std::string &target : {docs, std::string(".")}) {
      SCOPED_TRACE(target);
      std::string lockDir = vm_ + ".lck";
      std::filesystem::remove(lockDir);
      ASSERT_EQ(symlink(target.c_str(), lockDir.c_str()), 0);
      auto outsideBefore = Snapshot(elsewhere.path());
      auto vmBefore = Snapshot(dir_.path());

      RunResult set = Tolvik({vm_, "Chipset", "SetMemSize", "4096"});
      EXPECT_EQ(set.status, 255);
      EXPECT_EQ(set.err.rfind("tolvik: " + std::string(kLockedMessage) + vm_ + "'.\n", 0), 0u)
         << set.err;
      EXPECT_EQ(Snapshot(elsewhere.path()), outsideBefore);
      EXPECT_EQ(Snapshot(dir_.path()), vmBefore);
   }
}

/* A FIFO planted as a member neither hangs a setter nor gets deleted. */
TEST_F(OfflineEditTest, AFifoMemberMakesSettersWaitTheNormalWait)
{
   SetHostSetting("zestro.offline.lockWaitMsec = \"300\"");
   TempDir elsewhere;
   elsewhere.Write("kept.txt", "bytes outside the VM folder\n");
   std::string lockDir = vm_ + ".lck";
   ASSERT_EQ(mkdir(lockDir.c_str(), 0777), 0);
   ASSERT_EQ(mkfifo((lockDir + "/M00001.lck").c_str(), 0666), 0);
   ASSERT_EQ(symlink((elsewhere.path() + "/kept.txt").c_str(),
                     (lockDir + "/M00002.lck").c_str()),
             0);
   std::string before = ReadFile(vm_);

   RunResult set = Tolvik({vm_, "ConfigParams", "SetEntry", "memsize", "4096"});
   EXPECT_EQ(set.status, 255);
   EXPECT_EQ(set.err.rfind("tolvik: " + std::string(kLockedMessage) + vm_ + "'.\n", 0), 0u)
      << set.err;
   EXPECT_EQ(ReadFile(vm_), before);
   EXPECT_EQ(ReadFile(elsewhere.path() + "/kept.txt"), "bytes outside the VM folder\n");
   struct stat st;
   ASSERT_EQ(lstat((lockDir + "/M00001.lck").c_str(), &st), 0);
   EXPECT_TRUE(S_ISFIFO(st.st_mode));

   ASSERT_EQ(unlink((lockDir + "/M00001.lck").c_str()), 0);
   ASSERT_EQ(unlink((lockDir + "/M00002.lck").c_str()), 0);
   RunResult after = Tolvik({vm_, "ConfigParams", "SetEntry", "memsize", "4096"});
   EXPECT_EQ(after.status, 0) << after.err;
   EXPECT_EQ(ValueOf(ReadFile(vm_), "memsize"), "4096");
}

/* A number with anything after it is refused, the file left as it was. */
TEST_F(OfflineEditTest, NumbersWithTrailingTextAreRefused)
{
   std::string before = ReadFile(vm_);
   const std::vector<std::vector<std::string>> cases = {
      {"Chipset", "SetMemSize", "4G"},
      {"Chipset", "SetMemSize", "4096MB"},
      {"Chipset", "SetVCpuCount", "2x"},
      {"Ethernet", "SetTransferLatency", "ethernet0", "5x", "5"},
      {"Serial", "SetPresent", "serial0", "1x"},
   };
   for (const auto &c : cases) {
      std::vector<std::string> args = {vm_};
      args.insert(args.end(), c.begin(), c.end());
      SCOPED_TRACE(::testing::PrintToString(args));
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find("Invalid argument: '" + c[c.size() == 5 ? 3 : c.size() - 1] + "'"),
                std::string::npos)
         << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(ReadFile(vm_), before);
   }
}

/* One refusal is one line, however many checks it fails. */
TEST_F(OfflineEditTest, ARefusalPrintsEachLineOnce)
{
   std::string before = ReadFile(vm_);
   RunResult r = Tolvik({vm_, "Serial", "SetBackingInfo", "serial0", "file", "/tmp/out", "x",
                         "client", "client"});
   EXPECT_EQ(r.status, 255);
   const std::string line = "One or more parameters are invalid.";
   size_t first = r.err.find(line);
   ASSERT_NE(first, std::string::npos) << r.err;
   EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << r.err;
   EXPECT_EQ(ReadFile(vm_), before);
}
