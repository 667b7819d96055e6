/*
 * The disk database across a chain: the top link answers first and each
 * parent after it, keys that belong to one link only are answered by the top
 * link alone, and a chain opened without its base refuses what only the
 * whole chain could answer or change.  Writes go to the top link.
 */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/links/linkData.h"
#include "disklib/chains/chainDB.h"
#include "core/safeAlloc.h"

#define CHAINLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-CHAIN : " fmt, ##__VA_ARGS__)

namespace {

const char *const kLeafOnlyKeys[] = {
   "resumeConsolidateSector", "consolidateDestFileName", "KMFilters", "sidecars",
   "iofilters", "iofilters.dirty", "iofilters.copy", "isNativeLinkedClone", "objectParentUri",
   "consolidateAbandonedFile", "digestFilename", "digestType", "digestVersion",
   "backingDeletable",
};

const char *const kLeafLevelKeys[] = {
   "deletable", "longContentID", "grain", "logicalSectorSize", "physicalSectorSize",
   "digestFilename", "digestType", "isDigest", "digestVersion", "objectParentUri",
   "KMFilters", "sidecars", "nativeParentHint", "iofilters", "iofilters.dirty",
   "iofilters.copy", "abandonedNativeParentUri", "consolidateAbandonedFile",
   "backingDeletable",
};

template <size_t N>
bool InList(const char *const (&list)[N], const char *key)
{
   for (const char *k : list) {
      /* Asked on every lookup: the first letter settles most keys. */
      if (k[0] == key[0] && strcmp(k, key) == 0) {
         return true;
      }
   }
   return false;
}

bool StartsWith(const char *key, const char *prefix)
{
   return strncmp(key, prefix, strlen(prefix)) == 0;
}

/* What a write of the whole chain may change on a chain without its base. */
bool PartialChainWritable(const char *key)
{
   return InList(kLeafLevelKeys, key) || StartsWith(key, "fcd.");
}

}  // namespace

extern "C" {

bool DiskChainIsLinkLocalKey(const char *key)
{
   return InList(kLeafOnlyKeys, key) || StartsWith(key, "fcd.snap.");
}

DiskLibError DiskChainDBGet(DiskChain *c, const char *key, bool wholeChain, char **value)
{
   static const char fn[] = "DiskChainDBGet";
   *value = nullptr;
   bool leafOnly = DiskChainIsLinkLocalKey(key);
   for (DiskChainNode *n = c->links; n != nullptr; n = leafOnly ? nullptr : n->next) {
      DiskLibError err = DiskLinkDDBGet(n->link, key, value);
      if (DISKLIB_FAILED(err) || *value != nullptr) {
         return err;
      }
   }
   if (wholeChain && !c->complete && strcmp(key, "deletable") != 0 &&
       strcmp(key, "longContentID") != 0 && strcmp(key, "isDigest") != 0 &&
       !StartsWith(key, "fcd.")) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Cannot apply %s to partial chain.\n", fn, key);
      return DISKLIBERR_PARTIALCHAIN;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskChainDBSet(DiskChain *c, const char *key, const char *value, bool wholeChain,
                            bool delayWrite)
{
   static const char fn[] = "DiskChainDBSet";
   if (wholeChain && !c->complete && key != nullptr && !PartialChainWritable(key)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: cannot apply to partial chain\n", fn);
      return DISKLIBERR_PARTIALCHAIN;
   }
   return DiskLinkDDBSet(c->links->link, key, value, delayWrite);
}

DiskLibError DiskChainDBEntriesSet(DiskChain *c, const DiskLibDBEntry *entries, uint32_t count,
                                   bool wholeChain)
{
   static const char fn[] = "DiskChainDBEntriesSet";
   if (wholeChain && !c->complete) {
      for (uint32_t i = 0; i < count; i++) {
         if (!PartialChainWritable(entries[i].key)) {
            CHAINLOG(DISKLIB_LOG_ERROR, "%s: cannot apply to partial chain\n", fn);
            return DISKLIBERR_PARTIALCHAIN;
         }
      }
   }
   return DiskLinkDDBEntriesSet(c->links->link, entries, count);
}

char **DiskChainDBKeyList(DiskChain *c)
{
   std::vector<char *> keys;
   for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
      char **list = DiskLinkDDBKeyList(n->link);
      if (list == nullptr) {
         continue;
      }
      for (char **k = list; *k != nullptr; k++) {
         if (n != c->links && DiskChainIsLinkLocalKey(*k)) {
            free(*k);
         } else {
            keys.push_back(*k);
         }
      }
      free(list);
   }
   if (keys.empty()) {
      return nullptr;
   }
   char **out = static_cast<char **>(Util_SafeCalloc(keys.size() + 1, sizeof(char *)));
   memcpy(out, keys.data(), keys.size() * sizeof(char *));
   return out;
}

}  // extern "C"
