/*
 * Host-guest file copy: what every reply of the copy's requests does with a
 * failing status, in one table; the handlers take it from a success on.
 */
#include "hgFileCopy/hgFileCopyInt.h"

namespace hgfc {

namespace {

const char kFileNameTooLong[] = MSGTXT(msg.HGFileCopy.fileNameTooLong)
   "The name of the file in the virtual machine is too long."
   "\nCanceling the file copy operation.\n";
const char kNoGuestOpen[] = MSGTXT(msg.HGFileCopy.noGuestOpen)
   "Cannot open file on virtual machine.\nCanceling the file copy operation.\n";

const char *CurrentName(const Session *s)
{
   return CPNameToLogString(s->current->guestName.data(), s->current->guestName.size());
}

bool OpenFileFailed(Session *s, uint32_t *status, const char **message)
{
   Log("%s: Error opening [%s] result (%d)\n", "HGFileCopyFinishedOpenFileCB", CurrentName(s),
       (int)*status);
   if (*status == SHAREFS_NAME_TOO_LONG) {
      *message = kFileNameTooLong;
   }
   return true;
}

/* The copy goes on without the attributes. */
bool SetAttrFailed(Session *s, uint32_t *status, const char **)
{
   Log("%s: Error setting guest file attr (%d)\n", "HGFileCopyFinishedSetFileAttrCB",
       (int)*status);
   HGFileCopyProcessNextFileInfo(s);
   return false;
}

bool GetAttrFailed(Session *s, uint32_t *status, const char **)
{
   Log("%s: Error getattr [%s] file attr (%d)\n", "HGFileCopyFinishedGetFileAttrCB",
       CPNameToLogString(s->guestName.data(), s->guestName.size()), (int)*status);
   return true;
}

bool IsDirFailed(Session *s, uint32_t *status, const char **)
{
   Log("%s: Error (%d)\n", "HGFileCopyIsGuestFileDirCB", (int)*status);
   Log("%s Operation aborted [%s] %d\n", "HGFileCopyIsGuestFileDirCB", CurrentName(s),
       (int)*status);
   return true;
}

/* An existing name may be the directory itself. */
bool CreateDirFailed(Session *s, uint32_t *status, const char **message)
{
   if (*status == SHAREFS_FILE_EXISTS) {
      HGFileCopyIsGuestFileDir(s);
      return false;
   }
   if (*status == SHAREFS_NAME_TOO_LONG) {
      Log("%s: Error the file name in vm is too long\n", "HGFileCopyFinishedCreateDirCB");
      *message = kFileNameTooLong;
   } else {
      Log("%s: Error creating dir on guest (%d)\n", "HGFileCopyFinishedCreateDirCB",
          (int)*status);
   }
   Log("%s Operation aborted %d\n", "HGFileCopyFinishedCreateDirCB", (int)*status);
   return true;
}

/* A guest without symbolic links: skipped when the caller asked so. */
bool SymlinkFailed(Session *s, uint32_t *status, const char **message)
{
   if (*status == SHAREFS_PROTOCOL_ERROR || *status == SHAREFS_NOT_SUPPORTED) {
      Log("%s: symlink not supported [%s] (%d)\n", "HGFileCopyFinishedSendSymlinkToGuestCB",
          CurrentName(s), (int)*status);
      if (s->flags & HGFC_FLAG_SKIP_SYMLINKS) {
         HGFileCopyProcessNextFileInfo(s);
         return false;
      }
      *message = MSGTXT(msg.HGFileCopy.symLinkNotSupported)
         "You have attempted to copy one or more symbolic links to a guest OS that "
         "can not accept it. This might be because the guest file system does not "
         "support symbolic links or because you have not updated Norvane Tools. "
         "Canceling the copy operation.";
      return true;
   }
   Log("%s: Error creating symlink [%s] (%d)\n", "HGFileCopyFinishedSendSymlinkToGuestCB",
       CurrentName(s), (int)*status);
   *status = SHAREFS_GENERIC_ERROR;
   return true;
}

/* A stream write has no legacy open to fall back to. */
bool OpenForReaderMayFallBack(const Session *s)
{
   return s->opWrite != SHAREFS_OP_WRITE_STREAM_V3;
}

void ResendReaderWriteLegacy(Session *s)
{
   /* The legacy write has no reserved word before the data. */
   memmove(s->packet + 25, s->packet + 33, s->chunk);
   SendReaderWrite(s);
}

void ResendSetAttr(Session *s)
{
   if (HGFileCopySetGuestFileAttr(s) == FLOW_AGAIN) {
      HGFileCopyProcessNextFileInfo(s);
   }
}

}  // namespace

#define NO_FALL_BACK nullptr, 0, 0, nullptr, nullptr

constexpr ReplyStep kReplySteps[REPLY_COUNT] = {
   {REPLY_OPEN_FILE,
      "HGFileCopyFinishedOpenFileCB", NO_FALL_BACK,
      nullptr, OpenFileFailed, kNoGuestOpen,
      HGFileCopyFinishedOpenFileCB},
   {REPLY_CLOSE_FILE,
      "HGFileCopyFinishedCloseFileCB", NO_FALL_BACK,
      nullptr, nullptr,
      MSGTXT(msg.HGFileCopy.noGuestClose)
      "Cannot close file on virtual machine.\nCanceling the file copy operation.\n",
      HGFileCopyFinishedCloseFileCB},
   {REPLY_READ_FILE,
      "HGFileCopyFinishedReadFileCB",
      &Session::opRead, SHAREFS_OP_READ_V3, SHAREFS_OP_READ,
      [](Session *s) { HGFileCopyReadGuestFile(s); }, nullptr,
      "%s: Error reading guest file (%d)\n", nullptr,
      MSGTXT(msg.HGFileCopy.noGuestRead)
      "Cannot read file on virtual machine.\nCanceling the file copy operation.\n",
      HGFileCopyFinishedReadFileCB},
   {REPLY_WRITE_FILE,
      "HGFileCopyFinishedWriteFileCB",
      &Session::opWrite, SHAREFS_OP_WRITE_V3, SHAREFS_OP_WRITE,
      [](Session *s) { HGFileCopyWriteGuestFile(s); }, nullptr,
      "%s: Error writing guest file (%d)\n", nullptr, kNoGuestWrite,
      HGFileCopyFinishedWriteFileCB},
   {REPLY_OPEN_FOR_READER,
      "HGFileCopyFinishedOpenForReaderCB",
      &Session::opOpen, SHAREFS_OP_OPEN_V3, SHAREFS_OP_OPEN,
      [](Session *s) { HGFileCopyOpenGuestFileForReader(s); }, OpenForReaderMayFallBack,
      nullptr, nullptr, kNoGuestOpen,
      HGFileCopyFinishedOpenForReaderCB},
   {REPLY_WRITE_FROM_READER,
      "HGFileCopyFinishedWriteFromReaderCB",
      &Session::opWrite, SHAREFS_OP_WRITE_V3, SHAREFS_OP_WRITE,
      ResendReaderWriteLegacy, nullptr,
      nullptr, nullptr, kNoGuestWrite,
      HGFileCopyFinishedWriteFromReaderCB},
   {REPLY_SET_ATTR,
      "HGFileCopyFinishedSetFileAttrCB",
      &Session::opSetAttr, SHAREFS_OP_SETATTR_V2, SHAREFS_OP_SETATTR,
      ResendSetAttr, nullptr,
      nullptr, SetAttrFailed, nullptr,
      HGFileCopyFinishedSetFileAttrCB},
   {REPLY_GET_ATTR,
      "HGFileCopyFinishedGetFileAttrCB",
      &Session::opGetAttr, SHAREFS_OP_GETATTR_V2, SHAREFS_OP_GETATTR,
      [](Session *s) { HGFileCopyGetGuestFileAttr(s); }, nullptr,
      nullptr, GetAttrFailed,
      MSGTXT(msg.HGFileCopy.noGuestGetAttr)
      "Cannot get attributes of file on virtual machine.\nCanceling the file copy "
      "operation.\n",
      HGFileCopyFinishedGetFileAttrCB},
   {REPLY_IS_DIR,
      "HGFileCopyIsGuestFileDirCB",
      &Session::opGetAttr, SHAREFS_OP_GETATTR_V2, SHAREFS_OP_GETATTR,
      [](Session *s) { HGFileCopyIsGuestFileDir(s); }, nullptr,
      nullptr, IsDirFailed, nullptr,
      HGFileCopyIsGuestFileDirCB},
   {REPLY_CREATE_DIR,
      "HGFileCopyFinishedCreateDirCB", NO_FALL_BACK,
      nullptr, CreateDirFailed,
      MSGTXT(msg.HGFileCopy.noCreateDir)
      "Cannot create directory on virtual machine.\nCanceling the file copy operation.\n",
      HGFileCopyFinishedCreateDirCB},
   {REPLY_SYMLINK,
      "HGFileCopyFinishedSendSymlinkToGuestCB", NO_FALL_BACK,
      nullptr, SymlinkFailed,
      MSGTXT(msg.HGFileCopy.noSymlinkCreate)
      "Cannot create symlink on virtual machine.\nCanceling the file copy operation.\n",
      HGFileCopyFinishedSendSymlinkToGuestCB},
   {REPLY_SEARCH_OPEN,
      "HGFileCopyFinishedSearchOpenCB", NO_FALL_BACK,
      nullptr, nullptr, MSGTXT(msg.HGFileCopy.noGuestOpenSearch)
      "Cannot copy files from virtual machine.\nCanceling the file copy "
      "operation.\n",
      HGFileCopyFinishedSearchOpenCB},
   {REPLY_SEARCH_READ,
      "HGFileCopyFinishedSearchReadCB",
      &Session::opSearchRead, SHAREFS_OP_SEARCH_READ_V2, SHAREFS_OP_SEARCH_READ,
      [](Session *s) { HGFileCopySearchReadGuest(s); }, nullptr,
      "%s: Error reading guest search (%d)\n", nullptr,
      MSGTXT(msg.HGFileCopy.noGuestSearchRead)
      "Cannot copy files from virtual machine.\nCanceling the file copy "
      "operation.\n",
      HGFileCopyFinishedSearchReadCB},
   {REPLY_SEARCH_CLOSE,
      "HGFileCopyFinishedSearchCloseCB", NO_FALL_BACK,
      nullptr, nullptr,
      MSGTXT(msg.HGFileCopy.noGuestSearchClose)
      "Cannot copy files from virtual machine.\nCanceling the file copy "
      "operation.\n",
      HGFileCopyFinishedSearchCloseCB},
};

#undef NO_FALL_BACK

constexpr bool InReplyOrder()
{
   for (int i = 0; i < REPLY_COUNT; i++) {
      if (kReplySteps[i].reply != i) {
         return false;
      }
   }
   return true;
}
static_assert(InReplyOrder(), "kReplySteps stands in the order of Reply");

void OnReplyStep(const ReplyStep &step, uint32_t transportStatus, Session *s,
                 const uint8_t *reply, size_t length)
{
   /* A deferred rest goes on only with a chunk of data for the host
    * file; any other reply is whole before it is looked at (its room lives
    * only as long as the copy, which a failure may end). */
   ReplyFill fill = std::exchange(s->replyFill, ReplyFill());
   if (fill.Pending() &&
       (&step != &kReplySteps[REPLY_READ_FILE] || !HGFileCopyReplyIsAChunk(s, transportStatus,
                                                                          reply, length))) {
      fill.Run();
   }
   uint32_t status;
   const uint8_t *p;
   size_t n;
   if (!HGFileCopyCheckReply(s, transportStatus, reply, length, &status, &p, &n)) {
      return;
   }
   if (step.op != nullptr && (step.mayFallBack == nullptr || step.mayFallBack(s)) &&
       FallBack(status, &(s->*step.op), step.newer, step.legacy,
                [s, &step] { step.resend(s); })) {
      return;
   }
   if (status != 0) {
      if (step.failureLog != nullptr) {
         Log(step.failureLog, step.name, (int)status);
      }
      const char *message = step.message;
      if (step.failure != nullptr && !step.failure(s, &status, &message)) {
         return;
      }
      Abort(s, status, message);
      return;
   }
   s->replyFill = std::move(fill);
   step.handle(s, p, n);
}

}  // namespace hgfc
