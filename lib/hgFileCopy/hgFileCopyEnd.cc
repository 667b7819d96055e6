/*
 * Host-guest file copy: the work list, the end of a copy and its clean-up.
 */
#include "hgFileCopy/hgFileCopyInt.h"

namespace hgfc {

void DeleteHostItem(Session *s, FileInfo *e)
{
   if (e->attr.type == SHAREFS_TYPE_DIRECTORY) {
      LocalRemove(s, e->hostPath, true);
   } else if (e->attr.type == SHAREFS_TYPE_REGULAR) {
      LocalRemove(s, e->hostPath, false);
   }
}

// Removes host items only for guest-to-host copies with cleanup set. The current item goes with
// either clean-up flag, the finished ones only with HGFC_FLAG_CLEANUP_ALL. Each removal reads its
// entry, so it comes before the delete.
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
   // Last finished goes first: a listing queues directory a ahead of a/b, so going backwards
   // empties a before a itself is removed.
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

// The order matters: threads stop before the files they use are closed, the host is cleaned up
// before done is told, and the session is deleted last.
void HGFileCopyFreeSession(Session *s)
{
   StopHostReader(s);
   StopHostWriter(s);
   if (s->packet != nullptr) {
      // packet points behind the room for the header, so the block to free starts
      // SHAREFS_HEADER_SIZE bytes earlier.
      free(s->packet - SHAREFS_HEADER_SIZE);
      s->packet = nullptr;
   }
   if (FileIO_IsValid(&s->hostFile)) {
      FileIO_Close(&s->hostFile);
   }
   // A descriptor still open here means that CommitTemp has not run. With created left set, the
   // clean-up below would delete the very file that the temporary was meant to replace.
   if (s->tempDirFd >= 0 && s->current != nullptr) {
      /* The old file was never touched: nothing of this item to remove. */
      s->current->created = false;
   }
   DropTemp(s);
   HGFileCopyFreeFileLists(s);
   // Still set when no outcome has been reported yet. It is cleared before the call so that it
   // cannot run twice.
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
   // Cleared whatever the reply says, so that the next HGFileCopyFinish moves on instead of
   // sending a second close.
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
   // A malformed reply replaces the copy's status; otherwise the status saved before the close is
   // kept.
   HGFileCopyFinish(s, r != 0 ? r : s->finalStatus);
}

// Ends a copy in stages and can be entered again. With a guest handle open it sends the close and
// returns; HGFileCopyFinishedCloseOnEndCB calls it once more, and it then destroys the guest
// session or frees everything at once.
void HGFileCopyFinish(Session *s, uint32_t status)
{
   /* A copy that ends early has its chunks written before its files are
    * closed or removed; what they report no longer matters.  A read ahead
    * is no longer wanted. */
   StopHostReader(s);
   StopHostWriter(s);
   s->finalStatus = status;
   if ((s->kind == KIND_GET || s->kind == KIND_GET_EX) &&
       (s->flags & (HGFC_FLAG_CLEANUP_ALL | HGFC_FLAG_CLEANUP_CURRENT))) {
      s->cleanup = true;
   }
   if (s->guestHandleOpen) {
      // After a transport failure no further request is tried, so the close is left out.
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
   // A link queued without its target is completed later: the empty field makes
   // HGFileCopyGetFileFromGuest ask the guest for it.
   if (attr.type == SHAREFS_TYPE_SYMLINK && target != nullptr && !target->empty()) {
      e->target = *target;
   }
   // The session owns the entry from here on.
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


}  // namespace hgfc
