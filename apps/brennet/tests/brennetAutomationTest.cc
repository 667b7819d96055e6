// A running VM from the command line: brennet opens the VM, connects to the
// automation socket of a VM process (the independent peer and the stand-in)
// and answers from the tools state; an encrypted VM opened with -vp signs
// every request; a peer that is not ours counts as a VM that does not run.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brennetRun.h"
#include "tarn/tests/automationPeer.h"
#include "crypto/crypto.h"
#include "testsupport/testFiles.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/tests/encryptedVm.h"
#include "zestroOffline/zestroOffline.h"
#include "keyLocator/keyLocatorCache.h"

namespace {

using automationtest::Child;
using automationtest::FieldOf;
using automationtest::Lines;
using automationtest::ReadFile;
using automationtest::WaitUntil;
using brennettest::Result;

const char kConfig[] = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n";
const char kPassword[] = "opens-the-vm";

class BrennetAutomation : public brennettest::World {
protected:
   void TearDown() override
   {
      peer_.Stop();
      tqx_.Stop(true);
      if (startup_ >= 0) {
         close(startup_);
      }
      brennettest::World::TearDown();
   }

   std::string Vm() const { return Path("work/vm.tqx"); }

   void StartPeer(const std::vector<std::string> &options)
   {
      std::vector<std::string> args = {PYTHON3_PATH, AUTOMATION_PEER, Vm(), Path("record")};
      args.insert(args.end(), options.begin(), options.end());
      testsupport::WriteAll(Path("record"), "");
      ASSERT_TRUE(peer_.Spawn(args, Path("root")));
      ASSERT_TRUE(peer_.ReadReady());
   }

   void StartStandIn(const std::string &keyCache = "", const std::string &settings = "")
   {
      ASSERT_TRUE(automationtest::StartStandIn(&tqx_, Path("root"), Path("work"), Vm(), settings,
                                               keyCache, &startup_));
   }

   void StopStandIn()
   {
      tqx_.Stop(true);
      close(startup_);
      startup_ = -1;
   }

   std::vector<std::string> PeerOps()
   {
      std::vector<std::string> ops;
      for (const std::string &l : Lines(ReadFile(Path("record")))) {
         ops.push_back(FieldOf(l, "op") + "/" + FieldOf(l, "cflags") + "/" +
                       FieldOf(l, "signed") + "/" + FieldOf(l, "mac"));
      }
      return ops;
   }

   /* The stand-in's request lines, once there are at least count of them:
    * a line may reach its log after the reply that ended the run. */
   std::vector<std::string> StandInLines(size_t count)
   {
      std::vector<std::string> out;
      WaitUntil([&] {
         out.clear();
         for (const std::string &l : Lines(ReadFile(Path("work/norvane-tqx.log")))) {
            size_t at = l.find("automation: op=");
            if (at != std::string::npos) {
               out.push_back(l.substr(at));
            }
         }
         return out.size() >= count;
      });
      return out;
   }

   /* The encrypted VM: its raw data-file key in hex, its key cache. */
   void EncryptedVm(std::string *keyHex, std::string *rawKey, std::string *cache)
   {
      dicttest::WriteEncryptedVm(Vm(), kPassword);
      ZestroOffline *o = ZestroOffline_New();
      ASSERT_TRUE(ZestroOffline_Init(o, [](void *, const ZestroResult *) {}, nullptr,
                                     Vm().c_str(), false, kPassword, nullptr, nullptr));
      Dictionary *dict = ZestroOffline_CopyDict(o);
      char *text = Dictionary_GetStringEncrypted(dict, nullptr, "dataFileKey");
      ASSERT_NE(text, nullptr);
      CryptoKey *key = nullptr;
      ASSERT_EQ(CryptoKey_Import(text, strlen(text), nullptr, &key), 0);
      Crypto_FreeSecretString(text);
      Dictionary_Free(dict);
      const uint8_t *bytes = nullptr;
      size_t length = 0;
      CryptoKey_GetKeyData(key, &bytes, &length);
      rawKey->assign(reinterpret_cast<const char *>(bytes), length);
      keyHex->clear();
      for (size_t i = 0; i < length; i++) {
         char two[3];
         snprintf(two, sizeof two, "%02x", bytes[i]);
         *keyHex += two;
      }
      CryptoKey_Free(key);
      ASSERT_NO_FATAL_FAILURE(automationtest::ExportKeyCache(o, cache));
      ZestroOffline_Release(o);
   }

   Child peer_;
   Child tqx_;
   int startup_ = -1;
};

const std::vector<std::string> kPlainOps = {"174/1/0/-", "50/1/0/-", "83/1/0/-", "151/65/0/-",
                                            "62/65/0/-"};

TEST_F(BrennetAutomation, ARunningVmAnswersRunning)
{
   testsupport::WriteAll(Vm(), kConfig);
   StartPeer({});
   Result r = Run({"-T", "halbr", "checkToolsState", "vm.tqx"});
   EXPECT_EQ(r.out, "running\n");
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(PeerOps(), kPlainOps);
   peer_.Stop();

   StartStandIn();
   r = Run({"-T", "halbr", "checkToolsState", "vm.tqx"});
   EXPECT_EQ(r.out, "running\n");
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(StandInLines(5), (std::vector<std::string>{
                                "automation: op=174 flags=0x1 signed=0",
                                "automation: op=50 flags=0x1 signed=0",
                                "automation: op=83 flags=0x1 signed=0",
                                "automation: op=151 flags=0x41 signed=0",
                                "automation: op=62 flags=0x41 signed=0",
                             }));
}

// checkToolsState names every state the VM reports, and only "running" and
// "installed" (with a version) are a success.
TEST_F(BrennetAutomation, EveryToolsStateIsReported)
{
   testsupport::WriteAll(Vm(), kConfig);
   struct Row {
      const char *tools;
      const char *out;
      int status;
   } rows[] = {
      {"2", "running\n", 0},
      {"4", "not installed\n", 255},
      {"1", "installed\n", 0},
      {"8", "unknown\n", 254},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.tools);
      StartPeer({"--tools", row.tools});
      Result r = Run({"-T", "halbr", "checkToolsState", "vm.tqx"});
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.status, row.status) << r.err;
      peer_.Stop();
   }
}

// A guest program's exit code is the run's exit status; a code whose low
// byte is 0 (which the shell would read as success) makes the run fail.
TEST_F(BrennetAutomation, AGuestExitCodeNeverReadsAsSuccessWhenItIsNot)
{
   testsupport::WriteAll(Vm(), kConfig);
   struct Row {
      const char *code;   /* little-endian hex */
      const char *out;
      int status;
   } rows[] = {
      {"03000000", "Guest program exited with non-zero exit code: 3\n", 3},
      {"00010000", "Guest program exited with non-zero exit code: 256\n", 255},
      {"00000000", "", 0},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.code);
      std::string reply = std::string("4=0:2:") + row.code + std::string(64, '0');
      StartPeer({"--answer", "38=0:0:", "--answer", "78=0:0:", "--answer", reply});
      Result r = Run({"-T", "halbr", "-gu", "someone", "-gp", "secret", "runProgramInGuest",
                      "vm.tqx", "/bin/prog"});
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.status, row.status) << r.err;
      peer_.Stop();
   }
}

TEST_F(BrennetAutomation, AnEncryptedVmOpenedWithItsPasswordSignsEveryRequest)
{
   std::string hex, raw, cache;
   EncryptedVm(&hex, &raw, &cache);
   StartPeer({"--key", hex});
   Result r = Run({"-T", "halbr", "-vp", kPassword, "checkToolsState", "vm.tqx"});
   EXPECT_EQ(r.out, "running\n");
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(PeerOps(), (std::vector<std::string>{"174/1/1/ok", "50/1/1/ok", "83/1/1/ok",
                                                  "151/65/1/ok", "62/65/1/ok"}));
   std::vector<std::string> lines = Lines(ReadFile(Path("record")));
   for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_EQ(FieldOf(lines[i], "count"), std::to_string(i));
      EXPECT_EQ(FieldOf(lines[i], "nonce"), i == 0 ? "0" : std::to_string(0x1122334455667788ull));
   }
   EXPECT_EQ(ReadFile(LogPath()).find(kPassword), std::string::npos);
   EXPECT_EQ(ReadFile(LogPath()).find(hex), std::string::npos);
}

TEST_F(BrennetAutomation, TheStandInTakesTheSignedRequestsOfAnEncryptedVm)
{
   std::string hex, raw, cache;
   EncryptedVm(&hex, &raw, &cache);
   StartStandIn(cache);
   Result r = Run({"-T", "halbr", "-vp", kPassword, "checkToolsState", "vm.tqx"});
   EXPECT_EQ(r.out, "running\n");
   EXPECT_EQ(r.status, 0) << r.err;
   std::vector<std::string> logged = StandInLines(5);
   ASSERT_EQ(logged.size(), 5u);
   for (const std::string &l : logged) {
      EXPECT_NE(l.find(" signed=1"), std::string::npos) << l;
   }
   /* Neither the password nor the data-file key in any log. */
   for (const std::string &log : {ReadFile(LogPath()), ReadFile(Path("work/norvane-tqx.log"))}) {
      EXPECT_FALSE(log.empty());
      EXPECT_EQ(log.find(kPassword), std::string::npos);
      EXPECT_EQ(log.find(hex), std::string::npos);
      EXPECT_EQ(log.find(raw), std::string::npos);
   }
}

TEST_F(BrennetAutomation, WithZestroOnTheOpensAnswerAsBefore)
{
   testsupport::WriteAll(Path("home/.norvane/preferences"),
                         testsupport::ReadAll(Path("home/.norvane/preferences")) +
                            "tarn.enableZestro = \"TRUE\"\n");
   struct Row {
      bool encrypted;
      bool running;
      const char *out;
      int status;
   } rows[] = {
      {false, false, "unknown\n", 254},
      {false, true, "running\n", 0},
      {true, true, "running\n", 0},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(std::to_string(row.encrypted) + std::to_string(row.running));
      std::string hex, raw, cache;
      if (row.encrypted) {
         EncryptedVm(&hex, &raw, &cache);
      } else {
         testsupport::WriteAll(Vm(), kConfig);
      }
      if (row.running) {
         StartStandIn(cache);
      }
      std::vector<std::string> args = {"-T", "halbr"};
      if (row.encrypted) {
         args.insert(args.end(), {"-vp", kPassword});
      }
      args.insert(args.end(), {"checkToolsState", "vm.tqx"});
      Result r = Run(args);
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.status, row.status) << r.err;
      // The open went through the VM's own Zestro handles.
      std::string log = ReadFile(LogPath());
      EXPECT_NE(log.find("TarnZestro_InitZestro. vmdbPath = /vm/#"), std::string::npos);
      EXPECT_EQ(log.find(kPassword), std::string::npos);
      if (row.running) {
         EXPECT_EQ(StandInLines(5).size(), 5u);
         tqx_.Stop(true);
         close(startup_);
         startup_ = -1;
      }
   }
}

// A VM process started again in the same folder finds the log of the one
// before still in place until its own opens; brennet asks only once the new
// one listens, however slowly it starts.
TEST_F(BrennetAutomation, AVmProcessStartedAgainIsAskedOnceItListens)
{
   testsupport::WriteAll(Vm(), kConfig);
   for (const char *settings : {"", "startDelayMs = 500\n"}) {
      SCOPED_TRACE(settings);
      StartStandIn("", settings);
      Result r = Run({"-T", "halbr", "checkToolsState", "vm.tqx"});
      EXPECT_EQ(r.out, "running\n");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(StandInLines(5).size(), 5u);
      StopStandIn();
   }
}

TEST_F(BrennetAutomation, APeerThatIsNotOursIsNotARunningVm)
{
   testsupport::WriteAll(Vm(), kConfig);
   StartPeer({"--dir-mode", "777"});
   Result r = Run({"-T", "halbr", "checkToolsState", "vm.tqx"});
   EXPECT_EQ(r.out, "unknown\n");
   EXPECT_EQ(r.status, 254);
   EXPECT_EQ(PeerOps(), std::vector<std::string>{});
}

}  // namespace
