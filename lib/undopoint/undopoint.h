/*
 * Undo points: the snapshots of VMs older than the snapshot database.  An
 * undo point is the ".sav" copies of the configuration, the nvram file and
 * the screenshot, undoable disks writing into redo logs beside them, and a
 * checkpoint (".tqsn") when it was taken from a running VM.  Committing
 * combines every redo log into its disk; reverting restores the copies and
 * throws the redo logs away.  Older numbered undo points are whole backups
 * named "NN_<file>" beside each file.
 *
 * The library works on one configuration at a time through an
 * UndopointInfo.  Public operations answer TRUE or FALSE; messages for the
 * user are appended to or posted on the thread's message list, the rest is
 * logged with the prefix "Undo: ".  Single-threaded: a process runs one
 * undo-point operation at a time.
 */
#ifndef UNDOPOINT_UNDOPOINT_H
#define UNDOPOINT_UNDOPOINT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;
struct KeyLocatorState;
typedef struct UndopointInfo UndopointInfo;

/* ---- Disk modes ---- */

typedef enum UndopointDiskMode {
   UNDOPOINT_DISK_PERSISTENT = 1,
   UNDOPOINT_DISK_NONPERSISTENT = 2,
   UNDOPOINT_DISK_UNDOABLE = 3,              /* "undoable" or "append" */
   UNDOPOINT_DISK_INDEPENDENT_PERSISTENT = 4,
   UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT = 5,
} UndopointDiskMode;

/* What a legacy configuration's disks say, all of them together. */
typedef enum UndopointLegacyMode {
   UNDOPOINT_LEGACY_NO_DISKS = 0,
   UNDOPOINT_LEGACY_NONPERSISTENT = 1,
   UNDOPOINT_LEGACY_UNDOABLE = 2,
   UNDOPOINT_LEGACY_PERSISTENT = 3,
   UNDOPOINT_LEGACY_MIXED = 4,
   UNDOPOINT_LEGACY_NOT_LEGACY = 5,          /* config.version above 6 */
   UNDOPOINT_LEGACY_INVALID = 6,
} UndopointLegacyMode;

/* ---- Access mode ---- */

/*
 * TRUE (the default): an info loads the configuration file into its own
 * dictionary and writes it back.  FALSE: reads go to the process's
 * configuration accessors, which serve only for reading (their setters and
 * write end the process in these programs).
 */
void Undopoint_SetUseDictionary(bool useDictionary);
/* inVMProcess as given to Snapshot_Init: outside the VM process an info
 * reads the configuration file. */
void Undopoint_SetMode(bool inVMProcess);
/* useVMConfig non-zero: settings come from each VM's configuration file. */
void Undopoint_UseVMConfig(int useVMConfig);

/* ---- The info ---- */

/* NULL (with a warning) without a path, a full path or a readable file. */
UndopointInfo *Undopoint_InitInfo(const char *configPath, struct KeyLocatorState *keyLocator);
void UndopointInfoFree(UndopointInfo *info);   /* NULL accepted */

/* The directory for state files and redo logs as configured (a new string;
 * relative to the configuration's directory when not absolute). */
char *Undopoint_GetWorkingDir(UndopointInfo *info);

/* ---- Undo points ---- */

/* Progress of a commit in percent; FALSE asks to stop. */
typedef bool (*UndopointProgressFn)(void *context, int percent);

/* A new undo point of a powered-off VM (a previous one is committed first);
 * unused is not read. */
bool Undopoint_Create(UndopointInfo *info, void *unused, UndopointProgressFn progress,
                      void *context);
/* The same with the state of a running VM kept in its ".tqsn". */
bool Undopoint_CreateWithCheckpoint(UndopointInfo *info, UndopointProgressFn progress,
                                    void *context);
/* Commits the undo point (count must be 1). */
bool Undopoint_DeleteUndopoint(UndopointInfo *info, int count, UndopointProgressFn progress,
                               void *context);
/* number 1 .. seqNum + 1; seqNum + 1 is the current undo point. */
bool Undopoint_RevertToUndopoint(UndopointInfo *info, uint32_t number);
/* A new array of the undo points (NULL and *count untouched when there is
 * none); free it with free(). */
bool Undopoint_ListUndopoints(UndopointInfo *info, uint32_t **numbers, uint32_t *count);

#define UNDOPOINT_STATE_SUSPEND      0x1
#define UNDOPOINT_STATE_REDO         0x2
#define UNDOPOINT_STATE_REDO_COMPLETE 0x4
#define UNDOPOINT_STATE_INDEPENDENT  0x8
#define UNDOPOINT_STATE_AUTO_REVERT  0x10
#define UNDOPOINT_STATE_BACKUP_TIME  0x20

typedef struct UndopointState {
   int32_t asked;           /* UNDOPOINT_STATE_* bits: only those fields are written */
   int32_t suspendKind;     /* 0 none, 1 ".tqss" exists, 2 ".tqsn" to restore from */
   bool hasRedo;
   bool redoComplete;
   bool hasIndependent;
   bool autoRevert;
   char backupTime[256];    /* modification time of the configuration's ".sav" */
} UndopointState;

void Undopoint_GetState(UndopointInfo *info, UndopointState *state);
/* Each asked output gets a new string naming the file when it exists, else
 * NULL: the ".tqsn", and the ".sav" copies of the configuration, the nvram
 * file and the screenshot. */
void Undopoint_GetBackupFileNames(UndopointInfo *info, char **tqsn, char **configBackup,
                                  char **nvramBackup, char **screenshotBackup);
bool Undopoint_CreateBackupFiles(UndopointInfo *info);
/* Moves an outdated ".cpt" checkpoint to ".tqsn". */
bool Undopoint_RenameOutdatedCheckpoint(UndopointInfo *info);
/* Gives the configuration a fresh undo point: undoable disks, backups. */
bool Undopoint_Reset(const char *configPath);

bool Undopoint_IsProtected(UndopointInfo *info);
bool Undopoint_IsCheckpointedOnline(UndopointInfo *info);
bool Undopoint_HasSuspendFile(UndopointInfo *info);
bool UndopointHasUndopoint(UndopointInfo *info);
bool UndopointRedoLogsComplete(UndopointInfo *info);
bool Undopoint_IsSupported(void);
/* Not available in these programs: ends the process. */
void Undopoint_SetDiskMode(const char *device, UndopointDiskMode mode);

/* ---- Disks, redo logs and legacy modes ---- */

/*
 * The disk device ("ide0:0", "scsi0:1"): each asked output gets its data
 * file (new, absolute), its existing redo log (new, absolute, NULL when
 * none), its mode, and a key ring holding the VM's data-file key (NULL when
 * there is none or it cannot be used; the caller destroys it).  FALSE for a
 * device without file name or with an unknown mode.
 */
bool UndopointGetDataFileKey(UndopointInfo *info, const char *device, char **fullPath,
                             char **redoPath, UndopointDiskMode *mode,
                             struct KeySafeUserRing **keyRing);
/* Where the redo log of diskPath is (*path new or NULL) and whether it exists. */
bool UndopointGetRedoLogPath(UndopointInfo *info, const char *diskPath,
                             struct KeySafeUserRing *keyRing, char **path, bool *exists);
/* The child of diskPath in directory named after it (*path new, or NULL). */
bool UndopointFindRedoLog(const char *diskPath, const char *directory,
                          struct KeySafeUserRing *keyRing, char **path);
UndopointLegacyMode Undopoint_GetLegacyMode(UndopointInfo *info);
/*
 * Works out the modern modes of a legacy configuration's disks (the file
 * is not written).  *handled is FALSE only for a VM without disks;
 * *needsUndopoint asks the caller to give the VM an undo point
 * (Undopoint_Reset) once it has written the upgraded configuration.
 */
bool Undopoint_MigrateLegacyModes(const char *configPath, bool *handled, bool *needsUndopoint);

/* ---- Settling legacy undo points (configuration upgrade) ---- */

/* Each asked output gets the name of a legacy undo-point file when it
 * exists, else NULL: state file, configuration, nvram and screen copies. */
void UndopointGetStateFiles(UndopointInfo *info, char **stateFile, char **savedState,
                            char **nvramCopy, char **screenCopy);
/* TRUE when an undo point holds a powered-on or suspended state, or the
 * configuration's ".sav" exists. */
bool UndopointHasRunningState(UndopointInfo *info);
/*
 * Applies the undo-point action of a configuration of version 6 or less:
 * an automatic revert drops the redo logs and restores the copies, else the
 * redo logs are committed into their disks.  *reverted tells whether a
 * revert took place.  FALSE for mixed or independent legacy modes.
 */
bool Undopoint_SettleLegacy(const char *configPath, void *reserved, bool *reverted);
/* Removes the state and ".sav" files of settled legacy undo points. */
bool Undopoint_Cleanup(const char *configPath);

#ifdef __cplusplus
}
#endif

#endif
