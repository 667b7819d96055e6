/*
 * The extended guest operations: each takes a credential handle (a
 * property list of GUEST_AUTH_* properties; without one, or without an
 * authentication type in it, the login credential) and first checks that
 * the guest tools report the capability it needs.  Files and directories,
 * temporary objects, moves, the program start, the process listing in
 * several replies and the termination of a process.
 */
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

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

/* The capability each extended op code needs (0: none). */
int32_t Capability(int32_t opCode)
{
   switch (opCode) {
   case 178: return TARN_PROPERTY_GUEST_MAKE_DIRECTORY_ENABLED;
   case 179: return TARN_PROPERTY_GUEST_MOVE_FILE_ENABLED;
   case 180: return TARN_PROPERTY_GUEST_MOVE_DIRECTORY_ENABLED;
   case 181: return TARN_PROPERTY_GUEST_CREATE_TEMP_FILE_ENABLED;
   case 182: return TARN_PROPERTY_GUEST_CREATE_TEMP_DIRECTORY_ENABLED;
   case 185: return TARN_PROPERTY_GUEST_START_PROGRAM_ENABLED;
   case 183: return TARN_PROPERTY_GUEST_CHANGE_FILE_ATTRIBUTES_ENABLED;
   case 186: return TARN_PROPERTY_GUEST_LIST_PROCESSES_ENABLED;
   case 189: return TARN_PROPERTY_GUEST_INITIATE_FILE_TRANSFER_TO_GUEST_ENABLED;
   case 190: return TARN_PROPERTY_GUEST_ACQUIRE_CREDENTIALS_ENABLED;
   case 191: return TARN_PROPERTY_GUEST_RELEASE_CREDENTIALS_ENABLED;
   case 192: return TARN_PROPERTY_GUEST_VALIDATE_CREDENTIALS_ENABLED;
   case 193: return TARN_PROPERTY_GUEST_TERMINATE_PROCESS_ENABLED;
   case 194: return TARN_PROPERTY_GUEST_DELETE_FILE_ENABLED;
   case 195: return TARN_PROPERTY_GUEST_DELETE_DIRECTORY_ENABLED;
   case TARN_COMMAND_READ_ENV_VARIABLES: return TARN_PROPERTY_GUEST_READ_ENVIRONMENT_VARIABLE_ENABLED;
   default: return 0;
   }
}

/* Fills a request's body (of the size asked for) and may keep fields. */
typedef std::function<void(uint8_t *body, CastwellAsyncOp *op)> FillFn;

/* The common sequence: job, the checks already made (argError), the
 * capability, the VM, the op, the credential, the request, the hand-over. */
TarnHandle ExtendedOp(const char *fn, TarnHandle vmHandle, int32_t opCode, TarnError argError,
                      TarnHandle credentialHandle, CastwellAsyncOpCompletionFn finish,
                      size_t bodySize, uint8_t commonFlags, const FillFn &fill,
                      TarnEventProc callbackProc, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   TarnError err = argError;
   if (err == TARN_OK && Capability(opCode) != 0) {
      err = TarnVMQueryGuestAPIStatus(vmHandle, Capability(opCode), fn);
   }
   CastwellVM *vm = CastwellGuestLockLiveVM(job, vmHandle, err);
   if (vm == nullptr) {
      return job;
   }
   CastwellAsyncOp *op = CastwellGuestAllocOp(opCode, finish, vm, job);
   if (op == nullptr) {
      return CastwellGuestHandOver(vm, nullptr, job, TARN_E_OUT_OF_MEMORY);
   }
   CastwellGuestCredential cred;
   err = cred.Query(credentialHandle, vm);
   if (err != TARN_OK) {
      return CastwellGuestHandOver(vm, op, job, err);
   }
   CastwellGuestOp *g = CastwellGuestFields(op);
   g->credentialType = cred.type;
   g->interactive = cred.interactive;
   uint8_t *body = CastwellGuestBuildRequest(op, bodySize, commonFlags,
                                             cred.interactive ? 0x8u : 0, true, cred.type,
                                             cred.text);
   cred.Wipe();
   if (body == nullptr) {
      return CastwellGuestHandOver(vm, op, job, TARN_E_ARGUMENT_TOO_BIG);
   }
   fill(body, op);
   return CastwellGuestHandOver(vm, op, job, TarnVMSendMsgToTQXWhenToolsAreOn(op));
}

TarnError CheckPaths(std::initializer_list<const char *> paths)
{
   for (const char *p : paths) {
      TarnError err = CastwellGuestCheckString(p, false);
      if (err != TARN_OK) {
         return err;
      }
   }
   return TARN_OK;
}

void FinishStartProgram(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   size_t length = 0;
   uint8_t *reply = err == TARN_OK ? CastwellGuestCopyReply(op, &length) : nullptr;
   const char *text = nullptr;
   if (reply != nullptr) {
      err = CastwellGuestReplyString(reply, &text);
   }
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, err);
   if (err == TARN_OK && text != nullptr) {
      char *stop = nullptr;
      long long pid = strtoll(text, &stop, 10);
      if (stop == text) {
         Log("%s: failed to sscanf() pid\n", "CastwellFinishStartProgramAsyncOp");
      } else {
         TarnJob_SaveInt64Result(job, TARN_PROPERTY_JOB_RESULT_PROCESS_ID, (int64_t)pid);
      }
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
   free(reply);
}

/* The number of an element of [from, end), or 0; *after behind it. */
long ElementNumber(const char *tag, const char *from, const char *end, const char **after,
                   bool *found)
{
   const char *text = nullptr;
   const char *textEnd = nullptr;
   *found = Tarn_XMLFindElement(tag, from, end, &text, &textEnd, after);
   if (!*found) {
      return 0;
   }
   return strtol(std::string(text, (size_t)(textEnd - text)).c_str(), nullptr, 10);
}

TarnError ListProcessesExImpl(CastwellVM *vm, TarnHandle job, uint32_t count, const int64_t *pids,
                              uint32_t key, uint32_t totalSize, uint32_t offset,
                              std::string *accumulated, int32_t type, const char *text,
                              bool interactive, CastwellAsyncOp **out);

void FinishListProcessesEx(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   CastwellGuestOp *g = CastwellGuestFields(op);
   std::string *accumulated = static_cast<std::string *>(op->clientData);
   op->clientData = nullptr;
   if (err != TARN_OK || g == nullptr) {
      delete accumulated;
      TarnJob_ReportResultFromOneVM(job, op->vmHandle, err != TARN_OK ? err : (TarnError)TARN_E_FAIL);
      return;
   }
   size_t length = 0;
   uint8_t *reply = CastwellGuestCopyReply(op, &length);
   const char *text = nullptr;
   err = CastwellGuestReplyString(reply, &text);
   if (err != TARN_OK || text == nullptr || *text == '\0') {
      delete accumulated;
      TarnJob_ReportResultFromOneVM(job, op->vmHandle, err);
      free(reply);
      return;
   }
   std::string listing;
   bool complete = CastwellGuestJoinListing(
      op, job, "key", text, accumulated,
      [&](uint32_t key, uint32_t totalSize, uint32_t offset, std::string *next,
          CastwellAsyncOp **follow) {
         return ListProcessesExImpl(static_cast<CastwellVM *>(op->vm), job, 0, nullptr, key,
                                    totalSize, offset, next, g->credentialType,
                                    g->credentialText, g->interactive, follow);
      },
      &listing);
   free(reply);
   if (!complete) {
      return;
   }
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, TARN_OK);
   TarnVMParseListProcessesResponse(job, static_cast<CastwellVM *>(op->vm), listing.c_str(),
                                    listing.size(), true, true);
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

TarnError ListProcessesExImpl(CastwellVM *vm, TarnHandle job, uint32_t count, const int64_t *pids,
                              uint32_t key, uint32_t totalSize, uint32_t offset,
                              std::string *accumulated, int32_t type, const char *text,
                              bool interactive, CastwellAsyncOp **out)
{
   *out = nullptr;
   CastwellAsyncOp *op = CastwellGuestAllocOp(186, FinishListProcessesEx, vm, job);
   if (op == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   *out = op;
   CastwellGuestOp *g = CastwellGuestFields(op);
   g->offset = key;
   g->delivered = (int32_t)totalSize;
   g->credentialType = type;
   g->interactive = interactive;
   if (text != nullptr && (g->credentialText = strdup(text)) == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   op->clientData = accumulated;
   uint8_t *body = CastwellGuestBuildRequest(op, 12 + 8 * (size_t)count, 0xc,
                                             interactive ? 0x8u : 0, true, type, text);
   if (body == nullptr) {
      return TARN_E_ARGUMENT_TOO_BIG;
   }
   Put32(body, key);
   Put32(body + 4, offset);
   Put32(body + 8, count);
   for (uint32_t i = 0; i < count; i++) {
      Put64(body + 12 + 8 * i, (uint64_t)pids[i]);
   }
   return TarnVMSendMsgToTQXWhenToolsAreOn(op);
}

}  // namespace

bool CastwellGuestJoinListing(CastwellAsyncOp *op, TarnHandle job, const char *keyTag,
                              const char *text, std::string *accumulated,
                              const CastwellListingFollowUp &followUp, std::string *listing)
{
   CastwellGuestOp *g = CastwellGuestFields(op);
   struct Drop {
      std::string *p;
      ~Drop() { delete p; }
   } drop{accumulated};
   const char *end = text + strlen(text);
   const char *at = text;
   uint32_t key = (uint32_t)g->offset;          /* the key travels in offset */
   uint32_t totalSize = (uint32_t)g->delivered; /* and the total in delivered */
   bool found = false;
   if (key == 0) {
      const char *after = nullptr;
      key = (uint32_t)ElementNumber(keyTag, text, end, &after, &found);
      if (found) {
         at = after;
      }
      totalSize = (uint32_t)ElementNumber("totalSize", at, end, &after, &found);
      if (found) {
         at = after;
      }
   }
   const char *after = nullptr;
   long left = ElementNumber("leftToSend", at, end, &after, &found);
   std::string packet = found ? std::string(after, (size_t)(end - after))
                              : std::string(at, (size_t)(end - at));
   size_t received = accumulated != nullptr ? accumulated->size() : 0;
   if (found && left != 0) {
      if (received + packet.size() >= totalSize) {
         Log("Data size mismatch (totalSize %d, current %d, packet %d)\n", (int)totalSize,
             (int)received, (int)packet.size());
         TarnJob_ReportResultFromOneVM(job, op->vmHandle, TARN_E_FAIL);
         return false;
      }
      std::string *next = accumulated != nullptr ? accumulated : new std::string();
      drop.p = nullptr;
      next->append(packet);
      CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
      CastwellHeldLock lock(CastwellVMHandleState(vm));
      CastwellAsyncOp *follow = nullptr;
      TarnError ferr = followUp(key, totalSize, (uint32_t)next->size(), next, &follow);
      if (follow == nullptr) {
         delete next;
      }
      if (ferr != TARN_OK) {
         if (follow != nullptr) {
            CastwellAsyncOp_FinishAsyncOp(ferr, follow);
         } else {
            TarnJob_ReportResultFromOneVM(job, op->vmHandle, ferr);
         }
      }
      return false;
   }
   if (key != 0) {
      if (accumulated == nullptr) {
         Log("Bogus packet from tools; have initial packet with key but nothing leftToSend\n");
         TarnJob_ReportResultFromOneVM(job, op->vmHandle, TARN_E_FAIL);
         return false;
      }
      if (received + packet.size() + 1 != totalSize) {
         Log("LeftToSend is 0, but we don't have the full size (%d) expected\n", (int)totalSize);
         TarnJob_ReportResultFromOneVM(job, op->vmHandle, TARN_E_FAIL);
         return false;
      }
      *listing = *accumulated + packet;
   } else {
      *listing = packet;
   }
   return true;
}

extern "C" {

TarnHandle TarnVM_DeleteFileInGuestEx(TarnHandle vmHandle, const char *guestPathName,
                                      TarnHandle credentialHandle, TarnEventProc callbackProc,
                                      void *clientData)
{
   TarnError err = CheckPaths({guestPathName});
   size_t n = err == TARN_OK ? strlen(guestPathName) : 0;
   return ExtendedOp("TarnVM_DeleteFileInGuestEx", vmHandle, 194, err, credentialHandle,
                     CastwellAsyncOp_GenericCompletion, 9 + n, 0x4,
                     [&](uint8_t *b, CastwellAsyncOp *) {
                        Put32(b + 4, (uint32_t)n);
                        memcpy(b + 8, guestPathName, n + 1);
                     },
                     callbackProc, clientData);
}

TarnHandle TarnVM_DeleteDirectoryInGuestEx(TarnHandle vmHandle, const char *pathName,
                                           int32_t options, bool recursive,
                                           TarnHandle credentialHandle,
                                           TarnEventProc callbackProc, void *clientData)
{
   TarnError err = CheckPaths({pathName});
   size_t n = err == TARN_OK ? strlen(pathName) : 0;
   return ExtendedOp("TarnVM_DeleteDirectoryInGuestEx", vmHandle, 195, err, credentialHandle,
                     CastwellAsyncOp_GenericCompletion, 14 + n, 0x4,
                     [&](uint8_t *b, CastwellAsyncOp *) {
                        Put32(b, (uint32_t)options);
                        Put32(b + 4, (uint32_t)n);
                        b[12] = recursive ? 1 : 0;
                        memcpy(b + 13, pathName, n + 1);
                     },
                     callbackProc, clientData);
}

TarnHandle TarnVM_CreateDirectoryInGuestEx(TarnHandle vmHandle, const char *pathName,
                                           bool createParents, TarnHandle credentialHandle,
                                           TarnEventProc callbackProc, void *clientData)
{
   TarnError err = CheckPaths({pathName});
   size_t n = err == TARN_OK ? strlen(pathName) : 0;
   return ExtendedOp("TarnVM_CreateDirectoryInGuestEx", vmHandle, 178, err, credentialHandle,
                     CastwellAsyncOp_GenericCompletion, 14 + n, 0x4,
                     [&](uint8_t *b, CastwellAsyncOp *) {
                        Put32(b + 4, (uint32_t)n);
                        b[12] = createParents ? 1 : 0;
                        memcpy(b + 13, pathName, n + 1);
                     },
                     callbackProc, clientData);
}

TarnHandle TarnVMCreateTempObjectInGuestImpl(TarnHandle vmHandle, const char *prefix,
                                             const char *suffix, const char *directory,
                                             int32_t opCode, TarnHandle credentialHandle,
                                             TarnEventProc callbackProc, void *clientData)
{
   TarnError err = TARN_OK;
   if (prefix == nullptr || suffix == nullptr || directory == nullptr) {
      Log("One or more paths were NULL");
      err = TARN_E_INVALID_ARG;
   } else {
      err = CheckPaths({prefix, suffix, directory});
   }
   size_t p = err == TARN_OK ? strlen(prefix) : 0;
   size_t s = err == TARN_OK ? strlen(suffix) : 0;
   size_t d = err == TARN_OK ? strlen(directory) : 0;
   return ExtendedOp("TarnVMCreateTempObjectInGuestImpl", vmHandle, opCode, err,
                     credentialHandle, CastwellFinishCreateTempFileAsyncOp, 23 + p + s + d, 0xc,
                     [&](uint8_t *b, CastwellAsyncOp *) {
                        Put32(b + 4, (uint32_t)p);
                        Put32(b + 8, (uint32_t)s);
                        Put32(b + 12, (uint32_t)d);
                        memcpy(b + 20, prefix, p + 1);
                        memcpy(b + 21 + p, suffix, s + 1);
                        memcpy(b + 22 + p + s, directory, d + 1);
                     },
                     callbackProc, clientData);
}

TarnHandle TarnVM_CreateTempFileInGuestEx(TarnHandle vmHandle, const char *prefix,
                                          const char *suffix, const char *directory, int32_t,
                                          TarnHandle credentialHandle, TarnEventProc callbackProc,
                                          void *clientData)
{
   return TarnVMCreateTempObjectInGuestImpl(vmHandle, prefix, suffix, directory, 181,
                                            credentialHandle, callbackProc, clientData);
}

TarnHandle TarnVM_CreateTempDirectoryInGuest(TarnHandle vmHandle, const char *prefix,
                                             const char *suffix, const char *directory, int32_t,
                                             TarnHandle credentialHandle,
                                             TarnEventProc callbackProc, void *clientData)
{
   return TarnVMCreateTempObjectInGuestImpl(vmHandle, prefix, suffix, directory, 182,
                                            credentialHandle, callbackProc, clientData);
}

TarnHandle TarnVMRenameObjectInGuestImpl(TarnHandle vmHandle, const char *oldName,
                                         const char *newName, bool overwrite, int32_t opCode,
                                         TarnHandle credentialHandle, TarnEventProc callbackProc,
                                         void *clientData)
{
   TarnError err = CheckPaths({oldName, newName});
   size_t a = err == TARN_OK ? strlen(oldName) : 0;
   size_t b = err == TARN_OK ? strlen(newName) : 0;
   return ExtendedOp("TarnVMRenameObjectInGuestImpl", vmHandle, opCode, err, credentialHandle,
                     CastwellAsyncOp_GenericCompletion, 19 + a + b, 0x4,
                     [&](uint8_t *body, CastwellAsyncOp *) {
                        Put32(body + 4, (uint32_t)a);
                        Put32(body + 8, (uint32_t)b);
                        body[16] = overwrite ? 1 : 0;
                        memcpy(body + 17, oldName, a + 1);
                        memcpy(body + 18 + a, newName, b + 1);
                     },
                     callbackProc, clientData);
}

TarnHandle TarnVM_MoveFileInGuestEx(TarnHandle vmHandle, const char *oldName, const char *newName,
                                    int32_t, bool overwrite, TarnHandle credentialHandle,
                                    TarnEventProc callbackProc, void *clientData)
{
   return TarnVMRenameObjectInGuestImpl(vmHandle, oldName, newName, overwrite, 179,
                                        credentialHandle, callbackProc, clientData);
}

TarnHandle TarnVM_MoveDirectoryInGuest(TarnHandle vmHandle, const char *oldName,
                                       const char *newName, int32_t, TarnHandle credentialHandle,
                                       TarnEventProc callbackProc, void *clientData)
{
   return TarnVMRenameObjectInGuestImpl(vmHandle, oldName, newName, true, 180, credentialHandle,
                                        callbackProc, clientData);
}

TarnHandle TarnVM_StartProgramInGuest(TarnHandle vmHandle, const char *programPath,
                                      const char *arguments, const char *workingDirectory,
                                      int32_t numEnvVars, const char *const *envVars,
                                      int32_t options, TarnHandle credentialHandle,
                                      TarnEventProc callbackProc, void *clientData)
{
   TarnError err = CastwellGuestCheckString(programPath, false);
   if (err == TARN_OK) {
      err = CastwellGuestCheckString(arguments, true);
   }
   if (err == TARN_OK) {
      err = CastwellGuestCheckString(workingDirectory, true);
   }
   if (err == TARN_OK && (numEnvVars < 0 || (numEnvVars > 0 && envVars == nullptr))) {
      err = TARN_E_INVALID_ARG;
   }
   size_t envBytes = 0;
   for (int32_t i = 0; err == TARN_OK && i < numEnvVars; i++) {
      if (envVars[i] == nullptr || !Unicode_IsValidUtf8(envVars[i])) {
         err = TARN_E_INVALID_UTF8_STRING;
      } else {
         envBytes += strlen(envVars[i]) + 1;
      }
   }
   size_t p = err == TARN_OK ? strlen(programPath) + 1 : 0;
   size_t a = err == TARN_OK && arguments != nullptr ? strlen(arguments) + 1 : 0;
   size_t w = err == TARN_OK && workingDirectory != nullptr ? strlen(workingDirectory) + 1 : 0;
   return ExtendedOp("TarnVM_StartProgramInGuest", vmHandle, 185, err, credentialHandle,
                     FinishStartProgram, 21 + p + a + w + envBytes, 0xc,
                     [&](uint8_t *b, CastwellAsyncOp *) {
                        b[0] = (options & TARN_RUNPROGRAM_ACTIVATE_WINDOW) != 0 ? 0 : 1;
                        Put32(b + 1, (uint32_t)p);
                        Put32(b + 5, (uint32_t)a);
                        Put32(b + 9, (uint32_t)w);
                        Put32(b + 13, (uint32_t)numEnvVars);
                        Put32(b + 17, (uint32_t)envBytes);
                        uint8_t *at = b + 21;
                        memcpy(at, programPath, p);
                        at += p;
                        if (a > 0) {
                           memcpy(at, arguments, a);
                           at += a;
                        }
                        if (w > 0) {
                           memcpy(at, workingDirectory, w);
                           at += w;
                        }
                        for (int32_t i = 0; i < numEnvVars; i++) {
                           size_t n = strlen(envVars[i]) + 1;
                           memcpy(at, envVars[i], n);
                           at += n;
                        }
                     },
                     callbackProc, clientData);
}

TarnHandle TarnVM_ListProcessesInGuestEx(TarnHandle vmHandle, int32_t numPids,
                                         const int64_t *pids, int32_t,
                                         TarnHandle credentialHandle, TarnEventProc callbackProc,
                                         void *clientData)
{
   static const char *fn = "TarnVM_ListProcessesInGuestEx";
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   TarnError err = (numPids < 0 || (numPids > 0 && pids == nullptr))
                      ? (TarnError)TARN_E_INVALID_ARG
                      : TarnVMQueryGuestAPIStatus(vmHandle, 4541, fn);
   CastwellVM *vm = CastwellGuestLockLiveVM(job, vmHandle, err);
   if (vm == nullptr) {
      return job;
   }
   CastwellGuestCredential cred;
   err = cred.Query(credentialHandle, vm);
   CastwellAsyncOp *op = nullptr;
   if (err == TARN_OK) {
      err = ListProcessesExImpl(vm, job, (uint32_t)numPids, pids, 0, 0, 0, nullptr, cred.type,
                                cred.text, cred.interactive, &op);
   }
   cred.Wipe();
   return CastwellGuestHandOver(vm, op, job, err);
}

TarnHandle TarnVM_TerminateProcessInGuest(TarnHandle vmHandle, uint64_t pid, int32_t options,
                                          TarnHandle credentialHandle, TarnEventProc callbackProc,
                                          void *clientData)
{
   return ExtendedOp("TarnVM_TerminateProcessInGuest", vmHandle, 193, TARN_OK, credentialHandle,
                     CastwellAsyncOp_GenericCompletion, 12, 0x4,
                     [&](uint8_t *b, CastwellAsyncOp *) {
                        Put64(b, pid);
                        Put32(b + 8, (uint32_t)options);
                     },
                     callbackProc, clientData);
}

}  // extern "C"

/* ---- Credentials, file attributes, transfers and file listings ---- */

namespace {

void FinishAcquireCredentials(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   static const char *fn = "CastwellFinishAcquireCredentialsAsyncOp";
   std::string ticket;
   std::vector<std::pair<std::string, int64_t>> tokens;
   size_t length = 0;
   uint8_t *reply = err == TARN_OK ? CastwellGuestCopyReply(op, &length) : nullptr;
   const char *text = nullptr;
   if (err == TARN_OK) {
      err = CastwellGuestReplyString(reply, &text);
   }
   if (err == TARN_OK && text != nullptr && *text != '\0') {
      std::string copy = text;
      char *at = copy.data();
      char *end = copy.data() + copy.size();
      char *value = nullptr;
      char *valueEnd = nullptr;
      bool allocated = false;
      char *after = nullptr;
      if (Tarn_XMLFindStringElementText("ticket", at, end, true, &value, &valueEnd, &allocated,
                                        &after)) {
         ticket = value != nullptr ? value : "";
         if (allocated) {
            free(value);
         }
      } else {
         while (at < end && Tarn_XMLFindStringElementText("token", at, end, true, &value,
                                                          &valueEnd, &allocated, &after)) {
            std::string token = value != nullptr ? value : "";
            if (allocated) {
               free(value);
            }
            const char *idText = nullptr;
            const char *idEnd = nullptr;
            const char *idAfter = nullptr;
            if (!Tarn_XMLFindElement("sessionID", after, end, &idText, &idEnd, &idAfter)) {
               Log("%s: Token found but no sessionID\n", fn);
               err = TARN_E_FAIL;
               break;
            }
            long id = 0;
            if (sscanf(std::string(idText, (size_t)(idEnd - idText)).c_str(), "%ld", &id) != 1) {
               Log("%s: sessionID conversion failed\n", fn);
               err = TARN_E_FAIL;
               break;
            }
            tokens.emplace_back(token, (int64_t)id);
            at = const_cast<char *>(idAfter);
         }
         if (err == TARN_OK && tokens.empty()) {
            Log("%s: Neither ticket nor token found\n", fn);
            err = TARN_E_FAIL;
         }
      }
      explicit_bzero(copy.data(), copy.size());
   }
   if (reply != nullptr) {
      explicit_bzero(reply, length);
      free(reply);
   }
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, err);
   if (err == TARN_OK && !ticket.empty()) {
      TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_AUTH_SESSION_TICKET, ticket.c_str());
   }
   for (const auto &[token, id] : tokens) {
      if (err == TARN_OK) {
         TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_AUTH_SSPI_TOKEN, token.c_str());
         TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_AUTH_SSPI_SESSION_ID, id);
      }
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

TarnHandle CredentialOp(const char *fn, TarnHandle vmHandle, int32_t opCode,
                        TarnHandle credentialHandle, const uint64_t *sessionId,
                        TarnEventProc callbackProc, void *clientData)
{
   uint64_t id = sessionId != nullptr ? *sessionId : 0;
   return ExtendedOp(fn, vmHandle, opCode,
                     credentialHandle == 0 ? (TarnError)TARN_E_INVALID_ARG : (TarnError)TARN_OK,
                     credentialHandle,
                     opCode == 190 ? FinishAcquireCredentials : CastwellAsyncOp_GenericCompletion,
                     sessionId != nullptr ? 8 : 0, 0x4,
                     [&](uint8_t *b, CastwellAsyncOp *) {
                        if (sessionId != nullptr) {
                           Put64(b, id);
                        }
                     },
                     callbackProc, clientData);
}

/* A listing of files: the request is repeated from the entries delivered
 * while the guest answers "1 ". */
struct ListFiles {
   std::string path;
   std::string pattern;
   int32_t index;
   int32_t maxResults;
};

void FreeListFiles(void *data)
{
   delete static_cast<ListFiles *>(data);
}

TarnError ListFilesImpl(CastwellVM *vm, TarnHandle job, const ListFiles &l, int64_t offset,
                        int32_t opCode, int32_t type, const char *text, bool interactive,
                        int32_t delivered, CastwellAsyncOp **out);

std::string FxiText(const char *tag, const char *start, const char *end, bool unescape,
                    bool *present)
{
   std::string region(start, (size_t)(end - start));
   char *t = nullptr;
   char *tEnd = nullptr;
   bool allocated = false;
   *present = Tarn_XMLFindStringElementText(tag, region.data(), region.data() + region.size(),
                                            unescape, &t, &tEnd, &allocated, nullptr);
   std::string out = *present && t != nullptr ? t : "";
   if (allocated) {
      free(t);
   }
   return out;
}

uint64_t FxiNumber(const char *tag, const char *start, const char *end, bool *present,
                   const char *what)
{
   std::string t = FxiText(tag, start, end, false, present);
   if (!*present) {
      return 0;
   }
   unsigned long long v = 0;
   if (sscanf(t.c_str(), "%llu", &v) != 1) {
      if (what != nullptr) {
         Log("%s: failed to sscanf() %s\n", "CastwellFinishListFilesAsyncOp", what);
      }
      return 0;
   }
   return v;
}

void FinishListFiles(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   CastwellGuestOp *g = CastwellGuestFields(op);
   ListFiles *l = g != nullptr ? static_cast<ListFiles *>(g->extra) : nullptr;
   int32_t delivered = g != nullptr ? g->delivered : 0;
   size_t length = 0;
   uint8_t *reply = err == TARN_OK ? CastwellGuestCopyReply(op, &length) : nullptr;
   const char *text = nullptr;
   if (err == TARN_OK && reply == nullptr && delivered > 0) {
      err = TARN_E_FAIL;
   }
   if (err == TARN_OK) {
      err = CastwellGuestReplyString(reply, &text);
   }
   if (err != TARN_OK || l == nullptr) {
      if (delivered > 0) {
         Log("%s: listing ended early (%ld)\n", "CastwellFinishListFilesAsyncOp", (long)err);
      } else {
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
   const char *end = text != nullptr ? text + strlen(text) : nullptr;
   bool present = false;
   if (text != nullptr) {
      TarnJob_AppendIntegerResult(job, TARN_PROPERTY_JOB_RESULT_LISTFILES_REMAINING,
                                  (int32_t)FxiNumber("rem", text, end, &present, nullptr));
      const char *at = text;
      const char *inner = nullptr;
      const char *innerEnd = nullptr;
      const char *after = nullptr;
      while (at < end && Tarn_XMLFindElement("fxi", at, end, &inner, &innerEnd, &after)) {
         TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME,
                                    FxiText("Name", inner, innerEnd, true, &present).c_str());
         TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_FILE_SIZE,
                                   (int64_t)FxiNumber("fs", inner, innerEnd, &present, "fileSize"));
         TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_FILE_MOD_TIME,
                                   (int64_t)FxiNumber("mt", inner, innerEnd, &present, "modTime"));
         uint64_t ct = FxiNumber("ct", inner, innerEnd, &present, "createTime");
         if (present) {
            TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_FILE_CREATE_TIME, (int64_t)ct);
         }
         TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_FILE_ACCESS_TIME,
                                   (int64_t)FxiNumber("at", inner, innerEnd, &present,
                                                      "accessTime"));
         const std::pair<const char *, int32_t> ids[] = {
            {"uid", TARN_PROPERTY_JOB_RESULT_FILE_UNIX_OWNERID},
            {"gid", TARN_PROPERTY_JOB_RESULT_FILE_UNIX_GROUPID},
            {"perm", TARN_PROPERTY_JOB_RESULT_FILE_UNIX_PERMISSIONS}};
         for (const auto &[tag, id] : ids) {
            uint64_t v = FxiNumber(tag, inner, innerEnd, &present, nullptr);
            if (present) {
               TarnJob_AppendIntegerResult(job, id, (int32_t)v);
            }
         }
         std::string target = FxiText("slt", inner, innerEnd, true, &present);
         if (present) {
            TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_FILE_SYMLINK_TARGET,
                                       target.c_str());
         }
         TarnJob_AppendIntegerResult(job, TARN_PROPERTY_JOB_RESULT_FILE_FLAGS,
                                     (int32_t)FxiNumber("ft", inner, innerEnd, &present, nullptr));
         delivered++;
         at = after;
      }
   }
   free(reply);
   if (more) {
      CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
      CastwellHeldLock lock(CastwellVMHandleState(vm));
      CastwellAsyncOp *next = nullptr;
      TarnError nerr = ListFilesImpl(vm, job, *l, delivered, op->opCode, g->credentialType,
                                     g->credentialText, g->interactive, delivered, &next);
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

TarnError ListFilesImpl(CastwellVM *vm, TarnHandle job, const ListFiles &l, int64_t offset,
                        int32_t opCode, int32_t type, const char *text, bool interactive,
                        int32_t delivered, CastwellAsyncOp **out)
{
   *out = nullptr;
   CastwellAsyncOp *op = CastwellGuestAllocOp(opCode, FinishListFiles, vm, job);
   if (op == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   *out = op;
   CastwellGuestOp *g = CastwellGuestFields(op);
   g->extra = new ListFiles(l);
   g->extraFree = FreeListFiles;
   g->delivered = delivered;
   g->credentialType = type;
   g->interactive = interactive;
   if (text != nullptr && (g->credentialText = strdup(text)) == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   size_t p = l.path.size();
   size_t m = l.pattern.size();
   uint8_t *body = CastwellGuestBuildRequest(op, 30 + p + m, 0xc, interactive ? 0x8u : 0, false,
                                             type, text);
   if (body == nullptr) {
      return TARN_E_ARGUMENT_TOO_BIG;
   }
   Put32(body + 4, (uint32_t)p);
   Put32(body + 8, (uint32_t)m);
   Put32(body + 12, (uint32_t)l.index);
   Put32(body + 16, (uint32_t)l.maxResults);
   Put64(body + 20, (uint64_t)offset);
   memcpy(body + 28, l.path.c_str(), p + 1);
   memcpy(body + 29 + p, l.pattern.c_str(), m + 1);
   return TarnVMSendMsgToTQXWhenToolsAreOn(op);
}

}  // namespace

extern "C" {

TarnHandle TarnVM_ValidateCredentialsInGuest(TarnHandle vmHandle, TarnHandle credentialHandle,
                                             int32_t, TarnHandle, TarnEventProc callbackProc,
                                             void *clientData)
{
   return CredentialOp("TarnVMValidateCredentialsInGuestImpl", vmHandle, 192,
                       credentialHandle, nullptr, callbackProc, clientData);
}

TarnHandle TarnVM_AcquireCredentialsInGuest(TarnHandle vmHandle, TarnHandle credentialHandle,
                                            uint64_t sessionId, int32_t, TarnHandle,
                                            TarnEventProc callbackProc, void *clientData)
{
   return CredentialOp("TarnVMAcquireCredentialsInGuestImpl", vmHandle, 190,
                       credentialHandle, &sessionId, callbackProc, clientData);
}

TarnHandle TarnVM_ReleaseCredentialsInGuest(TarnHandle vmHandle, TarnHandle credentialHandle,
                                            int32_t, TarnHandle, TarnEventProc callbackProc,
                                            void *clientData)
{
   return CredentialOp("TarnVMReleaseCredentialsInGuestImpl", vmHandle, 191,
                       credentialHandle, nullptr, callbackProc, clientData);
}

TarnError TarnVMGetFileAttributesFromPropertyList(TarnHandle list, int64_t *accessDate,
                                                  int64_t *modifyDate, bool *readOnly,
                                                  bool *hidden, int32_t *owner, int32_t *group,
                                                  int32_t *permissions, uint32_t *mask)
{
   *mask = 0;
   int64_t i64 = 0;
   int32_t i32 = 0;
   bool flag = false;
   if (TarnPropertyList_GetProperties(list, TARN_PROPERTY_FILE_ACCESS_DATE, &i64, 0) == TARN_OK) {
      *mask |= 1;
      if (accessDate != nullptr) *accessDate = i64;
   }
   if (TarnPropertyList_GetProperties(list, TARN_PROPERTY_FILE_MODIFY_DATE, &i64, 0) == TARN_OK) {
      *mask |= 2;
      if (modifyDate != nullptr) *modifyDate = i64;
   }
   if (TarnPropertyList_GetProperties(list, TARN_PROPERTY_FILE_ATTRIBUTE_READONLY, &flag, 0) ==
       TARN_OK) {
      *mask |= 4;
      if (readOnly != nullptr) *readOnly = flag;
   }
   if (TarnPropertyList_GetProperties(list, TARN_PROPERTY_FILE_ATTRIBUTE_HIDDEN, &flag, 0) ==
       TARN_OK) {
      *mask |= 8;
      if (hidden != nullptr) *hidden = flag;
   }
   if (TarnPropertyList_GetProperties(list, TARN_PROPERTY_FILE_UNIXOWNERID, &i32, 0) == TARN_OK) {
      *mask |= 0x10;
      if (owner != nullptr) *owner = i32;
   }
   if (TarnPropertyList_GetProperties(list, TARN_PROPERTY_FILE_UNIXGROUPID, &i32, 0) == TARN_OK) {
      *mask |= 0x20;
      if (group != nullptr) *group = i32;
   }
   if (TarnPropertyList_GetProperties(list, TARN_PROPERTY_FILE_UNIXPERMS, &i32, 0) == TARN_OK) {
      *mask |= 0x40;
      if (permissions != nullptr) *permissions = i32;
   }
   return TARN_OK;
}

TarnHandle TarnVM_SetFileAttributesInGuest(TarnHandle vmHandle, const char *guestPathName,
                                           int32_t, TarnHandle propertyListHandle,
                                           TarnEventProc callbackProc, void *clientData)
{
   TarnError err = propertyListHandle == 0 || guestPathName == nullptr
                      ? (TarnError)TARN_E_INVALID_ARG
                      : CastwellGuestCheckString(guestPathName, false);
   int64_t access = -1, modify = -1;
   bool readOnly = false, hidden = false;
   int32_t owner = -1, group = -1, perms = -1;
   uint32_t mask = 0;
   if (err == TARN_OK) {
      TarnVMGetFileAttributesFromPropertyList(propertyListHandle, &access, &modify, &readOnly,
                                              &hidden, &owner, &group, &perms, &mask);
   }
   size_t n = err == TARN_OK ? strlen(guestPathName) : 0;
   return ExtendedOp("TarnVM_SetFileAttributesInGuest", vmHandle, 183, err, propertyListHandle,
                     CastwellAsyncOp_GenericCompletion, 39 + n, 0x4,
                     [&](uint8_t *b, CastwellAsyncOp *) {
                        Put32(b, mask);
                        Put64(b + 4, (uint64_t)access);
                        Put64(b + 12, (uint64_t)modify);
                        Put32(b + 20, (uint32_t)owner);
                        Put32(b + 24, (uint32_t)group);
                        Put32(b + 28, (uint32_t)perms);
                        b[32] = hidden ? 1 : 0;
                        b[33] = readOnly ? 1 : 0;
                        Put32(b + 34, (uint32_t)n);
                        memcpy(b + 38, guestPathName, n + 1);
                     },
                     callbackProc, clientData);
}

TarnHandle TarnVM_InitiateFileTransferToGuest(TarnHandle vmHandle, const char *guestPathName,
                                              bool overwrite, int32_t,
                                              TarnHandle propertyListHandle,
                                              TarnEventProc callbackProc, void *clientData)
{
   TarnError err = CastwellGuestCheckString(guestPathName, false);
   uint32_t mask = 0;
   if (err == TARN_OK && propertyListHandle != 0) {
      TarnVMGetFileAttributesFromPropertyList(propertyListHandle, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, &mask);
   }
   size_t n = err == TARN_OK ? strlen(guestPathName) : 0;
   return ExtendedOp("TarnVM_InitiateFileTransferToGuest", vmHandle, 189, err,
                     propertyListHandle, CastwellAsyncOp_GenericCompletion, 10 + n, 0x4,
                     [&](uint8_t *b, CastwellAsyncOp *) {
                        Put32(b, mask);
                        Put32(b + 4, (uint32_t)n);
                        b[8] = overwrite ? 1 : 0;
                        memcpy(b + 9, guestPathName, n + 1);
                     },
                     callbackProc, clientData);
}

TarnHandle TarnVMListFilesInGuestEx(TarnHandle vmHandle, const char *pathName,
                                    const char *pattern, int32_t index, int32_t maxResults,
                                    int32_t opCode, TarnHandle credentialHandle,
                                    TarnEventProc callbackProc, void *clientData)
{
   static const char *fn = "TarnVMListFilesInGuestEx";
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   TarnError err = pathName == nullptr || index < 0 || maxResults < 0
                      ? (TarnError)TARN_E_INVALID_ARG
                      : CastwellGuestCheckString(pathName, false);
   if (err == TARN_OK) {
      err = CastwellGuestCheckString(pattern, true);
   }
   if (err == TARN_OK && opCode != 177 && opCode != 188) {
      Log("Invalid asyncOpType %d received\n", (int)opCode);
      err = TARN_E_FAIL;
   }
   if (err == TARN_OK) {
      err = TarnVMQueryGuestAPIStatus(vmHandle, opCode == 177 ? 4554 : 4556, fn);
   }
   CastwellVM *vm = CastwellGuestLockLiveVM(job, vmHandle, err);
   if (vm == nullptr) {
      return job;
   }
   CastwellGuestCredential cred;
   err = cred.Query(credentialHandle, vm);
   cred.interactive = cred.interactive ||
                      (CastwellGuestLoginOptions(vm) & TARN_LOGIN_IN_GUEST_REQUIRE_INTERACTIVE) != 0;
   CastwellAsyncOp *op = nullptr;
   if (err == TARN_OK) {
      ListFiles l{pathName, pattern != nullptr ? pattern : "", index, maxResults};
      err = ListFilesImpl(vm, job, l, 0, opCode, cred.type, cred.text, cred.interactive, 0, &op);
   }
   cred.Wipe();
   return CastwellGuestHandOver(vm, op, job, err);
}

TarnHandle TarnVM_ListFilesInGuest(TarnHandle vmHandle, const char *pathName, const char *pattern,
                                   int32_t index, int32_t maxResults, TarnHandle credentialHandle,
                                   TarnEventProc callbackProc, void *clientData)
{
   return TarnVMListFilesInGuestEx(vmHandle, pathName, pattern, index, maxResults, 177,
                                   credentialHandle, callbackProc, clientData);
}

TarnHandle TarnVM_InitiateFileTransferFromGuest(TarnHandle vmHandle, const char *guestPathName,
                                                int32_t, TarnHandle credentialHandle,
                                                TarnEventProc callbackProc, void *clientData)
{
   return TarnVMListFilesInGuestEx(vmHandle, guestPathName, nullptr, 0, 1, 188, credentialHandle,
                                   callbackProc, clientData);
}

/* ---- The guest's environment ---- */

void CastwellFinishReadEnvVariablesAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   if (err != TARN_OK) {
      TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, err);
      TarnJob_FinishAsynchOpResultsFromOneVM(job);
      return;
   }
   size_t length = 0;
   uint8_t *reply = CastwellGuestCopyReply(op, &length);
   const char *text = nullptr;
   err = CastwellGuestReplyString(reply, &text);
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, err);
   if (err == TARN_OK && text != nullptr) {
      /* The text lies inside the copy: the readers may write into it. */
      char *at = const_cast<char *>(text);
      char *end = at + strlen(at);
      while (at < end) {
         char *value = nullptr;
         char *valueEnd = nullptr;
         bool allocated = false;
         char *after = nullptr;
         if (!Tarn_XMLFindStringElementText("ev", at, end, true, &value, &valueEnd, &allocated,
                                            &after)) {
            break;
         }
         TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME,
                                    value != nullptr ? value : "");
         if (allocated) {
            free(value);
         }
         if (after == nullptr || after <= at) {
            break;
         }
         at = after;
      }
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
   free(reply);
}

TarnHandle TarnVMReadEnvironmentVariablesInGuestImpl(TarnHandle vmHandle, int32_t count,
                                                     const char *const *names,
                                                     TarnHandle credentialHandle,
                                                     TarnEventProc callbackProc, void *clientData)
{
   static const char *fn = "TarnVM_ReadEnvironmentVariablesInGuest";
   TarnError err = TARN_OK;
   size_t total = 0;
   if (count < 0 || (names == nullptr && count != 0)) {
      err = TARN_E_INVALID_ARG;
   }
   for (int32_t i = 0; err == TARN_OK && i < count; i++) {
      err = names[i] == nullptr ? (TarnError)TARN_E_INVALID_UTF8_STRING
                                : CastwellGuestCheckString(names[i], false);
      if (err == TARN_OK) {
         total += strlen(names[i]) + 1;
      }
   }
   if (err == TARN_OK && total > TARN_MSG_MAX_REQUEST) {
      err = TARN_E_ARGUMENT_TOO_BIG;
   }
   return ExtendedOp(fn, vmHandle, TARN_COMMAND_READ_ENV_VARIABLES, err, credentialHandle,
                     CastwellFinishReadEnvVariablesAsyncOp, 8 + total, 0x0c,
                     [&](uint8_t *b, CastwellAsyncOp *) {
                        Put32(b, (uint32_t)count);
                        Put32(b + 4, (uint32_t)total);
                        size_t at = 8;
                        for (int32_t i = 0; i < count; i++) {
                           size_t n = strlen(names[i]) + 1;
                           memcpy(b + at, names[i], n);
                           at += n;
                        }
                     },
                     callbackProc, clientData);
}

TarnHandle TarnVM_ReadEnvironmentVariablesInGuest(TarnHandle vmHandle, int32_t count,
                                                  const char *const *names, int32_t,
                                                  TarnHandle credentialHandle,
                                                  TarnEventProc callbackProc, void *clientData)
{
   return TarnVMReadEnvironmentVariablesInGuestImpl(vmHandle, count, names, credentialHandle,
                                                    callbackProc, clientData);
}

TarnHandle TarnVM_ReadEnvironmentVariablesInGuestEx(TarnHandle vmHandle, int32_t count,
                                                    const char *const *names, int32_t,
                                                    TarnHandle credentialHandle,
                                                    TarnEventProc callbackProc, void *clientData)
{
   return TarnVMReadEnvironmentVariablesInGuestImpl(vmHandle, count, names, credentialHandle,
                                                    callbackProc, clientData);
}

}  // extern "C"
