/*
 * Host-guest file copy: closing files and the reader sessions.
 */
#include "hgFileCopy/hgFileCopyInt.h"

namespace hgfc {

void HGFileCopyFinishedCloseFileCB(Session *s, const uint8_t *, size_t)
{
   s->guestHandleOpen = false;
   if (s->tempDirFd >= 0 && s->tempReplaces && fsync(s->hostFile.fd) != 0) {
      /* The old file goes only once the new one is safely written. */
      int err = errno;
      Log("%s: Error writing to local file: (%d)\n", "HGFileCopyFinishedCloseFileCB", err);
      Abort(s, SharefsErrnoToStatus(err), MSGTXT(msg.HGFileCopy.noWriteLocalFile)
                   "Cannot write to local file.\nCanceling the file copy operation.\n");
      return;
   }
   StopHostReader(s);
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
   HGFileCopySendPacket(s, at + s->chunk, OnReply<REPLY_WRITE_FROM_READER>);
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

void HGFileCopyFinishedWriteFromReaderCB(Session *s, const uint8_t *p, size_t)
{
   uint32_t written = Sharefs_Get32(p + (s->opWrite == SHAREFS_OP_WRITE ? 8 : 0));
   if (written == 0) {
      Abort(s, SHAREFS_GENERIC_ERROR, MSGTXT(msg.dnd.noGuestWrite)
                   "Cannot write file to virtual machine.\nCanceling the file copy operation.\n");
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

void HGFileCopyFinishedOpenForReaderCB(Session *s, const uint8_t *p, size_t)
{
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
      HGFileCopySendPacket(s, size, OnReply<REPLY_OPEN_FOR_READER>);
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
   HGFileCopySendPacket(s, size, OnReply<REPLY_OPEN_FOR_READER>);
}


}  // namespace hgfc
