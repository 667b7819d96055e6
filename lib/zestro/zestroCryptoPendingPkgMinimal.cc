/*
 * Re-keying the pending tools package needs the key material of an
 * encrypted VM, which cannot be opened yet: the call fails plainly, so
 * that its caller deletes and writes nothing.
 */
#include "zestro/zestroCrypto.h"

extern "C" bool Zestro_CryptoUpdatePendingPkg(ConfigOps *, Hostlog *, const char *, const char *,
                                              KeySafeUserRing *, KeySafeUserRing *,
                                              MsgList **messages)
{
   MsgList_Append(messages, MSGID(zestro.enc.error) "Internal encryption error.");
   return false;
}
