/*
 * Error-number texts and the user's locale.  Err_Errno2String hands out a
 * text that stays valid for the life of the process (until Err_Exit), so
 * callers pass it straight to a log call; it never changes errno.  The texts
 * are cached in two process-wide atomic hash tables (number -> text and the
 * text's address -> number), so any thread may ask at any time.
 */
#ifndef MISC_ERR_H
#define MISC_ERR_H

#ifdef __cplusplus
extern "C" {
#endif

const char *Err_Errno2String(int number);
const char *Err_ErrString(void);
/* The number of a text Err_Errno2String returned (by address), else -1. */
int Err_String2Errno(const char *string);
/* Frees the caches; no error function may be used afterwards. */
void Err_Exit(void);

/* New strings (caller frees) or NULL. */
char *Locale_GetCurrent(int category);
/* The message language ("de", "pt_BR", ...) of LC_MESSAGES, NULL for English. */
char *Locale_GetUserLanguage(void);
char *Locale_GetNumericLocale(void);
/* The error text in the user's language, else a copy of Err_Errno2String. */
char *Locale_Errno2LocalString(int number);

#ifdef __cplusplus
}
#endif

#endif
