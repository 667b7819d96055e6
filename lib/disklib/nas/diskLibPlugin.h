/*
 * Disk-library plug-ins: shared libraries exporting the variable
 * TarnDiskLibPlugin_EntryPoint, a pointer to a NULL-terminated array of
 * pointers to plug-in records.  A transport plug-in (type 0 or 2) serves
 * disks named "<plug-in name>://<path>"; a NAS plug-in (type 1) serves the
 * storage-offload primitives of files on network shares (nasPlugin.h).
 *
 * The record layout, the calls and their results are the interface every
 * plug-in is built against: results are automation error codes (0 success),
 * sizes are asked for by a call with no buffer, which answers
 * TARNDISKLIB_E_BUFFER_TOOSMALL and the size needed.
 *
 * Libraries are loaded only from the library's plug-in directory,
 * "<libdir>/diskplugins" (libdir "/usr/lib/norvane" through the host-path
 * seam), and only when the file and every directory from it up to that one
 * belong to the caller or root and are writable by no one else.
 */
#ifndef DISKLIB_DISKLIBPLUGIN_H
#define DISKLIB_DISKLIBPLUGIN_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARNDISKLIB_PLUGIN_ENTRY_POINT "TarnDiskLibPlugin_EntryPoint"
#define TARNDISKLIB_PLUGIN_VERSION 1u

#define TARNDISKLIB_PLUGIN_TYPE_TRANSPORT 0u
#define TARNDISKLIB_PLUGIN_TYPE_NAS 1u
#define TARNDISKLIB_PLUGIN_TYPE_TRANSPORT_RESIDENT 2u  /* its library is never closed */

/* Results (automation error codes). */
#define TARNDISKLIB_E_SUCCESS 0u
#define TARNDISKLIB_E_OUT_OF_MEMORY 2u
#define TARNDISKLIB_E_INVALID_ARG 3u
#define TARNDISKLIB_E_FILE_NOT_FOUND 4u
#define TARNDISKLIB_E_BUSY 5u
#define TARNDISKLIB_E_NOT_SUPPORTED 6u
#define TARNDISKLIB_E_NO_SPACE 8u
#define TARNDISKLIB_E_CANCELLED 10u
#define TARNDISKLIB_E_READ_ONLY 11u
#define TARNDISKLIB_E_FILE_EXISTS 12u
#define TARNDISKLIB_E_NO_PERMISSION 13u
#define TARNDISKLIB_E_TOO_BIG_FOR_FS 21u
#define TARNDISKLIB_E_NAME_TOO_LONG 22u
#define TARNDISKLIB_E_BUFFER_TOOSMALL 24u
#define TARNDISKLIB_E_NOT_FOUND 25u
#define TARNDISKLIB_E_SNAPSHOT_ONE 13019u
#define TARNDISKLIB_E_SNAPSHOT_ZERO 13021u
#define TARNDISKLIB_E_DISK_INVAL 16000u
#define TARNDISKLIB_E_DISK_KEY_NOTFOUND 16052u
/* IO's answer when its completion function will report later. */
#define TARNDISKLIB_E_PENDING 25000u

/* Open flags handed to a transport plug-in. */
#define TARNDISKLIB_OPEN_UNBUFFERED 1u
#define TARNDISKLIB_OPEN_SINGLE_LINK 2u
#define TARNDISKLIB_OPEN_READ_ONLY 4u

/* Adapter types in the disk information. */
#define TARNDISKLIB_ADAPTER_IDE 1u
#define TARNDISKLIB_ADAPTER_BUSLOGIC 2u
#define TARNDISKLIB_ADAPTER_LSILOGIC 3u
#define TARNDISKLIB_ADAPTER_BUSLOGIC_OLD 256u

typedef uint64_t TarnDiskLibError;

/* The record a transport plug-in's Open hands out; the plug-in owns it and
 * the same pointer is the disk handle of every later call. */
typedef struct TarnDiskLibPluginDiskInfo {
   uint64_t capacity;              /* sectors */
   uint32_t adapterType;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
   uint32_t biosCylinders;
   uint32_t biosHeads;
   uint32_t biosSectors;
   uint32_t contentId;
   uint16_t virtualHWVersion;      /* 0: not given */
} TarnDiskLibPluginDiskInfo;

typedef struct TarnDiskLibPluginGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
} TarnDiskLibPluginGeometry;

typedef void (*TarnDiskLibPluginLogFunc)(const char *format, ...);
typedef void (*TarnDiskLibPluginIODone)(void *doneData, TarnDiskLibError result);

/* What a NAS plug-in is told of a file's file system. */
typedef struct TarnDiskLibNasMountInfo {
   const char *fsType;
   int32_t version;
   const char *remoteServer;
   const char *remoteMountPoint;
   const char *localMountPoint;
} TarnDiskLibNasMountInfo;

#define TARNDISKLIB_NAS_PRIM_CLONE 0x4E415331u
#define TARNDISKLIB_NAS_PRIM_RESERVE_SPACE 0x4E415332u
#define TARNDISKLIB_NAS_PRIM_EXT_STATS 0x4E415333u

/* Progress of a primitive: percent done; false asks to stop. */
typedef bool (*TarnDiskLibNasProgressFunc)(void *progressData, uint32_t percent);

typedef struct TarnDiskLibNasRequest {
   uint32_t primitive;
   union {
      struct {
         uint32_t flags;
         const char *sourcePath;
         const char *destinationPath;
         const TarnDiskLibNasMountInfo *destinationMount;  /* set with flag 4 */
      } clone;
      struct {
         const char *path;
         uint64_t size;
      } reserveSpace;
      struct {
         const char *path;
         uint64_t total;
         uint64_t allocated;
         uint64_t unique;
      } extStats;
   } u;
   TarnDiskLibNasProgressFunc progress;
   void *progressData;
   uint32_t progressScale;          /* 100 */
   uint64_t sizeBytes;
   TarnDiskLibError *result;        /* where the plug-in stores its result */
} TarnDiskLibNasRequest;

typedef struct TarnDiskLibTransportOps {
   TarnDiskLibError (*Open)(const char *path, uint32_t flags, uint32_t extraSize,
                            TarnDiskLibPluginDiskInfo **disk);
   TarnDiskLibError (*Close)(TarnDiskLibPluginDiskInfo *disk);
   TarnDiskLibError (*IO)(TarnDiskLibPluginDiskInfo *disk, bool read, uint64_t startSector,
                          uint64_t numSectors, uint8_t *buffer, TarnDiskLibPluginIODone done,
                          void *doneData);
   TarnDiskLibError (*GetDisplayPath)(const char *path, char *buffer, size_t *size);
} TarnDiskLibTransportOps;

typedef struct TarnDiskLibNasOps {
   TarnDiskLibError (*StartSession)(const TarnDiskLibNasMountInfo *mount, uint32_t flags,
                                    void **session);
   TarnDiskLibError (*EndSession)(void *session);
   TarnDiskLibError (*ExecPrimitive)(void *session, TarnDiskLibNasRequest *request);
   TarnDiskLibError (*SupportStatus)(void *session, uint32_t primitive);
} TarnDiskLibNasOps;

typedef struct TarnDiskLibPlugin {
   uint32_t version;                /* TARNDISKLIB_PLUGIN_VERSION */
   int32_t minorVersion;            /* at least 0 */
   uint32_t type;
   const char *name;
   TarnDiskLibError (*Init)(TarnDiskLibPluginLogFunc log, TarnDiskLibPluginLogFunc warning,
                            TarnDiskLibPluginLogFunc panic);
   void (*Exit)(void);
   union {
      TarnDiskLibTransportOps transport;
      TarnDiskLibNasOps nas;
   } ops;
   uint32_t (*Wait)(TarnDiskLibPluginDiskInfo *disk);
   TarnDiskLibError (*GetMetadataKeys)(TarnDiskLibPluginDiskInfo *disk, char *buffer,
                                       size_t *size);
   TarnDiskLibError (*ReadMetadata)(TarnDiskLibPluginDiskInfo *disk, const char *key,
                                    char *buffer, size_t *size);
   TarnDiskLibError (*WriteMetadata)(TarnDiskLibPluginDiskInfo *disk, const char *key,
                                     const char *value);
   TarnDiskLibError (*SetGeometry)(TarnDiskLibPluginDiskInfo *disk, uint32_t adapterType,
                                   const TarnDiskLibPluginGeometry *physical,
                                   const TarnDiskLibPluginGeometry *bios);
} TarnDiskLibPlugin;

#ifdef __cplusplus
}
#endif

#endif
