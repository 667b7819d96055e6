/*
 * The mockup client: an online handle that simulates a running VM over the
 * VM's offline handle.  Its methods run the offline implementation of the
 * same name (the mockup tables copy them by name) and, in a few slots, the
 * simulations below; its state lives in the configuration as the keys
 * "zestro.mockup.*" and "<label>.mockupConnectionStatus", written back by
 * the mockup road after a slot that left no message.
 *
 * Invariants: every simulation runs under the offline handle's lock (the
 * mockup road takes it); the tables are filled once per process before the
 * first mockup handle is returned and only read afterwards.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/configOps.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "guestOS/guestOS.h"
#include "log/log.h"
#include "system/hostinfo.h"
#include "core/safeAlloc.h"
#include "snapshot/snapshot.h"
#include "dictionary/dictionary.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineFirmware.h"
#include "zestroOnline/zestroOnlineGuestMockup.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineMethod.h"
#include "zestroOnline/zestroOnlineMockup.h"
#include "zestroOnline/zestroOnlineMockupTables.h"

namespace {

// The values stored here are the ones written below: 0 by a power-off, 1 by a suspend, 2 by a
// power-on. A stored 2 is not enough to count as running; ZestroMockupConfigPowerState also
// compares the host name key.
const char kPowerStateKey[] = "zestro.mockup.powerState";
// Has two readers: ZestroMockupConfigPowerState takes it as the host that powered the VM on, and
// the GuestInfo query reports it as the guest's DNS name.
const char kHostNameKey[] = "zestro.mockup.hostName";
// Holds 0 or is unset while no hot-plug batch is open, and 1 while one is.
const char kBatchKey[] = "zestro.mockup.batchID";
const char kAlreadyOn[] =
   "@&!*@*@(msg.bootstrap.alreadyon)The virtual machine is already running.";
const char kNotOn[] = "@&!*@*@(msg.bootstrap.notOn)The virtual machine is not running.";

/* This host's name, looked up once per process (thread-safe). */
const std::string &ThisHost()
{
   // The lambda runs at the first call and its result is kept, so a host renamed while the process
   // lives still counts under its earlier name. A failed lookup is kept as an empty name.
   static const std::string name = [] {
      char *host = Hostinfo_HostName();
      std::string copy = host != nullptr ? host : "";
      free(host);
      return copy;
   }();
   return name;
}

// A family of devices whose labels follow from a number alone, with the two codes that go into
// "<label>.mockupConnectionStatus". Disks are not in this scheme; their labels come from the
// offline disk query.
struct DeviceKind {
   const char *format;
   unsigned count;       /* 0: the format is the one label */
   // The disconnected code depends on the family: ethernet stores 3 where the others store 2, so
   // callers must take the code from here and not write a literal.
   int32_t connected, disconnected;
};

const DeviceKind kFloppy = {"floppy%u", 4, 1, 2};
const DeviceKind kSerial = {"serial%u", 32, 1, 2};
const DeviceKind kParallel = {"parallel%u", 3, 1, 2};
const DeviceKind kEthernet = {"ethernet%u", 10, 1, 3};
const DeviceKind kSound = {"sound", 0, 1, 2};
const DeviceKind *const kKinds[] = {&kFloppy, &kSerial, &kParallel, &kEthernet, &kSound};

// Index 3 of kEthernet gives "ethernet3". The format of kSound has no conversion, so the index is
// ignored there and the label is "sound".
std::string Label(const DeviceKind &kind, unsigned index)
{
   char label[32];
   snprintf(label, sizeof label, kind.format, index);
   return label;
}

// The second argument is the answer for an unset key. It is true for "floppy0" alone, so a
// configuration that doesn't mention floppy0 has one, while an unmentioned "floppy1" or
// "ethernet0" is absent.
bool Present(ConfigOps *ops, const std::string &label)
{
   return ops->GetBool(ops, label == "floppy0", (label + ".present").c_str());
}

void ForEachLabel(const DeviceKind &kind, void (*fn)(ConfigOps *, const DeviceKind &,
                                                     const std::string &, bool),
                  ConfigOps *ops, bool resuming)
{
   // A count of 0 still means one pass, as the format itself is then the label; looping on the raw
   // count would skip the sound device.
   unsigned count = kind.count == 0 ? 1 : kind.count;
   for (unsigned i = 0; i < count; i++) {
      fn(ops, kind, Label(kind, i), resuming);
   }
}

// Gives a present device its first simulated status. For example, ethernet1 with startConnected
// FALSE gets 3 and without that key gets 1; an absent device gets no key.
void ConnectAtPowerOn(ConfigOps *ops, const DeviceKind &kind, const std::string &label,
                      bool resuming)
{
   if (!Present(ops, label)) {
      return;
   }
   std::string key = label + ".mockupConnectionStatus";
   // A resumed VM keeps the connections it had when suspended. Without this test, a device
   // disconnected by hand would come back connected after a suspend and resume.
   if (resuming && !ops->IsUnset(ops, key.c_str())) {
      return;
   }
   bool start = ops->GetBool(ops, true, (label + ".startConnected").c_str());
   ops->SetInt(ops, start ? kind.connected : kind.disconnected, key.c_str());
}

/* The configuration's path; empty for none. */
std::string ConfigPath(ZestroOffline *offline)
{
   // The path comes back as an allocated string that is released here, so callers handle a
   // std::string and have nothing to free.
   char *path = ZestroOffline_GetTqxPath(offline);
   std::string out = path != nullptr ? path : "";
   free(path);
   return out;
}

/* A side file of the VM beside its configuration (or in its working
 * directory): the configuration's base name with ext. */
std::string SideFile(ZestroOffline *offline, const char *ext)
{
   // With the configuration "/vms/a/box.cfg" and ext ".vswp" the result is "/vms/a/box.vswp"; with
   // a working directory "/scratch" it is "/scratch/box.vswp".
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   std::string path = ConfigPath(offline);
   std::string dir, base = path;
   size_t slash = path.rfind('/');
   if (slash != std::string::npos) {
      dir = path.substr(0, slash);
      base = path.substr(slash + 1);
   }
   // The dot is looked for in the base name, after the directory was split off, so a dot in a
   // folder name such as "/vms/a.b/box" does not cut the path.
   size_t dot = base.rfind('.');
   if (dot != std::string::npos) {
      base.resize(dot);
   }
   char *work = ZestroOfflineGetWorkingDir(ops);
   // A missing or empty working directory and "." each mean the configuration's own folder, so dir
   // keeps what was cut from the path.
   if (work != nullptr && strcmp(work, ".") != 0 && work[0] != '\0') {
      dir = work;
   }
   free(work);
   return dir.empty() ? base + ext : dir + "/" + base + ext;
}

/* An empty file; FALSE with errno's text in *why. */
bool CreateEmpty(const std::string &path, std::string *why)
{
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   // An existing file of that name is truncated, so a file left over from an earlier run does not
   // make the creation fail.
   FileIOResult r = FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_WRITE,
                                FILEIO_ACTION_CREATE_OR_TRUNCATE);
   if (r != FILEIO_SUCCESS) {
      // The reason is optional: a power-on passes null and goes on without the file, a suspend
      // needs the text for its message.
      if (why != nullptr) {
         *why = FileIO_MsgError(r);
      }
      return false;
   }
   FileIO_Close(&fd);
   return true;
}

// Does for CD-ROM and SCSI passthrough devices what ConnectAtPowerOn does for the numbered
// families. Their labels are not known beforehand, so the offline disk query is run to list them.
void DiskConnectionsAtPowerOn(ZestroOffline *offline, bool resuming)
{
   if (ZestroOfflineImplDisk.Query == nullptr) {
      return;
   }
   auto *disks = static_cast<DiskFieldsShared *>(Util_SafeCalloc(1, sizeof(DiskFieldsShared)));
   // Set before the query, so the record can be given to ZestroFields_Free at the end whether the
   // query succeeded or not.
   disks->destroy = ZestroOfflineDestroyDiskFieldsShared;
   MsgList *msgs = nullptr;
   ZestroOfflineImplDisk.Query(offline, &msgs, disks);
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   // A query that left messages gives no statuses, and its messages are dropped below: a power-on
   // does not fail for the sake of the simulated connections.
   if (msgs == nullptr) {
      auto set = [&](const char *label, bool startConnected) {
         if (label == nullptr) {
            return;
         }
         std::string key = std::string(label) + ".mockupConnectionStatus";
         // The same rule as in ConnectAtPowerOn: a resume leaves a status that is already
         // recorded.
         if (resuming && !ops->IsUnset(ops, key.c_str())) {
            return;
         }
         ops->SetInt(ops, startConnected ? 1 : 2, key.c_str());
      };
      for (uint64_t i = 0; i < disks->perCdromCount; i++) {
         set(disks->perCdrom[i].label, disks->perCdrom[i].startConnected);
      }
      for (uint64_t i = 0; i < disks->perScsipassthruCount; i++) {
         set(disks->perScsipassthru[i].label, disks->perScsipassthru[i].startConnected);
      }
   }
   MsgList_Free(msgs);
   ZestroFields_Free(disks);
}

/* ---- The slots ---- */

void PowerOnSlot(ZestroOffline *offline, ZestroCallback, void *, MsgList **messages, bool, bool)
{
   ZestroOnlineMockupPowerOn(offline, messages);
}

void MigrateSlot(ZestroOffline *offline, ZestroCallback, void *, MsgList **messages,
                 const char *, ZestroBlob)
{
   // No state is received from a source; the target of a migration simply becomes a VM that is
   // powered on here, with the same refusal if it already runs.
   ZestroOnlineMockupPowerOn(offline, messages);
}

void KillSlot(ZestroOffline *offline, MsgList **messages)
{
   // Passing false leaves "cleanShutdown" at the FALSE that the power-on wrote, so a killed VM can
   // be told from one that was powered off.
   ZestroOnlineMockupPowerOff(offline, messages, false);
}

void SetVolatileEntrySlot(ZestroOffline *offline, MsgList **messages, const char *name,
                          const char *value)
{
   // The simulation has no separate volatile store: the entry goes through SetEntry of the
   // mockup's own table. With no such slot the call does nothing and leaves no message.
   if (ZestroOnlineMockupConfigParams.SetEntry != nullptr) {
      ZestroOnlineMockupConfigParams.SetEntry(offline, messages, name, value);
   }
}

void MigrateSourceSlot(ZestroOffline *offline, ZestroCallback, void *, MsgList **, int64_t,
                       int32_t)
{
   // No data is sent. The one effect on the source is that its offline handle becomes read-only.
   ZestroOffline_SetReadOnly(offline);
}

// Does nothing and leaves no message, so preparing a source succeeds with no effect.
void PrepareSourceSlot(ZestroOffline *, MsgList **, const char *, ZestroBlob)
{
}

void BeginBatchSlot(ZestroOffline *offline, MsgList **messages, int32_t)
{
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   // One batch at a time: a second start before the end gets the message and leaves the open batch
   // as it is.
   if (ops->GetInt64(ops, 0, kBatchKey) != 0) {
      MsgList_Append(messages, MSGID(batchID.active) "Unable to start a new hot-plug batch; "
                                                     "another batch is already active.");
      return;
   }
   // The open batch has the ID 1, which HotPlugManagerQuery then reports as batchID.
   ops->SetInt64(ops, 1, kBatchKey);
}

void EndBatchSlot(ZestroOffline *offline, ZestroCallback, void *, MsgList **messages, int64_t,
                  bool)
{
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   // Ending twice, or ending with no start before, finds 0 here and is refused.
   if (ops->GetInt64(ops, 0, kBatchKey) == 0) {
      MsgList_Append(messages, MSGID(batchID.invalid) "Hot-plug batch identifier is invalid.");
      return;
   }
   ops->SetInt64(ops, 0, kBatchKey);
}

void PowerOffSlot(ZestroOffline *offline, MsgList **messages, int32_t, bool, int32_t)
{
   ZestroOnlineMockupPowerOff(offline, messages, true);
}

void ResetSlot(ZestroOffline *offline, MsgList **messages, int32_t)
{
   // A reset is a clean power-off followed by a power-on, so the swap file is deleted and made
   // anew and the device connections go back to their start values.
   ZestroOnlineMockupPowerOff(offline, messages, true);
   // The message list is the only sign of failure. A VM that is not running leaves a message in
   // the power-off and is therefore not started; the caller must come in with an empty list, or
   // the second half is skipped.
   if (*messages == nullptr) {
      ZestroOnlineMockupPowerOn(offline, messages);
   }
}

void SuspendSlot(ZestroOffline *offline, MsgList **messages, int32_t)
{
   ZestroOnlineMockupSuspend(offline, messages);
}

void SuspendMemXferSlot(ZestroOffline *offline, MsgList **messages)
{
   ZestroOnlineMockupSuspend(offline, messages);
   // The two extra keys are written after a successful suspend only, on top of the
   // "checkpoint.vmState" that the suspend stored.
   if (*messages == nullptr) {
      ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
      ops->SetBool(ops, true, "checkpoint.vmState.memXfer");
      ops->SetBool(ops, false, "cleanShutdown");
   }
}

// Shared by the slots of the DeviceKind families. Operation 0 connects and any other value
// disconnects: operation 1 on "ethernet0" stores 3, on "serial0" it stores 2.
void ConnectionControl(ZestroOffline *offline, MsgList **messages, const DeviceKind &kind,
                       const char *label, int32_t operation)
{
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   // A null label becomes an empty name, as a std::string must not be built from a null pointer.
   std::string name = label != nullptr ? label : "";
   if (!Present(ops, name)) {
      Zestro_ErrorDoesNotExist(messages, label);
      return;
   }
   ops->SetInt(ops, operation == 0 ? kind.connected : kind.disconnected,
               (name + ".mockupConnectionStatus").c_str());
}

/* ---- Query overrides ---- */

template <typename Record>
Record *NewRecord(const ZestroOnlineObject *object)
{
   // The record starts zeroed, so fields that neither the offline query nor an override fills read
   // as 0 or null. The destroy function from the layout lets ZestroFields_Free release it later.
   auto *record = static_cast<Record *>(Util_SafeCalloc(1, sizeof(Record)));
   record->destroy = object->layout->destroy;
   return record;
}

/* The offline query of object into a new client record, then adjust under
 * the offline handle's lock; a registration (out NULL) never completes. */
template <typename Record, typename Adjust>
void QueryWith(ZestroOnline *handle, ZestroCallback callback, void *clientData, Record **out,
               const char *name, bool offlineFirst, Adjust adjust)
{
   if (out == nullptr) {
      return;
   }
   const ZestroOnlineObject *object = ZestroOnlineLookupObject(name);
   ZestroOffline *offline = ZestroOnlineGetOffline(handle);
   ZestroResult result;
   Zestro_InitResult(&result);
   Record *record = NewRecord<Record>(object);
   // Held over both the offline query and adjust, so the two see the same configuration. It is
   // released before the callback, which may then call back into the handle.
   ZestroOfflineLock(offline);
   /* An override answers also for an object without an offline query. */
   if (offlineFirst && object->offlineQuery(nullptr, nullptr, nullptr)) {
      // Reached when the call with three null arguments answered true; that call is a probe for
      // whether the object has an offline query and fills no record.
      object->offlineQuery(offline, &result.msgList, record);
   }
   // An override is applied to a complete record only. After a failed offline query the record may
   // be half filled and is freed below.
   if (result.msgList == nullptr) {
      adjust(ZestroOfflineGetConfigOps(offline), record);
   }
   ZestroOfflineUnlock(offline);
   // On failure *out is left untouched; on success the caller owns the record. Either way this is
   // settled before the callback, so the callback may already read *out.
   if (result.msgList != nullptr) {
      Zestro_NormalizeError(&result);
      ZestroFields_Free(record);
   } else {
      *out = record;
   }
   if (callback != nullptr) {
      callback(clientData, &result);
   }
   // The result and its messages end here, so a callback that needs them later must copy them.
   Zestro_ClearResult(&result);
}

void BootstrapQuery(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                    ZestroClientFieldsBootstrap **out)
{
   QueryWith(handle, callback, clientData, out, "Bootstrap", true,
             [handle](ConfigOps *, ZestroClientFieldsBootstrap *r) {
                r->tqxState = 2;
                // There is no process, so a number is made from the handle's address. The mask
                // keeps the low 31 bits and so the value is never negative: a handle at
                // 0x55d0c0a81230 gives 0x40a81230.
                r->pid = (int32_t)((uintptr_t)handle & 0x7fffffff);
             });
}

void PowerStateQuery(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                     ZestroClientFieldsPowerState **out)
{
   QueryWith(handle, callback, clientData, out, "PowerState", true,
             [](ConfigOps *ops, ZestroClientFieldsPowerState *r) {
                // Taken from the configuration with the host check, unlike Running, which reads
                // the state held by the offline handle. After ZestroMockupDisconnect the two can
                // differ: the handle says 0 while the configuration still says 2.
                r->powerState = ZestroMockupConfigPowerState(ops);
             });
}

void HotPlugManagerQuery(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                         ZestroClientFieldsHotPlugManager **out)
{
   // The false skips the offline query, so the fields other than batchID stay zero.
   QueryWith(handle, callback, clientData, out, "HotPlugManager", false,
             [](ConfigOps *ops, ZestroClientFieldsHotPlugManager *r) {
                r->batchID = ops->GetInt64(ops, 0, kBatchKey);
             });
}



void MiscOptsQuery(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                   ZestroClientFieldsMiscOpts **out)
{
   QueryWith(handle, callback, clientData, out, "MiscOpts", true,
             [](ConfigOps *ops, ZestroClientFieldsMiscOpts *r) {
                // The offline query may already have put a string here; it is released before the
                // pointer is replaced, or it would leak.
                free(r->swapFilePath);
                r->swapFilePath = ops->GetString(ops, nullptr, "sched.swap.derivedName");
             });
}

/* Running: the simulated VM is powered on (mockupState 2). */
bool Running(ZestroOnline *handle)
{
   // Takes the offline handle's lock for a moment. The queries below call it before QueryWith and
   // capture the answer, so it is not called while QueryWith holds that lock.
   return ZestroMockupGetPowerState(handle) == 2;
}

// A device with no recorded status, or one without a label, reports 0.
int32_t ConnectionStatus(ConfigOps *ops, const char *label)
{
   if (label == nullptr) {
      return 0;
   }
   return ops->GetInt(ops, 0, (std::string(label) + ".mockupConnectionStatus").c_str());
}

/* The offline query, then each device's simulated connection status while
 * the VM runs. */
template <typename Record, typename Info>
void DevicesQuery(ZestroOnline *handle, ZestroCallback callback, void *clientData, Record **out,
                  const char *name, Info *Record::*devices, uint64_t Record::*count)
{
   // The member pointers name the array and its count within the record, so one body serves record
   // types whose fields have different names.
   bool running = Running(handle);
   QueryWith(handle, callback, clientData, out, name, true, [&](ConfigOps *ops, Record *r) {
      // For a VM that is not running the loop makes no pass and the values of the offline query
      // stand.
      for (uint64_t i = 0; running && i < r->*count; i++) {
         Info &info = (r->*devices)[i];
         info.connectionStatus = ConnectionStatus(ops, info.label);
      }
   });
}

void EthernetQuery(ZestroOnline *h, ZestroCallback cb, void *cd, ZestroClientFieldsEthernet **out)
{
   DevicesQuery(h, cb, cd, out, "Ethernet", &ZestroClientFieldsEthernet::perDevice,
                &ZestroClientFieldsEthernet::perDeviceCount);
}

void SerialQuery(ZestroOnline *h, ZestroCallback cb, void *cd, ZestroClientFieldsSerial **out)
{
   DevicesQuery(h, cb, cd, out, "Serial", &ZestroClientFieldsSerial::perDevice,
                &ZestroClientFieldsSerial::perDeviceCount);
}

void ParallelQuery(ZestroOnline *h, ZestroCallback cb, void *cd, ZestroClientFieldsParallel **out)
{
   DevicesQuery(h, cb, cd, out, "Parallel", &ZestroClientFieldsParallel::perDevice,
                &ZestroClientFieldsParallel::perDeviceCount);
}

void FloppyQuery(ZestroOnline *h, ZestroCallback cb, void *cd, ZestroClientFieldsFloppy **out)
{
   DevicesQuery(h, cb, cd, out, "Floppy", &ZestroClientFieldsFloppy::perDevice,
                &ZestroClientFieldsFloppy::perDeviceCount);
}

void DiskQuery(ZestroOnline *h, ZestroCallback cb, void *cd, ZestroClientFieldsDisk **out)
{
   // The disk record has no perDevice array; its CD-ROM entries take that role here.
   DevicesQuery(h, cb, cd, out, "Disk", &ZestroClientFieldsDisk::perCdrom,
                &ZestroClientFieldsDisk::perCdromCount);
}

void AudioQuery(ZestroOnline *h, ZestroCallback cb, void *cd, ZestroClientFieldsAudio **out)
{
   // The audio record describes a single device, so there is no array to walk and the label is
   // fixed, the same one that kSound yields.
   bool running = Running(h);
   QueryWith(h, cb, cd, out, "Audio", true, [&](ConfigOps *ops, ZestroClientFieldsAudio *r) {
      if (running) {
         r->connectionStatus = ConnectionStatus(ops, "sound");
      }
   });
}

const char kPlaceholderAddress[] = "192.0.2.10";   // a documentation address
// The top-level domain "invalid" is reserved, so this name cannot belong to a real machine.
const char kPlaceholderHost[] = "mockup-guest.invalid";


void ToolsQuery(ZestroOnline *h, ZestroCallback cb, void *cd, ZestroClientFieldsTools **out)
{
   bool running = Running(h);
   QueryWith(h, cb, cd, out, "Tools", true, [&](ConfigOps *ops, ZestroClientFieldsTools *r) {
      // The tools cannot run in a VM that is off, whatever the toolsInstalled key says. The fixed
      // values replace those of the offline query, and the list of applications is not touched on
      // this path.
      if (!running) {
         r->running = false;
         r->runningStatus = 0;
         r->version = -1;
         r->versionStatus = 9;
         r->stateChangeSupported = false;
         return;
      }
      // The remaining fields follow from this key. After InitiateInstallSlot a running VM reports
      // running true, version 7201, runningStatus 1 and versionStatus 3; without an install it
      // reports false, -1, 0 and 7.
      r->running = ops->GetBool(ops, false, "zestro.mockup.toolsInstalled");
      r->version = ops->GetInt(ops, -1, "zestro.mockup.toolsVersion");
      r->runningStatus = r->running ? 1 : 0;
      r->versionStatus = r->running ? 3 : 7;
      r->stateChangeSupported = r->running;
      // The offline query may have filled the list. The names are freed first, then the array, and
      // pointer and count are reset together so that the early return leaves a consistent empty
      // list.
      for (uint64_t i = 0; i < r->toolsAppsCount; i++) {
         free(r->toolsApps[i].name);
      }
      free(r->toolsApps);
      r->toolsApps = nullptr;
      r->toolsAppsCount = 0;
      if (!r->running) {
         return;   // no tools, no applications
      }
      r->toolsApps = static_cast<Tools_ToolsAppInfo *>(Util_SafeCalloc(2, sizeof(Tools_ToolsAppInfo)));
      // The names are allocated copies, as the loop above and the record's owner release them with
      // free; a literal must not be stored here.
      r->toolsApps[0].name = Util_SafeStrdup("daemon");
      r->toolsApps[0].status = 1;
      r->toolsApps[1].name = Util_SafeStrdup("userProc");
      r->toolsApps[1].status = 1;
      r->toolsAppsCount = 2;
   });
}

void ToolsInstallManagerQuery(ZestroOnline *h, ZestroCallback cb, void *cd,
                              ZestroClientFieldsToolsInstallManager **out)
{
   bool running = Running(h);
   QueryWith(h, cb, cd, out, "ToolsInstallManager", false,
             [&](ConfigOps *ops, ZestroClientFieldsToolsInstallManager *r) {
                bool installed = ops->GetBool(ops, false, "zestro.mockup.toolsInstalled");
                // Both conditions are needed: the key outlives a power-off, so a VM that is off
                // with tools installed reports no installation and an empty manifest.
                r->initiated = running && installed;
                if (r->initiated) {
                   static const char kData[] = "monolithic.version=\"7.1.1\"";
                   r->manifest.toolsStatus = 3;
                   r->manifest.onInstall = true;
                   r->manifest.dataBuffer = Util_SafeStrdup(kData);
                   // The length without the terminating zero, 26 for this text, although the copy
                   // in dataBuffer has the zero as well.
                   r->manifest.dataSize = (int32_t)strlen(kData);
                }
             });
}

void InitiateInstallSlot(ZestroOffline *offline, MsgList **, bool, const char *, int32_t,
                         const char *)
{
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   // The installation is complete at once: the next ToolsQuery on a running VM finds these two
   // keys. The arguments of the call have no effect.
   ops->SetBool(ops, true, "zestro.mockup.toolsInstalled");
   ops->SetInt(ops, 7201, "zestro.mockup.toolsVersion");
}

void AddMask(ZestroClientFieldsFeatureCompat *r, const char *name, const char *value)
{
   // Grows the array by one entry per call. With masksCount 2 there is room for 3, the new entry
   // goes to index 2 and the count is raised last. Name and value are copied so that the record
   // owns them.
   r->masks = static_cast<FeatureCompat_FeatureCompatMask *>(
      Util_SafeRealloc(r->masks, (r->masksCount + 1) * sizeof *r->masks));
   r->masks[r->masksCount].name = Util_SafeStrdup(name);
   r->masks[r->masksCount].value = Util_SafeStrdup(value);
   r->masksCount++;
}

/* The offline masks, then what a simulated running VM adds: long mode for a
 * 64-bit guest, and LAHF/SAHF in long mode always. */
void FeatureCompatQuery(ZestroOnline *h, ZestroCallback cb, void *cd,
                        ZestroClientFieldsFeatureCompat **out)
{
   QueryWith(h, cb, cd, out, "FeatureCompat", true,
             [](ConfigOps *ops, ZestroClientFieldsFeatureCompat *r) {
                GuestOSType guest = ZestroOfflineGuestId(ops);
                // The unknown guest is ruled out before its type is used. A 64-bit guest ends up
                // with two added masks, any other guest with one.
                if (guest != GUEST_OS_UNKNOWN && GuestOS_IsLongModeGuest(guest)) {
                   AddMask(r, "cpuid.lm", "Bool:Min:1");
                }
                AddMask(r, "cpuid.lahf64", "Bool:Min:1");
             });
}

const char kTakeError[] =
   MSGID(snapshot.zestro.take.error) "An error occurred while taking a snapshot: %s.";

/* The uid of the snapshot the offline model took last through this handle;
 * 0 when it cannot say. */
int32_t LastSnapshotUid(ZestroOffline *offline, MsgList **messages)
{
   const ZestroOnlineObject *object = ZestroOnlineLookupObject("Snapshot");
   if (object == nullptr || !object->offlineQuery(nullptr, nullptr, nullptr)) {
      return 0;
   }
   auto *record = NewRecord<ZestroClientFieldsSnapshot>(object);
   // Messages of the query go to the caller's list, and the uid is returned regardless; the caller
   // must look at the list before using it.
   object->offlineQuery(offline, messages, record);
   int32_t uid = record->lastUID;
   ZestroFields_Free(record);
   return uid;
}

/* Marks the snapshot of uid in the VM's snapshot database as taken powered on. */
void MarkPoweredOn(ZestroOffline *offline, int32_t uid, MsgList **messages)
{
   std::string path = ConfigPath(offline);
   // The extension is cut only if no slash follows the dot: "/vms/a/box.cfg" becomes
   // "/vms/a/box.tqsd", while "/vms/a.b/box" keeps its folder and becomes "/vms/a.b/box.tqsd".
   size_t dot = path.rfind('.');
   if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
      path.resize(dot);
   }
   path += ".tqsd";
   Dictionary *db = Dictionary_Create();
   MsgList *why = nullptr;
   if (!Dictionary_Load(db, path.c_str(), &why)) {
      MsgList_Append(messages, kTakeError, "the snapshot database could not be read");
      // The general message comes first and the reason given by the load follows it. The database
      // is not written after a failed load, which would replace its contents.
      MsgList_AppendMsgList(messages, why);
      Dictionary_Free(db);
      return;
   }
   MsgList_Free(why);
   int32_t count = Dictionary_GetInt(db, 0, "snapshot.numSnapshots");
   for (int32_t i = 0; i < count; i++) {
      // The position in the database and the uid are separate numbers, so the entry is found by
      // comparing uids and not by using the uid as an index.
      if (Dictionary_GetInt(db, 0, "snapshot%d.uid", i) == uid) {
         Dictionary_SetInt(db, 1, "snapshot%d.type", i);
         break;
      }
   }
   if (!Dictionary_Write(db, path.c_str())) {
      MsgList_Append(messages, kTakeError, "the snapshot database could not be written");
   }
   Dictionary_Free(db);
}

/* A snapshot of the simulated VM: taken as of a powered-off VM by the
 * offline model, then marked as one with memory when that was asked. */
void TakeSlot(ZestroOffline *offline, ZestroCallback callback, void *clientData,
              MsgList **messages, const char *displayName, const char *description,
              int32_t clientFlags, int32_t nsType, bool saveDeviceState, bool lazy,
              ZestroBlob quiesceData)
{
   bool quiesce = quiesceData.length != 0;
   // Saving device state or a lazy snapshot excludes quiescing. The refusal comes before the power
   // state is touched, so nothing needs restoring here.
   if ((saveDeviceState || lazy) && quiesce) {
      MsgList_Append(messages, kTakeError, Snapshot_ErrToMsg(SnapshotError{SNAPSHOT_INVAL, 0}));
      return;
   }
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   // The raw key, without the host check, because it has to be put back exactly as found.
   int32_t before = ops->GetInt(ops, 0, kPowerStateKey);
   ops->SetInt(ops, 0, kPowerStateKey);
   // The state 0 must reach the file before the take, since the take reloads the configuration.
   // For a running VM the key goes 2, 0 for the length of the take, then 2 again.
   bool written = ZestroOfflineWrite(offline, messages);
   if (written) {
      auto take = ZestroOfflineImplSnapshot.Take;
      if (take == nullptr) {
         MsgList_AppendStr(messages, MSGID(zestro.method.send) "Command not implemented.");
      } else {
         // A list of its own, so that messages already in the caller's list are not mistaken for a
         // failure of this take.
         MsgList *taken = nullptr;
         /* A lazy snapshot is one with memory here: the offline model takes
          * neither, the simulated VM marks it taken powered on. */
         take(offline, callback, clientData, &taken, displayName, description, clientFlags,
              nsType, false, false, quiesceData);
         // Read before the list is handed to MsgList_AppendMsgList, after which taken should no
         // longer be relied on.
         bool ok = taken == nullptr;
         MsgList_AppendMsgList(messages, taken);
         if (ok && (saveDeviceState || lazy)) {
            ZestroMockupMarkTakenPoweredOn(offline, messages);
         }
      }
   }
   ops = ZestroOfflineGetConfigOps(offline);   // a take reloads the configuration
   // Done on success and failure alike. If the take worked, the restored value reaches the file
   // when the slot's result is written back.
   ops->SetInt(ops, before, kPowerStateKey);
   if (written && *messages != nullptr) {
      /* A failed take is not written back by the mockup road: the file must
       * not keep the powered-off state written for the offline model. */
      MsgList *ignored = nullptr;
      // Errors of this write are dropped so that the caller sees the reason why the take failed
      // and nothing else.
      ZestroOfflineWrite(offline, &ignored);
      MsgList_Free(ignored);
   }
}

}  // namespace

/* The three guest facets the mockup answers from its own keys. */
extern "C" {

void ZestroMockupQuery_GuestAppMonitor(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                          ZestroClientFieldsGuestAppMonitor **out)
{
   // The empty override makes the query succeed with a zeroed record, where an object without an
   // offline query would otherwise end in an error.
   QueryWith(handle, callback, clientData, out, "GuestAppMonitor", false,
             [](ConfigOps *, ZestroClientFieldsGuestAppMonitor *) {});
}

void ZestroMockupQuery_GuestPeriodic(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                        ZestroClientFieldsGuestPeriodic **out)
{
   QueryWith(handle, callback, clientData, out, "GuestPeriodic", false,
             [](ConfigOps *ops, ZestroClientFieldsGuestPeriodic *r) {
                // The value is a setting and does not count up while the simulated VM runs.
                r->uptime = ops->GetInt64(ops, 2592000, "zestro.mockup.guestUptime");
             });
}

void ZestroMockupQuery_GuestInfo(ZestroOnline *h, ZestroCallback cb, void *cd,
                    ZestroClientFieldsGuestInfo **out)
{
   QueryWith(h, cb, cd, out, "GuestInfo", false,
             [](ConfigOps *ops, ZestroClientFieldsGuestInfo *r) {
                r->ip = ops->GetString(ops, kPlaceholderAddress, "zestro.mockup.ipAddress");
                // The placeholder shows up only while the host name key is unset, for a power-on
                // stores this host's name there. The query does not look at the power state, so a
                // VM that is off answers too.
                r->dnsName = ops->GetString(ops, kPlaceholderHost, kHostNameKey);
                r->osName = ops->GetString(ops, nullptr, "guestOS");
                // Fetched a second time rather than sharing the pointer of osName, so each field
                // has a string of its own to release.
                r->osNameFull = ops->GetString(ops, nullptr, "guestOS");
                r->buildNumber = ops->GetString(ops, "7201", "zestro.mockup.toolsBuildNumber");
                r->virtualScreen.width = ops->GetInt(ops, 100, "zestro.mockup.screenWidth");
                r->virtualScreen.height = ops->GetInt(ops, 100, "zestro.mockup.screenHeight");
             });
}

}  // extern "C"

namespace {

// Must run after ZestroOnlineMockupInitAll, which fills the same tables and would overwrite these
// slots. Slots not named here keep what that call put in.
void InstallOverrides()
{
   ZestroOnlineMockupBootstrap.PowerOn = PowerOnSlot;
   ZestroOnlineMockupBootstrap.Migrate = MigrateSlot;
   ZestroOnlineMockupBootstrap.Kill = KillSlot;
   ZestroOnlineMockupBootstrap.query = BootstrapQuery;
   ZestroOnlineMockupConfigParams.SetVolatileEntry = SetVolatileEntrySlot;
   ZestroOnlineMockupMigrate.MigrateSource = MigrateSourceSlot;
   ZestroOnlineMockupMigrate.PrepareSource = PrepareSourceSlot;
   ZestroOnlineMockupHotPlugManager.BeginBatch = BeginBatchSlot;
   ZestroOnlineMockupHotPlugManager.EndBatch = EndBatchSlot;
   ZestroOnlineMockupHotPlugManager.query = HotPlugManagerQuery;
   ZestroOnlineMockupPowerState.InitiatePowerOff = PowerOffSlot;
   ZestroOnlineMockupPowerState.InitiateReset = ResetSlot;
   ZestroOnlineMockupPowerState.InitiateSuspend = SuspendSlot;
   ZestroOnlineMockupPowerState.InitiateSuspendMemXfer = SuspendMemXferSlot;
   ZestroOnlineMockupPowerState.query = PowerStateQuery;
   ZestroOnlineMockupGuestAppMonitor.query = ZestroMockupQuery_GuestAppMonitor;
   ZestroOnlineMockupGuestPeriodic.query = ZestroMockupQuery_GuestPeriodic;
   ZestroOnlineMockupMiscOpts.query = MiscOptsQuery;
   ZestroOnlineMockupEthernet.query = EthernetQuery;
   ZestroOnlineMockupSerial.query = SerialQuery;
   ZestroOnlineMockupParallel.query = ParallelQuery;
   ZestroOnlineMockupFloppy.query = FloppyQuery;
   ZestroOnlineMockupDisk.query = DiskQuery;
   ZestroOnlineMockupAudio.query = AudioQuery;
   ZestroOnlineMockupGuestInfo.query = ZestroMockupQuery_GuestInfo;
   ZestroOnlineMockupTools.query = ToolsQuery;
   ZestroOnlineMockupToolsInstallManager.query = ToolsInstallManagerQuery;
   ZestroOnlineMockupToolsInstallManager.InitiateInstall = InitiateInstallSlot;
   ZestroOnlineMockupFeatureCompat.query = FeatureCompatQuery;
   ZestroOnlineMockupSnapshot.Take = TakeSlot;
   /* The offline model has no re-encryption: the simulated VM says so
    * rather than answering a success for work it never did. */
   ZestroOnlineMockupDisk.RecryptByFQID = [](ZestroOffline *, ZestroCallback, void *,
                                             MsgList **m, const char *, const char *,
                                             const char *, const char *) {
      Zestro_ErrorNotOnThisPlatform(m);
   };
   ZestroOnlineMockupDisk.RecryptCancel = [](ZestroOffline *, MsgList **m) {
      Zestro_ErrorNotOnThisPlatform(m);
   };
   ZestroOnlineMockupEthernet.ConnectionControl = [](ZestroOffline *o, MsgList **m,
                                                     const char *label, int32_t op) {
      // The slot's signature says nothing of the device family, so each lambda exists to supply
      // the matching DeviceKind, and with it the right codes.
      ConnectionControl(o, m, kEthernet, label, op);
   };
   ZestroOnlineMockupSerial.ConnectionControl = [](ZestroOffline *o, MsgList **m,
                                                   const char *label, int32_t op) {
      ConnectionControl(o, m, kSerial, label, op);
   };
   ZestroOnlineMockupParallel.ConnectionControl = [](ZestroOffline *o, MsgList **m,
                                                     const char *label, int32_t op) {
      ConnectionControl(o, m, kParallel, label, op);
   };
   ZestroOnlineMockupDisk.ConnectionControl = [](ZestroOffline *o, MsgList **m,
                                                 const char *label, int32_t op) {
      // Disk labels have no DeviceKind, so the check and the codes are spelled out: present must
      // be set explicitly, operation 0 stores 1 and any other stores 2, as
      // DiskConnectionsAtPowerOn does.
      ConfigOps *ops = ZestroOfflineGetConfigOps(o);
      std::string name = label != nullptr ? label : "";
      if (!ops->GetBool(ops, false, (name + ".present").c_str())) {
         Zestro_ErrorDoesNotExist(m, label);
         return;
      }
      ops->SetInt(ops, op == 0 ? 1 : 2, (name + ".mockupConnectionStatus").c_str());
   };
   ZestroOnlineMockupAudio.ConnectionControl = [](ZestroOffline *o, MsgList **m, int32_t op) {
      ConnectionControl(o, m, kSound, "sound", op);
   };
   ZestroOnlineMockupFloppy.ConnectionControl = [](ZestroOffline *o, MsgList **m,
                                                   const char *label, int32_t op) {
      ConnectionControl(o, m, kFloppy, label, op);
   };
}

}  // namespace

extern "C" {

void ZestroMockupMarkTakenPoweredOn(ZestroOffline *offline, MsgList **messages)
{
   // The uid is trusted only if the query left no message. A separate list makes that test
   // independent of what the caller's list already holds.
   MsgList *queried = nullptr;
   int32_t uid = LastSnapshotUid(offline, &queried);
   if (queried != nullptr) {
      MsgList_AppendMsgList(messages, queried);
   } else {
      MarkPoweredOn(offline, uid, messages);
   }
}

// The power state as this host may believe it. States other than 2 pass unchanged, so a suspended
// VM can be resumed on another host.
int32_t ZestroMockupConfigPowerState(ConfigOps *ops)
{
   int32_t state = ops->GetInt(ops, 0, kPowerStateKey);
   if (state != 2) {
      return state;
   }
   char *host = ops->GetString(ops, nullptr, kHostNameKey);
   // A configuration saying 2 with the name of host A reads as 0 on host B, because the simulated
   // run belongs to A. A missing name also gives 0.
   bool here = host != nullptr && ThisHost() == host;
   free(host);
   return here ? 2 : 0;
}

void ZestroOnlineMockupPowerOn(ZestroOffline *offline, MsgList **messages)
{
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   int32_t state = ZestroMockupConfigPowerState(ops);
   // Refuses before anything is changed. A 2 recorded by another host has already become 0 here,
   // so such a VM starts afresh on this one.
   if (state >= 2) {
      MsgList_AppendStr(messages, kAlreadyOn);
      return;
   }
   std::string swap = SideFile(offline, ".vswp");
   // The result is not looked at: the simulation does not depend on the swap file, and a power-off
   // tests that it exists before deleting it.
   CreateEmpty(swap, nullptr);
   // The state and the host name belong together; without the name, ZestroMockupConfigPowerState
   // would read this 2 as 0.
   ops->SetInt(ops, 2, kPowerStateKey);
   ops->SetString(ops, ThisHost().c_str(), kHostNameKey);
   ops->SetBool(ops, false, "cleanShutdown");
   ops->SetString(ops, "mockup.hlog", "migrate.hostLog");
   ops->SetString(ops, swap.c_str(), "sched.swap.derivedName");
   bool resuming = state == 1;
   if (resuming) {
      // The lookup comes before "checkpoint.vmState" is unset below, while the configuration still
      // names the saved state. The file is spent once the VM resumes.
      char *saved = ZestroOfflineFindSuspendState(offline, ops);
      if (saved != nullptr) {
         File_Unlink(saved);
         Log("%s: deleted suspend state '%s'\n", "ZestroOnlineMockupPowerOn", saved);
         free(saved);
      }
   }
   ops->Unset(ops, "checkpoint.vmState");
   // Sets the handle's copy of the state, which Running reads; the configuration key alone would
   // leave the device queries treating the VM as off.
   ZestroOffline_SetMockupState(offline, 2);
   for (const DeviceKind *kind : kKinds) {
      ForEachLabel(*kind, ConnectAtPowerOn, ops, resuming);
   }
   DiskConnectionsAtPowerOn(offline, resuming);
}

void ZestroOnlineMockupSuspend(ZestroOffline *offline, MsgList **messages)
{
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   if (ZestroMockupConfigPowerState(ops) != 2) {
      MsgList_AppendStr(messages, kNotOn);
      return;
   }
   std::string state = SideFile(offline, ".tqss");
   std::string why;
   // The file is created before any key changes, so after a failure the VM is still running and
   // its configuration is as before.
   if (!CreateEmpty(state, &why)) {
      Warning("%s: failed to create suspend state '%s': %s\n", "ZestroOnlineMockupSuspend",
              state.c_str(), why.c_str());
      MsgList_Append(messages, MSGID(zestro.mockup.suspendFile)
                     "Cannot create the suspended state file '%s': %s.", state.c_str(),
                     why.c_str());
      return;
   }
   ops->SetInt(ops, 1, kPowerStateKey);
   /* Named relative to the VM's folder: a folder moved while the VM is
    * suspended keeps its saved state. */
   char *name = ZestroOfflineStateFileName(offline, state.c_str());
   ops->SetString(ops, name, "checkpoint.vmState");
   free(name);
   // The handle knows the suspended VM as not running, 0, while the configuration key says 1; the
   // next power-on learns from the key that it is a resume.
   ZestroOffline_SetMockupState(offline, 0);
}

void ZestroOnlineMockupPowerOff(ZestroOffline *offline, MsgList **messages, bool clean)
{
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   if (ZestroMockupConfigPowerState(ops) != 2) {
      MsgList_AppendStr(messages, kNotOn);
      return;
   }
   // The path recorded at power-on is used instead of being worked out again, so the right file
   // goes even if the working directory was changed in between.
   char *swap = ops->GetString(ops, nullptr, "sched.swap.derivedName");
   if (swap != nullptr && swap[0] != '\0' && File_Exists(swap)) {
      File_Unlink(swap);
      Log("%s: deleted '%s'\n", "ZestroOnlineMockupPowerOff", swap);
   }
   free(swap);
   ops->SetInt(ops, 0, kPowerStateKey);
   // With clean false the key keeps the FALSE written at power-on.
   if (clean) {
      ops->SetBool(ops, true, "cleanShutdown");
   }
   ZestroOffline_SetMockupState(offline, 0);
}

char *ZestroMockupSideFilePath(ZestroOffline *offline, const char *ext)
{
   // An allocated copy that the caller must free.
   return Util_SafeStrdup(SideFile(offline, ext).c_str());
}

ZestroOnline *ZestroMockupInit(ZestroOffline *offline)
{
   /* Once per process, before the first mockup handle (a static's guarded
    * initialisation is the "initMockupLock"). */
   static const bool filled = [] {
      // The order matters: the general fill comes first, then the two sets of overrides replace
      // single slots in it.
      ZestroOnlineMockupInitAll();
      InstallOverrides();
      ZestroOnlineGuestMockupOverrides();
      return true;
   }();
   (void)filled;
   return ZestroOnlineNewBare(offline, true);
}

int32_t ZestroMockupGetPowerState(ZestroOnline *handle)
{
   ZestroOffline *offline = ZestroOnlineGetOffline(handle);
   if (offline == nullptr) {
      return 0;
   }
   ZestroOfflineLock(offline);
   // Read from the offline handle, without a look at the configuration; a handle with no offline
   // handle counts as powered off.
   int32_t state = ZestroOffline_GetMockupState(offline);
   ZestroOfflineUnlock(offline);
   return state;
}

void ZestroMockupSetPowerState(ZestroOnline *handle, int32_t value)
{
   ZestroOffline *offline = ZestroOnlineGetOffline(handle);
   if (offline == nullptr) {
      return;
   }
   ZestroOfflineLock(offline);
   // Changes the handle's state only. The power state key, the swap file and the device statuses
   // stay as they are; the power-on, suspend and power-off simulations take care of those.
   ZestroOffline_SetMockupState(offline, value);
   ZestroOfflineUnlock(offline);
}

bool ZestroMockupDisconnect(ZestroOnline *handle)
{
   // Disconnecting does not power the VM off in the configuration; a new handle can still find the
   // key at 2 there.
   ZestroMockupSetPowerState(handle, 0);
   return true;
}

// The general query for an object given at run time, with no override step. Its record type is not
// known here, so size and destroy function come from the object's layout.
void ZestroMockupQueryRun(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                          void **out, const ZestroOnlineObject *object)
{
   if (out == nullptr) {
      return;   // change notifications are not simulated
   }
   ZestroOffline *offline = ZestroOnlineGetOffline(handle);
   ZestroResult result;
   Zestro_InitResult(&result);
   // The line below stores the destroy function at the very start of the record, which requires
   // that each record type has destroy as its first member.
   void *record = Util_SafeCalloc(1, object->layout->size);
   *static_cast<ZestroFieldsDestroyFn *>(record) = object->layout->destroy;
   // Called with three nulls, offlineQuery only tells whether the object has an offline query.
   // Unlike in QueryWith, an object without one is an error here, as there is no override to
   // answer for it.
   if (object->offlineQuery(nullptr, nullptr, nullptr)) {
      ZestroOfflineLock(offline);
      object->offlineQuery(offline, &result.msgList, record);
      ZestroOfflineUnlock(offline);
      if (result.msgList != nullptr) {
         Zestro_NormalizeError(&result);
      }
   } else {
      Zestro_ErrorNotImplemented(&result);
   }
   // The record is handed over or freed before the callback runs, and an error leaves *out
   // unchanged, so the caller must not read it after a failure.
   if (result.m_status == ZESTRO_STATUS_ERROR) {
      ZestroFields_Free(record);
   } else {
      *out = record;
   }
   if (callback != nullptr) {
      callback(clientData, &result);
   }
   Zestro_ClearResult(&result);
}

}  // extern "C"
