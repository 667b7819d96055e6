/*
 * The ring of line entries (format in logRing.h).  Callers serialise access:
 * the log keeps its ring under the log lock, an output keeps its own under
 * its single-writer rule.
 */
#include <string.h>

#include "log/logRing.h"

namespace {

void CopyIn(LogRing *ring, const void *source, size_t n)
{
   const uint8_t *src = static_cast<const uint8_t *>(source);
   size_t first = ring->capacity - ring->write;

   if (n < first) {
      first = n;
   }
   memcpy(ring->buffer + ring->write, src, first);
   memcpy(ring->buffer, src + first, n - first);
   ring->write = (ring->write + n) % ring->capacity;
   ring->used += n;
}

void CopyOut(LogRing *ring, void *destination, size_t n)
{
   uint8_t *dst = static_cast<uint8_t *>(destination);
   size_t first = ring->capacity - ring->read;

   if (n < first) {
      first = n;
   }
   if (dst != nullptr) {
      memcpy(dst, ring->buffer + ring->read, first);
      memcpy(dst + first, ring->buffer, n - first);
   }
   ring->read = (ring->read + n) % ring->capacity;
   ring->used -= n;
}

void DropOldest(LogRing *ring)
{
   uint16_t length;

   CopyOut(ring, &length, sizeof length);
   CopyOut(ring, nullptr, length);
   ring->entries--;
}

/* The length a text is stored with; 0 when no entry fits at all. */
size_t StoredLength(const LogRing *ring, const char *text, size_t length, size_t overhead)
{
   if (ring->capacity <= overhead + 1) {
      return 0;
   }
   size_t room = ring->capacity - overhead - 1;
   if (room > LOG_RING_MAX_TEXT) {
      room = LOG_RING_MAX_TEXT;
   }
   return text != nullptr ? LogUtf8CutLength(text, length, room)
                          : (length < room ? length : room);
}

}  // namespace

extern "C" {

size_t LogUtf8CutLength(const char *text, size_t length, size_t limit)
{
   if (length <= limit) {
      return length;
   }
   /* text[p] is the first byte left out: step back over continuation bytes
    * (at most three in a well-formed character) so none is orphaned. */
   size_t p = limit;
   for (int steps = 0; steps < 4 && p > 0; steps++) {
      if ((static_cast<uint8_t>(text[p]) & 0xC0) != 0x80) {
         return p;
      }
      p--;
   }
   return (static_cast<uint8_t>(text[p]) & 0xC0) != 0x80 ? p : limit;
}

void LogRing_Init(LogRing *ring, uint8_t *storage, size_t capacity)
{
   ring->buffer = storage;
   ring->write = 0;
   ring->read = 0;
   ring->used = 0;
   ring->capacity = capacity;
   ring->entries = 0;
}

bool LogRing_IsEmpty(const LogRing *ring)
{
   return ring->used == 0;
}

void LogRing_Reset(LogRing *ring)
{
   ring->read = ring->write;
   ring->used = 0;
   ring->entries = 0;
}

bool LogRing_Fits(const LogRing *ring, size_t length)
{
   const size_t overhead = sizeof(uint16_t) + sizeof(LogLineRecord);

   if (ring->capacity <= overhead + 1) {
      return false;
   }
   size_t entry = overhead + StoredLength(ring, nullptr, length, overhead);
   return ring->used == 0 || entry < ring->capacity - ring->used;
}

void LogRing_Put(LogRing *ring, const LogLineRecord *record, const char *text,
                 size_t length)
{
   const size_t overhead = sizeof(uint16_t) + sizeof *record;

   if (ring->capacity <= overhead + 1) {
      return;
   }
   length = StoredLength(ring, text, length, overhead);

   size_t entry = overhead + length;
   while (ring->used > 0 && entry >= ring->capacity - ring->used) {
      DropOldest(ring);
   }

   uint16_t stored = static_cast<uint16_t>(sizeof *record + length);
   CopyIn(ring, &stored, sizeof stored);
   CopyIn(ring, record, sizeof *record);
   CopyIn(ring, text, length);
   ring->entries++;
}

bool LogRing_Take(LogRing *ring, LogLineRecord *record, char *text, size_t size,
                  size_t *length)
{
   uint16_t stored;

   if (ring->used == 0) {
      return false;
   }
   CopyOut(ring, &stored, sizeof stored);
   CopyOut(ring, record, sizeof *record);
   ring->entries--;

   size_t textLength = stored - sizeof *record;
   if (textLength < size) {
      CopyOut(ring, text, textLength);
      text[textLength] = '\0';
      *length = textLength;
      return true;
   }

   /* Too long for the caller: keep what fits, skip the rest, and end the
    * kept part with a newline at a character boundary. */
   size_t keep = size - 1;
   CopyOut(ring, text, keep);
   CopyOut(ring, nullptr, textLength - keep);
   size_t cut = LogUtf8CutLength(text, keep, keep - 1);
   text[cut] = '\n';
   text[cut + 1] = '\0';
   *length = cut + 1;
   return true;
}

}  // extern "C"
