/*
 * Vectored reads and writes over a FileIODescriptor.  The loops keep one
 * invariant: between system calls the transfer stands on a segment boundary
 * (done bytes = the lengths of the segments stepped past), so a positional
 * call always resumes at offset + done; a transfer that stops inside a
 * segment ends the call.  Coalescing swaps the segment list for one bounce
 * buffer for the duration of the call.
 */
#include "file/fileIOVectored.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "file/fileInt.h"
#include "file/fileIOVectoredInt.h"
#include "log/log.h"
#include "datastruct/iovector.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

constexpr size_t kMaxTotal = 2147483647;

std::once_flag gLoadOnce;
std::mutex gSettingsMutex;
FileIOCoalesceSettings gSettings = {true, false, 5, 16384, 2147483647};
std::atomic<bool> gShortWriteLogged{false};

/* The positional system calls; tests replace them to force short transfers. */
std::atomic<ssize_t (*)(int, const struct iovec *, int, off_t)> gPreadv{preadv};
std::atomic<ssize_t (*)(int, const struct iovec *, int, off_t)> gPwritev{pwritev};

void ReadSettings()
{
   PanicHooks h;
   Panic_GetHooks(&h);
   FileIOCoalesceSettings s;
   s.enable = h.configGetBool("filePosix.coalesce.enable", true);
   s.aligned = h.configGetBool("filePosix.coalesce.aligned", false);
   s.count = h.configGetInt32("filePosix.coalesce.count", 5);
   s.size = h.configGetInt32("filePosix.coalesce.size", 16384);
   long max = sysconf(_SC_IOV_MAX);
   s.iovMax = max < 0 ? 2147483647 : max;
   std::lock_guard<std::mutex> guard(gSettingsMutex);
   gSettings = s;
}

int Chunk(int left)
{
   int64_t max = FileIOVectoredGetSettings().iovMax;
   return left < max ? left : (int)max;
}

/*
 * Steps past the segments the last call completed.  FALSE when the bytes end
 * inside a segment.
 */
bool StepPast(const struct iovec **v, int *n, size_t transferred)
{
   while (*n > 0 && transferred >= (*v)->iov_len) {
      transferred -= (*v)->iov_len;
      (*v)++;
      (*n)--;
   }
   return transferred == 0;
}

FileIOResult PositionalCoalesced(FileIODescriptor *fd, const struct iovec *entries,
                                 int numEntries, uint64_t offset, size_t total,
                                 size_t *actual, bool isWrite);

/*
 * Ends a call: scatters and releases the bounce buffer (co may be NULL or
 * inactive), reports the count and keeps the failing call's errno.
 */
FileIOResult Finish(FileIOCoalesce *co, const struct iovec *entries, int numEntries,
                    size_t done, bool isWrite, size_t *actual, int error, FileIOResult result)
{
   if (co != nullptr) {
      FileIOCoalesceEnd(co, entries, numEntries, done, isWrite);
   }
   if (actual != nullptr) {
      *actual = done;
   }
   if (error != 0) {
      errno = error;
   }
   return result;
}

/*
 * The transfer loop shared by the vectored calls: call(segments, count, done)
 * makes one system call for the segments still to go.  On return *v and *n
 * are the segments not yet done; a failing call leaves its errno in *error.
 */
template <typename Call>
FileIOResult TransferLoop(const struct iovec **v, int *n, size_t total, bool isWrite,
                          size_t *done, int *error, Call call)
{
   for (;;) {
      ssize_t got = call(*v, Chunk(*n), *done);
      if (got < 0) {
         if (errno == EINTR) {
            continue;
         }
         *error = errno;
         return FileIOErrno2Result(*error);
      }
      *done += (size_t)got;
      if (*done >= total) {
         return FILEIO_SUCCESS;
      }
      // A call that moves nothing, or stops inside a segment, ends the
      // transfer (a write that moved nothing would otherwise loop for ever).
      if (got == 0 || !StepPast(v, n, (size_t)got)) {
         return isWrite ? FILEIO_NOSPC : FILEIO_EOF;
      }
      if (*n == 0) {
         return FILEIO_GENERIC;
      }
   }
}

FileIOResult Vectored(FileIODescriptor *fd, const struct iovec *entries, int numEntries,
                      size_t total, size_t *actual, bool isWrite)
{
   size_t done = 0;
   FileIOVectoredLoadSettings(false);
   if (numEntries < 1) {
      if (actual != nullptr) {
         *actual = 0;
      }
      return FILEIO_GENERIC;
   }

   FileIOCoalesce co;
   bool coalesced = FileIOCoalesceBegin(entries, numEntries, total, isWrite, false,
                                        fd->flags, &co);
   const struct iovec *v = coalesced ? &co.one : entries;
   int n = coalesced ? 1 : numEntries;
   int error = 0;
   auto call = [fd, isWrite](const struct iovec *seg, int count, size_t) {
      return isWrite ? writev(fd->fd, seg, count) : readv(fd->fd, seg, count);
   };
   FileIOResult result = TransferLoop(&v, &n, total, isWrite, &done, &error, call);
   return Finish(&co, entries, numEntries, done, isWrite, actual, error, result);
}

FileIOResult Positional(FileIODescriptor *fd, const struct iovec *entries, int numEntries,
                        uint64_t offset, size_t total, size_t *actual, bool isWrite)
{
   VERIFY(total <= kMaxTotal);
   FileIOVectoredLoadSettings(false);
   size_t done = 0;
   FileIOResult result = FILEIO_GENERIC;
   int error = 0;
   if (numEntries >= 1) {
      const struct iovec *v = entries;
      int n = numEntries;
      auto call = [fd, isWrite, offset](const struct iovec *seg, int count, size_t at) {
         off_t pos = (off_t)(offset + at);
         return isWrite ? gPwritev.load()(fd->fd, seg, count, pos)
                        : gPreadv.load()(fd->fd, seg, count, pos);
      };
      result = TransferLoop(&v, &n, total, isWrite, &done, &error, call);
      if (error == EINVAL || error == ENOSYS || error == ENOMEM) {
         // Finish through one bounce buffer (unaligned direct I/O ends here).
         size_t more = 0;
         result = PositionalCoalesced(fd, v, n, offset + done, total - done, &more, isWrite);
         error = 0;  // the bounce path's errno stands
         done += more;
      }
   }
   return Finish(nullptr, entries, numEntries, done, isWrite, actual, error, result);
}

FileIOResult PositionalCoalesced(FileIODescriptor *fd, const struct iovec *entries,
                                 int numEntries, uint64_t offset, size_t total,
                                 size_t *actual, bool isWrite)
{
   FileIOCoalesce co;
   bool coalesced = FileIOCoalesceBegin(entries, numEntries, total, isWrite, true,
                                        fd->flags, &co);
   size_t done = 0;
   if (!coalesced && numEntries < 1) {
      if (actual != nullptr) {
         *actual = 0;
      }
      return FILEIO_SUCCESS;
   }
   const struct iovec *v = coalesced ? &co.one : entries;
   int n = coalesced ? 1 : numEntries;
   FileIOResult result = FILEIO_SUCCESS;
   int error = 0;
   for (int i = 0; i < n && result == FILEIO_SUCCESS; i++) {
      size_t segDone = 0;
      while (segDone < v[i].iov_len) {
         char *base = static_cast<char *>(v[i].iov_base) + segDone;
         size_t ask = v[i].iov_len - segDone;
         off_t at = (off_t)(offset + done);
         ssize_t got = isWrite ? pwrite(fd->fd, base, ask, at) : pread(fd->fd, base, ask, at);
         if (got < 0) {
            if (errno == EINTR) {
               continue;
            }
            error = errno;
            result = FileIOErrno2Result(error);
            break;
         }
         if (got == 0) {
            result = isWrite ? FILEIO_NOSPC : FILEIO_EOF;
            break;
         }
         if (isWrite && (size_t)got < ask && !gShortWriteLogged.exchange(true)) {
            Log("FILE: %s wrote %zu out of %zu bytes.\n", "FileIOPwritevCoalesced",
                (size_t)got, ask);
         }
         segDone += (size_t)got;
         done += (size_t)got;
      }
   }
   return Finish(&co, entries, numEntries, done, isWrite, actual, error, result);
}

}  // namespace

void FileIOVectoredLoadSettings(bool reload)
{
   std::call_once(gLoadOnce, [] {
      ReadSettings();
      FileIOAlignedPoolInit();
   });
   if (reload) {
      ReadSettings();
   }
}

void FileIOVectoredSetCalls(const FileIOVectoredCalls *calls)
{
   gPreadv.store(calls != nullptr && calls->preadv != nullptr ? calls->preadv : preadv);
   gPwritev.store(calls != nullptr && calls->pwritev != nullptr ? calls->pwritev : pwritev);
}

bool FileIOVectoredUsesSystemCalls(void)
{
   return gPreadv.load() == preadv && gPwritev.load() == pwritev;
}

FileIOCoalesceSettings FileIOVectoredGetSettings(void)
{
   std::lock_guard<std::mutex> guard(gSettingsMutex);
   return gSettings;
}

bool FileIOCoalesceBegin(const struct iovec *entries, int numEntries, size_t totalSize,
                         bool isWrite, bool forced, uint32_t descriptorFlags,
                         FileIOCoalesce *state)
{
   state->active = false;
   if (numEntries <= 1) {
      return false;
   }
   FileIOVectoredLoadSettings(false);
   FileIOCoalesceSettings s = FileIOVectoredGetSettings();
   if (!forced && (!s.enable || numEntries <= s.count ||
                   totalSize / (size_t)numEntries >= (size_t)(int64_t)s.size)) {
      return false;
   }

   size_t size = totalSize > 0 ? totalSize : 1;
   void *buffer = nullptr;
   state->aligned = s.aligned || (descriptorFlags & FILEIO_ACCESS_DIRECT) != 0;
   if (state->aligned) {
      buffer = FileIOAligned_PoolMalloc(size);
      if (buffer == nullptr) {
         VERIFY(posix_memalign(&buffer, FILEIO_ALIGNMENT, size) == 0);
      }
   } else {
      buffer = Util_SafeMalloc(size);
   }
   if (isWrite) {
      IOV_WriteIovToBuf(entries, (uint32_t)numEntries, buffer, totalSize);
   }
   state->active = true;
   state->one.iov_base = buffer;
   state->one.iov_len = totalSize;
   return true;
}

void FileIOCoalesceEnd(FileIOCoalesce *state, const struct iovec *entries, int numEntries,
                       size_t actual, bool isWrite)
{
   if (!state->active) {
      return;
   }
   int saved = errno;
   if (!isWrite && actual > 0) {
      IOV_WriteBufToIov(state->one.iov_base, actual, entries, (uint32_t)numEntries);
   }
   if (!state->aligned || !FileIOAligned_PoolFree(state->one.iov_base)) {
      free(state->one.iov_base);
   }
   state->active = false;
   errno = saved;
}

FileIOResult FileIOPreadvCoalesced(FileIODescriptor *fd, const struct iovec *entries,
                                   int numEntries, uint64_t offset, size_t totalSize,
                                   size_t *actual)
{
   return PositionalCoalesced(fd, entries, numEntries, offset, totalSize, actual, false);
}

FileIOResult FileIOPwritevCoalesced(FileIODescriptor *fd, const struct iovec *entries,
                                    int numEntries, uint64_t offset, size_t totalSize,
                                    size_t *actual)
{
   return PositionalCoalesced(fd, entries, numEntries, offset, totalSize, actual, true);
}

extern "C" {

FileIOResult FileIO_Readv(FileIODescriptor *fd, const struct iovec *entries, int numEntries,
                          size_t totalSize, size_t *actual)
{
   return Vectored(fd, entries, numEntries, totalSize, actual, false);
}

FileIOResult FileIO_Writev(FileIODescriptor *fd, const struct iovec *entries,
                           int numEntries, size_t totalSize, size_t *actual)
{
   return Vectored(fd, entries, numEntries, totalSize, actual, true);
}

FileIOResult FileIO_Preadv(FileIODescriptor *fd, const struct iovec *entries,
                           int numEntries, uint64_t offset, size_t totalSize, size_t *actual)
{
   return Positional(fd, entries, numEntries, offset, totalSize, actual, false);
}

FileIOResult FileIO_Pwritev(FileIODescriptor *fd, const struct iovec *entries,
                            int numEntries, uint64_t offset, size_t totalSize,
                            size_t *actual)
{
   return Positional(fd, entries, numEntries, offset, totalSize, actual, true);
}

FileIOResult FileIO_Pread(FileIODescriptor *fd, void *buffer, size_t length, uint64_t offset)
{
   struct iovec one = {buffer, length};
   return FileIO_Preadv(fd, &one, 1, offset, length, nullptr);
}

FileIOResult FileIO_Pwrite(FileIODescriptor *fd, const void *buffer, size_t length,
                           uint64_t offset)
{
   struct iovec one = {const_cast<void *>(buffer), length};
   return FileIO_Pwritev(fd, &one, 1, offset, length, nullptr);
}

/*
 * RWF_DSYNC makes the kernel write back this range alone, with what is
 * needed to read it again, instead of every dirty page of the file as a
 * sync does; where the kernel refuses the flag, the write and a sync of the
 * file give the same promise at the old price.
 */
FileIOResult FileIO_PwriteDurable(FileIODescriptor *fd, const void *buffer, size_t length,
                                  uint64_t offset)
{
   static std::atomic<bool> refused{false};
   size_t done = 0;
#ifdef RWF_DSYNC
   /* A test's table of calls stands in for the system's: its writes must
    * be the ones seen. */
   if (FileIOVectoredUsesSystemCalls() && !refused.load(std::memory_order_relaxed)) {
      while (done < length) {
         struct iovec v = {static_cast<char *>(const_cast<void *>(buffer)) + done,
                           length - done};
         ssize_t got = pwritev2(fd->fd, &v, 1, (off_t)(offset + done), RWF_DSYNC);
         if (got < 0) {
            if (errno == EINTR) {
               continue;
            }
            if (done == 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
               refused.store(true, std::memory_order_relaxed);
               break;
            }
            return FileIOErrno2Result(errno);
         }
         if (got == 0) {
            return FILEIO_NOSPC;
         }
         done += (size_t)got;
      }
      if (done == length) {
         return FILEIO_SUCCESS;
      }
   }
#else
   (void)refused;
#endif
   FileIOResult res = FileIO_Pwrite(fd, buffer, length, offset);
   return res == FILEIO_SUCCESS ? FileIO_Sync(fd) : res;
}

}  // extern "C"
