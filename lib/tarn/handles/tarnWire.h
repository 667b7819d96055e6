/*
 * Reading the fixed-offset fields of a message from a VM process: the
 * fields are little-endian, as the host is.
 */
#ifndef CASTWELL_CASTWELLWIRE_H
#define CASTWELL_CASTWELLWIRE_H

#include <stdint.h>
#include <string.h>

static inline uint32_t CastwellLe32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

static inline uint64_t CastwellLe64(const uint8_t *p)
{
   uint64_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

#endif
