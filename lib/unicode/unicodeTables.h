/*
 * Data tables of the unicode layer, generated once from ICU by
 * scripts/gen-unicode-tables.py and kept as sources: the encoding rows the
 * name lookup searches, and the simple case folding of 16-bit units.
 * Internal to lib/unicode and lib/text/codeset*; not an interface of the
 * library.
 *
 * Invariants: every StringEncoding value 0..323 has exactly one row except 13,
 * which has a second (code page 708); a row's names end at the first NULL
 * slot and its preferred index names one of them.
 */
#ifndef UNICODE_UNICODETABLES_H
#define UNICODE_UNICODETABLES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UNICODE_ENCODING_MAX_NAMES 21

typedef struct UnicodeEncodingRow {
   int32_t mib;              /* IANA MIBenum, -1 when the registry has none */
   int32_t winCodePage;      /* Windows code page, -1 when there is none */
   int32_t encoding;         /* the StringEncoding value */
   int32_t supported;        /* 1 when the system accepts the encoding */
   int32_t preferredName;    /* index into names */
   int32_t nameCount;
   /* Where each name starts in UnicodeEncodingNames: offsets rather than
    * pointers, so that the table needs no relocation when a program loads. */
   uint16_t names[UNICODE_ENCODING_MAX_NAMES];
} UnicodeEncodingRow;

extern const char UnicodeEncodingNames[];
extern const UnicodeEncodingRow UnicodeEncodingTable[];
extern const int UnicodeEncodingTableRows;

/* Name i (0 .. nameCount - 1) of the row. */
static inline const char *
UnicodeEncodingRow_Name(const UnicodeEncodingRow *row, int i)
{
   return UnicodeEncodingNames + row->names[i];
}

/* Page pointers by high byte; NULL pages leave their units unchanged. */
extern const uint16_t *const UnicodeCaseFoldPages[256];

#ifdef __cplusplus
}
#endif

#endif
