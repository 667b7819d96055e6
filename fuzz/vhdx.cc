/*
 * Fuzzes the VHDX reader: file identifier, the two headers, the log
 * position, the region tables, the metadata (sizes, parent locator) and the
 * block table, opened read-only through the disk library and read to the
 * end.
 */
#include "imageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   return FuzzImageFile("norvane-fuzz-vhdx", "image.vhdx", data, size);
}
