/*
 * The stand-in's VM variables (the VMVariable object):
 *
 *  WriteGuestVariable(key, value)   kept for the guest while the process
 *                                   lives; only the key is logged
 *  SetConfig(key, value)            written into the configuration, which
 *                                   is then written to its file
 *
 * An empty key is refused with "msg.tqx.variable.key".
 */
#ifndef NORVANE_TQX_TQXVARIABLES_H
#define NORVANE_TQX_TQXVARIABLES_H

#include "zestro/zestro.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnlineMethod.h"

/* FALSE when the method is not VMVariable's; otherwise result holds the
 * answer and *changed whether the object changed. */
bool TqxVariables_Method(ZestroOffline *offline, const ZestroOnlineMethod *method,
                         const ZestroOnlineArg *args, ZestroResult *result, bool *changed);
/* The guest variable of key, or NULL. */
const char *TqxVariables_Guest(const char *key);

#endif
