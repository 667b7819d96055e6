/*
 * The compression stages: deflate on the write side, inflate on the read
 * side, in zlib framing (window bits 15) or gzip framing (31).
 *
 * The message family (the "GZIP" or the "ZLIB" texts) is chosen by the
 * framing flag alone: zlib framing reports the GZIP texts and gzip framing
 * the ZLIB texts, as the message catalogues have them.
 */
#include "datatransform/dataTransformInt.h"

#include <zlib.h>

#include "text/msgList.h"

using namespace datatransform;

namespace {

// Both tables below are constants, so a stage can keep a plain pointer to one of them and never
// has to free it.
struct Texts {
   const char *nextInvalid;
   const char *memory;
   const char *init;
   const char *transfer;
};

const Texts kZlibFramingTexts = {
   MSGID(dt.gzip.stream.next.invalid) "The GZIP stream next transform is invalid.",
   MSGID(dt.gzip.stream.memory.failure) "A GZIP stream memory allocation failed.",
   MSGID(dt.gzip.stream.init.failed) "GZIP stream initialization failed.",
   MSGID(dt.gzip.stream.transfer.error) "A GZIP stream transfer error occurred.",
};

const Texts kGzipFramingTexts = {
   MSGID(dt.zlib.stream.next.invalid) "The ZLIB stream next transform is invalid.",
   MSGID(dt.zlib.stream.memory.failure) "A ZLIB stream memory allocation failed.",
   MSGID(dt.zlib.stream.init.failed) "ZLIB stream initialization failed.",
   MSGID(dt.zlib.stream.transfer.error) "A ZLIB stream transfer error occurred.",
};

const Texts &TextsFor(bool gzipFraming)
{
   return gzipFraming ? kGzipFramingTexts : kZlibFramingTexts;
}

int WindowBits(bool gzipFraming)
{
   // 15 asks zlib for a 32 KB window with its own header; adding 16 asks for the gzip wrapper
   // instead, hence 31.
   return gzipFraming ? 31 : 15;
}

struct Deflater : DataTransform {
   z_stream z = {};
   // True from a successful deflateInit2 until deflateEnd, so the destructor neither ends a stream
   // that never started nor ends one twice.
   bool initialised = false;
   const Texts *texts = nullptr;
   SecretBuffer out;
   bool moreData = true;
   bool failed = false;
   void Refuse(MsgList **messages) const { MsgList_AppendStr(messages, texts->transfer); }

   ~Deflater()
   {
      if (initialised) {
         deflateEnd(&z);
      }
   }
};

// Compresses the bytes and hands each filled part of out to the next stage as a non-final write. A
// call that is not final may pass nothing on, because zlib holds input back until it has enough to
// emit.
bool DeflateWriteOnce(DataTransform *stage, int final, const void *bytes, size_t length,
                      MsgList **messages)
{
   Deflater *d = StageOf<Deflater>(stage);
   const uint8_t *p = static_cast<const uint8_t *>(bytes);
   int flush = final ? Z_FINISH : Z_NO_FLUSH;
   /* zlib counts in uInt: feed very long inputs in pieces. */
   do {
      // A 2.5 GiB write goes in as 1, 1 and 0.5 GiB. The loop body also runs once for length 0,
      // which lets an empty final call still produce the end of the stream.
      size_t piece = std::min<size_t>(length, 1u << 30);
      d->z.next_in = const_cast<Bytef *>(p);
      d->z.avail_in = static_cast<uInt>(piece);
      p += piece;
      length -= piece;
      // Only the last piece may carry Z_FINISH; an earlier one would close the stream with input
      // still to come.
      int pieceFlush = length == 0 ? flush : Z_NO_FLUSH;
      int rc;
      // A full buffer means more output may be waiting, so deflate runs again. When finishing, it
      // also runs until Z_STREAM_END, or the trailer could be lost.
      do {
         d->z.next_out = d->out.Data();
         d->z.avail_out = static_cast<uInt>(d->out.Size());
         rc = deflate(&d->z, pieceFlush);
         // Z_BUF_ERROR is no failure here: it comes when the round before filled the buffer
         // exactly and nothing was left to do.
         if (rc == Z_STREAM_ERROR) {
            MsgList_AppendStr(messages, d->texts->transfer);
            return false;
         }
         size_t produced = d->out.Size() - d->z.avail_out;
         if (produced != 0 &&
             !DataTransform_Write(d->next, 0, d->out.Data(), produced, messages)) {
            return false;
         }
      } while (d->z.avail_out == 0 || (pieceFlush == Z_FINISH && rc != Z_STREAM_END));
   } while (length > 0);
   if (!final) {
      return true;
   }
   d->moreData = false;
   // The next stage gets its final call separately and without bytes, after all the compressed
   // data has gone out.
   if (!DataTransform_Write(d->next, 1, nullptr, 0, messages)) {
      return false;
   }
   deflateEnd(&d->z);
   d->initialised = false;
   return true;
}

struct Inflater : DataTransform {
   z_stream z = {};
   bool initialised = false;
   bool gzipFraming = false;
   const Texts *texts = nullptr;
   // z.next_in points into this buffer, so it may be refilled only once avail_in is 0.
   SecretBuffer in;
   bool outputPending = false;   /* the last call filled its destination */
   bool inMember = false;        /* bytes of an unfinished stream were read */
   bool streamEnded = false;     /* zlib framing: the one stream is complete */
   bool moreData = true;
   bool failed = false;
   void Refuse(MsgList **messages) const { MsgList_AppendStr(messages, texts->transfer); }

   ~Inflater()
   {
      if (initialised) {
         inflateEnd(&z);
      }
   }
};

// Returns true with *count 0 when there is nothing to deliver yet, and with DATATRANSFORM_END at
// the end. A caller must not take 0 for the end.
bool InflateReadOnce(DataTransform *stage, void *destination, size_t size, size_t *count,
                     MsgList **messages)
{
   Inflater *f = StageOf<Inflater>(stage);
   *count = 0;
   if (size == 0) {
      return true;
   }
   // With outputPending set, inflate may still hold decoded bytes, so it is called again before
   // any new input is fetched.
   if (f->z.avail_in == 0 && !f->outputPending) {
      // The end takes a call of its own, since the call that completed the stream needed *count
      // for its bytes.
      if (f->streamEnded) {
         f->moreData = false;
         *count = DATATRANSFORM_END;
         return true;
      }
      size_t got = 0;
      if (!DataTransform_Read(f->next, f->in.Data(), f->in.Size(), &got, messages)) {
         return false;
      }
      if (got == DATATRANSFORM_END) {
         /* A stream cut inside its compressed data is no clean end. */
         if (f->inMember) {
            MsgList_AppendStr(messages, f->texts->transfer);
            return false;
         }
         f->moreData = false;
         *count = DATATRANSFORM_END;
         return true;
      }
      if (got == 0) {
         return true;
      }
      f->z.next_in = f->in.Data();
      f->z.avail_in = static_cast<uInt>(got);
   }
   // Set before inflate runs, so that even one byte of a header counts as a begun stream.
   f->inMember = true;
   size_t want = std::min<size_t>(size, 1u << 30);
   f->z.next_out = static_cast<Bytef *>(destination);
   f->z.avail_out = static_cast<uInt>(want);
   int rc = inflate(&f->z, Z_SYNC_FLUSH);
   *count = want - f->z.avail_out;
   f->outputPending = f->z.avail_out == 0;
   if (rc == Z_STREAM_END) {
      f->inMember = false;
      // Needed when the last bytes filled the destination exactly. Left set, the next call would
      // skip the read, mark a new member as begun without input, and then report a clean end as a
      // cut stream.
      f->outputPending = false;
      // inflateReset leaves next_in and avail_in alone, so bytes of the following member that are
      // already in the buffer are decoded next.
      if (f->gzipFraming) {
         /* Another gzip member may follow: read it as part of the stream. */
         if (inflateReset(&f->z) != Z_OK) {
            MsgList_AppendStr(messages, f->texts->transfer);
            return false;
         }
      } else {
         f->streamEnded = true;
      }
      return true;
   }
   // Z_BUF_ERROR with no input left only means that inflate had nothing more to give after a full
   // destination; the next call fetches input.
   if (rc == Z_OK || (rc == Z_BUF_ERROR && f->z.avail_in == 0)) {
      return true;
   }
   MsgList_AppendStr(messages, f->texts->transfer);
   return false;
}

}  // namespace

extern "C" {

DataTransform *DataTransform_CreateDeflate(int level, bool gzipFraming, DataTransform *next,
                                           MsgList **messages)
{
   const Texts &texts = TextsFor(gzipFraming);
   if (next == nullptr || next->write == nullptr) {
      MsgList_AppendStr(messages, texts.nextInvalid);
      return nullptr;
   }
   Deflater *d = new (std::nothrow) Deflater;
   if (d == nullptr || !d->out.Allocate(DATATRANSFORM_CHUNK_SIZE)) {
      delete d;
      MsgList_AppendStr(messages, texts.memory);
      return nullptr;
   }
   d->read = nullptr;
   d->write = LatchedWrite<Deflater, DeflateWriteOnce>;
   d->destroy = DeleteStage<Deflater>;
   d->next = nullptr;
   d->texts = &texts;
   // zlib itself checks the level: -1 is its default and 0 to 9 are valid, while 42 ends here with
   // the init message.
   if (deflateInit2(&d->z, level, Z_DEFLATED, WindowBits(gzipFraming), 8,
                    Z_DEFAULT_STRATEGY) != Z_OK) {
      delete d;
      MsgList_AppendStr(messages, texts.init);
      return nullptr;
   }
   d->initialised = true;
   // Attached only after everything else has succeeded, so the stage deleted on a failure above
   // holds no link to the caller's next.
   d->next = next;
   return d;
}

DataTransform *DataTransform_CreateInflate(bool gzipFraming, DataTransform *next,
                                           MsgList **messages)
{
   const Texts &texts = TextsFor(gzipFraming);
   if (next == nullptr || next->read == nullptr) {
      MsgList_AppendStr(messages, texts.nextInvalid);
      return nullptr;
   }
   Inflater *f = new (std::nothrow) Inflater;
   if (f == nullptr || !f->in.Allocate(DATATRANSFORM_CHUNK_SIZE)) {
      delete f;
      MsgList_AppendStr(messages, texts.memory);
      return nullptr;
   }
   f->read = LatchedRead<Inflater, InflateReadOnce>;
   f->write = nullptr;
   f->destroy = DeleteStage<Inflater>;
   f->next = nullptr;
   f->texts = &texts;
   f->gzipFraming = gzipFraming;
   // The framing must match the data: with 31 inflate accepts only a gzip header, with 15 only a
   // zlib one.
   if (inflateInit2(&f->z, WindowBits(gzipFraming)) != Z_OK) {
      delete f;
      MsgList_AppendStr(messages, texts.init);
      return nullptr;
   }
   f->initialised = true;
   f->next = next;
   return f;
}

}  // extern "C"
