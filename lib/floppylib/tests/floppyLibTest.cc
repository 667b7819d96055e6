/*
 * Checks the floppy library in two parts. The plain tests drive the device names, command lengths,
 * result bytes and handler wrapper with hand-built shared areas and no I/O. The fixture tests open
 * a real 2048-byte image in a temporary directory through the I/O manager and compare the drive's
 * state and the file's contents after reads, writes, controls and a failed open.
 */
#include <gtest/gtest.h>

#include "floppylib/floppyLib.h"

TEST(FloppyLibTest, DefaultDevicesPerUnit)
{
   const struct {
      uint32_t index;
      const char *device;
   } cases[] = {
      {0, "/dev/fd0"}, {1, "/dev/fd1"}, {2, "/dev/fd2"}, {3, "/dev/fd3"},
      {4, "/dev/fd0"}, {7, "/dev/fd0"}, {UINT32_MAX, "/dev/fd0"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(FloppyLib_DefaultDevice(c.index), c.device) << c.index;
   }
}

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>

#include <string>

#include "aiomgr/aiomgr.h"
#include "pollDefault/poll.h"
#include "testsupport/testFiles.h"

namespace {

// 0x00 and 0x77 have no row and 0xff names row 0 itself, so all three take lengths of 1 and 1.
TEST(FloppyLibTest, CommandBytesTakeTheirTablesLengths)
{
   const struct {
      uint8_t byte;
      uint32_t commandLength;
      uint32_t resultLength;
   } cases[] = {
      {0xf6, 9, 7}, {0x00, 1, 1}, {0x08, 1, 2}, {0x0e, 1, 10}, {0x4d, 6, 7},
      {0x13, 4, 0}, {0xff, 1, 1}, {0x77, 1, 1},
   };
   for (const auto &c : cases) {
      FloppyLibShared shared = {};
      shared.command[0] = c.byte;
      FloppyLib_FindCommand(&shared);
      EXPECT_EQ(shared.commandLength, c.commandLength) << (int)c.byte;
      EXPECT_EQ(shared.resultLength, c.resultLength) << (int)c.byte;
   }
}

// The rows with 1024 bytes starting at sector 18 of 18 all reach s = 20 and sector 2; they differ
// in where the head and cylinder go.
TEST(FloppyLibTest, ResultBytesFollowTheRequest)
{
   // Command bytes: c0 (bit 7 multi-track), c1 drive, c2 cylinder, c3 head,
   // c4 sector, c6 end-of-track sector.
   const struct {
      const char *what;
      uint8_t c0, c1, c2, c3, c4, eot;
      uint32_t type;
      uint32_t bytes;
      uint8_t want[9];
   } cases[] = {
      {"two sectors inside the track", 0x46, 1, 5, 0, 3, 18, 0, 1024,
       {1, 0, 0, 5, 0, 5, 2, 0x1b, 0xff}},
      {"to the last sector", 0x46, 0, 5, 0, 17, 18, 0, 512, {0, 0, 0, 5, 0, 18, 2, 0x1b, 0xff}},
      {"past the track, multi-track, head 0", 0xc6, 0, 5, 0, 18, 18, 0, 1024,
       {0, 0, 0, 5, 1, 2, 2, 0x1b, 0xff}},
      {"past the track, multi-track, head 1", 0xc6, 0, 5, 1, 18, 18, 0, 1024,
       {0, 0, 0, 6, 0, 2, 2, 0x1b, 0xff}},
      {"past the track, one head", 0x46, 2, 5, 1, 18, 18, 0, 1024,
       {2, 0, 0, 6, 1, 2, 2, 0x1b, 0xff}},
      {"no data", 0x46, 0x0d, 7, 1, 4, 18, 1, 0, {0x45, 4, 0, 7, 1, 4, 2, 0x1b, 0xff}},
      {"not writable", 0x45, 1, 7, 0, 4, 18, 2, 0, {0x41, 2, 0, 7, 0, 4, 2, 0x1b, 0xff}},
      {"missing address mark", 0x46, 0, 7, 0, 4, 18, 3, 0, {0x40, 1, 1, 7, 0, 4, 2, 0x1b, 0xff}},
   };
   for (const auto &c : cases) {
      FloppyLibShared shared = {};
      // The end-of-track sector sits at index 6, where FloppyLib_ResultSuccess reads it.
      const uint8_t command[9] = {c.c0, c.c1, c.c2, c.c3, c.c4, 2, c.eot, 0x1b, 0xff};
      memcpy(shared.command, command, sizeof command);
      shared.request.byteCount = c.bytes;
      FloppyLib_SetResult(&shared, c.type);
      // Compared as strings of explicit length, because the results contain zero bytes that would
      // end a C string early.
      EXPECT_EQ(std::string(reinterpret_cast<char *>(shared.result), 9),
                std::string(reinterpret_cast<const char *>(c.want), 9))
         << c.what;
   }
   FloppyLibShared shared = {};
   // The fill pattern shows that an unknown type writes nothing; a zeroed area could not tell.
   memset(shared.result, 0xaa, sizeof shared.result);
   FloppyLib_SetResult(&shared, 9);
   EXPECT_EQ(shared.result[0], 0xaa);
}

TEST(FloppyLibTest, AControllerEntrySeesTheSharedAreaAndLeavesItsStatus)
{
   FloppyLibShared shared = {};
   shared.status = 7;
   shared.command[0] = 0x46;
   shared.request.byteCount = 1024;
   struct Seen {
      int32_t statusOnEntry = 0;
      uint32_t bytes = 0;
   } seen;
   // A lambda without captures converts to the plain function pointer the library takes, so its
   // findings travel through clientData.
   auto handler = [](void *data, FloppyLibHandlerArgs *args) {
      Seen *s = static_cast<Seen *>(data);
      s->statusOnEntry = args->status;
      s->bytes = args->request->byteCount;
      // Writing the last byte of the data area checks that the view points at the shared area
      // itself and not at a copy.
      args->data[FLOPPYLIB_DATA_SIZE - 1] = 0x5a;
      args->result[0] = args->command[0];
      *args->commandLength = 9;
      *args->resultLength = 7;
      args->status = FLOPPYLIB_STATUS_PENDING;
   };
   EXPECT_EQ(FloppyLib_CallHandler(&shared, handler, &seen), FLOPPYLIB_STATUS_PENDING);
   EXPECT_EQ(seen.statusOnEntry, 7);
   EXPECT_EQ(seen.bytes, 1024u);
   EXPECT_EQ(shared.status, FLOPPYLIB_STATUS_PENDING);
   EXPECT_EQ(shared.data[FLOPPYLIB_DATA_SIZE - 1], 0x5a);
   EXPECT_EQ(shared.result[0], 0x46);
   EXPECT_EQ(shared.commandLength, 9u);
   EXPECT_EQ(shared.resultLength, 7u);
   // With no handler the status left by the previous call comes back unchanged.
   EXPECT_EQ(FloppyLib_CallHandler(&shared, nullptr, nullptr), FLOPPYLIB_STATUS_PENDING);
}

// Gives each test a fresh image and an open drive at position 0.
class FloppyImageTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(AIOMgr_Init());
      // Selects the "Simple" manager for images. Running it before every test is harmless, as only
      // the first call in the process counts.
      FloppyLib_Init(true);
      image_ = Path("a.flp");
      std::string bytes;
      for (int i = 0; i < 2048; i++) {
         bytes.push_back((char)(i * 7));
      }
      filetest::WriteAll(image_, bytes);
      drive_.name = "floppy0";
      drive_.path = image_.c_str();
      drive_.backingType = "file";
      // Opening as an image also records the size of 2048, on which the tests for reading past the
      // end and for growth depend.
      ASSERT_EQ(FloppyLib_Open(&drive_, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                               FILEIO_ACTION_OPEN_EXISTING, FLOPPYLIB_KIND_IMAGE),
                0);
   }
   void TearDown() override
   {
      // The drive is closed while the manager is still up, and before the temporary directory
      // goes.
      FloppyLib_Close(&drive_);
      AIOMgr_Cleanup();
      filetest::TempDirTest::TearDown();
   }

   // Has to outlive the drive's use of it: drive_.path points into this string.
   std::string image_;
   FloppyLibDrive drive_ = {};
};

TEST_F(FloppyImageTest, APartialSectorReadIsCopiedBackAndAdvancesWholeSectors)
{
   std::string want = filetest::ReadAll(image_);
   char buffer[1000];
   EXPECT_EQ(FloppyLib_ReadWrite(&drive_, false, buffer, sizeof buffer, nullptr, nullptr),
             1000);
   EXPECT_EQ(std::string(buffer, sizeof buffer), want.substr(0, 1000));
   // 1000 bytes hold one complete sector, so the position moves by 512 although all 1000 bytes
   // were delivered.
   EXPECT_EQ(drive_.position, 512u);
   EXPECT_EQ(drive_.bounce, nullptr);

   // Past the image's end there is nothing to read: zeros and a status of 0.
   drive_.position = 2048;
   // Filled with ones first, so that a zero afterwards proves the buffer was written.
   memset(buffer, 1, sizeof buffer);
   EXPECT_EQ(FloppyLib_ReadWrite(&drive_, false, buffer, 512, nullptr, nullptr), 0);
   EXPECT_EQ(buffer[0], 0);
}

// 100 bytes at 2048 go out as one padded sector: the image grows to 2048 + 512 = 2560, while the
// returned count stays the caller's 100.
TEST_F(FloppyImageTest, AWriteAtTheEndGrowsTheImageByWholeSectors)
{
   std::string before = filetest::ReadAll(image_);
   drive_.position = 2048;
   std::string data(100, 'w');
   EXPECT_EQ(FloppyLib_ReadWrite(&drive_, true, data.data(), 100, nullptr, nullptr), 100);
   EXPECT_EQ(drive_.imageSize, 2560u);
   EXPECT_EQ(FloppyLib_Sync(&drive_), 0);
   std::string after = filetest::ReadAll(image_);
   // The last sector is the 100 data bytes and 512 - 100 = 412 zeros; everything before it is
   // unchanged.
   EXPECT_EQ(after, before + data + std::string(412, '\0'));
}

TEST_F(FloppyImageTest, AQueuedTransferReportsOnceThroughItsCallback)
{
   // A small made-up geometry that makes the head and the sector each add one sector to the
   // position.
   drive_.cylinder = 0;
   drive_.head = 1;
   drive_.sector = 2;
   drive_.heads = 2;
   drive_.sectorsPerTrack = 1;
   FloppyLib_SeekChs(&drive_);
   EXPECT_EQ(drive_.position, 1024u);  // ((0 * 2 + 1) * 1 + 2 - 1) * 512
   struct Seen {
      int calls = 0;
      int32_t status = 0;
      bool done = false;
   } seen;
   char buffer[512];
   auto callback = [](void *data, int32_t status) {
      Seen *s = static_cast<Seen *>(data);
      s->calls++;
      s->status = status;
      s->done = true;
   };
   EXPECT_EQ(FloppyLib_ReadWrite(&drive_, false, buffer, sizeof buffer, callback, &seen),
             FLOPPYLIB_STATUS_PENDING);
   // The callback has not run inside the queueing call; it runs by the time the wait below
   // returns.
   EXPECT_EQ(seen.calls, 0);
   // Waits on the flag the callback sets. The buffer and seen are locals, so the transfer must be
   // over before the test leaves this scope.
   ASSERT_EQ(AIOMgr_Wait(drive_.handle, AIOMGR_WAIT_FLAG, &seen.done), AIOMGR_SUCCESS);
   EXPECT_EQ(seen.calls, 1);
   EXPECT_EQ(seen.status, 512);
   EXPECT_EQ(std::string(buffer, 512), filetest::ReadAll(image_).substr(1024, 512));

   drive_.cancelled = true;
   // Cleared so that the count of 1 below belongs to the cancelled call alone.
   seen = Seen();
   // A cancelled transfer returns CANCELLED rather than PENDING, yet the callback still runs once,
   // before the return, so no wait is needed.
   EXPECT_EQ(FloppyLib_ReadWrite(&drive_, false, buffer, sizeof buffer, callback, &seen),
             FLOPPYLIB_STATUS_CANCELLED);
   EXPECT_EQ(seen.calls, 1);
   EXPECT_EQ(seen.status, FLOPPYLIB_STATUS_CANCELLED);
}

TEST_F(FloppyImageTest, AFurtherRequestAnswersWhetherTheManagerCarriedItOut)
{
   int waiting = -1;
   EXPECT_TRUE(FloppyLib_Request(&drive_, FIONREAD, &waiting, 0));
   // For a regular file FIONREAD gives the bytes from the file offset to the end, here the whole
   // image.
   EXPECT_EQ(waiting, 2048);
   // A request regular files do not know fails (ENOTTY).
   EXPECT_FALSE(FloppyLib_Request(&drive_, 0x4d00u, &waiting, 0));
   // A zeroed drive has a null handle and is turned down before the manager is called.
   FloppyLibDrive closed = {};
   EXPECT_FALSE(FloppyLib_Request(&closed, FIONREAD, &waiting, 0));
}

TEST_F(FloppyImageTest, AMissingImageFailsWithItsSystemError)
{
   FloppyLibDrive other = {};
   std::string missing = Path("none.flp");
   other.name = "floppy1";
   other.path = missing.c_str();
   other.backingType = "file";
   // Open gives ERROR even for an image; FLOPPYLIB_STATUS_IMAGE_ERROR comes from transfers alone.
   EXPECT_EQ(FloppyLib_Open(&other, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING,
                            FLOPPYLIB_KIND_IMAGE),
             FLOPPYLIB_STATUS_ERROR);
   EXPECT_EQ(other.handle, nullptr);
   // Opening for an existing file must not create it as a side effect.
   EXPECT_FALSE(filetest::Exists(missing));
}

}  // namespace
