/*
 * Re-keying envelopes: the new attributes, re-key by copy, re-key in place
 * (only the header changes, so the payload must sit under a wrapped data
 * key and the new header must have the old one's length), key checks, and
 * the best-effort re-keying of a VM's crash dumps, which the VM's own
 * re-keying calls and whose problems it only logs.
 */
#include "datatransform/dataTransformEnvelope.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "datatransform/dataTransformEnvInt.h"
#include "datatransform/dataTransformInt.h"
#include "keyLocator/keyLocator.h"
#include "text/msgList.h"
#include "core/scopeGuard.h"

using namespace datatransform;

namespace {

// These stay macros so that the MSGID prefix and the text can be joined with a further literal or
// passed straight on as a format. DT_MSG_IO_ERROR alone takes an argument, the error text for its
// %s.
#define DT_MSG_MEMORY MSGID(e.memoryFailure) "Memory allocation failure."
#define DT_MSG_MUST_UNDERSTAND MSGID(e.mustUnderstandFailure) "Required attribute check failed!"
#define DT_MSG_INVALID_ARGS MSGID(e.invalidArgs) "One or more arguments are invalid."
#define DT_MSG_IO_ERROR MSGID(e.ioError) "I/O error: %s."

// Everything that ties an envelope to one key. A re-key strips these from the clone before a new
// key is set, so no hash, IV or wrapped key of the old one survives; attributes not listed here
// are carried over.
const char *const kCryptoAttrs[] = {
   DT_ATTR_CIPHER_NAME, DT_ATTR_KEY_INFO,     DT_ATTR_IV,
   DT_ATTR_KEY_HASH,    DT_ATTR_INTERNAL_KEY, DT_ATTR_INTERNAL_KEY_HASH,
};

// Receives the out-parameters of the key-hash, block and header calls and wipes them on every
// return path. It must not be copied: two holders would release the same bytes.
struct OwnedBytes {
   uint8_t *data = nullptr;
   size_t length = 0;

   ~OwnedBytes() { Crypto_FreeSecret(data, length); }
};

using SetGuard = norvane::Owned<DataTransformAttrs, DataTransformAttrs_Destroy>;

// Both attributes must be there. A wrapped key without its hash counts as no wrapped key, which
// sends a re-key by copy down the full decrypt and encrypt path and makes a re-key in place stop.
bool HasWrappedKey(const DataTransformAttrs *set)
{
   return Has(set, DT_ATTR_INTERNAL_KEY) && Has(set, DT_ATTR_INTERNAL_KEY_HASH);
}

/* Shallow re-key of a wrapped key: the data key's block re-encrypted under
 * the clone's new key, its hash kept. */
bool RewrapKey(const DataTransformAttrs *oldSet, DataTransformAttrs *clone, MsgList **messages)
{
   const uint8_t *wrapped = nullptr;
   size_t wrappedLength = 0;
   const uint8_t *hash = nullptr;
   size_t hashLength = 0;
   if (!GetBytes(oldSet, DT_ATTR_INTERNAL_KEY, &wrapped, &wrappedLength) ||
       !GetBytes(oldSet, DT_ATTR_INTERNAL_KEY_HASH, &hash, &hashLength)) {
      MsgList_Append(messages, MSGID(e.cannotShallow) "Cannot shallow recrypt - no wrapped key.");
      return false;
   }
   // The && chain below depends on its order: plain is filled by the first call and read by the
   // second. The old set must already hold its decryption key and the clone its new key. The hash
   // can be copied as it is because it covers the plaintext, which does not change.
   OwnedBytes plain;
   OwnedBytes rewrapped;
   return DataTransformEnvelope_CryptBlock(oldSet, false, wrapped, wrappedLength, &plain.data,
                                           &plain.length, messages) &&
          DataTransformEnvelope_CryptBlock(clone, true, plain.data, plain.length,
                                           &rewrapped.data, &rewrapped.length, messages) &&
          DataTransformAttrs_Set(clone, DT_ATTR_INTERNAL_KEY, DATATRANSFORM_TYPE_BYTES, 0,
                                 rewrapped.data, rewrapped.length, messages) &&
          DataTransformAttrs_Set(clone, DT_ATTR_INTERNAL_KEY_HASH, DATATRANSFORM_TYPE_BYTES, 0,
                                 hash, hashLength, messages);
}

// Writes at an explicit offset and continues after short writes. With 10000 bytes at offset 4096
// and a first pwrite of 6000, the next round writes the remaining 4000 at 10096. On failure errno
// is set for the caller's message, and the bytes already written stay in the file.
bool WriteAllAt(int fd, const uint8_t *p, size_t length, off_t offset)
{
   while (length > 0) {
      ssize_t n = pwrite(fd, p, length, offset);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         // A write of nothing sets no errno, so one is supplied; otherwise the caller would report
         // some stale error.
         if (n == 0) {
            errno = EIO;
         }
         return false;
      }
      p += n;
      length -= static_cast<size_t>(n);
      offset += n;
   }
   return true;
}

// A string shorter than the prefix compares unequal, as compare clamps the range to the string's
// end: "vmm" does not start with "vmmcores".
bool StartsWith(const std::string &s, const char *prefix)
{
   return s.compare(0, strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string &s, const char *suffix)
{
   size_t n = strlen(suffix);
   // The size test has to come first, since s.size() - n would wrap around for a string shorter
   // than the suffix.
   return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

extern "C" {

// Builds the new attributes from a clone of the old set. The caller owns the result, while oldSet
// stays the caller's and is left ready for decrypting the old payload. The results of the setters
// are not looked at: any message in problems means failure, and then the clone is destroyed.
DataTransformAttrs *DataTransformEnvelope_RecryptAttrs(DataTransformAttrs *oldSet,
                                                       const DataTransformKeyInfo *oldKey,
                                                       const DataTransformKeyInfo *newKey,
                                                       bool shallow, MsgList **messages)
{
   if (!Has(oldSet, DT_ATTR_CIPHER_NAME)) {
      MsgList_Append(messages, MSGID(e.cannotRecrypt)
                     "Envelope is not encrypted but a recrypt was specified!");
      return nullptr;
   }
   // Messages are gathered in a separate list because the caller's list may already hold some,
   // which would look like a failure here.
   MsgList *problems = nullptr;
   DataTransformAttrs *clone = nullptr;
   if (DataTransformEnvelope_SetDecryptionKey(oldSet, oldKey, &problems)) {
      clone = DataTransformAttrs_Clone(oldSet, &problems);
   }
   if (clone != nullptr) {
      // The NULL message list matters: an envelope without a wrapped key lacks two of these
      // attributes, and their absence must not end up in problems.
      for (const char *name : kCryptoAttrs) {
         DataTransformAttrs_Remove(clone, name, nullptr);
      }
      bool wrapped = HasWrappedKey(oldSet);
      // Four cases. Wrapped and shallow keeps the data key and only seals it anew, so the payload
      // bytes remain valid. Unwrapped and shallow passes wrap as true, giving the new envelope a
      // fresh data key so that later re-keys can be cheap. Either kind with shallow false passes
      // wrap as false. In all but the first case the payload has to be encrypted again.
      if (wrapped && shallow) {
         if (DataTransformEnvelope_SetEncryptionKey(clone, false, newKey, &problems)) {
            RewrapKey(oldSet, clone, &problems);
         }
      } else {
         DataTransformEnvelope_SetEncryptionKey(clone, !wrapped && shallow, newKey, &problems);
      }
   }
   if (problems != nullptr) {
      DataTransformAttrs_Destroy(clone);
      MsgList_AppendMsgList(messages, problems);
      return nullptr;
   }
   return clone;
}

// Pumps one chunk at a time through a wiped buffer, as the bytes may be plaintext. When a read or
// write fails it returns without the final call, so the sink is never told that the stream is
// complete.
bool DataTransformEnvelope_Copy(DataTransform *source, DataTransform *sink, MsgList **messages)
{
   SecretBuffer buffer;
   if (!buffer.Allocate(DATATRANSFORM_CHUNK_SIZE)) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   for (;;) {
      size_t count = 0;
      if (!DataTransform_Read(source, buffer.Data(), buffer.Size(), &count, messages)) {
         return false;
      }
      // The end marker is a special value of count, not a length, so it is tested before count is
      // used as one. A count of 0 is not the end; the loop just reads again.
      if (count == DATATRANSFORM_END) {
         return DataTransform_Write(sink, 1, nullptr, 0, messages);
      }
      if (count != 0 && !DataTransform_Write(sink, 0, buffer.Data(), count, messages)) {
         return false;
      }
   }
}

// Prepares the two chains without moving any payload. On return either both chains are set or both
// are NULL. Until a source chain takes over fd, each early return has to close it.
MsgList *DataTransformEnvelope_Recrypt(const char *source, int64_t offset,
                                       const DataTransformKeyInfo *oldKey,
                                       const char *destination,
                                       const DataTransformKeyInfo *newKey, bool shallow,
                                       DataTransform **sourceChain, DataTransform **sinkChain)
{
   MsgList *messages = nullptr;
   *sourceChain = nullptr;
   *sinkChain = nullptr;
   int fd = DataTransform_OpenInput(source, offset, &messages);
   if (fd < 0) {
      return messages;
   }
   uint32_t version = 0;
   SetGuard oldSet;
   SetGuard newSet;
   oldSet.reset(DataTransformEnvelope_ReadHeader(fd, &version, &messages));
   if (oldSet.get() != nullptr && !DataTransformAttrs_CheckMustUnderstand(oldSet.get())) {
      MsgList_Append(&messages, DT_MSG_MUST_UNDERSTAND);
   } else if (oldSet.get() != nullptr) {
      newSet.reset(DataTransformEnvelope_RecryptAttrs(oldSet.get(), oldKey, newKey, shallow,
                                                      &messages));
   }
   if (newSet.get() == nullptr) {
      close(fd);
      return messages;
   }
   // The old payload can be copied as raw ciphertext only if its data key went over into the new
   // set. Asking the new set alone is not enough: a shallow re-key of an unwrapped envelope also
   // yields a wrapped key, but a fresh one that the old payload was not encrypted with.
   if (HasWrappedKey(oldSet.get()) && HasWrappedKey(newSet.get()) && shallow) {
      // The header read has left fd at the payload, so the source delivers the stored bytes
      // unchanged and the sink puts the new header in front of them. Neither decryption nor
      // decompression takes place.
      OwnedBytes header;
      if (!DataTransformEnvelope_SerializeHeader(newSet.get(), &header.data, &header.length)) {
         MsgList_Append(&messages, DT_MSG_MEMORY);
         close(fd);
         return messages;
      }
      *sourceChain = DataTransform_CreateFdSource(fd, &messages);
      // A failed fd source leaves fd to this function, unlike DataTransformEnvelope_OpenReaderFd
      // below, which closes it on failure too; a close there would be a second one.
      if (*sourceChain == nullptr) {
         close(fd);
         return messages;
      }
      *sinkChain = DataTransform_CreateFileSink(destination, header.data, header.length, 0644,
                                                &messages);
   } else {
      *sourceChain = DataTransformEnvelope_OpenReaderFd(fd, oldSet.get(), &messages);
      if (*sourceChain == nullptr) {
         return messages;
      }
      *sinkChain = DataTransformEnvelope_OpenWriter(destination, 0644, newSet.get(), &messages);
   }
   // A source without a sink is of no use to the caller, so it is destroyed here, and its fd with
   // it.
   if (*sinkChain == nullptr) {
      DataTransform_Destroy(*sourceChain);
      *sourceChain = nullptr;
   }
   return messages;
}

// All checks and key work are done before the file is opened for writing, so a wrong key, a
// missing attribute or a header of another size leaves the envelope untouched. The payload is
// neither read nor written.
MsgList *DataTransformEnvelope_RecryptInPlace(const char *path, int64_t offset,
                                              const DataTransformKeyInfo *oldKey,
                                              const DataTransformKeyInfo *newKey)
{
   MsgList *messages = nullptr;
   uint32_t version = 0;
   SetGuard oldSet;
   oldSet.reset(DataTransformEnvelope_ReadFile(path, offset, &version, &messages));
   if (oldSet.get() == nullptr) {
      return messages;
   }
   // This test must precede the shallow re-key below, which for an unwrapped envelope would make a
   // new data key; writing that header would leave the payload undecryptable.
   if (!HasWrappedKey(oldSet.get())) {
      MsgList_Append(&messages, MSGID(e.noWrappedKey) "No wrapped key present!");
      return messages;
   }
   if (!DataTransformAttrs_CheckMustUnderstand(oldSet.get())) {
      MsgList_Append(&messages, DT_MSG_MUST_UNDERSTAND);
      return messages;
   }
   SetGuard newSet;
   newSet.reset(DataTransformEnvelope_RecryptAttrs(oldSet.get(), oldKey, newKey, true, &messages));
   if (newSet.get() == nullptr) {
      return messages;
   }
   OwnedBytes oldHeader;
   OwnedBytes newHeader;
   if (!DataTransformEnvelope_SerializeHeader(oldSet.get(), &oldHeader.data, &oldHeader.length) ||
       !DataTransformEnvelope_SerializeHeader(newSet.get(), &newHeader.data, &newHeader.length)) {
      MsgList_Append(&messages, DT_MSG_MEMORY);
      return messages;
   }
   // The payload begins right after the header. A longer header would overwrite its first bytes
   // and a shorter one would shift where readers look for it. A new key-info text of another
   // length can be enough to cause this.
   if (oldHeader.length != newHeader.length) {
      MsgList_Append(&messages, MSGID(e.cannotInPlace) "Unable to recrypt in place.");
      return messages;
   }
   int fd = open(path, O_RDWR | O_CLOEXEC);
   if (fd < 0) {
      MsgList_Append(&messages, MSGID(e.cannotOpen) "Cannot open envelope file '%s': %s", path,
                     strerror(errno));
      return messages;
   }
   if (!WriteAllAt(fd, newHeader.data, newHeader.length, static_cast<off_t>(offset)) ||
       fsync(fd) != 0) {
      MsgList_Append(&messages, DT_MSG_IO_ERROR, strerror(errno));
   }
   // The close comes first in the condition so that it runs in every case; its error is reported
   // only when no earlier write or sync error has been.
   if (close(fd) != 0 && messages == nullptr) {
      MsgList_Append(&messages, DT_MSG_IO_ERROR, strerror(errno));
   }
   return messages;
}

// The return value tells whether the check could be made, *matches what it found. A wrong key, or
// an envelope without a stored key hash, returns true with *matches false. Nothing is decrypted.
bool DataTransformEnvelope_VerifyKey(const DataTransformAttrs *set,
                                     const DataTransformKeyInfo *key, bool *matches,
                                     MsgList **messages)
{
   *matches = false;
   if (!DataTransformAttrs_Validate(set, messages)) {
      return false;
   }
   if (!Has(set, DT_ATTR_CIPHER_NAME)) {
      MsgList_Append(messages, MSGID(e.cannotKeyVerify)
                     "Envelope is not encrypted so a key cannot be verified!");
      return false;
   }
   OwnedBytes hash;
   // The cipher name is part of the hash, so the same key bytes under another cipher do not match.
   // For "XTS-AES-256" with a 64-byte key, 11 + 64 = 75 bytes are hashed.
   if (!DataTransformEnvelope_KeyHash(key->cipherName != nullptr ? key->cipherName : "",
                                      key->keyData, key->keyLength, &hash.data, &hash.length,
                                      messages)) {
      return false;
   }
   const uint8_t *established = nullptr;
   size_t establishedLength = 0;
   *matches = GetBytes(set, DT_ATTR_KEY_HASH, &established, &establishedLength) &&
              SameHash(established, establishedLength, hash.data, hash.length);
   return true;
}

// With locators of type FQID, other, FQID the text of the third is returned. A ring that has
// locators but none of type FQID gives NULL without a message, so callers must tell that apart
// from failure by the message list.
char *CoreDump_GetRingLocatorText(const KeySafeUserRing *ring, MsgList **messages)
{
   uint32_t count = ring != nullptr ? KeySafeUserRing_GetNumLocators(ring) : 0;
   if (count == 0) {
      MsgList_Append(messages, DT_MSG_INVALID_ARGS);
      return nullptr;
   }
   char *text = nullptr;
   for (uint32_t i = 0; i < count; i++) {
      KeyLocator *locator = nullptr;
      KeySafeError ksErr = KeySafeUserRing_GetLocator(ring, i, &locator);
      if (ksErr != KEYSAFE_ERROR_SUCCESS) {
         MsgList_Append(messages, MSGID(e.locatorFetchFailure)
                        "KeySafeUserRing_GetLocator failed: %s",
                        KeySafe_Err2String(ksErr));
         free(text);
         return nullptr;
      }
      if (KeyLocator_GetType(locator) != KEYLOCATOR_TYPE_FQID) {
         continue;
      }
      char *exported = nullptr;
      KeyLocatorError klErr = KeyLocator_Export(locator, &exported);
      if (klErr != KEYLOCATOR_ERROR_SUCCESS) {
         MsgList_Append(messages, MSGID(e.keyLocatorExportFail) "KeyLocator_Export failed: %s",
                        KeyLocator_Err2String(klErr));
         free(text);
         return nullptr;
      }
      // Each later match replaces the earlier text, which is what makes the last one win.
      free(text);
      text = exported;
   }
   return text;
}

bool DataTransformKeyfob_FromLocator(const char *locatorText, DataTransformKeyInfo **info,
                                     MsgList **messages)
{
   *info = nullptr;
   KeyLocator *locator = nullptr;
   KeyLocatorError err = KeyLocator_Import(locatorText, strlen(locatorText), &locator);
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      MsgList_Append(messages, MSGID(e.keyLocatorImportFail) "KeyLocator_Import failed: %s",
                     KeyLocator_Err2String(err));
      return false;
   }
   CryptoKey *key = nullptr;
   err = KeyLocator_Follow(nullptr, locator, &key);
   KeyLocator_Destroy(locator);
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      // Both codes mean that no key could be had for this locator here, as opposed to a follow
      // that was tried and went wrong, which is reported with its own error text below.
      if (err == KEYLOCATOR_ERROR_NO_FOLLOW || err == KEYLOCATOR_ERROR_NOT_FOUND) {
         return KeyfobStub_Unsupported(locatorText, info, messages);
      }
      MsgList_Append(messages, MSGID(e.keyLocatorFollowFail) "KeyLocator_Follow failed: %s",
                     KeyLocator_Err2String(err));
      return false;
   }
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetKeyData(key, &bytes, &length);
   DataTransformKeyInfo *made =
      static_cast<DataTransformKeyInfo *>(calloc(1, sizeof(DataTransformKeyInfo)));
   // The record comes zeroed from calloc, so one that is only partly filled can still be handed to
   // Keyfob_FreeKeyInfo. Its keyInfo is the locator text itself; that text is what
   // CoreDump_RecryptDirectory later compares to find the dumps sealed for a locator.
   if (made != nullptr) {
      made->keyInfo = strdup(locatorText);
      made->cipherName = strdup(CryptoCipher_GetName(CryptoKey_GetCipher(key)));
      made->keyData = static_cast<uint8_t *>(malloc(length));
      made->keyLength = length;
   }
   if (made == nullptr || made->keyInfo == nullptr || made->cipherName == nullptr ||
       made->keyData == nullptr) {
      // Keeps length and pointer in agreement, so that the release does not see a length without
      // bytes.
      if (made != nullptr && made->keyData == nullptr) {
         made->keyLength = 0;
      }
      Keyfob_FreeKeyInfo(made);
      CryptoKey_Free(key);
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   // The bytes belong to key, so they are copied before it is freed.
   memcpy(made->keyData, bytes, length);
   CryptoKey_Free(key);
   *info = made;
   return true;
}

bool CoreDump_RecryptDirectory(const char *directory, const char *oldLocatorText,
                               const char *newLocatorText, MsgList **messages)
{
   if (directory == nullptr || directory[0] != '/' || oldLocatorText == nullptr ||
       newLocatorText == nullptr) {
      MsgList_Append(messages, DT_MSG_INVALID_ARGS);
      return false;
   }
   DIR *dir = opendir(directory);
   // A directory that cannot be opened counts as having no dumps to re-key, not as a failure.
   if (dir == nullptr) {
      return true;
   }
   // The names are collected and the directory closed before any file is rewritten. Sorting makes
   // the order of work and of messages independent of the file system.
   std::vector<std::string> names;
   while (struct dirent *e = readdir(dir)) {
      names.push_back(e->d_name);
   }
   closedir(dir);
   std::sort(names.begin(), names.end());
   bool ok = true;
   for (const std::string &name : names) {
      int64_t offset;
      // The first match decides: "vmmcores-zdump.ve" is read at offset 0, "vm-zdump.001" at 4096.
      if (StartsWith(name, "vmmcores") && EndsWith(name, ".ve")) {
         offset = 0;
      } else if (name.find("-zdump") != std::string::npos) {
         offset = 4096;
      } else {
         continue;
      }
      std::string path = std::string(directory) + "/" + name;
      uint32_t version = 0;
      MsgList *ignored = nullptr;
      DataTransformAttrs *set =
         DataTransformEnvelope_ReadFile(path.c_str(), offset, &version, &ignored);
      // A file that cannot be read as an envelope is passed over silently, since a name that fits
      // does not prove that it is one.
      MsgList_Free(ignored);
      const char *keyInfo = set != nullptr ? GetString(set, DT_ATTR_KEY_INFO) : nullptr;
      // The texts must be identical; a different spelling of the same locator is not recognised.
      // The comparison is made before the set goes, because keyInfo may point into it.
      bool sealedForOld = keyInfo != nullptr && strcmp(keyInfo, oldLocatorText) == 0;
      DataTransformAttrs_Destroy(set);
      if (!sealedForOld) {
         continue;
      }
      MsgList *problems = nullptr;
      DataTransformKeyInfo *oldKey = nullptr;
      DataTransformKeyInfo *newKey = nullptr;
      // Keys are looked up only once a dump needs them, and both must be found before the file is
      // touched. When both succeed problems is still NULL, so the assignment below loses no
      // messages.
      if (DataTransformKeyfob_FromLocator(oldLocatorText, &oldKey, &problems) &&
          DataTransformKeyfob_FromLocator(newLocatorText, &newKey, &problems)) {
         problems = DataTransformEnvelope_RecryptInPlace(path.c_str(), offset, oldKey, newKey);
      }
      Keyfob_FreeKeyInfo(oldKey);
      Keyfob_FreeKeyInfo(newKey);
      if (problems != nullptr) {
         MsgList_Append(messages, MSGID(e.problematicFile) "Recrypting of file '%s' failed.",
                        path.c_str());
         MsgList_AppendMsgList(messages, problems);
         // One failed dump does not stop the loop; the remaining ones are still tried.
         ok = false;
      }
   }
   return ok;
}

}  // extern "C"
