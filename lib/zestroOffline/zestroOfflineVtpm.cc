/*
 * The virtual TPM of a powered-off VM: its configuration keys, and the
 * TPM's persistent state, one variable of the VM's NVRAM file that only the
 * TPM emulator reads and writes, through its requests to this back end.
 * Every operation on the state starts the emulator and shuts it down again
 * on every path; a failed connection leaves the configuration as it was.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "hwversion/hwversion.h"
#include "log/log.h"
#include "core/base64.h"
#include "core/safeAlloc.h"
#include "nvram/nvram.h"
#include "unicode/unicode.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "vtpm/tpm2emu.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"

namespace {

const char kPresent[] = "vtpm.present";
const char kReadOnly[] = "vtpm.readOnly";
const char kCsr[] = "vtpm.ekCSR";
const char kCrt[] = "vtpm.ekCRT";
const char kRequired[] = "encryption.required.vtpm";
const char kStateName[] = "VTPM NVM";
const size_t kStateMax = 0x8100;
const uint8_t kDerSequence = 0x30;

#define FAIL_START MSGID(vtpm.offline.failStart) "Trusted Platform Module could not initialize."
#define FAIL_POWER_ON \
   MSGID(vtpm.offline.failPowerOn) "Trusted Platform Module could not initialize."
#define NOT_ENCRYPTED                   \
   MSGID(vtpm.add.notEncrypted)         \
   "The virtual machine must be encrypted in order to add a Trusted Platform Module."
#define EK_EMPTY MSGID(vtpm.ekcrt.empty) "The Endorsement Key Certificate cannot be empty."
#define EK_NOT_DER MSGID(vtpm.ekcrt.notDER) "The Endorsement Key Certificate format is incorrect."

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

bool Supports(ConfigOps *ops, const char *option)
{
   uint32_t version = (uint32_t)ops->GetInt(ops, 1, "virtualHW.version");
   return HWVersion_OptionSupported(version, option);
}

bool IsReadOnlyTpm(ConfigOps *ops)
{
   return Supports(ops, "vtpm.readOnly.hw") && ops->GetBool(ops, false, kReadOnly);
}

void StoreBase64(ConfigOps *ops, const char *key, const uint8_t *data, size_t length)
{
   char *text = nullptr;
   if (!Base64_EasyEncode(data, length, &text)) {
      text = Util_SafeStrdup("");
   }
   ConfigOps_SetStringOrRemove(ops, nullptr, key, "", text);
   free(text);
}

/* The DER bytes of a Base64 key; nothing unless it decodes to a sequence. */
void ReadDer(ConfigOps *ops, const char *key, uint8_t **blob, uint64_t *length)
{
   char *text = ops->GetString(ops, nullptr, key);
   uint8_t *data = nullptr;
   size_t size = 0;
   if (text != nullptr && Base64_EasyDecode(text, &data, &size) && size > 0 &&
       data[0] == kDerSequence) {
      *blob = data;
      *length = size;
   } else {
      free(data);
   }
   free(text);
}

/* ---- The connection ---- */

struct Connection {
   ZestroOffline *handle;
   NvramMgr *nvram = nullptr;
   TPM2EMUChannel channel;
   bool hadState = false;
};

int32_t Serve(TPM2EMUChannel *channel, uint16_t command, uint16_t sequence,
              const uint8_t *payload, int64_t length)
{
   Connection *c = static_cast<Connection *>(channel->clientData);
   ConfigOps *ops = Ops(c->handle);
   switch (command) {
   case TPM2EMU_REQ_GET_NVRAM: {
      size_t size = 0;
      ObjLibError err = Nvrammgr_GetEntrySize(c->nvram, kStateName, &size);
      if (err == 0 && size > kStateMax) {
         err = NVRAM_ERR_NOT_FOUND;
      }
      std::vector<uint8_t> state(size);
      if (err == 0 && size > 0) {
         err = Nvrammgr_ReadEntry(c->nvram, kStateName, state.data(), size);
      }
      if (err != 0) {
         return TPM2EMU_SendStatus(channel, command + 1, sequence, -(int32_t)(err & 0x7fffffff));
      }
      return TPM2EMU_Send(channel, command + 1, sequence, state.data(), (uint32_t)size);
   }
   case TPM2EMU_REQ_SET_NVRAM: {
      bool ok = payload != nullptr && length >= 0 && (size_t)length <= kStateMax &&
                Nvrammgr_WriteEntry(c->nvram, kStateName, payload, (size_t)length) == 0;
      return TPM2EMU_SendStatus(channel, command + 1, sequence, ok ? 0 : -2);
   }
   case TPM2EMU_REQ_LOG: {
      bool ok = payload != nullptr && length > 0 && payload[length - 1] == '\0' &&
                Unicode_IsBufferValid(payload, (size_t)length - 1, STRING_ENCODING_UTF8);
      if (ok) {
         Log("TPM2EMU: %s", (const char *)payload);
      }
      return TPM2EMU_SendStatus(channel, command + 1, sequence, ok ? 0 : -6);
   }
   case TPM2EMU_REQ_EK_CSR:
   case TPM2EMU_REQ_EK_CRT:
      StoreBase64(ops, command == TPM2EMU_REQ_EK_CSR ? kCsr : kCrt, payload,
                  payload != nullptr && length > 0 ? (size_t)length : 0);
      return TPM2EMU_SendStatus(channel, command + 1, sequence, 0);
   default:
      return TPM2EMU_SendStatus(channel, command + 1, sequence, -1);
   }
}

bool VTPMConnect(ZestroOffline *handle, Connection *c)
{
   const char fn[] = "VTPMConnect";
   c->handle = handle;
   ObjLibError err = ZestroOfflineOpenNvram(handle, &c->nvram);
   if (err != 0) {
      Log("%s: Cannot open NVRAM: %s.\n", fn, ObjLib_ErrToMsg(err));
      c->nvram = nullptr;
      return false;
   }
   size_t size = 0;
   err = Nvrammgr_GetEntrySize(c->nvram, kStateName, &size);
   std::vector<uint8_t> state;
   if (err == 0) {
      if (size > kStateMax) {
         Log("%s: TPM state of %zu bytes is too large.\n", fn, size);
         Nvrammgr_Close(c->nvram);
         return false;
      }
      state.resize(size);
      err = size > 0 ? Nvrammgr_ReadEntry(c->nvram, kStateName, state.data(), size) : 0;
   }
   c->hadState = err == 0;
   uint32_t revision = 0;
   if ((err != 0 && err != NVRAM_ERR_NOT_FOUND) ||
       !TPM2EMUNV_GetSpecVersion(Ops(handle), c->hadState ? state.data() : nullptr,
                                 c->hadState ? state.size() : 0, &revision) ||
       !TPM2EMU_Start(&c->channel, revision)) {
      Nvrammgr_Close(c->nvram);
      return false;
   }
   c->channel.clientData = c;
   return true;
}

void VTPMDisconnect(Connection *c)
{
   TPM2EMU_Request(&c->channel, TPM2EMU_CMD_STOP, nullptr, 0, nullptr, nullptr, Serve);
   TPM2EMU_Close(&c->channel);
   Nvrammgr_Close(c->nvram);
}

bool Request(Connection *c, uint16_t command, const void *payload, uint32_t length)
{
   return TPM2EMU_Request(&c->channel, command, payload, length, nullptr, nullptr, Serve) == 0;
}

/* Overwrites the state once with a pseudo-random byte, then deletes it. */
ObjLibError SecureWipe(ZestroOffline *handle)
{
   NvramMgr *nvram = nullptr;
   ObjLibError err = ZestroOfflineOpenNvram(handle, &nvram);
   if (err != 0) {
      return err;
   }
   size_t size = 0;
   err = Nvrammgr_GetEntrySize(nvram, kStateName, &size);
   if (err == 0) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      uint32_t seed = (uint32_t)(now.tv_sec ^ now.tv_usec);
      seed = seed * 1103515245u + 12345u;
      std::vector<uint8_t> noise(size, (uint8_t)(seed >> 16));
      err = Nvrammgr_WriteEntry(nvram, kStateName, noise.data(), size);
      ObjLibError deleted = Nvrammgr_DeleteEntry(nvram, kStateName);
      err = err != 0 ? err : deleted;
   }
   Nvrammgr_Close(nvram);
   return err;
}

/* ---- Methods ---- */

void Query(ZestroOffline *handle, MsgList **, VTPMFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->present = ops->GetBool(ops, false, kPresent);
   f->readOnly = IsReadOnlyTpm(ops);
   ReadDer(ops, kCsr, &f->ekCSR, &f->ekCSRLength);
   ReadDer(ops, kCrt, &f->ekCRT, &f->ekCRTLength);
}

void AddTpm(ZestroOffline *handle, MsgList **messages, bool readOnly)
{
   ConfigOps *ops = Ops(handle);
   if (ops->GetBool(ops, false, kPresent)) {
      return;
   }
   if (!Supports(ops, "vtpm.supported")) {
      MsgList_Append(messages, MSGID(vtpm.notSupported)
                     "This virtual machine must be upgraded before Trusted Platform Module "
                     "can be added.");
      return;
   }
   if (readOnly && !Supports(ops, "vtpm.readOnly.hw")) {
      MsgList_Append(messages, MSGID(vtpm.readonly.notSupported)
                     "Read-Only TPM not supported for the current virtual machine hardware "
                     "version.");
      return;
   }
   if (!Dictionary_IsEncrypted(handle->dict)) {
      MsgList_Append(messages, NOT_ENCRYPTED);
   }
   if (*messages != nullptr) {
      return;
   }
   Connection c;
   if (!VTPMConnect(handle, &c)) {
      MsgList_Append(messages, FAIL_START);
      return;
   }
   uint8_t flag = readOnly ? 1 : 0;
   bool on = c.hadState && (readOnly ? Request(&c, TPM2EMU_CMD_POWER_ON, &flag, 1)
                                     : Request(&c, TPM2EMU_CMD_USE_EXISTING, nullptr, 0));
   if (!on && !Request(&c, TPM2EMU_CMD_CREATE, &flag, 1)) {
      MsgList_Append(messages, MSGID(vtpm.offline.failCreate)
                     "Trusted Platform Module state could not be created.");
      VTPMDisconnect(&c);
      return;
   }
   VTPMDisconnect(&c);
   ops->SetBoolEncrypted(ops, true, kRequired);
   ConfigOps_SetBoolOrRemove(ops, nullptr, kPresent, false, true);
   ConfigOps_SetBoolOrRemove(ops, nullptr, kReadOnly, false, readOnly);
}

void SetPresent(ZestroOffline *handle, MsgList **messages, bool present, bool readOnly)
{
   if (present) {
      AddTpm(handle, messages, readOnly);
      return;
   }
   ObjLibError err = SecureWipe(handle);
   if (err != 0 && err != NVRAM_ERR_NOT_FOUND) {
      MsgList_Append(messages, MSGID(vtpm.offline.failRemove)
                     "Trusted Platform Module data could not be securely removed: %s",
                     ObjLib_ErrToMsg(err));
      return;
   }
   ConfigOps *ops = Ops(handle);
   ops->Unset(ops, kRequired);
   ops->Unset(ops, kPresent);
   ops->Unset(ops, kReadOnly);
}

void Purge(ZestroOffline *handle, MsgList **messages)
{
   ObjLibError err = SecureWipe(handle);
   if (err != 0 && err != NVRAM_ERR_NOT_FOUND) {
      MsgList_Append(messages, MSGID(vtpm.offline.failPurge)
                     "Trusted Platform Module data could not be securely removed: %s",
                     ObjLib_ErrToMsg(err));
   }
   ConfigOps *ops = Ops(handle);
   ConfigOps_RemoveGroup(ops, "vtpm");
   ops->Unset(ops, kRequired);
}

bool CheckPresent(ConfigOps *ops, MsgList **messages)
{
   if (!ops->GetBool(ops, false, kPresent)) {
      Zestro_ErrorDoesNotExist(messages, "vTPM");
      return false;
   }
   return true;
}

void SetWritable(ZestroOffline *handle, MsgList **messages)
{
   ConfigOps *ops = Ops(handle);
   if (!CheckPresent(ops, messages) || !IsReadOnlyTpm(ops)) {
      return;
   }
   Connection c;
   if (!VTPMConnect(handle, &c)) {
      MsgList_Append(messages, FAIL_START);
      return;
   }
   uint8_t one = 1;
   if (!Request(&c, TPM2EMU_CMD_POWER_ON, &one, 1)) {
      MsgList_Append(messages, FAIL_POWER_ON);
   } else if (!Request(&c, TPM2EMU_CMD_MAKE_WRITABLE, nullptr, 0)) {
      MsgList_Append(messages, MSGID(vtpm.offline.failSetWritable)
                     "Trusted Platform Module could not be switched to writable mode.");
   } else {
      ops->Unset(ops, kReadOnly);
   }
   VTPMDisconnect(&c);
}

/* FALSE, with its message, for an empty blob or one that is no DER sequence. */
bool CheckDer(const uint8_t *blob, size_t length, MsgList **messages)
{
   if (blob == nullptr || length == 0) {
      MsgList_Append(messages, EK_EMPTY);
      return false;
   }
   if (blob[0] != kDerSequence) {
      MsgList_Append(messages, EK_NOT_DER);
      return false;
   }
   return true;
}

void SetEKCertificate(ZestroOffline *handle, MsgList **messages, ZestroBlob certificate)
{
   const uint8_t *blob = static_cast<const uint8_t *>(certificate.data);
   size_t length = (size_t)certificate.length;
   ConfigOps *ops = Ops(handle);
   if (!CheckPresent(ops, messages)) {
      return;
   }
   if (IsReadOnlyTpm(ops)) {
      MsgList_Append(messages, MSGID(vtpm.ekcrt.readOnly)
                     "Cannot set Endorsement Key Certificate on a read-only device.");
      return;
   }
   if (!CheckDer(blob, length, messages)) {
      return;
   }
   Connection c;
   if (!VTPMConnect(handle, &c)) {
      MsgList_Append(messages, FAIL_START);
      return;
   }
   if (!Request(&c, TPM2EMU_CMD_POWER_ON, nullptr, 0)) {
      MsgList_Append(messages, FAIL_POWER_ON);
   } else if (!Request(&c, TPM2EMU_CMD_SET_EK_CERT, blob, (uint32_t)length)) {
      MsgList_Append(messages, MSGID(vtpm.ekcrt.mismatch)
                     "The Endorsement Key Certificate does not match Trusted Platform Module.");
   } else {
      StoreBase64(ops, kCrt, blob, length);
   }
   VTPMDisconnect(&c);
}

void CloneVTPM(ZestroOffline *handle, MsgList **messages, ZestroBlob request,
               ZestroBlob certificate)
{
   const uint8_t *csr = static_cast<const uint8_t *>(request.data);
   size_t csrLength = (size_t)request.length;
   const uint8_t *crt = static_cast<const uint8_t *>(certificate.data);
   size_t crtLength = (size_t)certificate.length;
   if (!Dictionary_IsEncrypted(handle->dict)) {
      MsgList_Append(messages, NOT_ENCRYPTED);
   }
   if (csr == nullptr || csrLength == 0 || crt == nullptr || crtLength == 0) {
      MsgList_Append(messages, EK_EMPTY);
   } else if (csr[0] != kDerSequence || crt[0] != kDerSequence) {
      MsgList_Append(messages, EK_NOT_DER);
   }
   if (*messages != nullptr) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   StoreBase64(ops, kCrt, crt, crtLength);
   StoreBase64(ops, kCsr, csr, csrLength);
   ops->SetBoolEncrypted(ops, true, kRequired);
   ConfigOps_SetBoolOrRemove(ops, nullptr, kPresent, false, true);
}

}  // namespace

extern "C" void ZestroOfflineRegisterVTPM(void)
{
   ZestroOfflineImplVTPMTable &t = ZestroOfflineImplVTPM;
   t.Query = Query;
   t.CloneVTPM = CloneVTPM;
   t.Purge = Purge;
   t.SetEKCertificate = SetEKCertificate;
   t.SetPresent = SetPresent;
   t.SetWritable = SetWritable;
}
