/*
 * The configuration text format: how lines split into names and values, the
 * escapes, which lines are kept, the encoding line, and the layout of a
 * written file.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "dictTestUtil.h"
#include "dictionary/dictionaryLine.h"
#include "dictionary/dictionary.h"

using dicttest::TakeMessages;

namespace {

// Pushes short configuration texts through the parser and the writer and compares exact bytes. The
// first tests call the line splitter and the line renderer directly, without a dictionary. The
// others share a fixture holding one dictionary per test: text goes in through a buffer load or a
// stdio stream, values are read or changed, and the whole dictionary is written out again.
// Expected texts start from an encoding line, because the writer adds one even when the input had
// none. Failures are compared by message id, not by wording.
std::string Str(const char *s)
{
   return s != nullptr ? s : "<null>";
}

TEST(DictFormat, LinesSplitIntoNameAndValue)
{
   struct Case {
      const char *line;
      const char *name;    /* NULL: not an entry line */
      // Null together with name; an entry that has no value holds "" here instead, as "a=" does.
      const char *value;
   } const cases[] = {
      {"a = \"two words\"  # note", "a", "two words"},
      {"a = two words", nullptr, nullptr},
      {"a = unquoted# comment", "a", "unquoted"},
      {"a=", "a", ""},
      {"a =   ", "a", ""},
      {"\t  indented = \"x\"", "indented", "x"},
      {"q = \"say |22hi|22\"", "q", "say \"hi\""},
      {"bar = a|7Cb|0Ac", "bar", "a|b\nc"},
      {"broken = \"|4g|2\"", "broken", "|4g|2"},
      {"lower = \"|4a\"", "lower", "J"},
      {"eq = a=b\"c", "eq", "a=b\"c"},
      {"open = \"no end", nullptr, nullptr},
      {"a = \"x\" y", nullptr, nullptr},
      {"name only", nullptr, nullptr},
      {"# comment = \"x\"", nullptr, nullptr},
      {"   ", nullptr, nullptr},
      {"=value", nullptr, nullptr},
   };
   // An escape is a bar and two hex digits of either case: |7C gives a bar, |0A a line feed and
   // |4a the letter J (0x4A). In |4g the second digit is not hex, so the bar stays as plain text.
   for (const Case &c : cases) {
      char *line;
      char *name;
      char *value;
      size_t n = strlen(c.line);
      const char *next = DictLLUnmarshalLine(c.line, n, &line, &name, &value);
      // No row contains a line end, so the parser must consume all n bytes, even of a line that is
      // no entry. The line itself is returned in that case too; only name and value are null.
      EXPECT_EQ(next, c.line + n) << c.line;
      EXPECT_EQ(Str(line), c.line);
      EXPECT_EQ(Str(name), Str(c.name)) << c.line;
      EXPECT_EQ(Str(value), Str(c.value)) << c.line;
      // Each of the three results is its own allocation that the caller frees. For rows that are
      // no entry, name and value are null, which free accepts.
      free(line);
      free(name);
      free(value);
   }
   char *line;
   char *name;
   char *value;
   // Length 0 means the end of the input: the return value and the line are both null. That tells
   // it apart from a blank line, which returns a line.
   EXPECT_EQ(DictLLUnmarshalLine("x", 0, &line, &name, &value), nullptr);
   EXPECT_EQ(line, nullptr);
}

TEST(DictFormat, RenderedLinesEscape)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   // Quote, bar, line feed, 0x7F and 0x01 become escapes, while the tab and the two UTF-8 bytes of
   // the accented letter pass through unchanged.
   ASSERT_TRUE(DictLLMarshalLine(&buf, "k", "a\"b|c\nd\te\x7F\xC3\xA9\x01"));
   ASSERT_TRUE(DictLLMarshalLine(&buf, "empty", nullptr));
   // With a null name the value is taken as a complete line and gets neither quotes nor escapes;
   // this is how comments and blank lines are rendered.
   ASSERT_TRUE(DictLLMarshalLine(&buf, nullptr, "# plain"));
   ASSERT_TRUE(DictLLMarshalLine(&buf, nullptr, ""));
   EXPECT_EQ(std::string(buf.data, buf.length),
             "k = \"a|22b|7Cc|0Ad\te|7F\xC3\xA9|01\"\nempty = \"\"\n# plain\n\n");
   DynBuf_Destroy(&buf);
}

// Gives each test a fresh dictionary. Several tests load more than once; a load replaces what was
// held, so the name "a" can come in again without counting as a duplicate.
class DictLayout : public ::testing::Test {
protected:
   void SetUp() override { dict_ = Dictionary_Create(); }
   void TearDown() override { Dictionary_Free(dict_); }

   std::string Written() { return dicttest::Written(dict_); }

   /* Loads text; the message ids (newest first) or "" on success. */
   std::string Load(const char *text, StringEncoding encoding = STRING_ENCODING_UTF8)
   {
      MsgList *msgs = nullptr;
      bool ok = Dictionary_LoadFromBuffer(dict_, text, false, encoding, &msgs);
      std::string ids;
      for (MsgList *m = msgs; m != nullptr; m = m->next) {
         ids += std::string(ids.empty() ? "" : " ") + m->id;
      }
      MsgList_Free(msgs);
      // Messages of a load that succeeded are dropped. "failed" marks a load that failed without
      // any message, which would otherwise look like success.
      return ok ? "" : ids.empty() ? "failed" : ids;
   }

   Dictionary *dict_ = nullptr;
};

TEST_F(DictLayout, EncodingLineGoesAfterTheLeadingComments)
{
   EXPECT_EQ(Load(".encoding = \"UTF-8\"\n# about\na = \"1\"\n"), "");
   // The first write moves the encoding line below the comment; loading that result and writing
   // again must give the same bytes, so repeated saves do not shuffle the file.
   std::string once = Written();
   EXPECT_EQ(once, "# about\n.encoding = \"UTF-8\"\na = \"1\"\n");
   EXPECT_EQ(Load(once.c_str()), "");
   EXPECT_EQ(Written(), once);

   /* The older names of the encoding line are read but never written. */
   EXPECT_EQ(Load("config.encoding = \"ISO-8859-1\"\nb = \"2\"\n"), "");
   EXPECT_EQ(Dictionary_GetEncoding(dict_), STRING_ENCODING_ISO_8859_1);
   EXPECT_EQ(Written(), ".encoding = \"ISO-8859-1\"\nb = \"2\"\n");
}

TEST_F(DictLayout, KeptAndDroppedLines)
{
   // The text opens with a blank line, not a comment, so the encoding line goes to the very top.
   // Blank lines and comments are kept with their spaces, but .other, a dotted name that is not
   // the encoding, is dropped.
   EXPECT_EQ(Load("\n# c1\n  \n.other = \"x\"\n\tx = \"1\" # kept\ny = \"2\"\n"), "");
   // The value comes before the name in the setters. The changed y is rendered in its old place,
   // and the new z goes to the end.
   Dictionary_SetString(dict_, "new", "z");
   Dictionary_SetString(dict_, "3", "y");
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\n\n# c1\n  \n\tx = \"1\" # kept\ny = \"3\"\n"
                        "z = \"new\"\n");
   EXPECT_TRUE(Dictionary_Unset(dict_, "x"));
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\n\n# c1\n  \ny = \"3\"\nz = \"new\"\n");
}

TEST_F(DictLayout, LineEndsOfBuffersAndStreams)
{
   EXPECT_EQ(Load("a = \"1\"\r\nb = x\r\n\r\n"), "");
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "b"), "x");
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\na = \"1\"\nb = x\n\n");

   /* A stream also ends lines at a lone carriage return. */
   char text[] = "a = \"1\"\rb = \"2\"\rc = \"3\"";
   // The length leaves out the terminating NUL, so the stream ends right after the last quote and
   // c is a final line without a line end.
   FILE *stream = fmemopen(text, strlen(text), "r");
   ASSERT_NE(stream, nullptr);
   MsgList *msgs = nullptr;
   Dictionary_Clear(dict_);
   EXPECT_TRUE(DictionaryReadLines(dict_, stream, STRING_ENCODING_UTF8, &msgs));
   fclose(stream);
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "c"), "3");
   EXPECT_EQ(Dictionary_NumEntries(dict_), 3);

   /* Every CR ends a line of a stream; one before a LF belongs to it. */
   struct Case {
      // A std::string, so that a row can hold a NUL byte. The last row needs its length of 18 (8
      // bytes for the first line, 10 for the second), since construction from the bare literal
      // would stop at the NUL.
      std::string text;
      std::string written;   /* "" when the read fails */
   } const cases[] = {
      {"a = \"1\"\r\r\n# c\r\n", ".encoding = \"UTF-8\"\na = \"1\"\n\n# c\n"},
      {"a = 1\rb = 2\r", ".encoding = \"UTF-8\"\na = 1\nb = 2\n"},
      {"\n\n", ".encoding = \"UTF-8\"\n\n\n"},
      {std::string("a = \"1\"\nb = \"x\0y\"\n", 18), ""},
   };
   // In the first row the first CR ends the entry and the CR LF pair ends an empty line, so
   // exactly one blank line is written.
   for (const Case &c : cases) {
      std::string copy = c.text;
      stream = fmemopen(copy.data(), copy.size(), "r");
      ASSERT_NE(stream, nullptr);
      Dictionary_Clear(dict_);
      msgs = nullptr;
      bool ok = DictionaryReadLines(dict_, stream, STRING_ENCODING_UTF8, &msgs);
      fclose(stream);
      // An empty expected text can stand for failure because a successful write has at least the
      // encoding line.
      EXPECT_EQ(ok, !c.written.empty()) << c.text;
      if (ok) {
         EXPECT_EQ(Written(), c.written) << c.text;
      } else {
         EXPECT_EQ(MsgList_GetMsgID(msgs), std::string("msg.dictionary.read.readError"));
      }
      MsgList_Free(msgs);
   }
}

TEST_F(DictLayout, LongStreamsReadInBlocksAsLineByLine)
{
   /* Megabytes of short lines with every kind of line end, one line longer
    * than any read, and a last line without an end: read in blocks, with
    * lines looked at ahead, it is still read line by line. */
   std::string text;
   std::string expected = ".encoding = \"UTF-8\"\n";
   const char *const ends[] = {"\n", "\r\n", "\r"};
   const int count = 60000;
   for (int i = 0; i < count; i++) {
      std::string line = "k" + std::to_string(i) + " = " + std::to_string(i) +
                         (i % 7 == 0 ? " # note" : "");
      // Takes the place of k30000, so the number of entries stays equal to count.
      if (i == count / 2) {
         line = "long = \"" + std::string(3u << 20, 'v') + "\"";
      }
      text += line + (i + 1 < count ? ends[i % 3] : "");
      // Whatever ended a line on input, including nothing at all for the last one, the writer ends
      // it with a line feed.
      expected += line + "\n";
   }
   FILE *stream = fmemopen(text.data(), text.size(), "r");
   ASSERT_NE(stream, nullptr);
   MsgList *msgs = nullptr;
   EXPECT_TRUE(DictionaryReadLines(dict_, stream, STRING_ENCODING_UTF8, &msgs));
   fclose(stream);
   EXPECT_EQ(TakeMessages(msgs), "");
   EXPECT_EQ(Dictionary_NumEntries(dict_), count);
   EXPECT_EQ(Dictionary_GetInt(dict_, -1, "k0"), 0);
   EXPECT_EQ(Dictionary_GetInt(dict_, -1, "K59999"), 59999);
   EXPECT_EQ(strlen(Dictionary_GetAsString(dict_, "long")), 3u << 20);
   EXPECT_EQ(Written(), expected);

   /* A name and a value are spans of their line: a typed read, a line
    * rendered afresh and a removal leave every other entry as it was. */
   EXPECT_EQ(Dictionary_GetInt(dict_, -1, "k7"), 7);
   // Touching k8 makes its line be rendered anew though its value stays the same, so the unquoted
   // 8 comes back in quotes.
   ASSERT_NE(Dictionary_TouchEntry(dict_, "k8"), nullptr);
   Dictionary_SetInt(dict_, 90, "k9");
   EXPECT_TRUE(Dictionary_Unset(dict_, "k10"));
   expected.replace(expected.find("k8 = 8\n"), 7, "k8 = \"8\"\n");
   expected.replace(expected.find("k9 = 9\n"), 7, "k9 = \"90\"\n");
   expected.erase(expected.find("k10 = 10\n"), 9);
   EXPECT_EQ(Written(), expected);
   // Written twice to show that writing does not itself alter the held lines.
   EXPECT_EQ(Written(), expected);
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "k8"), "8");
   EXPECT_EQ(Dictionary_GetInt(dict_, -1, "k9"), 90);
   EXPECT_FALSE(Dictionary_IsDefined(dict_, "k10"));
   EXPECT_EQ(Dictionary_GetInt(dict_, -1, "k11"), 11);
}

TEST_F(DictLayout, EscapedValuesWriteBackUnchangedUntilChanged)
{
   EXPECT_EQ(Load("q = \"|22quoted|22\"\nj = \"|4a\"\n"), "");
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "q"), "\"quoted\"");
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\nq = \"|22quoted|22\"\nj = \"|4a\"\n");
   // The comparison is with the decoded value: |4a is already J, so the line keeps its escape.
   // Setting K differs and has the line rendered afresh.
   Dictionary_SetString(dict_, "J", "j");   /* the same text: no change */
   Dictionary_SetString(dict_, "K", "j");
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\nq = \"|22quoted|22\"\nj = \"K\"\n");
}

TEST_F(DictLayout, BadInputFailsWithItsMessage)
{
   struct Case {
      const char *text;
      // Ids as Load joins them, newest first; "" means the load succeeds, as it does when a second
      // encoding line names the same encoding in another case.
      const char *ids;
   } const cases[] = {
      {"a = b c\n", "msg.dictionary.read.syntaxErrorNoFile"},
      {"a = \"open\n", "msg.dictionary.read.syntaxErrorNoFile"},
      {"n\xC3\xA4me = \"x\"\n", "msg.dictionary.nameNotASCII"},
      {".encoding = \"UTF-8\"\n.encoding = \"ISO-8859-1\"\n", "msg.dictionary.hasEncodingNoFile"},
      {".encoding = \"UTF-8\"\n.encoding = \"utf-8\"\nv = \"1\"\n", ""},
      {".encoding = \"klingon\"\n", "msg.dictionary.unknownEncodingNoFile"},
      {".encoding = \"UTF-16LE\"\n", "msg.dictionary.unknownEncodingNoFile"},
      {".encoding = \"US-ASCII\"\nv = \"\xC3\xA9\"\n", "msg.dictionary.badEncodedInputNoFile"},
      {"v = \"\xE9\"\n",
       "msg.dictionary.badDefaultEncodingNoFile msg.dictionary.badEncodedInputNoFile"},
      {"a = \"1\"\na = \"2\"\n", "msg.dictionary.alreadyDefinedNoFile"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Load(c.text), c.ids) << c.text;
   }
}

TEST_F(DictLayout, EncodingsConvertAtTheEdges)
{
   // The text names no encoding, so the one passed in applies: byte E9 is held as the UTF-8 pair
   // C3 A9 and turned back into E9 on writing.
   EXPECT_EQ(Load("v = \"\xE9t\xE9\"\n", STRING_ENCODING_ISO_8859_1), "");
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "v"), "\xC3\xA9t\xC3\xA9");
   EXPECT_EQ(Written(), ".encoding = \"ISO-8859-1\"\nv = \"\xE9t\xE9\"\n");

   // The accented letter has no US-ASCII form, so the change is refused and leaves the dictionary
   // unmodified. The change to UTF-8 succeeds and counts as a modification, though no value was
   // set.
   EXPECT_FALSE(Dictionary_ChangeEncoding(dict_, STRING_ENCODING_US_ASCII));
   EXPECT_FALSE(Dictionary_IsModified(dict_));
   EXPECT_TRUE(Dictionary_ChangeEncoding(dict_, STRING_ENCODING_UTF8));
   EXPECT_TRUE(Dictionary_IsModified(dict_));
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\nv = \"\xC3\xA9t\xC3\xA9\"\n");
}

}  // namespace
