/*
 * Inside the device-name module: the parse and walk with the USB
 * mass-storage naming given explicitly.  The public functions pass the
 * built-in feature switch; tests pass both answers.
 */
#ifndef DEVICENAME_DEVICENAMEINT_H
#define DEVICENAME_DEVICENAMEINT_H

#include "deviceName/deviceName.h"

#ifdef __cplusplus
extern "C" {
#endif

bool DeviceNameParseAdapterEx(const char *name, bool usbMassStorage, DeviceNameAdapter *out);
bool DeviceNameParseEx(const char *name, bool usbMassStorage, DeviceNameDevice *out);
void DeviceNameForEachPresentEx(ConfigOps *ops, uint32_t filter, bool usbMassStorage,
                                DeviceNameCallback callback, void *clientData);

#ifdef __cplusplus
}
#endif

#endif
