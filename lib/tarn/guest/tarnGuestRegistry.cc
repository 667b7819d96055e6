/*
 * The guest registry: list the subkeys or the values of a key, create and
 * delete a key, set and delete a value.  Each call takes a credential
 * handle (0: the login credential), needs the capability its tools report,
 * and is one automation request (op codes 201 to 206, see tarnGuest.h)
 * whose reply error carries the guest's own error in its high 32 bits.
 *
 * The listings may come in several replies, joined as the extended process
 * listing's are (CastwellGuestJoinListing, with the element "index"); a
 * follow-up repeats the path and the credential, never the pattern.
 *
 * Request bodies follow the 51-byte header; integers are little-endian
 * uint32, strings carry their NUL and their lengths count it (0: none):
 *
 *    202, 205  0 options  4 index  8 offset  12 path length  16 WOW bitness
 *              20 recursive (202) or expand strings (205)  21 pattern length
 *              25 path, pattern
 *    201       0 options  4 path length  8 WOW  12 volatile  13 class length
 *              17 path, class
 *    203       0 options  4 path length  8 WOW  12 recursive  13 path
 *    204       0 options  4 path length  8 WOW  12 name length  16 value type
 *              20 data length  24 path, name, data
 *    206       0 options  4 path length  8 WOW  12 name length  16 path, name
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "tarn/guest/tarnGuest.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnShared.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "string/strutil.h"
#include "unicode/unicodeBase.h"

namespace {

/* Room is left under the message layer's limit for the credential text. */
constexpr size_t kSetValueRequestMax = 60536;
constexpr size_t kHeader = 51;
constexpr uint32_t kMaxWowBitness = 2;
constexpr uint32_t kMaxValueType = 5;

void Put32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, sizeof v);
}

bool Debug()
{
   return Tarn_GetDebugLevels().logLevel > 0;
}

/* Bytes of a string with its NUL, 0 for none. */
size_t Length(const char *text)
{
   return text != nullptr ? strlen(text) + 1 : 0;
}

/* Copies text (which may be NULL) behind at; the next free byte. */
uint8_t *PutText(uint8_t *at, const char *text)
{
   size_t n = Length(text);
   if (n > 0) {
      memcpy(at, text, n);
   }
   return at + n;
}

/* The argument checks every call shares. */
TarnError CheckCommon(const char *path, uint32_t wowBitness,
                      std::initializer_list<const char *> optional)
{
   TarnError err = CastwellGuestCheckString(path, false);
   for (const char *text : optional) {
      if (err == TARN_OK) {
         err = CastwellGuestCheckString(text, true);
      }
   }
   if (err == TARN_OK && wowBitness > kMaxWowBitness) {
      err = TARN_E_INVALID_ARG;
   }
   return err;
}

bool ValidUtf8(const uint8_t *bytes, size_t length)
{
   std::string copy(reinterpret_cast<const char *>(bytes), length);
   return Unicode_IsValidUtf8(copy.c_str());
}

/* A value's data as its type requires: strings for 2 and 3, a sequence of
 * strings for 4 (runs of NULs between them), anything else unchecked. */
TarnError CheckValueData(uint32_t type, uint32_t length, const uint8_t *data)
{
   if ((data == nullptr && length != 0) || type > kMaxValueType) {
      return TARN_E_INVALID_ARG;
   }
   if ((type == 2 || type == 3) && data != nullptr) {
      size_t n = strnlen(reinterpret_cast<const char *>(data), length);
      return ValidUtf8(data, n) ? (TarnError)TARN_OK : (TarnError)TARN_E_INVALID_UTF8_STRING;
   }
   if (type == 4 && length > 0) {
      size_t i = 0;
      while (i < length) {
         if (data[i] == 0) {
            i++;
            continue;
         }
         size_t n = strnlen(reinterpret_cast<const char *>(data + i), length - i);
         if (!ValidUtf8(data + i, n)) {
            return TARN_E_INVALID_UTF8_STRING;
         }
         i += n;
      }
   }
   return TARN_OK;
}

void FreeText(void *text)
{
   free(text);
}

/* The value name an op keeps for its error context. */
const char *ValueName(CastwellAsyncOp *op)
{
   CastwellGuestOp *g = CastwellGuestFields(op);
   return g != nullptr ? static_cast<const char *>(g->extra) : nullptr;
}

void FinishListRegKeys(TarnError err, CastwellAsyncOp *op, TarnHandle job);
void FinishListRegValues(TarnError err, CastwellAsyncOp *op, TarnHandle job);

/* One listing request (the first or a follow-up); *out the op made, which
 * the caller finishes on an error. */
TarnError ListRegImpl(CastwellVM *vm, TarnHandle job, int32_t opCode, uint32_t options,
                      const char *path, uint32_t wowBitness, bool flag, const char *pattern,
                      uint32_t index, uint32_t totalSize, uint32_t offset,
                      std::string *accumulated, int32_t type, const char *text,
                      bool interactive, CastwellAsyncOp **out)
{
   *out = nullptr;
   CastwellAsyncOp *op = CastwellGuestAllocOp(
      opCode, opCode == TARN_COMMAND_LIST_REGISTRY_KEYS ? FinishListRegKeys : FinishListRegValues,
      vm, job);
   if (op == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   *out = op;
   op->clientData = accumulated;
   CastwellGuestOp *g = CastwellGuestFields(op);
   g->offset = index;
   g->delivered = (int32_t)totalSize;
   g->credentialType = type;
   g->interactive = interactive;
   if ((g->path = strdup(path)) == nullptr ||
       (text != nullptr && (g->credentialText = strdup(text)) == nullptr)) {
      return TARN_E_OUT_OF_MEMORY;
   }
   size_t pathLength = Length(path);
   size_t patternLength = Length(pattern);
   uint8_t *body = CastwellGuestBuildRequest(op, 25 + pathLength + patternLength, 0x0c,
                                             interactive ? 0x8u : 0, true, type, text);
   if (body == nullptr) {
      return TARN_E_ARGUMENT_TOO_BIG;
   }
   Put32(body, options);
   Put32(body + 4, index);
   Put32(body + 8, offset);
   Put32(body + 12, (uint32_t)pathLength);
   Put32(body + 16, wowBitness);
   body[20] = flag ? 1 : 0;
   Put32(body + 21, (uint32_t)patternLength);
   PutText(PutText(body + 25, path), pattern);
   return TarnVMSendMsgToTQXWhenToolsAreOn(op);
}

/* A listing's first request: the checks, the capability, the credential. */
TarnHandle StartListing(const char *fn, int32_t opCode, int32_t capability, TarnHandle vmHandle,
                        const char *path, uint32_t wowBitness, bool flag, const char *pattern,
                        uint32_t options, TarnHandle credentialHandle,
                        TarnEventProc callbackProc, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   TarnError err = CheckCommon(path, wowBitness, {pattern});
   if (err == TARN_OK) {
      err = TarnVMQueryGuestAPIStatus(vmHandle, capability, fn);
   }
   CastwellVM *vm = CastwellGuestLockLiveVM(job, vmHandle, err);
   if (vm == nullptr) {
      return job;
   }
   CastwellGuestCredential cred;
   err = cred.Query(credentialHandle, vm);
   CastwellAsyncOp *op = nullptr;
   if (err == TARN_OK) {
      err = ListRegImpl(vm, job, opCode, options, path, wowBitness, flag, pattern, 0, 0, 0,
                        nullptr, cred.type, cred.text, cred.interactive, &op);
   }
   cred.Wipe();
   return CastwellGuestHandOver(vm, op, job, err);
}

/* The results of every key element: path, bitness, class, last write
 * time, and the guest's error for it from an access element that follows
 * it (0 without one). */
void ParseKeys(TarnHandle job, const char *text, size_t length)
{
   static const char *fn = "TarnVMParseListRegKeysResponse";
   const char *at = text;
   const char *end = text + length;
   const char *inner = nullptr, *innerEnd = nullptr, *after = nullptr;
   auto number = [&](const std::string &t) {
      int64_t v = 0;
      if (!StrUtil_StrToInt64(&v, t.c_str())) {
         Log("%s: bad XML, cannot convert %s to uint64\n", fn, t.c_str());
         return (int64_t)0;
      }
      return v;
   };
   while (at < end && Tarn_XMLFindElement("key", at, end, &inner, &innerEnd, &after)) {
      std::string path = CastwellGuestElementText("path", inner, innerEnd, true);
      std::string bit = CastwellGuestElementText("bit", inner, innerEnd, false);
      std::string cls = CastwellGuestElementText("class", inner, innerEnd, true);
      int64_t time = number(CastwellGuestElementText("time", inner, innerEnd, false));
      TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_PATH, path.c_str());
      TarnJob_AppendIntegerResult(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_WOW_BITNESS,
                                  (int32_t)strtol(bit.c_str(), nullptr, 10));
      TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_CLASS_TYPE, cls.c_str());
      TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_LAST_WRITE_TIME, time);
      at = after;
      /* An access element belongs to the key it follows: the search stops
       * at the next key, so that no key behind it is skipped. */
      const char *nextKey = strstr(at, "<key>");
      const char *limit = nextKey != nullptr && nextKey < end ? nextKey : end;
      const char *ai = nullptr, *aiEnd = nullptr, *aAfter = nullptr;
      int64_t guestError = 0;
      if (Tarn_XMLFindElement("access", at, limit, &ai, &aiEnd, &aAfter)) {
         at = aAfter;
         if (CastwellGuestElementText("path", ai, aiEnd, true) == path) {
            guestError = number(CastwellGuestElementText("err", ai, aiEnd, false));
         }
      }
      TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_GUEST_ERROR_CODE, guestError);
   }
}

/* The results of every value element with a valid bitness and type:
 * path, bitness, name, type, data (unescaped for types 0 to 3). */
void ParseValues(TarnHandle job, const char *text, size_t length)
{
   static const char *fn = "TarnVMParseListRegValuesResponse";
   const char *at = text;
   const char *end = text + length;
   const char *inner = nullptr, *innerEnd = nullptr, *after = nullptr;
   while (at < end && Tarn_XMLFindElement("value", at, end, &inner, &innerEnd, &after)) {
      at = after;
      std::string path = CastwellGuestElementText("path", inner, innerEnd, true);
      std::string name = CastwellGuestElementText("name", inner, innerEnd, true);
      if (!Tarn_XMLFindElement("bit", inner, innerEnd, nullptr, nullptr, nullptr)) {
         Log("%s: Missing bit for value name = %s in registry path = %s; Skipping entry.\n", fn,
             name.c_str(), path.c_str());
         continue;
      }
      long bit = strtol(CastwellGuestElementText("bit", inner, innerEnd, false).c_str(), nullptr,
                        10);
      if (bit < 0 || bit > (long)kMaxWowBitness) {
         Log("%s: Invalid bit (%d) for value name = %s in registry path = %s; Skipping entry.\n",
             fn, (int)bit, name.c_str(), path.c_str());
         continue;
      }
      if (!Tarn_XMLFindElement("type", inner, innerEnd, nullptr, nullptr, nullptr)) {
         Log("%s: Missing type for value name = %s in registry path = %s; Skipping entry.\n", fn,
             name.c_str(), path.c_str());
         continue;
      }
      long type = strtol(CastwellGuestElementText("type", inner, innerEnd, false).c_str(),
                         nullptr, 10);
      if (type < 0 || type > (long)kMaxValueType) {
         Log("%s: Invalid type (%d) for value name = %s in registry path = %s; Skipping entry.\n",
             fn, (int)type, name.c_str(), path.c_str());
         continue;
      }
      std::string data = CastwellGuestElementText("data", inner, innerEnd, type <= 3);
      TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_PATH, path.c_str());
      TarnJob_AppendIntegerResult(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_WOW_BITNESS,
                                  (int32_t)bit);
      TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_VALUE_NAME, name.c_str());
      TarnJob_AppendIntegerResult(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_VALUE_TYPE, (int32_t)type);
      TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_REGISTRY_VALUE_DATA, data.c_str());
   }
}

void FinishListing(TarnError err, CastwellAsyncOp *op, TarnHandle job, const char *fn,
                   void (*parse)(TarnHandle, const char *, size_t))
{
   if (Debug()) {
      Log("<%s\n", fn);
   }
   CastwellGuestOp *g = CastwellGuestFields(op);
   std::string *accumulated = static_cast<std::string *>(op->clientData);
   op->clientData = nullptr;
   auto fail = [&](TarnError e) {
      delete accumulated;
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_REGISTRY_PATH,
                                    g != nullptr ? g->path : nullptr);
      TarnJob_ReportResultFromOneVM(job, op->vmHandle, e);
      if (Debug()) {
         Log(">%s\n", fn);
      }
   };
   if (err != TARN_OK || g == nullptr) {
      fail(err != TARN_OK ? err : (TarnError)TARN_E_FAIL);
      return;
   }
   size_t length = 0;
   uint8_t *reply = CastwellGuestCopyReply(op, &length);
   const char *text = nullptr;
   err = CastwellGuestReplyString(reply, &text);
   if (err != TARN_OK || text == nullptr || *text == '\0') {
      free(reply);
      fail(err);
      return;
   }
   std::string listing;
   bool complete = CastwellGuestJoinListing(
      op, job, "index", text, accumulated,
      [&](uint32_t index, uint32_t totalSize, uint32_t offset, std::string *next,
          CastwellAsyncOp **follow) {
         return ListRegImpl(static_cast<CastwellVM *>(op->vm), job, op->opCode, 0, g->path, 0,
                            false, nullptr, index, totalSize, offset, next, g->credentialType,
                            g->credentialText, g->interactive, follow);
      },
      &listing);
   free(reply);
   if (complete) {
      TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, TARN_OK);
      parse(job, listing.c_str(), listing.size());
      TarnJob_FinishAsynchOpResultsFromOneVM(job);
   }
   if (Debug()) {
      Log(">%s\n", fn);
   }
}

void FinishListRegKeys(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   FinishListing(err, op, job, "CastwellFinishListRegKeysAsyncOp", ParseKeys);
}

void FinishListRegValues(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   FinishListing(err, op, job, "CastwellFinishListRegValuesAsyncOp", ParseValues);
}

/* Create and delete a key, set and delete a value: one request each. */
TarnHandle ChangeRegistry(const char *fn, int32_t opCode, int32_t capability, TarnHandle vmHandle,
                          TarnError err, const char *path, const char *valueName,
                          size_t bodySize, TarnHandle credentialHandle,
                          const std::function<void(uint8_t *)> &fill,
                          TarnEventProc callbackProc, void *clientData)
{
   if (err == TARN_OK) {
      err = TarnVMQueryGuestAPIStatus(vmHandle, capability, fn);
   }
   if (err == TARN_OK && opCode == TARN_COMMAND_SET_REGISTRY_VALUE &&
       kHeader + bodySize > kSetValueRequestMax) {
      err = TARN_E_ARGUMENT_TOO_BIG;
   }
   CastwellGuestCallRequest r{};
   r.opCode = opCode;
   r.finish = CastwellFinishGenericRegAsyncOp;
   r.bodySize = bodySize;
   r.commonFlags = 4;
   r.noBody = TARN_E_ARGUMENT_TOO_BIG;
   r.withCredential = true;
   r.credentialHandle = credentialHandle;
   return CastwellGuestCall(fn, vmHandle, callbackProc, clientData, err, r,
                            [&](uint8_t *body, CastwellAsyncOp *op) {
                               CastwellGuestOp *g = CastwellGuestFields(op);
                               g->path = strdup(path);
                               if (valueName != nullptr) {
                                  g->extra = strdup(valueName);
                                  g->extraFree = FreeText;
                               }
                               fill(body);
                            });
}

}  // namespace

extern "C" {

void CastwellFinishGenericRegAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   if (Debug()) {
      Log("%s. asyncOpType = %s (%d), jobHandle = %d, err = %ld\n",
          "CastwellFinishGenericRegAsyncOp", Tarn_GetCommandName(op->opCode), (int)op->opCode,
          (int)job, (long)err);
   }
   if (job == 0) {
      return;
   }
   CastwellGuestOp *g = CastwellGuestFields(op);
   if (err != TARN_OK) {
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_REGISTRY_PATH,
                                    g != nullptr ? g->path : nullptr);
      if (op->opCode == TARN_COMMAND_SET_REGISTRY_VALUE ||
          op->opCode == TARN_COMMAND_DELETE_REGISTRY_VALUE) {
         TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_REGISTRY_VALUE,
                                       ValueName(op));
      }
   }
   TarnJob_ReportResultFromOneVM(job, op->vmHandle, err);
}

TarnHandle TarnVM_ListRegKeysInGuest(TarnHandle vmHandle, const char *path, uint32_t wowBitness,
                                     bool recursive, const char *matchPattern, uint32_t options,
                                     TarnHandle credentialHandle, TarnEventProc callbackProc,
                                     void *clientData)
{
   return StartListing("TarnVM_ListRegKeysInGuest", TARN_COMMAND_LIST_REGISTRY_KEYS,
                       TARN_PROPERTY_GUEST_LIST_REGISTRY_KEYS_ENABLED, vmHandle, path,
                       wowBitness, recursive, matchPattern, options, credentialHandle,
                       callbackProc, clientData);
}

TarnHandle TarnVM_ListRegValuesInGuest(TarnHandle vmHandle, const char *path,
                                       uint32_t wowBitness, bool expandStrings,
                                       const char *matchPattern, uint32_t options,
                                       TarnHandle credentialHandle, TarnEventProc callbackProc,
                                       void *clientData)
{
   return StartListing("TarnVM_ListRegValuesInGuest", TARN_COMMAND_LIST_REGISTRY_VALUES,
                       TARN_PROPERTY_GUEST_LIST_REGISTRY_VALUES_ENABLED, vmHandle, path,
                       wowBitness, expandStrings, matchPattern, options, credentialHandle,
                       callbackProc, clientData);
}

TarnHandle TarnVM_CreateRegKeyInGuest(TarnHandle vmHandle, const char *path, uint32_t wowBitness,
                                      bool isVolatile, const char *classType, uint32_t options,
                                      TarnHandle credentialHandle, TarnEventProc callbackProc,
                                      void *clientData)
{
   TarnError err = CheckCommon(path, wowBitness, {classType});
   size_t pathLength = err == TARN_OK ? Length(path) : 0;
   size_t classLength = err == TARN_OK ? Length(classType) : 0;
   return ChangeRegistry(
      "TarnVM_CreateRegKeyInGuest", TARN_COMMAND_CREATE_REGISTRY_KEY,
      TARN_PROPERTY_GUEST_CREATE_REGISTRY_KEY_ENABLED, vmHandle, err, path, nullptr,
      17 + pathLength + classLength, credentialHandle,
      [&](uint8_t *b) {
         Put32(b, options);
         Put32(b + 4, (uint32_t)pathLength);
         Put32(b + 8, wowBitness);
         b[12] = isVolatile ? 1 : 0;
         Put32(b + 13, (uint32_t)classLength);
         PutText(PutText(b + 17, path), classType);
      },
      callbackProc, clientData);
}

TarnHandle TarnVM_DeleteRegKeyInGuest(TarnHandle vmHandle, const char *path, uint32_t wowBitness,
                                      bool recursive, uint32_t options,
                                      TarnHandle credentialHandle, TarnEventProc callbackProc,
                                      void *clientData)
{
   TarnError err = CheckCommon(path, wowBitness, {});
   size_t pathLength = err == TARN_OK ? Length(path) : 0;
   return ChangeRegistry(
      "TarnVM_DeleteRegKeyInGuest", TARN_COMMAND_DELETE_REGISTRY_KEY,
      TARN_PROPERTY_GUEST_DELETE_REGISTRY_KEY_ENABLED, vmHandle, err, path, nullptr,
      13 + pathLength, credentialHandle,
      [&](uint8_t *b) {
         Put32(b, options);
         Put32(b + 4, (uint32_t)pathLength);
         Put32(b + 8, wowBitness);
         b[12] = recursive ? 1 : 0;
         PutText(b + 13, path);
      },
      callbackProc, clientData);
}

TarnHandle TarnVM_SetRegValueInGuest(TarnHandle vmHandle, const char *path, uint32_t wowBitness,
                                     const char *valueName, uint32_t valueType,
                                     uint32_t dataLength, const void *data, uint32_t options,
                                     TarnHandle credentialHandle, TarnEventProc callbackProc,
                                     void *clientData)
{
   const uint8_t *bytes = static_cast<const uint8_t *>(data);
   TarnError err = CheckCommon(path, wowBitness, {valueName});
   if (err == TARN_OK) {
      err = CheckValueData(valueType, dataLength, bytes);
   }
   size_t pathLength = err == TARN_OK ? Length(path) : 0;
   size_t nameLength = err == TARN_OK ? Length(valueName) : 0;
   size_t length = err == TARN_OK ? dataLength : 0;
   return ChangeRegistry(
      "TarnVM_SetRegValueInGuest", TARN_COMMAND_SET_REGISTRY_VALUE,
      TARN_PROPERTY_GUEST_SET_REGISTRY_VALUE_ENABLED, vmHandle, err, path, valueName,
      24 + pathLength + nameLength + length, credentialHandle,
      [&](uint8_t *b) {
         Put32(b, options);
         Put32(b + 4, (uint32_t)pathLength);
         Put32(b + 8, wowBitness);
         Put32(b + 12, (uint32_t)nameLength);
         Put32(b + 16, valueType);
         Put32(b + 20, (uint32_t)length);
         uint8_t *at = PutText(PutText(b + 24, path), valueName);
         if (length > 0) {
            memcpy(at, bytes, length);
         }
      },
      callbackProc, clientData);
}

TarnHandle TarnVM_DeleteRegValueInGuest(TarnHandle vmHandle, const char *path,
                                        uint32_t wowBitness, const char *valueName,
                                        uint32_t options, TarnHandle credentialHandle,
                                        TarnEventProc callbackProc, void *clientData)
{
   TarnError err = CheckCommon(path, wowBitness, {valueName});
   size_t pathLength = err == TARN_OK ? Length(path) : 0;
   size_t nameLength = err == TARN_OK ? Length(valueName) : 0;
   return ChangeRegistry(
      "TarnVM_DeleteRegValueInGuest", TARN_COMMAND_DELETE_REGISTRY_VALUE,
      TARN_PROPERTY_GUEST_DELETE_REGISTRY_VALUE_ENABLED, vmHandle, err, path, valueName,
      16 + pathLength + nameLength, credentialHandle,
      [&](uint8_t *b) {
         Put32(b, options);
         Put32(b + 4, (uint32_t)pathLength);
         Put32(b + 8, wowBitness);
         Put32(b + 12, (uint32_t)nameLength);
         PutText(PutText(b + 16, path), valueName);
      },
      callbackProc, clientData);
}

}  // extern "C"
