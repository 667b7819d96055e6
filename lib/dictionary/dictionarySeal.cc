/*
 * The record's fields and walks the encrypted part works on
 * (dictionarySeal.h).
 */
#include "dictionary/dictionarySeal.h"

#include "dictionary/dictionaryInt.h"

extern "C" {

// Gives the encrypted part access to the dictionary record's fields and walks over its two rings,
// the entries and the retained lines. Each ring's head sits in the record itself, so a walk has
// ended when a link leads back to the head's address; the First and Next calls turn that into
// NULL. The setters store what they are given and do nothing else.
KeySafe *DictionarySeal_GetKeySafe(const Dictionary *dict)
{
   return dict->keySafe;
}

CryptoKey *DictionarySeal_GetDataKey(const Dictionary *dict)
{
   return dict->dataKey;
}

void DictionarySeal_SetKeys(Dictionary *dict, KeySafe *safe, CryptoKey *dataKey)
{
   // Both old pointers are overwritten, so a caller that has to free them must fetch them first.
   dict->keySafe = safe;
   dict->dataKey = dataKey;
}

void DictionarySeal_SetHooks(Dictionary *dict, DictionaryEncryptFn encrypt,
                             DictionaryClearFn clear)
{
   dict->encryptHook = encrypt;
   dict->clearHook = clear;
}

bool DictionarySeal_HasHooks(const Dictionary *dict)
{
   // Only the encrypt hook counts: with just a clear hook set this is still false.
   return dict->encryptHook != NULL;
}

bool DictionarySeal_GetDefaultEncrypt(const Dictionary *dict)
{
   return dict->defaultEncrypt;
}

void DictionarySeal_SetDefaultEncrypt(Dictionary *dict, bool encrypt)
{
   dict->defaultEncrypt = encrypt;
}

void DictionarySeal_SetParsing(Dictionary *dict, bool sealed)
{
   dict->parsingSealed = sealed;
}

bool DictionarySeal_GetDirty(const Dictionary *dict)
{
   return dict->dirty;
}

void DictionarySeal_SetDirty(Dictionary *dict, bool dirty)
{
   dict->dirty = dirty;
}

void DictionarySeal_CopyEncoding(Dictionary *to, const Dictionary *from)
{
   to->encoding = from->encoding;
}

DictionaryEntry *DictionarySeal_FirstEntry(const Dictionary *dict)
{
   // In an empty ring the head's next is the head, which is no entry and must not reach
   // DictEntryOf.
   return dict->entries.next == &dict->entries ? NULL : DictEntryOf(dict->entries.next);
}

DictionaryEntry *DictionarySeal_NextEntry(const Dictionary *dict, const DictionaryEntry *entry)
{
   // Reads the entry's own link, so when removing during a walk, take the next entry before
   // DictionaryRemoveEntry frees this one.
   DictLinks *next = entry->links.next;
   return next == &dict->entries ? NULL : DictEntryOf(next);
}

const char *DictionaryEntry_GetName(const DictionaryEntry *entry)
{
   return entry->name;
}

bool DictionaryEntry_HoldsDefault(const DictionaryEntry *entry)
{
   return entry->holdsDefault;
}

bool DictionaryEntry_IsEncrypted(const DictionaryEntry *entry)
{
   return entry->encrypt;
}

void DictionaryEntry_SetEncrypted(DictionaryEntry *entry, bool encrypt)
{
   entry->encrypt = encrypt;
}

void DictionarySeal_SetAllEncrypted(Dictionary *dict, bool encrypt)
{
   // Changes the flags alone; the record's dirty mark stays as it was.
   for (DictLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      DictEntryOf(l)->encrypt = encrypt;
   }
}

void DictionarySeal_CopyEntry(Dictionary *dict, const DictionaryEntry *entry)
{
   // The selector is always explicit, so the default-encrypt mode does not decide where the copy
   // goes.
   DictionarySet(dict, &entry->value, entry->type | (entry->encrypt ? DICT_ENCRYPTED : DICT_PLAIN),
                 entry->name, NULL);
   DictionaryEntry *mine = DictionaryFindEntry(dict, entry->name);
   if (mine != NULL) {
      // Assigned outright, so the flag matches the source even if dict already held the name with
      // the other one.
      mine->encrypt = entry->encrypt;
   }
}

const DictionaryLine *DictionarySeal_FirstLine(const Dictionary *dict)
{
   return dict->lines.next == &dict->lines ? NULL : DictLineOf(dict->lines.next);
}

const DictionaryLine *DictionarySeal_NextLine(const Dictionary *dict,
                                              const DictionaryLine *line)
{
   DictLinks *next = line->links.next;
   return next == &dict->lines ? NULL : DictLineOf(next);
}

}  // extern "C"
