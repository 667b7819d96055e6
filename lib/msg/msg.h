/*
 * The message module: how library code talks to the user.
 *
 * Code that fails appends messages to the calling thread's pending list;
 * code that decides to tell the user later posts them, asks a question,
 * shows a hint or reports progress.  What the user sees is decided by a
 * table of callbacks a front end may install (process-wide, with per-thread
 * overrides); without one, built-in defaults print to the standard streams
 * or answer with the default button.  Settings "answer.<id>",
 * "msg.autoAnswer", "msg.noOK" and "msg.noOKnoWarning" let the configuration
 * answer questions and silence notices.
 *
 * Before a message is shown its id is looked up in the message catalogue of
 * the user's language: "<dir>/messages/<locale>/<name>.xlmq", a file in the
 * configuration text format (UTF-8 by default) whose entry names are message
 * ids and whose values are translated formats.  A translated format is only
 * ever rendered over the arguments the English format collected, so a
 * catalogue can never make a message read an argument it lacks; a
 * translation that does not fit its arguments yields the English text.
 *
 * Callbacks run with "msgLock" released.  Texts handed to callbacks live
 * only for the call.
 *
 * Pending messages are kept per thread, oldest first: unlike a MsgList built
 * by MsgList_Append, the list Msg_GetMsgList hands out runs in time order.
 * A thread's state lives from its first message call until Msg_ThreadExit,
 * the thread's end, or Msg_Exit; after Msg_Exit any call but Msg_ThreadExit
 * starts the module again.
 */
#ifndef USER_MSG_H
#define USER_MSG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "text/msgList.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MSG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define MSG_PRINTF(fmt, args)
#endif

/* Append one message at the end of the thread's pending list (the id rules
 * of MsgList_Append; a format without an id is kept as literal text). */
void Msg_Append(const char *idFormat, ...) MSG_PRINTF(1, 2);
void Msg_VAppend(const char *idFormat, va_list args) MSG_PRINTF(1, 0);
/* A text not to be formatted (MsgList_AppendStr rules). */
void Msg_AppendStr(const char *text);
/* Copies of every message of list, oldest first, so that the pending list
 * stays in time order. */
void Msg_AppendMsgList(const MsgList *list);

bool Msg_Present(void);
/* Drops the pending messages; with log set they are logged first. */
void Msg_Reset(bool log);
/* Logs the pending messages, one line each, and drops them. */
void Msg_LogAndReset(void);

/* The pending list, oldest first, still owned by the thread's state. */
const MsgList *Msg_GetMsgList(void);
/* The pending list, oldest first, detached: the caller owns it. */
MsgList *Msg_GetMsgListAndReset(void);

/*
 * Formatting in the user's language: the translation of an id-tagged
 * format (its English text while no catalogue is loaded) over the
 * arguments; a new text the caller frees.  The format must carry an id.
 */
char *Msg_VFormat(const char *idFormat, va_list args) MSG_PRINTF(1, 0);
char *Msg_Format(const char *idFormat, ...) MSG_PRINTF(1, 2);
/* "0 bytes", "1 byte", "1023 bytes", "1.5 KB", "1024 KB", "1 GB", ... */
char *Msg_FormatSizeInBytes(uint64_t size);

/* ---- Showing messages ---- */

typedef enum MsgSeverity {
   MSG_INFO = 0,
   MSG_INFO_TIMEOUT = 1,
   MSG_WARNING = 2,
   MSG_ERROR = 3,              /* never silenced by "msg.noOK" */
   MSG_CONFIG_EDITOR = 4,
   MSG_HOME_PAGE_INFO = 8,
} MsgSeverity;

typedef enum MsgHintResult {
   MSG_HINT_CONTINUE = 0,      /* the user went on (first button) */
   MSG_HINT_CANCEL = 1,        /* the user cancelled (second button) */
   MSG_HINT_NOT_SHOWN = 2,
} MsgHintResult;

/* An id-tagged button text; "_" marks the mnemonic, "__" shows one "_". */
#define MSG_BUTTON(id) MSG_MAGIC "(button." #id ")"

/* NULL-terminated button lists.  Posts are answered as if with OK; hints
 * with OK, or OK and Cancel when their hint flag is set. */
extern const char *const Msg_ButtonsOK[];
extern const char *const Msg_ButtonsOKCancel[];
extern const char *const Msg_ButtonsRetryCancel[];
extern const char *const Msg_ButtonsRetryAbort[];
extern const char *const Msg_ButtonsYesNo[];

/* At most this many buttons are offered to a question callback. */
#define MSG_QUESTION_MAX_BUTTONS 9

/*
 * The callbacks.  "message" is the rendering in the user's language, "list"
 * the messages themselves (both valid only during the call).  A NULL slot
 * is skipped; a thread's non-NULL slots replace the process-wide ones,
 * except panicNotify, which is always the process-wide one.
 */
typedef struct MsgCallbacks {
   void (*post)(MsgSeverity severity, const char *msgID, const char *message);
   unsigned int (*question)(const char *const *names, int defaultAnswer, const char *msgID,
                            const char *message);
   int (*progress)(const char *msgID, const char *message, int percent, bool cancelButton);
   MsgHintResult (*hint)(bool hintFlag, const char *msgID, const char *message);
   void *(*lazyProgressStart)(const char *msgID, const char *message, bool allowCancel);
   int (*lazyProgress)(void *handle, const char *msgID, const char *message,
                       bool allowCancel, int percent);
   int (*lazyProgressEnd)(void *handle);
   void (*postList)(MsgSeverity severity, const MsgList *messages);
   unsigned int (*questionList)(const char *const *names, int defaultAnswer,
                                const MsgList *messages);
   int (*progressList)(const MsgList *messages, int percent, bool cancelButton);
   MsgHintResult (*hintList)(bool hintFlag, const MsgList *messages);
   void *(*lazyProgressStartList)(const MsgList *messages);
   void (*panicNotify)(void);
   void (*postNotify)(MsgSeverity severity, const MsgList *messages);
} MsgCallbacks;

/* Appends the message and shows every pending message of the thread. */
void Msg_Post(MsgSeverity severity, const char *idFormat, ...) MSG_PRINTF(2, 3);
void Msg_VPost(MsgSeverity severity, const char *idFormat, va_list args) MSG_PRINTF(2, 0);
/* Appends copies of list and shows every pending message with the id of the
 * list's newest message (of the newest pending one when list is empty; with
 * nothing pending nothing is shown). */
void Msg_PostMsgList(MsgSeverity severity, const MsgList *list);

/* Asks with the NULL-terminated id-tagged buttons; the chosen index. */
unsigned int Msg_Question(const char *const *buttons, int defaultAnswer, const char *idFormat,
                          ...) MSG_PRINTF(3, 4);
/* The first argument is not used. */
MsgHintResult Msg_Hint(bool ignored, bool hintFlag, const char *idFormat, ...)
   MSG_PRINTF(3, 4);
MsgHintResult Msg_HintMsgList(bool ignored, bool hintFlag, const MsgList *list);

/* Percent -1 starts a report, 0-100 update it, 101 ends it; idFormat may
 * be NULL (no text).  The callbacks' result. */
int Msg_Progress(int percent, bool cancellable, const char *idFormat, ...) MSG_PRINTF(3, 4);
/* Reports percent of sub-step step out of steps as the overall percent. */
int Msg_ProgressScaled(int percent, int step, int steps, bool cancellable);
/* NULL when neither lazyProgressStart nor lazyProgressStartList is set. */
void *Msg_LazyProgressStart(bool cancellable, const char *idFormat, ...) MSG_PRINTF(2, 3);
int Msg_LazyProgress(void *handle, bool cancellable, int percent, const char *idFormat, ...)
   MSG_PRINTF(4, 5);
int Msg_LazyProgressEnd(void *handle);
/* Calls the process-wide panicNotify when set (the panic path). */
void Msg_PanicNotify(void);

/*
 * The rendered pending messages (oldest first, each ending with a line
 * feed).  The text belongs to the calling thread's state and is overwritten
 * by that thread's next call of the same function.
 */
const char *Msg_GetMessages(void);
const char *Msg_GetMessagesAndReset(void);
/* A new text of list's messages (in list order) in the user's language. */
char *Msg_FormatList(const MsgList *list);

/* ---- Localisation ---- */

/* Loading a catalogue: user/msgCatalogue.h. */
/* A copy of the locale of the catalogue (NULL when none). */
char *Msg_GetLocale(void);
/* New texts: the translation of an id-tagged text (its English text when
 * the catalogue has none); Msg_GetString copies a text without an id and
 * keeps NULL; MsgLocalizeButton also removes the mnemonic marks. */
char *MsgLocalizeIdString(const char *text);
char *Msg_GetString(const char *text);
char *MsgLocalizeButton(const char *text);
/* TRUE when the configuration answers the question ("answer.<id>", or
 * "msg.autoAnswer" with the default); *reply gets the index. */
bool Msg_IsAnswered(const char *const *buttons, int defaultAnswer, const char *msgID,
                    unsigned int *reply);

/* ---- Callbacks and life ---- */

/* Copy all 14 process-wide slots in or out. */
void Msg_SetCallbacks(const MsgCallbacks *callbacks);
void Msg_GetCallbacks(MsgCallbacks *callbacks);
/* The same for the calling thread's overrides. */
void Msg_SetThreadCallbacks(const MsgCallbacks *callbacks);
void Msg_GetThreadCallbacks(MsgCallbacks *callbacks);

/*
 * The process configuration ("answer.<id>", "msg.noOK", ...) and the
 * preference store ("libdir") sit above this module: their libraries fill
 * these in when they are loaded.  An unset slot answers the default (texts
 * as a new copy).  Keys are plain, not formats.
 */
typedef struct MsgConfigHooks {
   char *(*configGetString)(const char *defaultValue, const char *key);
   bool (*configGetBool)(bool defaultValue, const char *key);
   char *(*preferenceGetPathName)(const char *defaultValue, const char *key);
} MsgConfigHooks;

/* Sets the non-NULL slots of hooks. */
void Msg_SetConfigHooks(const MsgConfigHooks *hooks);

/* Drops the calling thread's state; does nothing after Msg_Exit. */
void Msg_ThreadExit(void);
/* Frees every thread's state, the catalogue, the locale and the module's
 * own state; the next call starts over with the default callbacks. */
void Msg_Exit(void);

#ifdef __cplusplus
}
#endif

#endif
