/*
 * The key-locator services that need key safes, before key safes can be
 * read: each fails plainly, so a caller goes on without key material.
 */
#include "keyLocator/keyLocatorCache.h"

extern "C" {

KeyLocatorError KeyLocatorState_ExportCache(KeyLocatorState *state, char **text,
                                            size_t *length)
{
   (void)state;
   *text = NULL;
   *length = 0;
   return KEYLOCATOR_ERROR_FAILED;
}

KeyLocatorError KeyLocator_ExtractCipherFromConfigFile(const char *path, char **cipherName)
{
   (void)path;
   *cipherName = NULL;
   return KEYLOCATOR_ERROR_FAILED;
}

const char *KeyLocator_Err2String(KeyLocatorError error)
{
   switch (error) {
   case KEYLOCATOR_ERROR_SUCCESS:
      return "No error.";
   case KEYLOCATOR_ERROR_CACHE_OFF:
      return "The key cache is off.";
   default:
      return "Unknown KeyLocator error.";
   }
}

}  // extern "C"
