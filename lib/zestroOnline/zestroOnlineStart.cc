/*
 * Starting the VM process of a transport handle: the checks through the
 * offline handle, the command line, the descriptors and environment of the
 * child, and the wait for its START frame (the transport's process connect).
 * When the process ends before START, what it wrote on its standard error
 * ("<number> <message>") becomes the error.
 *
 * Every descriptor the parent makes is close-on-exec; the child gets exactly
 * the ones of its map.  The secret is written into its pipe, which holds it
 * whole (at most 256 bytes), and the buffer is wiped.
 */
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineMethod.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "crypto/crypto.h"
#include "keyLocator/keyLocatorCache.h"
#include "core/panic.h"
#include "connect/connect.h"
#include "file/file.h"
#include "log/log.h"
#include "system/hostPath.h"
#include "system/posix.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "productState/productState.h"
#include "zestroTransport/zestroTransport.h"

extern char **environ;

namespace {

/* Longest wait for the standard error of a VM process that ended. */
constexpr int kStderrWaitMs = 2000;
/* Longest wait for a new VM process to take its key cache. */
constexpr int kKeyCacheWriteMs = 10000;

const char kPowerOnFailure[] = "@&!*@*@(msg.poweron.failure)Failed to power on '%s'.";

/*
 * One start waiting for the VM process's START.  The transport completes
 * it exactly once; the timer (if it fires first) only closes the socket,
 * which makes the transport complete it.
 */
struct StartWait {
   ZestroOnline *handle;
   ZestroCallback callback;
   void *clientData;
   std::string configPath;
   int timeoutMs;
   bool timedOut;
};

}  // namespace

int ZestroOnlineStartTimeoutMs(void)
{
   int64_t ms = Preference_GetInt64(ZESTRO_START_TIMEOUT_DEFAULT_MS, ZESTRO_START_TIMEOUT_KEY);
   return ms > 0 && ms <= INT32_MAX / 1000 ? (int)ms : ZESTRO_START_TIMEOUT_DEFAULT_MS;
}

namespace {

void StartTimedOut(void *data)
{
   auto *w = (StartWait *)data;
   w->timedOut = true;
   Log("%s: no start from the VM process of %s within %d ms\n", "ZestroOnlineStartTimeout",
       w->configPath.c_str(), w->timeoutMs);
   ZestroTransport_ClientDisconnect(ZestroOnlineGetTransport(w->handle), ASOCKERR_TIMEOUT);
}

void StartFinished(void *data, const ZestroResult *result)
{
   auto *w = (StartWait *)data;
   Poll_CB_RTimeRemove(StartTimedOut, w, false);
   ZestroResult out;
   Zestro_InitResult(&out);
   Zestro_MergeResult(&out, result);
   if (out.m_status == ZESTRO_STATUS_ERROR) {
      if (w->timedOut) {
         Zestro_SetErrorMsg(&out,
                            "@&!*@*@(msg.zestro.startTimeout)The virtual machine process did "
                            "not start within %d ms.",
                            w->timeoutMs);
      }
      Zestro_SetErrorMsg(&out, kPowerOnFailure, w->configPath.c_str());
   }
   if (w->callback != nullptr) {
      w->callback(w->clientData, &out);
   }
   Zestro_ClearResult(&out);
   ZestroOnline_Release(w->handle);
   delete w;
}

void CloseFd(int *fd)
{
   if (*fd >= 0) {
      close(*fd);
      *fd = -1;
   }
}

const char *KindOf(mode_t mode)
{
   return S_ISLNK(mode)    ? "link"
          : S_ISDIR(mode)  ? "directory"
          : S_ISREG(mode)  ? "file"
          : S_ISSOCK(mode) ? "socket"
          : S_ISFIFO(mode) ? "FIFO"
                           : "special file";
}

/*
 * FALSE when no entry of the run directory could be a VM's name and other
 * than a link of this user: then none is planted whatever this VM's name
 * is, and the name's hash (which loads the crypto library) is spared.
 */
bool RunDirectoryMayHoldPlanted(const std::string &run)
{
   DIR *d = opendir(run.c_str());
   if (d == nullptr) {
      return errno != ENOENT;
   }
   bool may = false;
   uid_t self = geteuid();
   while (!may) {
      errno = 0;
      struct dirent *e = readdir(d);
      if (e == nullptr) {
         may = errno != 0;   // a listing cut short proves nothing
         break;
      }
      size_t length = strlen(e->d_name);
      if (length != 2 * CRYPTO_NAME_SHA256_SIZE ||
          strspn(e->d_name, "0123456789abcdef") != length) {
         continue;
      }
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
         may = errno != ENOENT;
      } else {
         may = !S_ISLNK(st.st_mode) || st.st_uid != self;
      }
   }
   closedir(d);
   return may;
}

/*
 * The VM's entry in the run directory (named by the hash of its
 * configuration's path, which every client and the VM process compute
 * alike) must be absent or a link of this user.  Anything else there was
 * put by someone else: it is never followed, and the start says what it is
 * and whose, instead of the VM process failing on it with a code that reads
 * as no memory.  TRUE when the entry is planted (the line is in result).
 */
bool RunEntryPlanted(const std::string &configPath, ZestroResult *result)
{
   char *run = HostPath_Get(CNX_RUN_DIRECTORY);
   std::string runDir = run != nullptr ? run : CNX_RUN_DIRECTORY;
   free(run);
   if (!RunDirectoryMayHoldPlanted(runDir)) {
      return false;
   }
   char *hex = CnxUnix_RunLinkName(configPath.c_str());
   if (hex == nullptr) {
      return false;   // the VM process reports what is wrong with the path
   }
   std::string entry = runDir + "/" + hex;
   free(hex);
   struct stat st;
   if (lstat(entry.c_str(), &st) != 0 || (S_ISLNK(st.st_mode) && st.st_uid == geteuid())) {
      return false;
   }
   std::string owner = std::to_string((unsigned)st.st_uid);
   struct passwd pw;
   struct passwd *found = nullptr;
   std::vector<char> buf(8192);
   if (getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      owner = std::string(found->pw_name) + " (uid " + owner + ")";
   } else {
      owner = "uid " + owner;
   }
   Log("%s: run-directory entry %s is a %s of %s; not used\n", "ZestroExecTQXExCommon",
       entry.c_str(), KindOf(st.st_mode), owner.c_str());
   Zestro_SetErrorMsg(result,
                      "@&!*@*@(msg.zestro.forkexec.runEntry)The run-directory entry \"%s\" of "
                      "this virtual machine is a %s of %s, not a link of this user; it is not "
                      "used.",
                      entry.c_str(), KindOf(st.st_mode), owner.c_str());
   return true;
}

void AppendSystemError(ZestroResult *result, const char *what, int err)
{
   Log("%s: %s (%d): %s\n", "ZestroExecTQXExCommon", what, err, strerror(err));
   Zestro_AppendErrorText(result, strerror(err));
}

/* name=value replaces the first entry of name, or is appended; no value
 * removes it (the last entry takes its place).  The entries point into the
 * caller's environment; only the ones made here are kept, in owned. */
void EnvSet(std::vector<char *> &env, std::deque<std::string> &owned, const char *name,
            const char *value)
{
   size_t length = strlen(name);
   for (size_t i = 0; i < env.size(); i++) {
      if (strncmp(env[i], name, length) == 0 && env[i][length] == '=') {
         if (value != nullptr) {
            owned.push_back(std::string(name) + "=" + value);
            env[i] = owned.back().data();
         } else {
            env[i] = env.back();
            env.pop_back();
         }
         return;
      }
   }
   if (value != nullptr) {
      owned.push_back(std::string(name) + "=" + value);
      env.push_back(owned.back().data());
   }
}

/* Writes the exported key cache into the child's pipe, within a deadline:
 * the child reads it whole before anything else.  FALSE with errno. */
bool WriteKeyCache(int fd, const char *text, size_t length)
{
   sigset_t pipeSig, old;
   sigemptyset(&pipeSig);
   sigaddset(&pipeSig, SIGPIPE);
   pthread_sigmask(SIG_BLOCK, &pipeSig, &old);
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeyCacheWriteMs);
   size_t done = 0;
   int err = 0;
   while (done < length) {
      ssize_t n = write(fd, text + done, length - done);
      if (n > 0) {
         done += (size_t)n;
         continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
         err = errno;
         break;
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
      struct pollfd p = {fd, POLLOUT, 0};
      if (left <= 0 || poll(&p, 1, left) == 0) {
         err = ETIMEDOUT;
         break;
      }
   }
   if (err == EPIPE) {
      /* The SIGPIPE the write raised is ours to take, not the process's. */
      struct timespec zero = {0, 0};
      sigtimedwait(&pipeSig, nullptr, &zero);
   }
   pthread_sigmask(SIG_SETMASK, &old, nullptr);
   errno = err;
   return err == 0;
}

/* The key cache as a secret buffer; FALSE (logged) when it cannot be had. */
bool ExportKeyCache(KeyLocatorState *state, char **text, size_t *length)
{
   KeyLocatorError err = KeyLocatorState_ExportCache(state, text, length);
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      Log("KeyLocatorState export failure: %d\n", (int)err);
      return false;
   }
   return true;
}

const char kKeyExportFailure[] =
   "@&!*@*@(msg.zestro.forkexec.keyLocatorStateExport)KeyLocatorState export failure";

}  // namespace

extern "C" {

bool ZestroExecTQXExCommon(const ZestroExecArgs *args, int *sockOut, FileIODescriptor *errOut,
                           int32_t *pidOut, ZestroResult *result)
{
   int dirFd = -1, devNull = -1, errPipe[2] = {-1, -1}, pair[2] = {-1, -1};
   int secretPipe[2] = {-1, -1}, keyPipe[2] = {-1, -1};
   char *keyText = nullptr;
   size_t keyLength = 0;
   bool ok = false;
   bool withKeys = args->keyState != nullptr && strcmp(args->kind, "transport") == 0;
   std::string configPath = args->configPath != nullptr ? args->configPath : "";
   std::string absPath = configPath;
   if (!args->configPathResolved || configPath.empty()) {
      char *abs = File_FullPath(configPath.c_str());
      if (abs != nullptr) {
         absPath = abs;
      }
      free(abs);
   }
   std::string dir = absPath.substr(0, absPath.rfind('/') == std::string::npos
                                          ? 0
                                          : std::max<size_t>(absPath.rfind('/'), 1));
   std::vector<std::string> argv;
   std::vector<char *> env;
   std::deque<std::string> envOwned;
   std::vector<int> fdMap;
   char transport[512];
   pid_t pid = -1;

   dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dirFd < 0) {
      int err = errno;
      Zestro_SetErrorMsg(result,
                         "@&!*@*@(msg.zestro.forkexec.dir)Cannot find virtual machine's "
                         "directory '%s': '%s'.",
                         dir.c_str(), strerror(err));
      goto out;
   }
   Log("%s: VM %s in directory %s\n", "ZestroExecTQXExCommon", absPath.c_str(), dir.c_str());
   if (RunEntryPlanted(absPath, result)) {
      goto out;
   }
   devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
   if (devNull < 0) {
      AppendSystemError(result, "cannot open /dev/null", errno);
      goto out;
   }
   if (Posix_Pipe2CloExec(errPipe) != 0) {
      AppendSystemError(result, "cannot create pipe", errno);
      goto out;
   }
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      AppendSystemError(result, "cannot create socketpair", errno);
      goto out;
   }
   if (fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK) != 0) {
      AppendSystemError(result, "cannot make socketpair nonblocking", errno);
      goto out;
   }
   if (args->detach) {
      fdMap = {devNull, devNull, errPipe[1], pair[1]};
   } else {
      fdMap = {0, 1, 2, pair[1]};
   }

   argv.push_back(args->binary != nullptr ? args->binary : "");
   for (const char *const *a = args->argList; a != nullptr && *a != nullptr; a++) {
      argv.push_back(*a);
   }
   {
      char *identity = ProductState_Serialize(
         (ProductStateSerializationFlags)(PRODUCTSTATE_FLAG_PRODUCT | PRODUCTSTATE_FLAG_NAME |
                                          PRODUCTSTATE_FLAG_VERSION |
                                          PRODUCTSTATE_FLAG_BUILDNUMBER));
      argv.push_back("-#");
      argv.push_back(identity != nullptr ? identity : "");
      free(identity);
   }
   snprintf(transport, sizeof transport, "%s=%u;msgs=%s%s", args->kind, 3u,
            args->ui ? "ui" : "no", args->instance ? ";instance=1" : "");
   argv.push_back("-@");
   argv.push_back(transport);
   if (args->secretLength > 0 && args->secret != nullptr) {
      uint8_t length = args->secretLength;
      if (Posix_Pipe2CloExec(secretPipe) != 0 || write(secretPipe[1], &length, 1) != 1 ||
          write(secretPipe[1], args->secret, length) != (ssize_t)length) {
         Log("%s: Failed to store %u bytes of secret.\n", "ZestroExecTQXExCommon",
             (unsigned)length);
         CloseFd(&secretPipe[0]);
      } else {
         argv.push_back("-D");
         argv.push_back(std::to_string(fdMap.size()));
         fdMap.push_back(secretPipe[0]);
      }
      CloseFd(&secretPipe[1]);
   }
   if (withKeys) {
      /* Exported now, written once the child exists: a cache larger than
       * the pipe would otherwise block the write for good. */
      if (!ExportKeyCache(args->keyState, &keyText, &keyLength)) {
         Zestro_AppendErrorText(result, kKeyExportFailure);
         goto out;
      }
      if (Posix_Pipe2CloExec(keyPipe) != 0) {
         Log("KeyLocatorState pipe creation failure: %s\n", strerror(errno));
         Zestro_AppendErrorText(result, kKeyExportFailure);
         goto out;
      }
      argv.push_back("-K");
      argv.push_back(std::to_string(fdMap.size()));
      fdMap.push_back(keyPipe[0]);
   }
   argv.push_back(absPath);

   for (char **e = environ; e != nullptr && *e != nullptr; e++) {
      env.push_back(*e);
   }
   {
      struct passwd pw, *found = nullptr;
      std::vector<char> buf(8192);
      int rc = Posix_Getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
      if (rc != 0 || found == nullptr) {
         Log("Failed to lookup user with uid: %d. Reason: %s\n", (int)geteuid(),
             rc != 0 ? strerror(rc) : "no such user");
      } else if (args->detach) {
         EnvSet(env, envOwned, "USER", pw.pw_name);
         EnvSet(env, envOwned, "HOME", pw.pw_dir);
         EnvSet(env, envOwned, "SHELL", pw.pw_shell);
      }
   }
   EnvSet(env, envOwned, "LD_LIBRARY_PATH", nullptr);
   Log("%s: Exec()'ing %s %s.\n", "ZestroExecTQXExCommon", argv[0].c_str(), absPath.c_str());
   {
      std::vector<char *> av;
      for (std::string &a : argv) {
         av.push_back(a.data());
      }
      av.push_back(nullptr);
      env.push_back(nullptr);
      uid_t uid = (uid_t)-1;
      if (args->detach && getuid() != geteuid()) {
         uid = geteuid();
      }
      if (Posix_SpawnWithFds(av.data(), env.data(), dirFd, fdMap.data(), fdMap.size(), uid,
                             (gid_t)-1, args->detach, pidOut != nullptr ? &pid : nullptr) != 0) {
         int err = errno;
         Log("%s: unable to fork(): %s\n", "ZestroSpawnTQXFork", strerror(err));
         Zestro_SetErrorMsg(result, "@&!*@*@(msg.zestro.forkexec.posix)Could not start TQX: %s",
                            strerror(err));
         goto out;
      }
   }
   if (pidOut != nullptr) {
      *pidOut = (int32_t)pid;
   }
   if (withKeys) {
      CloseFd(&keyPipe[0]);
      bool written = WriteKeyCache(keyPipe[1], keyText, keyLength);
      CloseFd(&keyPipe[1]);
      if (!written) {
         Log("KeyLocatorState export write failure: %s\n", strerror(errno));
         Zestro_AppendErrorText(result, kKeyExportFailure);
         /* Without its keys the process ends once its start socket closes. */
         goto out;
      }
   }
   *sockOut = pair[0];
   pair[0] = -1;
   *errOut = FileIO_CreateFDPosix(errPipe[0], O_RDONLY);
   errPipe[0] = -1;
   ok = true;

out:
   if (keyText != nullptr) {
      int saved = errno;
      Crypto_FreeSecret(keyText, keyLength);
      errno = saved;
   }
   if (!ok) {
      Zestro_SetErrorMsg(result,
                         "@&!*@*@(msg.vmhs.vmCannotStart)The virtual machine could not start. "
                         "Make sure %s is installed correctly. You must also have rights to run "
                         "the software and access all directories the software uses, including "
                         "directories in which the software is installed, directories "
                         "containing the virtual disk and configuration files, and directories "
                         "for temporary files.",
                         ProductState_GetName());
   }
   for (int *fd : {&dirFd, &devNull, &errPipe[0], &errPipe[1], &pair[0], &pair[1],
                   &secretPipe[0], &secretPipe[1], &keyPipe[0], &keyPipe[1]}) {
      CloseFd(fd);
   }
   return ok;
}

void ZestroOnlineReadTqxStderr(FileIODescriptor *pipe, const char *vmPath, ZestroResult *result)
{
   std::string text;
   int fd = pipe != nullptr ? pipe->fd : -1;
   if (fd >= 0) {
      /* The pipe may stay open in a grandchild: read what is there, within a deadline. */
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStderrWaitMs);
      while (text.size() < 4095) {
         int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
         struct pollfd p = {fd, POLLIN, 0};
         if (left <= 0 || poll(&p, 1, left) <= 0) {
            break;
         }
         char buf[4095];
         ssize_t got = read(fd, buf, 4095 - text.size());
         if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
         }
         if (got <= 0) {
            break;
         }
         text.append(buf, (size_t)got);
      }
   }
   if (text.empty()) {
      Log("%s: TQX did not report err via stderr\n", vmPath != nullptr ? vmPath : "");
   } else {
      char *end = nullptr;
      errno = 0;
      long number = strtol(text.c_str(), &end, 10);
      if (end == text.c_str() || errno != 0 || number < INT32_MIN || number > INT32_MAX) {
         number = 0;
      }
      const char *message = end;
      while (*message == ' ' || *message == '\t' || *message == '\n' || *message == '\r') {
         message++;
      }
      std::string line(message);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
         line.pop_back();
      }
      Log("%s: TQX exited: '%d %s'\n", vmPath != nullptr ? vmPath : "", (int)number,
          line.c_str());
      if (number == -11) {
         Zestro_AppendErrorText(result, FileIO_MsgError(FILEIO_NOTFOUND));
      } else if (number == -1) {
         Log("%s: Not enough memory to daemonize.\n", vmPath != nullptr ? vmPath : "");
         Zestro_ErrorTransportVmdb(result, -7);
      } else if (number <= -2 && number >= -62) {
         Zestro_ErrorTransportVmdb(result, (int)number);
         /* The code's text is generic ("Failed to launch peer process"):
          * the process's own line says what failed and where. */
         if (!line.empty()) {
            Zestro_AppendErrorText(result, line.c_str());
         }
      }
   }
   if (result->msgList == nullptr) {
      Zestro_ErrorTransportVmdb(result, -45);
   }
}

void ZestroOnline_StartAndConnect(ZestroOnline *handle, ZestroCallback callback,
                                  void *clientData, const char *security, bool detach, bool ui,
                                  const ZestroStartOptions *options)
{
   ZestroOnline_StartAndConnectEx(handle, callback, clientData, security, detach, ui, options,
                                  nullptr);
}

void ZestroOnline_StartAndConnectEx(ZestroOnline *handle, ZestroCallback callback,
                                    void *clientData, const char *security, bool detach,
                                    bool ui, const ZestroStartOptions *options, int32_t *pidOut)
{
   const char *fn = "ZestroOnline_StartAndConnectEx";
   ZestroResult result;
   Zestro_InitResult(&result);
   if (ZestroOnlineIsMockup(handle)) {
      /* The simulated VM is connected at once; its power-on is a method. */
      ZestroMockupSetPowerState(handle, 1);
      if (callback != nullptr) {
         callback(clientData, &result);
      }
      return;
   }
   ZestroOffline *offline = ZestroOnline_GetOfflineClient(handle);
   std::string binary;
   bool checked = false;
   if (handle == nullptr) {
      Zestro_ErrorNullClient(&result);
   } else if (offline == nullptr) {
      Log("%s Failed: no offline client available for configuration\n", fn);
      Zestro_ErrorTransportVmdb(&result, -6);
   } else {
      MsgList *msgs = nullptr;
      bool reloaded;
      bool batch;
      ZestroOfflineLock(offline);
      reloaded = ZestroOfflineReload(offline, &msgs);
      batch = ZestroOffline_IsBatchOpen(offline);
      ZestroOfflineUnlock(offline);
      char *path = nullptr;
      if (!reloaded) {
         Zestro_PrependMsgList(&result, msgs);
         Log("%s Failed: offline configuration is invalid\n", fn);
      } else if (batch) {
         Log("%s Failed: offline batch active\n", fn);
         Zestro_ErrorTransportVmdb(&result, -6);
      } else if (ZestroOfflineCheckMutable(offline, nullptr, nullptr, &result)) {
         Log("%s Failed: configuration may not be modified.\n", fn);
      } else if (!ZestroOfflineFindTqxBinary(offline, nullptr, &path, &result)) {
         Log("%s Failed: TQX binary not found\n", fn);
      } else {
         Log("Starting tqx as %s\n", path);
         checked = true;
         binary = path;
      }
      free(path);
      MsgList_Free(msgs);
   }
   auto finish = [&]() {
      if (callback != nullptr) {
         callback(clientData, &result);
      }
      Zestro_ClearResult(&result);
      ZestroOffline_Release(offline);
   };
   if (!checked) {
      /* Nothing was started and the state is untouched. */
      finish();
      return;
   }
   char *tqxPath = ZestroOffline_GetTqxPath(offline);
   std::string configPath = tqxPath != nullptr ? tqxPath : "";
   free(tqxPath);
   std::vector<std::string> extra;
   ZestroExecArgs args = {};
   args.detach = detach;
   args.ui = ui;
   args.binary = binary.c_str();
   args.configPath = configPath.c_str();
   /* The offline handle keeps its path resolved: walking it again finds the same. */
   args.configPathResolved = true;
   bool transportRoad = ZestroOnlineGetTransport(handle) != nullptr;
   args.kind = transportRoad ? "transport" : "duplex";
   if (options != nullptr) {
      args.instance = options->instance;
      for (const char *const *a = options->extraArgs; a != nullptr && *a != nullptr; a++) {
         extra.push_back(*a);
      }
      if (options->paused) {
         extra.push_back("-P");
      }
      if (options->keepStdio) {
         extra.insert(extra.end(), {"-s", "tqx.stdio.keep=TRUE"});
      }
      if (options->autoAnswer) {
         extra.insert(extra.end(), {"-s", "msg.autoAnswer=TRUE"});
      }
      if (options->schedGroup != nullptr) {
         extra.insert(extra.end(), {"-s", std::string("sched.group=") + options->schedGroup});
      }
      args.secret = options->secret;
      args.secretLength = options->secretLength;
   }
   std::vector<const char *> argList;
   for (const std::string &a : extra) {
      argList.push_back(a.c_str());
   }
   argList.push_back(nullptr);
   args.argList = argList.data();
   /* A hosting platform's flag asks for the console subtree as detach does
    * (the platform record counts only while its client data is set). */
   bool mks = detach;
   ZestroOfflineLock(offline);
   if (ZestroOffline_HasUserRing(offline)) {
      args.keyState = ZestroOffline_GetKeyLocatorState(offline);
   }
   mks = mks || ZestroOffline_GetPlatformFlag(offline);
   ZestroOfflineUnlock(offline);

   ZestroOnlineSetConnectionState(handle, ZESTRO_ONLINE_STATE_LAUNCHING, &result);
   bool handedOver = false;
   if (result.m_status == ZESTRO_STATUS_ERROR) {
      Log("%s Failed to notify of launch event: %s\n", fn,
          result.errMsg != nullptr ? result.errMsg : "");
   } else if (!transportRoad) {
      int sock = -1;
      FileIODescriptor errPipe;
      FileIO_Invalidate(&errPipe);
      if (ZestroExecTQXExCommon(&args, &sock, &errPipe, nullptr, &result)) {
         VmdbPipe *pipe = VmdbPipeStreams_Create(sock, 0);
         VERIFY(pipe != nullptr);
         ZestroOnlineConnect(handle, callback, clientData, pipe, &errPipe, detach, ui, mks,
                             configPath.c_str(), security);
         VmdbPipe_Release(pipe);
         handedOver = true;
      } else {
         Log("%s Failed: %s\n", fn, result.errMsg != nullptr ? result.errMsg : "");
      }
   } else {
      int sock = -1;
      FileIODescriptor errPipe;
      FileIO_Invalidate(&errPipe);
      if (ZestroExecTQXExCommon(&args, &sock, &errPipe, pidOut, &result)) {
         AsyncSocketPollParams params = {};
         params.lock = ZestroOnlineGetLock(handle);
         params.pollClass = POLL_CS_MAIN;
         int asockErr = ASOCKERR_SUCCESS;
         AsyncSocket *s = AsyncSocket_AttachToFd(sock, &params, &asockErr);
         if (s == nullptr) {
            Zestro_AppendErrorText(&result, AsyncSocket_MsgError(asockErr));
            Log("%s: Failed to attach async socket to SSLSock (err=%d)\n", "ZestroExecTQXExNew",
                asockErr);
            close(sock);
            FileIO_Close(&errPipe);
         } else {
            auto *wait = new StartWait{ZestroOnline_AddRef(handle), callback, clientData,
                                       configPath,
                                       ZestroOnlineStartTimeoutMs(),
                                       false};
            handedOver = ZestroTransport_ClientProcessConnect(
               ZestroOnlineGetTransport(handle), handle, s, &errPipe, ZestroOnlineReadTqxStderr,
               StartFinished, wait, configPath.c_str(), ui);
            if (handedOver) {
               Poll_CB_RTime(StartTimedOut, wait, (int64_t)wait->timeoutMs * 1000, false,
                             nullptr);
               /* The VM process takes a while to send its start frame: what
                * the caller's first request needs is made ready meanwhile. */
               ZestroOnlineWarmRequests();
            } else {
               ZestroOnline_Release(handle);
               delete wait;
            }
         }
         if (s != nullptr && !handedOver) {
            Log("%s Client Process Connect Failed\n", fn);
            Zestro_ErrorTransportVmdb(&result, -1);
            AsyncSocket_Close(s);
            FileIO_Close(&errPipe);
         }
      } else {
         Log("%s Failed: %s\n", fn, result.errMsg != nullptr ? result.errMsg : "");
      }
   }
   if (handedOver) {
      Zestro_ClearResult(&result);
      ZestroOffline_Release(offline);
      return;
   }
   if (result.m_status != ZESTRO_STATUS_ERROR) {
      Zestro_ErrorTransportVmdb(&result, -1);
   }
   Zestro_SetErrorMsg(&result, kPowerOnFailure, configPath.c_str());
   if (detach) {
      ZestroOnlineSetConnectionState(handle, ZESTRO_ONLINE_STATE_OFFLINE, &result);
      finish();
      return;
   }
   if (callback != nullptr) {
      callback(clientData, &result);
   }
   ZestroOnlineSetConnectionState(handle, ZESTRO_ONLINE_STATE_OFFLINE, &result);
   Zestro_ClearResult(&result);
   ZestroOffline_Release(offline);
}

}  // extern "C"
