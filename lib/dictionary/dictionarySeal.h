/*
 * What the dictionary keeps for its encrypted part (dictionaryCrypto): the
 * key safe and data key, the hooks that seal the part at every write and
 * forget the keys when the dictionary is cleared, the default-encrypt mode,
 * and the entries' encrypt flags; with the walks over the entries and the
 * retained lines that unlocking, rekeying and copying make.
 */
#ifndef USER_DICTIONARYSEAL_H
#define USER_DICTIONARYSEAL_H

#include "dictionary/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The encrypted part's state; only its own module looks inside. */
typedef struct KeySafe KeySafe;
typedef struct DictionaryLine DictionaryLine;

/* Seals the encrypted part: appends the replacement lines to out. */
typedef bool (*DictionaryEncryptFn)(Dictionary *dict, const char *plaintext, size_t size,
                                    DynBuf *out);
typedef void (*DictionaryClearFn)(Dictionary *dict);

/* The keys (owned by the dictionary's record, freed by the encrypted part):
 * setting them frees nothing. */
KeySafe *DictionarySeal_GetKeySafe(const Dictionary *dict);
CryptoKey *DictionarySeal_GetDataKey(const Dictionary *dict);
void DictionarySeal_SetKeys(Dictionary *dict, KeySafe *safe, CryptoKey *dataKey);
/* Both hooks at once (NULL: none); HasHooks tells whether the writes seal. */
void DictionarySeal_SetHooks(Dictionary *dict, DictionaryEncryptFn encrypt,
                             DictionaryClearFn clear);
bool DictionarySeal_HasHooks(const Dictionary *dict);
/* Where an entry made without a selector goes. */
bool DictionarySeal_GetDefaultEncrypt(const Dictionary *dict);
void DictionarySeal_SetDefaultEncrypt(Dictionary *dict, bool encrypt);
/* Set while the sealed part is parsed: its values are never quoted. */
void DictionarySeal_SetParsing(Dictionary *dict, bool sealed);
/* The record's own modified mark (Dictionary_MarkModified's; the entries
 * keep marks of their own), to put back as it was. */
bool DictionarySeal_GetDirty(const Dictionary *dict);
void DictionarySeal_SetDirty(Dictionary *dict, bool dirty);
/* to reads and writes in from's encoding. */
void DictionarySeal_CopyEncoding(Dictionary *to, const Dictionary *from);

/* The entries in their order, default-holding ones included (NULL: none
 * more), and what the encrypted part reads and sets of each. */
DictionaryEntry *DictionarySeal_FirstEntry(const Dictionary *dict);
DictionaryEntry *DictionarySeal_NextEntry(const Dictionary *dict, const DictionaryEntry *entry);
const char *DictionaryEntry_GetName(const DictionaryEntry *entry);
bool DictionaryEntry_HoldsDefault(const DictionaryEntry *entry);
bool DictionaryEntry_IsEncrypted(const DictionaryEntry *entry);
void DictionaryEntry_SetEncrypted(DictionaryEntry *entry, bool encrypt);
/* Every entry's encrypt flag at once. */
void DictionarySeal_SetAllEncrypted(Dictionary *dict, bool encrypt);
/* entry's value and type into dict under its name, with its encrypt flag. */
void DictionarySeal_CopyEntry(Dictionary *dict, const DictionaryEntry *entry);
/* Unlinks, unindexes and frees an entry with its line record. */
void DictionaryRemoveEntry(Dictionary *dict, DictionaryEntry *entry);

/* The lines retained from a load in file order (NULL: none more). */
const DictionaryLine *DictionarySeal_FirstLine(const Dictionary *dict);
const DictionaryLine *DictionarySeal_NextLine(const Dictionary *dict,
                                              const DictionaryLine *line);
/* Appends the line's text as the file holds it. */
bool DictionaryAppendLineText(DynBuf *out, const DictionaryLine *line);

/* Wipes and frees a heap text; NULL is fine; errno is kept. */
void DictionaryWipeFree(char *text);

#ifdef __cplusplus
}
#endif

#endif
