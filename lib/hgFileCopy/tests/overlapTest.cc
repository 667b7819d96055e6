/*
 * The stand-in's overlapped roads, as the VM process drives them: a write is
 * made after its answer has gone, and the read after a whole chunk is
 * answered before it is asked.  The copy must see what the plain road would
 * show it at the moment of each request.
 */
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include <gtest/gtest.h>

#include "copyTestUtil.h"

namespace hgfctest {
namespace {

class OverlapTest : public CopyTest {};

constexpr size_t kChunk = 520192;   /* one read or write of a large-packet session */

std::string Pattern(size_t size, unsigned seed)
{
   std::string s(size, '\0');
   for (size_t i = 0; i < size; i++) {
      s[i] = (char)((i * 2654435761u + seed) >> 11);
   }
   return s;
}

TEST_F(OverlapTest, AReadAnsweredAheadStandsOnlyForTheFileAsItIsWhenAsked)
{
   const std::string before = Pattern(3 * kChunk + 100, 1);
   const std::string after = Pattern(3 * kChunk + 7000, 2);
   struct Row {
      const char *name;
      bool rewrite;   /* the guest file changes once the second chunk is read ahead */
   };
   for (const Row &row : {Row{"unchanged", false}, Row{"rewritten", true}}) {
      SCOPED_TRACE(row.name);
      std::string guestFile = guest_ + "/g.bin";
      Write(guestFile, before);
      unlink((host_ + "/g.bin").c_str());
      Pump &pump = Serve();
      pump.overlapped = true;
      bool rewritten = false;
      pump.afterAhead = [&] {
         if (row.rewrite && !rewritten) {
            rewritten = true;
            Write(guestFile, after);
         }
      };
      Get(host_ + "/g.bin", "/g.bin", 0x85);
      ASSERT_TRUE(pump.success) << pump.status;
      std::string expected = row.rewrite ? before.substr(0, kChunk) + after.substr(kChunk)
                                         : before;
      EXPECT_TRUE(filetest::ReadAll(host_ + "/g.bin") == expected);
      /* Every read after a whole chunk was ready before it was asked for, but
       * the one the rewrite made stale. */
      EXPECT_EQ(pump.aheadTaken, pump.Count(SHAREFS_OP_READ_V3) - (row.rewrite ? 2 : 1));
      EXPECT_EQ(SharefsStandin_OpCount(server_, SHAREFS_OP_READ_V3),
                pump.Count(SHAREFS_OP_READ_V3));
      EXPECT_EQ(SharefsStandin_OpenHandles(server_), 0u);
   }
}

/* The host file's next chunk is read while the one before it travels; the
 * guest must get what the plain road would read when the guest has taken
 * the chunk before, whatever happened to the file in between. */
TEST_F(OverlapTest, AHostChunkReadAheadStandsOnlyForTheFileAsItIsWhenItIsSent)
{
   const std::string before = Pattern(5 * kChunk + 100, 3);
   const std::string grown = Pattern(6 * kChunk + 5000, 4);
   struct Row {
      const char *name;
      const std::string *rewrite;   /* the host file once the guest has the second chunk */
      size_t cut;                   /* or its size then */
      bool halfTaken;               /* the guest takes half of the second chunk */
      std::string expected;
   } rows[] = {
      {"unchanged", nullptr, 0, false, before},
      {"grown", &grown, 0, false, before.substr(0, 2 * kChunk) + grown.substr(2 * kChunk)},
      {"cut at the second chunk's end", nullptr, 2 * kChunk, false, before.substr(0, 2 * kChunk)},
      {"cut inside the chunk read ahead", nullptr, 2 * kChunk + 10, false,
       before.substr(0, 2 * kChunk + 10)},
      {"half a chunk taken", nullptr, 0, true, before},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      std::string source = host_ + "/s.bin";
      Write(source, before);
      unlink((guest_ + "/s.bin").c_str());
      Pump &pump = Serve();
      size_t writes = 0;
      pump.tamper = [&](uint32_t op, std::vector<uint8_t> *r) {
         if (op != SHAREFS_OP_WRITE_V3 || ++writes != 2) {
            return;
         }
         if (row.rewrite != nullptr) {
            Write(source, *row.rewrite);
         } else if (row.cut > 0) {
            ASSERT_EQ(truncate(source.c_str(), (off_t)row.cut), 0);
         }
         if (row.halfTaken) {
            ASSERT_GE(r->size(), SHAREFS_HEADER_SIZE + 4);
            ASSERT_EQ(Sharefs_Get32(r->data() + SHAREFS_HEADER_SIZE), kChunk);
            Sharefs_Put32(r->data() + SHAREFS_HEADER_SIZE, kChunk / 2);
         }
      };
      Send(source, "/s.bin", 0x1);
      ASSERT_TRUE(pump.success) << pump.status;
      EXPECT_TRUE(filetest::ReadAll(guest_ + "/s.bin") == row.expected);
      EXPECT_EQ(SharefsStandin_OpenHandles(server_), 0u);
   }
}

TEST_F(OverlapTest, AWriteThatFailsAfterItsAnswerFailsTheCopyAsItWouldBefore)
{
   Write(host_ + "/h.bin", Pattern(3 * kChunk, 3));
   /* The guest's file may not grow past one and a half chunks. */
   struct rlimit old;
   ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
   struct sigaction ignore = {}, saved;
   ignore.sa_handler = SIG_IGN;
   sigaction(SIGXFSZ, &ignore, &saved);
   struct rlimit small = old;
   small.rlim_cur = kChunk + kChunk / 2;
   ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
   uint32_t statuses[2];
   for (bool overlapped : {false, true}) {
      SCOPED_TRACE(overlapped ? "overlapped" : "plain");
      unlink((guest_ + "/h.bin").c_str());
      Pump &pump = Serve();
      pump.overlapped = overlapped;
      Send(host_ + "/h.bin", "/h.bin", 0x85);
      EXPECT_FALSE(pump.success);
      EXPECT_NE(pump.status, 0u);
      statuses[overlapped] = pump.status;
      EXPECT_EQ(SharefsStandin_OpenHandles(server_), 0u);
   }
   setrlimit(RLIMIT_FSIZE, &old);
   sigaction(SIGXFSZ, &saved, nullptr);
   EXPECT_EQ(statuses[1], statuses[0]);

   /* Without the limit both roads make the same whole file. */
   Pump &pump = Serve();
   pump.overlapped = true;
   unlink((guest_ + "/h.bin").c_str());
   Send(host_ + "/h.bin", "/h.bin", 0x85);
   ASSERT_TRUE(pump.success) << pump.status;
   EXPECT_TRUE(filetest::ReadAll(guest_ + "/h.bin") == filetest::ReadAll(host_ + "/h.bin"));
}


/* The host file is written beside the next read: a write that fails, on
 * the first chunk, one in the middle or the last, still fails the copy with
 * its own status and text, and leaves nothing at the host path. */
TEST_F(OverlapTest, AHostWriteThatFailsFailsTheCopyWithItsStatusAndText)
{
   struct Row {
      size_t size;    /* of the guest file */
      size_t limit;   /* the host file may not grow past */
   } rows[] = {
      {3 * kChunk, kChunk / 2},          {3 * kChunk, kChunk + kChunk / 2},
      {3 * kChunk + 9, 3 * kChunk},      {2 * kChunk + 5, 2 * kChunk + 1},
      {kChunk / 3, kChunk / 4},          {4 * kChunk, 4 * kChunk - 1},
   };
   struct rlimit old;
   ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
   struct sigaction ignore = {}, saved;
   ignore.sa_handler = SIG_IGN;
   sigaction(SIGXFSZ, &ignore, &saved);
   for (const Row &row : rows) {
      SCOPED_TRACE(row.limit);
      Write(guest_ + "/w.bin", Pattern(row.size, 4));
      ui_.posts.clear();
      Pump &pump = Serve();
      pump.overlapped = true;
      struct rlimit small = old;
      small.rlim_cur = row.limit;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      Get(host_ + "/w.bin", "/w.bin", 0x84);
      setrlimit(RLIMIT_FSIZE, &old);
      EXPECT_FALSE(pump.success);
      EXPECT_EQ(pump.status, SharefsErrnoToStatus(EFBIG));
      EXPECT_EQ(ui_.posts, std::vector<std::string>{
                              "Cannot write to local file.\nCanceling the file copy operation.\n"});
      EXPECT_TRUE(Snapshot(host_).empty());
      EXPECT_EQ(SharefsStandin_OpenHandles(server_), 0u);
   }
   sigaction(SIGXFSZ, &saved, nullptr);

   /* Without the limit the same copies make the whole file. */
   for (const Row &row : rows) {
      Write(guest_ + "/w.bin", Pattern(row.size, 5));
      unlink((host_ + "/w.bin").c_str());
      Pump &pump = Serve();
      pump.overlapped = true;
      Get(host_ + "/w.bin", "/w.bin", 0x84);
      ASSERT_TRUE(pump.success) << pump.status;
      EXPECT_TRUE(filetest::ReadAll(host_ + "/w.bin") == filetest::ReadAll(guest_ + "/w.bin"));
   }
}

/* A reply handed over in the copy's reply room is written as it came, while
 * the next one is decoded into the room; replies outside it still are.  So
 * too when a reply's bytes past its head come only after the copy has had
 * it (and sent its next request): a chunk's write waits for them. */
TEST_F(OverlapTest, ARepliesRoomIsWrittenAsItCameWhileTheNextFillsIt)
{
   struct Row {
      size_t size;         /* of the guest file */
      size_t roomEvery;    /* which replies come in the room */
      size_t limit;        /* the host file may not grow past (0: none) */
   } rows[] = {
      {0, 1, 0},           {kChunk / 3, 1, 0},     {kChunk, 1, 0},
      {kChunk + 1, 1, 0},  {3 * kChunk + 9, 1, 0}, {4 * kChunk, 2, 0},
      {5 * kChunk + 3, 3, 0},
      {3 * kChunk, 1, kChunk + kChunk / 2},        {3 * kChunk + 9, 2, 3 * kChunk},
   };
   struct rlimit old;
   ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
   struct sigaction ignore = {}, saved;
   ignore.sa_handler = SIG_IGN;
   sigaction(SIGXFSZ, &ignore, &saved);
   for (size_t head : {(size_t)0, (size_t)3072}) {
   for (const Row &row : rows) {
      SCOPED_TRACE(testing::Message() << row.size << " every " << row.roomEvery << " limit "
                                      << row.limit << " head " << head);
      Write(guest_ + "/r.bin", Pattern(row.size, 6));
      unlink((host_ + "/r.bin").c_str());
      ui_.posts.clear();
      Pump &pump = Serve();
      pump.overlapped = true;
      pump.roomEvery = row.roomEvery;
      pump.deferHead = head;
      struct rlimit small = old;
      if (row.limit != 0) {
         small.rlim_cur = row.limit;
         ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      }
      Get(host_ + "/r.bin", "/r.bin", 0x84);
      setrlimit(RLIMIT_FSIZE, &old);
      if (row.limit != 0) {
         EXPECT_FALSE(pump.success);
         EXPECT_EQ(pump.status, SharefsErrnoToStatus(EFBIG));
         EXPECT_EQ(ui_.posts, std::vector<std::string>{
                                 "Cannot write to local file.\nCanceling the file copy operation.\n"});
         EXPECT_TRUE(Snapshot(host_).empty());
      } else {
         ASSERT_TRUE(pump.success) << pump.status;
         EXPECT_TRUE(filetest::ReadAll(host_ + "/r.bin") == filetest::ReadAll(guest_ + "/r.bin"));
      }
      /* A file of more than two chunks has some of them come so. */
      if (head == 0) {
         EXPECT_EQ(pump.deferred, 0u);
      } else if (row.size > 2 * kChunk && row.limit == 0) {
         EXPECT_GT(pump.deferred, 0u);
      }
      EXPECT_EQ(SharefsStandin_OpenHandles(server_), 0u);
   }
   }
   sigaction(SIGXFSZ, &saved, nullptr);
   EXPECT_EQ(HGFileCopy_GetReplyBuffer(nullptr, 10), nullptr);
}

} // namespace
} // namespace hgfctest
