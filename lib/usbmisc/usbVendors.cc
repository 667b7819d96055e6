/*
 * The USB vendor table: vendor ids and names from the public USB vendor
 * list, kept in the order of the names and searched linearly.  The last row
 * has an empty name and answers as "no name".
 */
#include "usbmisc/usbmiscInt.h"

namespace {

const UsbVendorRow kVendors[] = {
   {0x09da, "A4Tech Co., Ltd."},
   {0x058f, "Alcor Micro Corp."},
   {0x05ac, "Apple, Inc."},
   {0x2341, "Arduino SA"},
   {0x0b95, "ASIX Electronics Corp."},
   {0x0b05, "ASUSTek Computer, Inc."},
   {0x03eb, "Atmel Corp."},
   {0x050d, "Belkin Components"},
   {0x0a5c, "Broadcom Corp."},
   {0x04f9, "Brother Industries, Ltd"},
   {0x0411, "BUFFALO INC. (formerly MelCo., Inc.)"},
   {0x0d8c, "C-Media Electronics, Inc."},
   {0x0a12, "Cambridge Silicon Radio, Ltd"},
   {0x04a9, "Canon, Inc."},
   {0x046a, "Cherry GmbH"},
   {0x04f2, "Chicony Electronics Co., Ltd"},
   {0x1b1c, "Corsair"},
   {0x413c, "Dell Computer Corp."},
   {0x0403, "Future Technology Devices International, Ltd"},
   {0x08e6, "Gemalto (was Gemplus)"},
   {0x05e3, "Genesys Logic, Inc."},
   {0x18d1, "Google Inc."},
   {0x04d9, "Holtek Semiconductor, Inc."},
   {0x12d1, "Huawei Technologies Co., Ltd."},
   {0x04b3, "IBM Corp."},
   {0x0718, "Imation Corp."},
   {0x13d3, "IMC Networks"},
   {0x8087, "Intel Corp."},
   {0x8086, "Intel Corp."},
   {0x0951, "Kingston Technology"},
   {0x13fe, "Kingston Technology Company Inc."},
   {0x17ef, "Lenovo"},
   {0x1004, "LG Electronics, Inc."},
   {0x1d6b, "Linux Foundation"},
   {0x04ca, "Lite-On Technology Corp."},
   {0x046d, "Logitech, Inc."},
   {0x0e8d, "MediaTek Inc."},
   {0x04d8, "Microchip Technology, Inc."},
   {0x0c45, "Microdia"},
   {0x045e, "Microsoft Corp."},
   {0x22b8, "Motorola PCS"},
   {0x0409, "NEC Corp."},
   {0x0525, "Netchip Technology, Inc."},
   {0x0846, "NetGear, Inc."},
   {0x057e, "Nintendo Co., Ltd"},
   {0x1915, "Nordic Semiconductor ASA"},
   {0x076b, "OmniKey AG"},
   {0x1d50, "OpenMoko, Inc."},
   {0x047f, "Plantronics, Inc."},
   {0x154b, "PNY"},
   {0x067b, "Prolific Technology, Inc."},
   {0x1a86, "QinHeng Electronics"},
   {0x0cf3, "Qualcomm Atheros Communications"},
   {0x148f, "Ralink Technology, Corp."},
   {0x1532, "Razer USA, Ltd"},
   {0x0bda, "Realtek Semiconductor Corp."},
   {0x04e8, "Samsung Electronics Co., Ltd"},
   {0x0781, "SanDisk Corp."},
   {0x0bc2, "Seagate RSS LLC"},
   {0x1366, "SEGGER"},
   {0x04b8, "Seiko Epson Corp."},
   {0x1395, "Sennheiser Communications"},
   {0x10c4, "Silicon Labs"},
   {0x090c, "Silicon Motion, Inc. - Taiwan (formerly Feiya Technology Corp.)"},
   {0x054c, "Sony Corp."},
   {0x0fce, "Sony Ericsson Mobile Communications AB"},
   {0x0483, "STMicroelectronics"},
   {0x0451, "Texas Instruments, Inc."},
   {0x0930, "Toshiba Corp."},
   {0x2357, "TP-Link"},
   {0x28de, "Valve Software"},
   {0x16c0, "Van Ooijen Technische Informatica"},
   {0x2109, "VIA Labs, Inc."},
   {0x056a, "Wacom Co., Ltd"},
   {0x1058, "Western Digital Technologies, Inc."},
   {0x2717, "Xiaomi Inc."},
   {0x1050, "Yubico.com"},
   {0x18f8, ""},
};

}  // namespace

const UsbVendorRow *UsbVendorTable(size_t *count)
{
   *count = sizeof kVendors / sizeof kVendors[0];
   return kVendors;
}
