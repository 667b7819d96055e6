/*
 * Encrypted files against FileIO on the same file system, same run: each
 * writes NORVANE_BENCH_BYTES (default 256 MiB) in 1 MiB writes to a file it
 * creates or truncates, then reads it back.  Neither side syncs in its timed
 * work: both leave the data to the page cache alike (the file system starts
 * writing a truncated and rewritten file back at its close, for both the
 * same way).  Before each timed iteration, untimed, both sides' files are
 * written back (fdatasync), so that no iteration, of either side, pays for
 * pages an earlier one left behind.
 * Prints the time ratio (goal: at most 2).  The two sides run the same
 * number of iterations in interleaved rounds, each round in the other order,
 * so that a slow stretch of a shared machine hits both alike; each side is
 * judged by its best round.  The files go to NORVANE_BENCH_DIR (default
 * TMPDIR or /tmp) and are removed.
 *
 * For where the time goes, a third side runs the cipher work of the
 * encrypted side alone, with no file: every 64 KiB block sealed with
 * AES-256-GCM (new IV, 16 bytes of AAD, tag) into a bounce buffer, and
 * opened again, over the same number of bytes.  FileIO plus that is about
 * the least the encrypted side can take; both are printed.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "crypto/crypto.h"
#include "encFile/encFile.h"
#include "file/fileIO.h"

namespace {

constexpr size_t kChunk = size_t(1) << 20;
constexpr size_t kBlock = ENCFILE_BLOCK_SIZE;

size_t TotalBytes()
{
   return benchutil::TotalBytes(size_t(256) << 20, kChunk);
}

std::string FilePath(const char *name)
{
   return benchutil::ScratchDir() + "/" + name + "-" + std::to_string(getpid());
}

/* Both sides' files written back to the disk, untimed, before each timed
 * iteration: otherwise the write-back of the previous iteration (which the
 * file system starts at the close of a truncated and rewritten file) lands
 * in whatever the next one does, the truncation first, whichever side runs
 * next. */
void DrainWriteBack(benchmark::State &state)
{
   state.PauseTiming();
   for (const char *name : {"bench-encfile", "bench-fileio"}) {
      int fd = open(FilePath(name).c_str(), O_RDONLY);
      if (fd >= 0) {
         fdatasync(fd);
         close(fd);
      }
   }
   state.ResumeTiming();
}

std::vector<uint8_t> &Chunk()
{
   static std::vector<uint8_t> chunk = [] {
      std::vector<uint8_t> c(kChunk);
      for (size_t i = 0; i < c.size(); i++) {
         c[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
      }
      return c;
   }();
   return chunk;
}

void BM_EncFile(benchmark::State &state)
{
   const CryptoCipher *cipher = nullptr;
   CryptoKey *key = nullptr;
   CryptoCipher_FromString("XTS-AES-256", &cipher);
   if (CryptoKey_Generate(cipher, &key) != CRYPTO_ERROR_SUCCESS) {
      state.SkipWithError("no key");
      return;
   }
   std::string path = FilePath("bench-encfile");
   std::vector<uint8_t> &chunk = Chunk();
   std::vector<uint8_t> back(kChunk);
   for (auto _ : state) {
      DrainWriteBack(state);
      EncFileHandle *h = nullptr;
      EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                   FILEIO_ACTION_CREATE_OR_TRUNCATE, key);
      size_t n = 0;
      for (size_t done = 0; done < TotalBytes(); done += kChunk) {
         EncFile_Write(h, chunk.data(), kChunk, &n);
      }
      EncFile_Flush(h);
      EncFile_Seek(h, 0, FILEIO_SEEK_BEGIN);
      for (size_t done = 0; done < TotalBytes(); done += kChunk) {
         EncFile_Read(h, back.data(), kChunk, &n);
      }
      benchmark::DoNotOptimize(back.data());
      EncFile_Close(h);
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * TotalBytes()));
   unlink(path.c_str());
   CryptoKey_Free(key);
}

void BM_FileIO(benchmark::State &state)
{
   std::string path = FilePath("bench-fileio");
   std::vector<uint8_t> &chunk = Chunk();
   std::vector<uint8_t> back(kChunk);
   for (auto _ : state) {
      DrainWriteBack(state);
      FileIODescriptor fd;
      FileIO_Invalidate(&fd);
      FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                  FILEIO_ACTION_CREATE_OR_TRUNCATE);
      size_t n = 0;
      for (size_t done = 0; done < TotalBytes(); done += kChunk) {
         FileIO_Write(&fd, chunk.data(), kChunk, &n);
      }
      FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN);
      for (size_t done = 0; done < TotalBytes(); done += kChunk) {
         FileIO_Read(&fd, back.data(), kChunk, &n);
      }
      benchmark::DoNotOptimize(back.data());
      FileIO_Close(&fd);
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * TotalBytes()));
   unlink(path.c_str());
}

void BM_AesGcm(benchmark::State &state)
{
   std::vector<uint8_t> &chunk = Chunk();
   std::vector<uint8_t> sealed(kChunk);
   std::vector<uint8_t> back(kChunk);
   std::vector<uint8_t> tags(kChunk / kBlock * 16);
   uint8_t key[32] = {7};
   uint8_t iv[12] = {};
   uint8_t aad[16] = {};
   EVP_CIPHER *gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
   EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new();
   EVP_CIPHER_CTX *dec = EVP_CIPHER_CTX_new();
   if (gcm == nullptr || enc == nullptr || dec == nullptr ||
       EVP_EncryptInit_ex2(enc, gcm, key, iv, nullptr) != 1 ||
       EVP_DecryptInit_ex2(dec, gcm, key, iv, nullptr) != 1) {
      state.SkipWithError("no cipher");
   }
   uint64_t counter = 0;
   int n = 0;
   bool ok = true;
   for (auto _ : state) {
      for (size_t done = 0; done < TotalBytes(); done += kChunk) {
         for (size_t at = 0; at < kChunk; at += kBlock) {
            counter++;
            std::memcpy(iv, &counter, sizeof counter);
            ok &= EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv, nullptr) == 1 &&
                  EVP_EncryptUpdate(enc, nullptr, &n, aad, sizeof aad) == 1 &&
                  EVP_EncryptUpdate(enc, sealed.data() + at, &n, chunk.data() + at,
                                    static_cast<int>(kBlock)) == 1 &&
                  EVP_EncryptFinal_ex(enc, sealed.data() + at, &n) == 1 &&
                  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16,
                                      tags.data() + at / kBlock * 16) == 1;
         }
      }
      /* One megabyte sealed, opened as many times as the file is long. */
      for (size_t done = 0; done < TotalBytes(); done += kChunk) {
         for (size_t at = 0; at < kChunk; at += kBlock) {
            uint64_t sealedAs = counter - kChunk / kBlock + 1 + at / kBlock;
            std::memcpy(iv, &sealedAs, sizeof sealedAs);
            ok &= EVP_DecryptInit_ex2(dec, nullptr, nullptr, iv, nullptr) == 1 &&
                  EVP_DecryptUpdate(dec, nullptr, &n, aad, sizeof aad) == 1 &&
                  EVP_DecryptUpdate(dec, back.data() + at, &n, sealed.data() + at,
                                    static_cast<int>(kBlock)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16,
                                      tags.data() + at / kBlock * 16) == 1 &&
                  EVP_DecryptFinal_ex(dec, back.data() + at, &n) == 1;
         }
      }
      benchmark::DoNotOptimize(back.data());
   }
   if (!ok || back != chunk) {
      state.SkipWithError("the cipher failed");
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * TotalBytes()));
   EVP_CIPHER_CTX_free(enc);
   EVP_CIPHER_CTX_free(dec);
   EVP_CIPHER_free(gcm);
}

}  // namespace

int main(int argc, char **argv)
{
   benchutil::RegisterAlternating("EncFile", BM_EncFile, "FileIO", BM_FileIO, 5, 4);
   for (int round = 0; round < 2; round++) {
      benchmark::RegisterBenchmark(("AesGcm#" + std::to_string(round)).c_str(), BM_AesGcm)
         ->Iterations(4)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
   }
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   double ours = reporter.FastestByPrefix("EncFile#").value_or(0);
   double raw = reporter.FastestByPrefix("FileIO#").value_or(0);
   if (ours > 0 && raw > 0) {
      std::printf("EncFile / FileIO, %zu bytes written and read: %.3f (goal <= 2)\n",
                  TotalBytes(), ours / raw);
   }
   double cipher = reporter.FastestByPrefix("AesGcm#").value_or(0);
   if (ours > 0 && raw > 0 && cipher > 0) {
      std::printf("  of which AES-256-GCM alone %.1f ms, EncFile less FileIO %.1f ms; "
                  "(FileIO + GCM) / FileIO: %.3f\n",
                  cipher, ours - raw, (raw + cipher) / raw);
   }
   benchmark::Shutdown();
   return 0;
}
