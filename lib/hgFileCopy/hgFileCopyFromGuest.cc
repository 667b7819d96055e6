/*
 * Host-guest file copy: the steps of a guest-to-host copy and the replace question.
 */
#include "hgFileCopy/hgFileCopyInt.h"

namespace hgfc {


// Asks for the attributes of s->guestName. Callers set guestName, hostPath and afterGetAttr first,
// because HGFileCopyFinishedGetFileAttrCB works from these when the reply arrives.
Flow HGFileCopyGetGuestFileAttr(Session *s)
{
   const std::string &name = s->guestName;
   bool v2 = s->opGetAttr == SHAREFS_OP_GETATTR_V2;
   // The version 2 request holds the name 12 bytes further in, at 20 instead of 8, so its limit is
   // 12 lower. Both come to the same largest request: 6120 + 25 and 6132 + 13 are 6145.
   if (name.size() > (v2 ? 6120u : 6132u)) {
      Log("%s: file name %zu exceeds SHAREFS packet\n", "HGFileCopyGetGuestFileAttr",
          name.size());
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   size_t size = (v2 ? 25 : 13) + name.size();
   uint8_t *req = Request(s, s->opGetAttr, size);
   PutName(req + (v2 ? 20 : 8), name);
   HGFileCopySendPacket(s, size, OnReply<REPLY_GET_ATTR>);
   return FLOW_WAIT;
}

const char kCantConvert[] = MSGTXT(msg.HGFileCopy.fileNameCantConvert)
   "The name of the file in the virtual machine could not be converted to native format."
   "\nCanceling the file copy operation.\n";
const char kTooLong[] = MSGTXT(msg.HGFileCopy.fileNameTooLong)
   "The name of the file in the virtual machine is too long."
   "\nCanceling the file copy operation.\n";
const char kTooLongLocal[] = MSGTXT(msg.HGFileCopy.nameTooLongLocal)
   "Local file name is too long.\nCanceling the file copy operation.\n";
const char kTooLongRemote[] = MSGTXT(msg.HGFileCopy.nameTooLongRemote)
   "Remote file name is too long.\nCanceling the file copy operation.\n";

/* A guest name's component as a host file name; 0 or the status to end
 * with (the message stored). */
uint32_t HostNameOf(Session *s, const std::string &component, const char *convertMsg,
                    std::string *out)
{
   // A NUL inside would turn one component into two. A guest that sends this, or an empty name,
   // breaks the protocol, so no message is stored for the user.
   if (component.empty() || component.find('\0') != std::string::npos) {
      return SHAREFS_PROTOCOL_ERROR;
   }
   char *host;
   size_t hostSize;
   if (!SharefsNameToHostForm(component.data(), component.size(), &host, &hostSize)) {
      Log("%s: unicode conversion error '%s'\n", "HGFileCopyFinishedGetFileAttrCB",
          CPNameToLogString(component.data(), component.size()));
      StoreMessage(s, convertMsg);
      return SHAREFS_INVALID_NAME;
   }
   std::string name(host, hostSize);
   free(host);
   // Negative is a failure, 0 means that the name can be used as it is, and otherwise this is the
   // escaped size: "a/b" becomes "a!%b", 4 bytes. Without the escape a "/" in a guest name would
   // add a level to the host path.
   int esc = SharefsEscape_GetSize(name.data(), name.size());
   if (esc < 0) {
      StoreMessage(s, kCantConvert);
      return SHAREFS_INVALID_NAME;
   }
   if (esc > 0) {
      if ((size_t)esc > kNameMax) {
         Log("%s: Escaped file name size %zu error '%s'\n", "HGFileCopyFinishedGetFileAttrCB",
             (size_t)esc, CPNameToLogString(name.data(), name.size()));
         StoreMessage(s, kTooLong);
         return SHAREFS_INVALID_NAME;
      }
      // The extra byte is room for SharefsEscape_Apply and is cut off again by the resize.
      std::string buf((size_t)esc + 1, '\0');
      if (SharefsEscape_Apply(name.data(), name.size(), buf.size(), buf.data()) < 0) {
         StoreMessage(s, kCantConvert);
         return SHAREFS_INVALID_NAME;
      }
      buf.resize((size_t)esc);
      name = buf;
   }
   // Checked last, on the name as it will be used, because either one would lead to the directory
   // itself or out of it.
   if (name == "." || name == "..") {
      return SHAREFS_INVALID_NAME;
   }
   *out = name;
   return SHAREFS_SUCCESS;
}


// Asks for entry number index of the innermost open directory. The reply function sends the next
// read, opens a subdirectory or closes the listing, so a whole tree is walked by replies and not
// by recursion.
Flow HGFileCopySearchReadGuest(Session *s)
{
   SearchState *st = s->searches.back();
   uint8_t *req = Request(s, s->opSearchRead, 16);
   Sharefs_Put32(req + 8, st->handle);
   Sharefs_Put32(req + 12, st->index);
   HGFileCopySendPacket(s, 16, OnReply<REPLY_SEARCH_READ>);
   return FLOW_WAIT;
}

// Opens the listing of one guest directory on top of its parent's. hostDirPrefix has to name the
// matching host directory before entries arrive. With prefixNamesDirectory the caller has seen to
// that; otherwise the name is added here, so "/tmp/s/" and "d" give "/tmp/s/d/".
Flow HGFileCopyAddSearchState(Session *s, const std::string &guestName, const SharefsAttr &attr,
                    bool prefixNamesDirectory)
{
   if (!prefixNamesDirectory) {
      std::string name;
      uint32_t r = HostNameOf(s, LastComponent(guestName), kCantConvert, &name);
      if (r != 0) {
         HGFileCopyFinish(s, r);
         return FLOW_WAIT;
      }
      if (s->hostDirPrefix.size() + name.size() + 1 >= CPNAME_BUFFER_SIZE) {
         Abort(s, SHAREFS_INVALID_NAME, kTooLongRemote);
         return FLOW_WAIT;
      }
      s->hostDirPrefix += name + "/";
   }
   SearchState *st = new (std::nothrow) SearchState;
   if (st == nullptr) {
      Log("%s: Out of memory. Could not add search state.\n", "HGFileCopyAddSearchState");
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return FLOW_WAIT;
   }
   st->guestName = guestName;
   st->attr = attr;
   // Pushed before the request goes out, because the reply function takes the last element. The
   // session owns it now, and HGFileCopyFreeFileLists frees it if the copy ends first.
   s->searches.push_back(st);
   size_t size = 13 + guestName.size();
   uint8_t *req = Request(s, SHAREFS_OP_SEARCH_OPEN, size);
   PutName(req + 8, guestName);
   HGFileCopySendPacket(s, size, OnReply<REPLY_SEARCH_OPEN>);
   return FLOW_WAIT;
}

void HGFileCopyFinishedSearchOpenCB(Session *s, const uint8_t *p, size_t)
{
   SearchState *st = s->searches.back();
   st->handle = Sharefs_Get32(p + 8);
   // Each directory counts its own entries, so the parent's listing later resumes where it
   // stopped.
   st->index = 0;
   HGFileCopySearchReadGuest(s);
}

// Leaves a directory whose listing is complete: queues its end entry behind its contents, sets the
// prefix back to the parent, and resumes the parent's listing or, after the outermost one, runs
// afterGetAttr.
void HGFileCopyFinishedSearchCloseCB(Session *s, const uint8_t *, size_t)
{
   SearchState *st = s->searches.back();
   s->searches.pop_back();
   FileInfo *e;
   // Needs the prefix before it is shortened and the attributes before st is deleted.
   bool ok = HGFileCopyAddFileInfo(s, s->hostDirPrefix, "", nullptr, st->attr, &e);
   delete st;
   if (!ok) {
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   // HGFileCopyGetFileFromGuest sets the directory's attributes at this entry, after its contents.
   // Set earlier, the times would change again with each new file, and read-only permissions could
   // keep the files from being created.
   e->dirEnd = true;
   std::string &prefix = s->hostDirPrefix;
   // Drops the last component: "/tmp/s/d/" loses its slash, then everything after the one before,
   // and "/tmp/s/" is left. Without another slash the prefix becomes empty.
   if (!prefix.empty()) {
      prefix.pop_back();
      size_t slash = prefix.rfind('/');
      prefix.erase(slash == std::string::npos ? 0 : slash + 1);
   }
   if (s->searches.empty()) {
      s->haveSearchStack = false;
      RunStep(s, s->afterGetAttr);
      return;
   }
   HGFileCopySearchReadGuest(s);
}

// Checks one entry of a listing, queues it and sends the next request. A subdirectory is listed
// completely before the entries that follow it, so the work list holds each directory ahead of its
// contents.
void HGFileCopyFinishedSearchReadCB(Session *s, const uint8_t *p, size_t n)
{
   bool v2 = s->opSearchRead == SHAREFS_OP_SEARCH_READ_V2;
   SearchState *st = s->searches.back();
   SharefsAttr attr;
   // Where the name's length stands, behind the attributes of either version; the name itself
   // starts 4 bytes later.
   size_t lenAt = v2 ? 112 : 53;
   if (v2) {
      SharefsAttr_Unpack(p + 8, &attr);
   } else {
      SharefsAttr_UnpackV1(p + 8, &attr);
   }
   uint32_t nameLen = Sharefs_Get32(p + lenAt);
   if (nameLen > n - (lenAt + 4)) {
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   // An empty name marks the end of the listing. The state stays on the stack until the close is
   // answered, when HGFileCopyFinishedSearchCloseCB pops it.
   if (nameLen == 0) {
      uint8_t *req = Request(s, SHAREFS_OP_SEARCH_CLOSE, 12);
      Sharefs_Put32(req + 8, st->handle);
      HGFileCopySendPacket(s, 12, OnReply<REPLY_SEARCH_CLOSE>);
      return;
   }
   std::string entry((const char *)p + lenAt + 4, nameLen);
   if (v2 && (attr.mask & SHAREFS_ATTR_VALID_TYPE) == 0) {
      Log("%s: remote file type is not valid, [%s] (%d)\n", "HGFileCopyFinishedSearchReadCB",
          CPNameToLogString(entry.data(), entry.size()), SHAREFS_PROTOCOL_ERROR);
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   // Counted before "." and ".." are passed over; otherwise the same entry would be requested
   // again without end.
   st->index++;
   // The sum is the guest name built below, with one NUL between. A directory name of 6000 bytes
   // leaves room for an entry of 142.
   if (st->guestName.size() + 1 + entry.size() >= CPNAME_BUFFER_SIZE) {
      Abort(s, SHAREFS_INVALID_NAME, kTooLongRemote);
      return;
   }
   if (entry == "." || entry == "..") {
      HGFileCopySearchReadGuest(s);
      return;
   }
   std::string hostName;
   uint32_t r = HostNameOf(s, entry,
                           MSGTXT(msg.HGFileCopy.fileNameCantConvertDnD)
                           "The name of the file in the virtual machine could not be "
                           "converted to native format.\nCanceling the file copy operation.\n",
                           &hostName);
   if (r != 0) {
      HGFileCopyFinish(s, r);
      return;
   }
   if (s->hostDirPrefix.size() + hostName.size() >= CPNAME_BUFFER_SIZE) {
      Abort(s, SHAREFS_INVALID_NAME, kTooLongLocal);
      return;
   }
   // The set holds host names, after conversion and escaping, so two different guest names that
   // come out alike on the host count as a repeat as well.
   if (!st->seen.insert(hostName).second) {
      /* One name twice in a listing would let a planted link redirect the second. */
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   std::string guest = st->guestName;
   guest.push_back('\0');
   guest += entry;
   std::string host = s->hostDirPrefix + hostName;
   // Queued ahead of the switch, so that a directory is created before anything from its own
   // listing is written into it.
   if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, attr, nullptr)) {
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   switch (attr.type) {
   case SHAREFS_TYPE_DIRECTORY:
      // The prefix already names the subdirectory, hence true in the next call; with false the
      // name would be added twice.
      s->hostDirPrefix = host + "/";
      HGFileCopyAddSearchState(s, guest, attr, true);
      return;
   case SHAREFS_TYPE_REGULAR:
   case SHAREFS_TYPE_SYMLINK:
      s->totalSize += attr.size;
      HGFileCopySearchReadGuest(s);
      return;
   default:
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
}

// Serves two stages. While items are collected it queues an entry and, for a directory, starts its
// listing. With s->processing set the driver is waiting at a link that was queued without a
// target, and the link is made here from the reply.
void HGFileCopyFinishedGetFileAttrCB(Session *s, const uint8_t *p, size_t n)
{
   bool v2 = s->opGetAttr == SHAREFS_OP_GETATTR_V2;
   SharefsAttr attr;
   std::string target;
   if (v2) {
      SharefsAttr_Unpack(p + 8, &attr);
      if ((attr.mask & SHAREFS_ATTR_VALID_TYPE) == 0) {
         Log("%s: getattr V2 remote file type is not valid: protocol error\n",
             "HGFileCopyFinishedGetFileAttrCB");
         HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
         return;
      }
      uint32_t t = Sharefs_Get32(p + 112);
      if (t > n - 116) {
         HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
         return;
      }
      // Checked only after the length is known to fit the reply, so that a false length counts as
      // a protocol error and not as a long name.
      if (t > 6028) {
         Log("%s: getattr V2 symlink target name too long: invalid name\n",
             "HGFileCopyFinishedGetFileAttrCB");
         Abort(s, SHAREFS_INVALID_NAME, MSGTXT(msg.HGFileCopy.fileNameTooLongCopy)
                      "The target name of the symlink in the virtual machine is too long."
                      "\nCanceling the file copy operation.\n");
         return;
      }
      // Components arrive with NULs between them, while a host link needs slashes: "a", NUL, "b"
      // becomes "a/b".
      target.assign((const char *)p + 116, t);
      CPName_NulToChar(target.data(), target.size(), '/');
   } else {
      SharefsAttr_UnpackV1(p + 8, &attr);
   }
   // Merged before the entry is queued, because HGFileCopyGetFileFromGuest later uses e->attr as
   // it finds it.
   if (s->kind == KIND_GET_EX) {
      HGFileCopyApplyAttrOverride(&s->override, &attr);
   }
   if (s->processing) {
      if (attr.type == SHAREFS_TYPE_SYMLINK) {
         uint32_t r = HGFileCopyCreateLocalSymlink(s, s->hostPath, target);
         if (r != 0) {
            Log("%s: Failed to create local symlink [%s] (%s), \n",
                "HGFileCopyFinishedGetFileAttrCB", s->hostPath.c_str(), target.c_str());
            Abort(s, r, MSGTXT(msg.HGFileCopy.noCreateSymLink.fileCopy)
                         "Cannot create symlink on host machine.\nCanceling the file copy "
                         "operation.\n");
            return;
         }
         HGFileCopySetLocalAttr(s, s->hostPath, &attr);
      }
      RunStep(s, s->afterGetAttr);
      return;
   }
   // The path is empty for items of HGFileCopy_GetFiles, which are named after their last guest
   // component below the staging directory. A reader copy has no host path and keeps it empty.
   if (s->hostPath.empty() && s->kind != KIND_READER_FROM) {
      std::string name;
      uint32_t r = HostNameOf(s, LastComponent(s->guestName), kCantConvert, &name);
      if (r != 0) {
         HGFileCopyFinish(s, r);
         return;
      }
      if (s->hostDirPrefix.size() + name.size() >= CPNAME_BUFFER_SIZE) {
         Abort(s, SHAREFS_INVALID_NAME, kTooLongLocal);
         return;
      }
      s->hostPath = s->hostDirPrefix + name;
   }
   if (!HGFileCopyAddFileInfo(s, s->hostPath, s->guestName, &target, attr, nullptr)) {
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   const char *logName = CPNameToLogString(s->guestName.data(), s->guestName.size());
   switch (attr.type) {
   case SHAREFS_TYPE_REGULAR:
   case SHAREFS_TYPE_SYMLINK:
      if (s->kind == KIND_READER_FROM && attr.type == SHAREFS_TYPE_SYMLINK) {
         Log("%s: Remote file [%s] is a symlink: not supported.\n",
             "HGFileCopyFinishedGetFileAttrCB", logName);
         HGFileCopyFinish(s, SHAREFS_NOT_SUPPORTED);
         return;
      }
      // The size goes into totalSize below, so a value that the guest did not mark valid cannot be
      // used.
      if ((attr.mask & SHAREFS_ATTR_VALID_SIZE) == 0) {
         Log("%s: remote file [%s] size is not valid, ignoring\n",
             "HGFileCopyFinishedGetFileAttrCB", logName);
         HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
         return;
      }
      s->totalSize += attr.size;
      RunStep(s, s->afterGetAttr);
      return;
   case SHAREFS_TYPE_DIRECTORY: {
      if (s->kind == KIND_READER_FROM) {
         Log("%s: OP Reader [%s] is a directory: not supported.\n",
             "HGFileCopyFinishedGetFileAttrCB", logName);
         HGFileCopyFinish(s, SHAREFS_NOT_SUPPORTED);
         return;
      }
      s->haveSearchStack = true;
      // An empty prefix means that hostPath names the directory itself, so "/tmp/x" becomes the
      // prefix "/tmp/x/". With a staging prefix HGFileCopyAddSearchState appends the directory's
      // name instead.
      bool names = s->hostDirPrefix.empty();
      if (names) {
         s->hostDirPrefix = s->hostPath + "/";
      }
      std::string guest = s->guestName;
      HGFileCopyAddSearchState(s, guest, attr, names);
      return;
   }
   default:
      Log("%s: [%s] Invalid file type %d\n", "HGFileCopyFinishedGetFileAttrCB", logName,
          (int)attr.type);
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
}

// Looks up one guest name per call and is reached again through afterGetAttr, for a directory
// after its whole listing. Past the last name it lets the driver start, so no item is written to
// the host before all names have been looked up.
Flow HGFileCopyGetNextRemoteFile(Session *s)
{
   if (s->nextIndex >= s->getFilesList.size()) {
      return FLOW_AGAIN;  /* the driver */
   }
   // The index moves on before the request, so that the next call finds the next name. The data
   // still belongs to the list and is freed with it.
   DynBuf &b = s->getFilesList[s->nextIndex++];
   if (b.length > kNameMax) {
      Abort(s, SHAREFS_INVALID_NAME, kTooLong);
      return FLOW_WAIT;
   }
   s->guestName.assign(b.data != nullptr ? b.data : "", (size_t)b.length);
   // Set anew for each name, and hostPath must be empty, or the reply function would reuse the
   // path of the item before.
   s->hostDirPrefix = s->staging;
   s->hostPath.clear();
   s->afterGetAttr = STEP_NEXT_REMOTE;
   return HGFileCopyGetGuestFileAttr(s);
}


// Asks for the bytes at s->offset. HGFileCopyFinishedReadFileCB moves the offset and calls this
// again, so chunks arrive in file order with one read outstanding.
void HGFileCopyReadGuestFile(Session *s)
{
   bool v3 = s->opRead == SHAREFS_OP_READ_V3;
   // Kept in the session because the reply's count is compared with it: fewer bytes than asked for
   // can mean the end of the file.
   s->chunk = v3 ? HGFileCopyGetMaxDataSize(s->packetSize) : SHAREFS_V1_DATA_SIZE;
   /* Both versions: handle, offset, size; version 3 adds a reserved word. */
   size_t size = v3 ? 32 : 24;
   uint8_t *req = Request(s, s->opRead, size);
   Sharefs_Put32(req + 8, s->guestHandle);
   Sharefs_Put64(req + 12, s->offset);
   Sharefs_Put32(req + 20, s->chunk);
   HGFileCopySendPacket(s, size, OnReply<REPLY_READ_FILE>);
}

/* The count of a read's reply payload p of n bytes; FALSE when it does
 * not fit. */
bool ReadCount(const Session *s, const uint8_t *p, size_t n, uint32_t *count)
{
   bool v3 = s->opRead == SHAREFS_OP_READ_V3;
   *count = n < 12 ? 0 : Sharefs_Get32(p + (v3 ? 0 : 8));
   // Either version has 12 bytes ahead of the data, so a count of 100 needs at least 112. The
   // first test must come first, since n - 12 would wrap round for a shorter payload.
   return n >= 12 && *count <= n - 12;
}

// Judges a reply before its reply function runs, and changes nothing in the session. Only a valid,
// successful read with data for a host file passes. An empty read has no data to wait for, and a
// reader copy hands its bytes on at once.
bool HGFileCopyReplyIsAChunk(const Session *s, uint32_t transportStatus, const uint8_t *reply,
                             size_t length)
{
   uint32_t status;
   const uint8_t *p;
   size_t n;
   uint32_t count;
   return transportStatus == 0 && s->kind != KIND_READER_FROM &&
          SharefsValidateReply(s->useSessionHeader, reply, length, s->expectedOp,
                               s->expectedRequestId, s->sessionId, &status, &p, &n) == 0 &&
          status == 0 && ReadCount(s, p, n, &count) && count > 0;
}

// Passes one chunk to the reader function or the host file, then asks for the next or closes the
// guest file. The exchange empties the session's slot, so the fill has one owner and cannot be run
// a second time from there.
void HGFileCopyFinishedReadFileCB(Session *s, const uint8_t *p, size_t n)
{
   /* Run here unless the chunk takes it: never after the copy may end. */
   ReplyFill fill = std::exchange(s->replyFill, ReplyFill());
   uint32_t count;
   if (!ReadCount(s, p, n, &count)) {
      fill.Run();
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   if (count == 0) {
      fill.Run();
      // The guest file is closed only after the pending host writes have gone through. On false
      // nothing more is done here, and the session is not touched.
      if (s->kind == KIND_READER_FROM || FlushHostWrites(s)) {
         HGFileCopyCloseGuestFile(s);
      }
      return;
   }
   // Bytes beyond the request are ignored: with a chunk of 1000 and a count of 1200, 1000 are used
   // and the offset moves by 1000.
   uint32_t take = count < s->chunk ? count : s->chunk;
   // A short chunk ends an ordinary file and saves the read that would return nothing. For a
   // stream entry it proves nothing, and only a count of 0 ends the copy.
   bool end = count < s->chunk && !StreamEntry(s, s->current);
   const uint8_t *data = p + 12;
   if (s->kind == KIND_READER_FROM) {
      // The reader function uses the bytes during the call, so all of them must have arrived.
      fill.Run();
      uint32_t r = s->reader.func((uint8_t *)data, take, s->offset, nullptr,
                                  s->reader.clientData);
      if (r != 0) {
         Log("%s: Error writing to reader: (%d)\n", "HGFileCopyFinishedReadFileCB", (int)r);
         Abort(s, SharefsErrnoToStatus((int)r), MSGTXT(msg.HGFileCopy.noWriteReaderProc)
                      "Cannot write to reader procedure.\nCanceling the file copy "
                      "operation.\n");
         return;
      }
   } else if (!WriteHostChunk(s, data, take, end, std::move(fill))) {
      return;
   }
   s->copied += take;
   s->offset += take;
   if ((s->flags & HGFC_FLAG_NO_UI) == 0 &&
       !HGFileCopyUpdateProgress(s, nullptr, nullptr, false, true)) {
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   if (end) {
      HGFileCopyCloseGuestFile(s);
   } else {
      HGFileCopyReadGuestFile(s);
   }
}

const char kNoOpenWrite[] = MSGTXT(msg.HGFileCopy.noOpenLocalFileWrite)
   "Cannot open local file for write.\nCanceling the file copy operation.\n";

/* Opens a temporary beside the file's name; FALSE with errno. */
bool CreateTemp(Session *s, const std::string &path)
{
   std::string leaf;
   int dirFd = OpenParent(s, path, &leaf);
   if (dirFd < 0) {
      return false;
   }
   struct stat st;
   // A link is looked at as itself, not followed: the later rename replaces the link and leaves
   // its target alone.
   s->tempReplaces = fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
   // A file cannot be renamed over a directory, so this is refused now and not after all the data
   // has been fetched.
   if (s->tempReplaces && S_ISDIR(st.st_mode)) {
      close(dirFd);
      errno = EISDIR;
      return false;
   }
   // O_EXCL refuses any name that exists, a link included, and the next attempt uses another.
   // Other errors would not change with the name, so they end the loop. Mode 0600 keeps the
   // unfinished data from other users.
   for (unsigned attempt = 0; attempt < 100; attempt++) {
      char name[64];
      snprintf(name, sizeof name, ".hgfc-%d-%u-%08x", (int)getpid(), attempt,
               (unsigned)(Hostinfo_SystemTimerNS() & 0xffffffffu));
      int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
         s->hostFile = FileIO_CreateFDPosix(fd, FILEIO_ACCESS_WRITE);
         // The directory stays open along with the temporary: CommitTemp renames relative to this
         // descriptor and then closes it.
         s->tempDirFd = dirFd;
         s->tempName = name;
         s->tempLeaf = leaf;
         return true;
      }
      if (errno != EEXIST) {
         break;
      }
   }
   // close may change errno, from which the caller makes the copy's status.
   int saved = errno;
   close(dirFd);
   errno = saved;
   return false;
}

/* Puts the written temporary in place; 0 or a status. */
uint32_t CommitTemp(Session *s)
{
   uint32_t r = 0;
   // Both names are relative to the same descriptor, so the rename stays within one directory and
   // is atomic: the name shows either the old file or the complete new one. If it fails, the old
   // file stays and the temporary is removed.
   if (renameat(s->tempDirFd, s->tempName.c_str(), s->tempDirFd, s->tempLeaf.c_str()) != 0) {
      int err = errno;
      Log("%s: Local file open error %s: %d\n", "HGFileCopyFinishedCloseFileCB",
          s->current->hostPath.c_str(), err);
      StoreMessage(s, kNoOpenWrite);
      r = SharefsErrnoToStatus(err);
      unlinkat(s->tempDirFd, s->tempName.c_str(), 0);
   }
   close(s->tempDirFd);
   // Tells HGFileCopyFreeSession that no temporary is pending, so the item now counts as made by
   // the copy.
   s->tempDirFd = -1;
   return r;
}

// Puts one entry on the host. Directories, their end entries and links with a known target are
// completed here and give FLOW_AGAIN. Files and links without a target need the guest, so they
// send a request and continue in its reply function.
Flow HGFileCopyGetFileFromGuest(Session *s, FileInfo *e)
{
   if (e->dirEnd) {
      if (s->kind != KIND_READER_FROM) {
         HGFileCopySetLocalAttr(s, e->hostPath, &e->attr);
      }
      return FLOW_AGAIN;
   }
   switch (e->attr.type) {
   case SHAREFS_TYPE_DIRECTORY: {
      std::string leaf;
      int fd = OpenParent(s, e->hostPath, &leaf);
      bool made = fd >= 0 && mkdirat(fd, leaf.c_str(), 0777) == 0;
      struct stat st;
      // A directory that is already there is used and filled further. A link to a directory does
      // not pass, since it is not followed.
      bool existing = !made && fd >= 0 &&
                      fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (fd >= 0) {
         close(fd);
      }
      if (!made && !(existing && S_ISDIR(st.st_mode))) {
         StoreMessage(s, MSGTXT(msg.HGFileCopy.noCreateHostDir)
                      "Cannot create directory on host machine.\nCanceling the file copy "
                      "operation.\n");
         if (existing) {
            Log("%s: Error create directory - (exists) on host [%s](%zu)\n",
                "HGFileCopyGetFileFromGuest", e->hostPath.c_str(), e->hostPath.size());
            HGFileCopyFinish(s, SHAREFS_FILE_EXISTS);
         } else {
            Log("%s: Error create directory - (access) on host [%s](%zu)\n",
                "HGFileCopyGetFileFromGuest", e->hostPath.c_str(), e->hostPath.size());
            HGFileCopyFinish(s, SHAREFS_ACCESS_DENIED);
         }
         return FLOW_WAIT;
      }
      /* Only what the copy made is removed again. */
      e->created = made;
      return FLOW_AGAIN;
   }
   case SHAREFS_TYPE_SYMLINK:
      // The attribute reply of a single item brings the target along, but entries from a listing
      // are queued without one, so for those it is fetched now.
      if (!e->target.empty()) {
         uint32_t r = HGFileCopyCreateLocalSymlink(s, e->hostPath, e->target);
         if (r != 0) {
            Abort(s, r, MSGTXT(msg.HGFileCopy.noCreateSymLink.copy)
                         "Cannot create symlink on host machine.\nCanceling the copy "
                         "operation.\n");
            return FLOW_WAIT;
         }
         HGFileCopySetLocalAttr(s, e->hostPath, &e->attr);
         return FLOW_AGAIN;
      }
      s->guestName = e->guestName;
      s->hostPath = e->hostPath;
      s->afterGetAttr = STEP_DRIVER;
      return HGFileCopyGetGuestFileAttr(s);
   default:
      if (s->kind != KIND_READER_FROM) {
         if (!CreateTemp(s, e->hostPath)) {
            int err = errno;
            Log("%s: Local file open error %s: %d\n", "HGFileCopyGetFileFromGuest",
                e->hostPath.c_str(), err);
            Abort(s, SharefsErrnoToStatus(err), kNoOpenWrite);
            return FLOW_WAIT;
         }
         if (s->kind == KIND_GET_EX) {
            SetLocalAttrFd(s, s->hostFile.fd, e->hostPath, &e->attr);
         }
         // Set as soon as the temporary exists. If the copy ends before CommitTemp,
         // HGFileCopyFreeSession clears it again.
         e->created = true;
      }
      return HGFileCopyOpenGuestFile(s);
   }
}

void HGFileCopyOverwriteAnswerCB(uint32_t answer, void *context);

/* Handles the replace answer for the current entry. */
Flow HGFileCopyReplaceOrSkip(Session *s, uint32_t answer)
{
   FileInfo *e = s->current;
   // Ends the path in a slash so that only items below the directory match: "/t/a/" fits "/t/a/b"
   // but not "/t/ab".
   auto prefixOf = [](const std::string &path) {
      std::string p = path.substr(0, kNameMax);
      if ((p.empty() || p.back() != '/') && p.size() < 6141) {
         p += "/";
      }
      return p;
   };
   switch (answer) {
   // The flag makes HGFileCopyGetFileFromGuestEntry replace all later items without asking.
   case HGFC_ANSWER_YES_ALL:
      s->flags |= HGFC_FLAG_REPLACE;
      return HGFileCopyGetFileFromGuest(s, e);
   case HGFC_ANSWER_YES:
      // Yes to a directory also covers what lies below it, through the prefix; yes to a file
      // covers that file alone.
      if (e->attr.type == SHAREFS_TYPE_DIRECTORY) {
         s->replacePrefix = prefixOf(e->hostPath);
      }
      return HGFileCopyGetFileFromGuest(s, e);
   case HGFC_ANSWER_NO:
      if (e->attr.type == SHAREFS_TYPE_DIRECTORY) {
         s->skipPrefix = prefixOf(e->hostPath);
      }
      return FLOW_AGAIN;
   default:
      HGFileCopyFinish(s, SHAREFS_FILE_EXISTS);
      return FLOW_WAIT;
   }
}

// Decides whether the current entry may be written. Where nothing exists, for end entries and for
// reader copies it goes ahead. Otherwise the first rule that fits wins: the replace flag, the skip
// flag, an earlier yes to a directory above, failure when there is no user interface, and last the
// question.
Flow HGFileCopyGetFileFromGuestEntry(Session *s)
{
   FileInfo *e = s->current;
   if ((s->flags & HGFC_FLAG_NO_UI) == 0 && !e->dirEnd) {
      bool ok;
      if (CPNameFindLast(e->guestName.data(), e->guestName.size(), '\0') == nullptr) {
         ok = HGFileCopyUpdateProgress(
             s, MSGTXT(msg.HGFileCopy.Read) "Copying file from virtual machine", nullptr, false,
             true);
      } else {
         std::string shown = Display(LastComponent(e->guestName));
         ok = HGFileCopyUpdateProgress(s, MSGTXT(msg.HGFileCopy.ReadFile)
                             "Copying file \"%s\" from virtual machine", shown.c_str(), false,
                             true);
      }
      if (!ok) {
         HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
         return FLOW_WAIT;
      }
   }
   struct stat st;
   if (s->kind == KIND_READER_FROM || e->dirEnd || LocalLstat(s, e->hostPath, &st) != 0) {
      return HGFileCopyGetFileFromGuest(s, e);
   }
   if (s->flags & HGFC_FLAG_REPLACE) {
      return HGFileCopyGetFileFromGuest(s, e);
   }
   if (s->flags & HGFC_FLAG_SKIP) {
      return FLOW_AGAIN;
   }
   if (!s->replacePrefix.empty() &&
       e->hostPath.compare(0, s->replacePrefix.size(), s->replacePrefix) == 0) {
      return HGFileCopyGetFileFromGuest(s, e);
   }
   if (s->flags & HGFC_FLAG_NO_UI) {
      HGFileCopyFinish(s, SHAREFS_FILE_EXISTS);
      return FLOW_WAIT;
   }
   AnswerContext *ctx = new AnswerContext{s, e};
   std::string shown = Display(e->hostPath);
   // While this is set, the callback only notes the answer, which is then acted on below.
   // Otherwise an answer given inside the question function would start the driver again from
   // within the driver.
   s->asking = true;
   s->answered = false;
   s->question(shown.c_str(), s->doneClientData, HGFileCopyOverwriteAnswerCB, ctx);
   s->asking = false;
   // The answer will come later; HGFileCopyOverwriteAnswerCB then carries on and restarts the
   // driver.
   if (!s->answered) {
      return FLOW_WAIT;
   }
   return HGFileCopyReplaceOrSkip(s, s->answer);
}

// Takes an answer given during the question or after it. The context is freed here, so an answer
// function may be called only once per question.
void HGFileCopyOverwriteAnswerCB(uint32_t answer, void *context)
{
   AnswerContext *ctx = (AnswerContext *)context;
   Session *s = ctx->session;
   delete ctx;
   if (s->asking) {
      s->answered = true;
      s->answer = answer;
      return;
   }
   // Any other result means that a request is out or the copy has ended, perhaps with the session
   // gone, so s is left alone.
   if (HGFileCopyReplaceOrSkip(s, answer) == FLOW_AGAIN) {
      HGFileCopyProcessNextFileInfo(s);
   }
}


}  // namespace hgfc
