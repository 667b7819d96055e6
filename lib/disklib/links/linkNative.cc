/*
 * Native children and clones of a link (the native snapshots are
 * linkNativeSnap.cc's).  The new link's descriptor records
 * where its native parent is ("nativeParentHint", "nativeParentCID",
 * "objectParentUri", ...); the data itself is the storage's business.
 *
 * The extent formats of this library leave their native slots empty, so on
 * their disks these operations end in their "not supported" answers; all
 * the checks in front of that answer run first, and nothing is created
 * before it.  The roads that need only the object store (a nested snapshot,
 * the finish of a copied child) run through the object library.
 */
#include "disklib/links/linkNative.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/links/linkData.h"
#include "disklib/links/linkCreate.h"
#include "disklib/links/linkNativeInt.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/nas/nasPlugin.h"
#include "core/safeAlloc.h"
#include "objlib/objlib.h"
#include "core/scopeGuard.h"

using namespace linknative;

namespace {

// "/vol/a/base.dsk" gives "base.dsk". A path without a slash is returned whole, and one ending in
// a slash gives "".
std::string BaseOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The full path of a directory, or "" when it cannot be found. */
std::string RealDir(const std::string &dir)
{
   // Resolving symbolic links lets two spellings of one directory compare equal. realpath
   // allocates the buffer, so it is freed here, and freeing null on failure is harmless.
   char *real = realpath(dir.c_str(), nullptr);
   std::string r = real != nullptr ? real : "";
   free(real);
   return r;
}

/* subject seen from the directory of object: its name alone when both lie
 * in one directory, its full path otherwise. */
bool RelativePath(const std::string &subject, const std::string &object, std::string *out)
{
   // Only the directories are looked up, so neither file has to exist yet. When a directory cannot
   // be resolved the answer is false and *out is left as it was.
   std::string s = RealDir(DirOf(subject));
   std::string o = RealDir(DirOf(object));
   if (s.empty() || o.empty()) {
      return false;
   }
   *out = s == o ? BaseOf(subject) : s + "/" + BaseOf(subject);
   return true;
}

/* A hint resolved against the directory of the descriptor holding it. */
std::string ResolveHint(const std::string &descPath, const std::string &hint)
{
   // In "/vol/a/child.dsk" the hint "base.dsk" becomes "/vol/a/base.dsk", while "/vol/b/base.dsk"
   // stays as it is. An empty hint gives the directory with a trailing slash, so callers test for
   // a missing hint first.
   return !hint.empty() && hint[0] == '/' ? hint : DirOf(descPath) + "/" + hint;
}

// Takes the name out of an extent line's text: "disk-flat.dsk" followed by 0 gives disk-flat.dsk.
// Text without quotes comes back whole, a missing closing quote takes the rest, and null gives "".
std::string Unquoted(const char *text)
{
   std::string t = text != nullptr ? text : "";
   size_t open = t.find('"');
   if (open == std::string::npos) {
      return t;
   }
   size_t close = t.find('"', open + 1);
   return t.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

}  // namespace

namespace linknative {

const char *Msg(DiskLibError err)
{
   return DiskLib_Err2String(err);
}

// A FILEIO error carrying the file layer's own EXISTS code, where CheckClonesFree answers with the
// plain FILEEXISTS.
DiskLibError Exists()
{
   return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_EXISTS);
}

// For log arguments that may be null, since printing a null pointer with %s is undefined.
const char *Str(const char *s)
{
   return s != nullptr ? s : "(null)";
}

/* Over the first extent's length: total at least 1, step 1 below 1000
 * sectors and a thousandth of the length from there on. */
DiskLibProgressRecord *NewProgress(const LinkInfo *info, DiskLibProgressFunc fn, void *data)
{
   if (fn == nullptr) {
      return nullptr;
   }
   // The first extent alone sets the scale. A length of 0 becomes 1 so that the record has work to
   // measure, and without a callback there is no record at all.
   uint64_t length = info->extentCount > 0 ? info->extentInfo[0]->sectors : 0;
   DiskLibProgressRecord *r = DiskLibProgressRecordNew(length != 0 ? length : 1, fn, data);
   return r;
}

// "/vol/a/x.dsk" gives "/vol/a", "/x.dsk" gives "/" and "x.dsk" gives ".". The result is never
// empty for such paths, so it can go straight to realpath.
std::string DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// lstat does not follow the last link, so a dangling symbolic link still counts as present and its
// name as taken. Null and any lstat failure count as absent.
bool PathExists(const char *path)
{
   struct stat st;
   return path != nullptr && lstat(path, &st) == 0;
}

/* One extent only, else INVAL with the message each operation words. */
bool SingleExtent(const LinkInfo *info, const char *fn, const char *format)
{
   // The format must take the function name and then the count as an int, in that order. The
   // caller chooses the error code it returns on false.
   if (info->extentCount == 1) {
      return true;
   }
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR), format, fn, info->extentCount);
   return false;
}

// Carries the log prefix itself, because SingleExtent hands it to Log_Level directly and not
// through LINKLOG.
const char kMultiple[] = "DISKLIB-LINK  : %s: Multiple extents (%d) are not supported.\n";

/* The table that serves the extent a create record describes: a store's
 * own for its objects, the format's otherwise. */
const ExtentInterface *TableOf(const ExtentCreateParam *first)
{
   return first != nullptr
             ? Extent_TableForCreate(DescriptorExtentTable((uint32_t)first->extentType), first)
             : nullptr;
}

/* The first extent record of a create, filled as the native operations
 * need it; none for a create type whose record holds no extent records. */
ExtentCreateParam *FirstRecord(DiskLibCreateParam *param)
{
   return DiskLinkCreateFirstExtent(param);
}

// An extent without object parameters is taken as a plain file.
uint32_t ObjTypeOf(const ObjLibExtParams *p)
{
   return p != nullptr ? p->objType : OBJLIB_TYPE_FILE;
}

DiskLibError FromObj(ObjLibError e)
{
   return DiskLib_MakeErrorFromObjLib(e);
}

/* Opens the object at uri for the store's snapshot operations. */
ObjLibError OpenObject(const char *uri, ObjLibHandle *h)
{
   // On success the caller owns the handle and has to give it back with ObjLib_Close.
   ObjLibObjParams p = {};
   p.path = uri;
   p.openFlags = 0;
   p.objClass = 0;
   return ObjLib_Open(&p, h);
}

/* Deletes what a failed road made in the store; its own failure is only
 * logged, so the caller's error stands. */
void UnlinkObject(const char *fn, const std::string &uri)
{
   // An empty name is ignored, so cleanup code can pass a name that was never set.
   if (uri.empty()) {
      return;
   }
   ObjLibError e = ObjLib_Unlink(uri.c_str(), 0, nullptr);
   if (e != OBJLIB_SUCCESS) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to unlink %s: %s\n", fn, uri.c_str(),
              ObjLib_Err2String(e));
   }
}

bool IsFirstLineObject(const Descriptor *d, std::string *uri)
{
   // Reads just the quoted name on the first extent line and does not check what kind of thing it
   // names. Without a line *uri keeps its old value; with an empty name it becomes "" and the
   // answer is false.
   if (d->numExtents < 1 || d->extents[0].text == nullptr) {
      return false;
   }
   *uri = Unquoted(d->extents[0].text);
   return !uri->empty();
}

/* The first extent line names id; what follows the name (a flat extent's
 * offset) stays. */
void SetFirstLine(Descriptor *d, const std::string &id)
{
   if (d->numExtents < 1) {
      return;
   }
   // A line naming "old-flat.dsk" with 0 behind it becomes "new-flat.dsk" with the same 0 behind
   // it. If the old text has no closing quote, nothing is carried over.
   std::string old = d->extents[0].text != nullptr ? d->extents[0].text : "";
   std::string rest;
   size_t open = old.find('"');
   size_t close = open == std::string::npos ? std::string::npos : old.find('"', open + 1);
   if (close != std::string::npos) {
      rest = old.substr(close + 1);
   }
   free(d->extents[0].text);
   std::string t = "\"" + id + "\"" + rest;
   d->extents[0].text = Util_SafeStrdup(t.c_str());
   // The change is in memory until the descriptor is written, which is why callers can undo it by
   // setting the old name again.
   d->changed = true;
}

/* The name a native operation gave its new object, or the record's own
 * ("" when the storage is to choose one). */
std::string NewName(const ExtentCreateParam *first)
{
   // createdName wins over the name asked for, because the storage may have chosen its own.
   const char *n = first->createdName != nullptr ? first->createdName : first->fileName;
   return n != nullptr ? n : "";
}

// Has to run before the extent table is called. Otherwise NewName could return the name left by an
// earlier operation on the same record.
void ClearCreated(ExtentCreateParam *first)
{
   free(first->createdName);
   first->createdName = nullptr;
}

}  // namespace linknative

extern "C" {

// Makes sure the disk has a data key and wraps the key list into a fresh key safe. Without
// encryption it succeeds and leaves both outputs alone. A *keyId other than 0 keeps its key, and
// just the export is done again.
DiskLibError DiskLinkNativeUpdateCrypto(const DiskLibCryptoParam *crypto, uint32_t *keyId,
                                        KeySafe **keySafe)
{
   static const char fn[] = "DiskLinkNativeUpdateCrypto";
   if (crypto == nullptr || !crypto->encrypt) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibDataKeyList *own = nullptr;
   // A new key goes into the caller's list when there is one. Otherwise a temporary list is made,
   // which listRef frees on return; with the caller's list, own stays null and listRef holds
   // nothing.
   DiskLibDataKeyList *list = static_cast<DiskLibDataKeyList *>(crypto->dataKeys);
   if (list == nullptr) {
      list = own = DiskLibDataKeyListNew();
   }
   norvane::Owned<DiskLibDataKeyList, DiskLibDataKeyListFree> listRef(own);
   if (*keyId == 0) {
      CryptoSector *cipher = nullptr;
      DiskLibError err = DiskLinkCreateCipherCtx(crypto, &cipher);
      if (DISKLIB_FAILED(err) || cipher == nullptr) {
         err = DISKLIB_FAILED(err) ? err : (DiskLibError)DISKLIBERR_CRYPTO;
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to generate cipher context: %s\n", fn, Msg(err));
         // The log line has the precise cause, but the caller gets CRYPTO for each failure to make
         // a cipher.
         return DISKLIBERR_CRYPTO;
      }
#if defined(__x86_64__) || defined(__i386__)
      uint64_t tsc = __builtin_ia32_rdtsc();
#else
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t tsc = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
#endif
      // Folds the 64-bit clock into 32 bits: 0x0000000500000007 gives 5 xor 7, which is 2. The ID
      // is just a label for the key, and the loop below is what makes it unique within the list.
      uint32_t id = (uint32_t)(tsc >> 32) ^ (uint32_t)tsc;
      /* 0 means "no key"; a list already holding the ID keeps its own key. */
      while (id == 0 || DiskLibDataKeyListFind(list, id) != nullptr) {
         CryptoSector *held = DiskLibDataKeyListFind(list, id);
         if (held != nullptr) {
            CryptoSector_Release(held);
         }
         id++;
      }
      // The local reference is dropped once the key is added, so cipher must not be used after the
      // release; the list keeps the key alive for the export.
      DiskLibDataKeyListAdd(list, id, cipher);
      CryptoSector_Release(cipher);
      *keyId = id;
   }
   KeySafe *safe = nullptr;
   DiskLibError err = DiskLibExportDataKeys(crypto->keyRing, list, &safe);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to export encryption keys: %s\n", fn, Msg(err));
      return err;
   }
   // The old safe is destroyed only after the export has succeeded, so a failed export leaves the
   // descriptor with the safe it had.
   if (*keySafe != nullptr) {
      KeySafe_Destroy(*keySafe);
   }
   *keySafe = safe;
   return DISKLIBERR_SUCCESS;
}

// Names the new object on the first extent line, sets the keys and writes the descriptor file.
// With freeAfter the descriptor is freed on failure as well as on success, so the caller must not
// touch it afterwards.
DiskLibError DiskLinkWriteNativeDesc(const DiskLibCreateParam *createParam, Descriptor *desc,
                                     bool freeAfter)
{
   static const char fn[] = "DiskLinkWriteNativeDesc";
   const ExtentCreateParam *first = DiskLinkCreateFirstExtent(createParam);
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (desc->numExtents < 1 || first == nullptr) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to acquire extent line array.\n", fn);
      err = DISKLIBERR_INVAL;
   } else {
      std::string name = NewName(first);
      /* A file beside the descriptor is named as the descriptor lists it. */
      if (!name.empty() && name[0] == '/' && desc->fileName != nullptr &&
          RealDir(DirOf(name)) == RealDir(DirOf(desc->fileName))) {
         // With the descriptor at "/vol/a/clone.dsk", "/vol/a/clone-flat.dsk" is listed as
         // "clone-flat.dsk". A file in another directory keeps its full path, or it could not be
         // found again.
         name = BaseOf(name);
      }
      /* Without a name of its own the line stays the one copied from the
       * source, until the storage names the new object. */
      if (!name.empty()) {
         SetFirstLine(desc, name);
      }
      // The keys come before the write because the key ID and the safe are fields of the
      // descriptor being written.
      err = DiskLinkNativeUpdateCrypto(createParam->cryptoParams, &desc->keyId,
                                       &desc->dataKeySafe);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to set encryption keys for disk '%s': %s\n", fn,
                 Str(desc->fileName), Msg(err));
      } else {
         err = DescriptorWriteInt(desc, nullptr, true, false);
         if (DISKLIB_FAILED(err)) {
            LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write descriptor for disk '%s': %s\n", fn,
                    Str(desc->fileName), Msg(err));
         }
      }
   }
   if (freeAfter) {
      DescriptorFree(desc);
   }
   return err;
}

// Builds the new descriptor in memory as a copy of the source's and writes nothing to disk. On
// success the caller owns *out; on failure it stays null.
DiskLibError DiskLinkCreateNativeDesc(DiskLink *source, const LinkInfo *sourceInfo,
                                      const char *newPath, const DiskLibCreateParam *createParam,
                                      bool linkedClone, Descriptor **out)
{
   static const char fn[] = "DiskLinkCreateNativeDesc";
   *out = nullptr;
   const char *srcPath = DiskLinkGetDescriptorPath(source);
   if (newPath == nullptr || srcPath == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // The directories are resolved before comparing, so a disk reached through another spelling of
   // its directory is still recognised as itself. The last path component is compared as written.
   std::string a = RealDir(DirOf(srcPath)) + "/" + BaseOf(srcPath);
   std::string b = RealDir(DirOf(newPath)) + "/" + BaseOf(newPath);
   if (strcmp(srcPath, newPath) == 0 || a == b) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Parent is set to self '%s'.\n", fn, newPath);
      return DISKLIBERR_INVAL;
   }
   std::string relative;
   if (RealDir(DirOf(newPath)).empty()) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get directory for %s\n", fn, newPath);
      return DISKLIBERR_INVAL;
   }
   if (!RelativePath(srcPath, newPath, &relative)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get relative path between '%s' and '%s': %s\n",
              fn, srcPath, newPath, Msg(DISKLIBERR_INVAL));
      return DISKLIBERR_INVAL;
   }
   Descriptor *d = nullptr;
   // The copy brings the source's whole disk database with it. Entries that describe the source
   // rather than the new disk therefore have to be replaced or removed below.
   DiskLibError err = DescriptorCopyDDB(source->descriptor, &d);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   free(d->fileName);
   d->fileName = Util_SafeStrdup(newPath);
   d->changed = true;
   DDB_Set(d->ddb, "nativeParentHint", "%s", relative.c_str());
   // Always eight hex digits, so a content ID of 0x1a2b is stored as 00001a2b.
   DDB_Set(d->ddb, "nativeParentCID", "%08x", sourceInfo->contentId);
   DDB_Unset(d->ddb, "nativeDeltaBytes");
   DDB_Unset(d->ddb, "deletable");
   // The entry is removed for a plain clone because the source may itself be a linked clone, whose
   // mark came along in the copy.
   if (linkedClone) {
      DDB_Set(d->ddb, "isNativeLinkedClone", "%s", "true");
   } else {
      DDB_Unset(d->ddb, "isNativeLinkedClone");
   }
   const ExtentCreateParam *first = DiskLinkCreateFirstExtent(createParam);
   int32_t pmem = ObjLib_GetBackendIndex("pmem");
   // The index is tested for a negative value before the cast. Without that, a missing pmem
   // backend would turn into a huge unsigned type number and be compared as if it were real.
   bool onPmem = pmem >= 0 && first != nullptr && first->objParams != nullptr &&
                 first->objParams->objType == (uint32_t)pmem;
   /* Persistent-memory objects keep no parent object. */
   if (!onPmem) {
      char *own = DDB_Get(source->descriptor->ddb, "objectParentUri");
      std::string parentUri;
      // A Kovas source opened without I/O passes on the parent object it recorded for itself. In
      // the other cases the object on the source's first extent line becomes the parent.
      if (own != nullptr && ObjTypeOf(sourceInfo->firstExtentObject) == OBJLIB_TYPE_KOVAS &&
          (source->openFlags & DISKLIB_OPEN_NOIO) != 0) {
         parentUri = own;
      } else {
         IsFirstLineObject(source->descriptor, &parentUri);
      }
      free(own);
      if (!parentUri.empty()) {
         DDB_Set(d->ddb, "objectParentUri", "%s", parentUri.c_str());
      }
   }
   // A relative parent hint was written as seen from the source's directory and could miss its
   // target from the new one. For a source "/vol/a/s.dsk", "base.dsk" becomes "/vol/a/base.dsk".
   if (ObjTypeOf(sourceInfo->firstExtentObject) == OBJLIB_TYPE_KOVAS &&
       d->parentHint != nullptr && d->parentHint[0] != '/' && newPath[0] == '/') {
      std::string full = ResolveHint(srcPath, d->parentHint);
      free(d->parentHint);
      d->parentHint = Util_SafeStrdup(full.c_str());
   }
   *out = d;
   return DISKLIBERR_SUCCESS;
}

void DiskLinkNativeUpdateDigest(Descriptor *desc)
{
   static const char fn[] = "DiskLinkNativeUpdateDigest";
   char *old = DDB_Get(desc->ddb, "digestFilename");
   if (old == nullptr || desc->fileName == nullptr) {
      free(old);
      return;
   }
   // For "/vol/b/clone.dsk" the entry becomes "clone-digest.dsk", and a name without a dot just
   // gains "-digest". Only the entry changes; no digest file is made or renamed, and the changed
   // mark is left to the callers.
   std::string name = BaseOf(desc->fileName);
   size_t dot = name.rfind('.');
   std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
   std::string ext = dot == std::string::npos ? "" : name.substr(dot);
   std::string digest = stem + "-digest" + ext;
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1),
             "DISKLIB-LINK  : %s: Changing the digest ddb entry from %s to %s for file %s\n", fn,
             old, digest.c_str(), desc->fileName);
   DDB_Set(desc->ddb, "digestFilename", "%s", digest.c_str());
   free(old);
}

bool DiskLinkIsPotentialNativeParent(const ObjLibExtParams *objParams, uint32_t createFlags)
{
   static const char fn[] = "DiskLinkIsPotentialNativeParent";
   // The flag and the object type are tested first, so the store is asked only about Kovas objects
   // that are candidates. A failed query is logged and counts as not capable.
   if ((createFlags & DISKLINK_NATIVE_PARENT_CANDIDATE) == 0 || objParams == nullptr ||
       objParams->objType != OBJLIB_TYPE_KOVAS) {
      return false;
   }
   bool capable = false;
   ObjLibError e = ObjLib_IsCapabilitySupportedByObjID(objParams->objectId, objParams,
                                                       "nativePossible", &capable);
   if (e != OBJLIB_SUCCESS) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to obtain native snapshot capability : %s\n", fn,
              ObjLib_Err2String(e));
      return false;
   }
   return capable;
}

// Points a link's first extent at a new backing object and, when an ID is given, records it in the
// descriptor. With a null link it opens path itself without I/O and closes it again before
// returning.
DiskLibError DiskLinkUpdateBackendInfo(DiskLink *link, const char *path, const char *newBackingId,
                                       const char *descriptorPath)
{
   static const char fn[] = "DiskLinkUpdateBackendInfo";
   DiskLink *own = nullptr;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (link == nullptr) {
      DiskLibOpenParams op = {};
      op.path = path;
      op.openFlags = DISKLIB_OPEN_NOIO;
      err = DiskLinkOpen(&op, 0, nullptr, &own);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot open link '%s': %s (%d)\n", fn, Str(path),
                 Msg(err), (int)err);
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to update the extent info of %s: %s (%d)\n", fn,
                 Str(path), Msg(err), (int)err);
         return err;
      }
      link = own;
   }
   // The old name is kept for two uses: as the name given to the extent when no new ID is passed,
   // and to restore the first line if the write fails. It must outlive names, which points into
   // it.
   std::string old;
   IsFirstLineObject(link->descriptor, &old);
   if (newBackingId != nullptr) {
      SetFirstLine(link->descriptor, newBackingId);
   }
   const char *names[2] = {newBackingId != nullptr ? newBackingId : old.c_str(), descriptorPath};
   DiskExtent *first = link->extents;
   // A format without this slot needs nothing told, and the update goes on with the descriptor
   // alone.
   if (first != nullptr && first->iface->SetFileName != nullptr) {
      err = first->iface->SetFileName(first, names);
   }
   if (DISKLIB_SUCCEEDED(err) && newBackingId != nullptr) {
      err = DescriptorWrite(link->descriptor, link->extents);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR,
                 "%s: Failed to update descriptor %s with new backing id %s: %s (%d)\n", fn,
                 Str(link->descriptor->fileName), newBackingId, Msg(err), (int)err);
         /* The descriptor on disk still names the old object; so does the link. */
         SetFirstLine(link->descriptor, old);
      }
   }
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to update the extent info of %s: %s (%d)\n", fn,
              Str(path), Msg(err), (int)err);
   }
   if (own != nullptr) {
      // The link is closed even when the update failed. A close error is returned only if nothing
      // went wrong before it.
      DiskLibError closeErr = DiskLinkClose(own);
      err = DISKLIB_SUCCEEDED(err) ? closeErr : err;
   }
   return err;
}

// Clones the single extent through the format's table, writes a descriptor naming the new object,
// then reopens the clone to finalize it. The checks run first, so a refused clone leaves nothing
// behind.
DiskLibError DiskLinkNativeClone(DiskLink *source, DiskLibCreateParam *createParam,
                                 DiskLibProgressFunc progressFn, void *progressData)
{
   static const char fn[] = "DiskLinkNativeClone";
   Info info;
   DiskLibError err = DiskLinkGetInfo(source, norvane::Out(info));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get source info: %s\n", fn, Msg(err));
      return err;
   }
   if (PathExists(createParam->fileName)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: File '%s' already exists.\n", fn, createParam->fileName);
      return Exists();
   }
   if (!SingleExtent(info.get(), fn, kMultiple)) {
      return DISKLIBERR_INVAL;
   }
   Progress progress{NewProgress(info.get(), progressFn, progressData)};
   norvane::FreePtr<char> base;
   err = DiskLinkGetBasePath(createParam, norvane::Out(base));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get destination base path: %s\n", fn, Msg(err));
      return err;
   }
   // The slot is looked up in the table that would create the new extent, not in the table of the
   // source's extent.
   ExtentCreateParam *first = FirstRecord(createParam);
   const ExtentInterface *table = TableOf(first);
   if (table == nullptr || table->NativeClone == nullptr) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Object Cloning not supported for '%s'.\n", fn,
              Str(createParam->fileName));
      return DISKLIBERR_INVAL;
   }
   // The record only borrows the base path. It is set back to null after the call, because base is
   // freed when this function returns while the record belongs to the caller.
   first->basePath = base.get();
   first->length = info->extentInfo[0]->sectors;
   // Clears a name left from earlier use, so that NewName below sees what this clone produced.
   ClearCreated(first);
   err = table->NativeClone(source->extents, first, progress.get());
   first->basePath = nullptr;
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to clone extent: %s\n", fn, Msg(err));
      return err;
   }
   MadeObject made{fn, NewName(first)};
   Descriptor *desc = nullptr;
   err = DiskLinkCreateNativeDesc(source, info.get(), createParam->fileName, createParam, false,
                                  &desc);
   MadeFile file;
   if (DISKLIB_SUCCEEDED(err)) {
      DiskLinkNativeUpdateDigest(desc);
      // The path is handed over before the write, so a descriptor file left by a failed write is
      // covered as well.
      file.path = createParam->fileName;
      // The last argument gives desc away, so it must not be used after this line, whatever the
      // result.
      err = DiskLinkWriteNativeDesc(createParam, desc, true);
   }
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write clone descriptor: %s\n", fn, Msg(err));
      return err;
   }
   DiskLibOpenParams op = {};
   op.path = createParam->fileName;
   // Finalizing may rewrite the descriptor and swap the object under it, so the clone is opened
   // with a lock and with I/O allowed.
   op.openFlags = DISKLIB_OPEN_LOCK;
   norvane::OwnedLink clone;
   err = DiskLinkOpen(&op, 0, nullptr, norvane::Out(clone));
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLinkFinalizeCreateNativeChild(clone.get(), createParam->createFlags, progressFn,
                                              progressData);
   }
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to finalize creation of cloned disk: %s\n", fn,
              Msg(err));
      return err;
   }
   // Reached only when all steps worked. The earlier error returns leave without calling Keep on
   // the object or the file.
   made.Keep();
   file.Keep();
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkCopyDiffs(DiskLink *source, DiskLink *destination,
                               DiskLibProgressFunc progressFn, void *progressData)
{
   static const char fn[] = "DiskLinkCopyDiffs";
   const char *srcPath = DiskLinkGetDescriptorPath(source);
   Info info;
   DiskLibError err = DiskLinkGetInfo(source, norvane::Out(info));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get link info of '%s': %s\n", fn, Str(srcPath),
              Msg(err));
      return err;
   }
   // A missing hint means the source is no native snapshot, while an empty one means its parent
   // was not recorded. Both end in INVAL, with different messages.
   const char *hint = info->nativeParentHint;
   if (hint == nullptr) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Source object '%s' is not a native snapshot!\n", fn,
              Str(srcPath));
      return DISKLIBERR_INVAL;
   }
   if (hint[0] == '\0') {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Unable to determine native parent!\n", fn);
      return DISKLIBERR_INVAL;
   }
   // The hint is read as seen from the source's descriptor, not from the process's working
   // directory. The directory is checked on its own so that a lost parent directory gets its own
   // message before the open.
   std::string parentPath = ResolveHint(Str(srcPath), hint);
   if (RealDir(DirOf(parentPath)).empty()) {
      err = DISKLIBERR_INVAL;
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get parent full path for '%s': %s\n", fn,
              Str(srcPath), Msg(err));
      return err;
   }
   DiskLibOpenParams op = {};
   op.path = parentPath.c_str();
   op.openFlags = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
   DiskLink *parent = nullptr;
   err = DiskLinkOpen(&op, 0, nullptr, &parent);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to open parent '%s': %s\n", fn, parentPath.c_str(),
              Msg(err));
      return err;
   }
   // From here the parent is closed on whichever return is taken.
   norvane::OwnedLink parentRef(parent);
   Info pinfo;
   err = DiskLinkGetInfo(parent, norvane::Out(pinfo));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get link info of parent '%s': %s\n", fn,
              parentPath.c_str(), Msg(err));
      return err;
   }
   Info dinfo;
   err = DiskLinkGetInfo(destination, norvane::Out(dinfo));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get link info of destination '%s': %s\n", fn,
              Str(DiskLinkGetDescriptorPath(destination)), Msg(err));
      return err;
   }
   // Source, parent and destination must each have one extent, because the call below compares
   // exactly one extent of each.
   for (const LinkInfo *i : {info.get(), pinfo.get(), dinfo.get()}) {
      if (!SingleExtent(i, fn, kMultiple)) {
         return DISKLIBERR_INVAL;
      }
   }
   uint32_t type = dinfo->extentInfo[0]->type;
   // The destination's format does the work, so its table is the one asked. The type read above
   // serves only the message.
   const ExtentInterface *table =
      destination->extents != nullptr ? destination->extents->iface : nullptr;
   if (table == nullptr || table->CopyDiffs == nullptr) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Copy diffs not supported on type %d.\n", fn, (int)type);
      return DISKLIBERR_NOTSUPPORTED;
   }
   Progress progress{NewProgress(info.get(), progressFn, progressData)};
   err = table->CopyDiffs(destination->extents, parent->extents, source->extents, progress.get());
   // ASYNC passes as an accepted job: it is not logged as a failure, and the caller gets it as it
   // is.
   if (DISKLIB_FAILED(err) && DISKLIB_ERROR_CODE(err) != DISKLIBERR_ASYNC) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to copy diffs: %s\n", fn, Msg(err));
   }
   return err;
}

DiskLibError DiskLinkNativeRevertSupported(DiskLink *link)
{
   static const char fn[] = "DiskLinkRevert";
   // Having the slot filled is the whole test. The link info below is read just to name the extent
   // type in the message.
   const ExtentInterface *table = link->extents != nullptr ? link->extents->iface : nullptr;
   if (table != nullptr && table->Revert != nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   Info info;
   DiskLibError err = DiskLinkGetInfo(link, norvane::Out(info));
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   LINKLOG(DISKLIB_LOG_ERROR, "%s: Revert not supported for type %d.\n", fn,
           info->extentCount > 0 ? (int)info->extentInfo[0]->type : 0);
   return DISKLIBERR_UNSUPPORTEDDEVICE;
}

// Turns the link's extent back to the snapshot's and then brings the descriptor in line. Flag 0x2
// leaves the descriptor alone, 0x1 takes over the snapshot's own native parent, and neither makes
// the snapshot the native parent.
DiskLibError DiskLinkNativeRevert(DiskLink *link, DiskLink *snapshot,
                                  DiskLibProgressFunc progressFn, void *progressData,
                                  uint32_t revertFlags)
{
   static const char fn[] = "DiskLinkRevert";
   // Besides refusing other formats, this proves that the link has an extent and a Revert slot,
   // which the code below uses without testing again.
   DiskLibError err = DiskLinkNativeRevertSupported(link);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (snapshot->extents == nullptr) {
      return DISKLIBERR_INVAL;
   }
   const ExtentInterface *table = link->extents->iface;
   Info info;
   err = DiskLinkGetInfo(link, norvane::Out(info));
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   Progress progress{NewProgress(info.get(), progressFn, progressData)};
   err = table->Revert(link->extents, snapshot->extents, progress.get());
   // Returns before the descriptor is touched, since the data has not been turned back yet.
   if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_ASYNC) {
      return err;
   }
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to revert: %s\n", fn, Msg(err));
      return err;
   }
   // The data is reverted by now; what follows only concerns the descriptor.
   if ((revertFlags & 0x2u) != 0) {
      return DISKLIBERR_SUCCESS;
   }
   Descriptor *d = link->descriptor;
   Descriptor *sd = snapshot->descriptor;
   if ((revertFlags & 0x1u) != 0) {
      norvane::FreePtr<char> hint{DDB_Get(sd->ddb, "nativeParentHint")};
      // With no hint in the snapshot the link's own must go too, or it would still name the parent
      // it had before the revert.
      if (hint.get() != nullptr) {
         DDB_Set(d->ddb, "nativeParentHint", "%s", hint.get());
      } else {
         DDB_Unset(d->ddb, "nativeParentHint");
      }
   } else {
      std::string relative;
      // A path that cannot be worked out is only a warning. The link keeps its former hint, and
      // the content IDs are still updated.
      if (!RelativePath(Str(sd->fileName), Str(d->fileName), &relative)) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to get relative path: %s\n", fn,
                 Msg(DISKLIBERR_INVAL));
      } else {
         DDB_Set(d->ddb, "nativeParentHint", "%s", relative.c_str());
      }
   }
   // The link now holds the snapshot's content and so takes its content ID. This has to come
   // before nativeParentCID is set from d->cid below; an ID of 0xbeef is recorded there as
   // 0000beef.
   d->cid = sd->cid;
   norvane::FreePtr<char> longId{DDB_Get(sd->ddb, "longContentID")};
   if (longId.get() != nullptr) {
      DDB_Set(d->ddb, "longContentID", "%s", longId.get());
   }
   DDB_Set(d->ddb, "nativeParentCID", "%08x", d->cid);
   d->changed = true;
   err = DescriptorWrite(d, link->extents);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write descriptor: %s\n", fn, Msg(err));
   }
   return err;
}

/* The link's revert (its table's slot); the chain's revert and the public
 * revert of a child run it. */
DiskLibError DiskLinkRevertCheck(DiskLink *link, DiskLink *snapshot, uint32_t revertFlags)
{
   static const char fn[] = "DiskLinkRevert";
   // The two flags exclude each other: one says how to rewrite the parent hint, the other says to
   // leave the descriptor alone.
   if ((revertFlags & 0x3u) == 0x3u) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Invalid flags: 0x%x\n", fn, revertFlags);
      return DISKLIBERR_INVAL;
   }
   // Both sides need a descriptor of the normal kind, because the revert reads and writes disk
   // database entries through them.
   if (link->descriptor == nullptr || snapshot->descriptor == nullptr ||
       link->descriptor->kind != DESC_KIND_NORMAL ||
       snapshot->descriptor->kind != DESC_KIND_NORMAL) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Invalid descriptor type given.\n", fn);
      return DISKLIBERR_INVAL;
   }
   LinkInfo *source = nullptr;
   DiskLibError err = DiskLinkGetInfo(link, &source);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get source link info: %s\n", fn, Msg(err));
      return err;
   }
   LinkInfo *dest = nullptr;
   err = DiskLinkGetInfo(snapshot, &dest);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get destination link info: %s\n", fn, Msg(err));
      DiskLinkFreeInfo(source);
      return err;
   }
   // Picks the count that breaks the rule, for the message. With 1 extent in the link and 3 in the
   // snapshot this is 3; only 1 on both sides gives 1.
   int32_t extents = source->extentCount != 1 ? source->extentCount : dest->extentCount;
   uint32_t type = source->extentCount > 0 ? source->extentInfo[0]->type : 0;
   DiskLinkFreeInfo(source);
   DiskLinkFreeInfo(dest);
   if (extents != 1) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Multiple extents (%d) are not supported.\n", fn, extents);
      return DISKLIBERR_INVAL;
   }
   (void)type;
   /* Only a format that turns an extent back onto another reverts. */
   return DiskLinkNativeRevertSupported(link);
}

DiskLibError DiskLinkRevert(DiskLink *link, DiskLink *snapshot, DiskLibProgressFunc progress,
                            void *progressData, uint32_t revertFlags)
{
   // The checks change nothing, so a refused revert leaves link and snapshot as they were. The
   // chain's revert can run them alone for the same reason.
   DiskLibError err = DiskLinkRevertCheck(link, snapshot, revertFlags);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to revert: %s\n", "DiskLinkRevert", Msg(err));
      return err;
   }
   return DiskLinkNativeRevert(link, snapshot, progress, progressData, revertFlags);
}

DiskLibError DiskLinkCloneFileCopy(DiskLink *source, DiskLink *destination, uint64_t, uint64_t,
                                   uint64_t, uint64_t)
{
   static const char fn[] = "DiskLinkCloneFileCopy";
   // Both links need I/O, but only the destination must be writable, as the source is merely read.
   if ((source->openFlags & DISKLIB_OPEN_NOIO) != 0 ||
       (destination->openFlags & DISKLIB_OPEN_NOIO) != 0) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Link is not opened for I/O.\n", fn);
      return DISKLIBERR_NOIO;
   }
   if ((destination->openFlags & DISKLIB_OPEN_RDONLY) != 0) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Destination link is opened read-only.\n", fn);
      return DISKLIBERR_RDONLY;
   }
   /* The formats' file-copy clone is the shared default, which must never
    * run (it stops the process): a format without its own answers
    * NOTSUPPORTED. */
   for (DiskExtent *e = source->extents, *d = destination->extents; e != nullptr && d != nullptr;
        e = e->node != nullptr && e->node->next != nullptr ? e->node->next->extent : nullptr,
                   d = d->node != nullptr && d->node->next != nullptr ? d->node->next->extent
                                                                      : nullptr) {
      if (e->iface->CloneFileCopy == nullptr ||
          e->iface->CloneFileCopy == ExtentDefault_CloneFileCopy) {
         DiskLibError err = DISKLIBERR_NOTSUPPORTED;
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to clone extent by file copy: %s\n", fn,
                 Msg(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"

namespace {

/* One file of a native file clone: the source's file and the new one. */
struct ClonePair {
   std::string from;
   std::string to;
};

/* The name of extent i of a clone at destination, by the source's create
 * type: "" for a type whose clone is not built here.  *oneFile: the
 * descriptor lives in the extent. */
std::string CloneExtentName(uint32_t createType, const char *destination, int32_t i,
                            int32_t count, bool *oneFile)
{
   *oneFile = false;
   // A letter selects numbered names for disks split into several files; a word selects one
   // suffixed name. With both left null the result is "", which PairCloneFiles turns into
   // NOTSUPPORTED.
   const char *letter = nullptr;
   const char *word = nullptr;
   switch (createType) {
   case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
   case DISKLIB_CREATETYPE_STREAM_OPTIMIZED:
      *oneFile = true;
      // The disk is a single file, so the clone's path itself is the extent's name. More than one
      // extent does not fit such a type and gives "".
      return count == 1 ? destination : "";
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
      // The types named by a word allow one extent only, since a second would get the same name.
      word = count == 1 ? "flat" : nullptr;
      break;
   case DISKLIB_CREATETYPE_2GB_SPARSE:
      letter = "s";
      break;
   case DISKLIB_CREATETYPE_2GB_FLAT:
      letter = "f";
      break;
   case DISKLIB_CREATETYPE_DUNFS:
      word = count == 1 ? "flat" : nullptr;
      break;
   case DISKLIB_CREATETYPE_DUNFS_SPARSE:
      word = count == 1 ? "delta" : nullptr;
      break;
   case DISKLIB_CREATETYPE_SESPARSE:
      word = count == 1 ? "sesparse" : nullptr;
      break;
   default:
      break;
   }
   char *name = letter != nullptr ? DiskLibNumberedExtentName(destination, i, letter)
                : word != nullptr  ? DiskLibSuffixExtentName(destination, word)
                                   : nullptr;
   std::string r = name != nullptr ? name : "";
   free(name);
   return r;
}

/* The extent line text naming name instead; what follows the name stays. */
void RenameLine(Descriptor *d, int32_t i, const std::string &name)
{
   // Does for line i what SetFirstLine does for the first. The caller keeps i below numExtents.
   std::string old = d->extents[i].text != nullptr ? d->extents[i].text : "";
   size_t open = old.find('"');
   size_t close = open == std::string::npos ? std::string::npos : old.find('"', open + 1);
   std::string rest = close != std::string::npos ? old.substr(close + 1) : "";
   free(d->extents[i].text);
   d->extents[i].text = Util_SafeStrdup(("\"" + name + "\"" + rest).c_str());
   d->changed = true;
}

/* The files a failed clone made go again, the last first. */
struct MadeFiles {
   std::vector<std::string> paths;
   ~MadeFiles()
   {
      // The index counts down without ever going below 0: two paths are visited as 1 and 0, and an
      // empty list not at all. Results of unlink are ignored, as an earlier error is already on
      // its way to the caller.
      for (size_t i = paths.size(); i-- > 0;) {
         unlink(paths[i].c_str());
      }
   }
   // Emptying the list leaves the destructor nothing to remove, which is how a finished clone
   // keeps its files.
   void Keep() { paths.clear(); }
};

/*
 * A native clone at a new path: every file of the source is cloned by the
 * NAS layer under the name the source's create type gives it, and the new
 * descriptor names the new files, never the source's, and records its
 * native parent.  In steps: read the source's size, pair each source file
 * with its clone's name, check no clone is there yet, flush the source,
 * clone the files, rewrite the clone's descriptor, check the clone opens
 * on its own files, and record in the source what the clone shares.
 */
struct NativeClone {
   // Carries one clone job through its steps. The pointers are borrowed from the caller and must
   // outlive the job. lineNames gets one empty entry per source extent, so that index i means the
   // same extent in info and in the clone's descriptor.
   NativeClone(DiskLink *source_, const LinkInfo *info_, const char *destination_,
               const DiskLibCryptoParam *crypto_, DiskLibProgressRecord *progress_,
               const char *srcPath_)
      : source(source_), info(info_), destination(destination_), crypto(crypto_),
        progress(progress_), srcPath(srcPath_), lineNames(info_->extentCount)
   {
   }
   DiskLink *source;
   const LinkInfo *info;
   const char *destination;
   const DiskLibCryptoParam *crypto;
   DiskLibProgressRecord *progress;
   const char *srcPath;
   DiskLinkSize size = {};
   std::vector<ClonePair> pairs;
   std::vector<std::string> lineNames;   // the name extent line i takes, "" to keep
   // Owns the clean-up: when the job goes out of scope without Keep, the files listed here are
   // removed.
   MadeFiles made;
};

DiskLibError ReadSourceSize(NativeClone *c)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   // Taken before any file is cloned, so the figures are those of the source as it stood. They are
   // used later for immutableLength and nativeDeltaBytes.
   DiskLibError err = DiskLinkGetSize(c->source, 0, &c->size);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get size info of '%s': %s\n", fn, c->srcPath,
              Msg(err));
   }
   return err;
}

/* Each file of the source with its clone's name; the descriptor last,
 * unless it lives in the extent. */
DiskLibError PairCloneFiles(NativeClone *c)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   const LinkInfo *info = c->info;
   bool oneFile = false;
   for (int32_t i = 0; i < info->extentCount; i++) {
      const ExtentInfo *e = info->extentInfo[i];
      // Such an extent has no file to clone. Its entry in lineNames stays "", which tells
      // RenameCloneFiles to keep the copied line.
      if (e->type == DESC_EXTENT_ZERO || e->fileName == nullptr) {
         continue;
      }
      std::string to = CloneExtentName(info->createType, c->destination, i, info->extentCount,
                                       &oneFile);
      if (to.empty()) {
         /* No name rule for such a disk: nothing is made for it. */
         LINKLOG(DISKLIB_LOG_ERROR, "NOT_REACHED %s:%d\n", "lib/disklib/link.c", 2925);
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create native clone: %s\n", fn,
                 Msg(DISKLIBERR_NOTSUPPORTED));
         return DISKLIBERR_NOTSUPPORTED;
      }
      // The pair holds paths that can be opened, while the extent line gets the bare name, because
      // the clone's files lie beside its descriptor.
      c->pairs.push_back({ResolveHint(c->srcPath, e->fileName), to});
      c->lineNames[i] = BaseOf(to);
   }
   if (!oneFile) {
      // The descriptor is cloned like any other file and rewritten afterwards. A disk of two file
      // extents therefore gives three pairs, the descriptor being the third.
      c->pairs.push_back({c->srcPath, c->destination});
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError CheckClonesFree(NativeClone *c)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   // All names are checked before the first clone. CloneFiles relies on it: a file found at a
   // destination after a failure is taken as made by this job and removed.
   for (const ClonePair &pair : c->pairs) {
      if (PathExists(pair.to.c_str())) {
         LINKLOG(DISKLIB_LOG_ERROR,
                 "%s: Failed to clone '%s' -> '%s'. The destination file already exists.\n",
                 fn, pair.from.c_str(), pair.to.c_str());
         return DISKLIBERR_FILEEXISTS;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* What the open source still holds in memory goes to its files first,
 * so that the clones hold it too. */
DiskLibError FlushSource(NativeClone *c)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   // The flush has to come before the sync, which passes on what the flush has written. This step
   // runs after the name check, so a refused clone does not cost the source a sync.
   DiskLinkFlush(c->source);
   DiskLibError err = DiskLinkSyncData(c->source);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create native clone: %s\n", fn, Msg(err));
   }
   return err;
}

DiskLibError CloneFiles(NativeClone *c)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   for (const ClonePair &pair : c->pairs) {
      DiskLibError err = DiskLibNasPluginClone(pair.from.c_str(), pair.to.c_str(), 0, c->progress);
      if (DISKLIB_FAILED(err)) {
         /* A clone that failed half-way may have left its file. */
         if (PathExists(pair.to.c_str())) {
            c->made.paths.push_back(pair.to);
         }
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create native clone: %s\n", fn, Msg(err));
         return err;
      }
      // Noted file by file, so that a failure at the third file still removes the first two.
      c->made.paths.push_back(pair.to);
      LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Created snapfile '%s' successfully.\n", fn,
              pair.to.c_str());
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibOpenParams CloneOpenParams(const NativeClone *c)
{
   DiskLibOpenParams op = {};
   op.path = c->destination;
   op.openFlags = DISKLIB_OPEN_LOCK;
   // Without crypto parameters there is no key ring to pass. The path is borrowed from the job, so
   // the parameters must not outlive it.
   op.keyRing = c->crypto != nullptr ? c->crypto->keyRing : nullptr;
   return op;
}

/* The clone's lines and parent hint name the clone's files and the
 * source's parent from where the clone lies. */
DiskLibError RenameCloneFiles(NativeClone *c, Descriptor *d)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   for (int32_t i = 0; i < d->numExtents; i++) {
      // lineNames can be indexed by the descriptor's lines because RewriteCloneDescriptor has
      // checked that both counts are equal.
      if (!c->lineNames[i].empty()) {
         RenameLine(d, i, c->lineNames[i]);
      }
   }
   if (d->parentHint != nullptr) {
      std::string rebased;
      // The copied hint is still written as seen from the source. For a source "/vol/a/s.dsk",
      // "base.dsk" becomes "/vol/a/base.dsk" in a clone under "/vol/b" and stays "base.dsk" in a
      // clone under "/vol/a".
      std::string parent = ResolveHint(c->srcPath, d->parentHint);
      if (!RelativePath(parent, c->destination, &rebased)) {
         DiskLibError err = DISKLIBERR_INVAL;
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get full path to parent of '%s': %s\n", fn,
                 c->destination, Msg(err));
         return err;
      }
      free(d->parentHint);
      d->parentHint = Util_SafeStrdup(rebased.c_str());
   }
   return DISKLIBERR_SUCCESS;
}

/* The source as the clone's native parent, and the clone's own keys. */
DiskLibError RecordNativeParent(NativeClone *c, Descriptor *d)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   std::string relative;
   // This is the native parent, kept apart from the ordinary parentHint handled in
   // RenameCloneFiles: a clone can have both.
   if (!RelativePath(c->srcPath, c->destination, &relative)) {
      DiskLibError err = DISKLIBERR_INVAL;
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get full path to parent of '%s': %s\n", fn,
              c->destination, Msg(err));
      return err;
   }
   DDB_Set(d->ddb, "nativeParentHint", "%s", relative.c_str());
   DDB_Set(d->ddb, "nativeParentCID", "%08x", c->info->contentId);
   if (c->info->createType == DISKLIB_CREATETYPE_SESPARSE) {
      DDB_Set(d->ddb, "immutableLength", "%lu", (unsigned long)c->size.count[0]);
   }
   DDB_Set(d->ddb, "nativeDeltaBytesIsEstimate", "%s", "no");
   // These entries were copied with the source's descriptor and speak about the source, so they
   // must not stay in the clone.
   DDB_Unset(d->ddb, "nativeDeltaBytes");
   DDB_Unset(d->ddb, "deletable");
   DiskLinkNativeUpdateDigest(d);
   d->changed = true;
   // A key ID copied from the source is kept, and its key is wrapped again for the key ring given.
   // Only an ID of 0 gets a new key.
   DiskLibError err = DiskLinkNativeUpdateCrypto(c->crypto, &d->keyId, &d->dataKeySafe);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to set encryption keys for disk %s: %s\n", fn,
              c->destination, Msg(err));
   }
   return err;
}

/* The cloned descriptor, opened under its new name and written back
 * naming the clone's files and its native parent. */
DiskLibError RewriteCloneDescriptor(NativeClone *c)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   DiskLibOpenParams op = CloneOpenParams(c);
   Descriptor *d = nullptr;
   DiskLibError err = DescriptorOpen(&op, &d, nullptr, nullptr);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot open snapfile '%s': %s\n", fn, c->destination,
              Msg(err));
      return err;
   }
   // Frees the descriptor on each return below, including the one after a successful write.
   norvane::Owned<Descriptor, DescriptorFree> descRef(d);
   // Lines are matched to source extents by index, so a different count would put names on the
   // wrong lines or read past lineNames.
   if (d->numExtents != c->info->extentCount) {
      err = DISKLIBERR_INVAL;
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot get info for snapfile '%s': %s\n", fn,
              c->destination, Msg(err));
      return err;
   }
   err = RenameCloneFiles(c, d);
   if (DISKLIB_SUCCEEDED(err)) {
      err = RecordNativeParent(c, d);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Written once, after names, parent and keys are all set, so the file never holds a
   // half-changed set of them.
   err = DescriptorWrite(d, nullptr);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write native clone descriptor '%s': %s\n", fn,
              c->destination, Msg(err));
   }
   return err;
}

/* The clone must open on its own files. */
DiskLibError CheckCloneOpens(NativeClone *c)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   DiskLibOpenParams op = CloneOpenParams(c);
   // Opened just as a test and closed again on return. A failure makes CloneNew give up the job,
   // which removes the cloned files.
   norvane::OwnedLink clone;
   DiskLibError err = DiskLinkOpen(&op, 0, nullptr, norvane::Out(clone));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to open extents of '%s': %s\n", fn, c->destination,
              Msg(err));
   }
   return err;
}

/* The source's figures only count what the clone shares: a source that
 * cannot record them (opened read-only) still has its clone. */
void RecordShared(NativeClone *c)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   norvane::FreePtr<char> estimate{
      DDB_Get(c->source->descriptor->ddb, "nativeDeltaBytesIsEstimate")};
   std::string delta = std::to_string((unsigned long)c->size.count[2]);
   // The entries point into estimate and delta, so both have to live until the call returns. An
   // estimate mark already in the source is written back unchanged, and a missing one becomes
   // "no".
   DiskLibDBEntry entries[2] = {
      {"nativeDeltaBytesIsEstimate", estimate.get() != nullptr ? estimate.get() : "no"},
      {"nativeDeltaBytes", delta.c_str()},
   };
   DiskLibError err = DiskLinkDDBEntriesSet(c->source, entries, 2);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write DDB entries to '%s': %s\n", fn,
              c->srcPath, Msg(err));
   }
}

DiskLibError CloneNew(DiskLink *source, const LinkInfo *info, const char *destination,
                      const DiskLibCryptoParam *crypto, DiskLibProgressRecord *progress)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   const char *srcPath = DiskLinkGetDescriptorPath(source);
   if (srcPath == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // From here on, an early return destroys c and with it the files made so far.
   NativeClone c(source, info, destination, crypto, progress, srcPath);
   DiskLibError err = ReadSourceSize(&c);
   // Each step runs only if the ones before it succeeded, and the order matters: names are checked
   // before anything is made, and the clone is test-opened only after its descriptor names its own
   // files.
   if (DISKLIB_SUCCEEDED(err)) {
      err = PairCloneFiles(&c);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = CheckClonesFree(&c);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = FlushSource(&c);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = CloneFiles(&c);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = RewriteCloneDescriptor(&c);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = CheckCloneOpens(&c);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Comes after the last step that can fail the clone, so the source never records a clone that
   // was then removed.
   RecordShared(&c);
   c.made.Keep();
   LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Native clone %s created successfully.\n", fn, destination);
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

// Has two modes. With a destination link, the source's extent files are cloned onto the files that
// link already has; without one, CloneNew builds a new disk at destinationPath.
DiskLibError DiskLinkNativeDunfsClone(DiskLink *source, DiskLink *destination,
                                      const char *destinationPath, uint32_t,
                                      const DiskLibCryptoParam *crypto,
                                      DiskLibProgressFunc progressFn, void *progressData)
{
   static const char fn[] = "DiskLinkNativeDunfsClone";
   Info info;
   DiskLibError err = DiskLinkGetInfo(source, norvane::Out(info));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get source disk info: %s\n", fn, Msg(err));
      return err;
   }
   Info dinfo;
   if (destination != nullptr) {
      err = DiskLinkGetInfo(destination, norvane::Out(dinfo));
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get destination disk info: %s\n", fn,
                 Msg(err));
         return err;
      }
      // Extents are paired by index below, so both disks must have the same create type and the
      // same number of extents.
      if (dinfo->createType != info->createType) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Incompatible disk types.\n", fn);
         return DISKLIBERR_INVAL;
      }
      if (dinfo->extentCount != info->extentCount) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Unequal numbers of extents.\n", fn);
         return DISKLIBERR_INVAL;
      }
   }
   DiskLinkSize size = {};
   Progress progress;
   // The size is needed for the progress scale only, so it is not read without a callback. A size
   // of 1073741824 bytes gives 2097152 units, and 0 is raised to 1.
   if (progressFn != nullptr) {
      err = DiskLinkGetSize(source, 0, &size);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to determine the size of source link, %s.\n",
                 fn, Msg(err));
         return err;
      }
      uint64_t work = size.count[0] / 512;
      LINKLOG(DISKLIB_LOG_DEBUG1, "%s: Total work = %lu sectors.\n", fn, (unsigned long)work);
      progress.reset(DiskLibProgressRecordNew(work != 0 ? work : 1, progressFn, progressData));
   }
   if (destination != nullptr) {
      for (int32_t i = 0; i < info->extentCount; i++) {
         const char *from = info->extentInfo[i]->fileName;
         const char *to = dinfo->extentInfo[i]->fileName;
         // An extent without a file on either side has nothing to clone and is passed over.
         if (from == nullptr || to == nullptr) {
            continue;
         }
         std::string f = ResolveHint(Str(DiskLinkGetDescriptorPath(source)), from);
         std::string t = ResolveHint(Str(DiskLinkGetDescriptorPath(destination)), to);
         // One progress record serves all the extents in turn. On a failure the walk ends, and
         // extents cloned before it stay as they are.
         err = DiskLibNasPluginClone(f.c_str(), t.c_str(), 0, progress.get());
         if (DISKLIB_FAILED(err)) {
            LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create native clone: %s\n", fn, Msg(err));
            LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to accomplish native clone: %s\n", fn,
                    Msg(err));
            return err;
         }
         LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Natively cloned extent from '%s' to '%s'.\n", fn,
                 f.c_str(), t.c_str());
      }
      return DISKLIBERR_SUCCESS;
   }
   if (destinationPath == nullptr) {
      return DISKLIBERR_INVAL;
   }
   return CloneNew(source, info.get(), destinationPath, crypto, progress.get());
}

DiskLibError DiskLinkFinalizeCreateNativeChild(DiskLink *link, uint32_t createFlags,
                                               DiskLibProgressFunc, void *)
{
   static const char fn[] = "DiskLinkFinalizeCreateNativeChild";
   char *prepareId = DDB_Get(link->descriptor->ddb, "nativeCopyPrepareID");
   norvane::FreePtr<char> prepareRef{prepareId};
   // Neither a prepared copy nor a candidate for a native parent: there is nothing to finish and
   // the descriptor is not touched.
   if (prepareId == nullptr && (createFlags & DISKLINK_NATIVE_PARENT_CANDIDATE) == 0) {
      return DISKLIBERR_SUCCESS;
   }
   Info info;
   DiskLibError err = DiskLinkGetInfo(link, norvane::Out(info));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get info of source: %s\n", fn, Msg(err));
      return err;
   }
   const char *path = DiskLinkGetDescriptorPath(link);
   char *parentUri = DDB_Get(link->descriptor->ddb, "objectParentUri");
   norvane::FreePtr<char> parentRef{parentUri};
   bool potential = DiskLinkIsPotentialNativeParent(info->firstExtentObject, createFlags);
   bool nativeParentPath = false;
   if (prepareId != nullptr) {
      if (parentUri == nullptr) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get DDB object parent URI in '%s'.\n", fn,
                 Str(path));
         return DISKLIBERR_INVAL;
      }
      // With a prepared copy, the short road is taken only if the prepared object is the recorded
      // parent itself and the store can use it as one. Otherwise the parent is snapshotted and the
      // prepared data is moved onto the snapshot afterwards.
      nativeParentPath = strcmp(parentUri, prepareId) == 0 && potential;
   } else {
      if (!potential) {
         return DISKLIBERR_SUCCESS;
      }
      nativeParentPath = true;
      std::string first;
      if (IsFirstLineObject(link->descriptor, &first)) {
         // The plain pointer and its owner are set together, so prepareId stays valid until the
         // function returns and needs no free of its own. The same goes for parentUri below.
         prepareRef.reset(prepareId = Util_SafeStrdup(first.c_str()));
         DDB_Set(link->descriptor->ddb, "objectParentUri", "%s", first.c_str());
         parentRef.reset(parentUri = Util_SafeStrdup(first.c_str()));
         link->descriptor->changed = true;
      }
   }
   // Checked before the store is asked for a snapshot, so this failure leaves no object to remove.
   if (path == nullptr || RealDir(DirOf(path)).empty()) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get the base path for '%s'.\n", fn, Str(path));
      return DISKLIBERR_INVAL;
   }
   const char *objectUri = nativeParentPath ? prepareId : parentUri;
   ObjLibExtParams *params = nullptr;
   // The link info may already hold this object's parameters, and then a copy saves a query to the
   // store. The copy is owned here either way, so paramsRef can free it.
   ObjLibError oerr = nativeParentPath && info->firstExtentObject != nullptr
                         ? ObjLib_CopyExtParams(info->firstExtentObject, &params)
                         : ObjLib_GetExtParams(objectUri, nullptr, &params);
   if (oerr != OBJLIB_SUCCESS) {
      err = FromObj(oerr);
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get ext params for object '%s': %s\n", fn,
              Str(objectUri), Msg(err));
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create new snapshot: %s\n", fn, Msg(err));
      return err;
   }
   norvane::OwnedObjExtParams paramsRef(params);
   if (nativeParentPath) {
      LINKLOG(DISKLIB_LOG_INFO, "%s: Delay to unlink the obsolescent backingObj '%s'.\n", fn,
              Str(objectUri));
   }
   ObjLibHandle object = 0;
   oerr = OpenObject(objectUri, &object);
   NativeRequest req{};
   req.params.objType = params->objType;
   req.params.forceLockFile = false;
   if (oerr == OBJLIB_SUCCESS) {
      ObjLibSnapshotRequest request = {};
      request.params = &req.params;
      // Kovas objects are snapshotted outright, while other types go through the prepare call.
      // Both leave the new object's ID in req.params.
      oerr = params->objType == OBJLIB_TYPE_KOVAS ? ObjLib_Snapshot(object, &req.params)
                                                 : ObjLib_PrepareSnapshot(object, &request);
      ObjLib_Close(&object);
   }
   // Success without an ID counts as a failure too, because the descriptor would have nothing to
   // name.
   if (oerr != OBJLIB_SUCCESS || req.params.newId == nullptr) {
      err = oerr != OBJLIB_SUCCESS ? FromObj(oerr) : (DiskLibError)DISKLIBERR_INVAL;
      if (params->objType == OBJLIB_TYPE_KOVAS) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to snapshot Kovas object '%s': %s\n", fn,
                 Str(objectUri), Msg(err));
      } else {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to do an inline prepare for object '%s': %s\n",
                 fn, Str(objectUri), Msg(err));
      }
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create new snapshot: %s\n", fn, Msg(err));
      return err;
   }
   std::string oldExtent;
   // Remembered before the line is overwritten, for the way back if the write fails and for the
   // log.
   IsFirstLineObject(link->descriptor, &oldExtent);
   std::string newId = req.params.newId;
   SetFirstLine(link->descriptor, newId);
   err = DescriptorWrite(link->descriptor, link->extents);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to update descriptor with new snapshot: %s\n", fn,
              Msg(err));
      // Both halves are undone: the line in memory names the old object again, and the new object
      // is removed from the store since nothing refers to it.
      SetFirstLine(link->descriptor, oldExtent);
      UnlinkObject(fn, newId);
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create new snapshot: %s\n", fn, Msg(err));
      return err;
   }
   LINKLOG(DISKLIB_LOG_INFO,
           "%s: Disk %s is finalized successfully. (old extent: %s,new extent: %s).\n", fn,
           Str(path), oldExtent.c_str(), newId.c_str());
   // Only for a copied child that did not take the short road: its data sits in the prepared
   // object and has to be moved to the new one the descriptor now names.
   if (!nativeParentPath && prepareId != nullptr) {
      ObjLibHandle prepared = 0;
      ObjLibHandle made = 0;
      oerr = OpenObject(prepareId, &prepared);
      if (oerr != OBJLIB_SUCCESS) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to open object '%s': %s\n", fn, prepareId,
                 ObjLib_Err2String(oerr));
      } else {
         oerr = OpenObject(newId.c_str(), &made);
         if (oerr == OBJLIB_SUCCESS) {
            /* The new object takes the data the store copied. */
            oerr = ObjLib_RevertObject(made, prepared, nullptr);
            ObjLib_Close(&made);
         }
         ObjLib_Close(&prepared);
         if (oerr != OBJLIB_SUCCESS) {
            LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to revert object '%s' to '%s': %s\n", fn,
                    prepareId, newId.c_str(), ObjLib_Err2String(oerr));
         }
      }
      // The prepared object is removed only once the new one has its data. After a failure it is
      // still there, being the one place that holds the copy.
      if (oerr == OBJLIB_SUCCESS) {
         UnlinkObject(fn, prepareId);
      }
   }
   // These marks belong to the unfinished state. Once they are off the disk, a later finalize
   // finds no nativeCopyPrepareID and does not repeat the work.
   DDB_Unset(link->descriptor->ddb, "forceCreatedLockFile");
   DDB_Unset(link->descriptor->ddb, "nativeCopyPrepareID");
   link->descriptor->changed = true;
   LINKLOG(DISKLIB_LOG_INFO, "%s: updated descriptor\n", fn);
   // After a failed revert the descriptor is not written here, so the file from the first write
   // still carries nativeCopyPrepareID and names the prepared object.
   return oerr == OBJLIB_SUCCESS ? DescriptorWrite(link->descriptor, link->extents)
                                 : FromObj(oerr);
}

}  // extern "C"
