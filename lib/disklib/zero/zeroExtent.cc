// Zero extents: store nothing, read as zeros.  Also the filler for an
// extent that failed to open.
#include <stdlib.h>
#include <string.h>

#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "core/safeAlloc.h"

#define ZEROLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-ZERO  :" fmt, ##__VA_ARGS__)

namespace {

// The embedded DiskExtent has to stay the first member: the interface hands out &z->head, and
// Zero() casts that pointer straight back to the whole structure.
struct ZeroExtent {
   DiskExtent head;
   char *backingFile;
};

ZeroExtent *Zero(DiskExtent *e)
{
   return reinterpret_cast<ZeroExtent *>(e);
}

DiskLibError ZeroExtentParseExtentLine(const ExtentOpenParams *params, const char *line,
                                       const char *, size_t nodeRoom, CryptoSector *,
                                       DiskExtent **out)
{
   // The list node, when the caller asks for room, lies right behind the structure in the same
   // allocation, so the single free(e) in ZeroClose releases both.
   ZeroExtent *z = static_cast<ZeroExtent *>(Util_SafeCalloc(1, sizeof(ZeroExtent) + nodeRoom));
   z->head.iface = &ZeroExtentInterface;
   z->head.node = nodeRoom != 0 ? reinterpret_cast<ExtentListNode *>(z + 1) : nullptr;
   z->head.params = *params;
   if (line != nullptr) {
      const char *first = strchr(line, '"');
      const char *last = first != nullptr ? strrchr(line, '"') : nullptr;
      // The name runs from the first quote to the last one; a line with one quote or none leaves
      // backingFile NULL. With quotes at offsets 5 and 8, three zeroed bytes are allocated and two
      // copied, which leaves the terminator in place.
      if (first != nullptr && last != first) {
         z->backingFile = static_cast<char *>(Util_SafeCalloc(1, last - first));
         memcpy(z->backingFile, first + 1, last - first - 1);
         ZEROLOG(DISKLIB_LOG_INFO, "%s:  backingFile='%s'\n", "ZeroExtentParseExtentLine",
                 z->backingFile);
      }
   }
   *out = &z->head;
   return DISKLIBERR_SUCCESS;
}

DiskLibError ZeroClose(DiskExtent *e)
{
   free(Zero(e)->backingFile);
   free(e);
   return DISKLIBERR_SUCCESS;
}

// Finishes the request before returning: the token is completed here, and DISKLIBERR_ASYNC tells
// the caller that the result went that way. Written data is dropped, yet reported as fully
// transferred.
DiskLibError ZeroDoRWv(DiskExtent *, void *, IOVector *v, DiskLibAsyncToken *token)
{
   if (v->read) {
      IOV_Zero(v);
   } else {
      ZEROLOG(DISKLIB_LOG_VERBOSE, " Writing to Zero extent!\n");
   }
   // Taken before IOV_Free, since the vector may not be touched after it.
   uint64_t bytes = v->numBytes;
   IOV_Free(v);
   DiskLibAsyncTokenDone(token, bytes, DISKLIBERR_SUCCESS);
   return DISKLIBERR_ASYNC;
}

DiskLibError ZeroComposeExtentLine(const void *, const char *, char **line)
{
   *line = Util_SafeStrdup("ZERO\n");
   return DISKLIBERR_SUCCESS;
}

DiskLibError ZeroGetInfo(DiskExtent *e, ExtentInfo **out)
{
   ZeroExtent *z = Zero(e);
   ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->fileName = z->backingFile != nullptr ? Util_SafeStrdup(z->backingFile) : nullptr;
   info->sectors = e->params.sectors;
   info->type = EXTENT_TYPE_ZERO;
   info->extParams = static_cast<ObjLibExtParams *>(Util_SafeCalloc(1, sizeof(ObjLibExtParams)));
   uint32_t type = 0;
   // Without a backing name, or when its type can't be found or comes back as 0, the extent
   // reports itself as a plain file.
   if (z->backingFile == nullptr || ObjLib_GetObjType(z->backingFile, &type) != OBJLIB_SUCCESS ||
       type == 0) {
      type = OBJLIB_TYPE_FILE;
   }
   info->extParams->objType = type;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

uint32_t ZeroWait(DiskExtent *)
{
   return 0;
}

DiskLibError ZeroGetSpaceUsed(DiskExtent *, ExtentSpaceUsed **out)
{
   *out = static_cast<ExtentSpaceUsed *>(Util_SafeCalloc(1, sizeof(ExtentSpaceUsed)));
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" const ExtentInterface ZeroExtentInterface = {
   .name = "Zero",
   .Open = ZeroExtentParseExtentLine,
   .Close = ZeroClose,
   .DoRWv = ZeroDoRWv,
   .ComposeExtentLine = ZeroComposeExtentLine,
   .GetInfo = ZeroGetInfo,
   .Wait = ZeroWait,
   .GetSize = nullptr,  /* no backing object to measure */
   .GetSpaceUsed = ZeroGetSpaceUsed,
};
