/*
 * Typed access to a member of a generated record, or of a protobuf-c
 * message, at a byte offset taken from its layout or descriptor: the codec
 * and the online library's tree copy both walk records this way (C++ only,
 * internal to the libraries).
 */
#ifndef ZESTROTRANSPORT_ZESTRORECORDAT_H
#define ZESTROTRANSPORT_ZESTRORECORDAT_H

#include <stddef.h>

namespace zestrocodec {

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

}  // namespace zestrocodec

#endif  // ZESTROTRANSPORT_ZESTRORECORDAT_H
