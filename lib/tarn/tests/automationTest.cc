// The automation connection of a VM handle: the first requests against an
// independent peer (automationPeer.py) and against the stand-in VM process,
// signed requests of an encrypted VM, peers that are refused, and a peer
// that dies under the connection.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with __SANITIZE_ADDRESS__, Clang through __has_feature. The
// feature test has an #if of its own because a preprocessor without __has_feature could not parse
// the call if it stood on the same line as defined().
#define AUTOMATION_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AUTOMATION_TEST_ASAN 1
#endif
#endif
#ifdef AUTOMATION_TEST_ASAN
#include <sanitizer/asan_interface.h>
/* Whether ASan marks the memory freed (always false without ASan). */
#define FREED(p) (__asan_address_is_poisoned(p) != 0)
#else
// Without ASan the argument is evaluated and dropped and the answer is false.
// EXPECT_FALSE(FREED(x)) then holds trivially, while EXPECT_TRUE(FREED(x)) would fail and has to
// stand under AUTOMATION_TEST_ASAN.
#define FREED(p) ((void)(p), false)
#endif

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/guest/tarnGuest.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/tests/automationPeer.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnHostSetup.h"
#include "crypto/crypto.h"
#include "keyLocator/keyLocatorCache.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/tests/encryptedVm.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"
#include "zestroOffline/zestroOffline.h"
#include "log/tests/logCapture.h"
#include "core/base64.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"

extern char **environ;

namespace {

/* The attempt in flight, read under the VM's lock: the poll thread ends it. */
TarnVMConnectState *Pending(CastwellVM *vm)
{
   // The lock is held until the return, but the record may be ended right after it. Callers
   // compare the result with nullptr or with an earlier result; it must not be dereferenced.
   CastwellHeldLock l(vm->engine.handleState);
   return vm->liveState->pendingConnect;
}

using automationtest::Child;
using automationtest::FieldOf;
using automationtest::Lines;
using automationtest::ReadFile;
using automationtest::WaitUntil;

// NewVM subscribes to these types, and TearDown cancels them through the same array. A type added
// here also needs a branch in OnVMEvent, or its events go uncounted.
const int kEvents[] = {TARN_EVENTTYPE_POWER_STATE, TARN_EVENTTYPE_TQX_CONNECTED,
                       TARN_EVENTTYPE_TOOLS_STATE};

// The counters are atomic because tests poll them while callbacks may still raise them. Nothing
// resets them, so a test that waits for a further event notes the old count first and waits for a
// higher one.
struct EventLog {
   std::atomic<int> powerEvents{0};
   std::atomic<int> connectedEvents{0};
   std::atomic<int> toolsEvents{0};
};

// clientData is the EventLog address given at the subscription; the cancelling calls name the same
// function and address again. Types without a branch are ignored, and the handles passed in are
// not used.
void OnVMEvent(TarnHandle, int eventType, TarnHandle, void *clientData)
{
   EventLog *log = static_cast<EventLog *>(clientData);
   if (eventType == TARN_EVENTTYPE_POWER_STATE) {
      log->powerEvents++;
   } else if (eventType == TARN_EVENTTYPE_TQX_CONNECTED) {
      log->connectedEvents++;
   } else if (eventType == TARN_EVENTTYPE_TOOLS_STATE) {
      log->toolsEvents++;
   }
}

/* The VM's own final release: it closes the socket and frees (wiping)
 * the session key, the stored credentials and the data-file key, which
 * the leak check at exit holds it to. */
std::atomic<int> testVMsFreed{0};
// NewVM puts this into the handle's FreeObject slot. The count rises after the release has
// returned, so a test that sees testVMsFreed grow knows the freeing is over and can look at the
// old addresses; counting first would let it look too early.
void FreeTestVM(void *object)
{
   TarnVM_FinalRelease(object);
   testVMsFreed++;
}

/* A job's outcome, the job released. */
TarnError Wait(TarnHandle job)
{
   // The 0 ends an empty list of result properties, so none is fetched. As the handle is gone
   // afterwards, a test that needs results or the error's context calls TarnJob_Wait itself and
   // releases the job later.
   TarnError err = TarnJob_Wait(job, 0);
   Tarn_ReleaseHandle(job);
   return err;
}

class Automation : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      // Parents stand before their children in the list, since mkdir makes one level at a time.
      for (const char *sub : {"home", "tmp", "root", "root/var", "root/var/run",
                              "root/var/run/norvane", "vm"}) {
         mkdir(Path(sub).c_str(), 0755);
      }
      // The umask cuts the mode given to mkdir, so the full 01777 has to be set by a chmod of its
      // own.
      chmod(Path("root/var/run/norvane").c_str(), 01777);
      tarntest::UsePrivateHome(dir_);
      config_ = Path("vm/vm.tqx");
      testsupport::WriteAll(config_, "config.version = \"8\"\nvirtualHW.version = \"19\"\n");
      TarnHandle job = tarntest::StartHostConnect();
      ASSERT_NE(job, 0u);
      ASSERT_EQ(tarntest::WaitForHost(job, &host_), TARN_OK);
   }

   // This runs even when an ASSERT ended SetUp early, so host_ and vmHandle_ may still be 0 and
   // the children unstarted. Child::Stop does nothing for a pid and descriptors of -1.
   void TearDown() override
   {
      if (vmHandle_ != 0) {
         for (int type : kEvents) {
            // The subscriptions carry the address of events_, a member of this fixture, while the
            // handle itself may end later on the poll thread. They go first so that no callback is
            // left holding an address that dies with the fixture.
            Tarn_CancelEventSubscription(vmHandle_, type, OnVMEvent, &events_);
         }
         Tarn_ReleaseHandle(vmHandle_);
         // Runs final releases that were put off, while the host connection and the temporary
         // folder still exist.
         CastwellRunPendingFinalReleases();
      }
      peer_.Stop();
      tqx_.Stop(true);
      if (startup_ >= 0) {
         close(startup_);
      }
      if (host_ != 0) {
         TarnHost_Disconnect(host_);
      }
      HostPath_SetRoot(nullptr);
      CastwellConfigClearOverrides();
      TempDirTest::TearDown();
   }

   /* A VM handle of the host for the configuration, powered off. */
   CastwellVM *NewVM(const uint8_t *key = nullptr)
   {
      // The VM is put together by hand on a bare handle, without the steps of a real open.
      // vmHandle_ is overwritten here, so a test that wants a second VM has to release the first
      // one before.
      CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr,
                                                      &vmHandle_);
      EXPECT_NE(s, nullptr);
      // What is not set below stays zero from calloc: no session key, no stored credentials, no
      // open job.
      CastwellVM *vm = static_cast<CastwellVM *>(calloc(1, sizeof(CastwellVM)));
      vm->engine.handleState = s;
      // The VM uses the live state embedded in itself. The connection's address is taken through
      // this pointer, so it has to be set before the next line.
      vm->liveState = &vm->ownLiveState;
      vm->engine.connection = &vm->liveState->connection;
      vm->path = strdup(config_.c_str());
      CastwellVMSetPowerState(vm, TARN_POWERSTATE_POWERED_OFF);
      // A given key must have 32 bytes, the length passed on for AES-256. With none, dataFileKey
      // stays null and the VM's requests go out unsigned, which the peer records as signed=0.
      if (key != nullptr) {
         const CryptoCipher *cipher = nullptr;
         CryptoKey *k = nullptr;
         EXPECT_EQ(CryptoCipher_FromString("AES-256", &cipher), 0);
         EXPECT_EQ(CryptoKey_Create(cipher, key, 32, &k), 0);
         vm->engine.dataFileKey = k;
      }
      /* A class record of a back end: the generic slots, the rest empty. */
      CastwellHandleOps generic = *s->ops;
      // The slot is changed in a copy, because s->ops points to a const table that does not belong
      // to this handle alone.
      generic.FreeObject = FreeTestVM;
      /* Kept past the test: the poll thread may still be ending the handle
       * when the fixture goes. */
      /* Never destroyed: at exit the poll thread stops only after the
       * statics constructed after its start are gone. */
      static auto *records = new std::deque<std::array<void *, CASTWELL_VM_CLASS_SLOT_COUNT>>;
      // emplace_back on a deque leaves the existing elements where they are, so the ops pointers
      // of earlier handles stay valid as records are added. A vector would move them when it
      // grows.
      void **record = records->emplace_back().data();
      memset(record, 0, sizeof(void *) * CASTWELL_VM_CLASS_SLOT_COUNT);
      // The generic slots are copied to the start of the zeroed record, so that it can be read as
      // a CastwellHandleOps; the class slots behind them stay null.
      memcpy(record, &generic, sizeof generic);
      s->ops = reinterpret_cast<const CastwellHandleOps *>(record);
      s->typeObject = vm;
      /* Its own reference, as an open takes one: the handle's end gives it
       * back, and without it would take the connection's. */
      s->hostHandle = host_;
      Tarn_AddRefHandle(host_);
      for (int type : kEvents) {
         Tarn_SubscribeToEvents(vmHandle_, type, OnVMEvent, &events_);
      }
      return vm;
   }

   /* Runs an opening connection attempt to its end: the open's error. */
   TarnError Open(CastwellVM *vm)
   {
      TarnHandle job = TarnJob_CreateJobWithCallback(nullptr, nullptr);
      // One reference goes along with vm->openJob, the other stays here. Without the second, the
      // job could be gone before TarnJob_Wait has read its outcome; the release below gives back
      // this one.
      Tarn_AddRefHandle(job);
      /* The open holds a reference on its VM until it completes. */
      Tarn_AddRefHandle(vmHandle_);
      // Tells the completion that the reference taken just above is there to be given back. It is
      // or-ed in so that options set by the test stay.
      vm->openOptions |= CASTWELL_VMOPEN_REFERENCE_HELD;
      vm->openJob = job;
      // TARN_OK says only that the attempt has started; how it ended comes from the job. With a
      // wrong key this call still succeeds and the wait returns TARN_E_AUTHENTICATION_FAIL.
      EXPECT_EQ(TarnVM_AsyncOpenMessagePipeToVM(vm, true, false), TARN_OK);
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      /* The attempt's record is gone once the open completed. */
      EXPECT_TRUE(WaitUntil([&] { return Pending(vm) == nullptr; }));
      return err;
   }

   void StartPeer(const std::vector<std::string> &options)
   {
      std::vector<std::string> args = {PYTHON3_PATH, AUTOMATION_PEER, config_, Path("record")};
      args.insert(args.end(), options.begin(), options.end());
      // The record is emptied before the start, since a test may run several peers one after the
      // other and Requests would otherwise return the lines of an earlier one.
      testsupport::WriteAll(Path("record"), "");
      ASSERT_TRUE(peer_.Spawn(args, Path("root")));
      // Blocks until the peer has printed "ready", or until its output ends, which fails the
      // assertion. An Open before that point could find no peer and report the VM as not running.
      ASSERT_TRUE(peer_.ReadReady());
   }

   /* keyCache: handed over on descriptor 4 with -K, as a client does. */
   void StartStandIn(const std::string &settings, const std::string &keyCache = "")
   {
      ASSERT_TRUE(automationtest::StartStandIn(&tqx_, Path("root"), Path("vm"), config_,
                                               settings, keyCache, &startup_));
   }

   // Reads the record afresh on each call, so it can stand inside a WaitUntil condition. Lines
   // that do not begin with "req " are passed over, and the order is that of the record.
   std::vector<std::string> Requests()
   {
      std::vector<std::string> out;
      for (const std::string &l : Lines(ReadFile(Path("record")))) {
         if (l.rfind("req ", 0) == 0) {
            out.push_back(l);
         }
      }
      return out;
   }

   /* A request the peer answers or not, as an operation with a job. */
   TarnHandle SendOp(CastwellVM *vm, int32_t opCode)
   {
      // The operation is built by hand, so that a test can send an op code for which the API has
      // no call, or one the peer leaves unanswered. The caller releases the job returned.
      TarnHandle job = TarnJob_CreateJobWithCallback(nullptr, nullptr);
      CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(opCode, CastwellAsyncOp_SendMsgToTQX,
                                                         CastwellAsyncOp_GenericCompletion,
                                                         nullptr, vm, job);
      // The request carries the cookie of its operation, so the operation has to be allocated
      // first. It consists of the bare header, and requestLength below must give the same size.
      TarnMsgRequest *req = TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE, opCode, op->cookie, 0,
                                                 nullptr);
      op->requestMsg = reinterpret_cast<uint8_t *>(req);
      op->requestLength = TARN_MSG_HEADER_SIZE;
      CastwellAsyncOp_StartAsyncOp(op);
      return job;
   }

   std::string config_;
   TarnHandle host_ = 0;
   // 0 means there is no VM. A test that releases the handle itself sets this back to 0, or
   // TearDown would release it a second time.
   TarnHandle vmHandle_ = 0;
   EventLog events_;
   Child peer_;
   Child tqx_;
   int startup_ = -1;
   tarntest::SavedHome savedHome_;
};

// Two bits, so tests compare (state & mask) with the mask itself. A plain test for non-zero would
// pass with one of the two set.
const int32_t kOnAndConnected = TARN_POWERSTATE_POWERED_ON | TARN_POWERSTATE_CONNECTED;

// The requests an opening connection sends, in their fixed order. The last two, 151 and 62, carry
// common flag 0x40 and the first three do not: flags of 0x41 give 0x40 under the mask, flags of
// 0x1 give 0.
void ExpectFirstRequests(const std::vector<int> &ops, const std::vector<int> &cflags)
{
   EXPECT_EQ(ops, (std::vector<int>{174, 50, 83, 151, 62}));
   // An ASSERT, because the loop below reads five elements and a shorter list would be read past
   // its end.
   ASSERT_EQ(cflags.size(), 5u);
   for (size_t i = 0; i < 5; i++) {
      EXPECT_EQ(cflags[i] & 0x40, i >= 3 ? 0x40 : 0) << ops[i];
   }
}

TEST_F(Automation, APeerRunsTheFirstRequestsAndTheVMIsRunning)
{
   StartPeer({});
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   std::vector<int> ops, cflags;
   for (const std::string &r : Requests()) {
      // FieldOf gives "" for a missing field and atoi turns that into 0, so a malformed record
      // line shows up as a wrong op in the comparison.
      ops.push_back(atoi(FieldOf(r, "op").c_str()));
      cflags.push_back(atoi(FieldOf(r, "cflags").c_str()));
      EXPECT_EQ(FieldOf(r, "signed"), "0");
   }
   ExpectFirstRequests(ops, cflags);
   int32_t state = CastwellVMGetPowerState(vm);
   EXPECT_EQ(state & kOnAndConnected, kOnAndConnected);
   EXPECT_NE(state & TARN_POWERSTATE_TOOLS_RUNNING, 0);
   EXPECT_EQ(state & TARN_POWERSTATE_POWERED_OFF, 0);
   char *version = nullptr;
   EXPECT_EQ(TarnPropertyList_GetString(&vm->runtimeProperties, TARN_PROPERTY_GUEST_TOOLS_VERSION,
                                        0, &version),
             TARN_OK);
   EXPECT_STREQ(version, "12.1.0");
   free(version);
   EXPECT_NE(vm->liveState->sessionKey, nullptr);
   EXPECT_EQ(vm->liveState->sessionKeyInUse, 1u);
   EXPECT_NE(vm->vmFlags & CASTWELL_VM_SESSION_ESTABLISHED, 0u);
   // The tools event is waited for. The two counters checked after it are read without a wait, so
   // this relies on the connected and power events having been delivered by then.
   EXPECT_TRUE(WaitUntil([&] { return events_.toolsEvents.load() >= 1; }));
   EXPECT_GE(events_.connectedEvents.load(), 1);
   EXPECT_GE(events_.powerEvents.load(), 1);
   /* A second attempt on a connected VM starts nothing. */
   EXPECT_EQ(TarnVM_AsyncOpenMessagePipeToVM(vm, false, false), TARN_OK);
   EXPECT_EQ(Pending(vm), nullptr);
}

TEST_F(Automation, StoredCredentialsMoveToTheNewSessionKey)
{
   StartPeer({});
   CastwellVM *vm = NewVM();
   const CryptoCipher *cipher = nullptr;
   CryptoKey *old = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), 0);
   ASSERT_EQ(CryptoKey_Generate(cipher, &old), 0);
   const char secret[] = "guest-password";
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   // sizeof secret counts the closing NUL, so 15 bytes are sealed for the 14 letters; the
   // comparison after decryption uses the same length.
   ASSERT_EQ(CryptoKey_EncryptWithMAC(old, CryptoKeyedHash_HMACSHA1(),
                                      reinterpret_cast<const uint8_t *>(secret), sizeof secret,
                                      &sealed, &sealedLength),
             0);
   char *text = nullptr;
   ASSERT_TRUE(Base64_EasyEncode(sealed, sealedLength, &text));
   Crypto_FreeSecret(sealed, sealedLength);
   // From here on the key and the base64 text belong to the VM's live state, and the test frees
   // neither. They must be in place before Open, which is what replaces the key.
   vm->liveState->sessionKey = old;
   vm->liveState->requestCredentialType = 1;
   vm->liveState->requestCredentials = text;
   ASSERT_EQ(Open(vm), TARN_OK);
   ASSERT_NE(vm->liveState->sessionKey, nullptr);
   // Only the pointer's value is compared. old was handed to the live state and may be gone by
   // now, so it must not be used as a key again.
   EXPECT_NE(vm->liveState->sessionKey, old);
   uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_TRUE(Base64_EasyDecode(vm->liveState->requestCredentials, &bytes, &length));
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   // That decryption with the new key succeeds shows that the text was sealed again under it; the
   // MAC would not match if it were still the one made with old.
   ASSERT_EQ(CryptoKey_DecryptWithMAC(vm->liveState->sessionKey, CryptoKeyedHash_HMACSHA1(),
                                      bytes, length, &plain, &plainLength),
             0);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plainLength),
             std::string(secret, sizeof secret));
   Crypto_FreeSecret(plain, plainLength);
   free(bytes);
   /* The secret never went over the wire in the clear. */
   EXPECT_EQ(ReadFile(Path("record")).find("guest-password"), std::string::npos);
   /* Closing the socket keeps both; the last release of the handle frees
    * them (ASan marks freed memory). */
   CryptoKey *sessionKey = vm->liveState->sessionKey;
   // Both addresses are noted while the VM exists, because vm itself cannot be read after the last
   // release. Later they are only handed to FREED, not dereferenced.
   char *credentials = vm->liveState->requestCredentials;
   {
      // The socket is closed with the handle's lock held. The block ends the lock's scope before
      // the handle is released further down.
      CastwellHeldLock l(vm->engine.handleState);
      TarnVMCloseAutomationSocket(vm);
   }
   EXPECT_EQ(vm->liveState->sessionKey, sessionKey);
   EXPECT_FALSE(FREED(credentials));
   for (int type : kEvents) {
      Tarn_CancelEventSubscription(vmHandle_, type, OnVMEvent, &events_);
   }
   // The counter runs through the whole test process, so the wait below compares with its value
   // just before the release and not with zero.
   int freed = testVMsFreed.load();
   Tarn_ReleaseHandle(vmHandle_);
   // Cleared at once, since TearDown would otherwise cancel and release a handle that has already
   // been given back.
   vmHandle_ = 0;
   ASSERT_TRUE(WaitUntil([&] {
      // The final release may not be pending yet on the first pass, so pending releases are run
      // again on each pass of the wait.
      CastwellRunPendingFinalReleases();
      return testVMsFreed.load() > freed;
   }));
#ifdef AUTOMATION_TEST_ASAN
   EXPECT_TRUE(FREED(sessionKey));
   EXPECT_TRUE(FREED(credentials));
#endif
}

TEST_F(Automation, AnEncryptedVMSignsEveryRequest)
{
   uint8_t key[32];
   for (int i = 0; i < 32; i++) {
      // The bytes run from 0xa0 to 0xbf, so the hex text begins "a0a1a2" and has 64 digits. The
      // bytes all differ, which makes a chance match in the log unlikely.
      key[i] = (uint8_t)(0xa0 + i);
   }
   std::string hex;
   for (uint8_t b : key) {
      char two[3];
      snprintf(two, sizeof two, "%02x", b);
      hex += two;
   }
   logtest::Capture capture("automation");
   // The capture starts before the peer and the open, so that the lines of the whole connection
   // are searched below.
   ASSERT_TRUE(Log_AddOutput(&capture.base));
   StartPeer({"--key", hex});
   CastwellVM *vm = NewVM(key);
   ASSERT_EQ(Open(vm), TARN_OK);
   /* Neither key is in the log, in any form. */
   ASSERT_NE(vm->liveState->sessionKey, nullptr);
   char *text = nullptr;
   size_t textLength = 0;
   ASSERT_EQ(CryptoKey_Export(vm->liveState->sessionKey, nullptr, &text, &textLength), 0);
   std::string exported(text, textLength);
   Crypto_FreeSecret(text, textLength);
   std::string sessionText = exported.substr(exported.find("key=") + 4);
   // Guards the search below: an empty text would be found in any line, and a very short one might
   // turn up by chance.
   ASSERT_GT(sessionText.size(), 20u);
   // Built with an explicit length, as a raw key is not text and may hold a zero byte.
   std::string rawKey(reinterpret_cast<const char *>(key), sizeof key);
   std::vector<logtest::Line> lines = capture.Lines();
   // Without captured lines the loop below would check nothing and still pass.
   EXPECT_GT(lines.size(), 5u);
   for (const logtest::Line &l : lines) {
      EXPECT_EQ(l.text.find(sessionText), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find(hex), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find(rawKey), std::string::npos) << l.text;
   }
   std::vector<std::string> requests = Requests();
   ASSERT_EQ(requests.size(), 5u);
   for (size_t i = 0; i < requests.size(); i++) {
      const std::string &r = requests[i];
      SCOPED_TRACE(r);
      EXPECT_EQ(FieldOf(r, "signed"), "1");
      EXPECT_EQ(FieldOf(r, "mac"), "ok");
      // The first request is signed with nonce 0, as the connection has none yet; those after it
      // carry the one the peer handed out. The record holds it in decimal, hence to_string of the
      // hex constant.
      EXPECT_EQ(FieldOf(r, "nonce"), i == 0 ? "0" : std::to_string(0x1122334455667788ull));
      // The count begins at 0 and rises by one with each request, so it equals the position in the
      // record: 0, 1, 2, 3, 4.
      EXPECT_EQ(FieldOf(r, "count"), std::to_string(i));
      // The expected lengths come to 51 + 44 = 95 bytes, and to 71 + 44 = 115 for the third
      // request, op 83.
      EXPECT_EQ(atoi(FieldOf(r, "total").c_str()), (i == 2 ? 71 : 51) + 44);
   }
   EXPECT_EQ(CastwellVMGetPowerState(vm) & kOnAndConnected, kOnAndConnected);
}

TEST_F(Automation, AWrongKeyFailsTheOpenAndTheVMIsNotConnected)
{
   uint8_t key[32] = {1};
   StartPeer({"--key", std::string(64, '0')});
   CastwellVM *vm = NewVM(key);
   /* The nonce request of an encrypted VM must succeed. */
   EXPECT_EQ(TARN_ERROR_CODE(Open(vm)), TARN_E_AUTHENTICATION_FAIL);
   std::vector<std::string> requests = Requests();
   // The refused first request ends the attempt: the other four of the usual five are not sent.
   ASSERT_EQ(requests.size(), 1u);
   EXPECT_EQ(FieldOf(requests[0], "mac"), "bad");
   EXPECT_EQ(CastwellVMGetPowerState(vm) & TARN_POWERSTATE_CONNECTED, 0);
}

TEST_F(Automation, PeersThatAreNotOursAreNotUsed)
{
   struct Case {
      const char *name;
      std::vector<std::string> options;
   } cases[] = {
      {"directory writable by others", {"--dir-mode", "777"}},
      {"directory of another user", {"--dir-owner", "65534"}},
      {"peer of another user", {"--as-uid", "65534"}},
   };
   // The second and third case need a folder or a process of another user, which only root can set
   // up. The whole test is skipped, the first case with it.
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to play another user";
   }
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      StartPeer(c.options);
      CastwellVM *vm = NewVM();
      // A refused peer is not an error of the open. It counts as if there were no VM process: the
      // open succeeds, the VM stays powered off and there is no socket.
      EXPECT_EQ(Open(vm), TARN_OK);
      EXPECT_EQ(vm->liveState->connection.socket, nullptr);
      EXPECT_EQ(CastwellVMGetPowerState(vm), TARN_POWERSTATE_POWERED_OFF);
      EXPECT_EQ(Requests(), std::vector<std::string>{});
      for (int type : kEvents) {
         Tarn_CancelEventSubscription(vmHandle_, type, OnVMEvent, &events_);
      }
      // Each round ends its own VM and peer, since TearDown cleans up just once. vmHandle_ goes
      // back to 0 so that a failure before the next NewVM leaves nothing to release twice.
      Tarn_ReleaseHandle(vmHandle_);
      CastwellRunPendingFinalReleases();
      vmHandle_ = 0;
      peer_.Stop();
   }
}

TEST_F(Automation, AKilledPeerPowersTheVMOffAndEndsItsOperations)
{
   // The peer takes op 7 without answering it, so that the job sent below is still open when the
   // peer is killed.
   StartPeer({"--silent", "7"});
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   ASSERT_EQ(CastwellVMGetPowerState(vm) & kOnAndConnected, kOnAndConnected);
   // Connecting has raised the counter already; the power-off is recognised by a value above this
   // one.
   int before = events_.powerEvents.load();
   TarnHandle job = SendOp(vm, 7);
   // Five first requests and op 7 make six. Waiting for the sixth ensures that the peer has
   // received the operation, so its end below comes from the lost connection and not from a failed
   // send.
   ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 6; }));
   peer_.Kill();
   EXPECT_EQ(TARN_ERROR_CODE(TarnJob_Wait(job, 0)), TARN_E_VM_NOT_RUNNING);
   Tarn_ReleaseHandle(job);
   // The event may arrive after the job has ended, so it is waited for before the state is
   // checked.
   EXPECT_TRUE(WaitUntil([&] { return events_.powerEvents.load() > before; }));
   EXPECT_EQ(CastwellVMGetPowerState(vm), TARN_POWERSTATE_POWERED_OFF);
   EXPECT_EQ(vm->liveState->connection.socket, nullptr);
   EXPECT_EQ(vm->vmFlags & CASTWELL_VM_SESSION_ESTABLISHED, 0u);
}

// 151 is the fourth of the first requests. A peer that does not know it does not fail the open,
// unlike a refused nonce request of an encrypted VM.
TEST_F(Automation, APeerWithoutTheDeviceStateRequestStillConnects)
{
   StartPeer({"--unknown", "151"});
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   EXPECT_EQ(CastwellVMGetPowerState(vm) & kOnAndConnected, kOnAndConnected);
}

TEST_F(Automation, NoPeerOpensAsNotRunning)
{
   CastwellVM *vm = NewVM();
   // With nothing to connect to, the open still succeeds; that the VM does not run shows in its
   // power state and not in the error.
   ASSERT_EQ(Open(vm), TARN_OK);
   EXPECT_EQ(CastwellVMGetPowerState(vm), TARN_POWERSTATE_POWERED_OFF);
   EXPECT_EQ(vm->liveState->connection.socket, nullptr);
}

TEST_F(Automation, OneAttemptAtATimeAndAPoweringOnVMIsWaitedForWhileItPowersOn)
{
   logtest::Capture capture("attempts");
   ASSERT_TRUE(Log_AddOutput(&capture.base));
   // Counts connection tries by the message that each failed one logs. The comparison yields 0 or
   // 1, which is added up.
   auto tries = [&] {
      int n = 0;
      for (const logtest::Line &l : capture.Lines()) {
         n += l.text.find("Could not find the socket for the VM") != std::string::npos;
      }
      return n;
   };
   /* The connect would give up on its own only long after the waits below. */
   Tarn_SetConfigInt("tarn.connectTimeoutInSeconds", 10 * testsupport::kEventDeadlineMs / 1000);
   // 20000 microseconds are 20 ms between two tries, so the three tries awaited below come within
   // a fraction of the deadline. It is set before the attempt starts.
   Tarn_SetConfigInt("tarn.connectRetryInMicroseconds", 20000);
   CastwellVM *vm = NewVM();
   vm->openOptions = TARN_VMOPEN_MOUNT_VM_IN_VMDB;
   // This state is what makes the attempt keep trying when it finds no socket; a VM that is
   // powered off opens at once as not running.
   CastwellVMSetPowerState(vm, TARN_POWERSTATE_POWERING_ON);
   ASSERT_EQ(TarnVM_AsyncOpenMessagePipeToVM(vm, false, false), TARN_OK);
   TarnVMConnectState *first = Pending(vm);
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(TarnVM_AsyncOpenMessagePipeToVM(vm, false, false), TARN_OK);
   // The second call returned TARN_OK but joined the attempt in flight. A new attempt would have
   // put another record in its place.
   EXPECT_EQ(Pending(vm), first);
   /* Still retrying while it powers on; given up once it no longer does. */
   EXPECT_TRUE(WaitUntil([&] { return tries() >= 3; }));
   EXPECT_NE(Pending(vm), nullptr);
   // The connect's own time-out is ten times the wait's deadline, so if the record goes within the
   // wait below, this change of state has ended it.
   CastwellVMSetPowerState(vm, TARN_POWERSTATE_POWERED_OFF);
   EXPECT_TRUE(WaitUntil([&] { return Pending(vm) == nullptr; }));
}

TEST_F(Automation, TheStandInServesTheFirstRequestsAndLogsNoSecret)
{
   StartStandIn("");
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   EXPECT_EQ(CastwellVMGetPowerState(vm) & kOnAndConnected, kOnAndConnected);
   EXPECT_NE(CastwellVMGetPowerState(vm) & TARN_POWERSTATE_TOOLS_RUNNING, 0);
   /* A request it does not know yet (a snapshot's screenshot). */
   TarnHandle job = SendOp(vm, 130);
   EXPECT_EQ(TARN_ERROR_CODE(TarnJob_Wait(job, 0)), TARN_E_UNRECOGNIZED_COMMAND);
   Tarn_ReleaseHandle(job);
   std::vector<std::string> logged;
   for (const std::string &l : Lines(ReadFile(Path("vm/norvane-tqx.log")))) {
      // Whatever the log writes ahead of the message is cut off, so that the lines can be compared
      // as fixed text.
      size_t at = l.find("automation: op=");
      if (at != std::string::npos) {
         logged.push_back(l.substr(at));
      }
   }
   // The list must match exactly, so an additional request or another order fails the test too.
   // 151 and 62 carry 0x41, that is 0x40 and 0x1.
   EXPECT_EQ(logged, (std::vector<std::string>{
                        "automation: op=174 flags=0x1 signed=0",
                        "automation: op=50 flags=0x1 signed=0",
                        "automation: op=83 flags=0x1 signed=0",
                        "automation: op=151 flags=0x41 signed=0",
                        "automation: op=62 flags=0x41 signed=0",
                        "automation: op=130 flags=0x1 signed=0",
                     }));
   /* The session key it handed out is in neither log. */
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_NE(vm->liveState->sessionKey, nullptr);
   // bytes points to the key's own data and is not freed here; it is valid as long as the session
   // key is.
   CryptoKey_GetKeyData(vm->liveState->sessionKey, &bytes, &length);
   char *text = nullptr;
   size_t textLength = 0;
   ASSERT_EQ(CryptoKey_Export(vm->liveState->sessionKey, nullptr, &text, &textLength), 0);
   std::string exported(text, textLength);
   std::string keyText = exported.substr(exported.find("key=") + 4);
   // The search for a text that is empty or too short would prove nothing about the log.
   ASSERT_GT(keyText.size(), 20u);
   Crypto_FreeSecret(text, textLength);
   EXPECT_EQ(ReadFile(Path("vm/norvane-tqx.log")).find(keyText), std::string::npos);
   // The raw bytes are searched for as well as the exported text, with their length given because
   // they may contain zeros.
   EXPECT_EQ(ReadFile(Path("vm/norvane-tqx.log")).find(std::string((const char *)bytes, length)),
             std::string::npos);
}

TEST_F(Automation, AStandInThatCannotListenSaysSoAndNeverThatItListens)
{
   /* A host root so deep that the automation socket's path outgrows a
    * socket address while the shorter tree and liveness sockets still fit,
    * and a stand-in that cannot name its socket folder through a handle
    * either (its /proc/<pid>/fd hidden in a mount namespace of its own):
    * the stand-in comes up without its automation listener. */
   const size_t kRootLength = 65;
   std::string root = Path("r");
   // Room is needed for a slash and at least one "d". A temporary path of 30 characters, for
   // example, gets the slash and 34 times "d", which makes 65.
   if (root.size() + 2 > kRootLength) {
      GTEST_SKIP() << "the temporary folder is too deep for this root";
   }
   const std::string hide = "mount -t tmpfs none /proc/$$/fd";
   // A trial of the same mount in a namespace that ends with its shell. Where that is not
   // permitted, the test is skipped and does not fail.
   if (system(("/usr/bin/unshare -m /bin/sh -c '" + hide + "' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "no mount namespace of its own for the stand-in here";
   }
   root += "/" + std::string(kRootLength - root.size() - 1, 'd');
   mkdir(Path("r").c_str(), 0755);
   // The empty suffix makes the root itself, the others one level below it each, parents first.
   for (const std::string &sub : {std::string(), std::string("/var"), std::string("/var/run"),
                                  std::string("/var/run/norvane")}) {
      ASSERT_EQ(mkdir((root + sub).c_str(), 0755), 0) << root + sub;
   }
   chmod((root + "/var/run/norvane").c_str(), 01777);
   std::ofstream(Path("vm/norvane-tqx.settings"), std::ios::binary | std::ios::trunc);
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
   startup_ = pair[0];
   // SpawnStandIn starts the binary directly, so the wrapped start is written out here. After the
   // script, sh takes the next argument as $0 and the rest as "$@", so the exec runs the binary
   // with its own arguments. The && keeps it from starting if the mount failed.
   bool spawned = tqx_.Spawn({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                              hide + " && exec \"$0\" \"$@\"",
                              std::string(NORVANE_BINARY_ROOT) + "/bin/norvane-tqx", "-@",
                              "transport=3;msgs=no", config_},
                             root, pair[1]);
   close(pair[1]);
   ASSERT_TRUE(spawned);
   struct pollfd started = {startup_, POLLIN, 0};
   ASSERT_EQ(poll(&started, 1, testsupport::kEventDeadlineMs), 1);
   char byte = 0;
   // poll also reports a closed socket as readable. recv tells the two apart: 1 for a byte of the
   // start frame, 0 at the end. MSG_PEEK leaves the byte in the socket.
   EXPECT_EQ(recv(startup_, &byte, 1, MSG_PEEK), 1) << "no start frame";
   ASSERT_TRUE(WaitUntil([&] {
      return ReadFile(Path("vm/norvane-tqx.log")).find("automation: cannot listen") !=
             std::string::npos;
   })) << ReadFile(Path("vm/norvane-tqx.log"));
   std::string log = ReadFile(Path("vm/norvane-tqx.log"));
   EXPECT_NE(log.find("automation: cannot listen on \"testAutomation\": the socket path \"" +
                      root + "/var/run/norvane/tqx-"),
             std::string::npos)
      << log;
   EXPECT_NE(log.find("testAutomation-fd\" is "), std::string::npos) << log;
   // A Unix socket address on Linux has 108 bytes for the path, which leaves 107 next to the
   // closing NUL.
   EXPECT_NE(log.find("bytes long; a socket address holds at most 107, and /proc/self/fd"),
             std::string::npos)
      << log;
   EXPECT_EQ(log.find("automation: listening"), std::string::npos) << log;
}

TEST_F(Automation, AMountedVMGetsItsWatchesAndItsPowerStateFromTheTree)
{
   CastwellVM *vm = NewVM();
   CastwellHandleState *s = vm->engine.handleState;
   Dictionary *dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(dict, config_.c_str(), nullptr));
   char vmPath[VMDB_PATH_SIZE] = "";
   char *message = nullptr;
   ASSERT_EQ(VMHS_ManageVM(CastwellGetHostServices(), config_.c_str(), dict, 0, nullptr, nullptr,
                           nullptr, vmPath, &message),
             0)
      << (message != nullptr ? message : "");
   free(message);
   Dictionary_Free(dict);
   ASSERT_EQ(CastwellVMAttachVmdbPath(s, vm, vmPath), TARN_OK);
   EXPECT_STREQ(s->vmdbPath, vmPath);
   // Starts as true, so that the false checked below must have been written by the call.
   bool asyncStarted = true;
   ASSERT_EQ(CastwellVMFinishVMDBMount(s, vm, &asyncStarted), TARN_OK);
   EXPECT_FALSE(asyncStarted);
   EXPECT_NE(vm->vmFlags & CASTWELL_VM_WATCHES_REGISTERED, 0u);
   /* Not running: powered off, and the tools state reset. */
   EXPECT_EQ(CastwellVMGetPowerState(vm), TARN_POWERSTATE_POWERED_OFF);
   int32_t tools = 0;
   EXPECT_EQ(TarnPropertyList_GetInteger(&vm->runtimeProperties, TARN_PROPERTY_VM_TOOLS_STATE,
                                         0, &tools),
             TARN_OK);
   EXPECT_EQ(tools, 1);
   /* The mount-state watch: "unmount", then "offline", with no job waiting. */
   VmdbCtx *ctx = nullptr;
   ASSERT_GE(Vmdb_CloneCtx(s->vmdbCtx, VMDB_CLONE_ROOT, &ctx), 0);
   std::string vmstate = std::string(vmPath) + "vmstate/";
   VmdbChange unmount = {nullptr, 1, vmstate.c_str(), "unmount"};
   VmdbChange offline = {nullptr, 1, vmstate.c_str(), "offline"};
   // The watch is called directly with hand-made changes, and with the handle's lock held.
   // "unmount" sets unmounted; "offline" clears it again and sets remountComplete, which is why
   // the flag is checked between the two calls.
   CastwellSDKLockHandleState(s);
   CastwellVMMountStateChangeCallback(vm, &unmount);
   EXPECT_EQ(vm->unmounted, 1);
   CastwellVMMountStateChangeCallback(vm, &offline);
   CastwellSDKUnlockHandleState(s);
   EXPECT_EQ(vm->unmounted, 0);
   EXPECT_EQ(vm->remountComplete, 1);
   Vmdb_FreeCtx(ctx);
   /* The watches go before the tree does, as at the VM's final release. */
   CastwellSDKLockHandleState(s);
   Vmdb_FreeCtxCallbacks(s->vmdbCtx);
   CastwellSDKUnlockHandleState(s);
   VMHS_UnmanageVM(CastwellGetHostServices(), vmPath, true);
}

/* The encrypted VM: its data-file key, read back as the open reads it, in
 * *key, the key cache that opens it in *cache. */
void MakeEncryptedVM(const std::string &path, CryptoKey **key, std::string *cache)
{
   dicttest::WriteEncryptedVm(path, "opens-the-vm");
   ZestroOffline *o = ZestroOffline_New();
   // The result callback does nothing, since the password is given here and the test reads the
   // dictionary directly.
   ASSERT_TRUE(ZestroOffline_Init(o, [](void *, const ZestroResult *) {}, nullptr, path.c_str(),
                                  false, "opens-the-vm", nullptr, nullptr));
   Dictionary *dict = ZestroOffline_CopyDict(o);
   ASSERT_NE(dict, nullptr);
   // The text holds the key in the clear and belongs to the caller, so it is released with the
   // call for secrets and not with plain free.
   char *text = Dictionary_GetStringEncrypted(dict, nullptr, "dataFileKey");
   ASSERT_NE(text, nullptr);
   // The imported key goes to the caller, who has to free it or hand it to a VM. After a failure
   // here the function goes on, so the caller checks the key for null itself.
   EXPECT_EQ(CryptoKey_Import(text, strlen(text), nullptr, key), 0);
   Crypto_FreeSecretString(text);
   Dictionary_Free(dict);
   // An ASSERT inside ExportKeyCache returns from that function alone. The wrapper passes the
   // failure on, so that this one stops as well. The export needs the VM still open and comes
   // before the release.
   ASSERT_NO_FATAL_FAILURE(automationtest::ExportKeyCache(o, cache));
   ZestroOffline_Release(o);
}

TEST_F(Automation, TheStandInChecksTheSignatureOfAnEncryptedVM)
{
   CryptoKey *key = nullptr;
   std::string cache;
   MakeEncryptedVM(config_, &key, &cache);
   ASSERT_NE(key, nullptr);
   StartStandIn("", cache);
   const uint8_t *raw = nullptr;
   size_t rawLength = 0;
   CryptoKey_GetKeyData(key, &raw, &rawLength);
   std::string rawKey(reinterpret_cast<const char *>(raw), rawLength);
   CastwellVM *vm = NewVM();
   // NewVM was called without a key, so the imported one is put in directly, before Open. From
   // here on the VM owns it and its final release frees it.
   vm->engine.dataFileKey = key;
   ASSERT_EQ(Open(vm), TARN_OK);
   EXPECT_EQ(CastwellVMGetPowerState(vm) & kOnAndConnected, kOnAndConnected);
   std::string log = ReadFile(Path("vm/norvane-tqx.log"));
   EXPECT_NE(log.find("automation: op=62 flags=0x41 signed=1"), std::string::npos);
   // Checked before the refusals provoked below, which would make this search fail.
   EXPECT_EQ(log.find("refused"), std::string::npos);
   /* A request signed with another key gets the error only; the counter
    * and the nonce of the accepted ones held. */
   const CryptoCipher *cipher = nullptr;
   CryptoKey *other = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("XTS-AES-256", &cipher), 0);
   ASSERT_EQ(CryptoKey_Generate(cipher, &other), 0);
   // The VM's own key is out of the handle for one request only; the variable key still holds it.
   // It has to be back before the VM ends, because the final release frees whatever key is set.
   vm->engine.dataFileKey = other;
   TarnHandle job = SendOp(vm, 62);
   EXPECT_EQ(TARN_ERROR_CODE(TarnJob_Wait(job, 0)), TARN_E_AUTHENTICATION_FAIL);
   Tarn_ReleaseHandle(job);
   /* The right key with a count that does not rise is refused too. */
   vm->engine.dataFileKey = key;
   // The first requests have taken the count past 1 already, so this one repeats an old number
   // although its key is right.
   vm->engine.signedRequestCount = 1;
   job = SendOp(vm, 62);
   EXPECT_EQ(TARN_ERROR_CODE(TarnJob_Wait(job, 0)), TARN_E_AUTHENTICATION_FAIL);
   Tarn_ReleaseHandle(job);
   // The count has to rise but not by exactly one: a jump to 100 is accepted.
   vm->engine.signedRequestCount = 100;
   job = SendOp(vm, 62);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   // Freed by the test, which made it. The VM has had its own key back since the second request,
   // so nothing refers to this one any more.
   CryptoKey_Free(other);
   log = ReadFile(Path("vm/norvane-tqx.log"));
   EXPECT_EQ(log.find(rawKey), std::string::npos);
   EXPECT_EQ(log.find("opens-the-vm"), std::string::npos);
}

/* ---- Guest requests: the login's credential, the body bytes, the reply ---- */

std::string Hex(const std::string &bytes)
{
   static const char kDigits[] = "0123456789abcdef";
   std::string out;
   // The loop variable is unsigned, so bytes from 0x80 up do not become negative indices. 0xa7
   // gives index 10 and then 7, hence "a7", in the lower-case form the peer's record uses.
   for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
   }
   return out;
}

/* A reply text with its NUL. */
std::string Z(const char *text)
{
   // Takes a C string, so the text ends at its first NUL and exactly one is put behind it: "ab"
   // becomes three bytes.
   return std::string(text) + std::string(1, '\0');
}

std::string Le32Bytes(uint32_t v)
{
   // Copies the number as it lies in memory, which is little-endian on a little-endian machine: 7
   // becomes 07 00 00 00. Tests build a 64-bit field from two calls, the low half first.
   return std::string(reinterpret_cast<const char *>(&v), 4);
}

/* The guest requests of the record (op codes other than the first ones). */
std::vector<std::string> GuestRequests(const std::vector<std::string> &all)
{
   std::vector<std::string> out;
   for (const std::string &r : all) {
      int op = atoi(FieldOf(r, "op").c_str());
      // 62 is left out wherever it occurs, so a later tools-state query does not count as a guest
      // request either.
      if (op != 174 && op != 50 && op != 83 && op != 151 && op != 62) {
         out.push_back(r);
      }
   }
   return out;
}

TEST_F(Automation, GuestRequestsCarryTheLoginCredentialAndGiveTheirResults)
{
   /* Run program: exit code 7, 9 ms, pid 1234 with response flag 2. */
   std::string reply = Le32Bytes(7) + Le32Bytes(9) + Le32Bytes(0) + Le32Bytes(1234) +
                       Le32Bytes(0) + std::string(8, '\0');
   // An answer has the form op=error:flags:body, with the body in hex. Op 78 succeeds without a
   // body; op 4 gets flag 2 and the 28 bytes built above, in which the pid takes two 32-bit
   // halves.
   StartPeer({"--answer", "78=0:0:", "--answer", "4=0:2:" + Hex(reply)});
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   TarnHandle job = TarnVM_LoginInGuest(vmHandle_, "someone", "pa55", 12, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(vm->liveState->requestCredentialType, TARN_GUEST_CREDENTIAL_NAME_PASSWORD4);
   /* The stored text is the blob under the session key, in base64. */
   ASSERT_NE(vm->liveState->requestCredentials, nullptr);
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   ASSERT_TRUE(Base64_EasyDecode(vm->liveState->requestCredentials, &sealed, &sealedLength));
   uint8_t *blob = nullptr;
   size_t blobLength = 0;
   ASSERT_EQ(CryptoKey_DecryptWithMAC(vm->liveState->sessionKey, CryptoKeyedHash_HMACSHA1(),
                                      sealed, sealedLength, &blob, &blobLength),
             CRYPTO_ERROR_SUCCESS);
   // The blob holds the two lengths without their NULs, 7 and 4, and then both texts with them: 8
   // + 5 = 13 bytes, 21 in all. The explicit 13 is needed because the literal has a NUL in the
   // middle.
   EXPECT_EQ(std::string(reinterpret_cast<char *>(blob), blobLength),
             Le32Bytes(7) + Le32Bytes(4) + std::string("someone\0pa55\0", 13));
   Crypto_FreeSecret(blob, blobLength);
   free(sealed);
   // Noted now, because the logout below drops the stored text, while the recorded requests are
   // compared with its length at the end.
   size_t textLength = strlen(vm->liveState->requestCredentials);

   job = TarnVM_RunProgramInGuest(vmHandle_, "/p", nullptr, 0, 0, nullptr, nullptr);
   int32_t exitCode = -1;
   int32_t elapsed = -1;
   int64_t pid = -1;
   // Properties come as pairs of an id and an address, ended by 0. The call sees bare pointers, so
   // each variable must have its property's width: 64 bits for the pid, 32 for the other two.
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_GUEST_PROGRAM_EXIT_CODE, &exitCode,
                          TARN_PROPERTY_JOB_RESULT_GUEST_PROGRAM_ELAPSED_TIME, &elapsed,
                          TARN_PROPERTY_JOB_RESULT_PROCESS_ID, &pid, 0),
             TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(exitCode, 7);
   EXPECT_EQ(elapsed, 9);
   EXPECT_EQ(pid, 1234);

   /* A marker name sends no text; a logout forgets the credential. */
   job = TarnVM_LogoutFromGuest(vmHandle_, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(vm->liveState->requestCredentialType, 0);
   EXPECT_EQ(vm->liveState->requestCredentials, nullptr);
   job = TarnVM_LoginInGuest(vmHandle_, "__norvane_tarn_guest_user_admin__", nullptr, 0, nullptr,
                             nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   job = TarnVM_LoginInGuest(vmHandle_, "__Norvane_Tarn_Guest_User_Anonymous__", nullptr, 0,
                             nullptr, nullptr);
   // An unsupported kind of login fails through its job and sends nothing, which the count of
   // requests below confirms.
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_LOGIN_TYPE_NOT_SUPPORTED);
   Tarn_ReleaseHandle(job);

   std::vector<std::string> sent;
   ASSERT_TRUE(WaitUntil([&] {
      sent = GuestRequests(Requests());
      return sent.size() >= 3;
   }));
   // Two logins and the program are all that was sent: neither the logout nor the refused
   // anonymous login reached the peer.
   ASSERT_EQ(sent.size(), 3u);
   /* Login: header only, type 7, the text, request flag 8 (options 12). */
   EXPECT_EQ(FieldOf(sent[0], "op"), "78");
   EXPECT_EQ(FieldOf(sent[0], "ctype"), "7");
   EXPECT_EQ(FieldOf(sent[0], "rflags"), "8");
   EXPECT_EQ(FieldOf(sent[0], "body"), "");
   // The credential travels with its closing NUL, hence one more than strlen.
   EXPECT_EQ((size_t)atoi(FieldOf(sent[0], "cred").c_str()), textLength + 1);
   EXPECT_EQ(FieldOf(sent[1], "cred"), FieldOf(sent[0], "cred"));
   /* Run program with no arguments: lengths 2 and 0, "/p", a lone NUL;
    * login option 8 carries over. */
   EXPECT_EQ(FieldOf(sent[1], "op"), "4");
   EXPECT_EQ(FieldOf(sent[1], "ctype"), "7");
   EXPECT_EQ(FieldOf(sent[1], "rflags"), "8");
   // Three numbers and four bytes of text make 16 bytes. The lengths leave out the NULs, which are
   // sent all the same: "/p" with its own, then the one of the empty arguments.
   EXPECT_EQ(FieldOf(sent[1], "body"), Hex(Le32Bytes(0) + Le32Bytes(2) + Le32Bytes(0) +
                                           std::string("/p\0\0", 4)));
   EXPECT_EQ(FieldOf(sent[2], "op"), "78");
   EXPECT_EQ(FieldOf(sent[2], "ctype"), "3");
   EXPECT_EQ(FieldOf(sent[2], "cred"), "0");
}

TEST_F(Automation, GuestRepliesThatDoNotParseAndAListingInThreeReplies)
{
   // Answers for the same op are used up in the order given, so the three for op 79 serve the
   // listing's three requests. Op 4 gets a body of five bytes and op 19 an empty one, both too
   // short for what their calls read.
   StartPeer({"--answer", "4=0:0:0102030405", "--answer", "19=0:0:",
              "--answer",
              "79=0:0:" + Hex(Z("1 <FileInfo><Name>a</Name><FileSize>5</FileSize></FileInfo>")),
              "--answer",
              "79=0:0:" + Hex(Z("1 <FileInfo><Name>b</Name></FileInfo><FileInfo><Name>c</Name>"
                                "</FileInfo>")),
              "--answer", "79=0:0:" + Hex(Z("<FileInfo><Name>d</Name></FileInfo>"))});
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   /* A body shorter than 12 bytes; an exists reply without its byte. */
   TarnHandle job = TarnVM_RunProgramInGuest(vmHandle_, "/p", "x", 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_INVALID_MESSAGE_BODY);
   Tarn_ReleaseHandle(job);
   job = TarnVM_FileExistsInGuest(vmHandle_, "/f", nullptr, nullptr);
   bool exists = true;
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_GUEST_OBJECT_EXISTS, &exists, 0),
             TARN_E_INVALID_MESSAGE_HEADER);
   Tarn_ReleaseHandle(job);

   /* "1 " twice, then the last reply: three requests, one job. */
   job = TarnVM_ListDirectoryInGuest(vmHandle_, "/d", 0, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   // The replies bring one, two and one entries, which end up in a single job as items 0 to 3.
   ASSERT_EQ(TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME), 4);
   std::vector<std::string> names;
   std::vector<int64_t> sizes;
   for (int i = 0; i < 4; i++) {
      char *name = nullptr;
      int64_t size = -1;
      ASSERT_EQ(TarnJob_GetNthProperties(job, i, TARN_PROPERTY_JOB_RESULT_ITEM_NAME, &name,
                                         TARN_PROPERTY_JOB_RESULT_FILE_SIZE, &size, 0),
                TARN_OK);
      names.push_back(name);
      sizes.push_back(size);
      free(name);
   }
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
   // A file without a FileSize element has size 0; the -1 set before the call is replaced.
   EXPECT_EQ(sizes, (std::vector<int64_t>{5, 0, 0, 0}));
   std::vector<std::string> offsets;
   for (const std::string &r : GuestRequests(Requests())) {
      if (FieldOf(r, "op") == "79") {
         // Two hex digits stand for a byte, so this skips the first eight bytes of the body and
         // takes the next eight, the 64-bit offset.
         offsets.push_back(FieldOf(r, "body").substr(16, 16));
      }
   }
   // The offset is the number of entries received so far: 0 at first, 1 after "a", 3 after "b" and
   // "c".
   EXPECT_EQ(offsets, (std::vector<std::string>{Hex(std::string(8, '\0')),
                                                Hex(Le32Bytes(1) + Le32Bytes(0)),
                                                Hex(Le32Bytes(3) + Le32Bytes(0))}));
}

TEST_F(Automation, ToolsThatAreNotInstalledFailAGuestRequestUnsent)
{
   StartPeer({"--tools", "4"});
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   TarnHandle job = TarnVM_DeleteFileInGuest(vmHandle_, "/f", nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_TOOLS_NOT_RUNNING);
   Tarn_ReleaseHandle(job);
   job = TarnVM_RunProgramInGuest(vmHandle_, nullptr, nullptr, 0, 0, nullptr, nullptr);
   // The tools do not run here either, yet the missing path is what is reported: arguments are
   // checked before the tools state.
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_INVALID_ARG);
   Tarn_ReleaseHandle(job);
   job = TarnVM_FileExistsInGuest(vmHandle_, "\xff\xfe", nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_INVALID_UTF8_STRING);
   Tarn_ReleaseHandle(job);
   // All three calls failed on our side, without a request to the peer.
   EXPECT_TRUE(GuestRequests(Requests()).empty());
}

TEST_F(Automation, TheStandInsGuestThroughTheExtendedOperations)
{
   std::string guest = Path("guest");
   mkdir(guest.c_str(), 0755);
   mkdir((guest + "/bin").c_str(), 0755);
   // The script outlives the steps that list and end it. Its text is 10 + 9 = 19 bytes, the size
   // expected from the file information further down.
   testsupport::WriteAll(guest + "/bin/slow.sh", "#!/bin/sh\nsleep 30\n");
   chmod((guest + "/bin/slow.sh").c_str(), 0755);
   StartStandIn("guest.root = " + guest + "\nguest.account.abc = pw1\n" +
                "automation.processChunk = 40\n");
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   TarnHandle job = TarnVM_LoginInGuest(vmHandle_, "abc", "pw1", 0, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);

   job = TarnVM_StartProgramInGuest(vmHandle_, "/bin/slow.sh", nullptr, nullptr, 0, nullptr, 0,
                                    0, nullptr, nullptr);
   int64_t pid = -1;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_PROCESS_ID, &pid, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   // An ASSERT because the pid goes into kill below, where 0 or a negative number would mean a
   // whole group of processes.
   ASSERT_GT(pid, 0);
   /* The listing is longer than one 40-byte packet: it arrives in several. */
   job = TarnVM_ListProcessesInGuestEx(vmHandle_, 1, &pid, 0, 0, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   ASSERT_EQ(TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_PROCESS_ID), 1);
   int64_t listed = 0;
   char *name = nullptr;
   char *owner = nullptr;
   ASSERT_EQ(TarnJob_GetNthProperties(job, 0, TARN_PROPERTY_JOB_RESULT_PROCESS_ID, &listed,
                                      TARN_PROPERTY_JOB_RESULT_ITEM_NAME, &name,
                                      TARN_PROPERTY_JOB_RESULT_PROCESS_OWNER, &owner, 0),
             TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(listed, pid);
   EXPECT_STREQ(name, "slow.sh");
   EXPECT_STREQ(owner, "abc");
   free(name);
   free(owner);
   std::string log = ReadFile(Path("vm/norvane-tqx.log"));
   size_t packets = 0;
   // Counts the logged requests of op 186. The search goes on one character behind each match, so
   // no line is counted twice.
   for (size_t at = log.find("automation: op=186"); at != std::string::npos;
        at = log.find("automation: op=186", at + 1)) {
      packets++;
   }
   EXPECT_GT(packets, 2u);
   job = TarnVM_TerminateProcessInGuest(vmHandle_, (uint64_t)pid, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   // Guest programs are real processes here, so signal 0 can test for this one. It still finds a
   // process that has ended but has not been reaped, so the wait also covers that.
   EXPECT_TRUE(WaitUntil([&] { return kill((pid_t)pid, 0) != 0; }));

   /* A temporary directory, moved, then removed with what it holds. */
   job = TarnVM_CreateTempDirectoryInGuest(vmHandle_, "tmp", "", "", 0, 0, nullptr, nullptr);
   char *made = nullptr;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME, &made, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   ASSERT_NE(made, nullptr);
   // made is the guest's path and begins with a slash, so it can be put straight behind the
   // folder's name.
   testsupport::WriteAll(guest + made + "/inside", "x");
   job = TarnVM_MoveDirectoryInGuest(vmHandle_, made, "/moved", 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   free(made);
   EXPECT_EQ(ReadFile(guest + "/moved/inside"), "x");
   job = TarnVM_DeleteDirectoryInGuestEx(vmHandle_, "/moved", 0, true, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   struct stat st;
   EXPECT_NE(stat((guest + "/moved").c_str(), &st), 0);

   /* A credential handle for one request: a wrong password is refused and
    * the file stays; a handle without an authentication type falls back to
    * the login. */
   testsupport::WriteAll(guest + "/f", "y");
   TarnHandle credential = 0;
   // With an authentication type given, the handle's own name and password are used for the
   // request, though "abc" is logged in with the right one.
   ASSERT_EQ(TarnPropertyList_AllocPropertyList(host_, &credential, TARN_PROPERTY_GUEST_AUTH_TYPE, 1,
                                                   TARN_PROPERTY_GUEST_AUTH_USERNAME, "abc",
                                                   TARN_PROPERTY_GUEST_AUTH_PASSWORD, "nope", 0),
             TARN_OK);
   job = TarnVM_DeleteFileInGuestEx(vmHandle_, "/f", credential, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_GUEST_USER_PERMISSIONS);
   Tarn_ReleaseHandle(job);
   Tarn_ReleaseHandle(credential);
   EXPECT_EQ(ReadFile(guest + "/f"), "y");
   // No type is given, so the name "other" is not used and the request runs under the login of
   // "abc", which may delete the file.
   ASSERT_EQ(TarnPropertyList_AllocPropertyList(host_, &credential, TARN_PROPERTY_GUEST_AUTH_USERNAME,
                                                   "other", 0),
             TARN_OK);
   job = TarnVM_DeleteFileInGuestEx(vmHandle_, "/f", credential, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   Tarn_ReleaseHandle(credential);
   EXPECT_NE(stat((guest + "/f").c_str(), &st), 0);
   /* The extended listing, file information, and what this guest has not. */
   job = TarnVM_ListFilesInGuest(vmHandle_, "/bin", nullptr, 0, 10, 0, nullptr, nullptr);
   char *file = nullptr;
   int32_t perms = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME, &file,
                          TARN_PROPERTY_JOB_RESULT_FILE_UNIX_PERMISSIONS, &perms, 0),
             TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_STREQ(file, "slow.sh");
   // Octal, and equal to the mode set by chmod when the script was made.
   EXPECT_EQ(perms, 0755);
   free(file);
   job = TarnVM_GetFileInfoInGuest(vmHandle_, "/bin/slow.sh", nullptr, nullptr);
   int64_t size = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_FILE_SIZE, &size, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(size, 19);
   ASSERT_EQ(TarnPropertyList_AllocPropertyList(host_, &credential,
                                                TARN_PROPERTY_FILE_ATTRIBUTE_HIDDEN, true, 0),
             TARN_OK);
   job = TarnVM_SetFileAttributesInGuest(vmHandle_, "/bin/slow.sh", 0, credential, nullptr,
                                         nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_RENDIK_OP_NOT_SUPPORTED_ON_GUEST);
   Tarn_ReleaseHandle(job);
   Tarn_ReleaseHandle(credential);
   job = TarnVM_ReadRegistryStringInGuest(vmHandle_, "HKLM\\x", nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_NOT_SUPPORTED);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(ReadFile(Path("vm/norvane-tqx.log")).find("pw1"), std::string::npos);
}

TEST_F(Automation, CredentialOperationsAndToolsTooOldForAnExtendedOperation)
{
   // The two answers for op 190 serve the two acquire calls in turn: the first has both elements,
   // the second lacks the session id.
   StartPeer({"--answer",
              "190=0:0:" + Hex(Z("<token>abc</token><sessionID>42</sessionID>")),
              "--answer", "190=0:0:" + Hex(Z("<token>abc</token>")), "--answer", "18=0:0:"});
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   TarnHandle credential = 0;
   ASSERT_EQ(TarnPropertyList_AllocPropertyList(host_, &credential, TARN_PROPERTY_GUEST_AUTH_TYPE,
                                                2, TARN_PROPERTY_GUEST_AUTH_SESSION_TICKET,
                                                "t-1", 0),
             TARN_OK);
   TarnHandle job = TarnVM_AcquireCredentialsInGuest(vmHandle_, credential, 77, 0, 0, nullptr,
                                                     nullptr);
   char *token = nullptr;
   int64_t session = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_AUTH_SSPI_TOKEN, &token,
                          TARN_PROPERTY_JOB_RESULT_AUTH_SSPI_SESSION_ID, &session, 0),
             TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_STREQ(token, "abc");
   EXPECT_EQ(session, 42);
   free(token);
   /* A token without its session id fails. */
   job = TarnVM_AcquireCredentialsInGuest(vmHandle_, credential, 77, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_FAIL);
   Tarn_ReleaseHandle(job);
   Tarn_ReleaseHandle(credential);
   /* A ticket type without its ticket fails before anything is sent. */
   ASSERT_EQ(TarnPropertyList_AllocPropertyList(host_, &credential, TARN_PROPERTY_GUEST_AUTH_TYPE,
                                                2, 0),
             TARN_OK);
   job = TarnVM_ValidateCredentialsInGuest(vmHandle_, credential, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_FAIL);
   Tarn_ReleaseHandle(job);
   Tarn_ReleaseHandle(credential);
   job = TarnVM_ValidateCredentialsInGuest(vmHandle_, 0, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_INVALID_ARG);
   Tarn_ReleaseHandle(job);

   std::vector<std::string> sent = GuestRequests(Requests());
   // Both acquire calls went out. Neither validation did: one lacked its ticket, the other its
   // credential handle.
   ASSERT_EQ(sent.size(), 2u);
   /* Acquire: the session id as the body, the ticket as type 9. */
   EXPECT_EQ(FieldOf(sent[0], "op"), "190");
   EXPECT_EQ(FieldOf(sent[0], "ctype"), "9");
   // The session id 77 is a 64-bit number in the body, low half first.
   EXPECT_EQ(FieldOf(sent[0], "body"), Hex(Le32Bytes(77) + Le32Bytes(0)));
   peer_.Stop();
   Tarn_ReleaseHandle(vmHandle_);
   CastwellRunPendingFinalReleases();
   // Cleared before the next ASSERT can end the test, since TearDown would otherwise release the
   // old handle again.
   vmHandle_ = 0;

   /* Tools without the capabilities: the extended form fails unsent, the
    * older one goes. */
   StartPeer({"--old-tools", "1", "--answer", "18=0:0:"});
   vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   job = TarnVM_DeleteFileInGuestEx(vmHandle_, "/f", 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_TOOLS_TOO_OLD_FOR_OPERATION);
   Tarn_ReleaseHandle(job);
   job = TarnVM_DeleteFileInGuest(vmHandle_, "/f", nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   sent = GuestRequests(Requests());
   // The one request is op 18, of the older call. The extended call has left no trace in the
   // record.
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(FieldOf(sent[0], "op"), "18");
}

/* The registry requests as the tools read them, a key listing in two
 * replies, and the replies' errors with their context. */
TEST_F(Automation, RegistryRequestsTheirBodiesAndTheirReplies)
{
   // The text breaks off inside the element of key B, so the parts must be joined before they are
   // parsed. The access element for "HKLM\Z" directly follows key A but names another path, so it
   // must not give A an error.
   const std::string part1 = "<key><path>HKLM\\A</path><bit>1</bit><class>c%3C</class>"
                             "<time>77</time></key><access><path>HKLM\\Z</path><err>5</err>"
                             "</access><key><path>HKLM\\B</path>";
   /* B has no access element: the one behind C is C's. */
   const std::string part2 = "<bit>0</bit><time>x</time></key><key><path>HKLM\\C</path></key>"
                             "<access><path>HKLM\\C</path><err>5</err></access>";
   // totalSize covers both parts and one closing NUL. The index 7 and the size of the first part
   // have to come back in the follow-up request, which the comparison at the end checks.
   const std::string first = "<index>7</index><totalSize>" +
                             std::to_string(part1.size() + part2.size() + 1) +
                             "</totalSize><leftToSend>1</leftToSend>" + part1;
   // The three values test three rules: bitness 3 is skipped, the escaped "%3C" in type 2 data
   // becomes "<", and type 4 data keeps its "%00" as it stands.
   const std::string values =
      "<value><path>P</path><name>n</name><bit>3</bit><type>1</type></value>"
      "<value><path>P</path><name>v</name><bit>0</bit><type>2</type><data>x%3Cy</data></value>"
      "<value><path>P</path><name>m</name><bit>1</bit><type>4</type><data>a%00b</data></value>";
   StartPeer({"--answer", "78=0:0:", "--answer", "202=0:0:" + Hex(Z(first.c_str())),
              "--answer", "202=0:0:" + Hex(Z(("<leftToSend>0</leftToSend>" + part2).c_str())),
              "--answer", "205=0:0:" + Hex(Z(values.c_str())), "--answer", "201=0:0:",
              "--answer", "204=0:0:", "--answer", "206=5/2:0:"});
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   TarnHandle job = TarnVM_LoginInGuest(vmHandle_, "someone", "pa55", 0, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);

   /* Refused before anything is sent. */
   const uint8_t badMulti[] = {'a', 0, 0xff, 0};
   const uint8_t goodMulti[] = {'a', 0, 'b', 0, 0};
   // The calls run while the table is being built, so all the jobs exist before the loop looks at
   // the first one. Wait then releases each.
   const struct {
      const char *name;
      TarnHandle job;
      TarnError expected;
   } kRefused[] = {
      {"no path", TarnVM_ListRegKeysInGuest(vmHandle_, nullptr, 0, false, nullptr, 0, 0,
                                            nullptr, nullptr), TARN_E_INVALID_ARG},
      {"bitness 3", TarnVM_ListRegKeysInGuest(vmHandle_, "HKLM", 3, false, nullptr, 0, 0,
                                              nullptr, nullptr), TARN_E_INVALID_ARG},
      {"type 6", TarnVM_SetRegValueInGuest(vmHandle_, "HKLM", 0, "v", 6, 0, nullptr, 0, 0,
                                           nullptr, nullptr), TARN_E_INVALID_ARG},
      {"no data", TarnVM_SetRegValueInGuest(vmHandle_, "HKLM", 0, "v", 3, 2, nullptr, 0, 0,
                                            nullptr, nullptr), TARN_E_INVALID_ARG},
      {"bad multi", TarnVM_SetRegValueInGuest(vmHandle_, "HKLM", 0, "v", 4, 4, badMulti, 0, 0,
                                              nullptr, nullptr), TARN_E_INVALID_UTF8_STRING},
      {"bad string", TarnVM_SetRegValueInGuest(vmHandle_, "HKLM", 0, "v", 2, 2, "\xff", 0, 0,
                                               nullptr, nullptr), TARN_E_INVALID_UTF8_STRING},
      {"bad name", TarnVM_DeleteRegValueInGuest(vmHandle_, "HKLM", 0, "\xfe", 0, 0, nullptr,
                                                nullptr), TARN_E_INVALID_UTF8_STRING},
   };
   for (const auto &c : kRefused) {
      EXPECT_EQ(Wait(c.job), c.expected) << c.name;
   }
   // None of the refused calls has sent anything. An ASSERT, as the list of sent requests at the
   // end depends on it.
   ASSERT_TRUE(GuestRequests(Requests()).size() == 1u);   // the login

   EXPECT_EQ(Wait(TarnVM_CreateRegKeyInGuest(vmHandle_, "HKLM\\K", 1, true, "cls", 0, 0, nullptr,
                                             nullptr)),
             TARN_OK);
   EXPECT_EQ(Wait(TarnVM_SetRegValueInGuest(vmHandle_, "HKLM\\K", 0, "v", 4, sizeof goodMulti,
                                            goodMulti, 0, 0, nullptr, nullptr)),
             TARN_OK);
   /* 51 + 24 + 8 ("HKLM\K") + 2 ("v") + data: 60536 goes, one more does not. */
   std::string big(60536 - 51 - 24 - 7 - 2, 'x');
   // The data has 60536 - 51 - 24 - 7 - 2 = 60452 bytes, where 7 is the path with its NUL and 2
   // the name with its NUL.
   EXPECT_EQ(Wait(TarnVM_SetRegValueInGuest(vmHandle_, "HKLM\\K", 0, "v", 0,
                                            (uint32_t)big.size(), big.data(), 0, 0, nullptr,
                                            nullptr)),
             TARN_OK);
   // 60453 bytes bring the sum to 60537, one over the limit. The call is refused on our side, and
   // so a single "big" request appears in the list below.
   big += 'x';
   EXPECT_EQ(Wait(TarnVM_SetRegValueInGuest(vmHandle_, "HKLM\\K", 0, "v", 0,
                                            (uint32_t)big.size(), big.data(), 0, 0, nullptr,
                                            nullptr)),
             TARN_E_ARGUMENT_TOO_BIG);

   /* The guest's error in the high half, the path and the name as context. */
   job = TarnVM_DeleteRegValueInGuest(vmHandle_, "HKLM\\K", 0, "gone", 0, 0, nullptr, nullptr);
   // The peer's "5/2" arrives as one 64-bit error: 2 * 4294967296 + 5 = 8589934597. The cast comes
   // before the shift, since a shift by 32 needs the wide type.
   EXPECT_EQ(TarnJob_Wait(job, 0), ((TarnError)2 << 32) | 5);
   char *errorPath = nullptr, *errorValue = nullptr;
   // The context hangs on the failed job as its first set of properties, so the job must not be
   // released before it is read.
   ASSERT_EQ(TarnJob_GetNthProperties(job, 0, TARN_PROPERTY_JOB_RESULT_ERROR_REGISTRY_PATH,
                                      &errorPath, TARN_PROPERTY_JOB_RESULT_ERROR_REGISTRY_VALUE,
                                      &errorValue, 0),
             TARN_OK);
   EXPECT_STREQ(errorPath, "HKLM\\K");
   EXPECT_STREQ(errorValue, "gone");
   free(errorPath);
   free(errorValue);
   Tarn_ReleaseHandle(job);

   /* Two replies joined; an access element counts only for its own key. */
   job = TarnVM_ListRegKeysInGuest(vmHandle_, "HKLM", 1, true, "A*", 0, 0, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   // Key B is split between the two replies and still counts once.
   ASSERT_EQ(TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_PATH), 3);
   const struct {
      const char *path;
      int32_t bit;
      const char *cls;
      int64_t time;
      // B has the time "x", which is not a number and gives 0. C names neither bitness, class nor
      // time and gets 0, "" and 0, but its own access element brings guest error 5.
      int64_t guestError;
   } kKeys[] = {{"HKLM\\A", 1, "c<", 77, 0}, {"HKLM\\B", 0, "", 0, 0}, {"HKLM\\C", 0, "", 0, 5}};
   for (int i = 0; i < 3; i++) {
      char *path = nullptr, *cls = nullptr;
      int32_t bit = -1;
      int64_t time = -1, guestError = -1;
      ASSERT_EQ(TarnJob_GetNthProperties(job, i, TARN_PROPERTY_JOB_RESULT_REGISTRY_PATH, &path,
                                         TARN_PROPERTY_JOB_RESULT_REGISTRY_WOW_BITNESS, &bit,
                                         TARN_PROPERTY_JOB_RESULT_REGISTRY_CLASS_TYPE, &cls,
                                         TARN_PROPERTY_JOB_RESULT_REGISTRY_LAST_WRITE_TIME, &time,
                                         TARN_PROPERTY_JOB_RESULT_GUEST_ERROR_CODE, &guestError,
                                         0),
                TARN_OK);
      EXPECT_STREQ(path, kKeys[i].path);
      EXPECT_EQ(bit, kKeys[i].bit);
      EXPECT_STREQ(cls, kKeys[i].cls);
      EXPECT_EQ(time, kKeys[i].time);
      EXPECT_EQ(guestError, kKeys[i].guestError) << kKeys[i].path;
      free(path);
      free(cls);
   }
   Tarn_ReleaseHandle(job);

   /* A value with bitness 3 is skipped; type 4 data comes unchanged. */
   job = TarnVM_ListRegValuesInGuest(vmHandle_, "P", 0, false, nullptr, 0, 0, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   // Three values came and two are left; the one with bitness 3 leaves no empty entry behind.
   ASSERT_EQ(TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_VALUE_NAME), 2);
   const char *kData[] = {"x<y", "a%00b"};
   for (int i = 0; i < 2; i++) {
      char *data = nullptr;
      ASSERT_EQ(TarnJob_GetNthProperties(job, i, TARN_PROPERTY_JOB_RESULT_REGISTRY_VALUE_DATA,
                                         &data, 0),
                TARN_OK);
      EXPECT_STREQ(data, kData[i]);
      free(data);
   }
   Tarn_ReleaseHandle(job);

   std::vector<std::string> sent;
   for (const std::string &r : GuestRequests(Requests())) {
      int op = atoi(FieldOf(r, "op").c_str());
      if (op >= 201 && op <= 206) {
         // A request becomes "op flags body". A body of 200 hex digits or more is shortened to
         // "big", so that the long value does not have to be spelled out.
         sent.push_back(FieldOf(r, "op") + " " + FieldOf(r, "cflags") + " " +
                        (FieldOf(r, "body").size() < 200 ? FieldOf(r, "body") : "big"));
      }
   }
   /* Common flags 4 or 0xc, with the message layer's bit 1. */
   const std::string path = std::string("HKLM\\K") + '\0';
   // Flags 5 are 4 + 1 and 13 are 0xc + 1. In these bodies the lengths include the NUL, 7 for
   // "HKLM\K" and 5 for "HKLM", unlike those of a program start. Literals get explicit lengths so
   // that their NUL is kept.
   EXPECT_EQ(sent, (std::vector<std::string>{
                      "201 5 " + Hex(Le32Bytes(0) + Le32Bytes(7) + Le32Bytes(1) + "\x01" +
                                     Le32Bytes(4) + path + std::string("cls", 4)),
                      "204 5 " + Hex(Le32Bytes(0) + Le32Bytes(7) + Le32Bytes(0) + Le32Bytes(2) +
                                     Le32Bytes(4) + Le32Bytes(5) + path + std::string("v", 2) +
                                     std::string(reinterpret_cast<const char *>(goodMulti), 5)),
                      "204 5 big",
                      "206 5 " + Hex(Le32Bytes(0) + Le32Bytes(7) + Le32Bytes(0) + Le32Bytes(5) +
                                     path + std::string("gone", 5)),
                      "202 13 " + Hex(Le32Bytes(0) + Le32Bytes(0) + Le32Bytes(0) + Le32Bytes(5) +
                                      Le32Bytes(1) + "\x01" + Le32Bytes(3) +
                                      std::string("HKLM", 5) + std::string("A*", 3)),
                      /* The follow-up: index and offset, the path, no pattern. */
                      "202 13 " + Hex(Le32Bytes(0) + Le32Bytes(7) + Le32Bytes((uint32_t)part1.size()) +
                                      Le32Bytes(5) + Le32Bytes(0) + std::string(1, '\0') +
                                      Le32Bytes(0) + std::string("HKLM", 5)),
                      "205 13 " + Hex(Le32Bytes(0) + Le32Bytes(0) + Le32Bytes(0) + Le32Bytes(2) +
                                      Le32Bytes(0) + std::string(1, '\0') + Le32Bytes(0) +
                                      std::string("P", 2)),
                   }));
}

/* The stand-in's guest registry from first key to last, through the API. */
TEST_F(Automation, TheStandInsGuestRegistry)
{
   std::string guest = Path("guest");
   mkdir(guest.c_str(), 0755);
   // The small chunk makes the listing below take several replies, and the denied key is there to
   // give an entry with an error of its own.
   StartStandIn("guest.root = " + guest + "\nguest.account.abc = pw1\n" +
                "automation.registryChunk = 64\n" +
                "guest.registry.denied = HKEY_LOCAL_MACHINE\\Software\\Norvane\\Secret\n");
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   TarnHandle job = TarnVM_LoginInGuest(vmHandle_, "abc", "pw1", 0, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   const std::string software = "HKEY_LOCAL_MACHINE\\Software";
   const std::string norvane = software + "\\Norvane";
   // Parents come before their subkeys, as a key is created one level at a time. "Secret" is made
   // before "Other", against the order expected of the listing.
   for (const std::string &key : {software, norvane, norvane + "\\Secret", norvane + "\\Other"}) {
      ASSERT_EQ(Wait(TarnVM_CreateRegKeyInGuest(vmHandle_, key.c_str(), 0, false, "cls", 0, 0,
                                                nullptr, nullptr)),
                TARN_OK)
         << key;
   }
   EXPECT_EQ(Wait(TarnVM_CreateRegKeyInGuest(vmHandle_, norvane.c_str(), 0, false, nullptr, 0, 0,
                                             nullptr, nullptr)),
             TARN_E_REG_KEY_ALREADY_EXISTS);
   // 14 is the length of "hello <world>" with its NUL. The angle brackets check that the text
   // survives a reply written in elements.
   EXPECT_EQ(Wait(TarnVM_SetRegValueInGuest(vmHandle_, norvane.c_str(), 0, "Greeting", 2, 14,
                                            "hello <world>", 0, 0, nullptr, nullptr)),
             TARN_OK);
   const uint32_t count = 3;
   // Numbers are passed by address like other data, here four bytes of type 1.
   EXPECT_EQ(Wait(TarnVM_SetRegValueInGuest(vmHandle_, norvane.c_str(), 0, "Count", 1, 4, &count,
                                            0, 0, nullptr, nullptr)),
             TARN_OK);

   /* Longer than one 64-byte packet: several replies, one listing. */
   job = TarnVM_ListRegKeysInGuest(vmHandle_, software.c_str(), 0, true, nullptr, 0, 0, nullptr,
                                   nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   std::vector<std::string> keys;
   std::vector<int64_t> errors;
   for (int i = 0; i < TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_PATH); i++) {
      char *path = nullptr;
      int64_t error = -1;
      ASSERT_EQ(TarnJob_GetNthProperties(job, i, TARN_PROPERTY_JOB_RESULT_REGISTRY_PATH, &path,
                                         TARN_PROPERTY_JOB_RESULT_GUEST_ERROR_CODE, &error, 0),
                TARN_OK);
      keys.push_back(path);
      errors.push_back(error);
      free(path);
   }
   Tarn_ReleaseHandle(job);
   // The recursive listing leaves out the key it starts from, has the parent ahead of its subkeys
   // and sorts these by name.
   EXPECT_EQ(keys, (std::vector<std::string>{norvane, norvane + "\\Other", norvane + "\\Secret"}));
   // The denied key is not dropped from the listing: it stays as an entry with guest error 5, and
   // the job as a whole succeeds.
   EXPECT_EQ(errors, (std::vector<int64_t>{0, 0, 5}));
   std::string log = ReadFile(Path("vm/norvane-tqx.log"));
   size_t packets = 0;
   for (size_t at = log.find("automation: op=202"); at != std::string::npos;
        at = log.find("automation: op=202", at + 1)) {
      packets++;
   }
   EXPECT_GT(packets, 2u);

   job = TarnVM_ListRegValuesInGuest(vmHandle_, norvane.c_str(), 0, false, "G*", 0, 0, nullptr,
                                     nullptr);
   char *name = nullptr, *data = nullptr;
   int32_t type = -1;
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   // Two values exist at this point; the pattern "G*" leaves out "Count".
   ASSERT_EQ(TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_VALUE_NAME), 1);
   ASSERT_EQ(TarnJob_GetNthProperties(job, 0, TARN_PROPERTY_JOB_RESULT_REGISTRY_VALUE_NAME, &name,
                                      TARN_PROPERTY_JOB_RESULT_REGISTRY_VALUE_TYPE, &type,
                                      TARN_PROPERTY_JOB_RESULT_REGISTRY_VALUE_DATA, &data, 0),
             TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_STREQ(name, "Greeting");
   EXPECT_EQ(type, 2);
   EXPECT_STREQ(data, "hello <world>");
   free(name);
   free(data);

   EXPECT_EQ(Wait(TarnVM_DeleteRegValueInGuest(vmHandle_, norvane.c_str(), 0, "Count", 0, 0,
                                               nullptr, nullptr)),
             TARN_OK);
   EXPECT_EQ(Wait(TarnVM_DeleteRegValueInGuest(vmHandle_, norvane.c_str(), 0, "Count", 0, 0,
                                               nullptr, nullptr)),
             TARN_E_REG_VALUE_NOT_FOUND);
   // Without the recursive flag a key that has subkeys stays as it is. The next call differs only
   // in that flag and removes the whole branch.
   EXPECT_EQ(Wait(TarnVM_DeleteRegKeyInGuest(vmHandle_, norvane.c_str(), 0, false, 0, 0, nullptr,
                                             nullptr)),
             TARN_E_REG_KEY_HAS_SUBKEYS);
   EXPECT_EQ(Wait(TarnVM_DeleteRegKeyInGuest(vmHandle_, norvane.c_str(), 0, true, 0, 0, nullptr,
                                             nullptr)),
             TARN_OK);
   job = TarnVM_ListRegKeysInGuest(vmHandle_, norvane.c_str(), 0, false, nullptr, 0, 0, nullptr,
                                   nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_REG_KEY_INVALID);
   char *errorPath = nullptr;
   // A failed listing also names the key it failed on, as a property of the job.
   ASSERT_EQ(TarnJob_GetNthProperties(job, 0, TARN_PROPERTY_JOB_RESULT_ERROR_REGISTRY_PATH,
                                      &errorPath, 0),
             TARN_OK);
   EXPECT_EQ(std::string(errorPath), norvane);
   free(errorPath);
   Tarn_ReleaseHandle(job);
}

TEST_F(Automation, RequestsWaitingForTheToolsShareOneStateQuery)
{
   // With tools state 1 a guest call first asks for the state anew. With state 4, as in
   // ToolsThatAreNotInstalledFailAGuestRequestUnsent, it fails at once without a query.
   StartPeer({"--tools", "1"});
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   size_t before = Requests().size();
   /* Both wait on the one query; its answer (still not running) ends both.
    * The VM's lock keeps the answer out until both are waiting. */
   CastwellSDKLockHandleState(CastwellVMHandleState(vm));
   TarnHandle first = TarnVM_FileExistsInGuest(vmHandle_, "/a", nullptr, nullptr);
   TarnHandle second = TarnVM_DirectoryExistsInGuest(vmHandle_, "/b", nullptr, nullptr);
   CastwellSDKUnlockHandleState(CastwellVMHandleState(vm));
   EXPECT_EQ(TarnJob_Wait(first, 0), TARN_E_TOOLS_NOT_RUNNING);
   EXPECT_EQ(TarnJob_Wait(second, 0), TARN_E_TOOLS_NOT_RUNNING);
   Tarn_ReleaseHandle(first);
   Tarn_ReleaseHandle(second);
   /* The stand-in records a request after it answered it. */
   auto queries = [&] {
      std::vector<std::string> all = Requests();
      // before may exceed the size of a record read at a bad moment; the min keeps the start
      // iterator inside the vector.
      return std::count_if(all.begin() + (ptrdiff_t)std::min(before, all.size()), all.end(),
                           [](const std::string &r) { return FieldOf(r, "op") == "62"; });
   };
   EXPECT_TRUE(WaitUntil([&] { return queries() >= 1; }));
   // The wait ends at one query or more; this asserts that there was not a second.
   EXPECT_EQ(queries(), 1);
   // The last record is the query itself, so neither of the two guest requests followed it.
   EXPECT_EQ(FieldOf(Requests().back(), "op"), "62");
}

/* How many requests of op the stand-in has logged. */
size_t StandInCount(const std::string &log, int op)
{
   // The space behind the number keeps op 6 from matching the lines of op 62.
   std::string tag = "automation: op=" + std::to_string(op) + " ";
   size_t n = 0;
   for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
      n++;
   }
   return n;
}

/* A job's string results of property id, in order. */
std::vector<std::string> Strings(TarnHandle job, int32_t id)
{
   std::vector<std::string> out;
   int n = TarnJob_GetNumProperties(job, id);
   for (int i = 0; i < n; i++) {
      char *text = nullptr;
      EXPECT_EQ(TarnJob_GetNthProperties(job, i, id, &text, 0), TARN_OK);
      // A missing text becomes "", since a std::string cannot be made from a null pointer; free
      // accepts null as well.
      out.push_back(text != nullptr ? text : "");
      free(text);
   }
   return out;
}

// Tools that come up two seconds after power-on: calls made before share
// one tools-state query and fail on its answer; a wait made at once ends
// when they run, and the guest's environment, its variables and its file
// systems then answer.
TEST_F(Automation, GuestCallsWaitForToolsThatComeUpLate)
{
   std::string guest = Path("guest");
   mkdir(guest.c_str(), 0755);
   // The tools come up 2000 ms after the start, so the steps up to the two failing calls have to
   // fit into that time.
   StartStandIn("guest.root = " + guest + "\nguest.account.abc = pw1\nguest.tools = 2000\n" +
                "guest.env.PATH = /bin:/usr/bin\nguest.env.HOME = /root\n");
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   int32_t state = 0;
   ASSERT_EQ(TarnPropertyList_GetInteger(&vm->runtimeProperties, TARN_PROPERTY_VM_TOOLS_STATE, 0, &state), TARN_OK);
   // On a very slow machine the tools might be up already; the test then stops here with this
   // message and not in a later comparison that would be harder to read.
   ASSERT_EQ(state, 1) << "the tools came up before the test could ask";
   std::string log = ReadFile(Path("vm/norvane-tqx.log"));
   size_t queries = StandInCount(log, 62);
   // Holding the VM's lock over both calls keeps the query's answer from being handled in between,
   // which could otherwise lead to a second query.
   CastwellSDKLockHandleState(CastwellVMHandleState(vm));
   TarnHandle exists = TarnVM_FileExistsInGuest(vmHandle_, "/a", nullptr, nullptr);
   TarnHandle env = TarnVM_ReadVariable(vmHandle_, 3, "PATH", 0, nullptr, nullptr);
   CastwellSDKUnlockHandleState(CastwellVMHandleState(vm));
   EXPECT_EQ(Wait(exists), TARN_E_TOOLS_NOT_RUNNING);
   EXPECT_EQ(Wait(env), TARN_E_TOOLS_NOT_RUNNING);
   /* The stand-in records a request after it answered it. */
   EXPECT_TRUE(WaitUntil(
      [&] { return StandInCount(ReadFile(Path("vm/norvane-tqx.log")), 62) >= queries + 1; }));
   log = ReadFile(Path("vm/norvane-tqx.log"));
   // One query more than before, although two calls were waiting for its answer.
   EXPECT_EQ(StandInCount(log, 62), queries + 1);
   EXPECT_EQ(StandInCount(log, 88), 0u);

   EXPECT_EQ(Wait(TarnVM_WaitForToolsInGuest(vmHandle_, 30, nullptr, nullptr)), TARN_OK);
   EXPECT_NE(ReadFile(Path("vm/norvane-tqx.log")).find("the guest tools run"), std::string::npos);
   ASSERT_EQ(Wait(TarnVM_LoginInGuest(vmHandle_, "abc", "pw1", 0, nullptr, nullptr)), TARN_OK);
   /* The tools coming up (the VM's event) and the wait's answer ask for
    * the new state once between them; the login went after both. */
   EXPECT_EQ(StandInCount(ReadFile(Path("vm/norvane-tqx.log")), 62), queries + 2);
   TarnHandle job = TarnVM_ReadVariable(vmHandle_, 3, "PATH", 0, nullptr, nullptr);
   char *value = nullptr;
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING, &value, 0), TARN_OK);
   EXPECT_STREQ(value, "/bin:/usr/bin");
   free(value);
   Tarn_ReleaseHandle(job);
   /* A write asks for the VM's host type. */
   vm->hostBackend = CastwellGetHostRecord(host_);
   EXPECT_EQ(Wait(TarnVM_WriteVariable(vmHandle_, 3, "GREETING", "hi", 0, nullptr, nullptr)),
             TARN_OK);
   // Written as kind 3 and read as kind 4: both reach the same variable.
   job = TarnVM_ReadVariable(vmHandle_, 4, "GREETING", 0, nullptr, nullptr);
   value = nullptr;
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING, &value, 0), TARN_OK);
   EXPECT_STREQ(value, "hi");
   free(value);
   Tarn_ReleaseHandle(job);

   job = TarnVM_ListFileSystemsInGuest(vmHandle_, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   EXPECT_EQ(Strings(job, TARN_PROPERTY_JOB_RESULT_FILESYSTEM_NAME),
             std::vector<std::string>{"/"});
   Tarn_ReleaseHandle(job);

   const char *names[] = {"PATH", "HOME"};
   job = TarnVM_ReadEnvironmentVariablesInGuest(vmHandle_, 2, names, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   // The names were asked for as PATH, HOME and come back sorted, so the order of the request does
   // not matter.
   EXPECT_EQ(Strings(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME),
             (std::vector<std::string>{"HOME=/root", "PATH=/bin:/usr/bin"}));
   Tarn_ReleaseHandle(job);
   /* The guest has one environment: what was written is in its listing. */
   job = TarnVM_ReadEnvironmentVariablesInGuest(vmHandle_, 0, nullptr, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   EXPECT_EQ(Strings(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME),
             (std::vector<std::string>{"GREETING=hi", "HOME=/root", "PATH=/bin:/usr/bin"}));
   Tarn_ReleaseHandle(job);
}

// Tools that do not come up within the wait's time-out: the wait fails
// with the VM's time-out error and the next guest call at once, unsent.
TEST_F(Automation, AWaitForToolsThatNeverComeUpTimesOut)
{
   std::string guest = Path("guest");
   mkdir(guest.c_str(), 0755);
   // 3600000 ms are an hour, far beyond the one second that the wait below allows.
   StartStandIn("guest.root = " + guest + "\nguest.account.abc = pw1\nguest.tools = 3600000\n");
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   EXPECT_EQ(Wait(TarnVM_WaitForToolsInGuest(vmHandle_, 1, nullptr, nullptr)),
             TARN_E_TIMEOUT_WAITING_FOR_TOOLS);
   int32_t state = 0;
   EXPECT_EQ(TarnPropertyList_GetInteger(&vm->runtimeProperties, TARN_PROPERTY_VM_TOOLS_STATE, 0, &state), TARN_OK);
   // The timed-out wait has moved the state to 4. Guest calls now fail without asking again, which
   // the unchanged number of queries confirms.
   EXPECT_EQ(state, 4);
   size_t queries = StandInCount(ReadFile(Path("vm/norvane-tqx.log")), 62);
   EXPECT_EQ(Wait(TarnVM_ReadVariable(vmHandle_, 3, "PATH", 0, nullptr, nullptr)),
             TARN_E_TOOLS_NOT_RUNNING);
   EXPECT_EQ(Wait(TarnVM_FileExistsInGuest(vmHandle_, "/a", nullptr, nullptr)),
             TARN_E_TOOLS_NOT_RUNNING);
   std::string log = ReadFile(Path("vm/norvane-tqx.log"));
   EXPECT_EQ(StandInCount(log, 62), queries);
   EXPECT_EQ(StandInCount(log, 88), 0u);
   /* A guest variable is the VM process's: it goes without the tools. */
   EXPECT_EQ(Wait(TarnVM_ReadVariable(vmHandle_, 1, "ip", 0, nullptr, nullptr)), TARN_OK);
}

// A successful wait answer while the tools state is unknown: one
// tools-state query for both waits (none while one is on its way), and
// both end on its event with success, though the query itself failed.
TEST_F(Automation, AWaitAnsweredWhileTheToolsStateIsUnknownEndsOnTheEvent)
{
   // The first answer for op 62 is used up by the open. The second, error 3001, meets the query
   // that the answered waits cause, so their success cannot come from that query.
   StartPeer({"--tools", "1", "--answer", "38=0:0:", "--answer",
              "62=0:0:1000000098000000010000000400000001000000", "--answer", "62=3001:0:"});
   CastwellVM *vm = NewVM();
   ASSERT_EQ(Open(vm), TARN_OK);
   size_t before = Requests().size();
   CastwellSDKLockHandleState(CastwellVMHandleState(vm));
   // Both waits are sent under the lock, so neither answer is handled before the second request is
   // on its way.
   TarnHandle first = TarnVM_WaitForToolsInGuest(vmHandle_, 0, nullptr, nullptr);
   TarnHandle second = TarnVM_WaitForToolsInGuest(vmHandle_, 5, nullptr, nullptr);
   CastwellSDKUnlockHandleState(CastwellVMHandleState(vm));
   EXPECT_EQ(Wait(first), TARN_OK);
   EXPECT_EQ(Wait(second), TARN_OK);
   std::vector<std::string> all = Requests();
   std::vector<std::string> ops;
   for (size_t i = before; i < all.size(); i++) {
      ops.push_back(FieldOf(all[i], "op"));
   }
   // Two waits and a single query: the wait answered second found the query already under way and
   // did not send another.
   EXPECT_EQ(ops, (std::vector<std::string>{"38", "38", "62"}));
   /* The time-out goes as given; 0 stays 0 in the request. */
   EXPECT_EQ(FieldOf(all[before], "body"), "00000000ffffffff");
   int32_t state = 0;
   EXPECT_EQ(TarnPropertyList_GetInteger(&vm->runtimeProperties, TARN_PROPERTY_VM_TOOLS_STATE, 0, &state), TARN_OK);
   // The failed query has not spoiled the state, which the successful wait has set.
   EXPECT_EQ(state, 2);
}

}  // namespace
