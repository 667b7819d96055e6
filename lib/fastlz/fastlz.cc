/*
 * FastLZ compressor and expander.  The compressor is greedy: a hash of the
 * next three bytes finds the last position that started with them, and a
 * match within the level's reach is taken and extended as far as it goes.
 */
#include "fastlz/fastlz.h"

#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

const size_t kMinMatch = 3;
const size_t kMaxLiteralRun = 32;
const size_t kLevel1MaxDistance = 8192;
const size_t kLevel2MaxDistance = 8192 + 65535;
const size_t kLevel1MaxLength = 264;
const size_t kNearDistance = 8191;   /* level 2: farther takes the escape */
const unsigned kHashBits = 14;

inline uint32_t Read3(const uint8_t *p)
{
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16;
}

inline uint32_t Hash(uint32_t v)
{
   return (v * 2654435761U) >> (32 - kHashBits);
}

struct Writer {
   uint8_t *out;
   size_t size;
   size_t pos;
   bool full;

   bool Room(size_t n)
   {
      if (size - pos < n) {
         full = true;
         return false;
      }
      return true;
   }
};

void EmitLiterals(Writer &w, const uint8_t *p, size_t n)
{
   while (n > 0 && !w.full) {
      size_t run = n < kMaxLiteralRun ? n : kMaxLiteralRun;
      if (!w.Room(run + 1)) {
         return;
      }
      w.out[w.pos++] = static_cast<uint8_t>(run - 1);
      memcpy(w.out + w.pos, p, run);
      w.pos += run;
      p += run;
      n -= run;
   }
}

void EmitMatch(Writer &w, int level, size_t length, size_t distance)
{
   size_t d = distance - 1;
   size_t code = length - 2;
   bool far = level == 2 && distance > kNearDistance;
   uint8_t high = far ? 31 : static_cast<uint8_t>(d >> 8);
   uint8_t low = far ? 255 : static_cast<uint8_t>(d & 255);
   size_t extra = code < 7 ? 0 : (level == 1 ? 1 : (length - 9) / 255 + 1);
   if (!w.Room(2 + extra + (far ? 2 : 0))) {
      return;
   }
   w.out[w.pos++] = static_cast<uint8_t>((code < 7 ? code : 7) << 5 | high);
   if (code >= 7) {
      size_t rest = length - 9;
      if (level == 2) {
         for (; rest >= 255; rest -= 255) {
            w.out[w.pos++] = 255;
         }
      }
      w.out[w.pos++] = static_cast<uint8_t>(rest);
   }
   w.out[w.pos++] = low;
   if (far) {
      size_t v = distance - 8192;
      w.out[w.pos++] = static_cast<uint8_t>(v >> 8);
      w.out[w.pos++] = static_cast<uint8_t>(v & 255);
   }
}

/*
 * Positions + 1 by hash; 0 is empty.  Pages are compressed one at a time,
 * so clearing a fresh table for each would cost more than compressing:
 * each thread keeps one whose slots carry the generation of the call that
 * set them, and a slot of an older generation reads as empty.  Inputs too
 * long for a 40-bit position get a table of their own.
 */
class HashTable {
public:
   explicit HashTable(size_t length) : own_(length >= kPosLimit)
   {
      if (own_) {
         slots_ = &big_;
         big_.assign(kSlots, 0);
         gen_ = 0;
         return;
      }
      slots_ = &Shared();
      if (slots_->empty() || ++Generation() == kGenLimit) {
         slots_->assign(kSlots, 0);
         Generation() = 1;
      }
      gen_ = Generation();
   }

   size_t Get(uint32_t h) const
   {
      uint64_t v = (*slots_)[h];
      if (own_) {
         return v;
      }
      return v >> kPosBits == gen_ ? v & (kPosLimit - 1) : 0;
   }

   void Set(uint32_t h, size_t pos)
   {
      (*slots_)[h] = own_ ? pos : (gen_ << kPosBits) | pos;
   }

private:
   static constexpr size_t kSlots = static_cast<size_t>(1) << kHashBits;
   static constexpr unsigned kPosBits = 40;
   static constexpr uint64_t kPosLimit = static_cast<uint64_t>(1) << kPosBits;
   static constexpr uint64_t kGenLimit = static_cast<uint64_t>(1) << (64 - kPosBits);

   static std::vector<uint64_t> &Shared()
   {
      thread_local std::vector<uint64_t> slots;
      return slots;
   }
   static uint64_t &Generation()
   {
      thread_local uint64_t gen = 0;
      return gen;
   }

   bool own_;
   uint64_t gen_;
   std::vector<uint64_t> *slots_;
   std::vector<uint64_t> big_;
};

}  // namespace

extern "C" {

size_t FastLZ_Compress(int level, const void *input, size_t length, void *output,
                       size_t outSize)
{
   if (level == 0) {
      level = length < 65536 ? 1 : 2;
   }
   if ((level != 1 && level != 2) || input == NULL || output == NULL || length == 0) {
      return 0;
   }
   const uint8_t *in = static_cast<const uint8_t *>(input);
   Writer w = {static_cast<uint8_t *>(output), outSize, 0, false};
   size_t maxDistance = level == 1 ? kLevel1MaxDistance : kLevel2MaxDistance;
   size_t maxLength = level == 1 ? kLevel1MaxLength : SIZE_MAX;

   HashTable table(length);
   size_t anchor = 0;
   size_t ip = 1;   /* nothing to match at the first byte */
   size_t misses = 0;
   while (ip + kMinMatch <= length && !w.full) {
      uint32_t seq = Read3(in + ip);
      uint32_t h = Hash(seq);
      size_t ref = table.Get(h);
      table.Set(h, ip + 1);
      if (ref == 0 || ip - (ref - 1) > maxDistance || Read3(in + ref - 1) != seq) {
         /* Stride faster through data that does not compress. */
         ip += 1 + (misses++ >> 6);
         continue;
      }
      misses = 0;
      ref--;
      size_t len = kMinMatch;
      size_t limit = length - ip < maxLength ? length - ip : maxLength;
      while (len < limit && in[ref + len] == in[ip + len]) {
         len++;
      }
      EmitLiterals(w, in + anchor, ip - anchor);
      EmitMatch(w, level, len, ip - ref);
      ip += len;
      anchor = ip;
      if (ip + kMinMatch <= length) {
         table.Set(Hash(Read3(in + ip - 1)), ip);   /* position ip - 1, plus one */
      }
   }
   EmitLiterals(w, in + anchor, length - anchor);
   if (w.full) {
      return 0;
   }
   w.out[0] |= static_cast<uint8_t>((level - 1) << 5);
   return w.pos;
}

size_t FastLZ_Decompress(const void *input, size_t length, void *output, size_t maxOut)
{
   if (input == NULL || output == NULL || length == 0) {
      return 0;
   }
   const uint8_t *ip = static_cast<const uint8_t *>(input);
   const uint8_t *end = ip + length;
   uint8_t *out = static_cast<uint8_t *>(output);
   size_t op = 0;

   int level = (ip[0] >> 5) + 1;
   if (level != 1 && level != 2) {
      return 0;
   }
   size_t c = ip[0] & 31;
   ip++;
   for (;;) {
      if (c < 32) {
         size_t run = c + 1;
         if (static_cast<size_t>(end - ip) < run || maxOut - op < run) {
            return 0;
         }
         if (end - ip >= 32 && maxOut - op >= 32) {
            memcpy(out + op, ip, 32);   /* fixed size: inlined */
         } else {
            memcpy(out + op, ip, run);
         }
         ip += run;
         op += run;
      } else {
         size_t len = (c >> 5) + 2;
         if (len == 9) {
            if (level == 1) {
               if (ip == end) {
                  return 0;
               }
               len += *ip++;
            } else {
               uint8_t b;
               do {
                  if (ip == end) {
                     return 0;
                  }
                  b = *ip++;
                  len += b;
                  if (len > maxOut) {
                     return 0;
                  }
               } while (b == 255);
            }
         }
         if (ip == end) {
            return 0;
         }
         size_t d = *ip++;
         size_t distance = ((c & 31) << 8) + d + 1;
         if (level == 2 && (c & 31) == 31 && d == 255) {
            if (end - ip < 2) {
               return 0;
            }
            distance = 8192 + (static_cast<size_t>(ip[0]) << 8 | ip[1]);
            ip += 2;
         }
         if (distance > op || maxOut - op < len) {
            return 0;
         }
         const uint8_t *from = out + op - distance;
         uint8_t *to = out + op;
         if (distance >= 8 && maxOut - op >= len + 8) {
            /* Eight bytes at a time may overlap what was just written, and
             * may write up to seven bytes past the match (within bounds). */
            for (size_t i = 0; i < len; i += 8) {
               memcpy(to + i, from + i, 8);
            }
         } else if (distance >= len) {
            memcpy(to, from, len);
         } else if (distance == 1) {
            memset(to, *from, len);
         } else {
            for (size_t i = 0; i < len; i++) {
               to[i] = from[i];
            }
         }
         op += len;
      }
      if (ip == end) {
         return op;
      }
      c = *ip++;
   }
}

}  // extern "C"
