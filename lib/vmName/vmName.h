/*
 * VM file naming: the new names of a VM's files when the VM is cloned or
 * renamed.  One handle serves one renaming run.  The caller feeds it the old
 * files (reserved names, delta-to-base mappings, disk and delta index
 * assignments), then asks for each file's new name; the handle makes every
 * name follow the scheme of the VM's files (name.tqdk, name_N.tqdk,
 * name-00000M.tqdk, name_N-00000M.tqdk, name-SnapshotK.tqsn, name.nvram ...)
 * and never hands the same name out twice.
 *
 * Invariants of a run: indexes and used names only grow; a disk index maps
 * to at most one path (an index taken from two claimants stays reserved with
 * no path); every public operation holds the handle's lock "VMRenameLock".
 * Results are VMNameError codes; new names belong to the caller (free()).
 */
#ifndef VMNAME_VMNAME_H
#define VMNAME_VMNAME_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VMNameHandle VMNameHandle;

typedef enum VMNameError {
#define VMNAME_ERROR(name, value, id, text) VMNAME_##name = value,
#include "vmName/vmNameErrors.def"
} VMNameError;

/* Kind of a VM file, by the text after the last '.' of its name (with case). */
typedef enum VMNameFileKind {
   VMNAME_FILE_OTHER = 0,
   VMNAME_FILE_DISK = 2,           /* "tqdk" */
   VMNAME_FILE_CONFIG = 3,         /* "tqx" */
   VMNAME_FILE_TEMPLATE = 4,       /* "ruru" */
   VMNAME_FILE_TQXF = 5,           /* "tqxf" */
   VMNAME_FILE_SNAPSHOT_DB = 6,    /* "tqsd" */
   VMNAME_FILE_SNAPSHOT = 7,       /* "tqsn" */
   VMNAME_FILE_MEMORY = 8,         /* "tqem" */
   VMNAME_FILE_NVRAM = 9,          /* "nvram" */
   VMNAME_FILE_DB = 10,            /* "db" */
   VMNAME_FILE_DSD = 11,           /* "dsd" */
   VMNAME_FILE_DSV = 12,           /* "dsv" */
   VMNAME_FILE_AUX_XML = 13,       /* "<something>-aux.xml" */
} VMNameFileKind;

/* The old VM name only serves to count its numeric groups; NULL counts none.
 * NULL when newName is NULL. */
VMNameHandle *VMName_Create(const char *newName, const char *oldName, bool reservedMode);
void VMName_Destroy(VMNameHandle *handle);

/* The new file name (no directory) of the old file srcPath. */
VMNameError VMName_Rename(VMNameHandle *handle, const char *srcPath, bool asBaseDisk,
                          char **newName);
VMNameError VMName_CreateDeltaToBaseDiskMapping(VMNameHandle *handle, const char *deltaPath,
                                                const char *basePath);
VMNameError VMName_ReserveDiskName(VMNameHandle *handle, const char *path);
VMNameError VMName_AssignDiskIndex(VMNameHandle *handle, const char *path);
VMNameError VMName_AssignDeltaIndex(VMNameHandle *handle, const char *path);
void VMName_AdjustMaxDiskIndex(VMNameHandle *handle, const char *path, bool isDelta);
void VMName_AdjustMaxDeltaIndex(VMNameHandle *handle, const char *path);

/* The path of a companion file (tqxf, tqsd, nvram, db, dsd, dsv, -aux.xml) of
 * oldFileName next to the new configuration file newConfigPath. */
VMNameError VMName_GetCompanionFileName(const char *oldFileName, const char *newConfigPath,
                                        char **out);

/* Static texts; the NoId form without the "@&!*@*@(id)" prefix. */
const char *VMName_ErrorText(VMNameError code);
const char *VMName_ErrorTextNoId(VMNameError code);

VMNameFileKind VMName_FileKindFromExtension(const char *fileName);

/* Name builders (new strings), shared with the snapshot library.  A NULL
 * extension counts as "". */
char *VMNameDeltaName(const char *base, int32_t diskIndex, int32_t deltaIndex,
                      const char *ext);
char *VMNameSnapshotName(const char *base, int32_t n);
char *VMNameAuxName(const char *base);
char *VMNameDiskName(const char *base, int32_t index, const char *ext);

#ifdef __cplusplus
}
#endif

#endif
