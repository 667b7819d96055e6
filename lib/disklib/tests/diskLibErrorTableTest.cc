// The disk library's error table against what is made of it: every row of
// every converter maps as the table says, and the sub-error rows sit at their
// value.
#include <errno.h>
#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "file/fileIO.h"
#include "objlib/objlib.h"

namespace {

// Includes diskLibErrors.def again and again, each time with one row macro defined, so that each
// local array collects the rows of one kind. The converter arrays are then run through the
// matching DiskLib_MakeErrorFrom call, and the value arrays are checked to have row i at value i.
// Row holds its source code in 64 bits because the I/O manager and object library codes are passed
// at that width. The last test compares finished messages with literals, since those texts come
// from other layers.
struct Row {
   uint64_t from;
   uint32_t to;
};

TEST(DiskLibErrorTable, EveryConverterRowMapsAsTheTableSays)
{
   const Row fromErrno[] = {
#define DISKLIB_FROM_ERRNO(err, code) {(uint64_t)(err), DISKLIBERR_##code},
#include "disklib/diskLibErrors.def"
   };
   // The table's errno is narrowed back to int for the call; streaming r.from names the failing
   // row.
   for (const Row &r : fromErrno) {
      EXPECT_EQ(DiskLib_MakeErrorFromErrno((int)r.from), r.to) << r.from;
   }
   const Row fromFileIO[] = {
#define DISKLIB_FROM_FILEIO(result, code) {(uint64_t)(result), DISKLIBERR_##code},
#include "disklib/diskLibErrors.def"
   };
   for (const Row &r : fromFileIO) {
      EXPECT_EQ(DiskLib_MakeErrorFromFileIO((uint32_t)r.from), r.to) << r.from;
   }
   const Row fromIOMgr[] = {
#define DISKLIB_FROM_IOMGR(aioCode, code) {(uint64_t)(aioCode), DISKLIBERR_##code},
#include "disklib/diskLibErrors.def"
   };
   for (const Row &r : fromIOMgr) {
      EXPECT_EQ(DiskLib_MakeErrorFromIOMgr(r.from), r.to) << r.from;
   }
   const Row fromObjLib[] = {
#define DISKLIB_FROM_OBJLIB(cls, code) {(uint64_t)(cls), DISKLIBERR_##code},
#include "disklib/diskLibErrors.def"
   };
   for (const Row &r : fromObjLib) {
      EXPECT_EQ(DiskLib_MakeErrorFromObjLib(r.from), r.to) << r.from;
   }
   const Row fromFiltLib[] = {
#define DISKLIB_FILTLIB_ERROR(value, id, text, code) {(uint64_t)(value), DISKLIBERR_##code},
#include "disklib/diskLibErrors.def"
   };
   // The loop below indexes the array by filter code, so a short table has to stop the test here.
   ASSERT_EQ(sizeof fromFiltLib / sizeof fromFiltLib[0], DISKLIB_FILTLIB_CODE_COUNT);
   for (uint32_t i = 0; i < DISKLIB_FILTLIB_CODE_COUNT; i++) {
      const Row &r = fromFiltLib[i];
      EXPECT_EQ(r.from, i);
      // A filter code without a disk library code of its own becomes DISKLIBERR_FILTLIB with the
      // filter code from bit 8 up, so 27 adds 0x1B00. A row that names another code yields that
      // code alone, and the filter code is dropped.
      DiskLibError want = r.to == DISKLIBERR_FILTLIB ? (DISKLIBERR_FILTLIB | (i << 8)) : r.to;
      EXPECT_EQ(DiskLib_MakeErrorFromFiltLib(i), want) << i;
   }
}

TEST(DiskLibErrorTable, CodeAndSubErrorRowsSitAtTheirValue)
{
   const uint32_t codes[] = {
#define DISKLIB_ERROR(name, value, id, text) value,
#include "disklib/diskLibErrors.def"
   };
   const uint32_t snapshot[] = {
#define DISKLIB_SNAPSHOT_ERROR(name, value, id, text) value,
#include "disklib/diskLibErrors.def"
   };
   const uint32_t thirdParty[] = {
#define DISKLIB_THIRDPARTY_ERROR(name, value, id, text) value,
#include "disklib/diskLibErrors.def"
   };
   ASSERT_EQ(sizeof codes / sizeof codes[0], (size_t)DISKLIBERR_COUNT);
   // Position must equal value: were the row for 5 missing, codes[5] would hold 6 and each later
   // row would fail too.
   for (uint32_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
      EXPECT_EQ(codes[i], i);
   }
   for (uint32_t i = 0; i < sizeof snapshot / sizeof snapshot[0]; i++) {
      EXPECT_EQ(snapshot[i], i);
   }
   for (uint32_t i = 0; i < sizeof thirdParty / sizeof thirdParty[0]; i++) {
      EXPECT_EQ(thirdParty[i], i);
   }
   EXPECT_EQ(snapshot[DISKLIB_SNAPSHOT_TOOMANY_SNAPSHOTS], DISKLIB_SNAPSHOT_TOOMANY_SNAPSHOTS);
}

struct TextCase {
   DiskLibError err;
   const char *msg;
};

// The sub-errors a code leaves to the layer below show that layer's own
// texts, the first and last of each table and the one past it.
TEST(DiskLibErrorTable, DelegatedSubErrorsShowTheirOwnTables)
{
   // The low byte is the code and the sub-code starts at bit 8. NBD has 0 to 21, so 22 is the one
   // past it; the key safe ends at 10 and crypto at 12.
   const TextCase cases[] = {
      {DISKLIBERR_NBD | (0u << 8), "@&!*@*@(msg.nbd.NBD_ERR_SUCCESS)NBD_ERR_SUCCESS"},
      {DISKLIBERR_NBD | (21u << 8),
       "@&!*@*@(msg.nbd.NBD_ERR_SERVER_SHUTDOWN)NBD_ERR_SERVER_SHUTDOWN"},
      {DISKLIBERR_NBD | (22u << 8), "@&!*@*@(msg.nbd.invalid)invalid NBD error code"},
      {DISKLIBERR_CHANGETRACK | (1u << 8),
       "@&!*@*@(msg.changetracker.ALREADYTRACKING)Change tracking is already active for this "
       "disk"},
      {DISKLIBERR_CHANGETRACK | (27u << 8),
       "@&!*@*@(msg.changetracker.DESTROYMIRROR)Could not destroy mirror of change tracking "
       "file"},
      {DISKLIBERR_CHANGETRACK | (28u << 8), "Invalid change tracker error code"},
      {DISKLIBERR_KEYSAFE | (0u << 8), "@&!*@*@(msg.keysafe.success)Success"},
      {DISKLIBERR_KEYSAFE | (10u << 8), "@&!*@*@(msg.keysafe.param)Invalid parameter"},
      {DISKLIBERR_KEYSAFE | (11u << 8), "@&!*@*@(msg.keysafe.inval)Unknown Key safe error"},
      {DISKLIBERR_CRYPTO | (3u << 8), "@&!*@*@(msg.crypto.crypto.buffer)Bad buffer size"},
      {DISKLIBERR_CRYPTO | (12u << 8), "@&!*@*@(msg.crypto.crypto.lockFailure)Lock failure"},
      {DISKLIBERR_CRYPTO | (13u << 8), "@&!*@*@(msg.crypto.crypto.inval)Unknown crypto error"},
   };
   for (const TextCase &c : cases) {
      // Hex keeps the two parts of a failing value apart, the last two digits being the code.
      EXPECT_STREQ(DiskLibErrToMsg(c.err), c.msg) << std::hex << c.err;
   }
   // DiskLib_Err2String gives the text without the "@&!*@*@(id)" marker that DiskLibErrToMsg puts
   // in front.
   EXPECT_STREQ(DiskLib_Err2String(DISKLIBERR_CHANGETRACK | (20u << 8)),
                "Brakki tracking filter failed");
}

}  // namespace
