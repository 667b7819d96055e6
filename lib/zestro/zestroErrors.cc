/*
 * The standard "msg.zestro.*" errors.  Callers never word these themselves:
 * every back end and every online method reports them through these
 * builders, so one message id always carries one text.
 */
#include "zestro/zestro.h"

#include "msg/msg.h"
#include "vmdb/vmdb.h"

namespace {

const char *NameOrNull(const char *name)
{
   return name != NULL ? name : "<null>";
}

}  // namespace

extern "C" {

void Zestro_ErrorNotImplemented(ZestroResult *result)
{
   Zestro_SetErrorMsg(result, MSGID(zestro.method.send) "Command not implemented.");
}

void Zestro_ErrorDeviceNotAvailable(ZestroResult *result, const char *device)
{
   Zestro_SetErrorMsg(result, MSGID(zestro.deviceNotAvailable) "Device '%s' is not available.",
                      device);
}

void Zestro_ErrorNullClient(ZestroResult *result)
{
   Zestro_SetErrorMsg(result, MSGID(zestro.method.client.null)
                      "The operation requires but did not provide a Zestro handle.");
}

void Zestro_ErrorTransportVmdb(ZestroResult *result, int vmdbCode)
{
   Zestro_SetErrorMsg(result, MSGID(zestro.transport.vmdb) "Transport (VMDB) error %d: %s.",
                      vmdbCode, Vmdb_Err2String(vmdbCode));
}

void Zestro_ErrorNotOnThisPlatform(MsgList **list)
{
   MsgList_Append(list, MSGID(zestro.notOnThisPlatform)
                  "This operation is not supported on this platform.");
}

void Zestro_ErrorNotOnThisHwversion(MsgList **list, const char *feature)
{
   static const char kText[] = MSGID(zestro.notOnThisHwversion)
      "The '%s' feature is not supported on this VM's hardware version.";
   if (list == NULL) {
      Msg_Append(kText, NameOrNull(feature));
      return;
   }
   MsgList_Append(list, kText, NameOrNull(feature));
}

void Zestro_ErrorInvalidDeviceLabel(MsgList **list, const char *label)
{
   MsgList_Append(list, MSGID(zestro.invalidDeviceLabel) "Device label '%s' is invalid.",
                  NameOrNull(label));
}

void Zestro_ErrorAlreadyExists(MsgList **list, const char *device)
{
   MsgList_Append(list, MSGID(zestro.alreadyExists) "Device '%s' already exists.",
                  NameOrNull(device));
}

void Zestro_ErrorInvalidBackingType(MsgList **list, int32_t type, const char *device)
{
   MsgList_Append(list, MSGID(zestro.invalidBackingType) "Backing type of %d is invalid for '%s'.",
                  type, NameOrNull(device));
}

void Zestro_ErrorInvalidBackingPath(MsgList **list)
{
   MsgList_Append(list, MSGID(zestro.invalidBackingPath) "The backing path name is invalid.");
}

void Zestro_ErrorDoesNotExist(MsgList **list, const char *device)
{
   MsgList_Append(list, MSGID(zestro.doesNotExist) "Device '%s' does not exist.",
                  NameOrNull(device));
}

void Zestro_ErrorInvalidPciSlot(MsgList **list, int32_t slot, const char *device)
{
   MsgList_Append(list, MSGID(zestro.invalidPciSlot)
                  "PCI slot number %d is invalid for device '%s'.", slot, NameOrNull(device));
}

void Zestro_ErrorInvalidNumaNode(MsgList **list, int32_t node, const char *device)
{
   MsgList_Append(list, MSGID(zestro.invalidNumaNode) "Numa node %d is invalid for device '%s'.",
                  node, NameOrNull(device));
}

void Zestro_ErrorHotAddAlreadyExists(MsgList **list, const char *device)
{
   MsgList_Append(list, MSGID(zestro.hotAddAlreadyExists)
                  "Cannot hot add '%s' because it already exists.", NameOrNull(device));
}

void Zestro_ErrorHotRemoveDoesNotExist(MsgList **list, const char *device)
{
   MsgList_Append(list, MSGID(zestro.hotRemoveDoesNotExist)
                  "Cannot hot remove '%s' because it does not exist.", NameOrNull(device));
}

void Zestro_ErrorMustNotBeInBatch(MsgList **list)
{
   MsgList_Append(list, MSGID(zestro.mustNotBeInBatch)
                  "This operation must not be performed during a hot plug batch operation.");
}

void Zestro_ErrorHotAddOnly(MsgList **list, const char *device)
{
   MsgList_Append(list, MSGID(zestro.hotAddOnly)
                  "Parameters for device '%s' may not be modified while the virtual machine "
                  "is powered on.",
                  NameOrNull(device));
}

void Zestro_ErrorInvalidMaxDevices(MsgList **list, int32_t count, const char *device)
{
   MsgList_Append(list, MSGID(zestro.invalidMaxDevices)
                  "The maximum number of devices %d is invalid for `%s`.", count,
                  NameOrNull(device));
}

void Zestro_ErrorOperationCancelled(MsgList **list)
{
   MsgList_Append(list, MSGID(zestro.operationCancelled) "The operation was cancelled by the user.");
}

void Zestro_ErrorInvalidArgument(MsgList **list)
{
   MsgList_Append(list, MSGID(zestro.invalidArgument)
                  "The operation failed due to invalid arguments.");
}

void Zestro_ErrorInvalidVMState(MsgList **list)
{
   MsgList_Append(list, MSGID(zestro.invalidVMState) "Invalid virtual machine state.");
}

}  // extern "C"
