/*
 * Reading a snapshot configuration from its texts, as the long-lived host
 * services do on every query: what a load has to say goes to the log and
 * never piles up in the thread's pending messages.
 */
#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "msg/msg.h"
#include "snapshot/tree/snapshotInt.h"

namespace {

TEST(SnapshotReadMessages, ReadsOfRefusedTextsLeaveNothingPending)
{
   Msg_Reset(false);
   /* A text the configuration loader refuses says why. */
   Dictionary *d = Dictionary_Create();
   EXPECT_FALSE(Dictionary_LoadFromBufferNoMsgs(d, "this is no entry\n", false));
   Dictionary_Free(d);
   ASSERT_TRUE(Msg_Present());
   Msg_Reset(false);

   for (int i = 0; i < 1000; i++) {
      EXPECT_EQ(SnapshotConfigInfoReadFromBuffers("this is no entry\n", ""), nullptr);
      EXPECT_EQ(SnapshotConfigInfoReadFromBuffers("config.version = \"8\"\n", "a b\n"),
                nullptr);
      ASSERT_FALSE(Msg_Present()) << "after read " << i;
   }
}

}  // namespace
