/*
 * The disk, controller and snapshot facets on a mockup handle, held against
 * what their slots must do: the offline model's checks and answers, the
 * empty slots' default, the simulated connection state, and what the
 * simulated VM refuses.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "zestroOnline/tests/mockupFixture.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace {

using mockuptest::Calls;
using mockuptest::OnCall;

// Units are occupied so that each search has one known answer: sata0 holds 0 and 1, which leaves
// 2, and scsi1 holds 0 to 6, so the next number, 7, has to be passed over to reach 8. scsi0 holds
// a single disk at unit 0, which leaves scsi0:1 free to serve as the absent device. Adding a
// device here can change the expected texts below.
const char kDevices[] =
   "sata0.present = \"TRUE\"\nsata0:0.present = \"TRUE\"\nsata0:1.present = \"TRUE\"\n"
   "scsi1.present = \"TRUE\"\nscsi1:0.present = \"TRUE\"\nscsi1:1.present = \"TRUE\"\n"
   "scsi1:2.present = \"TRUE\"\nscsi1:3.present = \"TRUE\"\nscsi1:4.present = \"TRUE\"\n"
   "scsi1:5.present = \"TRUE\"\nscsi1:6.present = \"TRUE\"\n"
   "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d.tqdk\"\n";

// One row of the table: a call to make on an open handle, and what must be seen once it has
// answered.
struct Case {
   const char *name;
   std::function<void(ZestroOnline *, Calls *)> call;
   uint32_t status;
   // Matched as a substring. An empty string is found in every text, so "" puts no condition on
   // the wording; for error rows the test separately demands that some text be there.
   const char *text;      // in the result's text
   const char *written;   // in the file afterwards; nullptr: the file as it was
};

// ZESTRO_STATUS_ERROR does not always stand for a refusal here. The two FindFirstFree rows expect
// that status together with a useful answer in the text, such as "1 sata0:2".
const Case kCases[] = {
   {"SataFindFirstFree",
    [](ZestroOnline *h, Calls *c) { ZestroOnlineRPC_SATAFindFirstFree(h, OnCall, c, "sata0"); },
    ZESTRO_STATUS_ERROR, "1 sata0:2", nullptr},
   {"ScsiFindFirstFreeSkipsUnitSeven",
    [](ZestroOnline *h, Calls *c) { ZestroOnlineRPC_SCSIFindFirstFree(h, OnCall, c, "scsi1"); },
    ZESTRO_STATUS_ERROR, "1 scsi1:8", nullptr},
   {"SataIsPresentOfAnotherBus",
    [](ZestroOnline *h, Calls *c) { ZestroOnlineRPC_SATAIsPresent(h, OnCall, c, "nvme0"); },
    ZESTRO_STATUS_ERROR, "Device label 'nvme0' is invalid.", nullptr},
   {"SataSetMaxDevicesOutOfRange",
    [](ZestroOnline *h, Calls *c) {
       // The expected text "31" checks that the message repeats the rejected number.
       ZestroOnlineRPC_SATASetMaxDevices(h, OnCall, c, "sata0", 31);
    },
    ZESTRO_STATUS_ERROR, "31", nullptr},
   {"NVDimmSetGlobalModeIsEmpty",
    [](ZestroOnline *h, Calls *c) { ZestroOnlineRPC_NVDimmSetGlobalMode(h, OnCall, c, 1); },
    ZESTRO_STATUS_DONE, "", nullptr},
   {"NVDimmSetGlobalCtkEnabledIsEmpty",
    [](ZestroOnline *h, Calls *c) {
       ZestroOnlineRPC_NVDimmSetGlobalCtkEnabled(h, OnCall, c, true);
    },
    ZESTRO_STATUS_DONE, "", nullptr},
   {"DiskWipeIsEmpty",
    [](ZestroOnline *h, Calls *c) { ZestroOnlineRPC_DiskWipe(h, OnCall, c, 10); },
    ZESTRO_STATUS_DONE, "", nullptr},
   {"DiskEnumIOFiltersIsEmpty",
    [](ZestroOnline *h, Calls *c) {
       ZestroOnlineRPC_DiskEnumIOFilters(h, OnCall, c, "scsi0:0", true);
    },
    ZESTRO_STATUS_DONE, "", nullptr},
   {"DiskSetReadOnly",
    [](ZestroOnline *h, Calls *c) {
       ZestroOnlineRPC_DiskSetReadOnly(h, OnCall, c, "scsi0:0", true);
    },
    ZESTRO_STATUS_ERROR, "This operation is not supported on this platform.", nullptr},
   {"DiskRecryptByFQID",
    [](ZestroOnline *h, Calls *c) {
       ZestroOnlineRPC_DiskRecryptByFQID(h, OnCall, c, "scsi0:0", "p", "s", "k");
    },
    ZESTRO_STATUS_ERROR, "This operation is not supported on this platform.", nullptr},
   {"DiskRecryptCancel",
    [](ZestroOnline *h, Calls *c) { ZestroOnlineRPC_DiskRecryptCancel(h, OnCall, c); },
    ZESTRO_STATUS_ERROR, "This operation is not supported on this platform.", nullptr},
   {"DiskDisconnect",
    [](ZestroOnline *h, Calls *c) {
       // The argument 1 asks for a disconnect, which the file records as the value "2". This is
       // the only row that expects the file to change.
       ZestroOnlineRPC_DiskConnectionControl(h, OnCall, c, "scsi0:0", 1);
    },
    ZESTRO_STATUS_DONE, "", "scsi0:0.mockupConnectionStatus = \"2\""},
   {"DiskConnectAbsent",
    [](ZestroOnline *h, Calls *c) {
       // The controller scsi0 is present but has no unit 1, so the error has to come from the
       // missing device, and the file must stay as it was.
       ZestroOnlineRPC_DiskConnectionControl(h, OnCall, c, "scsi0:1", 0);
    },
    ZESTRO_STATUS_ERROR, "Device 'scsi0:1' does not exist.", nullptr},
   {"SnapshotDeleteOfNone",
    [](ZestroOnline *h, Calls *c) { ZestroOnlineRPC_SnapshotDelete(h, OnCall, c, -1, false); },
    ZESTRO_STATUS_ERROR, "", nullptr},
   {"SnapshotTakeCancelWithNothingRunning",
    [](ZestroOnline *h, Calls *c) { ZestroOnlineRPC_SnapshotTakeCancel(h, OnCall, c); },
    ZESTRO_STATUS_DONE, "", nullptr},
};

class StorageMockupTest : public mockuptest::MockupFixture,
                          public ::testing::WithParamInterface<Case> {};

// Runs one row: opens a handle on kDevices, makes the call, then compares status, text and file
// with what the row expects.
TEST_P(StorageMockupTest, AnswersAsTheFacetSays)
{
   const Case &c = GetParam();
   Open(kDevices);
   // Read after Open and before the call, so that any difference found later comes from the call
   // itself.
   std::string before = File();
   Calls calls = Call([&](Calls *out) { c.call(online_, out); });
   EXPECT_EQ(calls.status, c.status) << calls.text;
   EXPECT_NE(calls.text.find(c.text), std::string::npos) << calls.text;
   // Covers rows such as SnapshotDeleteOfNone, whose expected text is "" and would otherwise
   // accept an error that says nothing.
   if (c.status == ZESTRO_STATUS_ERROR) {
      EXPECT_FALSE(calls.text.empty());
   }
   // With nullptr the whole file must be identical. Otherwise only the presence of the expected
   // line is checked, and other changes would go unnoticed.
   if (c.written == nullptr) {
      EXPECT_EQ(File(), before);
   } else {
      EXPECT_NE(File().find(c.written), std::string::npos) << File();
   }
}

INSTANTIATE_TEST_SUITE_P(Facets, StorageMockupTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                            // The row's name becomes part of the test's name, so names must be
                            // unique and made of letters and digits, as googletest requires.
                            return std::string(info.param.name);
                         });

}  // namespace
