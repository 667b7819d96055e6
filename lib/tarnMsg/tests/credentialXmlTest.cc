// Credential encoding and the XML element finders.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tests/tarnMsgTestUtil.h"
#include "log/tests/logCapture.h"
#include "core/base64.h"

using castwelltest::Hex;

namespace {

std::string Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   free(s);
   return out;
}

}  // namespace

TEST(TarnCredential, Encode)
{
   char *text = nullptr;
   ASSERT_EQ(TarnMsg_EncodeCredential("abc", &text), TARN_OK);
   EXPECT_EQ(Take(text), "aYWJj");
   ASSERT_EQ(TarnMsg_EncodeCredential(nullptr, &text), TARN_OK);
   EXPECT_EQ(Take(text), "a");
   ASSERT_EQ(TarnMsg_EncodeCredential("", &text), TARN_OK);
   EXPECT_EQ(Take(text), "a");
   ASSERT_EQ(TarnMsg_EncodeNamePassword("abc", "", &text), TARN_OK);
   EXPECT_EQ(Take(text), "YWJjAAA=");   // a b c NUL NUL
   ASSERT_EQ(TarnMsg_EncodeNamePassword(nullptr, nullptr, &text), TARN_OK);
   EXPECT_EQ(Take(text), "AAA=");
   ASSERT_EQ(TarnMsgEncode("\xfb\xff", 2, false, &text), TARN_OK);
   EXPECT_EQ(Take(text), "+/8=");
}

TEST(TarnCredential, DecodeRoundTripsAndRefusals)
{
   // Text that holds all seven escaped characters, escaped by hand after
   // base64 (which never holds them) to show the unescape table.
   const std::string tricky = "\\ '\"\r\n\t end";
   char *text = nullptr;
   ASSERT_EQ(TarnMsg_EncodeCredential(tricky.c_str(), &text), TARN_OK);
   char *back = nullptr;
   ASSERT_EQ(TarnMsg_DecodeCredential(text, &back), TARN_OK);
   EXPECT_EQ(Take(back), tricky);
   free(text);

   // "\4" is a space, which base64 decoding skips; "\6" a line feed.
   ASSERT_EQ(TarnMsg_DecodeCredential("aYW\\4Jj\\6", &back), TARN_OK);
   EXPECT_EQ(Take(back), "abc");
   ASSERT_EQ(TarnMsg_DecodeCredential("aYWJ\\8j", &back), TARN_OK);
   EXPECT_EQ(back, nullptr);
   ASSERT_EQ(TarnMsg_DecodeCredential("aYWJj\\", &back), TARN_OK);
   EXPECT_EQ(back, nullptr);
   ASSERT_EQ(TarnMsg_DecodeCredential("a!!!!", &back), TARN_OK);
   EXPECT_EQ(back, nullptr);
   ASSERT_EQ(TarnMsg_DecodeCredential("a", &back), TARN_OK);
   EXPECT_EQ(Take(back), "");
   // Unpadded text longer than its padded length must not overrun.
   ASSERT_EQ(TarnMsg_DecodeCredential("aYW", &back), TARN_OK);
   free(back);
   EXPECT_EQ(TarnMsg_DecodeCredential("bYWJj", &back), TARN_E_INVALID_ARG);
   EXPECT_EQ(back, nullptr);
   EXPECT_EQ(TarnMsg_DecodeCredential(nullptr, &back), TARN_E_INVALID_ARG);

   char *bytes = nullptr;
   size_t length = 9;
   ASSERT_EQ(TarnMsgDecode(nullptr, false, &bytes, &length), TARN_OK);
   EXPECT_EQ(bytes, nullptr);
   ASSERT_EQ(TarnMsgDecode("YWJjAAA=", false, &bytes, &length), TARN_OK);
   EXPECT_EQ(Hex(bytes, length), "6162630000");
   free(bytes);
}

TEST(TarnCredential, NamePassword)
{
   struct Case {
      const char *name;
      const char *password;
   };
   const Case cases[] = {{"user", "pa ss\"word"}, {"", "p"}, {"u", ""}, {"é", "\t"}};
   for (const Case &c : cases) {
      char *text = nullptr;
      ASSERT_EQ(TarnMsg_EncodeNamePassword(c.name, c.password, &text), TARN_OK);
      char *name = nullptr;
      char *password = nullptr;
      ASSERT_EQ(TarnMsg_DecodeNamePassword(text, &name, &password), TARN_OK);
      EXPECT_EQ(Take(name), c.name);
      EXPECT_EQ(Take(password), c.password);
      ASSERT_EQ(TarnMsg_DecodeNamePassword(text, nullptr, &password), TARN_OK);
      EXPECT_EQ(Take(password), c.password);
      free(text);
   }
   // No NUL in the decoded bytes: a name and no password.
   char *text = nullptr;
   ASSERT_EQ(TarnMsgEncode("abc", 3, false, &text), TARN_OK);
   char *name = nullptr;
   char *password = nullptr;
   ASSERT_EQ(TarnMsg_DecodeNamePassword(text, &name, &password), TARN_OK);
   EXPECT_EQ(Take(name), "abc");
   EXPECT_EQ(password, nullptr);
   free(text);
   // A password without its NUL ends at the decoded bytes.
   ASSERT_EQ(TarnMsgEncode("ab\0cd", 5, false, &text), TARN_OK);
   ASSERT_EQ(TarnMsg_DecodeNamePassword(text, &name, &password), TARN_OK);
   EXPECT_EQ(Take(name), "ab");
   EXPECT_EQ(Take(password), "cd");
   free(text);
   ASSERT_EQ(TarnMsg_DecodeNamePassword("Y\\9", &name, &password), TARN_OK);
   EXPECT_EQ(name, nullptr);
   EXPECT_EQ(password, nullptr);
}

TEST(TarnXml, FindElement)
{
   struct Case {
      const char *what;
      const char *tag;
      std::string text;
      bool found;
      const char *value;
      size_t after;
   };
   const std::vector<Case> cases = {
      {"case apart", "Name", "<name>file.txt</NAME><size>3</size>", true, "file.txt", 21},
      {"a is not ab", "a", "<ab>x</ab>", false, nullptr, 0},
      {"missing close", "f", "<f>one<g>two</g><f>three", false, nullptr, 0},
      {"ends at the close", "s", "x<s>7</s>", true, "7", 9},
      {"empty text", "s", "<s></s>", true, "", 7},
      {"close needs its >", "s", "<s>7</s", false, nullptr, 0},
      {"attributes", "s", "<s a=1>7</s>", false, nullptr, 0},
      {"range shorter than the tag", "longtag", "<l", false, nullptr, 0},
      {"empty range", "s", "", false, nullptr, 0},
   };
   for (const Case &c : cases) {
      // A private copy so that nothing past the range is readable.
      std::vector<char> buf(c.text.begin(), c.text.end());
      const char *start = buf.data();
      const char *end = start + buf.size();
      const char *from = nullptr;
      const char *to = nullptr;
      const char *after = nullptr;
      ASSERT_EQ(Tarn_XMLFindElement(c.tag, start, end, &from, &to, &after), c.found) << c.what;
      if (c.found) {
         EXPECT_EQ(std::string(from, to), c.value) << c.what;
         EXPECT_EQ(static_cast<size_t>(after - start), c.after) << c.what;
      }
   }
   // Walking a sequence.
   std::string list = "<f>a</f><f>b</f><f>c</f>";
   const char *at = list.data();
   std::string seen;
   const char *from = nullptr;
   const char *to = nullptr;
   while (Tarn_XMLFindElement("F", at, list.data() + list.size(), &from, &to, &at)) {
      seen += std::string(from, to);
   }
   EXPECT_EQ(seen, "abc");
   EXPECT_TRUE(Tarn_XMLFindElement("f", list.data(), list.data() + list.size(), nullptr,
                                   nullptr, nullptr));
}

TEST(TarnXml, StringElementText)
{
   logtest::Capture log("castwell");
   castwelltest::Attach(log);
   std::string buffer = "<escaped/><name>a%20b</name>";
   char *start = buffer.data();
   char *end = start + buffer.size();
   char *text = nullptr;
   char *textEnd = nullptr;
   char *after = nullptr;
   bool allocated = true;

   ASSERT_TRUE(Tarn_XMLFindStringElementText("name", start, end, true, &text, &textEnd,
                                             &allocated, &after));
   EXPECT_TRUE(allocated);
   EXPECT_STREQ(text, "a b");
   EXPECT_EQ(textEnd, text + 3);
   EXPECT_EQ(after, end);
   EXPECT_EQ(buffer, "<escaped/><name>a%20b</name>");
   free(text);

   ASSERT_TRUE(Tarn_XMLFindStringElementText("name", start, end, false, &text, &textEnd,
                                             &allocated, &after));
   EXPECT_FALSE(allocated);
   EXPECT_STREQ(text, "a%20b");
   EXPECT_EQ(text, start + 16);
   EXPECT_EQ(buffer[21], '\0');   // over the "<" of the closing tag
   EXPECT_TRUE(log.lines.empty());

   // Escapes that make no UTF-8 are logged and written printable; a "%"
   // without two hex digits stays.
   std::string bad = "<v>%ff%4</v>";
   ASSERT_TRUE(Tarn_XMLFindStringElementText("v", bad.data(), bad.data() + bad.size(), true,
                                             &text, &textEnd, &allocated, &after));
   EXPECT_TRUE(allocated);
   EXPECT_STREQ(text, "\\xFF%4");
   EXPECT_EQ(textEnd, text + strlen(text));
   free(text);
   ASSERT_EQ(log.lines.size(), 1u);
   EXPECT_EQ(log.lines[0].text.rfind("Tarn: [tarnXml.cc:", 0), 0u);
   const std::string tail =
      "]: Tarn_XMLFindStringElementText: Invalid UTF-8 string after unescaping the value in "
      "\"v\".\n";
   EXPECT_EQ(log.lines[0].text.substr(log.lines[0].text.size() - tail.size()), tail);

   // A "%" at the very end of the text reads nothing past the element.
   std::string edge = "<v>x%</v>";
   ASSERT_TRUE(Tarn_XMLFindStringElementText("v", edge.data(), edge.data() + edge.size(), true,
                                             &text, nullptr, &allocated, nullptr));
   EXPECT_STREQ(text, "x%");
   free(text);

   allocated = true;
   EXPECT_FALSE(Tarn_XMLFindStringElementText("w", start, end, true, &text, &textEnd,
                                              &allocated, &after));
   EXPECT_FALSE(allocated);

   EXPECT_TRUE(Tarn_XMLIsEscaped("<escaped/><name>x</name>", "<name>"));
   EXPECT_FALSE(Tarn_XMLIsEscaped("<name>x</name><escaped/>", "<name>"));
   EXPECT_FALSE(Tarn_XMLIsEscaped("<name>x</name>", "<name>"));
   EXPECT_FALSE(Tarn_XMLIsEscaped("<escaped/>", "<name>"));
}
