// Start and stop of the disk library, its options, the open-handle list, the
// create-type table and the small queries.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "log/tests/logCapture.h"

namespace {

// Checks the library's counted start and stop and the state that lives between them: options, zero
// buffer, last failed path, open-handle list and notify hook. Most tests call DiskLib_Init and
// DiskLib_Exit in pairs, because the state is shared by the process and an unbalanced start would
// leak into the next test. Log lines are captured and searched as substrings, and replaceable
// start steps let a test make the start fail. The last tests compare flag translation and the
// create-type table with tables written out here.
bool HasLine(const logtest::Capture &cap, const std::string &text)
{
   for (const std::string &t : cap.Texts()) {
      if (t.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

// Captures the library's log for one scope. Raising the module level to 20 lets the detailed lines
// through, and the destructor puts the old level back for the tests that follow.
struct Logged {
   logtest::Capture cap{"cap", LOG_OUTPUT_KIND_3, 20};
   int32_t oldLevel;
   Logged()
   {
      // Lines still pending from before are dropped first, so that they do not reach the new
      // capture and satisfy a search.
      Log_DiscardPending();
      oldLevel = Log_SetModuleLevel(LOG_MODULE_DISKLIB, 20);
      EXPECT_TRUE(Log_AddOutput(&cap.base));
   }
   ~Logged() { Log_SetModuleLevel(LOG_MODULE_DISKLIB, oldLevel); }
};

// Two starts need two stops: the first stop leaves the library running, the second tears it down.
TEST(DiskLibStart, CountedStartsAndStops)
{
   Logged log;
   EXPECT_FALSE(DiskLib_IsInitialized());
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_TRUE(HasLine(log.cap, "DISKLIB-LIB   : init done.\n"));
   ASSERT_TRUE(DiskLib_Init());
   DiskLib_Exit();
   EXPECT_TRUE(DiskLib_IsInitialized());
   EXPECT_NE(DiskLib_GetZeroBuffer(), nullptr);
   EXPECT_NE(DiskLib_GetShrinkLock(), nullptr);
   DiskLib_Exit();
   EXPECT_FALSE(DiskLib_IsInitialized());
   EXPECT_TRUE(HasLine(log.cap, "DISKLIB-LIB   : cleanup done.\n"));
   EXPECT_EQ(DiskLib_GetZeroBuffer(), nullptr);
   // Searched for before the extra stop as well, so the match below can only come from that stop.
   EXPECT_FALSE(HasLine(log.cap, "DiskLib_Exit called on uninitialized DiskLib\n"));
   DiskLib_Exit();
   EXPECT_TRUE(HasLine(log.cap, "DiskLib_Exit called on uninitialized DiskLib\n"));
}

TEST(DiskLibStart, TheZeroBufferIsTwoMiBOfZeros)
{
   ASSERT_TRUE(DiskLib_Init());
   const unsigned char *z = static_cast<const unsigned char *>(DiskLib_GetZeroBuffer());
   ASSERT_NE(z, nullptr);
   std::vector<unsigned char> zeros(DISKLIB_ZERO_BUFFER_SIZE, 0);
   EXPECT_EQ(memcmp(z, zeros.data(), zeros.size()), 0);
   // 0x200000 is 2097152 bytes, that is 2 MiB.
   EXPECT_EQ(DISKLIB_ZERO_BUFFER_SIZE, 0x200000u);
   DiskLib_Exit();
}

TEST(DiskLibStart, AFullStopResetsEveryOption)
{
   ASSERT_TRUE(DiskLib_Init());
   DiskLibOptions defaults = *DiskLib_GetOptions();
   EXPECT_EQ(defaults.flatAllocWriteSize, 128u);
   EXPECT_EQ(defaults.createSpaceSafetyMargin, 8192u);
   EXPECT_STREQ(defaults.aioMgrName, "Simple");
   EXPECT_STREQ(defaults.tmpShrinkDefragExtension, "-dfgshkgrw-tmp");
   EXPECT_EQ(defaults.legacyCheckerTolerateHoles, 1);
   EXPECT_EQ(defaults.chunkSectors, 16384);
   EXPECT_EQ(defaults.reservedLimit, 0x80000000u);
   EXPECT_EQ(defaults.openRetries, 5u);
   EXPECT_STREQ(defaults.sparsePreallocMode, "auto");
   EXPECT_STREQ(defaults.dataCipherName, "XTS-AES-256");
   DiskLibOptions *o = DiskLib_GetOptions();
   // Overwrites every option, the callback pointer included, so the stop below runs with these
   // values in place. The comparison after the new start then covers the whole structure, not just
   // the fields listed above.
   memset(o, 0x5a, sizeof *o);
   DiskLib_Exit();
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(memcmp(DiskLib_GetOptions(), &defaults, sizeof defaults), 0);
   DiskLib_Exit();
}

// Chains in the order they were closed. It outlives a test, so each user clears it before
// starting.
std::vector<DiskChainObject *> gClosed;

// Stands in for a handle's close function. The chain pointers are plain numbers that are compared
// and never dereferenced; number 2 reports a full file system.
DiskLibError CloseChain(DiskChainObject *chain)
{
   gClosed.push_back(chain);
   return chain == reinterpret_cast<DiskChainObject *>(2) ? DISKLIBERR_NOSPACE : 0;
}

TEST(DiskLibStart, TheLastStopClosesListedHandles)
{
   // With one handle only chain 1 is closed and nothing fails. With two, chain 2 is closed first
   // and fails, and chain 1 must still be closed after it.
   for (int count : {1, 2}) {
      SCOPED_TRACE(count);
      Logged log;
      gClosed.clear();
      ASSERT_TRUE(DiskLib_Init());
      DiskHandleRecord handles[2] = {};
      for (int i = 0; i < count; i++) {
         handles[i].chain = reinterpret_cast<DiskChainObject *>(static_cast<uintptr_t>(i + 1));
         handles[i].closeChain = CloseChain;
         // The list refers to records on this stack frame, so the stop has to happen before they
         // go out of scope.
         DiskLibHandleListAdd(&handles[i]);
      }
      DiskLib_Exit();
      ASSERT_EQ(gClosed.size(), static_cast<size_t>(count));
      // Newest first.
      EXPECT_EQ(gClosed[0], handles[count - 1].chain);
      EXPECT_TRUE(HasLine(log.cap, count == 1 ? "DISKLIB-LIB   : 1 DiskHandle not closed.\n"
                                              : "DISKLIB-LIB   : 2 DiskHandles not closed.\n"));
      EXPECT_EQ(HasLine(log.cap, "DISKLIB-LIB   : Failed to close a disk: There is not enough "
                                 "space on the file system for the selected operation (13).\n"),
                count == 2);
   }
}

TEST(DiskLibStart, AClosedHandleLeavesTheList)
{
   Logged log;
   gClosed.clear();
   ASSERT_TRUE(DiskLib_Init());
   DiskHandleRecord a = {};
   DiskHandleRecord b = {};
   // Both records keep a null chain, so the test goes by the number of closes: one of two after
   // the removal.
   a.closeChain = b.closeChain = CloseChain;
   DiskLibHandleListAdd(&a);
   DiskLibHandleListAdd(&b);
   DiskLibHandleListRemove(&a);
   DiskLib_Exit();
   EXPECT_EQ(gClosed.size(), 1u);
   EXPECT_TRUE(HasLine(log.cap, "1 DiskHandle not closed.\n"));
}

TEST(DiskLibStartDeathTest, RemovingAnUnlistedHandleEndsTheProcess)
{
   DiskHandleRecord h = {};
   // The statement runs in a child process, and its error output has to match the whole text,
   // number included.
   EXPECT_DEATH(DiskLibHandleListRemove(&h), "NOT_REACHED lib/disklib/diskLib:348");
}

TEST(DiskLibStart, AFailingObjectLibraryStartFailsTheStart)
{
   // The replacement stays in force until null is set, which brings the normal step back.
   DiskLibTestSetObjLibInit([] { return false; });
   EXPECT_FALSE(DiskLib_Init());
   EXPECT_FALSE(DiskLib_IsInitialized());
   DiskLibTestSetObjLibInit(nullptr);
   ASSERT_TRUE(DiskLib_Init());
   DiskLib_Exit();
   // One stop is enough to end the library, so the failed start before it left no count behind.
   EXPECT_FALSE(DiskLib_IsInitialized());
}

TEST(DiskLibStart, AFailingZeroMappingFailsTheStart)
{
   Logged log;
   DiskLibTestSetZeroMapper([](size_t) -> void * {
      // The mapper sets errno as a failing system call would; the reason logged after the colon is
      // not compared.
      errno = ENOMEM;
      return nullptr;
   });
   EXPECT_FALSE(DiskLib_Init());
   EXPECT_FALSE(DiskLib_IsInitialized());
   EXPECT_TRUE(HasLine(log.cap, "DISKLIB-LIB   : Failed to allocate zero buffer: "));
   DiskLibTestSetZeroMapper(nullptr);
}

TEST(DiskLibStart, TheLastStopClearsTheLastFailedPath)
{
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(DiskLib_GetLastFailedPath(), nullptr);
   DiskLibSetLastFailedPath("/tmp/a.tqdk");
   // The caller receives its own string and has to free it.
   char *p = DiskLib_GetLastFailedPath();
   EXPECT_STREQ(p, "/tmp/a.tqdk");
   free(p);
   DiskLib_Exit();
   EXPECT_EQ(DiskLib_GetLastFailedPath(), nullptr);
}

TEST(DiskLibStart, NotifyCallsTheHookOnlyWhenSet)
{
   // Static, because a lambda without captures can still reach it and so fits the plain function
   // pointer of the hook.
   static int64_t seen = 0;
   ASSERT_TRUE(DiskLib_Init());
   DiskLibNotify(5);
   EXPECT_EQ(seen, 0);
   DiskLib_GetOptions()->notifyCallback = [](int64_t amount) { seen += amount; };
   DiskLibNotify(4096);
   DiskLibNotify(-1024);
   // 4096 - 1024 = 3072; amounts are signed and may go down.
   EXPECT_EQ(seen, 3072);
   DiskLib_Exit();
}

TEST(DiskLibOpenFlags, ToObjectLibraryFlags)
{
   ASSERT_TRUE(DiskLib_Init());
   // Leaving out the read-only flag adds 0x2, so most rows include it to show a single other bit.
   // The lock row does not, and gives 0x2 + 0x20 = 0x22.
   struct {
      uint32_t disk;
      uint32_t obj;
   } cases[] = {
      {DISKLIB_OPEN_RDONLY, 0},
      {0, 0x2},
      {DISKLIB_OPEN_RDONLY | 0x20, 0x4},
      {DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_DIRECT, 0x10},
      {DISKLIB_OPEN_LOCK, 0x22},
      {DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_NOIO, 0x20000},
      {DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_SESSION_LOCK, 0x1000000},
      {DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_OWN_NAME, 0x40000},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(DiskLib_OpenFlagsToObjLib(c.disk), c.obj) << std::hex << c.disk;
   }
   // With locking switched off in the options, the same lock flag loses 0x20 and only 0x2 remains.
   DiskLib_GetOptions()->diskLocking = 0;
   EXPECT_EQ(DiskLib_OpenFlagsToObjLib(DISKLIB_OPEN_LOCK), 0x2u);
   DiskLib_Exit();
}

TEST(DiskLibCreateType, NamesAndLookups)
{
   Logged log;
   ASSERT_TRUE(DiskLib_Init());
   // The index is the type's value. Entries 0, 15, 18 and 25 have no name, and for them both
   // lookups return null.
   const char *names[29] = {
      nullptr, "custom", "monolithicSparse", "monolithicFlat", "legacySparse", "legacyPlain",
      "legacySafeRaw", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat", "fullDevice",
      "partitionedDevice", "dunfs", "dunfsSparse", "dunfsLegacy", "dunfsLegacySparse", nullptr,
      "dunfsRawDeviceMap", "dunfsPassthroughRawDeviceMap", nullptr, "dunfsRaw", "vpcFlat",
      "vpcSparse", "streamOptimized", "parallels", "plugin", nullptr, "seSparse",
      "kovasSparse", "vhdx",
   };
   for (uint32_t i = 0; i < 29; i++) {
      EXPECT_STREQ(DiskLib_CreateTypeName(i), names[i]) << i;
      EXPECT_STREQ(DiskLib_CreateTypeNameChecked(i), names[i]) << i;
      if (names[i] != nullptr) {
         EXPECT_EQ(DiskLibStr2CreateType(names[i]), i);
      }
   }
   // Past the table the two lookups differ: the checked one returns a text, the other null.
   EXPECT_STREQ(DiskLib_CreateTypeNameChecked(29), "INVALID");
   EXPECT_EQ(DiskLib_CreateTypeName(29), nullptr);
   EXPECT_EQ(DiskLibStr2CreateType("MONOLITHICsparse"), 2u);
   // 29, one past the last type, is the answer for a name that is not found.
   EXPECT_EQ(DiskLibStr2CreateType(""), 29u);
   EXPECT_EQ(DiskLibStr2CreateType("sparse"), 29u);
   EXPECT_TRUE(HasLine(log.cap, "DISKLIB-LIB_CREATE   : DiskLibStr2CreateType: Unknown disk "
                                "create type 'sparse'\n"));
   DiskLib_Exit();
}

TEST(DiskLibCreateType, CapabilityRows)
{
   ASSERT_TRUE(DiskLib_Init());
   using Query = bool (*)(DiskLibCreateType);
   const Query q[17] = {
      DiskLib_CreateTypeIsLegacy, DiskLib_CreateTypeIsSparse, DiskLib_CreateTypeIsGrained,
      DiskLib_CreateTypeIsGrowable, DiskLib_CreateTypeOwnsExtentFiles,
      DiskLib_CreateTypeIsMonolithic, DiskLib_CreateTypeIsPreallocated,
      DiskLib_CreateTypeIsDunfsNative, DiskLib_CreateTypeIsRawDevice,
      DiskLib_CreateTypeHasNoContentId, DiskLib_CreateTypeIsParentCapable,
      DiskLib_CreateTypeIsChangeTrackable, DiskLib_CreateTypeIsHostedNative,
      DiskLib_CreateTypeIsHostedSparseExtent, DiskLib_CreateTypeIsDunfsFile,
      DiskLib_CreateTypeIsDigestCapable, DiskLib_CreateTypeIsFilterCapable,
   };
   // One letter per flag, in the order of q: L S G W O M P N R C A T H E F D I.
   const char *rows[29] = {
      "", "ADI", "SGWOMATHEDI", "WOMPATHDI", "LSGOADI", "LOPCADI", "LRCA", "SGWOATHEDI",
      "WOPATHDI", "RAT", "RAT", "WOMNATFDI", "SGOMNATFDI", "LONAFDI", "LSGONAFDI", "LONRAI",
      "ONRATI", "ONR", "", "NR", "OMPADI", "SGOMADI", "SGOMATEDI", "SOPADI", "ADI", "",
      "SGOMNATDI", "SGOMNATDI", "SGOMADI",
   };
   // Position f belongs to q[f]. Row 9, "RAT", thus expects true from the raw-device,
   // parent-capable and change-trackable queries and false from the other fourteen.
   const char letters[] = "LSGWOMPNRCATHEFDI";
   for (uint32_t t = 0; t < 29; t++) {
      // The bound stops before the string's terminator, which strchr would find in every row.
      for (int f = 0; f < 17; f++) {
         EXPECT_EQ(q[f](t), strchr(rows[t], letters[f]) != nullptr)
            << "type " << t << " flag " << letters[f];
      }
   }
   // A value past the table has no capability at all.
   for (int f = 0; f < 17; f++) {
      EXPECT_FALSE(q[f](29));
   }
   DiskLib_Exit();
}

}  // namespace
