// Storage this host does not read itself: the cluster-file-system stub
// tables and the THIRDPARTY image adapter, whose image reader is absent.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/stub/stubExtents.h"
#include "text/codeset.h"

namespace {

DiskLibError DunfsExtentOpen(const ExtentOpenParams *, const char *, const char *, size_t,
                             CryptoSector *, DiskExtent **)
{
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
             "DunfsExtentOpen: Dunfs not supported on this product.\n");
   return DISKLIBERR_NOTSUPPORTED;
}

DiskLibError DunfsIsCreateParamValid(const ExtentCreateParam *)
{
   return DISKLIBERR_NOTSUPPORTED;
}

/* Every open fails, so the operations of an open extent stay empty. */
#define DUNFS_STUB_TABLE(tableName)                    \
   {                                                   \
      .name = tableName,                               \
      .Open = DunfsExtentOpen,                         \
      .ProcessBlock = nullptr,                         \
      .IsCreateParamValid = DunfsIsCreateParamValid,   \
      .ComposeExtentLine = nullptr,                    \
      .SetFileName = nullptr,                          \
      .ShrinkCancel = nullptr,                         \
      .Unmap = nullptr,                                \
      .GetAttributes = nullptr,                        \
   }

#define THIRDPARTYLOG(fmt, ...) \
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING), "DISKLIB-ThirdParty: " fmt, ##__VA_ARGS__)

DiskLibError ThirdPartyFail(uint32_t sub)
{
   return DiskLib_MakeError(DISKLIBERR_THIRDPARTY, sub);
}

DiskLibError ThirdPartyExtentOpen(const ExtentOpenParams *params, const char *line,
                                  const char *, size_t, CryptoSector *, DiskExtent **)
{
   if (DiskLib_OpenFlagsToObjLib(params->openFlags) & 0x2u) {
      return ThirdPartyFail(THIRDPARTY_NO_WRITE);
   }
   char *wide = nullptr;
   size_t wideSize = 0;
   char *newline = line != nullptr ? strrchr(const_cast<char *>(line), '\n') : nullptr;
   if (newline != nullptr) {
      char *password = newline + 1;
      size_t length = strlen(password);
      bool converted = CodeSet_Utf8ToUtf16le(password, length, &wide, &wideSize);
      // The caller's line loses its password whatever happens next.
      memset(password, 0, length);
      if (!converted) {
         THIRDPARTYLOG("error converting password to wchar.\n");
         return ThirdPartyFail(THIRDPARTY_CHARSET);
      }
   }
   // Without an image reader nothing more is done with the name.
   int saved = errno;
   if (wide != nullptr) {
      memset(wide, 0, wideSize);
      free(wide);
   }
   errno = saved;
   return ThirdPartyFail(THIRDPARTY_NOT_IMPLEMENTED);
}

}  // namespace

extern "C" {

const ExtentInterface DunfsLegacyExtentInterface = DUNFS_STUB_TABLE("dunfsLegacy");
const ExtentInterface DunfsSparseExtentInterface = DUNFS_STUB_TABLE("dunfsSparse");
const ExtentInterface DunfsRDMExtentInterface = DUNFS_STUB_TABLE("dunfsRDM");
const ExtentInterface DunfsRawExtentInterface = DUNFS_STUB_TABLE("dunfsRaw");
const ExtentInterface DunfsLegacySparseExtentInterface = DUNFS_STUB_TABLE("dunfsLegacySparse");
const ExtentInterface DunfsLegacyRDMExtentInterface = DUNFS_STUB_TABLE("dunfsLegacyRDM");
const ExtentInterface SeSparseExtentInterface = DUNFS_STUB_TABLE("seSparse");
const ExtentInterface KovasSparseExtentInterface = DUNFS_STUB_TABLE("kovasSparse");

// The image reader's table: only Open is reachable, since no open succeeds.
const ExtentInterface ThirdPartyExtentInterface = {
   .name = "v2i",
   .Open = ThirdPartyExtentOpen,
   .GetSize = nullptr,
   .GetSpaceUsed = nullptr,
};

bool DiskLibDunfsIsNativeDescriptorHandle(ObjLibHandle)
{
   return false;
}

bool DiskLibDunfsIsNativeSnapshotHandle(ObjLibHandle)
{
   return false;
}

bool DiskLibDunfsIsNativeName(const char *)
{
   return false;
}

DiskLibError DiskLibDunfsCombine(void *, uint32_t, uint32_t)
{
   return DISKLIBERR_NOTSUPPORTED;
}

DiskLibError DiskLibDunfsCombineEstimate(void *, uint32_t, uint32_t, uint64_t *)
{
   return DISKLIBERR_NOTSUPPORTED;
}

ObjLibError DiskLibDunfsSetObjectLength(const char *, uint64_t)
{
   return OBJLIB_SUCCESS;
}

ObjLibError DiskLibDunfsSetFileLength(ObjLibHandle, uint64_t)
{
   return OBJLIB_SUCCESS;
}

ObjLibError DiskLibDunfsSetAllocationType(ObjLibHandle, int32_t)
{
   return OBJLIB_SUCCESS;
}

}  // extern "C"
