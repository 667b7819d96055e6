/*
 * Connections and mounts (the protocol is written down in vmdbcnx.h).
 *
 * A connection lives on its own thread, which owns the descriptor: it
 * reads frames and applies them, and it writes what the send queue holds.
 * Commits reach the connection through the database's observer, which runs
 * under the database lock and only encodes frames into the bounded send
 * queue, so a frame leaves in commit order and nobody waits on the peer.
 *
 * A tree context is used by one thread at a time.  The connection's own
 * context serves its thread (and Start, before the thread runs); the watch
 * for mount requests has a context of its own, whose callbacks the database
 * never runs two at a time, and only they use it; Fail, which runs on any
 * thread, makes a context for its writes.
 *
 * Locks, in the order they may be taken: the database lock, a connection's
 * state lock (its mounts and requests), its send-queue lock.  The thread
 * never holds a connection lock while it calls the database.
 *
 * Each database has one hub (its observer), made with its first
 * connection and dropped with its last.
 */
#include "vmdbcnx/vmdbcnx.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "vmdb/vmdbMount.h"
#include "vmdbcnx/vmdbcnxFrame.h"

// A reference-counted descriptor; the creator holds the first reference. When asock is set, fd is
// merely looked up from it, so the final close has to go through the AsyncSocket and not through
// fd.
struct VmdbPipe {
   std::atomic<int> refs{1};
   int fd = -1;
   AsyncSocket *asock = nullptr;
};

namespace vmdbcnx {

namespace {

// A plain byte prefix test in which a path counts as under itself. It respects element boundaries
// only if top ends in a slash: "/a/" covers "/a/b" and not "/ab", while "/a" would cover both.
bool Under(std::string_view path, std::string_view top)
{
   return path.size() >= top.size() && path.compare(0, top.size(), top) == 0;
}

// Lower-case digits without a prefix, so 26 gives "1a". Sixteen digits and the terminator fit the
// buffer with room left.
std::string Hex(uint64_t n)
{
   char buf[24];
   snprintf(buf, sizeof buf, "%" PRIx64, n);
   return buf;
}

// A path with no schema yields 0, so each flag test on it fails and the node is neither published
// nor writable by a peer. Callers hold the database lock.
uint32_t FlagsOf(VmdbDb *db, const char *path)
{
   const VmdbSchemaDecl *s = VmdbDb_FindSchema(db, path);
   return s == nullptr ? 0 : VmdbSchemaDecl_Flags(s);
}

/* The database lock for a scope. */
class DbLock {
public:
   // HandleMount and HandleCommit commit while holding this, so they depend on the holder being
   // able to enter the database again.
   explicit DbLock(VmdbDb *db) { VmdbDb_Lock(db, &hold_); }
   ~DbLock() { VmdbDb_Unlock(&hold_); }
   DbLock(const DbLock &) = delete;
   DbLock &operator=(const DbLock &) = delete;

private:
   VmdbDbHold hold_;
};

/* fn(const VmdbNodeView &) for each node at or below top (lock held). */
template <typename Fn>
void ForEachUnder(VmdbDb *db, const std::string &top, Fn fn)
{
   // The lambda captures nothing, so it converts to the C callback type; the caller's functor
   // travels through the data pointer. fn lives in this frame, so the walk must be over when the
   // call returns.
   VmdbDb_ForEachUnder(
      db, top.c_str(),
      [](void *data, const VmdbNodeView *n) { (*static_cast<Fn *>(data))(*n); }, &fn);
}

// The view borrows the node's bytes. Callers copy it into a string before they keep it.
std::string_view PathOf(const VmdbNodeView &n)
{
   return {n.path, n.pathLen};
}

std::string_view ValueOf(const VmdbNodeView &n)
{
   return {n.value, n.valueLen};
}

/* The writes of one commit, in the database's own list. */
class Writes {
public:
   Writes() : list_(VmdbUpdateList_Create()) {}
   ~Writes() { VmdbUpdateList_Free(list_); }
   Writes(const Writes &) = delete;
   Writes &operator=(const Writes &) = delete;

   // A failure sticks: after one lost write, Commit refuses the whole list with VMDB_E_NOMEM
   // instead of applying part of it.
   void Add(int action, std::string_view path, bool hasValue, std::string_view value)
   {
      if (list_ == nullptr || VmdbUpdateList_Add(list_, action, path.data(), path.size(),
                                                 hasValue, value.data(), value.size()) < 0) {
         failed_ = true;
      }
   }
   size_t size() const { return list_ == nullptr ? 0 : VmdbUpdateList_Count(list_); }
   bool empty() const { return size() == 0; }
   // i must be below size(). That also rules out the null list, whose size is 0.
   VmdbUpdateView operator[](size_t i) const
   {
      VmdbUpdateView u;
      VmdbUpdateList_Get(list_, i, &u);
      return u;
   }
   int Commit(VmdbDb *db, const VmdbOrigin &origin) const
   {
      return failed_ ? VMDB_E_NOMEM : VmdbDb_Commit(db, list_, &origin);
   }

private:
   VmdbUpdateList *list_;
   bool failed_ = false;
};

// An origin with no connection and no identity. Callers that apply a peer's writes set cnx to
// themselves, which is how Observe knows not to send those writes back.
VmdbOrigin NoOrigin()
{
   return VmdbOrigin{nullptr, nullptr, false, false};
}

/* A subtree this side mounted from the peer. */
struct SubMount {
   std::string local;
   std::string remote;
   bool doUnset = true;
   // Observe passes over a mount while this is false, so local writes do not travel up before the
   // RESULT frame has granted it.
   bool active = false;                  /* the owner granted it */
   // Links the mount to the MOUNT frame that asked for it. HandleSnapshot and HandleResult find it
   // by this number.
   uint32_t reqId = 0;
   std::string valName;                  /* its element of mountState/val/path */
};

// One element of a mount request, as StartRequest reads it. The defaults stand when the request
// leaves present or doUnset out.
struct Entry {
   std::string local;
   std::string remote;
   bool present = true;
   bool doUnset = true;
};

// A request sent to the peer and not yet answered. It stays in requests_ until HandleResult or
// Fail takes it out, and whichever does so writes its final status.
struct Request {
   std::string path;                     /* the request element, absolute */
   std::vector<Entry> mounts;            /* the present ones */
};

/* A subtree of ours the peer mounted. */
struct Grant {
   std::string path;
   std::string peerPath;
   std::string valName;                  /* its element of pub/mounts */
};

class Cnx;

/* The database's commit observer: every connection hears of its commits. */
struct Hub {
   static void Committed(void *data, VmdbDb *db, const VmdbChangeList *changes,
                         const VmdbOrigin *origin);
   // These references keep a connection alive until VmdbDbRemoveCnx. One that has ended by itself
   // stays listed, and Observe returns early for it.
   std::vector<std::shared_ptr<Cnx>> cnxs;   /* database lock */
};

struct Completion {
   VmdbCnxDoneFn done;
   void *data;
   int code;
};

// Frees the block after the call, so each Completion may be run just once.
void RunCompletion(void *data)
{
   Completion *c = static_cast<Completion *>(data);
   c->done(c->data, c->code);
   delete c;
}

// One end of a connection. Start fills the fixed fields and launches the thread, Run moves bytes,
// Handle dispatches frames, Fail ends the protocol and records why, and Stop ends the thread. The
// thread holds a shared reference to the object, so it must be owned by a shared_ptr before Start
// is called.
class Cnx : public std::enable_shared_from_this<Cnx> {
public:
   ~Cnx();

   int Start(VmdbDb *db, VmdbPipe *pipe, VmdbPollOps *ops, const char *identity,
             VmdbCnxDoneFn done, void *data, uint64_t number);
   /* Ends the connection with code (once); from any thread. */
   void Fail(int code);
   void Stop();
   /* Under the database lock. */
   void Observe(VmdbDb *db, const VmdbChangeList *changes, const VmdbOrigin &origin);
   /* A frame, as the thread gets it; a negative code ends the connection. */
   int Handle(const Frame &f);
   /* Bytes as they arrive; for the thread and the fuzz driver. */
   int Feed(std::string &in);
   /* A mount request the watch saw; in the watch context's callback. */
   void WatchedRequest(const std::string &reqPath) { StartRequest(reqPath, watchCtx_); }

   // Written once in Start before the thread and the watch exist, and therefore read without a
   // lock afterwards.
   std::string path;                     /* "/db/cnx/#<n>/" */
   std::atomic<bool> dead{false};

private:
   void Run();
   void Send(const std::string &bytes);
   bool FlushOut();
   void Complete(int code);
   const char *Identity() const { return hasIdentity_ ? identity_.c_str() : nullptr; }
   std::string Rel(const std::string &p) const { return path + p; }

   int HandleHello(const Frame &f);
   int HandleMount(const Frame &f);
   int HandleSnapshot(const Frame &f);
   int HandleResult(const Frame &f);
   int HandleCommit(const Frame &f);
   /* ctx: the calling thread's context. */
   void StartRequest(const std::string &reqPath, VmdbCtx *ctx);
   void FinishRequest(const std::string &reqPath, int code, VmdbCtx *ctx);
   void DropLocalMount(const SubMount &m, VmdbCtx *ctx);
   std::vector<Frame> Snapshot(const std::string &root, uint32_t reqId);

   VmdbDb *db_ = nullptr;
   VmdbPipe *pipe_ = nullptr;
   int fd_ = -1;
   bool isSock_ = false;
   VmdbPollOps *ops_ = nullptr;
   VmdbCtx *ctx_ = nullptr;              /* the connection thread's */
   VmdbCtx *watchCtx_ = nullptr;         /* the mount-request watch's */
   bool hasIdentity_ = false;
   std::string identity_;
   VmdbCnxDoneFn done_ = nullptr;
   void *doneData_ = nullptr;
   // Guarded by stateMu_, although it is declared above it. It makes the outcome reach done_ at
   // most once, whether HELLO or a failure comes first.
   bool completed_ = false;

   std::mutex stateMu_;
   bool hello_ = false;
   std::string peerTag_;
   std::vector<std::string> waiting_;    /* requests made before the peer's HELLO */
   std::map<uint32_t, Request> requests_;
   uint32_t nextReq_ = 1;
   // Names the elements of both the grants and the local mounts. One counter under stateMu_ keeps
   // a name from being used twice within the connection.
   uint64_t nextName_ = 1;
   std::vector<SubMount> subs_;
   // While this is not empty, HandleCommit treats this side as the owner and the peer's commits as
   // requests to be judged.
   std::vector<Grant> grants_;

   std::mutex outMu_;
   // Bytes accepted by Send and not yet written. It may begin in the middle of a frame, so new
   // bytes may only be appended.
   std::string out_;
   // Once set it stays set: Send drops further frames, and the thread ends the connection on its
   // next turn.
   bool overflow_ = false;
   std::atomic<bool> stop_{false};
   // A pipe that wakes the thread out of poll. Both ends are non-blocking, so a full pipe cannot
   // stall a writer, and a full pipe is already readable and wakes the thread anyway.
   int wake_[2] = {-1, -1};
   std::thread thread_;
};

/* The connections not yet being destroyed.  Their mount-request context
 * delivers on whichever thread releases the database lock, so a delivery
 * may meet a connection that another thread is letting go: it holds a
 * reference for its run, or learns that the connection has gone. */
std::mutex gLiveCnxMu;
std::set<const Cnx *> gLiveCnx;

void MountRequestCb(void *ctxData, void *, const VmdbChange *list)
{
   // Just a key until it is found in the set; the object behind it may already be gone.
   Cnx *raw = static_cast<Cnx *>(ctxData);
   std::shared_ptr<Cnx> c;
   {
      std::lock_guard<std::mutex> l(gLiveCnxMu);
      // The destructor erases the entry under this same mutex before it frees anything, so an
      // entry found here still points at a whole object. Its last reference may have been dropped
      // already, in which case lock() gives null and the delivery is skipped.
      if (gLiveCnx.count(raw) != 0) {
         c = raw->weak_from_this().lock();
      }
   }
   if (c == nullptr) {
      return;
   }
   for (; list != nullptr; list = list->next) {
      // A request is announced by setting a non-empty value, which is the path of the request
      // element. Unsets and cleared values announce nothing.
      if (list->kind == VMDB_WRITE_SET && list->value != nullptr && list->value[0] != '\0') {
         c->WatchedRequest(list->value);
      }
   }
}

Cnx::~Cnx()
{
   {
      // Comes first, so that no delivery can pick up the object while its parts are being torn
      // down.
      std::lock_guard<std::mutex> l(gLiveCnxMu);
      gLiveCnx.erase(this);
   }
   if (thread_.joinable()) {
      // The last reference may be the one held by the connection's own thread. A thread cannot
      // join itself, so it detaches and finishes alone.
      if (thread_.get_id() == std::this_thread::get_id()) {
         thread_.detach();
      } else {
         thread_.join();
      }
   }
   // The contexts go before the reference to the database they were allocated from, which is
   // released last.
   Vmdb_FreeCtx(watchCtx_);
   Vmdb_FreeCtx(ctx_);
   if (ops_ != nullptr) {
      ops_->Release(ops_);
   }
   VmdbPipe_Release(pipe_);
   for (int fd : wake_) {
      if (fd >= 0) {
         close(fd);
      }
   }
   VmdbDb_Release(db_);
}

// Returns at the first failure and leaves what it has acquired in the fields. The caller then
// stops and drops the object, and the destructor releases whatever is there.
int Cnx::Start(VmdbDb *db, VmdbPipe *pipe, VmdbPollOps *ops, const char *identity,
               VmdbCnxDoneFn done, void *data, uint64_t number)
{
   db_ = VmdbDb_Retain(db);
   pipe_ = VmdbPipe_Retain(pipe);
   fd_ = pipe->fd;
   struct stat st;
   // The kind of descriptor decides between send/recv and write/read from here on. If fstat fails,
   // it is treated as no socket.
   isSock_ = fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
   fcntl(fd_, F_SETFD, FD_CLOEXEC);
   // Non-blocking, so the thread waits in poll and nowhere else; a read or write that would stall
   // returns EAGAIN.
   fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
   if (ops != nullptr) {
      ops->Retain(ops);
      ops_ = ops;
   }
   hasIdentity_ = identity != nullptr;
   identity_ = identity != nullptr ? identity : "";
   done_ = done;
   doneData_ = data;
   // Number 26 gives "/db/cnx/#1a/". The closing slash matters, because Rel simply appends to
   // this.
   path = "/db/cnx/#" + Hex(number) + "/";
   if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return VMDB_E_FAIL;
   }
   int ret = Vmdb_AllocCtx(db, &ctx_);
   if (ret < 0) {
      return ret;
   }
   ret = Vmdb_AllocCtx(db, &watchCtx_);
   if (ret < 0) {
      return ret;
   }
   {
      // Must come before the callback is installed: MountRequestCb discards a delivery for a
      // connection that is not in the set.
      std::lock_guard<std::mutex> l(gLiveCnxMu);
      gLiveCnx.insert(this);
   }
   Vmdb_SetCtxParam(watchCtx_, VMDB_CTXPARAM_CALLBACK,
                    reinterpret_cast<void *>(MountRequestCb));
   // The context keeps a bare pointer with no reference, which is why MountRequestCb checks it
   // against gLiveCnx.
   Vmdb_SetCtxParam(watchCtx_, VMDB_CTXPARAM_CBDATA, this);
   Vmdb_BeginTransaction(ctx_);
   Vmdb_SetInt(ctx_, Rel("lastError").c_str(), 0);
   Vmdb_Set(ctx_, Rel("peer").c_str(), identity_.c_str());
   Vmdb_Set(ctx_, Rel("type").c_str(), "sub");
   ret = Vmdb_EndTransaction(ctx_, true);
   if (ret >= 0) {
      ret = Vmdb_AddCallback(watchCtx_, Rel("type/sub/mountState/new").c_str(), 0, nullptr);
   }
   if (ret < 0) {
      return ret;
   }
   // Queued before the thread starts and before the connection joins the hub, so that it leads the
   // stream. The receiving Handle ends the connection if a MOUNT, SNAPSHOT, RESULT or COMMIT
   // arrives ahead of it.
   Frame hello;
   hello.type = VMDBCNX_HELLO;
   hello.version = VMDBCNX_VERSION;
   hello.maxFrame = VMDBCNX_MAX_FRAME;
   hello.tag = Hex(number);
   Send(Encode(hello));
   // The thread's own reference keeps the object alive until Run returns, even if everyone else
   // lets go.
   std::shared_ptr<Cnx> self = shared_from_this();
   try {
      thread_ = std::thread([self] { self->Run(); });
   } catch (const std::system_error &) {
      return VMDB_E_NOMEM;
   }
   return VMDB_S_OK;
}

// Reports the outcome to the caller's function: 0 after HELLO, or the code from Fail if that comes
// first. Later calls do nothing, so a connection that fails after its HELLO shows this in
// lastError and not through done.
void Cnx::Complete(int code)
{
   VmdbCnxDoneFn done;
   {
      std::lock_guard<std::mutex> l(stateMu_);
      if (completed_ || done_ == nullptr) {
         completed_ = true;
         return;
      }
      completed_ = true;
      done = done_;
   }
   // From here on no lock is held, so done may run on this thread. Without memory for the block it
   // is called directly.
   Completion *c = new (std::nothrow) Completion{done, doneData_, code};
   if (c == nullptr) {
      done(doneData_, code);
      return;
   }
   if (ops_ != nullptr) {
      // The queue is tried first, then a timer with no delay. If neither takes the block it still
      // belongs to us, and it runs below on the calling thread.
      if ((ops_->Queue != nullptr && ops_->Queue(ops_, RunCompletion, c, db_)) ||
          (ops_->AddTimer != nullptr && ops_->AddTimer(ops_, RunCompletion, c, 0) >= 0)) {
         return;
      }
   }
   RunCompletion(c);
}

void Cnx::Send(const std::string &bytes)
{
   {
      std::lock_guard<std::mutex> l(outMu_);
      if (overflow_) {
         return;
      }
      size_t sent = 0;
      // The direct path is open only while out_ is empty; otherwise this frame would overtake
      // bytes already waiting and corrupt the stream.
      if (out_.empty() && isSock_) {
         // Straight out when nothing waits: no trip through the thread.  (A
         // descriptor that is no socket is written only by the thread, where
         // SIGPIPE is blocked.)
         ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
         // An error counts as nothing sent. The bytes are queued, and a descriptor that is really
         // broken shows itself to the thread's poll.
         sent = n > 0 ? static_cast<size_t>(n) : 0;
         if (sent == bytes.size()) {
            return;
         }
      }
      // Only the unsent rest counts towards the limit. If 60 bytes of a 100-byte frame went out,
      // 40 are added to the queue, and the test is made with those 40.
      if (out_.size() + bytes.size() - sent > VMDBCNX_MAX_SEND_QUEUE) {
         overflow_ = true;
         // After a lost frame the stream has a gap, so the rest of the queue is worthless too. The
         // thread sees overflow_ and ends the connection with VMDB_E_PIPEWRITE.
         out_.clear();
      } else {
         out_.append(bytes, sent, std::string::npos);
      }
   }
   // The thread may be in a poll that does not ask for POLLOUT. The byte makes it go round and
   // look at out_ and overflow_ again.
   char one = 1;
   ssize_t n = write(wake_[1], &one, 1);
   (void)n;
}

/* Writes what it can; false when the descriptor failed. */
bool Cnx::FlushOut()
{
   // Held across the writes, so that a direct write in Send or a flush from another thread cannot
   // land in the middle of these bytes.
   std::lock_guard<std::mutex> l(outMu_);
   while (!out_.empty()) {
      ssize_t n = isSock_ ? send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                          : write(fd_, out_.data(), out_.size());
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         // A full descriptor is no failure: the rest stays in out_ and goes out on a later
         // POLLOUT.
         return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      out_.erase(0, static_cast<size_t>(n));
   }
   return true;
}

void Cnx::Run()
{
   // A write to a closed pipe fails with EPIPE here instead of a signal.
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGPIPE);
   pthread_sigmask(SIG_BLOCK, &set, nullptr);
   std::string in;
   char buf[65536];
   while (!stop_.load()) {
      bool wantOut;
      bool overflow;
      {
         std::lock_guard<std::mutex> l(outMu_);
         overflow = overflow_;
         wantOut = !out_.empty();
      }
      if (overflow) {
         Log("VmdbCnx %s: the peer stopped reading, dropping the connection\n", path.c_str());
         Fail(VMDB_E_PIPEWRITE);
         break;
      }
      // POLLOUT is asked for only while something waits. An idle descriptor is nearly always
      // writable, and poll would return at once for ever.
      struct pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0},
                              {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         Fail(VMDB_E_PIPEBROKEN);
         break;
      }
      if (fds[1].revents & POLLIN) {
         // Emptied completely, so several wake-ups cost one turn. The bytes carry no meaning; the
         // state they point to is read at the top of the loop.
         while (read(wake_[0], buf, sizeof buf) > 0) {
         }
      }
      if (stop_.load()) {
         break;
      }
      if ((fds[0].revents & POLLOUT) && !FlushOut()) {
         Fail(VMDB_E_PIPEBROKEN);
         break;
      }
      // Hang-ups and errors go through the read as well. Bytes the peer wrote before closing are
      // still handled, and the end then shows as 0 or an error.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
         ssize_t n = isSock_ ? recv(fd_, buf, sizeof buf, MSG_DONTWAIT) : read(fd_, buf, sizeof buf);
         if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
         }
         if (n <= 0) {
            Fail(VMDB_E_PIPEBROKEN);
            break;
         }
         // A frame may be spread over several reads, so the unfinished tail stays in this string
         // for the next one.
         in.append(buf, static_cast<size_t>(n));
         int ret = Feed(in);
         if (ret < 0) {
            Fail(ret);
            break;
         }
      }
   }
   // What the last frames queued (a CLOSE) goes out if it can.
   FlushOut();
}

// Handles each complete frame in the buffer and leaves an incomplete one. With 30 bytes holding
// two frames of 12, pos reaches 24, Decode then returns 0, and the last 6 bytes stay for the next
// call.
int Cnx::Feed(std::string &in)
{
   size_t pos = 0;
   int ret = 0;
   // Another thread may call Fail between two frames; the frames after that are not applied.
   while (ret >= 0 && !dead.load()) {
      Frame f;
      size_t used = 0;
      int r = Decode(reinterpret_cast<const uint8_t *>(in.data()) + pos, in.size() - pos, &f,
                     &used);
      if (r < 0) {
         Log("VmdbCnx %s: malformed frame from the peer\n", path.c_str());
         ret = r;
         break;
      }
      if (r == 0) {
         break;
      }
      // Advanced before Handle, so a frame that is refused still counts as consumed.
      pos += used;
      ret = Handle(f);
   }
   in.erase(0, pos);
   return ret;
}

void Cnx::Fail(int code)
{
   // The first caller does all the work and its code is the one recorded. Anyone later returns at
   // once, possibly before that work is finished.
   if (dead.exchange(true)) {
      return;
   }
   Log("VmdbCnx %s: connection ended (%s)\n", path.c_str(), Vmdb_Err2String(code));
   std::vector<std::string> reqs;
   {
      DbLock lock(db_);
      VmdbDb_RemoveMounts(db_, this, nullptr);
      std::lock_guard<std::mutex> l(stateMu_);
      // The requests are taken out under the lock, so HandleResult cannot finish one of them a
      // second time. Their paths are kept, because finishing them writes to the database, which
      // must wait until stateMu_ is free.
      for (auto &r : requests_) {
         reqs.push_back(r.second.path);
      }
      requests_.clear();
      grants_.clear();
      for (SubMount &m : subs_) {
         m.active = false;
      }
      reqs.insert(reqs.end(), waiting_.begin(), waiting_.end());
      waiting_.clear();
   }
   // On a broken socket there is nobody left to tell. In the other cases the peer is sent the
   // reason before the descriptor is shut down.
   if (code != VMDB_E_PIPEBROKEN || !isSock_) {
      Frame close;
      close.type = VMDBCNX_CLOSE;
      close.code = code;
      Send(Encode(close));
      // Send may merely have queued the CLOSE behind older bytes, so this tries to push it out
      // before the shutdown below.
      FlushOut();
   }
   if (isSock_) {
      // Makes the thread's poll return and its read report the end, so the thread leaves its loop
      // even when Fail was called elsewhere.
      shutdown(fd_, SHUT_RDWR);
   }
   /* Any thread may end the connection, while the connection thread or
    * the watch uses theirs: this write goes through a context of its own. */
   VmdbCtx *ctx = nullptr;
   int ret = Vmdb_AllocCtx(db_, &ctx);
   if (ret < 0) {
      Log("VmdbCnx %s: could not record the end (%s)\n", path.c_str(), Vmdb_Err2String(ret));
   } else {
      Vmdb_SetInt(ctx, Rel("lastError").c_str(), code);
      // Requests that were waiting or unanswered get the connection's code, so their clients do
      // not stay at "inProgress".
      for (const std::string &r : reqs) {
         FinishRequest(r, code, ctx);
      }
      Vmdb_FreeCtx(ctx);
   }
   Complete(code);
}

void Cnx::Stop()
{
   // Set before the byte is written, so that a thread woken by it is sure to see the flag.
   stop_.store(true);
   char one = 1;
   ssize_t n = write(wake_[1], &one, 1);
   (void)n;
   // Called on the connection's own thread, this leaves the loop to end by itself, since a join
   // would wait for ever. After a Start that failed early there is no thread to join.
   if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
   }
}

/* ---- Commits going out ---- */

void Cnx::Observe(VmdbDb *db, const VmdbChangeList *changes, const VmdbOrigin &origin)
{
   // Changes this connection brought in are not sent back to the peer they came from.
   if (dead.load() || origin.cnx == this) {
      return;
   }
   Frame f;
   f.type = VMDBCNX_COMMIT;
   std::lock_guard<std::mutex> l(stateMu_);
   for (size_t i = 0, n = VmdbChangeList_Count(changes); i < n; i++) {
      VmdbChangeView c;
      VmdbChangeList_Get(changes, i, &c);
      std::string_view cPath(c.path, c.pathLen);
      std::string_view cValue(c.value, c.valueLen);
      // Ours, mounted by the peer: the values it may read.  A local-only
      // change (a client's finished command dropped here) stays here: the
      // peer keeps its own copy.
      for (const Grant &g : grants_) {
         if (origin.localOnly) {
            break;
         }
         Update u;
         // At or below the grant: a set needs the read flag, and so does an unset, except that of
         // the mounted top itself. In both cases the peer's identity must have read access.
         if (Under(cPath, g.path)) {
            if (c.kind == VMDB_WRITE_SET && (FlagsOf(db, c.path) & VMDB_FLAG_PUB_READ) == 0) {
               continue;
            }
            if (c.kind == VMDB_WRITE_UNSET && cPath != g.path &&
                (FlagsOf(db, c.path) & VMDB_FLAG_PUB_READ) == 0) {
               continue;
            }
            if (VmdbDb_CheckAccess(db, Identity(), c.path, VMDB_ACCESS_READ) < 0) {
               continue;
            }
            u.v.path = cPath;
         } else if (c.kind == VMDB_WRITE_UNSET && Under(g.path, cPath)) {
            // Something above the grant was removed. The peer knows nothing of that path, so it is
            // told that its own top is gone: unsetting "/a/" is sent as an unset of "/a/b/" when
            // "/a/b/" is granted.
            u.v.path = g.path;
         } else {
            continue;
         }
         u.action = c.kind;
         u.v.hasValue = c.hasValue;
         u.v.text = cValue;
         f.updates.push_back(std::move(u));
      }
      // The peer's, mounted here: local writes travel up.
      if (origin.cnx != nullptr || origin.localOnly) {
         // Only writes made on this side go up to the owner; what another connection brought in is
         // not passed on.
         continue;
      }
      for (const SubMount &m : subs_) {
         if (!m.active || !Under(cPath, m.local)) {
            continue;
         }
         Update u;
         u.action = c.kind;
         u.v.path = m.remote;
         // Swaps the local top for the remote one. With "/l/" mounted from "/r/", a change to
         // "/l/x" becomes "/r/x". Flags are not checked here, because the owner judges the frame
         // in HandleCommit.
         u.v.path += cPath.substr(m.local.size());
         u.v.hasValue = c.hasValue;
         u.v.text = cValue;
         // The remote top may be longer than the local one, so a path that is legal here can be
         // too long there; such a change is left out.
         if (u.v.path.size() <= VMDB_PATH_MAX) {
            f.updates.push_back(std::move(u));
         }
         // The first active mount that covers the path takes the change, so it travels up once.
         break;
      }
   }
   // One commit makes at most one frame, which lets the receiver apply it as one commit.
   if (!f.updates.empty()) {
      Send(Encode(f));
   }
}

void Hub::Committed(void *data, VmdbDb *db, const VmdbChangeList *changes,
                    const VmdbOrigin *origin)
{
   // Runs under the database lock, which also guards cnxs, so the list cannot change during the
   // walk.
   for (const std::shared_ptr<Cnx> &c : static_cast<Hub *>(data)->cnxs) {
      c->Observe(db, changes, *origin);
   }
}

/* ---- Frames coming in ---- */

int Cnx::Handle(const Frame &f)
{
   bool hello;
   {
      std::lock_guard<std::mutex> l(stateMu_);
      hello = hello_;
   }
   // Accepted at any time, even before HELLO.
   if (f.type == VMDBCNX_CLOSE) {
      return VMDB_E_PIPEBROKEN;
   }
   if (f.type == VMDBCNX_HELLO) {
      // A second HELLO is a protocol error, as it would replace the tag and the state agreed on.
      return hello ? VMDB_E_PIPEERROR : HandleHello(f);
   }
   if (!hello) {
      return VMDB_E_PIPEERROR;
   }
   switch (f.type) {
   case VMDBCNX_MOUNT:
      return HandleMount(f);
   case VMDBCNX_SNAPSHOT:
      return HandleSnapshot(f);
   case VMDBCNX_RESULT:
      return HandleResult(f);
   case VMDBCNX_COMMIT:
      return HandleCommit(f);
   default:
      return VMDB_E_PIPEERROR;
   }
}

int Cnx::HandleHello(const Frame &f)
{
   if (f.version != VMDBCNX_VERSION || f.maxFrame < 4096) {
      return VMDB_E_PIPEERROR;
   }
   std::vector<std::string> waiting;
   {
      std::lock_guard<std::mutex> l(stateMu_);
      hello_ = true;
      peerTag_ = f.tag;
      // Taken in the same locked step that sets hello_. A request therefore either is in this list
      // or sees hello_ set and goes out itself; none falls between.
      waiting.swap(waiting_);
   }
   Complete(0);
   for (const std::string &r : waiting) {
      // Outside the lock, because StartRequest takes stateMu_ itself and writes to the database.
      StartRequest(r, ctx_);
   }
   return 0;
}

// The values the peer may read under root, cut into as many frames as needed. The caller holds the
// database lock.
std::vector<Frame> Cnx::Snapshot(const std::string &root, uint32_t reqId)
{
   // Starts with one frame, so a subtree with nothing to show still produces an empty snapshot.
   std::vector<Frame> frames(1);
   size_t bytes = 0;
   ForEachUnder(db_, root, [&](const VmdbNodeView &n) {
      if ((FlagsOf(db_, n.path) & VMDB_FLAG_PUB_READ) == 0 ||
          VmdbDb_CheckAccess(db_, Identity(), n.path, VMDB_ACCESS_READ) < 0) {
         return;
      }
      // A new frame begins when the current one holds VMDBCNX_MAX_UPDATES values or the next would
      // take it past half the frame limit. The other half leaves room for what the encoding adds
      // to paths and texts.
      if (frames.back().values.size() == VMDBCNX_MAX_UPDATES ||
          bytes + n.pathLen + n.valueLen > VMDBCNX_MAX_FRAME / 2) {
         frames.emplace_back();
         bytes = 0;
      }
      Value v;
      v.path = PathOf(n);
      v.hasValue = n.hasValue;
      v.text = ValueOf(n);
      bytes += n.pathLen + n.valueLen + 8;
      frames.back().values.push_back(std::move(v));
   });
   for (Frame &fr : frames) {
      // Filled in last, since the walk may have added frames. The receiver matches each frame by
      // both remote and reqId.
      fr.type = VMDBCNX_SNAPSHOT;
      fr.reqId = reqId;
      fr.remote = root;
   }
   return frames;
}

int Cnx::HandleMount(const Frame &f)
{
   int code = 0;
   std::vector<Grant> added;
   std::vector<std::string> removed;
   {
      DbLock lock(db_);
      std::lock_guard<std::mutex> l(stateMu_);
      for (const MountEntry &m : f.mounts) {
         // The peer's "remote" is a path in our tree, which is why it is compared with the grant's
         // own path.
         auto it = std::find_if(grants_.begin(), grants_.end(),
                                [&](const Grant &g) { return g.path == m.remote; });
         if (!m.present) {
            if (it != grants_.end()) {
               removed.push_back(it->valName);
               grants_.erase(it);
            }
            continue;
         }
         // A path without a schema cannot be mounted; one with a schema needs read access for the
         // peer's identity.
         int ret = VmdbDb_FindSchema(db_, m.remote.c_str()) == nullptr
                      ? VMDB_E_NOTFOUND
                      : VmdbDb_CheckAccess(db_, Identity(), m.remote.c_str(), VMDB_ACCESS_READ);
         if (ret < 0) {
            // The first error is the one reported, and the entries after it are still processed.
            code = code < 0 ? code : ret;
            continue;
         }
         // A path that is already granted keeps its grant and its element name and is not put in
         // added, so no snapshot is sent for it.
         if (it == grants_.end()) {
            Grant g{m.remote, m.local, "#" + Hex(nextName_++)};
            grants_.push_back(g);
            added.push_back(std::move(g));
         }
      }
   }
   // The subscriber's values from before the mount, where flag 2 allows.
   std::vector<const Value *> ups;
   {
      // Released again before the commit below: that commit runs the observer, and the observer
      // takes this lock.
      std::lock_guard<std::mutex> l(stateMu_);
      for (const Value &v : f.values) {
         bool granted = std::any_of(grants_.begin(), grants_.end(),
                                    [&](const Grant &g) { return Under(v.path, g.path); });
         if (granted) {
            ups.push_back(&v);
         }
      }
   }
   if (!ups.empty()) {
      DbLock lock(db_);
      Writes allowed;
      for (const Value *v : ups) {
         const VmdbSchemaDecl *s = VmdbDb_FindSchema(db_, v->path.c_str());
         // Each value is judged alone and one that fails is skipped, unlike HandleCommit, where a
         // single bad update refuses the whole frame.
         if (s != nullptr && (VmdbSchemaDecl_Flags(s) & VMDB_FLAG_PUB_SET) != 0 &&
             (!v->hasValue ||
              VmdbDb_CheckValue(db_, s, v->path.c_str(), v->text.c_str()) >= 0) &&
             VmdbDb_CheckAccess(db_, Identity(), v->path.c_str(), VMDB_ACCESS_WRITE) >= 0) {
            allowed.Add(VMDB_WRITE_SET, v->path, v->hasValue, v->text);
         }
      }
      VmdbOrigin o = NoOrigin();
      // Marks the commit as the peer's own, so Observe does not echo it. The peer sees the outcome
      // in the snapshot taken afterwards.
      o.cnx = this;
      o.identity = Identity();
      if (!allowed.empty() && allowed.Commit(db_, o) < 0) {
         Log("VmdbCnx %s: values from before the mount were not applied\n", path.c_str());
      }
   }
   // Snapshots under the lock, so that no commit slips between them and the
   // commits the observer sends from now on.
   {
      DbLock lock(db_);
      for (const Grant &g : added) {
         for (const Frame &fr : Snapshot(g.path, f.reqId)) {
            Send(Encode(fr));
         }
      }
      // Follows the snapshots, so the subscriber already has the values when it marks the mount
      // active and reports the request as done.
      Frame result;
      result.type = VMDBCNX_RESULT;
      result.reqId = f.reqId;
      result.code = code;
      Send(Encode(result));
   }
   // Both locks are free by now. Ending the transaction commits, and the observer then needs
   // stateMu_.
   Vmdb_BeginTransaction(ctx_);
   if (!added.empty()) {
      // Start wrote "sub"; granting a mount turns this end into the publisher.
      Vmdb_Set(ctx_, Rel("type").c_str(), "pub");
   }
   for (const Grant &g : added) {
      std::string e = Rel("type/pub/mounts/" + g.valName + "/");
      Vmdb_Set(ctx_, (e + "local").c_str(), g.path.c_str());
      Vmdb_Set(ctx_, (e + "remote").c_str(), g.peerPath.c_str());
   }
   for (const std::string &name : removed) {
      Vmdb_Unset(ctx_, Rel("type/pub/mounts/" + name + "/").c_str());
   }
   Vmdb_EndTransaction(ctx_, true);
   return 0;
}

int Cnx::HandleSnapshot(const Frame &f)
{
   std::string local;
   {
      std::lock_guard<std::mutex> l(stateMu_);
      for (const SubMount &m : subs_) {
         // The number is compared as well as the path, so a snapshot belonging to an earlier mount
         // of the same subtree is not accepted.
         if (m.remote == f.remote && m.reqId == f.reqId) {
            local = m.local;
         }
      }
   }
   if (local.empty()) {
      return VMDB_E_PIPEERROR;
   }
   Writes ups;
   for (const Value &v : f.values) {
      // A value outside the announced top has no local place and would give a wrong suffix below,
      // so the frame is refused.
      if (!Under(v.path, f.remote)) {
         return VMDB_E_PIPEERROR;
      }
      // With remote "/r/" and local "/l/", "/r/x/y" is stored as "/l/x/y".
      std::string p = local + v.path.substr(f.remote.size());
      if (p.size() > VMDB_PATH_MAX) {
         continue;
      }
      ups.Add(VMDB_WRITE_SET, p, v.hasValue, v.text);
   }
   VmdbOrigin o = NoOrigin();
   o.cnx = this;
   int ret = ups.empty() ? 0 : ups.Commit(db_, o);
   // A refused snapshot is logged and the connection goes on; HandleResult still decides about the
   // mount.
   if (ret < 0) {
      Log("VmdbCnx %s: a snapshot was not applied (%s)\n", path.c_str(), Vmdb_Err2String(ret));
   }
   return 0;
}

int Cnx::HandleResult(const Frame &f)
{
   Request req;
   std::vector<SubMount> granted;
   std::string tag;
   {
      std::lock_guard<std::mutex> l(stateMu_);
      // A number that was not asked for, or was already answered, ends the connection.
      auto it = requests_.find(f.reqId);
      if (it == requests_.end()) {
         return VMDB_E_PIPEERROR;
      }
      req = std::move(it->second);
      requests_.erase(it);
      tag = peerTag_;
      for (auto m = subs_.begin(); m != subs_.end();) {
         if (m->reqId != f.reqId || m->active) {
            ++m;
            continue;
         }
         // A refusal removes the mounts this request had entered, so the same local path can be
         // requested again.
         if (f.code < 0) {
            m = subs_.erase(m);
            continue;
         }
         m->active = true;
         m->valName = "#" + Hex(nextName_++);
         // A copy, because the database is called below without stateMu_ and subs_ may change
         // meanwhile.
         granted.push_back(*m);
         ++m;
      }
   }
   if (f.code == 0) {
      DbLock lock(db_);
      for (const SubMount &m : granted) {
         VmdbDb_AddMount(db_, m.local.c_str(), m.remote.c_str(), path.c_str(), tag.c_str(), this);
      }
   }
   Vmdb_BeginTransaction(ctx_);
   for (const SubMount &m : granted) {
      std::string e = Rel("type/sub/mountState/val/path/" + m.valName + "/");
      Vmdb_Set(ctx_, (e + "local").c_str(), m.local.c_str());
      Vmdb_Set(ctx_, (e + "remote").c_str(), m.remote.c_str());
      Vmdb_SetBool(ctx_, (e + "present").c_str(), true);
      Vmdb_SetBool(ctx_, (e + "doUnset").c_str(), m.doUnset);
   }
   Vmdb_EndTransaction(ctx_, true);
   // After the commit of the mount elements, so a client that sees "done" finds them in the tree.
   FinishRequest(req.path, f.code, ctx_);
   return 0;
}

int Cnx::HandleCommit(const Frame &f)
{
   bool owner;
   {
      std::lock_guard<std::mutex> l(stateMu_);
      // With any grant, this side is the owner of what the peer writes; without one, the peer is
      // the owner and its changes are taken over.
      owner = !grants_.empty();
   }
   Writes ups;
   VmdbOrigin o = NoOrigin();
   o.cnx = this;
   o.identity = Identity();
   if (!owner) {
      // The owner's changes, into the local mounts.
      std::lock_guard<std::mutex> l(stateMu_);
      for (const Update &u : f.updates) {
         for (const SubMount &m : subs_) {
            // An update that lies in none of our mounts is dropped, for example one still on its
            // way when the subtree was unmounted.
            if (!Under(u.v.path, m.remote)) {
               continue;
            }
            std::string p = m.local + u.v.path.substr(m.remote.size());
            if (p.size() <= VMDB_PATH_MAX) {
               ups.Add(u.action, p, u.v.hasValue, u.v.text);
            }
            break;
         }
      }
   } else {
      std::lock_guard<std::mutex> l(stateMu_);
      for (const Update &u : f.updates) {
         bool granted = std::any_of(grants_.begin(), grants_.end(),
                                    [&](const Grant &g) { return Under(u.v.path, g.path); });
         if (!granted) {
            Log("VmdbCnx %s: the peer wrote outside its mounts: %s\n", path.c_str(),
                u.v.path.c_str());
            // As owner we are stricter: a write outside the grants ends the connection and nothing
            // of the frame is applied.
            return VMDB_E_PIPEERROR;
         }
         ups.Add(u.action, u.v.path, u.v.hasValue, u.v.text);
      }
   }
   if (ups.empty()) {
      return 0;
   }
   if (!owner) {
      int ret = ups.Commit(db_, o);
      if (ret < 0) {
         Log("VmdbCnx %s: the owner's commit was not applied (%s)\n", path.c_str(),
             Vmdb_Err2String(ret));
      }
      return 0;
   }
   // Judged by bits 2 and 4 alone, and by the peer's identity.
   DbLock lock(db_);
   int ret = 0;
   // All or nothing: the first update that lacks its flag or has an invalid value refuses the
   // whole frame.
   for (size_t i = 0; i < ups.size(); i++) {
      VmdbUpdateView u = ups[i];
      const VmdbSchemaDecl *s = VmdbDb_FindSchema(db_, u.path);
      uint32_t needed = u.action == VMDB_WRITE_SET ? VMDB_FLAG_PUB_SET : VMDB_FLAG_PUB_UNSET;
      if (s == nullptr || (VmdbSchemaDecl_Flags(s) & needed) == 0) {
         Log("Attempt to violate field protection bit: %s\n", u.path);
         ret = VMDB_E_ACCESS;
         break;
      }
      if (u.action == VMDB_WRITE_SET && u.hasValue &&
          (ret = VmdbDb_CheckValue(db_, s, u.path, u.value)) < 0) {
         break;
      }
   }
   if (ret >= 0) {
      ret = ups.Commit(db_, o);
   }
   if (ret >= 0) {
      return 0;
   }
   // Refused whole: the peer gets our values of what it touched back.
   Frame back;
   back.type = VMDBCNX_COMMIT;
   for (size_t i = 0; i < ups.size(); i++) {
      VmdbUpdateView u = ups[i];
      Update b;
      b.v.path.assign(u.path, u.pathLen);
      VmdbNodeView n;
      // The peer applied its change locally before sending it, so it needs our value to undo that.
      // If the node is missing here, or the peer may not read it, the reply carries no value.
      if (VmdbDb_GetNode(db_, u.path, &n) >= 0 &&
          (FlagsOf(db_, u.path) & VMDB_FLAG_PUB_READ) != 0 &&
          VmdbDb_CheckAccess(db_, Identity(), u.path, VMDB_ACCESS_READ) >= 0) {
         b.action = 1;
         b.v.hasValue = n.hasValue;
         b.v.text = ValueOf(n);
      } else {
         b.action = 2;
      }
      back.updates.push_back(std::move(b));
   }
   // The peer takes this as an ordinary commit from the owner and maps the paths into its local
   // mounts.
   Send(Encode(back));
   return 0;
}

/* ---- Mount requests (the subscriber's side) ---- */

void Cnx::FinishRequest(const std::string &reqPath, int code, VmdbCtx *ctx)
{
   // The error code and the status go into one commit, so whoever watches the status finds the
   // code already there. Callers must not hold stateMu_, because the commit runs the observer.
   Vmdb_BeginTransaction(ctx);
   if (code < 0) {
      Vmdb_SetInt(ctx, (reqPath + "status/error").c_str(), code);
      Vmdb_Set(ctx, (reqPath + "status").c_str(), "error");
   } else {
      Vmdb_Set(ctx, (reqPath + "status").c_str(), "done");
   }
   int ret = Vmdb_EndTransaction(ctx, true);
   if (ret < 0) {
      Log("VmdbCnx %s: could not finish the request %s (%s)\n", path.c_str(), reqPath.c_str(),
          Vmdb_Err2String(ret));
   }
}

void Cnx::DropLocalMount(const SubMount &m, VmdbCtx *ctx)
{
   {
      // StartRequest has already taken the mount out of subs_, so Observe no longer finds it and
      // the unset below is not sent up to the owner as a deletion through it.
      DbLock lock(db_);
      VmdbDb_RemoveMounts(db_, this, m.local.c_str());
   }
   if (m.doUnset) {
      Vmdb_LocalArrayUnset(ctx, m.local.c_str(), true);
   }
   // Empty as long as the peer has not granted the mount; there is no element to remove then.
   if (!m.valName.empty()) {
      Vmdb_Unset(ctx, Rel("type/sub/mountState/val/path/" + m.valName + "/").c_str());
   }
}

void Cnx::StartRequest(const std::string &reqPathIn, VmdbCtx *ctx)
{
   char reqPath[VMDB_PATH_SIZE];
   std::string base = Rel("type/sub/mountState/");
   // The path comes from a value a client wrote. It is resolved against mountState, so both
   // relative and absolute forms work, and whatever lands outside req/ is ignored.
   if (VmdbUtil_GetAbsPath(base.c_str(), reqPathIn.c_str(), reqPath) < 0 ||
       !Under(reqPath, Rel("type/sub/mountState/req/"))) {
      Log("VmdbCnx %s: a mount request outside the connection: %s\n", path.c_str(),
          reqPathIn.c_str());
      return;
   }
   std::vector<Entry> entries;
   char rel[VMDB_PATH_SIZE];
   std::string list = std::string(reqPath) + "val/path/#";
   // Steps through the elements in order, each call continuing from the one before; rel serves as
   // both input and output.
   for (int ret = Vmdb_GetNextSibling(ctx, list.c_str(), rel); ret == 0;
        ret = Vmdb_GetNextSibling(ctx, rel, rel)) {
      char abs[VMDB_PATH_SIZE];
      if (VmdbUtil_GetAbsPath("/", rel, abs) < 0) {
         break;
      }
      Entry e;
      char buf[VMDB_PATH_SIZE];
      bool b;
      if (Vmdb_Get(ctx, (std::string(abs) + "local").c_str(), buf, sizeof buf) >= 0) {
         e.local = buf;
      }
      if (Vmdb_Get(ctx, (std::string(abs) + "remote").c_str(), buf, sizeof buf) >= 0) {
         e.remote = buf;
      }
      if (Vmdb_GetBool(ctx, (std::string(abs) + "present").c_str(), &b) >= 0) {
         e.present = b;
      }
      if (Vmdb_GetBool(ctx, (std::string(abs) + "doUnset").c_str(), &b) >= 0) {
         e.doUnset = b;
      }
      char l[VMDB_PATH_SIZE], r[VMDB_PATH_SIZE];
      // One bad or missing path fails the whole request, before any mount has been touched.
      if (VmdbUtil_GetAbsPath("/", e.local.c_str(), l) < 0 ||
          VmdbUtil_GetAbsPath("/", e.remote.c_str(), r) < 0 || e.local.empty() ||
          e.remote.empty()) {
         FinishRequest(reqPath, VMDB_E_BADPATH, ctx);
         return;
      }
      e.local = l;
      e.remote = r;
      entries.push_back(std::move(e));
   }
   Vmdb_Set(ctx, (std::string(reqPath) + "status").c_str(), "inProgress");
   bool alive = !dead.load();
   {
      std::lock_guard<std::mutex> l(stateMu_);
      // The test and the push share one lock with HandleHello's swap, so a request cannot be
      // parked after the waiting list was taken.
      if (alive && !hello_) {
         waiting_.push_back(reqPath);
         return;
      }
   }
   // Unmounts first: they need nothing from the peer.
   Frame mount;
   mount.type = VMDBCNX_MOUNT;
   std::vector<SubMount> dropped;
   Request req;
   req.path = reqPath;
   {
      std::lock_guard<std::mutex> l(stateMu_);
      for (const Entry &e : entries) {
         auto it = std::find_if(subs_.begin(), subs_.end(),
                                [&](const SubMount &m) { return m.local == e.local; });
         if (e.present) {
            // A local path that is already mounted, or still being asked for, is skipped. A
            // request made up of such entries finishes at once with success.
            if (it == subs_.end()) {
               req.mounts.push_back(e);
            }
            continue;
         }
         if (it == subs_.end()) {
            continue;
         }
         SubMount m = *it;
         // The unmount request decides whether the local values go, overriding what was said when
         // mounting.
         m.doUnset = e.doUnset;
         dropped.push_back(m);
         mount.mounts.push_back({m.remote, m.local, false});
         // Invalidates the iterator, which is why the mount was copied first.
         subs_.erase(it);
      }
   }
   for (const SubMount &m : dropped) {
      DropLocalMount(m, ctx);
   }
   // Nothing to mount, or nobody to ask. The unmounts above have taken effect locally in either
   // case; mounts on a dead connection fail with VMDB_E_PIPEBROKEN.
   if (req.mounts.empty() || !alive) {
      if (alive && !mount.mounts.empty()) {
         Send(Encode(mount));
      }
      FinishRequest(reqPath, req.mounts.empty() ? 0 : VMDB_E_PIPEBROKEN, ctx);
      return;
   }
   // Values under the local mount points travel up where flag 2 allows.
   {
      // Covers reading the values and sending the frame, so no local commit can fall between the
      // two.
      DbLock lock(db_);
      std::lock_guard<std::mutex> l(stateMu_);
      mount.reqId = nextReq_++;
      for (const Entry &e : req.mounts) {
         mount.mounts.push_back({e.remote, e.local, true});
         SubMount m;
         m.local = e.local;
         m.remote = e.remote;
         m.doUnset = e.doUnset;
         m.reqId = mount.reqId;
         // Entered as inactive before the frame leaves, so that the SNAPSHOT and RESULT frames
         // find it.
         subs_.push_back(m);
         ForEachUnder(db_, e.local, [&](const VmdbNodeView &n) {
            std::string remote = e.remote;
            remote += PathOf(n).substr(e.local.size());
            // Left out are values without the set flag, paths too long on the owner's side, and
            // whatever exceeds VMDBCNX_MAX_UPDATES over all mounts of the request.
            if ((FlagsOf(db_, n.path) & VMDB_FLAG_PUB_SET) == 0 || remote.size() > VMDB_PATH_MAX ||
                mount.values.size() == VMDBCNX_MAX_UPDATES) {
               return;
            }
            mount.values.push_back({remote, n.hasValue, std::string(ValueOf(n))});
         });
      }
      // Stored before Send and under stateMu_, so even an immediate RESULT has to wait for the
      // lock and then finds the request.
      requests_[mount.reqId] = std::move(req);
      Send(Encode(mount));
   }
}

}  // namespace

}  // namespace vmdbcnx

using namespace vmdbcnx;

extern "C" {

// socketOrFd is an AsyncSocket pointer if isSocket is set, and a plain descriptor otherwise. On
// success the pipe owns it and closes it with the last reference; on failure it stays with the
// caller, unclosed.
VmdbPipe *VmdbPipeStreams_Create(intptr_t socketOrFd, int isSocket)
{
   VmdbPipe *p = new (std::nothrow) VmdbPipe;
   if (p == nullptr) {
      return nullptr;
   }
   if (isSocket) {
      p->asock = reinterpret_cast<AsyncSocket *>(socketOrFd);
      p->fd = p->asock == nullptr ? -1 : AsyncSocket_GetFd(p->asock);
   } else {
      p->fd = static_cast<int>(socketOrFd);
   }
   if (p->fd < 0) {
      delete p;
      return nullptr;
   }
   fcntl(p->fd, F_SETFD, FD_CLOEXEC);
   return p;
}

VmdbPipe *VmdbPipe_Retain(VmdbPipe *pipe)
{
   if (pipe != nullptr) {
      // Relaxed is enough, because the caller already holds a reference and nothing is read on the
      // strength of this count.
      pipe->refs.fetch_add(1, std::memory_order_relaxed);
   }
   return pipe;
}

void VmdbPipe_Release(VmdbPipe *pipe)
{
   // Acquire and release order the other holders' last uses of the pipe before the close and the
   // delete.
   if (pipe == nullptr || pipe->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   if (pipe->asock != nullptr) {
      AsyncSocket_Close(pipe->asock);
   } else {
      close(pipe->fd);
   }
   delete pipe;
}

// Starts the connection first and lets it join the hub afterwards. cnxPath must have room for the
// path and its terminator.
static int AddConnection(VmdbDb *db, VmdbPipe *pipe, VmdbPollOps *ops, const char *peerIdentity,
                         VmdbCnxDoneFn done, void *data, char *cnxPath)
{
   if (db == nullptr || pipe == nullptr || cnxPath == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   std::shared_ptr<Cnx> c;
   uint64_t number;
   try {
      c = std::make_shared<Cnx>();
   } catch (const std::bad_alloc &) {
      return VMDB_E_NOMEM;
   }
   {
      DbLock lock(db);
      // A peer reads the tree by its own roads and hears of every commit.
      VmdbDb_FillAllLazy(db);
      number = VmdbDb_NextCnxNumber(db);
   }
   int ret = c->Start(db, pipe, ops, peerIdentity, done, data, number);
   if (ret < 0) {
      // Set directly instead of through Fail, so done is not called: the caller learns of this
      // failure from the return value.
      c->dead.store(true);
      c->Stop();
      return ret;
   }
   {
      DbLock lock(db);
      VmdbDb_FillAllLazy(db);
      Hub *hub = static_cast<Hub *>(VmdbDb_GetCommitObserver(db));
      // A database without an observer has no connection in a hub yet, so this one makes it.
      if (hub == nullptr) {
         hub = new (std::nothrow) Hub;
         VmdbDb_SetCommitObserver(db, hub == nullptr ? nullptr : Hub::Committed, hub);
      }
      if (hub != nullptr) {
         hub->cnxs.push_back(c);
      }
   }
   memcpy(cnxPath, c->path.c_str(), c->path.size() + 1);
   return VMDB_S_OK;
}

int Vmdb_AddConnectionAsync_Secure(VmdbDb *db, VmdbPipe *pipe, VmdbPollOps *ops,
                                   const char *peerIdentity, VmdbCnxDoneFn done, void *data,
                                   char *cnxPath)
{
   return AddConnection(db, pipe, ops, peerIdentity, done, data, cnxPath);
}

int Vmdb_AddConnection_Secure(VmdbDb *db, VmdbPipe *pipe, VmdbPollOps *ops,
                              const char *peerIdentity, VmdbCnxDoneFn done, void *data,
                              char *cnxPath)
{
   (void)done;
   (void)data;
   // done is not used in this form. The call returns once the connection has started, without
   // waiting for the peer's HELLO.
   return AddConnection(db, pipe, ops, peerIdentity, nullptr, nullptr, cnxPath);
}

int VmdbDbRemoveCnx(VmdbDb *db, const char *cnxPath)
{
   if (db == nullptr || cnxPath == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   char abs[VMDB_PATH_SIZE];
   // Makes a relative path absolute, so that it can be compared with the stored one, which ends in
   // a slash.
   if (VmdbUtil_GetAbsPath("/", cnxPath, abs) < 0) {
      return VMDB_E_BADPATH;
   }
   std::shared_ptr<Cnx> c;
   {
      DbLock lock(db);
      Hub *hub = static_cast<Hub *>(VmdbDb_GetCommitObserver(db));
      if (hub == nullptr) {
         return VMDB_E_NOTFOUND;
      }
      auto it = std::find_if(hub->cnxs.begin(), hub->cnxs.end(),
                             [&](const std::shared_ptr<Cnx> &x) { return x->path == abs; });
      if (it == hub->cnxs.end()) {
         return VMDB_E_NOTFOUND;
      }
      // Keeps the connection alive after it leaves the hub, for the calls below.
      c = *it;
      hub->cnxs.erase(it);
      if (hub->cnxs.empty()) {
         // The observer is cleared before its hub is deleted, both under the lock, so no commit
         // can reach a freed hub.
         VmdbDb_SetCommitObserver(db, nullptr, nullptr);
         delete hub;
      }
   }
   // Outside the database lock on purpose: Stop joins the thread, and the thread may be waiting
   // for that very lock. Fail goes first, so that the end is recorded and open requests are
   // finished.
   c->Fail(VMDB_E_PIPEBROKEN);
   c->Stop();
   return VMDB_S_OK;
}

/* ---- The default poll table ---- */

namespace {

struct DefaultOps {
   VmdbPollOps ops;
   std::atomic<int> refs{1};
};

// Kind 2 means writable and any other kind readable. Periodic keeps the callback registered after
// it fires, until RemoveFd.
uint32_t FdFlags(int kind)
{
   return POLL_FLAG_PERIODIC | (kind == 2 ? POLL_FLAG_WRITE : POLL_FLAG_READ);
}

}  // namespace

VmdbPollOps *VmdbPollOps_CreateDefault(void)
{
   if (!Poll_IsInitialized()) {
      return nullptr;
   }
   DefaultOps *d = new (std::nothrow) DefaultOps;
   if (d == nullptr) {
      return nullptr;
   }
   // These lambdas capture nothing, so they convert to the table's plain function pointers. The
   // table pointer is cast back to the whole DefaultOps to reach the count.
   d->ops.Retain = [](VmdbPollOps *o) {
      reinterpret_cast<DefaultOps *>(o)->refs.fetch_add(1, std::memory_order_relaxed);
   };
   d->ops.Release = [](VmdbPollOps *o) {
      DefaultOps *self = reinterpret_cast<DefaultOps *>(o);
      if (self->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
         delete self;
      }
   };
   d->ops.AddFd = [](VmdbPollOps *, VmdbPollFn fn, void *data, int kind, int fd) {
      return Poll_Callback(POLL_CS_MAIN, FdFlags(kind), fn, data, POLL_DEVICE, fd, nullptr) ==
                   POLL_SUCCESS
                ? 0
                : VMDB_E_FAIL;
   };
   // fn, data and kind must be those given to AddFd, since the entry is looked up by them.
   d->ops.RemoveFd = [](VmdbPollOps *, VmdbPollFn fn, void *data, int kind) {
      return Poll_CallbackRemove(POLL_CS_MAIN, FdFlags(kind), fn, data, POLL_DEVICE)
                ? 0
                : VMDB_E_NOTFOUND;
   };
   // Fires once, as Complete needs: its block is freed by the first run.
   d->ops.AddTimer = [](VmdbPollOps *, VmdbPollFn fn, void *data, int64_t delayUs) {
      return Poll_CB_RTime(fn, data, delayUs, false, nullptr) == POLL_SUCCESS ? 0 : VMDB_E_FAIL;
   };
   d->ops.RemoveTimer = [](VmdbPollOps *, VmdbPollFn fn, void *data) {
      return Poll_CB_RTimeRemove(fn, data, false) ? 0 : VMDB_E_NOTFOUND;
   };
   // With no queue, Complete falls through to AddTimer with a delay of 0, so the completion runs
   // from the poll loop.
   d->ops.Queue = nullptr;
   // The casts in Retain and Release hold only while the table sits at the very start of the
   // struct.
   static_assert(offsetof(DefaultOps, ops) == 0, "the table comes first");
   return &d->ops;
}

}  // extern "C"
