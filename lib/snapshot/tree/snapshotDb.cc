/*
 * The snapshot database: the key accessors over a configuration
 * dictionary, the snapshot tree, and how the tree is rebuilt from the flat
 * keys of "<vmName>.tqsd" and of the VM configuration and written back.
 *
 * Reading refuses what could not have been written: counts below zero or
 * above the bounds of snapshotInt.h, duplicate uids, a snapshot uid 0 (the
 * first match would be the one deleted or reverted), a child before its
 * parent, an entry without its file, a snapshot entry of a screenshot's
 * kind.  Refusal comes before any allocation sized by the file.
 *
 * Writing changes only keys whose value differs, so writing an info read
 * from the same files sets no modified flag and rewrites nothing.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <charconv>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "file/file.h"
#include "log/log.h"
#include "snapshot/tree/snapshotInt.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "core/scopeGuard.h"

using snapshotint::kOk;

namespace {

// Process-wide switch set through SnapshotConfigSetExportFault. While it is true,
// SnapshotConfigInfoWriteToDict takes its export failure path for a data key or an ancestor key
// ring without calling the export itself, so that path can be exercised. It stays set until it is
// cleared by another call.
bool gExportFault = false;

/* Key names use only %d, %u and %s: those are composed directly (the
 * database round formats thousands of names); anything else goes through
 * vsnprintf. */
bool FormatSimple(const char *fmt, va_list args, std::string *out)
{
   // Appends the formatted text to *out and returns true, or returns false at the first conversion
   // it does not handle, such as one with a width ("%02d"). By then *out may hold a partial name
   // and args is partly consumed, so the caller must discard both. "snapshot%d.disk%d.node" with 3
   // and 1 gives "snapshot3.disk1.node".
   const char *p = fmt;
   for (;;) {
      /* The literal run up to the next conversion, in one append. */
      const char *pct = strchr(p, '%');
      if (pct == nullptr) {
         out->append(p);
         return true;
      }
      out->append(p, (size_t)(pct - p));
      p = pct + 1;
      // The longest text stored here is "-2147483648", 11 characters. to_chars writes no
      // terminator, so the length is taken from r.ptr.
      char number[16];
      if (*p == 'd') {
         auto r = std::to_chars(number, number + sizeof number, va_arg(args, int));
         out->append(number, (size_t)(r.ptr - number));
      } else if (*p == 'u') {
         auto r = std::to_chars(number, number + sizeof number, va_arg(args, unsigned));
         out->append(number, (size_t)(r.ptr - number));
      } else if (*p == 's') {
         const char *text = va_arg(args, const char *);
         out->append(text != nullptr ? text : "(null)");
      } else if (*p == '%') {
         out->push_back('%');
      } else {
         return false;
      }
      p++;
   }
}

// Formats a key name, first through FormatSimple and, if that declines, through vsnprintf. Each
// attempt works on its own va_copy, because a va_list that has been read cannot be read again;
// args itself is used up only by the last resort below.
std::string FormatKey(const char *fmt, va_list args)
{
   std::string key;
   key.reserve(48);
   va_list copy;
   va_copy(copy, args);
   bool simple = FormatSimple(fmt, copy, &key);
   va_end(copy);
   if (simple) {
      return key;
   }
   char buffer[512];
   va_copy(copy, args);
   int n = vsnprintf(buffer, sizeof buffer, fmt, copy);
   va_end(copy);
   if (n >= 0 && (size_t)n < sizeof buffer) {
      return buffer;
   }
   // Reached when the name does not fit 512 bytes or vsnprintf failed. n is the length without the
   // terminator, so the buffer takes n + 1 and is then cut back to n. A negative n ends as an
   // empty name.
   std::string big(n > 0 ? (size_t)n + 1 : 1, '\0');
   vsnprintf(&big[0], big.size(), fmt, args);
   big.resize(n > 0 ? (size_t)n : 0);
   return big;
}

// Declares a local std::string named key in the calling function and fills it from that function's
// variable arguments. It has to be a macro because va_start works only inside the variadic
// function itself, and fmt must be that function's last named parameter.
#define KEY_FROM_FORMAT(fmt, key)        \
   std::string key;                      \
   do {                                  \
      va_list args_;                     \
      va_start(args_, fmt);              \
      key = FormatKey(fmt, args_);       \
      va_end(args_);                     \
   } while (0)

/* The dictionary's typed read of a formatted name, without formatting it
 * a second time. */
template <typename T>
T GetTyped(Dictionary *dict, T def, DictValueType type, const std::string &key)
{
   // The result is copied out before returning because the default handed over is this function's
   // own parameter: a pointer to it would be dead afterwards.
   return *static_cast<const T *>(DictionaryGet(dict, &def, type, key.c_str(), nullptr));
}

/* Writes value unless it is already there; the default is kept by unsetting. */
template <typename T>
void SetTyped(SnapshotConfigDict *d, T value, T def, DictValueType type, const std::string &key)
{
   // Without a dictionary a write is dropped silently, while the matching reads fall back to the
   // Config_ functions. So a caller may pass an info that has no dictionary of its own, but
   // nothing it sets is kept.
   if (d->dict == nullptr) {
      return;
   }
   // The old value is read with the same default, so an absent key counts as holding the default.
   // Setting -1 with default -1 on an absent key therefore changes nothing, and a key that spells
   // out its default in the file stays as it is.
   T old = GetTyped<T>(d->dict, def, type, key);
   if (old == value) {
      return;
   }
   d->modified = true;
   Log("Changed %s from %" PRId64 " to %" PRId64 "\n", key.c_str(), (int64_t)old, (int64_t)value);
   // A value equal to the default is stored as no key at all. Setting 0 with default 0 over a
   // stored 5 removes the key, and the next read yields 0 again. This only holds while reader and
   // writer of a key name the same default.
   if (value == def) {
      Dictionary_Unset(d->dict, key.c_str());
   } else {
      DictionarySet(d->dict, &value, type, key.c_str(), nullptr);
   }
}

// Returns a copy the caller frees, or NULL when the key has no value in the part of the dictionary
// that type selects.
char *GetText(Dictionary *dict, DictValueType type, const std::string &key)
{
   const char *none = nullptr;
   const char *text =
      *static_cast<const char *const *>(DictionaryGet(dict, &none, type, key.c_str(), nullptr));
   return text != nullptr ? strdup(text) : nullptr;
}

// Two missing texts are equal, and a missing text differs from one that is present, even an empty
// one.
bool Same(const char *a, const char *b)
{
   if (a == nullptr || b == nullptr) {
      return a == b;
   }
   return strcmp(a, b) == 0;
}

/* An empty text counts as absent. */
char *Normalise(char *s)
{
   // Takes over s: an empty string is freed here, so the caller must go on with the returned
   // pointer and not with the one passed in.
   if (s != nullptr && s[0] == '\0') {
      free(s);
      return nullptr;
   }
   return s;
}

// Common reader behind the string accessors. part picks the dictionary part to read: 0 for no
// particular one, DICT_PLAIN or DICT_ENCRYPTED. The caller frees the result. It is NULL only if
// the key is absent or empty and def is NULL or empty, which is why callers that pass a real
// default, such as the disk mode in AddDevice, compare the result without a NULL check.
char *ReadString(SnapshotConfigDict *d, const char *def, const std::string &key, DictValueType part)
{
   char *s;
   if (d->dict == nullptr) {
      s = Config_GetString(nullptr, "%s", key.c_str());
   } else if (part == DICT_PLAIN) {
      s = GetText(d->dict, DICT_STRING | DICT_PLAIN, key);
   } else if (part == DICT_ENCRYPTED) {
      s = GetText(d->dict, DICT_STRING | DICT_ENCRYPTED, key);
   } else {
      s = GetText(d->dict, DICT_STRING, key);
   }
   s = Normalise(s);
   if (s == nullptr && def != nullptr && def[0] != '\0') {
      s = strdup(def);
   }
   return s;
}

// Common writer behind the string accessors. It compares what a reader would get now with what it
// would get after the write, and touches the dictionary and the modified flag only if these
// differ. An empty value means the same as NULL.
void WriteString(SnapshotConfigDict *d, const char *value, const char *def, const std::string &key,
                 DictValueType part)
{
   if (d->dict == nullptr) {
      return;
   }
   char *old = ReadString(d, def, key, part);
   const char *want = value;
   char *wantNorm = nullptr;
   if (want != nullptr && want[0] == '\0') {
      want = nullptr;
   }
   // With no value wanted, a later read would return the default, so the default is what the old
   // value is compared with. For def "nvram" and an absent key, both a NULL value and the value
   // "nvram" count as unchanged.
   if (want == nullptr && def != nullptr && def[0] != '\0') {
      wantNorm = strdup(def);
   }
   bool equal = Same(old, want != nullptr ? want : wantNorm);
   free(wantNorm);
   if (equal) {
      // The copy of an encrypted value is wiped before it goes back to the heap; explicit_bzero is
      // used because a plain memset before free may be optimised away.
      if (old != nullptr && part == DICT_ENCRYPTED) {
         explicit_bzero(old, strlen(old));
      }
      free(old);
      return;
   }
   d->modified = true;
   if (part == DICT_ENCRYPTED) {
      /* Values of the encrypted part are keys or secrets: the name only. */
      Log("Changed %s\n", key.c_str());
   } else {
      Log("Changed %s from %s to %s\n", key.c_str(), old != nullptr ? old : "(null)",
          value != nullptr ? value : "(null)");
   }
   if (old != nullptr && part == DICT_ENCRYPTED) {
      explicit_bzero(old, strlen(old));
   }
   free(old);
   // Three outcomes: a value equal to its default, or no value where there is no default, removes
   // the key; no value where there is a default stores an explicit empty entry; anything else is
   // stored as given in the chosen part.
   if (want == nullptr || (def != nullptr && strcmp(want, def) == 0)) {
      if (want == nullptr && def != nullptr && def[0] != '\0') {
         /* Stored as no value, which reads back as the default. */
         const char *none = nullptr;
         DictionarySet(d->dict, &none, DICT_STRING | part, key.c_str(), nullptr);
      } else {
         Dictionary_Unset(d->dict, key.c_str());
      }
      return;
   }
   DictionarySet(d->dict, &want, DICT_STRING | part, key.c_str(), nullptr);
}

}  // namespace

extern "C" {

// Turns the simulated key export failure on or off for the whole process.
void SnapshotConfigSetExportFault(bool fail)
{
   gExportFault = fail;
}

/* ---- Key accessors ---- */

int32_t SnapshotConfigGetInt(SnapshotConfigDict *d, int32_t def, const char *fmt, ...)
{
   // The key is formatted once and then passed on through "%s", so a percent sign that came in
   // with an argument is not taken for a conversion a second time. The same pattern serves the
   // other accessors.
   KEY_FROM_FORMAT(fmt, key);
   if (d->dict == nullptr) {
      return Config_GetLong(def, "%s", key.c_str());
   }
   return GetTyped<int32_t>(d->dict, def, DICT_INT32, key);
}

// Writes only on a change, through SetTyped. def must be the default the reader of this key uses,
// since a value equal to it is stored by removing the key.
void SnapshotConfigSetInt(SnapshotConfigDict *d, int32_t value, int32_t def, const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   SetTyped<int32_t>(d, value, def, DICT_INT32, key);
}

bool SnapshotConfigGetBool(SnapshotConfigDict *d, bool def, const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   if (d->dict == nullptr) {
      return Config_GetBool(def, "%s", key.c_str());
   }
   return GetTyped<bool>(d->dict, def, DICT_BOOL, key);
}

void SnapshotConfigSetBool(SnapshotConfigDict *d, bool value, bool def, const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   SetTyped<bool>(d, value, def, DICT_BOOL, key);
}

// Has no default parameter: an absent key reads as 0, and the setter below treats 0 as the value
// to store by removing the key.
int64_t SnapshotConfigGetInt64(SnapshotConfigDict *d, const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   if (d->dict == nullptr) {
      return Config_GetInt64(0, "%s", key.c_str());
   }
   return GetTyped<int64_t>(d->dict, 0, DICT_INT64, key);
}

void SnapshotConfigSetInt64(SnapshotConfigDict *d, int64_t value, const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   SetTyped<int64_t>(d, value, (int64_t)0, DICT_INT64, key);
}

// Returns a heap string the caller frees. An empty stored text is reported as def, or as NULL
// without one, so a caller cannot tell "empty" from "absent".
char *SnapshotConfigGetString(SnapshotConfigDict *d, const char *def, const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   return ReadString(d, def, key, 0);
}

void SnapshotConfigSetString(SnapshotConfigDict *d, const char *value, const char *def,
                             const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   WriteString(d, value, def, key, 0);
}

char *SnapshotConfigGetStringPlain(SnapshotConfigDict *d, const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   return ReadString(d, nullptr, key, DICT_PLAIN);
}

void SnapshotConfigSetStringPlain(SnapshotConfigDict *d, const char *value, const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   WriteString(d, value, nullptr, key, DICT_PLAIN);
}

// Unlike the other getters this one does not fall back to the Config_ functions when there is no
// dictionary; it returns NULL.
char *SnapshotConfigGetStringEncrypted(SnapshotConfigDict *d, const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   if (d->dict == nullptr) {
      return nullptr;
   }
   return ReadString(d, nullptr, key, DICT_ENCRYPTED);
}

// Goes through WriteString with the encrypted part, so the change is logged by key name alone and
// the old value's copy is wiped. A NULL value removes the key.
void SnapshotConfigSetStringEncrypted(SnapshotConfigDict *d, const char *value,
                                      const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   WriteString(d, value, nullptr, key, DICT_ENCRYPTED);
}

// Reads a counted list: with a count of 2 and itemKey "cloneOf" it takes cloneOf0 and cloneOf1, in
// that order. NULL is returned both for an empty list and for a count outside 0 to maxCount, so
// callers have to look at *error to tell them apart. The caller frees the list with
// SnapshotStrListFree.
SnapshotStringList *SnapshotConfigGetList(SnapshotConfigDict *d, const char *countKey,
                                          const char *itemKey, int32_t maxCount, bool *error)
{
   *error = false;
   int32_t count = SnapshotConfigGetInt(d, 0, "%s", countKey);
   if (count < 0 || count > maxCount) {
      *error = true;
      return nullptr;
   }
   SnapshotStringList *list = nullptr;
   // tail points at the link that ends the list. Prepending at that link and stepping to the new
   // entry's next appends in file order without walking the list for each item. The list keeps its
   // own copy of the text, since item is freed straight after.
   SnapshotStringList **tail = &list;
   for (int32_t i = 0; i < count; i++) {
      char *item = SnapshotConfigGetString(d, nullptr, "%s%d", itemKey, i);
      SnapshotStrListPrepend(tail, item);
      free(item);
      tail = &(*tail)->next;
   }
   return list;
}

// Writes the items and their count, then clears leftovers. A NULL list writes a count of 0, which
// is the default and so removes the count key.
void SnapshotConfigSetList(SnapshotConfigDict *d, const SnapshotStringList *list,
                           const char *countKey, const char *itemKey)
{
   int32_t i = 0;
   for (; list != nullptr; list = list->next, i++) {
      SnapshotConfigSetString(d, list->str, nullptr, "%s%d", itemKey, i);
   }
   SnapshotConfigSetInt(d, i, 0, "%s", countKey);
   /* A list that shrank leaves no stale items behind its count. */
   for (int32_t k = i; d->dict != nullptr; k++) {
      // Going from four items to two, k starts at 2, items 2 and 3 are removed, and the loop ends
      // at item 4, the first that is not there.
      std::string item = std::string(itemKey) + std::to_string(k);
      if (!Dictionary_Unset(d->dict, item.c_str())) {
         break;
      }
      d->modified = true;
   }
}

// Returns true only if there was something to remove, so callers can use it as a loop condition
// that ends at the first unused number.
bool SnapshotConfigUnsetPrefix(SnapshotConfigDict *d, const char *fmt, ...)
{
   KEY_FROM_FORMAT(fmt, key);
   if (d->dict == nullptr || !Dictionary_HasPrefix(d->dict, key.c_str())) {
      return false;
   }
   Dictionary_UnsetPrefix(d->dict, key.c_str());
   d->modified = true;
   return true;
}

/* ---- Tree ---- */

SnapshotTreeNode *SnapshotTreeNodeAlloc(void)
{
   // A zeroed node has uid 0, type 0 and no links, which is just what the root needs. tiers is a
   // list ended by a 0 entry, so the single zero allocated here is an empty list and not a missing
   // one.
   SnapshotTreeNode *node = (SnapshotTreeNode *)calloc(1, sizeof *node);
   node->tiers = (uint32_t *)calloc(1, sizeof *node->tiers);
   return node;
}

// Searches start, its later siblings and everything below them, and returns the first match or
// NULL. Because the root keeps uid 0, looking up 0 from the root returns the root itself. An
// explicit stack replaces recursion, so a long chain of snapshots costs heap and not call stack.
SnapshotTreeNode *SnapshotTreeFindUID(SnapshotTreeNode *start, int32_t uid)
{
   std::vector<SnapshotTreeNode *> pending;
   if (start != nullptr) {
      pending.push_back(start);
   }
   while (!pending.empty()) {
      SnapshotTreeNode *n = pending.back();
      pending.pop_back();
      for (; n != nullptr; n = n->sibling) {
         if (n->uid == uid) {
            return n;
         }
         if (n->child != nullptr) {
            pending.push_back(n->child);
         }
      }
   }
   return nullptr;
}

// Appends the new node behind the parent's existing children. Sibling order thus follows the order
// of the calls, which for ReadSnapshots is the order of the entries in the file. The tree owns the
// node from here on.
SnapshotTreeNode *SnapshotTreeAddChild(SnapshotTreeNode *parent)
{
   SnapshotTreeNode *node = SnapshotTreeNodeAlloc();
   node->parent = parent;
   SnapshotTreeNode **link = &parent->child;
   while (*link != nullptr) {
      link = &(*link)->sibling;
   }
   *link = node;
   return node;
}

// Frees the strings but not the struct itself, which usually sits inside an array. Zeroing it
// afterwards makes a second call harmless and leaves the entry reading as an empty disk.
void SnapshotDiskInfoClear(SnapshotDiskInfo *disk)
{
   free(disk->node);
   free(disk->fileName);
   free(disk->redo);
   free(disk->sharedBus);
   free(disk->sharing);
   free(disk->nativeBasePath);
   free(disk->nativeSavedPath);
   free(disk->nativeDigestParentHint);
   free(disk->pendingDigestFile);
   memset(disk, 0, sizeof *disk);
}

// Frees one node and what it owns without looking at its links, so callers must have saved or
// relinked its children and siblings first.
static void FreeOneNode(SnapshotTreeNode *node)
{
   free(node->fileName);
   free(node->displayName);
   free(node->description);
   free(node->backupManifest);
   for (int32_t i = 0; i < node->numDisks; i++) {
      SnapshotDiskInfoClear(&node->disks[i]);
   }
   free(node->disks);
   SnapshotStrListFree(node->clones);
   free(node->tiers);
   free(node);
}

// Frees the node, everything below it and also its later siblings with their subtrees. To drop a
// single node and keep the rest, use SnapshotTreeRemoveNode.
void SnapshotTreeNodeFree(SnapshotTreeNode *node)
{
   /* Iterative: a long chain of snapshots must not exhaust the stack. */
   std::vector<SnapshotTreeNode *> pending;
   if (node != nullptr) {
      pending.push_back(node);
   }
   while (!pending.empty()) {
      SnapshotTreeNode *n = pending.back();
      pending.pop_back();
      // Both links are saved before the node is freed, because they cannot be read afterwards.
      if (n->sibling != nullptr) {
         pending.push_back(n->sibling);
      }
      if (n->child != nullptr) {
         pending.push_back(n->child);
      }
      FreeOneNode(n);
   }
}

// Deletes one node and hands its children to its parent, in the node's own place. With children A,
// N, C under the parent and X, Y under N, the parent ends up with A, X, Y, C. Pointers held
// elsewhere, such as info->current, are not adjusted, so they must not name the node any more when
// this is called.
void SnapshotTreeRemoveNode(SnapshotTreeNode *node)
{
   SnapshotTreeNode *parent = node->parent;
   if (parent != nullptr) {
      SnapshotTreeNode **link = &parent->child;
      while (*link != nullptr && *link != node) {
         link = &(*link)->sibling;
      }
      if (*link == node) {
         SnapshotTreeNode *after = node->sibling;
         if (node->child != nullptr) {
            *link = node->child;
            SnapshotTreeNode *last = node->child;
            // Each child gets its new parent, and the walk also finds the last one, whose sibling
            // link must then carry on to the nodes that followed the removed one.
            for (SnapshotTreeNode *c = node->child; c != nullptr; c = c->sibling) {
               c->parent = parent;
               last = c;
            }
            last->sibling = after;
         } else {
            *link = after;
         }
      }
   }
   node->child = nullptr;
   node->sibling = nullptr;
   FreeOneNode(node);
}

// Calls callback for start, its later siblings and all their descendants, and stops at the first
// error, which it returns. A node is visited before its children, and ReadSnapshots depends on
// that: WriteNode numbers entries in this order, and a parent must come before its child in the
// file.
SnapshotError SnapshotTreeIntIterate(SnapshotTreeNode *start, SnapshotTreeCallback callback,
                                     void *data)
{
   /* A node, its later siblings with everything below them, then its own
    * children: the most recently pushed first child is taken next. */
   std::vector<SnapshotTreeNode *> stack;
   if (start != nullptr) {
      stack.push_back(start);
   }
   // For a root with children A and B, where A has child C and B has child D, the order is root,
   // A, B, D, C: C is pushed first, then D, and D is popped first. Children are read after the
   // callback returns, so the callback must not free the node it is given.
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      for (; n != nullptr; n = n->sibling) {
         SnapshotError err = callback(n, data);
         if (!SnapshotIsSuccess(err)) {
            return err;
         }
         if (n->child != nullptr) {
            stack.push_back(n->child);
         }
      }
   }
   return kOk;
}

}  // extern "C"

/* ---- Reading ---- */

namespace {

// Logs the error under the name of the failing function and returns it unchanged, so a caller can
// report and return in one statement.
SnapshotError Fail(const char *fn, SnapshotError err)
{
   Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   return err;
}

SnapshotError ConfigError()
{
   return SnapshotMakeError(SNAPSHOT_CONFIG, 0);
}

// Resets the pointer and the count along with freeing, so that info holds an empty tier list and a
// later release of info finds nothing left to free.
void FreeTiers(SnapshotConfigInfo *info)
{
   for (int32_t i = 0; i < info->numTiers; i++) {
      free(info->tiers[i].displayName);
      free(info->tiers[i].description);
   }
   free(info->tiers);
   info->tiers = nullptr;
   info->numTiers = 0;
}

// Reads the rolling tiers from info->config into info->tiers, then checks them against each other.
// On an error found after the allocation the tiers are freed again. It has to run before
// ReadSnapshots, which matches each snapshot's tier list against the result.
SnapshotError ReadRollingTiers(SnapshotConfigInfo *info)
{
   static const char fn[] = "SnapshotInfoReadRollingTiers";
   SnapshotConfigDict *c = &info->config;
   int32_t count = SnapshotConfigGetInt(c, 0, "snapshot.numRollingTiers");
   if (count < 0 || count > SNAPSHOT_MAX_TIERS) {
      Log("SNAPSHOT: %s: %d rolling tiers are out of range.\n", fn, count);
      return ConfigError();
   }
   if (count == 0) {
      return kOk;
   }
   info->tiers = (SnapshotRollingTier *)calloc((size_t)count, sizeof *info->tiers);
   info->numTiers = count;
   for (int32_t i = 0; i < count; i++) {
      SnapshotRollingTier *t = &info->tiers[i];
      t->uid = SnapshotConfigGetInt(c, 0, "rollingTier%d.uid", i);
      t->interval = SnapshotConfigGetInt(c, 0, "rollingTier%d.interval", i);
      t->timeSincelast = SnapshotConfigGetInt(c, 0, "rollingTier%d.timeSincelast", i);
      t->maximum = SnapshotConfigGetInt(c, 0, "rollingTier%d.maximum", i);
      t->baseTier = SnapshotConfigGetInt(c, 0, "rollingTier%d.baseTier", i);
      t->baseTierInterval = SnapshotConfigGetInt(c, 0, "rollingTier%d.baseTierInterval", i);
      t->baseTierSnapshotCount =
         SnapshotConfigGetInt(c, 0, "rollingTier%d.baseTierSnapshotCount", i);
      // A uid below 1 is refused since 0 in baseTier means "no base tier" and the writer skips
      // tiers with uid 0. A zero interval is refused too because the repair below divides by the
      // base tier's interval.
      if (t->uid < 1 || t->interval == 0 || (t->baseTier != 0 && t->baseTierInterval == 0)) {
         Log("SNAPSHOT: %s: Rolling Tier %d out of an expected %d tiers is malformed.\n", fn, i,
             count);
         FreeTiers(info);
         return ConfigError();
      }
      t->live = SnapshotConfigGetBool(c, false, "rollingTier%d.live", i);
      t->clientFlags = SnapshotConfigGetInt(c, 0, "rollingTier%d.clientFlags", i);
      t->displayName = SnapshotConfigGetString(c, nullptr, "rollingTier%d.displayName", i);
      t->description = SnapshotConfigGetString(c, nullptr, "rollingTier%d.description", i);
   }
   // Compares every pair only after all tiers are read, so a tier may name a base tier that comes
   // later in the file.
   for (int32_t j = 0; j < count; j++) {
      SnapshotRollingTier *tj = &info->tiers[j];
      bool based = false;
      for (int32_t k = 0; k < count; k++) {
         SnapshotRollingTier *tk = &info->tiers[k];
         if (j != k && tj->uid == tk->uid) {
            Log("SNAPSHOT: %s: Tiers must have unique UIDs.\n", fn);
            FreeTiers(info);
            return ConfigError();
         }
         if (tj->baseTier == 0 || tj->baseTier != tk->uid) {
            continue;
         }
         based = true;
         // A base tier may not have a base of its own, so dependencies are one level deep. Since k
         // also reaches j, a tier that names itself as its base is caught here as well.
         if (tk->baseTier != 0) {
            Log("SNAPSHOT: %s: Tiers used as baseTiers must use time-based intervals.\n", fn);
            FreeTiers(info);
            return ConfigError();
         }
         // The product is computed unsigned, where overflow wraps instead of being undefined.
         uint32_t ij = (uint32_t)tj->interval;
         uint32_t ik = (uint32_t)tk->interval;
         if (ij != ik * (uint32_t)tj->baseTierInterval) {
            // An interval of 9000 over a base interval of 3600 with baseTierInterval 3 does not
            // match 10800, so the factor becomes 9000 / 3600 = 2; the writer later sets the
            // interval to 2 * 3600 = 7200. An interval shorter than its base gets the factor 1, as
            // the division would give 0.
            int32_t fixed = ij < ik ? 1 : (int32_t)(ij / ik);
            Log("SNAPSHOT: %s: Changing tier %d's baseTierInterval from %d to %d to match "
                "interval.\n",
                fn, tj->uid, tj->baseTierInterval, fixed);
            tj->baseTierInterval = fixed;
         }
      }
      (void)based;
   }
   return kOk;
}

// Reads the disk entries of snapshot i into node. The count is checked before it sizes the
// allocation.
SnapshotError ReadNodeDisks(SnapshotConfigDict *db, int32_t i, SnapshotTreeNode *node)
{
   int32_t numDisks = SnapshotConfigGetInt(db, 0, "snapshot%d.numDisks", i);
   if (numDisks < 0 || numDisks > SNAPSHOT_MAX_DISKS_PER_NODE) {
      Log("SNAPSHOT: %s: snapshot %d has %d disks.\n", __func__, i, numDisks);
      return ConfigError();
   }
   if (numDisks == 0) {
      return kOk;
   }
   // The array and its length are stored in the node before the entries are read. When an illegal
   // mode ends the loop early, freeing the tree thus releases the strings read so far; entries not
   // reached are zero and hold nothing.
   node->disks = (SnapshotDiskInfo *)calloc((size_t)numDisks, sizeof *node->disks);
   node->numDisks = numDisks;
   for (int32_t k = 0; k < numDisks; k++) {
      SnapshotDiskInfo *disk = &node->disks[k];
      disk->fileName = SnapshotConfigGetString(db, nullptr, "snapshot%d.disk%d.fileName", i, k);
      disk->node = SnapshotConfigGetString(db, nullptr, "snapshot%d.disk%d.node", i, k);
      disk->mode = SnapshotConfigGetInt(db, 0, "snapshot%d.disk%d.mode", i, k);
      disk->epoch = SnapshotConfigGetInt64(db, "snapshot%d.disk%d.epoch", i, k);
      // The three modes are the numbers AddDevice assigns: 0 persistent, 1 independent-persistent,
      // 2 independent-nonpersistent.
      if (disk->mode < 0 || disk->mode > 2) {
         Log("SNAPSHOT: %s: Illegal mode %d for disk %d of snapshot %d.\n", __func__, disk->mode,
             k, i);
         return ConfigError();
      }
   }
   return kOk;
}

// Sets node->tiers to those tiers of info the snapshot names, in the order of info->tiers and
// ended by a 0. With tiers 1, 2 and 3 configured and "3", "9", "1" stored, the result is 1, 3, 0:
// the unknown 9 is dropped. *error is set only for a bad count, and the node then keeps its old
// list.
void ReadNodeTiers(SnapshotConfigInfo *info, SnapshotConfigDict *db, int32_t i,
                   SnapshotTreeNode *node, bool *error)
{
   SnapshotStringList *list =
      SnapshotConfigGetList(db, ("snapshot" + std::to_string(i) + ".numTiers").c_str(),
                            ("snapshot" + std::to_string(i) + ".tiers").c_str(),
                            SNAPSHOT_MAX_TIERS, error);
   if (*error) {
      return;
   }
   std::vector<uint32_t> found;
   for (int32_t t = 0; t < info->numTiers; t++) {
      // Compared as text, so a stored number must be in plain decimal form to match; "03" does not
      // name tier 3.
      std::string text = std::to_string(info->tiers[t].uid);
      for (SnapshotStringList *l = list; l != nullptr; l = l->next) {
         if (l->str != nullptr && text == l->str) {
            found.push_back((uint32_t)info->tiers[t].uid);
            break;
         }
      }
   }
   SnapshotStrListFree(list);
   // Replaces the empty list SnapshotTreeNodeAlloc made. The extra zeroed element is the
   // terminator WriteNode looks for.
   free(node->tiers);
   node->tiers = (uint32_t *)calloc(found.size() + 1, sizeof *node->tiers);
   for (size_t k = 0; k < found.size(); k++) {
      node->tiers[k] = found[k];
   }
}

// Joins the two 32-bit halves the database stores. Each passes through uint32_t first, as a
// negative low half would otherwise be sign-extended over the high one: high 1 and low -1 give
// 0x1FFFFFFFF, that is 8589934591. Absent halves give 0.
int64_t ReadCreateTime(SnapshotConfigDict *db, const char *kind, int32_t i)
{
   int32_t high = SnapshotConfigGetInt(db, 0, "%s%d.createTimeHigh", kind, i);
   int32_t low = SnapshotConfigGetInt(db, 0, "%s%d.createTimeLow", kind, i);
   return (int64_t)(((uint64_t)(uint32_t)high << 32) | (uint64_t)(uint32_t)low);
}

/* The uids seen so far; a uid above lastUID raises it. */
struct UidCheck {
   // One instance covers a whole read, so snapshots and screenshots share a single uid space.
   std::unordered_set<int32_t> seen;
   SnapshotConfigInfo *info;

   // Accepts uid, or returns false if it is not positive or already taken; 0 belongs to the root.
   // Afterwards info->lastUID is at least as high as every accepted uid: with lastUID 4, taking
   // uid 7 raises it to 7, and taking 3 leaves it alone.
   bool Take(int32_t uid, const char *what, int32_t index)
   {
      if (uid <= 0) {
         Log("SNAPSHOT: %s: %s %d has the invalid uid %d.\n", __func__, what, index, uid);
         return false;
      }
      if (!seen.insert(uid).second) {
         Log("SNAPSHOT: %s: uid %d of %s %d is not unique.\n", __func__, uid, what, index);
         return false;
      }
      if (uid > info->lastUID) {
         Log("SNAPSHOT: %s: uid %d of %s %d is above the last uid %d; raising it.\n", __func__,
             uid, what, index, info->lastUID);
         info->lastUID = uid;
      }
      return true;
   }
};

// Rebuilds the tree below info->root from the numbered snapshot and screenshot entries. The root
// and the tiers must already be in info. On an error the nodes made so far stay linked under the
// root, so they are released together with info and not here.
SnapshotError ReadSnapshots(SnapshotConfigInfo *info, SnapshotConfigDict *db)
{
   int32_t numSnapshots = SnapshotConfigGetInt(db, 0, "snapshot.numSnapshots");
   int32_t numScreenshots = SnapshotConfigGetInt(db, 0, "screenshot.numScreenshots");
   // The second limit is written as a subtraction because the sum of two large counts could
   // overflow. It is evaluated only after numSnapshots is known to lie between 0 and the maximum,
   // so the difference is not negative.
   if (numSnapshots < 0 || numScreenshots < 0 || numSnapshots > SNAPSHOT_MAX_NODES ||
       numScreenshots > SNAPSHOT_MAX_NODES - numSnapshots) {
      Log("SNAPSHOT: %s: %d snapshots and %d screenshots are out of range.\n", __func__,
          numSnapshots, numScreenshots);
      return ConfigError();
   }
   UidCheck uids{{}, info};
   /* Every node read so far by its uid (unique, the check above makes
    * sure): a parent is found without walking the tree for each entry. */
   std::unordered_map<int32_t, SnapshotTreeNode *> byUid;
   byUid.reserve((size_t)numSnapshots + (size_t)numScreenshots + 1);
   // The root goes in under its uid 0, so an entry whose parent key is 0 or absent becomes a child
   // of the root.
   byUid.emplace(info->root->uid, info->root);
   auto find = [&byUid](int32_t uid) -> SnapshotTreeNode * {
      auto it = byUid.find(uid);
      return it != byUid.end() ? it->second : nullptr;
   };
   for (int32_t i = 0; i < numSnapshots; i++) {
      int32_t parentUid = SnapshotConfigGetInt(db, 0, "snapshot%d.parent", i);
      // The parent is looked up before this entry's own uid is added. An entry can therefore name
      // neither itself nor a later one, which rules out cycles in the tree.
      SnapshotTreeNode *parent = find(parentUid);
      if (parent == nullptr) {
         Log("SNAPSHOT: %s: parent %d of snapshot %d is not before it.\n", __func__, parentUid,
             i);
         return ConfigError();
      }
      int32_t uid = SnapshotConfigGetInt(db, 0, "snapshot%d.uid", i);
      if (!uids.Take(uid, "snapshot", i)) {
         return ConfigError();
      }
      // The node joins the tree before its other fields are read, so the early returns below need
      // no cleanup of their own.
      SnapshotTreeNode *node = SnapshotTreeAddChild(parent);
      node->uid = uid;
      byUid.emplace(uid, node);
      node->fileName = SnapshotConfigGetString(db, nullptr, "snapshot%d.filename", i);
      node->displayName = SnapshotConfigGetString(db, nullptr, "snapshot%d.displayName", i);
      node->description = SnapshotConfigGetString(db, nullptr, "snapshot%d.description", i);
      node->backupManifest =
         SnapshotConfigGetString(db, nullptr, "snapshot%d.backupManifest", i);
      node->createTime = ReadCreateTime(db, "snapshot", i);
      node->type = SnapshotConfigGetInt(db, 0, "snapshot%d.type", i);
      /* A snapshot entry always has its state file and is no screenshot:
       * the writer keeps only nodes with a file and writes type 3 as a
       * screenshot, so anything else could not be written back. */
      if (node->fileName == nullptr || node->type < 0 || node->type > 2) {
         Log("SNAPSHOT: %s: snapshot %d has no state file or the kind %d.\n", __func__, i,
             node->type);
         return ConfigError();
      }
      node->clientFlags = SnapshotConfigGetInt(db, 0, "snapshot%d.clientFlags", i);
      bool error = false;
      node->clones =
         SnapshotConfigGetList(db, ("snapshot" + std::to_string(i) + ".numClones").c_str(),
                               ("snapshot" + std::to_string(i) + ".clone").c_str(),
                               SNAPSHOT_MAX_NODES, &error);
      if (error) {
         return ConfigError();
      }
      SnapshotError err = ReadNodeDisks(db, i, node);
      if (!SnapshotIsSuccess(err)) {
         return err;
      }
      // Depends on the tiers already held in info; the same error variable can be reused because
      // SnapshotConfigGetList resets it.
      ReadNodeTiers(info, db, i, node, &error);
      if (error) {
         return ConfigError();
      }
   }
   // Screenshots come after all snapshots because each hangs under the node its "snapshot" key
   // names, which must already be in byUid. They are stored as ordinary child nodes and told apart
   // by type 3.
   for (int32_t j = 0; j < numScreenshots; j++) {
      int32_t owner = SnapshotConfigGetInt(db, 0, "screenshot%d.snapshot", j);
      SnapshotTreeNode *parent = find(owner);
      if (parent == nullptr) {
         Log("SNAPSHOT: %s: snapshot %d of screenshot %d does not exist.\n", __func__, owner, j);
         return ConfigError();
      }
      int32_t uid = SnapshotConfigGetInt(db, 0, "screenshot%d.uid", j);
      if (!uids.Take(uid, "screenshot", j)) {
         return ConfigError();
      }
      SnapshotTreeNode *node = SnapshotTreeAddChild(parent);
      node->type = 3;
      node->uid = uid;
      byUid.emplace(uid, node);
      node->displayName = SnapshotConfigGetString(db, nullptr, "screenshot%d.displayName", j);
      node->description = SnapshotConfigGetString(db, nullptr, "screenshot%d.description", j);
      node->fileName = SnapshotConfigGetString(db, nullptr, "screenshot%d.filename", j);
      node->createTime = ReadCreateTime(db, "screenshot", j);
      node->clientFlags = SnapshotConfigGetInt(db, 0, "screenshot%d.clientFlags", j);
      if (node->fileName == nullptr) {
         Log("SNAPSHOT: %s: screenshot %d has no image file.\n", __func__, j);
         return ConfigError();
      }
   }
   return kOk;
}

// Tells whether a device type names a disk, ignoring case. CD-ROM and other types are not in the
// list, so AddDevice leaves them out.
bool IsDiskType(const char *type)
{
   static const char *const kTypes[] = {"disk", "scsi-hardDisk", "ata-hardDisk", "plaindisk",
                                        "rawdisk"};
   for (const char *t : kTypes) {
      if (strcasecmp(type, t) == 0) {
         return true;
      }
   }
   return false;
}

// Appends the device to disks if it is present and a disk. An absent device or one of another type
// is no error: kOk is returned and nothing is added. On an error the partly filled entry is
// released here, while the entries already in disks remain the caller's.
SnapshotError AddDevice(SnapshotConfigInfo *info, const std::string &device, bool hostedEmulation,
                        std::vector<SnapshotDiskInfo> *disks)
{
   SnapshotConfigDict *c = &info->config;
   const char *dev = device.c_str();
   if (!SnapshotConfigGetBool(c, false, "%s.present", dev)) {
      return kOk;
   }
   char *type = SnapshotConfigGetString(c, "disk", "%s.deviceType", dev);
   bool isDisk = type != nullptr && IsDiskType(type);
   free(type);
   if (!isDisk) {
      return kOk;
   }
   SnapshotDiskInfo disk = {};
   // The controller is the part before the colon: "scsi0" for "scsi0:3". sharedBus is a setting of
   // the controller, whereas sharing belongs to the single device.
   std::string controller = device.substr(0, device.find(':'));
   disk.node = strdup(dev);
   disk.fileName = SnapshotConfigGetString(c, nullptr, "%s.fileName", dev);
   disk.redo = SnapshotConfigGetString(c, nullptr, "%s.redo", dev);
   disk.sharedBus = SnapshotConfigGetString(c, nullptr, "%s.sharedBus", controller.c_str());
   disk.sharing = SnapshotConfigGetString(c, nullptr, "%s.sharing", dev);
   disk.digest = SnapshotConfigGetBool(c, false, "%s.Digest", dev);
   disk.hostedEmulation = hostedEmulation;
   // NVDIMM devices take the VM-wide mode and not one of their own, so info->nvdimmMode must have
   // been read before the disks are. They also need a size other than 0.
   if (SnapshotDiskIsNvdimm(&disk)) {
      disk.mode = info->nvdimmMode;
      disk.nvdimmSize = SnapshotConfigGetInt(c, 0, "%s.size", dev);
      if (disk.nvdimmSize == 0) {
         Log("SNAPSHOT: %s: Invalid nvdimm size %u'.\n", __func__, (uint32_t)disk.nvdimmSize);
         SnapshotDiskInfoClear(&disk);
         return ConfigError();
      }
   } else {
      char *mode = SnapshotConfigGetString(c, "persistent", "%s.mode", dev);
      if (strcasecmp(mode, "persistent") == 0) {
         disk.mode = 0;
      } else if (strcasecmp(mode, "independent-persistent") == 0) {
         disk.mode = 1;
      } else if (strcasecmp(mode, "independent-nonpersistent") == 0) {
         disk.mode = 2;
      } else {
         Log("SNAPSHOT: %s: Illegal mode for '%s': %s.\n", __func__, dev, mode);
         free(mode);
         SnapshotDiskInfoClear(&disk);
         return ConfigError();
      }
      free(mode);
   }
   // Copies the struct with its string pointers, so the strings now belong to the entry in the
   // vector; disk must not be cleared after this.
   disks->push_back(disk);
   return kOk;
}

// Probes every device slot the configuration can name, bus by bus, and replaces the disks of
// info->currentState with those found. The probing order decides the order of the disks in the
// array.
SnapshotError ReadCurrentDisks(SnapshotConfigInfo *info)
{
   SnapshotConfigDict *c = &info->config;
   std::vector<SnapshotDiskInfo> disks;
   SnapshotError err = kOk;
   // After the first failure the remaining probes do nothing, so err keeps the first error and the
   // loops need no exit of their own.
   auto probe = [&](const std::string &device, bool hosted) {
      if (SnapshotIsSuccess(err)) {
         err = AddDevice(info, device, hosted, &disks);
      }
   };
   auto name = [](const char *bus, int32_t ctl, int32_t unit) {
      return std::string(bus) + std::to_string(ctl) + ":" + std::to_string(unit);
   };
   // IDE is probed without asking for a controller key; for the buses below, a controller that is
   // not marked present skips its slots altogether.
   for (int32_t ctl = 0; ctl < 2; ctl++) {
      for (int32_t unit = 0; unit < 2; unit++) {
         probe(name("ide", ctl, unit), false);
      }
   }
   for (int32_t ctl = 0; ctl < 4; ctl++) {
      if (!SnapshotConfigGetBool(c, false, "scsi%d.present", ctl)) {
         continue;
      }
      bool hosted = SnapshotConfigGetBool(c, false, "scsi%d.hostedEmulation", ctl);
      // The number of slots depends on the adapter type and the hardware version. A disk on a slot
      // beyond it is not seen.
      int32_t units = SnapshotMaxSCSITargets(c, ctl);
      for (int32_t unit = 0; unit < units; unit++) {
         probe(name("scsi", ctl, unit), hosted);
      }
   }
   for (int32_t ctl = 0; ctl < 4; ctl++) {
      if (!SnapshotConfigGetBool(c, false, "sata%d.present", ctl)) {
         continue;
      }
      for (int32_t unit = 0; unit < 30; unit++) {
         probe(name("sata", ctl, unit), false);
      }
   }
   if (SnapshotConfigGetBool(c, false, "nvdimm0.present")) {
      for (int32_t unit = 0; unit < 64; unit++) {
         probe(name("nvdimm", 0, unit), false);
      }
   }
   int32_t hwVersion = SnapshotConfigGetInt(c, 1, "virtualHW.version");
   for (int32_t ctl = 0; ctl < 4; ctl++) {
      if (!SnapshotConfigGetBool(c, false, "nvme%d.present", ctl)) {
         continue;
      }
      int32_t units = hwVersion < 21 ? 15 : 64;
      for (int32_t unit = 0; unit < units; unit++) {
         probe(name("nvme", ctl, unit), false);
      }
   }
   if (SnapshotConfigGetBool(c, false, "usb.present") &&
       SnapshotConfigGetBool(c, false, "ehci.present")) {
      for (int32_t unit = 0; unit < 127; unit++) {
         probe("ehci:" + std::to_string(unit), false);
      }
   }
   if (SnapshotConfigGetBool(c, false, "usb_xhci.present")) {
      for (int32_t unit = 0; unit < 127; unit++) {
         probe("usb_xhci:" + std::to_string(unit), false);
      }
   }
   // The old list is dropped before err is looked at, so after a failure the current state has no
   // disks, not outdated ones.
   SnapshotTreeNode *cs = info->currentState;
   for (int32_t i = 0; i < cs->numDisks; i++) {
      SnapshotDiskInfoClear(&cs->disks[i]);
   }
   free(cs->disks);
   cs->disks = nullptr;
   cs->numDisks = 0;
   if (!SnapshotIsSuccess(err)) {
      // The vector's destructor does not free the strings inside the entries, so they are released
      // by hand.
      for (SnapshotDiskInfo &d : disks) {
         SnapshotDiskInfoClear(&d);
      }
      return err;
   }
   if (!disks.empty()) {
      cs->disks = (SnapshotDiskInfo *)calloc(disks.size(), sizeof *cs->disks);
      // Moves the entries byte for byte, strings included. The vector then goes away without
      // freeing them, which leaves the array as their single owner.
      memcpy(cs->disks, disks.data(), disks.size() * sizeof *cs->disks);
      cs->numDisks = (int32_t)disks.size();
   }
   return kOk;
}

/* A configured directory name as an existing full path, or NULL. */
char *ExistingDir(const SnapshotConfigInfo *info, const char *name)
{
   // A relative name is taken from the VM's directory, or from the current one if that is not
   // known: "snaps" under "/vms/a" is looked up as "/vms/a/snaps". The caller frees the result.
   if (name == nullptr || name[0] == '\0') {
      return nullptr;
   }
   std::string path = File_IsFullPath(name) ? std::string(name)
                                            : std::string(info->vmPath != nullptr ? info->vmPath
                                                                                  : ".") +
                                                 "/" + name;
   if (!File_IsDirectory(path.c_str())) {
      return nullptr;
   }
   return File_FullPath(path.c_str());
}

void PrependToSearchPath(SnapshotConfigInfo *info, const char *dir)
{
   // The joined path is built before the old one is freed, because it is made from it.
   char *joined = File_PrependToPath(info->fileSearchPath, dir);
   free(info->fileSearchPath);
   info->fileSearchPath = joined;
}

}  // namespace

extern "C" {

// Number of SCSI targets to probe on a controller. Adapters other than pvscsi have 16. For pvscsi
// a set maxTargets is clamped to 16 through 255, so "8" gives 16 and "300" gives 255; if it is not
// set, the answer is 16 below hardware version 14 and 65 from there on.
int32_t SnapshotMaxSCSITargets(SnapshotConfigDict *config, int32_t controller)
{
   char *dev = SnapshotConfigGetString(config, "buslogic", "scsi%d.virtualDev", controller);
   bool pvscsi = dev != nullptr && strcasecmp(dev, "pvscsi") == 0;
   free(dev);
   if (!pvscsi) {
      return 16;
   }
   // Read as a string first only to learn whether the key is set at all; as a number, an absent
   // key could not be told from one that holds the default.
   char *set = SnapshotConfigGetString(config, nullptr, "scsi%u.maxTargets", (unsigned)controller);
   if (set == nullptr) {
      return SnapshotConfigGetInt(config, 1, "virtualHW.version") < 14 ? 16 : 65;
   }
   free(set);
   int32_t n = SnapshotConfigGetInt(config, 16, "scsi%u.maxTargets", (unsigned)controller);
   return n < 16 ? 16 : n > 255 ? 255 : n;
}

// True when the configuration asks for unencrypted files by default. SnapshotConfigWrite then
// passes no key ring for the database, even if info holds one.
bool SnapshotConfigIsPlainDefault(const SnapshotConfigInfo *info)
{
   return info->unspecifiedDefault != nullptr && strcmp(info->unspecifiedDefault, "plain") == 0;
}

// Fills info from the two dictionaries. It assigns pointers without freeing earlier ones, so info
// must be fresh, with vmPath and config set. Tiers and current disks are read through info->config
// and not through the config argument, so both must stand for the same configuration. After an
// error info is partly filled and the caller still has to release it.
SnapshotError SnapshotConfigInfoReadFromDictionaries(SnapshotConfigDict *config,
                                                     SnapshotConfigDict *database,
                                                     int32_t lockMode, SnapshotConfigInfo *info)
{
   static const char fn[] = "SnapshotConfigInfoReadFromDictionaries";
   SnapshotConfigDict *c = config;
   SnapshotConfigDict *db = database;

   // A database without a version reads as version 1, so an empty one is accepted. The check comes
   // first, before any other key of a newer format is interpreted.
   info->version = SnapshotConfigGetInt(db, 1, "snapshot.version");
   if (info->version > 1) {
      Log("SNAPSHOT: %s: Cannot support tqsd version: %d\n", fn, info->version);
      return Fail(fn, SnapshotMakeError(SNAPSHOT_VERSION, 0));
   }
   info->lastUID = SnapshotConfigGetInt(db, 0, "snapshot.lastUID");
   info->workingDir = SnapshotConfigGetString(c, nullptr, "workingDir");
   info->redoNotWithParent = SnapshotConfigGetBool(c, true, "snapshot.redoNotWithParent");
   info->vmStateReadOnly = SnapshotConfigGetBool(c, false, "checkpoint.vmState.readOnly");
   info->vmStateMemXfer = SnapshotConfigGetBool(c, false, "checkpoint.vmState.memXfer");
   info->needConsolidate = SnapshotConfigGetBool(db, false, "snapshot.needConsolidate");
   info->helperUID = SnapshotConfigGetInt(db, 0, "snapshot.helperUID");
   info->uncommittedUID = SnapshotConfigGetInt(db, 0, "snapshot.uncommittedUID");
   info->fileSearchPath = SnapshotConfigGetString(c, ".", "fileSearchPath");
   info->nvram = SnapshotConfigGetString(c, "nvram", "nvram");
   info->extendedConfigFile = SnapshotConfigGetString(c, nullptr, "extendedConfigFile");
   info->namespaceStore = SnapshotConfigGetString(c, nullptr, "namespaceMgr.dbFile");
   info->diskStore = SnapshotConfigGetString(c, nullptr, "dataSetsMgr.diskStoreFile");
   info->vmStore = SnapshotConfigGetString(c, nullptr, "dataSetsMgr.vmStoreFile");
   info->ftMetadataFile = SnapshotConfigGetString(c, nullptr, "ft.metadataFile");
   info->ftLockFile = SnapshotConfigGetString(c, nullptr, "ft.lockFile");
   info->deployPkgFile = SnapshotConfigGetString(c, nullptr, "tools.deployPkg.fileName");
   info->templateVM = SnapshotConfigGetBool(c, false, "templateVM");
   bool error = false;
   info->cloneOf = SnapshotConfigGetList(db, "numCloneOf", "cloneOf", SNAPSHOT_MAX_NODES, &error);
   if (error) {
      return Fail(fn, ConfigError());
   }
   info->unspecifiedDefault =
      SnapshotConfigGetStringEncrypted(c, "encryption.unspecified.default");
   info->maxSnapshots = SnapshotConfigGetInt(c, -1, "snapshot.maxSnapshots");
   info->minFreeSpace = SnapshotConfigGetInt64(c, "snapshot.minFreeSpace");
   info->alwaysAllowNative = SnapshotConfigGetBool(c, false, "snapshot.alwaysAllowNative");
   info->applianceEnabled = SnapshotConfigGetBool(c, false, "applianceView.enabled");
   info->applianceLogo = SnapshotConfigGetString(c, nullptr, "applianceView.coverPage.logo");
   info->applianceName = SnapshotConfigGetString(c, nullptr, "applianceView.coverPage.name");
   info->applianceAuthor = SnapshotConfigGetString(c, nullptr, "applianceView.coverPage.author");
   info->applianceVersion =
      SnapshotConfigGetString(c, nullptr, "applianceView.coverPage.version");
   info->applianceText = SnapshotConfigGetString(c, nullptr, "applianceView.coverPage.text");
   // The key says "disable" and the field says "allowed", so the value is inverted here and once
   // more when written. An absent key means disabled.
   info->vmforkAllowed = !SnapshotConfigGetBool(c, true, "isolation.tools.vmforkBegin.disable");

   char *nvdimmMode = SnapshotConfigGetString(c, "persistent", "nvdimm.mode");
   // The mode string cannot be NULL, as a non-empty default was given. The value read here applies
   // to each NVDIMM disk found later by ReadCurrentDisks.
   if (strcasecmp(nvdimmMode, "independent-persistent") == 0) {
      info->nvdimmMode = 1;
   } else if (strcasecmp(nvdimmMode, "independent-eraseonrevert") == 0) {
      info->nvdimmMode = 2;
   } else if (strcasecmp(nvdimmMode, "persistent") == 0) {
      info->nvdimmMode = 0;
   } else {
      Log("SNAPSHOT: %s: Illegal NVDIMM mode: %s.\n", fn, nvdimmMode);
      free(nvdimmMode);
      return Fail(fn, ConfigError());
   }
   free(nvdimmMode);

   // The clone list belongs to the database; the configuration is consulted only if the database
   // has none. With lockMode 2 a list found that way is also put into the database dictionary,
   // which marks it modified, so the next write stores it there.
   if (info->cloneOf == nullptr) {
      info->cloneOf =
         SnapshotConfigGetList(c, "numCloneOf", "cloneOf", SNAPSHOT_MAX_NODES, &error);
      if (error) {
         return Fail(fn, ConfigError());
      }
      if (lockMode == 2 && info->cloneOf != nullptr) {
         SnapshotConfigSetList(db, info->cloneOf, "numCloneOf", "cloneOf");
      }
   }
   info->sentinels =
      SnapshotConfigGetList(db, "numSentinels", "sentinel", SNAPSHOT_MAX_NODES, &error);
   if (error) {
      return Fail(fn, ConfigError());
   }
   info->displayName = SnapshotConfigGetStringPlain(c, "displayName");
   info->scoreboardFile = SnapshotConfigGetString(c, "vm.scoreboard", "tqxstats.filename");
   info->logFile = SnapshotConfigGetString(c, "norvane.log", "log.fileName");
   info->guestOS = SnapshotConfigGetString(c, nullptr, "guestOS");
   info->guestLog = strdup("guest.log");
   info->swapName = SnapshotConfigGetString(c, nullptr, "sched.swap.derivedName");
   info->hostLog = SnapshotConfigGetString(c, nullptr, "migrate.hostlog");
   info->uuidLocation = SnapshotConfigGetString(c, nullptr, "uuid.location");
   info->mruCount = SnapshotConfigGetInt(db, 4, "snapshot.mru.maxNum");
   if (info->mruCount < 0 || info->mruCount > SNAPSHOT_MAX_MRU) {
      Log("SNAPSHOT: %s: %d MRU entries are out of range.\n", fn, info->mruCount);
      // The count is reset before failing because mru has not been allocated: code that later
      // walks info must not find a count without an array.
      info->mruCount = 0;
      return Fail(fn, ConfigError());
   }
   if (info->mruCount > 0) {
      info->mru = (int32_t *)calloc((size_t)info->mruCount, sizeof *info->mru);
      for (int32_t i = 0; i < info->mruCount; i++) {
         info->mru[i] = SnapshotConfigGetInt(db, 0, "snapshot.mru%d.uid", i);
      }
   }
   info->ftUuid = SnapshotConfigGetString(c, nullptr, "uuid.ft");

   // The directory for new files is workingDir if that exists, else suspend.directory unless it is
   // ".". It goes to the front of the search path, so files there are found ahead of same-named
   // ones further along.
   char *dir = ExistingDir(info, info->workingDir);
   if (dir == nullptr) {
      char *suspend = SnapshotConfigGetString(c, ".", "suspend.directory");
      if (suspend != nullptr && strcmp(suspend, ".") != 0) {
         dir = ExistingDir(info, suspend);
      }
      free(suspend);
   }
   if (dir != nullptr) {
      PrependToSearchPath(info, dir);
      free(dir);
   }

   info->vmState = SnapshotConfigGetString(c, nullptr, "checkpoint.vmState");
   info->replayFile = SnapshotConfigGetString(c, nullptr, "replay.filename");
   // The root stands for no snapshot: uid 0 and no file name, which is how WriteNode knows to skip
   // it. It must exist before ReadSnapshots hangs the first entry under it.
   info->root = SnapshotTreeNodeAlloc();
   info->currentState = SnapshotTreeNodeAlloc();
   info->currentState->fileName = strdup("currentState");

   // Tiers first, then snapshots: ReadNodeTiers drops each tier it cannot find in info->tiers, so
   // the other way round would empty every snapshot's tier list.
   SnapshotError err = ReadRollingTiers(info);
   if (!SnapshotIsSuccess(err)) {
      return Fail(fn, err);
   }
   err = ReadSnapshots(info, db);
   if (!SnapshotIsSuccess(err)) {
      return Fail(fn, err);
   }
   // An absent key gives 0, which finds the root: a VM without snapshots. Any other uid has to be
   // in the tree just read.
   int32_t current = SnapshotConfigGetInt(db, 0, "snapshot.current");
   info->current = SnapshotTreeFindUID(info->root, current);
   if (info->current == nullptr) {
      Log("SNAPSHOT: %s: VM's current snapshot %d does not exist.\n", fn, current);
      return Fail(fn, SnapshotMakeError(SNAPSHOT_INVAL, 0));
   }
   err = ReadCurrentDisks(info);
   if (!SnapshotIsSuccess(err)) {
      return Fail(fn, err);
   }
   return kOk;
}

}  // extern "C"

/* ---- Writing ---- */

namespace {

/* The name a disk is stored under: its base name when the search path
 * finds that same file, a path below the VM directory without the
 * directory, else the full path. */
/* ofDisk: path is a disk the records name (SnapshotFindDisk may answer). */
std::string StoredDiskName(SnapshotConfigInfo *info, const char *path, bool relativeToVm,
                           bool ofDisk = true)
{
   // For "/vms/a/sub/d.tqdk" with the VM in "/vms/a": if the search path leads "d.tqdk" to this
   // same file, "d.tqdk" is stored; otherwise "sub/d.tqdk" with relativeToVm set, and the full
   // path without it.
   if (path == nullptr) {
      return "";
   }
   if (!File_IsFullPath(path)) {
      /* Not expanded: the name is already as short as the rule makes it. */
      return path;
   }
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(path, &dir, &base);
   std::string out = path;
   char *found = nullptr;
   bool isFound = base != nullptr && base[0] != '\0' &&
                  (ofDisk ? SnapshotFindDisk(info, base, &found)
                          : SnapshotFindFile(info, base, &found));
   // Finding some file under the base name is not enough. Were it a different file of the same
   // name, the stored short name would lead to the wrong disk on the next read.
   if (isFound && found != nullptr && File_IsSameFile(found, path)) {
      out = base;
   } else if (relativeToVm && info->vmPath != nullptr && dir != nullptr) {
      // Both sides end in a slash before they are compared, so "/vms/ab" is not taken for a
      // directory below "/vms/a", while the VM directory itself still matches.
      std::string prefix = std::string(info->vmPath) + "/";
      std::string d = std::string(dir) + "/";
      if (d.compare(0, prefix.size(), prefix) == 0) {
         out = std::string(path).substr(prefix.size());
      }
   }
   free(found);
   free(dir);
   free(base);
   return out;
}

/* The suspend state file as the configuration stores it: the base name for
 * a file in the VM's directory (as stored files have it) or one the search
 * path finds under that name, else the whole path, so that a state file
 * elsewhere is not lost. */
std::string StoredStateName(SnapshotConfigInfo *info, const char *path)
{
   if (path == nullptr || !File_IsFullPath(path)) {
      return path != nullptr ? path : "";
   }
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(path, &dir, &base);
   // The names are compared as text first; File_IsSameFile then covers a directory that is the
   // same one under another path.
   bool inVmDir = dir != nullptr && info->vmPath != nullptr &&
                  (strcmp(dir, info->vmPath) == 0 || File_IsSameFile(dir, info->vmPath));
   std::string out = inVmDir && base != nullptr ? std::string(base)
                                                : StoredDiskName(info, path, false, false);
   free(dir);
   free(base);
   return out;
}

// Splits a time into the halves ReadCreateTime joins again: 8589934591 is stored as high 1 and low
// -1. A half that is 0 equals the default and is stored as no key.
void SetCreateTime(SnapshotConfigDict *db, const char *kind, int32_t i, int64_t t)
{
   SnapshotConfigSetInt(db, (int32_t)(uint32_t)((uint64_t)t >> 32), 0, "%s%d.createTimeHigh",
                        kind, i);
   SnapshotConfigSetInt(db, (int32_t)(uint32_t)(uint64_t)t, 0, "%s%d.createTimeLow", kind, i);
}

// State of one walk over the tree. The two counters number snapshots and screenshots separately,
// and after the walk they are the totals to store.
struct TreeWriter {
   SnapshotConfigInfo *info;
   SnapshotConfigDict *db;
   int32_t snapshots = 0;
   int32_t screenshots = 0;
};

// Tree callback that writes one node under the next free number. Numbers come from the position in
// the walk and not from the uid, so after a deletion later entries move down and overwrite the
// keys of their predecessors.
SnapshotError WriteNode(SnapshotTreeNode *node, void *data)
{
   TreeWriter *w = static_cast<TreeWriter *>(data);
   SnapshotConfigDict *db = w->db;
   // Skips the root, which has no file, and any other node without one, without using up a number;
   // the reader would refuse such an entry.
   if (node->fileName == nullptr) {
      return kOk;
   }
   // The parent is stored by uid, as entry numbers shift. A child of the root gets 0, which is the
   // default and thus leaves no key.
   int32_t parentUid = node->parent != nullptr ? node->parent->uid : 0;
   if (node->type == 3) {
      int32_t j = w->screenshots++;
      SnapshotConfigSetInt(db, node->uid, 0, "screenshot%d.uid", j);
      SnapshotConfigSetString(db, node->fileName, nullptr, "screenshot%d.filename", j);
      SnapshotConfigSetInt(db, parentUid, 0, "screenshot%d.snapshot", j);
      SetCreateTime(db, "screenshot", j, node->createTime);
      SnapshotConfigSetString(db, node->displayName, nullptr, "screenshot%d.displayName", j);
      SnapshotConfigSetString(db, node->description, nullptr, "screenshot%d.description", j);
      SnapshotConfigSetInt(db, node->clientFlags, 0, "screenshot%d.clientFlags", j);
      return kOk;
   }
   int32_t i = w->snapshots++;
   std::string prefix = "snapshot" + std::to_string(i);
   SnapshotConfigSetInt(db, node->uid, 0, "snapshot%d.uid", i);
   SnapshotConfigSetString(db, node->fileName, nullptr, "snapshot%d.filename", i);
   SnapshotConfigSetInt(db, parentUid, 0, "snapshot%d.parent", i);
   SnapshotConfigSetString(db, node->displayName, nullptr, "snapshot%d.displayName", i);
   SnapshotConfigSetString(db, node->description, nullptr, "snapshot%d.description", i);
   SnapshotConfigSetString(db, node->backupManifest, nullptr, "snapshot%d.backupManifest", i);
   SnapshotConfigSetInt(db, node->type, 0, "snapshot%d.type", i);
   SnapshotConfigSetInt(db, node->clientFlags, 0, "snapshot%d.clientFlags", i);
   SetCreateTime(db, "snapshot", i, node->createTime);
   SnapshotConfigSetList(db, node->clones, (prefix + ".numClones").c_str(),
                         (prefix + ".clone").c_str());
   SnapshotConfigSetInt(db, node->numDisks, 0, "snapshot%d.numDisks", i);
   SnapshotStringList *tiers = nullptr;
   SnapshotStringList **tail = &tiers;
   // Turns the 0-terminated array into the string list SnapshotConfigSetList takes, appending at
   // tail to keep the order.
   for (const uint32_t *t = node->tiers; t != nullptr && *t != 0; t++) {
      SnapshotStrListPrepend(tail, std::to_string((int32_t)*t).c_str());
      tail = &(*tail)->next;
   }
   SnapshotConfigSetList(db, tiers, (prefix + ".numTiers").c_str(), (prefix + ".tiers").c_str());
   SnapshotStrListFree(tiers);
   for (int32_t k = 0; k < node->numDisks; k++) {
      SnapshotDiskInfo *disk = &node->disks[k];
      // Disks of snapshots may be stored relative to the VM's directory; those of the current
      // state, written further down, are stored as a base name or a full path only.
      std::string name = StoredDiskName(w->info, disk->fileName, true);
      SnapshotConfigSetString(db, disk->fileName != nullptr ? name.c_str() : nullptr, nullptr,
                              "snapshot%d.disk%d.fileName", i, k);
      SnapshotConfigSetString(db, disk->node, nullptr, "snapshot%d.disk%d.node", i, k);
      SnapshotConfigSetInt(db, disk->mode, 0, "snapshot%d.disk%d.mode", i, k);
      SnapshotConfigSetInt64(db, disk->epoch, "snapshot%d.disk%d.epoch", i, k);
   }
   return kOk;
}

}  // namespace

extern "C" {

// Brings both dictionaries up to date with info but writes no file; SnapshotConfigWrite does that
// for the dictionaries marked modified. The only errors come from exporting the keys.
SnapshotError SnapshotConfigInfoWriteToDict(SnapshotConfigInfo *info, SnapshotConfigDict *config,
                                            SnapshotConfigDict *database)
{
   static const char fn[] = "SnapshotConfigInfoWriteToDict";
   SnapshotConfigDict *c = config;
   SnapshotConfigDict *db = database;

   /* The keys are exported first: a VM must never be written without its
    * key, so a failed export leaves both dictionaries untouched. */
   char *dataKeyText = nullptr;
   size_t dataKeyLength = 0;
   if (info->dataKey != nullptr) {
      if (gExportFault ||
          CryptoKey_Export(info->dataKey, nullptr, &dataKeyText, &dataKeyLength) !=
             CRYPTO_ERROR_SUCCESS) {
         Log("SNAPSHOT: %s: Snapshot config write of data key failed.\n", fn);
         return SnapshotMakeError(SNAPSHOT_CRYPTO, 0);
      }
   }
   char *ancestorText = nullptr;
   size_t ancestorLength = 0;
   if (info->ancestorKeys != nullptr) {
      KeySafeError kerr = gExportFault ? 1
                                       : KeySafeUserRing_Export(info->ancestorKeys, 0,
                                                                &ancestorText, &ancestorLength);
      if (kerr != 0) {
         Log("SNAPSHOT: %s: Snapshot config write of parent data key ring failed: %s.\n", fn,
             KeySafe_Err2String(kerr));
         // The data key's text was exported already and has to be released on this way out too.
         Crypto_FreeSecret(dataKeyText, dataKeyLength + 1);
         return SnapshotMakeError(SNAPSHOT_CRYPTO, 0);
      }
   }

   // Raises an older configuration to version 8 and leaves an equal or higher one as it is.
   if (info->configVersion < 8) {
      SnapshotConfigSetInt(c, 8, 1, "config.version");
   }
   SnapshotConfigSetInt(db, info->version, 1, "snapshot.version");
   SnapshotConfigSetInt(db, info->lastUID, 0, "snapshot.lastUID");
   SnapshotConfigSetString(c, info->workingDir, nullptr, "workingDir");
   SnapshotConfigSetBool(c, info->redoNotWithParent, true, "snapshot.redoNotWithParent");
   SnapshotConfigSetInt(db, info->current != nullptr ? info->current->uid : 0, 0,
                        "snapshot.current");
   SnapshotConfigSetBool(c, info->vmStateReadOnly, false, "checkpoint.vmState.readOnly");
   SnapshotConfigSetBool(c, info->vmStateMemXfer, false, "checkpoint.vmState.memXfer");
   SnapshotConfigSetBool(db, info->needConsolidate, false, "snapshot.needConsolidate");
   SnapshotConfigSetInt(db, info->helperUID, 0, "snapshot.helperUID");
   SnapshotConfigSetInt(db, info->uncommittedUID, 0, "snapshot.uncommittedUID");
   SnapshotConfigSetString(c, info->fileSearchPath, ".", "fileSearchPath");
   SnapshotConfigSetInt(c, info->maxSnapshots, -1, "snapshot.maxSnapshots");
   SnapshotConfigSetInt64(c, info->minFreeSpace, "snapshot.minFreeSpace");
   SnapshotConfigSetBool(c, info->alwaysAllowNative, false, "snapshot.alwaysAllowNative");
   SnapshotConfigSetBool(c, info->applianceEnabled, false, "applianceView.enabled");
   SnapshotConfigSetString(c, info->applianceLogo, nullptr, "applianceView.coverPage.logo");
   SnapshotConfigSetString(c, info->applianceName, nullptr, "applianceView.coverPage.name");
   SnapshotConfigSetString(c, info->applianceAuthor, nullptr, "applianceView.coverPage.author");
   SnapshotConfigSetString(c, info->applianceVersion, nullptr,
                           "applianceView.coverPage.version");
   SnapshotConfigSetString(c, info->applianceText, nullptr, "applianceView.coverPage.text");
   SnapshotConfigSetBool(c, !info->vmforkAllowed, true, "isolation.tools.vmforkBegin.disable");
   // The host log name is written only when flagged as changed; otherwise the key keeps whatever
   // it holds.
   if (info->hostLogChanged) {
      SnapshotConfigSetString(c, info->hostLog, nullptr, "migrate.hostlog");
   }

   SnapshotConfigSetInt(db, info->mruCount, 4, "snapshot.mru.maxNum");
   for (int32_t i = 0; i < info->mruCount; i++) {
      SnapshotConfigSetInt(db, info->mru[i], 0, "snapshot.mru%d.uid", i);
   }

   TreeWriter writer;
   writer.info = info;
   writer.db = db;
   SnapshotTreeIntIterate(info->root, WriteNode, &writer);
   // The counts are known only once the walk is over.
   SnapshotConfigSetInt(db, writer.snapshots, 0, "snapshot.numSnapshots");
   SnapshotConfigSetInt(db, writer.screenshots, 0, "screenshot.numScreenshots");
   // Removes entries left from a longer tree: with 2 snapshots written where 4 were stored,
   // "snapshot2." and "snapshot3." go and the loop ends at 4. The dot in the prefix matters, as
   // "snapshot1" alone would also match snapshot10 and up.
   for (int32_t n = writer.snapshots; SnapshotConfigUnsetPrefix(db, "snapshot%d.", n); n++) {
   }
   for (int32_t n = writer.screenshots; SnapshotConfigUnsetPrefix(db, "screenshot%d.", n); n++) {
   }

   std::string vmState = StoredStateName(info, info->vmState);
   SnapshotConfigSetString(c, info->vmState != nullptr ? vmState.c_str() : nullptr, nullptr,
                           "checkpoint.vmState");
   SnapshotConfigSetString(c, info->nvram, "nvram", "nvram");
   if (c->dict != nullptr) {
      SnapshotConfigSetString(c, info->extendedConfigFile, nullptr, "extendedConfigFile");
   }
   SnapshotConfigSetBool(c, info->templateVM, false, "templateVM");

   SnapshotConfigSetList(db, info->cloneOf, "numCloneOf", "cloneOf");
   SnapshotConfigSetList(db, info->sentinels, "numSentinels", "sentinel");
   // The configuration's copy of the clone list is refreshed only if it already has one; otherwise
   // the list lives in the database alone.
   if (SnapshotConfigGetInt(c, 0, "numCloneOf") > 0) {
      SnapshotConfigSetList(c, info->cloneOf, "numCloneOf", "cloneOf");
   }
   SnapshotConfigSetStringPlain(c, info->displayName, "displayName");

   // With no data key the text is NULL and the key is removed. The exported text is released as
   // soon as the dictionary has been set.
   SnapshotConfigSetStringEncrypted(c, dataKeyText, "dataFileKey");
   Crypto_FreeSecret(dataKeyText, dataKeyText != nullptr ? dataKeyLength + 1 : 0);
   SnapshotConfigSetStringEncrypted(c, ancestorText, "ancestorDataFileKeys");
   if (ancestorText != nullptr) {
      explicit_bzero(ancestorText, ancestorLength);
   }
   Crypto_FreeSecret(ancestorText, ancestorText != nullptr ? ancestorLength + 1 : 0);

   SnapshotTreeNode *cs = info->currentState;
   // Writes back only the file name of each current disk, under the device name it was read from.
   // Other device keys are left alone, and so is a disk without a name or a device.
   for (int32_t k = 0; cs != nullptr && k < cs->numDisks; k++) {
      SnapshotDiskInfo *disk = &cs->disks[k];
      if (disk->node == nullptr || disk->fileName == nullptr) {
         continue;
      }
      std::string name = StoredDiskName(info, disk->fileName, false);
      SnapshotConfigSetString(c, name.c_str(), nullptr, "%s.fileName", disk->node);
   }

   int32_t written = 0;
   // Tiers with uid 0 are left out and the rest numbered without gaps: uids 1, 0, 3 become
   // rollingTier0 and rollingTier1 with a count of 2.
   for (int32_t t = 0; t < info->numTiers; t++) {
      SnapshotRollingTier *tier = &info->tiers[t];
      if (tier->uid == 0) {
         continue;
      }
      for (int32_t k = 0; k < info->numTiers; k++) {
         SnapshotRollingTier *base = &info->tiers[k];
         /* Unsigned, as the reader compares them: no overflow. */
         int32_t product =
            (int32_t)((uint32_t)base->interval * (uint32_t)tier->baseTierInterval);
         /* A product that wrapped to 0 would be an interval no reader takes. */
         if (tier->baseTier != 0 && tier->baseTier == base->uid && tier->interval != product &&
             product != 0) {
            // On reading, the factor is adapted to the interval; on writing, the interval is
            // adapted to the factor. A base interval of 3600 with factor 2 forces 7200, and the
            // change is also made in info.
            int32_t fixed = product;
            Log("SNAPSHOT: Changing tier %d's interval from %d to %d to match "
                "baseTierInterval.\n",
                tier->uid, tier->interval, fixed);
            tier->interval = fixed;
         }
      }
      int32_t i = written++;
      SnapshotConfigSetInt(c, tier->uid, 0, "rollingTier%d.uid", i);
      SnapshotConfigSetInt(c, tier->interval, 0, "rollingTier%d.interval", i);
      SnapshotConfigSetInt(c, tier->timeSincelast, 0, "rollingTier%d.timeSincelast", i);
      SnapshotConfigSetInt(c, tier->maximum, 0, "rollingTier%d.maximum", i);
      SnapshotConfigSetInt(c, tier->baseTier, 0, "rollingTier%d.baseTier", i);
      SnapshotConfigSetInt(c, tier->baseTierInterval, 0, "rollingTier%d.baseTierInterval", i);
      SnapshotConfigSetInt(c, tier->baseTierSnapshotCount, 0,
                           "rollingTier%d.baseTierSnapshotCount", i);
      SnapshotConfigSetBool(c, tier->live, false, "rollingTier%d.live", i);
      SnapshotConfigSetInt(c, tier->clientFlags, 0, "rollingTier%d.clientFlags", i);
      SnapshotConfigSetString(c, tier->displayName, nullptr, "rollingTier%d.displayName", i);
      SnapshotConfigSetString(c, tier->description, nullptr, "rollingTier%d.description", i);
   }
   SnapshotConfigSetInt(c, written, 0, "snapshot.numRollingTiers");
   return kOk;
}

// Writes the modified dictionaries to their files, the configuration first. Each flag is cleared
// only after its own write succeeded, so if the database fails, a repeated call skips the
// configuration and tries the database again. uncommitted redirects the database to a mirror file;
// the configuration goes to its own file either way.
SnapshotError SnapshotConfigWrite(SnapshotConfigInfo *info, bool uncommitted)
{
   static const char fn[] = "SnapshotConfigWrite";
   if (info->config.modified && info->config.dict != nullptr) {
      norvane::OwnedMsgList messages;
      // The write goes to the descriptor held in info, so the file must have been opened
      // beforehand; an invalid descriptor counts as a failed write.
      if (!FileIO_IsValid(&info->configFile) ||
          !Dictionary_WriteFile(info->config.dict, &info->configFile, nullptr,
                                norvane::Out(messages))) {
         Log("SNAPSHOT: %s: Dictionary failed to write config file '%s'.\n", fn,
             info->cfgPath != nullptr ? info->cfgPath : "");
         MsgList_Log(messages.get());
         return SnapshotMakeError(SNAPSHOT_CONFIGWRITE, 0);
      }
      info->config.modified = false;
   }
   if (info->database.modified && info->database.dict != nullptr) {
      // The dictionary gets the ring it is to be written with. A NULL ring is passed on only if
      // the dictionary is encrypted at present; for a plain one that stays plain there is nothing
      // to do.
      KeySafeUserRing *ring = SnapshotConfigIsPlainDefault(info) ? nullptr : info->databaseKeys;
      if (ring != nullptr || Dictionary_IsEncrypted(info->database.dict)) {
         Dictionary_Rekey(info->database.dict, ring);
      }
      norvane::OwnedMsgList messages;
      if (!uncommitted) {
         Log("SNAPSHOT: %s: writing snapshot database, uncommitted = %s.\n", fn, "FALSE");
         if (!FileIO_IsValid(&info->databaseFile) ||
             !Dictionary_WriteFile(info->database.dict, &info->databaseFile, nullptr,
                                   norvane::Out(messages))) {
            Log("SNAPSHOT: %s: Failed to write tqsd file '%s'.\n", fn,
                info->tqsdPath != nullptr ? info->tqsdPath : "");
            MsgList_Log(messages.get());
            return SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
         }
      } else {
         Log("SNAPSHOT: %s: writing snapshot database, uncommitted = %s.\n", fn, "TRUE");
         std::string mirror = info->tqsdPath != nullptr ? info->tqsdPath : "";
         // The mirror's name is the database path with ".usd" added, unless it ends in "usd"
         // already: "/vms/a/vm.tqsd" gives "/vms/a/vm.tqsd.usd".
         if (mirror.size() < 3 || mirror.compare(mirror.size() - 3, 3, "usd") != 0) {
            mirror += ".usd";
         }
         Log("SNAPSHOT: %s: writing mirror database to '%s'.\n", fn, mirror.c_str());
         FileIODescriptor fd;
         FileIO_Invalidate(&fd);
         // The mirror is created or emptied anew each time, with info's permission class.
         FileIOResult res =
            SnapshotFileIOCreate(&fd, FILEIO_ACTION_CREATE_OR_TRUNCATE,
                                 FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, mirror.c_str(),
                                 info->permissionClass, info->cfgPath);
         if (res != FILEIO_SUCCESS) {
            Log("SNAPSHOT: %s: Failed to open mirror database '%s': %s.\n", fn, mirror.c_str(),
                FileIO_MsgError(res));
            Log("SNAPSHOT: %s: Failed to write uncommitted tqsd file: %s.\n", fn,
                FileIO_MsgError(res));
            return SnapshotMakeFileIOError(res);
         }
         if (!Dictionary_WriteFile(info->database.dict, &fd, nullptr, norvane::Out(messages))) {
            Log("SNAPSHOT: %s: Failed to write mirror database '%s'.\n", fn, mirror.c_str());
            Log("SNAPSHOT: %s: Failed to write uncommitted tqsd file: %s.\n", fn, "dictionary");
            MsgList_Log(messages.get());
            FileIO_Close(&fd);
            return SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
         }
         if (FileIO_Close(&fd) != FILEIO_SUCCESS) {
            Warning("SNAPSHOT: %s: Failed to close mirror database '%s'.\n", fn, mirror.c_str());
         }
      }
      // Cleared after a mirror write as well, so the flag means that the dictionary has not
      // reached a file since its last change, whichever of the two files that is.
      info->database.modified = false;
   }
   return kOk;
}

// Replaces the contents of the open file fd with the dictionary's text, keeping the same file and
// descriptor. Returns false if the text cannot be made or any step on the file fails.
bool SnapshotDictRewrite(Dictionary *dict, FileIODescriptor *fd)
{
   char *text = nullptr;
   size_t length = 0;
   if (!Dictionary_WriteToBuffer(dict, true, &text, &length)) {
      return false;
   }
   /* length counts the NUL. */
   size_t size = length > 0 ? length - 1 : 0;
   // Each step runs only if the one before it succeeded, and a short write counts as a failure.
   // Truncating comes last: when 900 bytes replace 1000, it cuts off the 100 old bytes still
   // standing behind the new text.
   size_t written = 0;
   bool ok = FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN) == 0 &&
             FileIO_Write(fd, text, size, &written) == FILEIO_SUCCESS && written == size &&
             FileIO_Truncate(fd, size);
   /* The text may hold keys. */
   explicit_bzero(text, length);
   free(text);
   return ok;
}

// Like SnapshotConfigWrite for a committed state, except that the configuration is rewritten in
// place through its open descriptor by SnapshotDictRewrite.
SnapshotError SnapshotConfigWriteStaged(SnapshotConfigInfo *info)
{
   if (info->config.modified && info->config.dict != nullptr) {
      if (!FileIO_IsValid(&info->configFile) ||
          !SnapshotDictRewrite(info->config.dict, &info->configFile)) {
         Log("SNAPSHOT: %s: Dictionary failed to write config file '%s'.\n",
             "SnapshotConfigWriteStaged", info->cfgPath != nullptr ? info->cfgPath : "");
         return SnapshotMakeError(SNAPSHOT_CONFIGWRITE, 0);
      }
      // Clearing the flag here makes the SnapshotConfigWrite call below pass over the
      // configuration and deal with the database only.
      info->config.modified = false;
   }
   /* Anything else goes as a commit writes it. */
   return SnapshotConfigWrite(info, false);
}

// Updates the dictionaries, then the files. If a key cannot be exported it returns before any file
// is touched.
SnapshotError SnapshotConfigInfoWrite(SnapshotConfigInfo *info, bool uncommitted)
{
   SnapshotError err = SnapshotConfigInfoWriteToDict(info, &info->config, &info->database);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   return SnapshotConfigWrite(info, uncommitted);
}

SnapshotError SnapshotConfigInfoCommit(SnapshotConfigInfo *info)
{
   return SnapshotConfigInfoWrite(info, false);
}

}  // extern "C"
