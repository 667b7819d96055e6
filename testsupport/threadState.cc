/*
 * Polls a thread's state letter in /proc, keyed by kernel id, yielding the processor between
 * reads.
 */
#include "testsupport/threadState.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace threadtest {

pid_t CurrentTid()
{
   return static_cast<pid_t>(syscall(SYS_gettid));
}

namespace {

/* The state letter of /proc/self/task/<tid>/stat, '\0' when it is gone. */
char StateOf(pid_t tid)
{
   std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   // In "42 (a) b) S 1" the last ')' is followed by a space, so close + 2 lands on S.
   size_t close = text.rfind(')');   // the command name may hold anything
   if (close == std::string::npos || close + 2 >= text.size()) {
      return '\0';
   }
   return text[close + 2];
}

}  // namespace

bool WaitUntilBlocked(pid_t tid, std::chrono::milliseconds deadline)
{
   auto end = std::chrono::steady_clock::now() + deadline;
   for (;;) {
      char state = StateOf(tid);
      if (state == 'S' || state == 'D') {
         return true;
      }
      // Tested after the state, so even a zero deadline gets one look; an unreadable stat file
      // ends the wait at once.
      if (state == '\0' || std::chrono::steady_clock::now() >= end) {
         return false;
      }
      std::this_thread::yield();
   }
}

}  // namespace threadtest
