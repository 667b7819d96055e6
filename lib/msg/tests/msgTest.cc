// The calling thread's pending messages: append in time order, hand out,
// reset with and without logging, and per-thread separation.
#include "msg/msg.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/tests/logCapture.h"

namespace {

// Copies the text so that the C string can be freed here; a NULL text becomes "<null>", because
// std::string cannot be built from NULL.
std::string Render(const MsgList *list)
{
   char *text = MsgList_ToString(list);
   std::string s = text != nullptr ? text : "<null>";
   free(text);
   return s;
}

class MsgTest : public ::testing::Test {
 protected:
   // Messages left pending on the main thread would otherwise be seen by the next test.
   void TearDown() override { Msg_Exit(); }
};

TEST_F(MsgTest, PendingMessagesRunOldestFirst)
{
   EXPECT_FALSE(Msg_Present());
   EXPECT_EQ(Msg_GetMsgList(), nullptr);

   Msg_Append(MSGID(test.a) "first %d", 1);
   // The id is split off as usual, but "%s" stays in the text because Msg_AppendStr does not
   // format.
   Msg_AppendStr(MSGID(test.b) "second %s");
   const char *plain = "plain 50%";   // no id: kept literally, never formatted
   Msg_Append(plain, 0);
   EXPECT_TRUE(Msg_Present());
   EXPECT_EQ(Render(Msg_GetMsgList()), "first 1\nsecond %s\nplain 50%\n");
   // The head of the pending list is the oldest message, whereas a list built by MsgList_Append
   // has its newest there.
   EXPECT_STREQ(Msg_GetMsgList()->id, "msg.test.a");

   // Ownership moves to the caller: the thread's list is empty at once, and the detached messages
   // must be freed here.
   MsgList *taken = Msg_GetMsgListAndReset();
   EXPECT_FALSE(Msg_Present());
   EXPECT_EQ(Msg_GetMsgList(), nullptr);
   EXPECT_EQ(Render(taken), "first 1\nsecond %s\nplain 50%\n");
   MsgList_Free(taken);

   Msg_Append(MSGID(test.c) "again");   // appending after a reset works
   EXPECT_EQ(Render(Msg_GetMsgList()), "again\n");
}

TEST_F(MsgTest, AppendMsgListKeepsTimeOrder)
{
   MsgList *list = MsgList_Create(MSGID(test.one) "one");
   MsgList_Append(&list, MSGID(test.two) "two");   // list: two, one
   Msg_Append(MSGID(test.zero) "zero");
   // The list is stored two, one; its copies are appended from the oldest on, giving zero, one,
   // two.
   Msg_AppendMsgList(list);
   Msg_AppendMsgList(nullptr);
   EXPECT_EQ(Render(Msg_GetMsgList()), "zero\none\ntwo\n");
   EXPECT_EQ(Render(list), "two\none\n");   // the caller's list is untouched
   MsgList_Free(list);
}

TEST_F(MsgTest, ResetLogsWhenAsked)
{
   Log_DiscardPending();   // earlier tests' lines must not reach the capture
   logtest::Capture out("cap");
   ASSERT_TRUE(Log_AddOutput(&out.base));

   Msg_Append(MSGID(test.quiet) "quiet");
   // The expected log below has no line for this message, which shows that a reset without logging
   // leaves no trace.
   Msg_Reset(false);
   EXPECT_FALSE(Msg_Present());

   Msg_Append(MSGID(test.a) "a %d", 1);
   // The message brings its own line feed and the log adds no second one. Msg_Reset puts a heading
   // and a dashed line around the messages, while Msg_LogAndReset writes only the messages.
   Msg_Append(MSGID(test.b) "b\n");
   Msg_Reset(true);
   EXPECT_FALSE(Msg_Present());

   Msg_Append(MSGID(test.c) "c");
   Msg_LogAndReset();
   EXPECT_FALSE(Msg_Present());
   Log_Exit();

   EXPECT_EQ(out.Texts(), (std::vector<std::string>{
                             "Msg_Reset:\n",
                             "[msg.test.a] a 1\n",
                             "[msg.test.b] b\n",
                             "----------------------------------------\n",
                             "[msg.test.c] c\n",
                          }));
}

TEST_F(MsgTest, EachThreadHasItsOwnMessages)
{
   Msg_Append(MSGID(test.main) "main");
   std::string seen;
   std::thread worker([&seen] {
      bool presentAtStart = Msg_Present();
      Msg_Append(MSGID(test.worker) "worker");
      seen = (presentAtStart ? "present " : "") + Render(Msg_GetMsgList());
      // Ends with a message pending: the thread's end drops it.
   });
   // The join makes it certain that the worker has finished writing "seen" before it is read.
   worker.join();
   EXPECT_EQ(seen, "worker\n");
   EXPECT_EQ(Render(Msg_GetMsgList()), "main\n");

   std::thread exiting([] {
      Msg_Append(MSGID(test.gone) "gone");
      Msg_ThreadExit();
      EXPECT_FALSE(Msg_Present());
   });
   exiting.join();
   EXPECT_EQ(Render(Msg_GetMsgList()), "main\n");
}

TEST_F(MsgTest, SizesInBytes)
{
   struct {
      uint64_t size;
      const char *text;
   } cases[] = {
      {0, "0 bytes"},          {1, "1 byte"},           {2, "2 bytes"},
      {1023, "1023 bytes"},    {1024, "1 KB"},          {1536, "1.5 KB"},
      {1048575, "1024 KB"},    {1048576, "1 MB"},       {1073741824, "1 GB"},
      {1610612736, "1.5 GB"},  {1ull << 40, "1 TB"},    {3ull << 41, "6 TB"},
   };
   for (const auto &c : cases) {
      char *text = Msg_FormatSizeInBytes(c.size);
      EXPECT_STREQ(text, c.text) << c.size;
      free(text);
   }
   char *text = Msg_Format(MSGID(test.fmt) "%s=%d", "k", 4);
   EXPECT_STREQ(text, "k=4");
   free(text);
}

TEST_F(MsgTest, ExitFreesEverythingAndTheModuleStartsOver)
{
   Msg_Append(MSGID(test.a) "a");
   Msg_Exit();
   EXPECT_FALSE(Msg_Present());
   Msg_ThreadExit();   // does nothing after the exit
   Msg_Append(MSGID(test.b) "b");
   EXPECT_EQ(Render(Msg_GetMsgList()), "b\n");
}

}  // namespace
