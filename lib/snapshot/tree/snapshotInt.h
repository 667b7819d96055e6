/*
 * The snapshot library's own records: the in-memory form of a VM's snapshot
 * database and of the snapshot keys of its configuration, and the services
 * the library's modules share.  Nothing here crosses the library's public
 * interface except through snapshot.h.
 *
 * Invariants:
 * - A SnapshotConfigInfo owns everything it points to (strings, lists,
 *   nodes, key rings, keys, dictionaries, descriptors, the lock) except
 *   keyLocator; only SnapshotConfigInfoFree releases it.
 * - A node's tiers array always ends with a 0 (an empty node holds just the
 *   0); freeing a node frees its children and its later siblings with it.
 * - currentState is outside the tree; current is a node of the tree (the
 *   root when there is no current snapshot).
 */
#ifndef SNAPSHOT_SNAPSHOTINT_H
#define SNAPSHOT_SNAPSHOTINT_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "file/fileIO.h"
#include "file/fileLock.h"
#include "snapshot/snapshot.h"
#include "datastruct/kvdb.h"
#include "dictionary/dictionary.h"

#ifdef __cplusplus
#include <string>

extern "C" {
#endif

#define SNAPSHOT_EXPORT_FMT(f, a) __attribute__((format(printf, f, a)))

/* Bounds of what a database may describe; larger counts are refused. */
#define SNAPSHOT_MAX_NODES 100000
#define SNAPSHOT_MAX_DISKS_PER_NODE 512
#define SNAPSHOT_MAX_MRU 1024
#define SNAPSHOT_MAX_TIERS 1024

/* Wait for the database lock. */
#define SNAPSHOT_LOCK_WAIT_MSEC 3500u

typedef struct SnapshotConfigDict {
   Dictionary *dict;    /* NULL: the process configuration is read */
   bool modified;
} SnapshotConfigDict;

typedef struct SnapshotDiskTreeNode SnapshotDiskTreeNode;

typedef struct SnapshotDiskInfo {
   char *node;
   char *fileName;
   char *redo;
   char *sharedBus;
   char *sharing;
   int32_t nativeKind;
   char *nativeBasePath;
   char *nativeSavedPath;
   char *nativeDigestParentHint;
   bool nativeSameObject;
   bool nativeEnableDigest;
   bool nativeCrossObject;
   int32_t xvolState;
   char *pendingDigestFile;
   bool digest;
   bool checkConsistency;
   bool found;
   bool hostedEmulation;
   int32_t mode;
   int64_t epoch;
   SnapshotDiskTreeNode *treeNode;   /* not owned */
   int32_t nvdimmSize;
} SnapshotDiskInfo;

typedef struct SnapshotTreeNode {
   struct SnapshotTreeNode *parent;
   struct SnapshotTreeNode *sibling;
   struct SnapshotTreeNode *child;
   int32_t uid;
   char *fileName;
   char *displayName;
   char *description;
   char *backupManifest;
   int32_t type;
   int32_t clientFlags;
   int32_t numDisks;
   SnapshotDiskInfo *disks;
   int64_t createTime;
   SnapshotStringList *clones;
   uint32_t *tiers;
   struct SnapshotTreeNode *iterNext;
   struct SnapshotTreeNode *iterPrev;
} SnapshotTreeNode;

typedef struct SnapshotConfigInfo {
   char *cfgPath;
   char *tqsdPath;
   int32_t configVersion;
   int32_t version;
   KeyLocatorState *keyLocator;
   KeySafeUserRing *authKeys;
   SnapshotConfigDict config;
   int32_t configEncoding;
   SnapshotConfigDict database;
   int32_t lockMode;
   int32_t permissionClass;
   FileIODescriptor configFile;
   FileIODescriptor databaseFile;
   FileLockToken *databaseLock;
   char *vmName;
   char *vmPath;
   int32_t numTiers;
   SnapshotRollingTier *tiers;
   KeySafeUserRing *databaseKeys;
   KeySafeUserRing *allDataKeys;
   char *replayFile;
   SnapshotTreeNode *root;
   SnapshotTreeNode *currentState;
   SnapshotTreeNode *current;
   int32_t lastUID;
   int32_t mruCount;
   int32_t *mru;
   char *workingDir;
   bool redoNotWithParent;
   char *fileSearchPath;
   char *vmState;
   char *nvram;
   char *nvramPath;
   char *extendedConfigFile;
   char *extendedConfigPath;
   char *namespaceStore;
   char *namespaceStorePath;
   char *namespaceStoreJournal;
   char *diskStore;
   char *diskStorePath;
   char *diskStoreJournal;
   char *vmStore;
   char *vmStorePath;
   char *vmStoreJournal;
   char *ftMetadataFile;
   char *ftLockFile;
   char *deployPkgFile;
   int64_t minFreeSpace;
   int32_t maxSnapshots;
   bool applianceEnabled;
   char *applianceLogo;
   char *applianceName;
   char *applianceAuthor;
   char *applianceVersion;
   char *applianceText;
   char *unspecifiedDefault;
   bool alwaysAllowNative;
   bool vmStateReadOnly;
   bool vmStateMemXfer;
   bool needConsolidate;
   bool templateVM;
   bool vmforkAllowed;
   SnapshotStringList *cloneOf;
   char *displayName;
   SnapshotStringList *sentinels;
   char *logFile;
   char *guestLog;
   bool hostLogChanged;
   char *hostLog;
   char *swapName;
   char *swapPath;
   char *uuidLocation;
   CryptoKey *dataKey;
   KeySafeUserRing *ancestorKeys;
   char *ftUuid;
   bool disksExpanded;
   int32_t helperUID;
   int32_t uncommittedUID;
   char *scoreboardFile;
   char *guestOS;
   int32_t nvdimmMode;
   /* Where a revert streams the snapshot's data-set store (not owned;
    * NULL: a reader reports the store absent). */
   const char *revertDataSetsPath;
   /* During a revert's branch: the VM as it runs now, whose running points
    * a native revert turns back in place (not owned; NULL otherwise). */
   struct SnapshotConfigInfo *branchDestination;
} SnapshotConfigInfo;

static inline SnapshotError SnapshotMakeError(uint32_t code, uint64_t sub)
{
   SnapshotError e;
   e.code = code;
   e.subError = sub;
   return e;
}

static inline bool SnapshotIsSuccess(SnapshotError e)
{
   return e.code == SNAPSHOT_SUCCESS;
}

#ifdef __cplusplus
/* The small words every source of the library speaks in. */
namespace snapshotint {

inline constexpr SnapshotError kOk = {SNAPSHOT_SUCCESS, 0};

inline SnapshotError Err(uint32_t code)
{
   return SnapshotMakeError(code, 0);
}

/* A string that may be absent, as text. */
inline const char *Str(const char *s)
{
   return s != nullptr ? s : "";
}

inline bool Has(const char *s)
{
   return s != nullptr && s[0] != '\0';
}

extern "C++" {
/* path with symbolic links resolved, or "" when it cannot be resolved. */
std::string RealPath(const char *path);

/* The canonical directory path lies in, or "" when it cannot be resolved. */
std::string RealDirectory(const char *path);
}

}  // namespace snapshotint
#endif

/* ---- Key accessors (key names are printf formats) ---- */

int32_t SnapshotConfigGetInt(SnapshotConfigDict *d, int32_t def, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(3, 4);
void SnapshotConfigSetInt(SnapshotConfigDict *d, int32_t value, int32_t def, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(4, 5);
bool SnapshotConfigGetBool(SnapshotConfigDict *d, bool def, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(3, 4);
void SnapshotConfigSetBool(SnapshotConfigDict *d, bool value, bool def, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(4, 5);
int64_t SnapshotConfigGetInt64(SnapshotConfigDict *d, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(2, 3);
void SnapshotConfigSetInt64(SnapshotConfigDict *d, int64_t value, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(3, 4);
char *SnapshotConfigGetString(SnapshotConfigDict *d, const char *def, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(3, 4);
void SnapshotConfigSetString(SnapshotConfigDict *d, const char *value, const char *def,
                             const char *fmt, ...) SNAPSHOT_EXPORT_FMT(4, 5);
char *SnapshotConfigGetStringPlain(SnapshotConfigDict *d, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(2, 3);
void SnapshotConfigSetStringPlain(SnapshotConfigDict *d, const char *value, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(3, 4);
char *SnapshotConfigGetStringEncrypted(SnapshotConfigDict *d, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(2, 3);
void SnapshotConfigSetStringEncrypted(SnapshotConfigDict *d, const char *value,
                                      const char *fmt, ...) SNAPSHOT_EXPORT_FMT(3, 4);
/* countKey and itemKey are plain names; NULL list with *error FALSE is
 * empty.  A count below 0 or above maxCount sets *error. */
SnapshotStringList *SnapshotConfigGetList(SnapshotConfigDict *d, const char *countKey,
                                          const char *itemKey, int32_t maxCount, bool *error);
void SnapshotConfigSetList(SnapshotConfigDict *d, const SnapshotStringList *list,
                           const char *countKey, const char *itemKey);
bool SnapshotConfigUnsetPrefix(SnapshotConfigDict *d, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(2, 3);

/* ---- String lists ---- */

void SnapshotStrListPrepend(SnapshotStringList **list, const char *str);
void SnapshotStrListAppend(SnapshotStringList **list, const char *str);
void SnapshotStrListAppendCopy(const SnapshotStringList *source, SnapshotStringList **destination);
bool SnapshotStrListContains(const SnapshotStringList *list, const char *str);
bool SnapshotStrListRemove(SnapshotStringList **list, const char *str);
void SnapshotStrListFree(SnapshotStringList *list);
int32_t SnapshotStrListCount(const SnapshotStringList *list);

/* ---- Tree ---- */

typedef SnapshotError (*SnapshotTreeCallback)(SnapshotTreeNode *node, void *data);

SnapshotTreeNode *SnapshotTreeNodeAlloc(void);
SnapshotTreeNode *SnapshotTreeFindUID(SnapshotTreeNode *start, int32_t uid);
SnapshotTreeNode *SnapshotTreeAddChild(SnapshotTreeNode *parent);
void SnapshotTreeRemoveNode(SnapshotTreeNode *node);
void SnapshotTreeNodeFree(SnapshotTreeNode *node);
SnapshotError SnapshotTreeIntIterate(SnapshotTreeNode *start, SnapshotTreeCallback callback,
                                     void *data);
void SnapshotDiskInfoClear(SnapshotDiskInfo *disk);

/* ---- Reading and writing the database ---- */

SnapshotError SnapshotConfigInfoReadFromDictionaries(SnapshotConfigDict *config,
                                                     SnapshotConfigDict *database,
                                                     int32_t lockMode, SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoWriteToDict(SnapshotConfigInfo *info, SnapshotConfigDict *config,
                                            SnapshotConfigDict *database);
SnapshotError SnapshotConfigWrite(SnapshotConfigInfo *info, bool uncommitted);
/* SnapshotConfigWrite for a staged configuration, one no name refers to
 * until a durable move puts it in place: its text is rewritten where it
 * stands, unsynced, since the move syncs it once. */
SnapshotError SnapshotConfigWriteStaged(SnapshotConfigInfo *info);
/* The dictionary's text (sealed as a write seals it) rewritten over the
 * open file from its start, unsynced. */
bool SnapshotDictRewrite(Dictionary *dict, FileIODescriptor *fd);
SnapshotError SnapshotConfigInfoWrite(SnapshotConfigInfo *info, bool uncommitted);
SnapshotError SnapshotConfigInfoCommit(SnapshotConfigInfo *info);
int32_t SnapshotMaxSCSITargets(SnapshotConfigDict *config, int32_t controller);
bool SnapshotConfigIsPlainDefault(const SnapshotConfigInfo *info);

/* Test seam: when set, the export of the data key or of the ancestor ring
 * fails as if the crypto library had refused it. */
void SnapshotConfigSetExportFault(bool fail);

/* ---- Info access (readers, cache, expansion) ---- */

SnapshotError SnapshotConfigInfoReadEx(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, bool useProcessConfig,
                                       int32_t lockMode, bool uncommitted, bool allowLocked,
                                       SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoRead(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, bool useProcessConfig,
                                     int32_t lockMode, SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoGetEx(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, bool useProcessConfig, bool findOnly,
                                      int32_t lockMode, bool uncommitted,
                                      SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoGet(const char *cfgPath, KeyLocatorState *klState,
                                    KeySafeUserRing *ring, int32_t lockMode,
                                    SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoReadFromCfgDict(const char *cfgPath, Dictionary *dict,
                                                int32_t lockMode, SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoGetFromCfgDict(const char *cfgPath, Dictionary *dict,
                                               bool findOnly, int32_t lockMode,
                                               SnapshotConfigInfo **info);
SnapshotConfigInfo *SnapshotConfigInfoReadFromBuffers(const char *configText,
                                                      const char *databaseText);
/* A whole-text load whose messages go to the log, never to the thread's
 * pending messages (the readers run in long-lived processes too). */
bool SnapshotLoadDictQuietly(Dictionary *dict, const char *text);
SnapshotError SnapshotConfigInfoWriteToBuffers(SnapshotConfigInfo *info, char **configText,
                                               size_t *configLength, char **databaseText,
                                               size_t *databaseLength);
SnapshotError SnapshotConfigInfoCacheOn(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring);
void SnapshotConfigInfoCacheOff(void);
bool SnapshotConfigInfoIsCached(void);
uint32_t SnapshotConfigInfoCacheGeneration(void);
SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo *info, bool findOnly, bool currentOnly);
SnapshotError SnapshotConfigInfoExpandVM(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoExpandDisks(SnapshotConfigInfo *info, bool findOnly,
                                            bool currentOnly);
/* The full expansion, where disks named as one of checked's disks (already
 * fully expanded, in the same call, under the same lock) are only found
 * again: their extents were enumerated then. */
SnapshotError SnapshotConfigInfoExpandKnown(SnapshotConfigInfo *info,
                                            const SnapshotTreeNode *checked);
void SnapshotConfigInfoFree(SnapshotConfigInfo *info);
char *SnapshotConfigGetWorkingDir(SnapshotConfigInfo *info);
/* A new data key for a VM that gets its own (the old one joins the
 * ancestors); written with the next commit. */
SnapshotError SnapshotConfigGenNewDataKeys(SnapshotConfigInfo *info);
/* The running VM's settings carried into the configuration being restored
 * (its dictionary only). */
void SnapshotConfigCopySettingsToDict(SnapshotConfigInfo *source,
                                      SnapshotConfigInfo *destination);
/* The running VM's settings carried into the configuration being restored,
 * then written. */
SnapshotError SnapshotConfigCopySettings(SnapshotConfigInfo *source,
                                         SnapshotConfigInfo *destination);
bool SnapshotConfigMode(void);

/* The extent enumeration behind full expansion: calls found for every
 * extent file of the disk at path; a disk error on failure. */
typedef bool (*SnapshotExtentFn)(void *data, const char *extentPath);
uint64_t SnapshotEnumExtents(const char *path, KeySafeUserRing *ring, SnapshotExtentFn fn,
                             void *data);

/* ---- Utilities ---- */

bool SnapshotFindFile(SnapshotConfigInfo *info, const char *name, char **fullPath);
/* While a memo is held (calls nest), the real path of each folder a found
 * file lies in is resolved once and reused; every file is still looked up. An
 * operation holds it only while no folder it reads is renamed or replaced. */
void SnapshotFolderMemoHold(void);
void SnapshotFolderMemoRelease(void);
/* SnapshotFindFile for a disk the records name, with its full path wanted.
 * While the memo is held, a disk found once is answered again from the
 * memo, and a disk its folder's listing (read once) shows as a regular file
 * needs no look of its own: the holder has the VM locked, and a disk it
 * names is removed only by the holder itself, which then calls
 * SnapshotFolderMemoForgetDisks (as does anything else removing a file of
 * the folder while the memo is held). */
bool SnapshotFindDisk(SnapshotConfigInfo *info, const char *name, char **fullPath);
void SnapshotFolderMemoForgetDisks(void);
/* Whether fullPath is what SnapshotFindDisk answered for a disk while the
 * memo is held: the real path of an existing file. */
bool SnapshotFolderMemoFoundDisk(const char *fullPath);
/* The path Snapshot_MakeFullPath resolves: name in directory, a relative
 * directory taken in vmPath, vmPath itself when there is none. */
char *SnapshotJoinPath(const char *directory, const char *vmPath, const char *name);
char *SnapshotStripConfigExtension(const char *name);
char *SnapshotSplitExtension(char *path);
char *SnapshotMainMemFileName(const char *stateFile);
SnapshotError SnapshotMakeFileIOError(FileIOResult result);
SnapshotError SnapshotMakeObjLibError(uint64_t objError);
SnapshotError SnapshotMakeDiskLibError(uint64_t diskError);
SnapshotError SnapshotMakeEncFileError(uint64_t encError);
SnapshotError SnapshotMapErrno(int error);
SnapshotError SnapshotLockFile(const char *path, bool shared, FileLockToken **token);
void SnapshotUnlockFile(FileLockToken *token);
int32_t SnapshotPermissionClass(const char *cfgPath);
int SnapshotPermissionMode(int32_t permissionClass, const char *name);
int SnapshotCreateMode(int32_t permissionClass, const char *name, const char *referencePath);
/*
 * The disk library's object-creation hook: hint is a permission class
 * (below 5) or the path of a file whose mode bits the new file takes;
 * replace truncates an existing file.  0, or the errno behind a failure.
 */
int SnapshotCreateObject(void *object, const char *hint, bool replace);
FileIOResult SnapshotFileIOCreate(FileIODescriptor *fd, FileIOOpenAction action, uint32_t access,
                                  const char *path, int32_t permissionClass,
                                  const char *referencePath);
bool SnapshotDiskIsShared(const SnapshotDiskInfo *disk);
bool SnapshotDiskIsNvdimm(const SnapshotDiskInfo *disk);
SnapshotError SnapshotCountFileNodes(SnapshotTreeNode *node, void *data);

/* ---- Queries ---- */

SnapshotError SnapshotGetDisksWork(SnapshotConfigInfo *info, int32_t uid, bool includeIndependent,
                                   bool compatibilityCheck, bool includeNvdimm,
                                   SnapshotStringList **names, SnapshotStringList **paths,
                                   int64_t **epochs, int32_t *count, int32_t *total);
SnapshotError SnapshotDoGetTree(SnapshotConfigInfo *info, SnapshotTreeInfo **tree);
int32_t SnapshotCountNodes(SnapshotTreeNode *node, bool includeScreenshots);
void SnapshotPrintTree(SnapshotTreeNode *node, char **buffer, int32_t depth);
SnapshotError SnapshotSetNodeInfo(SnapshotConfigInfo *info, int32_t uid, const char *displayName,
                                  const char *description, int32_t clientFlags, int32_t tierCount,
                                  const uint32_t *tiers);
/* Tree visitors (run by SnapshotTreeIntIterate). */
typedef struct SnapshotTierVisit {
   uint32_t tier;          /* in */
   int32_t count;          /* nodes in the tier */
   int32_t oldestUID;      /* the one with the smallest createTime */
   int64_t oldestTime;
} SnapshotTierVisit;
SnapshotError SnapshotTierVisitor(SnapshotTreeNode *node, void *data);

typedef struct SnapshotDiskOwnerVisit {
   const char *path;       /* in */
   int32_t visited;
   SnapshotTreeNode *owner;   /* the last node with a disk that is the same file */
} SnapshotDiskOwnerVisit;
SnapshotError SnapshotFindDiskOwner(SnapshotTreeNode *node, void *data);

typedef struct SnapshotNodesWithDisk {
   const char *device;     /* in; compared without case */
   SnapshotTreeNode **nodes;   /* grown; the caller frees the array */
   int32_t count;
} SnapshotNodesWithDisk;
SnapshotError SnapshotFindNodesWithDisk(SnapshotTreeNode *node, void *data);

typedef struct SnapshotPathError {
   char *path;
   uint32_t code;
   uint64_t subError;
} SnapshotPathError;
typedef struct SnapshotPathErrors {
   SnapshotPathError entries[100];
   int32_t count;
} SnapshotPathErrors;
/* Entries beyond the 100th are ignored. */
void SnapshotPathPrefixChangeErrorAdd(SnapshotPathErrors *errors, const char *path, uint32_t code,
                                      uint64_t subError);

/* The uid of a snapshot this process has left uncommitted (0: none). */
int32_t SnapshotPendingUncommittedUID(void);
void SnapshotSetPendingUncommittedUID(int32_t uid);

/* ---- The disk tree ---- */

/*
 * One link of the disks the current state and the snapshots use.  A
 * holder holds one reference on every node of its tree.  The root has no
 * file name; its children are the base disks.  fileIndex (the root's only)
 * maps file names as given to nodes.
 */
struct SnapshotDiskTreeNode {
   SnapshotDiskTreeNode *parent;
   SnapshotDiskTreeNode *nextSibling;
   SnapshotDiskTreeNode *firstChild;
   void *fileIndex;
   char *deviceName;
   char *fileName;
   bool isFcdSnapshot;
   bool isNative;
   bool isDeletable;
   bool exists;
   bool hostedEmulation;
   uint32_t createType;
   uint32_t objectType;
   uint64_t spaceFigure1;
   uint64_t spaceFigure2;
   uint32_t refCount;
   SnapshotDiskInfo *diskInfo;
   SnapshotTreeNode *owner;
   /* The file's identity when the node was made (0, 0: unknown), so that
    * a name that differs as a string is matched without a stat per node. */
   uint64_t fileDevice;
   uint64_t fileInode;
   /* The parent hint the link carried when the node was read (owned);
    * meaningful only when parentHintKnown, so that a walk over a tree just
    * built need not open every link again to learn it. */
   char *parentHint;
   bool parentHintKnown;
};

typedef struct SnapshotDiskTreeOptions {
   bool persistentOnly;
   bool skipSentinels;
   bool writableCurrent;
   bool tolerateErrors;
   SnapshotMissingFile *missingFile;   /* NULL: none */
} SnapshotDiskTreeOptions;

typedef SnapshotError (*SnapshotDiskTreeFn)(SnapshotDiskTreeNode *node, void *data);

SnapshotError SnapshotDiskTreeGet(SnapshotConfigInfo *info, SnapshotDiskTreeNode **root);
SnapshotError SnapshotDiskTreeGetEx(SnapshotConfigInfo *info,
                                    const SnapshotDiskTreeOptions *options,
                                    SnapshotDiskTreeNode **root);
void SnapshotDiskTreeFree(SnapshotDiskTreeNode *node, bool invalidateCache);
void SnapshotDiskTreeRelease(SnapshotDiskTreeNode *node, bool force);
void SnapshotDiskTreeDetach(SnapshotDiskTreeNode *node);
SnapshotError SnapshotDiskTreeIterate(SnapshotDiskTreeNode *node, SnapshotDiskTreeFn fn,
                                      void *data);
SnapshotDiskTreeNode *SnapshotDiskTreeAddNode(SnapshotDiskTreeNode *parent);
/* Frees a line of nodes the caller has already unlinked from root's tree
 * (its first node without a parent or next sibling), whoever holds it. */
void SnapshotDiskTreeFreeDetached(SnapshotDiskTreeNode *root, SnapshotDiskTreeNode *line);
void SnapshotDiskTreeCacheOn(void);
void SnapshotDiskTreeCacheOff(void);
void SnapshotDiskTreeCacheInvalidate(void);
bool SnapshotDiskTreeCacheIsOn(void);
uint32_t SnapshotDiskTreeCacheGenNum(void);
SnapshotDiskTreeNode *SnapshotDiskTreeFind(SnapshotDiskTreeNode *root, const char *fileName,
                                           const char *deviceName);
SnapshotDiskTreeNode *SnapshotDiskTreeFindInSubtree(SnapshotDiskTreeNode *node,
                                                    const char *fileName);
void SnapshotDiskTreeDump(SnapshotDiskTreeNode *root);
bool SnapshotDiskIsSentinel(SnapshotConfigInfo *info, const char *fileName);
SnapshotError SnapshotDiskGetMetaData(SnapshotConfigInfo *info,
                                      const SnapshotDiskTreeOptions *options,
                                      const char *fileName, bool writable,
                                      bool ignoreNativeParent, bool *deletable, bool *isNative,
                                      char **fcdSnapId, char **parentName,
                                      uint32_t *parentCID, uint64_t *spaceFigure1,
                                      uint64_t *spaceFigure2, uint32_t *createType,
                                      uint32_t *objectType);
/* parentCID: the content id the child expects of its parent; a file found
 * by its base name is the parent only when it carries that id. */
SnapshotError SnapshotFindParentDisk(const char *parentHint, const char *childPath,
                                     uint32_t parentCID, SnapshotConfigInfo *info,
                                     bool tolerate, SnapshotMissingFile *missingFile,
                                     char **parentPath);
SnapshotError SnapshotDiskTreeAddDiskHierarchy(SnapshotConfigInfo *info,
                                               const SnapshotDiskTreeOptions *options,
                                               const char *deviceName, const char *fileName,
                                               bool exists, bool hostedEmulation,
                                               SnapshotDiskTreeNode *root, bool writable,
                                               uint32_t depth, bool ignoreNativeParent,
                                               SnapshotDiskTreeNode **node);
SnapshotError SnapshotDiskTreeAddFromSnapshot(SnapshotConfigInfo *info,
                                              const SnapshotDiskTreeOptions *options,
                                              SnapshotTreeNode *snapshot,
                                              SnapshotDiskTreeNode *root);
SnapshotError SnapshotDiskTreeAddFromTree(SnapshotConfigInfo *info,
                                          const SnapshotDiskTreeOptions *options,
                                          SnapshotTreeNode *first, SnapshotDiskTreeNode *root);
SnapshotError SnapshotGetSnapshotFiles(SnapshotConfigInfo *info, int32_t uid,
                                       SnapshotStringList **list, int32_t *count);
SnapshotError SnapshotGetCurrentDiskState(const char *cfgPath, KeyLocatorState *klState,
                                          KeySafeUserRing *ring, const char *deviceName,
                                          int32_t lockMode, SnapshotConfigInfo **info,
                                          SnapshotDiskInfo **disk);
SnapshotError SnapshotCheckDiskStateForBranch(const SnapshotDiskInfo *disk);
/* Counts the nodes that have a file name (data: int32_t). */
SnapshotError SnapshotDiskTreeCountFiles(SnapshotDiskTreeNode *node, void *data);


#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* A configuration's snapshot information, freed with SnapshotConfigInfoFree. */
using OwnedSnapshotInfo = Owned<SnapshotConfigInfo, SnapshotConfigInfoFree>;

} // namespace norvane
#endif

#endif
