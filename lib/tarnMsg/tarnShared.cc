/*
 * Op-code and error look-ups over the generated tables, option and host-type
 * names, the standard error log line, the allocators that hand exhaustion
 * back, and the API's debug settings.
 *
 * An error row's localised text is made on its first look-up and published
 * with a compare-and-swap, so racing first look-ups all get the one text the
 * row keeps; the loser frees its own copy.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "tarnMsg/tarnSharedInt.h"
#include "log/log.h"
#include "text/msgList.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "msg/msg.h"

namespace {

// Answers look-ups over fixed tables and holds the few pieces of process-wide state beside them.
// Command look-ups index their table directly by op code, while error look-ups search theirs and
// fall back to its last row. Tarn_GetErrorText fills this array, one slot per error row, and
// TarnLogError builds its line from the same look-ups. The text pointers handed out stay good
// until TarnErrorForgetTexts empties the slots, so that call belongs after their last use.
std::atomic<char *> errorTexts[TARN_ERROR_TABLE_ROWS];

// A mask may hold more than one bit, and the rows print in table order.
struct OptionName {
   uint32_t mask;
   const char *name;
};

const OptionName hostOptionNames[] = {
   {0x1, "DONT_CREATE_POLL_THREAD"},
   {0x2, "NEVER_MOUNT_VMS"},
   {0x4, "START_AS_DAEMON"},
   {0x40, "DONT_INIT_LOGGING"},
   {0x80, "DONT_INIT_COM"},
   {0x400, "VMS_ALWAYS_OPEN_ONCE"},
   {0x800, "NEVER_USE_SYMLINKS"},
   {0x1000, "HOT_DEVICE_OPS_DONT_UPDATE_STATE"},
};

const OptionName vmOpenOptionNames[] = {
   {0x1, "DONT_MOUNT_IN_VMDB"},
   {0x2, "HEADLESS"},
   {0x8, "ENABLE_MSG_AUTOANSWER"},
   {0x10, "CONNECT_EXISTING_VMDB"},
   {0x40, "ADD_XML_FILE_TO_EXISTING_VM"},
   {0x80, "FAIL_ON_EXISTING_VM"},
   {0x200, "DISABLE_MSG_AUTOANSWER"},
   {0x400, "MOUNT_VM_IN_VMDB"},
   {0x800, "TEMP_VMDB_MOUNT"},
   {0x1000, "DONT_CHECK_LOCKS"},
   {0x2000, "REQUIRES_VMDB"},
};

/* A row names its mask only when every bit of it is set: 0x400 alone says
 * nothing. */
const OptionName powerOpOptionNames[] = {
   {0x1, "RUN_SCRIPTS"},
   {0x2, "DONT_RUN_SCRIPTS"},
   {0x4, "REQUIRE_SCRIPTS"},
   {0x8, "DONT_WAIT_FOR_SCRIPTS"},
   {0x20, "USE_POWERTYPE_CONFIG"},
   {0x40, "DELETE_SUSPEND_STATE"},
   {0x80, "SUPPRESS_SNAPSHOT_POWERON"},
   {0x100, "CONNECT_TO_RUNNING_VM"},
   {0x600, "LAUNCH_SEPARATE_GUI"},
   {0x200, "LAUNCH_GUI"},
   {0x800, "VERBOSE"},
   {0x1000, "START_VM_PAUSED"},
};

// N is taken from the array, so a table can grow without a count to keep in step. Bits that no row
// covers are left out in silence, and options of 0 give an empty string. Returns the caller's
// buffer, so the call can sit inside a log argument.
template <size_t N>
char *OptionsToString(const OptionName (&names)[N], char *buffer, size_t size,
                      uint32_t options)
{
   if (buffer == nullptr || size == 0) {
      return buffer;
   }
   std::string text;
   for (const OptionName &o : names) {
      // Compares with the whole mask, not just for a non-zero result. Power options of 0x600 match
      // both the 0x600 and the 0x200 row and print "LAUNCH_SEPARATE_GUI | LAUNCH_GUI"; 0x200
      // prints the second name alone.
      if ((options & o.mask) == o.mask) {
         if (!text.empty()) {
            text += " | ";
         }
         text += o.name;
      }
   }
   // Cuts the text to fit and keeps a byte for the terminator: open options 0x3 with a size of 9
   // give "DONT_MOU".
   size_t n = text.size() < size - 1 ? text.size() : size - 1;
   memcpy(buffer, text.data(), n);
   buffer[n] = '\0';
   return buffer;
}

std::atomic<int32_t> debugLogLevel{0};
std::atomic<int32_t> debugApiTraceLevel{0};
std::atomic<bool> debugPanicOnAssert{false};

}  // namespace

extern "C" {

// Checks the rule CommandRow depends on: the row at index i holds op code i - 1, so index 0 is for
// -1. Unused rows are passed over, except row 0, which must be right whatever its used flag says.
// Stops at the first bad row.
bool TarnMsgValidateCommandTable(const TarnCommandInfo *table, size_t rows)
{
   for (size_t i = 0; i < rows; i++) {
      const TarnCommandInfo &row = table[i];
      if (i != 0 && !row.used) {
         continue;
      }
      if (row.opCode != (int32_t)i - 1 || row.name == nullptr) {
         Warning("%s: Mismatch or NULL in command with op code %d at index %d.\n",
                 "TarnMsg_ValidateCommandInfoTable", row.opCode, (int)i);
         return false;
      }
   }
   return true;
}

bool TarnMsg_ValidateCommandInfoTable(void)
{
   return TarnMsgValidateCommandTable(tarnCommandInfoTable, TARN_COMMAND_TABLE_ROWS);
}

static const TarnCommandInfo *CommandRow(int opCode)
{
   // Added as unsigned so that no op code overflows. -1 gives index 0, and -2 gives 0xFFFFFFFF,
   // which the range test below rejects along with codes past the end.
   uint32_t index = (uint32_t)opCode + 1u;
   if (index > TARN_COMMAND_TABLE_ROWS - 1 || !tarnCommandInfoTable[index].used) {
      return nullptr;
   }
   return &tarnCommandInfoTable[index];
}

const char *Tarn_GetCommandName(int opCode)
{
   const TarnCommandInfo *row = CommandRow(opCode);
   return row != nullptr ? row->name : "Unrecognized op";
}

uint32_t Tarn_GetCommandCategory(int opCode)
{
   const TarnCommandInfo *row = CommandRow(opCode);
   return row != nullptr ? row->category : 0;
}

// The search stops at the last row without comparing it, so that row answers for any unknown code
// and the index is valid for both the error table and errorTexts.
size_t TarnErrorRowIndex(TarnError error)
{
   uint64_t code = TARN_ERROR_CODE(error);
   size_t i = 0;
   while (i < TARN_ERROR_TABLE_ROWS - 1 && tarnErrorTable[i].code != code) {
      i++;
   }
   return i;
}

const char *Tarn_GetErrorName(TarnError error)
{
   return tarnErrorTable[TarnErrorRowIndex(error)].name;
}

// Returns the table's own string with the id still in it; Tarn_GetErrorText gives the form meant
// for people.
const char *Tarn_GetErrorMessageId(TarnError error)
{
   return tarnErrorTable[TarnErrorRowIndex(error)].msgText;
}

const char *Tarn_GetErrorText(TarnError error)
{
   size_t i = TarnErrorRowIndex(error);
   char *text = errorTexts[i].load(std::memory_order_acquire);
   if (text != nullptr) {
      return text;
   }
   // Made outside any lock, so two threads may each build a copy; the exchange below decides which
   // one stays.
   char *mine = Msg_GetString(tarnErrorTable[i].msgText);
   if (mine == nullptr) {
      /* The English text behind the id. */
      return MsgList_StripId(tarnErrorTable[i].msgText);
   }
   // Has to be null for the exchange to succeed only on an empty slot. When another thread got
   // there first, the failed exchange puts that thread's text here, and it is what gets returned.
   char *expected = nullptr;
   if (errorTexts[i].compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      return mine;
   }
   free(mine);
   return expected;
}

// Frees texts that earlier Tarn_GetErrorText calls returned, so no caller may still hold one. Each
// slot is swapped to null before its text is freed, and a later look-up simply makes the text
// again.
void TarnErrorForgetTexts(void)
{
   for (std::atomic<char *> &t : errorTexts) {
      free(t.exchange(nullptr));
   }
}

// True for the file errors listed and false for the rest, so a new file error needs its own case
// to be counted.
bool Tarn_IsTransientError(TarnError error)
{
   switch (error) {
   case TARN_E_FILE_NOT_FOUND:
   case TARN_E_FILE_ERROR:
   case TARN_E_FILE_READ_ONLY:
   case TARN_E_FILE_ALREADY_EXISTS:
   case TARN_E_FILE_ACCESS_ERROR:
   case TARN_E_FILE_ALREADY_LOCKED:
   case TARN_E_FILE_TOO_BIG:
   case TARN_E_FILE_NAME_INVALID:
   case TARN_E_FILE_NAME_TOO_LONG:
      return true;
   default:
      return false;
   }
}

char *Tarn_HostOptionsToString(char *buffer, size_t size, uint32_t options)
{
   return OptionsToString(hostOptionNames, buffer, size, options);
}

char *Tarn_VMOpenOptionsToString(char *buffer, size_t size, uint32_t options)
{
   return OptionsToString(vmOpenOptionNames, buffer, size, options);
}

char *Tarn_PowerOpOptionsToString(char *buffer, size_t size, uint32_t options)
{
   return OptionsToString(powerOpOptionNames, buffer, size, options);
}

const char *Tarn_HostTypeName(int hostType)
{
   switch (hostType) {
   case TARN_HOSTTYPE_DEFAULT:
      return "DEFAULT";
   case TARN_HOSTTYPE_DORREL:
      return "DORREL";
   case TARN_HOSTTYPE_HALBREN:
      return "HALBREN";
   case TARN_HOSTTYPE_RENDIK_SERVER:
      return "RENDIK_SERVER";
   default:
      return "UNKNOWN";
   }
}

// Hands the error back unchanged, so a caller can log and return in one statement. For TARN_OK the
// name is empty, and the text is too unless a format is given.
TarnError TarnLogError(TarnError error, const char *function, int line, const char *file,
                       const char *format, ...)
{
   const char *name = "";
   const char *text = "";
   if (error != TARN_OK) {
      name = Tarn_GetErrorName(error);
      text = Tarn_GetErrorText(error);
   }
   char *formatted = nullptr;
   if (format != nullptr && *format != '\0') {
      va_list args;
      va_start(args, format);
      // The caller's message replaces the standard text. If it cannot be built, the standard text
      // stays and the line is still logged.
      formatted = Str_Vasprintf(nullptr, format, args);
      va_end(args);
      if (formatted != nullptr) {
         text = formatted;
      }
   }
   Log("Tarn: [%s:%d]: Error %s in %s(): %s\n", file != nullptr ? file : "", line, name,
       function != nullptr ? function : "", text);
   // Freed only after Log, because text may point to it.
   free(formatted);
   return error;
}

// The result points into path, or to a constant empty string for null, so it must not be freed.
// "lib/tarnMsg/a.cc" gives "a.cc", and a path without a slash comes back whole.
const char *TarnMsgBaseName(const char *path)
{
   if (path == nullptr) {
      return "";
   }
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

char *TarnMsg_Asprintf(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *text = Str_Vasprintf(nullptr, format, args);
   va_end(args);
   return text;
}

// Null counts as valid, so optional strings can be passed without a test first.
bool TarnMsg_IsValidString(const char *string)
{
   return string == nullptr || Unicode_IsValidUtf8(string);
}

// Returns null when memory runs out, which lets the serialising code report an error where the
// Util_Safe calls would end the process.
void *TarnMsgAlloc(size_t size)
{
   return malloc(size);
}

// On failure the result is null and the old block is still allocated, so keep the old pointer
// until the result has been checked.
void *TarnMsgRealloc(void *block, size_t size)
{
   return realloc(block, size);
}

// A null result can mean null input or no memory; *failed is true only for the second. The flag
// itself may be null when the caller does not need to know.
char *TarnMsgStrdup(const char *string, bool *failed)
{
   char *copy = string != nullptr ? strdup(string) : nullptr;
   if (failed != nullptr) {
      *failed = string != nullptr && copy == nullptr;
   }
   return copy;
}

// The three values are stored one by one with no ordering between them, so a thread reading at the
// same moment may see a mix of old and new settings.
void Tarn_SetDebugLevels(int32_t logLevel, int32_t apiTraceLevel, bool panicOnAssert)
{
   debugLogLevel.store(logLevel, std::memory_order_relaxed);
   debugApiTraceLevel.store(apiTraceLevel, std::memory_order_relaxed);
   debugPanicOnAssert.store(panicOnAssert, std::memory_order_relaxed);
}

TarnDebugLevels Tarn_GetDebugLevels(void)
{
   TarnDebugLevels levels;
   levels.logLevel = debugLogLevel.load(std::memory_order_relaxed);
   levels.apiTraceLevel = debugApiTraceLevel.load(std::memory_order_relaxed);
   levels.panicOnAssert = debugPanicOnAssert.load(std::memory_order_relaxed);
   return levels;
}

}  /* extern "C" */
