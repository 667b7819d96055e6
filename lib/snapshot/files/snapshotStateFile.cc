/*
 * The "Snapshot" group of a state file: the VM's configuration text (with
 * 8192 zero bytes after it, so that a longer text can replace it in
 * place), its NVRAM, its extended configuration and its data-set store.
 *
 * Sizes read from a file bound what is allocated: a configuration or an
 * extended configuration longer than a dictionary file may be plus its
 * padding, or an NVRAM above 20 MiB, is refused as a bad file (DUMPER).
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "checkpointdumper/dumper.h"
#include "config/config.h"
#include "keySafe/keySafe.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "objlib/objlib.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "dictionary/dictionary.h"
#include "encFile/encFile.h"

using snapshotint::kOk;
using snapshotint::Err;

namespace {

// Writes, reads and patches the "Snapshot" group of state files through a Dumper. For a save,
// SnapshotConfigDataGet gathers the VM's files into a SnapshotConfigData, and two item functions
// write it, the texts and NVRAM whole and the data-set store in chunks. SnapshotDumperData reads
// through the same two functions, and SnapshotSetConfig overwrites the configuration text inside
// its existing block. In a SnapshotConfigData a length of -1 marks an absent item. The data-set
// store is held as an open handle that SnapshotConfigDataFree does not close: the chunk writer
// closes it, and a caller that never reaches the writer has to do so itself.
constexpr uint64_t kPadding = 8192;
constexpr uint64_t kChunk = 262144;
// Holds in both directions: SnapshotConfigDataGet passes it when it loads the NVRAM file, so an
// NVRAM it accepts is not refused when the state file is read back.
constexpr uint64_t kMaxNvram = 20971520;
// A save adds the padding to the text, so a text of exactly the largest dictionary size makes a
// block of exactly this size and is still read.
constexpr uint64_t kMaxText = (uint64_t)DICTIONARY_MAX_FILE_SIZE + kPadding;
// Start value for block sizes. A size the dumper leaves unset then exceeds the limits that
// ReadBlock is given.
constexpr uint64_t kAllOnes = ~(uint64_t)0;
/* A state file holds the one group, whose first item is the configuration:
 * the first bytes a save writes. */
constexpr uint32_t kGroups = 1;
// Used to write and to read the item, and also by HeadIsOurs to recognise a stopped save by these
// 7 characters. Changing the name would break all three.
const char kCfgItem[] = "cfgFile";

SnapshotError Logged(const char *fn, SnapshotError err)
{
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   }
   return err;
}

// calloc leaves the pointers null and the store handle 0. The three lengths need -1, since 0
// stands for an item that is present and empty.
SnapshotConfigData *NewData()
{
   SnapshotConfigData *d = static_cast<SnapshotConfigData *>(calloc(1, sizeof *d));
   d->extLength = -1;
   d->nvramLength = -1;
   d->dataSetsLength = -1;
   return d;
}

// Without a ring this succeeds and leaves copy empty, so the callers go on with null keys.
SnapshotError CloneRing(const char *fn, KeySafeUserRing *ring, norvane::OwnedUserRing *copy)
{
   if (ring == nullptr) {
      return kOk;
   }
   KeySafeError kerr = KeySafeUserRing_Clone(ring, norvane::Out(*copy));
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to clone data file key: %s.\n", fn, KeySafe_Err2String(kerr));
      return Err(SNAPSHOT_CRYPTO);
   }
   return kOk;
}

/* Reads a whole block item of at most limit bytes (plus one NUL after it);
 * false when it is missing, too long or short. */
bool ReadBlock(Dumper *d, const char *name, uint64_t limit, uint8_t **out, uint64_t *length,
               bool *tooLong)
{
   *out = nullptr;
   *length = 0;
   if (tooLong != nullptr) {
      *tooLong = false;
   }
   // False with *tooLong false means missing or short; false with *tooLong true means refused.
   // Callers that take a missing item as normal need that difference.
   uint64_t size = kAllOnes;
   if (!Dumper_BeginReadBlock(d, name, -1, -1, &size)) {
      return false;
   }
   if (size > limit) {
      Log("SNAPSHOT: %s: Item '%s' of %lu bytes exceeds %lu.\n", "SnapshotDumperReadBlock",
          name, (unsigned long)size, (unsigned long)limit);
      Dumper_EndReadBlock(d);
      if (tooLong != nullptr) {
         *tooLong = true;
      }
      return false;
   }
   // Cannot overflow: the largest limit passed in is kAllOnes - 1, so size + 1 is at most
   // kAllOnes.
   uint8_t *data = static_cast<uint8_t *>(malloc(size + 1));
   bool ok = Dumper_ReadBlock(d, data, size) == size;
   // Ended first and judged second, so the block is closed after a short read as well.
   ok = Dumper_EndReadBlock(d) && ok;
   if (!ok) {
      free(data);
      return false;
   }
   // Makes the block a C string even when the stored bytes contain no zero, which the strlen calls
   // on the texts depend on.
   data[size] = 0;
   *out = data;
   *length = size;
   return true;
}

// The block is opened with its final size, text and padding together, so both writes have to
// succeed to fill it. A text of 3000 bytes with kPadding gives a block of 11192.
bool WritePadded(Dumper *d, const char *name, const void *data, uint64_t length,
                 uint64_t padding)
{
   if (!Dumper_BeginWriteBlock(d, name, -1, -1, length + padding, 0)) {
      return false;
   }
   // An empty item has nothing to write and its data pointer may be null, so the write is left
   // out.
   bool ok = length == 0 || Dumper_WriteBlock(d, data, length) == length;
   if (ok && padding > 0) {
      std::string zeros(padding, '\0');
      ok = Dumper_WriteBlock(d, zeros.data(), padding) == padding;
   }
   // The block is ended even when a write failed; the result is true if the writes and the ending
   // all worked.
   return Dumper_EndWriteBlock(d) && ok;
}

}  // namespace

extern "C" {

// Handles the configuration, NVRAM and extended configuration inside a "Snapshot" group that the
// caller has already entered. The configuration is written first, and that order matters:
// HeadIsOurs recognises an unfinished save by finding this item at the start of the group.
SnapshotError SnapshotDumperDataWithDumper(Dumper *d, SnapshotConfigData *r, bool save,
                                           bool configOnly)
{
   static const char fn[] = "SnapshotDumperDataWithDumper";
   Dumper_SetNoCompress(d, true);
   SnapshotError result = kOk;
   if (save) {
      if (!WritePadded(d, kCfgItem, r->cfg, r->cfgLength, kPadding)) {
         Log("SNAPSHOT: %s: Failed to %s config file.\n", fn, "dump");
         result = Err(SNAPSHOT_DUMPER);
      }
   } else {
      uint8_t *cfg = nullptr;
      uint64_t length = 0;
      if (!ReadBlock(d, kCfgItem, kMaxText, &cfg, &length, nullptr)) {
         Log("SNAPSHOT: %s: Failed to %s config file.\n", fn, "restore");
         result = Err(SNAPSHOT_DUMPER);
      } else {
         // The one field that is released before it is replaced, so r may arrive with an older
         // text.
         free(r->cfg);
         r->cfg = reinterpret_cast<char *>(cfg);
         // The block includes its padding, so the length is taken up to the first zero: a block of
         // 11192 bytes holding a text of 3000 gives 3000.
         r->cfgLength = strlen(r->cfg);
      }
   }
   // The other items are neither written nor read, and -1 tells whoever gets r that they are not
   // there.
   if (SnapshotIsSuccess(result) && configOnly) {
      r->nvramLength = -1;
      r->extLength = -1;
   } else if (SnapshotIsSuccess(result) && save) {
      // -1 leaves the item out of the file; a length of 0 writes an empty item, so the two can be
      // told apart on reading. NVRAM gets no padding, unlike the two texts.
      if (r->nvramLength != -1 &&
          !WritePadded(d, "nvramFile", r->nvram, (uint64_t)r->nvramLength, 0)) {
         Log("SNAPSHOT: %s: Failed to dump nvram file.\n", fn);
         result = Err(SNAPSHOT_DUMPER);
      }
      if (r->extLength != -1 &&
          !WritePadded(d, "extendedConfigFile", r->ext, (uint64_t)r->extLength, kPadding)) {
         Log("SNAPSHOT: %s: Failed to dump extended config.\n", fn);
         result = Err(SNAPSHOT_DUMPER);
      }
   } else if (SnapshotIsSuccess(result)) {
      uint8_t *data = nullptr;
      uint64_t length = 0;
      bool tooLong = false;
      // The NVRAM is optional: when it cannot be read its length stays at the -1 that r came with,
      // and the read goes on. Just an oversized block fails it.
      if (ReadBlock(d, "nvramFile", kMaxNvram, &data, &length, &tooLong)) {
         r->nvram = data;
         r->nvramLength = (int64_t)length;
      } else if (tooLong) {
         result = Err(SNAPSHOT_DUMPER);
      }
      if (SnapshotIsSuccess(result)) {
         // Follows the same rule as the NVRAM: absent is normal, too long is an error.
         if (ReadBlock(d, "extendedConfigFile", kMaxText, &data, &length, &tooLong)) {
            r->ext = reinterpret_cast<char *>(data);
            // Leaves out the zero padding that the save put after the text.
            r->extLength = (int64_t)strlen(r->ext);
         } else if (tooLong) {
            result = Err(SNAPSHOT_DUMPER);
         }
      }
   }
   // Failures above set result and do not return, so this line is reached on all paths and the
   // dumper is handed back with its setting restored.
   Dumper_SetNoCompress(d, false);
   return result;
}

// Streams the data-set store, so that it never has to be in memory as a whole. On a save it takes
// over r->dataSets and closes the handle whether or not the write worked, then sets it to 0, so
// callers can test the field to see whether it is still theirs to close.
SnapshotError SnapshotDumperDataWithDumperInChunks(SnapshotConfigInfo *info, Dumper *d,
                                                   SnapshotConfigData *r, bool save)
{
   static const char fn[] = "SnapshotDumperDataWithDumperInChunks";
   if (save) {
      // Without a store no item is written at all, and a reader finds it missing.
      if (r->dataSetsLength == -1) {
         return kOk;
      }
      SnapshotError result = kOk;
      uint64_t total = (uint64_t)r->dataSetsLength;
      // The total is fixed before the first chunk, so the chunks have to add up to
      // r->dataSetsLength.
      if (!Dumper_BeginWriteBlock(d, "dataSetsFile", -1, -1, total, 0)) {
         Log("SNAPSHOT: %s: Failed to BeginWriteBlock for datasetsFile\n", fn);
         result = Err(SNAPSHOT_DUMPER);
      } else {
         std::string chunk(kChunk, '\0');
         for (uint64_t offset = 0; offset < total && SnapshotIsSuccess(result);) {
            // The last chunk is cut to what is left: a store of 600000 bytes goes out as 262144,
            // 262144 and 75712.
            uint64_t n = total - offset < kChunk ? total - offset : kChunk;
            result = SnapshotGetFileDataChunk(r->dataSets, offset, n, &chunk[0]);
            if (!SnapshotIsSuccess(result)) {
               Log("SNAPSHOT: %s: Failed to get data from dataSetsFile.\n", fn);
               break;
            }
            if (Dumper_WriteBlock(d, chunk.data(), n) != n) {
               Log("SNAPSHOT: %s: Error to dump block for dataSetsFile @offset:  %ld/%ld\n", fn,
                   (long)offset, (long)total);
               result = Err(SNAPSHOT_DUMPER);
               break;
            }
            offset += n;
         }
         // The block is ended after a failure too, but its own error counts just when nothing
         // failed before, so the first cause is the one returned.
         if (!Dumper_EndWriteBlock(d) && SnapshotIsSuccess(result)) {
            Log("SNAPSHOT: %s: Failed to end dump for dataSetsFile.\n", fn);
            result = Err(SNAPSHOT_DUMPER);
         }
      }
      if (r->dataSets != 0) {
         ObjLibHandle h = r->dataSets;
         ObjLib_Close(&h);
         r->dataSets = 0;
      }
      return result;
   }
   uint64_t size = kAllOnes;
   // A state file without a store is normal and gives success with a length of -1.
   if (!Dumper_BeginReadBlock(d, "dataSetsFile", -1, -1, &size)) {
      r->dataSetsLength = -1;
      return kOk;
   }
   /* Only a revert gives the store a destination (its temporary store,
    * not the VM's own); every other reader reports it absent. */
   r->dataSetsLength = -1;
   SnapshotError result = kOk;
   if (info != nullptr && info->revertDataSetsPath != nullptr) {
      // This call takes the bytes from d itself, so it has to run while the block is open and with
      // the size the block reported.
      result = SnapshotSetFileDataInChunks(info, info->revertDataSetsPath, true, d, size,
                                           nullptr);
      if (SnapshotIsSuccess(result)) {
         // Set after the destination is filled; on a failure or without a destination the length
         // remains -1.
         r->dataSetsLength = (int64_t)size;
      } else {
         Log("SNAPSHOT: %s: Failed to restore dataSetsFile to '%s'.\n", fn,
             info->revertDataSetsPath);
      }
   }
   // Ends the block whether or not its contents were taken out.
   if (!Dumper_EndReadBlock(d) && SnapshotIsSuccess(result)) {
      result = Err(SNAPSHOT_DUMPER);
   }
   return result;
}

namespace {

/* The bytes a state file begins with, as much of them as the checks need. */
constexpr size_t kHeadRoom = 256;
/* The object class state files are made under. */
constexpr uint32_t kObjClassSnapshot = 2;

uint64_t HeadLength()
{
   // The bytes up to the first group, then 2 bytes of tag and the 7 of the item name: 9 bytes past
   // the group's offset. The version is chosen for kGroups groups, so that count has to agree with
   // the one SnapshotDumperSave passes.
   return Dumper_FirstGroupOffset(Dumper_ChooseVersion(true, false, kGroups), kGroups) + 2 +
          (sizeof kCfgItem - 1);
}

/* Whether got bytes of head are a save's: none yet, a dumper's mark, or a
 * save stopped before its end (nothing before the first group, which opens
 * with the configuration block). */
bool HeadIsOurs(const uint8_t *head, uint64_t got)
{
   if (got == 0) {
      return true;   /* made, and killed before its first write */
   }
   // Too short to hold a mark, and no such prefix can be told from a foreign file.
   if (got < 4) {
      return false;
   }
   uint32_t magic;
   // Copied because head is a plain byte buffer with no promise of alignment for a 32-bit read.
   memcpy(&magic, head, sizeof magic);
   // A known mark settles it, whatever follows in the file.
   if (magic == DUMPER_MAGIC_IN_PROGRESS || magic == DUMPER_MAGIC_COMPLETE ||
       magic == DUMPER_MAGIC_COMPLETE_V7 || magic == DUMPER_MAGIC_ABANDONED) {
      return true;
   }
   // From here on the head has no mark. What is still accepted is zeros up to the first group and
   // then the start of the configuration item.
   const size_t nameLength = sizeof kCfgItem - 1;
   // Takes the tag and name lengths off again, which gives the offset of the first group.
   uint64_t start = HeadLength() - 2 - nameLength;
   if (got < HeadLength()) {
      return false;
   }
   // Zeros alone are not enough: a file of nothing but zeros passes this loop, and the item name
   // that is compared below does not match it.
   for (uint64_t i = 0; i < start; i++) {
      if (head[i] != 0) {
         return false;
      }
   }
   // The tag is put together low byte first, so bytes 0x34 0x12 give 0x1234 on any host.
   uint16_t tag = (uint16_t)(head[start] | head[start + 1] << 8);
   // The tag has to announce a block without indices and a name of 7 characters before the name is
   // compared, which is how SnapshotDumperDataWithDumper begins the group.
   return DUMPER_TAG_IS_BLOCK(tag) && DUMPER_TAG_INDICES(tag) == 0 &&
          DUMPER_TAG_NAMELEN(tag) == nameLength &&
          memcmp(head + start + 2, kCfgItem, nameLength) == 0;
}

/* The head of the file as the object library reads it with keys (an
 * encrypted VM's state file is made that way); false when it does not open
 * with them.  The open follows no link and never waits. */
bool ReadKeyedHead(const char *path, KeySafeUserRing *keys, uint8_t *head, uint64_t *got)
{
   ObjLibObjParams p = {};
   p.path = path;
   p.openFlags = FILEIO_ACCESS_READ | FILEIO_ACCESS_NONBLOCK | FILEIO_ACCESS_NOFOLLOW;
   p.openAction = FILEIO_ACTION_OPEN_EXISTING;
   p.keyRing = keys;
   p.objClass = kObjClassSnapshot;
   ObjLibHandle handle = 0;
   if (ObjLib_Open(&p, &handle) != OBJLIB_SUCCESS) {
      return false;
   }
   uint64_t size = 0;
   bool ok = ObjLib_GetSize(handle, &size) == OBJLIB_SUCCESS;
   *got = size < HeadLength() ? size : HeadLength();
   // *got is the smaller of the file size and HeadLength(), so a short file is not read past its
   // end and an empty one is not read at all. head needs room for HeadLength() bytes, which
   // SnapshotStateFileIsOurs has checked before.
   ok = ok && (*got == 0 || ObjLib_ReadSync(handle, head, *got, 0) == OBJLIB_SUCCESS);
   ObjLib_Close(&handle);
   return ok;
}

/* The encrypted file stores each block as it fills but rewrites its header,
 * made with the file and recording no bytes, only when it is flushed or
 * closed: a save killed in between leaves that header in front of stored
 * blocks, which the open refuses as cut.  Only a writer holding the key can
 * make a header that verifies under it. */
bool KeyedSaveStoppedAfterItsFirstBlocks(const char *path, CryptoKey *dataKey)
{
   uint64_t length = 0;
   uint64_t size = 0;
   // The null test comes first because the header check needs a key. A recorded length of 0
   // together with a file larger than the header is the mark of a save that stored blocks and
   // never closed.
   return dataKey != nullptr &&
          EncFile_CheckHeader(path, dataKey, &length, &size) == ENCFILE_SUCCESS && length == 0 &&
          size > ENCFILE_HEADER_SIZE;
}

}  // namespace

// Tells whether a file was made by a state file save, finished or not. Three tests run in turn:
// the bytes as they lie on disk, the head as read with the keys, and the encrypted file's header
// under the data key. A path that does not open, or is no regular file, gives false.
bool SnapshotStateFileIsOurs(const char *path, KeySafeUserRing *keys, CryptoKey *dataKey)
{
   // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW makes it
   // fail when the last component is a symbolic link.
   int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   uint8_t head[kHeadRoom] = {};
   struct stat st;
   ssize_t got = -1;
   // The type is taken from the open descriptor, so it belongs to the very file that is read. If
   // the head would not fit the buffer, got stays -1 and the answer is false.
   if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && HeadLength() <= sizeof head) {
      // A file shorter than the head gives fewer bytes, and HeadIsOurs judges by that count.
      got = pread(fd, head, HeadLength(), 0);
   }
   close(fd);
   if (got < 0) {
      return false;
   }
   if (HeadIsOurs(head, (uint64_t)got)) {
      return true;
   }
   /* An encrypted VM's save is ciphertext on disk: its bytes are judged as
    * the save wrote them. */
   uint64_t plain = 0;
   // Once the file opens with the keys, the decrypted head decides and the header test below is
   // not tried.
   if (keys != nullptr && ReadKeyedHead(path, keys, head, &plain)) {
      return HeadIsOurs(head, plain);
   }
   return KeyedSaveStoppedAfterItsFirstBlocks(path, dataKey);
}

// With an info the dumper opens files through SnapshotDumperOpenFromInfo and ring is ignored,
// which is why callers that have an info pass a null ring. The ring counts just for files used
// without a VM.
Dumper *SnapshotDumperCreate(SnapshotConfigInfo *info, KeySafeUserRing *ring)
{
   if (info != nullptr) {
      return Dumper_Create(SnapshotDumperOpenFromInfo, info, 8192);
   }
   return Dumper_Create(nullptr, ring, 8192);
}

// Writes a complete state file. If it fails before the chunk writer is reached, r->dataSets is
// still open and the caller closes it.
SnapshotError SnapshotDumperSave(SnapshotConfigInfo *info, Dumper *d, const char *path,
                                 SnapshotConfigData *r, bool configOnly)
{
   static const char fn[] = "SnapshotDumperData";
   if (!Dumper_BeginSaveDefault(d, kGroups, path)) {
      Log("SNAPSHOT: %s: Failed to initiate checkpoint save to '%s'.\n", fn, path);
      return Err(SNAPSHOT_DUMPER);
   }
   SnapshotError result = kOk;
   if (!Dumper_BeginGroup(d, "Snapshot")) {
      Log("SNAPSHOT: %s: Failed to save Snapshot group.\n", fn);
      result = Err(SNAPSHOT_DUMPER);
   }
   if (SnapshotIsSuccess(result)) {
      // The configuration goes before the data-set store, and the second step is skipped once the
      // first has failed.
      result = SnapshotDumperDataWithDumper(d, r, true, configOnly);
   }
   if (SnapshotIsSuccess(result) && !configOnly) {
      result = SnapshotDumperDataWithDumperInChunks(info, d, r, true);
   }
   if (SnapshotIsSuccess(result) && !Dumper_EndGroup(d, "Snapshot", nullptr)) {
      result = Err(SNAPSHOT_DUMPER);
   }
   // Has to come before Dumper_EndSave, so that the dumper knows whether the contents hold when it
   // finishes the file.
   Dumper_SetSaveValid(d, SnapshotIsSuccess(result));
   // Called after a failed write too, since the save was begun. Its outcome can turn a success
   // into an error but does not replace an earlier one.
   bool ended = Dumper_EndSave(d, SnapshotIsSuccess(result) ? 1 : 0);
   if (SnapshotIsSuccess(result) && (!ended || Dumper_HasError(d))) {
      result = Err(SNAPSHOT_DUMPER);
   }
   return result;
}

// Saves or reads one state file. For a read, r must come with null pointers and lengths of -1, as
// NewData makes it, because an item missing from the file leaves its length as it was.
// acceptInProgress plays no part in a save.
SnapshotError SnapshotDumperData(SnapshotConfigInfo *info, const char *path,
                                 KeySafeUserRing *ring, SnapshotConfigData *r, bool save,
                                 bool configOnly, bool acceptInProgress)
{
   static const char fn[] = "SnapshotDumperData";
   norvane::OwnedDumper h(SnapshotDumperCreate(info, ring));
   Dumper *d = h.get();
   if (save) {
      return SnapshotDumperSave(info, d, path, r, configOnly);
   }
   DumperError derr = Dumper_BeginRestoreEx(d, path, false, acceptInProgress);
   if (derr != DUMPER_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to initiate checkpoint restore to '%s': %s.\n", fn, path,
          Dumper_ErrToString(derr));
      return Err(SNAPSHOT_DUMPER);
   }
   SnapshotError result = kOk;
   if (!Dumper_RestoreGroup(d, "Snapshot")) {
      Log("SNAPSHOT: %s: Failed to checkpoint restore Snapshot group.\n", fn);
      result = Err(SNAPSHOT_DUMPER);
   }
   if (SnapshotIsSuccess(result)) {
      result = SnapshotDumperDataWithDumper(d, r, false, configOnly);
   }
   if (SnapshotIsSuccess(result) && !configOnly) {
      result = SnapshotDumperDataWithDumperInChunks(info, d, r, false);
   }
   // The group is left in the normal way just after success, while the restore itself is ended in
   // both cases below.
   if (SnapshotIsSuccess(result)) {
      Dumper_EndRestoreGroup(d, "Snapshot");
   }
   if (!Dumper_EndRestore(d, false) && SnapshotIsSuccess(result)) {
      result = Err(SNAPSHOT_DUMPER);
   }
   return result;
}

// Collects what a save needs: the configuration as text, NVRAM and extended configuration in
// memory, the data-set store as an open handle. Just the configuration is required. On success the
// caller frees *out and sees to the handle; on failure *out stays null.
SnapshotError SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData **out)
{
   static const char fn[] = "SnapshotConfigDataGet";
   *out = nullptr;
   SnapshotConfigData *r = NewData();
   size_t size = 0;
   SnapshotError err = SnapshotGetDictData(info->cfgPath, info->keyLocator, info->authKeys,
                                           &r->cfg, &size);
   /* The rendered size counts the text's NUL; the item holds the text. */
   r->cfgLength = r->cfg != nullptr ? strlen(r->cfg) : 0;
   (void)size;
   if (SnapshotIsSuccess(err) && info->nvramPath != nullptr) {
      void *nvram = nullptr;
      int64_t length = -1;
      // An NVRAM that cannot be loaded, or exceeds the limit, is left out: its length stays -1,
      // and err is not touched.
      if (SnapshotIsSuccess(SnapshotGetFileData(info->nvramPath, info->databaseKeys, false,
                                                (int64_t)kMaxNvram, &nvram, &length))) {
         r->nvram = static_cast<uint8_t *>(nvram);
         r->nvramLength = length;
      }
   }
   if (SnapshotIsSuccess(err) && info->extendedConfigPath != nullptr) {
      void *ext = nullptr;
      int64_t length = -1;
      err = SnapshotGetFileData(info->extendedConfigPath, nullptr, true, 0, &ext, &length);
      if (SnapshotIsSuccess(err)) {
         r->ext = static_cast<char *>(ext);
         // Differs from the NVRAM: a file that does not exist is fine, but any other error fails
         // the whole collection.
         r->extLength = length;
      } else if (err.code == SNAPSHOT_NOTFOUND) {
         err = kOk;
      }
   }
   if (SnapshotIsSuccess(err) && info->diskStorePath != nullptr) {
      int64_t entries = Config_GetLong(104857600, "dataSets.maxEntriesSize");
      // Three times the configured entry size, plus a fixed allowance when the VM has database
      // keys. With the default of 104857600 the limit is 314572800, or 415236096 with keys.
      int64_t limit = 3 * entries + (info->databaseKeys != nullptr ? 100663296 : 0);
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 7),
                "SNAPSHOT: %s: maxDataSetsEntriesSize set to %lu\n", fn, (unsigned long)entries);
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 7), "SNAPSHOT: %s: maxDataSetsFileSize set to %lu\n",
                fn, (unsigned long)limit);
      ObjLibHandle handle = 0;
      int64_t length = -1;
      // Gives an open handle and the length instead of the contents, since
      // SnapshotDumperDataWithDumperInChunks reads the store piece by piece.
      err = SnapshotGetFileContext(info->diskStorePath, nullptr, true, limit, &handle, &length);
      if (SnapshotIsSuccess(err)) {
         r->dataSets = handle;
         r->dataSetsLength = length;
      } else if (err.code == SNAPSHOT_NOTFOUND) {
         err = kOk;
      }
   }
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
      if (r->dataSets != 0) {
         ObjLibHandle h = r->dataSets;
         ObjLib_Close(&h);
      }
      SnapshotConfigDataFree(r);
      return err;
   }
   *out = r;
   return kOk;
}

// Reads the data of snapshot uid from its state file. If out is given, it is null after any
// failure; on success the caller owns the result and releases it with SnapshotConfigDataFree. A
// uid of 0 is refused.
SnapshotError SnapshotGetConfigData(const char *cfgPath, KeyLocatorState *klState,
                            KeySafeUserRing *ring, int32_t uid, bool configOnly,
                            SnapshotConfigData **out)
{
   static const char fn[] = "SnapshotGetConfigData";
   if (out != nullptr) {
      *out = nullptr;
   }
   if (uid == 0 || out == nullptr || cfgPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, uid);
   char *state = nullptr;
   if (node == nullptr) {
      Log("SNAPSHOT: %s: Couldn't find snapshot with UID %d.\n", fn, uid);
      err = Err(SNAPSHOT_UNKNOWNUID);
   } else if (node->fileName == nullptr || !SnapshotFindFile(info, node->fileName, &state)) {
      Log("SNAPSHOT: %s: Couldn't find snapshot file '%s'.\n", fn,
          node->fileName != nullptr ? node->fileName : "");
      err = Err(SNAPSHOT_NOTFOUND);
   } else {
      SnapshotConfigData *r = NewData();
      // Files still being written are not accepted here, and the keys come from info, hence the
      // null ring.
      err = SnapshotDumperData(info, state, nullptr, r, false, configOnly, false);
      if (SnapshotIsSuccess(err)) {
         *out = r;
      } else {
         SnapshotConfigDataFree(r);
      }
   }
   free(state);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

// Replaces the configuration text inside an existing state file without changing the size of its
// block or moving any other item. The write goes straight into the file, so unlike a dictionary
// write it has no temporary to fall back on.
SnapshotError SnapshotSetConfig(SnapshotConfigInfo *info, const char *path, KeySafeUserRing *ring,
                        bool acceptInProgress, const char *text)
{
   static const char fn[] = "SnapshotSetConfig";
   norvane::OwnedDumper h(SnapshotDumperCreate(info, ring));
   Dumper *d = h.get();
   // Passes true where the readers pass false, because the block is changed in place below.
   DumperError derr = Dumper_BeginRestoreEx(d, path, true, acceptInProgress);
   if (derr != DUMPER_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to initiate checkpoint restore to '%s': %s.\n", fn, path,
          Dumper_ErrToString(derr));
      return Err(SNAPSHOT_DUMPER);
   }
   SnapshotError result = kOk;
   uint64_t length = strlen(text);
   uint64_t size = kAllOnes;
   if (!Dumper_RestoreGroup(d, "Snapshot")) {
      result = Err(SNAPSHOT_DUMPER);
   } else if (!Dumper_BeginReadBlock(d, kCfgItem, -1, -1, &size)) {
      result = Err(SNAPSHOT_DUMPER);
   } else {
      // With a block of 11192 bytes a text of 12000 is refused before anything is written. A text
      // that fills the block exactly is allowed: it leaves no zero behind it, but ReadBlock adds
      // its own on reading.
      if (size < length) {
         Log("SNAPSHOT: %s: %lu bytes of configuration do not fit the %lu of '%s'.\n", fn,
             (unsigned long)length, (unsigned long)size, path);
         result = Err(SNAPSHOT_DUMPER);
      } else {
         bool ok = Dumper_WriteBlockInPlace(d, text, length) == length || length == 0;
         // The rest of the block is zeroed so that no tail of a longer old text stays behind the
         // new one, and so that strlen finds the end on reading. One buffer of at most kChunk
         // bytes serves the whole rest.
         std::string zeros(size - length < kChunk ? size - length : kChunk, '\0');
         // For a text of 5000 bytes in a block of 11192, one pass writes 6192 zeros. When the text
         // fills the block, left starts at 0 and the loop does not run.
         for (uint64_t left = size - length; ok && left > 0;) {
            uint64_t n = left < zeros.size() ? left : zeros.size();
            ok = Dumper_WriteBlockInPlace(d, zeros.data(), n) == n;
            left -= n;
         }
         // Asks the dumper as well, since an error may be recorded there although the byte counts
         // agreed.
         if (!ok || Dumper_HasError(d)) {
            result = Err(SNAPSHOT_DUMPER);
         }
      }
      // The block and the group are ended after a refusal too, so that the restore can be closed
      // below.
      Dumper_EndReadBlock(d);
      Dumper_EndRestoreGroup(d, "Snapshot");
   }
   if (!Dumper_EndRestore(d, false) && SnapshotIsSuccess(result)) {
      result = Err(SNAPSHOT_DUMPER);
   }
   return result;
}

}  // extern "C"

namespace {

/* Copies one item of the open group out to a new file. */
SnapshotError GetFileFromTqsnFile(Dumper *d, const char *path, const char *out,
                                  KeySafeUserRing *ring, bool isNvram, ObjLibError *objErr)
{
   static const char fn[] = "SnapshotGetFileFromTqsnFile";
   *objErr = OBJLIB_SUCCESS;
   const char *item = isNvram ? "nvramFile" : "dataSetsFile";
   uint8_t *data = nullptr;
   uint64_t length = 0;
   bool tooLong = false;
   if (!ReadBlock(d, item, isNvram ? kMaxNvram : kAllOnes - 1, &data, &length, &tooLong)) {
      Log("SNAPSHOT: %s: Failed to read '%s' content from '%s'.\n", fn, item, path);
      // An oversized item means a bad state file. Otherwise the code names the item that could not
      // be read, which lets callers tell a file without NVRAM from one without a data-set store.
      if (tooLong) {
         return Err(SNAPSHOT_DUMPER);
      }
      return Err(isNvram ? SNAPSHOT_NONVRAM : SNAPSHOT_NODSD);
   }
   ObjLibHandle h = 0;
   // Replaces an existing file at out, and makes a new one readable and writable by its owner
   // alone.
   ObjLibError err = ObjLib_CreateSimple(out, FILEIO_ACTION_CREATE_OR_TRUNCATE,
                                         FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, 0600, 2,
                                         OBJLIB_ALLOC_THIN, ring, &h);
   if (err != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to create '%s': %s.\n", fn, out, ObjLib_Err2String(err));
   } else {
      // An empty item still leaves an empty file behind.
      err = length > 0 ? ObjLib_WriteSync(h, data, length, 0) : (ObjLibError)OBJLIB_SUCCESS;
      if (err != OBJLIB_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to write '%s' content to '%s': %s.\n", fn, item, out,
             ObjLib_Err2String(err));
      }
      ObjLibError cerr = ObjLib_Close(&h);
      if (cerr != OBJLIB_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to close '%s': %s.\n", fn, out, ObjLib_Err2String(cerr));
         // The close error counts just if the write went well, so the first failure is the one
         // reported.
         if (err == OBJLIB_SUCCESS) {
            err = cerr;
         }
      }
   }
   free(data);
   *objErr = err;
   // kOk means that the item was read from the state file. Trouble with the new file is reported
   // through *objErr, so the caller has to check both.
   return kOk;
}

}  // namespace

extern "C" {

// Accepts null. It does not close data->dataSets, so a handle that is still open has to be closed
// before this call.
void SnapshotConfigDataFree(SnapshotConfigData *data)
{
   if (data == nullptr) {
      return;
   }
   free(data->cfg);
   free(data->ext);
   free(data->nvram);
   free(data);
}

// Writes the VM's current data into a dumper the caller owns, which must already be in the middle
// of a save with the group entered; neither is begun or ended here. It is refused outside
// SnapshotConfigMode().
SnapshotError Snapshot_DumpConfigData(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, Dumper *dumper)
{
   static const char fn[] = "Snapshot_DumpConfigData";
   if (!SnapshotConfigMode() || cfgPath == nullptr || dumper == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, true, true, 0, false,
                                               &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   SnapshotConfigData *r = nullptr;
   err = SnapshotConfigDataGet(info, &r);
   if (SnapshotIsSuccess(err)) {
      err = SnapshotDumperDataWithDumper(dumper, r, true, false);
      if (SnapshotIsSuccess(err)) {
         err = SnapshotDumperDataWithDumperInChunks(info, dumper, r, true);
      } else if (r->dataSets != 0) {
         ObjLibHandle h = r->dataSets;
         ObjLib_Close(&h);
      }
   }
   SnapshotConfigDataFree(r);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

// Gives the configuration text of snapshot uid as a heap string for the caller to free.
SnapshotError Snapshot_GetConfigData(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid, char **text)
{
   if (text == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   *text = nullptr;
   SnapshotConfigData *r = nullptr;
   SnapshotError err = SnapshotGetConfigData(cfgPath, klState, ring, uid, true, &r);
   if (SnapshotIsSuccess(err)) {
      *text = r->cfg;
      // Ownership moves to *text; without clearing the field the next line would free the string
      // just handed out.
      r->cfg = nullptr;
      SnapshotConfigDataFree(r);
   }
   return err;
}

// The full form: NVRAM and extended configuration come along with the text, and the caller
// releases the result with SnapshotConfigDataFree.
SnapshotError Snapshot_GetConfigDataEx(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, int32_t uid,
                                       SnapshotConfigData **data)
{
   return SnapshotGetConfigData(cfgPath, klState, ring, uid, false, data);
}

// Reads the text from a state file by its path alone, with no VM configuration involved, so the
// keys come from ring. The caller frees *text, which stays null on failure.
SnapshotError Snapshot_GetConfigFromFile(const char *stateFile, KeySafeUserRing *ring,
                                         char **text)
{
   static const char fn[] = "Snapshot_GetConfigFromFile";
   if (stateFile == nullptr || text == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   *text = nullptr;
   norvane::OwnedUserRing copy;
   SnapshotError err = CloneRing(fn, ring, &copy);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   SnapshotConfigData *r = NewData();
   err = SnapshotDumperData(nullptr, stateFile, copy.get(), r, false, true, false);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to get config: %s.\n", fn, Snapshot_Err2String(err));
   } else {
      *text = r->cfg;
      // The string now belongs to the caller, so the free below must not see it.
      r->cfg = nullptr;
   }
   SnapshotConfigDataFree(r);
   return err;
}

// Replaces the configuration text kept with snapshot uid. The new text has to fit the block in the
// state file, as SnapshotSetConfig requires.
SnapshotError Snapshot_SetConfig(const char *cfgPath, KeyLocatorState *klState,
                                 KeySafeUserRing *ring, int32_t uid, const char *text)
{
   static const char fn[] = "Snapshot_SetConfig";
   // Checked ahead of the arguments: while a snapshot is uncommitted no state file is changed,
   // however valid the call is.
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (uid == 0 || text == nullptr || cfgPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, klState, ring, 2, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, uid);
   char *state = nullptr;
   if (node == nullptr) {
      err = Err(SNAPSHOT_UNKNOWNUID);
   } else if (node->fileName == nullptr || !SnapshotFindFile(info, node->fileName, &state)) {
      err = Err(SNAPSHOT_NOTFOUND);
   } else {
      // The file must be a finished one, since in-progress files are not accepted here.
      err = Logged(fn, SnapshotSetConfig(info, state, nullptr, false, text));
   }
   free(state);
   SnapshotConfigInfoFree(info);
   return err;
}

// The counterpart of Snapshot_GetConfigFromFile: it works on a path with the caller's keys and
// obeys the same uncommitted check as Snapshot_SetConfig.
SnapshotError Snapshot_SetConfigToFile(const char *stateFile, KeySafeUserRing *ring,
                                       const char *text)
{
   static const char fn[] = "Snapshot_SetConfigToFile";
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (stateFile == nullptr || text == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   norvane::OwnedUserRing copy;
   SnapshotError err = CloneRing(fn, ring, &copy);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   err = SnapshotSetConfig(nullptr, stateFile, copy.get(), false, text);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to set config: %s.\n", fn, Snapshot_Err2String(err));
   }
   return err;
}

// Extracts NVRAM, data-set store or both into new files. nvramOut is required even when just the
// store is wanted, because the store's file name is derived from it.
SnapshotError Snapshot_GetFilesFromTqsnFile(const char *stateFile, KeySafeUserRing *ring,
                                            const char *nvramOut, bool extractNvram,
                                            bool extractDataSets)
{
   static const char fn[] = "Snapshot_GetFilesFromTqsnFile";
   if (stateFile == nullptr || nvramOut == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   norvane::OwnedUserRing copy;
   SnapshotError err = CloneRing(fn, ring, &copy);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   norvane::OwnedDumper h(Dumper_Create(nullptr, copy.get(), 8192));
   Dumper *d = h.get();
   DumperError derr = Dumper_BeginRestore(d, stateFile, false);
   if (derr != DUMPER_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to open '%s': %s.\n", fn, stateFile, Dumper_ErrToString(derr));
      return Err(SNAPSHOT_DUMPER);
   }
   if (!Dumper_RestoreGroup(d, "Snapshot")) {
      Log("SNAPSHOT: %s: Failed to find snapshot in '%s'.\n", fn, stateFile);
      Dumper_EndRestore(d, false);
      return Err(SNAPSHOT_DUMPER);
   }
   SnapshotError result = kOk;
   ObjLibError objErr = OBJLIB_SUCCESS;
   if (extractNvram) {
      result = GetFileFromTqsnFile(d, stateFile, nvramOut, copy.get(), true, &objErr);
      // Just a failure to write the output stops the second extraction. A state file without NVRAM
      // sets result but leaves objErr at success, so the store is still extracted.
      if (objErr != OBJLIB_SUCCESS && extractDataSets) {
         Log("SNAPSHOT: %s: Skipping the .dsd extraction due to nvram extraction failure.\n",
             fn);
      }
   }
   if (extractDataSets && objErr == OBJLIB_SUCCESS) {
      std::string out = nvramOut;
      size_t n = out.size();
      // The 6 characters of ".nvram" are replaced, so "/x/vm.nvram" gives "/x/vm.dsd".
      if (n >= 6 && out.compare(n - 6, 6, ".nvram") == 0) {
         out.replace(n - 6, 6, ".dsd");
      }
      // The store's file is created with no keys, whereas the NVRAM file above gets the cloned
      // ring.
      SnapshotError dsd = GetFileFromTqsnFile(d, stateFile, out.c_str(), nullptr, false, &objErr);
      // When both were asked for, the result is that of the NVRAM; a store missing from the state
      // file then shows in the log and not in the return value.
      if (!extractNvram) {
         result = dsd;
      }
   }
   Dumper_EndRestoreGroup(d, "Snapshot");
   // Errors are ranked: a failed end of the restore comes first, then a failed output file, then
   // what reading the items gave.
   if (!Dumper_EndRestore(d, false)) {
      Log("SNAPSHOT: %s: Failed to end restore from '%s'.\n", fn, stateFile);
      return SnapshotMakeError(SNAPSHOT_OBJLIB, 9);
   }
   if (objErr != OBJLIB_SUCCESS) {
      return SnapshotMakeObjLibError(objErr);
   }
   return result;
}

// The answer is in the code: kOk when the state file has a data-set store, SNAPSHOT_NODSD when it
// has none, and other codes when the file could not be examined.
SnapshotError Snapshot_IncludesDataSets(const char *stateFile, KeySafeUserRing *ring)
{
   static const char fn[] = "Snapshot_IncludesDataSets";
   if (stateFile == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   norvane::OwnedUserRing copy;
   SnapshotError err = CloneRing(fn, ring, &copy);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   norvane::OwnedDumper h(Dumper_Create(nullptr, copy.get(), 8192));
   Dumper *d = h.get();
   if (Dumper_BeginRestore(d, stateFile, false) != DUMPER_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to open '%s'.\n", fn, stateFile);
      return Err(SNAPSHOT_DUMPER);
   }
   SnapshotError result = kOk;
   if (!Dumper_RestoreGroup(d, "Snapshot")) {
      result = Err(SNAPSHOT_DUMPER);
   } else {
      uint64_t size = kAllOnes;
      // Opening the block is enough to know that the item exists; it is ended at once without
      // reading its contents.
      if (!Dumper_BeginReadBlock(d, "dataSetsFile", -1, -1, &size)) {
         result = Err(SNAPSHOT_NODSD);
      } else if (!Dumper_EndReadBlock(d)) {
         result = Err(SNAPSHOT_DUMPER);
      }
      Dumper_EndRestoreGroup(d, "Snapshot");
   }
   if (!Dumper_EndRestore(d, false)) {
      Log("SNAPSHOT: %s: Failed to end restore from '%s'.\n", fn, stateFile);
      return Err(SNAPSHOT_DUMPER);
   }
   return result;
}

// Builds a state file from a given configuration and NVRAM file, with the rest (extended
// configuration, data-set store, keys) taken from the VM at cfgPath. Without an nvramFile the
// result carries no NVRAM.
SnapshotError Snapshot_CreateTqsnFile(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, const char *cfgFile,
                                      const char *nvramFile, const char *output)
{
   static const char fn[] = "Snapshot_CreateTqsnFile";
   if (cfgPath == nullptr || cfgFile == nullptr || output == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, true, 0, false,
                                               &info);
   if (!SnapshotIsSuccess(err)) {
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 2),
                "SNAPSHOT: %s: Snapshot get config info failed on %s: %s.\n", fn, cfgPath,
                Snapshot_Err2String(err));
      return err;
   }
   // The VM's own paths in this info are swapped for the given files, so SnapshotConfigDataGet
   // picks those up unchanged. The new values are heap copies because SnapshotConfigInfoFree is
   // left to release them.
   free(info->cfgPath);
   info->cfgPath = strdup(cfgFile);
   free(info->nvramPath);
   info->nvramPath = nvramFile != nullptr ? strdup(nvramFile) : nullptr;
   SnapshotConfigData *r = nullptr;
   err = SnapshotConfigDataGet(info, &r);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Snapshot get config data failed on %s: %s.\n", fn, cfgFile,
          Snapshot_Err2String(err));
   } else {
      err = SnapshotDumperData(info, output, nullptr, r, true, false, false);
      // A failed save must not leave a partial state file, so the output is removed.
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: Failed to dump config data to file %s: %s.\n", fn, output,
             Snapshot_Err2String(err));
         (void)FileDir_UnlinkPath(output);
      }
      // Not 0 just when the save ended before the chunk writer took the handle over.
      if (r->dataSets != 0) {
         ObjLibHandle h = r->dataSets;
         ObjLib_Close(&h);
      }
   }
   SnapshotConfigDataFree(r);
   SnapshotConfigInfoFree(info);
   return err;
}

}  // extern "C"
