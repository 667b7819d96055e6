/*
 * The Ethernet back end: the virtual network adapters of a powered-off VM,
 * ethernet0 to ethernet9, each a group of keys "<label>.<name>".
 *
 * Like every back end it runs inside the generated entry points with the
 * handle's lock held.  A setter checks its label and every value first and
 * reports each refusal; it writes only when nothing was refused.  Writes
 * are set-or-remove against the default the query assumes for a missing
 * key.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <utility>

#include "featureState/featureState.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineLabel.h"

namespace {

// Fills the Ethernet operation table with functions that read and write adapter settings as
// configuration keys, all reached through Ops. The key tables drive both directions: Query walks
// them to fill one Info per adapter that is present, and the registration templates turn rows with
// a setter into functions that write that row's key. The remaining setters are written out because
// they take several values or need checks of their own. Defaults therefore appear both in tables
// and in setter calls, and the two must agree, or a removed key would be read back as another
// value.
typedef Ethernet_EthernetInfo Info;
typedef ZestroOfflineImplEthernetTable Table;

// The highest adapter number, inclusive: loops run with <= and arrays need one slot more, so 9
// gives ten adapters.
const uint32_t kLastAdapter = 9;
const int32_t kNotConnected = 3;
const char kUptOption[] = "tqxnet3.enableUPT";

// The numbers are the values kept in Info and passed to the setters, the texts are what stands in
// the configuration. The row with a null text and -1 closes the list.
const ZestroEnumName kVirtualDevs[] = {
   {"vlance", 0}, {"tqxnet", 1}, {"tqxnet3", 2}, {"vrdma", 3},
   {"e1000", 4},  {"e1000e", 5}, {nullptr, -1},
};
const ZestroEnumName kConnectionTypes[] = {
   {"bridged", 0}, {"monitor_dev", 1}, {"hostonly", 2}, {"nat", 3},
   {"custom", 4},  {"pvn", 5},         {nullptr, -1},
};
// Value 0 has a row but no text, so there is no word in the configuration that stands for it.
const ZestroEnumName kAddressTypes[] = {
   {nullptr, 0}, {"static", 1}, {"generated", 2}, {"kettrin", 3}, {nullptr, -1},
};
const ZestroEnumName kMigrateConnects[] = {
   {nullptr, 0}, {"connect", 1}, {"disconnect", 2}, {nullptr, -1},
};
const int32_t kAddressGenerated = 2;
const int32_t kAddressKettrin = 3;

// Ties a key to its default and to the Info member that receives it, so a new integer setting
// needs a row here and no new code in ReadAdapter.
struct IntKey {
   const char *key;
   int32_t defaultValue;
   int32_t Info::*field;
};

// The defaults here are what a missing key reads as. The setters below repeat them as literals,
// for example -1 for "limit" and 0 for "reservation", so change both places together.
const IntKey kIntKeys[] = {
   {"limit", -1, &Info::limit},
   {"features", 0, &Info::features},
   {"rxbw.limit", -1, &Info::rxbwLimit},
   {"txbw.limit", -1, &Info::txbwLimit},
   {"reservation", 0, &Info::reservation},
   {"rxfi.droprate", 0, &Info::rxfiDroprate},
   {"rxfi.dropsize", 0, &Info::rxfiDropsize},
   {"txfi.droprate", 0, &Info::txfiDroprate},
   {"txfi.dropsize", 0, &Info::txfiDropsize},
   {"rxlatency.latency", -1, &Info::rxlatency},
   {"txlatency.latency", -1, &Info::txlatency},
   {"pciSlotNumber", -1, &Info::pciSlotNumber},
   {"pxm", -1, &Info::numaNode},
   {"dvs.connectionId", 0, &Info::dvsConnectionId},
};

// There is no default column: a missing text key is read as a null pointer, which keeps it apart
// from an empty text.
struct TextKey {
   const char *key;
   char *Info::*field;
};

const TextKey kTextKeys[] = {
   {"vnet", &Info::vnet},
   {"pvnID", &Info::pvnID},
   {"shares", &Info::shares},
   {"address", &Info::address},
   {"bsdName", &Info::bsdName},
   {"devName", &Info::devName},
   {"dvs.portId", &Info::dvsPortId},
   {"externalId", &Info::externalId},
   {"displayName", &Info::displayName},
   {"dvs.switchId", &Info::dvsSwitchId},
   {"networkName", &Info::networkName},
   {"dvs.portgroupId", &Info::dvsPortgroupId},
   {"opaqueNetwork.id", &Info::opaqueNetworkId},
   {"opaqueNetwork.type", &Info::opaqueNetworkType},
   {"generatedAddress", &Info::generatedAddress},
};

/* Booleans with a plain setter point at it; the others are set with
 * several values at once, or not offline. */
struct BoolKey {
   const char *key;
   bool defaultValue;
   // Null for a key that has a setter but no place in the result.
   bool Info::*field;
   // A pointer to a slot of the operation table, not to a function. Registration stores the
   // generated setter in that slot.
   void (*Table::*setter)(ZestroOffline *, MsgList **, const char *, bool);
};

// A row's position is its template index in SetBoolKey, and registration takes it from this same
// array, so rows may be reordered or added freely. "present" has no field because Query lists an
// adapter only when that key is true.
const BoolKey kBoolKeys[] = {
   {"noUPT", false, &Info::noUPT, nullptr},
   {"noPromisc", false, &Info::noPromisc, nullptr},
   {"isolation", false, &Info::isolation, &Table::SetIsolation},
   {"upt", false, &Info::uptEnabled, nullptr},
   {"wifiEnabled", false, &Info::wifiEnabled, nullptr},
   {"wakeOnPcktRcv", true, &Info::wakeOnPcktRcv, &Table::SetWakeOnPcktRcv},
   {"startConnected", true, &Info::startConnected, &Table::SetStartConnected},
   {"allowGuestConnectionControl", true, &Info::allowGuestControl,
    &Table::SetAllowGuestControl},
   {"noForgedSrcAddr", false, &Info::noForgedSrcAddr, nullptr},
   {"downWhenAddrMismatch", false, &Info::downWhenAddrMismatch, nullptr},
   {"uptCompatibility", false, &Info::uptCompatibilityEnabled, &Table::SetUptCompatibility},
   {"linkStatePropagation.enable", false, &Info::linkStatePropagationEnable,
    &Table::SetLinkStatePropagation},
   {"realtime", false, &Info::strictLatencyEnabled, nullptr},
   {"present", false, nullptr, &Table::SetPresent},
};

// As with the Booleans, a null setter marks a value that another function writes; "addressType" is
// written by SetAddressType together with the address.
struct EnumKey {
   const char *key;
   const ZestroEnumName *names;
   int32_t Info::*field;
   void (*Table::*setter)(ZestroOffline *, MsgList **, const char *, int32_t);
};

const EnumKey kEnumKeys[] = {
   {"virtualDev", kVirtualDevs, &Info::virtualDev, &Table::SetVirtualDevice},
   {"addressType", kAddressTypes, &Info::addressType, nullptr},
   {"connectionType", kConnectionTypes, &Info::connectionType, &Table::SetConnectionType},
   {"migrateConnect", kMigrateConnects, &Info::migrateConnect,
    &Table::SetMigrateConnectionControl},
};

/* The strict-latency settings, read only while "realtime" is on. */
struct LatencyKey {
   // One of the numeric settings that share the same handling; the Boolean and the offload value
   // are treated apart because their rules differ.
   const char *key;
   int32_t defaultValue;
   int32_t Info::*field;
};

const char kMeasureLatency[] = "measureLatency";
const char kDisableOffload[] = "disableOffload";
const int32_t kDisableOffloadDefault = 3;
// SetStrictLatencyParams pairs its arguments with these rows by position, so the order here and
// the order of its sizes array must stay the same.
const LatencyKey kLatencySizes[] = {
   {"maxRxQueues", 1, &Info::maxRxQueues},
   {"maxTxQueues", 1, &Info::maxTxQueues},
   {"rxDataRingDescSize", 256, &Info::rxDataRingDescSize},
   {"txDataRingDescSize", 256, &Info::txDataRingDescSize},
};

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

/* Appends the label message for anything but "ethernet0" to "ethernet9". */
bool CheckLabel(MsgList **messages, const char *label)
{
   // The parsed number is not needed, hence the null last argument; the keys are later addressed
   // by the label text itself.
   if (ZestroOfflineParseLabel(label, "ethernet", kLastAdapter, nullptr)) {
      return true;
   }
   Zestro_ErrorInvalidDeviceLabel(messages, label);
   return false;
}

// Looks up "<label>.present" through a temporary prefixed view, which has to be freed here. A
// missing key counts as absent. Callers check the label first.
bool IsPresent(ConfigOps *ops, const char *label)
{
   ConfigOps *view = ConfigOps_CreatePrefixed(ops, "%s.", label);
   bool present = view->GetBool(view, false, "present");
   ConfigOps_Free(view);
   return present;
}

/* ---- Query ---- */

void ReadAdapter(ConfigOps *view, const char *label, Info *info)
{
   // The label is copied because Query passes a buffer on its own stack, which is gone when the
   // result is used.
   info->label = strdup(label);
   for (const IntKey &row : kIntKeys) {
      info->*row.field = view->GetInt(view, row.defaultValue, row.key);
   }
   // The strings obtained here are stored in the result without a further copy and are not freed
   // here.
   for (const TextKey &row : kTextKeys) {
      info->*row.field = view->GetString(view, nullptr, row.key);
   }
   for (const BoolKey &row : kBoolKeys) {
      // Rows without a field, such as "present", must be skipped, since going through a null
      // member pointer is undefined.
      if (row.field != nullptr) {
         info->*row.field = view->GetBool(view, row.defaultValue, row.key);
      }
   }
   for (const EnumKey &row : kEnumKeys) {
      info->*row.field = Zestro_ConfigGetEnum(view, row.key, row.names);
   }
   // Depends on the Boolean loop above, which has just filled this member from "realtime". Reading
   // it earlier would give the zero from calloc.
   bool strict = info->strictLatencyEnabled;
   // While strict latency is off, stored values are ignored and defaults reported. With "realtime"
   // false and "maxRxQueues" set to 4, for example, the result still says 1.
   info->measureLatency = strict ? view->GetBool(view, true, kMeasureLatency) : true;
   for (const LatencyKey &row : kLatencySizes) {
      info->*row.field = strict ? view->GetInt(view, row.defaultValue, row.key)
                                : row.defaultValue;
   }
   info->disableOffload = strict ? view->GetInt(view, kDisableOffloadDefault, kDisableOffload)
                                 : kDisableOffloadDefault;
   // These three are fixed values and not read from the configuration.
   info->portID = 0;
   info->connectionStatus = kNotConnected;
   info->passthruStatus = 0;
}

void Query(ZestroOffline *handle, MsgList **, EthernetFieldsShared *fields)
{
   ConfigOps *ops = Ops(handle);
   // Sized for the case that every adapter is present, and zeroed, so slots beyond the count stay
   // empty. The count is only incremented below, so the caller must pass in fields whose
   // perDeviceCount is zero.
   fields->perDevice = (Info *)calloc(kLastAdapter + 1, sizeof(Info));
   for (uint32_t n = 0; n <= kLastAdapter; n++) {
      ConfigOps *view = ConfigOps_CreatePrefixed(ops, "ethernet%u.", n);
      if (view->GetBool(view, false, "present")) {
         // Room for the largest 32-bit number, though the loop stops at 9.
         char label[sizeof "ethernet4294967295"];
         snprintf(label, sizeof label, "ethernet%u", n);
         // Entries are packed without gaps. If only ethernet0 and ethernet4 are present they land
         // in slots 0 and 1, so the adapter number must be taken from the label and not from the
         // index.
         ReadAdapter(view, label, &fields->perDevice[fields->perDeviceCount++]);
      }
      ConfigOps_Free(view);
   }
}

/* ---- Setters of one key ---- */

template <size_t I>
void SetBoolKey(ZestroOffline *handle, MsgList **messages, const char *label, bool value)
{
   // Key and default come from row I. A value equal to the default removes the key: true for
   // "startConnected" leaves no entry, false writes one.
   if (CheckLabel(messages, label)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, kBoolKeys[I].key,
                                kBoolKeys[I].defaultValue, value);
   }
}

// The enum counterpart of SetBoolKey. The row's own name list is passed on, the same list
// ReadAdapter uses to turn the text back into a number.
template <size_t I>
void SetEnumKey(ZestroOffline *handle, MsgList **messages, const char *label, int32_t value)
{
   if (CheckLabel(messages, label)) {
      Zestro_ConfigSetEnum(Ops(handle), label, kEnumKeys[I].key, kEnumKeys[I].names, value);
   }
}

/* Text keys have no default: a text is written, NULL removes the key. */
void SetTexts(ZestroOffline *handle, const char *label,
              std::initializer_list<std::pair<const char *, const char *>> keys)
{
   // Keys are handled one after another in the order given, so a caller that passes three texts
   // sets or removes all three in one call.
   for (const auto &[key, text] : keys) {
      ConfigOps_SetStringOrRemove(Ops(handle), label, key, nullptr, text);
   }
}

// The key is a template parameter, which gives each key a function of the plain signature the
// operation table expects.
template <const char *Key>
void SetTextKey(ZestroOffline *handle, MsgList **messages, const char *label, const char *text)
{
   if (CheckLabel(messages, label)) {
      SetTexts(handle, label, {{Key, text}});
   }
}

// Named arrays are needed because a string literal cannot be a template argument.
const char kNetworkName[] = "networkName";
const char kExternalId[] = "externalId";
const char kPvnId[] = "pvnID";

/* ---- Presence and moves ---- */

void IsPresentCheck(ZestroOffline *handle, MsgList **messages, const char *label)
{
   // The order matters: a bad label yields just the label message, and the configuration is not
   // searched with it.
   if (CheckLabel(messages, label) && !IsPresent(Ops(handle), label)) {
      Zestro_ErrorDoesNotExist(messages, label);
   }
}

// Does not ask whether the adapter is present, so leftover keys of an absent one are cleared too.
// MoveDevice also passes this function to the shared move helper.
void Purge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (CheckLabel(messages, label)) {
      ConfigOps_RemoveGroup(Ops(handle), label);
   }
}

void MoveDevice(ZestroOffline *handle, MsgList **messages, const char *from, const char *to)
{
   ConfigOps *ops = Ops(handle);
   // Refusals are gathered in a list of their own, since the caller's list may already hold
   // messages and could not show whether this call was refused.
   MsgList *own = nullptr;
   if (CheckLabel(&own, from) && !IsPresent(ops, from)) {
      Zestro_ErrorDoesNotExist(&own, from);
   }
   // The target is checked even if the source was refused, so one call can report both. Moving a
   // present ethernet1 to ethernet1 is refused here as already existing.
   if (CheckLabel(&own, to) && IsPresent(ops, to)) {
      Zestro_ErrorAlreadyExists(&own, to);
   }
   if (own != nullptr) {
      MsgList_AppendMsgList(messages, own);
      return;
   }
   // Reached only with two valid labels, a source that is present and a target that is not.
   ZestroOfflineMoveDevice(handle, from, to, Purge, messages);
}

/* ---- Setters of several keys ---- */

void SetSecurityPolicy(ZestroOffline *handle, MsgList **messages, const char *label,
                       bool noPromisc, bool downWhenAddrMismatch, bool noForgedSrcAddr)
{
   // The values are plain Booleans, so the label is all there is to check. These keys have no
   // setter in kBoolKeys because they are set together here.
   if (!CheckLabel(messages, label)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   ConfigOps_SetBoolOrRemove(ops, label, "noPromisc", false, noPromisc);
   ConfigOps_SetBoolOrRemove(ops, label, "downWhenAddrMismatch", false, downWhenAddrMismatch);
   ConfigOps_SetBoolOrRemove(ops, label, "noForgedSrcAddr", false, noForgedSrcAddr);
}

void SetAddressType(ZestroOffline *handle, MsgList **messages, const char *label, int32_t type,
                    const char *address)
{
   if (!CheckLabel(messages, label)) {
      return;
   }
   Zestro_ConfigSetEnum(Ops(handle), label, "addressType", kAddressTypes, type);
   // The type decides which key receives the address. Types 2 and 3 use "generatedAddress", others
   // use "address"; the key that is not chosen keeps what it had.
   bool generated = type == kAddressGenerated || type == kAddressKettrin;
   SetTexts(handle, label, {{generated ? "generatedAddress" : "address", address}});
}

void SetCustomTypeBacking(ZestroOffline *handle, MsgList **messages, const char *label,
                          const char *vnet, const char *bsdName, const char *displayName)
{
   // The three texts describe one backing, and a NULL for one of them removes its key, so nothing
   // of the previous backing remains in these keys.
   if (CheckLabel(messages, label)) {
      SetTexts(handle, label, {{"vnet", vnet}, {"bsdName", bsdName}, {"displayName", displayName}});
   }
}

void SetOpaqueNetworkTypeBacking(ZestroOffline *handle, MsgList **messages, const char *label,
                                 const char *networkId, const char *networkType)
{
   if (CheckLabel(messages, label)) {
      SetTexts(handle, label,
               {{"opaqueNetwork.id", networkId}, {"opaqueNetwork.type", networkType}});
   }
}

void SetDvsTypeBacking(ZestroOffline *handle, MsgList **messages, const char *label,
                       const char *switchId, const char *portId, const char *portgroupId,
                       int32_t connectionId)
{
   if (!CheckLabel(messages, label)) {
      return;
   }
   SetTexts(handle, label,
            {{"dvs.switchId", switchId}, {"dvs.portId", portId}, {"dvs.portgroupId", portgroupId}});
   // A connection id of 0 is what the query reports for a missing key, so passing 0 removes it.
   ConfigOps_SetIntOrRemove(Ops(handle), label, "dvs.connectionId", 0, connectionId);
}

void SetFeatures(ZestroOffline *handle, MsgList **messages, const char *label, int32_t features)
{
   // The label's verdict is kept instead of returning at once, so that a bad label and a bad mask
   // are both reported by the same call.
   bool valid = CheckLabel(messages, label);
   if (features < 0) {
      MsgList_Append(messages, MSGID(ethernet.invalidFeature) "Ethernet feature mask %d is invalid.",
                     features);
      return;
   }
   if (valid) {
      ConfigOps_SetIntOrRemove(Ops(handle), label, "features", 0, features);
   }
}

void SetPciSlotNumber(ZestroOffline *handle, MsgList **messages, const char *label, int32_t slot)
{
   bool valid = CheckLabel(messages, label);
   // -1 is accepted: it is the default and removes the key. Slot 0 is written, and -2 is refused.
   if (slot < -1) {
      Zestro_ErrorInvalidPciSlot(messages, slot, label);
      return;
   }
   if (valid) {
      ConfigOps_SetIntOrRemove(Ops(handle), label, "pciSlotNumber", -1, slot);
   }
}

void SetNumaNode(ZestroOffline *handle, MsgList **messages, const char *label, int32_t node)
{
   bool valid = CheckLabel(messages, label);
   // The range check and the write are left to the shared helper, which receives the label's
   // verdict as its last argument; a bad label does not end the call here.
   ZestroOfflineSetNumaNode(handle, messages, label, node, valid);
}

void SetNiocTypeBacking(ZestroOffline *handle, MsgList **messages, const char *label,
                        int32_t reservation, const char *shares, int32_t limit)
{
   // The rule is reservation >= 0, and limit either -1 or at least the reservation. With a
   // reservation of 100, limits of -1 and 100 pass and 50 is refused.
   bool valid = CheckLabel(messages, label);
   const char *invalidLimit = MSGID(mac.NIOC.invalidLimit)
      "The Network I/O admission control (NIOC) limit of %d is invalid.";
   if (reservation < 0) {
      MsgList_Append(messages, MSGID(mac.NIOC.invalidReservation)
                     "The Network I/O admission control (NIOC) reservation of %d is invalid.",
                     reservation);
      valid = false;
      // Against a negative reservation the usual comparison means nothing, so the limit is judged
      // alone. Reservation -5 with limit -3 gives two messages, with limit 10 just one.
      if (limit < -1) {
         MsgList_Append(messages, invalidLimit, limit);
      }
   } else if (limit != -1 && limit < reservation) {
      // Also catches limits below -1, because the reservation is known to be zero or more at this
      // point.
      MsgList_Append(messages, invalidLimit, limit);
      valid = false;
   }
   if (!valid) {
      return;
   }
   SetTexts(handle, label, {{"shares", shares}});
   ConfigOps_SetIntOrRemove(Ops(handle), label, "limit", -1, limit);
   ConfigOps_SetIntOrRemove(Ops(handle), label, "reservation", 0, reservation);
}

void SetTransferLatency(ZestroOffline *handle, MsgList **messages, const char *label,
                        int32_t txlatency, int32_t rxlatency)
{
   bool valid = CheckLabel(messages, label);
   // Both ends are included: -1 and 2000 pass, -2 and 2001 do not. -1 is the default and removes
   // the key.
   auto inRange = [](int32_t latency) { return latency >= -1 && latency <= 2000; };
   if (!inRange(txlatency)) {
      MsgList_Append(messages, MSGID(ethernet.invalidTxLatency) "Transmit latency %d is invalid.",
                     txlatency);
      valid = false;
   }
   if (!inRange(rxlatency)) {
      MsgList_Append(messages, MSGID(ethernet.invalidRxLatency) "Receive latency %d is invalid.",
                     rxlatency);
      valid = false;
   }
   if (valid) {
      ConfigOps_SetIntOrRemove(Ops(handle), label, "txlatency.latency", -1, txlatency);
      ConfigOps_SetIntOrRemove(Ops(handle), label, "rxlatency.latency", -1, rxlatency);
   }
}

void SetTransferRate(ZestroOffline *handle, MsgList **messages, const char *label,
                     int32_t txfiDroprate, int32_t rxfiDroprate, int32_t txfiDropsize,
                     int32_t rxfiDropsize, int32_t txbwLimit, int32_t rxbwLimit)
{
   const int32_t kMaxBandwidth = 10485760;
   // One row carries a value with its verdict, key, default and message, so checking and writing
   // run over the same list and cannot drift apart.
   struct Value {
      int32_t value;
      bool ok;
      const char *key;
      int32_t defaultValue;
      // A format text that must contain exactly one %d, filled with the refused value.
      const char *invalid;
   } values[] = {
      {txfiDroprate, txfiDroprate <= 1000, "txfi.droprate", 0,
       MSGID(ethernet.invalidTxfiDroprate) "Packet transmit drop rate %d is invalid."},
      {rxfiDroprate, rxfiDroprate <= 1000, "rxfi.droprate", 0,
       MSGID(ethernet.invalidRxfiDroprate) "Packet receive drop rate %d is invalid."},
      {txfiDropsize, txfiDropsize >= 0, "txfi.dropsize", 0,
       MSGID(ethernet.invalidTxfiDropsize) "Packet transmit drop size %d is invalid."},
      {rxfiDropsize, rxfiDropsize >= 0, "rxfi.dropsize", 0,
       MSGID(ethernet.invalidRxfiDropsize) "Packet receive drop size %d is invalid."},
      {txbwLimit, txbwLimit >= -1 && txbwLimit <= kMaxBandwidth, "txbw.limit", -1,
       MSGID(ethernet.invalidTxbwLimit) "Transmit bandwidth limit %d is invalid."},
      {rxbwLimit, rxbwLimit >= -1 && rxbwLimit <= kMaxBandwidth, "rxbw.limit", -1,
       MSGID(ethernet.invalidRxbwLimit) "Receive bandwidth limit %d is invalid."},
   };
   bool valid = CheckLabel(messages, label);
   // Goes through all rows before deciding, so several bad values give several messages, in row
   // order, and one bad value keeps all six from being written.
   for (const Value &v : values) {
      if (!v.ok) {
         MsgList_Append(messages, v.invalid, v.value);
         valid = false;
      }
   }
   if (!valid) {
      return;
   }
   for (const Value &v : values) {
      ConfigOps_SetIntOrRemove(Ops(handle), label, v.key, v.defaultValue, v.value);
   }
}

void SetUptEnabled(ZestroOffline *handle, MsgList **messages, const char *label, bool enabled)
{
   // Turning UPT off needs no support from the VM; the option is consulted just for turning it on.
   bool supported = !enabled || ZestroOffline_IsOptionEnabled(handle, kUptOption);
   if (!supported) {
      MsgList_Append(messages, MSGID(ethernet.uptUnsupportedHWVersion)
                     "UPT support is not available in this virtual hardware.");
   }
   // CheckLabel stands first so that a bad label is still reported when UPT is unsupported.
   if (CheckLabel(messages, label) && supported) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, "upt", false, enabled);
   }
}

void SetStrictLatencyParams(ZestroOffline *handle, MsgList **messages, const char *label,
                            bool strict, bool measureLatency, int32_t maxRxQueues,
                            int32_t maxTxQueues, int32_t rxDataRingDescSize,
                            int32_t txDataRingDescSize, int32_t disableOffload)
{
   // With the feature off the call ends quietly, before the label is looked at, so no message
   // appears.
   if (!FeatureState_IsOn(FEATURE_RealtimeNetworking) || !CheckLabel(messages, label)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   ConfigOps_SetBoolOrRemove(ops, label, "realtime", false, strict);
   if (!strict) {
      // The dependent keys go with the switch. Otherwise old values would take effect again as
      // soon as "realtime" was turned back on.
      ConfigOps_Remove(ops, label, kMeasureLatency);
      for (const LatencyKey &row : kLatencySizes) {
         ConfigOps_Remove(ops, label, row.key);
      }
      ConfigOps_Remove(ops, label, kDisableOffload);
      return;
   }
   ConfigOps_SetBoolOrRemove(ops, label, kMeasureLatency, true, measureLatency);
   const int32_t sizes[] = {maxRxQueues, maxTxQueues, rxDataRingDescSize, txDataRingDescSize};
   for (size_t i = 0; i < std::size(kLatencySizes); i++) {
      // Zero or less means leave the stored value alone. If "maxRxQueues" is 4, passing 0 keeps 4,
      // passing 1 removes the key as the default, and passing 8 writes 8.
      if (sizes[i] > 0) {
         ConfigOps_SetIntOrRemove(ops, label, kLatencySizes[i].key,
                                  kLatencySizes[i].defaultValue, sizes[i]);
      }
   }
   // Here -1 means unchanged, so that 0 can still be written; 3, the default, removes the key.
   if (disableOffload != -1) {
      ConfigOps_SetIntOrRemove(ops, label, kDisableOffload, kDisableOffloadDefault,
                               disableOffload);
   }
}

// Expands to one assignment per row that has a setter. Row 2, "isolation", puts SetBoolKey<2> into
// SetIsolation. The casts to void give both branches of the conditional the same type.
template <size_t... I>
void RegisterBoolSetters(std::index_sequence<I...>)
{
   ((kBoolKeys[I].setter != nullptr
        ? (void)(ZestroOfflineImplEthernet.*kBoolKeys[I].setter = SetBoolKey<I>)
        : (void)0),
    ...);
}

template <size_t... I>
void RegisterEnumSetters(std::index_sequence<I...>)
{
   ((kEnumKeys[I].setter != nullptr
        ? (void)(ZestroOfflineImplEthernet.*kEnumKeys[I].setter = SetEnumKey<I>)
        : (void)0),
    ...);
}

}  // namespace

// Must run before the table is called through. The slots named by kBoolKeys and kEnumKeys are
// filled by the two templates, the others by hand below.
extern "C" void ZestroOfflineRegisterEthernet(void)
{
   Table &table = ZestroOfflineImplEthernet;
   table.Query = Query;
   RegisterBoolSetters(std::make_index_sequence<std::size(kBoolKeys)>());
   RegisterEnumSetters(std::make_index_sequence<std::size(kEnumKeys)>());
   table.IsPresent = IsPresentCheck;
   table.MoveDevice = MoveDevice;
   table.Purge = Purge;
   table.SetAddressType = SetAddressType;
   table.SetCustomTypeBacking = SetCustomTypeBacking;
   table.SetDvsTypeBacking = SetDvsTypeBacking;
   table.SetExternalId = SetTextKey<kExternalId>;
   table.SetFeatures = SetFeatures;
   table.SetNetworkName = SetTextKey<kNetworkName>;
   table.SetNiocTypeBacking = SetNiocTypeBacking;
   table.SetNumaNode = SetNumaNode;
   table.SetOpaqueNetworkTypeBacking = SetOpaqueNetworkTypeBacking;
   table.SetPciSlotNumber = SetPciSlotNumber;
   table.SetPvnTypeBacking = SetTextKey<kPvnId>;
   table.SetSecurityPolicy = SetSecurityPolicy;
   table.SetStrictLatencyParams = SetStrictLatencyParams;
   table.SetTransferLatency = SetTransferLatency;
   table.SetTransferRate = SetTransferRate;
   table.SetUptEnabled = SetUptEnabled;
}
