/*
 * What the foreign image formats share: the file name of their one extent
 * line, the UTF-16 names their files store, the way their extents cut a
 * request into pieces and queue each piece on the image file, and the
 * records their extents describe themselves with.
 */
#ifndef DISKLIB_IMAGEFORMATUTIL_H
#define DISKLIB_IMAGEFORMATUTIL_H

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "disklib/diskLib.h"
#include "disklib/diskLibAsync.h"
#include "disklib/extent/extentInterface.h"
#include "core/safeAlloc.h"
#include "datastruct/iovector.h"
#include "objlib/objlib.h"
#include "unicode/unicodeBase.h"

namespace diskimage {

/*
 * The cause line of an image open that failed on the file's own content
 * ("VHDX header, both headers are invalid"): what the file was taken for and
 * the reason.  A deeper step's more precise cause stays; a failure of the
 * object library is no content cause.
 */
inline void RefusalCause(const char *what, const char *reason, DiskLibError err)
{
   if (reason == nullptr || DISKLIB_ERROR_CODE(err) == DISKLIBERR_OBJLIB) {
      return;
   }
   char *had = DiskLib_GetLastFailedCause();
   if (had == nullptr) {
      std::string text(reason);
      if (!text.empty() && text.back() == '.') {
         text.pop_back();
      }
      if (!text.empty()) {
         text[0] = (char)tolower((unsigned char)text[0]);
      }
      DiskLibSetLastFailedCause((std::string(what) + ", " + text).c_str());
   }
   free(had);
}

/* A format's state (a DiskExtent head first, then fileName and descDir),
 * with the room the link asked for behind it for its list node. */
template <typename T>
T *NewExtent(const ExtentInterface *iface, const ExtentOpenParams *params, size_t nodeRoom,
             const std::string &fileName, const char *descDir)
{
   T *x = new (Util_SafeCalloc(1, sizeof(T) + nodeRoom)) T();
   x->head.iface = iface;
   x->head.node = nodeRoom != 0 ? reinterpret_cast<ExtentListNode *>(x + 1) : nullptr;
   x->head.params = *params;
   x->fileName = fileName;
   x->descDir = descDir != nullptr ? descDir : "";
   return x;
}

template <typename T>
void FreeExtent(T *x)
{
   x->~T();
   free(x);
}

/* The text between the first and the last double quote of an extent line. */
inline bool QuotedName(const char *line, std::string *name, const char **reason)
{
   const char *first = strchr(line, '"');
   if (first == nullptr) {
      *reason = "Failed to parse first quote in extent line.";
      return false;
   }
   const char *last = strrchr(line, '"');
   if (last == first) {
      *reason = "Failed to parse last quote in extent line.";
      return false;
   }
   name->assign(first + 1, last);
   return true;
}

inline std::string JoinDir(const std::string &name, const char *descDir)
{
   if (!name.empty() && name[0] != '/' && descDir != nullptr && descDir[0] != '\0') {
      return std::string(descDir) + "/" + name;
   }
   return name;
}

/* UTF-16 text of the file into UTF-8; false when it is not valid. */
inline bool Utf16ToUtf8(const uint8_t *data, size_t bytes, StringEncoding enc, std::string *out)
{
   /* Names are stored NUL-padded: only what comes before the first NUL. */
   size_t n = 0;
   while (n + 1 < bytes && (data[n] != 0 || data[n + 1] != 0)) {
      n += 2;
   }
   if (n == 0 || !Unicode_IsBufferValid(data, (ssize_t)n, enc)) {
      return false;
   }
   char *s = Unicode_AllocWithLength(data, (ssize_t)n, enc);
   if (s == nullptr) {
      return false;
   }
   *out = s;
   free(s);
   return true;
}

/* Completes the whole vector on the token and frees it. */
inline void Finish(IOVector *v, DiskLibAsyncToken *token, DiskLibError err)
{
   uint64_t bytes = v->numBytes;
   IOV_Free(v);
   DiskLibAsyncTokenDone(token, bytes, err);
}

/* n sectors off the front of *v; *v becomes NULL when it is all taken. */
inline IOVector *Take(IOVector **v, uint64_t n)
{
   if (n >= (*v)->numSectors) {
      IOVector *all = *v;
      *v = nullptr;
      return all;
   }
   return IOV_Split(*v, n, 512);
}

struct QueuedIO {
   DiskLibAsyncSubToken *sub;
   IOVector *vector;
};

inline void QueuedIODone(void *clientData, uint32_t tag, uint64_t bytes, ObjLibError err)
{
   QueuedIO *io = static_cast<QueuedIO *>(clientData);
   DiskLibAsyncSubToken *sub = io->sub;
   IOV_Free(io->vector);
   delete io;
   DiskLibAsyncTokenComplete(sub, tag, bytes, err);
}

/* The vector's data at a byte offset of the file, completing the token. */
inline void QueueData(ObjLibHandle h, IOVector *v, uint64_t at, DiskLibAsyncToken *token)
{
   QueuedIO *io = new QueuedIO{DiskLibAsyncTokenNew(token, v->numBytes), v};
   ObjLibIORequest q = {v->entries, v->numEntries, v->read ? 0u : 1u, at, v->numBytes, 0, 0,
                        QueuedIODone, io};
   ObjLibError err = ObjLib_Queue(h, &q);
   if (!OBJLIB_IS_PENDING(err)) {
      QueuedIODone(io, 0, v->numBytes, err);
   }
}

/* The extent's record of its one file; grainSize is left to the caller. */
inline DiskLibError NewInfo(const std::string &fileName, const std::string &descDir,
                            uint64_t sectors, uint32_t type, ExtentInfo **out)
{
   ObjLibExtParams *ext = nullptr;
   ObjLibError oerr = ObjLib_GetExtParams(fileName.c_str(), descDir.c_str(), &ext);
   if (oerr != OBJLIB_SUCCESS) {
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->fileName = Util_SafeStrdup(fileName.c_str());
   info->sectors = sectors;
   info->type = type;
   info->extParams = ext;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

inline DiskLibError SpaceUsed(const std::string &name, uint64_t bytes, ExtentSpaceUsed **out)
{
   ExtentSpaceUsed *u = static_cast<ExtentSpaceUsed *>(Util_SafeCalloc(1, sizeof *u));
   u->fileName = Util_SafeStrdup(name.c_str());
   u->bytesUsed = bytes;
   *out = u;
   return DISKLIBERR_SUCCESS;
}

}  // namespace diskimage

#endif
