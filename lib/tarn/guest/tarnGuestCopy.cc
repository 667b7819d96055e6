/*
 * Copying a file between host and guest.  The host-guest file-copy library
 * does the transfer; this gives it a transport: each shared-folders packet
 * it makes goes to the VM process as one request (op 84) and the packet in
 * the reply goes back to it.  The copy op is found again by its cookie for
 * every packet, so a copy that ended meanwhile is never touched.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "tarn/guest/tarnGuest.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnWire.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnMsg.h"
#include "hgFileCopy/hgFileCopy.h"
#include "crypto/crypto.h"
#include "log/log.h"

namespace {

/* Library status of a transport that delivers no reply. */
constexpr uint32_t kTransportCancelled = 10;
constexpr uint32_t kTransportFailed = 19;

void *CookieData(uint64_t cookie)
{
   return reinterpret_cast<void *>(static_cast<uintptr_t>(cookie));
}

uint64_t DataCookie(void *data)
{
   return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
}

/* The packet op's own fields: where its reply goes. */
struct PacketFields {
   uint64_t copyCookie;
   HGFileCopyReplyFunc reply;
   HGFileCopySession *session;
};

void FreePacketFields(void *data)
{
   delete static_cast<PacketFields *>(data);
}

void FinishPacket(TarnError err, CastwellAsyncOp *op, TarnHandle)
{
   PacketFields *p = static_cast<PacketFields *>(op->payload);
   if (op->vm == nullptr || p == nullptr || p->reply == nullptr || p->session == nullptr) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", "TarnVMCopyFileSendPacketCallback");
      if (p != nullptr && p->reply != nullptr) {
         p->reply(kTransportFailed, p->session, nullptr, 0);
      }
      return;
   }
   size_t length = 0;
   uint8_t *reply = nullptr;
   CastwellAsyncOp *copy = CastwellAsyncOpFindByCookieRef(p->copyCookie);
   if (copy == nullptr) {
      err = TARN_E_CANCELLED;
   } else {
      if (err == TARN_OK) {
         reply = CastwellGuestCopyReply(op, &length);
         TarnMsgBodyCursor cursor;
         err = reply == nullptr ? (TarnError)TARN_E_INVALID_MESSAGE_HEADER
                                : TarnMsgParseResponseHeader(
                                     "TarnVMCopyFileSendPacketCallback", __LINE__, &cursor,
                                     reinterpret_cast<const TarnMsgResponse *>(reply),
                                     TARN_MSG_HEADER_SIZE);
      }
      if (err != TARN_OK && CastwellGuestFields(copy) != nullptr) {
         CastwellGuestFields(copy)->copyError = err;
      }
      CastwellAsyncOpRelease(copy);
   }
   HGFileCopyReplyFunc replyFunc = p->reply;
   HGFileCopySession *session = p->session;
   p->reply = nullptr;
   if (err == TARN_OK) {
      replyFunc(0, session, reply + TARN_MSG_HEADER_SIZE, CastwellLe32(reply + 14));
   } else {
      replyFunc(err == TARN_E_CANCELLED ? kTransportCancelled : kTransportFailed, session, nullptr,
                0);
   }
   free(reply);
}

void SendPacket(const uint8_t *packet, size_t length, void *sendClientData,
                HGFileCopyReplyFunc replyFunc, HGFileCopySession *session, uint32_t timeout)
{
   uint64_t cookie = DataCookie(sendClientData);
   CastwellAsyncOp *copy = CastwellAsyncOpFindByCookieRef(cookie);
   if (copy == nullptr) {
      replyFunc(kTransportCancelled, session, nullptr, 0);
      return;
   }
   CastwellVM *vm = static_cast<CastwellVM *>(copy->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   CastwellSDKLockHandleState(s);
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
      TQXI_SHAREFS_SEND_PACKET_COMMAND, CastwellAsyncOp_SendMsgToTQX, FinishPacket, nullptr, vm, 0);
   uint8_t *body = nullptr;
   if (op != nullptr) {
      op->payload = new PacketFields{cookie, replyFunc, session};
      op->payloadFree = FreePacketFields;
      CastwellGuestOp *g = CastwellGuestFields(copy);
      bool reader = copy->opCode == TARN_COMMAND_COPY_FILE_FROM_READER_TO_GUEST ||
                    copy->opCode == TARN_COMMAND_COPY_FILE_FROM_GUEST_TO_READER;
      body = reader && g != nullptr
                ? CastwellGuestBuildRequest(op, 8 + length, 0x80, g->interactive ? 0x8u : 0,
                                            false, g->credentialType, g->credentialText)
                : CastwellGuestBuildRequest(op, 8 + length, 0x80, 0, true, -1, nullptr);
   }
   if (body == nullptr) {
      if (CastwellGuestFields(copy) != nullptr) {
         CastwellGuestFields(copy)->copyError = TARN_E_OUT_OF_MEMORY;
      }
      if (op != nullptr) {
         static_cast<PacketFields *>(op->payload)->reply = nullptr;
         CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      }
      CastwellSDKUnlockHandleState(s);
      CastwellAsyncOpRelease(copy);
      replyFunc(kTransportCancelled, session, nullptr, 0);
      return;
   }
   uint32_t n = (uint32_t)length;
   memcpy(body, &n, sizeof n);
   memcpy(body + 4, &timeout, sizeof timeout);
   memcpy(body + 8, packet, length);
   CastwellAsyncOp_StartAsyncOp(op);
   CastwellSDKUnlockHandleState(s);
   CastwellAsyncOpRelease(copy);
}

bool CopyDone(bool success, uint32_t status, void *sendClientData, void *)
{
   CastwellAsyncOp *copy = CastwellAsyncOpFindByCookieRef(DataCookie(sendClientData));
   if (copy == nullptr) {
      return true;
   }
   TarnError err = TARN_OK;
   if (!success) {
      CastwellGuestOp *g = CastwellGuestFields(copy);
      err = g != nullptr && g->copyError != TARN_OK ? g->copyError
            : status != 0                           ? Tarn_TranslateSharefsError((int)status)
                                                    : (TarnError)TARN_E_FAIL;
   }
   CastwellAsyncOp_FinishAsyncOp(err, copy);
   CastwellAsyncOpRelease(copy);
   return true;
}

/* The execute step of both plain copies. */
void CopyAsync(CastwellAsyncOp *op)
{
   CastwellGuestOp *g = CastwellGuestFields(op);
   int32_t family = 0;
   TarnError err = Tarn_GetProperties(op->vmHandle, TARN_PROPERTY_GUEST_OS_FAMILY, &family, 0);
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
      return;
   }
   HGFileCopyAttrOverride attrs;
   memset(&attrs, 0, sizeof attrs);
   bool given = false;
   if (g->attributes != 0) {
      const int32_t ids[3] = {TARN_PROPERTY_FILE_UNIXOWNERID, TARN_PROPERTY_FILE_UNIXGROUPID,
                              TARN_PROPERTY_FILE_UNIXPERMS};
      int32_t values[3] = {-1, -1, -1};
      for (int i = 0; i < 3; i++) {
         TarnError rerr = TarnPropertyList_GetProperties(g->attributes, ids[i], &values[i], 0);
         if (rerr != TARN_OK && TARN_ERROR_CODE(rerr) != TARN_E_UNRECOGNIZED_PROPERTY &&
             TARN_ERROR_CODE(rerr) != TARN_E_NOT_FOUND) {
            CastwellAsyncOp_FinishAsyncOp(rerr, op);
            return;
         }
      }
      if (values[0] != -1) {
         attrs.mask |= 0x400;
         attrs.userId = (uint32_t)values[0];
      }
      if (values[1] != -1) {
         attrs.mask |= 0x800;
         attrs.groupId = (uint32_t)values[1];
      }
      if (values[2] != -1) {
         attrs.mask |= 0x3c0;
         attrs.specialPerms = (uint8_t)((values[2] >> 9) & 7);
         attrs.ownerPerms = (uint8_t)((values[2] >> 6) & 7);
         attrs.groupPerms = (uint8_t)((values[2] >> 3) & 7);
         attrs.otherPerms = (uint8_t)(values[2] & 7);
      }
      given = attrs.mask != 0;
   }
   bool windows = (family & 2) != 0;
   if (windows && given) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   bool toGuest = op->opCode == TARN_COMMAND_COPY_FILE_FROM_HOST_TO_GUEST;
   uint32_t options = (toGuest ? 0x103u : 0x18bu) | (windows ? 0x20u : 0);
   void *cookie = CookieData(op->cookie);
   /* The library may end the copy before it returns: keep the paths. */
   std::string host = g->hostPath;
   std::string guest = g->path;
   if (toGuest) {
      if (given) {
         HGFileCopy_SendFileEx(host.c_str(), guest.c_str(), SendPacket, cookie, CopyDone, cookie,
                               options, &attrs);
      } else {
         HGFileCopy_SendFile(host.c_str(), guest.c_str(), SendPacket, cookie, CopyDone, cookie,
                             options);
      }
   } else if (given) {
      HGFileCopy_GetFileEx(host.c_str(), guest.c_str(), SendPacket, cookie, CopyDone, cookie,
                           options, &attrs);
   } else {
      HGFileCopy_GetFile(host.c_str(), guest.c_str(), SendPacket, cookie, CopyDone, cookie,
                         options);
   }
}

void FinishCopy(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   Log("%s. asyncOpType = %d, jobHandle = %d, err = %ld\n", "TarnVMFinishCopyFile",
       (int)op->opCode, (int)job, (long)err);
   CastwellGuestOp *g = CastwellGuestFields(op);
   if (TARN_ERROR_CODE(err) == TARN_E_FAIL &&
       op->opCode == TARN_COMMAND_COPY_FILE_FROM_GUEST_TO_HOST && g != nullptr &&
       g->hostPath != nullptr) {
      std::string host = g->hostPath;
      size_t slash = host.rfind('/');
      std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
      struct stat st;
      if (stat(dir.c_str(), &st) != 0) {
         err = TARN_E_FILE_NAME_INVALID;
      }
   }
   if (job != 0) {
      TarnJob_ReportResultFromOneVM(job, op->vmHandle, err);
   }
}

TarnHandle CopyImpl(const char *fn, TarnHandle vmHandle, const char *hostPath,
                    const char *guestPath, TarnHandle propertyList, TarnEventProc callbackProc,
                    void *clientData, bool toGuest)
{
   TarnError err = CastwellGuestCheckString(hostPath, false);
   if (err == TARN_OK) {
      err = CastwellGuestCheckString(guestPath, false);
   }
   struct stat st;
   if (err == TARN_OK && toGuest && stat(hostPath, &st) != 0) {
      err = TARN_E_FILE_NOT_FOUND;
   }
   TarnHandle job = 0;
   CastwellVM *vm = nullptr;
   if (!CastwellGuestOpenCall(fn, vmHandle, callbackProc, clientData, &job, &vm)) {
      return job;
   }
   if (err != TARN_OK) {
      return CastwellGuestHandOver(vm, nullptr, job, err);
   }
   CastwellAsyncOp *op = CastwellGuestAllocOp(toGuest ? TARN_COMMAND_COPY_FILE_FROM_HOST_TO_GUEST
                                                      : TARN_COMMAND_COPY_FILE_FROM_GUEST_TO_HOST,
                                              FinishCopy, vm, job);
   if (op == nullptr) {
      return CastwellGuestHandOver(vm, nullptr, job, TARN_E_OUT_OF_MEMORY);
   }
   op->startProc = CopyAsync;
   CastwellGuestOp *g = CastwellGuestFields(op);
   g->hostPath = strdup(hostPath);
   g->path = strdup(guestPath);
   if (g->hostPath == nullptr || g->path == nullptr) {
      return CastwellGuestHandOver(vm, op, job, TARN_E_OUT_OF_MEMORY);
   }
   if (propertyList != 0 && Tarn_AddRefHandle(propertyList) == TARN_OK) {
      g->attributes = propertyList;
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return CastwellGuestHandOver(vm, op, job, TARN_OK);
}


/* A reader copy's own record. */
struct ReaderCopy {
   TarnVMCopyFileReaderProc proc;
   void *procData;
   HGFileCopyAttrOverride attrs;
   bool hidden;
   bool readOnly;
};

void FreeReaderCopy(void *data)
{
   delete static_cast<ReaderCopy *>(data);
}

/* The caller's procedure, its failures as the library's statuses. */
uint32_t ReaderCallback(uint8_t *buffer, uint32_t size, uint64_t offset, uint32_t *count,
                        void *clientData)
{
   ReaderCopy *r = static_cast<ReaderCopy *>(clientData);
   TarnError err = r->proc(buffer, size, offset, count, r->procData);
   if (err == TARN_OK) {
      return 0;
   }
   Log("%s: Copyfile reader callback failed.", "TarnVMCopyFileReaderCB");
   switch (TARN_ERROR_CODE(err)) {
   case TARN_E_FILE_NOT_FOUND: return 1;
   case TARN_E_FILE_ALREADY_EXISTS: return 4;
   case TARN_E_FILE_ACCESS_ERROR: return 8;
   default: return 10;
   }
}

/* The execute step of the reader copies; the transfer runs on this thread. */
void CopyUsingReaderAsync(CastwellAsyncOp *op)
{
   CastwellGuestOp *g = CastwellGuestFields(op);
   ReaderCopy *r = static_cast<ReaderCopy *>(g->extra);
   int32_t family = 0;
   TarnError err = Tarn_GetProperties(op->vmHandle, TARN_PROPERTY_GUEST_OS_FAMILY, &family, 0);
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
      return;
   }
   bool toGuest = op->opCode == TARN_COMMAND_COPY_FILE_FROM_READER_TO_GUEST;
   uint32_t options = (toGuest ? 0x103u : 0x183u) | ((family & 2) != 0 ? 0x20u : 0);
   HGFileCopyReader reader = {ReaderCallback, r, 0, 0};
   void *cookie = CookieData(op->cookie);
   std::string guest = g->path;
   HGFileCopyAttrOverride attrs = r->attrs;
   HGFileCopy_TransferFileUsingReader(&reader, guest.c_str(), SendPacket, cookie, CopyDone, cookie,
                                      options, toGuest ? &attrs : nullptr, toGuest);
}

/* An int32 or int64 file property of the list: -1 when absent. */
template <typename T>
TarnError Attribute(TarnHandle list, int32_t id, T *value)
{
   *value = -1;
   if (list == 0) {
      return TARN_OK;
   }
   TarnError err = TarnPropertyList_GetProperties(list, id, value, 0);
   int64_t code = TARN_ERROR_CODE(err);
   if (code == TARN_E_NOT_FOUND || code == TARN_E_INVALID_HANDLE ||
       code == TARN_E_UNRECOGNIZED_PROPERTY) {
      *value = -1;
      return TARN_OK;
   }
   return err;
}

TarnError ReaderAttributes(TarnHandle list, ReaderCopy *r)
{
   int32_t owner, group, perms, winAttrs;
   int64_t created, modified, accessed, changed;
   TarnError err = Attribute(list, TARN_PROPERTY_FILE_UNIXOWNERID, &owner);
   if (err == TARN_OK) err = Attribute(list, TARN_PROPERTY_FILE_UNIXGROUPID, &group);
   if (err == TARN_OK) err = Attribute(list, TARN_PROPERTY_FILE_UNIXPERMS, &perms);
   if (err == TARN_OK) err = Attribute(list, TARN_PROPERTY_FILE_WINATTRIBS, &winAttrs);
   if (err == TARN_OK) err = Attribute(list, TARN_PROPERTY_FILE_WINCREATE_DATE, &created);
   if (err == TARN_OK) err = Attribute(list, TARN_PROPERTY_FILE_MODIFY_DATE, &modified);
   if (err == TARN_OK) err = Attribute(list, TARN_PROPERTY_FILE_ACCESS_DATE, &accessed);
   if (err == TARN_OK) err = Attribute(list, TARN_PROPERTY_FILE_STAT_DATE, &changed);
   if (err != TARN_OK) {
      return err;
   }
   HGFileCopyAttrOverride &a = r->attrs;
   memset(&a, 0, sizeof a);
   if (owner != -1) {
      a.mask |= 0x400;
      a.userId = (uint32_t)owner;
   }
   if (group != -1) {
      a.mask |= 0x800;
      a.groupId = (uint32_t)group;
   }
   if (perms != -1) {
      a.mask |= 0x3c0;
      a.specialPerms = (uint8_t)((perms >> 9) & 7);
      a.ownerPerms = (uint8_t)((perms >> 6) & 7);
      a.groupPerms = (uint8_t)((perms >> 3) & 7);
      a.otherPerms = (uint8_t)(perms & 7);
   }
   if (winAttrs != -1) {
      a.mask |= 0x10;
      a.switches = (uint32_t)winAttrs;
   }
   const std::pair<int64_t, uint32_t> times[] = {{created, 1}, {modified, 2}, {accessed, 4},
                                                 {changed, 8}};
   uint64_t *fields[] = {&a.creationTime, &a.writeTime, &a.accessTime, &a.attrChangeTime};
   for (int i = 0; i < 4; i++) {
      if (times[i].first != -1) {
         a.mask |= times[i].second;
         *fields[i] = (uint64_t)times[i].first;
      }
   }
   return TARN_OK;
}

}  // namespace

extern "C" {

TarnHandle TarnVM_CopyFileFromHostToGuest(TarnHandle vmHandle, const char *hostPathName,
                                          const char *guestPathName, int32_t,
                                          TarnHandle propertyListHandle,
                                          TarnEventProc callbackProc, void *clientData)
{
   return CopyImpl("TarnVM_CopyFileFromHostToGuest", vmHandle, hostPathName, guestPathName,
                   propertyListHandle, callbackProc, clientData, true);
}

TarnHandle TarnVM_CopyFileFromGuestToHost(TarnHandle vmHandle, const char *guestPathName,
                                          const char *hostPathName, int32_t,
                                          TarnHandle propertyListHandle,
                                          TarnEventProc callbackProc, void *clientData)
{
   return CopyImpl("TarnVM_CopyFileFromGuestToHost", vmHandle, hostPathName, guestPathName,
                   propertyListHandle, callbackProc, clientData, false);
}

TarnHandle TarnVMCopyFileUsingReaderProc(TarnHandle vmHandle, TarnVMCopyFileReaderProc proc,
                                         void *procData, const char *guestPath, int32_t options,
                                         int32_t opCode, TarnHandle propertyListHandle,
                                         TarnEventProc callbackProc, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      return 0;
   }
   TarnError err = proc == nullptr ? (TarnError)TARN_E_INVALID_ARG
                                   : CastwellGuestCheckString(guestPath, false);
   CastwellVM *vm = CastwellGuestLockLiveVM(job, vmHandle, err);
   if (vm == nullptr) {
      return job;
   }
   int32_t type = 0;
   char *text = nullptr;
   bool interactive = false;
   err = TarnVMQueryGuestCredentials(propertyListHandle, vm, &type, &text, &interactive);
   if (err != TARN_OK) {
      return CastwellGuestHandOver(vm, nullptr, job, err);
   }
   if (propertyListHandle == 0 || type == vm->liveState->requestCredentialType) {
      interactive = interactive ||
                    (CastwellGuestLoginOptions(vm) & TARN_LOGIN_IN_GUEST_REQUIRE_INTERACTIVE) != 0;
   }
   CastwellAsyncOp *op = CastwellGuestAllocOp(opCode, FinishCopy, vm, job);
   if (op == nullptr) {
      if (text != nullptr) {
         Crypto_FreeSecretString(text);
      }
      return CastwellGuestHandOver(vm, nullptr, job, TARN_E_OUT_OF_MEMORY);
   }
   op->startProc = CopyUsingReaderAsync;
   CastwellGuestOp *g = CastwellGuestFields(op);
   g->credentialType = type;
   g->credentialText = text;
   g->interactive = interactive;
   ReaderCopy *r = new ReaderCopy{proc, procData, {}, (options & 1) != 0, (options & 2) != 0};
   g->extra = r;
   g->extraFree = FreeReaderCopy;
   g->path = strdup(guestPath);
   if (g->path == nullptr) {
      return CastwellGuestHandOver(vm, op, job, TARN_E_OUT_OF_MEMORY);
   }
   if (opCode == TARN_COMMAND_COPY_FILE_FROM_READER_TO_GUEST) {
      err = ReaderAttributes(propertyListHandle, r);
      if (err != TARN_OK) {
         return CastwellGuestHandOver(vm, op, job, err);
      }
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return CastwellGuestHandOver(vm, op, job, TARN_OK);
}

TarnHandle TarnVM_CopyFileFromReaderToGuest(TarnHandle vmHandle, TarnVMCopyFileReaderProc proc,
                                            void *procData, const char *guestPath,
                                            int32_t options, TarnHandle propertyListHandle,
                                            TarnEventProc callbackProc, void *clientData)
{
   return TarnVMCopyFileUsingReaderProc(vmHandle, proc, procData, guestPath, options,
                                        TARN_COMMAND_COPY_FILE_FROM_READER_TO_GUEST,
                                        propertyListHandle, callbackProc, clientData);
}

TarnHandle TarnVM_CopyFileFromGuestToReader(TarnHandle vmHandle, TarnVMCopyFileReaderProc proc,
                                            void *procData, const char *guestPath,
                                            int32_t options, TarnHandle propertyListHandle,
                                            TarnEventProc callbackProc, void *clientData)
{
   return TarnVMCopyFileUsingReaderProc(vmHandle, proc, procData, guestPath, options,
                                        TARN_COMMAND_COPY_FILE_FROM_GUEST_TO_READER,
                                        propertyListHandle, callbackProc, clientData);
}

}  // extern "C"
