/*
 * The Serial and Parallel back ends: the serial ports serial0 to serial31
 * and the parallel ports parallel0 to parallel2 of a powered-off VM, each a
 * group of keys "<label>.<name>".
 *
 * A serial backing is checked as a whole (path, proxy and both end points
 * against the backing type) and every broken rule is reported; nothing is
 * written unless the label and every rule hold.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineLabel.h"

namespace {

const uint32_t kLastSerial = 31;
const uint32_t kLastParallel = 2;
const int32_t kNotConnected = 2;

const char kPresent[] = "present";
const char kFileType[] = "fileType";
const char kFileName[] = "fileName";
const char kAutodetect[] = "autodetect";
const char kStartConnected[] = "startConnected";
const char kAllowGuestControl[] = "allowGuestConnectionControl";
const char kBidirectional[] = "bidirectional";
const char kPipeEndPoint[] = "pipe.endPoint";
const char kNetEndPoint[] = "network.endPoint";
const char kVspc[] = "vspc";

enum SerialBacking { DEVICE = 0, FILE_ = 1, THINPRINT = 2, PIPE = 3, NETWORK = 4 };
enum ParallelBacking { PARALLEL_FILE = 1 };
const int32_t kPipeNull = 3;
const int32_t kNetNull = 2;

const ZestroEnumName kSerialTypes[] = {
   {"device", 0}, {"file", 1}, {"thinprint", 2}, {"pipe", 3}, {"network", 4}, {nullptr, -1},
};
const ZestroEnumName kParallelTypes[] = {{"device", 0}, {"file", 1}, {nullptr, -1}};
const ZestroEnumName kPipeEnds[] = {
   {"server", 0}, {"client", 1}, {"named", 2}, {"null", 3}, {nullptr, -1},
};
/* The default row is "server", whose value is 1. */
const ZestroEnumName kNetEnds[] = {{"server", 1}, {"client", 0}, {"null", 2}, {nullptr, -1}};

struct Port {
   const char *word;
   uint32_t last;
};
const Port kSerial = {"serial", kLastSerial};
const Port kParallel = {"parallel", kLastParallel};

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

bool CheckLabel(MsgList **messages, const Port &port, const char *label)
{
   if (ZestroOfflineParseLabel(label, port.word, port.last, nullptr)) {
      return true;
   }
   Zestro_ErrorInvalidDeviceLabel(messages, label);
   return false;
}

/* ---- Setters shared by both objects ---- */

template <const Port *P, const char *Key, bool Default>
void SetBoolKey(ZestroOffline *handle, MsgList **messages, const char *label, bool value)
{
   if (CheckLabel(messages, *P, label)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, Key, Default, value);
   }
}

template <const Port *P>
void Purge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (CheckLabel(messages, *P, label)) {
      ConfigOps_RemoveGroup(Ops(handle), label);
   }
}

/* ---- Serial ---- */

const char kTryNoRxLoss[] = "tryNoRxLoss";
const char kYieldOnMsrRead[] = "yieldOnMsrRead";

bool Empty(const char *text)
{
   return text != nullptr && text[0] == '\0';
}

void SetSerialBackingInfo(ZestroOffline *handle, MsgList **messages, const char *label,
                          int32_t type, const char *path, const char *proxy, int32_t pipeEnd,
                          int32_t netEnd)
{
   bool valid = CheckLabel(messages, kSerial, label);
   bool pathOk = type == DEVICE ? !Empty(path) : path != nullptr && path[0] != '\0';
   bool proxyOk = type == NETWORK ? !Empty(proxy) : proxy == nullptr;
   bool autodetect = type == DEVICE && path == nullptr;
   if (!pathOk || !proxyOk) {
      Zestro_ErrorInvalidBackingPath(messages);
      valid = false;
   }
   /* An end point given where the backing has none: said once for both. */
   bool strayEndPoint = false;
   if (type == PIPE && pipeEnd == kPipeNull) {
      MsgList_Append(messages, MSGID(serial.noPipeNull)
                     "The serial port pipe end point cannot be NULL.");
      valid = false;
   } else if (type != PIPE && pipeEnd != kPipeNull) {
      strayEndPoint = true;
   }
   if (type == NETWORK && netEnd == kNetNull) {
      MsgList_Append(messages, MSGID(serial.noNetNull)
                     "The serial port network end point cannot be NULL.");
      valid = false;
   } else if (type != NETWORK && netEnd != kNetNull) {
      strayEndPoint = true;
   }
   if (strayEndPoint) {
      MsgList_Append(messages, MSGID(sio.invalidParameter) "One or more parameters are invalid.");
      valid = false;
   }
   if (!valid) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   ConfigOps_SetBoolOrRemove(ops, label, kAutodetect, false, autodetect);
   Zestro_ConfigSetEnum(ops, label, kFileType, kSerialTypes, type);
   if (autodetect) {
      return;
   }
   ConfigOps_SetStringOrRemove(ops, label, kFileName, nullptr, path);
   if (type == PIPE) {
      ConfigOps_Remove(ops, label, kNetEndPoint);
      ConfigOps_Remove(ops, label, kVspc);
      Zestro_ConfigSetEnum(ops, label, kPipeEndPoint, kPipeEnds, pipeEnd);
   } else if (type == NETWORK) {
      ConfigOps_Remove(ops, label, kPipeEndPoint);
      Zestro_ConfigSetEnum(ops, label, kNetEndPoint, kNetEnds, netEnd);
      ConfigOps_SetStringOrRemove(ops, label, kVspc, nullptr, proxy);
   }
}

/* Calls read(view, label, entry) for every present port, in label order. */
template <typename Entry, typename Read>
Entry *ReadPorts(ZestroOffline *handle, const Port &port, uint64_t *count, Read read)
{
   Entry *entries = (Entry *)calloc(port.last + 1, sizeof(Entry));
   for (uint32_t n = 0; n <= port.last; n++) {
      char label[sizeof "parallel4294967295"];
      snprintf(label, sizeof label, "%s%u", port.word, n);
      ConfigOps *view = ConfigOps_CreatePrefixed(Ops(handle), "%s.", label);
      if (view->GetBool(view, false, kPresent)) {
         Entry &entry = entries[(*count)++];
         entry.label = strdup(label);
         read(view, entry);
      }
      ConfigOps_Free(view);
   }
   return entries;
}

void QuerySerial(ZestroOffline *handle, MsgList **, SerialFieldsShared *fields)
{
   fields->perDevice = ReadPorts<Serial_SerialInfo>(
      handle, kSerial, &fields->perDeviceCount, [](ConfigOps *view, Serial_SerialInfo &port) {
         port.readOnly = view->GetBool(view, false, "readonly");
         port.autoDetect = view->GetBool(view, false, kAutodetect);
         port.startConnected = view->GetBool(view, true, kStartConnected);
         port.allowGuestControl = view->GetBool(view, true, kAllowGuestControl);
         port.yieldOnMsrRead = view->GetBool(view, false, kYieldOnMsrRead);
         port.backingType = Zestro_ConfigGetEnum(view, kFileType, kSerialTypes);
         port.backingPathName = view->GetString(view, nullptr, kFileName);
         port.tryNoRxLoss = view->GetBool(view, false, kTryNoRxLoss);
         port.pipeEndPoint = Zestro_ConfigGetEnum(view, kPipeEndPoint, kPipeEnds);
         port.netEndPoint = Zestro_ConfigGetEnum(view, kNetEndPoint, kNetEnds);
         port.vspcPath = view->GetString(view, nullptr, kVspc);
         port.connectionStatus = kNotConnected;
      });
}

/* ---- Parallel ---- */

void SetParallelBackingInfo(ZestroOffline *handle, MsgList **messages, const char *label,
                            int32_t type, const char *path, bool bidirectional)
{
   if (!CheckLabel(messages, kParallel, label)) {
      return;
   }
   bool autodetect = type != PARALLEL_FILE && path == nullptr;
   ConfigOps *ops = Ops(handle);
   ConfigOps_SetBoolOrRemove(ops, label, kAutodetect, false, autodetect);
   Zestro_ConfigSetEnum(ops, label, kFileType, kParallelTypes, type);
   ConfigOps_SetBoolOrRemove(ops, label, kBidirectional, true, bidirectional);
   if (!autodetect) {
      ConfigOps_SetStringOrRemove(ops, label, kFileName, nullptr, path);
   }
}

void QueryParallel(ZestroOffline *handle, MsgList **, ParallelFieldsShared *fields)
{
   fields->perDevice = ReadPorts<Parallel_ParallelInfo>(
      handle, kParallel, &fields->perDeviceCount,
      [](ConfigOps *view, Parallel_ParallelInfo &port) {
         port.autoDetect = view->GetBool(view, false, kAutodetect);
         port.bidirectional = view->GetBool(view, true, kBidirectional);
         port.startConnected = view->GetBool(view, true, kStartConnected);
         port.allowGuestControl = view->GetBool(view, true, kAllowGuestControl);
         port.backingType = Zestro_ConfigGetEnum(view, kFileType, kParallelTypes);
         port.backingPathName = view->GetString(view, nullptr, kFileName);
         port.connectionStatus = kNotConnected;
      });
}

}  // namespace

extern "C" void ZestroOfflineRegisterParallel(void)
{
   ZestroOfflineImplParallelTable &table = ZestroOfflineImplParallel;
   table.Query = QueryParallel;
   table.Purge = Purge<&kParallel>;
   table.SetAllowGuestControl = SetBoolKey<&kParallel, kAllowGuestControl, true>;
   table.SetBackingInfo = SetParallelBackingInfo;
   table.SetPresent = SetBoolKey<&kParallel, kPresent, false>;
   table.SetStartConnected = SetBoolKey<&kParallel, kStartConnected, true>;
}

extern "C" void ZestroOfflineRegisterSerial(void)
{
   ZestroOfflineImplSerialTable &table = ZestroOfflineImplSerial;
   table.Query = QuerySerial;
   table.Purge = Purge<&kSerial>;
   table.SetAllowGuestControl = SetBoolKey<&kSerial, kAllowGuestControl, true>;
   table.SetBackingInfo = SetSerialBackingInfo;
   table.SetPresent = SetBoolKey<&kSerial, kPresent, false>;
   table.SetStartConnected = SetBoolKey<&kSerial, kStartConnected, true>;
   table.SetTryNoRxLoss = SetBoolKey<&kSerial, kTryNoRxLoss, false>;
   table.SetYieldOnMsrRead = SetBoolKey<&kSerial, kYieldOnMsrRead, false>;
}
