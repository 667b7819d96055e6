/*
 * The ring of line entries, used by the log core before outputs exist and by
 * outputs that keep recent lines (the file output), and the text helper the
 * ring and the line paths share.
 *
 * Ring entry: a 16-bit length counting the record copy plus the text, the
 * LogLineRecord copy, then the text bytes without a NUL.  Entries lie back to
 * back and wrap around the end of the buffer.  Invariant: used <= capacity,
 * read + used == write (modulo capacity), and entries counts the entries
 * between read and write.
 */
#ifndef LOG_LOGRING_H
#define LOG_LOGRING_H

#include <stddef.h>
#include <stdint.h>

#include "log/log.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogRing {
   uint8_t *buffer;
   size_t write;
   size_t read;
   size_t used;
   size_t capacity;
   size_t entries;
} LogRing;

#define LOG_RING_SIZE (64 * 1024)

/* The caller provides the storage (capacity bytes). */
void LogRing_Init(LogRing *ring, uint8_t *storage, size_t capacity);
/* TRUE when LogRing_Put of a text of this length would drop nothing. */
bool LogRing_Fits(const LogRing *ring, size_t length);
/* Drops the oldest entries until the new one fits with a byte to spare.
 * A text longer than the entry format can describe is cut. */
void LogRing_Put(LogRing *ring, const LogLineRecord *record, const char *text,
                 size_t length);
/* FALSE when empty.  Otherwise fills record and a NUL-terminated text of at
 * most size - 1 bytes (size >= 2); a longer text is cut at a character
 * boundary and made to end with a newline.  length receives its length. */
bool LogRing_Take(LogRing *ring, LogLineRecord *record, char *text, size_t size,
                  size_t *length);
void LogRing_Reset(LogRing *ring);
bool LogRing_IsEmpty(const LogRing *ring);

/*
 * The length of the longest prefix of text[0..length) that does not split a
 * UTF-8 character and is at most limit bytes.  Used to cut text so that a
 * newline still fits.
 */
size_t LogUtf8CutLength(const char *text, size_t length, size_t limit);

/* Largest text a ring entry can carry. */
#define LOG_RING_MAX_TEXT (UINT16_MAX - sizeof(LogLineRecord))

#ifdef __cplusplus
}
#endif

#endif
