/*
 * Digest hashing, queries and growth on an open digest file.
 *
 * Hashing reads the data disk chunk by chunk (journalCoverage bytes),
 * asynchronously in pieces of at most 2048 sectors, into two buffers used
 * alternately, so that the next chunk is read while a helper thread hashes
 * the last one.  Records collect in hash output buffers from the file's
 * pool, each written asynchronously once full; a buffer whose first or last
 * sector is shared with records it does not hold is read first, so records
 * of other chunks are never lost.  The header's valid byte is 0 while records
 * are rewritten and 1 when the bitmaps and the records agree again.
 *
 * Hashing the chunks of a bitmap runs in steps: keep the chunk buffers;
 * take the first hash buffer; then for each chunk of each run of set bits,
 * move to the next hash buffer when the chunk's records leave the current
 * one, start the chunk's read, hand the previous chunk to the helper, wait
 * for the read and count the previous chunk's records; hash the last chunk
 * and queue the last buffer; once the helper has stopped, wait for the
 * queued writes.
 *
 * A chunk whose journal bit is set holds content the records do not
 * describe: its blocks are not handed out by the lookup and count as stale
 * for the recompute test; hashing a chunk clears its journal bit.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disklib/digest/digestLibInt.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "datastruct/bitvector.h"
#include "util/util.h"
#include "string/str.h"

using namespace digestlib;

namespace {

constexpr uint64_t kReadPiece = 2048;

uint64_t Chunks(const DigestHeader &h)
{
   return CeilDiv(h.capacity, h.journalCoverage / kSector);
}

bool JournalSet(const DigestLibFile *f, uint64_t chunk)
{
   return f->journalBitmap != nullptr && chunk < f->journalBitmap->numBits &&
          BitVector_Test(f->journalBitmap, chunk);
}

/* Reads sectors of the data disk in pieces of at most 2048 sectors. */
DiskLibError ReadData(DigestLibFile *f, uint64_t first, uint64_t count, uint8_t *buffer)
{
   for (uint64_t done = 0; done < count;) {
      uint64_t n = std::min(kReadPiece, count - done);
      DiskLibError e = DiskLib_Read(f->dataDisk, f->header.startSector + first + done, n,
                                    buffer + done * kSector, nullptr, nullptr);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to read: %s (%d).\n", "DigestLibAsyncReadCB",
                   DiskLib_Err2String(e), (int)e);
         return e;
      }
      done += n;
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * Writes records [firstBlock, firstBlock + n) to the hash area: the byte
 * range is widened to whole sectors, which are read first so that the
 * records of neighbouring blocks stay as they are.
 */
DigestLibError WriteRecords(DigestLibFile *f, uint64_t firstBlock, uint64_t n,
                            const uint8_t *records, const char *fn)
{
   const DigestHeader &h = f->header;
   uint64_t startByte = firstBlock * h.hashSize, endByte = (firstBlock + n) * h.hashSize;
   uint64_t s0 = startByte / kSector, s1 = CeilDiv(endByte, kSector);
   uint64_t limit = f->digestCapacity > h.hashOffset ? f->digestCapacity - h.hashOffset : 0;
   if (s1 > limit) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: hash records beyond the end of the digest disk.\n", fn);
      return DIGESTLIB_ERR_IO;
   }
   uint64_t count = s1 - s0;
   uint8_t *buf = static_cast<uint8_t *>(AlignedAlloc(count * kSector));
   bool partial = startByte % kSector != 0 || endByte % kSector != 0;
   DiskLibError e = DISKLIBERR_SUCCESS;
   if (partial) {
      e = ReadDigest(f, h.hashOffset + s0, count, buf);
   }
   if (DISKLIB_SUCCEEDED(e)) {
      memcpy(buf + (startByte - s0 * kSector), records, endByte - startByte);
      e = WriteDigest(f, h.hashOffset + s0, count, buf);
   }
   free(buf);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: write failed : %s (%d).\n", fn, DiskLib_Err2String(e),
                (int)e);
      return DIGESTLIB_ERR_IO;
   }
   return DIGESTLIB_SUCCESS;
}

DigestLibError ZeroHash(DigestLibFile *f)
{
   if (f->zeroHash != nullptr) {
      return DIGESTLIB_SUCCESS;
   }
   uint8_t *zeros = static_cast<uint8_t *>(AlignedAlloc(f->header.blockSize));
   uint8_t *hash = static_cast<uint8_t *>(calloc(1, f->header.hashSize));
   DigestLibError err = HashBlock(f, zeros, f->header.blockSize, hash);
   free(zeros);
   if (err != DIGESTLIB_SUCCESS) {
      free(hash);
      return err;
   }
   f->zeroHash = hash;
   return DIGESTLIB_SUCCESS;
}

/*
 * One chunk read in flight: the completion issues the next piece until the
 * chunk is in, then marks it done; either way it ups the file's semaphore
 * once.  Completions touch only their own context, the semaphore and the
 * file's asyncError flag.
 */
struct ChunkContext {
   DigestLibFile *file;
   uint64_t nextSector;   /* data-disk sector of the next piece */
   uint64_t left;         /* sectors still to read */
   uint64_t piece;        /* size of the piece in flight */
   uint64_t position;     /* byte position of the piece in the buffer */
   uint64_t chunk;
   uint64_t chunkStart;   /* the chunk's first sector, without startSector */
   uint64_t blocks;
   bool done;
   uint8_t *buffer;       /* one chunk, 4096-byte aligned */
};

void ChunkReadPiece(ChunkContext *c);

void ChunkReadCB(void *data, DiskLibError err)
{
   ChunkContext *c = static_cast<ChunkContext *>(data);
   if (DISKLIB_FAILED(err)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to read: %s (%d).\n", "DigestLibAsyncReadCB",
                DiskLib_Err2String(err), (int)err);
      MXUser_UpSemaphore(c->file->ioSema);
      return;
   }
   c->nextSector += c->piece;
   c->position += c->piece * kSector;
   c->left -= c->piece;
   if (c->left == 0) {
      c->done = true;
      MXUser_UpSemaphore(c->file->ioSema);
      return;
   }
   ChunkReadPiece(c);
}

void ChunkReadPiece(ChunkContext *c)
{
   c->piece = std::min(kReadPiece, c->left);
   /* With a completion the answer is always ASYNC; the completion may
    * already have run. */
   (void)DiskLib_Read(c->file->dataDisk, c->nextSector, c->piece, c->buffer + c->position,
                      ChunkReadCB, c);
}

void ChunkReadStart(DigestLibFile *f, ChunkContext *c, uint64_t chunk)
{
   const DigestHeader &h = f->header;
   uint64_t S = h.blockSize / kSector, C = h.journalCoverage / kSector;
   uint64_t start = chunk * C;
   uint64_t sectors = std::min<uint64_t>(C, h.capacity - start);
   c->file = f;
   c->chunk = chunk;
   c->chunkStart = start;
   c->nextSector = h.startSector + start;
   c->left = sectors;
   c->position = 0;
   c->blocks = CeilDiv(sectors, S);
   c->done = false;
   /* The last block of a short chunk is hashed with zeros behind the disk. */
   uint64_t padded = c->blocks * S;
   if (padded > sectors) {
      memset(c->buffer + sectors * kSector, 0, (size_t)((padded - sectors) * kSector));
   }
   ChunkReadPiece(c);
}

/* Until one chunk read has finished; the reads are carried out by draining
 * the data disk. */
void WaitChunkRead(DigestLibFile *f)
{
   DiskLib_Wait(f->dataDisk);
   while (!MXUser_TimedDownSemaphore(f->ioSema, 2000)) {
      DiskLib_Wait(f->dataDisk);
   }
}

/*
 * The hashing of a chunk runs on one helper thread while the caller's
 * thread carries out the next chunk's read and the queued record writes:
 * the I/O manager does its work inside the caller's drain, so this is what
 * lets reading and hashing overlap.  The helper touches only the chunk
 * buffer and the records it was given.
 */
class Hasher {
public:
   explicit Hasher(DigestLibFile *f) : file_(f), thread_([this] { Run(); }) {}
   ~Hasher()
   {
      {
         std::lock_guard<std::mutex> g(mutex_);
         stop_ = true;
      }
      wake_.notify_all();
      thread_.join();
   }
   void Post(const uint8_t *data, uint64_t blocks, uint8_t *records)
   {
      std::lock_guard<std::mutex> g(mutex_);
      data_ = data;
      blocks_ = blocks;
      records_ = records;
      pending_ = true;
      wake_.notify_all();
   }
   /* The result of the job posted last. */
   DigestLibError Wait()
   {
      std::unique_lock<std::mutex> g(mutex_);
      done_.wait(g, [this] { return !pending_; });
      return result_;
   }

private:
   void Run()
   {
      std::unique_lock<std::mutex> g(mutex_);
      for (;;) {
         wake_.wait(g, [this] { return stop_ || (pending_ && !running_); });
         if (stop_) {
            return;
         }
         running_ = true;
         const uint8_t *data = data_;
         uint64_t blocks = blocks_;
         uint8_t *records = records_;
         g.unlock();
         const DigestHeader &h = file_->header;
         DigestLibError err = DIGESTLIB_SUCCESS;
         for (uint64_t b = 0; b < blocks && err == DIGESTLIB_SUCCESS; b++) {
            err = HashBlock(file_, data + b * h.blockSize, h.blockSize, records + b * h.hashSize);
         }
         g.lock();
         result_ = err;
         running_ = false;
         pending_ = false;
         done_.notify_all();
      }
   }

   DigestLibFile *file_;
   std::mutex mutex_;
   std::condition_variable wake_, done_;
   const uint8_t *data_ = nullptr;
   uint64_t blocks_ = 0;
   uint8_t *records_ = nullptr;
   bool pending_ = false, running_ = false, stop_ = false;
   DigestLibError result_ = DIGESTLIB_SUCCESS;
   std::thread thread_;
};

/* A hash output buffer: hashBufferSectors sectors of consecutive records,
 * standing for the hash sectors from `first` on. */
struct HashBuffer {
   void *block;      /* the pool's block */
   uint8_t *bytes;   /* its first 4096-byte boundary */
   uint64_t first;
   uint64_t filled;  /* bytes up to the end of the last record written */
};

struct WriteContext {
   DigestLibFile *file;
   void *block;
};

void WriteDigestCB(void *data, DiskLibError err)
{
   WriteContext *w = static_cast<WriteContext *>(data);
   if (DISKLIB_FAILED(err)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to write: %s (%d).\n",
                "DigestLibFileWriteDigestCB", DiskLib_Err2String(err), (int)err);
      w->file->asyncError = true;
   }
   FreeList_Release(w->block);
   delete w;
}

bool TakeBuffer(DigestLibFile *f, HashBuffer *b, uint64_t first, bool prefill)
{
   const DigestHeader &h = f->header;
   uint64_t bytes = (h.hashBufferSectors + 8) * kSector;
   if (f->bufferPool.blockSize != bytes) {
      FreeList_Purge(&f->bufferPool);
      FreeList_Init(&f->bufferPool, bytes);
   }
   b->block = FreeList_Alloc(&f->bufferPool);
   uintptr_t at = reinterpret_cast<uintptr_t>(b->block);
   b->bytes = reinterpret_cast<uint8_t *>((at + 4095) & ~uintptr_t(4095));
   b->first = first;
   b->filled = 0;
   memset(b->bytes, 0, h.hashBufferSectors * kSector);
   if (!prefill) {
      return true;
   }
   uint64_t sector = h.hashOffset + first;
   uint64_t n = f->digestCapacity > sector
                   ? std::min<uint64_t>(uint64_t(h.hashBufferSectors),
                                        f->digestCapacity - sector)
                   : 0;
   DiskLibError e = n == 0 ? (DiskLibError)DISKLIBERR_SUCCESS : ReadDigest(f, sector, n, b->bytes);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not pre-fill hash buffer: %s (%d).\n",
                "DigestLibFilePreFillHashArray", DiskLib_Err2String(e), (int)e);
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: pre-fill hash array failed: %s (%d).\n",
                "DigestLibFileProcessBitmap", DigestLib_Err2String(DIGESTLIB_ERR_IO),
                (int)DIGESTLIB_ERR_IO);
      FreeList_Release(b->block);
      b->block = nullptr;
      return false;
   }
   return true;
}

/* Queues the write of the records filled so far; the completion hands the
 * buffer back to the pool. */
DiskLibError WriteBuffer(DigestLibFile *f, HashBuffer *b)
{
   const DigestHeader &h = f->header;
   uint64_t sectors = CeilDiv(b->filled, kSector);
   uint64_t sector = h.hashOffset + b->first;
   if (sector + sectors > f->digestCapacity) {
      sectors = f->digestCapacity > sector ? f->digestCapacity - sector : 0;
   }
   void *block = b->block;
   b->block = nullptr;
   if (sectors == 0) {
      FreeList_Release(block);
      return DISKLIBERR_SUCCESS;
   }
   WriteContext *w = new WriteContext{f, block};
   DiskLibError e = DiskLib_Write(f->digestDisk, sector, sectors, b->bytes, WriteDigestCB, w);
   return DISKLIB_ERROR_CODE(e) == DISKLIBERR_ASYNC ? (DiskLibError)DISKLIBERR_SUCCESS : e;
}

/*
 * One hashing of the chunks set in a bitmap, passed from step to step: the
 * two chunk reads, the chunk handed to the helper last, the hash output
 * buffer being filled and whether record writes are queued.
 */
struct HashRun {
   static constexpr const char *fn = "DigestLibFileProcessBitmap";

   DigestLibFile *f;
   const DigestHeader &h;
   BitVector *bitmap;
   uint64_t first;
   uint64_t chunks;
   DigestLibProgressFunc progress;
   void *data;
   uint64_t L;
   uint64_t N;
   bool prefill;
   uint64_t S;
   uint64_t C;
   uint64_t K;

   ChunkContext ctx[2] = {};
   HashBuffer buf = {};
   uint64_t bufEnd = 0;
   bool queued = false;
   DigestLibError err = DIGESTLIB_SUCCESS;
   Hasher *hasher = nullptr;
   ChunkContext *previous = nullptr;

   HashRun(DigestLibFile *file, BitVector *bits, uint64_t from, uint64_t below,
           DigestLibProgressFunc progressFn, void *progressData, uint64_t l, uint64_t n,
           bool pre)
      : f(file), h(file->header), bitmap(bits), first(from), chunks(below),
        progress(progressFn), data(progressData), L(l), N(n), prefill(pre),
        S(h.blockSize / kSector), C(h.journalCoverage / kSector), K(C / S)
   {
   }

   uint64_t RecordByte(uint64_t chunk) const { return chunk * K * h.hashSize; }
   DigestLibError IoError() const
   {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: an asynchronous IO error happened.\n", fn);
      return DIGESTLIB_ERR_IO;
   }

   void KeepChunkBuffers();
   void HashBitmap();
   DigestLibError NextBuffer(uint64_t c);
   void HashChunk(uint64_t c);
   void FlushLast();
   DigestLibError WaitWrites();

   bool Post(ChunkContext *c);
   DigestLibError Finish(ChunkContext *c);
};

void HashRun::KeepChunkBuffers()
{
   /* Records of a chunk that share a sector with a neighbour's keep the
    * neighbour's bytes only when the buffer is read first. */
   if ((K * h.hashSize) % kSector != 0) {
      prefill = true;
   }
   /* The chunk buffers stay with the file: a fresh 16 MiB each time would
    * cost more than the reads it serves. */
   if (f->chunkBufferBytes != h.journalCoverage) {
      for (uint8_t *&b : f->chunkBuffers) {
         free(b);
         b = static_cast<uint8_t *>(AlignedAlloc(h.journalCoverage));
      }
      f->chunkBufferBytes = h.journalCoverage;
   }
   for (int i = 0; i < 2; i++) {
      ctx[i].buffer = f->chunkBuffers[i];
   }
}

/* Hands a finished read to the helper; false when the read failed. */
bool HashRun::Post(ChunkContext *c)
{
   if (!c->done) {
      return false;
   }
   hasher->Post(c->buffer, c->blocks, buf.bytes + (RecordByte(c->chunk) - buf.first * kSector));
   return true;
}

/* Once the helper has hashed a chunk: its records count in the buffer, its
 * blocks have hashes and its journal bit goes. */
DigestLibError HashRun::Finish(ChunkContext *c)
{
   DigestLibError e = hasher->Wait();
   if (e != DIGESTLIB_SUCCESS) {
      return e;
   }
   uint64_t firstBlock = c->chunkStart / S;
   uint64_t end = RecordByte(c->chunk) - buf.first * kSector + c->blocks * h.hashSize;
   buf.filled = std::max(buf.filled, end);
   BitVector_SetRange(f->hashBitmap, firstBlock, c->blocks, true);
   if (JournalSet(f, c->chunk)) {
      BitVector_SetRange(f->journalBitmap, c->chunk, 1, false);
   }
   return DIGESTLIB_SUCCESS;
}

/* Every run of set bits below `chunks`, chunk by chunk, into hash buffers
 * taken as the records move on. */
void HashRun::HashBitmap()
{
   f->asyncError = false;
   uint64_t at = first, len = 0;
   if (!TakeBuffer(f, &buf, RecordByte(first) / kSector, prefill)) {
      err = DIGESTLIB_ERR_IO;
   } else {
      bufEnd = (buf.first + h.hashBufferSectors) * kSector;
   }
   while (err == DIGESTLIB_SUCCESS && BitVector_NextExtent(bitmap, at, true, &at, &len) &&
          len > 0 && at < chunks) {
      uint64_t runEnd = std::min(at + len, chunks);
      for (uint64_t c = at; c < runEnd && err == DIGESTLIB_SUCCESS; c++) {
         uint64_t blocks = CeilDiv(std::min<uint64_t>(C, h.capacity - c * C), S);
         uint64_t recEnd = RecordByte(c) + blocks * h.hashSize;
         if (RecordByte(c) < buf.first * kSector || recEnd > bufEnd) {
            err = NextBuffer(c);
            if (err != DIGESTLIB_SUCCESS) {
               break;
            }
         }
         HashChunk(c);
      }
      at = runEnd;
   }
   FlushLast();
}

/* The batch ends: hash its last chunk, then queue the buffer and take the
 * one chunk c's records go in. */
DigestLibError HashRun::NextBuffer(uint64_t c)
{
   if (previous != nullptr) {
      DigestLibError e = Post(previous) ? Finish(previous) : IoError();
      previous = nullptr;
      if (e != DIGESTLIB_SUCCESS) {
         return e;
      }
   }
   if (buf.filled > 0) {
      DiskLibError e = WriteBuffer(f, &buf);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: hash buffer flush failed : %s (%d).\n", fn,
                   DiskLib_Err2String(e), (int)e);
         return DIGESTLIB_ERR_IO;
      }
      queued = true;
   } else {
      FreeList_Release(buf.block);
      buf.block = nullptr;
   }
   if (f->asyncError) {
      return IoError();
   }
   if (!TakeBuffer(f, &buf, RecordByte(c) / kSector, prefill)) {
      return DIGESTLIB_ERR_IO;
   }
   bufEnd = (buf.first + h.hashBufferSectors) * kSector;
   return DIGESTLIB_SUCCESS;
}

/* Chunk c's read starts while the helper hashes the previous chunk. */
void HashRun::HashChunk(uint64_t c)
{
   ChunkContext *cur = &ctx[c % 2];
   if (cur == previous) {
      cur = &ctx[(c + 1) % 2];
   }
   ChunkReadStart(f, cur, c);
   bool posted = false;
   if (previous != nullptr) {
      posted = Post(previous);
      if (!posted) {
         err = IoError();
      }
   }
   /* While the helper hashes: the queued record writes, then the read just
    * started. */
   if (queued) {
      DiskLib_Wait(f->digestDisk);
   }
   WaitChunkRead(f);
   if (previous != nullptr && posted) {
      DigestLibError e = Finish(previous);
      if (err == DIGESTLIB_SUCCESS) {
         err = e;
      }
   }
   previous = cur;
   if (err == DIGESTLIB_SUCCESS && progress != nullptr &&
       !progress(data, c + 1 + chunks * (N - L - 1), chunks * N)) {
      err = DIGESTLIB_ERR_CANCELLED;
   }
}

/* The last chunk hashed and the last buffer queued. */
void HashRun::FlushLast()
{
   if (err == DIGESTLIB_SUCCESS && previous != nullptr) {
      err = Post(previous) ? Finish(previous) : IoError();
   }
   if (err == DIGESTLIB_SUCCESS && buf.block != nullptr) {
      DiskLibError e = WriteBuffer(f, &buf);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: last hash buffer flush failed : %s (%d).\n", fn,
                   DiskLib_Err2String(e), (int)e);
         err = DIGESTLIB_ERR_IO;
      }
      queued = true;
   }
}

/* Once the helper has stopped: the buffer back to the pool and the queued
 * writes waited for. */
DigestLibError HashRun::WaitWrites()
{
   if (buf.block != nullptr) {
      FreeList_Release(buf.block);
   }
   if (queued) {
      DiskLibError e = DiskLib_Wait(f->digestDisk);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: wait failed : %s (%d).\n", fn, DiskLib_Err2String(e),
                   (int)e);
         err = err == DIGESTLIB_SUCCESS ? DIGESTLIB_ERR_IO : err;
      }
   }
   if (err == DIGESTLIB_SUCCESS && f->asyncError) {
      err = IoError();
   }
   return err;
}

/*
 * Reads and hashes the chunks set in the bitmap below `chunks`: reading of
 * chunk n + 1 overlaps hashing of chunk n (two chunk buffers, alternating),
 * and each full hash buffer is written while hashing goes on.
 */
DigestLibError HashRuns(DigestLibFile *f, BitVector *bitmap, uint64_t first, uint64_t chunks,
                        DigestLibProgressFunc progress, void *data, uint64_t L, uint64_t N,
                        bool prefill)
{
   HashRun run(f, bitmap, first, chunks, progress, data, L, N, prefill);
   run.KeepChunkBuffers();
   {
      Hasher hasher(f);
      run.hasher = &hasher;
      run.HashBitmap();
      run.hasher = nullptr;
   }
   return run.WaitWrites();
}

/* Every chunk below `chunks` whose bit is clear gets the hash of a zero block. */
DigestLibError ProcessZeroChunks(DigestLibFile *f, const BitVector *bitmap, uint64_t chunks)
{
   static const char fn[] = "DigestLibFileProcessZeroChunks";
   DigestLibError err = ZeroHash(f);
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to process zero chunks: %s (%d).\n", fn,
                DigestLib_Err2String(err), (int)err);
      return DIGESTLIB_ERR_CRYPTO;
   }
   const DigestHeader &h = f->header;
   uint64_t S = h.blockSize / kSector, C = h.journalCoverage / kSector;
   for (uint64_t c = 0; c < chunks; c++) {
      if (c < bitmap->numBits && BitVector_Test(bitmap, c)) {
         continue;
      }
      uint64_t start = c * C;
      uint64_t blocks = CeilDiv(std::min<uint64_t>(C, h.capacity - start), S);
      std::vector<uint8_t> records(blocks * h.hashSize);
      for (uint64_t b = 0; b < blocks; b++) {
         memcpy(records.data() + b * h.hashSize, f->zeroHash, h.hashSize);
      }
      err = WriteRecords(f, start / S, blocks, records.data(), fn);
      if (err != DIGESTLIB_SUCCESS) {
         return err;
      }
      BitVector_SetRange(f->hashBitmap, start / S, blocks, true);
      if (JournalSet(f, c)) {
         BitVector_SetRange(f->journalBitmap, c, 1, false);
      }
   }
   return DIGESTLIB_SUCCESS;
}

DigestLibError ProcessBitmap(DigestLibFile *f, BitVector *bitmap, DigestLibProgressFunc progress,
                             void *data, uint32_t linkIndex, uint32_t linkCount, bool zeroChunks)
{
   static const char fn[] = "DigestLibFileProcessBitmap";
   const DigestHeader &h = f->header;
   uint64_t chunks = Chunks(h);
   uint64_t N = std::max<uint32_t>(linkCount, 1);
   uint64_t L = std::min<uint64_t>(linkIndex, N - 1);
   uint64_t first = 0;
   bool any = BitVector_NextBit(bitmap, 0, true, &first) && first < chunks;
   DigestLibError err = DIGESTLIB_SUCCESS;
   if (any) {
      err = WriteHeader(f, 0, fn);
      if (err != DIGESTLIB_SUCCESS) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to flush header: %s (%d).\n", fn,
                   DigestLib_Err2String(err), (int)err);
         return err;
      }
      err = HashRuns(f, bitmap, first, chunks, progress, data, L, N, !zeroChunks);
      if (err != DIGESTLIB_SUCCESS) {
         return err;
      }
   }
   if (zeroChunks) {
      err = ProcessZeroChunks(f, bitmap, chunks);
      if (err != DIGESTLIB_SUCCESS) {
         return err;
      }
   }
   if (linkIndex == 0 && progress != nullptr && !progress(data, chunks, chunks)) {
      return DIGESTLIB_ERR_CANCELLED;
   }
   err = FlushBitmaps(f, fn);
   if (err == DIGESTLIB_SUCCESS) {
      err = WriteHeader(f, 1, fn);
   }
   return err;
}

DigestLibError EnsureBitmaps(DigestLibFile *f, const char *fn)
{
   if (f->journalBitmap != nullptr && f->hashBitmap != nullptr) {
      return DIGESTLIB_SUCCESS;
   }
   DigestLibError err = InitBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not read read bitmaps for digest\n", fn);
   }
   return err;
}

bool Usable(const DigestLibFile *f)
{
   return f != nullptr && f->digestDisk != nullptr && (f->flags & DISKLIB_OPEN_NOIO) == 0 &&
          f->header.magic == DIGESTLIB_MAGIC && f->header.blockSize != 0 &&
          f->header.journalCoverage != 0;
}

std::string Hex(const uint8_t *bytes, size_t n)
{
   std::string out(3 * n + 1, '\0');
   Util_HexEncodeSpaced(&out[0], out.size(), bytes, n);
   out.resize(strlen(out.c_str()));
   return out;
}

/* Sectors [from, from + count) of one disk to another place of a second,
 * 1024 sectors per step through one buffer. */
DigestLibError CopySectors(DiskHandle src, uint64_t from, DiskHandle dst, uint64_t to,
                           uint64_t count, const char *fn)
{
   constexpr uint64_t kStep = 1024;
   uint8_t *buffer = static_cast<uint8_t *>(AlignedAlloc(kStep * kSector));
   DigestLibError err = DIGESTLIB_SUCCESS;
   for (uint64_t done = 0; done < count && err == DIGESTLIB_SUCCESS;) {
      uint64_t n = std::min(kStep, count - done);
      DiskLibError e = DiskLib_Read(src, from + done, n, buffer, nullptr, nullptr);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: read error : %s (%d).\n", fn, DiskLib_Err2String(e),
                   (int)e);
         err = DIGESTLIB_ERR_IO;
         break;
      }
      e = DiskLib_Write(dst, to + done, n, buffer, nullptr, nullptr);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: write error : %s (%d).\n", fn,
                   DiskLib_Err2String(e), (int)e);
         err = DIGESTLIB_ERR_IO;
      }
      done += n;
   }
   free(buffer);
   return err;
}

/*
 * Re-creates the digest disk under "<path>-digest" with the records at the
 * grown layout's hashOffset, then lets it take the old name.  The caller
 * writes the bitmaps (from memory) and the header to it afterwards.  The
 * old disk is left untouched until the new one is complete.
 */
DigestLibError GrowDisk(DigestLibFile *f, const char *path, const DigestHeader &old,
                        const DigestHeader &grown, uint64_t newDigestCapacity,
                        uint64_t oldDigestCapacity)
{
   static const char fn[] = "DigestLibFileGrowDisk";
   char *joined = Str_Asprintf(nullptr, "%s-%s", path, "digest");
   std::string newPath = joined;
   free(joined);
   DiskLib_Unlink(newPath.c_str(), nullptr);   /* a leftover of an earlier attempt */
   DiskLibInfo *info = nullptr;
   DiskLibError e = DiskLib_GetInfo(f->digestDisk, &info);
   if (DISKLIB_SUCCEEDED(e)) {
      DiskLibCreateParam cp;
      memset(&cp, 0, sizeof cp);
      uint32_t adapter = DISKLIB_ADAPTER_IDE;
      if (DISKLIB_FAILED(DiskLib_GetAdapterType(f->digestDisk, &adapter))) {
         adapter = DISKLIB_ADAPTER_IDE;
      }
      cp.adapterType = adapter;
      cp.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      cp.logicalSectorSize = info->logicalSectorSize;
      cp.physicalSectorSize = info->physicalSectorSize;
      DiskLibCreateParamRequest req = {};
      req.flags = DISKLIB_CPGS_SET_CAPACITY | DISKLIB_CPGS_SET_FILENAME |
                  DISKLIB_CPGS_SET_GRAINSIZE;
      req.capacity = newDigestCapacity;
      req.fileName = const_cast<char *>(newPath.c_str());
      req.grainSize = 128;
      DiskLibCreateParamGetOrSet(&cp, &req);
      e = DiskLib_Create(&cp, nullptr, nullptr);
      DiskLib_FreeCreateParam(&cp);
      DiskLib_FreeInfo(info);
   }
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: digest disk create failed: %s (%d).\n", fn,
                DiskLib_Err2String(e), (int)e);
      DiskLib_Unlink(newPath.c_str(), nullptr);
      return DIGESTLIB_ERR_DISKLIB;
   }
   DiskHandle fresh = nullptr;
   e = DiskLib_Open(newPath.c_str(), DISKLIB_OPEN_LOCK, nullptr, &fresh);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: open failed for '%s': %s (%d).\n", fn,
                newPath.c_str(), DiskLib_Err2String(e), (int)e);
      DiskLib_Unlink(newPath.c_str(), nullptr);
      return DIGESTLIB_ERR_DISKLIB;
   }
   e = DiskLibSetDigestDDBEntry(fresh);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to set digest DDB entry: %s\n", fn,
                DiskLib_Err2String(e));
      DiskLib_Close(fresh);
      DiskLib_Unlink(newPath.c_str(), nullptr);
      return DIGESTLIB_ERR_DISKLIB;
   }
   uint64_t count = oldDigestCapacity > old.hashOffset ? oldDigestCapacity - old.hashOffset : 0;
   uint64_t room = newDigestCapacity > grown.hashOffset ? newDigestCapacity - grown.hashOffset : 0;
   DigestLibError err = CopySectors(f->digestDisk, old.hashOffset, fresh, grown.hashOffset,
                                    std::min(count, room), fn);
   if (err != DIGESTLIB_SUCCESS) {
      DiskLib_Close(fresh);
      DiskLib_Unlink(newPath.c_str(), nullptr);
      return err;
   }
   e = DiskLib_Close(fresh);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to close tmp digest '%s': %s (%d).\n", fn,
                newPath.c_str(), DiskLib_Err2String(e), (int)e);
   }
   e = DiskLib_Close(f->digestDisk);
   f->digestDisk = nullptr;
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: close failed on the original digest disk : %s (%d).\n",
                fn, DiskLib_Err2String(e), (int)e);
   }
   std::string remaining = path;
   if (DISKLIB_FAILED(DiskLib_Unlink(path, nullptr)) ||
       DISKLIB_FAILED(DiskLib_Rename(newPath.c_str(), path, nullptr))) {
      /* The data disk names the new file: it holds the records. */
      remaining = newPath;
      std::string base = newPath.substr(newPath.find_last_of('/') + 1);
      if (f->dataDisk != nullptr) {
         DiskLib_DBSet(f->dataDisk, "digestFilename", base.c_str());
      }
   }
   DiskHandle reopened = nullptr;
   e = DiskLib_Open(remaining.c_str(), f->flags | DISKLIB_OPEN_LOCK, nullptr, &reopened);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: Failed to open digest handle.\n", fn);
      return DIGESTLIB_ERR_DISKLIB;
   }
   f->digestDisk = reopened;
   f->digestCapacity = newDigestCapacity;
   return DIGESTLIB_SUCCESS;
}

}  // namespace

extern "C" {

DigestLibError DigestLib_FileProcessLink(DigestLibFile *f, DigestLibProgressFunc progress,
                                         void *data, bool zeroChunks, uint32_t linkIndex,
                                         uint32_t linkCount, BitVector *chunks)
{
   static const char fn[] = "DigestLib_FileProcessLink";
   if (!Usable(f) || chunks == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   DigestLibError err = EnsureBitmaps(f, fn);
   if (err == DIGESTLIB_SUCCESS) {
      err = ProcessBitmap(f, chunks, progress, data, linkIndex, linkCount, zeroChunks);
   }
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: bitmap processing failed: %s (%d).\n", fn,
                DigestLib_Err2String(err), (int)err);
   }
   return err;
}

DigestLibError DigestLib_FileHashRecompute(DigestLibFile *f, DigestLibProgressFunc progress,
                                           void *data)
{
   static const char fn[] = "DigestLib_FileHashRecompute";
   if (!Usable(f)) {
      return DIGESTLIB_ERR_INVALID;
   }
   DigestLibError err = EnsureBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      return err;
   }
   const DigestHeader &h = f->header;
   BitVector *bitmap = BitVector_Alloc(h.journalBitmapDiskSize * 4096);
   if (bitmap == nullptr) {
      return DIGESTLIB_ERR_MEM;
   }
   uint64_t K = h.journalCoverage / h.blockSize;
   uint64_t at = 0, len = 0;
   while (BitVector_NextExtent(f->hashBitmap, at, false, &at, &len) && len > 0 &&
          at < h.numBlocks) {
      uint64_t last = std::min<uint64_t>(at + len, h.numBlocks) - 1;
      BitVector_SetRange(bitmap, at / K, last / K - at / K + 1, true);
      at += len;
   }
   for (uint64_t c = 0; c < h.numJournalBits; c++) {
      if (JournalSet(f, c)) {
         BitVector_SetRange(bitmap, c, 1, true);
      }
   }
   err = ProcessBitmap(f, bitmap, progress, data, 0, 1, false);
   BitVector_Free(bitmap);
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: bitmap processing failed: %s (%d).\n", fn,
                DigestLib_Err2String(err), (int)err);
   }
   return err;
}

bool DigestLib_FileNeedRecompute(DigestLibFile *f)
{
   static const char fn[] = "DigestLib_FileNeedRecompute";
   if (f == nullptr) {
      return false;
   }
   if (f->flags & DISKLIB_OPEN_NOIO) {
      DIGESTLOG(DIGESTLIB_LOG_INFO,
                "%s: digest opened with NOIO - can't tell if the disk needs recompute.\n", fn);
      return false;
   }
   const DigestHeader &h = f->header;
   if (h.magic != DIGESTLIB_MAGIC) {
      DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: invalid magic 0x%x.\n", fn, h.magic);
      return true;
   }
   if (h.valid != 1) {
      DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: header not valid.\n", fn);
      return true;
   }
   uint32_t cid = 0;
   if (f->dataDisk != nullptr && DISKLIB_SUCCEEDED(DiskLib_GetContentID(f->dataDisk, &cid)) &&
       cid != h.contentID) {
      DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: CID mismatch -> disk=0x%x, header=0x%x.\n", fn, cid,
                h.contentID);
      return true;
   }
   if (InitBitmaps(f, fn) != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_INFO,
                "%s: could not read read bitmaps for digest, must recompute\n", fn);
      return true;
   }
   uint64_t clear = 0;
   if (BitVector_NextBit(f->hashBitmap, 0, false, &clear) && clear < h.numBlocks) {
      return true;
   }
   for (uint64_t c = 0; c < h.numJournalBits; c++) {
      if (JournalSet(f, c)) {
         return true;
      }
   }
   return false;
}

DigestLibError DigestLib_FileGetHashByOffset(DigestLibFile *f, size_t count, uint64_t *offsets,
                                             BitVector *found, uint8_t *hashes, void *)
{
   static const char fn[] = "DigestLib_FileGetHashByOffset";
   if (!Usable(f) || offsets == nullptr || found == nullptr || hashes == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   if (found->numBits < count) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR,
                "%s: incorrect number of bits, should be at least %zu, is %lu.\n", fn, count,
                (unsigned long)found->numBits);
      return DIGESTLIB_ERR_INVALID;
   }
   BitVector_SetRange(found, 0, found->numBits, false);
   std::sort(offsets, offsets + count);
   DigestLibError err = EnsureBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      return err;
   }
   const DigestHeader &h = f->header;
   uint64_t S = h.blockSize / kSector, C = h.journalCoverage / kSector;
   uint8_t *buf = static_cast<uint8_t *>(AlignedAlloc(4096 + kSector));
   uint64_t lastSector = UINT64_MAX;
   for (size_t i = 0; i < count; i++) {
      uint64_t o = offsets[i];
      if (o < h.startSector) {
         continue;
      }
      if ((o - h.startSector) % S != 0) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: block %lu is not on a block boundary.\n", fn,
                   (unsigned long)o);
         err = DIGESTLIB_ERR_INVALID;
         break;
      }
      if (o >= h.startSector + h.capacity) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: block %lu is beyond the end of the disk.\n", fn,
                   (unsigned long)o);
         err = DIGESTLIB_ERR_INVALID;
         break;
      }
      uint64_t b = (o - h.startSector) / S;
      if (!BitVector_Test(f->hashBitmap, b) || JournalSet(f, (o - h.startSector) / C)) {
         continue;
      }
      uint64_t byte = b * h.hashSize;
      uint64_t sector = byte / kSector;
      if (sector != lastSector) {
         uint64_t avail = f->digestCapacity - (h.hashOffset + sector);
         uint64_t n = std::min<uint64_t>(8, avail);
         DiskLibError e = ReadDigest(f, h.hashOffset + sector, n, buf);
         if (DISKLIB_FAILED(e)) {
            DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: fail to read sector %lu: %s (%d).\n", fn,
                      (unsigned long)(h.hashOffset + sector), DiskLib_Err2String(e), (int)e);
            err = DIGESTLIB_ERR_IO;
            break;
         }
         lastSector = sector;
      }
      memcpy(hashes + i * h.hashSize, buf + byte % kSector, h.hashSize);
      BitVector_SetRange(found, i, 1, true);
   }
   free(buf);
   return err;
}

DigestLibError DigestLib_DiskCheck(DigestLibFile *f, void *, DigestLibProgressFunc progress,
                                   void *data, uint32_t *count, DigestMismatch **mismatches)
{
   static const char fn[] = "DigestLib_DiskCheck";
   if (count != nullptr) {
      *count = 0;
   }
   if (mismatches != nullptr) {
      *mismatches = nullptr;
   }
   if (!Usable(f) || (f->flags & DISKLIB_OPEN_RDONLY) || count == nullptr ||
       mismatches == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   DigestLibError err = EnsureBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      return err;
   }
   const DigestHeader &h = f->header;
   uint64_t S = h.blockSize / kSector, C = h.journalCoverage / kSector, K = C / S;
   uint8_t *buffer = static_cast<uint8_t *>(AlignedAlloc(h.journalCoverage));
   std::vector<uint8_t> stored(K * h.hashSize), computed(h.hashSize);
   std::vector<DigestMismatch> found;
   bool failed = false;
   uint64_t done = 0;
   for (uint64_t c = 0; c < Chunks(h) && !failed; c++) {
      uint64_t start = c * C;
      uint64_t sectors = std::min<uint64_t>(C, h.capacity - start);
      uint64_t blocks = CeilDiv(sectors, S);
      memset(buffer, 0, h.journalCoverage);
      if (DISKLIB_FAILED(ReadData(f, start, sectors, buffer))) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not read data at offset #%lu: %s (%d).\n", fn,
                   (unsigned long)start, "I/O error", 2);
         failed = true;
         break;
      }
      uint64_t firstBlock = start / S;
      uint64_t b0 = firstBlock * h.hashSize, b1 = (firstBlock + blocks) * h.hashSize;
      uint64_t s0 = b0 / kSector, n = CeilDiv(b1, kSector) - s0;
      uint8_t *raw = static_cast<uint8_t *>(AlignedAlloc(n * kSector));
      DiskLibError e = ReadDigest(f, h.hashOffset + s0, n, raw);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not read digest at offset #%lu: %s (%d).\n",
                   fn, (unsigned long)(h.hashOffset + s0), DiskLib_Err2String(e), (int)e);
         free(raw);
         failed = true;
         break;
      }
      memcpy(stored.data(), raw + (b0 - s0 * kSector), b1 - b0);
      free(raw);
      for (uint64_t b = 0; b < blocks; b++) {
         if (HashBlock(f, buffer + b * h.blockSize, h.blockSize, computed.data()) != 0) {
            failed = true;
            break;
         }
         const uint8_t *rec = stored.data() + b * h.hashSize;
         if (memcmp(rec, computed.data(), h.hashSize) != 0 &&
             BitVector_Test(f->hashBitmap, firstBlock + b)) {
            DigestMismatch m;
            m.sector = h.startSector + (firstBlock + b) * S;
            m.storedHash = strdup(Hex(rec, h.hashSize).c_str());
            m.computedHash = strdup(Hex(computed.data(), h.hashSize).c_str());
            found.push_back(m);
         }
      }
      done += blocks;
      if (!failed && progress != nullptr && !progress(data, done, h.numBlocks)) {
         failed = true;
      }
   }
   free(buffer);
   if (failed || found.empty()) {
      for (DigestMismatch &m : found) {
         free(m.storedHash);
         free(m.computedHash);
      }
      return DIGESTLIB_SUCCESS;
   }
   DigestMismatch *array =
      static_cast<DigestMismatch *>(calloc(found.size(), sizeof(DigestMismatch)));
   std::copy(found.begin(), found.end(), array);
   *count = (uint32_t)found.size();
   *mismatches = array;
   return DIGESTLIB_SUCCESS;
}

void DigestLib_FreeMismatches(DigestMismatch *m, uint32_t count)
{
   if (m == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < count; i++) {
      free(m[i].storedHash);
      free(m[i].computedHash);
   }
   free(m);
}

DigestLibError DigestLib_DigestGetInfo(DigestLibFile *f, const DiskLibInfo *dataInfo,
                                       DigestInfo **out)
{
   static const char fn[] = "DigestLib_DigestGetInfo";
   if (out != nullptr) {
      *out = nullptr;
   }
   if (!Usable(f) || dataInfo == nullptr || out == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   DigestLibError err = EnsureBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      return err;
   }
   const DigestHeader &h = f->header;
   uint64_t hashBits = BitVector_Count(f->hashBitmap);
   if (hashBits > h.numBlocks) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: invalid number of bit set in the hash bitmap.\n", fn);
      return DIGESTLIB_ERR_INVALID;
   }
   uint64_t journalBits = BitVector_Count(f->journalBitmap);
   uint64_t stale = std::min<uint64_t>(h.numBlocks, journalBits * h.journalCoverage / h.blockSize);
   DigestInfo *info = static_cast<DigestInfo *>(calloc(1, sizeof(DigestInfo)));
   info->blockSize = h.blockSize;
   info->journalCoverage = h.journalCoverage;
   info->numBlocks = h.numBlocks;
   info->validHashes = (uint32_t)(hashBits > stale ? hashBits - stale : 0);
   info->hashSize = h.hashSize;
   info->contentID = h.contentID;
   info->digestFileName =
      dataInfo->digestFilename != nullptr ? strdup(dataInfo->digestFilename) : nullptr;
   info->dataFileName = dataInfo->linkNames != nullptr && dataInfo->linkNames[0] != nullptr
                           ? strdup(dataInfo->linkNames[0])
                           : nullptr;
   info->version = h.version;
   info->dualHash = h.dualHash;
   info->incomplete = info->validHashes != h.numBlocks;
   info->startSector = (uint8_t)h.startSector;
   info->journalBitmapOffset = h.journalBitmapOffset;
   info->hashBitmapOffset = h.hashBitmapOffset;
   info->hashOffset = h.hashOffset;
   *out = info;
   return DIGESTLIB_SUCCESS;
}

void DigestLib_FreeInfo(DigestInfo *info)
{
   if (info == nullptr) {
      return;
   }
   free(info->digestFileName);
   free(info->dataFileName);
   free(info);
}

void DigestLib_InvalidateHashes(DigestLibFile *f)
{
   static const char fn[] = "DigestLib_InvalidateHashes";
   if (!Usable(f)) {
      return;
   }
   DigestLibError err = ZeroBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR,
                "%s: Could not zero bitmaps of digest,digest maybe out of sync with disk: %s\n",
                fn, DigestLib_ErrToMsg(err));
      return;
   }
   /* What memory held no longer matches the disk. */
   BitVector_Free(f->hashBitmap);
   BitVector_Free(f->journalBitmap);
   f->hashBitmap = f->journalBitmap = nullptr;
}

DigestLibError DigestLib_FileGrow(DigestLibFile *f, const char *path, uint64_t capacity,
                                  uint64_t newDigestCapacity, uint64_t oldDigestCapacity)
{
   static const char fn[] = "DigestLib_FileGrow";
   if (!Usable(f) || path == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   DIGESTLOG(DIGESTLIB_LOG_INFO,
             "%s: digest file: %s, disk capacity %lu, digest capacity %lu, old digest capacity "
             "%lu.\n",
             fn, path, (unsigned long)capacity, (unsigned long)newDigestCapacity,
             (unsigned long)oldDigestCapacity);
   if (capacity > DIGESTLIB_MAX_CAPACITY) {
      return DIGESTLIB_ERR_TOOLARGE;
   }
   if (newDigestCapacity != 0) {
      f->digestCapacity = newDigestCapacity;
   }
   DigestHeader old = f->header;
   DigestHeader grown = old;
   /* The grown disk holds the same content behind a new content ID when
    * the grow replaced it: the records still describe it. */
   uint32_t cid = 0;
   if (f->dataDisk != nullptr && DISKLIB_SUCCEEDED(DiskLib_GetContentID(f->dataDisk, &cid))) {
      grown.contentID = cid;
   }
   ComputeLayout(&grown, capacity);
   if (old.version > 2) {
      grown.hashOffset = old.hashOffset;
      grown.hashBitmapOffset = old.hashBitmapOffset;
   }
   DIGESTLOG(DIGESTLIB_LOG_INFO,
             "%s: digest file: %s, hash offset %lu, journal bitmap disk size %lu, hash bitmap "
             "disk size %lu.\n",
             fn, path, (unsigned long)grown.hashOffset,
             (unsigned long)grown.journalBitmapDiskSize, (unsigned long)grown.hashBitmapDiskSize);
   bool moves = grown.hashOffset != old.hashOffset;
   if (moves && old.version > 2) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR,
                "%s: digest disk re-creation for disk extension                  is not valid "
                "on ZIDE 3.0\n",
                fn);
      return DIGESTLIB_ERR_INVALID;
   }
   uint64_t recordsEnd = grown.hashOffset + CeilDiv((uint64_t)grown.numBlocks * grown.hashSize,
                                                    kSector);
   if (recordsEnd > f->digestCapacity) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: Failed to grow digest disk.\n", fn);
      return DIGESTLIB_ERR_INVALID;
   }
   bool expandBitmapOnly = (grown.journalBitmapDiskSize != old.journalBitmapDiskSize ||
                            grown.hashBitmapDiskSize != old.hashBitmapDiskSize) &&
                           !moves;
   DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: expandBitmapOnly = %u\n", fn, (unsigned)expandBitmapOnly);
   DigestLibError err = InitBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: Failed to grow digest disk.\n", fn);
      return err;
   }
   /* The bits already held stay; the new ones read clear (stale). */
   if (!BitVector_Resize(&f->journalBitmap, grown.journalBitmapDiskSize * 4096) ||
       !BitVector_Resize(&f->hashBitmap, grown.hashBitmapDiskSize * 4096)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to allocate memory for hash bitmap.\n", fn);
      return DIGESTLIB_ERR_MEM;
   }
   if (old.numBlocks * (uint64_t)1 < f->hashBitmap->numBits) {
      BitVector_SetRange(f->hashBitmap, old.numBlocks,
                         f->hashBitmap->numBits - old.numBlocks, false);
   }
   /* A partial last block of the old size was hashed with zeros behind it:
    * it now holds more disk, so its record no longer holds. */
   uint64_t S = old.blockSize / kSector;
   if (old.capacity % S != 0 && old.numBlocks > 0) {
      BitVector_SetRange(f->hashBitmap, old.numBlocks - 1, 1, false);
   }
   if (moves) {
      /* The records move behind the larger bitmaps: a new digest disk is
       * built beside the old one, which stays whole until it is replaced. */
      err = GrowDisk(f, path, old, grown, f->digestCapacity, oldDigestCapacity);
      if (err != DIGESTLIB_SUCCESS) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: Failed to grow digest disk.\n", fn);
         return err;
      }
   } else {
      err = WriteHeader(f, 0, fn);
   }
   f->header = grown;
   if (err == DIGESTLIB_SUCCESS) {
      /* Both areas are rewritten whole from memory at their new places, so a
       * hash bitmap that moves behind a larger journal keeps its bits. */
      err = FlushBitmaps(f, fn);
   }
   if (err == DIGESTLIB_SUCCESS) {
      err = WriteHeader(f, 1, fn);
   }
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: Failed to grow digest disk.\n", fn);
      return DIGESTLIB_ERR_IO;
   }
   DiskLib_Sync(f->digestDisk, nullptr, nullptr);
   f->grown = true;
   DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: Completed grow digest file: %s.\n", fn, path);
   return DIGESTLIB_SUCCESS;
}

}  // extern "C"
