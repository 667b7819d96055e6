/*
 * Typed access to a member of a generated record, or of a protobuf-c
 * message, at a byte offset taken from its layout or descriptor: the field
 * reply unpacker and the tree copy both walk records this way.
 */
#ifndef ZESTROONLINE_ZESTROONLINERECORDAT_H
#define ZESTROONLINE_ZESTROONLINERECORDAT_H

#include <stddef.h>

namespace zestroonline {

template <typename T>
T &At(void *base, size_t offset)
{
   return *reinterpret_cast<T *>(static_cast<char *>(base) + offset);
}

template <typename T>
const T &At(const void *base, size_t offset)
{
   return *reinterpret_cast<const T *>(static_cast<const char *>(base) + offset);
}

}  // namespace zestroonline

#endif  // ZESTROONLINE_ZESTROONLINERECORDAT_H
