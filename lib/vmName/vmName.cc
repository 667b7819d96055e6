/*
 * VM file naming runs.  A handle keeps two kinds of index spaces: one for
 * the disks of the VM (name.tqdk is index 0, name_N.tqdk index N) and, per
 * base disk, one for its deltas (name-00000M.tqdk is delta M).  Both give
 * out indexes by one rule: the index the old name asks for when it is free,
 * otherwise a fresh one above every index given so far; when two files ask
 * for the same index, neither keeps it (the earlier holder moves to a fresh
 * index too, and the contested index stays reserved with no path), so the
 * outcome does not depend on which of the two came first.
 *
 * Every map is a 1024-bucket hash table; the handle's lock serialises all
 * public operations.
 */
#include "vmName/vmName.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "lock/userlock.h"
#include "log/log.h"
#include "core/hashTable.h"
#include "text/msgList.h"
#include "core/safeAlloc.h"
#include "string/str.h"

namespace {

// Works out the new file names for one VM and refuses to hand out the same name twice from one
// handle. Disks and deltas first get an index through the assign and mapping calls; VMName_Rename
// then finds the file's kind by its extension, looks the index up or searches for a free number,
// builds the name and records it in the handle. The order matters: outside reserved mode a disk
// without an index cannot be renamed, and a delta needs its base mapping before it can get an
// index. The internal helpers that take a handle expect its lock to be held already.
constexpr uint32_t kBuckets = 1024;
constexpr MXUserLockRank kLockRank = 0xff000000;
constexpr int32_t kMaxNameIndex = 999999;   /* six digits: the delta and config limit */

/* The file kinds, each with its extension; singletons are renamed to
 * "<new>.<ext>", companions sit next to the configuration file. */
struct KindRow {
   // Extension without the dot, compared case-sensitively.
   const char *ext;
   VMNameFileKind kind;
   bool singleton;
   bool companion;
};

// "-aux.xml" has no row, because it is more than an extension and is matched separately. The tqxf
// row is a companion but no singleton, so VMName_Rename refuses such a file while
// VMName_GetCompanionFileName accepts it.
const KindRow kKinds[] = {
   {"tqdk", VMNAME_FILE_DISK, false, false},
   {"tqx", VMNAME_FILE_CONFIG, false, false},
   {"ruru", VMNAME_FILE_TEMPLATE, false, false},
   {"tqxf", VMNAME_FILE_TQXF, false, true},
   {"tqsd", VMNAME_FILE_SNAPSHOT_DB, true, true},
   {"tqsn", VMNAME_FILE_SNAPSHOT, false, false},
   {"tqem", VMNAME_FILE_MEMORY, false, false},
   {"nvram", VMNAME_FILE_NVRAM, true, true},
   {"db", VMNAME_FILE_DB, true, true},
   {"dsd", VMNAME_FILE_DSD, true, true},
   {"dsv", VMNAME_FILE_DSV, true, true},
};

// Returns null for kinds without a row, such as VMNAME_FILE_AUX_XML and VMNAME_FILE_OTHER, so
// callers have to test the result.
const KindRow *KindRowOf(VMNameFileKind kind)
{
   for (const KindRow &row : kKinds) {
      if (row.kind == kind) {
         return &row;
      }
   }
   return nullptr;
}

const char *const kErrorTexts[] = {
#define VMNAME_ERROR(name, value, id, text) "@&!*@*@(" id ")" text,
#include "vmName/vmNameErrors.def"
};
const char kUnknownError[] =
   MSGID(vmname.unknown) "Unknown virtual machine naming library error";

/* One space of indexes: index -> path (NULL: reserved, no path) and
 * path -> index; next lies above every index handed out. */
struct IndexSpace {
   // Owns its path strings, which are separate copies from the keys of the other map.
   HashTable *indexToPath;
   // The index itself is stored in the pointer value, so there is nothing to free.
   HashTable *pathToIndex;
   // In reserved mode this serves as a plain counter for new disks, and the two maps are not
   // consulted.
   uint32_t next;
};

void InitSpace(IndexSpace *space)
{
   space->indexToPath = HashTable_Alloc(kBuckets, HASHTABLE_KEY_INTEGER, Util_Free);
   space->pathToIndex = HashTable_Alloc(kBuckets, HASHTABLE_KEY_STRING | HASHTABLE_COPY_KEY,
                                        nullptr);
   space->next = 0;
}

// Frees the tables but not the struct, because the disk space is embedded in the handle while
// delta spaces are allocated one by one.
void FreeSpace(IndexSpace *space)
{
   HashTable_Free(space->indexToPath);
   HashTable_Free(space->pathToIndex);
}

/* A delta's base: the base disk's path and its disk index at mapping time. */
struct DeltaBase {
   char *basePath;
   // Delta names are built from this stored number and a later move of the base does not update
   // it, so disk indexes should be settled before deltas are mapped.
   int32_t baseIndex;
};

void FreeDeltaBase(void *value)
{
   DeltaBase *base = static_cast<DeltaBase *>(value);
   free(base->basePath);
   free(base);
}

// Value destructor of the deltaSpaces table; it releases what DeltaSpaceOf allocated.
void FreeDeltaSpace(void *value)
{
   IndexSpace *space = static_cast<IndexSpace *>(value);
   FreeSpace(space);
   free(space);
}

// Lookup fails when the path has no index yet. Assign asks for the number in the file name, and
// AssignFromBase, used for disks only, asks for the index of the delta's base.
enum class IndexMode { Lookup, Assign, AssignFromBase };

// Holds the lock for a scope, so every early return releases it. Copying is disabled because a
// copy would release the lock a second time.
class Guard {
public:
   explicit Guard(MXUserExclLock *lock) : lock_(lock) { MXUser_AcquireExclLock(lock_); }
   ~Guard() { MXUser_ReleaseExclLock(lock_); }
   Guard(const Guard &) = delete;
   Guard &operator=(const Guard &) = delete;

private:
   MXUserExclLock *lock_;
};

// The result points into path and lives as long as it does; a path that ends in '/' gives an empty
// name.
const char *BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

// Without a dot this is the length of the name, so the digit walks simply start at the end of the
// text.
size_t ExtensionStart(const char *name)
{
   const char *dot = strrchr(name, '.');
   return dot != nullptr ? (size_t)(dot - name) : strlen(name);
}

/*
 * Walks back from end over groups of digits each opened by '-' or '_'
 * ("_3", "-2"): the number of such groups, and in *first the value of the
 * group nearest end.  A run of seven digits is no index and ends the walk.
 */
uint32_t CountNumericGroups(const char *text, size_t end, uint32_t *first)
{
   // For "vm_12_5.tqdk" with end at the dot, the first round reads 5 and sees '_', the second
   // reads 12 and sees '_', and the third finds 'm' and stops: two groups, with *first set to 5.
   uint32_t groups = 0;
   size_t i = end;

   *first = 0;
   for (;;) {
      uint32_t value = 0;
      uint32_t scale = 1;
      size_t digits = 0;
      // Stopping at seven digits is enough to tell that a run is too long, and it keeps value and
      // scale well inside 32 bits.
      while (i > 0 && isdigit((unsigned char)text[i - 1]) && digits < 7) {
         value += (uint32_t)(text[i - 1] - '0') * scale;
         scale *= 10;
         digits++;
         i--;
      }
      if (digits == 0 || digits == 7) {
         break;
      }
      // Digits at the very start of the text or right after a letter, as in "vm3", are part of the
      // name and not a group.
      if (i == 0 || (text[i - 1] != '-' && text[i - 1] != '_')) {
         break;
      }
      if (groups == 0) {
         *first = value;
      }
      groups++;
      // Steps over the separator so that the next round starts on the text before it.
      i--;
   }
   return groups;
}

/* The 1 to 6 digits right before the extension, when a '-' opens them. */
uint32_t DeltaNumber(const char *fileName)
{
   size_t end = ExtensionStart(fileName);
   size_t i = end;
   uint32_t value = 0;
   uint32_t scale = 1;

   // Reads up to seven digits, one more than allowed, so that a longer run is rejected below
   // instead of being cut short.
   while (i > 0 && isdigit((unsigned char)fileName[i - 1]) && end - i < 7) {
      value += (uint32_t)(fileName[i - 1] - '0') * scale;
      scale *= 10;
      i--;
   }
   size_t digits = end - i;
   if (digits >= 1 && digits <= 6 && i > 0 && fileName[i - 1] == '-') {
      return value;
   }
   // Zero stands both for a real "-000000" and for no number, so a delta without a number asks for
   // index 0. "old_3.tqdk" also ends here, because '_' does not open a delta number.
   return 0;
}

const void *IndexKey(uint32_t index)
{
   return HASHTABLE_INT_KEY(index);
}

}  // namespace

// State of one renaming run. newName, numGroups and reservedMode are set once in VMName_Create;
// the tables and index spaces change afterwards under the lock.
struct VMNameHandle {
   char *newName;
   HashTable *usedNames;       /* new file names handed out */
   HashTable *deltaToBase;     /* delta path -> DeltaBase */
   HashTable *deltaSpaces;     /* base path -> IndexSpace of its deltas */
   HashTable *reservedNames;   /* file names of disks that keep their name */
   IndexSpace disks;
   MXUserExclLock *lock;
   // Numeric groups at the end of the old VM name, for example 1 for "vm-2". They belong to the
   // name and must not be taken for disk indexes.
   uint32_t numGroups;
   // When set, disks that are not mapped deltas either keep a reserved name or, as placeholders,
   // get a generated one.
   bool reservedMode;
};

namespace {

// A file needs more groups than the old name before its last number counts. With numGroups 1,
// "vm-2.tqdk" gives 0 and "vm-2_3.tqdk" gives 3. Zero therefore also means that there is no
// suffix.
uint32_t NumericSuffix(const VMNameHandle *h, const char *fileName)
{
   uint32_t value = 0;
   uint32_t groups = CountNumericGroups(fileName, ExtensionStart(fileName), &value);
   return groups > h->numGroups ? value : 0;
}

bool IsUsed(const VMNameHandle *h, const std::string &name)
{
   return HashTable_Lookup(h->usedNames, name.c_str(), nullptr);
}

// Returns false when the name is already present; this is the check that keeps two files of a run
// from getting the same name.
bool RecordUsed(VMNameHandle *h, const std::string &name)
{
   return HashTable_Insert(h->usedNames, name.c_str(), nullptr);
}

bool LookupIndex(const IndexSpace *space, const char *path, uint32_t *index)
{
   void *value = nullptr;
   // Index 0 is stored as a null pointer, so only the result of the lookup, not the value, tells
   // whether the path is known.
   if (!HashTable_Lookup(space->pathToIndex, path, &value)) {
      return false;
   }
   *index = (uint32_t)(uintptr_t)value;
   return true;
}

/* An index no path holds or reserves, above every index given so far. */
uint32_t FreshIndex(IndexSpace *space)
{
   // A reserved index has a null path but still has an entry, so the test is for presence and not
   // for a path.
   while (HashTable_Lookup(space->indexToPath, IndexKey(space->next), nullptr)) {
      space->next++;
   }
   // Moves next past the returned index, so two calls in a row give two different numbers, as
   // TakeIndex needs when it moves a holder.
   return space->next++;
}

/*
 * Gives path the index wanted, or a fresh one when wanted is taken (moving
 * the holder away as well, see the file comment).  isDelta only selects the
 * log texts.
 */
VMNameError TakeIndex(IndexSpace *space, const char *fn, const char *path, uint32_t wanted,
                      bool isDelta, uint32_t *index)
{
   void *holderValue = nullptr;

   if (!HashTable_Lookup(space->indexToPath, IndexKey(wanted), &holderValue)) {
      *index = wanted;
      // Asking for 5 when next is 3 raises it to 6; asking for 1 when it is 6 leaves it alone.
      // Gaps below next are given only to a file that asks for them.
      space->next = std::max(space->next, wanted + 1);
   } else {
      *index = FreshIndex(space);
      // The newcomer draws its index before the holder does. With 1 contested and next at 2, the
      // newcomer gets 2 and the holder 3. A null holder means that 1 was contested before, so
      // nobody has to move.
      if (holderValue != nullptr) {
         // The string belongs to the table entry that is replaced below, so a copy is taken while
         // it is still valid.
         std::string holder = static_cast<const char *>(holderValue);
         uint32_t moved = FreshIndex(space);
         if (!HashTable_ReplaceOrInsert(space->pathToIndex, holder.c_str(),
                                        (void *)(uintptr_t)moved)) {
            Log("%s: Error replacing path-to-index-mapping with new index: source path %s, "
                "conflicting path %s, old index %ld new index %ld\n",
                fn, path, holder.c_str(), (long)wanted, (long)moved);
            return VMNAME_INTERNAL_ERROR;
         }
         // The entry is set to null instead of being deleted. If it were removed, a third file
         // asking for this index would find it free and keep it, and the result would depend on
         // the order of the files.
         if (!HashTable_ReplaceOrInsert(space->indexToPath, IndexKey(wanted), nullptr)) {
            Log("%s: Error reserving conflicting index in index-to-path map: source path %s, "
                "conflicting path %s, old index %ld new index %ld\n",
                fn, path, holder.c_str(), (long)wanted, (long)moved);
            return VMNAME_INTERNAL_ERROR;
         }
         if (!HashTable_Insert(space->indexToPath, IndexKey(moved),
                               Util_SafeStrdup(holder.c_str()))) {
            Log("%s: Error inserting new non-conflicting index: source path %s, "
                "conflicting path %s, old index %ld new index %ld\n",
                fn, path, holder.c_str(), (long)wanted, (long)moved);
            return VMNAME_INTERNAL_ERROR;
         }
      }
   }

   // Expects path to have no index yet; both callers return early when LookupIndex finds one.
   if (!HashTable_Insert(space->pathToIndex, path, (void *)(uintptr_t)*index)) {
      Log("%s: Error inserting path-to-index mapping: source path %s, index %ld\n",
          fn, path, (long)*index);
      return VMNAME_INTERNAL_ERROR;
   }
   char *copy = Util_SafeStrdup(path);
   // On success the table owns copy. On failure it is freed here and the entry just added to the
   // other map is removed, so the two maps do not disagree about path.
   if (!HashTable_Insert(space->indexToPath, IndexKey(*index), copy)) {
      void *other = nullptr;
      HashTable_Lookup(space->indexToPath, IndexKey(*index), &other);
      if (isDelta) {
         Log("%s: Error inserting index-to-path mapping: source path %s, index %ld "
             "conflicted with %s\n", fn, path, (long)*index,
             other != nullptr ? static_cast<const char *>(other) : "(reserved)");
      } else {
         Log("%s: Error inserting index-to-path mapping: source path %s, index %ld\n",
             fn, path, (long)*index);
      }
      free(copy);
      HashTable_Delete(space->pathToIndex, path);
      return VMNAME_INTERNAL_ERROR;
   }
   return VMNAME_SUCCESS;
}

VMNameError GetOrAssignDiskIndex(VMNameHandle *h, const char *path, IndexMode mode,
                                 uint32_t *index)
{
   static const char fn[] = "VMNameGetOrAssignDiskIndex";

   // A known path gives the same index in every mode, so assigning twice changes nothing, and an
   // index moved by a collision is reported with its new value.
   if (LookupIndex(&h->disks, path, index)) {
      return VMNAME_SUCCESS;
   }
   if (mode == IndexMode::Lookup) {
      Log("%s: Could not look up index for disk %s\n", fn, path);
      return VMNAME_INTERNAL_ERROR;
   }

   uint32_t wanted;
   if (mode == IndexMode::Assign) {
      // Only the file name counts, so disks with the same name in two directories ask for the same
      // index and collide.
      wanted = NumericSuffix(h, BaseName(path));
   } else {
      void *value = nullptr;
      if (!HashTable_Lookup(h->deltaToBase, path, &value)) {
         return VMNAME_MISSING_BASEDISK;
      }
      int32_t baseIndex = static_cast<DeltaBase *>(value)->baseIndex;
      // The base itself normally holds this index, so the request ends in a collision: with a base
      // at 3, the delta gets a fresh index and the base moves to another.
      wanted = baseIndex > 0 ? (uint32_t)baseIndex : 0;
   }
   return TakeIndex(&h->disks, fn, path, wanted, false, index);
}

/* The delta space of a mapped delta's base (created on first use), or NULL
 * when the delta has no base. */
IndexSpace *DeltaSpaceOf(VMNameHandle *h, const char *deltaPath, const DeltaBase **base)
{
   void *value = nullptr;
   if (!HashTable_Lookup(h->deltaToBase, deltaPath, &value)) {
      return nullptr;
   }
   *base = static_cast<const DeltaBase *>(value);
   void *spaceValue = nullptr;
   // The key is the base path, so deltas of different bases can share a number; their names then
   // differ by the disk index of the base.
   if (HashTable_Lookup(h->deltaSpaces, (*base)->basePath, &spaceValue)) {
      return static_cast<IndexSpace *>(spaceValue);
   }
   IndexSpace *space = static_cast<IndexSpace *>(Util_SafeCalloc(1, sizeof *space));
   InitSpace(space);
   // The table now owns the space and frees it through FreeDeltaSpace when the handle is
   // destroyed.
   HashTable_Insert(h->deltaSpaces, (*base)->basePath, space);
   return space;
}

VMNameError GetOrAssignDeltaIndex(VMNameHandle *h, const char *path, IndexMode mode,
                                  uint32_t *index)
{
   static const char fn[] = "VMNameGetOrAssignDeltaIndex";
   const DeltaBase *base = nullptr;
   IndexSpace *space = DeltaSpaceOf(h, path, &base);

   if (space == nullptr) {
      return VMNAME_MISSING_BASEDISK;
   }
   if (LookupIndex(space, path, index)) {
      return VMNAME_SUCCESS;
   }
   if (mode == IndexMode::Lookup) {
      Log("%s: Could not look up index for disk %s\n", fn, path);
      return VMNAME_INTERNAL_ERROR;
   }
   // "old-000005.tqdk" asks for 5 in the space of its own base; when another delta of that base
   // holds 5, both move to fresh numbers.
   return TakeIndex(space, fn, path, DeltaNumber(BaseName(path)), true, index);
}

// Passes ownership of name to the caller of the public function, who releases it with free().
VMNameError Done(char *name, char **out)
{
   *out = name;
   return VMNAME_SUCCESS;
}

/* The file name of disk index under the new name. */
std::string NewDiskName(const VMNameHandle *h, uint32_t index)
{
   // Index 0 gives "new.tqdk" and index 2 gives "new_2.tqdk". The result is copied so that callers
   // have nothing to free.
   char *text = VMNameDiskName(h->newName, (int32_t)index, "tqdk");
   std::string name = text;
   free(text);
   return name;
}

VMNameError RenameDisk(VMNameHandle *h, const char *srcPath, const char *fileName,
                       bool asBaseDisk, char **out)
{
   static const char fn[] = "VMName_Rename";
   uint32_t index = 0;
   std::string name;
   void *mapping = nullptr;

   // The mapping is tested before reserved mode, so a mapped delta gets a generated name in that
   // mode too.
   if (HashTable_Lookup(h->deltaToBase, srcPath, &mapping)) {
      const DeltaBase *base = static_cast<const DeltaBase *>(mapping);
      if (asBaseDisk) {
         VMNameError err = GetOrAssignDiskIndex(h, srcPath, IndexMode::AssignFromBase, &index);
         if (err != VMNAME_SUCCESS) {
            return err;
         }
         name = NewDiskName(h, index);
      } else {
         /* A delta never given an index starts the search at 0. */
         uint32_t start = 0;
         // A miss is an ordinary case here, though the lookup still writes its log line.
         if (GetOrAssignDeltaIndex(h, srcPath, IndexMode::Lookup, &start) != VMNAME_SUCCESS) {
            start = 0;
         }
         // The bound is one past the last usable number, so a larger index skips the loop and ends
         // in VMNAME_INDEX_ERROR instead of turning negative in the cast.
         int32_t i = (int32_t)std::min<uint32_t>(start, kMaxNameIndex + 1);
         // Moves upward over names already handed out; if 000000 and 000001 are used, the delta
         // becomes 000002.
         for (; i <= kMaxNameIndex; i++) {
            char *candidate = VMNameDeltaName(h->newName, base->baseIndex, i, "tqdk");
            name = candidate;
            free(candidate);
            if (!IsUsed(h, name)) {
               break;
            }
         }
         if (i > kMaxNameIndex) {
            return VMNAME_INDEX_ERROR;
         }
         index = (uint32_t)i;
      }
   } else if (h->reservedMode) {
      // A placeholder is the bare ".tqdk", five characters with no name before the dot.
      if (strlen(fileName) == 5 && strcmp(fileName + 1, "tqdk") == 0) {
         for (;;) {
            // Stops before the increment below could wrap the counter to 0 and start handing out
            // old numbers again.
            if (h->disks.next == 0xffffffffu) {
               Log("%s: Could not find an index for disk\n", fn);
               return VMNAME_INTERNAL_ERROR;
            }
            index = h->disks.next++;
            name = NewDiskName(h, index);
            // Generated names must not hit a disk that keeps its own. With "new.tqdk" reserved,
            // index 0 is skipped and the first new disk becomes "new_1.tqdk".
            if (!HashTable_Lookup(h->reservedNames, name.c_str(), nullptr)) {
               break;
            }
         }
      } else if (HashTable_Lookup(h->reservedNames, fileName, nullptr)) {
         name = fileName;
      } else {
         Log("%s: Disk name %s was not previously reserved!\n", fn, fileName);
         return VMNAME_INTERNAL_ERROR;
      }
   } else {
      // Only looks the index up: the disk must have been assigned before, directly or as the base
      // of a mapping. Assigning here could move a disk whose new name is already out.
      VMNameError err = GetOrAssignDiskIndex(h, srcPath, IndexMode::Lookup, &index);
      if (err != VMNAME_SUCCESS) {
         return err;
      }
      name = NewDiskName(h, index);
   }

   // The last check for every disk case. By now the number is fixed, so a name already in use is
   // an error and no other number is tried; renaming the same disk twice ends here.
   if (!RecordUsed(h, name)) {
      Log("%s: Error inserting into hashtable: new name %s, index %d\n", fn, name.c_str(),
          (int)index);
      return VMNAME_INTERNAL_ERROR;
   }
   return Done(Util_SafeStrdup(name.c_str()), out);
}

// Configurations and templates both become .tqx files and share one run of numbers. The search
// starts at the suffix of the old name, so "old_3.ruru" tries "new_3.tqx" and then "new_4.tqx".
// There is no index space here, so the order of the calls decides who gets which name.
VMNameError RenameConfig(VMNameHandle *h, const char *fileName, char **out)
{
   uint32_t start = NumericSuffix(h, fileName);

   for (int32_t i = (int32_t)start; i <= kMaxNameIndex; i++) {
      char *candidate = VMNameDiskName(h->newName, i, "tqx");
      if (!IsUsed(h, candidate)) {
         RecordUsed(h, candidate);
         // The built string itself goes to the caller; only candidates that were turned down are
         // freed in the loop.
         return Done(candidate, out);
      }
      free(candidate);
   }
   return VMNAME_INDEX_ERROR;
}

/* Snapshot state and memory files: the new name in place of everything
 * before the first "-Snapshot". */
VMNameError RenameSnapshotFile(VMNameHandle *h, const char *fileName, bool isMemory,
                               char **out)
{
   static const char fn[] = "VMName_Rename";
   // The tail keeps the snapshot number, so "old-Snapshot4.tqsn" becomes "new-Snapshot4.tqsn". Two
   // source files with the same tail would get the same name, and the second is refused.
   const char *tail = strstr(fileName, "-Snapshot");
   std::string name;

   if (tail != nullptr) {
      name = std::string(h->newName) + tail;
   } else if (isMemory) {
      name = fileName;
   } else {
      Log("%s: Unexpected snapshot file name format: %s\n", fn, fileName);
      return VMNAME_INVALID_PARAMETER;
   }
   if (!RecordUsed(h, name)) {
      Log("%s: Error inserting into hashtable: %s\n", fn, name.c_str());
      return VMNAME_INTERNAL_ERROR;
   }
   return Done(Util_SafeStrdup(name.c_str()), out);
}

/*
 * The frame of the public operations on a path: a null handle is logged
 * under the operation's name, a null path refused, and the body runs under
 * the handle's lock.
 */
template <typename Body>
VMNameError OnPath(VMNameHandle *h, const char *fn, const char *path, Body body)
{
   // Has to come before the guard, because the lock lives in the handle.
   if (h == nullptr) {
      Log("%s: Got invalid handle\n", fn);
      return VMNAME_INVALID_PARAMETER;
   }
   if (path == nullptr) {
      return VMNAME_INVALID_PARAMETER;
   }
   // Held until the body has returned. The bodies call internal helpers and no public operation,
   // which would try to take the same lock again.
   Guard guard(h->lock);
   return body();
}

}  // namespace

// Returns null only for a missing newName. Without an oldName the group count stays 0, so any
// numeric group in a file name counts as an index.
VMNameHandle *VMName_Create(const char *newName, const char *oldName, bool reservedMode)
{
   if (newName == nullptr) {
      return nullptr;
   }
   VMNameHandle *h = static_cast<VMNameHandle *>(Util_SafeCalloc(1, sizeof *h));
   h->newName = Util_SafeStrdup(newName);
   h->usedNames = HashTable_Alloc(kBuckets, HASHTABLE_KEY_STRING | HASHTABLE_COPY_KEY, nullptr);
   h->deltaToBase = HashTable_Alloc(kBuckets, HASHTABLE_KEY_STRING | HASHTABLE_COPY_KEY,
                                    FreeDeltaBase);
   h->deltaSpaces = HashTable_Alloc(kBuckets, HASHTABLE_KEY_STRING | HASHTABLE_COPY_KEY,
                                    FreeDeltaSpace);
   h->reservedNames = HashTable_Alloc(kBuckets, HASHTABLE_KEY_STRING | HASHTABLE_COPY_KEY,
                                      nullptr);
   InitSpace(&h->disks);
   h->lock = MXUser_CreateExclLock("VMRenameLock", kLockRank);
   if (oldName != nullptr) {
      uint32_t ignored;
      // The old VM name is scanned from its very end and not from a dot, since it is taken as a
      // name without an extension.
      h->numGroups = CountNumericGroups(oldName, strlen(oldName), &ignored);
   }
   h->reservedMode = reservedMode;
   return h;
}

// Takes no lock, so no other call may still be using the handle. Names already returned belong to
// their callers and stay valid.
void VMName_Destroy(VMNameHandle *h)
{
   if (h == nullptr) {
      return;
   }
   HashTable_Free(h->usedNames);
   HashTable_Free(h->deltaToBase);
   HashTable_Free(h->deltaSpaces);
   HashTable_Free(h->reservedNames);
   FreeSpace(&h->disks);
   MXUser_DestroyExclLock(h->lock);
   free(h->newName);
   free(h);
}

// The result is a file name without a directory, to be released with free(). The checks are
// written out here because this call also logs a missing output pointer or path, and answers a
// null path with an internal error.
VMNameError VMName_Rename(VMNameHandle *h, const char *srcPath, bool asBaseDisk,
                          char **newName)
{
   if (h == nullptr) {
      Log("%s: Got invalid handle\n", __func__);
      return VMNAME_INVALID_PARAMETER;
   }
   if (newName == nullptr) {
      Log("%s: dstFileName is invalid\n", __func__);
      return VMNAME_INVALID_PARAMETER;
   }
   *newName = nullptr;
   if (srcPath == nullptr) {
      Log("%s: source file path is invalid\n", __func__);
      return VMNAME_INTERNAL_ERROR;
   }

   Guard guard(h->lock);
   const char *fileName = BaseName(srcPath);
   VMNameFileKind kind = VMName_FileKindFromExtension(fileName);

   switch (kind) {
   case VMNAME_FILE_DISK:
      return RenameDisk(h, srcPath, fileName, asBaseDisk, newName);
   case VMNAME_FILE_CONFIG:
   case VMNAME_FILE_TEMPLATE:
      return RenameConfig(h, fileName, newName);
   case VMNAME_FILE_SNAPSHOT:
   case VMNAME_FILE_MEMORY:
      return RenameSnapshotFile(h, fileName, kind == VMNAME_FILE_MEMORY, newName);
   default:
      break;
   }

   // What remains are kinds with one file per VM. Their name has no number to vary, so a second
   // .nvram file in the same run fails on the used-name check below.
   const KindRow *row = KindRowOf(kind);
   if (row == nullptr || !row->singleton) {
      return VMNAME_UNSUPPORTED_TYPE;
   }
   char *name = Str_SafeAsprintf(nullptr, "%s.%s", h->newName, row->ext);
   if (!RecordUsed(h, name)) {
      Log("%s: Error inserting into hashtable: new name %s\n", __func__, name);
      free(name);
      return VMNAME_INTERNAL_ERROR;
   }
   return Done(name, newName);
}

VMNameError VMName_CreateDeltaToBaseDiskMapping(VMNameHandle *h, const char *deltaPath,
                                                const char *basePath)
{
   /* Both paths are needed; a missing base counts as a missing path. */
   return OnPath(h, __func__, basePath != nullptr ? deltaPath : nullptr, [&]() {
      uint32_t index = 0;
      // Gives the base an index when it has none, so it need not be assigned beforehand. That
      // index stays even if the mapping is then refused.
      VMNameError err = GetOrAssignDiskIndex(h, basePath, IndexMode::Assign, &index);
      if (err != VMNAME_SUCCESS) {
         return err;
      }
      void *value = nullptr;
      if (HashTable_Lookup(h->deltaToBase, deltaPath, &value)) {
         const DeltaBase *existing = static_cast<const DeltaBase *>(value);
         // Repeating a mapping is accepted only while both the base path and its current index
         // match what was stored.
         if (strcmp(existing->basePath, basePath) != 0 ||
             existing->baseIndex != (int32_t)index) {
            // The function name is spelled out because __func__ inside a lambda names the lambda's
            // own call operator.
            Log("%s: Found conflicting delta to base disk mapping: expected path %s, "
                "index %d, got path %s index %d\n", "VMName_CreateDeltaToBaseDiskMapping",
                existing->basePath, existing->baseIndex, basePath, (int)index);
            return VMNAME_DELTADISK_MAPPING_ERROR;
         }
         return VMNAME_SUCCESS;
      }
      DeltaBase *base = static_cast<DeltaBase *>(Util_SafeMalloc(sizeof *base));
      base->basePath = Util_SafeStrdup(basePath);
      base->baseIndex = (int32_t)index;
      HashTable_Insert(h->deltaToBase, deltaPath, base);
      return VMNAME_SUCCESS;
   });
}

VMNameError VMName_ReserveDiskName(VMNameHandle *h, const char *path)
{
   return OnPath(h, __func__, path, [&]() {
      const char *fileName = BaseName(path);
      // Reserved names are kept without their directory, so the same file name in two directories
      // counts as a duplicate.
      if (HashTable_Lookup(h->reservedNames, fileName, nullptr)) {
         return VMNAME_DUPLICATE_DISK_NAME;
      }
      if (!HashTable_Insert(h->reservedNames, fileName, nullptr)) {
         Log("%s: Error inserting reserved name %s into hashtable.\n",
             "VMName_ReserveDiskName", fileName);
         return VMNAME_INTERNAL_ERROR;
      }
      return VMNAME_SUCCESS;
   });
}

VMNameError VMName_AssignDiskIndex(VMNameHandle *h, const char *path)
{
   return OnPath(h, __func__, path, [&]() {
      uint32_t index;
      // The index is dropped here; it stays in the handle, where VMName_Rename looks it up later.
      return GetOrAssignDiskIndex(h, path, IndexMode::Assign, &index);
   });
}

VMNameError VMName_AssignDeltaIndex(VMNameHandle *h, const char *path)
{
   return OnPath(h, __func__, path, [&]() {
      uint32_t index;
      return GetOrAssignDeltaIndex(h, path, IndexMode::Assign, &index);
   });
}

// Raises the next free disk index above the number in a name without reserving that number, so a
// disk that asks for it later can still get it.
void VMName_AdjustMaxDiskIndex(VMNameHandle *h, const char *path, bool isDelta)
{
   OnPath(h, __func__, path, [&]() {
      const char *fileName = BaseName(path);
      uint32_t index = NumericSuffix(h, fileName);
      const char *underscore = strrchr(fileName, '_');
      int diskIndex = 0;
      int deltaIndex = 0;
      // In a delta name the last group is the delta number. For "old_9-000003.tqdk" the suffix
      // would be 3, while this reads disk index 9 and raises next to 10.
      if (isDelta && underscore != nullptr &&
          sscanf(underscore, "_%d-%06d", &diskIndex, &deltaIndex) == 2 &&
          diskIndex >= 1 && diskIndex <= kMaxNameIndex - 1) {
         index = (uint32_t)diskIndex;
      }
      h->disks.next = std::max(h->disks.next, index + 1);
      return VMNAME_SUCCESS;
   });
}

void VMName_AdjustMaxDeltaIndex(VMNameHandle *h, const char *path)
{
   OnPath(h, __func__, path, [&]() {
      const DeltaBase *base = nullptr;
      IndexSpace *space = DeltaSpaceOf(h, path, &base);
      // A delta without a base has no index space, so the call does nothing for it. For a mapped
      // "old-000005.tqdk" next becomes at least 6.
      if (space != nullptr) {
         space->next = std::max(space->next, DeltaNumber(BaseName(path)) + 1);
      }
      return VMNAME_SUCCESS;
   });
}

// Works without a handle, so it takes no lock and records nothing; the same result can be returned
// any number of times.
VMNameError VMName_GetCompanionFileName(const char *oldFileName, const char *newConfigPath,
                                        char **out)
{
   if (oldFileName == nullptr || newConfigPath == nullptr || out == nullptr) {
      return VMNAME_INVALID_PARAMETER;
   }
   *out = nullptr;

   /* Only a '.' in the last component starts the extension. */
   const char *base = BaseName(newConfigPath);
   const char *dot = strrchr(base, '.');
   if (dot == nullptr) {
      return VMNAME_UNSUPPORTED_TYPE;
   }
   // Keeps the directory: "/d/new.tqx" gives the stem "/d/new", and an old .nvram file becomes
   // "/d/new.nvram".
   std::string stem(newConfigPath, (size_t)(dot - newConfigPath));

   VMNameFileKind kind = VMName_FileKindFromExtension(BaseName(oldFileName));
   if (kind == VMNAME_FILE_AUX_XML) {
      *out = Str_SafeAsprintf(nullptr, "%s-aux.xml", stem.c_str());
      return VMNAME_SUCCESS;
   }
   const KindRow *row = KindRowOf(kind);
   if (row == nullptr || !row->companion) {
      return VMNAME_UNSUPPORTED_TYPE;
   }
   *out = Str_SafeAsprintf(nullptr, "%s.%s", stem.c_str(), row->ext);
   return VMNAME_SUCCESS;
}

// Returns static text that must not be freed.
const char *VMName_ErrorText(VMNameError code)
{
   size_t count = sizeof kErrorTexts / sizeof kErrorTexts[0];
   // The cast turns a negative code into a large number, so one comparison covers both ends of the
   // table.
   if ((unsigned)code < count) {
      return kErrorTexts[code];
   }
   return kUnknownError;
}

const char *VMName_ErrorTextNoId(VMNameError code)
{
   return MsgList_StripId(VMName_ErrorText(code));
}

VMNameFileKind VMName_FileKindFromExtension(const char *fileName)
{
   if (fileName == nullptr) {
      return VMNAME_FILE_OTHER;
   }
   const char *dot = strrchr(fileName, '.');
   if (dot == nullptr) {
      return VMNAME_FILE_OTHER;
   }
   const char *ext = dot + 1;
   for (const KindRow &row : kKinds) {
      // The match is exact, so "a.TQDK" is not a disk.
      if (strcmp(ext, row.ext) == 0) {
         return row.kind;
      }
   }
   static const char aux[] = "-aux.xml";
   size_t len = strlen(fileName);
   // The length must exceed that of the ending, so a file named just "-aux.xml" is not accepted.
   // sizeof counts the closing zero, hence the minus one.
   if (strcmp(ext, "xml") == 0 && len > sizeof aux - 1 &&
       strcmp(fileName + len - (sizeof aux - 1), aux) == 0) {
      return VMNAME_FILE_AUX_XML;
   }
   return VMNAME_FILE_OTHER;
}

char *VMNameDeltaName(const char *base, int32_t diskIndex, int32_t deltaIndex,
                      const char *ext)
{
   if (ext == nullptr) {
      ext = "";
   }
   // The first disk has no number in its name, so ("vm", 0, 3, "tqdk") gives "vm-000003.tqdk" and
   // disk index 2 gives "vm_2-000003.tqdk".
   if (diskIndex <= 0) {
      return Str_SafeAsprintf(nullptr, "%s-%06d.%s", base, deltaIndex, ext);
   }
   return Str_SafeAsprintf(nullptr, "%s_%d-%06d.%s", base, diskIndex, deltaIndex, ext);
}

char *VMNameSnapshotName(const char *base, int32_t n)
{
   return Str_SafeAsprintf(nullptr, "%s-Snapshot%d.%s", base, n, "tqsn");
}

char *VMNameAuxName(const char *base)
{
   return Str_SafeAsprintf(nullptr, "%s-aux.xml", base);
}

// Zero and negative indexes give the plain name. A null extension still leaves the dot, so ("vm",
// 0, nullptr) yields "vm.". The caller frees the result.
char *VMNameDiskName(const char *base, int32_t index, const char *ext)
{
   if (ext == nullptr) {
      ext = "";
   }
   if (index <= 0) {
      return Str_SafeAsprintf(nullptr, "%s.%s", base, ext);
   }
   return Str_SafeAsprintf(nullptr, "%s_%d.%s", base, index, ext);
}
