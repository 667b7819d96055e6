/*
 * The sector cipher against raw OpenSSL EVP XTS: both encrypt the same
 * buffer of 512-byte sectors with XTS-AES-256, the sector number as tweak,
 * one IV reset and one update per sector, each into an output buffer of its
 * own.  Prints the time ratio (goal: within 1.05).  NORVANE_BENCH_BYTES sets
 * the total of one run (default 1 GiB); the buffer is at most 64 MiB and is
 * passed over repeatedly.  The two sides run in interleaved rounds, each
 * round in the other order, so that a slow stretch of a shared machine hits
 * both alike; each side is judged by its best round.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "crypto/crypto.h"

namespace {

constexpr size_t kSector = 512;

size_t TotalBytes()
{
   return benchutil::TotalBytes(size_t(1) << 30, kSector);
}

size_t BufferBytes()
{
   size_t max = size_t(64) << 20;
   return TotalBytes() < max ? TotalBytes() : max;
}

int64_t Passes()
{
   return static_cast<int64_t>((TotalBytes() + BufferBytes() - 1) / BufferBytes());
}

std::vector<uint8_t> &Buffer()
{
   static std::vector<uint8_t> buffer = [] {
      std::vector<uint8_t> b(BufferBytes());
      for (size_t i = 0; i < b.size(); i++) {
         b[i] = static_cast<uint8_t>(i * 131 + 7);
      }
      return b;
   }();
   return buffer;
}

std::vector<uint8_t> KeyBytes()
{
   std::vector<uint8_t> key(64);
   for (size_t i = 0; i < key.size(); i++) {
      key[i] = static_cast<uint8_t>(i * 3 + 1);
   }
   return key;
}

void BM_CryptoSector(benchmark::State &state)
{
   const CryptoCipher *cipher = nullptr;
   CryptoKey *key = nullptr;
   std::vector<uint8_t> bytes = KeyBytes();
   uint8_t iv[16] = {};
   if (CryptoCipher_FromString("XTS-AES-256", &cipher) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Create(cipher, bytes.data(), bytes.size(), &key) != CRYPTO_ERROR_SUCCESS) {
      state.SkipWithError("no key");
      return;
   }
   CryptoSector *sector = CryptoSector_Create(key, iv, sizeof iv);
   std::vector<uint8_t> &buf = Buffer();
   std::vector<uint8_t> out(buf.size());
   for (auto _ : state) {
      for (size_t off = 0; off < buf.size(); off += kSector) {
         CryptoSector_Crypt(CRYPTO_DIRECTION_ENCRYPT, sector, off / kSector, buf.data() + off,
                            out.data() + off);
      }
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
   CryptoSector_Release(sector);
   CryptoKey_Free(key);
}

void BM_RawEvpXts(benchmark::State &state)
{
   std::vector<uint8_t> bytes = KeyBytes();
   uint8_t tweak[16] = {};
   EVP_CIPHER *xts = EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr);
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   if (xts == nullptr || ctx == nullptr ||
       EVP_EncryptInit_ex2(ctx, xts, bytes.data(), tweak, nullptr) != 1) {
      state.SkipWithError("no XTS");
      return;
   }
   std::vector<uint8_t> &buf = Buffer();
   std::vector<uint8_t> out(buf.size());
   for (auto _ : state) {
      for (size_t off = 0; off < buf.size(); off += kSector) {
         uint64_t number = off / kSector;
         for (int i = 0; i < 8; i++) {
            tweak[i] = static_cast<uint8_t>(number >> (8 * i));
         }
         int written = 0;
         EVP_EncryptInit_ex2(ctx, nullptr, nullptr, tweak, nullptr);
         EVP_EncryptUpdate(ctx, out.data() + off, &written, buf.data() + off, kSector);
      }
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
   EVP_CIPHER_CTX_free(ctx);
   EVP_CIPHER_free(xts);
}

}  // namespace

int main(int argc, char **argv)
{
   benchutil::RegisterAlternating("CryptoSector_Crypt", BM_CryptoSector, "RawEvpXts",
                                  BM_RawEvpXts, 3, Passes());
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   double ours = reporter.FastestByPrefix("CryptoSector_Crypt#").value_or(0);
   double raw = reporter.FastestByPrefix("RawEvpXts#").value_or(0);
   if (ours > 0 && raw > 0) {
      std::printf("sector cipher / raw EVP XTS over %zu bytes: %.3f (goal <= 1.05)\n",
                  static_cast<size_t>(Passes()) * BufferBytes(), ours / raw);
   }
   benchmark::Shutdown();
   return 0;
}
