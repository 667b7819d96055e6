/*
 * The message module's side of the catalogue loader (msgCatalogue/): the
 * loader reads catalogues as configuration dictionaries and stands above
 * them, so the message core keeps an installed catalogue only as an opaque
 * pointer with the operations the loader gives it.
 */
#ifndef MSG_MSGCATALOGUEHOOKS_H
#define MSG_MSGCATALOGUEHOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MsgCatalogueOps {
   /* The text of id; NULL when the catalogue has none. */
   const char *(*lookup)(void *catalogue, const char *id);
   void (*free)(void *catalogue);
} MsgCatalogueOps;

/* The message module's lock, which guards the catalogue in force (recursive). */
void MsgCatalogue_Lock(void);
void MsgCatalogue_Unlock(void);
/* The catalogue in force, NULL when none. */
void *MsgCatalogue_Current(void);
/* Takes over catalogue (may be NULL, dropping the one in force) and a copy
 * of locale; ops stays valid for as long as the catalogue is installed. */
void MsgCatalogue_Install(void *catalogue, const MsgCatalogueOps *ops, const char *locale);

/* The "libdir" preference reader of Msg_SetConfigHooks, NULL when unset. */
typedef char *(*MsgPreferencePathFn)(const char *defaultValue, const char *key);
MsgPreferencePathFn MsgCatalogue_PreferencePath(void);

#ifdef __cplusplus
}
#endif

#endif
