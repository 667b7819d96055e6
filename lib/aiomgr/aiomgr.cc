/*
 * The AIO manager over FileIO descriptors and the poll loop.
 *
 * A request belongs to the thread that queued it: it waits on that thread's
 * ready list, with no poll registration, and is carried out and completed
 * there only: by AIOMgr_Wait, the thread's next loop turn (the poll loop's
 * turn hook), Close of its handle on that thread, or the thread's end.  The
 * thread that uses a disk is the one that runs its completions, so the
 * disk's caches, tables and lists are never changed from a thread that
 * merely turns the loop (the host services' poll threads do).
 *
 * The short path: a read whose bytes are all in the page cache (preadv2 with
 * RWF_NOWAIT gives them at once) is carried out inside the queueing call, but
 * its completion still runs later, never inside that call.  A request of a
 * handle in synchronous mode is carried out in the queueing call too.  Every
 * other request is carried out when its thread drains it, just before its
 * completion.
 *
 * A request takes no lock: the handle only counts them (readyCount).  The
 * count goes up before the queueing call looks whether the handle is
 * closing, and Close marks it closing before it reads the count, so either
 * the request is refused or Close waits for it.  A request lets go of the
 * count as its last touch of the handle; only while the handle is closing
 * does it take the lock (and a reference) to wake Close.  Close's wait is
 * bounded and looks again, for the request that saw the handle open just
 * before Close marked it.  A Close on another thread waits until the owner
 * drains its requests of the handle.
 */
#include "aiomgr/aiomgr.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "file/fileIOVectored.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "core/err.h"
#include "text/msgList.h"
#include "pollDefault/poll.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

const uint32_t kLockRank = 0xf0000100;

enum class RequestKind { READ, WRITE, IOCTL, ALLOC };

struct Request;

}  // namespace

struct AIOHandle {
   FileIODescriptor fd;
   const char *managerName;
   uint32_t sectorSize;          /* direct I/O alignment; 0 when not direct */
   std::atomic<bool> forceSync;
   std::atomic<bool> closing;    /* set under the lock, read without it too */
   std::atomic<int> refs;
   MXUserExclLock *lock;
   MXUserCondVar *cond;
   /* Requests, waiting in some thread's ready list or completing there:
    * they are in no list of the handle. */
   std::atomic<uint32_t> readyCount;
};

namespace {

/* Most requests carry one or two vectors: those stay inside the request. */
const uint32_t kInlineVectors = 4;

struct Request {
   /* What a ready request needs, in its first cache line. */
   AIOHandle *handle;
   AIOMgrCompletion completion;
   void *clientData;
   Request *readyNext;           /* the thread's ready list */
   Request *completingOuter;     /* the thread's completing ready requests */
   uint64_t bytes;
   AIOMgrError result;
   uint32_t tag;
   /* A ready request whose completion runs while Close of its handle (called
    * from inside it) has returned: it holds a reference for its last touch. */
   bool heldRef;
   bool done;                    /* carried out; result and bytes hold */
   std::vector<struct iovec> many;
   RequestKind kind;
   struct iovec *vectors;
   uint32_t vectorCount;
   struct iovec few[kInlineVectors];
   uint64_t offset;              /* also: the size of an allocation */
   uint64_t length;
   unsigned long ioctlRequest;
   void *ioctlArgument;
};

void ReleaseRequest(Request *r);

const char *const kManagers[] = {"Simple", "Generic", "TqxSimple"};

MXUserExclLock *gInitLock;
int gInitRefs;
bool gStartedPoll;

AIOMgrError ErrnoError(int err)
{
   return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, static_cast<uint32_t>(err));
}

AIOMgrError Unsupported()
{
   return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_UNSUPPORTED, 0);
}

void HandleRelease(AIOHandle *h)
{
   if (h->refs.fetch_sub(1) == 1) {
      MXUser_DestroyCondVar(h->cond);
      MXUser_DestroyExclLock(h->lock);
      delete h;
   }
}

/* Largest piece of a request one FileIO call moves. */
constexpr size_t kMaxPiece = size_t{1} << 30;
constexpr int kMaxPieceSegments = 1 << 20;

/* A failed transfer's answer: end of file as such, an error the file library
 * does not classify as the errno of the failing call, else its result. */
AIOMgrError TransferError(FileIOResult res, int error)
{
   if (res == FILEIO_EOF) {
      return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_EOF, 0);
   }
   if (res == FILEIO_GENERIC && error != 0) {
      return ErrnoError(error);
   }
   return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_FILEIO, res);
}

AIOMgrError DoTransfer(AIOHandle *h, Request *r);

/* Gathers the vectors into flat (toFlat) or scatters flat into them, size
 * bytes at most. */
void CopyVectors(const struct iovec *iov, uint32_t count, uint8_t *flat, uint64_t size,
                 bool toFlat)
{
   for (uint32_t i = 0; i < count && size > 0; i++) {
      size_t n = iov[i].iov_len < size ? iov[i].iov_len : static_cast<size_t>(size);
      if (toFlat) {
         memcpy(flat, iov[i].iov_base, n);
      } else {
         memcpy(iov[i].iov_base, flat, n);
      }
      flat += n;
      size -= n;
   }
}

/*
 * A direct-I/O request whose place in the file is aligned but whose memory
 * is not (metadata in small stack or heap buffers): the kernel would refuse
 * it, so the bytes go through one aligned buffer of the request's length.
 */
AIOMgrError BouncedTransfer(AIOHandle *h, Request *r)
{
   size_t align = h->sectorSize > FILEIO_ALIGNMENT ? h->sectorSize : FILEIO_ALIGNMENT;
   size_t size = (static_cast<size_t>(r->length) + align - 1) & ~(align - 1);
   /* The file library's pool of aligned buffers serves the usual small
    * metadata request without an allocation. */
   void *mem = size == 0 || align > FILEIO_ALIGNMENT ? nullptr : FileIOAligned_PoolMalloc(size);
   if (mem == nullptr && size != 0) {
      mem = aligned_alloc(align, size);
   }
   if (mem == nullptr && size != 0) {
      return ErrnoError(ENOMEM);
   }
   struct iovec *own = r->vectors;
   uint32_t ownCount = r->vectorCount;
   bool write = r->kind == RequestKind::WRITE;
   if (write) {
      CopyVectors(own, ownCount, static_cast<uint8_t *>(mem), r->length, true);
   }
   struct iovec one = {mem, static_cast<size_t>(r->length)};
   r->vectors = &one;
   r->vectorCount = 1;
   AIOMgrError err = DoTransfer(h, r);
   r->vectors = own;
   r->vectorCount = ownCount;
   if (!write && r->bytes > 0) {
      CopyVectors(own, ownCount, static_cast<uint8_t *>(mem), r->bytes, false);
   }
   if (mem != nullptr && !FileIOAligned_PoolFree(mem)) {
      free(mem);
   }
   return err;
}

/* Moves length bytes between the request's vectors and the file, up to end
 * of file or an error. */
AIOMgrError DoTransfer(AIOHandle *h, Request *r)
{
   struct iovec *iov = r->vectors;
   uint64_t total = 0;
   for (uint32_t i = 0; i < r->vectorCount; i++) {
      total += iov[i].iov_len;
   }
   if (total < r->length) {
      return ErrnoError(EINVAL);
   }
   if (h->sectorSize != 0) {
      uint64_t mask = h->sectorSize - 1;
      if ((r->offset & mask) != 0 || (r->length & mask) != 0) {
         return ErrnoError(EINVAL);
      }
      bool aligned = true;
      for (uint32_t i = 0; i < r->vectorCount; i++) {
         aligned = aligned && (reinterpret_cast<uintptr_t>(iov[i].iov_base) & mask) == 0 &&
                   (iov[i].iov_len & mask) == 0;
      }
      if (!aligned) {
         return BouncedTransfer(h, r);
      }
   }

   /* Trim the request's own vectors to exactly length bytes. */
   size_t size = 0;
   uint64_t left = r->length;
   for (uint32_t i = 0; i < r->vectorCount && left > 0; i++) {
      size_t n = iov[i].iov_len < left ? iov[i].iov_len : static_cast<size_t>(left);
      if (n > 0) {
         iov[size++] = {iov[i].iov_base, n};
      }
      left -= n;
   }

   /*
    * The file library's transfer loop moves the bytes, so that a request and
    * a FileIO call answer alike: end of file, a short write (FILEIO_NOSPC),
    * EINTR retried.  Pieces stay within what one FileIO call takes.
    */
   bool write = r->kind == RequestKind::WRITE;
   size_t first = 0;
   uint64_t done = 0;
   while (first < size) {
      int count = 0;
      size_t piece = 0;
      while (first + count < size && count < kMaxPieceSegments &&
             iov[first + count].iov_len <= kMaxPiece - piece) {
         piece += iov[first + count].iov_len;
         count++;
      }
      struct iovec part;
      const struct iovec *segments = &iov[first];
      if (count == 0) {
         part = {iov[first].iov_base, kMaxPiece};
         segments = &part;
         count = 1;
         piece = kMaxPiece;
      }
      size_t moved = 0;
      uint64_t at = r->offset + done;
      FileIOResult res = write ? FileIO_Pwritev(&h->fd, segments, count, at, piece, &moved)
                               : FileIO_Preadv(&h->fd, segments, count, at, piece, &moved);
      int error = errno;
      done += moved;
      if (res != FILEIO_SUCCESS) {
         r->bytes = done;
         return TransferError(res, error);
      }
      if (segments == &part) {
         iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + kMaxPiece;
         iov[first].iov_len -= kMaxPiece;
      } else {
         first += static_cast<size_t>(count);
      }
   }
   r->bytes = done;
   return AIOMGR_SUCCESS;
}

void Execute(Request *r)
{
   if (r->done) {
      return;
   }
   AIOHandle *h = r->handle;
   r->bytes = 0;
   switch (r->kind) {
   case RequestKind::READ:
   case RequestKind::WRITE:
      r->result = DoTransfer(h, r);
      break;
   case RequestKind::IOCTL: {
      int rc = ioctl(h->fd.fd, r->ioctlRequest, r->ioctlArgument);
      r->result = rc < 0 ? ErrnoError(errno) : AIOMGR_SUCCESS;
      r->bytes = rc < 0 ? 0 : static_cast<uint64_t>(rc);
      break;
   }
   case RequestKind::ALLOC:
      if (r->offset == 0 ||
          fallocate(h->fd.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(r->offset)) == 0) {
         r->result = AIOMGR_SUCCESS;
      } else {
         r->result = ErrnoError(errno);
      }
      break;
   }
   r->done = true;
}

/* Lets go of one ready request's count: the last touch of the handle,
 * unless the handle is closing.  Then Close may be waiting, and is woken
 * under the lock, the handle held by a reference (heldRef: already taken). */
__attribute__((noinline)) void LeaveClosingReady(AIOHandle *h, bool heldRef);

inline void LeaveReady(AIOHandle *h, bool heldRef)
{
   if (!h->closing.load(std::memory_order_seq_cst)) {
      h->readyCount.fetch_sub(1, std::memory_order_release);
      return;
   }
   LeaveClosingReady(h, heldRef);
}

void LeaveClosingReady(AIOHandle *h, bool heldRef)
{
   if (!heldRef) {
      h->refs++;
   }
   MXUser_AcquireExclLock(h->lock);
   h->readyCount.fetch_sub(1, std::memory_order_release);
   MXUser_BroadcastCondVar(h->cond);
   MXUser_ReleaseExclLock(h->lock);
   HandleRelease(h);
}

/* Requests a thread let go of, kept for its next ones. */
const int kIdleRequests = 8;

/* The ready requests of this thread, oldest first, linked through
 * readyNext; each is counted by its handle's readyCount. */
struct ReadyList {
   Request *head = nullptr;
   Request *tail = nullptr;
   /* Ready requests whose completion is running on this thread, the
    * innermost first (a completion may wait or close in turn). */
   Request *completing = nullptr;
   Request *idle[kIdleRequests];
   int idleCount = 0;
   bool ended = false;
   ~ReadyList();
};

/*
 * Every request reaches this thread's list a few times.  It is reached
 * through a plain pointer of the initial-exec model: a thread_local with a
 * destructor is guarded, and in a shared library each test of that guard is
 * a call.  The list itself is made at the thread's first use and ends with
 * the thread, as a thread_local of its own.
 */
thread_local ReadyList *tReady __attribute__((tls_model("initial-exec")));

__attribute__((noinline)) ReadyList &StartReadyList()
{
   static thread_local ReadyList list;
   tReady = &list;
   return list;
}

inline ReadyList &Ready()
{
   ReadyList *t = tReady;
   return t != nullptr ? *t : StartReadyList();
}

/* A request done with: back to this thread's idle ones, so that a steady
 * stream allocates nothing. */
inline void ReleaseRequest(Request *r)
{
   ReadyList &t = Ready();
   if (r->many.capacity() != 0) {
      std::vector<struct iovec>().swap(r->many);
   }
   if (t.ended || t.idleCount == kIdleRequests) {
      delete r;
      return;
   }
   t.idle[t.idleCount++] = r;
}

void PushReady(ReadyList &t, Request *r)
{
   r->readyNext = nullptr;
   if (t.tail != nullptr) {
      t.tail->readyNext = r;
   } else {
      t.head = r;
   }
   t.tail = r;
}

/* Carries out (unless done already) and completes a request this thread has
 * taken out of its list, then lets it go. */
void CompleteReady(ReadyList &t, Request *r)
{
   AIOHandle *h = r->handle;
   Execute(r);
   r->completingOuter = t.completing;
   t.completing = r;
   r->completion(r->clientData, r->tag, r->bytes, r->result);
   t.completing = r->completingOuter;
   bool heldRef = r->heldRef;
   ReleaseRequest(r);
   LeaveReady(h, heldRef);
}

/* Completes this thread's ready requests, and those their completions make
 * ready in turn. */
void DrainThisThread()
{
   ReadyList *t = tReady;
   if (t == nullptr) {
      return;
   }
   while (Request *r = t->head) {
      t->head = r->readyNext;
      if (t->head == nullptr) {
         t->tail = nullptr;
      }
      CompleteReady(*t, r);
   }
}

/* A thread that ends owes nothing: what it left ready completes here. */
ReadyList::~ReadyList()
{
   DrainThisThread();
   ended = true;
   while (idleCount > 0) {
      delete idle[--idleCount];
   }
}

bool TurnHook(bool run)
{
   if (!run) {
      ReadyList *t = tReady;
      return t != nullptr && t->head != nullptr;
   }
   DrainThisThread();
   return false;
}

/* This thread's ready requests of one handle, out of the list. */
void TakeReadyOf(AIOHandle *h, std::vector<Request *> *taken)
{
   ReadyList *t = tReady;
   if (t == nullptr) {
      return;
   }
   Request **link = &t->head;
   Request *last = nullptr;
   while (Request *r = *link) {
      if (r->handle == h) {
         *link = r->readyNext;
         taken->push_back(r);
      } else {
         last = r;
         link = &r->readyNext;
      }
   }
   t->tail = last;
}

/* This thread's ready requests of a handle whose completion is running (a
 * completion that waits or closes does not wait for itself). */
uint32_t CompletingHere(AIOHandle *h)
{
   ReadyList *t = tReady;
   uint32_t n = 0;
   for (Request *r = t != nullptr ? t->completing : nullptr; r != nullptr;
        r = r->completingOuter) {
      n += r->handle == h ? 1 : 0;
   }
   return n;
}

/*
 * The short path's system calls, made in place on x86-64 rather than through
 * the C library's wrappers: after a system call every return above it is
 * mispredicted, and the wrapper's is one.  A failure only sends the request
 * to the usual transfer, which reports the error, so no errno is needed.
 */
/* The C library's calls are what the address sanitizer watches: a buffer
 * it would flag goes through them, so that it is reported as before. */
inline bool SanitizerFlags(const struct iovec *vectors, int count)
{
#if defined(__SANITIZE_ADDRESS__)
   for (int i = 0; i < count; i++) {
      if (__asan_region_is_poisoned(vectors[i].iov_base, vectors[i].iov_len) != nullptr) {
         return true;
      }
   }
#else
   (void)vectors;
   (void)count;
#endif
   return false;
}

__attribute__((always_inline)) inline ssize_t SysPreadv2(int fd, const struct iovec *vectors,
                                                         int count, off_t at, int flags)
{
#if defined(__x86_64__)
   if (SanitizerFlags(vectors, count)) {
      return preadv2(fd, vectors, count, at, flags);
   }
   long n;
   /* The offset in one register; the high half (r8) is unused on 64 bits. */
   register long offset __asm__("r10") = at;
   register long high __asm__("r8") = 0;
   register long how __asm__("r9") = flags;
   __asm__ volatile("syscall"
                    : "=a"(n)
                    : "0"(static_cast<long>(SYS_preadv2)), "D"(static_cast<long>(fd)),
                      "S"(vectors), "d"(static_cast<long>(count)), "r"(offset), "r"(high),
                      "r"(how)
                    : "rcx", "r11", "memory");
   return n;
#else
   return preadv2(fd, vectors, count, at, flags);
#endif
}

__attribute__((always_inline)) inline ssize_t SysPread(int fd, void *buffer, size_t length,
                                                       off_t at)
{
#if defined(__x86_64__)
   struct iovec whole = {buffer, length};
   if (SanitizerFlags(&whole, 1)) {
      return pread(fd, buffer, length, at);
   }
   long n;
   register long offset __asm__("r10") = at;
   __asm__ volatile("syscall"
                    : "=a"(n)
                    : "0"(static_cast<long>(SYS_pread64)), "D"(static_cast<long>(fd)),
                      "S"(buffer), "d"(length), "r"(offset)
                    : "rcx", "r11", "memory");
   return n;
#else
   return pread(fd, buffer, length, at);
#endif
}

/*
 * A read of length bytes at offset carried out whole at once: TRUE when it
 * moved exactly that.  Without blocking (nowait), it takes only what the
 * page cache holds.  Anything else (not cached, a short read, end of file,
 * an error) leaves the request to the usual transfer, which gives the
 * answer it always gave.  Inline: after a system call every return of the
 * frames above it is mispredicted, so the read is issued as near as
 * possible to the caller.
 */
__attribute__((always_inline)) inline bool ReadAtOnce(AIOHandle *h,
                                                      const struct iovec *vectors,
                                                      uint32_t count, uint64_t offset,
                                                      uint64_t length, bool nowait)
{
   if (h->sectorSize != 0 || length == 0 || !FileIOVectoredUsesSystemCalls()) {
      return false;
   }
   ssize_t n;
   off_t at = static_cast<off_t>(offset);
   if (count >= 1 && vectors[0].iov_len >= length) {
      struct iovec one = {vectors[0].iov_base, static_cast<size_t>(length)};
      n = nowait ? SysPreadv2(h->fd.fd, &one, 1, at, RWF_NOWAIT)
                 : SysPread(h->fd.fd, one.iov_base, one.iov_len, at);
   } else {
      struct iovec trimmed[kInlineVectors];
      int used = 0;
      uint64_t left = length;
      for (uint32_t i = 0; i < count && left > 0; i++) {
         if (used == static_cast<int>(kInlineVectors)) {
            return false;
         }
         size_t part = vectors[i].iov_len < left ? vectors[i].iov_len
                                                 : static_cast<size_t>(left);
         trimmed[used++] = {vectors[i].iov_base, part};
         left -= part;
      }
      if (left > 0) {
         return false;
      }
      n = SysPreadv2(h->fd.fd, trimmed, used, at, nowait ? RWF_NOWAIT : 0);
   }
   return n >= 0 && static_cast<uint64_t>(n) == length;
}

bool ReadAtOnce(AIOHandle *h, Request *r, bool nowait)
{
   if (r->kind != RequestKind::READ ||
       !ReadAtOnce(h, r->vectors, r->vectorCount, r->offset, r->length, nowait)) {
      return false;
   }
   r->bytes = r->length;
   r->result = AIOMGR_SUCCESS;
   r->done = true;
   return true;
}

/* Counts a request to come on this thread's ready list, or refuses it
 * (FALSE) because the handle is closing. */
inline bool EnterReady(AIOHandle *h)
{
   h->readyCount.fetch_add(1, std::memory_order_seq_cst);
   if (h->closing.load(std::memory_order_seq_cst)) {
      LeaveReady(h, false);
      return false;
   }
   return true;
}

/* triedCache: a read that was tried at once a moment ago and did not
 * finish whole. */
AIOMgrError Submit(AIOHandle *h, Request *r, bool triedCache = false)
{
   r->handle = h;
   r->done = false;
   r->heldRef = false;
   r->bytes = 0;
   r->result = AIOMGR_SUCCESS;

   if (r->completion == NULL) {
      Execute(r);
      AIOMgrError result = r->result;
      ReleaseRequest(r);
      return result;
   }
   if (!Poll_IsInitialized()) {
      ReleaseRequest(r);
      return Unsupported();
   }

   /* A handle in synchronous mode carries the request out here, and so
    * does a read the page cache answers; any other waits to be carried out
    * when this thread drains it. */
   if (!EnterReady(h)) {
      ReleaseRequest(r);
      return Unsupported();
   }
   if (h->forceSync.load(std::memory_order_relaxed)) {
      if (triedCache || !ReadAtOnce(h, r, false)) {
         Execute(r);
      }
   } else if (r->kind == RequestKind::READ && !triedCache) {
      ReadAtOnce(h, r, true);
   }
   PushReady(Ready(), r);
   return AIOMGR_ASYNC;
}

Request *NewRequest(RequestKind kind, uint32_t tag, AIOMgrCompletion completion,
                    void *clientData)
{
   ReadyList &t = Ready();
   Request *r = t.idleCount > 0 ? t.idle[--t.idleCount] : new Request();
   r->handle = NULL;
   r->kind = kind;
   r->vectors = NULL;
   r->vectorCount = 0;
   r->offset = 0;
   r->length = 0;
   r->ioctlRequest = 0;
   r->ioctlArgument = NULL;
   r->tag = tag;
   r->completion = completion;
   r->clientData = clientData;
   return r;
}

uint32_t DirectSectorSize(int fd)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return 0;
   }
   if (S_ISBLK(st.st_mode)) {
      int size = 0;
      return ioctl(fd, BLKSSZGET, &size) == 0 && size > 0 ? static_cast<uint32_t>(size) : 0;
   }
   struct statx sx;
   if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 &&
       (sx.stx_mask & STATX_DIOALIGN) && sx.stx_dio_offset_align != 0) {
      uint32_t a = sx.stx_dio_offset_align;
      return a > sx.stx_dio_mem_align ? a : sx.stx_dio_mem_align;
   }
   /* Older kernels do not tell; the logical block of every host disk is at
    * most the file system block. */
   return st.st_blksize > 0 ? static_cast<uint32_t>(st.st_blksize) : 0;
}

thread_local std::string tMessage;

}  // namespace

extern "C" {

bool AIOMgr_Init(void)
{
   MXUserExclLock *lock = MXUser_CreateSingletonExclLock(&gInitLock, "aioMgrInitLock", kLockRank);
   MXUser_AcquireExclLock(lock);
   if (gInitRefs++ == 0 && !Poll_IsInitialized()) {
      Poll_InitDefault();
      gStartedPoll = true;
   }
   Poll_SetTurnHook(TurnHook);
   MXUser_ReleaseExclLock(lock);
   return true;
}

void AIOMgr_Cleanup(void)
{
   MXUserExclLock *lock = MXUser_CreateSingletonExclLock(&gInitLock, "aioMgrInitLock", kLockRank);
   MXUser_AcquireExclLock(lock);
   if (gInitRefs > 0 && --gInitRefs == 0 && gStartedPoll) {
      Poll_Exit();
      gStartedPoll = false;
   }
   MXUser_ReleaseExclLock(lock);
}

AIOMgrError AIOMgr_Open(AIOHandle **handle, const char *path, uint32_t access,
                        FileIOOpenAction action, const char *managerName)
{
   if (handle == NULL || path == NULL) {
      return Unsupported();
   }
   *handle = NULL;
   const char *name = NULL;
   for (const char *m : kManagers) {
      if (managerName == NULL || strcmp(managerName, m) == 0) {
         name = m;
         break;
      }
   }
   if (name == NULL) {
      return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_UNKNOWN_MANAGER, 0);
   }

   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   /* Opened without waiting: a FIFO or socket under a file's name is
    * refused at once instead of blocking the command. */
   bool nonblock = (access & FILEIO_ACCESS_NONBLOCK) != 0;
   access |= FILEIO_ACCESS_NONBLOCK;
   FileIOResult res = FileIO_Open(&fd, path, access, action);
   if (res == FILEIO_GENERIC && errno == EINVAL && (access & FILEIO_ACCESS_DIRECT)) {
      Log("AIOMGR: '%s' does not take direct I/O; opened without it.\n", path);
      res = FileIO_Open(&fd, path, access & ~FILEIO_ACCESS_DIRECT, action);
   }
   if (res == FILEIO_SUCCESS) {
      struct stat st;
      if (fstat(fd.fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
         Log("AIOMGR: '%s' is a FIFO or a socket, not a disk file; not used.\n", path);
         FileIO_Close(&fd);
         return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_FILEIO, FILEIO_NOTREGULAR);
      }
      int flags = fcntl(fd.fd, F_GETFL);
      if (!nonblock && (flags == -1 || fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) == -1)) {
         FileIO_Close(&fd);
         return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_FILEIO, FILEIO_GENERIC);
      }
      if (!nonblock) {
         fd.flags &= ~FILEIO_ACCESS_NONBLOCK;
      }
   }
   if (res != FILEIO_SUCCESS) {
      return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_FILEIO, res);
   }

   uint32_t sectorSize = 0;
   if (FileIO_AccessFlags(&fd) & FILEIO_ACCESS_DIRECT) {
      sectorSize = DirectSectorSize(fd.fd);
      if (sectorSize == 0 || (sectorSize & (sectorSize - 1)) != 0) {
         FileIO_Close(&fd);
         return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_SECTOR_SIZE, 0);
      }
   }

   AIOHandle *h = new AIOHandle();
   h->fd = fd;
   h->managerName = name;
   h->sectorSize = sectorSize;
   h->forceSync = false;
   h->closing = false;
   h->refs = 1;
   h->readyCount = 0;
   h->lock = MXUser_CreateExclLock("aioMgrHandleLock", kLockRank + 1);
   h->cond = MXUser_CreateCondVarExclLock(h->lock);
   *handle = h;
   return AIOMGR_SUCCESS;
}

AIOMgrError AIOMgr_OpenWithRetry(AIOHandle **handle, const char *path, uint32_t access,
                                 FileIOOpenAction action, const char *managerName,
                                 uint32_t retries)
{
   AIOMgrError err;
   for (uint32_t attempt = 0;; attempt++) {
      err = AIOMgr_Open(handle, path, access, action, managerName);
      if (err != AIOMGR_MAKE_ERROR(AIOMGR_CLASS_FILEIO, FILEIO_LOCK) || attempt >= retries) {
         return err;
      }
      Log("AIOMGR: '%s' is locked; retrying (%u of %u).\n", path, attempt + 1, retries);
   }
}

AIOMgrError AIOMgr_Close(AIOHandle *h)
{
   if (h == NULL) {
      return Unsupported();
   }
   MXUser_AcquireExclLock(h->lock);
   h->closing.store(true, std::memory_order_seq_cst);
   std::vector<Request *> taken;
   TakeReadyOf(h, &taken);
   MXUser_ReleaseExclLock(h->lock);

   for (Request *r : taken) {
      CompleteReady(*tReady, r);
   }

   /* A ready request of this handle whose completion called Close is not
    * waited for; it touches the handle once more when it ends. */
   uint32_t mine = 0;
   for (Request *r = tReady != nullptr ? tReady->completing : nullptr; r != nullptr;
        r = r->completingOuter) {
      if (r->handle == h) {
         r->heldRef = true;
         h->refs++;
         mine++;
      }
   }
   MXUser_AcquireExclLock(h->lock);
   while (h->readyCount.load(std::memory_order_seq_cst) > mine) {
      MXUser_TimedWaitCondVarExclLock(h->lock, h->cond, 10);
   }
   MXUser_ReleaseExclLock(h->lock);

   FileIOResult res = FileIO_Close(&h->fd);
   HandleRelease(h);
   return res == FILEIO_SUCCESS ? AIOMGR_SUCCESS : AIOMGR_MAKE_ERROR(AIOMGR_CLASS_FILEIO, res);
}

AIOMgrError AIOMgr_Queue(AIOHandle *h, const struct iovec *vectors, uint32_t count,
                         bool isWrite, uint64_t offset, uint64_t length, uint32_t tag,
                         AIOMgrCompletion completion, void *clientData)
{
   if (h == NULL) {
      return Unsupported();
   }
   if ((count > 0 && vectors == NULL) || offset > INT64_MAX || length > INT64_MAX - offset) {
      return ErrnoError(EINVAL);
   }
   /* The short path of a read the page cache answers (or, in synchronous
    * mode, of any read that finishes whole): nothing is copied. */
   bool triedCache = false;
   if (!isWrite && completion != NULL && Poll_IsInitialized()) {
      bool sync = h->forceSync.load(std::memory_order_relaxed);
      if (!EnterReady(h)) {
         return Unsupported();
      }
      if (ReadAtOnce(h, vectors, count, offset, length, !sync)) {
         ReadyList &t = Ready();
         Request *r = t.idleCount > 0 ? t.idle[--t.idleCount] : new Request();
         /* Only what a ready request's completion reads: the next
          * request made of it sets every field. */
         r->handle = h;
         r->tag = tag;
         r->completion = completion;
         r->clientData = clientData;
         r->heldRef = false;
         r->done = true;
         r->bytes = length;
         r->result = AIOMGR_SUCCESS;
         PushReady(t, r);
         return AIOMGR_ASYNC;
      }
      LeaveReady(h, false);
      triedCache = true;
   }
   Request *r = NewRequest(isWrite ? RequestKind::WRITE : RequestKind::READ, tag, completion,
                           clientData);
   if (count <= kInlineVectors) {
      std::copy(vectors, vectors + count, r->few);
      r->vectors = r->few;
   } else {
      r->many.assign(vectors, vectors + count);
      r->vectors = r->many.data();
   }
   r->vectorCount = count;
   r->offset = offset;
   r->length = length;
   return Submit(h, r, triedCache);
}

AIOMgrError AIOMgr_Ioctl(AIOHandle *h, unsigned long request, void *argument, uint32_t tag,
                         AIOMgrCompletion completion, void *clientData)
{
   if (h == NULL) {
      return Unsupported();
   }
   Request *r = NewRequest(RequestKind::IOCTL, tag, completion, clientData);
   r->ioctlRequest = request;
   r->ioctlArgument = argument;
   return Submit(h, r);
}

AIOMgrError AIOMgr_SetAllocSize(AIOHandle *h, uint64_t size, AIOMgrCompletion completion,
                                void *clientData)
{
   if (h == NULL) {
      return Unsupported();
   }
   if (size > INT64_MAX) {
      return ErrnoError(EINVAL);
   }
   Request *r = NewRequest(RequestKind::ALLOC, 0, completion, clientData);
   r->offset = size;
   return Submit(h, r);
}

AIOMgrError AIOMgr_GetAllocSize(AIOHandle *h, uint64_t *logicalBytes, uint64_t *allocatedBytes)
{
   if (h == NULL) {
      return Unsupported();
   }
   uint64_t logical = 0;
   uint64_t allocated = 0;
   FileIOResult res = FileIO_GetAllocSize(&h->fd, &logical, &allocated);
   if (res != FILEIO_SUCCESS) {
      return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_FILEIO, res);
   }
   if (logicalBytes != NULL) {
      *logicalBytes = logical;
   }
   if (allocatedBytes != NULL) {
      *allocatedBytes = allocated;
   }
   return AIOMGR_SUCCESS;
}

AIOMgrError AIOMgr_GetOpenFlags(AIOHandle *h, uint32_t *flags)
{
   if (h == NULL || flags == NULL) {
      return Unsupported();
   }
   *flags = FileIO_AccessFlags(&h->fd);
   return AIOMGR_SUCCESS;
}

AIOMgrError AIOMgr_GetPosixFD(AIOHandle *h, int *fd)
{
   if (h == NULL || fd == NULL) {
      return Unsupported();
   }
   *fd = h->fd.fd;
   return AIOMGR_SUCCESS;
}

AIOMgrError AIOMgr_Sync(AIOHandle *h)
{
   if (h == NULL) {
      return Unsupported();
   }
   FileIOResult res = FileIO_Sync(&h->fd);
   return res == FILEIO_SUCCESS ? AIOMGR_SUCCESS : ErrnoError(errno);
}

AIOMgrError AIOMgr_WriteDurable(AIOHandle *h, const void *buffer, uint64_t length,
                                uint64_t offset)
{
   if (h == NULL) {
      return Unsupported();
   }
   if (offset > INT64_MAX || length > INT64_MAX - offset) {
      return ErrnoError(EINVAL);
   }
   if (h->sectorSize != 0) {
      /* Direct I/O leaves no dirty pages for a sync to carry; the transfer
       * path makes the alignment such a handle needs. */
      struct iovec v = {const_cast<void *>(buffer), static_cast<size_t>(length)};
      AIOMgrError err = AIOMgr_Queue(h, &v, 1, true, offset, length, 0, NULL, NULL);
      return err == AIOMGR_SUCCESS ? AIOMgr_Sync(h) : err;
   }
   FileIOResult res = FileIO_PwriteDurable(&h->fd, buffer, static_cast<size_t>(length), offset);
   return res == FILEIO_SUCCESS ? AIOMGR_SUCCESS : TransferError(res, errno);
}

AIOMgrError AIOMgr_Truncate(AIOHandle *h, uint64_t size)
{
   if (h == NULL) {
      return Unsupported();
   }
   if (size > INT64_MAX) {
      return ErrnoError(EINVAL);
   }
   return FileIO_Truncate(&h->fd, size) ? AIOMGR_SUCCESS : ErrnoError(errno);
}

bool AIOMgr_IsHandleAsync(AIOHandle *h)
{
   return h != NULL && !h->forceSync.load(std::memory_order_relaxed);
}

void AIOMgr_ForceSyncMode(AIOHandle *h, bool forceSync)
{
   if (h != NULL) {
      h->forceSync.store(forceSync, std::memory_order_relaxed);
   }
}

const char *AIOMgr_GetManagerName(AIOHandle *h)
{
   return h != NULL ? h->managerName : NULL;
}

AIOMgrError AIOMgr_Wait(AIOHandle *h, int mode, void *pointer)
{
   if (h == NULL || (mode != AIOMGR_WAIT_ALL && mode != AIOMGR_WAIT_FLAG) ||
       (mode == AIOMGR_WAIT_FLAG && pointer == NULL)) {
      return Unsupported();
   }
   DrainThisThread();
   /* Nothing left (the usual answer once this thread's requests completed):
    * the completions of every request that left are visible.  What is left
    * of this thread's own is only what is completing here; the rest belongs
    * to other threads, which complete it when they drain. */
   ReadyList *t = tReady;
   if ((t == nullptr || t->completing == nullptr) &&
       h->readyCount.load(std::memory_order_acquire) == 0) {
      return AIOMGR_SUCCESS;
   }
   uint32_t ready = h->readyCount.load(std::memory_order_acquire);
   uint32_t readyBefore = ready;
   bool wait = false;
   for (;;) {
      if (mode == AIOMGR_WAIT_FLAG &&
          __atomic_load_n(static_cast<bool *>(pointer), __ATOMIC_ACQUIRE)) {
         return AIOMGR_SUCCESS;
      }
      if (ready <= CompletingHere(h)) {
         return AIOMGR_SUCCESS;
      }
      /* Bounded turns: a request completing on another thread ends without
       * waking this one.  Only a turn that finished nothing earns a wait. */
      Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, wait ? 10000 : 0);
      DrainThisThread();
      ready = h->readyCount.load(std::memory_order_acquire);
      wait = !wait && ready == readyBefore;
      readyBefore = ready;
   }
}

const char *AIOMgr_MsgError(AIOMgrError error)
{
   switch (AIOMGR_ERROR_CLASS(error)) {
#define AIOMGR_ERROR(name, value, id, text) \
   case value:                              \
      return "@&!*@*@(" id ")" text;
#include "aiomgr/aiomgrErrors.def"
   case AIOMGR_CLASS_ERRNO:
      tMessage = std::string("@&!*@*@(msg.aiomgr.errno)") +
                 Err_Errno2String(static_cast<int>(AIOMGR_ERROR_SUB(error)));
      return tMessage.c_str();
   case AIOMGR_CLASS_FILEIO:
      return FileIO_MsgError(static_cast<FileIOResult>(AIOMGR_ERROR_SUB(error)));
   default:
      return "@&!*@*@(msg.aiomgr.unknown)Unknown AIO manager error";
   }
}

const char *AIOMgr_Err2String(AIOMgrError error)
{
   return MsgList_StripId(AIOMgr_MsgError(error));
}

}  // extern "C"
