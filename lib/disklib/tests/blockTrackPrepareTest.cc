// The change-tracking step of a snapshot's preparation: tracking files hold
// nothing to prepare, so it completes at once and leaves the tracking as it
// was.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

namespace {

class BlockTrackPrepareTest : public disklibtest::LoggedDiskLibTest {};

struct Calls {
   std::vector<std::pair<uint32_t, DiskLibError>> got;
};

void Done(void *data, uint32_t step, DiskLibError err)
{
   static_cast<Calls *>(data)->got.push_back({step, err});
}

TEST_F(BlockTrackPrepareTest, ItCompletesOnceAtOnceAndChangesNoTracking)
{
   testsupport::CreateSparseDisk(Path("d.tqdk"));
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("d.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   ASSERT_EQ(DiskLib_BlockTrackActivate(h, 0, true, 0), 0u);
   BlockTrackChangeId before;
   memset(&before, 0, sizeof before);
   ASSERT_EQ(DiskLib_BlockTrackGetEpoch(h, &before), 0u);
   std::vector<std::string> files = filetest::List(dir_);

   Calls calls;
   EXPECT_EQ(DiskLib_BlockTrackPrepareBranch(h, Done, &calls, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_ASYNC);
   ASSERT_EQ(calls.got.size(), 1u);
   EXPECT_EQ(calls.got[0], (std::pair<uint32_t, DiskLibError>{0, DISKLIBERR_SUCCESS}));
   /* Without a completion there is nobody to tell: still ASYNC. */
   EXPECT_EQ(DiskLib_BlockTrackPrepareBranch(h, nullptr, nullptr, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_ASYNC);

   BlockTrackChangeId after;
   memset(&after, 0, sizeof after);
   ASSERT_EQ(DiskLib_BlockTrackGetEpoch(h, &after), 0u);
   EXPECT_STREQ(after.uuid, before.uuid);
   EXPECT_EQ(after.epoch, before.epoch);
   EXPECT_TRUE(DiskLib_BlockTrackIsActive(h));
   EXPECT_EQ(filetest::List(dir_), files);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace
