/*
 * Envelope attribute sets, their serialisation and the header reader of
 * dataTransformAttrs.h.  The set is ordered by name so that serialising
 * depends only on its content.
 */
#include "datatransform/dataTransformAttrs.h"

#include <strings.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "datatransform/dataTransformInt.h"
#include "text/msgList.h"
#include "unicode/unicodeBase.h"

using namespace datatransform;

// Keeps named, typed values in a set and converts between that set and the attribute area of an
// envelope file. Values enter through DataTransformAttrs_Set, whether from a caller, a clone or
// the parser, so its size and duplicate checks hold for the whole set. Reading goes from the fixed
// header to the area, then the parser, and ends with validation of the complete set; Serialize is
// the way back. Names that begin with an underscore are passed over when serialising, cloning and
// iterating, while a lookup by name still finds them.
#define DT_MSG_NOT_FOUND MSGID(e.attributeNotFound) "The attribute named '%s' was not found."
#define DT_MSG_MEMORY MSGID(e.memoryFailure) "Memory allocation failure."
#define DT_MSG_SIZE_MISMATCH MSGID(e.dataSizeMismatch) \
   "The attribute '%s' has a size that is invalid for its data type."
#define DT_MSG_UNKNOWN_TYPE MSGID(e.unknownDataType) \
   "The attribute '%s' is of an unknown type (%u)."
#define DT_MSG_NOT_ENVELOPE MSGID(e.notEnvelope) "The source is not a valid envelope file."
#define DT_MSG_NOT_UTF8 MSGID(e.notUTF8) "String data is not UTF8 encoded."
#define DT_MSG_BAD_CRYPTO MSGID(e.invalidCryptoAttributes) \
   "One or more cryptographic attributes are problematic."
#define DT_MSG_UNKNOWN_COMPRESSION MSGID(e.unknownCompression) \
   "The '%s' compression method is unknown."

namespace {

// Owns a malloc'ed copy of the value; data is null exactly when size is 0. Copying is deleted
// because two owners would release the same buffer, so the map builds its entries in place.
struct Attr {
   uint32_t type = 0;
   uint32_t flags = 0;
   uint64_t size = 0;
   uint8_t *data = nullptr;

   Attr() = default;
   Attr(const Attr &) = delete;
   Attr &operator=(const Attr &) = delete;
   ~Attr() { Crypto_FreeSecret(data, size); }
};

struct KnownAttr {
   const char *name;
   uint32_t type;
};

// The types that known names must have. CheckMustUnderstand fails on a name without a row here
// unless it is internal or flagged ignorable, so a new attribute that readers must understand
// needs a row.
const KnownAttr kKnown[] = {
   {DT_ATTR_CIPHER_NAME, DATATRANSFORM_TYPE_STRING},
   {DT_ATTR_COMPRESSION, DATATRANSFORM_TYPE_STRING},
   {DT_ATTR_CONTENT_TYPE, DATATRANSFORM_TYPE_STRING},
   {DT_ATTR_KEY_INFO, DATATRANSFORM_TYPE_STRING},
   {"norvane.buildVersion", DATATRANSFORM_TYPE_STRING},
   {"norvane.buildType", DATATRANSFORM_TYPE_STRING},
   {"norvane.buildTree", DATATRANSFORM_TYPE_STRING},
   {"norvane.productName", DATATRANSFORM_TYPE_STRING},
   {"norvane.productVersionNumber", DATATRANSFORM_TYPE_STRING},
   {"norvane.monitor.compressionMethod", DATATRANSFORM_TYPE_STRING},
   {"norvane.monitor.numVCPUs", DATATRANSFORM_TYPE_INT32},
   {"norvane.monitor.panickedVCPU", DATATRANSFORM_TYPE_INT32},
   {"norvane.monitor.machineType", DATATRANSFORM_TYPE_INT32},
   {DT_ATTR_KEY_HASH, DATATRANSFORM_TYPE_BYTES},
   {DT_ATTR_IV, DATATRANSFORM_TYPE_BYTES},
   {DT_ATTR_INTERNAL_KEY, DATATRANSFORM_TYPE_BYTES},
   {DT_ATTR_INTERNAL_KEY_HASH, DATATRANSFORM_TYPE_BYTES},
   {"norvane.zolk.guest.memSizeMB", DATATRANSFORM_TYPE_INT64},
};

// A linear search that ignores case; null for a name without a row.
const KnownAttr *FindKnown(const std::string &name)
{
   for (const KnownAttr &k : kKnown) {
      if (strcasecmp(k.name, name.c_str()) == 0) {
         return &k;
      }
   }
   return nullptr;
}

bool IsInternal(const std::string &name)
{
   return !name.empty() && name[0] == '_';
}

/* The fixed size of types 1 to 10; 0 for the others. */
uint64_t FixedSize(uint32_t type)
{
   // Set and the parser both use this table, so a fixed-size value cut out by the parser has the
   // size that Set expects.
   switch (type) {
   case 1: case 5: return 1;
   case 2: case 6: return 2;
   case 3: case 7: case 9: return 4;
   case 4: case 8: case 10: return 8;
   default: return 0;
   }
}

/* Clears a byte vector before it goes: serialised areas hold wrapped keys. */
struct WipedBytes {
   std::vector<uint8_t> bytes;
   ~WipedBytes()
   {
      if (!bytes.empty()) {
         memset(bytes.data(), 0, bytes.size());
      }
   }
};

}  // namespace

struct DataTransformAttrs {
   uint32_t version = 0;
   std::map<std::string, Attr> attrs;
};

namespace {

// The result points into the map and is valid until that attribute is erased or the set is
// destroyed.
const Attr *Find(const DataTransformAttrs *set, const char *name)
{
   auto it = set->attrs.find(name);
   return it == set->attrs.end() ? nullptr : &it->second;
}

// Writes one record per attribute: type, low eight flag bits, two zero bytes, the name with its
// NUL, an eight-byte length for the bytes type only, then the value. A four-byte value named "ab"
// takes 4 + 3 + 4 = 11 bytes. Strings need no length, because Set has made sure that their only
// NUL is the last byte. Failure, on a zero alignment or lack of memory, appends no message. On
// success the caller owns the malloc'ed buffer.
bool Serialize(const DataTransformAttrs *set, size_t alignment, bool withHeader,
               uint8_t **buffer, size_t *length)
{
   *buffer = nullptr;
   *length = 0;
   if (alignment == 0) {
      return false;
   }
   WipedBytes out;
   try {
      std::vector<uint8_t> &b = out.bytes;
      if (withHeader) {
         b.resize(DATATRANSFORM_HEADER_SIZE, 0);
      }
      for (const auto &[name, a] : set->attrs) {
         if (IsInternal(name)) {
            continue;
         }
         b.push_back(static_cast<uint8_t>(a.type));
         b.push_back(static_cast<uint8_t>(a.flags & 0xff));
         b.push_back(0);
         b.push_back(0);
         b.insert(b.end(), name.begin(), name.end());
         b.push_back(0);
         if (a.type == DATATRANSFORM_TYPE_BYTES) {
            uint8_t size[8];
            PutU64(size, a.size);
            b.insert(b.end(), size, size + 8);
         }
         if (a.size != 0) {
            b.insert(b.end(), a.data, a.data + a.size);
         }
      }
      // The parser takes a type of 0 as the end of the list and wants the area's last byte to be
      // 0, so the terminator is written even when no padding follows.
      b.insert(b.end(), 4, 0);
      // The header counts towards the alignment. With an alignment of 4096, 4100 bytes leave a
      // remainder of 4 and grow by 4092 to 8192; an exact multiple stays as it is.
      if (b.size() % alignment != 0) {
         b.resize(b.size() + alignment - b.size() % alignment, 0);
      }
      // Filled in last, because the area size is known only after padding. The stored size leaves
      // out the header, and ReadHeader adds it again for its alignment check.
      if (withHeader) {
         memcpy(b.data(), DATATRANSFORM_ENVELOPE_NAME, sizeof DATATRANSFORM_ENVELOPE_NAME - 1);
         PutU32(b.data() + 504, static_cast<uint32_t>(b.size() - DATATRANSFORM_HEADER_SIZE));
         PutU32(b.data() + 508, set->version);
      }
   } catch (const std::bad_alloc &) {
      return false;
   }
   uint8_t *copy = static_cast<uint8_t *>(malloc(out.bytes.size()));
   if (copy == nullptr) {
      return false;
   }
   memcpy(copy, out.bytes.data(), out.bytes.size());
   *buffer = copy;
   *length = out.bytes.size();
   return true;
}

/* Reads exactly length bytes; FALSE on an early end or an error. */
bool ReadExactly(int fd, uint8_t *p, size_t length)
{
   // read may return less than asked, so the rest is requested again; 0 before length is reached
   // means that the input is cut short.
   while (length > 0) {
      ssize_t n = read(fd, p, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      p += n;
      length -= static_cast<size_t>(n);
   }
   return true;
}

// Matched exactly, case included, before SetCompression appends a level.
const char *const kCompressionMethods[] = {"gzip", "zlib", "gzipHeader"};

}  // namespace

extern "C" {

// Returns NULL without a message; Clone and ReadHeader append the memory message themselves.
DataTransformAttrs *DataTransformAttrs_Create(uint32_t version)
{
   DataTransformAttrs *set = new (std::nothrow) DataTransformAttrs;
   if (set != nullptr) {
      set->version = version;
   }
   return set;
}

void DataTransformAttrs_Destroy(DataTransformAttrs *set)
{
   delete set;
}

uint32_t DataTransformAttrs_GetVersion(const DataTransformAttrs *set)
{
   return set->version;
}

// Copies the value, so the caller keeps its own buffer. An existing name is an error and not an
// update: to change a value, remove the attribute first.
bool DataTransformAttrs_Set(DataTransformAttrs *set, const char *name, uint32_t type,
                            uint32_t flags, const void *data, uint64_t size,
                            MsgList **messages)
{
   if (type < 1 || type > 12) {
      MsgList_Append(messages, DT_MSG_UNKNOWN_TYPE, name, type);
      return false;
   }
   // Only the bytes type may be empty, and then both the pointer and the size must say so. A
   // pointer without a size, or a size without a pointer, is refused for every type.
   if (data == nullptr && size == 0) {
      if (type != DATATRANSFORM_TYPE_BYTES) {
         MsgList_Append(messages, MSGID(e.dataMissing)
                        "The attribute '%s' has a NULL data pointer when it must not be.",
                        name);
         return false;
      }
   } else if (data == nullptr || size == 0) {
      MsgList_Append(messages, DT_MSG_SIZE_MISMATCH, name);
      return false;
   } else {
      // A string's size has to count its one terminating NUL. "abc" with size 4 gives 3 + 1 = 4
      // and passes; with size 3 strnlen stops at 3 and 4 is wanted, so it fails. A NUL in the
      // middle makes the wanted size too small and fails as well.
      uint64_t want = type == DATATRANSFORM_TYPE_STRING
                         ? strnlen(static_cast<const char *>(data), size) + 1
                         : FixedSize(type);
      if (type != DATATRANSFORM_TYPE_BYTES && size != want) {
         MsgList_Append(messages, DT_MSG_SIZE_MISMATCH, name);
         return false;
      }
   }
   try {
      // One search serves both the duplicate check and the insertion. The entry exists before its
      // value does, so a failed malloc has to erase it, or an attribute of type 0 would stay
      // behind.
      auto [it, inserted] = set->attrs.try_emplace(name);
      if (!inserted) {
         MsgList_Append(messages, MSGID(e.exists) "The attribute name '%s' already exists.",
                        name);
         return false;
      }
      Attr &a = it->second;
      if (size != 0) {
         a.data = static_cast<uint8_t *>(malloc(size));
         if (a.data == nullptr) {
            set->attrs.erase(it);
            MsgList_Append(messages, DT_MSG_MEMORY);
            return false;
         }
         memcpy(a.data, data, size);
      }
      a.type = type;
      a.flags = flags;
      a.size = size;
   } catch (const std::bad_alloc &) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   return true;
}

// Each out pointer may be NULL, and so may messages when absence is no error to the caller. The
// data returned is the set's own memory and must not be freed.
bool DataTransformAttrs_Get(const DataTransformAttrs *set, const char *name, uint32_t *type,
                            uint32_t *flags, const void **data, uint64_t *size,
                            MsgList **messages)
{
   const Attr *a = Find(set, name);
   if (a == nullptr) {
      if (messages != nullptr) {
         MsgList_Append(messages, DT_MSG_NOT_FOUND, name);
      }
      return false;
   }
   if (type != nullptr) {
      *type = a->type;
   }
   if (flags != nullptr) {
      *flags = a->flags;
   }
   if (data != nullptr) {
      *data = a->data;
   }
   if (size != nullptr) {
      *size = a->size;
   }
   return true;
}

// Erasing releases the value, so a data pointer that Get returned for this name is dead
// afterwards.
bool DataTransformAttrs_Remove(DataTransformAttrs *set, const char *name, MsgList **messages)
{
   if (set->attrs.erase(name) == 0) {
      MsgList_Append(messages, DT_MSG_NOT_FOUND, name);
      return false;
   }
   return true;
}

// Visits in name order and stops at the first nonzero result, which it returns. The visitor must
// not remove the attribute it is given, as the loop still stands on that entry.
int DataTransformAttrs_ForEach(const DataTransformAttrs *set, DataTransformAttrsVisitor visitor,
                               void *context)
{
   for (const auto &[name, a] : set->attrs) {
      if (IsInternal(name)) {
         continue;
      }
      int rc = visitor(name.c_str(), a.type, a.flags, a.data, a.size, context);
      if (rc != 0) {
         return rc;
      }
   }
   return 0;
}

// Copies each value through Set, so the clone can outlive the original. On failure the half-built
// copy is destroyed and NULL is returned.
DataTransformAttrs *DataTransformAttrs_Clone(const DataTransformAttrs *set, MsgList **messages)
{
   DataTransformAttrs *copy = DataTransformAttrs_Create(set->version);
   if (copy == nullptr) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return nullptr;
   }
   for (const auto &[name, a] : set->attrs) {
      if (IsInternal(name)) {
         continue;
      }
      if (!DataTransformAttrs_Set(copy, name.c_str(), a.type, a.flags, a.data, a.size,
                                  messages)) {
         DataTransformAttrs_Destroy(copy);
         return nullptr;
      }
   }
   return copy;
}

// An attribute not flagged ignorable must have a row in kKnown with the same type. The answer is
// the result alone; no message is appended.
bool DataTransformAttrs_CheckMustUnderstand(const DataTransformAttrs *set)
{
   for (const auto &[name, a] : set->attrs) {
      if (IsInternal(name) || (a.flags & DATATRANSFORM_FLAG_IGNORABLE) != 0) {
         continue;
      }
      const KnownAttr *k = FindKnown(name);
      if (k == nullptr || k->type != a.type) {
         return false;
      }
   }
   return true;
}

// Goes on after a problem, so one call may append several messages. Names without a row in kKnown
// are not checked for type or emptiness here.
bool DataTransformAttrs_Validate(const DataTransformAttrs *set, MsgList **messages)
{
   bool ok = true;
   for (const auto &[name, a] : set->attrs) {
      const KnownAttr *k = FindKnown(name);
      if (k == nullptr) {
         continue;
      }
      // A string of size 1 is the NUL alone, hence the limit in the second test. Fixed-size types
      // need no size check, because Set has already tied their size to the type.
      if (a.type != k->type) {
         MsgList_Append(messages, MSGID(e.incorrectDataType)
                        "The attribute '%s' has a data type of %u when it should be %u.",
                        name.c_str(), a.type, k->type);
         ok = false;
      } else if (a.type == DATATRANSFORM_TYPE_STRING && a.size <= 1) {
         MsgList_Append(messages, MSGID(e.emptyString)
                        "The attribute '%s' is an empty string when it must not be.",
                        name.c_str());
         ok = false;
      } else if (a.type == DATATRANSFORM_TYPE_BYTES && a.size == 0) {
         MsgList_Append(messages, DT_MSG_SIZE_MISMATCH, name.c_str());
         ok = false;
      }
   }
   auto has = [set](const char *name) { return Find(set, name) != nullptr; };
   // A cipher name requires the IV, key info and key hash. The internal key is optional, but it
   // and its hash come together or not at all. Without a cipher name none of these may be present,
   // nor may key data.
   if (has(DT_ATTR_CIPHER_NAME)) {
      if (!has(DT_ATTR_IV) || !has(DT_ATTR_KEY_INFO) || !has(DT_ATTR_KEY_HASH)) {
         MsgList_Append(messages, DT_MSG_BAD_CRYPTO);
         ok = false;
      }
      if (has(DT_ATTR_INTERNAL_KEY) != has(DT_ATTR_INTERNAL_KEY_HASH)) {
         MsgList_Append(messages, DT_MSG_BAD_CRYPTO);
         ok = false;
      }
   } else if (has(DT_ATTR_IV) || has(DT_ATTR_KEY_INFO) || has(DT_ATTR_KEY_DATA) ||
              has(DT_ATTR_KEY_HASH) || has(DT_ATTR_INTERNAL_KEY) ||
              has(DT_ATTR_INTERNAL_KEY_HASH)) {
      MsgList_Append(messages, DT_MSG_BAD_CRYPTO);
      ok = false;
   }
   return ok;
}

bool DataTransformEnvelope_Serialize(const DataTransformAttrs *set, size_t alignment,
                                     bool withHeader, uint8_t **buffer, size_t *length)
{
   return Serialize(set, alignment, withHeader, buffer, length);
}

bool DataTransformEnvelope_SerializeHeader(const DataTransformAttrs *set, uint8_t **buffer,
                                           size_t *length)
{
   // ReadHeader demands the same alignment of header and area together.
   return Serialize(set, DATATRANSFORM_HEADER_ALIGNMENT, true, buffer, length);
}

// Adds the records of the area to set. pos never exceeds size, so size - pos cannot wrap, and each
// length is compared with that remainder before pos moves. A break means that a record runs past
// the area and leads to the message after the loop, as does an area without a terminator. On
// failure set keeps what was parsed so far; ReadHeader then destroys it.
bool DataTransformEnvelope_ParseAttributes(const uint8_t *area, size_t size,
                                           DataTransformAttrs *set, MsgList **messages)
{
   // The empty area is tested first, since size - 1 would wrap.
   if (size == 0 || area[size - 1] != 0) {
      MsgList_Append(messages, DT_MSG_NOT_ENVELOPE);
      return false;
   }
   size_t pos = 0;
   while (pos < size) {
      uint32_t type = area[pos];
      if (type > 12) {
         // The name has not been read at this point, so the message cannot give it.
         MsgList_Append(messages, DT_MSG_UNKNOWN_TYPE, "<unknown>", type);
         return false;
      }
      if (type == 0) {
         // Everything behind the terminator has to be zero padding; stray bytes there make the
         // area invalid.
         for (size_t i = pos; i < size; i++) {
            if (area[i] != 0) {
               MsgList_Append(messages, DT_MSG_NOT_ENVELOPE);
               return false;
            }
         }
         return true;
      }
      // Without this test size - pos - 4 below would wrap to a huge search length.
      if (size - pos < 4) {
         break;
      }
      uint32_t flags = area[pos + 1];
      const char *name = reinterpret_cast<const char *>(area + pos + 4);
      // The NUL must be found inside the area before name may be used as a C string.
      const void *nul = memchr(name, 0, size - pos - 4);
      if (nul == nullptr) {
         break;
      }
      if (!Unicode_IsValidUtf8(name)) {
         MsgList_Append(messages, DT_MSG_NOT_UTF8);
         return false;
      }
      // pos now stands behind the name's NUL: at the value or, for the bytes type, at its length.
      pos = static_cast<size_t>(static_cast<const uint8_t *>(nul) - area) + 1;
      const uint8_t *value = area + pos;
      uint64_t valueSize;
      if (type == DATATRANSFORM_TYPE_STRING) {
         const void *end = memchr(value, 0, size - pos);
         if (end == nullptr) {
            break;
         }
         if (!Unicode_IsValidUtf8(reinterpret_cast<const char *>(value))) {
            MsgList_Append(messages, DT_MSG_NOT_UTF8);
            return false;
         }
         valueSize = static_cast<uint64_t>(static_cast<const uint8_t *>(end) - value) + 1;
         pos += valueSize;
      } else if (type == DATATRANSFORM_TYPE_BYTES) {
         if (size - pos < 8) {
            break;
         }
         valueSize = GetU64(value);
         pos += 8;
         value += 8;
         // The length comes from the file and may be near the 64-bit limit. It is compared with
         // the bytes left, because pos + valueSize could wrap to a small number.
         if (valueSize > size - pos) {
            break;
         }
         pos += valueSize;
      } else {
         valueSize = FixedSize(type);
         if (valueSize > size - pos) {
            break;
         }
         pos += valueSize;
      }
      // A repeated name fails inside Set. An empty bytes value is passed as null, because Set
      // refuses a pointer with size 0.
      if (!DataTransformAttrs_Set(set, name, type, flags, valueSize != 0 ? value : nullptr,
                                  valueSize, messages)) {
         return false;
      }
   }
   MsgList_Append(messages, DT_MSG_NOT_ENVELOPE);
   return false;
}

// fd stays open and, on success, stands just behind the area, where the caller can read on. The
// version is stored before it is checked, so the caller also sees a version that was refused; it
// stays 0 when the header is not recognised.
DataTransformAttrs *DataTransformEnvelope_ReadHeader(int fd, uint32_t *version,
                                                     MsgList **messages)
{
   *version = 0;
   uint8_t header[DATATRANSFORM_HEADER_SIZE];
   static const char name[] = DATATRANSFORM_ENVELOPE_NAME;
   // sizeof name counts the literal's NUL, which is left out of the comparison; the loop below
   // tests that byte and the rest up to offset 504 for zero.
   bool isEnvelope = ReadExactly(fd, header, sizeof header) &&
                     memcmp(header, name, sizeof name - 1) == 0;
   for (size_t i = sizeof name - 1; isEnvelope && i < 504; i++) {
      isEnvelope = header[i] == 0;
   }
   if (!isEnvelope) {
      MsgList_Append(messages, DT_MSG_NOT_ENVELOPE);
      return nullptr;
   }
   *version = GetU32(header + 508);
   if (*version != 1 && *version != 2) {
      MsgList_Append(messages, MSGID(e.tooNew)
                     "The envelope version (%u) is newer than this implementation (%u) can "
                     "support.",
                     *version, 2u);
      return nullptr;
   }
   uint32_t areaSize = GetU32(header + 504);
   // The sum is formed in 64 bits, as areaSize may be near the 32-bit limit. The upper bound is
   // tested before allocating, so a damaged header cannot ask for a huge buffer.
   if ((DATATRANSFORM_HEADER_SIZE + static_cast<uint64_t>(areaSize)) %
             DATATRANSFORM_HEADER_ALIGNMENT != 0 ||
       areaSize > DATATRANSFORM_MAX_AREA) {
      MsgList_Append(messages, DT_MSG_NOT_ENVELOPE);
      return nullptr;
   }
   SecretBuffer area;
   if (!area.Allocate(areaSize)) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return nullptr;
   }
   if (!ReadExactly(fd, area.Data(), areaSize)) {
      MsgList_Append(messages, DT_MSG_NOT_ENVELOPE);
      return nullptr;
   }
   DataTransformAttrs *set = DataTransformAttrs_Create(*version);
   if (set == nullptr) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return nullptr;
   }
   // Validate checks attributes against one another, so it runs only after the whole area has been
   // parsed.
   if (!DataTransformEnvelope_ParseAttributes(area.Data(), areaSize, set, messages) ||
       !DataTransformAttrs_Validate(set, messages)) {
      DataTransformAttrs_Destroy(set);
      return nullptr;
   }
   return set;
}

DataTransformAttrs *DataTransformEnvelope_ReadFile(const char *path, int64_t offset,
                                                   uint32_t *version, MsgList **messages)
{
   *version = 0;
   int fd = DataTransform_OpenInput(path, offset, messages);
   if (fd < 0) {
      return nullptr;
   }
   DataTransformAttrs *set = DataTransformEnvelope_ReadHeader(fd, version, messages);
   close(fd);
   return set;
}

// Stores the method and level as one text: "gzip" with level 6 becomes "gzip(6)", and with -1 or
// no level it stays "gzip". Repeating the established choice succeeds without a change, while the
// same method with another level is a mismatch, since the whole text is compared.
bool DataTransformEnvelope_SetCompression(DataTransformAttrs *set, const char *method,
                                          const int *level, MsgList **messages)
{
   bool known = false;
   for (const char *m : kCompressionMethods) {
      known = known || strcmp(m, method) == 0;
   }
   if (!known) {
      MsgList_Append(messages, DT_MSG_UNKNOWN_COMPRESSION, method);
      return false;
   }
   std::string value = method;
   if (level != nullptr) {
      if (*level < -1 || *level > 9) {
         MsgList_Append(messages, MSGID(e.invalidCompressionLevel)
                        "The specified compression level (%d) is invalid.",
                        *level);
         return false;
      }
      if (*level != -1) {
         value += "(" + std::to_string(*level) + ")";
      }
   }
   const Attr *established = Find(set, DT_ATTR_COMPRESSION);
   if (established != nullptr) {
      // The type is checked before the bytes are used as a C string; for a string Set has ensured
      // the terminating NUL.
      const char *old = established->type == DATATRANSFORM_TYPE_STRING &&
                              established->data != nullptr
                           ? reinterpret_cast<const char *>(established->data)
                           : "";
      if (value != old) {
         MsgList_Append(messages, MSGID(e.compressionMismatch)
                        "The specified compression method '%s' differs from the established "
                        "method '%s'.",
                        value.c_str(), old);
         return false;
      }
      return true;
   }
   return DataTransformAttrs_Set(set, DT_ATTR_COMPRESSION, DATATRANSFORM_TYPE_STRING, 0,
                                 value.c_str(), value.size() + 1, messages);
}

// Stores the pointer itself, sizeof stage bytes, and not the stage's content. The set does not own
// the stage and will not destroy it, so the stage must live for as long as the pointer may be
// taken out and used.
bool DataTransformEnvelope_SetAadStream(DataTransformAttrs *set, DataTransform *stage,
                                        MsgList **messages)
{
   if (Find(set, DT_ATTR_AAD_STREAM) != nullptr) {
      MsgList_Append(messages, MSGID(e.aadEstablished)
                     "An AEAD cipher AAD has already been established.");
      return false;
   }
   return DataTransformAttrs_Set(set, DT_ATTR_AAD_STREAM, DATATRANSFORM_TYPE_BYTES, 0, &stage,
                                 sizeof stage, messages);
}

}  // extern "C"
