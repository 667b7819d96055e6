/*
 * Private to the host-guest file copy: the session record, its work list
 * and the steps the session's files share (see hgFileCopy.cc for the control
 * flow).
 */
#ifndef HGFILECOPY_HGFILECOPYINT_H
#define HGFILECOPY_HGFILECOPYINT_H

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
#include <utility>
#include <vector>

#include "config/config.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "system/hostinfo.h"
#include "text/msgList.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "productState/productState.h"
#include "msg/msg.h"

#define MSGTXT(id) MSG_MAGIC "(" #id ")"
#define MSG_LITERAL MSG_MAGIC "(msg.literal)%s"

namespace hgfc {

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


}  // namespace hgfc

namespace hgfc {
class HostReader;
class HostWriter;

/* A reply's bytes still to be put in its room (HGFileCopy_DeferReplyFill):
 * filled exactly once, by the first thread to ask, any other asking
 * sleeping until they are there.  Held by the copy and by the send
 * function's caller, freed when both have let go. */
void RestFill(HGFileCopyRest *rest);
/* Sleeps until another thread has filled it: the host file's writer, as
 * the caller's own thread decodes faster beside its next request. */
void RestAwait(HGFileCopyRest *rest);
void RestRelease(HGFileCopyRest *rest);

/* The copy's hold on a reply's rest: filled where it is run or wherever it
 * is dropped, as its caller waits for that. */
class ReplyFill {
public:
   ReplyFill() = default;
   explicit ReplyFill(HGFileCopyRest *rest) : rest_(rest) {}
   ReplyFill(ReplyFill &&other) noexcept : rest_(std::exchange(other.rest_, nullptr)) {}
   ReplyFill &operator=(ReplyFill &&other) noexcept
   {
      if (this != &other) {
         Run();
         rest_ = std::exchange(other.rest_, nullptr);
      }
      return *this;
   }
   ReplyFill(const ReplyFill &) = delete;
   ReplyFill &operator=(const ReplyFill &) = delete;
   ~ReplyFill() { Run(); }

   bool Pending() const { return rest_ != nullptr; }
   /* Fills it unless filled, and lets go. */
   void Run()
   {
      if (rest_ != nullptr) {
         RestFill(rest_);
         RestRelease(std::exchange(rest_, nullptr));
      }
   }
   /* Held on to: any thread may fill or await it, beside another. */
   void Fill() const
   {
      if (rest_ != nullptr) {
         RestFill(rest_);
      }
   }
   void Await() const
   {
      if (rest_ != nullptr) {
         RestAwait(rest_);
      }
   }

private:
   HGFileCopyRest *rest_ = nullptr;
};
}


using hgfc::Kind;
using hgfc::Step;
using hgfc::Flow;
using hgfc::FileInfo;
using hgfc::SearchState;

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
   hgfc::HostReader *ahead = nullptr;    /* hostFile's next chunk read beside a request, or none */
   hgfc::HostWriter *writer = nullptr;   /* hostFile's writes beside the requests, or none */
   std::vector<uint8_t> replyRoom;       /* HGFileCopy_GetReplyBuffer's; the writer swaps it */
   hgfc::ReplyFill replyFill;            /* the rest of the reply being handled, when deferred */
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

   Step afterGetAttr = hgfc::STEP_NONE;
   Step afterCreate = hgfc::STEP_NONE;
   Step afterDestroy = hgfc::STEP_NONE;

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

namespace hgfc {

typedef HGFileCopySession Session;

/* The replace question's answer finds its session and entry here. */
struct AnswerContext {
   Session *session;
   FileInfo *entry;
};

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

Session *HGFileCopyNewSession(int kind, uint32_t flags, HGFileCopySendFunc send,
                              void *sendClientData, HGFileCopyDoneFunc done, void *doneClientData,
                              const HGFileCopyAttrOverride *override);

const char kNoGuestWrite[] = MSGTXT(msg.HGFileCopy.noGuestWrite)
   "Cannot write file to virtual machine.\nCanceling the file copy operation.\n";

/* Messages and progress (hgFileCopyMessages.cc) */
void StoreMessage(Session *s, const char *text, const char *arg = nullptr);
bool HGFileCopyUpdateProgress(Session *s, const char *text, const char *arg, bool start, bool show);
void HGFileCopyEndProgress(Session *s);
std::string LastComponent(const std::string &name);
std::string Display(const std::string &path);

/* Host side below hostRoot (hgFileCopyHostSide.cc) */
int OpenParent(Session *s, const std::string &hostPath, std::string *leaf);
int LocalLstat(Session *s, const std::string &path, struct stat *st);
bool LocalRemove(Session *s, const std::string &path, bool directory);
void DropTemp(Session *s);
void SetLocalAttrFd(Session *s, int fd, const std::string &path, const SharefsAttr *attr);
void HGFileCopySetLocalAttr(Session *s, const std::string &path, const SharefsAttr *attr);
uint32_t HGFileCopyCreateLocalSymlink(Session *s, const std::string &path,
                                      const std::string &target);

/* Sending (hgFileCopySend.cc) */
void PutName(uint8_t *at, const std::string &name);
void HGFileCopySendPacket(Session *s, size_t size, HGFileCopyReplyFunc replyFunc);
uint8_t *Request(Session *s, uint32_t op, size_t size);
void Abort(Session *s, uint32_t status, const char *message);
void HGFileCopyCreateSession(Session *s);
void HGFileCopyDestroySession(Session *s, Step after);

/* Lists, end and clean-up (hgFileCopyEnd.cc) */
void HGFileCopyFreeSession(Session *s);
void HGFileCopyFinish(Session *s, uint32_t status);
bool HGFileCopyAddFileInfo(Session *s, const std::string &hostPath, const std::string &guestName,
                 const std::string *target, const SharefsAttr &attr, FileInfo **out);
SharefsAttr TypeAttr(uint32_t type);

/* Shared guest file steps (hgFileCopyGuestFile.cc) */
bool StreamEntry(const Session *s, const FileInfo *e);
void HGFileCopyCloseGuestFile(Session *s);
Flow HGFileCopyOpenGuestFile(Session *s);

/* Host to guest (hgFileCopyToGuest.cc) */
Flow HGFileCopySetGuestFileAttr(Session *s);
void HGFileCopyWriteGuestFile(Session *s);
Flow HGFileCopySendFileToGuestEntry(Session *s);
uint32_t HGFileCopyGetLocalFileType(const char *path, uint32_t *type);
uint32_t AddHostItem(Session *s, const char *fn, const std::string &host,
                     const std::string &guest, uint32_t type, bool sendFiles);

/* Guest to host (hgFileCopyFromGuest.cc) */
Flow HGFileCopyGetGuestFileAttr(Session *s);
Flow HGFileCopyGetNextRemoteFile(Session *s);
void HGFileCopyReadGuestFile(Session *s);
uint32_t CommitTemp(Session *s);
Flow HGFileCopyGetFileFromGuestEntry(Session *s);

/* The host file's writes (hgFileCopyHostWriter.cc) */
bool WriteAll(int fd, const uint8_t *data, size_t n);
/* Writes a chunk of the guest file to hostFile, beside the next request
 * unless last; FALSE when a write failed, the copy then ended with it. */
bool WriteHostChunk(Session *s, const uint8_t *data, size_t n, bool last,
                    ReplyFill fill = ReplyFill());
/* Waits for the chunks handed on; FALSE (the copy ended) when one failed. */
bool FlushHostWrites(Session *s);
/* Waits for the chunks handed on and ends the writer: 0 or the errno of a
 * failed write. */
int StopHostWriter(Session *s);

/* The host file's reads ahead (hgFileCopyHostReader.cc).  Reads n bytes of
 * hostFile at offset to the packet's at beside the request in flight. */
void StartHostRead(Session *s, uint64_t offset, size_t at, size_t n);
/* TRUE when the read started for exactly these stands for the copy's own
 * read now: the packet then holds its bytes and *got says how many. */
bool TakeHostRead(Session *s, uint64_t offset, size_t at, size_t n, size_t *got);
/* Waits for a read ahead and ends the reader; before hostFile closes. */
void StopHostReader(Session *s);
/* Close and the reader (hgFileCopyReader.cc) */
void HGFileCopyWriteGuestFileFromReader(Session *s);
void HGFileCopyOpenGuestFileForReader(Session *s);

/* HGFileCopyProcessNextFileInfo (hgFileCopyNext.cc) */
void HGFileCopyProcessNextFileInfo(Session *s);
void RunStep(Session *s, Step step);

/* Starting (hgFileCopyStart.cc) */
void Start(Session *s, Step afterCreate);
bool GuestCPName(Session *s, const char *fn, const char *guestPath, std::string *out);
void HGFileCopySendFileImpl(int kind, const char *hostPath, const char *guestPath,
                  HGFileCopySendFunc send, void *sendClientData, HGFileCopyDoneFunc done,
                  void *doneClientData, uint32_t flags, const HGFileCopyAttrOverride *override);
void SetHostRoot(Session *s, std::string dir);
void HGFileCopyGetFileImpl(int kind, const char *hostPath, const char *guestPath,
                 HGFileCopySendFunc send, void *sendClientData, HGFileCopyDoneFunc done,
                 void *doneClientData, uint32_t flags, const HGFileCopyAttrOverride *override);

bool HGFileCopyCheckReply(Session *s, uint32_t transportStatus, const uint8_t *reply, size_t length,
                uint32_t *status, const uint8_t **payload, size_t *payloadSize);

/* The replies of the copy's requests; kReplySteps says what each does. */
enum Reply {
   REPLY_OPEN_FILE,
   REPLY_CLOSE_FILE,
   REPLY_READ_FILE,
   REPLY_WRITE_FILE,
   REPLY_OPEN_FOR_READER,
   REPLY_WRITE_FROM_READER,
   REPLY_SET_ATTR,
   REPLY_GET_ATTR,
   REPLY_IS_DIR,
   REPLY_CREATE_DIR,
   REPLY_SYMLINK,
   REPLY_SEARCH_OPEN,
   REPLY_SEARCH_READ,
   REPLY_SEARCH_CLOSE,
   REPLY_COUNT
};

/*
 * A failing status the step looks at before the copy ends: FALSE when the
 * step took it and the copy goes on; TRUE to end the copy, with *status and
 * *message as the step wants them.
 */
typedef bool (*FailureHook)(Session *s, uint32_t *status, const char **message);

/*
 * One reply, checked once for every request: a peer that does not know the
 * newer form of the request gets it again in the legacy form; any other
 * failing status is logged and ends the copy with the step's message (none:
 * only the status); a success goes to the step's handler with the payload.
 */
struct ReplyStep {
   Reply reply;                      /* its place in kReplySteps */
   const char *name;                 /* the callback log lines name */
   uint32_t Session::*op;            /* the request's form that may fall back, or nullptr */
   uint32_t newer;
   uint32_t legacy;
   void (*resend)(Session *s);       /* sends the request again in *op's form */
   bool (*mayFallBack)(const Session *s);   /* nullptr: always */
   const char *failureLog;           /* "%s" the name, "%d" the status; or nullptr */
   FailureHook failure;              /* or nullptr */
   const char *message;              /* stored when a failing status ends the copy */
   void (*handle)(Session *s, const uint8_t *p, size_t n);
};

extern const ReplyStep kReplySteps[REPLY_COUNT];

void OnReplyStep(const ReplyStep &step, uint32_t transportStatus, Session *s,
                 const uint8_t *reply, size_t length);

template <Reply which>
void OnReply(uint32_t transportStatus, Session *s, const uint8_t *reply, size_t length)
{
   OnReplyStep(kReplySteps[which], transportStatus, s, reply, length);
}

/* The steps' handlers of a successful reply. */
void HGFileCopyFinishedOpenFileCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyFinishedCloseFileCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyFinishedReadFileCB(Session *s, const uint8_t *p, size_t n);
/* TRUE when a read's reply carries data for the copy to write. */
bool HGFileCopyReplyIsAChunk(const Session *s, uint32_t transportStatus, const uint8_t *reply,
                             size_t length);
void HGFileCopyFinishedWriteFileCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyFinishedOpenForReaderCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyFinishedWriteFromReaderCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyFinishedSetFileAttrCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyFinishedGetFileAttrCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyIsGuestFileDirCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyFinishedCreateDirCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyFinishedSendSymlinkToGuestCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyFinishedSearchOpenCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyFinishedSearchReadCB(Session *s, const uint8_t *p, size_t n);
void HGFileCopyFinishedSearchCloseCB(Session *s, const uint8_t *p, size_t n);

/* Requests a step sends again. */
Flow HGFileCopyIsGuestFileDir(Session *s);
Flow HGFileCopySearchReadGuest(Session *s);
void SendReaderWrite(Session *s);

}  // namespace hgfc

#endif
