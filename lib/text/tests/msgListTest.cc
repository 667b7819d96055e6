// Message lists: ids, formats and arguments as appended, copied, rendered,
// logged and freed.
#include "text/msgList.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/tests/logCapture.h"
#include "text/msgfmt.h"

namespace {

// Builds message lists, renders or logs them, and compares the result with exact strings. A list
// is a chain of nodes linked by next with the newest message at its head, and a null pointer is
// the empty list. Render and Count look at a list without changing it, and a test frees what it
// built once the checks are done. A list given to MsgList_AppendMsgList passes to the receiver and
// is not freed on its own. The log test works on process-wide log state, so it discards pending
// lines before it adds its output.
constexpr int kInt32 = MSGFMT_ARG_INT32;
constexpr int kString8 = MSGFMT_ARG_STRING8;

// The text from MsgList_ToString belongs to the caller, so it is copied and freed here. Null is
// mapped to "<null>" first, because a std::string must not be built from a null pointer.
std::string Render(const MsgList *list)
{
   char *text = MsgList_ToString(list);
   std::string s = text != nullptr ? text : "<null>";
   free(text);
   return s;
}

size_t Count(const MsgList *list)
{
   size_t n = 0;
   for (; list != nullptr; list = list->next) {
      n++;
   }
   return n;
}

TEST(MsgList, AOneMessageListRendersAsItsLine)
{
   // An argument of 700000 bytes has to come through uncut, with just the newline added.
   std::string big(700000, 'Q');
   struct Case {
      const char *format;
      const char *arg;
      std::string expected;
   } cases[] = {
      {"plain %s", "text", "plain text\n"},
      {"ends %s\n", "here", "ends here\n"},
      {"%s", "", "\n"},
      {"%s", big.c_str(), big + "\n"},
      {"%s\n", big.c_str(), big + "\n"},
   };
   for (const Case &c : cases) {
      MsgList *list = nullptr;
      // The id prefix is joined to the format at run time, so this string has to stay alive until
      // the append call returns.
      std::string format = std::string(MSGID(test.one)) + c.format;
      MsgList_Append(&list, format.c_str(), c.arg);
      // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing 700000 characters.
      EXPECT_TRUE(Render(list) == c.expected) << c.format;
      MsgList_Free(list);
   }
}

TEST(MsgList, AppendPutsTheNewestFirst)
{
   MsgList *list = nullptr;
   EXPECT_FALSE(MsgList_Present(list));
   EXPECT_EQ(MsgList_GetMsgID(list), nullptr);
   EXPECT_EQ(MsgList_ToString(list), nullptr);

   MsgList_Append(&list, MSGID(test.a) "Value %d of %s", 7, "x");
   MsgList_Append(&list, MSGID(test.b) "second\n");
   ASSERT_EQ(Count(list), 2u);
   EXPECT_TRUE(MsgList_Present(list));

   // A newline is added just where the format has none: "Value 7 of x" gains one, "second\n" keeps
   // its own.
   EXPECT_EQ(Render(list), "second\nValue 7 of x\n");
   EXPECT_STREQ(MsgList_GetMsgID(list), "msg.test.a");   // the oldest

   // The head is test.b, so the message appended first is one step further on.
   const MsgList *a = list->next;
   EXPECT_STREQ(a->id, "msg.test.a");
   EXPECT_STREQ(a->format, "Value %d of %s");
   ASSERT_EQ(a->numArgs, 2);
   EXPECT_EQ(static_cast<int>(a->args[0].type), kInt32);
   EXPECT_EQ(static_cast<int>(a->args[1].type), kString8);
   EXPECT_STREQ(list->id, "msg.test.b");
   EXPECT_EQ(list->numArgs, 0);
   EXPECT_EQ(list->args, nullptr);
   MsgList_Free(list);
   MsgList_Free(nullptr);
}

TEST(MsgList, TextsWithoutAnIdAreLiteral)
{
   struct {
      const char *text;
      const char *rendered;
   } cases[] = {
      {"100% sure %d", "100% sure %d\n"},
      {MSG_MAGIC "(no closing parenthesis %s", MSG_MAGIC "(no closing parenthesis %s\n"},
      {"", "\n"},
   };
   for (const auto &c : cases) {
      const char *format = c.text;   // never interpreted, so not a literal here
      MsgList *list = nullptr;
      MsgList_Append(&list, format, 5);
      ASSERT_EQ(Count(list), 1u);
      EXPECT_STREQ(list->id, MSG_LITERAL_ID);
      // A text without an id becomes the argument of a "%s" format, so its percent signs are never
      // read as conversions. The 5 passed above is ignored, and "100% sure %d" comes back
      // unchanged plus a newline.
      EXPECT_STREQ(list->format, "%s");
      ASSERT_EQ(list->numArgs, 1);
      EXPECT_EQ(static_cast<int>(list->args[0].type), kString8);
      EXPECT_EQ(Render(list), c.rendered) << c.text;
      MsgList_Free(list);

      list = MsgList_CreateStr(c.text);
      EXPECT_STREQ(list->id, MSG_LITERAL_ID);
      EXPECT_EQ(Render(list), c.rendered) << c.text;
      MsgList_Free(list);
   }
}

TEST(MsgList, AppendStrKeepsTheFormatUnformatted)
{
   MsgList *list = nullptr;
   MsgList_AppendStr(&list, MSGID(test.count) "Count %d");
   ASSERT_EQ(Count(list), 1u);
   EXPECT_STREQ(list->id, "msg.test.count");
   // The id is split off, and the conversion stays as text because no arguments are collected for
   // it.
   EXPECT_STREQ(list->format, "Count %d");
   EXPECT_EQ(list->numArgs, 0);
   EXPECT_EQ(list->args, nullptr);
   MsgList_Free(list);
}

TEST(MsgList, NullListPointerDoesNothing)
{
   // The argument is never read: a bad pointer would crash if it were.
   MsgList_Append(nullptr, MSGID(test.x) "%s", reinterpret_cast<const char *>(1));
   const char *noId = "no id %s";
   MsgList_Append(nullptr, noId, reinterpret_cast<const char *>(1));
   MsgList_AppendStr(nullptr, MSGID(test.x) "x");
   MsgList_AppendMsgList(nullptr, MsgList_Create(MSGID(test.y) "freed"));   // no leak
}

TEST(MsgList, AppendMsgListMovesTheOtherListInFront)
{
   MsgList *list = MsgList_Create(MSGID(test.old) "old");
   MsgList *other = MsgList_Create(MSGID(test.one) "one %d", 1);
   MsgList_Append(&other, MSGID(test.two) "two %s", "2");

   // The nodes of other keep their own order, two before one, and end up ahead of old. From here
   // on they are freed through list.
   MsgList_AppendMsgList(&list, other);
   ASSERT_EQ(Count(list), 3u);
   EXPECT_EQ(Render(list), "two 2\none 1\nold\n");
   EXPECT_STREQ(MsgList_GetMsgID(list), "msg.test.old");

   MsgList_AppendMsgList(&list, nullptr);
   EXPECT_EQ(Count(list), 3u);
   MsgList *empty = nullptr;
   // Both variables now name the same nodes, so a single free through empty releases them.
   MsgList_AppendMsgList(&empty, list);
   EXPECT_EQ(Render(empty), "two 2\none 1\nold\n");
   MsgList_Free(empty);
}

TEST(MsgList, CopyIsDeepAndInOrder)
{
   char name[] = "a file";
   MsgList *list = MsgList_Create(MSGID(test.open) "Cannot open \"%s\": %d.\n", name, 13);
   MsgList_Append(&list, MSGID(test.size) "%.1f MB", 2.5);
   name[0] = 'X';   // the message has its own copy already

   MsgList *copy = MsgList_Copy(list);
   EXPECT_EQ(Render(list), "2.5 MB\nCannot open \"a file\": 13.\n");
   // Freeing the source before reading the copy would expose any string or argument the two still
   // shared.
   MsgList_Free(list);
   ASSERT_EQ(Count(copy), 2u);
   EXPECT_EQ(Render(copy), "2.5 MB\nCannot open \"a file\": 13.\n");
   EXPECT_STREQ(copy->id, "msg.test.size");
   EXPECT_STREQ(MsgList_GetMsgID(copy), "msg.test.open");
   MsgList_Free(copy);
   EXPECT_EQ(MsgList_Copy(nullptr), nullptr);
}

TEST(MsgList, CreateForms)
{
   MsgList *list = MsgList_Create(MSGID(test.c) "%s=%d", "k", 3);
   EXPECT_EQ(Render(list), "k=3\n");
   MsgList_Free(list);
   list = MsgList_CreateStr(MSGID(test.s) "keep %s");
   // The message holds no arguments, so its "%s" is rendered as it stands.
   EXPECT_EQ(Render(list), "keep %s\n");
   MsgList_Free(list);
}

TEST(MsgList, LogWritesOneLinePerMessage)
{
   Log_DiscardPending();   // earlier tests' warnings must not reach the capture
   logtest::Capture out("cap");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   MsgList *list = MsgList_Create(MSGID(test.a) "first %d", 1);
   MsgList_Append(&list, MSGID(test.b) "second\n");
   MsgList_Log(list);
   MsgList_Free(list);
   Log_Exit();
   // Lines follow list order, newest first, each led by its id in brackets.
   EXPECT_EQ(out.Texts(),
             (std::vector<std::string>{"[msg.test.b] second\n", "[msg.test.a] first 1\n"}));
}

TEST(MsgList, AFormatThatCannotBeParsedIsFatal)
{
   // In this style the death test's child runs the test binary afresh instead of carrying on from
   // a bare fork, which matters if other threads exist.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // Position 2 is never named, so its type is unknown and the argument list cannot be stepped
   // past it to reach position 3.
   const char *gap = MSGID(test.gap) "%1$d %3$d";
   EXPECT_DEATH(
      {
         MsgList *list = nullptr;
         MsgList_Append(&list, gap, 1, 2, 3);
      },
      "MsgList_VAppend error: .*\nformat <@&!\\*@\\*@\\(msg\\.test\\.gap\\)%1\\$d %3\\$d>");
}

}  // namespace
