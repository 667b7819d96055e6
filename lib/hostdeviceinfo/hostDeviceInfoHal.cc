/*
 * The HAL layer: host devices learned from the system's HAL daemon over
 * D-Bus.  The HAL and D-Bus client libraries are never linked; they are
 * loaded by name when the layer starts (HAL 0.5 first, HAL 0.4 as the
 * fallback), and the functions used are declared here by their call shapes
 * only, the handles and contexts staying opaque.
 *
 * State is process-wide: six device lists by type (at most one record per
 * UDI, compared ignoring case), the callback records (newest first), the
 * callback lock the registering client hands in, and the active back end.
 * "hdiHALLock" guards the lists, the callback list and the lock setting;
 * it is taken before the callback lock, and released before any callback
 * runs, so a callback may call the finders, which take it again.
 */
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "hostdeviceinfo/hostDeviceInfoInt.h"
#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "util/util.h"

namespace {

// Keeps per-type lists of host devices learned from HAL property queries and hands out deep copies
// of them. HostDeviceInfo_Init runs HalInit, which loads library functions into tables of
// pointers, connects, and classifies the UDIs the library reports. Classifying reads properties
// and calls HALAddDevice, which files a record and has Announce pass copies to registered
// callbacks; HALRemoveDevice undoes this for a vanished UDI. The tables must be loaded before a
// property helper runs, since the pointers start out null. The lock is recursive, so devices can
// be filed while the start still holds it.
constexpr MXUserLockRank kHalLockRank = 0xf0003004u;

/* ---- The call shapes of the loaded libraries ---- */

struct DBusConnection;
struct LibHalContext;
struct GMainContext;

/* D-Bus's public error record: two texts, then private words. */
struct HalDBusError {
   // dbus_error_init writes into a record that the caller provides, so the field order and total
   // size must match the library's own structure.
   const char *name;
   const char *message;
   unsigned int dummy;
   void *padding;
};

// D-Bus's boolean is a 32-bit unsigned integer; a C++ bool would not match the library's
// signatures.
typedef unsigned int HalBool;
typedef void (*HalDeviceFn)(LibHalContext *ctx, const char *udi);

// Filled by LoadLibrary from kHal05Lib. The compiler cannot compare these signatures with the
// loaded library, so a wrong parameter list shows only when the call is made.
struct Hal05Fns {
   LibHalContext *(*ctxNew)();
   HalBool (*ctxFree)(LibHalContext *);
   HalBool (*ctxInit)(LibHalContext *, HalDBusError *);
   HalBool (*ctxShutdown)(LibHalContext *, HalDBusError *);
   HalBool (*ctxSetDbusConnection)(LibHalContext *, DBusConnection *);
   HalBool (*ctxSetDeviceAdded)(LibHalContext *, HalDeviceFn);
   HalBool (*ctxSetDeviceRemoved)(LibHalContext *, HalDeviceFn);
   HalBool (*ctxSetCache)(LibHalContext *, HalBool);
   char **(*getAllDevices)(LibHalContext *, int *, HalDBusError *);
   HalBool (*propertyExists)(LibHalContext *, const char *, const char *, HalDBusError *);
   char *(*getPropertyString)(LibHalContext *, const char *, const char *, HalDBusError *);
   int (*getPropertyInt)(LibHalContext *, const char *, const char *, HalDBusError *);
   void (*freeStringArray)(char **);
   void (*freeString)(char *);
};

struct Dbus05Fns {
   void (*setExitOnDisconnect)(DBusConnection *, HalBool);
   DBusConnection *(*busGet)(int, HalDBusError *);
   void (*connectionUnref)(DBusConnection *);
   void (*errorInit)(HalDBusError *);
   void (*errorFree)(HalDBusError *);
   HalBool (*errorIsSet)(const HalDBusError *);
};

// Shared by both back ends: kGlib05Lib and kGlib04Lib write the same gGlib slots.
struct DbusGlibFns {
   void (*threadInit)();
   void (*setupWithGMain)(DBusConnection *, GMainContext *);
};

/* HAL 0.4's table of callbacks handed to its initialisation. */
struct Hal04Functions {
   // The library reads this table by position, so the order of the members must stay.
   void (*mainLoopIntegration)(LibHalContext *, DBusConnection *);
   HalDeviceFn deviceAdded;
   HalDeviceFn deviceRemoved;
   void (*newCapability)(LibHalContext *, const char *, const char *);
   void (*lostCapability)(LibHalContext *, const char *, const char *);
   void (*propertyModified)(LibHalContext *, const char *, const char *, HalBool, HalBool);
   void (*condition)(LibHalContext *, const char *, const char *, void *);
};

// These calls take no error record, unlike those of HAL 0.5; trouble shows only in the return
// value.
struct Hal04Fns {
   LibHalContext *(*initialize)(const Hal04Functions *, HalBool);
   int (*shutdown)(LibHalContext *);
   char **(*getAllDevices)(LibHalContext *, int *);
   HalBool (*propertyExists)(LibHalContext *, const char *, const char *);
   char *(*getPropertyString)(LibHalContext *, const char *, const char *);
   int (*getPropertyInt)(LibHalContext *, const char *, const char *);
   void (*freeStringArray)(char **);
   void (*freeString)(char *);
   int (*addPropertyWatch)(LibHalContext *, const char *);
   int (*removePropertyWatch)(LibHalContext *, const char *);
};

struct Dbus04Fns {
   void (*setExitOnDisconnect)(DBusConnection *, HalBool);
   void (*connectionUnref)(DBusConnection *);
   void (*connectionDisconnect)(DBusConnection *);
};

Hal05Fns gHal05;
Dbus05Fns gDbus05;
DbusGlibFns gGlib;
Hal04Fns gHal04;
Dbus04Fns gDbus04;

/* One row of a library table: a library name or a symbol and its slot. */
struct LibRow {
   const char *library;   /* NULL for a symbol row */
   const char *symbol;
   // Address of the function pointer that receives the dlsym result; null in library rows.
   void **slot;
};

// The cast lets one column point at function pointers of different types, which POSIX permits for
// dlsym results.
#define SYM(fns, field, name) {nullptr, name, reinterpret_cast<void **>(&fns.field)}

// Library rows come first because LoadLibrary needs a handle before its first symbol row, and the
// all-null row ends the walk. Each symbol is mandatory: one missing name makes the whole table
// fail.
const LibRow kHal05Lib[] = {
   {"libhal.so.1", nullptr, nullptr},
   SYM(gHal05, ctxNew, "libhal_ctx_new"),
   SYM(gHal05, ctxFree, "libhal_ctx_free"),
   SYM(gHal05, ctxInit, "libhal_ctx_init"),
   SYM(gHal05, ctxShutdown, "libhal_ctx_shutdown"),
   SYM(gHal05, ctxSetDbusConnection, "libhal_ctx_set_dbus_connection"),
   SYM(gHal05, ctxSetDeviceAdded, "libhal_ctx_set_device_added"),
   SYM(gHal05, ctxSetDeviceRemoved, "libhal_ctx_set_device_removed"),
   SYM(gHal05, ctxSetCache, "libhal_ctx_set_cache"),
   SYM(gHal05, getAllDevices, "libhal_get_all_devices"),
   SYM(gHal05, propertyExists, "libhal_device_property_exists"),
   SYM(gHal05, getPropertyString, "libhal_device_get_property_string"),
   SYM(gHal05, getPropertyInt, "libhal_device_get_property_int"),
   SYM(gHal05, freeStringArray, "libhal_free_string_array"),
   SYM(gHal05, freeString, "libhal_free_string"),
   {nullptr, nullptr, nullptr},
};

// The names are tried from top to bottom. With libdbus-1.so.3 absent and libdbus-1.so.2 present,
// the symbols come from the latter and libdbus-1.so.1 is not tried.
const LibRow kDbus05Lib[] = {
   {"libdbus-1.so.3", nullptr, nullptr},
   {"libdbus-1.so.2", nullptr, nullptr},
   {"libdbus-1.so.1", nullptr, nullptr},
   SYM(gDbus05, setExitOnDisconnect, "dbus_connection_set_exit_on_disconnect"),
   SYM(gDbus05, busGet, "dbus_bus_get"),
   SYM(gDbus05, connectionUnref, "dbus_connection_unref"),
   SYM(gDbus05, errorInit, "dbus_error_init"),
   SYM(gDbus05, errorFree, "dbus_error_free"),
   SYM(gDbus05, errorIsSet, "dbus_error_is_set"),
   {nullptr, nullptr, nullptr},
};

const LibRow kGlib05Lib[] = {
   {"libdbus-glib-1.so.2", nullptr, nullptr},
   {"libdbus-glib-1.so.1", nullptr, nullptr},
   SYM(gGlib, threadInit, "dbus_g_thread_init"),
   SYM(gGlib, setupWithGMain, "dbus_connection_setup_with_g_main"),
   {nullptr, nullptr, nullptr},
};

const LibRow kHal04Lib[] = {
   {"libhal.so.0", nullptr, nullptr},
   SYM(gHal04, initialize, "hal_initialize"),
   SYM(gHal04, shutdown, "hal_shutdown"),
   SYM(gHal04, getAllDevices, "hal_get_all_devices"),
   SYM(gHal04, propertyExists, "hal_device_property_exists"),
   SYM(gHal04, getPropertyString, "hal_device_get_property_string"),
   SYM(gHal04, getPropertyInt, "hal_device_get_property_int"),
   SYM(gHal04, freeStringArray, "hal_free_string_array"),
   SYM(gHal04, freeString, "hal_free_string"),
   SYM(gHal04, addPropertyWatch, "hal_device_add_property_watch"),
   SYM(gHal04, removePropertyWatch, "hal_device_remove_property_watch"),
   {nullptr, nullptr, nullptr},
};

const LibRow kDbus04Lib[] = {
   {"libdbus-1.so.0", nullptr, nullptr},
   SYM(gDbus04, setExitOnDisconnect, "dbus_connection_set_exit_on_disconnect"),
   SYM(gDbus04, connectionUnref, "dbus_connection_unref"),
   SYM(gDbus04, connectionDisconnect, "dbus_connection_disconnect"),
   {nullptr, nullptr, nullptr},
};

const LibRow kGlib04Lib[] = {
   {"libdbus-glib-1.so.0", nullptr, nullptr},
   SYM(gGlib, threadInit, "dbus_g_thread_init"),
   SYM(gGlib, setupWithGMain, "dbus_connection_setup_with_g_main"),
   {nullptr, nullptr, nullptr},
};

#undef SYM

/* ---- Process-wide state ---- */

constexpr int kTypeCount = 6;
// HALRemoveDevice searches the lists in this order and stops at the first match. A type left out
// here could never have its records removed.
const int kRemoveOrder[kTypeCount] = {HAL_TYPE_CDROM, HAL_TYPE_FLOPPY, HAL_TYPE_DISK,
                                      HAL_TYPE_GENERIC_SCSI, HAL_TYPE_SERIAL, HAL_TYPE_PCI};

// Created on first use by HalLock, so lock users go through that function instead of reading this
// pointer.
MXUserRecLock *gHalLock;
// Indexed by type minus HAL_TYPE_CDROM; the slots own their records, and HALCopyDeviceList gives
// out copies.
HostDevice *gLists[kTypeCount];
// Chained through the records' own next fields; the records are the clients' and are not freed
// here.
HostDeviceCallbacks *gCallbacks;
MXUserRecLock *gCallbackLock;
bool gInUse;
bool (*gHasType)(int type);
// Null for a hot-plug back end, which makes HAL_Rescan stop after emptying the lists.
bool (*gClassifyAll)();
void *gHalLib;
void *gDbusLib;
void *gGlibLib;
// Must be set before classification starts, because the property helpers read it instead of taking
// a context.
LibHalContext *gHalCtx;
DBusConnection *gConnection;

MXUserRecLock *HalLock()
{
   return MXUser_CreateSingletonRecLock(&gHalLock, "hdiHALLock", kHalLockRank);
}

// Holds "hdiHALLock" for one scope. HALAddDevice and HALRemoveDevice lock by hand instead, because
// Announce releases the lock in the middle of their work.
class HalGuard {
public:
   HalGuard() { MXUser_AcquireRecLock(HalLock()); }
   ~HalGuard() { MXUser_ReleaseRecLock(HalLock()); }
   HalGuard(const HalGuard &) = delete;
   HalGuard &operator=(const HalGuard &) = delete;
};

HostDevice **ListOf(int type)
{
   // The types run from 400 to 405, so HAL_TYPE_SERIAL (404) gives index 4; a value outside that
   // range would index past gLists.
   if (type < HAL_TYPE_CDROM || type > HAL_TYPE_PCI) {
      NOT_IMPLEMENTED();
   }
   return &gLists[type - HAL_TYPE_CDROM];
}

// Hands out both slots and leaves the choice to Announce. A new type needs a case here, an entry
// in kRemoveOrder, a larger kTypeCount and a wider range in ListOf.
void AddSlot(const HostDeviceCallbacks *c, int type, HostDeviceCallback *add,
             HostDeviceCallback *remove)
{
   switch (type) {
   case HAL_TYPE_DISK: *add = c->diskAdd; *remove = c->diskRemove; break;
   case HAL_TYPE_CDROM: *add = c->cdromAdd; *remove = c->cdromRemove; break;
   case HAL_TYPE_FLOPPY: *add = c->floppyAdd; *remove = c->floppyRemove; break;
   case HAL_TYPE_GENERIC_SCSI: *add = c->genericScsiAdd; *remove = c->genericScsiRemove; break;
   case HAL_TYPE_PCI: *add = c->pciAdd; *remove = c->pciRemove; break;
   case HAL_TYPE_SERIAL: *add = c->serialAdd; *remove = c->serialRemove; break;
   default: NOT_IMPLEMENTED();
   }
}

/*
 * Calls the add or remove slot of every callback record with a fresh copy of
 * the one-record list.  Entered with "hdiHALLock" held; releases it once the
 * callback lock is held.
 */
void Announce(int type, const HostDevice *record, bool added)
{
   // Without listeners the callback lock is not needed, but the HAL lock must still be released,
   // since the callers count on it.
   if (gCallbacks == nullptr) {
      MXUser_ReleaseRecLock(HalLock());
      return;
   }
   if (gCallbackLock != nullptr) {
      MXUser_AcquireRecLock(gCallbackLock);
   }
   HostDeviceCallbacks *callbacks = gCallbacks;
   // Gives back one level of the recursive lock; a classification run from HostDeviceInfo_Init or
   // HAL_Rescan still holds the outer level. With a callback lock set, other threads cannot change
   // the chain during the walk, because registering and unregistering take that lock too.
   MXUser_ReleaseRecLock(HalLock());
   // Clearing next in a shallow copy keeps HostDevice_CopyList from following the record into the
   // rest of a list. The texts still belong to the caller's record, which must outlive the loop.
   HostDevice one = *record;
   one.next = nullptr;
   for (HostDeviceCallbacks *c = callbacks; c != nullptr; c = c->next) {
      HostDeviceCallback add = nullptr;
      HostDeviceCallback remove = nullptr;
      AddSlot(c, type, &add, &remove);
      HostDeviceCallback slot = added ? add : remove;
      if (slot != nullptr) {
         // The callback owns the list it gets, so one copy shared by several listeners would be
         // freed more than once.
         slot(c->clientData, HostDevice_CopyList(&one));
      }
   }
   if (gCallbackLock != nullptr) {
      MXUser_ReleaseRecLock(gCallbackLock);
   }
}

// Opens the first library of the table that loads, then resolves the symbols against it. After
// false the handle is null again, but slots filled before the missing symbol keep their values, so
// the table must not be used.
bool LoadLibrary(const LibRow *table, void **handle)
{
   static const char kFn[] = "HALLoadLibrary";
   *handle = nullptr;
   const char *lastTried = "";
   for (const LibRow *row = table; row->library != nullptr || row->symbol != nullptr; row++) {
      if (row->library != nullptr) {
         // Once a library is open, further names are passed over. lastTried then still holds the
         // opened name, so a missing symbol is reported against the right library.
         if (*handle == nullptr) {
            lastTried = row->library;
            *handle = Posix_Dlopen(row->library, RTLD_LAZY | RTLD_NODELETE);
            if (*handle != nullptr) {
               Log("%s: Opened %s.\n", kFn, row->library);
            }
         }
         continue;
      }
      // Reaching a symbol row with nothing open means that all the names above failed; dlerror
      // describes the last attempt and may return null.
      if (*handle == nullptr) {
         const char *error = dlerror();
         Log("%s: Could not dlopen %s: %s.\n", kFn, lastTried, error != nullptr ? error : "");
         return false;
      }
      *row->slot = dlsym(*handle, row->symbol);
      if (*row->slot == nullptr) {
         const char *error = dlerror();
         Log("%s: Could not find %s in %s: %s.\n", kFn, row->symbol, lastTried,
             error != nullptr ? error : "");
         // Comes after the dlerror text is logged, because dlclose can replace that text.
         dlclose(*handle);
         *handle = nullptr;
         return false;
      }
   }
   return *handle != nullptr;
}

void Unload(void **handle)
{
   // A null handle is accepted, so failure paths can unload a library that was never opened.
   // RTLD_NODELETE, given at the open, keeps the code mapped even after dlclose.
   if (*handle != nullptr) {
      dlclose(*handle);
      *handle = nullptr;
   }
}

/* ---- HAL 0.5 ---- */

/* A property read that logs and clears a D-Bus error; false on error. */
bool Hal05Failed(HalDBusError *error, const char *fn, const char *what, const char *key)
{
   // Returns true when an error is set. The record is left as it is, so the caller can print its
   // message again and has to free it.
   if (!gDbus05.errorIsSet(error)) {
      return false;
   }
   Log("%s: Error %s '%s' property: %s.\n", fn, what, key, error->message);
   return true;
}

// False means absent or failed, and the caller tells them apart through failed. That flag stays
// set once raised, and the short-circuit below then skips the logging, so a chain of reads logs
// its first error only.
bool Hal05Exists(const char *udi, const char *key, HalDBusError *error, bool *failed,
                 const char *fn = "HAL05DeviceAdded")
{
   bool exists = gHal05.propertyExists(gHalCtx, udi, key, error) != 0;
   *failed = *failed || Hal05Failed(error, fn, "checking for", key);
   return exists && !*failed;
}

std::string Hal05String(const char *udi, const char *key, HalDBusError *error, bool *failed,
                        const char *fn = "HAL05DeviceAdded")
{
   // The text is the library's allocation: it is copied and given back through freeString. A null
   // result becomes an empty string.
   char *value = gHal05.getPropertyString(gHalCtx, udi, key, error);
   *failed = *failed || Hal05Failed(error, fn, "getting", key);
   std::string out = value != nullptr ? value : "";
   if (value != nullptr) {
      gHal05.freeString(value);
   }
   return out;
}

// Reads the device's info.parent, then info.bus of that parent, and compares ignoring case. With
// its own error record, a failure here answers false without marking the caller's reads as failed.
bool Hal05CheckParentBus(const char *udi, const char *bus)
{
   static const char kFn[] = "HAL05CheckParentBus";
   HalDBusError error;
   gDbus05.errorInit(&error);
   bool failed = false;
   bool match = false;
   if (Hal05Exists(udi, "info.parent", &error, &failed, kFn)) {
      std::string parent = Hal05String(udi, "info.parent", &error, &failed, kFn);
      if (!failed && Hal05Exists(parent.c_str(), "info.bus", &error, &failed, kFn)) {
         std::string parentBus = Hal05String(parent.c_str(), "info.bus", &error, &failed, kFn);
         match = !failed && strcasecmp(parentBus.c_str(), bus) == 0;
      }
   }
   gDbus05.errorFree(&error);
   return match && !failed;
}

// Sorts one UDI by the first property present among storage.drive_type, pci.device_class and
// serial.device; a device with none of them is passed over. Serves both as the hot-plug callback
// and as the step that Hal05ClassifyAllDevices runs for each device.
void Hal05DeviceAdded(LibHalContext *, const char *udi)
{
   static const char kFn[] = "HAL05DeviceAdded";
   HalDBusError error;
   gDbus05.errorInit(&error);
   bool failed = false;
   if (Hal05Exists(udi, "storage.drive_type", &error, &failed)) {
      std::string type = Hal05String(udi, "storage.drive_type", &error, &failed);
      std::string path = Hal05String(udi, "block.device", &error, &failed);
      std::string product = Hal05String(udi, "info.product", &error, &failed);
      if (!failed && (type == "cdrom" || type == "disk")) {
         // The IDE answer alone decides the flag; the SCSI question only decides whether to log. A
         // drive whose parent bus is "usb" is logged and filed with scsi 1.
         bool ide = Hal05CheckParentBus(udi, "ide");
         if (!ide && !Hal05CheckParentBus(udi, "scsi")) {
            Log(type == "cdrom" ? "Unable to classify bus of cdrom: %s (%s).  Using SCSI.\n"
                                : "Unable to classify bus of disk: %s (%s).  Using SCSI.\n",
                path.c_str(), udi);
         }
         HALAddDevice(type == "cdrom" ? HAL_TYPE_CDROM : HAL_TYPE_DISK, product.c_str(),
                      path.c_str(), udi, ide ? 0 : 1, nullptr);
      } else if (!failed && type == "floppy") {
         HALAddDevice(HAL_TYPE_FLOPPY, product.c_str(), path.c_str(), udi, 0, nullptr);
      }
   } else if (!failed && Hal05Exists(udi, "pci.device_class", &error, &failed)) {
      // The PCI details have a failure flag of their own: if they cannot be read, the device can
      // still be filed, with a null pci.
      bool pciFailed = false;
      std::string vendor = Hal05String(udi, "pci.vendor", &error, &pciFailed);
      std::string sysfs = Hal05String(udi, "pci.linux.sysfs_path", &error, &pciFailed);
      int values[5] = {0};
      const char *keys[5] = {"pci.device_class", "pci.product_id", "pci.vendor_id",
                             "pci.subsys_product_id", "pci.subsys_vendor_id"};
      for (int i = 0; i < 5 && !pciFailed; i++) {
         values[i] = gHal05.getPropertyInt(gHalCtx, udi, keys[i], &error);
         pciFailed = Hal05Failed(&error, kFn, "getting", keys[i]);
      }
      HostDevicePciInfo *pci = nullptr;
      if (pciFailed) {
         Log("%s: DBus Error getting device information: %s\n", "HAL05GetPciDeviceInfo",
             error.message != nullptr ? error.message : "");
         // Emptied and set up again so that the error from the PCI details is not taken for a
         // failure of the two reads that follow.
         gDbus05.errorFree(&error);
         gDbus05.errorInit(&error);
      } else {
         // The casts keep the low 8 or 16 bits; a vendor id read as 32902 (0x8086) fits unchanged.
         pci = HALNewPciDevice(udi, sysfs.c_str(), vendor.empty() ? "Unknown" : vendor.c_str(),
                               (uint8_t)values[0], (uint16_t)values[1], (uint16_t)values[2],
                               (uint16_t)values[3], (uint16_t)values[4]);
      }
      std::string product = Hal05String(udi, "info.product", &error, &failed);
      std::string path = Hal05String(udi, "linux.sysfs_path", &error, &failed);
      if (!failed) {
         HALAddDevice(HAL_TYPE_PCI, product.c_str(), path.c_str(), udi, 0, pci);
      } else if (pci != nullptr) {
         // HALAddDevice would have taken ownership of pci; as it is not called on this path, the
         // details are freed here.
         free(pci->slot);
         free(pci->vendorName);
         free(pci);
      }
   } else if (!failed && Hal05Exists(udi, "serial.device", &error, &failed)) {
      std::string path = Hal05String(udi, "serial.device", &error, &failed);
      std::string product = Hal05String(udi, "info.product", &error, &failed);
      if (!failed) {
         HALAddDevice(HAL_TYPE_SERIAL, product.c_str(), path.c_str(), udi, 0, nullptr);
      }
   }
   if (failed) {
      Log("%s: DBus Error getting device information: %s\n", kFn,
          error.message != nullptr ? error.message : "");
   }
   gDbus05.errorFree(&error);
}

void Hal05DeviceRemoved(LibHalContext *, const char *udi)
{
   HALRemoveDevice(udi);
}

// Both false returns come before the first device is filed, so a failed start adds no records from
// here and HalInit can go on to HAL 0.4. An empty but non-null array counts as success.
bool Hal05ClassifyAllDevices()
{
   static const char kFn[] = "HAL05ClassifyAllDevices";
   HalDBusError error;
   gDbus05.errorInit(&error);
   int count = 0;
   char **udis = gHal05.getAllDevices(gHalCtx, &count, &error);
   if (gDbus05.errorIsSet(&error)) {
      Log("HAL05ClassifyAllDevices: Cannot classify devices. DBus Error: %s.\n", error.message);
      gDbus05.errorFree(&error);
      return false;
   }
   gDbus05.errorFree(&error);
   if (udis == nullptr) {
      Log("%s: Problem classifying devices. No devices detected.\n", kFn);
      return false;
   }
   for (int i = 0; i < count && udis[i] != nullptr; i++) {
      Hal05DeviceAdded(gHalCtx, udis[i]);
   }
   gHal05.freeStringArray(udis);
   return true;
}

// Names the types this back end answers for; generic SCSI devices and serial ports give false.
bool Hal05HasType(int type)
{
   return type == HAL_TYPE_CDROM || type == HAL_TYPE_DISK || type == HAL_TYPE_FLOPPY ||
          type == HAL_TYPE_PCI;
}

// Once both libraries are loaded, connecting, creating the context, initialising it and
// classifying must all succeed before ok turns true; otherwise one clean-up block undoes the
// start. After success the handles, connection and context stay in the globals for later events
// and rescans.
bool Hal05Init(bool hotPlug)
{
   static const char kFn[] = "HAL05Init";
   if (!LoadLibrary(kHal05Lib, &gHalLib)) {
      return false;
   }
   if (!LoadLibrary(kDbus05Lib, &gDbusLib)) {
      Unload(&gHalLib);
      return false;
   }
   HalDBusError error;
   gDbus05.errorInit(&error);
   bool ok = false;
   // A missing GLib binding does not fail the start: control falls to the plain branch, which
   // connects without registering callbacks.
   if (hotPlug && LoadLibrary(kGlib05Lib, &gGlibLib)) {
      gGlib.threadInit();
      gConnection = gDbus05.busGet(1, &error);
      if (!gDbus05.errorIsSet(&error)) {
         gHalCtx = gHal05.ctxNew();
         if (gHalCtx != nullptr) {
            gHal05.ctxSetDeviceAdded(gHalCtx, Hal05DeviceAdded);
            gHal05.ctxSetDeviceRemoved(gHalCtx, Hal05DeviceRemoved);
         }
         // By default libdbus ends the process when a connection from dbus_bus_get drops; zero
         // turns that off, so a stopped bus daemon does not take this process with it.
         gDbus05.setExitOnDisconnect(gConnection, 0);
         // A null context selects GLib's default main context, so events are dispatched by
         // whichever thread runs that loop.
         gGlib.setupWithGMain(gConnection, nullptr);
      }
   } else {
      gConnection = gDbus05.busGet(1, &error);
      if (!gDbus05.errorIsSet(&error)) {
         gHalCtx = gHal05.ctxNew();
      }
   }
   // Covers the busGet of either branch. A null context without an error passes both tests and
   // goes straight to the clean-up.
   if (gDbus05.errorIsSet(&error)) {
      Log("HAL05Init: Error getting DBus connection: %s.\n", error.message);
   } else if (gHalCtx != nullptr) {
      gHal05.ctxSetCache(gHalCtx, 1);
      // The context needs its connection before ctxInit, which talks to the daemon over it.
      gHal05.ctxSetDbusConnection(gHalCtx, gConnection);
      if (!gHal05.ctxInit(gHalCtx, &error)) {
         if (gDbus05.errorIsSet(&error)) {
            Log("HAL05Init: Error initializing HAL conext: %s.\n", error.message);
         }
         Log("%s: HAL context initialization failed. Try starting hald as root.\n", kFn);
      } else if (Hal05ClassifyAllDevices()) {
         Log("%s: HAL05 Initialized successfully.\n", kFn);
         ok = true;
      } else {
         Log("%s: HAL loaded succesfully, but not functioning, hald may not be running.\n", kFn);
         // Reached only after ctxInit succeeded; a context that failed to initialise is freed
         // without a shutdown.
         gHal05.ctxShutdown(gHalCtx, nullptr);
      }
   }
   if (!ok) {
      // Undoes the start in reverse: context, connection, error record, then libraries. The nulled
      // globals let Hal04Init begin afresh.
      if (gHalCtx != nullptr) {
         gHal05.ctxFree(gHalCtx);
         gHalCtx = nullptr;
      }
      if (gConnection != nullptr) {
         gDbus05.connectionUnref(gConnection);
         gConnection = nullptr;
      }
      gDbus05.errorFree(&error);
      Unload(&gGlibLib);
      Unload(&gDbusLib);
      Unload(&gHalLib);
      return false;
   }
   gDbus05.errorFree(&error);
   return true;
}

/* ---- HAL 0.4 ---- */

std::string Hal04String(const char *udi, const char *key)
{
   // With no error record in HAL 0.4, a missing property and a null result from a failed read both
   // come out as an empty string.
   char *value = gHal04.getPropertyString(gHalCtx, udi, key);
   std::string out = value != nullptr ? value : "";
   if (value != nullptr) {
      gHal04.freeString(value);
   }
   return out;
}

bool Hal04Exists(const char *udi, const char *key)
{
   return gHal04.propertyExists(gHalCtx, udi, key) != 0;
}

// Works like Hal05DeviceAdded, but reads the bus from the device's own storage.bus, knows generic
// SCSI nodes and does not look for serial ports.
void Hal04ClassifyDevice(LibHalContext *, const char *udi)
{
   if (Hal04Exists(udi, "storage.drive_type")) {
      std::string type = Hal04String(udi, "storage.drive_type");
      std::string path = Hal04String(udi, "block.device");
      std::string product = Hal04String(udi, "info.product");
      if (type == "cdrom" || type == "disk") {
         std::string bus = Hal04String(udi, "storage.bus");
         // A drive on another bus is logged and skipped here, whereas the 0.5 back end files it as
         // SCSI.
         if (bus != "ide" && bus != "scsi") {
            Log(type == "cdrom" ? "Unable to classify bus of cdrom: %s of type %s.\n"
                                : "Unable to classify bus of disk: %s of type %s.\n",
                path.c_str(), bus.c_str());
            return;
         }
         HALAddDevice(type == "cdrom" ? HAL_TYPE_CDROM : HAL_TYPE_DISK, product.c_str(),
                      path.c_str(), udi, bus == "scsi" ? 1 : 0, nullptr);
      } else if (type == "floppy") {
         HALAddDevice(HAL_TYPE_FLOPPY, product.c_str(), path.c_str(), udi, 0, nullptr);
      }
   } else if (Hal04Exists(udi, "scsi.generic_device")) {
      std::string path = Hal04String(udi, "scsi.generic_device");
      std::string product = Hal04String(udi, "info.product");
      HALAddDevice(HAL_TYPE_GENERIC_SCSI, product.c_str(), path.c_str(), udi, 1, nullptr);
   } else if (Hal04Exists(udi, "pci.device_class")) {
      const char *keys[5] = {"pci.device_class", "pci.product_id", "pci.vendor_id",
                             "pci.subsys_product_id", "pci.subsys_vendor_id"};
      int values[5];
      for (int i = 0; i < 5; i++) {
         values[i] = gHal04.getPropertyInt(gHalCtx, udi, keys[i]);
      }
      std::string vendor = Hal04String(udi, "pci.vendor");
      // An unusable sysfs path gives null, and HALAddDevice then files the record without PCI
      // details.
      HostDevicePciInfo *pci = HALNewPciDevice(
         udi, Hal04String(udi, "pci.linux.sysfs_path").c_str(),
         vendor.empty() ? "Unknown" : vendor.c_str(), (uint8_t)values[0], (uint16_t)values[1],
         (uint16_t)values[2], (uint16_t)values[3], (uint16_t)values[4]);
      HALAddDevice(HAL_TYPE_PCI, Hal04String(udi, "info.product").c_str(),
                   Hal04String(udi, "linux.sysfs_path").c_str(), udi, 0, pci);
   } else if (Hal04String(udi, "info.bus") == "scsi") {
      // A SCSI device can be reported before its scsi.generic_device property exists. The watch
      // lets Hal04PropertyModified classify it again once a property is added.
      gHal04.addPropertyWatch(gHalCtx, udi);
   }
}

void Hal04DeviceRemoved(LibHalContext *, const char *udi)
{
   HALRemoveDevice(udi);
}

// Reacts to an added property whatever its key, and ignores other changes.
void Hal04PropertyModified(LibHalContext *ctx, const char *udi, const char *, HalBool,
                           HalBool added)
{
   if (added) {
      // The watch is removed first because Hal04ClassifyDevice may set it again when the generic
      // node is still missing; the other order would cancel that new watch.
      gHal04.removePropertyWatch(ctx, udi);
      Hal04ClassifyDevice(ctx, udi);
   }
}

// The one place where HAL 0.4 sets gConnection. Without hot-plug this is not handed to the
// library, so the pointer stays null and the clean-up in Hal04Init skips the disconnect.
void Hal04MainLoopIntegration(LibHalContext *, DBusConnection *connection)
{
   gConnection = connection;
   gDbus04.setExitOnDisconnect(connection, 0);
   gGlib.setupWithGMain(connection, nullptr);
}

bool Hal04ClassifyAllDevices()
{
   int count = 0;
   char **udis = gHal04.getAllDevices(gHalCtx, &count);
   if (udis == nullptr) {
      Log("%s: Problem classifying devices. No devices detected.\n", "HAL04ClassifyAllDevices");
      return false;
   }
   for (int i = 0; i < count && udis[i] != nullptr; i++) {
      Hal04ClassifyDevice(gHalCtx, udis[i]);
   }
   gHal04.freeStringArray(udis);
   return true;
}

// Serial ports give false, matching Hal04ClassifyDevice, which never files one.
bool Hal04HasType(int type)
{
   return type == HAL_TYPE_CDROM || type == HAL_TYPE_DISK || type == HAL_TYPE_FLOPPY ||
          type == HAL_TYPE_GENERIC_SCSI || type == HAL_TYPE_PCI;
}

bool Hal04Init(bool hotPlug)
{
   static const char kFn[] = "HAL04Init";
   if (!LoadLibrary(kHal04Lib, &gHalLib)) {
      return false;
   }
   if (!LoadLibrary(kDbus04Lib, &gDbusLib)) {
      Unload(&gHalLib);
      return false;
   }
   // Filled by position: the nulls are newCapability, lostCapability and condition. Static storage
   // keeps the table valid for as long as the library refers to it.
   static const Hal04Functions kFunctions = {Hal04MainLoopIntegration, Hal04ClassifyDevice,
                                             Hal04DeviceRemoved,       nullptr,
                                             nullptr,                  Hal04PropertyModified,
                                             nullptr};
   // The callbacks are handed over only with the GLib binding loaded, because
   // Hal04MainLoopIntegration calls gGlib.setupWithGMain.
   if (hotPlug && LoadLibrary(kGlib04Lib, &gGlibLib)) {
      gGlib.threadInit();
      gHalCtx = gHal04.initialize(&kFunctions, 1);
   } else {
      gHalCtx = gHal04.initialize(nullptr, 1);
   }
   bool ok = false;
   if (gHalCtx == nullptr) {
      Log("%s: HAL 0.4.x loaded, but call to HALInitialize failed.\n", kFn);
   } else if (Hal04ClassifyAllDevices()) {
      Log("%s: HAL04 Initialized successfully.\n", kFn);
      ok = true;
   } else {
      Log("%s: HAL loaded succesfully, but not functioning, hald may not be running.\n", kFn);
      gHal04.shutdown(gHalCtx);
      gHalCtx = nullptr;
   }
   if (!ok) {
      if (gConnection != nullptr) {
         gDbus04.connectionDisconnect(gConnection);
         gDbus04.connectionUnref(gConnection);
         gConnection = nullptr;
      }
      Unload(&gGlibLib);
      Unload(&gDbusLib);
      Unload(&gHalLib);
   }
   return ok;
}

// Runs with "hdiHALLock" held by HostDeviceInfo_Init. HAL 0.4 is tried only after Hal05Init has
// failed and reset its globals. gInUse is set last, when the type test and the rescan function
// already match the started back end.
bool HalInit(bool hotPlug)
{
   if (Hal05Init(hotPlug)) {
      gHasType = Hal05HasType;
      gClassifyAll = hotPlug ? nullptr : Hal05ClassifyAllDevices;
   } else if (Hal04Init(hotPlug)) {
      gHasType = Hal04HasType;
      gClassifyAll = hotPlug ? nullptr : Hal04ClassifyAllDevices;
   } else {
      return false;
   }
   gInUse = true;
   return true;
}

// Accepts null, so HALAddDevice can call it for devices that came without PCI details.
void FreePci(HostDevicePciInfo *pci)
{
   if (pci != nullptr) {
      free(pci->slot);
      free(pci->vendorName);
      free(pci);
   }
}

}  // namespace

extern "C" {

bool HostDeviceInfo_Init(int mode)
{
   switch (mode) {
   case 0:
      return true;
   case 1:
   case 2: {
      // Held over the whole start, so two threads cannot both start a back end.
      HalGuard guard;
      // A running back end takes precedence over the mode: 2 after a successful 1 answers true and
      // does not turn hot-plug on.
      return gInUse || HalInit(mode == 2);
   }
   default:
      NOT_REACHED();
   }
}

bool HAL_IsInUse(void)
{
   return gInUse;
}

bool HALHasDeviceType(int type)
{
   return gInUse && gHasType != nullptr && gHasType(type);
}

// Records are filed at the head, newest first, and HostDevice_CopyList reverses them, so the
// caller's copy lists devices in the order they were filed.
HostDevice *HALCopyDeviceList(int type)
{
   HalGuard guard;
   return HostDevice_CopyList(*ListOf(type));
}

HostDevice *HALCopyCDROMList(void) { return HALCopyDeviceList(HAL_TYPE_CDROM); }
HostDevice *HALCopyDiskList(void) { return HALCopyDeviceList(HAL_TYPE_DISK); }
HostDevice *HALCopyFloppyList(void) { return HALCopyDeviceList(HAL_TYPE_FLOPPY); }
HostDevice *HALCopyGenericSCSIList(void) { return HALCopyDeviceList(HAL_TYPE_GENERIC_SCSI); }
HostDevice *HALCopySerialList(void) { return HALCopyDeviceList(HAL_TYPE_SERIAL); }
HostDevice *HALCopyPciList(void) { return HALCopyDeviceList(HAL_TYPE_PCI); }

void HALSetCallbackLock(MXUserRecLock *lock)
{
   HalGuard guard;
   gCallbackLock = lock;
}

// Links the client's own record, which must stay alive until HALRemoveCallbacks takes it out.
// Devices already listed are not announced to it. Both locks are held because Announce can walk
// the chain under the callback lock alone.
void HALAddCallbacks(HostDeviceCallbacks *callbacks)
{
   HalGuard guard;
   if (gCallbackLock != nullptr) {
      MXUser_AcquireRecLock(gCallbackLock);
   }
   callbacks->next = gCallbacks;
   gCallbacks = callbacks;
   if (gCallbackLock != nullptr) {
      MXUser_ReleaseRecLock(gCallbackLock);
   }
}

void HALRemoveCallbacks(HostDeviceCallbacks *callbacks)
{
   HalGuard guard;
   if (gCallbackLock != nullptr) {
      MXUser_AcquireRecLock(gCallbackLock);
   }
   bool found = false;
   // Walking the links instead of the records lets one assignment unlink the head as well as a
   // record further down.
   for (HostDeviceCallbacks **at = &gCallbacks; *at != nullptr; at = &(*at)->next) {
      if (*at == callbacks) {
         *at = callbacks->next;
         callbacks->next = nullptr;
         found = true;
         break;
      }
   }
   if (gCallbackLock != nullptr) {
      MXUser_ReleaseRecLock(gCallbackLock);
   }
   if (!found) {
      Warning("HALRemoveCallbacks: Attempted to remvoe a callback that wasn't set.\n");
   }
}

void HAL_Rescan(void)
{
   HalGuard guard;
   // The reference makes the null reach the array slot; a plain pointer would leave gLists
   // pointing at freed records. No remove callback runs for the records dropped here.
   for (HostDevice *&list : gLists) {
      HostDevice_FreeList(list);
      list = nullptr;
   }
   // Devices found again pass through HALAddDevice, so the registered add callbacks hear of them
   // anew.
   if (gClassifyAll != nullptr) {
      gClassifyAll();
   }
}

// Duplicates the texts it is given; the caller owns the result until it passes it to HALAddDevice.
// Null means that no slot could be derived from the path.
HostDevicePciInfo *HALNewPciDevice(const char *udi, const char *sysfsPath,
                                   const char *vendorName, uint8_t deviceClass,
                                   uint16_t productId, uint16_t vendorId,
                                   uint16_t subsysProductId, uint16_t subsysVendorId)
{
   static const char kFn[] = "HALNewPciDevice";
   if (sysfsPath == nullptr || sysfsPath[0] == '\0') {
      Log("%s: No sysfs path available for %s\n", kFn, udi);
      return nullptr;
   }
   std::string path = sysfsPath;
   // A trailing slash would leave the last component empty.
   // "/sys/devices/pci0000:00/0000:00:1f.2/" yields the component "0000:00:1f.2" and the slot
   // "00:1f.2".
   while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
   }
   size_t slash = path.rfind('/');
   std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
   size_t colon = last.find(':');
   if (colon == std::string::npos) {
      Log("%s: Cannot convert sysfs path %s to PCI slot information for %s\n", kFn, sysfsPath,
          udi);
      return nullptr;
   }
   HostDevicePciInfo *pci = static_cast<HostDevicePciInfo *>(Util_SafeCalloc(1, sizeof *pci));
   pci->slot = Util_SafeStrdup(last.substr(colon + 1).c_str());
   pci->vendorName = Util_SafeStrdup(vendorName != nullptr ? vendorName : "Unknown");
   pci->deviceClass = deviceClass;
   pci->productId = productId;
   pci->vendorId = vendorId;
   pci->subsysProductId = subsysProductId;
   pci->subsysVendorId = subsysVendorId;
   return pci;
}

// Files a device at the head of its type's list and announces it. It takes ownership of pci, which
// is stored with the record, or freed when the device is a repeat or lacks a name or path.
void HALAddDevice(int type, const char *name, const char *path, const char *udi, uint8_t scsi,
                  HostDevicePciInfo *pci)
{
   MXUser_AcquireRecLock(HalLock());
   HostDevice **list = ListOf(type);
   // The first record for a UDI stays and a repeat is dropped without a callback. Only this type's
   // list is searched, and a null UDI never counts as a repeat.
   for (HostDevice *d = *list; d != nullptr; d = d->next) {
      if (d->udi != nullptr && udi != nullptr && strcasecmp(d->udi, udi) == 0) {
         MXUser_ReleaseRecLock(HalLock());
         FreePci(pci);
         return;
      }
   }
   if (name == nullptr || path == nullptr || name[0] == '\0' || path[0] == '\0') {
      MXUser_ReleaseRecLock(HalLock());
      Log("%s: No device information for device %s were found.\n", "HALAddDevice",
          udi != nullptr ? udi : "");
      FreePci(pci);
      return;
   }
   *list = HostDevice_New(name, path, *list);
   (*list)->udi = Util_SafeStrdup(udi);
   (*list)->scsi = scsi;
   (*list)->pci = pci;
   HostDevice copy = **list;   /* the texts stay owned by the list */
   copy.next = nullptr;
   // Once Announce has released the lock, another thread may remove and free the listed record, so
   // the callbacks are fed from this private copy.
   HostDevice *one = HostDevice_CopyList(&copy);
   Announce(type, one, true);   /* releases "hdiHALLock" */
   HostDevice_FreeList(one);
}

// Takes out the first record with this UDI and stops there; an unknown or null UDI changes
// nothing.
void HALRemoveDevice(const char *udi)
{
   MXUser_AcquireRecLock(HalLock());
   for (int type : kRemoveOrder) {
      for (HostDevice **at = ListOf(type); *at != nullptr; at = &(*at)->next) {
         HostDevice *d = *at;
         if (d->udi == nullptr || udi == nullptr || strcasecmp(d->udi, udi) != 0) {
            continue;
         }
         *at = d->next;
         // The record is off the list before the lock is released, so it is this call's alone: it
         // needs no private copy and is freed after the callbacks return.
         d->next = nullptr;
         Announce(type, d, false);   /* releases "hdiHALLock" */
         HostDevice_FreeList(d);
         return;
      }
   }
   // Reached only without a match; otherwise Announce has done the release.
   MXUser_ReleaseRecLock(HalLock());
}

// Makes the layer count as started without loading a library, with the caller's function as the
// type test. gClassifyAll is left as it was.
void HALTestStart(bool (*hasType)(int type))
{
   HalGuard guard;
   gHasType = hasType;
   gInUse = true;
}

// Frees the device records but merely forgets the callback records and the callback lock, which
// belong to their clients. The library handles, context and connection are not touched.
void HALTestReset(void)
{
   HalGuard guard;
   for (HostDevice *&list : gLists) {
      HostDevice_FreeList(list);
      list = nullptr;
   }
   gCallbacks = nullptr;
   gCallbackLock = nullptr;
   gInUse = false;
   gHasType = nullptr;
   gClassifyAll = nullptr;
}

}  // extern "C"
