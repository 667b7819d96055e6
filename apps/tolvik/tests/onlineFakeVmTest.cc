/*
 * tolvik against a running VM that is not ours: the independent fake VM of
 * testsupport answers by rules and records every frame it gets, so the
 * requests are checked byte for byte and every kind of answer, a VM that
 * goes away, one that stays silent and one that sends garbage, is seen as
 * the user sees it.
 */
#include <gtest/gtest.h>

#include "testsupport/fakeVm.h"
#include "tolvikTestUtil.h"

namespace {

struct Case {
   const char *name;
   std::vector<std::string> args;
   const char *rules;
   const char *frame;   // the one frame tolvik sends
   int status;
   const char *out;   // its standard output, whole
   const char *err;   // in its standard error
};

const Case kCases[] = {
   {"SetEntryDone",
    {"ConfigParams", "SetEntry", "a", "b"},
    "RPC ConfigParams SetEntry progress 1 4\n"
    "RPC ConfigParams SetEntry progress 3 4\n"
    "RPC ConfigParams SetEntry done\n",
    "op=RPC seq=0 device=ConfigParams command=SetEntry opid=- data=0a0161120162", 0,
    "Progress: 25% (1 out of 4)\nProgress: 75% (3 out of 4)\n", ""},
   {"SetEntryError",
    {"ConfigParams", "SetEntry", "a", "b"},
    "RPC ConfigParams SetEntry progress 1 2\n"
    "RPC ConfigParams SetEntry error msg.fake.refused The fake VM refuses a.\n",
    "op=RPC seq=0 device=ConfigParams command=SetEntry opid=- data=0a0161120162", 255,
    "Progress: 50% (1 out of 2)\n", "tolvik: The fake VM refuses a.\n"},
   {"SetMemSize",
    {"Chipset", "SetMemSize", "1024"},
    "RPC Chipset SetMemSize done\n",
    "op=RPC seq=0 device=Chipset command=SetMemSize opid=- data=088008", 0, "", ""},
   /* Two values as name/value entries (field 3), "zeta" = 10 before "alpha" = 20. */
   {"QuerySorted",
    {"ConfigParams", "query"},
    "QUERY ConfigParams - data 1a0a0a047a65746112023130"
    "1a0b0a05616c70686112023230\n",
    "op=QUERY seq=0 device=ConfigParams command=- opid=- data=-", 0, "alpha: '20'\nzeta: '10'\n", ""},
   {"QueryUndecodable",
    {"ConfigParams", "query"},
    "QUERY ConfigParams - data ffffffff\n",
    "op=QUERY seq=0 device=ConfigParams command=- opid=- data=-", 0, "{}\n", "No config params found.\n"},
   {"QueryEmpty",
    {"ConfigParams", "query"},
    "QUERY ConfigParams - data -\n",
    "op=QUERY seq=0 device=ConfigParams command=- opid=- data=-", 0, "{}\n", "No config params found.\n"},
   {"VmCloses",
    {"ConfigParams", "SetEntry", "a", "b"},
    "RPC * * close\n",
    "op=RPC seq=0 device=ConfigParams command=SetEntry opid=- data=0a0161120162", 255,
    "", "tolvik: Disconnected from virtual machine.\nRemote disconnected\n"},
   {"VmSilent",
    {"ConfigParams", "query"},
    "",
    "op=QUERY seq=0 device=ConfigParams command=- opid=- data=-", 255,
    "", "tolvik: The virtual machine did not answer within 300 ms.\n"},
   {"MalformedFrame",
    {"ConfigParams", "SetEntry", "a", "b"},
    /* A header with opcode 9 and nothing else. */
    "RPC * * raw 09000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000\n",
    "op=RPC seq=0 device=ConfigParams command=SetEntry opid=- data=0a0161120162", 255, "",
    "tolvik: Disconnected from virtual machine.\nInvalid parameters\n"},
};

class OnlineFakeVmTest : public tolvikTest::BuiltProgramTest,
                         public ::testing::WithParamInterface<Case> {
protected:
   void SetUp() override
   {
      /* A short reply deadline, so that the silent VM is a quick test. */
      std::string root = env_.Settings()[2].second;
      std::filesystem::create_directories(root + "/etc/norvane");
      testsupport::WriteAll(root + "/etc/norvane/config", "zestro.replyTimeoutMs = \"300\"\n");
      vm_ = dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                 "virtualHW.version = \"19\"\nmemsize = \"512\"\n");
      root_ = root;
   }

   std::string vm_, root_;
};

TEST_P(OnlineFakeVmTest, RequestBytesAndAnswerAsTheUserSeesThem)
{
   const Case &c = GetParam();
   testsupport::FakeVm fake;
   ASSERT_TRUE(fake.Start(vm_, c.rules, dir_.path(), root_));
   std::string before = tolvikTest::ReadFile(vm_);
   std::vector<std::string> args = {vm_};
   args.insert(args.end(), c.args.begin(), c.args.end());
   tolvikTest::RunResult r = Tolvik(args);
   std::string both = r.out + r.err;
   EXPECT_EQ(r.status, c.status) << both;
   EXPECT_EQ(r.out, c.out) << both;
   EXPECT_NE(r.err.find(c.err), std::string::npos) << both;
   EXPECT_EQ(fake.Frames(), std::vector<std::string>{c.frame}) << both << fake.Output();
   /* The VM owns its file: nothing is written to it from outside. */
   EXPECT_EQ(tolvikTest::ReadFile(vm_), before);
   fake.Stop();
   EXPECT_EQ(fake.Record().front(), "attach");
}

INSTANTIATE_TEST_SUITE_P(Answers, OnlineFakeVmTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                            return std::string(info.param.name);
                         });

} // namespace
