/*
 * Encrypted files against FileIO on the same file system, same run: each
 * writes NORVANE_BENCH_BYTES (default 256 MiB) in 1 MiB writes to a file it
 * creates or truncates, then reads it back.  Neither side syncs: both leave
 * the data to the page cache alike (the file system may start writing a
 * truncated and rewritten file back at its close, for both the same way).
 * Prints the time ratio (goal: at most 2).  The two sides run the same
 * number of iterations in interleaved rounds, each round in the other order,
 * so that a slow stretch of a shared machine hits both alike; each side is
 * judged by its best round.  The files go to NORVANE_BENCH_DIR (default
 * TMPDIR or /tmp) and are removed.
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "crypto/crypto.h"
#include "encFile/encFile.h"
#include "file/fileIO.h"

namespace {

constexpr size_t kChunk = size_t(1) << 20;

size_t TotalBytes()
{
   return benchutil::TotalBytes(size_t(256) << 20, kChunk);
}

std::string FilePath(const char *name)
{
   return benchutil::ScratchDir() + "/" + name + "-" + std::to_string(getpid());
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

}  // namespace

int main(int argc, char **argv)
{
   benchutil::RegisterAlternating("EncFile", BM_EncFile, "FileIO", BM_FileIO, 3, 4);
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   double ours = reporter.FastestByPrefix("EncFile#").value_or(0);
   double raw = reporter.FastestByPrefix("FileIO#").value_or(0);
   if (ours > 0 && raw > 0) {
      std::printf("EncFile / FileIO, %zu bytes written and read: %.3f (goal <= 2)\n",
                  TotalBytes(), ours / raw);
   }
   benchmark::Shutdown();
   return 0;
}
