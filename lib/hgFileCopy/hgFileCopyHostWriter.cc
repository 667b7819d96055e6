/*
 * Host-guest file copy: the host file's writes of a guest-to-host copy,
 * made beside the copy's requests.  While one chunk is written the next
 * read is already on its way to the guest; a write that fails is reported
 * by the next chunk or the end of the file, with the same status and text
 * the copy gave when it wrote each chunk itself.
 */
#include "hgFileCopy/hgFileCopyInt.h"
#include "hgFileCopy/hgFileCopyWorker.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace hgfc {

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

/* One chunk in writing, the next being filled (in the session's reply
 * room): the copy waits only when the disk is slower than the guest. */
class HostWriter {
public:
   explicit HostWriter(int fd) : fd_(fd), worker_([this] { Write(); }) {}

   HostWriter(const HostWriter &) = delete;
   HostWriter &operator=(const HostWriter &) = delete;

   /* 0 with the chunk handed on; else the errno of an earlier failed write.
    * A chunk already in room is taken with it (room gets the buffer last
    * written), any other is copied into room first. */
   int Post(std::vector<uint8_t> *room, const uint8_t *data, size_t n, ReplyFill *fill)
   {
      size_t offset = 0;
      if (!room->empty() && data >= room->data() && n <= room->size() &&
          (size_t)(data - room->data()) <= room->size() - n) {
         offset = (size_t)(data - room->data());
      } else {
         fill->Run();
         room->assign(data, data + n);
      }
      std::unique_lock<std::mutex> lock = worker_.Idle();
      if (error_ != 0) {
         return error_;
      }
      room->swap(chunk_);   // the same bytes: a fill still puts them where data points
      offset_ = offset;
      length_ = n;
      fill_ = std::move(*fill);   // the last one's was awaited before its write
      worker_.Post(std::move(lock));
      return 0;
   }

   /* 0 once every chunk is written; else the errno of the failed write. */
   int Wait()
   {
      /* The write may wait for this very thread to fill its chunk. */
      fill_.Fill();
      std::unique_lock<std::mutex> lock = worker_.Idle();
      return error_;
   }

private:
   /* On the worker's thread. */
   void Write()
   {
      fill_.Await();
      int err = WriteAll(fd_, chunk_.data() + offset_, length_) ? 0 : errno;
      if (err != 0 && error_ == 0) {
         error_ = err;
      }
   }

   int fd_;
   std::vector<uint8_t> chunk_;   /* the chunk in writing, at offset_ */
   size_t offset_ = 0;
   size_t length_ = 0;
   int error_ = 0;
   ReplyFill fill_;   /* puts the chunk's bytes in it, first */
   Worker worker_;   /* last: its thread starts once the rest is set */
};

namespace {

void ReportWriteFailure(Session *s, int err)
{
   Log("%s: Error writing to local file: (%d)\n", "HGFileCopyFinishedReadFileCB", err);
   Abort(s, SharefsErrnoToStatus(err), MSGTXT(msg.HGFileCopy.noWriteLocalFile)
                "Cannot write to local file.\nCanceling the file copy operation.\n");
}

}  // namespace

bool WriteHostChunk(Session *s, const uint8_t *data, size_t n, bool last, ReplyFill fill)
{
   int err = 0;
   if (s->writer == nullptr && last) {
      /* A file of one chunk, or the end of one written in step. */
      fill.Run();
      err = WriteAll(s->hostFile.fd, data, n) ? 0 : errno;
   } else {
      if (s->writer == nullptr) {
         s->writer = new HostWriter(s->hostFile.fd);
      }
      err = s->writer->Post(&s->replyRoom, data, n, &fill);
      if (err == 0 && last) {
         err = StopHostWriter(s);
      }
   }
   if (err != 0) {
      fill.Run();
      StopHostWriter(s);
      ReportWriteFailure(s, err);
      return false;
   }
   return true;
}

bool FlushHostWrites(Session *s)
{
   int err = StopHostWriter(s);
   if (err != 0) {
      ReportWriteFailure(s, err);
      return false;
   }
   return true;
}

}  // namespace hgfc

struct HGFileCopyRest {
   HGFileCopyRest(HGFileCopyFillFunc f, void *data) : fill(f), fillData(data) {}

   HGFileCopyFillFunc fill;
   void *fillData;
   std::mutex lock;
   std::condition_variable filled;
   enum { kPending, kFilling, kDone } state = kPending;
   int holders = 2;   /* the copy and the send function's caller */
};

namespace hgfc {

void RestFill(HGFileCopyRest *rest)
{
   std::unique_lock<std::mutex> lock(rest->lock);
   if (rest->state == HGFileCopyRest::kPending) {
      rest->state = HGFileCopyRest::kFilling;
      lock.unlock();
      rest->fill(rest->fillData);
      lock.lock();
      rest->state = HGFileCopyRest::kDone;
      lock.unlock();
      rest->filled.notify_all();
      return;
   }
   rest->filled.wait(lock, [rest] { return rest->state == HGFileCopyRest::kDone; });
}

void RestAwait(HGFileCopyRest *rest)
{
   std::unique_lock<std::mutex> lock(rest->lock);
   rest->filled.wait(lock, [rest] { return rest->state == HGFileCopyRest::kDone; });
}

void RestRelease(HGFileCopyRest *rest)
{
   bool last;
   {
      std::lock_guard<std::mutex> lock(rest->lock);
      last = --rest->holders == 0;
   }
   if (last) {
      delete rest;
   }
}

}  // namespace hgfc

HGFileCopyRest *HGFileCopy_DeferReplyFill(HGFileCopySession *session, size_t offset,
                                          HGFileCopyFillFunc fill, void *fillData)
{
   /* Past every header the chunk's reply puts before its data. */
   constexpr size_t kHeadersEnd = 256;
   if (session == nullptr || fill == nullptr || offset < kHeadersEnd ||
       session->kind == hgfc::KIND_READER_FROM || session->expectedOp != session->opRead ||
       session->replyFill.Pending()) {
      return nullptr;
   }
   auto *rest = new (std::nothrow) HGFileCopyRest(fill, fillData);
   if (rest != nullptr) {
      session->replyFill = hgfc::ReplyFill{rest};
   }
   return rest;
}

void HGFileCopy_FinishReplyFill(HGFileCopyRest *rest)
{
   if (rest != nullptr) {
      hgfc::RestFill(rest);
      hgfc::RestRelease(rest);
   }
}

uint8_t *HGFileCopy_GetReplyBuffer(HGFileCopySession *session, size_t size)
{
   if (session == nullptr || size == 0) {
      return nullptr;
   }
   if (session->replyRoom.size() < size) {
      session->replyRoom.resize(size);
   }
   return session->replyRoom.data();
}

namespace hgfc {

int StopHostWriter(Session *s)
{
   if (s->writer == nullptr) {
      return 0;
   }
   int err = s->writer->Wait();
   delete s->writer;
   s->writer = nullptr;
   return err;
}

}  // namespace hgfc
