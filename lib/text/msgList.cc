/*
 * Message lists (see msgList.h).  A node owns its id, its format and its
 * argument array; nothing here fails back to the caller: running out of
 * memory and a format whose arguments cannot be parsed are fatal.
 */
#include "text/msgList.h"

#include "text/msgfmt.h"

#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "core/dynbuf.h"

namespace {

// The parser requires this exact prefix at the start of a text. Subtracting one from sizeof drops
// the terminating zero, so strncmp compares only the visible characters.
constexpr char kIdOpen[] = MSG_MAGIC "(";
constexpr size_t kIdOpenLen = sizeof kIdOpen - 1;

/* TRUE when text carries an id: the magic, "(", and a ")" somewhere after. */
bool SplitId(const char *text, const char **id, size_t *idLength, const char **rest)
{
   if (strncmp(text, kIdOpen, kIdOpenLen) != 0) {
      return false;
   }
   const char *close = strchr(text + kIdOpenLen, ')');
   if (close == nullptr) {
      return false;
   }
   *id = text + kIdOpenLen;
   *idLength = static_cast<size_t>(close - *id);
   *rest = close + 1;
   return true;
}

MsgList *CreateMessage(const char *id, size_t idLength, const char *format)
{
   // Zeroed memory leaves args null and numArgs 0, which is the valid state for a message without
   // arguments and what MsgList_Free tests for.
   MsgList *node = static_cast<MsgList *>(Util_SafeCalloc(1, sizeof *node));
   node->id = Util_SafeStrndup(id, idLength);
   node->format = Util_SafeStrdup(format);
   return node;
}

// New nodes go to the front, so a list runs from the newest message to the oldest.
void Push(MsgList **list, MsgList *node)
{
   node->next = *list;
   *list = node;
}

/* The English rendering; a format that no longer matches its arguments
 * (say, records that came from elsewhere) shows as the bare format. */
char *Render(const MsgList *node, size_t *length)
{
   char *text = MsgFmt_Asprintf(length, node->format, node->args, node->numArgs);
   if (text == nullptr) {
      text = Util_SafeStrdup(node->format);
      *length = strlen(text);
   }
   return text;
}

bool EndsWithNewline(const char *text, size_t length)
{
   // The length test comes first because an empty rendering has no last character to read.
   return length > 0 && text[length - 1] == '\n';
}

}  // namespace

extern "C" {

const char *MsgList_StripId(const char *text)
{
   const char *id = nullptr;
   size_t idLength = 0;
   // Preset to the input, because SplitId leaves it alone when there is no id; null therefore
   // comes back as null.
   const char *rest = text;
   if (text != nullptr) {
      SplitId(text, &id, &idLength, &rest);
   }
   return rest;
}

void MsgList_VAppend(MsgList **list, const char *format, va_list args)
{
   const char *id;
   const char *english;
   size_t idLength;

   if (!SplitId(format, &id, &idLength, &english)) {
      // Text without an id becomes the argument of a "%s" message, so percent signs in it are
      // printed as they are and args is not read. The new format carries an id, so the nested call
      // does not come back here.
      MsgList_Append(list, MSG_MAGIC "(" MSG_LITERAL_ID ")%s", format);
      return;
   }
   if (list == nullptr) {
      return;
   }

   MsgList *node = CreateMessage(id, idLength, english);
   char *error = nullptr;
   if (!MsgFmt_GetArgs(english, args, &node->args, &node->numArgs, &error)) {
      Panic_Fatal("%s error: %s\nformat <%s>\n", "MsgList_VAppend", error, format);
   }
   Push(list, node);
}

void MsgList_Append(MsgList **list, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   MsgList_VAppend(list, format, args);
   va_end(args);
}

// Text with an id is stored as a format with no arguments. A null list discards the message before
// text is examined.
void MsgList_AppendStr(MsgList **list, const char *text)
{
   const char *id;
   const char *english;
   size_t idLength;

   if (list == nullptr) {
      return;
   }
   if (!SplitId(text, &id, &idLength, &english)) {
      MsgList_Append(list, MSG_MAGIC "(" MSG_LITERAL_ID ")%s", text);
      return;
   }
   Push(list, CreateMessage(id, idLength, english));
}

MsgList *MsgList_VCreate(const char *format, va_list args)
{
   MsgList *list = nullptr;
   MsgList_VAppend(&list, format, args);
   return list;
}

MsgList *MsgList_Create(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   MsgList *list = MsgList_VCreate(format, args);
   va_end(args);
   return list;
}

MsgList *MsgList_CreateStr(const char *text)
{
   MsgList *list = nullptr;
   MsgList_AppendStr(&list, text);
   return list;
}

MsgList *MsgList_Copy(const MsgList *list)
{
   MsgList *copy = nullptr;
   // Writing through the address of the last link keeps the source order; Push would reverse it.
   MsgList **tail = &copy;

   for (const MsgList *node = list; node != nullptr; node = node->next) {
      MsgList *dup = static_cast<MsgList *>(Util_SafeCalloc(1, sizeof *dup));
      dup->id = Util_SafeStrdup(node->id);
      dup->format = Util_SafeStrdup(node->format);
      // A null result from MsgFmt_CopyArgs is treated as lack of memory, so it is called only when
      // there are arguments to copy.
      if (node->numArgs > 0) {
         dup->args = MsgFmt_CopyArgs(node->args, node->numArgs);
         if (dup->args == nullptr) {
            Util_PanicOutOfMemory();
         }
         dup->numArgs = node->numArgs;
      }
      *tail = dup;
      tail = &dup->next;
   }
   return copy;
}

void MsgList_Free(MsgList *list)
{
   while (list != nullptr) {
      // The link must be read before the node holding it is freed.
      MsgList *next = list->next;
      free(list->id);
      free(list->format);
      if (list->args != nullptr) {
         MsgFmt_ReleaseArgs(list->args, list->numArgs);
      }
      free(list);
      list = next;
   }
}

// Takes ownership of other, freeing it when there is no list to join. Its messages count as newer:
// list 2, 1 and other 4, 3 become 4, 3, 2, 1.
void MsgList_AppendMsgList(MsgList **list, MsgList *other)
{
   if (list == nullptr) {
      MsgList_Free(other);
      return;
   }
   if (other == nullptr) {
      return;
   }
   MsgList *last = other;
   while (last->next != nullptr) {
      last = last->next;
   }
   last->next = *list;
   *list = other;
}

// Walks to the tail, so the id is that of the oldest message. The string still belongs to the list
// and dies with it.
const char *MsgList_GetMsgID(const MsgList *list)
{
   if (list == nullptr) {
      return nullptr;
   }
   while (list->next != nullptr) {
      list = list->next;
   }
   return list->id;
}

char *MsgList_ToString(const MsgList *list)
{
   if (list == nullptr) {
      return nullptr;
   }

   if (list->next == nullptr) {
      /* One message (a reply carrying a guest file's packet is one of
       * several hundred kilobytes): its text is the answer, not copied. */
      size_t length = 0;
      char *text = Render(list, &length);
      if (!EndsWithNewline(text, length)) {
         // Two extra bytes hold the newline and the terminator: a text of length 5 grows to 7
         // bytes, with the newline at index 5 and zero at 6.
         text = static_cast<char *>(Util_SafeRealloc(text, length + 2));
         text[length] = '\n';
         text[length + 1] = '\0';
      }
      return text;
   }
   DynBuf out;
   DynBuf_Init(&out);
   for (const MsgList *node = list; node != nullptr; node = node->next) {
      size_t length = 0;
      char *text = Render(node, &length);
      DynBuf_SafeAppend(&out, text, length);
      if (!EndsWithNewline(text, length)) {
         DynBuf_SafeAppend(&out, "\n", 1);
      }
      free(text);
   }
   return DynBuf_GetString(&out);
}

// Logs one entry per message, newest first, adding a newline only where the rendering lacks one.
void MsgList_Log(const MsgList *list)
{
   for (const MsgList *node = list; node != nullptr; node = node->next) {
      size_t length = 0;
      char *text = Render(node, &length);
      Log("[%s] %s%s", node->id, text, EndsWithNewline(text, length) ? "" : "\n");
      free(text);
   }
}

bool MsgList_Present(const MsgList *list)
{
   return list != nullptr;
}

}  // extern "C"
