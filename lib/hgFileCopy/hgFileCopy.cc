/*
 * Host-guest file copy sessions (see hgFileCopy.h): the entry points and the
 * attribute overrides.  The session record is in hgFileCopyInt.h; the work
 * list and its driver, the end of a copy with its clean-up, progress, the
 * replace question and the steps of each direction are in the other
 * hgFileCopy*.cc files.
 *
 * Control flow: every step either sends one request (its reply function
 * continues), asks the replace question, ends the copy, or returns
 * FLOW_AGAIN so that the driver loop takes the next entry.  After
 * HGFileCopyFinish or a send the session may be gone: callers return
 * without touching it.
 *
 * Host side of guest-to-host copies: every host item lies below hostRoot
 * (the destination's directory, trusted).  Paths below it are walked one
 * component at a time with O_NOFOLLOW, and items are created, replaced and
 * removed relative to their parent's descriptor, so a link that a guest
 * plants is never followed.  A file is written to a temporary in its
 * directory and renamed over its name when complete.
 */
#include "hgFileCopy/hgFileCopyInt.h"

using namespace hgfc;

extern "C" {

// Merges a caller's override into attr in place. Each attribute in the table ends in one of three
// ways: forced (value copied, valid bit set), kept (value and valid bit as they were) or neither
// (valid bit cleared). With mask 0x20001 the creation time is forced, the write time stays as attr
// had it, and the other eight lose their valid bits. The table has no row for type or size, so the
// loop leaves those alone.
void HGFileCopyApplyAttrOverride(const HGFileCopyAttrOverride *o, SharefsAttr *attr)
{
   /* Force bit, keep bit, valid bit. */
   struct Pair {
      // Tested before the keep bit, so a mask holding both for one attribute forces it.
      uint32_t bit;
      // Counts only while the force bit is clear.
      uint32_t keep;
      uint64_t valid;
   };
   // HGFC_OVERRIDE_DEFAULT_MASK is the sum of the ten keep bits, 0xF0000 for the times and
   // 0x7E00000 for the rest. It has no force bit and no 0x10, so with it attr comes out unchanged.
   const Pair pairs[] = {
      {0x1, 0x10000, SHAREFS_ATTR_VALID_CREATE_TIME},
      {0x2, 0x20000, SHAREFS_ATTR_VALID_WRITE_TIME},
      {0x4, 0x40000, SHAREFS_ATTR_VALID_ACCESS_TIME},
      {0x8, 0x80000, SHAREFS_ATTR_VALID_CHANGE_TIME},
      {0x40, 0x200000, SHAREFS_ATTR_VALID_OWNER_PERMS},
      {0x80, 0x400000, SHAREFS_ATTR_VALID_GROUP_PERMS},
      {0x100, 0x800000, SHAREFS_ATTR_VALID_OTHER_PERMS},
      {0x200, 0x1000000, SHAREFS_ATTR_VALID_SPECIAL_PERMS},
      {0x400, 0x2000000, SHAREFS_ATTR_VALID_USERID},
      {0x800, 0x4000000, SHAREFS_ATTR_VALID_GROUPID},
   };
   for (const Pair &p : pairs) {
      if (o->mask & p.bit) {
         // The fields differ in width (64-bit times, 8-bit permissions, 32-bit ids), so each is
         // assigned by its own case. A new row in pairs needs a case here as well, or its valid
         // bit would be set over a value that was never copied.
         switch (p.bit) {
         case 0x1: attr->creationTime = o->creationTime; break;
         case 0x2: attr->writeTime = o->writeTime; break;
         case 0x4: attr->accessTime = o->accessTime; break;
         case 0x8: attr->attrChangeTime = o->attrChangeTime; break;
         case 0x40: attr->ownerPerms = o->ownerPerms; break;
         case 0x80: attr->groupPerms = o->groupPerms; break;
         case 0x100: attr->otherPerms = o->otherPerms; break;
         case 0x200: attr->specialPerms = o->specialPerms; break;
         case 0x400: attr->userId = o->userId; break;
         case 0x800: attr->groupId = o->groupId; break;
         }
         attr->mask |= p.valid;
      } else if ((o->mask & p.keep) == 0) {
         // The old value stays in the struct but no longer counts. A mask of 0 does this to all
         // ten attributes.
         attr->mask &= ~p.valid;
      }
   }
   // Runs after the table so that the read-only switch works on the permissions the loop left,
   // whether forced, kept or made invalid.
   if (o->mask & 0x10) {
      // Pairs a switch bit with the bit it sets in attr->flags: switches 0x22 give flags 0x5. Bits
      // are only added, so a clear switch leaves a flag that attr already had.
      const struct { uint32_t sw; uint64_t flag; } flags[] = {
         {0x2, 0x1}, {0x4, 0x2}, {0x20, 0x4},
      };
      for (const auto &f : flags) {
         if (o->switches & f.sw) {
            attr->flags |= f.flag;
            attr->mask |= SHAREFS_ATTR_VALID_FLAGS;
         }
      }
      if (o->switches & 0x1) {
         if (attr->mask & SHAREFS_ATTR_VALID_OWNER_PERMS) {
            // Takes away the owner's write bit, adds read and leaves execute: 7 becomes 5, 2
            // becomes 4.
            attr->ownerPerms = (uint8_t)((attr->ownerPerms & ~2) | 4);
         } else {
            // There are no valid permissions to adjust, perhaps because the loop has just cleared
            // the bit, so plain read replaces whatever the field held.
            attr->ownerPerms = 4;
            attr->mask |= SHAREFS_ATTR_VALID_OWNER_PERMS;
         }
      }
   }
}

// Asks and answers before it returns: answerFunc runs from inside this call, which
// HGFileCopyGetFileFromGuestEntry expects and handles through s->asking. Neither the context nor
// the session is used after answerFunc, because HGFileCopyOverwriteAnswerCB frees the context and
// may carry the copy on.
void HGFileCopyDefaultOverwriteQuestion(const char *displayName, void *completionClientData,
                                        HGFileCopyAnswerFunc answerFunc, void *answerContext)
{
   (void)completionClientData;
   AnswerContext *ctx = (AnswerContext *)answerContext;
   Session *s = ctx->session;
   // Read before the first progress call so that the second one can pass the earlier value back
   // once the question is answered.
   bool wasShown = s->lastShow;
   bool ui = (s->flags & HGFC_FLAG_NO_UI) == 0;
   if (ui) {
      HGFileCopyUpdateProgress(s, nullptr, nullptr, false, false);
   }
   unsigned int answer;
   const char *text = MSGTXT(msg.HGFileCopy.overwriteQuestion2)
      "An item named \"%s\" already exists in this location. Do you want to replace it with "
      "the one from this virtual machine?";
   if (displayName != nullptr) {
      answer = Msg_Question(kQuestionButtons, 0, text, displayName);
   } else {
      answer = Msg_Question(kQuestionButtons, 0, MSG_LITERAL, text);
   }
   if (ui) {
      HGFileCopyUpdateProgress(s, nullptr, nullptr, false, wasShown);
   }
   // The known answers are 0 to 3. Anything above that is taken as a stop, the choice that
   // replaces nothing and ends the copy.
   if (answer > HGFC_ANSWER_STOP) {
      Warning("%s: Msg_Question got unknown answer.\n", "HGFileCopyDefaultOverwriteQuestion");
      answer = HGFC_ANSWER_STOP;
   }
   answerFunc(answer, answerContext);
}

void HGFileCopy_SendFile(const char *hostPath, const char *guestPath, HGFileCopySendFunc send,
                         void *sendClientData, HGFileCopyDoneFunc done, void *doneClientData,
                         uint32_t flags)
{
   HGFileCopySendFileImpl(KIND_SEND, hostPath, guestPath, send, sendClientData, done,
                          doneClientData, flags, nullptr);
}

void HGFileCopy_SendFileEx(const char *hostPath, const char *guestPath,
                           HGFileCopySendFunc send, void *sendClientData,
                           HGFileCopyDoneFunc done, void *doneClientData, uint32_t flags,
                           const HGFileCopyAttrOverride *override)
{
   HGFileCopySendFileImpl(KIND_SEND_EX, hostPath, guestPath, send, sendClientData, done,
                          doneClientData, flags, override);
}

void HGFileCopy_GetFile(const char *hostPath, const char *guestPath, HGFileCopySendFunc send,
                        void *sendClientData, HGFileCopyDoneFunc done, void *doneClientData,
                        uint32_t flags)
{
   HGFileCopyGetFileImpl(KIND_GET, hostPath, guestPath, send, sendClientData, done, doneClientData,
               flags, nullptr);
}

// The kind, not the pointer, decides later whether the override is applied:
// HGFileCopyFinishedGetFileAttrCB tests for KIND_GET_EX.
void HGFileCopy_GetFileEx(const char *hostPath, const char *guestPath,
                          HGFileCopySendFunc send, void *sendClientData,
                          HGFileCopyDoneFunc done, void *doneClientData, uint32_t flags,
                          const HGFileCopyAttrOverride *override)
{
   HGFileCopyGetFileImpl(KIND_GET_EX, hostPath, guestPath, send, sendClientData, done,
                         doneClientData, flags, override);
}

// Walks the host paths and the guest names in step and hands each pair to AddHostItem. The driver
// is started only when the host list is used up, so a bad name in the last pair ends the copy
// before the driver has taken up the first. On a nonzero result the copy has already been ended
// through HGFileCopyFinish.
uint32_t HGFileCopy_SendFiles(const char *hostList, size_t hostListSize, const char *guestList,
                              size_t guestListSize, const char *guestDirectory,
                              size_t guestDirectorySize, HGFileCopySendFunc send,
                              void *sendClientData, HGFileCopyDoneFunc done,
                              void *doneClientData, uint32_t flags,
                              HGFileCopyProgressFunc progress)
{
   const char *fn = "HGFileCopy_SendFiles";
   Session *s = HGFileCopyNewSession(KIND_SEND, flags, send, sendClientData, done, doneClientData,
                           nullptr);
   s->progress = progress;
   if ((flags & HGFC_FLAG_NO_UI) == 0) {
      HGFileCopyUpdateProgress(s, MSGTXT(msg.HGFileCopy.preparewrite)
                     "Preparing to copy files to virtual machine", nullptr, true, true);
   }
   // HGFileCopyFinish may free the session, so a call of this must be the last thing done; each
   // use returns its result at once.
   auto fail = [&](uint32_t status) {
      HGFileCopyFinish(s, status);
      return status;
   };
   // The list counts up to its last NUL, and bytes after that are ignored. For "a", NUL, "b", NUL
   // the end is the second NUL, so the last path runs up to it. Without any NUL the range is
   // empty.
   const char *hostEnd = CPNameFindLast(hostList, hostListSize, '\0');
   char *guestCopy;
   size_t guestCopySize;
   SharefsNameToFormC(guestList, guestListSize, &guestCopy, &guestCopySize);
   // gp and gLast point into this string, so it must stay unchanged until the loop is done.
   std::string guests(guestCopy, guestCopySize);
   free(guestCopy);
   const char *gEnd = CPNameFindLast(guests.data(), guests.size(), '\0');
   const char *hp = hostList;
   const char *hEnd = hostEnd != nullptr ? hostEnd : hostList;
   const char *gp = guests.data();
   const char *gLast = gEnd != nullptr ? gEnd : guests.data();
   for (;;) {
      const char *hNext;
      int hl = CPName_GetComponent(hp, hEnd, &hNext);
      if (hl < 0) {
         Log("%s: CPName error %d on local file list\n", fn, hl);
         return fail(SHAREFS_INVALID_NAME);
      }
      // The host list sets the number of pairs; guest names left over are not read.
      if (hl == 0) {
         Start(s, STEP_DRIVER);
         return 0;
      }
      const char *gNext;
      int gl = CPName_GetComponent(gp, gLast, &gNext);
      // Zero is an error here, unlike for the host list: a host path without a matching guest name
      // has no destination.
      if (gl <= 0) {
         Log("%s: error: CPName error %d on remote file list\n", fn, gl);
         return fail(SHAREFS_INVALID_NAME);
      }
      std::string host(hp, (size_t)hl);
      std::string rel(gp, (size_t)gl);
      hp = hNext;
      gp = gNext;
      uint32_t type;
      uint32_t r = HGFileCopyGetLocalFileType(host.c_str(), &type);
      if (r != 0) {
         Log("%s: Cannot determine %s file type\n", fn, host.c_str());
         StoreMessage(s, MSGTXT(msg.HGFileCopy.noGetType)
                      "Cannot determine local file type. You might not have permission to "
                      "perform the operation.\nCanceling the file copy operation.\n");
         return fail(r);
      }
      if (guestDirectorySize > kNameMax) {
         Log("%s: Error, cannot convert %s to CPName\n", fn, rel.c_str());
         return fail(SHAREFS_INVALID_NAME);
      }
      std::string dir(guestDirectory, guestDirectorySize);
      // Leaves one NUL at the end, so that the name can be appended as the next component.
      // "drive", NUL, "c" gains one, and the same text with two NULs at its end loses one.
      if (dir.empty() || dir.back() != '\0') {
         dir.push_back('\0');
      } else {
         while (dir.size() > 1 && dir[dir.size() - 2] == '\0') {
            dir.pop_back();
         }
         if (dir.size() == 1) {
            dir.clear();
         }
      }
      char buffer[CPNAME_BUFFER_SIZE];
      // Only the room that the directory leaves is offered, so that the joined name stays within
      // CPNAME_BUFFER_SIZE. A directory of 100 bytes, its NUL included, leaves 6044.
      int len = CPName_FromPosixPathRelative(rel.c_str(), CPNAME_BUFFER_SIZE - dir.size(),
                                             buffer);
      if (len < 0) {
         Log("%s: Error, cannot convert %s to CPName\n", fn, rel.c_str());
         return fail(SHAREFS_INVALID_NAME);
      }
      std::string guest = dir + std::string(buffer, (size_t)len);
      r = AddHostItem(s, fn, host, guest, type, true);
      if (r != 0) {
         return fail(r);
      }
   }
}

// Starts a copy of several guest items into one host directory. The names are only stored here;
// STEP_NEXT_REMOTE looks them up one by one, and the driver gets the collected entries after the
// last. Nothing is returned, so failures reach the caller through done, possibly before this
// function returns.
void HGFileCopy_GetFiles(const char *stagingDirectory, DynArray *guestNames,
                         HGFileCopySendFunc send, void *sendClientData,
                         HGFileCopyDoneFunc done, void *doneClientData, uint32_t flags,
                         HGFileCopyProgressFunc progress, HGFileCopyQuestionFunc question)
{
   const char *fn = "HGFileCopy_GetFiles";
   Session *s = HGFileCopyNewSession(KIND_GET, flags, send, sendClientData, done, doneClientData,
                           nullptr);
   s->progress = progress;
   if (question != nullptr) {
      s->question = question;
   }
   /* The items' data is ours from here on, whatever happens. */
   uint32_t count = guestNames != nullptr ? DynArray_Count(guestNames) : 0;
   // Copies the DynBuf records but not their bytes. This comes before the first check that can
   // fail, so that HGFileCopyFreeFileLists destroys the data on the early exits too.
   for (uint32_t i = 0; i < count; i++) {
      s->getFilesList.push_back(*(DynBuf *)DynArray_AddressOf(guestNames, i));
   }
   if (stagingDirectory == nullptr || *stagingDirectory == '\0') {
      Warning("%s: caller didn't supply staging directory\n", fn);
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   s->staging.assign(stagingDirectory, strnlen(stagingDirectory, kNameMax));
   if (count == 0) {
      Log("%s: invalid remote file list\n", fn);
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return;
   }
   s->nextIndex = 0;
   // An existing directory is accepted: creating it fails, but the second test passes. An existing
   // plain file fails both.
   if (!File_CreateDirectory(s->staging.c_str()) && !File_IsDirectory(s->staging.c_str())) {
      Log("%s: Unable to create staging directory [%s]\n", fn, s->staging.c_str());
      HGFileCopyFinish(s, SHAREFS_NO_SUCH_FILE);
      return;
   }
   // Host paths are made by plain joining, "/tmp/s/" and "a" to "/tmp/s/a", so the slash has to be
   // there before the prefix is used. back() is valid because an empty path was turned away above.
   if (s->staging.back() != '/') {
      s->staging.push_back('/');
   }
   SetHostRoot(s, s->staging);
   if ((flags & HGFC_FLAG_NO_UI) == 0) {
      HGFileCopyUpdateProgress(s, MSGTXT(msg.HGFileCopy.prepareread)
                     "Preparing to copy files from virtual machine", nullptr, true, true);
   }
   Start(s, STEP_NEXT_REMOTE);
}

// Streams one guest file through reader->func, with no host file. Towards the guest the single
// entry is queued at once. From the guest the attributes are fetched first, and
// HGFileCopyFinishedGetFileAttrCB queues the entry or refuses a link or directory.
void HGFileCopy_TransferFileUsingReader(const HGFileCopyReader *reader, const char *guestPath,
                                        HGFileCopySendFunc send, void *sendClientData,
                                        HGFileCopyDoneFunc done, void *doneClientData,
                                        uint32_t flags, const HGFileCopyAttrOverride *override,
                                        bool toGuest)
{
   const char *fn = "HGFileCopy_TransferFileUsingReader";
   Session *s = HGFileCopyNewSession(toGuest ? KIND_READER_TO : KIND_READER_FROM, flags, send,
                           sendClientData, done, doneClientData, override);
   // The struct is copied and may go away after this call; what clientData points to must last
   // until the copy ends.
   if (reader != nullptr) {
      s->reader = *reader;
   }
   if (toGuest) {
      s->opOpen = SHAREFS_OP_OPEN_V3;
      if (s->reader.streamWrite) {
         s->opWrite = SHAREFS_OP_WRITE_STREAM_V3;
      }
   }
   if (s->reader.func == nullptr) {
      HGFileCopyFinish(s, SHAREFS_INVALID_PARAMETER);
      return;
   }
   std::string guest;
   if (!GuestCPName(s, fn, guestPath, &guest)) {
      return;
   }
   if (toGuest) {
      // Only the type is marked valid. The size is not known beforehand, as the reader ends the
      // data with a count of 0.
      if (guest.size() > kNameMax ||
          !HGFileCopyAddFileInfo(s, "", guest, nullptr, TypeAttr(SHAREFS_TYPE_REGULAR), nullptr)) {
         HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
         return;
      }
      Start(s, STEP_DRIVER);
      return;
   }
   if (guest.size() > CPNAME_BUFFER_SIZE) {
      Log("%s: error: Form C name too long\n", fn);
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return;
   }
   // Name and next step must be set before Start: the request is built from the name, and the
   // reply function runs afterGetAttr.
   s->guestName = guest;
   s->afterGetAttr = STEP_DRIVER;
   Start(s, STEP_GET_ATTR);
}

} // extern "C"
