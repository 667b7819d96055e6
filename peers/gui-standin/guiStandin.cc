/*
 * gui-standin: the graphical program as far as the automation API starts
 * it.  Command line (the API's):
 *    norvane [-q] [--z-order-chill] -x [-W] [-p] [words...] [--fd N] <path>
 *    norvane --reload <path> | --unmount <path>
 * It appends one line per start to "<directory of path>/gui-standin.log":
 * "argv: <word> <word> ..." and, with "--fd N", "fd: length=<n>" (the text
 * read from descriptor N up to EOF is wiped and never logged).  "--reload"
 * and "--unmount" end with 0; otherwise it becomes the VM-process stand-in
 * on path, started alone (no start-up descriptor), paused with "-p"; the
 * password goes on to it over a pipe of its own ("-Y").
 *
 * "norvane --hold <path>" plays the program while it shows the VM: it takes
 * the configuration's exclusive lock, logs "held", and keeps it until an
 * "--unmount" of the same directory asks for it (the holder's pid is in
 * "<directory of path>/gui-standin.pid"); it then logs "released" and ends
 * with 0.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/fileLock.h"

namespace {

/* Reads the descriptor up to EOF (at most 4 KiB, 2 s) into buffer; the
 * length read. */
size_t ReadSecret(int fd, char *buffer, size_t size)
{
   size_t got = 0;
   struct pollfd p = {fd, POLLIN, 0};
   while (got < size && poll(&p, 1, 2000) > 0) {
      ssize_t n = read(fd, buffer + got, size - got);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      got += (size_t)n;
   }
   close(fd);
   return got;
}

/* A pipe holding the secret for the VM process; its read end, or -1. */
int HandOn(const char *secret, size_t length)
{
   int fds[2];
   if (pipe(fds) != 0) {
      return -1;
   }
   ssize_t n = write(fds[1], secret, length);
   close(fds[1]);
   if (n != (ssize_t)length) {
      close(fds[0]);
      return -1;
   }
   return fds[0];
}

void Append(const std::string &logPath, const std::string &line)
{
   int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
   if (fd < 0) {
      return;
   }
   std::string text = line + "\n";
   ssize_t n = write(fd, text.data(), text.size());
   (void)n;
   close(fd);
}

std::string ReadAllOf(const std::string &path)
{
   std::string text;
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return text;
   }
   char buffer[64];
   ssize_t n;
   while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      text.append(buffer, (size_t)n);
   }
   close(fd);
   return text;
}

/* Holds the configuration's lock until asked to let go of it. */
int Hold(const std::string &path, const std::string &logPath, const std::string &pidPath)
{
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGTERM);
   sigaddset(&set, SIGINT);
   sigprocmask(SIG_BLOCK, &set, nullptr);
   int err = 0;
   FileLockToken *token = FileLock_Lock(path.c_str(), false, 0, &err, nullptr);
   if (token == nullptr) {
      Append(logPath, "lock failed: " + std::string(strerror(err)));
      return 1;
   }
   std::string pid = std::to_string(getpid()) + "\n";
   int fd = open(pidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (fd >= 0) {
      ssize_t n = write(fd, pid.data(), pid.size());
      (void)n;
      close(fd);
   }
   Append(logPath, "held");
   int sig = 0;
   sigwait(&set, &sig);
   unlink(pidPath.c_str());
   bool released = FileLock_Unlock(token, &err, nullptr);
   Append(logPath, released ? "released" : "unlock failed: " + std::string(strerror(err)));
   return released ? 0 : 1;
}

/* Asks the holder of the directory, if there is one, to let go. */
void AskHolderToRelease(const std::string &pidPath)
{
   long pid = strtol(ReadAllOf(pidPath).c_str(), nullptr, 10);
   if (pid > 0) {
      kill((pid_t)pid, SIGTERM);
   }
}

}  // namespace

int main(int argc, char **argv)
{
   if (argc < 2) {
      fprintf(stderr, "gui-standin: no configuration path\n");
      return 1;
   }
   /* The API appends "--display=..." after the path when it has no display. */
   int last = argc - 1;
   if (last > 1 && strncmp(argv[last], "--display=", 10) == 0) {
      last--;
   }
   std::string path = argv[last];
   size_t slash = path.rfind('/');
   std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
   std::string logPath = dir + "/gui-standin.log";
   std::string line = "argv:";
   bool paused = false;
   bool control = false;
   int passwordFd = -1;
   for (int i = 0; i < argc; i++) {
      line += std::string(" ") + argv[i];
      if (strcmp(argv[i], "-p") == 0) {
         paused = true;
      } else if (strcmp(argv[i], "--reload") == 0 || strcmp(argv[i], "--unmount") == 0) {
         control = true;
      } else if (strcmp(argv[i], "--fd") == 0 && i + 1 < argc) {
         passwordFd = atoi(argv[i + 1]);
      }
   }
   Append(logPath, line);
   std::string pidPath = dir + "/gui-standin.pid";
   if (argc == 3 && strcmp(argv[1], "--hold") == 0) {
      return Hold(path, logPath, pidPath);
   }
   if (strcmp(argv[1], "--unmount") == 0) {
      AskHolderToRelease(pidPath);
   }
   /* The password opens the VM: it goes on to the VM process over a pipe
    * of its own, and this copy is wiped. */
   int handedOn = -1;
   if (passwordFd >= 0) {
      char secret[4096];
      size_t length = ReadSecret(passwordFd, secret, sizeof secret);
      Append(logPath, "fd: length=" + std::to_string(length));
      if (!control) {
         handedOn = HandOn(secret, length);
      }
      explicit_bzero(secret, sizeof secret);
   }
   if (control) {
      return 0;
   }
   std::vector<char *> args;
   std::string program = NORVANE_TQX_PATH;
   std::string pausedFlag = "-P";
   std::string passwordFlag = "-Y";
   std::string passwordFdText = std::to_string(handedOn);
   args.push_back(program.data());
   if (paused) {
      args.push_back(pausedFlag.data());
   }
   if (handedOn >= 0) {
      args.push_back(passwordFlag.data());
      args.push_back(passwordFdText.data());
   }
   args.push_back(path.data());
   args.push_back(nullptr);
   execv(program.c_str(), args.data());
   Append(logPath, std::string("exec failed: ") + strerror(errno));
   return 127;
}
