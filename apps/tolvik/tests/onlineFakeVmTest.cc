/*
 * tolvik against a running VM that is not ours: the independent fake VM of
 * testsupport answers by rules and records every frame it gets, so the
 * requests are checked byte for byte and every kind of answer, a VM that
 * goes away, one that stays silent and one that sends garbage, is seen as
 * the user sees it.
 */
#include <gtest/gtest.h>

#include "fakeVmCase.h"

namespace {

using Case = tolvikTest::FakeVmCase;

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
   /* Fields that cannot be read are no answer, never "nothing found". */
   {"QueryUndecodable",
    {"ConfigParams", "query"},
    "QUERY ConfigParams - data ffffffff\n",
    "op=QUERY seq=0 device=ConfigParams command=- opid=- data=-", 255, "",
    "tolvik: The virtual machine sent an answer that could not be decoded.\n"},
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
   /* A query has no answer to wait for until the VM stops: it fails at once. */
   {"QueryAnsweredAtShutdown",
    {"ConfigParams", "query"},
    "QUERY ConfigParams - error msg.zestro.waitForShutdown The fields come when the VM stops.\n",
    "op=QUERY seq=0 device=ConfigParams command=- opid=- data=-", 255,
    "", "tolvik: The fields come when the VM stops.\n"},
   {"MalformedFrame",
    {"ConfigParams", "SetEntry", "a", "b"},
    /* A header with opcode 9 and nothing else. */
    "RPC * * raw 09000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000\n",
    "op=RPC seq=0 device=ConfigParams command=SetEntry opid=- data=0a0161120162", 255, "",
    "tolvik: Disconnected from virtual machine.\nInvalid parameters\n"},
};

class OnlineFakeVmTest : public tolvikTest::FakeVmCaseTest {
protected:
   /* A short reply deadline, so that the silent VM is a quick test. */
   void SetUp() override
   {
      WriteVm(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
              "virtualHW.version = \"19\"\nmemsize = \"512\"\n",
              300);
   }
};

TEST_P(OnlineFakeVmTest, RequestBytesAndAnswerAsTheUserSeesThem)
{
   RunRow(GetParam());
   ASSERT_FALSE(record_.empty());
   EXPECT_EQ(record_.front(), "attach");
}

INSTANTIATE_TEST_SUITE_P(Answers, OnlineFakeVmTest, ::testing::ValuesIn(kCases),
                         OnlineFakeVmTest::RowName);

} // namespace
