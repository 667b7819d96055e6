/*
 * UUID texts, kinds, random and location UUIDs.  The host identity that
 * location UUIDs digest comes from uuidHost.cc.
 */
#include "uuid/uuid.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "log/log.h"
#include "core/checksum.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "uuid/uuidInt.h"

static_assert(sizeof(UUIDRfc4122) == UUID_SIZE, "RFC 4122 record is 16 bytes");

namespace {

char *WithMarker(uint8_t first, int second)
{
   uint8_t bytes[UUID_SIZE];
   if (!RandomBytesPosix(sizeof bytes, bytes)) {
      return nullptr;
   }
   bytes[0] = first;
   if (second >= 0) {
      bytes[1] = (uint8_t)second;
   }
   return UUID_ConvertToText(bytes);
}

void ToNetworkOrder(UUIDRfc4122 *uuid)
{
   uuid->timeLow = htonl(uuid->timeLow);
   uuid->timeMid = htons(uuid->timeMid);
   uuid->timeHiAndVersion = htons(uuid->timeHiAndVersion);
}

/* Set once at load by the crypto library (UUID_SetSha1Hook). */
std::atomic<UUIDSha1Fn> gSha1{nullptr};

}  // namespace

void UUID_SetSha1Hook(UUIDSha1Fn sha1)
{
   gSha1.store(sha1, std::memory_order_release);
}

bool UUIDSha1(const void *const *parts, const size_t *lengths, size_t count,
              uint8_t digest[UUID_SHA1_SIZE])
{
   UUIDSha1Fn sha1 = gSha1.load(std::memory_order_acquire);
   if (sha1 == nullptr) {
      return false;
   }
   sha1(parts, lengths, count, digest);
   return true;
}

char *UUID_ConvertToText(const uint8_t uuid[UUID_SIZE])
{
   return Str_SafeAsprintf(nullptr,
                           "%02x %02x %02x %02x %02x %02x %02x %02x-"
                           "%02x %02x %02x %02x %02x %02x %02x %02x",
                           uuid[0], uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6],
                           uuid[7], uuid[8], uuid[9], uuid[10], uuid[11], uuid[12],
                           uuid[13], uuid[14], uuid[15]);
}

bool UUID_ConvertToBin(uint8_t uuid[UUID_SIZE], const char *text)
{
   unsigned int v[UUID_SIZE];
   char trailing;

   if (text == nullptr) {
      return false;
   }
   int n = sscanf(text, "%x %x %x %x %x %x %x %x-%x %x %x %x %x %x %x %x %c",
                  &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                  &v[10], &v[11], &v[12], &v[13], &v[14], &v[15], &trailing);
   if (n != UUID_SIZE) {
      return false;
   }
   for (unsigned int value : v) {
      if (value > 0xff) {
         return false;
      }
   }
   for (int i = 0; i < UUID_SIZE; i++) {
      uuid[i] = (uint8_t)v[i];
   }
   return true;
}

char *UUID_ToCanonicalText(const char *spacedText, char *buffer, size_t size)
{
   uint8_t u[UUID_SIZE];
   if (!UUID_ConvertToBin(u, spacedText) || buffer == nullptr) {
      return nullptr;
   }
   int n = Str_Snprintf(buffer, size,
                        "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                        "%02x%02x%02x%02x%02x%02x",
                        u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10],
                        u[11], u[12], u[13], u[14], u[15]);
   return n < 0 ? nullptr : buffer;
}

bool UUID_FromCanonicalText(UUIDRfc4122 *uuid, const char *text)
{
   unsigned int timeLow;
   unsigned short timeMid;
   unsigned short timeHi;
   unsigned int b[8];

   if (uuid == nullptr || text == nullptr || strlen(text) < UUID_CANONICAL_LENGTH) {
      return false;
   }
   if (sscanf(text, "%x-%hx-%hx", &timeLow, &timeMid, &timeHi) != 3) {
      return false;
   }
   if (sscanf(text + 18, "-%2x%2x-%2x%2x%2x%2x%2x%2x", &b[0], &b[1], &b[2], &b[3], &b[4],
              &b[5], &b[6], &b[7]) != 8) {
      return false;
   }
   for (unsigned int value : b) {
      if (value > 0xff) {
         return false;
      }
   }
   uuid->timeLow = timeLow;
   uuid->timeMid = timeMid;
   uuid->timeHiAndVersion = timeHi;
   uuid->clockSeqHiAndReserved = (uint8_t)b[0];
   uuid->clockSeqLow = (uint8_t)b[1];
   for (int i = 0; i < 6; i++) {
      uuid->node[i] = (uint8_t)b[2 + i];
   }
   return true;
}

bool UUID_FromCanonicalTextBigEndian(UUIDRfc4122 *uuid, const char *text)
{
   if (!UUID_FromCanonicalText(uuid, text)) {
      return false;
   }
   ToNetworkOrder(uuid);
   return true;
}

char *UUID_CreateRandom(void)
{
   return WithMarker('R', -1);
}

char *UUID_Create(uint8_t identifier, int kind)
{
   switch (kind) {
   case UUID_KIND_LOCATION:
      return WithMarker('V', 'M');
   case UUID_KIND_RANDOM:
      return WithMarker('R', -1);
   case UUID_KIND_ID_B:
      return WithMarker('B', identifier);
   case UUID_KIND_ID_P:
      return WithMarker('P', identifier);
   default:
      NOT_REACHED();
   }
}

char *UUID_CreateLocation(const char *path, int schemeControl)
{
   if (schemeControl < 0 || schemeControl > 2) {
      Log("%s: Unknown scheme control value %d\n", __func__, schemeControl);
      return nullptr;
   }
   if (path == nullptr) {
      return nullptr;
   }

   char *canonical = Util_GetCanonicalPath(path);
   if (canonical == nullptr) {
      Log("UUID: couldn't get canonical path\n");
   }
   const char *hashed = canonical != nullptr ? canonical : path;
   const char *host = UUIDHostSearch(schemeControl);

   uint8_t digest[UUID_SHA1_SIZE];
   const void *parts[] = {host, hashed};
   const size_t lengths[] = {strlen(host), strlen(hashed)};
   bool hashedOk = UUIDSha1(parts, lengths, 2, digest);
   free(canonical);
   if (!hashedOk) {
      return nullptr;
   }

   digest[0] = 'V';
   digest[1] = 'M';
   return UUID_ConvertToText(digest);
}

bool UUID_GenerateRandomV4(UUIDRfc4122 *uuid)
{
   if (uuid == nullptr || !RandomBytesPosix(sizeof *uuid, uuid)) {
      return false;
   }
   uuid->timeHiAndVersion = (uint16_t)((uuid->timeHiAndVersion & 0x0fff) | 0x4000);
   uuid->clockSeqHiAndReserved = (uint8_t)((uuid->clockSeqHiAndReserved & 0x3f) | 0x80);
   return true;
}

bool UUID_GenerateRandomV4BigEndian(UUIDRfc4122 *uuid)
{
   if (!UUID_GenerateRandomV4(uuid)) {
      return false;
   }
   ToNetworkOrder(uuid);
   return true;
}

UUIDKind UUID_GetKind(const uint8_t uuid[UUID_SIZE])
{
   switch (uuid[0]) {
   case 'V':
      return uuid[1] == 'M' ? UUID_KIND_LOCATION : UUID_KIND_FOREIGN;
   case 'R':
      return UUID_KIND_RANDOM;
   case 'B':
      return UUID_KIND_ID_B;
   case 'P':
      return UUID_KIND_ID_P;
   default:
      return UUID_KIND_FOREIGN;
   }
}

bool UUID_IsKindWithId(const uint8_t uuid[UUID_SIZE], uint8_t identifier)
{
   UUIDKind kind = UUID_GetKind(uuid);
   return (kind == UUID_KIND_ID_B || kind == UUID_KIND_ID_P) && uuid[1] == identifier;
}

char *UUID_GetHostUUID(void)
{
   return Util_SafeStrdup(UUIDHostSearch(2));
}
