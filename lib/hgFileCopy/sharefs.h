/*
 * SHAREFS packets of the host-guest file copy: the two header forms, the
 * status codes, the attribute record, reply validation, the create- and
 * destroy-session requests and the packet size limits.  Everything that
 * crosses the boundary to the guest tools' file server is written down here,
 * byte by byte; hgFileCopy.cc builds the requests, the guest answers them.
 *
 * All integers are little-endian and every structure is packed.
 *
 * Session header (52 bytes):
 *    0 uint8  header version   1, later the server's version byte
 *    1 3      reserved         0
 *    4 uint8  marker           0xFF (bytes 5-7 zero: the word at 4 is 0xFF)
 *    8 uint32 packet size      52 + payload
 *   12 uint32 header size      52
 *   16 uint32 request id       0x80000000
 *   20 uint32 op
 *   24 uint32 status           0 in requests
 *   28 uint32 flags            1 in requests; replies 0 or with bit 0x2
 *   32 uint32 information      0
 *   36 uint64 session id       0 before a session exists
 *   44 uint64 reserved         0
 * Legacy header (8 bytes): request uint32 request id, uint32 op; reply
 * uint32 request id, uint32 status.
 *
 * Attribute record (104 bytes): 0 uint64 valid mask; 8 uint32 type;
 * 12 uint64 size; 20, 28, 36, 44 uint64 creation, access, write and
 * attribute-change times (100 ns since 1601); 52-55 uint8 special, owner,
 * group and other permissions; 56 uint64 attribute flags; 64 uint64 unused;
 * 72 uint32 user id; 76 uint32 group id; 80 24 bytes carried unchanged.
 * Version-1 attribute (45 bytes): uint32 type, uint64 size, four uint64
 * times, uint8 permissions; read as valid mask 0xBF.
 *
 * Request and reply bodies of each op are laid out where hgFileCopy.cc
 * builds and reads them (see SHAREFS_OFF_* below).
 */
#ifndef HGFILECOPY_SHAREFS_H
#define HGFILECOPY_SHAREFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHAREFS_REQUEST_ID 0x80000000u
#define SHAREFS_HEADER_SIZE 52u
#define SHAREFS_LEGACY_HEADER_SIZE 8u
#define SHAREFS_ATTR_SIZE 104u
#define SHAREFS_ATTR_V1_SIZE 45u
#define SHAREFS_MARKER 0xFFu
#define SHAREFS_REQUEST_FLAG 0x1u
#define SHAREFS_REPLY_FLAG 0x2u
#define SHAREFS_PACKET_LEGACY 63488u
#define SHAREFS_PACKET_LARGE 522240u
#define SHAREFS_PACKET_SMALL 4096u
#define SHAREFS_V1_DATA_SIZE 4096u
#define SHAREFS_PACKET_MIN 2048u   /* a session packet size must exceed this */
#define SHAREFS_TIMEOUT 90000000u
#define SHAREFS_NT_EPOCH_OFFSET 116444736000000000ull

typedef enum SharefsStatus {
   SHAREFS_SUCCESS = 0,
   SHAREFS_NO_SUCH_FILE = 1,
   SHAREFS_INVALID_HANDLE = 2,
   SHAREFS_NOT_PERMITTED = 3,
   SHAREFS_FILE_EXISTS = 4,
   SHAREFS_NOT_DIRECTORY = 5,
   SHAREFS_NOT_EMPTY = 6,
   SHAREFS_PROTOCOL_ERROR = 7,
   SHAREFS_ACCESS_DENIED = 8,
   SHAREFS_INVALID_NAME = 9,
   SHAREFS_GENERIC_ERROR = 10,
   SHAREFS_SHARING_VIOLATION = 11,
   SHAREFS_NO_SPACE = 12,
   SHAREFS_NOT_SUPPORTED = 13,
   SHAREFS_NAME_TOO_LONG = 14,
   SHAREFS_INVALID_PARAMETER = 15,
   SHAREFS_NOT_SAME_DEVICE = 16,
   SHAREFS_STALE_SESSION = 17,
   SHAREFS_TOO_MANY_SESSIONS = 18,
   SHAREFS_TRANSPORT_ERROR = 19,
} SharefsStatus;

typedef enum SharefsOp {
   SHAREFS_OP_OPEN = 0,
   SHAREFS_OP_READ = 1,
   SHAREFS_OP_WRITE = 2,
   SHAREFS_OP_CLOSE = 3,
   SHAREFS_OP_SEARCH_OPEN = 4,
   SHAREFS_OP_SEARCH_READ = 5,
   SHAREFS_OP_SEARCH_CLOSE = 6,
   SHAREFS_OP_GETATTR = 7,
   SHAREFS_OP_SETATTR = 8,
   SHAREFS_OP_CREATE_DIR = 9,
   SHAREFS_OP_GETATTR_V2 = 15,
   SHAREFS_OP_SETATTR_V2 = 16,
   SHAREFS_OP_SEARCH_READ_V2 = 17,
   SHAREFS_OP_SYMLINK_CREATE = 18,
   SHAREFS_OP_OPEN_V3 = 24,
   SHAREFS_OP_READ_V3 = 25,
   SHAREFS_OP_WRITE_V3 = 26,
   SHAREFS_OP_WRITE_STREAM_V3 = 40,
   SHAREFS_OP_CREATE_SESSION_V4 = 41,
   SHAREFS_OP_DESTROY_SESSION_V4 = 42,
   SHAREFS_OP_NONE = 65,            /* no request outstanding yet */
} SharefsOp;

/* Valid-mask bits of SharefsAttr. */
#define SHAREFS_ATTR_VALID_TYPE 0x1ull
#define SHAREFS_ATTR_VALID_SIZE 0x2ull
#define SHAREFS_ATTR_VALID_CREATE_TIME 0x4ull
#define SHAREFS_ATTR_VALID_ACCESS_TIME 0x8ull
#define SHAREFS_ATTR_VALID_WRITE_TIME 0x10ull
#define SHAREFS_ATTR_VALID_CHANGE_TIME 0x20ull
#define SHAREFS_ATTR_VALID_SPECIAL_PERMS 0x40ull
#define SHAREFS_ATTR_VALID_OWNER_PERMS 0x80ull
#define SHAREFS_ATTR_VALID_GROUP_PERMS 0x100ull
#define SHAREFS_ATTR_VALID_OTHER_PERMS 0x200ull
#define SHAREFS_ATTR_VALID_FLAGS 0x400ull
#define SHAREFS_ATTR_VALID_USERID 0x1000ull
#define SHAREFS_ATTR_VALID_GROUPID 0x2000ull
#define SHAREFS_ATTR_VALID_PERMS 0x3C0ull
#define SHAREFS_ATTR_V1_MASK 0xBFull

#define SHAREFS_ATTR_FLAG_HIDDEN 0x1ull
#define SHAREFS_ATTR_FLAG_STREAM 0x800ull

typedef enum SharefsFileType {
   SHAREFS_TYPE_REGULAR = 0,
   SHAREFS_TYPE_DIRECTORY = 1,
   SHAREFS_TYPE_SYMLINK = 2,
} SharefsFileType;

/* The in-memory attribute; SharefsAttr_Pack gives its 104 wire bytes. */
typedef struct SharefsAttr {
   uint64_t mask;
   uint32_t type;
   uint64_t size;
   uint64_t creationTime;
   uint64_t accessTime;
   uint64_t writeTime;
   uint64_t attrChangeTime;
   uint8_t specialPerms;
   uint8_t ownerPerms;
   uint8_t groupPerms;
   uint8_t otherPerms;
   uint64_t flags;
   uint64_t unused;
   uint32_t userId;
   uint32_t groupId;
   uint8_t reserved[24];
} SharefsAttr;

void SharefsAttr_Pack(const SharefsAttr *attr, uint8_t *out);
void SharefsAttr_Unpack(const uint8_t *in, SharefsAttr *attr);
/* Version 1: the owner permissions travel as the permissions byte. */
void SharefsAttr_PackV1(const SharefsAttr *attr, uint8_t *out);
void SharefsAttr_UnpackV1(const uint8_t *in, SharefsAttr *attr);

/* Little-endian access. */
static inline uint32_t Sharefs_Get32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint64_t Sharefs_Get64(const uint8_t *p)
{
   return (uint64_t)Sharefs_Get32(p) | (uint64_t)Sharefs_Get32(p + 4) << 32;
}
static inline void Sharefs_Put32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
   p[2] = (uint8_t)(v >> 16);
   p[3] = (uint8_t)(v >> 24);
}
static inline void Sharefs_Put64(uint8_t *p, uint64_t v)
{
   Sharefs_Put32(p, (uint32_t)v);
   Sharefs_Put32(p + 4, (uint32_t)(v >> 32));
}

/*
 * Writes the session header (withSession) or the legacy request header at
 * the start of packet, whose payload of *size bytes follows it, and adds the
 * header's size to *size.
 */
void SharefsPackHeader(uint8_t version, uint32_t op, uint64_t sessionId, uint32_t requestId,
                       bool withSession, uint8_t *packet, size_t *size);
/* 0, or 7 when the reply is no well-formed session packet. */
uint32_t SharefsUnpackHeader(const uint8_t *reply, size_t length, uint8_t *version,
                             uint64_t *sessionId, uint32_t *requestId, uint32_t *op,
                             uint32_t *status, uint32_t *flags, uint32_t *information,
                             const uint8_t **payload, size_t *payloadSize);
/* The smallest status-0 payload of op (legacy header counted for 0-18). */
size_t SharefsMinReplySize(uint32_t op);
/*
 * The check of every reply: 10 for none or under 8 bytes, 7 for malformed
 * ones, 17 for another session; otherwise 0 with the reply's status and,
 * when that is 0, its payload.
 */
uint32_t SharefsValidateReply(bool withSession, const uint8_t *reply, size_t length,
                              uint32_t expectedOp, uint32_t expectedRequestId,
                              uint64_t sessionId, uint32_t *status, const uint8_t **payload,
                              size_t *payloadSize);
/* Op 41 (76 bytes) and op 42 (60 bytes) with their session headers. */
void Sharefs_CreateSessionRequest(uint8_t version, uint32_t requestId, uint32_t bufferSize,
                                  uint8_t *packet, size_t *size);
void Sharefs_DestroySessionRequest(uint8_t version, uint64_t sessionId, uint32_t requestId,
                                   uint8_t *packet, size_t *size);

uint32_t SharefsErrnoToStatus(int err);
uint64_t Sharefs_TimeToNtTime(int64_t seconds, int64_t nanoseconds);
int Sharefs_NtTimeToTimespec(struct timespec *out, uint64_t ntTime);
int64_t Sharefs_NtTimeToSeconds(uint64_t ntTime);

/* 522240, or 63488 when "sharefs.packetSize.large" is FALSE; read once. */
uint32_t HGFileCopyGetMaxPacketSize(void);
/* The data of one version-3 read or write in a packet of packetSize. */
uint32_t HGFileCopyGetMaxDataSize(uint32_t packetSize);

#ifdef __cplusplus
}
#endif

#endif
