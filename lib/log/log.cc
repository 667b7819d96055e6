/*
 * The log core: filtering by level and module, formatting on the stack,
 * the pre-output ring, the echo to standard error, line records and the
 * hand-over to the attached outputs.
 *
 * Invariants:
 *  - errno is saved on entry to every writing call and restored on return;
 *  - a line is formatted into 319 bytes on the stack; only a longer one
 *    borrows the one shared 32 KiB spare buffer (by atomic exchange), and a
 *    caller that finds it lent out keeps the cut stack copy;
 *  - the slots, count, filters and ring change only under the log lock;
 *    outputs are written with the lock released and the busy flag set, so
 *    one thread writes at a time and the others (and an output logging from
 *    inside its own write) queue into the ring;
 *  - the busy thread writes the lines queued before its own first, then its
 *    own, then whatever was queued meanwhile, and lets go of the flag, under
 *    the lock, only with the ring empty: once an output is attached, every
 *    line logged reaches it once and in the order the lines took the lock;
 *  - with an output attached a queued line is not dropped for room while the
 *    busy thread makes progress: the logging thread waits for room instead
 *    (except the busy thread itself, a thread inside the lock already, a
 *    signal handler and the unlocked panic path, which cannot wait); the
 *    others leave a quarter of the ring to the busy thread, for lines its
 *    outputs log from inside their writes;
 *  - an output detached while the busy thread may be writing to it is freed
 *    only once that write is over: by the detaching thread after waiting, or,
 *    when that thread cannot wait (it is the busy thread, inside an output's
 *    write), by the busy thread after the write;
 *  - while the log lock is being created, logging is dropped (the lock
 *    library may itself log).
 */
#include "log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "lock/userlock.h"
#include "log/logRing.h"
#include "core/panic.h"
#include "thread/vthreadBase.h"
#include "string/str.h"

struct LogState {
   const char *lockName;
   std::atomic<MXUserRecLock *> lock;
   std::atomic<bool> noLocking;
   std::atomic<int32_t> creationCounter;
   LogFilter defaultFilter;
   std::atomic<char *> spareBuffer;
   LogRing preRing;
   int outputCount;
   LogOutput *outputs[LOG_OUTPUT_MAX];
   std::atomic<LogOpIdFunction> opIdFunction;
   std::atomic<bool> busy;
};

namespace {

constexpr MXUserLockRank kLogLockRank = 0xff000002;
constexpr size_t kLineSize = 319;
constexpr size_t kSpareSize = 32768;
constexpr LogFilter kNoOutputFilter = {LOG_INFO, LOG_LEVEL_NONE};

constexpr LogLevelInfo kLevels[LOG_LEVEL_COUNT] = {
   {0, "audit", "No"},     {1, "panic", "Cr"},     {2, "error", "Er"},
   {3, "warning", "Wa"},   {4, "notice", "No"},    {5, "info", "In"},
   {6, "verbose", "In"},   {7, "trivia", "In"},    {8, "debug", "Db"},
   {9, "debug1", "Db"},    {10, "debug2", "Db"},   {11, "debug3", "Db"},
   {12, "debug4", "Db"},   {13, "debug5", "Db"},   {14, "debug6", "Db"},
   {15, "debug7", "Db"},   {16, "debug8", "Db"},   {17, "debug9", "Db"},
   {18, "debug10", "Db"},  {19, "debug11", "Db"},  {20, "debug12", "Db"},
   {21, "debug13", "Db"},  {22, "debug14", "Db"},  {23, "debug15", "Db"},
};

struct ModuleRow {
   const char *name;
   LogFilter filter;
};

constinit ModuleRow gModules[LOG_MODULE_COUNT] = {
#define LOG_MODULE_ROW(number, name) {name, {LOG_LEVEL_NONE, LOG_LEVEL_NONE}},
#include "log/logModules.def"
#undef LOG_MODULE_ROW
};

/*
 * The higher of each filter's two levels (0: the default pair, then the
 * module rows), kept as it changes: the hot-path test reads one word.
 */
constexpr std::array<int32_t, LOG_MODULE_COUNT + 1> InitialShowLevels()
{
   std::array<int32_t, LOG_MODULE_COUNT + 1> levels{};
   for (int32_t &level : levels) {
      level = LOG_LEVEL_NONE;
   }
   levels[0] = kNoOutputFilter.minLogLevel > kNoOutputFilter.minStderrLevel
                  ? kNoOutputFilter.minLogLevel
                  : kNoOutputFilter.minStderrLevel;
   return levels;
}

constinit std::array<int32_t, LOG_MODULE_COUNT + 1> gShowLevels = InitialShowLevels();

constexpr bool LevelsAreTheirIndex()
{
   for (uint32_t i = 0; i < LOG_LEVEL_COUNT; i++) {
      if (kLevels[i].level != static_cast<int32_t>(i)) {
         return false;
      }
   }
   return true;
}
static_assert(LevelsAreTheirIndex(), "a routing word's level is its row's level");

constexpr int kModuleNumbers[] = {
#define LOG_MODULE_ROW(number, name) number,
#include "log/logModules.def"
#undef LOG_MODULE_ROW
};

constexpr bool ModuleNumbersInOrder()
{
   for (int i = 0; i < LOG_MODULE_COUNT; i++) {
      if (kModuleNumbers[i] != i + 1) {
         return false;
      }
   }
   return true;
}
static_assert(sizeof kModuleNumbers / sizeof kModuleNumbers[0] == LOG_MODULE_COUNT,
              "the module table has a fixed number of rows");
static_assert(ModuleNumbersInOrder(), "module rows must be numbered in order");

uint8_t gPreRingStorage[LOG_RING_SIZE];
char gSpareStorage[kSpareSize];
/* Text of ring entries being written out; used only by the busy thread. */
char gDrainText[kSpareSize];

constinit LogState gLog = {
   "logLock",
   nullptr,
   false,
   0,
   kNoOutputFilter,
   gSpareStorage,
   {gPreRingStorage, 0, 0, 0, LOG_RING_SIZE, 0},
   0,
   {nullptr, nullptr, nullptr, nullptr, nullptr},
   nullptr,
   false,
};

/*
 * What the busy thread and the threads waiting on it share, under the log
 * lock.  Counts only grow: entries put into the ring and taken out of it (or
 * dropped), the ring entries written out, the writes started (one output set
 * each) and finished.
 */
constexpr int kRetiredMax = 2 * LOG_OUTPUT_MAX;
constexpr unsigned kWriterStallMs = 1000;
/* Ring room that only the busy thread fills: lines an output logs from
 * inside its write find it free even while other threads wait for room. */
constexpr size_t kBusyReserve = LOG_RING_SIZE / 4;

struct WriterState {
   uint64_t put;
   uint64_t taken;
   uint64_t entriesDone;
   uint64_t writes;
   uint64_t writesDone;
   size_t ahead;           /* ring entries older than the busy thread's own line */
   int waiters;
   MXUserCondVar *progress;
   int retiredCount;
   LogOutput *retired[kRetiredMax];
};
constinit WriterState gWriter = {};

constinit thread_local bool tHoldsBusy = false;
constinit thread_local int tLockDepth = 0;

/* Filters are read without the lock on the fast path (two comparisons
 * before any formatting), so every access is atomic. */
int32_t LoadLevel(const int32_t &level)
{
   return std::atomic_ref<const int32_t>(level).load(std::memory_order_relaxed);
}

void StoreLevel(int32_t &level, int32_t value)
{
   std::atomic_ref<int32_t>(level).store(value, std::memory_order_relaxed);
}

bool IsModuleRow(uint32_t module)
{
   return module >= 1 && module <= LOG_MODULE_COUNT;
}

LogFilter *FilterOf(int32_t index)
{
   if (index == 0) {
      return &gLog.defaultFilter;
   }
   if (index < 0 || index > LOG_MODULE_COUNT) {
      return nullptr;
   }
   return &gModules[index - 1].filter;
}

/* After a change of a filter's levels (index as FilterOf's). */
void RefreshShowLevel(int32_t index)
{
   const LogFilter *filter = FilterOf(index);
   int32_t log = LoadLevel(filter->minLogLevel);
   int32_t err = LoadLevel(filter->minStderrLevel);
   StoreLevel(gShowLevels[static_cast<size_t>(index)], log > err ? log : err);
}

int32_t GetFilterLevel(int32_t index, int32_t LogFilter::*field)
{
   const LogFilter *filter = FilterOf(index);
   return filter == nullptr ? LOG_LEVEL_NONE : LoadLevel(filter->*field);
}

void LogLock();
void LogUnlock();

/* The previous level; an invalid index changes nothing. */
int32_t SetFilterLevel(int32_t index, int32_t LogFilter::*field, int32_t level)
{
   LogFilter *filter = FilterOf(index);
   if (filter == nullptr) {
      return LOG_LEVEL_NONE;
   }
   LogLock();
   int32_t previous = LoadLevel(filter->*field);
   StoreLevel(filter->*field, level);
   RefreshShowLevel(index);
   LogUnlock();
   return previous;
}

MXUserRecLock *GetLock()
{
   MXUserRecLock *lock = gLog.lock.load(std::memory_order_acquire);
   if (lock != nullptr) {
      return lock;
   }

   gLog.creationCounter.fetch_add(1);
   MXUserRecLock *mine = MXUser_CreateRecLock(gLog.lockName, kLogLockRank);
   MXUserRecLock *expected = nullptr;
   if (gLog.lock.compare_exchange_strong(expected, mine)) {
      lock = mine;
   } else {
      MXUser_DestroyRecLock(mine);
      lock = expected;
   }
   gLog.creationCounter.fetch_sub(1);
   tzset();
   return lock;
}

void LogLock()
{
   if (gLog.noLocking.load(std::memory_order_relaxed)) {
      return;
   }
   MXUser_AcquireRecLock(GetLock());
   tLockDepth++;
}

void LogUnlock()
{
   if (gLog.noLocking.load(std::memory_order_relaxed)) {
      return;
   }
   tLockDepth--;
   MXUser_ReleaseRecLock(GetLock());
}

/* Under the lock: whether this thread may sleep until the busy thread moves
 * on.  The busy thread would wait for itself; a thread holding the lock
 * twice would sleep with the lock still held by the outer call. */
bool CanWaitForWriter()
{
   return !tHoldsBusy && tLockDepth == 1 && !gLog.noLocking.load(std::memory_order_relaxed) &&
          !VThreadBase_IsInSignal();
}

/* Under the lock, with CanWaitForWriter: sleeps until the busy thread
 * reports progress or lets go, or msecs pass (0: no limit). */
void WaitForWriter(unsigned msecs)
{
   if (gWriter.progress == nullptr) {
      gWriter.progress = MXUser_CreateCondVarRecLock(GetLock());
   }
   gWriter.waiters++;
   tLockDepth--;
   if (msecs == 0) {
      MXUser_WaitCondVarRecLock(GetLock(), gWriter.progress);
   } else {
      MXUser_TimedWaitCondVarRecLock(GetLock(), gWriter.progress, msecs);
   }
   tLockDepth++;
   gWriter.waiters--;
}

/* Under the lock. */
void ReportProgress()
{
   if (gWriter.waiters > 0) {
      MXUser_BroadcastCondVar(gWriter.progress);
   }
}

/* Under the lock, with CanWaitForWriter: until the lines queued so far are
 * written out, or nobody writes. */
void WaitForQueuedLines()
{
   uint64_t target = gWriter.put;
   while (gLog.busy.load(std::memory_order_relaxed) && gWriter.entriesDone < target) {
      WaitForWriter(0);
   }
}

/* Under the lock, with CanWaitForWriter: until a write started before now
 * is over (its output set may hold an output just detached). */
void WaitForWriteInFlight()
{
   uint64_t target = gWriter.writes;
   while (gLog.busy.load(std::memory_order_relaxed) && gWriter.writesDone < target) {
      WaitForWriter(0);
   }
}

/* Under the lock: the output is freed by the busy thread after its current
 * write.  FALSE when there is no room left to remember it. */
bool Retire(LogOutput *output)
{
   if (gWriter.retiredCount >= kRetiredMax) {
      return false;
   }
   gWriter.retired[gWriter.retiredCount++] = output;
   return true;
}

struct RetiredSet {
   int count = 0;
   LogOutput *outputs[kRetiredMax];
};

/* Under the lock. */
RetiredSet TakeRetired()
{
   RetiredSet set;
   set.count = gWriter.retiredCount;
   memcpy(set.outputs, gWriter.retired, sizeof set.outputs);
   gWriter.retiredCount = 0;
   return set;
}

/* Without the lock. */
void FreeRetired(const RetiredSet &set)
{
   for (int i = 0; i < set.count; i++) {
      if (set.outputs[i]->free != nullptr) {
         set.outputs[i]->free(set.outputs[i]);
      }
   }
}

/* Under the lock. */
void PutInRing(const LogLineRecord *record, const char *text, size_t length)
{
   size_t before = gLog.preRing.entries;
   LogRing_Put(&gLog.preRing, record, text, length);
   gWriter.put++;
   size_t dropped = before + 1 - gLog.preRing.entries;
   gWriter.taken += dropped;
   gWriter.ahead -= dropped < gWriter.ahead ? dropped : gWriter.ahead;
}

/* Under the lock, with an output attached and another thread writing: waits
 * while the ring has no room for the line and the writer moves on.  A writer
 * that makes no progress for a while may be waiting on this very thread
 * (an output that needs it): then the line goes in as before, dropping the
 * oldest. */
void WaitForRoom(size_t length)
{
   if (!CanWaitForWriter()) {
      return;
   }
   struct timespec last;
   clock_gettime(CLOCK_MONOTONIC, &last);
   uint64_t seen = gWriter.writesDone;
   while (gLog.busy.load(std::memory_order_relaxed) && gLog.outputCount > 0 &&
          !LogRing_Fits(&gLog.preRing, length + kBusyReserve)) {
      WaitForWriter(kWriterStallMs);
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (gWriter.writesDone != seen) {
         seen = gWriter.writesDone;
         last = now;
         continue;
      }
      long long waited = (static_cast<long long>(now.tv_sec) - last.tv_sec) * 1000 +
                         (now.tv_nsec - last.tv_nsec) / 1000000;
      if (waited >= static_cast<long long>(kWriterStallMs)) {
         return;
      }
   }
}

bool StderrIsOpen()
{
   return fcntl(STDERR_FILENO, F_GETFL) != -1;
}

void WriteStderr(const char *text, size_t length)
{
   while (length > 0) {
      ssize_t n = write(STDERR_FILENO, text, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return;
      }
      text += n;
      length -= static_cast<size_t>(n);
   }
}

/* Formats into buffer; TRUE when the whole text fits with room left for a
 * newline to be added. */
bool FormatFits(char *buffer, size_t size, const char *format, va_list args,
                size_t *length)
{
   va_list copy;
   va_copy(copy, args);
   int n = Str_Vsnprintf(buffer, size, format, copy);
   va_end(copy);
   if (n < 0 || static_cast<size_t>(n) + 2 > size) {
      return false;
   }
   *length = static_cast<size_t>(n);
   return true;
}

/* The text cut at a character boundary, with a newline after it. */
size_t FormatCut(char *buffer, size_t size, const char *format, va_list args)
{
   va_list copy;
   va_copy(copy, args);
   buffer[0] = '\0';
   Str_Vsnprintf(buffer, size - 1, format, copy);
   va_end(copy);
   size_t length = strlen(buffer);
   buffer[length++] = '\n';
   buffer[length] = '\0';
   return length;
}

void CopyThreadName(char *destination)
{
   const char *name = VThreadBase_CurName();
   if (name == nullptr || name[0] == '\0') {
      name = "*UNKNOWN*";
   }
   size_t length = LogUtf8CutLength(name, strlen(name), LOG_THREAD_NAME_SIZE - 1);
   memcpy(destination, name, length);
   destination[length] = '\0';
}

void BuildRecord(LogLineRecord *record, const LogFilter *filter, const LogLevelInfo *row,
                 uint32_t module)
{
   memset(record, 0, sizeof *record);
   record->filter = filter;
   record->levelRow = row;
   record->module = IsModuleRow(module) ? module : 0;
   record->continuation = false;
   CopyThreadName(record->threadName);

   LogOpIdFunction opId = gLog.opIdFunction.load(std::memory_order_acquire);
   if (opId != nullptr && opId(LOG_OPID_SIZE, record->opId)) {
      record->opId[LOG_OPID_SIZE - 1] = '\0';
   } else {
      record->opId[0] = '\0';
   }
   Log_MakeTimeStamp(&record->stamp);
}

struct OutputSet {
   LogOutput *slots[LOG_OUTPUT_MAX];
};

/* Under the lock. */
OutputSet SnapshotOutputs()
{
   OutputSet set;
   memcpy(set.slots, gLog.outputs, sizeof set.slots);
   return set;
}

/* Module filters override the outputs' own levels. */
bool Admits(const LogOutput *out, const LogLineRecord *record)
{
   int32_t minimum = LoadLevel(out->minLogLevel);
   if (minimum < 0) {
      return false;
   }
   return record->levelRow->level <= minimum || record->filter != &gLog.defaultFilter;
}

void WriteToOutputs(const OutputSet &set, const LogLineRecord *record, const char *text,
                    size_t length)
{
   bool anyLineOutput = false;

   for (LogOutput *out : set.slots) {
      if (out == nullptr) {
         continue;
      }
      if (!out->wholeMessage) {
         anyLineOutput = true;
      } else if (Admits(out, record)) {
         out->write(out, record, length, text);
      }
   }
   if (!anyLineOutput) {
      return;
   }

   LogLineRecord line = *record;
   size_t start = 0;
   while (start < length) {
      const char *newline =
         static_cast<const char *>(memchr(text + start, '\n', length - start));
      size_t end = newline != nullptr ? static_cast<size_t>(newline - text) + 1 : length;
      for (LogOutput *out : set.slots) {
         if (out != nullptr && !out->wholeMessage && Admits(out, &line)) {
            out->write(out, &line, end - start, text + start);
         }
      }
      line.continuation = true;
      start = end;
   }
}

/*
 * Entered under the lock, with an output attached and nobody writing; returns
 * with the lock released.  Writes, one at a time and each with the output set
 * of its moment, the lines queued before this one, this one, and what other
 * threads queue meanwhile; lets go of the busy flag only with the ring empty,
 * so that no queued line waits for a later caller.
 */
void WriteAsBusyThread(const LogLineRecord *own, const char *ownText, size_t ownLength)
{
   gLog.busy.store(true, std::memory_order_relaxed);
   tHoldsBusy = true;
   gWriter.ahead = gLog.preRing.entries;
   bool ownWritten = false;

   for (;;) {
      LogLineRecord taken;
      const LogLineRecord *record = own;
      const char *text = ownText;
      size_t length = ownLength;
      uint64_t entry = 0;

      if ((ownWritten || gWriter.ahead > 0) &&
          LogRing_Take(&gLog.preRing, &taken, gDrainText, sizeof gDrainText, &length)) {
         gWriter.taken++;
         if (gWriter.ahead > 0) {
            gWriter.ahead--;
         }
         entry = gWriter.taken;
         record = &taken;
         text = gDrainText;
      } else if (ownWritten) {
         gLog.busy.store(false, std::memory_order_release);
         tHoldsBusy = false;
         gWriter.ahead = 0;
         ReportProgress();
         RetiredSet retired = TakeRetired();
         LogUnlock();
         FreeRetired(retired);
         return;
      } else {
         gWriter.ahead = 0;
         ownWritten = true;
      }

      uint64_t write = ++gWriter.writes;
      OutputSet set = SnapshotOutputs();
      LogUnlock();
      WriteToOutputs(set, record, text, length);
      LogLock();

      gWriter.writesDone = write;
      if (entry > gWriter.entriesDone) {
         gWriter.entriesDone = entry;
      }
      ReportProgress();
      if (gWriter.retiredCount > 0) {
         RetiredSet retired = TakeRetired();
         LogUnlock();
         FreeRetired(retired);
         LogLock();
      }
   }
}

/* Under the lock. */
void UpdateFormatFilter()
{
   if (gLog.outputCount == 0) {
      StoreLevel(gLog.defaultFilter.minLogLevel, kNoOutputFilter.minLogLevel);
      StoreLevel(gLog.defaultFilter.minStderrLevel, kNoOutputFilter.minStderrLevel);
      RefreshShowLevel(0);
      return;
   }

   bool first = true;
   int32_t logLevel = LOG_LEVEL_NONE;
   int32_t stderrLevel = LOG_LEVEL_NONE;
   for (LogOutput *out : gLog.outputs) {
      if (out == nullptr) {
         continue;
      }
      int32_t outLevel = LoadLevel(out->minLogLevel);
      if (first || outLevel > logLevel) {
         logLevel = outLevel;
      }
      if (!first && out->minStderrLevel != stderrLevel) {
         Panic_Fatal("%s: outputs do not have identical minStderrLevel!",
                     "LogUpdateFormatFilter");
      }
      stderrLevel = out->minStderrLevel;
      first = false;
   }
   StoreLevel(gLog.defaultFilter.minLogLevel, logLevel);
   StoreLevel(gLog.defaultFilter.minStderrLevel, stderrLevel);
   RefreshShowLevel(0);
}

int SlotOf(const LogOutput *output)
{
   for (int i = 0; i < LOG_OUTPUT_MAX; i++) {
      if (output != nullptr && gLog.outputs[i] == output) {
         return i;
      }
   }
   return -1;
}

/* Under the lock, with fewer than LOG_OUTPUT_MAX outputs attached. */
int FreeSlot()
{
   for (int i = 0; i < LOG_OUTPUT_MAX; i++) {
      if (gLog.outputs[i] == nullptr) {
         return i;
      }
   }
   NOT_REACHED();
}

bool SameText(const char *a, const char *b)
{
   if (a == nullptr || b == nullptr) {
      return a == b;
   }
   return strcmp(a, b) == 0;
}

/* Which attached kinds keep a new output of a kind out. */
struct KindRule {
   uint32_t kind;
   uint32_t refused[4];
};

constexpr KindRule kKindRules[] = {
   {LOG_OUTPUT_KIND_FILE, {LOG_OUTPUT_KIND_4, LOG_OUTPUT_KIND_5}},
   {LOG_OUTPUT_KIND_3, {LOG_OUTPUT_KIND_4, LOG_OUTPUT_KIND_5}},
   {LOG_OUTPUT_KIND_2, {LOG_OUTPUT_KIND_2, LOG_OUTPUT_KIND_4, LOG_OUTPUT_KIND_5}},
   {LOG_OUTPUT_KIND_4,
    {LOG_OUTPUT_KIND_FILE, LOG_OUTPUT_KIND_2, LOG_OUTPUT_KIND_3, LOG_OUTPUT_KIND_5}},
};

bool IsKnownKind(uint32_t kind)
{
   return kind == LOG_OUTPUT_KIND_FILE || kind == LOG_OUTPUT_KIND_2 ||
          kind == LOG_OUTPUT_KIND_3 || kind == LOG_OUTPUT_KIND_4 ||
          kind == LOG_OUTPUT_KIND_5;
}

bool KindRefuses(uint32_t newKind, uint32_t attachedKind)
{
   if (newKind == LOG_OUTPUT_KIND_5) {
      return true;
   }
   for (const KindRule &rule : kKindRules) {
      if (rule.kind != newKind) {
         continue;
      }
      for (uint32_t refused : rule.refused) {
         if (refused != 0 && refused == attachedKind) {
            return true;
         }
      }
   }
   return false;
}

/* Under the lock. */
bool CanAttach(const LogOutput *output)
{
   if (gLog.outputCount >= LOG_OUTPUT_MAX) {
      return false;
   }
   for (const LogOutput *out : gLog.outputs) {
      if (out == nullptr) {
         continue;
      }
      if (out == output || (out->kind == output->kind && SameText(out->name, output->name))) {
         return false;
      }
      if (!IsKnownKind(out->kind) || KindRefuses(output->kind, out->kind)) {
         return false;
      }
   }
   return true;
}

bool StartOutput(LogOutput *output)
{
   output->owner = &gLog;
   return output->start == nullptr || output->start(output);
}

/* The milliseconds and broken-down UTC time of the last stamp, for stamps
 * made inside signal handlers (which convert nothing). */
struct RememberedTime {
   std::atomic<uint64_t> packed;
   std::atomic<int64_t> msecs;
};
constinit RememberedTime gLastTime = {0, 0};

uint64_t PackTime(const struct tm &tm, int msecs)
{
   return (static_cast<uint64_t>(tm.tm_mon + 1) & 0xF) |
          (static_cast<uint64_t>(tm.tm_year) & 0x3FF) << 4 |
          (static_cast<uint64_t>(tm.tm_mday) & 0x1F) << 14 |
          (static_cast<uint64_t>(tm.tm_hour) & 0x1F) << 19 |
          (static_cast<uint64_t>(tm.tm_min) & 0x3F) << 24 |
          (static_cast<uint64_t>(tm.tm_sec) & 0x3F) << 30 |
          (static_cast<uint64_t>(msecs) & 0x3FF) << 54;
}

void MakeSignalTimeStamp(LogTimeStamp *stamp)
{
   uint64_t packed = gLastTime.packed.load(std::memory_order_relaxed);
   int64_t then = gLastTime.msecs.load(std::memory_order_relaxed);
   struct timespec now;
   clock_gettime(CLOCK_REALTIME, &now);
   int64_t nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;

   /* The date shows whole seconds, so the elapsed time counts from the
    * start of that second. */
   int64_t msPart = static_cast<int64_t>(packed >> 54);
   long elapsed = static_cast<long>(nowMs - (then - msPart));
   if (elapsed < 0) {
      elapsed = 0;
   }
   Str_Snprintf(stamp->date, sizeof stamp->date, "%04d-%02d-%02dT%02d:%02d:%02d%s[+%ld",
                static_cast<int>((packed >> 4) & 0x3FF) + 1900,
                static_cast<int>(packed & 0xF), static_cast<int>((packed >> 14) & 0x1F),
                static_cast<int>((packed >> 19) & 0x1F),
                static_cast<int>((packed >> 24) & 0x3F),
                static_cast<int>((packed >> 30) & 0x3F), "Z", elapsed / 1000);
   Str_Snprintf(stamp->msecs, sizeof stamp->msecs, ".%03ld", elapsed % 1000);
   Str_Snprintf(stamp->zone, sizeof stamp->zone, "%s", "]");
}

/* Appends to a prefix under construction, cutting at the end of the buffer. */
void PrefixAppend(char *buffer, size_t size, size_t *used, const char *format, ...)
   LOG_PRINTF(4, 5);

void PrefixAppend(char *buffer, size_t size, size_t *used, const char *format, ...)
{
   if (*used + 1 >= size) {
      return;
   }
   va_list args;
   va_start(args, format);
   int n = Str_Vsnprintf(buffer + *used, size - *used, format, args);
   va_end(args);
   *used += n >= 0 ? static_cast<size_t>(n) : strlen(buffer + *used);
}

void LogVInt(LogRoutingWord routing, const char *format, va_list args)
{
   uint32_t module = LOG_ROUTE_MODULE(routing);
   const LogLevelInfo *row = Log_LevelInfo(LOG_ROUTE_LEVEL(routing));

   if (gLog.creationCounter.load(std::memory_order_acquire) != 0) {
      return;
   }

   const LogFilter *filter =
      IsModuleRow(module) ? &gModules[module - 1].filter : &gLog.defaultFilter;
   bool toLog = true;
   bool toStderr = false;
   if (row->level != LOG_AUDIT) {
      toLog = row->level <= LoadLevel(filter->minLogLevel);
      toStderr = row->level <= LoadLevel(filter->minStderrLevel);
      if (!toLog && !toStderr) {
         return;
      }
   }

   char small[kLineSize];
   char *text = small;
   char *spare = nullptr;
   size_t length = 0;
   if (!FormatFits(small, sizeof small, format, args, &length)) {
      size_t size = sizeof small;
      spare = gLog.spareBuffer.exchange(nullptr);
      if (spare != nullptr) {
         text = spare;
         size = kSpareSize;
      }
      if (spare == nullptr || !FormatFits(text, size, format, args, &length)) {
         length = FormatCut(text, size, format, args);
      }
   }
   if (length == 0 || text[length - 1] != '\n') {
      text[length++] = '\n';
      text[length] = '\0';
   }

   LogLock();
   if (toStderr && StderrIsOpen()) {
      WriteStderr(text, length);
   }
   if (toLog) {
      if (gLog.outputCount > 0 && gLog.busy.load(std::memory_order_relaxed)) {
         WaitForRoom(length);
      }
      LogLineRecord record;
      BuildRecord(&record, filter, row, module);
      if (gLog.outputCount > 0 && !gLog.busy.load(std::memory_order_relaxed)) {
         WriteAsBusyThread(&record, text, length);
         if (spare != nullptr) {
            gLog.spareBuffer.store(spare);
         }
         return;
      }
      PutInRing(&record, text, length);
   }
   if (spare != nullptr) {
      gLog.spareBuffer.store(spare);
   }
   LogUnlock();
}

bool ThrottleQualifies(uint32_t n)
{
   return n < 100 || (n < 10000 && n % 100 == 0) || (n < 1000000 && n % 10000 == 0) ||
          n % 1000000 == 0;
}

void LogThrottledV(uint32_t *counter, LogLevel level, const char *format, va_list args)
{
   int savedErrno = errno;
   if (ThrottleQualifies(__atomic_add_fetch(counter, 1, __ATOMIC_RELAXED))) {
      LogVInt(LOG_ROUTE(0, level), format, args);
   }
   errno = savedErrno;
}

/* Installed by the file output when one of its outputs starts. */
std::atomic<const char *(*)(LogOutput *)> gFileGetPath{nullptr};
std::atomic<bool (*)(LogOutput *, LogOutput *)> gFileAdoptPrevious{nullptr};

/* Fill panic's calls into the log as soon as the library is loaded. */
const bool gPanicHooksSet = [] {
   PanicHooks hooks = {};
   hooks.logV = LogV;
   hooks.logEnterPanic = Log_DisableThrottling;
   hooks.logFileName = Log_GetFileName;
   Panic_SetHooks(&hooks);
   return true;
}();

}  // namespace

extern "C" {

void LogV(LogRoutingWord routing, const char *format, va_list args)
{
   int savedErrno = errno;
   LogVInt(routing, format, args);
   errno = savedErrno;
}

void Log_Level(LogRoutingWord routing, const char *format, ...)
{
   int savedErrno = errno;
   va_list args;
   va_start(args, format);
   LogVInt(routing, format, args);
   va_end(args);
   errno = savedErrno;
}

void Log(const char *format, ...)
{
   int savedErrno = errno;
   va_list args;
   va_start(args, format);
   LogVInt(LOG_ROUTE(0, LOG_INFO), format, args);
   va_end(args);
   errno = savedErrno;
}

void Warning(const char *format, ...)
{
   int savedErrno = errno;
   va_list args;
   va_start(args, format);
   LogVInt(LOG_ROUTE(0, LOG_WARNING), format, args);
   va_end(args);
   errno = savedErrno;
}

void Log_Throttled(uint32_t *counter, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogThrottledV(counter, LOG_INFO, format, args);
   va_end(args);
}

void Warning_Throttled(uint32_t *counter, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogThrottledV(counter, LOG_WARNING, format, args);
   va_end(args);
}

bool Log_LevelMayShow(LogRoutingWord routing)
{
   uint32_t level = LOG_ROUTE_LEVEL(routing);
   uint32_t module = LOG_ROUTE_MODULE(routing);
   if (level >= LOG_LEVEL_COUNT) {
      level = LOG_INFO;   /* as Log_LevelInfo reads it */
   }
   if (level == LOG_AUDIT) {
      return true;
   }
   size_t row = IsModuleRow(module) ? module : 0;
   return static_cast<int32_t>(level) <= LoadLevel(gShowLevels[row]);
}

bool Log_IsLevelOn(LogRoutingWord routing)
{
   uint32_t module = LOG_ROUTE_MODULE(routing);
   int32_t level = Log_LevelInfo(LOG_ROUTE_LEVEL(routing))->level;
   bool on;

   LogLock();
   if (gLog.outputCount == 0) {
      on = false;
   } else if (level == LOG_AUDIT) {
      on = true;
   } else if (module > LOG_MODULE_COUNT) {
      on = false;
   } else {
      on = level <= LoadLevel(FilterOf(static_cast<int32_t>(module))->minLogLevel);
   }
   LogUnlock();
   return on;
}

int Log_ModuleIndex(const char *name)
{
   if (name == nullptr) {
      return -1;
   }
   for (int i = 0; i < LOG_MODULE_COUNT; i++) {
      if (strcmp(gModules[i].name, name) == 0) {
         return i + 1;
      }
   }
   return -1;
}

const char *Log_ModuleName(int32_t index)
{
   if (index == 0) {
      return "";
   }
   if (index < 0 || index > LOG_MODULE_COUNT) {
      return nullptr;
   }
   return gModules[index - 1].name;
}

int32_t Log_GetModuleLevel(int32_t index)
{
   return GetFilterLevel(index, &LogFilter::minLogLevel);
}

int32_t Log_SetModuleLevel(int32_t index, int32_t level)
{
   return SetFilterLevel(index, &LogFilter::minLogLevel, level);
}

int32_t Log_GetModuleStderrLevel(int32_t index)
{
   return GetFilterLevel(index, &LogFilter::minStderrLevel);
}

int32_t Log_SetModuleStderrLevel(int32_t index, int32_t level)
{
   return SetFilterLevel(index, &LogFilter::minStderrLevel, level);
}

const LogLevelInfo *Log_LevelInfo(uint32_t level)
{
   return level < LOG_LEVEL_COUNT ? &kLevels[level] : &kLevels[LOG_INFO];
}

const LogLevelInfo *Log_LevelByName(const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   for (const LogLevelInfo &row : kLevels) {
      if (strcasecmp(row.name, name) == 0) {
         return &row;
      }
   }
   return nullptr;
}

bool Log_HasOutputs(void)
{
   LogLock();
   bool has = gLog.outputCount > 0;
   LogUnlock();
   return has;
}

void Log_DiscardPending(void)
{
   LogLock();
   gWriter.taken += gLog.preRing.entries;
   gWriter.ahead = 0;
   LogRing_Reset(&gLog.preRing);
   LogUnlock();
}

void Log_DisableLocking(bool disable)
{
   gLog.noLocking.store(disable);
}

bool Log_IsLockHeld(void)
{
   return MXUser_IsCurThreadHoldingRecLock(GetLock());
}

void Log_RegisterOpIdFunction(LogOpIdFunction function)
{
   LogLock();
   gLog.opIdFunction.store(function, std::memory_order_release);
   LogUnlock();
}

void Log_MakeTimeStamp(LogTimeStamp *stamp)
{
   if (VThreadBase_IsInSignal()) {
      MakeSignalTimeStamp(stamp);
      return;
   }

   /* The calendar of the second a thread's last line was taken in: most
    * lines share their second with the one before. */
   static thread_local time_t tSecond = -1;
   static thread_local struct tm tCalendar;
   struct timeval now;
   gettimeofday(&now, nullptr);
   if (now.tv_sec != tSecond) {
      gmtime_r(&now.tv_sec, &tCalendar);
      tSecond = now.tv_sec;
   }
   const struct tm tm = tCalendar;
   int msecs = static_cast<int>(now.tv_usec / 1000);

   /* Every line takes one: the usual four-digit year is written digit by
    * digit, as the general formatter would write it but at a tenth of its
    * cost. */
   int year = tm.tm_year + 1900;
   if (year >= 0 && year <= 9999) {
      char *d = stamp->date;
      auto put = [&d](int value, int digits) {
         for (int i = digits - 1; i >= 0; i--) {
            d[i] = static_cast<char>('0' + value % 10);
            value /= 10;
         }
         d += digits;
      };
      put(year, 4), *d++ = '-', put(tm.tm_mon + 1, 2), *d++ = '-', put(tm.tm_mday, 2);
      *d++ = 'T', put(tm.tm_hour, 2), *d++ = ':', put(tm.tm_min, 2), *d++ = ':';
      put(tm.tm_sec, 2), *d = '\0';
      d = stamp->msecs;
      *d++ = '.', put(msecs, 3), *d = '\0';
   } else {
      Str_Snprintf(stamp->date, sizeof stamp->date, "%04d-%02d-%02dT%02d:%02d:%02d", year,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      Str_Snprintf(stamp->msecs, sizeof stamp->msecs, ".%03d", msecs);
   }
   stamp->zone[0] = 'Z';
   stamp->zone[1] = '\0';

   gLastTime.packed.store(PackTime(tm, msecs), std::memory_order_relaxed);
   gLastTime.msecs.store(static_cast<int64_t>(now.tv_sec) * 1000 + msecs,
                         std::memory_order_relaxed);
}

void Log_FormatTimeStamp(bool withMilliseconds, char *buffer, size_t size)
{
   LogTimeStamp stamp;
   Log_MakeTimeStamp(&stamp);
   if (withMilliseconds) {
      Str_Snprintf(buffer, size, "%s%s%s", stamp.date, stamp.msecs, stamp.zone);
   } else {
      Str_Snprintf(buffer, size, "%s%s", stamp.date, stamp.zone);
   }
}

int32_t Log_GetUTCOffset(void)
{
   time_t now = time(nullptr);
   struct tm local;
   if (localtime_r(&now, &local) == nullptr) {
      return 0;
   }
   return static_cast<int32_t>(local.tm_gmtoff);
}

size_t Log_FormatLinePrefix(const LogLineRecord *record, const LogPrefixOptions *options,
                            char *buffer, size_t size)
{
   size_t used = 0;

   if (size == 0) {
      return 0;
   }
   /*
    * Every line gets one: the usual prefix is copied piece by piece, the
    * formatter only runs where one might not fit or the level is not two
    * digits.
    */
   const LogTimeStamp &stamp = record->stamp;
   int32_t level = record->levelRow->level;
   const char *pieces[8];
   size_t lengths[8];
   int count = 0;
   auto piece = [&](const char *text) {
      pieces[count] = text;
      lengths[count++] = strlen(text);
   };
   /* "(nn) ", or "(nn)+ " on a continuation line. */
   char levelText[8] = {'(', static_cast<char>('0' + level / 10 % 10),
                        static_cast<char>('0' + level % 10), ')', '+', ' ', '\0', '\0'};
   if (!record->continuation) {
      levelText[4] = ' ';
      levelText[5] = '\0';
   }
   if (options->useTimeStamps) {
      piece(stamp.date);
      if (options->useMilliseconds) {
         piece(stamp.msecs);
      }
      piece(stamp.zone);
      piece(" ");
   }
   if (options->useLevelDesignator) {
      piece(record->levelRow->designator);
      piece(levelText);
   }
   size_t total = 0;
   for (int i = 0; i < count; i++) {
      total += lengths[i];
   }
   const char *thread = options->useThreadName ? record->threadName : nullptr;
   const char *opId = options->useOpID ? (record->opId[0] != '\0' ? record->opId : "-")
                                       : nullptr;
   size_t threadLength = thread != nullptr ? strlen(thread) + 1 : 0;
   size_t opIdLength = opId != nullptr ? strlen(opId) + 1 : 0;
   if ((level >= 0 && level <= 99) || !options->useLevelDesignator) {
      if (total + threadLength + opIdLength < size) {
         char *out = buffer;
         for (int i = 0; i < count; i++) {
            memcpy(out, pieces[i], lengths[i]);
            out += lengths[i];
         }
         if (thread != nullptr) {
            memcpy(out, thread, threadLength - 1);
            out += threadLength - 1;
            *out++ = ' ';
         }
         if (opId != nullptr) {
            memcpy(out, opId, opIdLength - 1);
            out += opIdLength - 1;
            *out++ = ' ';
         }
         *out = '\0';
         return static_cast<size_t>(out - buffer);
      }
   }

   buffer[0] = '\0';
   if (options->useTimeStamps) {
      if (options->useMilliseconds) {
         PrefixAppend(buffer, size, &used, "%s%s%s ", record->stamp.date,
                      record->stamp.msecs, record->stamp.zone);
      } else {
         PrefixAppend(buffer, size, &used, "%s%s ", record->stamp.date, record->stamp.zone);
      }
   }
   if (options->useLevelDesignator) {
      PrefixAppend(buffer, size, &used, "%s(%02d)%s ", record->levelRow->designator,
                   record->levelRow->level, record->continuation ? "+" : "");
   }
   if (options->useThreadName) {
      PrefixAppend(buffer, size, &used, "%s ", record->threadName);
   }
   if (options->useOpID) {
      PrefixAppend(buffer, size, &used, "%s ", record->opId[0] != '\0' ? record->opId : "-");
   }
   return used;
}

bool Log_AddOutput(LogOutput *output)
{
   if (output == nullptr || !StartOutput(output)) {
      return false;
   }

   LogLock();
   bool attached = CanAttach(output);
   if (attached) {
      gLog.outputs[FreeSlot()] = output;
      gLog.outputCount++;
      UpdateFormatFilter();
   }
   LogUnlock();
   return attached;
}

bool Log_ReplaceOutput(LogOutput *oldOutput, LogOutput *newOutput, bool copy)
{
   if (newOutput != nullptr && !StartOutput(newOutput)) {
      return false;
   }

   LogLock();
   /* What was logged before the old output goes reaches it first. */
   bool canWait = CanWaitForWriter();
   if (canWait) {
      WaitForQueuedLines();
   }
   int slot = SlotOf(oldOutput);
   bool ok = slot >= 0 && (canWait || gWriter.retiredCount < LOG_OUTPUT_MAX);
   if (ok && newOutput != nullptr) {
      ok = SlotOf(newOutput) < 0 && newOutput->kind == oldOutput->kind &&
           SameText(newOutput->name, oldOutput->name);
      if (ok && copy) {
         auto adoptPrevious = gFileAdoptPrevious.load();
         ok = oldOutput->kind == LOG_OUTPUT_KIND_FILE && adoptPrevious != nullptr &&
              adoptPrevious(newOutput, oldOutput);
      }
      if (ok) {
         gLog.outputs[slot] = newOutput;
      }
   } else if (ok) {
      ok = !copy;
      if (ok) {
         gLog.outputs[slot] = nullptr;
         gLog.outputCount--;
      }
   }
   if (!ok) {
      LogUnlock();
      return false;
   }
   UpdateFormatFilter();
   /* The busy thread may be writing to the old output: wait for that write
    * to end, or, from inside a write (an output replacing itself), leave
    * the free to the busy thread once the write is over. */
   bool retired = false;
   if (gLog.busy.load(std::memory_order_relaxed)) {
      if (canWait) {
         WaitForWriteInFlight();
      } else {
         retired = Retire(oldOutput);
      }
   }
   LogUnlock();
   if (!retired && oldOutput->free != nullptr) {
      oldOutput->free(oldOutput);
   }
   return true;
}

bool Log_FreeOutput(LogOutput *output)
{
   if (output == nullptr) {
      return true;
   }
   LogLock();
   bool attached = SlotOf(output) >= 0;
   LogUnlock();
   if (attached) {
      return false;
   }
   if (output->free != nullptr) {
      output->free(output);
   }
   return true;
}

void Log_Exit(void)
{
   LogOutput *taken[LOG_OUTPUT_MAX];

   LogLock();
   bool canWait = CanWaitForWriter();
   if (canWait) {
      WaitForQueuedLines();
   }
   gLog.outputCount = 0;
   memcpy(taken, gLog.outputs, sizeof taken);
   memset(gLog.outputs, 0, sizeof gLog.outputs);
   gLog.opIdFunction.store(nullptr);
   gLog.creationCounter.store(0);
   UpdateFormatFilter();
   /* As Log_ReplaceOutput: never free an output under the busy thread. */
   if (gLog.busy.load(std::memory_order_relaxed)) {
      if (canWait) {
         WaitForWriteInFlight();
      } else {
         for (LogOutput *&out : taken) {
            if (out != nullptr && Retire(out)) {
               out = nullptr;
            }
         }
      }
   }
   LogUnlock();

   gLog.noLocking.store(false);
   for (LogOutput *out : taken) {
      if (out != nullptr && out->free != nullptr) {
         out->free(out);
      }
   }
}

void Log_DisableThrottling(void)
{
   LogLock();
   for (LogOutput *out : gLog.outputs) {
      if (out != nullptr && out->panic != nullptr) {
         out->panic(out);
      }
   }
   LogUnlock();
}

int32_t Log_SetOutputLevel(LogOutput *output, int32_t level)
{
   LogLock();
   int32_t previous = LoadLevel(output->minLogLevel);
   StoreLevel(output->minLogLevel, level);
   UpdateFormatFilter();
   LogUnlock();
   return previous;
}

bool Log_SetOutputStats(LogOutput *output, LogOutputStats *stats)
{
   LogLock();
   bool result = output->stats != nullptr && output->stats(output, stats);
   LogUnlock();
   return result;
}

void Log_SetFileHooks(const LogFileHooks *hooks)
{
   if (hooks->getPath != nullptr) {
      gFileGetPath.store(hooks->getPath);
   }
   if (hooks->adoptPrevious != nullptr) {
      gFileAdoptPrevious.store(hooks->adoptPrevious);
   }
}

const char *Log_GetFileName(void)
{
   const char *path = nullptr;
   auto getPath = gFileGetPath.load();

   LogLock();
   for (LogOutput *out : gLog.outputs) {
      if (out != nullptr && out->kind == LOG_OUTPUT_KIND_FILE) {
         path = getPath != nullptr ? getPath(out) : nullptr;
         break;
      }
   }
   LogUnlock();
   return path;
}

}  // extern "C"
