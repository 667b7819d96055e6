/*
 * The message module: how library code talks to the user.
 *
 * Code that fails appends messages to the calling thread's pending list;
 * code that decides to tell the user later posts them, asks a question,
 * shows a hint or reports progress (those calls, the callback table and the
 * message catalogues join this header as they are built).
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

#include "misc/msgList.h"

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

/* Drops the calling thread's state; does nothing after Msg_Exit. */
void Msg_ThreadExit(void);
/* Frees every thread's state and the module's own. */
void Msg_Exit(void);

#ifdef __cplusplus
}
#endif

#endif
