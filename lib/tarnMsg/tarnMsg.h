/*
 * Automation messages: the requests and responses the Tarn API and a VM
 * process exchange over the VM's automation socket.  This library builds
 * them, judges received headers, walks bodies, encodes credentials and finds
 * elements in the XML-like result texts of guest operations.
 *
 * Header (51 bytes, packed, integers little-endian):
 *    0  u32 magic 0xd00d0001
 *    4  u16 version 5
 *    6  u32 totalLength       header + body + credential (+ 44-byte trailer)
 *   10  u32 headerLength      51
 *   14  u32 bodyLength
 *   18  u32 credentialLength  0 when none
 *   22  u8  commonFlags       0x01 request; other bits the callers'
 * request:                          response:
 *   23  u32 opCode                    23  u64 requestId of the request
 *   27  u32 requestFlags (0x10:       31  u32 responseFlags 0
 *           44-byte trailer)          35  u32 duration 0xffffffff
 *   31  u32 timeout (0xffffffff)      39  u32 errorCode
 *   35  u64 requestId                 43  u32 extraErrorCode
 *   43  u32 reserved 0                47  u32 errorDataLength 0
 *   47  u32 credentialType
 * Then bodyLength bytes of body, credentialLength bytes of credential (a
 * NUL-terminated string for credential types 1, 6, 7, 9-12) and, with
 * requestFlags 0x10, the trailer (u64, u32, 32-byte keyed hash) that the
 * Tarn core's signing appends.  A request is at most 65536 bytes, any
 * message 16777216.
 *
 * Bodies built or read here:
 *   generic request     51 u32 options, 55 u32 property-list length,
 *                       59 the serialised list (tarnShared.h)
 *   two-string request  59 u32 first length, 63 u32 second length, 67 the
 *                       first string and NUL, the second and NUL after it
 *   string response     one NUL-terminated UTF-8 string, or nothing
 *
 * The validators judge a header against the bytes at hand (a receiver
 * checks the 51 header bytes before the body arrives, so a totalLength above
 * them is not refused).  The parsers take no length: they are given a
 * message of totalLength bytes.  Every length sum is made in 64 bits.
 * Strings handed out by the parsers point into the message.
 */
#ifndef CASTWELLMSG_CASTWELLMSG_H
#define CASTWELLMSG_CASTWELLMSG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarnMsg/tarnShared.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_MSG_MAGIC             0xd00d0001u
#define TARN_MSG_VERSION           5
#define TARN_MSG_COMMON_SIZE       23
#define TARN_MSG_HEADER_SIZE       51
#define TARN_MSG_AUTH_TRAILER_SIZE 44
#define TARN_MSG_MAX_REQUEST       65536u
#define TARN_MSG_MAX_MESSAGE       16777216u

#define TARN_MSG_FLAG_REQUEST          0x01
#define TARN_MSG_REQUEST_AUTHENTICATED 0x10
#define TARN_MSG_NO_TIMEOUT            0xffffffffu

#pragma pack(push, 1)
typedef struct TarnMsgCommonHeader {
   uint32_t magic;
   uint16_t version;
   uint32_t totalLength;
   uint32_t headerLength;
   uint32_t bodyLength;
   uint32_t credentialLength;
   uint8_t commonFlags;
} TarnMsgCommonHeader;

typedef struct TarnMsgRequest {
   TarnMsgCommonHeader common;
   uint32_t opCode;
   uint32_t requestFlags;
   uint32_t timeout;
   uint64_t requestId;
   uint32_t reserved;
   uint32_t credentialType;
} TarnMsgRequest;

typedef struct TarnMsgResponse {
   TarnMsgCommonHeader common;
   uint64_t requestId;
   uint32_t responseFlags;
   uint32_t duration;
   uint32_t errorCode;
   uint32_t extraErrorCode;
   uint32_t errorDataLength;
} TarnMsgResponse;

typedef union TarnMsgHeader {
   TarnMsgCommonHeader common;
   TarnMsgRequest request;
   TarnMsgResponse response;
} TarnMsgHeader;
#pragma pack(pop)

/* True for the credential types that carry a credential string. */
bool TarnMsg_CredentialTypeHasString(uint32_t credentialType);

/* Allocation; the caller frees the message (free()). */
TarnMsgRequest *TarnMsg_AllocRequest(size_t msgSize, int opCode, uint64_t requestId,
                                     uint32_t credentialType, const char *credential);
void TarnMsg_InitResponse(TarnMsgResponse *response, const TarnMsgRequest *request,
                          TarnError error, uint32_t extraError, size_t totalSize);
TarnMsgResponse *TarnMsg_AllocResponse(const TarnMsgRequest *request, TarnError error,
                                       uint32_t extraError, size_t bodyLength, const void *body,
                                       size_t *size);
TarnError TarnMsg_AllocGenericRequest(int opCode, uint64_t requestId, uint32_t credentialType,
                                      const char *credential, uint32_t options,
                                      TarnPropertyList *list, TarnMsgRequest **message);

/* Validation: TARN_OK or TARN_E_INVALID_MESSAGE_HEADER. */
TarnError TarnMsg_ValidateMessage(const void *message, size_t available);
TarnError TarnMsg_ValidateRequest(const void *message, size_t available);
TarnError TarnMsg_ValidateResponse(const void *message, size_t available);

/* The unread part of a received body. */
typedef struct TarnMsgBodyCursor {
   const char *position;
   const char *end;
} TarnMsgBodyCursor;

/* caller and number name the caller in the log lines. */
TarnError TarnMsgParseHeader(const char *caller, unsigned number, TarnMsgBodyCursor *cursor,
                             const void *message, size_t fixedSize, size_t extraLength,
                             const char *kind);
TarnError TarnMsgParseRequestHeader(const char *caller, unsigned number,
                                    TarnMsgBodyCursor *cursor, const TarnMsgRequest *request,
                                    size_t fixedSize);
TarnError TarnMsgParseResponseHeader(const char *caller, unsigned number,
                                     TarnMsgBodyCursor *cursor,
                                     const TarnMsgResponse *response, size_t fixedSize);
TarnError VMAutomation_VerifyRequestLength(const TarnMsgRequest *request, size_t fixedSize);

const void *TarnMsg_TakeRemainder(TarnMsgBodyCursor *cursor, size_t *length);
TarnError TarnMsg_TakeBytes(const char *caller, unsigned number, TarnMsgBodyCursor *cursor,
                            size_t size, const void **data);
TarnError TarnMsgGetString(const char *caller, unsigned number, const char *buffer, size_t size);
TarnError TarnMsg_TakeStringOfSize(const char *caller, unsigned number,
                                   TarnMsgBodyCursor *cursor, size_t size, const char **string);
TarnError TarnMsg_TakeStringOfLength(const char *caller, unsigned number,
                                     TarnMsgBodyCursor *cursor, size_t length,
                                     const char **string);
TarnError TarnMsg_TakeStringArray(const char *caller, unsigned number,
                                  TarnMsgBodyCursor *cursor, size_t count, size_t size,
                                  const char **first);
/* Updates the list (strict UTF-8); the caller frees it. */
TarnError TarnMsg_TakePropertyList(const char *caller, unsigned number,
                                   TarnMsgBodyCursor *cursor, size_t size,
                                   TarnPropertyList *list);

TarnError TarnMsg_ParseSimpleResponseWithString(const TarnMsgResponse *response,
                                                const char **string);
TarnError TarnMsg_ParseGenericRequest(const TarnMsgRequest *request, uint32_t *options,
                                      TarnPropertyList *list);
TarnError TarnMsg_ParseTwoStringRequest(const TarnMsgRequest *request, const char **first,
                                        const char **second);

/* Credentials: "a" and the escaped base64 of a credential's bytes; a name
 * and password pair as the escaped base64 of name, NUL, password, NUL.  The
 * texts are new heap strings the caller frees (and wipes, for decoded
 * ones). */
TarnError TarnMsgEncode(const void *bytes, size_t length, bool withPrefix, char **text);
TarnError TarnMsg_EncodeCredential(const char *credential, char **text);
TarnError TarnMsg_EncodeNamePassword(const char *name, const char *password, char **text);
/* A malformed text gives success and no output. */
TarnError TarnMsgDecode(const char *text, bool withNul, char **bytes, size_t *length);
TarnError TarnMsg_DecodeCredential(const char *encoded, char **credential);
TarnError TarnMsg_DecodeNamePassword(const char *encoded, char **name, char **password);

/* XML-like result texts over [start, end); the out pointers are optional. */
bool Tarn_XMLFindElement(const char *tag, const char *start, const char *end,
                         const char **textStart, const char **textEnd, const char **after);
/* Writes a NUL at the text's end in the caller's buffer unless the text is
 * unescaped into a new string (*allocated then true; the caller frees it). */
bool Tarn_XMLFindStringElementText(const char *tag, char *start, char *end, bool unescape,
                                   char **text, char **textEnd, bool *allocated, char **after);
bool Tarn_XMLIsEscaped(const char *buffer, const char *elementText);

#ifdef __cplusplus
}
#endif

#endif
