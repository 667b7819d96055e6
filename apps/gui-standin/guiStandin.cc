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
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char **argv)
{
   if (argc < 2) {
      fprintf(stderr, "gui-standin: no configuration path\n");
      return 1;
   }
   std::string path = argv[argc - 1];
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
