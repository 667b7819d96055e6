/*
 * Transport handles against the stand-in VM process: starting it as the
 * product does (command line, descriptors, environment, session), attaching
 * to it by its sockets, the failures of a start, and the routing of its
 * answers.  Every stand-in a test starts is ended by the pid in its record,
 * and a test that leaves one running fails.
 */
#include <stdlib.h>
#include <unistd.h>

#include "testsupport/fakeVm.h"
#include "zestroOnline/tests/zestroOnlineTestUtil.h"

namespace {

using namespace onlinetest;

// These tests start VM processes through Transport handles and compare two views of each start:
// the record the process writes about itself and the calls the handle makes back. A typical test
// makes a VM and its offline handle with Vm, starts or attaches an online handle, and runs the
// loop with RunUntil until an Outcome or Reply has been called. Those objects, and the States of a
// listener, live on the test's stack and are passed by address, so a listener is removed before
// its handle is released. End then stops the process, which outlives the handles, and some tests
// go on to check what its end triggers.
TEST_F(OnlineStartTest, StartingDetachedGivesTheCommandLineSessionAndEnvironment)
{
   std::string vm;
   ZestroOffline *offline = Vm("plain", "", &vm);
   ZestroOnline *online = ZestroOnlineNewWithTransport(nullptr, offline, false);
   States states{online, {}};
   ZestroOnline_AddStateListener(online, true, OnState, &states);
   /* The caller's own library path is not the VM process's. */
   const char *callerLibraryPath = getenv("LD_LIBRARY_PATH");
   // The value is copied because the setenv below may invalidate the pointer getenv returned.
   std::string savedLibraryPath = callerLibraryPath != nullptr ? callerLibraryPath : "";
   setenv("LD_LIBRARY_PATH", "/nonexistent-library-dir", 1);
   std::map<std::string, std::string> callerEnv;
   // The environment is collected after LD_LIBRARY_PATH has been set, so the map surely holds that
   // name; the size check at the end counts on it. The split is at the first equals sign: A=b=c
   // gives the name A and the value b=c.
   for (char **e = environ; *e != nullptr; e++) {
      std::string entry = *e;
      callerEnv.emplace(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
   }
   Outcome out;
   ZestroOnline_StartAndConnect(online, OnOutcome, &out, nullptr, true, true, nullptr);
   // The variable is put back before the first ASSERT, so a test that returns early does not leave
   // the false path to later ones.
   if (callerLibraryPath != nullptr) {
      setenv("LD_LIBRARY_PATH", savedLibraryPath.c_str(), 1);
   } else {
      unsetenv("LD_LIBRARY_PATH");
   }
   ASSERT_TRUE(RunUntil([&] { return out.calls == 1; }));
   ASSERT_FALSE(out.failed) << out.text;
   // A handle that starts the process passes through all three states. One that only attaches, as
   // in ASecondHandleAttachesBySocketsAndHearsTheEnd, reports 2 and 3.
   EXPECT_EQ(states.seen, (std::vector<int32_t>{1, 2, 3}));
   EXPECT_TRUE(ZestroOnline_IsConnected(online));

   std::string record = Record(vm);
   std::vector<std::string> argv = Texts(record, "argv");
   // This has to be an ASSERT, as the elements 0 to 5 are read below.
   ASSERT_EQ(argv.size(), 6u) << record;
   EXPECT_EQ(argv[0], tqxtest::TqxBinary());
   EXPECT_EQ(argv[1], "-#");
   EXPECT_NE(argv[2].find("product="), std::string::npos) << argv[2];
   EXPECT_EQ(argv[3], "-@");
   EXPECT_EQ(argv[4], "transport=3;msgs=ui");
   EXPECT_EQ(argv[5], vm);
   // Besides the standard streams the process holds only descriptor 3, the number given in
   // transport=3. None of the caller's other open descriptors may show up here.
   EXPECT_EQ(Field(record, "descriptors"), "[0, 1, 2, 3]");
   EXPECT_EQ(Field(record, "cwd"), "\"" + vm.substr(0, vm.rfind('/')) + "\"");
   // A session id equal to the pid means the process leads a session of its own. The parent check
   // below adds that it is not a direct child of this one.
   EXPECT_EQ(Field(record, "sid"), Field(record, "pid"));
   EXPECT_NE(atol(Field(record, "ppid").c_str()), (long)getpid());
   std::map<std::string, std::string> env;
   for (const std::string &e : Texts(record, "env")) {
      env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
   }
   // USER, HOME and SHELL are expected from the password entry of the effective user, whatever the
   // caller's environment says.
   struct passwd *pw = getpwuid(geteuid());
   ASSERT_NE(pw, nullptr);
   EXPECT_EQ(env["USER"], pw->pw_name);
   EXPECT_EQ(env["HOME"], pw->pw_dir);
   EXPECT_EQ(env["SHELL"], pw->pw_shell);
   EXPECT_EQ(env.count("LD_LIBRARY_PATH"), 0u);
   // Every other entry of the caller's is passed on as it was, once.
   EXPECT_EQ(Texts(record, "env").size(), env.size());
   for (const auto &[name, value] : callerEnv) {
      if (name != "USER" && name != "HOME" && name != "SHELL" && name != "LD_LIBRARY_PATH") {
         EXPECT_EQ(env[name], value) << name;
      }
   }
   // One entry goes, LD_LIBRARY_PATH, and each of the three user variables the caller lacked is
   // added. A caller with 20 entries but no SHELL gives 20 - 1 + 1 = 20.
   EXPECT_EQ(env.size(), callerEnv.size() - 1 + (callerEnv.count("USER") == 0) +
                            (callerEnv.count("HOME") == 0) + (callerEnv.count("SHELL") == 0));

   // The process outlives the handle; releasing it disconnects.
   ZestroOnline_AddStateListener(online, false, OnState, &states);
   ZestroOnline_Release(online);
   ASSERT_TRUE(RunUntil([&] { return ZestroOnline_IsTqxAlive(vm.c_str()); }));
   EXPECT_TRUE(End(vm));
   EXPECT_FALSE(ZestroOnline_IsTqxAlive(vm.c_str()));
}

TEST_F(OnlineStartTest, EveryOptionGoesOnTheCommandLineInItsPlace)
{
   std::string vm;
   ZestroOffline *offline = Vm("options", "", &vm, "pw");
   std::string planted = PlantKey(offline);
   char *cache = nullptr;
   size_t cacheLength = 0;
   // The export is taken only for its count, to compare with what the VM process says it received.
   ASSERT_EQ(KeyLocatorState_ExportCache(ZestroOffline_GetKeyLocatorState(offline), &cache,
                                         &cacheLength),
             0);
   // The text begins with size= and the number, so for size=2 the conversion starts at the 2. The
   // count is read before the buffer is freed.
   int entries = atoi(cache + strlen("size="));
   Crypto_FreeSecret(cache, cacheLength);
   ASSERT_GE(entries, 2);
   ZestroOnline *online = ZestroOnline_New(nullptr, offline);
   const char *extra[] = {"-s", "x.y=1", nullptr};
   // The array has no terminating zero, so sizeof gives 7, the length the record must show.
   const uint8_t secret[] = {'s', 'e', 'c', 'r', 'e', 't', '!'};
   // The options not set below stay zero. extraArgs is a list ended by a null pointer, hence the
   // last element of extra.
   ZestroStartOptions options = {};
   options.instance = options.paused = options.keepStdio = options.autoAnswer = true;
   options.extraArgs = extra;
   options.schedGroup = "g";
   options.secret = secret;
   options.secretLength = sizeof secret;
   Outcome out;
   int32_t pid = 0;
   ZestroOnline_StartAndConnectEx(online, OnOutcome, &out, nullptr, true, true, &options, &pid);
   ASSERT_TRUE(RunUntil([&] { return out.calls == 1; }));
   ASSERT_FALSE(out.failed) << out.text;
   std::string record = Record(vm);
   std::vector<std::string> argv = Texts(record, "argv");
   // Element 10 is -# and the text after it is the identity, which the first test only searches
   // for its product. It is taken out so that the rest can be compared as a whole.
   argv.erase(argv.begin() + 11);   // the identity
   // The order counts: the caller's extra arguments come directly after the binary, and the VM's
   // path is last.
   EXPECT_EQ(argv, (std::vector<std::string>{tqxtest::TqxBinary(), "-s", "x.y=1", "-P", "-s",
                                             "tqx.stdio.keep=TRUE", "-s", "msg.autoAnswer=TRUE",
                                             "-s", "sched.group=g", "-#", "-@",
                                             "transport=3;msgs=ui;instance=1", "-D", "4",
                                             "-K", "5", vm}));
   EXPECT_EQ(Field(record, "secretLength"), "7");
   // The encrypted configuration opened in the VM process with the keys handed over.
   EXPECT_EQ(Field(record, "keyCacheEntries"), std::to_string(entries));
   // Descriptors 4 and 5 are the numbers given with -D and -K. They are there only because this
   // start has a secret and keys to hand over; the plain start ends at 3.
   EXPECT_EQ(Field(record, "descriptors"), "[0, 1, 2, 3, 4, 5]");
   EXPECT_EQ(Field(record, "pid"), std::to_string(pid));
   ZestroOnline_Release(online);
   EXPECT_TRUE(End(vm));
   // The process is collected here, since nothing else in this test waits for its pid.
   waitpid(pid, nullptr, 0);
   // Neither the secret nor the planted key is in any file the VM process left.
   std::string dir = vm.substr(0, vm.rfind('/'));
   // The files are searched after the end of the process, so what it writes while closing down is
   // covered too. The text is the same seven bytes as secret.
   EXPECT_EQ(FilesHolding(dir, "secret!"), std::vector<std::string>{});
   EXPECT_EQ(FilesHolding(dir, planted), std::vector<std::string>{});
}

TEST_F(OnlineStartTest, AFailedStartReportsItsCauseAndLeavesNoProcess)
{
   struct Case {
      const char *name;
      const char *settings;
      std::vector<std::string> texts;   // in the rendered error, newest first
   };
   const Case cases[] = {
      {"notfound", "startError = -11 Cannot open it\n",
       {"Failed to power on '", "Could not find the file"}},
      {"nomemory", "startError = -1 Cannot daemonize\n", {"Transport (VMDB) error -7"}},
      {"vmdbcode", "startError = -33 Read error\n", {"Transport (VMDB) error -33"}},
      {"silent", "startError = x\n", {"Failed to power on", "Transport (VMDB) error -45"}},
      {"stall", "startStall = 1\n",
       {"Failed to power on", "did not start within 300 ms"}},
   };
   // The short limit is for the stall case, whose expected text names the 300 ms. The setting
   // lasts beyond the loop, so the usual value is put back after it.
   Preference_SetNonPersistent(ZESTRO_START_TIMEOUT_KEY "=300", true);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string vm;
      // Each case has its own VM and handles, so a failed start cannot influence the next one.
      ZestroOffline *offline = Vm(c.name, c.settings, &vm);
      ZestroOnline *online = ZestroOnline_New(nullptr, offline);
      States states{online, {}};
      ZestroOnline_AddStateListener(online, true, OnState, &states);
      Outcome out;
      ZestroOnline_StartAndConnect(online, OnOutcome, &out, nullptr, true, true, nullptr);
      ASSERT_TRUE(RunUntil([&] { return out.calls == 1; }));
      EXPECT_TRUE(out.failed);
      // The search goes on from the last match, which checks the order as well as the presence of
      // the texts. After a miss, at is npos and the remaining texts of the case fail too.
      size_t at = 0;
      for (const std::string &t : c.texts) {
         at = out.text.find(t, at);
         EXPECT_NE(at, std::string::npos) << t << " in " << out.text;
      }
      EXPECT_EQ(states.seen.back(), ZESTRO_ONLINE_STATE_OFFLINE);
      EXPECT_FALSE(ZestroOnline_IsConnected(online));
      // Even a failed start has written its record, so the pid is known and the process can be
      // watched until it is gone.
      pid_t pid = Pid(vm);
      EXPECT_TRUE(RunUntil([&] { return pid > 0 && !Running(pid); })) << pid;
      // states ends with this round of the loop, so the listener has to go now.
      ZestroOnline_AddStateListener(online, false, OnState, &states);
      ZestroOnline_Release(online);
   }
   Preference_SetNonPersistent(ZESTRO_START_TIMEOUT_KEY "=60000", true);
}

TEST_F(OnlineStartTest, TheVmProcessHoldsTheConfigurationLockOrDoesNotStart)
{
   // The short lock wait goes into the configuration file, so that the VM process gives up
   // quickly. The preference of this process is set separately further down.
   filetest::WriteAll(dir_ + "/etc/norvane/config",
                      std::string("libdir = \"") + NORVANE_BINARY_ROOT +
                         "\"\nzestro.offline.lockWaitMsec = \"100\"\n");
   std::string vm;
   ZestroOffline *offline = Vm("locked", "", &vm);
   ZestroOffline *holder = ZestroOffline_New();
   Outcome held;
   // The true after the path makes this open take the lock. holder keeps it until its release, and
   // the first start has to fail on it.
   ASSERT_TRUE(ZestroOffline_Init(holder, OnOutcome, &held, vm.c_str(), true, nullptr, nullptr,
                                  nullptr))
      << held.text;
   ZestroOnline *online = ZestroOnline_New(nullptr, offline);
   Outcome out;
   ZestroOnline_StartAndConnect(online, OnOutcome, &out, nullptr, true, true, nullptr);
   ASSERT_TRUE(RunUntil([&] { return out.calls == 1; }));
   EXPECT_TRUE(out.failed);
   EXPECT_NE(out.text.find("Transport (VMDB) error -60"), std::string::npos)
      << out.text << filetest::ReadAll(vm.substr(0, vm.rfind('/')) + "/norvane-tqx.log");
   EXPECT_NE(out.text.find("Failed to power on"), std::string::npos) << out.text;
   pid_t pid = Pid(vm);
   EXPECT_TRUE(RunUntil([&] { return pid > 0 && !Running(pid); }));

   // Once free, the VM process takes the lock: an offline open that locks fails.
   ZestroOffline_Release(holder);
   // out is cleared so that calls counts from 0 again. Otherwise the wait below would be satisfied
   // by the first start. The same online handle is used for both starts: a failed one does not
   // spoil it.
   out = {};
   ZestroOnline_StartAndConnect(online, OnOutcome, &out, nullptr, true, true, nullptr);
   ASSERT_TRUE(RunUntil([&] { return out.calls == 1; }));
   ASSERT_FALSE(out.failed) << out.text;
   Preference_SetNonPersistent("zestro.offline.lockWaitMsec=100", true);
   ZestroOffline *other = ZestroOffline_New();
   Outcome refused;
   EXPECT_FALSE(ZestroOffline_Init(other, OnOutcome, &refused, vm.c_str(), true, nullptr,
                                   nullptr, nullptr));
   // The lock message is looked for among all ids, since its place in the list is not what is
   // tested.
   EXPECT_NE(std::find(refused.ids.begin(), refused.ids.end(), "msg.zestro.tqx.lock.filename"),
             refused.ids.end())
      << refused.text;
   Preference_SetNonPersistent("zestro.offline.lockWaitMsec=3500", true);
   ZestroOffline_Release(other);
   ZestroOnline_Release(online);
   // The lock can be taken again only when the process is gone, so the test stops here if it is
   // not.
   ASSERT_TRUE(End(vm));
   // Its end gives the lock back.
   ZestroOffline *after = ZestroOffline_New();
   Outcome again;
   EXPECT_TRUE(ZestroOffline_Init(after, OnOutcome, &again, vm.c_str(), true, nullptr, nullptr,
                                  nullptr))
      << again.text;
   ZestroOffline_Release(after);
}

TEST_F(OnlineStartTest, NothingIsStartedWhenTheChecksFail)
{
   std::string vm;
   ZestroOffline *offline = Vm("checks", "", &vm);

   // This handle has no offline model, so there is no configuration to start from.
   ZestroOnline *bare = ZestroOnline_New(nullptr, nullptr);
   Outcome out;
   ZestroOnline_StartAndConnect(bare, OnOutcome, &out, nullptr, true, true, nullptr);
   // The count is tested without running the loop: a start refused by the checks reports before
   // the call returns.
   EXPECT_EQ(out.calls, 1);
   EXPECT_NE(out.text.find("Transport (VMDB) error -6"), std::string::npos) << out.text;
   ZestroOnline_Release(bare);

   ZestroOnline *online = ZestroOnline_New(nullptr, offline);
   Outcome batch;
   // An open batch on the offline handle blocks the start with the same error as a missing model.
   // It is ended below so that the next attempt gets as far as looking for the binary.
   ASSERT_TRUE(ZestroOffline_BeginBatch(offline, OnOutcome, &batch));
   out = {};
   ZestroOnline_StartAndConnect(online, OnOutcome, &out, nullptr, true, true, nullptr);
   EXPECT_EQ(out.calls, 1);
   EXPECT_NE(out.text.find("Transport (VMDB) error -6"), std::string::npos) << out.text;
   EXPECT_EQ(ZestroOnline_GetConnectionState(online), ZESTRO_ONLINE_STATE_OFFLINE);
   ASSERT_TRUE(ZestroOffline_EndBatch(offline, OnOutcome, &batch, 0));

   // The new libdir names a directory without the binary, which must give its own message and
   // nothing else.
   filetest::WriteAll(dir_ + "/etc/norvane/config", "libdir = \"" + dir_ + "/nowhere\"\n");
   out = {};
   ZestroOnline_StartAndConnect(online, OnOutcome, &out, nullptr, true, true, nullptr);
   EXPECT_EQ(out.calls, 1);
   EXPECT_EQ(out.ids, std::vector<std::string>{"msg.starttqx.missing.binary"}) << out.text;
   EXPECT_EQ(ZestroOnline_GetConnectionState(online), ZESTRO_ONLINE_STATE_OFFLINE);
   // A process that had started would have left a record, as even the failed starts of the earlier
   // test do.
   EXPECT_EQ(Record(vm), "");
   ZestroOnline_Release(online);
}

TEST_F(OnlineStartTest, ASecondHandleAttachesBySocketsAndHearsTheEnd)
{
   std::string vm;
   ZestroOffline *offline = Vm("attach", "", &vm);
   // Nothing answers for this VM yet, so the later positive answer comes from the process started
   // here.
   EXPECT_FALSE(ZestroOnline_IsTqxAlive(vm.c_str()));
   ZestroOnline *first = ZestroOnline_New(nullptr, offline);
   Outcome started;
   ZestroOnline_StartAndConnect(first, OnOutcome, &started, nullptr, true, true, nullptr);
   ASSERT_TRUE(RunUntil([&] { return started.calls == 1; }));
   ASSERT_FALSE(started.failed) << started.text;
   ASSERT_TRUE(RunUntil([&] { return ZestroOnline_IsTqxAlive(vm.c_str()); }));

   ZestroOnline *second = ZestroOnline_New(nullptr, offline);
   States states{second, {}};
   ZestroOnline_AddStateListener(second, true, OnState, &states);
   Outcome attached;
   ZestroOnline_ConnectOnlineLocal(second, OnOutcome, &attached, vm.c_str());
   ASSERT_TRUE(RunUntil([&] { return attached.calls == 1; }));
   ASSERT_FALSE(attached.failed) << attached.text;
   // State 1 is missing because this handle starts nothing and joins the process that is already
   // running.
   EXPECT_EQ(states.seen, (std::vector<int32_t>{2, 3}));
   Outcome again;
   // A handle holds one connection. The second attempt is refused through its callback and leaves
   // the first usable, as the successful WaitForShutdown below shows.
   ZestroOnline_ConnectOnlineLocal(second, OnOutcome, &again, vm.c_str());
   ASSERT_TRUE(RunUntil([&] { return again.calls == 1; }));
   EXPECT_TRUE(again.failed);
   EXPECT_EQ(again.ids.front(), "msg.zestro.transport.connection.alreadyExists") << again.text;

   Outcome shutdown;
   ASSERT_TRUE(ZestroOnline_WaitForShutdown(second, OnOutcome, &shutdown));
   // The handle that started the VM leaves first, so it is the attached handle alone that hears
   // the end.
   ZestroOnline_Disconnect(first);
   ASSERT_TRUE(End(vm));
   ASSERT_TRUE(RunUntil([&] { return shutdown.calls == 1; }));
   EXPECT_EQ(states.seen.back(), ZESTRO_ONLINE_STATE_OFFLINE);
   EXPECT_FALSE(ZestroOnline_IsConnected(second));
   EXPECT_FALSE(ZestroOnline_IsTqxAlive(vm.c_str()));
   // Without a connection the wait is refused by its return value only, so the count stays at 1.
   EXPECT_FALSE(ZestroOnline_WaitForShutdown(second, OnOutcome, &shutdown));
   EXPECT_EQ(shutdown.calls, 1);
   ZestroOnline_AddStateListener(second, false, OnState, &states);
   ZestroOnline_Release(second);
   ZestroOnline_Release(first);
}

TEST_F(OnlineStartTest, AnswersAreRoutedBySequence)
{
   std::string vm;
   ZestroOffline *offline =
      Vm("routing",
         "reply.Disk.Progress = progress 50/200; progress 300/200; progress 7/0; done\n"
         "reply.Disk.Fail = msg X.one First; error\n"
         "reply.Disk.Migrate = msg msg.zestro.migrationSuccess Moved; error\n"
         "reply.Disk.Wait = msg msg.zestro.waitForShutdown Wait; error\n"
         "reply.Disk.Wait2 = msg msg.zestro.waitForShutdown Wait; msg X.after After; error\n"
         "reply.Disk.Publish = publish Disk; done\n",
         &vm);
   ZestroOnline *online = ZestroOnline_New(nullptr, offline);
   Outcome started;
   ZestroOnline_StartAndConnect(online, OnOutcome, &started, nullptr, true, true, nullptr);
   ASSERT_TRUE(RunUntil([&] { return started.calls == 1; }));
   ASSERT_FALSE(started.failed) << started.text;

   Reply progress, fail, migrate, wait, wait2, publish, disk1, disk2, diskX;
   // Disk is registered twice, with DiskX in between. The change published for Disk must reach
   // both of its registrations and must not match DiskX by its beginning.
   ASSERT_TRUE(ZestroOnlineSendRequest(online, ZESTRO_TRANSPORT_OP_NOTIFY, "Disk", nullptr,
                                       nullptr, 0, OnReply, &disk1));
   ASSERT_TRUE(ZestroOnlineSendRequest(online, ZESTRO_TRANSPORT_OP_NOTIFY, "DiskX", nullptr,
                                       nullptr, 0, OnReply, &diskX));
   ASSERT_TRUE(ZestroOnlineSendRequest(online, ZESTRO_TRANSPORT_OP_NOTIFY, "Disk", nullptr,
                                       nullptr, 0, OnReply, &disk2));
   ASSERT_TRUE(ZestroOnlineSendRequest(online, ZESTRO_TRANSPORT_OP_RPC, "Disk", "Progress",
                                       nullptr, 0, OnReply, &progress));
   ASSERT_TRUE(ZestroOnlineSendRequest(online, ZESTRO_TRANSPORT_OP_RPC, "Disk", "Fail", nullptr,
                                       0, OnReply, &fail));
   ASSERT_TRUE(ZestroOnlineSendRequest(online, ZESTRO_TRANSPORT_OP_RPC, "Disk", "Migrate",
                                       nullptr, 0, OnReply, &migrate));
   ASSERT_TRUE(ZestroOnlineSendRequest(online, ZESTRO_TRANSPORT_OP_RPC, "Disk", "Wait", nullptr,
                                       0, OnReply, &wait));
   ASSERT_TRUE(ZestroOnlineSendRequest(online, ZESTRO_TRANSPORT_OP_RPC, "Disk", "Wait2",
                                       nullptr, 0, OnReply, &wait2));
   ASSERT_TRUE(ZestroOnlineSendRequest(online, ZESTRO_TRANSPORT_OP_RPC, "Disk", "Publish",
                                       nullptr, 0, OnReply, &publish));
   ZestroOnline_FlushTransport(online, 1000);
   // A flush without a handle has to be accepted.
   ZestroOnline_FlushTransport(nullptr, 1000);
   // Publish is the last request sent. With its answer in, the empty lists checked below mean that
   // those answers were held back and not merely late.
   ASSERT_TRUE(RunUntil([&] { return progress.calls.size() == 4 && !publish.calls.empty(); }));
   using Calls = std::vector<std::pair<uint32_t, int32_t>>;
   // 50 of 200 is 25 percent, 300 of 200 is cut to 100, and 7 of 0 gives 0 in place of a division
   // by zero. The final call reports the end of the request.
   EXPECT_EQ(progress.calls, (Calls{{ZESTRO_STATUS_IN_PROGRESS, 25},
                                    {ZESTRO_STATUS_IN_PROGRESS, 100},
                                    {ZESTRO_STATUS_IN_PROGRESS, 0},
                                    {ZESTRO_STATUS_DONE, 0}}));
   EXPECT_EQ(fail.calls, (Calls{{ZESTRO_STATUS_ERROR, ZESTRO_RESULT_CODE_MESSAGE}}));
   EXPECT_EQ(fail.lastText, "First\n");
   // These three were answered with an error, but their message ids mark a migration or a wait for
   // shutdown. Their callbacks stay silent until the connection ends.
   EXPECT_TRUE(migrate.calls.empty());
   EXPECT_TRUE(wait.calls.empty());
   EXPECT_TRUE(wait2.calls.empty());
   EXPECT_TRUE(ZestroOnlineGetMigrated(online));
   // One publication gives each registration exactly one call.
   EXPECT_EQ(disk1.calls.size(), 1u);
   EXPECT_EQ(disk2.calls.size(), 1u);
   EXPECT_TRUE(diskX.calls.empty());

   // The VM going away ends the waits and the registrations left.
   ASSERT_TRUE(End(vm));
   ASSERT_TRUE(RunUntil(
      [&] { return !diskX.calls.empty() && !wait.calls.empty() && !wait2.calls.empty(); }));
   // When the connection ends, the marker messages are not reported. Migrate and Wait had nothing
   // else and end as done. Wait2 also carried After, so it ends as an error with that text alone.
   EXPECT_EQ(migrate.calls, (Calls{{ZESTRO_STATUS_DONE, 0}}));
   EXPECT_EQ(wait.calls, (Calls{{ZESTRO_STATUS_DONE, 0}}));
   EXPECT_EQ(wait2.calls, (Calls{{ZESTRO_STATUS_ERROR, ZESTRO_RESULT_CODE_MESSAGE}}));
   EXPECT_EQ(wait2.lastText, "After\n");
   // A registration that was never fired is not dropped in silence: it hears the disconnection as
   // an error.
   EXPECT_EQ(diskX.calls.front().first, ZESTRO_STATUS_ERROR);
   EXPECT_NE(diskX.lastText.find("Disconnected from virtual machine."), std::string::npos);
   ZestroOnline_Release(online);
}


/* A client connection handed to the VM process is answered by it; the
 * hand-off's completion hears the VM's acceptance. */
TEST_F(OnlineStartTest, AConnectionHandedToTheVmIsServedByIt)
{
   std::string vm;
   ZestroOffline *offline = Vm("taker", "reply.ZestroSample.Who = msg who B; done\n", &vm);
   ZestroOnline *online = ZestroOnline_New(nullptr, offline);
   Outcome started;
   ZestroOnline_StartAndConnect(online, OnOutcome, &started, nullptr, true, true, nullptr);
   ASSERT_TRUE(RunUntil([&] { return started.calls == 1; }));
   ASSERT_FALSE(started.failed) << started.text;
   ASSERT_TRUE(RunUntil([&] { return ZestroOnline_IsTqxAlive(vm.c_str()); }));
   // The hand-off goes through a second, attached handle and not through the one that started the
   // VM.
   ZestroOnline *client = ZestroOnline_New(nullptr, offline);
   Outcome attached;
   ZestroOnline_ConnectOnlineLocal(client, OnOutcome, &attached, vm.c_str());
   ASSERT_TRUE(RunUntil([&] { return attached.calls == 1; }));
   ASSERT_FALSE(attached.failed) << attached.text;

   // pair[1] is given to the VM process, while pair[0] stays here and plays the client.
   int pair[2];
   ASSERT_TRUE(CnxSocketPair(pair));
   // calloc leaves the fields not named below at zero. The record is not freed here, as it passes
   // to ZestroOnline_SendConnection.
   auto *info = (ZestroTransportHandoffInfo *)calloc(1, sizeof(ZestroTransportHandoffInfo));
   Outcome handed;
   info->completion = OnOutcome;
   info->clientData = &handed;
   info->fd = pair[1];
   info->partialHeader = true;   // nothing of the next header read yet
   // The request already taken from the client goes along with the connection: sequence 1, for
   // ZestroSample.
   ASSERT_TRUE(ZestroOnline_SendConnection(client, 1, "op-1", "ZestroSample", info));
   ASSERT_TRUE(RunUntil([&] { return handed.calls == 1; }));
   EXPECT_FALSE(handed.failed) << handed.text;
   // The end given away is closed here only after the completion has been heard. The VM answers
   // through its own descriptor, so this does not cut the connection.
   close(pair[1]);
   ASSERT_TRUE(tqxtest::WriteAll(pair[0], tqxtest::Frame(ZESTRO_TRANSPORT_OP_RPC, 2,
                                                         "ZestroSample", "Who")));
   // The handed request is answered on it first, then the new one.
   for (uint64_t sequence : {1u, 2u}) {
      ZestroTransportHeader h;
      std::string payload;
      ASSERT_TRUE(tqxtest::ReadFrame(pair[0], &h, &payload));
      EXPECT_EQ(h.opcode, (uint32_t)ZESTRO_TRANSPORT_OP_STATUS);
      EXPECT_EQ(h.sequence, sequence);
   }
   close(pair[0]);

   // Nothing goes without a connection, and the record is dropped.
   auto *late = (ZestroTransportHandoffInfo *)calloc(1, sizeof(ZestroTransportHandoffInfo));
   late->fd = -1;
   EXPECT_FALSE(ZestroOnline_SendConnection(client, 3, "op-3", "ZestroSample", late));
   ZestroOnline_Release(client);
   ZestroOnline_Release(online);
   EXPECT_TRUE(End(vm));
}

/* A close in order to reconnect (fast suspend-resume) fails what waits for
 * an answer, fires the registrations and keeps the waits for shutdown. */
TEST_F(OnlineStartTest, AReconnectingCloseKeepsOnlyTheWaitsForShutdown)
{
   std::string vm;
   // The answer is delayed by 60000, so Slow is surely still waiting when the connection is
   // closed.
   ZestroOffline *offline = Vm("nonfinal", "reply.Disk.Slow = delay 60000; done\n", &vm);
   ZestroOnline *online = ZestroOnline_New(nullptr, offline);
   Outcome started;
   ZestroOnline_StartAndConnect(online, OnOutcome, &started, nullptr, true, true, nullptr);
   ASSERT_TRUE(RunUntil([&] { return started.calls == 1; }));
   ASSERT_FALSE(started.failed) << started.text;
   ASSERT_TRUE(RunUntil([&] { return ZestroOnline_IsTqxAlive(vm.c_str()); }));
   Reply slow, disk;
   Outcome shutdown;
   ASSERT_TRUE(ZestroOnlineSendRequest(online, ZESTRO_TRANSPORT_OP_NOTIFY, "Disk", nullptr,
                                       nullptr, 0, OnReply, &disk));
   ASSERT_TRUE(ZestroOnlineSendRequest(online, ZESTRO_TRANSPORT_OP_RPC, "Disk", "Slow", nullptr,
                                       0, OnReply, &slow));
   ASSERT_TRUE(ZestroOnline_WaitForShutdown(online, OnOutcome, &shutdown));
   // The requests have to be on their way before the close, so that it meets requests waiting for
   // an answer and not unsent ones.
   ZestroOnline_FlushTransport(online, 1000);

   ZestroTransport_ClientDisconnectForFSR(ZestroOnlineGetTransport(online), 0);
   ASSERT_TRUE(RunUntil([&] { return !slow.calls.empty() && !disk.calls.empty(); }));
   EXPECT_EQ(slow.calls.front().first, ZESTRO_STATUS_ERROR);
   EXPECT_NE(slow.lastText.find("Disconnected from virtual machine."), std::string::npos)
      << slow.lastText;
   // The registration ends as done, which tells its owner to look again. At a final end, as in
   // AnswersAreRoutedBySequence, it gets an error.
   EXPECT_EQ(disk.calls, (std::vector<std::pair<uint32_t, int32_t>>{{ZESTRO_STATUS_DONE, 0}}));
   // The handle connects again without a new call from the test, and the wait for shutdown has not
   // been answered meanwhile.
   ASSERT_TRUE(RunUntil([&] { return ZestroOnline_IsConnected(online); }));
   EXPECT_EQ(shutdown.calls, 0);

   ZestroOnline_Release(online);
   ASSERT_TRUE(End(vm));
   // The wait is answered although the test gave up its reference to the handle before the VM
   // ended.
   ASSERT_TRUE(RunUntil([&] { return shutdown.calls == 1; }));
}

TEST_F(OnlineStartTest, TolvikRefusesAPoweredOffCommandWhileTheVmRuns)
{
   std::string vm;
   // The script makes the process exit if Purge ever reaches it, so its being alive afterwards
   // proves that tolvik refused on its own side.
   ZestroOffline *offline = Vm("tolvik", "reply.Disk.Purge = exit 3\n", &vm);
   ZestroOnline *online = ZestroOnline_New(nullptr, offline);
   Outcome started;
   ZestroOnline_StartAndConnect(online, OnOutcome, &started, nullptr, true, true, nullptr);
   ASSERT_TRUE(RunUntil([&] { return started.calls == 1; }));
   ASSERT_FALSE(started.failed) << started.text;
   ASSERT_TRUE(RunUntil([&] { return ZestroOnline_IsTqxAlive(vm.c_str()); }));
   // The starting client leaves, so tolvik has to notice the running VM by its sockets.
   ZestroOnline_Release(online);

   auto [out, status] = Tolvik("'" + vm + "' Disk Purge scsi0:0");
   EXPECT_EQ(status, 255) << out;
   EXPECT_NE(out.find("VM is in an invalid state (online) for this command."),
             std::string::npos)
      << out;
   // Nothing reached the VM process: its script would have ended it.
   EXPECT_TRUE(ZestroOnline_IsTqxAlive(vm.c_str()));
   ASSERT_TRUE(End(vm));

   // With the VM gone the command runs offline.
   auto [offlineOut, offlineStatus] = Tolvik("'" + vm + "' Disk Purge scsi0:0");
   EXPECT_EQ(offlineOut.find("(online)"), std::string::npos) << offlineOut;
   EXPECT_EQ(offlineStatus, 0) << offlineOut;
}

TEST_F(OnlineStartTest, TolvikRefusesAlsoWithAnIndependentFakeVmOnTheSockets)
{
   std::string vm;
   // Only the VM's files are needed here. The offline handle is not used, as the fake takes the
   // place of a started process.
   Vm("fake", "", &vm);
   testsupport::FakeVm fake;
   ASSERT_TRUE(fake.Start(vm, "", dir_));
   EXPECT_TRUE(ZestroOnline_IsTqxAlive(vm.c_str()));

   auto [text, status] = Tolvik("'" + vm + "' Disk Purge scsi0:0");
   EXPECT_EQ(status, 255) << text;
   EXPECT_NE(text.find("VM is in an invalid state (online) for this command."),
             std::string::npos)
      << text;
   // tolvik attached and sent nothing.
   EXPECT_TRUE(fake.WaitFor("detach"));
   // The detach is awaited before the fake is stopped, or it might be missing from the record
   // compared next.
   fake.Stop();
   EXPECT_EQ(fake.Record(), (std::vector<std::string>{"attach", "detach"})) << fake.Output();
   EXPECT_FALSE(ZestroOnline_IsTqxAlive(vm.c_str()));
   auto [offlineText, offlineStatus] = Tolvik("'" + vm + "' Disk Purge scsi0:0");
   EXPECT_EQ(offlineStatus, 0) << offlineText;
}

// data is the address of an int, and the result is ignored: only the number of calls matters.
void CountState(void *data, const ZestroResult *)
{
   (*(int *)data)++;
}

/* A handle's references, its listeners and the liveness test. */
TEST_F(OnlineStartTest, HandlesListenersAndLivenessFollowTheirRules)
{
   // A VM process that cannot clean up leaves a stale live socket: not alive.
   std::string vm;
   ZestroOffline *offline = Vm("stale", "", &vm);
   // A path whose directory does not exist is simply not alive.
   EXPECT_FALSE(ZestroOnline_IsTqxAlive((dir_ + "/nowhere/vm.tqx").c_str()));
   ZestroOnline *online = ZestroOnline_New(nullptr, offline);
   Outcome started;
   ZestroOnline_StartAndConnect(online, OnOutcome, &started, nullptr, true, true, nullptr);
   ASSERT_TRUE(RunUntil([&] { return started.calls == 1; }));
   ASSERT_FALSE(started.failed) << started.text;
   ASSERT_TRUE(RunUntil([&] { return ZestroOnline_IsTqxAlive(vm.c_str()); }));
   char *sockets = CnxUnix_SocketDirectory(vm.c_str());
   ASSERT_NE(sockets, nullptr);
   // The name is copied before the directory string, which the caller has to free, is given back.
   std::string live = std::string(sockets) + "/tqx-live-fd";
   free(sockets);
   pid_t pid = Pid(vm);
   // SIGKILL cannot be caught, so the process has no chance to remove its socket file.
   ASSERT_EQ(kill(pid, SIGKILL), 0);
   // Two things are awaited: the process is gone, and the handle has noticed it. The reference
   // checks below need a handle that is not connected.
   ASSERT_TRUE(RunUntil([&] {
      return !Running(pid) &&
             ZestroOnline_GetConnectionState(online) == ZESTRO_ONLINE_STATE_OFFLINE;
   }));
   EXPECT_TRUE(filetest::Exists(live));
   // The file is still there, so liveness must depend on an answer and not on the file's
   // existence.
   EXPECT_FALSE(ZestroOnline_IsTqxAlive(vm.c_str()));

   // Releasing a reference of a handle that is not connected only counts.
   EXPECT_EQ(ZestroOnline_AddRef(online), online);
   ZestroOnline_Release(online);
   EXPECT_EQ(ZestroOnline_GetConnectionState(online), ZESTRO_ONLINE_STATE_OFFLINE);

   // A listener added twice and removed once is gone twice.
   int heard = 0;
   ZestroOnline_AddStateListener(online, true, CountState, &heard);
   ZestroOnline_AddStateListener(online, true, CountState, &heard);
   ZestroResult result;
   Zestro_InitResult(&result);
   // Setting the state it already has still calls the listeners, so each of the two entries counts
   // once and heard becomes 2.
   ZestroOnlineSetConnectionState(online, ZESTRO_ONLINE_STATE_OFFLINE, &result);
   EXPECT_EQ(heard, 2);
   // One removal takes out both entries, so the next state change leaves heard at 2.
   ZestroOnline_AddStateListener(online, false, CountState, &heard);
   ZestroOnlineSetConnectionState(online, ZESTRO_ONLINE_STATE_OFFLINE, &result);
   EXPECT_EQ(heard, 2);
   Zestro_ClearResult(&result);
   ZestroOnline_Release(online);

   // A mockup powered on reads as online whatever else, and frees alone.
   ZestroOnline *mockup = ZestroOnlineNewBare(offline, true);
   EXPECT_EQ(ZestroOnline_GetConnectionState(mockup), ZESTRO_ONLINE_STATE_OFFLINE);
   // The power state alone decides: the mockup has no connection, yet reads as online and
   // connected.
   ZestroMockupSetPowerState(mockup, 1);
   EXPECT_EQ(ZestroOnline_GetConnectionState(mockup), ZESTRO_ONLINE_STATE_ONLINE);
   EXPECT_TRUE(ZestroOnline_IsConnected(mockup));
   ZestroMockupSetPowerState(mockup, 0);
   ZestroOnline_Release(mockup);
}

TEST(OnlineProgress, PercentIsBoundedAndSafe)
{
   EXPECT_EQ(ZestroOnlineProgressPercent(50, 200), 25u);
   EXPECT_EQ(ZestroOnlineProgressPercent(300, 200), 100u);
   EXPECT_EQ(ZestroOnlineProgressPercent(5, 0), 0u);
   // Multiplying UINT64_MAX by 100 would overflow 64 bits, so the largest values test that the
   // percentage is reached without it. Half of the maximum lies just below 50 percent and is cut
   // down to 49.
   EXPECT_EQ(ZestroOnlineProgressPercent(UINT64_MAX, UINT64_MAX), 100u);
   EXPECT_EQ(ZestroOnlineProgressPercent(UINT64_MAX / 2, UINT64_MAX), 49u);
}

}  // namespace
