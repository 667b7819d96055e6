/*
 * Display names of USB devices: the vendor from the vendor table or from
 * the device's own vendor string, the product string, or a class name when
 * the device offers no product string.  Every text is localisable.
 */
#include "usbmisc/usbString.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include <string>

#include "msg/msg.h"
#include "usbmisc/usbmiscInt.h"

namespace {

struct ClassName {
   uint32_t family;
   const char *text;
};

/* In order of precedence. */
const ClassName kClassNames[] = {
   {USB_FAMILY_VIDEO, "@&!*@*@(msg.usb.videoDeviceName)Video Device"},
   {USB_FAMILY_AUDIO, "@&!*@*@(msg.usb.audioDeviceName)Audio Device"},
   {USB_FAMILY_PRINTER, "@&!*@*@(msg.usb.printerDeviceName)Printer"},
   {USB_FAMILY_COMM, "@&!*@*@(msg.usb.commDeviceName)Modem"},
   {USB_FAMILY_STORAGE, "@&!*@*@(msg.usb.storageDeviceName)Removable Disk"},
   {USB_FAMILY_BLUETOOTH, "@&!*@*@(msg.usb.bluetoothDeviceName)Bluetooth Adapter"},
   {USB_FAMILY_WIRELESS, "@&!*@*@(msg.usb.wirelessDeviceName)Wireless Adapter"},
   {USB_FAMILY_HID, "@&!*@*@(msg.usb.hidDeviceName)Input Device"},
   {USB_FAMILY_SMART_CARD, "@&!*@*@(msg.usb.smartCardDeviceName)Card Reader"},
};

std::string Trimmed(const char *text)
{
   if (text == nullptr) {
      return "";
   }
   std::string s(text);
   size_t start = s.find_first_not_of(" \t\r\n");
   if (start == std::string::npos) {
      return "";
   }
   size_t end = s.find_last_not_of(" \t\r\n");
   return s.substr(start, end - start + 1);
}

std::string Localised(char *text)
{
   std::string out = text != nullptr ? text : "";
   free(text);
   return out;
}

}  // namespace

extern "C" {

const char *Usb_GetVendorName(uint16_t vendorId)
{
   size_t count;
   const UsbVendorRow *rows = UsbVendorTable(&count);
   for (size_t i = 0; i < count; i++) {
      if (rows[i].id == vendorId) {
         return rows[i].name;
      }
   }
   return nullptr;
}

void Usb_GetDeviceName(uint64_t ids, uint32_t family, const char *vendorText,
                       const char *productText, char *buffer, size_t size)
{
   if (buffer == nullptr || size == 0) {
      return;
   }
   const char *known = Usb_GetVendorName(static_cast<uint16_t>(USB_IDS_VID(ids)));
   std::string vendor = known != nullptr && *known != '\0' ? known : Trimmed(vendorText);
   std::string product = Trimmed(productText);
   std::string name;

   if (!product.empty()) {
      size_t n = std::min<size_t>(5, std::min(vendor.size(), product.size()));
      if (strncasecmp(vendor.c_str(), product.c_str(), n) == 0 || vendor.empty()) {
         name = product;
      } else {
         name = Localised(Msg_Format("@&!*@*@(msg.usb.vendorAndProductName)%1$s %2$s",
                                     vendor.c_str(), product.c_str()));
      }
   } else {
      const char *classText = nullptr;
      for (const ClassName &c : kClassNames) {
         if (family & c.family) {
            classText = c.text;
            break;
         }
      }
      if (vendor.empty() && classText == nullptr) {
         name = Localised(Msg_Format("@&!*@*@(msg.usb.anonymousDevice)USB Device %04x:%04x",
                                     USB_IDS_VID(ids), USB_IDS_PID(ids)));
      } else {
         std::string what = Localised(
            MsgLocalizeIdString(classText != nullptr ? classText
                                               : "@&!*@*@(msg.usb.genericName)USB Device"));
         name = vendor.empty() ? what
                               : Localised(Msg_Format(
                                    "@&!*@*@(msg.usb.vendorAndProductName)%1$s %2$s",
                                    vendor.c_str(), what.c_str()));
      }
   }
   size_t n = std::min(name.size(), size - 1);
   while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xc0) == 0x80) {
      n--;   // never cut a character in two
   }
   memcpy(buffer, name.data(), n);
   buffer[n] = '\0';
}

}  // extern "C"
