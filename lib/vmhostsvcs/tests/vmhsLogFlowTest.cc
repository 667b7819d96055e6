// The log while the host services start and stop: lines logged from other
// threads meanwhile, with outputs coming and going, reach each output that
// was attached while they were logged, once and in order.
#include "log/tests/logFlow.h"
#include "vmhsTestUtil.h"

namespace {

class VmhsLogFlowTest : public vmhstest::HostTest {};

TEST_F(VmhsLogFlowTest, LinesLoggedWhileTheHostServicesStartAndStopArriveOnceAndInOrder)
{
   UserConfig("hostId = \"host-one\"\n");
   Log_DiscardPending();
   int cycles = 0;
   int required = logflow::Run(
      2000, false,
      [&] {
         char *message = nullptr;
         ASSERT_EQ(Start(0, &message), 0) << (message != nullptr ? message : "");
         free(message);
         Stop();
         cycles++;
      },
      5);
   EXPECT_EQ(cycles, 5);
   EXPECT_GT(required, 100);
}

}  // namespace
