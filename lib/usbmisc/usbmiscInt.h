/*
 * Internals of the USB id library shared between its modules and tests.
 */
#ifndef USBMISC_USBMISCINT_H
#define USBMISC_USBMISCINT_H

#include <stddef.h>
#include <stdint.h>

struct UsbVendorRow {
   uint16_t id;
   const char *name;
};

/* The vendor rows in table order. */
const UsbVendorRow *UsbVendorTable(size_t *count);

/* A port path with every port above 15 split into its two nibbles; the
 * invalid path when that needs more than 7 levels. */
uint64_t UsbPathToOldForm(uint64_t path);

#endif
