/*
 * Storage in the mapped tree: the SCSI, SATA and NVMe controllers and the
 * disks, CD-ROM drives and generic SCSI devices on the SCSI, SATA, NVMe and
 * IDE buses, carried between "<bus>N.*" / "<bus>N:U.*" keys and the "dev/#"
 * elements "#_<bus>CtlrN" and "#_<bus>DevN:U".
 *
 * The four buses share one shape; what sets a bus apart (its ranges, its
 * column of the device-type tables, which keys it reads in which order)
 * is in its Bus record and in Classify/WrittenType below.  The position
 * (N, U) is a device's identity: the writers never write "ix", "name",
 * "key", "class" or "ctlrIx" back.  Readers mark every element they fill
 * present, so a FALSE left by an earlier write cannot outlive the read.
 *
 * Every reader and writer saves the current path on entry and restores it
 * on every exit; inside an element they move with relative paths.  The keys
 * under a bus's prefixes and the nodes they fill are rows of the
 * configuration map (vmCfgMap.txt).
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "string/strutil.h"
#include "vmdbvmcfg/vmCfgMap.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"

using namespace vmdbvmcfg;
using namespace vmdbvmcfg::cfgmap;

namespace {

// Names the bus wherever its behaviour is more than a value in its Bus record. The switch in
// Classify has no default, so a new bus needs its own case there, or its units fall through to the
// CD-ROM answer.
enum BusId { BUS_IDE, BUS_SCSI, BUS_SATA, BUS_NVME };

// One constant record per bus, passed by reference through the readers and writers. A null
// ctlrClass means the bus has no controller elements: such a record may go to ReadDevices and
// WriteDevices, which test for it, but not to ReadControllers or WriteControllers, which format
// the class name straight into paths.
struct Bus {
   BusId id;
   const char *word;        /* key prefix */
   const char *ctlrClass;
   const char *devClass;
   const char *ctlrName;    /* display name format */
   const char *adapter;     /* the adapter's default */
   // Base of the controller element's "ix"; ReadControllers adds a running count that starts at 1,
   // so the base itself is not handed out.
   int ctlrBase;
   int ctlrs;
   // Units per controller, counted from 0. With ctlrs it bounds the loops: two controllers of two
   // units give ide0:0, ide0:1, ide1:0 and ide1:1, and a key outside the range is neither read nor
   // written.
   int units;
   const char *readerName;
   const char *ctlrReaderName;
};

const Bus kIde = {BUS_IDE, "ide", nullptr, "ideDev", nullptr, nullptr, 0, 2, 2,
                  "VmdbVmCfgReadIde", nullptr};
const Bus kScsi = {BUS_SCSI, "scsi", "scsiCtlr", "scsiDev", "SCSI Controller %d", "buslogic",
                   150000, 4, 16, "VmdbVmCfgReadScsi", "VmdbVmCfgReadScsiCtlr"};
const Bus kSata = {BUS_SATA, "sata", "sataCtlr", "sataDev", "SATA Controller %d", "ahci",
                   210000, 4, 30, "VmdbVmCfgReadSata", "VmdbVmCfgReadSataCtlr"};
const Bus kNvme = {BUS_NVME, "nvme", "nvmeCtlr", "nvmeDev", "NVMe Controller %d", "nvme",
                   220000, 4, 64, "VmdbVmCfgReadNvme", "VmdbVmCfgReadNvmeCtlr"};

/* A row's key under a prefix the code built. */
const char *KeyOf(const std::string &prefix, const VmdbVmCfgField &f, FieldKey *buf)
{
   // Callers reuse one buf for key after key, so each result has to be used before the next call
   // with the same buf.
   return buf->Set(prefix.c_str(), f);
}

// Guards both directions: without it the SATA controller reader would fill a sharedBus node, and
// the writer would create a sharedBus key, for a bus that does not carry one.
bool HasSharedBus(const Bus &bus)
{
   return bus.id == BUS_SCSI || bus.id == BUS_NVME;
}

/* A short tree text (a one-of's choice, an enum) read with its default. */
int GetShort(VmdbCtx *ctx, const char *path, std::string *out)
{
   // On failure *out keeps its old text, so callers look at the result before they compare the
   // string. Text longer than a path does not fit here; values of free length, such as the
   // adapter, go through Vmdb_AllocGet instead.
   char buf[VMDB_PATH_SIZE];
   int ret = Vmdb_Get(ctx, path, buf, sizeof buf);
   if (ret >= 0) {
      *out = buf;
   }
   return ret;
}

/* ---- Device kinds ---- */

enum Kind { KIND_DISK, KIND_CDROM, KIND_PASSTHRU, KIND_REFUSED };

// What a deviceType means on a given bus. ReadOneDevice picks the counter, the subclass and the
// body's branch from it, and WrittenDiskType uses it to check that an NVMe type will survive the
// next read.
struct Classified {
   Kind kind;
   bool hostDevice;     /* disk: the "device" branch; CD-ROM: not an image */
   // Points at a string literal, not into the text being classified, so it stays valid after that
   // text is freed.
   const char *type;    /* disk on the device branch: "hostif/device/type", or NULL */
   bool flat;
};

// Configuration text is compared without regard to case here, while most of the tree's own choices
// are compared exactly by the writers.
bool Is(const char *text, const char *word)
{
   return strcasecmp(text, word) == 0;
}

/* A legacy hard-disk name names a file-backed disk whatever the bus it is
 * found on: read as a CD-ROM it would be written back as one and the VM
 * would lose the disk. */
bool IsLegacyDiskName(const char *dt)
{
   return Is(dt, "ata-hardDisk") || Is(dt, "scsi-hardDisk") || Is(dt, "nvme-hardDisk");
}

/* The bus's column of the device-type table, deviceType without regard to
 * case.  The device type node gets the table's own spelling, which the
 * node's enumeration accepts whatever case the file used. */
Classified Classify(const Bus &bus, const char *dt)
{
   static const char *const rdm[] = {"rawDisk", "scsi-passthru-rdm", "scsi-nonpassthru-rdm"};
   // The answer for IDE, SCSI and SATA when no disk name matches: a CD-ROM on a host device.
   // "atapi-cdrom", "scsi-cdrom" and "cdrom-raw" are not listed anywhere below and arrive here by
   // falling out of the switch, as does an unknown name.
   Classified c = {KIND_CDROM, true, nullptr, false};
   switch (bus.id) {
   case BUS_IDE:
      if (Is(dt, "disk") || IsLegacyDiskName(dt) || Is(dt, "plainDisk")) {
         return {KIND_DISK, false, nullptr, Is(dt, "plainDisk")};
      }
      if (Is(dt, "rawDisk")) {
         // No type is given, because the IDE writer needs none: a disk on the device branch goes
         // back as "rawDisk". SATA works the same way.
         return {KIND_DISK, true, nullptr, false};
      }
      break;
   case BUS_SCSI:
      if (Is(dt, "disk") || IsLegacyDiskName(dt) || Is(dt, "plainDisk")) {
         return {KIND_DISK, false, nullptr, Is(dt, "plainDisk")};
      }
      // SCSI has three device-backed types, so the one found is kept in the tree's type node and
      // written back from there. "SCSI-Passthru-RDM" in the file becomes "scsi-passthru-rdm" in
      // the tree.
      for (const char *r : rdm) {
         if (Is(dt, r)) {
            return {KIND_DISK, true, r, false};
         }
      }
      if (Is(dt, "scsi-passthru")) {
         return {KIND_PASSTHRU, false, nullptr, false};
      }
      break;
   case BUS_SATA:
      if (Is(dt, "rawDisk")) {
         return {KIND_DISK, true, nullptr, false};
      }
      // SATA treats the two RDM names as file-backed disks and does not set flat for "plainDisk".
      // WrittenDiskType then answers "disk" for all of them, so the original name is not kept over
      // a read and a write.
      if (Is(dt, "disk") || IsLegacyDiskName(dt) || Is(dt, "plainDisk") ||
          Is(dt, "scsi-passthru-rdm") || Is(dt, "scsi-nonpassthru-rdm")) {
         return {KIND_DISK, false, nullptr, false};
      }
      break;
   case BUS_NVME:
      if (Is(dt, "disk") || Is(dt, "nvme-hardDisk") || Is(dt, "plainDisk")) {
         return {KIND_DISK, false, nullptr, Is(dt, "plainDisk")};
      }
      if (Is(dt, "rawDisk")) {
         return {KIND_DISK, true, "rawDisk", false};
      }
      // NVMe has no CD-ROM to fall back on, so a name outside its list is refused and
      // ReadOneDevice turns that into VMDB_E_NOTIMPL.
      return {KIND_REFUSED, false, nullptr, false};
   }
   // Reached by IDE, SCSI and SATA when the switch found no disk or generic device; only the image
   // type leaves the host-device branch.
   if (Is(dt, "cdrom-image")) {
      c.hostDevice = false;
   }
   return c;
}

/* ---- Reading ---- */

int ReadControllers(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen, const Bus &bus)
{
   // The constructor can fail, so the loop starts from its status: with a negative one no
   // controller is read and the failure is logged below.
   SavedPath saved(ctx);
   int ret = saved.status;
   int count = 0;
   for (int n = 0; ret >= 0 && n < bus.ctlrs; n++) {
      std::string key = Fmt("%s%d", bus.word, n);
      FieldKey k("", Unit_present);
      // An absent controller is skipped before its path goes into seen, so seen lists just the
      // controllers the configuration has switched on.
      if (!ops->GetBool(ops, Unit_present.num != 0, KeyOf(key, Unit_present, &k))) {
         continue;
      }
      std::string elem = Fmt("dev/#_%s%d/", bus.ctlrClass, n);
      // Recorded before the element is filled, in the same "dev/#_<class>N/" spelling that is used
      // to enter it below.
      if (RbTreeStr_Insert(seen, elem.c_str(), nullptr) == nullptr) {
         ret = VMDB_E_NOMEM;
         break;
      }
      Text adapter(ops->GetString(ops, bus.adapter, KeyOf(key, StorageCtlr_virtualDev, &k)));
      Text shared(HasSharedBus(bus) ? ops->GetString(ops, StorageCtlr_sharedBus.text,
                                                     KeyOf(key, StorageCtlr_sharedBus, &k))
                                    : nullptr);
      if (adapter == nullptr) {
         ret = VMDB_E_NOMEM;
         break;
      }
      std::string body = Fmt("class/%s/", bus.ctlrClass);
      // elem is relative to the caller's path, and the previous round left the current path inside
      // that controller's body. Without going back first, the second controller would be looked up
      // beneath the first.
      ret = Vmdb_SetCurrentPath(ctx, saved.path);
      if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, elem.c_str());
      if (ret >= 0) ret = VmdbVmCfgSetBool(ctx, Unit_present.node, true);
      // Counts the controllers found, not their slots: with only scsi0 and scsi2 present they get
      // 150001 and 150002. The slot number goes into the "ix" of the class body further down, so
      // the two nodes of that name differ.
      if (ret >= 0) ret = VmdbVmCfgSetInt(ctx, "ix", bus.ctlrBase + ++count);
      if (ret >= 0) ret = VmdbVmCfg_SetIfModified(ctx, "name", Fmt(bus.ctlrName, n).c_str());
      if (ret >= 0) ret = VmdbVmCfg_SetIfModified(ctx, "key", key.c_str());
      if (ret >= 0) ret = VmdbVmCfg_SetIfModified(ctx, "class", bus.ctlrClass);
      if (ret >= 0) ret = VmdbVmCfg_SetIfModified(ctx, "media", "fixed");
      // From here on the paths are relative to the class body, so the element's own nodes
      // (present, ix, name, key, class, media) have to be set before this step.
      if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, body.c_str());
      if (ret >= 0) ret = VmdbVmCfg_SetIfModified(ctx, StorageCtlr_virtualDev.node, adapter.get());
      if (ret >= 0 && HasSharedBus(bus)) {
         ret = VmdbVmCfg_SetIfModified(ctx, StorageCtlr_sharedBus.node, shared.get());
      }
      if (ret >= 0) ret = VmdbVmCfgSetInt(ctx, "ix", n);
      if (ret >= 0) ret = ReadFields(ctx, ops, key.c_str(), kStorageCtlr);
   }
   if (ret < 0) {
      VmdbVmCfgLogFailure(bus.ctlrReaderName, ret);
   }
   return ret;
}

/* Autodetection of a device CD-ROM: TRUE without a host device name (or
 * with "auto detect"), else the key's value; on IDE a client device keeps
 * the key's value. */
bool Autodetect(const Bus &bus, ConfigOps *ops, const std::string &key, const char *file)
{
   // The order of the tests matters. On IDE a client device is settled first, so a missing host
   // name does not force TRUE there; on the other buses the client key is not consulted and a
   // missing name or "Auto Detect" gives TRUE even when the key says FALSE.
   const VmdbVmCfgField &autodetect = StorageCdrom_autodetect;
   const VmdbVmCfgField &client = StorageCdrom_clientDevice;
   FieldKey k("", autodetect);
   bool keyValue = ops->GetBool(ops, autodetect.num != 0, KeyOf(key, autodetect, &k));
   if (bus.id == BUS_IDE && ops->GetBool(ops, client.num != 0, KeyOf(key, client, &k))) {
      return keyValue;
   }
   if (file == nullptr || strcasecmp(file, "auto detect") == 0) {
      return true;
   }
   return keyValue;
}

// Fills one "dev/#" element from the unit's keys, going from the element's nodes to the class body
// and then to the subclass body. It expects the current path to be the caller's starting path and
// leaves it deep inside the element; ReadDevices puts it back after each unit.
int ReadOneDevice(VmdbCtx *ctx, ConfigOps *ops, const Bus &bus, int n, int u,
                  int32_t *hardDisks, int32_t *cdroms, int32_t *generics, RbTreeStr *seen)
{
   std::string key = Fmt("%s%d:%d", bus.word, n, u);
   FieldKey k("", StorageDev_deviceType);
   Text dt(ops->GetString(ops, StorageDev_deviceType.text,
                          KeyOf(key, StorageDev_deviceType, &k)));
   std::string elem = Fmt("dev/#_%s%d:%d/", bus.devClass, n, u);
   if (RbTreeStr_Insert(seen, elem.c_str(), nullptr) == nullptr || dt == nullptr) {
      return VMDB_E_NOMEM;
   }
   Text file(ops->GetString(ops, StorageDev_fileName.text, KeyOf(key, StorageDev_fileName, &k)));
   Classified c = Classify(bus, dt.get());
   // The negative result stops ReadDevices, so one refused NVMe unit ends the read of that bus and
   // the units after it are not visited.
   if (c.kind == KIND_REFUSED) {
      return VMDB_E_NOTIMPL;
   }
   int ix;
   std::string name;
   const char *subclass;
   if (c.kind == KIND_DISK) {
      // The counter belongs to the caller and is raised before use, so numbers start at 1 and run
      // on when the same counter is passed for several buses: if IDE had two disks, the first SCSI
      // disk is "Hard Disk 3" with ix 20003.
      ++*hardDisks;
      ix = 20000 + *hardDisks;
      name = Fmt("Hard Disk %d", *hardDisks);
      subclass = "disk";
   } else if (c.kind == KIND_CDROM) {
      ++*cdroms;
      ix = 30000 + *cdroms;
      name = Fmt("CD-ROM %d", *cdroms);
      subclass = "cdrom";
   } else {
      // This counter is local to ReadDevices and so starts afresh for each bus; only SCSI
      // classifies a unit as generic, so the names do not collide.
      ++*generics;
      ix = 100000 + *generics;
      name = Fmt("Generic SCSI %d", *generics);
      subclass = "passthru";
   }
   std::string body = Fmt("class/%s/", bus.devClass);
   int ret = Vmdb_SetCurrentPath(ctx, elem.c_str());
   if (ret >= 0) ret = VmdbVmCfgSetBool(ctx, Unit_present.node, true);
   if (ret >= 0) ret = VmdbVmCfgSetInt(ctx, "ix", ix);
   if (ret >= 0) ret = VmdbVmCfg_SetIfModified(ctx, "name", name.c_str());
   if (ret >= 0) ret = VmdbVmCfg_SetIfModified(ctx, "key", key.c_str());
   if (ret >= 0) ret = VmdbVmCfg_SetIfModified(ctx, "class", bus.devClass);
   // The body's ctlrIx and ix are the N and U of the key, unlike the element's ix above: scsi1:4
   // has ctlrIx 1 and ix 4 whatever its disk number is.
   if (ret >= 0) ret = VmdbVmCfgSetInt(ctx, (body + "ctlrIx").c_str(), n);
   if (ret >= 0) ret = VmdbVmCfgSetInt(ctx, (body + "ix").c_str(), u);
   if (ret >= 0 && c.kind == KIND_DISK) {
      ret = VmdbVmCfg_SetIfModified(ctx, "media", "fixed");
   } else if (ret >= 0) {
      // The kMedia fields are read while the current path is still the element, and so before the
      // move into the class body. Disks skip them, as WriteOneDevice does when writing.
      ret = VmdbVmCfg_SetIfModified(ctx, "media", "removable");
      if (ret >= 0) ret = ReadFields(ctx, ops, key.c_str(), kMedia);
   }
   if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, body.c_str());
   if (ret >= 0) ret = VmdbVmCfg_SetIfModified(ctx, "subclass", subclass);
   if (ret < 0) {
      return ret;
   }
   if (c.kind == KIND_PASSTHRU) {
      return VmdbVmCfgReadField(ctx, ops, key.c_str(), &StorageDev_passthruHostdev, file.get());
   }
   if (c.kind == KIND_DISK) {
      ret = Vmdb_SetCurrentPath(ctx, "subclass/disk");
      if (ret >= 0) ret = ReadFields(ctx, ops, key.c_str(), kStorageDisk, file.get());
      // The hostif choice decides what the writer makes of the disk: "device" leads back to a raw
      // or RDM type, "file" to a plain disk type. The type node is left alone when Classify gave
      // none.
      if (ret >= 0 && c.hostDevice) {
         ret = VmdbVmCfg_SetIfModified(ctx, "hostif", "device");
         if (ret >= 0 && c.type != nullptr) {
            ret = VmdbVmCfg_SetIfModified(ctx, "hostif/device/type", c.type);
         }
      } else if (ret >= 0) {
         ret = VmdbVmCfg_SetIfModified(ctx, "hostif", "file");
         if (ret >= 0) ret = VmdbVmCfgSetBool(ctx, "hostif/file/flat", c.flat);
      }
      if (ret >= 0) ret = VmdbVmCfgReadDiskOpts(ctx, ops, key.c_str());
      return ret;
   }
   ret = Vmdb_SetCurrentPath(ctx, "subclass/cdrom");
   if (ret >= 0 && !c.hostDevice) {
      ret = VmdbVmCfg_SetIfModified(ctx, "hostif", "image");
      if (ret >= 0) ret = ReadFields(ctx, ops, key.c_str(), kStorageCdrom, file.get());
      return ret;
   }
   const char *p = key.c_str();
   if (ret >= 0) ret = VmdbVmCfg_SetIfModified(ctx, "hostif", "device");
   // IDE reads clientDevice before autodetection and the other buses read it last; the two tests
   // on the bus divide one step between two places, so exactly one of them runs.
   if (ret >= 0 && bus.id == BUS_IDE) {
      ret = VmdbVmCfgReadField(ctx, ops, p, &StorageCdrom_clientDevice, nullptr);
   }
   if (ret >= 0) {
      ret = VmdbVmCfgSetBool(ctx, StorageCdrom_autodetect.node,
                             Autodetect(bus, ops, key, file.get()));
   }
   if (ret >= 0) ret = VmdbVmCfgReadField(ctx, ops, p, &StorageCdrom_hostdev, file.get());
   // Keeps the one distinction among device CD-ROM types that the tree carries. The others are
   // rebuilt from the bus on writing, as "scsi-cdrom" or "atapi-cdrom".
   if (ret >= 0) ret = VmdbVmCfgSetBool(ctx, "hostif/device/raw", Is(dt.get(), "cdrom-raw"));
   if (ret >= 0) ret = VmdbVmCfgReadField(ctx, ops, p, &StorageCdrom_exclusive, nullptr);
   if (ret >= 0 && bus.id != BUS_IDE) {
      ret = VmdbVmCfgReadField(ctx, ops, p, &StorageCdrom_clientDevice, nullptr);
   }
   return ret;
}

/* A unit's presence key, absent meaning absent. */
bool UnitPresent(ConfigOps *ops, const std::string &prefix)
{
   // The temporary FieldKey lives until the end of the full expression, so its text is valid
   // throughout the call. Keeping the c_str() pointer in a variable first would leave it dangling.
   return ops->GetBool(ops, Unit_present.num != 0, FieldKey(prefix.c_str(), Unit_present).c_str());
}

/* ...synchronised with the tree's answer. */
int SyncUnitPresent(ConfigOps *ops, const std::string &prefix, bool present, bool *changed)
{
   return VmdbVmCfgSyncBool(ops, FieldKey(prefix.c_str(), Unit_present).c_str(),
                            Unit_present.num != 0, present, changed);
}

// Walks the bus in order of controller and unit, which fixes the numbering: scsi0:1 is counted
// before scsi1:0. hardDisks must point to a counter, while cdroms may be null.
int ReadDevices(VmdbCtx *ctx, ConfigOps *ops, const Bus &bus, int32_t *hardDisks,
                int32_t *cdroms, RbTreeStr *seen)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   int32_t generics = 0;
   // Stands in for the CD-ROM counter when the caller has none, as for NVMe, so that ReadOneDevice
   // can be handed a valid pointer in every case.
   int32_t noCdroms = 0;
   for (int n = 0; ret >= 0 && n < bus.ctlrs; n++) {
      // A device key under a switched-off controller is ignored even if it says present. IDE has
      // no controller key to ask, so its units are tested directly.
      if (bus.id != BUS_IDE && !UnitPresent(ops, Fmt("%s%d", bus.word, n))) {
         continue;
      }
      for (int u = 0; ret >= 0 && u < bus.units; u++) {
         if (!UnitPresent(ops, Fmt("%s%d:%d", bus.word, n, u))) {
            continue;
         }
         ret = ReadOneDevice(ctx, ops, bus, n, u, hardDisks, cdroms != nullptr ? cdroms : &noCdroms,
                             &generics, seen);
         if (ret >= 0) {
            // ReadOneDevice enters its element by a relative path and does not come back, so the
            // next unit needs the starting path again.
            ret = Vmdb_SetCurrentPath(ctx, saved.path);
         }
      }
   }
   if (ret < 0) {
      Vmdb_SetCurrentPath(ctx, saved.path);
      VmdbVmCfgLogFailure(bus.readerName, ret);
   }
   return ret;
}

/* ---- Writing ---- */

int WriteControllers(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index, const Bus &bus,
                     bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   for (int32_t n = 0; ret >= 0 && n < bus.ctlrs; n++) {
      std::string key = Fmt("%s%d", bus.word, n);
      char elem[VMDB_PATH_SIZE];
      bool present = false;
      // The element is found by class and slot number. The lookup's result is not needed here,
      // because present starts FALSE and is what the presence key is set to.
      VmdbVmCfgDeviceIndexLookup(index, bus.ctlrClass, nullptr, &n, elem, &present);
      ret = SyncUnitPresent(ops, key, present, changed);
      // For an absent controller only the presence key is synchronised; its adapter and sharing
      // keys stay in the file.
      if (!present) {
         continue;
      }
      FieldKey k("", StorageCtlr_sharedBus);
      ret = Vmdb_SetCurrentPath(ctx, saved.path);
      if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, elem);
      if (ret >= 0) ret = VmdbVmCfg_SetIfModified(ctx, "media", "fixed");
      if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, Fmt("class/%s", bus.ctlrClass).c_str());
      if (ret >= 0 && HasSharedBus(bus)) {
         std::string shared;
         ret = GetShort(ctx, StorageCtlr_sharedBus.node, &shared);
         // Just these three spellings reach the file, compared exactly. With another text, or
         // none, the key keeps what it had.
         if (ret >= 0 && (shared == "physical" || shared == "virtual" || shared == "none")) {
            ret = VmdbVmCfgSyncStr(ops, KeyOf(key, StorageCtlr_sharedBus, &k),
                                   StorageCtlr_sharedBus.text, shared.c_str(), changed);
         }
      }
      if (ret >= 0) {
         char *raw = nullptr;
         ret = Vmdb_AllocGet(ctx, nullptr, StorageCtlr_virtualDev.node, &raw);
         Text adapter(raw);
         // A node without a value gives a null pointer and leaves the virtualDev key untouched; it
         // is not replaced by the bus's default adapter.
         if (ret >= 0 && adapter != nullptr) {
            ret = VmdbVmCfgSyncStr(ops, KeyOf(key, StorageCtlr_virtualDev, &k), bus.adapter,
                                   adapter.get(), changed);
         }
      }
      if (ret >= 0) ret = WriteFields(ctx, ops, key.c_str(), kStorageCtlr, changed);
   }
   return ret;
}

/* The deviceType a disk body writes back. */
std::string WrittenDiskType(VmdbCtx *ctx, const Bus &bus, int32_t cfgVersion, int *ret)
{
   std::string hostif;
   *ret = GetShort(ctx, "hostif", &hostif);
   if (*ret < 0) {
      return "";
   }
   // Must run with the current path in the disk's subclass body, since the nodes are relative. For
   // a file-backed SCSI disk, version 8 gives "disk", while version 7 gives "plainDisk" if flat
   // and "scsi-hardDisk" if not.
   if (hostif == "device") {
      // These buses have a single device-backed type, so the type node is not read; Classify did
      // not supply one for them either.
      if (bus.id == BUS_IDE || bus.id == BUS_SATA) {
         return "rawDisk";
      }
      std::string type;
      *ret = GetShort(ctx, "hostif/device/type", &type);
      if (*ret >= 0 && bus.id == BUS_NVME) {
         /* NVMe's type node takes any text; only what the reader carries
          * back is written, or the next read of the file would fail. */
         Classified c = Classify(bus, type.c_str());
         if (c.kind != KIND_DISK || !c.hostDevice) {
            Log("%s: NVMe device type \"%s\" is not a device-backed disk\n",
                "VmdbVmCfgWriteNvme", type.c_str());
            *ret = VMDB_E_NOTFOUND;
         }
      }
      return type;
   }
   /* Anything but "device" (an unset one-of too) is a file-backed disk. */
   if (bus.id == BUS_SATA || cfgVersion > 7) {
      return "disk";
   }
   // The flat flag reaches the file only through a "plainDisk" type, and only for version 7 or
   // lower on a bus other than SATA.
   bool flat = false;
   *ret = Vmdb_GetBool(ctx, "hostif/file/flat", &flat);
   if (flat) {
      return "plainDisk";
   }
   // SATA has already returned above, so the default case is NVMe. Each name is one that Classify
   // reads back as a file-backed disk on the same bus.
   switch (bus.id) {
   case BUS_IDE:
      return "ata-hardDisk";
   case BUS_SCSI:
      return "scsi-hardDisk";
   default:
      return "nvme-hardDisk";
   }
}

/* The deviceType key set to what the tree's device is. */
int SyncDeviceType(ConfigOps *ops, const std::string &key, const char *type, bool *changed)
{
   const VmdbVmCfgField &f = StorageDev_deviceType;
   return VmdbVmCfgSyncStr(ops, FieldKey(key.c_str(), f).c_str(), f.text, type, changed);
}

// Starts and ends in the device's class body: "subclass/disk" goes down two levels and "../../"
// comes back up. On an error it returns from wherever it stands, and the SavedPath in WriteDevices
// restores the path.
int WriteDiskBody(VmdbCtx *ctx, ConfigOps *ops, const Bus &bus, const std::string &key,
                  int32_t cfgVersion, bool *changed)
{
   const char *p = key.c_str();
   const VmdbVmCfgField &mode = StorageDisk_mode;
   int ret = Vmdb_SetCurrentPath(ctx, "subclass/disk");
   if (ret >= 0) ret = WriteFields(ctx, ops, p, kStorageDisk, changed);
   std::string dt;
   // The type is worked out before any deviceType or mode key is touched, so a type that is not
   // accepted leaves both as they were.
   if (ret >= 0) dt = WrittenDiskType(ctx, bus, cfgVersion, &ret);
   if (ret < 0) {
      return ret;
   }
   // IDE writes deviceType before mode, the other buses mode before deviceType.
   if (bus.id == BUS_IDE) {
      ret = SyncDeviceType(ops, key, dt.c_str(), changed);
      if (ret >= 0) ret = VmdbVmCfgWriteField(ctx, ops, p, &mode, changed);
   } else {
      if (bus.id == BUS_SCSI && dt == "scsi-passthru-rdm") {
         // A passthrough RDM does not take its mode from the tree: the row's default is passed
         // both as the default and as the value, so a mode set in the tree is not carried into the
         // file.
         ret = VmdbVmCfgSyncStr(ops, FieldKey(p, mode).c_str(), mode.text, mode.text, changed);
      } else {
         ret = VmdbVmCfgWriteField(ctx, ops, p, &mode, changed);
      }
      if (ret >= 0) ret = SyncDeviceType(ops, key, dt.c_str(), changed);
   }
   if (ret >= 0) ret = VmdbVmCfgWriteDiskOpts(ctx, ops, key.c_str(), changed);
   if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, "../../");
   return ret;
}

// Starts and ends in the class body like WriteDiskBody. deviceType is written last, once the
// branch below has settled on a name and its keys have been written without an error.
int WriteCdromBody(VmdbCtx *ctx, ConfigOps *ops, const Bus &bus, const std::string &key,
                   bool *changed)
{
   const char *p = key.c_str();
   FieldKey fileKey(p, StorageCdrom_hostdev);
   std::string hostif;
   std::string dt;
   int ret = Vmdb_SetCurrentPath(ctx, "subclass/cdrom");
   if (ret >= 0) ret = GetShort(ctx, "hostif", &hostif);
   if (ret < 0) {
      return ret;
   }
   // SATA accepts the choice in any case, the other buses only as "image". Any other value, an
   // empty one too, is written as a host device.
   bool image = bus.id == BUS_SATA ? strcasecmp(hostif.c_str(), "image") == 0 : hostif == "image";
   if (image) {
      const VmdbVmCfgField &client = StorageCdrom_clientDevice;
      ret = WriteFields(ctx, ops, p, kStorageCdrom, changed);
      if (ret >= 0) {
         // An image is not a client device, so a TRUE left from an earlier device-backed setup is
         // turned off and does not outlive the change.
         ret = VmdbVmCfgSyncBool(ops, FieldKey(p, client).c_str(), client.num != 0, false,
                                 changed);
      }
      dt = "cdrom-image";
   } else {
      bool raw = false;
      bool autodetect = false;
      ret = Vmdb_GetBool(ctx, "hostif/device/raw", &raw);
      // The names need not be known to Classify: "scsi-cdrom" and "atapi-cdrom" match nothing
      // there and so read back as device CD-ROMs, with raw FALSE.
      dt = raw ? "cdrom-raw" : (bus.id == BUS_SCSI ? "scsi-cdrom" : "atapi-cdrom");
      if (ret >= 0) ret = VmdbVmCfgWriteField(ctx, ops, p, &StorageCdrom_exclusive, changed);
      if (ret >= 0) ret = VmdbVmCfgWriteField(ctx, ops, p, &StorageCdrom_clientDevice, changed);
      if (ret >= 0) ret = Vmdb_GetBool(ctx, StorageCdrom_autodetect.node, &autodetect);
      if (ret >= 0 && autodetect) {
         /* The reader turns "auto detect" back into autodetection; this
          * alone is no reason to rewrite the file. */
         if (!ops->IsUnset(ops, fileKey.c_str())) {
            // A file name key that is not set stays unset. One that holds a device name is
            // replaced by "auto detect", without touching *changed, so the new text reaches the
            // file only if something else causes it to be saved.
            Text current(ops->GetString(ops, nullptr, fileKey.c_str()));
            if (!VmdbVmCfgStrEqual(current.get(), "auto detect")) {
               ops->SetString(ops, "auto detect", fileKey.c_str());
            }
         }
      } else if (ret >= 0) {
         ret = VmdbVmCfgWriteField(ctx, ops, p, &StorageCdrom_hostdev, changed);
      }
      if (ret >= 0) ret = VmdbVmCfgWriteField(ctx, ops, p, &StorageCdrom_autodetect, changed);
   }
   if (ret >= 0) ret = SyncDeviceType(ops, key, dt.c_str(), changed);
   if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, "../../");
   return ret;
}

// Works down from the element to the class body and the subclass body, and returns to the element
// for the media nodes. The caller has to stand at its starting path, as elem is entered from
// there.
int WriteOneDevice(VmdbCtx *ctx, ConfigOps *ops, const Bus &bus, const std::string &key,
                   const char *elem, int32_t cfgVersion, bool *changed)
{
   std::string subclass;
   int ret = Vmdb_SetCurrentPath(ctx, elem);
   if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, Fmt("class/%s", bus.devClass).c_str());
   if (ret >= 0) ret = GetShort(ctx, "subclass", &subclass);
   if (ret < 0) {
      return ret;
   }
   // SATA compares the subclass without regard to case, the other buses exactly.
   auto same = [&](const char *word) {
      return bus.id == BUS_SATA ? strcasecmp(subclass.c_str(), word) == 0 : subclass == word;
   };
   // NVMe carries disks only, so its subclass node is read but does not affect the choice; an
   // unset one is still written as a disk.
   bool disk = bus.id == BUS_NVME || same("disk");
   if (disk) {
      ret = WriteDiskBody(ctx, ops, bus, key, cfgVersion, changed);
   } else if (same("cdrom")) {
      ret = WriteCdromBody(ctx, ops, bus, key, changed);
   } else if (bus.id == BUS_SCSI && same("passthru")) {
      ret = SyncDeviceType(ops, key, "scsi-passthru", changed);
      if (ret >= 0) {
         ret = VmdbVmCfgWriteField(ctx, ops, key.c_str(), &StorageDev_passthruHostdev, changed);
      }
   }
   // Climbs from "class/<devClass>" back to the element, where media and the kMedia fields live.
   // This works because each body writer has already undone its own two levels.
   if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, "../../");
   if (ret < 0) {
      return ret;
   }
   if (disk) {
      return VmdbVmCfg_SetIfModified(ctx, "media", "fixed");
   }
   ret = VmdbVmCfg_SetIfModified(ctx, "media", "removable");
   if (ret >= 0) ret = WriteFields(ctx, ops, key.c_str(), kMedia, changed);
   return ret;
}

// Brings the keys of a whole bus in line with the tree: present elements are written in full,
// while a missing one only has its presence key turned off. For SCSI and NVMe the controller's own
// presence follows at the end of each round.
int WriteDevices(VmdbCtx *ctx, ConfigOps *ops, const Bus &bus, int32_t cfgVersion,
                 VmdbVmCfgDeviceIndex *index, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   for (int32_t n = 0; ret >= 0 && n < bus.ctlrs; n++) {
      char elem[VMDB_PATH_SIZE];
      // Becomes the controller's presence: set first from its own element, then raised by any
      // device found on it.
      bool mark = false;
      /* The reader skips every unit of a controller the configuration has
       * switched off, so for those units a missing element is no request to
       * remove anything: their keys stay as they are. */
      bool ctlrOn = true;
      if (bus.ctlrClass != nullptr) {
         VmdbVmCfgDeviceIndexLookup(index, bus.ctlrClass, nullptr, &n, elem, &mark);
         // Read from the configuration, not from the tree, and before this round changes the
         // controller's key, so it tells what a reader of the current configuration would have
         // seen.
         ctlrOn = UnitPresent(ops, Fmt("%s%d", bus.word, n));
      }
      for (int32_t u = 0; ret >= 0 && u < bus.units; u++) {
         std::string key = Fmt("%s%d:%d", bus.word, n, u);
         bool present = false;
         // Both conditions are needed. A missing element under a running controller means the unit
         // was removed and its key goes to FALSE; a found element is written even if the
         // controller is off, and then raises mark.
         if (VmdbVmCfgDeviceIndexLookup(index, bus.devClass, &n, &u, elem, &present) != 0 &&
             !ctlrOn) {
            continue;
         }
         ret = SyncUnitPresent(ops, key, present, changed);
         if (!present) {
            continue;
         }
         mark = true;
         ret = Vmdb_SetCurrentPath(ctx, saved.path);
         if (ret >= 0) ret = WriteOneDevice(ctx, ops, bus, key, elem, cfgVersion, changed);
         if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, saved.path);
      }
      // IDE has no controller key, and for SATA a device alone does not switch its controller on,
      // so both stop here. A failure also leaves here and ends the loop through its condition.
      if (ret < 0 || (bus.id != BUS_SCSI && bus.id != BUS_NVME)) {
         continue;
      }
      /* A controller is present when its element is or a device on it is;
       * one made present by its devices takes controller 0's adapter. */
      std::string key = Fmt("%s%d", bus.word, n);
      // A flag of its own, because *changed may already be TRUE from an earlier device and would
      // not show whether this controller was the one that flipped.
      bool ctlrChanged = false;
      SyncUnitPresent(ops, key, mark, &ctlrChanged);
      if (ctlrChanged) {
         *changed = true;
         if (mark) {
            const VmdbVmCfgField &dev = StorageCtlr_virtualDev;
            // If scsi1 is switched on by a disk at scsi1:0 and scsi0 uses "lsilogic", scsi1 gets
            // "lsilogic" too. Without a key on controller 0 the bus's default is used. A
            // controller that was already on keeps its adapter.
            Text adapter(ops->GetString(ops, bus.adapter,
                                        FieldKey(Fmt("%s0", bus.word).c_str(), dev).c_str()));
            VmdbVmCfgSyncStr(ops, FieldKey(key.c_str(), dev).c_str(), bus.adapter, adapter.get(),
                             changed);
         }
      }
   }
   return ret;
}

}  // namespace

extern "C" {

// Turns the key's text into a count of units of 2^unitShift bytes, with -1 for no cap and -2 for
// off. A bare number is already in units, while a suffix names an absolute size: with unitShift
// 10, "5" gives 5 and "2M" gives 2 << 10 = 2048. Missing, empty or unparsable text counts as no
// cap.
int64_t VmdbVmCfgGetDiskSchedCap(ConfigOps *ops, const char *key, int unitShift)
{
   Text text(ops->GetString(ops, "none", key));
   if (text == nullptr || text.get()[0] == '\0' || strcasecmp(text.get(), "none") == 0) {
      return -1;
   }
   if (strcasecmp(text.get(), "off") == 0) {
      return -2;
   }
   const char *p = text.get();
   unsigned int number = 0;
   // The parser moves p past the digits, so what follows is the suffix. The number itself is
   // limited to an unsigned int, a limit the writer has to respect.
   if (!StrUtil_DecimalStrToUint(&number, &p)) {
      Log("%s: Ignoring invalid value %s for %s.\n", "VmdbVmCfgGetDiskSchedCap", text.get(), key);
      return -1;
   }
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   int64_t n = number;
   int shift;
   switch (*p) {
   case '\0':
      // A bare 0 means off, but a 0 with a size suffix goes on to the shift and stays 0. The
      // writer relies on this difference.
      return n == 0 ? -2 : n;
   case 'k': case 'K': shift = 10; break;
   case 'm': case 'M': shift = 20; break;
   case 'g': case 'G': shift = 30; break;
   case 't': case 'T': shift = 40; break;
   case 'p': case 'P': shift = 50; break;
   case 'e': case 'E': shift = 60; break;
   case 'j': case 'J':
      // J has no multiplier, so the number is scaled down to units: with unitShift 10, "4096J" is
      // 4, and a remainder is dropped.
      return n >> unitShift;
   default:
      Log("%s: Ignoring unknown multiplier %s for %s.\n", "VmdbVmCfgGetDiskSchedCap", p, key);
      return n;
   }
   shift -= unitShift;
   // Saturates where the shift would overflow: for "8E" with unitShift 0 the limit is INT64_MAX >>
   // 60 = 7, so the result is INT64_MAX.
   if (n != 0 && shift > 0 && n > (INT64_MAX >> shift)) {
      return INT64_MAX;
   }
   return n << shift;
}

// The inverse of VmdbVmCfgGetDiskSchedCap for the value at path; both must be given the same
// unitShift, or the value changes its scale on each round trip.
int VmdbVmCfgWriteDiskSchedCap(VmdbCtx *ctx, const char *path, ConfigOps *ops,
                               const char *key, int unitShift, bool *changed)
{
   int64_t value = 0;
   int ret = Vmdb_GetInt64(ctx, path, &value);
   if (ret < 0) {
      return ret;
   }
   // Values are compared, not spellings, so a file that says "1024k" is left alone when the tree
   // holds the same amount that would be written as "1M".
   if (VmdbVmCfgGetDiskSchedCap(ops, key, unitShift) == value) {
      return 0;
   }
   char text[32];
   if (value == 0) {
      // A plain "0" would be read back as -2, off; the suffix keeps it a cap of zero.
      snprintf(text, sizeof text, "0k");
   } else if (value == -2) {
      snprintf(text, sizeof text, "off");
   } else if (value < 0) {
      snprintf(text, sizeof text, "none");
   } else {
      static const char letters[] = " kMGTPE";
      // The letter that stands for one unit: position 0, no letter, for unitShift 0 and "k" for
      // 10. Each division by 1024 below moves one letter on, up to "E".
      int pos = unitShift / 10;
      uint64_t v = static_cast<uint64_t>(value);
      // Exact steps come first: 2048 becomes "2k" with unitShift 0 and "2M" with unitShift 10,
      // while 1500 stays "1500" or "1500k".
      while (v % 1024 == 0 && pos < 6) {
         v /= 1024;
         pos++;
      }
      // The reader takes at most an unsigned int, so larger numbers are divided even when that
      // loses the remainder: 5000000001 with unitShift 0 becomes "4882812k".
      while (v > UINT32_MAX && pos < 6) {
         v /= 1024;
         pos++;
      }
      if (v > UINT32_MAX) {
         v = UINT32_MAX;
      }
      if (letters[pos] == ' ') {
         snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(v));
      } else {
         snprintf(text, sizeof text, "%lu%c", static_cast<unsigned long>(v), letters[pos]);
      }
   }
   return VmdbVmCfgSyncStr(ops, key, "none", text, changed);
}

// Expects the current path to be the disk's subclass body. The options come from two sets of keys,
// those under the device's prefix and those under "sched." plus the prefix, as in "sched.scsi0:1".
int VmdbVmCfgReadDiskOpts(VmdbCtx *ctx, ConfigOps *ops, const char *prefix)
{
   std::string sched = std::string("sched.") + prefix;
   const char *sp = sched.c_str();
   int ret = ReadFields(ctx, ops, prefix, kDiskOpts);
   if (ret >= 0) ret = ReadFields(ctx, ops, sp, kDiskSched);
   if (ret >= 0) {
      // The limit is a plain count, unitShift 0, and the bandwidth cap is in units of 1024,
      // unitShift 10. Both go through the cap parser because their keys may hold words or
      // suffixes; the writer below uses the same two shifts.
      ret = VmdbVmCfgSetInt64(
         ctx, DiskSched_limit.node,
         VmdbVmCfgGetDiskSchedCap(ops, FieldKey(sp, DiskSched_limit).c_str(), 0));
   }
   if (ret >= 0) {
      ret = VmdbVmCfgSetInt64(
         ctx, DiskSched_bandwidthCap.node,
         VmdbVmCfgGetDiskSchedCap(ops, FieldKey(sp, DiskSched_bandwidthCap).c_str(), 10));
   }
   // Mode is read here but not written by VmdbVmCfgWriteDiskOpts: WriteDiskBody does that itself,
   // since its place and value depend on the bus and the device type.
   if (ret >= 0) ret = VmdbVmCfgReadField(ctx, ops, prefix, &StorageDisk_mode, nullptr);
   return ret;
}

int VmdbVmCfgWriteDiskOpts(VmdbCtx *ctx, ConfigOps *ops, const char *prefix, bool *changed)
{
   std::string sched = std::string("sched.") + prefix;
   const char *sp = sched.c_str();
   int ret = WriteFields(ctx, ops, prefix, kDiskOpts, changed);
   if (ret >= 0) ret = WriteFields(ctx, ops, sp, kDiskSched, changed);
   if (ret >= 0) {
      ret = VmdbVmCfgWriteDiskSchedCap(ctx, DiskSched_limit.node, ops,
                                       FieldKey(sp, DiskSched_limit).c_str(), 0, changed);
   }
   if (ret >= 0) {
      ret = VmdbVmCfgWriteDiskSchedCap(ctx, DiskSched_bandwidthCap.node, ops,
                                       FieldKey(sp, DiskSched_bandwidthCap).c_str(), 10, changed);
   }
   return ret;
}

int VmdbVmCfgReadScsiCtlr(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadControllers(ctx, ops, seen, kScsi);
}

int VmdbVmCfgReadNvmeCtlr(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadControllers(ctx, ops, seen, kNvme);
}

int VmdbVmCfgReadSataCtlr(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen)
{
   return ReadControllers(ctx, ops, seen, kSata);
}

int VmdbVmCfgReadIde(VmdbCtx *ctx, ConfigOps *ops, int32_t *hardDiskCount,
                     int32_t *cdromCount, RbTreeStr *seen)
{
   return ReadDevices(ctx, ops, kIde, hardDiskCount, cdromCount, seen);
}

int VmdbVmCfgReadScsi(VmdbCtx *ctx, ConfigOps *ops, int32_t *hardDiskCount,
                      int32_t *cdromCount, RbTreeStr *seen)
{
   return ReadDevices(ctx, ops, kScsi, hardDiskCount, cdromCount, seen);
}

// Passes no CD-ROM counter, as Classify answers only a disk or a refusal for NVMe.
int VmdbVmCfgReadNvme(VmdbCtx *ctx, ConfigOps *ops, int32_t *hardDiskCount, RbTreeStr *seen)
{
   return ReadDevices(ctx, ops, kNvme, hardDiskCount, nullptr, seen);
}

int VmdbVmCfgReadSata(VmdbCtx *ctx, ConfigOps *ops, int32_t *hardDiskCount,
                      int32_t *cdromCount, RbTreeStr *seen)
{
   return ReadDevices(ctx, ops, kSata, hardDiskCount, cdromCount, seen);
}

int VmdbVmCfgWriteScsiCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                           bool *changed)
{
   return WriteControllers(ctx, ops, index, kScsi, changed);
}

int VmdbVmCfgWriteNVMeCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                           bool *changed)
{
   int ret = WriteControllers(ctx, ops, index, kNvme, changed);
   if (ret < 0) {
      VmdbVmCfgLogFailure("VmdbVmCfgWriteNVMeCtlr", ret);
   }
   return ret;
}

int VmdbVmCfgWriteSataCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                           bool *changed)
{
   return WriteControllers(ctx, ops, index, kSata, changed);
}

int VmdbVmCfgWriteScsi(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion,
                       VmdbVmCfgDeviceIndex *index, bool *changed)
{
   return WriteDevices(ctx, ops, kScsi, cfgVersion, index, changed);
}

int VmdbVmCfgWriteNvme(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion,
                       VmdbVmCfgDeviceIndex *index, bool *changed)
{
   return WriteDevices(ctx, ops, kNvme, cfgVersion, index, changed);
}

int VmdbVmCfgWriteSata(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                       bool *changed)
{
   // The version has no effect on SATA: WrittenDiskType tests for the bus before it looks at the
   // version, and 8 merely agrees with the "disk" it returns.
   return WriteDevices(ctx, ops, kSata, 8, index, changed);
}

int VmdbVmCfgWriteIde(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion,
                      VmdbVmCfgDeviceIndex *index, bool *changed)
{
   return WriteDevices(ctx, ops, kIde, cfgVersion, index, changed);
}

}  // extern "C"
