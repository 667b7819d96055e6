/*
 * Loading the message catalogue in force (see user/msg.h for its use).
 */
#ifndef USER_MSGCATALOGUE_H
#define USER_MSGCATALOGUE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the catalogue "<dir>/messages/<locale>/<name>.xlmq", dir NULL
 * meaning the "libdir" preference; a NULL locale drops the catalogue.  A
 * catalogue that cannot be loaded leaves the one in force. */
void Msg_SetLocaleEx(const char *locale, const char *name, const char *dir);
void Msg_SetLocale(const char *locale, const char *name);
/* Loads a catalogue by path, or merges it into the loaded one. */
bool Msg_LoadMessageFile(const char *locale, const char *path);

#ifdef __cplusplus
}
#endif

#endif
