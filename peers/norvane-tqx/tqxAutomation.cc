/*
 * The stand-in's automation socket (see tqxAutomation.h).  Everything runs
 * on the poll loop: a new client's descriptor is awaited there
 * (tqxHandoff.h), then one read callback per client on its passed
 * descriptor.
 */
#include "norvane-tqx/tqxAutomation.h"

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <string.h>
#include <sys/random.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tarnMsg/tarnMsg.h"
#include "connect/connect.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "norvane-tqx/tqxAutomationGuest.h"
#include "norvane-tqx/tqxAutomationPower.h"
#include "norvane-tqx/tqxAutomationSnapshot.h"
#include "norvane-tqx/tqxAutomationVM.h"
#include "norvane-tqx/tqxGuest.h"
#include "norvane-tqx/tqxHandoff.h"
#include "norvane-tqx/tqxDispatch.h"
#include "norvane-tqx/tqxFields.h"
#include "norvane-tqx/tqxAutomationHotPlug.h"
#include "pollDefault/poll.h"
#include "dictionary/dictionary.h"
#include "norvane-tqx/norvaneTqxVmdb.h"
#include "vmdb/vmdb.h"

namespace {

// The name is used for listening and for unlinking, and the two must agree or the socket file
// stays behind.
constexpr const char *kListenName = "testAutomation";
constexpr uint32_t kPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
constexpr uint32_t kErrorUnrecognized = 3001;
constexpr uint32_t kErrorAuthentication = 35;
constexpr uint8_t kEventFlag = 0x2;
/* The client tracks the command in the VM's tree: its answer says so and
 * the command's "done" node tells when the work is over. */
constexpr uint32_t kRequestTracked = 0x20;
constexpr uint32_t kResponseDoneInTree = 0x10;
constexpr const char *kVmPath = "/vm/#_TQX/";
/* How long a new client has to pass its descriptor. */
constexpr int kHandoffLimitMs = 5000;
constexpr const char *kHandoffWhat = "automation";

// One attached client. gClients owns it through a unique_ptr, so its address, which is the data of
// its poll callback, stays the same when the vector grows. "in" collects bytes until a whole
// request is there; nonce, counted and lastCount are what TrailerHolds checks a signed request
// against.
struct Client {
   int fd = -1;
   std::vector<uint8_t> in;
   bool nonceGiven = false;
   uint64_t nonce = 0;
   bool counted = false;
   uint32_t lastCount = 0;
   /* The session key handed out (83): guest credentials come under it. */
   CryptoKey *sessionKey = nullptr;
   uint64_t serial = 0;
};

// Serials are not reused, so a late guest answer cannot reach a newer client that happens to have
// the address or descriptor of a closed one.
uint64_t gNextSerial = 1;

CnxListener gListener = {-1, nullptr};
// Null when the configuration has no data-file key. Once it is set, Serve refuses each request
// whose trailer does not hold.
CryptoKey *gDataFileKey = nullptr;
std::map<std::string, std::string> gKnobs;
std::vector<std::unique_ptr<Client>> gClients;
/* The VM went off or suspended: every client is closed, nothing more is
 * served. */
bool gEnded = false;

std::string Knob(const char *name, const char *fallback)
{
   auto it = gKnobs.find(name);
   return it != gKnobs.end() ? it->second : fallback;
}

// Copies instead of casting, because the header's fields lie at odd offsets such as 23 and 27. The
// bytes are taken in the host's order, which has to be little-endian.
uint32_t Le32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

uint64_t Le64(const uint8_t *p)
{
   uint64_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

void Put32(std::vector<uint8_t> *out, uint32_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 4);
}

// Appends one property: id, type and length of four bytes each, then the value. The types used
// here are 1 for a 32-bit integer, 2 for a string with its NUL and 3 for a single byte.
// PutInt(129, 8) thus gives 16 bytes: 129, 1, 4, 8.
void PutProp(std::vector<uint8_t> *out, int32_t id, int32_t type, const void *value,
             size_t length)
{
   Put32(out, (uint32_t)id);
   Put32(out, (uint32_t)type);
   Put32(out, (uint32_t)length);
   const uint8_t *p = static_cast<const uint8_t *>(value);
   out->insert(out->end(), p, p + length);
}

void PutInt(std::vector<uint8_t> *out, int32_t id, int32_t value)
{
   PutProp(out, id, 1, &value, sizeof value);
}

// The prefix is the list's size in bytes, not the number of its properties; an empty list becomes
// four zero bytes.
void PutList(std::vector<uint8_t> *body, const std::vector<uint8_t> &list)
{
   Put32(body, (uint32_t)list.size());
   body->insert(body->end(), list.begin(), list.end());
}

/* The tools as the guest reports them (2, 1 within guest.tools's delay, 4
 * never); the socket answers for a powered-on VM, so its guest runs. */
int32_t ToolsState()
{
   TqxGuest_PowerOn();
   return TqxGuest_ToolsState();
}

constexpr uint32_t kEventToolsState = 9;

// Looks at all n bytes and collects the differences, so the time taken does not tell how many
// leading bytes of a MAC were right.
bool SameConstantTime(const uint8_t *a, const uint8_t *b, size_t n)
{
   uint8_t diff = 0;
   for (size_t i = 0; i < n; i++) {
      diff |= (uint8_t)(a[i] ^ b[i]);
   }
   return diff == 0;
}

void CloseClient(Client *c);

// The client descriptors are non-blocking, so a full socket buffer shows as EAGAIN and is waited
// out, up to 5 s for each stall. MSG_NOSIGNAL turns a closed peer into an error return instead of
// a SIGPIPE that would end the process.
bool SendAll(int fd, const uint8_t *bytes, size_t length)
{
   size_t done = 0;
   while (done < length) {
      ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 && errno == EAGAIN) {
         struct pollfd p = {fd, POLLOUT, 0};
         if (poll(&p, 1, 5000) <= 0) {
            return false;
         }
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += (size_t)n;
   }
   return true;
}

void MarkDone(uint64_t cookie);

// Reads only the request's header, never its body, which is why ServeGuest can answer later from a
// saved copy of the header. A false return means that the answer did not go out.
bool Answer(Client *c, const uint8_t *request, uint32_t error, const std::vector<uint8_t> &body,
            uint32_t responseFlags = 0)
{
   bool tracked = (Le32(request + 27) & kRequestTracked) != 0;
   if (tracked) {
      responseFlags |= kResponseDoneInTree;
   }
   size_t size = 0;
   TarnMsgResponse *r = TarnMsg_AllocResponse(reinterpret_cast<const TarnMsgRequest *>(request),
                                              error, 0, body.size(), body.data(), &size);
   if (r == nullptr) {
      return false;
   }
   r->responseFlags |= responseFlags;
   bool ok = SendAll(c->fd, reinterpret_cast<const uint8_t *>(r), size);
   // An answer may carry a nonce or a session key, so the buffer is cleared before it is freed.
   memset(r, 0, size);
   free(r);
   // Comes after the send, so "done" is not written ahead of the answer it belongs to. It also
   // happens when the send failed, as the work itself is over.
   if (tracked) {
      MarkDone(Le64(request + 35));
   }
   return ok;
}

/* ---- "done" of tracked commands ---- */

VmdbCtx *gDoneCtx = nullptr;
std::vector<uint64_t> gDonePending;

// Called directly by MarkDone or later by its timer, with the cookie itself in the data pointer.
// In the direct case the pending list has no entry and the loop finds nothing.
void WriteDone(void *data)
{
   uint64_t cookie = (uint64_t)(uintptr_t)data;
   for (auto it = gDonePending.begin(); it != gDonePending.end(); ++it) {
      if (*it == cookie) {
         gDonePending.erase(it);
         break;
      }
   }
   VmdbDb *db = TqxVmdb_Database();
   // The context is made at the first use and kept, since the tree database may not exist when the
   // automation side starts. A failed attempt is tried again with the next cookie.
   if (gDoneCtx == nullptr && (db == nullptr || Vmdb_AllocCtx(db, &gDoneCtx) < 0)) {
      gDoneCtx = nullptr;
      Log("automation: cannot write done of cookie %llu: no tree\n", (unsigned long long)cookie);
      return;
   }
   // Cookie 7 gives "/vm/#_TQX/tqx/tarn/cmds/##7/done".
   std::string path = std::string(kVmPath) + "tqx/tarn/cmds/##" + std::to_string(cookie) + "/done";
   /* The line goes first, so that a client that saw "done" finds it. */
   Log("automation: cookie %llu done\n", (unsigned long long)cookie);
   int rc = Vmdb_SetBool(gDoneCtx, path.c_str(), true);
   if (rc < 0) {
      Log("automation: cannot write %s: %s\n", path.c_str(), Vmdb_Err2String(rc));
   }
}

/* The knob "automation.doneDelayMs": how long after its answer a tracked
 * command is marked done (0 at once, negative never, as a VM process that
 * dies in the middle). */
void MarkDone(uint64_t cookie)
{
   long delay = atol(Knob("automation.doneDelayMs", "0").c_str());
   Log("automation: cookie %llu tracked, done in %ld ms\n", (unsigned long long)cookie, delay);
   if (delay < 0) {
      return;
   }
   if (delay == 0) {
      WriteDone((void *)(uintptr_t)cookie);
      return;
   }
   // Remembered so that TqxAutomation_Exit can remove the timer; WriteDone takes the entry out
   // again.
   gDonePending.push_back(cookie);
   // The timer takes microseconds, so a delay of 250 ms becomes 250000. The removal in
   // TqxAutomation_Exit has to name the same flags, function, data and kind.
   Poll_Callback(POLL_CS_MAIN, 0, WriteDone, (void *)(uintptr_t)cookie, POLL_REALTIME,
                 (intptr_t)delay * 1000, nullptr);
}

/* An event: a reply with no request behind it (id 0) and the event flag. */
bool SendEvent(Client *c, const std::vector<uint8_t> &body)
{
   TarnMsgRequest none;
   memset(&none, 0, sizeof none);
   size_t size = 0;
   TarnMsgResponse *r = TarnMsg_AllocResponse(&none, 0, 0, body.size(), body.data(), &size);
   if (r == nullptr) {
      return false;
   }
   // This flag lets the client tell an event from a reply. Events bypass Answer, so they are never
   // tracked.
   r->common.commonFlags |= kEventFlag;
   bool ok = SendAll(c->fd, reinterpret_cast<const uint8_t *>(r), size);
   free(r);
   return ok;
}

/* Guest-tools requests; their answer may come later (a program's end), to
 * the client of that serial if it is still there. */
bool ServeGuest(Client *c, uint32_t op, const uint8_t *m, uint32_t total)
{
   // The callback keeps copies of the header and the serial, not the Client or the message,
   // because both may be gone when a guest program ends. If no client has that serial any more,
   // the answer is dropped.
   std::vector<uint8_t> header(m, m + TARN_MSG_HEADER_SIZE);
   uint64_t serial = c->serial;
   return TqxAutomationGuest_Serve(
      op, m, total, c->sessionKey,
      [header, serial](uint32_t error, uint32_t responseFlags, const std::vector<uint8_t> &body) {
         for (const auto &client : gClients) {
            if (client->serial == serial && client->fd >= 0) {
               if (!Answer(client.get(), header.data(), error, body, responseFlags)) {
                  Log("automation: a guest reply could not be sent\n");
               }
               return;
            }
         }
      });
}

/* The trailer of a request to an encrypted VM. */
bool TrailerHolds(Client *c, const uint8_t *m, uint32_t total)
{
   // The sum is done in 64 bits: the two lengths come from the client, and in 32 bits large ones
   // could wrap round to a small total and pass.
   if ((Le32(m + 27) & TARN_MSG_REQUEST_AUTHENTICATED) == 0 ||
       total < TARN_MSG_HEADER_SIZE + TARN_MSG_AUTH_TRAILER_SIZE ||
       (uint64_t)TARN_MSG_HEADER_SIZE + Le32(m + 14) + Le32(m + 18) + TARN_MSG_AUTH_TRAILER_SIZE >
          total) {
      return false;
   }
   const uint8_t *trailer = m + total - TARN_MSG_AUTH_TRAILER_SIZE;
   uint64_t nonce = Le64(trailer);
   uint32_t count = Le32(trailer + 8);
   // Until a client has been given a nonce by request 174 it signs with 0, so the request for the
   // nonce can itself be signed.
   uint64_t expected = c->nonceGiven ? c->nonce : 0;
   bool ok = nonce == expected;
   // The first count may be any value, later ones must grow: after 5, another 5 is refused and 6
   // or 9 is accepted. This stops a recorded request from being replayed.
   ok = ok && (!c->counted || count > c->lastCount);
   const uint8_t *key = nullptr;
   size_t keyLength = 0;
   CryptoKey_GetKeyData(gDataFileKey, &key, &keyLength);
   uint8_t mac[32];
   // Covers all but the last 32 bytes, so the nonce and the count are protected together with the
   // request.
   if (CryptoKeyedHash_Compute(CryptoKeyedHash_HMACSHA256(), key, keyLength, m, total - 32, mac,
                               sizeof mac) != CRYPTO_ERROR_SUCCESS) {
      ok = false;
   }
   // The comparison stands on the left of && so that it is done even when the nonce or the count
   // was already wrong.
   ok = SameConstantTime(mac, trailer + 12, sizeof mac) && ok;
   memset(mac, 0, sizeof mac);
   // Only a request that passed every check moves the count; a refused one leaves the state as it
   // was.
   if (ok) {
      c->counted = true;
      c->lastCount = count;
   }
   return ok;
}

// Answers one complete request. False makes ClientReadable close the client. After a request that
// ends the VM it returns true with gEnded set, and c has been freed by then.
bool Serve(Client *c, const uint8_t *m, uint32_t total)
{
   TqxDispatch_Stale();
   uint32_t op = Le32(m + 23);
   bool isSigned = (Le32(m + 27) & TARN_MSG_REQUEST_AUTHENTICATED) != 0;
   std::string extra;
   int64_t options = TqxAutomationPower_Options(op, m, total, &extra);
   if (options >= 0) {
      Log("automation: op=%u flags=0x%x signed=%d%s options=0x%x\n", (unsigned)op,
          (unsigned)m[22], isSigned ? 1 : 0, extra.c_str(), (unsigned)options);
   } else {
      Log("automation: op=%u flags=0x%x signed=%d\n", (unsigned)op, (unsigned)m[22],
          isSigned ? 1 : 0);
   }
   Log("automation: request %u requestFlags=0x%x\n", (unsigned)op, (unsigned)Le32(m + 27));
   std::vector<uint8_t> body;
   // Stands before the switch, so no request of an encrypted VM takes effect unsigned. The refusal
   // is an answer, and the connection stays open unless sending it fails.
   if (gDataFileKey != nullptr && !TrailerHolds(c, m, total)) {
      Log("automation: op=%u refused: its authentication does not hold\n", (unsigned)op);
      return Answer(c, m, kErrorAuthentication, body);
   }
   std::vector<uint8_t> list;
   switch (op) {
   case 174: {
      uint64_t nonce = 0;
      // Zero is what TrailerHolds expects when no nonce was given, so a random zero is drawn
      // again.
      while (nonce == 0) {
         if (getrandom(&nonce, sizeof nonce, 0) != (ssize_t)sizeof nonce) {
            return false;
         }
      }
      c->nonce = nonce;
      c->nonceGiven = true;
      body.resize(8);
      memcpy(body.data(), &nonce, sizeof nonce);
      bool ok = Answer(c, m, 0, body);
      memset(body.data(), 0, body.size());
      return ok;
   }
   case 50:
      PutInt(&list, 129, 8);
      PutInt(&list, 152, ToolsState());
      PutInt(&list, 4502, Knob("guest.windows", "0") == "1" ? 2 : 1);
      // Property 258 is present only while the VM is paused; otherwise it is left out rather than
      // sent as zero.
      if (TqxAutomationVM_IsPaused()) {
         uint8_t yes = 1;
         PutProp(&list, 258, 3, &yes, 1);
      }
      PutList(&body, list);
      return Answer(c, m, 0, body);
   case 83: {
      const CryptoCipher *cipher = nullptr;
      CryptoKey *key = nullptr;
      char *text = nullptr;
      size_t length = 0;
      if (CryptoCipher_FromString("AES-256", &cipher) != CRYPTO_ERROR_SUCCESS ||
          CryptoKey_Generate(cipher, &key) != CRYPTO_ERROR_SUCCESS ||
          CryptoKey_Export(key, nullptr, &text, &length) != CRYPTO_ERROR_SUCCESS) {
         CryptoKey_Free(key);
         return Answer(c, m, 1, body);
      }
      // The old session key is freed only once the new one is complete, so a failure above leaves
      // the client with the key it had.
      CryptoKey_Free(c->sessionKey);
      c->sessionKey = key;
      // The reply is eight zero bytes, the length of the exported key text, the number 1, and the
      // text itself without a NUL.
      body.assign(8, 0);
      Put32(&body, (uint32_t)length);
      Put32(&body, 1);
      body.insert(body.end(), text, text + length);
      Crypto_FreeSecret(text, length);
      bool ok = Answer(c, m, 0, body);
      // The body holds the session key in readable form, so it is cleared after sending, as the
      // exported text was before.
      memset(body.data(), 0, body.size());
      return ok;
   }
   case 151:
      PutList(&body, list);
      return Answer(c, m, 0, body);
   case 62: {
      PutInt(&list, 152, ToolsState());
      // The version is empty unless the tools run (state 2). The size + 1 sends the NUL too:
      // "12.1.0" takes 7 bytes, an empty version 1.
      std::string version = ToolsState() == 2 ? Knob("automation.toolsVersion", "12.1.0") : "";
      PutProp(&list, 4500, 2, version.c_str(), version.size() + 1);
      // Both ends are included, which makes 29 properties, each of them set to 1.
      for (int32_t id = 4540; id <= 4568; id++) {
         uint8_t yes = 1;
         PutProp(&list, id, 3, &yes, 1);
      }
      PutList(&body, list);
      return Answer(c, m, 0, body);
   }
   default: {
      // The handlers are asked in turn until one takes the request. The guest's comes first and
      // differs from the rest: it sends the answer itself through its callback, while the others
      // fill in error and body for Serve to send.
      if (ServeGuest(c, op, m, total)) {
         return true;
      }
      uint32_t error = 0;
      bool end = false;
      std::vector<uint8_t> event;
      /* What a request changed shows in the tree before its answer goes. */
      if (TqxAutomationVM_Serve(op, m, total, &error, &body, &event)) {
         TqxFields_WriteAll();
         // The event follows only after the answer went out, and goes only to the client that made
         // the request.
         return Answer(c, m, error, body) && (event.empty() || SendEvent(c, event));
      }
      if (TqxAutomationHotPlug_Serve(op, m, total, &error, &body)) {
         TqxFields_WriteAll();
         return Answer(c, m, error, body);
      }
      // The snapshot handler is asked only if the power handler did not take the request; if
      // neither did, the client gets kErrorUnrecognized.
      if (!TqxAutomationPower_Serve(op, m, total, &error, &body, &end) &&
          !TqxAutomationSnapshot_Serve(op, m, total, &error, &body)) {
         return Answer(c, m, kErrorUnrecognized, body);
      }
      // Sent before anything is closed, so the client that ended the VM still gets its answer.
      bool ok = Answer(c, m, error, body);
      if (end) {
         /* The VM is gone: its connections close and the process ends. */
         Log("automation: the VM is %s; closing\n", op == 1 ? "off" : "suspended");
         // Set before the clients are closed: ClientReadable looks at it to learn that its client
         // no longer exists, and Attach and ListenerReadable turn newcomers away by it.
         gEnded = true;
         TqxHandoff_DropAll(kHandoffWhat);
         // CloseClient takes the client out of gClients, so this loop ends. It closes c as well,
         // which must not be used after it.
         while (!gClients.empty()) {
            CloseClient(gClients.back().get());
         }
         TqxDispatch_End();
         return true;
      }
      return ok;
   }
   }
}

// First empties the socket into the client's buffer, then serves each complete request found
// there. One read may bring several requests or only a part of one; a part stays in the buffer
// until more arrives.
void ClientReadable(void *data)
{
   Client *c = static_cast<Client *>(data);
   uint8_t buffer[65536];
   for (;;) {
      ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 && errno == EAGAIN) {
         break;
      }
      if (n <= 0) {
         Log("automation: client closed\n");
         CloseClient(c);
         return;
      }
      c->in.insert(c->in.end(), buffer, buffer + n);
   }
   while (c->in.size() >= TARN_MSG_COMMON_SIZE) {
      uint32_t total = Le32(c->in.data() + 6);
      // A failed check may just mean that too few bytes are there. The client is closed only if
      // the whole header has come or the stated total is already out of range; otherwise the loop
      // waits for more.
      if (TarnMsg_ValidateRequest(c->in.data(), c->in.size()) != TARN_OK ||
          total > TARN_MSG_MAX_REQUEST + TARN_MSG_AUTH_TRAILER_SIZE) {
         if (c->in.size() >= TARN_MSG_HEADER_SIZE || total < TARN_MSG_HEADER_SIZE ||
             total > TARN_MSG_MAX_REQUEST + TARN_MSG_AUTH_TRAILER_SIZE) {
            Log("automation: malformed request; client closed\n");
            CloseClient(c);
            return;
         }
         break;
      }
      if (c->in.size() < total) {
         break;
      }
      // The request is copied out and removed from the buffer before it is served, since Serve may
      // free the client and its buffer with it.
      std::vector<uint8_t> message(c->in.begin(), c->in.begin() + total);
      c->in.erase(c->in.begin(), c->in.begin() + total);
      bool ok = Serve(c, message.data(), total);
      memset(message.data(), 0, message.size());
      // Has to come before the look at ok and before the loop condition, as both would go on to
      // use c.
      if (gEnded) {
         return;   /* c is gone with the others */
      }
      if (!ok) {
         CloseClient(c);
         return;
      }
   }
}

// Frees the client: erasing it from gClients deletes the object, so the caller must not touch c
// afterwards. The poll callback goes before the descriptor is closed, so the loop neither watches
// a reused number nor calls with a dead pointer.
void CloseClient(Client *c)
{
   Poll_CallbackRemove(POLL_CS_MAIN, kPollFlags, ClientReadable, c, POLL_DEVICE);
   close(c->fd);
   c->fd = -1;
   CryptoKey_Free(c->sessionKey);
   c->sessionKey = nullptr;
   for (auto it = gClients.begin(); it != gClients.end(); ++it) {
      if (it->get() == c) {
         gClients.erase(it);
         break;
      }
   }
}

/* A passed descriptor: the client is served on it. */
void Attach(int passed)
{
   // The VM may have ended while the descriptor was on its way; it belongs to this function and is
   // closed then.
   if (gEnded) {
      close(passed);
      return;
   }
   int flags = fcntl(passed, F_GETFL);
   // ClientReadable reads until EAGAIN; on a blocking descriptor its last recv would hold up the
   // whole poll loop.
   fcntl(passed, F_SETFL, flags | O_NONBLOCK);
   auto client = std::make_unique<Client>();
   client->serial = gNextSerial++;
   client->fd = passed;
   Client *c = client.get();
   gClients.push_back(std::move(client));
   Log("automation: client attached\n");
   Poll_Callback(POLL_CS_MAIN, kPollFlags, ClientReadable, c, POLL_DEVICE, passed, nullptr);
}

void ListenerReadable(void *)
{
   CnxConnection *cnx = Cnx_NewConnection();
   if (cnx == nullptr) {
      return;
   }
   if (!Cnx_Accept(&gListener, cnx)) {
      Cnx_FreeConnection(cnx);
      return;
   }
   int fd = Cnx_GetFd(cnx, true);
   Cnx_FreeConnection(cnx);
   // Even after the end a connection is accepted and then closed: left in the queue, it would keep
   // the listener readable and this callback firing.
   if (gEnded) {
      close(fd);
      return;
   }
   TqxHandoff_Await(fd, kHandoffLimitMs, kHandoffWhat, Attach);
}

}  // namespace

// Fails only when the configuration has a data-file key that cannot be imported, since signed
// requests could not be checked then. Without a key, requests are served unsigned.
bool TqxAutomation_Init(ZestroOffline *offline, const std::map<std::string, std::string> &knobs,
                        std::string *message)
{
   gKnobs = knobs;
   TqxAutomationVM_Init(offline, knobs);
   TqxAutomationGuest_Init(knobs);
   /* Delayed tools coming up: every client hears it (event 9), then the
    * waits for them end. */
   TqxGuest_OnToolsUp([] {
      std::vector<uint8_t> event;
      Put32(&event, kEventToolsState);
      Put32(&event, 0);
      // A failed send is only logged here: CloseClient would erase from the vector this loop is
      // walking.
      for (const auto &client : gClients) {
         if (client->fd >= 0 && !SendEvent(client.get(), event)) {
            Log("automation: a tools-state event could not be sent\n");
         }
      }
   });
   TqxAutomationHotPlug_Init(knobs);
   Dictionary *dict = offline != nullptr ? ZestroOffline_CopyDict(offline) : nullptr;
   if (dict != nullptr) {
      char *text = Dictionary_GetStringEncrypted(dict, nullptr, "dataFileKey");
      if (text != nullptr) {
         size_t length = strlen(text);
         CryptoError err = CryptoKey_Import(text, length, nullptr, &gDataFileKey);
         // The key's text is cleared right after the import, before its result is looked at, so it
         // is wiped on failure too.
         memset(text, 0, length);
         free(text);
         if (err != CRYPTO_ERROR_SUCCESS) {
            Dictionary_Free(dict);
            *message = "The data-file key of the configuration cannot be read";
            return false;
         }
      }
      Dictionary_Free(dict);
   }
   /* Without its listener the process still serves its tree; a client
    * that asks for automation then finds nobody, as with a VM that has
    * none, and the log says why. */
   if (!Cnx_PrepareToListen(kListenName, &gListener)) {
      // Taken before anything else runs, because later calls can change errno and the log line is
      // built from it.
      int saved = errno;
      gListener.fd = -1;
      Log("automation: cannot listen on \"%s\": %s\n", kListenName, Cnx_ErrorText(saved));
      return true;
   }
   if (Poll_Callback(POLL_CS_MAIN, kPollFlags, ListenerReadable, nullptr, POLL_DEVICE,
                     gListener.fd, nullptr) != POLL_SUCCESS) {
      // Undoes Cnx_PrepareToListen, and the -1 tells TqxAutomation_Exit that there is no listener
      // left to remove.
      Cnx_CloseListener(&gListener);
      gListener.fd = -1;
      CnxUnlinkFdSocket(kListenName);
      Log("automation: cannot listen on \"%s\": its descriptor cannot be watched\n",
          kListenName);
      return true;
   }
   Log("automation: listening%s\n", gDataFileKey != nullptr ? ", requests signed" : "");
   return true;
}

// Closes the clients, the awaited descriptors and the listener before the key and the tree context
// go, so no request can come in that still needs them.
void TqxAutomation_Exit(void)
{
   while (!gClients.empty()) {
      CloseClient(gClients.back().get());
   }
   TqxHandoff_DropAll(kHandoffWhat);
   if (gListener.fd >= 0) {
      Poll_CallbackRemove(POLL_CS_MAIN, kPollFlags, ListenerReadable, nullptr, POLL_DEVICE);
      Cnx_CloseListener(&gListener);
      gListener.fd = -1;
      CnxUnlinkFdSocket(kListenName);
   }
   CryptoKey_Free(gDataFileKey);
   gDataFileKey = nullptr;
   // A timer left behind would call WriteDone after the end, and that would open a new context on
   // the tree. Cookies already written are no longer in the list.
   for (uint64_t cookie : gDonePending) {
      Poll_CallbackRemove(POLL_CS_MAIN, 0, WriteDone, (void *)(uintptr_t)cookie, POLL_REALTIME);
   }
   gDonePending.clear();
   Vmdb_FreeCtx(gDoneCtx);
   gDoneCtx = nullptr;
}
