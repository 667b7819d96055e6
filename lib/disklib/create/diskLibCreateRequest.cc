// A create request as the creates read it: its common fields whatever its
// type, the defaults derived from an open disk, its dump to the log and the
// object parameters of a new disk's files.
#include "disklib/diskLibCreateParam.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "disklib/handle/diskLibDevicePartitions.h"
#include "disklib/diskLibInt.h"
#include "file/fileIO.h"
#include "system/hostinfo.h"
#include "core/safeAlloc.h"
#include "string/str.h"

namespace {

// The type number is the index into the table, so the order of the names is part of the code. The
// table has eight entries: 7 gives "encobj", while 8 or more falls back to "Invalid", the same
// text as 0.
const char *ObjTypeName(uint32_t t)
{
   static const char *const names[] = {"Invalid", "file", "xvol", "kovas",
                                       "encfile", "tesmar", "pmem", "encobj"};
   return t < sizeof names / sizeof names[0] ? names[t] : "Invalid";
}

// Stands in for a null string before it reaches a %s, where a null pointer would be undefined
// behaviour.
const char *OrNull(const char *s) { return s != nullptr ? s : "(null)"; }
const char *Bool(bool b) { return b ? "TRUE" : "FALSE"; }

// Adds up the extent lengths, in 512-byte sectors like the other capacities here. The caller must
// have checked that extentParams is not null. With no extents the sum is 0; two extents of 4000
// and 96 sectors give 4096.
uint64_t CustomCapacity(const DiskLibCustomCreateParam *c)
{
   uint64_t sum = 0;
   for (int32_t i = 0; i < c->numExtents; i++) {
      sum += c->extentParams[i].length;
   }
   return sum;
}

// The result goes into log text, so an unlisted value gets a printable name instead of an error.
const char *AllocTypeName(int32_t t)
{
   switch (t) {
   case EXTENT_ALLOC_ON_DEMAND:
      return "ON_DEMAND_ALLOCATE";
   case EXTENT_ALLOC_DUNFS_SCRUBBED:
      return "DUNFS_SCRUBBED_PRE_ALLOCATE";
   case EXTENT_ALLOC_ZERO_PRE_ALLOCATE:
      return "ZERO_PRE_ALLOCATE";
   default:
      return "*INVALID*";
   }
}

// Builds the whole dump of one extent as a single string, which lets the caller log it in one
// call. The common fields come first, then the block that belongs to extentType; the fields of
// other types are left out because they mean nothing for this extent.
std::string DumpExtent(const ExtentCreateParam *e)
{
   std::string s;
   char line[1200];
   // Formats one line into the shared buffer and appends it to the result. The next call
   // overwrites the buffer, so nothing may keep a pointer into it. Fixed text skips the buffer and
   // is appended to s directly.
   auto add = [&](const char *fmt, auto... args) {
      Str_Sprintf(line, sizeof line, fmt, args...);
      s += line;
   };
   add("%s: %p\n", "DiskLibDumpExtentCreateParam", static_cast<const void *>(e));
   s += "----------------------------------\n";
   add("backingFile: %s\n", OrNull(e->fileName));
   add("perm: %s\n", e->access == EXTENT_CREATE_ACCESS_RDONLY ? "Read Only"
                     : e->access == EXTENT_CREATE_ACCESS_RW   ? "Read/Write"
                     : e->access == EXTENT_CREATE_ACCESS_NOACCESS ? "No Access"
                                                                   : "*INVALID*");
   add("hintFile: %s\n", OrNull(e->permHintFile));
   add("length: %lu\n", (unsigned long)e->length);
   // The accepted numbers are 0, 1 and 3, with a gap at 2. Any other value prints "*INVALID*" and
   // gets no type block below, so a new type needs both a name here and a branch there.
   const char *type = e->extentType == 0 ? "SPARSE"
                      : e->extentType == 1 ? "FLAT"
                      : e->extentType == 3 ? "DUNFS"
                                           : "*INVALID*";
   add("type: %s\n", type);
   if (e->extentType == 0) {
      add("grainSize: %lu\n", (unsigned long)e->grainSize);
      add("embeddedDescSize: %lu\n", (unsigned long)e->embeddedDescSize);
      add("sparseLegacyType: %s\n",
          e->sparseLayout == EXTENT_SPARSE_LAYOUT_LEGACY ? "LEGACY" : "NEW");
      add("dynamicAllocGT: %s\n", Bool(e->dynamicAllocGT));
      const ExtentLegacySparseParams *l =
         static_cast<const ExtentLegacySparseParams *>(e->legacyHeader);
      // The legacy header is optional, even for a sparse extent; its absence is printed rather
      // than followed.
      if (l == nullptr) {
         s += "legacyMagic: (NULL)\n";
      } else {
         add("legacyMagic.isRoot: %s\n", Bool(l->isRoot));
         // The precision stops the read after eight bytes, so a driveType that fills all eight
         // needs no terminator.
         add("legacyMagic.driveType: %.8s\n", l->driveType);
         add("legacyMagic.virtualHWVersion: %d\n", l->virtualHWVersion);
         add("legacyMagic.toolsVersion: %d\n", l->toolsVersion);
         add("legacyMagic.generation: %d\n", l->generation);
         // A root has a geometry to show, while a child has its parent's generation and name
         // instead. isRoot decides which set is read.
         if (l->isRoot) {
            add("legacyMagic.totalCylinders: %d\n", l->totalCylinders);
            add("legacyMagic.totalHeads: %d\n", l->totalHeads);
            add("legacyMagic.totalSectors: %d\n", l->totalSectors);
         } else {
            add("legacyMagic.parentGeneration: %d\n", l->parentGeneration);
            // Capped so that the line fits its buffer: 28 characters of label, up to 1024 of name,
            // a newline and the terminator make 1054 of the 1200 bytes.
            add("legacyMagic.parentFileName: %.1024s\n", l->parentFileName);
         }
         add("legacyMagic.diskNum: %d\n", l->diskNum);
         add("legacyMagic.numDisks: %d\n", l->numDisks);
         add("legacyMagic.totalCapacity: %d\n", l->totalCapacity);
         add("legacyMagic.singleCOWDiskSize: %d\n", l->singleCOWDiskSize);
      }
   } else if (e->extentType == 1) {
      add("allocate: %s\n", AllocTypeName(e->allocateType));
      add("create: %s\n", Bool(e->createBackingObject));
      add("backingFileOffset: %lu\n", (unsigned long)e->backingFileOffset);
   } else if (e->extentType == 3) {
      add("create: %s\n", Bool(e->createBackingObject));
      add("allocateOnDemand: %d\n", e->dunfsAllocType);
      add("cowGran: %d\n", e->cowGranularity);
      add("devicePath: '%s'\n", OrNull(e->devicePath));
   }
   return s;
}

}  // namespace

extern "C" {

// Reads or changes the common fields of a create record without the caller knowing which union
// member its type uses. r goes in as the request and comes back as the answer: its flags then name
// just the operations that were carried out, so the caller must test them. A file name returned in
// r is a fresh copy that the caller frees. With a null p the answer is all zero.
void DiskLibCreateParamGetOrSet(DiskLibCreateParam *p, DiskLibCreateParamRequest *r)
{
   // The request is copied before r is cleared; from here on the wishes are read from in and the
   // results are written to r.
   DiskLibCreateParamRequest in = *r;
   memset(r, 0, sizeof *r);
   if (p == nullptr) {
      return;
   }
   /* A set bit wins over its get bit. */
   bool getCap = (in.flags & DISKLIB_CPGS_GET_CAPACITY) && !(in.flags & DISKLIB_CPGS_SET_CAPACITY);
   bool getName =
      (in.flags & DISKLIB_CPGS_GET_FILENAME) && !(in.flags & DISKLIB_CPGS_SET_FILENAME);
   bool getGrain =
      (in.flags & DISKLIB_CPGS_GET_GRAINSIZE) && !(in.flags & DISKLIB_CPGS_SET_GRAINSIZE);
   bool setCap = in.flags & DISKLIB_CPGS_SET_CAPACITY;
   bool setName = in.flags & DISKLIB_CPGS_SET_FILENAME;
   bool setGrain = in.flags & DISKLIB_CPGS_SET_GRAINSIZE;

   // The switch merely picks the fields of the type, and the shared code after it does the work. A
   // pointer left null means that the type has no such field, so the request for it stays
   // unanswered. At most one of grain and gran32 is set.
   uint64_t *cap = nullptr;       /* a settable capacity field */
   uint64_t *grain = nullptr;     /* a settable grain field */
   uint32_t *gran32 = nullptr;    /* the DUNFS granularity */
   bool nameSettable = false;
   bool nameGettable = false;
   switch (p->createType) {
   case DISKLIB_CREATETYPE_CUSTOM: {
      const DiskLibCustomCreateParam *c = &p->u.custom;
      if (c->extentParams == nullptr) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid extent descriptor\n",
                           "DiskLibCreateParamGetOrSet");
         // Without extents the capacity is still marked as answered, with the 0 left by the
         // clearing above.
         if (getCap) {
            r->flags |= DISKLIB_CPGS_GET_CAPACITY;
         }
         return;
      }
      // A custom record keeps no capacity of its own; it is the sum of its extents. Set requests
      // are therefore not carried out for this type, and their flags come back clear.
      if (getCap) {
         r->capacity = CustomCapacity(c);
         r->flags |= DISKLIB_CPGS_GET_CAPACITY;
      }
      if (getName) {
         // The record's own name comes first, then the file of its first extent. When both are
         // null the flag stays clear.
         const char *n = p->fileName != nullptr ? p->fileName
                         : c->numExtents > 0    ? c->extentParams[0].fileName
                                                : nullptr;
         if (n != nullptr) {
            r->fileName = Util_SafeStrdup(n);
            r->flags |= DISKLIB_CPGS_GET_FILENAME;
         }
      }
      return;
   }
   case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
   case DISKLIB_CREATETYPE_2GB_SPARSE:
   case DISKLIB_CREATETYPE_STREAM_OPTIMIZED:
      cap = &p->u.sparse.capacity;
      grain = &p->u.sparse.grainSize;
      nameSettable = nameGettable = true;
      break;
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
      cap = &p->u.monoFlat.capacity;
      nameSettable = nameGettable = true;
      break;
   case DISKLIB_CREATETYPE_LEGACY_SPARSE:
      cap = &p->u.legacySparse.capacity;
      nameSettable = nameGettable = true;
      break;
   case DISKLIB_CREATETYPE_2GB_FLAT:
      cap = &p->u.splitFlat.capacity;
      nameSettable = nameGettable = true;
      break;
   case DISKLIB_CREATETYPE_FULL_DEVICE:
   case DISKLIB_CREATETYPE_PARTITIONED_DEVICE:
      // The name can be read but not replaced for a device, and cap stays null, so a capacity set
      // is ignored as well.
      nameGettable = true;
      if (getCap) {
         /* A partitioned record's description carries its device's size. */
         const DiskLibDevicePartitions *desc =
            p->createType == DISKLIB_CREATETYPE_PARTITIONED_DEVICE
               ? static_cast<const DiskLibDevicePartitions *>(p->u.partitioned.partitions)
               : nullptr;
         // Bytes become sectors: 1073741824 bytes give 2097152. Without a partition description,
         // as for a full device, the answer is 0 with the flag set.
         r->capacity = desc != nullptr ? desc->facts.capacityBytes / 512 : 0;
         r->flags |= DISKLIB_CPGS_GET_CAPACITY;
      }
      break;
   case DISKLIB_CREATETYPE_PLUGIN:
      if (getCap) {
         r->flags |= DISKLIB_CPGS_GET_CAPACITY;
      }
      return;
   case DISKLIB_CREATETYPE_DUNFS:
   case DISKLIB_CREATETYPE_DUNFS_SPARSE:
   case 13:
   case 14:
   case 15:
   case DISKLIB_CREATETYPE_SESPARSE:
   case DISKLIB_CREATETYPE_KOVAS_SPARSE:
      cap = &p->u.dunfs.capacity;
      // The granularity here is a 32-bit field, unlike the 64-bit sparse grain, hence the second
      // pointer.
      gran32 = &p->u.dunfs.cowGranularity;
      nameSettable = nameGettable = true;
      break;
   case DISKLIB_CREATETYPE_DUNFS_RDM:
   case DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM:
   case DISKLIB_CREATETYPE_DUNFS_RAW:
      cap = &p->u.rdm.capacity;
      nameSettable = nameGettable = true;
      break;
   default:
      return;
   }
   if (cap != nullptr) {
      // A set stores the value as given, with no range check, and echoes it in the answer.
      if (setCap) {
         *cap = in.capacity;
         r->capacity = in.capacity;
         r->flags |= DISKLIB_CPGS_SET_CAPACITY;
      } else if (getCap) {
         r->capacity = *cap;
         r->flags |= DISKLIB_CPGS_GET_CAPACITY;
      }
   }
   // The record owns its name: the old one is freed and a copy of the new one stored. A null name
   // clears the field and still counts as set. Unlike the capacity, the name is not echoed, so
   // r->fileName comes back null.
   if (setName && nameSettable) {
      free(p->fileName);
      p->fileName = in.fileName != nullptr ? Util_SafeStrdup(in.fileName) : nullptr;
      r->flags |= DISKLIB_CPGS_SET_FILENAME;
   } else if (getName && nameGettable && p->fileName != nullptr) {
      r->fileName = Util_SafeStrdup(p->fileName);
      r->flags |= DISKLIB_CPGS_GET_FILENAME;
   }
   if (grain != nullptr || gran32 != nullptr) {
      if (setGrain) {
         if (grain != nullptr) {
            *grain = in.grainSize;
         } else {
            *gran32 = static_cast<uint32_t>(in.grainSize);
         }
         r->grainSize = in.grainSize;
         r->flags |= DISKLIB_CPGS_SET_GRAINSIZE;
      } else if (getGrain) {
         r->grainSize = grain != nullptr ? *grain : *gran32;
         r->flags |= DISKLIB_CPGS_GET_GRAINSIZE;
      }
   }
}

// Fills out with a sparse create request that matches the size of an open disk. Whatever out held
// is overwritten without being freed, so it must own nothing on entry. When the disk info cannot
// be read, out is left untouched. On success the name in out is a copy that belongs to the record.
DiskLibError DiskLib_CreateCreateParam(DiskHandle disk, const char *fileName,
                                       DiskLibCreateParam *out)
{
   static const char fn[] = "DiskLibCreateCreateParam";
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_GetInfo(disk, &info);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get disk info: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   memset(out, 0, sizeof *out);
   DiskLibOptions *o = DiskLib_GetOptions();
   // The configured redo grain wins; without options, or with 0 there, the grain is 128 sectors,
   // that is 64 KB.
   uint64_t grain = o != nullptr && o->redoGrainSize != 0 ? o->redoGrainSize : 128;
   DiskLibCreateType src = info->createType;
   uint64_t capacity = info->capacity;
   out->fileName = fileName != nullptr ? Util_SafeStrdup(fileName) : nullptr;
   // The range check comes first so that an unknown type never reaches the type helpers; such a
   // disk ends up with the split sparse default below.
   if (src < DISKLIB_CREATETYPE_COUNT && DiskLib_CreateTypeIsLegacy(src)) {
      out->createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
      out->u.legacySparse.capacity = capacity;
      out->u.legacySparse.dynamicAllocGT = false;
   } else {
      out->createType = DISKLIB_CREATETYPE_2GB_SPARSE;
      // A single file is considered just for a monolithic source and a known name, because the
      // size check needs a path to ask about.
      if (src < DISKLIB_CREATETYPE_COUNT && DiskLib_CreateTypeIsMonolithic(src) &&
          fileName != nullptr) {
         // Estimates the file size in sectors: the capacity plus 8 for each started run of grain *
         // 512 sectors. With a grain of 128 a run is 65536 sectors, so a capacity of 2097152 has
         // 32 runs and gives 2097408.
         uint64_t sectors = capacity + 8 * ((capacity + grain * 512 - 1) / (grain * 512));
         // The first test must stay first: it makes sure that the multiplication by 512 in the
         // next one cannot wrap round.
         if (sectors <= UINT64_MAX / 512 &&
             DiskLib_IsSizeSupported(fileName, sectors * 512, true) &&
             !Hostinfo_OSIsBasalt()) {
            out->createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
         }
      }
      out->u.sparse.capacity = capacity;
      out->u.sparse.grainSize = grain;
   }
   DiskLib_FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}

// Logs a create record, in one form for a child and another for a new disk. It is not purely a
// reader: a flat record with no allocation type is given one on the way.
void DiskLibDumpCreateParam(DiskLibCreateParam *p, bool asChild)
{
   static const char fn[] = "DiskLibDumpCreateParam";
   if (p == nullptr) {
      return;
   }
   char *adapter = DiskLib_AdapterTypeName(p->adapterType);
   DiskLibCreateParamRequest req = {};
   // With get bits alone the call leaves the record unchanged. It returns a copy of the name,
   // freed at the end of this function.
   req.flags = DISKLIB_CPGS_GET_CAPACITY | DISKLIB_CPGS_GET_FILENAME | DISKLIB_CPGS_GET_GRAINSIZE;
   DiskLibCreateParamGetOrSet(p, &req);
   const char *objType = "Invalid";
   if (p->objParams != nullptr) {
      switch (p->objParams->objType) {
      case OBJLIB_TYPE_FILE:
         objType = "file";
         break;
      case OBJLIB_TYPE_KOVAS:
         objType = "kovas";
         break;
      case OBJLIB_TYPE_XVOL:
         objType = "xvol";
         break;
      // Object types other than the three above are logged as "Invalid".
      default:
         break;
      }
   }
   char buf[256];
   std::string info;
   bool compressed = false;
   switch (p->createType) {
   case DISKLIB_CREATETYPE_CUSTOM:
      if (p->u.custom.extentParams != nullptr) {
         for (int32_t i = 0; i < p->u.custom.numExtents; i++) {
            std::string e = DumpExtent(&p->u.custom.extentParams[i]);
            Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_TRIVIA), "%s", e.c_str());
         }
      }
      Str_Sprintf(buf, sizeof buf, "numExtents=%d", p->u.custom.numExtents);
      info = buf;
      break;
   case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
   case DISKLIB_CREATETYPE_2GB_SPARSE:
   case DISKLIB_CREATETYPE_STREAM_OPTIMIZED:
      Str_Sprintf(buf, sizeof buf, "grainSize=%lu", (unsigned long)p->u.sparse.grainSize);
      info = buf;
      // The stream-optimized type counts as compressed whatever its algorithm field says; the
      // other two need a nonzero algorithm.
      compressed = p->createType == DISKLIB_CREATETYPE_STREAM_OPTIMIZED ||
                   p->u.sparse.compressionAlgorithm != 0;
      break;
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
      // The replacement is written into the caller's record, so code that reads it after the dump
      // sees the new type too.
      if (p->u.monoFlat.allocateType == 0) {
         DISKLIB_CREATELOG(DISKLIB_LOG_TRIVIA,
                           "%s: Invalid allocation type switched to zeroedthick.\n", fn);
         p->u.monoFlat.allocateType = EXTENT_ALLOC_DUNFS_SCRUBBED;
      }
      Str_Sprintf(buf, sizeof buf, "allocateType=%s", AllocTypeName(p->u.monoFlat.allocateType));
      info = buf;
      break;
   case DISKLIB_CREATETYPE_LEGACY_SPARSE:
      Str_Sprintf(buf, sizeof buf, "dynamicAllocGT=%s", Bool(p->u.legacySparse.dynamicAllocGT));
      info = buf;
      break;
   case DISKLIB_CREATETYPE_2GB_FLAT:
      Str_Sprintf(buf, sizeof buf, "allocate=%s", Bool(p->u.splitFlat.preallocate));
      info = buf;
      break;
   case DISKLIB_CREATETYPE_FULL_DEVICE:
      Str_Sprintf(buf, sizeof buf, "device='%s'", OrNull(p->u.fullDevice.deviceName));
      info = buf;
      break;
   case DISKLIB_CREATETYPE_DUNFS:
   case DISKLIB_CREATETYPE_DUNFS_SPARSE:
   case DISKLIB_CREATETYPE_SESPARSE:
   case DISKLIB_CREATETYPE_KOVAS_SPARSE:
      Str_Sprintf(buf, sizeof buf, "cowGran=%d allocType=%d",
                  (int)p->u.dunfs.cowGranularity, p->u.dunfs.allocateType);
      info = buf;
      break;
   case DISKLIB_CREATETYPE_DUNFS_RDM:
   case DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM:
   case DISKLIB_CREATETYPE_DUNFS_RAW:
      // The path is cut at 200 characters so that it fits the 256-byte buffer together with its
      // label and quotes.
      Str_Sprintf(buf, sizeof buf, "devicePath='%.200s'", OrNull(p->u.rdm.devicePath));
      info = buf;
      break;
   default:
      break;
   }
   // Just the presence of crypto parameters is logged, not their content.
   bool encrypted = p->cryptoParams != nullptr;
   const char *policy = p->objParams != nullptr ? OrNull(p->objParams->policy) : "(null)";
   const char *typeName = DiskLib_CreateTypeNameChecked(p->createType);
   if (typeName == nullptr) {
      typeName = "INVALID";
   }
   // The child form shows the sector sizes and leaves out capacity, adapter and object type.
   if (asChild) {
      DISKLIB_CREATELOG(DISKLIB_LOG_TRIVIA,
                        "%s: Child \"%s\" -- %s %s%s%s policy='%s' spifSpecList='%s' "
                        "logicalSectorSize=%u, physicalSectorSize=%u\n",
                        fn, OrNull(req.fileName), typeName, compressed ? "COMPRESSED " : "",
                        encrypted ? "ENCRYPTED " : "", info.c_str(), policy,
                        OrNull(p->spifSpecList), p->logicalSectorSize, p->physicalSectorSize);
   } else {
      char human[64];
      double bytes = static_cast<double>(req.capacity) * 512.0;
      const char *units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
      int u = 0;
      // Scales to the largest fitting unit: 2097152 sectors are 1073741824 bytes, and three
      // divisions give "1.0 GB". The limit of 5 keeps the index inside the six units, so larger
      // sizes stay in PB.
      while (bytes >= 1024.0 && u < 5) {
         bytes /= 1024.0;
         u++;
      }
      Str_Sprintf(human, sizeof human, "%.1f %s", bytes, units[u]);
      DISKLIB_CREATELOG(DISKLIB_LOG_TRIVIA,
                        "%s: \"%s\" -- %s capacity=%lu (%s) adapter=%s%s%s info=%s objType=%s "
                        "policy='%s' spifSpecList='%s'\n",
                        fn, OrNull(req.fileName), typeName, (unsigned long)req.capacity, human,
                        adapter != nullptr ? adapter : "Invalid", compressed ? " COMPRESSED" : "",
                        encrypted ? " ENCRYPTED" : "", info.c_str(), objType, policy,
                        OrNull(p->spifSpecList));
   }
   free(adapter);
   free(req.fileName);
}

// Makes the object parameters for a new disk's file. A known objectType is a demand: it is used or
// refused, not swapped for another. A number outside the known range asks for the default for this
// path and create type. Null policy and ddb are passed on unchecked.
DiskLibError DiskLib_CreateObjExtParams(const char *path, DiskLibCreateType createType,
                                        uint32_t objectType, const char *policy, DDB *ddb,
                                        ObjLibExtParams **out)
{
   static const char fn[] = "DiskLibCreateObjExtParamsInt";
   if (path == nullptr || out == nullptr) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid parameters.\n", fn);
      return DISKLIBERR_INVAL;
   }
   bool valid = objectType >= OBJLIB_TYPE_FILE && objectType <= OBJLIB_TYPE_ENCOBJ;
   if (valid) {
      if (!DiskLibIsCreateTypeSupportedOnObjType(createType, objectType)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Object backing type '%s' not supported.\n",
                           fn, ObjTypeName(objectType));
         return DISKLIBERR_NOTSUPPORTED;
      }
   } else {
      DISKLIB_CREATELOG(DISKLIB_LOG_INFO,
                        "%s: CreateObjExtParams: Object backing type %u is invalid. Figuring "
                        "out the most suitable backing type...\n",
                        fn, objectType);
      // Overwrites the local copy of objectType, so the caller does not learn of the choice
      // through its argument.
      DiskLibError err = DiskLibGetDefaultObjType(path, createType, &objectType);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, ":%s : failed to determine the object type: %s\n",
                           fn, DiskLib_Err2String(err));
         return err;
      }
   }
   /* Class 11 is a disk's own storage object. */
   ObjLibError oerr = ObjLib_CreateExtParams(nullptr, objectType, OBJLIB_OBJCLASS_VDISK,
                                             OBJLIB_ALLOC_NONE, policy, ddb, out);
   // Object library errors are turned into disk library ones, so callers deal with a single kind
   // of error code.
   if (oerr != OBJLIB_SUCCESS) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: failed to get object params: %s\n", fn,
                        ObjLib_Err2String(oerr));
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
