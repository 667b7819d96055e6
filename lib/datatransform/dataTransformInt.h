/*
 * What the data-transform sources share: a buffer wiped before it is freed,
 * little-endian fields and the stage frame (each stage is a struct that
 * starts with the DataTransform head).
 */
#ifndef DATATRANSFORM_DATATRANSFORMINT_H
#define DATATRANSFORM_DATATRANSFORMINT_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "crypto/crypto.h"
#include "datatransform/dataTransform.h"

namespace datatransform {

/* A zero-filled heap buffer that is wiped when it goes (errno kept). */
class SecretBuffer {
public:
   SecretBuffer() = default;
   SecretBuffer(const SecretBuffer &) = delete;
   SecretBuffer &operator=(const SecretBuffer &) = delete;
   ~SecretBuffer() { Reset(); }

   bool Allocate(size_t size)
   {
      Reset();
      bytes_ = static_cast<uint8_t *>(calloc(size != 0 ? size : 1, 1));
      size_ = bytes_ != nullptr ? size : 0;
      return bytes_ != nullptr;
   }
   void Reset()
   {
      Crypto_FreeSecret(bytes_, size_);
      bytes_ = nullptr;
      size_ = 0;
   }
   uint8_t *Data() const { return bytes_; }
   size_t Size() const { return size_; }

private:
   uint8_t *bytes_ = nullptr;
   size_t size_ = 0;
};

inline void PutU32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
   }
}

inline void PutU64(uint8_t *p, uint64_t v)
{
   for (int i = 0; i < 8; i++) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
   }
}

inline uint32_t GetU32(const uint8_t *p)
{
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t GetU64(const uint8_t *p)
{
   return static_cast<uint64_t>(GetU32(p)) | static_cast<uint64_t>(GetU32(p + 4)) << 32;
}

/* Every stage type derives from the head so that a DataTransform pointer
 * is the stage's own pointer. */
template <class Stage>
Stage *StageOf(DataTransform *stage)
{
   return static_cast<Stage *>(stage);
}

/* The destroy slot of a stage allocated with new. */
template <class Stage>
void DeleteStage(DataTransform *stage)
{
   delete StageOf<Stage>(stage);
}

/*
 * After a failure a stage refuses every further call (its Refuse member
 * appends the message), so that a caller that goes on after a failed call cannot
 * make a damaged stream look complete.  Stage has a member "failed".
 */
template <class Stage, bool (*Once)(DataTransform *, int, const void *, size_t, MsgList **)>
bool LatchedWrite(DataTransform *stage, int final, const void *bytes, size_t length,
                  MsgList **messages)
{
   Stage *s = StageOf<Stage>(stage);
   if (s->failed) {
      s->Refuse(messages);
      return false;
   }
   s->failed = !Once(stage, final, bytes, length, messages);
   return !s->failed;
}

template <class Stage, bool (*Once)(DataTransform *, void *, size_t, size_t *, MsgList **)>
bool LatchedRead(DataTransform *stage, void *destination, size_t size, size_t *count,
                 MsgList **messages)
{
   Stage *s = StageOf<Stage>(stage);
   *count = 0;
   if (s->failed) {
      s->Refuse(messages);
      return false;
   }
   s->failed = !Once(stage, destination, size, count, messages);
   return !s->failed;
}

/* A chunk of the stream read ahead by the cipher readers. */
struct Chunk {
   SecretBuffer buffer;
   size_t length = 0;
   bool ended = false;   /* the next stage reported the end while filling */
};

/* Fills the chunk from next until it is full or next has ended. */
bool FillChunk(Chunk &chunk, DataTransform *next, MsgList **messages);

}  // namespace datatransform

#endif
