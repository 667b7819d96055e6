/*
 * Fuzzes the Virtual Hard Disk reader: fixed, dynamic and differencing
 * images (footer, dynamic header, block table, parent locators) opened
 * read-only through the disk library and read to their end.
 */
#include "imageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   return FuzzImageFile("norvane-fuzz-vpc", "image.vhd", data, size);
}
