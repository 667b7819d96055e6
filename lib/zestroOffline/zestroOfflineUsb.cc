/*
 * The USB back ends of a powered-off VM: the controllers with their
 * VM-wide settings and automatic connections (VUsb), and the virtual USB
 * devices and hubs plugged into them (UsbDevice).
 *
 * The free-port search models each controller's root hub and its cascaded
 * hubs afresh from the configuration and may add hubs to it, writing the
 * file itself.  A device whose port does not exist on its hub, or a hub of
 * a speed without a port layout, makes the search refuse the configuration
 * rather than index outside a hub.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "core/safeAlloc.h"
#include "usbmisc/usbString.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"
#include "zestroOffline/zestroOfflineLabels.h"

namespace {

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

// Joins a group label and an entry name, so "ehci:3" and "port" give "ehci:3.port".
std::string Key(const std::string &label, const char *name)
{
   return label + "." + name;
}

/* ---- Controllers ---- */

const char kUsb[] = "usb";
const char kEhci[] = "ehci";
const char kXhci[] = "usb_xhci";

// The nullptr row ends the loops over this table. VUsbQuery reports these values as hcdType but
// passes 0 for "usb" directly, so that literal and the first row must agree.
const ZestroEnumName kControllers[] = {{kUsb, 0}, {kEhci, 1}, {kXhci, 2}, {nullptr, -1}};

// Slots per controller, device0 to device63. Adding, removing and querying share this bound, so an
// entry written by one is within reach of the others.
const uint32_t kAutoConnectSlots = 64;
const uint32_t kMaxDeviceIndex = 127;

// An explicit usb.present wins. When it is unset, USB counts as present unless
// usb.notAlwaysPresent is enabled; VUsbSetPresent has to write the entry with this reading in
// mind.
bool UsbPresent(ZestroOffline *handle)
{
   ConfigOps *ops = Ops(handle);
   if (!ops->IsUnset(ops, "usb.present")) {
      return ops->GetBool(ops, false, "usb.present");
   }
   return !ZestroOffline_IsOptionEnabled(handle, "usb.notAlwaysPresent");
}

// EHCI needs no test of its own, since VUsbSetPresent turns usb.present on whenever it turns EHCI
// on.
bool AnyControllerPresent(ZestroOffline *handle)
{
   ConfigOps *ops = Ops(handle);
   return UsbPresent(handle) || ops->GetBool(ops, false, "usb_xhci.present");
}

// Appends the error itself on failure, so callers just return without adding a message.
bool ControllerLabel(const char *label, MsgList **messages)
{
   if (label != nullptr && Zestro_EnumFromName(label, kControllers) != nullptr) {
      return true;
   }
   Zestro_ErrorInvalidDeviceLabel(messages, label);
   return false;
}

std::string AutoConnectKey(const char *controller, uint32_t n)
{
   return std::string(controller) + ".autoConnect.device" + std::to_string(n);
}

/* ---- Devices ---- */

const int32_t kBackingHub = 2;
const int32_t kBackingDisk = 5;
const int32_t kBackingDiskImage = 6;
const int32_t kBackingCdrom = 8;
const int32_t kBackingVideo = 13;

// The names are the text stored under deviceType. AddDevices compares that text with "hub"
// directly, so a renamed row must be changed there too, and the kBacking constants must stay equal
// to the values here.
const ZestroEnumName kBackings[] = {
   {"invalid", 0}, {"hub", 2}, {"mouse", 3}, {"disk", 5}, {"disk-image", 6},
   {"cdrom-image", 8}, {"hid", 9}, {"bluetooth", 11}, {"video", 13}, {nullptr, -1},
};

// Each accepted speed is a single bit, which lets the port model test it against a port mask with
// a bitwise AND. Zero and combinations such as 3 are refused.
bool ValidBusSpeed(int32_t speed)
{
   return speed == 1 || speed == 2 || speed == 4 || speed == 8 || speed == 16 || speed == 32;
}

void InvalidSpeed(MsgList **messages, int32_t speed)
{
   MsgList_Append(messages, MSGID(usb.invalidSpeed) "USB bus speed %d is invalid.", speed);
}

/* The label written as "<controller>:<index>", index below 128. */
bool DeviceLabel(const char *label, MsgList **messages)
{
   if (label != nullptr) {
      for (const ZestroEnumName *c = kControllers; c->name != nullptr; c++) {
         uint32_t index;
         std::string word = std::string(c->name) + ":";
         // At most one controller prefix can fit, so a failed check is expected here. Its messages
         // are dropped, and one error is appended after every prefix has failed.
         MsgList *ignored = nullptr;
         bool ok = ZestroOfflineCheckNumberedLabel(label, word.c_str(), kMaxDeviceIndex, &index,
                                                   &ignored);
         MsgList_Free(ignored);
         if (ok) {
            return true;
         }
      }
   }
   Zestro_ErrorInvalidDeviceLabel(messages, label);
   return false;
}

std::string DeviceName(const char *controller, uint32_t index)
{
   return std::string(controller) + ":" + std::to_string(index);
}

void WriteBacking(ConfigOps *ops, const char *label, int32_t type)
{
   Zestro_ConfigSetEnum(ops, label, "deviceType", kBackings, type);
}

// The parent is written even when it is -1, which stands for the root hub. The -1 given as default
// for the port is the value the readers fall back to when the entry is missing.
void WritePortInfo(ConfigOps *ops, const char *label, int32_t parent, int32_t port)
{
   ops->SetInt(ops, parent, Key(label, "parent").c_str());
   ConfigOps_SetIntOrRemove(ops, label, "port", -1, port);
}

void DevSetPresent(ZestroOffline *handle, MsgList **messages, const char *label, bool present)
{
   if (DeviceLabel(label, messages)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, "present", false, present);
   }
}

void DevSetGenericBacking(ZestroOffline *handle, MsgList **messages, const char *label,
                          int32_t type)
{
   if (DeviceLabel(label, messages)) {
      WriteBacking(Ops(handle), label, type);
   }
}

void DevSetStorageBacking(ZestroOffline *handle, MsgList **messages, const char *label,
                          int32_t type, const char *fileName, bool readOnly)
{
   if (!DeviceLabel(label, messages)) {
      return;
   }
   // Checked before the first write, so a refused type leaves the device's earlier backing as it
   // was.
   if (type != kBackingDisk && type != kBackingDiskImage && type != kBackingCdrom) {
      Zestro_ErrorInvalidBackingType(messages, type, label);
      return;
   }
   ConfigOps *ops = Ops(handle);
   WriteBacking(ops, label, type);
   ConfigOps_SetStringOrRemove(ops, label, "fileName", nullptr, fileName);
   ConfigOps_SetBoolOrRemove(ops, label, "readOnly", false, readOnly);
}

void DevSetVideoBacking(ZestroOffline *handle, MsgList **messages, const char *label,
                        int32_t type, const char *deviceId)
{
   if (!DeviceLabel(label, messages)) {
      return;
   }
   if (type != kBackingVideo) {
      Zestro_ErrorInvalidBackingType(messages, type, label);
      return;
   }
   ConfigOps *ops = Ops(handle);
   WriteBacking(ops, label, kBackingVideo);
   ConfigOps_SetStringOrRemove(ops, label, "deviceId", nullptr, deviceId);
}

void DevSetPortInfo(ZestroOffline *handle, MsgList **messages, const char *label, int32_t parent,
                    int32_t port)
{
   if (DeviceLabel(label, messages)) {
      WritePortInfo(Ops(handle), label, parent, port);
   }
}

// Stores one of the single-bit speeds. For a hub, this entry later decides through HubPortMask
// which devices its ports can take.
void DevSetBusSpeed(ZestroOffline *handle, MsgList **messages, const char *label, int32_t speed)
{
   if (!DeviceLabel(label, messages)) {
      return;
   }
   if (!ValidBusSpeed(speed)) {
      InvalidSpeed(messages, speed);
      return;
   }
   ConfigOps_SetIntOrRemove(Ops(handle), label, "speed", -1, speed);
}

void DevPurge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (DeviceLabel(label, messages)) {
      ConfigOps_RemoveGroup(Ops(handle), label);
   }
}

// Lists devices marked present on controllers marked present. The strings in each record are heap
// copies whose ownership passes to the caller through f.
void DevQuery(ZestroOffline *handle, MsgList **, UsbDeviceFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   std::vector<UsbDevice_UsbDeviceInfo> found;
   for (const ZestroEnumName *c = kControllers; c->name != nullptr; c++) {
      if (!ops->GetBool(ops, false, Key(c->name, "present").c_str())) {
         continue;
      }
      for (uint32_t i = 0; i < kMaxDeviceIndex; i++) {
         std::string label = DeviceName(c->name, i);
         if (!ops->GetBool(ops, false, Key(label, "present").c_str())) {
            continue;
         }
         UsbDevice_UsbDeviceInfo info = {};
         info.label = Util_SafeStrdup(label.c_str());
         info.backingType = Zestro_ConfigGetEnum(ops, Key(label, "deviceType").c_str(), kBackings);
         info.busSpeed = ops->GetInt(ops, -1, Key(label, "speed").c_str());
         info.parent = ops->GetInt(ops, -1, Key(label, "parent").c_str());
         info.port = ops->GetInt(ops, -1, Key(label, "port").c_str());
         // For other backing types backingInfo stays null from the zero initialisation.
         if (info.backingType == kBackingVideo) {
            info.backingInfo = ops->GetString(ops, nullptr, Key(label, "deviceId").c_str());
         }
         found.push_back(info);
      }
   }
   f->perDeviceCount = found.size();
   if (!found.empty()) {
      f->perDevice = static_cast<UsbDevice_UsbDeviceInfo *>(
         Util_SafeCalloc(found.size(), sizeof *f->perDevice));
      // A shallow copy: the label and backingInfo pointers move into the result array, so they
      // must not be freed here. With nothing found the count is 0 and perDevice is left as the
      // caller set it.
      memcpy(f->perDevice, found.data(), found.size() * sizeof *f->perDevice);
   }
}

/* ---- The port model ---- */

const uint32_t kAllSpeeds = ~0u;
// The port count of each hub below a root hub, used both for hubs read from the configuration and
// for those AutoAdd creates.
const uint32_t kHubPorts = 7;

// A port takes a device when the device's speed bit is set in mask: mask 3 takes speeds 1 and 2,
// mask 56 takes 8, 16 and 32.
struct Port {
   uint32_t mask;
   bool occupied = false;
   int32_t device = -1;
};

// One hub of the model. configIndex is the number in the device label, while parentHub is a
// position in hubs_; the two must not be mixed up. Positions stay valid because hubs are appended
// and not removed.
struct Hub {
   int32_t configIndex;      /* -1 for the root hub */
   std::vector<Port> ports;
   // Number of ports flagged occupied. Occupy updates the flag and this count together, and
   // FindPort relies on the count to skip full hubs.
   uint32_t occupied = 0;
   int32_t parentHub = -1;   /* position in the list; -1 for the root hub */
   int32_t parentPort = -1;
   // The mask of the port this hub is plugged into. A device's speed must pass this mask as well
   // as that of the port it takes.
   uint32_t ownMask = kAllSpeeds;
};

/* The port mask of a hub device of that speed; nullopt for no layout. */
std::optional<uint32_t> HubPortMask(int32_t speed)
{
   // Speed 2 gives mask 3 (1 + 2), speed 4 gives only 4, and the higher ones share 56 (8 + 16 +
   // 32). Speed 1 and a missing speed, read as -1, have no layout.
   switch (speed) {
   case 2:
      return 3;
   case 4:
      return 4;
   case 8:
   case 16:
   case 32:
   case 56:
      return 56;
   default:
      return std::nullopt;
   }
}

// Both members are positions in the model: hub indexes hubs_, not the configuration's device
// numbers, and port indexes that hub's ports.
struct Spot {
   size_t hub;
   uint32_t port;
};

// Models one controller for a single Search. The root hub must be at position 0, the configured
// devices come next and automatic hubs last. BuildRoot appends to hubs_ without clearing it, so
// use a new object for each search, as DevFindFirstFree does.
class Controller {
public:
   Controller(ZestroOffline *handle, const char *label)
      : handle_(handle), ops_(Ops(handle)), label_(label)
   {
   }

   /* The free port for speed: label, parent and port; nullopt for none. */
   bool Search(int32_t speed, std::string *device, int32_t *parent, uint32_t *port);

private:
   int32_t Int(const char *name, int32_t defaultValue)
   {
      return ops_->GetInt(ops_, defaultValue, Key(label_, name).c_str());
   }
   void BuildRoot();
   bool AddDevices();
   bool AutoAdd();
   std::optional<Spot> FindPort(int32_t speed);
   uint32_t ChooseIndex(const Spot &spot);
   void Occupy(const Spot &spot, int32_t index);

   ZestroOffline *handle_;
   ConfigOps *ops_;
   std::string label_;
   std::vector<Hub> hubs_;
};

const char kSearchFn[] = "UsbDeviceFindFirstFreeOnController";

// Creates the root hub from the port settings, replacing an out-of-range count by its default.
// "usb" defaults to 2 ports of mask 3 and "ehci" to 6 of mask 4; the remaining controller gets a
// mix of masks 7 and 56.
void Controller::BuildRoot()
{
   Hub root;
   root.configIndex = -1;
   if (label_ == kUsb || label_ == kEhci) {
      bool usb = label_ == kUsb;
      int32_t fallback = usb ? 2 : 6;
      int32_t ports = Int("numPorts", fallback);
      if (ports < 2 || ports > 8) {
         Log("%s: %s.numPorts %d is out of range\n", kSearchFn, label_.c_str(), ports);
         ports = fallback;
      }
      root.ports.assign(ports, Port{usb ? 3u : 4u});
      hubs_.push_back(root);
      return;
   }
   int32_t fallback = ZestroOffline_IsOptionEnabled(handle_, "usb_xhci.default8RootPorts") ? 8 : 4;
   int32_t ports = Int("numPorts", fallback);
   if (ports < 2 || ports > 64) {
      Log("%s: %s.numPorts %d is out of range\n", kSearchFn, label_.c_str(), ports);
      ports = fallback;
   }
   // The range keeps at least one port of each kind. With 4 ports the default is 2 and the
   // accepted values are 1 to 3.
   int32_t usb3 = Int("numUSB3Ports", ports / 2);
   if (usb3 < 1 || usb3 > ports - 1) {
      Log("%s: %s.numUSB3Ports %d is out of range\n", kSearchFn, label_.c_str(), usb3);
      usb3 = ports / 2;
   }
   root.ports.assign(ports, Port{7});
   const char *version;
   // Either option selects the layout with the mask 56 ports first; if both are enabled, 0x120 is
   // reported. With 4 ports and usb3 at 2 the masks are 56, 56, 7, 7.
   if (ZestroOffline_IsOptionEnabled(handle_, "usb_xhci.defaultVersion0120") ||
       ZestroOffline_IsOptionEnabled(handle_, "usb_xhci.defaultVersion0100")) {
      version = ZestroOffline_IsOptionEnabled(handle_, "usb_xhci.defaultVersion0120") ? "0x120"
                                                                                      : "0x100";
      for (int32_t p = 0; p < usb3; p++) {
         root.ports[p].mask = 56;
      }
   } else {
      version = "0x96";
      // Here port 0 comes first and port 1 keeps mask 7, so the rest start at port 2. With 4 ports
      // and usb3 at 2 the masks are 56, 7, 56, 7; the total of mask 56 ports is still usb3.
      root.ports[0].mask = 56;
      for (int32_t p = 2; p <= usb3 && p < ports; p++) {
         root.ports[p].mask = 56;
      }
   }
   Log("%s: %s root hub of version %s\n", kSearchFn, label_.c_str(), version);
   hubs_.push_back(root);
}

void Controller::Occupy(const Spot &spot, int32_t index)
{
   Port &port = hubs_[spot.hub].ports[spot.port];
   // Two configured devices may name the same port. Counting it once keeps the hub from looking
   // full while it still has free ports; the later device number replaces the earlier one.
   if (!port.occupied) {
      port.occupied = true;
      hubs_[spot.hub].occupied++;
   }
   port.device = index;
}

/* FALSE when the configuration does not fit the model. */
bool Controller::AddDevices()
{
   // Devices are taken in rising index order, and a parent is looked up among the hubs added so
   // far. A hub must therefore have a lower index than the devices plugged into it, or the
   // configuration is refused. ChooseIndex keeps to this order.
   for (uint32_t i = 0; i < kMaxDeviceIndex; i++) {
      std::string device = DeviceName(label_.c_str(), i);
      if (!ops_->GetBool(ops_, false, Key(device, "present").c_str())) {
         continue;
      }
      // A missing parent reads as -1, which is the root hub's configIndex, so such a device is
      // placed on the root hub.
      int32_t parent = ops_->GetInt(ops_, -1, Key(device, "parent").c_str());
      auto hub = std::find_if(hubs_.begin(), hubs_.end(),
                              [parent](const Hub &h) { return h.configIndex == parent; });
      if (hub == hubs_.end()) {
         Log("%s: Parentinfo not found for %s. parentIndex %d\n", kSearchFn, device.c_str(),
             parent);
         return false;
      }
      // Kept as a position because the push_back below may move the vector and invalidate the
      // iterator.
      size_t hubPos = hub - hubs_.begin();
      int32_t port = ops_->GetInt(ops_, -1, Key(device, "port").c_str());
      // A missing port reads as -1 and is refused like one beyond the hub's last port, before it
      // can be used as an index.
      if (port < 0 || (size_t)port >= hub->ports.size()) {
         Log("%s: Parentinfo mismatch found for %s\n", kSearchFn, device.c_str());
         return false;
      }
      Occupy(Spot{hubPos, (uint32_t)port}, (int32_t)i);
      char *type = ops_->GetString(ops_, nullptr, Key(device, "deviceType").c_str());
      bool isHub = type != nullptr && strcmp(type, "hub") == 0;
      free(type);
      if (!isHub) {
         continue;
      }
      // A hub without a speed entry reads as -1, has no layout and ends the search on this
      // controller.
      std::optional<uint32_t> mask = HubPortMask(ops_->GetInt(ops_, -1, Key(device, "speed").c_str()));
      if (!mask) {
         Log("%s: Parentinfo mismatch found for %s\n", kSearchFn, device.c_str());
         return false;
      }
      Hub added;
      added.configIndex = (int32_t)i;
      added.ports.assign(kHubPorts, Port{*mask});
      added.parentHub = (int32_t)hubPos;
      added.parentPort = port;
      added.ownMask = hubs_[hubPos].ports[port].mask;
      hubs_.push_back(added);
   }
   return true;
}

// Takes the lowest fitting port of the first fitting hub, so the root hub is tried before cascaded
// ones. With root masks 56, 7, 56, 7 and all ports free, speed 4 gets port 1 and speed 8 gets port
// 0.
std::optional<Spot> Controller::FindPort(int32_t speed)
{
   for (size_t h = 0; h < hubs_.size(); h++) {
      const Hub &hub = hubs_[h];
      if ((hub.ownMask & (uint32_t)speed) == 0 || hub.occupied >= hub.ports.size()) {
         continue;
      }
      for (uint32_t p = 0; p < hub.ports.size(); p++) {
         if (!hub.ports[p].occupied && (hub.ports[p].mask & (uint32_t)speed) != 0) {
            return Spot{h, p};
         }
      }
   }
   return std::nullopt;
}

// Picks the device number for a port. On the root hub it starts from the port number. Below it,
// the port counts of the parents are added as long as each hub sits on its parent's last port;
// otherwise the start is the root's port count. Example with 6 root ports: port 2 of hub 5 on root
// port 5 starts at 2 + 6 = 8, but for a hub on root port 3 it starts at 6.
uint32_t Controller::ChooseIndex(const Spot &spot)
{
   uint32_t v = spot.port;
   const Hub &first = hubs_[spot.hub];
   if (first.configIndex != -1) {
      size_t c = spot.hub;
      while (hubs_[c].parentHub >= 0) {
         size_t parent = (size_t)hubs_[c].parentHub;
         if ((size_t)hubs_[c].parentPort + 1 == hubs_[parent].ports.size()) {
            v += (uint32_t)hubs_[parent].ports.size();
            if (parent == 0) {
               break;
            }
            c = parent;
         } else {
            v = (uint32_t)hubs_[0].ports.size();
            break;
         }
      }
   }
   // The number must lie above that of the hub, since AddDevices needs to meet the hub before its
   // devices. For the root hub, -1 + 1 = 0 sets no real bound.
   v = std::max<int64_t>(v, (int64_t)first.configIndex + 1);
   // Numbers already marked present in the configuration are passed over.
   for (; v < kMaxDeviceIndex; v++) {
      if (!ops_->GetBool(ops_, false,
                         Key(DeviceName(label_.c_str(), v), "present").c_str())) {
         break;
      }
   }
   return std::min(v, kMaxDeviceIndex);
}

// When exactly trigger free ports with exactly this mask remain across the hubs, one hub is added
// for each listed speed.
struct AutoAddGroup {
   uint32_t mask;
   uint32_t trigger;
   std::vector<int32_t> speeds;
};

// The mask 7 group triggers at 2 because it adds two hubs, each using up a port. Each speed listed
// here must have a layout in HubPortMask, whose result AutoAdd dereferences unchecked.
const AutoAddGroup kAutoAddGroups[] = {
   {3, 1, {2}}, {4, 1, {4}}, {7, 2, {2, 4}}, {56, 1, {32}},
};

// Plugs in a hub while the last fitting ports are still free. On "usb" with 2 root ports and one
// taken, the count for mask 3 is 1, so a hub of speed 2 goes on the other port and brings 7 new
// ones. Returns true when no hub was due or all were added.
bool Controller::AutoAdd()
{
   const char fn[] = "UsbHubAutoAdd";
   if (!ops_->GetBool(ops_, true, "usb.virtualHubAuto")) {
      Log("%s: Hub Auto-add disabled in config\n", fn);
      return false;
   }
   bool ok = true;
   for (const AutoAddGroup &group : kAutoAddGroups) {
      uint32_t count = 0;
      // Counted anew for each group, so hubs added for an earlier group are included. The loop
      // ends before hubs_ grows below.
      for (const Hub &hub : hubs_) {
         for (const Port &port : hub.ports) {
            count += !port.occupied && port.mask == group.mask;
         }
      }
      // With more free ports no hub is needed yet; with fewer there is no longer enough room for
      // the group's hubs.
      if (count != group.trigger) {
         continue;
      }
      for (int32_t speed : group.speeds) {
         std::optional<Spot> spot = FindPort(speed);
         bool added = false;
         if (!spot) {
            Log("%s: Unable to find an available port to connect the hub\n", fn);
         } else {
            uint32_t index = ChooseIndex(*spot);
            std::string label = DeviceName(label_.c_str(), index);
            const char *l = label.c_str();
            WritePortInfo(ops_, l, hubs_[spot->hub].configIndex, (int32_t)spot->port);
            WriteBacking(ops_, l, kBackingHub);
            ConfigOps_SetIntOrRemove(ops_, l, "speed", -1, speed);
            // Marks the number as taken, which ChooseIndex must see before it picks one for the
            // next hub.
            ConfigOps_SetBoolOrRemove(ops_, l, "present", false, true);
            /* Inside an open batch the hub is one more change of the batch:
             * it reaches the file with the commit and goes with a discard,
             * so its write counts as done here. */
            MsgList *writeMessages = nullptr;
            if (handle_->batchOpen || ZestroOfflineWrite(handle_, &writeMessages)) {
               // The model takes in the hub only after the write has counted as done, so later
               // searches for a port do not land on a hub missing from the file.
               Occupy(*spot, (int32_t)index);
               Hub hub;
               hub.configIndex = (int32_t)index;
               hub.ports.assign(kHubPorts, Port{*HubPortMask(speed)});
               hub.parentHub = (int32_t)spot->hub;
               hub.parentPort = (int32_t)spot->port;
               hub.ownMask = hubs_[spot->hub].ports[spot->port].mask;
               hubs_.push_back(hub);
               added = true;
            } else {
               Log("%s Failure to write hub info to the config file for %s\n", fn, l);
               // Removes the entries again, so the failed hub neither holds its number nor goes
               // out with a later write.
               ConfigOps_RemoveGroup(ops_, l);
            }
            // These messages are not passed on; a failed write shows up in the log and in the
            // return value.
            MsgList_Free(writeMessages);
         }
         Log("%s: Adding hub for speed %d status: %s\n", fn, speed, added ? "success" : "failed");
         // One failed hub does not stop the others, but it makes the whole result false.
         ok = ok && added;
      }
   }
   return ok;
}

// Fills the three outputs only on success. On an otherwise empty "usb_xhci" with root masks 56, 7,
// 56, 7, AutoAdd puts hubs 1 and 3 on ports 1 and 3. A search for speed 4 then gives "usb_xhci:4",
// parent 3, port 0.
bool Controller::Search(int32_t speed, std::string *device, int32_t *parent, uint32_t *port)
{
   if (!ops_->GetBool(ops_, false, Key(label_, "present").c_str())) {
      Log("%s: Controller %s not present\n", kSearchFn, label_.c_str());
      return false;
   }
   BuildRoot();
   if (!AddDevices()) {
      return false;
   }
   // Runs before the port is chosen, so that a request does not use up the last port a hub could
   // go on. A failure is only logged, as a port may still be free.
   if (!AutoAdd()) {
      Log("%s: Hub auto add failed\n", kSearchFn);
   }
   std::optional<Spot> spot = FindPort(speed);
   if (!spot) {
      Log("%s: Unable to find available port on controler %s\n", kSearchFn, label_.c_str());
      return false;
   }
   uint32_t index = ChooseIndex(*spot);
   *device = DeviceName(label_.c_str(), index);
   *parent = hubs_[spot->hub].configIndex;
   *port = spot->port;
   // Takes the port in the model only; the device's own entries are left for the caller to write.
   // The second AutoAdd then sees the ports as they will be and can add a hub for the next device.
   Occupy(*spot, (int32_t)index);
   if (!AutoAdd()) {
      Log("%s: Hub auto add failed\n", kSearchFn);
   }
   return true;
}

void DevFindFirstFree(ZestroOffline *handle, MsgList **messages, int32_t speed, bool preferXhci)
{
   // Gathers the messages of this call, so a complaint about the speed comes ahead of the search
   // result when both are appended to messages.
   MsgList *answer = nullptr;
   if (!ValidBusSpeed(speed)) {
      InvalidSpeed(&answer, speed);
      // An invalid speed does not end the call: the error is recorded and the search goes on with
      // speed 4.
      speed = 4;
   }
   const char *first = preferXhci ? kXhci : kEhci;
   // The preferred controller comes first and the others keep their order: "ehci", "usb_xhci",
   // "usb" without the preference, "usb_xhci", "ehci", "usb" with it.
   std::vector<const char *> order = {first};
   for (const char *c : {kXhci, kEhci, kUsb}) {
      if (strcmp(c, first) != 0) {
         order.push_back(c);
      }
   }
   for (const char *c : order) {
      std::string device;
      int32_t parent;
      uint32_t port;
      // The first controller with a port ends the loop. One that was tried in vain may still have
      // gained hubs on the way.
      if (Controller(handle, c).Search(speed, &device, &parent, &port)) {
         // The result is handed back as message arguments: a found flag, the device label, the
         // parent and the port. A failure reports parent -2, because -1 already means the root
         // hub.
         MsgList_Append(&answer, MSGID(usb.findFirstFree) "Search results are: %d %s %d %d", 1,
                        device.c_str(), parent, (int32_t)port);
         MsgList_AppendMsgList(messages, answer);
         return;
      }
   }
   MsgList_Append(&answer, MSGID(usb.findFirstFree) "Search results are: %d %s %d %d", 0,
                  "not found", -2, -1);
   MsgList_AppendMsgList(messages, answer);
}

/* ---- VUsb ---- */

const ZestroEnumName kPluginActions[] = {
   {"ask", 1}, {"host", 2}, {"guest", 3}, {nullptr, -1},
};

void NoController(MsgList **messages)
{
   MsgList_Append(messages, MSGID(usb.noController)
                  "No USB controller is configured for this virtual machine.");
}

// Key and Default are template arguments so that each setting gets its own function with the
// signature the table expects. Switching a setting on needs a controller, switching it off does
// not. Default must match the fallback VUsbQuery uses for the same key.
template <const char *Key, bool Default>
void VUsbSetGeneric(ZestroOffline *handle, MsgList **messages, bool value)
{
   if (value && !AnyControllerPresent(handle)) {
      NoController(messages);
      return;
   }
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, Key, Default, value);
}

const char kAllowHid[] = "usb.generic.allowHID";
const char kAutoConnect[] = "usb.generic.autoconnect";
const char kAnalyzer[] = "usb.analyzer.enable";
const char kPluginAction[] = "usb.generic.pluginAction";

void VUsbSetPluginAction(ZestroOffline *handle, MsgList **messages, int32_t action)
{
   // Unlike the on/off settings, this one needs a controller whatever the value.
   if (!AnyControllerPresent(handle)) {
      NoController(messages);
      return;
   }
   if (Zestro_EnumFromValue(action, kPluginActions) == nullptr) {
      MsgList_Append(messages, MSGID(usb.invalidPluginAction)
                     "USB device Plugin Action (%1$d) is invalid.", action);
      return;
   }
   Zestro_ConfigSetEnum(Ops(handle), nullptr, kPluginAction, kPluginActions, action);
}

void VUsbSetPresent(ZestroOffline *handle, MsgList **messages, const char *label, bool present)
{
   if (!ControllerLabel(label, messages)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   if (strcmp(label, kXhci) == 0) {
      ConfigOps_SetBoolOrRemove(ops, kXhci, "present", false, present);
      return;
   }
   // Read before the writes below, which change the very entry it depends on.
   bool usbPresent = UsbPresent(handle);
   bool uhci;
   bool ehci;
   if (strcmp(label, kUsb) == 0) {
      uhci = present;
      // The controller not named in the call keeps its state, but its own entry counts only if USB
      // as a whole was present. Enabling "ehci" while USB is absent thus gives uhci false and ehci
      // true.
      ehci = usbPresent && ops->GetBool(ops, false, "ehci.present");
   } else {
      ehci = present;
      uhci = usbPresent && ops->GetBool(ops, true, "usb.uhci.present");
   }
   bool any = uhci || ehci;
   if (ZestroOffline_IsOptionEnabled(handle, "usb.notAlwaysPresent")) {
      ConfigOps_SetBoolOrRemove(ops, kUsb, "present", false, any);
   } else {
      // Without the option an unset usb.present reads as present, so false has to be written out.
      ops->SetBool(ops, any, "usb.present");
   }
   // VUsbQuery takes a missing usb.uhci.present as true. The entry therefore matters when EHCI is
   // on and UHCI is off; when both are off, usb.present already hides them.
   ConfigOps_SetBoolOrRemove(ops, kUsb, "uhci.present", any, uhci);
   ConfigOps_SetBoolOrRemove(ops, kEhci, "present", false, ehci);
}

void VUsbSetPciSlotNumber(ZestroOffline *handle, MsgList **messages, const char *label,
                          int32_t slot)
{
   if (!ControllerLabel(label, messages)) {
      return;
   }
   // -1 is accepted because it stands for no slot number, the same value VUsbQuery reports for a
   // missing entry.
   if (slot < -1) {
      Zestro_ErrorInvalidPciSlot(messages, slot, label);
      return;
   }
   ConfigOps_SetIntOrRemove(Ops(handle), label, "pciSlotNumber", -1, slot);
}

void VUsbSetNumaNode(ZestroOffline *handle, MsgList **messages, const char *label, int32_t node)
{
   if (ControllerLabel(label, messages)) {
      ZestroOfflineSetNumaNode(handle, messages, label, node, true);
   }
}

void InvalidDescription(MsgList **messages, const char *text)
{
   MsgList_Append(messages, MSGID(usb.invalidDeviceString) "USB device description (%s) is invalid.",
                  text != nullptr ? text : "NULL");
}

void VUsbAddDevice(ZestroOffline *handle, MsgList **messages, const char *controller,
                   const char *device, bool sticky)
{
   ConfigOps *ops = Ops(handle);
   // An empty name asks for a default controller, whereas a null one falls through to the label
   // error.
   if (controller != nullptr && controller[0] == '\0') {
      controller = ops->GetBool(ops, false, "usb_xhci.present") ? kXhci : kUsb;
   }
   bool labelOk = ControllerLabel(controller, messages);
   std::optional<uint32_t> slot;
   if (labelOk) {
      // Takes the lowest unset slot, so gaps left by VUsbRemoveDevice are filled again.
      for (uint32_t n = 0; n < kAutoConnectSlots && !slot; n++) {
         if (ops->IsUnset(ops, AutoConnectKey(controller, n).c_str())) {
            slot = n;
         }
      }
      if (!slot) {
         MsgList_Append(messages, MSGID(usb.tooManyPersistentDevices)
                        "This virtual machine has exceeded the maximum number of persistently "
                        "connected devices that can be attached.");
      }
   }
   // The description is parsed even after a label or slot error, so one call can report both
   // problems. Without sticky it is only checked and nothing is stored.
   UsbDeviceInfo info = {};
   bool parsed = device != nullptr && UsbString_Parse(device, &info);
   if (!parsed) {
      InvalidDescription(messages, device);
   } else if (sticky && labelOk && slot) {
      char *text = UsbString_FormatOwn(&info);
      ops->SetString(ops, text, AutoConnectKey(controller, *slot).c_str());
      free(text);
   }
   UsbDeviceInfo_Clear(&info);
}

// Clears each stored entry that matches the description. With clearAuto false the loops do nothing
// and the call merely checks the description.
void VUsbRemoveDevice(ZestroOffline *handle, MsgList **messages, const char *device,
                      bool clearAuto)
{
   UsbDeviceInfo info = {};
   if (device == nullptr || !UsbString_Parse(device, &info)) {
      InvalidDescription(messages, device);
      return;
   }
   ConfigOps *ops = Ops(handle);
   for (const char *controller : {kUsb, kXhci}) {
      // Goes through all slots rather than stopping at an empty one, since removals leave gaps.
      for (uint32_t n = 0; clearAuto && n < kAutoConnectSlots; n++) {
         std::string key = AutoConnectKey(controller, n);
         char *text = ops->GetString(ops, nullptr, key.c_str());
         UsbDeviceInfo stored = {};
         // A stored entry must have the same deviceType and also pass the filter; text that cannot
         // be parsed is left in place.
         if (text != nullptr && text[0] != '\0' && UsbString_Parse(text, &stored) &&
             stored.deviceType == info.deviceType && UsbDeviceFilter_Match(&info, &stored)) {
            ops->Unset(ops, key.c_str());
         }
         UsbDeviceInfo_Clear(&stored);
         free(text);
      }
   }
   UsbDeviceInfo_Clear(&info);
}

// Collects the controllers, the shared settings and the automatic connections. The strings and
// arrays it stores in f are heap memory handed to the caller.
void VUsbQuery(ZestroOffline *handle, MsgList **, VUsbFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   std::vector<VUsb_UsbInfo> controllers;
   auto add = [&](const char *label, int32_t hcd, bool pciSlot) {
      VUsb_UsbInfo info = {};
      info.label = Util_SafeStrdup(label);
      info.hcdType = hcd;
      info.pciSlot = pciSlot;
      info.pciSlotNumber = ops->GetInt(ops, -1, Key(label, "pciSlotNumber").c_str());
      info.numaNode = ops->GetInt(ops, -1, Key(label, "pxm").c_str());
      controllers.push_back(info);
   };
   std::vector<const char *> labels;
   if (UsbPresent(handle)) {
      if (ops->GetBool(ops, true, "usb.uhci.present")) {
         add(kUsb, 0, ZestroOffline_IsOptionEnabled(handle, "uhci.pciSlot"));
      }
      // EHCI is looked at only when USB is present as a whole, so a leftover ehci.present is not
      // reported on its own.
      labels = {kEhci, kXhci};
   } else {
      labels = {kXhci};
   }
   for (const char *label : labels) {
      if (ops->GetBool(ops, false, Key(label, "present").c_str())) {
         add(label, Zestro_EnumFromName(label, kControllers)->value, true);
      }
   }
   f->perUSBCount = controllers.size();
   if (!controllers.empty()) {
      f->perUSB = static_cast<VUsb_UsbInfo *>(Util_SafeCalloc(controllers.size(), sizeof *f->perUSB));
      memcpy(f->perUSB, controllers.data(), controllers.size() * sizeof *f->perUSB);
   }
   // Without a controller these fields keep whatever the caller put there.
   if (AnyControllerPresent(handle)) {
      f->analyzerEnabled = ops->GetBool(ops, false, kAnalyzer);
      f->autoConnectEnabled = ops->GetBool(ops, true, kAutoConnect);
      f->hidAllowed = ops->GetBool(ops, false, kAllowHid);
      f->pluginAction = Zestro_ConfigGetEnum(ops, kPluginAction, kPluginActions);
   }
   std::vector<VUsb_UsbDevice> devices;
   // Connections are listed even when their controller is absent. Empty slots and text that does
   // not parse are left out, so the list may be shorter than the set of stored entries.
   for (const char *controller : {kUsb, kXhci}) {
      for (uint32_t n = 0; n < kAutoConnectSlots; n++) {
         char *text = ops->GetString(ops, nullptr, AutoConnectKey(controller, n).c_str());
         UsbDeviceInfo info = {};
         if (text != nullptr && text[0] != '\0' && UsbString_Parse(text, &info)) {
            VUsb_UsbDevice entry = {};
            entry.description = UsbString_FormatOwn(&info);
            entry.uniqueDescription = UsbString_FormatShort(&info);
            devices.push_back(entry);
         }
         UsbDeviceInfo_Clear(&info);
         free(text);
      }
   }
   f->perDeviceCount = devices.size();
   if (!devices.empty()) {
      f->perDevice = static_cast<VUsb_UsbDevice *>(Util_SafeCalloc(devices.size(), sizeof *f->perDevice));
      // The description strings move with this shallow copy, so only the vector's own storage goes
      // away on return.
      memcpy(f->perDevice, devices.data(), devices.size() * sizeof *f->perDevice);
   }
}

}  // namespace

// Fills the UsbDevice operation table with the functions above; until it has run, the table does
// not lead to them.
extern "C" void ZestroOfflineRegisterUsbDevice(void)
{
   ZestroOfflineImplUsbDeviceTable &t = ZestroOfflineImplUsbDevice;
   t.Query = DevQuery;
   t.FindFirstFree = DevFindFirstFree;
   t.Purge = DevPurge;
   t.SetBusSpeed = DevSetBusSpeed;
   t.SetGenericBackingInfo = DevSetGenericBacking;
   t.SetPortInfo = DevSetPortInfo;
   t.SetPresent = DevSetPresent;
   t.SetStorageBackingInfo = DevSetStorageBacking;
   t.SetVideoBackingInfo = DevSetVideoBacking;
}

extern "C" void ZestroOfflineRegisterVUsb(void)
{
   ZestroOfflineImplVUsbTable &t = ZestroOfflineImplVUsb;
   t.Query = VUsbQuery;
   t.AddDevice = VUsbAddDevice;
   // Each instantiation ties one key and its default to a table entry. Only autoconnect is on when
   // unset.
   t.AllowHID = VUsbSetGeneric<kAllowHid, false>;
   t.EnableAnalyzer = VUsbSetGeneric<kAnalyzer, false>;
   t.EnableAutoConnect = VUsbSetGeneric<kAutoConnect, true>;
   t.RemoveDevice = VUsbRemoveDevice;
   t.SetNumaNode = VUsbSetNumaNode;
   t.SetPciSlotNumber = VUsbSetPciSlotNumber;
   t.SetPluginAction = VUsbSetPluginAction;
   t.SetPresent = VUsbSetPresent;
}
