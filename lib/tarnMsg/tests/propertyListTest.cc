// Typed property lists: accessors, sensitive values, the handle hook, the
// serialised form against the independent encoder, deserialisation failures.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnMsg/tarnSharedInt.h"
#include "tarnMsg/tests/tarnMsgTestUtil.h"
#include "log/tests/logCapture.h"

using castwelltest::FromHex;
using castwelltest::Hex;
using castwelltest::Wire;

namespace {

struct List {
   TarnPropertyList l;
   List() { TarnPropertyList_Initialize(&l); }
   ~List() { TarnPropertyList_FreeAllProperties(&l); }
   TarnPropertyList *operator&() { return &l; }
};

std::string Serialize(TarnPropertyList *list, bool dirtyOnly, TarnError *err = nullptr)
{
   size_t size = 99;
   char *buffer = nullptr;
   TarnError e = TarnPropertyList_Serialize(list, dirtyOnly, &size, &buffer);
   if (err != nullptr) {
      *err = e;
   }
   if (e != TARN_OK) {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(size, 0u);
      return "";
   }
   std::string out(buffer, size);
   free(buffer);
   return out;
}

std::vector<TarnHandle> released;
void RecordRelease(TarnHandle h)
{
   released.push_back(h);
}

}  // namespace

TEST(TarnPropertyList, AccessorsAndTypes)
{
   List list;
   EXPECT_TRUE(TarnPropertyList_Empty(&list));
   EXPECT_EQ(TarnPropertyList_NumItems(nullptr), 0);
   EXPECT_TRUE(TarnPropertyList_Empty(nullptr));

   ASSERT_EQ(TarnPropertyList_SetString(&list, 1, "one"), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetInteger(&list, 2, -5), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetInt64(&list, 3, INT64_MIN), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetBlob(&list, 4, 3, (const uint8_t *)"a\0b"), TARN_OK);
   int marker = 0;
   ASSERT_EQ(TarnPropertyList_SetPointer(&list, 5, &marker), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetBool(&list, 6, true), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetInteger(&list, 2, 8), TARN_OK);   // replaces
   EXPECT_EQ(TarnPropertyList_NumItems(&list), 6);

   int32_t i = 0;
   EXPECT_EQ(TarnPropertyList_GetInteger(&list, 2, 0, &i), TARN_OK);
   EXPECT_EQ(i, 8);
   EXPECT_EQ(TarnPropertyList_GetInteger(&list, 1, 0, &i), TARN_E_TYPE_MISMATCH);
   EXPECT_EQ(TarnPropertyList_GetInteger(&list, 99, 0, &i), TARN_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(TarnPropertyList_GetInteger(&list, 2, 0, nullptr), TARN_E_INVALID_ARG);
   EXPECT_EQ(TarnPropertyList_GetInteger(nullptr, 2, 0, &i), TARN_E_INVALID_ARG);
   EXPECT_EQ(TarnPropertyList_SetInteger(&list, 1, 3), TARN_E_TYPE_MISMATCH);
   char *s = nullptr;
   EXPECT_EQ(TarnPropertyList_GetString(&list, 1, 0, &s), TARN_OK);
   EXPECT_STREQ(s, "one");
   free(s);
   int64_t l = 0;
   EXPECT_EQ(TarnPropertyList_GetInt64(&list, 3, 0, &l), TARN_OK);
   EXPECT_EQ(l, INT64_MIN);
   int size = 0;
   uint8_t *bytes = nullptr;
   EXPECT_EQ(TarnPropertyList_GetBlob(&list, 4, 0, &size, &bytes), TARN_OK);
   EXPECT_EQ(std::string((char *)bytes, size), std::string("a\0b", 3));
   free(bytes);
   void *ptr = nullptr;
   EXPECT_EQ(TarnPropertyList_GetPointer(&list, 5, 0, &ptr), TARN_OK);
   EXPECT_EQ(ptr, &marker);
   bool b = false;
   EXPECT_EQ(TarnPropertyList_GetBool(&list, 6, 0, &b), TARN_OK);
   EXPECT_TRUE(b);
   EXPECT_TRUE(TarnPropertyList_PropertyExists(&list, 4, TARN_PROPERTYTYPE_BLOB));
   EXPECT_TRUE(TarnPropertyList_PropertyExists(&list, 4, TARN_PROPERTYTYPE_ANY));
   EXPECT_FALSE(TarnPropertyList_PropertyExists(&list, 4, TARN_PROPERTYTYPE_STRING));
   EXPECT_FALSE(TarnPropertyList_PropertyExists(&list, 7, TARN_PROPERTYTYPE_ANY));

   // An empty blob reads back as nothing.
   ASSERT_EQ(TarnPropertyList_SetBlob(&list, 4, 0, nullptr), TARN_OK);
   EXPECT_EQ(TarnPropertyList_GetBlob(&list, 4, 0, &size, &bytes), TARN_OK);
   EXPECT_EQ(size, 0);
   EXPECT_EQ(bytes, nullptr);

   // Duplicate ids are told apart by index.
   TarnPropertyValue *p = nullptr;
   ASSERT_EQ(TarnPropertyList_AppendProperty(&list, 2, TARN_PROPERTYTYPE_INTEGER, &p), TARN_OK);
   p->value.intValue = 77;
   EXPECT_EQ(TarnPropertyList_GetInteger(&list, 2, 1, &i), TARN_OK);
   EXPECT_EQ(i, 77);
   EXPECT_EQ(TarnPropertyList_GetInteger(&list, 2, 2, &i), TARN_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(TarnPropertyList_FindProperty(&list, 9, TARN_PROPERTYTYPE_BOOL, 0, true, &p),
             TARN_OK);
   EXPECT_EQ(p->type, TARN_PROPERTYTYPE_BOOL);
   EXPECT_TRUE(p->dirty);
   EXPECT_EQ(TarnPropertyList_NumItems(&list), 8);
}

TEST(TarnPropertyList, SensitiveValuesAreWiped)
{
   List list;
   ASSERT_EQ(TarnPropertyList_SetStringSensitive(&list, 1, "secret"), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetString(&list, 1, "next"), TARN_OK);
   TarnPropertyValue *p = nullptr;
   ASSERT_EQ(TarnPropertyList_FindProperty(&list, 1, TARN_PROPERTYTYPE_STRING, 0, false, &p),
             TARN_OK);
   EXPECT_TRUE(p->sensitive);
   EXPECT_STREQ(p->value.strValue, "next");
   ASSERT_EQ(TarnPropertyList_SetBlobSensitive(&list, 2, 2, (const uint8_t *)"pw"), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetInteger(&list, 3, 1), TARN_OK);
   TarnPropertyList_MarkAllSensitive(&list);
   ASSERT_EQ(TarnPropertyList_FindProperty(&list, 3, TARN_PROPERTYTYPE_INTEGER, 0, false, &p),
             TARN_OK);
   EXPECT_TRUE(p->sensitive);

   // The wipe the setters and the free run first, on values that stay ours.
   char text[] = "secret";
   uint8_t blob[] = {1, 2, 3, 4};
   TarnPropertyValue s = {};
   s.type = TARN_PROPERTYTYPE_STRING;
   s.value.strValue = text;
   TarnPropertyWipeValue(&s);
   EXPECT_STREQ(text, "secret");   // not sensitive
   s.sensitive = true;
   TarnPropertyWipeValue(&s);
   EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, '\0'));
   TarnPropertyValue b = {};
   b.type = TARN_PROPERTYTYPE_BLOB;
   b.value.blobValue = blob;
   b.blobLength = 3;
   b.sensitive = true;
   TarnPropertyWipeValue(&b);
   EXPECT_EQ(Hex(blob, sizeof blob), "00000004");
}

TEST(TarnPropertyList, HandleEntriesGoThroughTheReleaseHook)
{
   released.clear();
   {
      List list;
      TarnPropertyValue *p = nullptr;
      ASSERT_EQ(TarnPropertyList_AppendProperty(&list, 1, TARN_PROPERTYTYPE_HANDLE, &p), TARN_OK);
      p->value.handleValue = 17;
      TarnPropertyList_FreeAllProperties(&list);   // the default does nothing
      EXPECT_TRUE(released.empty());
      EXPECT_EQ(TarnPropertyList_SetHandleReleaseHook(RecordRelease), nullptr);
      ASSERT_EQ(TarnPropertyList_AppendProperty(&list, 1, TARN_PROPERTYTYPE_HANDLE, &p), TARN_OK);
      p->value.handleValue = 18;
      ASSERT_EQ(TarnPropertyList_AppendProperty(&list, 2, TARN_PROPERTYTYPE_HANDLE, &p), TARN_OK);
      ASSERT_EQ(TarnPropertyList_SetInteger(&list, 3, 19), TARN_OK);
   }
   // Only the entry that holds a handle releases one.
   EXPECT_EQ(released, std::vector<TarnHandle>{18});
   EXPECT_EQ(TarnPropertyList_SetHandleReleaseHook(nullptr), RecordRelease);
   TarnPropertyList_FreeAllProperties(nullptr);
}

TEST(TarnPropertyList, SerialisedFormMatchesTheIndependentEncoder)
{
   List list;
   ASSERT_EQ(TarnPropertyList_SetInteger(&list, 3, 7), TARN_OK);
   EXPECT_EQ(Hex(Serialize(&list, false)), "03000000010000000400000007000000");

   ASSERT_EQ(TarnPropertyList_SetString(&list, 4526, "name é"), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetBool(&list, -2, true), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetInt64(&list, 70000, -1234567890123ll), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetBlob(&list, 6, 3, (const uint8_t *)"\x00\xffz"), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetInteger(&list, 8, INT32_MIN), TARN_OK);
   std::vector<std::string> all = {"props", "i:3:7", "s:4526:name é", "b:-2:1",
                                   "l:70000:-1234567890123", "x:6:00ff7a",
                                   "i:8:" + std::to_string(INT32_MIN)};
   std::string bytes = Serialize(&list, false);
   EXPECT_EQ(Hex(bytes), Wire(all));

   // Dirty only: clean entries are skipped.
   for (TarnPropertyValue *p = list.l.properties; p != nullptr; p = p->next) {
      p->dirty = p->propertyID == 4526 || p->propertyID == 6;
   }
   EXPECT_EQ(Hex(Serialize(&list, true)), Wire({"props", "s:4526:name é", "x:6:00ff7a"}));
   EXPECT_EQ(Hex(Serialize(&list, false)), Wire(all));

   // And back: every type, in order, all dirty again.
   List back;
   ASSERT_EQ(TarnPropertyList_Deserialize(&back, bytes.data(), bytes.size(), 0), TARN_OK);
   EXPECT_EQ(TarnPropertyList_NumItems(&back), 6);
   EXPECT_EQ(Hex(Serialize(&back, true)), Hex(bytes));

   List empty;
   EXPECT_EQ(Serialize(&empty, false), "");
   size_t size = 0;
   char *buffer = nullptr;
   EXPECT_EQ(TarnPropertyList_Serialize(&empty, false, &size, &buffer), TARN_OK);
   free(buffer);
   size = 5;
   EXPECT_EQ(TarnPropertyList_Serialize(&empty, false, &size, nullptr), TARN_E_INVALID_ARG);
   EXPECT_EQ(size, 0u);
   EXPECT_EQ(TarnPropertyList_Serialize(nullptr, false, &size, &buffer), TARN_E_INVALID_ARG);
}

TEST(TarnPropertyList, SerialisationFailuresLeaveTheListAlone)
{
   logtest::Capture log("castwell");
   castwelltest::Attach(log);
   struct Case {
      const char *what;
      int32_t type;
      TarnError expected;
   };
   const Case cases[] = {
      {"handle", TARN_PROPERTYTYPE_HANDLE, TARN_E_UNRECOGNIZED_PROPERTY},
      {"pointer", TARN_PROPERTYTYPE_POINTER, TARN_E_INVALID_ARG},
      {"string without a value", TARN_PROPERTYTYPE_STRING, TARN_E_INVALID_ARG},
      {"blob without bytes", TARN_PROPERTYTYPE_BLOB, TARN_E_INVALID_ARG},
      {"type 9", 9, TARN_E_UNRECOGNIZED_PROPERTY},
   };
   for (const Case &c : cases) {
      List list;
      ASSERT_EQ(TarnPropertyList_SetInteger(&list, 1, 1), TARN_OK);
      TarnPropertyValue *p = nullptr;
      ASSERT_EQ(TarnPropertyList_AppendProperty(&list, 2, c.type, &p), TARN_OK);
      TarnError err = TARN_OK;
      Serialize(&list, false, &err);
      EXPECT_EQ(err, c.expected) << c.what;
      EXPECT_EQ(TarnPropertyList_NumItems(&list), 2) << c.what;
   }

   // A string that is not UTF-8 is reported after the whole pass.
   log.lines.clear();
   List list;
   ASSERT_EQ(TarnPropertyList_SetString(&list, 5, "\xff"), TARN_OK);
   TarnError err = TARN_OK;
   Serialize(&list, false, &err);
   EXPECT_EQ(err, TARN_E_INVALID_UTF8_STRING);
   ASSERT_EQ(log.lines.size(), 1u);
   EXPECT_EQ(log.lines[0].text,
             "TarnPropertyList_Serialize: attempted to send a non-UTF-8 string for property 5.\n");
}

TEST(TarnPropertyList, DeserialisationFailuresEmptyTheList)
{
   auto Record = [](int32_t id, int32_t type, int32_t length, const std::string &value) {
      std::string r(12, '\0');
      memcpy(&r[0], &id, 4);
      memcpy(&r[4], &type, 4);
      memcpy(&r[8], &length, 4);
      return r + value;
   };
   const std::string good = FromHex(Wire({"props", "i:1:5"}));
   struct Case {
      const char *what;
      std::string bytes;   // after one good record
      bool update;
      TarnError expected;
   };
   const std::vector<Case> cases = {
      {"length 0", Record(2, 1, 0, "abcd"), false, TARN_E_INVALID_SERIALIZED_DATA},
      {"negative length", Record(2, 1, -4, "abcd"), false, TARN_E_INVALID_SERIALIZED_DATA},
      {"value past the end", Record(2, 6, 5, "abcd"), false, TARN_E_INVALID_SERIALIZED_DATA},
      {"length near 2^31", Record(2, 6, INT32_MAX, "a"), false, TARN_E_INVALID_SERIALIZED_DATA},
      {"string without NUL", Record(2, 2, 2, "ab"), false, TARN_E_INVALID_SERIALIZED_DATA},
      {"integer of 3 bytes", Record(2, 1, 3, "abc"), false, TARN_E_INVALID_SERIALIZED_DATA},
      {"bool of 2 bytes", Record(2, 3, 2, "ab"), false, TARN_E_INVALID_SERIALIZED_DATA},
      {"int64 of 4 bytes", Record(2, 5, 4, "abcd"), false, TARN_E_INVALID_SERIALIZED_DATA},
      {"type clash", Record(1, 2, 2, std::string("a\0", 2)), true, TARN_E_TYPE_MISMATCH},
      {"handle", Record(2, 4, 4, "abcd"), false, TARN_E_UNRECOGNIZED_PROPERTY},
      {"handle in update mode", Record(2, 4, 4, "abcd"), true, TARN_E_UNRECOGNIZED_PROPERTY},
      {"pointer", Record(2, 7, 8, "abcdefgh"), false, TARN_E_INVALID_SERIALIZED_DATA},
      {"type 0", Record(1, 0, 4, "abcd"), true, TARN_E_UNRECOGNIZED_PROPERTY},
      {"type 8", Record(2, 8, 4, "abcd"), false, TARN_E_UNRECOGNIZED_PROPERTY},
      {"strict UTF-8", Record(2, 2, 2, std::string("\xff\0", 2)), false,
       TARN_E_INVALID_UTF8_STRING},
   };
   for (const Case &c : cases) {
      List list;
      ASSERT_EQ(TarnPropertyList_SetString(&list, 40, "held before"), TARN_OK);
      std::string bytes = good + c.bytes;
      TarnError got = c.update ? TarnPropertyList_DeserializeUpdate(&list, bytes.data(),
                                                                    bytes.size(), 0)
                               : TarnPropertyList_Deserialize(&list, bytes.data(), bytes.size(), 0);
      EXPECT_EQ(got, c.expected) << c.what;
      EXPECT_TRUE(TarnPropertyList_Empty(&list)) << c.what;
   }

   // Twelve bytes or fewer after the last record are ignored.
   for (size_t tail = 0; tail <= 12; tail++) {
      List list;
      std::string bytes = good + std::string(tail, '\x7f');
      EXPECT_EQ(TarnPropertyList_Deserialize(&list, bytes.data(), bytes.size(), 0), TARN_OK);
      EXPECT_EQ(TarnPropertyList_NumItems(&list), 1) << tail;
   }
   List list;
   EXPECT_EQ(TarnPropertyList_Deserialize(&list, good.data(), 0, 0), TARN_OK);
   EXPECT_EQ(TarnPropertyList_Deserialize(&list, nullptr, 4, 0), TARN_E_INVALID_ARG);
   EXPECT_EQ(TarnPropertyList_Deserialize(nullptr, good.data(), good.size(), 0),
             TARN_E_INVALID_ARG);
}

TEST(TarnPropertyList, DeserialisationUpdatesAndConvertsStrings)
{
   List list;
   ASSERT_EQ(TarnPropertyList_SetStringSensitive(&list, 1, "old"), TARN_OK);
   for (TarnPropertyValue *p = list.l.properties; p != nullptr; p = p->next) {
      p->dirty = false;
   }
   std::string bytes = FromHex(Wire({"props", "s:1:new", "i:2:4", "i:2:5"}));
   ASSERT_EQ(TarnPropertyList_DeserializeUpdate(&list, bytes.data(), bytes.size(), 0), TARN_OK);
   EXPECT_EQ(TarnPropertyList_NumItems(&list), 2);
   TarnPropertyValue *p = list.l.properties;
   EXPECT_STREQ(p->value.strValue, "new");
   EXPECT_TRUE(p->sensitive);   // kept, as is the dirty flag
   EXPECT_FALSE(p->dirty);
   EXPECT_EQ(p->next->value.intValue, 5);
   EXPECT_TRUE(p->next->dirty);
   ASSERT_EQ(TarnPropertyList_Deserialize(&list, bytes.data(), bytes.size(), 0), TARN_OK);
   EXPECT_EQ(TarnPropertyList_NumItems(&list), 5);

   std::string bad = FromHex("0300000002000000030000006aff00");
   struct Mode {
      int mode;
      const char *stored;
   };
   for (const Mode &m : {Mode{1, "j\\xFF"}, Mode{2, "j\xff"}}) {
      List l;
      ASSERT_EQ(TarnPropertyList_Deserialize(&l, bad.data(), bad.size(), m.mode), TARN_OK);
      char *s = nullptr;
      ASSERT_EQ(TarnPropertyList_GetString(&l, 3, 0, &s), TARN_OK);
      EXPECT_EQ(Hex(s, strlen(s)), Hex(m.stored, strlen(m.stored))) << m.mode;
      free(s);
   }
}
