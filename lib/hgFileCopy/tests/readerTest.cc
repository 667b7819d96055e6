/*
 * Transfers through a reader function, HGFileCopy_SendFiles, and the
 * name limits of host-to-guest copies.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "copyTestUtil.h"

namespace hgfctest {
namespace {

// Plays the caller's side of a transfer through a reader function, with a string in memory in
// place of a host file. ReadFrom feeds the string to a copy towards the guest, and TakeInto
// collects what comes from the guest. Both get their Source through the client data pointer, so a
// test can look at calls, end marks and data once Transfer returns. The last tests leave the
// reader aside and check lists of files and the limits on guest names.
struct Source {
   std::string data;
   std::vector<std::pair<uint64_t, uint32_t>> calls;   /* offset, size (kind 5) */
   int endMarks = 0;
   uint32_t failWith = 0;
};

uint32_t ReadFrom(uint8_t *buffer, uint32_t size, uint64_t offset, uint32_t *count, void *cd)
{
   Source *src = (Source *)cd;
   if (src->failWith != 0) {
      return src->failWith;
   }
   // An offset at or past the end leaves 0 bytes, and a count of 0 with status 0 is how the copy
   // learns that the source is finished. With 5000 bytes of data, a request for 4096 at offset
   // 4096 has 904 left and returns those.
   uint64_t left = offset < src->data.size() ? src->data.size() - offset : 0;
   uint32_t n = left < size ? (uint32_t)left : size;
   memcpy(buffer, src->data.data() + offset, n);
   *count = n;
   return 0;
}

uint32_t TakeInto(uint8_t *buffer, uint32_t size, uint64_t offset, uint32_t *count, void *cd)
{
   Source *src = (Source *)cd;
   EXPECT_EQ(count, nullptr);
   // A null buffer is the end mark: it carries no data and comes after the last bytes.
   if (buffer == nullptr) {
      src->endMarks++;
      return 0;
   }
   // The call is recorded before failWith is returned, so a failing Source still shows what it was
   // offered.
   src->calls.emplace_back(offset, size);
   src->data.append((const char *)buffer, size);
   return src->failWith;
}

class ReaderTest : public CopyTest {
protected:
   void Transfer(Source *src, HGFileCopyReaderFunc fn, const char *guestPath, bool toGuest,
                 uint8_t streamWrite = 0, const HGFileCopyAttrOverride *o = nullptr)
   {
      // The reader lives in this frame, and Run finishes the copy before the frame is left. Serve
      // must have been called first, because pump_ is used here.
      HGFileCopyReader reader{fn, src, streamWrite, 1};
      HGFileCopy_TransferFileUsingReader(&reader, guestPath, Pump::Send, pump_.get(),
                                         Pump::Done, pump_.get(), 0x1, o, toGuest);
      pump_->Run();
   }
};

TEST_F(ReaderTest, EmptySourceMakesAnEmptyFileWithTheOverride)
{
   Source src;
   HGFileCopyAttrOverride o{};
   // Bit 0x2 forces the write time and 0x40 the owner's permissions. Those of group and others are
   // not forced, so the mode check below looks at the owner's bits alone: 4 becomes 0400.
   o.mask = 0x2 | 0x40;
   o.writeTime = Sharefs_TimeToNtTime(1400000000, 0);
   o.ownerPerms = 4;
   Pump &pump = Serve();
   Transfer(&src, ReadFrom, "/empty", true, 0, &o);
   ASSERT_EQ(pump.status, 0u);
   EXPECT_EQ(filetest::ReadAll(guest_ + "/empty"), "");
   struct stat st;
   ASSERT_EQ(stat((guest_ + "/empty").c_str(), &st), 0);
   EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
   EXPECT_EQ(st.st_mode & 0700, 0400u);
   EXPECT_EQ(pump.Count(SHAREFS_OP_OPEN_V3), 1u);
   // Opening the file is enough to create it, so an empty source must not cause a write.
   EXPECT_EQ(pump.Count(SHAREFS_OP_WRITE_V3), 0u);
}

TEST_F(ReaderTest, FirstWriteRefusedContinuesWithVersionOne)
{
   Source src;
   src.data = std::string(5000, 'r');
   SharefsStandinOptions o{};
   o.status7Ops = 1ull << 26;
   Pump &pump = Serve(o);
   Transfer(&src, ReadFrom, "/r", true);
   ASSERT_EQ(pump.status, 0u);
   EXPECT_EQ(filetest::ReadAll(guest_ + "/r"), src.data);
   // The refused write is sent once, and the bytes it carried must go out again by the older op,
   // or the content would have a gap at its start.
   EXPECT_EQ(pump.Count(SHAREFS_OP_WRITE_V3), 1u);
   EXPECT_GE(pump.Count(SHAREFS_OP_WRITE), 1u);
}

TEST_F(ReaderTest, StreamWriteNeverFallsBackOnOpen)
{
   Source src;
   src.data = "stream";
   SharefsStandinOptions o{};
   o.status7Ops = 1ull << 24;
   Pump &pump = Serve(o);
   // With streamWrite set, a refused open ends the copy with 7. The older open is not tried,
   // unlike in a copy without it.
   Transfer(&src, ReadFrom, "/s", true, 1);
   EXPECT_EQ(pump.status, 7u);
   EXPECT_EQ(pump.Count(SHAREFS_OP_OPEN), 0u);

   Pump &ok = Serve();
   // The same Source serves again because ReadFrom goes by the offset it is given and keeps no
   // position of its own.
   Transfer(&src, ReadFrom, "/s", true, 1);
   ASSERT_EQ(ok.status, 0u);
   EXPECT_EQ(ok.Count(SHAREFS_OP_WRITE_STREAM_V3), 1u);
   EXPECT_EQ(filetest::ReadAll(guest_ + "/s"), "stream");
   EXPECT_EQ(SharefsStandin_LastOpenMode(server_), 5u);
}

TEST_F(ReaderTest, FromGuestHandsOverBytesThenTheEndMark)
{
   Write(guest_ + "/three", "abc");
   Source dst;
   Pump &pump = Serve();
   Transfer(&dst, TakeInto, "/three", false);
   ASSERT_EQ(pump.status, 0u);
   EXPECT_EQ(dst.calls, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 3}}));
   EXPECT_EQ(dst.data, "abc");
   EXPECT_EQ(dst.endMarks, 1);

   Source failing;
   // The function's error is an errno value and reaches the caller translated, 28 as status 12.
   // The end mark is then withheld, so a receiver that gets it can take the file as complete.
   failing.failWith = 28;   /* ENOSPC */
   Pump &fails = Serve();
   Transfer(&failing, TakeInto, "/three", false);
   EXPECT_EQ(fails.status, 12u);
   EXPECT_EQ(failing.endMarks, 0);
}

TEST_F(ReaderTest, FromGuestDirectoryIsNotSupported)
{
   mkdir((guest_ + "/dir").c_str(), 0755);
   Source dst;
   Pump &pump = Serve();
   Transfer(&dst, TakeInto, "/dir", false);
   EXPECT_EQ(pump.status, 13u);
   EXPECT_TRUE(dst.calls.empty());
   EXPECT_EQ(dst.endMarks, 0);
}

TEST_F(ReaderTest, SendFilesUnderAGuestDirectory)
{
   mkdir((guest_ + "/tmp").c_str(), 0755);
   mkdir((guest_ + "/tmp/a").c_str(), 0755);
   Write(host_ + "/one", "1");
   Write(host_ + "/two", "2");
   // The lists hold names with a null after each, so they are built with explicit lengths: sizeof
   // counts the final null, and "a/b\0c" with its own is 6 bytes. Each replace finds the first
   // HOST still left, which makes the second call reach the second name.
   const char hosts[] = "HOST/one\0HOST/two";
   std::string hostList(hosts, sizeof hosts);
   hostList.replace(hostList.find("HOST"), 4, host_);
   hostList.replace(hostList.find("HOST"), 4, host_);
   std::string guestList("a/b\0c", 6);
   std::string dir("root\0tmp\0", 9);
   std::vector<int> percents;
   Pump &pump = Serve();
   // The progress function captures nothing, so it finds the vector through the user field of the
   // pump it receives as client data.
   pump.user = &percents;
   uint32_t r = HGFileCopy_SendFiles(
      hostList.data(), hostList.size(), guestList.data(), guestList.size(), dir.data(),
      dir.size(), Pump::Send, &pump, Pump::Done, &pump, 0,
      [](int percent, const char *, void *cd) {
         ((std::vector<int> *)((Pump *)cd)->user)->push_back(percent);
         return false;
      });
   // The return value only says that the copy has started. Its outcome is known after Run.
   EXPECT_EQ(r, 0u);
   pump.Run();
   ASSERT_EQ(pump.status, 0u);
   EXPECT_EQ(filetest::ReadAll(guest_ + "/tmp/a/b"), "1");
   EXPECT_EQ(filetest::ReadAll(guest_ + "/tmp/c"), "2");
   ASSERT_FALSE(percents.empty());
   EXPECT_EQ(percents.front(), -1);
   EXPECT_EQ(percents.back(), 100);
}

TEST_F(ReaderTest, GuestNameLimits)
{
   /* A directory name of 6130 bytes ends with 9 before any request for it. */
   mkdir((host_ + "/d").c_str(), 0755);
   std::string guest = "/";
   // Components of 200 bytes keep each name short, so that only the total length is put to the
   // test. In the guest form "root" comes in front, which turns 6126 bytes into 6130.
   while (guest.size() < 6130 - 4) {
      guest += std::string(200, 'n') + "/";
   }
   guest.resize(6130 - 4);
   if (guest.back() == '/') {
      guest.back() = 'n';
   }
   char buf[CPNAME_BUFFER_SIZE];
   ASSERT_EQ(HGFileCopyRemotePathToCPName(guest.c_str(), buf, false), 6130);
   Pump &pump = Serve();
   Send(host_ + "/d", guest, 0x1);
   EXPECT_EQ(pump.status, 9u);
   EXPECT_EQ(pump.Count(SHAREFS_OP_CREATE_DIR), 0u);

   /* A guest file where a directory is to go. */
   Write(guest_ + "/plain", "x");
   Pump &exists = Serve();
   Send(host_ + "/d", "/plain", 0x1);
   EXPECT_EQ(exists.status, 4u);
}

} // namespace
} // namespace hgfctest
