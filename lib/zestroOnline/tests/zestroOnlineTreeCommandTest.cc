/*
 * Remote methods on the tree road through a real mount: a tree-database
 * handle attached to the stand-in over "tqx-vmdb" writes each call as a
 * command element of the VM's tree, the stand-in runs it on its own offline
 * handle and answers in the element, and the handle's completion reports
 * what the offline model said.
 */
#include "vmdbcnx/vmdbcnx.h"
#include "zestroOnline/tests/zestroOnlineTestUtil.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace {

using namespace onlinetest;

class TreeCommandTest : public TreePollTest {};

TEST_F(TreeCommandTest, MethodsThroughTheMountRunOnTheVmsOfflineModel)
{
   std::string vm;
   ZestroOffline *offline = Vm("tree", "", &vm);
   /* The VM starts on the transport; the tree handle attaches beside it. */
   ZestroOnline *t = ZestroOnline_New(nullptr, offline);
   Outcome started;
   ZestroOnline_StartAndConnect(t, OnOutcome, &started, nullptr, true, true, nullptr);
   ASSERT_TRUE(RunUntil([&] { return started.calls == 1; }));
   ASSERT_FALSE(started.failed) << started.text;
   ZestroOnline *h = ZestroOnline_NewLocal(&pair_, offline);
   Outcome attached;
   ZestroOnline_ConnectOnlineLocal(h, OnOutcome, &attached, vm.c_str());
   ASSERT_TRUE(RunUntil([&] { return attached.calls == 1; }));
   ASSERT_FALSE(attached.failed) << attached.text;

   Outcome set;
   ZestroOnlineRPC_ConfigParamsSetEntry(h, OnOutcome, &set, "viaTree", "yes");
   ASSERT_TRUE(RunUntil([&] { return set.calls == 1; }));
   EXPECT_FALSE(set.failed) << set.text;
   EXPECT_NE(filetest::ReadAll(vm).find("viaTree = \"yes\""), std::string::npos);
   std::string log = filetest::ReadAll(vm.substr(0, vm.rfind('/')) + "/norvane-tqx.log");
   EXPECT_NE(log.find("tree command ConfigParams_SetEntry"), std::string::npos) << log;

   /* The offline model's refusal comes back with its id and argument. */
   std::string before = filetest::ReadAll(vm);
   Outcome odd;
   ZestroOnlineRPC_ChipsetSetMemSize(h, OnOutcome, &odd, 1023);
   ASSERT_TRUE(RunUntil([&] { return odd.calls == 1; }));
   EXPECT_TRUE(odd.failed);
   EXPECT_EQ(odd.text, "Memory (RAM) size (1023) is invalid.\n");
   EXPECT_EQ(odd.ids.size(), 1u);
   EXPECT_EQ(filetest::ReadAll(vm), before);
   Outcome mem;
   ZestroOnlineRPC_ChipsetSetMemSize(h, OnOutcome, &mem, 2048);
   ASSERT_TRUE(RunUntil([&] { return mem.calls == 1; }));
   EXPECT_FALSE(mem.failed) << mem.text;
   EXPECT_NE(filetest::ReadAll(vm).find("memsize = \"2048\""), std::string::npos);

   /* The field subtree followed the setter before its answer. */
   Outcome query;
   ZestroClientFieldsConfigParams *params = nullptr;
   ZestroOnlineQuery_ConfigParams(h, OnOutcome, &query, &params);
   ASSERT_EQ(query.calls, 1);
   EXPECT_FALSE(query.failed) << query.text;
   ASSERT_NE(params, nullptr);
   bool found = false;
   for (uint64_t i = 0; i < params->valuesCount; i++) {
      found |= params->values[i].name != nullptr &&
               std::string(params->values[i].name) == "viaTree" &&
               params->values[i].value != nullptr &&
               std::string(params->values[i].value) == "yes";
   }
   EXPECT_TRUE(found);
   ZestroFields_Free(params);

   /* Kill answers, then the VM process ends. */
   pid_t pid = Pid(vm);
   Outcome kill;
   ZestroOnlineRPC_BootstrapKill(h, OnOutcome, &kill);
   ASSERT_TRUE(RunUntil([&] { return kill.calls >= 1; }));
   EXPECT_FALSE(kill.failed) << kill.text;
   EXPECT_TRUE(RunUntil([&] {
      waitpid(pid, nullptr, WNOHANG);
      return !Running(pid);
   }));
   ReleaseOnline(h);
   ZestroOnline_Release(t);
}

}  // namespace
