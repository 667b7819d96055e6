/*
 * Host-guest file copy sessions (see hgFileCopy.h): the session record, the
 * work list and its driver, the end of a copy with its clean-up, progress,
 * the replace question and attribute overrides, and the steps of each
 * direction.
 *
 * Control flow: every step either sends one request (its reply function
 * continues), asks the replace question, ends the copy, or returns
 * FLOW_AGAIN so that the driver loop takes the next entry.  After
 * HGFileCopyFinish or a send the session may be gone: callers return
 * without touching it.
 *
 * Host side of guest-to-host copies: every host item lies below hostRoot
 * (the destination's directory, trusted).  Paths below it are walked one
 * component at a time with O_NOFOLLOW, and items are created, replaced and
 * removed relative to their parent's descriptor, so a link that a guest
 * plants is never followed.  A file is written to a temporary in its
 * directory and renamed over its name when complete.
 */
#include "hgFileCopy/hgFileCopy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/msgList.h"
#include "misc/panic.h"
#include "misc/posix.h"
#include "misc/safeAlloc.h"
#include "productState/productState.h"
#include "user/msg.h"

#define MSGTXT(id) MSG_MAGIC "(" #id ")"
#define MSG_LITERAL MSG_MAGIC "(msg.literal)%s"

namespace {

const size_t kNameMax = CPNAME_BUFFER_SIZE - 1;       /* 6143 */
const size_t kMessageMax = 7168;
const size_t kPacketSlack = 8192;  /* names and headers always fit */

enum Kind {
   KIND_SEND = 0,
   KIND_SEND_EX = 1,
   KIND_GET = 2,
   KIND_GET_EX = 3,
   KIND_READER_TO = 4,
   KIND_READER_FROM = 5,
};

enum Step { STEP_NONE, STEP_DRIVER, STEP_GET_ATTR, STEP_NEXT_REMOTE, STEP_FREE };

enum Flow { FLOW_WAIT, FLOW_AGAIN };

struct FileInfo {
   std::string hostPath;
   std::string guestName;
   std::string target;
   SharefsAttr attr{};
   bool created = false;
   bool dirEnd = false;
};

struct SearchState {
   std::string guestName;
   SharefsAttr attr{};
   uint32_t handle = 0;
   uint32_t index = 0;
   std::set<std::string> seen;
};

const char *const kQuestionButtons[] = {
   MSGTXT(button.dnd.overwrite.yes) "Yes",
   MSGTXT(button.dnd.overwrite.yes.all) "Yes to all",
   MSGTXT(button.dnd.overwrite.no) "No",
   MSGTXT(button.dnd.overwrite.stop) "Stop",
   nullptr,
};

} // namespace

struct HGFileCopySession {
   int kind = 0;
   uint32_t flags = 0;
   uint32_t finalStatus = 0;

   uint8_t *packet = nullptr;
   uint32_t bufferSize = 0;
   uint32_t packetSize = 0;

   bool useSessionHeader = false;
   uint8_t headerVersion = 1;
   uint64_t sessionId = 0;
   bool sessionExists = false;
   uint32_t expectedOp = SHAREFS_OP_NONE;
   uint32_t expectedRequestId = UINT32_MAX;

   uint32_t opGetAttr = SHAREFS_OP_GETATTR_V2;
   uint32_t opSetAttr = SHAREFS_OP_SETATTR_V2;
   uint32_t opSearchRead = SHAREFS_OP_SEARCH_READ_V2;
   uint32_t opRead = SHAREFS_OP_READ_V3;
   uint32_t opWrite = SHAREFS_OP_WRITE_V3;
   uint32_t opOpen = SHAREFS_OP_OPEN;

   std::deque<FileInfo *> work;
   FileInfo *current = nullptr;
   std::vector<FileInfo *> done;
   std::vector<SearchState *> searches;
   bool haveSearchStack = false;
   bool processing = false;

   std::string hostDirPrefix;
   std::string hostPath;
   std::string guestName;

   FileIODescriptor hostFile;
   bool guestHandleOpen = false;
   uint32_t guestHandle = 0;
   uint64_t offset = 0;
   uint32_t chunk = 0;

   uint64_t totalSize = 0;
   uint64_t copied = 0;

   std::vector<DynBuf> getFilesList;
   size_t nextIndex = 0;
   std::string staging;

   HGFileCopySendFunc send = nullptr;
   void *sendClientData = nullptr;
   HGFileCopyDoneFunc done_ = nullptr;
   void *doneClientData = nullptr;
   HGFileCopyProgressFunc progress = nullptr;
   HGFileCopyQuestionFunc question = HGFileCopyDefaultOverwriteQuestion;
   HGFileCopyReader reader{};

   Step afterGetAttr = STEP_NONE;
   Step afterCreate = STEP_NONE;
   Step afterDestroy = STEP_NONE;

   bool cleanup = false;
   std::string skipPrefix;
   std::string replacePrefix;
   std::string message;
   std::string messageArg;
   bool haveMessage = false;
   bool haveMessageArg = false;

   uint64_t lastReportUs = 0;
   int lastPercent = -2;
   bool lastShow = false;
   bool reportedOnce = false;
   void *lazy = nullptr;

   HGFileCopyAttrOverride override{};

   /* Host side of guest-to-host copies. */
   std::string hostRootPrefix;   /* hostRoot and "/", or "" */
   std::string hostRoot;
   int tempDirFd = -1;
   std::string tempName;
   std::string tempLeaf;
   bool tempReplaces = false;   /* an old item is at the temporary's final name */

   /* The replace question while it is being asked. */
   bool asking = false;
   bool answered = false;
   uint32_t answer = 0;
};

namespace {

typedef HGFileCopySession Session;

/* ---------------------------------------------------------------- */
/* Messages and progress                                             */

void StoreMessage(Session *s, const char *text, const char *arg = nullptr)
{
   if (s->flags & HGFC_FLAG_NO_UI) {
      return;
   }
   s->message.assign(text, strnlen(text, kMessageMax - 1));
   s->haveMessage = true;
   s->haveMessageArg = arg != nullptr;
   s->messageArg = arg != nullptr ? std::string(arg, strnlen(arg, kNameMax)) : "";
}

bool ModalUi()
{
   return Config_GetBool(!ProductState_IsProduct(64), "dnd.modalui");
}

/* FALSE when the copy is to be cancelled. */
bool HGFileCopyUpdateProgress(Session *s, const char *text, const char *arg, bool start, bool show)
{
   int percent;
   if (start) {
      percent = -1;
   } else if (s->totalSize == 0) {
      percent = 100;
   } else {
      uint64_t p = s->copied * 100 / s->totalSize;
      percent = p > 100 ? 100 : (int)p;
   }
   uint64_t now = Hostinfo_SystemTimerNS() / 1000;
   if (text == nullptr && s->reportedOnce && now - s->lastReportUs <= 200000 &&
       percent == s->lastPercent && show == s->lastShow) {
      return true;
   }
   if (s->progress != nullptr) {
      if (s->progress(percent, arg, s->doneClientData)) {
         return false;
      }
   } else if (ModalUi()) {
      int r = arg != nullptr ? Msg_Progress(percent, true, text, arg)
            : text != nullptr ? Msg_Progress(percent, true, MSG_LITERAL, text)
                              : Msg_Progress(percent, true, nullptr);
      if (r != 0) {
         Warning("%s: got cancel\n", "HGFileCopyUpdateProgress");
         return false;
      }
   } else if (start) {
      s->lazy = arg != nullptr ? Msg_LazyProgressStart(show, text, arg)
                               : Msg_LazyProgressStart(show, MSG_LITERAL, text ? text : "");
   } else if (s->lazy != nullptr) {
      int r = arg != nullptr ? Msg_LazyProgress(s->lazy, show, percent, text, arg)
                             : Msg_LazyProgress(s->lazy, show, percent, MSG_LITERAL,
                                                text ? text : "");
      if (r != 0) {
         return false;
      }
   }
   s->lastReportUs = now;
   s->lastPercent = percent;
   s->lastShow = show;
   s->reportedOnce = true;
   return true;
}

void HGFileCopyEndProgress(Session *s)
{
   if (s->progress != nullptr) {
      return;
   }
   if (ModalUi()) {
      Msg_Progress(101, true, nullptr);
   } else if (s->lazy != nullptr) {
      Msg_LazyProgressEnd(s->lazy);
      s->lazy = nullptr;
   }
}

/* The last component of a CPName (the whole name when it has one). */
std::string LastComponent(const std::string &name)
{
   const char *nul = CPNameFindLast(name.data(), name.size(), '\0');
   return nul == nullptr ? name : std::string(nul + 1, name.data() + name.size());
}

std::string Display(const std::string &path)
{
   char *d = HGFileCopyDisplayName(path.c_str());
   std::string out = d;
   free(d);
   return out;
}

/* ---------------------------------------------------------------- */
/* Host side below hostRoot                                          */

/* The descriptor of the parent of hostPath and its last component. */
int OpenParent(Session *s, const std::string &hostPath, std::string *leaf)
{
   std::string rel = hostPath;
   while (rel.size() > 1 && rel.back() == '/') {
      rel.pop_back();
   }
   if (rel.compare(0, s->hostRootPrefix.size(), s->hostRootPrefix) != 0) {
      errno = EINVAL;
      return -1;
   }
   rel.erase(0, s->hostRootPrefix.size());
   int fd = open(s->hostRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) {
      return -1;
   }
   size_t pos = 0;
   for (;;) {
      size_t slash = rel.find('/', pos);
      std::string comp = rel.substr(pos, slash == std::string::npos ? slash : slash - pos);
      if (comp.empty() || comp == "." || comp == "..") {
         close(fd);
         errno = EINVAL;
         return -1;
      }
      if (slash == std::string::npos) {
         *leaf = comp;
         return fd;
      }
      int next = openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int saved = errno;
      close(fd);
      if (next < 0) {
         errno = saved;
         return -1;
      }
      fd = next;
      pos = slash + 1;
   }
}

int LocalLstat(Session *s, const std::string &path, struct stat *st)
{
   std::string leaf;
   int fd = OpenParent(s, path, &leaf);
   if (fd < 0) {
      return -1;
   }
   int r = fstatat(fd, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
   int saved = errno;
   close(fd);
   errno = saved;
   return r;
}

/* Removes a directory tree without following any link inside it. */
bool RemoveTreeAt(int dirFd, const char *name)
{
   int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   DIR *d = fdopendir(fd);
   if (d == nullptr) {
      close(fd);
      return false;
   }
   bool ok = true;
   std::vector<std::string> names;
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.push_back(e->d_name);
      }
   }
   for (const std::string &n : names) {
      struct stat st;
      if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
         ok = false;
         continue;
      }
      if (S_ISDIR(st.st_mode)) {
         ok = RemoveTreeAt(fd, n.c_str()) && ok;
      } else if (unlinkat(fd, n.c_str(), 0) != 0) {
         ok = false;
      }
   }
   closedir(d);
   return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 && ok;
}

bool LocalRemove(Session *s, const std::string &path, bool directory)
{
   std::string leaf;
   int fd = OpenParent(s, path, &leaf);
   if (fd < 0) {
      return false;
   }
   bool ok = unlinkat(fd, leaf.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
   close(fd);
   return ok;
}

void DropTemp(Session *s)
{
   if (s->tempDirFd >= 0) {
      unlinkat(s->tempDirFd, s->tempName.c_str(), 0);
      close(s->tempDirFd);
      s->tempDirFd = -1;
   }
}

/* Times and mode to set from attr, dropping setuid and setgid unless the
 * override forces special permissions. */
void LocalAttrValues(Session *s, const SharefsAttr *attr, mode_t oldMode,
                     struct timespec times[2], mode_t *mode)
{
   auto toTs = [](bool valid, uint64_t nt, struct timespec *ts) {
      if (!valid || (int64_t)nt <= 0) {
         ts->tv_sec = 0;
         ts->tv_nsec = UTIME_OMIT;
         return;
      }
      int64_t units = (int64_t)nt - (int64_t)SHAREFS_NT_EPOCH_OFFSET;
      int64_t sec = units / 10000000;
      int64_t rem = units % 10000000;
      if (rem < 0) {
         rem += 10000000;
         sec--;
      }
      ts->tv_sec = (time_t)sec;
      ts->tv_nsec = (long)(rem * 100);
   };
   toTs(attr->mask & SHAREFS_ATTR_VALID_ACCESS_TIME, attr->accessTime, &times[0]);
   toTs(attr->mask & SHAREFS_ATTR_VALID_WRITE_TIME, attr->writeTime, &times[1]);
   mode_t m = oldMode & 07777;
   if (attr->mask & SHAREFS_ATTR_VALID_SPECIAL_PERMS) {
      mode_t special = (mode_t)(attr->specialPerms & 7) << 9;
      if ((s->override.mask & 0x200) == 0) {
         special &= ~(mode_t)(S_ISUID | S_ISGID);
      }
      m = (m & ~(mode_t)07000) | special;
   }
   if (attr->mask & SHAREFS_ATTR_VALID_OWNER_PERMS) {
      m = (m & ~(mode_t)0700) | (mode_t)(attr->ownerPerms & 7) << 6;
   }
   if (attr->mask & SHAREFS_ATTR_VALID_GROUP_PERMS) {
      m = (m & ~(mode_t)070) | (mode_t)(attr->groupPerms & 7) << 3;
   }
   if (attr->mask & SHAREFS_ATTR_VALID_OTHER_PERMS) {
      m = (m & ~(mode_t)07) | (mode_t)(attr->otherPerms & 7);
   }
   *mode = m;
}

void SetLocalAttrFd(Session *s, int fd, const std::string &path, const SharefsAttr *attr)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      Log("%s: File %s error get attributes.\n", "HGFileCopySetLocalAttr", path.c_str());
      return;
   }
   struct timespec times[2];
   mode_t mode;
   LocalAttrValues(s, attr, st.st_mode, times, &mode);
   if (futimens(fd, times) != 0) {
      Log("%s: File %s error set timestamps.\n", "HGFileCopySetLocalAttr", path.c_str());
   }
   if ((attr->mask & SHAREFS_ATTR_VALID_PERMS) != 0 && fchmod(fd, mode) != 0) {
      Log("%s: File %s error set file permissions.\n", "HGFileCopySetLocalAttr", path.c_str());
   }
}

void HGFileCopySetLocalAttr(Session *s, const std::string &path, const SharefsAttr *attr)
{
   std::string leaf;
   int fd = OpenParent(s, path, &leaf);
   struct stat st;
   if (fd < 0 || fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Log("%s: File %s error get attributes.\n", "HGFileCopySetLocalAttr", path.c_str());
      if (fd >= 0) {
         close(fd);
      }
      return;
   }
   if (S_ISLNK(st.st_mode)) {
      Log("%s: %s is a symlink: cannot set attributes.\n", "HGFileCopySetLocalAttr",
          path.c_str());
      close(fd);
      return;
   }
   struct timespec times[2];
   mode_t mode;
   LocalAttrValues(s, attr, st.st_mode, times, &mode);
   if (utimensat(fd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      Log("%s: File %s error set timestamps.\n", "HGFileCopySetLocalAttr", path.c_str());
   }
   if ((attr->mask & SHAREFS_ATTR_VALID_PERMS) != 0 && fchmodat(fd, leaf.c_str(), mode, 0) != 0) {
      Log("%s: File %s error set file permissions.\n", "HGFileCopySetLocalAttr", path.c_str());
   }
   close(fd);
}

/* 0, or a SharefsStatus. */
uint32_t HGFileCopyCreateLocalSymlink(Session *s, const std::string &path,
                                      const std::string &target)
{
   std::string leaf;
   int fd = OpenParent(s, path, &leaf);
   if (fd < 0) {
      return SHAREFS_NOT_PERMITTED;
   }
   struct stat st;
   if (fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
         RemoveTreeAt(fd, leaf.c_str());
      } else {
         unlinkat(fd, leaf.c_str(), 0);
      }
   }
   int r = symlinkat(target.c_str(), fd, leaf.c_str());
   close(fd);
   return r == 0 ? SHAREFS_SUCCESS : SHAREFS_NOT_PERMITTED;
}

/* ---------------------------------------------------------------- */
/* Sending                                                           */

void HGFileCopyFinish(Session *s, uint32_t status);
void HGFileCopyProcessNextFileInfo(Session *s);
void RunStep(Session *s, Step step);

void PutName(uint8_t *at, const std::string &name)
{
   Sharefs_Put32(at, (uint32_t)name.size());
   memcpy(at + 4, name.data(), name.size());
   at[4 + name.size()] = 0;
}

/* Sends the legacy-form request of size bytes in the packet buffer. */
void HGFileCopySendPacket(Session *s, size_t size, HGFileCopyReplyFunc replyFunc)
{
   uint8_t *req = s->packet;
   s->expectedRequestId = Sharefs_Get32(req);
   s->expectedOp = Sharefs_Get32(req + 4);
   if (!s->useSessionHeader) {
      s->send(req, size, s->sendClientData, replyFunc, s, SHAREFS_TIMEOUT);
      return;
   }
   uint32_t op = s->expectedOp;
   const uint8_t *body = req;
   size_t bodySize = size;
   if (op >= 24 && op <= 40) {
      body = req + SHAREFS_LEGACY_HEADER_SIZE;
      bodySize = size > SHAREFS_LEGACY_HEADER_SIZE ? size - SHAREFS_LEGACY_HEADER_SIZE : 0;
   }
   uint8_t *framed = (uint8_t *)Util_SafeMalloc(bodySize + SHAREFS_HEADER_SIZE);
   memcpy(framed + SHAREFS_HEADER_SIZE, body, bodySize);
   size_t total = bodySize;
   SharefsPackHeader(s->headerVersion, op, s->sessionId, s->expectedRequestId, true, framed,
                     &total);
   s->send(framed, total, s->sendClientData, replyFunc, s, SHAREFS_TIMEOUT);
   free(framed);
}

/* Starts a legacy request of op in the packet buffer; returns it. */
uint8_t *Request(Session *s, uint32_t op, size_t size)
{
   memset(s->packet, 0, size);
   Sharefs_Put32(s->packet, SHAREFS_REQUEST_ID);
   Sharefs_Put32(s->packet + 4, op);
   return s->packet;
}

/* FALSE when the copy ended; otherwise the reply's status and payload. */
bool HGFileCopyCheckReply(Session *s, uint32_t transportStatus, const uint8_t *reply, size_t length,
                uint32_t *status, const uint8_t **payload, size_t *payloadSize)
{
   if (transportStatus != 0) {
      HGFileCopyFinish(s, transportStatus);
      return false;
   }
   uint32_t r = SharefsValidateReply(s->useSessionHeader, reply, length, s->expectedOp,
                                     s->expectedRequestId, s->sessionId, status, payload,
                                     payloadSize);
   if (r != 0) {
      HGFileCopyFinish(s, r);
      return false;
   }
   return true;
}

const char kNoGuestWrite[] = MSGTXT(msg.HGFileCopy.noGuestWrite)
   "Cannot write file to virtual machine.\nCanceling the file copy operation.\n";

/* A reply callback once the reply has been checked: its status and payload. */
typedef void (*ReplyHandler)(Session *s, uint32_t status, const uint8_t *p, size_t n);

template <ReplyHandler handle>
void OnReply(uint32_t transportStatus, Session *s, const uint8_t *reply, size_t length)
{
   uint32_t status;
   const uint8_t *p;
   size_t n;
   if (HGFileCopyCheckReply(s, transportStatus, reply, length, &status, &p, &n)) {
      handle(s, status, p, n);
   }
}

/* TRUE when a peer that does not know op newer made *op fall back to legacy and retry resend. */
template <typename Retry>
bool FallBack(uint32_t status, uint32_t *op, uint32_t newer, uint32_t legacy, Retry retry)
{
   if (status != SHAREFS_PROTOCOL_ERROR || *op != newer) {
      return false;
   }
   *op = legacy;
   retry();
   return true;
}

/* Ends the copy with status, leaving message for the user first. */
void Abort(Session *s, uint32_t status, const char *message)
{
   StoreMessage(s, message);
   HGFileCopyFinish(s, status);
}

void HGFileCopyCreateSessionCB(uint32_t transportStatus, Session *s, const uint8_t *reply,
                               size_t length)
{
   if (transportStatus != 0 || reply == nullptr || length < SHAREFS_LEGACY_HEADER_SIZE) {
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   if (length < SHAREFS_HEADER_SIZE) {
      uint32_t first = Sharefs_Get32(reply);
      uint32_t status = Sharefs_Get32(reply + 4);
      if (first != 1) {
         HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
         return;
      }
      if (status != SHAREFS_PROTOCOL_ERROR) {
         /* A short reply that claims success is no reply at all. */
         HGFileCopyFinish(s, status != 0 ? status : (uint32_t)SHAREFS_PROTOCOL_ERROR);
         return;
      }
      if (s->packetSize > SHAREFS_PACKET_LEGACY) {
         s->packetSize = SHAREFS_PACKET_LEGACY;
      }
      RunStep(s, s->afterCreate);
      return;
   }
   uint32_t status;
   const uint8_t *body;
   size_t bodySize;
   if (SharefsValidateReply(true, reply, length, SHAREFS_OP_CREATE_SESSION_V4,
                            SHAREFS_REQUEST_ID, 0, &status, &body, &bodySize) != 0) {
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   if (status != 0) {
      Log("%s: Error (%d)\n", "HGFileCopyCreateSessionCB", (int)status);
      HGFileCopyFinish(s, status);
      return;
   }
   uint32_t size = Sharefs_Get32(body + 12);
   if (size <= SHAREFS_PACKET_MIN) {
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   Log("Successfully created the session.\n");
   s->sessionId = Sharefs_Get64(body);
   s->packetSize = size < s->bufferSize ? size : s->bufferSize;
   s->headerVersion = reply[0];
   s->useSessionHeader = true;
   s->sessionExists = true;
   RunStep(s, s->afterCreate);
}

void HGFileCopyCreateSession(Session *s)
{
   size_t size = 0;
   Sharefs_CreateSessionRequest(1, SHAREFS_REQUEST_ID, s->bufferSize, s->packet, &size);
   s->expectedOp = SHAREFS_OP_CREATE_SESSION_V4;
   s->expectedRequestId = SHAREFS_REQUEST_ID;
   s->send(s->packet, size, s->sendClientData, HGFileCopyCreateSessionCB, s, SHAREFS_TIMEOUT);
}

void HGFileCopyDestroySessionCB(uint32_t transportStatus, Session *s, const uint8_t *reply,
                                size_t length)
{
   if (transportStatus == 0) {
      uint32_t status;
      const uint8_t *body;
      size_t bodySize;
      if (SharefsValidateReply(true, reply, length, SHAREFS_OP_DESTROY_SESSION_V4,
                               SHAREFS_REQUEST_ID, s->sessionId, &status, &body,
                               &bodySize) == 0 &&
          status != 0) {
         Log("%s: Error (%d)\n", "HGFileCopyDestroySessionCB", (int)status);
      }
   }
   s->sessionExists = false;
   s->useSessionHeader = false;
   RunStep(s, s->afterDestroy);
}

void HGFileCopyDestroySession(Session *s, Step after)
{
   s->afterDestroy = after;
   size_t size = 0;
   Sharefs_DestroySessionRequest(s->headerVersion, s->sessionId, SHAREFS_REQUEST_ID,
                                 s->packet, &size);
   s->expectedOp = SHAREFS_OP_DESTROY_SESSION_V4;
   s->expectedRequestId = SHAREFS_REQUEST_ID;
   s->send(s->packet, size, s->sendClientData, HGFileCopyDestroySessionCB, s, SHAREFS_TIMEOUT);
}

/* ---------------------------------------------------------------- */
/* Lists, end and clean-up                                           */

void DeleteHostItem(Session *s, FileInfo *e)
{
   if (e->attr.type == SHAREFS_TYPE_DIRECTORY) {
      LocalRemove(s, e->hostPath, true);
   } else if (e->attr.type == SHAREFS_TYPE_REGULAR) {
      LocalRemove(s, e->hostPath, false);
   }
}

void HGFileCopyFreeFileLists(Session *s)
{
   bool hostSide = s->kind == KIND_GET || s->kind == KIND_GET_EX;
   if (s->current != nullptr) {
      if (hostSide && s->cleanup && s->current->created) {
         DeleteHostItem(s, s->current);
      }
      delete s->current;
      s->current = nullptr;
   }
   for (FileInfo *e : s->work) {
      delete e;
   }
   s->work.clear();
   for (auto it = s->done.rbegin(); it != s->done.rend(); ++it) {
      if (hostSide && s->cleanup && (s->flags & HGFC_FLAG_CLEANUP_ALL)) {
         DeleteHostItem(s, *it);
      }
      delete *it;
   }
   s->done.clear();
   for (SearchState *st : s->searches) {
      delete st;
   }
   s->searches.clear();
   for (DynBuf &b : s->getFilesList) {
      DynBuf_Destroy(&b);
   }
   s->getFilesList.clear();
}

void HGFileCopyFreeSession(Session *s)
{
   free(s->packet);
   s->packet = nullptr;
   if (FileIO_IsValid(&s->hostFile)) {
      FileIO_Close(&s->hostFile);
   }
   if (s->tempDirFd >= 0 && s->current != nullptr) {
      /* The old file was never touched: nothing of this item to remove. */
      s->current->created = false;
   }
   DropTemp(s);
   HGFileCopyFreeFileLists(s);
   if (s->done_ != nullptr) {
      HGFileCopyDoneFunc done = s->done_;
      s->done_ = nullptr;
      done(false, s->finalStatus, s->sendClientData, s->doneClientData);
   }
   if ((s->flags & HGFC_FLAG_NO_UI) == 0) {
      HGFileCopyEndProgress(s);
      if (s->haveMessage) {
         if (s->haveMessageArg) {
            Msg_Post(MSG_ERROR, s->message.c_str(), s->messageArg.c_str());
         } else {
            Msg_Post(MSG_ERROR, MSG_LITERAL, s->message.c_str());
         }
      }
   }
   delete s;
}

void HGFileCopyFinishedCloseOnEndCB(uint32_t transportStatus, Session *s,
                                    const uint8_t *reply, size_t length)
{
   s->guestHandleOpen = false;
   if (transportStatus != 0) {
      HGFileCopyFinish(s, transportStatus);
      return;
   }
   uint32_t status;
   const uint8_t *body;
   size_t bodySize;
   uint32_t r = SharefsValidateReply(s->useSessionHeader, reply, length, s->expectedOp,
                                     s->expectedRequestId, s->sessionId, &status, &body,
                                     &bodySize);
   HGFileCopyFinish(s, r != 0 ? r : s->finalStatus);
}

void HGFileCopyFinish(Session *s, uint32_t status)
{
   s->finalStatus = status;
   if ((s->kind == KIND_GET || s->kind == KIND_GET_EX) &&
       (s->flags & (HGFC_FLAG_CLEANUP_ALL | HGFC_FLAG_CLEANUP_CURRENT))) {
      s->cleanup = true;
   }
   if (s->guestHandleOpen) {
      if (status == SHAREFS_TRANSPORT_ERROR) {
         HGFileCopyFreeSession(s);
         return;
      }
      uint8_t *req = Request(s, SHAREFS_OP_CLOSE, 12);
      Sharefs_Put32(req + 8, s->guestHandle);
      HGFileCopySendPacket(s, 12, HGFileCopyFinishedCloseOnEndCB);
      return;
   }
   if (s->sessionExists && status != SHAREFS_TRANSPORT_ERROR) {
      HGFileCopyDestroySession(s, STEP_FREE);
      return;
   }
   HGFileCopyFreeSession(s);
}

/* FALSE when refused (the caller ends the copy with 10). */
bool HGFileCopyAddFileInfo(Session *s, const std::string &hostPath, const std::string &guestName,
                 const std::string *target, const SharefsAttr &attr, FileInfo **out)
{
   if (hostPath.size() > kNameMax || guestName.size() > kNameMax) {
      return false;
   }
   FileInfo *e = new (std::nothrow) FileInfo;
   if (e == nullptr) {
      Log("%s: Out of memory. Could not add the file information.\n", "HGFileCopyAddFileInfo");
      return false;
   }
   e->hostPath = hostPath;
   e->guestName = guestName;
   e->attr = attr;
   if (attr.type == SHAREFS_TYPE_SYMLINK && target != nullptr && !target->empty()) {
      e->target = *target;
   }
   s->work.push_back(e);
   if (out != nullptr) {
      *out = e;
   }
   return true;
}

SharefsAttr TypeAttr(uint32_t type)
{
   SharefsAttr a{};
   a.mask = SHAREFS_ATTR_VALID_TYPE;
   a.type = type;
   return a;
}

/* ---------------------------------------------------------------- */
/* Shared guest file steps                                           */

Flow HGFileCopySendFileToGuestEntry(Session *s);
Flow HGFileCopyGetFileFromGuestEntry(Session *s);
Flow HGFileCopySetGuestFileAttr(Session *s);
void HGFileCopyReadGuestFile(Session *s);
void HGFileCopyWriteGuestFile(Session *s);
void HGFileCopyWriteGuestFileFromReader(Session *s);
Flow HGFileCopyGetGuestFileAttr(Session *s);
Flow HGFileCopyGetNextRemoteFile(Session *s);

bool ToGuest(const Session *s)
{
   return s->kind == KIND_SEND || s->kind == KIND_SEND_EX || s->kind == KIND_READER_TO;
}

bool StreamEntry(const Session *s, const FileInfo *e)
{
   if (s->flags & HGFC_FLAG_STREAM) {
      return true;
   }
   return (e->attr.mask & SHAREFS_ATTR_VALID_FLAGS) && (e->attr.flags & SHAREFS_ATTR_FLAG_STREAM) &&
          (s->flags & HGFC_FLAG_SKIP_SYMLINKS);
}

void HGFileCopyFinishedCloseFileCB(Session *s, uint32_t status, const uint8_t *p, size_t n);

void HGFileCopyCloseGuestFile(Session *s)
{
   uint8_t *req = Request(s, SHAREFS_OP_CLOSE, 12);
   Sharefs_Put32(req + 8, s->guestHandle);
   HGFileCopySendPacket(s, 12, OnReply<HGFileCopyFinishedCloseFileCB>);
}

void HGFileCopyFinishedOpenFileCB(Session *s, uint32_t status, const uint8_t *p, size_t)
{
   if (status != 0) {
      Log("%s: Error opening [%s] result (%d)\n", "HGFileCopyFinishedOpenFileCB",
          CPNameToLogString(s->current->guestName.data(), s->current->guestName.size()),
          (int)status);
      Abort(s, status, status == SHAREFS_NAME_TOO_LONG
                          ? MSGTXT(msg.HGFileCopy.fileNameTooLong)
                            "The name of the file in the virtual machine is too long."
                            "\nCanceling the file copy operation.\n"
                          : MSGTXT(msg.HGFileCopy.noGuestOpen)
                            "Cannot open file on virtual machine."
                            "\nCanceling the file copy operation.\n");
      return;
   }
   s->guestHandle = Sharefs_Get32(p + 8);
   s->guestHandleOpen = true;
   s->offset = 0;
   if (ToGuest(s)) {
      HGFileCopyWriteGuestFile(s);
   } else {
      HGFileCopyReadGuestFile(s);
   }
}

/* Op 0 for entry e: read (guest to host) or write. */
Flow HGFileCopyOpenGuestFile(Session *s)
{
   FileInfo *e = s->current;
   if (e->guestName.size() > 6121) {
      Log("%s: remote file name is too large\n", "HGFileCopyOpenGuestFile");
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   uint32_t mode;
   uint32_t openFlags;
   if (ToGuest(s)) {
      mode = StreamEntry(s, e) ? 5 : 1;
      if (s->kind == KIND_SEND_EX && (s->override.mask & 0x7E00FC0u)) {
         mode |= 0x10;
      }
      openFlags = 4;
   } else {
      mode = StreamEntry(s, e) ? 4 : 0;
      openFlags = 0;
   }
   size_t size = 22 + e->guestName.size();
   uint8_t *req = Request(s, SHAREFS_OP_OPEN, size);
   Sharefs_Put32(req + 8, mode);
   Sharefs_Put32(req + 12, openFlags);
   req[16] = 6;
   PutName(req + 17, e->guestName);
   HGFileCopySendPacket(s, size, OnReply<HGFileCopyFinishedOpenFileCB>);
   return FLOW_WAIT;
}

/* ---------------------------------------------------------------- */
/* Host to guest                                                     */

void HGFileCopyFinishedSetFileAttrCB(Session *s, uint32_t status, const uint8_t *p, size_t n);

/* Sends set attributes for the current entry with attr. */
Flow SendSetAttr(Session *s, const SharefsAttr &attr)
{
   const std::string &name = s->current->guestName;
   if (s->opSetAttr == SHAREFS_OP_SETATTR_V2) {
      if (name.size() > 6016) {
         Log("%s: file name size %zu exceeds SHAREFS packet\n", "HGFileCopySetGuestFileAttr",
             name.size());
         HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
         return FLOW_WAIT;
      }
      size_t size = 129 + name.size();
      uint8_t *req = Request(s, SHAREFS_OP_SETATTR_V2, size);
      uint64_t hints = ((attr.mask & SHAREFS_ATTR_VALID_ACCESS_TIME) ? 0x1 : 0) |
                       ((attr.mask & SHAREFS_ATTR_VALID_WRITE_TIME) ? 0x2 : 0);
      Sharefs_Put64(req + 8, hints);
      SharefsAttr wire{};
      uint64_t keep = SHAREFS_ATTR_VALID_CREATE_TIME | SHAREFS_ATTR_VALID_ACCESS_TIME |
                      SHAREFS_ATTR_VALID_WRITE_TIME | SHAREFS_ATTR_VALID_CHANGE_TIME |
                      SHAREFS_ATTR_VALID_PERMS | SHAREFS_ATTR_VALID_USERID |
                      SHAREFS_ATTR_VALID_GROUPID | SHAREFS_ATTR_VALID_FLAGS;
      wire.mask = attr.mask & keep;
      wire.type = attr.type;
      if (wire.mask & SHAREFS_ATTR_VALID_CREATE_TIME) wire.creationTime = attr.creationTime;
      if (wire.mask & SHAREFS_ATTR_VALID_ACCESS_TIME) wire.accessTime = attr.accessTime;
      if (wire.mask & SHAREFS_ATTR_VALID_WRITE_TIME) wire.writeTime = attr.writeTime;
      if (wire.mask & SHAREFS_ATTR_VALID_CHANGE_TIME) wire.attrChangeTime = attr.attrChangeTime;
      if (wire.mask & SHAREFS_ATTR_VALID_SPECIAL_PERMS) wire.specialPerms = attr.specialPerms;
      if (wire.mask & SHAREFS_ATTR_VALID_OWNER_PERMS) wire.ownerPerms = attr.ownerPerms;
      if (wire.mask & SHAREFS_ATTR_VALID_GROUP_PERMS) wire.groupPerms = attr.groupPerms;
      if (wire.mask & SHAREFS_ATTR_VALID_OTHER_PERMS) wire.otherPerms = attr.otherPerms;
      if (wire.mask & SHAREFS_ATTR_VALID_USERID) wire.userId = attr.userId;
      if (wire.mask & SHAREFS_ATTR_VALID_GROUPID) wire.groupId = attr.groupId;
      if (wire.mask & SHAREFS_ATTR_VALID_FLAGS) wire.flags = attr.flags;
      SharefsAttr_Pack(&wire, req + 16);
      PutName(req + 124, name);
      HGFileCopySendPacket(s, size, OnReply<HGFileCopyFinishedSetFileAttrCB>);
      return FLOW_WAIT;
   }
   if (name.size() > 6086) {
      Log("%s: file name size %zu exceeds SHAREFS packet\n", "HGFileCopySetGuestFileAttr",
          name.size());
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   size_t size = 59 + name.size();
   uint8_t *req = Request(s, SHAREFS_OP_SETATTR, size);
   uint8_t bits = 0;
   SharefsAttr v1{};
   v1.type = attr.type;
   if (attr.mask & SHAREFS_ATTR_VALID_CREATE_TIME) {
      bits |= 0x02;
      v1.creationTime = attr.creationTime;
   }
   if (attr.mask & SHAREFS_ATTR_VALID_ACCESS_TIME) {
      bits |= 0x44;
      v1.accessTime = attr.accessTime;
   }
   if (attr.mask & SHAREFS_ATTR_VALID_WRITE_TIME) {
      bits |= 0x88;
      v1.writeTime = attr.writeTime;
   }
   if (attr.mask & SHAREFS_ATTR_VALID_CHANGE_TIME) {
      bits |= 0x10;
      v1.attrChangeTime = attr.attrChangeTime;
   }
   req[8] = bits;
   SharefsAttr_PackV1(&v1, req + 9);
   PutName(req + 54, name);
   HGFileCopySendPacket(s, size, OnReply<HGFileCopyFinishedSetFileAttrCB>);
   return FLOW_WAIT;
}

void HGFileCopyFinishedSetFileAttrCB(Session *s, uint32_t status, const uint8_t *, size_t)
{
   if (FallBack(status, &s->opSetAttr, SHAREFS_OP_SETATTR_V2, SHAREFS_OP_SETATTR, [s] {
          if (HGFileCopySetGuestFileAttr(s) == FLOW_AGAIN) {
             HGFileCopyProcessNextFileInfo(s);
          }
       })) {
      return;
   }
   if (status != 0) {
      Log("%s: Error setting guest file attr (%d)\n", "HGFileCopyFinishedSetFileAttrCB",
          (int)status);
   }
   HGFileCopyProcessNextFileInfo(s);
}

/* The host attributes of the current entry, overridden, to the guest. */
Flow HGFileCopySetGuestFileAttr(Session *s)
{
   SharefsAttr attr{};
   FileInfo *e = s->current;
   attr.type = e->attr.type;
   if (s->kind != KIND_SEND_EX && s->kind != KIND_READER_TO) {
      int64_t c, a, w, ch;
      int mode = 0;
      std::string path = e->hostPath;
      while (path.size() > 1 && path.back() == '/') {
         path.pop_back();
      }
      bool haveMode = File_GetFilePermissions(path.c_str(), &mode);
      if (File_GetTimes(path.c_str(), &c, &a, &w, &ch)) {
         if (c < 0 && a >= 0) {
            c = a;
         }
         if (c >= 0) {
            attr.mask |= SHAREFS_ATTR_VALID_CREATE_TIME;
            attr.creationTime = (uint64_t)c;
         }
         if (a >= 0) {
            attr.mask |= SHAREFS_ATTR_VALID_ACCESS_TIME;
            attr.accessTime = (uint64_t)a;
         }
         if (w >= 0) {
            attr.mask |= SHAREFS_ATTR_VALID_WRITE_TIME;
            attr.writeTime = (uint64_t)w;
         }
         if (ch >= 0) {
            attr.mask |= SHAREFS_ATTR_VALID_CHANGE_TIME;
            attr.attrChangeTime = (uint64_t)ch;
         }
         if (!haveMode) {
            Log("%s: File %s error get attributes.\n", "HGFileCopyGetLocalAttr", path.c_str());
         }
      } else {
         Log("%s: File %s error get timestamps.\n", "HGFileCopyGetLocalAttr", path.c_str());
         if (!haveMode) {
            Log("%s: File %s error get attributes.\n", "HGFileCopyGetLocalAttr", path.c_str());
            return FLOW_AGAIN;
         }
      }
      if (haveMode) {
         attr.mask |= SHAREFS_ATTR_VALID_PERMS;
         attr.specialPerms = (uint8_t)((mode >> 9) & 7);
         attr.ownerPerms = (uint8_t)((mode >> 6) & 7);
         attr.groupPerms = (uint8_t)((mode >> 3) & 7);
         attr.otherPerms = (uint8_t)(mode & 7);
      }
   }
   HGFileCopyApplyAttrOverride(&s->override, &attr);
   return SendSetAttr(s, attr);
}

void HGFileCopyIsGuestFileDirCB(Session *s, uint32_t status, const uint8_t *p, size_t n);

Flow HGFileCopyIsGuestFileDir(Session *s)
{
   const std::string &name = s->current->guestName;
   bool v2 = s->opGetAttr == SHAREFS_OP_GETATTR_V2;
   if (name.size() > (v2 ? 6120u : 6132u)) {
      Log("%s: file name size %zu exceeds SHAREFS packet\n", "HGFileCopyIsGuestFileDir",
          name.size());
      Log("%s Operation aborted [%s] %d\n", "HGFileCopyIsGuestFileDir",
          CPNameToLogString(name.data(), name.size()), SHAREFS_INVALID_NAME);
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   size_t size = (v2 ? 25 : 13) + name.size();
   uint8_t *req = Request(s, s->opGetAttr, size);
   PutName(req + (v2 ? 20 : 8), name);
   HGFileCopySendPacket(s, size, OnReply<HGFileCopyIsGuestFileDirCB>);
   return FLOW_WAIT;
}

void HGFileCopyIsGuestFileDirCB(Session *s, uint32_t status, const uint8_t *p, size_t)
{
   const std::string &name = s->current->guestName;
   if (FallBack(status, &s->opGetAttr, SHAREFS_OP_GETATTR_V2, SHAREFS_OP_GETATTR,
                [s] { HGFileCopyIsGuestFileDir(s); })) {
      return;
   }
   if (status != 0) {
      Log("%s: Error (%d)\n", "HGFileCopyIsGuestFileDirCB", (int)status);
      Log("%s Operation aborted [%s] %d\n", "HGFileCopyIsGuestFileDirCB",
          CPNameToLogString(name.data(), name.size()), (int)status);
      HGFileCopyFinish(s, status);
      return;
   }
   SharefsAttr attr;
   if (s->opGetAttr == SHAREFS_OP_GETATTR_V2) {
      SharefsAttr_Unpack(p + 8, &attr);
   } else {
      SharefsAttr_UnpackV1(p + 8, &attr);
   }
   if (attr.type != SHAREFS_TYPE_DIRECTORY) {
      Log("%s Operation aborted [%s] %d\n", "HGFileCopyIsGuestFileDirCB",
          CPNameToLogString(name.data(), name.size()), SHAREFS_FILE_EXISTS);
      HGFileCopyFinish(s, SHAREFS_FILE_EXISTS);
      return;
   }
   if (HGFileCopySetGuestFileAttr(s) == FLOW_AGAIN) {
      HGFileCopyProcessNextFileInfo(s);
   }
}

void HGFileCopyFinishedCreateDirCB(Session *s, uint32_t status, const uint8_t *, size_t)
{
   switch (status) {
   case SHAREFS_SUCCESS:
      HGFileCopyProcessNextFileInfo(s);
      return;
   case SHAREFS_FILE_EXISTS:
      HGFileCopyIsGuestFileDir(s);
      return;
   case SHAREFS_NAME_TOO_LONG:
      Log("%s: Error the file name in vm is too long\n", "HGFileCopyFinishedCreateDirCB");
      StoreMessage(s, MSGTXT(msg.HGFileCopy.fileNameTooLong)
                   "The name of the file in the virtual machine is too long."
                   "\nCanceling the file copy operation.\n");
      Log("%s Operation aborted %d\n", "HGFileCopyFinishedCreateDirCB", (int)status);
      HGFileCopyFinish(s, status);
      return;
   default:
      Log("%s: Error creating dir on guest (%d)\n", "HGFileCopyFinishedCreateDirCB",
          (int)status);
      StoreMessage(s, MSGTXT(msg.HGFileCopy.noCreateDir)
                   "Cannot create directory on virtual machine."
                   "\nCanceling the file copy operation.\n");
      Log("%s Operation aborted %d\n", "HGFileCopyFinishedCreateDirCB", (int)status);
      HGFileCopyFinish(s, status);
      return;
   }
}

void HGFileCopyFinishedSendSymlinkToGuestCB(Session *s, uint32_t status, const uint8_t *, size_t)
{
   if (status == 0) {
      if (HGFileCopySetGuestFileAttr(s) == FLOW_AGAIN) {
         HGFileCopyProcessNextFileInfo(s);
      }
      return;
   }
   const std::string &name = s->current->guestName;
   if (status == SHAREFS_PROTOCOL_ERROR || status == SHAREFS_NOT_SUPPORTED) {
      Log("%s: symlink not supported [%s] (%d)\n", "HGFileCopyFinishedSendSymlinkToGuestCB",
          CPNameToLogString(name.data(), name.size()), (int)status);
      if (s->flags & HGFC_FLAG_SKIP_SYMLINKS) {
         HGFileCopyProcessNextFileInfo(s);
         return;
      }
      Abort(s, status, MSGTXT(msg.HGFileCopy.symLinkNotSupported)
                    "You have attempted to copy one or more symbolic links to a guest OS that "
                    "can not accept it. This might be because the guest file system does not "
                    "support symbolic links or because you have not updated Norvane Tools. "
                    "Canceling the copy operation.");
      return;
   }
   Log("%s: Error creating symlink [%s] (%d)\n", "HGFileCopyFinishedSendSymlinkToGuestCB",
       CPNameToLogString(name.data(), name.size()), (int)status);
   Abort(s, SHAREFS_GENERIC_ERROR, MSGTXT(msg.HGFileCopy.noSymlinkCreate)
         "Cannot create symlink on virtual machine.\nCanceling the file copy operation.\n");
}

Flow HGFileCopySendSymlinkToGuest(Session *s)
{
   FileInfo *e = s->current;
   if (s->flags & HGFC_FLAG_SKIP_SYMLINKS) {
      return FLOW_AGAIN;
   }
   const std::string &name = e->guestName;
   if (name.size() > 6125) {
      Log("%s: remote file name is too large\n", "HGFileCopySendSymlinkToGuest");
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   char *target = Posix_ReadLink(e->hostPath.c_str());
   if (target == nullptr) {
      StoreMessage(s, MSGTXT(msg.HGFileCopy.noOpenLocalSymlink)
                   "Cannot open local symlink for read.\nCanceling the file copy operation.\n");
      HGFileCopyFinish(s, SHAREFS_NO_SUCH_FILE);
      return FLOW_WAIT;
   }
   size_t t = strlen(target);
   if (t >= 6127 - name.size()) {
      free(target);
      StoreMessage(s, MSGTXT(msg.HGFileCopy.symlinkNameTooLong)
                   "The name of the symlink in the virtual machine is too long."
                   "\nCanceling the file copy operation.\n");
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   size_t nl = name.size();
   size_t size = 18 + nl + t;
   uint8_t *req = Request(s, SHAREFS_OP_SYMLINK_CREATE, size);
   PutName(req + 8, name);
   Sharefs_Put32(req + 13 + nl, (uint32_t)t);
   memcpy(req + 17 + nl, target, t + 1);
   CPName_CharToNul((char *)req + 17 + nl, t, '/');
   free(target);
   HGFileCopySendPacket(s, size, OnReply<HGFileCopyFinishedSendSymlinkToGuestCB>);
   return FLOW_WAIT;
}

void HGFileCopyFinishedWriteFileCB(Session *s, uint32_t status, const uint8_t *p, size_t)
{
   bool v3 = s->opWrite != SHAREFS_OP_WRITE;
   if (FallBack(status, &s->opWrite, SHAREFS_OP_WRITE_V3, SHAREFS_OP_WRITE,
                [s] { HGFileCopyWriteGuestFile(s); })) {
      return;
   }
   if (status != 0) {
      Log("%s: Error writing guest file (%d)\n", "HGFileCopyFinishedWriteFileCB", (int)status);
      Abort(s, status, kNoGuestWrite);
      return;
   }
   uint32_t count = Sharefs_Get32(p + (v3 ? 0 : 8));
   if (count == 0) {
      Log("%s: The Sharefs server wrote 0 bytes. Aborting copy.\n",
          "HGFileCopyFinishedWriteFileCB");
      StoreMessage(s, MSGTXT(msg.dnd.noGuestWrite)
                   "Cannot write file to virtual machine.\nCanceling the file copy operation.\n");
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   if (count > s->chunk) {
      Log("%s: Server wrote more data than  it was given. ActualSize: %u "
          "RequestedReadSize: %u\n", "HGFileCopyFinishedWriteFileCB", count, s->chunk);
      count = s->chunk;
   }
   s->copied += count;
   s->offset += count;
   if ((s->flags & HGFC_FLAG_NO_UI) == 0 &&
       !HGFileCopyUpdateProgress(s, nullptr, nullptr, false, true)) {
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   HGFileCopyWriteGuestFile(s);
}

void HGFileCopyWriteGuestFile(Session *s)
{
   if (FileIO_Seek(&s->hostFile, (int64_t)s->offset, FILEIO_SEEK_BEGIN) != (int64_t)s->offset) {
      Log("%s: Could not seek to %lu\n", "HGFileCopyWriteGuestFile", (unsigned long)s->offset);
      HGFileCopyCloseGuestFile(s);
      return;
   }
   bool v3 = s->opWrite == SHAREFS_OP_WRITE_V3;
   size_t dataAt = v3 ? 33 : 25;
   uint32_t max = v3 ? HGFileCopyGetMaxDataSize(s->packetSize) : SHAREFS_V1_DATA_SIZE;
   size_t got = 0;
   FileIOResult r = FileIO_Read(&s->hostFile, s->packet + dataAt, max, &got);
   if (r != FILEIO_SUCCESS && r != FILEIO_EOF) {
      int err = errno;
      Log("%s: Error reading local file: \"%s\"(%i)\n", "HGFileCopyWriteGuestFile",
          s->current->hostPath.c_str(), err);
      StoreMessage(s, MSGTXT(msg.HGFileCopy.errReadLocalFile)
                   "Cannot read file on host machine: \"%s\"\nCanceling the file copy "
                   "operation.\n", Display(s->current->hostPath).c_str());
      FileIO_Close(&s->hostFile);
      HGFileCopyFinish(s, SharefsErrnoToStatus(err));
      return;
   }
   if (got == 0) {
      HGFileCopyCloseGuestFile(s);
      return;
   }
   s->chunk = (uint32_t)got;
   uint8_t *req = s->packet;
   Sharefs_Put32(req, SHAREFS_REQUEST_ID);
   Sharefs_Put32(req + 4, s->opWrite);
   /* Both versions: handle, write flags, offset, size; version 3 adds a
    * reserved word before the data. */
   memset(req + 8, 0, dataAt - 8);
   Sharefs_Put32(req + 8, s->guestHandle);
   req[12] = 1;
   Sharefs_Put64(req + 13, s->offset);
   Sharefs_Put32(req + 21, (uint32_t)got);
   HGFileCopySendPacket(s, dataAt + got, OnReply<HGFileCopyFinishedWriteFileCB>);
}

Flow HGFileCopySendFileToGuest(Session *s)
{
   FileInfo *e = s->current;
   FileIOResult r = FileIO_Open(&s->hostFile, e->hostPath.c_str(), FILEIO_ACCESS_READ,
                                FILEIO_ACTION_OPEN_EXISTING);
   if (r != FILEIO_SUCCESS) {
      int err = errno;
      Log("%s: Local file open error %s: %d\n", "HGFileCopySendFileToGuest",
          e->hostPath.c_str(), err);
      StoreMessage(s, MSGTXT(msg.HGFileCopy.noOpenLocalFileRead)
                   "Cannot open local file for read.\nCanceling the file copy operation.\n");
      HGFileCopyFinish(s, SharefsErrnoToStatus(err));
      return FLOW_WAIT;
   }
   return HGFileCopyOpenGuestFile(s);
}

Flow HGFileCopySendDirToGuest(Session *s)
{
   const std::string &name = s->current->guestName;
   if (name.size() > 6129) {
      Log("%s: remote file name is too large\n", "HGFileCopySendDirToGuest");
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   size_t size = 14 + name.size();
   uint8_t *req = Request(s, SHAREFS_OP_CREATE_DIR, size);
   req[8] = 7;
   PutName(req + 9, name);
   HGFileCopySendPacket(s, size, OnReply<HGFileCopyFinishedCreateDirCB>);
   return FLOW_WAIT;
}

void HGFileCopyOpenGuestFileForReader(Session *s);

Flow HGFileCopySendFileToGuestEntry(Session *s)
{
   FileInfo *e = s->current;
   if ((s->flags & HGFC_FLAG_NO_UI) == 0) {
      std::string shown = Display(e->hostPath);
      if (!HGFileCopyUpdateProgress(s, MSGTXT(msg.HGFileCopy.WriteFile)
                          "Copying file \"%s\" to virtual machine", shown.c_str(), false, true)) {
         HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
         return FLOW_WAIT;
      }
   }
   if (s->kind == KIND_READER_TO) {
      HGFileCopyOpenGuestFileForReader(s);
      return FLOW_WAIT;
   }
   switch (e->attr.type) {
   case SHAREFS_TYPE_DIRECTORY:
      return e->dirEnd ? HGFileCopySetGuestFileAttr(s) : HGFileCopySendDirToGuest(s);
   case SHAREFS_TYPE_SYMLINK:
      return HGFileCopySendSymlinkToGuest(s);
   default:
      return HGFileCopySendFileToGuest(s);
   }
}

/* Local file type: 0 and the type, or 1 / 8. */
uint32_t HGFileCopyGetLocalFileType(const char *path, uint32_t *type)
{
   struct stat st;
   if (Posix_Lstat(path, &st) != 0) {
      return SHAREFS_NO_SUCH_FILE;
   }
   if (S_ISLNK(st.st_mode)) {
      *type = SHAREFS_TYPE_SYMLINK;
   } else if (S_ISREG(st.st_mode)) {
      *type = SHAREFS_TYPE_REGULAR;
   } else if (S_ISDIR(st.st_mode)) {
      *type = SHAREFS_TYPE_DIRECTORY;
   } else {
      return SHAREFS_ACCESS_DENIED;
   }
   return SHAREFS_SUCCESS;
}

uint32_t HGFileCopyScanLocalDir(Session *s, const std::string &dir, const std::string &guestName)
{
   char **names = nullptr;
   int count = File_ListDirectory(dir.c_str(), &names);
   if (count < 0) {
      return SHAREFS_ACCESS_DENIED;
   }
   std::vector<std::string> list;
   for (int i = 0; i < count; i++) {
      list.push_back(names[i]);
      free(names[i]);
   }
   free(names);
   for (const std::string &name : list) {
      if (name == "." || name == "..") {
         continue;
      }
      std::string host = dir + "/" + name;
      if (host.size() > kNameMax) {
         return SHAREFS_INVALID_NAME;
      }
      char *formC;
      size_t formCSize;
      SharefsNameToFormC(name.data(), name.size(), &formC, &formCSize);
      std::string guest = guestName;
      guest.push_back('\0');
      guest.append(formC, formCSize);
      free(formC);
      if (guest.size() + 1 > CPNAME_BUFFER_SIZE) {
         return SHAREFS_INVALID_NAME;
      }
      uint32_t type;
      uint32_t r = HGFileCopyGetLocalFileType(host.c_str(), &type);
      if (r != 0) {
         return r;
      }
      FileInfo *e;
      if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, TypeAttr(type), &e)) {
         return SHAREFS_GENERIC_ERROR;
      }
      if (type == SHAREFS_TYPE_DIRECTORY) {
         r = HGFileCopyScanLocalDir(s, host, guest);
         if (r != 0) {
            return r;
         }
         if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, TypeAttr(type), &e)) {
            return SHAREFS_GENERIC_ERROR;
         }
         e->dirEnd = true;
      } else if (type == SHAREFS_TYPE_REGULAR) {
         int64_t size = File_GetSize(host.c_str());
         if (size < 0) {
            return SHAREFS_NO_SUCH_FILE;
         }
         s->totalSize += (uint64_t)size;
      }
   }
   return SHAREFS_SUCCESS;
}

/* Adds one host item (and a tree below a directory) under guest name. */
uint32_t AddHostItem(Session *s, const char *fn, const std::string &host,
                     const std::string &guest, uint32_t type, bool sendFiles)
{
   FileInfo *e;
   if (type == SHAREFS_TYPE_DIRECTORY) {
      if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, TypeAttr(type), &e)) {
         return SHAREFS_GENERIC_ERROR;
      }
      uint32_t r = HGFileCopyScanLocalDir(s, host, guest);
      if (r != 0) {
         if (sendFiles) {
            StoreMessage(s, MSGTXT(msg.HGFileCopy.noScanDir)
                         "Cannot scan local directory. You might not have permission to "
                         "perform the operation.\nCanceling the file copy operation.\n");
         }
         return r;
      }
      if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, TypeAttr(type), &e)) {
         return SHAREFS_GENERIC_ERROR;
      }
      e->dirEnd = true;
      return SHAREFS_SUCCESS;
   }
   struct stat st;
   if (Posix_Lstat(host.c_str(), &st) != 0) {
      Log("%s: Error, unable to access %s\n", fn, host.c_str());
      return SHAREFS_NO_SUCH_FILE;
   }
   if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, TypeAttr(type), &e)) {
      if (sendFiles) {
         Log("%s: Error, add file info failed for %s \n", fn, host.c_str());
      }
      return SHAREFS_GENERIC_ERROR;
   }
   if (type == SHAREFS_TYPE_REGULAR) {
      int64_t size = File_GetSize(host.c_str());
      if (size < 0) {
         if (sendFiles) {
            StoreMessage(s, MSGTXT(msg.HGFileCopy.noGetSize)
                         "Cannot determine local file size. You might not have permission to "
                         "perform the operation, or the file may not exist."
                         "\nCanceling the file copy operation.\n");
         }
         return SHAREFS_NO_SUCH_FILE;
      }
      s->totalSize += (uint64_t)size;
   }
   return SHAREFS_SUCCESS;
}

/* ---------------------------------------------------------------- */
/* Guest to host                                                     */

void HGFileCopyFinishedGetFileAttrCB(Session *s, uint32_t status, const uint8_t *p, size_t n);
void HGFileCopyFinishedSearchReadCB(Session *s, uint32_t status, const uint8_t *p, size_t n);

Flow HGFileCopyGetGuestFileAttr(Session *s)
{
   const std::string &name = s->guestName;
   bool v2 = s->opGetAttr == SHAREFS_OP_GETATTR_V2;
   if (name.size() > (v2 ? 6120u : 6132u)) {
      Log("%s: file name %zu exceeds SHAREFS packet\n", "HGFileCopyGetGuestFileAttr",
          name.size());
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   size_t size = (v2 ? 25 : 13) + name.size();
   uint8_t *req = Request(s, s->opGetAttr, size);
   PutName(req + (v2 ? 20 : 8), name);
   HGFileCopySendPacket(s, size, OnReply<HGFileCopyFinishedGetFileAttrCB>);
   return FLOW_WAIT;
}

const char kCantConvert[] = MSGTXT(msg.HGFileCopy.fileNameCantConvert)
   "The name of the file in the virtual machine could not be converted to native format."
   "\nCanceling the file copy operation.\n";
const char kTooLong[] = MSGTXT(msg.HGFileCopy.fileNameTooLong)
   "The name of the file in the virtual machine is too long."
   "\nCanceling the file copy operation.\n";
const char kTooLongLocal[] = MSGTXT(msg.HGFileCopy.nameTooLongLocal)
   "Local file name is too long.\nCanceling the file copy operation.\n";
const char kTooLongRemote[] = MSGTXT(msg.HGFileCopy.nameTooLongRemote)
   "Remote file name is too long.\nCanceling the file copy operation.\n";

/* A guest name's component as a host file name; 0 or the status to end
 * with (the message stored). */
uint32_t HostNameOf(Session *s, const std::string &component, const char *convertMsg,
                    std::string *out)
{
   if (component.empty() || component.find('\0') != std::string::npos) {
      return SHAREFS_PROTOCOL_ERROR;
   }
   char *host;
   size_t hostSize;
   if (!SharefsNameToHostForm(component.data(), component.size(), &host, &hostSize)) {
      Log("%s: unicode conversion error '%s'\n", "HGFileCopyFinishedGetFileAttrCB",
          CPNameToLogString(component.data(), component.size()));
      StoreMessage(s, convertMsg);
      return SHAREFS_INVALID_NAME;
   }
   std::string name(host, hostSize);
   free(host);
   int esc = SharefsEscape_GetSize(name.data(), name.size());
   if (esc < 0) {
      StoreMessage(s, kCantConvert);
      return SHAREFS_INVALID_NAME;
   }
   if (esc > 0) {
      if ((size_t)esc > kNameMax) {
         Log("%s: Escaped file name size %zu error '%s'\n", "HGFileCopyFinishedGetFileAttrCB",
             (size_t)esc, CPNameToLogString(name.data(), name.size()));
         StoreMessage(s, kTooLong);
         return SHAREFS_INVALID_NAME;
      }
      std::string buf((size_t)esc + 1, '\0');
      if (SharefsEscape_Apply(name.data(), name.size(), buf.size(), buf.data()) < 0) {
         StoreMessage(s, kCantConvert);
         return SHAREFS_INVALID_NAME;
      }
      buf.resize((size_t)esc);
      name = buf;
   }
   if (name == "." || name == "..") {
      return SHAREFS_INVALID_NAME;
   }
   *out = name;
   return SHAREFS_SUCCESS;
}

void HGFileCopyFinishedSearchOpenCB(Session *s, uint32_t status, const uint8_t *p, size_t n);

Flow HGFileCopySearchReadGuest(Session *s)
{
   SearchState *st = s->searches.back();
   uint8_t *req = Request(s, s->opSearchRead, 16);
   Sharefs_Put32(req + 8, st->handle);
   Sharefs_Put32(req + 12, st->index);
   HGFileCopySendPacket(s, 16, OnReply<HGFileCopyFinishedSearchReadCB>);
   return FLOW_WAIT;
}

Flow HGFileCopyAddSearchState(Session *s, const std::string &guestName, const SharefsAttr &attr,
                    bool prefixNamesDirectory)
{
   if (!prefixNamesDirectory) {
      std::string name;
      uint32_t r = HostNameOf(s, LastComponent(guestName), kCantConvert, &name);
      if (r != 0) {
         HGFileCopyFinish(s, r);
         return FLOW_WAIT;
      }
      if (s->hostDirPrefix.size() + name.size() + 1 >= CPNAME_BUFFER_SIZE) {
         StoreMessage(s, kTooLongRemote);
         HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
         return FLOW_WAIT;
      }
      s->hostDirPrefix += name + "/";
   }
   SearchState *st = new (std::nothrow) SearchState;
   if (st == nullptr) {
      Log("%s: Out of memory. Could not add search state.\n", "HGFileCopyAddSearchState");
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return FLOW_WAIT;
   }
   st->guestName = guestName;
   st->attr = attr;
   s->searches.push_back(st);
   size_t size = 13 + guestName.size();
   uint8_t *req = Request(s, SHAREFS_OP_SEARCH_OPEN, size);
   PutName(req + 8, guestName);
   HGFileCopySendPacket(s, size, OnReply<HGFileCopyFinishedSearchOpenCB>);
   return FLOW_WAIT;
}

void HGFileCopyFinishedSearchOpenCB(Session *s, uint32_t status, const uint8_t *p, size_t)
{
   if (status != 0) {
      Abort(s, status, MSGTXT(msg.HGFileCopy.noGuestOpenSearch)
                    "Cannot copy files from virtual machine.\nCanceling the file copy "
                    "operation.\n");
      return;
   }
   SearchState *st = s->searches.back();
   st->handle = Sharefs_Get32(p + 8);
   st->index = 0;
   HGFileCopySearchReadGuest(s);
}

void HGFileCopyFinishedSearchCloseCB(Session *s, uint32_t status, const uint8_t *, size_t)
{
   if (status != 0) {
      Abort(s, status, MSGTXT(msg.HGFileCopy.noGuestSearchClose)
                    "Cannot copy files from virtual machine.\nCanceling the file copy "
                    "operation.\n");
      return;
   }
   SearchState *st = s->searches.back();
   s->searches.pop_back();
   FileInfo *e;
   bool ok = HGFileCopyAddFileInfo(s, s->hostDirPrefix, "", nullptr, st->attr, &e);
   delete st;
   if (!ok) {
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   e->dirEnd = true;
   std::string &prefix = s->hostDirPrefix;
   if (!prefix.empty()) {
      prefix.pop_back();
      size_t slash = prefix.rfind('/');
      prefix.erase(slash == std::string::npos ? 0 : slash + 1);
   }
   if (s->searches.empty()) {
      s->haveSearchStack = false;
      RunStep(s, s->afterGetAttr);
      return;
   }
   HGFileCopySearchReadGuest(s);
}

void HGFileCopyFinishedSearchReadCB(Session *s, uint32_t status, const uint8_t *p, size_t n)
{
   if (FallBack(status, &s->opSearchRead, SHAREFS_OP_SEARCH_READ_V2, SHAREFS_OP_SEARCH_READ,
                [s] { HGFileCopySearchReadGuest(s); })) {
      return;
   }
   bool v2 = s->opSearchRead == SHAREFS_OP_SEARCH_READ_V2;
   if (status != 0) {
      Log("%s: Error reading guest search (%d)\n", "HGFileCopyFinishedSearchReadCB",
          (int)status);
      Abort(s, status, MSGTXT(msg.HGFileCopy.noGuestSearchRead)
                    "Cannot copy files from virtual machine.\nCanceling the file copy "
                    "operation.\n");
      return;
   }
   SearchState *st = s->searches.back();
   SharefsAttr attr;
   size_t lenAt = v2 ? 112 : 53;
   if (v2) {
      SharefsAttr_Unpack(p + 8, &attr);
   } else {
      SharefsAttr_UnpackV1(p + 8, &attr);
   }
   uint32_t nameLen = Sharefs_Get32(p + lenAt);
   if (nameLen > n - (lenAt + 4)) {
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   if (nameLen == 0) {
      uint8_t *req = Request(s, SHAREFS_OP_SEARCH_CLOSE, 12);
      Sharefs_Put32(req + 8, st->handle);
      HGFileCopySendPacket(s, 12, OnReply<HGFileCopyFinishedSearchCloseCB>);
      return;
   }
   std::string entry((const char *)p + lenAt + 4, nameLen);
   if (v2 && (attr.mask & SHAREFS_ATTR_VALID_TYPE) == 0) {
      Log("%s: remote file type is not valid, [%s] (%d)\n", "HGFileCopyFinishedSearchReadCB",
          CPNameToLogString(entry.data(), entry.size()), SHAREFS_PROTOCOL_ERROR);
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   st->index++;
   if (st->guestName.size() + 1 + entry.size() >= CPNAME_BUFFER_SIZE) {
      StoreMessage(s, kTooLongRemote);
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return;
   }
   if (entry == "." || entry == "..") {
      HGFileCopySearchReadGuest(s);
      return;
   }
   std::string hostName;
   uint32_t r = HostNameOf(s, entry,
                           MSGTXT(msg.HGFileCopy.fileNameCantConvertDnD)
                           "The name of the file in the virtual machine could not be "
                           "converted to native format.\nCanceling the file copy operation.\n",
                           &hostName);
   if (r != 0) {
      HGFileCopyFinish(s, r);
      return;
   }
   if (s->hostDirPrefix.size() + hostName.size() >= CPNAME_BUFFER_SIZE) {
      StoreMessage(s, kTooLongLocal);
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return;
   }
   if (!st->seen.insert(hostName).second) {
      /* One name twice in a listing would let a planted link redirect the second. */
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   std::string guest = st->guestName;
   guest.push_back('\0');
   guest += entry;
   std::string host = s->hostDirPrefix + hostName;
   if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, attr, nullptr)) {
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   switch (attr.type) {
   case SHAREFS_TYPE_DIRECTORY:
      s->hostDirPrefix = host + "/";
      HGFileCopyAddSearchState(s, guest, attr, true);
      return;
   case SHAREFS_TYPE_REGULAR:
   case SHAREFS_TYPE_SYMLINK:
      s->totalSize += attr.size;
      HGFileCopySearchReadGuest(s);
      return;
   default:
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
}

void HGFileCopyFinishedGetFileAttrCB(Session *s, uint32_t status, const uint8_t *p, size_t n)
{
   if (FallBack(status, &s->opGetAttr, SHAREFS_OP_GETATTR_V2, SHAREFS_OP_GETATTR,
                [s] { HGFileCopyGetGuestFileAttr(s); })) {
      return;
   }
   bool v2 = s->opGetAttr == SHAREFS_OP_GETATTR_V2;
   if (status != 0) {
      Log("%s: Error getattr [%s] file attr (%d)\n", "HGFileCopyFinishedGetFileAttrCB",
          CPNameToLogString(s->guestName.data(), s->guestName.size()), (int)status);
      Abort(s, status, MSGTXT(msg.HGFileCopy.noGuestGetAttr)
                    "Cannot get attributes of file on virtual machine.\nCanceling the file "
                    "copy operation.\n");
      return;
   }
   SharefsAttr attr;
   std::string target;
   if (v2) {
      SharefsAttr_Unpack(p + 8, &attr);
      if ((attr.mask & SHAREFS_ATTR_VALID_TYPE) == 0) {
         Log("%s: getattr V2 remote file type is not valid: protocol error\n",
             "HGFileCopyFinishedGetFileAttrCB");
         HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
         return;
      }
      uint32_t t = Sharefs_Get32(p + 112);
      if (t > n - 116) {
         HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
         return;
      }
      if (t > 6028) {
         Log("%s: getattr V2 symlink target name too long: invalid name\n",
             "HGFileCopyFinishedGetFileAttrCB");
         StoreMessage(s, MSGTXT(msg.HGFileCopy.fileNameTooLongCopy)
                      "The target name of the symlink in the virtual machine is too long."
                      "\nCanceling the file copy operation.\n");
         HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
         return;
      }
      target.assign((const char *)p + 116, t);
      CPName_NulToChar(target.data(), target.size(), '/');
   } else {
      SharefsAttr_UnpackV1(p + 8, &attr);
   }
   if (s->kind == KIND_GET_EX) {
      HGFileCopyApplyAttrOverride(&s->override, &attr);
   }
   if (s->processing) {
      if (attr.type == SHAREFS_TYPE_SYMLINK) {
         uint32_t r = HGFileCopyCreateLocalSymlink(s, s->hostPath, target);
         if (r != 0) {
            Log("%s: Failed to create local symlink [%s] (%s), \n",
                "HGFileCopyFinishedGetFileAttrCB", s->hostPath.c_str(), target.c_str());
            StoreMessage(s, MSGTXT(msg.HGFileCopy.noCreateSymLink.fileCopy)
                         "Cannot create symlink on host machine.\nCanceling the file copy "
                         "operation.\n");
            HGFileCopyFinish(s, r);
            return;
         }
         HGFileCopySetLocalAttr(s, s->hostPath, &attr);
      }
      RunStep(s, s->afterGetAttr);
      return;
   }
   if (s->hostPath.empty() && s->kind != KIND_READER_FROM) {
      std::string name;
      uint32_t r = HostNameOf(s, LastComponent(s->guestName), kCantConvert, &name);
      if (r != 0) {
         HGFileCopyFinish(s, r);
         return;
      }
      if (s->hostDirPrefix.size() + name.size() >= CPNAME_BUFFER_SIZE) {
         StoreMessage(s, kTooLongLocal);
         HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
         return;
      }
      s->hostPath = s->hostDirPrefix + name;
   }
   if (!HGFileCopyAddFileInfo(s, s->hostPath, s->guestName, &target, attr, nullptr)) {
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   const char *logName = CPNameToLogString(s->guestName.data(), s->guestName.size());
   switch (attr.type) {
   case SHAREFS_TYPE_REGULAR:
   case SHAREFS_TYPE_SYMLINK:
      if (s->kind == KIND_READER_FROM && attr.type == SHAREFS_TYPE_SYMLINK) {
         Log("%s: Remote file [%s] is a symlink: not supported.\n",
             "HGFileCopyFinishedGetFileAttrCB", logName);
         HGFileCopyFinish(s, SHAREFS_NOT_SUPPORTED);
         return;
      }
      if ((attr.mask & SHAREFS_ATTR_VALID_SIZE) == 0) {
         Log("%s: remote file [%s] size is not valid, ignoring\n",
             "HGFileCopyFinishedGetFileAttrCB", logName);
         HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
         return;
      }
      s->totalSize += attr.size;
      RunStep(s, s->afterGetAttr);
      return;
   case SHAREFS_TYPE_DIRECTORY: {
      if (s->kind == KIND_READER_FROM) {
         Log("%s: OP Reader [%s] is a directory: not supported.\n",
             "HGFileCopyFinishedGetFileAttrCB", logName);
         HGFileCopyFinish(s, SHAREFS_NOT_SUPPORTED);
         return;
      }
      s->haveSearchStack = true;
      bool names = s->hostDirPrefix.empty();
      if (names) {
         s->hostDirPrefix = s->hostPath + "/";
      }
      std::string guest = s->guestName;
      HGFileCopyAddSearchState(s, guest, attr, names);
      return;
   }
   default:
      Log("%s: [%s] Invalid file type %d\n", "HGFileCopyFinishedGetFileAttrCB", logName,
          (int)attr.type);
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
}

Flow HGFileCopyGetNextRemoteFile(Session *s)
{
   if (s->nextIndex >= s->getFilesList.size()) {
      return FLOW_AGAIN;  /* the driver */
   }
   DynBuf &b = s->getFilesList[s->nextIndex++];
   if (b.length > kNameMax) {
      StoreMessage(s, kTooLong);
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   s->guestName.assign(b.data != nullptr ? b.data : "", (size_t)b.length);
   s->hostDirPrefix = s->staging;
   s->hostPath.clear();
   s->afterGetAttr = STEP_NEXT_REMOTE;
   return HGFileCopyGetGuestFileAttr(s);
}

void HGFileCopyFinishedReadFileCB(Session *s, uint32_t status, const uint8_t *p, size_t n);

void HGFileCopyReadGuestFile(Session *s)
{
   bool v3 = s->opRead == SHAREFS_OP_READ_V3;
   s->chunk = v3 ? HGFileCopyGetMaxDataSize(s->packetSize) : SHAREFS_V1_DATA_SIZE;
   /* Both versions: handle, offset, size; version 3 adds a reserved word. */
   size_t size = v3 ? 32 : 24;
   uint8_t *req = Request(s, s->opRead, size);
   Sharefs_Put32(req + 8, s->guestHandle);
   Sharefs_Put64(req + 12, s->offset);
   Sharefs_Put32(req + 20, s->chunk);
   HGFileCopySendPacket(s, size, OnReply<HGFileCopyFinishedReadFileCB>);
}

bool WriteAll(int fd, const uint8_t *data, size_t n)
{
   while (n > 0) {
      ssize_t w = write(fd, data, n);
      if (w < 0) {
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      data += w;
      n -= (size_t)w;
   }
   return true;
}

void HGFileCopyFinishedReadFileCB(Session *s, uint32_t status, const uint8_t *p, size_t n)
{
   if (FallBack(status, &s->opRead, SHAREFS_OP_READ_V3, SHAREFS_OP_READ,
                [s] { HGFileCopyReadGuestFile(s); })) {
      return;
   }
   bool v3 = s->opRead == SHAREFS_OP_READ_V3;
   if (status != 0) {
      Log("%s: Error reading guest file (%d)\n", "HGFileCopyFinishedReadFileCB", (int)status);
      Abort(s, status, MSGTXT(msg.HGFileCopy.noGuestRead)
                    "Cannot read file on virtual machine.\nCanceling the file copy "
                    "operation.\n");
      return;
   }
   uint32_t count = Sharefs_Get32(p + (v3 ? 0 : 8));
   if (n < 12 || count > n - 12) {
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   if (count == 0) {
      HGFileCopyCloseGuestFile(s);
      return;
   }
   uint32_t take = count < s->chunk ? count : s->chunk;
   bool end = count < s->chunk && !StreamEntry(s, s->current);
   const uint8_t *data = p + 12;
   if (s->kind == KIND_READER_FROM) {
      uint32_t r = s->reader.func((uint8_t *)data, take, s->offset, nullptr,
                                  s->reader.clientData);
      if (r != 0) {
         Log("%s: Error writing to reader: (%d)\n", "HGFileCopyFinishedReadFileCB", (int)r);
         StoreMessage(s, MSGTXT(msg.HGFileCopy.noWriteReaderProc)
                      "Cannot write to reader procedure.\nCanceling the file copy "
                      "operation.\n");
         HGFileCopyFinish(s, SharefsErrnoToStatus((int)r));
         return;
      }
   } else if (!WriteAll(s->hostFile.fd, data, take)) {
      int err = errno;
      Log("%s: Error writing to local file: (%d)\n", "HGFileCopyFinishedReadFileCB", err);
      StoreMessage(s, MSGTXT(msg.HGFileCopy.noWriteLocalFile)
                   "Cannot write to local file.\nCanceling the file copy operation.\n");
      HGFileCopyFinish(s, SharefsErrnoToStatus(err));
      return;
   }
   s->copied += take;
   s->offset += take;
   if ((s->flags & HGFC_FLAG_NO_UI) == 0 &&
       !HGFileCopyUpdateProgress(s, nullptr, nullptr, false, true)) {
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   if (end) {
      HGFileCopyCloseGuestFile(s);
   } else {
      HGFileCopyReadGuestFile(s);
   }
}

const char kNoOpenWrite[] = MSGTXT(msg.HGFileCopy.noOpenLocalFileWrite)
   "Cannot open local file for write.\nCanceling the file copy operation.\n";

/* Opens a temporary beside the file's name; FALSE with errno. */
bool CreateTemp(Session *s, const std::string &path)
{
   std::string leaf;
   int dirFd = OpenParent(s, path, &leaf);
   if (dirFd < 0) {
      return false;
   }
   struct stat st;
   s->tempReplaces = fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
   if (s->tempReplaces && S_ISDIR(st.st_mode)) {
      close(dirFd);
      errno = EISDIR;
      return false;
   }
   for (unsigned attempt = 0; attempt < 100; attempt++) {
      char name[64];
      snprintf(name, sizeof name, ".hgfc-%d-%u-%08x", (int)getpid(), attempt,
               (unsigned)(Hostinfo_SystemTimerNS() & 0xffffffffu));
      int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
         s->hostFile = FileIO_CreateFDPosix(fd, FILEIO_ACCESS_WRITE);
         s->tempDirFd = dirFd;
         s->tempName = name;
         s->tempLeaf = leaf;
         return true;
      }
      if (errno != EEXIST) {
         break;
      }
   }
   int saved = errno;
   close(dirFd);
   errno = saved;
   return false;
}

/* Puts the written temporary in place; 0 or a status. */
uint32_t CommitTemp(Session *s)
{
   uint32_t r = 0;
   if (renameat(s->tempDirFd, s->tempName.c_str(), s->tempDirFd, s->tempLeaf.c_str()) != 0) {
      int err = errno;
      Log("%s: Local file open error %s: %d\n", "HGFileCopyFinishedCloseFileCB",
          s->current->hostPath.c_str(), err);
      StoreMessage(s, kNoOpenWrite);
      r = SharefsErrnoToStatus(err);
      unlinkat(s->tempDirFd, s->tempName.c_str(), 0);
   }
   close(s->tempDirFd);
   s->tempDirFd = -1;
   return r;
}

Flow HGFileCopyGetFileFromGuest(Session *s, FileInfo *e)
{
   if (e->dirEnd) {
      if (s->kind != KIND_READER_FROM) {
         HGFileCopySetLocalAttr(s, e->hostPath, &e->attr);
      }
      return FLOW_AGAIN;
   }
   switch (e->attr.type) {
   case SHAREFS_TYPE_DIRECTORY: {
      std::string leaf;
      int fd = OpenParent(s, e->hostPath, &leaf);
      bool made = fd >= 0 && mkdirat(fd, leaf.c_str(), 0777) == 0;
      struct stat st;
      bool existing = !made && fd >= 0 &&
                      fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (fd >= 0) {
         close(fd);
      }
      if (!made && !(existing && S_ISDIR(st.st_mode))) {
         StoreMessage(s, MSGTXT(msg.HGFileCopy.noCreateHostDir)
                      "Cannot create directory on host machine.\nCanceling the file copy "
                      "operation.\n");
         if (existing) {
            Log("%s: Error create directory - (exists) on host [%s](%zu)\n",
                "HGFileCopyGetFileFromGuest", e->hostPath.c_str(), e->hostPath.size());
            HGFileCopyFinish(s, SHAREFS_FILE_EXISTS);
         } else {
            Log("%s: Error create directory - (access) on host [%s](%zu)\n",
                "HGFileCopyGetFileFromGuest", e->hostPath.c_str(), e->hostPath.size());
            HGFileCopyFinish(s, SHAREFS_ACCESS_DENIED);
         }
         return FLOW_WAIT;
      }
      /* Only what the copy made is removed again. */
      e->created = made;
      return FLOW_AGAIN;
   }
   case SHAREFS_TYPE_SYMLINK:
      if (!e->target.empty()) {
         uint32_t r = HGFileCopyCreateLocalSymlink(s, e->hostPath, e->target);
         if (r != 0) {
            StoreMessage(s, MSGTXT(msg.HGFileCopy.noCreateSymLink.copy)
                         "Cannot create symlink on host machine.\nCanceling the copy "
                         "operation.\n");
            HGFileCopyFinish(s, r);
            return FLOW_WAIT;
         }
         HGFileCopySetLocalAttr(s, e->hostPath, &e->attr);
         return FLOW_AGAIN;
      }
      s->guestName = e->guestName;
      s->hostPath = e->hostPath;
      s->afterGetAttr = STEP_DRIVER;
      return HGFileCopyGetGuestFileAttr(s);
   default:
      if (s->kind != KIND_READER_FROM) {
         if (!CreateTemp(s, e->hostPath)) {
            int err = errno;
            Log("%s: Local file open error %s: %d\n", "HGFileCopyGetFileFromGuest",
                e->hostPath.c_str(), err);
            StoreMessage(s, kNoOpenWrite);
            HGFileCopyFinish(s, SharefsErrnoToStatus(err));
            return FLOW_WAIT;
         }
         if (s->kind == KIND_GET_EX) {
            SetLocalAttrFd(s, s->hostFile.fd, e->hostPath, &e->attr);
         }
         e->created = true;
      }
      return HGFileCopyOpenGuestFile(s);
   }
}

void HGFileCopyOverwriteAnswerCB(uint32_t answer, void *context);

struct AnswerContext {
   Session *session;
   FileInfo *entry;
};

/* Handles the replace answer for the current entry. */
Flow HGFileCopyReplaceOrSkip(Session *s, uint32_t answer)
{
   FileInfo *e = s->current;
   auto prefixOf = [](const std::string &path) {
      std::string p = path.substr(0, kNameMax);
      if ((p.empty() || p.back() != '/') && p.size() < 6141) {
         p += "/";
      }
      return p;
   };
   switch (answer) {
   case HGFC_ANSWER_YES_ALL:
      s->flags |= HGFC_FLAG_REPLACE;
      return HGFileCopyGetFileFromGuest(s, e);
   case HGFC_ANSWER_YES:
      if (e->attr.type == SHAREFS_TYPE_DIRECTORY) {
         s->replacePrefix = prefixOf(e->hostPath);
      }
      return HGFileCopyGetFileFromGuest(s, e);
   case HGFC_ANSWER_NO:
      if (e->attr.type == SHAREFS_TYPE_DIRECTORY) {
         s->skipPrefix = prefixOf(e->hostPath);
      }
      return FLOW_AGAIN;
   default:
      HGFileCopyFinish(s, SHAREFS_FILE_EXISTS);
      return FLOW_WAIT;
   }
}

Flow HGFileCopyGetFileFromGuestEntry(Session *s)
{
   FileInfo *e = s->current;
   if ((s->flags & HGFC_FLAG_NO_UI) == 0 && !e->dirEnd) {
      bool ok;
      if (CPNameFindLast(e->guestName.data(), e->guestName.size(), '\0') == nullptr) {
         ok = HGFileCopyUpdateProgress(
             s, MSGTXT(msg.HGFileCopy.Read) "Copying file from virtual machine", nullptr, false,
             true);
      } else {
         std::string shown = Display(LastComponent(e->guestName));
         ok = HGFileCopyUpdateProgress(s, MSGTXT(msg.HGFileCopy.ReadFile)
                             "Copying file \"%s\" from virtual machine", shown.c_str(), false,
                             true);
      }
      if (!ok) {
         HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
         return FLOW_WAIT;
      }
   }
   struct stat st;
   if (s->kind == KIND_READER_FROM || e->dirEnd || LocalLstat(s, e->hostPath, &st) != 0) {
      return HGFileCopyGetFileFromGuest(s, e);
   }
   if (s->flags & HGFC_FLAG_REPLACE) {
      return HGFileCopyGetFileFromGuest(s, e);
   }
   if (s->flags & HGFC_FLAG_SKIP) {
      return FLOW_AGAIN;
   }
   if (!s->replacePrefix.empty() &&
       e->hostPath.compare(0, s->replacePrefix.size(), s->replacePrefix) == 0) {
      return HGFileCopyGetFileFromGuest(s, e);
   }
   if (s->flags & HGFC_FLAG_NO_UI) {
      HGFileCopyFinish(s, SHAREFS_FILE_EXISTS);
      return FLOW_WAIT;
   }
   AnswerContext *ctx = new AnswerContext{s, e};
   std::string shown = Display(e->hostPath);
   s->asking = true;
   s->answered = false;
   s->question(shown.c_str(), s->doneClientData, HGFileCopyOverwriteAnswerCB, ctx);
   s->asking = false;
   if (!s->answered) {
      return FLOW_WAIT;
   }
   return HGFileCopyReplaceOrSkip(s, s->answer);
}

void HGFileCopyOverwriteAnswerCB(uint32_t answer, void *context)
{
   AnswerContext *ctx = (AnswerContext *)context;
   Session *s = ctx->session;
   delete ctx;
   if (s->asking) {
      s->answered = true;
      s->answer = answer;
      return;
   }
   if (HGFileCopyReplaceOrSkip(s, answer) == FLOW_AGAIN) {
      HGFileCopyProcessNextFileInfo(s);
   }
}

/* ---------------------------------------------------------------- */
/* Close and the reader                                              */

void HGFileCopyFinishedCloseFileCB(Session *s, uint32_t status, const uint8_t *, size_t)
{
   if (status != 0) {
      Abort(s, status, MSGTXT(msg.HGFileCopy.noGuestClose)
                    "Cannot close file on virtual machine.\nCanceling the file copy "
                    "operation.\n");
      return;
   }
   s->guestHandleOpen = false;
   if (s->tempDirFd >= 0 && s->tempReplaces && fsync(s->hostFile.fd) != 0) {
      /* The old file goes only once the new one is safely written. */
      int err = errno;
      Log("%s: Error writing to local file: (%d)\n", "HGFileCopyFinishedCloseFileCB", err);
      StoreMessage(s, MSGTXT(msg.HGFileCopy.noWriteLocalFile)
                   "Cannot write to local file.\nCanceling the file copy operation.\n");
      HGFileCopyFinish(s, SharefsErrnoToStatus(err));
      return;
   }
   if (FileIO_IsValid(&s->hostFile)) {
      FileIO_Close(&s->hostFile);
   }
   s->chunk = 0;
   s->offset = 0;
   FileInfo *e = s->current;
   switch (s->kind) {
   case KIND_GET:
   case KIND_GET_EX: {
      uint32_t r = CommitTemp(s);
      if (r != 0) {
         e->created = false;
         HGFileCopyFinish(s, r);
         return;
      }
      HGFileCopySetLocalAttr(s, e->hostPath, &e->attr);
      HGFileCopyProcessNextFileInfo(s);
      return;
   }
   case KIND_READER_FROM:
      s->reader.func(nullptr, 0, 0, nullptr, s->reader.clientData);
      HGFileCopyProcessNextFileInfo(s);
      return;
   default:
      if (HGFileCopySetGuestFileAttr(s) == FLOW_AGAIN) {
         HGFileCopyProcessNextFileInfo(s);
      }
      return;
   }
}

void HGFileCopyFinishedWriteFromReaderCB(Session *s, uint32_t status, const uint8_t *p, size_t n);

size_t ReaderDataAt(uint32_t op)
{
   return op == SHAREFS_OP_WRITE_V3 ? 33 : op == SHAREFS_OP_WRITE_STREAM_V3 ? 32 : 25;
}

void SendReaderWrite(Session *s)
{
   uint8_t *req = s->packet;
   Sharefs_Put32(req, SHAREFS_REQUEST_ID);
   Sharefs_Put32(req + 4, s->opWrite);
   size_t at = ReaderDataAt(s->opWrite);
   memset(req + 8, 0, at - 8);
   Sharefs_Put32(req + 8, s->guestHandle);
   if (s->opWrite == SHAREFS_OP_WRITE_STREAM_V3) {
      Sharefs_Put32(req + 12, s->reader.streamFlag ? 1 : 0);
      Sharefs_Put32(req + 20, s->chunk);
   } else {
      req[12] = 1;
      Sharefs_Put64(req + 13, s->offset);
      Sharefs_Put32(req + 21, s->chunk);
   }
   HGFileCopySendPacket(s, at + s->chunk, OnReply<HGFileCopyFinishedWriteFromReaderCB>);
}

void HGFileCopyWriteGuestFileFromReader(Session *s)
{
   size_t at = ReaderDataAt(s->opWrite);
   uint32_t max = HGFileCopyGetMaxDataSize(s->packetSize);
   uint32_t count = 0;
   uint32_t r = s->reader.func(s->packet + at, max, s->offset, &count, s->reader.clientData);
   if (r != 0) {
      if ((s->flags & HGFC_FLAG_NO_UI) == 0) {
         StoreMessage(s, MSGTXT(msg.HGFileCopy.errReadLocalFileFromCallback)
                      "Cannot read data from callback for file: \"%s\"\nCanceling the file "
                      "copy operation.\n",
                      Display(LastComponent(s->current->guestName)).c_str());
      }
      HGFileCopyFinish(s, r);
      return;
   }
   if (count > max) {
      count = max;
   }
   if (count == 0) {
      HGFileCopyCloseGuestFile(s);
      return;
   }
   s->chunk = count;
   SendReaderWrite(s);
}

void HGFileCopyFinishedWriteFromReaderCB(Session *s, uint32_t status, const uint8_t *p, size_t)
{
   if (FallBack(status, &s->opWrite, SHAREFS_OP_WRITE_V3, SHAREFS_OP_WRITE, [s] {
          memmove(s->packet + 25, s->packet + 33, s->chunk);
          SendReaderWrite(s);
       })) {
      return;
   }
   if (status != 0) {
      Abort(s, status, kNoGuestWrite);
      return;
   }
   uint32_t written = Sharefs_Get32(p + (s->opWrite == SHAREFS_OP_WRITE ? 8 : 0));
   if (written == 0) {
      StoreMessage(s, MSGTXT(msg.dnd.noGuestWrite)
                   "Cannot write file to virtual machine.\nCanceling the file copy operation.\n");
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   uint32_t take = written < s->chunk ? written : s->chunk;
   s->copied += take;
   s->offset += take;
   if ((s->flags & HGFC_FLAG_NO_UI) == 0 &&
       !HGFileCopyUpdateProgress(s, nullptr, nullptr, false, true)) {
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   HGFileCopyWriteGuestFileFromReader(s);
}

void HGFileCopyFinishedOpenForReaderCB(Session *s, uint32_t status, const uint8_t *p, size_t)
{
   if (s->opWrite != SHAREFS_OP_WRITE_STREAM_V3 &&
       FallBack(status, &s->opOpen, SHAREFS_OP_OPEN_V3, SHAREFS_OP_OPEN,
                [s] { HGFileCopyOpenGuestFileForReader(s); })) {
      return;
   }
   if (status != 0) {
      Abort(s, status, MSGTXT(msg.HGFileCopy.noGuestOpen)
                    "Cannot open file on virtual machine.\nCanceling the file copy "
                    "operation.\n");
      return;
   }
   s->guestHandle = Sharefs_Get32(p + (s->opOpen == SHAREFS_OP_OPEN_V3 ? 0 : 8));
   s->guestHandleOpen = true;
   s->offset = 0;
   HGFileCopyWriteGuestFileFromReader(s);
}

void HGFileCopyOpenGuestFileForReader(Session *s)
{
   FileInfo *e = s->current;
   bool stream = (s->flags & HGFC_FLAG_STREAM) ||
                 ((e->attr.mask & SHAREFS_ATTR_VALID_FLAGS) &&
                  (e->attr.flags & SHAREFS_ATTR_FLAG_STREAM) &&
                  (s->flags & (HGFC_FLAG_STREAM | HGFC_FLAG_SKIP_SYMLINKS)));
   const std::string &name = e->guestName;
   if (s->opOpen == SHAREFS_OP_OPEN_V3) {
      if (name.size() > 6054) {
         HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
         return;
      }
      size_t size = 8 + 81 + name.size();
      uint8_t *req = Request(s, SHAREFS_OP_OPEN_V3, size);
      uint8_t *body = req + 8;
      uint64_t mask = 0x80B;
      uint32_t mode = stream ? 5 : 1;
      if (s->opWrite == SHAREFS_OP_WRITE_STREAM_V3) {
         mode = 5;
         mask |= 0x100;
         Sharefs_Put32(body + 36, 0xC00E0000u);
      }
      Sharefs_Put64(body, mask);
      Sharefs_Put32(body + 8, mode);
      Sharefs_Put32(body + 12, 4);
      body[17] = 6;
      Sharefs_Put32(body + 64, (uint32_t)name.size());
      memcpy(body + 80, name.data(), name.size());
      body[80 + name.size()] = 0;
      HGFileCopySendPacket(s, size, OnReply<HGFileCopyFinishedOpenForReaderCB>);
      return;
   }
   if (name.size() > 6121) {
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return;
   }
   size_t size = 22 + name.size();
   uint8_t *req = Request(s, SHAREFS_OP_OPEN, size);
   Sharefs_Put32(req + 8, stream ? 5 : 1);
   Sharefs_Put32(req + 12, 4);
   req[16] = 6;
   PutName(req + 17, name);
   HGFileCopySendPacket(s, size, OnReply<HGFileCopyFinishedOpenForReaderCB>);
}

/* ---------------------------------------------------------------- */
/* HGFileCopyProcessNextFileInfo                                                            */

void HGFileCopyProcessNextFileInfo(Session *s)
{
   for (;;) {
      s->processing = true;
      if (s->current != nullptr) {
         if (s->current->created) {
            s->done.push_back(s->current);
         } else {
            delete s->current;
         }
         s->current = nullptr;
      }
      while (!s->work.empty() && !s->skipPrefix.empty()) {
         FileInfo *e = s->work.front();
         if (e->hostPath.compare(0, s->skipPrefix.size(), s->skipPrefix) != 0) {
            s->skipPrefix.clear();
            break;
         }
         s->work.pop_front();
         delete e;
      }
      if (s->work.empty()) {
         if (s->sessionExists) {
            HGFileCopyDestroySession(s, STEP_DRIVER);
            return;
         }
         if ((s->flags & HGFC_FLAG_NO_UI) == 0) {
            HGFileCopyEndProgress(s);
         }
         HGFileCopyDoneFunc done = s->done_;
         s->done_ = nullptr;
         bool keep = done == nullptr || done(true, 0, s->sendClientData, s->doneClientData);
         if (!keep) {
            HGFileCopyFinish(s, 0);
            return;
         }
         s->haveMessage = false;
         HGFileCopyFreeSession(s);
         return;
      }
      s->current = s->work.front();
      s->work.pop_front();
      Flow flow;
      switch (s->kind) {
      case KIND_SEND:
      case KIND_SEND_EX:
      case KIND_READER_TO:
         flow = HGFileCopySendFileToGuestEntry(s);
         break;
      case KIND_GET:
      case KIND_GET_EX:
      case KIND_READER_FROM:
         flow = HGFileCopyGetFileFromGuestEntry(s);
         break;
      default:
         Log("%s: Error, invalid operation\n", "HGFileCopyProcessNextFileInfo");
         HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
         return;
      }
      if (flow != FLOW_AGAIN) {
         return;
      }
   }
}

void RunStep(Session *s, Step step)
{
   switch (step) {
   case STEP_DRIVER:
      HGFileCopyProcessNextFileInfo(s);
      return;
   case STEP_GET_ATTR:
      if (HGFileCopyGetGuestFileAttr(s) == FLOW_AGAIN) {
         HGFileCopyProcessNextFileInfo(s);
      }
      return;
   case STEP_NEXT_REMOTE:
      if (HGFileCopyGetNextRemoteFile(s) == FLOW_AGAIN) {
         HGFileCopyProcessNextFileInfo(s);
      }
      return;
   case STEP_FREE:
      HGFileCopyFreeSession(s);
      return;
   case STEP_NONE:
      Panic_Fatal("NOT_IMPLEMENTED %s:%d\n", "lib/hgFileCopy/hgFileCopy", __LINE__);
   }
}

/* ---------------------------------------------------------------- */
/* Starting                                                          */

Session *HGFileCopyNewSession(int kind, uint32_t flags, HGFileCopySendFunc send,
                              void *sendClientData, HGFileCopyDoneFunc done, void *doneClientData,
                              const HGFileCopyAttrOverride *override) {
   Session *s = new Session;
   s->kind = kind;
   s->flags = flags;
   uint32_t want = (flags & HGFC_FLAG_LEGACY_PACKETS) ? SHAREFS_PACKET_LEGACY
                                                      : HGFileCopyGetMaxPacketSize();
   const uint32_t sizes[] = {want, SHAREFS_PACKET_LEGACY, SHAREFS_PACKET_SMALL};
   for (uint32_t size : sizes) {
      s->packet = (uint8_t *)calloc(1, size + kPacketSlack);
      if (s->packet != nullptr) {
         s->bufferSize = size;
         break;
      }
   }
   if (s->packet == nullptr) {
      s->packet = (uint8_t *)Util_SafeCalloc(1, SHAREFS_PACKET_SMALL + kPacketSlack);
      s->bufferSize = SHAREFS_PACKET_SMALL;
   }
   s->packetSize = s->bufferSize;
   FileIO_Invalidate(&s->hostFile);
   s->send = send;
   s->sendClientData = sendClientData;
   s->done_ = done;
   s->doneClientData = doneClientData;
   s->override.mask = HGFC_OVERRIDE_DEFAULT_MASK;
   if (override != nullptr) {
      s->override = *override;
   }
   return s;
}

void Start(Session *s, Step afterCreate)
{
   s->afterCreate = afterCreate;
   HGFileCopyCreateSession(s);
}

/* The caller's guest path as a Form C CPName; FALSE after ending the copy. */
bool GuestCPName(Session *s, const char *fn, const char *guestPath, std::string *out)
{
   char buffer[CPNAME_BUFFER_SIZE];
   int len = HGFileCopyRemotePathToCPName(guestPath, buffer,
                                          (s->flags & HGFC_FLAG_WINDOWS_GUEST) != 0);
   if (len < 0) {
      Log("%s: Error, cannot convert %s to CPName\n", fn, guestPath ? guestPath : "(null)");
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return false;
   }
   char *formC;
   size_t formCSize;
   SharefsNameToFormC(buffer, (size_t)len, &formC, &formCSize);
   out->assign(formC, formCSize);
   free(formC);
   return true;
}

void HGFileCopySendFileImpl(int kind, const char *hostPath, const char *guestPath,
                  HGFileCopySendFunc send, void *sendClientData, HGFileCopyDoneFunc done,
                  void *doneClientData, uint32_t flags, const HGFileCopyAttrOverride *override)
{
   Session *s =
       HGFileCopyNewSession(kind, flags, send, sendClientData, done, doneClientData, override);
   uint32_t type;
   uint32_t r = HGFileCopyGetLocalFileType(hostPath, &type);
   if (r != 0) {
      Log("%s: Cannot determine file %s type\n", "HGFileCopySendFileImpl", hostPath);
      HGFileCopyFinish(s, r);
      return;
   }
   std::string guest;
   if (!GuestCPName(s, "HGFileCopySendFileImpl", guestPath, &guest)) {
      return;
   }
   r = AddHostItem(s, "HGFileCopySendFileImpl", hostPath, guest, type, false);
   if (r != 0) {
      HGFileCopyFinish(s, r);
      return;
   }
   Start(s, STEP_DRIVER);
}

/* Where a guest-to-host copy may create: the directory of hostPath. */
void SetHostRoot(Session *s, std::string dir)
{
   while (dir.size() > 1 && dir.back() == '/') {
      dir.pop_back();
   }
   if (dir.empty()) {
      s->hostRoot = ".";
      s->hostRootPrefix = "";
   } else {
      s->hostRoot = dir;
      s->hostRootPrefix = dir == "/" ? "/" : dir + "/";
   }
}

void HGFileCopyGetFileImpl(int kind, const char *hostPath, const char *guestPath,
                 HGFileCopySendFunc send, void *sendClientData, HGFileCopyDoneFunc done,
                 void *doneClientData, uint32_t flags, const HGFileCopyAttrOverride *override)
{
   Session *s =
       HGFileCopyNewSession(kind, flags, send, sendClientData, done, doneClientData, override);
   std::string guest;
   if (!GuestCPName(s, "HGFileCopyGetFileImpl", guestPath, &guest)) {
      return;
   }
   if (guest.size() > CPNAME_BUFFER_SIZE) {
      Log("%s: error: Form C name %zu too long\n", "HGFileCopyGetFileImpl", guest.size());
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return;
   }
   std::string host = hostPath != nullptr ? hostPath : "";
   while (host.size() > 1 && host.back() == '/') {
      host.pop_back();
   }
   size_t slash = host.rfind('/');
   if (host.empty() || host.size() > kNameMax) {
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return;
   }
   SetHostRoot(s, slash == std::string::npos ? "" : slash == 0 ? "/" : host.substr(0, slash));
   s->guestName = guest;
   s->hostPath = host;
   s->afterGetAttr = STEP_DRIVER;
   Start(s, STEP_GET_ATTR);
}

} // namespace

extern "C" {

void HGFileCopyApplyAttrOverride(const HGFileCopyAttrOverride *o, SharefsAttr *attr)
{
   /* Force bit, keep bit, valid bit. */
   struct Pair {
      uint32_t bit;
      uint32_t keep;
      uint64_t valid;
   };
   const Pair pairs[] = {
      {0x1, 0x10000, SHAREFS_ATTR_VALID_CREATE_TIME},
      {0x2, 0x20000, SHAREFS_ATTR_VALID_WRITE_TIME},
      {0x4, 0x40000, SHAREFS_ATTR_VALID_ACCESS_TIME},
      {0x8, 0x80000, SHAREFS_ATTR_VALID_CHANGE_TIME},
      {0x40, 0x200000, SHAREFS_ATTR_VALID_OWNER_PERMS},
      {0x80, 0x400000, SHAREFS_ATTR_VALID_GROUP_PERMS},
      {0x100, 0x800000, SHAREFS_ATTR_VALID_OTHER_PERMS},
      {0x200, 0x1000000, SHAREFS_ATTR_VALID_SPECIAL_PERMS},
      {0x400, 0x2000000, SHAREFS_ATTR_VALID_USERID},
      {0x800, 0x4000000, SHAREFS_ATTR_VALID_GROUPID},
   };
   for (const Pair &p : pairs) {
      if (o->mask & p.bit) {
         switch (p.bit) {
         case 0x1: attr->creationTime = o->creationTime; break;
         case 0x2: attr->writeTime = o->writeTime; break;
         case 0x4: attr->accessTime = o->accessTime; break;
         case 0x8: attr->attrChangeTime = o->attrChangeTime; break;
         case 0x40: attr->ownerPerms = o->ownerPerms; break;
         case 0x80: attr->groupPerms = o->groupPerms; break;
         case 0x100: attr->otherPerms = o->otherPerms; break;
         case 0x200: attr->specialPerms = o->specialPerms; break;
         case 0x400: attr->userId = o->userId; break;
         case 0x800: attr->groupId = o->groupId; break;
         }
         attr->mask |= p.valid;
      } else if ((o->mask & p.keep) == 0) {
         attr->mask &= ~p.valid;
      }
   }
   if (o->mask & 0x10) {
      const struct { uint32_t sw; uint64_t flag; } flags[] = {
         {0x2, 0x1}, {0x4, 0x2}, {0x20, 0x4},
      };
      for (const auto &f : flags) {
         if (o->switches & f.sw) {
            attr->flags |= f.flag;
            attr->mask |= SHAREFS_ATTR_VALID_FLAGS;
         }
      }
      if (o->switches & 0x1) {
         if (attr->mask & SHAREFS_ATTR_VALID_OWNER_PERMS) {
            attr->ownerPerms = (uint8_t)((attr->ownerPerms & ~2) | 4);
         } else {
            attr->ownerPerms = 4;
            attr->mask |= SHAREFS_ATTR_VALID_OWNER_PERMS;
         }
      }
   }
}

void HGFileCopyDefaultOverwriteQuestion(const char *displayName, void *completionClientData,
                                        HGFileCopyAnswerFunc answerFunc, void *answerContext)
{
   (void)completionClientData;
   AnswerContext *ctx = (AnswerContext *)answerContext;
   Session *s = ctx->session;
   bool wasShown = s->lastShow;
   bool ui = (s->flags & HGFC_FLAG_NO_UI) == 0;
   if (ui) {
      HGFileCopyUpdateProgress(s, nullptr, nullptr, false, false);
   }
   unsigned int answer;
   const char *text = MSGTXT(msg.HGFileCopy.overwriteQuestion2)
      "An item named \"%s\" already exists in this location. Do you want to replace it with "
      "the one from this virtual machine?";
   if (displayName != nullptr) {
      answer = Msg_Question(kQuestionButtons, 0, text, displayName);
   } else {
      answer = Msg_Question(kQuestionButtons, 0, MSG_LITERAL, text);
   }
   if (ui) {
      HGFileCopyUpdateProgress(s, nullptr, nullptr, false, wasShown);
   }
   if (answer > HGFC_ANSWER_STOP) {
      Warning("%s: Msg_Question got unknown answer.\n", "HGFileCopyDefaultOverwriteQuestion");
      answer = HGFC_ANSWER_STOP;
   }
   answerFunc(answer, answerContext);
}

void HGFileCopy_SendFile(const char *hostPath, const char *guestPath, HGFileCopySendFunc send,
                         void *sendClientData, HGFileCopyDoneFunc done, void *doneClientData,
                         uint32_t flags)
{
   HGFileCopySendFileImpl(KIND_SEND, hostPath, guestPath, send, sendClientData, done,
                          doneClientData, flags, nullptr);
}

void HGFileCopy_SendFileEx(const char *hostPath, const char *guestPath,
                           HGFileCopySendFunc send, void *sendClientData,
                           HGFileCopyDoneFunc done, void *doneClientData, uint32_t flags,
                           const HGFileCopyAttrOverride *override)
{
   HGFileCopySendFileImpl(KIND_SEND_EX, hostPath, guestPath, send, sendClientData, done,
                          doneClientData, flags, override);
}

void HGFileCopy_GetFile(const char *hostPath, const char *guestPath, HGFileCopySendFunc send,
                        void *sendClientData, HGFileCopyDoneFunc done, void *doneClientData,
                        uint32_t flags)
{
   HGFileCopyGetFileImpl(KIND_GET, hostPath, guestPath, send, sendClientData, done, doneClientData,
               flags, nullptr);
}

void HGFileCopy_GetFileEx(const char *hostPath, const char *guestPath,
                          HGFileCopySendFunc send, void *sendClientData,
                          HGFileCopyDoneFunc done, void *doneClientData, uint32_t flags,
                          const HGFileCopyAttrOverride *override)
{
   HGFileCopyGetFileImpl(KIND_GET_EX, hostPath, guestPath, send, sendClientData, done,
                         doneClientData, flags, override);
}

uint32_t HGFileCopy_SendFiles(const char *hostList, size_t hostListSize, const char *guestList,
                              size_t guestListSize, const char *guestDirectory,
                              size_t guestDirectorySize, HGFileCopySendFunc send,
                              void *sendClientData, HGFileCopyDoneFunc done,
                              void *doneClientData, uint32_t flags,
                              HGFileCopyProgressFunc progress)
{
   const char *fn = "HGFileCopy_SendFiles";
   Session *s = HGFileCopyNewSession(KIND_SEND, flags, send, sendClientData, done, doneClientData,
                           nullptr);
   s->progress = progress;
   if ((flags & HGFC_FLAG_NO_UI) == 0) {
      HGFileCopyUpdateProgress(s, MSGTXT(msg.HGFileCopy.preparewrite)
                     "Preparing to copy files to virtual machine", nullptr, true, true);
   }
   auto fail = [&](uint32_t status) {
      HGFileCopyFinish(s, status);
      return status;
   };
   const char *hostEnd = CPNameFindLast(hostList, hostListSize, '\0');
   char *guestCopy;
   size_t guestCopySize;
   SharefsNameToFormC(guestList, guestListSize, &guestCopy, &guestCopySize);
   std::string guests(guestCopy, guestCopySize);
   free(guestCopy);
   const char *gEnd = CPNameFindLast(guests.data(), guests.size(), '\0');
   const char *hp = hostList;
   const char *hEnd = hostEnd != nullptr ? hostEnd : hostList;
   const char *gp = guests.data();
   const char *gLast = gEnd != nullptr ? gEnd : guests.data();
   for (;;) {
      const char *hNext;
      int hl = CPName_GetComponent(hp, hEnd, &hNext);
      if (hl < 0) {
         Log("%s: CPName error %d on local file list\n", fn, hl);
         return fail(SHAREFS_INVALID_NAME);
      }
      if (hl == 0) {
         Start(s, STEP_DRIVER);
         return 0;
      }
      const char *gNext;
      int gl = CPName_GetComponent(gp, gLast, &gNext);
      if (gl <= 0) {
         Log("%s: error: CPName error %d on remote file list\n", fn, gl);
         return fail(SHAREFS_INVALID_NAME);
      }
      std::string host(hp, (size_t)hl);
      std::string rel(gp, (size_t)gl);
      hp = hNext;
      gp = gNext;
      uint32_t type;
      uint32_t r = HGFileCopyGetLocalFileType(host.c_str(), &type);
      if (r != 0) {
         Log("%s: Cannot determine %s file type\n", fn, host.c_str());
         StoreMessage(s, MSGTXT(msg.HGFileCopy.noGetType)
                      "Cannot determine local file type. You might not have permission to "
                      "perform the operation.\nCanceling the file copy operation.\n");
         return fail(r);
      }
      if (guestDirectorySize > kNameMax) {
         Log("%s: Error, cannot convert %s to CPName\n", fn, rel.c_str());
         return fail(SHAREFS_INVALID_NAME);
      }
      std::string dir(guestDirectory, guestDirectorySize);
      if (dir.empty() || dir.back() != '\0') {
         dir.push_back('\0');
      } else {
         while (dir.size() > 1 && dir[dir.size() - 2] == '\0') {
            dir.pop_back();
         }
         if (dir.size() == 1) {
            dir.clear();
         }
      }
      char buffer[CPNAME_BUFFER_SIZE];
      int len = CPName_FromPosixPathRelative(rel.c_str(), CPNAME_BUFFER_SIZE - dir.size(),
                                             buffer);
      if (len < 0) {
         Log("%s: Error, cannot convert %s to CPName\n", fn, rel.c_str());
         return fail(SHAREFS_INVALID_NAME);
      }
      std::string guest = dir + std::string(buffer, (size_t)len);
      r = AddHostItem(s, fn, host, guest, type, true);
      if (r != 0) {
         return fail(r);
      }
   }
}

void HGFileCopy_GetFiles(const char *stagingDirectory, DynArray *guestNames,
                         HGFileCopySendFunc send, void *sendClientData,
                         HGFileCopyDoneFunc done, void *doneClientData, uint32_t flags,
                         HGFileCopyProgressFunc progress, HGFileCopyQuestionFunc question)
{
   const char *fn = "HGFileCopy_GetFiles";
   Session *s = HGFileCopyNewSession(KIND_GET, flags, send, sendClientData, done, doneClientData,
                           nullptr);
   s->progress = progress;
   if (question != nullptr) {
      s->question = question;
   }
   /* The items' data is ours from here on, whatever happens. */
   uint32_t count = guestNames != nullptr ? DynArray_Count(guestNames) : 0;
   for (uint32_t i = 0; i < count; i++) {
      s->getFilesList.push_back(*(DynBuf *)DynArray_AddressOf(guestNames, i));
   }
   if (stagingDirectory == nullptr || *stagingDirectory == '\0') {
      Warning("%s: caller didn't supply staging directory\n", fn);
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   s->staging.assign(stagingDirectory, strnlen(stagingDirectory, kNameMax));
   if (count == 0) {
      Log("%s: invalid remote file list\n", fn);
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return;
   }
   s->nextIndex = 0;
   if (!File_CreateDirectory(s->staging.c_str()) && !File_IsDirectory(s->staging.c_str())) {
      Log("%s: Unable to create staging directory [%s]\n", fn, s->staging.c_str());
      HGFileCopyFinish(s, SHAREFS_NO_SUCH_FILE);
      return;
   }
   if (s->staging.back() != '/') {
      s->staging.push_back('/');
   }
   SetHostRoot(s, s->staging);
   if ((flags & HGFC_FLAG_NO_UI) == 0) {
      HGFileCopyUpdateProgress(s, MSGTXT(msg.HGFileCopy.prepareread)
                     "Preparing to copy files from virtual machine", nullptr, true, true);
   }
   Start(s, STEP_NEXT_REMOTE);
}

void HGFileCopy_TransferFileUsingReader(const HGFileCopyReader *reader, const char *guestPath,
                                        HGFileCopySendFunc send, void *sendClientData,
                                        HGFileCopyDoneFunc done, void *doneClientData,
                                        uint32_t flags, const HGFileCopyAttrOverride *override,
                                        bool toGuest)
{
   const char *fn = "HGFileCopy_TransferFileUsingReader";
   Session *s = HGFileCopyNewSession(toGuest ? KIND_READER_TO : KIND_READER_FROM, flags, send,
                           sendClientData, done, doneClientData, override);
   if (reader != nullptr) {
      s->reader = *reader;
   }
   if (toGuest) {
      s->opOpen = SHAREFS_OP_OPEN_V3;
      if (s->reader.streamWrite) {
         s->opWrite = SHAREFS_OP_WRITE_STREAM_V3;
      }
   }
   if (s->reader.func == nullptr) {
      HGFileCopyFinish(s, SHAREFS_INVALID_PARAMETER);
      return;
   }
   std::string guest;
   if (!GuestCPName(s, fn, guestPath, &guest)) {
      return;
   }
   if (toGuest) {
      if (guest.size() > kNameMax ||
          !HGFileCopyAddFileInfo(s, "", guest, nullptr, TypeAttr(SHAREFS_TYPE_REGULAR), nullptr)) {
         HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
         return;
      }
      Start(s, STEP_DRIVER);
      return;
   }
   if (guest.size() > CPNAME_BUFFER_SIZE) {
      Log("%s: error: Form C name too long\n", fn);
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return;
   }
   s->guestName = guest;
   s->afterGetAttr = STEP_DRIVER;
   Start(s, STEP_GET_ATTR);
}

} // extern "C"
