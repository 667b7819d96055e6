/*
 * The codec on its own: every request of the schema made of plain
 * parameters packs and unpacks to its arguments, a field record survives
 * the trip, and bytes that are cut short, too many or of no message are
 * refused with an error.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zestro/zestroFields.h"
#include "zestro/zestroSchema.h"
#include "zestroTransport/zestroCodec.h"
#include "zestroTransport/zestroTransport.h"

namespace {

/* A request of the schema whose fields are 1..n plain values, as the
 * codec sees it. */
struct Request {
   std::string name;
   std::vector<ZestroCodecParam> params;
   // The view borrows: its pointers lead into this Request's name and params. Keep the Request
   // alive and unchanged while the view is in use, since growing params or assigning name would
   // leave them dangling.
   ZestroCodecRequest View() const
   {
      return ZestroCodecRequest{name.c_str(), (uint32_t)params.size(), params.data()};
   }
};

// Translates a protobuf-c field type into the codec's kind. On false, *kind is left as it was, so
// callers must look at the result first.
bool KindOf(const ProtobufCFieldDescriptor &fd, uint8_t *kind)
{
   // protobuf-c sets quantifier_offset on an optional field that has a separate has-flag or a
   // oneof case member. Such a field is more than a bare value and is turned down; an optional
   // string has its presence in its pointer, keeps offset 0 and passes.
   if (fd.label == PROTOBUF_C_LABEL_REPEATED ||
       (fd.label == PROTOBUF_C_LABEL_OPTIONAL && fd.quantifier_offset != 0)) {
      return false;
   }
   switch (fd.type) {
   case PROTOBUF_C_TYPE_BOOL:
      *kind = ZESTRO_CODEC_KIND_BOOL;
      return true;
   case PROTOBUF_C_TYPE_INT32:
      *kind = ZESTRO_CODEC_KIND_INT32;
      return true;
   case PROTOBUF_C_TYPE_INT64:
      *kind = ZESTRO_CODEC_KIND_INT64;
      return true;
   case PROTOBUF_C_TYPE_DOUBLE:
      *kind = ZESTRO_CODEC_KIND_DOUBLE;
      return true;
   case PROTOBUF_C_TYPE_STRING:
      *kind = ZESTRO_CODEC_KIND_STRING;
      return true;
   case PROTOBUF_C_TYPE_BYTES:
      *kind = ZESTRO_CODEC_KIND_BYTES;
      return true;
   default:
      return false;
   }
}

// Walks the schema table in order and keeps a message only when it has fields and KindOf accepts
// each one. The tests therefore follow the schema as it grows, and requests[0] is the first plain
// message in the table.
std::vector<Request> PlainRequests()
{
   std::vector<Request> out;
   for (uint32_t i = 0; i < ZestroSchemaMessageCount; i++) {
      const ProtobufCMessageDescriptor *desc = ZestroSchemaMessages[i];
      Request r{desc->name, {}};
      // A message without fields would pack to no bytes, and the round trip needs at least one
      // byte to cut off.
      bool plain = desc->n_fields > 0;
      for (uint32_t k = 0; plain && k < desc->n_fields; k++) {
         // The lookup is by field number, not by index, so the numbers must run 1..n without a
         // gap. With fields 1 and 3, n_fields is 2, the lookup of 2 gives null and the message is
         // left out.
         const ProtobufCFieldDescriptor *fd = protobuf_c_message_descriptor_get_field(desc, k + 1);
         uint8_t kind = 0;
         plain = fd != nullptr && KindOf(*fd, &kind);
         // Pushed before the loop condition looks at plain, so the last entry may be an unfit one;
         // the whole Request is then dropped below.
         r.params.push_back(ZestroCodecParam{fd != nullptr ? fd->name : "", kind});
      }
      if (plain) {
         out.push_back(r);
      }
   }
   return out;
}

// The zero and the bytes above 0x7f would show a codec that handled bytes as text.
const uint8_t kBlob[] = {0, 1, 2, 0xfe, 0xff};

/* Arguments that differ per parameter, so that a swap shows. */
std::vector<ZestroCodecArg> ArgsFor(const Request &r, std::vector<std::string> *texts)
{
   std::vector<ZestroCodecArg> args(r.params.size());
   // Sized once before the loop: the arguments take c_str() pointers into these strings, and a
   // vector that grew later would move them. The caller must keep texts unchanged for as long as
   // it uses the arguments.
   texts->resize(r.params.size());
   for (size_t i = 0; i < r.params.size(); i++) {
      memset(&args[i], 0, sizeof args[i]);
      switch (r.params[i].kind) {
      case ZESTRO_CODEC_KIND_BOOL:
         args[i].flag = i % 2 == 0;
         break;
      case ZESTRO_CODEC_KIND_INT32:
         // Negative on purpose, since protobuf sign-extends a negative int32 to 64 bits on the
         // wire. Parameter 0 gets -7, parameter 2 gets -9.
         args[i].i32 = -7 - (int32_t)i;
         break;
      case ZESTRO_CODEC_KIND_INT64:
         // Bit 40 is lost if the value passes through 32 bits anywhere, while the low bits still
         // tell the parameters apart.
         args[i].i64 = (int64_t)1 << 40 | (int64_t)i;
         break;
      case ZESTRO_CODEC_KIND_DOUBLE:
         // Halves are exact in binary, so the doubles can be compared with plain equality.
         args[i].real = 0.5 + (double)i;
         break;
      case ZESTRO_CODEC_KIND_STRING:
         (*texts)[i] = "text " + std::to_string(i);
         args[i].text = (*texts)[i].c_str();
         break;
      case ZESTRO_CODEC_KIND_BYTES:
         // Lengths cycle through 1 to 5 and are never 0: parameter 4 gets all five bytes,
         // parameter 5 starts again with one.
         args[i].blob = ZestroBlob{kBlob, 1 + i % sizeof kBlob};
         break;
      }
   }
   return args;
}

// Compares just the member that kind selects, because the others carry no value for that
// parameter. A failed ASSERT in here leaves this helper, not the test that called it.
void ExpectSameArg(uint8_t kind, const ZestroCodecArg &a, const ZestroCodecArg &b)
{
   switch (kind) {
   case ZESTRO_CODEC_KIND_BOOL:
      EXPECT_EQ(ZestroCodec_ArgFlag(&a), ZestroCodec_ArgFlag(&b));
      break;
   case ZESTRO_CODEC_KIND_INT32:
      EXPECT_EQ(a.i32, b.i32);
      break;
   case ZESTRO_CODEC_KIND_INT64:
      EXPECT_EQ(a.i64, b.i64);
      break;
   case ZESTRO_CODEC_KIND_DOUBLE:
      EXPECT_EQ(a.real, b.real);
      break;
   case ZESTRO_CODEC_KIND_STRING:
      EXPECT_STREQ(a.text, b.text);
      break;
   case ZESTRO_CODEC_KIND_BYTES:
      // Must hold before the memcmp, which reads a's length from both blobs.
      ASSERT_EQ(a.blob.length, b.blob.length);
      EXPECT_EQ(0, memcmp(a.blob.data, b.blob.data, (size_t)a.blob.length));
      break;
   }
}

// Packs each request by two routes, unpacks it, packs the result again and expects the same bytes
// throughout. Comparing bytes as well as arguments also catches a value that is changed the same
// way in both directions.
TEST(CodecTest, EveryPlainRequestRoundTrips)
{
   std::vector<Request> requests = PlainRequests();
   // Keeps the loop from passing on an empty or nearly empty list, should KindOf start to turn
   // down what it should accept.
   ASSERT_GT(requests.size(), 20u);
   for (const Request &r : requests) {
      SCOPED_TRACE(r.name);
      ZestroCodecRequest view = r.View();
      std::vector<std::string> texts;
      std::vector<ZestroCodecArg> args = ArgsFor(r, &texts);
      uint8_t *bytes = nullptr;
      size_t length = 0;
      ASSERT_EQ(ZESTRO_CODEC_OK, ZestroCodec_PackRequest(&view, args.data(), &bytes, &length));
      // RequestSize must agree with the packer to the byte, because PackRequestAt takes a room of
      // exactly that size and refuses one that is larger.
      ASSERT_EQ(length, ZestroCodec_RequestSize(&view, args.data()));
      std::vector<uint8_t> at(length);
      EXPECT_EQ(ZESTRO_CODEC_OK, ZestroCodec_PackRequestAt(&view, args.data(), at.data(), length));
      EXPECT_EQ(0, memcmp(at.data(), bytes, length));

      std::vector<ZestroCodecArg> back(args.size());
      void *message = nullptr;
      ASSERT_EQ(ZESTRO_CODEC_OK,
                ZestroCodec_UnpackRequest(&view, length, bytes, back.data(), &message));
      for (size_t i = 0; i < args.size(); i++) {
         ExpectSameArg(r.params[i].kind, args[i], back[i]);
      }
      uint8_t *again = nullptr;
      size_t againLength = 0;
      ASSERT_EQ(ZESTRO_CODEC_OK, ZestroCodec_PackRequest(&view, back.data(), &again, &againLength));
      ASSERT_EQ(length, againLength);
      EXPECT_EQ(0, memcmp(bytes, again, length));
      // Released after the last read of back, which was the second pack; the unpacked arguments
      // and this message came from the same call.
      ZestroCodec_FreeRequest(message);

      /* The last byte always belongs to the last field: without it the
       * request does not decode. */
      ASSERT_GT(length, 0u);
      // message still holds the pointer freed above. The null expected below shows that a failed
      // unpack overwrites it, so a caller cannot free a stale one.
      EXPECT_EQ(ZESTRO_CODEC_UNDECODABLE,
                ZestroCodec_UnpackRequest(&view, length - 1, bytes, back.data(), &message));
      EXPECT_EQ(nullptr, message);
      free(again);
      free(bytes);
   }
}

TEST(CodecTest, RequestsRefusedWithAnError)
{
   std::vector<Request> requests = PlainRequests();
   ASSERT_FALSE(requests.empty());
   ZestroCodecRequest view = requests[0].View();
   std::vector<ZestroCodecArg> args(requests[0].params.size());
   const uint8_t small[4] = {0x08, 0x01, 0x08, 0x02};
   // Starts as a non-null pointer, so the null expected after the first refusal must have been
   // written by the call.
   void *message = &args;

   /* More than a frame carries: refused before a byte is read. */
   EXPECT_EQ(ZESTRO_CODEC_TOO_LARGE,
             ZestroCodec_UnpackRequest(&view, ZESTRO_TRANSPORT_MAX_PAYLOAD + 1, small,
                                       args.data(), &message));
   EXPECT_EQ(nullptr, message);

   /* A tag with no value, and a length running past the end. */
   const uint8_t tagOnly[1] = {0x08};
   // The second byte announces 127 bytes while a single one follows.
   const uint8_t pastEnd[3] = {0x0a, 0x7f, 'x'};
   for (const auto &bytes : {std::string((const char *)tagOnly, 1),
                             std::string((const char *)pastEnd, 3)}) {
      EXPECT_EQ(ZESTRO_CODEC_UNDECODABLE,
                ZestroCodec_UnpackRequest(&view, bytes.size(), (const uint8_t *)bytes.data(),
                                          args.data(), &message));
   }

   /* A message the schema does not have. */
   ZestroCodecRequest none{"NoSuchObject_NoSuchMethod", 0, nullptr};
   uint8_t *bytes = nullptr;
   // A value other than 0, so that the 0 expected below shows the failed pack resetting it.
   size_t length = 7;
   EXPECT_EQ(ZESTRO_CODEC_UNKNOWN_MESSAGE, ZestroCodec_PackRequest(&none, nullptr, &bytes, &length));
   EXPECT_EQ(nullptr, bytes);
   EXPECT_EQ(0u, length);
   EXPECT_EQ(0u, ZestroCodec_RequestSize(&none, nullptr));
   EXPECT_EQ(ZESTRO_CODEC_UNKNOWN_MESSAGE,
             ZestroCodec_UnpackRequest(&none, sizeof small, small, nullptr, &message));

   /* A room of the wrong size is zeroed, never left with old bytes. */
   std::vector<std::string> texts;
   std::vector<ZestroCodecArg> filled = ArgsFor(requests[0], &texts);
   size_t size = ZestroCodec_RequestSize(&view, filled.data());
   // One byte more than needed: the data would fit, yet the call wants the exact size. The 0xaa
   // filling makes untouched bytes visible, including the extra one at the end.
   std::vector<uint8_t> room(size + 1, 0xaa);
   EXPECT_EQ(ZESTRO_CODEC_SIZE_MISMATCH,
             ZestroCodec_PackRequestAt(&view, filled.data(), room.data(), room.size()));
   EXPECT_EQ(std::vector<uint8_t>(size + 1, 0), room);
   EXPECT_STRNE("", ZestroCodec_Err2String(ZESTRO_CODEC_TOO_LARGE));
}

/* A client record of the schema: a repeated record of text, number,
 * bytes and flag, then two numbers. */
const ZestroCodecFieldLayout kVariableFields[] = {
   {1, ZESTRO_CODEC_KIND_STRING, false, offsetof(EfiVars_EfiVariable, name), 0, nullptr, "name"},
   {2, ZESTRO_CODEC_KIND_INT32, false, offsetof(EfiVars_EfiVariable, attributes), 0, nullptr,
    "attributes"},
   {3, ZESTRO_CODEC_KIND_BYTES, false, offsetof(EfiVars_EfiVariable, data),
    offsetof(EfiVars_EfiVariable, dataLength), nullptr, "data"},
   {4, ZESTRO_CODEC_KIND_BOOL, false, offsetof(EfiVars_EfiVariable, readOnly), 0, nullptr,
    "readOnly"},
};
// The count of 4 has to follow the rows of kVariableFields. The last member is null here, where
// kStore names its destroy function: these records are elements of a store and are not handed out
// on their own.
const ZestroCodecRecordLayout kVariable = {"EfiVars.EfiVariable", sizeof(EfiVars_EfiVariable), 4,
                                           kVariableFields, nullptr};
// The repeated store row names a second offset for its element count and the layout of one
// element, so kVariable has to be defined first. The two numbers need neither and pass 0 and null.
const ZestroCodecFieldLayout kStoreFields[] = {
   {1, ZESTRO_CODEC_KIND_RECORD, true, offsetof(ZestroClientFieldsEfiVars, store),
    offsetof(ZestroClientFieldsEfiVars, storeCount), &kVariable, "store"},
   {2, ZESTRO_CODEC_KIND_INT32, false, offsetof(ZestroClientFieldsEfiVars, variableStoreSize), 0,
    nullptr, "variableStoreSize"},
   {3, ZESTRO_CODEC_KIND_INT32, false, offsetof(ZestroClientFieldsEfiVars, variableStoreFree), 0,
    nullptr, "variableStoreFree"},
};
const ZestroCodecRecordLayout kStore = {"EfiVars", sizeof(ZestroClientFieldsEfiVars), 3,
                                        kStoreFields, ZestroClientFieldsEfiVars_Destroy};

TEST(CodecTest, FieldRecordRoundTripsAndBadBytesAreRefused)
{
   uint8_t data[] = {0xde, 0xad, 0x00, 0xbe, 0xef};
   EfiVars_EfiVariable vars[2] = {};
   // The casts only satisfy the char * member. vars and store live on the stack and point at
   // literals, so they may be packed but must not be passed to the destroy function.
   vars[0].name = (char *)"Boot0001";
   vars[0].attributes = 7;
   vars[0].data = data;
   vars[0].dataLength = sizeof data;
   vars[0].readOnly = true;
   vars[1].name = (char *)"Timeout";
   ZestroClientFieldsEfiVars store = {};
   store.store = vars;
   store.storeCount = 2;
   store.variableStoreSize = 65536;
   store.variableStoreFree = -1;

   uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_EQ(ZESTRO_CODEC_OK, ZestroCodec_PackFields(&kStore, &store, &bytes, &length));
   ASSERT_GT(length, 0u);
   void *record = nullptr;
   ASSERT_EQ(ZESTRO_CODEC_OK, ZestroCodec_UnpackFields(&kStore, length, bytes, &record));
   auto *back = static_cast<ZestroClientFieldsEfiVars *>(record);
   EXPECT_EQ(ZestroClientFieldsEfiVars_Destroy, back->destroy);
   ASSERT_EQ(2u, back->storeCount);
   EXPECT_STREQ("Boot0001", back->store[0].name);
   EXPECT_EQ(7, back->store[0].attributes);
   ASSERT_EQ(sizeof data, back->store[0].dataLength);
   EXPECT_EQ(0, memcmp(data, back->store[0].data, sizeof data));
   EXPECT_TRUE(back->store[0].readOnly);
   EXPECT_STREQ("Timeout", back->store[1].name);
   // The second variable was packed without data, and absent bytes come back as a null pointer.
   EXPECT_EQ(nullptr, back->store[1].data);
   EXPECT_EQ(65536, back->variableStoreSize);
   EXPECT_EQ(-1, back->variableStoreFree);
   uint8_t *again = nullptr;
   size_t againLength = 0;
   ASSERT_EQ(ZESTRO_CODEC_OK, ZestroCodec_PackFields(&kStore, back, &again, &againLength));
   ASSERT_EQ(length, againLength);
   EXPECT_EQ(0, memcmp(bytes, again, length));
   back->destroy(back);
   free(again);

   /* Cut short, too many, or nothing at all. */
   record = &store;
   // The last field packed is -1, a varint of several bytes, so one byte less leaves it
   // unfinished.
   EXPECT_EQ(ZESTRO_CODEC_UNDECODABLE, ZestroCodec_UnpackFields(&kStore, length - 1, bytes, &record));
   EXPECT_EQ(nullptr, record);
   EXPECT_EQ(ZESTRO_CODEC_TOO_LARGE,
             ZestroCodec_UnpackFields(&kStore, ZESTRO_TRANSPORT_MAX_PAYLOAD + 1, bytes, &record));
   EXPECT_EQ(nullptr, record);
   // No bytes is a valid encoding in which each field has its default, so this succeeds and yields
   // a zeroed record that the caller must still destroy.
   ASSERT_EQ(ZESTRO_CODEC_OK, ZestroCodec_UnpackFields(&kStore, 0, nullptr, &record));
   auto *empty = static_cast<ZestroClientFieldsEfiVars *>(record);
   EXPECT_EQ(0u, empty->storeCount);
   EXPECT_EQ(0, empty->variableStoreSize);
   empty->destroy(empty);
   free(bytes);
}

}  // namespace
