/*
 * The power state of a powered-off or suspended VM: the configured power
 * type of each operation, the reboot and clean-shutdown settings, and the
 * one power operation there is without a VM process, powering a suspended
 * VM off by discarding its saved state.  Every other power operation needs
 * the running VM.
 */
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "snapshot/snapshot.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"

namespace {

const int32_t kPowerTypeHard = 0;
const int32_t kPowerTypeSoft = 1;
const int32_t kPowerTypeDefault = 2;
const int32_t kOperationHard = 2;
const int32_t kPowerStateOff = 0;
const int32_t kPowerStateSuspended = 1;

/* First row: what an absent key means to the configuration. */
const ZestroEnumName kPowerTypes[] = {
   {"default", kPowerTypeDefault}, {"hard", kPowerTypeHard}, {"soft", kPowerTypeSoft},
   {nullptr, -1},
};

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

/* "powerType.<key>" := the value's name, removed for "soft".  A value
 * without a name (the entry point refuses those, a mockup handle does not)
 * is refused here too, so that nothing is written for it. */
void SetPowerType(ZestroOffline *handle, MsgList **messages, const char *key, const char *input,
                  int32_t value)
{
   const ZestroEnumName *row = Zestro_EnumFromValue(value, kPowerTypes);
   if (row == nullptr) {
      MsgList_Append(messages, MSGID(zestro.input.enum.range)
                     "Enumerated input '%s' (%d) is not within range 0-%d.", input, value, 2);
      return;
   }
   ConfigOps_SetStringOrRemove(Ops(handle), "powerType", key, "soft", row->name);
}

void SetPowerTypeForPowerOff(ZestroOffline *h, MsgList **m, int32_t powerOff)
{
   SetPowerType(h, m, "powerOff", "powerOff", powerOff);
}

void SetPowerTypeForPowerOn(ZestroOffline *h, MsgList **m, int32_t powerOn)
{
   SetPowerType(h, m, "powerOn", "powerOn", powerOn);
}

void SetPowerTypeForReset(ZestroOffline *h, MsgList **m, int32_t reset)
{
   SetPowerType(h, m, "reset", "reset", reset);
}

void SetPowerTypeForSuspend(ZestroOffline *h, MsgList **m, int32_t suspend)
{
   SetPowerType(h, m, "suspend", "suspend", suspend);
}

void PowerTypePurge(ZestroOffline *h, MsgList **)
{
   ConfigOps_RemoveGroup(Ops(h), "powerType");
}

void SetRebootPowerOff(ZestroOffline *h, MsgList **, bool powerOff)
{
   ConfigOps *ops = Ops(h);
   ops->SetBool(ops, powerOff, "tqx.reboot.powerOff");
}

void OverrideCleanShutdown(ZestroOffline *h, MsgList **)
{
   ConfigOps *ops = Ops(h);
   ops->SetBool(ops, true, "cleanShutdown");
   ops->SetBool(ops, true, "cleanShutdown.overriden");
}

void InitiatePowerOff(ZestroOffline *handle, MsgList **messages, int32_t opType, bool forRevert,
                      int32_t snapshotUid)
{
   static const char fn[] = "PowerStateInitiatePowerOff";
   (void)forRevert;
   (void)snapshotUid;
   ConfigOps *ops = Ops(handle);
   char *state = ops->GetString(ops, nullptr, "checkpoint.vmState");
   bool suspended = state != nullptr && state[0] != '\0';
   free(state);
   if (!suspended) {
      MsgList_AppendStr(messages, MSGID(suspend.powerOff.alreadyPoweredOff)
                        "Power-off operation is not possible for a virtual machine that is "
                        "already powered off.");
      return;
   }
   if (opType != kOperationHard) {
      MsgList_AppendStr(messages, MSGID(suspend.poweroff.softNotSupported)
                        "Soft power operations are not supported for a suspended virtual "
                        "machine.");
      return;
   }
   SnapshotError err = SnapshotPowerOffAction(handle->path,
                                              ZestroOffline_GetKeyLocatorState(handle),
                                              nullptr, 0);
   if (err.code != SNAPSHOT_SUCCESS) {
      MsgList_Append(messages, MSGID(suspend.poweroff.fail)
                     "The suspended virtual machine cannot be powered off: %s.",
                     Snapshot_ErrToMsg(err));
   }
   MsgList *reload = nullptr;
   if (!ZestroOfflineReload(handle, &reload)) {
      char *text = MsgList_ToString(reload);
      Warning("%s: Failed to reload: %s\n", fn, text != nullptr ? text : "");
      free(text);
      MsgList_AppendMsgList(messages, reload);
   } else {
      MsgList_Free(reload);
   }
   ZestroOfflineNotifyChange(handle);
}

/* A text not in the table, and "default", read as soft: only the VM knows
 * what its default is. */
int32_t ReadPowerType(ConfigOps *view, const char *key)
{
   char *text = view->GetString(view, "soft", key);
   const ZestroEnumName *row = Zestro_EnumFromName(text, kPowerTypes);
   free(text);
   if (row == nullptr || row->value == kPowerTypeDefault) {
      return kPowerTypeSoft;
   }
   return row->value;
}

void Query(ZestroOffline *handle, MsgList **, PowerStateFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   ConfigOps *view = ConfigOps_CreatePrefixed(ops, "powerType.");
   f->powerTypeForPowerOff = ReadPowerType(view, "powerOff");
   f->powerTypeForPowerOn = ReadPowerType(view, "powerOn");
   f->powerTypeForSuspend = ReadPowerType(view, "suspend");
   f->powerTypeForReset = ReadPowerType(view, "reset");
   ConfigOps_Free(view);
   char *saved = ZestroOfflineFindSuspendState(handle, ops);
   if (saved != nullptr) {
      f->powerState = kPowerStateSuspended;
      f->suspendedMemXfer = ops->GetBool(ops, false, "checkpoint.vmState.memXfer");
   } else {
      f->powerState = kPowerStateOff;
      f->suspendedMemXfer = false;
   }
   free(saved);
   f->isSoftReset = false;
   f->rebootPowerOff = false;
   f->rebootPowerOffTriggered = false;
   f->isGuestRebooted = false;
   f->powerOnTimeStamp = -1;
   f->cleanShutdown = ops->GetBool(ops, true, "cleanShutdown");
   f->softPowerOff = ops->GetBool(ops, false, "softPowerOff");
}

}  // namespace

extern "C" void ZestroOfflineRegisterPowerState(void)
{
   ZestroOfflineImplPowerState.Query = Query;
   ZestroOfflineImplPowerState.InitiatePowerOff = InitiatePowerOff;
   ZestroOfflineImplPowerState.OverrideCleanShutdown = OverrideCleanShutdown;
   ZestroOfflineImplPowerState.PowerTypePurge = PowerTypePurge;
   ZestroOfflineImplPowerState.SetPowerTypeForPowerOff = SetPowerTypeForPowerOff;
   ZestroOfflineImplPowerState.SetPowerTypeForPowerOn = SetPowerTypeForPowerOn;
   ZestroOfflineImplPowerState.SetPowerTypeForReset = SetPowerTypeForReset;
   ZestroOfflineImplPowerState.SetPowerTypeForSuspend = SetPowerTypeForSuspend;
   ZestroOfflineImplPowerState.SetRebootPowerOff = SetRebootPowerOff;
}
