/*
 * Message lists: how a failing function explains itself to its caller.
 *
 * Each message keeps its id, its English printf format and its arguments as
 * typed records (MsgFmtArg) rather than rendered text, so that it can be
 * localised and rendered later, in another process if need be.
 *
 * A message text that carries an id starts with MSG_MAGIC, "(", the id, ")"
 * and the English format:
 *    MSGID(dictionary.load.openFailed) "Cannot open file \"%s\": %s.\n"
 * "msg.literal" marks a text that is not to be localised.
 *
 * A MsgList is a pointer to the first node; NULL is the empty list.  Appending
 * puts the new message at the head, so a list runs from the newest message to
 * the oldest, and every walk (render, log, copy) goes in that order.  Whoever
 * holds the list pointer owns every node.  Lists take no lock.
 */
#ifndef MISC_MSGLIST_H
#define MISC_MSGLIST_H

#include <stdarg.h>
#include <stdbool.h>


#ifdef __cplusplus
extern "C" {
#endif

#ifndef MSG_MAGIC
#define MSG_MAGIC "@&!*@*@"
#endif
#define MSG_MAGIC_LEN 7
/* The prefix of a message text with the id msg.<id>. */
#define MSGID(id) MSG_MAGIC "(msg." #id ")"
#define MSG_LITERAL_ID "msg.literal"

#if defined(__GNUC__)
#define MSGLIST_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define MSGLIST_PRINTF(fmt, args)
#endif

/* The argument records of misc/msgfmt.h. */
typedef struct MsgFmtArg MsgFmtArg;

typedef struct MsgList MsgList;
struct MsgList {
   MsgList *next;
   char *id;            /* between the parentheses */
   char *format;        /* after the closing parenthesis */
   MsgFmtArg *args;     /* NULL when there are none */
   int numArgs;
};

/* A NULL list pointer makes these do nothing (the arguments are not read). */
void MsgList_Append(MsgList **list, const char *format, ...) MSGLIST_PRINTF(2, 3);
void MsgList_VAppend(MsgList **list, const char *format, va_list args)
   MSGLIST_PRINTF(2, 0);
/* A text not to be formatted: with an id it keeps the id and the rest as
 * format with no arguments; without one it becomes a "msg.literal" message. */
void MsgList_AppendStr(MsgList **list, const char *text);

MsgList *MsgList_Create(const char *format, ...) MSGLIST_PRINTF(1, 2);
MsgList *MsgList_VCreate(const char *format, va_list args) MSGLIST_PRINTF(1, 0);
MsgList *MsgList_CreateStr(const char *text);

MsgList *MsgList_Copy(const MsgList *list);
void MsgList_Free(MsgList *list);
/* The text after a leading message id ("@&!*@*@(<id>)"): what a reader is
 * shown; text itself when it carries none, NULL for NULL. */
const char *MsgList_StripId(const char *text);
/* Moves every node of other in front of *list's (they count as newer);
 * with a NULL list pointer other is freed. */
void MsgList_AppendMsgList(MsgList **list, MsgList *other);

/* The id of the oldest message (the last node); NULL for an empty list. */
const char *MsgList_GetMsgID(const MsgList *list);
/* All messages rendered with their English formats, newest first, each
 * ending with a line feed; NULL for an empty list.  The caller frees it. */
char *MsgList_ToString(const MsgList *list);
/* One log line "[id] text" per message. */
void MsgList_Log(const MsgList *list);
bool MsgList_Present(const MsgList *list);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* A message list freed with MsgList_Free. */
using OwnedMsgList = Owned<MsgList, MsgList_Free>;

} // namespace norvane
#endif

#endif
