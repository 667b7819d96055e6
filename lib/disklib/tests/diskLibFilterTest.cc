// Kernel-module filters and I/O filters on open disks: what a host without
// a filter manager refuses, what it answers, and the delayed filter load.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/tracking/diskLibFilter.h"
#include "disklib/tracking/diskLibVdfm.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

namespace {

// Opens a small flat disk with different flags and asks the filter calls what they answer, using
// the captured log to tell which step refused. The fixture creates d.tqdk anew before each of its
// tests; AddKey edits the descriptor while the disk is closed, and Open hands back a handle the
// test must close. Code strips the sub-code where just the kind of error matters. Several tests
// compare the descriptor before and after to show that a refused request left no trace. The final
// test needs no disk and fills a DiskLibInfo by hand.
uint32_t Code(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err);
}

class DiskLibFilterTest : public disklibtest::DiskFilesTest {
protected:
   void SetUp() override
   {
      disklibtest::DiskFilesTest::SetUp();
      // A failed assertion in SetUp keeps the test body from running, so the tests can rely on the
      // disk being there.
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "d.tqdk", 64), 0u);
   }
   /* The descriptor of d.tqdk with one more disk-database line. */
   void AddKey(const std::string &key, const std::string &value)
   {
      // The descriptor is plain text, so a line added at its end is enough: KMFilters with
      // "crypt,cache" becomes ddb.KMFilters = "crypt,cache". It has to be added before the open
      // that should see it.
      std::string text = filetest::ReadAll(Path("d.tqdk"));
      filetest::WriteAll(Path("d.tqdk"), text + "ddb." + key + " = \"" + value + "\"\n");
   }
   // Expects want but does not stop the test on a mismatch, and the handle stays null when the
   // open fails; callers assert on it before use.
   DiskHandle Open(uint32_t flags, DiskLibError want = DISKLIBERR_SUCCESS)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path("d.tqdk").c_str(), flags, nullptr, &h), want);
      return h;
   }
};

TEST_F(DiskLibFilterTest, ADiskListingKernelFiltersOpensWithIOOnlyWithoutThem)
{
   AddKey("KMFilters", "crypt,cache");
   // Taken after the key is added, so the comparison at the end covers the key as well.
   std::string before = filetest::ReadAll(Path("d.tqdk"));
   // The list is split at commas and the first name, crypt, already fails the open.
   EXPECT_EQ(Open(DISKLIB_OPEN_LOCK, DISKLIBERR_INVAL), nullptr);
   EXPECT_TRUE(Logged("DiskLibVDFMFilterAttachOne: Filter name crypt is invalid."));
   EXPECT_TRUE(Logged("DiskLibVDFMInit failed: "));

   // Metadata opens need no filters.
   DiskHandle h = Open(DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(h->vdfmState, nullptr);
   EXPECT_EQ(DiskLib_VDFMFilterAttach(h, "x", false), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   // Leaving them out opens the disk; loading them later fails and leaves
   // the handle as it was, readable.
   h = Open(DISKLIB_OPEN_LOCK | DISKLIB_OPEN_NOFILTERS);
   ASSERT_NE(h, nullptr);
   // The filter state exists although no filter was loaded, which is what lets a later load find
   // its list. The metadata open above has none.
   EXPECT_NE(h->vdfmState, nullptr);
   EXPECT_EQ(DiskLib_ForceLoadFilters(h, false), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("DiskLib_VDFMFilterAttachAll failed : "));
   EXPECT_EQ(h->multiWriterHandoff, 0);
   // Cleared so that "Nothing to do." can come only from the second load: after one failed attempt
   // the list is not tried again, and the call succeeds.
   cap_.lines.clear();
   EXPECT_EQ(DiskLib_ForceLoadFilters(h, false), 0u);
   EXPECT_TRUE(Logged("Nothing to do."));
   // Filled with 'x' first, so the zeros found afterwards must have come from the read.
   std::string sector(512, 'x');
   EXPECT_EQ(DiskLib_Read(h, 0, 1, &sector[0], nullptr, nullptr), 0u);
   EXPECT_EQ(sector, std::string(512, '\0'));
   EXPECT_FALSE(DiskLib_VDFMHasFilters(h));
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("d.tqdk")), before);
}

TEST_F(DiskLibFilterTest, EveryFilterRequestIsRefusedAndNothingIsWritten)
{
   std::string before = filetest::ReadAll(Path("d.tqdk"));
   DiskHandle h = Open(DISKLIB_OPEN_LOCK);
   ASSERT_NE(h, nullptr);
   // The calls run in row order while the array is filled, on one handle. By the time the loop
   // looks at the log it holds the lines of all of them, so each logged text has to be distinctive
   // enough to belong to one row.
   struct Case {
      const char *what;
      DiskLibError got;
      uint32_t want;
      const char *logged;
   } cases[] = {
      {"attach", DiskLib_VDFMFilterAttach(h, "a,b", true), DISKLIBERR_INVAL,
       "Filter name a is invalid."},
      {"detach", DiskLib_VDFMFilterDetach(h, "a,b", true), DISKLIBERR_INVAL,
       "Filter b is not attached."},
      {"control", DiskLib_VDFMFilterControl(h, "a", "go"), DISKLIBERR_INVAL,
       "Filter a not found."},
      // The manager cannot detach what it cannot attach.
      {"detach all", DiskLib_VDFMFilterDetachAll(h, true), DISKLIBERR_UNSUPPORTEDFEATURE,
       "VDFMlib_FilterDetachAll failed for some filter"},
      {"update size", DiskLibVDFMUpdateFileSize(h, 4096), DISKLIBERR_UNSUPPORTEDFEATURE,
       "VDFMlib_UpdateFileSize failed"},
      {"stun", DiskLib_VDFMNotifyStun(h), DISKLIBERR_SUCCESS, nullptr},
      {"unstun", DiskLib_VDFMNotifyUnstun(h), DISKLIBERR_SUCCESS, nullptr},
      {"iterate", DiskLib_VDFMIterateFilters(h, nullptr, nullptr), DISKLIBERR_SUCCESS, nullptr},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Code(c.got), c.want) << c.what;
      if (c.logged != nullptr) {
         EXPECT_TRUE(Logged(c.logged)) << c.what;
      }
   }
   EXPECT_FALSE(DiskLibVDFMFiltersActive(h));
   EXPECT_FALSE(DiskLib_VDFMIsFilterAttached(h, "a"));
   EXPECT_FALSE(DiskLib_VDFMHasFilters(h));
   DiskLib_VDFMVerifyUnstun(h);
   char *km = nullptr;
   // A missing key is not an error: the call succeeds and km stays null, which shows that the
   // refused attach stored nothing.
   EXPECT_EQ(DiskLib_DBGet(h, "KMFilters", &km), 0u);
   EXPECT_EQ(km, nullptr);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("d.tqdk")), before);

   // Without I/O there is no filter state to ask.
   h = Open(DISKLIB_OPEN_NOIO);
   ASSERT_NE(h, nullptr);
   // Without filter state a detach is refused, but a stun notice succeeds, having no filter to
   // tell.
   EXPECT_EQ(DiskLib_VDFMFilterDetach(h, "a", false), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_VDFMNotifyStun(h), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(DiskLib_VDFMFilterAttach(nullptr, "a", false), (DiskLibError)DISKLIBERR_INVAL);
}

TEST_F(DiskLibFilterTest, TheDelayedLoadResumesChangeTrackingOnce)
{
   DiskHandle h = Open(DISKLIB_OPEN_LOCK | DISKLIB_OPEN_NOFILTERS);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(h->changeTracker, nullptr);
   // Tracking is switched on and the disk closed, so that the second open has a tracking file to
   // resume.
   ASSERT_EQ(DiskLib_BlockTrackActivate(h, 0, true, 0), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   // The tracking file is resumed only once the filters are loaded.
   h = Open(DISKLIB_OPEN_LOCK | DISKLIB_OPEN_NOFILTERS);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(h->changeTracker, nullptr);
   EXPECT_EQ(DiskLib_ForceLoadFilters(h, true), 0u);
   EXPECT_TRUE(Logged("Loading filters as part of multi-writer hand-off."));
   EXPECT_NE(h->changeTracker, nullptr);
   EXPECT_EQ(h->multiWriterHandoff, 0);
   // The load clears the flag on the handle, which from here on counts as opened with filters; a
   // further load succeeds without doing harm.
   EXPECT_EQ(h->openFlags & DISKLIB_OPEN_NOFILTERS, 0u);
   EXPECT_EQ(DiskLib_ForceLoadFilters(h, false), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibFilterTest, IOFiltersRefuseIOButNotMetadata)
{
   // Descriptor texts cannot carry "iofilters": the key lives in memory.
   DiskHandle h = Open(DISKLIB_OPEN_LOCK | DISKLIB_OPEN_NOFILTERS);
   ASSERT_NE(h, nullptr);
   ASSERT_EQ(DiskLibDBSet(h, "iofilters", "f1", false, true), 0u);
   EXPECT_EQ(DiskLib_ForceLoadFilters(h, false), (DiskLibError)DISKLIBERR_UNSUPPORTEDFEATURE);
   EXPECT_EQ(DiskLibFilterAndSidecarReInit(h, nullptr, false),
             (DiskLibError)DISKLIBERR_UNSUPPORTEDFEATURE);
   // The same handle is turned into a metadata one by its flag, so the key that was refused a
   // moment ago is now accepted. Flag and key are both put back before the close.
   h->openFlags |= DISKLIB_OPEN_NOIO;
   EXPECT_EQ(DiskLibFilterAndSidecarReInit(h, nullptr, true), 0u);
   h->openFlags &= ~DISKLIB_OPEN_NOIO;
   DiskLibDBRemove(h, "iofilters", true);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibFilterTest, CollapseNoticesCheckTheRangeAndNeedNothingWithoutFilters)
{
   testsupport::CreateChildDisk(Path("d.tqdk"), Path("c1.tqdk"));
   testsupport::CreateChildDisk(Path("c1.tqdk"), Path("c2.tqdk"));
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("c2.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   // The chain has three links, d, c1 and c2. A range needs offset >= 0, count >= 2 and offset +
   // count <= 3: {1, 2} ends exactly at 3 and passes, {2, 2} would end at 4.
   struct {
      int32_t offset, count;
      uint32_t want;
   } cases[] = {
      {0, 1, DISKLIBERR_INVAL}, {-1, 2, DISKLIBERR_INVAL}, {2, 2, DISKLIBERR_INVAL},
      {0, 4, DISKLIBERR_INVAL}, {3, 2, DISKLIBERR_INVAL}, {0, 3, DISKLIBERR_SUCCESS},
      {1, 2, DISKLIBERR_SUCCESS},
   };
   for (const auto &c : cases) {
      // Cleared for each row, so the check below sees this call alone: no disk file is opened,
      // even for a range that is accepted.
      cap_.lines.clear();
      EXPECT_EQ(Code(DiskLib_NotifyCollapse(h, c.offset, c.count, nullptr, nullptr, nullptr)),
                c.want)
         << c.offset << "+" << c.count;
      EXPECT_FALSE(Logged("Opening \"")) << c.offset << "+" << c.count;
   }
   EXPECT_EQ(DiskLib_NotifyCollapse(nullptr, 0, 2, nullptr, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST(DiskLibSBDFilter, OnlyTheExactNameCounts)
{
   // The match is on the whole name and its case, at any position: a longer name and an upper-case
   // one do not count, a second entry does.
   struct {
      std::vector<const char *> names;
      bool want;
   } cases[] = {
      {{}, false},
      {{"vmiofSBDx"}, false},
      {{"cache", "vmiofSBD"}, true},
      {{"VMIOFSBD"}, false},
   };
   for (auto &c : cases) {
      DiskLibInfo info = {};
      // The info only borrows the vector's pointers for the call, so nothing here may free it as
      // an info the library made.
      info.ioFilters = const_cast<char **>(c.names.data());
      info.numIOFilters = (uint32_t)c.names.size();
      EXPECT_EQ(DiskLibInfoHasSBDFilter(&info), c.want);
   }
   EXPECT_FALSE(DiskLibInfoHasSBDFilter(nullptr));
}

}  // namespace
