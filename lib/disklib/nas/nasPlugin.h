/*
 * The NAS plug-in layer: storage-offload primitives (clone, reserve space,
 * extended statistics) for files on network shares, run by the NAS
 * plug-ins (type 1, diskLibPlugin.h) that claim the file's server.
 *
 * Which plug-in serves a server is remembered in a table of at most 32
 * entries, least recently used evicted first; a server no plug-in claims
 * is remembered as such until the entry expires (at most 1200 seconds).
 * Everything starts from the mount information of the file's file system;
 * where a host has none, clones and statistics are NOTSUPPORTED and a
 * space reservation succeeds without a plug-in.
 */
#ifndef DISKLIB_NASPLUGIN_H
#define DISKLIB_NASPLUGIN_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Clone flags. */
#define DISKLIB_NAS_CLONE_LAZY 0x1u
#define DISKLIB_NAS_CLONE_RESERVED 0x2u   /* never to be set */
#define DISKLIB_NAS_CLONE_DRYRUN 0x4u

/* Support-status bits. */
#define DISKLIB_NAS_SUPPORTS_CLONE 0x1u
#define DISKLIB_NAS_SUPPORTS_RESERVE_SPACE 0x2u
#define DISKLIB_NAS_SUPPORTS_EXT_STATS 0x4u

typedef struct DiskLibNasExtStats {
   uint64_t total;
   uint64_t allocated;
   uint64_t unique;
   uint8_t valid;
} DiskLibNasExtStats;

DiskLibError DiskLibNasPluginClone(const char *sourcePath, const char *destinationPath,
                                   uint32_t cloneFlags, DiskLibProgressRecord *progress);
DiskLibError DiskLibNasPluginReserveSpace(const char *path, uint64_t size,
                                          DiskLibProgressRecord *progress);
DiskLibError DiskLibNasPluginGetExtStats(const char *path, DiskLibNasExtStats *stats);
/* Sets bits 0-2 of *flags from the server's answers, keeping the others. */
DiskLibError DiskLibNasPluginGetPexilSupportStatus(const char *path, uint8_t *flags);
/* At library exit: empties the mapping table. */
void DiskLibNasPluginCleanup(void);

/* Seams for tests: the mount-information query, the clock (seconds) and the
 * plug-in path the layer loads from (NULL restores each). */
typedef bool (*DiskLibNasMountInfoFunc)(const char *path, char **fsType, uint32_t *version,
                                        char **remoteServer, char **remoteMountPoint,
                                        char **localMountPoint);
void DiskLibNasTestSetMountInfo(DiskLibNasMountInfoFunc func);
void DiskLibNasTestSetClock(uint64_t (*now)(void));
void DiskLibNasTestSetPluginPath(const char *path);

#ifdef __cplusplus
}
#endif

#endif
