/*
 * The disk descriptor's in-memory record: the kinds of extent and of
 * descriptor, the access values and the record a parsed descriptor fills,
 * with the keywords the kinds and access values are written with.  The
 * text's grammar and the functions over the record are in descriptor.h;
 * this part stands on its own for the plugin extents, which fill a record
 * without reading a text.
 */
#ifndef DISKLIB_DESCRIPTORRECORD_H
#define DISKLIB_DESCRIPTORRECORD_H

#include <stdbool.h>
#include <stdint.h>

#include "keySafe/keySafe.h"
#include "file/fileIO.h"
#include "datastruct/kvdb.h"
#include "objlib/objlib.h"
#include "unicode/unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Extent kinds (value = the order of the keywords). */
typedef enum DescriptorExtentKind {
   DESC_EXTENT_SPARSE = 0,
   DESC_EXTENT_FLAT = 1,
   DESC_EXTENT_ZERO = 2,
   DESC_EXTENT_DUNFS = 3,
   DESC_EXTENT_VPCSPARSE = 4,
   DESC_EXTENT_VHDX = 5,
   DESC_EXTENT_NBD = 6,
   DESC_EXTENT_VPCFLAT = 7,
   DESC_EXTENT_LEGACYDUNFS = 8,
   DESC_EXTENT_DUNFSSPARSE = 9,
   DESC_EXTENT_EMPTY = 10,
   DESC_EXTENT_DUNFSRDM = 11,
   DESC_EXTENT_DUNFSRAW = 12,
   DESC_EXTENT_DUNFSFLATDELTA = 13,
   DESC_EXTENT_LEGACYDUNFSSPARSE = 14,
   DESC_EXTENT_LEGACYDUNFSRDM = 15,
   DESC_EXTENT_PARALLELSSPARSE = 16,
   DESC_EXTENT_THIRDPARTY = 17,
   DESC_EXTENT_PLUGIN = 18,
   DESC_EXTENT_SESPARSE = 19,
   DESC_EXTENT_KOVASSPARSE = 20,
   DESC_EXTENT_KIND_COUNT = 21,
} DescriptorExtentKind;

/* Descriptor kinds: how the link's path was recognised. */
typedef enum DescriptorKind {
   DESC_KIND_NORMAL = 0,             /* a text, in a file or an embedded area */
   DESC_KIND_LEGACY = 1,             /* the legacy plain or device text */
   DESC_KIND_LEGACY_COW = 2,         /* a legacy COW sparse image */
   DESC_KIND_LEGACY_DUNFS = 3,
   DESC_KIND_LEGACY_DUNFS_SPARSE = 4,
   DESC_KIND_LEGACY_DUNFS_RDM = 5,
   DESC_KIND_SPARSE_NO_AREA = 6,     /* a hosted sparse extent without text */
   DESC_KIND_ENCRYPTED = 7,          /* an encrypted package */
   DESC_KIND_VHDX = 8,
   DESC_KIND_VPCSPARSE = 9,
   DESC_KIND_VPCFLAT = 10,
   DESC_KIND_NBD = 11,
   DESC_KIND_PARALLELS2X_SPARSE = 13,
   DESC_KIND_PARALLELS2X_FLAT = 14,
   DESC_KIND_PARALLELS3X = 15,
   DESC_KIND_PLUGIN = 17,
} DescriptorKind;

/* Access values; only 1-3 are read, 0 and 4 are written as "XXX". */
#define DESC_ACCESS_RDONLY 1u
#define DESC_ACCESS_RW 2u
#define DESC_ACCESS_NOACCESS 3u

typedef struct DescriptorExtent {
   uint32_t kind;
   uint32_t access;
   uint64_t size;     /* sectors */
   char *text;        /* the rest of the line; NULL when empty */
   /* A THIRDPARTY extent's pass data from the key ring, for its open only:
    * never logged, composed or copied; wiped when freed. */
   char *passData;
} DescriptorExtent;

typedef struct Descriptor {
   char *fileName;
   StringEncoding encoding;     /* STRING_ENCODING_UNKNOWN (-2) until known */
   bool encodingInHeader;
   char *printableName;
   uint64_t embeddedOffset;
   uint64_t embeddedSize;
   uint32_t kind;
   void *pluginMatch;
   FileIODescriptor lockFile;   /* open only while fileName is set */
   ObjLibHandle objHandle;
   bool handleOpen;
   bool changed;
   bool directWrite;
   bool ownName;                /* opened with DISKLIB_OPEN_OWN_NAME: written so too */
   int32_t version;
   uint32_t cid;
   uint32_t parentCid;
   uint32_t keyId;
   KeySafe *dataKeySafe;
   KeySafe *descKeySafe;
   void *dataKey;
   char *parentHint;
   uint32_t createType;
   char *changeTrackPath;
   DDB *ddb;
   int32_t numExtents;
   DescriptorExtent *extents;
} Descriptor;

/* The keywords (NULL out of range). */
const char *DescriptorExtentKindName(uint32_t kind);
const char *DescriptorAccessName(uint32_t access);

#ifdef __cplusplus
}
#endif

#endif
