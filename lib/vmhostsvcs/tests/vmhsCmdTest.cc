// The command protocol: clients write command entries, the registry runs
// the handlers inline or on worker threads, handlers end them through the
// status writers.
#include <atomic>
#include <map>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "msg/msg.h"
#include "vmhsTestUtil.h"

namespace {

using vmhstest::Get;
using vmhstest::Has;
using vmhstest::WaitFor;

/* What the test handlers saw and are told. */
struct HandlerState {
   std::atomic<int> started{0};
   std::atomic<int> finished{0};
   std::atomic<bool> release{false};
   std::atomic<bool> onPollThread{false};
   std::atomic<int64_t> stoppedAt{-1};
   std::mutex mu;
   std::string seen;
};
HandlerState *gState;

void DoneHandler(VmdbCtx *ctx, const char *opPath)
{
   gState->onPollThread = CastwellAsyncOp_IsPollThread();
   gState->started++;
   // Counted before the status is written: a test that sees "done" may count at once.
   gState->finished++;
   VMHSCmd_SetDone(ctx, opPath, false);
}

void StepsHandler(VmdbCtx *ctx, const char *opPath)
{
   VMHSCmd_SetProgress(ctx, opPath, 10);
   VMHSCmd_SetProgress(ctx, opPath, 10);
   VMHSCmd_SetStatusMessage(ctx, opPath, "copying");
   VMHSCmd_SetStatusMessage(ctx, opPath, "copying");
   VMHSCmd_SetProgress(ctx, opPath, 50);
   VMHSCmd_SetDone(ctx, opPath, true);
}

void BlockingHandler(VmdbCtx *ctx, const char *opPath)
{
   gState->started++;
   while (!gState->release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   gState->finished++;
   VMHSCmd_SetDone(ctx, opPath, false);
}

void CancelHandler(VmdbCtx *ctx, const char *opPath)
{
   gState->started++;
   for (int64_t i = 0; i < 1000000; i++) {
      if (!VMHSDiskLibProgressFunc(ctx, (uint64_t)i, 1000000)) {
         gState->stoppedAt = i;
         VMHSCmd_SetError(ctx, opPath, -48, "%s", "Operation canceled");
         return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   VMHSCmd_SetDone(ctx, opPath, false);
}

void ZeroMaximumHandler(VmdbCtx *ctx, const char *opPath)
{
   VMHSDiskLibProgressFunc(ctx, 5, 0);
   {
      std::lock_guard<std::mutex> guard(gState->mu);
      gState->seen = Get(ctx, "../../status") + "/" + Get(ctx, "../../status/inProgress/percentDone");
   }
   VMHSCmd_SetDone(ctx, opPath, false);
}

/* A handler that finds what an earlier request left pending, then leaves
 * some messages of its own, as a configuration load does. */
void PostingHandler(VmdbCtx *ctx, const char *opPath)
{
   if (Msg_Present()) {
      gState->stoppedAt = gState->started.load();
   }
   gState->started++;
   for (int i = 0; i < 100; i++) {
      Msg_Append(MSGID(vmhsTest.left) "Message %d left by a request.\n", i);
   }
   VMHSCmd_SetDone(ctx, opPath, false);
}

/* Status deliveries a watcher of one entry's "status" sees. */
struct StatusWatch {
   VmdbCtx *ctx = nullptr;
   std::mutex mu;
   std::vector<std::string> values;

   static void Callback(void *data, void *, const VmdbChange *changes)
   {
      StatusWatch *w = static_cast<StatusWatch *>(data);
      std::lock_guard<std::mutex> guard(w->mu);
      for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
         std::string path = c->path;
         if (c->kind == 1 && path.size() > 7 && path.compare(path.size() - 7, 7, "status/") == 0) {
            w->values.push_back(c->value != nullptr ? c->value : "");
            break;   // one per commit
         }
      }
   }
   size_t Count()
   {
      std::lock_guard<std::mutex> guard(mu);
      return values.size();
   }
};

class VmhsCmdTest : public vmhstest::HostTest {
protected:
   void SetUp() override
   {
      HostTest::SetUp();
      gState = new HandlerState();
      UserConfig("hostId = \"host-one\"\n");
      ASSERT_EQ(Start(), 0);
   }
   void TearDown() override
   {
      gState->release = true;
      Stop();
      for (StatusWatch *w : watches_) {
         Vmdb_FreeCtx(w->ctx);
         delete w;
      }
      HostTest::TearDown();
      delete gState;
      gState = nullptr;
   }

   /* Replaces what serves op in array (relative to the root path). */
   void Serve(const std::string &array, const std::string &op, VMHSCmdFn fn, bool threaded)
   {
      std::string opPath = Root() + array + "cmd/##/op/" + op;
      EXPECT_EQ(VMHSCmdReg_Unregister(instance_->hostCmds, opPath.c_str()), 0) << opPath;
      ASSERT_EQ(VMHSCmdReg_Register(instance_->hostCmds, opPath.c_str(), fn, threaded), 0);
   }

   /* A command as a client writes it; the entry's absolute path.  element
    * names the element (else a new one); a watch, when given, is installed
    * before the commit. */
   std::string Command(const std::string &arrayPath, const std::string &op,
                       const std::map<std::string, std::string> &inputs = {},
                       const std::string &element = "", StatusWatch **watch = nullptr)
   {
      EXPECT_EQ(Vmdb_SetCurrentPath(client_, arrayPath.c_str()), 0) << arrayPath;
      EXPECT_EQ(Vmdb_BeginTransaction(client_), 0);
      std::string entry;
      if (element.empty()) {
         char rel[VMDB_PATH_SIZE];
         EXPECT_EQ(Vmdb_NewArrayIndex(client_, "##", rel), 0);
         entry = arrayPath + rel;
      } else {
         entry = arrayPath + element + "/";
      }
      if (entry.back() != '/') {
         entry += "/";
      }
      EXPECT_EQ(Vmdb_Set(client_, (entry + "op").c_str(), op.c_str()), 0) << entry;
      for (const auto &in : inputs) {
         EXPECT_EQ(Vmdb_Set(client_, (entry + "op/" + op + "/in/" + in.first).c_str(),
                            in.second.c_str()),
                   0);
      }
      if (watch != nullptr) {
         StatusWatch *w = new StatusWatch();
         watches_.push_back(w);
         VmdbCallbackFn fn = StatusWatch::Callback;
         EXPECT_EQ(Vmdb_AllocCtx(db_, &w->ctx), 0);
         Vmdb_SetCtxParam(w->ctx, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(fn));
         Vmdb_SetCtxParam(w->ctx, VMDB_CTXPARAM_CBDATA, w);
         Vmdb_AttachOps(w->ctx, ops_);
         EXPECT_EQ(Vmdb_AddCallback(w->ctx, (entry + "status").c_str(), 0, nullptr), 0);
         *watch = w;
      }
      EXPECT_EQ(Vmdb_EndTransaction(client_, true), 0);
      Vmdb_SetCurrentPath(client_, "/");
      return entry;
   }

   bool Final(const std::string &entry)
   {
      return WaitFor([&] {
         std::string s = Get(client_, entry + "status");
         return s == "done" || s == "error";
      });
   }

   std::string Disk() const { return Root() + "util/disk/cmd/"; }

   std::vector<StatusWatch *> watches_;
};

TEST_F(VmhsCmdTest, InlineAndThreadedHandlers)
{
   Serve("util/disk/", "getDiskInfo", DoneHandler, false);
   Serve("util/disk/", "shrinkDisk", DoneHandler, true);
   std::string inl = Command(Disk(), "getDiskInfo", {{"file", "/x.tqdk"}});
   ASSERT_TRUE(Final(inl));
   EXPECT_EQ(Get(client_, inl + "status"), "done");
   EXPECT_EQ(Get(client_, inl + "status/done/warningsPosted"), "0");
   EXPECT_TRUE(gState->onPollThread);
   std::string thr = Command(Disk(), "shrinkDisk", {{"file", "/x.tqdk"}});
   ASSERT_TRUE(Final(thr));
   EXPECT_EQ(Get(client_, thr + "status"), "done");
   EXPECT_FALSE(gState->onPollThread);
   EXPECT_EQ(gState->finished, 2);
   // An entry without a client tag stays for its client.
   EXPECT_TRUE(Has(client_, inl + "op"));
}

/* The poll thread and the workers serve request after request: nothing one
 * request left pending reaches the next. */
TEST_F(VmhsCmdTest, EachRequestStartsWithNoPendingMessages)
{
   Serve("util/disk/", "getDiskInfo", PostingHandler, false);
   Serve("util/disk/", "shrinkDisk", PostingHandler, true);
   for (const char *op : {"getDiskInfo", "getDiskInfo", "shrinkDisk", "getDiskInfo"}) {
      SCOPED_TRACE(op);
      std::string entry = Command(Disk(), op, {{"file", "/x.tqdk"}});
      ASSERT_TRUE(Final(entry));
      EXPECT_EQ(Get(client_, entry + "status"), "done");
   }
   EXPECT_EQ(gState->started, 4);
   EXPECT_EQ(gState->stoppedAt, -1) << "request " << gState->stoppedAt << " found messages";
}

TEST_F(VmhsCmdTest, ProgressIsRewrittenOnlyWhenItChanges)
{
   Serve("util/disk/", "getDiskInfo", StepsHandler, false);
   StatusWatch *watch = nullptr;
   std::string entry = Command(Disk(), "getDiskInfo", {}, "", &watch);
   ASSERT_TRUE(Final(entry));
   ASSERT_TRUE(WaitFor([&] { return watch->Count() >= 4; }));
   std::lock_guard<std::mutex> guard(watch->mu);
   EXPECT_EQ(watch->values,
             (std::vector<std::string>{"inProgress", "inProgress", "inProgress", "done"}));
   EXPECT_EQ(Get(client_, entry + "status/done/warningsPosted"), "1");
}

TEST_F(VmhsCmdTest, TheEleventhThreadedCommandIsRefused)
{
   Serve("util/disk/", "shrinkDisk", BlockingHandler, true);
   std::vector<std::string> running;
   for (int i = 0; i < 10; i++) {
      running.push_back(Command(Disk(), "shrinkDisk"));
   }
   ASSERT_TRUE(WaitFor([&] { return gState->started == 10; }));
   std::string refused = Command(Disk(), "shrinkDisk");
   ASSERT_TRUE(Final(refused));
   EXPECT_EQ(Get(client_, refused + "status"), "error");
   EXPECT_EQ(Get(client_, refused + "status/error/errCode"), "-43");
   EXPECT_EQ(Get(client_, refused + "status/error/errMsg"),
             "Too many concurrent operations in progress. Retry the operation later.");
   gState->release = true;
   for (const std::string &e : running) {
      ASSERT_TRUE(Final(e));
      EXPECT_EQ(Get(client_, e + "status"), "done");
   }
}

TEST_F(VmhsCmdTest, AClientTaggedEntryGoesAfterItsFinalStatus)
{
   Serve("util/disk/", "getDiskInfo", DoneHandler, false);
   std::string tagged = Command(Disk(), "getDiskInfo", {}, "##7_cli");
   std::string plain = Command(Disk(), "getDiskInfo");
   ASSERT_TRUE(Final(plain));
   EXPECT_TRUE(WaitFor([&] { return !Has(client_, tagged + "op"); }));
   EXPECT_EQ(gState->finished, 2);
   EXPECT_EQ(Get(client_, plain + "status"), "done");
}

TEST_F(VmhsCmdTest, CancelStopsTheHandlerAtItsNextProgress)
{
   Serve("util/disk/", "shrinkDisk", CancelHandler, true);
   std::string entry = Command(Disk(), "shrinkDisk");
   ASSERT_TRUE(WaitFor([&] { return Get(client_, entry + "status") == "inProgress"; }));
   ASSERT_EQ(Vmdb_SetBool(client_, (entry + "cancel").c_str(), true), 0);
   ASSERT_TRUE(Final(entry));
   EXPECT_EQ(Get(client_, entry + "status"), "error");
   EXPECT_EQ(Get(client_, entry + "status/error/errCode"), "-48");
   EXPECT_GE(gState->stoppedAt, 0);
   EXPECT_LT(gState->stoppedAt, 1000000);
}

TEST_F(VmhsCmdTest, ProgressOfAnUnknownSizeIsZeroPercent)
{
   Serve("util/disk/", "getDiskInfo", ZeroMaximumHandler, false);
   std::string entry = Command(Disk(), "getDiskInfo");
   ASSERT_TRUE(Final(entry));
   std::lock_guard<std::mutex> guard(gState->mu);
   EXPECT_EQ(gState->seen, "inProgress/0");
}

TEST_F(VmhsCmdTest, AResultFromOutsideChangesOnlyAnOpenCommand)
{
   Serve("util/disk/", "getDiskInfo", DoneHandler, false);
   std::string done = Command(Disk(), "getDiskInfo");
   ASSERT_TRUE(Final(done));
   std::string opPath = done + "op/getDiskInfo/";
   EXPECT_EQ(VMHSSetCmdResult(client_, opPath.c_str(), -5, "too late"), 0);
   EXPECT_EQ(Get(client_, done + "status"), "done");
   EXPECT_EQ(Get(client_, done + "status/error/errMsg"), "");
   // A command nobody has ended yet takes it.
   std::string open = Root() + "util/disk/cmd/##99/";
   ASSERT_EQ(Vmdb_Set(client_, (open + "status").c_str(), "inProgress"), 0);
   EXPECT_EQ(VMHSSetCmdResult(client_, (open + "op/getDiskInfo/").c_str(), -5, "stopped"), 0);
   EXPECT_EQ(Get(client_, open + "status"), "error");
   EXPECT_EQ(Get(client_, open + "status/error/errCode"), "-5");
   EXPECT_EQ(Get(client_, open + "status/error/errMsg"), "stopped");
}

TEST_F(VmhsCmdTest, DeclaredOperationsNobodyServesAreNotImplemented)
{
   struct Case {
      std::string array;
      const char *op;
   };
   std::vector<Case> cases = {
      {"/user/cmd/", "httpDownload"},
      {Root() + "util/vm/cmd/", "deployVM"},
      {Root() + "util/vm/cmd/", "checkVmFileAvailability"},
   };
   // (Every operation a managed VM's own array declares is served now.)
   for (const Case &c : cases) {
      std::string entry = Command(c.array, c.op);
      ASSERT_TRUE(Final(entry)) << c.op;
      EXPECT_EQ(Get(client_, entry + "status"), "error") << c.op;
      EXPECT_EQ(Get(client_, entry + "status/error/errCode"), "-3") << c.op;
      EXPECT_EQ(Get(client_, entry + "status/error/errMsg"), "Not implemented") << c.op;
   }
}

TEST_F(VmhsCmdTest, DeleteVMRemovesTheVmAndRefusesWhatItCannotDelete)
{
   std::string cfg = MakeVm("a", "nvram = \"a.nvram\"\n");
   std::string dir = Path("vms/a");
   filetest::WriteAll(dir + "/a.nvram", "nvram");
   filetest::WriteAll(dir + "/norvane.log", "log");
   std::string del = Command(Root() + "util/vm/cmd/", "deleteVM", {{"cfgPath", cfg}});
   ASSERT_TRUE(Final(del));
   EXPECT_EQ(Get(client_, del + "status"), "done") << Get(client_, del + "status/error/errMsg");
   EXPECT_FALSE(filetest::Exists(dir));

   // Refusals leave every file as it was; a legacy VM's disk that cannot
   // be deleted stops its delete before any file is touched.
   std::string old = MakeVm("old");
   filetest::WriteAll(old, ".encoding = \"UTF-8\"\nconfig.version = \"7\"\n"
                           "virtualHW.version = \"4\"\nnvram = \"old.nvram\"\n"
                           "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"old.tqdk\"\n");
   filetest::WriteAll(Path("vms/old/old.tqdk"), "# Disk DescriptorFile\nbroken\n");
   filetest::WriteAll(Path("vms/old/old.nvram"), "nvram");
   auto oldFiles = filetest::FilesBelow(Path("vms/old"));
   std::string oldBefore = filetest::ReadAll(old);
   std::string tmpl = MakeVm("tmpl", "templateVM = \"TRUE\"\n");
   std::string tmplBefore = filetest::ReadAll(tmpl);
   struct Case {
      std::string cfgPath;
      std::string code;
      std::string message;
   } cases[] = {
      {Path("vms/none/none.tqx"), "-44",
       "Could not locate virtual machine configuration file \"" + Path("vms/none/none.tqx") +
          "\"."},
      {old, "-1", Vmdb_Err2String(-1)},
      {tmpl, "-44", "Cannot delete virtual machine: \nThe virtual machine is a template"},
   };
   for (const Case &c : cases) {
      std::string entry = Command(Root() + "util/vm/cmd/", "deleteVM", {{"cfgPath", c.cfgPath}});
      ASSERT_TRUE(Final(entry)) << c.cfgPath;
      EXPECT_EQ(Get(client_, entry + "status"), "error") << c.cfgPath;
      EXPECT_EQ(Get(client_, entry + "status/error/errCode"), c.code) << c.cfgPath;
      EXPECT_EQ(Get(client_, entry + "status/error/errMsg"), c.message) << c.cfgPath;
   }
   EXPECT_EQ(filetest::ReadAll(old), oldBefore);
   EXPECT_EQ(filetest::FilesBelow(Path("vms/old")), oldFiles);
   EXPECT_EQ(filetest::ReadAll(tmpl), tmplBefore);
}

TEST_F(VmhsCmdTest, DeleteVMOfAVersion7VMTakesItsRedoLogsAndLeavesForeignFiles)
{
   ASSERT_TRUE(DiskLib_Init());
   std::string cfg = MakeVm("old");
   std::string dir = Path("vms/old");
   auto disk = [&](const std::string &name) {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup((dir + "/" + name).c_str());
      p.u.sparse.capacity = 2048;
      p.u.sparse.grainSize = 128;
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u) << name;
      DiskLib_FreeCreateParam(&p);
   };
   disk("old.tqdk");
   // The undoable disk's redo log beside it, a child of the disk.
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open((dir + "/old.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   DiskLibCreateParam child;
   memset(&child, 0, sizeof child);
   ASSERT_EQ(DiskLib_CreateCreateParam(h, (dir + "/old.tqdk.REDO_7").c_str(), &child), 0u);
   ASSERT_EQ(DiskLib_CreateChild(h, &child, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&child);
   DiskLib_Close(h);
   filetest::WriteAll(cfg, ".encoding = \"UTF-8\"\nconfig.version = \"7\"\n"
                           "virtualHW.version = \"4\"\nnvram = \"old.nvram\"\n"
                           "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                           "scsi0:0.fileName = \"old.tqdk\"\nscsi0:0.mode = \"undoable\"\n");
   for (const char *f : {"old.nvram", "old.nvram.sav", "old.tqx.sav", "old.tqsn", "old.tqss",
                         "old.png", "norvane.log", "norvane-3.log", "norvane-x.log", "core",
                         "core.12", "core1", "gmon.perf"}) {
      filetest::WriteAll(dir + "/" + f, f);
   }
   std::string del = Command(Root() + "util/vm/cmd/", "deleteVM", {{"cfgPath", cfg}});
   ASSERT_TRUE(Final(del));
   EXPECT_EQ(Get(client_, del + "status"), "done") << Get(client_, del + "status/error/errMsg");
   EXPECT_EQ(filetest::NamesOf(filetest::FilesBelow(dir)), "./core1 ./norvane-x.log ");

   // Without foreign files the directory goes too.
   filetest::RemoveTree(dir);
   cfg = MakeVm("old");
   filetest::WriteAll(cfg, ".encoding = \"UTF-8\"\nconfig.version = \"6\"\n");
   del = Command(Root() + "util/vm/cmd/", "deleteVM", {{"cfgPath", cfg}});
   ASSERT_TRUE(Final(del));
   EXPECT_EQ(Get(client_, del + "status"), "done") << Get(client_, del + "status/error/errMsg");
   EXPECT_FALSE(filetest::Exists(dir));
   DiskLib_Exit();
}

TEST_F(VmhsCmdTest, AnOperationOutsideTheSchemaIsRefused)
{
   std::string entry = Disk() + "##5/";
   EXPECT_LT(Vmdb_Set(client_, (entry + "op").c_str(), "formatHost"), 0);
   EXPECT_FALSE(Has(client_, entry + "op"));
   EXPECT_LT(Vmdb_Set(client_, (Root() + "nowhere").c_str(), "1"), 0);
   // dev/#/class admits only the declared classes.
   EXPECT_EQ(Vmdb_Set(client_, (Root() + "dev/#1/class").c_str(), "nic"), 0);
   EXPECT_LT(Vmdb_Set(client_, (Root() + "dev/#1/class").c_str(), "toaster"), 0);
}

TEST_F(VmhsCmdTest, MinimalModeServesNoFileCommands)
{
   Stop();
   ASSERT_EQ(Start(VMHS_HOST_FLAG_MINIMAL), 0);
   std::string ls = Command(Root() + "util/file/cmd/", "ls", {{"dir", "/"}});
   std::string del = Command(Root() + "util/vm/cmd/", "deleteVM");
   // Commands are dispatched in commit order: once the second has its
   // status, the first was seen and left alone.
   ASSERT_TRUE(Final(del));
   EXPECT_EQ(Get(client_, ls + "status"), "");
}

TEST_F(VmhsCmdTest, ExitReturnsAfterTheLastWorkerThread)
{
   Serve("util/disk/", "shrinkDisk", BlockingHandler, true);
   Command(Disk(), "shrinkDisk");
   Command(Disk(), "shrinkDisk");
   ASSERT_TRUE(WaitFor([&] { return gState->started == 2; }));
   std::thread releaser([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gState->release = true;
   });
   Stop();
   EXPECT_EQ(gState->finished, 2);
   releaser.join();
}

TEST_F(VmhsCmdTest, RequestAndJobResults)
{
   std::string vm = "/vm/#0123456789abcdef/";
   std::string req = vm + "tqx/execState/req/#1/";
   ASSERT_EQ(Vmdb_Set(client_, (req + "status").c_str(), "progress"), 0);
   ASSERT_EQ(Vmdb_Set(client_, (vm + "tqx/execState/new").c_str(), "../req/#1"), 0);
   EXPECT_EQ(VMHSSetReqStatus(client_, req.c_str(), VMDB_E_MESSAGE, "the text"), 0);
   EXPECT_EQ(Get(client_, req + "status"), "error");
   EXPECT_EQ(Get(client_, req + "status/error/id"), "errorText");
   EXPECT_EQ(Get(client_, req + "status/error/text"), "the text");
   EXPECT_FALSE(Has(client_, vm + "tqx/execState/new"));
   // A final request stays as it is.
   EXPECT_EQ(VMHSSetReqStatus(client_, req.c_str(), 0, nullptr), 0);
   EXPECT_EQ(Get(client_, req + "status"), "error");
   std::string job = vm + "tqx/upgradeJob/#1/";
   ASSERT_EQ(Vmdb_SetBool(client_, (job + "run").c_str(), true), 0);
   EXPECT_EQ(VMHSSetJobStatus(client_, job.c_str(), -16, nullptr), 0);
   EXPECT_EQ(Get(client_, job + "status"), "error");
   EXPECT_EQ(Get(client_, job + "status/error/id"), "-16");
   EXPECT_FALSE(Has(client_, job + "run"));
}

/* A client that writes the progress a status write just read, on the
 * attempts up to gInterfereUpTo. */
std::atomic<int> gAttempts{0};
int gInterfereUpTo;
std::atomic<int> gProgressResult{1};

void Interfere(VmdbCtx *ctx, const char *entry, int attempt)
{
   gAttempts = attempt;
   if (attempt > gInterfereUpTo) {
      return;
   }
   VmdbCtx *other = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(Vmdb_GetCtxDb(ctx), &other), 0);
   std::string node = std::string(entry) + "status/inProgress/percentDone";
   EXPECT_EQ(Vmdb_SetInt(other, node.c_str(), 90 + attempt), 0);
   Vmdb_FreeCtx(other);
}

void InterferedHandler(VmdbCtx *ctx, const char *opPath)
{
   VMHSTest_SetBeforeStatusCommit(Interfere);
   gProgressResult = VMHSCmd_SetProgress(ctx, opPath, 30);
   VMHSTest_SetBeforeStatusCommit(nullptr);
   VMHSCmd_SetDone(ctx, opPath, false);
}

TEST_F(VmhsCmdTest, AStatusWriteMeetingStaleDataIsRetried)
{
   Serve("util/disk/", "shrinkDisk", InterferedHandler, true);
   struct Case {
      int interfereUpTo;
      int attempts;
      int result;
   } cases[] = {{1, 2, 0}, {100, 5, VMDB_E_STALE}};
   for (const Case &c : cases) {
      vmhstest::LogLines log;
      gInterfereUpTo = c.interfereUpTo;
      std::string entry = Command(Disk(), "shrinkDisk");
      ASSERT_TRUE(Final(entry));
      EXPECT_EQ(gAttempts, c.attempts);
      EXPECT_EQ(gProgressResult, c.result);
      EXPECT_EQ(Get(client_, entry + "status"), "done");
      EXPECT_EQ(log.Contains("VMHSCmdSetStatus: failed. VMDB error = -20."), c.result < 0);
   }
}

TEST(VmhsStepProgress, PercentOfTheSteps)
{
   struct Case {
      int32_t steps, current;
      uint64_t position, maximum;
      int32_t percent;
   } cases[] = {
      {4, 1, 50, 100, 37}, {2, 0, 0, 100, 0}, {0, 0, 5, 10, 0}, {3, 2, 7, 0, 66},
   };
   for (const Case &c : cases) {
      int32_t seen = -1;
      VMHSStep step{c.steps, c.current,
                    [](void *data, int32_t p) { *static_cast<int32_t *>(data) = p; }, &seen};
      EXPECT_TRUE(VMHSStepProgress(&step, c.position, c.maximum));
      EXPECT_EQ(seen, c.percent) << c.steps << " " << c.current;
   }
}

}  // namespace
