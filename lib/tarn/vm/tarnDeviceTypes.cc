/*
 * The static model of a VM's devices (tarnDevice.h): the type records,
 * the "is a" relation, controller capacities, unique ids and device names.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "tarn/vm/tarnDevice.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "hwversion/hwversion.h"

namespace {

// Answers questions about device types from three constant tables and keeps no state of its own.
// kTypes serves the type lookup and the parent walk, kIds gives the id range for a controller and
// device type, and kNames is read in both directions between device names and unique ids. The
// tables overlap and have to agree: base 2000 for type 50 on SCSI stands in kIds and again in
// kNames. The two name functions undo each other only while the id ranges in kNames stay disjoint.
const CastwellDeviceTypeInfo kTypes[] = {
   /* type, parent, needs controller, write, table, backing, removable, replaceable, class */
   {20, -1, 0, 1, castwellDevice20Properties, 0, 0, 0, "scsiCtlr"},
   {21, -1, 0, 1, nullptr, 0, 0, 0, ""},
   {22, -1, 0, 1, castwellDevice22Properties, 0, 0, 0, "usbCtlr"},
   {23, -1, 0, 1, castwellDevice23Properties, 0, 0, 0, "xhciCtlr"},
   {24, -1, 0, 1, castwellDevice24Properties, 0, 0, 0, "sataCtlr"},
   {50, -1, 1, 1, castwellDevice50Properties, 1, 0, 0, ""},
   {51, -1, 1, 1, castwellDevice51Properties, 1, 1, 1, ""},
   {52, -1, 0, 1, castwellDevice52Properties, 1, 1, 1, "floppy"},
   {53, -1, 1, 1, castwellDevice53Properties, 1, 1, 1, "scsiDev"},
   {54, -1, 0, 1, castwellDevice54Properties, 1, 1, 1, "nic"},
   {55, -1, 0, 1, castwellDevice55Properties, 1, 1, 1, "serial"},
   {56, -1, 0, 1, castwellDevice56Properties, 1, 1, 1, "parallel"},
   {57, -1, 0, 1, castwellDevice57Properties, 0, 0, 0, ""},
   {58, 57, 0, 1, castwellDevice57Properties, 1, 1, 1, "audio"},
   {59, 57, 0, 1, castwellDevice57Properties, 1, 1, 1, "audio"},
   {61, -1, 0, 1, castwellDevice61Properties, 0, 0, 0, "quil"},
   {62, -1, 0, 1, castwellDevice62Properties, 1, 1, 1, "pciPassthru"},
   {63, -1, 0, 1, castwellDevice63Properties, 0, 0, 0, "kestil"},
   {64, 57, 0, 1, castwellDevice57Properties, 1, 1, 1, "audio"},
};

/* Unique-id rows: controller type, device type, base, units a bus, slot path
 * (NULL: the id has no slot). */
struct IdRow {
   int32_t ctlrType;
   int32_t deviceType;
   int32_t base;
   int32_t units;
   const char *slotPath;
};

// Controller type and device type together are the key, and no pair appears twice. Several device
// types may share one base: 50, 51 and 53 on SCSI all start at 2000, so an id in that range does
// not tell which of them it belongs to.
const IdRow kIds[] = {
   {TARN_CTLR_TYPE_SCSI, 50, 2000, 16, "../../ix"},
   {TARN_CTLR_TYPE_SCSI, 51, 2000, 16, "../../ix"},
   {TARN_CTLR_TYPE_SCSI, 53, 2000, 16, "../../ix"},
   {TARN_CTLR_TYPE_IDE, 50, 3000, 2, "../../ix"},
   {TARN_CTLR_TYPE_IDE, 51, 3000, 2, "../../ix"},
   {TARN_CTLR_TYPE_SATA, 50, 16000, 30, "../../ix"},
   {TARN_CTLR_TYPE_SATA, 51, 16000, 30, "../../ix"},
   {TARN_CTLR_TYPE_NVME, 50, 18000, 0, "../../ix"},   /* units: see NvmeUnits */
   {TARN_CTLR_TYPE_FLOPPY, 52, 8000, 2, "ix"},
   {TARN_CTLR_TYPE_NONE, 20, 1000, 50, "ix"},
   {TARN_CTLR_TYPE_NONE, 21, 6000, 50, "ix"},
   {TARN_CTLR_TYPE_NONE, 24, 15000, 50, "ix"},
   {TARN_CTLR_TYPE_NONE, 25, 17000, 50, "ix"},
   {TARN_CTLR_TYPE_NONE, 54, 4000, 50, "ix"},
   {TARN_CTLR_TYPE_NONE, 55, 9000, 50, "ix"},
   {TARN_CTLR_TYPE_NONE, 56, 10000, 50, "ix"},
   {TARN_CTLR_TYPE_NONE, 62, 13000, 50, "ix"},
   {TARN_CTLR_TYPE_NONE, 22, 7000, 50, nullptr},
   {TARN_CTLR_TYPE_NONE, 23, 14000, 50, nullptr},
   {TARN_CTLR_TYPE_NONE, 58, 5000, 50, nullptr},
   {TARN_CTLR_TYPE_NONE, 59, 5000, 50, nullptr},
   {TARN_CTLR_TYPE_NONE, 64, 5000, 50, nullptr},
   {TARN_CTLR_TYPE_NONE, 61, 11000, 50, nullptr},
   {TARN_CTLR_TYPE_NONE, 63, 12000, 50, nullptr},
};

/* Hardware version 21 is asked, whatever the VM's own. */
int32_t NvmeUnits()
{
   // The result replaces the 0 in the NVMe row of kIds, so that 0 does not reach a caller of
   // CastwellDeviceUniqueIdBase.
   return HWVersion_OptionSupported(21, "nvme.support64Namespaces") ? 64 : 15;
}

/* Device-name rows; -1 marks an absent id. */
struct NameRow {
   // A row fills either the single pair or the controller triple; the device triple is an addition
   // to the latter. ctlrCount limits the bus number of the attached devices as well as that of the
   // controllers.
   const char *name;
   int32_t singleId, singleType;
   int32_t ctlrId, ctlrType, ctlrCount;
   int32_t devId, devType, devUnits;
};

const NameRow kNames[] = {
   {"scsi", -1, -1, 1000, 20, 4, 2000, 50, 16},
   {"ide", -1, -1, 6000, 21, 2, 3000, 50, 2},
   {"ethernet", -1, -1, 4000, 54, 10, -1, -1, 0},
   {"pcipassthru", -1, -1, 13000, 62, 50, -1, -1, 0},
   {"floppy", -1, -1, 8000, 52, 2, -1, -1, 0},
   {"serial", -1, -1, 9000, 55, 32, -1, -1, 0},
   {"parallel", -1, -1, 10000, 56, 3, -1, -1, 0},
   {"kestil0", 12000, 63, -1, -1, 0, -1, -1, 0},
   {"sound", 5000, 57, -1, -1, 0, -1, -1, 0},
   {"usb_xhci", 14000, 23, -1, -1, 0, -1, -1, 0},
   {"usb", 7000, 22, -1, -1, 0, -1, -1, 0},
   {"quil", 11000, 61, -1, -1, 0, -1, -1, 0},
   {"sata", -1, -1, 15000, 24, 4, 16000, 50, 30},
};

/* A decimal number at *p (digits only, no sign), advancing *p. */
bool Number(const char **p, long *out)
{
   // strtol would also take leading blanks and a sign, so the first character is tested here to
   // keep names such as "scsi-1" out.
   if (**p < '0' || **p > '9') {
      return false;
   }
   char *end = nullptr;
   *out = strtol(*p, &end, 10);
   // The cap keeps the later casts to int32_t in range, also when strtol overflows to LONG_MAX.
   // 100000 lies above every count and unit limit in kNames, so a capped number still fails the
   // range checks.
   if (*out > 100000) {
      *out = 100000;
   }
   *p = end;
   return true;
}

void Put(int32_t *out, int32_t value)
{
   // Lets callers of the mapping functions pass null for a result they do not want.
   if (out != nullptr) {
      *out = value;
   }
}

}  // namespace

extern "C" {

const CastwellDeviceTypeInfo *TQXIDeviceLookupType(int32_t deviceType)
{
   for (const CastwellDeviceTypeInfo &t : kTypes) {
      if (t.type == deviceType) {
         return &t;
      }
   }
   return nullptr;
}

// The relation is reflexive and runs from child to parent: 58 is a 57, but 57 is not a 58.
bool TQXIDeviceTypeIsA(int32_t deviceType, int32_t otherType)
{
   // The depth limit ends the walk even if parent links formed a loop. A deviceType of -1 never
   // enters the loop, so -1 is not even itself.
   for (int depth = 0; depth < 8 && deviceType != -1; depth++) {
      // Compared before the lookup, so a type that has no row still counts as itself.
      if (deviceType == otherType) {
         return true;
      }
      const CastwellDeviceTypeInfo *t = TQXIDeviceLookupType(deviceType);
      if (t == nullptr) {
         return false;
      }
      deviceType = t->parentType;
   }
   return false;
}

int32_t CastwellControllerSlotCount(int32_t ctlrType)
{
   switch (ctlrType) {
   case TARN_CTLR_TYPE_SCSI:
      return 16;
   case TARN_CTLR_TYPE_IDE:
   case TARN_CTLR_TYPE_FLOPPY:
      return 2;
   case TARN_CTLR_TYPE_SATA:
      return 30;
   default:
      return 50;
   }
}

int32_t CastwellControllerDeviceLimit(int32_t ctlrType)
{
   // SCSI has 16 slot numbers but takes 15 devices, since the adapter itself occupies one id on
   // the bus. Use the slot count to range-check a slot and this limit to count devices.
   return ctlrType == TARN_CTLR_TYPE_SCSI ? 15 : CastwellControllerSlotCount(ctlrType);
}

TarnError CastwellDeviceUniqueIdBase(int32_t ctlrType, int32_t deviceType, int32_t *base,
                                     int32_t *units, const char **slotPath)
{
   for (const IdRow &r : kIds) {
      // A pair without a row, such as type 50 with TARN_CTLR_TYPE_NONE, ends in TARN_E_INVALID_ARG
      // with the outputs untouched. On a match base and units must be valid pointers; only
      // slotPath may be null.
      if (r.ctlrType == ctlrType && r.deviceType == deviceType) {
         *base = r.base;
         *units = r.ctlrType == TARN_CTLR_TYPE_NVME ? NvmeUnits() : r.units;
         if (slotPath != nullptr) {
            *slotPath = r.slotPath;
         }
         return TARN_OK;
      }
   }
   return TARN_E_INVALID_ARG;
}

TarnError TarnDevice_MapNameToUniqueId(const char *name, int32_t *deviceType, int32_t *uniqueId)
{
   if (name == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   for (const NameRow &r : kNames) {
      size_t n = strlen(r.name);
      // Only the prefix is compared, without regard to case; what follows it decides whether the
      // row really fits.
      if (strncasecmp(name, r.name, n) != 0) {
         continue;
      }
      const char *p = name + n;
      long bus = 0, unit = 0;
      if (*p == '\0') {
         // A bare name is complete only for single devices: "usb" gives 7000, while "scsi" lacks
         // its bus number and is refused.
         if (r.singleId < 0) {
            return TARN_E_INVALID_ARG;
         }
         Put(deviceType, r.singleType);
         Put(uniqueId, r.singleId);
         return TARN_OK;
      }
      if (!Number(&p, &bus)) {
         continue;
      }
      if (*p == ':' && p[1] != '\0') {
         const char *q = p + 1;
         if (!Number(&q, &unit) || *q != '\0') {
            continue;
         }
         // Runs before the id is computed, so the sum cannot leave the row's range. "ethernet0:1"
         // fails here because that row has no device ids.
         if (r.devId < 0 || unit >= r.devUnits || bus >= r.ctlrCount) {
            return TARN_E_INVALID_ARG;
         }
         Put(deviceType, r.devType);
         // For "sata1:3" this is 16000 + 1 * 30 + 3 = 16033.
         Put(uniqueId, r.devId + (int32_t)bus * r.devUnits + (int32_t)unit);
         return TARN_OK;
      }
      // A trailing colon without a unit is accepted as the controller, so "scsi0:" and "scsi0"
      // both give 1000. Other trailing text, as in "scsi0x", matches nothing and the search goes
      // on.
      if (*p == '\0' || (*p == ':' && p[1] == '\0')) {
         if (r.ctlrId < 0 || bus >= r.ctlrCount) {
            return TARN_E_INVALID_ARG;
         }
         Put(deviceType, r.ctlrType);
         Put(uniqueId, r.ctlrId + (int32_t)bus);
         return TARN_OK;
      }
   }
   return TARN_E_DEVICE_TYPE_INVALID;
}

TarnError TarnDevice_MapUniqueIdToName(int32_t uniqueId, int32_t *deviceType, char *buffer,
                                       size_t bufferSize)
{
   if (uniqueId < 0) {
      return TARN_E_DEVICE_TYPE_INVALID;
   }
   char name[64];
   bool found = false;
   for (const NameRow &r : kNames) {
      if (r.ctlrId >= 0 && uniqueId >= r.ctlrId && uniqueId < r.ctlrId + r.ctlrCount) {
         snprintf(name, sizeof name, "%s%u", r.name, (unsigned)(uniqueId - r.ctlrId));
         Put(deviceType, r.ctlrType);
         found = true;
      } else if (r.devId >= 0 && uniqueId >= r.devId &&
                 uniqueId < r.devId + r.devUnits * r.ctlrCount) {
         // Reverses the sum made from a name: id 2017 has offset 17, which is bus 17 / 16 = 1 and
         // unit 17 % 16 = 1, hence "scsi1:1".
         int32_t offset = uniqueId - r.devId;
         snprintf(name, sizeof name, "%s%u:%u", r.name, (unsigned)(offset / r.devUnits),
                  (unsigned)(offset % r.devUnits));
         Put(deviceType, r.devType);
         found = true;
      } else if (r.singleId >= 0 && uniqueId == r.singleId) {
         snprintf(name, sizeof name, "%s", r.name);
         Put(deviceType, r.singleType);
         found = true;
      }
      if (found) {
         break;
      }
   }
   if (!found) {
      return TARN_E_DEVICE_TYPE_INVALID;
   }
   // A null buffer asks for the device type alone. With a buffer that is too small the type has
   // already been stored when the error is returned.
   if (buffer != nullptr) {
      if (strlen(name) + 1 > bufferSize) {
         return TARN_E_BUFFER_TOOSMALL;
      }
      memcpy(buffer, name, strlen(name) + 1);
   }
   return TARN_OK;
}

}  // extern "C"
