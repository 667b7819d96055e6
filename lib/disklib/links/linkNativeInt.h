/*
 * What the native operations' two sources share (C++ only): linkNative.cc
 * (children, clones, reverts and the finish of a native child) and
 * linkNativeSnap.cc (prepares and snapshots).  Their log line, the small
 * helpers over links, descriptors and create records, and the holders that
 * take a failed road's new object and descriptor file away again.
 */
#ifndef DISKLIB_LINKS_LINKNATIVEINT_H
#define DISKLIB_LINKS_LINKNATIVEINT_H

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/links/linkNative.h"
#include "objlib/objlib.h"
#include "core/scopeGuard.h"

#define LINKLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LINK  : " fmt, ##__VA_ARGS__)

namespace linknative {

using Info = norvane::OwnedLinkInfo;
using Progress = norvane::FreePtr<DiskLibProgressRecord>;

const char *Msg(DiskLibError err);
/* The error of a target that is there already. */
DiskLibError Exists();
/* s, or "(null)". */
const char *Str(const char *s);
DiskLibProgressRecord *NewProgress(const LinkInfo *info, DiskLibProgressFunc fn, void *data);
std::string DirOf(const std::string &path);
bool PathExists(const char *path);
bool SingleExtent(const LinkInfo *info, const char *fn, const char *format);
/* The words SingleExtent logs for most operations. */
extern const char kMultiple[];
const ExtentInterface *TableOf(const ExtentCreateParam *first);
ExtentCreateParam *FirstRecord(DiskLibCreateParam *param);
/* A record's object type; a file when it has none. */
uint32_t ObjTypeOf(const ObjLibExtParams *p);
DiskLibError FromObj(ObjLibError e);
ObjLibError OpenObject(const char *uri, ObjLibHandle *h);
void UnlinkObject(const char *fn, const std::string &uri);
/* Whether the first extent line names an object (its name in *uri). */
bool IsFirstLineObject(const Descriptor *d, std::string *uri);
void SetFirstLine(Descriptor *d, const std::string &id);
std::string NewName(const ExtentCreateParam *first);
/* Forgets the name a native slot gave its last new object. */
void ClearCreated(ExtentCreateParam *first);

/* The request record the object store's prepare, snapshot and clone take:
 * the object type first, then what the store reads and answers. */
struct NativeRequest {
   ObjLibNativeSnapParams params;
   ~NativeRequest() { free(params.newId); }
};

/* The new object of a native slot, taken away again unless kept. */
struct MadeObject {
   const char *fn;
   std::string uri;
   ~MadeObject() { UnlinkObject(fn, uri); }
   void Keep() { uri.clear(); }
};

/* A descriptor file this call wrote, removed again unless kept. */
struct MadeFile {
   std::string path;
   ~MadeFile()
   {
      if (!path.empty()) {
         unlink(path.c_str());
      }
   }
   void Keep() { path.clear(); }
};

}  // namespace linknative

#endif
