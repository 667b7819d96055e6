// Automation messages: bytes against the independent encoder, the limits,
// header validation and parsing, the body cursor.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tests/tarnMsgTestUtil.h"
#include "log/tests/logCapture.h"

using castwelltest::Bytes;
using castwelltest::FromHex;
using castwelltest::Hex;
using castwelltest::Wire;

namespace {

std::string Message(const void *m)
{
   const TarnMsgCommonHeader *h = static_cast<const TarnMsgCommonHeader *>(m);
   return Hex(m, h->totalLength);
}

}  // namespace

TEST(TarnMsgAlloc, RequestsMatchTheIndependentEncoder)
{
   struct Case {
      size_t size;
      uint32_t credentialType;
      const char *credential;
   };
   const Case cases[] = {
      {51, 1, "aYWJj"}, {60, 6, "x"}, {51, 7, nullptr}, {55, 9, ""}, {51, 10, "ticket"},
      {52, 11, "u"},    {51, 12, "z z"}, {53, 2, "ignored"}, {51, 0, nullptr},
   };
   for (const Case &c : cases) {
      TarnMsgRequest *r = TarnMsg_AllocRequest(c.size, 89, 0x1122334455667788ull,
                                               c.credentialType, c.credential);
      ASSERT_NE(r, nullptr);
      std::vector<std::string> args = {"request", std::to_string(c.size), "89",
                                       std::to_string(0x1122334455667788ull),
                                       std::to_string(c.credentialType)};
      if (c.credential != nullptr) {
         args.push_back(c.credential);
      }
      EXPECT_EQ(Message(r), Wire(args)) << c.credentialType;
      free(r);
   }
}

TEST(TarnMsgAlloc, GenericRequestCarriesTheListAt59AndParsesBack)
{
   TarnPropertyList list;
   TarnPropertyList_Initialize(&list);
   ASSERT_EQ(TarnPropertyList_SetInteger(&list, 3, 7), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetString(&list, 4526, "user"), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetBool(&list, 9, true), TARN_OK);
   TarnMsgRequest *r = nullptr;
   ASSERT_EQ(TarnMsg_AllocGenericRequest(185, 42, 1, "aYWJj", 0x5, &list, &r), TARN_OK);
   EXPECT_EQ(Message(r), Wire({"generic", "185", "42", "1", "5", "aYWJj", "i:3:7",
                               "s:4526:user", "b:9:1"}));
   EXPECT_EQ(Wire({"decode", Message(r)}),
             "magic=d00d0001 version=5 total=111 header=51 body=54 cred=6 flags=1 op=185 "
             "rflags=0 timeout=ffffffff id=42 reserved=0 ctype=1 options=5 plen=46 i:3:7 "
             "s:4526:user b:9:1 credential=6159574a6a00");

   uint32_t options = 0;
   TarnPropertyList back;
   TarnPropertyList_Initialize(&back);
   ASSERT_EQ(TarnMsg_ParseGenericRequest(r, &options, &back), TARN_OK);
   EXPECT_EQ(options, 5u);
   int32_t i = 0;
   char *s = nullptr;
   bool b = false;
   EXPECT_EQ(TarnPropertyList_GetInteger(&back, 3, 0, &i), TARN_OK);
   EXPECT_EQ(TarnPropertyList_GetString(&back, 4526, 0, &s), TARN_OK);
   EXPECT_EQ(TarnPropertyList_GetBool(&back, 9, 0, &b), TARN_OK);
   EXPECT_EQ(i, 7);
   EXPECT_STREQ(s, "user");
   EXPECT_TRUE(b);
   free(s);
   free(r);

   // Without a list, and without an out pointer.
   ASSERT_EQ(TarnMsg_AllocGenericRequest(4, 1, 0, nullptr, 0, nullptr, &r), TARN_OK);
   EXPECT_EQ(Message(r), Wire({"generic", "4", "1", "0", "0", "-"}));
   ASSERT_EQ(TarnMsg_ParseGenericRequest(r, &options, &back), TARN_OK);
   EXPECT_TRUE(TarnPropertyList_Empty(&back));
   free(r);
   EXPECT_EQ(TarnMsg_AllocGenericRequest(4, 1, 0, nullptr, 0, nullptr, nullptr), TARN_E_FAIL);

   // A list that cannot be serialised is the result.
   TarnPropertyValue *p = nullptr;
   ASSERT_EQ(TarnPropertyList_AppendProperty(&list, 5, TARN_PROPERTYTYPE_POINTER, &p), TARN_OK);
   EXPECT_EQ(TarnMsg_AllocGenericRequest(4, 1, 0, nullptr, 0, &list, &r), TARN_E_INVALID_ARG);
   EXPECT_EQ(r, nullptr);
   TarnPropertyList_FreeAllProperties(&list);
   TarnPropertyList_FreeAllProperties(&back);
}

TEST(TarnMsgAlloc, ResponsesMatchTheIndependentEncoder)
{
   TarnMsgRequest *request = TarnMsg_AllocRequest(51, 0, 77, 0, nullptr);
   size_t size = 0;
   TarnMsgResponse *r = TarnMsg_AllocResponse(request, 3013, 9, 4, "ab\0c", &size);
   EXPECT_EQ(size, 55u);
   EXPECT_EQ(Message(r), Wire({"response", "77", "3013", "9", Hex("ab\0c", 4)}));
   free(r);
   r = TarnMsg_AllocResponse(nullptr, 0, 0, 0, nullptr, &size);
   EXPECT_EQ(Message(r), Wire({"response", "-", "0", "0", ""}));
   free(r);
   // A body length without a body leaves the room zero for the caller.
   r = TarnMsg_AllocResponse(request, 1, 0, 3, nullptr, &size);
   EXPECT_EQ(Message(r), Wire({"response", "77", "1", "0", "000000"}));
   free(r);
   free(request);
}

TEST(TarnMsgAlloc, Limits)
{
   TarnMsgRequest *r = TarnMsg_AllocRequest(65536, 0, 0, 0, nullptr);
   ASSERT_NE(r, nullptr);
   uint32_t total = r->common.totalLength;
   EXPECT_EQ(total, 65536u);
   free(r);
   EXPECT_EQ(TarnMsg_AllocRequest(65537, 0, 0, 0, nullptr), nullptr);
   // The credential counts: 65535 + "" with its NUL fits, one more byte does not.
   r = TarnMsg_AllocRequest(65535, 0, 0, 1, nullptr);
   ASSERT_NE(r, nullptr);
   free(r);
   EXPECT_EQ(TarnMsg_AllocRequest(65535, 0, 0, 1, "a"), nullptr);
   EXPECT_EQ(TarnMsg_AllocRequest(50, 0, 0, 0, nullptr), nullptr);
   EXPECT_EQ(TarnMsg_AllocRequest(SIZE_MAX, 0, 0, 1, "a"), nullptr);

   size_t size = 0;
   TarnMsgResponse *big = TarnMsg_AllocResponse(nullptr, 0, 0, 16777216 - 51, nullptr, &size);
   ASSERT_NE(big, nullptr);
   EXPECT_EQ(size, 16777216u);
   free(big);
   EXPECT_EQ(TarnMsg_AllocResponse(nullptr, 0, 0, 16777216 - 50, nullptr, &size), nullptr);
   EXPECT_EQ(TarnMsg_AllocResponse(nullptr, 0, 0, SIZE_MAX, nullptr, &size), nullptr);
}

TEST(TarnMsgValidate, Cases)
{
   enum Kind { MESSAGE, REQUEST, RESPONSE };
   struct Case {
      const char *what;
      Kind kind;
      Bytes message;
      size_t available;   // 0: the message's size
      TarnError expected;
   };
   auto req = [](uint32_t body = 0) { return Bytes::Header(true, body); };
   auto rsp = [](uint32_t body = 0) { return Bytes::Header(false, body); };
   const std::vector<Case> cases = {
      {"request", REQUEST, req(4), 0, TARN_OK},
      {"response", RESPONSE, rsp(4), 0, TARN_OK},
      {"message 23 bytes at hand", MESSAGE, req(), 23, TARN_OK},
      {"22 bytes at hand", MESSAGE, req(), 22, TARN_E_INVALID_MESSAGE_HEADER},
      {"magic", MESSAGE, req().U32(0, 0xd00d0002), 0, TARN_E_INVALID_MESSAGE_HEADER},
      {"version 4", MESSAGE, req().U16(4, 4), 0, TARN_E_INVALID_MESSAGE_HEADER},
      {"headerLength 22", MESSAGE, req().U32(10, 22).U32(6, 22), 0,
       TARN_E_INVALID_MESSAGE_HEADER},
      {"headerLength 23", MESSAGE, req().U32(10, 23), 0, TARN_OK},
      {"total below the parts", MESSAGE, req(4).U32(6, 54), 0, TARN_E_INVALID_MESSAGE_HEADER},
      {"total above 16 MiB", MESSAGE, req().U32(6, 16777217), 0,
       TARN_E_INVALID_MESSAGE_HEADER},
      // The sum of the parts must not wrap below totalLength.
      {"parts wrap 2^32", MESSAGE, req().U32(14, 0xffffffffu).U32(18, 0x40), 0,
       TARN_E_INVALID_MESSAGE_HEADER},
      // A receiver judges the header before the body arrives.
      {"body not yet at hand", REQUEST, req(1000), 51, TARN_OK},
      {"request 50 bytes at hand", REQUEST, req(), 50, TARN_E_INVALID_MESSAGE_HEADER},
      {"request headerLength 50", REQUEST, req().U32(10, 50).U32(6, 51), 0,
       TARN_E_INVALID_MESSAGE_HEADER},
      {"request above 64 KiB", REQUEST, req().U32(6, 65537), 0, TARN_E_INVALID_MESSAGE_HEADER},
      {"request flag clear", REQUEST, rsp(), 0, TARN_E_INVALID_MESSAGE_HEADER},
      {"trailer without room", REQUEST, req(4).U32(27, 0x10).U32(6, 55 + 43), 0,
       TARN_E_INVALID_MESSAGE_HEADER},
      {"trailer with room", REQUEST, req(4).U32(27, 0x10).U32(6, 55 + 44), 0, TARN_OK},
      {"trailer and parts wrap", REQUEST,
       req().U32(27, 0x10).U32(14, 0xffffffffu - 60).U32(6, 60000), 0,
       TARN_E_INVALID_MESSAGE_HEADER},
      {"response 50 bytes at hand", RESPONSE, rsp(), 50, TARN_E_INVALID_MESSAGE_HEADER},
      {"response headerLength 50", RESPONSE, rsp().U32(10, 50).U32(6, 50), 0,
       TARN_E_INVALID_MESSAGE_HEADER},
      {"response with request flag", RESPONSE, req(), 0, TARN_E_INVALID_MESSAGE_HEADER},
      {"response bad version", RESPONSE, rsp().U16(4, 4), 0, TARN_E_INVALID_MESSAGE_HEADER},
   };
   for (const Case &c : cases) {
      size_t available = c.available != 0 ? c.available : c.message.size();
      TarnError got = c.kind == MESSAGE   ? TarnMsg_ValidateMessage(c.message.p(), available)
                      : c.kind == REQUEST ? TarnMsg_ValidateRequest(c.message.p(), available)
                                          : TarnMsg_ValidateResponse(c.message.p(), available);
      EXPECT_EQ(got, c.expected) << c.what;
   }
   EXPECT_EQ(TarnMsg_ValidateMessage(nullptr, 100), TARN_E_INVALID_MESSAGE_HEADER);
   EXPECT_EQ(TarnMsg_ValidateRequest(nullptr, 100), TARN_E_INVALID_MESSAGE_HEADER);
   EXPECT_EQ(TarnMsg_ValidateResponse(nullptr, 100), TARN_E_INVALID_MESSAGE_HEADER);
}

TEST(TarnMsgParse, HeaderCases)
{
   logtest::Capture log("castwell");
   castwelltest::Attach(log);
   struct Case {
      const char *what;
      bool request;
      Bytes message;
      size_t fixedSize;
      TarnError expected;
      const char *line;   // the end of the line logged, or nullptr
   };
   auto req = [](uint32_t body = 0) { return Bytes::Header(true, body); };
   auto rsp = [](uint32_t body = 0) { return Bytes::Header(false, body); };
   auto signedRequest = [] {
      Bytes b = Bytes::Header(true, 8);
      b.data.resize(51 + 8 + 44);
      return b.U32(6, 51 + 8 + 44).U32(27, 0x10);
   };
   const std::vector<Case> cases = {
      {"request", true, req(8), 59, TARN_OK, nullptr},
      {"response", false, rsp(8), 51, TARN_OK, nullptr},
      {"response one extra byte", false, rsp(8).U32(6, 60), 51, TARN_E_INVALID_MESSAGE_HEADER,
       ", header information mismatch.\n"},
      {"signed request", true, signedRequest(), 59, TARN_OK, nullptr},
      {"signed request without trailer", true, req(8).U32(27, 0x10), 59,
       TARN_E_INVALID_MESSAGE_HEADER, ", header information mismatch.\n"},
      {"too short", true, req(4), 59, TARN_E_INVALID_MESSAGE_HEADER, ", request too short.\n"},
      {"header length 52", false, rsp(8).U32(10, 52).U32(14, 7), 51,
       TARN_E_INVALID_MESSAGE_HEADER,
       "caller(7): response header length 52 is not supported (51 is required).\n"},
      {"parts wrap 2^32", false, rsp(8).U32(14, 0xffffffffu).U32(18, 60), 51,
       TARN_E_INVALID_MESSAGE_HEADER, ", header information mismatch.\n"},
      {"total below a header", false, rsp().U32(6, 20).U32(10, 20), 20,
       TARN_E_INVALID_MESSAGE_HEADER, ", header information mismatch.\n"},
   };
   for (const Case &c : cases) {
      log.lines.clear();
      TarnMsgBodyCursor cursor = {nullptr, nullptr};
      const void *m = c.message.p();
      TarnError got =
         c.request ? TarnMsgParseRequestHeader("caller", 7, &cursor,
                                               static_cast<const TarnMsgRequest *>(m), c.fixedSize)
                   : TarnMsgParseResponseHeader("caller", 7, &cursor,
                                                static_cast<const TarnMsgResponse *>(m),
                                                c.fixedSize);
      EXPECT_EQ(got, c.expected) << c.what;
      if (c.line == nullptr) {
         EXPECT_TRUE(log.lines.empty()) << c.what;
         const char *base = static_cast<const char *>(m);
         EXPECT_EQ(cursor.position, base + c.fixedSize) << c.what;
         uint32_t body = static_cast<const TarnMsgCommonHeader *>(m)->bodyLength;
         EXPECT_EQ(cursor.end, base + 51 + body) << c.what;
         continue;
      }
      ASSERT_EQ(log.lines.size(), 1u) << c.what;
      const std::string &text = log.lines[0].text;
      std::string tail = c.line;
      EXPECT_TRUE(text.size() >= tail.size() &&
                  text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
         << c.what << ": " << text;
      if (tail[0] == ',') {
         EXPECT_EQ(text.rfind("tarnMsg.cc:", 0), 0u) << text;
      }
   }
   Bytes ok = req(8);
   EXPECT_EQ(VMAutomation_VerifyRequestLength(static_cast<const TarnMsgRequest *>(ok.p()), 59),
             TARN_OK);
   EXPECT_EQ(VMAutomation_VerifyRequestLength(static_cast<const TarnMsgRequest *>(ok.p()), 60),
             TARN_E_INVALID_MESSAGE_HEADER);
}

TEST(TarnMsgParse, BodyCursor)
{
   logtest::Capture log("castwell");
   castwelltest::Attach(log);
   auto Cursor = [](const std::string &s) {
      return TarnMsgBodyCursor{s.data(), s.data() + s.size()};
   };

   // Strings of a fixed size.
   struct StringCase {
      std::string bytes;
      TarnError expected;
      const char *line;
   };
   const StringCase strings[] = {
      {std::string("ab\0c", 4), TARN_E_INVALID_MESSAGE_BODY,
       "f(1): Retrieved fixed string \"<not printed>\" with trailing garbage.\n"},
      {std::string("abc\0", 4), TARN_OK, nullptr},
      {"abc", TARN_E_INVALID_MESSAGE_BODY,
       "f(1): Variable string is not NUL terminated before message end.\n"},
      {"", TARN_E_INVALID_MESSAGE_BODY, "f(1): Message body too short to contain string.\n"},
      {std::string("\xff\xfe\0", 3), TARN_E_INVALID_UTF8_STRING,
       "f(1): Variable string is not an UTF8 string.\n"},
   };
   for (const StringCase &c : strings) {
      log.lines.clear();
      EXPECT_EQ(TarnMsgGetString("f", 1, c.bytes.data(), c.bytes.size()), c.expected) << c.bytes;
      if (c.line != nullptr) {
         ASSERT_EQ(log.lines.size(), 1u);
         EXPECT_EQ(log.lines[0].text, c.line);
      }
   }

   // String arrays.
   struct ArrayCase {
      std::string bytes;
      size_t count;
      TarnError expected;
      const char *line;
   };
   const ArrayCase arrays[] = {
      {std::string("a\0b\0", 4), 2, TARN_OK, nullptr},
      {std::string("a\0b\0c", 5), 2, TARN_E_INVALID_MESSAGE_BODY,
       "f(1): Retrieved an array of string with trailing garbage.\n"},
      {std::string("a\0", 2), 2, TARN_E_INVALID_MESSAGE_BODY,
       "f(1): Message body too short to contain string.\n"},
      {std::string("a\0b", 3), 2, TARN_E_INVALID_MESSAGE_BODY,
       "f(1): Variable string is not NUL terminated before message end.\n"},
      {std::string("a\0\xc3\0", 4), 2, TARN_E_INVALID_UTF8_STRING,
       "f(1): Variable string is not an UTF8 string.\n"},
   };
   for (const ArrayCase &c : arrays) {
      log.lines.clear();
      TarnMsgBodyCursor cursor = Cursor(c.bytes);
      const char *first = nullptr;
      EXPECT_EQ(TarnMsg_TakeStringArray("f", 1, &cursor, c.count, c.bytes.size(), &first),
                c.expected);
      if (c.line != nullptr) {
         ASSERT_EQ(log.lines.size(), 1u);
         EXPECT_EQ(log.lines[0].text, c.line);
      } else {
         EXPECT_EQ(first, c.bytes.data());
      }
   }

   // Walking a body: bytes, a string of a length, the remainder.
   std::string body("\x01\x02\x03\x04hi\0rest", 11);
   TarnMsgBodyCursor cursor = Cursor(body);
   const void *data = nullptr;
   const char *s = nullptr;
   EXPECT_EQ(TarnMsg_TakeBytes("f", 1, &cursor, 4, &data), TARN_OK);
   EXPECT_EQ(data, body.data());
   EXPECT_EQ(TarnMsg_TakeStringOfLength("f", 1, &cursor, 2, &s), TARN_OK);
   EXPECT_STREQ(s, "hi");
   EXPECT_EQ(TarnMsg_TakeStringOfSize("f", 1, &cursor, 0, &s), TARN_OK);
   EXPECT_EQ(s, nullptr);
   EXPECT_EQ(TarnMsg_TakeStringArray("f", 1, &cursor, 0, 100, &s), TARN_OK);
   EXPECT_EQ(s, nullptr);
   log.lines.clear();
   EXPECT_EQ(TarnMsg_TakeBytes("f", 1, &cursor, 5, &data), TARN_E_INVALID_MESSAGE_BODY);
   ASSERT_EQ(log.lines.size(), 1u);
   EXPECT_EQ(log.lines[0].text,
             "f(1): Message has only 4 bytes available when looking for 5 bytes od data.\n");
   EXPECT_EQ(TarnMsg_TakeStringOfLength("f", 1, &cursor, SIZE_MAX, &s), TARN_E_INVALID_ARG);
   size_t left = 0;
   EXPECT_EQ(TarnMsg_TakeRemainder(&cursor, &left), body.data() + 7);
   EXPECT_EQ(left, 4u);
   EXPECT_EQ(TarnMsg_TakeRemainder(&cursor, &left), body.data() + 11);
   EXPECT_EQ(left, 0u);

   // A property list in the body.
   std::string records = FromHex(Wire({"props", "i:3:7", "s:4:x"}));
   cursor = Cursor(records);
   TarnPropertyList list;
   TarnPropertyList_Initialize(&list);
   EXPECT_EQ(TarnMsg_TakePropertyList("f", 1, &cursor, 0, &list), TARN_OK);
   EXPECT_TRUE(TarnPropertyList_Empty(&list));
   EXPECT_EQ(TarnMsg_TakePropertyList("f", 1, &cursor, records.size(), &list), TARN_OK);
   EXPECT_EQ(TarnPropertyList_NumItems(&list), 2);
   TarnPropertyList_FreeAllProperties(&list);
}

TEST(TarnMsgParse, PythonBuiltBodies)
{
   // String responses.
   struct ResponseCase {
      std::string body;
      TarnError expected;
      const char *text;
   };
   const ResponseCase responses[] = {
      {std::string("hello\0", 6), TARN_OK, "hello"},
      {"", TARN_OK, nullptr},
      {"hello", TARN_E_INVALID_MESSAGE_BODY, nullptr},
      {std::string("he\0lo\0", 6), TARN_E_INVALID_MESSAGE_BODY, nullptr},
      {std::string("\xc3\x28\0", 3), TARN_E_INVALID_UTF8_STRING, nullptr},
   };
   for (const ResponseCase &c : responses) {
      std::string m = FromHex(Wire({"response", "5", "0", "0", Hex(c.body)}));
      const char *text = "untouched";
      EXPECT_EQ(TarnMsg_ParseSimpleResponseWithString(
                   reinterpret_cast<const TarnMsgResponse *>(m.data()), &text),
                c.expected);
      if (c.expected == TARN_OK) {
         EXPECT_STREQ(text, c.text);
      }
   }

   // Two-string requests.
   std::string m = FromHex(Wire({"twostring", "9", "C:\\from", "/to/é"}));
   const TarnMsgRequest *r = reinterpret_cast<const TarnMsgRequest *>(m.data());
   const char *one = nullptr;
   const char *two = nullptr;
   ASSERT_EQ(TarnMsg_ParseTwoStringRequest(r, &one, &two), TARN_OK);
   EXPECT_STREQ(one, "C:\\from");
   EXPECT_STREQ(two, "/to/é");
   EXPECT_EQ(TarnMsg_ParseTwoStringRequest(r, &one, nullptr), TARN_E_FAIL);

   struct TwoCase {
      const char *what;
      size_t at;
      uint32_t value;
      TarnError expected;
   };
   const TwoCase broken[] = {
      {"first length one more", 59, 8, TARN_E_INVALID_MESSAGE_BODY},
      {"second length one less", 63, 5, TARN_E_INVALID_MESSAGE_BODY},
      {"lengths wrap 2^32", 63, 0xffffffffu - 60, TARN_E_INVALID_MESSAGE_BODY},
      {"not a request", 22, 0, TARN_E_INVALID_MESSAGE_HEADER},
   };
   for (const TwoCase &c : broken) {
      std::string bad = m;
      memcpy(&bad[c.at], &c.value, c.at == 22 ? 1 : 4);
      EXPECT_EQ(TarnMsg_ParseTwoStringRequest(reinterpret_cast<const TarnMsgRequest *>(bad.data()),
                                              &one, &two),
                c.expected)
         << c.what;
   }
   std::string bad = m;
   bad[67] = '\xff';
   EXPECT_EQ(TarnMsg_ParseTwoStringRequest(reinterpret_cast<const TarnMsgRequest *>(bad.data()),
                                           &one, &two),
             TARN_E_INVALID_UTF8_STRING);
   std::string tiny = FromHex(Wire({"request", "66", "0", "0", "0"}));
   EXPECT_EQ(TarnMsg_ParseTwoStringRequest(reinterpret_cast<const TarnMsgRequest *>(tiny.data()),
                                           &one, &two),
             TARN_E_INVALID_MESSAGE_BODY);

   // Generic requests built by the other encoder.
   m = FromHex(Wire({"generic", "177", "3", "0", "2", "-", "s:1:a", "l:2:-9", "x:3:00ff"}));
   uint32_t options = 0;
   TarnPropertyList list;
   TarnPropertyList_Initialize(&list);
   ASSERT_EQ(TarnMsg_ParseGenericRequest(reinterpret_cast<const TarnMsgRequest *>(m.data()),
                                         &options, &list),
             TARN_OK);
   EXPECT_EQ(options, 2u);
   int64_t l = 0;
   EXPECT_EQ(TarnPropertyList_GetInt64(&list, 2, 0, &l), TARN_OK);
   EXPECT_EQ(l, -9);
   // The list length reaching past the body, also by wrapping.
   for (uint32_t length : {17u + 20u + 14u + 1u, 0xffffffffu - 50u}) {
      std::string b = m;
      memcpy(&b[55], &length, 4);
      EXPECT_EQ(TarnMsg_ParseGenericRequest(reinterpret_cast<const TarnMsgRequest *>(b.data()),
                                            &options, &list),
                TARN_E_INVALID_MESSAGE_BODY);
      EXPECT_TRUE(TarnPropertyList_Empty(&list));
   }
   std::string shortOne = FromHex(Wire({"request", "58", "0", "0", "0"}));
   EXPECT_EQ(TarnMsg_ParseGenericRequest(
                reinterpret_cast<const TarnMsgRequest *>(shortOne.data()), &options, &list),
             TARN_E_INVALID_MESSAGE_BODY);
   EXPECT_EQ(TarnMsg_ParseGenericRequest(nullptr, &options, &list), TARN_E_FAIL);
   TarnPropertyList_FreeAllProperties(&list);
}
