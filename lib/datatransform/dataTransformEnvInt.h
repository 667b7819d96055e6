/*
 * Attribute look-ups shared by the envelope key code and the re-keying.
 */
#ifndef DATATRANSFORM_DATATRANSFORMENVINT_H
#define DATATRANSFORM_DATATRANSFORMENVINT_H

#include <stddef.h>
#include <stdint.h>

#include "datatransform/dataTransformAttrs.h"

namespace datatransform {

/* A type 11 value, or NULL when absent or of another type. */
const char *GetString(const DataTransformAttrs *set, const char *name);
/* A type 12 value (data NULL for an empty one); FALSE when absent. */
bool GetBytes(const DataTransformAttrs *set, const char *name, const uint8_t **data,
              size_t *size);
bool Has(const DataTransformAttrs *set, const char *name);
/* Equal non-empty digests, compared in constant time. */
bool SameHash(const uint8_t *a, size_t aLength, const uint8_t *b, size_t bLength);

}  // namespace datatransform

#endif
