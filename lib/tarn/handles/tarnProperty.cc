/*
 * Property definitions and typed properties (tarnProperty.h).
 *
 * Values live where their definition's storageType says: the handle's
 * property cache, the VM's tree (read through the handle's context, written
 * under its request node), the type's own slots, or nowhere.  Values of the
 * object's XML document (storage type 1: integers, bools and int64 as
 * integer values, strings and blobs (Base64 text) as string values).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>

#include "tarn/vm/tarnDevice.h"
#include "tarn/handles/tarnProperty.h"
#include "file/file.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "core/base64.h"
#include "core/safeAlloc.h"
#include "vmdb/vmdb.h"

namespace {

// Reads and writes typed properties of a handle by finding the property's definition and acting on
// its storage type. Definitions come from an index over constant tables, built once and then read
// without a lock. A read or write tries the property list and the cache first, then the XML
// document, the tree or the type's slot. Calls that take several properties lock the handle once
// and pass each definition they find to the same typed code. Integers written to the tree are also
// remembered on the handle, so that later reads return them.
constexpr size_t VMDB_BLOB_MAX = 2048;

/*
 * The first record of each id of every table of the list of all tables,
 * and of each handle type's table searched together with the global one,
 * in one open-addressed hash, built at first use and only read afterwards.  Tables
 * are numbered: 0-48 in list order, then one per handle-type table.
 */
class TableIndex {
public:
   static constexpr uint32_t LISTED = CASTWELL_PROPERTY_TABLE_COUNT;
   // Serves as "no such table". No rows are added under this number, so a lookup with it ends at a
   // free slot and gives null.
   static constexpr uint32_t NONE = 0xffff;

   // The order of the loops matters: Listed needs the list part of tables_ to be filled, and the
   // direct arrays are copied out of the finished hash.
   TableIndex()
   {
      for (uint32_t t = 0; t < LISTED; t++) {
         tables_[t] = castwellAllPropertyTables[t];
         Add(t, tables_[t]);
      }
      for (uint32_t k = 0; k < TYPE_TABLES; k++) {
         tables_[LISTED + k] = TypeTable(k);
         Add(LISTED + k, TypeTable(k));
         // Added after the type's own rows under the same number. Add keeps the first record of an
         // id, so a type's definition wins over the global one.
         Add(LISTED + k, castwellGlobalProperties);
      }
      for (uint32_t t = 0; t < LISTED; t++) {
         // An id that occurs in several tables keeps the record of the table that comes first in
         // the list.
         Add(ALL, tables_[t]);
      }
      global_ = Listed(castwellGlobalProperties);
      for (uint32_t k = 0; k < TYPE_TABLES; k++) {
         // Starts at 1 because 0 marks the end of a table and is no property id; entry 0 stays
         // null.
         for (uint32_t id = 1; id < DIRECT; id++) {
            direct_[k][id] = Hashed(LISTED + k, id);
         }
      }
   }

   /* Every table of the list, in order, as one. */
   static constexpr uint32_t ALL = LISTED + 7;
   // The number of the global table within the list, used when a handle has no type table.
   uint32_t Global() const { return global_; }

   /* The number of a table of the list, or NONE. */
   uint32_t Listed(const CastwellPropertyDefinition *table) const
   {
      // Compares table addresses, not contents, so a copy of a table is not recognised.
      for (uint32_t t = 0; t < LISTED; t++) {
         if (tables_[t] == table) {
            return t;
         }
      }
      return NONE;
   }

   /* The number of a handle type's table searched with the global one. */
   uint32_t WithGlobal(const CastwellPropertyDefinition *table) const
   {
      for (uint32_t k = 0; k < TYPE_TABLES; k++) {
         if (tables_[LISTED + k] == table) {
            return LISTED + k;
         }
      }
      return NONE;
   }

   // Type tables answer ids below 512 with one array access; listed tables, ALL and larger ids go
   // through the hash. Both ways give the same record, since the arrays were filled from the hash.
   const CastwellPropertyDefinition *Find(uint32_t number, uint32_t id) const
   {
      if (number >= LISTED && number < LISTED + TYPE_TABLES && id < DIRECT) {
         return direct_[number - LISTED][id];
      }
      return Hashed(number, id);
   }

private:
   const CastwellPropertyDefinition *Hashed(uint32_t number, uint32_t id) const
   {
      // Id 0 would make table 0's key equal to the free mark, and an id above 0xffff would spill
      // into the table number. A negative property id cast to unsigned is also stopped here.
      if (id == 0 || id > 0xffff) {
         return nullptr;
      }
      // The table number sits above the 16 id bits: table 50 with id 7 gives 0x00320007, so the
      // same id in two tables makes two keys.
      uint32_t key = number << 16 | id;
      // Linear probing with wrap-around by the mask: after slot 4095 comes slot 0. The loop ends
      // only at the key or at a free slot, so the hash must never become full.
      for (uint32_t h = Hash(key);; h = (h + 1) & (SIZE - 1)) {
         const Slot &s = slots_[h];
         if (s.key == key) {
            return Record(s);
         }
         if (s.key == 0) {
            return nullptr;
         }
      }
   }

private:
   // The mask SIZE - 1 needs a power of two, and Hash yields exactly 12 bits for it. Change both
   // together if the tables outgrow this size.
   static constexpr uint32_t SIZE = 4096;   /* a power of two, over twice the keys */
   // Must match the number of entries in TypeTable and the 7 in ALL; ALL is the first number after
   // the type tables.
   static constexpr uint32_t TYPE_TABLES = 7;
   struct Slot {
      uint32_t key;         /* number << 16 | id; 0 free */
      const CastwellPropertyDefinition *record;
   };
   /* The low ids of the handle types' tables (with the global one), by id:
    * the ids every handle has and most VM ids. */
   static constexpr uint32_t DIRECT = 512;
   // Ids from 0 to 511 for each type table, so the common lookups need no hashing or probing.
   const CastwellPropertyDefinition *direct_[TYPE_TABLES][DIRECT] = {};
   Slot slots_[SIZE] = {};
   const CastwellPropertyDefinition *tables_[LISTED + TYPE_TABLES] = {};
   uint32_t global_ = NONE;

   static const CastwellPropertyDefinition *TypeTable(uint32_t k)
   {
      static const CastwellPropertyDefinition *const typeTables[TYPE_TABLES] = {
         castwellHostProperties,       castwellVmProperties,   castwellVmTeamProperties,
         castwellLanSegmentProperties, castwellJobProperties,  castwellSnapshotProperties,
         castwellClientMetadataProperties};
      return typeTables[k];
   }

   // Multiplies and keeps the top 12 bits, which gives a slot from 0 to 4095. Key 1, for example,
   // lands in slot 0x9e3, which is 2531.
   static uint32_t Hash(uint32_t key) { return (key * 0x9e3779b1u) >> (32 - 12); }

   const CastwellPropertyDefinition *Record(const Slot &s) const
   {
      return s.record;
   }

   /* Adds the rows of a table under a number; the first record of an id stays. */
   void Add(uint32_t number, const CastwellPropertyDefinition *table)
   {
         // Tables end with a row whose id is 0; a table without that row would be read past its
         // end.
         for (const CastwellPropertyDefinition *d = table; d->propertyID != 0; d++) {
         uint32_t key = number << 16 | d->propertyID;
         uint32_t h = Hash(key);
         // Stops at a free slot or at the same key. In the second case nothing is stored, which is
         // how the first record of an id is kept.
         while (slots_[h].key != 0 && slots_[h].key != key) {
            h = (h + 1) & (SIZE - 1);
         }
         if (slots_[h].key == 0) {
            slots_[h] = Slot{key, d};
         }
      }
   }
};

/* Built when the library loads: the tables it reads are constants. */
const TableIndex tableIndex;

inline const TableIndex &Index()
{
   return tableIndex;
}

// Fallback for tables that are not in the index. It walks row by row and, like the index, returns
// the first match.
const CastwellPropertyDefinition *Scan(const CastwellPropertyDefinition *table, uint32_t id)
{
   for (const CastwellPropertyDefinition *d = table; d->propertyID != 0; d++) {
      if (d->propertyID == id) {
         return d;
      }
   }
   return nullptr;
}

/* The first record of the id in the table, or NULL. */
const CastwellPropertyDefinition *FirstOf(const CastwellPropertyDefinition *table, uint32_t id)
{
   if (table == nullptr) {
      return nullptr;
   }
   const TableIndex &index = Index();
   uint32_t number = index.Listed(table);
   // The list number is looked up first because keys are made from it; an unlisted table still
   // works, only more slowly.
   return number != TableIndex::NONE ? index.Find(number, id) : Scan(table, id);
}

const CastwellPropertyDefinition *GlobalTable()
{
   return castwellGlobalProperties;
}

/* The first record of the id in a handle's table, else in the global one. */
inline __attribute__((always_inline)) const CastwellPropertyDefinition *
TypeThenGlobal(const CastwellPropertyDefinition *table, uint32_t id)
{
   // Three cases: no type table means global only, an indexed type table answers both in one
   // lookup, and any other table is tried first with the global one after it.
   const TableIndex &index = Index();
   if (table == nullptr) {
      return index.Find(index.Global(), id);
   }
   uint32_t number = index.WithGlobal(table);
   if (number != TableIndex::NONE) {
      return index.Find(number, id);
   }
   const CastwellPropertyDefinition *d = FirstOf(table, id);
   return d != nullptr ? d : FirstOf(GlobalTable(), id);
}

bool IsPropertyList(const CastwellHandleState *s)
{
   return s->handleType == TARN_HANDLETYPE_PROPERTY_LIST;
}

TarnPropertyList *ListOf(CastwellHandleState *s)
{
   // Valid only after IsPropertyList said yes; for other types typeObject points to something
   // else.
   return static_cast<TarnPropertyList *>(s->typeObject);
}

const CastwellHandleTypeRecord *RecordOf(const CastwellHandleState *s)
{
   return CastwellGetHandleTypeRecord(s->handleType);
}

bool DevicePaths(const CastwellHandleState *s)
{
   // Types with this flag keep their tree values below a device or backing node. A type without a
   // record counts as not having it.
   const CastwellHandleTypeRecord *r = RecordOf(s);
   return r != nullptr && (r->flags & CASTWELL_TYPE_FLAG_DEVICE_PATHS) != 0;
}

bool InCache(const CastwellHandleState *s, const CastwellPropertyDefinition *d)
{
   // Storage types are tested as bits, so cachedStorageTypes can name several of them. A match
   // sends both reads and writes to the cache in place of the real store.
   return (d->storageType & s->cachedStorageTypes) != 0;
}

/* The handle's lock for a scope; none when the caller holds it already. */
class Locked {
public:
   // With take false the object holds null and does nothing at either end. Reads pass false when
   // their definition was handed in, which means the caller already holds the lock.
   explicit Locked(CastwellHandleState *s, bool take = true) : s_(take ? s : nullptr)
   {
      /* A read inside one that holds the lock takes none: no call at all. */
      if (s_ != nullptr) {
         CastwellSDKLockHandleState(s_);
      }
   }
   ~Locked()
   {
      if (s_ != nullptr) {
         CastwellSDKUnlockHandleState(s_);
      }
   }
   // A copy would unlock the handle a second time when it goes out of scope.
   Locked(const Locked &) = delete;
   Locked &operator=(const Locked &) = delete;

private:
   CastwellHandleState *s_;
};

/* A path that fits the tree's 253 characters, joined from parts. */
bool FitsTree(const char *a, const char *b = nullptr)
{
   // A null part counts as length 0, so callers can pass an optional path without testing it.
   size_t length = (a != nullptr ? strlen(a) : 0) + (b != nullptr ? strlen(b) : 0);
   return length <= VMDB_PATH_MAX;
}

TarnError VmdbReadError(int ret)
{
   // Only a missing value is told apart. Callers treat "not found" as normal and do not log it;
   // all other failures become one tree error.
   return ret == VMDB_E_NOVALUE ? TARN_E_NOT_FOUND : TARN_E_VMDB;
}

/* Whether the VM counts as not mounted for reads of the tree. */
bool NotMounted(CastwellHandleState *s)
{
   if (s->vmdbCtx == nullptr) {
      return true;
   }
   // The whole mask is compared, so every bit of the option has to be set before the extra node
   // test is made, and it is made for VM handles only.
   if ((CastwellGetConnectOptions() & CASTWELL_CONNECT_CHECK_VM_NODE) ==
          CASTWELL_CONNECT_CHECK_VM_NODE &&
       s->handleType == TARN_HANDLETYPE_VM) {
      if (s->vmdbPath == nullptr || !FitsTree(s->vmdbPath)) {
         return true;
      }
      // Vmdb_Exists gives 0 when the node is there, so any other result, errors included, counts
      // as not mounted.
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
      // The configuration file can stand in only if the definition allows it and the type has a
      // slot to read it through; without either the read fails as not mounted.
      if ((d->flags & CASTWELL_PROPERTY_FLAG_CONFIG_FILE) != 0 && hasSlot) {
         TarnError err = Tarn_ReadConfigFile(s);
         if (err != TARN_OK) {
            return err;
         }
         *useSlot = true;
         // With useSlot set the caller must go to the type's slot and must not touch the tree. The
         // readPath test below is skipped on purpose in this case.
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
   // Also sets the current path of the context, which is why the reads that follow can pass the
   // bare readPath.
   TarnError err = CastwellSelectPropertyVmdbCtx(s, d->readPath, ctx);
   if (err != TARN_OK) {
      return err;
   }
   if (!FitsTree(s->vmdbPath, d->readPath)) {
      return TARN_E_VMDB;
   }
   // Taking the lock is the last step, so an error return never leaves it held. On success the
   // caller must pass ctxLocked to EndVmdbRead after the read.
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
   // On useSlot this returns OK without setting ctx, so callers have to look at useSlot before
   // they use the context.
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
   // Climbs from a device or backing handle to the VM that owns it, since the search path and the
   // configuration file belong to the VM.
   CastwellHandleState *vm = s;
   while (vm != nullptr && vm->handleType != TARN_HANDLETYPE_VM) {
      vm = vm->parent;
   }
   // Without a VM, a context or a name there is nothing to resolve, and the value stays as it was
   // read. This is not an error.
   if (vm == nullptr || vm->vmdbCtx == nullptr || *value == nullptr) {
      return TARN_OK;
   }
   if (vm->vmdbPath == nullptr || !FitsTree(vm->vmdbPath, "/tqx/cfgState/val/opt/fileSearchPath")) {
      return TARN_E_VMDB;
   }
   // The read below uses a path relative to the VM's node, so the current path has to be set
   // first; the caller's read left it on the handle's own node.
   if (Vmdb_SetCurrentPath(vm->vmdbCtx, vm->vmdbPath) < 0) {
      return TARN_E_VMDB;
   }
   char *searchPath = nullptr;
   int ret = Vmdb_AllocGet(vm->vmdbCtx, nullptr, "tqx/cfgState/val/opt/fileSearchPath",
                           &searchPath);
   if (ret < 0) {
      return VmdbReadError(ret);
   }
   // A full path is kept as it is, and so is any name when the search path is empty or the VM has
   // no configuration file.
   if (!File_IsFullPath(*value) && searchPath != nullptr && *searchPath != '\0' &&
       vm->configPath != nullptr) {
      char *directory = nullptr;
      char *base = nullptr;
      File_GetPathName(vm->configPath, &directory, &base);
      char *found = nullptr;
      // The value is replaced only by a file that was really found; otherwise the caller gets the
      // name as stored. The old string is freed before the new one takes its place.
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
   // Reached for a storage type that the switch of the caller does not handle, that is, when a
   // definition table holds a value this code does not know.
   Log("%s() wants to assert, propertyID %d, storageType %d\n", function, (int)d->propertyID,
       (int)d->storageType);
   return TARN_E_FAIL;
}

/* After a read from a type's slot: errors other than TARN_E_NOT_FOUND are logged. */
TarnError SlotResult(TarnError err, const char *function, TarnPropertyID id)
{
   // Only the code part of the error is compared, so a "not found" that carries further detail is
   // also kept out of the log. The error itself is returned unchanged.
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
   // A missing request node means that the handle is not set up for changes, so the write is
   // refused before the tree is touched.
   if (s->setCfgStatePath == nullptr) {
      return TARN_E_NOT_A_WORKING_COPY;
   }
   if (!FitsTree(s->setCfgStatePath, *path)) {
      return TARN_E_VMDB;
   }
   if (Vmdb_SetCurrentPath(s->workingVmdbCtx, s->setCfgStatePath) < 0) {
      return TARN_E_VMDB;
   }
   // For these types the current path is moved on to the node of the device or backing, which
   // depends on the property; the common path set above is only the start.
   if (DevicePaths(s)) {
      return CastwellSetDeviceOrBackingVMDBPathForSetCfgState(s, (int32_t)d->propertyID);
   }
   // A device value needs the class of its node as well. The class is taken from the path itself
   // and written before the value, which the caller writes after this returns.
   const char *dev = strstr(*path, "val/dev/");
   const char *cls = dev != nullptr ? strstr(dev, "/class") : nullptr;
   if (cls != nullptr) {
      /* "in/val/dev/#_vcpu/class/vcpu/num": the node ".../class" is "vcpu". */
      std::string node(*path, (size_t)(cls - *path) + strlen("/class"));
      // In the example "/class" starts at offset 17, so node has 23 characters. What remains is
      // "/vcpu/num"; the slash is skipped and the text up to the next slash, "vcpu", becomes the
      // class value.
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
   // Any result from 0 up is a success; the typed setters share this mapping, so a failed tree
   // write looks the same for each type.
   if (ret >= 0) {
      return TARN_OK;
   }
   return ret == VMDB_E_NOVALUE ? TARN_E_NOT_FOUND : TARN_E_VMDB;
}

// Remembers an integer written to the request node, because reads take the value from the VM's
// state, where the change is not seen yet. GetScalar asks ChangedInt before it goes to the tree.
void RecordChangedInt(CastwellHandleState *s, TarnPropertyID id, int32_t value)
{
   CastwellIntArray *ids = &s->changedIntIds;
   CastwellIntArray *values = &s->changedIntValues;
   for (size_t i = 0; i < ids->count; i++) {
      // A second write of the same id replaces the value in place, so each id occurs once and the
      // last write counts.
      if (ids->items[i] == id) {
         values->items[i] = value;
         return;
      }
   }
   // The two arrays run in parallel and grow together: capacity goes 0, 4, 8, 16, so the fifth
   // different id finds count and capacity both 4 and doubles them to 8.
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
   // A linear search is enough to find the one entry of an id; the value sits at the same index in
   // the second array.
   for (size_t i = 0; i < s->changedIntIds.count; i++) {
      if (s->changedIntIds.items[i] == id) {
         *value = s->changedIntValues.items[i];
         return true;
      }
   }
   return false;
}

// The text is allocated and the caller frees it; null means the encoding failed.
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
                    const CastwellPropertyDefinition *known,
                    const CastwellPropertyDefinition **d, bool *done, Answer answer)
{
   *done = false;
   *d = known;
   // A definition passed in is used as it is and its type is not checked again, because the caller
   // chose the typed read from that very definition.
   TarnError err =
      known != nullptr ? (TarnError)TARN_OK : CastwellSDKGetHandleTypeForProperty(s, id, type, d);
   if (err != TARN_OK) {
      return err;
   }
   // Tested before d is used: for a property list the lookup succeeds with a null definition,
   // since a list can hold any id.
   if (IsPropertyList(s)) {
      *done = true;
      return answer(ListOf(s), false);
   }
   if (*d != nullptr && InCache(s, *d)) {
      *done = true;
      // The cache has the same form as a property list, so one answer function serves both; the
      // flag only tells it which of the two it reads.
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
   // An unknown id is reported as OK with a null out, so that the caller can go on to another
   // table. Only a known id of the wrong type is an error.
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
   // The override table comes first and ends the search when it has the id, whether the type fits
   // or not. An id it lacks falls through to the type's own table.
   if (r != nullptr && r->overrideProperties != nullptr) {
      TarnError err =
         CastwellSearchPropertyDefinitions(r->overrideProperties, propertyID, propertyType, out);
      if (err != TARN_OK || *out != nullptr) {
         return err;
      }
   }
   const CastwellPropertyDefinition *d =
      TypeThenGlobal(state->typeProperties, (uint32_t)propertyID);
   if (d != nullptr) {
      // The type is compared only after the record was chosen. A type table entry of the wrong
      // type is an error, and the global table is not tried as a second chance.
      if (d->propertyType != propertyType) {
         return TARN_LOG_ERROR(TARN_E_TYPE_MISMATCH, "expected type %d, found %d. propId %d.",
                               (int)propertyType, (int)d->propertyType, (int)propertyID);
      }
      *out = d;
      return TARN_OK;
   }
   return TARN_LOG_ERROR(TARN_E_UNRECOGNIZED_PROPERTY,
                         "property. propertyID = %d, propertyType = %d\n", (int)propertyID,
                         (int)propertyType);
}

// Finds a record by id alone, for callers that learn the value's type from it. It does not look at
// the override table and returns null without logging.
const CastwellPropertyDefinition *CastwellFindPropertyDefinition(CastwellHandleState *state,
                                                                 TarnPropertyID propertyID)
{
   // Without a handle, or for a property list, no single table applies, so the whole list is
   // searched in order.
   if (state == nullptr || IsPropertyList(state)) {
      return Index().Find(TableIndex::ALL, (uint32_t)propertyID);
   }
   return TypeThenGlobal(state->typeProperties, (uint32_t)propertyID);
}

TarnError Tarn_GetPropertyType(TarnHandle handle, TarnPropertyID propertyID,
                               uint32_t *propertyType)
{
   if (propertyType == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *propertyType = 0;
   CastwellHandleState *s = nullptr;
   // Handle 0 is allowed and asks about the property in general; any other handle must exist.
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

// Decides if a handle may be changed at all. The order counts: free-form handle types pass first,
// then working copies are judged by their options, and the definition's flag matters only for
// handles that are neither.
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
      // A read only working copy refuses even properties flagged for any handle, since that flag
      // is tested further down.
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

// Picks the context for a tree read and moves it to the handle's node. Callers read with relative
// paths straight afterwards, so nothing else may change the current path in between.
TarnError CastwellSelectPropertyVmdbCtx(CastwellHandleState *state, const char *readPath,
                                        VmdbCtx **ctx)
{
   VmdbCtx *c = state->vmdbCtx;
   if (state->isWorkingCopy && state->workingVmdbCtx != nullptr) {
      // The working context is chosen only if the path being read lies under the request node,
      // seen from the parent's path, the handle's or the property's. Other reads of a working copy
      // stay on the ordinary context.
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
   // The parent's path is set first and the handle's own after it, so the handle's node is the
   // current one at the end. Either may be null and is then left out.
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

static TarnError GetStringWith(CastwellHandleState *s, TarnPropertyID id, char **value,
                                const CastwellPropertyDefinition *known)
{
   static const char *fn = "CastwellGetStringProperty";
   *value = nullptr;
   // Locks only when no definition was passed in. Tarn_GetPropertiesImpl passes one and already
   // holds the lock for its whole list.
   Locked l(s, known == nullptr);
   const CastwellPropertyDefinition *d;
   bool done;
   TarnError err = BeginRead(s, id, TARN_PROPERTYTYPE_STRING, known, &d, &done,
                             [&](TarnPropertyList *list, bool cache) {
                                TarnError e = TarnPropertyList_GetString(list, id, 0, value);
                                if (e != TARN_OK) {
                                   Log(cache ? "%s: Unable to read property %d from the property cache.\n"
                                             : "%s: Unable to read property %d from a property list.\n",
                                       fn, (int)id);
                                }
                                return e;
                             });
   // Covers errors and answers from a list or the cache. Past this point d is not null, because
   // only a property list can succeed without a definition.
   if (err != TARN_OK || done) {
      return err;
   }
   switch (d->storageType) {
   case CASTWELL_STORAGE_XML:
      if (s->xmlFile == nullptr) {
         return TARN_E_NOT_FOUND;   /* a handle without a document has no values */
      }
      err = CastwellFile_GetStringValueCopy(s->xmlFile, s->xmlGroup, d->readPath, 0, value);
      if (err != TARN_OK && err != TARN_E_NOT_FOUND) {
         Log("%s: Unable to read property %d from the XML file.\n", fn, (int)id);
      }
      return err;
   case CASTWELL_STORAGE_HOOK:
      if (s->ops->GetStringProperty == nullptr) {
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      return SlotResult(s->ops->GetStringProperty(s, id, value), fn, id);
   case CASTWELL_STORAGE_VMDB: {
      bool useSlot, ctxLocked;
      VmdbCtx *ctx = nullptr;
      // Whether the type has a string slot is passed along, as it decides if the configuration
      // file may replace an unmounted tree.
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
      // Released before any result is looked at, so no return below can leave the context locked.
      EndVmdbRead(s, ctxLocked);
      if (ret < 0) {
         return VmdbReadError(ret);
      }
      *value = text != nullptr ? text : Util_SafeStrdup("");
      // This one property is stored as a file name that may be relative, so it is turned into a
      // usable path before the caller gets it.
      if (id == TARN_PROPERTY_DEVICE_HOST_FILE) {
         err = ResolveHostFile(s, value);
         if (err != TARN_OK) {
            // An error must not come with a string the caller would have to free, so the text
            // already read is dropped.
            free(*value);
            *value = nullptr;
         }
      }
      return err;
   }
   case CASTWELL_STORAGE_NONE:
      // Such a property has no value anywhere. The read succeeds and returns the null set at the
      // start; the other typed reads do the same with their zero value.
      return TARN_OK;
   default:
      return UnsupportedStorage(fn, d);
   }
}

}  // extern "C"

/* The reads of one fixed-size value share their shape. */
template <typename T, typename ListGet, typename SlotFn, typename VmdbGet>
TarnError GetScalar(const char *fn, CastwellHandleState *s, TarnPropertyID id, uint32_t type,
                    const CastwellPropertyDefinition *known, T *value, ListGet listGet,
                    SlotFn slot, VmdbGet vmdbGet)
{
   *value = T{};
   Locked l(s, known == nullptr);
   const CastwellPropertyDefinition *d;
   bool done;
   TarnError err = BeginRead(s, id, type, known, &d, &done, [&](TarnPropertyList *list, bool) {
      return listGet(list, value);
   });
   if (err != TARN_OK || done) {
      return err;
   }
   switch (d->storageType) {
   case CASTWELL_STORAGE_XML: {
      if (s->xmlFile == nullptr) {
         return TARN_E_NOT_FOUND;   /* a handle without a document has no values */
      }
      int32_t number = 0;
      err = CastwellFile_GetIntegerValue(s->xmlFile, s->xmlGroup, d->readPath, 0, &number);
      if (err != TARN_OK) {
         if (err != TARN_E_NOT_FOUND) {
            Log("%s: Unable to read property %d from the XML file.\n", fn, (int)id);
         }
         return err;
      }
      // The document knows only integers here. A bool is true for any number but 0, so a stored 2
      // reads as true and not only a stored 1.
      if constexpr (std::is_same_v<T, bool>) {
         *value = number != 0;
      } else {
         *value = (T)number;
      }
      return TARN_OK;
   }
   case CASTWELL_STORAGE_HOOK:
      if constexpr (std::is_same_v<T, int64_t>) {
         // The user context is kept in the handle state for all types, so it is answered before
         // the slot test and works for types without an int64 slot.
         if (id == TARN_PROPERTY_USER_CONTEXT) {   /* the core answers it */
            *value = s->userContext;
            return TARN_OK;
         }
      }
      if (slot == nullptr) {
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      return SlotResult(slot(s, id, value), fn, id);
   case CASTWELL_STORAGE_VMDB: {
      bool useSlot, ctxLocked;
      VmdbCtx *ctx = nullptr;
      // The two steps of PrepareVmdbRead are taken apart here, so that a changed integer can be
      // answered between them without choosing or locking a context.
      err = MountCheck(s, d, slot != nullptr, &useSlot);
      if (err != TARN_OK) {
         return err;
      }
      if (useSlot) {
         return SlotResult(slot(s, id, value), fn, id);
      }
      // Compiled only for four-byte values, so bool and int64 reads never ask for remembered
      // integers. The copy avoids a conversion that would not suit each T.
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

static TarnError GetIntegerWith(CastwellHandleState *s, TarnPropertyID id, int32_t *value,
                                const CastwellPropertyDefinition *known)
{
   return GetScalar(
      "CastwellGetIntegerProperty", s, id, TARN_PROPERTYTYPE_INTEGER, known, value,
      [&](TarnPropertyList *list, int32_t *v) { return TarnPropertyList_GetInteger(list, id, 0, v); },
      s->ops->GetIntegerProperty,
      [](VmdbCtx *ctx, const CastwellPropertyDefinition *d, int32_t *v) {
         return Vmdb_GetInt(ctx, d->readPath, v);
      });
}

static TarnError GetBoolWith(CastwellHandleState *s, TarnPropertyID id, bool *value,
                                const CastwellPropertyDefinition *known)
{
   return GetScalar(
      "CastwellGetBoolProperty", s, id, TARN_PROPERTYTYPE_BOOL, known, value,
      [&](TarnPropertyList *list, bool *v) { return TarnPropertyList_GetBool(list, id, 0, v); },
      s->ops->GetBoolProperty,
      [](VmdbCtx *ctx, const CastwellPropertyDefinition *d, bool *v) {
         // A missing value is common enough to be hard to trace, so the current path is logged
         // with the property. The error is still passed on and mapped by GetScalar.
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

static TarnError GetInt64With(CastwellHandleState *s, TarnPropertyID id, int64_t *value,
                                const CastwellPropertyDefinition *known)
{
   return GetScalar(
      "CastwellGetInt64Property", s, id, TARN_PROPERTYTYPE_INT64, known, value,
      [&](TarnPropertyList *list, int64_t *v) { return TarnPropertyList_GetInt64(list, id, 0, v); },
      s->ops->GetInt64Property,
      [](VmdbCtx *ctx, const CastwellPropertyDefinition *d, int64_t *v) {
         return Vmdb_GetInt64(ctx, d->readPath, v);
      });
}

static TarnError GetHandleWith(CastwellHandleState *s, TarnPropertyID id, TarnHandle *value,
                                const CastwellPropertyDefinition *known)
{
   static const char *fn = "CastwellGetHandleProperty";
   *value = 0;
   Locked l(s, known == nullptr);
   const CastwellPropertyDefinition *d;
   bool done;
   TarnError err = BeginRead(s, id, TARN_PROPERTYTYPE_HANDLE, known, &d, &done,
                             [&](TarnPropertyList *list, bool) {
                                return TarnPropertyList_GetHandle(list, id, 0, value);
                             });
   if (err != TARN_OK || done) {
      return err;
   }
   switch (d->storageType) {
   case CASTWELL_STORAGE_HOOK:
      if (id == TARN_PROPERTY_META_DATA_CONTAINER) {
         // Types without a container leave metadataHandle at 0, which gives an error of its own
         // and not an empty handle with success.
         if (s->metadataHandle == 0) {
            return TARN_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
         }
         // The caller receives a reference of its own and must release it; the handle keeps the
         // one it had.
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
   // Handles have no form in the document or the tree, so a definition that says so is refused.
   // SetCommon refuses the same through pointerLike.
   case CASTWELL_STORAGE_XML:
   case CASTWELL_STORAGE_VMDB:
      return TARN_E_FAIL;
   default:
      return UnsupportedStorage(fn, d);
   }
}

static TarnError GetPtrWith(CastwellHandleState *s, TarnPropertyID id, void **value,
                                const CastwellPropertyDefinition *known)
{
   static const char *fn = "CastwellGetPtrProperty";
   *value = nullptr;
   Locked l(s, known == nullptr);
   const CastwellPropertyDefinition *d;
   bool done;
   TarnError err = BeginRead(s, id, TARN_PROPERTYTYPE_POINTER, known, &d, &done,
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
   // A pointer means something only inside this process and is therefore never read from a
   // document or the tree.
   case CASTWELL_STORAGE_XML:
   case CASTWELL_STORAGE_VMDB:
      return TARN_E_FAIL;
   default:
      return UnsupportedStorage(fn, d);
   }
}

static TarnError GetBlobWith(CastwellHandleState *s, TarnPropertyID id, int32_t *length,
                             uint8_t **data, const CastwellPropertyDefinition *known)
{
   static const char *fn = "CastwellGetBlobProperty";
   *length = 0;
   *data = nullptr;
   Locked l(s, known == nullptr);
   const CastwellPropertyDefinition *d;
   bool done;
   TarnError err = BeginRead(s, id, TARN_PROPERTYTYPE_BLOB, known, &d, &done,
                             [&](TarnPropertyList *list, bool) {
                                // The list reports the size through an int, so it goes through a
                                // local variable and is stored for the caller even if the read
                                // failed.
                                int size = 0;
                                TarnError e = TarnPropertyList_GetBlob(list, id, 0, &size, data);
                                *length = size;
                                return e;
                             });
   if (err != TARN_OK || done) {
      return err;
   }
   switch (d->storageType) {
   case CASTWELL_STORAGE_XML: {
      if (s->xmlFile == nullptr) {
         return TARN_E_NOT_FOUND;   /* a handle without a document has no values */
      }
      char *text = nullptr;
      err = CastwellFile_GetStringValueCopy(s->xmlFile, s->xmlGroup, d->readPath, 0, &text);
      if (err != TARN_OK) {
         if (err != TARN_E_NOT_FOUND) {
            Log("%s: Unable to read property %d from the XML file.\n", fn, (int)id);
         }
         return err;
      }
      uint8_t *bytes = nullptr;
      size_t size = 0;
      // The copy of the text is freed right after decoding, before the result is tested, so both
      // outcomes free it. The decoded bytes pass to the caller.
      bool ok = Base64_EasyDecode(text, &bytes, &size);
      free(text);
      if (!ok) {
         return TARN_E_FAIL;
      }
      *data = bytes;
      *length = (int32_t)size;
      return TARN_OK;
   }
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
      // The tree read needs a buffer of fixed size, so the value goes to the stack first and is
      // then copied to an allocation of its exact size. On entry size holds the room, on return
      // the bytes used.
      uint8_t buffer[VMDB_BLOB_MAX];
      uint32_t size = sizeof buffer;
      int ret = Vmdb_GetBinary(ctx, d->readPath, buffer, &size);
      EndVmdbRead(s, ctxLocked);
      if (ret < 0) {
         return VmdbReadError(ret);
      }
      // An empty value leaves data null and length 0 with success, so callers must not take null
      // for an error.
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

TarnError CastwellGetStringProperty(CastwellHandleState *s, TarnPropertyID id, char **value)
{
   // The null definition makes the read lock the handle and look the property up itself. The other
   // public typed reads below do the same.
   return GetStringWith(s, id, value, nullptr);
}

TarnError CastwellGetIntegerProperty(CastwellHandleState *s, TarnPropertyID id, int32_t *value)
{
   return GetIntegerWith(s, id, value, nullptr);
}

TarnError CastwellGetBoolProperty(CastwellHandleState *s, TarnPropertyID id, bool *value)
{
   return GetBoolWith(s, id, value, nullptr);
}

TarnError CastwellGetHandleProperty(CastwellHandleState *s, TarnPropertyID id, TarnHandle *value)
{
   return GetHandleWith(s, id, value, nullptr);
}

TarnError CastwellGetInt64Property(CastwellHandleState *s, TarnPropertyID id, int64_t *value)
{
   return GetInt64With(s, id, value, nullptr);
}

TarnError CastwellGetBlobProperty(CastwellHandleState *s, TarnPropertyID id, int32_t *length,
                                  uint8_t **data)
{
   return GetBlobWith(s, id, length, data, nullptr);
}

TarnError CastwellGetPtrProperty(CastwellHandleState *s, TarnPropertyID id, void **value)
{
   return GetPtrWith(s, id, value, nullptr);
}

/* ---- Typed writes ---- */

}  // extern "C"

/* The shared part of every write: the list, the cache, the document and
 * the tree; *done when one of them took the value. */
template <typename ListSet, typename VmdbSet, typename XmlSet>
TarnError SetCommon(CastwellHandleState *s, const CastwellPropertyDefinition *d,
                    bool *done, ListSet listSet, VmdbSet vmdbSet, XmlSet xmlSet,
                    bool pointerLike)
{
   *done = true;
   // Comes before the null test of d: a property list accepts ids that have no definition.
   if (IsPropertyList(s)) {
      return listSet(ListOf(s));
   }
   if (d == nullptr) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   // A cached storage type is written to the cache only; the real store is not touched by this
   // call.
   if (InCache(s, d)) {
      return listSet(&s->propertyCache);
   }
   switch (d->storageType) {
   case CASTWELL_STORAGE_XML:
      // Handles and pointers are turned away before xmlSet is called, as is done for the tree
      // below.
      return pointerLike ? (TarnError)TARN_E_FAIL : xmlSet(d->readPath);
   case CASTWELL_STORAGE_VMDB: {
      if (pointerLike) {
         return TARN_E_FAIL;
      }
      const char *path;
      // Moves the working context to the right node first; vmdbSet then writes with a path
      // relative to it.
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
   // There is no way to clear a string by passing null; it is refused before any store is looked
   // at.
   if (value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   bool done;
   TarnError err = SetCommon(
      s, d, &done,
      [&](TarnPropertyList *list) {
         // The definition may be null for a property list, so it is tested before its flags. A
         // sensitive value goes through a setter of its own in the list or cache.
         return d != nullptr && (d->flags & CASTWELL_PROPERTY_FLAG_SENSITIVE) != 0
                   ? TarnPropertyList_SetStringSensitive(list, id, value)
                   : TarnPropertyList_SetString(list, id, value);
      },
      [&](VmdbCtx *ctx, const char *path) { return VmdbWriteResult(Vmdb_Set(ctx, path, value)); },
      [&](const char *name) { return CastwellFile_SetStringValue(s->xmlFile, s->xmlGroup, name, 0, value); },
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
         // Remembered only after the tree took the value, so a failed write does not change what
         // later reads return.
         if (e == TARN_OK) {
            RecordChangedInt(s, id, value);
         }
         return e;
      },
      [&](const char *name) { return CastwellFile_SetIntegerValue(s->xmlFile, s->xmlGroup, name, 0, value); },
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
      [&](const char *name) { return CastwellFile_SetIntegerValue(s->xmlFile, s->xmlGroup, name, 0, value ? 1 : 0); },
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
      [&](const char *name) { return CastwellFile_SetIntegerValue(s->xmlFile, s->xmlGroup, name, 0, (int32_t)value); },
      false);
   if (done) {
      return err;
   }
   // Mirrors the special case in GetScalar: the value goes into the handle state whatever the
   // type, before the type's slot is considered.
   if (id == TARN_PROPERTY_USER_CONTEXT) {
      s->userContext = value;
      if ((s->flags & CASTWELL_HANDLE_USER_CONTEXT_SET) == 0) {
         s->flags |= CASTWELL_HANDLE_USER_CONTEXT_SET;
      }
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
      [](VmdbCtx *, const char *) { return (TarnError)TARN_E_FAIL; },
      [](const char *) { return (TarnError)TARN_E_FAIL; }, true);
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
      [](VmdbCtx *, const char *) { return (TarnError)TARN_E_FAIL; },
      [](const char *) { return (TarnError)TARN_E_FAIL; }, true);
   if (done) {
      return err;
   }
   return s->ops->SetPtrProperty == nullptr ? (TarnError)TARN_E_UNRECOGNIZED_PROPERTY
                                            : s->ops->SetPtrProperty(s, id, value);
}

TarnError CastwellSetBlobProperty(CastwellHandleState *s, const CastwellPropertyDefinition *d,
                                  TarnPropertyID id, int32_t length, const uint8_t *data)
{
   // A null data pointer is refused even with length 0, so an empty blob needs a valid pointer.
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
         // The value is stored as Base64 text. The text is freed after the write whatever its
         // outcome, and a failed encoding writes nothing.
         char *text = EncodeBlob(length, data);
         if (text == nullptr) {
            return (TarnError)TARN_E_FAIL;
         }
         TarnError e = VmdbWriteResult(Vmdb_Set(ctx, path, text));
         free(text);
         return e;
      },
      [&](const char *name) {
         char *text = EncodeBlob(length, data);
         if (text == nullptr) {
            return (TarnError)TARN_E_FAIL;
         }
         TarnError e = CastwellFile_SetStringValue(s->xmlFile, s->xmlGroup, name, 0, text);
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
   // Held over the whole list, so the values belong together and no other thread can change the
   // handle between two of them.
   Locked l(s);
   // Arguments come as an id followed by its out pointer, and an id of 0 or less ends the list.
   // Without that end mark the loop would read arguments that were never passed.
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
         // Passing d tells the typed read that the lock is held and the definition known, so
         // neither is done twice.
         err = GetIntegerWith(s, id, va_arg(args, int32_t *), d);
         break;
      case TARN_PROPERTYTYPE_STRING:
         what = "Unable to get string property %d.";
         err = GetStringWith(s, id, va_arg(args, char **), d);
         break;
      case TARN_PROPERTYTYPE_BOOL:
         what = "Unable to get bool property %d.";
         err = GetBoolWith(s, id, va_arg(args, bool *), d);
         break;
      case TARN_PROPERTYTYPE_HANDLE:
         what = "Unable to get handle property %d.";
         err = GetHandleWith(s, id, va_arg(args, TarnHandle *), d);
         break;
      case TARN_PROPERTYTYPE_INT64:
         what = "Unable to get int64 property %d.";
         err = GetInt64With(s, id, va_arg(args, int64_t *), d);
         break;
      case TARN_PROPERTYTYPE_BLOB: {
         what = "Unable to get blob property %d.";
         // A blob takes two arguments, first the length and then the data. They are read in
         // separate statements because the order of evaluation of call arguments is not fixed.
         int32_t *length = va_arg(args, int32_t *);
         uint8_t **data = va_arg(args, uint8_t **);
         err = GetBlobWith(s, id, length, data, d);
         break;
      }
      case TARN_PROPERTYTYPE_POINTER:
         what = "Unable to get pointer property %d.";
         err = GetPtrWith(s, id, va_arg(args, void **), d);
         break;
      default:
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      // The first failure ends the call. Values read before it stay with the caller, who still has
      // to free the strings and blobs among them.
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
   // Logs a second time with the handle number, which the inner function's message lacks in this
   // case. A missing value stays quiet here too.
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
   // Properties are written one by one in argument order and nothing is rolled back: if the third
   // of five fails, the first two stay changed.
   for (TarnPropertyID id = firstPropertyID; id > 0; id = va_arg(args, TarnPropertyID)) {
      const CastwellPropertyDefinition *d = CastwellFindPropertyDefinition(s, id);
      if (d == nullptr) {
         return TARN_LOG_ERROR(TARN_E_UNRECOGNIZED_PROPERTY, "property %d", (int)id);
      }
      // Checked for each property, because the answer depends on the definition's flags as well as
      // on the handle.
      TarnError err = TarnCheckPropertyChange(s, d->flags);
      if (err != TARN_OK) {
         return err;
      }
      switch (d->propertyType) {
      case TARN_PROPERTYTYPE_INTEGER:
         // Small types are promoted when passed through an ellipsis, so values are fetched as int
         // here, and the bool below is read as int and compared with 0.
         err = CastwellSetIntegerProperty(s, d, id, va_arg(args, int));
         break;
      case TARN_PROPERTYTYPE_STRING: {
         const char *value = va_arg(args, const char *);
         // Text is checked before it can reach any store. Null passes this test only to be refused
         // by the setter with an argument error.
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
   // The type test also rejects a state that is still in the table but no longer has a type.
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

// Picks the setter from the definition and the value from the list entry. It takes no lock and
// makes no permission check; Tarn_SetPropertiesFromList does both before it calls this.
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
   // Both locks are held for the whole loop, the target's first and then the list's, so the
   // entries cannot change or go away while they are walked.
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
      // The same rule as for single properties applies to each entry, and the loop stops at the
      // first refusal with the earlier entries already set.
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

// Formats "name, value" pairs for a trace line and returns the characters written without the end
// mark. It consumes args in the same id and value order as the property setters.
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
      // After an unknown property the size of its argument is not known, so the rest of the list
      // cannot be read. A mark is added and the loop ends; the text so far is kept.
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
         // The argument is taken even when it will be hidden, since skipping it would make the
         // next id be read from the wrong place.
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
            // Each item is cut to the 512-byte buffer, end mark included, so one long string
            // cannot fill the whole trace line.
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
   // Leaves room for the end mark: with size 8 and a text of 20 characters, 7 are copied,
   // buffer[7] is set to 0 and 7 is returned. Size is at least 1 here, so the subtraction cannot
   // wrap.
   size_t n = text.size() < size - 1 ? text.size() : size - 1;
   memcpy(buffer, text.data(), n);
   buffer[n] = '\0';
   return (int)n;
}

}  // extern "C"
