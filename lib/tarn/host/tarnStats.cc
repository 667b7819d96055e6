/*
 * Callback statistics (see tarnStats.h).
 */
#include "tarn/host/tarnStats.h"

#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "tarn/handles/tarnThreads.h"
#include "log/log.h"
#include "utilPosix/callbackStats.h"
#include "vmdb/vmdb.h"

namespace {

// The callback and data a registration had before Hook pointed it at TimedVmdbCallback. Both stay
// null until the first wrap, which is how case 1 of Hook tells an entry that holds nothing to
// restore.
struct Saved {
   VmdbCallbackFn fn;
   void *fnData;
};

// A null collection means that its statistics are not being gathered. Recorders test the pointer
// under the mutex, so teardown can destroy a collection and clear its pointer in one locked
// section.
struct State {
   std::atomic<bool> pollOn{false};
   bool vmdbOn = false;
   bool periodOn = false;
   int64_t periodUs = 0;
   uint32_t periodCount = 0;
   /* Sets are not locked; with several poll threads they are recorded
    * under this. */
   std::mutex mutex;
   CallbackStats *poll = nullptr;
   CallbackStats *vmdbFunc = nullptr;
   CallbackStats *vmdbPath = nullptr;
   // Keyed by the registration's address. The Saved objects sit on the heap because a wrapped
   // registration's fnData points straight at its own one, whose address must hold while the map
   // grows.
   std::unordered_map<const void *, Saved *> wrapped;
};

State state;

int64_t NowUs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   // Widened first so that the product is taken in 64 bits. 2 s and 1500999 ns give 2001500 us;
   // the part below a microsecond is dropped.
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

const char *NameOf(const void *address)
{
   const char *name = BacktraceSymbolize(address, &BacktraceStyleShort);
   return name != nullptr ? name : "???";
}

void Invoker(PollerFunction f, void *clientData, void *invokerData)
{
   const std::atomic<bool> *on = static_cast<const std::atomic<bool> *>(invokerData);
   if (!on->load(std::memory_order_relaxed)) {
      f(clientData);
      return;
   }
   int64_t start = NowUs();
   f(clientData);
   int64_t duration = NowUs() - start;
   // Taken only once f has returned, so a slow callback does not hold up recording on other poll
   // threads. The collection may have gone while f ran, hence the null test.
   std::lock_guard<std::mutex> g(state.mutex);
   if (state.poll != nullptr) {
      CallbackStats_Record(state.poll, NameOf(reinterpret_cast<const void *>(f)),
                           (uint64_t)duration);
   }
}

void TimedVmdbCallback(void *ctxData, void *clientData, const VmdbChange *list)
{
   Saved *saved = static_cast<Saved *>(clientData);
   int64_t start = NowUs();
   // Runs without the mutex: it is not recursive, and a callback that led back into Hook would
   // deadlock on it.
   saved->fn(ctxData, saved->fnData, list);
   int64_t duration = NowUs() - start;
   std::lock_guard<std::mutex> g(state.mutex);
   if (state.vmdbFunc != nullptr) {
      CallbackStats_Record(state.vmdbFunc, NameOf(reinterpret_cast<const void *>(saved->fn)),
                           (uint64_t)duration);
   }
   // VmdbUtil_GetSchemaPath is not told the buffer's size, so only paths of up to 255 characters
   // are handed to it. A longer one still counts under its function.
   char schemaPath[256];
   if (state.vmdbPath != nullptr && list != nullptr && list->path != nullptr &&
       strlen(list->path) < sizeof schemaPath &&
       VmdbUtil_GetSchemaPath(list->path, schemaPath) >= 0) {
      CallbackStats_Record(state.vmdbPath, schemaPath, (uint64_t)duration);
   }
}

void Hook(void *, int op, VmdbCallbackReg *reg)
{
   std::lock_guard<std::mutex> g(state.mutex);
   switch (op) {
   case 0:
      // A registration announced again keeps its entry, and with it any callback already saved
      // there.
      if (state.wrapped.find(reg) == state.wrapped.end()) {
         state.wrapped[reg] = new Saved{nullptr, nullptr};
      }
      break;
   case 1: {
      auto it = state.wrapped.find(reg);
      if (it != state.wrapped.end()) {
         if (it->second->fn != nullptr && reg->fn == TimedVmdbCallback) {
            reg->fn = it->second->fn;
            reg->fnData = it->second->fnData;
         }
         delete it->second;
         state.wrapped.erase(it);
      }
      break;
   }
   case 2: {
      auto it = state.wrapped.find(reg);
      // Wrapping twice would save TimedVmdbCallback as its own original and make it call itself
      // without end.
      if (it != state.wrapped.end() && reg->fn != nullptr && reg->fn != TimedVmdbCallback) {
         it->second->fn = reg->fn;
         it->second->fnData = reg->fnData;
         reg->fn = TimedVmdbCallback;
         reg->fnData = it->second;
      }
      break;
   }
   case 3: {
      auto it = state.wrapped.find(reg);
      // The entry stays in the map, so case 2 can wrap the same registration again later.
      if (it != state.wrapped.end() && reg->fn == TimedVmdbCallback) {
         reg->fn = it->second->fn;
         reg->fnData = it->second->fnData;
      }
      break;
   }
   default:
      break;
   }
}

void PeriodReport(void *)
{
   std::lock_guard<std::mutex> g(state.mutex);
   if (state.poll != nullptr) {
      CallbackStats_Dump(state.poll, state.periodCount);
   }
   // vmdbPath is created and destroyed together with vmdbFunc under the mutex, so one test covers
   // both.
   if (state.vmdbFunc != nullptr) {
      CallbackStats_Dump(state.vmdbFunc, state.periodCount);
      CallbackStats_Dump(state.vmdbPath, state.periodCount);
   }
   state.periodCount++;
}

}  // namespace

extern "C" {

void CastwellStatsInitPoll(PollOptions *pollInitOptions)
{
   if (pollInitOptions == nullptr) {
      return;
   }
   // Installed whatever the configuration says, because that is read later, in CastwellStatsInit.
   // Until then pollOn is false and Invoker just passes calls through.
   pollInitOptions->invoker = Invoker;
   pollInitOptions->invokerData = &state.pollOn;
}

void CastwellStatsInit(void)
{
   int32_t seconds = CastwellConfigGetInt(0, "tarn.stats.period.seconds");
   bool pollOn = CastwellConfigGetBool(false, "tarn.stats.poll");
   state.periodUs = (int64_t)seconds * 1000000;
   {
      std::lock_guard<std::mutex> g(state.mutex);
      if (pollOn && state.poll == nullptr) {
         state.poll = CallbackStats_Create("PollDefault");
      }
   }
   state.pollOn.store(pollOn);
   if (state.periodUs > 0 && !state.periodOn) {
      state.periodOn = Poll_Callback(0x1, POLL_FLAG_PERIODIC, PeriodReport, nullptr,
                                     POLL_REALTIME, (intptr_t)state.periodUs,
                                     nullptr) == POLL_SUCCESS;
   }
}

int CastwellStatsInitVmdb(struct VmdbDb *database)
{
   state.vmdbOn = CastwellConfigGetBool(false, "tarn.stats.vmdb");
   if (!state.vmdbOn) {
      return 0;
   }
   {
      std::lock_guard<std::mutex> g(state.mutex);
      if (state.vmdbFunc == nullptr) {
         state.vmdbFunc = CallbackStats_Create("VmdbFunc");
         state.vmdbPath = CallbackStats_Create("VmdbPath");
         state.wrapped.reserve(32);
      }
   }
   return VmdbDb_SetCallbackHook(database, Hook, nullptr);
}

void CastwellStatsExit(void)
{
   if (state.periodOn) {
      Poll_CallbackRemove(0x1, POLL_FLAG_PERIODIC, PeriodReport, nullptr, POLL_REALTIME);
      state.periodOn = false;
   }
   // Lowered before the collection goes, so new callbacks skip the timing; one already being timed
   // finds the null pointer under the mutex.
   state.pollOn.store(false);
   std::lock_guard<std::mutex> g(state.mutex);
   if (state.poll != nullptr) {
      CallbackStats_Destroy(state.poll);
      state.poll = nullptr;
   }
   if (state.vmdbFunc != nullptr) {
      CallbackStats_Destroy(state.vmdbFunc);
      CallbackStats_Destroy(state.vmdbPath);
      state.vmdbFunc = state.vmdbPath = nullptr;
   }
   for (auto &w : state.wrapped) {
      delete w.second;
   }
   state.wrapped.clear();
}

}  // extern "C"
