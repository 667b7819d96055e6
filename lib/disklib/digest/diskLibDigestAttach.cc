/*
 * Naming a digest disk made elsewhere in its data disk: attaching a given
 * digest file (renamed into place, or a digest created without hashes
 * instead), a clone naming the digest cloned beside it, and a recovered
 * disk naming its digest file again before an incremental recompute.
 */
#include <stdlib.h>

#include <string>

#include "disklib/digest/diskLibDigestInt.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/handle/diskLibDigest.h"
#include "disklib/diskLibInt.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"

using disklibdigest::BaseName;
using disklibdigest::Msg;
using disklibdigest::RecomputeInt;
using disklibdigest::RemoveDigestKeys;

extern "C" {

DiskLibError DiskLib_DigestDiskAttach(const char *path, const char *digestPath,
                                      KeySafeUserRing *ring, uint32_t options,
                                      DiskLibDigestProgressFunc progress, void *data)
{
   static const char fn[] = "DiskLib_DigestDiskAttach";
   const uint32_t create = DISKLIB_DIGEST_ATTACH_CREATE;
   if (path == nullptr) {
      return DISKLIBERR_INVAL;
   }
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
   DiskLibError e;
   if (digestPath != nullptr && (options & ~create) != 0) {
      DiskHandle g = nullptr;
      e = DiskLib_Open(digestPath, DISKLIB_OPEN_NOIO, ring, &g);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open digest disk '%s': %s", fn,
                      digestPath, Msg(e));
         return DISKLIBERR_INVAL;
      }
      e = DiskLibSetDigestDDBEntry(g);
      DiskLib_Close(g);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set digest DDB entry: %s", fn, Msg(e));
         return DISKLIBERR_INVAL;
      }
   }
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   e = DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT, ring, &h, &info);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s", fn, path, Msg(e));
      return e;
   }
   bool has = info->digestFilename != nullptr && info->digestFilename[0] != '\0';
   std::string name = has ? info->digestFilename : "";
   std::string leaf = info->linkNames != nullptr ? info->linkNames[0] : path;
   std::string parentLink =
      info->numLinks > 1 && info->linkNames != nullptr ? info->linkNames[1] : "";
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   if ((options & DISKLIB_DIGEST_ATTACH_REFUSE_EXISTING) && has) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: A digest disk '%s' is already attached.", fn,
                   name.c_str());
      return DISKLIBERR_INVAL;
   }
   char *x = DiskLib_DigestFileName(leaf.c_str());
   std::string X = BaseName(x);
   free(x);
   char *xp = DiskLibDigestFullPath(leaf.c_str(), X.c_str());
   std::string XP = xp;
   free(xp);
   bool E = File_Exists(XP.c_str());
   bool same = false;
   if (digestPath != nullptr) {
      char *a = File_FullPath(digestPath);
      same = a != nullptr && XP == a;
      free(a);
   }
   bool replace = false, doCreate = false, rename = false;
   if (same && E && has && options != create) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: The digest '%s' is already attached.", fn,
                   XP.c_str());
      return DISKLIBERR_SUCCESS;
   }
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
   if (replace) {
      DiskLibError ue = DiskLib_Unlink(XP.c_str(), ring);
      if (DISKLIB_FAILED(ue)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to unlink '%s': %s", fn, XP.c_str(),
                      Msg(ue));
         return ue;
      }
      DiskHandle d = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &d))) {
         RemoveDigestKeys(d, fn, "Failed to remove DDB digest.", "Failed to remove DDB digest type.");
         DiskLib_Close(d);
      }
   }
   if (doCreate) {
      e = DiskLibDigestEnableInt(path, ring, progress, data, nullptr,
                                 DISKLIB_DIGEST_NO_HASHES);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to create digest: %s", fn, Msg(e));
         return DISKLIB_ERROR_CODE(e) == DISKLIBERR_DIGEST ? e
                                                            : DiskLib_MakeError(DISKLIBERR_DIGEST, e);
      }
      return DISKLIBERR_SUCCESS;
   }
   if (rename) {
      e = DiskLib_Rename(digestPath, XP.c_str(), ring);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to rename digest to '%s': %s", fn,
                      XP.c_str(), Msg(e));
         return e;
      }
   }
   /* Attach: the disk names the digest; a digest of a child link stands on
    * the digest of the parent link. */
   DiskHandle g = nullptr;
   e = DiskLib_Open(XP.c_str(), DISKLIB_OPEN_NOIO, ring, &g);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to reopen digest disk '%s': %s", fn,
                   XP.c_str(), Msg(e));
      return e;
   }
   DiskHandle d = nullptr;
   e = DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &d);
   if (DISKLIB_SUCCEEDED(e)) {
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
   }
   if (DISKLIB_SUCCEEDED(e) && !parentLink.empty()) {
      char *pd = DiskLib_DigestFileName(parentLink.c_str());
      DiskHandle p = nullptr;
      DiskLibInfo *pinfo = nullptr, *ginfo = nullptr;
      e = DiskLib_OpenWithInfo(pd, DISKLIB_OPEN_NOIO, ring, &p, &pinfo);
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
   }
   DiskLib_Close(g);
   return e;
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
