/*
 * What the connection tests share: a small VM-shaped tree declared the same
 * way in every database (with one node whose flags the two sides may
 * disagree on), waiting with a deadline, a byte-recording relay between two
 * socket pairs, and the mount request a client makes.
 */
#ifndef VMDBCNX_TESTS_CNXTESTUTIL_H
#define VMDBCNX_TESTS_CNXTESTUTIL_H

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "testsupport/eventWait.h"
#include "vmdb/vmdb.h"
#include "vmdbcnx/vmdbcnx.h"

namespace cnxtest {

/*
 * /vm/#/tqx/ (1): state (1), secret (0), cfg (7), six (6), ro (1),
 * guarded (guardedFlags), req/## (7) with op and param/cmdPath.
 */
inline int DeclareTree(VmdbDb *db, uint32_t guardedFlags = 1)
{
   // The lambdas below look at no result; a failure is read from c.status at the end, so the
   // declarations can be listed like an outline.
   VmdbDeclCtx c;
   memset(&c, 0, sizeof c);
   strcpy(c.path, "/");
   c.db = db;
   const char *f = "cnxTestUtil";
   // VmdbDecl_Node takes no flags argument, so N lends them through the slot of the current depth
   // and puts the old value back, which keeps one node's flags from reaching its siblings. As the
   // tests use them, 1 lets a value come down to the subscriber, 6 lets a write go up to the
   // owner, 7 does both and 0 keeps the value at home.
   auto N = [&](const char *name, uintptr_t type, uint32_t flags) {
      uint32_t saved = c.flags[c.depth];
      c.flags[c.depth] = flags;
      VmdbDecl_Node(&c, name, type, nullptr, f, 1);
      c.flags[c.depth] = saved;
   };
   auto Push = [&]() { VmdbDecl_Push(&c, f, 2); };
   auto Pop = [&]() { VmdbDecl_Pop(&c, f, 3); };
   N("vm", VMDB_KIND_NODE, 1);
   Push();
   N("#", VMDB_KIND_NODE, 1);
   Push();
   N("tqx", VMDB_KIND_NODE, 1);
   Push();
   N("state", VMDB_KIND_STRING, 1);
   N("secret", VMDB_KIND_STRING, 0);
   N("cfg", VMDB_KIND_STRING, 7);
   N("six", VMDB_KIND_STRING, 6);
   N("ro", VMDB_KIND_STRING, 1);
   N("guarded", VMDB_KIND_STRING, guardedFlags);
   N("req", VMDB_KIND_NODE, 7);
   Push();
   N("##", VMDB_KIND_NODE, 7);
   Push();
   N("op", VMDB_KIND_STRING, 7);
   N("param", VMDB_KIND_NODE, 7);
   Push();
   N("cmdPath", VMDB_KIND_STRING, 7);
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   return c.status < 0 ? c.status : 0;
}

/* Polls pred until it holds or the deadline passes. */
inline bool WaitFor(const std::function<bool()> &pred, int ms = testsupport::kEventDeadlineMs)
{
   return testsupport::WaitUntil(pred, std::chrono::milliseconds(ms));
}

// A failure comes back as text, "<-14>" for -14, so it can stand in a comparison and show in the
// message of a failed EXPECT.
inline std::string Get(VmdbCtx *ctx, const std::string &path)
{
   char buf[1024];
   int ret = Vmdb_Get(ctx, path.c_str(), buf, sizeof buf);
   return ret < 0 ? "<" + std::to_string(ret) + ">" : buf;
}

inline bool HasValue(VmdbCtx *ctx, const std::string &path, const std::string &text,
                     int ms = testsupport::kEventDeadlineMs)
{
   return WaitFor([&] { return Get(ctx, path) == text; }, ms);
}

/* Copies bytes between two descriptors in both directions and keeps them. */
class Relay {
public:
   // Takes over both descriptors: Close ends them, so the caller must not. The thread starts in
   // the body, when the stop pipe and the members declared after thread_ exist already.
   Relay(int a, int b) : a_(a), b_(b)
   {
      if (pipe(stop_) != 0) {
         stop_[0] = stop_[1] = -1;
      }
      thread_ = std::thread([this] { Run(); });
   }
   ~Relay() { Close(); }
   void Close()
   {
      // After the join the thread is no longer joinable, so the destructor after a Close does
      // nothing. The descriptors are closed after the join because Run may be using them until
      // then.
      if (thread_.joinable()) {
         char one = 1;
         ssize_t n = write(stop_[1], &one, 1);
         (void)n;
         thread_.join();
         close(a_);
         close(b_);
         close(stop_[0]);
         close(stop_[1]);
      }
   }
   std::string Bytes()
   {
      std::lock_guard<std::mutex> l(mu_);
      return bytes_;
   }

private:
   void Run()
   {
      char buf[65536];
      for (;;) {
         struct pollfd fds[3] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
         if (poll(fds, 3, -1) < 0 || fds[2].revents) {
            return;
         }
         for (int i = 0; i < 2; i++) {
            if (fds[i].revents == 0) {
               continue;
            }
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
               shutdown(i == 0 ? b_ : a_, SHUT_WR);
               return;
            }
            {
               // Recorded before it is sent on, so whatever a side has received is already in
               // bytes_. The tests count on that when they search the bytes after seeing a value
               // arrive.
               std::lock_guard<std::mutex> l(mu_);
               bytes_.append(buf, static_cast<size_t>(n));
            }
            for (ssize_t off = 0; off < n;) {
               // A stream socket may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a
               // closed receiver into an error return in place of a SIGPIPE that would end the
               // test program.
               ssize_t w = send(i == 0 ? b_ : a_, buf + off, static_cast<size_t>(n - off),
                                MSG_NOSIGNAL);
               if (w <= 0) {
                  return;
               }
               off += w;
            }
         }
      }
   }

   int a_, b_;
   int stop_[2];
   std::thread thread_;
   std::mutex mu_;
   std::string bytes_;
};

/* A mount (present) or unmount request as a client makes it; the request's
 * absolute path into reqPath. */
inline int Request(VmdbCtx *ctx, const std::string &cnxPath, const std::string &local,
                   const std::string &remote, bool present, bool doUnset, std::string *reqPath)
{
   char rel[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   int ret = Vmdb_SetCurrentPath(ctx, cnxPath.c_str());
   if (ret >= 0) {
      ret = Vmdb_NewArrayIndex(ctx, "type/sub/mountState/req/#", rel);
   }
   if (ret >= 0) {
      ret = Vmdb_GetRealPath(ctx, rel, abs);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(ctx, abs);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, "val/path/#1/local", local.c_str());
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, "val/path/#1/remote", remote.c_str());
   }
   if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, "val/path/#1/present", present);
   }
   if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, "val/path/#1/doUnset", doUnset);
   }
   if (ret >= 0) {
      // From .../mountState/req/#N/ this is .../mountState/new. It is written last, so the request
      // it names has its four fields by then.
      ret = Vmdb_Set(ctx, "../../new", abs);
   }
   // Set back after a failure too: callers go on to use relative paths from Vmdb_NewArrayIndex,
   // such as "vm/#l/tqx/req/##2_1/", which need the root as current path.
   Vmdb_SetCurrentPath(ctx, "/");
   *reqPath = abs;
   return ret;
}

}  // namespace cnxtest

#endif
