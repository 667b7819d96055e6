/*
 * Guest operations of a VM handle: requests that the guest tools carry out
 * inside the running guest (programs, scripts, files, directories,
 * processes, the file copy) and the guest login whose credential they
 * carry.
 *
 * Every public call returns a job (0 only when none can be made); argument
 * and state failures are reported on it.  A request is built with the VM's
 * stored credential (or the one a credential handle gives), waits for
 * guest tools state 2, is signed when the VM is encrypted and goes over the
 * VM's automation socket; its finish step turns the reply into results.
 *
 * The core (CastwellGuest*) is shared by every guest-facing operation:
 * open a job and a locked VM, allocate the op with its fields, build the
 * request, hand it over.
 */
#ifndef CASTWELL_CASTWELLGUEST_H
#define CASTWELL_CASTWELLGUEST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOps.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CryptoKey;

/* Op codes of the guest requests built here. */
#define TARN_COMMAND_RUN_PROGRAM                   4
#define TARN_COMMAND_COPY_FILE_FROM_GUEST_TO_HOST  12
#define TARN_COMMAND_COPY_FILE_FROM_HOST_TO_GUEST  13
#define TARN_COMMAND_DELETE_GUEST_FILE             18
#define TARN_COMMAND_GUEST_FILE_EXISTS             19
#define TARN_COMMAND_RUN_SCRIPT_IN_GUEST           46
#define TARN_COMMAND_DIRECTORY_EXISTS              70
#define TARN_COMMAND_DELETE_GUEST_DIRECTORY        72
#define TARN_COMMAND_CREATE_TEMPORARY_FILE         74
#define TARN_COMMAND_LIST_PROCESSES                75
#define TARN_COMMAND_MOVE_GUEST_FILE               76
#define TARN_COMMAND_CREATE_DIRECTORY              77
#define TARN_COMMAND_CHECK_USER_ACCOUNT            78
#define TARN_COMMAND_LIST_DIRECTORY                79
#define TQXI_SHAREFS_SEND_PACKET_COMMAND           84
#define TARN_COMMAND_KILL_PROCESS                  85

/* Credential types of a request header. */
#define TARN_GUEST_CREDENTIAL_NONE           0
#define TARN_GUEST_CREDENTIAL_NAME_PASSWORD  1
#define TARN_GUEST_CREDENTIAL_HOST_ADMIN     3
#define TARN_GUEST_CREDENTIAL_CONSOLE_USER   5
#define TARN_GUEST_CREDENTIAL_SHARED_SECRET  6
#define TARN_GUEST_CREDENTIAL_NAME_PASSWORD4 7
#define TARN_GUEST_CREDENTIAL_TICKET         9
#define TARN_GUEST_CREDENTIAL_SSPI           10
#define TARN_GUEST_CREDENTIAL_SAML           11

/* Login options: 4 an ordinary name logs in with credential type 7; 8 an
 * interactive session (request flag 8 on the requests that honour it). */
#define TARN_LOGIN_IN_GUEST_USE_TYPE7           0x4u
#define TARN_LOGIN_IN_GUEST_REQUIRE_INTERACTIVE 0x8u

/* Run options (the guest gives them their meaning). */
#define TARN_RUNPROGRAM_RETURN_IMMEDIATELY 0x1
#define TARN_RUNPROGRAM_ACTIVATE_WINDOW    0x2

/* ---- Public calls ---- */
TarnHandle TarnVM_LoginInGuest(TarnHandle vmHandle, const char *userName, const char *password,
                               int32_t options, TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_LogoutFromGuest(TarnHandle vmHandle, TarnEventProc callbackProc,
                                  void *clientData);
TarnHandle TarnVM_RunProgramInGuest(TarnHandle vmHandle, const char *guestProgramName,
                                    const char *commandLineArgs, int32_t options,
                                    TarnHandle propertyListHandle, TarnEventProc callbackProc,
                                    void *clientData);
TarnHandle TarnVM_RunScriptInGuest(TarnHandle vmHandle, const char *interpreter,
                                   const char *scriptText, int32_t options,
                                   TarnHandle propertyListHandle, TarnEventProc callbackProc,
                                   void *clientData);
TarnHandle TarnVM_FileExistsInGuest(TarnHandle vmHandle, const char *guestPathName,
                                    TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_DirectoryExistsInGuest(TarnHandle vmHandle, const char *pathName,
                                         TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_CreateTempFileInGuest(TarnHandle vmHandle, int32_t options,
                                        TarnHandle propertyListHandle,
                                        TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_ListDirectoryInGuest(TarnHandle vmHandle, const char *pathName,
                                       int32_t options, TarnEventProc callbackProc,
                                       void *clientData);
TarnHandle TarnVM_ListProcessesInGuest(TarnHandle vmHandle, int32_t options,
                                       TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_KillProcessInGuest(TarnHandle vmHandle, uint64_t pid, int32_t options,
                                     TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_DeleteFileInGuest(TarnHandle vmHandle, const char *guestPathName,
                                    TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_DeleteDirectoryInGuest(TarnHandle vmHandle, const char *pathName,
                                         int32_t options, TarnEventProc callbackProc,
                                         void *clientData);
TarnHandle TarnVM_CreateDirectoryInGuest(TarnHandle vmHandle, const char *pathName,
                                         TarnHandle propertyListHandle,
                                         TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_RenameFileInGuest(TarnHandle vmHandle, const char *oldName,
                                    const char *newName, int32_t options,
                                    TarnHandle propertyListHandle, TarnEventProc callbackProc,
                                    void *clientData);
TarnHandle TarnVM_CopyFileFromHostToGuest(TarnHandle vmHandle, const char *hostPathName,
                                          const char *guestPathName, int32_t options,
                                          TarnHandle propertyListHandle,
                                          TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_CopyFileFromGuestToHost(TarnHandle vmHandle, const char *guestPathName,
                                          const char *hostPathName, int32_t options,
                                          TarnHandle propertyListHandle,
                                          TarnEventProc callbackProc, void *clientData);

/* The extended forms: a credential handle (0: the login credential) and a
 * capability check first (TARN_E_TOOLS_TOO_OLD_FOR_OPERATION without it). */
TarnHandle TarnVM_DeleteFileInGuestEx(TarnHandle vmHandle, const char *guestPathName,
                                      TarnHandle credentialHandle, TarnEventProc callbackProc,
                                      void *clientData);
TarnHandle TarnVM_DeleteDirectoryInGuestEx(TarnHandle vmHandle, const char *pathName,
                                           int32_t options, bool recursive,
                                           TarnHandle credentialHandle,
                                           TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_CreateDirectoryInGuestEx(TarnHandle vmHandle, const char *pathName,
                                           bool createParents, TarnHandle credentialHandle,
                                           TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVMCreateTempObjectInGuestImpl(TarnHandle vmHandle, const char *prefix,
                                             const char *suffix, const char *directory,
                                             int32_t opCode, TarnHandle credentialHandle,
                                             TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_CreateTempFileInGuestEx(TarnHandle vmHandle, const char *prefix,
                                          const char *suffix, const char *directory,
                                          int32_t options, TarnHandle credentialHandle,
                                          TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_CreateTempDirectoryInGuest(TarnHandle vmHandle, const char *prefix,
                                             const char *suffix, const char *directory,
                                             int32_t options, TarnHandle credentialHandle,
                                             TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVMRenameObjectInGuestImpl(TarnHandle vmHandle, const char *oldName,
                                         const char *newName, bool overwrite, int32_t opCode,
                                         TarnHandle credentialHandle, TarnEventProc callbackProc,
                                         void *clientData);
TarnHandle TarnVM_MoveFileInGuestEx(TarnHandle vmHandle, const char *oldName, const char *newName,
                                    int32_t options, bool overwrite, TarnHandle credentialHandle,
                                    TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_MoveDirectoryInGuest(TarnHandle vmHandle, const char *oldName,
                                       const char *newName, int32_t options,
                                       TarnHandle credentialHandle, TarnEventProc callbackProc,
                                       void *clientData);
/* Returns at once with JOB_RESULT_PROCESS_ID. */
TarnHandle TarnVM_StartProgramInGuest(TarnHandle vmHandle, const char *programPath,
                                      const char *arguments, const char *workingDirectory,
                                      int32_t numEnvVars, const char *const *envVars,
                                      int32_t options, TarnHandle credentialHandle,
                                      TarnEventProc callbackProc, void *clientData);
/* numPids 0: every process; with exit codes and end times. */
TarnHandle TarnVM_ListProcessesInGuestEx(TarnHandle vmHandle, int32_t numPids,
                                         const int64_t *pids, int32_t options,
                                         TarnHandle credentialHandle, TarnEventProc callbackProc,
                                         void *clientData);
TarnHandle TarnVM_TerminateProcessInGuest(TarnHandle vmHandle, uint64_t pid, int32_t options,
                                          TarnHandle credentialHandle, TarnEventProc callbackProc,
                                          void *clientData);

/* The reader copies: the caller's procedure fills (into the guest) or
 * takes (out of it) the file's bytes; a non-zero result fails the copy. */
typedef TarnError (*TarnVMCopyFileReaderProc)(uint8_t *buffer, uint32_t length, uint64_t offset,
                                              uint32_t *bytesRead, void *clientData);
#define TARN_COMMAND_COPY_FILE_FROM_READER_TO_GUEST 173
#define TARN_COMMAND_COPY_FILE_FROM_GUEST_TO_READER 184
TarnHandle TarnVMCopyFileUsingReaderProc(TarnHandle vmHandle, TarnVMCopyFileReaderProc proc,
                                         void *procData, const char *guestPath, int32_t options,
                                         int32_t opCode, TarnHandle propertyListHandle,
                                         TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_CopyFileFromReaderToGuest(TarnHandle vmHandle, TarnVMCopyFileReaderProc proc,
                                            void *procData, const char *guestPath,
                                            int32_t options, TarnHandle propertyListHandle,
                                            TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_CopyFileFromGuestToReader(TarnHandle vmHandle, TarnVMCopyFileReaderProc proc,
                                            void *procData, const char *guestPath,
                                            int32_t options, TarnHandle propertyListHandle,
                                            TarnEventProc callbackProc, void *clientData);

/* Credential operations: the credential handle is required. */
TarnHandle TarnVM_ValidateCredentialsInGuest(TarnHandle vmHandle, TarnHandle credentialHandle,
                                             int32_t unused1, TarnHandle unused2,
                                             TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_AcquireCredentialsInGuest(TarnHandle vmHandle, TarnHandle credentialHandle,
                                            uint64_t sessionId, int32_t unused1,
                                            TarnHandle unused2, TarnEventProc callbackProc,
                                            void *clientData);
TarnHandle TarnVM_ReleaseCredentialsInGuest(TarnHandle vmHandle, TarnHandle credentialHandle,
                                            int32_t unused1, TarnHandle unused2,
                                            TarnEventProc callbackProc, void *clientData);
/* The file properties present in the list (mask 1 access, 2 modification,
 * 4 read-only, 8 hidden, 0x10 owner, 0x20 group, 0x40 permissions). */
TarnError TarnVMGetFileAttributesFromPropertyList(TarnHandle list, int64_t *accessDate,
                                                  int64_t *modifyDate, bool *readOnly,
                                                  bool *hidden, int32_t *owner, int32_t *group,
                                                  int32_t *permissions, uint32_t *mask);
/* The handle gives both the credential and the attributes. */
TarnHandle TarnVM_SetFileAttributesInGuest(TarnHandle vmHandle, const char *guestPathName,
                                           int32_t options, TarnHandle propertyListHandle,
                                           TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_InitiateFileTransferToGuest(TarnHandle vmHandle, const char *guestPathName,
                                              bool overwrite, int32_t options,
                                              TarnHandle propertyListHandle,
                                              TarnEventProc callbackProc, void *clientData);
/* op code 177 (a listing) or 188 (the one file a transfer out starts on). */
TarnHandle TarnVMListFilesInGuestEx(TarnHandle vmHandle, const char *pathName,
                                    const char *pattern, int32_t index, int32_t maxResults,
                                    int32_t opCode, TarnHandle credentialHandle,
                                    TarnEventProc callbackProc, void *clientData);
/* Reads count environment variables of the guest (op 187): one 3035
 * result per "ev" element of the reply, in its order.  The second entry
 * point is the same call; both enter the Impl. */
TarnHandle TarnVM_ReadEnvironmentVariablesInGuest(TarnHandle vmHandle, int32_t count,
                                                  const char *const *names, int32_t ignored,
                                                  TarnHandle credentialHandle,
                                                  TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_ReadEnvironmentVariablesInGuestEx(TarnHandle vmHandle, int32_t count,
                                                    const char *const *names, int32_t ignored,
                                                    TarnHandle credentialHandle,
                                                    TarnEventProc callbackProc,
                                                    void *clientData);
TarnHandle TarnVMReadEnvironmentVariablesInGuestImpl(TarnHandle vmHandle, int32_t count,
                                                     const char *const *names,
                                                     TarnHandle credentialHandle,
                                                     TarnEventProc callbackProc,
                                                     void *clientData);
void CastwellFinishReadEnvVariablesAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job);
TarnHandle TarnVM_ListFilesInGuest(TarnHandle vmHandle, const char *pathName, const char *pattern,
                                   int32_t index, int32_t maxResults, TarnHandle credentialHandle,
                                   TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_InitiateFileTransferFromGuest(TarnHandle vmHandle, const char *guestPathName,
                                                int32_t options, TarnHandle credentialHandle,
                                                TarnEventProc callbackProc, void *clientData);

/* Registry and file information (the older forms, login credential). */
TarnHandle TarnVM_RegistryKeyExistsInGuest(TarnHandle vmHandle, const char *keyName,
                                           TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVMDeleteRegistryKeyInGuestImpl(TarnHandle vmHandle, const char *keyName,
                                              int32_t options, TarnEventProc callbackProc,
                                              void *clientData);
/* valueType 1 a 32-bit integer, 2 a string. */
TarnHandle TarnVMReadRegistryInGuest(TarnHandle vmHandle, const char *keyName, int32_t valueType,
                                     TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVMWriteRegistryInGuest(TarnHandle vmHandle, const char *keyName, int32_t valueType,
                                      const void *value, size_t valueLength,
                                      TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_ReadRegistryIntegerInGuest(TarnHandle vmHandle, const char *keyName,
                                             TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_ReadRegistryStringInGuest(TarnHandle vmHandle, const char *keyName,
                                            TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_WriteRegistryIntegerInGuest(TarnHandle vmHandle, const char *keyName,
                                              int32_t value, TarnEventProc callbackProc,
                                              void *clientData);
TarnHandle TarnVM_WriteRegistryStringInGuest(TarnHandle vmHandle, const char *keyName,
                                             const char *value, TarnEventProc callbackProc,
                                             void *clientData);
TarnHandle TarnVM_GetFileInfoInGuest(TarnHandle vmHandle, const char *pathName,
                                     TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_ListProcessesInGuestCompat(TarnHandle vmHandle, int32_t options,
                                             TarnEventProc callbackProc, void *clientData);
/* Asks the VM process to reload the VM and completes job (success at once
 * when it is not connected or in a transition). */
TarnError TarnVM_TQXReload(TarnHandle vmHandle, const void *body, size_t length,
                           uint32_t requestFlags, TarnHandle job);
/* The body of a public call that is no longer supported. */
TarnHandle TarnDeprecatedAsyncAPIImpl(const char *apiName, TarnEventProc callbackProc,
                                      void *clientData);
TarnHandle TarnVM_SyncDriverFreezeInGuest(TarnHandle vmHandle, int32_t volumes,
                                          int32_t timeout, TarnEventProc callbackProc,
                                          void *clientData);
TarnHandle TarnVM_SyncDriverThawInGuest(TarnHandle vmHandle, TarnEventProc callbackProc,
                                        void *clientData);

/* The guest registry (a credential handle, 0: the login credential; WOW
 * bitness 0 to 2 and value types 0 to 5 are the guest's).  The listings
 * append per key 3110 path, 3111 bitness, 3112 class, 3113 last write
 * time and 3200 the guest's error for it; per value 3110 path, 3111
 * bitness, 3114 name, 3115 type and 3116 data.  A failure carries the path
 * (3117) and, for the value calls, the value name (3118) as its context. */
TarnHandle TarnVM_ListRegKeysInGuest(TarnHandle vmHandle, const char *path, uint32_t wowBitness,
                                     bool recursive, const char *matchPattern, uint32_t options,
                                     TarnHandle credentialHandle, TarnEventProc callbackProc,
                                     void *clientData);
TarnHandle TarnVM_ListRegValuesInGuest(TarnHandle vmHandle, const char *path,
                                       uint32_t wowBitness, bool expandStrings,
                                       const char *matchPattern, uint32_t options,
                                       TarnHandle credentialHandle, TarnEventProc callbackProc,
                                       void *clientData);
TarnHandle TarnVM_CreateRegKeyInGuest(TarnHandle vmHandle, const char *path, uint32_t wowBitness,
                                      bool isVolatile, const char *classType, uint32_t options,
                                      TarnHandle credentialHandle, TarnEventProc callbackProc,
                                      void *clientData);
TarnHandle TarnVM_DeleteRegKeyInGuest(TarnHandle vmHandle, const char *path, uint32_t wowBitness,
                                      bool recursive, uint32_t options,
                                      TarnHandle credentialHandle, TarnEventProc callbackProc,
                                      void *clientData);
TarnHandle TarnVM_SetRegValueInGuest(TarnHandle vmHandle, const char *path, uint32_t wowBitness,
                                     const char *valueName, uint32_t valueType,
                                     uint32_t dataLength, const void *data, uint32_t options,
                                     TarnHandle credentialHandle, TarnEventProc callbackProc,
                                     void *clientData);
TarnHandle TarnVM_DeleteRegValueInGuest(TarnHandle vmHandle, const char *path,
                                        uint32_t wowBitness, const char *valueName,
                                        uint32_t options, TarnHandle credentialHandle,
                                        TarnEventProc callbackProc, void *clientData);
void CastwellFinishGenericRegAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job);

/* ---- The core of every guest request ---- */

/* The fields of a guest op beyond CastwellAsyncOp (its payload, freed
 * with it; texts are owned and the credential is wiped). */
typedef struct CastwellGuestOp {
   int32_t credentialType;      /* the login's, or a copy's packets' */
   char *credentialText;
   uint32_t loginOptions;
   bool interactive;
   char *path;                  /* guest path */
   char *hostPath;
   int64_t offset;              /* listings: entries delivered before */
   int32_t delivered;
   TarnHandle attributes;       /* copies: a property list, one reference */
   TarnError copyError;
   void *extra;                 /* an op's own record, freed with extraFree */
   void (*extraFree)(void *extra);
} CastwellGuestOp;

/* Creates the job and looks the VM up.  FALSE: *job (possibly 0) already
 * carries the outcome.  TRUE: the VM's handle state is locked. */
bool CastwellGuestOpenCall(const char *fn, TarnHandle vmHandle, TarnEventProc callbackProc,
                           void *clientData, TarnHandle *job, CastwellVM **vm);
void CastwellGuestUnlock(CastwellVM *vm);
/* For the calls that need a running VM: err (the checks' outcome) when not
 * 0, else TARN_E_INVALID_ARG without a VM or its live state, is reported
 * on job and NULL returned; otherwise the VM, its handle state locked. */
CastwellVM *CastwellGuestLockLiveVM(TarnHandle job, TarnHandle vmHandle, TarnError err);
/* NULL, invalid UTF-8 and (allowNull) absent strings as a call reports them. */
TarnError CastwellGuestCheckString(const char *text, bool allowNull);
/* Allocates a guest op (execute step CastwellAsyncOp_SendMsgToTQX) with an
 * empty payload; NULL when out of memory. */
CastwellAsyncOp *CastwellGuestAllocOp(int32_t opCode, CastwellAsyncOpCompletionFn finish,
                                      CastwellVM *vm, TarnHandle job);
CastwellGuestOp *CastwellGuestFields(CastwellAsyncOp *op);
/* Builds the op's request: header with the given credential (type < 0:
 * the VM's login credential), a zeroed body of bodySize bytes, the flags;
 * loginOption8 ors request flag 8 when the stored login options have it.
 * The body's address, or NULL (too large or out of memory). */
uint8_t *CastwellGuestBuildRequest(CastwellAsyncOp *op, size_t bodySize, uint8_t commonFlags,
                                   uint32_t requestFlags, bool loginOption8,
                                   int32_t credentialType, const char *credentialText);
/* TarnVMSendMsgToTQXWhenToolsAreOn, the tools-on road, is the VM's
 * (tarn/vm/tarnVMOps.h): the variables and the VM's other requests take it
 * too. */
/* Ends a call after the op was handed over or failed: unlock, and finish
 * the op with err when it is not 0. */
TarnHandle CastwellGuestHandOver(CastwellVM *vm, CastwellAsyncOp *op, TarnHandle job,
                                 TarnError err);
/* The reply to this op while its finish step runs: a copy of the whole
 * message (bounded by its lengths) in a malloc'ed buffer, or NULL. */
uint8_t *CastwellGuestCopyReply(CastwellAsyncOp *op, size_t *length);
/* The reply's body as one NUL-terminated string (NULL for an empty body);
 * a malformed body gives its error. */
TarnError CastwellGuestReplyString(const uint8_t *reply, const char **text);

/* ---- Credentials (login, credential handles, capabilities) ---- */
void CastwellFinishLoginInGuestAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job);
TarnError CastwellBuildGuestCredentials(TarnHandle credentialHandle,
                                        const struct CryptoKey *sessionKey, int32_t *type,
                                        char **text, bool *interactive);
TarnError TarnVMQueryGuestCredentials(TarnHandle credentialHandle, CastwellVM *vm,
                                      int32_t *type, char **text, bool *interactive);
TarnError TarnVMQueryGuestAPIStatus(TarnHandle vmHandle, int32_t propertyId,
                                    const char *operationName);
/* The name-and-password blob, encrypted under the session key when there
 * is one, as base64 text (wipe it). */
TarnError CastwellGuestEncodeNamePassword(const char *name, const char *password,
                                          const struct CryptoKey *sessionKey, char **text);
/* The login options stored at the last login. */
uint32_t CastwellGuestLoginOptions(const CastwellVM *vm);

/* Finish steps shared by operations. */
void CastwellFinishCreateTempFileAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job);
void CastwellFinishListProcessesAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job);
void TarnVMParseListProcessesResponse(TarnHandle job, CastwellVM *vm, const char *text,
                                      size_t length, bool unescape, bool exitInformation);

#ifdef __cplusplus
}

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

/* The text of the element tag in [start, end) ("" when absent),
 * percent-unescaped when asked. */
std::string CastwellGuestElementText(const char *tag, const char *start, const char *end,
                                     bool unescape);

/* A listing the tools send in several replies: the first carries the key
 * element (keyTag) and "totalSize", each "leftToSend"; the next request
 * repeats the key with the offset reached.  followUp allocates and sends
 * that request (the accumulated text goes with it; *follow the op, or NULL
 * when none was made).  TRUE with the whole text in *listing; FALSE when a
 * follow-up went out or the job was failed (TARN_E_FAIL, logged).  The
 * accumulated text (owned, NULL at first) is consumed. */
typedef std::function<TarnError(uint32_t key, uint32_t totalSize, uint32_t offset,
                                std::string *accumulated, CastwellAsyncOp **follow)>
   CastwellListingFollowUp;
bool CastwellGuestJoinListing(CastwellAsyncOp *op, TarnHandle job, const char *keyTag,
                              const char *text, std::string *accumulated,
                              const CastwellListingFollowUp &followUp, std::string *listing);

/* What CastwellGuestCall sends: the op, its request's body size and flags,
 * and the error when the request cannot be built.  A credential handle
 * (withCredential) replaces the VM's login credential and ors request
 * flag 8 when it asks for an interactive session. */
struct CastwellGuestCallRequest {
   int32_t opCode;
   CastwellAsyncOpCompletionFn finish;
   size_t bodySize;
   uint8_t commonFlags;
   uint32_t requestFlags;
   TarnError noBody;
   bool withCredential;
   TarnHandle credentialHandle;
};

/* The whole of a one-request call: opens it, reports err (the argument
 * checks' outcome) when not 0, allocates the op, builds the request, lets
 * fill write the body and hands the op over. */
TarnHandle CastwellGuestCall(const char *fn, TarnHandle vmHandle, TarnEventProc callbackProc,
                             void *clientData, TarnError err, const CastwellGuestCallRequest &r,
                             const std::function<void(uint8_t *body, CastwellAsyncOp *op)> &fill);

/* The credential a guest request carries, as TarnVMQueryGuestCredentials
 * reads it; the text is a secret, wiped when the record goes. */
struct CastwellGuestCredential {
   int32_t type = 0;
   char *text = nullptr;
   bool interactive = false;
   TarnError Query(TarnHandle credentialHandle, CastwellVM *vm)
   {
      return TarnVMQueryGuestCredentials(credentialHandle, vm, &type, &text, &interactive);
   }
   void Wipe()
   {
      if (text != nullptr) {
         explicit_bzero(text, strlen(text));
         free(text);
         text = nullptr;
      }
   }
   ~CastwellGuestCredential() { Wipe(); }
};
#endif

#endif
