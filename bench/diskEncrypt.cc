/*
 * Encrypted disk sectors: 1 MiB writes, then reads, through
 * DiskLibEncryptSectors with XTS-AES-256 on an object-library handle,
 * against the same sectors encrypted by raw EVP XTS (the sector number as
 * tweak) into a buffer and written with pwrite, read with pread and
 * decrypted.  Same file, same bytes, no syncs in either.  Prints the ratio
 * of the best rounds (goal: within 1.1x).  NORVANE_BENCH_BYTES sets the
 * total (default 256 MiB).
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "crypto/crypto.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibAsync.h"
#include "file/fileIO.h"
#include "objlib/objlib.h"

namespace {

constexpr size_t kSector = 512;
constexpr size_t kChunk = size_t(1) << 20;

size_t TotalBytes()
{
   return benchutil::TotalBytes(size_t(256) << 20, kChunk);
}

// The process ID keeps concurrent runs apart. Both sides get the same path within a run, which
// works because each one truncates the file at the start and unlinks it at the end.
std::string FileName()
{
   return benchutil::ScratchDir() + "/norvane-bench-encrypt-" + std::to_string(getpid());
}

// XTS-AES-256 takes 64 bytes: two 256-bit AES keys, one for the data and one for the tweak. The
// pattern makes the halves differ (byte 0 is 1, byte 32 is 97); EVP refuses to encrypt with two
// equal halves.
std::vector<uint8_t> KeyBytes()
{
   std::vector<uint8_t> key(64);
   for (size_t i = 0; i < key.size(); i++) {
      key[i] = static_cast<uint8_t>(i * 3 + 1);
   }
   return key;
}

// The pattern repeats after 256 bytes, so all sectors hold the same plaintext and only the tweak
// makes their ciphertext differ.
std::vector<uint8_t> Data()
{
   std::vector<uint8_t> b(kChunk);
   for (size_t i = 0; i < b.size(); i++) {
      b[i] = static_cast<uint8_t>(i * 131 + 7);
   }
   return b;
}

void BM_EncryptSectors(benchmark::State &state)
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
   std::string name = FileName();
   ObjLibObjParams p = {};
   p.path = name.c_str();
   p.openFlags = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
   p.openAction = FILEIO_ACTION_CREATE_OR_TRUNCATE;
   ObjLibHandle h = {};
   if (ObjLib_Open(&p, &h) != OBJLIB_SUCCESS) {
      state.SkipWithError("no file");
      return;
   }
   std::vector<uint8_t> data = Data();
   // Filled by the read pass alone and starting as zeros, so it can equal data only if reads
   // really delivered decrypted bytes.
   std::vector<uint8_t> back(kChunk);
   for (auto _ : state) {
      // The whole total is written before anything is read. The same plaintext buffer goes to
      // every offset, so memory use stays at one chunk whatever the total.
      for (size_t off = 0; off < TotalBytes(); off += kChunk) {
         iovec v = {data.data(), kChunk};
         // The last argument is the sector number of the chunk's start: offset 1 MiB gives 1048576
         // / 512 = 2048. The read pass must pass the same number for the same offset, or the data
         // would not decrypt to what was written.
         DiskLibEncryptSectors(sector, h, &v, 1, true, off, kChunk, nullptr, nullptr,
                               off / kSector);
      }
      for (size_t off = 0; off < TotalBytes(); off += kChunk) {
         iovec v = {back.data(), kChunk};
         DiskLibEncryptSectors(sector, h, &v, 1, false, off, kChunk, nullptr, nullptr,
                               off / kSector);
      }
      benchmark::DoNotOptimize(back.data());
   }
   // Checked outside the timed loop. back holds just the last chunk read, and comparing that one
   // with data is enough for any total because each chunk was written from data.
   if (back != data) {
      state.SkipWithError("read back differs");
   }
   ObjLib_Close(&h);
   unlink(name.c_str());
   CryptoSector_Release(sector);
   CryptoKey_Free(key);
}

// Handles one chunk sector by sector, since each sector is its own XTS data unit and needs its own
// tweak. The context must already hold the key for the same direction: encryption and decryption
// use different key schedules, and only the tweak is replaced here.
void Crypt(EVP_CIPHER_CTX *ctx, bool encrypt, uint64_t first, const uint8_t *in, uint8_t *out)
{
   uint8_t tweak[16] = {};
   for (size_t off = 0; off < kChunk; off += kSector) {
      uint64_t number = first + off / kSector;
      // The sector number goes in little-endian and the upper eight bytes stay zero. With first =
      // 2048 and off = 1024 the number is 2050 (0x802), so tweak[0] is 0x02 and tweak[1] is 0x08.
      for (int i = 0; i < 8; i++) {
         tweak[i] = static_cast<uint8_t>(number >> (8 * i));
      }
      int written = 0;
      // Null cipher and key keep what the context already has, so the costly key expansion is not
      // repeated for every sector.
      EVP_CipherInit_ex2(ctx, nullptr, nullptr, tweak, encrypt ? 1 : 0, nullptr);
      EVP_CipherUpdate(ctx, out + off, &written, in + off, kSector);
   }
}

void BM_EvpXtsPwrite(benchmark::State &state)
{
   std::vector<uint8_t> bytes = KeyBytes();
   uint8_t tweak[16] = {};
   EVP_CIPHER *xts = EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr);
   EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new();
   EVP_CIPHER_CTX *dec = EVP_CIPHER_CTX_new();
   // Keys both contexts once, before timing. The tweak given here is only a placeholder: Crypt
   // sets the real one before any data passes through.
   if (xts == nullptr || enc == nullptr || dec == nullptr ||
       EVP_CipherInit_ex2(enc, xts, bytes.data(), tweak, 1, nullptr) != 1 ||
       EVP_CipherInit_ex2(dec, xts, bytes.data(), tweak, 0, nullptr) != 1) {
      state.SkipWithError("no XTS");
      return;
   }
   std::string name = FileName();
   int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   std::vector<uint8_t> data = Data();
   // Takes the ciphertext in both directions. Encrypting into it leaves data as plaintext, ready
   // for the next chunk and for the final comparison by eye of buffers of equal size.
   std::vector<uint8_t> bounce(kChunk);
   std::vector<uint8_t> back(kChunk);
   for (auto _ : state) {
      for (size_t off = 0; off < TotalBytes(); off += kChunk) {
         Crypt(enc, true, off / kSector, data.data(), bounce.data());
         if (pwrite(fd, bounce.data(), kChunk, (off_t)off) != (ssize_t)kChunk) {
            state.SkipWithError("pwrite");
         }
      }
      for (size_t off = 0; off < TotalBytes(); off += kChunk) {
         if (pread(fd, bounce.data(), kChunk, (off_t)off) != (ssize_t)kChunk) {
            state.SkipWithError("pread");
         }
         Crypt(dec, false, off / kSector, bounce.data(), back.data());
      }
      benchmark::DoNotOptimize(back.data());
   }
   close(fd);
   unlink(name.c_str());
   EVP_CIPHER_CTX_free(enc);
   EVP_CIPHER_CTX_free(dec);
   EVP_CIPHER_free(xts);
}

}  // namespace

int main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      std::fprintf(stderr, "the disk library did not start\n");
      return 1;
   }
   // The two sides alternate, so a slow spell of the machine is less likely to hit just one. A
   // single iteration per round means each timing starts on a freshly truncated file; a second one
   // would overwrite blocks that already exist.
   for (int round = 0; round < 5; round++) {
      std::string r = "#" + std::to_string(round);
      // The round suffix keeps the names distinct, while the shared prefix lets FastestByPrefix
      // gather the rounds of one side. Real time is used so that waiting for the file counts, not
      // just CPU time.
      benchmark::RegisterBenchmark(("DiskLibEncryptSectors" + r).c_str(), BM_EncryptSectors)
         ->Iterations(1)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
      benchmark::RegisterBenchmark(("EvpXtsPwrite" + r).c_str(), BM_EvpXtsPwrite)
         ->Iterations(1)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
   }
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchutil::TimeReporter::ReportTimes("encrypted sectors / EVP XTS and pwrite",
                                        reporter.FastestByPrefix("DiskLibEncryptSectors"),
                                        reporter.FastestByPrefix("EvpXtsPwrite"), 1.1);
   benchmark::Shutdown();
   DiskLib_Exit();
   return 0;
}
