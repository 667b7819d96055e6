/*
 * USB device ids: the key:value text that names a USB device a VM may be
 * connected to (or the short form vid:pid), in the five versions of that
 * text; filters over such ids, quirk lists and the display name of a device.
 *
 * Invariants: a UsbDeviceInfo owns its strings (free them with
 * UsbDeviceInfo_Clear/Free); a record that failed to parse is cleared; every
 * text returned as "new" is the caller's to free().
 */
#ifndef USBMISC_USBSTRING_H
#define USBMISC_USBSTRING_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ids: product id in bits 0-15, vendor id in 16-31, virtual-device info in 32-59. */
#define USB_IDS_PID(ids)  ((uint32_t)((ids) & 0xffff))
#define USB_IDS_VID(ids)  ((uint32_t)(((ids) >> 16) & 0xffff))
#define USB_IDS_INFO(ids) ((uint32_t)(((ids) >> 32) & 0xfffffff))
#define USB_IDS_MAKE(vid, pid, info) \
   ((((uint64_t)(info) & 0xfffffff) << 32) | (((uint64_t)(vid) & 0xffff) << 16) | \
    ((uint64_t)(pid) & 0xffff))

/* Port path: low byte the level count (0 none, 1-7), byte k the port of level k. */
#define USB_PATH_INVALID   255
#define USB_PATH_MAX_LEVELS 7

#define USB_FLAG_AUTOCLEAN    0x1
#define USB_FLAG_DISCONNECTED 0x8

#define USB_SPEED_LOW      0x1
#define USB_SPEED_FULL     0x2
#define USB_SPEED_HIGH     0x4
#define USB_SPEED_SUPER    0x8
#define USB_SPEED_SUPERPLUS 0x10
#define USB_SPEED_SUPER2X2 0x20
#define USB_SPEED_UNKNOWN  0x80000000u

#define USB_FAMILY_AUDIO        0x8
#define USB_FAMILY_COMM         0x10
#define USB_FAMILY_HID          0x20
#define USB_FAMILY_PRINTER      0x200
#define USB_FAMILY_STORAGE      0x400
#define USB_FAMILY_HUB          0x800
#define USB_FAMILY_SMART_CARD   0x1000
#define USB_FAMILY_VIDEO        0x4000
#define USB_FAMILY_WIRELESS     0x8000
#define USB_FAMILY_BLUETOOTH    0x10000
#define USB_FAMILY_STORAGE_BULK 0x100000

#define USB_DEVICE_TYPE_VIRTUAL_SMARTCARD 0x8
#define USB_DEVICE_TYPE_VIRTUAL_HUB       0x10
#define USB_DEVICE_TYPE_VIRTUAL_HID       0x20
#define USB_DEVICE_TYPE_VIRTUAL_STORAGE   0x40
#define USB_DEVICE_TYPE_VIRTUAL_BLUETOOTH 0x80
#define USB_DEVICE_TYPE_VIRTUAL_AUDIO     0x100
#define USB_DEVICE_TYPE_VIRTUAL_VIDEO     0x200
#define USB_DEVICE_TYPE_VIRTUAL_RNG       0x400
#define USB_DEVICE_TYPE_VIRTUAL_MASK      0x7f8

#define USB_LOCATION_REMOTE_HOST   0x1
#define USB_LOCATION_REMOTE_CLIENT 0x2

#define USB_QUIRK_USER_DEFINED 0x1
#define USB_QUIRK_ALLOW        0x2

#define USB_HOST_ID_MAX 47

typedef struct UsbDeviceInfo {
   char *name;
   uint32_t speed;
   uint32_t family;
   uint64_t ids;
   uint64_t path;
   uint32_t flags;
   uint32_t deviceType;
   uint32_t deviceLocation;
   uint32_t version;          /* of the id text, 1-5 */
   char *host;
   char *hostId;              /* at most USB_HOST_ID_MAX characters */
   char *serialNum;
   char *virtPath;
   char *instanceId;
   uint32_t quirks;
   uint16_t arbRuntimeKey;
   char *ownerDisplay;
   char *ownerTarget;
   char *foreign;             /* properties kept verbatim to be written back */
} UsbDeviceInfo;

bool UsbString_Parse(const char *text, UsbDeviceInfo *info);
uint32_t UsbString_GetVersion(const char *text);
char *UsbString_Format(const UsbDeviceInfo *info, uint32_t version);
char *UsbString_FormatOwn(const UsbDeviceInfo *info);
char *UsbString_FormatShort(const UsbDeviceInfo *info);
char *UsbString_FormatFilter(const UsbDeviceInfo *info);
size_t UsbString_FormatPath(uint64_t path, char *buffer, size_t size);
uint64_t UsbString_ParsePath(const char *text);
bool UsbString_ParseQuirks(const char *text, uint16_t *vid, uint16_t *pid, uint32_t *set,
                           uint32_t *cleared);
char *UsbString_QuirksToString(uint32_t quirks);

bool UsbDeviceFilter_Match(const UsbDeviceInfo *filter, const UsbDeviceInfo *device);
bool UsbDeviceInfo_Equal(const UsbDeviceInfo *a, const UsbDeviceInfo *b);
bool UsbDeviceInfo_IsVirtual(const UsbDeviceInfo *info);
bool UsbDeviceInfo_HasNoIdentity(const UsbDeviceInfo *info);
void UsbDeviceInfo_Copy(const UsbDeviceInfo *src, UsbDeviceInfo *dst);
void UsbDeviceInfo_Move(UsbDeviceInfo *src, UsbDeviceInfo *dst);
UsbDeviceInfo *UsbDeviceInfo_Clone(const UsbDeviceInfo *src);
void UsbDeviceInfo_Assign(UsbDeviceInfo *dst, const UsbDeviceInfo *src);
void UsbDeviceInfo_Clear(UsbDeviceInfo *info);
void UsbDeviceInfo_Free(UsbDeviceInfo *info);

const char *Usb_GetVendorName(uint16_t vendorId);
void Usb_GetDeviceName(uint64_t ids, uint32_t family, const char *vendorText,
                       const char *productText, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
