/*
 * The key-locator state's life: a record with its follow callback, its data
 * and the cache switch.  Following locators and the cache itself come with
 * the key-material library; until then nothing is ever cached.
 */
#include "keyLocator/keyLocator.h"

#include <stdlib.h>


struct KeyLocatorState {
   KeyLocatorFollowFn follow;
   void *followData;
   bool cacheEnabled;
};

extern "C" {

bool KeyLocatorState_Create(KeyLocatorFollowFn follow, void *followData,
                            KeyLocatorState **state)
{
   KeyLocatorState *created = (KeyLocatorState *)calloc(1, sizeof *created);
   if (created == NULL) {
      return false;
   }
   created->follow = follow;
   created->followData = followData;
   *state = created;
   return true;
}

void KeyLocatorState_EnableCache(KeyLocatorState *state)
{
   state->cacheEnabled = true;
}

void KeyLocatorState_Destroy(KeyLocatorState *state)
{
   free(state);
}

}  // extern "C"
