/*
 * Property definitions and typed properties (castwellProperty.h).
 *
 * Values live where their definition's storageType says: the handle's
 * property cache, the VM's tree (read through the handle's context, written
 * under its request node), the type's own slots, or nowhere.  Values of the
 * object's XML document (storage type 1) wait for the documents: reads
 * answer TARN_E_NOT_FOUND and writes TARN_E_NOT_SUPPORTED_ON_HANDLE_TYPE.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "castwell/castwellProperty.h"
#include "file/file.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/safeAlloc.h"
#include "vmdb/vmdb.h"

namespace {

constexpr size_t VMDB_BLOB_MAX = 2048;

/*
 * The first record of each (table, id) of the list of all tables, in one
 * open-addressed hash built at first use and only read afterwards; id 0
 * marks a table as indexed, so a miss in it needs no scan.
 */
class TableIndex {
public:
   TableIndex()
   {
      for (size_t t = 0; castwellAllPropertyTables[t] != nullptr; t++) {
         const CastwellPropertyDefinition *table = castwellAllPropertyTables[t];
         Insert(table, 0, table);
         for (const CastwellPropertyDefinition *d = table; d->propertyID != 0; d++) {
            Insert(table, d->propertyID, d);
         }
      }
   }

   /* The record, or NULL; *indexed tells whether the table is one of ours. */
   const CastwellPropertyDefinition *Find(const CastwellPropertyDefinition *table, uint32_t id,
                                          bool *indexed) const
   {
      const Slot *s = Probe(table, id);
      if (s->table != nullptr) {
         *indexed = true;
         return s->record;
      }
      *indexed = Probe(table, 0)->table != nullptr;
      return nullptr;
   }

private:
   static constexpr size_t SIZE = 4096;   /* a power of two, over 4x the records */
   struct Slot {
      const CastwellPropertyDefinition *table;
      uint32_t id;
      const CastwellPropertyDefinition *record;
   };
   Slot slots_[SIZE] = {};

   static size_t Hash(const CastwellPropertyDefinition *table, uint32_t id)
   {
      uint64_t key = (uint64_t)(uintptr_t)table ^ ((uint64_t)id * 0x9e3779b97f4a7c15ull);
      key ^= key >> 29;
      key *= 0xbf58476d1ce4e5b9ull;
      return (size_t)(key ^ (key >> 32)) & (SIZE - 1);
   }

   const Slot *Probe(const CastwellPropertyDefinition *table, uint32_t id) const
   {
      for (size_t h = Hash(table, id);; h = (h + 1) & (SIZE - 1)) {
         const Slot *s = &slots_[h];
         if (s->table == nullptr || (s->table == table && s->id == id)) {
            return s;
         }
      }
   }

   void Insert(const CastwellPropertyDefinition *table, uint32_t id,
               const CastwellPropertyDefinition *record)
   {
      Slot *s = const_cast<Slot *>(Probe(table, id));
      if (s->table == nullptr) {   /* the first record of an id stays */
         *s = Slot{table, id, record};
      }
   }
};

const TableIndex &Index()
{
   static const TableIndex *index = new TableIndex;
   return *index;
}

/* The first record of the id in the table, or NULL. */
const CastwellPropertyDefinition *FirstOf(const CastwellPropertyDefinition *table, uint32_t id)
{
   if (table == nullptr || id == 0) {
      return nullptr;
   }
   bool indexed = false;
   const CastwellPropertyDefinition *d = Index().Find(table, id, &indexed);
   if (indexed) {
      return d;
   }
   for (d = table; d->propertyID != 0; d++) {
      if (d->propertyID == id) {
         return d;
      }
   }
   return nullptr;
}

const CastwellPropertyDefinition *GlobalTable()
{
   return castwellGlobalProperties;
}

bool IsPropertyList(const CastwellHandleState *s)
{
   return s->handleType == TARN_HANDLETYPE_PROPERTY_LIST;
}

TarnPropertyList *ListOf(CastwellHandleState *s)
{
   return static_cast<TarnPropertyList *>(s->typeObject);
}

const CastwellHandleTypeRecord *RecordOf(const CastwellHandleState *s)
{
   return CastwellGetHandleTypeRecord(s->handleType);
}

bool DevicePaths(const CastwellHandleState *s)
{
   const CastwellHandleTypeRecord *r = RecordOf(s);
   return r != nullptr && (r->flags & CASTWELL_TYPE_FLAG_DEVICE_PATHS) != 0;
}

bool InCache(const CastwellHandleState *s, const CastwellPropertyDefinition *d)
{
   return (d->storageType & s->cachedStorageTypes) != 0;
}

class Locked {
public:
   explicit Locked(CastwellHandleState *s) : s_(s) { CastwellSDKLockHandleState(s_); }
   ~Locked() { CastwellSDKUnlockHandleState(s_); }
   Locked(const Locked &) = delete;
   Locked &operator=(const Locked &) = delete;

private:
   CastwellHandleState *s_;
};

/* A path that fits the tree's 253 characters, joined from parts. */
bool FitsTree(const char *a, const char *b = nullptr)
{
   size_t length = (a != nullptr ? strlen(a) : 0) + (b != nullptr ? strlen(b) : 0);
   return length <= VMDB_PATH_MAX;
}

TarnError VmdbReadError(int ret)
{
   return ret == VMDB_E_NOVALUE ? TARN_E_NOT_FOUND : TARN_E_VMDB;
}

/* Whether the VM counts as not mounted for reads of the tree. */
bool NotMounted(CastwellHandleState *s)
{
   if (s->vmdbCtx == nullptr) {
      return true;
   }
   if ((CastwellGetConnectOptions() & CASTWELL_CONNECT_CHECK_VM_NODE) ==
          CASTWELL_CONNECT_CHECK_VM_NODE &&
       s->handleType == TARN_HANDLETYPE_VM) {
      if (s->vmdbPath == nullptr || !FitsTree(s->vmdbPath)) {
         return true;
      }
      return Vmdb_Exists(s->vmdbCtx, s->vmdbPath) != 0;
   }
   return false;
}

/* The mount test of a tree read, with its configuration-file fallback
 * (told through *useSlot), and the readPath. */
TarnError MountCheck(CastwellHandleState *s, const CastwellPropertyDefinition *d, bool hasSlot,
                     bool *useSlot)
{
   *useSlot = false;
   if (NotMounted(s)) {
      if ((d->flags & CASTWELL_PROPERTY_FLAG_CONFIG_FILE) != 0 && hasSlot) {
         TarnError err = Tarn_ReadConfigFile(s);
         if (err != TARN_OK) {
            return err;
         }
         *useSlot = true;
         return TARN_OK;
      }
      return TARN_E_VMDB_NOT_MOUNTED;
   }
   return d->readPath == nullptr ? TARN_E_NOT_FOUND : TARN_OK;
}

/* The context of a tree read, locked when a working copy reads through its
 * original's context. */
TarnError SelectCtx(CastwellHandleState *s, const CastwellPropertyDefinition *d, VmdbCtx **ctx,
                    bool *ctxLocked)
{
   *ctxLocked = false;
   TarnError err = CastwellSelectPropertyVmdbCtx(s, d->readPath, ctx);
   if (err != TARN_OK) {
      return err;
   }
   if (!FitsTree(s->vmdbPath, d->readPath)) {
      return TARN_E_VMDB;
   }
   if (*ctx == s->vmdbCtx && s->isWorkingCopy && s->vmdbCtxLock != nullptr) {
      MXUser_AcquireExclLock(s->vmdbCtxLock);
      *ctxLocked = true;
   }
   return TARN_OK;
}

/* Both steps, for the reads that keep no changed values. */
TarnError PrepareVmdbRead(CastwellHandleState *s, const CastwellPropertyDefinition *d,
                          bool hasSlot, bool *useSlot, VmdbCtx **ctx, bool *ctxLocked)
{
   *ctxLocked = false;
   TarnError err = MountCheck(s, d, hasSlot, useSlot);
   if (err != TARN_OK || *useSlot) {
      return err;
   }
   return SelectCtx(s, d, ctx, ctxLocked);
}

void EndVmdbRead(CastwellHandleState *s, bool ctxLocked)
{
   if (ctxLocked) {
      MXUser_ReleaseExclLock(s->vmdbCtxLock);
   }
}

/* A backing file not given as a full path is looked up along the VM's file
 * search path, relative to the directory of its configuration file. */
TarnError ResolveHostFile(CastwellHandleState *s, char **value)
{
   CastwellHandleState *vm = s;
   while (vm != nullptr && vm->handleType != TARN_HANDLETYPE_VM) {
      vm = vm->parent;
   }
   if (vm == nullptr || vm->vmdbCtx == nullptr || *value == nullptr) {
      return TARN_OK;
   }
   if (vm->vmdbPath == nullptr || !FitsTree(vm->vmdbPath, "/tqx/cfgState/val/opt/fileSearchPath")) {
      return TARN_E_VMDB;
   }
   if (Vmdb_SetCurrentPath(vm->vmdbCtx, vm->vmdbPath) < 0) {
      return TARN_E_VMDB;
   }
   char *searchPath = nullptr;
   int ret = Vmdb_AllocGet(vm->vmdbCtx, nullptr, "tqx/cfgState/val/opt/fileSearchPath",
                           &searchPath);
   if (ret < 0) {
      return VmdbReadError(ret);
   }
   if (!File_IsFullPath(*value) && searchPath != nullptr && *searchPath != '\0' &&
       vm->configPath != nullptr) {
      char *directory = nullptr;
      char *base = nullptr;
      File_GetPathName(vm->configPath, &directory, &base);
      char *found = nullptr;
      if (File_FindFileInSearchPath(*value, searchPath, directory, &found) && found != nullptr) {
         free(*value);
         *value = found;
      } else {
         free(found);
      }
      free(directory);
      free(base);
   }
   free(searchPath);
   return TARN_OK;
}

TarnError UnsupportedStorage(const char *function, const CastwellPropertyDefinition *d)
{
   Log("%s() wants to assert, propertyID %d, storageType %d\n", function, (int)d->propertyID,
       (int)d->storageType);
   return TARN_E_FAIL;
}

/* After a read from a type's slot: errors other than TARN_E_NOT_FOUND are logged. */
TarnError SlotResult(TarnError err, const char *function, TarnPropertyID id)
{
   if (err != TARN_OK && TARN_ERROR_CODE(err) != TARN_E_NOT_FOUND) {
      TarnLogError(err, function, __LINE__, TarnMsgBaseName(__FILE__), "property %d", (int)id);
   }
   return err;
}

/* Sets the working context on the request node; the path written is
 * returned in *path. */
TarnError PrepareVmdbWrite(CastwellHandleState *s, const CastwellPropertyDefinition *d,
                           const char **path)
{
   *path = DevicePaths(s) ? d->readPath : d->writePath;
   if (*path == nullptr || s->workingVmdbCtx == nullptr) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   if (s->setCfgStatePath == nullptr) {
      return TARN_E_NOT_A_WORKING_COPY;
   }
   if (!FitsTree(s->setCfgStatePath, *path)) {
      return TARN_E_VMDB;
   }
   if (Vmdb_SetCurrentPath(s->workingVmdbCtx, s->setCfgStatePath) < 0) {
      return TARN_E_VMDB;
   }
   if (DevicePaths(s)) {
      /* Devices prepare their request node in the device code. */
      return TARN_E_NOT_SUPPORTED;
   }
   const char *dev = strstr(*path, "val/dev/");
   const char *cls = dev != nullptr ? strstr(dev, "/class") : nullptr;
   if (cls != nullptr) {
      /* "in/val/dev/#_vcpu/class/vcpu/num": the node ".../class" is "vcpu". */
      std::string node(*path, (size_t)(cls - *path) + strlen("/class"));
      const char *rest = *path + node.size();
      if (*rest == '/') {
         rest++;
      }
      std::string value(rest, strcspn(rest, "/"));
      if (node.size() > VMDB_PATH_MAX ||
          Vmdb_Set(s->workingVmdbCtx, node.c_str(), value.c_str()) < 0) {
         return TARN_E_VMDB;
      }
   }
   return TARN_OK;
}

TarnError VmdbWriteResult(int ret)
{
   if (ret >= 0) {
      return TARN_OK;
   }
   return ret == VMDB_E_NOVALUE ? TARN_E_NOT_FOUND : TARN_E_VMDB;
}

void RecordChangedInt(CastwellHandleState *s, TarnPropertyID id, int32_t value)
{
   CastwellIntArray *ids = &s->changedIntIds;
   CastwellIntArray *values = &s->changedIntValues;
   for (size_t i = 0; i < ids->count; i++) {
      if (ids->items[i] == id) {
         values->items[i] = value;
         return;
      }
   }
   if (ids->count == ids->capacity) {
      size_t capacity = ids->capacity == 0 ? 4 : ids->capacity * 2;
      ids->items = (int32_t *)Util_SafeRealloc(ids->items, capacity * sizeof(int32_t));
      values->items = (int32_t *)Util_SafeRealloc(values->items, capacity * sizeof(int32_t));
      ids->capacity = values->capacity = capacity;
   }
   ids->items[ids->count++] = id;
   values->items[values->count++] = value;
}

bool ChangedInt(const CastwellHandleState *s, TarnPropertyID id, int32_t *value)
{
   for (size_t i = 0; i < s->changedIntIds.count; i++) {
      if (s->changedIntIds.items[i] == id) {
         *value = s->changedIntValues.items[i];
         return true;
      }
   }
   return false;
}

char *EncodeBlob(int32_t length, const uint8_t *data)
{
   char *text = nullptr;
   if (!Base64_EasyEncode(data, (size_t)length, &text)) {
      return nullptr;
   }
   return text;
}

/* The definition of a typed read; *done when the read was answered by a
 * property list or the cache (through answer). */
template <typename Answer>
TarnError BeginRead(CastwellHandleState *s, TarnPropertyID id, uint32_t type,
                    const CastwellPropertyDefinition **d, bool *done, Answer answer)
{
   *done = false;
   TarnError err = CastwellSDKGetHandleTypeForProperty(s, id, type, d);
   if (err != TARN_OK) {
      return err;
   }
   if (IsPropertyList(s)) {
      *done = true;
      return answer(ListOf(s), false);
   }
   if (*d != nullptr && InCache(s, *d)) {
      *done = true;
      return answer(&s->propertyCache, true);
   }
   return TARN_OK;
}

}  // namespace

extern "C" {

TarnError CastwellSearchPropertyDefinitions(const CastwellPropertyDefinition *table,
                                            TarnPropertyID propertyID, uint32_t propertyType,
                                            const CastwellPropertyDefinition **out)
{
   *out = nullptr;
   const CastwellPropertyDefinition *d = FirstOf(table, (uint32_t)propertyID);
   if (d == nullptr) {
      return TARN_OK;
   }
   if (d->propertyType != propertyType) {
      return TARN_LOG_ERROR(TARN_E_TYPE_MISMATCH, "expected type %d, found %d. propId %d.",
                            (int)propertyType, (int)d->propertyType, (int)propertyID);
   }
   *out = d;
   return TARN_OK;
}

TarnError CastwellSDKGetHandleTypeForProperty(CastwellHandleState *state,
                                              TarnPropertyID propertyID,
                                              uint32_t propertyType,
                                              const CastwellPropertyDefinition **out)
{
   *out = nullptr;
   if (IsPropertyList(state)) {
      return TARN_OK;
   }
   const CastwellHandleTypeRecord *r = RecordOf(state);
   const CastwellPropertyDefinition *tables[] = {
      r != nullptr ? r->overrideProperties : nullptr, state->typeProperties, GlobalTable()};
   for (const CastwellPropertyDefinition *t : tables) {
      if (t == nullptr) {
         continue;
      }
      TarnError err = CastwellSearchPropertyDefinitions(t, propertyID, propertyType, out);
      if (err != TARN_OK || *out != nullptr) {
         return err;
      }
   }
   return TARN_LOG_ERROR(TARN_E_UNRECOGNIZED_PROPERTY,
                         "property. propertyID = %d, propertyType = %d\n", (int)propertyID,
                         (int)propertyType);
}

const CastwellPropertyDefinition *CastwellFindPropertyDefinition(CastwellHandleState *state,
                                                                 TarnPropertyID propertyID)
{
   if (state == nullptr || IsPropertyList(state)) {
      for (size_t t = 0; castwellAllPropertyTables[t] != nullptr; t++) {
         const CastwellPropertyDefinition *d =
            FirstOf(castwellAllPropertyTables[t], (uint32_t)propertyID);
         if (d != nullptr) {
            return d;
         }
      }
      return nullptr;
   }
   const CastwellPropertyDefinition *d = FirstOf(state->typeProperties, (uint32_t)propertyID);
   return d != nullptr ? d : FirstOf(GlobalTable(), (uint32_t)propertyID);
}

TarnError Tarn_GetPropertyType(TarnHandle handle, TarnPropertyID propertyID,
                               uint32_t *propertyType)
{
   if (propertyType == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *propertyType = 0;
   CastwellHandleState *s = nullptr;
   if (handle != 0) {
      s = CastwellSDKGetHandleState(handle, 0, nullptr);
      if (s == nullptr || s->handleType == TARN_HANDLETYPE_NONE) {
         return TARN_E_INVALID_HANDLE;
      }
   }
   const CastwellPropertyDefinition *d = CastwellFindPropertyDefinition(s, propertyID);
   if (d == nullptr) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   *propertyType = d->propertyType;
   return TARN_OK;
}

TarnError TarnCheckPropertyChange(CastwellHandleState *state, uint32_t definitionFlags)
{
   switch (state->handleType) {
   case TARN_HANDLETYPE_JOB:
   case TARN_HANDLETYPE_HOST_OBJECT:
   case TARN_HANDLETYPE_PROPERTY_LIST:
      return TARN_OK;
   default:
      break;
   }
   if (state->isWorkingCopy) {
      if (state->wcOptions == 1) {
         Log("%s: cannot change a property on a read only working copy\n",
             "TarnCheckPropertyChange");
         return TARN_E_FAIL;
      }
      return TARN_OK;
   }
   if ((definitionFlags & CASTWELL_PROPERTY_FLAG_ANY_HANDLE) != 0) {
      return TARN_OK;
   }
   return TARN_E_NOT_A_WORKING_COPY;
}

TarnError CastwellSelectPropertyVmdbCtx(CastwellHandleState *state, const char *readPath,
                                        VmdbCtx **ctx)
{
   VmdbCtx *c = state->vmdbCtx;
   if (state->isWorkingCopy && state->workingVmdbCtx != nullptr) {
      bool viaRequest =
         (state->parent != nullptr && state->parent->vmdbPath != nullptr &&
          strstr(state->parent->vmdbPath, "setCfgState") != nullptr) ||
         (state->vmdbPath != nullptr && strstr(state->vmdbPath, "setCfgState") != nullptr) ||
         (readPath != nullptr && strstr(readPath, "setCfgState") != nullptr);
      if (viaRequest) {
         c = state->workingVmdbCtx;
      }
   }
   *ctx = c;
   if (c == nullptr) {
      return TARN_E_VMDB;
   }
   if (state->parent != nullptr && state->parent->vmdbPath != nullptr &&
       (!FitsTree(state->parent->vmdbPath) ||
        Vmdb_SetCurrentPath(c, state->parent->vmdbPath) < 0)) {
      return TARN_E_VMDB;
   }
   if (state->vmdbPath != nullptr &&
       (!FitsTree(state->vmdbPath) || Vmdb_SetCurrentPath(c, state->vmdbPath) < 0)) {
      return TARN_E_VMDB;
   }
   return TARN_OK;
}

/* ---- Typed reads ---- */

TarnError CastwellGetStringProperty(CastwellHandleState *s, TarnPropertyID id, char **value)
{
   static const char *fn = "CastwellGetStringProperty";
   *value = nullptr;
   Locked l(s);
   const CastwellPropertyDefinition *d;
   bool done;
   TarnError err = BeginRead(s, id, TARN_PROPERTYTYPE_STRING, &d, &done,
                             [&](TarnPropertyList *list, bool cache) {
                                TarnError e = TarnPropertyList_GetString(list, id, 0, value);
                                if (e != TARN_OK) {
                                   Log(cache ? "%s: Unable to read property %d from the property cache.\n"
                                             : "%s: Unable to read property %d from a property list.\n",
                                       fn, (int)id);
                                }
                                return e;
                             });
   if (err != TARN_OK || done) {
      return err;
   }
   switch (d->storageType) {
   case CASTWELL_STORAGE_XML:
      return TARN_E_NOT_FOUND;
   case CASTWELL_STORAGE_HOOK:
      if (s->ops->GetStringProperty == nullptr) {
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      return SlotResult(s->ops->GetStringProperty(s, id, value), fn, id);
   case CASTWELL_STORAGE_VMDB: {
      bool useSlot, ctxLocked;
      VmdbCtx *ctx = nullptr;
      err = PrepareVmdbRead(s, d, s->ops->GetStringProperty != nullptr, &useSlot, &ctx,
                            &ctxLocked);
      if (err != TARN_OK) {
         return err;
      }
      if (useSlot) {
         return SlotResult(s->ops->GetStringProperty(s, id, value), fn, id);
      }
      char *text = nullptr;
      int ret = Vmdb_AllocGet(ctx, nullptr, d->readPath, &text);
      EndVmdbRead(s, ctxLocked);
      if (ret < 0) {
         return VmdbReadError(ret);
      }
      *value = text != nullptr ? text : Util_SafeStrdup("");
      if (id == TARN_PROPERTY_DEVICE_HOST_FILE) {
         err = ResolveHostFile(s, value);
         if (err != TARN_OK) {
            free(*value);
            *value = nullptr;
         }
      }
      return err;
   }
   case CASTWELL_STORAGE_NONE:
      return TARN_OK;
   default:
      return UnsupportedStorage(fn, d);
   }
}

}  // extern "C"

/* The reads of one fixed-size value share their shape. */
template <typename T, typename ListGet, typename SlotFn, typename VmdbGet>
TarnError GetScalar(const char *fn, CastwellHandleState *s, TarnPropertyID id, uint32_t type,
                    T *value, ListGet listGet, SlotFn slot, VmdbGet vmdbGet)
{
   *value = T{};
   Locked l(s);
   const CastwellPropertyDefinition *d;
   bool done;
   TarnError err = BeginRead(s, id, type, &d, &done, [&](TarnPropertyList *list, bool) {
      return listGet(list, value);
   });
   if (err != TARN_OK || done) {
      return err;
   }
   switch (d->storageType) {
   case CASTWELL_STORAGE_XML:
      return TARN_E_NOT_FOUND;
   case CASTWELL_STORAGE_HOOK:
      if (slot == nullptr) {
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      return SlotResult(slot(s, id, value), fn, id);
   case CASTWELL_STORAGE_VMDB: {
      bool useSlot, ctxLocked;
      VmdbCtx *ctx = nullptr;
      err = MountCheck(s, d, slot != nullptr, &useSlot);
      if (err != TARN_OK) {
         return err;
      }
      if (useSlot) {
         return SlotResult(slot(s, id, value), fn, id);
      }
      if constexpr (sizeof(T) == sizeof(int32_t)) {
         int32_t changed;
         if (type == TARN_PROPERTYTYPE_INTEGER && ChangedInt(s, id, &changed)) {
            memcpy(value, &changed, sizeof changed);
            return TARN_OK;
         }
      }
      err = SelectCtx(s, d, &ctx, &ctxLocked);
      if (err != TARN_OK) {
         return err;
      }
      int ret = vmdbGet(ctx, d, value);
      EndVmdbRead(s, ctxLocked);
      return ret < 0 ? VmdbReadError(ret) : (TarnError)TARN_OK;
   }
   case CASTWELL_STORAGE_NONE:
      return TARN_OK;
   default:
      return UnsupportedStorage(fn, d);
   }
}

extern "C" {

TarnError CastwellGetIntegerProperty(CastwellHandleState *s, TarnPropertyID id, int32_t *value)
{
   return GetScalar(
      "CastwellGetIntegerProperty", s, id, TARN_PROPERTYTYPE_INTEGER, value,
      [&](TarnPropertyList *list, int32_t *v) { return TarnPropertyList_GetInteger(list, id, 0, v); },
      s->ops->GetIntegerProperty,
      [](VmdbCtx *ctx, const CastwellPropertyDefinition *d, int32_t *v) {
         return Vmdb_GetInt(ctx, d->readPath, v);
      });
}

TarnError CastwellGetBoolProperty(CastwellHandleState *s, TarnPropertyID id, bool *value)
{
   return GetScalar(
      "CastwellGetBoolProperty", s, id, TARN_PROPERTYTYPE_BOOL, value,
      [&](TarnPropertyList *list, bool *v) { return TarnPropertyList_GetBool(list, id, 0, v); },
      s->ops->GetBoolProperty,
      [](VmdbCtx *ctx, const CastwellPropertyDefinition *d, bool *v) {
         int ret = Vmdb_GetBool(ctx, d->readPath, v);
         if (ret == VMDB_E_NOVALUE) {
            char path[VMDB_PATH_SIZE] = "";
            Vmdb_GetCurrentPath(ctx, path);
            Log("%s: vmdb path = %s, property = %s\n", "CastwellGetBoolProperty", path,
                d->readPath);
         }
         return ret;
      });
}

TarnError CastwellGetInt64Property(CastwellHandleState *s, TarnPropertyID id, int64_t *value)
{
   if (id == TARN_PROPERTY_USER_CONTEXT && !IsPropertyList(s)) {
      *value = 0;
      Locked l(s);
      const CastwellPropertyDefinition *d;
      TarnError err = CastwellSDKGetHandleTypeForProperty(s, id, TARN_PROPERTYTYPE_INT64, &d);
      if (err == TARN_OK && d->storageType == CASTWELL_STORAGE_HOOK) {
         *value = s->userContext;
         return TARN_OK;
      }
      if (err != TARN_OK) {
         return err;
      }
   }
   return GetScalar(
      "CastwellGetInt64Property", s, id, TARN_PROPERTYTYPE_INT64, value,
      [&](TarnPropertyList *list, int64_t *v) { return TarnPropertyList_GetInt64(list, id, 0, v); },
      s->ops->GetInt64Property,
      [](VmdbCtx *ctx, const CastwellPropertyDefinition *d, int64_t *v) {
         return Vmdb_GetInt64(ctx, d->readPath, v);
      });
}

TarnError CastwellGetHandleProperty(CastwellHandleState *s, TarnPropertyID id, TarnHandle *value)
{
   static const char *fn = "CastwellGetHandleProperty";
   *value = 0;
   Locked l(s);
   const CastwellPropertyDefinition *d;
   bool done;
   TarnError err = BeginRead(s, id, TARN_PROPERTYTYPE_HANDLE, &d, &done,
                             [&](TarnPropertyList *list, bool) {
                                return TarnPropertyList_GetHandle(list, id, 0, value);
                             });
   if (err != TARN_OK || done) {
      return err;
   }
   switch (d->storageType) {
   case CASTWELL_STORAGE_HOOK:
      if (id == TARN_PROPERTY_META_DATA_CONTAINER) {
         if (s->metadataHandle == 0) {
            return TARN_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
         }
         Tarn_AddRefHandle(s->metadataHandle);
         *value = s->metadataHandle;
         return TARN_OK;
      }
      if (s->ops->GetHandleProperty == nullptr) {
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      return SlotResult(s->ops->GetHandleProperty(s, id, value), fn, id);
   case CASTWELL_STORAGE_NONE:
      return TARN_OK;
   case CASTWELL_STORAGE_XML:
   case CASTWELL_STORAGE_VMDB:
      return TARN_E_FAIL;
   default:
      return UnsupportedStorage(fn, d);
   }
}

TarnError CastwellGetPtrProperty(CastwellHandleState *s, TarnPropertyID id, void **value)
{
   static const char *fn = "CastwellGetPtrProperty";
   *value = nullptr;
   Locked l(s);
   const CastwellPropertyDefinition *d;
   bool done;
   TarnError err = BeginRead(s, id, TARN_PROPERTYTYPE_POINTER, &d, &done,
                             [&](TarnPropertyList *list, bool) {
                                return TarnPropertyList_GetPointer(list, id, 0, value);
                             });
   if (err != TARN_OK || done) {
      return err;
   }
   switch (d->storageType) {
   case CASTWELL_STORAGE_HOOK:
      if (s->ops->GetPtrProperty == nullptr) {
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      return SlotResult(s->ops->GetPtrProperty(s, id, value), fn, id);
   case CASTWELL_STORAGE_NONE:
      return TARN_OK;
   case CASTWELL_STORAGE_XML:
   case CASTWELL_STORAGE_VMDB:
      return TARN_E_FAIL;
   default:
      return UnsupportedStorage(fn, d);
   }
}

TarnError CastwellGetBlobProperty(CastwellHandleState *s, TarnPropertyID id, int32_t *length,
                                  uint8_t **data)
{
   static const char *fn = "CastwellGetBlobProperty";
   *length = 0;
   *data = nullptr;
   Locked l(s);
   const CastwellPropertyDefinition *d;
   bool done;
   TarnError err = BeginRead(s, id, TARN_PROPERTYTYPE_BLOB, &d, &done,
                             [&](TarnPropertyList *list, bool) {
                                int size = 0;
                                TarnError e = TarnPropertyList_GetBlob(list, id, 0, &size, data);
                                *length = size;
                                return e;
                             });
   if (err != TARN_OK || done) {
      return err;
   }
   switch (d->storageType) {
   case CASTWELL_STORAGE_XML:
      return TARN_E_NOT_FOUND;
   case CASTWELL_STORAGE_HOOK:
      if (s->ops->GetBlobProperty == nullptr) {
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      return SlotResult(s->ops->GetBlobProperty(s, id, length, data), fn, id);
   case CASTWELL_STORAGE_VMDB: {
      bool useSlot, ctxLocked;
      VmdbCtx *ctx = nullptr;
      err = PrepareVmdbRead(s, d, s->ops->GetBlobProperty != nullptr, &useSlot, &ctx,
                            &ctxLocked);
      if (err != TARN_OK) {
         return err;
      }
      if (useSlot) {
         return SlotResult(s->ops->GetBlobProperty(s, id, length, data), fn, id);
      }
      uint8_t buffer[VMDB_BLOB_MAX];
      uint32_t size = sizeof buffer;
      int ret = Vmdb_GetBinary(ctx, d->readPath, buffer, &size);
      EndVmdbRead(s, ctxLocked);
      if (ret < 0) {
         return VmdbReadError(ret);
      }
      if (size > 0) {
         *data = (uint8_t *)Util_SafeMalloc(size);
         memcpy(*data, buffer, size);
         *length = (int32_t)size;
      }
      return TARN_OK;
   }
   case CASTWELL_STORAGE_NONE:
      return TARN_OK;
   default:
      return UnsupportedStorage(fn, d);
   }
}

/* ---- Typed writes ---- */

}  // extern "C"

/* The shared part of every write: the list, the cache, the document and
 * the tree; *done when one of them took the value. */
template <typename ListSet, typename VmdbSet>
TarnError SetCommon(CastwellHandleState *s, const CastwellPropertyDefinition *d,
                    bool *done, ListSet listSet, VmdbSet vmdbSet, bool pointerLike)
{
   *done = true;
   if (IsPropertyList(s)) {
      return listSet(ListOf(s));
   }
   if (d == nullptr) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   if (InCache(s, d)) {
      return listSet(&s->propertyCache);
   }
   switch (d->storageType) {
   case CASTWELL_STORAGE_XML:
      return pointerLike ? (TarnError)TARN_E_FAIL : (TarnError)TARN_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
   case CASTWELL_STORAGE_VMDB: {
      if (pointerLike) {
         return TARN_E_FAIL;
      }
      const char *path;
      TarnError err = PrepareVmdbWrite(s, d, &path);
      if (err != TARN_OK) {
         return err;
      }
      return vmdbSet(s->workingVmdbCtx, path);
   }
   case CASTWELL_STORAGE_NONE:
      return TARN_OK;
   case CASTWELL_STORAGE_HOOK:
      *done = false;
      return TARN_OK;
   default:
      return UnsupportedStorage("CastwellSetProperty", d);
   }
}

extern "C" {

TarnError CastwellSetStringProperty(CastwellHandleState *s,
                                    const CastwellPropertyDefinition *d, TarnPropertyID id,
                                    const char *value)
{
   if (value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   bool done;
   TarnError err = SetCommon(
      s, d, &done,
      [&](TarnPropertyList *list) {
         return d != nullptr && (d->flags & CASTWELL_PROPERTY_FLAG_SENSITIVE) != 0
                   ? TarnPropertyList_SetStringSensitive(list, id, value)
                   : TarnPropertyList_SetString(list, id, value);
      },
      [&](VmdbCtx *ctx, const char *path) { return VmdbWriteResult(Vmdb_Set(ctx, path, value)); },
      false);
   if (done) {
      return err;
   }
   return s->ops->SetStringProperty == nullptr ? (TarnError)TARN_E_UNRECOGNIZED_PROPERTY
                                               : s->ops->SetStringProperty(s, id, value);
}

TarnError CastwellSetIntegerProperty(CastwellHandleState *s,
                                     const CastwellPropertyDefinition *d, TarnPropertyID id,
                                     int32_t value)
{
   bool done;
   TarnError err = SetCommon(
      s, d, &done, [&](TarnPropertyList *list) { return TarnPropertyList_SetInteger(list, id, value); },
      [&](VmdbCtx *ctx, const char *path) {
         TarnError e = VmdbWriteResult(Vmdb_SetInt(ctx, path, value));
         if (e == TARN_OK) {
            RecordChangedInt(s, id, value);
         }
         return e;
      },
      false);
   if (done) {
      return err;
   }
   return s->ops->SetIntegerProperty == nullptr ? (TarnError)TARN_E_UNRECOGNIZED_PROPERTY
                                                : s->ops->SetIntegerProperty(s, id, value);
}

TarnError CastwellSetBoolProperty(CastwellHandleState *s, const CastwellPropertyDefinition *d,
                                  TarnPropertyID id, bool value)
{
   bool done;
   TarnError err = SetCommon(
      s, d, &done, [&](TarnPropertyList *list) { return TarnPropertyList_SetBool(list, id, value); },
      [&](VmdbCtx *ctx, const char *path) { return VmdbWriteResult(Vmdb_SetBool(ctx, path, value)); },
      false);
   if (done) {
      return err;
   }
   return s->ops->SetBoolProperty == nullptr ? (TarnError)TARN_E_UNRECOGNIZED_PROPERTY
                                             : s->ops->SetBoolProperty(s, id, value);
}

TarnError CastwellSetInt64Property(CastwellHandleState *s,
                                   const CastwellPropertyDefinition *d, TarnPropertyID id,
                                   int64_t value)
{
   bool done;
   TarnError err = SetCommon(
      s, d, &done, [&](TarnPropertyList *list) { return TarnPropertyList_SetInt64(list, id, value); },
      [&](VmdbCtx *ctx, const char *path) { return VmdbWriteResult(Vmdb_SetInt64(ctx, path, value)); },
      false);
   if (done) {
      return err;
   }
   if (id == TARN_PROPERTY_USER_CONTEXT) {
      s->userContext = value;
      s->flags |= CASTWELL_HANDLE_USER_CONTEXT_SET;
      return TARN_OK;
   }
   return s->ops->SetInt64Property == nullptr ? (TarnError)TARN_E_UNRECOGNIZED_PROPERTY
                                              : s->ops->SetInt64Property(s, id, value);
}

TarnError CastwellSetHandleProperty(CastwellHandleState *s,
                                    const CastwellPropertyDefinition *d, TarnPropertyID id,
                                    TarnHandle value)
{
   bool done;
   TarnError err = SetCommon(
      s, d, &done, [&](TarnPropertyList *list) { return TarnPropertyList_SetHandle(list, id, value); },
      [](VmdbCtx *, const char *) { return (TarnError)TARN_E_FAIL; }, true);
   if (done) {
      return err;
   }
   return s->ops->SetHandleProperty == nullptr ? (TarnError)TARN_E_UNRECOGNIZED_PROPERTY
                                               : s->ops->SetHandleProperty(s, id, value);
}

TarnError CastwellSetPtrProperty(CastwellHandleState *s, const CastwellPropertyDefinition *d,
                                 TarnPropertyID id, void *value)
{
   bool done;
   TarnError err = SetCommon(
      s, d, &done, [&](TarnPropertyList *list) { return TarnPropertyList_SetPointer(list, id, value); },
      [](VmdbCtx *, const char *) { return (TarnError)TARN_E_FAIL; }, true);
   if (done) {
      return err;
   }
   return s->ops->SetPtrProperty == nullptr ? (TarnError)TARN_E_UNRECOGNIZED_PROPERTY
                                            : s->ops->SetPtrProperty(s, id, value);
}

TarnError CastwellSetBlobProperty(CastwellHandleState *s, const CastwellPropertyDefinition *d,
                                  TarnPropertyID id, int32_t length, const uint8_t *data)
{
   if (length < 0 || data == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   bool done;
   TarnError err = SetCommon(
      s, d, &done,
      [&](TarnPropertyList *list) {
         return d != nullptr && (d->flags & CASTWELL_PROPERTY_FLAG_SENSITIVE) != 0
                   ? TarnPropertyList_SetBlobSensitive(list, id, length, data)
                   : TarnPropertyList_SetBlob(list, id, length, data);
      },
      [&](VmdbCtx *ctx, const char *path) {
         char *text = EncodeBlob(length, data);
         if (text == nullptr) {
            return (TarnError)TARN_E_FAIL;
         }
         TarnError e = VmdbWriteResult(Vmdb_Set(ctx, path, text));
         free(text);
         return e;
      },
      false);
   if (done) {
      return err;
   }
   return s->ops->SetBlobProperty == nullptr ? (TarnError)TARN_E_UNRECOGNIZED_PROPERTY
                                             : s->ops->SetBlobProperty(s, id, length, data);
}

/* ---- Several properties ---- */

TarnError Tarn_GetPropertiesImpl(CastwellHandleState *s, TarnPropertyID firstPropertyID,
                                 va_list args)
{
   Locked l(s);
   for (TarnPropertyID id = firstPropertyID; id > 0; id = va_arg(args, TarnPropertyID)) {
      const CastwellPropertyDefinition *d = CastwellFindPropertyDefinition(s, id);
      if (d == nullptr) {
         return TARN_LOG_ERROR(TARN_E_UNRECOGNIZED_PROPERTY,
                               "Unable to get definition for property %d, handleId = %d, handleType = %d.",
                               (int)id, (int)s->id, (int)s->handleType);
      }
      TarnError err;
      const char *what;
      switch (d->propertyType) {
      case TARN_PROPERTYTYPE_INTEGER:
         what = "Unable to get integer property %d.";
         err = CastwellGetIntegerProperty(s, id, va_arg(args, int32_t *));
         break;
      case TARN_PROPERTYTYPE_STRING:
         what = "Unable to get string property %d.";
         err = CastwellGetStringProperty(s, id, va_arg(args, char **));
         break;
      case TARN_PROPERTYTYPE_BOOL:
         what = "Unable to get bool property %d.";
         err = CastwellGetBoolProperty(s, id, va_arg(args, bool *));
         break;
      case TARN_PROPERTYTYPE_HANDLE:
         what = "Unable to get handle property %d.";
         err = CastwellGetHandleProperty(s, id, va_arg(args, TarnHandle *));
         break;
      case TARN_PROPERTYTYPE_INT64:
         what = "Unable to get int64 property %d.";
         err = CastwellGetInt64Property(s, id, va_arg(args, int64_t *));
         break;
      case TARN_PROPERTYTYPE_BLOB: {
         what = "Unable to get blob property %d.";
         int32_t *length = va_arg(args, int32_t *);
         uint8_t **data = va_arg(args, uint8_t **);
         err = CastwellGetBlobProperty(s, id, length, data);
         break;
      }
      case TARN_PROPERTYTYPE_POINTER:
         what = "Unable to get pointer property %d.";
         err = CastwellGetPtrProperty(s, id, va_arg(args, void **));
         break;
      default:
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      if (err != TARN_OK) {
         if (TARN_ERROR_CODE(err) != TARN_E_NOT_FOUND) {
            TarnLogError(err, __func__, __LINE__, TarnMsgBaseName(__FILE__), what, (int)id);
         }
         return err;
      }
   }
   return TARN_OK;
}

TarnError Tarn_GetPropertiesVargs(TarnHandle handle, TarnPropertyID firstPropertyID,
                                  va_list args)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, 0, nullptr);
   if (s == nullptr || s->handleType == TARN_HANDLETYPE_NONE) {
      return TARN_E_INVALID_HANDLE;
   }
   TarnError err = Tarn_GetPropertiesImpl(s, firstPropertyID, args);
   if (err != TARN_OK && TARN_ERROR_CODE(err) != TARN_E_NOT_FOUND) {
      TARN_LOG_ERROR(err, "handle %d", (int)handle);
   }
   return err;
}

TarnError Tarn_GetProperties(TarnHandle handle, TarnPropertyID firstPropertyID, ...)
{
   va_list args;
   va_start(args, firstPropertyID);
   TarnError err = Tarn_GetPropertiesVargs(handle, firstPropertyID, args);
   va_end(args);
   return err;
}

TarnError Tarn_SetPropertiesImpl(CastwellHandleState *s, TarnPropertyID firstPropertyID,
                                 va_list args)
{
   Locked l(s);
   for (TarnPropertyID id = firstPropertyID; id > 0; id = va_arg(args, TarnPropertyID)) {
      const CastwellPropertyDefinition *d = CastwellFindPropertyDefinition(s, id);
      if (d == nullptr) {
         return TARN_LOG_ERROR(TARN_E_UNRECOGNIZED_PROPERTY, "property %d", (int)id);
      }
      TarnError err = TarnCheckPropertyChange(s, d->flags);
      if (err != TARN_OK) {
         return err;
      }
      switch (d->propertyType) {
      case TARN_PROPERTYTYPE_INTEGER:
         err = CastwellSetIntegerProperty(s, d, id, va_arg(args, int));
         break;
      case TARN_PROPERTYTYPE_STRING: {
         const char *value = va_arg(args, const char *);
         if (value != nullptr && !TarnMsg_IsValidString(value)) {
            return TARN_LOG_ERROR(TARN_E_INVALID_UTF8_STRING, "property %d", (int)id);
         }
         err = CastwellSetStringProperty(s, d, id, value);
         break;
      }
      case TARN_PROPERTYTYPE_BOOL:
         err = CastwellSetBoolProperty(s, d, id, va_arg(args, int) != 0);
         break;
      case TARN_PROPERTYTYPE_HANDLE:
         err = CastwellSetHandleProperty(s, d, id, (TarnHandle)va_arg(args, int));
         break;
      case TARN_PROPERTYTYPE_INT64:
         err = CastwellSetInt64Property(s, d, id, va_arg(args, int64_t));
         break;
      case TARN_PROPERTYTYPE_BLOB: {
         int32_t length = va_arg(args, int32_t);
         const uint8_t *data = va_arg(args, const uint8_t *);
         err = CastwellSetBlobProperty(s, d, id, length, data);
         break;
      }
      case TARN_PROPERTYTYPE_POINTER:
         err = CastwellSetPtrProperty(s, d, id, va_arg(args, void *));
         break;
      default:
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      if (err != TARN_OK) {
         return err;
      }
   }
   return TARN_OK;
}

TarnError Tarn_SetPropertiesVargs(TarnHandle handle, TarnPropertyID firstPropertyID,
                                  va_list args)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, 0, nullptr);
   if (s == nullptr || s->handleType == TARN_HANDLETYPE_NONE) {
      return TARN_E_INVALID_HANDLE;
   }
   return Tarn_SetPropertiesImpl(s, firstPropertyID, args);
}

TarnError Tarn_SetProperties(TarnHandle handle, TarnPropertyID firstPropertyID, ...)
{
   va_list args;
   va_start(args, firstPropertyID);
   TarnError err = Tarn_SetPropertiesVargs(handle, firstPropertyID, args);
   va_end(args);
   return err;
}

TarnError CastwellSDKSetOnePropertyValue(CastwellHandleState *s,
                                         const CastwellPropertyDefinition *d,
                                         const TarnPropertyValue *e)
{
   switch (d->propertyType) {
   case TARN_PROPERTYTYPE_INTEGER:
      return CastwellSetIntegerProperty(s, d, e->propertyID, e->value.intValue);
   case TARN_PROPERTYTYPE_STRING:
      return CastwellSetStringProperty(s, d, e->propertyID, e->value.strValue);
   case TARN_PROPERTYTYPE_BOOL:
      return CastwellSetBoolProperty(s, d, e->propertyID, e->value.boolValue);
   case TARN_PROPERTYTYPE_HANDLE:
      return CastwellSetHandleProperty(s, d, e->propertyID, e->value.handleValue);
   case TARN_PROPERTYTYPE_INT64:
      return CastwellSetInt64Property(s, d, e->propertyID, e->value.int64Value);
   case TARN_PROPERTYTYPE_BLOB:
      return CastwellSetBlobProperty(s, d, e->propertyID, e->blobLength, e->value.blobValue);
   case TARN_PROPERTYTYPE_POINTER:
      return CastwellSetPtrProperty(s, d, e->propertyID, e->value.ptrValue);
   default:
      return TARN_E_FAIL;
   }
}

TarnError Tarn_SetPropertiesFromList(TarnHandle handle, TarnHandle propertyList)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, 0, nullptr);
   if (s == nullptr || s->handleType == TARN_HANDLETYPE_NONE) {
      return TARN_E_INVALID_HANDLE;
   }
   void *object = nullptr;
   CastwellHandleState *ls =
      CastwellSDKGetHandleState(propertyList, TARN_HANDLETYPE_PROPERTY_LIST, &object);
   if (ls == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   Locked l(s);
   Locked ll(ls);
   for (TarnPropertyValue *e = static_cast<TarnPropertyList *>(object)->properties; e != nullptr;
        e = e->next) {
      const CastwellPropertyDefinition *d = CastwellFindPropertyDefinition(s, e->propertyID);
      if (d == nullptr) {
         Log("%s: error on finding property %d, handleId = %d, handleType %d\n",
             "Tarn_SetPropertiesFromList", (int)e->propertyID, (int)s->id, (int)s->handleType);
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      TarnError err = TarnCheckPropertyChange(s, d->flags);
      if (err == TARN_OK) {
         err = CastwellSDKSetOnePropertyValue(s, d, e);
      }
      if (err != TARN_OK) {
         return err;
      }
   }
   return TARN_OK;
}

int CastwellFormatPropertyListForTrace(char *buffer, size_t size, bool withValues,
                                       CastwellHandleState *state,
                                       TarnPropertyID firstPropertyID, va_list args)
{
   if (buffer == nullptr || size == 0) {
      return 0;
   }
   std::string text;
   char item[512];
   for (TarnPropertyID id = firstPropertyID; id > 0; id = va_arg(args, TarnPropertyID)) {
      const char *sep = text.empty() ? "" : ", ";
      const CastwellPropertyDefinition *d = CastwellFindPropertyDefinition(state, id);
      if (d == nullptr || d->propertyType < 1 || d->propertyType > 7) {
         snprintf(item, sizeof item, "%sBAD_PROPERTY, ???", sep);
         text += item;
         break;
      }
      /* Secrets and blobs never reach the trace. */
      bool hide = !withValues || (d->flags & CASTWELL_PROPERTY_FLAG_SENSITIVE) != 0;
      switch (d->propertyType) {
      case TARN_PROPERTYTYPE_INTEGER:
      case TARN_PROPERTYTYPE_HANDLE:
      case TARN_PROPERTYTYPE_BOOL: {
         int v = va_arg(args, int);
         if (hide) {
            snprintf(item, sizeof item, "%s%s, ...", sep, d->name);
         } else if (d->propertyType == TARN_PROPERTYTYPE_BOOL) {
            snprintf(item, sizeof item, "%s%s, %s", sep, d->name, v != 0 ? "true" : "false");
         } else {
            snprintf(item, sizeof item, "%s%s, %d", sep, d->name, v);
         }
         break;
      }
      case TARN_PROPERTYTYPE_STRING: {
         const char *v = va_arg(args, const char *);
         if (hide) {
            snprintf(item, sizeof item, "%s%s, ...", sep, d->name);
         } else {
            snprintf(item, sizeof item, "%s%s, %s", sep, d->name, v != nullptr ? v : "(null)");
         }
         break;
      }
      case TARN_PROPERTYTYPE_INT64: {
         int64_t v = va_arg(args, int64_t);
         if (hide) {
            snprintf(item, sizeof item, "%s%s, ...", sep, d->name);
         } else {
            snprintf(item, sizeof item, "%s%s, %ld", sep, d->name, (long)v);
         }
         break;
      }
      case TARN_PROPERTYTYPE_POINTER: {
         void *v = va_arg(args, void *);
         if (hide) {
            snprintf(item, sizeof item, "%s%s, ...", sep, d->name);
         } else {
            snprintf(item, sizeof item, "%s%s, %p", sep, d->name, v);
         }
         break;
      }
      default:   /* blob */
         (void)va_arg(args, int32_t);
         (void)va_arg(args, const void *);
         snprintf(item, sizeof item, "%s%s, ...", sep, d->name);
         break;
      }
      text += item;
   }
   size_t n = text.size() < size - 1 ? text.size() : size - 1;
   memcpy(buffer, text.data(), n);
   buffer[n] = '\0';
   return (int)n;
}

}  // extern "C"
