/*
 * Host-guest file copy: the guest file steps both directions share.
 */
#include "hgFileCopy/hgFileCopyInt.h"

namespace hgfc {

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

// The session flag alone settles it for any entry. Without it, an entry counts only when its
// attributes mark the flags field valid, the stream flag is set there, and the session skips
// symlinks.
bool StreamEntry(const Session *s, const FileInfo *e)
{
   if (s->flags & HGFC_FLAG_STREAM) {
      return true;
   }
   return (e->attr.mask & SHAREFS_ATTR_VALID_FLAGS) && (e->attr.flags & SHAREFS_ATTR_FLAG_STREAM) &&
          (s->flags & HGFC_FLAG_SKIP_SYMLINKS);
}


// Sends guestHandle at offset 8 of a twelve-byte request and returns at once. guestHandleOpen is
// not changed here; the outcome arrives through the REPLY_CLOSE_FILE handler.
void HGFileCopyCloseGuestFile(Session *s)
{
   uint8_t *req = Request(s, SHAREFS_OP_CLOSE, 12);
   Sharefs_Put32(req + 8, s->guestHandle);
   HGFileCopySendPacket(s, 12, OnReply<REPLY_CLOSE_FILE>);
}

void HGFileCopyFinishedOpenFileCB(Session *s, const uint8_t *p, size_t)
{
   s->guestHandle = Sharefs_Get32(p + 8);
   s->guestHandleOpen = true;
   // Must come before the transfer starts below, so that the position reached in an earlier file
   // is not carried into this one.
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
   // A name of 6121 bytes still passes; a longer one finishes the copy before any request is sized
   // from it.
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
   // The name field starts at offset 17, which leaves 5 bytes beyond the name's own characters: a
   // 10-byte name makes a 32-byte request.
   size_t size = 22 + e->guestName.size();
   uint8_t *req = Request(s, SHAREFS_OP_OPEN, size);
   Sharefs_Put32(req + 8, mode);
   Sharefs_Put32(req + 12, openFlags);
   req[16] = 6;
   PutName(req + 17, e->guestName);
   HGFileCopySendPacket(s, size, OnReply<REPLY_OPEN_FILE>);
   return FLOW_WAIT;
}


}  // namespace hgfc
