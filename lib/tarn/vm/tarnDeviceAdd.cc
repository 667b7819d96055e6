/*
 * Adding devices to and removing them from a VM working copy
 * (tarnDevice.h): room and slot choice, the new device's node in the
 * copy's request, its handle and backing; a removal marks the node not
 * present in the request and may delete the backing's file.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "tarn/vm/tarnDevice.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "disklib/diskLib.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "hwversion/hwversion.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

using HeldLock = CastwellHeldLock;

// SlotTaken and TQXIDeviceGetSlotNum both treat this slot as occupied, but on SCSI controllers
// only: a caller that asks for 7 gets TARN_E_INVALID_ARG, and the automatic search goes from 6
// straight to 8.
constexpr int32_t kScsiControllerSlot = 7;


// These three types compete for the same slots, so TQXIDeviceCheckIfRoom counts them together
// rather than by type. WriteNode also picks a slot for each of them.
bool DiskLike(int32_t type)
{
   return type == TARN_DEVICE_TYPE_DISK || type == TARN_DEVICE_TYPE_CDROM ||
          type == TARN_DEVICE_TYPE_SCSI_GENERIC;
}

/* The caller's property list. */
class List {
public:
   // Borrows the list and never frees it. A null list behaves as an empty one: each reader below
   // tests for it and reports the property as absent.
   explicit List(TarnPropertyList *list) : list_(list) {}

   bool Has(int32_t id) const
   {
      return list_ != nullptr && TarnPropertyList_PropertyExists(list_, id, TARN_PROPERTYTYPE_ANY);
   }
   // False stands for any failure of the getter, so an absent property and one that cannot be read
   // as an integer look the same to callers. The other readers work the same way.
   bool Int(int32_t id, int32_t *v) const
   {
      return list_ != nullptr && TarnPropertyList_GetInteger(list_, id, 0, v) == TARN_OK;
   }
   int32_t Int(int32_t id, int32_t absent) const
   {
      int32_t v = absent;
      return Int(id, &v) ? v : absent;
   }
   bool Bool(int32_t id, bool *v) const
   {
      return list_ != nullptr && TarnPropertyList_GetBool(list_, id, 0, v) == TARN_OK;
   }
   bool Bool(int32_t id, bool absent) const
   {
      bool v = absent;
      return Bool(id, &v) ? v : absent;
   }
   bool Int64(int32_t id, int64_t *v) const
   {
      return list_ != nullptr && TarnPropertyList_GetInt64(list_, id, 0, v) == TARN_OK;
   }
   // The getter's string is released here on both paths, so callers own only the std::string. *v
   // is left unchanged when the result is false.
   bool Str(int32_t id, std::string *v) const
   {
      char *text = nullptr;
      if (list_ == nullptr || TarnPropertyList_GetString(list_, id, 0, &text) != TARN_OK ||
          text == nullptr) {
         free(text);
         return false;
      }
      *v = text;
      free(text);
      return true;
   }
   std::string Str(int32_t id, const char *absent) const
   {
      std::string v;
      return Str(id, &v) ? v : absent;
   }
   TarnPropertyList *Raw() const { return list_; }

private:
   TarnPropertyList *list_;
};

/* The device's per-VM limit on its controller and bus. */
int32_t TypeLimit(TarnHandle vmHandle, int32_t type, int32_t ctlrType)
{
   switch (type) {
   case TARN_DEVICE_TYPE_SCSI_CONTROLLER:
   case TARN_DEVICE_TYPE_SATA_CONTROLLER:
      return 4;
   case TARN_DEVICE_TYPE_IDE_CONTROLLER:
      return 2;
   case TARN_DEVICE_TYPE_NIC:
   case TARN_DEVICE_TYPE_SERIAL: {
      int32_t hw = 21;
      // An unreadable hardware version falls back to 21 instead of failing the check, which gives
      // a NIC the limit of 10. Only versions below 6 get 4.
      if (Tarn_GetProperties(vmHandle, TARN_PROPERTY_VM_HARDWARE_VERSION, &hw, 0) != TARN_OK) {
         hw = 21;
      }
      if (type == TARN_DEVICE_TYPE_NIC) {
         return hw < 6 ? 4 : 10;
      }
      return HWVersion_OptionSupported((uint32_t)hw, "sio.serial32") ? 32 : 4;
   }
   case TARN_DEVICE_TYPE_PARALLEL:
      return 3;
   case TARN_DEVICE_TYPE_PCI_PASSTHRU:
      return 50;
   case TARN_DEVICE_TYPE_DISK:
   case TARN_DEVICE_TYPE_CDROM:
   case TARN_DEVICE_TYPE_SCSI_GENERIC:
      // The only limit that depends on the controller type; the other cases ignore ctlrType.
      return CastwellControllerDeviceLimit(ctlrType);
   case TARN_DEVICE_TYPE_FLOPPY:
      return 2;
   default:
      return 1;   /* USB, xHCI, each sound card, QUIL, KESTIL */
   }
}

/* The controller type a device type must sit on. */
bool ControllerAllowed(int32_t type, int32_t ctlrType)
{
   switch (type) {
   case TARN_DEVICE_TYPE_DISK:
   case TARN_DEVICE_TYPE_CDROM:
      return ctlrType == TARN_CTLR_TYPE_SCSI || ctlrType == TARN_CTLR_TYPE_IDE ||
             ctlrType == TARN_CTLR_TYPE_SATA;
   case TARN_DEVICE_TYPE_FLOPPY:
      return ctlrType == TARN_CTLR_TYPE_FLOPPY;
   case TARN_DEVICE_TYPE_SCSI_GENERIC:
      return ctlrType == TARN_CTLR_TYPE_SCSI;
   case 20: case 21: case 22: case 23: case 24: case 54: case 55: case 56: case 58: case 59:
   case 61: case 62: case 63: case 64:
      return ctlrType == TARN_CTLR_TYPE_NONE;
   // A type not listed above cannot be added at all: TQXIDeviceCheckIfRoom turns this answer into
   // TARN_E_INVALID_ARG, whatever the controller.
   default:
      return false;
   }
}

/* The device handles counted on a controller and bus (all of them, or
 * those of the type). */
TarnError Counted(TarnHandle vmHandle, int32_t ctlrType, int32_t bus, int32_t type,
                  std::vector<TarnHandle> *out)
{
   // A type of -1 counts every device on the bus. Each handle put in *out is a reference the
   // caller must give back with ReleaseAll, also after an error, because handles fetched before
   // the failing call stay in the vector.
   int32_t n = 0;
   TarnError err = TarnVM_GetNumDevices(vmHandle, ctlrType, bus, type, &n);
   for (int32_t i = 0; err == TARN_OK && i < n; i++) {
      TarnHandle d = 0;
      err = TarnVM_GetDevice(vmHandle, ctlrType, bus, type, i, &d);
      if (err == TARN_OK) {
         out->push_back(d);
      }
   }
   return err;
}

// Counterpart of Counted. Clearing the vector keeps a second call from releasing the same handles
// again.
void ReleaseAll(std::vector<TarnHandle> *handles)
{
   for (TarnHandle h : *handles) {
      Tarn_ReleaseHandle(h);
   }
   handles->clear();
}

/* Whether a counted device has the index as its class node's ix. */
TarnError IndexHad(const std::vector<TarnHandle> &devices, int32_t index, bool *had)
{
   *had = false;
   for (TarnHandle h : devices) {
      CastwellHandleState *s = CastwellSDKGetHandleState(h, TARN_HANDLETYPE_VM_DEVICE, nullptr);
      if (s == nullptr) {
         return TARN_E_INVALID_HANDLE;
      }
      // The working context is preferred, so an index written earlier in the same working copy
      // already counts as used.
      VmdbCtx *ctx = s->workingVmdbCtx != nullptr ? s->workingVmdbCtx : s->vmdbCtx;
      int32_t ix = -1;
      // "ix" is appended without a separator, so vmdbPath has to end in one. A single device
      // without a readable index fails the whole check, since its index could be the one asked
      // about.
      if (ctx == nullptr || s->vmdbPath == nullptr ||
          Vmdb_GetInt(ctx, (std::string(s->vmdbPath) + "ix").c_str(), &ix) < 0) {
         return TARN_E_VMDB;
      }
      if (ix == index) {
         *had = true;
         return TARN_OK;
      }
   }
   return TARN_OK;
}

/* Whether any device on the controller and bus uses the slot. */
TarnError SlotTaken(const std::vector<TarnHandle> &devices, int32_t ctlrType, int32_t slot,
                    bool *taken)
{
   *taken = ctlrType == TARN_CTLR_TYPE_SCSI && slot == kScsiControllerSlot;
   // When the reserved SCSI slot was asked for, *taken is already true and no device is queried.
   for (size_t i = 0; i < devices.size() && !*taken; i++) {
      int32_t used = -1;
      TarnError err =
         Tarn_GetProperties(devices[i], TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, &used, 0);
      uint16_t code = TARN_ERROR_CODE(err);
      if (code == TARN_E_UNRECOGNIZED_PROPERTY || code == TARN_E_NOT_FOUND) {
         continue;   /* a device without a slot takes none */
      }
      // Other errors end the search, because a device whose slot is unknown might be sitting on
      // the wanted one.
      if (err != TARN_OK) {
         return err;
      }
      *taken = used == slot;
   }
   return TARN_OK;
}

/* The request writes of one new device, relative to its class node. */
class NodeWriter {
public:
   NodeWriter(VmdbCtx *ctx) : ctx_(ctx) {}
   // Sticky: the first failed write is kept and every later write becomes a no-op. This lets
   // WriteNode issue a long run of writes without checks and return err once at the end.
   TarnError err = TARN_OK;

   void Str(const char *path, const std::string &value)
   {
      if (err == TARN_OK && Vmdb_Set(ctx_, path, value.c_str()) < 0) {
         err = TARN_LOG_ERROR(TARN_E_VMDB, "%s", path);
      }
   }
   void Int(const char *path, int32_t value)
   {
      if (err == TARN_OK && Vmdb_SetInt(ctx_, path, value) < 0) {
         err = TARN_LOG_ERROR(TARN_E_VMDB, "%s", path);
      }
   }
   void Int64(const char *path, int64_t value)
   {
      if (err == TARN_OK && Vmdb_SetInt64(ctx_, path, value) < 0) {
         err = TARN_LOG_ERROR(TARN_E_VMDB, "%s", path);
      }
   }
   void Bool(const char *path, bool value)
   {
      if (err == TARN_OK && Vmdb_SetBool(ctx_, path, value) < 0) {
         err = TARN_LOG_ERROR(TARN_E_VMDB, "%s", path);
      }
   }
   /* List values written only when present. */
   void CopyStr(const List &l, int32_t id, const char *path)
   {
      std::string v;
      if (l.Str(id, &v)) {
         Str(path, v);
      }
   }
   void CopyBool(const List &l, int32_t id, const char *path)
   {
      bool v = false;
      if (l.Bool(id, &v)) {
         Bool(path, v);
      }
   }
   void CopyInt64(const List &l, int32_t id, const char *path)
   {
      int64_t v = 0;
      if (l.Int64(id, &v)) {
         Int64(path, v);
      }
   }
   void PciSlot(const List &l)
   {
      // Any negative value, not just the default of -1, leaves the node without a pciSlotNumber.
      int32_t v = l.Int(TARN_PROPERTY_DEVICE_PCI_SLOT_NUMBER, -1);
      if (v >= 0) {
         Int("pciSlotNumber", v);
      }
   }
   void Common(const List &l, const char *cls, bool removable)
   {
      // The context stands at the class node, so these entries, two levels up, belong to the
      // device's own node. Paths without "../../" belong to the class node.
      Bool("../../present", true);
      Str("../../class", cls);
      // Only removable devices get connection settings, both on unless the caller's list says
      // otherwise. For a fixed device the two properties are ignored even when present.
      if (removable) {
         Str("../../media", "removable");
         Bool("../../media/removable/startConnected",
              l.Bool(TARN_PROPERTY_DEVICE_START_CONNECTED, true));
         Bool("../../media/removable/allowGuestConnectionControl",
              l.Bool(TARN_PROPERTY_DEVICE_ALLOW_GUEST_CONTROL, true));
      } else {
         Str("../../media", "fixed");
      }
   }

private:
   VmdbCtx *ctx_;
};

/* Writes the new device's node; *nodePath is the node the handle gets. */
TarnError WriteNode(TarnHandle vmHandle, CastwellHandleState *vs, int32_t type,
                    const CastwellDeviceTypeInfo *info, TarnHandle listHandle, const List &l,
                    char **nodePath)
{
   *nodePath = nullptr;
   // The general sound type has no node of its own here; a caller has to name one of the specific
   // cards handled further down.
   if (type == TARN_DEVICE_TYPE_SOUND) {
      return TARN_E_DEVICE_TYPE_INVALID;
   }
   // An IDE controller gets no node and no room check. *nodePath stays null, which CreateDevice
   // accepts: it makes the handle without a path and without a unique id.
   if (type == TARN_DEVICE_TYPE_IDE_CONTROLLER) {
      return TARN_OK;
   }
   std::string cls = info->className;
   int32_t ctlrType = TARN_CTLR_TYPE_NONE, bus = 0, slot = -1, index = -1, busNumber = 0;
   TarnError err = TARN_OK;
   switch (type) {
   case TARN_DEVICE_TYPE_SCSI_CONTROLLER:
   case TARN_DEVICE_TYPE_SATA_CONTROLLER: {
      int32_t emulationId = type == TARN_DEVICE_TYPE_SCSI_CONTROLLER
                               ? TARN_PROPERTY_SCSI_CONTROLLER_EMULATION
                               : TARN_PROPERTY_SATA_CONTROLLER_EMULATION;
      std::string emulation, shared;
      // Required properties are tested before a node is created, so a refusal here leaves the
      // request untouched. A bus number of -1 counts as missing, and the shared bus setting is
      // demanded of SCSI controllers only.
      if (!l.Int(TARN_PROPERTY_CONTROLLER_BUS_NUMBER, &busNumber) || busNumber == -1 ||
          !l.Str(emulationId, &emulation) ||
          (type == TARN_DEVICE_TYPE_SCSI_CONTROLLER &&
           !l.Str(TARN_PROPERTY_SCSI_CONTROLLER_SHARED_BUS, &shared))) {
         return TARN_E_MISSING_REQUIRED_PROPERTY;
      }
      break;
   }
   case TARN_DEVICE_TYPE_DISK:
   case TARN_DEVICE_TYPE_CDROM:
   case TARN_DEVICE_TYPE_SCSI_GENERIC:
      if (!l.Int(TARN_PROPERTY_DEVICE_CONTROLLER_BUSNUM, &bus) ||
          !l.Int(TARN_PROPERTY_DEVICE_CONTROLLER_TYPE, &ctlrType)) {
         return TARN_E_MISSING_REQUIRED_PROPERTY;
      }
      if (type == TARN_DEVICE_TYPE_SCSI_GENERIC && ctlrType != TARN_CTLR_TYPE_SCSI) {
         return TARN_E_INVALID_PROPERTY_VALUE;
      }
      // For disk-like devices the class follows the controller, not the device type, and replaces
      // the one from the type table: a CD-ROM on SATA becomes "sataDev". The device type reappears
      // later as the subclass. Controllers without a class name here, such as NVMe, are refused
      // even though ControllerPresent knows them.
      cls = ctlrType == TARN_CTLR_TYPE_SCSI  ? "scsiDev"
            : ctlrType == TARN_CTLR_TYPE_IDE ? "ideDev"
            : ctlrType == TARN_CTLR_TYPE_SATA ? "sataDev"
                                              : "";
      if (cls.empty()) {
         return TARN_E_INVALID_ARG;
      }
      break;
   case TARN_DEVICE_TYPE_FLOPPY:
      ctlrType = TARN_CTLR_TYPE_FLOPPY;
      break;
   case TARN_DEVICE_TYPE_NIC: {
      std::string addressType = l.Str(TARN_PROPERTY_NIC_ADDRESS_TYPE, "generated");
      // The comparison ignores case. Without an address type the default is "generated", which
      // needs no address.
      if (strcasecmp(addressType.c_str(), "static") == 0 && !l.Has(TARN_PROPERTY_NIC_ADDRESS)) {
         return TARN_E_MISSING_REQUIRED_PROPERTY;
      }
      // A NIC's slot property is used as its index. With -1, TQXIDeviceCheckIfRoom picks the
      // lowest free one; a given value is refused if another NIC has it.
      index = l.Int(TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, -1);
      break;
   }
   default:
      break;
   }
   CastwellHandleState *vmState = vs;
   // Serial, parallel and passthrough devices enter with index -1 and always have it chosen for
   // them. Other types pass a null pointer and are only counted against the limit.
   bool withIndex = type == TARN_DEVICE_TYPE_NIC || type == TARN_DEVICE_TYPE_SERIAL ||
                    type == TARN_DEVICE_TYPE_PARALLEL || type == TARN_DEVICE_TYPE_PCI_PASSTHRU;
   err = TQXIDeviceCheckIfRoom(vmState, ctlrType, bus, type, withIndex ? &index : nullptr);
   if (err != TARN_OK) {
      return err;
   }
   bool chooseSlot = type == TARN_DEVICE_TYPE_SCSI_CONTROLLER ||
                     type == TARN_DEVICE_TYPE_SATA_CONTROLLER || DiskLike(type) ||
                     type == TARN_DEVICE_TYPE_FLOPPY || type == TARN_DEVICE_TYPE_SERIAL ||
                     type == TARN_DEVICE_TYPE_PARALLEL || TQXIDeviceTypeIsA(type, 57);
   if (chooseSlot) {
      // Besides filling slot, this call stores the chosen number in the caller's property list,
      // which is where CreateDevice later reads it for the handle. The two steps must therefore
      // work on the same list.
      err = TQXIDeviceGetSlotNum(vmHandle, ctlrType, bus, listHandle, &slot);
      if (err != TARN_OK) {
         return err;
      }
   }
   // The node is created only after the room and slot checks have passed, so a full bus or a taken
   // slot leaves no node behind.
   err = TQXIDeviceCreateAndSetVMDBPath(vs, cls.c_str(), nullptr, nodePath);
   if (err != TARN_OK) {
      return err;
   }
   NodeWriter w(vs->workingVmdbCtx);
   // Passthrough devices are written as fixed whatever the type table says.
   bool removable = info->removable != 0 && type != TARN_DEVICE_TYPE_PCI_PASSTHRU;
   w.Common(l, cls.c_str(), removable);
   switch (type) {
   case TARN_DEVICE_TYPE_SCSI_CONTROLLER:
   case TARN_DEVICE_TYPE_SATA_CONTROLLER:
      w.Int("../../slotNum", slot);
      w.Int("ix", busNumber);
      if (type == TARN_DEVICE_TYPE_SCSI_CONTROLLER) {
         // The empty defaults are not reached for missing properties, since those were turned away
         // with TARN_E_MISSING_REQUIRED_PROPERTY above.
         w.Str("virtualDev", l.Str(TARN_PROPERTY_SCSI_CONTROLLER_EMULATION, ""));
         w.Str("sharedBus", l.Str(TARN_PROPERTY_SCSI_CONTROLLER_SHARED_BUS, ""));
      } else {
         w.Str("virtualDev", l.Str(TARN_PROPERTY_SATA_CONTROLLER_EMULATION, ""));
      }
      w.PciSlot(l);
      break;
   case TARN_DEVICE_TYPE_USB_CONTROLLER: {
      w.CopyBool(l, TARN_PROPERTY_USB_CONTROLLER_AUTOCONNECT_DEVICES, "autoconnectDevices");
      w.CopyBool(l, TARN_PROPERTY_USB_CONTROLLER_EHCI_ENABLED, "ehci");
      w.PciSlot(l);
      int32_t ehci = l.Int(TARN_PROPERTY_DEVICE_EHCI_PCI_SLOT_NUMBER, -1);
      if (ehci >= 0) {
         w.Int("ehciPciSlotNumber", ehci);
      }
      break;
   }
   case TARN_DEVICE_TYPE_XHCI_CONTROLLER:
      w.PciSlot(l);
      break;
   case TARN_DEVICE_TYPE_DISK:
   case TARN_DEVICE_TYPE_CDROM:
   case TARN_DEVICE_TYPE_SCSI_GENERIC: {
      // The slot serves as index as well, and the bus is kept separately. A disk on SCSI bus 1,
      // slot 3 gets ix 3, slotNum 3 and ctlrIx 1.
      w.Int("ix", slot);
      w.Int("../../slotNum", slot);
      w.Int("ctlrIx", bus);
      // Checked early because the subclass call is not made through the writer and would otherwise
      // run after a failed write.
      if (w.err != TARN_OK) {
         return w.err;
      }
      const char *sub = type == TARN_DEVICE_TYPE_DISK    ? "disk"
                        : type == TARN_DEVICE_TYPE_CDROM ? "cdrom"
                                                         : "passthru";
      // Takes nodePath so that the handle gets the path that results from adding the subclass. The
      // slot and index are written before this call and the disk settings after it; all are
      // relative paths, so keep that order.
      err = TQXIDeviceSetSubclass(vs, sub, nodePath);
      if (err != TARN_OK) {
         return err;
      }
      if (type == TARN_DEVICE_TYPE_DISK) {
         // Each of these is written only if the caller supplied it; an absent setting leaves no
         // entry rather than a default.
         w.CopyStr(l, TARN_PROPERTY_DISK_SCHEDULER_SHARES, "sched/shares");
         w.CopyInt64(l, TARN_PROPERTY_DISK_SCHEDULER_LIMIT, "sched/limit");
         w.CopyBool(l, TARN_PROPERTY_DISK_WRITE_THROUGH, "writethru");
         w.CopyBool(l, TARN_PROPERTY_DISK_DIGEST, "digest");
         w.CopyBool(l, TARN_PROPERTY_CINDAR_CACHE_ENABLED, "Cindar/cache/enabled");
         w.CopyInt64(l, TARN_PROPERTY_CINDAR_CACHE_SIZE_MIN, "Cindar/cache/sizeMin");
         w.CopyInt64(l, TARN_PROPERTY_CINDAR_CACHE_SIZE_MAX, "Cindar/cache/sizeMax");
         w.CopyInt64(l, TARN_PROPERTY_CINDAR_CACHE_SIZE_SHARES, "Cindar/cache/sizeShares");
         w.CopyStr(l, TARN_PROPERTY_CINDAR_CACHE_MODE, "Cindar/cache/mode");
         w.CopyStr(l, TARN_PROPERTY_CINDAR_CACHE_MODULE, "Cindar/cache/module");
         w.CopyStr(l, TARN_PROPERTY_CINDAR_CACHE_MODULE_VERSION, "Cindar/cache/moduleVersion");
         w.CopyStr(l, TARN_PROPERTY_CINDAR_CACHE_TRANSFER_TYPE, "Cindar/cache/transferType");
         w.CopyStr(l, TARN_PROPERTY_CINDAR_CACHE_CONSISTENCY_TYPE,
                   "Cindar/cache/consistencyType");
         w.CopyInt64(l, TARN_PROPERTY_CINDAR_CACHE_BLOCK_SIZE, "Cindar/cache/blockSize");
         w.CopyInt64(l, TARN_PROPERTY_CINDAR_DEVICE_SIZE, "Cindar/device/size");
      }
      break;
   }
   case TARN_DEVICE_TYPE_FLOPPY:
      w.Int("ix", slot);
      w.Int("../../slotNum", slot);
      break;
   case TARN_DEVICE_TYPE_NIC: {
      // A NIC has no separate slot search: its index fills both entries. With NICs at 0 and 1, the
      // next one gets ix 2 and slotNum 2 unless the caller named another index.
      w.Int("ix", index);
      w.Int("../../slotNum", index);
      w.Str("emulation", l.Str(TARN_PROPERTY_NIC_EMULATION, "vlance"));
      w.Str("addressType", l.Str(TARN_PROPERTY_NIC_ADDRESS_TYPE, "generated"));
      w.Bool("wakeOnLanEnabled", l.Bool(TARN_PROPERTY_NIC_WAKEONLAN_PROPERTY, false));
      // Unlike the copied values, features, reservation and limit are always written, as 1, 0 and
      // -1 when the caller gives none.
      w.Int("features", l.Int(TARN_PROPERTY_NIC_FEATURES, 1));
      w.CopyStr(l, TARN_PROPERTY_NIC_ADDRESS, "address");
      w.Int("nioc/reservation", l.Int(TARN_PROPERTY_NIC_RESERVATION, 0));
      w.CopyStr(l, TARN_PROPERTY_NIC_SHARES, "nioc/shares");
      w.Int("nioc/limit", l.Int(TARN_PROPERTY_NIC_LIMIT, -1));
      w.PciSlot(l);
      break;
   }
   case TARN_DEVICE_TYPE_SERIAL:
   case TARN_DEVICE_TYPE_PARALLEL:
      // Index and slot can differ. The index counts only ports of the same type, while the slot is
      // searched among all devices without a controller: if another device holds slot 0, the first
      // serial port gets ix 0 and slotNum 1.
      w.Int("ix", index);
      w.Int("../../slotNum", slot);
      if (type == TARN_DEVICE_TYPE_SERIAL) {
         w.CopyBool(l, TARN_PROPERTY_SERIAL_PORT_YIELD, "yieldCpuOnPoll");
      }
      break;
   case TARN_DEVICE_TYPE_SOUND_ES1371:
   case TARN_DEVICE_TYPE_SOUND_SB16:
   case TARN_DEVICE_TYPE_SOUND_HDAUDIO: {
      const char *e = type == 58 ? "es1371" : type == 59 ? "sb16" : "hdaudio";
      w.Int("../../slotNum", slot);
      w.Str("emulation", e);
      std::string hostDevice;
      if (l.Str(TARN_PROPERTY_DEVICE_HOST_DEVICE, &hostDevice)) {
         // The host device is filed under the card's own emulation name, for example
         // "emulation/sb16/hostdev".
         w.Str((std::string("emulation/") + e + "/hostdev").c_str(), hostDevice);
      }
      w.PciSlot(l);
      break;
   }
   case TARN_DEVICE_TYPE_PCI_PASSTHRU:
      w.Int("ix", index);
      w.PciSlot(l);
      break;
   case TARN_DEVICE_TYPE_KESTIL:
      w.Bool("unrestricted", l.Bool(TARN_PROPERTY_KESTIL_DEVICE_UNRESTRICTED, false));
      w.PciSlot(l);
      break;
   default:
      break;
   }
   // Reports the first failed write of the whole sequence, if there was one.
   return w.err;
}

/* The new device's handle, its unique id and backing, at the array's end. */
TarnError CreateDevice(CastwellHandleState *vs, CastwellVM *vm, int32_t type,
                       const CastwellDeviceTypeInfo *info, const List &l, const char *nodePath,
                       int32_t backingType, TarnHandle backingList, TarnHandle *out)
{
   // For types that went through TQXIDeviceGetSlotNum this is the slot that call stored in the
   // list, so WriteNode has to run first.
   int32_t slot = l.Int(TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, -1);
   int32_t bus = l.Int(TARN_PROPERTY_DEVICE_CONTROLLER_BUSNUM, 0);
   // A floppy's controller type is fixed, as in WriteNode, so its property list need not contain
   // one.
   int32_t ctlrType = type == TARN_DEVICE_TYPE_FLOPPY
                         ? TARN_CTLR_TYPE_FLOPPY
                         : l.Int(TARN_PROPERTY_DEVICE_CONTROLLER_TYPE, TARN_CTLR_TYPE_NONE);
   TarnHandle id = 0;
   CastwellHandleState *ds = CastwellAllocateHandle(TARN_HANDLETYPE_VM_DEVICE, vs->xmlFile, vs, &id);
   if (ds == nullptr) {
      return TARN_E_TOO_MANY_HANDLES;
   }
   CastwellDevice *d = new CastwellDevice{ds, type, info, -1, bus, slot, ctlrType, 0};
   ds->typeObject = d;
   ds->vmdbCtx = vs->vmdbCtx;
   ds->workingVmdbCtx = vs->workingVmdbCtx;
   ds->typeProperties = info->properties;
   // The handle state keeps its own copies of both paths; TarnVM_AddDevice frees nodePath as soon
   // as this function returns.
   ds->vmdbPath = nodePath != nullptr ? strdup(nodePath) : nullptr;
   ds->setCfgStatePath = vs->setCfgStatePath != nullptr ? strdup(vs->setCfgStatePath) : nullptr;
   TarnError err = TARN_OK;
   // Without a node there is nothing to derive an id for; this is the IDE controller's case.
   if (ds->vmdbPath != nullptr) {
      err = TQXIDeviceGenerateUniqueId(true, ds, &d->uniqueId);
   }
   if (err == TARN_OK) {
      // The device takes over the VM's working copy options before its backing is created beneath
      // it.
      err = TQXI_MarkHandleAsWorkingCopy(0, id, vs->wcOptions);
   }
   if (err == TARN_OK) {
      err = CastwellVDBackingCreate(ds, backingType, backingList, &d->backingHandle, nullptr);
   }
   // From here on a failure has to retire the handle: it is marked deleted before the release, so
   // it does not live on as a usable device. The same pair is used when the array cannot grow.
   if (err != TARN_OK) {
      CastwellMarkHandleDeleted(id);
      Tarn_ReleaseHandle(id);
      return err;
   }
   CastwellIntArray *a = &vm->deviceHandles;
   if (a->count == a->capacity) {
      // Capacity goes 8, 16, 32 and so on. The result of realloc is held in a separate pointer
      // because on failure the old array is still valid and still belongs to the VM.
      size_t capacity = a->capacity == 0 ? 8 : a->capacity * 2;
      void *grown = realloc(a->items, capacity * sizeof(int32_t));
      if (grown == nullptr) {
         CastwellMarkHandleDeleted(id);
         Tarn_ReleaseHandle(id);
         return TARN_E_OUT_OF_MEMORY;
      }
      a->items = static_cast<int32_t *>(grown);
      a->capacity = capacity;
   }
   // The array keeps the reference that came with the allocation. TarnVM_RemoveDevice gives it
   // back.
   a->items[a->count++] = (int32_t)id;
   *out = id;
   return TARN_OK;
}

/* Disk-like devices need their controller device on the bus they name. */
TarnError ControllerPresent(TarnHandle vmHandle, const List &l)
{
   int32_t ctlrType = 0, bus = 0;
   if (!l.Int(TARN_PROPERTY_DEVICE_CONTROLLER_TYPE, &ctlrType)) {
      return TARN_E_MISSING_REQUIRED_PROPERTY;
   }
   int32_t controller;
   switch (ctlrType) {
   // IDE needs no controller device in the VM, so the bus number is not even read here.
   case TARN_CTLR_TYPE_IDE:
      return TARN_OK;
   case TARN_CTLR_TYPE_SCSI:
      controller = TARN_DEVICE_TYPE_SCSI_CONTROLLER;
      break;
   case TARN_CTLR_TYPE_USB:
      controller = TARN_DEVICE_TYPE_USB_CONTROLLER;
      break;
   case TARN_CTLR_TYPE_XHCI:
      controller = TARN_DEVICE_TYPE_XHCI_CONTROLLER;
      break;
   case TARN_CTLR_TYPE_SATA:
      controller = TARN_DEVICE_TYPE_SATA_CONTROLLER;
      break;
   case TARN_CTLR_TYPE_NVME:
      controller = TARN_DEVICE_TYPE_NVME_CONTROLLER;
      break;
   default:
      return TARN_E_DEVICE_CONTROLLER_NOT_PRESENT;
   }
   if (!l.Int(TARN_PROPERTY_DEVICE_CONTROLLER_BUSNUM, &bus)) {
      return TARN_E_MISSING_REQUIRED_PROPERTY;
   }
   if (bus < 0) {
      return TARN_E_INVALID_ARG;
   }
   std::vector<TarnHandle> controllers;
   // Controllers are themselves devices without a controller, hence the lookup under
   // TARN_CTLR_TYPE_NONE and bus 0; the bus they provide is a property of each.
   TarnError err = Counted(vmHandle, TARN_CTLR_TYPE_NONE, 0, controller, &controllers);
   bool found = false;
   for (TarnHandle c : controllers) {
      int32_t number = -1;
      // After an error the loop makes no further queries, and the error wins over a match found
      // earlier because it is tested first below.
      if (err == TARN_OK) {
         err = Tarn_GetProperties(c, TARN_PROPERTY_CONTROLLER_BUS_NUMBER, &number, 0);
      }
      found = found || (err == TARN_OK && number == bus);
   }
   ReleaseAll(&controllers);
   if (TARN_ERROR_CODE(err) == TARN_E_UNRECOGNIZED_PROPERTY) {
      return TARN_E_MISSING_REQUIRED_PROPERTY;
   }
   if (err != TARN_OK) {
      return err;
   }
   // A SCSI disk naming bus 1 in a VM whose only SCSI controller has bus number 0 ends here with
   // TARN_E_DEVICE_CONTROLLER_NOT_PRESENT.
   return found ? (TarnError)TARN_OK : (TarnError)TARN_E_DEVICE_CONTROLLER_NOT_PRESENT;
}

}  // namespace

extern "C" {

// Compares the devices already on the bus with the type's limit and, if index is given, checks the
// caller's index or chooses one. It reserves nothing, so the answer holds only while the VM is
// locked, as TarnVM_AddDevice does.
TarnError TQXIDeviceCheckIfRoom(CastwellHandleState *vs, int32_t ctlrType, int32_t bus,
                                int32_t type, int32_t *index)
{
   if (bus < 0 || !ControllerAllowed(type, ctlrType) || vs == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnHandle vmHandle = vs->id.load();
   int32_t limit = TypeLimit(vmHandle, type, ctlrType);
   std::vector<TarnHandle> devices;
   // Disk-like types are counted together because they share the bus: a CD-ROM uses up room for a
   // disk. Other types are counted on their own.
   TarnError err = Counted(vmHandle, ctlrType, bus, DiskLike(type) ? -1 : type, &devices);
   if (err == TARN_OK && (int32_t)devices.size() >= limit) {
      err = TARN_E_DEVICE_NO_ROOM;
   }
   bool fixedIndex = type == TARN_DEVICE_TYPE_PCI_PASSTHRU || type == TARN_DEVICE_TYPE_KESTIL;
   // An index named by the caller is only tested for a clash, and a clash is an invalid argument
   // rather than a lack of room. A passthrough device skips this branch, so its index is always
   // chosen below and any given value is overwritten.
   if (err == TARN_OK && index != nullptr && *index != -1 && !fixedIndex) {
      bool had = false;
      err = IndexHad(devices, *index, &had);
      if (err == TARN_OK && had) {
         err = TARN_E_INVALID_ARG;
      }
   } else if (err == TARN_OK && index != nullptr &&
              (type == TARN_DEVICE_TYPE_NIC || type == TARN_DEVICE_TYPE_SERIAL ||
               type == TARN_DEVICE_TYPE_PARALLEL || type == TARN_DEVICE_TYPE_PCI_PASSTHRU)) {
      int32_t chosen = -1;
      // Takes the lowest free index, so gaps left by removed devices are filled: with NICs at 0
      // and 2 the new one gets 1. *index is written in this branch even when the search fails, so
      // look at the returned error before using it.
      for (int32_t i = 0; i < limit && chosen < 0 && err == TARN_OK; i++) {
         bool had = false;
         err = IndexHad(devices, i, &had);
         if (!had) {
            chosen = i;
         }
      }
      if (err == TARN_OK && chosen < 0) {
         err = TARN_E_DEVICE_NO_ROOM;
      }
      *index = chosen;
   }
   ReleaseAll(&devices);
   return err;
}

// Settles the slot for a new device, honouring the caller's wish where one is allowed, and records
// the result both in *slot and in the property list. The list must therefore be writable, and
// *slot changes only on success.
TarnError TQXIDeviceGetSlotNum(TarnHandle vmHandle, int32_t ctlrType, int32_t bus,
                               TarnHandle propertyList, int32_t *slot)
{
   void *object = nullptr;
   CastwellSDKGetHandleState(propertyList, TARN_HANDLETYPE_PROPERTY_LIST, &object);
   TarnPropertyList *list = static_cast<TarnPropertyList *>(object);
   if (list == nullptr || slot == nullptr) {
      return TARN_E_INVALID_HANDLE;
   }
   std::vector<TarnHandle> devices;
   // Slots are shared by all types on a bus, so every device counts here, not just those of the
   // new device's type.
   TarnError err = Counted(vmHandle, ctlrType, bus, -1, &devices);
   int32_t slots = CastwellControllerSlotCount(ctlrType);
   if (err == TARN_OK && (int32_t)devices.size() >= CastwellControllerDeviceLimit(ctlrType)) {
      err = TARN_E_DEVICE_NO_ROOM;
   }
   int32_t chosen = -1;
   // Only on these controller types may the caller name a slot. On others the property is ignored
   // and then overwritten with the chosen slot.
   bool byCaller = ctlrType == TARN_CTLR_TYPE_SCSI || ctlrType == TARN_CTLR_TYPE_IDE ||
                   ctlrType == TARN_CTLR_TYPE_FLOPPY || ctlrType == TARN_CTLR_TYPE_SATA;
   if (err == TARN_OK && byCaller) {
      int32_t wanted = List(list).Int(TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, -1);
      // -1 means no preference. With 16 slots on a SCSI bus, -1 to 6 and 8 to 15 would pass, while
      // 7, 16 and -2 would be refused.
      if (wanted < -1 || wanted >= slots ||
          (ctlrType == TARN_CTLR_TYPE_SCSI && wanted == kScsiControllerSlot)) {
         err = TARN_E_INVALID_ARG;
      } else if (wanted != -1) {
         bool taken = false;
         err = SlotTaken(devices, ctlrType, wanted, &taken);
         if (err == TARN_OK && taken) {
            err = TARN_E_INVALID_ARG;
         }
         chosen = wanted;
      }
   }
   // Runs only if no slot was named, and takes the lowest free one. An error from SlotTaken ends
   // the loop and is returned, even though chosen has been set by then.
   for (int32_t s = 0; err == TARN_OK && chosen < 0 && s < slots; s++) {
      bool taken = false;
      err = SlotTaken(devices, ctlrType, s, &taken);
      if (!taken) {
         chosen = s;
      }
   }
   if (err == TARN_OK && chosen < 0) {
      err = TARN_E_DEVICE_NO_ROOM;
   }
   ReleaseAll(&devices);
   if (err == TARN_OK) {
      err = TarnPropertyList_SetInteger(list, TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, chosen);
   }
   if (err == TARN_OK) {
      *slot = chosen;
   }
   return err;
}

TarnError TarnVM_AddDevice(TarnHandle vmHandle, int32_t deviceType, TarnHandle devicePropertyList,
                           int32_t backingType, TarnHandle backingPropertyList,
                           TarnHandle *deviceHandle)
{
   static const char *fn = "TarnVM_AddDevice";
   const CastwellDeviceTypeInfo *info = TQXIDeviceLookupType(deviceType);
   void *object = nullptr;
   CastwellHandleState *vs = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object);
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   if (info == nullptr || vm == nullptr || deviceHandle == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "%s: device type %d", fn, (int)deviceType);
   }
   // Held until return, so the device count, the chosen slot and the array append all see the same
   // VM state. The VM is locked before the property list; keep this order wherever both are
   // needed.
   HeldLock l(vs);
   if (!vs->isWorkingCopy) {
      return TARN_E_NOT_A_WORKING_COPY;
   }
   CastwellHandleState *ls = nullptr;
   void *listObject = nullptr;
   // A valid property list is required even for types without mandatory properties, because the
   // slot choice writes into it.
   ls = CastwellSDKGetHandleState(devicePropertyList, TARN_HANDLETYPE_PROPERTY_LIST, &listObject);
   if (ls == nullptr) {
      return TARN_E_INVALID_HANDLE;
   }
   HeldLock ll(ls);
   List list(static_cast<TarnPropertyList *>(listObject));
   TarnError err = TARN_OK;
   if (info->needsController) {
      err = ControllerPresent(vmHandle, list);
      if (err != TARN_OK) {
         return err;
      }
   }
   char *nodePath = nullptr;
   // The node comes before the handle: CreateDevice needs its path and the slot that was stored in
   // the list along the way.
   err = WriteNode(vmHandle, vs, deviceType, info, devicePropertyList, list, &nodePath);
   TarnHandle id = 0;
   if (err == TARN_OK) {
      err = CreateDevice(vs, vm, deviceType, info, list, nodePath, backingType,
                         backingPropertyList, &id);
   }
   free(nodePath);
   if (err != TARN_OK) {
      return err;
   }
   // The caller gets a reference of its own next to the one the VM's array holds, so releasing
   // *deviceHandle does not take the device out of the VM.
   Tarn_AddRefHandle(id);
   *deviceHandle = id;
   return TARN_OK;
}

TarnError TarnVM_RemoveDevice(TarnHandle vmHandle, TarnHandle deviceHandle,
                              bool deleteBackingFiles)
{
   void *object = nullptr;
   CastwellHandleState *vs = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object);
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(vs);
   if (!vs->isWorkingCopy) {
      return TARN_E_NOT_A_WORKING_COPY;
   }
   void *deviceObject = nullptr;
   CastwellHandleState *ds =
      CastwellSDKGetHandleState(deviceHandle, TARN_HANDLETYPE_VM_DEVICE, &deviceObject);
   CastwellDevice *d = static_cast<CastwellDevice *>(deviceObject);
   if (d == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   CastwellIntArray *a = &vm->deviceHandles;
   size_t at = a->count;
   // Membership in this VM's array is what counts. A valid handle of another VM's device, or of
   // one already removed, gives TARN_E_DEVICE_NOT_FOUND.
   for (size_t i = 0; i < a->count; i++) {
      if ((TarnHandle)a->items[i] == deviceHandle) {
         at = i;
      }
   }
   if (at == a->count) {
      return TARN_E_DEVICE_NOT_FOUND;
   }
   TarnError err = TARN_OK;
   // Done before anything in the VM changes, so if the file cannot be deleted the device stays as
   // it was. The file goes at once, whereas the removal itself is only an entry in the working
   // copy's request.
   if (deleteBackingFiles) {
      err = TarnDevice_DeleteBacking(deviceHandle);
      if (err != TARN_OK) {
         return err;
      }
   }
   // A device without a node, such as an IDE controller added here, has nothing to mark.
   if (ds->vmdbPath != nullptr) {
      err = TQXIDeviceSetNotPresentInRequest(ds, ds->vmdbPath);
      if (err != TARN_OK) {
         return err;
      }
   }
   if (d->typeInfo->hasBacking && d->backingHandle != 0) {
      // The field is cleared before the release, so the device never refers to a backing that has
      // gone.
      TarnHandle b = d->backingHandle;
      d->backingHandle = 0;
      CastwellMarkHandleDeleted(b);
      Tarn_ReleaseHandle(b);
   }
   // The last entry fills the gap, which changes the order: removing 5 from 5, 9, 12 leaves 12, 9.
   // Positions in the array must not be remembered across a removal.
   a->items[at] = a->items[a->count - 1];
   a->count--;
   CastwellMarkHandleDeleted(deviceHandle);
   // Gives back the array's reference. One the caller got from TarnVM_AddDevice is still the
   // caller's to release.
   Tarn_ReleaseHandle(deviceHandle);
   return TARN_OK;
}

TarnError TarnDevice_DeleteBacking(TarnHandle deviceHandle)
{
   void *object = nullptr;
   CastwellHandleState *ds =
      CastwellSDKGetHandleState(deviceHandle, TARN_HANDLETYPE_VM_DEVICE, &object);
   CastwellDevice *d = static_cast<CastwellDevice *>(object);
   if (d == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(ds);
   switch (d->deviceType) {
   case TARN_DEVICE_TYPE_DISK:
   case TARN_DEVICE_TYPE_CDROM:
   case TARN_DEVICE_TYPE_FLOPPY:
   case TARN_DEVICE_TYPE_SERIAL:
   case TARN_DEVICE_TYPE_PARALLEL:
      break;
   // Types without a deletable file succeed without doing anything, so TarnVM_RemoveDevice can
   // pass its flag on for any device.
   default:
      return TARN_OK;
   }
   TarnHandle backing = 0;
   TarnError err = TarnDevice_GetBacking(deviceHandle, &backing);
   if (err != TARN_OK) {
      return err;
   }
   char *file = nullptr;
   CastwellHandleState *bs = CastwellSDKGetHandleState(backing, TARN_HANDLETYPE_VD_BACKING, nullptr);
   if (bs != nullptr) {
      err = CastwellGetStringProperty(bs, TARN_PROPERTY_DEVICE_HOST_FILE, &file);
   }
   // The backing was needed only to read the file name, so its reference is returned before the
   // errors are examined and no exit path has to repeat it.
   Tarn_ReleaseHandle(backing);
   // A backing without a host file property is not an error: file stays null and the function
   // reports success below, with nothing to delete.
   if (err != TARN_OK && TARN_ERROR_CODE(err) != TARN_E_NOT_FOUND &&
       TARN_ERROR_CODE(err) != TARN_E_UNRECOGNIZED_PROPERTY) {
      return err;
   }
   if (file == nullptr || *file == '\0') {
      free(file);
      return TARN_OK;
   }
   /* A name without directory is the VM's, never the process's current
    * directory's. */
   std::string path = file;
   free(file);
   CastwellHandleState *vs = ds->parent;
   CastwellVM *vm = CastwellVMOfHandleState(vs);
   // A relative name is joined to the directory of the VM's configuration file: "data.img" with
   // the configuration at /vms/a/a.cfg becomes /vms/a/data.img. If the VM has no path there is no
   // directory to use, and the call fails instead of deleting.
   if (!File_IsFullPath(path.c_str())) {
      const char *config = vm != nullptr ? vm->path : nullptr;
      if (config == nullptr) {
         return TARN_E_FAIL;
      }
      char *dir = nullptr;
      char *base = nullptr;
      File_GetPathName(config, &dir, &base);
      char *joined = File_PathJoin(dir != nullptr ? dir : ".", path.c_str());
      path = joined != nullptr ? joined : path;
      free(joined);
      free(dir);
      free(base);
   }
   bool ok;
   // A virtual disk is deleted through the disk library, which is given the VM's key ring, or null
   // when the device has no VM. The other types are backed by plain files and are simply unlinked.
   if (d->deviceType == TARN_DEVICE_TYPE_DISK) {
      ok = DISKLIB_SUCCEEDED(DiskLib_Unlink(path.c_str(), vm != nullptr ? vm->keyRing : nullptr));
   } else {
      ok = FileDir_UnlinkPath(path.c_str()) == FILEIO_SUCCESS;
   }
   if (!ok) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "cannot delete \"%s\"", path.c_str());
   }
   return TARN_OK;
}

}  // extern "C"
