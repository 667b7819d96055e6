/*
 * URLs: a parser that splits a URL text in place into its parts (scheme,
 * user, password, host, port, path, query, fragment), %-unescaping and query
 * walking; and the help links, which turn a numeric help-topic id into the
 * address of a page on the product's help server.
 *
 * A Url record owns one copy of the text; every part pointer points into
 * that copy (NULL when the part is absent), so the record is freed with
 * Url_Destroy alone.  The parser touches only the caller's record.  The help
 * links' redirects and parameter values are process-wide and guarded by the
 * lock "urlLock"; the table of topics itself never changes.
 */
#ifndef MISC_URL_H
#define MISC_URL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Url {
   char *text;       /* the owned copy all parts point into */
   char *scheme;
   char *user;
   char *password;
   char *host;
   char *port;
   char *path;
   char *query;
   char *fragment;
   bool ipv6;        /* the host was written in square brackets */
} Url;

/* Results of Url_UnescapeInPlace. */
typedef enum UrlUnescapeResult {
   URL_UNESCAPE_OK = 0,
   URL_UNESCAPE_MALFORMED = 1,     /* '%' without two hexadecimal digits */
   URL_UNESCAPE_NUL = 2,           /* an escape of the byte 0 */
   URL_UNESCAPE_BAD_UTF8 = 3,
} UrlUnescapeResult;

/* A NULL text counts as "". */
void Url_Init(Url *url, const char *text);
/* Adopts buffer, a NUL-terminated heap string (freed by Url_Destroy). */
void Url_InitFromBuffer(Url *url, char *buffer);
void Url_Destroy(Url *url);
/* Splits the copy in place; nothing is unescaped. */
void Url_Split(Url *url);
/* Url_Split, then unescapes user, password, host, port and path; FALSE at the
 * first that fails.  Query and fragment stay escaped. */
bool Url_Parse(Url *url);
/* Splits "user:password@host:port" (written in place) into the record. */
void UrlParseAuthority(Url *url, char *authority);
/* NULL gives URL_UNESCAPE_OK. */
UrlUnescapeResult Url_UnescapeInPlace(char *text);

/* name and value (NULL for an item without '=') unescaped; the strings are
 * valid only during the call.  FALSE stops the walk. */
typedef bool (*UrlQueryCallback)(const char *name, const char *value, void *clientData);
/* TRUE after the last item; FALSE when an item does not unescape or the
 * callback returned FALSE.  Empty items are skipped; the query is not
 * changed. */
bool Url_ParseQuery(const char *query, UrlQueryCallback callback, void *clientData);
/* "21", "22", "23", "80" or "443" for ftp, ssh, telnet, http, https (any
 * case); NULL otherwise. */
const char *Url_DefaultPort(const char *scheme);

/* ---- Help links ---- */

/* The help server; the address of a topic is URL_HELP_ENDPOINT
 * "/info?id=<id>" with optional parameters. */
#define URL_HELP_ENDPOINT "https://help.norvane.example"

/* Parameter slots: 0 is reserved, no topic selects it. */
typedef enum UrlParam {
   URL_PARAM_RESERVED = 0,
   URL_PARAM_LOGFILE = 1,        /* "logFile" */
   URL_PARAM_CORELOCATION = 2,   /* "coreLocation" */
   URL_PARAM_BUILD = 3,          /* "build", defaults to the build number */
   URL_PARAM_COUNT = 4,
} UrlParam;

/* A new string, or NULL for id 0, an id not in the table, or no memory. */
char *URL_Get(uint32_t id, bool withParameters);
/* Every row of id resolves to newId from now on (0 removes the redirect);
 * FALSE (with a warning) for id 0 or an id not in the table. */
bool URL_SetRedirect(uint32_t id, uint32_t newId);
/* A copy of value (NULL clears); slots outside the range are ignored. */
void URL_SetParam(UrlParam slot, const char *value);
void URL_ClearParams(void);
/* ASCII letters and digits copied, every other byte as "%xx" (lower-case
 * hexadecimal); stops when fewer than 4 bytes of the buffer remain.  Always
 * NUL-terminated when size > 0. */
void URL_EscapeParam(const char *text, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
