/*
 * tolvik's Power and Moltras commands against a running VM that is not
 * ours: the independent fake VM records every frame, so each request is
 * checked byte for byte, and its answers (progress, the power state, the
 * probe engine's record) print as the user sees them.
 */
#include <gtest/gtest.h>

#include "testsupport/fakeVm.h"
#include "tolvikTestUtil.h"

namespace {

struct Case {
   const char *name;
   std::vector<std::string> args;
   const char *rules;
   const char *frame;   // the one frame tolvik sends; nullptr: none
   const char *out;     // its standard output, whole
};

/* The PowerState field message: on, a soft reset, a clean shutdown, power
 * types hard, soft, default, default. */
#define POWER_ON_RECORD "0802100118002000280030013800400048055000580160026802"
/* The same with a state and a power type no table names. */
#define POWER_ODD_RECORD "0807100018002000280030003800400048005000580060006809"

const Case kCases[] = {
   {"StopHard", {"Power", "Stop", "-o", "hard", "-si", "4"},
    "RPC PowerState InitiatePowerOff done\n",
    "op=RPC seq=0 device=PowerState command=InitiatePowerOff opid=- data=080210001804", ""},
   {"StopTrySoftForRevert", {"Power", "Stop", "-o", "trySoft", "-r"},
    "RPC PowerState InitiatePowerOff done\n",
    "op=RPC seq=0 device=PowerState command=InitiatePowerOff opid=- "
    "data=0800100118ffffffffffffffffff01",
    ""},
   {"ResetWithProgress", {"Power", "Reset", "-o", "trySoft"},
    "RPC PowerState InitiateReset progress 0 0\n"
    "RPC PowerState InitiateReset progress 50 200\n"
    "RPC PowerState InitiateReset done\n",
    "op=RPC seq=0 device=PowerState command=InitiateReset opid=- data=0800",
    "Progress: 0% (0 out of 0)\nProgress: 25% (50 out of 200)\n"},
   {"SuspendConfigDefault", {"Power", "Suspend", "-o", "configDefault"},
    "RPC PowerState InitiateSuspend done\n",
    "op=RPC seq=0 device=PowerState command=InitiateSuspend opid=- data=0803", ""},
   {"Pause", {"Power", "Pause"}, "RPC VMAutomation PauseVM done\n",
    "op=RPC seq=0 device=VMAutomation command=PauseVM opid=- data=-", ""},
   {"Unpause", {"Power", "Unpause"}, "RPC VMAutomation UnpauseVM done\n",
    "op=RPC seq=0 device=VMAutomation command=UnpauseVM opid=- data=-", ""},
   {"MoltrasLoad", {"Moltras", "Load", "script.stp"}, "RPC Moltra Load done\n",
    "op=RPC seq=0 device=Moltra command=Load opid=- data=0a0a7363726970742e737470", ""},
   {"MoltrasReset", {"Moltras", "Reset"}, "RPC Moltra Reset done\n",
    "op=RPC seq=0 device=Moltra command=Reset opid=- data=-", ""},
   {"MoltrasQuery", {"Moltras", "Query"}, "QUERY Moltra - data 08011203312e30\n",
    "op=QUERY seq=0 device=Moltra command=- opid=- data=-", "enabled: true\nversion: '1.0'\n"},
   {"PowerQuery", {"Power", "query"}, "QUERY PowerState - data " POWER_ON_RECORD "\n",
    "op=QUERY seq=0 device=PowerState command=- opid=- data=-",
    "PowerState: 'on'\ncleanShutdown: true\nisGuestRebooted: false\nisSoftReset: true\n"
    "powerTypeForPowerOff: soft\npowerTypeForPowerOn: hard\npowerTypeForReset: default\n"
    "powerTypeForSuspend: default\n"},
   {"PowerQueryOutOfRange", {"Power", "query"}, "QUERY PowerState - data " POWER_ODD_RECORD "\n",
    "op=QUERY seq=0 device=PowerState command=- opid=- data=-",
    "PowerState: 'unknown (7)'\ncleanShutdown: false\nisGuestRebooted: false\nisSoftReset: false\n"
    "powerTypeForPowerOff: hard\npowerTypeForPowerOn: hard\npowerTypeForReset: 'unknown (9)'\n"
    "powerTypeForSuspend: hard\n"},
   {"StartSendsNothing", {"Power", "Start"}, "", nullptr, "TQX is already running.\n"},
};

class PowerFakeVmTest : public tolvikTest::BuiltProgramTest,
                        public ::testing::WithParamInterface<Case> {
protected:
   void SetUp() override
   {
      root_ = env_.Settings()[2].second;
      std::filesystem::create_directories(root_ + "/etc/norvane");
      testsupport::WriteAll(root_ + "/etc/norvane/config", "zestro.replyTimeoutMs = \"2000\"\n");
      vm_ = dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                 "virtualHW.version = \"19\"\nmemsize = \"512\"\n");
   }

   std::string vm_, root_;
};

TEST_P(PowerFakeVmTest, RequestBytesAndWhatTheUserSees)
{
   const Case &c = GetParam();
   testsupport::FakeVm fake;
   ASSERT_TRUE(fake.Start(vm_, c.rules, dir_.path(), root_));
   std::string before = tolvikTest::ReadFile(vm_);
   std::vector<std::string> args = {vm_};
   args.insert(args.end(), c.args.begin(), c.args.end());
   tolvikTest::RunResult r = Tolvik(args);
   std::string both = r.out + r.err;
   EXPECT_EQ(r.status, 0) << both;
   EXPECT_EQ(r.out, c.out) << both;
   std::vector<std::string> frames;
   if (c.frame != nullptr) {
      frames.push_back(c.frame);
   }
   EXPECT_EQ(fake.Frames(), frames) << both << fake.Output();
   EXPECT_EQ(tolvikTest::ReadFile(vm_), before);
   fake.Stop();
}

INSTANTIATE_TEST_SUITE_P(Power, PowerFakeVmTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                            return std::string(info.param.name);
                         });

} // namespace
