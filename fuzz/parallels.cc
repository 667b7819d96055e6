/*
 * Fuzzes the Parallels image reader: a lone sparse or plain image, opened
 * read-only through the disk library and read to its end.
 */
#include "imageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   return FuzzImageFile("norvane-fuzz-parallels", "image.hdd", data, size);
}
