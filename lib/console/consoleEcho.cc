#include "console/consoleEcho.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kTermSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr size_t kTermSignalCount = sizeof kTermSignals / sizeof kTermSignals[0];

int gEchoOffFd = -1;
struct termios gSaved;
struct sigaction gSavedActions[kTermSignalCount];
volatile sig_atomic_t gInterrupted = 0;

void PutBackHandlers()
{
   for (size_t i = 0; i < kTermSignalCount; i++) {
      sigaction(kTermSignals[i], &gSavedActions[i], nullptr);
   }
}

void RestoreAndRaise(int sig)
{
   if (gEchoOffFd >= 0) {
      tcsetattr(gEchoOffFd, TCSAFLUSH, &gSaved);
   }
   gInterrupted = 1;
   for (size_t i = 0; i < kTermSignalCount; i++) {
      if (kTermSignals[i] == sig) {
         sigaction(sig, &gSavedActions[i], nullptr);
      }
   }
   raise(sig);
}

}  // namespace

extern "C" {

int ConsoleEcho_Off(int fd, unsigned int clearFlags)
{
   struct termios saved;
   if (tcgetattr(fd, &saved) != 0) {
      return CONSOLE_ECHO_NO_ATTRS;
   }
   gSaved = saved;
   struct termios quiet = saved;
   quiet.c_lflag &= ~(tcflag_t)clearFlags;
   gInterrupted = 0;
   gEchoOffFd = fd;
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_handler = RestoreAndRaise;
   sigemptyset(&action.sa_mask);
   for (size_t i = 0; i < kTermSignalCount; i++) {
      sigaction(kTermSignals[i], &action, &gSavedActions[i]);
   }
   if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
      gEchoOffFd = -1;
      PutBackHandlers();
      return CONSOLE_ECHO_NOT_SET;
   }
   return CONSOLE_ECHO_OK;
}

bool ConsoleEcho_Restore(void)
{
   bool ok = gEchoOffFd < 0 || tcsetattr(gEchoOffFd, TCSAFLUSH, &gSaved) == 0;
   gEchoOffFd = -1;
   PutBackHandlers();
   return ok;
}

ssize_t ConsoleEcho_ReadLine(int fd, char *buffer, size_t size)
{
   size_t length = 0;
   bool any = false;
   char c = 0;
   for (;;) {
      ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR && !gInterrupted) {
         continue;
      }
      if (n < 0 || (n == 0 && !any)) {
         explicit_bzero(buffer, size);
         return -1;
      }
      if (n == 0) {
         break;
      }
      any = true;
      if (c == '\n') {
         break;
      }
      if (length + 1 < size) {
         buffer[length++] = c;
      }
   }
   c = 0;
   buffer[length] = '\0';
   return (ssize_t)length;
}

}  // extern "C"
