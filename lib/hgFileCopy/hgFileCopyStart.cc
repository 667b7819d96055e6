/*
 * Host-guest file copy: creating and starting sessions.
 */
#include "hgFileCopy/hgFileCopyInt.h"

namespace hgfc {

Session *HGFileCopyNewSession(int kind, uint32_t flags, HGFileCopySendFunc send,
                              void *sendClientData, HGFileCopyDoneFunc done, void *doneClientData,
                              const HGFileCopyAttrOverride *override) {
   Session *s = new Session;
   s->kind = kind;
   s->flags = flags;
   uint32_t want = (flags & HGFC_FLAG_LEGACY_PACKETS) ? SHAREFS_PACKET_LEGACY
                                                      : HGFileCopyGetMaxPacketSize();
   const uint32_t sizes[] = {want, SHAREFS_PACKET_LEGACY, SHAREFS_PACKET_SMALL};
   /* The packet keeps room for a session header before it, where a
    * request is framed in place. */
   uint8_t *base = nullptr;
   for (uint32_t size : sizes) {
      base = (uint8_t *)calloc(1, SHAREFS_HEADER_SIZE + size + kPacketSlack);
      if (base != nullptr) {
         s->bufferSize = size;
         break;
      }
   }
   if (base == nullptr) {
      base = (uint8_t *)Util_SafeCalloc(1, SHAREFS_HEADER_SIZE + SHAREFS_PACKET_SMALL +
                                               kPacketSlack);
      s->bufferSize = SHAREFS_PACKET_SMALL;
   }
   s->packet = base + SHAREFS_HEADER_SIZE;
   s->packetSize = s->bufferSize;
   FileIO_Invalidate(&s->hostFile);
   s->send = send;
   s->sendClientData = sendClientData;
   s->done_ = done;
   s->doneClientData = doneClientData;
   s->override.mask = HGFC_OVERRIDE_DEFAULT_MASK;
   if (override != nullptr) {
      s->override = *override;
   }
   return s;
}

void Start(Session *s, Step afterCreate)
{
   s->afterCreate = afterCreate;
   HGFileCopyCreateSession(s);
}

/* The caller's guest path as a Form C CPName; FALSE after ending the copy. */
bool GuestCPName(Session *s, const char *fn, const char *guestPath, std::string *out)
{
   char buffer[CPNAME_BUFFER_SIZE];
   int len = HGFileCopyRemotePathToCPName(guestPath, buffer,
                                          (s->flags & HGFC_FLAG_WINDOWS_GUEST) != 0);
   if (len < 0) {
      Log("%s: Error, cannot convert %s to CPName\n", fn, guestPath ? guestPath : "(null)");
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return false;
   }
   char *formC;
   size_t formCSize;
   SharefsNameToFormC(buffer, (size_t)len, &formC, &formCSize);
   out->assign(formC, formCSize);
   free(formC);
   return true;
}

void HGFileCopySendFileImpl(int kind, const char *hostPath, const char *guestPath,
                  HGFileCopySendFunc send, void *sendClientData, HGFileCopyDoneFunc done,
                  void *doneClientData, uint32_t flags, const HGFileCopyAttrOverride *override)
{
   Session *s =
       HGFileCopyNewSession(kind, flags, send, sendClientData, done, doneClientData, override);
   uint32_t type;
   uint32_t r = HGFileCopyGetLocalFileType(hostPath, &type);
   if (r != 0) {
      Log("%s: Cannot determine file %s type\n", "HGFileCopySendFileImpl", hostPath);
      HGFileCopyFinish(s, r);
      return;
   }
   std::string guest;
   if (!GuestCPName(s, "HGFileCopySendFileImpl", guestPath, &guest)) {
      return;
   }
   r = AddHostItem(s, "HGFileCopySendFileImpl", hostPath, guest, type, false);
   if (r != 0) {
      HGFileCopyFinish(s, r);
      return;
   }
   Start(s, STEP_DRIVER);
}

/* Where a guest-to-host copy may create: the directory of hostPath. */
void SetHostRoot(Session *s, std::string dir)
{
   while (dir.size() > 1 && dir.back() == '/') {
      dir.pop_back();
   }
   if (dir.empty()) {
      s->hostRoot = ".";
      s->hostRootPrefix = "";
   } else {
      s->hostRoot = dir;
      s->hostRootPrefix = dir == "/" ? "/" : dir + "/";
   }
}

void HGFileCopyGetFileImpl(int kind, const char *hostPath, const char *guestPath,
                 HGFileCopySendFunc send, void *sendClientData, HGFileCopyDoneFunc done,
                 void *doneClientData, uint32_t flags, const HGFileCopyAttrOverride *override)
{
   Session *s =
       HGFileCopyNewSession(kind, flags, send, sendClientData, done, doneClientData, override);
   std::string guest;
   if (!GuestCPName(s, "HGFileCopyGetFileImpl", guestPath, &guest)) {
      return;
   }
   if (guest.size() > CPNAME_BUFFER_SIZE) {
      Log("%s: error: Form C name %zu too long\n", "HGFileCopyGetFileImpl", guest.size());
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return;
   }
   std::string host = hostPath != nullptr ? hostPath : "";
   while (host.size() > 1 && host.back() == '/') {
      host.pop_back();
   }
   size_t slash = host.rfind('/');
   if (host.empty() || host.size() > kNameMax) {
      HGFileCopyFinish(s, SHAREFS_INVALID_NAME);
      return;
   }
   SetHostRoot(s, slash == std::string::npos ? "" : slash == 0 ? "/" : host.substr(0, slash));
   s->guestName = guest;
   s->hostPath = host;
   s->afterGetAttr = STEP_DRIVER;
   Start(s, STEP_GET_ATTR);
}


}  // namespace hgfc
