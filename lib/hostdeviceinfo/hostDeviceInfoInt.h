/*
 * Inside the host-device library: the HAL layer's list maintenance, which
 * its back ends call for every device they learn of or lose, and which the
 * tests call to stand for a back end.
 */
#ifndef HOSTDEVICEINFO_HOSTDEVICEINFOINT_H
#define HOSTDEVICEINFO_HOSTDEVICEINFOINT_H

#include "hostdeviceinfo/hostDeviceInfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A PCI record from a device's HAL properties; NULL (logged) when the
 * sysfs path is missing or its last component holds no ':'. */
HostDevicePciInfo *HALNewPciDevice(const char *udi, const char *sysfsPath,
                                   const char *vendorName, uint8_t deviceClass,
                                   uint16_t productId, uint16_t vendorId,
                                   uint16_t subsysProductId, uint16_t subsysVendorId);
/* Adds a device to the type's list (once per UDI, compared ignoring case)
 * and announces it to every callback record; takes pci. */
void HALAddDevice(int type, const char *name, const char *path, const char *udi,
                  uint8_t scsi, HostDevicePciInfo *pci);
/* Removes the device of the UDI from the first list that holds it and
 * announces it; nothing when no list does. */
void HALRemoveDevice(const char *udi);
/* Forgets every list and callback record and the back end (for tests). */
void HALTestReset(void);
/* Marks a back end serving the types hasType accepts as running, without
 * loading anything (for tests). */
void HALTestStart(bool (*hasType)(int type));

#ifdef __cplusplus
}
#endif

#endif
