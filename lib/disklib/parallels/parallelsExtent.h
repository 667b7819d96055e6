/*
 * Parallels images: the block-mapped sparse extent of 2.x ".hdd" files and
 * 3.x ".hds" storage files, the probes that recognise them, and the reader
 * of a 3.x bundle's "DiskDescriptor.xml".
 */
#ifndef DISKLIB_PARALLELSEXTENT_H
#define DISKLIB_PARALLELSEXTENT_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/extent/extentInterface.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
#include <map>
#include <string>
#include <vector>

extern "C" {
#endif

/* Its Open slot is not reached: the descriptor layer opens storage files
 * with ParallelsSparseExtentOpen. */
extern const ExtentInterface ParallelsSparseExtentInterface;

/* sectorOffset: where this file's data starts in the virtual disk. */
DiskLibError ParallelsSparseExtentOpen(const ExtentOpenParams *params, const char *fileName,
                                       const char *descDir, size_t nodeRoom,
                                       uint64_t sectorOffset, DiskExtent **extent);

/* An existing regular file named "*.hds" with "DiskDescriptor.xml" beside it. */
bool ParallelsSparse_Is3xStorage(const char *fileName);
/* A 2.x sparse header whose geometry matches its block count. */
bool ParallelsSparse_Is2xSparse(ObjLibHandle handle);
/* Why a file that starts with a Parallels magic failed the sparse probe
 * (NULL when it carries none): such a file is never raw data. */
const char *ParallelsSparse_HeaderRefusal(ObjLibHandle handle);
/* A file that starts with the sparse header's magic (checked or not). */
bool ParallelsSparse_HasSparseMagic(ObjLibHandle handle);
/* An existing regular file named "*.hdd". */
bool ParallelsSparse_Is2xFlat(const char *fileName);

#ifdef __cplusplus
}

/* What SetNativeInfo takes: the descriptor's member count and index, and
 * the parent image or the sectors per track. */
struct ParallelsNativeInfo {
   uint32_t memberCount;
   uint32_t memberIndex;
   const char *parentFileName;   /* NULL: no parent */
   uint32_t sectorsPerTrack;
};

namespace parallels {

const uint32_t kAbsent = 0xffffffffu;

struct Image {
   std::string guid, type, flags, file;
};

struct Storage {
   uint32_t start = kAbsent, end = kAbsent, blockSize = kAbsent;
   std::vector<Image> images;   /* reverse document order */
};

struct Bundle {
   uint32_t diskSize = kAbsent, cylinders = kAbsent, heads = kAbsent, sectors = kAbsent;
   uint32_t padding = 0;
   std::map<std::string, std::string> snapshots;   /* GUID -> parent GUID */
   std::vector<Storage> storages;                  /* reverse document order */
};

struct ExtentNode {
   std::string guid, type, flags, file;
   uint32_t start, end, blockSize;
};

/* Loads the XML reader once, under a process-wide lock. */
bool parInitLock();
bool ParseBundle(const std::string &descriptorPath, Bundle *bundle);
/* The storages of the image file's disk, in sector order. */
bool ListExtents(const Bundle &bundle, const std::string &imageFile,
                 std::vector<ExtentNode> *nodes);
/* The parent's image file; true with an empty name for a root. */
bool ParentFile(const Bundle &bundle, const std::string &guid, std::string *parent);

}  // namespace parallels
#endif

#endif
