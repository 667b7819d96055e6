/*
 * The storage class of configuration keys; see snapshotConfigKeys.h.  The
 * prefix lists are part of the stored format of encrypted configurations:
 * moving a name between them moves the entry between the file's parts.
 */
#include "snapshot/snapshotConfigKeys.h"

#include <string.h>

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
