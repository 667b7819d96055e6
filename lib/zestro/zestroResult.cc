/*
 * The Zestro result record: initialising, clearing, merging and the one rule
 * that turns a message list into an error (normalising).
 *
 * Invariant: a normalised result has status 2, code -44 and an errMsg
 * rendered from its whole list before the list's strings were escaped, and
 * every string of its list is valid UTF-8 afterwards, so that it can cross
 * to peers that insist on it.
 */
#include "zestro/zestro.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "text/codeset.h"
#include "text/msgfmt.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "unicode/unicodeBase.h"

namespace {

/*
 * Replaces *text by its escaped form when it is not valid UTF-8.  FALSE
 * when escaping failed, which leaves the field empty.
 */
bool EscapeField(char **text)
{
   if (*text == NULL) {
      return true;
   }
   /* One pass for both: an argument may carry half a megabyte of packet. */
   size_t length;
   if (CodeSet_IsStringValidUtf8Length(*text, &length)) {
      return true;
   }
   char *escaped = Unicode_EscapeBuffer(*text, (ssize_t)length, STRING_ENCODING_UTF8);
   free(*text);
   if (escaped == NULL) {
      *text = Util_SafeStrdup("");
      return false;
   }
   Warning("Msg string was not UTF-8. Escaped: \"%s\"\n", escaped);
   *text = escaped;
   return true;
}

bool IsString8(int32_t type)
{
   return type == MSGFMT_ARG_STRING8 || type == MSGFMT_ARG_ERRNO;
}

}  // namespace

extern "C" {

ZestroResult *Zestro_InitResult(ZestroResult *result)
{
   memset(result, 0, sizeof *result);
   return result;
}

void Zestro_ClearResult(ZestroResult *result)
{
   MsgList_Free(result->msgList);
   result->msgList = NULL;
   if (result->m_status == ZESTRO_STATUS_ERROR) {
      free(result->errMsg);
      result->errMsg = NULL;
   } else if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      free(result->statusMessage);
      result->statusMessage = NULL;
   }
   result->m_status = ZESTRO_STATUS_DONE;
}

void ZestroEscapeMsgList(MsgList *list)
{
   for (MsgList *m = list; m != NULL; m = m->next) {
      if (!EscapeField(&m->id)) {
         Log_Level(LOG_ROUTE(0, LOG_ERROR), "Failed to escape Msg id string.\n");
      }
      if (!EscapeField(&m->format)) {
         Log_Level(LOG_ROUTE(0, LOG_ERROR), "Failed to escape Msg format string (id %s)\n",
                   m->id);
      }
      for (int i = 0; i < m->numArgs; i++) {
         MsgFmtArg *arg = &m->args[i];
         if (IsString8(arg->type) && !EscapeField(&arg->v.string8)) {
            Log_Level(LOG_ROUTE(0, LOG_ERROR), "Failed to escape Msg argument %d (id %s)\n", i,
                      m->id);
         }
      }
   }
}

void Zestro_NormalizeError(ZestroResult *result)
{
   switch (result->m_status) {
   case ZESTRO_STATUS_DONE:
      break;
   case ZESTRO_STATUS_IN_PROGRESS:
      free(result->statusMessage);
      result->statusMessage = NULL;
      break;
   case ZESTRO_STATUS_ERROR:
      free(result->errMsg);
      result->errMsg = NULL;
      break;
   default:
      Panic_Fatal("%s: unknown m_status (%d) in result (%p)!\n", "Zestro_NormalizeError",
                  (int)result->m_status, (void *)result);
   }
   char *text = MsgList_ToString(result->msgList);
   result->errMsg = text != NULL ? text : Util_SafeStrdup("");
   result->m_status = ZESTRO_STATUS_ERROR;
   result->code = ZESTRO_RESULT_CODE_MESSAGE;
   ZestroEscapeMsgList(result->msgList);
}

void Zestro_SetErrorMsg(ZestroResult *result, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   MsgList_VAppend(&result->msgList, format, args);
   va_end(args);
   Zestro_NormalizeError(result);
}

void Zestro_AppendErrorText(ZestroResult *result, const char *text)
{
   MsgList_AppendStr(&result->msgList, text);
   Zestro_NormalizeError(result);
}

void Zestro_PrependMsgList(ZestroResult *result, const MsgList *list)
{
   MsgList *copy = MsgList_Copy(list);
   if (copy != NULL) {
      MsgList *last = copy;
      while (last->next != NULL) {
         last = last->next;
      }
      last->next = result->msgList;
      result->msgList = copy;
   }
   Zestro_NormalizeError(result);
}

void Zestro_MergeResult(ZestroResult *destination, const ZestroResult *source)
{
   switch (source->m_status) {
   case ZESTRO_STATUS_IN_PROGRESS:
      Zestro_ClearResult(destination);
      destination->m_status = ZESTRO_STATUS_IN_PROGRESS;
      destination->msgList = MsgList_Copy(source->msgList);
      destination->code = source->code;
      destination->current = source->current;
      destination->maximum = source->maximum;
      destination->statusMessage = source->statusMessage != NULL
                                      ? Util_SafeStrdup(source->statusMessage)
                                      : NULL;
      break;
   case ZESTRO_STATUS_ERROR:
      Zestro_PrependMsgList(destination, source->msgList);
      break;
   default:
      break;
   }
}

/* This platform keeps no integrity hash of configuration files. */

bool Zestro_ConfigHashMatches(const char *path, Dictionary *dict)
{
   (void)path;
   (void)dict;
   return true;
}

bool Zestro_ConfigHashUpdate(const char *path, uint32_t flags, bool *mustRewrite)
{
   (void)path;
   (void)flags;
   if (mustRewrite != NULL) {
      *mustRewrite = false;
   }
   return true;
}

bool Zestro_CloneConfigCheck(const char *path)
{
   (void)path;
   return true;
}

}  // extern "C"
