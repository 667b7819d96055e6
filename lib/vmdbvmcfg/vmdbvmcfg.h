/*
 * The configuration mapping: a VM configuration file (.tqx, held as a
 * Dictionary) and its typed image in the tree database kept in step.
 *
 * Every VM has one element "/vm/#<hash>/" named from its configuration file
 * (VmdbVmCfgHashPath).  A read fills "tqx/cfgState/val" (the mapped tree,
 * device class by device class) and "tqx/rawCfgState/val" (every key of the
 * file) and records "tqx/cfgVersion" and "tqx/hwVersion"; a change request
 * written below "tqx/cfgState/new" (or "tqx/rawCfgState/new") goes back into
 * the file through VmdbVmCfg_WriteCfgStateRequest, which loads the file
 * again, applies the request and rewrites the file only when a key changed,
 * so an unchanged configuration keeps its bytes, inode and mtime.
 *
 * The driver keeps no state between calls.  Every operation takes a tree
 * context and leaves its current path as it found it, on every path.
 * Results are the tree database's codes (vmdb/vmdb.h): 0 success, 1 nothing
 * to do, negative a failure.  An errText output (may be NULL) receives a new
 * string the caller frees: a localised message or the pending message text.
 *
 * A VM configuration file is read and written under its on-disk lock
 * (file/fileLock.h, exclusive, at most 3500 ms) from the load to the write,
 * so that an offline command holding the lock and the mapping never lose
 * each other's updates.
 */
#ifndef VMDBVMCFG_VMDBVMCFG_H
#define VMDBVMCFG_VMDBVMCFG_H

#include <stdbool.h>
#include <stdint.h>

#include "config/configOps.h"
#include "datastruct/rbtree.h"
#include "dictionary/dictionary.h"
#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeyLocatorState KeyLocatorState;
typedef struct KeySafeUserRing KeySafeUserRing;

/* Results beyond vmdb/vmdb.h's. */
#define VMDB_E_NEEDKEY      (-54)   /* "A needed key was not supplied" */
#define VMDB_E_FILENOTFOUND (-55)   /* "File not found" */
#define VMDB_E_CORRUPTTQX   (-58)   /* "TQX file is corrupt" */

/* How long the mapping waits for a configuration file's lock. */
#define VMDBVMCFG_LOCK_WAIT_MSEC 3500u

/* ---- The driver ---- */

typedef enum VmdbVmCfgHostFileKind {
   VMDBVMCFG_FILE_VM = 0,          /* a VM configuration file the caller names */
   VMDBVMCFG_FILE_HOSTCONFIG = 1,  /* "/etc/norvane/config" */
   VMDBVMCFG_FILE_HOSTSETTINGS = 2 /* "/usr/lib/norvane/settings": no mapping */
} VmdbVmCfgHostFileKind;

/* The accessor table of the mapping over the caller's dictionary: keys are
 * literal, and SetRaw ignores keys beginning with "guestinfo." (any case).
 * Needs no release. */
void VmdbVmCfg_InitConfigOps(ConfigOps *ops, Dictionary *dict);
void VmdbVmCfgOps(ConfigOps *ops, Dictionary *dict);

/* 16 lower-case hexadecimal digits: the first eight bytes of the SHA-256
 * digest of path followed by qualifier (NULL: none), read as one
 * little-endian number.  A new string; NULL when out of memory. */
char *VmdbVmCfgHashPath(const char *path, const char *qualifier);
/* The hash of path's canonical form (the path itself, after a log line,
 * when it has none); NULL for a NULL path. */
char *VmdbVmCfg_HashConfigFile(const char *path, const char *qualifier);
/* "/vm/#<hash>/" into vmPath (VMDB_PATH_SIZE bytes). */
int VmdbVmCfg_GetVMPath(const char *path, const char *qualifier, char *vmPath);

/* A new copy of the host file path of kind 1 or 2 (through the host-path
 * seam), NULL for any other kind. */
char *VmdbVmCfgHostFilePath(VmdbVmCfgHostFileKind kind);

int VmdbVmCfg_ReadConfig(VmdbCtx *ctx, const char *vmPath, const char *cfgPath,
                         Dictionary *dict, KeyLocatorState *klState, KeySafeUserRing *ring,
                         char **errText);
int VmdbVmCfg_ReadConfigAt(VmdbCtx *ctx, const char *cfgPath, Dictionary *dict,
                           KeyLocatorState *klState, KeySafeUserRing *ring,
                           const char *cfgStatePath, const char *rawCfgStatePath,
                           int32_t *cfgVersion, int32_t *hwVersion, char **errText);
int VmdbVmCfgReadFile(VmdbCtx *ctx, VmdbVmCfgHostFileKind kind, const char *path,
                      Dictionary *dict, KeyLocatorState *klState, KeySafeUserRing *ring,
                      const char *statePath, const char *rawStatePath, int32_t *cfgVersion,
                      int32_t *hwVersion, char **errText);
int VmdbVmCfgReadDict(VmdbCtx *ctx, ConfigOps *ops, const char *cfgPath, Dictionary *dict,
                      const char *cfgStatePath, const char *rawCfgStatePath,
                      int32_t *cfgVersion, int32_t *hwVersion, char **errText);
int VmdbVmCfg_ReadSnapshotConfig(VmdbCtx *ctx, const char *vmPath, const char *cfgPath,
                                 int32_t uid, KeyLocatorState *klState,
                                 KeySafeUserRing *ring, char **errText);

/* reqPath: the VM path followed by "tqx/cfgState/new" or
 * "tqx/rawCfgState/new"; anything else is -6. */
int VmdbVmCfg_WriteCfgStateRequest(VmdbCtx *ctx, const char *vmPath, const char *cfgPath,
                                   bool failIfMissing, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, const char *reqPath,
                                   char **errText);
int VmdbVmCfg_UpdateConfigFile(VmdbCtx *ctx, const char *cfgPath, bool failIfMissing,
                               KeyLocatorState *klState, KeySafeUserRing *ring,
                               const char *treePath, const char *rawPath, int32_t cfgVersion,
                               int32_t hwVersion, char **errText);
int VmdbVmCfgUpdateFile(VmdbCtx *ctx, VmdbVmCfgHostFileKind kind, const char *path,
                        bool failIfMissing, KeyLocatorState *klState, KeySafeUserRing *ring,
                        const char *treePath, const char *rawPath, int32_t cfgVersion,
                        int32_t hwVersion, char **errText, bool useRelativeVal);

int VmdbVmCfg_SetSettingsState(VmdbCtx *ctx, const char *hostPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, char **errText);
int VmdbVmCfg_WriteSettings(VmdbCtx *ctx, const char *hostPath, KeyLocatorState *klState,
                            KeySafeUserRing *ring, char **errText);

/* Every device whose "<prefix>.present" is FALSE keeps only that key
 * (the "usb." keys all stay). */
void VmdbVmCfg_PruneAbsentDevices(Dictionary *dict);

/* Deletes a configuration file under its lock and then treePath (NULL:
 * none); -1 when the file could not be deleted. */
int VmdbVmCfgDeleteFile(VmdbCtx *ctx, VmdbVmCfgHostFileKind kind, const char *path,
                        const char *treePath);
int VmdbVmCfg_DeleteHostFile(VmdbCtx *ctx, VmdbVmCfgHostFileKind kind);
int VmdbVmCfg_DeleteConfigFile(VmdbCtx *ctx, const char *path);
int VmdbVmCfg_DeleteConfigFileAndTree(VmdbCtx *ctx, const char *path, const char *treePath);

/* The host settings image (kind 1), with the current path at its root. */
int VmdbVmCfgReadHostSettings(VmdbCtx *ctx, ConfigOps *ops);
int VmdbVmCfgWriteHostSettings(VmdbCtx *ctx, ConfigOps *ops, bool *changed);

/* ---- The whole configuration ---- */

int VmdbVmCfg_CfgRead(VmdbCtx *ctx, const char *cfgPath, ConfigOps *ops, int32_t cfgVersion,
                      int32_t hwVersion);
int VmdbVmCfg_CfgWrite(VmdbCtx *ctx, const char *cfgPath, ConfigOps *ops, int32_t cfgVersion,
                       int32_t hwVersion, bool *changed);
/* "all/#<pos>/key" and "value" for every key (secrets left out). */
int VmdbVmCfg_CfgReadRaw(VmdbCtx *ctx, ConfigOps *ops);
int VmdbVmCfg_CfgWriteRaw(VmdbCtx *ctx, ConfigOps *ops, bool *changed);

/* The device index: under each class word, one VmdbVmCfgDevice per "dev/#"
 * element, in iteration order. */
typedef struct VmdbVmCfgDevice {
   int32_t ix;       /* -1 when the class body declares none */
   int32_t ctlrIx;
   bool present;
   char *path;       /* relative, as the iteration gave it */
} VmdbVmCfgDevice;
typedef RbTreeStr VmdbVmCfgDeviceIndex;

int VmdbVmCfgBuildDeviceIndex(VmdbCtx *ctx, VmdbVmCfgDeviceIndex **index);
void VmdbVmCfgFreeDeviceIndex(VmdbVmCfgDeviceIndex *index);
/* 0 found (path: VMDB_PATH_SIZE bytes), 2 not found (present FALSE). */
int VmdbVmCfgDeviceIndexLookup(VmdbVmCfgDeviceIndex *index, const char *classWord,
                               const int32_t *ctlrIx, const int32_t *ix, char *path,
                               bool *present);
/* The same through the tree; 0, 2, or a negative tree result. */
int VmdbVmCfgFindDevice(VmdbCtx *ctx, const char *classWord, const int32_t *ctlrIx,
                        const int32_t *ix, char *path);

/* ---- Value transfer ----
 *
 * Readers move one configuration key into one tree node, writers one node
 * into one key; both store only a value that differs.  A writer raises
 * *changed when it stores into the configuration and never clears it.
 */

/* A choice table: rows ending with one whose cfgValue is NULL; that row's
 * treeValue (may be NULL) is the fallback of the reading direction. */
typedef struct VmdbVmCfgChoice {
   const char *cfgValue;
   const char *treeValue;
} VmdbVmCfgChoice;

/* NULL equals NULL and ""; otherwise strcmp. */
bool VmdbVmCfgStrEqual(const char *a, const char *b);

int VmdbVmCfg_SetIfModified(VmdbCtx *ctx, const char *path, const char *text);
int VmdbVmCfgSetInt(VmdbCtx *ctx, const char *path, int32_t value);
int VmdbVmCfgSetInt64(VmdbCtx *ctx, const char *path, int64_t value);
int VmdbVmCfgSetBool(VmdbCtx *ctx, const char *path, bool value);

int VmdbVmCfgReadStr(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                     const char *dflt);
int VmdbVmCfgReadStrPlain(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                          const char *dflt);
int VmdbVmCfgReadStrEncrypted(VmdbCtx *ctx, const char *path, ConfigOps *ops,
                              const char *key, const char *dflt);
int VmdbVmCfgReadChoice(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                        const char *dflt, const VmdbVmCfgChoice *table);
int VmdbVmCfgReadInt(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                     int32_t dflt);
int VmdbVmCfgReadInt64(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                       int64_t dflt);
int VmdbVmCfgReadBool(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                      bool dflt);
int VmdbVmCfgReadBoolPlain(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                           bool dflt);

int VmdbVmCfgSyncStr(ConfigOps *ops, const char *key, const char *dflt, const char *value,
                     bool *changed);
int VmdbVmCfgSyncStrPlain(ConfigOps *ops, const char *key, const char *dflt,
                          const char *value, bool *changed);
int VmdbVmCfgSyncBool(ConfigOps *ops, const char *key, bool dflt, bool value, bool *changed);
int VmdbVmCfgSyncBoolPlain(ConfigOps *ops, const char *key, bool dflt, bool value,
                           bool *changed);
int VmdbVmCfgSyncInt(ConfigOps *ops, const char *key, int32_t dflt, int32_t value,
                     bool *changed);
int VmdbVmCfgSyncInt64(ConfigOps *ops, const char *key, int64_t dflt, int64_t value,
                       bool *changed);

int VmdbVmCfgWriteStr(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                      const char *dflt, bool *changed);
int VmdbVmCfgWriteStrPlain(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                           const char *dflt, bool *changed);
int VmdbVmCfgWriteChoice(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                         const char *dflt, const VmdbVmCfgChoice *table, bool *changed);
int VmdbVmCfgWriteBool(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                       bool dflt, bool *changed);
int VmdbVmCfgWriteBoolPlain(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                            bool dflt, bool *changed);
int VmdbVmCfgWriteInt(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                      int32_t dflt, bool *changed);
int VmdbVmCfgWriteInt64(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                        int64_t dflt, bool *changed);

/* ---- Storage ---- */

/* A scheduling cap in units of 2^unitShift (0 or 10): -1 none, -2 off. */
int64_t VmdbVmCfgGetDiskSchedCap(ConfigOps *ops, const char *key, int unitShift);
int VmdbVmCfgReadDiskOpts(VmdbCtx *ctx, ConfigOps *ops, const char *prefix);
int VmdbVmCfgWriteDiskSchedCap(VmdbCtx *ctx, const char *path, ConfigOps *ops,
                               const char *key, int unitShift, bool *changed);
int VmdbVmCfgWriteDiskOpts(VmdbCtx *ctx, ConfigOps *ops, const char *prefix, bool *changed);

int VmdbVmCfgReadScsiCtlr(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen);
int VmdbVmCfgReadNvmeCtlr(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen);
int VmdbVmCfgReadSataCtlr(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen);
int VmdbVmCfgReadIde(VmdbCtx *ctx, ConfigOps *ops, int32_t *hardDiskCount,
                     int32_t *cdromCount, RbTreeStr *seen);
int VmdbVmCfgReadScsi(VmdbCtx *ctx, ConfigOps *ops, int32_t *hardDiskCount,
                      int32_t *cdromCount, RbTreeStr *seen);
int VmdbVmCfgReadNvme(VmdbCtx *ctx, ConfigOps *ops, int32_t *hardDiskCount, RbTreeStr *seen);
int VmdbVmCfgReadSata(VmdbCtx *ctx, ConfigOps *ops, int32_t *hardDiskCount,
                      int32_t *cdromCount, RbTreeStr *seen);

int VmdbVmCfgWriteScsiCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                           bool *changed);
int VmdbVmCfgWriteNVMeCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                           bool *changed);
int VmdbVmCfgWriteSataCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                           bool *changed);
int VmdbVmCfgWriteScsi(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion,
                       VmdbVmCfgDeviceIndex *index, bool *changed);
int VmdbVmCfgWriteNvme(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion,
                       VmdbVmCfgDeviceIndex *index, bool *changed);
int VmdbVmCfgWriteSata(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                       bool *changed);
int VmdbVmCfgWriteIde(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion,
                      VmdbVmCfgDeviceIndex *index, bool *changed);

#ifdef __cplusplus
}
#endif

#endif
