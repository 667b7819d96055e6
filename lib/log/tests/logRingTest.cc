// The ring of line entries: order, wrap-around, dropping the oldest when
// full, and cutting a long text on the way out.
#include "log/logInt.h"

#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

LogLineRecord Record(uint32_t module)
{
   LogLineRecord record;
   memset(&record, 0, sizeof record);
   record.module = module;
   record.levelRow = Log_LevelInfo(LOG_INFO);
   return record;
}

std::vector<std::string> TakeAll(LogRing *ring, std::vector<uint32_t> *modules = nullptr)
{
   std::vector<std::string> texts;
   LogLineRecord record;
   char text[256];
   size_t length;
   while (LogRing_Take(ring, &record, text, sizeof text, &length)) {
      EXPECT_EQ(length, strlen(text));
      texts.push_back(text);
      if (modules != nullptr) {
         modules->push_back(record.module);
      }
   }
   return texts;
}

TEST(LogRing, KeepsOrderAcrossTheEndAndDropsTheOldest)
{
   // Room for a few entries only, so that entries wrap around the end.
   const size_t entry = sizeof(uint16_t) + sizeof(LogLineRecord) + 6;   // text "line N"
   std::vector<uint8_t> storage(3 * entry + entry / 2);
   LogRing ring;
   LogRing_Init(&ring, storage.data(), storage.size());
   EXPECT_TRUE(LogRing_IsEmpty(&ring));

   std::vector<uint32_t> modules;
   for (uint32_t i = 0; i < 10; i++) {
      std::string text = "line " + std::to_string(i);
      LogLineRecord record = Record(i);
      LogRing_Put(&ring, &record, text.data(), text.size());
      EXPECT_LE(ring.used, ring.capacity - 1);
   }
   // Only the newest entries that fit with a byte to spare are left.
   EXPECT_EQ(TakeAll(&ring, &modules),
             (std::vector<std::string>{"line 7", "line 8", "line 9"}));
   EXPECT_EQ(modules, (std::vector<uint32_t>{7, 8, 9}));
   EXPECT_TRUE(LogRing_IsEmpty(&ring));

   LogLineRecord record = Record(1);
   LogRing_Put(&ring, &record, "again", 5);
   LogRing_Reset(&ring);
   EXPECT_TRUE(LogRing_IsEmpty(&ring));
   EXPECT_TRUE(TakeAll(&ring).empty());
}

TEST(LogRing, ALongTextIsCutAtACharacterBoundaryWithANewline)
{
   std::vector<uint8_t> storage(LOG_RING_SIZE);
   LogRing ring;
   LogRing_Init(&ring, storage.data(), storage.size());
   LogLineRecord record = Record(0);
   std::string text = "abcdefg\xc3\xa9xyz\n";   // the two-byte character at bytes 7-8
   LogRing_Put(&ring, &record, text.data(), text.size());
   LogRing_Put(&ring, &record, "next\n", 5);

   char small[10];
   size_t length;
   ASSERT_TRUE(LogRing_Take(&ring, &record, small, sizeof small, &length));
   EXPECT_STREQ(small, "abcdefg\n");
   EXPECT_EQ(length, 8u);
   ASSERT_TRUE(LogRing_Take(&ring, &record, small, sizeof small, &length));
   EXPECT_STREQ(small, "next\n");   // the rest of the long entry was skipped
   EXPECT_FALSE(LogRing_Take(&ring, &record, small, sizeof small, &length));
}

TEST(LogRing, Utf8CutLength)
{
   struct {
      const char *text;
      size_t limit;
      size_t cut;
   } cases[] = {
      {"abc", 5, 3},
      {"abcdef", 4, 4},
      {"ab\xc3\xa9", 3, 2},           // inside a two-byte character
      {"a\xe2\x82\xac", 3, 1},         // inside a three-byte character
      {"a\xe2\x82\xac" "b", 4, 4},     // right after it
      {"\xf0\x9f\x98\x80" "x", 2, 0},  // inside a four-byte character at the start
   };
   for (const auto &c : cases) {
      EXPECT_EQ(LogUtf8CutLength(c.text, strlen(c.text), c.limit), c.cut) << c.text;
   }
}

}  // namespace
