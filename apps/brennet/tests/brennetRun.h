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

   /* A program's start made whole before the fork: its words, this world's
    * environment (its home, temporary folder and host root over the test's
    * own) and its folder.  Between fork and exec a child of a threaded test
    * may make only async-signal-safe calls (no allocation, no setenv), so
    * the child calls Exec alone. */
   class Launch {
   public:
      Launch(const std::string &program, const std::vector<std::string> &args,
             const World &world)
         : program_(program), work_(world.Path("work"))
      {
         words_.push_back(program);
         words_.insert(words_.end(), args.begin(), args.end());
         env_ = {"HOME=" + world.Path("home"), "TMPDIR=" + world.Path("tmp"),
                 "NORVANE_HOST_ROOT=" + world.Path("root")};
         for (char **e = environ; *e != nullptr; e++) {
            std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0 &&
                entry.rfind("NORVANE_HOST_ROOT=", 0) != 0) {
               env_.push_back(entry);
            }
         }
         for (std::string &w : words_) {
            argv_.push_back(w.data());
         }
         argv_.push_back(nullptr);
         for (std::string &e : env_) {
            envp_.push_back(e.data());
         }
         envp_.push_back(nullptr);
      }
      Launch(const Launch &) = delete;
      Launch &operator=(const Launch &) = delete;

      /* In the child: into the world's work folder, then the program. */
      [[noreturn]] void Exec() const
      {
         if (chdir(work_.c_str()) != 0) {
            _exit(126);
         }
         execve(program_.c_str(), argv_.data(), envp_.data());
         _exit(127);
      }

   private:
      std::string program_;
      std::string work_;
      std::vector<std::string> words_;
      std::vector<std::string> env_;
      std::vector<char *> argv_;
      std::vector<char *> envp_;
   };

   /* A child's standard input: kNullInput for /dev/null, kKeepInput for the
    * test's own, else the descriptor. */
   static constexpr int kNullInput = -1;
   static constexpr int kKeepInput = -2;

   /* Starts the program with the arguments in this world, output into files
    * ("stdout<tag>", "stderr<tag>").  The child's pid. */
   pid_t StartProgram(const std::string &program, const std::vector<std::string> &args,
                      int inFd = kNullInput, const std::string &tag = "") const
   {
      Launch launch(program, args, *this);
      const std::string outPath = Path("stdout" + tag);
      const std::string errPath = Path("stderr" + tag);
      pid_t pid = fork();
      if (pid == 0) {
         if (inFd != kKeepInput) {
            dup2(inFd >= 0 ? inFd : open("/dev/null", O_RDONLY), 0);
         }
         dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
         dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
         launch.Exec();
      }
      return pid;
   }

   /* Starts brennet with the arguments; standard input from inFd (or
    * /dev/null), output into files.  The child's pid. */
   pid_t Start(const std::vector<std::string> &args, int inFd = kNullInput,
               const std::string &tag = "") const
   {
      lastPid_ = StartProgram(BRENNET_PATH, args, inFd, tag);
      return lastPid_;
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
