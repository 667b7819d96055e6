// Storage this host does not read itself: the cluster-file-system stub
// tables and the THIRDPARTY image adapter, whose image reader is absent.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/diskLibInt.h"
#include "disklib/extentInterface.h"
#include "disklib/stubExtents.h"
#include "misc/codeset.h"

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

#define DUNFS_STUB_TABLE(var, tableName)             \
   const ExtentInterface var = {                     \
      tableName,                                     \
      DunfsExtentOpen,                               \
      nullptr,                                       \
      nullptr,                                       \
      nullptr,                                       \
      DunfsIsCreateParamValid,                       \
      ExtentDefault_GetCreateSpace,                  \
      ExtentDefault_Create,                          \
      nullptr,                                       \
      ExtentDefault_ComposeExtentArgs,               \
      ExtentDefault_GetMetadataSectors,              \
      nullptr,                                       \
      nullptr,                                       \
      ExtentDefault_GetFragmentation,                \
      ExtentDefault_Defragment,                      \
      ExtentDefault_Shrink,                          \
      ExtentDefault_GetDataSectors,                  \
      ExtentDefault_Check,                           \
      ExtentDefault_Repair,                          \
      ExtentDefault_FreeCheckResult,                 \
      ExtentDefault_GetNativeInfo,                   \
      ExtentDefault_SetNativeInfo,                   \
      nullptr,                                       \
      ExtentDefault_SetPerformanceHint,              \
      ExtentDefault_FlushTableChanges,               \
      ExtentDefault_InvalidateSectorChunks,          \
      ExtentDefault_GetAllocatedSectorChunks,        \
      ExtentDefault_GetAllocatedSectorChunksLinked,  \
      ExtentDefault_SyncData,                        \
      ExtentDefault_GetSize,                         \
      ExtentDefault_GetSpaceUsed,                    \
      ExtentDefault_CloneFileCopy,                   \
      nullptr,                                       \
      nullptr,                                       \
      nullptr, nullptr, nullptr, nullptr, nullptr,   \
      nullptr,                                       \
      nullptr, nullptr,                              \
      nullptr,                                       \
      nullptr,                                       \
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

DUNFS_STUB_TABLE(DunfsLegacyExtentInterface, "dunfsLegacy");
DUNFS_STUB_TABLE(DunfsSparseExtentInterface, "dunfsSparse");
DUNFS_STUB_TABLE(DunfsRDMExtentInterface, "dunfsRDM");
DUNFS_STUB_TABLE(DunfsRawExtentInterface, "dunfsRaw");
DUNFS_STUB_TABLE(DunfsLegacySparseExtentInterface, "dunfsLegacySparse");
DUNFS_STUB_TABLE(DunfsLegacyRDMExtentInterface, "dunfsLegacyRDM");
DUNFS_STUB_TABLE(SeSparseExtentInterface, "seSparse");
DUNFS_STUB_TABLE(KovasSparseExtentInterface, "kovasSparse");

// The image reader's table: only Open is reachable, since no open succeeds.
const ExtentInterface ThirdPartyExtentInterface = {
   "v2i",
   ThirdPartyExtentOpen,
   nullptr,
   ExtentDefault_ProcessBlock,
   nullptr,
   ExtentDefault_IsCreateParamValid,
   ExtentDefault_GetCreateSpace,
   ExtentDefault_Create,
   ExtentDefault_ComposeExtentLine,
   ExtentDefault_ComposeExtentArgs,
   ExtentDefault_GetMetadataSectors,
   nullptr,
   ExtentDefault_SetFileName,
   ExtentDefault_GetFragmentation,
   ExtentDefault_Defragment,
   ExtentDefault_Shrink,
   ExtentDefault_GetDataSectors,
   ExtentDefault_Check,
   ExtentDefault_Repair,
   ExtentDefault_FreeCheckResult,
   ExtentDefault_GetNativeInfo,
   ExtentDefault_SetNativeInfo,
   nullptr,
   ExtentDefault_SetPerformanceHint,
   ExtentDefault_FlushTableChanges,
   ExtentDefault_InvalidateSectorChunks,
   ExtentDefault_GetAllocatedSectorChunks,
   ExtentDefault_GetAllocatedSectorChunksLinked,
   ExtentDefault_SyncData,
   nullptr,
   nullptr,
   ExtentDefault_CloneFileCopy,
   ExtentDefault_ShrinkCancel,
   ExtentDefault_Unmap,
   nullptr, nullptr, nullptr, nullptr, nullptr,
   ExtentDefault_GetAttributes,
   nullptr, nullptr,
   nullptr,
   nullptr,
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
