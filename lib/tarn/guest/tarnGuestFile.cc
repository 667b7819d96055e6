/*
 * Files and directories of the guest: existence queries, the temporary
 * file, the directory listing (several requests when the guest says more
 * entries remain), deleting, creating and renaming.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarn/guest/tarnGuest.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnWire.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnMsg.h"
#include "log/log.h"
#include "unicode/unicodeBase.h"

namespace {

void Put32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, sizeof v);
}

void Put64(uint8_t *p, uint64_t v)
{
   memcpy(p, &v, sizeof v);
}

/* A request whose body is u32 first, u32 path length, [pad bytes], path. */
TarnHandle PathRequest(const char *fn, int32_t opCode, CastwellAsyncOpCompletionFn finish,
                       TarnHandle vmHandle, const char *path, uint32_t first, size_t pad,
                       uint8_t commonFlags, TarnEventProc callbackProc, void *clientData)
{
   TarnError err = CastwellGuestCheckString(path, false);
   size_t n = err == TARN_OK ? strlen(path) : 0;
   return CastwellGuestCall(fn, vmHandle, callbackProc, clientData, err,
                            {opCode, finish, 9 + pad + n, commonFlags, 0,
                             TARN_E_ARGUMENT_TOO_BIG, false, 0},
                            [&](uint8_t *body, CastwellAsyncOp *) {
                               Put32(body, first);
                               Put32(body + 4, (uint32_t)n);
                               memcpy(body + 8 + pad, path, n + 1);
                            });
}

void FinishObjectExists(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   bool exists = false;
   size_t length = 0;
   uint8_t *reply = err == TARN_OK ? CastwellGuestCopyReply(op, &length) : nullptr;
   if (reply != nullptr) {
      TarnMsgBodyCursor cursor;
      err = TarnMsgParseResponseHeader("CastwellFinishGuestObjectExistsAsyncOp", __LINE__, &cursor,
                                       reinterpret_cast<const TarnMsgResponse *>(reply),
                                       TARN_MSG_HEADER_SIZE + 1);
      exists = err == TARN_OK && reply[TARN_MSG_HEADER_SIZE] != 0;
      free(reply);
   }
   TarnJob_ReportBoolResultFromOneVM(job, op->vmHandle, err,
                                     TARN_PROPERTY_JOB_RESULT_GUEST_OBJECT_EXISTS, exists);
}

/* Appends the results of one FileInfo element. */
void ReadOneFileInfo(TarnHandle job, bool escaped, const char *start, const char *end)
{
   std::string region(start, (size_t)(end - start));
   auto text = [&](const char *tag, bool unescape) {
      std::string copy = region;
      char *t = nullptr;
      char *tEnd = nullptr;
      bool allocated = false;
      std::string out;
      if (Tarn_XMLFindStringElementText(tag, copy.data(), copy.data() + copy.size(), unescape,
                                        &t, &tEnd, &allocated, nullptr) &&
          t != nullptr) {
         out = t;
         if (allocated) {
            free(t);
         }
      }
      return out;
   };
   auto number = [&](const char *tag) {
      std::string t = text(tag, false);
      char *stop = nullptr;
      unsigned long long v = strtoull(t.c_str(), &stop, 10);
      return t.empty() || *stop != '\0' ? 0ULL : v;
   };
   TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME, text("Name", escaped).c_str());
   TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_FILE_SIZE, (int64_t)number("FileSize"));
   TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_FILE_MOD_TIME, (int64_t)number("ModTime"));
   TarnJob_AppendIntegerResult(job, TARN_PROPERTY_JOB_RESULT_FILE_FLAGS,
                               (int32_t)strtol(text("FileFlags", false).c_str(), nullptr, 10));
}

TarnError ListDirectoryImpl(CastwellVM *vm, TarnHandle job, const char *path, int64_t offset,
                            CastwellAsyncOp **out);

void FinishListDirectory(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   CastwellGuestOp *g = CastwellGuestFields(op);
   int32_t delivered = g != nullptr ? g->delivered : 0;
   size_t length = 0;
   uint8_t *reply = err == TARN_OK ? CastwellGuestCopyReply(op, &length) : nullptr;
   const char *text = nullptr;
   if (err == TARN_OK) {
      err = CastwellGuestReplyString(reply, &text);
   }
   if (err != TARN_OK) {
      if (delivered == 0) {
         TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, err);
      }
      TarnJob_FinishAsynchOpResultsFromOneVM(job);
      free(reply);
      return;
   }
   if (delivered == 0) {
      TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, TARN_OK);
   }
   bool more = false;
   if (text != nullptr && strlen(text) > 2 && (text[0] == '0' || text[0] == '1') &&
       text[1] == ' ') {
      more = text[0] == '1';
      text += 2;
   }
   if (text != nullptr) {
      const char *end = text + strlen(text);
      bool escaped = Tarn_XMLIsEscaped(text, "<FileInfo>");
      const char *at = text;
      const char *inner = nullptr;
      const char *innerEnd = nullptr;
      const char *after = nullptr;
      while (at < end && Tarn_XMLFindElement("FileInfo", at, end, &inner, &innerEnd, &after)) {
         ReadOneFileInfo(job, escaped, inner, innerEnd);
         delivered++;
         at = after;
      }
   }
   free(reply);
   if (more && g != nullptr) {
      CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
      CastwellHeldLock lock(CastwellVMHandleState(vm));
      CastwellAsyncOp *next = nullptr;
      TarnError nerr = ListDirectoryImpl(vm, job, g->path, delivered, &next);
      if (next != nullptr) {
         CastwellGuestFields(next)->delivered = delivered;
      }
      if (nerr != TARN_OK) {
         if (next != nullptr) {
            CastwellAsyncOp_FinishAsyncOp(nerr, next);
         } else {
            TarnJob_FinishAsynchOpResultsFromOneVM(job);
         }
      }
      return;
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

TarnError ListDirectoryImpl(CastwellVM *vm, TarnHandle job, const char *path, int64_t offset,
                            CastwellAsyncOp **out)
{
   *out = nullptr;
   CastwellAsyncOp *op =
      CastwellGuestAllocOp(TARN_COMMAND_LIST_DIRECTORY, FinishListDirectory, vm, job);
   if (op == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   *out = op;
   CastwellGuestOp *g = CastwellGuestFields(op);
   g->path = strdup(path);
   g->offset = offset;
   size_t n = strlen(path);
   uint8_t *body =
      g->path != nullptr ? CastwellGuestBuildRequest(op, 17 + n, 0xc, 0x40, true, -1, nullptr)
                         : nullptr;
   if (body == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   Put32(body, 1);
   Put32(body + 4, (uint32_t)n);
   Put64(body + 8, (uint64_t)offset);
   memcpy(body + 16, path, n + 1);
   return TarnVMSendMsgToTQXWhenToolsAreOn(op);
}

}  // namespace

extern "C" {

TarnHandle TarnVM_FileExistsInGuest(TarnHandle vmHandle, const char *guestPathName,
                                    TarnEventProc callbackProc, void *clientData)
{
   return PathRequest("TarnVM_FileExistsInGuest", TARN_COMMAND_GUEST_FILE_EXISTS,
                      FinishObjectExists, vmHandle, guestPathName, 0, 0, 0x14, callbackProc,
                      clientData);
}

TarnHandle TarnVM_DirectoryExistsInGuest(TarnHandle vmHandle, const char *pathName,
                                         TarnEventProc callbackProc, void *clientData)
{
   return PathRequest("TarnVM_DirectoryExistsInGuest", TARN_COMMAND_DIRECTORY_EXISTS,
                      FinishObjectExists, vmHandle, pathName, 0, 0, 0x14, callbackProc,
                      clientData);
}

TarnHandle TarnVM_DeleteFileInGuest(TarnHandle vmHandle, const char *guestPathName,
                                    TarnEventProc callbackProc, void *clientData)
{
   return PathRequest("TarnVM_DeleteFileInGuest", TARN_COMMAND_DELETE_GUEST_FILE,
                      CastwellAsyncOp_GenericCompletion, vmHandle, guestPathName, 0, 0, 0x4,
                      callbackProc, clientData);
}

TarnHandle TarnVM_DeleteDirectoryInGuest(TarnHandle vmHandle, const char *pathName,
                                         int32_t options, TarnEventProc callbackProc,
                                         void *clientData)
{
   return PathRequest("TarnVM_DeleteDirectoryInGuest", TARN_COMMAND_DELETE_GUEST_DIRECTORY,
                      CastwellAsyncOp_GenericCompletion, vmHandle, pathName, (uint32_t)options, 0,
                      0x4, callbackProc, clientData);
}

TarnHandle TarnVM_CreateDirectoryInGuest(TarnHandle vmHandle, const char *pathName,
                                         TarnHandle credentialHandle, TarnEventProc callbackProc,
                                         void *clientData)
{
   TarnError err = CastwellGuestCheckString(pathName, false);
   size_t n = err == TARN_OK ? strlen(pathName) : 0;
   return CastwellGuestCall("TarnVM_CreateDirectoryInGuest", vmHandle, callbackProc, clientData,
                            err,
                            {TARN_COMMAND_CREATE_DIRECTORY, CastwellAsyncOp_GenericCompletion,
                             13 + n, 0x4, 0, TARN_E_ARGUMENT_TOO_BIG, true, credentialHandle},
                            [&](uint8_t *body, CastwellAsyncOp *) {
                               Put32(body + 4, (uint32_t)n);
                               memcpy(body + 12, pathName, n + 1);
                            });
}

TarnHandle TarnVM_RenameFileInGuest(TarnHandle vmHandle, const char *oldName, const char *newName,
                                    int32_t, TarnHandle credentialHandle,
                                    TarnEventProc callbackProc, void *clientData)
{
   TarnError err = CastwellGuestCheckString(oldName, false);
   if (err == TARN_OK) {
      err = CastwellGuestCheckString(newName, false);
   }
   size_t a = err == TARN_OK ? strlen(oldName) : 0;
   size_t b = err == TARN_OK ? strlen(newName) : 0;
   return CastwellGuestCall("TarnVM_RenameFileInGuest", vmHandle, callbackProc, clientData, err,
                            {TARN_COMMAND_MOVE_GUEST_FILE, CastwellAsyncOp_GenericCompletion,
                             18 + a + b, 0x4, 0, TARN_E_ARGUMENT_TOO_BIG, true, credentialHandle},
                            [&](uint8_t *body, CastwellAsyncOp *) {
                               Put32(body + 4, (uint32_t)a);
                               Put32(body + 8, (uint32_t)b);
                               memcpy(body + 16, oldName, a + 1);
                               memcpy(body + 17 + a, newName, b + 1);
                            });
}

void CastwellFinishCreateTempFileAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   size_t length = 0;
   uint8_t *reply = err == TARN_OK ? CastwellGuestCopyReply(op, &length) : nullptr;
   const char *text = nullptr;
   if (reply != nullptr) {
      err = CastwellGuestReplyString(reply, &text);
      if (err != TARN_OK) {
         Log("%s: cannot read the reply (%d).\n", "CastwellFinishCreateTempFileAsyncOp", (int)err);
      }
   }
   if (err == TARN_OK) {
      TarnJob_ReportStringResultFromOneVM(job, op->vmHandle, err, TARN_PROPERTY_JOB_RESULT_ITEM_NAME,
                                          text != nullptr ? text : "");
   } else {
      TarnJob_ReportResultFromOneVM(job, op->vmHandle, err);
   }
   free(reply);
}

TarnHandle TarnVM_CreateTempFileInGuest(TarnHandle vmHandle, int32_t options, TarnHandle,
                                        TarnEventProc callbackProc, void *clientData)
{
   return CastwellGuestCall("TarnVM_CreateTempFileInGuest", vmHandle, callbackProc, clientData,
                            TARN_OK,
                            {TARN_COMMAND_CREATE_TEMPORARY_FILE,
                             CastwellFinishCreateTempFileAsyncOp, 16, 0xc, 0,
                             TARN_E_OUT_OF_MEMORY, false, 0},
                            [&](uint8_t *body, CastwellAsyncOp *) {
                               Put32(body, (uint32_t)options);
                            });
}

TarnHandle TarnVM_ListDirectoryInGuest(TarnHandle vmHandle, const char *pathName, int32_t,
                                       TarnEventProc callbackProc, void *clientData)
{
   static const char *fn = "TarnVM_ListDirectoryInGuest";
   TarnError err = CastwellGuestCheckString(pathName, false);
   TarnHandle job = 0;
   CastwellVM *vm = nullptr;
   if (!CastwellGuestOpenCall(fn, vmHandle, callbackProc, clientData, &job, &vm)) {
      return job;
   }
   if (err != TARN_OK) {
      return CastwellGuestHandOver(vm, nullptr, job, err);
   }
   CastwellAsyncOp *op = nullptr;
   err = ListDirectoryImpl(vm, job, pathName, 0, &op);
   return CastwellGuestHandOver(vm, op, job, err);
}

TarnHandle TarnVM_RegistryKeyExistsInGuest(TarnHandle vmHandle, const char *keyName,
                                           TarnEventProc callbackProc, void *clientData)
{
   return PathRequest("TarnVM_RegistryKeyExistsInGuest", 22, FinishObjectExists, vmHandle,
                      keyName, 0, 0, 0x14, callbackProc, clientData);
}

TarnHandle TarnVMDeleteRegistryKeyInGuestImpl(TarnHandle vmHandle, const char *keyName,
                                              int32_t options, TarnEventProc callbackProc,
                                              void *clientData)
{
   return PathRequest("TarnVMDeleteRegistryKeyInGuestImpl", 71, CastwellAsyncOp_GenericCompletion,
                      vmHandle, keyName, (uint32_t)options, 0, 0x4, callbackProc, clientData);
}

void CastwellFinishGetFileInfoAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   size_t length = 0;
   uint8_t *reply = err == TARN_OK ? CastwellGuestCopyReply(op, &length) : nullptr;
   const char *text = nullptr;
   if (reply != nullptr) {
      err = CastwellGuestReplyString(reply, &text);
   }
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, err);
   if (err == TARN_OK && text != nullptr) {
      const char *end = text + strlen(text);
      const char *inner = nullptr;
      const char *innerEnd = nullptr;
      if (Tarn_XMLFindElement("FileInfo", text, end, &inner, &innerEnd, nullptr)) {
         ReadOneFileInfo(job, Tarn_XMLIsEscaped(text, "<FileInfo>"), inner, innerEnd);
      }
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
   free(reply);
}

TarnHandle TarnVM_GetFileInfoInGuest(TarnHandle vmHandle, const char *pathName,
                                     TarnEventProc callbackProc, void *clientData)
{
   TarnError err = CastwellGuestCheckString(pathName, false);
   size_t n = err == TARN_OK ? strlen(pathName) : 0;
   return CastwellGuestCall("TarnVM_GetFileInfoInGuest", vmHandle, callbackProc, clientData, err,
                            {94, CastwellFinishGetFileInfoAsyncOp, 9 + n, 0xc, 0x40,
                             TARN_E_ARGUMENT_TOO_BIG, false, 0},
                            [&](uint8_t *body, CastwellAsyncOp *) {
                               Put32(body + 4, (uint32_t)n);
                               memcpy(body + 8, pathName, n + 1);
                            });
}

/* ---- Registry values (read 8, write 10) ---- */

void CastwellFinishReadRegistryAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   CastwellGuestOp *g = CastwellGuestFields(op);
   int32_t type = g != nullptr ? (int32_t)g->offset : 0;
   size_t length = 0;
   uint8_t *reply = err == TARN_OK ? CastwellGuestCopyReply(op, &length) : nullptr;
   if (err == TARN_OK && reply != nullptr) {
      const TarnMsgResponse *r = reinterpret_cast<const TarnMsgResponse *>(reply);
      TarnMsgBodyCursor cursor;
      err = TarnMsgParseResponseHeader("CastwellFinishReadRegistryAsyncOp", __LINE__, &cursor, r,
                                       TARN_MSG_HEADER_SIZE);
      if (err == TARN_OK && type == 1) {
         const void *data = nullptr;
         err = TarnMsg_TakeBytes("CastwellFinishReadRegistryAsyncOp", __LINE__, &cursor, 4, &data);
         if (err == TARN_OK) {
            int32_t v;
            memcpy(&v, data, sizeof v);
            TarnJob_ReportIntegerResultFromOneVM(job, op->vmHandle, TARN_OK,
                                                 TARN_PROPERTY_JOB_RESULT_REGISTRY_INTEGER, v);
            free(reply);
            return;
         }
      } else if (err == TARN_OK && type == 2) {
         const char *text = nullptr;
         err = CastwellGuestReplyString(reply, &text);
         if (err == TARN_OK) {
            TarnJob_ReportStringResultFromOneVM(job, op->vmHandle, TARN_OK,
                                                TARN_PROPERTY_JOB_RESULT_REGISTRY_STRING,
                                                text != nullptr ? text : "");
            free(reply);
            return;
         }
      } else if (err == TARN_OK) {
         err = TARN_E_INVALID_ARG;
      }
   }
   free(reply);
   TarnJob_ReportResultFromOneVM(job, op->vmHandle, err);
}

TarnHandle TarnVMReadRegistryInGuest(TarnHandle vmHandle, const char *keyName, int32_t valueType,
                                     TarnEventProc callbackProc, void *clientData)
{
   TarnError err = CastwellGuestCheckString(keyName, false);
   size_t n = err == TARN_OK ? strlen(keyName) : 0;
   return CastwellGuestCall("TarnVMReadRegistryInGuest", vmHandle, callbackProc, clientData, err,
                            {8, CastwellFinishReadRegistryAsyncOp, 13 + n, 0, 0,
                             TARN_E_ARGUMENT_TOO_BIG, false, 0},
                            [&](uint8_t *body, CastwellAsyncOp *op) {
                               CastwellGuestFields(op)->offset = valueType;
                               Put32(body, (uint32_t)n);
                               Put32(body + 4, (uint32_t)valueType);
                               memcpy(body + 12, keyName, n + 1);
                            });
}

TarnHandle TarnVMWriteRegistryInGuest(TarnHandle vmHandle, const char *keyName, int32_t valueType,
                                      const void *value, size_t valueLength,
                                      TarnEventProc callbackProc, void *clientData)
{
   TarnError err = CastwellGuestCheckString(keyName, false);
   if (err == TARN_OK && (value == nullptr || valueLength == 0)) {
      err = TARN_E_INVALID_ARG;
   }
   if (err == TARN_OK && valueType == 2 &&
       !Unicode_IsValidUtf8(static_cast<const char *>(value))) {
      err = TARN_E_INVALID_UTF8_STRING;
   }
   size_t n = err == TARN_OK ? strlen(keyName) : 0;
   return CastwellGuestCall("TarnVMWriteRegistryInGuest", vmHandle, callbackProc, clientData, err,
                            {10, CastwellAsyncOp_GenericCompletion, 13 + n + valueLength, 0x4, 0,
                             TARN_E_ARGUMENT_TOO_BIG, false, 0},
                            [&](uint8_t *body, CastwellAsyncOp *) {
                               Put32(body, (uint32_t)n);
                               Put32(body + 4, (uint32_t)valueType);
                               Put32(body + 8, (uint32_t)valueLength);
                               memcpy(body + 12, keyName, n + 1);
                               memcpy(body + 13 + n, value, valueLength);
                            });
}

TarnHandle TarnVM_ReadRegistryIntegerInGuest(TarnHandle vmHandle, const char *keyName,
                                             TarnEventProc callbackProc, void *clientData)
{
   return TarnVMReadRegistryInGuest(vmHandle, keyName, 1, callbackProc, clientData);
}

TarnHandle TarnVM_ReadRegistryStringInGuest(TarnHandle vmHandle, const char *keyName,
                                            TarnEventProc callbackProc, void *clientData)
{
   return TarnVMReadRegistryInGuest(vmHandle, keyName, 2, callbackProc, clientData);
}

TarnHandle TarnVM_WriteRegistryIntegerInGuest(TarnHandle vmHandle, const char *keyName,
                                              int32_t value, TarnEventProc callbackProc,
                                              void *clientData)
{
   return TarnVMWriteRegistryInGuest(vmHandle, keyName, 1, &value, sizeof value, callbackProc,
                                     clientData);
}

TarnHandle TarnVM_WriteRegistryStringInGuest(TarnHandle vmHandle, const char *keyName,
                                             const char *value, TarnEventProc callbackProc,
                                             void *clientData)
{
   return TarnVMWriteRegistryInGuest(vmHandle, keyName, 2, value,
                                     value != nullptr ? strlen(value) + 1 : 0, callbackProc,
                                     clientData);
}

TarnHandle TarnVM_ListProcessesInGuestCompat(TarnHandle vmHandle, int32_t options,
                                             TarnEventProc callbackProc, void *clientData)
{
   return TarnVM_ListProcessesInGuest(vmHandle, options, callbackProc, clientData);
}

}  // extern "C"
