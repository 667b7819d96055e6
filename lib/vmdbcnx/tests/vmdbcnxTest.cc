/*
 * Two databases joined by a pipe: mounts made as a client makes them,
 * mirrored values, judged writes, unmounts, lost peers.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "vmdbcnx/tests/cnxTestUtil.h"
#include "vmdbcnx/vmdbcnx.h"
#include "vmdbcnx/vmdbcnxFrame.h"

using cnxtest::Get;
using cnxtest::HasValue;
using cnxtest::WaitFor;

namespace {

// The same subtree goes by two names, so a path that was not translated between the sides shows up
// as a miss. Both end in a slash because L, R and the tests append leaf names directly.
const char kLocal[] = "/vm/#l/tqx/";
const char kRemote[] = "/vm/#_TQX/tqx/";

// One database with a context and at most one tracked connection. cnx holds the connection's path
// with its trailing slash, and an empty string means there is nothing to remove.
struct Side {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   char cnx[VMDB_PATH_SIZE] = "";

   explicit Side(uint32_t guardedFlags = 1)
   {
      EXPECT_EQ(VmdbDb_Alloc(&db), 0);
      EXPECT_EQ(cnxtest::DeclareTree(db, guardedFlags), 0);
      EXPECT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   }
   ~Side()
   {
      if (cnx[0] != '\0') {
         VmdbDbRemoveCnx(db, cnx);
      }
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
   }
   void Add(int fd, const char *identity = nullptr)
   {
      // The pipe is released once the connection is added. The connection works on afterwards, so
      // the reference dropped here is just the creator's.
      VmdbPipe *p = VmdbPipeStreams_Create(fd, 0);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(Vmdb_AddConnection_Secure(db, p, nullptr, identity, nullptr, nullptr, cnx), 0);
      VmdbPipe_Release(p);
   }
   std::string At(const char *rel) const { return std::string(cnx) + rel; }
};

/* The subscriber's side of a relay to the owner. */
struct Pair {
   // Members are destroyed from the last up: the relay closes its sockets first, then the two
   // sides remove their connections.
   Side sub;
   Side owner;
   std::unique_ptr<cnxtest::Relay> relay;

   explicit Pair(uint32_t subGuarded = 1)
      : sub(subGuarded)
   {
      int a[2], b[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
      // Each side holds one end of its own socket pair and the relay joins the other two. Nothing
      // can cross before the relay exists, so both Adds have to return without a word from the
      // peer.
      sub.Add(a[0]);
      owner.Add(b[0]);
      relay = std::make_unique<cnxtest::Relay>(a[1], b[1]);
   }
   /* 0 when the request reports done. */
   std::string Mount(bool present = true, bool doUnset = true)
   {
      std::string req;
      EXPECT_EQ(cnxtest::Request(sub.ctx, sub.cnx, kLocal, kRemote, present, doUnset, &req), 0);
      // Both outcomes end the wait, so a refused request fails at once and not at the deadline. If
      // neither comes, the text returned is the status as it then stands.
      EXPECT_TRUE(WaitFor([&] {
         std::string s = Get(sub.ctx, req + "status");
         return s == "done" || s == "error";
      }));
      return Get(sub.ctx, req + "status");
   }
};

// L and R name the same leaf on the two sides: L("cfg") is "/vm/#l/tqx/cfg" and R("cfg") is
// "/vm/#_TQX/tqx/cfg".
std::string L(const char *leaf)
{
   return std::string(kLocal) + leaf;
}

std::string R(const char *leaf)
{
   return std::string(kRemote) + leaf;
}

TEST(VmdbCnxTest, AMountMirrorsPublishedValuesAndJudgesWrites)
{
   Pair p;
   ASSERT_EQ(Vmdb_Set(p.owner.ctx, R("state").c_str(), "s0"), 0);
   ASSERT_EQ(Vmdb_Set(p.owner.ctx, R("secret").c_str(), "hidden-owner-text"), 0);
   // Written here before the mount: flag 7 travels up, flag 0 stays.
   ASSERT_EQ(Vmdb_Set(p.sub.ctx, L("req/##1/param/cmdPath").c_str(), "/cmd/path/"), 0);
   ASSERT_EQ(Vmdb_Set(p.sub.ctx, L("secret").c_str(), "hidden-local-text"), 0);

   // Values written before the mount are read below with a plain Get and no wait: "done" is
   // reported after the owner's values are in place here and this side's are in place there.
   ASSERT_EQ(p.Mount(), "done");
   EXPECT_EQ(Get(p.sub.ctx, L("state")), "s0");
   EXPECT_EQ(Get(p.sub.ctx, p.sub.At("type")), "sub");
   EXPECT_TRUE(HasValue(p.owner.ctx, p.owner.At("type"), "pub"));
   EXPECT_EQ(Get(p.owner.ctx, p.owner.At("type/pub/mounts/#1/local")), kRemote);
   EXPECT_EQ(Get(p.owner.ctx, R("req/##1/param/cmdPath")), "/cmd/path/");
   EXPECT_EQ(Get(p.sub.ctx, L("req/##1/param/cmdPath")), "/cmd/path/");
   EXPECT_EQ(Get(p.sub.ctx, p.sub.At("type/sub/mountState/val/path/#1/local")), kLocal);
   char name[VMDB_PATH_SIZE];
   // VmdbDb_LookupMount answers 0 with the connection's path for a path under a mount, and 1 for a
   // path under none. The owner gets 1 for the shared subtree since it mounted nothing itself.
   EXPECT_EQ(VmdbDb_LookupMount(p.sub.db, L("cfg").c_str(), name), 0);
   EXPECT_STREQ(name, p.sub.cnx);
   EXPECT_EQ(VmdbDb_LookupMount(p.sub.db, "/vm/#other/tqx/", nullptr), 1);
   EXPECT_EQ(VmdbDb_LookupMount(p.owner.db, R("cfg").c_str(), nullptr), 1);

   // Later commits follow, both ways where the flags allow.
   ASSERT_EQ(Vmdb_Set(p.owner.ctx, R("state").c_str(), "s1"), 0);
   EXPECT_TRUE(HasValue(p.sub.ctx, L("state"), "s1"));
   ASSERT_EQ(Vmdb_Set(p.sub.ctx, L("cfg").c_str(), "c1"), 0);
   EXPECT_TRUE(HasValue(p.owner.ctx, R("cfg"), "c1"));
   ASSERT_EQ(Vmdb_Set(p.sub.ctx, L("six").c_str(), "six-value-up"), 0);
   EXPECT_TRUE(HasValue(p.owner.ctx, R("six"), "six-value-up"));
   EXPECT_EQ(Vmdb_Set(p.sub.ctx, L("ro").c_str(), "x"), VMDB_E_ACCESS);
   ASSERT_EQ(Vmdb_Set(p.owner.ctx, R("ro").c_str(), "r0"), 0);
   EXPECT_TRUE(HasValue(p.sub.ctx, L("ro"), "r0"));
   EXPECT_EQ(Vmdb_Unset(p.sub.ctx, L("ro").c_str()), VMDB_E_ACCESS);
   ASSERT_EQ(Vmdb_BeginTransaction(p.sub.ctx), 0);
   // Inside a transaction both Sets succeed and the flags are judged at the end. The write to
   // secret then fails the whole commit, so cfg falls back to "c1" although its flag 7 would have
   // let it through.
   ASSERT_EQ(Vmdb_Set(p.sub.ctx, L("cfg").c_str(), "c2"), 0);
   ASSERT_EQ(Vmdb_Set(p.sub.ctx, L("secret").c_str(), "s"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(p.sub.ctx, true), VMDB_E_ACCESS);
   EXPECT_EQ(Get(p.sub.ctx, L("cfg")), "c1");

   // Elements made under the mount carry the owner's tag: one name on both sides.
   char rel[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_NewArrayIndex(p.sub.ctx, L("req/##").c_str(), rel), 0);
   // rel has no leading slash. If it is "vm/#l/tqx/req/##2_1/", element is that with a slash in
   // front; cutting off the 11 characters of kLocal leaves "req/##2_1/", and the owner must know
   // it as "/vm/#_TQX/tqx/req/##2_1/".
   std::string element = std::string("/") + rel;
   EXPECT_NE(element.find("_1/"), std::string::npos) << element;
   ASSERT_EQ(Vmdb_Set(p.sub.ctx, (element + "op").c_str(), "run"), 0);
   std::string remoteElement = std::string(kRemote) + element.substr(strlen(kLocal));
   EXPECT_TRUE(HasValue(p.owner.ctx, remoteElement + "op", "run"));

   // Round trip over, then no flag 0 text has been in the pipe.
   ASSERT_EQ(Vmdb_Set(p.owner.ctx, R("state").c_str(), "s2"), 0);
   EXPECT_TRUE(HasValue(p.sub.ctx, L("state"), "s2"));
   // The relay records before it forwards, and the stream keeps its order: with "s2" seen here,
   // what the owner sent before it is in the copy taken now, an echo of an earlier value included.
   std::string bytes = p.relay->Bytes();
   EXPECT_EQ(bytes.find("hidden-owner-text"), std::string::npos);
   EXPECT_EQ(bytes.find("hidden-local-text"), std::string::npos);
   EXPECT_EQ(Get(p.sub.ctx, L("secret")), "hidden-local-text");
   // Flags 6 went up once and never came back.
   size_t first = bytes.find("six-value-up");
   ASSERT_NE(first, std::string::npos);
   EXPECT_EQ(bytes.find("six-value-up", first + 1), std::string::npos);
}

const VmdbSubtreeValue kLazyValues[] = {{"state", "s0"}, {"ro", "r0"}};

/* A subtree the owner writes only once something could see it: a peer's
 * connection is such a sight, and the mount finds its values. */
TEST(VmdbCnxTest, ALazySubtreeIsWrittenBeforeAPeerReadsIt)
{
   Side sub;
   Side owner;
   int fills = 0;
   auto fill = [](void *data, const VmdbSubtreeValue **values, size_t *count) {
      ++*static_cast<int *>(data);
      *values = kLazyValues;
      *count = std::size(kLazyValues);
      return 0;
   };
   ASSERT_EQ(Vmdb_ReplaceSubtreeLazy(owner.ctx, kRemote, fill, nullptr, &fills), 0);
   EXPECT_EQ(fills, 0);
   int a[2], b[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
   sub.Add(a[0]);
   owner.Add(b[0]);
   // The relay is not there yet, so no mount request can have reached the owner: adding the
   // connection is what caused the fill.
   EXPECT_EQ(fills, 1);
   cnxtest::Relay relay(a[1], b[1]);
   std::string req;
   ASSERT_EQ(cnxtest::Request(sub.ctx, sub.cnx, kLocal, kRemote, true, true, &req), 0);
   ASSERT_TRUE(WaitFor([&] { return Get(sub.ctx, req + "status") == "done"; }));
   EXPECT_EQ(Get(sub.ctx, L("state")), "s0");
   EXPECT_EQ(Get(sub.ctx, L("ro")), "r0");
   // Written at once from now on: the peer hears of it.
   ASSERT_EQ(Vmdb_ReplaceSubtreeLazy(owner.ctx, kRemote, fill, nullptr, &fills), 0);
   EXPECT_EQ(fills, 2);
   ASSERT_EQ(Vmdb_Set(owner.ctx, R("state").c_str(), "s1"), 0);
   EXPECT_TRUE(HasValue(sub.ctx, L("state"), "s1"));
}

TEST(VmdbCnxTest, AWriteTheOwnerRefusesIsPutBackOnBothSides)
{
   // The subscriber thinks "guarded" writable; the owner does not.
   Pair p(7);
   ASSERT_EQ(Vmdb_Set(p.owner.ctx, R("guarded").c_str(), "owner"), 0);
   ASSERT_EQ(Vmdb_Set(p.owner.ctx, R("cfg").c_str(), "c0"), 0);
   ASSERT_EQ(p.Mount(), "done");
   ASSERT_EQ(Get(p.sub.ctx, L("guarded")), "owner");
   // cfg is writable on both sides, guarded on this one alone. The owner refuses the two as one
   // commit and answers with its values for both, so cfg returns to "c0" together with guarded.
   ASSERT_EQ(Vmdb_BeginTransaction(p.sub.ctx), 0);
   ASSERT_EQ(Vmdb_Set(p.sub.ctx, L("cfg").c_str(), "c1"), 0);
   ASSERT_EQ(Vmdb_Set(p.sub.ctx, L("guarded").c_str(), "peer"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(p.sub.ctx, true), 0);   // passes here, goes up
   EXPECT_TRUE(HasValue(p.sub.ctx, L("guarded"), "owner"));
   EXPECT_TRUE(HasValue(p.sub.ctx, L("cfg"), "c0"));
   EXPECT_EQ(Get(p.owner.ctx, R("guarded")), "owner");
   EXPECT_EQ(Get(p.owner.ctx, R("cfg")), "c0");
}

TEST(VmdbCnxTest, UnmountingDropsOrKeepsTheLocalCopy)
{
   for (bool doUnset : {true, false}) {
      SCOPED_TRACE(doUnset);
      Pair p;
      ASSERT_EQ(Vmdb_Set(p.owner.ctx, R("state").c_str(), "s0"), 0);
      ASSERT_EQ(p.Mount(), "done");
      ASSERT_EQ(Get(p.sub.ctx, L("state")), "s0");
      ASSERT_EQ(p.Mount(false, doUnset), "done");
      // Vmdb_Exists answers 0 for a path that is there and 1 for one that is not, so with doUnset
      // the state leaf must give 1.
      EXPECT_EQ(Vmdb_Exists(p.sub.ctx, p.sub.At("type/sub/mountState/val/path/#1/").c_str()), 1);
      EXPECT_EQ(Vmdb_Exists(p.sub.ctx, L("state").c_str()), doUnset ? 1 : 0);
      EXPECT_EQ(VmdbDb_LookupMount(p.sub.db, L("state").c_str(), nullptr), 1);
      // Not mounted any more: local writes stay local, the owner's stay there.
      ASSERT_EQ(Vmdb_Set(p.sub.ctx, L("ro").c_str(), "local"), 0);
      ASSERT_EQ(Vmdb_Set(p.owner.ctx, R("state").c_str(), "s1"), 0);
      // The owner drops its entry in its own time. Waiting for that makes sure it has handled the
      // unmount before the values are compared.
      ASSERT_TRUE(WaitFor([&] {
         return Vmdb_Exists(p.owner.ctx, p.owner.At("type/pub/mounts/#1/").c_str()) == 1;
      }));
      EXPECT_NE(Get(p.sub.ctx, L("state")), "s1");
      EXPECT_EQ(Get(p.owner.ctx, R("ro")), "");
   }
}

struct LastError {
   std::mutex mu;
   std::vector<std::string> seen;
};

void OnLastError(void *ctxData, void *, const VmdbChange *list)
{
   LastError *w = static_cast<LastError *>(ctxData);
   std::lock_guard<std::mutex> l(w->mu);
   for (; list != nullptr; list = list->next) {
      w->seen.push_back(list->value == nullptr ? "" : list->value);
   }
}

TEST(VmdbCnxTest, LosingThePeerShowsAsLastError)
{
   enum How { kClose, kRemove };
   for (How how : {kClose, kRemove}) {
      SCOPED_TRACE(how);
      Pair p;
      ASSERT_EQ(p.Mount(), "done");
      LastError watch;
      // The watch has its own context on the subscriber's database, and gets its function and data
      // before the callback is added, so no call can come without them.
      VmdbCtx *w;
      ASSERT_EQ(Vmdb_AllocCtx(p.sub.db, &w), 0);
      Vmdb_SetCtxParam(w, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(OnLastError));
      Vmdb_SetCtxParam(w, VMDB_CTXPARAM_CBDATA, &watch);
      ASSERT_EQ(Vmdb_AddCallback(w, p.sub.At("lastError").c_str(), 0, nullptr), 0);
      if (how == kClose) {
         p.relay->Close();
      } else {
         ASSERT_EQ(VmdbDbRemoveCnx(p.sub.db, p.sub.cnx), 0);
         EXPECT_EQ(VmdbDbRemoveCnx(p.sub.db, p.sub.cnx), VMDB_E_NOTFOUND);
      }
      // Nothing here times a connection out: the loss is seen on the socket.
      EXPECT_TRUE(HasValue(p.sub.ctx, p.sub.At("lastError"), "-14"));
      EXPECT_TRUE(WaitFor([&] {
         std::lock_guard<std::mutex> l(watch.mu);
         return watch.seen == std::vector<std::string>{"-14"};
      }));
      // The owner learns it too, and the subscriber's mount is gone.
      EXPECT_TRUE(HasValue(p.owner.ctx, p.owner.At("lastError"), "-14"));
      EXPECT_EQ(VmdbDb_LookupMount(p.sub.db, L("state").c_str(), nullptr), 1);
      // The client's unmount still completes while the connection is listed.
      if (how == kClose) {
         EXPECT_EQ(p.Mount(false, false), "done");
      }
      // Freed before watch and p go out of scope, since the callback writes to the one and the
      // context lives on the database of the other.
      Vmdb_FreeCtx(w);
      if (how == kRemove) {
         // Already removed, so ~Side must not try again.
         p.sub.cnx[0] = '\0';
      }
   }
}

/* A peer of raw frames on a socket. */
struct RawPeer {
   // Not owned: the tests close it.
   int fd;
   std::string in;

   void Send(const vmdbcnx::Frame &f)
   {
      std::string b = vmdbcnx::Encode(f);
      ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
   }
   /* The next frame, or type 0 at the end or when none comes at all. */
   vmdbcnx::Frame Next()
   {
      vmdbcnx::Frame f;
      auto end = std::chrono::steady_clock::now() + testsupport::kEventDeadline;
      for (;;) {
         // Decode gives 1 for a whole frame, 0 for one that needs more bytes and a negative code
         // for a bad one. The buffer is tried before the socket, since one read may have brought
         // several frames; used cuts off just the first.
         size_t used;
         int r = vmdbcnx::Decode(reinterpret_cast<const uint8_t *>(in.data()), in.size(), &f,
                                 &used);
         if (r == 1) {
            in.erase(0, used);
            return f;
         }
         struct pollfd pfd = {fd, POLLIN, 0};
         int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
         char buf[65536];
         ssize_t n;
         if (r < 0 || left <= 0 || poll(&pfd, 1, left) <= 0 || (n = read(fd, buf, sizeof buf)) <= 0) {
            return vmdbcnx::Frame();
         }
         in.append(buf, static_cast<size_t>(n));
      }
   }
   void Hello()
   {
      vmdbcnx::Frame h;
      h.type = VMDBCNX_HELLO;
      h.version = 1;
      h.maxFrame = VMDBCNX_MAX_FRAME;
      h.tag = "raw";
      Send(h);
      // The other side's HELLO must be taken out here, or the next call of Next would return it as
      // the answer to the test's first frame.
      ASSERT_EQ(Next().type, VMDBCNX_HELLO);
   }
};

// A subscriber database would refuse the write to ro by its own flags. Raw frames come without
// that check and show that the owner judges for itself.
TEST(VmdbCnxTest, TheOwnerRefusesAWholeCommitAPeerSendsAnyway)
{
   Side owner;
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
   owner.Add(sv[0]);
   ASSERT_EQ(Vmdb_Set(owner.ctx, R("ro").c_str(), "kept"), 0);
   ASSERT_EQ(Vmdb_Set(owner.ctx, R("cfg").c_str(), "c0"), 0);
   RawPeer peer{sv[1], {}};
   peer.Hello();
   vmdbcnx::Frame m;
   m.type = VMDBCNX_MOUNT;
   m.reqId = 9;
   m.mounts.push_back({kRemote, "/x/", true});
   peer.Send(m);
   vmdbcnx::Frame f = peer.Next();
   ASSERT_EQ(f.type, VMDBCNX_SNAPSHOT);
   f = peer.Next();
   ASSERT_EQ(f.type, VMDBCNX_RESULT);
   EXPECT_EQ(f.code, 0);

   vmdbcnx::Frame c;
   c.type = VMDBCNX_COMMIT;
   c.updates.push_back({1, {R("cfg/"), true, "c1"}});
   c.updates.push_back({1, {R("ro/"), true, "bad"}});
   peer.Send(c);
   f = peer.Next();
   ASSERT_EQ(f.type, VMDBCNX_COMMIT) << Get(owner.ctx, owner.At("lastError"));
   ASSERT_EQ(f.updates.size(), 2u);
   // The answer lists the paths in the order of the refused commit, each with the owner's value,
   // cfg among them though it would have passed by itself.
   EXPECT_EQ(f.updates[0].v.text, "c0");
   EXPECT_EQ(f.updates[1].v.text, "kept");
   EXPECT_EQ(Get(owner.ctx, R("cfg")), "c0");
   EXPECT_EQ(Get(owner.ctx, R("ro")), "kept");

   // Outside the granted mount: the connection ends.
   c.updates.clear();
   c.updates.push_back({1, {"/vm/#other/tqx/cfg/", true, "x"}});
   peer.Send(c);
   EXPECT_TRUE(HasValue(owner.ctx, owner.At("lastError"), "-33"));
   EXPECT_EQ(Vmdb_Exists(owner.ctx, "/vm/#other/"), 1);
   close(sv[1]);
}

TEST(VmdbCnxTest, AMalformedFrameEndsTheConnection)
{
   Side owner;
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
   owner.Add(sv[0]);
   RawPeer peer{sv[1], {}};
   peer.Hello();
   // The first four bytes, high byte first, give a length of 3, which covers the type and two more
   // bytes. The 7 bytes sent are thus a complete frame, so Decode has to reject the body and
   // cannot ask for more. The literal's closing zero is not sent.
   const char junk[] = "\x00\x00\x00\x03\x02\xff\xff";
   ASSERT_EQ(send(sv[1], junk, 7, MSG_NOSIGNAL), 7);
   EXPECT_TRUE(HasValue(owner.ctx, owner.At("lastError"), "-33"));
   vmdbcnx::Frame f = peer.Next();
   EXPECT_EQ(f.type, VMDBCNX_CLOSE);
   EXPECT_EQ(f.code, -33);
   close(sv[1]);
}

TEST(VmdbCnxTest, TwoSubscribersGetTwoTags)
{
   Side owner;
   Side a, b;
   int s1[2], s2[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s1), 0);
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s2), 0);
   owner.Add(s1[0]);
   a.Add(s1[1]);
   // A Side remembers one connection, so the owner's second one is added by hand and its path kept
   // for the removal at the end of the test.
   char second[VMDB_PATH_SIZE];
   VmdbPipe *pipe = VmdbPipeStreams_Create(s2[0], 0);
   ASSERT_EQ(Vmdb_AddConnection_Secure(owner.db, pipe, nullptr, nullptr, nullptr, nullptr, second),
             0);
   VmdbPipe_Release(pipe);
   b.Add(s2[1]);
   std::vector<std::string> names;
   for (Side *s : {&a, &b}) {
      std::string req;
      ASSERT_EQ(cnxtest::Request(s->ctx, s->cnx, kLocal, kRemote, true, true, &req), 0);
      ASSERT_TRUE(HasValue(s->ctx, req + "status", "done"));
      char rel[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(s->ctx, L("req/##").c_str(), rel), 0);
      ASSERT_EQ(Vmdb_Set(s->ctx, (std::string(rel) + "op").c_str(), "x"), 0);
      // rel lacks the leading slash that kLocal has, so 10 characters go and not 11:
      // "vm/#l/tqx/req/##2_1/" leaves "req/##2_1/".
      names.push_back(std::string(rel).substr(strlen(kLocal) - 1));
   }
   // The two may count up to the same number, but the tag after the underscore differs by
   // subscriber, so the elements do not fall on one path at the owner.
   EXPECT_NE(names[0], names[1]);
   for (const std::string &n : names) {
      EXPECT_TRUE(HasValue(owner.ctx, std::string(kRemote) + n + "op", "x")) << n;
   }
   // Each subscriber sees the other's element too: the owner publishes it.
   EXPECT_TRUE(HasValue(a.ctx, std::string(kLocal) + names[1] + "op", "x"));
   VmdbDbRemoveCnx(owner.db, second);
}

/* The owner in a child process; the parent kills it. */
TEST(VmdbCnxTest, APeerAcrossAForkServesAndItsDeathIsSeen)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
   // Forked before this test makes a database, so the child builds its own. It leaves through
   // _exit, which skips the exit handlers and output buffers copied from the parent, and its codes
   // 2, 3 and 4 tell the ways to fail apart.
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      close(sv[0]);
      VmdbDb *db;
      VmdbCtx *ctx;
      char cnx[VMDB_PATH_SIZE];
      if (VmdbDb_Alloc(&db) != 0 || cnxtest::DeclareTree(db) != 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
         _exit(2);
      }
      Vmdb_Set(ctx, R("state").c_str(), "from-child");
      VmdbPipe *p = VmdbPipeStreams_Create(sv[1], 0);
      if (Vmdb_AddConnection_Secure(db, p, nullptr, nullptr, nullptr, nullptr, cnx) != 0) {
         _exit(3);
      }
      // Answers cfg with state until killed (or the pipe ends).
      for (int i = 0; i < 100000; i++) {
         std::string cfg = Get(ctx, R("cfg"));
         // Compared first so that state is written once for a new cfg and not on each turn of the
         // loop: with cfg "ping" it becomes "got ping" and then rests.
         if (!cfg.empty() && Get(ctx, R("state")) != "got " + cfg) {
            Vmdb_Set(ctx, R("state").c_str(), ("got " + cfg).c_str());
         }
         if (Get(ctx, std::string(cnx) + "lastError") != "0") {
            _exit(0);
         }
         usleep(1000);
      }
      _exit(4);
   }
   // The parent must not keep the child's end: while a copy is open here, the kill would not end
   // the stream and the loss would go unseen.
   close(sv[1]);
   Side sub;
   sub.Add(sv[0]);
   std::string req;
   ASSERT_EQ(cnxtest::Request(sub.ctx, sub.cnx, kLocal, kRemote, true, true, &req), 0);
   EXPECT_TRUE(HasValue(sub.ctx, req + "status", "done"));
   EXPECT_EQ(Get(sub.ctx, L("state")), "from-child");
   ASSERT_EQ(Vmdb_Set(sub.ctx, L("cfg").c_str(), "ping"), 0);
   EXPECT_TRUE(HasValue(sub.ctx, L("state"), "got ping"));
   kill(pid, SIGKILL);
   // The kernel ends the killed side's socket; that end is the only sign.
   EXPECT_TRUE(HasValue(sub.ctx, sub.At("lastError"), "-14"));
   int status;
   waitpid(pid, &status, 0);
}

TEST(VmdbCnxTest, TheAsynchronousAddCompletesOnTheHello)
{
   Side a, b;
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
   // Starts at 1 because 0 is the code for success, and is atomic as the completion may run on
   // another thread.
   std::atomic<int> code{1};
   VmdbPipe *p = VmdbPipeStreams_Create(sv[0], 0);
   ASSERT_EQ(Vmdb_AddConnectionAsync_Secure(
                a.db, p, nullptr, nullptr,
                [](void *data, int c) { static_cast<std::atomic<int> *>(data)->store(c); }, &code,
                a.cnx),
             0);
   VmdbPipe_Release(p);
   EXPECT_EQ(code.load(), 1);
   b.Add(sv[1]);
   EXPECT_TRUE(WaitFor([&] { return code.load() == 0; }));
}

}  // namespace

namespace {

/* Lets "peer" read nothing under ".../secret/" or ".../state/" and write
 * nothing under ".../cfg/". */
VmdbSecPolicy *PeerPolicy()
{
   // Static, like the table itself, so that the lambdas can use it without a capture and the
   // pointer returned outlives the databases it is set on. Recursive, so a thread that holds the
   // lock may take it again.
   static std::recursive_mutex mu;
   static VmdbSecPolicy p = {
      [](VmdbSecPolicy *) {},
      [](VmdbSecPolicy *) {},
      [](VmdbSecPolicy *, int take) { take ? mu.lock() : mu.unlock(); },
      [](VmdbSecPolicy *, const char *user, const char *path, int access, void *, uint64_t *,
         uint64_t *) {
         std::string at = path;
         if (std::string(user) != "peer") {
            return 0;
         }
         if (access == VMDB_ACCESS_READ && at.find("/state/") != std::string::npos) {
            return VMDB_E_ACCESS;
         }
         // Whatever is not a read counts as a write here.
         if (access != VMDB_ACCESS_READ && at.find("/cfg/") != std::string::npos) {
            return VMDB_E_ACCESS;
         }
         return 0;
      },
      nullptr,
   };
   return &p;
}

TEST(VmdbCnxTest, APeerIdentityIsJudgedByThePolicy)
{
   Side owner, sub;
   ASSERT_EQ(VmdbDb_SetSecPolicy(owner.db, PeerPolicy()), 0);
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
   owner.Add(sv[0], "peer");
   sub.Add(sv[1]);
   EXPECT_EQ(Get(owner.ctx, owner.At("peer")), "peer");
   ASSERT_EQ(Vmdb_Set(owner.ctx, R("state").c_str(), "unseen"), 0);
   ASSERT_EQ(Vmdb_Set(owner.ctx, R("cfg").c_str(), "c0"), 0);
   ASSERT_EQ(Vmdb_Set(owner.ctx, R("ro").c_str(), "r0"), 0);
   std::string req;
   ASSERT_EQ(cnxtest::Request(sub.ctx, sub.cnx, kLocal, kRemote, true, true, &req), 0);
   ASSERT_TRUE(HasValue(sub.ctx, req + "status", "done"));
   EXPECT_EQ(Get(sub.ctx, L("ro")), "r0");
   // Flag 1 publishes state, yet the mount succeeds without it: a value the policy withholds is
   // left out and does not fail the request.
   EXPECT_EQ(Vmdb_Exists(sub.ctx, L("state").c_str()), 1);
   EXPECT_EQ(Get(sub.ctx, L("cfg")), "c0");
   ASSERT_EQ(Vmdb_Set(sub.ctx, L("cfg").c_str(), "c1"), 0);
   EXPECT_TRUE(HasValue(sub.ctx, L("cfg"), "c0"));
   EXPECT_EQ(Get(owner.ctx, R("cfg")), "c0");
   ASSERT_EQ(Vmdb_Set(owner.ctx, R("state").c_str(), "still unseen"), 0);
   ASSERT_EQ(Vmdb_Set(owner.ctx, R("ro").c_str(), "r1"), 0);
   // ro is written after state, so once "r1" is here the earlier commit has been passed over, and
   // a missing state is not just a late one.
   EXPECT_TRUE(HasValue(sub.ctx, L("ro"), "r1"));
   EXPECT_EQ(Vmdb_Exists(sub.ctx, L("state").c_str()), 1);
}

}  // namespace

#include <fcntl.h>

#include "pollDefault/poll.h"

namespace {

TEST(VmdbCnxTest, APeerThatStopsReadingIsDroppedNotWaitedFor)
{
   Side owner;
   int sv[2];
   // No SOCK_CLOEXEC here, unlike in the tests above, so the flag found below was set when the
   // pipe or the connection was made.
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   owner.Add(sv[0]);
   EXPECT_TRUE(fcntl(sv[0], F_GETFD) & FD_CLOEXEC);
   RawPeer peer{sv[1], {}};
   peer.Hello();
   vmdbcnx::Frame m;
   m.type = VMDBCNX_MOUNT;
   m.reqId = 1;
   m.mounts.push_back({kRemote, "/x/", true});
   peer.Send(m);
   ASSERT_EQ(peer.Next().type, VMDBCNX_SNAPSHOT);
   ASSERT_EQ(peer.Next().type, VMDBCNX_RESULT);
   // From here the peer reads nothing.
   std::string big(200000, 'v');
   for (int i = 0; i < 100 && Get(owner.ctx, owner.At("lastError")) == "0"; i++) {
      big[0] = static_cast<char>('a' + i % 26);
      ASSERT_EQ(Vmdb_Set(owner.ctx, R("state").c_str(), big.c_str()), 0);
   }
   // A writer blocked on the full socket would never get here.
   EXPECT_TRUE(HasValue(owner.ctx, owner.At("lastError"), "-31"));
   close(sv[1]);
}

struct Flag {
   std::atomic<int> calls{0};
   std::atomic<int> code{1};
};

TEST(VmdbCnxTest, TheDefaultPollTableServesDeliveriesAndCompletions)
{
   // There is no default table until Poll_InitDefault has run.
   EXPECT_EQ(VmdbPollOps_CreateDefault(), nullptr);
   Poll_InitDefault();
   VmdbPollOps *ops = VmdbPollOps_CreateDefault();
   ASSERT_NE(ops, nullptr);
   EXPECT_EQ(ops->Queue, nullptr);
   {
      // The block ends the databases and the contexts before the table is released and Poll_Exit
      // runs, since they were given that table to work with.
      Side a, b;
      Flag watched;
      VmdbCtx *w;
      ASSERT_EQ(Vmdb_AllocCtx(a.db, &w), 0);
      ASSERT_EQ(Vmdb_AttachOps(w, ops), 0);
      Vmdb_SetCtxParam(w, VMDB_CTXPARAM_CALLBACK,
                       reinterpret_cast<void *>(+[](void *d, void *, const VmdbChange *) {
                          static_cast<Flag *>(d)->calls++;
                       }));
      Vmdb_SetCtxParam(w, VMDB_CTXPARAM_CBDATA, &watched);
      ASSERT_EQ(Vmdb_AddCallback(w, R("state").c_str(), 0, nullptr), 0);
      ASSERT_EQ(Vmdb_Set(a.ctx, R("state").c_str(), "x"), 0);
      // The context is attached to the loop, and the loop has not turned yet, so the change is
      // still waiting.
      EXPECT_EQ(watched.calls.load(), 0);

      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      Flag added;
      VmdbPipe *p = VmdbPipeStreams_Create(sv[0], 0);
      ASSERT_EQ(Vmdb_AddConnectionAsync_Secure(
                   a.db, p, ops, nullptr,
                   [](void *d, int c) {
                      static_cast<Flag *>(d)->code = c;
                      static_cast<Flag *>(d)->calls++;
                   },
                   &added, a.cnx),
                0);
      VmdbPipe_Release(p);
      b.Add(sv[1]);
      // Both arrive on the loop's thread.
      EXPECT_TRUE(WaitFor([&] {
         // The loop is turned inside the predicate, so both callbacks run on the test's own
         // thread, and exactly one call of each is awaited.
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
         return watched.calls.load() == 1 && added.calls.load() == 1;
      }));
      EXPECT_EQ(added.code.load(), 0);
      Vmdb_FreeCtx(w);
   }
   ops->Release(ops);
   Poll_Exit();
}

}  // namespace
