/* The built-in default image, a zlib stream generated from nvramDefault.txt. */
#ifndef NVRAM_NVRAMINT_H
#define NVRAM_NVRAMINT_H

#include <stddef.h>
#include <stdint.h>

extern "C" {
extern const uint8_t nvramDefaultImage[];
extern const size_t nvramDefaultImageSize;
}

#endif
