/*
 * Envelope attribute sets and the header: the byte layout of a small
 * envelope, serialise/parse round trips, the checks of Set, Validate and
 * the must-understand rule, and headers that are not envelopes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "datatransform/dataTransformAttrs.h"
#include "dtTestUtil.h"
#include "testsupport/testFiles.h"

using namespace dttest;

namespace {

// Returns the serialised bytes as a string, which lets the tests compare whole envelopes with ==.
// The buffer belongs to the caller and is released with its length through Crypto_FreeSecret once
// it has been copied.
std::string Serialized(const DataTransformAttrs *set, size_t alignment = 4096,
                       bool withHeader = true)
{
   uint8_t *buffer = nullptr;
   size_t length = 0;
   EXPECT_TRUE(DataTransformEnvelope_Serialize(set, alignment, withHeader, &buffer, &length));
   std::string out(reinterpret_cast<char *>(buffer), length);
   Crypto_FreeSecret(buffer, length);
   return out;
}

// The stored size includes the terminating NUL, which string attributes must have. A failing
// ASSERT leaves only this helper, not the test that called it.
void SetString(DataTransformAttrs *set, const char *name, const char *value)
{
   MsgList *m = nullptr;
   // Text, which frees the list, is evaluated only when the assertion fails; on success m is left
   // alone.
   ASSERT_TRUE(DataTransformAttrs_Set(set, name, DATATRANSFORM_TYPE_STRING, 0, value,
                                      strlen(value) + 1, &m))
      << Text(m);
}

// Builds the expected 512 header bytes by hand: the name, zeros up to offset 504, then two
// little-endian 32-bit numbers. An area size of 3584 is 0xE00 and is stored as 00 0E 00 00.
std::string Header(uint32_t areaSize, uint32_t version)
{
   std::string h = "DataTransformEnvelope";
   h.resize(504, '\0');
   for (uint32_t v : {areaSize, version}) {
      for (int i = 0; i < 4; i++) {
         h.push_back(static_cast<char>(v >> (8 * i)));
      }
   }
   return h;
}

TEST(EnvelopeHeader, EmptySetIsOneBlock)
{
   DataTransformAttrs *set = DataTransformAttrs_Create(2);
   std::string bytes = Serialized(set);
   // Header and area together fill one 4096-byte block, so the area is 4096 - 512 = 3584 bytes.
   // With no attributes it is all zeros, which reads as an immediate end record.
   EXPECT_EQ(bytes, Header(3584, 2) + std::string(3584, '\0'));
   DataTransformAttrs_Destroy(set);
}

// Pins the exact bytes of each record kind. Attributes are set in a different order from the one
// expected in the area, where the names ascend: b, e, norvane.contentType,
// norvane.monitor.numVCPUs. The underscore name must not appear at all.
TEST(EnvelopeHeader, RecordLayout)
{
   DataTransformAttrs *set = DataTransformAttrs_Create(1);
   MsgList *m = nullptr;
   // Four different bytes make the byte order visible: the area must hold 04 03 02 01.
   int32_t cpus = 0x01020304;
   SetString(set, "norvane.contentType", "x");
   // The flags value has a bit above the low byte; only the low byte, 1, is expected in the
   // record.
   ASSERT_TRUE(DataTransformAttrs_Set(set, "norvane.monitor.numVCPUs", DATATRANSFORM_TYPE_INT32,
                                      0x101, &cpus, 4, &m));
   ASSERT_TRUE(DataTransformAttrs_Set(set, "b", DATATRANSFORM_TYPE_BYTES, 1, "\xaa\xbb", 2, &m));
   ASSERT_TRUE(DataTransformAttrs_Set(set, "e", DATATRANSFORM_TYPE_BYTES, 0, nullptr, 0, &m));
   ASSERT_TRUE(DataTransformAttrs_Set(set, "_envelope.cryptoKey", DATATRANSFORM_TYPE_BYTES, 0,
                                      "k", 1, &m));
   // A record starts with the type, the flags and two zero bytes, then the name with its NUL. A
   // bytes value follows with a 64-bit length, a string with its NUL, an int32 as four bytes. Four
   // zeros end the list. The explicit lengths keep the embedded NULs, and the literal is split
   // before "b" because \x00b would be read as one hex escape.
   std::string area = std::string("\x0c\x01\x00\x00" "b\0", 6) +
                      std::string("\x02\0\0\0\0\0\0\0\xaa\xbb", 10) +
                      std::string("\x0c\x00\x00\x00" "e\0", 6) + std::string(8, '\0') +
                      std::string("\x0b\x00\x00\x00", 4) + "norvane.contentType" +
                      std::string("\0x\0", 3) + std::string("\x03\x01\x00\x00", 4) +
                      "norvane.monitor.numVCPUs" + std::string("\0\x04\x03\x02\x01", 5) +
                      std::string(4, '\0');
   area.resize(4096 - 512, '\0');
   EXPECT_EQ(Serialized(set), Header(3584, 1) + area);
   /* Without header, at another alignment. */
   std::string bare = Serialized(set, 128, false);
   // The records and the end mark take 93 bytes, which are rounded up to the alignment of 128.
   EXPECT_EQ(bare.size(), 128u);
   EXPECT_EQ(bare, area.substr(0, 128));

   /* Parsing the area and serialising again gives the same bytes. */
   DataTransformAttrs *back = DataTransformAttrs_Create(1);
   ASSERT_TRUE(DataTransformEnvelope_ParseAttributes(
      reinterpret_cast<const uint8_t *>(area.data()), area.size(), back, &m))
      << Text(m);
   // The two sets are not identical, since only the first holds the underscore name, but that name
   // is left out of both serialisations.
   EXPECT_EQ(Serialized(back), Serialized(set));
   // Both variables start with values that cannot be the answer, so the checks below prove that
   // Get overwrites them: an empty value comes back as a null pointer and size 0.
   const void *data = &cpus;
   uint64_t size = 9;
   uint32_t flags = 0;
   ASSERT_TRUE(DataTransformAttrs_Get(back, "e", nullptr, &flags, &data, &size, &m));
   EXPECT_EQ(data, nullptr);
   EXPECT_EQ(size, 0u);
   // Each result pointer of Get may be null when the caller does not need that result.
   ASSERT_TRUE(DataTransformAttrs_Get(back, "norvane.monitor.numVCPUs", nullptr, &flags,
                                      nullptr, nullptr, &m));
   EXPECT_EQ(flags, 1u);   /* the low byte only */
   EXPECT_FALSE(DataTransformAttrs_Get(back, "_envelope.cryptoKey", nullptr, nullptr, nullptr,
                                       nullptr, &m));
   EXPECT_EQ(Text(m), "The attribute named '_envelope.cryptoKey' was not found.\n");
   DataTransformAttrs_Destroy(back);
   DataTransformAttrs_Destroy(set);
}

// Counts the attributes ForEach hands out; context points to the counter. It returns 0 for each
// one, and ForEach is expected to return 0 as well.
int CountVisible(const char *, uint32_t, uint32_t, const void *, uint64_t, void *context)
{
   ++*static_cast<int *>(context);
   return 0;
}

// A name with a leading underscore can be read and removed in its own set, but a clone, the
// serialised bytes and ForEach do not show it.
TEST(EnvelopeAttrs, InternalNamesStayInternal)
{
   DataTransformAttrs *set = DataTransformAttrs_Create(2);
   SetString(set, "norvane.contentType", "a");
   SetString(set, "_secret", "b");
   MsgList *m = nullptr;
   DataTransformAttrs *clone = DataTransformAttrs_Clone(set, &m);
   ASSERT_NE(clone, nullptr);
   EXPECT_TRUE(DataTransformAttrs_Get(set, "_secret", nullptr, nullptr, nullptr, nullptr, &m));
   // No list is passed for this expected failure, so that m holds only the message of the second
   // Remove when its ids are checked.
   EXPECT_FALSE(DataTransformAttrs_Get(clone, "_secret", nullptr, nullptr, nullptr, nullptr,
                                       nullptr));
   EXPECT_EQ(Serialized(clone), Serialized(set));
   int visible = 0;
   EXPECT_EQ(DataTransformAttrs_ForEach(set, CountVisible, &visible), 0);
   EXPECT_EQ(visible, 1);
   EXPECT_EQ(DataTransformAttrs_GetVersion(clone), 2u);
   EXPECT_TRUE(DataTransformAttrs_Remove(set, "_secret", &m));
   EXPECT_FALSE(DataTransformAttrs_Remove(set, "_secret", &m));
   EXPECT_EQ(Ids(m), "msg.e.attributeNotFound");
   DataTransformAttrs_Destroy(clone);
   DataTransformAttrs_Destroy(set);
}

// Set must refuse each value on its own and add exactly one message. The numeric types are written
// out: 3 is the int32 of the layout test, 11 a string, 12 bytes, while 0 and 13 lie outside the
// known range.
TEST(EnvelopeAttrs, SetRefusesBadValues)
{
   DataTransformAttrs *set = DataTransformAttrs_Create(2);
   // Stored as a string, yet the first case tries the same name with type 12: a name that exists
   // is refused whatever the new type is.
   SetString(set, "norvane.iv", "x");
   uint64_t eight = 8;
   struct Case {
      const char *name;
      uint32_t type;
      const void *data;
      uint64_t size;
      const char *want;
   } cases[] = {
      {"norvane.iv", 12, "y", 1, "The attribute name 'norvane.iv' already exists.\n"},
      {"n3", 3, &eight, 8,
       "The attribute 'n3' has a size that is invalid for its data type.\n"},
      {"s", 11, "abc", 3, "The attribute 's' has a size that is invalid for its data type.\n"},
      {"t", 13, "a", 1, "The attribute 't' is of an unknown type (13).\n"},
      {"z", 0, nullptr, 0, "The attribute 'z' is of an unknown type (0).\n"},
      {"d", 11, nullptr, 0,
       "The attribute 'd' has a NULL data pointer when it must not be.\n"},
      {"p", 12, nullptr, 4, "The attribute 'p' has a size that is invalid for its data type.\n"},
      {"q", 4, &eight, 0, "The attribute 'q' has a size that is invalid for its data type.\n"},
   };
   // Each case fails for one reason. The string "abc" with size 3 lacks its NUL, the int32 gets 8
   // bytes instead of 4, and null data with size 4 is reported as a size error, whereas a string
   // with null data and size 0 is reported for its pointer.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      MsgList *m = nullptr;
      EXPECT_FALSE(DataTransformAttrs_Set(set, c.name, c.type, 0, c.data, c.size, &m));
      EXPECT_EQ(Text(m), c.want);
   }
   DataTransformAttrs_Destroy(set);
}

// An attribute with flags 0 must be known by name and type, or the set is not understood; flag 1
// lets a reader pass over it. Names match without regard to case. The string-typed numVCPUs shows
// that a known name with another type does not count as known.
TEST(EnvelopeAttrs, MustUnderstand)
{
   int32_t four = 4;
   struct Case {
      const char *name;
      uint32_t type;
      uint32_t flags;
      bool understood;
   } cases[] = {
      {"norvane.contentType", 11, 0, true},
      {"NORVANE.CONTENTTYPE", 11, 0, true},
      {"vendor.private", 11, 0, false},
      {"vendor.private", 11, 1, true},
      {"norvane.monitor.numVCPUs", 11, 0, false},
      {"norvane.monitor.numVCPUs", 11, 1, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
      DataTransformAttrs *set = DataTransformAttrs_Create(2);
      MsgList *m = nullptr;
      ASSERT_TRUE(DataTransformAttrs_Set(set, c.name, c.type, c.flags, "ab", 3, &m));
      // A second, well-known attribute with flags 0 sits in each set. The result then depends on
      // the varied attribute, and one that is not understood is enough to fail the whole set.
      ASSERT_TRUE(DataTransformAttrs_Set(set, "norvane.monitor.machineType", 3, 0, &four, 4, &m));
      EXPECT_EQ(DataTransformAttrs_CheckMustUnderstand(set), c.understood);
      DataTransformAttrs_Destroy(set);
   }
}

// Set checks one value at a time; Validate checks what only the whole set can show. The cipher
// name, iv, key info and key hash belong together, and so do the wrapped key and its hash. Each
// broken rule adds its own message, so the "both rules" case gets the same text twice.
TEST(EnvelopeAttrs, Validate)
{
   struct Case {
      const char *what;
      std::vector<std::pair<const char *, uint32_t>> attrs;   /* name, type */
      std::string want;
   } cases[] = {
      {"plain", {{"norvane.contentType", 11}}, ""},
      {"wrong type", {{"norvane.keyHash", 11}},
       "One or more cryptographic attributes are problematic.\n"
       "The attribute 'norvane.keyHash' has a data type of 11 when it should be 12.\n"},
      {"encrypted", {{"norvane.cipherName", 11}, {"norvane.iv", 12}, {"norvane.keyInfo", 11},
                     {"norvane.keyHash", 12}}, ""},
      {"no key hash", {{"norvane.cipherName", 11}, {"norvane.iv", 12}, {"norvane.keyInfo", 11}},
       "One or more cryptographic attributes are problematic.\n"},
      {"half a wrapped key",
       {{"norvane.cipherName", 11}, {"norvane.iv", 12}, {"norvane.keyInfo", 11},
        {"norvane.keyHash", 12}, {"norvane.internal.key", 12}},
       "One or more cryptographic attributes are problematic.\n"},
      {"both rules", {{"norvane.cipherName", 11}, {"norvane.internal.key.hash", 12}},
       "One or more cryptographic attributes are problematic.\n"
       "One or more cryptographic attributes are problematic.\n"},
      {"key data without cipher", {{"norvane.key.data", 12}},
       "One or more cryptographic attributes are problematic.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      DataTransformAttrs *set = DataTransformAttrs_Create(2);
      for (auto &[name, type] : c.attrs) {
         MsgList *m = nullptr;
         // The value is the letter v and a NUL, two bytes that are valid both as a string and as
         // bytes, so one literal serves both types.
         ASSERT_TRUE(DataTransformAttrs_Set(set, name, type, 0, "v", 2, &m)) << Text(m);
      }
      MsgList *m = nullptr;
      // An empty expected text doubles as the expectation that Validate succeeds.
      EXPECT_EQ(DataTransformAttrs_Validate(set, &m), c.want.empty());
      EXPECT_EQ(Text(m), c.want);
      DataTransformAttrs_Destroy(set);
   }
   /* Empty values of known names. */
   DataTransformAttrs *set = DataTransformAttrs_Create(2);
   MsgList *m = nullptr;
   // Set accepts an empty string, whose size is 1 for the NUL, and bytes of size 0; Validate is
   // what refuses them for these names. The text is newest first, so the line about the crypto
   // attributes, printed first, was added after the checks of the single values.
   ASSERT_TRUE(DataTransformAttrs_Set(set, "norvane.contentType", 11, 0, "", 1, &m));
   ASSERT_TRUE(DataTransformAttrs_Set(set, "norvane.internal.key", 12, 0, nullptr, 0, &m));
   ASSERT_TRUE(DataTransformAttrs_Set(set, "norvane.internal.key.hash", 12, 0, "h", 1, &m));
   EXPECT_FALSE(DataTransformAttrs_Validate(set, &m));
   EXPECT_EQ(Text(m), "One or more cryptographic attributes are problematic.\n"
                      "The attribute 'norvane.internal.key' has a size that is invalid for its "
                      "data type.\n"
                      "The attribute 'norvane.contentType' is an empty string when it must not "
                      "be.\n");
   DataTransformAttrs_Destroy(set);
}

TEST(EnvelopeAttrs, Compression)
{
   DataTransformAttrs *set = DataTransformAttrs_Create(2);
   MsgList *m = nullptr;
   int five = 5;
   int ten = 10;
   int dflt = -1;
   // Neither refusal may leave a method behind, otherwise setting gzip with level 5 further down
   // would be reported as a conflict.
   EXPECT_FALSE(DataTransformEnvelope_SetCompression(set, "lzma", nullptr, &m));
   EXPECT_FALSE(DataTransformEnvelope_SetCompression(set, "gzip", &ten, &m));
   EXPECT_EQ(Text(m), "The specified compression level (10) is invalid.\n"
                      "The 'lzma' compression method is unknown.\n");
   m = nullptr;
   ASSERT_TRUE(DataTransformEnvelope_SetCompression(set, "gzip", &five, &m));
   // Repeating the same method and level succeeds. Level -1 asks for plain gzip, which differs
   // from the stored "gzip(5)", because the level is part of the stored method text.
   EXPECT_TRUE(DataTransformEnvelope_SetCompression(set, "gzip", &five, &m));
   EXPECT_FALSE(DataTransformEnvelope_SetCompression(set, "gzip", &dflt, &m));
   EXPECT_EQ(Text(m), "The specified compression method 'gzip' differs from the established "
                      "method 'gzip(5)'.\n");
   const void *value = nullptr;
   ASSERT_TRUE(DataTransformAttrs_Get(set, "norvane.compressionMethod", nullptr, nullptr, &value,
                                      nullptr, nullptr));
   EXPECT_STREQ(static_cast<const char *>(value), "gzip(5)");
   m = nullptr;
   // A null stream also counts as established, so the second call is refused although both pass
   // the same value.
   ASSERT_TRUE(DataTransformEnvelope_SetAadStream(set, nullptr, &m));
   EXPECT_FALSE(DataTransformEnvelope_SetAadStream(set, nullptr, &m));
   EXPECT_EQ(Text(m), "An AEAD cipher AAD has already been established.\n");
   DataTransformAttrs_Destroy(set);
}

class EnvelopeFiles : public testsupport::TempDirTest {
protected:
   /* The ids of ReadFile's messages, or "ok". */
   std::string Read(const std::string &bytes, uint32_t *version = nullptr)
   {
      // The file is rewritten on each call, so no case sees bytes of the one before it.
      testsupport::WriteAll(Path("env"), bytes);
      uint32_t v = 99;
      MsgList *m = nullptr;
      DataTransformAttrs *set = DataTransformEnvelope_ReadFile(Path("env").c_str(), 0, &v, &m);
      if (version != nullptr) {
         *version = v;
      }
      DataTransformAttrs_Destroy(set);
      return set != nullptr ? "ok" : Text(m);
   }
};

TEST_F(EnvelopeFiles, HeadersThatAreNotEnvelopes)
{
   const std::string notEnvelope = "The source is not a valid envelope file.\n";
   std::string good = Header(3584, 2) + std::string(3584, '\0');
   std::string badName = good;
   badName[3] = 'x';
   std::string junkAfterName = good;
   // Offset 300 lies in the zero padding between the name and the numbers at 504; that padding
   // must be zero.
   junkAfterName[300] = 1;
   std::string junkAfterEnd = good;
   // The area begins at 512 with its end record, so this byte comes after the end, where only
   // zeros are accepted.
   junkAfterEnd[512 + 100] = 1;
   std::string unknownType = good;
   // This is the type byte of the first record. The type is refused before a name is known, which
   // is why the message says '<unknown>'.
   unknownType[512] = 13;
   // One bytes record whose name runs up to the NUL in the last byte, leaving no room for a length
   // or an end record.
   std::string noEnd = Header(3584, 2) + std::string(3584, '\x0c');
   noEnd.back() = '\0';
   // The byte 0xff cannot occur in UTF-8; apart from its name, the record is a well-formed string
   // attribute.
   std::string badUtf8 = Header(3584, 2) + std::string("\x0b\0\0\0n\xff\0v\0", 9);
   badUtf8.resize(4096, '\0');
   struct Case {
      const char *what;
      std::string bytes;
      std::string want;
   } cases[] = {
      {"good", good, "ok"},
      {"version 1", Header(3584, 1) + std::string(3584, '\0'), "ok"},
      {"version 3", Header(3584, 3) + std::string(3584, '\0'),
       "The envelope version (3) is newer than this implementation (2) can support.\n"},
      {"area 4096", Header(4096, 2) + std::string(4096, '\0'), notEnvelope},
      {"area too large", Header(0x100000 + 3584, 2), notEnvelope},
      {"short area", Header(3584, 2) + std::string(100, '\0'), notEnvelope},
      {"short header", good.substr(0, 300), notEnvelope},
      {"another name", badName, notEnvelope},
      {"bytes after the name", junkAfterName, notEnvelope},
      {"bytes after the end record", junkAfterEnd, notEnvelope},
      {"unknown type", unknownType,
       "The attribute '<unknown>' is of an unknown type (13).\n"},
      {"no end record", noEnd, notEnvelope},
      {"name not UTF-8", badUtf8, "String data is not UTF8 encoded.\n"},
      {"invalid crypto attributes",
       [] {
          // A correct record for norvane.iv with a one-byte value: 0x01 and the seven zeros after
          // it form the 64-bit length. It parses, but an iv without its companions fails the check
          // of the whole set, so ReadFile validates what it has parsed.
          std::string s = Header(3584, 2) + std::string("\x0c\0\0\0norvane.iv\0\x01", 16) +
                          std::string(7, '\0') + "v";
          s.resize(4096, '\0');
          return s;
       }(),
       "One or more cryptographic attributes are problematic.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Read(c.bytes), c.want);
   }
   // The version is reported even when the envelope is refused for being too new, so a caller can
   // name it.
   uint32_t version = 0;
   Read(Header(3584, 3) + std::string(3584, '\0'), &version);
   EXPECT_EQ(version, 3u);
}

// The envelope sits behind 4096 foreign bytes and in front of a payload. ReadFile must find it at
// the offset and take the area size from the header, not from the length of the file.
TEST_F(EnvelopeFiles, ReadFileAtOffsetRoundTrips)
{
   DataTransformAttrs *set = DataTransformAttrs_Create(2);
   SetString(set, "norvane.contentType", "norvane.basalt.dump");
   SetString(set, "vendor.note", std::string(5000, 'n').c_str());   /* a two-block area */
   MsgList *m = nullptr;
   ASSERT_TRUE(DataTransformAttrs_Set(set, "norvane.keyHash", 12, 1, nullptr, 0, &m));
   std::string bytes = Serialized(set);
   // The 5000-byte note does not fit one block, so header and area grow to two: 512 + 7680 = 8192.
   EXPECT_EQ(bytes.size(), 8192u);
   testsupport::WriteAll(Path("env"), std::string(4096, 'x') + bytes + "payload");
   uint32_t version = 0;
   /* The empty key hash is refused by Validate, not by the parser. */
   DataTransformAttrs *back = DataTransformEnvelope_ReadFile(Path("env").c_str(), 4096, &version,
                                                             &m);
   EXPECT_EQ(back, nullptr);
   EXPECT_EQ(Ids(m), "msg.e.invalidCryptoAttributes msg.e.dataSizeMismatch");
   m = nullptr;
   DataTransformAttrs *parsed = DataTransformAttrs_Create(2);
   // The parser takes the area alone, so the 512 header bytes are skipped. It accepts the empty
   // key hash that made ReadFile fail, and keeps its flag, since the bytes come out the same.
   ASSERT_TRUE(DataTransformEnvelope_ParseAttributes(
      reinterpret_cast<const uint8_t *>(bytes.data()) + 512, bytes.size() - 512, parsed, &m))
      << Text(m);
   EXPECT_EQ(Serialized(parsed), bytes);
   DataTransformAttrs_Destroy(parsed);
   // With the empty hash removed, the same layout is read back through ReadFile, validation
   // included.
   DataTransformAttrs_Remove(set, "norvane.keyHash", &m);
   testsupport::WriteAll(Path("env"), std::string(4096, 'x') + Serialized(set) + "payload");
   back = DataTransformEnvelope_ReadFile(Path("env").c_str(), 4096, &version, &m);
   ASSERT_NE(back, nullptr) << Text(m);
   EXPECT_EQ(version, 2u);
   EXPECT_EQ(Serialized(back), Serialized(set));
   DataTransformAttrs_Destroy(back);
   DataTransformAttrs_Destroy(set);
}

}  // namespace
