/*
 * Tree-database handles against the stand-in VM process: the start on the
 * duplex road, attaching over "tqx-vmdb", the mounts and the key cache,
 * disconnecting, the fast-suspend reconnect, and the tree-database
 * wrappers on a database of the VM tree.
 */
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "crypto/crypto.h"
#include "keyLocator/keyLocatorCache.h"
#include "core/base64.h"
#include "pollDefault/poll.h"
#include "vmdbschema/vmdbSchema.h"
#include "zestroOnline/tests/zestroOnlineTestUtil.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace {

using namespace onlinetest;

/* The process poll loop with a Queue, so that the mount sequence goes on at
 * once instead of after its one-second timer. */
struct QueuedOps {
   VmdbPollOps ops;
   VmdbPollOps *inner;
   std::atomic<int> refs{1};
};

VmdbPollOps *Inner(VmdbPollOps *o)
{
   return ((QueuedOps *)o)->inner;
}

VmdbPollOps *NewQueuedOps()
{
   auto *q = new QueuedOps;
   q->inner = VmdbPollOps_CreateDefault();
   q->ops.Retain = [](VmdbPollOps *o) { ((QueuedOps *)o)->refs++; };
   q->ops.Release = [](VmdbPollOps *o) {
      auto *q = (QueuedOps *)o;
      if (--q->refs == 0) {
         q->inner->Release(q->inner);
         delete q;
      }
   };
   q->ops.AddFd = [](VmdbPollOps *o, VmdbPollFn fn, void *d, int kind, int fd) {
      return Inner(o)->AddFd(Inner(o), fn, d, kind, fd);
   };
   q->ops.RemoveFd = [](VmdbPollOps *o, VmdbPollFn fn, void *d, int kind) {
      return Inner(o)->RemoveFd(Inner(o), fn, d, kind);
   };
   q->ops.AddTimer = [](VmdbPollOps *o, VmdbPollFn fn, void *d, int64_t us) {
      return Inner(o)->AddTimer(Inner(o), fn, d, us);
   };
   q->ops.RemoveTimer = [](VmdbPollOps *o, VmdbPollFn fn, void *d) {
      return Inner(o)->RemoveTimer(Inner(o), fn, d);
   };
   q->ops.Queue = [](VmdbPollOps *, VmdbPollFn fn, void *d, VmdbDb *) {
      return Poll_CB_RTime(fn, d, 0, false, nullptr) == POLL_SUCCESS;
   };
   return &q->ops;
}

std::string Get(VmdbCtx *ctx, const std::string &path)
{
   char buf[1024];
   int ret = Vmdb_Get(ctx, path.c_str(), buf, sizeof buf);
   return ret < 0 ? "<" + std::to_string(ret) + ">" : buf;
}

/* The local paths mounted on the handle's first connection, in order. */
std::vector<std::string> Mounted(ZestroOnline *h)
{
   std::vector<std::string> out;
   VmdbCtx *c = ZestroOnlineCloneCmdCtx(h, 0);
   char cnx[VMDB_PATH_SIZE], at[VMDB_PATH_SIZE];
   if (c == nullptr || Vmdb_SetCurrentPath(c, "/") < 0 ||
       Vmdb_GetNextSibling(c, "/db/cnx/#", cnx) != 0) {
      Vmdb_FreeCtx(c);
      return out;
   }
   std::string base = "/" + std::string(cnx) + "type/sub/mountState/val/path/#";
   for (int r = Vmdb_GetNextSibling(c, base.c_str(), at); r == 0;
        r = Vmdb_GetNextSibling(c, at, at)) {
      out.push_back(Get(c, "/" + std::string(at) + "local"));
   }
   Vmdb_FreeCtx(c);
   return out;
}

class OnlineVmdbTest : public OnlineStartTest {
protected:
   void SetUp() override
   {
      OnlineStartTest::SetUp();
      pair_.ops = NewQueuedOps();
   }
   void TearDown() override
   {
      pair_.ops->Release(pair_.ops);
      OnlineStartTest::TearDown();
   }

   /* A transport handle that started the VM (and stays connected). */
   ZestroOnline *StartByTransport(ZestroOffline *offline)
   {
      ZestroOnline *t = ZestroOnline_New(nullptr, offline);
      Outcome started;
      ZestroOnline_StartAndConnect(t, OnOutcome, &started, nullptr, true, true, nullptr);
      EXPECT_TRUE(RunUntil([&] { return started.calls == 1; }));
      EXPECT_FALSE(started.failed) << started.text;
      return t;
   }

   static std::string Log(const std::string &vm)
   {
      return filetest::ReadAll(vm.substr(0, vm.rfind('/')) + "/norvane-tqx.log");
   }

   ZestroOnlinePollPair pair_ = {nullptr, nullptr};
};

TEST_F(OnlineVmdbTest, StartingOnTheDuplexRoadMountsSevenPathsAndPublishesTheKeys)
{
   std::string vm;
   ZestroOffline *offline = Vm("duplex", "", &vm);
   std::string planted = PlantKey(offline);
   char *cache = nullptr;
   size_t cacheLength = 0;
   ASSERT_EQ(KeyLocatorState_ExportCache(ZestroOffline_GetKeyLocatorState(offline), &cache,
                                         &cacheLength),
             0);
   char *cacheBase64 = nullptr;
   ASSERT_TRUE(Base64_EasyEncode((const uint8_t *)cache, cacheLength, &cacheBase64));
   std::string published = cacheBase64;
   Crypto_FreeSecret(cache, cacheLength);
   free(cacheBase64);

   ZestroOnline *h = ZestroOnline_NewLocal(&pair_, offline);
   ASSERT_NE(h, nullptr);
   States states{h, {}};
   ZestroOnline_AddStateListener(h, true, OnState, &states);
   ZestroStartOptions options = {};
   options.instance = true;
   Outcome out;
   ZestroOnline_StartAndConnect(h, OnOutcome, &out, nullptr, true, false, &options);
   ASSERT_TRUE(RunUntil([&] { return out.calls == 1; }));
   ASSERT_FALSE(out.failed) << out.text;
   EXPECT_EQ(states.seen, (std::vector<int32_t>{1, 2, 3}));
   EXPECT_TRUE(ZestroOnline_IsConnected(h));
   std::vector<std::string> argv = Texts(Record(vm), "argv");
   ASSERT_EQ(argv.size(), 6u);
   EXPECT_EQ(argv[4], "duplex=3;msgs=no;instance=1");
   EXPECT_EQ(Mounted(h), (std::vector<std::string>{"/vm/#TQX/mks/", "/vm/#TQX/tqx/",
                                                  "/vm/#TQX/msg/", "/vm/#TQX/led/",
                                                  "/vm/#TQX/guest/", "/vm/#TQX/status/",
                                                  "/vm/#TQX/ruz/"}));
   VmdbCtx *c = ZestroOnlineCloneCmdCtx(h, 0);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(Get(c, "tqx/execState/val"), "poweredOn");
   // The key cache went up once and stays on neither side.
   ASSERT_TRUE(RunUntil([&] {
      return Log(vm).find("key cache request of 1 entries") != std::string::npos;
   })) << Log(vm);
   EXPECT_EQ(Vmdb_Exists(c, "tqx/security/keyLocatorCacheRequest/data"), 1);
   Vmdb_FreeCtx(c);

   // Disconnecting: 4, then 0 once the unmount is over; once only.
   states.seen.clear();
   EXPECT_TRUE(ZestroOnline_Disconnect(h));
   ASSERT_TRUE(RunUntil([&] { return states.seen.size() == 2; }));
   EXPECT_EQ(states.seen, (std::vector<int32_t>{4, 0}));
   EXPECT_FALSE(ZestroOnline_IsConnected(h));
   EXPECT_FALSE(ZestroOnline_Disconnect(h));
   EXPECT_TRUE(Mounted(h).empty());
   ZestroOnline_AddStateListener(h, false, OnState, &states);
   ZestroOnline_Release(h);
   ASSERT_TRUE(End(vm));
   std::string dir = vm.substr(0, vm.rfind('/'));
   EXPECT_EQ(FilesHolding(dir, planted), std::vector<std::string>{});
   EXPECT_EQ(FilesHolding(dir, published), std::vector<std::string>{});
}

/* Without detach the console subtree is mounted only when a hosting
 * platform's flag asks for it. */
TEST_F(OnlineVmdbTest, AHostingPlatformsFlagMountsTheConsoleWithoutDetach)
{
   for (bool flag : {false, true}) {
      SCOPED_TRACE(flag);
      std::string vm;
      ZestroOffline *offline = Vm(flag ? "flag" : "noflag", "", &vm);
      int platformData = 0;
      ZestroOfflinePlatform platform = {};
      platform.clientData = &platformData;
      platform.flag = flag;
      ZestroOffline_SetPlatformCallbacks(offline, &platform);
      ZestroOnline *h = ZestroOnline_NewLocal(&pair_, offline);
      Outcome out;
      ZestroOnline_StartAndConnect(h, OnOutcome, &out, nullptr, false, false, nullptr);
      ASSERT_TRUE(RunUntil([&] { return out.calls == 1; }));
      ASSERT_FALSE(out.failed) << out.text;
      std::vector<std::string> mounted = Mounted(h);
      ASSERT_EQ(mounted.size(), flag ? 7u : 6u);
      EXPECT_EQ(mounted.front(), flag ? "/vm/#TQX/mks/" : "/vm/#TQX/tqx/");
      ReleaseOnline(h);
      ASSERT_TRUE(End(vm));
   }
}

TEST_F(OnlineVmdbTest, AttachingOverTheTreeSocketMountsSixPathsAndRefusesASecondConnect)
{
   std::string vm;
   ZestroOffline *offline = Vm("attach", "", &vm);
   ZestroOnline *t = StartByTransport(offline);
   ZestroOnline *h = ZestroOnline_NewLocal(&pair_, offline);
   States states{h, {}};
   ZestroOnline_AddStateListener(h, true, OnState, &states);
   Outcome attached;
   ZestroOnline_ConnectOnlineLocal(h, OnOutcome, &attached, vm.c_str());
   ASSERT_TRUE(RunUntil([&] { return attached.calls == 1; }));
   ASSERT_FALSE(attached.failed) << attached.text;
   EXPECT_EQ(states.seen, (std::vector<int32_t>{2, 3}));
   EXPECT_EQ(Mounted(h), (std::vector<std::string>{"/vm/#TQX/tqx/", "/vm/#TQX/msg/",
                                                  "/vm/#TQX/led/", "/vm/#TQX/guest/",
                                                  "/vm/#TQX/status/", "/vm/#TQX/ruz/"}));

   // A second connect fails and leaves the first connection as it was.
   Outcome again;
   ZestroOnline_ConnectOnlineLocal(h, OnOutcome, &again, vm.c_str());
   ASSERT_TRUE(RunUntil([&] { return again.calls == 1; }));
   EXPECT_TRUE(again.failed);
   std::set<std::string> ids(again.ids.begin(), again.ids.end());
   EXPECT_EQ(ids.count("msg.zestro.connect.alreadyConnected"), 1u) << again.text;
   EXPECT_EQ(ids.count("msg.poweron.failure"), 1u) << again.text;
   EXPECT_NE(again.text.find("Already connected to virtual machine at '" + vm + "'."),
             std::string::npos);
   EXPECT_TRUE(ZestroOnline_IsConnected(h));
   EXPECT_EQ(ZestroOnline_GetConnectionState(h), ZESTRO_ONLINE_STATE_ONLINE);
   EXPECT_EQ(states.seen, (std::vector<int32_t>{2, 3}));
   EXPECT_EQ(Mounted(h).size(), 6u);

   ASSERT_TRUE(ZestroOnline_Disconnect(h));
   ASSERT_TRUE(RunUntil([&] {
      return ZestroOnline_GetConnectionState(h) == ZESTRO_ONLINE_STATE_OFFLINE;
   }));
   EXPECT_FALSE(ZestroOnline_IsConnected(h));

   // With the VM gone there is no socket to attach to.
   ZestroOnline_Release(t);
   ASSERT_TRUE(End(vm));
   Outcome gone;
   Preference_SetNonPersistent(CNX_CONNECT_LOCAL_TIMEOUT_KEY "=100", true);
   ZestroOnline_ConnectOnlineLocal(h, OnOutcome, &gone, vm.c_str());
   Preference_SetNonPersistent(CNX_CONNECT_LOCAL_TIMEOUT_KEY "=90000", true);
   ASSERT_EQ(gone.calls, 1);
   EXPECT_TRUE(gone.failed);
   EXPECT_EQ(std::set<std::string>(gone.ids.begin(), gone.ids.end()).count(
                "msg.zestro.connect.pipe.local"),
             1u)
      << gone.text;
   ZestroOnline_AddStateListener(h, false, OnState, &states);
   ZestroOnline_Release(h);
}

TEST_F(OnlineVmdbTest, AFastSuspendReconnectsAndKeepsTheWaitsForShutdown)
{
   std::string vm;
   ZestroOffline *offline = Vm("fsr", "reply.VM.Suspend = done; fsr 200\n", &vm);
   ZestroOnline *t = StartByTransport(offline);
   ZestroOnline *h = ZestroOnline_NewLocal(&pair_, offline);
   Outcome attached;
   ZestroOnline_ConnectOnlineLocal(h, OnOutcome, &attached, vm.c_str());
   ASSERT_TRUE(RunUntil([&] { return attached.calls == 1; }));
   ASSERT_FALSE(attached.failed) << attached.text;
   States states{h, {}};
   ZestroOnline_AddStateListener(h, true, OnState, &states);
   Outcome shutdown;
   ASSERT_TRUE(ZestroOnline_WaitForShutdown(h, OnOutcome, &shutdown));

   Reply suspend;
   ASSERT_TRUE(ZestroOnlineSendRequest(t, ZESTRO_TRANSPORT_OP_RPC, "VM", "Suspend", nullptr, 0,
                                       OnReply, &suspend));
   ASSERT_TRUE(RunUntil([&] { return states.seen.size() >= 3; }, 10000));
   EXPECT_EQ(states.seen, (std::vector<int32_t>{4, 2, 3}));
   EXPECT_TRUE(ZestroOnline_IsConnected(h));
   EXPECT_EQ(shutdown.calls, 0);
   VmdbCtx *c = ZestroOnlineCloneCmdCtx(h, 0);
   EXPECT_TRUE(RunUntil([&] { return Get(c, "tqx/execState/val") == "poweredOn"; }));
   Vmdb_FreeCtx(c);

   // The wait moved to the new connection: the VM's end fires it, once.
   ZestroOnline_Release(t);
   ASSERT_TRUE(End(vm));
   ASSERT_TRUE(RunUntil([&] { return shutdown.calls == 1; }));
   ASSERT_TRUE(RunUntil([&] {
      return ZestroOnline_GetConnectionState(h) == ZESTRO_ONLINE_STATE_OFFLINE;
   }));
   EXPECT_EQ(shutdown.calls, 1);
   ZestroOnline_AddStateListener(h, false, OnState, &states);
   ZestroOnline_Release(h);
}

TEST_F(OnlineVmdbTest, AFailedStartOnTheDuplexRoadReportsItsCause)
{
   struct Case {
      const char *name;
      const char *settings;
      std::vector<std::string> texts;   // in the rendered error, newest first
   };
   const Case cases[] = {
      {"notfound", "startError = -11 Cannot open it\n",
       {"Failed to power on '", "Could not find the file"}},
      {"vmdbcode", "startError = -58 Corrupt\n", {"Failed to power on", "error -58"}},
      {"stall", "startStall = 1\n", {"Failed to power on", "did not start within 300 ms"}},
   };
   Preference_SetNonPersistent(ZESTRO_START_TIMEOUT_KEY "=300", true);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string vm;
      ZestroOffline *offline = Vm(c.name, c.settings, &vm);
      ZestroOnline *h = ZestroOnline_NewLocal(&pair_, offline);
      States states{h, {}};
      ZestroOnline_AddStateListener(h, true, OnState, &states);
      Outcome out;
      ZestroOnline_StartAndConnect(h, OnOutcome, &out, nullptr, true, false, nullptr);
      ASSERT_TRUE(RunUntil([&] { return out.calls == 1; }));
      EXPECT_TRUE(out.failed);
      size_t at = 0;
      for (const std::string &t : c.texts) {
         at = out.text.find(t, at);
         EXPECT_NE(at, std::string::npos) << t << " in " << out.text;
      }
      EXPECT_EQ(states.seen.back(), ZESTRO_ONLINE_STATE_OFFLINE);
      EXPECT_FALSE(ZestroOnline_IsConnected(h));
      pid_t pid = Pid(vm);
      EXPECT_TRUE(RunUntil([&] { return pid > 0 && !Running(pid); })) << pid;
      ZestroOnline_AddStateListener(h, false, OnState, &states);
      ZestroOnline_Release(h);
   }
   Preference_SetNonPersistent(ZESTRO_START_TIMEOUT_KEY "=60000", true);
}

TEST_F(OnlineVmdbTest, AVmDirectoryThatIsGoneFailsTheStart)
{
   ZestroExecArgs args = {};
   std::string binary = tqxtest::TqxBinary();
   std::string config = dir_ + "/gone/gone.tqx";
   args.detach = true;
   args.binary = binary.c_str();
   args.configPath = config.c_str();
   args.kind = "transport";
   int sock = -1;
   FileIODescriptor err;
   FileIO_Invalidate(&err);
   ZestroResult result;
   Zestro_InitResult(&result);
   EXPECT_FALSE(ZestroExecTQXExCommon(&args, &sock, &err, nullptr, &result));
   std::vector<std::string> ids;
   for (const MsgList *m = result.msgList; m != nullptr; m = m->next) {
      ids.push_back(m->id != nullptr ? m->id : "");
   }
   EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
             (std::set<std::string>{"msg.zestro.forkexec.dir", "msg.vmhs.vmCannotStart"}));
   EXPECT_NE(Rendered(&result).find("Cannot find virtual machine's directory '" + dir_ +
                                    "/gone'"),
             std::string::npos);
   EXPECT_EQ(sock, -1);
   EXPECT_FALSE(FileIO_IsValid(&err));
   Zestro_ClearResult(&result);
}

/*
 * An independent VM tree in this process: a database of the VM tree with
 * the VM at "/vm/#_TQX/" (and a "ruz" node), served over one end of a socket
 * pair; the test writes into it what a VM process would.
 */
class FakeVmTree {
public:
   FakeVmTree()
   {
      ops_ = VmdbPollOps_CreateDefault();
      EXPECT_EQ(VmdbDb_Alloc(&db_), 0);
      VmdbDeclCtx decl = {};
      decl.db = db_;
      strcpy(decl.path, "/");
      decl.flags[0] = VMDB_FLAG_PUB_READ;
      EXPECT_GE(VmdbSchema_DeclVM(&decl), 0);
      VmdbSchemaInfo ruz = {};
      ruz.kind = VMDB_KIND_NODE;
      ruz.flags = VMDB_FLAG_PUB_READ;
      EXPECT_GE(VmdbAddSchema(db_, "/vm/#/ruz/", &ruz), 0);
      EXPECT_GE(Vmdb_AllocCtxAt(db_, "/vm/#_TQX/", &vm_), 0);
      EXPECT_GE(Vmdb_AttachOps(vm_, ops_), 0);
      EXPECT_GE(Vmdb_Set(vm_, "tqx/execState/val", "poweredOn"), 0);
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      VmdbPipe *served = VmdbPipeStreams_Create(fds[0], 0);
      EXPECT_GE(Vmdb_AddConnection_Secure(db_, served, ops_, nullptr, nullptr, nullptr, cnx_),
                0);
      VmdbPipe_Release(served);
      client_ = VmdbPipeStreams_Create(fds[1], 0);
   }
   ~FakeVmTree()
   {
      VmdbPipe_Release(client_);
      VmdbDbRemoveCnx(db_, cnx_);
      Vmdb_Unset(vm_, cnx_);
      Vmdb_FreeCtx(vm_);
      VmdbDb_Release(db_);
      ops_->Release(ops_);
   }
   FakeVmTree(const FakeVmTree &) = delete;
   FakeVmTree &operator=(const FakeVmTree &) = delete;

   VmdbPipe *ClientPipe() const { return client_; }

   /* The command elements that reached the VM ("tqx/zestro/cmd/##<n>/"). */
   std::vector<std::string> Commands()
   {
      std::vector<std::string> out;
      char at[VMDB_PATH_SIZE];
      for (int r = Vmdb_GetNextSibling(vm_, "tqx/zestro/cmd/##", at); r == 0;
           r = Vmdb_GetNextSibling(vm_, at, at)) {
         out.push_back(at);
      }
      return out;
   }

   /* One commit: the values, then "status" (a set of the same text is a
    * change too). */
   void Answer(const std::string &element, const std::string &status,
               const std::vector<std::pair<std::string, std::string>> &values)
   {
      ASSERT_GE(Vmdb_BeginTransaction(vm_), 0);
      for (const auto &v : values) {
         ASSERT_GE(Vmdb_Set(vm_, (element + v.first).c_str(), v.second.c_str()), 0) << v.first;
      }
      ASSERT_GE(Vmdb_Set(vm_, (element + "status").c_str(), status.c_str()), 0);
      ASSERT_GE(Vmdb_EndTransaction(vm_, true), 0);
   }

   /* Messages "msgList/#<i>/…" of an answer, in order. */
   static std::vector<std::pair<std::string, std::string>> Messages(
      const std::vector<std::pair<std::string, std::string>> &idAndText)
   {
      std::vector<std::pair<std::string, std::string>> out;
      for (size_t i = 0; i < idAndText.size(); i++) {
         std::string m = "msgList/#" + std::to_string(i) + "/";
         out.push_back({m + "position", std::to_string(i)});
         out.push_back({m + "msgid", idAndText[i].first});
         out.push_back({m + "format", idAndText[i].second});
      }
      return out;
   }

   void Set(const std::string &path, const std::string &value)
   {
      ASSERT_GE(Vmdb_Set(vm_, path.c_str(), value.c_str()), 0);
   }

private:
   VmdbPollOps *ops_ = nullptr;
   VmdbDb *db_ = nullptr;
   VmdbCtx *vm_ = nullptr;
   VmdbPipe *client_ = nullptr;
   char cnx_[VMDB_PATH_SIZE] = "";
};

/* A field registration's reply: it counts, frees the registration, then
 * tells its caller. */
struct FieldCalls {
   int calls = 0;
   bool withContext = false;
   bool failed = false;
};

void OnFieldChange(void *record, const ZestroResult *result, VmdbCtx *ctx)
{
   auto *reg = (ZestroOnlineFieldRegistration *)record;
   auto *calls = (FieldCalls *)reg->head.clientData;
   calls->calls++;
   calls->withContext = ctx != nullptr;
   calls->failed = result->m_status == ZESTRO_STATUS_ERROR;
   ZestroOnlineUnregisterAndFree(reg);
}

void Register(ZestroOnline *h, const char *object, FieldCalls *calls)
{
   auto *reg = (ZestroOnlineFieldRegistration *)ZestroOnlineNewRequest(
      sizeof(ZestroOnlineFieldRegistration), h, OnFieldChange, calls);
   reg->oneShot = 1;
   MXUser_AcquireRecLock(ZestroOnlineGetLock(h));
   const char *vmPath = nullptr;
   VmdbCtx *c = ZestroOnlineGetListenerCtx(h, &vmPath);
   ASSERT_NE(c, nullptr);
   std::string field = std::string("tqx/zestro/fields/") + object + "/";
   EXPECT_GE(VmdbUtil_GetAbsPath(vmPath, field.c_str(), reg->fieldPath), 0);
   EXPECT_GE(Vmdb_SetCurrentPath(c, vmPath), 0);
   EXPECT_GE(Vmdb_AddCallback(c, reg->fieldPath, VMDB_CB_BELOW, reg), 0);
   MXUser_ReleaseRecLock(ZestroOnlineGetLock(h));
}

/* The command watches made and removed on a database (counted under its
 * lock: nothing else is touched). */
struct WatchCount {
   std::atomic<int> added{0}, removed{0};
};
WatchCount gCommandWatches;

void CountCommandWatches(void *data, int op, VmdbCallbackReg *reg)
{
   auto *w = (WatchCount *)data;
   std::string path = reg->path;
   if (path.find("/tqx/zestro/cmd/") == std::string::npos || path.size() < 7 ||
       path.compare(path.size() - 7, 7, "status/") != 0) {
      return;
   }
   if (op == 0) {
      w->added++;
   } else if (op == 1) {
      w->removed++;
   }
}

/* Commands and field registrations of a tree handle through its mount of an
 * independent VM tree: progress and completion, answers the VM defers until
 * it has gone, a command still waiting when the connection goes, and a
 * registration that fires once. */
TEST_F(OnlineVmdbTest, TheTreeRoadRoutesCommandsAndRegistrationsThroughTheMount)
{
   FakeVmTree vm;
   ZestroOnline *h = ZestroOnline_NewLocal(&pair_, nullptr);
   ASSERT_NE(h, nullptr);
   // The count outlives the handle (its database may still call the hook as
   // it goes), so it is the process's: this test counts from zero.
   gCommandWatches.added = 0;
   gCommandWatches.removed = 0;
   {
      VmdbCtx *db = ZestroOnlineCloneCmdCtx(h, 0);
      ASSERT_EQ(VmdbDb_SetCallbackHook(Vmdb_GetCtxDb(db), CountCommandWatches, &gCommandWatches),
                0);
      Vmdb_FreeCtx(db);
   }
   States states{h, {}};
   ZestroOnline_AddStateListener(h, true, OnState, &states);
   Outcome connected;
   ZestroOnlineConnect(h, OnOutcome, &connected, vm.ClientPipe(), nullptr, false, false, false,
                       "/fake/vm.tqx", nullptr);
   ASSERT_TRUE(RunUntil([&] { return connected.calls == 1; }));
   ASSERT_FALSE(connected.failed) << connected.text;

   /* Each command is sent and seen by the VM before the next. */
   Reply progress, failed, waits, migrates, pending;
   std::vector<std::string> elements;
   for (Reply *r : {&progress, &failed, &waits, &migrates, &pending}) {
      ZestroOnlineRPC_BootstrapKill(h, OnReply, r);
      ASSERT_TRUE(RunUntil([&] { return vm.Commands().size() == elements.size() + 1; }));
      // Elements list in name order, not in age: the new one is the one not seen yet.
      for (const std::string &e : vm.Commands()) {
         if (std::find(elements.begin(), elements.end(), e) == elements.end()) {
            elements.push_back(e);
            break;
         }
      }
   }
   auto step = [&](int percent, int current) {
      return std::vector<std::pair<std::string, std::string>>{
         {"status/inProgress/percentDone", std::to_string(percent)},
         {"status/inProgress/current", std::to_string(current)},
         {"status/inProgress/maximum", "200"}};
   };
   /* A report is read when it is delivered (a delivery that comes late reads
    * the next state again): each waits for the one before. */
   auto reported = [&](uint32_t status, int32_t code) {
      return !progress.calls.empty() && progress.calls.back() == std::make_pair(status, code);
   };
   vm.Answer(elements[0], "inProgress", step(25, 50));
   ASSERT_TRUE(RunUntil([&] { return reported(ZESTRO_STATUS_IN_PROGRESS, 25); }));
   vm.Answer(elements[0], "inProgress", step(50, 100));
   ASSERT_TRUE(RunUntil([&] { return reported(ZESTRO_STATUS_IN_PROGRESS, 50); }));
   vm.Answer(elements[0], "done", {});
   vm.Answer(elements[1], "error", FakeVmTree::Messages({{"X.fail", "It failed"}}));
   vm.Answer(elements[2], "error",
             FakeVmTree::Messages({{"msg.zestro.waitForShutdown", "Wait for it"}}));
   vm.Answer(elements[3], "error",
             FakeVmTree::Messages({{"msg.zestro.migrationSuccess", "Moved"},
                                   {"X.second", "Second"}}));
   /* The last command's progress comes after every answer above. */
   vm.Answer(elements[4], "inProgress", step(1, 2));
   ASSERT_TRUE(RunUntil([&] { return !pending.calls.empty(); }));
   using Calls = std::vector<std::pair<uint32_t, int32_t>>;
   progress.calls.erase(std::unique(progress.calls.begin(), progress.calls.end()),
                        progress.calls.end());
   EXPECT_EQ(progress.calls, (Calls{{ZESTRO_STATUS_IN_PROGRESS, 25},
                                    {ZESTRO_STATUS_IN_PROGRESS, 50},
                                    {ZESTRO_STATUS_DONE, 0}}));
   EXPECT_EQ(failed.calls, (Calls{{ZESTRO_STATUS_ERROR, ZESTRO_RESULT_CODE_MESSAGE}}));
   EXPECT_EQ(failed.lastText, "It failed\n");
   EXPECT_TRUE(waits.calls.empty());
   EXPECT_TRUE(migrates.calls.empty());
   EXPECT_TRUE(ZestroOnlineGetMigrated(h));
   // A finished command leaves the local tree.
   VmdbCtx *c = ZestroOnlineCloneCmdCtx(h, 0);
   ASSERT_NE(c, nullptr);
   std::string local = "/vm/#TQX/" + elements[0];
   EXPECT_EQ(Vmdb_Exists(c, (local + "op").c_str()), 1);
   Vmdb_FreeCtx(c);

   // A registration fires once, at the first change below its subtree.
   FieldCalls first, second;
   Register(h, "Disk", &first);
   vm.Set("tqx/zestro/fields/Disk/_attached", "1");
   ASSERT_TRUE(RunUntil([&] { return first.calls == 1; }));
   EXPECT_TRUE(first.withContext);
   EXPECT_FALSE(first.failed);
   Register(h, "Disk", &second);
   vm.Set("tqx/zestro/fields/Disk/_attached", "0");
   ASSERT_TRUE(RunUntil([&] { return second.calls == 1; }));
   EXPECT_EQ(first.calls, 1);

   // The connection goes: the waiting command fails, the deferred answers
   // come, then the state is 0.
   states.seen.clear();
   ASSERT_TRUE(ZestroOnline_Disconnect(h));
   ASSERT_TRUE(RunUntil([&] {
      return pending.calls.back().first == ZESTRO_STATUS_ERROR && !waits.calls.empty() &&
             states.seen.size() == 2;
   }));
   EXPECT_EQ(pending.lastText, "Transport (VMDB) error -14: Pipe connection has been broken.\n");
   EXPECT_EQ(waits.calls, (Calls{{ZESTRO_STATUS_DONE, 0}}));
   EXPECT_EQ(migrates.calls, (Calls{{ZESTRO_STATUS_ERROR, ZESTRO_RESULT_CODE_MESSAGE}}));
   EXPECT_EQ(migrates.lastText, "Second\n");
   EXPECT_EQ(states.seen, (std::vector<int32_t>{4, 0}));
   // Every command took its watch away, also the one whose tree went.
   EXPECT_EQ(gCommandWatches.added, 5);
   EXPECT_EQ(gCommandWatches.removed, 5);
   ZestroOnline_AddStateListener(h, false, OnState, &states);
   ZestroOnline_Release(h);
}

/* Turns a finished mount request into "error" with code 0 just before its
 * delivery: what a peer may answer for a request that did no harm.
 *
 * The mount code reads the live status when a delivery comes, and the
 * subscriber's "done" may land between this hook's look and that read: the
 * mount would then finish on the "done" and take its watch, and the "done"
 * delivery with it, away unseen.  So a delivery that finds the request
 * still going is swallowed: the mount reads the status only after this hook
 * has seen it final, and the "done" commit always brings one more delivery. */
struct ErrorZero {
   VmdbCtx *ctx = nullptr;
   std::atomic<int> rewritten{0};
};
ErrorZero gErrorZero;

void IgnoreDelivery(void *, void *, const VmdbChange *) {}

void RewriteMountStatus(void *data, int op, VmdbCallbackReg *reg)
{
   if (op != 2) {
      return;   /* under the database lock: hands off */
   }
   /* Every target's deliveries come here, on their own threads: only the
    * mount request's status watch touches the record. */
   std::string path = reg->path;
   const std::string status = "status/";
   if (path.find("/type/sub/mountState/req/") == std::string::npos ||
       path.size() < status.size() ||
       path.compare(path.size() - status.size(), status.size(), status) != 0) {
      return;
   }
   auto *e = (ErrorZero *)data;
   if (e->rewritten > 0) {
      return;
   }
   std::string req = path.substr(0, path.size() - status.size());
   std::string now = Get(e->ctx, req + "status");
   if (now != "done") {
      if (now != "error") {
         reg->fn = IgnoreDelivery;
      }
      return;
   }
   Vmdb_BeginTransaction(e->ctx);
   Vmdb_SetInt(e->ctx, (req + "status/error").c_str(), 0);
   Vmdb_Set(e->ctx, (req + "status").c_str(), "error");
   if (Vmdb_EndTransaction(e->ctx, true) >= 0) {
      e->rewritten++;
   }
}

TEST_F(OnlineVmdbTest, AMountAnsweredWithErrorZeroSucceeds)
{
   FakeVmTree vm;
   ZestroOnline *h = ZestroOnline_NewLocal(&pair_, nullptr);
   ASSERT_NE(h, nullptr);
   VmdbCtx *c = ZestroOnlineCloneCmdCtx(h, 0);
   ASSERT_NE(c, nullptr);
   ASSERT_EQ(Vmdb_AllocCtx(Vmdb_GetCtxDb(c), &gErrorZero.ctx), 0);
   ASSERT_EQ(VmdbDb_SetCallbackHook(Vmdb_GetCtxDb(c), RewriteMountStatus, &gErrorZero), 0);
   Outcome connected;
   ZestroOnlineConnect(h, OnOutcome, &connected, vm.ClientPipe(), nullptr, false, false, false,
                       "/fake/vm.tqx", nullptr);
   ASSERT_TRUE(RunUntil([&] { return connected.calls == 1; }));
   EXPECT_EQ(gErrorZero.rewritten, 1);
   EXPECT_FALSE(connected.failed) << connected.text;
   EXPECT_EQ(ZestroOnline_GetConnectionState(h), ZESTRO_ONLINE_STATE_ONLINE);
   EXPECT_EQ(Get(c, "tqx/execState/val"), "poweredOn");
   ASSERT_TRUE(ZestroOnline_Disconnect(h));
   ASSERT_TRUE(RunUntil([&] {
      return ZestroOnline_GetConnectionState(h) == ZESTRO_ONLINE_STATE_OFFLINE;
   }));
   Vmdb_FreeCtx(gErrorZero.ctx);
   gErrorZero.ctx = nullptr;
   gErrorZero.rewritten = 0;
   Vmdb_FreeCtx(c);
   ZestroOnline_Release(h);
}

int ReadU32(VmdbCtx *ctx, const char *path, void *out)
{
   return ZestroOnlineVmdbGetU32(ctx, path, (uint32_t *)out);
}

TEST(OnlineVmdbWrappers, ReadAndWriteTheTreeAsTheGeneratedCodeDoes)
{
   VmdbDb *db = ZestroOnlineNewVmdbDb();
   ASSERT_NE(db, nullptr);
   ZestroOnline *h = ZestroOnline_NewOnDb(db, nullptr, "/vm/#w/", nullptr);
   VmdbDb_Release(db);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(ZestroOnline_GetConnectionState(h), ZESTRO_ONLINE_STATE_OFFLINE);
   EXPECT_FALSE(ZestroOnline_IsConnected(h));
   EXPECT_FALSE(ZestroOnline_Disconnect(h));
   EXPECT_EQ(ZestroOnlineCallCtxHook(h, 3), 0);
   VmdbCtx *c = ZestroOnlineCloneCmdCtx(h, 0);
   ASSERT_NE(c, nullptr);

   // Strings: NULL unsets, a value-less node is "", a missing one NULL.
   char *text = nullptr;
   ASSERT_EQ(ZestroOnlineVmdbSetString(c, "cfgPath", "/a/b.tqx"), 0);
   ASSERT_EQ(ZestroOnlineVmdbGetString(c, "cfgPath", &text), 0);
   EXPECT_STREQ(text, "/a/b.tqx");
   free(text);
   ASSERT_EQ(ZestroOnlineVmdbSetString(c, "cfgPath", nullptr), 0);
   EXPECT_EQ(Vmdb_Exists(c, "cfgPath"), 1);
   ASSERT_EQ(ZestroOnlineVmdbGetString(c, "cfgPath", &text), 0);
   EXPECT_EQ(text, nullptr);
   ASSERT_EQ(Vmdb_Set(c, "cfgPath", nullptr), 0);
   ASSERT_EQ(ZestroOnlineVmdbGetString(c, "cfgPath", &text), 0);
   EXPECT_STREQ(text, "");
   free(text);

   // Numbers and bools.
   uint32_t u = 0;
   int64_t i = 0;
   uint8_t b = 0;
   ASSERT_EQ(Vmdb_Set(c, "busyOp", "4000000000"), 0);
   EXPECT_EQ(ZestroOnlineVmdbGetU32(c, "busyOp", &u), 0);
   EXPECT_EQ(u, 4000000000u);
   EXPECT_EQ(ZestroOnlineVmdbGetInt64(c, "busyOp", &i), 0);
   EXPECT_EQ(i, 4000000000);
   ASSERT_EQ(Vmdb_Set(c, "tqxMounted", "1"), 0);
   EXPECT_EQ(ZestroOnlineVmdbGetBool(c, "tqxMounted", &b), 0);
   EXPECT_EQ(b, 1);

   // Binary larger than any first guess: one retry.
   std::vector<uint8_t> big(5000);
   for (size_t k = 0; k < big.size(); k++) {
      big[k] = (uint8_t)(k * 7);
   }
   ASSERT_EQ(ZestroOnlineVmdbSetBinary(c, "tqx/logFilename", big.data(), (uint32_t)big.size()),
             0);
   ZestroBinary bin = {};
   ASSERT_EQ(ZestroOnlineVmdbGetBinary(c, "tqx/logFilename", &bin), 0);
   ASSERT_EQ(bin.length, big.size());
   EXPECT_EQ(memcmp(bin.data, big.data(), big.size()), 0);
   free(bin.data);
   ASSERT_EQ(ZestroOnlineVmdbGetBinary(c, "cfgPath", &bin), 0);
   EXPECT_EQ(bin.data, nullptr);
   EXPECT_EQ(bin.length, 0u);

   // Arrays: every "#<i>/val" through the reader; none gives no array.
   void *array = nullptr;
   uint32_t count = 7;
   EXPECT_EQ(ZestroOnlineVmdbGetArray(c, "led/cpu", ReadU32, sizeof(uint32_t), &array, &count),
             0);
   EXPECT_EQ(array, nullptr);
   EXPECT_EQ(count, 0u);
   Vmdb_FreeCtx(c);
   ZestroOnline_Release(h);
}

}  // namespace
