/*
 * The result record of every Zestro call, offline or online, and the
 * standard "msg.zestro.*" errors built into it.
 *
 * A result is in one of three states: 0 done, 1 in progress, 2 error.  Its
 * owner (usually whoever calls a completion callback, on its own stack)
 * clears it with Zestro_ClearResult; a callback that wants to keep anything
 * copies it (Zestro_MergeResult).  The record owns msgList, errMsg while the
 * status is 2 and statusMessage while it is 1.  An error is always
 * "normalised": errMsg is rendered from the whole message list and code is
 * ZESTRO_RESULT_CODE_MESSAGE, so appending and normalising again gives a text
 * holding every message.  Any other status value is a broken invariant and
 * stops the process.
 *
 * The result builders take a ZestroResult and normalise it; the list
 * builders only append one message to a MsgList the caller passes.  None of
 * these functions lock: a result belongs to one thread at a time.
 */
#ifndef ZESTRO_ZESTRO_H
#define ZESTRO_ZESTRO_H

#include <stdbool.h>
#include <stdint.h>

#include "text/msgList.h"
#include "dictionary/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZESTRO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZESTRO_PRINTF(fmt, args)
#endif

#define ZESTRO_STATUS_DONE        0u
#define ZESTRO_STATUS_IN_PROGRESS 1u
#define ZESTRO_STATUS_ERROR       2u

/* The tree database's result code "Message": the error is the message list. */
#define ZESTRO_RESULT_CODE_MESSAGE (-44)

typedef struct ZestroResult {
   uint32_t m_status;
   MsgList *msgList;      /* owned; NULL when empty */
   int32_t code;          /* status 1: percent done; status 2: the error code */
   union {
      char *errMsg;       /* status 2: the rendered messages, owned */
      int64_t current;    /* status 1: progress value */
   };
   int64_t maximum;       /* status 1: progress maximum */
   char *statusMessage;   /* status 1: progress text, owned, may be NULL */
} ZestroResult;

/* The completion callback of every Zestro operation.  The result is valid
 * only during the call. */
typedef void (*ZestroCallback)(void *clientData, const ZestroResult *result);
typedef ZestroCallback ZestroCompletionCb;

/* A blob argument, passed by value; the data stays the caller's. */
typedef struct ZestroBlob {
   const void *data;
   uint64_t length;
} ZestroBlob;

/* The first member of every field record: frees the record and what it owns. */
typedef void (*ZestroFieldsDestroyFn)(void *record);

/* ---- The record ---- */

ZestroResult *Zestro_InitResult(ZestroResult *result);
void Zestro_ClearResult(ZestroResult *result);
void Zestro_NormalizeError(ZestroResult *result);
/* format starts with the message marker and the id in parentheses. */
void Zestro_SetErrorMsg(ZestroResult *result, const char *format, ...) ZESTRO_PRINTF(2, 3);
/* A ready text, one message (its id from a leading marker, else literal). */
void Zestro_AppendErrorText(ZestroResult *result, const char *text);
/* A copy of list goes ahead of the result's messages; then normalises. */
void Zestro_PrependMsgList(ZestroResult *result, const MsgList *list);
void Zestro_MergeResult(ZestroResult *destination, const ZestroResult *source);
/* Escapes, in place, every id, format and string argument of the list that
 * is not valid UTF-8. */
void ZestroEscapeMsgList(MsgList *list);

/* ---- Standard errors into a result (normalised) ---- */

void Zestro_ErrorNotImplemented(ZestroResult *result);
void Zestro_ErrorDeviceNotAvailable(ZestroResult *result, const char *device);
void Zestro_ErrorNullClient(ZestroResult *result);
/* A failed tree-database call: its code and the code's text. */
void Zestro_ErrorTransportVmdb(ZestroResult *result, int vmdbCode);

/* ---- Standard errors into a list (not normalised); a NULL name prints as
 * "<null>" ---- */

void Zestro_ErrorNotOnThisPlatform(MsgList **list);
/* Without a list the message goes to the process's pending messages. */
void Zestro_ErrorNotOnThisHwversion(MsgList **list, const char *feature);
void Zestro_ErrorInvalidDeviceLabel(MsgList **list, const char *label);
void Zestro_ErrorAlreadyExists(MsgList **list, const char *device);
void Zestro_ErrorInvalidBackingType(MsgList **list, int32_t type, const char *device);
void Zestro_ErrorInvalidBackingPath(MsgList **list);
void Zestro_ErrorDoesNotExist(MsgList **list, const char *device);
void Zestro_ErrorInvalidPciSlot(MsgList **list, int32_t slot, const char *device);
void Zestro_ErrorInvalidNumaNode(MsgList **list, int32_t node, const char *device);
void Zestro_ErrorHotAddAlreadyExists(MsgList **list, const char *device);
void Zestro_ErrorHotRemoveDoesNotExist(MsgList **list, const char *device);
void Zestro_ErrorMustNotBeInBatch(MsgList **list);
void Zestro_ErrorHotAddOnly(MsgList **list, const char *device);
void Zestro_ErrorInvalidMaxDevices(MsgList **list, int32_t count, const char *device);
void Zestro_ErrorOperationCancelled(MsgList **list);
void Zestro_ErrorInvalidArgument(MsgList **list);
void Zestro_ErrorInvalidVMState(MsgList **list);

/* ---- Configuration integrity hooks: fixed answers on this platform ---- */

/* After a reload: the file matches its recorded hash.  Always TRUE. */
bool Zestro_ConfigHashMatches(const char *path, Dictionary *dict);
/* Before a write: refreshes the hash.  flags is not read here.  Always TRUE;
 * *mustRewrite (optional) FALSE. */
bool Zestro_ConfigHashUpdate(const char *path, uint32_t flags, bool *mustRewrite);
/* After a snapshot clone made a new configuration.  Always TRUE. */
bool Zestro_CloneConfigCheck(const char *path);

#ifdef __cplusplus
}
#endif

#endif
