/*
 * The GuestOS and GuestInfo back ends: the guest type, names and
 * annotation a powered-off VM keeps in its configuration, and the details
 * the guest last reported.
 *
 * The display name lives in the clear part of an encrypted configuration,
 * so that a VM can be listed without its key; a VM without one is shown by
 * its configuration path, and setting that path back removes the name.
 */
#include <stdlib.h>
#include <string.h>

#include "zestroOffline/zestroOfflineApi.h"

namespace {

const char kDisplayName[] = "displayName";
const char kAnnotation[] = "annotation";
const char kGuestOS[] = "guestOS";
const char kGuestOSAltName[] = "guestOSAltName";
const int32_t kGuestOSStatusUnknown = 0;

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

void QueryGuestOS(ZestroOffline *handle, MsgList **, GuestOSFieldsShared *fields)
{
   ConfigOps *ops = Ops(handle);
   fields->annotation = ops->GetString(ops, nullptr, kAnnotation);
   fields->guestOS = ops->GetString(ops, nullptr, kGuestOS);
   fields->guestOSAltName = ops->GetString(ops, nullptr, kGuestOSAltName);
   fields->displayName = ops->GetStringPlain(ops, nullptr, kDisplayName);
   if (fields->displayName == nullptr) {
      fields->displayName = ZestroOffline_GetTqxPath(handle);
   }
   fields->guestOSInstalledStatus = kGuestOSStatusUnknown;
   fields->isWindows = false;
}

void SetDisplayName(ZestroOffline *handle, MsgList **, const char *name)
{
   char *path = ZestroOffline_GetTqxPath(handle);
   if (name != nullptr && path != nullptr && strcmp(name, path) == 0) {
      name = nullptr;
   }
   ConfigOps_SetStringPlainOrRemove(Ops(handle), nullptr, kDisplayName, nullptr, name);
   free(path);
}

void SetAnnotation(ZestroOffline *handle, MsgList **, const char *annotation)
{
   ConfigOps_SetStringOrRemove(Ops(handle), nullptr, kAnnotation, nullptr, annotation);
}

void SetGuestOS(ZestroOffline *handle, MsgList **messages, const char *guestOS)
{
   if (guestOS == nullptr) {
      MsgList_Append(messages, MSGID(guestOS.invalidGuestOS)
                     "The guest operating system is invalid.");
      return;
   }
   Ops(handle)->SetString(Ops(handle), guestOS, kGuestOS);
}

void SetGuestOSAltName(ZestroOffline *handle, MsgList **messages, const char *altName)
{
   if (altName == nullptr) {
      MsgList_Append(messages, MSGID(guestOS.invalidGuestOSAltName)
                     "The guest operating system alternate name is invalid.");
      return;
   }
   Ops(handle)->SetString(Ops(handle), altName, kGuestOSAltName);
}

void QueryGuestInfo(ZestroOffline *handle, MsgList **, GuestInfoFieldsShared *fields)
{
   ConfigOps *ops = Ops(handle);
   fields->osDetailedData = ops->GetString(ops, nullptr, "guestInfo.detailed.data");
}

}  // namespace

extern "C" void ZestroOfflineRegisterGuestInfo(void)
{
   ZestroOfflineImplGuestInfo.Query = QueryGuestInfo;
}

extern "C" void ZestroOfflineRegisterGuestOS(void)
{
   ZestroOfflineImplGuestOSTable &table = ZestroOfflineImplGuestOS;
   table.Query = QueryGuestOS;
   table.SetAnnotation = SetAnnotation;
   table.SetDisplayName = SetDisplayName;
   table.SetGuestOS = SetGuestOS;
   table.SetGuestOSAltName = SetGuestOSAltName;
}
