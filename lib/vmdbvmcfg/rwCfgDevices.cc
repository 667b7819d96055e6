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
 * The keys and the nodes they fill are rows of the configuration map
 * (vmCfgMap.txt): plain pairs go through the row loops, and the code here
 * names the rows it treats otherwise.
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
#include "vmdbvmcfg/vmCfgMap.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"

using namespace vmdbvmcfg;

namespace {

using namespace vmdbvmcfg::cfgmap;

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
   int ret = VmdbVmCfgSetBool(ctx, Unit_present.node, true);
   TRY(VmdbVmCfgSetInt(ctx, "ix", h.ix));
   TRY(VmdbVmCfg_SetIfModified(ctx, "name", h.name.c_str()));
   TRY(VmdbVmCfg_SetIfModified(ctx, "key", h.key.c_str()));
   TRY(VmdbVmCfg_SetIfModified(ctx, "class", h.cls));
   if (h.classIx >= 0) {
      TRY(VmdbVmCfgSetInt(ctx, Fmt("class/%s/ix", h.cls).c_str(), h.classIx));
   }
   TRY(VmdbVmCfg_SetIfModified(ctx, "media", h.removable ? "removable" : "fixed"));
   if (h.removable) {
      TRY(ReadFields(ctx, ops, h.key.c_str(), kMedia));
   }
   return ret;
}

/* The writers' side of a removable element: the tree's media node is set
 * back to "removable" (a tree change), then the two media keys. */
int WriteMedia(VmdbCtx *ctx, ConfigOps *ops, const char *prefix, bool *changed)
{
   int ret = VmdbVmCfg_SetIfModified(ctx, "media", "removable");
   TRY(WriteFields(ctx, ops, prefix, kMedia, changed));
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

/* A row's key under a unit's prefix; its string value, its default. */
Text GetStr(ConfigOps *ops, const char *prefix, const VmdbVmCfgField &f,
            const char *dflt)
{
   return Text(ops->GetString(ops, dflt, FieldKey(prefix, f).c_str()));
}

Text GetStr(ConfigOps *ops, const char *prefix, const VmdbVmCfgField &f)
{
   return GetStr(ops, prefix, f, f.text);
}

/* The file-type key of a port: which host interface the unit has. */
void SyncFileType(ConfigOps *ops, const char *prefix, const VmdbVmCfgField &f,
                  const char *type, bool *changed)
{
   VmdbVmCfgSyncStr(ops, FieldKey(prefix, f).c_str(), f.text, type, changed);
}

/* ---- Serial and parallel ports ---- */

int ReadSerialUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string p = Fmt(kSerialPrefix, n);
   static const char *const types[] = {"device", "file", "thinprint", "pipe", "network",
                                       nullptr};
   Text fileType(ops->GetChoice(ops, Serial_fileType.text, types,
                                FieldKey(p.c_str(), Serial_fileType).c_str()));
   Text fileName = GetStr(ops, p.c_str(), Serial_fileName);
   if (fileType == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = SetHeader(ctx, ops, {ix, Fmt("Serial %d", n + 1), p, "serial", n, true});
   TRY(Vmdb_SetCurrentPath(ctx, "class/serial/"));
   TRY(ReadFields(ctx, ops, p.c_str(), kSerial));
   const char *ft = fileType.get();
   const char *hostif = Serial_fileType.node;
   if (Same(ft, "device")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, hostif, "device"));
      TRY(VmdbVmCfgReadField(ctx, ops, p.c_str(), &SerialDevice_autodetect, nullptr));
      TRY(VmdbVmCfgReadField(ctx, ops, p.c_str(), &SerialDevice_hostdev, fileName.get()));
   } else if (Same(ft, "file")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, hostif, "file"));
      TRY(ReadFields(ctx, ops, p.c_str(), kSerialFile, fileName.get()));
   } else if (Same(ft, "thinprint")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, hostif, "thinprint"));
   } else if (Same(ft, "pipe")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, hostif, "pipe"));
      TRY(ReadFields(ctx, ops, p.c_str(), kSerialPipe, fileName.get()));
   } else {
      TRY(VmdbVmCfg_SetIfModified(ctx, hostif, "network"));
      TRY(ReadFields(ctx, ops, p.c_str(), kSerialNetwork, fileName.get()));
   }
   return ret;
}

int WriteSerialBody(VmdbCtx *ctx, ConfigOps *ops, const char *p, bool *changed)
{
   std::string hostif;
   int ret = WriteFields(ctx, ops, p, kSerial, changed);
   TRY(GetText(ctx, Serial_fileType.node, &hostif));
   if (ret < 0) {
      return ret;
   }
   if (hostif == "file") {
      SyncFileType(ops, p, Serial_fileType, "file", changed);
      ret = WriteFields(ctx, ops, p, kSerialFile, changed);
   } else if (hostif == "thinprint") {
      SyncFileType(ops, p, Serial_fileType, "thinprint", changed);
   } else if (hostif == "pipe") {
      SyncFileType(ops, p, Serial_fileType, "pipe", changed);
      ret = WriteFields(ctx, ops, p, kSerialPipe, changed);
   } else if (hostif == "network") {
      SyncFileType(ops, p, Serial_fileType, "network", changed);
      ret = WriteFields(ctx, ops, p, kSerialNetwork, changed);
   } else if (hostif == "device") {
      SyncFileType(ops, p, Serial_fileType, "device", changed);
      ret = WriteFields(ctx, ops, p, kSerialDevice, changed);
   }
   return ret;
}

int ReadParallelUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string p = Fmt(kParallelPrefix, n);
   static const char *const types[] = {"device", "file", nullptr};
   Text fileType(ops->GetChoice(ops, Parallel_fileType.text, types,
                                FieldKey(p.c_str(), Parallel_fileType).c_str()));
   Text fileName = GetStr(ops, p.c_str(), Parallel_fileName);
   if (fileType == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = SetHeader(ctx, ops, {ix, Fmt("Parallel %d", n + 1), p, "parallel", n, true});
   TRY(Vmdb_SetCurrentPath(ctx, "class/parallel/"));
   if (Same(fileType.get(), "file")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, Parallel_fileType.node, "file"));
      TRY(ReadFields(ctx, ops, p.c_str(), kParallelFile, fileName.get()));
   } else {
      TRY(VmdbVmCfg_SetIfModified(ctx, Parallel_fileType.node, "device"));
      TRY(VmdbVmCfgReadField(ctx, ops, p.c_str(), &ParallelDevice_autodetect, nullptr));
      TRY(VmdbVmCfgReadField(ctx, ops, p.c_str(), &ParallelDevice_hostdev, fileName.get()));
      TRY(VmdbVmCfgReadField(ctx, ops, p.c_str(), &ParallelDevice_bidirectional, nullptr));
   }
   return ret;
}

int WriteParallelBody(VmdbCtx *ctx, ConfigOps *ops, const char *p, bool *changed)
{
   std::string hostif;
   int ret = GetText(ctx, Parallel_fileType.node, &hostif);
   if (ret < 0) {
      return ret;
   }
   if (hostif == "file") {
      SyncFileType(ops, p, Parallel_fileType, "file", changed);
      ret = WriteFields(ctx, ops, p, kParallelFile, changed);
   } else if (hostif == "device") {
      SyncFileType(ops, p, Parallel_fileType, "device", changed);
      ret = WriteFields(ctx, ops, p, kParallelDevice, changed);
   }
   return ret;
}

/* ---- Floppy drives ---- */

int ReadFloppyUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string p = Fmt(kFloppyPrefix, n);
   Text fileType(ops->GetStringPlain(ops, Floppy_fileType.text,
                                     FieldKey(p.c_str(), Floppy_fileType).c_str()));
   Text fileName = GetStr(ops, p.c_str(), Floppy_fileName,
                          FloppyLib_DefaultDevice(static_cast<uint32_t>(n)));
   if (fileType == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = SetHeader(ctx, ops, {ix, Fmt("Floppy %d", n + 1), p, "floppy", n, true});
   TRY(Vmdb_SetCurrentPath(ctx, "class/floppy/"));
   if (Same(fileType.get(), "device")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, Floppy_fileType.node, "device"));
      TRY(ReadFields(ctx, ops, p.c_str(), kFloppyDevice, fileName.get()));
   } else if (Same(fileType.get(), "file")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, Floppy_fileType.node, "image"));
      TRY(ReadFields(ctx, ops, p.c_str(), kFloppyImage, fileName.get()));
   }
   return ret;
}

int WriteFloppyBody(VmdbCtx *ctx, ConfigOps *ops, const char *p, int n, bool *changed)
{
   std::string hostif;
   int ret = GetText(ctx, Floppy_fileType.node, &hostif);
   if (ret < 0) {
      return ret;
   }
   if (hostif == "image") {
      SyncFileType(ops, p, Floppy_fileType, "file", changed);
      ret = VmdbVmCfgWriteField(ctx, ops, p, &FloppyImage_filePath, changed);
      /* An image is never a client device; not a change of its own. */
      ops->SetBool(ops, false, FieldKey(p, FloppyDevice_clientDevice).c_str());
      TRY(VmdbVmCfgWriteField(ctx, ops, p, &FloppyImage_readonly, changed));
   } else {
      SyncFileType(ops, p, Floppy_fileType, "device", changed);
      const VmdbVmCfgField &hostdev = FloppyDevice_hostdev;
      ret = VmdbVmCfgWriteStr(ctx, hostdev.node, ops, FieldKey(p, hostdev).c_str(),
                              FloppyLib_DefaultDevice(static_cast<uint32_t>(n)), changed);
      TRY(WriteFields(ctx, ops, p, kFloppyDevice, changed));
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
      if (!ops->GetBool(ops, n == 0 && unit0Present, FieldKey(p.c_str(), Unit_present).c_str())) {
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

typedef int (*BodyWriter)(VmdbCtx *, ConfigOps *, const char *prefix, int n, bool *changed);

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
      VmdbVmCfgSyncBool(ops, FieldKey(p.c_str(), Unit_present).c_str(),
                        n == 0 && unit0Present, f.present, changed);
      if (!f.present) {
         continue;
      }
      ret = Vmdb_SetCurrentPath(ctx, f.path);
      if (removable) {
         TRY(WriteMedia(ctx, ops, p.c_str(), changed));
      }
      TRY(Vmdb_SetCurrentPath(ctx, Fmt("class/%s/", cls).c_str()));
      TRY(write(ctx, ops, p.c_str(), n, changed));
      int back = saved.Restore();
      if (ret >= 0) {
         ret = back;
      }
   }
   return ret;
}

int SerialBody(VmdbCtx *ctx, ConfigOps *ops, const char *p, int, bool *changed)
{
   return WriteSerialBody(ctx, ops, p, changed);
}

int ParallelBody(VmdbCtx *ctx, ConfigOps *ops, const char *p, int, bool *changed)
{
   return WriteParallelBody(ctx, ops, p, changed);
}

/* ---- PCI ---- */

int ReadPassthruUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string p = Fmt(kPciPassthruPrefix, n);
   int ret = SetHeader(ctx, ops,
                       {ix, Fmt("PCI Passthrough Device %d", n), p, "pciPassthru", -1, false});
   TRY(Vmdb_SetCurrentPath(ctx, "class/pciPassthru/"));
   TRY(VmdbVmCfgSetInt(ctx, "ix", n));
   TRY(ReadFields(ctx, ops, p.c_str(), kPciPassthru));
   return ret;
}

int PassthruBody(VmdbCtx *ctx, ConfigOps *ops, const char *p, int, bool *changed)
{
   return WriteFields(ctx, ops, p, kPciPassthru, changed);
}

int ReadBridgeUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string p = Fmt(kPciBridgePrefix, n);
   Text virtualDev = GetStr(ops, p.c_str(), PciBridge_virtualDev);
   if (virtualDev == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = SetHeader(ctx, ops, {ix, Fmt("PCI Bridge %d", n), p, "pciBridge", n, false});
   TRY(Vmdb_SetCurrentPath(ctx, "class/pciBridge/"));
   TRY(VmdbVmCfg_SetIfModified(ctx, PciBridge_virtualDev.node, virtualDev.get()));
   TRY(ReadFields(ctx, ops, p.c_str(), kPciBridge));
   return ret;
}

int BridgeBody(VmdbCtx *ctx, ConfigOps *ops, const char *p, int, bool *changed)
{
   const VmdbVmCfgField &dev = PciBridge_virtualDev;
   char *raw = nullptr;
   int ret = Vmdb_AllocGet(ctx, nullptr, dev.node, &raw);
   Text text(raw);
   if (ret < 0) {
      return ret;
   }
   VmdbVmCfgSyncStr(ops, FieldKey(p, dev).c_str(), dev.text,
                    text != nullptr ? text.get() : dev.text, changed);
   return WriteFields(ctx, ops, p, kPciBridge, changed);
}

/* ---- Network adapters ---- */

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

/* The host interface a network name backs is called by that node's name. */
const char *const kByNetworkName = Nic_networkName.node;

bool NonEmpty(const char *s)
{
   return s != nullptr && *s != '\0';
}

int ReadNicUnit(VmdbCtx *ctx, ConfigOps *ops, int n, int ix)
{
   std::string prefix = Fmt(kNicPrefix, n);
   const char *p = prefix.c_str();
   Text connectionType = GetStr(ops, p, Nic_connectionType);
   if (connectionType == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = SetHeader(ctx, ops, {ix, Fmt("Ethernet %d", n + 1), prefix, "nic", n, true});
   TRY(Vmdb_SetCurrentPath(ctx, "class/nic/"));
   TRY(VmdbVmCfg_SetIfModified(ctx, Nic_connectionType.node, connectionType.get()));
   Text rawDevName = GetStr(ops, p, Nic_devName);
   std::string devName = FilterDevName(rawDevName.get());
   Text networkName = GetStr(ops, p, Nic_networkName);
   Text switchId = GetStr(ops, p, Nic_switchId);
   Text portId = GetStr(ops, p, Nic_portId);
   Text portgroupId = GetStr(ops, p, Nic_portgroupId);
   int32_t cnxId = ops->GetInt(ops, static_cast<int32_t>(Nic_cnxId.num),
                               FieldKey(p, Nic_cnxId).c_str());
   int32_t features = ops->GetInt(ops, static_cast<int32_t>(NicFlags_features.num),
                                  FieldKey(p, NicFlags_features).c_str());

   TRY(VmdbVmCfgReadField(ctx, ops, p, &Nic_emulation, nullptr));
   TRY(VmdbVmCfg_SetIfModified(ctx, Nic_devName.node, devName.c_str()));
   if (networkName != nullptr) {
      TRY(VmdbVmCfg_SetIfModified(ctx, Nic_networkName.node, networkName.get()));
   }
   TRY(VmdbVmCfg_SetIfModified(ctx, Nic_switchId.node, switchId.get()));
   TRY(VmdbVmCfg_SetIfModified(ctx, Nic_portId.node, portId.get()));
   TRY(VmdbVmCfg_SetIfModified(ctx, Nic_portgroupId.node, portgroupId.get()));
   TRY(VmdbVmCfgSetInt(ctx, Nic_cnxId.node, cnxId));
   if (features != 0) {
      TRY(VmdbVmCfgSetInt(ctx, NicFlags_features.node, features));
   }
   TRY(ReadFields(ctx, ops, p, kNicFlags));

   const char *ct = connectionType.get();
   if (NonEmpty(switchId.get())) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "dvs"));
   } else if (NonEmpty(networkName.get())) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", kByNetworkName));
   } else if (!devName.empty() && Same(ct, "monitor_dev")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "monitor_dev"));
   } else if (Same(ct, "hostonly")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "hostOnly"));
      TRY(VmdbVmCfg_SetIfModified(ctx, NicCustom_backingName.node, "/dev/ornet1"));
   } else if (Same(ct, "nat")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "nat"));
      TRY(VmdbVmCfg_SetIfModified(ctx, NicCustom_backingName.node, "/dev/ornet8"));
   } else if (Same(ct, "custom")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "custom"));
      TRY(ReadFields(ctx, ops, p, kNicCustom));
   } else if (Same(ct, "pvn")) {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "pvn"));
      TRY(ReadFields(ctx, ops, p, kNicPvn));
   } else {
      TRY(VmdbVmCfg_SetIfModified(ctx, "hostif", "bridged"));
      TRY(VmdbVmCfg_SetIfModified(ctx, NicCustom_backingName.node, "/dev/ornet0"));
   }

   Text addressType = GetStr(ops, p, Nic_addressType);
   Text address;
   const char *type = "none";
   if (Same(addressType.get(), "static")) {
      address = GetStr(ops, p, Nic_address);
      type = "static";
   } else if (Same(addressType.get(), "generated") || Same(addressType.get(), "kettrin")) {
      address = GetStr(ops, p, Nic_generatedAddress);
      type = VmdbVmCfgSchemaWord(addressType.get(), Nic_addressType.words);
   }
   TRY(VmdbVmCfg_SetIfModified(ctx, Nic_addressType.node, type));
   TRY(VmdbVmCfg_SetIfModified(ctx, Nic_address.node, address != nullptr ? address.get() : ""));
   TRY(ReadFields(ctx, ops, p, kNicTail));
   return ret;
}

/* A string row synchronised with a value the writer has settled on. */
void SyncRow(ConfigOps *ops, const char *p, const VmdbVmCfgField &f, const char *value,
             bool *changed)
{
   VmdbVmCfgSyncStr(ops, FieldKey(p, f).c_str(), f.text, value, changed);
}

int NicBody(VmdbCtx *ctx, ConfigOps *ops, const char *p, int n, bool *changed)
{
   std::string devName, networkName, switchId, portId, portgroupId, hostif;
   int32_t cnxId = 0;
   int ret = GetText(ctx, Nic_devName.node, &devName);
   devName = FilterDevName(devName.c_str());
   TRY(GetText(ctx, Nic_networkName.node, &networkName));
   TRY(GetText(ctx, Nic_switchId.node, &switchId));
   TRY(GetText(ctx, Nic_portId.node, &portId));
   TRY(GetText(ctx, Nic_portgroupId.node, &portgroupId));
   TRY(Vmdb_GetInt(ctx, Nic_cnxId.node, &cnxId));
   TRY(VmdbVmCfgWriteField(ctx, ops, p, &NicTail_pciSlotNumber, changed));
   TRY(GetText(ctx, "hostif", &hostif));
   if (ret < 0) {
      return ret;
   }
   if ((hostif == "dvs" && switchId.empty()) || (hostif == kByNetworkName && networkName.empty()) ||
       (hostif == "monitor_dev" && devName.empty())) {
      Warning("WriteNIC: NIC backing for ethernet%d incorrectly reconfigured: requested "
              "type=%s, dvs=%s, name=%s, dev=%s\n",
              n, hostif.c_str(), switchId.c_str(), networkName.c_str(), devName.c_str());
      hostif = !switchId.empty()      ? "dvs"
               : !networkName.empty() ? kByNetworkName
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
      if (hostif == kByNetworkName) {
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
               ret = WriteFields(ctx, ops, p, kNicCustom, changed);
            } else if (hostif == "pvn") {
               type = "pvn";
               ret = WriteFields(ctx, ops, p, kNicPvn, changed);
            }
         }
      }
   }
   if (ret < 0) {
      return ret;
   }
   /* Not a schema word: the type is written in its own spelling. */
   SyncRow(ops, p, Nic_connectionType, type, changed);

   ret = VmdbVmCfgWriteField(ctx, ops, p, &Nic_emulation, changed);
   TRY(WriteFields(ctx, ops, p, kNicFlags, changed));
   if (ret < 0) {
      return ret;
   }
   SyncRow(ops, p, Nic_devName, devName.c_str(), changed);
   SyncRow(ops, p, Nic_networkName, networkName.c_str(), changed);
   SyncRow(ops, p, Nic_switchId, switchId.c_str(), changed);
   SyncRow(ops, p, Nic_portId, portId.c_str(), changed);
   SyncRow(ops, p, Nic_portgroupId, portgroupId.c_str(), changed);
   VmdbVmCfgSyncInt(ops, FieldKey(p, Nic_cnxId).c_str(), static_cast<int32_t>(Nic_cnxId.num),
                    cnxId, changed);

   std::string addressType, address;
   ret = GetText(ctx, Nic_addressType.node, &addressType);
   TRY(GetText(ctx, Nic_address.node, &address));
   if (ret < 0) {
      return ret;
   }
   if (addressType != "none") {
      VmdbVmCfgSyncWord(ops, FieldKey(p, Nic_addressType).c_str(), Nic_addressType.text,
                        addressType.c_str(), changed);
   }
   auto drop = [&](const VmdbVmCfgField &f) {
      FieldKey k(p, f);
      if (!addressType.empty() && !ops->IsUnset(ops, k.c_str())) {
         ops->Unset(ops, k.c_str());
         *changed = true;
      }
   };
   if (addressType == "static") {
      SyncRow(ops, p, Nic_address, address.c_str(), changed);
   } else {
      drop(Nic_address);
   }
   if (addressType == "generated" || addressType == "kettrin") {
      SyncRow(ops, p, Nic_generatedAddress, address.c_str(), changed);
   } else {
      drop(Nic_generatedAddress);
   }
   return WriteFields(ctx, ops, p, kNicTail, changed);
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

/* A whole bool key synchronised with the tree's answer. */
int SyncBoolKey(ConfigOps *ops, const VmdbVmCfgField &f, bool value, bool *changed)
{
   return VmdbVmCfgSyncBool(ops, f.key, f.num != 0, value, changed);
}

/* A class of one element that is always there: its rows written back
 * (2: the tree holds no element of it). */
template <size_t N>
int WriteAlways(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index, const char *cls,
                const char *prefix, const VmdbVmCfgField (&rows)[N], bool *changed)
{
   SavedPath saved(ctx);
   Found f = Lookup(index, cls, nullptr);
   if (!f.exists) {
      return 2;
   }
   int ret = Vmdb_SetCurrentPath(ctx, f.path);
   TRY(Vmdb_SetCurrentPath(ctx, Fmt("class/%s/", cls).c_str()));
   TRY(WriteFields(ctx, ops, prefix, rows, changed));
   return ret;
}

/* A class of one element that a key says is present: the key, then the
 * rows of a present element. */
template <size_t N>
int WriteSingle(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index, const char *cls,
                const VmdbVmCfgField &present, const char *prefix,
                const VmdbVmCfgField (&rows)[N], bool *changed, const int32_t *ix = nullptr)
{
   SavedPath saved(ctx);
   Found f = Lookup(index, cls, ix);
   SyncBoolKey(ops, present, f.present, changed);
   if (!f.present) {
      return 0;
   }
   int ret = Vmdb_SetCurrentPath(ctx, f.path);
   TRY(Vmdb_SetCurrentPath(ctx, Fmt("class/%s/", cls).c_str()));
   TRY(WriteFields(ctx, ops, prefix, rows, changed));
   return ret;
}

}  // namespace

extern "C" {

int VmdbVmCfgReadSerial(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadUnits(ctx, ops, seen, "serial", kSerialPrefix, 32, 90001, false, ReadSerialUnit,
                    "VmdbVmCfgReadSerial", "%s failed ret = %s\n");
}

int VmdbVmCfgReadParallel(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadUnits(ctx, ops, seen, "parallel", kParallelPrefix, 3, 80001, false,
                    ReadParallelUnit, "VmdbVmCfgReadParallel", "%s failed ret = %s\n");
}

int VmdbVmCfgReadFloppy(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadUnits(ctx, ops, seen, "floppy", kFloppyPrefix, 2, 40001, true, ReadFloppyUnit,
                    "VmdbVmCfgReadFloppy", "%s = %s\n");
}

int VmdbVmCfgReadPciPassthru(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadUnits(ctx, ops, seen, "pciPassthru", kPciPassthruPrefix, 128, 190001, false,
                    ReadPassthruUnit, "VmdbVmCfgReadPciPassthru", "%s failed ret = %s\n");
}

int VmdbVmCfgReadPciBridge(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadUnits(ctx, ops, seen, "pciBridge", kPciBridgePrefix, 15, 160001, false,
                    ReadBridgeUnit, "VmdbVmCfgReadPciBridge", "%s failed ret = %s\n");
}

int VmdbVmCfgReadNic(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *seen)
{
   /* The frame logs this step under its name. */
   return ReadUnits(ctx, ops, seen, "nic", kNicPrefix, 10, 50001, false, ReadNicUnit,
                    "VmdbVmCfgReadNic", "%s failed ret = %s\n");
}

int VmdbVmCfgWriteSerial(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                         bool *changed)
{
   return WriteUnits(ctx, ops, index, "serial", kSerialPrefix, 32, false, true, SerialBody,
                     changed);
}

int VmdbVmCfgWriteParallel(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                           bool *changed)
{
   return WriteUnits(ctx, ops, index, "parallel", kParallelPrefix, 3, false, true,
                     ParallelBody, changed);
}

int VmdbVmCfgWriteFloppy(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                         bool *changed)
{
   return WriteUnits(ctx, ops, index, "floppy", kFloppyPrefix, 2, true, true, WriteFloppyBody,
                     changed);
}

int VmdbVmCfgWritePciPassthru(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                              bool *changed)
{
   return WriteUnits(ctx, ops, index, "pciPassthru", kPciPassthruPrefix, 128, false, false,
                     PassthruBody, changed);
}

int VmdbVmCfgWritePciBridge(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                            bool *changed)
{
   return WriteUnits(ctx, ops, index, "pciBridge", kPciBridgePrefix, 15, false, false,
                     BridgeBody, changed);
}

int VmdbVmCfgWriteNic(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                      bool *changed)
{
   return WriteUnits(ctx, ops, index, "nic", kNicPrefix, 10, false, true, NicBody, changed);
}

/* ---- USB ---- */

int VmdbVmCfgReadUsbCtlr(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen, int32_t hwVersion)
{
   const char *key = Usb_present.key;
   bool present = UsbAlwaysPresent(hwVersion) && ops->IsUnset(ops, key)
                     ? true
                     : ops->GetBool(ops, Usb_present.num != 0, key);
   if (!present) {
      return 0;
   }
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_usbCtlr/",
                        {60001, "USB Controller", "usb", "usbCtlr", -1, false});
   TRY(ReadFields(ctx, ops, kUsbPrefix, kUsb));
   return LogFailed("VmdbVmCfgReadUsbCtlr", ret);
}

int VmdbVmCfgReadXhciCtlr(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *seen)
{
   if (!VmdbVmCfgBoolKey(ops, &Xhci_present, nullptr)) {
      return 0;
   }
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_xhciCtlr/",
                        {200001, "xHCI Controller", "usb_xhci", "xhciCtlr", -1, false});
   TRY(ReadFields(ctx, ops, kXhciPrefix, kXhci));
   return ret;
}

int VmdbVmCfgWriteUsbCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                          bool *changed, int32_t hwVersion)
{
   SavedPath saved(ctx);
   Found f = Lookup(index, "usbCtlr", nullptr);
   if (UsbAlwaysPresent(hwVersion) && ops->IsUnset(ops, Usb_present.key)) {
      ops->SetBool(ops, f.present, Usb_present.key);
      *changed = true;
   } else {
      SyncBoolKey(ops, Usb_present, f.present, changed);
   }
   if (!f.present) {
      SyncBoolKey(ops, Usb_ehci, false, changed);
      return 0;
   }
   int ret = Vmdb_SetCurrentPath(ctx, f.path);
   TRY(Vmdb_SetCurrentPath(ctx, "class/usbCtlr/"));
   TRY(WriteFields(ctx, ops, kUsbPrefix, kUsb, changed));
   return ret;
}

int VmdbVmCfgWriteXhciCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                           bool *changed)
{
   return WriteSingle(ctx, ops, index, "xhciCtlr", Xhci_present, kXhciPrefix, kXhci, changed);
}

/* ---- Sound and display ---- */

int VmdbVmCfgReadAudio(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen, int32_t hwVersion)
{
   if (!VmdbVmCfgBoolKey(ops, &Audio_present, nullptr)) {
      return 0;
   }
   const char *emulation;
   if (ops->IsUnset(ops, Audio_virtualDev.key)) {
      emulation = HWVersion_OptionSupported(static_cast<uint32_t>(hwVersion), "sound.useES1371")
                     ? "es1371"
                     : "sb16";
   } else {
      Text dev = GetStr(ops, kAudioPrefix, Audio_virtualDev);
      emulation = Same(dev.get(), "es1371")    ? "es1371"
                  : Same(dev.get(), "hdaudio") ? "hdaudio"
                                               : "sb16";
   }
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_audio/",
                        {70001, "Audio", "sound", "audio", -1, true});
   TRY(ReadFields(ctx, ops, kAudioPrefix, kAudio));
   TRY(VmdbVmCfg_SetIfModified(ctx, Audio_virtualDev.node, emulation));
   TRY(Vmdb_SetCurrentPath(ctx, (std::string("emulation/") + emulation + "/").c_str()));
   bool autodetect = VmdbVmCfgBoolKey(ops, &Audio_autodetect, nullptr);
   if (strcmp(emulation, "sb16") == 0) {
      TRY(VmdbVmCfgReadField(ctx, ops, kAudioPrefix, &Audio_device, nullptr));
   } else {
      Text fileName = GetStr(ops, kAudioPrefix, Audio_fileName);
      const char *name = fileName != nullptr ? fileName.get() : Audio_device.text;
      if (strcasecmp(name, "-1") == 0) {
         autodetect = true;
      }
      TRY(VmdbVmCfg_SetIfModified(ctx, Audio_fileName.node, name));
   }
   TRY(VmdbVmCfgSetBool(ctx, Audio_autodetect.node, autodetect));
   return LogFailed("VmdbVmCfgReadAudio", ret);
}

int VmdbVmCfgWriteAudio(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                        bool *changed)
{
   SavedPath saved(ctx);
   Found f = Lookup(index, "audio", nullptr);
   SyncBoolKey(ops, Audio_present, f.present, changed);
   if (!f.present) {
      return 0;
   }
   int ret = Vmdb_SetCurrentPath(ctx, f.path);
   TRY(WriteMedia(ctx, ops, "sound", changed));
   TRY(Vmdb_SetCurrentPath(ctx, "class/audio/"));
   TRY(WriteFields(ctx, ops, kAudioPrefix, kAudio, changed));
   if (ret < 0) {
      return ret;
   }
   std::string emulation;
   ret = GetText(ctx, Audio_virtualDev.node, &emulation);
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
   TRY(Vmdb_GetBool(ctx, Audio_autodetect.node, &autodetect));
   if (ret < 0) {
      return ret;
   }
   const VmdbVmCfgField &fileName = Audio_fileName;
   const VmdbVmCfgField &device = Audio_device;
   if (es) {
      VmdbVmCfgSyncWord(ops, Audio_virtualDev.key, Audio_virtualDev.text, emulation.c_str(),
                        changed);
      if (autodetect) {
         VmdbVmCfgSyncStr(ops, fileName.key, fileName.text, "-1", changed);
      } else {
         char hostdev[1024];
         if (Vmdb_Get(ctx, fileName.node, hostdev, sizeof hostdev) >= 0 &&
             strcmp(hostdev, device.text) == 0) {
            /* The default device is never stored; not a change of its own. */
            ops->Unset(ops, fileName.key);
         } else {
            ret = VmdbVmCfgWriteField(ctx, ops, kAudioPrefix, &fileName, changed);
         }
      }
   } else {
      VmdbVmCfgSyncStr(ops, Audio_virtualDev.key, Audio_virtualDev.text, "sb16", changed);
      if (autodetect) {
         VmdbVmCfgSyncInt(ops, Audio_deviceNr.key, static_cast<int32_t>(Audio_deviceNr.num), -1,
                          changed);
         VmdbVmCfgSyncStr(ops, device.key, device.text, device.text, changed);
      } else {
         ret = VmdbVmCfgWriteField(ctx, ops, kAudioPrefix, &device, changed);
      }
   }
   SyncBoolKey(ops, Audio_autodetect, autodetect, changed);
   return ret;
}

int VmdbVmCfgReadSVGA(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_svga/",
                        {120001, "Display", "svga", "svga", -1, false});
   TRY(VmdbVmCfgReadField(ctx, ops, kSvgaPrefix, &Svga_autodetect, nullptr));
   TRY(ReadFields(ctx, ops, kSvgaSizePrefix, kSvgaSize));
   TRY(VmdbVmCfgReadField(ctx, ops, kSvgaPrefix, &Svga_accel3D, nullptr));
   TRY(VmdbVmCfgReadField(ctx, ops, kSvgaPrefix, &Svga_use3dRenderer, nullptr));
   TRY(VmdbVmCfgReadField(ctx, ops, kSvgaPrefix, &Svga_graphicsMemoryKB, nullptr));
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
   TRY(Vmdb_GetBool(ctx, Svga_autodetect.node, &autodetect));
   TRY(VmdbVmCfgWriteField(ctx, ops, kSvgaPrefix, &Svga_autodetect, changed));
   if (!autodetect) {
      TRY(WriteFields(ctx, ops, kSvgaSizePrefix, kSvgaSize, changed));
   }
   TRY(VmdbVmCfgWriteField(ctx, ops, kSvgaPrefix, &Svga_accel3D, changed));
   TRY(VmdbVmCfgWriteField(ctx, ops, kSvgaPrefix, &Svga_graphicsMemoryKB, changed));
   TRY(VmdbVmCfgWriteField(ctx, ops, kSvgaPrefix, &Svga_use3dRenderer, changed));
   return ret;
}

/* ---- Processors, memory, vmi, KESTIL ---- */

int VmdbVmCfgReadVcpu(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *seen)
{
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_vcpu/",
                        {140001, "Processors", "vcpu", "vcpu", -1, false});
   TRY(ReadFields(ctx, ops, kVcpuPrefix, kVcpu));
   return ret;
}

int VmdbVmCfgReadVmi(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *seen)
{
   if (!VmdbVmCfgBoolKey(ops, &Vmi_present, nullptr)) {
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
   TRY(ReadFields(ctx, ops, kMemoryPrefix, kMemory));
   return ret;
}

int VmdbVmCfgReadKESTIL(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *seen)
{
   if (!VmdbVmCfgBoolKey(ops, &Kestil_present, nullptr)) {
      return 0;
   }
   SavedPath saved(ctx);
   int ret = ReadSingle(ctx, ops, seen, "dev/#_kestil0/",
                        {180001, "KESTIL", "kestil0", "kestil", -1, false});
   TRY(VmdbVmCfgSetInt(ctx, "ix", 0));
   TRY(ReadFields(ctx, ops, kKestilPrefix, kKestil));
   return ret;
}

int VmdbVmCfgWriteVcpu(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                       bool *changed)
{
   return WriteAlways(ctx, ops, index, "vcpu", kVcpuPrefix, kVcpu, changed);
}

int VmdbVmCfgWriteMemory(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                         bool *changed)
{
   return WriteAlways(ctx, ops, index, "memory", kMemoryPrefix, kMemory, changed);
}

int VmdbVmCfgWriteVmi(VmdbCtx *, ConfigOps *ops, VmdbVmCfgDeviceIndex *index, bool *changed)
{
   Found f = Lookup(index, "vmi", nullptr);
   return SyncBoolKey(ops, Vmi_present, f.present, changed);
}

int VmdbVmCfgWriteKESTIL(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                         bool *changed)
{
   int32_t unit = 0;
   return WriteSingle(ctx, ops, index, "kestil", Kestil_present, kKestilPrefix, kKestil,
                      changed, &unit);
}

}  // extern "C"
