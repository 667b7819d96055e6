/*
 * The guest-facing facets' own mockup entries (see zestroOnlineGuestMockup.h).
 *
 * SHAREFS SetExpiration: the offline model's public entry point refuses an
 * expiration without a configuration name before its implementation runs;
 * the mockup road calls the implementation itself, so it makes the same
 * check first, and nothing is written.
 */
#include "zestroOnline/zestroOnlineGuestMockup.h"

#include "text/msgList.h"
#include "zestroOnline/zestroOnlineMockupTables.h"

namespace {

/* The offline model's SetExpiration, which the mockup's entry held. */
void (*gOfflineSetExpiration)(ZestroOffline *, MsgList **, const char *, int32_t) = nullptr;

const int32_t kLastExpireType = 1;   // SHARED_FOLDER_SESSION

void SetExpirationInRange(ZestroOffline *offline, MsgList **messages, const char *shareLabel,
                          int32_t expiration)
{
   if (expiration < 0 || expiration > kLastExpireType) {
      MsgList_Append(messages,
                     MSGID(zestro.input.enum.range) "Enumerated input '%s' (%d) is not within "
                                                    "range 0-%d.",
                     "expiration", expiration, kLastExpireType);
      return;
   }
   if (gOfflineSetExpiration != nullptr) {
      gOfflineSetExpiration(offline, messages, shareLabel, expiration);
   }
}

} // namespace

void ZestroOnlineGuestMockupOverrides(void)
{
   if (ZestroOnlineMockupSHAREFS.SetExpiration != SetExpirationInRange) {
      gOfflineSetExpiration = ZestroOnlineMockupSHAREFS.SetExpiration;
      ZestroOnlineMockupSHAREFS.SetExpiration = SetExpirationInRange;
   }
}
