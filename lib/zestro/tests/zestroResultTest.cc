/*
 * The result record: normalising, merging, escaping and the standard error
 * builders.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "text/msgfmt.h"
#include "unicode/unicodeBase.h"
#include "zestro/tests/zestroTestUtil.h"
#include "zestro/zestro.h"

using zestrotest::Ids;

namespace {

class ResultTest : public ::testing::Test {
protected:
   void SetUp() override { Zestro_InitResult(&r_); }
   void TearDown() override { Zestro_ClearResult(&r_); }
   ZestroResult r_;
};

TEST_F(ResultTest, NormalisingAnEmptyResultGivesAnEmptyError)
{
   Zestro_NormalizeError(&r_);
   EXPECT_EQ(r_.m_status, ZESTRO_STATUS_ERROR);
   EXPECT_EQ(r_.code, -44);
   ASSERT_NE(r_.errMsg, nullptr);
   EXPECT_STREQ(r_.errMsg, "");
}

TEST_F(ResultTest, NormalisingProgressDropsItsTextAndKeepsTheMaximum)
{
   r_.m_status = ZESTRO_STATUS_IN_PROGRESS;
   r_.code = 40;
   r_.current = 4;
   r_.maximum = 10;
   r_.statusMessage = strdup("copying");
   Zestro_SetErrorMsg(&r_, MSGID(test.a) "Failed at %d.", 4);
   EXPECT_EQ(r_.m_status, ZESTRO_STATUS_ERROR);
   EXPECT_EQ(r_.statusMessage, nullptr);
   EXPECT_EQ(r_.maximum, 10);
   EXPECT_NE(std::string(r_.errMsg).find("Failed at 4."), std::string::npos);
}

TEST_F(ResultTest, EveryNormalisingRendersTheWholeList)
{
   Zestro_SetErrorMsg(&r_, MSGID(test.a) "First.");
   Zestro_SetErrorMsg(&r_, MSGID(test.b) "Second %s.", "one");
   std::string text = r_.errMsg;
   EXPECT_NE(text.find("First."), std::string::npos);
   EXPECT_NE(text.find("Second one."), std::string::npos);
   EXPECT_NE(text.find('\n'), std::string::npos);
   EXPECT_EQ(r_.code, -44);
   EXPECT_EQ(Ids(r_.msgList), (std::vector<std::string>{"msg.test.a", "msg.test.b"}));
}

TEST_F(ResultTest, PrependPutsTheCopyAheadOfTheResultsMessages)
{
   Zestro_SetErrorMsg(&r_, MSGID(test.a) "A");
   Zestro_SetErrorMsg(&r_, MSGID(test.b) "B");
   MsgList *c = MsgList_Create(MSGID(test.c) "C");
   Zestro_PrependMsgList(&r_, c);
   MsgList_Free(c);
   std::vector<std::string> listOrder;
   for (MsgList *m = r_.msgList; m != nullptr; m = m->next) {
      listOrder.push_back(m->id);
   }
   /* The list reads C, then the result's own nodes in their order. */
   EXPECT_EQ(listOrder, (std::vector<std::string>{"msg.test.c", "msg.test.b", "msg.test.a"}));

   Zestro_PrependMsgList(&r_, nullptr);
   EXPECT_EQ(Ids(r_.msgList).size(), 3u);
}

TEST_F(ResultTest, MergeByTheSourcesStatus)
{
   Zestro_SetErrorMsg(&r_, MSGID(test.a) "Earlier.");
   ZestroResult done;
   Zestro_InitResult(&done);
   Zestro_MergeResult(&r_, &done);
   EXPECT_EQ(r_.m_status, ZESTRO_STATUS_ERROR);
   EXPECT_EQ(Ids(r_.msgList), (std::vector<std::string>{"msg.test.a"}));

   ZestroResult progress;
   Zestro_InitResult(&progress);
   progress.m_status = ZESTRO_STATUS_IN_PROGRESS;
   progress.code = 50;
   progress.current = 5;
   progress.maximum = 10;
   progress.statusMessage = strdup("half");
   Zestro_MergeResult(&r_, &progress);
   EXPECT_EQ(r_.m_status, ZESTRO_STATUS_IN_PROGRESS);
   EXPECT_EQ(r_.msgList, nullptr);
   EXPECT_EQ(r_.code, 50);
   EXPECT_EQ(r_.current, 5);
   EXPECT_STREQ(r_.statusMessage, "half");
   Zestro_ClearResult(&progress);

   ZestroResult error;
   Zestro_InitResult(&error);
   Zestro_SetErrorMsg(&error, MSGID(test.e) "Broken.");
   Zestro_MergeResult(&r_, &error);
   EXPECT_EQ(r_.m_status, ZESTRO_STATUS_ERROR);
   EXPECT_EQ(Ids(r_.msgList), (std::vector<std::string>{"msg.test.e"}));
   Zestro_ClearResult(&error);
}

TEST_F(ResultTest, InvalidUtf8IsEscapedAfterRendering)
{
   MsgList_Append(&r_.msgList, MSGID(test.\xff) "Name %s.", "bad\xfe");
   MsgList_Append(&r_.msgList, MSGID(test.good) "Fine.");
   MsgList *good = r_.msgList;
   char *goodFormat = good->format;
   Zestro_NormalizeError(&r_);
   const MsgList *bad = r_.msgList->next;
   EXPECT_STREQ(bad->id, "msg.test.\\xFF");
   ASSERT_EQ(bad->numArgs, 1);
   EXPECT_STREQ(bad->args[0].v.string8, "bad\\xFE");
   /* Valid strings are left where they were. */
   EXPECT_EQ(r_.msgList->format, goodFormat);
}

/* Long arguments (a file copy's encoded packets) are checked in blocks:
 * a stray byte anywhere in them, in a block or in the tail, is escaped;
 * valid text, ASCII or not, stays where it was. */
TEST_F(ResultTest, LongArgumentsAreEscapedWhereverTheBadByteIs)
{
   struct Case {
      size_t length;
      size_t at;          /* where the byte goes */
      const char *bytes;  /* put there */
      bool escaped;
   } cases[] = {
      {700000, 0, "\xff", true},       {700000, 63, "\xfe", true},
      {700000, 64, "\x80", true},      {700000, 350017, "\xc3", true},
      {700000, 699999, "\xff", true},  {700000 + 37, 700020, "\xff", true},
      {63, 62, "\xff", true},          {700000, 1000, "\xc3\xa9", false},
      {700000 + 5, 700002, "\xe2\x82\xac", false}, {700000, 0, "", false},
   };
   for (const Case &c : cases) {
      std::string text(c.length, 'A');
      text.replace(c.at, strlen(c.bytes), c.bytes);
      ZestroResult r;
      Zestro_InitResult(&r);
      MsgList_Append(&r.msgList, MSGID(test.data) "%s", text.c_str());
      char *before = r.msgList->args[0].v.string8;
      Zestro_NormalizeError(&r);
      const char *after = r.msgList->args[0].v.string8;
      SCOPED_TRACE(c.at);
      if (c.escaped) {
         EXPECT_NE(after, before);
         EXPECT_TRUE(Unicode_IsBufferValid(after, -1, STRING_ENCODING_UTF8));
         EXPECT_NE(strstr(after, "\\x"), nullptr);
      } else {
         EXPECT_EQ(after, before);
         EXPECT_EQ(std::string(after), text);
      }
      EXPECT_EQ(std::string(r.errMsg), text + "\n");   /* rendered before escaping */
      Zestro_ClearResult(&r);
   }
}

TEST_F(ResultTest, UnknownStatusStopsTheProcess)
{
   r_.m_status = 7;
   EXPECT_DEATH(Zestro_NormalizeError(&r_), "unknown m_status \\(7\\)");
   r_.m_status = 0;
}

TEST(ZestroErrorsTest, BuildersWordTheirMessages)
{
   struct Row {
      void (*build)(MsgList **);
      const char *text;
   } rows[] = {
      {[](MsgList **l) { Zestro_ErrorInvalidDeviceLabel(l, nullptr); },
       "Device label '<null>' is invalid.\n"},
      {[](MsgList **l) { Zestro_ErrorInvalidNumaNode(l, -2, "ethernet0"); },
       "Numa node -2 is invalid for device 'ethernet0'.\n"},
      {[](MsgList **l) { Zestro_ErrorInvalidMaxDevices(l, 9, "sata0"); },
       "The maximum number of devices 9 is invalid for `sata0`.\n"},
      {[](MsgList **l) { Zestro_ErrorInvalidBackingType(l, 3, nullptr); },
       "Backing type of 3 is invalid for '<null>'.\n"},
      {[](MsgList **l) { Zestro_ErrorOperationCancelled(l); },
       "The operation was cancelled by the user.\n"},
   };
   for (const Row &row : rows) {
      MsgList *list = nullptr;
      row.build(&list);
      char *text = MsgList_ToString(list);
      EXPECT_STREQ(text, row.text);
      free(text);
      MsgList_Free(list);
   }

   ZestroResult r;
   Zestro_InitResult(&r);
   Zestro_ErrorNotImplemented(&r);
   EXPECT_EQ(Ids(r.msgList), (std::vector<std::string>{"msg.zestro.method.send"}));
   EXPECT_EQ(std::string(r.errMsg), "Command not implemented.\n");
   Zestro_ClearResult(&r);
   EXPECT_EQ(r.m_status, ZESTRO_STATUS_DONE);
   EXPECT_EQ(r.msgList, nullptr);
}

TEST(ZestroErrorsTest, TransportErrorCarriesTheTreeDatabaseText)
{
   ZestroResult r;
   Zestro_InitResult(&r);
   Zestro_ErrorTransportVmdb(&r, -14);
   EXPECT_EQ(Ids(r.msgList), (std::vector<std::string>{"msg.zestro.transport.vmdb"}));
   EXPECT_EQ(std::string(r.errMsg),
             "Transport (VMDB) error -14: Pipe connection has been broken.\n");
   EXPECT_EQ(r.code, -44);
   Zestro_ClearResult(&r);
}

}  // namespace
