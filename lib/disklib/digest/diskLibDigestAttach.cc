/*
 * Naming a digest disk made elsewhere in its data disk: attaching a given
 * digest file (renamed into place, or a digest created without hashes
 * instead), a clone naming the digest cloned beside it, and a recovered
 * disk naming its digest file again before an incremental recompute.
 *
 * An attach runs in steps: check the options; mark a given digest a
 * digest; read the digest the disk names, its leaf and its parent link
 * (refusing a disk that has one when asked); find where the leaf's own
 * digest belongs, and stop there when the given digest already is it;
 * choose the moves; take away the file in that place; then either create
 * a digest without hashes there, or rename the given one into the place
 * and attach it: the disk names it and it stands on the parent link's
 * digest.
 */
#include <stdlib.h>

#include <string>

#include "disklib/digest/diskLibDigestInt.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/diskLibInt.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"

using disklibdigest::BaseName;
using disklibdigest::Msg;
using disklibdigest::RecomputeInt;
using disklibdigest::RemoveDigestKeys;

namespace {

/*
 * One attach, passed from step to step: what was asked, what the disk
 * said of itself and where its own digest belongs.
 */
struct DigestAttach {
   static constexpr const char *fn = "DiskLib_DigestDiskAttach";
   static constexpr uint32_t create = DISKLIB_DIGEST_ATTACH_CREATE;

   const char *path;
   const char *digestPath;
   KeySafeUserRing *ring;
   uint32_t options;

   bool has = false;
   std::string name;
   std::string leaf;
   std::string parentLink;
   /* The leaf's own digest: its name, its full path, whether a file is
    * there, and whether the given digest is that file. */
   std::string X;
   std::string XP;
   bool E = false;
   bool same = false;
   bool replace = false;
   bool doCreate = false;
   bool rename = false;

   DigestAttach(const char *p, const char *dp, KeySafeUserRing *r, uint32_t o)
      : path(p), digestPath(dp), ring(r), options(o)
   {
   }

   DiskLibError CheckOptions() const;
   DiskLibError MarkGivenDigest() const;
   DiskLibError ReadDisk();
   void FindOwnDigest();
   bool AlreadyAttached() const;
   void ChooseMoves();
   DiskLibError ReplaceOld() const;
   DiskLibError CreateInstead(DiskLibDigestProgressFunc progress, void *data) const;
   DiskLibError RenameIntoPlace() const;
   DiskLibError Attach() const;
   DiskLibError NameDigest(DiskHandle g) const;
   DiskLibError StandOnParentDigest(DiskHandle g) const;
};

DiskLibError DigestAttach::CheckOptions() const
{
   if (digestPath != nullptr && (options & 0x7u) == 0) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid option 0x%x", fn, options);
      return DISKLIBERR_INVAL;
   }
   if (digestPath == nullptr) {
      if ((options & ~0xcu) != 0) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid arguments.", fn);
         return DISKLIBERR_INVAL;
      }
      if ((options & create) == 0) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid option 0x%x", fn, options);
         return DISKLIBERR_INVAL;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* A given digest that is to be attached as it is is marked a digest first. */
DiskLibError DigestAttach::MarkGivenDigest() const
{
   if (digestPath == nullptr || (options & ~create) == 0) {
      return DISKLIBERR_SUCCESS;
   }
   DiskHandle g = nullptr;
   DiskLibError e = DiskLib_Open(digestPath, DISKLIB_OPEN_NOIO, ring, &g);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open digest disk '%s': %s", fn, digestPath,
                   Msg(e));
      return DISKLIBERR_INVAL;
   }
   e = DiskLibSetDigestDDBEntry(g);
   DiskLib_Close(g);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set digest DDB entry: %s", fn, Msg(e));
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

/* The digest the disk names, its leaf and its parent link; a disk that
 * names one is refused when asked. */
DiskLibError DigestAttach::ReadDisk()
{
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError e =
      DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT, ring, &h, &info);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s", fn, path, Msg(e));
      return e;
   }
   has = info->digestFilename != nullptr && info->digestFilename[0] != '\0';
   name = has ? info->digestFilename : "";
   leaf = info->linkNames != nullptr ? info->linkNames[0] : path;
   parentLink = info->numLinks > 1 && info->linkNames != nullptr ? info->linkNames[1] : "";
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   if ((options & DISKLIB_DIGEST_ATTACH_REFUSE_EXISTING) && has) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: A digest disk '%s' is already attached.", fn,
                   name.c_str());
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

void DigestAttach::FindOwnDigest()
{
   char *x = DiskLib_DigestFileName(leaf.c_str());
   X = BaseName(x);
   free(x);
   char *xp = DiskLibDigestFullPath(leaf.c_str(), X.c_str());
   XP = xp;
   free(xp);
   E = File_Exists(XP.c_str());
   if (digestPath != nullptr) {
      char *a = File_FullPath(digestPath);
      same = a != nullptr && XP == a;
      free(a);
   }
}

bool DigestAttach::AlreadyAttached() const
{
   return same && E && has && options != create;
}

/* Whether the file in the digest's place goes first, and whether a digest
 * is created there or the given one renamed into it. */
void DigestAttach::ChooseMoves()
{
   if (same) {
      doCreate = (options & create) != 0;
      replace = doCreate && E;
   } else if ((options & DISKLIB_DIGEST_ATTACH_REPLACE) == 0) {
      doCreate = (options & create) != 0;
      replace = doCreate && E;
      rename = !doCreate;
   } else {
      replace = E;
      doCreate = (options & create) != 0;
      rename = !doCreate;
   }
}

DiskLibError DigestAttach::ReplaceOld() const
{
   if (!replace) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError ue = DiskLib_Unlink(XP.c_str(), ring);
   if (DISKLIB_FAILED(ue)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to unlink '%s': %s", fn, XP.c_str(), Msg(ue));
      return ue;
   }
   DiskHandle d = nullptr;
   if (DISKLIB_SUCCEEDED(DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &d))) {
      RemoveDigestKeys(d, fn, "Failed to remove DDB digest.", "Failed to remove DDB digest type.");
      DiskLib_Close(d);
   }
   return DISKLIBERR_SUCCESS;
}

/* A digest chain without hashes, every failure a DIGEST one. */
DiskLibError DigestAttach::CreateInstead(DiskLibDigestProgressFunc progress, void *data) const
{
   DiskLibError e =
      DiskLibDigestEnableInt(path, ring, progress, data, nullptr, DISKLIB_DIGEST_NO_HASHES);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to create digest: %s", fn, Msg(e));
      return DISKLIB_ERROR_CODE(e) == DISKLIBERR_DIGEST ? e
                                                         : DiskLib_MakeError(DISKLIBERR_DIGEST, e);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DigestAttach::RenameIntoPlace() const
{
   if (!rename) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError e = DiskLib_Rename(digestPath, XP.c_str(), ring);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to rename digest to '%s': %s", fn, XP.c_str(),
                   Msg(e));
   }
   return e;
}

/* Attach: the disk names the digest; a digest of a child link stands on
 * the digest of the parent link. */
DiskLibError DigestAttach::Attach() const
{
   DiskHandle g = nullptr;
   DiskLibError e = DiskLib_Open(XP.c_str(), DISKLIB_OPEN_NOIO, ring, &g);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to reopen digest disk '%s': %s", fn,
                   XP.c_str(), Msg(e));
      return e;
   }
   e = NameDigest(g);
   if (DISKLIB_SUCCEEDED(e) && !parentLink.empty()) {
      e = StandOnParentDigest(g);
   }
   DiskLib_Close(g);
   return e;
}

/* Both keys in the disk, or neither (and the digest's mark goes again). */
DiskLibError DigestAttach::NameDigest(DiskHandle g) const
{
   DiskHandle d = nullptr;
   DiskLibError e = DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &d);
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   e = DiskLib_DBSet(d, "digestFilename", X.c_str());
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB digest name: %s", fn, Msg(e));
      DiskLib_DBRemove(g, "isDigest");
   } else {
      e = DiskLib_DBSet(d, "digestType", "file");
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB digest type: %s", fn, Msg(e));
         DiskLib_DBRemove(d, "digestFilename");
         DiskLib_DBRemove(g, "isDigest");
      }
   }
   DiskLib_Close(d);
   return e;
}

/* The digest takes the parent link's digest as its parent: its name hint
 * and content ID. */
DiskLibError DigestAttach::StandOnParentDigest(DiskHandle g) const
{
   char *pd = DiskLib_DigestFileName(parentLink.c_str());
   DiskHandle p = nullptr;
   DiskLibInfo *pinfo = nullptr, *ginfo = nullptr;
   DiskLibError e = DiskLib_OpenWithInfo(pd, DISKLIB_OPEN_NOIO, ring, &p, &pinfo);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open digest parent '%s': %s", fn, pd,
                   Msg(e));
      e = DISKLIBERR_INVAL;
   } else {
      e = DiskLib_GetInfo(g, &ginfo);
      if (DISKLIB_SUCCEEDED(e)) {
         std::string hint = BaseName(pd);
         free(ginfo->parentFileNameHint);
         ginfo->parentFileNameHint = const_cast<char *>(hint.c_str());
         ginfo->parentContentId = pinfo->contentId;
         e = DiskLib_SetInfo(g, ginfo);
         ginfo->parentFileNameHint = nullptr;
      }
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set info on digest disk '%s: %s", fn,
                      XP.c_str(), Msg(e));
         e = DISKLIBERR_INVAL;
      }
      DiskLib_FreeInfo(ginfo);
      DiskLib_FreeInfo(pinfo);
      DiskLib_Close(p);
   }
   free(pd);
   return e;
}

}  // namespace

extern "C" {

DiskLibError DiskLib_DigestDiskAttach(const char *path, const char *digestPath,
                                      KeySafeUserRing *ring, uint32_t options,
                                      DiskLibDigestProgressFunc progress, void *data)
{
   if (path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DigestAttach run(path, digestPath, ring, options);
   DiskLibError e = run.CheckOptions();
   if (DISKLIB_SUCCEEDED(e)) {
      e = run.MarkGivenDigest();
   }
   if (DISKLIB_SUCCEEDED(e)) {
      e = run.ReadDisk();
   }
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   run.FindOwnDigest();
   if (run.AlreadyAttached()) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: The digest '%s' is already attached.", run.fn,
                   run.XP.c_str());
      return DISKLIBERR_SUCCESS;
   }
   run.ChooseMoves();
   e = run.ReplaceOld();
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   if (run.doCreate) {
      return run.CreateInstead(progress, data);
   }
   e = run.RenameIntoPlace();
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   return run.Attach();
}

DiskLibError DiskLib_DigestPostClone(DiskHandle destination, const DiskLibCreateParam *params,
                                     const DiskLibInfo *sourceInfo)
{
   static const char fn[] = "DiskLib_DigestPostClone";
   if (destination == nullptr || params == nullptr || sourceInfo == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (sourceInfo->digestFilename == nullptr || sourceInfo->digestFilename[0] == '\0' ||
       (params->createFlags & DISKLIB_CREATEFLAG_NO_DIGEST) != 0) {
      return DISKLIBERR_SUCCESS;
   }
   char *name = DiskLib_DigestFileName(params->fileName);
   DiskLibError e = DiskLib_DBSet(destination, "digestFilename", BaseName(name).c_str());
   free(name);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB digest name: %s", fn, Msg(e));
      return e;
   }
   e = DiskLib_DBSet(destination, "digestType", "file");
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB digest type: %s", fn, Msg(e));
   }
   return e;
}

DiskLibError DiskLibDigestDiskRecover(const char *path, const char *parentDigestPath,
                                      KeySafeUserRing *ring, const char *typeText,
                                      bool setParentHint)
{
   static const char fn[] = "DiskLibDigestDiskRecover";
   DIGESTLIBLOG(DISKLIB_LOG_VERBOSE, "%s: Recovering digest disk from %s, parent digest %s", fn,
                path != nullptr ? path : "", parentDigestPath != nullptr ? parentDigestPath : "");
   if (path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   char *name = DiskLib_DigestFileName(path);
   std::string digestPath = name;
   free(name);
   if (!File_Exists(digestPath.c_str())) {
      return DISKLIBERR_SUCCESS;
   }
   DiskHandle h = nullptr;
   DiskLibError e = DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &h);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open %s: %s", fn, path, Msg(e));
      return e;
   }
   e = DiskLib_DBSet(h, "digestFilename", BaseName(digestPath).c_str());
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB digest entry: %s", fn, Msg(e));
      DiskLib_Close(h);
      return e;
   }
   DiskLibError te = DiskLib_DBSet(h, "digestType", typeText != nullptr ? typeText : "file");
   if (DISKLIB_FAILED(te)) {
      DIGESTLIBLOG(DISKLIB_LOG_WARNING, "%s: Failed to set DDB digest type: %s", fn, Msg(te));
   }
   DiskLib_Close(h);
   if (setParentHint && parentDigestPath != nullptr) {
      DiskHandle d = nullptr;
      DiskLibError he = DiskLib_Open(digestPath.c_str(), DISKLIB_OPEN_NOIO, nullptr, &d);
      if (DISKLIB_SUCCEEDED(he)) {
         he = DiskLib_DBSet(d, "nativeParentHint", BaseName(parentDigestPath).c_str());
         DiskLib_Close(d);
      }
      if (DISKLIB_FAILED(he)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB_NATIVEPARENTHINT %s to %s: %s",
                      fn, digestPath.c_str(), parentDigestPath, Msg(he));
      }
   }
   e = RecomputeInt(path, ring, nullptr, nullptr, false, nullptr);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to recompute digest for %s: %s", fn, path,
                   Msg(e));
   }
   return e;
}

}  // extern "C"
