/*
 * What the disk library's digest sources share among themselves (the
 * enable and disable path, the attach path and the hooks of an open disk):
 * their log line, the digest of a handle, the digest keys of a data disk
 * and the store capability questions.
 */
#ifndef DISKLIB_DIGEST_DISKLIBDIGESTINT_H
#define DISKLIB_DIGEST_DISKLIBDIGESTINT_H

#include <string>

#include "disklib/digest/digestLib.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/diskLibInt.h"
#include "objlib/objlib.h"

#define DIGESTLIBLOG(level, fmt, ...)                                                         \
   (Log_LevelMayShow(DISKLIB_ROUTE(level))                                                    \
       ? Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_DIGEST   : " fmt, ##__VA_ARGS__)        \
       : (void)0)

namespace disklibdigest {

inline const char *Msg(DiskLibError e) { return DiskLib_Err2String(e); }

/* A digest-library failure as the disk library's DIGEST with the library's
 * code as sub-error. */
inline DiskLibError DigestError(DigestLibError e)
{
   return DiskLib_MakeError(DISKLIBERR_DIGEST, e);
}

std::string BaseName(const std::string &path);

/* The handle's open digest, or NULL. */
inline DigestLibFile *FileOf(DiskHandle h)
{
   return h != nullptr ? static_cast<DigestLibFile *>(h->digestHandle) : nullptr;
}

/* Whether the disk names a digest (its name in *name when asked for). */
bool HasDigestKey(DiskHandle h, std::string *name);
/* Removes both keys from the top link; failures are logged by the caller's words. */
void RemoveDigestKeys(DiskHandle h, const char *fn, const char *nameLine, const char *typeLine);

DiskLibError Capability(const ObjLibExtParams *object, const char *name, bool *capable);
/* A Kovas digest that is no native child takes its data disk's native
 * capability (dataObj: the data disk's object, or none). */
DiskLibError AlignNativeCapability(DiskHandle digest, const std::string &digestPath,
                                   const ObjLibExtParams *dataObj);

/* Rehashes the disk's digest, or with full disables and enables it again. */
DiskLibError RecomputeInt(const char *path, KeySafeUserRing *ring,
                          DiskLibDigestProgressFunc progress, void *data, bool full,
                          const DigestOptions *options);

}  // namespace disklibdigest

#endif
