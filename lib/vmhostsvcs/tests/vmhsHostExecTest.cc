// A host program under a time-out: how it ended, and that nothing of it
// is left once the call returns.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "testsupport/testFiles.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

struct Calls {
   int count = 0;
   bool answer = true;
};

bool Count(const char *buffer, ssize_t length, void *clientData)
{
   (void)buffer;
   (void)length;
   Calls *calls = static_cast<Calls *>(clientData);
   calls->count++;
   return calls->answer;
}

class VmhsHostExecTest : public testsupport::TempDirTest {};

TEST_F(VmhsHostExecTest, EndsEachProgramTheWayItEndedOrWasKilled)
{
   enum Cb { kNone, kGoOn, kStop };
   struct Case {
      const char *name;
      const char *script;  // nullptr: a program that cannot run
      int timeout;
      Cb cb;
      int kind;
      int code;
      bool timed;  // killed for its silence: within the time-out + 1 s
   } cases[] = {
      {"silent, no callback", "exec sleep 30", 1, kNone, VMHS_EXEC_TIMED_OUT, -1, true},
      {"silent under a callback", "exec sleep 30", 1, kGoOn, VMHS_EXEC_TIMED_OUT, -1, true},
      {"talking under a callback", "for i in 1 2 3 4; do echo x; sleep 1; done", 3, kGoOn,
       VMHS_EXEC_EXITED, 0, false},
      {"callback says stop", "echo hi; exec sleep 30", 10, kStop, VMHS_EXEC_CALLBACK_KILL, -1,
       false},
      {"exit 3", "exit 3", 10, kNone, VMHS_EXEC_EXITED, 3, false},
      {"SIGTERM", "kill -TERM $$", 10, kNone, VMHS_EXEC_SIGNALLED, -1, false},
      {"cannot run", nullptr, 10, kNone, VMHS_EXEC_EXITED, 1, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string pidFile = Path("pid");
      unlink(pidFile.c_str());
      std::string script = std::string("echo $$ > '") + pidFile + "'; " +
                           (c.script != nullptr ? c.script : "");
      char sh[] = "/bin/sh";
      char dashC[] = "-c";
      char *args[] = {sh, dashC, &script[0], nullptr};
      char none[] = "no-such-program";
      char *noArgs[] = {none, nullptr};
      std::string missing = Path("no/such/program");
      Calls calls;
      calls.answer = c.cb != kStop;
      int kind = -1;
      int code = -1;
      auto start = std::chrono::steady_clock::now();
      int ret = VMHSHostExecWithTimeout(c.script != nullptr ? sh : missing.c_str(),
                                        c.script != nullptr ? args : noArgs, nullptr, c.timeout,
                                        c.cb == kNone ? nullptr : Count, &calls, &kind, &code);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
      EXPECT_EQ(ret, 0);
      EXPECT_EQ(kind, c.kind);
      if (c.kind == VMHS_EXEC_EXITED) {
         EXPECT_EQ(code, c.code);
      }
      if (c.timed) {
         EXPECT_GE(ms, c.timeout * 1000);
         EXPECT_LE(ms, (c.timeout + 1) * 1000);
      }
      if (c.cb != kNone) {
         EXPECT_GT(calls.count, 0);
      }
      if (c.script != nullptr) {
         // The program is gone, reaped: not even a zombie of it remains.
         int pid = atoi(filetest::ReadAll(pidFile).c_str());
         ASSERT_GT(pid, 0);
         EXPECT_EQ(kill(pid, 0), -1);
         EXPECT_EQ(errno, ESRCH);
      }
   }
}

}  // namespace
