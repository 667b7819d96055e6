/*
 * A cancel that lands while a long method runs on the VM process's worker:
 * the stand-in holds the method at its first progress report (its knob
 * "longOps.holdFirstReportMs"), the client sees that report, sends the
 * method's cancel, and the method ends cancelled at the report it holds,
 * its files as they were.
 */
#include <dirent.h>

#include <map>
#include <string>

#include "disklib/diskLib.h"
#include "zestroOnline/tests/zestroOnlineTestUtil.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace {

using namespace onlinetest;

const char kVm[] = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\n"
                   "memsize = \"1024\"\nscsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
                   "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"disk.tqdk\"\n";

/* Every file of the VM's directory but the stand-in's own, with its bytes. */
std::map<std::string, std::string> Files(const std::string &dir)
{
   std::map<std::string, std::string> out;
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return out;
   }
   while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (e->d_type != DT_REG || name.rfind("norvane-tqx.", 0) == 0) {
         continue;
      }
      out[name] = filetest::ReadAll(dir + "/" + name);
   }
   closedir(d);
   return out;
}

struct Long {
   const char *name;
   void (*start)(ZestroOnline *, ZestroCallback, void *);
   void (*cancel)(ZestroOnline *, ZestroCallback, void *);
   const char *failure;   // the method's own message before the cancel's
};

void StartTake(ZestroOnline *h, ZestroCallback cb, void *data)
{
   ZestroOnlineRPC_SnapshotTake(h, cb, data, "held", "", 0, 0, false, false, ZestroBlob{});
}

void StartBranch(ZestroOnline *h, ZestroCallback cb, void *data)
{
   ZestroOnlineRPC_DiskBranch(h, cb, data, "scsi0:0");
}

const Long kLongs[] = {
   {"Snapshot_Take", StartTake, ZestroOnlineRPC_SnapshotTakeCancel,
    "An error occurred while taking a snapshot: "},
   {"Disk_Branch", StartBranch, ZestroOnlineRPC_DiskBranchCancel,
    "An error occurred while branching a disk: "},
};

void PrintTo(const Long &row, std::ostream *out)
{
   *out << row.name;
}

class LongCancelTest : public OnlineStartTest, public ::testing::WithParamInterface<Long> {};

TEST_P(LongCancelTest, CancelStopsTheMethodAtTheReportItHolds)
{
   const Long &row = GetParam();
   std::string vm = MakeVm("held", "longOps.holdFirstReportMs = 4000\n");
   filetest::WriteAll(vm, kVm);
   vms_.push_back(vm);
   std::string dir = vm.substr(0, vm.rfind('/'));
   auto [created, createdStatus] =
      Tolvik("Disk Create -f '" + dir + "/disk.tqdk' -a lsilogic -s 1MB -t 0");
   ASSERT_EQ(createdStatus, 0) << created;
   ZestroOffline *offline = ZestroOffline_New();
   offlines_.push_back(offline);
   Outcome loaded;
   ASSERT_TRUE(ZestroOffline_Init(offline, OnOutcome, &loaded, vm.c_str(), false, nullptr,
                                  nullptr, nullptr))
      << loaded.text;
   std::map<std::string, std::string> before = Files(dir);

   ZestroOnline *h = ZestroOnline_New(nullptr, offline);
   Outcome started;
   ZestroOnline_StartAndConnect(h, OnOutcome, &started, nullptr, true, true, nullptr);
   ASSERT_TRUE(RunUntil([&] { return started.calls == 1; }));
   ASSERT_FALSE(started.failed) << started.text;

   Reply reply;
   row.start(h, OnReply, &reply);
   ASSERT_TRUE(RunUntil([&] { return !reply.calls.empty(); }));
   EXPECT_EQ(reply.calls[0].first, (uint32_t)ZESTRO_STATUS_IN_PROGRESS);
   Outcome cancel;
   row.cancel(h, OnOutcome, &cancel);
   ASSERT_TRUE(RunUntil([&] {
      return cancel.calls == 1 && reply.calls.back().first != (uint32_t)ZESTRO_STATUS_IN_PROGRESS;
   }));
   EXPECT_FALSE(cancel.failed) << cancel.text;
   EXPECT_EQ(reply.calls.back().first, (uint32_t)ZESTRO_STATUS_ERROR);
   EXPECT_NE(reply.lastText.find(row.failure), std::string::npos) << reply.lastText;
   EXPECT_NE(reply.lastText.find("The operation was cancelled by the user.\n"),
             std::string::npos)
      << reply.lastText;

   std::string log = filetest::ReadAll(dir + "/norvane-tqx.log");
   EXPECT_NE(log.find(std::string(row.name) + " holds at its first report"), std::string::npos)
      << log;
   EXPECT_NE(log.find(std::string(row.name) + " goes on\n"), std::string::npos) << log;

   EXPECT_TRUE(End(vm));
   ReleaseOnline(h);
   std::map<std::string, std::string> after = Files(dir);
   for (const auto &[name, bytes] : before) {
      EXPECT_TRUE(after.count(name) == 1 && after[name] == bytes) << name << " changed";
   }
   /* The snapshot library opens its database for writing (made if missing)
    * before it works: there may be one now, recording nothing. */
   for (const auto &[name, bytes] : after) {
      EXPECT_TRUE(before.count(name) == 1 || (name == "held.tqsd" && bytes.empty()))
         << name << " is new:\n" << bytes;
   }
}

INSTANTIATE_TEST_SUITE_P(Long, LongCancelTest, ::testing::ValuesIn(kLongs),
                         [](const ::testing::TestParamInfo<Long> &info) {
                            std::string name = info.param.name;
                            return name.substr(name.find('_') + 1);
                         });

}  // namespace
