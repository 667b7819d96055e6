/*
 * Host objects (a disk or a floppy image on the host, a handle of type 14)
 * and the search for VMs: running VMs from the run directory, VM
 * configuration files under a directory.
 *
 * The directory walk reads entries with lstat and never follows a
 * symbolic link to a directory, so a link back to a parent cannot make it
 * loop, and it stops at a depth of 64.  The running-VM search follows an
 * entry of the run directory only under the local-connection rule: a link
 * of the caller or root, leading to a real directory of the link's owner
 * that neither group nor others may write.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "connect/connect.h"
#include "disklib/diskLib.h"
#include "file/file.h"
#include "guestOS/guestOS.h"
#include "log/log.h"
#include "system/hostPath.h"
#include "system/posix.h"
#include "tarn/handles/tarnThreads.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"
#include "string/str.h"
#include "dictionary/dictionary.h"
#include "msg/msg.h"
#include "zestroOnline/zestroOnline.h"

namespace {

constexpr int kMaxWalkDepth = 64;
constexpr int32_t kAnyGuestOS = 20480;
/* An unknown disk or adapter type. */
constexpr TarnError kHostDiskUnsupported = 14000;

/* ---- Host objects ---- */

struct HostObject {
   int32_t kind;
   char *path;
   char *devicePath;
   int32_t diskType;
   int32_t adapterType;
   int64_t capacity;
   int32_t hwVersion;
   char *digestPath;
   char *nativeParentHint;
   DiskHandle disk;
   int32_t allocType;
   char *uuid;
   int32_t toolsVersion;
};

void FreeHostObject(void *object)
{
   HostObject *o = static_cast<HostObject *>(object);
   if (o == nullptr) {
      return;
   }
   if (o->disk != nullptr) {
      DiskLib_Close(o->disk);
   }
   free(o->path);
   free(o->devicePath);
   free(o->digestPath);
   free(o->nativeParentHint);
   free(o->uuid);
   free(o);
}

HostObject *ObjectOf(CastwellHandleState *s)
{
   return static_cast<HostObject *>(s->typeObject);
}

char *Copy(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

TarnError ObjGetString(CastwellHandleState *s, int32_t id, char **value)
{
   HostObject *o = ObjectOf(s);
   if (o == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   if (id == TARN_PROPERTY_DEVICE_HOST_FILE) {
      *value = Copy(o->path);
      return TARN_OK;
   }
   if (o->kind != TARN_HOSTOBJECT_DISK) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   switch (id) {
   case TARN_PROPERTY_HOST_DISK_DEVICE_PATH: *value = Copy(o->devicePath); return TARN_OK;
   case TARN_PROPERTY_HOST_DISK_DIGEST_PATH: *value = Copy(o->digestPath); return TARN_OK;
   case TARN_PROPERTY_HOST_DISK_NATIVE_PARENT_HINT:
      *value = Copy(o->nativeParentHint);
      return TARN_OK;
   case TARN_PROPERTY_HOST_DISK_UUID: *value = Copy(o->uuid); return TARN_OK;
   default: return TARN_E_UNRECOGNIZED_PROPERTY;
   }
}

TarnError ObjGetInteger(CastwellHandleState *s, int32_t id, int32_t *value)
{
   HostObject *o = ObjectOf(s);
   if (o == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   if (o->kind != TARN_HOSTOBJECT_DISK) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   switch (id) {
   case TARN_PROPERTY_HOST_DISK_TYPE: *value = o->diskType; return TARN_OK;
   case TARN_PROPERTY_HOST_DISK_ADAPTER_TYPE: *value = o->adapterType; return TARN_OK;
   case TARN_PROPERTY_HOST_DISK_HWVERSION: *value = o->hwVersion; return TARN_OK;
   case TARN_PROPERTY_HOST_DISK_ALLOC_TYPE: *value = o->allocType; return TARN_OK;
   case TARN_PROPERTY_HOST_DISK_TOOLS_VERSION: *value = o->toolsVersion; return TARN_OK;
   default: return TARN_E_UNRECOGNIZED_PROPERTY;
   }
}

TarnError ObjGetInt64(CastwellHandleState *s, int32_t id, int64_t *value)
{
   HostObject *o = ObjectOf(s);
   if (o == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   if (o->kind != TARN_HOSTOBJECT_DISK || id != TARN_PROPERTY_HOST_DISK_CAPACITY) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   *value = o->capacity;
   return TARN_OK;
}

/* Sets: every known property is read-only but the UUID, which goes into the
 * disk database; the two the table marks writable by others answer 6000. */
TarnError ReadOnlyOrUnknown(HostObject *o, int32_t id)
{
   if (id == TARN_PROPERTY_DEVICE_HOST_FILE) {
      return TARN_E_READ_ONLY_PROPERTY;
   }
   if (o->kind != TARN_HOSTOBJECT_DISK) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   switch (id) {
   case TARN_PROPERTY_HOST_DISK_TYPE:
   case TARN_PROPERTY_HOST_DISK_ADAPTER_TYPE:
   case TARN_PROPERTY_HOST_DISK_CAPACITY:
   case TARN_PROPERTY_HOST_DISK_HWVERSION:
   case TARN_PROPERTY_HOST_DISK_DEVICE_PATH:
   case TARN_PROPERTY_HOST_DISK_ALLOC_TYPE:
      return TARN_E_READ_ONLY_PROPERTY;
   default:
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
}

TarnError ObjSetString(CastwellHandleState *s, int32_t id, const char *value)
{
   HostObject *o = ObjectOf(s);
   if (o == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   if (o->kind == TARN_HOSTOBJECT_DISK && id == TARN_PROPERTY_HOST_DISK_UUID) {
      DiskLibError derr = DiskLib_DBSet(o->disk, "uuid", value);
      if (!((derr & 0xffu) == 0)) {
         return TARN_LOG_ERROR(Tarn_TranslateDiskLibError(derr), nullptr);
      }
      char *copy = Copy(value);
      free(o->uuid);
      o->uuid = copy;
      return TARN_OK;
   }
   return ReadOnlyOrUnknown(o, id);
}

TarnError ObjSetInteger(CastwellHandleState *s, int32_t id, int32_t)
{
   HostObject *o = ObjectOf(s);
   return o == nullptr ? TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr) : ReadOnlyOrUnknown(o, id);
}

TarnError ObjSetInt64(CastwellHandleState *s, int32_t id, int64_t)
{
   HostObject *o = ObjectOf(s);
   return o == nullptr ? TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr) : ReadOnlyOrUnknown(o, id);
}

const CastwellHandleOps *HostObjectOps()
{
   static const CastwellHandleOps ops = [] {
      CastwellHandleOps o{};
      o.GetStringProperty = ObjGetString;
      o.SetStringProperty = ObjSetString;
      o.GetIntegerProperty = ObjGetInteger;
      o.SetIntegerProperty = ObjSetInteger;
      o.GetInt64Property = ObjGetInt64;
      o.SetInt64Property = ObjSetInt64;
      o.FreeObject = FreeHostObject;
      return o;
   }();
   return &ops;
}

bool DiskTypeOf(int32_t libType, int32_t *out)
{
   static const int32_t map[][2] = {
      {2, 1},  {3, 2},  {4, 5},  {7, 3},  {8, 4},  {9, 6},  {10, 7}, {11, 8},  {12, 8},
      {27, 8}, {13, 8}, {14, 8}, {15, 10}, {16, 10}, {17, 11}, {19, 8}, {20, 12}, {21, 13},
      {26, 14},
   };
   for (const auto &m : map) {
      if (m[0] == libType) {
         *out = m[1];
         return true;
      }
   }
   return false;
}

bool AdapterTypeOf(const char *name, int32_t *out)
{
   static const struct {
      const char *name;
      int32_t type;
   } map[] = {{"ide", 3},         {"buslogic", 1},   {"lsilogic", 2},
              {"legacyBrakk", 6}, {"lsisas1068", 8}, {"pvscsi", 9}};
   if (name == nullptr) {
      *out = 7;
      return true;
   }
   for (const auto &m : map) {
      if (strcasecmp(m.name, name) == 0) {
         *out = m.type;
         return true;
      }
   }
   return false;
}

int32_t AllocTypeOf(int32_t kind)
{
   switch (kind) {
   case 0: return 1;
   case 1: return 2;
   case 2: return 3;
   case 3: return 4;
   default: return 2;
   }
}

/* "%d" of a database value, or the default when it is missing or unreadable. */
TarnError DBInt(DiskHandle disk, const char *key, int32_t defaultValue, int32_t *out)
{
   char *text = nullptr;
   DiskLibError derr = DiskLib_DBGet(disk, key, &text);
   if (!((derr & 0xffu) == 0)) {
      return Tarn_TranslateDiskLibError(derr);
   }
   int v;
   *out = text != nullptr && sscanf(text, "%d", &v) == 1 ? v : defaultValue;
   free(text);
   return TARN_OK;
}

TarnError OpenDisk(const char *path, TarnHandle propertyList, uint32_t options, TarnHandle job,
                   TarnHandle *out)
{
   KeySafeUserRing *ring = nullptr;
   TarnError listErr = TARN_OK;
   if (propertyList != 0) {
      listErr = TarnPropertyList_GetProperties(propertyList, TARN_PROPERTY_VM_ENCRYPTION_KEY,
                                               &ring, 0);
      if (listErr != TARN_OK) {
         Log("%s. Failed to obtain data key.\n", "TarnHost_OpenObject");
         ring = nullptr;
      }
   }
   uint32_t flags = 2 | ((options & 1) != 0 ? 1 : 0) | ((options & 2) != 0 ? 8 : 0) |
                    ((options & 4) != 0 ? 4 : 0);
   DiskHandle disk = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError derr = DiskLib_OpenWithInfo(path, flags, ring, &disk, &info);
   if (!((derr & 0xffu) == 0)) {
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, path);
      return TARN_LOG_ERROR(Tarn_TranslateDiskLibError(derr), "%s", DiskLib_Err2String(derr));
   }
   HostObject *o = static_cast<HostObject *>(calloc(1, sizeof(HostObject)));
   TarnError err = TARN_OK;
   char *adapter = nullptr;
   if (o == nullptr) {
      DiskLib_FreeInfo(info);
      DiskLib_Close(disk);
      return TARN_LOG_ERROR(TARN_E_OUT_OF_MEMORY, nullptr);
   }
   o->kind = TARN_HOSTOBJECT_DISK;
   o->disk = disk;
   o->path = strdup(path);
   o->capacity = (int64_t)(info->capacity * 512);
   o->devicePath = info->linkNames != nullptr ? Copy(info->linkNames[0]) : nullptr;
   o->nativeParentHint = Copy(info->nativeParentHint);
   o->allocType = AllocTypeOf(info->allocParam4);
   if (!DiskTypeOf((int32_t)info->createType, &o->diskType)) {
      err = TARN_LOG_ERROR(kHostDiskUnsupported, "disk type %d",
                           (int)info->createType);
   }
   if (err == TARN_OK) {
      derr = DiskLib_DBGet(disk, "adapterType", &adapter);
      if (!((derr & 0xffu) == 0)) {
         err = TARN_LOG_ERROR(Tarn_TranslateDiskLibError(derr), nullptr);
      } else if (!AdapterTypeOf(adapter, &o->adapterType)) {
         err = TARN_LOG_ERROR(kHostDiskUnsupported, "adapter %s", adapter);
      }
   }
   if (err == TARN_OK) {
      err = DBInt(disk, "virtualHWVersion", 14, &o->hwVersion);
   }
   if (err == TARN_OK && info->digestFilename != nullptr) {
      o->digestPath = Copy(info->digestFilename);
   }
   if (err == TARN_OK) {
      derr = DiskLib_DBGet(disk, "uuid", &o->uuid);
      if (!((derr & 0xffu) == 0)) {
         err = TARN_LOG_ERROR(Tarn_TranslateDiskLibError(derr), nullptr);
      }
   }
   if (err == TARN_OK && DBInt(disk, "toolsVersion", 0, &o->toolsVersion) != TARN_OK) {
      o->toolsVersion = 0;
   }
   free(adapter);
   DiskLib_FreeInfo(info);
   if (err != TARN_OK) {
      FreeHostObject(o);
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, path);
      return err;
   }
   CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_HOST_OBJECT, nullptr,
                                                   nullptr, out);
   if (s == nullptr) {
      FreeHostObject(o);
      return TARN_LOG_ERROR(TARN_E_TOO_MANY_HANDLES, nullptr);
   }
   s->typeObject = o;
   s->ops = HostObjectOps();
   s->typeProperties = castwellHostObjectDiskProperties;
   return listErr;
}

TarnError OpenFloppy(const char *path, TarnHandle job, TarnHandle *out)
{
   if (!File_IsFile(path)) {
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, path);
      return TARN_LOG_ERROR(TARN_E_FILE_NOT_FOUND, "%s", path);
   }
   HostObject *o = static_cast<HostObject *>(calloc(1, sizeof(HostObject)));
   if (o == nullptr || (o->path = strdup(path)) == nullptr) {
      free(o);
      return TARN_LOG_ERROR(TARN_E_OUT_OF_MEMORY, nullptr);
   }
   o->kind = TARN_HOSTOBJECT_FLOPPY;
   CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_HOST_OBJECT, nullptr,
                                                   nullptr, out);
   if (s == nullptr) {
      FreeHostObject(o);
      return TARN_LOG_ERROR(TARN_E_TOO_MANY_HANDLES, nullptr);
   }
   s->typeObject = o;
   s->ops = HostObjectOps();
   s->typeProperties = castwellHostObjectFloppyProperties;
   return TARN_OK;
}

/* ---- Searches ---- */

struct Search {
   int32_t searchType;
   char *directory;
   int32_t guestOSType;
   int32_t family;
   bool resultsStarted;
   TarnHandle job;
};

void FreeSearch(void *p)
{
   Search *s = static_cast<Search *>(p);
   free(s->directory);
   Tarn_ReleaseHandle(s->job);
   delete s;
}

void ReportFoundVM(Search *search, const char *path)
{
   if (!search->resultsStarted) {
      TarnJob_StartAsynchOpResultsFromOneVM(search->job, 0, TARN_OK);
      search->resultsStarted = true;
   }
   TarnHandle list = 0;
   TarnError err = Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &list);
   if (err == TARN_OK) {
      err = Tarn_SetProperties(list, TARN_PROPERTY_FOUND_ITEM_LOCATION, path, 0);
   }
   if (err != TARN_OK) {
      TARN_LOG_ERROR(err, "report of %s", path);
      Tarn_ReleaseHandle(list);
      return;
   }
   TarnJob_AppendStringResult(search->job, TARN_PROPERTY_FOUND_ITEM_LOCATION, path);
   CastwellHandleState *js =
      CastwellSDKGetHandleState(search->job, TARN_HANDLETYPE_JOB, nullptr);
   TQXI_ReportEvent(js, TARN_EVENTTYPE_FIND_ITEM, list);
   Tarn_ReleaseHandle(list);
}

/* The local-connection rule for an entry of the run directory. */
bool TrustedRunEntry(const char *entryPath, char **configFile)
{
   struct stat link;
   if (lstat(entryPath, &link) != 0 || !S_ISLNK(link.st_mode)) {
      return false;
   }
   if (link.st_uid != geteuid() && link.st_uid != 0) {
      return false;
   }
   char *target = Posix_ReadLink(entryPath);
   if (target == nullptr) {
      return false;
   }
   std::string dir = target[0] == '/' ? std::string(target) : std::string(target);
   free(target);
   if (dir[0] != '/') {
      std::string parent(entryPath);
      parent.resize(parent.rfind('/'));
      dir = parent + "/" + dir;
   }
   struct stat d;
   if (lstat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || d.st_uid != link.st_uid ||
       (d.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
   }
   char *linkPath = nullptr;
   if (!CnxUnixConfigFilePath(dir.c_str(), &linkPath)) {
      return false;
   }
   struct stat cl;
   bool ok = lstat(linkPath, &cl) == 0 && S_ISLNK(cl.st_mode) && cl.st_uid == link.st_uid;
   *configFile = ok ? Posix_ReadLink(linkPath) : nullptr;
   free(linkPath);
   return *configFile != nullptr;
}

void ListRunningVMs(Search *search)
{
   char *runDir = HostPath_Get(CNX_RUN_DIRECTORY);
   if (runDir == nullptr) {
      return;
   }
   char **names = nullptr;
   int n = File_ListDirectory(runDir, &names);
   for (int i = 0; i < n; i++) {
      std::string entry = std::string(runDir) + "/" + names[i];
      char *config = nullptr;
      if (TrustedRunEntry(entry.c_str(), &config)) {
         if (ZestroOnline_IsTqxAlive(config)) {
            ReportFoundVM(search, config);
         }
         free(config);
      }
      free(names[i]);
   }
   free(names);
   free(runDir);
}

bool EndsWithTqx(const char *name)
{
   size_t len = strlen(name);
   return len >= 4 && strcasecmp(name + len - 4, ".tqx") == 0;
}

bool MatchesGuest(Search *search, const char *path)
{
   if (search->guestOSType == kAnyGuestOS && search->family == 0) {
      return true;
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      return false;
   }
   if (!Dictionary_LoadNoMsgs(dict, path)) {
      Msg_Reset(false);
      Dictionary_Free(dict);
      return false;
   }
   char *guest = Dictionary_GetString(dict, nullptr, "%s", "guestOS");
   bool match = false;
   if (guest != nullptr) {
      GuestOSType id = GuestOS_GetId(guest);
      match = search->guestOSType == kAnyGuestOS || (int32_t)id == search->guestOSType;
      /* Only the ids of the family table (from 0x5001 on) carry bits. */
      match = match && (search->family == 0 ||
                        (id > GUEST_OS_ANY &&
                         (GuestOS_GetFamilyBits(id) & (uint32_t)search->family) != 0));
   }
   free(guest);
   Dictionary_Free(dict);
   return match;
}

void WalkDirectory(Search *search, const std::string &dir, int depth)
{
   if (depth > kMaxWalkDepth) {
      return;
   }
   char **names = nullptr;
   int n = File_ListDirectory(dir.c_str(), &names);
   for (int i = 0; i < n; i++) {
      std::string path = dir + "/" + names[i];
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) {
         if (S_ISDIR(st.st_mode)) {
            WalkDirectory(search, path, depth + 1);
         } else if (EndsWithTqx(names[i]) && MatchesGuest(search, path.c_str())) {
            ReportFoundVM(search, path.c_str());
         }
      }
      free(names[i]);
   }
   free(names);
}

void StartFindItems(CastwellAsyncOp *op)
{
   Search *search = static_cast<Search *>(op->payload);
   CastwellHostRecord *record = static_cast<CastwellHostRecord *>(op->clientData);
   const CastwellHostClassOps *ops =
      record != nullptr && record->handleState != nullptr
         ? reinterpret_cast<const CastwellHostClassOps *>(record->handleState->ops)
         : nullptr;
   if (ops != nullptr && ops->FindItems != nullptr) {
      ops->FindItems(op);
      return;
   }
   if (record == nullptr || (record->hostType != 3 && record->hostType != 4)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, op);
      return;
   }
   if (search->searchType == TARN_FIND_RUNNING_VMS) {
      ListRunningVMs(search);
   } else if (search->searchType == TARN_FIND_VMS_IN_DIRECTORY && record->inUse) {
      std::string dir(search->directory);
      while (dir.size() > 1 && dir.back() == '/') {
         dir.pop_back();
      }
      WalkDirectory(search, dir, 0);
   } else {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, op);
      return;
   }
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
}

/* Completion of a search or a query: the job's results end, which
 * completes it. */
void FinishSearch(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   Search *search = static_cast<Search *>(op->payload);
   if (!search->resultsStarted) {
      TarnJob_StartAsynchOpResultsFromOneVM(job, 0, err);
      search->resultsStarted = true;
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

void StartQueryChildren(CastwellAsyncOp *op)
{
   CastwellHostRecord *record = static_cast<CastwellHostRecord *>(op->clientData);
   const CastwellHostClassOps *ops =
      record != nullptr && record->handleState != nullptr
         ? reinterpret_cast<const CastwellHostClassOps *>(record->handleState->ops)
         : nullptr;
   if (ops == nullptr || ops->QueryChildren == nullptr) {
      TARN_LOG_ERROR(TARN_E_NOT_SUPPORTED, "CastwellSDKExecuteQueryChildren");
      CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, op);
      return;
   }
   ops->QueryChildren(op);
}

TarnHandle StartSearchOp(int32_t opCode, CastwellAsyncOpStartFn start, TarnHandle host,
                         Search *search, TarnHandle job)
{
   CastwellHostRecord *record = CastwellGetHostRecord(host);
   if (record == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr));
      FreeSearch(search);
      return job;
   }
   Tarn_AddRefHandle(job);
   search->job = job;
   CastwellAsyncOp *op =
      CastwellAsyncOp_AllocAsyncOp(opCode, start, FinishSearch, record, nullptr, job);
   if (op == nullptr) {
      FreeSearch(search);
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_OUT_OF_MEMORY);
      return job;
   }
   op->payload = search;
   op->payloadFree = FreeSearch;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

} // namespace

extern "C" {

TarnHandle TarnHost_OpenObject(TarnHandle host, int objectType, const char *path,
                               TarnHandle propertyList, uint32_t options,
                               TarnEventProc callback, void *clientData)
{
   (void)host;
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "no job");
      return 0;
   }
   TarnHandle object = 0;
   TarnError err;
   if (path != nullptr && !TarnMsg_IsValidString(path)) {
      err = TARN_LOG_ERROR(TARN_E_INVALID_UTF8_STRING, nullptr);
   } else if (objectType != TARN_HOSTOBJECT_DISK && objectType != TARN_HOSTOBJECT_FLOPPY) {
      err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, "object type %d", objectType);
   } else if (path == nullptr) {
      err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, "no path");
   } else if (objectType == TARN_HOSTOBJECT_DISK) {
      err = OpenDisk(path, propertyList, options, job, &object);
   } else {
      err = OpenFloppy(path, job, &object);
   }
   TarnJob_ReportHandleResultFromOneVM(job, 0, err, TARN_PROPERTY_JOB_RESULT_HANDLE, object);
   if (object != 0) {
      Tarn_ReleaseHandle(object);
   }
   return job;
}

TarnHandle TarnHost_FindItems(TarnHandle host, int searchType, TarnHandle criteria,
                              int32_t timeout, TarnEventProc callback, void *clientData)
{
   (void)timeout;
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "no job");
      return 0;
   }
   if (callback != nullptr) {
      Tarn_SubscribeToEvents(job, TARN_EVENTTYPE_FIND_ITEM, callback, clientData);
   }
   Search *search = new Search{searchType, nullptr, kAnyGuestOS, 0, false, 0};
   TarnError err = TARN_OK;
   if (searchType == TARN_FIND_VMS_IN_DIRECTORY) {
      char *dir = nullptr;
      int32_t type = kAnyGuestOS;
      int32_t family = 0;
      err = TarnPropertyList_GetProperties(criteria, TARN_PROPERTY_FIND_VM_DIRECTORY, &dir, 0);
      if (err == TARN_OK && dir != nullptr) {
         if (TarnPropertyList_GetProperties(criteria, TARN_PROPERTY_FIND_VM_GUEST_OS_TYPE,
                                            &type, 0) != TARN_OK) {
            type = kAnyGuestOS;
         }
         if (TarnPropertyList_GetProperties(criteria, TARN_PROPERTY_FIND_VM_GUEST_OS_FAMILY,
                                            &family, 0) != TARN_OK) {
            family = 0;
         }
         search->directory = dir;
         search->guestOSType = type;
         search->family = family;
      } else {
         free(dir);
         err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, "no directory");
      }
   } else if (searchType != TARN_FIND_RUNNING_VMS && searchType != TARN_FIND_REGISTERED_VMS) {
      err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, "search type %d", searchType);
   }
   if (err != TARN_OK) {
      FreeSearch(search);
      TarnJob_ReportResultFromOneVM(job, 0, err);
      return job;
   }
   return StartSearchOp(20, StartFindItems, host, search, job);
}

TarnHandle TarnHost_QueryChildren(TarnHandle host, TarnHandle propertyList,
                                  TarnEventProc callback, void *clientData)
{
   if (propertyList == 0) {
      TARN_LOG_ERROR(TARN_E_INVALID_ARG, "no property list");
      return 0;
   }
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "no job");
      return 0;
   }
   if (callback != nullptr) {
      Tarn_SubscribeToEvents(job, TARN_EVENTTYPE_FIND_ITEM, callback, clientData);
   }
   char *id = nullptr;
   int32_t type = 1;
   if (TarnPropertyList_GetProperties(propertyList, TARN_PROPERTY_MANAGED_OBJECT_ID, &id, 0) !=
          TARN_OK ||
       TarnPropertyList_GetProperties(propertyList, TARN_PROPERTY_MANAGED_OBJECT_TYPE, &type,
                                      0) != TARN_OK) {
      free(id);
      TarnJob_ReportResultFromOneVM(job, 0, TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr));
      return job;
   }
   Search *search = new Search{type, id, kAnyGuestOS, 0, false, 0};
   return StartSearchOp(176, StartQueryChildren, host, search, job);
}

} // extern "C"

namespace {

void CreateProgress(void *, int percent)
{
   Log("CreateVm Progress %d %%\n", (int)(percent * 0.9));
}

} // namespace

extern "C" TarnError CastwellCreateNewVm(TarnHandle host, const char *configPath,
                                         int32_t configVersion, int32_t hwVersion, void *out)
{
   static const char fn[] = "CastwellCreateNewVm";
   (void)out;
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(host, TARN_HANDLETYPE_HOST, &object);
   CastwellHostRecord *record = static_cast<CastwellHostRecord *>(object);
   if (s == nullptr || record == nullptr || record->vmdbCtx == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   if (configPath == nullptr) {
      Log("%s: No tqx file name given to create.\n", fn);
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   VmdbCtx *ctx = nullptr;
   CastwellSDKLockHandleState(s);
   int ret = Vmdb_CloneCtx(record->vmdbCtx, 7, &ctx);
   CastwellSDKUnlockHandleState(s);
   if (ret < 0) {
      return TARN_LOG_ERROR(TARN_E_VMDB, "clone: %d", ret);
   }
   char cmd[VMDB_PATH_SIZE];
   bool ok = Vmdb_BeginTransaction(ctx) >= 0;
   ok = ok && Vmdb_SetCurrentPath(ctx, VMHS_ROOT_PATH) >= 0;
   ok = ok && Vmdb_NewArrayIndex(ctx, "util/vm/cmd/##", cmd) >= 0;
   if (ok && strlen(cmd) + 1 < sizeof cmd && cmd[strlen(cmd) - 1] != '/') {
      Str_Strcat(cmd, "/", sizeof cmd);
   }
   ok = ok && Vmdb_SetCurrentPath(ctx, cmd) >= 0;
   ok = ok && Vmdb_Set(ctx, "op", "createVM") >= 0;
   /* From here on the current path is the command's operation node. */
   ok = ok && Vmdb_SetCurrentPath(ctx, "op/createVM/") >= 0;
   ok = ok && Vmdb_SetBool(ctx, "in/createDir", false) >= 0;
   ok = ok && Vmdb_SetInt(ctx, "in/flags", 0) >= 0;
   ok = ok && Vmdb_Set(ctx, "in/file", configPath) >= 0;
   ok = ok && Vmdb_SetInt(ctx, "in/cfgVal/cfgVersion", configVersion) >= 0;
   ok = ok && Vmdb_SetInt(ctx, "in/cfgVal/hwVersion", hwVersion) >= 0;
   Vmdb_EndTransaction(ctx, ok);
   if (CastwellConfigGetInt(0, "tarn.debugLevel") > 0) {
      Log("%s. cfgVersion = %d, hwVersion = %d\n", fn, (int)configVersion, (int)hwVersion);
   }
   TarnError err = TARN_OK;
   if (!ok) {
      err = TARN_LOG_ERROR(TARN_E_VMDB, nullptr);
   } else {
      ret = VMHSCreateVMWithDisks(ctx, "", CreateProgress, nullptr);
      if (ret < 0) {
         err = Tarn_TranslateVmdbError(ret);
         Log("%s: Failed to create the tqx config file. VMDB error %d, translated to Castwell "
             "error (%d).\n",
             fn, ret, (int)err);
      }
      Vmdb_Unset(ctx, "../..");
   }
   Vmdb_FreeCtx(ctx);
   return err;
}
