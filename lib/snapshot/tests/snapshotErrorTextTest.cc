// The snapshot library's texts of the codes its header names no constant
// for: their rows sit at their number too.
#include <gtest/gtest.h>

#include "snapshot/snapshot.h"

namespace {

TEST(SnapshotErrorText, CodesWithoutAConstantKeepTheirTexts)
{
   struct Case {
      uint32_t code;
      const char *msg;
   };
   const Case cases[] = {
      {13, "@&!*@*@(msg.snapshot.error-CHECKPOINT)Unable to save snapshot file"},
      {29, "@&!*@*@(msg.snapshot.error-QUIESCINGERROR)Failed to quiesce the virtual machine"},
      {41, "@&!*@*@(msg.snapshot.error-INVALIDSTATE)Snapshot operation cannot proceed without NFS "
           "Pexil support"},
   };
   for (const Case &c : cases) {
      SnapshotError err = {c.code, 0};
      EXPECT_STREQ(Snapshot_ErrToMsg(err), c.msg) << c.code;
   }
}

}  // namespace
