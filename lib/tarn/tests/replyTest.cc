// Replies from a scripted VM-process peer over a socket pair.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asyncsocket/asyncsocket.h"
#include "crypto/crypto.h"
#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnReply.h"
#include "tarn/vm/tarnVM.h"
#include "lock/userlock.h"
#include "pollDefault/poll.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchema.h"
#include "tarnTestUtil.h"

namespace {

// Lays out a reply header by hand. The total length is a separate argument so that a test can
// claim a length that differs from the bytes it sends.
std::vector<uint8_t> Response(uint64_t cookie, uint32_t error, uint32_t total,
                              size_t bodyBytes)
{
   // Everything not written below stays zero, including the flags at offset 31 and the body.
   std::vector<uint8_t> m(TARN_MSG_HEADER_SIZE + bodyBytes, 0);
   uint32_t magic = TARN_MSG_MAGIC;
   uint16_t version = TARN_MSG_VERSION;
   uint32_t header = TARN_MSG_HEADER_SIZE;
   uint32_t body = (uint32_t)bodyBytes;
   uint32_t duration = 0xffffffffu;
   // The fields are packed, with some at odd offsets such as 23 and 35, so they are copied with
   // memcpy and not stored through a cast pointer.
   memcpy(&m[0], &magic, 4);
   memcpy(&m[4], &version, 2);
   memcpy(&m[6], &total, 4);
   memcpy(&m[10], &header, 4);
   memcpy(&m[14], &body, 4);
   memcpy(&m[23], &cookie, 8);
   memcpy(&m[35], &duration, 4);
   memcpy(&m[39], &error, 4);
   return m;
}

// Builds a reply whose stated total matches its real size, header plus body.
std::vector<uint8_t> Reply(uint64_t cookie, uint32_t error, size_t bodyBytes = 0)
{
   return Response(cookie, error, (uint32_t)(TARN_MSG_HEADER_SIZE + bodyBytes), bodyBytes);
}

// A start function that sends nothing, so the op stays active until a reply with its cookie
// arrives.
void Waits(CastwellAsyncOp *) {}

// A global because the completion is a plain function with no place for test data. The test reads
// it after waiting for the job.
int32_t percentAtCompletion = -1;

// Reads progress from the reply, then reports to the job.
void ProgressThenGeneric(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   CastwellAsyncOp_ReportProgressFromMessage(op,
                                             static_cast<CastwellVMConnection *>(op->clientData));
   // The percentage is taken before the generic completion finishes the job, so it is stored by
   // the time the waiting test wakes.
   TarnJob_GetPercentDone(job, &percentAtCompletion);
   CastwellAsyncOp_GenericCompletion(err, op, job);
}

// Runs the reply path over a socket pair. One end, fds_[0], is attached to the connection under
// test, and the test plays the VM process by reading and writing fds_[1].
class Replies : public ::testing::Test {
protected:
   void SetUp() override
   {
      tarntest::Init();
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      CastwellSetConnectOptions(0);
      ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 1), TARN_OK);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
      // The socket's callbacks run under the VM handle's lock, the lock
      // the reply path takes anyway.
      vmState_ = CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr, &vmHandle_);
      ASSERT_NE(vmState_, nullptr);
      // Borrowed from the VM handle's state, so it may be used only while that handle lives.
      lock_ = vmState_->lock->lock;
      AsyncSocketPollParams params{};
      params.lock = lock_;
      int error = 0;
      socket_ = AsyncSocket_AttachToFd(fds_[0], &params, &error);
      ASSERT_NE(socket_, nullptr);
      CastwellVMConnection_Init(&cnx_, socket_, vmHandle_);
      // Receiving starts with the lock held, the same lock the socket was given for its callbacks.
      MXUser_AcquireRecLock(lock_);
      ASSERT_EQ(CastwellVMConnection_StartReceiving(&cnx_), 0);
      MXUser_ReleaseRecLock(lock_);
   }
   // Undoes the set-up in order. The socket is closed under its lock and cleared from the
   // connection, the poll thread is stopped, and only then is the connection destroyed. The VM
   // handle goes after these because lock_ belongs to it. Only fds_[1] is closed by hand, as
   // fds_[0] went to the attached socket.
   void TearDown() override
   {
      MXUser_AcquireRecLock(lock_);
      AsyncSocket_Close(socket_);
      cnx_.socket = nullptr;
      MXUser_ReleaseRecLock(lock_);
      CastwellAsyncOp_ShutdownWorkerThread();
      CastwellVMConnection_Destroy(&cnx_);
      close(fds_[1]);
      Tarn_ReleaseHandle(vmHandle_);
      CastwellRunPendingFinalReleases();
      worker_.Restore();
   }

   // The cookie of an active op waiting for its reply, and its job.  The op
   // itself belongs to the poll thread once started.
   uint64_t Waiting(TarnHandle *job, CastwellAsyncOpCompletionFn completion)
   {
      EXPECT_EQ(TarnJob_Create(job), TARN_OK);
      CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(22, Waits, completion, &cnx_, nullptr,
                                                         *job);
      // Read before the start, because afterwards the op may no longer be touched from here.
      uint64_t cookie = op->cookie;
      CastwellAsyncOp_StartAsyncOp(op);
      // A reply sent before the op is active would carry a cookie nobody knows and be dropped, and
      // the job would then never finish.
      EXPECT_TRUE(tarntest::WaitFor(
         [&] { return CastwellAsyncOp_FindAsyncOpByCookie(cookie) != nullptr; }));
      return cookie;
   }

   // Expects a single write to take all the bytes, which suits the small messages of this fixture;
   // the large stream further down uses a loop.
   void Send(const std::vector<uint8_t> &bytes)
   {
      ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
   }

   int fds_[2] = {-1, -1};
   TarnHandle vmHandle_ = 0;
   CastwellHandleState *vmState_ = nullptr;
   MXUserRecLock *lock_ = nullptr;
   AsyncSocket *socket_ = nullptr;
   CastwellVMConnection cnx_{};
   tarntest::SavedWorker worker_;
};

TEST_F(Replies, UnknownCookieIsDroppedAndTheNextHeaderRead)
{
   TarnHandle job = 0;
   uint64_t cookie = Waiting(&job, CastwellAsyncOp_GenericCompletion);
   Send(Reply(cookie + 1000, 0));
   // The job ends with this error and not with the 0 of the stray reply, which shows that the
   // stray one completed nothing and that the stream stayed in step.
   Send(Reply(cookie, TARN_E_VM_NOT_RUNNING, 8));
   EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_E_VM_NOT_RUNNING);
   Tarn_ReleaseHandle(job);
}

TEST_F(Replies, OversizedOrShortTotalLengthIsRefusedBeforeAllocation)
{
   TarnHandle job = 0;
   uint64_t cookie = Waiting(&job, CastwellAsyncOp_GenericCompletion);
   // Were either accepted, its (absent) body would swallow the good reply.
   Send(Response(cookie, 5, TARN_MSG_MAX_MESSAGE + 1, 0));
   // The header is 51 bytes long, so a total of 50 is one byte too short to hold even that.
   Send(Response(cookie, 5, 50, 0));
   Send(Reply(cookie, 0));
   EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_OK);
   Tarn_ReleaseHandle(job);
}

TEST_F(Replies, ProgressIsNotReadPastAShortBody)
{
   struct Case {
      // Progress needs a total at 55 to 62 and a done count at 63 to 70, so the message must reach
      // 71 bytes, a body of 20. With 8 the job keeps its own 40 of 100; with 20 the reply's 50 of
      // 200 gives 25.
      size_t body;
      int32_t expected;
   } cases[] = {{8, 40}, {20, 25}};   // a body of 8 ends at 59: nothing is read
   for (const Case &c : cases) {
      TarnHandle job = 0;
      uint64_t cookie = Waiting(&job, ProgressThenGeneric);
      TarnJob_SetProgressTotal(job, 100);
      TarnJob_SetProgressDone(job, 40);
      std::vector<uint8_t> reply = Reply(cookie, 0, c.body);
      if (c.body >= 20) {
         int64_t total = 200, done = 50;
         // Clears the 40 set above, so the 25 can come only from the reply.
         TarnJob_SetProgressDone(job, 0);
         memcpy(&reply[55], &total, 8);
         memcpy(&reply[63], &done, 8);
      }
      Send(reply);
      EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_OK);
      EXPECT_EQ(percentAtCompletion, c.expected) << c.body;
      Tarn_ReleaseHandle(job);
   }
}

TEST_F(Replies, EncryptedVmRequestsAreSignedAndCounted)
{
   // Exactly 32 characters, the key length passed to the AES-256 key below.
   static const char keyText[] = "K3y-bytes-that-must-stay-secret!";
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), CRYPTO_ERROR_SUCCESS);
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Create(cipher, reinterpret_cast<const uint8_t *>(keyText), 32, &key),
             CRYPTO_ERROR_SUCCESS);
   // The ops refer to this view on the stack, so each job is waited for before the function goes
   // on.
   CastwellVMEngineView vm{};
   vm.handleState = vmState_;
   vm.dataFileKey = key;
   vm.nonce = 0x1122334455667788ull;
   vm.signedRequestCount = 9;
   vm.connection = &cnx_;
   // The capture is attached while no poll thread logs.
   CastwellAsyncOp_ShutdownWorkerThread();
   logtest::Capture capture("tarn");
   tarntest::Attach(capture);
   ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 1), TARN_OK);
   // A request carries the count as it stood before sending, so a start of 9 gives 9, then 10, and
   // leaves 11.
   for (uint32_t expectedCount : {9u, 10u}) {
      TarnHandle job = 0;
      ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
      // The connection argument is null here; the op reaches the socket through the VM view.
      CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
         22, CastwellAsyncOp_SendMsgToTQX, CastwellAsyncOp_GenericCompletion, nullptr, &vm, job);
      uint64_t cookie = op->cookie;
      op->requestMsg = reinterpret_cast<uint8_t *>(
         TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE + 8, 22, cookie, 0, nullptr));
      ASSERT_NE(op->requestMsg, nullptr);
      // The length without signature, 51 + 8 = 59 bytes. Signing adds 44, so 103 bytes arrive at
      // the peer.
      op->requestLength = TARN_MSG_HEADER_SIZE + 8;
      CastwellAsyncOp_StartAsyncOp(op);
      std::vector<uint8_t> got(TARN_MSG_HEADER_SIZE + 8 + 44);
      size_t have = 0;
      // A stream socket may hand over the message in pieces, so reading goes on until the expected
      // size is there.
      while (have < got.size()) {
         ssize_t n = read(fds_[1], got.data() + have, got.size() - have);
         ASSERT_GT(n, 0);
         have += (size_t)n;
      }
      uint32_t total, count;
      memcpy(&total, &got[6], 4);
      // The trailer starts at byte 59 and has the count 8 bytes in, at 67. The total at offset 6
      // must already include the trailer, or the receiver would take those bytes for the next
      // message.
      memcpy(&count, &got[TARN_MSG_HEADER_SIZE + 8 + 8], 4);
      EXPECT_EQ(total, got.size());
      EXPECT_EQ(got[27] & 0x10, 0x10);
      EXPECT_EQ(count, expectedCount);
      // The op is finished only by a reply, so the peer has to answer before the job can be waited
      // for.
      Send(Reply(cookie, 0));
      EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_OK);
      Tarn_ReleaseHandle(job);
   }
   // The poll thread stops logging before the capture is read.
   CastwellAsyncOp_ShutdownWorkerThread();
   EXPECT_EQ(vm.signedRequestCount, 11u);
   EXPECT_TRUE(tarntest::Logged(capture, "Adding authentication data"));
   // The key must not reach the log, neither as text nor as hex digits.
   EXPECT_FALSE(tarntest::Logged(capture, "K3y-bytes"));
   EXPECT_FALSE(tarntest::Logged(capture, "4b33792d"));
   // Started again because the tear-down expects a running worker to stop.
   ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 1), TARN_OK);
   CryptoKey_Free(key);
}

TEST_F(Replies, ASessionSignsUnderWhicheverKeyTheVMHoldsNow)
{
   /* The connection keeps its key's set-up between requests; a key that
    * changes between them, or comes back, still signs each request as the
    * one-shot signature does, byte for byte. */
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), CRYPTO_ERROR_SUCCESS);
   CryptoKey *keys[2] = {nullptr, nullptr};
   ASSERT_EQ(CryptoKey_Generate(cipher, &keys[0]), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoKey_Generate(cipher, &keys[1]), CRYPTO_ERROR_SUCCESS);
   CastwellVMEngineView vm{};
   vm.handleState = vmState_;
   vm.nonce = 0x0102030405060708ull;
   vm.connection = &cnx_;
   // Covers a key used twice running, a change to another key, a return to the first, and a repeat
   // of the second. Kept set-up that was not renewed on a change would give a wrong signature at
   // the third request.
   const int order[] = {0, 0, 1, 0, 1, 1};
   for (int which : order) {
      vm.dataFileKey = keys[which];
      // Taken before the op starts, since sending raises the counter and the expected signature
      // needs the value from before.
      uint32_t count = vm.signedRequestCount;
      TarnHandle job = 0;
      ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
      CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
         22, CastwellAsyncOp_SendMsgToTQX, CastwellAsyncOp_GenericCompletion, nullptr, &vm, job);
      uint64_t cookie = op->cookie;
      TarnMsgRequest *plain = TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE + 5, 22, cookie, 0,
                                                   nullptr);
      ASSERT_NE(plain, nullptr);
      memcpy(reinterpret_cast<uint8_t *>(plain) + TARN_MSG_HEADER_SIZE, "body!", 5);
      uint8_t *expected = nullptr;
      // Makes the reference signature while the request still belongs to the test. The result
      // comes in a buffer of its own, which is freed after the comparison.
      ASSERT_EQ(CastwellAsyncOp_AddAuthDataToRequest(keys[which], vm.nonce, count,
                                                     reinterpret_cast<uint8_t *>(plain),
                                                     &expected),
                TARN_OK);
      // From here the request goes with the op, so the test does not free it.
      op->requestMsg = reinterpret_cast<uint8_t *>(plain);
      op->requestLength = TARN_MSG_HEADER_SIZE + 5;
      CastwellAsyncOp_StartAsyncOp(op);
      std::vector<uint8_t> got(TARN_MSG_HEADER_SIZE + 5 + TARN_MSG_AUTH_TRAILER_SIZE);
      size_t have = 0;
      while (have < got.size()) {
         ssize_t n = read(fds_[1], got.data() + have, got.size() - have);
         ASSERT_GT(n, 0);
         have += (size_t)n;
      }
      // Compares header, body and trailer together, so a wrong total or flag is caught as well as
      // a wrong signature.
      EXPECT_EQ(memcmp(got.data(), expected, got.size()), 0) << "key " << which;
      free(expected);
      Send(Reply(cookie, 0));
      EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_OK);
      Tarn_ReleaseHandle(job);
   }
   // The view began with a count of 0, so six requests leave 6.
   EXPECT_EQ(vm.signedRequestCount, sizeof order / sizeof order[0]);
   CryptoKey_Free(keys[0]);
   CryptoKey_Free(keys[1]);
}

// For a command tracked in the database, the reply alone does not finish the op. The reply's error
// is kept until the command's done node is set, and the job ends with that error.
TEST_F(Replies, TrackedCommandFinishesWhenDoneIsSet)
{
   VmdbDb *db = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   VmdbDeclCtx decl;
   memset(&decl, 0, sizeof decl);
   strcpy(decl.path, "/");
   decl.db = db;
   decl.flags[0] = 1;
   ASSERT_EQ(VmdbSchema_DeclVM(&decl), 0);
   VmdbCtx *vmCtx = nullptr, *peer = nullptr;
   // Two contexts on one database: the first belongs to the VM handle, and the second lets the
   // test act as the other side.
   ASSERT_EQ(Vmdb_AllocCtx(db, &vmCtx), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db, &peer), 0);
   CastwellAsyncOp_SetVmdb(db, nullptr);
   // Allocated with strdup because it is released with free at the end of the test.
   vmState_->vmdbPath = strdup("/vm/#1/");
   vmState_->vmdbCtx = vmCtx;
   CastwellVMEngineView vm{};
   vm.handleState = vmState_;

   TarnHandle job = 0;
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(22, Waits, CastwellAsyncOp_GenericCompletion,
                                                      nullptr, &vm, job);
   uint64_t cookie = op->cookie;
   // Called before the op starts, so the command node already exists when a reply can come in. Its
   // id value is the cookie in decimal.
   ASSERT_TRUE(TarnVMTrackCommandInVmdb(op));
   std::string node = "/vm/#1/tqx/tarn/cmds/##" + std::to_string(cookie) + "/";
   char id[32] = "";
   ASSERT_EQ(Vmdb_Get(peer, (node + "id/").c_str(), id, sizeof id), 0);
   EXPECT_EQ(std::string(id), std::to_string(cookie));
   CastwellAsyncOp_StartAsyncOp(op);
   ASSERT_TRUE(tarntest::WaitFor(
      [&] { return CastwellAsyncOp_FindAsyncOpByCookie(cookie) != nullptr; }));
   std::vector<uint8_t> reply = Reply(cookie, TARN_E_VM_NOT_RUNNING);
   // Goes into the reply's flags at offset 31, which the reply builder leaves at zero.
   uint32_t flags = 0x10;
   memcpy(&reply[31], &flags, 4);
   Send(reply);
   // The op has to be seen as replied to and still active at once. The lock is held for the look
   // because the reply path changes the op under it.
   ASSERT_TRUE(tarntest::WaitFor([&] {
      MXUser_AcquireRecLock(lock_);
      CastwellAsyncOp *o = CastwellAsyncOp_FindAsyncOpByCookie(cookie);
      bool replied = o != nullptr && o->replyReceived;
      MXUser_ReleaseRecLock(lock_);
      return replied;
   }));
   // Starts as true, so the expectation holds only if the call really writes false.
   bool complete = true;
   TarnJob_CheckCompletion(job, &complete);
   EXPECT_FALSE(complete);
   ASSERT_EQ(Vmdb_Set(peer, (node + "done/").c_str(), "1"), 0);
   EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_E_VM_NOT_RUNNING);
   Tarn_ReleaseHandle(job);
   // The command node goes with the op.
   ASSERT_TRUE(tarntest::WaitFor([&] { return Vmdb_Exists(peer, (node + "id/").c_str()) != 0; }));

   // The API's own database is tracked on again, as its start road left it.
   CastwellAsyncOp_SetVmdb(CastwellGetVmdb(), CastwellGetPollObject());
   // Path and context are taken off the handle before the context is freed, because the handle
   // lives on until the tear-down.
   MXUser_AcquireRecLock(lock_);
   free(vmState_->vmdbPath);
   vmState_->vmdbPath = nullptr;
   vmState_->vmdbCtx = nullptr;
   MXUser_ReleaseRecLock(lock_);
   // Both contexts belong to this database, so they are freed before it is released.
   Vmdb_FreeCtx(vmCtx);
   Vmdb_FreeCtx(peer);
   VmdbDb_Release(db);
}

/* The VM of a test whose automation socket is attached as a connect
 * attaches it; its replies are kept by cookie as the completion read them. */
std::map<uint64_t, std::vector<uint8_t>> bodies;

void KeepReply(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   // Reads the VM pointer as an engine view although the test passes a whole CastwellVM, so the
   // engine member has to lie at the start of that type.
   CastwellVMConnection *cnx = static_cast<CastwellVMEngineView *>(op->vm)->connection;
   const uint8_t *m = cnx->currentMessage;
   // Copies the body out because the message buffer belongs to the connection. It must happen
   // before the generic completion, which wakes the test that reads the map.
   bodies[op->cookie].assign(m + TARN_MSG_HEADER_SIZE, m + cnx->currentMessageLength);
   CastwellAsyncOp_GenericCompletion(err, op, job);
}

// Runs when the VM handle is finally released: the socket is closed first, since the connection
// lives inside the memory freed next.
void FreeAttachedVM(void *object)
{
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   TarnVMCloseAutomationSocket(vm);
   free(vm);
}

// Has room for every slot of the VM class, while only the generic ones are filled. It is static
// storage because the handle keeps pointing at it until its final release.
void *attachedOps[CASTWELL_VM_CLASS_SLOT_COUNT];

TEST(AttachedReplies, RepliesThatComeTogetherOrOutgrowTheReadAheadEachReachTheirOp)
{
   tarntest::Init();
   if (!Poll_IsInitialized()) {
      Poll_InitDefault();
   }
   tarntest::SavedWorker worker;
   CastwellSetConnectOptions(0);
   ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 1), TARN_OK);
   TarnHandle vmHandle = 0;
   CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr,
                                                   &vmHandle);
   ASSERT_NE(s, nullptr);
   // Zeroed memory from calloc, matched by the free in FreeAttachedVM.
   CastwellVM *vm = static_cast<CastwellVM *>(calloc(1, sizeof(CastwellVM)));
   vm->engine.handleState = s;
   // The live state points into the object itself, so this VM must not be copied or moved once set
   // up.
   vm->liveState = &vm->ownLiveState;
   vm->engine.connection = &vm->liveState->connection;
   CastwellVMSetPowerState(vm, TARN_POWERSTATE_POWERED_ON | TARN_POWERSTATE_CONNECTED);
   // Copies the generic operations and changes only the destructor, so other handles that share
   // the original table are not affected.
   CastwellHandleOps generic = *s->ops;
   generic.FreeObject = FreeAttachedVM;
   memcpy(attachedOps, &generic, sizeof generic);
   s->ops = reinterpret_cast<const CastwellHandleOps *>(attachedOps);
   s->typeObject = vm;
   int fds[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
   ASSERT_EQ(CastwellVMAttachAutomationSocket(vm, fds[0]), TARN_OK);

   /* Bodies of none, a few bytes, more than the socket reads ahead, and
    * more than the socket pair holds at once; the replies go in reverse
    * order, an unknown cookie among them. */
   const size_t sizes[] = {0, 13, 40000, 300000, 7};
   std::vector<uint64_t> cookies;
   std::vector<TarnHandle> jobs;
   for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
      TarnHandle job = 0;
      ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
      CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(22, Waits, KeepReply, nullptr, vm, job);
      cookies.push_back(op->cookie);
      jobs.push_back(job);
      CastwellAsyncOp_StartAsyncOp(op);
   }
   // All ops must be active before the first byte is written, since a reply to an op not yet
   // active would be dropped.
   for (uint64_t cookie : cookies) {
      ASSERT_TRUE(tarntest::WaitFor(
         [&] { return CastwellAsyncOp_FindAsyncOpByCookie(cookie) != nullptr; }));
   }
   std::vector<uint8_t> stream;
   std::vector<std::vector<uint8_t>> sent(cookies.size());
   // Counts 4 down to 0; the test comes before the decrement takes effect in the body, so the
   // unsigned index does not wrap inside the loop.
   for (size_t k = cookies.size(); k-- > 0;) {
      std::vector<uint8_t> m = Reply(cookies[k], (uint32_t)(k == 1 ? TARN_E_VM_NOT_RUNNING : 0),
                                     sizes[k]);
      for (size_t b = TARN_MSG_HEADER_SIZE; b < m.size(); b++) {
         // The pattern depends on both position and reply, so shifted or swapped bodies do not
         // compare equal. Byte 51 of reply 1 is 357 + 1 = 358, stored as 102.
         m[b] = (uint8_t)(b * 7 + k);
      }
      sent[k].assign(m.begin() + TARN_MSG_HEADER_SIZE, m.end());
      stream.insert(stream.end(), m.begin(), m.end());
      // Puts the unknown cookie right after the 40000-byte reply. Its 3 body bytes must be skipped
      // for reply 1 to be read correctly.
      if (k == 2) {
         std::vector<uint8_t> stray = Reply(cookies.back() + 1000, 0, 3);
         stream.insert(stream.end(), stray.begin(), stray.end());
      }
   }
   // The stream is over 340000 bytes, so a write blocks until the poll thread has read some. A
   // thread of its own leaves the test free to wait on the jobs, and the loop copes with partial
   // writes.
   std::thread writer([&] {
      size_t at = 0;
      while (at < stream.size()) {
         ssize_t n = write(fds[1], stream.data() + at, stream.size() - at);
         if (n <= 0) {
            return;
         }
         at += (size_t)n;
      }
   });
   // Job 0 is answered last because the replies go out in reverse, so when this first wait returns
   // the others have already come through the stream.
   for (size_t k = 0; k < cookies.size(); k++) {
      EXPECT_EQ(TarnJob_Wait(jobs[k], 0),
                (TarnError)(k == 1 ? TARN_E_VM_NOT_RUNNING : TARN_OK)) << k;
      Tarn_ReleaseHandle(jobs[k]);
      // Reply 1 carries an error, yet its body must arrive whole like the rest.
      EXPECT_TRUE(bodies[cookies[k]] == sent[k]) << "reply " << k << " of " << sizes[k];
   }
   // Joined before the descriptor is closed and before stream goes out of scope, as the thread
   // uses both.
   writer.join();
   CastwellAsyncOp_ShutdownWorkerThread();
   // Dropping the handle and running the final releases calls FreeAttachedVM, which closes the
   // VM's end of the pair; the worker is stopped first so no callback is running.
   Tarn_ReleaseHandle(vmHandle);
   CastwellRunPendingFinalReleases();
   close(fds[1]);
   bodies.clear();
}

}  // namespace
