/*
 * The storage class of configuration keys; see snapshotConfigKeys.h.  The
 * prefix lists are part of the stored format of encrypted configurations:
 * moving a name between them moves the entry between the file's parts.
 */
#include "snapshot/snapshotConfigKeys.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

const char *const kClearPrefixes[] = {
   "displayName",
   "policy.vm.sourcevmid",
   "encryptedVM.guid",
};

const char *const kEncryptedPrefixes[] = {
   "ancestorDataFileKeys",
   "cryptoState",
   "dataFileKey",
   "encryption.diskEncrypted",
   "encryption.required",
   "encryption.unspecified.default",
   "guestinfo.",
   "oldNewDataFileKey",
};

template <size_t N>
bool StartsWithAny(const char *key, const char *const (&prefixes)[N])
{
   for (const char *prefix : prefixes) {
      if (strncmp(key, prefix, strlen(prefix)) == 0) {
         return true;
      }
   }
   return false;
}

}  // namespace

extern "C" DictValueType Snapshot_ConfigKeyCryptClass(const char *key)
{
   if (key == NULL) {
      return 0;
   }
   if (StartsWithAny(key, kClearPrefixes)) {
      return DICT_PLAIN;
   }
   if (StartsWithAny(key, kEncryptedPrefixes)) {
      return DICT_ENCRYPTED;
   }
   return 0;
}

namespace {

struct PlacedEntry {
   std::string name;
   std::string value;
   bool isNull;
};

void CollectEntry(const char *name, const char *value, bool, int, void *data)
{
   auto *entries = static_cast<std::vector<PlacedEntry> *>(data);
   entries->push_back({name, value != NULL ? value : "", value == NULL});
}

}  // namespace

extern "C" void Snapshot_ConfigPlaceKeys(Dictionary *dict)
{
   std::vector<PlacedEntry> entries;
   Dictionary_Iterate(dict, CollectEntry, &entries, false);
   for (PlacedEntry &entry : entries) {
      const char *text = entry.isNull ? NULL : entry.value.c_str();
      DictionarySet(dict, &text, DICT_RAW | Snapshot_ConfigKeyCryptClass(entry.name.c_str()),
                    entry.name.c_str(), NULL);
      /* Values may be keys. */
      explicit_bzero(entry.value.data(), entry.value.size());
   }
}
