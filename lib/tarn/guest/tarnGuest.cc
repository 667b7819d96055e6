/*
 * The path every guest request takes (see tarnGuest.h): the job and
 * the locked VM, the op and its request with the guest credential, the
 * wait for the guest tools, the reply; and the guest login that stores the
 * credential, the logout, per-request credentials and the capability check.
 */
#include "tarn/guest/tarnGuest.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnWire.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnMsg.h"
#include "crypto/crypto.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "core/base64.h"
#include "unicode/unicodeBase.h"

namespace {

constexpr const char *kAnonymousUser = "__Norvane_Tarn_Guest_User_Anonymous__";
constexpr const char *kAdminUser = "__Norvane_Tarn_Guest_User_Admin__";
constexpr const char *kConsoleUser = "__Norvane_Tarn_Guest_Console_User__";
constexpr const char *kSharedSecretUser = "__Rxowwtg_Igox_Yndizh_Tnjtlu_8__";

void FreeFields(void *data)
{
   CastwellGuestOp *g = static_cast<CastwellGuestOp *>(data);
   if (g == nullptr) {
      return;
   }
   if (g->credentialText != nullptr) {
      Crypto_FreeSecretString(g->credentialText);
   }
   free(g->path);
   free(g->hostPath);
   if (g->attributes != 0) {
      Tarn_ReleaseHandle(g->attributes);
   }
   if (g->extra != nullptr && g->extraFree != nullptr) {
      g->extraFree(g->extra);
   }
   free(g);
}

CastwellVM *LookUp(TarnHandle handle)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_VM, &object);
   CastwellVM *vm = s != nullptr ? static_cast<CastwellVM *>(object) : nullptr;
   return vm != nullptr && vm->liveState != nullptr ? vm : nullptr;
}

TarnHandle VmHandleId(const CastwellVM *vm)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   return s != nullptr ? s->id.load() : 0;
}

bool HasSocket(const CastwellVM *vm)
{
   return vm->liveState->connection.socket != nullptr;
}

/* A blob of the credential layouts: u32 lengths, then NUL-terminated
 * strings. */
std::vector<uint8_t> Blob(const std::vector<const char *> &lengths,
                          const std::vector<const char *> &texts)
{
   std::vector<uint8_t> blob;
   for (const char *t : lengths) {
      uint32_t n = t != nullptr ? (uint32_t)strlen(t) : 0;
      blob.insert(blob.end(), reinterpret_cast<uint8_t *>(&n),
                  reinterpret_cast<uint8_t *>(&n) + 4);
   }
   for (const char *t : texts) {
      if (t != nullptr) {
         blob.insert(blob.end(), t, t + strlen(t));
      }
      blob.push_back(0);
   }
   return blob;
}

/* Base64 of the blob, encrypted first under the session key when there is
 * one; the blob is wiped either way. */
TarnError EncodeBlob(std::vector<uint8_t> *blob, const CryptoKey *sessionKey, char **text)
{
   *text = nullptr;
   uint8_t *encrypted = nullptr;
   size_t encryptedLength = 0;
   const uint8_t *bytes = blob->data();
   size_t length = blob->size();
   if (sessionKey != nullptr) {
      CryptoError cerr = CryptoKey_EncryptWithMAC(sessionKey, CryptoKeyedHash_HMACSHA1(),
                                                  blob->data(), blob->size(), &encrypted,
                                                  &encryptedLength);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         Log("Failed to encrypt. Crypt Error %d.\n", (int)cerr);
         if (!blob->empty()) {
            explicit_bzero(blob->data(), blob->size());
         }
         return Tarn_TranslateCryptoError((int)cerr);
      }
      bytes = encrypted;
      length = encryptedLength;
   }
   bool ok = Base64_EasyEncode(bytes, length, text);
   if (!blob->empty()) {
      explicit_bzero(blob->data(), blob->size());
   }
   if (encrypted != nullptr) {
      Crypto_FreeSecret(encrypted, encryptedLength);
   }
   return ok ? (TarnError)TARN_OK : (TarnError)TARN_E_OUT_OF_MEMORY;
}

const CryptoKey *SessionKey(const CastwellVM *vm)
{
   return vm->liveState->sessionKey;
}

/* Reads a string of a property list; absent gives NULL and no error. */
TarnError ListString(TarnHandle list, int32_t id, char **out)
{
   *out = nullptr;
   TarnError err = TarnPropertyList_GetProperties(list, id, out, 0);
   return err;
}

void WipeString(char *text)
{
   if (text != nullptr) {
      Crypto_FreeSecretString(text);
   }
}

}  // namespace

extern "C" {

bool CastwellGuestOpenCall(const char *fn, TarnHandle vmHandle, TarnEventProc callbackProc,
                           void *clientData, TarnHandle *job, CastwellVM **vm)
{
   *vm = nullptr;
   *job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (*job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return false;
   }
   *vm = LookUp(vmHandle);
   if (*vm == nullptr) {
      TarnJob_ReportResultFromOneVM(*job, vmHandle, TARN_LOG_ERROR(TARN_E_INVALID_ARG, "%s", fn));
      return false;
   }
   CastwellSDKLockHandleState(CastwellVMHandleState(*vm));
   return true;
}

CastwellVM *CastwellGuestLockLiveVM(TarnHandle job, TarnHandle vmHandle, TarnError err)
{
   void *object = nullptr;
   CastwellHandleState *s =
      err == TARN_OK ? CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object) : nullptr;
   CastwellVM *vm = s != nullptr ? static_cast<CastwellVM *>(object) : nullptr;
   if (err == TARN_OK && (vm == nullptr || vm->liveState == nullptr)) {
      err = TARN_E_INVALID_ARG;
   }
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, err);
      return nullptr;
   }
   CastwellSDKLockHandleState(s);
   return vm;
}

void CastwellGuestUnlock(CastwellVM *vm)
{
   if (vm != nullptr) {
      CastwellSDKUnlockHandleState(CastwellVMHandleState(vm));
   }
}

TarnError CastwellGuestCheckString(const char *text, bool allowNull)
{
   if (text == nullptr) {
      return allowNull ? (TarnError)TARN_OK : (TarnError)TARN_E_INVALID_ARG;
   }
   return Unicode_IsValidUtf8(text) ? (TarnError)TARN_OK : (TarnError)TARN_E_INVALID_UTF8_STRING;
}

CastwellAsyncOp *CastwellGuestAllocOp(int32_t opCode, CastwellAsyncOpCompletionFn finish,
                                      CastwellVM *vm, TarnHandle job)
{
   CastwellAsyncOp *op =
      CastwellAsyncOp_AllocAsyncOp(opCode, CastwellAsyncOp_SendMsgToTQX, finish, nullptr, vm, job);
   if (op == nullptr) {
      return nullptr;
   }
   CastwellGuestOp *g = static_cast<CastwellGuestOp *>(calloc(1, sizeof(CastwellGuestOp)));
   if (g == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return nullptr;
   }
   op->payload = g;
   op->payloadFree = FreeFields;
   return op;
}

CastwellGuestOp *CastwellGuestFields(CastwellAsyncOp *op)
{
   return op != nullptr ? static_cast<CastwellGuestOp *>(op->payload) : nullptr;
}

uint32_t CastwellGuestLoginOptions(const CastwellVM *vm)
{
   return vm != nullptr && vm->liveState != nullptr ? vm->liveState->guestLoginOptions : 0;
}

uint8_t *CastwellGuestBuildRequest(CastwellAsyncOp *op, size_t bodySize, uint8_t commonFlags,
                                   uint32_t requestFlags, bool loginOption8,
                                   int32_t credentialType, const char *credentialText)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   if (credentialType < 0) {
      credentialType = vm->liveState->requestCredentialType;
      credentialText = vm->liveState->requestCredentials;
   }
   size_t credentialLength = TarnMsg_CredentialTypeHasString((uint32_t)credentialType) &&
                                   credentialText != nullptr
                                ? strlen(credentialText) + 1
                                : 0;
   /* The message layer refuses requests above its limit; so does this,
    * before anything is sent. */
   if (TARN_MSG_HEADER_SIZE + bodySize + credentialLength > TARN_MSG_MAX_REQUEST) {
      return nullptr;
   }
   TarnMsgRequest *req = TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE + bodySize, op->opCode,
                                              op->cookie, (uint32_t)credentialType,
                                              credentialText);
   if (req == nullptr) {
      return nullptr;
   }
   req->common.commonFlags |= commonFlags;
   req->requestFlags |= requestFlags;
   if (loginOption8 && (CastwellGuestLoginOptions(vm) & TARN_LOGIN_IN_GUEST_REQUIRE_INTERACTIVE)) {
      req->requestFlags |= 0x8u;
   }
   if (op->requestMsg != nullptr) {
      explicit_bzero(op->requestMsg, op->requestLength);
      free(op->requestMsg);
   }
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   return op->requestMsg + TARN_MSG_HEADER_SIZE;
}

TarnHandle CastwellGuestHandOver(CastwellVM *vm, CastwellAsyncOp *op, TarnHandle job,
                                 TarnError err)
{
   CastwellGuestUnlock(vm);
   if (err != TARN_OK) {
      if (op != nullptr) {
         CastwellAsyncOp_FinishAsyncOp(err, op);
      } else {
         TarnJob_ReportResultFromOneVM(job, VmHandleId(vm), err);
      }
   }
   return job;
}

}  // extern "C"

TarnHandle CastwellGuestCall(const char *fn, TarnHandle vmHandle, TarnEventProc callbackProc,
                             void *clientData, TarnError err, const CastwellGuestCallRequest &r,
                             const std::function<void(uint8_t *body, CastwellAsyncOp *op)> &fill)
{
   TarnHandle job = 0;
   CastwellVM *vm = nullptr;
   if (!CastwellGuestOpenCall(fn, vmHandle, callbackProc, clientData, &job, &vm)) {
      return job;
   }
   if (err != TARN_OK) {
      return CastwellGuestHandOver(vm, nullptr, job, err);
   }
   CastwellAsyncOp *op = CastwellGuestAllocOp(r.opCode, r.finish, vm, job);
   if (op == nullptr) {
      return CastwellGuestHandOver(vm, nullptr, job, TARN_E_OUT_OF_MEMORY);
   }
   CastwellGuestCredential cred;
   cred.type = -1;
   if (r.withCredential) {
      err = cred.Query(r.credentialHandle, vm);
      if (err != TARN_OK) {
         return CastwellGuestHandOver(vm, op, job, err);
      }
   }
   uint8_t *body = CastwellGuestBuildRequest(op, r.bodySize, r.commonFlags,
                                             r.requestFlags | (cred.interactive ? 0x8u : 0),
                                             true, cred.type, cred.text);
   cred.Wipe();
   if (body == nullptr) {
      return CastwellGuestHandOver(vm, op, job, r.noBody);
   }
   fill(body, op);
   return CastwellGuestHandOver(vm, op, job, TarnVMSendMsgToTQXWhenToolsAreOn(op));
}

extern "C" {

uint8_t *CastwellGuestCopyReply(CastwellAsyncOp *op, size_t *length)
{
   *length = 0;
   CastwellVM *vm = static_cast<CastwellVM *>(op != nullptr ? op->vm : nullptr);
   if (vm == nullptr || vm->liveState == nullptr || !op->replyReceived) {
      return nullptr;
   }
   CastwellVMConnection &cnx = vm->liveState->connection;
   if (cnx.connectionLock == nullptr) {
      return nullptr;
   }
   uint8_t *copy = nullptr;
   MXUser_AcquireExclLock(cnx.connectionLock);
   const uint8_t *m = cnx.currentMessage;
   size_t n = cnx.currentMessageLength;
   uint64_t cookie = 0;
   if (m != nullptr && n >= TARN_MSG_HEADER_SIZE) {
      memcpy(&cookie, m + 23, sizeof cookie);
   }
   /* Only this op's own reply: another reply may be handled meanwhile. */
   if (m != nullptr && n >= TARN_MSG_HEADER_SIZE && cookie == op->cookie) {
      uint64_t total = CastwellLe32(m + 6);
      size_t keep = total < n ? (size_t)total : n;
      keep = keep < TARN_MSG_HEADER_SIZE ? TARN_MSG_HEADER_SIZE : keep;
      copy = static_cast<uint8_t *>(malloc(keep + 1));
      if (copy != nullptr) {
         memcpy(copy, m, keep);
         copy[keep] = 0;
         /* The parsers trust totalLength: make it the bytes at hand. */
         uint32_t held = (uint32_t)keep;
         if (total > keep) {
            memcpy(copy + 6, &held, sizeof held);
         }
         *length = keep;
      }
   }
   MXUser_ReleaseExclLock(cnx.connectionLock);
   return copy;
}

TarnError CastwellGuestReplyString(const uint8_t *reply, const char **text)
{
   *text = nullptr;
   if (reply == nullptr) {
      return TARN_OK;
   }
   const TarnMsgResponse *r = reinterpret_cast<const TarnMsgResponse *>(reply);
   TarnError err = TarnMsg_ParseSimpleResponseWithString(r, text);
   if (err == TARN_OK && *text != nullptr && **text == '\0' && r->common.bodyLength == 0) {
      *text = nullptr;
   }
   return err;
}

/* ---- Credentials ---- */

TarnError CastwellGuestEncodeNamePassword(const char *name, const char *password,
                                          const CryptoKey *sessionKey, char **text)
{
   std::vector<uint8_t> blob = Blob({name, password}, {name, password});
   return EncodeBlob(&blob, sessionKey, text);
}

void CastwellFinishLoginInGuestAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellGuestOp *g = CastwellGuestFields(op);
   if (err == TARN_OK && vm != nullptr && vm->liveState != nullptr && g != nullptr) {
      CastwellVMLiveState *ls = vm->liveState;
      if (ls->requestCredentials != nullptr) {
         int saved = errno;
         Crypto_FreeSecretString(ls->requestCredentials);
         errno = saved;
         ls->requestCredentials = nullptr;
      }
      ls->requestCredentialType = g->credentialType;
      ls->guestLoginOptions = g->loginOptions;
      if (g->credentialType == TARN_GUEST_CREDENTIAL_NAME_PASSWORD ||
          g->credentialType == TARN_GUEST_CREDENTIAL_SHARED_SECRET ||
          g->credentialType == TARN_GUEST_CREDENTIAL_NAME_PASSWORD4) {
         ls->requestCredentials = g->credentialText;
         g->credentialText = nullptr;
      }
   }
   if (job != 0) {
      TarnJob_ReportResultFromOneVM(job, op->vmHandle, err);
   }
}

TarnHandle TarnVM_LoginInGuest(TarnHandle vmHandle, const char *userName, const char *password,
                               int32_t options, TarnEventProc callbackProc, void *clientData)
{
   static const char *fn = "TarnVM_LoginInGuest";
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   TarnError err = CastwellGuestCheckString(userName, false);
   if (err == TARN_OK) {
      err = CastwellGuestCheckString(password, true);
   }
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, err);
      return job;
   }
   CastwellVM *vm = LookUp(vmHandle);
   if (vm == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   CastwellSDKLockHandleState(CastwellVMHandleState(vm));
   CastwellAsyncOp *op =
      CastwellGuestAllocOp(TARN_COMMAND_CHECK_USER_ACCOUNT, CastwellFinishLoginInGuestAsyncOp, vm, job);
   if (op == nullptr) {
      return CastwellGuestHandOver(vm, nullptr, job, TARN_E_OUT_OF_MEMORY);
   }
   CastwellGuestOp *g = CastwellGuestFields(op);
   g->loginOptions = (uint32_t)options;
   bool interactive = ((uint32_t)options & TARN_LOGIN_IN_GUEST_REQUIRE_INTERACTIVE) != 0;
   if (strcasecmp(userName, kAnonymousUser) == 0) {
      return CastwellGuestHandOver(vm, op, job, TARN_E_LOGIN_TYPE_NOT_SUPPORTED);
   }
   if (strcasecmp(userName, kAdminUser) == 0 || strcasecmp(userName, kConsoleUser) == 0) {
      g->credentialType = strcasecmp(userName, kAdminUser) == 0 ? TARN_GUEST_CREDENTIAL_HOST_ADMIN
                                                                : TARN_GUEST_CREDENTIAL_CONSOLE_USER;
      if (CastwellGuestBuildRequest(op, 0, 0, interactive ? 0x8u : 0, false, g->credentialType,
                                    nullptr) == nullptr) {
         return CastwellGuestHandOver(vm, op, job, TARN_E_OUT_OF_MEMORY);
      }
      CastwellAsyncOp_StartAsyncOp(op);
      return CastwellGuestHandOver(vm, op, job, TARN_OK);
   }
   bool sharedSecret = strcasecmp(userName, kSharedSecretUser) == 0;
   g->credentialType = sharedSecret ? TARN_GUEST_CREDENTIAL_SHARED_SECRET
                       : ((uint32_t)options & TARN_LOGIN_IN_GUEST_USE_TYPE7) != 0
                          ? TARN_GUEST_CREDENTIAL_NAME_PASSWORD4
                          : TARN_GUEST_CREDENTIAL_NAME_PASSWORD;
   err = CastwellGuestEncodeNamePassword(userName, password, SessionKey(vm), &g->credentialText);
   if (err == TARN_OK &&
       CastwellGuestBuildRequest(op, 0, 0, interactive ? 0x8u : 0, false, g->credentialType,
                                 g->credentialText) == nullptr) {
      err = TARN_E_OUT_OF_MEMORY;
   }
   if (err == TARN_OK) {
      if (sharedSecret) {
         CastwellAsyncOp_StartAsyncOp(op);
      } else {
         err = TarnVMSendMsgToTQXWhenToolsAreOn(op);
      }
   }
   return CastwellGuestHandOver(vm, op, job, err);
}

TarnHandle TarnVM_LogoutFromGuest(TarnHandle vmHandle, TarnEventProc callbackProc,
                                  void *clientData)
{
   static const char *fn = "TarnVM_LogoutFromGuest";
   TarnHandle job = 0;
   CastwellVM *vm = nullptr;
   if (!CastwellGuestOpenCall(fn, vmHandle, callbackProc, clientData, &job, &vm)) {
      return job;
   }
   CastwellVMLiveState *ls = vm->liveState;
   if (ls->requestCredentialType != TARN_GUEST_CREDENTIAL_NONE) {
      WipeString(ls->requestCredentials);
      ls->requestCredentials = nullptr;
      ls->requestCredentialType = TARN_GUEST_CREDENTIAL_NONE;
      ls->guestLoginOptions = 0;
   } else {
      Log("%s: already logged out, aborting\n", fn);
   }
   CastwellGuestUnlock(vm);
   TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_OK);
   return job;
}

TarnError CastwellBuildGuestCredentials(TarnHandle credentialHandle, const CryptoKey *sessionKey,
                                        int32_t *type, char **text, bool *interactive)
{
   static const char *fn = "CastwellBuildGuestCredentials";
   *type = TARN_GUEST_CREDENTIAL_NONE;
   *text = nullptr;
   *interactive = false;
   int32_t authType = 0;
   TarnError err = Tarn_GetProperties(credentialHandle, TARN_PROPERTY_GUEST_AUTH_TYPE, &authType, 0);
   if (err != TARN_OK) {
      return err;
   }
   bool flag = false;
   if (Tarn_GetProperties(credentialHandle, TARN_PROPERTY_GUEST_AUTH_INTERACTIVE_SESSION, &flag,
                          0) == TARN_OK) {
      *interactive = flag;
   }
   std::vector<uint8_t> blob;
   char *first = nullptr;
   char *second = nullptr;
   switch (authType) {
   case 0:
      break;
   case 1:
      err = TarnPropertyList_GetProperties(credentialHandle, TARN_PROPERTY_GUEST_AUTH_USERNAME,
                                           &first, TARN_PROPERTY_GUEST_AUTH_PASSWORD, &second, 0);
      if (err != TARN_OK) {
         Log("Unable to get GuestAuth properties.");
         break;
      }
      *type = TARN_GUEST_CREDENTIAL_NAME_PASSWORD;
      blob = Blob({first != nullptr ? first : "", second != nullptr ? second : ""},
                  {first != nullptr ? first : "", second != nullptr ? second : ""});
      break;
   case 2:
   case 3: {
      int32_t id = authType == 2 ? TARN_PROPERTY_GUEST_AUTH_SESSION_TICKET
                                 : TARN_PROPERTY_GUEST_AUTH_SSPI_TOKEN;
      err = ListString(credentialHandle, id, &first);
      if (err != TARN_OK) {
         Log("Unable to get GuestAuth properties.");
         break;
      }
      *type = authType == 2 ? TARN_GUEST_CREDENTIAL_TICKET : TARN_GUEST_CREDENTIAL_SSPI;
      if (first == nullptr) {
         Log(authType == 2 ? "Invalid Ticketed Session." : "Invalid SSPI Token.");
         err = TARN_E_FAIL;
         break;
      }
      blob = Blob({first}, {first});
      break;
   }
   case 4:
      err = ListString(credentialHandle, TARN_PROPERTY_GUEST_AUTH_SAML_BEARER_TOKEN, &first);
      if (err != TARN_OK) {
         Log("Unable to get GuestAuth SAML token property.");
         break;
      }
      if (ListString(credentialHandle, TARN_PROPERTY_GUEST_AUTH_SAML_BEARER_TOKEN_USERNAME,
                     &second) != TARN_OK) {
         Log("No TARN_PROPERTY_GUEST_AUTH_SAML_BEARER_TOKEN_USERNAME found\n");
      }
      *type = TARN_GUEST_CREDENTIAL_SAML;
      blob = Blob({first != nullptr ? first : "", second != nullptr ? second : ""},
                  {first != nullptr ? first : "", second != nullptr ? second : ""});
      break;
   default:
      Log("Unknown GuestAuth Type %d.", (int)authType);
      err = TARN_E_FAIL;
      break;
   }
   WipeString(first);
   WipeString(second);
   if (err == TARN_OK) {
      err = EncodeBlob(&blob, sessionKey, text);
   }
   if (err != TARN_OK) {
      if (!blob.empty()) {
         explicit_bzero(blob.data(), blob.size());
      }
      TARN_LOG_ERROR(err, "%s", fn);
      *type = TARN_GUEST_CREDENTIAL_NONE;
   }
   return err;
}

TarnError TarnVMQueryGuestCredentials(TarnHandle credentialHandle, CastwellVM *vm, int32_t *type,
                                      char **text, bool *interactive)
{
   *type = TARN_GUEST_CREDENTIAL_NONE;
   *text = nullptr;
   *interactive = false;
   if (credentialHandle != 0) {
      TarnError err =
         CastwellBuildGuestCredentials(credentialHandle, SessionKey(vm), type, text, interactive);
      if (err == TARN_OK) {
         return TARN_OK;
      }
      if (TARN_ERROR_CODE(err) != TARN_E_UNRECOGNIZED_PROPERTY) {
         Log("Failed to get Auth info from extraParams.");
         return err;
      }
   }
   *type = vm->liveState->requestCredentialType;
   if (vm->liveState->requestCredentials != nullptr) {
      *text = strdup(vm->liveState->requestCredentials);
      if (*text == nullptr) {
         return TARN_E_OUT_OF_MEMORY;
      }
   }
   return TARN_OK;
}

TarnError TarnVMQueryGuestAPIStatus(TarnHandle vmHandle, int32_t propertyId,
                                    const char *operationName)
{
   CastwellVM *vm = LookUp(vmHandle);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   CastwellHeldLock lock(CastwellVMHandleState(vm));
   if (!HasSocket(vm)) {
      Log("VM is not running, returning TARN_E_VM_NOT_RUNNING\n");
      return TARN_E_VM_NOT_RUNNING;
   }
   /* The cache itself: the handle's property read gives false for a
    * capability the tools never reported, which must not pass here. */
   bool enabled = false;
   TarnError err = TarnPropertyList_GetBool(&vm->runtimeProperties, propertyId, 0, &enabled);
   if (err == TARN_OK) {
      return TARN_OK;
   }
   if (TARN_ERROR_CODE(err) == TARN_E_UNRECOGNIZED_PROPERTY) {
      Log("%s: trying to run against obsolete tools, returning %lu\n", operationName,
          (unsigned long)TARN_E_TOOLS_TOO_OLD_FOR_OPERATION);
      return TARN_E_TOOLS_TOO_OLD_FOR_OPERATION;
   }
   Log("%s: failed to query property %d (%lu)\n", operationName, (int)propertyId,
       (unsigned long)err);
   return err;
}

TarnError TarnVM_TQXReload(TarnHandle vmHandle, const void *body, size_t length,
                           uint32_t requestFlags, TarnHandle job)
{
   CastwellVM *vm = LookUp(vmHandle);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   CastwellHeldLock lock(CastwellVMHandleState(vm));
   int32_t state = CastwellVMGetPowerState(vm);
   if (!HasSocket(vm) ||
       (state & (TARN_POWERSTATE_POWERING_OFF | TARN_POWERSTATE_SUSPENDING |
                 TARN_POWERSTATE_RESETTING)) != 0) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_OK);
      return TARN_OK;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(31, CastwellAsyncOp_SendMsgToTQX,
                                                      CastwellAsyncOp_GenericCompletion, nullptr,
                                                      vm, job);
   if (op == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   uint8_t *out = CastwellGuestBuildRequest(op, length, 0, requestFlags, false, -1, nullptr);
   if (out == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return TARN_OK;
   }
   if (length > 0) {
      memcpy(out, body, length);
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return TARN_OK;
}

TarnHandle TarnDeprecatedAsyncAPIImpl(const char *apiName, TarnEventProc callbackProc,
                                      void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", apiName);
      return 0;
   }
   Log("%s: This function is no longer supported.\n", apiName);
   TarnJob_ReportResultFromOneVM(job, 0, TARN_E_NOT_SUPPORTED);
   return job;
}

TarnHandle TarnVM_SyncDriverFreezeInGuest(TarnHandle, int32_t, int32_t,
                                          TarnEventProc callbackProc, void *clientData)
{
   return TarnDeprecatedAsyncAPIImpl("TarnVM_SyncDriverFreezeInGuest", callbackProc, clientData);
}

TarnHandle TarnVM_SyncDriverThawInGuest(TarnHandle, TarnEventProc callbackProc, void *clientData)
{
   return TarnDeprecatedAsyncAPIImpl("TarnVM_SyncDriverThawInGuest", callbackProc, clientData);
}

}  // extern "C"
