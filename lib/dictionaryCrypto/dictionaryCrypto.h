/*
 * The encrypted part of a configuration dictionary: a key safe sealing the
 * data key of the entries written encrypted.  It stands above the plain
 * dictionary and the crypto library (the key safes and their locators), so
 * that neither of those reaches back into the other through the dictionary.
 */
#ifndef USER_DICTIONARYCRYPTO_H
#define USER_DICTIONARYCRYPTO_H

#include "crypto/keyTypes.h"
#include "dictionary/dictionary.h"
#include "dictionary/dictionarySeal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The encrypted part ---- */

/* TRUE when the dictionary has an encrypt hook or defines "encryption.keySafe". */
bool Dictionary_IsEncrypted(const Dictionary *dict);
/* TRUE when usable: plain, already unlocked, or unlocked now with the ring,
 * the state's cached keys or its follow routine.  On failure the messages
 * say why and the dictionary stays locked: written back, it is unchanged. */
bool Dictionary_Unlock(Dictionary *dict, KeyLocatorState *state, KeySafeUserRing *ring,
                       MsgList **messages);
bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *path, KeyLocatorState *state,
                              KeySafeUserRing *ring, MsgList **messages);
bool Dictionary_LoadFromFileAndUnlock(Dictionary *dict, FileIODescriptor *fd,
                                      KeyLocatorState *state, KeySafeUserRing *ring,
                                      MsgList **messages);
KeySafe *Dictionary_GetKeySafe(const Dictionary *dict);
/* A new data key sealed for the ring, every entry moved to the default
 * part; with ring NULL the dictionary becomes plain.  FALSE (a warning, no
 * change) on a locked dictionary, whose sealed entries would be lost. */
bool Dictionary_Rekey(Dictionary *dict, KeySafeUserRing *ring);
/* TRUE with a new copy of the key safe (imported while locked). */
bool Dictionary_CloneKeySafe(Dictionary *dict, KeySafe **safe);
/* Removes every pair whose inner locator has the type (a KeyLocatorType)
 * and seals the data key for the ring instead. */
bool Dictionary_ReplaceLocators(Dictionary *dict, int type, KeySafeUserRing *ring);
/* A new dictionary with the entries, encrypt flags and crypto state, the
 * retained lines too when keepLines; NULL on failure. */
Dictionary *Dictionary_CloneEncrypted(Dictionary *dict, bool keepLines);
/* A copy with the key safe and data key (withKeys), else of the clear part
 * alone: the sealed entries of an unlocked dictionary are left out. */
Dictionary *Dictionary_Copy(Dictionary *dict, bool withKeys);

/* ---- The dictionary's hooks and steps ---- */

/* The hooks as the keys call for and the default mode from
 * "encryption.unspecified.default" ("encrypt" when absent); FALSE on an
 * unknown mode.  Apply sets every entry's flag to the mode as well. */
bool DictionaryCryptoSetDefaultMode(Dictionary *dict);
bool DictionaryCryptoApplyDefaultMode(Dictionary *dict);
/* Forgets the keys and hooks: the dictionary is plain (the clear hook). */
void DictionaryCryptoReset(Dictionary *dict);
/* The encrypt hook (see DictionaryEncryptFn). */
bool DictionaryEncryptData(Dictionary *dict, const char *plaintext, size_t size, DynBuf *out);
/* dict takes copies of source's keys and its default mode. */
bool DictionaryCopyCrypto(Dictionary *dict, Dictionary *source);

#ifdef __cplusplus
}
#endif

#endif
