/*
 * The encrypted-object back end ("encobj", index 7): an object stored
 * encrypted inside another object of the library.  The wrapped object starts
 * with a header (sizes, content type, a keyed hash) and the sealed key safe
 * of the data key; the data follows in 4 KiB units, each sector encrypted by
 * its sector number in the wrapped object.  Requests are synchronous and
 * come one at a time per object.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "core/safeAlloc.h"
#include "objlib/objlibInt.h"
#include "string/str.h"

namespace {

// The backend's general failure code, used where no more exact library error applies: a bad magic,
// version or size, a failed unseal, a hash mismatch or a failed cipher call.
const ObjLibError kEncObjError = OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ENCOBJ, 0);
const uint64_t kMagic = 0x45424a424f434e45ull;   /* "ENCOBJBE" */
const uint32_t kVersion = 1;
// Encryption unit and alignment step at once. AlignDown and AlignUp mask with kUnit - 1, so this
// must stay a power of two, and it must also stay a multiple of the 512-byte sector.
const uint64_t kUnit = 4096;
const uint64_t kHeaderBytes = 80;
// Upper bound for the data start and key safe size read from a header, checked before either is
// used to size a buffer. It equals 10 MiB.
const uint64_t kMaxArea = 10485760;
// Hash input length that create stores in a new header. It equals kHeaderBytes, so KeyedHash cuts
// nothing out of the header.
const uint64_t kHashInput = 80;
const uint64_t kMaxHashInput = 4096;
const uint32_t kWrappedOpenFlags = 7;

// The index in this table is the content type number stored in the header, so the order is part of
// the on-disk format. ContentTypeOf and EncObjGetExtParams hard-code its length as 7 and its last
// index as 6; change them together.
const char *const kContentTypes[] = {"unknown", "generic", "tqem", "tqss",
                                     "tqsn",    "nvram",   "tqfd"};

uint64_t AlignDown(uint64_t v) { return v & ~(kUnit - 1); }
// Values that are already aligned stay as they are and zero stays zero: 4096 gives 4096, 4097
// gives 8192.
uint64_t AlignUp(uint64_t v) { return AlignDown(v + kUnit - 1); }

/* The header's fields, little-endian, at their offsets. */
uint64_t Get(const std::vector<uint8_t> &h, size_t at, int bytes)
{
   uint64_t v = 0;
   // Runs from the highest byte down, so that the lowest byte is shifted in last: the bytes 34 12
   // give 0x1234. There is no bounds check; the caller must pass a vector that reaches at + bytes,
   // with bytes at most 8.
   for (int i = bytes - 1; i >= 0; i--) {
      v = v << 8 | h[at + i];
   }
   return v;
}

void Set(std::vector<uint8_t> &h, size_t at, int bytes, uint64_t v)
{
   // Stores just the low bytes of v, so a value wider than the field is cut without notice. The
   // vector must already be long enough.
   for (int i = 0; i < bytes; i++) {
      h[at + i] = (uint8_t)(v >> (8 * i));
   }
}

// Byte offsets within the 80-byte header. Several 8-byte fields start at offsets that are not
// multiples of eight, such as 12 and 20, which is why they are read and written byte by byte
// through Get and Set and not through a struct. The hash fills bytes 40 to 71.
enum Field : size_t {
   kMagicAt = 0,
   kVersionAt = 8,
   kDataStartAt = 12,
   kLogicalSizeAt = 20,
   kKeySafeSizeAt = 28,
   kContentTypeAt = 36,
   kHashAt = 40,
   kHashInputAt = 72,
};

/* Per open object: the header (80 bytes, then the key safe), the data key
 * and the sector cipher. */
struct EncObjCryptoState {
   // The key safe follows directly at byte 80 here, while in the wrapped object it starts at 4096.
   // EncObjReadHeader and EncObjWriteHeader convert between the two layouts.
   std::vector<uint8_t> header;
   CryptoKey *dataKey = nullptr;
   uint32_t unitSize = kUnit;
   CryptoSector *cipher = nullptr;

   // The sizes are decoded from the header bytes at each call and not cached, so a Set on the
   // header takes effect at once for all users of the state.
   uint64_t DataStart() const { return Get(header, kDataStartAt, 8); }
   uint64_t LogicalSize() const { return Get(header, kLogicalSizeAt, 8); }
   uint64_t KeySafeSize() const { return Get(header, kKeySafeSizeAt, 8); }
};

// Also serves an open that failed halfway, when the cipher or the data key may still be null. The
// state must come from new, so the stack copies in create, unlink and EncObjGetExtParams must not
// be passed here.
void FreeState(EncObjCryptoState *s)
{
   if (s == nullptr) {
      return;
   }
   if (s->cipher != nullptr) {
      CryptoSector_Release(s->cipher);
   }
   CryptoKey_Free(s->dataKey);
   delete s;
}

// One open object as the library sees it. The head has to stay the first member, because Obj casts
// the library's pointer straight to this struct. The struct is allocated zeroed with calloc and
// released with free, so it must not gain members that need a constructor or destructor.
struct EncObject {
   ObjLibObject head;
   uint64_t openFlags;
   EncObjCryptoState *state;
   ObjLibHandle wrapped;
};

// Size of EncObject rounded up to the strictest alignment, so that the library's area behind it in
// the same allocation can hold any ordinary type. With a 16-byte alignment, a 40-byte struct would
// give 48.
const size_t kAreaOffset = (sizeof(EncObject) + alignof(max_align_t) - 1) /
                           alignof(max_align_t) * alignof(max_align_t);

EncObject *Obj(ObjLibObject *obj)
{
   return reinterpret_cast<EncObject *>(obj);
}

ObjLibError EncObjBEParseURI(const char *uri, const char **plain)
{
   static const char prefix[] = "encobj://";
   if (uri != nullptr && strncmp(uri, prefix, sizeof prefix - 1) == 0) {
      *plain = uri + sizeof prefix - 1;
      return OBJLIB_SUCCESS;
   }
   *plain = uri;
   return OBJLIB_CLASS_INVALID;
}

// A path without the prefix is logged but not refused: it is returned unchanged. The result
// borrows from uri and is valid just as long as that string.
const char *PlainPath(const char *fn, const char *uri)
{
   const char *plain = nullptr;
   if (EncObjBEParseURI(uri, &plain) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE : %s: Could not parse the object uri '%s'.\n", fn,
                 uri != nullptr ? uri : "");
   }
   return plain;
}

std::string DirOf(const char *path)
{
   // The directory string is owned here and freed after the copy. An absent directory becomes an
   // empty string, so callers can use c_str() without a null test.
   char *dir = nullptr;
   File_GetPathName(path, &dir, nullptr);
   std::string d = dir != nullptr ? dir : "";
   free(dir);
   return d;
}

uint32_t ContentTypeOf(const char *path)
{
   // Picks the type by the text after the last dot, case-sensitively: "vm.nvram" gives 5, while an
   // extension outside the table, as in "vm.bin", falls through to 1, generic. A path without a
   // dot is compared as a whole.
   const char *dot = strrchr(path, '.');
   const char *ext = dot != nullptr ? dot + 1 : path;
   for (uint32_t i = 0; i < 7; i++) {
      if (strcmp(ext, kContentTypes[i]) == 0) {
         return i;
      }
   }
   return 1;
}

/* HMAC-SHA-256 keyed with the data key over the header bytes (the hash
 * field taken as zeros) and the key safe. */
ObjLibError KeyedHash(const EncObjCryptoState *s, const CryptoKey *key, uint8_t out[32])
{
   const CryptoKeyedHash *kh = nullptr;
   if (CryptoKeyedHash_FromString("HMAC-SHA-256", &kh) != 0) {
      return kEncObjError;
   }
   // Works on a copy, because the hash field has to be zero during the computation while the
   // caller still needs the stored hash for its comparison.
   std::vector<uint8_t> input(s->header);
   memset(input.data() + kHashAt, 0, 32);
   uint64_t n = Get(s->header, kHashInputAt, 8);
   // A shorter input length drops the end of the fixed header but keeps the whole key safe. With n
   // = 72 the input is bytes 0 to 71 followed by the key safe; from 80 up nothing is removed.
   if (n < kHeaderBytes) {
      input.erase(input.begin() + n, input.begin() + kHeaderBytes);
   }
   const uint8_t *raw = nullptr;
   size_t rawLength = 0;
   CryptoKey_GetKeyData(key, &raw, &rawLength);
   CryptoError c = CryptoKeyedHash_Compute(kh, raw, rawLength, input.data(), input.size(), out, 32);
   return c == 0 ? OBJLIB_SUCCESS : kEncObjError;
}

/* Whether two hashes match, in time that does not depend on where they
 * differ. */
bool SameHash(const uint8_t *a, const uint8_t *b)
{
   // Collects the differing bits of all 32 bytes and tests them once at the end. An early exit
   // would make the running time depend on the position of the first difference.
   uint8_t d = 0;
   for (int i = 0; i < 32; i++) {
      d |= a[i] ^ b[i];
   }
   return d == 0;
}

// A content type of 0 or a hash input length of 0 marks a header that carries no keyed hash.
// Reading and writing must both ask here, or a header could be written without a hash and then
// fail its check.
bool Hashed(const EncObjCryptoState *s)
{
   return Get(s->header, kContentTypeAt, 4) != 0 && Get(s->header, kHashInputAt, 8) != 0;
}

/* Reads and checks the header; with a ring also unseals the data key and
 * verifies the keyed hash. */
ObjLibError EncObjReadHeader(const char *fn, ObjLibHandle wrapped, KeySafeUserRing *ring,
                             EncObjCryptoState *s)
{
   // Two units cover the fixed header in the first and a key safe of up to 4096 bytes in the
   // second, so that the common case needs one read.
   std::vector<uint8_t> area(8192);
   ObjLibError err = ObjLib_ReadSync(wrapped, area.data(), area.size(), 0);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("%s: Failed to read from object.\n", fn);
      return err;
   }
   if (Get(area, kMagicAt, 8) != kMagic) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Wrong header magic number: (%lu). This does not look "
                 "like an encrypted file.\n",
                 fn, (unsigned long)Get(area, kMagicAt, 8));
      return kEncObjError;
   }
   uint32_t version = (uint32_t)Get(area, kVersionAt, 4);
   if (version != kVersion) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: EncObj version mismatch: (%d != %d).\n", fn,
                 (int)version, (int)kVersion);
      return kEncObjError;
   }
   uint64_t dataStart = Get(area, kDataStartAt, 8);
   uint64_t ksSize = Get(area, kKeySafeSizeAt, 8);
   // The smallest data start is one unit for the header plus one for the key safe.
   if (dataStart < 8192 || dataStart > kMaxArea) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Invalid data start offset in the header: (%lu).\n", fn,
                 (unsigned long)dataStart);
      return kEncObjError;
   }
   // The key safe begins at 4096 and must end at or before the data start. A key safe of 5000
   // bytes, for example, needs a data start of at least 9096. The separate upper limit comes
   // first, which also keeps ksSize + kUnit from wrapping.
   if (ksSize < 1 || ksSize > kMaxArea || dataStart < ksSize + kUnit) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Invalid key safe size in the header: (%lu).\n", fn,
                 (unsigned long)ksSize);
      return kEncObjError;
   }
   // The key safe runs past the first read. The new size is one unit plus the key safe rounded up
   // to units: 5000 + 8191 = 13191, aligned down to 12288, which is 4096 + 8192.
   if (ksSize > kUnit) {
      area.assign(AlignDown(ksSize + 8191), 0);
      err = ObjLib_ReadSync(wrapped, area.data(), area.size(), 0);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("%s: Failed to read keysafe blob.\n", fn);
         return err;
      }
   }
   // Joins the fixed header and the key safe and leaves out the padding between them, giving the
   // layout that KeyedHash, EncObjWriteHeader and the unseal below expect.
   s->header.assign(area.begin(), area.begin() + kHeaderBytes);
   s->header.insert(s->header.end(), area.begin() + kUnit, area.begin() + kUnit + ksSize);
   // Without a ring the caller gets the sizes and the content type, but no data key and no hash
   // check. Unlink relies on this, as it has no ring to give.
   if (ring == nullptr) {
      return OBJLIB_SUCCESS;
   }
   const char *blob = reinterpret_cast<const char *>(s->header.data() + kHeaderBytes);
   KeySafeError ks = KeySafe_ImportAndUnlock(nullptr, blob, ksSize, ring, nullptr, &s->dataKey);
   if (ks != 0) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to unseal keySafe: %s (%d).\n", fn,
                 KeySafe_Err2String(ks), ks);
      return kEncObjError;
   }
   // The check has to follow the unseal, since the hash is keyed with the data key that came out
   // of the key safe.
   if (!Hashed(s)) {
      return OBJLIB_SUCCESS;
   }
   ObjLibError result = OBJLIB_SUCCESS;
   uint64_t inputSize = Get(s->header, kHashInputAt, 8);
   uint8_t hash[32];
   if (inputSize > kMaxHashInput) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: The input size to keyed hash is %lu. This is beyond "
                 "header size and looks incorrect.\n",
                 fn, (unsigned long)inputSize);
      result = OBJLIB_CLASS_INVALID;
   } else if ((result = KeyedHash(s, s->dataKey, hash)) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to compute crypto keyed hash: %s.\n", fn,
                 ObjLib_Err2String(result));
   } else if (!SameHash(hash, s->header.data() + kHashAt)) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to verify header integrity.\n", fn);
      result = kEncObjError;
   }
   if (result != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to verify hash: %s.\n", fn,
                 ObjLib_Err2String(result));
      // A header that fails the check must not leave a usable key behind. Clearing the pointer
      // also keeps a later FreeState from freeing the same key twice.
      CryptoKey_Free(s->dataKey);
      s->dataKey = nullptr;
   }
   return result;
}

/* The header and the key safe at the start of the wrapped object; with a
 * data key the keyed hash is made again first. */
ObjLibError EncObjWriteHeader(const char *fn, ObjLibHandle wrapped, const CryptoKey *key,
                              EncObjCryptoState *s)
{
   uint64_t ksSize = s->KeySafeSize();
   // Same rounding as in create: a key safe of 1 to 4096 bytes gives 8192, one of 4097 bytes gives
   // 12288.
   uint64_t areaSize = AlignDown(ksSize + 8191);
   // Has to come before the hash is made, because the data start lies within the hashed bytes. Any
   // other header field must likewise be set before this function is called.
   Set(s->header, kDataStartAt, 8, areaSize);
   // A null key leaves the stored hash as it is. Unlink uses this when it writes back a header
   // whose key safe is already random bytes.
   if (key != nullptr && Hashed(s)) {
      uint8_t hash[32];
      ObjLibError err = KeyedHash(s, key, hash);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to compute keyed hash: %s.\n", fn,
                    ObjLib_Err2String(err));
         return err;
      }
      memcpy(s->header.data() + kHashAt, hash, 32);
   }
   // Starts as zeros, so the gaps after the header and after the key safe are written as zeros.
   // The write covers the area exactly up to the data start and does not touch the data units.
   std::vector<uint8_t> area(areaSize, 0);
   memcpy(area.data(), s->header.data(), kHeaderBytes);
   memcpy(area.data() + kUnit, s->header.data() + kHeaderBytes, ksSize);
   ObjLibError err = ObjLib_WriteSync(wrapped, area.data(), area.size(), 0);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("%s: Failed to write to object.\n", fn);
   }
   return err;
}

/* One unit (eight sectors numbered from the unit's place in the wrapped
 * object); all-zero sectors read back as zeros, never decrypted. */
ObjLibError EncObjCryptoBlock(const char *fn, bool encrypt, EncObjCryptoState *s,
                              uint64_t firstSector, const uint8_t *in, uint8_t *out)
{
   static const uint8_t zeros[512] = {};
   for (uint32_t i = 0; i < kUnit / 512; i++) {
      const uint8_t *src = in + 512 * i;
      uint8_t *dst = out + 512 * i;
      // Growing the wrapped object adds sectors that were never encrypted; decrypting such zeros
      // would return noise. The test applies to decryption alone: plain zeros that a caller writes
      // are encrypted like other data.
      if (!encrypt && memcmp(src, zeros, 512) == 0) {
         memset(dst, 0, 512);
         continue;
      }
      // The sector number must be the same for writing and reading, so callers derive it from the
      // wrapped offset and not from the caller's offset. The unit at wrapped offset 8192 uses
      // sectors 16 to 23.
      CryptoError c = CryptoSector_Crypt(encrypt ? CRYPTO_DIRECTION_ENCRYPT
                                                 : CRYPTO_DIRECTION_DECRYPT,
                                         s->cipher, firstSector + i, src, dst);
      if (c != 0) {
         OBJLIB_LOG("%s: Failed to encrypt/decrypt block: %s.\n", fn, Crypto_Err2String(c));
         return kEncObjError;
      }
   }
   return OBJLIB_SUCCESS;
}

/* The plain bytes of the unit at wrapped offset u. */
ObjLibError ReadUnit(const char *fn, EncObject *o, uint64_t u, uint8_t *out, const char *readFail,
                     const char *decryptFail)
{
   ObjLibError err = ObjLib_ReadSync(o->wrapped, out, kUnit, u);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG(readFail, fn, ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   // Decrypts in place, so out holds ciphertext until this succeeds and must have room for a full
   // unit even if the caller wants a few bytes of it.
   err = EncObjCryptoBlock(fn, false, o->state, u / 512, out, out);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG(decryptFail, fn, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

// Expects buf to hold the n ciphertext bytes found at wrapped offset a and turns them into plain
// text. Whole units are decrypted in place; the partial ones at the ends are read again in full.
// With a = 8292 and n = 10000, the head gives 3996 bytes from unit 8192, one whole unit follows at
// 12288, and the tail gives 1908 bytes from unit 16384.
ObjLibError EncObjDecrypt(const char *fn, EncObject *o, uint64_t a, uint64_t n, uint8_t *buf)
{
   std::vector<uint8_t> unit(kUnit);
   uint64_t done = 0;
   if (a % kUnit != 0) {
      ObjLibError err =
         ReadUnit(fn, o, AlignDown(a), unit.data(),
                  "OBJLIB-encObjBE :%s: Failed to read misaligned offset block: %s (%lu).\n",
                  "OBJLIB-encObjBE :%s: Failed to decrypt misaligned offset block: %s (%lu).\n");
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
      // The min covers a request that ends within its first unit: at 100 bytes into a unit with n
      // = 50, done becomes 50 and both later steps are skipped.
      done = std::min(n, kUnit - a % kUnit);
      memcpy(buf, unit.data() + a % kUnit, done);
   }
   while (n - done >= kUnit) {
      ObjLibError err = EncObjCryptoBlock(fn, false, o->state, (a + done) / 512, buf + done,
                                          buf + done);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to decrypt block: %s (%lu).\n", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
         return err;
      }
      done += kUnit;
   }
   // From here a + done is unit-aligned, because the head step ended on a unit boundary or a was
   // aligned from the start.
   if (done < n) {
      ObjLibError err =
         ReadUnit(fn, o, a + done, unit.data(),
                  "OBJLIB-encObjBE :%s: Failed to read misaligned length block: %s (%lu).\n",
                  "OBJLIB-encObjBE :%s: Failed to decrypt misaligned length block: %s (%lu).\n");
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
      memcpy(buf + done, unit.data(), n - done);
   }
   return OBJLIB_SUCCESS;
}

/* Whole encrypted units for the caller's bytes at wrapped offset a; the
 * partial units at either end are merged with what the object holds. */
ObjLibError EncObjEncrypt(const char *fn, EncObject *o, const uint8_t *src, uint64_t a,
                          uint64_t n, std::vector<uint8_t> *out, uint64_t *at)
{
   EncObjCryptoState *s = o->state;
   uint64_t first = AlignDown(a);
   uint64_t end = a + n;
   // Rounds the range outward to whole units. For a = 8292 and n = 10000, it runs from 8192 to
   // 20480, so three units or 12288 bytes are prepared.
   out->assign(AlignUp(end) - first, 0);
   *at = first;
   // End of the units the object holds according to its header. With a data start of 8192 and a
   // logical size of 5000 this is 16384.
   uint64_t held = s->DataStart() + AlignUp(s->LogicalSize());
   uint8_t *buf = out->data();
   uint64_t done = 0;
   // A partial unit at or beyond held has no earlier content to keep, so reading it is skipped.
   // The part the caller does not fill stays zero from the assign above.
   auto merge = [&](uint64_t u, uint8_t *unit, const char *readFail, const char *decryptFail) {
      return u < held ? ReadUnit(fn, o, u, unit, readFail, decryptFail) : OBJLIB_SUCCESS;
   };
   if (a % kUnit != 0) {
      ObjLibError err =
         merge(first, buf,
               "OBJLIB-encObjBE :%s: Failed to read misaligned offset block: %s (%lu).\n",
               "OBJLIB-encObjBE :%s: Failed to decrypt misaligned offset block: %s (%lu).\n");
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
      done = std::min(n, kUnit - a % kUnit);
      memcpy(buf + a % kUnit, src, done);
      // The unit is encrypted again as a whole after the merge, because buf now holds plain text
      // for all of it, both the old bytes and the new.
      err = EncObjCryptoBlock(fn, true, s, first / 512, buf, buf);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to encrypt misaligned offset block: %s (%lu).\n",
                    fn, ObjLib_Err2String(err), (unsigned long)err);
         return err;
      }
   }
   while (n - done >= kUnit) {
      // Encrypts from the caller's buffer straight into the output, so the caller's data stays
      // unchanged and no old content has to be read.
      uint8_t *unit = buf + (a + done - first);
      ObjLibError err = EncObjCryptoBlock(fn, true, s, (a + done) / 512, src + done, unit);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to encrypt block: %s (%lu).\n", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
         return err;
      }
      done += kUnit;
   }
   if (done < n) {
      uint64_t u = a + done;
      uint8_t *unit = buf + (u - first);
      ObjLibError err =
         merge(u, unit,
               "OBJLIB-encObjBE :%s: Failed to read misaligned length block: %s (%lu).\n",
               "OBJLIB-encObjBE :%s: Failed to decrypt misaligned length block: %s (%lu).\n");
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
      // The new bytes replace the start of the last unit; what follows them keeps the old content
      // read by merge.
      memcpy(unit, src + done, n - done);
      err = EncObjCryptoBlock(fn, true, s, u / 512, unit, unit);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to encrypt misaligned length block: %s (%lu).\n",
                    fn, ObjLib_Err2String(err), (unsigned long)err);
         return err;
      }
   }
   return OBJLIB_SUCCESS;
}

// Opens an existing object by its plain path and fails if it is absent. No key ring is set in the
// parameters. On success the caller owns the handle and must close it.
ObjLibError OpenWrapped(const char *path, uint32_t objClass, const char *basePath,
                        ObjLibHandle *wrapped)
{
   ObjLibObjParams p = {};
   p.path = path;
   p.openFlags = kWrappedOpenFlags;
   p.openAction = FILEIO_ACTION_OPEN_EXISTING;
   p.objClass = objClass;
   p.basePath = basePath;
   return ObjLib_Open(&p, wrapped);
}

ObjLibError EncObjBECreate(ObjLibCreateParams *params)
{
   static const char fn[] = "EncObjBECreate";
   ObjLibExtParams *ext = params->extParams;
   if (ext->string8 != nullptr) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   const char *plainPath = PlainPath(fn, params->path);
   std::string path = plainPath != nullptr ? plainPath : "";
   bool exists = ObjLib_Exists(path.c_str());
   // Nothing is created or re-keyed here: the existing object keeps its header and its data key.
   if (exists && params->openAction == FILEIO_ACTION_OPEN_OR_CREATE) {
      return OBJLIB_SUCCESS;
   }
   // Chooses between two ways through the rest: an existing object that may be truncated gets a
   // new header and key in place, while in the other cases the wrapped object is created first.
   bool reuse = exists && params->openAction == FILEIO_ACTION_CREATE_OR_TRUNCATE;
   CryptoKey *key = nullptr;
   char *blob = nullptr;
   size_t blobLength = 0;
   // Comes before the wrapped object is made, because the length of the sealed blob decides where
   // the data starts and so how large that object must be.
   KeySafeError ks = KeySafe_Seal(ext->keyRing, &key, nullptr, &blob, &blobLength);
   if (ks != 0) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to seal keySafe: %s (%d).\n", fn,
                 KeySafe_Err2String(ks), ks);
      return kEncObjError;
   }
   uint64_t area = AlignDown(blobLength + 8191);
   std::string dir = DirOf(path.c_str());
   KeySafeUserRing *ring = ext->keyRing;
   uint64_t size = params->size;
   uint32_t objType = ext->objType;
   // The parameters are lent to the nested create with other values: no key ring, the wrapped
   // object's type, its plain path and its full size. All are put back before the function
   // returns. A new early return after this point would leave the caller's parameters changed.
   ext->keyRing = nullptr;
   // The wrapped object has to hold the header area and whole units. A blob of 600 bytes and a
   // size of 10000 give 8192 + 12288 = 20480.
   params->size = area + AlignUp(size);
   ObjLibError err = OBJLIB_SUCCESS;
   uint32_t wrappedType = 0;
   bool created = false;
   ObjLibHandle wrapped = 0;
   if ((err = ObjLib_GetObjType(path.c_str(), &wrappedType)) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to get object type: %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
   } else {
      ext->objType = wrappedType;
      char *original = params->path;
      // The nested create gets its own heap copy of the path, which is freed right after, and the
      // caller's pointer is then restored.
      params->path = Util_SafeStrdup(path.c_str());
      if (!reuse) {
         err = ObjLib_Create(params);
         if (err != OBJLIB_SUCCESS) {
            OBJLIB_LOG("OBJLIB-encObjBE :%s: Cannot create the requested object : %s (%lu).\n",
                       fn, ObjLib_Err2String(err), (unsigned long)err);
         }
         // Remembers whether this call made the object, so that a failed open removes a new object
         // but leaves an existing one in place.
         created = err == OBJLIB_SUCCESS;
      }
      free(params->path);
      params->path = original;
   }
   if (err == OBJLIB_SUCCESS) {
      err = OpenWrapped(path.c_str(), ext->objClass, dir.c_str(), &wrapped);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to open object: %s (%lu).\n", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
         if (created) {
            ObjLib_Unlink(path.c_str(), 0, dir.c_str());
         }
      }
   }
   if (err == OBJLIB_SUCCESS) {
      EncObjCryptoState s;
      s.header.assign(kHeaderBytes, 0);
      Set(s.header, kMagicAt, 8, kMagic);
      Set(s.header, kVersionAt, 4, kVersion);
      Set(s.header, kDataStartAt, 8, area);
      // The header keeps the size the caller asked for, not the rounded one, so reads can be held
      // to the exact byte count.
      Set(s.header, kLogicalSizeAt, 8, size);
      Set(s.header, kKeySafeSizeAt, 8, blobLength);
      Set(s.header, kContentTypeAt, 4, ContentTypeOf(path.c_str()));
      Set(s.header, kHashInputAt, 8, kHashInput);
      s.header.insert(s.header.end(), blob, blob + blobLength);
      err = EncObjWriteHeader(fn, wrapped, key, &s);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to write EncObj header data: %s (%lu)\n.", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
      }
      if (reuse) {
         // Cuts off the old data units. They were encrypted under the earlier data key, which the
         // new header no longer carries.
         ObjLibError t = ObjLib_Truncate(wrapped, area, nullptr);
         if (t != OBJLIB_SUCCESS) {
            OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to truncate object : %s (%lu).\n", fn,
                       ObjLib_Err2String(t), (unsigned long)t);
            err = t;
            ObjLib_Close(&wrapped);
            ObjLib_Unlink(path.c_str(), 0, dir.c_str());
         }
      }
      if (err != OBJLIB_SUCCESS && !reuse && wrapped != 0) {
         ObjLib_Close(&wrapped);
         ObjLib_Unlink(path.c_str(), 0, dir.c_str());
      }
      // The tests for a nonzero handle here and above keep it from being closed twice; they depend
      // on ObjLib_Close setting the handle to zero.
      if (wrapped != 0) {
         ObjLib_Close(&wrapped);
      }
   }
   CryptoKey_Free(key);
   if (blob != nullptr) {
      // The sealed key is overwritten before its memory goes back to the heap. The plain data key
      // is released separately, through CryptoKey_Free.
      memset(blob, 0, blobLength);
      free(blob);
   }
   ext->keyRing = ring;
   ext->objType = objType;
   params->size = size;
   return err;
}

ObjLibError EncObjBEOpen(const ObjLibObjParams *params, uint32_t areaSize, ObjLibObject **out)
{
   static const char fn[] = "EncObjBEOpen";
   const char *plain = PlainPath(fn, params->path);
   ObjLibObjParams p = *params;
   p.path = plain;
   // The ring is used up at this layer, to unseal the data key below, so the wrapped object is
   // opened without one.
   p.keyRing = nullptr;
   ObjLibHandle wrapped = 0;
   ObjLibError err = ObjLib_Open(&p, &wrapped);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to Open object: %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   EncObjCryptoState *s = new EncObjCryptoState();
   /* Nothing can be read without the data key: an open needs the ring. */
   err = params->keyRing != nullptr ? EncObjReadHeader(fn, wrapped, params->keyRing, s)
                                    : kEncObjError;
   if (err == OBJLIB_SUCCESS) {
      const CryptoCipher *cipher = CryptoKey_GetCipher(s->dataKey);
      // The vector supplies as many bytes as the cipher's block size. Sectors are told apart by
      // the number given to each CryptoSector_Crypt call.
      std::vector<uint8_t> iv(CryptoCipher_GetBlockSize(cipher), 0);
      s->cipher = CryptoSector_Create(s->dataKey, iv.data(), iv.size());
      if (s->cipher == nullptr) {
         err = kEncObjError;
      }
   }
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to read EncObj header data: %s (%lu)\n.", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      // Releases whatever was set up before the failure, and the wrapped handle is closed with it,
      // so the caller receives nothing to clean up.
      FreeState(s);
      ObjLib_Close(&wrapped);
      return err;
   }
   // One allocation holds the object and the library's areaSize bytes behind it, so the single
   // free in EncObjBEClose releases both. The first pointer of that area is set to lead back to
   // the object.
   EncObject *o = static_cast<EncObject *>(Util_SafeCalloc(1, kAreaOffset + areaSize));
   void *entryArea = reinterpret_cast<char *>(o) + kAreaOffset;
   o->head.backend = &gObjLibEncObjBE;
   o->head.entry = static_cast<ObjLibHandleEntry *>(entryArea);
   *static_cast<void **>(entryArea) = o;
   o->openFlags = params->openFlags;
   o->state = s;
   o->wrapped = wrapped;
   *out = &o->head;
   return OBJLIB_SUCCESS;
}

ObjLibError EncObjBEClose(ObjLibObject *obj)
{
   static const char fn[] = "EncObjBEClose";
   EncObject *o = Obj(obj);
   // The handle may be zero if EncObjSetWrappedHandle took it away. In that case just the state
   // and the memory are released.
   if (o->wrapped != 0) {
      ObjLibError err = ObjLib_Close(&o->wrapped);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE : %s: Could not close object handle: %s (%lu).\n", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
         // On a failed close the object and its key stay allocated, so the caller still holds a
         // valid object.
         return err;
      }
   }
   FreeState(o->state);
   free(o);
   return OBJLIB_SUCCESS;
}

uint32_t EncObjBEGetOpenFlags(ObjLibObject *obj)
{
   return static_cast<uint32_t>(Obj(obj)->openFlags);
}

ObjLibError EncObjBEUnlink(const char *path, uint32_t flags, const char *name)
{
   static const char fn[] = "EncObjBEUnlink";
   const char *plain = PlainPath(fn, path);
   ObjLibHandle wrapped = 0;
   ObjLibError err = OpenWrapped(plain, OBJLIB_OBJCLASS_GENERIC, name, &wrapped);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to open object before unlinking: %s (%lu).\n",
                 fn, ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   EncObjCryptoState s;
   // Passing no ring means that an object can be removed without the right to decrypt it. The
   // magic, version and sizes are still checked, so an object without a valid header is not
   // overwritten or removed here.
   err = EncObjReadHeader(fn, wrapped, nullptr, &s);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE : %s: Could not read header: %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      ObjLib_Close(&wrapped);
      return err;
   }
   /* The sealed key goes before the object does: a copy of the file left
    * behind holds nothing to unseal. */
   CryptoError c = CryptoRandom_GetBytes(s.header.data() + kHeaderBytes, s.KeySafeSize());
   if (c != 0) {
      OBJLIB_LOG("%s: Failed to shred keySafeBlob: %s.\n", fn, Crypto_Err2String(c));
      ObjLib_Close(&wrapped);
      return kEncObjError;
   }
   // The random bytes must reach the wrapped object before it is unlinked, so each failure up to
   // this point returns without unlinking. With a null key the old hash stays in the header.
   err = EncObjWriteHeader(fn, wrapped, nullptr, &s);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE : %s: Could not Write header: %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      ObjLib_Close(&wrapped);
      return err;
   }
   // The handle is closed first, so that the unlink does not work on an object this function still
   // has open.
   err = ObjLib_Close(&wrapped);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE : %s: Could not close object handle: %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   err = ObjLib_Unlink(plain, flags, name);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE : %s: Could not unlink object: %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError EncObjBEQueue(ObjLibObject *obj, ObjLibIORequest *r)
{
   static const char fn[] = "EncObjBEQueue";
   EncObject *o = Obj(obj);
   EncObjCryptoState *s = o->state;
   // Accepts a request with a single buffer, no callback and a length equal to that buffer's. Both
   // paths below need this, because they encrypt or decrypt one contiguous range before returning.
   if (r->callback != nullptr || r->iovCount != 1 || r->iov == nullptr ||
       r->length != r->iov[0].iov_len) {
      OBJLIB_LOG("OBJLIB-encObjBE : %s: EncObj backend does not support asynchronous "
                 "operations\n",
                 fn);
      return OBJLIB_CLASS_INVALID;
   }
   uint64_t offset = r->offset;
   uint64_t wrappedAt = offset + s->DataStart();
   uint8_t *data = static_cast<uint8_t *>(r->iov[0].iov_base);
   if (r->write != 0) {
      std::vector<uint8_t> units;
      uint64_t at = 0;
      ObjLibError err = EncObjEncrypt(fn, o, data, wrappedAt, r->length, &units, &at);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to encrypt object data : %s (%lu)\n.", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
         return err;
      }
      // The encrypted units go out through a copy of the request with its own buffer, offset and
      // length. The caller's request and plain data are left untouched.
      struct iovec v = {units.data(), units.size()};
      ObjLibIORequest q = *r;
      q.iov = &v;
      q.offset = at;
      q.length = units.size();
      err = ObjLib_Queue(o->wrapped, &q);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to write object : %s (%lu)\n.", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
         return err;
      }
      // The size grows after the data has been written, so a stored header does not claim bytes
      // that are not there yet. Writes that stay within the logical size skip the header write.
      if (offset + r->length > s->LogicalSize()) {
         Set(s->header, kLogicalSizeAt, 8, offset + r->length);
         err = EncObjWriteHeader(fn, o->wrapped, s->dataKey, s);
         if (err != OBJLIB_SUCCESS) {
            OBJLIB_LOG("OBJLIB-encObjBE : %s: Could not Write header: %s (%lu).\n", fn,
                       ObjLib_Err2String(err), (unsigned long)err);
            return err;
         }
      }
      return OBJLIB_SUCCESS;
   }
   // A read beyond the logical size is refused as a whole, not shortened. With a size of 5000,
   // reading 904 bytes at 4096 is allowed, reading 1000 is not, though the wrapped unit goes on to
   // 8192.
   if (offset + r->length > s->LogicalSize()) {
      ObjLibError err = OBJLIB_CLASS_READ_EOF;
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to read : %s (%lu)\n", fn, ObjLib_Err2String(err),
                 (unsigned long)err);
      return err;
   }
   // The read borrows the caller's request and buffer with the offset moved past the header area.
   // The offset is restored before the result is looked at, so it is right on failure too.
   r->offset = wrappedAt;
   ObjLibError err = ObjLib_Queue(o->wrapped, r);
   r->offset = offset;
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to read object data : %s (%lu)\n.", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   // The buffer holds ciphertext at this point and is decrypted in place, again by wrapped offset,
   // to match the sector numbers used for writing.
   err = EncObjDecrypt(fn, o, wrappedAt, r->length, data);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to decrypt object data : %s (%lu)\n.", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

// Logs and leaves the error as it is; the pass-through calls below return it themselves.
void LogFailure(const char *fn, const char *what, ObjLibError err)
{
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE : %s: %s\n", fn, what);
   }
}

// Passed on as it is, without changes to offsets or data, so the request acts on the wrapped
// object and its encrypted bytes.
ObjLibError EncObjBEIoctl(ObjLibObject *obj, ObjLibIoctlRequest *r)
{
   ObjLibError err = ObjLib_Ioctl(Obj(obj)->wrapped, r);
   LogFailure("EncObjBEIoctl", "IOCTL on object failed.", err);
   return err;
}

uint32_t EncObjBEWait(ObjLibObject *obj, uint32_t mode, void *pointer)
{
   return ObjLib_Wait(Obj(obj)->wrapped, mode, pointer);
}

ObjLibError EncObjBETruncate(ObjLibObject *obj, uint64_t size, void *pointer)
{
   static const char fn[] = "EncObjBETruncate";
   EncObject *o = Obj(obj);
   EncObjCryptoState *s = o->state;
   uint64_t old = s->LogicalSize();
   // Full size of the wrapped object for the new logical size: a data start of 8192 and a size of
   // 5000 give 16384.
   uint64_t wrappedSize = s->DataStart() + AlignUp(size);
   auto header = [&]() {
      Set(s->header, kLogicalSizeAt, 8, size);
      ObjLibError err = EncObjWriteHeader(fn, o->wrapped, s->dataKey, s);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE : %s: Could not write header: %s (%lu).\n", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
         // Puts the old size back in memory after a failed write, so later reads and writes are
         // not judged by a size that was not stored.
         Set(s->header, kLogicalSizeAt, 8, old);
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to truncate: %s (%lu)\n.", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
      }
      return err;
   };
   // The order depends on the direction. When shrinking, the header is written first; when
   // growing, the wrapped object is extended first. Either way the stored size does not run ahead
   // of the units behind it if the second step fails. An unchanged size takes the growing path.
   if (size < old) {
      ObjLibError err = header();
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
      err = ObjLib_Truncate(o->wrapped, wrappedSize, pointer);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to truncate object: %s (%lu)\n.", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
      }
      return OBJLIB_SUCCESS;
   }
   ObjLibError err = ObjLib_Truncate(o->wrapped, wrappedSize, pointer);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to truncate object: %s (%lu)\n.", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to truncate: %s (%lu)\n.", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   return header();
}

ObjLibError EncObjBEGetAllocSize(ObjLibObject *obj, uint32_t flags, ObjLibSizeInfo *info)
{
   static const char fn[] = "EncObjBEGetAllocSize";
   EncObject *o = Obj(obj);
   // With bit 0 set the wrapped object is not asked, and logicalBytes is the one field filled in
   // here.
   if ((flags & 1) == 0) {
      ObjLibError err = ObjLib_GetAllocSize(o->wrapped, flags, info);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to get object size: %s (%lu)\n.", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
         return err;
      }
   }
   // Replaces the wrapped object's figure, which would include the header area and the padding of
   // the last unit.
   info->logicalBytes = o->state->LogicalSize();
   return OBJLIB_SUCCESS;
}

ObjLibError EncObjBEIsHandleAsync(ObjLibObject *obj, bool *isAsync)
{
   ObjLibError err = ObjLib_IsHandleAsync(Obj(obj)->wrapped, isAsync);
   LogFailure("EncObjBEIsHandleAsync", "ObjLib_IsHandleAsync failed.", err);
   return err;
}

ObjLibError EncObjBESync(ObjLibObject *obj)
{
   ObjLibError err = ObjLib_Sync(Obj(obj)->wrapped);
   LogFailure("EncObjBESync", "Failed to sync object state.", err);
   return err;
}

ObjLibError EncObjBEForceSyncMode(ObjLibObject *obj, bool forceSync)
{
   ObjLibError err = ObjLib_ForceSyncMode(Obj(obj)->wrapped, forceSync);
   LogFailure("EncObjBEForceSyncMode", "Unable to force sync mode.", err);
   return err;
}

ObjLibError EncObjGetExtParams(const char *uri, const char *name, ObjLibExtParams *params)
{
   static const char fn[] = "EncObjGetExtParams";
   const char *plain = PlainPath(fn, uri);
   ObjLibHandle wrapped = 0;
   // Here name is used as the base path for the open, and it is passed on as the name to the
   // wrapped object's own backend below.
   ObjLibError err = OpenWrapped(plain, params->objClass, name, &wrapped);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to open before GetExtParams: %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   EncObjCryptoState s;
   // The ring is optional. Without one the content type is reported from the header without a
   // check of the keyed hash.
   err = EncObjReadHeader(fn, wrapped, params->keyRing, &s);
   uint32_t type = 0;
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE : %s: Could not read header: %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
   } else if ((type = (uint32_t)Get(s.header, kContentTypeAt, 4)) > 6) {
      OBJLIB_LOG("OBJLIB-encObjBE : %s: Invalid encobj type.\n", fn);
      err = OBJLIB_CLASS_INVALID;
   }
   uint32_t wrappedType = 0;
   const ObjLibBackendOps *ops = nullptr;
   if (err == OBJLIB_SUCCESS &&
       (err = ObjLib_GetObjTypeFromHandle(wrapped, &wrappedType)) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to get type from handle '%s': %s\n", fn, plain,
                 ObjLib_Err2String(err));
   } else if (err == OBJLIB_SUCCESS && ObjLibOpsOf(wrappedType, &ops) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: No interface for object type %d\n", fn,
                 (int)wrappedType);
      err = OBJLIB_CLASS_INVALID_BE;
   } else if (err == OBJLIB_SUCCESS && ops->getExtParams != nullptr &&
              (err = ops->getExtParams(plain, name, params)) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-encObjBE :%s: Failed to GetExtParams '%s'\n", fn, plain);
   }
   if (err == OBJLIB_SUCCESS) {
      // Keys that are already in the dictionary are kept; a new one is made just when none has
      // been set so far.
      if (params->backendKeys == nullptr) {
         params->backendKeys = DDB_Create();
      }
      // A header without a hash input length is reported as "unknown" whatever type it names, the
      // same condition under which Hashed says that no hash covers it.
      bool unknown = type == 0 || Get(s.header, kHashInputAt, 8) == 0;
      DDB_Set(params->backendKeys, "encobj.objType", "%s", kContentTypes[unknown ? 0 : type]);
   }
   ObjLib_Close(&wrapped);
   return err;
}

ObjLibError EncObjGenerateURI(const char *, const char *id, char **uri)
{
   // Expects a ready path or id and just adds the prefix that EncObjBEParseURI strips. The new
   // string belongs to the caller.
   if (id == nullptr || uri == nullptr) {
      OBJLIB_LOG("OBJLIB-encObjBE : %s: Failed to generate URI. Bad arguments.\n",
                 "EncObjGenerateURI");
      return OBJLIB_CLASS_INVALID;
   }
   *uri = Str_SafeAsprintf(nullptr, "encobj://%s", id);
   return OBJLIB_SUCCESS;
}

ObjLibError EncObjSetWrappedHandle(ObjLibObject *obj, ObjLibHandle wrapped)
{
   // Swaps the handle without closing the old one; whoever calls this must have taken that over.
   // The header and the data key in memory are not read again, so the new handle must refer to an
   // object with the same header and key.
   Obj(obj)->wrapped = wrapped;
   return OBJLIB_SUCCESS;
}

ObjLibError EncObjGetWrappedHandle(ObjLibObject *obj, ObjLibHandle *wrapped)
{
   *wrapped = Obj(obj)->wrapped;
   return OBJLIB_SUCCESS;
}

/* The data key's bytes and length and its cipher's name, for the callers
 * that re-key the object. */
ObjLibError EncObjGetKeyInfo(ObjLibObject *obj, uint64_t bytes, uint64_t length, uint64_t name)
{
   // The last three arguments are addresses passed as integers and must point to a byte pointer, a
   // size_t and a string pointer, in that order. Zero is refused; any other value is written
   // through as given.
   if (obj == nullptr || bytes == 0 || length == 0 || name == 0) {
      return OBJLIB_CLASS_INVALID;
   }
   const CryptoKey *key = Obj(obj)->state->dataKey;
   CryptoKey_GetKeyData(key, reinterpret_cast<const uint8_t **>(bytes),
                        reinterpret_cast<size_t *>(length));
   *reinterpret_cast<const char **>(name) = CryptoCipher_GetName(CryptoKey_GetCipher(key));
   return OBJLIB_SUCCESS;
}

ObjLibError EncObjGetDataStart(ObjLibObject *obj, uint64_t out)
{
   // As in EncObjGetKeyInfo, out is an address in integer form, here that of a uint64_t.
   if (obj == nullptr || out == 0) {
      return OBJLIB_CLASS_INVALID;
   }
   *reinterpret_cast<uint64_t *>(out) = Obj(obj)->state->DataStart();
   return OBJLIB_SUCCESS;
}

// The library reaches the functions above through this table, since they have internal linkage.
// EncObjGetExtParams also tests a table entry for null before the call, so an operation may be
// left out there.
const ObjLibBackendOps kOps = {
   .create = EncObjBECreate,
   .open = EncObjBEOpen,
   .close = EncObjBEClose,
   .getOpenFlags = EncObjBEGetOpenFlags,
   .unlink = EncObjBEUnlink,
   .queue = EncObjBEQueue,
   .ioctl = EncObjBEIoctl,
   .wait = EncObjBEWait,
   .truncate = EncObjBETruncate,
   .getAllocSize = EncObjBEGetAllocSize,
   .isHandleAsync = EncObjBEIsHandleAsync,
   .sync = EncObjBESync,
   .forceSyncMode = EncObjBEForceSyncMode,
   .getExtParams = EncObjGetExtParams,
   .generateURI = EncObjGenerateURI,
   .setWrappedHandle = EncObjSetWrappedHandle,
   .getWrappedHandle = EncObjGetWrappedHandle,
   .getKeyInfo = EncObjGetKeyInfo,
   .getDataStart = EncObjGetDataStart,
};

// The list ends with a null pointer and carries no count, so new names go before it.
const char *const kEncObjCapabilities[] = {"namespaceFileNeeded", "snapshotPrepare",
                                           "SMPFTCapable", nullptr};

}  // namespace

extern "C" {

// EncObjBEOpen stores the address of this object in each object it opens, which ties the object to
// the operations in kOps. It has C linkage and stands outside the unnamed namespace so that other
// parts of the library can refer to it.
const ObjLibBackend gObjLibEncObjBE = {"encobj", &kOps, kEncObjCapabilities, nullptr};

}  // extern "C"
