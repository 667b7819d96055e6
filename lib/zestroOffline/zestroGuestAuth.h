/*
 * The guest credential blob: what every guest operation of the GuestOps
 * object carries as its authBlob, the serialised property list of the guest
 * user's name, password and interactive-session flag (castwellMsg's
 * property-list form).
 *
 * The blob holds the password: the caller wipes out->data before it frees
 * it, and never logs it.
 */
#ifndef ZESTROOFFLINE_ZESTROGUESTAUTH_H
#define ZESTROOFFLINE_ZESTROGUESTAUTH_H

#include <stdbool.h>

#include "zestroOffline/zestroOfflineCall.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZESTRO_GUEST_AUTH_TYPE_ID 4526
#define ZESTRO_GUEST_AUTH_USERNAME_ID 4527
#define ZESTRO_GUEST_AUTH_PASSWORD_ID 4528
#define ZESTRO_GUEST_AUTH_INTERACTIVE_ID 4534
#define ZESTRO_GUEST_AUTH_NAME_PASSWORD 1

/* TRUE: out holds a new heap buffer (free()) of the serialised list; FALSE
 * (an empty or absent name or password, a text that is not UTF-8, no
 * memory): out is {NULL, 0}.  Nothing is logged. */
bool Zestro_CreateGuestAuthBlob(const char *user, const char *password, bool interactive,
                                ZestroBlob *out);

#ifdef __cplusplus
}
#endif

#endif
