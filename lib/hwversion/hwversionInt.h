/*
 * Inside the hardware-version module: the constant option and device-class
 * tables (hwversionTable.cc) and the device scan over a class table, kept
 * apart so that tests can run the scan over a small table of their own.
 *
 * Invariants: both tables end with a row without a name; requirement lists
 * end likewise.
 */
#ifndef HWVERSION_HWVERSIONINT_H
#define HWVERSION_HWVERSIONINT_H

#include "hwversion/hwversion.h"

#include <string>
#include <vector>

struct HWVersionOption {
   const char *name;          /* compared without regard to case */
   uint32_t minVersion;
   uint32_t mask;
};

/* A model or unit type with the version and mask it needs. */
struct HWVersionRequirement {
   const char *name;
   uint32_t minVersion;
   uint32_t mask;
};

#define HWVERSION_DEVICE_PCI_SLOT 0x1u

struct HWVersionDevice {
   const char *name;          /* configuration prefix of the class */
   int alwaysPresent;         /* instances below this count as present */
   uint32_t flags;            /* HWVERSION_DEVICE_PCI_SLOT */
   int maxInstances;
   int units;                 /* per instance; 0 none, -1 none examined */
   const HWVersionRequirement *models;      /* NULL: no adapter models */
   const HWVersionRequirement *unitTypes;   /* NULL: units not checked */
   uint32_t minVersion;
};

extern const HWVersionOption hwVersionOptions[];
extern const HWVersionDevice hwVersionDevices[];

bool HWVersionMaskMatches(uint32_t rowMask, uint32_t queryMask);

/* Steps 1-5 of the unsupported-options scan over classes, with the PCI slot
 * budget given; entries are appended to out. */
void HWVersionScanDevices(Dictionary *dict, uint32_t fromVersion, uint32_t toVersion,
                          uint32_t mask, const HWVersionDevice *classes, int slotBudget,
                          std::vector<HWVersionUnsupportedOption> *out);

#endif
