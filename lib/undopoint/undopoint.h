/*
 * Undo points: the legacy snapshot state of old configurations.  This build
 * reads that state from the configuration file alone: a disk with a
 * "dataFileKey" is refused (there is no key ring yet), and legacy undo
 * points are settled only when nothing needs a revert or a commit.  The
 * rest comes with the rest of the library.
 */
#ifndef UNDOPOINT_UNDOPOINT_H
#define UNDOPOINT_UNDOPOINT_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* mode TRUE: the library runs inside the VM process. */
void Undopoint_SetMode(bool mode);

struct KeySafeUserRing;
typedef struct UndopointInfo UndopointInfo;

/* The state of the configuration at configPath, NULL when it cannot be read. */
UndopointInfo *Undopoint_InitInfo(const char *configPath, void *undoContext);
void UndopointInfoFree(UndopointInfo *info);   /* NULL accepted */
/*
 * The data and redo-log files of device (new strings, absolute) and its key
 * ring (NULL: none).  FALSE when the device has no file name, an invalid
 * mode, or a key that cannot be put into a ring.  reserved must be NULL.
 */
bool UndopointGetDataFileKey(UndopointInfo *info, const char *device, char **dataFile,
                             char **redoFile, void *reserved, struct KeySafeUserRing **ring);
/* Each non-NULL output gets the name of the legacy file when it exists,
 * else NULL. */
void UndopointGetStateFiles(UndopointInfo *info, char **stateFile, char **savedState,
                            char **nvramCopy, char **screenCopy);
bool UndopointHasRunningState(UndopointInfo *info);
/* Settles the legacy undo points of a configuration of version 6 or less;
 * *reverted tells whether a revert took place. */
bool Undopoint_SettleLegacy(const char *configPath, void *reserved, bool *reverted);
bool Undopoint_Cleanup(const char *configPath);

#ifdef __cplusplus
}
#endif

#endif
