/*
 * The stand-in's simulated guest (see tqxGuest.h).  Everything runs on the
 * poll loop's thread but the copy's read ahead (ReadAhead); a started
 * program is watched from a timer, so other requests are served while it
 * runs.
 */
#include "norvane-tqx/tqxGuest.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "tarnMsg/tarnShared.h"
#include "log/log.h"
#include "core/base64.h"
#include "text/msgList.h"
#include "text/msgfmt.h"
#include "core/safeAlloc.h"
#include "pollDefault/poll.h"
#include "sharefs-standin/sharefsStandin.h"
#include "zestro/zestroFields.h"
#include "zestroOnline/zestroOnlineMethod.h"

namespace {

using Clock = std::chrono::steady_clock;

const int32_t kAuthType = 4526;
const int32_t kAuthUser = 4527;
const int32_t kAuthPassword = 4528;

/* Tarn error codes the guest answers with. */
enum : uint32_t {
   kErrFail = 1,
   kErrInvalidArg = 3,
   kErrFileNotFound = 4,
   kErrNotSupported = 6,
   kErrFileError = 7,
   kErrFileExists = 12,
   kErrFileAccess = 13,
   kErrNameInvalid = 22,
   kErrProgramNotStarted = 3004,
   kErrVmNotRunning = 3006,
   kErrGuestUser = 3015,
   kErrToolsNotRunning = 3016,
   kErrNotAFile = 20001,
   kErrNotADirectory = 20002,
   kErrNoSuchProcess = 20003,
   kErrNameTooLong = 20004,
   kErrDirectoryNotEmpty = 20006,
};

struct Process {
   int64_t pid;
   std::string name;
   std::string cmd;
   std::string user;
   int64_t start;
   bool running = true;
   int exitCode = 0;
   int64_t endTime = 0;
};

struct Guest {
   std::string root;
   int rootFd = -1;
   std::map<std::string, std::string> accounts;
   std::vector<std::pair<std::string, std::string>> env;
   bool windows = false;
   std::string ip = "192.0.2.20";
   /* -1: the tools never run; else the delay after power-on. */
   long toolsDelayMs = 0;
   long programTimeoutMs = 30000;
   bool poweredOn = false;
   Clock::time_point poweredOnAt;
   /* What GuestPeriodic reports on both roads, as of the last tick
    * (TqxGuest_Tick) or the power-on: the clock its uptime is read from
    * and G's size and free space. */
   Clock::time_point tickedAt;
   bool sizesKnown = false;
   int64_t totalBytes = 0;
   int64_t freeBytes = 0;
   int64_t poweredOnWall = 0;
   std::vector<Process> processes;
   SharefsStandin *sharefs = nullptr;
   unsigned tempCounter = 0;
   /* Told once when the tools come up after their delay. */
   std::vector<std::function<void()>> toolsUpListeners;
   /* Told whenever what the guest reports changed. */
   std::vector<std::function<void()>> changeListeners;
   bool toolsUpTimer = false;
};

Guest gGuest;

/* A failure of one operation: its Tarn code. */
struct GuestError {
   uint32_t code;
};

[[noreturn]] void Fail(uint32_t code)
{
   throw GuestError{code};
}

uint32_t ErrnoCode(int error)
{
   switch (error) {
   case ENOENT:
      return kErrFileNotFound;
   case EEXIST:
      return kErrFileExists;
   case ENOTDIR:
      return kErrNotADirectory;
   case EISDIR:
      return kErrNotAFile;
   case ENOTEMPTY:
      return kErrDirectoryNotEmpty;
   case EACCES:
   case EPERM:
   case ELOOP:
   case EXDEV:
      return kErrFileAccess;
   case ENAMETOOLONG:
      return kErrNameTooLong;
   default:
      return kErrFileError;
   }
}

[[noreturn]] void FailErrno()
{
   Fail(ErrnoCode(errno));
}

class Fd {
public:
   explicit Fd(int fd = -1) : fd_(fd) {}
   ~Fd()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
   Fd &operator=(Fd &&o) noexcept
   {
      std::swap(fd_, o.fd_);
      return *this;
   }
   Fd(const Fd &) = delete;
   Fd &operator=(const Fd &) = delete;
   int get() const { return fd_; }
   int release()
   {
      int fd = fd_;
      fd_ = -1;
      return fd;
   }

private:
   int fd_;
};

/* The components of a guest path; "..", an empty path and NUL bytes are
 * refused, "." and repeated separators dropped. */
std::vector<std::string> Components(const char *path)
{
   if (path == nullptr || *path == '\0') {
      Fail(kErrInvalidArg);
   }
   std::vector<std::string> parts;
   std::string part;
   for (const char *p = path;; p++) {
      if (*p == '/' || *p == '\0') {
         if (part == "..") {
            Fail(kErrFileAccess);
         }
         if (!part.empty() && part != ".") {
            parts.push_back(part);
         }
         part.clear();
         if (*p == '\0') {
            break;
         }
      } else {
         part += *p;
      }
   }
   return parts;
}

Fd OpenDirAt(int dirFd, const std::string &name)
{
   int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      FailErrno();
   }
   return Fd(fd);
}

Fd RootFd()
{
   if (gGuest.rootFd < 0) {
      Fail(kErrToolsNotRunning);
   }
   int fd = fcntl(gGuest.rootFd, F_DUPFD_CLOEXEC, 0);
   if (fd < 0) {
      FailErrno();
   }
   return Fd(fd);
}

/* The directory holding the path's last component, and that component
 * ("" for the root itself).  With create, missing directories on the way
 * are made. */
struct Resolved {
   Fd dir;
   std::string leaf;
};

Resolved Resolve(const char *path, bool create = false)
{
   std::vector<std::string> parts = Components(path);
   Fd dir = RootFd();
   if (parts.empty()) {
      return {std::move(dir), ""};
   }
   for (size_t i = 0; i + 1 < parts.size(); i++) {
      if (create && mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
         FailErrno();
      }
      dir = OpenDirAt(dir.get(), parts[i]);
   }
   return {std::move(dir), parts.back()};
}

/* The object the path names, never followed. */
struct stat StatOf(const Resolved &r)
{
   struct stat st;
   if (fstatat(r.dir.get(), r.leaf.empty() ? "." : r.leaf.c_str(), &st,
               r.leaf.empty() ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      FailErrno();
   }
   return st;
}

using tqxguest::Element;
using tqxguest::Escaped;

std::string Element(const char *tag, long long value)
{
   return Element(tag, std::to_string(value));
}

/* ---- Credentials ---- */

bool SameText(const std::string &a, const char *b)
{
   size_t n = strlen(b);
   unsigned char diff = a.size() == n ? 0 : 1;
   for (size_t i = 0; i < a.size(); i++) {
      diff |= (unsigned char)(a[i] ^ (i < n ? b[i] : 0));
   }
   return diff == 0;
}

void Wipe(char *text)
{
   if (text != nullptr) {
      explicit_bzero(text, strlen(text));
      free(text);
   }
}

/* The user the blob logs in as; a blob that does not parse or does not
 * match an account fails 3015. */
std::string Authenticate(const ZestroBlob &blob)
{
   TarnPropertyList list;
   TarnPropertyList_Initialize(&list);
   char *user = nullptr;
   char *password = nullptr;
   int32_t type = 0;
   bool ok = blob.data != nullptr && blob.length > 0 &&
             TarnPropertyList_Deserialize(&list, (const char *)blob.data, (size_t)blob.length,
                                          TARN_PROPLIST_STRICT_UTF8) == TARN_OK &&
             TarnPropertyList_GetInteger(&list, kAuthType, 0, &type) == TARN_OK && type == 1 &&
             TarnPropertyList_GetString(&list, kAuthUser, 0, &user) == TARN_OK &&
             TarnPropertyList_GetString(&list, kAuthPassword, 0, &password) == TARN_OK;
   TarnPropertyList_MarkAllSensitive(&list);
   TarnPropertyList_FreeAllProperties(&list);
   std::string name;
   if (ok) {
      auto it = gGuest.accounts.find(user);
      ok = it != gGuest.accounts.end() && SameText(it->second, password);
      name = user;
   }
   Wipe(user);
   Wipe(password);
   if (!ok) {
      Fail(kErrGuestUser);
   }
   return name;
}

bool ToolsRunning()
{
   if (!gGuest.poweredOn || gGuest.toolsDelayMs < 0 || gGuest.rootFd < 0) {
      return false;
   }
   return Clock::now() - gGuest.poweredOnAt >= std::chrono::milliseconds(gGuest.toolsDelayMs);
}

/* The tools' delay after power-on has passed (or there was none). */
bool ToolsDelayPassed()
{
   return gGuest.poweredOn && gGuest.toolsDelayMs >= 0 &&
          Clock::now() - gGuest.poweredOnAt >= std::chrono::milliseconds(gGuest.toolsDelayMs);
}

/* The delay is over: everyone who waits for the tools hears it once. */
void ToolsUp(void *)
{
   gGuest.toolsUpTimer = false;
   if (!ToolsDelayPassed()) {
      return;
   }
   Log("norvane-tqx: the guest tools run\n");
   std::vector<std::function<void()>> listeners = gGuest.toolsUpListeners;
   listeners.insert(listeners.end(), gGuest.changeListeners.begin(),
                    gGuest.changeListeners.end());
   for (const auto &listener : listeners) {
      listener();
   }
}

/* ---- Replies ---- */

struct Request {
   ZestroTransport *transport;
   uint64_t sequence;
   std::string device;
   std::string opId;
   bool hasOpId;
   /* Replies can come after the asker left: never to a newer connection
    * that got its address. */
   uint64_t serial = 0;
};

void Send(const Request &r, int32_t status, const MsgList *msgs)
{
   if (r.serial == 0 || ZestroTransport_ServerGetSerial(r.transport) != r.serial) {
      return;
   }
   ZestroTransport_ServerSendResponse(r.transport, r.sequence, r.device.c_str(), nullptr,
                                      r.hasOpId ? r.opId.c_str() : nullptr, status, 0, 0, msgs,
                                      -1, 0, nullptr);
}

/* A frame made ahead by ZestroTransport_ServerBuildStatusFrame, as Send
 * would have sent its status; the frame is taken. */
void SendFrame(const Request &r, int32_t status, uint8_t *frame, size_t length)
{
   if (r.serial == 0 || ZestroTransport_ServerGetSerial(r.transport) != r.serial) {
      free(frame);
      return;
   }
   ZestroTransport_ServerSendStatusFrame(r.transport, r.sequence, r.device.c_str(), nullptr,
                                         r.hasOpId ? r.opId.c_str() : nullptr, status, -1, frame,
                                         length);
}

void SendDone(const Request &r)
{
   Send(r, ZESTRO_TRANSPORT_CMD_DONE, nullptr);
}

void SendData(const Request &r, const std::string &text)
{
   MsgList *msgs = nullptr;
   MsgList_Append(&msgs, MSGID(guestOperations.data) "%s", text.c_str());
   Send(r, ZESTRO_TRANSPORT_CMD_ERROR, msgs);
   MsgList_Free(msgs);
}

void SendProcesses(const Request &r, const std::string &text)
{
   MsgList *msgs = nullptr;
   MsgList_Append(&msgs, MSGID(listProcesses.data) "%d %s", 0, text.c_str());
   Send(r, ZESTRO_TRANSPORT_CMD_ERROR, msgs);
   MsgList_Free(msgs);
}

void SendError(const Request &r, uint32_t code, uint32_t extra = 0)
{
   MsgList *msgs = nullptr;
   MsgList_Append(&msgs, MSGID(guestOperations.error) "%u %u", code, extra);
   Send(r, ZESTRO_TRANSPORT_CMD_ERROR, msgs);
   MsgList_Free(msgs);
}

/* ---- Files and directories ---- */

std::string EntryXml(int dirFd, const char *name, const struct stat &st)
{
   int flags = S_ISDIR(st.st_mode) ? 1 : S_ISLNK(st.st_mode) ? 2 : 0;
   std::string target;
   if (S_ISLNK(st.st_mode)) {
      char buffer[4096];
      ssize_t n = readlinkat(dirFd, name, buffer, sizeof buffer);
      if (n > 0) {
         target.assign(buffer, (size_t)n);
      }
   }
   return "<fxi>" + Element("Name", Escaped(name)) + Element("ft", flags) +
          Element("fs", (long long)st.st_size) + Element("mt", (long long)st.st_mtime) +
          Element("ct", (long long)st.st_ctime) + Element("at", (long long)st.st_atime) +
          Element("uid", (long long)st.st_uid) + Element("gid", (long long)st.st_gid) +
          Element("perm", (long long)(st.st_mode & 07777)) + Element("slt", Escaped(target)) +
          "</fxi>";
}

std::string ListFiles(const char *path, const char *pattern, int32_t index, int32_t maxResults)
{
   Resolved r = Resolve(path);
   struct stat st = StatOf(r);
   std::vector<std::string> entries;
   if (!S_ISDIR(st.st_mode)) {
      /* A file or a link lists as itself; a link is never followed. */
      entries.push_back(EntryXml(r.dir.get(), r.leaf.c_str(), st));
      return "<rem>0</rem>" + entries[0];
   }
   Fd dir = r.leaf.empty() ? RootFd() : OpenDirAt(r.dir.get(), r.leaf);
   int listFd = fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
   DIR *d = listFd >= 0 ? fdopendir(listFd) : nullptr;
   if (d == nullptr) {
      if (listFd >= 0) {
         close(listFd);
      }
      FailErrno();
   }
   std::vector<std::string> names;
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.push_back(e->d_name);
      }
   }
   closedir(d);
   std::sort(names.begin(), names.end());
   if (pattern != nullptr) {
      std::regex re;
      try {
         re = std::regex(pattern);
      } catch (const std::regex_error &) {
         Fail(kErrInvalidArg);
      }
      names.erase(std::remove_if(names.begin(), names.end(),
                                 [&](const std::string &n) { return !std::regex_search(n, re); }),
                  names.end());
   }
   size_t first = index > 0 ? std::min((size_t)index, names.size()) : 0;
   size_t count = maxResults > 0 ? std::min((size_t)maxResults, names.size() - first)
                                 : names.size() - first;
   std::string text = Element("rem", (long long)(names.size() - first - count));
   for (size_t i = first; i < first + count; i++) {
      struct stat est;
      if (fstatat(dir.get(), names[i].c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0) {
         text += EntryXml(dir.get(), names[i].c_str(), est);
      }
   }
   return text;
}

void MakeDirectory(const char *path, bool parents)
{
   Resolved r = Resolve(path, parents);
   if (r.leaf.empty()) {
      Fail(kErrFileExists);
   }
   if (mkdirat(r.dir.get(), r.leaf.c_str(), 0755) != 0 && !(parents && errno == EEXIST)) {
      FailErrno();
   }
}

void DeleteFile(const char *path)
{
   Resolved r = Resolve(path);
   if (r.leaf.empty() || S_ISDIR(StatOf(r).st_mode)) {
      Fail(kErrNotAFile);
   }
   if (unlinkat(r.dir.get(), r.leaf.c_str(), 0) != 0) {
      FailErrno();
   }
}

/* Removes the tree below dirFd, links as links. */
void RemoveContents(int dirFd)
{
   int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
   DIR *d = listFd >= 0 ? fdopendir(listFd) : nullptr;
   if (d == nullptr) {
      if (listFd >= 0) {
         close(listFd);
      }
      FailErrno();
   }
   std::vector<std::string> names;
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.push_back(e->d_name);
      }
   }
   closedir(d);
   for (const std::string &name : names) {
      struct stat st;
      if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
         FailErrno();
      }
      if (S_ISDIR(st.st_mode)) {
         Fd sub = OpenDirAt(dirFd, name);
         RemoveContents(sub.get());
         if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
            FailErrno();
         }
      } else if (unlinkat(dirFd, name.c_str(), 0) != 0) {
         FailErrno();
      }
   }
}

void DeleteDirectory(const char *path, bool recursive)
{
   Resolved r = Resolve(path);
   if (r.leaf.empty()) {
      Fail(kErrFileAccess);
   }
   if (!S_ISDIR(StatOf(r).st_mode)) {
      Fail(kErrNotADirectory);
   }
   if (recursive) {
      Fd dir = OpenDirAt(r.dir.get(), r.leaf);
      RemoveContents(dir.get());
   }
   if (unlinkat(r.dir.get(), r.leaf.c_str(), AT_REMOVEDIR) != 0) {
      FailErrno();
   }
}

void Move(const char *from, const char *to, bool overwrite, bool directory)
{
   Resolved f = Resolve(from);
   Resolved t = Resolve(to);
   if (f.leaf.empty() || t.leaf.empty()) {
      Fail(kErrFileAccess);
   }
   bool isDir = S_ISDIR(StatOf(f).st_mode);
   if (isDir != directory) {
      Fail(directory ? kErrNotADirectory : kErrNotAFile);
   }
   unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
   if (renameat2(f.dir.get(), f.leaf.c_str(), t.dir.get(), t.leaf.c_str(), flags) != 0) {
      FailErrno();
   }
}

std::string JoinGuestPath(const char *directory, const std::string &name)
{
   std::string dir = directory != nullptr ? directory : "/";
   if (dir.empty() || dir.back() != '/') {
      dir += '/';
   }
   return dir + name;
}

std::string CreateTemporary(const char *prefix, const char *suffix, const char *directory,
                            bool isDirectory)
{
   Resolved r = Resolve(directory != nullptr ? directory : "/");
   Fd dir = r.leaf.empty() ? RootFd() : OpenDirAt(r.dir.get(), r.leaf);
   for (int attempt = 0; attempt < 100; attempt++) {
      std::string name = std::string(prefix != nullptr ? prefix : "") +
                         std::to_string(getpid()) + "-" + std::to_string(++gGuest.tempCounter) +
                         (suffix != nullptr ? suffix : "");
      if (name.find('/') != std::string::npos || name == "." || name == "..") {
         Fail(kErrNameInvalid);
      }
      if (isDirectory) {
         if (mkdirat(dir.get(), name.c_str(), 0700) == 0) {
            return JoinGuestPath(directory, name);
         }
      } else {
         int fd = openat(dir.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
         if (fd >= 0) {
            close(fd);
            return JoinGuestPath(directory, name);
         }
      }
      if (errno != EEXIST) {
         FailErrno();
      }
   }
   Fail(kErrFileExists);
}

/* ---- Environment, processes, programs ---- */

/* The "ev" elements of the wanted variables (all with none wanted). */
std::string EnvironmentOf(const std::vector<std::string> &wanted)
{
   std::string text;
   for (const auto &[name, value] : gGuest.env) {
      if (wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end()) {
         text += Element("ev", Escaped(name + "=" + value));
      }
   }
   return text;
}

std::vector<std::string> NamesOf(int32_t count, const char *p, uint64_t length)
{
   std::vector<std::string> wanted;
   for (uint64_t i = 0; count > 0 && p != nullptr && i < length;) {
      const char *nul = (const char *)memchr(p + i, '\0', (size_t)(length - i));
      size_t n = nul != nullptr ? (size_t)(nul - (p + i)) : (size_t)(length - i);
      wanted.emplace_back(p + i, n);
      i += n + 1;
   }
   return wanted;
}

std::string Environment(int32_t count, const ZestroBlob &names)
{
   return EnvironmentOf(NamesOf(count, (const char *)names.data, names.length));
}

std::string ProcessList(const ZestroBlob &pids)
{
   std::vector<int64_t> wanted(pids.length / sizeof(int64_t));
   if (!wanted.empty()) {
      memcpy(wanted.data(), pids.data, wanted.size() * sizeof(int64_t));
   }
   std::string text;
   for (const Process &p : gGuest.processes) {
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), p.pid) == wanted.end()) {
         continue;
      }
      text += "<proc>" + Element("cmd", Escaped(p.cmd)) + Element("name", Escaped(p.name)) +
              Element("pid", (long long)p.pid) + Element("debugged", 0LL) +
              Element("eCode", (long long)p.exitCode) + Element("user", Escaped(p.user)) +
              Element("start", (long long)p.start) +
              Element("eTime", (long long)(p.running ? 0 : p.endTime)) + "</proc>";
   }
   return text;
}

void TerminateProcess(int64_t pid)
{
   for (Process &p : gGuest.processes) {
      if (p.pid == pid && p.running) {
         kill((pid_t)pid, SIGKILL);
         return;
      }
   }
   Fail(kErrNoSuchProcess);
}

/* The words of an argument text: blanks separate, double quotes group. */
std::vector<std::string> Words(const char *text)
{
   std::vector<std::string> words;
   if (text == nullptr) {
      return words;
   }
   std::string word;
   bool inWord = false;
   bool quoted = false;
   for (const char *p = text; *p != '\0'; p++) {
      if (*p == '"') {
         quoted = !quoted;
         inWord = true;
      } else if ((*p == ' ' || *p == '\t') && !quoted) {
         if (inWord) {
            words.push_back(word);
         }
         word.clear();
         inWord = false;
      } else {
         word += *p;
         inWord = true;
      }
   }
   if (inWord) {
      words.push_back(word);
   }
   return words;
}

/* onEnd runs once the program ended (wait only), with whether it was
 * killed over its time limit. */
struct Watch {
   std::function<void(bool killed, const Process &p, uint32_t elapsedMs)> onEnd;
   pid_t pid;
   Clock::time_point started;
   Clock::time_point deadline;
   bool wait;
   bool killed = false;
};

Process *FindProcess(int64_t pid)
{
   for (Process &p : gGuest.processes) {
      if (p.pid == pid) {
         return &p;
      }
   }
   return nullptr;
}

void WatchProgram(void *data)
{
   auto *w = static_cast<Watch *>(data);
   int status = 0;
   pid_t got = waitpid(w->pid, &status, WNOHANG);
   if (got == 0) {
      if (!w->killed && Clock::now() >= w->deadline) {
         Log("norvane-tqx: guest program %d over its time limit; killed\n", (int)w->pid);
         kill(w->pid, SIGKILL);
         w->killed = true;
      }
      Poll_CB_RTime(WatchProgram, w, 10000, false, nullptr);
      return;
   }
   Process *p = FindProcess(w->pid);
   if (p != nullptr) {
      p->running = false;
      p->exitCode = got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      p->endTime = (int64_t)time(nullptr);
   }
   if (w->wait && p != nullptr) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - w->started);
      w->onEnd(w->killed, *p, (uint32_t)ms.count());
   }
   delete w;
}

/* Starts a program of G; onEnd as for Watch (noWait: never). */
int64_t Spawn(const std::string &user, const char *progName, const char *arguments,
              const char *workingDir, const ZestroBlob &envBlob, bool noWait,
              std::function<void(bool, const Process &, uint32_t)> onEnd)
{
   Resolved prog = Resolve(progName);
   if (prog.leaf.empty() || !S_ISREG(StatOf(prog).st_mode)) {
      Fail(kErrNotAFile);
   }
   Fd cwd = RootFd();
   if (workingDir != nullptr) {
      Resolved w = Resolve(workingDir);
      cwd = w.leaf.empty() ? RootFd() : OpenDirAt(w.dir.get(), w.leaf);
   }
   std::vector<std::string> argvText = {prog.leaf};
   for (std::string &w : Words(arguments)) {
      argvText.push_back(std::move(w));
   }
   std::vector<std::string> envText;
   for (const auto &[name, value] : gGuest.env) {
      envText.push_back(name + "=" + value);
   }
   const char *e = (const char *)envBlob.data;
   for (uint64_t i = 0; e != nullptr && i < envBlob.length;) {
      const char *nul = (const char *)memchr(e + i, '\0', (size_t)(envBlob.length - i));
      size_t n = nul != nullptr ? (size_t)(nul - (e + i)) : (size_t)(envBlob.length - i);
      if (n > 0) {
         envText.emplace_back(e + i, n);
      }
      i += n + 1;
   }
   std::vector<char *> argv;
   for (std::string &a : argvText) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   std::vector<char *> envp;
   for (std::string &v : envText) {
      envp.push_back(v.data());
   }
   envp.push_back(nullptr);
   int errorPipe[2];
   if (pipe2(errorPipe, O_CLOEXEC) != 0) {
      FailErrno();
   }
   bool root = geteuid() == 0;
   Fd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
   if (devNull.get() < 0) {
      FailErrno();
   }
   pid_t pid = fork();
   if (pid == 0) {
      /* In the child: nothing but async-signal-safe calls.  The program
       * gets none of the VM process's descriptors (its sockets, its log). */
      int error = 0;
      if (dup2(devNull.get(), 0) < 0 || dup2(devNull.get(), 1) < 0 ||
          dup2(devNull.get(), 2) < 0) {
         error = errno;
      } else if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
         for (int fd = 3; fd < 65536; fd++) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
         }
      }
      if (error == 0 && fchdir(cwd.get()) != 0) {
         error = errno;
      } else if (error == 0 && root &&
                 (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
         error = errno;
      } else if (error == 0) {
         /* A script's interpreter reads it through the directory's
          * descriptor, which stays open over the exec. */
         int dirFd = dup(prog.dir.get());
         syscall(SYS_execveat, dirFd, prog.leaf.c_str(), argv.data(), envp.data(),
                 AT_SYMLINK_NOFOLLOW);
         error = errno;
      }
      ssize_t n = write(errorPipe[1], &error, sizeof error);
      (void)n;
      _exit(127);
   }
   close(errorPipe[1]);
   if (pid < 0) {
      close(errorPipe[0]);
      FailErrno();
   }
   int childError = 0;
   ssize_t got = read(errorPipe[0], &childError, sizeof childError);
   close(errorPipe[0]);
   if (got == (ssize_t)sizeof childError) {
      waitpid(pid, nullptr, 0);
      Log("norvane-tqx: guest program did not start: %s\n", strerror(childError));
      Fail(kErrProgramNotStarted);
   }
   Process p;
   p.pid = pid;
   p.name = prog.leaf;
   p.cmd = progName + std::string(arguments != nullptr ? std::string(" ") + arguments : "");
   p.user = user;
   p.start = (int64_t)time(nullptr);
   gGuest.processes.push_back(p);
   auto *w = new Watch{std::move(onEnd), pid, Clock::now(),
                       Clock::now() + std::chrono::milliseconds(gGuest.programTimeoutMs),
                       !noWait};
   Poll_CB_RTime(WatchProgram, w, 1000, false, nullptr);
   return pid;
}

void StartProgram(const Request &request, const std::string &user, const char *progName,
                  const char *arguments, const char *workingDir, const ZestroBlob &envBlob,
                  int32_t options)
{
   bool noWait = (options & 1) != 0;
   int64_t pid = Spawn(user, progName, arguments, workingDir, envBlob, noWait,
                       [request](bool killed, const Process &p, uint32_t) {
                          if (killed) {
                             SendError(request, kErrProgramNotStarted);
                          } else {
                             SendData(request, std::to_string(p.pid));
                          }
                       });
   if (noWait) {
      SendData(request, std::to_string(pid));
   }
}

/* ---- Tools properties and the copy ---- */

std::string ToolsProperties()
{
   TarnPropertyList list;
   TarnPropertyList_Initialize(&list);
   TarnPropertyList_SetInteger(&list, 4500, 12352);
   TarnPropertyList_SetInteger(&list, 152, 2);
   TarnPropertyList_SetInteger(&list, 4502, gGuest.windows ? 0 : 1);
   TarnPropertyList_SetString(&list, 4505, "norvane-guest");
   TarnPropertyList_SetString(&list, 203, gGuest.windows ? "C:\\Temp" : "/tmp");
   TarnPropertyList_SetInteger(&list, 4519, 64);
   size_t size = 0;
   char *bytes = nullptr;
   std::string text;
   if (TarnPropertyList_Serialize(&list, false, &size, &bytes) == TARN_OK) {
      char *encoded = nullptr;
      if (Base64_EasyEncode((const uint8_t *)bytes, size, &encoded)) {
         text = encoded;
         free(encoded);
      }
   }
   free(bytes);
   TarnPropertyList_FreeAllProperties(&list);
   return text;
}

void CheckCopyTarget(const char *path, bool toGuest, bool overwrite)
{
   Resolved r = Resolve(path);
   if (r.leaf.empty()) {
      Fail(kErrNotAFile);
   }
   struct stat st;
   bool exists = fstatat(r.dir.get(), r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
   if (toGuest) {
      if (exists && (!overwrite || !S_ISREG(st.st_mode))) {
         Fail(S_ISREG(st.st_mode) ? kErrFileExists : kErrNotAFile);
      }
   } else if (!exists) {
      Fail(kErrFileNotFound);
   } else if (!S_ISREG(st.st_mode)) {
      Fail(kErrNotAFile);
   }
}

/* A reply packet as base64 text, in a buffer kept from packet to packet. */
bool EncodeReply(const uint8_t *reply, size_t length, std::vector<char> *text)
{
   size_t size = reply != nullptr ? Base64_EncodedLength(reply, length) : 0;
   if (text->size() < size) {
      text->resize(size);
   }
   return reply != nullptr && Base64_Encode(reply, length, text->data(), size, nullptr);
}

/* One job at a time beside the poll loop.  The copy keeps one request in
 * flight, so the guest would sit idle while a reply travels and the host
 * works on it; instead the file server's slow half of a request runs here
 * then.  The server is touched by one thread at a time: every use from the
 * poll loop waits for the job first. */
class Beside {
public:
   ~Beside() { Stop(); }

   void Start(std::function<void()> job)
   {
      Wait();
      std::lock_guard<std::mutex> hold(lock_);
      if (!worker_.joinable()) {
         worker_ = std::thread([this] { Work(); });
      }
      job_ = std::move(job);
      busy_ = true;
      changed_.notify_all();
   }

   void Wait()
   {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [this] { return !busy_; });
   }

   void Stop()
   {
      {
         std::unique_lock<std::mutex> hold(lock_);
         changed_.wait(hold, [this] { return !busy_; });
         quit_ = true;
         changed_.notify_all();
      }
      if (worker_.joinable()) {
         worker_.join();
      }
      worker_ = std::thread();
      quit_ = false;
   }

private:
   void Work()
   {
      std::unique_lock<std::mutex> hold(lock_);
      for (;;) {
         changed_.wait(hold, [this] { return busy_ || quit_; });
         if (quit_) {
            return;
         }
         std::function<void()> job = std::move(job_);
         hold.unlock();
         job();
         hold.lock();
         busy_ = false;
         changed_.notify_all();
      }
   }

   std::mutex lock_;
   std::condition_variable changed_;
   std::thread worker_;
   std::function<void()> job_;
   bool busy_ = false;
   bool quit_ = false;
};

/* The copy from the guest reads chunk after chunk: the chunk after a whole
 * one is read and encoded beside the loop while the last one travels.  That
 * answer stands for the next request only when the request is the one
 * foreseen and the file has not changed since before the read. */
struct ReadAhead {
   bool ready = false;
   std::vector<uint8_t> request;
   std::vector<char> text;
   const uint8_t *reply = nullptr;
   size_t replyLength = 0;
   SharefsStandinStamp stamp{};
   /* The answer's frame, packed beside the loop too, for the device asked
    * last (NULL when it could not be made: the text is sent as before). */
   std::unique_ptr<uint8_t, decltype(&free)> frame{nullptr, &free};
   size_t frameLength = 0;
   std::string device;
};

struct CopyRoad {
   Beside beside;
   ReadAhead ahead;
   /* The unpacked request whose write is made beside the loop: its packet
    * lives in it, so it is kept, not copied, and freed once the write is
    * made. */
   void *written = nullptr;
   std::vector<char> text;
};

CopyRoad gCopy;

/* An unpacked request that SendPacket may keep for its deferred write; its
 * credential is wiped first, as the serving loop would after the method. */
struct HeldRequest {
   const ZestroOnlineMethod *method;
   ZestroOnlineArg *args;
   void *message;
};

void WipeBlobs(const ZestroOnlineMethod *method, ZestroOnlineArg *args);

/* The deferred write is made and its request freed. */
void FlushWritten()
{
   SharefsStandin_Flush(gGuest.sharefs);
   ZestroOnlineFreeRequest(gCopy.written);
   gCopy.written = nullptr;
}

/* Waits for the job beside the loop; nothing made ahead is kept. */
void CopyRoadIdle()
{
   gCopy.beside.Wait();
   gCopy.ahead.ready = false;
   gCopy.ahead.frame.reset();
}

/* The data answer for text: the message list MsgList_Append would build for
 * "%s" (id, format, one string argument), without copying the text. */
struct DataMessage {
   explicit DataMessage(const char *text)
   {
      memset(&arg, 0, sizeof arg);
      arg.type = MSGFMT_ARG_STRING8;
      arg.v.string8 = const_cast<char *>(text);
   }
   char id[25] = "msg.guestOperations.data";
   char format[3] = "%s";
   MsgFmtArg arg;
   MsgList message = {nullptr, id, format, &arg, 1};
};

/* After the reply to packet: the next chunk's read, when this one was
 * whole. */
void StartReadAhead(const Request &r, const uint8_t *packet, size_t length,
                    const uint8_t *reply, size_t replyLength)
{
   ReadAhead &a = gCopy.ahead;
   a.ready = false;
   a.frame.reset();
   a.request.resize(length);
   if (!SharefsStandin_NextRead(packet, length, reply, replyLength, a.request.data())) {
      return;
   }
   a.device = r.device;
   gCopy.beside.Start([] {
      ReadAhead &b = gCopy.ahead;
      b.ready = SharefsStandin_ReadAhead(gGuest.sharefs, b.request.data(), b.request.size(),
                                         &b.reply, &b.replyLength, &b.stamp) &&
                EncodeReply(b.reply, b.replyLength, &b.text);
      if (b.ready) {
         DataMessage data(b.text.data());
         b.frame.reset(ZestroTransport_ServerBuildStatusFrame(
            b.device.c_str(), ZESTRO_TRANSPORT_CMD_ERROR, &data.message, &b.frameLength));
      }
   });
}

/* The answer made ahead for packet, else nullptr; with it the raw reply. */
const std::vector<char> *TakeAhead(const uint8_t *packet, size_t length, const uint8_t **reply,
                                   size_t *replyLength)
{
   gCopy.beside.Wait();
   ReadAhead &a = gCopy.ahead;
   if (!a.ready) {
      return nullptr;
   }
   a.ready = false;
   if (length != a.request.size() || memcmp(packet, a.request.data(), length) != 0 ||
       !SharefsStandin_TakeAhead(gGuest.sharefs, packet, length, &a.stamp)) {
      a.frame.reset();
      return nullptr;
   }
   *reply = a.reply;
   *replyLength = a.replyLength;
   return &a.text;
}

/* The reply packet as the data message's base64 text, sent from the buffer
 * it was made in: the message list built here is the one MsgList_Append
 * would build for "%s" (id, format, one string argument), without copying
 * the text into it.  A write is made beside the loop once its answer is on
 * its way, while the host sends the next chunk. */
void SendPacket(const Request &r, const ZestroBlob &packet, HeldRequest *held)
{
   if (gGuest.sharefs == nullptr) {
      Fail(kErrToolsNotRunning);
   }
   const auto *bytes = (const uint8_t *)packet.data;
   size_t size = (size_t)packet.length;
   const uint8_t *reply = nullptr;
   size_t length = 0;
   const std::vector<char> *text = TakeAhead(bytes, size, &reply, &length);
   bool deferred = false;
   struct Flush {
      bool *deferred;
      ~Flush()
      {
         if (*deferred) {
            FlushWritten();
         }
      }
   } flush{&deferred};
   if (text == nullptr) {
      if (SharefsStandin_IsDataWrite(bytes, size)) {
         WipeBlobs(held->method, held->args);
         gCopy.written = held->message;
         held->message = nullptr;
         deferred = true;
         SharefsStandin_HandleDeferred(gGuest.sharefs, bytes, size, &reply, &length);
      } else {
         SharefsStandin_Handle(gGuest.sharefs, bytes, size, &reply, &length);
      }
      if (!EncodeReply(reply, length, &gCopy.text)) {
         Fail(kErrFail);
      }
      text = &gCopy.text;
      gCopy.ahead.frame.reset();
   }
   ReadAhead &a = gCopy.ahead;
   if (a.frame != nullptr && a.device == r.device) {
      /* The answer was made whole ahead: the next chunk is read while this
       * one is sent, which needs neither the server nor what was read. */
      size_t frameLength = a.frameLength;
      std::unique_ptr<uint8_t, decltype(&free)> frame(a.frame.release(), &free);
      StartReadAhead(r, bytes, size, reply, length);
      SendFrame(r, ZESTRO_TRANSPORT_CMD_ERROR, frame.release(), frameLength);
      return;
   }
   a.frame.reset();
   DataMessage data(text->data());
   Send(r, ZESTRO_TRANSPORT_CMD_ERROR, &data.message);
   if (deferred) {
      deferred = false;
      gCopy.beside.Start([] { FlushWritten(); });
   } else {
      StartReadAhead(r, bytes, size, reply, length);
   }
}

/* Runs one method; a GuestError answers with its code. */
void Run(const Request &r, const char *command, const ZestroOnlineArg *a, HeldRequest *held)
{
   std::string cmd = command;
   if (!gGuest.poweredOn) {
      Fail(kErrVmNotRunning);
   }
   if (!ToolsRunning()) {
      Fail(kErrToolsNotRunning);
   }
   if (cmd == "GetToolsProperties") {
      SendData(r, ToolsProperties());
      return;
   }
   if (cmd == "SetFileAttributes") {
      Fail(kErrNotSupported);
   }
   std::string user = Authenticate(a[0].blob);
   if (cmd == "ListFiles") {
      SendData(r, ListFiles(a[1].text, a[2].text, a[3].i32, a[4].i32));
   } else if (cmd == "MakeDirectory") {
      MakeDirectory(a[1].text, a[2].flag);
      SendDone(r);
   } else if (cmd == "DeleteFile") {
      DeleteFile(a[1].text);
      SendDone(r);
   } else if (cmd == "DeleteDirectory") {
      DeleteDirectory(a[1].text, a[2].flag);
      SendDone(r);
   } else if (cmd == "MoveFile" || cmd == "MoveDirectory") {
      Move(a[1].text, a[2].text, a[3].flag, cmd == "MoveDirectory");
      SendDone(r);
   } else if (cmd == "CreateTemporaryFile" || cmd == "CreateTemporaryDirectory") {
      SendData(r, CreateTemporary(a[1].text, a[2].text, a[3].text,
                                  cmd == "CreateTemporaryDirectory"));
   } else if (cmd == "ReadEnvironmentVariables") {
      SendData(r, Environment(a[1].i32, a[2].blob));
   } else if (cmd == "ListProcesses") {
      SendProcesses(r, ProcessList(a[1].blob));
   } else if (cmd == "TerminateProcess") {
      TerminateProcess(a[1].i64);
      SendDone(r);
   } else if (cmd == "StartProgram") {
      StartProgram(r, user, a[1].text, a[2].text, a[3].text, a[5].blob, a[6].i32);
   } else if (cmd == "InitiateFileTransferToGuest") {
      CheckCopyTarget(a[1].text, true, a[2].flag);
      SendDone(r);
   } else if (cmd == "InitiateFileTransferFromGuest") {
      CheckCopyTarget(a[1].text, false, false);
      SendDone(r);
   } else if (cmd == "SendPacket") {
      SendPacket(r, a[1].blob, held);
   } else if (cmd == "ValidateCredentials") {
      SendDone(r);
   } else {
      Fail(kErrNotSupported);
   }
}

/* The parsed copy of the credentials goes before the request is freed. */
void WipeBlobs(const ZestroOnlineMethod *method, ZestroOnlineArg *args)
{
   for (uint32_t i = 0; i < method->numParams; i++) {
      if (method->params[i].kind == ZESTRO_ONLINE_KIND_BYTES && args[i].blob.data != nullptr &&
          strcmp(method->params[i].name, "authBlob") == 0) {
         explicit_bzero(const_cast<void *>(args[i].blob.data), (size_t)args[i].blob.length);
      }
   }
}

std::string KnobText(const std::map<std::string, std::string> &knobs, const std::string &name,
                     const std::string &fallback)
{
   auto it = knobs.find(name);
   return it != knobs.end() ? it->second : fallback;
}

}  // namespace

void TqxGuest_Init(const std::map<std::string, std::string> &knobs)
{
   for (const auto &[name, value] : knobs) {
      if (name.rfind("guest.account.", 0) == 0) {
         gGuest.accounts[name.substr(14)] = value;
      } else if (name.rfind("guest.env.", 0) == 0) {
         gGuest.env.emplace_back(name.substr(10), value);
      }
   }
   gGuest.windows = KnobText(knobs, "guest.windows", "0") == "1";
   gGuest.ip = KnobText(knobs, "guest.ip", "192.0.2.20");
   std::string tools = KnobText(knobs, "guest.tools", "running");
   gGuest.toolsDelayMs = tools == "running" ? 0 : tools == "none" ? -1 : atol(tools.c_str());
   gGuest.programTimeoutMs = atol(KnobText(knobs, "guest.programTimeoutMs", "30000").c_str());
   if (gGuest.programTimeoutMs <= 0) {
      gGuest.programTimeoutMs = 30000;
   }
   std::string root = KnobText(knobs, "guest.root", "");
   if (!root.empty()) {
      char *real = realpath(root.c_str(), nullptr);
      if (real != nullptr) {
         gGuest.root = real;
         free(real);
         gGuest.rootFd = open(gGuest.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      }
      if (gGuest.rootFd < 0) {
         Log("norvane-tqx: the guest root \"%s\" cannot be opened\n", root.c_str());
      }
   }
}

void TqxGuest_PowerOn(void)
{
   if (gGuest.poweredOn) {
      return;
   }
   gGuest.poweredOn = true;
   gGuest.poweredOnAt = Clock::now();
   TqxGuest_Tick();
   gGuest.tickedAt = gGuest.poweredOnAt;
   gGuest.poweredOnWall = (int64_t)time(nullptr);
   if (gGuest.rootFd >= 0 && gGuest.sharefs == nullptr) {
      SharefsStandinOptions options = {};
      gGuest.sharefs = SharefsStandin_Create(gGuest.root.c_str(), &options);
   }
   Log("norvane-tqx: the guest starts (tools %s)\n",
       gGuest.toolsDelayMs < 0 ? "none" : gGuest.toolsDelayMs == 0 ? "running" : "delayed");
   if (gGuest.toolsDelayMs > 0 && !gGuest.toolsUpTimer) {
      gGuest.toolsUpTimer = true;
      Poll_CB_RTime(ToolsUp, nullptr, (int64_t)gGuest.toolsDelayMs * 1000, false, nullptr);
   }
   std::vector<std::function<void()>> listeners = gGuest.changeListeners;
   for (const auto &listener : listeners) {
      listener();
   }
}

void TqxGuest_Tick(void)
{
   gGuest.tickedAt = Clock::now();
   struct statvfs vfs;
   gGuest.sizesKnown = gGuest.rootFd >= 0 && fstatvfs(gGuest.rootFd, &vfs) == 0;
   if (gGuest.sizesKnown) {
      gGuest.totalBytes = (int64_t)(vfs.f_blocks * vfs.f_frsize);
      gGuest.freeBytes = (int64_t)(vfs.f_bavail * vfs.f_frsize);
   }
}

void TqxGuest_OnChange(std::function<void()> listener)
{
   gGuest.changeListeners.push_back(std::move(listener));
}

bool TqxGuest_EnvironmentValue(const std::string &name, std::string *value)
{
   for (const auto &[have, text] : gGuest.env) {
      if (have == name) {
         *value = text;
         return true;
      }
   }
   return false;
}

void TqxGuest_SetEnvironment(const std::string &name, const std::string &value)
{
   auto at = std::lower_bound(
      gGuest.env.begin(), gGuest.env.end(), name,
      [](const std::pair<std::string, std::string> &e, const std::string &n) { return e.first < n; });
   if (at != gGuest.env.end() && at->first == name) {
      at->second = value;
   } else {
      gGuest.env.emplace(at, name, value);
   }
}

int32_t TqxGuest_ToolsState(void)
{
   if (gGuest.toolsDelayMs < 0) {
      return 4;
   }
   return ToolsDelayPassed() ? 2 : 1;
}

void TqxGuest_OnToolsUp(std::function<void()> listener)
{
   gGuest.toolsUpListeners.push_back(std::move(listener));
}

std::string TqxGuest_Environment(const std::vector<std::string> &names)
{
   return EnvironmentOf(names);
}

uint32_t TqxGuest_FileSystems(std::string *text)
{
   struct statvfs st;
   if (fstatvfs(gGuest.rootFd, &st) != 0) {
      return kErrFail;
   }
   *text = "<filesystem>" + Element("name", Escaped("/")) +
           Element("size", (long long)(st.f_blocks * st.f_frsize)) +
           Element("freeSpace", (long long)(st.f_bavail * st.f_frsize)) +
           Element("type", Escaped("norvanefs")) + "</filesystem>";
   return 0;
}

bool TqxGuest_Serve(ZestroTransport *transport, uint64_t sequence, const char *device,
                    const char *command, const char *opId, size_t dataLength,
                    const uint8_t *data)
{
   if (device == nullptr || strcmp(device, "GuestOps") != 0 || command == nullptr) {
      return false;
   }
   Request r{transport, sequence, device, opId != nullptr ? opId : "", opId != nullptr,
             ZestroTransport_ServerGetSerial(transport)};
   const ZestroOnlineMethod *method =
      ZestroOnlineLookupMethod(ZestroOnlineLookupObject(device), command);
   if (method == nullptr) {
      return false;
   }
   ZestroOnlineArg args[16];
   void *message = nullptr;
   if (method->numParams > 16 ||
       !ZestroOnlineUnpackRequest(method, dataLength, data, args, &message)) {
      ZestroOnlineFreeRequest(message);
      SendError(r, kErrInvalidArg);
      return true;
   }
   HeldRequest held{method, args, message};
   try {
      Run(r, command, args, &held);
   } catch (const GuestError &e) {
      SendError(r, e.code);
   } catch (const std::exception &e) {
      Log("norvane-tqx: GuestOps.%s failed: %s\n", command, e.what());
      SendError(r, kErrFail);
   }
   if (held.message != nullptr) {
      WipeBlobs(method, args);
      ZestroOnlineFreeRequest(held.message);
   }
   return true;
}

bool TqxGuest_UnpackAndAuthenticate(const char *command, size_t length, const uint8_t *data)
{
   const ZestroOnlineMethod *method =
      ZestroOnlineLookupMethod(ZestroOnlineLookupObject("GuestOps"), command);
   if (method == nullptr || method->numParams > 16) {
      return false;
   }
   ZestroOnlineArg args[16];
   void *message = nullptr;
   bool ok = ZestroOnlineUnpackRequest(method, length, data, args, &message);
   if (ok && method->numParams > 0 && method->params[0].kind == ZESTRO_ONLINE_KIND_BYTES) {
      try {
         Authenticate(args[0].blob);
      } catch (const GuestError &) {
         ok = false;
      }
      WipeBlobs(method, args);
   }
   ZestroOnlineFreeRequest(message);
   return ok;
}

bool TqxGuest_ReportsFields(const char *device)
{
   static const char *const kDevices[] = {"GuestInfo", "GuestOS", "GuestPeriodic",
                                          "VMAutomation", "Tools"};
   for (const char *d : kDevices) {
      if (strcmp(device, d) == 0) {
         return true;
      }
   }
   return false;
}

std::string TqxGuest_IpAddress(void)
{
   return ToolsDelayPassed() ? gGuest.ip : std::string();
}

void TqxGuest_FillFields(const char *device, void *record)
{
   bool tools = ToolsRunning();
   if (strcmp(device, "GuestInfo") == 0) {
      auto *r = static_cast<ZestroClientFieldsGuestInfo *>(record);
      auto set = [](char **field, const char *value) {
         free(*field);
         *field = Util_SafeStrdup(value);
      };
      /* The address is the one the guest variable "ip" reads too. */
      std::string ip = TqxGuest_IpAddress();
      if (!ip.empty()) {
         set(&r->ip, ip.c_str());
      }
      if (tools) {
         set(&r->dnsName, "norvane-guest");
         set(&r->osName, gGuest.windows ? "Windows" : "Linux");
         set(&r->osNameFull, gGuest.windows ? "Windows (simulated)" : "Linux (simulated)");
         set(&r->buildNumber, "7201");
         r->virtualScreen.width = 1024;
         r->virtualScreen.height = 768;
      }
   } else if (strcmp(device, "GuestOS") == 0) {
      static_cast<ZestroClientFieldsGuestOS *>(record)->isWindows = gGuest.windows;
   } else if (strcmp(device, "GuestPeriodic") == 0) {
      auto *r = static_cast<ZestroClientFieldsGuestPeriodic *>(record);
      if (gGuest.poweredOn) {
         r->uptime = gGuest.tickedAt > gGuest.poweredOnAt
                        ? (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                             gGuest.tickedAt - gGuest.poweredOnAt)
                                .count() /
                             10
                        : 0;
      }
      if (tools && r->diskInfoCount == 0 && gGuest.sizesKnown) {
         r->diskInfo = static_cast<GuestPeriodic_GuestDiskInfo *>(
            Util_SafeCalloc(1, sizeof(GuestPeriodic_GuestDiskInfo)));
         r->diskInfoCount = 1;
         r->diskInfo[0].mount = Util_SafeStrdup("/");
         r->diskInfo[0].fsType = Util_SafeStrdup("simfs");
         r->diskInfo[0].totalBytes = gGuest.totalBytes;
         r->diskInfo[0].freeBytes = gGuest.freeBytes;
      }
   } else if (strcmp(device, "VMAutomation") == 0) {
      auto *r = static_cast<ZestroClientFieldsVMAutomation *>(record);
      r->vmIsRunning = gGuest.poweredOn;
      r->toolsRunningState = tools ? 2 : 1;
   } else if (strcmp(device, "Tools") == 0) {
      auto *r = static_cast<ZestroClientFieldsTools *>(record);
      r->running = tools;
      r->runningStatus = tools ? 1 : 0;
      r->versionStatus = tools ? 3 : 7;
      r->stateChangeSupported = tools;
   }
}

void TqxGuest_Exit(void)
{
   for (Process &p : gGuest.processes) {
      if (p.running) {
         kill((pid_t)p.pid, SIGKILL);
      }
   }
   gCopy.beside.Stop();
   SharefsStandin_Destroy(gGuest.sharefs);
   gGuest.sharefs = nullptr;
   if (gGuest.rootFd >= 0) {
      close(gGuest.rootFd);
      gGuest.rootFd = -1;
   }
}

/* ---- The same guest for the automation requests ---- */

namespace {

/* Runs one guest step: 0, or the code of its GuestError. */
template <typename F>
uint32_t Guarded(F f)
{
   try {
      f();
      return 0;
   } catch (const GuestError &e) {
      return e.code;
   } catch (const std::exception &e) {
      Log("norvane-tqx: guest operation failed: %s\n", e.what());
      return kErrFail;
   }
}

}  // namespace

uint32_t TqxGuest_Ready(void)
{
   if (!gGuest.poweredOn) {
      return kErrVmNotRunning;
   }
   return ToolsRunning() ? 0u : (uint32_t)kErrToolsNotRunning;
}

uint32_t TqxGuest_CheckAccount(const std::string &user, const std::string &password)
{
   auto it = gGuest.accounts.find(user);
   bool ok = it != gGuest.accounts.end() && SameText(it->second, password.c_str());
   return ok ? 0u : (uint32_t)kErrGuestUser;
}

uint32_t TqxGuest_Exists(const char *path, bool directory, bool *exists)
{
   *exists = false;
   return Guarded([&] {
      Resolved r = Resolve(path);
      struct stat st;
      int ret = fstatat(r.dir.get(), r.leaf.empty() ? "." : r.leaf.c_str(), &st,
                        r.leaf.empty() ? 0 : AT_SYMLINK_NOFOLLOW);
      if (ret != 0 && errno != ENOENT) {
         FailErrno();
      }
      *exists = ret == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
   });
}

uint32_t TqxGuest_DeleteFile(const char *path)
{
   return Guarded([&] { DeleteFile(path); });
}

uint32_t TqxGuest_DeleteDirectory(const char *path, bool recursive)
{
   return Guarded([&] { DeleteDirectory(path, recursive); });
}

uint32_t TqxGuest_MakeDirectory(const char *path, bool parents)
{
   return Guarded([&] { MakeDirectory(path, parents); });
}

uint32_t TqxGuest_Move(const char *from, const char *to, bool overwrite)
{
   return Guarded([&] {
      Resolved f = Resolve(from);
      bool directory = !f.leaf.empty() && S_ISDIR(StatOf(f).st_mode);
      Move(from, to, overwrite, directory);
   });
}

uint32_t TqxGuest_CreateTemporary(const char *prefix, const char *suffix, const char *directory,
                                  bool isDirectory, std::string *path)
{
   const char *in = directory != nullptr && *directory != '\0' ? directory : "/";
   return Guarded([&] { *path = CreateTemporary(prefix, suffix, in, isDirectory); });
}

uint32_t TqxGuest_ListDirectory(const char *path, std::vector<TqxGuestEntry> *entries)
{
   entries->clear();
   return Guarded([&] {
      Resolved r = Resolve(path);
      if (!S_ISDIR(StatOf(r).st_mode)) {
         Fail(kErrNotADirectory);
      }
      Fd dir = r.leaf.empty() ? RootFd() : OpenDirAt(r.dir.get(), r.leaf);
      int listFd = fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
      DIR *d = listFd >= 0 ? fdopendir(listFd) : nullptr;
      if (d == nullptr) {
         if (listFd >= 0) {
            close(listFd);
         }
         FailErrno();
      }
      while (struct dirent *e = readdir(d)) {
         struct stat st;
         if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
             fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
         }
         entries->push_back({e->d_name, (int64_t)st.st_size, (int64_t)st.st_mtime,
                             S_ISDIR(st.st_mode) ? 1 : S_ISLNK(st.st_mode) ? 2 : 0});
      }
      closedir(d);
      std::sort(entries->begin(), entries->end(),
                [](const TqxGuestEntry &a, const TqxGuestEntry &b) { return a.name < b.name; });
   });
}

std::vector<TqxGuestProcess> TqxGuest_Processes(void)
{
   std::vector<TqxGuestProcess> out;
   for (const Process &p : gGuest.processes) {
      out.push_back({p.pid, p.name, p.cmd, p.user, p.start, p.running, p.exitCode, p.endTime});
   }
   return out;
}

uint32_t TqxGuest_Terminate(int64_t pid)
{
   return Guarded([&] { TerminateProcess(pid); });
}

uint32_t TqxGuest_Run(const std::string &user, const char *program, const char *arguments,
                      bool noWait, TqxGuestProgramDone done, int64_t *pid)
{
   *pid = -1;
   return Guarded([&] {
      ZestroBlob none = {};
      *pid = Spawn(user, program, arguments, nullptr, none, noWait,
                   [done](bool killed, const Process &p, uint32_t elapsedMs) {
                      done(killed ? (uint32_t)kErrProgramNotStarted : 0u, p.exitCode, p.pid, elapsedMs);
                   });
   });
}

uint32_t TqxGuest_RunScript(const std::string &user, const char *interpreter, const char *script,
                            bool noWait, TqxGuestProgramDone done, int64_t *pid)
{
   *pid = -1;
   return Guarded([&] {
      std::string path = CreateTemporary("script", "", "/", false);
      Resolved r = Resolve(path.c_str());
      int fd = openat(r.dir.get(), r.leaf.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
         FailErrno();
      }
      size_t length = strlen(script);
      bool written = write(fd, script, length) == (ssize_t)length && fchmod(fd, 0755) == 0;
      close(fd);
      if (!written) {
         unlinkat(r.dir.get(), r.leaf.c_str(), 0);
         Fail(kErrFileError);
      }
      /* The program may run as nobody: its interpreter must read the file.
       * The file goes when the program ends. */
      std::string leaf = r.leaf;
      auto remove = [leaf] {
         unlinkat(gGuest.rootFd, leaf.c_str(), 0);
      };
      ZestroBlob none = {};
      bool direct = interpreter == nullptr || *interpreter == '\0';
      std::string quoted = "\"" + leaf + "\"";
      try {
         *pid = Spawn(user, direct ? path.c_str() : interpreter, direct ? nullptr : quoted.c_str(),
                      nullptr, none, noWait,
                      [done, remove](bool killed, const Process &p, uint32_t elapsedMs) {
                         remove();
                         done(killed ? (uint32_t)kErrProgramNotStarted : 0u, p.exitCode, p.pid, elapsedMs);
                      });
      } catch (...) {
         remove();
         throw;
      }
   });
}

uint32_t TqxGuest_SharefsPacket(const uint8_t *packet, size_t length, std::vector<uint8_t> *reply)
{
   reply->clear();
   if (gGuest.sharefs == nullptr) {
      return kErrToolsNotRunning;
   }
   const uint8_t *bytes = nullptr;
   size_t n = 0;
   CopyRoadIdle();
   SharefsStandin_Handle(gGuest.sharefs, packet, length, &bytes, &n);
   if (bytes == nullptr) {
      return kErrFail;
   }
   reply->assign(bytes, bytes + n);
   return 0;
}

uint32_t TqxGuest_ListFiles(const char *path, const char *pattern, int32_t index,
                            int32_t maxResults, std::string *text)
{
   return Guarded([&] { *text = ListFiles(path, pattern, index, maxResults); });
}

uint32_t TqxGuest_CheckCopyTarget(const char *path, bool toGuest, bool overwrite)
{
   return Guarded([&] { CheckCopyTarget(path, toGuest, overwrite); });
}

namespace tqxguest {

std::string Escaped(const std::string &text)
{
   static const char kHex[] = "0123456789ABCDEF";
   std::string out;
   for (unsigned char c : text) {
      if (c == '<' || c == '>' || c == '%' || c == '&' || c == '"' || c == '\'' || c < 0x20) {
         out += '%';
         out += kHex[c >> 4];
         out += kHex[c & 15];
      } else {
         out += (char)c;
      }
   }
   return out;
}

std::string Element(const char *tag, const std::string &text)
{
   return std::string("<") + tag + ">" + text + "</" + tag + ">";
}

}  // namespace tqxguest
