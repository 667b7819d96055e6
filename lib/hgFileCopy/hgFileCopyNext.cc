/*
 * Host-guest file copy: the driver that takes the next entry of the work list.
 */
#include "hgFileCopy/hgFileCopyInt.h"

namespace hgfc {

// Retires the current entry, takes the next one and hands it to the step for the copy's direction.
// It loops while entries finish at once, so a long list does not deepen the stack, and returns
// when a step waits for a reply.
void HGFileCopyProcessNextFileInfo(Session *s)
{
   for (;;) {
      s->processing = true;
      if (s->current != nullptr) {
         // A created entry passes to the done list, which then holds it; any other is freed here.
         if (s->current->created) {
            s->done.push_back(s->current);
         } else {
            delete s->current;
         }
         s->current = nullptr;
      }
      while (!s->work.empty() && !s->skipPrefix.empty()) {
         FileInfo *e = s->work.front();
         // Entries under the prefix must stand together at the front: with "/a/d/", "/a/d/x" is
         // dropped, then "/a/e" ends the skipping and clears the prefix.
         if (e->hostPath.compare(0, s->skipPrefix.size(), s->skipPrefix) != 0) {
            s->skipPrefix.clear();
            break;
         }
         s->work.pop_front();
         delete e;
      }
      if (s->work.empty()) {
         if (s->sessionExists) {
            // STEP_DRIVER leads back here through RunStep, and the end below is reached only once
            // no guest session exists.
            HGFileCopyDestroySession(s, STEP_DRIVER);
            return;
         }
         if ((s->flags & HGFC_FLAG_NO_UI) == 0) {
            HGFileCopyEndProgress(s);
         }
         HGFileCopyDoneFunc done = s->done_;
         // Cleared before the call, so the callback cannot be run a second time from the session.
         s->done_ = nullptr;
         bool keep = done == nullptr || done(true, 0, s->sendClientData, s->doneClientData);
         // True, or no callback at all, frees the session directly; false goes through
         // HGFileCopyFinish with status 0.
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
      // FLOW_AGAIN means no reply is due to carry the copy on, so the driver must be run here or
      // the copy would stall.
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


}  // namespace hgfc
