/*
 * A fake running VM for tests of the programs that attach to one: the
 * independent VM process of testsupport/fakeVm.py (its own reading of the
 * socket layout and the transport frames, no product code) started for a
 * VM's configuration, answering by rules, recording every frame it gets.
 *
 *    testsupport::FakeVm vm;
 *    ASSERT_TRUE(vm.Start(configPath, "RPC ConfigParams SetEntry done\n", dir_));
 *    ... run tolvik on configPath ...
 *    EXPECT_TRUE(vm.WaitFor("frame op=RPC seq=0 device=ConfigParams command=SetEntry"));
 *    vm.Stop();   // also at destruction; the sockets and links are gone after it
 *
 * The rules and the record's lines are described at the top of fakeVm.py.
 * The VM's socket directory goes below $NORVANE_HOST_ROOT, as the product's.
 */
#ifndef TESTSUPPORT_FAKEVM_H
#define TESTSUPPORT_FAKEVM_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/eventWait.h"
#include "testsupport/testFiles.h"

namespace testsupport {

class FakeVm {
public:
   FakeVm() = default;
   FakeVm(const FakeVm &) = delete;
   FakeVm &operator=(const FakeVm &) = delete;
   ~FakeVm() { Stop(); }

   /* Starts the fake VM of configPath with these rules; its files go in
    * workDir, its socket directory below hostRoot (the test's own
    * $NORVANE_HOST_ROOT when empty). TRUE once it listens (within ten
    * seconds). */
   bool Start(const std::string &configPath, const std::string &rules,
              const std::string &workDir, const std::string &hostRoot = "")
   {
      Stop();
      static int count = 0;
      std::string base = workDir + "/fakeVm" + std::to_string(count++);
      rules_ = base + ".rules";
      record_ = base + ".record";
      out_ = base + ".out";
      WriteAll(rules_, rules);
      WriteAll(record_, "");
      int in[2];
      if (pipe(in) != 0) {
         return false;
      }
      pid_ = fork();
      if (pid_ == 0) {
         dup2(in[0], 0);
         close(in[0]);
         close(in[1]);
         int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         dup2(out, 1);
         dup2(out, 2);
         if (!hostRoot.empty()) {
            setenv("NORVANE_HOST_ROOT", hostRoot.c_str(), 1);
         }
         std::string script = std::string(NORVANE_TESTSUPPORT_DIR) + "/fakeVm.py";
         execlp("python3", "python3", script.c_str(), configPath.c_str(), rules_.c_str(),
                record_.c_str(), (char *)nullptr);
         _exit(127);
      }
      close(in[0]);
      stdin_ = in[1];
      if (pid_ < 0) {
         Stop();
         return false;
      }
      bool ready = Until([&] { return ReadAll(out_).find("ready") != std::string::npos; },
                         10000);
      if (!ready) {
         ADD_FAILURE() << "the fake VM did not start: " << ReadAll(out_);
         Stop();
      }
      return ready;
   }

   /* Ends it (standard input closed, then waited for); its socket directory
    * and links are removed by then. */
   void Stop()
   {
      if (stdin_ >= 0) {
         close(stdin_);
         stdin_ = -1;
      }
      if (pid_ > 0) {
         if (!Until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
         }
         pid_ = -1;
      }
   }

   pid_t Pid() const { return pid_; }

   /* The record's lines so far. */
   std::vector<std::string> Record() const
   {
      std::vector<std::string> lines;
      std::stringstream in(ReadAll(record_));
      std::string line;
      while (std::getline(in, line)) {
         lines.push_back(line);
      }
      return lines;
   }

   /* Only the "frame" lines, without the word. */
   std::vector<std::string> Frames() const
   {
      std::vector<std::string> out;
      for (const std::string &line : Record()) {
         if (line.compare(0, 6, "frame ") == 0) {
            out.push_back(line.substr(6));
         }
      }
      return out;
   }

   /* TRUE once a line of the record starts with prefix (within ms). */
   bool WaitFor(const std::string &prefix, int ms = testsupport::kEventDeadlineMs) const
   {
      return Until(
         [&] {
            for (const std::string &line : Record()) {
               if (line.compare(0, prefix.size(), prefix) == 0) {
                  return true;
               }
            }
            return false;
         },
         ms);
   }

   /* What the script printed (its errors, if any). */
   std::string Output() const { return ReadAll(out_); }

private:
   template <typename F> static bool Until(F done, int ms)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (!done()) {
         if (std::chrono::steady_clock::now() >= deadline) {
            return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
   }

   pid_t pid_ = -1;
   int stdin_ = -1;
   std::string rules_, record_, out_;
};

} // namespace testsupport

#endif
