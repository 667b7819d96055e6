/*
 * Writing a descriptor back, and the encrypted descriptor package.
 *
 * Rules this module keeps:
 * - A descriptor file is replaced only through a temporary beside it that
 *   was written whole and synced, then renamed over it and the directory
 *   synced; when any of that fails the write-back fails and the old file
 *   stays as it was.  The in-place write runs only under the direct-write
 *   flag, and leaves a NUL after a shorter new text before it truncates,
 *   so that a reader stops at the new end even if the truncate never
 *   happens.  An embedded area is written whole: the text, then zeros,
 *   and synced with its file; a change that must only be stable before
 *   the writes after it (an open's new content id) is made durable over
 *   the area alone, without waiting for the file's other dirty pages.
 * - Every text parses again before it goes to disk.
 * - A writer that finds the file locked retries every 300 ms; it skips
 *   the write only when the file already holds exactly the text it would
 *   write.
 * - Package (little-endian u32 byte count before each item):
 *     item 1, exactly 24 bytes: adapterType NUL-padded to 16 (no NUL when
 *       16 long), u32 virtualHWVersion (3 when the DDB has none), u32 CID;
 *     item 2: the descriptor key safe's export text (without its NUL);
 *     item 3: CryptoKey_EncryptWithMAC(HMAC-SHA-1) of the normal text.
 *   At most 16,777,216 bytes; an embedded area is zero-padded after it.
 * - Decrypted texts, exported key safes and keys are wiped before they are
 *   freed and never logged.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "file/file.h"
#include "file/fileIOVectored.h"
#include "file/fileLock.h"
#include "core/safeAlloc.h"
#include "string/str.h"

namespace {

// DescriptorReadEncDescFromObj compares the stored size with this before it allocates its buffer,
// so a package of exactly 16 MiB still passes and one byte more is refused.
const uint64_t kMaxPackage = 16777216u;

// Null unless a test sets it. DescriptorDirectWrite calls it between the synced text with its NUL
// and the truncate, so a test can look at the file as a crash at that point would leave it.
void (*gDirectWriteHook)(const char *path) = nullptr;
// Null unless a test sets it. Called once for each failed try on a locked file, just before the
// sleep, so a test can release the lock or change the file while the writer waits.
void (*gLockedHook)(const char *path, uint32_t retriesLeft) = nullptr;

// Writes through a volatile pointer, because plain stores to memory about to be released may be
// dropped as dead. The clear comes last, since size() bounds the loop.
void Wipe(std::string &s)
{
   volatile char *p = s.empty() ? nullptr : &s[0];
   for (size_t i = 0; i < s.size(); i++) {
      p[i] = 0;
   }
   s.clear();
}

/* Whether the descriptor's own open holds the file lock of its file. */
bool HoldsLock(const Descriptor *d)
{
   // Callers pass this to WriteFromBuffer as holdsLock. Without it, a write could find the lock
   // taken by its own descriptor, treat it as another holder's and wait out every retry.
   return FileIO_IsValid(&d->lockFile) && d->lockFile.lockToken != nullptr;
}

DiskLibError FileErr(FileIOResult r)
{
   return DiskLib_MakeErrorFromFileIO((uint32_t)r);
}

/* Whether every line of a text fits the reader's line length (a package is
 * bytes, not lines: it has none). */
bool LinesFit(const char *text, size_t length, const char *fn)
{
   // A package begins with the byte count of its first item, 24, stored as 18 00 00 00, which no
   // descriptor text starts with. Inputs under 4 bytes count as text, so memcmp never reads past
   // their end.
   const bool isText = length < 4 || memcmp(text, "\x18\0\0\0", 4) != 0;
   // Walks line by line; a last line without a newline runs to the end. For "ab\ncd" the first run
   // is 2 and at moves to 3, then no newline is found, the run is 2 again and at becomes end. An
   // empty text has no lines and passes.
   for (const char *at = text, *end = text + length; isText && at < end;) {
      const char *nl = static_cast<const char *>(memchr(at, '\n', (size_t)(end - at)));
      size_t run = (size_t)((nl != nullptr ? nl : end) - at);
      at = nl != nullptr ? nl + 1 : end;
      // The run leaves out the newline, so a line of exactly DESC_MAX_LINE characters is accepted.
      if (run > DESC_MAX_LINE) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                           "%s: A line in the descriptor exceeds maximum line length %d.\n", fn,
                           (int)DESC_MAX_LINE);
         return false;
      }
   }
   return true;
}

/* Whether a text may be written where it goes: within an embedded area of
 * embeddedSize bytes (0: a file of its own) and in lines the reader takes. */
bool TextFits(const char *text, size_t length, uint64_t embeddedSize, const char *fn)
{
   // A text exactly as long as the area is accepted and then has no zeros after it. This check is
   // also what lets the callers resize to embeddedSize without ever cutting the text short.
   if (embeddedSize != 0 && length > embeddedSize) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                        "%s: Descriptor file (%zu bytes) is longer than embedded descriptor "
                        "size (%lu).\n",
                        fn, length, (unsigned long)embeddedSize);
      return false;
   }
   return LinesFit(text, length, fn);
}

/* Parses text as a descriptor, to refuse writing one that would not open. */
bool Parses(const char *text, size_t length)
{
   return DescriptorTextParses(text, length);
}

/* Whether the bytes at offset already hold text (and zeros to size). */
bool AlreadyHolds(const char *path, uint64_t offset, uint64_t size, const char *text,
                  size_t length)
{
   // Opened for reading alone and without taking the lock, so it works while another process holds
   // the file. Whatever goes wrong here gives false, which costs the caller no more than another
   // try at writing.
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   // For an embedded area the whole area is compared, padding included: a 600-byte text in a
   // 1024-byte area must be followed by 424 zeros. For a file of its own only the text is read, so
   // the size test below has to rule out a longer file that merely begins with it.
   uint64_t want = size != 0 ? size : length;
   std::string have(want, '\0');
   ssize_t n = pread(fd, &have[0], want, (off_t)offset);
   struct stat st;
   bool sizeOk = fstat(fd, &st) == 0 && (size != 0 || (uint64_t)st.st_size == length);
   close(fd);
   // A short read counts as a mismatch, because the unread tail of have is still the zeros it was
   // filled with and could pass for padding.
   if (n != (ssize_t)want || !sizeOk) {
      return false;
   }
   std::string expect(text, length);
   expect.resize(want, '\0');
   bool same = have == expect;
   Wipe(have);
   Wipe(expect);
   return same;
}

}  // namespace

extern "C" {

void DescriptorTestSetDirectWriteHook(void (*hook)(const char *path))
{
   // Null switches the hook off again. The pointer is a plain global, shared by every descriptor
   // in the process.
   gDirectWriteHook = hook;
}

void DescriptorTestSetLockedHook(void (*hook)(const char *path, uint32_t retriesLeft))
{
   gLockedHook = hook;
}

// Overwrites the open file in place, in an order chosen by the old size. A shorter file is first
// extended, an equal or empty one is just overwritten, and a longer one gets the text plus a NUL
// and is cut afterwards. The syncs between the steps keep them in that order on disk. fd must be
// open for reading and writing; it stays open and belongs to the caller.
DiskLibError DescriptorDirectWrite(const char *path, const char *text, size_t length,
                                   FileIODescriptor *fd)
{
   static const char fn[] = "DescriptorDirectWrite";
   int64_t size = FileIO_GetSize(fd);
   size_t actual = 0;
   // An empty file skips this step. After the extend the old text is followed by zeros, so a
   // reader that stops at a NUL still sees the old text whole until the overwrite begins.
   if (size > 0 && (uint64_t)size < length) {
      if (!FileIO_Truncate(fd, length)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Could not extend descriptor '%s': %s\n", fn,
                           path, strerror(errno));
         return DiskLib_MakeErrorFromErrno(errno);
      }
      // Makes the new length durable before any of the old bytes are overwritten.
      FileIOResult r = FileIO_Sync(fd);
      if (r != FILEIO_SUCCESS) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                           "%s: Failed to commit descriptor '%s' after extend: %s\n", fn, path,
                           FileIO_MsgError(r));
         return FileErr(r);
      }
   }
   FileIOResult r;
   // A negative size means the size could not be had; it is handled like a longer file, since the
   // NUL and the truncate give the right end whatever the old length was. With 100 old bytes and
   // 60 new ones, 61 are written and synced, and the file is then cut to 60. The size is the one
   // read at the start, so a file extended above goes to the else branch.
   if (size < 0 || (uint64_t)size > length) {
      std::string withNul(text, length);
      withNul.push_back('\0');
      FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN);
      r = FileIO_Write(fd, withNul.data(), withNul.size(), &actual);
      Wipe(withNul);
      if (r != FILEIO_SUCCESS) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to update descriptor '%s': %s\n", fn,
                           path, FileIO_MsgError(r));
         return FileErr(r);
      }
      // The text has to be on disk before the file is cut. Otherwise the shorter length could
      // become durable first, and a crash would leave the old text chopped off at the new length.
      r = FileIO_Sync(fd);
      if (r != FILEIO_SUCCESS) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                           "%s: Failed to commit descriptor '%s' after write: %s\n", fn, path,
                           FileIO_MsgError(r));
         return FileErr(r);
      }
      if (gDirectWriteHook != nullptr) {
         gDirectWriteHook(path);
      }
      if (!FileIO_Truncate(fd, length)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                           "%s: Failed to truncate descriptor '%s' after write: %s\n", fn,
                           path, strerror(errno));
         return DiskLib_MakeErrorFromErrno(errno);
      }
   } else {
      FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN);
      r = FileIO_Write(fd, text, length, &actual);
      if (r != FILEIO_SUCCESS) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to update descriptor '%s': %s\n", fn,
                           path, FileIO_MsgError(r));
         return FileErr(r);
      }
   }
   // Covers both branches: the truncate after a longer file, or the plain overwrite of one that
   // was shorter or equal.
   r = FileIO_Sync(fd);
   if (r != FILEIO_SUCCESS) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                        "%s: Failed to commit descriptor '%s' after update: %s\n", fn, path,
                        FileIO_MsgError(r));
      return FileErr(r);
   }
   return DISKLIBERR_SUCCESS;
}

// Fills in a file that must already exist, in one plain write: no lock check, no retry, no
// temporary and no sync, so making it durable is left to the caller. A file of its own is not
// shortened either; bytes past length stay as they were.
DiskLibError DescriptorWriteFirst(const char *path, uint64_t embeddedOffset,
                                  uint64_t embeddedSize, const char *text, size_t length)
{
   static const char fn[] = "DescriptorWriteFirst";
   if (!TextFits(text, length, embeddedSize, fn)) {
      return DISKLIBERR_INVAL;
   }
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult r = FileIO_Open(&fd, path,
                                FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_OWN_NAME,
                                FILEIO_ACTION_OPEN_EXISTING);
   if (r == FILEIO_SUCCESS) {
      // The area is a copy because an embedded one needs zeros up to its full size, written in the
      // same call as the text so that nothing older remains behind it.
      std::string area(text, length);
      if (embeddedSize != 0) {
         area.resize(embeddedSize, '\0');
      }
      size_t actual = 0;
      // The seek must land exactly on the offset. In an embedded case the file also holds disk
      // data, and writing anywhere else would overwrite it.
      r = FileIO_Seek(&fd, (int64_t)embeddedOffset, FILEIO_SEEK_BEGIN) == (int64_t)embeddedOffset
             ? FileIO_Write(&fd, area.data(), area.size(), &actual)
             : FILEIO_GENERIC;
      Wipe(area);
      // Closed whether or not the write worked. A close error is reported only when the write
      // succeeded, so the first failure is the one returned.
      FileIOResult c = FileIO_Close(&fd);
      if (r == FILEIO_SUCCESS) {
         r = c;
      }
   }
   if (r != FILEIO_SUCCESS) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to write descriptor '%s': %s\n", fn, path,
                        FileIO_MsgError(r));
      return FileErr(r);
   }
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"

namespace {

/* areaAlone: an embedded area is made durable over its own range alone
 * (the file's other dirty pages are not waited for); otherwise it is
 * written and the file synced. */
DiskLibError WriteFromBuffer(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                             bool checkUpToDate, const char *text, size_t length, bool create,
                             bool directWrite, bool holdsLock, bool ownName, bool areaAlone)
{
   static const char fn[] = "DescriptorWriteFromBuffer";
   // Comes before the create step, so a text that is refused does not leave a new empty file
   // behind.
   if (!TextFits(text, length, embeddedSize, fn)) {
      return DISKLIBERR_INVAL;
   }
   bool created = false;
   // The new file is made empty and closed, then opened again by the same loop as an old one. An
   // existing file is no error here: created stays false, so the file is written normally and is
   // not deleted if the write fails.
   if (create) {
      FileIODescriptor c;
      FileIO_Invalidate(&c);
      FileIOResult r = FileIO_Create(&c, path,
                                     FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE |
                                        FILEIO_ACCESS_OWN_NAME,
                                     FILEIO_ACTION_CREATE_NEW, 0644);
      if (r == FILEIO_SUCCESS) {
         created = true;
         FileIO_Close(&c);
      } else if (r != FILEIO_EXISTS) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to create descriptor file '%s': %s\n",
                           fn, path, FileIO_MsgError(r));
         return FileErr(r);
      }
   }
   DiskLibOptions *opts = DiskLib_GetOptions();
   // With the default of 5 the file is opened up to 6 times with 5 sleeps between, about 1.5
   // seconds in all. With 0 a locked file fails at the first try.
   uint32_t retries = opts != nullptr ? opts->openRetries : 5;
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   /* A descriptor just made is the command's own: what stands at its name
    * now is written only if it is still a regular file. */
   uint32_t access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE |
                     (created || ownName ? FILEIO_ACCESS_OWN_NAME : 0);
   FileIOResult r;
   /* A file whose lock another process holds is not written.  Taking the
    * lock costs directory work on every write, so it is tried only when the
    * lock looks taken: then it either fails (held) or, the holder having
    * died, succeeds and is kept for this write.  A caller whose descriptor
    * holds the lock already checks nothing. */
   const bool checkLock = !holdsLock && (opts == nullptr || opts->diskLocking);
   // Set only when this call took the lock itself. It is then held until the new text is in place
   // and the file is closed.
   FileLockToken *token = nullptr;
   // The loop has no condition of its own, because left is unsigned and would wrap below 0. The
   // test for left == 0 inside ends it before that decrement.
   for (uint32_t left = retries;; left--) {
      r = FileIO_Open(&fd, path, access, FILEIO_ACTION_OPEN_EXISTING);
      if (r == FILEIO_SUCCESS && checkLock && token == nullptr &&
          FileLock_IsLocked(path, nullptr, nullptr)) {
         int lockErr = 0;
         token = FileLock_Lock(path, false, 0, &lockErr, nullptr);
         // The file is closed again so that the next round opens it afresh; by then the holder may
         // have renamed a new file over the name. EAGAIN, meaning the lock is held, becomes
         // FILEIO_LOCK, the one result that is retried. Any other lock error becomes
         // FILEIO_GENERIC and ends the loop at once.
         if (token == nullptr) {
            FileIO_Close(&fd);
            r = lockErr == EAGAIN ? FILEIO_LOCK : FILEIO_GENERIC;
            errno = lockErr;
         }
      }
      // Reached with success, with an error that waiting does not cure, or with FILEIO_LOCK and no
      // tries left. The last one is reported below as a failed open.
      if (r != FILEIO_LOCK || left == 0) {
         break;
      }
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO,
                        "%s: Descriptor file '%s' is locked (retries left %u/%d).\n", fn, path,
                        left, (int)retries);
      if (gLockedHook != nullptr) {
         gLockedHook(path, left);
      }
      usleep(300 * 1000);
      // Checked after the sleep, because the holder may have written the very same text in the
      // meantime. Returning here leaks nothing: on FILEIO_LOCK the open failed or fd was closed
      // above, and no token was obtained.
      if (checkUpToDate && AlreadyHolds(path, embeddedOffset, embeddedSize, text, length)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO,
                           "%s: Descriptor file '%s' up-to-date. Skip updating it again.\n",
                           fn, path);
         return DISKLIBERR_SUCCESS;
      }
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (r != FILEIO_SUCCESS) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to open descriptor '%s' for writing: %s\n",
                        fn, path, FileIO_MsgError(r));
      err = FileErr(r);
   } else if (embeddedSize != 0) {
      // TextFits has made sure that length is at most embeddedSize, so the resize only adds zeros.
      // They also overwrite the tail of a longer earlier text, which a reader of the area could
      // otherwise take as part of the new one.
      std::string area(text, length);
      area.resize(embeddedSize, '\0');
      size_t actual = 0;
      if (areaAlone) {
         // Takes the offset as an argument, so this path needs neither the seek nor the sync that
         // follows for the ordinary write.
         r = FileIO_PwriteDurable(&fd, area.data(), area.size(), embeddedOffset);
      } else if (FileIO_Seek(&fd, (int64_t)embeddedOffset, FILEIO_SEEK_BEGIN) !=
                 (int64_t)embeddedOffset) {
         r = FILEIO_GENERIC;
      } else {
         r = FileIO_Write(&fd, area.data(), area.size(), &actual);
      }
      if (r == FILEIO_SUCCESS && !areaAlone) {
         r = FileIO_Sync(&fd);
      }
      Wipe(area);
      if (r != FILEIO_SUCCESS) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to update embedded descriptor '%s': %s\n",
                           fn, path, FileIO_MsgError(r));
         err = FileErr(r);
      }
   } else if (directWrite) {
      err = DescriptorDirectWrite(path, text, length, &fd);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed direct write on descriptor '%s': %s\n",
                           fn, path, DiskLib_Err2String(err));
      }
   } else {
      FileIODescriptor temp;
      FileIO_Invalidate(&temp);
      // The temporary is made from the open descriptor file, and nothing at path changes until the
      // update call below succeeds.
      r = FileIO_AtomicTempFile(&fd, &temp);
      if (r != FILEIO_SUCCESS) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                           "%s: Failed to open temporary descriptor file '%s' for writing: %s\n",
                           fn, path, FileIO_MsgError(r));
         err = FileErr(r);
      } else {
         size_t actual = 0;
         r = FileIO_Write(&temp, text, length, &actual);
         if (r != FILEIO_SUCCESS) {
            DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Could not update descriptor '%s': %s\n",
                              fn, path, FileIO_MsgError(r));
            err = FileErr(r);
         } else if (FileIO_AtomicUpdateEx(&temp, &fd, true) != 1) {
            /* It syncs the temporary before the rename and the directory
             * after it (a failure of either ends here): one sync of each. */
            int e = errno;
            // errno was copied to e first, because logging may change it and the returned error is
            // built from the same value.
            DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                              "%s: Error while updating descriptor file '%s': %s\n", fn, path,
                              strerror(e));
            err = DiskLib_MakeErrorFromErrno(e);
         }
         // A temporary that is still open at this point is closed and its name removed. Failing at
         // that is only logged, and err keeps the result of the write.
         if (FileIO_IsValid(&temp) && FileIO_CloseAndUnlink(&temp) != FILEIO_SUCCESS) {
            DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO,
                              "%s: Further failed to close and unlink temporary descriptor "
                              "'%s': %s\n",
                              fn, path, strerror(errno));
         }
      }
   }
   // Skipped when the open failed or the lock was refused, as fd is then not valid. A close error
   // counts only if nothing failed earlier.
   if (FileIO_IsValid(&fd)) {
      r = FileIO_Close(&fd);
      if (r != FILEIO_SUCCESS && DISKLIB_SUCCEEDED(err)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to close descriptor '%s': %s\n", fn,
                           path, FileIO_MsgError(r));
         err = FileErr(r);
      }
   }
   // Released after the write and the close, so no other locker gets in halfway. A failed unlock
   // does not turn a finished write into an error.
   if (token != nullptr) {
      int unlockErr = 0;
      if (!FileLock_Unlock(token, &unlockErr, nullptr)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Failed to unlock descriptor '%s': %s\n", fn,
                           path, strerror(unlockErr));
      }
   }
   // Removes only a file made by this very call, so a failed create leaves no empty descriptor
   // that would later be taken for a real one. A file that stood there before is kept.
   if (DISKLIB_FAILED(err) && created && unlink(path) != 0) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Further failed to delete descriptor '%s': %s\n",
                        fn, path, strerror(errno));
   }
   return err;
}

}  // namespace

extern "C" {

DiskLibError DescriptorWriteFromBuffer(const char *path, uint64_t embeddedOffset,
                                       uint64_t embeddedSize, bool checkUpToDate,
                                       const char *text, size_t length, bool create,
                                       bool directWrite, bool holdsLock, bool ownName)
{
   // Passes false for areaAlone, so an embedded area written from outside this module is followed
   // by a sync of the whole file.
   return WriteFromBuffer(path, embeddedOffset, embeddedSize, checkUpToDate, text, length, create,
                          directWrite, holdsLock, ownName, false);
}

// Derives the version from what the descriptor holds now, so it can go down as well as up. The
// first match wins: sector-size keys give 6, a present 4 stays 4, and a version above 4 with an
// object extent gives 4. After those come 3 for change tracking, 2 for encryption and 1 for the
// rest. A version 6 descriptor that lost its sector-size keys, with plain file extents and a
// change-tracking path, becomes 3. On failure d->version is unchanged.
DiskLibError DescriptorUpdateVersion(Descriptor *d)
{
   static const char fn[] = "DescriptorUpdateVersion";
   const char *name = d->fileName != nullptr ? d->fileName : "";
   // Version 7 is kept as it is and is accepted only for an open handle whose object type is XVOL.
   // Without an open handle the type is not even asked for, and the update fails.
   if (d->version == 7) {
      uint32_t type = 0;
      if (d->handleOpen && ObjLib_GetObjTypeFromHandle(d->objHandle, &type) == OBJLIB_SUCCESS &&
          type == OBJLIB_TYPE_XVOL) {
         return DISKLIBERR_SUCCESS;
      }
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                        "%s: Failed to update the descriptor version of '%s': %s\n", fn, name,
                        DiskLib_Err2String(DISKLIBERR_INVAL));
      return DISKLIBERR_INVAL;
   }
   /* One walk over the database for the keys that decide the version. */
   bool sectorSize = false;
   bool filters = false;
   for (const DDBNode *n = d->ddb != nullptr ? d->ddb->head : nullptr; n != nullptr;
        n = n->next) {
      // The first letter sorts out most keys before the string compares. A key added to these
      // tests needs a case for its own first letter, or it falls to the default and is never
      // compared. An empty key also ends there.
      switch (n->key[0]) {
      case 'l':
      case 'p':
         sectorSize = sectorSize || strcmp(n->key, "logicalSectorSize") == 0 ||
                      strcmp(n->key, "physicalSectorSize") == 0;
         break;
      case 'i':
      case 's':
         filters = filters || strcmp(n->key, "iofilters") == 0 ||
                   strcmp(n->key, "iofilters.copy") == 0 || strcmp(n->key, "sidecars") == 0;
         break;
      default:
         break;
      }
   }
   int32_t version;
   /* Refused before the sector-size version is chosen too: a reader refuses
    * these entries in every version, so writing them would leave a disk that
    * no longer opens. */
   if (filters) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: No support for I/O filters or sidecars.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (sectorSize) {
      version = 6;
   } else if (d->version == 4) {
      version = 4;
   } else {
      version = 0;
      // Extent names are looked at only when coming down from a version above 4. A descriptor at
      // 1, 2 or 3 is not raised to 4 by an object extent here.
      if (d->version > 4) {
         for (int32_t i = 0; i < d->numExtents; i++) {
            char *ename = nullptr;
            DiskLibError err = DescriptorExtractExtentName(d->extents[i].text, &ename);
            if (DISKLIB_FAILED(err)) {
               DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                                 "%s: Failed to extract extent name from extent line %s: %s\n",
                                 fn, d->extents[i].text != nullptr ? d->extents[i].text : "",
                                 DiskLib_Err2String(err));
               return err;
            }
            // A name with "://" in it is an object URI rather than a file path. One such extent is
            // enough, so the walk stops there.
            bool object = strstr(ename, "://") != nullptr;
            free(ename);
            if (object) {
               version = 4;
               break;
            }
         }
      }
      if (version == 0) {
         // Change tracking is tested before encryption, so an encrypted descriptor with a
         // change-tracking path gets 3, not 2.
         version = d->changeTrackPath != nullptr ? 3 : d->kind == DESC_KIND_ENCRYPTED ? 2 : 1;
      }
   }
   d->version = version;
   DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: The updated decsriptor version of '%s' is %d.\n", fn,
                     name, version);
   return DISKLIBERR_SUCCESS;
}

/* ---- the package ---- */

DiskLibError DescriptorGetKeyFromKeySafe(KeySafe *safe, CryptoKey **key)
{
   // Turns the safe's raw key bytes into a CryptoKey. The bytes are only borrowed and are not
   // freed here; the key belongs to the caller, who releases it with CryptoKey_Free. On failure
   // *key is null.
   static const char fn[] = "DescriptorGetKeyFromKeySafe";
   *key = nullptr;
   const uint8_t *material = nullptr;
   size_t length = 0;
   if (KeySafe_GetKey(safe, &material, &length) != 0) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to get key safe data.\n", fn);
      return DISKLIBERR_KEYSAFE;
   }
   if (CryptoKey_Import(reinterpret_cast<const char *>(material), length, nullptr, key) !=
       CRYPTO_ERROR_SUCCESS) {
      *key = nullptr;
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to import crypto key.\n", fn);
      return DISKLIBERR_CRYPTO;
   }
   // Only the key length in bits goes to the log, never any of the key.
   DISKLIB_DSCPTRLOG(DISKLIB_LOG_VERBOSE, "%s: %s bit cipher is used for encryption\n", fn,
                     std::to_string(CryptoCipher_GetKeyBits(CryptoKey_GetCipher(*key))).c_str());
   return DISKLIBERR_SUCCESS;
}

// Seals the text with the safe's key and joins header, exported safe and sealed text into one
// block. The caller releases the block with free(); on failure it is null with length 0. The safe
// is only read and stays the caller's.
DiskLibError DescriptorAssembleEncrypted(const char *text, size_t length,
                                         const uint8_t header[DESC_PACKAGE_HEADER_SIZE],
                                         KeySafe *safe, uint8_t **package, size_t *packageLength)
{
   static const char fn[] = "DescriptorAssembleEncrypted";
   *package = nullptr;
   *packageLength = 0;
   CryptoKey *key = nullptr;
   DiskLibError err = DescriptorGetKeyFromKeySafe(safe, &key);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint8_t *sealed = nullptr;
   size_t sealedLen = 0;
   CryptoError cerr = CryptoKey_EncryptWithMAC(key, CryptoKeyedHash_HMACSHA1(),
                                               reinterpret_cast<const uint8_t *>(text), length,
                                               &sealed, &sealedLen);
   CryptoKey_Free(key);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: CryptoKey_EncryptWithMAC failed.\n", fn);
      return DISKLIBERR_CRYPTO;
   }
   char *exported = nullptr;
   size_t exportedLen = 0;
   if (KeySafe_Export(safe, &exported, &exportedLen) != 0) {
      Crypto_FreeSecret(sealed, sealedLen);
      DISKLIB_DSCPTRLOG_TIGHT(DISKLIB_LOG_ERROR, "%s: Failed to export key safe.\n", fn);
      return DISKLIBERR_KEYSAFE;
   }
   // The export may count its closing NUL or more in exportedLen. Only the characters before the
   // NUL go into the package, while the wipe below still covers the full exportedLen.
   size_t safeLen = strnlen(exported, exportedLen);
   std::vector<std::pair<const void *, size_t>> items = {
      {header, DESC_PACKAGE_HEADER_SIZE}, {exported, safeLen}, {sealed, sealedLen}};
   // Each item costs its own length plus 4 for the count. With a 500-byte safe and 1000 sealed
   // bytes that is 28 + 504 + 1004 = 1536.
   size_t total = 0;
   for (auto &it : items) {
      total += 4 + it.second;
   }
   uint8_t *out = static_cast<uint8_t *>(Util_SafeMalloc(total));
   size_t at = 0;
   for (auto &it : items) {
      uint32_t n = (uint32_t)it.second;
      // The count is split into bytes by hand, so the package is the same on a host of either byte
      // order. The header's 24 comes out as 18 00 00 00, the mark by which LinesFit knows a
      // package.
      uint8_t le[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
      memcpy(out + at, le, 4);
      memcpy(out + at + 4, it.first, it.second);
      at += 4 + it.second;
   }
   Crypto_FreeSecret(exported, exportedLen);
   Crypto_FreeSecret(sealed, sealedLen);
   *package = out;
   *packageLength = total;
   return DISKLIBERR_SUCCESS;
}

// Splits a package into its items and hands out what was asked for; safe and text may each be
// null, but a non-null text needs textLength too. The text comes back still sealed, as a copy the
// caller frees, and decrypting it is the caller's part. On failure the requested outputs are null.
DiskLibError DescriptorReadEncDescFromBuf(const uint8_t *buf, size_t size, KeySafe **safe,
                                          uint8_t **text, size_t *textLength)
{
   static const char fn[] = "DescriptorReadEncDescFromBuf";
   if (safe != nullptr) {
      *safe = nullptr;
   }
   if (text != nullptr) {
      *text = nullptr;
      *textLength = 0;
   }
   const uint8_t *item[3] = {};
   uint64_t itemLen[3] = {};
   uint64_t at = 0;
   int found = 0;
   // Stops after three items, so the zero padding of an embedded area is never read as a fourth.
   for (; found < 3; found++) {
      // size is compared with 4 first, because size - 4 would wrap to a huge number for a shorter
      // buffer.
      if (size < 4 || at > size - 4) {
         break;
      }
      uint64_t n = (uint64_t)buf[at] | (uint64_t)buf[at + 1] << 8 |
                   (uint64_t)buf[at + 2] << 16 | (uint64_t)buf[at + 3] << 24;
      // Written as a subtraction so that a huge count cannot overflow the sum; at is at most size
      // - 4 here, so the right side cannot wrap either. With size 40 the header leaves at = 28,
      // and the second item may then have at most 40 - 28 - 4 = 8 bytes.
      if (n > size - at - 4) {
         break;  /* runs past the end: missing */
      }
      item[found] = buf + at + 4;
      itemLen[found] = n;
      at += 4 + n;
   }
   // The exact header length doubles as the test for whether this is a package at all. It fails
   // without a log line, unlike the damaged packages below.
   if (found < 1 || itemLen[0] != DESC_PACKAGE_HEADER_SIZE) {
      return DISKLIBERR_NEEDSREPAIR;
   }
   if (found < 2) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to unpackage descriptor bytes.\n", fn);
      return DISKLIBERR_NEEDSREPAIR;
   }
   if (safe != nullptr) {
      KeySafeError kerr = KeySafe_Import(reinterpret_cast<const char *>(item[1]),
                                         (size_t)itemLen[1], safe);
      if (kerr != 0) {
         *safe = nullptr;
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to import key safe.\n", fn);
         return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint64_t)kerr);
      }
   }
   if (text != nullptr) {
      // A missing third item matters only to a caller that wants the text; the key safe alone can
      // still be had from such a package.
      if (found < 3) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to unpack descriptor.\n", fn);
         // The safe was already imported above, so it is destroyed again; a caller that gets an
         // error has nothing to release.
         if (safe != nullptr) {
            KeySafe_Destroy(*safe);
            *safe = nullptr;
         }
         return DISKLIBERR_NEEDSREPAIR;
      }
      *text = static_cast<uint8_t *>(Util_SafeMalloc(itemLen[2] + 1));
      memcpy(*text, item[2], (size_t)itemLen[2]);
      *textLength = (size_t)itemLen[2];
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DescriptorReadEncDescFromObj(ObjLibHandle handle, uint64_t offset, uint64_t size,
                                          KeySafe **safe, uint8_t **text, size_t *textLength)
{
   static const char fn[] = "DescriptorReadEncDescFromObj";
   // Must stay ahead of the allocation below, which takes the size as given.
   if (size > kMaxPackage) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Descriptor size above max: %lu.\n", fn,
                        (unsigned long)size);
      return DISKLIBERR_NOTENCDESC;
   }
   std::vector<uint8_t> buf((size_t)size);
   ObjLibError oerr = ObjLib_ReadSync(handle, buf.data(), size, offset);
   if (oerr != OBJLIB_SUCCESS) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to read: %s\n", fn,
                        ObjLib_Err2String(oerr));
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   return DescriptorReadEncDescFromBuf(buf.data(), buf.size(), safe, text, textLength);
}

// Fills the part of the package that stays readable without the key. A missing adapter type or
// hardware version is only logged, and the header is still usable.
void DescriptorPackageHeader(const Descriptor *d, uint8_t header[DESC_PACKAGE_HEADER_SIZE])
{
   static const char fn[] = "DescriptorPackageHeader";
   memset(header, 0, DESC_PACKAGE_HEADER_SIZE);
   char *adapter = DDB_Get(d->ddb, "adapterType");
   if (adapter != nullptr) {
      // At most 16 characters are copied over the zeros set above. "lsilogic" takes 8 bytes and
      // leaves 8 zeros; a 16-character name fills the field with no NUL, so it has to be read with
      // a bound of 16.
      memcpy(header, adapter, strnlen(adapter, 16));
      free(adapter);
   } else {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Failed to get adapter type.\n", fn);
   }
   int32_t hw = 3;
   if (!DDB_GetInt(d->ddb, "virtualHWVersion", &hw)) {
      // Set again in case the failed lookup left something else in hw.
      hw = 3;
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Failed to get HW version.\n", fn);
   }
   uint32_t v[2] = {(uint32_t)hw, d->cid};
   for (int j = 0; j < 2; j++) {
      for (int i = 0; i < 4; i++) {
         // j = 0 puts the hardware version in bytes 16 to 19 and j = 1 the CID in 20 to 23, lowest
         // byte first. A CID of 0x12345678 is stored as 78 56 34 12.
         header[16 + 4 * j + i] = (uint8_t)(v[j] >> (8 * i));
      }
   }
}

}  // extern "C"

namespace {

// Composes the text in memory, parses it back and only then lets WriteFromBuffer near the disk, so
// a failure in the first two steps leaves the file untouched.
DiskLibError WriteNormal(Descriptor *d, bool create, bool check, bool areaAlone)
{
   static const char fn[] = "DescriptorWriteNormal";
   DynBuf buf;
   DynBuf_Init(&buf);
   DiskLibError err = DescriptorComposeNormal(d, &buf);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to compose descriptor '%s': %s\n", fn,
                        d->fileName, DiskLib_Err2String(err));
   } else if (!Parses(buf.data, buf.length)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Composed descriptor of '%s' does not parse.\n",
                        fn, d->fileName);
      err = DISKLIBERR_INVALIDDISK;
   } else {
      err = WriteFromBuffer(d->fileName, d->embeddedOffset, d->embeddedSize, check, buf.data,
                            buf.length, create, d->directWrite, HoldsLock(d), d->ownName,
                            areaAlone);
   }
   // With a data key safe set, the composed text can carry key material, so it is zeroed whatever
   // the outcome. buf.data may be null when composing failed early.
   if (d->dataKeySafe != nullptr && buf.data != nullptr) {
      memset(buf.data, 0, buf.length);
   }
   DynBuf_Destroy(&buf);
   return err;
}

DiskLibError WriteEncrypted(Descriptor *d, bool create, bool check, bool areaAlone)
{
   static const char fn[] = "DescriptorWriteEncrypted";
   // The key safe is needed to seal the text, so an encrypted descriptor without one can be read
   // about but not written back; the caller sees it as read-only.
   if (d->descKeySafe == nullptr) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Key safe required (forbids NOIO).\n", fn);
      return DISKLIBERR_RDONLY;
   }
   DynBuf buf;
   DynBuf_Init(&buf);
   DiskLibError err = DescriptorComposeNormal(d, &buf);
   uint8_t *package = nullptr;
   size_t packageLen = 0;
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to compose normal descriptor: %s\n", fn,
                        DiskLib_Err2String(err));
   } else if (!Parses(buf.data, buf.length)) {
      // The plain text has to be parsed here, as nothing can check it once it is sealed.
      err = DISKLIBERR_INVALIDDISK;
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to compose normal descriptor: %s\n", fn,
                        DiskLib_Err2String(err));
   } else {
      uint8_t header[DESC_PACKAGE_HEADER_SIZE];
      DescriptorPackageHeader(d, header);
      err = DescriptorAssembleEncrypted(buf.data, buf.length, header, d->descKeySafe, &package,
                                        &packageLen);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to encrypt descriptor: %s\n", fn,
                           DiskLib_Err2String(err));
      }
   }
   // Zeroed before the disk write starts, and on the failure paths as well. From here on only the
   // sealed package is in use.
   if (buf.data != nullptr) {
      memset(buf.data, 0, buf.length);
   }
   DynBuf_Destroy(&buf);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = WriteFromBuffer(d->fileName, d->embeddedOffset, d->embeddedSize, check,
                         reinterpret_cast<const char *>(package), packageLen, create,
                         d->directWrite, HoldsLock(d), d->ownName, areaAlone);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to write descriptor: %s\n", fn,
                        DiskLib_Err2String(err));
   }
   free(package);
   return err;
}

/* A legacy plain text keeps its own lines; only the two version lines are
 * rewritten from the database. */
DiskLibError WriteLegacyText(Descriptor *d, bool create, bool check)
{
   std::string old;
   int fd = open(d->fileName, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return DiskLib_MakeErrorFromErrno(errno);
   }
   char chunk[8192];
   ssize_t n;
   while ((n = read(fd, chunk, sizeof chunk)) > 0 && old.size() < kMaxPackage) {
      old.append(chunk, (size_t)n);
   }
   close(fd);
   std::string text;
   const char *cursor = old.c_str();
   char *line = nullptr;
   // Each line comes back as an allocation of its own, so it is freed whether it was kept or
   // dropped. Kept lines get a "\n" added back, because they are returned without one.
   while (DescriptorBufferGetLine(&cursor, &line) == DESC_LINE_MORE) {
      // The lengths 11 and 16 cover the prefix alone, so a line is dropped whatever value follows
      // it.
      if (strncmp(line, "#vm|VERSION", 11) != 0 && strncmp(line, "#vm|TOOLSVERSION", 16) != 0) {
         text += line;
         text += "\n";
      }
      free(line);
   }
   // Both version lines go to the end, wherever they stood before, and in this order. A key that
   // is not in the database leaves the text without that line.
   for (auto [key, prefix] : {std::pair{"virtualHWVersion", "#vm|VERSION "},
                              std::pair{"toolsVersion", "#vm|TOOLSVERSION "}}) {
      char *v = DDB_Get(d->ddb, key);
      if (v != nullptr) {
         text += prefix;
         text += v;
         text += "\n";
         free(v);
      }
   }
   // Offset and size are 0 because a legacy text is always a file of its own. The old file was
   // read and closed above, so this replaces it by the normal route.
   return DescriptorWriteFromBuffer(d->fileName, 0, 0, check, text.data(), text.size(), create,
                                    d->directWrite, HoldsLock(d), d->ownName);
}

// Writes no text at all: these kinds keep the descriptor's facts in the extents' own native
// metadata. One info block is filled from the descriptor and database, then handed to each extent
// from first onwards, with only memberIndex changing.
DiskLibError WriteLegacyEmbedded(Descriptor *d, DiskExtent *first)
{
   static const char fn[] = "DescriptorWriteLegacyEmbedded";
   ExtentNativeInfo info = {};
   info.memberCount = (uint32_t)d->numExtents;
   info.generation = d->cid;
   int32_t v = 0;
   if (DDB_GetInt(d->ddb, "toolsVersion", &v)) {
      info.toolsVersion = (uint32_t)v;
   }
   // If this lookup fails, v may still hold the tools version. That does no harm, since complete
   // is then false and the info is never handed out.
   bool complete = DDB_GetInt(d->ddb, "virtualHWVersion", &v);
   info.virtualHWVersion = (uint32_t)v;
   char *adapter = DDB_Get(d->ddb, "adapterType");
   // Stays 5 when the adapter is missing or not one of the three names. A listed name takes its
   // index in the table instead, so "buslogic" gives 2.
   info.adapterType = 5;
   if (adapter != nullptr) {
      static const char *const names[] = {nullptr, "ide", "buslogic", "lsilogic"};
      for (uint32_t i = 1; i < 4; i++) {
         if (strcmp(adapter, names[i]) == 0) {
            info.adapterType = i;
         }
      }
      free(adapter);
   }
   // A child names its parent and leaves the geometry at 0; a disk without a parent must have all
   // three geometry values. parentFileName points into the descriptor and is not a copy, so
   // parentHint must stay alive through the loop below.
   if (d->parentHint != nullptr) {
      info.isChild = 1;
      info.parentGeneration = d->parentCid;
      info.parentFileName = d->parentHint;
   } else {
      int32_t c = 0;
      int32_t h = 0;
      int32_t s = 0;
      // The && chain stops at the first missing value, so the ones after it stay 0 and complete
      // ends up false.
      complete = complete && DDB_GetInt(d->ddb, "geometry.cylinders", &c) &&
                 DDB_GetInt(d->ddb, "geometry.heads", &h) &&
                 DDB_GetInt(d->ddb, "geometry.sectors", &s);
      info.cylinders = (uint32_t)c;
      info.heads = (uint32_t)h;
      info.sectorsPerTrack = (uint32_t)s;
   }
   // Decided before the first extent is touched, so the set never gets half-filled info. The
   // caller sees success.
   if (!complete) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Attempt to write incomplete descriptor cancelled.\n",
                        fn);
      return DISKLIBERR_SUCCESS;
   }
   uint32_t index = 0;
   // Stops at the first extent that fails. Those before it already have the new info, but the
   // descriptor stays marked as changed, so a later write goes through them all again.
   for (DiskExtent *e = first; e != nullptr; index++) {
      info.memberIndex = index;
      DiskLibError err = e->iface->SetNativeInfo(e, &info);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to set legacy info: %s\n", fn,
                           DiskLib_Err2String(err));
         return err;
      }
      // The next extent is reached through the list node. An extent without a node, or the last in
      // the list, ends the walk.
      e = e->node != nullptr && e->node->next != nullptr ? e->node->next->extent : nullptr;
   }
   return DISKLIBERR_SUCCESS;
}

// All ways of writing a descriptor meet here: skip if unchanged, settle the version, then write by
// kind. create and check matter only to the kinds that write text or a package, and areaAlone only
// to the normal and encrypted ones.
DiskLibError WriteAny(Descriptor *d, DiskExtent *first, bool create, bool check,
                      bool areaAlone)
{
   static const char fn[] = "DescriptorWriteInt";
   DISKLIB_DSCPTRLOG(DISKLIB_LOG_VERBOSE, "%s: fileName='%s', changed=%d, directWrite=%d\n", fn,
                     d->fileName != nullptr ? d->fileName : "", d->changed ? 1 : 0,
                     d->directWrite ? 1 : 0);
   if (!d->changed) {
      return DISKLIBERR_SUCCESS;
   }
   // Must run before the text is composed, so that the composed text is built from the settled
   // version.
   DiskLibError err = DescriptorUpdateVersion(d);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                        "%s: Failed to update the descriptor version of %s, %s.\n", fn,
                        d->fileName != nullptr ? d->fileName : "", DiskLib_Err2String(err));
      return err;
   }
   switch (d->kind) {
   case DESC_KIND_NORMAL:
      err = WriteNormal(d, create, check, areaAlone);
      break;
   case DESC_KIND_LEGACY:
      err = WriteLegacyText(d, create, check);
      break;
   case DESC_KIND_LEGACY_COW:
   case DESC_KIND_LEGACY_DUNFS:
   case DESC_KIND_LEGACY_DUNFS_SPARSE:
   case DESC_KIND_LEGACY_DUNFS_RDM:
      err = WriteLegacyEmbedded(d, first);
      break;
   // This kind is refused as an invalid disk, and the descriptor stays marked as changed.
   case DESC_KIND_SPARSE_NO_AREA:
      err = DISKLIBERR_INVALIDDISK;
      break;
   case DESC_KIND_ENCRYPTED:
      err = WriteEncrypted(d, create, check, areaAlone);
      break;
   case DESC_KIND_VHDX:
      /* Nothing here can write a foreign image's own metadata back. */
      err = DISKLIBERR_NOTSUPPORTED;
      break;
   default:
      err = DISKLIBERR_SUCCESS;
      break;
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // Cleared only after success, so a failed write is tried again by the next call instead of
      // being skipped as unchanged.
      d->changed = false;
   }
   return err;
}

}  // namespace

extern "C" {

DiskLibError DescriptorWriteInt(Descriptor *d, DiskExtent *first, bool create, bool check)
{
   return WriteAny(d, first, create, check, false);
}

// The usual write-back: the file must already exist, and a locked file that turns out to hold the
// same text counts as written.
DiskLibError DescriptorWrite(Descriptor *d, DiskExtent *first)
{
   return DescriptorWriteInt(d, first, false, true);
}

// Makes a difference only for an embedded area. A descriptor in a file of its own still goes
// through the synced temporary and rename, or the direct write.
DiskLibError DescriptorWriteAreaAlone(Descriptor *d, DiskExtent *first)
{
   return WriteAny(d, first, false, true, true);
}

// Copies the describing fields, the extent lines and most of the database into a new descriptor
// the caller owns. Lock, object handle, key safes and change-tracking path are not carried over. A
// copy of an encrypted descriptor therefore has no key safe, and writing it fails as read-only
// until one is set.
DiskLibError DescriptorCopyDDB(const Descriptor *d, Descriptor **copyOut)
{
   Descriptor *c = static_cast<Descriptor *>(Util_SafeCalloc(1, sizeof(Descriptor)));
   // The zeroed struct is not enough here, because HoldsLock asks FileIO_IsValid about this field,
   // and file descriptor 0 is a valid number.
   FileIO_Invalidate(&c->lockFile);
   auto dup = [](const char *s) { return s != nullptr ? Util_SafeStrdup(s) : nullptr; };
   c->fileName = dup(d->fileName);
   c->embeddedOffset = d->embeddedOffset;
   c->embeddedSize = d->embeddedSize;
   c->kind = d->kind;
   c->changed = d->changed;
   c->version = d->version;
   c->encoding = d->encoding;
   c->encodingInHeader = d->encodingInHeader;
   c->cid = d->cid;
   c->parentCid = d->parentCid;
   c->keyId = d->keyId;
   c->parentHint = dup(d->parentHint);
   c->createType = d->createType;
   c->numExtents = d->numExtents;
   // Without extents the pointer stays null; loops over numExtents then never touch it.
   if (d->numExtents > 0) {
      c->extents = static_cast<DescriptorExtent *>(
         Util_SafeCalloc((size_t)d->numExtents, sizeof(DescriptorExtent)));
      for (int32_t i = 0; i < d->numExtents; i++) {
         c->extents[i].kind = d->extents[i].kind;
         c->extents[i].access = d->extents[i].access;
         c->extents[i].size = d->extents[i].size;
         c->extents[i].text = dup(d->extents[i].text);
      }
   }
   c->ddb = DDB_Create();
   /* Filters, sidecars and the first-class-disk snapshot keys stay behind. */
   std::vector<const DDBNode *> keep;
   for (const DDBNode *n = d->ddb != nullptr ? d->ddb->head : nullptr; n != nullptr; n = n->next) {
      // The last two tests compare only the prefix, so every snapshot or running-point entry is
      // left out whatever follows in its key.
      if (strcmp(n->key, "KMFilters") == 0 || strcmp(n->key, "sidecars") == 0 ||
          strcmp(n->key, "iofilters") == 0 || strncmp(n->key, "fcd.snap.", 9) == 0 ||
          strncmp(n->key, "fcd.running.point", 17) == 0) {
         continue;
      }
      keep.push_back(n);
   }
   for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
      // The value goes through "%s" because DDB_Set takes a format; a percent sign inside a value
      // would otherwise be read as a conversion.
      DDB_Set(c->ddb, (*it)->key, "%s", (*it)->value);
   }
   *copyOut = c;
   return DISKLIBERR_SUCCESS;
}

// Only answers the question; neither the descriptor nor its extent lines are changed. The first
// extent with a legacy URI decides for the whole descriptor, and later ones are not looked at.
bool DescriptorNeedsUriUpdate(const Descriptor *d)
{
   static const char fn[] = "DescriptorNeedsUriUpdate";
   // Without the backend, or without both of its URI calls, there is nothing to convert with, so
   // the answer is no.
   if (!ObjLib_IsValidBackend(OBJLIB_TYPE_KOVAS)) {
      return false;
   }
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(OBJLIB_TYPE_KOVAS);
   if (ops == nullptr || ops->isLegacyURI == nullptr || ops->updateLegacyURI == nullptr) {
      return false;
   }
   for (int32_t i = 0; i < d->numExtents; i++) {
      char *name = nullptr;
      DiskLibError err = DescriptorExtractExtentName(d->extents[i].text, &name);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Failed to extract extent name for %s: %s\n",
                           fn, d->extents[i].text != nullptr ? d->extents[i].text : "",
                           DiskLib_Err2String(err));
         continue;
      }
      bool legacy = false;
      // A name the backend cannot judge is treated like one that is not legacy, and the search
      // goes on with the next extent.
      if (ops->isLegacyURI(name, &legacy) != OBJLIB_SUCCESS || !legacy) {
         free(name);
         continue;
      }
      char *uri = nullptr;
      ObjLibError oerr = ops->updateLegacyURI(&uri, name, nullptr);
      bool update = false;
      if (oerr != OBJLIB_SUCCESS || uri == nullptr) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_WARNING, "%s: Failed to get new uri for %s: %s\n", fn,
                           name, ObjLib_Err2String(oerr));
      } else {
         // A legacy URI needs updating only if the backend's new form differs from it. When no new
         // form can be had, update stays false and the old name is kept.
         update = strcmp(uri, name) != 0;
      }
      free(uri);
      free(name);
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Legacy kovas uri found, needUpdate: %d.\n", fn,
                        update ? 1 : 0);
      return update;
   }
   return false;
}

DiskLibError DescriptorMove(void)
{
   // Always fails after logging, without touching any file, so callers must be ready for a move
   // that is not supported.
   DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Supported only on Brakk server.\n",
                     "DescriptorMove");
   return DISKLIBERR_NOTSUPPORTED;
}

}  // extern "C"
