/*
 * Host-guest file copy: the steps of a host-to-guest copy.
 */
#include "hgFileCopy/hgFileCopyInt.h"

namespace hgfc {


/* Sends set attributes for the current entry with attr. */
Flow SendSetAttr(Session *s, const SharefsAttr &attr)
{
   const std::string &name = s->current->guestName;
   if (s->opSetAttr == SHAREFS_OP_SETATTR_V2) {
      if (name.size() > 6016) {
         Log("%s: file name size %zu exceeds SHAREFS packet\n", "HGFileCopySetGuestFileAttr",
             name.size());
         HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
         return FLOW_WAIT;
      }
      size_t size = 129 + name.size();
      uint8_t *req = Request(s, SHAREFS_OP_SETATTR_V2, size);
      uint64_t hints = ((attr.mask & SHAREFS_ATTR_VALID_ACCESS_TIME) ? 0x1 : 0) |
                       ((attr.mask & SHAREFS_ATTR_VALID_WRITE_TIME) ? 0x2 : 0);
      Sharefs_Put64(req + 8, hints);
      SharefsAttr wire{};
      uint64_t keep = SHAREFS_ATTR_VALID_CREATE_TIME | SHAREFS_ATTR_VALID_ACCESS_TIME |
                      SHAREFS_ATTR_VALID_WRITE_TIME | SHAREFS_ATTR_VALID_CHANGE_TIME |
                      SHAREFS_ATTR_VALID_PERMS | SHAREFS_ATTR_VALID_USERID |
                      SHAREFS_ATTR_VALID_GROUPID | SHAREFS_ATTR_VALID_FLAGS;
      wire.mask = attr.mask & keep;
      wire.type = attr.type;
      if (wire.mask & SHAREFS_ATTR_VALID_CREATE_TIME) wire.creationTime = attr.creationTime;
      if (wire.mask & SHAREFS_ATTR_VALID_ACCESS_TIME) wire.accessTime = attr.accessTime;
      if (wire.mask & SHAREFS_ATTR_VALID_WRITE_TIME) wire.writeTime = attr.writeTime;
      if (wire.mask & SHAREFS_ATTR_VALID_CHANGE_TIME) wire.attrChangeTime = attr.attrChangeTime;
      if (wire.mask & SHAREFS_ATTR_VALID_SPECIAL_PERMS) wire.specialPerms = attr.specialPerms;
      if (wire.mask & SHAREFS_ATTR_VALID_OWNER_PERMS) wire.ownerPerms = attr.ownerPerms;
      if (wire.mask & SHAREFS_ATTR_VALID_GROUP_PERMS) wire.groupPerms = attr.groupPerms;
      if (wire.mask & SHAREFS_ATTR_VALID_OTHER_PERMS) wire.otherPerms = attr.otherPerms;
      if (wire.mask & SHAREFS_ATTR_VALID_USERID) wire.userId = attr.userId;
      if (wire.mask & SHAREFS_ATTR_VALID_GROUPID) wire.groupId = attr.groupId;
      if (wire.mask & SHAREFS_ATTR_VALID_FLAGS) wire.flags = attr.flags;
      SharefsAttr_Pack(&wire, req + 16);
      PutName(req + 124, name);
      HGFileCopySendPacket(s, size, OnReply<REPLY_SET_ATTR>);
      return FLOW_WAIT;
   }
   if (name.size() > 6086) {
      Log("%s: file name size %zu exceeds SHAREFS packet\n", "HGFileCopySetGuestFileAttr",
          name.size());
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   size_t size = 59 + name.size();
   uint8_t *req = Request(s, SHAREFS_OP_SETATTR, size);
   uint8_t bits = 0;
   SharefsAttr v1{};
   v1.type = attr.type;
   if (attr.mask & SHAREFS_ATTR_VALID_CREATE_TIME) {
      bits |= 0x02;
      v1.creationTime = attr.creationTime;
   }
   if (attr.mask & SHAREFS_ATTR_VALID_ACCESS_TIME) {
      bits |= 0x44;
      v1.accessTime = attr.accessTime;
   }
   if (attr.mask & SHAREFS_ATTR_VALID_WRITE_TIME) {
      bits |= 0x88;
      v1.writeTime = attr.writeTime;
   }
   if (attr.mask & SHAREFS_ATTR_VALID_CHANGE_TIME) {
      bits |= 0x10;
      v1.attrChangeTime = attr.attrChangeTime;
   }
   req[8] = bits;
   SharefsAttr_PackV1(&v1, req + 9);
   PutName(req + 54, name);
   HGFileCopySendPacket(s, size, OnReply<REPLY_SET_ATTR>);
   return FLOW_WAIT;
}

void HGFileCopyFinishedSetFileAttrCB(Session *s, const uint8_t *, size_t)
{
   HGFileCopyProcessNextFileInfo(s);
}

/* The host attributes of the current entry, overridden, to the guest. */
Flow HGFileCopySetGuestFileAttr(Session *s)
{
   SharefsAttr attr{};
   FileInfo *e = s->current;
   attr.type = e->attr.type;
   if (s->kind != KIND_SEND_EX && s->kind != KIND_READER_TO) {
      int64_t c, a, w, ch;
      int mode = 0;
      std::string path = e->hostPath;
      while (path.size() > 1 && path.back() == '/') {
         path.pop_back();
      }
      bool haveMode = File_GetFilePermissions(path.c_str(), &mode);
      if (File_GetTimes(path.c_str(), &c, &a, &w, &ch)) {
         if (c < 0 && a >= 0) {
            c = a;
         }
         if (c >= 0) {
            attr.mask |= SHAREFS_ATTR_VALID_CREATE_TIME;
            attr.creationTime = (uint64_t)c;
         }
         if (a >= 0) {
            attr.mask |= SHAREFS_ATTR_VALID_ACCESS_TIME;
            attr.accessTime = (uint64_t)a;
         }
         if (w >= 0) {
            attr.mask |= SHAREFS_ATTR_VALID_WRITE_TIME;
            attr.writeTime = (uint64_t)w;
         }
         if (ch >= 0) {
            attr.mask |= SHAREFS_ATTR_VALID_CHANGE_TIME;
            attr.attrChangeTime = (uint64_t)ch;
         }
         if (!haveMode) {
            Log("%s: File %s error get attributes.\n", "HGFileCopyGetLocalAttr", path.c_str());
         }
      } else {
         Log("%s: File %s error get timestamps.\n", "HGFileCopyGetLocalAttr", path.c_str());
         if (!haveMode) {
            Log("%s: File %s error get attributes.\n", "HGFileCopyGetLocalAttr", path.c_str());
            return FLOW_AGAIN;
         }
      }
      if (haveMode) {
         attr.mask |= SHAREFS_ATTR_VALID_PERMS;
         attr.specialPerms = (uint8_t)((mode >> 9) & 7);
         attr.ownerPerms = (uint8_t)((mode >> 6) & 7);
         attr.groupPerms = (uint8_t)((mode >> 3) & 7);
         attr.otherPerms = (uint8_t)(mode & 7);
      }
   }
   HGFileCopyApplyAttrOverride(&s->override, &attr);
   return SendSetAttr(s, attr);
}


Flow HGFileCopyIsGuestFileDir(Session *s)
{
   const std::string &name = s->current->guestName;
   bool v2 = s->opGetAttr == SHAREFS_OP_GETATTR_V2;
   if (name.size() > (v2 ? 6120u : 6132u)) {
      Log("%s: file name size %zu exceeds SHAREFS packet\n", "HGFileCopyIsGuestFileDir",
          name.size());
      Log("%s Operation aborted [%s] %d\n", "HGFileCopyIsGuestFileDir",
          CPNameToLogString(name.data(), name.size()), SHAREFS_INVALID_NAME);
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   size_t size = (v2 ? 25 : 13) + name.size();
   uint8_t *req = Request(s, s->opGetAttr, size);
   PutName(req + (v2 ? 20 : 8), name);
   HGFileCopySendPacket(s, size, OnReply<REPLY_IS_DIR>);
   return FLOW_WAIT;
}

void HGFileCopyIsGuestFileDirCB(Session *s, const uint8_t *p, size_t)
{
   const std::string &name = s->current->guestName;
   SharefsAttr attr;
   if (s->opGetAttr == SHAREFS_OP_GETATTR_V2) {
      SharefsAttr_Unpack(p + 8, &attr);
   } else {
      SharefsAttr_UnpackV1(p + 8, &attr);
   }
   if (attr.type != SHAREFS_TYPE_DIRECTORY) {
      Log("%s Operation aborted [%s] %d\n", "HGFileCopyIsGuestFileDirCB",
          CPNameToLogString(name.data(), name.size()), SHAREFS_FILE_EXISTS);
      HGFileCopyFinish(s, SHAREFS_FILE_EXISTS);
      return;
   }
   if (HGFileCopySetGuestFileAttr(s) == FLOW_AGAIN) {
      HGFileCopyProcessNextFileInfo(s);
   }
}

void HGFileCopyFinishedCreateDirCB(Session *s, const uint8_t *, size_t)
{
   HGFileCopyProcessNextFileInfo(s);
}

void HGFileCopyFinishedSendSymlinkToGuestCB(Session *s, const uint8_t *, size_t)
{
   if (HGFileCopySetGuestFileAttr(s) == FLOW_AGAIN) {
      HGFileCopyProcessNextFileInfo(s);
   }
}

Flow HGFileCopySendSymlinkToGuest(Session *s)
{
   FileInfo *e = s->current;
   if (s->flags & HGFC_FLAG_SKIP_SYMLINKS) {
      return FLOW_AGAIN;
   }
   const std::string &name = e->guestName;
   if (name.size() > 6125) {
      Log("%s: remote file name is too large\n", "HGFileCopySendSymlinkToGuest");
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   char *target = Posix_ReadLink(e->hostPath.c_str());
   if (target == nullptr) {
      Abort(s, SHAREFS_NO_SUCH_FILE, MSGTXT(msg.HGFileCopy.noOpenLocalSymlink)
                   "Cannot open local symlink for read.\nCanceling the file copy operation.\n");
      return FLOW_WAIT;
   }
   size_t t = strlen(target);
   if (t >= 6127 - name.size()) {
      free(target);
      Abort(s, SHAREFS_INVALID_NAME, MSGTXT(msg.HGFileCopy.symlinkNameTooLong)
                   "The name of the symlink in the virtual machine is too long."
                   "\nCanceling the file copy operation.\n");
      return FLOW_WAIT;
   }
   size_t nl = name.size();
   size_t size = 18 + nl + t;
   uint8_t *req = Request(s, SHAREFS_OP_SYMLINK_CREATE, size);
   PutName(req + 8, name);
   Sharefs_Put32(req + 13 + nl, (uint32_t)t);
   memcpy(req + 17 + nl, target, t + 1);
   CPName_CharToNul((char *)req + 17 + nl, t, '/');
   free(target);
   HGFileCopySendPacket(s, size, OnReply<REPLY_SYMLINK>);
   return FLOW_WAIT;
}

void HGFileCopyFinishedWriteFileCB(Session *s, const uint8_t *p, size_t)
{
   bool v3 = s->opWrite != SHAREFS_OP_WRITE;
   uint32_t count = Sharefs_Get32(p + (v3 ? 0 : 8));
   if (count == 0) {
      Log("%s: The Sharefs server wrote 0 bytes. Aborting copy.\n",
          "HGFileCopyFinishedWriteFileCB");
      Abort(s, SHAREFS_GENERIC_ERROR, MSGTXT(msg.dnd.noGuestWrite)
                   "Cannot write file to virtual machine.\nCanceling the file copy operation.\n");
      return;
   }
   if (count > s->chunk) {
      Log("%s: Server wrote more data than  it was given. ActualSize: %u "
          "RequestedReadSize: %u\n", "HGFileCopyFinishedWriteFileCB", count, s->chunk);
      count = s->chunk;
   }
   s->copied += count;
   s->offset += count;
   if ((s->flags & HGFC_FLAG_NO_UI) == 0 &&
       !HGFileCopyUpdateProgress(s, nullptr, nullptr, false, true)) {
      HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
      return;
   }
   HGFileCopyWriteGuestFile(s);
}

/* Ends the copy on a host file that could not be read: the guest file being
 * written is closed by the end of the copy and the user is told.  A failure
 * without an errno still ends as a failure. */
static void FailHostRead(Session *s, int err)
{
   StoreMessage(s, MSGTXT(msg.HGFileCopy.errReadLocalFile)
                "Cannot read file on host machine: \"%s\"\nCanceling the file copy "
                "operation.\n", Display(s->current->hostPath).c_str());
   StopHostReader(s);
   FileIO_Close(&s->hostFile);
   HGFileCopyFinish(s, SharefsErrnoToStatus(err != 0 ? err : EIO));
}

void HGFileCopyWriteGuestFile(Session *s)
{
   /* A host file that cannot be positioned has data the guest did not get:
    * closing the guest file here would let a truncated file pass for the
    * copy, so this fails the copy as a failed read does. */
   errno = 0;
   if (FileIO_Seek(&s->hostFile, (int64_t)s->offset, FILEIO_SEEK_BEGIN) != (int64_t)s->offset) {
      int err = errno;
      Log("%s: Could not seek to %lu\n", "HGFileCopyWriteGuestFile", (unsigned long)s->offset);
      FailHostRead(s, err);
      return;
   }
   bool v3 = s->opWrite == SHAREFS_OP_WRITE_V3;
   size_t dataAt = v3 ? 33 : 25;
   uint32_t max = v3 ? HGFileCopyGetMaxDataSize(s->packetSize) : SHAREFS_V1_DATA_SIZE;
   size_t got = 0;
   if (!TakeHostRead(s, s->offset, dataAt, max, &got)) {
      FileIOResult r = FileIO_Read(&s->hostFile, s->packet + dataAt, max, &got);
      if (r != FILEIO_SUCCESS && r != FILEIO_EOF) {
         int err = errno;
         Log("%s: Error reading local file: \"%s\"(%i)\n", "HGFileCopyWriteGuestFile",
             s->current->hostPath.c_str(), err);
         FailHostRead(s, err);
         return;
      }
   }
   if (got == 0) {
      StopHostReader(s);
      HGFileCopyCloseGuestFile(s);
      return;
   }
   s->chunk = (uint32_t)got;
   uint8_t *req = s->packet;
   Sharefs_Put32(req, SHAREFS_REQUEST_ID);
   Sharefs_Put32(req + 4, s->opWrite);
   /* Both versions: handle, write flags, offset, size; version 3 adds a
    * reserved word before the data. */
   memset(req + 8, 0, dataAt - 8);
   Sharefs_Put32(req + 8, s->guestHandle);
   req[12] = 1;
   Sharefs_Put64(req + 13, s->offset);
   Sharefs_Put32(req + 21, (uint32_t)got);
   if (got == max) {
      /* While this chunk travels, the next one, which the copy reads once
       * the guest has taken this one whole.  Started first: the reply may
       * come before the send returns. */
      StartHostRead(s, s->offset + got, dataAt, max);
   }
   HGFileCopySendPacket(s, dataAt + got, OnReply<REPLY_WRITE_FILE>);
}

Flow HGFileCopySendFileToGuest(Session *s)
{
   FileInfo *e = s->current;
   FileIOResult r = FileIO_Open(&s->hostFile, e->hostPath.c_str(), FILEIO_ACCESS_READ,
                                FILEIO_ACTION_OPEN_EXISTING);
   if (r != FILEIO_SUCCESS) {
      int err = errno;
      Log("%s: Local file open error %s: %d\n", "HGFileCopySendFileToGuest",
          e->hostPath.c_str(), err);
      Abort(s, SharefsErrnoToStatus(err), MSGTXT(msg.HGFileCopy.noOpenLocalFileRead)
                   "Cannot open local file for read.\nCanceling the file copy operation.\n");
      return FLOW_WAIT;
   }
   return HGFileCopyOpenGuestFile(s);
}

Flow HGFileCopySendDirToGuest(Session *s)
{
   const std::string &name = s->current->guestName;
   if (name.size() > 6129) {
      Log("%s: remote file name is too large\n", "HGFileCopySendDirToGuest");
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return FLOW_WAIT;
   }
   size_t size = 14 + name.size();
   uint8_t *req = Request(s, SHAREFS_OP_CREATE_DIR, size);
   req[8] = 7;
   PutName(req + 9, name);
   HGFileCopySendPacket(s, size, OnReply<REPLY_CREATE_DIR>);
   return FLOW_WAIT;
}

void HGFileCopyOpenGuestFileForReader(Session *s);

Flow HGFileCopySendFileToGuestEntry(Session *s)
{
   FileInfo *e = s->current;
   if ((s->flags & HGFC_FLAG_NO_UI) == 0) {
      std::string shown = Display(e->hostPath);
      if (!HGFileCopyUpdateProgress(s, MSGTXT(msg.HGFileCopy.WriteFile)
                          "Copying file \"%s\" to virtual machine", shown.c_str(), false, true)) {
         HGFileCopyFinish(s, SHAREFS_GENERIC_ERROR);
         return FLOW_WAIT;
      }
   }
   if (s->kind == KIND_READER_TO) {
      HGFileCopyOpenGuestFileForReader(s);
      return FLOW_WAIT;
   }
   switch (e->attr.type) {
   case SHAREFS_TYPE_DIRECTORY:
      return e->dirEnd ? HGFileCopySetGuestFileAttr(s) : HGFileCopySendDirToGuest(s);
   case SHAREFS_TYPE_SYMLINK:
      return HGFileCopySendSymlinkToGuest(s);
   default:
      return HGFileCopySendFileToGuest(s);
   }
}

/* Local file type: 0 and the type, or 1 / 8. */
uint32_t HGFileCopyGetLocalFileType(const char *path, uint32_t *type)
{
   struct stat st;
   if (Posix_Lstat(path, &st) != 0) {
      return SHAREFS_NO_SUCH_FILE;
   }
   if (S_ISLNK(st.st_mode)) {
      *type = SHAREFS_TYPE_SYMLINK;
   } else if (S_ISREG(st.st_mode)) {
      *type = SHAREFS_TYPE_REGULAR;
   } else if (S_ISDIR(st.st_mode)) {
      *type = SHAREFS_TYPE_DIRECTORY;
   } else {
      return SHAREFS_ACCESS_DENIED;
   }
   return SHAREFS_SUCCESS;
}

uint32_t HGFileCopyScanLocalDir(Session *s, const std::string &dir, const std::string &guestName)
{
   char **names = nullptr;
   int count = File_ListDirectory(dir.c_str(), &names);
   if (count < 0) {
      return SHAREFS_ACCESS_DENIED;
   }
   std::vector<std::string> list;
   for (int i = 0; i < count; i++) {
      list.push_back(names[i]);
      free(names[i]);
   }
   free(names);
   for (const std::string &name : list) {
      if (name == "." || name == "..") {
         continue;
      }
      std::string host = dir + "/" + name;
      if (host.size() > kNameMax) {
         return SHAREFS_INVALID_NAME;
      }
      char *formC;
      size_t formCSize;
      SharefsNameToFormC(name.data(), name.size(), &formC, &formCSize);
      std::string guest = guestName;
      guest.push_back('\0');
      guest.append(formC, formCSize);
      free(formC);
      if (guest.size() + 1 > CPNAME_BUFFER_SIZE) {
         return SHAREFS_INVALID_NAME;
      }
      uint32_t type;
      uint32_t r = HGFileCopyGetLocalFileType(host.c_str(), &type);
      if (r != 0) {
         return r;
      }
      FileInfo *e;
      if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, TypeAttr(type), &e)) {
         return SHAREFS_GENERIC_ERROR;
      }
      if (type == SHAREFS_TYPE_DIRECTORY) {
         r = HGFileCopyScanLocalDir(s, host, guest);
         if (r != 0) {
            return r;
         }
         if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, TypeAttr(type), &e)) {
            return SHAREFS_GENERIC_ERROR;
         }
         e->dirEnd = true;
      } else if (type == SHAREFS_TYPE_REGULAR) {
         int64_t size = File_GetSize(host.c_str());
         if (size < 0) {
            return SHAREFS_NO_SUCH_FILE;
         }
         s->totalSize += (uint64_t)size;
      }
   }
   return SHAREFS_SUCCESS;
}

/* Adds one host item (and a tree below a directory) under guest name. */
uint32_t AddHostItem(Session *s, const char *fn, const std::string &host,
                     const std::string &guest, uint32_t type, bool sendFiles)
{
   FileInfo *e;
   if (type == SHAREFS_TYPE_DIRECTORY) {
      if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, TypeAttr(type), &e)) {
         return SHAREFS_GENERIC_ERROR;
      }
      uint32_t r = HGFileCopyScanLocalDir(s, host, guest);
      if (r != 0) {
         if (sendFiles) {
            StoreMessage(s, MSGTXT(msg.HGFileCopy.noScanDir)
                         "Cannot scan local directory. You might not have permission to "
                         "perform the operation.\nCanceling the file copy operation.\n");
         }
         return r;
      }
      if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, TypeAttr(type), &e)) {
         return SHAREFS_GENERIC_ERROR;
      }
      e->dirEnd = true;
      return SHAREFS_SUCCESS;
   }
   struct stat st;
   if (Posix_Lstat(host.c_str(), &st) != 0) {
      Log("%s: Error, unable to access %s\n", fn, host.c_str());
      return SHAREFS_NO_SUCH_FILE;
   }
   if (!HGFileCopyAddFileInfo(s, host, guest, nullptr, TypeAttr(type), &e)) {
      if (sendFiles) {
         Log("%s: Error, add file info failed for %s \n", fn, host.c_str());
      }
      return SHAREFS_GENERIC_ERROR;
   }
   if (type == SHAREFS_TYPE_REGULAR) {
      int64_t size = File_GetSize(host.c_str());
      if (size < 0) {
         if (sendFiles) {
            StoreMessage(s, MSGTXT(msg.HGFileCopy.noGetSize)
                         "Cannot determine local file size. You might not have permission to "
                         "perform the operation, or the file may not exist."
                         "\nCanceling the file copy operation.\n");
         }
         return SHAREFS_NO_SUCH_FILE;
      }
      s->totalSize += (uint64_t)size;
   }
   return SHAREFS_SUCCESS;
}


}  // namespace hgfc
