/*
 * The guest credential blob (see zestroGuestAuth.h).
 */
#include "zestroOffline/zestroGuestAuth.h"

#include <stdlib.h>

#include "tarnMsg/tarnShared.h"

bool Zestro_CreateGuestAuthBlob(const char *user, const char *password, bool interactive,
                                ZestroBlob *out)
{
   if (out == nullptr) {
      return false;
   }
   out->data = nullptr;
   out->length = 0;
   if (user == nullptr || *user == '\0' || password == nullptr || *password == '\0') {
      return false;
   }
   TarnPropertyList list;
   TarnPropertyList_Initialize(&list);
   /* Sensitive from the start, so that no copy of a text outlives the list
    * unwiped. */
   bool ok = TarnPropertyList_SetInteger(&list, ZESTRO_GUEST_AUTH_TYPE_ID,
                                         ZESTRO_GUEST_AUTH_NAME_PASSWORD) == TARN_OK &&
             TarnPropertyList_SetStringSensitive(&list, ZESTRO_GUEST_AUTH_USERNAME_ID, user) ==
                TARN_OK &&
             TarnPropertyList_SetStringSensitive(&list, ZESTRO_GUEST_AUTH_PASSWORD_ID,
                                                 password) == TARN_OK &&
             TarnPropertyList_SetBool(&list, ZESTRO_GUEST_AUTH_INTERACTIVE_ID, interactive) ==
                TARN_OK;
   TarnPropertyList_MarkAllSensitive(&list);
   size_t size = 0;
   char *buffer = nullptr;
   if (ok && TarnPropertyList_Serialize(&list, false, &size, &buffer) == TARN_OK &&
       buffer != nullptr) {
      out->data = buffer;
      out->length = size;
   } else {
      free(buffer);
      ok = false;
   }
   TarnPropertyList_FreeAllProperties(&list);
   return ok;
}
