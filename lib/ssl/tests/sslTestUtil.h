/*
 * Helpers of the TLS tests: certificates made with the openssl command at
 * test time (a test CA, a server certificate it signed for "localhost" and
 * 127.0.0.1, the same key's expired twin, a self-signed stranger), child
 * processes with their standard streams on pipes, and loopback listeners
 * on a free port.
 */
#ifndef SSL_TESTS_SSLTESTUTIL_H
#define SSL_TESTS_SSLTESTUTIL_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace ssltest {

struct Certs {
   std::string dir;
   std::string ca, serverCert, serverKey, expiredCert, strangerCert, strangerKey;

   /* Makes everything below dir; FALSE when a command failed. */
   bool Make(const std::string &where)
   {
      dir = where;
      ca = dir + "/ca.pem";
      serverCert = dir + "/server.pem";
      serverKey = dir + "/server.key";
      expiredCert = dir + "/expired.pem";
      strangerCert = dir + "/stranger.pem";
      strangerKey = dir + "/stranger.key";
      const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
      const std::string q = " >/dev/null 2>&1";
      const std::string ext = dir + "/ext.cnf";
      const std::vector<std::string> cmds = {
         "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > '" + ext + "'",
         "openssl req -x509" + ec + "-keyout '" + dir + "/ca.key' -out '" + ca +
            "' -subj /CN=norvane-test-ca -days 2" + q,
         "openssl req" + ec + "-keyout '" + serverKey + "' -out '" + dir +
            "/server.csr' -subj /CN=localhost" + q,
         "openssl x509 -req -in '" + dir + "/server.csr' -CA '" + ca + "' -CAkey '" + dir +
            "/ca.key' -CAcreateserial -days 2 -extfile '" + ext + "' -out '" + serverCert +
            "'" + q,
         "openssl x509 -req -in '" + dir + "/server.csr' -CA '" + ca + "' -CAkey '" + dir +
            "/ca.key' -days -1 -extfile '" + ext + "' -out '" + expiredCert + "'" + q,
         "openssl req -x509" + ec + "-keyout '" + strangerKey + "' -out '" + strangerCert +
            "' -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 2" + q,
      };
      for (const std::string &c : cmds) {
         if (system(c.c_str()) != 0) {
            ADD_FAILURE() << "failed: " << c;
            return false;
         }
      }
      return true;
   }
};

struct Child {
   pid_t pid = -1;
   int in = -1;    // the child's standard input
   int out = -1;   // its standard output and error
};

/* With extraFd >= 0 the child gets that descriptor as its descriptor 3. */
inline Child Spawn(const std::vector<std::string> &args, int extraFd = -1)
{
   Child c;
   int toChild[2], fromChild[2];
   if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      return c;
   }
   posix_spawn_file_actions_t fa;
   posix_spawn_file_actions_init(&fa);
   posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
   posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
   posix_spawn_file_actions_adddup2(&fa, fromChild[1], 2);
   if (extraFd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, extraFd, 3);
   }
   std::vector<char *> argv;
   for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      c.pid = -1;
   }
   posix_spawn_file_actions_destroy(&fa);
   close(toChild[0]);
   close(fromChild[1]);
   c.in = toChild[1];
   c.out = fromChild[0];
   return c;
}

/* Reads the child's output until it holds needle, it ends, or timeoutMs pass. */
inline std::string ReadUntil(int fd, const std::string &needle, int timeoutMs = 20000)
{
   std::string text;
   while (needle.empty() || text.find(needle) == std::string::npos) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) {
         break;
      }
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
         break;
      }
      text.append(buf, (size_t)n);
   }
   return text;
}

/* Closes the child's input and waits for it, killing it when asked. */
inline int Finish(Child &c, bool kill = false)
{
   if (c.in >= 0) {
      close(c.in);
      c.in = -1;
   }
   if (kill && c.pid > 0) {
      ::kill(c.pid, SIGTERM);
   }
   int status = -1;
   if (c.pid > 0) {
      waitpid(c.pid, &status, 0);
      c.pid = -1;
   }
   if (c.out >= 0) {
      close(c.out);
      c.out = -1;
   }
   return status;
}

/* A listening TCP socket on 127.0.0.1 with a port the kernel chose. */
inline int ListenLoopback(int *port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 8) != 0 ||
       getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return -1;
   }
   *port = ntohs(a.sin_port);
   return fd;
}

inline int ConnectLoopback(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   a.sin_port = htons((uint16_t)port);
   if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

/* Reads s_server's output up to its "ACCEPT 127.0.0.1:<port>" line; the port or -1. */
inline int WaitAcceptPort(int fd)
{
   const std::string mark = "ACCEPT 127.0.0.1:";
   std::string text;
   for (;;) {
      size_t at = text.find(mark);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
         return atoi(text.c_str() + at + mark.size());
      }
      std::string more = ReadUntil(fd, "\n");
      if (more.empty()) {
         return -1;
      }
      text += more;
   }
}

} // namespace ssltest

#endif
