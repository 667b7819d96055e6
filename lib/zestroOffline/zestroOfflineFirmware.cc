/*
 * The back ends of the VM-level platform objects of a powered-off VM:
 * firmware and boot options, the configuration's own state, the scheduled
 * swap of the LSI Logic SAS adapter, CPU feature masks with the VM's
 * feature requirements, migration settings and guest isolation.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "keySafe/keySafe.h"
#include "guestOS/guestOS.h"
#include "log/log.h"
#include "text/msgList.h"
#include "core/safeAlloc.h"
#include "snapshot/snapshot.h"
#include "dictionary/dictionary.h"
#include "vmFeature/vmFeature.h"
#include "zestroOffline/zestroCrypto.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"
#include "zestroOffline/zestroOfflineCpuState.h"
#include "zestroOffline/zestroOfflineFirmware.h"

namespace {

// Reads and writes VM-wide configuration keys for several platform objects, each with a
// registration function at the end that puts its functions into a global operation table. Queries
// fill a result struct and supply defaults for missing keys; most setters check the value, then
// write the key or remove it when it equals that default. The feature query goes further: besides
// masks and guest requirements from the configuration, it finds the VM's saved state file and
// reads from it the requirements recorded there. The guest lookup and the key-word test at the end
// are also exported.
ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

/* ---- Bios ---- */

const ZestroEnumName kFirmwares[] = {{"bios", 0}, {"efi", 1}, {nullptr, -1}};
const ZestroEnumName kNetBootProtocols[] = {{"ipv4", 0}, {"ipv6", 1}, {nullptr, -1}};

// These names are arrays and not literals because they serve as template arguments of the setters
// below. Query and setter share them, so both address the same key.
const char kBootDelay[] = "bios.bootDelay";
const char kBootRetryDelay[] = "bios.bootRetry.delay";
const char kBootRetryEnabled[] = "bios.bootRetry.enabled";
const char kForceSetupOnce[] = "bios.forceSetupOnce";
const char kLegacyBoot[] = "efi.legacyBoot.enabled";
const char kSecureBoot[] = "uefi.secureBoot.enabled";
const char kBootOrder[] = "bios.bootOrder";
const char kHddOrder[] = "bios.hddOrder";

// The defaults given here must match those the setters are instantiated with at registration, such
// as 10000 for the retry delay. If they differ, a value removed as default would read back as
// something else.
void BiosQuery(ZestroOffline *handle, MsgList **, BiosFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->firmware = Zestro_ConfigGetEnum(ops, "firmware", kFirmwares);
   f->networkBootProtocol = Zestro_ConfigGetEnum(ops, "networkBootProtocol", kNetBootProtocols);
   f->biosBootDelay = ops->GetInt(ops, 0, kBootDelay);
   f->biosBootRetryDelay = ops->GetInt(ops, 10000, kBootRetryDelay);
   // Text results are stored as returned and are not freed here; null stands for a missing key.
   f->biosBootDeviceClasses = ops->GetString(ops, nullptr, "bios.bootDeviceClasses");
   f->biosBootOrder = ops->GetString(ops, nullptr, kBootOrder);
   f->biosHddOrder = ops->GetString(ops, nullptr, kHddOrder);
   f->biosBootRetryEnabled = ops->GetBool(ops, false, kBootRetryEnabled);
   f->biosForceSetupOnce = ops->GetBool(ops, false, kForceSetupOnce);
   f->efiLegacyBootEnabled = ops->GetBool(ops, false, kLegacyBoot);
   f->efiSecureBootEnabled = ops->GetBool(ops, false, kSecureBoot);
}

void BiosSetFirmware(ZestroOffline *handle, MsgList **messages, int32_t firmware)
{
   // An unknown number is refused before anything is written, so the stored firmware stays. The
   // list knows 0 and 1, so 2 ends here.
   if (Zestro_EnumFromValue(firmware, kFirmwares) == nullptr) {
      MsgList_Append(messages, MSGID(bios.invalidFirmware)
                     "The specified firmware of %d is invalid.", firmware);
      return;
   }
   // The null in place of a label is used for keys that belong to the VM itself and to no device.
   Zestro_ConfigSetEnum(Ops(handle), nullptr, "firmware", kFirmwares, firmware);
}

void BiosSetNetworkBootProtocol(ZestroOffline *handle, MsgList **messages, int32_t protocol)
{
   if (Zestro_EnumFromValue(protocol, kNetBootProtocols) == nullptr) {
      MsgList_Append(messages, MSGID(bios.invalidNetBoot)
                     "The specified network boot protocol of %d is invalid.", protocol);
      return;
   }
   Zestro_ConfigSetEnum(Ops(handle), nullptr, "networkBootProtocol", kNetBootProtocols,
                        protocol);
}

// The default is a parameter because it decides when the key is removed. A delay of 10000 removes
// "bios.bootRetry.delay" but is written for "bios.bootDelay", whose default is 0.
template <const char *Key, int32_t Default>
void BiosSetDelay(ZestroOffline *handle, MsgList **messages, int32_t delay)
{
   // The type already bounds the value from above, so testing for negative numbers covers the
   // whole range named in the message.
   if (delay < 0) {
      MsgList_Append(messages, MSGID(bios.invalidDelay)
                     "The specified delay of %d is not in the range 0-%d.", delay, INT32_MAX);
      return;
   }
   ConfigOps_SetIntOrRemove(Ops(handle), nullptr, Key, Default, delay);
}

// Fits just those keys whose missing value the query reads as false.
template <const char *Key>
void BiosSetBool(ZestroOffline *handle, MsgList **, bool value)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, Key, false, value);
}

// NULL removes the key, which the query then reports as null; the text itself is not checked.
template <const char *Key>
void BiosSetText(ZestroOffline *handle, MsgList **, const char *value)
{
   ConfigOps_SetStringOrRemove(Ops(handle), nullptr, Key, nullptr, value);
}

/* ---- Bootstrap ---- */

const int32_t kTqxStateOff = 0;
const int32_t kTqxStateSuspended = 1;

void BootstrapQuery(ZestroOffline *handle, MsgList **, BootstrapFieldsShared *f)
{
   // A configuration without a single entry is reported as not valid.
   f->valid = Dictionary_NumEntries(handle->dict) > 0;
   char *state = ZestroOfflineFindSuspendState(handle, Ops(handle));
   // Whether a suspend state was found is all that counts; its text is freed unread.
   f->tqxState = state != nullptr ? kTqxStateSuspended : kTqxStateOff;
   free(state);
}

/* ---- DeviceSwap ---- */

const char kSwapEnabled[] = "deviceSwap.enableLsiToPvscsi";
const char kSwapStatus[] = "deviceSwap.lsiToPvscsi";
// These repeat numbers from kSwapStates so that the code can compare and set them by name; the two
// must stay in step.
const int32_t kSwapNone = 0;
const int32_t kSwapScheduled = 1;

const ZestroEnumName kSwapStates[] = {
   {"none", 0}, {"scheduled", 1}, {"inprogress", 2}, {"failed", 3}, {"completed", 4},
   {nullptr, -1},
};

/* The guests for which the LSI Logic SAS adapter is swapped. */
const GuestOSType kSwapGuests[] = {
   20500, 20501, 20502, 20503, 20504, 20509, 20510, 20511, 20512,
};

// Three conditions in turn: the swap is enabled, the guest is in the list, and one of the
// controllers is an LSI Logic SAS adapter. The first two log why they fail; a VM without such an
// adapter gives false with no log line.
bool LsiSwapNeeded(ConfigOps *ops, bool enabled)
{
   const char fn[] = "DeviceSwapIsLSISwapNeeded";
   if (!enabled) {
      Log("%s: Device swap is disabled.\n", fn);
      return false;
   }
   GuestOSType id = ZestroOfflineGuestId(ops);
   bool listed = false;
   for (GuestOSType guest : kSwapGuests) {
      listed = listed || guest == id;
   }
   if (!listed) {
      Log("%s: GuestOS does not require LSI adapter swap.\n", fn);
      return false;
   }
   // Looks at scsi0 to scsi3. A key that is missing reads as "buslogic" and so does not match, and
   // the comparison ignores case.
   for (int i = 0; i < 4; i++) {
      std::string key = "scsi" + std::to_string(i) + ".virtualDev";
      char *dev = ops->GetString(ops, "buslogic", key.c_str());
      // The result is kept in a variable so that the text can be freed before the early return.
      bool sas = dev != nullptr && strcasecmp(dev, "lsisas1068") == 0;
      free(dev);
      if (sas) {
         return true;
      }
   }
   return false;
}

void SwapQuery(ZestroOffline *handle, MsgList **, DeviceSwapFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   // Must be read before the last line, which takes it as input. The status is reported even when
   // the swap does not apply.
   f->lsiToPvscsi.enabled = ops->GetBool(ops, true, kSwapEnabled);
   f->lsiToPvscsi.status = Zestro_ConfigGetEnum(ops, kSwapStatus, kSwapStates);
   f->lsiToPvscsi.applicable = LsiSwapNeeded(ops, f->lsiToPvscsi.enabled);
}

void SwapSetLsiToPvscsi(ZestroOffline *handle, MsgList **, bool enabled)
{
   ConfigOps *ops = Ops(handle);
   ConfigOps_SetBoolOrRemove(ops, nullptr, kSwapEnabled, true, enabled);
   // Disabling also drops whatever status was stored, including "failed" or "completed". Enabling
   // leaves the status as it is and schedules nothing.
   if (!enabled) {
      Zestro_ConfigSetEnum(ops, nullptr, kSwapStatus, kSwapStates, kSwapNone);
   }
}

void SwapClearScheduled(ZestroOffline *handle, MsgList **)
{
   ConfigOps *ops = Ops(handle);
   // Touches the status only while it is "scheduled", so a swap in progress, failed or completed
   // keeps its record.
   if (Zestro_ConfigGetEnum(ops, kSwapStatus, kSwapStates) == kSwapScheduled) {
      Zestro_ConfigSetEnum(ops, nullptr, kSwapStatus, kSwapStates, kSwapNone);
   }
}

/* ---- FeatureCompat ---- */

const char kMaskPrefix[] = "featMask.vm.";

/* Masks and requirements are records of the same shape, named apart. */
template <typename Entry>
struct EntryList {
   std::vector<Entry> entries;

   void Add(char *name, char *value)   /* takes both */
   {
      // Relies on both record types beginning with the name and the value, in that order.
      entries.push_back(Entry{name, value});
   }
   // Copies the records as raw bytes, so the name and value strings pass to the result. The list
   // has no destructor that frees them, which is what keeps the copied pointers valid.
   void Store(Entry **array, uint64_t *count)
   {
      *count = entries.size();
      // For an empty list the count becomes 0 but the array pointer is not touched, so the caller
      // must have cleared it beforehand.
      if (!entries.empty()) {
         *array = static_cast<Entry *>(
            Util_SafeCalloc(entries.size(), sizeof **array));
         memcpy(*array, entries.data(), entries.size() * sizeof **array);
      }
   }
};

int CollectMask(const char *name, const VMFeatureMask *mask, void *data)
{
   // The name is duplicated because the list takes ownership, while this one belongs to the mask
   // set, which is freed before the result is used.
   static_cast<EntryList<FeatureCompat_FeatureCompatMask> *>(data)->Add(
      Util_SafeStrdup(name), VMFeatureMask_Text(mask));
   return 0;
}

int CollectReq(const VMFeatureReq *req, void *data)
{
   // Both texts are handed straight to the list, which keeps them after the requirement set has
   // been destroyed.
   static_cast<EntryList<FeatureCompat_FeatureCompatRequirement> *>(data)->Add(
      VMFeatureReq_FullName(req), VMFeatureReq_Text(req));
   return 0;
}

void StoreMasks(VMFeatureMasks *masks, FeatureCompat_FeatureCompatMask **array,
                uint64_t *count)
{
   EntryList<FeatureCompat_FeatureCompatMask> list;
   // A null mask set is accepted and gives a count of 0.
   if (masks != nullptr) {
      VMFeatureMasks_ForEach(masks, CollectMask, &list);
   }
   list.Store(array, count);
}

/* A checkpoint names at most this many features, each at most 1 KiB long:
 * the file must not drive unbounded allocation. */
const int32_t kMaxSavedFeatures = 4096;
const uint64_t kMaxFeatureName = 1024;

/* The saved state file of the VM (a ".tqss" or ".tqsn"), or "" when it has
 * none; FALSE when the query must end here (a message may be appended). */
bool FindSavedState(ZestroOffline *handle, MsgList **messages, std::string *state)
{
   // The snapshot lookup is given a copy of the configuration, made by writing it out as text and
   // loading it again, and not the handle's own dictionary. If the writing fails the copy stays
   // empty.
   Dictionary *copy = Dictionary_Create();
   char *text = nullptr;
   size_t length = 0;
   if (Dictionary_WriteToBuffer(handle->dict, false, &text, &length)) {
      Dictionary_LoadFromBufferNoMsgs(copy, text, false);
   }
   free(text);
   SnapshotStringList *files = nullptr;
   int32_t count = 0;
   SnapshotError err = Snapshot_GetSuspendFiles(handle->path, handle->keyLocatorState,
                                                handle->userRing, copy, &files, &count);
   // Freed before the error checks so that the early returns below need not do it.
   Dictionary_Free(copy);
   // An old snapshot format is no error for the query: it is logged, and the caller stops without
   // a message to the user.
   if (err.code == SNAPSHOT_VERSION) {
      Log("Legacy configration, skipping FeatureCompat for suspend/snapshot.\n");
      return false;
   }
   if (err.code != SNAPSHOT_SUCCESS) {
      MsgList_AppendStr(messages, Snapshot_ErrToMsg(err));
      return false;
   }
   for (SnapshotStringList *s = files; s != nullptr; s = s->next) {
      // The length test comes first, as the comparison would otherwise begin before the start of a
      // name shorter than the five-character ending.
      size_t n = strlen(s->str);
      if (n >= 5 && (strcasecmp(s->str + n - 5, ".tqss") == 0 ||
                     strcasecmp(s->str + n - 5, ".tqsn") == 0)) {
         *state = s->str;
         // The first matching file wins; its name was copied into the string, so the list can be
         // freed after the loop.
         break;
      }
   }
   Snapshot_FreeString(files);
   // A VM without a saved state gives false as well, without a message, since there is nothing to
   // read.
   return !state->empty();
}

/* The requirements of the CPU state a checkpoint without a FeatureCompat
 * group saved: the guest's CPUID record and its VT MSRs. */
void ReadCpuRequirements(ZestroOffline *handle, MsgList **messages, Dumper *d,
                         const std::string &state, VMFeatureReqs *reqs)
{
   // A missing group is only logged, and the requirements stay empty.
   if (!Dumper_RestoreGroup(d, ZESTRO_CPU_STATE_GROUP)) {
      Log("Could not find group cpu in %s.\n", state.c_str());
      return;
   }
   CpuidInfo *guest = CpuidInfo_Alloc();
   ZestroCpuStateRead read = ZestroOfflineReadCpuidRecord(d, "guestCpuid", guest);
   // A damaged record is reported to the user. A result that is neither damaged nor OK falls
   // through both branches and adds nothing, silently.
   if (read == ZESTRO_CPU_STATE_DAMAGED) {
      MsgList_Append(messages,
                     MSGID(zestro.featureCompat.cpt)
                     "Unable to parse saved state '%s' for virtual machine '%s'.",
                     state.c_str(), handle->path);
   } else if (read == ZESTRO_CPU_STATE_OK) {
      /* The record the virtual CPU was built from is checked, not used: the
       * guest's view is what a new host must offer. */
      CpuidInfo *built = CpuidInfo_Alloc();
      if (ZestroOfflineReadCpuidRecord(d, "cpuid", built) == ZESTRO_CPU_STATE_DAMAGED) {
         Log("%s: the saved cpuid record of '%s' is damaged\n", "FeatureCompatReadCheckpoint",
             state.c_str());
      }
      CpuidInfo_Free(built);
      ConfigOps *ops = Ops(handle);
      // A configuration without the key counts as version 1 and so takes the branch for old
      // versions.
      uint32_t hwVersion = (uint32_t)ops->GetInt(ops, 1, "virtualHW.version");
      // Has to happen before the MSRs and requirements are derived, because both calls below take
      // this guest record as input.
      if (hwVersion <= 6) {
         CpuidInfo_ClearLegacyFeatures(guest);
      }
      MSRCache *msrs = ZestroOfflineReadSavedMSRs(d, guest);
      VMFeature_ReqsFromState(guest, msrs, nullptr, nullptr, hwVersion, reqs);
      MSRCache_Free(msrs);
   }
   CpuidInfo_Free(guest);
   // Pairs with the successful RestoreGroup above; every path after that point comes through here,
   // so the caller can go on to close the file.
   Dumper_EndRestoreGroup(d, ZESTRO_CPU_STATE_GROUP);
}

/* Adds the requirements a saved state records to reqs. */
void ReadSavedRequirements(ZestroOffline *handle, MsgList **messages, VMFeatureReqs *reqs)
{
   static const char fn[] = "FeatureCompatReadCheckpoint";
   std::string state;
   if (!FindSavedState(handle, messages, &state)) {
      return;
   }
   KeySafeUserRing *ring = nullptr;
   MsgList *keyMessages = nullptr;
   // The key ring is fetched first because the dumper is created with it. If that fails, the key
   // messages are dropped and a log line is all that remains.
   if (!Zestro_GetDataFileRing(Ops(handle), &keyMessages, nullptr, &ring)) {
      MsgList_Free(keyMessages);
      Log("%s: VM contains invalid data key.\n", fn);
      return;
   }
   MsgList_Free(keyMessages);
   Dumper *d = Dumper_Create(nullptr, ring, 8192);
   DumperError derr = Dumper_BeginRestore(d, state.c_str(), false);
   if (derr != DUMPER_SUCCESS) {
      Log("%s: could not load checkpoint '%s'\n", fn, state.c_str());
      MsgList_Append(messages,
                     MSGID(zestro.featureCompat.dumper) "An error occurred while reading '%s': %s.",
                     state.c_str(), Dumper_ErrToString(derr));
      Dumper_Destroy(d);
      if (ring != nullptr) {
         // The ring may be null here, and it is destroyed after the dumper that was given it.
         KeySafeUserRing_Destroy(ring);
      }
      return;
   }
   if (!Dumper_RestoreGroup(d, "FeatureCompat")) {
      Log("Could not find group FeatureCompat in %s.\n", state.c_str());
      // The CPU state is a substitute for a missing FeatureCompat group and is used only when no
      // requirements have been collected yet.
      if (VMFeatureReqs_IsEmpty(reqs)) {
         ReadCpuRequirements(handle, messages, d, state, reqs);
      }
   } else {
      for (int32_t i = 0;; i++) {
         char *name = nullptr;
         // Items are numbered from 0 without gaps; the first missing index ends the list normally,
         // with no message.
         if (!Dumper_HasItem(d, "feature", i, -1)) {
            break;
         }
         uint8_t op = 0, type = 0;
         uint64_t value = 0;
         // The index limit is tested first, so that nothing more is read or allocated once it is
         // reached: index 4095 is still taken, 4096 is refused. Operation and type come from the
         // file and must each be 0 or 1 before they are passed on.
         bool ok = i < kMaxSavedFeatures &&
                   ZestroOfflineCheckpointReadString(d, "feature", i, -1, kMaxFeatureName,
                                                     &name) &&
                   Dumper_GetItem(d, "operation", i, -1, &op, sizeof op) &&
                   Dumper_GetItem(d, "val", i, -1, &value, sizeof value) &&
                   Dumper_GetItem(d, "type", i, -1, &type, sizeof type) && op < 2 && type < 2;
         if (!ok) {
            // The name can still be null, because the failure may have come before it was read.
            Log("%s: feature '%s' cannot be extracted from checkpoint\n", fn,
                name != nullptr ? name : "");
            MsgList_Append(messages,
                           MSGID(zestro.featureCompat.cpt)
                           "Unable to parse saved state '%s' for virtual machine '%s'.",
                           state.c_str(), handle->path);
            free(name);
            // A bad item stops the reading but does not undo it. If item 2 is bad, items 0 and 1
            // remain in reqs, and the group and file are still closed below.
            break;
         }
         VMFeatureReqs_Add(reqs, name, type, op, value);
         free(name);
      }
      Dumper_EndRestoreGroup(d, "FeatureCompat");
   }
   // By now the requirements have been collected, so trouble while closing is logged and does not
   // discard them.
   if (!Dumper_EndRestore(d, false)) {
      Log("%s: could not close checkpoint '%s'\n", fn, state.c_str());
   }
   Dumper_Destroy(d);
   if (ring != nullptr) {
      KeySafeUserRing_Destroy(ring);
   }
}

void FeatureQuery(ZestroOffline *handle, MsgList **messages, FeatureCompatFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   uint32_t hwVersion = (uint32_t)ops->GetInt(ops, 1, "virtualHW.version");
   // Kept until the guest's requirements are computed, since VMFeature_AddGuestReqs takes this
   // mask set too; both sets are therefore freed only afterwards.
   VMFeatureMasks *masks = VMFeature_ReadMasks(ops, "vm.", hwVersion);
   VMFeatureMasks *evcMasks = VMFeature_ReadMasks(ops, "evc.", hwVersion);
   StoreMasks(masks, &f->masks, &f->masksCount);
   StoreMasks(evcMasks, &f->evcMasks, &f->evcMasksCount);

   GuestOSType guest = ZestroOfflineGuestId(ops);
   // Without a known guest the cold-migrate fields are left as the caller passed them. Masks and
   // the saved state's requirements are still reported.
   if (guest == GUEST_OS_UNKNOWN) {
      Log("Unknown guest ID, skipping FeatureCompat requirements\n");
   } else {
      VMFeatureNames names;
      // The requirement set is initialised with this name table, so the table is set up first and
      // destroyed last.
      VMFeatureNames_Init(&names);
      VMFeatureReqs reqs;
      VMFeatureReqs_Init(&reqs, &names);
      VMFeature_AddGuestReqs(ops, &reqs, hwVersion, guest, masks);
      EntryList<FeatureCompat_FeatureCompatRequirement> cold;
      VMFeatureReqs_ForEach(&reqs, CollectReq, &cold);
      cold.Store(&f->coldMigrateReqs, &f->coldMigrateReqsCount);
      VMFeatureReqs_Destroy(&reqs);
      VMFeatureNames_Destroy(&names);
   }
   VMFeatureMasks_Free(masks);
   VMFeatureMasks_Free(evcMasks);

   VMFeatureNames names;
   VMFeatureNames_Init(&names);
   VMFeatureReqs hot;
   VMFeatureReqs_Init(&hot, &names);
   // Runs whatever the guest is. When no saved state can be read, the set stays empty and the
   // count below becomes 0.
   ReadSavedRequirements(handle, messages, &hot);
   EntryList<FeatureCompat_FeatureCompatRequirement> hotList;
   VMFeatureReqs_ForEach(&hot, CollectReq, &hotList);
   hotList.Store(&f->hotMigrateReqs, &f->hotMigrateReqsCount);
   VMFeatureReqs_Destroy(&hot);
   VMFeatureNames_Destroy(&names);
}

/* The name with every byte outside US-ASCII shown as \xNN. */
std::string EscapeNonAscii(const char *name)
{
   std::string shown;
   // The bytes are read as unsigned, because where char is signed a byte such as 0xE9 would be
   // negative and the test against 0x80 would miss it.
   for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
      if (*p >= 0x80) {
         // Holds a backslash, an x, two digits and the closing zero. The byte 0xE9 becomes the
         // four characters \xE9.
         char hex[5];
         snprintf(hex, sizeof hex, "\\x%02X", *p);
         shown += hex;
      } else {
         shown += (char)*p;
      }
   }
   return shown;
}

/* An ASCII name that can stand in a key; FALSE with a message otherwise. */
bool CheckMaskName(const char *name, MsgList **messages)
{
   // Non-ASCII bytes are looked for first to give them a message of their own, with the name
   // escaped so that it can be shown. Other unusable names, such as an empty one or "a=b", get the
   // general message below.
   for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
      if (*p >= 0x80) {
         MsgList_Append(messages, MSGID(featureCompat.notAscii)
                        "The virtual machine feature name '%s' is not ascii.\n",
                        EscapeNonAscii(name).c_str());
         return false;
      }
   }
   if (!ZestroOfflineIsKeyWord(name)) {
      Zestro_ErrorInvalidArgument(messages);
      return false;
   }
   return true;
}

void FeatureSetMask(ZestroOffline *handle, MsgList **messages, const char *name,
                    const char *value)
{
   if (!CheckMaskName(name, messages)) {
      return;
   }
   // Parsed only to find out whether the text is a valid mask; what gets stored is the caller's
   // text, not a form rebuilt from the parsed mask.
   VMFeatureMask mask;
   if (!VMFeatureMask_Parse(value, &mask)) {
      MsgList_Append(messages, MSGID(featureCompat.parseError)
                     "Could not parse the virtual machine feature mask '%s' = '%s'.\n", name,
                     value);
      return;
   }
   ConfigOps *ops = Ops(handle);
   // The value comes before the key in this call. The name "abc" is stored under
   // "featMask.vm.abc".
   ops->SetString(ops, value, (std::string(kMaskPrefix) + name).c_str());
}

void FeatureDeleteMask(ZestroOffline *handle, MsgList **messages, const char *name)
{
   if (!CheckMaskName(name, messages)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   std::string key = std::string(kMaskPrefix) + name;
   // The explicit test exists for the message: deleting a mask that is not set is reported and not
   // passed over.
   if (ops->IsUnset(ops, key.c_str())) {
      MsgList_Append(messages, MSGID(featureCompat.notfound)
                     "The virtual machine feature mask '%s' was not found.\n", name);
      return;
   }
   ops->Unset(ops, key.c_str());
}

void FeatureDeleteMasks(ZestroOffline *handle, MsgList **)
{
   ConfigOps *ops = Ops(handle);
   // Clears every key under the prefix in one step. Unlike FeatureDeleteMask it gives no message
   // when there was nothing to delete.
   ops->UnsetPrefix(ops, kMaskPrefix);
}

void FeatureSetCompleteMasks(ZestroOffline *handle, MsgList **, bool enabled)
{
   ConfigOps *ops = Ops(handle);
   // Written for false as well; this key is not removed at a default, as the other Booleans here
   // are.
   ops->SetBool(ops, enabled, "featureCompat.vm.completeMasks");
}

/* ---- Migrate ---- */

void MigrateQuery(ZestroOffline *handle, MsgList **, MigrateFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->hostlog = ops->GetString(ops, nullptr, "migrate.hostlog");
   f->migrateEncryption = ops->GetString(ops, nullptr, "migrate.encryptionMode");
   // The members of hostLogData are constants here and do not come from the configuration.
   f->hostLogData.migrateType = 9;
   f->hostLogData.migrationId = 0;
   f->hostLogData.source = false;
   f->hostLogData.hlState = 5;
}

void MigrateSetEncryption(ZestroOffline *handle, MsgList **messages, const char *mode)
{
   ConfigOps *ops = Ops(handle);
   // NULL removes the key, after which the query reports null for the mode.
   if (mode == nullptr) {
      ops->Unset(ops, "migrate.encryptionMode");
      return;
   }
   // The comparison is exact and minds case, so "required" is stored and "Required" is refused
   // with the message below.
   for (const char *word : {"opportunistic", "disabled", "required"}) {
      if (strcmp(mode, word) == 0) {
         ops->SetString(ops, mode, "migrate.encryptionMode");
         return;
      }
   }
   MsgList_Append(messages, MSGID(zestro.invalidEncryptionMode)
                  "The migration encryption mode is invalid.");
}

/* ---- GuestIsolation ---- */

struct IsolationKey {
   // Just the middle part of the key; IsolationQuery adds what stands before and after it.
   const char *name;
   bool defaultValue;
   // The member says that the function is disabled, so true means turned off.
   bool GuestIsolationFieldsShared::*field;
};

// "sharefs" is the one row whose missing key reads as disabled.
const IsolationKey kIsolationKeys[] = {
   {"copy", false, &GuestIsolationFieldsShared::copyDisabled},
   {"dnd", false, &GuestIsolationFieldsShared::dndDisabled},
   {"sharefs", true, &GuestIsolationFieldsShared::sharefsDisabled},
   {"paste", false, &GuestIsolationFieldsShared::pasteDisabled},
   {"statusMsgs", false, &GuestIsolationFieldsShared::statusMsgsDisabled},
};

void IsolationQuery(ZestroOffline *handle, MsgList **, GuestIsolationFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   for (const IsolationKey &row : kIsolationKeys) {
      // For the row "copy" this gives "isolation.tools.copy.disable".
      std::string key = std::string("isolation.tools.") + row.name + ".disable";
      f->*row.field = ops->GetBool(ops, row.defaultValue, key.c_str());
   }
}

}  // namespace

extern "C" GuestOSType ZestroOfflineGuestId(ConfigOps *ops)
{
   char *key = ops->GetString(ops, nullptr, "guestOS");
   // The hint is consulted only when "guestOS" is missing altogether; a value that is present but
   // not recognised does not lead to it.
   if (key == nullptr) {
      key = ops->GetString(ops, nullptr, "hint.guestOS");
   }
   GuestOSType id = key != nullptr ? GuestOS_GetId(key) : GUEST_OS_UNKNOWN;
   // May receive null when neither key is set, which free accepts.
   free(key);
   return id;
}

extern "C" bool ZestroOfflineIsKeyWord(const char *text)
{
   // Null and the empty text are refused here, before the loop, which would let an empty text
   // pass.
   if (text == nullptr || text[0] == '\0') {
      return false;
   }
   /* Only what the loader reads back as a name: printable ASCII. */
   for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
      // Shuts out the space and control characters below it, DEL and everything above, and the two
      // characters # and =. So "abc.def" passes while "a b" and "a=b" do not.
      if (*p <= ' ' || *p >= 0x7f || *p == '#' || *p == '=') {
         return false;
      }
   }
   return true;
}

extern "C" void ZestroOfflineRegisterBios(void)
{
   // The template arguments carry the defaults. Those of the two delays, 0 and 10000, have to
   // equal what BiosQuery assumes for missing keys.
   ZestroOfflineImplBiosTable &t = ZestroOfflineImplBios;
   t.Query = BiosQuery;
   t.SetBiosBootDelay = BiosSetDelay<kBootDelay, 0>;
   t.SetBiosBootOrder = BiosSetText<kBootOrder>;
   t.SetBiosBootRetryDelay = BiosSetDelay<kBootRetryDelay, 10000>;
   t.SetBiosBootRetryEnabled = BiosSetBool<kBootRetryEnabled>;
   t.SetBiosForceSetupOnce = BiosSetBool<kForceSetupOnce>;
   t.SetBiosHddOrder = BiosSetText<kHddOrder>;
   t.SetEFILegacyBootEnabled = BiosSetBool<kLegacyBoot>;
   t.SetEFISecureBootEnabled = BiosSetBool<kSecureBoot>;
   t.SetFirmware = BiosSetFirmware;
   t.SetNetworkBootProtocol = BiosSetNetworkBootProtocol;
}

extern "C" void ZestroOfflineRegisterBootstrap(void)
{
   ZestroOfflineImplBootstrap.Query = BootstrapQuery;
}

extern "C" void ZestroOfflineRegisterDeviceSwap(void)
{
   ZestroOfflineImplDeviceSwapTable &t = ZestroOfflineImplDeviceSwap;
   t.Query = SwapQuery;
   t.ClearScheduledLSIToPVSCSI = SwapClearScheduled;
   t.SetLSIToPVSCSI = SwapSetLsiToPvscsi;
}

extern "C" void ZestroOfflineRegisterFeatureCompat(void)
{
   ZestroOfflineImplFeatureCompatTable &t = ZestroOfflineImplFeatureCompat;
   t.Query = FeatureQuery;
   t.DeleteMask = FeatureDeleteMask;
   t.DeleteMasks = FeatureDeleteMasks;
   t.SetCompleteMasks = FeatureSetCompleteMasks;
   t.SetMask = FeatureSetMask;
}

extern "C" void ZestroOfflineRegisterMigrate(void)
{
   // Migration has one query and one setter here; the other result members have no function that
   // writes them.
   ZestroOfflineImplMigrate.Query = MigrateQuery;
   ZestroOfflineImplMigrate.SetMigrateEncryption = MigrateSetEncryption;
}

extern "C" void ZestroOfflineRegisterGuestIsolation(void)
{
   ZestroOfflineImplGuestIsolation.Query = IsolationQuery;
}
