/*
 * Descriptor I/O with time-outs over pipes: waits, partial reads that run
 * out of time, whole writes, and descriptors that are closed or invalid.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "thread/fdIO.h"
#include "testsupport/eventWait.h"

namespace {

// Each test gets its own pipe, with the read end in fds_[0] and the write end in fds_[1]. TearDown
// closes both numbers, so a test that closes one itself must put an open descriptor back in its
// slot.
class FdIOTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
   void TearDown() override
   {
      close(fds_[0]);
      close(fds_[1]);
   }
   int fds_[2];
};

using Clock = std::chrono::steady_clock;

TEST_F(FdIOTest, WaitReadableAndWritable)
{
   EXPECT_FALSE(FdIO_WaitReadable(fds_[0], 0));
   EXPECT_TRUE(FdIO_WaitWritable(fds_[1], 0));
   EXPECT_FALSE(FdIO_Wait(fds_[1], -1, true)) << "negative time-out";
   ASSERT_EQ(write(fds_[1], "x", 1), 1);
   EXPECT_TRUE(FdIO_WaitReadable(fds_[0], 0));

   auto start = Clock::now();
   char c;
   ASSERT_EQ(read(fds_[0], &c, 1), 1);
   EXPECT_FALSE(FdIO_WaitReadable(fds_[0], 30));
   // The clock starts before the read that empties the pipe, so it covers the whole 30 ms wait;
   // the bound of 29 leaves a millisecond for rounding.
   EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(29));
}

TEST_F(FdIOTest, ClosedDescriptorIsNotReady)
{
   // Closing a duplicate yields a number that was valid a moment ago, while the fixture's own ends
   // stay open.
   int fd = dup(fds_[0]);
   close(fd);
   EXPECT_FALSE(FdIO_WaitReadable(fd, 100));
   EXPECT_FALSE(FdIO_WaitWritable(fd, 100));
}

TEST_F(FdIOTest, HangUpCountsAsReadable)
{
   close(fds_[1]);
   // Fills the slot again so that TearDown has an open descriptor to close; the pipe itself now
   // has no writer.
   fds_[1] = open("/dev/null", O_WRONLY);
   EXPECT_TRUE(FdIO_WaitReadable(fds_[0], 100));
   char buf[4];
   // Starts at a value the read cannot produce, so the 0 below must have been stored by the call.
   ssize_t n = 99;
   EXPECT_FALSE(FdIO_ReadOnce(fds_[0], buf, sizeof buf, &n, 100));
   EXPECT_EQ(n, 0) << "end of file";
}

TEST_F(FdIOTest, ReadFullyRunsOutOfTime)
{
   ASSERT_EQ(write(fds_[1], "0123456789", 10), 10);
   char buf[20];
   ssize_t total = -1;
   auto start = Clock::now();
   // Ten of the twenty bytes are there and the write end stays open, so no end of file cuts the
   // wait short; the partial count is still reported.
   EXPECT_FALSE(FdIO_ReadFully(fds_[0], buf, 20, &total, 50));
   EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(49));
   EXPECT_EQ(total, 10);
   EXPECT_EQ(std::string(buf, 10), "0123456789");

   EXPECT_TRUE(FdIO_ReadFully(fds_[0], buf, 0, &total, 50));
   EXPECT_EQ(total, 0);
   // The pipe was emptied above, so nothing could satisfy this request at once.
   EXPECT_FALSE(FdIO_ReadFully(fds_[0], buf, 5, &total, -1));
   EXPECT_EQ(total, 0);
}

TEST_F(FdIOTest, ReadFullyCollectsChunksInTime)
{
   // The chunks of 2, 3 and 1 bytes come with pauses between them, so the call has to go on
   // reading after a short read until it has all 6.
   std::thread writer([&] {
      for (const char *chunk : {"ab", "cde", "f"}) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
         ASSERT_GT(write(fds_[1], chunk, strlen(chunk)), 0);
      }
   });
   char buf[6];
   ssize_t total = 0;
   EXPECT_TRUE(FdIO_ReadFully(fds_[0], buf, 6, &total, testsupport::kEventDeadlineMs));
   writer.join();
   EXPECT_EQ(total, 6);
   EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST_F(FdIOTest, ReadOnceAndWrites)
{
   ssize_t written = 0;
   EXPECT_TRUE(FdIO_WriteOnce(fds_[1], "hello", 5, &written, 100));
   EXPECT_EQ(written, 5);
   EXPECT_TRUE(FdIO_WriteOnce(fds_[1], "!", 1, NULL, 100));
   char buf[16];
   ssize_t n = 0;
   EXPECT_TRUE(FdIO_ReadOnce(fds_[0], buf, sizeof buf, &n, 100));
   // A pipe keeps no message boundaries: the two writes come back from one read.
   EXPECT_EQ(std::string(buf, n), "hello!");
   EXPECT_FALSE(FdIO_ReadOnce(fds_[0], buf, sizeof buf, &n, 20));

   // On a full pipe a non-blocking write returns short or fails with EAGAIN, so the large write
   // below has to wait for room and resume.
   ASSERT_TRUE(FdIO_SetNonBlocking(fds_[1]));
   EXPECT_TRUE(fcntl(fds_[1], F_GETFL) & O_NONBLOCK);
   std::string big(200000, 'z');   // more than the pipe holds
   // Must drain while the main thread writes; without it the pipe would stay full and the write
   // would run out of time.
   std::thread reader([&] {
      std::string got;
      char chunk[4096];
      while (got.size() < big.size()) {
         ssize_t r = read(fds_[0], chunk, sizeof chunk);
         ASSERT_GT(r, 0);
         got.append(chunk, r);
      }
      EXPECT_EQ(got, big);
   });
   ssize_t total = 0;
   EXPECT_TRUE(FdIO_WriteFully(fds_[1], big.data(), big.size(), &total, 5000));
   EXPECT_EQ(total, (ssize_t)big.size());
   reader.join();
   EXPECT_TRUE(FdIO_WriteFully(fds_[1], "", 0, NULL, 10));
   EXPECT_FALSE(FdIO_SetNonBlocking(-1));
}

} // namespace
