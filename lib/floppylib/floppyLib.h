/*
 * The floppy library: the back end of an emulated floppy controller.  It
 * opens an image file or a host floppy device through the asynchronous I/O
 * manager, reads and writes whole sectors at the drive's position, issues
 * device controls, and builds the controller's command lengths and result
 * bytes.
 *
 * Statuses (int32_t): a byte count or 0 when not negative, else one of the
 * FLOPPYLIB_STATUS_* values; after FLOPPYLIB_STATUS_ERROR the drive's
 * sysError holds the system error number (-1 when none is known).
 */
#ifndef FLOPPYLIB_FLOPPYLIB_H
#define FLOPPYLIB_FLOPPYLIB_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#include "aiomgr/aiomgr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FLOPPYLIB_STATUS_ERROR (-1)
#define FLOPPYLIB_STATUS_PENDING (-2)      /* the callback reports the result */
#define FLOPPYLIB_STATUS_EOF (-3)
#define FLOPPYLIB_STATUS_CANCELLED (-4)
#define FLOPPYLIB_STATUS_IMAGE_ERROR (-5)  /* an error on an image file */

#define FLOPPYLIB_SECTOR_SIZE 512u
#define FLOPPYLIB_DATA_SIZE 36864u

/* Open kinds. */
#define FLOPPYLIB_KIND_DEVICE 0u
#define FLOPPYLIB_KIND_IMAGE 1u

/* Result types of FloppyLib_SetResult. */
#define FLOPPYLIB_RESULT_SUCCESS 0u
#define FLOPPYLIB_RESULT_NO_DATA 1u
#define FLOPPYLIB_RESULT_NOT_WRITABLE 2u
#define FLOPPYLIB_RESULT_MISSING_ADDRESS_MARK 3u

typedef void (*FloppyLibCallback)(void *clientData, int32_t status);

typedef struct FloppyLibRequest {
   uint64_t firstSector;
   uint32_t sectorCount;
   uint32_t byteCount;
   bool write;
   struct iovec vector;
} FloppyLibRequest;

/* What the controller model and the library share. */
typedef struct FloppyLibShared {
   uint8_t data[FLOPPYLIB_DATA_SIZE];
   int32_t status;
   FloppyLibRequest request;
   uint8_t command[16];
   uint8_t result[16];
   uint32_t commandLength;
   uint32_t resultLength;
} FloppyLibShared;

typedef struct FloppyLibWindowCache {
   bool enabled;
   int64_t start;              /* -1: nothing cached */
   int64_t end;                /* one past the last cached byte */
   uint8_t *buffer;
} FloppyLibWindowCache;

typedef struct FloppyLibDrive {
   /* Set by the caller. */
   const char *name;           /* for the log */
   const char *path;
   const char *backingType;    /* "file" for an image file */
   uint32_t sectorsPerTrack;
   uint32_t heads;
   uint32_t cylinder;
   uint32_t head;
   uint32_t sector;            /* 1-based */
   bool cancelled;             /* every operation then gives CANCELLED */
   FloppyLibWindowCache cache;
   /* Kept by the library. */
   AIOHandle *handle;
   int32_t status;
   int32_t sysError;
   uint64_t position;          /* bytes */
   uint64_t imageSize;         /* bytes */
   FloppyLibRequest request;
   void *bounce;               /* whole sectors, for a transfer that is not */
   void *callerBuffer;
   uint32_t callerLength;
   FloppyLibCallback callback;
   void *callbackData;
} FloppyLibDrive;

/* Once per process: the manager names of host devices ("floppy.aiomgr",
 * default "Generic") and images ("floppy.image.aiomgr", "TqxSimple");
 * simple makes both "Simple". */
void FloppyLib_Init(bool simple);

/* "/dev/fd0" .. "/dev/fd3" for units 0 to 3, "/dev/fd0" for any other;
 * a constant the caller does not free. */
const char *FloppyLib_DefaultDevice(uint32_t index);

int32_t FloppyLib_Open(FloppyLibDrive *drive, uint32_t access, FileIOOpenAction action,
                       uint32_t kind);
void FloppyLib_Close(FloppyLibDrive *drive);
int32_t FloppyLib_Sync(FloppyLibDrive *drive);
/* Moves the position to the drive's cylinder, head and sector. */
void FloppyLib_SeekChs(FloppyLibDrive *drive);
/* length bytes at the position; with a callback the answer is PENDING and
 * the callback gets the status (exactly once). */
int32_t FloppyLib_ReadWrite(FloppyLibDrive *drive, bool write, void *buffer, uint32_t length,
                            FloppyLibCallback callback, void *clientData);
int32_t FloppyLib_Ioctl(FloppyLibDrive *drive, unsigned long request, void *argument,
                        bool privileged, FloppyLibCallback callback, void *clientData);
/* Copies the written bytes [position, position + length) that fall in the
 * cache window into it; TRUE when anything overlapped. */
bool FloppyLib_UpdateWindowCache(FloppyLibDrive *drive, uint64_t position, const void *data,
                                 uint32_t length);
/* A further device request run synchronously on the drive's handle: TRUE
 * when the manager carried it out, FALSE when it failed or the drive is not
 * open. */
bool FloppyLib_Request(FloppyLibDrive *drive, unsigned long request, void *argument,
                       uint32_t tag);

/* The command and result lengths of the command in the shared area. */
void FloppyLib_FindCommand(FloppyLibShared *shared);
/* The result bytes of the current request (type FLOPPYLIB_RESULT_*); other
 * types leave them as they are. */
void FloppyLib_SetResult(FloppyLibShared *shared, uint32_t type);
void FloppyLib_ResultNoData(FloppyLibShared *shared);
void FloppyLib_ResultNotWritable(FloppyLibShared *shared);
void FloppyLib_ResultMissingAddressMark(FloppyLibShared *shared);
void FloppyLib_ResultSuccess(FloppyLibShared *shared, uint32_t sectors);

/*
 * The controller model's entry points see the shared area through this
 * view: pointers into the area, and a status word of their own that the
 * wrapper writes back into the area once the handler returns.
 */
typedef struct FloppyLibHandlerArgs {
   uint8_t *data;              /* FLOPPYLIB_DATA_SIZE bytes */
   int32_t status;             /* the area's status on entry */
   FloppyLibRequest *request;
   uint8_t *command;
   uint8_t *result;
   uint32_t *commandLength;
   uint32_t *resultLength;
} FloppyLibHandlerArgs;

typedef void (*FloppyLibHandler)(void *clientData, FloppyLibHandlerArgs *args);

/* Runs one controller entry over the shared area; the handler's status,
 * also stored in shared->status.  A NULL handler changes nothing. */
int32_t FloppyLib_CallHandler(FloppyLibShared *shared, FloppyLibHandler handler,
                              void *clientData);

#ifdef __cplusplus
}
#endif

#endif
