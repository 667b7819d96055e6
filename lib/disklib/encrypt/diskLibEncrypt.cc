/*
 * Disk data encryption (formats in diskLibEncrypt.h).
 *
 * A sector request owns a copy of the caller's vector and a bounce buffer;
 * it is touched by one completion at a time (the tail read of a write
 * completes before the write is queued), so it needs no lock.  Key
 * material and exported texts are wiped before they are freed.
 */
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "crypto/cryptoDict.h"
#include "disklib/diskLibAsync.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/diskLibInt.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

// Holds data keys in lists, carries them in and out of key safes as dictionary text, and encrypts
// sectors on their way to and from an object. A write is encrypted from the caller's vector into a
// bounce buffer and queued from there; a read fills the bounce buffer, and its completion decrypts
// into the vector. A write that ends inside a sector first reads that sector, so that the bytes
// behind the new data survive. Finish ends each encrypted request: it stores the result for a
// synchronous caller, or frees the request and calls back.
#define ENCLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-DL-ENCRYPT: " fmt, ##__VA_ARGS__)

namespace {

const uint64_t kSector = CRYPTO_SECTOR_SIZE;

}  // namespace

/* ---- data keys and the crypto parameters ---- */

extern "C" {

DiskLibDataKeyList *DiskLibDataKeyListNew(void)
{
   return static_cast<DiskLibDataKeyList *>(Util_SafeCalloc(1, sizeof(DiskLibDataKeyList)));
}

void DiskLibDataKeyListFree(DiskLibDataKeyList *list)
{
   if (list == nullptr) {
      return;
   }
   while (list->head != nullptr) {
      DiskLibDataKey *k = list->head;
      list->head = k->next;
      CryptoSector_Release(k->cipher);
      memset(k, 0, sizeof *k);
      free(k);
   }
   free(list);
}

// The list takes its own reference on the cipher, so the caller still has to release the one it
// holds. An id already in the list is left with its first cipher, and no reference is taken. New
// keys go to the head, so a walk meets the latest one first.
void DiskLibDataKeyListAdd(DiskLibDataKeyList *list, uint32_t keyId, CryptoSector *cipher)
{
   for (DiskLibDataKey *k = list->head; k != nullptr; k = k->next) {
      if (k->keyId == keyId) {
         return;
      }
   }
   DiskLibDataKey *k = static_cast<DiskLibDataKey *>(Util_SafeCalloc(1, sizeof *k));
   CryptoSector_AddRef(cipher);
   k->keyId = keyId;
   k->cipher = cipher;
   k->next = list->head;
   list->head = k;
}

void DiskLibDataKeyListRemove(DiskLibDataKeyList *list, uint32_t keyId)
{
   // p points at the link that leads to the node, so removing the head needs no case of its own.
   for (DiskLibDataKey **p = &list->head; *p != nullptr; p = &(*p)->next) {
      if ((*p)->keyId == keyId) {
         DiskLibDataKey *k = *p;
         *p = k->next;
         CryptoSector_Release(k->cipher);
         memset(k, 0, sizeof *k);
         free(k);
         return;
      }
   }
}

// The cipher comes back with an extra reference that the caller must release; this keeps it usable
// even if the key is removed from the list meanwhile. A null list is treated as an empty one.
CryptoSector *DiskLibDataKeyListFind(const DiskLibDataKeyList *list, uint32_t keyId)
{
   for (DiskLibDataKey *k = list != nullptr ? list->head : nullptr; k != nullptr; k = k->next) {
      if (k->keyId == keyId) {
         CryptoSector_AddRef(k->cipher);
         return k->cipher;
      }
   }
   return nullptr;
}

DiskLibKeyRing *DiskLibKeyRingNew(int32_t kind)
{
   DiskLibKeyRing *r = static_cast<DiskLibKeyRing *>(Util_SafeCalloc(1, sizeof *r));
   r->kind = kind;
   r->dataKeys = DiskLibDataKeyListNew();
   return r;
}

// Only the data key list belongs to the ring. The user ring and the cipher are plain pointers set
// from outside and are not freed here.
void DiskLibKeyRingFree(DiskLibKeyRing *ring)
{
   if (ring != nullptr) {
      DiskLibDataKeyListFree(ring->dataKeys);
      free(ring);
   }
}

DiskLibError DiskLibKeyRingSetUserRing(DiskLibKeyRing *ring, KeySafeUserRing *userRing)
{
   if (ring == nullptr) {
      return DISKLIBERR_INVAL;
   }
   ring->userRing = userRing;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibKeyRingSetCipherByName(DiskLibKeyRing *ring, const char *name)
{
   if (ring == nullptr || name == nullptr) {
      return DISKLIBERR_INVAL;
   }
   const CryptoCipher *c = nullptr;
   CryptoError cerr = CryptoCipher_FromString(name, &c);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint64_t)cerr);
   }
   ring->cipher = c;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibKeyRingSetCipher(DiskLibKeyRing *ring, const CryptoCipher *cipher)
{
   if (ring == nullptr || cipher == nullptr) {
      return DISKLIBERR_INVAL;
   }
   ring->cipher = cipher;
   return DISKLIBERR_SUCCESS;
}

// Consumes the safe: it is destroyed whether or not the export worked, so the caller must not use
// or destroy it again.
DiskLibError DiskLibExportKeySafeText(KeySafe *safe, char **text, size_t *length)
{
   KeySafeError kerr = KeySafe_Export(safe, text, length);
   KeySafe_Destroy(safe);
   if (kerr != 0) {
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr);
   }
   return DISKLIBERR_SUCCESS;
}

// Numbers the keys from 1 in list order and writes three entries for each, then seals the
// dictionary's text in a new safe for userRing. A first key with id 0x1f gives dataKey1.keyID =
// "0000001f", next to dataKey1.key and dataKey1.iv. The numbers must have no gaps, because
// DiskLibImportDataKeys stops at the first one missing. An empty or null list still produces a
// safe.
DiskLibError DiskLibExportDataKeys(KeySafeUserRing *userRing, const DiskLibDataKeyList *list,
                                   KeySafe **safe)
{
   *safe = nullptr;
   if (userRing == nullptr || KeySafeUserRing_IsEmpty(userRing)) {
      return DISKLIBERR_NOKEY;
   }
   CryptoDict *dict = nullptr;
   if (CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
      return DISKLIBERR_CRYPTO;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   int n = 1;
   for (const DiskLibDataKey *k = list != nullptr ? list->head : nullptr; k != nullptr;
        k = k->next, n++) {
      char name[64];
      char id[16];
      snprintf(id, sizeof id, "%08x", k->keyId);
      snprintf(name, sizeof name, "dataKey%d.keyID", n);
      CryptoError cerr = CryptoDict_Set(dict, name, id);
      char *text = nullptr;
      size_t textLen = 0;
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoKey_Export(CryptoSector_GetKey(k->cipher), nullptr, &text, &textLen);
      }
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         snprintf(name, sizeof name, "dataKey%d.key", n);
         cerr = CryptoDict_Set(dict, name, text);
         Crypto_FreeSecret(text, textLen);
      }
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         const uint8_t *iv = nullptr;
         size_t ivLen = 0;
         CryptoSector_GetIV(k->cipher, &iv, &ivLen);
         snprintf(name, sizeof name, "dataKey%d.iv", n);
         cerr = CryptoDict_SetBase64(dict, name, iv, ivLen);
      }
      // The first key that fails ends the export; no safe is created from a partial set.
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         err = DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint64_t)cerr);
         break;
      }
   }
   char *text = nullptr;
   size_t textLen = 0;
   if (DISKLIB_SUCCEEDED(err)) {
      CryptoError cerr = CryptoDict_Export(dict, true, &text, &textLen);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         err = DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint64_t)cerr);
      }
   }
   CryptoDict_Free(dict);
   if (DISKLIB_SUCCEEDED(err)) {
      KeySafeError kerr = KeySafe_Create(userRing, reinterpret_cast<const uint8_t *>(text),
                                         textLen, safe);
      if (kerr != 0) {
         *safe = nullptr;
         err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint64_t)kerr);
      }
   }
   Crypto_FreeSecret(text, textLen);
   return err;
}

// Reads dataKey1, dataKey2 and so on until a keyID is missing or malformed. An entry with a good
// id but an unusable key or IV is skipped and the walk goes on, so one damaged key does not hide
// those after it. The result counts the decoded entries, including an id that the list already
// had.
uint32_t DiskLibImportDataKeys(const char *text, size_t length, DiskLibDataKeyList *list)
{
   CryptoDict *dict = nullptr;
   if (text == nullptr || CryptoDict_CreateAndImport(text, length, &dict) !=
                             CRYPTO_ERROR_SUCCESS) {
      return 0;
   }
   uint32_t added = 0;
   for (int n = 1;; n++) {
      char name[64];
      snprintf(name, sizeof name, "dataKey%d.keyID", n);
      const char *idText = CryptoDict_Get(dict, name);
      // strtoul alone would also take blanks, a sign or a 0x prefix, so only hex digits are let
      // through. At most 8 of them keep the value within 32 bits: "0000001f" gives 31, while
      // "0x1f" ends the import.
      if (idText == nullptr || *idText == '\0' ||
          strspn(idText, "0123456789abcdefABCDEF") != strlen(idText) || strlen(idText) > 8) {
         break;
      }
      uint32_t keyId = (uint32_t)strtoul(idText, nullptr, 16);
      snprintf(name, sizeof name, "dataKey%d.key", n);
      const char *keyText = CryptoDict_Get(dict, name);
      CryptoKey *key = nullptr;
      if (keyText == nullptr ||
          CryptoKey_Import(keyText, strlen(keyText), nullptr, &key) != CRYPTO_ERROR_SUCCESS) {
         continue;
      }
      snprintf(name, sizeof name, "dataKey%d.iv", n);
      uint8_t *iv = nullptr;
      size_t ivLen = 0;
      CryptoSector *sector = nullptr;
      // The IV must be exactly as long as the key's cipher wants; otherwise no sector cipher is
      // made and the entry is dropped.
      if (CryptoDict_GetBase64(dict, name, &iv, &ivLen) == CRYPTO_ERROR_SUCCESS &&
          ivLen == CryptoCipher_GetIVSize(CryptoKey_GetCipher(key))) {
         sector = CryptoSector_Create(key, iv, ivLen);
      }
      Crypto_FreeSecret(iv, ivLen);
      CryptoKey_Free(key);
      if (sector != nullptr) {
         DiskLibDataKeyListAdd(list, keyId, sector);
         // The list now has its own reference, so the one from creation is given up.
         CryptoSector_Release(sector);
         added++;
      }
   }
   CryptoDict_Free(dict);
   return added;
}

// Success means that the safe was unlocked, not that keys arrived: a safe without usable keys only
// logs a notice. A caller that needs a certain key has to look it up in the list afterwards.
DiskLibError DiskLibUnlockKeySafe(KeySafe *safe, KeySafeUserRing *userRing,
                                  DiskLibDataKeyList *list)
{
   static const char fn[] = "DiskLibUnlockKeySafe";
   KeySafeError kerr = KeySafe_Unlock(nullptr, safe, userRing);
   if (kerr != 0) {
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint64_t)kerr);
   }
   const uint8_t *material = nullptr;
   size_t length = 0;
   uint32_t added = 0;
   if (KeySafe_GetKey(safe, &material, &length) == 0) {
      added = DiskLibImportDataKeys(reinterpret_cast<const char *>(material), length, list);
   }
   // The import reads the key material through a pointer obtained from the safe, so the key is
   // cleared only after it has run.
   KeySafe_ClearKey(safe);
   if (added == 0) {
      ENCLOG(LOG_NOTICE, "%s: No keys successfully imported.\n", fn);
   }
   return DISKLIBERR_SUCCESS;
}

// Makes a new safe for the same user ring as oldSafe, with one dictionary entry changed: a value
// sets name, a null value removes it. oldSafe stays with the caller, but its key is cleared on
// each path that tried to unlock it.
DiskLibError DiskLibKeySafeCreateFromKeySafe(KeySafe *oldSafe, const char *name,
                                             const char *value, KeySafe **newSafe)
{
   static const char fn[] = "DiskLibKeySafeCreateFromKeySafe";
   *newSafe = nullptr;
   if (oldSafe == nullptr || name == nullptr) {
      return DISKLIBERR_INVAL;
   }
   KeySafeError kerr = KeySafe_Unlock(nullptr, oldSafe, nullptr);
   if (kerr != 0) {
      ENCLOG(DISKLIB_LOG_ERROR, "%s: KeySafe_Unlock failed with %d.\n", fn, (int)kerr);
      KeySafe_ClearKey(oldSafe);
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint64_t)kerr);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   const uint8_t *material = nullptr;
   size_t length = 0;
   CryptoDict *dict = nullptr;
   char *text = nullptr;
   size_t textLength = 0;
   KeySafeUserRing *ring = nullptr;
   CryptoError cerr = CRYPTO_ERROR_SUCCESS;
   // Each step runs only if those before it succeeded, and the first failure sets err. All
   // outcomes then meet at the one cleanup below. cerr is assigned only once KeySafe_GetKey has
   // worked, which is why the log looks at kerr first.
   if ((kerr = KeySafe_GetKey(oldSafe, &material, &length)) != 0 ||
       (cerr = CryptoDict_CreateAndImport(reinterpret_cast<const char *>(material), length,
                                          &dict)) != CRYPTO_ERROR_SUCCESS) {
      ENCLOG(DISKLIB_LOG_ERROR, "%s: CryptoDict_CreateAndImport failed with %d.\n", fn,
             kerr != 0 ? (int)kerr : (int)cerr);
      err = DISKLIBERR_CRYPTO;
   } else if ((cerr = value != nullptr ? CryptoDict_Set(dict, name, value)
                                       : CryptoDict_Unset(dict, name)) != CRYPTO_ERROR_SUCCESS) {
      ENCLOG(DISKLIB_LOG_ERROR, "%s: CryptoDict_Set/Unset failed with %d.\n", fn, (int)cerr);
      err = DISKLIBERR_CRYPTO;
   } else if ((cerr = CryptoDict_Export(dict, true, &text, &textLength)) !=
              CRYPTO_ERROR_SUCCESS) {
      ENCLOG(DISKLIB_LOG_ERROR, "%s: CryptoDict_Export failed with %d.\n", fn, (int)cerr);
      err = DISKLIBERR_CRYPTO;
   } else if ((kerr = KeySafe_GetUserRing(oldSafe, nullptr, &ring)) != 0) {
      ENCLOG(DISKLIB_LOG_ERROR, "%s: Failed to generate user ring from keysafe: %d.\n", fn,
             (int)kerr);
      err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint64_t)kerr);
   } else if ((kerr = KeySafe_Create(ring, reinterpret_cast<const uint8_t *>(text),
                                     textLength, newSafe)) != 0) {
      ENCLOG(DISKLIB_LOG_ERROR, "%s: KeySafe_Create failed with %d.\n", fn, (int)kerr);
      *newSafe = nullptr;
      err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint64_t)kerr);
   }
   KeySafeUserRing_Destroy(ring);
   if (text != nullptr) {
      Crypto_FreeSecret(text, textLength);
   }
   CryptoDict_Free(dict);
   KeySafe_ClearKey(oldSafe);
   return err;
}

// Seals a freshly generated key, of the cipher that the user ring names as appropriate, into a new
// safe. The local key object is freed whether or not sealing worked.
DiskLibError DiskLibNewKeySafeFromUserRing(KeySafeUserRing *userRing, KeySafe **safe)
{
   static const char fn[] = "DiskLibNewKeySafeFromUserRing";
   *safe = nullptr;
   const CryptoCipher *cipher = nullptr;
   KeySafeError kerr = KeySafeUserRing_GetAppropriateCipher(userRing, &cipher);
   if (kerr != 0) {
      DiskLibError err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint64_t)kerr);
      ENCLOG(DISKLIB_LOG_ERROR, "%s: failed to obtain cipher: %s\n", fn, DiskLib_Err2String(err));
      return err;
   }
   CryptoKey *key = nullptr;
   if (CryptoKey_Generate(cipher, &key) != CRYPTO_ERROR_SUCCESS) {
      ENCLOG(DISKLIB_LOG_ERROR, "%s: CryptoCipher_Generate failed\n", fn);
      return DISKLIBERR_CRYPTO;
   }
   kerr = KeySafe_Seal(userRing, &key, safe, nullptr, nullptr);
   CryptoKey_Free(key);
   if (kerr != 0) {
      *safe = nullptr;
      ENCLOG(DISKLIB_LOG_ERROR, "%s: KeySafe_Seal failed\n", fn);
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint64_t)kerr);
   }
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"

/* ---- sector encryption ---- */

namespace {

/* The caller's vector as consecutive 512-byte sectors. */
class SectorIterator {
public:
   // Keeps a reference to the vector, which must outlive the iterator. The entries must together
   // hold at least length bytes.
   SectorIterator(const std::vector<iovec> &v, uint64_t length) : v_(v), left_(length) {}

   /* The next sector: a pointer into an entry (whole) or into the gather
    * buffer; fill is below 512 only for a partial last sector. */
   bool Next(uint8_t **sector, size_t *fill, bool *gathered)
   {
      Skip();
      if (left_ == 0) {
         return false;
      }
      // Remembers where this sector starts, for Scatter. Skip has already moved past used-up
      // entries.
      savedEntry_ = entry_;
      savedOffset_ = offset_;
      const iovec &e = v_[entry_];
      // A sector that lies whole in one entry is handed out in place, without a copy. With entries
      // of 700 and 324 bytes, the first sector is such a pointer; the second has only 188 bytes
      // left in the first entry and is gathered as 188 + 324.
      if (e.iov_len - offset_ >= kSector && left_ >= kSector) {
         *sector = static_cast<uint8_t *>(e.iov_base) + offset_;
         *fill = kSector;
         *gathered = false;
         offset_ += kSector;
         left_ -= kSector;
         return true;
      }
      size_t n = 0;
      while (n < kSector && left_ > 0) {
         Skip();
         const iovec &g = v_[entry_];
         size_t take = g.iov_len - offset_;
         // Takes the least of what the entry has left, what the sector still needs and what
         // remains of the request.
         take = take < kSector - n ? take : kSector - n;
         take = take < left_ ? take : (size_t)left_;
         memcpy(gather_ + n, static_cast<uint8_t *>(g.iov_base) + offset_, take);
         n += take;
         offset_ += take;
         left_ -= take;
      }
      *sector = gather_;
      *fill = n;
      *gathered = true;
      return true;
   }

   /* Puts bytes back where the last sector came from. */
   void Scatter(const uint8_t *bytes, size_t fill)
   {
      // Walks from the saved start with its own copies, so the position of the next sector is not
      // disturbed. In the 700 + 324 case it puts 188 bytes at offset 512 of the first entry and
      // 324 at the start of the second.
      size_t entry = savedEntry_;
      size_t offset = savedOffset_;
      size_t n = 0;
      while (n < fill) {
         while (offset == v_[entry].iov_len) {
            entry++;
            offset = 0;
         }
         size_t take = v_[entry].iov_len - offset;
         take = take < fill - n ? take : fill - n;
         memcpy(static_cast<uint8_t *>(v_[entry].iov_base) + offset, bytes + n, take);
         n += take;
         offset += take;
      }
   }

private:
   void Skip()
   {
      while (left_ > 0 && entry_ < v_.size() && offset_ == v_[entry_].iov_len) {
         entry_++;
         offset_ = 0;
      }
   }

   const std::vector<iovec> &v_;
   uint64_t left_;
   size_t entry_ = 0;
   size_t offset_ = 0;
   size_t savedEntry_ = 0;
   size_t savedOffset_ = 0;
   // Reused by the next gathered sector, so a pointer into it is good only until Next is called
   // again.
   uint8_t gather_[kSector];
};

struct SectorRequest {
   ObjLibHandle handle;
   CryptoSector *cipher;
   bool write;
   uint64_t offset;
   uint64_t length;
   // length rounded up to whole sectors, which is what is really transferred: 700 becomes 1024.
   uint64_t rounded;
   uint64_t firstSector;
   ObjLibCompletion completion;   /* NULL: synchronous */
   void *clientData;
   std::vector<iovec> vector;
   uint8_t *bounce;
   /* A partial tail sector of a write: its plaintext, waiting for the read
    * of the sector it lands in. */
   uint8_t tail[kSector];
   // Zero means that the request has no partial tail.
   size_t tailFill;
   ObjLibError result;
};

/*
 * Bounce buffers are kept for the next request: a fresh one of a megabyte
 * costs more in page faults than its sectors cost to encrypt.  A buffer
 * goes back holding cipher text only (the tail sector is sealed again in
 * place), so it needs no wipe.
 */
class BouncePool {
public:
   uint8_t *Take(size_t size)
   {
      {
         std::lock_guard<std::mutex> hold(lock_);
         // Takes the first kept buffer that is large enough, not the closest fit, so a small
         // request may hold a large buffer for a while.
         for (size_t i = 0; i < free_.size(); i++) {
            if (free_[i].size >= size) {
               uint8_t *b = free_[i].buffer;
               free_.erase(free_.begin() + (long)i);
               return b;
            }
         }
      }
      // One page in front of the buffer holds its size, which lets Give work from the pointer
      // alone and keeps the buffer page-aligned. A size of 5000 gives a room of 8192 and an
      // allocation of 12288 bytes.
      size_t room = (size + 4095) / 4096 * 4096;
      Block *b = static_cast<Block *>(aligned_alloc(4096, room + 4096));
      VERIFY(b != nullptr);
      b->size = room;
      return reinterpret_cast<uint8_t *>(b) + 4096;
   }

   void Give(uint8_t *buffer)
   {
      // Steps back to the header page, so only pointers that came from Take may be passed in.
      Block *b = reinterpret_cast<Block *>(buffer - 4096);
      std::lock_guard<std::mutex> hold(lock_);
      if (free_.size() < kKept) {
         free_.push_back({b->size, buffer});
         return;
      }
      free(b);
   }

private:
   struct Block {
      size_t size;
   };
   struct Free {
      size_t size;
      uint8_t *buffer;
   };
   static const size_t kKept = 4;
   std::mutex lock_;
   std::vector<Free> free_;
};

BouncePool &Bounces()
{
   // The pool is never destroyed, so a request that completes while the process exits still finds
   // it.
   static BouncePool *pool = new BouncePool();
   return *pool;
}

void FreeRequest(SectorRequest *r)
{
   if (r->bounce != nullptr) {
      Bounces().Give(r->bounce);
   }
   memset(r->tail, 0, sizeof r->tail);
   delete r;
}

// For a synchronous request this only records the result, and DiskLibEncryptSectors frees the
// request. Otherwise the request is gone before the callback runs, so the callback may start
// another one that reuses the bounce buffer. The byte count is capped at the caller's length: a
// 700-byte read moves 1024 bytes but reports 700.
void Finish(SectorRequest *r, uint32_t tag, uint64_t bytes, ObjLibError err)
{
   ObjLibCompletion done = r->completion;
   void *data = r->clientData;
   uint64_t length = r->length;
   if (done == nullptr) {
      r->result = err;
      return;
   }
   FreeRequest(r);
   done(data, tag, bytes < length ? bytes : length, err);
}

/* Queues one transfer of the bounce buffer; without a completion it runs
 * at once and the handler is called here. */
ObjLibError Issue(SectorRequest *r, bool write, uint64_t offset, uint8_t *buffer,
                  uint64_t length, ObjLibCompletion handler)
{
   iovec iov = {buffer, (size_t)length};
   ObjLibIORequest q = {};
   q.iov = &iov;
   q.iovCount = 1;
   q.write = write ? 1 : 0;
   q.offset = offset;
   q.length = length;
   q.callback = r->completion != nullptr ? handler : nullptr;
   q.clientData = r;
   ObjLibError err = ObjLib_Queue(r->handle, &q);
   // An answer other than pending means that no callback will follow, so the handler is run here,
   // for failures as well as for success. It may end in Finish and delete r, so r must not be
   // touched after this call.
   if (!OBJLIB_IS_PENDING(err)) {
      handler(r, 0, err == OBJLIB_SUCCESS ? length : 0, err);
   }
   return err;
}

void WriteDone(void *data, uint32_t tag, uint64_t bytes, ObjLibError err)
{
   Finish(static_cast<SectorRequest *>(data), tag, bytes, err);
}

// Merges the partial tail into the sector it lands in, then queues the whole write. For 1224 bytes
// from sector 10, rounded is 1536, the slot starts at 1024 and the sector is 12; its first 200
// bytes are new and the other 312 come from the read. Since no sector is written before this
// point, a failed tail read leaves the object as it was.
void TailReadDone(void *data, uint32_t tag, uint64_t bytes, ObjLibError err)
{
   SectorRequest *r = static_cast<SectorRequest *>(data);
   uint8_t *slot = r->bounce + r->rounded - kSector;
   uint64_t sector = r->firstSector + r->rounded / kSector - 1;
   bool beyondEnd = OBJLIB_ERROR_CLASS(err) == OBJLIB_CLASS_READ_EOF ||
                    (err == OBJLIB_SUCCESS && bytes < kSector);
   if (err != OBJLIB_SUCCESS && !beyondEnd) {
      Finish(r, tag, 0, err);
      return;
   }
   if (beyondEnd) {
      /* The tail lies past the end of the object: nothing to keep. */
      memset(slot, 0, kSector);
   } else {
      // The old sector must be plaintext before the new bytes are laid over it, and the merged
      // sector is then encrypted as a whole under the same sector number.
      CryptoSector_Crypt(0, r->cipher, sector, slot, slot);
   }
   memcpy(slot, r->tail, r->tailFill);
   CryptoSector_Crypt(1, r->cipher, sector, slot, slot);
   Issue(r, true, r->offset, r->bounce, r->rounded, WriteDone);
}

void ReadDone(void *data, uint32_t tag, uint64_t bytes, ObjLibError err)
{
   SectorRequest *r = static_cast<SectorRequest *>(data);
   if (err == OBJLIB_SUCCESS) {
      SectorIterator it(r->vector, r->length);
      uint8_t *sector = nullptr;
      size_t fill = 0;
      bool gathered = false;
      // Steps through the vector just as a write does, so sector i of the bounce buffer meets its
      // place in the caller's memory. On a failed read the vector is left alone.
      for (uint64_t i = 0; it.Next(&sector, &fill, &gathered); i++) {
         uint8_t *in = r->bounce + i * kSector;
         if (!gathered) {
            CryptoSector_Crypt(0, r->cipher, r->firstSector + i, in, sector);
            continue;
         }
         // The cipher works on full sectors, while a partial last sector has room for only fill
         // bytes. The full plaintext therefore goes to a local buffer, which is wiped after the
         // wanted part is copied out.
         uint8_t plain[kSector];
         CryptoSector_Crypt(0, r->cipher, r->firstSector + i, in, plain);
         it.Scatter(plain, fill);
         memset(plain, 0, sizeof plain);
      }
   }
   Finish(r, tag, bytes, err);
}

}  // namespace

extern "C" {

// Sector i of the request sits at byteOffset + i * 512 and is encrypted as number firstSector + i,
// so reads must pass the same numbering as the writes did. No reference is taken on the cipher, so
// it must live until completion. The entry array is copied, but for a read the memory it points to
// must stay valid until then.
ObjLibError DiskLibEncryptSectors(CryptoSector *cipher, ObjLibHandle handle,
                                  struct iovec *entries, uint32_t numEntries, bool write,
                                  uint64_t byteOffset, uint64_t byteLength,
                                  ObjLibCompletion completion, void *clientData,
                                  uint64_t firstSector)
{
   // Without a cipher the request goes straight to the object, with the caller's own vector and
   // callback.
   if (cipher == nullptr) {
      ObjLibIORequest q = {};
      q.iov = entries;
      q.iovCount = numEntries;
      q.write = write ? 1 : 0;
      q.offset = byteOffset;
      q.length = byteLength;
      q.callback = completion;
      q.clientData = clientData;
      return ObjLib_Queue(handle, &q);
   }
   // The parentheses zero the plain members, and the test of tailFill below depends on that.
   SectorRequest *r = new SectorRequest();
   r->handle = handle;
   r->cipher = cipher;
   r->write = write;
   r->offset = byteOffset;
   r->length = byteLength;
   r->rounded = (byteLength + kSector - 1) / kSector * kSector;
   r->firstSector = firstSector;
   r->completion = completion;
   r->clientData = clientData;
   r->vector.assign(entries, entries + numEntries);
   r->bounce = Bounces().Take(r->rounded);
   if (!write) {
      Issue(r, false, byteOffset, r->bounce, r->rounded, ReadDone);
   } else {
      SectorIterator it(r->vector, byteLength);
      uint8_t *sector = nullptr;
      size_t fill = 0;
      bool gathered = false;
      for (uint64_t i = 0; it.Next(&sector, &fill, &gathered); i++) {
         // Only the last sector can be short. Its plaintext waits in the request until the sector
         // it belongs to has been read.
         if (fill < kSector) {
            memcpy(r->tail, sector, fill);
            r->tailFill = fill;
            break;
         }
         // Encrypting into the bounce buffer leaves the caller's data unchanged.
         CryptoSector_Crypt(1, cipher, firstSector + i, sector, r->bounce + i * kSector);
      }
      if (r->tailFill != 0) {
         // Reads just the sector that the write ends in, into its final slot: for 1224 bytes it is
         // the one at byteOffset + 1024.
         Issue(r, false, byteOffset + byteLength / kSector * kSector,
               r->bounce + r->rounded - kSector, kSector, TailReadDone);
      } else {
         Issue(r, true, byteOffset, r->bounce, r->rounded, WriteDone);
      }
   }
   // Tests the parameter and not r, which may already be deleted. An asynchronous caller gets
   // OBJLIB_PENDING even if the transfer ended during the call; its real result comes only through
   // the completion.
   if (completion != nullptr) {
      return OBJLIB_PENDING;
   }
   ObjLibError result = r->result;
   FreeRequest(r);
   return result;
}

}  // extern "C"
