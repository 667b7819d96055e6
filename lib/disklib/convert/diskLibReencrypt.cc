// Re-encryption of one disk into a temporary beside it, and the commit and
// abort that finish it.  The source is only read until the commit; every
// failure before the commit deletes what was made.
#include "disklib/convert/diskLibReencrypt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/chains/chain.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/maint/diskLibCopyData.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibInt.h"
#include "disklib/maint/diskLibMaint.h"
#include "disklib/handle/diskLibMisc.h"
#include "disklib/handle/diskLibSize.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "datastruct/bitvector.h"
#include "core/panic.h"
#include "core/scopeGuard.h"

// Carries the same prefix as the migration code, so re-encryption messages appear in the log as
// DISKLIB-MIGRATE lines.
#define MIGRATELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-MIGRATE   : " fmt, ##__VA_ARGS__)

namespace {

// Without DISKLIB_OPEN_PARENT only the disk's own link is opened, enough for its type and
// capacity. kOpenChain adds the parents. kOpenSource drops DISKLIB_OPEN_NOIO, because data is read
// through it, and takes the lock for the time of the copy.
constexpr uint32_t kOpenInfo = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;               /* 5 */
constexpr uint32_t kOpenChain = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY;
constexpr uint32_t kOpenSource = DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK;

/* Deleting something that is not there is no failure. */
bool IsAbsent(DiskLibError err)
{
   // A missing file can be reported in two ways: by the library's own code, or as a system error
   // that carries errno above the low 8 bits. With ENOENT equal to 2, the second form has 2 left
   // after the shift.
   uint32_t code = DISKLIB_ERROR_CODE(err);
   return code == DISKLIBERR_FILENOTFOUND ||
          (code == DISKLIBERR_SYSTEM && ((uint32_t)err >> 8) == ENOENT);
}

// Releases memory only and never touches a disk. It also takes a token that was filled only in
// part, as happens when cloning a ring fails in DiskLib_ReencryptStart.
void FreeToken(DiskLibReencryptToken *token)
{
   if (token == nullptr) {
      return;
   }
   KeySafeUserRing_Destroy(token->newRing);
   KeySafeUserRing_Destroy(token->oldRing);
   free(token->sourcePath);
   free(token->tempPath);
   free(token);
}

/* What the source looks like and what the temporary should become. */
struct Shape {
   uint64_t capacity = 0;
   uint32_t adapterType = 0;
   uint32_t compression = 0;
   bool monolithic = false;
   bool preallocated = false;
   bool isChild = false;
   ObjLibExtParams *objParams = nullptr;   /* owned copy */
};

// Opens the disk twice: first its own link for type, capacity and parentage, then the whole chain
// for the adapter type. A target changes layout and compression but not capacity, so the target's
// own capacity value is ignored. On failure shape->objParams may already be set; the caller frees
// it.
DiskLibError ReadShape(const char *path, KeySafeUserRing *oldRing,
                       const DiskLibCreateParam *target, Shape *shape, const char **reason)
{
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_OpenWithInfo(path, kOpenInfo, oldRing, &h, &info);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't open disk and get info";
      return err;
   }
   DiskLibCreateType type = info->createType;
   shape->monolithic = DiskLib_CreateTypeIsMonolithic(type);
   shape->preallocated = DiskLib_CreateTypeIsPreallocated(type);
   shape->capacity = info->capacity;
   shape->compression = info->compressAlgorithm;
   shape->isChild = info->parentContentId != 0xffffffffu;
   // Copied because DiskLib_FreeInfo releases the original a few lines below. A failed copy is
   // only noted in err here, so that info and the handle are still released before the return.
   if (info->objParams != nullptr &&
       ObjLib_CopyExtParams(info->objParams, &shape->objParams) != 0) {
      err = DISKLIBERR_INVAL;
      *reason = "Couldn't copy object parameters";
   }
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (target != nullptr) {
      shape->monolithic = DiskLib_CreateTypeIsMonolithic(target->createType);
      shape->preallocated = DiskLib_CreateTypeIsPreallocated(target->createType);
      if (target->createType == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE ||
          target->createType == DISKLIB_CREATETYPE_2GB_SPARSE) {
         // Other target types leave the source's compression in place, which FillParams uses for
         // sparse targets only. FillParams never produces the stream-optimized type, so for such a
         // target the compression value set here is what carries over.
         shape->compression = (uint32_t)target->u.sparse.compressionAlgorithm;
      } else if (target->createType == DISKLIB_CREATETYPE_STREAM_OPTIMIZED) {
         shape->compression = 1;
      }
   }
   /* A child holds only what was written below it: it stays thin. */
   if (shape->isChild) {
      // Must come after the target's choice: a child stays sparse even when a flat target was
      // asked for.
      shape->preallocated = false;
   }

   err = DiskLib_Open(path, kOpenChain, oldRing, &h);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't open file";
      return err;
   }
   err = DiskLib_GetAdapterType(h, &shape->adapterType);
   DiskLib_Close(h);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't get adapter type";
   }
   return err;
}

/* The temporary's create parameters; they own their texts and objParams. */
void FillParams(const char *path, const std::string &temp, const DiskLibCryptoParam *crypto,
                Shape *shape, DiskLibCreateParam *p)
{
   memset(p, 0, sizeof *p);
   p->adapterType = shape->adapterType;
   p->permHintFile = strdup(path);
   p->fileName = strdup(temp.c_str());
   // Borrowed from the caller, unlike the texts. It has to be set back to null before
   // DiskLib_FreeCreateParam runs.
   p->cryptoParams = const_cast<DiskLibCryptoParam *>(crypto);
   p->objParams = shape->objParams;
   // Ownership moves to p. The null keeps the scope guard in DiskLib_ReencryptStart from freeing
   // the same object again.
   shape->objParams = nullptr;
   // Two flags select one of four types: monolithic and preallocated gives monolithic flat,
   // preallocated alone gives 2GB flat, monolithic alone gives monolithic sparse, neither gives
   // 2GB sparse. A source or target of another type ends up as one of these.
   if (shape->monolithic && shape->preallocated) {
      p->createType = DISKLIB_CREATETYPE_MONOLITHIC_FLAT;
      p->u.monoFlat.capacity = shape->capacity;
      p->u.monoFlat.allocateType = 1;
   } else if (shape->preallocated) {
      p->createType = DISKLIB_CREATETYPE_2GB_FLAT;
      p->u.splitFlat.capacity = shape->capacity;
      p->u.splitFlat.preallocate = false;
   } else {
      p->createType = shape->monolithic ? DISKLIB_CREATETYPE_MONOLITHIC_SPARSE
                                        : DISKLIB_CREATETYPE_2GB_SPARSE;
      p->u.sparse.capacity = shape->capacity;
      p->u.sparse.grainSize = 128;
      p->u.sparse.compressionAlgorithm = (int32_t)shape->compression;
   }
}

/* Bytes the copy needs: the whole capacity for a preallocated target, else
 * what the source's own link holds now. */
DiskLibError SpaceNeeded(DiskHandle source, const DiskLibCreateParam *p, uint64_t *bytes)
{
   // Capacity counts sectors of 512 bytes: 2097152 sectors need 1073741824 bytes, which is 1 GiB.
   if (DiskLib_CreateTypeIsPreallocated(p->createType)) {
      *bytes = source->chain->capacity * 512;
      return DISKLIBERR_SUCCESS;
   }
   return DiskLib_BottomLinkSpaceUsed(source, 1, bytes);
}

/*
 * A child's copy: a new child of the same parent (opened with the old ring:
 * its keys do not change here) that receives the sectors the child holds
 * itself, and then the child's content ID, so links made over the child
 * still match.  The copy is opened with both rings, because its parent
 * still answers to the old one.
 */
DiskLibError CopyChild(DiskHandle source, KeySafeUserRing *oldRing, DiskLibCreateParam *p,
                       DiskLibProgressFunc progress, void *progressData, const char **reason)
{
   char *parentPath = nullptr;
   // Offset 1 is the link directly above the child. parentPath starts as null, so the free below
   // is valid when the lookup fails.
   DiskLibError err = DiskLib_GetDiskPathAtOffset(source, 1, &parentPath);
   DiskHandle parent = nullptr;
   if (DISKLIB_SUCCEEDED(err)) {
      /* With its own parents: the child's key list is read from the whole
       * chain, which a lone middle link cannot give. */
      err = DiskLib_Open(parentPath, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT, oldRing, &parent);
   }
   free(parentPath);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't open parent disk and get info";
      return err;
   }
   // p belongs to the caller, so the extra flag is set for this one call and the old value
   // restored whatever the result.
   uint32_t flags = p->createFlags;
   p->createFlags |= 0x8u;   /* no content digest of its own */
   err = DiskLib_CreateChild(parent, p, nullptr, nullptr);
   p->createFlags = flags;
   DiskLib_Close(parent);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't create child";
      return err;
   }
   KeySafeUserRing *newRing = p->cryptoParams != nullptr ? p->cryptoParams->keyRing : nullptr;
   KeySafeUserRing *both = nullptr;
   // Set up before the ring exists and captured by reference, so it releases a ring that was only
   // partly filled as well. Both opens of the copy below use this ring, so it has to live until
   // the function ends.
   norvane::ScopeExit freeBoth([&] { KeySafeUserRing_Destroy(both); });
   if (KeySafeUserRing_Create(&both) != 0 ||
       (newRing != nullptr && KeySafeUserRing_Append(both, newRing) != 0) ||
       (oldRing != nullptr && KeySafeUserRing_Append(both, oldRing) != 0)) {
      *reason = "Couldn't clone the new user ring";
      return DISKLIBERR_KEYSAFE;
   }
   DiskHandle dest = nullptr;
   err = DiskLib_Open(p->fileName, DISKLIB_OPEN_PARENT | DISKLIB_OPEN_LOCK | DISKLIB_OPEN_KEEP_CID,
                      both, &dest);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't open the new chain";
      return err;
   }
   uint64_t chunk = 0;
   BitVector *bits = nullptr;
   err = DiskLib_GetAllocatedChunksAll(source, 0, 1, &chunk, &bits);
   std::vector<DiskLibCopyDataChunk> chunks;
   uint64_t capacity = source->chain->capacity;
   uint64_t bit = 0;
   // Each set bit becomes one piece at the same place in source and copy, with the last one cut at
   // the capacity. With chunks of 128 sectors and a capacity of 1000, bit 7 starts at 896 and gets
   // 104 sectors, not 128. The search begins at bit itself, so without the increment it would find
   // the same bit forever. A zero chunk size ends the loop at once.
   while (DISKLIB_SUCCEEDED(err) && bits != nullptr && chunk != 0 &&
          BitVector_NextBit(bits, bit, true, &bit) && bit * chunk < capacity) {
      uint64_t first = bit * chunk;
      uint64_t count = first + chunk <= capacity ? chunk : capacity - first;
      chunks.push_back({first, count, first});
      bit++;
   }
   BitVector_Free(bits);
   // A child that holds no sectors of its own is valid: nothing is copied and the work goes on
   // with the content ID.
   if (DISKLIB_SUCCEEDED(err) && !chunks.empty()) {
      err = DiskLibCopyDataInt(source, dest, chunks.data(), (uint32_t)chunks.size(), false,
                               progress, progressData);
   }
   if (DISKLIB_FAILED(err)) {
      *reason = DISKLIB_ERROR_CODE(err) == DISKLIBERR_CANCELLED ? "Cancelled" : "Clone failed";
   }
   // Closed even after a failed copy, and before the same file is opened again below. The copy's
   // error takes precedence over the close error.
   DiskLibError closeErr = DiskLib_Close(dest);
   err = DISKLIB_FAILED(err) ? err : closeErr;
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   /* The copy's own link alone: its parent is opened read-only. */
   DiskLibInfo *from = nullptr, *to = nullptr;
   err = DiskLib_OpenWithInfo(p->fileName, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, both, &dest,
                              &to);
   if (DISKLIB_SUCCEEDED(err) && DISKLIB_SUCCEEDED(err = DiskLib_GetInfo(source, &from))) {
      // Done after all data is written, in a separate open, so the ID describes the finished copy.
      // Only then is the descriptor re-encrypted, and with newRing alone: the old ring was needed
      // just to reach the parent.
      to->contentId = from->contentId;
      err = DiskLib_SetInfo(dest, to);
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_ReencryptDescriptor(dest, newRing);
      }
   }
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't set info";
   }
   DiskLib_FreeInfo(from);
   DiskLib_FreeInfo(to);
   if (dest != nullptr) {
      closeErr = DiskLib_Close(dest);
      err = DISKLIB_FAILED(err) ? err : closeErr;
   }
   return err;
}

// Holds the source locked for the whole copy, checks the free space before anything is created,
// then clones a disk that has no parent or hands a child to CopyChild. It deletes nothing on
// failure; DiskLib_ReencryptStart removes what was made.
DiskLibError Copy(const char *path, KeySafeUserRing *oldRing, DiskLibCreateParam *p,
                  DiskLibProgressFunc progress, void *progressData, const char **reason)
{
   DiskHandle source = nullptr;
   DiskLibError err = DiskLib_Open(path, kOpenSource, oldRing, &source);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't open disk and get info";
      return err;
   }
   // Runs on every return below. A failed close is only logged, because the source was opened
   // read-only and the copy's result does not depend on it.
   norvane::ScopeExit close([&] {
      DiskLibError closeErr = DiskLib_Close(source);
      if (DISKLIB_FAILED(closeErr)) {
         MIGRATELOG(DISKLIB_LOG_WARNING, "\"%s\" : old disk close failed: %s.\n", path,
                    DiskLib_Err2String(closeErr));
      }
   });
   uint64_t needed = 0;
   err = SpaceNeeded(source, p, &needed);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't get disk space used info";
      return err;
   }
   std::string dir = path;
   size_t slash = dir.rfind('/');
   // "disk.vmdk" gives ".", "/disk.vmdk" gives "/" and "/vm/disk.vmdk" gives "/vm". The root needs
   // its own case, as substr(0, 0) would be empty.
   dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
   uint64_t available = DiskLibFreeBytes(dir.c_str());
   /* The margin is a count of sectors, as everywhere it is added. */
   uint64_t margin = DiskLib_GetOptions()->createSpaceSafetyMargin * 512;
   // UINT64_MAX means that the free space is not known; the check is then skipped and the copy
   // tried. An amount exactly equal to need plus margin is enough.
   if (available != UINT64_MAX && available < needed + margin) {
      *reason = "Not enough disk space for conversion";
      return DISKLIBERR_NOSPACE;
   }
   // The open chain decides here: a single link is cloned whole, while more links mean that the
   // disk has a parent which the copy must keep.
   if (source->chain->links->next == nullptr) {
      err = DiskLib_Clone(source, p, progress, progressData);
      if (DISKLIB_FAILED(err)) {
         *reason = "Clone failed";
      }
      return err;
   }
   return CopyChild(source, oldRing, p, progress, progressData, reason);
}

/* Removes a disk left over from an earlier run, logging that it did. */
void RemoveLeftover(const std::string &temp, KeySafeUserRing *ring)
{
   if (!File_Exists(temp.c_str())) {
      return;
   }
   MIGRATELOG(DISKLIB_LOG_WARNING, "Convert: temporary target disk '%s' already exists. Removing.\n",
              temp.c_str());
   // The ring is the one for the new keys. A leftover made under other keys may not open with it,
   // which the removal by path below covers.
   DiskLibError err = DiskLib_Unlink(temp.c_str(), ring);
   if (DISKLIB_FAILED(err) && !IsAbsent(err)) {
      /* A leftover that will not open as a disk is still ours to clear. */
      (void)FileDir_UnlinkPath(temp.c_str());
   }
}

}  // namespace

extern "C" {

DiskLibError DiskLib_ReencryptStart(const char *path, KeySafeUserRing *oldRing,
                                    const DiskLibKeyRing *newKeys,
                                    const DiskLibCreateParam *target,
                                    DiskLibProgressFunc progress, void *progressData,
                                    DiskLibReencryptToken **token)
{
   static const char fn[] = "DiskLib_ReencryptStart";
   // Cleared before the first check, so every failure leaves the caller with a null token.
   if (token != nullptr) {
      *token = nullptr;
   }
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (path == nullptr || token == nullptr) {
      return DISKLIBERR_INVAL;
   }
   const char *reason = "";
   Shape shape;
   DiskLibError err = ReadShape(path, oldRing, target, &shape, &reason);
   // Registered after ReadShape but before its result is tested, because ReadShape can fail with
   // the object parameters already copied. After FillParams has taken them, there is nothing left
   // to free.
   norvane::ScopeExit freeObj([&] { ObjLib_FreeExtParams(&shape.objParams); });
   KeySafeUserRing *newRing = newKeys != nullptr ? newKeys->userRing : nullptr;
   // Without new keys, or with keys that have no user ring, encrypt is false and the copy is made
   // unencrypted. The structure lives on this stack and only borrows the caller's ring.
   DiskLibCryptoParam crypto = {};
   crypto.encrypt = newRing != nullptr;
   crypto.cipher = newRing != nullptr ? newKeys->cipher : nullptr;
   crypto.keyRing = newRing;
   std::string temp = std::string(path) + "-converttmp";
   if (DISKLIB_SUCCEEDED(err)) {
      RemoveLeftover(temp, newRing);
      DiskLibCreateParam p;
      FillParams(path, temp, &crypto, &shape, &p);
      err = Copy(path, oldRing, &p, progress, progressData, &reason);
      // The crypto parameters are a local variable holding the caller's ring, so they are detached
      // before the rest of p is freed.
      p.cryptoParams = nullptr;
      DiskLib_FreeCreateParam(&p);
      if (DISKLIB_FAILED(err)) {
         DiskLibError unlinkErr = DiskLib_Unlink(temp.c_str(), newRing);
         if (DISKLIB_FAILED(unlinkErr) && !IsAbsent(unlinkErr) && File_Exists(temp.c_str())) {
            (void)FileDir_UnlinkPath(temp.c_str());
         }
      }
   }
   DiskLibReencryptToken *t = nullptr;
   if (DISKLIB_SUCCEEDED(err)) {
      // Zeroed, so that DiskLib_ReencryptAbort can take the token even if a ring below is never
      // cloned.
      t = static_cast<DiskLibReencryptToken *>(calloc(1, sizeof *t));
      t->sourcePath = strdup(path);
      t->tempPath = strdup(temp.c_str());
      // The token gets rings of its own, so the commit or abort does not depend on the caller
      // keeping its rings alive.
      if ((oldRing != nullptr && KeySafeUserRing_Clone(oldRing, &t->oldRing) != 0) ||
          (newRing != nullptr && KeySafeUserRing_Clone(newRing, &t->newRing) != 0)) {
         reason = "Couldn't clone the user ring";
         err = DISKLIBERR_KEYSAFE;
         // Deletes the finished temporary as well as the token, since without a token nobody could
         // commit or remove it.
         DiskLib_ReencryptAbort(t);
         t = nullptr;
      }
   }
   if (DISKLIB_FAILED(err)) {
      MIGRATELOG(DISKLIB_LOG_ERROR, "%s failed %s (%d) %s.\n", fn, path,
                 (int)DISKLIB_ERROR_CODE(err), reason);
      return err;
   }
   *token = t;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_ReencryptCommit(DiskLibReencryptToken *token)
{
   static const char fn[] = "DiskLib_ReencryptCommit";
   if (token == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // The source still answers to the old keys and the temporary to the new ones, hence the two
   // different rings for the unlink and the rename.
   DiskLibError err = DiskLib_Unlink(token->sourcePath, token->oldRing);
   if (DISKLIB_FAILED(err)) {
      MIGRATELOG(DISKLIB_LOG_ERROR, "%s: Failed to unlink\n", fn);
      // Frees the token, so nothing may use it afterwards. The result is dropped: the caller is
      // told why the source could not be deleted.
      DiskLib_ReencryptAbort(token);
      return err;
   }
   err = DiskLib_Rename(token->tempPath, token->sourcePath, token->newRing);
   if (DISKLIB_FAILED(err)) {
      /* The source is gone: the temporary is the only copy and stays. */
      MIGRATELOG(DISKLIB_LOG_ERROR, "%s: Failed to rename temp file\n", fn);
      MIGRATELOG(DISKLIB_LOG_ERROR, "%s: the re-encrypted data stays in \"%s\".\n", fn,
                 token->tempPath);
   }
   FreeToken(token);
   return err;
}

DiskLibError DiskLib_ReencryptAbort(DiskLibReencryptToken *token)
{
   // A null token counts as nothing to undo, while the commit rejects it with DISKLIBERR_INVAL.
   if (token == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DiskLib_Unlink(token->tempPath, token->newRing);
   // A temporary that is already gone is the state an abort wants, so it is reported as success.
   // After other errors the token is freed all the same, and the abort cannot be repeated.
   if (IsAbsent(err)) {
      err = DISKLIBERR_SUCCESS;
   }
   FreeToken(token);
   return err;
}

}  // extern "C"
