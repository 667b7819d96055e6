/*
 * Local connections: finding a VM's socket directory, connecting with the
 * peer checks, passing descriptors, and the serving side a VM process runs.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "asyncsocket/fdPass.h"
#include "connect/connect.h"
#include "core/scopeGuard.h"
#include "crypto/crypto.h"
#include "file/file.h"
#include "log/log.h"
#include "system/hostinfo.h"
#include "system/hostPath.h"
#include "system/posix.h"
#include "preferences/preference.h"

struct CnxConnection {
   int fd;
};

namespace {

using norvane::ErrnoKeeper;
using norvane::FdGuard;

void
CloseKeepErrno(int fd)
{
   ErrnoKeeper keep;
   close(fd);
}

std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "";
   free(s);
   return out;
}

/*
 * Whether the run directory may hold the link of the VM whose configuration
 * has the real path real.  Each entry named as a link is named (64
 * lower-case hexadecimal digits) leads, when it is a VM process's link, to
 * a socket directory whose "configFile" names that VM's configuration (the
 * VM makes it before the link): only an entry that leads elsewhere, for
 * certain, is not ours.  Without a possible one, and so when no VM runs,
 * the link is absent, and its name, a digest that would load the crypto
 * library into an offline command, need not be computed.  A directory that
 * cannot be read may hold it.
 */
bool
MayHoldRunLink(const std::string &run, const std::string &real)
{
   DIR *dir = opendir(run.c_str());
   if (dir == nullptr) {
      return true;
   }
   bool possible = false;
   while (!possible) {
      errno = 0;
      struct dirent *entry = readdir(dir);
      if (entry == nullptr) {
         possible = errno != 0;
         break;
      }
      const char *name = entry->d_name;
      size_t n = 0;
      while (n < 2 * CRYPTO_NAME_SHA256_SIZE &&
             ((name[n] >= '0' && name[n] <= '9') || (name[n] >= 'a' && name[n] <= 'f'))) {
         n++;
      }
      if (n != 2 * CRYPTO_NAME_SHA256_SIZE || name[n] != '\0') {
         continue;
      }
      std::string target = Take(Posix_ReadLink((run + "/" + name).c_str()));
      std::string named = target.empty() || target[0] != '/'
                             ? std::string()
                             : Take(Posix_ReadLink((target + "/" CNX_CONFIG_FILE_LINK).c_str()));
      possible = named.empty() || named[0] != '/' || named == real;
   }
   closedir(dir);
   return possible;
}

std::string
RunDirectory()
{
   return Take(HostPath_Get(CNX_RUN_DIRECTORY));
}

int64_t
NowMs()
{
   return (int64_t)(Hostinfo_SystemTimerNS() / 1000000);
}

int
Remaining(int64_t deadline)
{
   int64_t left = deadline - NowMs();
   return left > 0 ? (int)left : 0;
}

/* Waits for events on fd until the deadline; TRUE when they came. */
bool
WaitFor(int fd, short events, int64_t deadline)
{
   for (;;) {
      struct pollfd p = {fd, events, 0};
      int n = poll(&p, 1, Remaining(deadline));
      if (n > 0) {
         return true;
      }
      if (n == 0) {
         errno = ETIMEDOUT;
         return false;
      }
      if (errno != EINTR) {
         return false;
      }
   }
}

/* The longest path a socket address holds: sun_path keeps its terminator. */
constexpr size_t kAddressPathMax = sizeof(((struct sockaddr_un *)nullptr)->sun_path) - 1;

/* Why this thread's last address could not be made (Cnx_ErrorText). */
thread_local std::string tAddressError;

/*
 * The address of the socket leaf in folder, whose open handle is folderFd
 * (-1 when the caller holds none).  A path that fits is used as it is.  A
 * longer one is reached as "/proc/self/fd/<folderFd>/<leaf>": the kernel
 * resolves the handle's entry to the folder the handle holds open, whatever
 * the length of that folder's path, and binds or connects the leaf there,
 * so the private folder, the sockets' modes and the peer checks stay as
 * they are.  The handle stays open across the one bind or connect that uses
 * the address, so the number cannot name another folder meanwhile; nothing
 * else is shared, where changing directory to the folder and using the
 * leaf alone would move the working directory under every other thread.
 * This is the kernel's own /proc, not the host-path seam's: a root prefix
 * holds none of this process's descriptors.  Where neither form fits, errno
 * is ENAMETOOLONG and the reason names the path, its length and the limit.
 */
bool
FillAddress(const std::string &folder, int folderFd, const std::string &leaf,
            struct sockaddr_un *addr)
{
   memset(addr, 0, sizeof *addr);
   addr->sun_family = AF_UNIX;
   tAddressError.clear();
   std::string path = folder + "/" + leaf;
   std::string use = path;
   if (path.size() > kAddressPathMax) {
      std::string handle = "/proc/self/fd/" + std::to_string(folderFd);
      use = handle + "/" + leaf;
      struct stat viaProc, held;
      bool procNamesFolder = folderFd >= 0 && stat(handle.c_str(), &viaProc) == 0 &&
                             fstat(folderFd, &held) == 0 && viaProc.st_dev == held.st_dev &&
                             viaProc.st_ino == held.st_ino;
      if (!procNamesFolder || use.size() > kAddressPathMax) {
         std::string why;
         if (folderFd >= 0 && !procNamesFolder) {
            why = ", and /proc/self/fd, which would name it through its folder's handle, is "
                  "not there";
         } else if (folderFd >= 0) {
            why = ", and through its folder's handle it is \"" + use + "\" (" +
                  std::to_string(use.size()) + " bytes)";
         }
         tAddressError = "the socket path \"" + path + "\" is " + std::to_string(path.size()) +
                         " bytes long; a socket address holds at most " +
                         std::to_string(kAddressPathMax) + why;
         Log("CNX: %s\n", tAddressError.c_str());
         errno = ENAMETOOLONG;
         return false;
      }
   }
   memcpy(addr->sun_path, use.c_str(), use.size() + 1);
   return true;
}

/* The peer must run as us or as root; its process id comes back. */
bool
CheckPeer(int fd, pid_t *pid)
{
   struct ucred cred;
   socklen_t len = sizeof cred;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return false;
   }
   if (cred.uid != geteuid() && cred.uid != 0) {
      Warning("CNX: peer of descriptor %d runs as user %u; refused\n", fd, (unsigned)cred.uid);
      errno = EPERM;
      return false;
   }
   if (pid != nullptr) {
      *pid = cred.pid;
   }
   return true;
}

bool
ValidWordChar(uint8_t c)
{
   return c > ' ' && c < 0x7f;
}

/*
 * The serving process's socket folder.  dirFd is a handle of it, opened
 * when it is made and closed when it is removed, that holds the folder's
 * lock: another process that finds the folder's lock free knows that the
 * process that made it has ended (the kernel drops a lock with its holder),
 * without a process id that may have been reused.
 */
struct ServingState {
   std::mutex lock;
   std::string dir;
   std::string link;
   int dirFd = -1;
};

ServingState &Serving()
{
   static ServingState s;
   return s;
}

bool
ValidSocketName(const char *name)
{
   return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr;
}

std::string
SocketPath(const char *name)
{
   ServingState &s = Serving();
   std::lock_guard<std::mutex> hold(s.lock);
   if (s.dir.empty() || !ValidSocketName(name)) {
      return "";
   }
   return s.dir + "/" + name + CNX_SOCKET_SUFFIX;
}

/*
 * The serving folder and a handle of it of the caller's own: a duplicate,
 * so that a removal on another thread cannot give the number to another
 * file while the caller binds through it.  FALSE with errno.
 */
bool
ServingFolder(std::string *dir, FdGuard *fd)
{
   ServingState &s = Serving();
   std::lock_guard<std::mutex> hold(s.lock);
   if (s.dir.empty() || s.dirFd < 0) {
      errno = EINVAL;
      return false;
   }
   *fd->Out() = fcntl(s.dirFd, F_DUPFD_CLOEXEC, 0);
   if (fd->Get() < 0) {
      return false;
   }
   *dir = s.dir;
   return true;
}

bool
IsSocket(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

/*
 * Removes what a VM process leaves in its socket folder, its sockets and
 * its "configFile" link, then the folder; anything else keeps the folder
 * (and the log says so).
 */
void
ClearSocketFolder(const std::string &dir)
{
   char **names = nullptr;
   int count = File_ListDirectory(dir.c_str(), &names);
   for (int i = 0; i < count; i++) {
      std::string path = dir + "/" + names[i];
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 &&
          (S_ISSOCK(st.st_mode) ||
           (S_ISLNK(st.st_mode) && strcmp(names[i], CNX_CONFIG_FILE_LINK) == 0))) {
         unlink(path.c_str());
      }
      free(names[i]);
   }
   free(names);
   if (rmdir(dir.c_str()) != 0) {
      Log("CNX: socket directory \"%s\" left behind: %s\n", dir.c_str(), strerror(errno));
   }
}

/* Whether a socket in the folder held by dirFd takes a connection: one that
 * refuses, or is gone, has no listener left. */
bool
SocketAnswers(const std::string &dir, int dirFd, const std::string &leaf)
{
   struct sockaddr_un addr;
   if (!FillAddress(dir, dirFd, leaf, &addr)) {
      return true;   // not known to be dead
   }
   FdGuard fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
   if (fd.Get() < 0) {
      return true;
   }
   if (connect(fd.Get(), (struct sockaddr *)&addr, sizeof addr) == 0) {
      return true;
   }
   return errno != ECONNREFUSED && errno != ENOENT;
}

/*
 * Whether target, which a run-directory link of ours for the configuration
 * real names, is the socket folder of a VM process that has ended, so that
 * it may go: a folder "tqx-*" right in the run directory, a real directory
 * of ours that nobody else may enter, whose "configFile" names that
 * configuration, whose lock nobody holds (a serving process holds it while
 * the folder is in use) and none of whose sockets takes a connection (for a
 * process that takes no lock).  On TRUE *held keeps the folder's lock.
 */
bool
IsEndedSocketFolder(const std::string &run, const std::string &target, const std::string &real,
                    FdGuard *held)
{
   std::string prefix = run + "/tqx-";
   if (target.compare(0, prefix.size(), prefix) != 0 ||
       target.find('/', prefix.size()) != std::string::npos) {
      return false;
   }
   struct stat st, opened;
   if (lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
       (st.st_mode & 077) != 0) {
      return false;
   }
   if (Take(Posix_ReadLink((target + "/" CNX_CONFIG_FILE_LINK).c_str())) != real) {
      return false;
   }
   FdGuard fd(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
   if (fd.Get() < 0 || fstat(fd.Get(), &opened) != 0 || opened.st_dev != st.st_dev ||
       opened.st_ino != st.st_ino || flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      return false;
   }
   char **names = nullptr;
   int count = File_ListDirectory(target.c_str(), &names);
   bool answers = count < 0;
   for (int i = 0; i < count; i++) {
      struct stat entry;
      if (!answers && fstatat(fd.Get(), names[i], &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISSOCK(entry.st_mode)) {
         answers = SocketAnswers(target, fd.Get(), names[i]);
      }
      free(names[i]);
   }
   free(names);
   if (answers) {
      return false;
   }
   *held->Out() = fd.Release();
   return true;
}

} // namespace

extern "C" {

void
CnxMsg_FormatPid(uint32_t pid, uint8_t *out)
{
   for (int i = 0; i < CNX_PID_ANSWER_SIZE; i++) {
      out[i] = (uint8_t)(pid >> (8 * i));
   }
}

bool
CnxMsg_ParsePid(const uint8_t *bytes, size_t len, uint32_t *pid)
{
   if (bytes == nullptr || len != CNX_PID_ANSWER_SIZE) {
      return false;
   }
   uint32_t v = 0;
   for (int i = 0; i < CNX_PID_ANSWER_SIZE; i++) {
      v |= (uint32_t)bytes[i] << (8 * i);
   }
   if (v == 0 || v > (uint32_t)INT32_MAX) {
      return false;
   }
   *pid = v;
   return true;
}

size_t
CnxMsg_FormatPass(const char *word, uint8_t *out, size_t outSize)
{
   size_t n = word != nullptr ? strlen(word) : 0;
   if (n == 0 || n > CNX_TYPE_WORD_MAX || outSize < n + 1) {
      return 0;
   }
   for (size_t i = 0; i < n; i++) {
      if (!ValidWordChar((uint8_t)word[i])) {
         return 0;
      }
   }
   out[0] = (uint8_t)n;
   memcpy(out + 1, word, n);
   return n + 1;
}

int
CnxMsg_ParsePass(const uint8_t *bytes, size_t len, char *word, size_t wordSize)
{
   if (len == 0) {
      return 0;
   }
   size_t n = bytes[0];
   if (n == 0 || n > CNX_TYPE_WORD_MAX || wordSize < n + 1) {
      return -1;
   }
   size_t have = len - 1 < n ? len - 1 : n;
   for (size_t i = 0; i < have; i++) {
      if (!ValidWordChar(bytes[1 + i])) {
         return -1;
      }
   }
   if (have < n) {
      return 0;
   }
   memcpy(word, bytes + 1, n);
   word[n] = '\0';
   return (int)(n + 1);
}

char *
CnxUnix_RunLinkName(const char *configPath)
{
   if (configPath == nullptr) {
      errno = EINVAL;
      return nullptr;
   }
   char *real = Posix_RealPath(configPath);
   if (real == nullptr) {
      return nullptr;
   }
   uint8_t digest[CRYPTO_NAME_SHA256_SIZE];
   CryptoError err = CryptoHash_NameSHA256(real, strlen(real), digest);
   free(real);
   if (err != CRYPTO_ERROR_SUCCESS) {
      errno = EIO;
      return nullptr;
   }
   char *hex = (char *)malloc(2 * sizeof digest + 1);
   if (hex == nullptr) {
      return nullptr;
   }
   for (size_t i = 0; i < sizeof digest; i++) {
      snprintf(hex + 2 * i, 3, "%02x", digest[i]);
   }
   return hex;
}

char *
CnxUnix_SocketDirectory(const char *configPath)
{
   /*
    * No run directory, or none that can hold this VM's link (no VM runs
    * here, or only others): the answer is the link's own "absent" without
    * naming the link, whose digest would load the crypto library into
    * every offline command.  A path that does not resolve keeps its own
    * error.
    */
   std::string run = RunDirectory();
   struct stat st;
   bool present = lstat(run.c_str(), &st) == 0;
   if (configPath != nullptr && ((!present && errno == ENOENT) || (present && S_ISDIR(st.st_mode)))) {
      char *real = Posix_RealPath(configPath);
      if (real == nullptr) {
         return nullptr;
      }
      std::string path = Take(real);
      if (!present || !MayHoldRunLink(run, path)) {
         errno = ENOENT;
         return nullptr;
      }
   }
   char *hex = CnxUnix_RunLinkName(configPath);
   if (hex == nullptr) {
      return nullptr;
   }
   std::string link = run + "/" + Take(hex);
   if (lstat(link.c_str(), &st) != 0) {
      return nullptr;
   }
   if (!S_ISLNK(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) {
      Warning("CNX: \"%s\" is not a link of ours; not followed\n", link.c_str());
      errno = EPERM;
      return nullptr;
   }
   uid_t owner = st.st_uid;
   std::string target = Take(Posix_ReadLink(link.c_str()));
   if (target.empty() || target[0] != '/') {
      errno = target.empty() ? errno : EPERM;
      return nullptr;
   }
   if (lstat(target.c_str(), &st) != 0) {
      return nullptr;
   }
   if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      Warning("CNX: socket directory \"%s\" is not a private directory of the link's owner\n",
              target.c_str());
      errno = EPERM;
      return nullptr;
   }
   return strdup(target.c_str());
}

bool
CnxUnixConfigFilePath(const char *directory, char **path)
{
   if (directory == nullptr || path == nullptr) {
      return false;
   }
   return asprintf(path, "%s/%s", directory, CNX_CONFIG_FILE_LINK) >= 0;
}

int
CnxUnix_Connect(const char *configPath, const char *socketName)
{
   if (!ValidSocketName(socketName)) {
      errno = EINVAL;
      return -1;
   }
   char *found = CnxUnix_SocketDirectory(configPath);
   if (found == nullptr) {
      return -1;
   }
   std::string dir = Take(found);
   /* A folder whose path leaves no room for the name is reached through a
    * handle of it (FillAddress), held until connect has resolved it. */
   FdGuard dirFd;
   if (dir.size() + 1 + strlen(socketName) > kAddressPathMax) {
      *dirFd.Out() = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dirFd.Get() < 0) {
         return -1;
      }
   }
   struct sockaddr_un addr;
   if (!FillAddress(dir, dirFd.Get(), socketName, &addr)) {
      return -1;
   }
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0 && errno != EINPROGRESS) {
      CloseKeepErrno(fd);
      return -1;
   }
   return fd;
}

int
CnxUnixConnectToSocket(const char *configPath, const char *socketName, int timeoutMs)
{
   int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
   int fd = CnxUnix_Connect(configPath, socketName);
   if (fd < 0) {
      return -1;
   }
   int soError = 0;
   socklen_t len = sizeof soError;
   if (!WaitFor(fd, POLLOUT, deadline) ||
       getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
      if (soError != 0) {
         errno = soError;
      }
      CloseKeepErrno(fd);
      return -1;
   }
   pid_t peerPid = 0;
   if (!CheckPeer(fd, &peerPid)) {
      CloseKeepErrno(fd);
      return -1;
   }
   uint8_t answer[CNX_PID_ANSWER_SIZE];
   size_t got = 0;
   while (got < sizeof answer) {
      if (!WaitFor(fd, POLLIN, deadline)) {
         break;
      }
      ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      got += (size_t)n;
   }
   if (got < sizeof answer) {
      Log("CNX: no process id from \"%s\" within %d ms\n", socketName, timeoutMs);
      close(fd);
      return -2;
   }
   uint32_t pid = 0;
   if (!CnxMsg_ParsePid(answer, sizeof answer, &pid) || pid != (uint32_t)peerPid) {
      Warning("CNX: \"%s\" announced process %u, but is process %d; refused\n", socketName,
              (unsigned)pid, (int)peerPid);
      close(fd);
      errno = EPERM;
      return -1;
   }
   return fd;
}

bool
CnxSocketPair(int fds[2])
{
   return socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0;
}

int
CnxUnix_PassFD(int sock, int fd, const char *typeWord)
{
   uint8_t msg[1 + CNX_TYPE_WORD_MAX];
   size_t len = CnxMsg_FormatPass(typeWord, msg, sizeof msg);
   if (len == 0 || fd < 0) {
      errno = EINVAL;
      return -1;
   }
   int64_t deadline = NowMs() + Preference_GetLong(CNX_CONNECT_LOCAL_TIMEOUT_DEFAULT_MS,
                                                   CNX_CONNECT_LOCAL_TIMEOUT_KEY);
   for (;;) {
      ssize_t n = FdPass_Send(sock, msg, len, fd);
      if (n == (ssize_t)len) {
         return 0;
      }
      if (n >= 0) {
         errno = EIO;   // the descriptor went with a partial word
         return -1;
      }
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(sock, POLLOUT, deadline)) {
         return -1;
      }
   }
}

int
CnxUnix_RecvFD(int sock, int timeoutMs, char *word, size_t wordSize, int *fd)
{
   int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
   uint8_t msg[1 + CNX_TYPE_WORD_MAX];
   size_t got = 0;
   int passed = -1;
   int parsed = 0;
   while (parsed == 0) {
      if (!WaitFor(sock, POLLIN, deadline)) {
         break;
      }
      size_t want = got == 0 ? 1 : (size_t)msg[0] + 1 - got;
      ssize_t n = got == 0 ? FdPass_Recv(sock, msg, 1, &passed)
                           : recv(sock, msg + got, want, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
         continue;
      }
      if (n <= 0) {
         if (n == 0) {
            errno = ECONNRESET;
         }
         break;
      }
      got += (size_t)n;
      parsed = CnxMsg_ParsePass(msg, got, word, wordSize);
   }
   if (parsed <= 0 || passed < 0) {
      if (parsed < 0 || (parsed > 0 && passed < 0)) {
         errno = EBADMSG;
      }
      if (passed >= 0) {
         CloseKeepErrno(passed);
      }
      return -1;
   }
   *fd = passed;
   return 0;
}

int
CnxUtil_ConnectLocal(const char *configPath, const char *name, SSLSock **sock, MsgList **msgs)
{
   if (configPath == nullptr || name == nullptr || sock == nullptr) {
      MsgList_Append(msgs, "@&!*@*@(msg.cnx.local.args)Invalid arguments to a local connection.");
      return CNX_ERROR;
   }
   *sock = nullptr;
   std::string socketName = std::string(name) + CNX_SOCKET_SUFFIX;
   int32_t timeoutMs = Preference_GetLong(CNX_CONNECT_LOCAL_TIMEOUT_DEFAULT_MS,
                                          CNX_CONNECT_LOCAL_TIMEOUT_KEY);
   int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
   int fd;
   for (;;) {
      char *dir = CnxUnix_SocketDirectory(configPath);
      if (dir == nullptr) {
         fd = -1;
         break;
      }
      free(dir);
      fd = CnxUnixConnectToSocket(configPath, socketName.c_str(), Remaining(deadline));
      bool starting = fd == -1 && (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN);
      if (!starting || Remaining(deadline) == 0) {
         break;
      }
      poll(nullptr, 0, Remaining(deadline) < 100 ? Remaining(deadline) : 100);
   }
   if (fd == -2) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.cnx.local.noAnswer)The virtual machine \"%s\" did not answer "
                     "on its socket \"%s\".",
                     configPath, socketName.c_str());
      return CNX_ERROR;
   }
   if (fd < 0) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.cnx.local.connect)Cannot connect to the socket \"%s\" of the "
                     "virtual machine \"%s\": %s.",
                     socketName.c_str(), configPath, Cnx_ErrorText(errno));
      return CNX_ERROR;
   }
   int pair[2];
   if (!CnxSocketPair(pair)) {
      int err = errno;
      close(fd);
      MsgList_Append(msgs, "@&!*@*@(msg.cnx.local.pair)Cannot create a socket pair: %s.",
                     strerror(err));
      return CNX_ERROR;
   }
   int rc = CnxUnix_PassFD(fd, pair[1], "local");
   int err = errno;
   close(fd);
   close(pair[1]);
   if (rc != 0) {
      close(pair[0]);
      MsgList_Append(msgs,
                     "@&!*@*@(msg.cnx.local.pass)Cannot hand a connection to the virtual "
                     "machine \"%s\": %s.",
                     configPath, strerror(err));
      return CNX_ERROR;
   }
   *sock = SSL_New(pair[0], true);
   if (*sock == nullptr) {
      close(pair[0]);
      MsgList_Append(msgs, "@&!*@*@(msg.cnx.local.memory)Not enough memory.");
      return CNX_ERROR;
   }
   return CNX_SUCCESS;
}

bool
Cnx_CreateSocketDirectory(const char *configPath)
{
   char *hex = CnxUnix_RunLinkName(configPath);
   if (hex == nullptr) {
      return false;
   }
   std::string linkName = Take(hex);
   std::string real = Take(Posix_RealPath(configPath));
   std::string run = RunDirectory();
   if (real.empty() || (mkdir(run.c_str(), 0755) != 0 && errno != EEXIST)) {
      return false;
   }
   std::string link = run + "/" + linkName;
   struct stat st;
   std::string replaced;
   if (lstat(link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode) || st.st_uid != geteuid()) {
         Warning("CNX: \"%s\" exists and is not a link of ours\n", link.c_str());
         errno = EEXIST;
         return false;
      }
      replaced = Take(Posix_ReadLink(link.c_str()));
   }
   std::string tmpl = run + "/tqx-XXXXXX";
   if (mkdtemp(&tmpl[0]) == nullptr) {
      return false;
   }
   std::string dir = tmpl;
   std::string cfgLink = dir + "/" + CNX_CONFIG_FILE_LINK;
   std::string tmpLink = run + "/." + linkName + "." + std::to_string(getpid());
   unlink(tmpLink.c_str());
   /* The folder's lock, taken before anyone can find the folder, says to a
    * later start that this process still serves it. */
   FdGuard dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
   if (dirFd.Get() < 0 || flock(dirFd.Get(), LOCK_EX | LOCK_NB) != 0 ||
       symlink(real.c_str(), cfgLink.c_str()) != 0 || symlink(dir.c_str(), tmpLink.c_str()) != 0 ||
       rename(tmpLink.c_str(), link.c_str()) != 0) {
      ErrnoKeeper keep;
      unlink(tmpLink.c_str());
      unlink(cfgLink.c_str());
      rmdir(dir.c_str());
      return false;
   }
   {
      ServingState &s = Serving();
      std::lock_guard<std::mutex> hold(s.lock);
      if (s.dirFd >= 0) {
         close(s.dirFd);
      }
      s.dir = dir;
      s.link = link;
      s.dirFd = dirFd.Release();
   }
   /* The link named the folder of an earlier process of this VM: one that
    * ended (killed, say) leaves it, and it goes now; a live one keeps it. */
   FdGuard ended;
   if (!replaced.empty() && replaced != dir && IsEndedSocketFolder(run, replaced, real, &ended)) {
      ClearSocketFolder(replaced);
   }
   return true;
}

bool
Cnx_RemoveEndedSocketDirectory(const char *configPath)
{
   std::string run = RunDirectory();
   char *resolved = configPath != nullptr ? Posix_RealPath(configPath) : nullptr;
   if (resolved == nullptr) {
      return false;
   }
   std::string real = Take(resolved);
   struct stat st;
   if (lstat(run.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !MayHoldRunLink(run, real)) {
      return true;
   }
   char *hex = CnxUnix_RunLinkName(configPath);
   if (hex == nullptr) {
      return false;
   }
   std::string link = run + "/" + Take(hex);
   if (lstat(link.c_str(), &st) != 0) {
      return errno == ENOENT;
   }
   if (!S_ISLNK(st.st_mode) || st.st_uid != geteuid()) {
      return false;
   }
   std::string target = Take(Posix_ReadLink(link.c_str()));
   FdGuard ended;
   bool gone = !target.empty() && lstat(target.c_str(), &st) != 0 && errno == ENOENT;
   if (!gone && !IsEndedSocketFolder(run, target, real, &ended)) {
      return false;
   }
   if (!gone) {
      ClearSocketFolder(target);
   }
   /* Only the link that still names that folder: a start meanwhile made its own. */
   if (Take(Posix_ReadLink(link.c_str())) == target) {
      unlink(link.c_str());
   }
   return true;
}

void
Cnx_RemoveSocketDirectory(void)
{
   ServingState &s = Serving();
   std::lock_guard<std::mutex> hold(s.lock);
   if (s.dir.empty()) {
      return;
   }
   if (Take(Posix_ReadLink(s.link.c_str())) == s.dir) {
      unlink(s.link.c_str());
   }
   ClearSocketFolder(s.dir);
   if (s.dirFd >= 0) {
      close(s.dirFd);
      s.dirFd = -1;
   }
   s.dir.clear();
   s.link.clear();
}

const char *
Cnx_GetSocketDirectory(void)
{
   ServingState &s = Serving();
   std::lock_guard<std::mutex> hold(s.lock);
   return s.dir.empty() ? nullptr : s.dir.c_str();
}

bool
Cnx_PrepareToListen(const char *name, CnxListener *listener)
{
   if (listener == nullptr) {
      errno = EINVAL;
      return false;
   }
   listener->fd = -1;
   listener->path = nullptr;
   std::string dir;
   FdGuard dirFd;
   if (!ValidSocketName(name) || !ServingFolder(&dir, &dirFd)) {
      errno = EINVAL;
      return false;
   }
   std::string leaf = std::string(name) + CNX_SOCKET_SUFFIX;
   std::string path = dir + "/" + leaf;
   struct sockaddr_un addr;
   if (!FillAddress(dir, dirFd.Get(), leaf, &addr)) {
      return false;
   }
   struct stat st;
   if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
         Warning("CNX: \"%s\" exists and is not a socket\n", path.c_str());
         errno = EEXIST;
         return false;
      }
      unlink(path.c_str());
   }
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return false;
   }
   if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
      CloseKeepErrno(fd);
      return false;
   }
   if (chmod(path.c_str(), 0600) != 0 || listen(fd, CNX_LISTEN_BACKLOG) != 0) {
      ErrnoKeeper keep;
      close(fd);
      unlink(path.c_str());
      return false;
   }
   listener->path = strdup(path.c_str());
   if (listener->path == nullptr) {
      ErrnoKeeper keep;
      close(fd);
      unlink(path.c_str());
      return false;
   }
   listener->fd = fd;
   return true;
}

int
Cnx_GetListenerFd(CnxListener *listener, bool take)
{
   if (listener == nullptr) {
      return -1;
   }
   int fd = listener->fd;
   if (take) {
      listener->fd = -1;
   }
   return fd;
}

void
Cnx_CloseListener(CnxListener *listener)
{
   if (listener == nullptr) {
      return;
   }
   if (listener->fd >= 0) {
      close(listener->fd);
      listener->fd = -1;
   }
   free(listener->path);
   listener->path = nullptr;
}

void
CnxUnlinkFdSocket(const char *name)
{
   std::string path = SocketPath(name);
   if (!path.empty() && IsSocket(path)) {
      unlink(path.c_str());
   }
}

CnxConnection *
Cnx_NewConnection(void)
{
   CnxConnection *cnx = (CnxConnection *)malloc(sizeof *cnx);
   if (cnx != nullptr) {
      cnx->fd = -1;
   }
   return cnx;
}

void
Cnx_FreeConnection(CnxConnection *cnx)
{
   if (cnx == nullptr) {
      return;
   }
   if (cnx->fd >= 0) {
      close(cnx->fd);
   }
   free(cnx);
}

bool
Cnx_Accept(CnxListener *listener, CnxConnection *cnx)
{
   if (listener == nullptr || cnx == nullptr || listener->fd < 0) {
      errno = EINVAL;
      return false;
   }
   int fd;
   do {
      fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0) {
      return false;
   }
   if (!CheckPeer(fd, nullptr)) {
      CloseKeepErrno(fd);
      return false;
   }
   uint8_t answer[CNX_PID_ANSWER_SIZE];
   CnxMsg_FormatPid((uint32_t)getpid(), answer);
   if (send(fd, answer, sizeof answer, MSG_NOSIGNAL) != (ssize_t)sizeof answer) {
      CloseKeepErrno(fd);
      return false;
   }
   if (cnx->fd >= 0) {
      close(cnx->fd);
   }
   cnx->fd = fd;
   return true;
}

int
Cnx_GetFd(CnxConnection *cnx, bool take)
{
   if (cnx == nullptr) {
      return -1;
   }
   int fd = cnx->fd;
   if (take) {
      cnx->fd = -1;
   }
   return fd;
}

const char *
Cnx_ErrorText(int err)
{
   if (err == ENAMETOOLONG && !tAddressError.empty()) {
      return tAddressError.c_str();
   }
   return strerror(err);
}

bool
Cnx_GetUseSSL(const CnxConnection *cnx)
{
   (void)cnx;
   return false;
}

} // extern "C"
