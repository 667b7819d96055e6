// The create record's own helpers: the defaults of a new disk of a kind, and
// the builders that turn a create type into per-extent create records.
#include "disklib/diskLibCreateParam.h"

#include <stdlib.h>
#include <string.h>

#include "disklib/diskLibInt.h"
#include "core/safeAlloc.h"

namespace {

/* A copy of the disk's object parameters for one extent record. */
ObjLibExtParams *CopyObj(const ObjLibExtParams *p, ObjLibError *err)
{
   ObjLibExtParams *copy = nullptr;
   *err = OBJLIB_SUCCESS;
   if (p != nullptr) {
      *err = ObjLib_CopyExtParams(p, &copy);
   }
   return copy;
}

}  // namespace

extern "C" {

DiskLibError DiskLib_FillCreateParam(DiskLibCreateType createType, uint64_t capacity,
                                     uint32_t adapterType, const char *fileName,
                                     DiskLibCreateParam *out)
{
   memset(out, 0, sizeof *out);
   switch (createType) {
   case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
   case DISKLIB_CREATETYPE_2GB_SPARSE:
      out->u.sparse.capacity = capacity;
      out->u.sparse.grainSize = 128;
      break;
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
      out->u.monoFlat.capacity = capacity;
      out->u.monoFlat.allocateType = EXTENT_ALLOC_ZERO_PRE_ALLOCATE;
      break;
   case DISKLIB_CREATETYPE_2GB_FLAT:
      out->u.splitFlat.capacity = capacity;
      out->u.splitFlat.preallocate = true;
      break;
   default:
      return DISKLIBERR_INVAL;
   }
   out->adapterType = adapterType;
   out->createType = createType;
   out->fileName = fileName != nullptr ? Util_SafeStrdup(fileName) : nullptr;
   return DISKLIBERR_SUCCESS;
}

bool DiskLib_IsSparseCreateType(DiskLibCreateType type)
{
   return type < DISKLIB_CREATETYPE_COUNT && DiskLib_CreateTypeIsSparse(type);
}

DiskLibError DiskLibMaxSplitExtentSize(const char *path, uint64_t capacity, uint64_t *sectors)
{
   uint64_t max;
   if (capacity <= 0xfc00000ull) {
      max = 0x7f0000ull;
   } else if (capacity <= 0xfdffffffull) {
      max = (capacity + 31) / 32;
      max = (max + 0xffff) & ~0xffffull;
   } else {
      max = 0xfe000000ull;
   }
   if (path != nullptr && !DiskLib_IsSizeSupported(path, max * 512, true)) {
      return DISKLIBERR_TOOBIGFORFS;
   }
   *sectors = max;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibCreateMonoFlatCreateParam(const char *name, const char *hintFile,
                                              int32_t allocateType,
                                              const ObjLibExtParams *objParams, bool create,
                                              bool clone, uint64_t capacity, uint64_t offset,
                                              ExtentCreateParam *out)
{
   memset(out, 0, sizeof *out);
   ObjLibError oerr;
   ObjLibExtParams *copy = CopyObj(objParams, &oerr);
   if (oerr != OBJLIB_SUCCESS) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to copy object params: %s\n",
                        "DiskLibCreateMonoFlatCreateParam", ObjLib_Err2String(oerr));
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   out->fileName = DiskLibSuffixExtentName(name, "flat");
   out->access = EXTENT_CREATE_ACCESS_RW;
   out->permHintFile = hintFile;
   out->length = capacity;
   out->createBackingObject = create;
   out->extentType = 1;
   out->objParams = copy;
   out->backingFileOffset = offset;
   out->allocateType = allocateType;
   out->clone = clone;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibCreateSplitSparseExtCreateParam(
   uint64_t capacity, uint64_t startSector, const char *name, const char *hintFile,
   int32_t firstIndex, uint64_t grainSize, int32_t compression, bool oneExtent,
   uint64_t splitSize, const ObjLibExtParams *objParams, ExtentCreateParam **out,
   int32_t *count)
{
   static const char fn[] = "DiskLibCreateSplitSparseExtCreateParam";
   *out = nullptr;
   *count = 0;
   if (name == nullptr || startSector > capacity) {
      return DISKLIBERR_INVAL;
   }
   uint64_t split = oneExtent ? capacity : splitSize;
   if (split == 0) {
      DiskLibError err = DiskLibMaxSplitExtentSize(name, capacity, &split);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get split extent size: %s\n", fn,
                           DiskLib_Err2String(err));
         return err;
      }
   }
   if (split == 0) {
      return DISKLIBERR_INVAL;
   }
   uint64_t remaining = capacity - startSector;
   uint64_t n = (remaining + split - 1) / split;
   if (n > INT32_MAX) {
      return DISKLIBERR_INVAL;
   }
   ExtentCreateParam *arr =
      static_cast<ExtentCreateParam *>(Util_SafeCalloc(n != 0 ? n : 1, sizeof *arr));
   for (uint64_t i = 0; i < n; i++) {
      ExtentCreateParam *e = &arr[i];
      ObjLibError oerr;
      e->objParams = CopyObj(objParams, &oerr);
      if (oerr != OBJLIB_SUCCESS) {
         for (uint64_t j = 0; j <= i; j++) {
            DiskLibFreeExtentCreateParam(&arr[j]);
         }
         free(arr);
         return DiskLib_MakeErrorFromObjLib(oerr);
      }
      e->fileName = DiskLibNumberedExtentName(name, firstIndex + (int32_t)i, "s");
      e->access = EXTENT_CREATE_ACCESS_RW;
      e->permHintFile = hintFile;
      e->length = remaining < split ? remaining : split;
      remaining -= e->length;
      e->createBackingObject = true;
      e->extentType = 0;
      e->grainSize = grainSize;
      e->sparseLayout = EXTENT_SPARSE_LAYOUT_NEW;
      e->compressionAlgorithm = compression;
   }
   *out = arr;
   *count = (int32_t)n;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibCreateSplitSparseCreateParam(const DiskLibCreateParam *param,
                                                 bool encodingSpecified, int32_t encoding,
                                                 DiskLibCreateParam *out)
{
   memset(out, 0, sizeof *out);
   ExtentCreateParam *arr = nullptr;
   int32_t n = 0;
   DiskLibError err = DiskLibCreateSplitSparseExtCreateParam(
      param->u.sparse.capacity, 0, param->fileName, param->permHintFile, 0,
      param->u.sparse.grainSize, param->u.sparse.compressionAlgorithm, param->u.sparse.oneExtent,
      param->u.sparse.splitSize, param->objParams, &arr, &n);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get split sparse external params: %s\n",
                        "DiskLibCreateSplitSparseCreateParam", DiskLib_Err2String(err));
      return err;
   }
   out->adapterType = param->adapterType;
   out->createType = DISKLIB_CREATETYPE_CUSTOM;
   out->logicalSectorSize = param->logicalSectorSize;
   out->physicalSectorSize = param->physicalSectorSize;
   out->fileName = param->fileName != nullptr ? Util_SafeStrdup(param->fileName) : nullptr;
   out->u.custom.numExtents = n;
   out->u.custom.encodingSpecified = encodingSpecified;
   out->u.custom.encoding = encoding;
   out->u.custom.createType = DISKLIB_CREATETYPE_2GB_SPARSE;
   out->u.custom.extentParams = arr;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibCreateGrowableDunfsCreateParam(const char *name, int32_t allocateType,
                                                   bool create, uint64_t length,
                                                   uint64_t offset,
                                                   const ObjLibExtParams *objParams,
                                                   ExtentCreateParam *out)
{
   memset(out, 0, sizeof *out);
   ObjLibError oerr;
   ObjLibExtParams *copy = CopyObj(objParams, &oerr);
   if (oerr != OBJLIB_SUCCESS) {
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   out->fileName = name != nullptr ? Util_SafeStrdup(name) : nullptr;
   out->access = EXTENT_CREATE_ACCESS_RW;
   out->length = length;
   out->createBackingObject = create;
   out->extentType = 3;
   out->objParams = copy;
   out->backingFileOffset = offset;
   out->dunfsAllocType = allocateType;
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
