/*
 * Automation message headers, requests and responses (tarnMsg.h):
 * allocation, validation, header parsing and the body cursor.
 *
 * Every sum of header fields is made in 64 bits: a totalLength near 2^32
 * must not wrap past a check and send a cursor beyond the message.
 */
#include <stdlib.h>
#include <string.h>

#include "tarnMsg/tarnMsg.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "unicode/unicode.h"

static_assert(sizeof(TarnMsgCommonHeader) == TARN_MSG_COMMON_SIZE);
static_assert(sizeof(TarnMsgRequest) == TARN_MSG_HEADER_SIZE);
static_assert(sizeof(TarnMsgResponse) == TARN_MSG_HEADER_SIZE);
static_assert(sizeof(TarnMsgHeader) == TARN_MSG_HEADER_SIZE);
static_assert(offsetof(TarnMsgRequest, requestFlags) == 27);
static_assert(offsetof(TarnMsgRequest, credentialType) == 47);
static_assert(offsetof(TarnMsgResponse, errorCode) == 39);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");

namespace {

constexpr size_t GENERIC_LIST_OFFSET = 59;
constexpr size_t TWO_STRING_FIRST_OFFSET = 67;

uint32_t ReadLE32(const void *at)
{
   uint32_t v;
   memcpy(&v, at, sizeof v);
   return v;
}

void WriteLE32(void *at, uint32_t v)
{
   memcpy(at, &v, sizeof v);
}

/* header + body + credential, without wrapping. */
uint64_t PartsLength(const TarnMsgCommonHeader *h)
{
   return (uint64_t)h->headerLength + h->bodyLength + h->credentialLength;
}

}  // namespace

extern "C" {

bool TarnMsg_CredentialTypeHasString(uint32_t credentialType)
{
   switch (credentialType) {
   case 1:
   case 6:
   case 7:
   case 9:
   case 10:
   case 11:
   case 12:
      return true;
   default:
      return false;
   }
}

TarnMsgRequest *TarnMsg_AllocRequest(size_t msgSize, int opCode, uint64_t requestId,
                                     uint32_t credentialType, const char *credential)
{
   /* Below a header the body length would wrap. */
   if (msgSize < TARN_MSG_HEADER_SIZE) {
      return nullptr;
   }
   size_t credentialLength = 0;
   if (TarnMsg_CredentialTypeHasString(credentialType)) {
      credentialLength = credential != nullptr ? strlen(credential) + 1 : 1;
   }
   if (msgSize > TARN_MSG_MAX_REQUEST || credentialLength > TARN_MSG_MAX_REQUEST - msgSize) {
      return nullptr;
   }
   size_t total = msgSize + credentialLength;
   TarnMsgRequest *r = (TarnMsgRequest *)Util_SafeCalloc(1, total);
   r->common.magic = TARN_MSG_MAGIC;
   r->common.version = TARN_MSG_VERSION;
   r->common.totalLength = (uint32_t)total;
   r->common.headerLength = TARN_MSG_HEADER_SIZE;
   r->common.bodyLength = (uint32_t)(msgSize - TARN_MSG_HEADER_SIZE);
   r->common.credentialLength = (uint32_t)credentialLength;
   r->common.commonFlags = TARN_MSG_FLAG_REQUEST;
   r->opCode = (uint32_t)opCode;
   r->requestFlags = 0;
   r->timeout = TARN_MSG_NO_TIMEOUT;
   r->requestId = requestId;
   r->credentialType = credentialType;
   if (credentialLength > 0) {
      /* The zero fill gives the NUL (and the empty string for none). */
      memcpy((char *)r + msgSize, credential != nullptr ? credential : "",
             credentialLength - 1);
   }
   return r;
}

void TarnMsg_InitResponse(TarnMsgResponse *response, const TarnMsgRequest *request,
                          TarnError error, uint32_t extraError, size_t totalSize)
{
   response->common.magic = TARN_MSG_MAGIC;
   response->common.version = TARN_MSG_VERSION;
   response->common.totalLength = (uint32_t)totalSize;
   response->common.headerLength = TARN_MSG_HEADER_SIZE;
   response->common.bodyLength =
      totalSize > TARN_MSG_HEADER_SIZE ? (uint32_t)(totalSize - TARN_MSG_HEADER_SIZE) : 0;
   response->common.credentialLength = 0;
   response->common.commonFlags = 0;
   response->requestId = request != nullptr ? request->requestId : 0;
   response->responseFlags = 0;
   response->duration = 0xffffffffu;
   response->errorCode = (uint32_t)error;
   response->extraErrorCode = extraError;
   response->errorDataLength = 0;
}

TarnMsgResponse *TarnMsg_AllocResponse(const TarnMsgRequest *request, TarnError error,
                                       uint32_t extraError, size_t bodyLength, const void *body,
                                       size_t *size)
{
   if (bodyLength > TARN_MSG_MAX_MESSAGE - TARN_MSG_HEADER_SIZE) {
      return nullptr;
   }
   size_t total = bodyLength + TARN_MSG_HEADER_SIZE;
   TarnMsgResponse *r = (TarnMsgResponse *)Util_SafeCalloc(1, total);
   TarnMsg_InitResponse(r, request, error, extraError, total);
   if (bodyLength > 0 && body != nullptr) {
      memcpy((char *)r + TARN_MSG_HEADER_SIZE, body, bodyLength);
   }
   if (size != nullptr) {
      *size = total;
   }
   return r;
}

TarnError TarnMsg_AllocGenericRequest(int opCode, uint64_t requestId, uint32_t credentialType,
                                      const char *credential, uint32_t options,
                                      TarnPropertyList *list, TarnMsgRequest **message)
{
   if (message == nullptr) {
      return TARN_E_FAIL;
   }
   *message = nullptr;
   size_t listSize = 0;
   char *listBytes = nullptr;
   if (list != nullptr) {
      TarnError err = TarnPropertyList_Serialize(list, false, &listSize, &listBytes);
      if (err != TARN_OK) {
         return err;
      }
   }
   TarnMsgRequest *r = nullptr;
   if (listSize <= TARN_MSG_MAX_REQUEST) {
      r = TarnMsg_AllocRequest(GENERIC_LIST_OFFSET + listSize, opCode, requestId,
                               credentialType, credential);
   }
   if (r == nullptr) {
      free(listBytes);
      return TARN_E_FAIL;
   }
   char *bytes = (char *)r;
   WriteLE32(bytes + 51, options);
   WriteLE32(bytes + 55, (uint32_t)listSize);
   if (listSize > 0) {
      memcpy(bytes + GENERIC_LIST_OFFSET, listBytes, listSize);
   }
   free(listBytes);
   *message = r;
   return TARN_OK;
}

TarnError TarnMsg_ValidateMessage(const void *message, size_t available)
{
   if (message == nullptr || available < TARN_MSG_COMMON_SIZE) {
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   const TarnMsgCommonHeader *h = (const TarnMsgCommonHeader *)message;
   if (h->magic != TARN_MSG_MAGIC || h->headerLength <= 22 ||
       h->totalLength < PartsLength(h) || h->totalLength > TARN_MSG_MAX_MESSAGE ||
       h->version != TARN_MSG_VERSION) {
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   return TARN_OK;
}

TarnError TarnMsg_ValidateRequest(const void *message, size_t available)
{
   /* requestFlags lies beyond the common part. */
   if (available < TARN_MSG_HEADER_SIZE || TarnMsg_ValidateMessage(message, available) != TARN_OK) {
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   const TarnMsgRequest *r = (const TarnMsgRequest *)message;
   if (r->common.headerLength < TARN_MSG_HEADER_SIZE ||
       r->common.totalLength > TARN_MSG_MAX_REQUEST ||
       (r->common.commonFlags & TARN_MSG_FLAG_REQUEST) == 0) {
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   if ((r->requestFlags & TARN_MSG_REQUEST_AUTHENTICATED) != 0 &&
       r->common.totalLength < PartsLength(&r->common) + TARN_MSG_AUTH_TRAILER_SIZE) {
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   return TARN_OK;
}

TarnError TarnMsg_ValidateResponse(const void *message, size_t available)
{
   if (message == nullptr || available <= 50 ||
       TarnMsg_ValidateMessage(message, available) != TARN_OK) {
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   const TarnMsgCommonHeader *h = (const TarnMsgCommonHeader *)message;
   if (h->headerLength <= 50 || (h->commonFlags & TARN_MSG_FLAG_REQUEST) != 0) {
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   return TARN_OK;
}

TarnError TarnMsgParseHeader(const char *caller, unsigned number, TarnMsgBodyCursor *cursor,
                             const void *message, size_t fixedSize, size_t extraLength,
                             const char *kind)
{
   const TarnMsgCommonHeader *h = (const TarnMsgCommonHeader *)message;
   /* A message shorter than a header holds none of the fields read below. */
   if (h->totalLength < TARN_MSG_HEADER_SIZE ||
       PartsLength(h) + extraLength != h->totalLength) {
      Log("%s:%d, header information mismatch.\n", TarnMsgBaseName(__FILE__), __LINE__);
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   if ((uint64_t)h->headerLength + h->bodyLength < fixedSize) {
      Log("%s:%d, %s too short.\n", TarnMsgBaseName(__FILE__), __LINE__, kind);
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   if (h->headerLength != TARN_MSG_HEADER_SIZE) {
      Log("%s(%u): %s header length %u is not supported (%zu is required).\n", caller, number,
          kind, h->headerLength, (size_t)TARN_MSG_HEADER_SIZE);
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   if (cursor != nullptr) {
      cursor->position = (const char *)message + fixedSize;
      cursor->end = (const char *)message + TARN_MSG_HEADER_SIZE + h->bodyLength;
   }
   return TARN_OK;
}

TarnError TarnMsgParseRequestHeader(const char *caller, unsigned number,
                                    TarnMsgBodyCursor *cursor, const TarnMsgRequest *request,
                                    size_t fixedSize)
{
   size_t extra = 0;
   if (request->common.totalLength >= TARN_MSG_HEADER_SIZE &&
       (request->requestFlags & TARN_MSG_REQUEST_AUTHENTICATED) != 0) {
      extra = TARN_MSG_AUTH_TRAILER_SIZE;
   }
   return TarnMsgParseHeader(caller, number, cursor, request, fixedSize, extra, "request");
}

TarnError TarnMsgParseResponseHeader(const char *caller, unsigned number,
                                     TarnMsgBodyCursor *cursor,
                                     const TarnMsgResponse *response, size_t fixedSize)
{
   return TarnMsgParseHeader(caller, number, cursor, response, fixedSize, 0, "response");
}

TarnError VMAutomation_VerifyRequestLength(const TarnMsgRequest *request, size_t fixedSize)
{
   return TarnMsgParseRequestHeader("VMAutomation_VerifyRequestLength", __LINE__, nullptr,
                                    request, fixedSize);
}

const void *TarnMsg_TakeRemainder(TarnMsgBodyCursor *cursor, size_t *length)
{
   const char *at = cursor->position;
   *length = (size_t)(cursor->end - at);
   cursor->position = cursor->end;
   return at;
}

TarnError TarnMsg_TakeBytes(const char *caller, unsigned number, TarnMsgBodyCursor *cursor,
                            size_t size, const void **data)
{
   size_t left = (size_t)(cursor->end - cursor->position);
   if (left < size) {
      Log("%s(%u): Message has only %zu bytes available when looking for %zu bytes od data.\n",
          caller, number, left, size);
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   *data = cursor->position;
   cursor->position += size;
   return TARN_OK;
}

TarnError TarnMsgGetString(const char *caller, unsigned number, const char *buffer, size_t size)
{
   if (size == 0) {
      Log("%s(%u): Message body too short to contain string.\n", caller, number);
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   const char *nul = (const char *)memchr(buffer, '\0', size);
   if (nul == nullptr) {
      Log("%s(%u): Variable string is not NUL terminated before message end.\n", caller, number);
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   if (nul != buffer + size - 1) {
      // The string may be a guest credential: never put it in the log.
      Log("%s(%u): Retrieved fixed string \"%s\" with trailing garbage.\n", caller, number,
          "<not printed>");
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   if (!Unicode_IsBufferValid(buffer, (ssize_t)size - 1, STRING_ENCODING_UTF8)) {
      Log("%s(%u): Variable string is not an UTF8 string.\n", caller, number);
      return TARN_E_INVALID_UTF8_STRING;
   }
   return TARN_OK;
}

TarnError TarnMsg_TakeStringOfSize(const char *caller, unsigned number,
                                   TarnMsgBodyCursor *cursor, size_t size, const char **string)
{
   if (size == 0) {
      *string = nullptr;
      return TARN_OK;
   }
   const void *data = nullptr;
   TarnError err = TarnMsg_TakeBytes(caller, number, cursor, size, &data);
   if (err == TARN_OK) {
      err = TarnMsgGetString(caller, number, (const char *)data, size);
   }
   if (err == TARN_OK) {
      *string = (const char *)data;
   }
   return err;
}

TarnError TarnMsg_TakeStringOfLength(const char *caller, unsigned number,
                                     TarnMsgBodyCursor *cursor, size_t length,
                                     const char **string)
{
   if (length == SIZE_MAX) {
      Log("%s(%u): String is too long.\n", caller, number);
      return TARN_E_INVALID_ARG;
   }
   return TarnMsg_TakeStringOfSize(caller, number, cursor, length + 1, string);
}

TarnError TarnMsg_TakeStringArray(const char *caller, unsigned number,
                                  TarnMsgBodyCursor *cursor, size_t count, size_t size,
                                  const char **first)
{
   if (count == 0) {
      *first = nullptr;
      return TARN_OK;
   }
   const void *data = nullptr;
   TarnError err = TarnMsg_TakeBytes(caller, number, cursor, size, &data);
   if (err != TARN_OK) {
      return err;
   }
   const char *at = (const char *)data;
   const char *end = at + size;
   for (size_t i = 0; i < count; i++) {
      if (at == end) {
         Log("%s(%u): Message body too short to contain string.\n", caller, number);
         return TARN_E_INVALID_MESSAGE_BODY;
      }
      const char *nul = (const char *)memchr(at, '\0', (size_t)(end - at));
      if (nul == nullptr) {
         Log("%s(%u): Variable string is not NUL terminated before message end.\n", caller,
             number);
         return TARN_E_INVALID_MESSAGE_BODY;
      }
      if (!Unicode_IsBufferValid(at, nul - at, STRING_ENCODING_UTF8)) {
         Log("%s(%u): Variable string is not an UTF8 string.\n", caller, number);
         return TARN_E_INVALID_UTF8_STRING;
      }
      at = nul + 1;
   }
   if (at != end) {
      Log("%s(%u): Retrieved an array of string with trailing garbage.\n", caller, number);
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   *first = (const char *)data;
   return TARN_OK;
}

TarnError TarnMsg_TakePropertyList(const char *caller, unsigned number,
                                   TarnMsgBodyCursor *cursor, size_t size,
                                   TarnPropertyList *list)
{
   if (size == 0) {
      return TARN_OK;
   }
   const void *data = nullptr;
   TarnError err = TarnMsg_TakeBytes(caller, number, cursor, size, &data);
   if (err != TARN_OK) {
      return err;
   }
   return TarnPropertyList_DeserializeUpdate(list, (const char *)data, size,
                                             TARN_PROPLIST_STRICT_UTF8);
}

TarnError TarnMsg_ParseSimpleResponseWithString(const TarnMsgResponse *response,
                                                const char **string)
{
   TarnMsgBodyCursor cursor;
   TarnError err = TarnMsgParseResponseHeader(__func__, __LINE__, &cursor, response,
                                              TARN_MSG_HEADER_SIZE);
   if (err != TARN_OK) {
      return err;
   }
   return TarnMsg_TakeStringOfSize(__func__, __LINE__, &cursor, response->common.bodyLength,
                                   string);
}

TarnError TarnMsg_ParseGenericRequest(const TarnMsgRequest *request, uint32_t *options,
                                      TarnPropertyList *list)
{
   if (request == nullptr || options == nullptr || list == nullptr) {
      return TARN_E_FAIL;
   }
   TarnPropertyList_FreeAllProperties(list);
   TarnError err = TarnMsg_ValidateRequest(request, request->common.totalLength);
   if (err != TARN_OK) {
      return err;
   }
   const char *bytes = (const char *)request;
   if (request->common.totalLength <= 58) {
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   uint32_t listSize = ReadLE32(bytes + 55);
   if ((uint64_t)request->common.headerLength + request->common.bodyLength <
       (uint64_t)listSize + GENERIC_LIST_OFFSET) {
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   if (listSize > 0) {
      err = TarnPropertyList_DeserializeUpdate(list, bytes + GENERIC_LIST_OFFSET, listSize,
                                               TARN_PROPLIST_STRICT_UTF8);
      if (err != TARN_OK) {
         return err;
      }
   }
   *options = ReadLE32(bytes + 51);
   return TARN_OK;
}

TarnError TarnMsg_ParseTwoStringRequest(const TarnMsgRequest *request, const char **first,
                                        const char **second)
{
   if (request == nullptr || first == nullptr || second == nullptr) {
      return TARN_E_FAIL;
   }
   TarnError err = TarnMsg_ValidateRequest(request, request->common.totalLength);
   if (err != TARN_OK) {
      return err;
   }
   const char *bytes = (const char *)request;
   if (request->common.totalLength <= 66) {
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   uint64_t firstLength = ReadLE32(bytes + 59);
   uint64_t secondLength = ReadLE32(bytes + 63);
   if ((uint64_t)request->common.headerLength + request->common.bodyLength <
       firstLength + secondLength + 69) {
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   const char *one = bytes + TWO_STRING_FIRST_OFFSET;
   const char *two = one + firstLength + 1;
   if (one[firstLength] != '\0' || two[secondLength] != '\0') {
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   if (!Unicode_IsBufferValid(one, (ssize_t)firstLength, STRING_ENCODING_UTF8) ||
       !Unicode_IsBufferValid(two, (ssize_t)secondLength, STRING_ENCODING_UTF8)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   *first = one;
   *second = two;
   return TARN_OK;
}

}  /* extern "C" */
