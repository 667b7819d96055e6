/*
 * The offline handle's record and the helpers shared by the handle's own
 * modules and the per-object back ends of this directory.
 *
 * Invariants:
 * - Every access to dict, the flags and the key material holds lock.
 * - readOnly is TRUE whenever the configuration is legacy or locked, on a
 *   fresh handle, after a failed load and after the VM left the host.
 * - placeholder is TRUE while dict holds stand-in content rather than the
 *   file's (nothing, or only the two version keys, after a failed reload or
 *   after the VM left); such content is never written over the file.
 * - userRing is the handle's own (a copy of any ring given); it is NULL for
 *   a plain configuration.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINEINT_H
#define ZESTROOFFLINE_ZESTROOFFLINEINT_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
#include <string>
#endif

#include "config/configOps.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "hostlog/hostlog.h"
#include "lock/userlock.h"
#include "text/msgList.h"
#include "zestro/zestro.h"
#include "zestroOffline/zestroOffline.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZESTRO_OFFLINE_LOCK_RANK 0xf0004410u
#define ZESTRO_OFFLINE_TOOLS_VERSION_UNKNOWN 0xFFFFFFFFu

/* The oldest configuration version that is not legacy. */
#define ZESTRO_OFFLINE_CONFIG_VERSION_CURRENT 8

typedef struct ZestroOfflinePathList {
   char **paths;
   uint32_t count;
} ZestroOfflinePathList;

/* Records of the disk and snapshot back ends, created on first use by them. */
typedef struct ZestroOfflineDiskOps ZestroOfflineDiskOps;
typedef struct ZestroOfflineSnapshotOp ZestroOfflineSnapshotOp;

struct ZestroOffline {
   char *path;
   FileLockToken *fileLock;
   Dictionary *dict;
   KeySafeUserRing *userRing;
   KeyLocatorState *keyLocatorState;
   int32_t refCount;                   /* atomic */
   ZestroOfflinePlatform platform;
   Hostlog *hostLog;
   uint32_t toolsVersion;
   bool toolsVersionKnown;
   bool diskLibStarted;   /* one disk-library reference for the handle's life */
   MXUserRecLock *lock;
   ConfigOps configOps;
   bool readOnly;
   bool locked;
   bool openedReadOnly;
   bool batchOpen;
   bool fileLoaded;
   ZestroOfflineChangeListener changeListener;
   void *changeListenerData;
   int32_t mockupState;
   ZestroOfflinePathList extDiskPaths[2];   /* kind TRUE, then kind FALSE */
   ZestroOfflineDiskOps *diskOps;
   ZestroOfflineSnapshotOp *snapshotOp;
   int32_t snapshotUid;
   bool snapshotView;   /* made by ZestroOffline_SelectSnapshot: never loaded from path */
   bool placeholder;
};

/* Frees the snapshot back end's record (NULL is accepted). */
void ZestroOfflineSnapshotOpFree(ZestroOfflineSnapshotOp *op);
/* Frees the disk back end's record (NULL is accepted). */
void ZestroOfflineDiskOpsFree(ZestroOfflineDiskOps *ops);
/* The look-up that the key-locator state forwards to a hosting platform. */
bool ZestroOfflineKeyLocatorFollow(KeyLocatorState *state, void *handle, KeyLocator *locator,
                                   uint8_t **keyData, size_t *keyLength, void *locatorRecord);
/* The message for an on-disk lock that could not be taken. */
void ZestroOfflineLockError(ZestroOffline *handle, int error, MsgList **messages);
/* Stores both versions as integers; 0 takes the dictionary's (default 1). */
void ZestroOfflineKeepVersions(Dictionary *dict, int32_t hwVersion, int32_t configVersion);
void ZestroOfflineRingFree(KeySafeUserRing *ring);
/* Calls the change listener, when set, with an empty success result. */
void ZestroOfflineNotifyChange(ZestroOffline *handle);
/* Logs a close failure; the outcome of the caller stands. */
void ZestroOfflineCloseFile(FileIODescriptor *fd, const char *path);

#ifdef __cplusplus
}

/* Holds the handle's recursive lock for a scope. */
class ZestroOfflineLockGuard {
public:
   explicit ZestroOfflineLockGuard(ZestroOffline *handle) : handle_(handle)
   {
      MXUser_AcquireRecLock(handle_->lock);
   }
   ~ZestroOfflineLockGuard() { Release(); }
   void Release()
   {
      if (handle_ != nullptr) {
         MXUser_ReleaseRecLock(handle_->lock);
         handle_ = nullptr;
      }
   }
   ZestroOfflineLockGuard(const ZestroOfflineLockGuard &) = delete;
   ZestroOfflineLockGuard &operator=(const ZestroOfflineLockGuard &) = delete;

private:
   ZestroOffline *handle_;
};

/* A result that is cleared when the scope ends. */
class ZestroOfflineResult {
public:
   ZestroOfflineResult() { Zestro_InitResult(&result_); }
   ~ZestroOfflineResult() { Zestro_ClearResult(&result_); }
   ZestroResult *get() { return &result_; }
   MsgList **messages() { return &result_.msgList; }
   bool ok() const { return result_.m_status == ZESTRO_STATUS_DONE; }
   /* Normalises a failure, then calls back; returns whether it succeeded. */
   bool Complete(ZestroCallback callback, void *clientData, bool succeeded);
   ZestroOfflineResult(const ZestroOfflineResult &) = delete;
   ZestroOfflineResult &operator=(const ZestroOfflineResult &) = delete;

private:
   ZestroResult result_;
};

/* The directory of the configuration file; empty when it has none. */
inline std::string ZestroOfflineConfigDir(ZestroOffline *handle)
{
   char *dir = nullptr;
   File_GetPathName(handle->path, &dir, nullptr);
   std::string out = dir != nullptr ? dir : "";
   free(dir);
   return out;
}

/*
 * TRUE when path lies in dir or below it: the canonical directory of path
 * (the file itself is not followed, as a removal would not follow it)
 * equals the canonical dir or starts with it and a separator.
 */
bool ZestroOfflineIsInside(const std::string &path, const std::string &dir);

/* name, joined to the configuration's directory unless it is a full path. */
inline std::string ZestroOfflineResolve(ZestroOffline *handle, const char *name)
{
   char *joined = File_ResolveIn(ZestroOfflineConfigDir(handle).c_str(), name);
   std::string out = joined;
   free(joined);
   return out;
}

/* A setter for what this platform does not offer. */
template <typename... T>
void ZestroOfflineNotOnThisPlatform(ZestroOffline *, MsgList **messages, T...)
{
   Zestro_ErrorNotOnThisPlatform(messages);
}

/* A number whose query default is also the setter's default. */
template <typename Fields, typename Table>
struct ZestroOfflineIntKey {
   const char *key;
   int32_t defaultValue;
   int32_t Fields::*field;
   void (*Table::*setter)(ZestroOffline *, MsgList **, int32_t);
   bool (*valid)(int32_t);
   const char *invalid;          /* message with one %d */
};

/* Writes value against the row's default; a refused value changes nothing. */
template <typename Fields, typename Table>
void ZestroOfflineSetIntKey(ZestroOffline *handle, MsgList **messages,
                            const ZestroOfflineIntKey<Fields, Table> &row, int32_t value)
{
   if (!row.valid(value)) {
      MsgList_Append(messages, row.invalid, value);
      return;
   }
   ConfigOps_SetIntOrRemove(ZestroOfflineGetConfigOps(handle), nullptr, row.key, row.defaultValue,
                            value);
}
#endif

/* The delete of a configuration older than version 8; the failure in result. */
extern "C" bool ZestroLegacyVMDeleteVM(ZestroOffline *handle, const struct SnapshotDiskList *exclude,
                                       ZestroResult *result);

#endif
