/*
 * Host-guest file copy: the stored message and progress reports of a session.
 */
#include "hgFileCopy/hgFileCopyInt.h"

namespace hgfc {

// Both strings are copied, so the caller may free them at once, and cut to 7167 and 6143 bytes. A
// later message replaces the earlier one, its argument included.
void StoreMessage(Session *s, const char *text, const char *arg)
{
   if (s->flags & HGFC_FLAG_NO_UI) {
      return;
   }
   s->message.assign(text, strnlen(text, kMessageMax - 1));
   s->haveMessage = true;
   s->haveMessageArg = arg != nullptr;
   s->messageArg = arg != nullptr ? std::string(arg, strnlen(arg, kNameMax)) : "";
}

bool ModalUi()
{
   return Config_GetBool(!ProductState_IsProduct(64), "dnd.modalui");
}

/* FALSE when the copy is to be cancelled. */
bool HGFileCopyUpdateProgress(Session *s, const char *text, const char *arg, bool start, bool show)
{
   int percent;
   if (start) {
      percent = -1;
   } else if (s->totalSize == 0) {
      percent = 100;
   } else {
      // With 150 of 400 bytes copied this gives 37; 450 of 400 gives 112, which is cut to 100. A
      // total of zero was taken above, so the division is defined.
      uint64_t p = s->copied * 100 / s->totalSize;
      percent = p > 100 ? 100 : (int)p;
   }
   uint64_t now = Hostinfo_SystemTimerNS() / 1000;
   // A call without text is dropped only within 200 ms of the last report and with nothing
   // changed, so a new percentage goes out at once. An unchanged one is still repeated later,
   // which lets the user's cancel be noticed.
   if (text == nullptr && s->reportedOnce && now - s->lastReportUs <= 200000 &&
       percent == s->lastPercent && show == s->lastShow) {
      return true;
   }
   if (s->progress != nullptr) {
      if (s->progress(percent, arg, s->doneClientData)) {
         return false;
      }
   } else if (ModalUi()) {
      // With an argument, text is itself the format; without one it goes through "%s", so a
      // percent sign in it is harmless.
      int r = arg != nullptr ? Msg_Progress(percent, true, text, arg)
            : text != nullptr ? Msg_Progress(percent, true, MSG_LITERAL, text)
                              : Msg_Progress(percent, true, nullptr);
      if (r != 0) {
         Warning("%s: got cancel\n", "HGFileCopyUpdateProgress");
         return false;
      }
   } else if (start) {
      s->lazy = arg != nullptr ? Msg_LazyProgressStart(show, text, arg)
                               : Msg_LazyProgressStart(show, MSG_LITERAL, text ? text : "");
   } else if (s->lazy != nullptr) {
      // Without a handle from an earlier start call nothing is shown and the copy goes on.
      int r = arg != nullptr ? Msg_LazyProgress(s->lazy, show, percent, text, arg)
                             : Msg_LazyProgress(s->lazy, show, percent, MSG_LITERAL,
                                                text ? text : "");
      if (r != 0) {
         return false;
      }
   }
   // Reached only when nobody cancelled. A start records -1, so the first real percentage always
   // differs from it.
   s->lastReportUs = now;
   s->lastPercent = percent;
   s->lastShow = show;
   s->reportedOnce = true;
   return true;
}

void HGFileCopyEndProgress(Session *s)
{
   if (s->progress != nullptr) {
      return;
   }
   if (ModalUi()) {
      Msg_Progress(101, true, nullptr);
   } else if (s->lazy != nullptr) {
      Msg_LazyProgressEnd(s->lazy);
      // Cleared so that a second call does not end the same handle again.
      s->lazy = nullptr;
   }
}

/* The last component of a CPName (the whole name when it has one). */
std::string LastComponent(const std::string &name)
{
   // Components are separated by NUL bytes, so the search needs the string's size: "dir\0a.txt"
   // gives "a.txt".
   const char *nul = CPNameFindLast(name.data(), name.size(), '\0');
   return nul == nullptr ? name : std::string(nul + 1, name.data() + name.size());
}

std::string Display(const std::string &path)
{
   char *d = HGFileCopyDisplayName(path.c_str());
   std::string out = d;
   free(d);
   return out;
}


}  // namespace hgfc
