/*
 * Host-guest file copy: the host file's next chunk of a host-to-guest copy,
 * read beside the request that carries the chunk before it.  The read made
 * ahead stands for the copy's own read only when it is the read the copy
 * makes next (the same offset and size, once the guest has taken the whole
 * chunk) and the file is as it was before the read ahead began (device,
 * inode, size, change and modification times).  Otherwise, and when the
 * read ahead failed, the copy reads as it always did, so a host file that
 * cannot be read fails the copy where and as it did.
 */
#include "hgFileCopy/hgFileCopyInt.h"
#include "hgFileCopy/hgFileCopyWorker.h"

#include <utility>

namespace hgfc {

namespace {

struct Stamp {
   dev_t dev = 0;
   ino_t ino = 0;
   off_t size = 0;
   struct timespec mtime {};
   struct timespec ctime {};
};

bool TakeStamp(int fd, Stamp *stamp)
{
   struct stat st;
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return false;
   }
   stamp->dev = st.st_dev;
   stamp->ino = st.st_ino;
   stamp->size = st.st_size;
   stamp->mtime = st.st_mtim;
   stamp->ctime = st.st_ctim;
   return true;
}

bool SameTime(const struct timespec &a, const struct timespec &b)
{
   return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameStamp(const Stamp &a, const Stamp &b)
{
   return a.dev == b.dev && a.ino == b.ino && a.size == b.size && SameTime(a.mtime, b.mtime) &&
          SameTime(a.ctime, b.ctime);
}

}  // namespace

/* One read at a time, into a packet buffer of the session's shape (the
 * session header's room before it, the slack after) that the copy swaps
 * with its own when it takes the read. */
class HostReader {
public:
   HostReader(int fd, size_t bufferSize)
      : fd_(fd), size_(SHAREFS_HEADER_SIZE + bufferSize + kPacketSlack),
        base_((uint8_t *)calloc(1, size_)), worker_([this] { Read(); })
   {
   }

   ~HostReader()
   {
      worker_.Stop();
      free(base_);
   }

   HostReader(const HostReader &) = delete;
   HostReader &operator=(const HostReader &) = delete;

   bool Usable() const { return base_ != nullptr; }

   /* Reads n bytes at offset to at (an offset into the packet) beside the
    * caller. */
   void Start(uint64_t offset, size_t at, size_t n)
   {
      std::unique_lock<std::mutex> lock = worker_.Idle();
      offset_ = offset;
      at_ = at;
      want_ = n;
      ok_ = false;
      worker_.Post(std::move(lock));
   }

   /* Waits for the read; TRUE when it read n bytes at offset to at (or
    * what there was before the end) from the file as it is now, with
    * *packet swapped for its buffer and *got the bytes read. */
   bool Take(uint64_t offset, size_t at, size_t n, uint8_t **packet, size_t *got)
   {
      std::unique_lock<std::mutex> lock = worker_.Idle();
      bool ok = ok_ && offset == offset_ && at == at_ && n == want_;
      ok_ = false;
      Stamp now;
      if (!ok || !TakeStamp(fd_, &now) || !SameStamp(now, stamp_)) {
         return false;
      }
      uint8_t *mine = base_ + SHAREFS_HEADER_SIZE;
      base_ = *packet - SHAREFS_HEADER_SIZE;
      *packet = mine;
      *got = got_;
      return true;
   }

private:
   /* On the worker's thread. */
   void Read()
   {
      Stamp before;
      bool ok = TakeStamp(fd_, &before);
      uint8_t *to = base_ + SHAREFS_HEADER_SIZE + at_;
      size_t done = 0;
      while (ok && done < want_) {
         ssize_t r = pread(fd_, to + done, want_ - done, (off_t)(offset_ + done));
         if (r < 0) {
            if (errno == EINTR) {
               continue;
            }
            ok = false;
         } else if (r == 0) {
            break;
         } else {
            done += (size_t)r;
         }
      }
      stamp_ = before;
      got_ = done;
      ok_ = ok;
   }

   int fd_;
   size_t size_;
   uint8_t *base_;   /* the buffer read into, SHAREFS_HEADER_SIZE before its packet */
   uint64_t offset_ = 0;
   size_t at_ = 0;
   size_t want_ = 0;
   size_t got_ = 0;
   bool ok_ = false;
   Stamp stamp_;
   Worker worker_;   /* last: its thread starts once the rest is set */
};

void StartHostRead(Session *s, uint64_t offset, size_t at, size_t n)
{
   if (s->ahead == nullptr) {
      s->ahead = new HostReader(s->hostFile.fd, s->bufferSize);
      if (!s->ahead->Usable()) {
         StopHostReader(s);
         return;
      }
   }
   s->ahead->Start(offset, at, n);
}

bool TakeHostRead(Session *s, uint64_t offset, size_t at, size_t n, size_t *got)
{
   return s->ahead != nullptr && s->ahead->Take(offset, at, n, &s->packet, got);
}

void StopHostReader(Session *s)
{
   delete s->ahead;
   s->ahead = nullptr;
}

}  // namespace hgfc
