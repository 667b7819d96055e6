/*
 * Hand-offs awaited on the poll loop (see tqxHandoff.h).  Everything runs
 * on the poll loop's thread.
 */
#include "norvane-tqx/tqxHandoff.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <string>

#include "connect/connect.h"
#include "log/log.h"
#include "pollDefault/poll.h"

namespace {

constexpr uint32_t kReadFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

struct Pending {
   int fd;
   std::string what;
   TqxHandoffTaken taken;
};

std::list<std::unique_ptr<Pending>> gPending;

void Readable(void *data);
void TimedOut(void *data);

/* Stops watching p and takes it out of the list: the caller owns it. */
std::unique_ptr<Pending> Detach(Pending *p)
{
   Poll_CallbackRemove(POLL_CS_MAIN, kReadFlags, Readable, p, POLL_DEVICE);
   Poll_CallbackRemove(POLL_CS_MAIN, 0, TimedOut, p, POLL_REALTIME);
   std::unique_ptr<Pending> owned;
   for (auto it = gPending.begin(); it != gPending.end(); ++it) {
      if (it->get() == p) {
         owned = std::move(*it);
         gPending.erase(it);
         break;
      }
   }
   close(p->fd);
   return owned;
}

void Readable(void *data)
{
   auto *p = static_cast<Pending *>(data);
   char word[CNX_TYPE_WORD_MAX + 1] = "";
   int passed = -1;
   /* The pass arrives as one message: what is there is read, nothing is
    * waited for. */
   int rc = CnxUnix_RecvFD(p->fd, 0, word, sizeof word, &passed);
   if (rc != 0 && (errno == EAGAIN || errno == ETIMEDOUT)) {
      return;
   }
   std::unique_ptr<Pending> owned = Detach(p);
   if (rc != 0 || strcmp(word, "local") != 0) {
      Log("%s: no descriptor passed with \"local\"\n", owned->what.c_str());
      if (passed >= 0) {
         close(passed);
      }
      return;
   }
   owned->taken(passed);
}

void TimedOut(void *data)
{
   std::unique_ptr<Pending> owned = Detach(static_cast<Pending *>(data));
   Log("%s: no descriptor was passed in time\n", owned->what.c_str());
}

}  // namespace

void TqxHandoff_Await(int sock, int limitMs, const char *what, TqxHandoffTaken taken)
{
   gPending.push_back(std::make_unique<Pending>(Pending{sock, what, std::move(taken)}));
   Pending *p = gPending.back().get();
   if (Poll_Callback(POLL_CS_MAIN, kReadFlags, Readable, p, POLL_DEVICE, sock, nullptr) !=
          POLL_SUCCESS ||
       Poll_Callback(POLL_CS_MAIN, 0, TimedOut, p, POLL_REALTIME, (intptr_t)limitMs * 1000,
                     nullptr) != POLL_SUCCESS) {
      Log("%s: a new client cannot be watched\n", what);
      Detach(p);
   }
}

void TqxHandoff_DropAll(const char *what)
{
   std::list<Pending *> mine;
   for (const auto &p : gPending) {
      if (p->what == what) {
         mine.push_back(p.get());
      }
   }
   for (Pending *p : mine) {
      Detach(p);
   }
}
