/*
 * UUIDs: the 16-byte identifiers stored in configuration files, disk
 * descriptors and snapshot records.
 *
 * UUIDs made here carry their kind in their first bytes: 'V' 'M' for a
 * location UUID (the SHA-1 of the host's identity followed by a file's
 * canonical path, so one file on one host always gets the same UUID), 'R'
 * for a random one, 'B' or 'P' followed by an identifier byte for the two
 * kinds that carry one.  The host's identity is the firmware's SMBIOS system
 * UUID, with the host id and then a digest of the machine identifier as
 * fallbacks; the firmware is read afresh on every search, through the
 * host-path seam.
 *
 * Text forms, lower-case hexadecimal:
 *   spaced (the stored form)  "00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f"
 *   canonical                 "00010203-0405-0607-0809-0a0b0c0d0e0f"
 *
 * Conversions are re-entrant.  Host searches share one process-wide field
 * and once-only log flags without a lock: they are made from one thread at a
 * time.  New strings belong to the caller (free()).
 */
#ifndef UUID_UUID_H
#define UUID_UUID_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UUID_SIZE 16
/* The spaced text form without its terminator. */
#define UUID_TEXT_LENGTH 47
#define UUID_CANONICAL_LENGTH 36

typedef enum UUIDKind {
   UUID_KIND_LOCATION = 0,   /* 'V' 'M' */
   UUID_KIND_RANDOM = 1,     /* 'R' */
   UUID_KIND_ID_B = 2,       /* 'B', identifier in byte 1 */
   UUID_KIND_ID_P = 3,       /* 'P', identifier in byte 1 */
   UUID_KIND_FOREIGN = 4,    /* anything else */
} UUIDKind;

/* The RFC 4122 record.  The three integer fields are in host order, or in
 * network order after the BigEndian variants, which makes the record's
 * bytes the RFC byte string. */
typedef struct UUIDRfc4122 {
   uint32_t timeLow;
   uint16_t timeMid;
   uint16_t timeHiAndVersion;
   uint8_t clockSeqHiAndReserved;
   uint8_t clockSeqLow;
   uint8_t node[6];
} UUIDRfc4122;

char *UUID_ConvertToText(const uint8_t uuid[UUID_SIZE]);
/* TRUE when text is the spaced form of 16 bytes (nothing may follow). */
bool UUID_ConvertToBin(uint8_t uuid[UUID_SIZE], const char *text);
/* buffer holding the canonical form, or NULL when the text does not convert
 * or the buffer is too small. */
char *UUID_ToCanonicalText(const char *spacedText, char *buffer, size_t size);
bool UUID_FromCanonicalText(UUIDRfc4122 *uuid, const char *text);
bool UUID_FromCanonicalTextBigEndian(UUIDRfc4122 *uuid, const char *text);

/* NULL (or FALSE) when no random bytes can be had. */
char *UUID_CreateRandom(void);
/* kind 0-3 (UUIDKind); any other kind ends the process. */
char *UUID_Create(uint8_t identifier, int kind);
/* schemeControl 0-2 (all three give the same UUID); NULL otherwise. */
char *UUID_CreateLocation(const char *path, int schemeControl);
bool UUID_GenerateRandomV4(UUIDRfc4122 *uuid);
bool UUID_GenerateRandomV4BigEndian(UUIDRfc4122 *uuid);

UUIDKind UUID_GetKind(const uint8_t uuid[UUID_SIZE]);
bool UUID_IsKindWithId(const uint8_t uuid[UUID_SIZE], uint8_t identifier);

/* A copy of the host's identity text; NULL only when memory runs out. */
char *UUID_GetHostUUID(void);

/* ---- Internal, shared with the host search and its tests ---- */

/* Size of the process-wide host identity field (text and terminator). */
#define UUID_HOST_FIELD_SIZE 48

/* The host's identity: the firmware UUID in spaced form, else "%08x" of a
 * valid host id (always when schemeControl is negative), else the spaced
 * form of the machine-identifier UUID.  Returns the process-wide field,
 * overwritten by the next search; never NULL. */
const char *UUIDHostSearch(int schemeControl);
bool UUIDHostSearchMayDigest(void);
/* Forgets the once-only log flags and the host id, as in a new process
 * (for tests). */
void UUIDHostSearchReset(void);
/* Walks SMBIOS structures in [start, end); count -1 means no limit.  TRUE
 * with the last usable type-1 system UUID in uuid. */
bool UUIDSmbiosWalk(const uint8_t *start, const uint8_t *end, int32_t count,
                    uint8_t uuid[UUID_SIZE]);

/*
 * The SHA-1 over a run of byte ranges behind the location UUIDs and the
 * machine-identifier fallback.  The crypto library sits above this one and
 * sets it when it is loaded; until then a location UUID cannot be made
 * (UUID_CreateLocation answers NULL) and the fallback host identity is empty.
 */
#define UUID_SHA1_SIZE 20
typedef void (*UUIDSha1Fn)(const void *const *parts, const size_t *lengths, size_t count,
                           uint8_t digest[UUID_SHA1_SIZE]);
void UUID_SetSha1Hook(UUIDSha1Fn sha1);

#ifdef __cplusplus
}
#endif

#endif
