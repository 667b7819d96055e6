/*
 * The encrypted part of a configuration, as far as this build goes: an
 * encrypted configuration ("encryption.keySafe" and "encryption.data" in its
 * clear part) loads and is written back unchanged while locked, but it cannot
 * be unlocked until the key-safe library is linked in.  Unlocking one fails
 * with a message and leaves it locked; a plain configuration unlocks at once.
 *
 * The records already carry what unlocking will fill in (key safe, data key,
 * the encrypt and clear hooks, the per-entry encrypt flag), and the writer
 * already seals through the encrypt hook when one is set.
 */
#include "user/dictionaryInt.h"

#include "log/log.h"

extern "C" {

bool Dictionary_IsEncrypted(const Dictionary *dict)
{
   return dict->encryptHook != NULL || Dictionary_IsDefined(dict, "encryption.keySafe");
}

KeySafe *Dictionary_GetKeySafe(const Dictionary *dict)
{
   return dict->keySafe;
}

bool Dictionary_Unlock(Dictionary *dict, KeyLocatorState *state, KeySafeUserRing *ring,
                       MsgList **messages)
{
   (void)state;
   (void)ring;
   if (dict->keySafe != NULL || Dictionary_IsUnset(dict, "encryption.keySafe")) {
      return true;
   }
   Warning("%s: encrypted configurations are not supported in this build.\n",
           "Dictionary_Unlock");
   MsgList_Append(messages,
                  MSGID(dictionary.unlock.noKey)
                  "The dictionary is encrypted and the required key is not available.");
   return false;
}

bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *path, KeyLocatorState *state,
                              KeySafeUserRing *ring, MsgList **messages)
{
   return Dictionary_Load(dict, path, messages) &&
          Dictionary_Unlock(dict, state, ring, messages);
}

bool Dictionary_LoadFromFileAndUnlock(Dictionary *dict, FileIODescriptor *fd,
                                      KeyLocatorState *state, KeySafeUserRing *ring,
                                      MsgList **messages)
{
   return Dictionary_LoadFromFile(dict, fd, messages) &&
          Dictionary_Unlock(dict, state, ring, messages);
}

}  // extern "C"
