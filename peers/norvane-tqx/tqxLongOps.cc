/*
 * Long methods on a worker thread (see tqxLongOps.h).  The worker hands
 * each report to the poll loop through a queue and one byte on a pipe; the
 * poll loop's reader drains the queue and calls the caller's functions.
 */
#include "norvane-tqx/tqxLongOps.h"

#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "text/msgList.h"
#include "norvane-tqx/tqxDispatch.h"
#include "norvane-tqx/tqxAutomationSnapshot.h"
#include "norvane-tqx/tqxFields.h"
#include "pollDefault/poll.h"

namespace {

const char *const kLong[] = {"Disk_Extend",  "Disk_Branch",   "Disk_Shrink",
                             "Disk_ConvertAllocType", "Snapshot_Take", "Snapshot_Consolidate"};

struct Report {
   bool final = false;
   int32_t code = 0;
   int64_t current = 0, maximum = 0;
};

struct Running {
   const ZestroOnlineMethod *method = nullptr;
   std::vector<ZestroOnlineArg> args;
   std::vector<std::string> texts;
   std::vector<std::vector<uint8_t>> blobs;
   TqxLongProgressFn progress = nullptr;
   TqxLongDoneFn done = nullptr;
   void *data = nullptr;
   ZestroResult result;
   bool changed = false;
   std::thread worker;
   std::mutex lock;
   std::deque<Report> reports;
   /* The hold at the first report: under lock. */
   bool reported = false;
   bool released = false;
   std::condition_variable release;
};

Running *gRunning = nullptr;
/* Long methods that came while one ran: each runs once the one before has
 * ended, as two at once on the VM's one offline model would share its
 * operation record and wait on each other's locks. */
std::deque<Running *> gQueued;
int gPipe[2] = {-1, -1};
long gHoldMs = 0;

void Release(Running *r)
{
   {
      std::lock_guard<std::mutex> guard(r->lock);
      r->released = true;
   }
   r->release.notify_all();
}

void Wake()
{
   char byte = 1;
   ssize_t n = write(gPipe[1], &byte, 1);
   (void)n;   // a full pipe already wakes the reader
}

/* On the worker: a report goes to the poll loop. */
void OnProgress(void *data, const ZestroResult *result)
{
   if (result->m_status != ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   auto *r = static_cast<Running *>(data);
   std::unique_lock<std::mutex> guard(r->lock);
   r->reports.push_back(Report{false, result->code, result->current, result->maximum});
   bool hold = gHoldMs > 0 && !r->reported;
   r->reported = true;
   guard.unlock();
   Wake();
   if (!hold) {
      return;
   }
   /* The cancel flag is read once this returns: it is set by then. */
   Log("norvane-tqx: %s holds at its first report\n", r->method->request);
   guard.lock();
   bool released = r->release.wait_for(guard, std::chrono::milliseconds(gHoldMs),
                                       [r] { return r->released; });
   guard.unlock();
   Log("norvane-tqx: %s goes on%s\n", r->method->request,
       released ? "" : " (nothing came to cancel it)");
}

void Work(Running *r)
{
   bool end = false;
   TqxDispatch_RunSlot(r->method, r->args.data(), OnProgress, r, &r->result, &r->changed, &end);
   {
      std::lock_guard<std::mutex> guard(r->lock);
      r->reports.push_back(Report{true});
   }
   Wake();
}

bool Launch(Running *r)
{
   gRunning = r;
   try {
      r->worker = std::thread(Work, r);
   } catch (...) {
      gRunning = nullptr;
      return false;
   }
   Log("norvane-tqx: %s runs on the worker\n", r->method->request);
   return true;
}

/* A queued method that cannot run is answered as failed. */
void Refuse(Running *r)
{
   Zestro_ClearResult(&r->result);
   Zestro_InitResult(&r->result);
   r->result.m_status = ZESTRO_STATUS_ERROR;
   r->done(r->data, &r->result, false);
   Zestro_ClearResult(&r->result);
   delete r;
}

void StartQueued()
{
   while (gRunning == nullptr && !gQueued.empty()) {
      Running *next = gQueued.front();
      gQueued.pop_front();
      if (!Launch(next)) {
         Refuse(next);
      }
   }
}

/* On the poll loop: the reports so far, in order. */
void Drain(void *)
{
   char bytes[64];
   while (read(gPipe[0], bytes, sizeof bytes) > 0) {
   }
   Running *r = gRunning;
   if (r == nullptr) {
      return;
   }
   std::deque<Report> reports;
   {
      std::lock_guard<std::mutex> guard(r->lock);
      reports.swap(r->reports);
   }
   for (const Report &report : reports) {
      if (!report.final) {
         ZestroResult progress;
         Zestro_InitResult(&progress);
         progress.m_status = ZESTRO_STATUS_IN_PROGRESS;
         progress.code = report.code;
         progress.current = report.current;
         progress.maximum = report.maximum;
         r->progress(r->data, &progress);
         Zestro_ClearResult(&progress);
         continue;
      }
      r->worker.join();
      gRunning = nullptr;
      bool failed = r->result.m_status == ZESTRO_STATUS_ERROR;
      if (r->changed && !failed) {
         TqxAutomationSnapshot_Changed(r->method->object);
         TqxFields_WriteAll();
      }
      r->done(r->data, &r->result, r->changed && !failed);
      Zestro_ClearResult(&r->result);
      delete r;
      StartQueued();
      return;
   }
}

bool Listen()
{
   if (gPipe[0] >= 0) {
      return true;
   }
   if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      gPipe[0] = gPipe[1] = -1;
      return false;
   }
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Drain, nullptr, POLL_DEVICE,
                 gPipe[0], nullptr);
   return true;
}

}  // namespace

void TqxLong_Init(const std::map<std::string, std::string> &knobs)
{
   auto it = knobs.find("longOps.holdFirstReportMs");
   gHoldMs = it != knobs.end() ? atol(it->second.c_str()) : 0;
}

void TqxLong_Ran(const ZestroOnlineMethod *method)
{
   Running *r = gRunning;
   if (r == nullptr) {
      return;
   }
   std::string cancel = std::string(r->method->request) + "Cancel";
   if (cancel == method->request) {
      Release(r);
   }
}

bool TqxLong_IsLong(const ZestroOnlineMethod *method)
{
   for (const char *name : kLong) {
      if (strcmp(method->request, name) == 0) {
         return true;
      }
   }
   return false;
}

bool TqxLong_Start(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                   TqxLongProgressFn progress, TqxLongDoneFn done, void *data)
{
   if (!Listen()) {
      return false;
   }
   auto *r = new Running;
   r->method = method;
   r->progress = progress;
   r->done = done;
   r->data = data;
   Zestro_InitResult(&r->result);
   r->args.assign(args, args + method->numParams);
   r->texts.reserve(method->numParams);
   r->blobs.reserve(method->numParams);
   /* The arguments point into the request, which goes before the work ends. */
   for (uint32_t i = 0; i < method->numParams; i++) {
      if (method->params[i].kind == ZESTRO_ONLINE_KIND_STRING && args[i].text != nullptr) {
         r->texts.emplace_back(args[i].text);
         r->args[i].text = r->texts.back().c_str();
      } else if (method->params[i].kind == ZESTRO_ONLINE_KIND_BYTES &&
                 args[i].blob.data != nullptr) {
         const uint8_t *bytes = static_cast<const uint8_t *>(args[i].blob.data);
         r->blobs.emplace_back(bytes, bytes + args[i].blob.length);
         r->args[i].blob.data = r->blobs.back().data();
      }
   }
   if (gRunning != nullptr) {
      Log("norvane-tqx: %s waits for %s\n", method->request, gRunning->method->request);
      gQueued.push_back(r);
      return true;
   }
   if (!Launch(r)) {
      Zestro_ClearResult(&r->result);
      delete r;
      return false;
   }
   return true;
}

bool TqxLong_Busy(void)
{
   return gRunning != nullptr || !gQueued.empty();
}

void TqxLong_Exit(void)
{
   while (!gQueued.empty()) {
      Running *next = gQueued.front();
      gQueued.pop_front();
      Refuse(next);
   }
   Running *r = gRunning;
   if (r == nullptr) {
      return;
   }
   Release(r);
   r->worker.join();
   gRunning = nullptr;
   Zestro_ClearResult(&r->result);
   delete r;
}
