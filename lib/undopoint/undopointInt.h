/*
 * Inside the undo-point library: the info, its configuration access (the
 * info's dictionary or the process's accessors) and the file names.
 */
#ifndef UNDOPOINT_UNDOPOINTINT_H
#define UNDOPOINT_UNDOPOINTINT_H

#include <string>

#include "undopoint/undopoint.h"

// Holds the shared state behind the undo-point operations: one UndopointInfo carries the
// configuration, its paths and the table of disks, and the functions below take it as their first
// argument. Settings are read and changed through the Get and Set calls, and WriteConfig is called
// after a group of changes. CombineUndopoints and Prepare are the two halves of replacing an undo
// point, run in that order.
struct Dictionary;

#define UNDOPOINT_MAX_DISKS 100
#define UNDOPOINT_FLAG_AUTO_REVERT 0x2u
#define UNDOPOINT_FLAG_PROTECTED 0x4u

struct UndopointDisk {
   std::string device;
   std::string fileName;                 /* as configured */
   std::string fullPath;                 /* absolute */
   // Cleared once the log is combined or unlinked, so an empty path means there is nothing left to
   // commit or discard.
   std::string redoPath;                 /* only when the redo log exists */
   struct KeySafeUserRing *keyRing = nullptr;
   UndopointDiskMode mode = UNDOPOINT_DISK_PERSISTENT;
};

struct UndopointInfo {
   std::string configPath;               /* as given */
   std::string fullConfigPath;
   std::string configDir;
   std::string workingDir;
   Dictionary *config = nullptr;         /* dictionary mode only */
   // The current undo point is number seqNum + 1; with 2 here, numbers 1 and 2 are numbered
   // backups and 3 is current.
   int32_t seqNum = 0;
   uint32_t flags = 0;
   UndopointDisk disks[UNDOPOINT_MAX_DISKS];
   // Entries 0 to numDisks - 1 are in use, so it must stay within UNDOPOINT_MAX_DISKS.
   int32_t numDisks = 0;
   // When set, the configuration backup is loaded through Dictionary_LoadAndUnlock with this
   // locator.
   struct KeyLocatorState *keyLocator = nullptr;
};

namespace undopoint {

bool UseDictionary();

/* Reads and writes of the configuration (the key is formatted by the caller). */
std::string GetString(UndopointInfo *info, const char *def, const std::string &key,
                      bool *defined = nullptr);
bool GetBool(UndopointInfo *info, bool def, const std::string &key);
int32_t GetLong(UndopointInfo *info, int32_t def, const std::string &key);
void SetString(UndopointInfo *info, const char *value, const std::string &key);
void SetBool(UndopointInfo *info, bool value, const std::string &key);
void SetLong(UndopointInfo *info, int32_t value, const std::string &key);
bool WriteConfig(UndopointInfo *info);
bool IsLegacy(UndopointInfo *info, int32_t below = 7);

std::string Key(const char *format, const std::string &device);
std::string FullPath(UndopointInfo *info, const std::string &path);
std::string VMFileName(UndopointInfo *info, const char *ext);
std::string NvramFile(UndopointInfo *info);
std::string ScreenshotFile(UndopointInfo *info);
std::string ConfigBackup(UndopointInfo *info);
std::string NvramBackup(UndopointInfo *info);
std::string ScreenshotBackup(UndopointInfo *info);
// Number 0 stands for the file itself; 7 puts "07_" before the base name, in the same directory.
std::string BackupName(const std::string &file, uint32_t n);
bool Exists(const std::string &path);

const char *ModeName(UndopointDiskMode mode);
bool ModeFromName(const char *text, UndopointDiskMode *mode);
bool IsIndependent(UndopointDiskMode mode);

typedef bool (*DiskFn)(UndopointInfo *info, const std::string &device,
                       const std::string &fileName, void *context);
bool IterateDisks(UndopointInfo *info, DiskFn fn, void *context);

bool CombineUndopoints(UndopointInfo *info, bool keepCheckpoint, UndopointProgressFn progress,
                       void *context);
bool Prepare(UndopointInfo *info, bool checkpointed, bool deleteUnexpected);

}  // namespace undopoint

#endif
