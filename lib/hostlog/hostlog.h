/*
 * The host log: for one long-running VM operation on this host, the list of
 * files and directories to remove when the operation ends, by its outcome
 * (remove on success, remove on failure).  It is written before the
 * operation starts changing things, so that a later run can still clean up
 * when the process dies; at the end its owner runs the clean-up for the
 * actual outcome, which deletes each selected item through a caller-supplied
 * callback and then rewrites or deletes the host log file.  A host log may
 * also live in memory only (no path).
 *
 * The clean-up removes only what the host log lists and only inside the VM's
 * directory: the directory set with Hostlog_SetVMDirectory, by default the
 * directory holding the host log file.  A listed name that is not an
 * absolute path, has a ".." component, or (after following symbolic links)
 * lies outside that directory is refused and stays listed; a host log file
 * is input like any other and cannot make the clean-up delete elsewhere.
 *
 * File format (UTF-8, one field per line, each line ending in "\n"):
 *   1 UUID (at most 47 bytes)      5 migration type name
 *   2 migration id, decimal         6 operation type name
 *   3 state name                    7 world id, decimal
 *   4 direction name                8... items: <type name> <S|F> "<name>"
 * S marks an item removed when the operation succeeds, F one removed when it
 * fails.  Reading stops at an empty line, the end of the file or the first
 * line that does not fit.  The file is replaced atomically (a temporary file
 * renamed over it), so a crash never leaves half a list.
 *
 * A record belongs to one thread at a time; the module has no locks and no
 * process-wide state.
 */
#ifndef HOSTLOG_HOSTLOG_H
#define HOSTLOG_HOSTLOG_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Hostlog Hostlog;

#define HOSTLOG_UUID_SIZE 48   /* the UUID field, terminator included */

typedef enum HostlogState {
   HOSTLOG_STATE_NONE = 0,
   HOSTLOG_STATE_EMIGRATING = 1,
   HOSTLOG_STATE_IMMIGRATING = 2,
   HOSTLOG_STATE_SUCCESS = 3,
   HOSTLOG_STATE_FAILURE = 4,
} HostlogState;

typedef enum HostlogToFrom {
   HOSTLOG_TOFROM_NONE = 0,
   HOSTLOG_TOFROM_TO = 1,
   HOSTLOG_TOFROM_FROM = 2,
} HostlogToFrom;

typedef enum HostlogMigType {
   HOSTLOG_MIGTYPE_INVALID = 0,
   HOSTLOG_MIGTYPE_TRAMOVE = 1,
   HOSTLOG_MIGTYPE_FSR = 2,
   HOSTLOG_MIGTYPE_FT = 3,
   HOSTLOG_MIGTYPE_DISKSONLY = 4,
   HOSTLOG_MIGTYPE_MEMMIRROR = 5,
   HOSTLOG_MIGTYPE_FTCPT = 6,
   HOSTLOG_MIGTYPE_INSTANT_CLONE = 7,
   HOSTLOG_MIGTYPE_NFC = 8,
} HostlogMigType;

typedef enum HostlogOpType {
   HOSTLOG_OPTYPE_NONE = 0,
   HOSTLOG_OPTYPE_TRAMOVE = 1,
   HOSTLOG_OPTYPE_NFC = 2,
   HOSTLOG_OPTYPE_CREATE = 3,
   HOSTLOG_OPTYPE_RECONFIGURE = 4,
} HostlogOpType;

typedef enum HostlogItemType {
   HOSTLOG_ITEM_DISK = 0,
   HOSTLOG_ITEM_FILE = 1,
   HOSTLOG_ITEM_DIR = 2,
   HOSTLOG_ITEM_VM = 3,
} HostlogItemType;

/* Deletes one object; TRUE when it is gone.  Directories come as type 2. */
typedef bool (*HostlogDeleteFn)(HostlogItemType type, const char *name, void *clientData);
/* success: TRUE for an item removed when the operation succeeds. */
typedef void (*HostlogItemFn)(bool success, HostlogItemType type, const char *name,
                              void *clientData);

/* A new, dirty record without items; path NULL keeps it in memory.  NULL
 * when an index is out of range. */
Hostlog *Hostlog_Create(const char *path, const char *uuid, HostlogToFrom direction,
                        HostlogOpType opType);
/* The record read from path; NULL when the file cannot be opened or has no
 * acceptable UUID line.  Items read start inactive. */
Hostlog *Hostlog_Load(const char *path);
void Hostlog_Free(Hostlog *hlog);

/* Confines the clean-up to dir (made a full path).  FALSE, changing
 * nothing, when dir is NULL or has no full path. */
bool Hostlog_SetVMDirectory(Hostlog *hlog, const char *dir);

/* Stores each field given (the UUID cut to the field) and marks the record
 * dirty; FALSE, storing nothing, when an index is out of range. */
bool Hostlog_SetFields(Hostlog *hlog, const char *uuid, const int64_t *migrationId,
                       const HostlogState *state, const HostlogToFrom *direction,
                       const HostlogMigType *migType, const HostlogOpType *opType,
                       const int32_t *worldId);
/* Fills each out given; without all, only the fields the loaded file held.
 * *uuid is a new copy. */
void Hostlog_GetFields(const Hostlog *hlog, bool all, char **uuid, int64_t *migrationId,
                       HostlogState *state, HostlogToFrom *direction, HostlogMigType *migType,
                       HostlogOpType *opType, int32_t *worldId);

/* Adds an active item named by the full path of name; an item of that full
 * path already listed is only made active.  FALSE for a name the file cannot
 * hold (a line break in it), no full path, or a type out of range. */
bool Hostlog_AddCleanupItem(Hostlog *hlog, HostlogItemType type, bool success,
                            const char *name);
bool Hostlog_HasItem(const Hostlog *hlog, const char *name);
void Hostlog_ForEachItem(const Hostlog *hlog, HostlogItemFn fn, void *clientData);

/* TRUE when the file was replaced (or the record has no path). */
bool Hostlog_Flush(Hostlog *hlog);
/*
 * Deletes the items of the outcome (only the active ones with onlyActive)
 * through deleteFn, rewriting the file first without them.  TRUE when the
 * clean-up ran to its end with nothing refused.
 */
bool Hostlog_ExecuteCleanup(Hostlog *hlog, bool success, bool onlyActive,
                            HostlogDeleteFn deleteFn, void *clientData);
void Hostlog_Dump(const Hostlog *hlog, const char *prefix);

#ifdef __cplusplus
}
#endif

#endif
