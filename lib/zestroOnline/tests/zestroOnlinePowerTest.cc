/*
 * A VM's power life: through tolvik alone (start, attach, pause, reset,
 * suspend, resume, stop), and through our own client on the stand-in's
 * start-up socket pair (the power query, the sample object's error,
 * progress and counter, pause, power-off ending the process).  Every VM
 * process is ended by its pid; one left running fails the test.
 */
#include <cpuid.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zestroOnline/tests/zestroOnlineTestUtil.h"
#include "zestro/zestroFields.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnlineMethod.h"

namespace {

using onlinetest::Texts;
using onlinetest::Tolvik;

// Tests write this over the configuration that MakeVm made, so they share a known start. The reset
// type "default" comes back in the power queries.
const char kVm[] = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\n"
                   "memsize = \"1024\"\npowerType.reset = \"default\"\n";

// Returns the quoted value of a key in configuration text. A missing key and an empty value both
// give an empty string, so callers cannot tell them apart.
std::string Key(const std::string &config, const std::string &key)
{
   std::string needle = "\n" + key + " = \"";
   // The newline put in front lets a key on the first line match, while the one in the needle
   // keeps "answer" from matching inside a longer key.
   size_t at = ("\n" + config).find(needle);
   if (at == std::string::npos) {
      return "";
   }
   // Moves to the value and takes back the one character added in front. For the text answer =
   // "42" the needle has 11 characters and is found at 0, so the value starts at 10 and runs to
   // the quote at 12.
   at += needle.size() - 1;
   return config.substr(at, config.find('"', at) - at);
}

/* The entries of the run directory: the VMs' socket directories and links. */
std::vector<std::string> Entries(const std::string &dir)
{
   std::vector<std::string> out;
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      // A folder that cannot be opened looks the same as an empty one.
      return out;
   }
   while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') {
         out.push_back(e->d_name);
      }
   }
   closedir(d);
   return out;
}

// Adds a VM with a known configuration and a wait for its process to the start fixture.
class PowerLifeTest : public onlinetest::OnlineStartTest {
protected:
   std::string NewVm()
   {
      std::string vm = MakeVm("life", "");
      // Replaces only the configuration; what MakeVm set up besides it stays. The path goes into
      // vms_, so that the fixture knows of the VM even if the test stops early.
      filetest::WriteAll(vm, kVm);
      vms_.push_back(vm);
      return vm;
   }

   /* Waits for the process to be gone (it is not our child). */
   bool Gone(pid_t pid)
   {
      // Polls, because waitpid works only for a process's own children and the VM was started by
      // tolvik.
      return RunUntil([&] { return !Running(pid); }, 10000);
   }
};

// Takes one VM through its whole life, each command being a separate tolvik process. The steps
// build on each other: the pid from the start is checked until the suspend, and a new one is read
// after the resume. Stopping, then commands on the stopped VM, come last.
TEST_F(PowerLifeTest, ALifeThroughTolvikAlone)
{
   std::string vm = NewVm();
   std::string q = "'" + vm + "' ";
   std::string runDir = dir_ + "/var/run/norvane";

   auto [off, offStatus] = Tolvik(q + "Power query");
   EXPECT_EQ(offStatus, 0) << off;
   // The plain output quotes on and off, since YAML would read the bare words as booleans;
   // suspended further down has no quotes.
   EXPECT_NE(off.find("PowerState: 'off'"), std::string::npos) << off;

   auto [start, startStatus] = Tolvik(q + "Power Start");
   ASSERT_EQ(startStatus, 0) << start;
   pid_t pid = Pid(vm);
   ASSERT_GT(pid, 0);
   EXPECT_TRUE(Running(pid)) << "the VM process outlives tolvik";
   std::vector<std::string> argv = Texts(Record(vm), "argv");
   // Fatal on purpose, as the checks below index up to argv[11].
   ASSERT_EQ(argv.size(), 12u) << Record(vm);
   EXPECT_EQ(argv[0], std::string(NORVANE_BINARY_ROOT) + "/bin/norvane-tqx");
   const std::vector<std::string> expected = {"-s", "tqx.stdio.keep=TRUE", "-s",
                                              "msg.autoAnswer=TRUE", "-s", "sched.group=", "-#"};
   // Compares the seven arguments after the program name, argv[1] to argv[7]. The one after "-#"
   // differs from setup to setup, so it only has to be non-empty.
   EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 8), expected);
   EXPECT_FALSE(argv[8].empty());
   EXPECT_EQ(argv[9], "-@");
   EXPECT_EQ(argv[10], "transport=3;msgs=ui");
   EXPECT_EQ(argv[11], vm);

   auto [on, onStatus] = Tolvik(q + "Power query -f json");
   EXPECT_EQ(onStatus, 0) << on;
   EXPECT_NE(on.find("\"PowerState\" : \"on\""), std::string::npos) << on;
   EXPECT_NE(on.find("\"powerTypeForReset\" : \"default\""), std::string::npos) << on;

   auto [again, againStatus] = Tolvik(q + "Power Start");
   EXPECT_EQ(againStatus, 0);
   // Starting a running VM is no error: the status is 0, a message says so, and the unchanged pid
   // shows that no second process was started.
   EXPECT_EQ(again, "TQX is already running.\n");
   EXPECT_EQ(Pid(vm), pid);

   for (const char *command : {"Power Pause", "Power Unpause", "Power Reset -o hard"}) {
      auto [out, status] = Tolvik(q + command);
      EXPECT_EQ(status, 0) << command << ": " << out;
      // Even a hard reset keeps the process; only suspend and stop end it.
      EXPECT_TRUE(Running(pid)) << command;
   }
   // These commands work on the files of an offline VM. While it runs they end with 255 and must
   // leave the configuration untouched.
   for (const char *command : {"Disk Purge scsi0:0", "Moltras SetEnabled true"}) {
      std::string before = filetest::ReadAll(vm);
      auto [out, status] = Tolvik(q + command);
      EXPECT_EQ(status, 255) << command;
      EXPECT_NE(out.find("VM is in an invalid state (online) for this command."),
                std::string::npos)
         << command << ": " << out;
      EXPECT_EQ(filetest::ReadAll(vm), before) << command;
   }
   auto [set, setStatus] = Tolvik(q + "ConfigParams SetEntry answer 42");
   EXPECT_EQ(setStatus, 0) << set;
   // In contrast to the refused commands, an entry set on a running VM is accepted and reaches the
   // file.
   EXPECT_EQ(Key(filetest::ReadAll(vm), "answer"), "42");
   auto [load, loadStatus] = Tolvik(q + "Moltras Load script.stp");
   EXPECT_EQ(loadStatus, 0) << load;
   auto [probes, probesStatus] = Tolvik(q + "Moltras Query");
   EXPECT_EQ(probesStatus, 0) << probes;
   EXPECT_EQ(probes, "enabled: false\nversion: '1.0'\n");

   auto [suspend, suspendStatus] = Tolvik(q + "Power Suspend -o trySoft");
   EXPECT_EQ(suspendStatus, 0) << suspend;
   // The configuration is read only once the process is gone, so the saved state's key is looked
   // up in its final form.
   ASSERT_TRUE(Gone(pid));
   std::string state = Key(filetest::ReadAll(vm), "checkpoint.vmState");
   ASSERT_FALSE(state.empty());
   /* Named relative to the VM's folder, which may move while it sleeps. */
   EXPECT_NE(state[0], '/') << state;
   // Joins the VM's folder, including its slash, with the relative name from the configuration to
   // get a path that can be checked.
   state = vm.substr(0, vm.rfind('/') + 1) + state;
   EXPECT_TRUE(filetest::Exists(state)) << state;
   EXPECT_EQ(state.substr(state.size() - 5), ".tqss");
   auto [suspended, suspendedStatus] = Tolvik(q + "Power query");
   EXPECT_EQ(suspendedStatus, 0);
   EXPECT_NE(suspended.find("PowerState: suspended"), std::string::npos) << suspended;

   auto [resume, resumeStatus] = Tolvik(q + "Power Start");
   ASSERT_EQ(resumeStatus, 0) << resume;
   // Resuming starts a new process, so the old pid is of no use any more. The state file and its
   // key are gone once the VM runs again.
   pid = Pid(vm);
   EXPECT_TRUE(Running(pid));
   EXPECT_FALSE(filetest::Exists(state));
   EXPECT_EQ(Key(filetest::ReadAll(vm), "checkpoint.vmState"), "");
   auto [resumed, resumedStatus] = Tolvik(q + "Power query");
   EXPECT_NE(resumed.find("PowerState: 'on'"), std::string::npos) << resumed;

   auto [stop, stopStatus] = Tolvik(q + "Power Stop -o hard");
   EXPECT_EQ(stopStatus, 0) << stop;
   ASSERT_TRUE(Gone(pid));
   // Waits, because the VM's socket directory and link may disappear a little later than the
   // process.
   EXPECT_TRUE(RunUntil([&] { return Entries(runDir).empty(); }));
   EXPECT_EQ(Key(filetest::ReadAll(vm), "cleanShutdown"), "TRUE");
   auto [stopped, stoppedStatus] = Tolvik(q + "Power query");
   EXPECT_EQ(stoppedStatus, 0);
   EXPECT_NE(stopped.find("PowerState: 'off'"), std::string::npos) << stopped;

   auto [twice, twiceStatus] = Tolvik(q + "Power Stop -o hard");
   EXPECT_EQ(twiceStatus, 255);
   EXPECT_NE(twice.find("Power-off operation is not possible"), std::string::npos) << twice;
   // Without -o the command fails while its arguments are parsed, before the VM's state matters.
   auto [bare, bareStatus] = Tolvik(q + "Power Stop");
   EXPECT_NE(bareStatus, 0);
   EXPECT_NE(bare.find("missing required argument"), std::string::npos) << bare;
   auto [pause, pauseStatus] = Tolvik(q + "Power Pause");
   EXPECT_EQ(pauseStatus, 255);
   EXPECT_NE(pause.find("VM is in an invalid state (offline) for this command."),
             std::string::npos)
      << pause;
   if (HasFailure()) {
      std::string log = filetest::ReadAll(dir_ + "/life/norvane-tqx.log");
      // Shows at most the last 6000 characters: a log of 10000 is printed from 4000, a shorter one
      // from its start.
      ADD_FAILURE() << "the stand-in's log:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
   }
}

/* A VM the stand-in suspended tells, offline, what a host must offer to
 * resume it: the requirements of the CPU state its process saved. */
TEST_F(PowerLifeTest, ASuspendedVmTellsTheRequirementsOfItsSavedCpu)
{
   std::string vm = NewVm();
   std::string q = "'" + vm + "' ";
   auto [start, startStatus] = Tolvik(q + "Power Start");
   ASSERT_EQ(startStatus, 0) << start;
   pid_t pid = Pid(vm);
   ASSERT_GT(pid, 0);
   auto [suspend, suspendStatus] = Tolvik(q + "Power Suspend -o trySoft");
   ASSERT_EQ(suspendStatus, 0) << suspend;
   ASSERT_TRUE(Gone(pid));
   ASSERT_FALSE(Key(filetest::ReadAll(vm), "checkpoint.vmState").empty());

   ZestroOffline *o = ZestroOffline_New();
   // Handed to the fixture at once, so that it is still known there when a fatal check below ends
   // the test.
   offlines_.push_back(o);
   onlinetest::Outcome loaded;
   ASSERT_TRUE(ZestroOffline_Init(o, onlinetest::OnOutcome, &loaded, vm.c_str(), false, nullptr,
                                  nullptr, nullptr))
      << loaded.text;
   onlinetest::Outcome done;
   FeatureCompatFieldsShared *f = nullptr;
   ZestroOffline_QueryFeatureCompat(o, onlinetest::OnOutcome, &done, &f);
   ASSERT_EQ(done.calls, 1);
   ASSERT_FALSE(done.failed) << done.text;
   ASSERT_NE(f, nullptr);
   std::vector<std::string> names;
   for (uint64_t i = 0; i < f->hotMigrateReqsCount; i++) {
      // A std::string must not be built from a null pointer, so a requirement without a name
      // becomes an empty one.
      names.push_back(f->hotMigrateReqs[i].name != nullptr ? f->hotMigrateReqs[i].name : "");
   }
   ZestroFields_Free(f);
   /* The stand-in saves this host's own leaves: what the host has, the
    * saved state asks of the next one. */
   ASSERT_FALSE(names.empty());
   unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
   // CPUID leaf 1 reports SSE3 in bit 0 of ECX.
   ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
   bool listed = std::find(names.begin(), names.end(), "cpuid.SSE3") != names.end();
   // Holds in both directions: a host with SSE3 must find it listed, and a host without it must
   // not.
   EXPECT_EQ(listed, (ecx & 1) != 0) << ::testing::PrintToString(names);
}

TEST_F(PowerLifeTest, OfflineTheQueryNamesTheConfiguredTypesAndASuspendedVmStopsOnlyHard)
{
   std::string vm = NewVm();
   std::string dir = vm.substr(0, vm.rfind('/'));
   filetest::WriteAll(dir + "/life.tqss", "saved");
   // The kept state is only a small file and a key naming it, which is enough for the VM to count
   // as suspended without any process having run.
   filetest::WriteAll(vm, std::string(kVm) + "powerType.powerOff = \"fast\"\n"
                                             "checkpoint.vmState = \"life.tqss\"\n");
   std::string q = "'" + vm + "' ";
   auto [out, status] = Tolvik(q + "Power query -f json");
   EXPECT_EQ(status, 0) << out;
   EXPECT_NE(out.find("\"PowerState\" : \"suspended\""), std::string::npos) << out;
   // The configured "default" for reset and "fast" for power-off both come out as "soft" here. The
   // running VM in the first test gave "default" for the same reset setting.
   EXPECT_NE(out.find("\"powerTypeForReset\" : \"soft\""), std::string::npos) << out;
   EXPECT_NE(out.find("\"powerTypeForPowerOff\" : \"soft\""), std::string::npos) << out;

   // A soft stop needs a guest that can answer. The refusal must leave both the configuration and
   // the saved state as they were, since the hard stop after it still needs them.
   std::string before = filetest::ReadAll(vm);
   auto [soft, softStatus] = Tolvik(q + "Power Stop -o trySoft");
   EXPECT_EQ(softStatus, 255);
   EXPECT_NE(soft.find("Soft power operations are not supported for a suspended virtual "
                       "machine."),
             std::string::npos)
      << soft;
   EXPECT_EQ(filetest::ReadAll(vm), before);
   EXPECT_EQ(filetest::ReadAll(dir + "/life.tqss"), "saved");
   /* A hard power-off discards the VM's own saved state. */
   auto [hard, hardStatus] = Tolvik(q + "Power Stop -o hard");
   EXPECT_EQ(hardStatus, 0) << hard;
   EXPECT_EQ(filetest::ReadAll(vm).find("checkpoint.vmState"), std::string::npos);
   EXPECT_FALSE(filetest::Exists(dir + "/life.tqss"));
   auto [off, offStatus] = Tolvik(q + "Power query -f json");
   EXPECT_NE(off.find("\"PowerState\" : \"off\""), std::string::npos) << off;
}

/* ---- Our own client on the stand-in's socket pair ---- */

class StandInPowerTest : public tqxtest::TransportTest {
protected:
   // Starts the VM process directly and takes over its start-up socket. Requests may be sent only
   // after the START answer, so the setup waits for that one completion and stops if it failed.
   void SetUp() override
   {
      tqxtest::TransportTest::SetUp();
      vm_ = MakeVm("pair", "idleExitMs = 60000\n");
      filetest::WriteAll(vm_, kVm);
      tqx_ = &Start(vm_);
      client_ = AdoptStartSocket(*tqx_, &rec_);
      ASSERT_TRUE(RunUntil([&] { return rec_.completions == 1; })) << "no START";
      ASSERT_FALSE(rec_.completionFailed) << rec_.completion;
   }

   // Runs even when SetUp stopped early, hence the checks for a missing client or process. The
   // client is finished before the process is stopped.
   void TearDown() override
   {
      if (client_ != nullptr) {
         Finish(client_, &rec_);
      }
      if (tqx_ != nullptr && tqx_->pid > 0) {
         Stop(*tqx_);
      }
      tqxtest::TransportTest::TearDown();
   }

   /* Sends the request and waits for its final answer: its statuses, in order. */
   std::vector<tqxtest::StatusEvent> Call(uint32_t opcode, const char *device,
                                          const char *command,
                                          const std::vector<ZestroOnlineArg> &args = {},
                                          size_t *sentLength = nullptr)
   {
      size_t length = 0;
      uint8_t *bytes = nullptr;
      // Only an RPC carries packed arguments; a query goes out with no body, and its device name
      // says what is asked.
      if (opcode == ZESTRO_TRANSPORT_OP_RPC) {
         const ZestroOnlineMethod *method =
            ZestroOnlineLookupMethod(ZestroOnlineLookupObject(device), command);
         EXPECT_NE(method, nullptr) << device << "." << command;
         if (method == nullptr) {
            return {};
         }
         // The packer gets no count, only the method, so args must hold as many entries as the
         // method takes. The returned buffer is freed once the request has been sent.
         bytes = ZestroOnlinePackRequest(method, args.data(), &length);
      }
      if (sentLength != nullptr) {
         *sentLength = length;
      }
      uint64_t seq = ++seq_;
      // Marks where this request's events begin, so that the returned slice leaves out those of
      // earlier calls.
      size_t first = rec_.statuses.size();
      EXPECT_TRUE(ZestroTransport_ClientSendRequest(client_, opcode, seq, device,
                                                    command, length, bytes));
      free(bytes);
      EXPECT_TRUE(RunUntil([&] {
         // The answer is complete when the latest event carries this sequence number and is no
         // longer in progress. Progress events come first and are part of the result. If the wait
         // runs out, whatever has arrived is returned.
         return !rec_.statuses.empty() && rec_.statuses.back().sequence == seq &&
                rec_.statuses.back().cmdStatus != ZESTRO_TRANSPORT_CMD_INPROGRESS;
      })) << device << "." << command;
      return std::vector<tqxtest::StatusEvent>(rec_.statuses.begin() + first,
                                               rec_.statuses.end());
   }

   /* The object's record as the VM answers its query (free with ZestroFields_Free). */
   template <typename Record>
   Record *Query(const char *device)
   {
      std::vector<tqxtest::StatusEvent> answer = Call(ZESTRO_TRANSPORT_OP_QUERY, device, "");
      EXPECT_FALSE(answer.empty());
      if (answer.empty() || !answer.back().data) {
         ADD_FAILURE() << device << ": no data";
         return nullptr;
      }
      const std::string &bytes = answer.back().bytes;
      // The layout is looked up by device name while the result type comes from the template
      // argument. Nothing checks that they match, so the caller must name the record that belongs
      // to the device.
      return static_cast<Record *>(ZestroOnlineUnpackFields(
         ZestroOnlineLookupObject(device)->layout, bytes.size(), (const uint8_t *)bytes.data()));
   }

   std::string vm_;
   tqxtest::Tqx *tqx_ = nullptr;
   tqxtest::Recorder rec_;
   ZestroTransport *client_ = nullptr;
   // Raised before each request, so the first one goes out as 101 and no number is used twice on a
   // connection.
   uint64_t seq_ = 100;
};

// Runs the requests in an order that matters: the VM is powered on paused, so the pause checks can
// start from that state, and it is powered off last because this closes the stream and ends the
// process.
TEST_F(StandInPowerTest, TheSimulatedVmAnswersOurOwnClient)
{
   ZestroOnlineArg on[2];
   on[0].flag = true;   // paused
   on[1].flag = false;
   auto powerOn = Call(ZESTRO_TRANSPORT_OP_RPC, "Bootstrap", "PowerOn", {on[0], on[1]});
   ASSERT_FALSE(powerOn.empty());
   EXPECT_EQ(powerOn.back().cmdStatus, ZESTRO_TRANSPORT_CMD_DONE) << powerOn.back().msgs;

   auto *power = Query<ZestroClientFieldsPowerState>("PowerState");
   ASSERT_NE(power, nullptr);
   EXPECT_EQ(power->powerState, 2);
   EXPECT_EQ(power->powerTypeForReset, 2);
   EXPECT_EQ(power->powerTypeForPowerOff, 1);
   EXPECT_GT(power->powerOnTimeStamp, 0);
   ZestroFields_Free(power);

   // Starts at a value other than the expected 0, so the check proves that the length was written:
   // a command without arguments has an empty body.
   size_t sent = 99;
   auto failing = Call(ZESTRO_TRANSPORT_OP_RPC, "ZestroSample", "CommandReturnsError", {}, &sent);
   EXPECT_EQ(sent, 0u);
   ASSERT_EQ(failing.size(), 1u);
   EXPECT_EQ(failing[0].cmdStatus, ZESTRO_TRANSPORT_CMD_ERROR);
   EXPECT_FALSE(failing[0].ids.empty());

   auto progress = Call(ZESTRO_TRANSPORT_OP_RPC, "ZestroSample", "CommandWithProgress");
   // Five progress events, counting from 1 to 5 of 5, and then the final answer make six.
   ASSERT_EQ(progress.size(), 6u);
   for (size_t i = 0; i < 5; i++) {
      EXPECT_EQ(progress[i].cmdStatus, ZESTRO_TRANSPORT_CMD_INPROGRESS);
      EXPECT_EQ(progress[i].current, i + 1);
      EXPECT_EQ(progress[i].maximum, 5u);
   }
   EXPECT_EQ(progress[5].cmdStatus, ZESTRO_TRANSPORT_CMD_DONE);

   Call(ZESTRO_TRANSPORT_OP_RPC, "ZestroSample", "IncCounter");
   Call(ZESTRO_TRANSPORT_OP_RPC, "ZestroSample", "IncCounter");
   auto *sample = Query<ZestroClientFieldsZestroSample>("ZestroSample");
   ASSERT_NE(sample, nullptr);
   // The VM keeps the counter between requests, so two increments read back as 2.
   EXPECT_EQ(sample->counter, 2);
   ZestroFields_Free(sample);

   auto *paused = Query<ZestroClientFieldsVMAutomation>("VMAutomation");
   ASSERT_NE(paused, nullptr);
   EXPECT_TRUE(paused->pauseState) << "powered on paused";
   ZestroFields_Free(paused);
   // Starts with an unpause because the VM came up paused, and ends with one so that it runs when
   // it is powered off. Only after PauseVM may pauseState be true, while vmIsRunning stays true
   // throughout.
   for (const char *command : {"UnpauseVM", "PauseVM", "UnpauseVM"}) {
      auto answer = Call(ZESTRO_TRANSPORT_OP_RPC, "VMAutomation", command);
      ASSERT_FALSE(answer.empty());
      EXPECT_EQ(answer.back().cmdStatus, ZESTRO_TRANSPORT_CMD_DONE);
      auto *automation = Query<ZestroClientFieldsVMAutomation>("VMAutomation");
      ASSERT_NE(automation, nullptr);
      EXPECT_EQ(automation->pauseState, std::string(command) == "PauseVM") << command;
      EXPECT_TRUE(automation->vmIsRunning);
      ZestroFields_Free(automation);
   }

   ZestroOnlineArg off[3];
   off[0].i32 = 0;
   off[1].flag = false;
   off[2].i32 = -1;
   auto powerOff = Call(ZESTRO_TRANSPORT_OP_RPC, "PowerState", "InitiatePowerOff",
                        {off[0], off[1], off[2]});
   ASSERT_FALSE(powerOff.empty());
   EXPECT_EQ(powerOff.back().cmdStatus, ZESTRO_TRANSPORT_CMD_DONE) << powerOff.back().msgs;
   // The VM closes its end after the final answer, so the disconnect is waited for before the exit
   // status is collected.
   EXPECT_TRUE(RunUntil([&] { return !rec_.disconnects.empty(); })) << "the stream stays open";
   EXPECT_EQ(WaitExit(*tqx_), 0);
}

}  // namespace

namespace {

/* A power-on the VM refuses, or never answers, ends tolvik with 255; the VM
 * process, never powered on, ends by itself. The answer window is short only
 * where it is what the case shows: every request of the run waits under it,
 * and a loaded host may take longer than that to answer the refusal. */
TEST_F(PowerLifeTest, AFailedOrUnansweredPowerOnLeavesNobodyWaiting)
{
   const struct {
      const char *script;
      const char *timeoutMs;
      const char *text;
   } cases[] = {
      {"msg msg.fake.refused The VM refuses to power on.; error", "10000",
       "The VM refuses to power on."},
      {"delay 5000; done", "300", "The virtual machine did not answer within 300 ms."},
   };
   for (const auto &c : cases) {
      // Replaces the whole file for each case, which is why libdir is written again along with the
      // reply timeout. It has to be in place before tolvik starts and reads it.
      filetest::WriteAll(dir_ + "/etc/norvane/config",
                         std::string("libdir = \"") + NORVANE_BINARY_ROOT +
                            "\"\nzestro.replyTimeoutMs = \"" + c.timeoutMs + "\"\n");
      // The first script answers with a message and an error. The second stays silent for 5000 ms,
      // well beyond its window of 300 ms, so the timeout is what ends the command.
      std::string vm = MakeVm("refusing", std::string("idleExitMs = 200\nreply.Bootstrap.PowerOn = ") +
                                             c.script + "\n");
      filetest::WriteAll(vm, kVm);
      vms_.push_back(vm);
      auto [out, status] = Tolvik("'" + vm + "' Power Start");
      EXPECT_EQ(status, 255) << out;
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
      pid_t pid = Pid(vm);
      // A process was started although the command failed; the wait below then sees it end without
      // being stopped.
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(Gone(pid)) << c.script;
   }
}

}  // namespace

namespace {

/* What another user may have put under a VM's run-directory name. */
struct Planted {
   const char *kind;   // as the refusal names it
   std::function<void(const std::string &entry, const std::string &elsewhere)> plant;
};

TEST_F(PowerLifeTest, APlantedRunEntryIsNeitherFollowedNorUsed)
{
   // Giving a file to another user is allowed only for root, so without it the cases cannot be set
   // up.
   if (geteuid() != 0) {
      GTEST_SKIP() << "planting as another user needs root";
   }
   const uid_t other = 65534;
   const Planted cases[] = {
      {"link", [&](const std::string &e, const std::string &elsewhere) {
          ASSERT_EQ(symlink(elsewhere.c_str(), e.c_str()), 0);
          // lchown changes the owner of the link itself; chown would follow it and change the
          // folder it leads to.
          ASSERT_EQ(lchown(e.c_str(), other, other), 0);
       }},
      {"file", [&](const std::string &e, const std::string &) {
          filetest::WriteAll(e, "planted\n");
          ASSERT_EQ(chown(e.c_str(), other, other), 0);
       }},
      {"directory", [&](const std::string &e, const std::string &) {
          ASSERT_EQ(mkdir(e.c_str(), 0777), 0);
          ASSERT_EQ(chown(e.c_str(), other, other), 0);
       }},
   };
   for (const Planted &c : cases) {
      SCOPED_TRACE(c.kind);
      std::string vm = MakeVm(std::string("planted-") + c.kind, "");
      filetest::WriteAll(vm, kVm);
      vms_.push_back(vm);
      std::string elsewhere = dir_ + "/elsewhere-" + c.kind;
      ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
      filetest::WriteAll(elsewhere + "/keep", "theirs\n");
      // The entry's name is derived from the VM's path, so it can be worked out and occupied
      // before the VM has ever been started.
      std::string entry =
         dir_ + "/var/run/norvane/" + filetest::Take(CnxUnix_RunLinkName(vm.c_str()));
      c.plant(entry, elsewhere);
      struct stat before;
      // A fatal check inside the plant function leaves only that function. This one ends the test
      // when nothing was planted, and it also keeps the entry's inode for the comparison
      // afterwards.
      ASSERT_EQ(lstat(entry.c_str(), &before), 0);

      auto began = std::chrono::steady_clock::now();
      auto [out, status] = Tolvik("'" + vm + "' Power Start");
      // The refusal has to come at once, not after a wait for an answer that cannot arrive.
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
      EXPECT_EQ(status, 255) << out;
      EXPECT_NE(out.find("The virtual machine could not start."), std::string::npos) << out;
      EXPECT_NE(out.find("The run-directory entry \"" + entry + "\" of this virtual machine is a " +
                         c.kind + " of nobody (uid 65534), not a link of this user; it is not "
                         "used."),
                std::string::npos)
         << out;
      EXPECT_EQ(out.find("memory"), std::string::npos) << out;
      EXPECT_EQ(Pid(vm), 0) << "no VM process was started";

      // The planted entry and what it leads to are as they were.
      struct stat after;
      ASSERT_EQ(lstat(entry.c_str(), &after), 0);
      // The same inode shows that the entry was not deleted and made again under the same name.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, other);
      EXPECT_EQ(filetest::ReadAll(elsewhere + "/keep"), "theirs\n");
      // Only the original file may be in the folder, so the start did not create a socket or
      // anything else through the link.
      EXPECT_EQ(filetest::List(elsewhere), std::vector<std::string>{"keep"});
      // Compares as std::string, since comparing two char pointers would compare addresses.
      if (std::string(c.kind) == "file") {
         EXPECT_EQ(filetest::ReadAll(entry), "planted\n");
      }
      if (std::string(c.kind) == "directory") {
         EXPECT_TRUE(filetest::List(entry).empty());
      }
   }
}

/* Entries of other VMs, planted or not, and names no VM has, leave a VM
 * whose own name is free to start; each planted one still stops its own. */
TEST_F(PowerLifeTest, OnlyAVmsOwnPlantedRunEntryStopsItsStart)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "planting as another user needs root";
   }
   const uid_t other = 65534;
   std::string runDir = dir_ + "/var/run/norvane";
   std::string theirs = MakeVm("theirs", "");
   filetest::WriteAll(theirs, kVm);
   std::string planted = runDir + "/" + filetest::Take(CnxUnix_RunLinkName(theirs.c_str()));
   filetest::WriteAll(planted, "planted\n");
   ASSERT_EQ(chown(planted.c_str(), other, other), 0);
   // Looks like the name of a run entry in form, but belongs to no VM of this test, and unlike the
   // other two it is owned by the current user.
   std::string ownLink = runDir + "/" + std::string(64, 'a');
   ASSERT_EQ(symlink(dir_.c_str(), ownLink.c_str()), 0);
   std::string unnamed = runDir + "/not-a-vm-name";
   ASSERT_EQ(mkdir(unnamed.c_str(), 0777), 0);
   ASSERT_EQ(chown(unnamed.c_str(), other, other), 0);

   std::string vm = NewVm();
   auto [out, status] = Tolvik("'" + vm + "' Power Start");
   EXPECT_EQ(status, 0) << out;
   pid_t pid = Pid(vm);
   ASSERT_GT(pid, 0);
   auto [stop, stopStatus] = Tolvik("'" + vm + "' Power Stop -o hard");
   EXPECT_EQ(stopStatus, 0) << stop;
   ASSERT_TRUE(Gone(pid));

   // Comes after the other VM's full start and stop, so it also shows that those did not clear the
   // entry away.
   auto [refused, refusedStatus] = Tolvik("'" + theirs + "' Power Start");
   EXPECT_EQ(refusedStatus, 255) << refused;
   EXPECT_NE(refused.find("The run-directory entry \"" + planted + "\""), std::string::npos)
      << refused;
   EXPECT_EQ(Pid(theirs), 0);
   EXPECT_EQ(filetest::ReadAll(planted), "planted\n");
}

}  // namespace

namespace {

/* The run folder is a file: the start fails, saying which folder and why,
 * and nothing runs or is left behind. */
TEST_F(PowerLifeTest, ARunFolderThatIsNotAFolderIsNamedWithItsCause)
{
   std::string vm = NewVm();
   std::string runDir = dir_ + "/var/run/norvane";
   // rmdir removes only an empty folder, so this also confirms that nothing is in it before the
   // first start.
   ASSERT_EQ(rmdir(runDir.c_str()), 0);
   filetest::WriteAll(runDir, "not a folder\n");
   std::string before = filetest::ReadAll(vm);
   auto [out, status] = Tolvik("'" + vm + "' Power Start");
   EXPECT_EQ(status, 255) << out;
   // The text after the colon is the system's wording for ENOTDIR, so the message gives the cause
   // as well as the folder.
   EXPECT_NE(out.find("Cannot create the socket directory in \"" + runDir +
                      "\": Not a directory"),
             std::string::npos)
      << out;
   EXPECT_EQ(out.find("memory"), std::string::npos) << out;
   EXPECT_EQ(filetest::ReadAll(runDir), "not a folder\n");
   EXPECT_EQ(filetest::ReadAll(vm), before);
   pid_t pid = Pid(vm);
   // Unlike a foreign run entry, this failure shows up only after the VM process has been started.
   // So there is a pid, and that process must end by itself.
   ASSERT_GT(pid, 0);
   EXPECT_TRUE(Gone(pid));
   /* Once it is a folder again the same VM starts. */
   ASSERT_EQ(unlink(runDir.c_str()), 0);
   ASSERT_EQ(mkdir(runDir.c_str(), 0755), 0);
   auto [again, againStatus] = Tolvik("'" + vm + "' Power Start");
   EXPECT_EQ(againStatus, 0) << again;
   EXPECT_TRUE(End(vm));
}

}  // namespace
