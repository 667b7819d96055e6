/*
 * The message module's pending messages (see msg.h).
 *
 * Each thread's state sits in an atomic hash table keyed by the kernel
 * thread id, so a thread reaches its own state without a lock; only the
 * owning thread ever reads or changes it.  A dropped state leaves its key
 * behind with no value (the atomic table cannot delete under concurrent
 * users), to be filled again by the thread's next message call.  A state is
 * also dropped when its thread ends, so a later thread that is given the same
 * kernel id never inherits a dead thread's messages.
 *
 * The pending list is a chain of MsgList nodes, oldest first, with a tail
 * pointer for appending.
 */
#include "user/msg.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "misc/hashTable.h"
#include "misc/panic.h"
#include "misc/safeAlloc.h"
#include "misc/vthreadBase.h"
#include "string/str.h"

namespace {

constexpr uint32_t kThreadTableBuckets = 128;
constexpr char kSeparator[] = "----------------------------------------\n";

struct MsgThreadState {
   MsgList *head;   // oldest
   MsgList *tail;   // newest
};

HashTable *gThreadTable;
bool gEnded;

void FreeThreadState(void *value)
{
   MsgThreadState *state = static_cast<MsgThreadState *>(value);
   if (state == nullptr) {
      return;
   }
   MsgList_Free(state->head);
   free(state);
}

const void *ThreadKey()
{
   return HASHTABLE_INT_KEY(VThreadBase_CurID());
}

HashTable *ThreadTable()
{
   __atomic_store_n(&gEnded, false, __ATOMIC_RELAXED);
   return HashTable_AllocOnce(&gThreadTable, kThreadTableBuckets,
                              HASHTABLE_KEY_INTEGER | HASHTABLE_ATOMIC, FreeThreadState);
}

MsgThreadState *FindThreadState()
{
   HashTable *table = __atomic_load_n(&gThreadTable, __ATOMIC_ACQUIRE);
   void *value = nullptr;
   if (table == nullptr || !HashTable_Lookup(table, ThreadKey(), &value)) {
      return nullptr;
   }
   return static_cast<MsgThreadState *>(value);
}

/* Drops the state when its thread ends. */
struct ThreadExitGuard {
   bool armed = false;
   ~ThreadExitGuard()
   {
      if (armed) {
         Msg_ThreadExit();
      }
   }
};
thread_local ThreadExitGuard tExitGuard;

MsgThreadState *GetThreadState()
{
   MsgThreadState *state = FindThreadState();
   if (state != nullptr) {
      return state;
   }

   HashTable *table = ThreadTable();
   state = static_cast<MsgThreadState *>(Util_SafeCalloc(1, sizeof *state));
   HashTable_ReplaceOrInsert(table, ThreadKey(), state);
   tExitGuard.armed = true;
   return state;
}

void AppendNodes(MsgThreadState *state, MsgList *nodes)
{
   if (nodes == nullptr) {
      return;
   }
   if (state->tail == nullptr) {
      state->head = nodes;
   } else {
      state->tail->next = nodes;
   }
   MsgList *last = nodes;
   while (last->next != nullptr) {
      last = last->next;
   }
   state->tail = last;
}

MsgList *Detach()
{
   MsgThreadState *state = FindThreadState();
   if (state == nullptr) {
      return nullptr;
   }
   MsgList *list = state->head;
   state->head = nullptr;
   state->tail = nullptr;
   return list;
}

MsgList *Reverse(MsgList *list)
{
   MsgList *reversed = nullptr;
   while (list != nullptr) {
      MsgList *next = list->next;
      list->next = reversed;
      reversed = list;
      list = next;
   }
   return reversed;
}

/* A title line, one line per message and a closing rule. */
void LogList(const char *name, const char *title, const MsgList *list)
{
   Log("%s:%s%s\n", name, title[0] != '\0' ? " " : "", title);
   MsgList_Log(list);
   Log("%s", kSeparator);
}

/* The English text of an id-tagged format: what follows the closing
 * parenthesis.  A format without an id is a caller's error. */
const char *EnglishOf(const char *idFormat)
{
   VERIFY(strncmp(idFormat, MSG_MAGIC "(", MSG_MAGIC_LEN + 1) == 0);
   const char *close = strchr(idFormat + MSG_MAGIC_LEN + 1, ')');
   VERIFY(close != nullptr);
   return close + 1;
}

/* A size as the number of a unit: no decimals when it lies within 0.01 of a
 * whole number, else one; grouped by the locale's thousands separator. */
char *SizeNumber(double value)
{
   double nearest = floor(value + 0.5);
   unsigned decimals = fabs(value - nearest) < 0.01 ? 0 : 1;
   char format[16];
   Str_Sprintf(format, sizeof format, "%%'.%uf", decimals);
   return Str_SafeAsprintf(nullptr, format, decimals == 0 ? nearest : value);
}

/* Let the panic add its own message to the panicking thread's list. */
const bool gPanicHooksSet = [] {
   PanicHooks hooks = {};
   hooks.msgAppendV = Msg_VAppend;
   hooks.msgHasPending = Msg_Present;
   Panic_SetHooks(&hooks);
   return true;
}();

}  // namespace

extern "C" {

void Msg_VAppend(const char *idFormat, va_list args)
{
   AppendNodes(GetThreadState(), MsgList_VCreate(idFormat, args));
}

void Msg_Append(const char *idFormat, ...)
{
   va_list args;
   va_start(args, idFormat);
   Msg_VAppend(idFormat, args);
   va_end(args);
}

void Msg_AppendStr(const char *text)
{
   AppendNodes(GetThreadState(), MsgList_CreateStr(text));
}

void Msg_AppendMsgList(const MsgList *list)
{
   AppendNodes(GetThreadState(), Reverse(MsgList_Copy(list)));
}

bool Msg_Present(void)
{
   MsgThreadState *state = FindThreadState();
   return state != nullptr && state->head != nullptr;
}

void Msg_Reset(bool log)
{
   MsgList *list = Detach();
   if (log && list != nullptr) {
      LogList("Msg_Reset", "", list);
   }
   MsgList_Free(list);
}

void Msg_LogAndReset(void)
{
   MsgList *list = Detach();
   MsgList_Log(list);
   MsgList_Free(list);
}

const MsgList *Msg_GetMsgList(void)
{
   MsgThreadState *state = FindThreadState();
   return state != nullptr ? state->head : nullptr;
}

MsgList *Msg_GetMsgListAndReset(void)
{
   return Detach();
}

char *Msg_VFormat(const char *idFormat, va_list args)
{
   return Str_SafeVasprintf(nullptr, EnglishOf(idFormat), args);
}

char *Msg_Format(const char *idFormat, ...)
{
   va_list args;
   va_start(args, idFormat);
   char *text = Msg_VFormat(idFormat, args);
   va_end(args);
   return text;
}

char *Msg_FormatSizeInBytes(uint64_t size)
{
   static const struct {
      uint64_t below;
      double unit;
      const char *format;
   } units[] = {
      {1ull << 20, 1024.0, MSGID(msg.kilobyte.abbreviation) "%s KB"},
      {1ull << 30, 1024.0 * 1024, MSGID(msg.megabyte.abbreviation) "%s MB"},
      {1ull << 40, 1024.0 * 1024 * 1024, MSGID(msg.gigabyte.abbreviation) "%s GB"},
      {UINT64_MAX, 1024.0 * 1024 * 1024 * 1024, MSGID(msg.terabyte.abbreviation) "%s TB"},
   };
   const char *format;
   char *number;

   if (size == 0) {
      format = MSGID(msg.byte.zero) "%s bytes";
      number = Util_SafeStrdup("0");
   } else if (size == 1) {
      format = MSGID(msg.byte.one) "%s byte";
      number = Util_SafeStrdup("1");
   } else if (size < 1024) {
      format = MSGID(msg.byte.twoOrMore) "%s bytes";
      number = SizeNumber(static_cast<double>(size));
   } else {
      size_t i = 0;
      while (size >= units[i].below && i + 1 < sizeof units / sizeof units[0]) {
         i++;
      }
      format = units[i].format;
      number = SizeNumber(static_cast<double>(size) / units[i].unit);
   }
   char *text = Msg_Format(format, number);
   free(number);
   return text;
}

void Msg_ThreadExit(void)
{
   if (__atomic_load_n(&gEnded, __ATOMIC_RELAXED)) {
      return;
   }
   HashTable *table = __atomic_load_n(&gThreadTable, __ATOMIC_ACQUIRE);
   if (table != nullptr && FindThreadState() != nullptr) {
      /* The old state goes to the table's free function. */
      HashTable_ReplaceOrInsert(table, ThreadKey(), nullptr);
   }
}

void Msg_Exit(void)
{
   __atomic_store_n(&gEnded, true, __ATOMIC_RELAXED);
   HashTable *table = __atomic_exchange_n(&gThreadTable, nullptr, __ATOMIC_ACQ_REL);
   if (table != nullptr) {
      HashTable_Free(table);
   }
}

}  // extern "C"
