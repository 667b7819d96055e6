/*
 * The tools-state request (62) and its reply over a VM's automation socket,
 * to a peer thread in this process, against a raw ping-pong of the same
 * byte counts over a Unix socket pair between two threads, in the same run,
 * printed as ratios.  The peer does the same in both: it reads one request
 * (header, then the rest its totalLength names) and writes the same reply.
 * Signed: the VM has a data-file key, so every request carries the 44-byte
 * trailer and its HMAC-SHA-256; the signed ping-pongs sign every request
 * too, with a key of the same cipher, on the thread the engine signs on
 * (the caller's in the raw one, the poll thread's in the hand-off one).
 * Goals: within 2x, signed within 2.5x.
 * Against a ping-pong through the same four hand-offs a request makes
 * (caller, poll thread, socket and back): within 1.3x, signed 1.6x.  The
 * hand-off ping-pong over the raw one is printed too, without a goal: the
 * part of the first two ratios that the four wake-ups take by themselves.
 * Each runs 1,000 round trips a round, 21 rounds, the three of a kind in
 * turn, so that a change of the machine's load falls on all three.  Each
 * kind keeps its threads and its socket from its first round to the end,
 * as the engine keeps its poll thread: a round times the round trips
 * alone, never a thread's start or where a new one happens to be placed.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchUtil.h"
#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/vm/tarnVM.h"
#include "tarnMsg/tarnMsg.h"
#include "crypto/crypto.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"

namespace {

/* The stand-in's reply to 62: u32 length, then 152, 4500 and 4540-4568. */
void Put32(std::vector<uint8_t> *v, uint32_t value)
{
   size_t at = v->size();
   v->resize(at + 4);
   memcpy(v->data() + at, &value, 4);
}

std::vector<uint8_t> ToolsReplyBody()
{
   std::vector<uint8_t> list;
   Put32(&list, 152), Put32(&list, 1), Put32(&list, 4), Put32(&list, 2);
   const char version[] = "12.1.0";
   Put32(&list, 4500), Put32(&list, 2), Put32(&list, sizeof version);
   for (char ch : version) {
      list.push_back((uint8_t)ch);
   }
   for (uint32_t id = 4540; id <= 4568; id++) {
      Put32(&list, id), Put32(&list, 3), Put32(&list, 1);
      list.push_back(1);
   }
   std::vector<uint8_t> body;
   Put32(&body, (uint32_t)list.size());
   for (uint8_t b : list) {
      body.push_back(b);
   }
   return body;
}

/* Answers every request on fd with the tools-state reply (its request id
 * copied) until the stream ends. */
void Peer(int fd)
{
   std::vector<uint8_t> body = ToolsReplyBody();
   std::vector<uint8_t> request(70000);
   for (;;) {
      if (!benchutil::ReadFully(fd, request.data(), TARN_MSG_HEADER_SIZE)) {
         break;
      }
      uint32_t total;
      memcpy(&total, request.data() + 6, 4);
      if (total < TARN_MSG_HEADER_SIZE || total > request.size() ||
          !benchutil::ReadFully(fd, request.data() + TARN_MSG_HEADER_SIZE, total - TARN_MSG_HEADER_SIZE)) {
         break;
      }
      size_t size = 0;
      TarnMsgResponse *r = TarnMsg_AllocResponse(
         reinterpret_cast<const TarnMsgRequest *>(request.data()), 0, 0, body.size(),
         body.data(), &size);
      bool ok = benchutil::WriteFully(fd, reinterpret_cast<const uint8_t *>(r), size);
      free(r);
      if (!ok) {
         break;
      }
   }
   close(fd);
}

void FreeVM(void *object)
{
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   TarnVMCloseAutomationSocket(vm);
   CryptoKey_Free(const_cast<CryptoKey *>(vm->engine.dataFileKey));
   free(vm);
}

void *classOps[CASTWELL_VM_CLASS_SLOT_COUNT];

struct Connected {
   TarnHandle handle = 0;
   CastwellVM *vm = nullptr;
   std::thread peer;
};

bool Connect(Connected *c, bool signedRequests)
{
   CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr,
                                                   &c->handle);
   if (s == nullptr) {
      return false;
   }
   CastwellVM *vm = static_cast<CastwellVM *>(calloc(1, sizeof(CastwellVM)));
   vm->engine.handleState = s;
   vm->liveState = &vm->ownLiveState;
   vm->engine.connection = &vm->liveState->connection;
   CastwellVMSetPowerState(vm, TARN_POWERSTATE_POWERED_ON | TARN_POWERSTATE_CONNECTED);
   if (signedRequests) {
      const CryptoCipher *cipher = nullptr;
      CryptoKey *key = nullptr;
      CryptoCipher_FromString("AES-256", &cipher);
      CryptoKey_Generate(cipher, &key);
      vm->engine.dataFileKey = key;
      vm->engine.nonce = 0x1122334455667788ull;
   }
   CastwellHandleOps generic = *s->ops;
   generic.FreeObject = FreeVM;
   memcpy(classOps, &generic, sizeof generic);
   s->ops = reinterpret_cast<const CastwellHandleOps *>(classOps);
   s->typeObject = vm;
   c->vm = vm;
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return false;
   }
   c->peer = std::thread(Peer, pair[1]);
   return CastwellVMAttachAutomationSocket(vm, pair[0]) == TARN_OK;
}

void Disconnect(Connected *c)
{
   Tarn_ReleaseHandle(c->handle);
   CastwellRunPendingFinalReleases();
   if (c->peer.joinable()) {
      c->peer.join();
   }
}

/* One connection for every round of a kind, made by its first round and
 * ended after the last: as the ping-pongs keep their threads, so the rounds
 * time the round trips alone, and the same threads all through. */
Connected *engineConnections[2] = {nullptr, nullptr};
bool engineConnected[2] = {false, false};

Connected *EngineConnection(bool signedRequests)
{
   int kind = signedRequests ? 1 : 0;
   if (engineConnections[kind] == nullptr) {
      engineConnections[kind] = new Connected;
      engineConnected[kind] = Connect(engineConnections[kind], signedRequests);
   }
   return engineConnected[kind] ? engineConnections[kind] : nullptr;
}

void EndEngineConnections()
{
   for (Connected *&c : engineConnections) {
      if (c != nullptr) {
         Disconnect(c);
         delete c;
         c = nullptr;
      }
   }
}

void RunRequests(benchmark::State &state, bool signedRequests)
{
   Connected *c = EngineConnection(signedRequests);
   if (c == nullptr) {
      state.SkipWithError("no connection");
      return;
   }
   for (auto _ : state) {
      TarnHandle job = 0;
      TarnJob_Create(&job);
      CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
         TARN_COMMAND_GET_TOOLS_STATE, CastwellAsyncOp_SendMsgToTQX,
         CastwellAsyncOp_GenericCompletion, nullptr, c->vm, job);
      TarnMsgRequest *req = TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE,
                                                 TARN_COMMAND_GET_TOOLS_STATE, op->cookie, 0,
                                                 nullptr);
      req->common.commonFlags |= 0x40;
      op->requestMsg = reinterpret_cast<uint8_t *>(req);
      op->requestLength = TARN_MSG_HEADER_SIZE;
      CastwellAsyncOp_StartAsyncOp(op);
      TarnError err = TarnJob_Wait(job, 0);
      if (err != TARN_OK) {
         state.SkipWithError("request failed");
         Tarn_ReleaseHandle(job);
         break;
      }
      Tarn_ReleaseHandle(job);
   }
}

void BM_ToolsStateRequest(benchmark::State &state)
{
   RunRequests(state, false);
}

void BM_ToolsStateRequestSigned(benchmark::State &state)
{
   RunRequests(state, true);
}

/* What the engine does to an encrypted VM's request before it sends it:
 * the trailer and its HMAC, the sequence number counted; the signed copy
 * is wiped once sent.  Without a key, the plain request as it is. */
class Signer {
public:
   explicit Signer(bool on)
   {
      if (on) {
         const CryptoCipher *cipher = nullptr;
         CryptoCipher_FromString("AES-256", &cipher);
         CryptoKey_Generate(cipher, &key_);
      }
   }
   ~Signer() { CryptoKey_Free(key_); }
   Signer(const Signer &) = delete;
   Signer &operator=(const Signer &) = delete;

   /* The bytes to send for the plain request; NULL when signing failed. */
   const uint8_t *Sign(const std::vector<uint8_t> &plain)
   {
      Drop();
      if (key_ == nullptr) {
         return plain.data();
      }
      if (CastwellAsyncOp_AddAuthDataToRequest(key_, 0x1122334455667788ull, count_++,
                                               plain.data(), &signed_) != TARN_OK) {
         signed_ = nullptr;
      }
      length_ = plain.size() + TARN_MSG_AUTH_TRAILER_SIZE;
      return signed_;
   }
   size_t Length(const std::vector<uint8_t> &plain) const
   {
      return key_ != nullptr ? plain.size() + TARN_MSG_AUTH_TRAILER_SIZE : plain.size();
   }
   void Drop()
   {
      if (signed_ != nullptr) {
         memset(signed_, 0, length_);
         free(signed_);
         signed_ = nullptr;
      }
   }

private:
   CryptoKey *key_ = nullptr;
   uint8_t *signed_ = nullptr;
   size_t length_ = 0;
   uint32_t count_ = 0;
};

/* The request the engine sends for 62: the header alone. */
std::vector<uint8_t> PlainRequest()
{
   TarnMsgRequest *req = TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE,
                                              TARN_COMMAND_GET_TOOLS_STATE, 1, 0, nullptr);
   req->common.commonFlags |= 0x40;
   std::vector<uint8_t> request(TARN_MSG_HEADER_SIZE);
   memcpy(request.data(), req, TARN_MSG_HEADER_SIZE);
   free(req);
   return request;
}

/* One round trip of the request (signed when the signer has a key) and
 * the reply of 51 + the body. */
bool RoundTrip(int fd, Signer *signer, const std::vector<uint8_t> &request,
               std::vector<uint8_t> *reply)
{
   const uint8_t *bytes = signer->Sign(request);
   bool ok = bytes != nullptr &&
             benchutil::WriteFully(fd, bytes, signer->Length(request)) &&
             benchutil::ReadFully(fd, reply->data(), TARN_MSG_HEADER_SIZE) &&
             benchutil::ReadFully(fd, reply->data() + TARN_MSG_HEADER_SIZE,
                                  reply->size() - TARN_MSG_HEADER_SIZE);
   signer->Drop();
   return ok;
}

/* The same bytes and signing: the request, a reply of 51 + the body; the
 * peer and the socket kept for every round of a kind. */
struct RawSession {
   explicit RawSession(bool signedRequests) : signer(signedRequests) {}
   int fd = -1;
   std::thread peer;
   Signer signer;
   std::vector<uint8_t> request = PlainRequest();
   std::vector<uint8_t> reply =
      std::vector<uint8_t>(TARN_MSG_HEADER_SIZE + ToolsReplyBody().size());
};

RawSession *rawSessions[2] = {nullptr, nullptr};

void RawPingPong(benchmark::State &state, bool signedRequests)
{
   RawSession *&r = rawSessions[signedRequests ? 1 : 0];
   if (r == nullptr) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
         state.SkipWithError("no socket pair");
         return;
      }
      r = new RawSession(signedRequests);
      r->fd = pair[0];
      r->peer = std::thread(Peer, pair[1]);
   }
   for (auto _ : state) {
      if (!RoundTrip(r->fd, &r->signer, r->request, &r->reply)) {
         state.SkipWithError("ping-pong failed");
         break;
      }
   }
}

void EndRawSessions()
{
   for (RawSession *&r : rawSessions) {
      if (r != nullptr) {
         close(r->fd);
         r->peer.join();
         delete r;
         r = nullptr;
      }
   }
}

void BM_RawPingPong(benchmark::State &state)
{
   RawPingPong(state, false);
}

void BM_RawPingPongSigned(benchmark::State &state)
{
   RawPingPong(state, true);
}

/*
 * The same bytes through the hand-offs a request makes: the caller wakes a
 * poll thread (an event descriptor), which writes the request to the socket
 * and reads the reply, then wakes the caller (another): four wake-ups per
 * round trip, as the engine's caller, poll thread and peer have.
 */
struct HandOffSession {
   explicit HandOffSession(bool signedRequests) : signer(signedRequests) {}
   int socket = -1;
   int toPoll = -1;
   int toCaller = -1;
   std::thread peer;
   std::thread poll;
   Signer signer;
   std::vector<uint8_t> request = PlainRequest();
   std::vector<uint8_t> reply =
      std::vector<uint8_t>(TARN_MSG_HEADER_SIZE + ToolsReplyBody().size());
};

HandOffSession *handOffSessions[2] = {nullptr, nullptr};

/* The poll thread of a session: 1 a round trip, 2 the end; it answers 1
 * for done, 2 for failed. */
void HandOffPoll(HandOffSession *h)
{
   for (;;) {
      uint64_t word = 0;
      if (read(h->toPoll, &word, sizeof word) != (ssize_t)sizeof word || word != 1) {
         return;
      }
      uint64_t answer = RoundTrip(h->socket, &h->signer, h->request, &h->reply) ? 1 : 2;
      if (write(h->toCaller, &answer, sizeof answer) != (ssize_t)sizeof answer) {
         return;
      }
   }
}

void HandOffPingPong(benchmark::State &state, bool signedRequests)
{
   HandOffSession *&h = handOffSessions[signedRequests ? 1 : 0];
   if (h == nullptr) {
      int pair[2];
      int toPoll = eventfd(0, EFD_CLOEXEC);
      int toCaller = eventfd(0, EFD_CLOEXEC);
      if (toPoll < 0 || toCaller < 0 ||
          socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
         state.SkipWithError("no socket pair");
         return;
      }
      h = new HandOffSession(signedRequests);
      h->socket = pair[0];
      h->toPoll = toPoll;
      h->toCaller = toCaller;
      h->peer = std::thread(Peer, pair[1]);
      h->poll = std::thread(HandOffPoll, h);
   }
   for (auto _ : state) {
      uint64_t word = 1;
      if (write(h->toPoll, &word, sizeof word) != (ssize_t)sizeof word ||
          read(h->toCaller, &word, sizeof word) != (ssize_t)sizeof word || word != 1) {
         state.SkipWithError("hand-off ping-pong failed");
         break;
      }
   }
}

void EndHandOffSessions()
{
   for (HandOffSession *&h : handOffSessions) {
      if (h == nullptr) {
         continue;
      }
      uint64_t end = 2;
      if (write(h->toPoll, &end, sizeof end) != (ssize_t)sizeof end) {
         perror("eventfd");
      }
      h->poll.join();
      close(h->socket);
      h->peer.join();
      close(h->toPoll);
      close(h->toCaller);
      delete h;
      h = nullptr;
   }
}

void BM_HandOffPingPong(benchmark::State &state)
{
   HandOffPingPong(state, false);
}

void BM_HandOffPingPongSigned(benchmark::State &state)
{
   HandOffPingPong(state, true);
}

/* Rounds of the three, each round in another order, so that a change of
 * the machine's load falls on all of them; the ratios are of the medians. */
constexpr int ROUNDS = 21;
constexpr int64_t ROUND_TRIPS = 1000;

void RegisterRounds(const char *const names[3], void (*const fns[3])(benchmark::State &))
{
   for (int round = 0; round < ROUNDS; round++) {
      for (int k = 0; k < 3; k++) {
         int which = (round + k) % 3;
         std::string name = std::string(names[which]) + "#" + std::to_string(round);
         benchmark::RegisterBenchmark(name.c_str(), fns[which])
            ->Iterations(ROUND_TRIPS)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      }
   }
}

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   /* As every program does before its first request: without it each turn
    * of the engine's poll thread logs its early read of the loop time-out. */
   Preference_InitNoUserFiles();
   CastwellInitHandleTypes();
   Poll_InitDefault();
   if (CastwellAsyncOp_StartWorkerThread(0, 1) != TARN_OK) {
      fprintf(stderr, "no engine\n");
      return 1;
   }
   const char *const plain[3] = {"BM_ToolsStateRequest", "BM_RawPingPong", "BM_HandOffPingPong"};
   void (*const plainFns[3])(benchmark::State &) = {BM_ToolsStateRequest, BM_RawPingPong,
                                                     BM_HandOffPingPong};
   const char *const signedNames[3] = {"BM_ToolsStateRequestSigned", "BM_RawPingPongSigned",
                                       "BM_HandOffPingPongSigned"};
   void (*const signedFns[3])(benchmark::State &) = {
      BM_ToolsStateRequestSigned, BM_RawPingPongSigned, BM_HandOffPingPongSigned};
   RegisterRounds(plain, plainFns);
   RegisterRounds(signedNames, signedFns);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   EndEngineConnections();
   EndRawSessions();
   EndHandOffSessions();
   CastwellAsyncOp_ShutdownWorkerThread();
   auto median = [&](const char *name) {
      return reporter.MedianByPrefix(std::string(name) + "#");
   };
   bool ok = benchutil::TimeReporter::ReportTimes("tools-state request / raw ping-pong (medians)",
                                                  median("BM_ToolsStateRequest"),
                                                  median("BM_RawPingPong"), 2.0);
   ok = benchutil::TimeReporter::ReportTimes(
           "signed tools-state request / raw ping-pong (medians)",
           median("BM_ToolsStateRequestSigned"), median("BM_RawPingPongSigned"), 2.5) &&
        ok;
   ok = benchutil::TimeReporter::ReportTimes(
           "tools-state request / hand-off ping-pong (four wake-ups, medians)",
           median("BM_ToolsStateRequest"), median("BM_HandOffPingPong"), 1.3) &&
        ok;
   ok = benchutil::TimeReporter::ReportTimes(
           "signed tools-state request / hand-off ping-pong (four wake-ups, medians)",
           median("BM_ToolsStateRequestSigned"), median("BM_HandOffPingPongSigned"), 1.6) &&
        ok;
   /* No goal: what the four wake-ups cost by themselves against the raw
    * ping-pong's two, so a reader sees how much of the first two ratios
    * is the hand-offs and how much the engine's own work. */
   for (const char *kind : {"", "Signed"}) {
      std::optional<double> handOff = median((std::string("BM_HandOffPingPong") + kind).c_str());
      std::optional<double> raw = median((std::string("BM_RawPingPong") + kind).c_str());
      if (handOff && raw && *raw > 0) {
         printf("%shand-off ping-pong / raw ping-pong (the four wake-ups alone, medians): %.2fx\n",
                *kind != '\0' ? "signed " : "", *handOff / *raw);
      }
   }
   return ok ? 0 : 1;
}
