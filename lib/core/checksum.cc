/*
 * Checksums, non-cryptographic hashes and generators, OS random bytes, and
 * fixed-point logarithms.  The CRC tables are process-wide, built once under
 * call_once; everything else is pure or works on caller-owned state.
 */
#include "core/checksum.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

#include "core/err.h"
#include "system/hostinfo.h"
#include "core/panic.h"

namespace {

// Bit-reversed polynomials: the code shifts the register right and takes each byte's low bit
// first, so the usual high-bit-first constants would not work here.
constexpr uint32_t kCrc32Poly = 0xEDB88320u;
constexpr uint32_t kCrc32cPoly = 0x82F63B78u;

// Entry t[k][v] is what a zero register becomes after byte v and then k zero bytes. For example
// t[0][0x80] equals the polynomial: seven shifts bring the bit down to position 0 and the eighth
// XORs the polynomial in.
struct SliceTables {
   uint32_t t[8][256];

   void Build(uint32_t poly)
   {
      for (uint32_t v = 0; v < 256; v++) {
         uint32_t r = v;
         for (int b = 0; b < 8; b++) {
            r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
         }
         t[0][v] = r;
      }
      // Each row feeds the row before it one more zero byte through t[0], so row 0 must be
      // complete and the rows must be built in ascending order.
      for (int k = 1; k < 8; k++) {
         for (uint32_t v = 0; v < 256; v++) {
            t[k][v] = (t[k - 1][v] >> 8) ^ t[0][t[k - 1][v] & 0xFF];
         }
      }
   }
};

// All zero until the matching once flag has run Build, so a lookup must come after the init call
// has returned.
SliceTables gCrc32;
SliceTables gCrc32c;
std::once_flag gCrc32Once;
std::once_flag gCrc32cOnce;

inline uint32_t Load32(const unsigned char *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Complementing on entry and on exit cancels out between calls, so the result for one piece can be
// passed as crc for the next. The caller must have built tab.
uint32_t Sliced(const SliceTables &tab, uint32_t crc, const unsigned char *p, size_t n)
{
   const auto &t = tab.t;
   uint32_t r = ~crc;
   // Aligning p has no effect on the result, because Load32 assembles its word byte by byte and
   // accepts any address.
   while (n > 0 && ((uintptr_t)p & 7) != 0) {
      r = (r >> 8) ^ t[0][(r ^ *p++) & 0xFF];
      n--;
   }
   while (n >= 8) {
      // The old register overlaps the first four bytes of the block. The first byte has seven more
      // behind it and so uses t[7]; the last has none and uses t[0].
      uint32_t lo = Load32(p) ^ r;
      uint32_t hi = Load32(p + 4);
      r = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
      p += 8;
      n -= 8;
   }
   while (n-- > 0) {
      r = (r >> 8) ^ t[0][(r ^ *p++) & 0xFF];
   }
   return ~r;
}

#if defined(__x86_64__)

// Stream lengths must be multiples of 8, since both the stream loop and BuildShiftTable work in
// 8-byte words. Each length also needs its own shift table.
constexpr size_t kShortStream = 168;
constexpr size_t kLongStream = 1360;

// Written inside Crc32c_Init's call_once, so it may be read without a lock once that function has
// returned.
bool gHaveSse42;
uint32_t gShift168[4][256];
uint32_t gShift1360[4][256];

// Tabulates what running the given number of zero bytes does to a register, separately for each of
// its four bytes. The CRC step is linear over XOR, so Shift can combine the four partial results.
__attribute__((target("sse4.2"))) void BuildShiftTable(uint32_t table[4][256], size_t zeros)
{
   for (int k = 0; k < 4; k++) {
      for (uint32_t v = 0; v < 256; v++) {
         uint64_t r = (uint64_t)v << (8 * k);
         for (size_t i = 0; i < zeros / 8; i++) {
            r = _mm_crc32_u64(r, 0);
         }
         table[k][v] = (uint32_t)r;
      }
   }
}

inline uint32_t Shift(const uint32_t table[4][256], uint32_t x)
{
   return table[0][x & 0xFF] ^ table[1][(x >> 8) & 0xFF] ^ table[2][(x >> 16) & 0xFF] ^
          table[3][x >> 24];
}

inline uint64_t Load64(const unsigned char *p)
{
   uint64_t v;
   // memcpy allows an unaligned p, which a cast to a uint64_t pointer would not.
   memcpy(&v, p, sizeof v);
   return v;
}

// Three streams of streamLen bytes advanced together hide the instruction's
// latency; the shift tables fold them back into one register.
__attribute__((target("sse4.2"))) uint32_t Crc32cStreams(uint32_t r, const unsigned char *p,
                                                         size_t streamLen,
                                                         const uint32_t table[4][256])
{
   // Just the first stream carries the incoming register. The other two start at zero so that
   // their results can be merged afterwards by XOR.
   uint64_t a = r;
   uint64_t b = 0;
   uint64_t c = 0;
   for (size_t i = 0; i < streamLen; i += 8) {
      a = _mm_crc32_u64(a, Load64(p + i));
      b = _mm_crc32_u64(b, Load64(p + streamLen + i));
      c = _mm_crc32_u64(c, Load64(p + 2 * streamLen + i));
   }
   // The first result is moved past the second stream's length and joined with it, then the pair
   // is moved past the third. The table must therefore have been built for this same streamLen.
   return Shift(table, Shift(table, (uint32_t)a) ^ (uint32_t)b) ^ (uint32_t)c;
}

// Works from the largest blocks down. With n = 5003, one long round takes 4080 bytes, one short
// round takes 504, then 52 words and 3 single bytes finish the rest.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const unsigned char *p,
                                                          size_t n)
{
   uint32_t r = ~crc;
   while (n >= 3 * kLongStream) {
      r = Crc32cStreams(r, p, kLongStream, gShift1360);
      p += 3 * kLongStream;
      n -= 3 * kLongStream;
   }
   while (n >= 3 * kShortStream) {
      r = Crc32cStreams(r, p, kShortStream, gShift168);
      p += 3 * kShortStream;
      n -= 3 * kShortStream;
   }
   uint64_t r64 = r;
   while (n >= 8) {
      r64 = _mm_crc32_u64(r64, Load64(p));
      p += 8;
      n -= 8;
   }
   r = (uint32_t)r64;
   while (n-- > 0) {
      r = _mm_crc32_u8(r, *p++);
   }
   return ~r;
}

#endif

// The 25 initial words published with the TT800 generator.
const uint32_t kTt800Seed[25] = {
   0x95f24dab, 0x0b685215, 0xe76ccae7, 0xaf3ec239, 0x715fad23, 0x24a590ad, 0x69e4b5ef,
   0xbf456141, 0x96bc1b7b, 0xa7bdf825, 0xc1de75b7, 0x8858a9c9, 0x2da87693, 0xb657f9dd,
   0xffdc8a9f, 0x8121da71, 0x8b823ecb, 0x885d05f5, 0x4e20cd47, 0x5a9ad5d9, 0x512c0c03,
   0xea857ccd, 0x4cc1d30f, 0x8891a8a1, 0xa6b7aadd,
};

constexpr uint64_t kPcgMultiplier = 0x5851F42D4C957F2DULL;

// The output comes from the state before the advance: its high bits are folded to 32 bits and then
// rotated right by the top five bits.
inline uint32_t PcgStep(uint64_t *state, uint64_t increment)
{
   uint64_t old = *state;
   *state = old * kPcgMultiplier + increment;
   uint32_t x = (uint32_t)(((old >> 18) ^ old) >> 27);
   uint32_t r = (uint32_t)(old >> 59);
   // Masking with 31 keeps the left shift defined when r is 0; a shift by 32 would not be.
   return (x >> r) | (x << ((32 - r) & 31));
}

// T[i] = floor(65536 * log2(1 + i / 256)).
struct Log2Table {
   // Each entry is below 65536 because i / 256 stays under 1, so 16 bits suffice. t[128] is 38336,
   // from log2(1.5) = 0.58496.
   uint16_t t[256];
   Log2Table()
   {
      for (int i = 0; i < 256; i++) {
         t[i] = (uint16_t)floor(65536.0 * log2(1.0 + i / 256.0));
      }
   }
};

const Log2Table &Log2Fractions()
{
   // Built on the first call; C++ makes this initialization run once even when several threads
   // arrive together.
   static const Log2Table table;
   return table;
}

void LogRandom(const char *format, ...) PANIC_PRINTF(1, 2);
void LogRandom(const char *format, ...)
{
   // Longer messages are cut to 511 characters. The finished text goes on through "%s" so that a
   // percent sign in it is not read as a format again.
   char line[512];
   va_list args;
   va_start(args, format);
   vsnprintf(line, sizeof line, format, args);
   va_end(args);
   Panic_HookLog(PANIC_LOG_LEVEL_INFO, "%s", line);
}

// The device path, for kernels without getrandom.
bool RandomBytesFromDevice(size_t size, void *buffer)
{
   static const char kName[] = "RandomBytesPosix";
   static const char kPath[] = "/dev/urandom";
   int fd = open(kPath, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      LogRandom("%s: failed to open %s: %s\n", kName, kPath, Err_Errno2String(errno));
      return false;
   }
   char *p = static_cast<char *>(buffer);
   size_t left = size;
   while (left > 0) {
      ssize_t n = read(fd, p, left);
      // A zero-length read leaves the remaining count unchanged, so without this exit the loop
      // could spin forever.
      if (n == 0) {
         close(fd);
         LogRandom("%s: zero length read while reading from %s\n", kName, kPath);
         return false;
      }
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         // Saved first because close may overwrite errno before the message is built.
         int e = errno;
         close(fd);
         LogRandom("%s: %zu byte read failed while reading from %s: %s\n", kName, left, kPath,
                   Err_Errno2String(e));
         return false;
      }
      p += n;
      left -= (size_t)n;
   }
   // By now the buffer is full, so a failing close is logged without turning the result into a
   // failure.
   if (close(fd) != 0) {
      LogRandom("%s: failed to close %s: %s\n", kName, kPath, Err_Errno2String(errno));
   }
   return true;
}

uint64_t MonotonicMicroseconds()
{
   return Hostinfo_SystemTimerNS() / 1000;
}

}  // namespace

// x is used as a ring, and i and j are positions in it. Both advance by one per call, which keeps
// j seven places ahead of i, modulo 25.
struct RandomGfsrState {
   uint32_t x[25];
   int32_t i;
   int32_t j;
};

extern "C" {

void Crc32_Init(void)
{
   std::call_once(gCrc32Once, [] { gCrc32.Build(kCrc32Poly); });
}

// Start with crc 0 and pass each result back in to continue over further pieces. Null or empty
// input hands crc back unchanged.
uint32_t Crc32_Update(uint32_t crc, const void *data, size_t length)
{
   if (data == nullptr || length == 0) {
      return crc;
   }
   Crc32_Init();
   return Sliced(gCrc32, crc, static_cast<const unsigned char *>(data), length);
}

void Crc32c_Init(void)
{
   std::call_once(gCrc32cOnce, [] {
      gCrc32c.Build(kCrc32cPoly);
#if defined(__x86_64__)
      unsigned eax, ebx, ecx, edx;
      // Bit 20 of ECX in CPUID leaf 1 reports SSE4.2. BuildShiftTable executes that instruction
      // itself, so it has to stay behind this test.
      if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 20)) != 0) {
         BuildShiftTable(gShift168, kShortStream);
         BuildShiftTable(gShift1360, kLongStream);
         gHaveSse42 = true;
      }
#endif
   });
}

bool Crc32c_HasHardware(void)
{
   // The flag is still false before initialization, so it has to be run before answering.
   Crc32c_Init();
#if defined(__x86_64__)
   return gHaveSse42;
#else
   return false;
#endif
}

uint32_t Crc32c_Update(uint32_t crc, const void *data, size_t length)
{
   if (data == nullptr || length == 0) {
      return crc;
   }
   Crc32c_Init();
#if defined(__x86_64__)
   if (gHaveSse42) {
      return Crc32cHardware(crc, static_cast<const unsigned char *>(data), length);
   }
#endif
   return Sliced(gCrc32c, crc, static_cast<const unsigned char *>(data), length);
}

// Skips the processor instruction even where it exists; for CRC-32C the value equals that of
// Crc32c_Update.
uint32_t CrcUpdateSliced(uint32_t crc, const void *data, size_t length, bool isCrc32)
{
   if (data == nullptr || length == 0) {
      return crc;
   }
   if (isCrc32) {
      Crc32_Init();
   } else {
      Crc32c_Init();
   }
   return Sliced(isCrc32 ? gCrc32 : gCrc32c, crc, static_cast<const unsigned char *>(data),
                 length);
}

// Gives the same value as Crc32_Update starting from 0, one byte at a time. A zero or negative
// length gives 0 without touching data.
uint32_t Util_Crc32(const void *data, int32_t length)
{
   if (length <= 0) {
      return 0;
   }
   Crc32_Init();
   const unsigned char *p = static_cast<const unsigned char *>(data);
   uint32_t r = 0xFFFFFFFFu;
   for (int32_t i = 0; i < length; i++) {
      r = (r >> 8) ^ gCrc32.t[0][(r ^ p[i]) & 0xFF];
   }
   return ~r;
}

// The last one to three bytes count as a little-endian word padded with zeros. Bytes 01 02 03 04
// 05 06 give 0x04030201 ^ 0x00000605 = 0x04030404.
uint32_t Util_XorChecksum(const void *data, int32_t length)
{
   if (length <= 0) {
      return 0;
   }
   const unsigned char *p = static_cast<const unsigned char *>(data);
   size_t n = (size_t)length;
   uint32_t x = Util_XorChecksumWords(p, n);
   size_t whole = n & ~(size_t)3;
   for (size_t i = whole; i < n; i++) {
      x ^= (uint32_t)p[i] << (8 * (i - whole));
   }
   return x;
}

// Trailing bytes that do not fill a word are ignored here; Util_XorChecksum adds them itself.
uint32_t Util_XorChecksumWords(const void *data, size_t length)
{
   const unsigned char *p = static_cast<const unsigned char *>(data);
   uint32_t x = 0;
   for (size_t i = 0; i + 4 <= length; i += 4) {
      x ^= Load32(p + i);
   }
   return x;
}

// Equals the XOR checksum of the buffers joined end to end, wherever the boundaries fall.
uint32_t Util_XorChecksumVector(const struct iovec *vector, size_t count)
{
   uint32_t x = 0;
   uint64_t before = 0;
   for (size_t k = 0; k < count; k++) {
      size_t len = vector[k].iov_len;
      uint32_t c = 0;
      // Util_XorChecksum takes a 32-bit length; longer buffers go in chunks
      // whose sizes keep the word phase.
      const unsigned char *p = static_cast<const unsigned char *>(vector[k].iov_base);
      for (size_t done = 0; done < len;) {
         size_t chunk = len - done > 0x40000000 ? 0x40000000 : len - done;
         c ^= Util_XorChecksum(p + done, (int32_t)chunk);
         done += chunk;
      }
      // A buffer's own checksum assumes it starts on a word boundary, so it is rotated to its real
      // byte position. After a 3-byte buffer, the next one's first byte belongs in the top byte,
      // hence a rotation by 24. Zero is handled apart because a shift by 32 is undefined.
      unsigned shift = (unsigned)(8 * (before % 4));
      x ^= shift == 0 ? c : (c << shift) | (c >> (32 - shift));
      before += len;
   }
   return x;
}

uint32_t Util_HashString(const char *string)
{
   uint32_t h = 5381;
   for (const char *p = string; *p != '\0'; p++) {
      // Bytes are taken as signed on every platform, so 0xFF adds -1. The sum wraps at 32 bits;
      // "a" gives 5381 * 33 + 97 = 177670.
      h = h * 33 + (uint32_t)(int32_t)(signed char)*p;
   }
   return h;
}

void Random_PCG32Seed(RandomPCG32State *state, uint64_t initialState, uint64_t stream)
{
   state->state = 0;
   // The increment must be odd for the generator to reach its full period. The shift drops the top
   // bit of stream, so two values differing just there select the same sequence.
   state->increment = (stream << 1) | 1;
   // The two discarded outputs are part of seeding: the first step brings in the increment, the
   // second mixes in initialState.
   Random_PCG32Next(state);
   state->state += initialState;
   Random_PCG32Next(state);
}

uint32_t Random_PCG32Next(RandomPCG32State *state)
{
   return PcgStep(&state->state, state->increment);
}

uint64_t Random_PCG32Next64(RandomPCG32State *state)
{
   // The first draw becomes the high half. Keeping it in its own statement fixes the order, which
   // a single expression would leave unspecified.
   uint64_t hi = Random_PCG32Next(state);
   return hi << 32 | Random_PCG32Next(state);
}

uint32_t Random_Quick(uint64_t *state)
{
   // The sequence depends on where the word lives: the same value at another address, for example
   // after a copy, continues differently.
   return PcgStep(state, (uint64_t)(uintptr_t)state | 1);
}

uint64_t Random_Quick64(uint64_t *state)
{
   uint64_t hi = Random_Quick(state);
   return hi << 32 | Random_Quick(state);
}

// The result is meant to be passed back as the next seed: 1 gives 16807, then 282475249. Zero
// would stay zero under multiplication, so it is replaced by 1.
uint32_t Random_ParkMiller(uint32_t seed)
{
   constexpr uint64_t kModulus = 0x7FFFFFFFu;
   if (seed == 0) {
      return 1;
   }
   return (uint32_t)((16807ULL * seed) % kModulus);
}

uint32_t Random_Simple(uint32_t seed)
{
   return Random_ParkMiller(seed);
}

RandomGfsrState *Random_GfsrSeed(uint32_t seed)
{
   RandomGfsrState *s = static_cast<RandomGfsrState *>(malloc(sizeof *s));
   if (s == nullptr) {
      return nullptr;
   }
   for (int n = 0; n < 25; n++) {
      s->x[n] = kTt800Seed[n] ^ seed;
   }
   // Positions just before the start, since Random_GfsrNext advances first: its first call uses
   // slots 0 and 7.
   s->i = 24;
   s->j = 6;
   return s;
}

uint32_t Random_GfsrNext(RandomGfsrState *s)
{
   s->i = s->i == 24 ? 0 : s->i + 1;
   s->j = s->j == 24 ? 0 : s->j + 1;
   uint32_t xi = s->x[s->i];
   uint32_t y = (xi >> 1) ^ s->x[s->j] ^ ((xi & 1) ? 0x8EBFD028u : 0);
   s->x[s->i == 24 ? 0 : s->i + 1] = y;
   // These steps alter just the returned value; the word kept in the ring was stored before them.
   y ^= (y << 7) & 0x2B5B2500u;
   y ^= (y << 15) & 0xDB8B0000u;
   y ^= y >> 16;
   return y;
}

// getrandom may deliver fewer bytes than asked, so the loop continues with the rest. On failure
// the buffer may be partly filled.
bool RandomBytesPosix(size_t size, void *buffer)
{
   char *p = static_cast<char *>(buffer);
   size_t left = size;
   while (left > 0) {
      ssize_t n = getrandom(p, left, 0);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         if (errno == ENOSYS) {
            // Hands over what is still missing, not the whole request.
            return RandomBytesFromDevice(left, p);
         }
         LogRandom("%s: %zu byte read failed while reading from %s: %s\n", "RandomBytesPosix",
                   left, "getrandom", Err_Errno2String(errno));
         return false;
      }
      p += n;
      left -= (size_t)n;
   }
   return true;
}

bool Random_Bytes(size_t size, void *buffer)
{
   return RandomBytesPosix(size, buffer);
}

void Util_Usleep(uint64_t microseconds)
{
   // The deadline is fixed once, so when a signal cuts nanosleep short, the loop sleeps just for
   // the remainder. With 2500000 left, ts is 2 s and 500000000 ns.
   uint64_t deadline = MonotonicMicroseconds() + microseconds;
   for (;;) {
      uint64_t now = MonotonicMicroseconds();
      if (now >= deadline) {
         return;
      }
      uint64_t left = deadline - now;
      struct timespec ts = {(time_t)(left / 1000000), (long)(left % 1000000) * 1000};
      nanosleep(&ts, nullptr);
   }
}

void Util_Sleep(uint32_t seconds)
{
   // Widened before multiplying, because anything above 4294 seconds would overflow 32 bits.
   Util_Usleep((uint64_t)seconds * 1000000);
}

// The integer part is the position of the top bit, and the fraction comes from the bits below it.
// For 3, e is 1 and the index is 128, giving 65536 + 38336 = 103872, or about 1.58496.
void Math_FixedLog2(uint64_t value, int32_t *numerator, int32_t *denominator)
{
   *denominator = 65536;
   if (value == 0) {
      *numerator = -65536;
      return;
   }
   const uint16_t *t = Log2Fractions().t;
   // __builtin_clzll is undefined for 0, which is why zero has returned above.
   int e = 63 - __builtin_clzll(value);
   uint32_t fraction;
   // At most eight bits lie below the top one, so they index the table exactly and need no
   // interpolation.
   if (e < 9) {
      fraction = t[(value << (8 - e)) & 0xFF];
   } else {
      // Eight bits pick the entry and up to 16 more interpolate towards the next; lower bits are
      // dropped. For 1001, e is 9 and f is 1, so i is 244 and low is 1, halfway to entry 245.
      int f = e - 8 < 16 ? e - 8 : 16;
      uint64_t bits = (value >> (e - 8 - f)) & ((1ULL << (f + 8)) - 1);
      uint32_t i = (uint32_t)(bits >> f);
      uint32_t low = (uint32_t)(bits & ((1ULL << f) - 1));
      fraction = t[i];
      // Entry 255 has no successor in the table, so values in that last interval keep its plain
      // value.
      if (i < 255) {
         fraction += (uint32_t)(((uint64_t)low * (uint32_t)(t[i + 1] - t[i])) >> f);
      }
   }
   *numerator = e * 65536 + (int32_t)fraction;
}

// Keeps the log2 numerator and changes the denominator to 65536 * log2(10), rounded down, which
// divides by log2(10). For 1024 this is 655360 / 217705, about 3.0103.
void Math_FixedLog10(uint64_t value, int32_t *numerator, int32_t *denominator)
{
   int32_t ignored;
   Math_FixedLog2(value, numerator, &ignored);
   *denominator = 217705;
}

}  // extern "C"
