// Runs brennet as a child in a private world: its own host root (the
// host-path seam), home, temporary directory, and a preference file that
// sets "tarn.log.fileName", so that a run reads and writes nothing of the
// machine's and its log can be read back.  Each run logs to a file of its
// own (the name holds its pid): runs at the same time that shared one name
// would rotate it away under each other, and a run whose log cannot be
// opened does not start.
#ifndef BRENNET_TESTS_BRENNETRUN_H
#define BRENNET_TESTS_BRENNETRUN_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/testFiles.h"

namespace brennettest {

struct Result {
   std::string out;
   std::string err;
   int status = -1;
};

class World : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      for (const char *sub : {"home", "home/.norvane", "tmp", "root", "root/var",
                              "root/var/run", "root/var/run/norvane", "work"}) {
         mkdir(Path(sub).c_str(), 0700);
      }
      testsupport::WriteAll(Path("home/.norvane/preferences"),
                            "tarn.log.fileName = \"" + Path("tmp/brennet-test-$PID.log") + "\"\n");
   }

   std::string LogPath(pid_t pid) const
   {
      return Path("tmp/brennet-test-" + std::to_string(pid) + ".log");
   }
   /* The log of the run started last. */
   std::string LogPath() const { return LogPath(lastPid_); }
   std::string RunDir() const { return Path("root/var/run/norvane"); }

   void SetChildEnv() const
   {
      setenv("HOME", Path("home").c_str(), 1);
      setenv("TMPDIR", Path("tmp").c_str(), 1);
      setenv("NORVANE_HOST_ROOT", Path("root").c_str(), 1);
      if (chdir(Path("work").c_str()) != 0) {
         _exit(126);
      }
   }

   /* Starts brennet with the arguments; standard input from inFd (or
    * /dev/null), output into files.  The child's pid.  Everything the child
    * needs is made before the fork: between fork and exec a child of a
    * threaded process may only make async-signal-safe calls (no allocation,
    * no setenv). */
   pid_t Start(const std::vector<std::string> &args, int inFd = -1,
               const std::string &tag = "") const
   {
      std::vector<std::string> words = args;
      words.insert(words.begin(), BRENNET_PATH);
      std::vector<char *> argv;
      for (std::string &w : words) {
         argv.push_back(w.data());
      }
      argv.push_back(nullptr);
      std::vector<std::string> env = {"HOME=" + Path("home"), "TMPDIR=" + Path("tmp"),
                                      "NORVANE_HOST_ROOT=" + Path("root")};
      for (char **e = environ; *e != nullptr; e++) {
         std::string entry = *e;
         if (entry.rfind("HOME=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0 &&
             entry.rfind("NORVANE_HOST_ROOT=", 0) != 0) {
            env.push_back(entry);
         }
      }
      std::vector<char *> envp;
      for (std::string &e : env) {
         envp.push_back(e.data());
      }
      envp.push_back(nullptr);
      const std::string work = Path("work");
      const std::string outPath = Path("stdout" + tag);
      const std::string errPath = Path("stderr" + tag);
      pid_t pid = fork();
      if (pid == 0) {
         if (chdir(work.c_str()) != 0) {
            _exit(126);
         }
         int in = inFd >= 0 ? inFd : open("/dev/null", O_RDONLY);
         int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         dup2(in, 0);
         dup2(out, 1);
         dup2(err, 2);
         execve(BRENNET_PATH, argv.data(), envp.data());
         _exit(127);
      }
      lastPid_ = pid;
      return pid;
   }

   Result Finish(pid_t pid, const std::string &tag = "") const
   {
      Result r;
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      r.out = testsupport::ReadAll(Path("stdout" + tag));
      r.err = testsupport::ReadAll(Path("stderr" + tag));
      return r;
   }

   Result Run(const std::vector<std::string> &args) const { return Finish(Start(args)); }

private:
   mutable pid_t lastPid_ = 0;
};

} // namespace brennettest

#endif
