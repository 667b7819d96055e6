/*
 * Every device of the configuration that is not storage: the host ports
 * (serial, parallel, floppy), the PCI bridges and pass-through devices,
 * the USB and xHCI controllers, the sound card and the display, the
 * network adapters, and the processors, memory, vmi ROM and KESTIL device.
 *
 * Each present unit is one "dev/#_<class><n>" element; the readers fill it
 * from the "<prefix>.*" keys and number the present units of a class from
 * its first "ix" without gaps; the writers synchronise the keys from the
 * element and never write "ix", "name", "key" or "class" back.  A reader
 * marks the element present, so a FALSE left by an earlier write cannot
 * outlive the read.
 *
 * Tree words are the schema's: a configuration text that differs from one
 * only in case reads as that word (an "E1000" adapter would otherwise make
 * the whole VM unmountable), and a writer compares such words without
 * regard to case, so an unchanged adapter is not rewritten.
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "floppylib/floppyLib.h"
#include "hwversion/hwversion.h"
#include "log/log.h"
#include "string/strutil.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"

using namespace vmdbvmcfg;

namespace {

const VmdbVmCfgChoice kEndPoint[] = {
   {"client", "client"}, {"server", "server"}, {"named", "named"}, {nullptr, "server"}};
const VmdbVmCfgChoice kRenderer[] = {{"automatic", "automatic"},
                                     {"hardware", "hardware"},
                                     {"software", "software"},
                                     {nullptr, "automatic"}};

std::string Key(const std::string &prefix, const char *suffix)
{
   return prefix + "." + suffix;
}

/* The element's own nodes, in the recipe's order, after entering it. */
struct Header {
   int ix;
   std::string name;
   std::string key;
   const char *cls;
   int classIx;      /* -1: the class sets none */
   bool removable;
};

int EnterElement(VmdbCtx *ctx, RbTreeStr *seen, const std::string &elem)
{
   if (RbTreeStr_Insert(seen, elem.c_str(), nullptr) == nullptr) {
      return VMDB_E_NOMEM;
   }
   return Vmdb_SetCurrentPath(ctx, elem.c_str());
}

int SetHeader(VmdbCtx *ctx, ConfigOps *ops, const Header &h)
{
   int ret = VmdbVmCfgSetBool(ctx, "present", true);
   TRY(VmdbVmCfgSetInt(ctx, "ix", h.ix));
   TRY(VmdbVmCfg_SetIfModified(ctx, "name", h.name.c_str()));
   TRY(VmdbVmCfg_SetIfModified(ctx, "key", h.key.c_str()));
   TRY(VmdbVmCfg_SetIfModified(ctx, "class", h.cls));
   if (h.classIx >= 0) {
      TRY(VmdbVmCfgSetInt(ctx, Fmt("class/%s/ix", h.cls).c_str(), h.classIx));
   }
   TRY(VmdbVmCfg_SetIfModified(ctx, "media", h.removable ? "removable" : "fixed"));
   if (h.removable) {
      TRY(VmdbVmCfgSetBool(ctx, "media/removable/startConnected",
                           ops->GetBool(ops, true, Key(h.key, "startConnected").c_str())));
      TRY(VmdbVmCfgSetBool(
         ctx, "media/removable/allowGuestConnectionControl",
         ops->GetBool(ops, true, Key(h.key, "allowGuestConnectionControl").c_str())));
   }
   return ret;
}

/* The writers' side of a removable element: the tree's media node is set
 * back to "removable" (a tree change), then the two media keys. */
int WriteMedia(VmdbCtx *ctx, ConfigOps *ops, const std::string &prefix, bool *changed)
{
   int ret = VmdbVmCfg_SetIfModified(ctx, "media", "removable");
   TRY(VmdbVmCfgWriteBool(ctx, "media/removable/startConnected", ops,
                          Key(prefix, "startConnected").c_str(), true, changed));
   TRY(VmdbVmCfgWriteBool(ctx, "media/removable/allowGuestConnectionControl", ops,
                          Key(prefix, "allowGuestConnectionControl").c_str(), true, changed));
   return ret;
}

struct Found {
   bool exists = false;
   bool present = false;
   char path[VMDB_PATH_SIZE] = "";
};

Found Lookup(VmdbVmCfgDeviceIndex *index, const char *cls, const int32_t *ix)
{
   Found f;
   f.exists = VmdbVmCfgDeviceIndexLookup(index, cls, nullptr, ix, f.path, &f.present) == 0;
   return f;
}

int GetText(VmdbCtx *ctx, const char *path, std::string *out)
{
   char buf[VMDB_PATH_SIZE + 2];
   int ret = Vmdb_Get(ctx, path, buf, sizeof buf);
   *out = ret >= 0 ? buf : "";
   return ret;
}

bool Same(const char *a, const char *b)
{
   return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

/* The schema word among words that text equals without regard to case;
 * text itself when none does. */
const char *SchemaWord(const char *text, const char *const *words)
{
   for (const char *const *w = words; *w != nullptr; w++) {
      if (Same(text, *w)) {
         return *w;
      }
   }
   return text;
}

/* A string key set to a word, unless it already holds it in some case. */
void SyncWord(ConfigOps *ops, const char *key, const char *dflt, const char *value,
              bool *changed)
{
   Text current(ops->GetString(ops, dflt, key));
   if (current != nullptr && Same(current.get(), value)) {
      return;
   }
   VmdbVmCfgSyncStr(ops, key, dflt, value, changed);
}

/* ---- Serial and parallel ports ---- */

int ReadSerialUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string p = Fmt("serial%d", n);
   static const char *const types[] = {"device", "file", "thinprint", "pipe", "network",
                                       nullptr};
   Text fileType(ops->GetChoice(ops, "device", types, Key(p, "fileType").c_str()));
   Text fileName(ops->GetString(ops, nullptr, Key(p, "fileName").c_str()));
   if (fileType == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = SetHeader(ctx, ops, {ix, Fmt("Serial %d", n + 1), p, "serial", n, true});
   TRY(Vmdb_SetCurrentPath(ctx, "class/serial/"));
   TRY(VmdbVmCfgReadBool(ctx, "yieldCpuOnPoll", ops, Key(p, "yieldOnMsrRead").c_str(), false));
   const char *ft = fileType.get();
   if (Same(ft, "device")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "device"));
      TRY(VmdbVmCfgReadBool(ctx, "hostif/device/autodetect", ops,
                            Key(p, "autodetect").c_str(), false));
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif/device/hostdev", fileName.get()));
   } else if (Same(ft, "file")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "file"));
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif/file/filePath", fileName.get()));
   } else if (Same(ft, "thinprint")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "thinprint"));
   } else if (Same(ft, "pipe")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "pipe"));
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif/pipe/filePath", fileName.get()));
      TRY(VmdbVmCfgReadChoice(ctx, "hostif/pipe/endPoint", ops,
                              Key(p, "pipe.endPoint").c_str(), "server", kEndPoint));
      TRY(VmdbVmCfgReadBool(ctx, "hostif/pipe/tryNoRxLoss", ops, Key(p, "tryNoRxLoss").c_str(),
                            false));
   } else {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "network"));
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif/network/url", fileName.get()));
      TRY(VmdbVmCfgReadChoice(ctx, "hostif/network/endPoint", ops,
                              Key(p, "network.endPoint").c_str(), "server", kEndPoint));
      TRY(VmdbVmCfgReadBool(ctx, "hostif/network/tryNoRxLoss", ops,
                            Key(p, "tryNoRxLoss").c_str(), false));
      TRY(VmdbVmCfgReadStr(ctx, "hostif/network/vspcPath", ops, Key(p, "vspc").c_str(),
                           nullptr));
   }
   return ret;
}

int WriteSerialBody(VmdbCtx *ctx, ConfigOps *ops, const std::string &p, bool *changed)
{
   std::string fileType = Key(p, "fileType");
   std::string fileName = Key(p, "fileName");
   std::string hostif;
   int ret = VmdbVmCfgWriteBool(ctx, "yieldCpuOnPoll", ops, Key(p, "yieldOnMsrRead").c_str(),
                                false, changed);
   TRY(GetText(ctx, "hostif", &hostif));
   TRY(Vmdb_SetCurrentPath(ctx, "hostif/"));
   if (ret < 0) {
      return ret;
   }
   const char *ft = fileType.c_str();
   if (hostif == "file") {
      VmdbVmCfgSyncStr(ops, ft, "device", "file", changed);
      ret = VmdbVmCfgWriteStr(ctx, "file/filePath", ops, fileName.c_str(), nullptr, changed);
   } else if (hostif == "thinprint") {
      VmdbVmCfgSyncStr(ops, ft, "device", "thinprint", changed);
   } else if (hostif == "pipe") {
      VmdbVmCfgSyncStr(ops, ft, "device", "pipe", changed);
      ret = VmdbVmCfgWriteStr(ctx, "pipe/filePath", ops, fileName.c_str(), nullptr, changed);
      TRY(VmdbVmCfgWriteChoice(ctx, "pipe/endPoint", ops, Key(p, "pipe.endPoint").c_str(),
                               "server", kEndPoint, changed));
      TRY(VmdbVmCfgWriteBool(ctx, "pipe/tryNoRxLoss", ops, Key(p, "tryNoRxLoss").c_str(), false,
                             changed));
   } else if (hostif == "network") {
      VmdbVmCfgSyncStr(ops, ft, "device", "network", changed);
      ret = VmdbVmCfgWriteStr(ctx, "network/url", ops, fileName.c_str(), nullptr, changed);
      TRY(VmdbVmCfgWriteChoice(ctx, "network/endPoint", ops,
                               Key(p, "network.endPoint").c_str(), "server", kEndPoint,
                               changed));
      TRY(VmdbVmCfgWriteBool(ctx, "network/tryNoRxLoss", ops, Key(p, "tryNoRxLoss").c_str(),
                             false, changed));
      TRY(VmdbVmCfgWriteStr(ctx, "network/vspcPath", ops, Key(p, "vspc").c_str(), nullptr,
                            changed));
   } else if (hostif == "device") {
      VmdbVmCfgSyncStr(ops, ft, "device", "device", changed);
      ret = VmdbVmCfgWriteStr(ctx, "device/hostdev", ops, fileName.c_str(), nullptr, changed);
      TRY(VmdbVmCfgWriteBool(ctx, "device/autodetect", ops, Key(p, "autodetect").c_str(), false,
                             changed));
   }
   return ret;
}

int ReadParallelUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string p = Fmt("parallel%d", n);
   static const char *const types[] = {"device", "file", nullptr};
   Text fileType(ops->GetChoice(ops, "device", types, Key(p, "fileType").c_str()));
   Text fileName(ops->GetString(ops, nullptr, Key(p, "fileName").c_str()));
   if (fileType == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = SetHeader(ctx, ops, {ix, Fmt("Parallel %d", n + 1), p, "parallel", n, true});
   TRY(Vmdb_SetCurrentPath(ctx, "class/parallel/"));
   if (Same(fileType.get(), "file")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "file"));
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif/file/filePath", fileName.get()));
   } else {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "device"));
      TRY(VmdbVmCfgReadBool(ctx, "hostif/device/autodetect", ops,
                            Key(p, "autodetect").c_str(), false));
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif/device/hostdev", fileName.get()));
      TRY(VmdbVmCfgReadBool(ctx, "hostif/device/bidirectional", ops,
                            Key(p, "bidirectional").c_str(), true));
   }
   return ret;
}

int WriteParallelBody(VmdbCtx *ctx, ConfigOps *ops, const std::string &p, bool *changed)
{
   std::string fileType = Key(p, "fileType");
   std::string fileName = Key(p, "fileName");
   std::string hostif;
   int ret = GetText(ctx, "hostif", &hostif);
   TRY(Vmdb_SetCurrentPath(ctx, "hostif/"));
   if (ret < 0) {
      return ret;
   }
   if (hostif == "file") {
      VmdbVmCfgSyncStr(ops, fileType.c_str(), "device", "file", changed);
      ret = VmdbVmCfgWriteStr(ctx, "file/filePath", ops, fileName.c_str(), nullptr, changed);
   } else if (hostif == "device") {
      VmdbVmCfgSyncStr(ops, fileType.c_str(), "device", "device", changed);
      ret = VmdbVmCfgWriteStr(ctx, "device/hostdev", ops, fileName.c_str(), nullptr, changed);
      TRY(VmdbVmCfgWriteBool(ctx, "device/autodetect", ops, Key(p, "autodetect").c_str(), false,
                             changed));
      TRY(VmdbVmCfgWriteBool(ctx, "device/bidirectional", ops,
                             Key(p, "bidirectional").c_str(), true, changed));
   }
   return ret;
}

/* ---- Floppy drives ---- */

int ReadFloppyUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string p = Fmt("floppy%d", n);
   Text fileType(ops->GetStringPlain(ops, "device", Key(p, "fileType").c_str()));
   Text fileName(ops->GetString(ops, FloppyLib_DefaultDevice(static_cast<uint32_t>(n)),
                                Key(p, "fileName").c_str()));
   if (fileType == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = SetHeader(ctx, ops, {ix, Fmt("Floppy %d", n + 1), p, "floppy", n, true});
   TRY(Vmdb_SetCurrentPath(ctx, "class/floppy/"));
   if (Same(fileType.get(), "device")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "device"));
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif/device/hostdev", fileName.get()));
      TRY(VmdbVmCfgReadBool(ctx, "hostif/device/autodetect", ops,
                            Key(p, "autodetect").c_str(), false));
      TRY(VmdbVmCfgReadBool(ctx, "hostif/device/clientDevice", ops,
                            Key(p, "clientDevice").c_str(), false));
   } else if (Same(fileType.get(), "file")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "image"));
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif/image/filePath", fileName.get()));
      TRY(VmdbVmCfgReadBool(ctx, "hostif/image/readonly", ops, Key(p, "readonly").c_str(),
                            false));
   }
   return ret;
}

int WriteFloppyBody(VmdbCtx *ctx, ConfigOps *ops, int n, bool *changed)
{
   std::string p = Fmt("floppy%d", n);
   std::string fileType = Key(p, "fileType");
   std::string fileName = Key(p, "fileName");
   std::string hostif;
   int ret = GetText(ctx, "hostif", &hostif);
   TRY(Vmdb_SetCurrentPath(ctx, "hostif/"));
   if (ret < 0) {
      return ret;
   }
   if (hostif == "image") {
      VmdbVmCfgSyncStr(ops, fileType.c_str(), "device", "file", changed);
      ret = VmdbVmCfgWriteStr(ctx, "image/filePath", ops, fileName.c_str(), nullptr, changed);
      /* An image is never a client device; not a change of its own. */
      ops->SetBool(ops, false, Key(p, "clientDevice").c_str());
      TRY(VmdbVmCfgWriteBool(ctx, "image/readonly", ops, Key(p, "readonly").c_str(), false,
                             changed));
   } else {
      VmdbVmCfgSyncStr(ops, fileType.c_str(), "device", "device", changed);
      ret = VmdbVmCfgWriteStr(ctx, "device/hostdev", ops, fileName.c_str(),
                              FloppyLib_DefaultDevice(static_cast<uint32_t>(n)), changed);
      TRY(VmdbVmCfgWriteBool(ctx, "device/autodetect", ops, Key(p, "autodetect").c_str(), false,
                             changed));
      TRY(VmdbVmCfgWriteBool(ctx, "device/clientDevice", ops, Key(p, "clientDevice").c_str(),
                             false, changed));
   }
   return ret;
}

/* ---- The port classes in one loop ---- */

typedef int (*UnitReader)(VmdbCtx *, ConfigOps *, int n, int ix);

int ReadUnits(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen, const char *cls,
              const char *prefixFormat, int units, int firstIx, bool unit0Present,
              UnitReader read, const char *name, const char *logFormat)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   int counter = firstIx - 1;
   for (int n = 0; ret >= 0 && n < units; n++) {
      std::string p = Fmt(prefixFormat, n);
      if (!ops->GetBool(ops, n == 0 && unit0Present, Key(p, "present").c_str())) {
         continue;
      }
      ret = EnterElement(ctx, seen, Fmt("dev/#_%s%d/", cls, n));
      TRY(read(ctx, ops, n, ++counter));
      int back = saved.Restore();
      if (ret >= 0) {
         ret = back;
      }
   }
   if (ret < 0) {
      Log(logFormat, name, Vmdb_Err2String(ret));
   }
   return ret;
}

typedef int (*BodyWriter)(VmdbCtx *, ConfigOps *, int n, bool *changed);

int WriteUnits(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index, const char *cls,
               const char *prefixFormat, int units, bool unit0Present, bool removable,
               BodyWriter write, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   for (int n = 0; ret >= 0 && n < units; n++) {
      std::string p = Fmt(prefixFormat, n);
      int32_t ix = n;
      Found f = Lookup(index, cls, &ix);
      VmdbVmCfgSyncBool(ops, Key(p, "present").c_str(), n == 0 && unit0Present, f.present,
                        changed);
      if (!f.present) {
         continue;
      }
      ret = Vmdb_SetCurrentPath(ctx, f.path);
      if (removable) {
         TRY(WriteMedia(ctx, ops, p, changed));
      }
      TRY(Vmdb_SetCurrentPath(ctx, Fmt("class/%s/", cls).c_str()));
      TRY(write(ctx, ops, n, changed));
      int back = saved.Restore();
      if (ret >= 0) {
         ret = back;
      }
   }
   return ret;
}

int SerialBody(VmdbCtx *ctx, ConfigOps *ops, int n, bool *changed)
{
   return WriteSerialBody(ctx, ops, Fmt("serial%d", n), changed);
}

int ParallelBody(VmdbCtx *ctx, ConfigOps *ops, int n, bool *changed)
{
   return WriteParallelBody(ctx, ops, Fmt("parallel%d", n), changed);
}

/* ---- PCI ---- */

int ReadPassthruUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string p = Fmt("pciPassthru%d", n);
   int ret = SetHeader(ctx, ops,
                       {ix, Fmt("PCI Passthrough Device %d", n), p, "pciPassthru", -1, false});
   TRY(Vmdb_SetCurrentPath(ctx, "class/pciPassthru/"));
   TRY(VmdbVmCfgSetInt(ctx, "ix", n));
   for (const char *f : {"deviceId", "vendorId", "systemId", "id"}) {
      TRY(VmdbVmCfgReadStr(ctx, f, ops, Key(p, f).c_str(), nullptr));
   }
   TRY(VmdbVmCfgReadInt(ctx, "pciSlotNumber", ops, Key(p, "pciSlotNumber").c_str(), -1));
   return ret;
}

int PassthruBody(VmdbCtx *ctx, ConfigOps *ops, int n, bool *changed)
{
   std::string p = Fmt("pciPassthru%d", n);
   int ret = 0;
   for (const char *f : {"deviceId", "vendorId", "systemId", "id"}) {
      TRY(VmdbVmCfgWriteStr(ctx, f, ops, Key(p, f).c_str(), nullptr, changed));
   }
   TRY(VmdbVmCfgWriteInt(ctx, "pciSlotNumber", ops, Key(p, "pciSlotNumber").c_str(), -1,
                         changed));
   return ret;
}

int ReadBridgeUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string p = Fmt("pciBridge%d", n);
   Text virtualDev(ops->GetString(ops, "pciBridge", Key(p, "virtualDev").c_str()));
   if (virtualDev == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = SetHeader(ctx, ops, {ix, Fmt("PCI Bridge %d", n), p, "pciBridge", n, false});
   TRY(VmdbVmCfg_SetIfModified(ctx, "class/pciBridge/virtualDev", virtualDev.get()));
   TRY(VmdbVmCfgReadInt(ctx, "class/pciBridge/functions", ops, Key(p, "functions").c_str(), 1));
   return ret;
}

int BridgeBody(VmdbCtx *ctx, ConfigOps *ops, int n, bool *changed)
{
   std::string p = Fmt("pciBridge%d", n);
   char *raw = nullptr;
   int ret = Vmdb_AllocGet(ctx, nullptr, "virtualDev", &raw);
   Text dev(raw);
   if (ret < 0) {
      return ret;
   }
   VmdbVmCfgSyncStr(ops, Key(p, "virtualDev").c_str(), "pciBridge",
                    dev != nullptr ? dev.get() : "pciBridge", changed);
   return VmdbVmCfgWriteInt(ctx, "functions", ops, Key(p, "functions").c_str(), 1, changed);
}

/* ---- Network adapters ---- */

const char *const kEmulations[] = {"vlance", "tqxnet", "e1000", "e1000e",
                                   "tqxnet3", "vrdma", nullptr};
const char *const kAddressTypes[] = {"none", "static", "generated", "kettrin", nullptr};

/* Host device names other than these are no adapter's. */
std::string FilterDevName(const char *name)
{
   if (name == nullptr) {
      return "";
   }
   if (StrUtil_StartsWith(name, "ornic") || StrUtil_StartsWith(name, "ornet") ||
       StrUtil_StartsWith(name, "bond")) {
      return name;
   }
   return "";
}

bool NonEmpty(const char *s)
{
   return s != nullptr && *s != '\0';
}

struct NicField {
   const char *node;
   const char *suffix;
   char kind;   /* 'b', 'i', 's' */
   int dflt;
};

const NicField kNicTail[] = {
   {"linkStatePropagation/enable", "linkStatePropagation.enable", 'b', 0},
   {"wifi/enabled", "wifi.enabled", 'b', 0},
   {"promptForPromisc", "promptForPromisc", 'b', 1},
   {"packetLoss/outgoing/millirate", "txfi.droprate", 'i', 0},
   {"packetLoss/incoming/millirate", "rxfi.droprate", 'i', 0},
   {"packetLoss/outgoing/numPackets", "txfi.dropsize", 'i', 0},
   {"packetLoss/incoming/numPackets", "rxfi.dropsize", 'i', 0},
   {"bandwidthLimitKbps/outgoing", "txbw.limit", 'i', -1},
   {"bandwidthLimitKbps/incoming", "rxbw.limit", 'i', -1},
   {"latency/outgoing", "txlatency.latency", 'i', -1},
   {"latency/incoming", "rxlatency.latency", 'i', -1},
   {"pciSlotNumber", "pciSlotNumber", 'i', -1},
   {"nioc/reservation", "reservation", 'i', 0},
   {"nioc/shares", "shares", 's', 0},
   {"nioc/limit", "limit", 'i', -1},
};

int ReadNicUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string p = Fmt("ethernet%d", n);
   auto get = [&](const char *suffix, const char *dflt) {
      return Text(ops->GetString(ops, dflt, Key(p, suffix).c_str()));
   };
   Text connectionType = get("connectionType", "bridged");
   if (connectionType == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = SetHeader(ctx, ops, {ix, Fmt("Ethernet %d", n + 1), p, "nic", n, true});
   TRY(Vmdb_SetCurrentPath(ctx, "class/nic/"));
   TRY(VmdbVmCfg_SetIfModified(ctx, "connectionType", connectionType.get()));
   Text virtualDev = get("virtualDev", "vlance");
   Text rawDevName = get("devName", nullptr);
   std::string devName = FilterDevName(rawDevName.get());
   Text networkName = get("networkName", nullptr);
   Text switchId = get("dvs.switchId", nullptr);
   Text portId = get("dvs.portId", nullptr);
   Text portgroupId = get("dvs.portgroupId", nullptr);
   int32_t cnxId = ops->GetInt(ops, 0, Key(p, "dvs.connectionId").c_str());
   int32_t features = ops->GetInt(ops, 0, Key(p, "features").c_str());
   bool wake = ops->GetBool(ops, true, Key(p, "wakeOnPcktRcv").c_str());

   TRY(VmdbVmCfg_SetIfModified(ctx, "emulation", SchemaWord(virtualDev.get(), kEmulations)));
   TRY(VmdbVmCfg_SetIfModified(ctx, "devName", devName.c_str()));
   if (networkName != nullptr) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "networkName", networkName.get()));
   }
   TRY(VmdbVmCfg_SetIfModified(ctx, "switchId", switchId.get()));
   TRY(VmdbVmCfg_SetIfModified(ctx, "portId", portId.get()));
   TRY(VmdbVmCfg_SetIfModified(ctx, "portgroupId", portgroupId.get()));
   TRY(VmdbVmCfgSetInt(ctx, "cnxId", cnxId));
   if (features != 0) {
      TRY(VmdbVmCfgSetInt(ctx, "features", features));
   }
   TRY(VmdbVmCfgSetBool(ctx, "wakeOnLanEnabled", wake));
   TRY(VmdbVmCfgReadBool(ctx, "isolation", ops, Key(p, "isolation").c_str(), false));
   TRY(VmdbVmCfgReadBool(ctx, "noUPT", ops, Key(p, "noUPT").c_str(), false));

   const char *ct = connectionType.get();
   if (NonEmpty(switchId.get())) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "dvs"));
   } else if (NonEmpty(networkName.get())) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "networkName"));
   } else if (!devName.empty() && Same(ct, "monitor_dev")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "monitor_dev"));
   } else if (Same(ct, "hostonly")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "hostOnly"));
      TRY(VmdbVmCfg_SetIfModified(ctx, "backingName", "/dev/ornet1"));
   } else if (Same(ct, "nat")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "nat"));
      TRY(VmdbVmCfg_SetIfModified(ctx, "backingName", "/dev/ornet8"));
   } else if (Same(ct, "custom")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "custom"));
      TRY(VmdbVmCfgReadStr(ctx, "hostif/custom/ornet", ops, Key(p, "vnet").c_str(), nullptr));
      TRY(VmdbVmCfgReadStr(ctx, "backingName", ops, Key(p, "vnet").c_str(), nullptr));
      TRY(VmdbVmCfgReadStr(ctx, "bsdName", ops, Key(p, "bsdName").c_str(), nullptr));
      TRY(VmdbVmCfgReadStr(ctx, "displayName", ops, Key(p, "displayName").c_str(), nullptr));
   } else if (Same(ct, "pvn")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "pvn"));
      TRY(VmdbVmCfgReadStr(ctx, "hostif/pvn/pvnID", ops, Key(p, "pvnID").c_str(), nullptr));
      TRY(VmdbVmCfgReadStr(ctx, "backingName", ops, Key(p, "pvnID").c_str(), nullptr));
   } else {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "bridged"));
      TRY(VmdbVmCfg_SetIfModified(ctx, "backingName", "/dev/ornet0"));
   }

   Text addressType = get("addressType", nullptr);
   Text address;
   const char *type = "none";
   if (Same(addressType.get(), "static")) {
      address = get("address", nullptr);
      type = "static";
   } else if (Same(addressType.get(), "generated") || Same(addressType.get(), "kettrin")) {
      address = get("generatedAddress", nullptr);
      type = SchemaWord(addressType.get(), kAddressTypes);
   }
   TRY(VmdbVmCfg_SetIfModified(ctx, "addressType", type));
   TRY(VmdbVmCfg_SetIfModified(ctx, "address", address != nullptr ? address.get() : ""));

   for (const NicField &f : kNicTail) {
      std::string key = Key(p, f.suffix);
      if (f.kind == 'b') {
         TRY(VmdbVmCfgReadBool(ctx, f.node, ops, key.c_str(), f.dflt != 0));
      } else if (f.kind == 'i') {
         TRY(VmdbVmCfgReadInt(ctx, f.node, ops, key.c_str(), f.dflt));
      } else {
         TRY(VmdbVmCfgReadStr(ctx, f.node, ops, key.c_str(), nullptr));
      }
   }
   return ret;
}

int NicBody(VmdbCtx *ctx, ConfigOps *ops, int n, bool *changed)
{
   std::string p = Fmt("ethernet%d", n);
   auto key = [&](const char *suffix) { return Key(p, suffix); };
   std::string devName, networkName, switchId, portId, portgroupId, hostif;
   int32_t cnxId = 0;
   int ret = GetText(ctx, "devName", &devName);
   devName = FilterDevName(devName.c_str());
   TRY(GetText(ctx, "networkName", &networkName));
   TRY(GetText(ctx, "switchId", &switchId));
   TRY(GetText(ctx, "portId", &portId));
   TRY(GetText(ctx, "portgroupId", &portgroupId));
   TRY(Vmdb_GetInt(ctx, "cnxId", &cnxId));
   TRY(VmdbVmCfgWriteInt(ctx, "pciSlotNumber", ops, key("pciSlotNumber").c_str(), -1,
                         changed));
   TRY(GetText(ctx, "hostif", &hostif));
   if (ret < 0) {
      return ret;
   }
   if ((hostif == "dvs" && switchId.empty()) || (hostif == "networkName" && networkName.empty()) ||
       (hostif == "monitor_dev" && devName.empty())) {
      Warning("WriteNIC: NIC backing for ethernet%d incorrectly reconfigured: requested "
              "type=%s, dvs=%s, name=%s, dev=%s\n",
              n, hostif.c_str(), switchId.c_str(), networkName.c_str(), devName.c_str());
      hostif = !switchId.empty()      ? "dvs"
               : !networkName.empty() ? "networkName"
               : !devName.empty()     ? "monitor_dev"
                                      : "bridged";
      Warning("WriteNIC: Selected type=%s instead.\n", hostif.c_str());
   }
   const char *type = "bridged";
   if (hostif == "dvs") {
      networkName.clear();
      devName.clear();
   } else {
      switchId.clear();
      portId.clear();
      portgroupId.clear();
      cnxId = 0;
      if (hostif == "networkName") {
         devName.clear();
      } else {
         networkName.clear();
         if (hostif == "monitor_dev") {
            type = "monitor_dev";
         } else {
            devName.clear();
            if (hostif == "hostOnly") {
               type = "hostonly";
            } else if (hostif == "nat") {
               type = "nat";
            } else if (hostif == "custom") {
               type = "custom";
               ret = VmdbVmCfgWriteStr(ctx, "hostif/custom/ornet", ops, key("vnet").c_str(),
                                       nullptr, changed);
               TRY(VmdbVmCfgWriteStr(ctx, "bsdName", ops, key("bsdName").c_str(), nullptr,
                                     changed));
               TRY(VmdbVmCfgWriteStr(ctx, "displayName", ops, key("displayName").c_str(),
                                     nullptr, changed));
            } else if (hostif == "pvn") {
               type = "pvn";
               ret = VmdbVmCfgWriteStr(ctx, "hostif/pvn/pvnID", ops, key("pvnID").c_str(),
                                       nullptr, changed);
            }
         }
      }
   }
   if (ret < 0) {
      return ret;
   }
   /* Not a schema word: the type is written in its own spelling. */
   VmdbVmCfgSyncStr(ops, key("connectionType").c_str(), "bridged", type, changed);

   std::string emulation;
   int32_t features = 0;
   bool wake = false;
   ret = GetText(ctx, "emulation", &emulation);
   TRY(Vmdb_GetInt(ctx, "features", &features));
   TRY(Vmdb_GetBool(ctx, "wakeOnLanEnabled", &wake));
   if (ret < 0) {
      return ret;
   }
   if (!emulation.empty()) {
      SyncWord(ops, key("virtualDev").c_str(), "vlance", emulation.c_str(), changed);
   }
   VmdbVmCfgSyncInt(ops, key("features").c_str(), 0, features, changed);
   VmdbVmCfgSyncBool(ops, key("wakeOnPcktRcv").c_str(), true, wake, changed);
   ret = VmdbVmCfgWriteBool(ctx, "isolation", ops, key("isolation").c_str(), false, changed);
   TRY(VmdbVmCfgWriteBool(ctx, "noUPT", ops, key("noUPT").c_str(), false, changed));
   if (ret < 0) {
      return ret;
   }
   VmdbVmCfgSyncStr(ops, key("devName").c_str(), nullptr, devName.c_str(), changed);
   VmdbVmCfgSyncStr(ops, key("networkName").c_str(), nullptr, networkName.c_str(), changed);
   VmdbVmCfgSyncStr(ops, key("dvs.switchId").c_str(), nullptr, switchId.c_str(), changed);
   VmdbVmCfgSyncStr(ops, key("dvs.portId").c_str(), nullptr, portId.c_str(), changed);
   VmdbVmCfgSyncStr(ops, key("dvs.portgroupId").c_str(), nullptr, portgroupId.c_str(),
                    changed);
   VmdbVmCfgSyncInt(ops, key("dvs.connectionId").c_str(), 0, cnxId, changed);

   std::string addressType, address;
   ret = GetText(ctx, "addressType", &addressType);
   TRY(GetText(ctx, "address", &address));
   if (ret < 0) {
      return ret;
   }
   if (addressType != "none") {
      SyncWord(ops, key("addressType").c_str(), nullptr, addressType.c_str(), changed);
   }
   auto drop = [&](const char *suffix) {
      std::string k = key(suffix);
      if (!addressType.empty() && !ops->IsUnset(ops, k.c_str())) {
         ops->Unset(ops, k.c_str());
         *changed = true;
      }
   };
   if (addressType == "static") {
      VmdbVmCfgSyncStr(ops, key("address").c_str(), nullptr, address.c_str(), changed);
   } else {
      drop("address");
   }
   if (addressType == "generated" || addressType == "kettrin") {
      VmdbVmCfgSyncStr(ops, key("generatedAddress").c_str(), nullptr, address.c_str(),
                       changed);
   } else {
      drop("generatedAddress");
   }
   for (const NicField &f : kNicTail) {
      if (strcmp(f.node, "pciSlotNumber") == 0) {
         continue;
      }
      std::string k = key(f.suffix);
      if (f.kind == 'b') {
         TRY(VmdbVmCfgWriteBool(ctx, f.node, ops, k.c_str(), f.dflt != 0, changed));
      } else if (f.kind == 'i') {
         TRY(VmdbVmCfgWriteInt(ctx, f.node, ops, k.c_str(), f.dflt, changed));
      } else {
         TRY(VmdbVmCfgWriteStr(ctx, f.node, ops, k.c_str(), nullptr, changed));
      }
   }
   return ret;
}

/* ---- Single-element classes ---- */

int ReadSingle(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen, const char *elem,
               const Header &h)
{
   /* Leaves the class body current: the caller restores its own path. */
   int ret = EnterElement(ctx, seen, elem);
   TRY(SetHeader(ctx, ops, h));
   TRY(Vmdb_SetCurrentPath(ctx, Fmt("class/%s/", h.cls).c_str()));
   return ret;
}

/* USB is always there on the one hardware version that had no key for
 * it, unless the file says otherwise. */
bool UsbAlwaysPresent(int32_t hwVersion)
{
   uint32_t v = static_cast<uint32_t>(hwVersion);
   return HWVersion_OptionSupported(v, "usb.available") &&
          !HWVersion_OptionSupported(v, "usb.notAlwaysPresent");
}

int LogFailed(const char *name, int ret)
{
   if (ret < 0) {
      VmdbVmCfgLogFailure(name, ret);
   }
   return ret;
}

}  // namespace

extern "C" {

int VmdbVmCfgReadSerial(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadUnits(ctx, ops, seen, "serial", "serial%d", 32, 90001, false, ReadSerialUnit,
                    "VmdbVmCfgReadSerial", "%s failed ret = %s\n");
}

int VmdbVmCfgReadParallel(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadUnits(ctx, ops, seen, "parallel", "parallel%d", 3, 80001, false,
                    ReadParallelUnit, "VmdbVmCfgReadParallel", "%s failed ret = %s\n");
}

int VmdbVmCfgReadFloppy(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadUnits(ctx, ops, seen, "floppy", "floppy%d", 2, 40001, true, ReadFloppyUnit,
                    "VmdbVmCfgReadFloppy", "%s = %s\n");
}

int VmdbVmCfgReadPciPassthru(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadUnits(ctx, ops, seen, "pciPassthru", "pciPassthru%d", 128, 190001, false,
                    ReadPassthruUnit, "VmdbVmCfgReadPciPassthru", "%s failed ret = %s\n");
}

int VmdbVmCfgReadPciBridge(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadUnits(ctx, ops, seen, "pciBridge", "pciBridge%d", 15, 160001, false,
                    ReadBridgeUnit, "VmdbVmCfgReadPciBridge", "%s failed ret = %s\n");
}

int VmdbVmCfgReadNic(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *seen)
{
   /* The frame logs this step under its name. */
   return ReadUnits(ctx, ops, seen, "nic", "ethernet%d", 10, 50001, false, ReadNicUnit,
                    "VmdbVmCfgReadNic", "%s failed ret = %s\n");
}

int VmdbVmCfgWriteSerial(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                         bool *changed)
{
   return WriteUnits(ctx, ops, index, "serial", "serial%d", 32, false, true, SerialBody,
                     changed);
}

int VmdbVmCfgWriteParallel(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                           bool *changed)
{
   return WriteUnits(ctx, ops, index, "parallel", "parallel%d", 3, false, true, ParallelBody,
                     changed);
}

int VmdbVmCfgWriteFloppy(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                         bool *changed)
{
   return WriteUnits(ctx, ops, index, "floppy", "floppy%d", 2, true, true, WriteFloppyBody,
                     changed);
}

int VmdbVmCfgWritePciPassthru(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                              bool *changed)
{
   return WriteUnits(ctx, ops, index, "pciPassthru", "pciPassthru%d", 128, false, false,
                     PassthruBody, changed);
}

int VmdbVmCfgWritePciBridge(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                            bool *changed)
{
   return WriteUnits(ctx, ops, index, "pciBridge", "pciBridge%d", 15, false, false,
                     BridgeBody, changed);
}

int VmdbVmCfgWriteNic(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                      bool *changed)
{
   return WriteUnits(ctx, ops, index, "nic", "ethernet%d", 10, false, true, NicBody, changed);
}

/* ---- USB ---- */

int VmdbVmCfgReadUsbCtlr(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen, int32_t hwVersion)
{
   bool present = UsbAlwaysPresent(hwVersion) && ops->IsUnset(ops, "usb.present")
                     ? true
                     : ops->GetBool(ops, false, "usb.present");
   if (!present) {
      return 0;
   }
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_usbCtlr/",
                        {60001, "USB Controller", "usb", "usbCtlr", -1, false});
   TRY(VmdbVmCfgSetBool(ctx, "autoconnectDevices",
                        ops->GetBool(ops, true, "usb.generic.autoconnect")));
   TRY(VmdbVmCfgReadStr(ctx, "pluginAction", ops, "usb.generic.pluginAction", "ask"));
   TRY(VmdbVmCfgReadBool(ctx, "uhci", ops, "usb.uhci.present", true));
   TRY(VmdbVmCfgReadBool(ctx, "allowHID", ops, "usb.generic.allowHID", false));
   TRY(VmdbVmCfgReadBool(ctx, "ehci", ops, "ehci.present", false));
   TRY(VmdbVmCfgReadInt(ctx, "pciSlotNumber", ops, "usb.pciSlotNumber", -1));
   TRY(VmdbVmCfgReadInt(ctx, "ehciPciSlotNumber", ops, "ehci.pciSlotNumber", -1));
   return LogFailed("VmdbVmCfgReadUsbCtlr", ret);
}

int VmdbVmCfgReadXhciCtlr(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *seen)
{
   if (!ops->GetBool(ops, false, "usb_xhci.present")) {
      return 0;
   }
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_xhciCtlr/",
                        {200001, "xHCI Controller", "usb_xhci", "xhciCtlr", -1, false});
   TRY(VmdbVmCfgReadInt(ctx, "pciSlotNumber", ops, "usb_xhci.pciSlotNumber", -1));
   return ret;
}

int VmdbVmCfgWriteUsbCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                          bool *changed, int32_t hwVersion)
{
   SavedPath saved(ctx);
   Found f = Lookup(index, "usbCtlr", nullptr);
   if (UsbAlwaysPresent(hwVersion) && ops->IsUnset(ops, "usb.present")) {
      ops->SetBool(ops, f.present, "usb.present");
      *changed = true;
   } else {
      VmdbVmCfgSyncBool(ops, "usb.present", false, f.present, changed);
   }
   if (!f.present) {
      VmdbVmCfgSyncBool(ops, "ehci.present", false, false, changed);
      return 0;
   }
   int ret = Vmdb_SetCurrentPath(ctx, f.path);
   TRY(Vmdb_SetCurrentPath(ctx, "class/usbCtlr/"));
   TRY(VmdbVmCfgWriteBool(ctx, "autoconnectDevices", ops, "usb.generic.autoconnect", true,
                          changed));
   TRY(VmdbVmCfgWriteStr(ctx, "pluginAction", ops, "usb.generic.pluginAction", "ask", changed));
   TRY(VmdbVmCfgWriteBool(ctx, "allowHID", ops, "usb.generic.allowHID", false, changed));
   TRY(VmdbVmCfgWriteBool(ctx, "ehci", ops, "ehci.present", false, changed));
   TRY(VmdbVmCfgWriteInt(ctx, "pciSlotNumber", ops, "usb.pciSlotNumber", -1, changed));
   TRY(VmdbVmCfgWriteInt(ctx, "ehciPciSlotNumber", ops, "ehci.pciSlotNumber", -1, changed));
   return ret;
}

int VmdbVmCfgWriteXhciCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                           bool *changed)
{
   SavedPath saved(ctx);
   Found f = Lookup(index, "xhciCtlr", nullptr);
   VmdbVmCfgSyncBool(ops, "usb_xhci.present", false, f.present, changed);
   if (!f.present) {
      return 0;
   }
   int ret = Vmdb_SetCurrentPath(ctx, f.path);
   TRY(Vmdb_SetCurrentPath(ctx, "class/xhciCtlr/"));
   TRY(VmdbVmCfgWriteInt(ctx, "pciSlotNumber", ops, "usb_xhci.pciSlotNumber", -1, changed));
   return ret;
}

/* ---- Sound and display ---- */

int VmdbVmCfgReadAudio(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen, int32_t hwVersion)
{
   if (!ops->GetBool(ops, false, "sound.present")) {
      return 0;
   }
   const char *emulation;
   if (ops->IsUnset(ops, "sound.virtualDev")) {
      emulation = HWVersion_OptionSupported(static_cast<uint32_t>(hwVersion), "sound.useES1371")
                     ? "es1371"
                     : "sb16";
   } else {
      Text dev(ops->GetString(ops, "es1371", "sound.virtualDev"));
      emulation = Same(dev.get(), "es1371")    ? "es1371"
                  : Same(dev.get(), "hdaudio") ? "hdaudio"
                                               : "sb16";
   }
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_audio/",
                        {70001, "Audio", "sound", "audio", -1, true});
   TRY(VmdbVmCfgReadInt(ctx, "pciSlotNumber", ops, "sound.pciSlotNumber", -1));
   TRY(VmdbVmCfgReadBool(ctx, "echoCancellation", ops, "sound.enableAEC", false));
   TRY(VmdbVmCfg_SetIfModified(ctx, "emulation", emulation));
   TRY(Vmdb_SetCurrentPath(ctx, (std::string("emulation/") + emulation + "/").c_str()));
   bool autodetect = ops->GetBool(ops, false, "sound.autodetect");
   if (strcmp(emulation, "sb16") == 0) {
      TRY(VmdbVmCfgReadStr(ctx, "hostdev", ops, "sound.device", "/dev/dsp"));
   } else {
      Text fileName(ops->GetString(ops, nullptr, "sound.fileName"));
      const char *name = fileName != nullptr ? fileName.get() : "/dev/dsp";
      if (strcasecmp(name, "-1") == 0) {
         autodetect = true;
      }
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostdev", name));
   }
   TRY(VmdbVmCfgSetBool(ctx, "autodetect", autodetect));
   return LogFailed("VmdbVmCfgReadAudio", ret);
}

int VmdbVmCfgWriteAudio(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                        bool *changed)
{
   SavedPath saved(ctx);
   Found f = Lookup(index, "audio", nullptr);
   VmdbVmCfgSyncBool(ops, "sound.present", false, f.present, changed);
   if (!f.present) {
      return 0;
   }
   int ret = Vmdb_SetCurrentPath(ctx, f.path);
   TRY(WriteMedia(ctx, ops, "sound", changed));
   TRY(Vmdb_SetCurrentPath(ctx, "class/audio/"));
   TRY(VmdbVmCfgWriteInt(ctx, "pciSlotNumber", ops, "sound.pciSlotNumber", -1, changed));
   bool aec = false;
   TRY(Vmdb_GetBool(ctx, "echoCancellation", &aec));
   if (ret < 0) {
      return ret;
   }
   VmdbVmCfgSyncBool(ops, "sound.enableAEC", false, aec, changed);
   std::string emulation;
   ret = GetText(ctx, "emulation", &emulation);
   if (ret < 0) {
      return ret;
   }
   bool es = emulation == "es1371" || emulation == "hdaudio";
   if (!es && emulation != "sb16") {
      /* No alternative chosen: there is no virtual device to write. */
      return 0;
   }
   bool autodetect = false;
   ret = Vmdb_SetCurrentPath(ctx, ("emulation/" + emulation + "/").c_str());
   TRY(Vmdb_GetBool(ctx, "autodetect", &autodetect));
   if (ret < 0) {
      return ret;
   }
   if (es) {
      SyncWord(ops, "sound.virtualDev", "es1371", emulation.c_str(), changed);
      if (autodetect) {
         VmdbVmCfgSyncStr(ops, "sound.fileName", nullptr, "-1", changed);
      } else {
         char hostdev[1024];
         if (Vmdb_Get(ctx, "hostdev", hostdev, sizeof hostdev) >= 0 &&
             strcmp(hostdev, "/dev/dsp") == 0) {
            /* The default device is never stored; not a change of its own. */
            ops->Unset(ops, "sound.fileName");
         } else {
            ret = VmdbVmCfgWriteStr(ctx, "hostdev", ops, "sound.fileName", nullptr, changed);
         }
      }
   } else {
      VmdbVmCfgSyncStr(ops, "sound.virtualDev", "es1371", "sb16", changed);
      if (autodetect) {
         VmdbVmCfgSyncInt(ops, "sound.deviceNr", -1, -1, changed);
         VmdbVmCfgSyncStr(ops, "sound.device", "/dev/dsp", "/dev/dsp", changed);
      } else {
         ret = VmdbVmCfgWriteStr(ctx, "hostdev", ops, "sound.device", "/dev/dsp", changed);
      }
   }
   VmdbVmCfgSyncBool(ops, "sound.autodetect", false, autodetect, changed);
   return ret;
}

int VmdbVmCfgReadSVGA(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_svga/",
                        {120001, "Display", "svga", "svga", -1, false});
   TRY(VmdbVmCfgReadBool(ctx, "autodetect", ops, "svga.autodetect", true));
   TRY(VmdbVmCfgReadInt(ctx, "numDisplays", ops, "svga.numDisplays", 1));
   TRY(VmdbVmCfgReadInt(ctx, "maxWidth", ops, "svga.maxWidth", 2560));
   TRY(VmdbVmCfgReadInt(ctx, "maxHeight", ops, "svga.maxHeight", 1600));
   TRY(VmdbVmCfgReadBool(ctx, "accel3D", ops, "mks.enable3d", false));
   TRY(VmdbVmCfgReadChoice(ctx, "use3dRenderer", ops, "mks.use3dRenderer", "automatic",
                           kRenderer));
   TRY(VmdbVmCfgReadInt(ctx, "graphicsMemoryKB", ops, "svga.graphicsMemoryKB", 262144));
   return LogFailed("VmdbVmCfgReadSVGA", ret);
}

int VmdbVmCfgWriteSVGA(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                       bool *changed)
{
   SavedPath saved(ctx);
   Found f = Lookup(index, "svga", nullptr);
   if (!f.exists) {
      return 2;
   }
   bool autodetect = false;
   int ret = Vmdb_SetCurrentPath(ctx, f.path);
   TRY(Vmdb_SetCurrentPath(ctx, "class/svga/"));
   TRY(Vmdb_GetBool(ctx, "autodetect", &autodetect));
   TRY(VmdbVmCfgWriteBool(ctx, "autodetect", ops, "svga.autodetect", true, changed));
   if (!autodetect) {
      TRY(VmdbVmCfgWriteInt(ctx, "numDisplays", ops, "svga.numDisplays", 1, changed));
      TRY(VmdbVmCfgWriteInt(ctx, "maxWidth", ops, "svga.maxWidth", 2560, changed));
      TRY(VmdbVmCfgWriteInt(ctx, "maxHeight", ops, "svga.maxHeight", 1600, changed));
   }
   TRY(VmdbVmCfgWriteBool(ctx, "accel3D", ops, "mks.enable3d", false, changed));
   TRY(VmdbVmCfgWriteInt(ctx, "graphicsMemoryKB", ops, "svga.graphicsMemoryKB", 262144,
                         changed));
   TRY(VmdbVmCfgWriteChoice(ctx, "use3dRenderer", ops, "mks.use3dRenderer", "automatic",
                            kRenderer, changed));
   return ret;
}

/* ---- Processors, memory, vmi, KESTIL ---- */

int VmdbVmCfgReadVcpu(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *seen)
{
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_vcpu/",
                        {140001, "Processors", "vcpu", "vcpu", -1, false});
   TRY(VmdbVmCfgSetInt(ctx, "num", ops->GetInt(ops, 1, "numvcpus")));
   TRY(VmdbVmCfgSetInt(ctx, "coresPerSocket", ops->GetInt(ops, 0, "cpuid.coresPerSocket")));
   TRY(VmdbVmCfgSetBool(ctx, "hotAdd", ops->GetBool(ops, false, "vcpu.hotadd")));
   TRY(VmdbVmCfgSetBool(ctx, "hotRemove", ops->GetBool(ops, false, "vcpu.hotremove")));
   return ret;
}

int VmdbVmCfgReadVmi(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *seen)
{
   if (!ops->GetBool(ops, false, "vmi.present")) {
      return 0;
   }
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(EnterElement(ctx, seen, "dev/#_vmi/"));
   TRY(SetHeader(ctx, ops, {170001, "VMI ROM", "vmi", "vmi", -1, false}));
   return ret;
}

int VmdbVmCfgReadMemory(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *seen)
{
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_memory/",
                        {10001, "Memory", "memory", "memory", -1, false});
   TRY(VmdbVmCfgSetInt(ctx, "sizeMb", ops->GetInt(ops, 32, "memsize")));
   TRY(VmdbVmCfgReadBool(ctx, "hotAdd", ops, "mem.hotadd", false));
   TRY(VmdbVmCfgReadInt(ctx, "maxSizeMb", ops, "memory.maxsize", 0));
   TRY(VmdbVmCfgReadInt(ctx, "maxGrow", ops, "memory.maxgrow", 16));
   return ret;
}

int VmdbVmCfgReadKESTIL(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *seen)
{
   if (!ops->GetBool(ops, false, "kestil0.present")) {
      return 0;
   }
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_kestil0/",
                        {180001, "KESTIL", "kestil0", "kestil", -1, false});
   TRY(VmdbVmCfgSetInt(ctx, "ix", 0));
   TRY(VmdbVmCfgReadBool(ctx, "unrestricted", ops, "kestil0.unrestricted", false));
   TRY(VmdbVmCfgReadInt(ctx, "cid", ops, "kestil0.id", -1));
   TRY(VmdbVmCfgReadInt(ctx, "pciSlotNumber", ops, "kestil0.pciSlotNumber", -1));
   return ret;
}

int VmdbVmCfgWriteVcpu(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                       bool *changed)
{
   SavedPath saved(ctx);
   Found f = Lookup(index, "vcpu", nullptr);
   if (!f.exists) {
      return 2;
   }
   int ret = Vmdb_SetCurrentPath(ctx, f.path);
   TRY(Vmdb_SetCurrentPath(ctx, "class/vcpu/"));
   TRY(VmdbVmCfgWriteInt(ctx, "num", ops, "numvcpus", 1, changed));
   TRY(VmdbVmCfgWriteInt(ctx, "coresPerSocket", ops, "cpuid.coresPerSocket", 0, changed));
   TRY(VmdbVmCfgWriteBool(ctx, "hotAdd", ops, "vcpu.hotadd", false, changed));
   TRY(VmdbVmCfgWriteBool(ctx, "hotRemove", ops, "vcpu.hotremove", false, changed));
   return ret;
}

int VmdbVmCfgWriteMemory(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                         bool *changed)
{
   SavedPath saved(ctx);
   Found f = Lookup(index, "memory", nullptr);
   if (!f.exists) {
      return 2;
   }
   int ret = Vmdb_SetCurrentPath(ctx, f.path);
   TRY(Vmdb_SetCurrentPath(ctx, "class/memory/"));
   TRY(VmdbVmCfgWriteInt(ctx, "sizeMb", ops, "memsize", 32, changed));
   TRY(VmdbVmCfgWriteBool(ctx, "hotAdd", ops, "mem.hotadd", false, changed));
   TRY(VmdbVmCfgWriteInt(ctx, "maxSizeMb", ops, "memory.maxsize", 0, changed));
   TRY(VmdbVmCfgWriteInt(ctx, "maxGrow", ops, "memory.maxgrow", 16, changed));
   return ret;
}

int VmdbVmCfgWriteVmi(VmdbCtx *, ConfigOps *ops, VmdbVmCfgDeviceIndex *index, bool *changed)
{
   Found f = Lookup(index, "vmi", nullptr);
   return VmdbVmCfgSyncBool(ops, "vmi.present", false, f.present, changed);
}

int VmdbVmCfgWriteKESTIL(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                         bool *changed)
{
   SavedPath saved(ctx);
   int32_t unit = 0;
   Found f = Lookup(index, "kestil", &unit);
   VmdbVmCfgSyncBool(ops, "kestil0.present", false, f.present, changed);
   if (!f.present) {
      return 0;
   }
   int ret = Vmdb_SetCurrentPath(ctx, f.path);
   TRY(Vmdb_SetCurrentPath(ctx, "class/kestil/"));
   TRY(VmdbVmCfgWriteBool(ctx, "unrestricted", ops, "kestil0.unrestricted", false, changed));
   TRY(VmdbVmCfgWriteInt(ctx, "cid", ops, "kestil0.id", -1, changed));
   TRY(VmdbVmCfgWriteInt(ctx, "pciSlotNumber", ops, "kestil0.pciSlotNumber", -1, changed));
   return ret;
}

}  // extern "C"
