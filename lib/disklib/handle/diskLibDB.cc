/*
 * The disk database of an open disk: reading, writing, removing, listing
 * and copying keys, a delimited list inside one value, "fcd." keys written
 * down a chain by path, the typed readers and the native delta-bytes keys.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/chains/chain.h"
#include "disklib/handle/diskLibMisc.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/handle/diskLibSize.h"
#include "datastruct/bitvector.h"
#include "core/safeAlloc.h"

namespace {

// Two names that differ only in case count as the same element of a set ordered by this, so "Foo"
// and "foo" never stand side by side. The order is also the order in which DiskLibDelimitedEdit
// writes a list back.
struct CaseLess {
   bool operator()(const std::string &a, const std::string &b) const
   {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
   }
};

// For log arguments only: handing a null pointer to %s is undefined, and the refusals below log
// the very parameters that were null.
const char *OrNull(const char *s)
{
   return s != nullptr ? s : "NULL";
}

/* Which copy-filter bit lets a key through: 0 for keys always copied, ~0
 * for keys never copied. */
uint32_t FilterBit(const char *key)
{
   // A key is matched whole and without case, never by prefix: "iofilters" and "iofilters.dirty"
   // are separate rows with separate bits. A key that is not listed gets 0 and is therefore copied
   // whatever the filter, so a new key that must not follow a copy needs a row here.
   static const struct {
      const char *key;
      uint32_t bit;
   } table[] = {
      {"thinProvisioned", DISKLIB_DBCOPY_THIN_PROVISIONED},
      {"uuid", DISKLIB_DBCOPY_UUID},
      {"fcd.uuid", DISKLIB_DBCOPY_UUID},
      {"fcd.name", DISKLIB_DBCOPY_UUID},
      {"fcd.createTime", DISKLIB_DBCOPY_UUID},
      {"digestFilename", DISKLIB_DBCOPY_DIGEST},
      {"digestType", DISKLIB_DBCOPY_DIGEST},
      {"nativeParentHint", DISKLIB_DBCOPY_NATIVE_PARENT},
      {"nativeParentCID", DISKLIB_DBCOPY_NATIVE_PARENT},
      {"nativeDeltaBytes", DISKLIB_DBCOPY_NATIVE_DELTA},
      {"objectParentUri", DISKLIB_DBCOPY_OBJECT_PARENT},
      {"isNativeLinkedClone", DISKLIB_DBCOPY_NATIVE_CLONE},
      {"sidecars", DISKLIB_DBCOPY_SIDECARS},
      {"iofilters", DISKLIB_DBCOPY_IOFILTERS},
      {"iofilters.dirty", DISKLIB_DBCOPY_IOFILTERS_DIRTY},
      {"iofilters.copy", ~0u},
      {"nativeUnmanagedLinkedClone", ~0u},
   };
   for (const auto &e : table) {
      if (strcasecmp(e.key, key) == 0) {
         return e.bit;
      }
   }
   return 0;
}

// With a filter of DISKLIB_DBCOPY_UUID alone, "uuid", "fcd.name" and the unlisted "adapterType"
// pass, while "sidecars" does not. "iofilters.copy" is held back even by a filter with all bits
// set.
bool FilterPasses(const char *key, uint32_t filter)
{
   uint32_t bit = FilterBit(key);
   // ~0u has to be singled out before the mask is applied, as ANDed with a filter that has bits
   // set it would give a non-zero result and let the never-copied keys through.
   return bit == 0 || (bit != ~0u && (filter & bit) != 0);
}

/* The set of a delimited list: tokens between delimiters, trimmed, each
 * once, compared without case. */
std::set<std::string, CaseLess> SplitSet(const char *value, char delimiter)
{
   std::set<std::string, CaseLess> items;
   std::string cur;
   auto flush = [&]() {
      // A token of nothing but white space has no first character to find and is dropped, so "a,,
      // ,b" holds two items and an empty list holds none.
      size_t b = cur.find_first_not_of(" \t\r\n\f\v");
      size_t e = cur.find_last_not_of(" \t\r\n\f\v");
      if (b != std::string::npos) {
         std::string item = cur.substr(b, e - b + 1);
         // insert() keeps an equal element that is already there, so the old one is erased first:
         // of "Foo,foo" the later spelling, "foo", stays.
         items.erase(item);
         items.insert(item);
      }
      cur.clear();
   };
   // A null value, which is what an unset key reads as, is taken for an empty list.
   for (const char *p = value != nullptr ? value : ""; *p != '\0'; p++) {
      if (*p == delimiter) {
         flush();
      } else {
         cur += *p;
      }
   }
   // The last token has no delimiter after it and would be lost without this call.
   flush();
   return items;
}

/* The standard unsigned conversion, whole text, cut to 32 bits. */
bool ParseUint(const char *text, uint32_t *number)
{
   // This scan only checks that a digit follows the optional white space and sign; the conversion
   // below starts again from the beginning of the text.
   const char *p = text;
   while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
      p++;
   }
   if (*p == '+' || *p == '-') {
      p++;
   }
   if (*p < '0' || *p > '9') {
      return false;
   }
   errno = 0;
   char *end = nullptr;
   // The conversion accepts a sign and more than 32 bits, and the cut keeps the low half:
   // "4294967297" is stored as 1 and "-1" as 4294967295.
   unsigned long long v = strtoull(text, &end, 10);
   // Text left over after the digits refuses the whole value, so "12 " and "12k" both fail and the
   // caller's number is not touched.
   if (end == text || *end != '\0') {
      return false;
   }
   *number = (uint32_t)v;
   return true;
}

/* The disk's own list of dirty filters (nullptr when unset); logs in fn's name when unreadable. */
DiskLibError GetDirtyFilters(DiskHandle h, const char *fn, char **value)
{
   // Read with wholeChain false, so that the answer concerns this disk alone. The text belongs to
   // the caller, which frees it.
   DiskLibError err = DiskLibDBGet(h, "iofilters.dirty", false, value);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get DDB entry '%s': %s\n", fn,
                      "iofilters.dirty", DiskLib_Err2String(err));
   }
   return err;
}

}  // namespace

extern "C" {

// A null text is simply not a number; on false the caller's variable keeps what it held.
bool DiskLibTextToUint(const char *text, uint32_t *number)
{
   return text != nullptr && ParseUint(text, number);
}

// Rebuilds the list from the set rather than patching the text, so the result is trimmed, free of
// duplicates and sorted without case even if the item changes nothing. Adding "C" to " b, A ,a"
// gives "a,b,C". The caller frees the result; an emptied list comes back as "", and null means
// only that the item held the delimiter.
char *DiskLibDelimitedEdit(const char *value, char delimiter, bool add, const char *item)
{
   std::string wanted = item != nullptr ? item : "";
   // Tested on the item as given, before any splitting; otherwise "x,y" would be cut in two below
   // and only its first half used.
   if (wanted.find(delimiter) != std::string::npos) {
      return nullptr;
   }
   std::set<std::string, CaseLess> items = SplitSet(value, delimiter);
   // The item goes through the same splitting as the list, so it is trimmed the same way and can
   // be compared with the stored items. A blank item leaves an empty set and becomes "".
   std::set<std::string, CaseLess> one = SplitSet(wanted.c_str(), delimiter);
   wanted = one.empty() ? "" : *one.begin();
   // For a removal this is the whole edit. For an addition it clears an equal item first, so the
   // new spelling replaces the old one.
   items.erase(wanted);
   // Adding a blank item adds nothing, which keeps empty items out of the joined text.
   if (add && !wanted.empty()) {
      items.insert(wanted);
   }
   std::string joined;
   for (const std::string &i : items) {
      if (!joined.empty()) {
         joined += delimiter;
      }
      joined += i;
   }
   return Util_SafeStrdup(joined.c_str());
}

// The one reader under the typed and public getters. Success with *value left null means that the
// key is not set, so callers test both the error and the pointer. A text that is returned is the
// caller's to free.
DiskLibError DiskLibDBGet(DiskHandle h, const char *key, bool wholeChain, char **value)
{
   static const char fn[] = "DiskLibDBGet";
   // Cleared ahead of the checks, so that a call refused below leaves null and a caller may free
   // the pointer without asking how the read went.
   if (value != nullptr) {
      *value = nullptr;
   }
   if (!DiskLib_IsInitialized()) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: DiskLib not initialized.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (h == nullptr || value == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (key == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid (null) key.\n", fn);
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = DiskChainDBGet(h->chain, key, wholeChain, value);
   /* Asked often: the line is not even formatted unless someone reads it. */
   if (Log_IsLevelOn(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1))) {
      DISKLIB_MISCLOG(DISKLIB_LOG_DEBUG1, "%s: DBGet for id %s is: %s.\n", fn, key,
                      OrNull(*value));
   }
   return err;
}

DiskLibError DiskLib_DBGet(DiskHandle h, const char *key, char **value)
{
   return DiskLibDBGet(h, key, true, value);
}

// The public setters end here and differ only in the last two arguments. A null value is refused,
// not taken as a request to remove the key; that is DiskLibDBRemove's work.
DiskLibError DiskLibDBSet(DiskHandle h, const char *key, const char *value, bool wholeChain,
                          bool delayWrite)
{
   static const char fn[] = "DiskLibDBSet";
   if (!DiskLib_IsInitialized()) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Called on uninitialized DiskLib.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (h == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (key == nullptr || value == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid parameters: '%s' = '%s'.\n", fn,
                      OrNull(key), OrNull(value));
      return DISKLIBERR_INVAL;
   }
   return DiskChainDBSet(h->chain, key, value, wholeChain, delayWrite);
}

DiskLibError DiskLib_DBSet(DiskHandle h, const char *key, const char *value)
{
   return DiskLibDBSet(h, key, value, true, false);
}

// For a caller that sets several keys in a row: the change waits in memory until a later write
// that is not delayed, the way DiskLibDBCopy treats every key but the last.
DiskLibError DiskLib_DBSetDelayed(DiskHandle h, const char *key, const char *value)
{
   return DiskLibDBSet(h, key, value, true, true);
}

DiskLibError DiskLibDBRemove(DiskHandle h, const char *key, bool delayWrite)
{
   static const char fn[] = "DiskLibDBRemove";
   if (h == nullptr || key == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: incorrect remove operation '%s'.\n", fn,
                      OrNull(key));
      return DISKLIBERR_INVAL;
   }
   // The removal is given to the first link of the chain alone, whereas DiskLibDBSet hands the key
   // to the chain together with wholeChain.
   return DiskLinkDDBRemove(h->chain->links->link, key, delayWrite);
}

DiskLibError DiskLib_DBRemove(DiskHandle h, const char *key)
{
   return DiskLibDBRemove(h, key, false);
}

DiskLibError DiskLib_DBRemoveDelayed(DiskHandle h, const char *key)
{
   return DiskLibDBRemove(h, key, true);
}

// The list ends with a null pointer. Both the strings and the array belong to the caller, and
// DiskLibDBCopy shows how they are freed. Null stands for any failure, with no error code to tell
// which.
char **DiskLib_DBEnum(DiskHandle h)
{
   static const char fn[] = "DiskLib_DBEnum";
   if (!DiskLib_IsInitialized()) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Called on uninitialized DiskLib.\n", fn);
      return nullptr;
   }
   if (h == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Called with invalid handle.\n", fn);
      return nullptr;
   }
   return DiskChainDBKeyList(h->chain);
}

DiskLibError DiskLibDBEntriesSet(DiskHandle h, const DiskLibDBEntry *entries, uint32_t count)
{
   static const char fn[] = "DiskLibDBEntriesSet";
   if (!DiskLib_IsInitialized()) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Called on uninitialized DiskLib.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // A null array is accepted when count is 0, as nothing would be read from it.
   if (h == nullptr || (entries == nullptr && count > 0)) {
      return DISKLIBERR_INVAL;
   }
   // Every entry is checked before the first is written, so a null in the last one refuses the
   // call with the database as it was.
   for (uint32_t i = 0; i < count; i++) {
      if (entries[i].key == nullptr || entries[i].value == nullptr) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: incorrect set operation '%s' = '%s'.\n", fn,
                         OrNull(entries[i].key), OrNull(entries[i].value));
         return DISKLIBERR_INVAL;
      }
   }
   return DiskChainDBEntriesSet(h->chain, entries, count, true);
}

DiskLibError DiskLib_DBEntriesRemove(DiskHandle h, const char *const *keys, uint32_t count)
{
   static const char fn[] = "DiskLib_DBEntriesRemove";
   if (h == nullptr || (keys == nullptr && count > 0)) {
      return DISKLIBERR_INVAL;
   }
   // As when setting entries, the whole list is checked first, so a null name never leaves half of
   // the keys removed.
   for (uint32_t i = 0; i < count; i++) {
      if (keys[i] == nullptr) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: incorrect remove operation 'NULL'.\n", fn);
         return DISKLIBERR_INVAL;
      }
   }
   // Like DiskLibDBRemove, this reaches the chain's first link and not its parents.
   return DiskLinkDDBEntriesRemove(h->chain->links->link, keys, count);
}

// Copies one key with no filter applied; DiskLibDBCopy is the one that applies it. wholeChain
// governs both the read from the source and the write to the destination.
DiskLibError DiskLibDBCopyEntry(DiskHandle source, DiskHandle destination, const char *key,
                                bool wholeChain, bool delayWrite)
{
   static const char fn[] = "DiskLibDBCopyEntry";
   char *value = nullptr;
   DiskLibError err = DiskLibDBGet(source, key, wholeChain, &value);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to read DDB entry '%s' from source disk: %s\n",
                      fn, OrNull(key), DiskLib_Err2String(err));
      return err;
   }
   // A key the source does not have is no failure, and whatever the destination holds under that
   // name stays. DiskLibDBGet has refused a null key by now, so key can be logged as it is.
   if (value == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_DEBUG1,
                      "%s: Failed to read DDB entry %s from source disk': %s\n", fn, key,
                      DiskLib_Err2String(err));
      return DISKLIBERR_SUCCESS;
   }
   err = DiskLibDBSet(destination, key, value, wholeChain, delayWrite);
   free(value);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR,
                      "%s: Failed to set DDB entry '%s' on destination disk: %s\n", fn, key,
                      DiskLib_Err2String(err));
   }
   return err;
}

// Walks the source's key list and sets each key that passes the filter. Trouble with one key is
// logged and the walk goes on to the next, so the remaining keys are still copied.
DiskLibError DiskLibDBCopy(DiskHandle source, DiskHandle destination, bool delayAll,
                           uint32_t copyFilter)
{
   static const char fn[] = "DiskLibDBCopy";
   // A null list covers both an uninitialized library and a null source, and nothing has been
   // written yet.
   char **keys = DiskLib_DBEnum(source);
   if (keys == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLibError result = DISKLIBERR_SUCCESS;
   for (char **k = keys; *k != nullptr; k++) {
      const char *key = *k;
      char *value = nullptr;
      result = DiskLib_DBGet(source, key, &value);
      if (DISKLIB_FAILED(result)) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get source DDB entry '%s': %s\n", fn,
                         key, DiskLib_Err2String(result));
         continue;
      }
      // The key may be listed and still read as unset, so value can be null here; free() accepts
      // that.
      if (value == nullptr || !FilterPasses(key, copyFilter)) {
         free(value);
         continue;
      }
      // These two describe how the destination itself was made, so a value it already has wins and
      // the source's is only used when it has none. If the destination cannot be read, the
      // source's value is copied after a warning.
      if (strcasecmp(key, "grain") == 0 || strcasecmp(key, "adapterType") == 0) {
         char *own = nullptr;
         DiskLibError err = DiskLib_DBGet(destination, key, &own);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_MISCLOG(DISKLIB_LOG_WARNING, "%s: Failed to get DDB entry '%s': %s\n", fn,
                            key, DiskLib_Err2String(err));
         } else if (own != nullptr) {
            free(own);
            free(value);
            continue;
         }
      }
      // Only the last key of the list is written at once, and it carries the earlier ones with it.
      // Of keys a, b and c, a and b are delayed and c is not, since k[1] is null there. With
      // delayAll the caller has to bring about the write itself.
      bool delay = delayAll || k[1] != nullptr;
      result = DiskLibDBSet(destination, key, value, true, delay);
      free(value);
      if (DISKLIB_FAILED(result)) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB entry '%s': %s\n", fn, key,
                         DiskLib_Err2String(result));
      }
   }
   for (char **k = keys; *k != nullptr; k++) {
      free(*k);
   }
   free(keys);
   /* The last key may have been skipped after delayed writes of others:
    * what was copied reaches the file before the call returns. */
   DiskLink *top = destination->chain->links->link;
   if (!delayAll && top->descriptor->changed) {
      // Null key and value set no entry: the call serves to write out what is still pending in the
      // descriptor.
      DiskLibError err = DiskLinkDDBSet(top, nullptr, nullptr, false);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to write the DDB: %s\n", fn,
                         DiskLib_Err2String(err));
         result = err;
      }
   }
   return result;
}

DiskLibError DiskLib_DBCopy(DiskHandle source, DiskHandle destination, uint32_t copyFilter)
{
   return DiskLibDBCopy(source, destination, false, copyFilter);
}

// False covers an unreadable key, an unset one and text that is not a number alike; a caller that
// must tell them apart has to use DiskLibDBGet. The number is written only on true.
bool DiskLibDBGetUint(DiskHandle h, const char *key, bool wholeChain, uint32_t *number)
{
   char *value = nullptr;
   DiskLibError err = DiskLibDBGet(h, key, wholeChain, &value);
   if (DISKLIB_FAILED(err) || value == nullptr) {
      free(value);
      return false;
   }
   bool ok = DiskLibTextToUint(value, number);
   free(value);
   return ok;
}

bool DiskLib_DBGetUint(DiskHandle h, const char *key, uint32_t *number)
{
   return DiskLibDBGetUint(h, key, true, number);
}

// Compares without case and returns 0 for null or for a name not in the table, a value that
// DiskLib_GetAdapterType then refuses.
uint32_t DiskLibAdapterTypeFromName(const char *text)
{
   static const struct {
      const char *name;
      uint32_t type;
   } order[] = {
      {"ide", DISKLIB_ADAPTER_IDE},
      {"lsilogic", DISKLIB_ADAPTER_LSILOGIC},
      {"buslogic", DISKLIB_ADAPTER_BUSLOGIC},
      {"legacyBrakk", DISKLIB_ADAPTER_LEGACY_BRAKK},
   };
   for (const auto &e : order) {
      if (text != nullptr && strcasecmp(text, e.name) == 0) {
         return e.type;
      }
   }
   return 0;
}

char *DiskLib_AdapterTypeName(uint32_t type)
{
   // Indexed by the type itself, so slot 0 is a filler and the order must follow the numbers of
   // the adapter types: type 3 gives "lsilogic". The range test keeps the index inside the array,
   // and the copy returned is the caller's to free.
   static const char *const names[] = {nullptr, "ide", "buslogic", "lsilogic", "legacyBrakk"};
   return type >= 1 && type <= 4 ? Util_SafeStrdup(names[type]) : nullptr;
}

DiskLibError DiskLib_GetAdapterType(DiskHandle h, uint32_t *type)
{
   static const char fn[] = "DiskLib_GetAdapterType";
   char *value = nullptr;
   DiskLibError err = DiskLib_DBGet(h, "adapterType", &value);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get adapter type: %s\n", fn,
                      DiskLib_Err2String(err));
      return err;
   }
   // An unset key and an unknown name are kept apart: the first becomes DISKLIB_ADAPTER_NONE, the
   // second 0, which fails the range check below. The caller's type is written only after that
   // check.
   uint32_t t = value == nullptr ? DISKLIB_ADAPTER_NONE : DiskLibAdapterTypeFromName(value);
   free(value);
   if (t < 1 || t > 5) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid adapter type.\n", fn);
      return DISKLIBERR_INVAL;
   }
   *type = t;
   return DISKLIBERR_SUCCESS;
}

// An unset key means that the disk is no digest, and so does any text other than "true" in
// whatever case. The flag is already false when a failed read returns.
DiskLibError DiskLib_IsDigest(DiskHandle h, bool *flag)
{
   static const char fn[] = "DiskLib_IsDigest";
   *flag = false;
   char *value = nullptr;
   DiskLibError err = DiskLib_DBGet(h, "isDigest", &value);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_INFO, "%s: Failed to get DDB digest flag: %s\n", fn,
                      DiskLib_Err2String(err));
      return err;
   }
   *flag = value != nullptr && strcasecmp(value, "true") == 0;
   free(value);
   return DISKLIBERR_SUCCESS;
}

// The two accepted keys are compared with case, unlike the values. An unset key means deletable,
// because the flag starts out true; it is still true after a failed read, so the error has to be
// looked at before the flag.
DiskLibError DiskLibIsDeletable(DiskHandle h, const char *key, bool wholeChain, bool *flag)
{
   static const char fn[] = "DiskLibIsDeletable";
   if (key == nullptr || (strcmp(key, "deletable") != 0 && strcmp(key, "backingDeletable") != 0)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid entry %s\n", fn, OrNull(key));
      return DISKLIBERR_INVAL;
   }
   *flag = true;
   char *value = nullptr;
   DiskLibError err = DiskLibDBGet(h, key, wholeChain, &value);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_INFO, "%s: Failed to get %s: %s\n", fn, key,
                      DiskLib_Err2String(err));
      return err;
   }
   if (value != nullptr) {
      // Only "false" and "true" are understood. Any other text is reported as an invalid disk
      // instead of being taken for the default.
      if (strcasecmp(value, "false") == 0) {
         *flag = false;
      } else if (strcasecmp(value, "true") != 0) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid value of %s = '%s'\n", fn, key, value);
         free(value);
         return DISKLIBERR_INVALIDDISK;
      }
      free(value);
   }
   DISKLIB_MISCLOG(DISKLIB_LOG_DEBUG1, "%s: Deletable value from ddb is: %d.\n", fn, (int)*flag);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_IsDeletable(DiskHandle h, bool *flag)
{
   return DiskLibIsDeletable(h, "deletable", true, flag);
}

// Any non-empty list makes the disk dirty; the names in it are not looked at. Only the disk's own
// list counts, not one held by a parent.
DiskLibError DiskLibIsDirty(DiskHandle h, bool *flag)
{
   static const char fn[] = "DiskLibIsDirty";
   *flag = false;
   char *value = nullptr;
   DiskLibError err = GetDirtyFilters(h, fn, &value);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   *flag = value != nullptr && value[0] != '\0';
   free(value);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_IsDirty(DiskHandle h, bool *flag)
{
   return DiskLibIsDirty(h, flag);
}

DiskLibError DiskLibIsDirtyByFilter(DiskHandle h, const char *filterName, bool *flag)
{
   static const char fn[] = "DiskLibIsDirtyByFilter";
   *flag = false;
   char *value = nullptr;
   DiskLibError err = GetDirtyFilters(h, fn, &value);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // A null filter name matches nothing and gives a clean answer of false with success.
   if (value != nullptr && filterName != nullptr) {
      for (const std::string &item : SplitSet(value, ',')) {
         // A stored name may carry the prefix "spif:", which is taken off before the comparison:
         // "spif:foo,bar" is dirty for "foo" and for "bar". The prefix is not taken off
         // filterName, so callers pass the bare name.
         const char *name = strncmp(item.c_str(), "spif:", 5) == 0 ? item.c_str() + 5
                                                                    : item.c_str();
         if (strcasecmp(name, filterName) == 0) {
            *flag = true;
         }
      }
   }
   free(value);
   return DISKLIBERR_SUCCESS;
}

// Reads the value, edits it through DiskLibDelimitedEdit and writes it back at once. On a key
// holding "a,b", adding "c" stores "a,b,c" and removing "b" stores "a"; removing "a" as well
// removes the key.
DiskLibError DiskLib_DBSetDelimited(DiskHandle h, bool add, const char *key, char delimiter,
                                    const char *item)
{
   static const char fn[] = "DiskLib_DBSetDelimited";
   if (!DiskLib_IsInitialized()) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Called on uninitialized DiskLib.\n", fn);
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr || key == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Called with invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // Shared by the two ways a key goes away: no item was given, or the edit left the list empty.
   auto remove = [&]() {
      DISKLIB_MISCLOG(DISKLIB_LOG_VERBOSE, "%s: Removing DDB entry %s.\n", fn, key);
      DiskLibError err = DiskLibDBRemove(h, key, false);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to remove DDB entry '%s': %s\n", fn, key,
                         DiskLib_Err2String(err));
      }
      return err;
   };
   // Without an item the whole key is removed, whatever add says.
   if (item == nullptr) {
      return remove();
   }
   char *value = nullptr;
   // Only the disk's own value is edited; a list that a parent holds under the same key is not
   // merged into it.
   DiskLibError err = DiskLibDBGet(h, key, false, &value);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get DDB entry '%s': %s\n", fn, key,
                      DiskLib_Err2String(err));
      return err;
   }
   DISKLIB_MISCLOG(DISKLIB_LOG_DEBUG1, "%s: Found existing DDB entry %s: \"%s\".\n", fn, key,
                   value != nullptr ? value : "");
   char *edited = DiskLibDelimitedEdit(value, delimiter, add, item);
   free(value);
   if (edited == nullptr) {
      /* An item holding the delimiter would become several items. */
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid item '%s'.\n", fn, item);
      return DISKLIBERR_INVAL;
   }
   // Copied so that the C buffer can be freed here, and the returns that follow have nothing to
   // release.
   std::string joined = edited;
   free(edited);
   // An empty list is not stored as an empty string; the key is dropped instead.
   if (joined.empty()) {
      return remove();
   }
   DISKLIB_MISCLOG(DISKLIB_LOG_VERBOSE, "%s: Setting DDB entry to \"%s\".\n", fn, joined.c_str());
   err = DiskLibDBSet(h, key, joined.c_str(), true, false);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB entry '%s = %s': %s\n", fn, key,
                      joined.c_str(), DiskLib_Err2String(err));
   }
   return err;
}

// Follows the parent hints from path down to the base, opening one file at a time. For a chain C,
// B, A with base A, the key is written to all three, or only to A with baseOnly. The first failure
// ends the walk, and the files written before it keep the new value.
DiskLibError DiskLibChainDBSet(const char *path, const char *key, const char *value,
                               bool baseOnly)
{
   static const char fn[] = "DiskLibChainDBSet";
   // The null tests stand first because strncmp() must not see a null key. A null argument then
   // gives INVAL, and a key outside "fcd." gives NOTSUPPORTED.
   if (path == nullptr || key == nullptr || value == nullptr || strncmp(key, "fcd.", 4) != 0) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR,
                      "%s: Unsupported key: {path='%s', key='%s', val='%s'}.\n", fn,
                      OrNull(path), OrNull(key), OrNull(value));
      return path == nullptr || key == nullptr || value == nullptr
                ? (DiskLibError)DISKLIBERR_INVAL
                : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
   }
   /* Files met before, by identity: a loop of hints ends the walk. */
   std::set<std::pair<uint64_t, uint64_t>> seen;
   std::string current = path;
   for (uint32_t links = 0;; links++) {
      // Tested before a file is opened, so exactly DISKCHAIN_MAX_LINKS files can be handled and
      // the next one is refused.
      if (links == DISKCHAIN_MAX_LINKS) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: '%s': more than %u links.\n", fn, path,
                         DISKCHAIN_MAX_LINKS);
         return DISKLIBERR_TOOMANYREDO;
      }
      struct stat st;
      // Device and inode recognise a file again even when a hint reaches it by another path or a
      // symbolic link. A failed stat() is not reported here; the open that follows decides whether
      // the file is usable.
      if (stat(current.c_str(), &st) == 0 &&
          !seen.insert({(uint64_t)st.st_dev, (uint64_t)st.st_ino}).second) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: '%s' was met before in the chain.\n", fn,
                         current.c_str());
         return DISKLIBERR_INVALIDDISK;
      }
      DISKLIB_MISCLOG(DISKLIB_LOG_TRIVIA, "%s: Updating DDB: {path='%s', key='%s', val='%s'}\n",
                      fn, current.c_str(), key, value);
      DiskHandle h = nullptr;
      DiskLibInfo *info = nullptr;
      DiskLibError err =
         DiskLib_OpenWithInfo(current.c_str(), DISKLIB_OPEN_INFOONLY, nullptr, &h, &info);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s\n", fn, current.c_str(),
                         DiskLib_Err2String(err));
         return err;
      }
      DiskLib_FreeInfo(info);
      // Cleared after the free, so that the second DiskLib_FreeInfo below cannot be given the
      // released pointer if DiskLibGetInfo fails without setting it.
      info = nullptr;
      err = DiskLibGetInfo(h, &info, false, true, nullptr);
      char *parent = nullptr;
      if (DISKLIB_SUCCEEDED(err)) {
         // parent stays null for the base of the chain, and that both selects the file to write
         // with baseOnly and ends the walk.
         err = DiskLibGetParentPath(current.c_str(), info->parentFileNameHint,
                                    info->nativeParentHint, &parent);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get parent path of '%s': %s\n", fn,
                            current.c_str(), DiskLib_Err2String(err));
         }
      }
      DiskLib_FreeInfo(info);
      // The parent has to be known before the write, since with baseOnly a file that still has one
      // is passed over.
      if (DISKLIB_SUCCEEDED(err) && !(baseOnly && parent != nullptr)) {
         err = DiskLib_DBSet(h, key, value);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_MISCLOG(DISKLIB_LOG_ERROR,
                            "%s: Failed to set DDB: {path='%s', key='%s', val='%s'}: %s\n", fn,
                            current.c_str(), key, value, DiskLib_Err2String(err));
         }
      }
      // Reached on every path once the open succeeded, so no handle is left behind. A close error
      // is returned only if nothing failed earlier.
      DiskLibError closeErr = DiskLib_Close(h);
      if (DISKLIB_FAILED(closeErr)) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to close disk '%s': %s\n", fn,
                         current.c_str(), DiskLib_Err2String(closeErr));
         if (DISKLIB_SUCCEEDED(err)) {
            err = closeErr;
         }
      }
      if (DISKLIB_FAILED(err) || parent == nullptr) {
         free(parent);
         return err;
      }
      // The next path is copied into current before the buffer is freed.
      current = parent;
      free(parent);
   }
}

DiskLibError DiskLib_ChainDBSet(const char *path, const char *key, const char *value)
{
   return DiskLibChainDBSet(path, key, value, false);
}

DiskLibError DiskLib_ChainDBSetBase(const char *path, const char *key, const char *value)
{
   return DiskLibChainDBSet(path, key, value, true);
}

// Copies the source's own two sizes with delayed writes, so the caller needs a later write that is
// not delayed to bring them to the file. A size that the source does not have is skipped without
// error, as DiskLibDBCopyEntry does.
DiskLibError DiskLibCopySectorSizeKeys(DiskHandle source, DiskHandle destination)
{
   for (const char *key : {"logicalSectorSize", "physicalSectorSize"}) {
      DiskLibError err = DiskLibDBCopyEntry(source, destination, key, false, true);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Stores the figure together with the flag saying whether it is an estimate. UINT64_MAX as bytes
// leaves the stored figure alone and changes only the flag.
DiskLibError DiskLibSetDeltaBytes(DiskHandle h, uint64_t bytes, bool isEstimate)
{
   static const char fn[] = "DiskLibSetDeltaBytes";
   DiskLibInfo *info = nullptr;
   ChainInfo *chain = nullptr;
   DiskLibError err = DiskLibGetInfo(h, &info, false, true, &chain);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info: %s\n", fn,
                      DiskLib_Err2String(err));
      return err;
   }
   /* The hints of the top link itself: the chain's record, of a handle
    * opened with its parents, holds its base's. */
   const LinkInfo *top = chain != nullptr && chain->numLinks > 0 ? chain->links[0] : nullptr;
   const char *parentHint = top != nullptr ? top->parentFileNameHint : info->parentFileNameHint;
   const char *nativeHint = top != nullptr ? top->nativeParentHint : info->nativeParentHint;
   // A redo log is a link with a parent hint but no native one. A disk without any parent passes,
   // and so does one whose parent is native.
   bool redo = parentHint != nullptr && parentHint[0] != '\0' &&
               (nativeHint == nullptr || nativeHint[0] == '\0');
   // The hint pointers point into these two records, so the decision had to be complete before
   // they are freed.
   DiskChainFreeInfo(chain);
   DiskLib_FreeInfo(info);
   if (redo) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Cannot apply to redo log.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // The figure is set delayed and the flag below is not, so the flag's write takes both to the
   // file. Swapping the two calls would leave the figure pending.
   if (bytes != UINT64_MAX) {
      std::string text = std::to_string(bytes);
      err = DiskLibDBSet(h, "nativeDeltaBytes", text.c_str(), true, true);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB: %s\n", fn,
                         DiskLib_Err2String(err));
         return err;
      }
   }
   err = DiskLib_DBSet(h, "nativeDeltaBytesIsEstimate", isEstimate ? "yes" : "no");
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB estimate flag: %s\n", fn,
                      DiskLib_Err2String(err));
   }
   return err;
}

/* The bytes the top link itself holds: without a native parent what its
 * files use, with one the chunks it really holds, counted a piece at a
 * time so that the caller may follow and stop it. */
static DiskLibError ExactDeltaBytes(DiskHandle h, DiskLibDeltaProgressFn progress,
                                    void *clientData, uint64_t *bytes)
{
   // The public caller's name, so that these lines and those of DiskLib_RefreshDeltaBytes read as
   // one operation in the log.
   static const char fn[] = "DiskLib_RefreshDeltaBytes";
   DiskLibInfo *info = nullptr;
   ChainInfo *chain = nullptr;
   DiskLibError err = DiskLibGetInfo(h, &info, false, true, &chain);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get file info: %s\n", fn,
                      DiskLib_Err2String(err));
      return err;
   }
   /* The top link's own native parent, not the chain's. */
   const LinkInfo *top = chain != nullptr && chain->numLinks > 0 ? chain->links[0] : nullptr;
   // Worked out while the chain record is still alive, as the hint belongs to it.
   bool native = top != nullptr && top->nativeParentHint != nullptr &&
                 top->nativeParentHint[0] != '\0';
   DiskChainFreeInfo(chain);
   DiskLib_FreeInfo(info);
   uint64_t figures[4] = {};
   err = DiskLib_GetLinkSpaceUsed(h, 0, 1, figures);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get size: %s\n", fn,
                      DiskLib_Err2String(err));
      return err;
   }
   // Without a native parent the files' own usage is the answer, and no chunks need to be counted.
   if (!native) {
      *bytes = figures[1];
      return DISKLIBERR_SUCCESS;
   }
   uint64_t chunk = 0;
   err = DiskLib_GetSectorChunkSize(h, 0, 1, &chunk);
   // A chunk size of 0 is refused because the loop moves on by count * chunk sectors and would
   // otherwise stay at the same sector.
   if (DISKLIB_FAILED(err) || chunk == 0) {
      return DISKLIB_FAILED(err) ? err : (DiskLibError)DISKLIBERR_INVAL;
   }
   uint64_t set = 0;
   uint64_t sector = 0;
   for (;;) {
      // Goes in as the number of chunks wanted and comes back as the number covered, so it is set
      // afresh in each round. With chunks of 128 sectors a full round covers 32768 * 128 = 4194304
      // sectors, or 2 GiB.
      uint64_t count = 32768;
      BitVector *bits = nullptr;
      err = DiskLib_GetAllocatedSectorChunksInRange(h, 0, 1, chunk, sector,
                                                    DISKLIB_CHUNKS_THIS_LINK_ONLY, nullptr, nullptr,
                                                    &count, &bits);
      if (DISKLIB_FAILED(err)) {
         BitVector_Free(bits);
         return err;
      }
      // No bits or no chunks covered means that the range is exhausted; this is the way out of the
      // loop on success.
      if (bits == nullptr || count == 0) {
         BitVector_Free(bits);
         break;
      }
      // Only the chunks marked in this piece are added, and the bytes are worked out once at the
      // end: 10 chunks of 128 sectors make 10 * 128 * 512 = 655360 bytes.
      set += BitVector_Count(bits);
      BitVector_Free(bits);
      // Moves on by the count that came back, not by the 32768 asked for, so a shorter piece does
      // not skip sectors.
      sector += count * chunk;
      // Called after the piece has been counted, with the sector where the next one starts. If it
      // returns false, the result is never stored, so the caller writes nothing and the disk stays
      // marked as an estimate.
      if (progress != nullptr && !progress(clientData, sector, count, chunk)) {
         return DISKLIBERR_CANCELLED;
      }
   }
   *bytes = set * chunk * 512;
   return DISKLIBERR_SUCCESS;
}

// Replaces an estimated figure by a counted one. Storing it also sets the estimate flag to "no",
// so a second call finds nothing to do and only opens and closes the disk.
DiskLibError DiskLib_RefreshDeltaBytes(const char *path, KeySafeUserRing *keyRing,
                                       DiskLibDeltaProgressFn progress, void *clientData)
{
   static const char fn[] = "DiskLib_RefreshDeltaBytes";
   DiskHandle h = nullptr;
   /* The whole chain: the figure is written chain-wide, which a chain
    * opened without its parents refuses. */
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, keyRing, &h);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to open file '%s': %s\n", fn,
                      path != nullptr ? path : "NULL", DiskLib_Err2String(err));
      return err;
   }
   char *value = nullptr;
   err = DiskLib_DBGet(h, "nativeDeltaBytesIsEstimate", &value);
   // Only the exact text "yes", which is what DiskLibSetDeltaBytes writes, starts the count. An
   // unset flag means that the figure is already exact.
   bool estimate = DISKLIB_SUCCEEDED(err) && value != nullptr && strcmp(value, "yes") == 0;
   free(value);
   // A flag that could not be read is treated as no estimate, and its error is dropped here so
   // that it does not become the result of the call.
   err = DISKLIBERR_SUCCESS;
   if (estimate) {
      uint64_t bytes = 0;
      err = ExactDeltaBytes(h, progress, clientData, &bytes);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR,
                         "%s: Failed to get accurate delta bytes for '%s': %s\n", fn, path,
                         DiskLib_Err2String(err));
      } else {
         DISKLIB_MISCLOG(DISKLIB_LOG_TRIVIA, "%s: Accurate delta bytes %lu\n", fn,
                         (unsigned long)bytes);
         err = DiskLibSetDeltaBytes(h, bytes, false);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to set delta bytes for '%s': %s\n",
                            fn, path, DiskLib_Err2String(err));
         }
      }
   }
   // The disk was opened with a lock, so it is closed after a failed or cancelled count too. The
   // earlier error takes precedence over one from the close.
   DiskLibError closeErr = DiskLib_Close(h);
   if (DISKLIB_FAILED(closeErr)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to close '%s': %s\n", fn, path,
                      DiskLib_Err2String(closeErr));
      if (DISKLIB_SUCCEEDED(err)) {
         err = closeErr;
      }
   }
   return err;
}

}  // extern "C"
