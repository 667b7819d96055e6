/*
 * The message module (see msg.h): pending messages per thread, posting,
 * questions, hints and progress through the callback table, and the
 * message catalogue that localises what is shown.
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
 *
 * The process-wide callbacks, the catalogue and the locale change only under
 * "msgLock"; callbacks are called on a copy of the table taken under the
 * lock and with the lock released.
 */
#include "msg/msg.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "lock/userlock.h"
#include "log/log.h"
#include "core/err.h"
#include "core/hashTable.h"
#include "system/hostPath.h"
#include "text/msgfmt.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "thread/vthreadBase.h"
#include "productState/productState.h"
#include "string/str.h"
#include "unicode/unicodeBase.h"
#include "msg/msgCatalogueHooks.h"

extern "C" {

// The button lists end with nullptr, and an answer is the index into the list, so their order is
// part of the interface. Posts and hints count on OK being 0 and Cancel being 1. An underscore
// marks the mnemonic letter.
const char *const Msg_ButtonsOK[] = {MSG_BUTTON(ok) "OK", nullptr};
const char *const Msg_ButtonsOKCancel[] = {MSG_BUTTON(ok) "OK", MSG_BUTTON(cancel) "Cancel",
                                           nullptr};
const char *const Msg_ButtonsRetryCancel[] = {MSG_BUTTON(retry) "_Retry",
                                              MSG_BUTTON(cancel) "Cancel", nullptr};
// The second button has the id of "abort" but the English text "Cancel". Configured answers are
// compared with the English text, so "cancel" is what selects it.
const char *const Msg_ButtonsRetryAbort[] = {MSG_BUTTON(retry) "_Retry",
                                             MSG_BUTTON(abort) "Cancel", nullptr};
const char *const Msg_ButtonsYesNo[] = {MSG_BUTTON(yes) "_Yes", MSG_BUTTON(no) "_No", nullptr};

}  // extern "C"

namespace {

constexpr uint32_t kThreadTableBuckets = 128;
constexpr MXUserLockRank kMsgLockRank = 0xfeffffff;
constexpr char kSeparator[] = "----------------------------------------\n";
constexpr size_t kMaxIdLength = 128;   // ids are shorter than this
// The start of a button's id-tagged text. It lets the renderer recognise a button label among a
// message's arguments and take out its mnemonic marks.
constexpr char kButtonPrefix[] = MSG_MAGIC "(button.";

// What one thread owns. head and tail are either both null or both set, with tail on the last node
// of the chain. The state is created zero-filled, so an override that was never set is null and
// the process-wide callback applies.
struct MsgThreadState {
   MsgList *head;   // oldest
   MsgList *tail;   // newest
   MsgCallbacks overrides;
   char *messages;           // Msg_GetMessages
   char *messagesAndReset;   // Msg_GetMessagesAndReset
};

// Created by the first thread that needs a state, and swapped for null by Msg_Exit. It is read and
// written with atomic operations because this happens without a lock.
HashTable *gThreadTable;
// True between Msg_Exit and the next use of the module. Threads that end in that time then leave
// the table alone.
bool gEnded;
MsgConfigHooks gConfig;   // Msg_SetConfigHooks

/* ---- Built-in callbacks ---- */

struct SeverityTitle {
   int severity;
   const char *title;
};

constexpr SeverityTitle kSeverityTitles[] = {
   {MSG_INFO, MSGID(msg.info) "Information"},
   {MSG_INFO_TIMEOUT, MSGID(msg.info) "Information"},
   {MSG_WARNING, MSGID(msg.warning) "Warning"},
   {MSG_ERROR, MSGID(msg.error) "Error"},
   {MSG_CONFIG_EDITOR, MSGID(msg.configEditor) "Configuration editor"},
   {MSG_HOME_PAGE_INFO, MSGID(msg.homePageInfo) "Home page information"},
};

/* The English text of an id-tagged text: what follows the closing
 * parenthesis; a text without an id is its own English text. */
const char *EnglishPart(const char *text)
{
   return MsgList_StripId(text);
}

/* The same for a format that must carry an id (a caller's error else). */
const char *EnglishOf(const char *idFormat)
{
   VERIFY(strncmp(idFormat, MSG_MAGIC "(", MSG_MAGIC_LEN + 1) == 0);
   const char *close = strchr(idFormat + MSG_MAGIC_LEN + 1, ')');
   VERIFY(close != nullptr);
   return close + 1;
}

// A severity without a row gives an empty title, which LogList prints without the space that would
// precede it.
const char *SeverityTitleOf(MsgSeverity severity)
{
   for (const SeverityTitle &row : kSeverityTitles) {
      if (row.severity == severity) {
         return EnglishPart(row.title);
      }
   }
   return "";
}

void DefaultPost(MsgSeverity severity, const char *, const char *message)
{
   fprintf(stderr, "\n%s %s:\n%s\n", ProductState_GetName(), SeverityTitleOf(severity),
           message);
}

/* The button at index, or "" when the list is shorter. */
const char *ButtonAt(const char *const *buttons, int index)
{
   // Walks the list instead of indexing it, so an index behind the terminator, or a negative one,
   // gives "" and reads nothing outside the list.
   for (int i = 0; buttons[i] != nullptr; i++) {
      if (i == index) {
         return buttons[i];
      }
   }
   return "";
}

unsigned int DefaultQuestion(const char *const *names, int defaultAnswer, const char *msgID,
                             const char *)
{
   Log("%s: No Msg_Question callback provided, automatically returning the default answer "
       "of '%s' for '%s'.\n",
       "MsgQuestionDefault", ButtonAt(names, defaultAnswer), msgID);
   return static_cast<unsigned int>(defaultAnswer);
}

MsgHintResult DefaultHint(bool, const char *msgID, const char *)
{
   Log("%s: No Msg_Hint callback provided, automatically returning HINT_NOT_SHOWN for "
       "'%s'.\n",
       "MsgHintDefault", msgID);
   return MSG_HINT_NOT_SHOWN;
}

/* The console progress line; the caption is the text of the report's
 * start (percent below 0). */
std::mutex gProgressLock;
char gProgressCaption[80];

// Redraws one console line: the carriage return goes back to its start, and padding to 79 columns
// wipes what a longer line left behind. A negative percent stores the first line of the message as
// the caption for the reports that follow, so 40 after "Copying" prints "Copying (40%)". Above 100
// the line is ended with a newline.
int DefaultProgress(const char *, const char *message, int percent, bool)
{
   std::lock_guard<std::mutex> hold(gProgressLock);
   if (percent < 0) {
      size_t length = strcspn(message, "\n");
      Str_Strncpy(gProgressCaption, sizeof gProgressCaption, message, length);
   }
   char line[128];
   Str_Snprintf(line, sizeof line, "%.*s (%d%%)", 64, gProgressCaption, percent);
   printf("\r%-*.*s", 79, 79, line);
   if (percent > 100) {
      printf("\n");
   }
   fflush(stdout);
   return 0;
}

// The slots that take message lists are null here, so by default only the ones taking rendered
// text act. Callers test each slot before they use it.
constexpr MsgCallbacks kDefaultCallbacks = {
   DefaultPost, DefaultQuestion, DefaultProgress, DefaultHint, nullptr, nullptr, nullptr,
   nullptr,     nullptr,         nullptr,         nullptr,     nullptr, nullptr, nullptr,
};

/* ---- Process-wide state ---- */

struct MsgGlobal {
   // Guarded by msgLock. catalogueOps is set exactly when catalogue is, which InstallCatalogue
   // sees to; the look-up therefore tests only catalogue before it uses both.
   MsgCallbacks callbacks;
   char *locale;
   void *catalogue;                       // the catalogue module's, with its operations
   const MsgCatalogueOps *catalogueOps;
};

MXUserRecLock *gMsgLock;
MsgGlobal gGlobal = {kDefaultCallbacks, nullptr, nullptr, nullptr};

// Creates the lock at its first use. After Msg_Exit has destroyed it, the next call creates a new
// one.
MXUserRecLock *MsgLock()
{
   return MXUser_CreateSingletonRecLock(&gMsgLock, "msgLock", kMsgLockRank);
}

// Holds msgLock for a scope. The lock is recursive, and that is needed: Msg_Exit holds it while
// InstallCatalogue takes it again. The pointer is kept so that the release acts on the very lock
// that was taken.
class GlobalLock {
 public:
   GlobalLock() : lock_(MsgLock()) { MXUser_AcquireRecLock(lock_); }
   ~GlobalLock() { MXUser_ReleaseRecLock(lock_); }
   GlobalLock(const GlobalLock &) = delete;
   GlobalLock &operator=(const GlobalLock &) = delete;

 private:
   MXUserRecLock *lock_;
};

/* ---- Thread state ---- */

void FreeThreadState(void *value)
{
   MsgThreadState *state = static_cast<MsgThreadState *>(value);
   // Null turns up in practice: a thread whose state was dropped leaves its key in the table with
   // no value.
   if (state == nullptr) {
      return;
   }
   MsgList_Free(state->head);
   free(state->messages);
   free(state->messagesAndReset);
   free(state);
}

const void *ThreadKey()
{
   return HASHTABLE_INT_KEY(VThreadBase_CurID());
}

// For callers about to store a state. Clearing gEnded brings the module back into use after
// Msg_Exit, and the one-time allocation lets several threads arrive here together and share one
// table.
HashTable *ThreadTable()
{
   __atomic_store_n(&gEnded, false, __ATOMIC_RELAXED);
   return HashTable_AllocOnce(&gThreadTable, kThreadTableBuckets,
                              HASHTABLE_KEY_INTEGER | HASHTABLE_ATOMIC, FreeThreadState);
}

// Looks without creating anything. The result is null when there is no table, no key for the
// thread, or a key whose state was dropped. Functions that only look at pending messages use this,
// so that a thread without messages does not acquire a state.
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
   // Stays false in a thread that never had a state, so its end does nothing here.
   bool armed = false;
   ~ThreadExitGuard()
   {
      if (armed) {
         Msg_ThreadExit();
      }
   }
};
thread_local ThreadExitGuard tExitGuard;

// Never returns null: a missing state is created zero-filled, with no messages and no overrides.
MsgThreadState *GetThreadState()
{
   MsgThreadState *state = FindThreadState();
   if (state != nullptr) {
      return state;
   }

   HashTable *table = ThreadTable();
   state = static_cast<MsgThreadState *>(Util_SafeCalloc(1, sizeof *state));
   // Replacing or inserting is required, since the key may still be there without a value from an
   // earlier drop.
   HashTable_ReplaceOrInsert(table, ThreadKey(), state);
   // Using the thread_local object also makes its destructor run when this thread ends. Without
   // this line nothing would drop the state then.
   tExitGuard.armed = true;
   return state;
}

// Takes over a whole chain, not just one node. With A pending and B, C given, the list becomes A,
// B, C and tail moves to C. A null chain changes nothing.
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

// Hands the pending list to the caller, who must free it. Both pointers are cleared, because a
// tail left behind would make the next append write into a node the caller may have freed. The
// thread's overrides and text buffers stay.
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

// Turns the chain round in place by relinking its nodes: A, B, C becomes C, B, A. The old head is
// then the last node, so only the returned pointer may be used.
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

/* The id of the newest pending message, or "" when none is pending. */
std::string NewestPendingId()
{
   MsgThreadState *state = FindThreadState();
   // The id comes back as a copy, so callers can read it first and then detach and free the list
   // it came from.
   if (state == nullptr || state->tail == nullptr || state->tail->id == nullptr) {
      return "";
   }
   return state->tail->id;
}

/* The callbacks in force for this thread. */
MsgCallbacks CallbacksInForce()
{
   MsgCallbacks merged;
   {
      // The table is copied under the lock, so the caller can run the callbacks without holding
      // it. The thread's own state needs no lock, as no other thread touches it.
      GlobalLock hold;
      merged = gGlobal.callbacks;
   }
   MsgThreadState *state = FindThreadState();
   if (state == nullptr) {
      return merged;
   }
   // Merging goes slot by slot: an override that is set wins, a null one leaves the process-wide
   // callback in place.
   const MsgCallbacks &mine = state->overrides;
#define MSG_OVERRIDE(slot)          \
   if (mine.slot != nullptr) {      \
      merged.slot = mine.slot;      \
   }
   MSG_OVERRIDE(post)
   MSG_OVERRIDE(question)
   MSG_OVERRIDE(progress)
   MSG_OVERRIDE(hint)
   MSG_OVERRIDE(lazyProgressStart)
   MSG_OVERRIDE(lazyProgress)
   MSG_OVERRIDE(lazyProgressEnd)
   MSG_OVERRIDE(postList)
   MSG_OVERRIDE(questionList)
   MSG_OVERRIDE(progressList)
   MSG_OVERRIDE(hintList)
   MSG_OVERRIDE(lazyProgressStartList)
   MSG_OVERRIDE(postNotify)
#undef MSG_OVERRIDE
   return merged;
}

/* ---- Catalogue look-up ---- */

/* Splits an id-tagged text; FALSE for a text without an id. */
bool SplitId(const char *text, std::string *id, const char **english)
{
   // An id in parentheses after the magic prefix is split off, so "(msg.info)Information" behind
   // it gives the id "msg.info" and the text "Information". The English part points into text and
   // lives only as long as it does. When the result is false, neither output has been touched.
   if (text == nullptr || strncmp(text, MSG_MAGIC "(", MSG_MAGIC_LEN + 1) != 0) {
      return false;
   }
   const char *start = text + MSG_MAGIC_LEN + 1;
   const char *close = strchr(start, ')');
   if (close == nullptr) {
      return false;
   }
   id->assign(start, close - start);
   *english = close + 1;
   return true;
}

/* A new copy of the catalogue's text for id, or of english. */
char *LookupCopy(const std::string &id, const char *english)
{
   VERIFY(id.size() < kMaxIdLength);
   // The text is copied before the lock is released, because another thread may install a new
   // catalogue and free this one together with its strings. The caller frees the copy.
   GlobalLock hold;
   if (gGlobal.catalogue != nullptr) {
      const char *value = gGlobal.catalogueOps->lookup(gGlobal.catalogue, id.c_str());
      if (value != nullptr) {
         return Util_SafeStrdup(value);
      }
   }
   return Util_SafeStrdup(english);
}

bool HaveCatalogue()
{
   GlobalLock hold;
   return gGlobal.catalogue != nullptr;
}

/* Mnemonic marks out: "_" goes, "__" shows one "_". */
char *StripMnemonics(char *text)
{
   // Works in place, which is possible because the result is never longer than the text: "_Yes"
   // becomes "Yes" and "a__b" becomes "a_b". A single mark at the very end is dropped as well.
   char *out = text;
   for (const char *in = text; *in != '\0'; in++) {
      if (*in == '_') {
         if (in[1] != '_') {
            continue;
         }
         in++;
      }
      *out++ = *in;
   }
   *out = '\0';
   return text;
}

// Drops double underscores too, unlike StripMnemonics. It serves comparison only, so that "_Yes",
// "Yes" and "yes" in a setting can all find the same button.
std::string WithoutUnderscores(const char *text)
{
   std::string out;
   for (; *text != '\0'; text++) {
      if (*text != '_') {
         out += *text;
      }
   }
   return out;
}

/* ---- Rendering in the user's language ---- */

/* Replacement texts of one message's arguments, taken back afterwards. */
class LocalisedArgs {
 public:
   LocalisedArgs(MsgFmtArg *args, int count, bool catalogue) : args_(args)
   {
      // The replacements are written into the message's own arguments and must be in place while
      // the format is rendered. The destructor frees them and puts back the earlier pointers, so
      // the list is unchanged afterwards and can be rendered again under another catalogue.
      for (int i = 0; i < count; i++) {
         char *replacement = ReplacementFor(args[i], catalogue);
         if (replacement != nullptr) {
            saved_.push_back({i, args[i].p.localString});
            args[i].p.localString = replacement;
         }
      }
   }
   ~LocalisedArgs()
   {
      for (const Saved &s : saved_) {
         free(args_[s.index].p.localString);
         args_[s.index].p.localString = s.previous;
      }
   }
   LocalisedArgs(const LocalisedArgs &) = delete;
   LocalisedArgs &operator=(const LocalisedArgs &) = delete;

 private:
   struct Saved {
      int index;
      char *previous;
   };

   static char *ReplacementFor(const MsgFmtArg &arg, bool catalogue)
   {
      // Null means that the argument is rendered as it stands, as for a plain string without an
      // id. An id-tagged string becomes its translation, or its English text when there is none,
      // so the id is not shown to the user.
      if (arg.type == MSGFMT_ARG_STRING8) {
         std::string id;
         const char *english;
         if (!SplitId(arg.v.string8, &id, &english)) {
            return nullptr;
         }
         char *text = LookupCopy(id, english);
         bool button = strncmp(arg.v.string8, kButtonPrefix, sizeof kButtonPrefix - 1) == 0;
         return button ? StripMnemonics(text) : text;
      }
      if (arg.type != MSGFMT_ARG_ERRNO) {
         return nullptr;
      }
      // POSIX error numbers are put into words whether or not there is a catalogue. Errors of
      // other platforms are reworded only with one; otherwise the text stored with the argument is
      // left to speak for itself.
      if (arg.e.platform == MSGFMT_PLATFORM_POSIX) {
         return Locale_Errno2LocalString(arg.e.number);
      }
      if (!catalogue) {
         return nullptr;
      }
      const char *stored = arg.v.string8 != nullptr ? arg.v.string8 : "";
      if (arg.e.platform == 2) {
         return Msg_Format(MSGID(msg.systemErrorWindows) "Error %d (0x%x) [%s]", arg.e.number,
                           static_cast<unsigned int>(arg.e.number), stored);
      }
      return Msg_Format(MSGID(msg.systemError) "Error %d [%s]", arg.e.number, stored);
   }

   MsgFmtArg *args_;
   std::vector<Saved> saved_;
};

/* One message: the translated format over the message's own arguments; a
 * translation that does not fit them falls back to the English format. */
char *RenderMessage(const MsgList *node, bool catalogue)
{
   const char *english = node->format != nullptr ? node->format : "";
   char *format = node->id != nullptr ? LookupCopy(node->id, english)
                                      : Util_SafeStrdup(english);
   LocalisedArgs localised(node->args, node->numArgs, catalogue);

   // The English format is tried only if a different one has just failed. If that fails too, the
   // message cannot be shown at all, and the process ends with the message's id in the panic text.
   char *text = MsgFmt_Asprintf(nullptr, format, node->args, node->numArgs);
   if (text == nullptr && strcmp(format, english) != 0) {
      Log("MSG: the translation of '%s' does not fit its arguments.\n",
          node->id != nullptr ? node->id : "");
      text = MsgFmt_Asprintf(nullptr, english, node->args, node->numArgs);
   }
   if (text == nullptr) {
      Panic_Fatal("%s: cannot render message '%s'\n", "MsgFormatMessages",
                  node->id != nullptr ? node->id : "");
   }
   free(format);
   return text;
}

std::string RenderList(const MsgList *list)
{
   // Asked once, so that all messages of the list are treated alike.
   bool catalogue = HaveCatalogue();
   std::string out;
   for (const MsgList *node = list; node != nullptr; node = node->next) {
      char *text = RenderMessage(node, catalogue);
      size_t length = strlen(text);
      out.append(text, length);
      // Each message ends its own line: "a" and "b\n" together give "a\nb\n". An empty message
      // adds nothing, and an empty list gives an empty text.
      if (length > 0 && text[length - 1] != '\n') {
         out += '\n';
      }
      free(text);
   }
   return out;
}

/* The English rendering of one message (for the log). */
std::string EnglishText(const MsgList *node)
{
   // Goes without the catalogue, so the log stays in English whatever the user's language. Unlike
   // RenderMessage it yields an empty text on failure instead of ending the process.
   char *text = MsgFmt_Asprintf(nullptr, node->format != nullptr ? node->format : "",
                                node->args, node->numArgs);
   std::string out = text != nullptr ? text : "";
   free(text);
   return out;
}

/* The arguments of an English format, from a copy of args (the caller's
 * list stays usable). */
bool CollectArgs(const char *english, va_list args, MsgFmtArg **array, int *count,
                 char **error)
{
   va_list copy;
   va_copy(copy, args);
   bool ok = MsgFmt_GetArgs(english, copy, array, count, error);
   va_end(copy);
   return ok;
}

/* A one-message list of an id-tagged format, its arguments parsed against
 * the English text; a format that cannot be parsed is fatal under caller's
 * name.  A format without an id is kept as literal text. */
MsgList *CreateChecked(const char *caller, const char *format, va_list args)
{
   std::string id;
   const char *english;
   if (!SplitId(format, &id, &english)) {
      return MsgList_VCreate(format, args);
   }
   VERIFY(id.size() < kMaxIdLength);

   // The arguments are read by the English format, which is what the caller's argument list was
   // written for. A translation is later checked against these.
   MsgFmtArg *array = nullptr;
   int count = 0;
   char *error = nullptr;
   if (!CollectArgs(english, args, &array, &count, &error)) {
      Panic_Fatal("%s error: %s\nformat <%s>\n", caller, error, format);
   }
   // Zero-filled, so next is null and the node is a complete list of one. It takes over the
   // argument array, which is therefore not released here.
   MsgList *node = static_cast<MsgList *>(Util_SafeCalloc(1, sizeof *node));
   node->id = Util_SafeStrdup(id.c_str());
   node->format = Util_SafeStrdup(english);
   node->args = array;
   node->numArgs = count;
   return node;
}

/* A title line, one line per message and a closing rule. */
void LogList(const char *name, const char *title, const MsgList *list)
{
   Log("%s:%s%s\n", name, title[0] != '\0' ? " " : "", title);
   MsgList_Log(list);
   Log("%s", kSeparator);
}

/* ---- Answers from the configuration ---- */

bool ConfigBool(const char *key)
{
   // Without a configuration hook each such switch counts as off.
   return gConfig.configGetBool != nullptr && gConfig.configGetBool(false, key);
}

/* The configured answer to the message id; NULL when there is none. */
char *ConfiguredAnswer(const char *msgID)
{
   if (gConfig.configGetString == nullptr) {
      return nullptr;
   }
   // For the message id "msg.example" the key is "answer.msg.example". The caller frees the
   // returned text.
   std::string key = std::string("answer.") + msgID;
   return gConfig.configGetString(nullptr, key.c_str());
}

// The two kinds of answer are told apart because hints treat them differently: a configured answer
// decides the result, a default one only keeps the hint from being shown.
enum Answer { kNotAnswered = 0, kAnsweredByDefault = 1, kAnsweredByConfig = 2 };

Answer IsAnswered(const char *const *buttons, int defaultAnswer, const char *msgID,
                  unsigned int *reply)
{
   if (msgID != nullptr) {
      char *setting = ConfiguredAnswer(msgID);
      if (setting != nullptr) {
         // The comparison ignores case and underscores and uses the buttons' English text, so a
         // setting works in any language: "yes" selects index 0 of the Yes/No list. A setting that
         // matches no button is ignored, and the search goes on with msg.autoAnswer.
         std::string wanted = WithoutUnderscores(setting);
         for (unsigned int i = 0; buttons[i] != nullptr; i++) {
            if (strcasecmp(WithoutUnderscores(EnglishPart(buttons[i])).c_str(),
                           wanted.c_str()) == 0) {
               Log("%s: Using config default '%s' as the answer for '%s'\n", "MsgIsAnswered",
                   setting, msgID);
               free(setting);
               *reply = i;
               return kAnsweredByConfig;
            }
         }
         free(setting);
      }
   }
   // Comes after the setting for the single message, so that a specific answer beats the general
   // one. The reply is written only when there is an answer.
   if (ConfigBool("msg.autoAnswer")) {
      char *button = MsgLocalizeButton(ButtonAt(buttons, defaultAnswer));
      Log("%s: Using builtin default '%s' as the answer for '%s'\n", "MsgIsAnswered", button,
          msgID != nullptr ? msgID : "");
      free(button);
      *reply = static_cast<unsigned int>(defaultAnswer);
      return kAnsweredByDefault;
   }
   return kNotAnswered;
}

/* ---- Posting ---- */

void PostCurrent(MsgSeverity severity, const std::string &id)
{
   // Takes all pending messages, not only the newest one, and does so before any callback runs. A
   // callback that appends or posts a message itself then starts from an empty list.
   MsgList *list = Detach();
   if (list == nullptr) {
      return;
   }
   MsgCallbacks callbacks = CallbacksInForce();
   LogList("Msg_Post", SeverityTitleOf(severity), list);
   // Runs ahead of the checks below, so this callback hears of posts that are answered by the
   // configuration or suppressed.
   if (callbacks.postNotify != nullptr) {
      callbacks.postNotify(severity, list);
   }

   unsigned int reply;
   if (IsAnswered(Msg_ButtonsOK, 0, id.c_str(), &reply) != kNotAnswered) {
      MsgList_Free(list);
      return;
   }
   // Errors are still shown under msg.noOK. Other severities go to the log as a warning, unless
   // msg.noOKnoWarning silences that too.
   if (severity != MSG_ERROR && ConfigBool("msg.noOK")) {
      if (!ConfigBool("msg.noOKnoWarning")) {
         Warning("MSG: %s\n", RenderList(list).c_str());
      }
      MsgList_Free(list);
      return;
   }
   // Both forms are called when both are set. The list is freed only after them, so a callback
   // that wants to keep it has to make a copy.
   if (callbacks.postList != nullptr) {
      callbacks.postList(severity, list);
   }
   if (callbacks.post != nullptr) {
      callbacks.post(severity, id.c_str(), RenderList(list).c_str());
   }
   MsgList_Free(list);
}

/* ---- Hints ---- */

MsgHintResult HintList(bool hintFlag, const MsgList *list)
{
   // The list stays the caller's in all cases. Without one there is nothing to show.
   if (list == nullptr) {
      return MSG_HINT_NOT_SHOWN;
   }
   const char *id = list->id != nullptr ? list->id : "";
   Log("%s: %s\n%s---------------------------------------\n", "MsgHint", id,
       EnglishText(list).c_str());

   unsigned int reply = 0;
   // With hintFlag set the buttons are OK and Cancel, so a configured "cancel" gives index 1 and
   // MSG_HINT_CANCEL. Without it OK is the only button, and a configured answer can only mean to
   // continue.
   Answer answer = IsAnswered(hintFlag ? Msg_ButtonsOKCancel : Msg_ButtonsOK, 0, id, &reply);
   if (answer == kAnsweredByConfig) {
      return reply == 0 ? MSG_HINT_CONTINUE : MSG_HINT_CANCEL;
   }
   if (answer == kAnsweredByDefault) {
      return MSG_HINT_NOT_SHOWN;
   }
   if (ConfigBool("msg.noOK")) {
      Log("%s: Not showing hint %s (%s).\n", "MsgHint", id, "msg.noOK");
      return MSG_HINT_NOT_SHOWN;
   }

   MsgCallbacks callbacks = CallbacksInForce();
   MsgHintResult result = MSG_HINT_NOT_SHOWN;
   if (callbacks.hint != nullptr) {
      result = callbacks.hint(hintFlag, id, RenderList(list).c_str());
   }
   // If both forms are set, both are called and the result of the list form counts.
   if (callbacks.hintList != nullptr) {
      result = callbacks.hintList(hintFlag, list);
   }
   return result;
}

/* ---- Questions ---- */

unsigned int CountButtons(const char *const *buttons)
{
   unsigned int count = 0;
   while (buttons[count] != nullptr && count < MSG_QUESTION_MAX_BUTTONS) {
      count++;
   }
   return count;
}

/* Asks, and once more when the reply is out of range. */
template <typename Ask>
unsigned int AskTwice(unsigned int count, Ask ask)
{
   unsigned int reply = ask();
   if (reply >= count) {
      Log("%s: Invalid reply: %u (max = %u). Reposting question.\n", "MsgQuestion", reply,
          count - 1);
      reply = ask();
   }
   return reply;
}

unsigned int AskCallbacks(const char *const *buttons, int defaultAnswer, const char *id,
                          const MsgList *list)
{
   MsgCallbacks callbacks = CallbacksInForce();
   unsigned int count = CountButtons(buttons);
   // The default stands as the reply when no question callback is set at all.
   unsigned int reply = static_cast<unsigned int>(defaultAnswer);

   if (callbacks.question != nullptr) {
      std::vector<char *> names;
      for (unsigned int i = 0; i < count; i++) {
         // The text callback gets translated labels without mnemonic marks, closed by a null entry
         // like the original list. The labels are copies, freed after the second attempt at the
         // latest. The list callback further down is given the original id-tagged buttons instead.
         names.push_back(MsgLocalizeButton(buttons[i]));
      }
      names.push_back(nullptr);
      std::string text = RenderList(list);
      reply = AskTwice(count, [&] {
         return callbacks.question(names.data(), defaultAnswer, id, text.c_str());
      });
      for (char *name : names) {
         free(name);
      }
   }
   // Asked after the text form, and its reply replaces that one.
   if (callbacks.questionList != nullptr) {
      reply = AskTwice(count,
                       [&] { return callbacks.questionList(buttons, defaultAnswer, list); });
   }
   // With OK and Cancel, count is 2 and only 0 and 1 are valid. A callback that answers 5 twice
   // ends here, and the default answer is used.
   if (reply >= count) {
      Log("%s: Invalid reply: %u (max = %u).  Using default value.\n", "MsgQuestion", reply,
          count - 1);
      reply = static_cast<unsigned int>(defaultAnswer);
   }
   return reply;
}

/* ---- Catalogues ---- */

/* Takes over catalogue (may be NULL) and a copy of locale. */
void InstallCatalogue(void *catalogue, const MsgCatalogueOps *ops, const char *locale)
{
   GlobalLock hold;
   // The old catalogue is freed with the operations it was installed with, so this has to happen
   // before catalogueOps is overwritten. Look-ups copy their text under the same lock, so none can
   // still be reading from it.
   if (gGlobal.catalogue != nullptr) {
      gGlobal.catalogueOps->free(gGlobal.catalogue);
   }
   free(gGlobal.locale);
   gGlobal.catalogue = catalogue;
   gGlobal.catalogueOps = catalogue != nullptr ? ops : nullptr;
   gGlobal.locale = locale != nullptr ? Util_SafeStrdup(locale) : nullptr;
}

/* A size as the number of a unit: no decimals when it lies within 0.01 of a
 * whole number, else one; grouped by the locale's thousands separator. */
char *SizeNumber(double value)
{
   // 1.996 lies within 0.01 of 2 and prints as "2", while 1.5 prints as "1.5". The format is built
   // at run time: for one decimal it becomes "%'.1f", where the apostrophe asks for grouping.
   double nearest = floor(value + 0.5);
   unsigned decimals = fabs(value - nearest) < 0.01 ? 0 : 1;
   char format[16];
   Str_Sprintf(format, sizeof format, "%%'.%uf", decimals);
   return Str_SafeAsprintf(nullptr, format, decimals == 0 ? nearest : value);
}

void PanicPostV(int severity, const char *idFormat, va_list args)
{
   Msg_VPost(static_cast<MsgSeverity>(severity), idFormat, args);
}

/* Let the panic add its own message to the panicking thread's list, post
 * it and notify the front end. */
const bool gPanicHooksSet = [] {
   // Runs during static initialisation, so linking this module is enough to connect it to the
   // panic code. The variable exists only to have its initialiser run.
   PanicHooks hooks = {};
   hooks.msgAppendV = Msg_VAppend;
   hooks.msgHasPending = Msg_Present;
   hooks.msgPanic = Msg_PanicNotify;
   hooks.msgPostV = PanicPostV;
   Panic_SetHooks(&hooks);
   return true;
}();

}  // namespace

extern "C" {

/* ---- Pending messages ---- */

void Msg_VAppend(const char *idFormat, va_list args)
{
   // The message joins the thread's list and is shown to no one until something posts, logs or
   // fetches the list.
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
   // Works on a copy, so the caller keeps its list. The copy is reversed, which makes the head of
   // the given list the newest pending message.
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

// The thread keeps the list. The pointer is good only until the messages are reset, fetched with a
// reset, or posted.
const MsgList *Msg_GetMsgList(void)
{
   MsgThreadState *state = FindThreadState();
   return state != nullptr ? state->head : nullptr;
}

// The caller now owns the list and frees it with MsgList_Free. Null means that nothing was
// pending.
MsgList *Msg_GetMsgListAndReset(void)
{
   return Detach();
}

// The text belongs to the thread's state: it lasts until the same thread calls this again, or
// until its state is dropped. With nothing pending it is an empty string, not null.
const char *Msg_GetMessages(void)
{
   MsgThreadState *state = GetThreadState();
   free(state->messages);
   state->messages = Util_SafeStrdup(RenderList(state->head).c_str());
   return state->messages;
}

const char *Msg_GetMessagesAndReset(void)
{
   MsgThreadState *state = GetThreadState();
   free(state->messagesAndReset);
   // Rendered before the list is detached and freed. The buffer is separate from that of
   // Msg_GetMessages, so a text from there stays valid across this call.
   state->messagesAndReset = Util_SafeStrdup(RenderList(state->head).c_str());
   MsgList_Free(Detach());
   return state->messagesAndReset;
}

char *Msg_FormatList(const MsgList *list)
{
   return Util_SafeStrdup(RenderList(list).c_str());
}

/* ---- Showing messages ---- */

void Msg_VPost(MsgSeverity severity, const char *idFormat, va_list args)
{
   Msg_VAppend(idFormat, args);
   // The id has to be read before PostCurrent detaches the list. It is that of the message just
   // added, though older pending messages are shown along with it.
   PostCurrent(severity, NewestPendingId());
}

void Msg_Post(MsgSeverity severity, const char *idFormat, ...)
{
   va_list args;
   va_start(args, idFormat);
   Msg_VPost(severity, idFormat, args);
   va_end(args);
}

void Msg_PostMsgList(MsgSeverity severity, const MsgList *list)
{
   Msg_AppendMsgList(list);
   // The head of list is the newest message once appended, so its id names the post. A list
   // without an id falls back to the newest pending one.
   PostCurrent(severity, list != nullptr && list->id != nullptr ? list->id
                                                                : NewestPendingId());
}

unsigned int Msg_Question(const char *const *buttons, int defaultAnswer, const char *idFormat,
                          ...)
{
   va_list args;
   va_start(args, idFormat);
   // The question is added behind whatever is pending, so earlier messages appear as its
   // explanation. The list is then detached before the callbacks are asked.
   Msg_VAppend(idFormat, args);
   va_end(args);

   std::string id = NewestPendingId();
   MsgList *list = Detach();
   LogList("Msg_Question", "", list);

   unsigned int reply = 0;
   if (IsAnswered(buttons, defaultAnswer, id.c_str(), &reply) == kNotAnswered) {
      reply = AskCallbacks(buttons, defaultAnswer, id.c_str(), list);
   }
   Log("%s: %s reply=%d\n", "MsgQuestion", id.c_str(), static_cast<int>(reply));
   MsgList_Free(list);
   return reply;
}

MsgHintResult Msg_Hint(bool, bool hintFlag, const char *idFormat, ...)
{
   va_list args;
   va_start(args, idFormat);
   // Builds a list of its own, so pending messages are neither shown nor cleared by a hint.
   MsgList *list = MsgList_VCreate(idFormat, args);
   va_end(args);
   MsgHintResult result = HintList(hintFlag, list);
   MsgList_Free(list);
   return result;
}

MsgHintResult Msg_HintMsgList(bool, bool hintFlag, const MsgList *list)
{
   return HintList(hintFlag, list);
}

int Msg_Progress(int percent, bool cancellable, const char *idFormat, ...)
{
   MsgCallbacks callbacks = CallbacksInForce();
   int result = 0;

   // Without a format only the percentage is reported: the text callback gets an empty text and no
   // id, the list callback no list. If both are set, the second one's result is returned.
   if (idFormat == nullptr) {
      if (callbacks.progress != nullptr) {
         result = callbacks.progress(nullptr, "", percent, cancellable);
      }
      if (callbacks.progressList != nullptr) {
         result = callbacks.progressList(nullptr, percent, cancellable);
      }
      return result;
   }

   va_list args;
   va_start(args, idFormat);
   MsgList *list = CreateChecked("Msg_Progress", idFormat, args);
   va_end(args);
   if (callbacks.progress != nullptr) {
      result = callbacks.progress(list->id, RenderList(list).c_str(), percent, cancellable);
   }
   if (callbacks.progressList != nullptr) {
      result = callbacks.progressList(list, percent, cancellable);
   }
   MsgList_Free(list);
   return result;
}

int Msg_ProgressScaled(int percent, int step, int steps, bool cancellable)
{
   if (steps == 0) {
      return Msg_Progress(percent, cancellable, nullptr);
   }
   // The start and end reports of a single step are swallowed, since they would otherwise look
   // like the start and end of the whole operation.
   if (percent == -1 || percent == 101) {
      return 0;
   }
   // Step 1 of 4 covers 25 to 50, so 50 percent of it is 25 + 50 * 25 / 100 = 37. The upper end is
   // computed like the next step's base, so steps join without a gap in spite of integer division:
   // with three steps the bounds are 0, 33, 66 and 100.
   int base = step * 100 / steps;
   int next = (step * 100 + 100) / steps;
   return Msg_Progress(base + percent * (next - base) / 100, cancellable, nullptr);
}

void *Msg_LazyProgressStart(bool cancellable, const char *idFormat, ...)
{
   MsgCallbacks callbacks = CallbacksInForce();
   // Leaves before the arguments are parsed, so without a callback a lazy progress costs next to
   // nothing and has a null handle.
   if (callbacks.lazyProgressStart == nullptr && callbacks.lazyProgressStartList == nullptr) {
      return nullptr;
   }
   va_list args;
   va_start(args, idFormat);
   MsgList *list = CreateChecked("Msg_LazyProgressStart", idFormat, args);
   va_end(args);

   void *handle = nullptr;
   if (callbacks.lazyProgressStart != nullptr) {
      handle = callbacks.lazyProgressStart(list->id, RenderList(list).c_str(), cancellable);
   }
   if (callbacks.lazyProgressStartList != nullptr) {
      handle = callbacks.lazyProgressStartList(list);
   }
   MsgList_Free(list);
   return handle;
}

int Msg_LazyProgress(void *handle, bool cancellable, int percent, const char *idFormat, ...)
{
   MsgCallbacks callbacks = CallbacksInForce();
   // Only the text form exists for these reports. Without it the format is not looked at.
   if (callbacks.lazyProgress == nullptr) {
      return 0;
   }
   if (idFormat == nullptr) {
      return callbacks.lazyProgress(handle, nullptr, "", cancellable, percent);
   }
   va_list args;
   va_start(args, idFormat);
   MsgList *list = CreateChecked("Msg_LazyProgress", idFormat, args);
   va_end(args);
   int result =
      callbacks.lazyProgress(handle, list->id, RenderList(list).c_str(), cancellable, percent);
   MsgList_Free(list);
   return result;
}

int Msg_LazyProgressEnd(void *handle)
{
   MsgCallbacks callbacks = CallbacksInForce();
   return callbacks.lazyProgressEnd != nullptr ? callbacks.lazyProgressEnd(handle) : 0;
}

void Msg_PanicNotify(void)
{
   // Only the process-wide callback is used; a thread's overrides are not asked. The pointer is
   // copied under the lock and called after the release, so that the front end does not run with
   // the lock held.
   void (*notify)(void);
   {
      GlobalLock hold;
      notify = gGlobal.callbacks.panicNotify;
   }
   if (notify != nullptr) {
      notify();
   }
}

/* ---- Localisation ---- */

void MsgCatalogue_Lock(void)
{
   MXUser_AcquireRecLock(MsgLock());
}

void MsgCatalogue_Unlock(void)
{
   MXUser_ReleaseRecLock(MsgLock());
}

// The pointer can be freed by an installation in another thread as soon as the lock is released,
// so a caller that uses it should hold MsgCatalogue_Lock around both steps.
void *MsgCatalogue_Current(void)
{
   GlobalLock hold;
   return gGlobal.catalogue;
}

void MsgCatalogue_Install(void *catalogue, const MsgCatalogueOps *ops, const char *locale)
{
   InstallCatalogue(catalogue, ops, locale);
}

MsgPreferencePathFn MsgCatalogue_PreferencePath(void)
{
   return gConfig.preferenceGetPathName;
}

// A copy that the caller frees, or null when no locale was installed.
char *Msg_GetLocale(void)
{
   GlobalLock hold;
   return gGlobal.locale != nullptr ? Util_SafeStrdup(gGlobal.locale) : nullptr;
}

// The result is a new string in each case, even for a text without an id, so callers can free it
// without asking which case it was.
char *MsgLocalizeIdString(const char *text)
{
   std::string id;
   const char *english;
   if (!SplitId(text, &id, &english)) {
      return Util_SafeStrdup(text);
   }
   return LookupCopy(id, english);
}

char *Msg_GetString(const char *text)
{
   return text != nullptr ? MsgLocalizeIdString(text) : nullptr;
}

char *MsgLocalizeButton(const char *text)
{
   return StripMnemonics(MsgLocalizeIdString(text));
}

bool Msg_IsAnswered(const char *const *buttons, int defaultAnswer, const char *msgID,
                    unsigned int *reply)
{
   unsigned int answer = 0;
   bool answered = IsAnswered(buttons, defaultAnswer, msgID, &answer) != kNotAnswered;
   // The reply is written only when there is an answer, and a caller interested in the bare fact
   // may pass null.
   if (answered && reply != nullptr) {
      *reply = answer;
   }
   return answered;
}

/*
 * A translated format is rendered only over the arguments the English
 * format collected (type-checked), so a catalogue cannot make the call read
 * what the caller did not pass.  Without a translation the English format
 * is formatted directly.
 */
char *Msg_VFormat(const char *idFormat, va_list args)
{
   const char *english = EnglishOf(idFormat);
   std::string id;
   SplitId(idFormat, &id, &english);
   char *format = LookupCopy(id, english);
   // Covers both a missing translation and one that equals the English text. No arguments need
   // collecting then.
   if (strcmp(format, english) == 0) {
      free(format);
      return Str_SafeVasprintf(nullptr, english, args);
   }

   MsgFmtArg *array = nullptr;
   int count = 0;
   char *error = nullptr;
   // Collecting works on a copy of args, which is what allows the fallback below to read the same
   // arguments once more.
   bool ok = CollectArgs(english, args, &array, &count, &error);
   char *text = ok ? MsgFmt_Asprintf(nullptr, format, array, count) : nullptr;
   MsgFmt_ReleaseArgs(array, count);
   free(error);
   free(format);
   if (text == nullptr) {
      Log("MSG: the translation of '%s' does not fit its arguments.\n", id.c_str());
      return Str_SafeVasprintf(nullptr, english, args);
   }
   return text;
}

char *Msg_Format(const char *idFormat, ...)
{
   va_list args;
   va_start(args, idFormat);
   char *text = Msg_VFormat(idFormat, args);
   va_end(args);
   return text;
}

// Sizes below 1024 are shown in bytes, with separate ids for zero, one and more, as languages
// differ in their plurals. 1536 gives "1.5 KB", and 1048576 is no longer below the first bound and
// gives "1 MB". The caller frees the text.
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
      // The second condition stops at the last row, so that even the largest 64-bit size, which is
      // not below its bound, finds a unit.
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

/* ---- Callbacks and life ---- */

void Msg_SetCallbacks(const MsgCallbacks *callbacks)
{
   GlobalLock hold;
   gGlobal.callbacks = *callbacks;
}

void Msg_GetCallbacks(MsgCallbacks *callbacks)
{
   GlobalLock hold;
   *callbacks = gGlobal.callbacks;
}

// Applies to the calling thread only. Null slots leave the process-wide callbacks in force, so a
// zero-filled table takes all overrides back.
void Msg_SetThreadCallbacks(const MsgCallbacks *callbacks)
{
   GetThreadState()->overrides = *callbacks;
}

void Msg_GetThreadCallbacks(MsgCallbacks *callbacks)
{
   *callbacks = GetThreadState()->overrides;
}

void Msg_ThreadExit(void)
{
   // After Msg_Exit the states have already been freed with their table, and a thread that ends
   // later has nothing left to drop.
   if (__atomic_load_n(&gEnded, __ATOMIC_RELAXED)) {
      return;
   }
   HashTable *table = __atomic_load_n(&gThreadTable, __ATOMIC_ACQUIRE);
   // Checking for a state first avoids adding an empty key for a thread that never had one.
   if (table != nullptr && FindThreadState() != nullptr) {
      /* The old state goes to the table's free function. */
      HashTable_ReplaceOrInsert(table, ThreadKey(), nullptr);
   }
}

void Msg_Exit(void)
{
   // Set before the table is taken away, so that threads ending from now on stay off it. Other
   // threads must have finished with the module: a table pointer they still hold would be freed
   // under them.
   __atomic_store_n(&gEnded, true, __ATOMIC_RELAXED);
   HashTable *table = __atomic_exchange_n(&gThreadTable, nullptr, __ATOMIC_ACQ_REL);
   if (table != nullptr) {
      HashTable_Free(table);
   }
   {
      // The scope closes before the lock itself is destroyed below. It has to exist up to here
      // because removing the catalogue takes it.
      GlobalLock hold;
      InstallCatalogue(nullptr, nullptr, nullptr);
      gGlobal.callbacks = kDefaultCallbacks;
   }
   MXUserRecLock *lock = __atomic_exchange_n(&gMsgLock, nullptr, __ATOMIC_ACQ_REL);
   if (lock != nullptr) {
      MXUser_DestroyRecLock(lock);
   }
}

void Msg_SetConfigHooks(const MsgConfigHooks *hooks)
{
   if (hooks == nullptr) {
      return;
   }
   // A null slot keeps the hook set earlier, so several libraries can each supply their part in
   // separate calls. It also means that a hook can be replaced but not removed this way.
   if (hooks->configGetString != nullptr) {
      gConfig.configGetString = hooks->configGetString;
   }
   if (hooks->configGetBool != nullptr) {
      gConfig.configGetBool = hooks->configGetBool;
   }
   if (hooks->preferenceGetPathName != nullptr) {
      gConfig.preferenceGetPathName = hooks->preferenceGetPathName;
   }
}

}  // extern "C"
