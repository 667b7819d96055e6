/*
 * The cipher stages: the sector-cipher writer and reader (stored format 1
 * of dataTransform.h) and the authenticated-encryption writer and reader
 * (format 2).
 *
 * The readers never seek: they keep one chunk read ahead, so that they
 * know which chunk is the last and holds the footers.  When the chunk read
 * ahead is shorter than the footers, the tail of the current chunk is moved
 * in front of it, so the last chunk always holds them whole.
 */
#include "datatransform/dataTransformInt.h"

#include <utility>

#include "text/msgList.h"

using namespace datatransform;

namespace {

#define DT_MSG_CIPHER_MEMORY MSGID(dt.cipher.memory.failure) "A crypto memory allocation failed."
#define DT_MSG_CIPHER_NEXT MSGID(dt.cipher.next.invalid) "The crypto next transform is invalid."
#define DT_MSG_CIPHER_FAILURE MSGID(dt.cipher.failure) "A cipher operation failed (%d)."
#define DT_MSG_AEAD_ERROR MSGID(dt.cipher.aead.error) "An AEAD operation failed (%d)."
#define DT_MSG_RANDOM_FAILURE MSGID(dt.blockPadding.randomFailure) \
   "Cryptographic random number generation failure."
#define DT_MSG_FOOTER_INVALID MSGID(dt.cipher.paddingFooterInvalid) \
   "The padding footer is invalid."
#define DT_MSG_TAG_FOOTER_INVALID MSGID(dt.cipher.tagFooterInvalid) "The tag footer is invalid."

// The readers take the last kSector decrypted bytes as the end of the padding footer and find its
// name at offset 0, the padding at 504 and the version at 508. This works only while a sector is
// exactly as long as the footer's 512-byte named part.
constexpr size_t kSector = CRYPTO_SECTOR_SIZE;
constexpr size_t kFooter = DATATRANSFORM_FOOTER_SIZE;
// The named part fills the last 512 bytes of the 4096-byte footer: 504 for the name and its NULs,
// 4 for the padding count, 4 for the version. The 3584 bytes in front of it are random filler that
// no reader looks at.
constexpr size_t kFooterNameOffset = kFooter - 512;
constexpr size_t kFooterNameSize = 504;
constexpr uint32_t kFooterVersion = 2;
constexpr size_t kTagNameSize = 32;
constexpr uint32_t kTagFooterVersion = 1;
// The largest tag the writer stores and the reader accepts. The tag sits between the 32-byte name
// and the 8 bytes of length and version, so this bound keeps the two from overlapping.
constexpr size_t kMaxTag = kFooter - kTagNameSize - 8 - 1;   /* 4055 */

/* The 4096-byte padding footer in plaintext. */
bool BuildPaddingFooter(uint8_t *footer, uint32_t padding, MsgList **messages)
{
   // The NULs between the name and the padding count come from this memset, as the name is copied
   // without its terminator. IsPaddingFooter refuses a footer in which one of those bytes is not
   // zero.
   memset(footer, 0, kFooter);
   if (CryptoRandom_GetBytes(footer, kFooterNameOffset) != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(messages, DT_MSG_RANDOM_FAILURE);
      return false;
   }
   memcpy(footer + kFooterNameOffset, DATATRANSFORM_CRYPTO_FOOTER_NAME,
          sizeof DATATRANSFORM_CRYPTO_FOOTER_NAME - 1);
   PutU32(footer + kFooter - 8, padding);
   PutU32(footer + kFooter - 4, kFooterVersion);
   return true;
}

/* Whether the 512 bytes at p start with the padding footer's name (and
 * its NUL padding). */
bool IsPaddingFooter(const uint8_t *p)
{
   static const char name[] = DATATRANSFORM_CRYPTO_FOOTER_NAME;
   if (memcmp(p, name, sizeof name - 1) != 0) {
      return false;
   }
   for (size_t i = sizeof name - 1; i < kFooterNameSize; i++) {
      if (p[i] != 0) {
         return false;
      }
   }
   return true;
}

/* ---- Shared read-ahead of the readers ---- */

struct ChunkedReader : DataTransform {
   Chunk chunks[2];
   Chunk *current = &chunks[0];
   Chunk *ahead = &chunks[1];
   // Set by the factory functions before the first read: one footer for the sector reader, two for
   // the authenticated reader. With the default of 0 a footer could end up split over two chunks.
   size_t keep = 0;          /* bytes the last chunk must hold whole */
   SecretBuffer out;         /* decrypted bytes not yet delivered */
   size_t outPos = 0;
   size_t outLength = 0;
   bool done = false;        /* the last chunk has been decoded */
   bool moreData = true;
   bool failed = false;

   static void Refuse(MsgList **messages)
   {
      MsgList_Append(messages, DT_MSG_CIPHER_FAILURE, 1);
   }

   // The output buffer is as large as a chunk because both decoders write as many bytes as they
   // take in, at the same offsets.
   bool Allocate()
   {
      return chunks[0].buffer.Allocate(DATATRANSFORM_CHUNK_SIZE) &&
             chunks[1].buffer.Allocate(DATATRANSFORM_CHUNK_SIZE) &&
             out.Allocate(DATATRANSFORM_CHUNK_SIZE);
   }

   /* Makes the current chunk ready; *last tells whether it ends the stream. */
   bool Advance(bool *last, MsgList **messages)
   {
      *last = false;
      // Only the first call finds an empty chunk that has not ended. Later on, Swap has already
      // put the chunk read ahead in this place.
      if (current->length == 0 && !current->ended && !FillChunk(*current, next, messages)) {
         return false;
      }
      if (current->ended) {
         *last = true;
         return true;
      }
      if (!FillChunk(*ahead, next, messages)) {
         return false;
      }
      // The stream stopped exactly at a chunk border, so the end shows up only as an empty read
      // ahead and the full current chunk is the one with the footers.
      if (ahead->length == 0) {
         *last = true;
         return true;
      }
      // Equality counts too: a last chunk of exactly keep bytes would hold the footers but not the
      // padding in front of them, which must be cut from the same chunk. With keep 4096 and 4096
      // bytes ahead, the last chunk grows to 8192 bytes and the current one shrinks by 4096. The
      // chunk size must therefore be at least twice keep.
      if (ahead->ended && ahead->length <= keep) {
         uint8_t *a = ahead->buffer.Data();
         // The bytes already read ahead have to move up before the tail of the current chunk is
         // copied over their old place. Stream order is kept: the tail first, then what followed
         // it.
         memmove(a + keep, a, ahead->length);
         memcpy(a, current->buffer.Data() + current->length - keep, keep);
         ahead->length += keep;
         current->length -= keep;
      }
      return true;
   }

   /* After a non-last chunk was decoded. */
   void Swap()
   {
      // Exchanges only the pointers, so no chunk data is copied. The old current chunk becomes the
      // empty read-ahead buffer, and its length and end mark must be cleared before it is filled
      // again.
      std::swap(current, ahead);
      ahead->length = 0;
      ahead->ended = false;
   }

   /* Delivers decoded bytes or the end; FALSE when a refill is due. */
   bool Deliver(void *destination, size_t size, size_t *count)
   {
      // Decoded bytes go out before the end is reported, so the output of the last chunk is still
      // delivered although done is already set. A small destination just takes several calls, with
      // outPos marking how far they got.
      if (outPos < outLength) {
         size_t n = std::min(size, outLength - outPos);
         memcpy(destination, out.Data() + outPos, n);
         outPos += n;
         *count = n;
         return true;
      }
      if (done) {
         moreData = false;
         *count = DATATRANSFORM_END;
         return true;
      }
      return false;
   }
};

/*
 * The read loop of both readers: refill and decode until bytes or the end can
 * be delivered.  lastChunk decodes the chunk that ends the stream, decode any
 * other one into the reader's output.
 */
template <class Reader>
bool ReadChunks(Reader *r, void *destination, size_t size, size_t *count, MsgList **messages,
                bool (*lastChunk)(Reader *, MsgList **),
                bool (*decode)(Reader *, const uint8_t *, size_t, MsgList **))
{
   while (!r->Deliver(destination, size, count)) {
      bool last = false;
      if (!r->Advance(&last, messages)) {
         return false;
      }
      // The last chunk sets the output range itself, since footers and padding are cut off there.
      // It also sets done, so the next Deliver returns either its bytes or the end and the loop
      // finishes.
      if (last) {
         if (!lastChunk(r, messages)) {
            return false;
         }
         continue;
      }
      if (!decode(r, r->current->buffer.Data(), r->current->length, messages)) {
         return false;
      }
      r->outPos = 0;
      // The length has to be taken before Swap, which makes current point to the other chunk.
      // Decoding does not change the length, so the whole chunk is output.
      r->outLength = r->current->length;
      r->Swap();
   }
   return true;
}

/*
 * The write loop of both writers: gather bytes into the plain chunk and hand
 * each full one to flush.
 */
template <class Writer, class Flush>
bool Gather(Writer *w, const void *bytes, size_t length, Flush flush)
{
   const uint8_t *p = static_cast<const uint8_t *>(bytes);
   while (length > 0) {
      size_t n = std::min(length, w->plain.Size() - w->filled);
      memcpy(w->plain.Data() + w->filled, p, n);
      w->filled += n;
      p += n;
      length -= n;
      // Flushing as soon as the chunk is full means that filled is below the buffer size whenever
      // this returns true. The final write relies on that: there is always room to pad up to the
      // next block, as long as the chunk size is a multiple of the block.
      if (w->filled == w->plain.Size()) {
         if (!flush()) {
            return false;
         }
         w->filled = 0;
      }
   }
   return true;
}

/* ---- Sector cipher ---- */

struct SectorWriter : DataTransform {
   CryptoSector *sector = nullptr;
   SecretBuffer plain;
   SecretBuffer cipher;
   size_t filled = 0;
   uint64_t sectorNumber = 0;
   bool moreData = true;
   bool failed = false;

   static void Refuse(MsgList **messages)
   {
      MsgList_Append(messages, DT_MSG_CIPHER_FAILURE, 1);
   }

   // Also runs when the factory gives up on a half-made stage, so sector may still be null here.
   ~SectorWriter() { CryptoSector_Release(sector); }
};

/* Encrypts length bytes (whole sectors) of in and writes them on. */
bool EncryptSectors(CryptoSector *sector, uint64_t *sectorNumber, const uint8_t *in,
                    uint8_t *out, size_t length, DataTransform *next, MsgList **messages)
{
   // The sector number runs on from call to call, over data, padding and footer alike, and is
   // never reset. The reader counts in the same way from 0, so skipping or repeating a sector on
   // either side would garble everything after it.
   for (size_t off = 0; off < length; off += kSector) {
      CryptoError err = CryptoSector_Crypt(CRYPTO_DIRECTION_ENCRYPT, sector, (*sectorNumber)++,
                                           in + off, out + off);
      if (err != CRYPTO_ERROR_SUCCESS) {
         MsgList_Append(messages, DT_MSG_CIPHER_FAILURE, static_cast<int>(err));
         return false;
      }
   }
   return length == 0 || DataTransform_Write(next, 0, out, length, messages);
}

// Gathers plaintext and sends it on in whole encrypted chunks. On the final call it pads the rest
// to a full sector, encrypts it, adds the encrypted padding footer and passes the end on to the
// next stage. The footer is written even when there was no data, since a strict reader refuses a
// stream without one.
bool SectorWriterWriteOnce(DataTransform *stage, int final, const void *bytes, size_t length,
                   MsgList **messages)
{
   SectorWriter *w = StageOf<SectorWriter>(stage);
   if (!Gather(w, bytes, length, [&] {
          return EncryptSectors(w->sector, &w->sectorNumber, w->plain.Data(), w->cipher.Data(),
                                w->filled, w->next, messages);
       })) {
      return false;
   }
   if (!final) {
      return true;
   }
   w->moreData = false;
   uint32_t padding = 0;
   // The cipher takes whole sectors only, so the padding is 0 to 511 bytes. With 1000 bytes left,
   // 24 random bytes make it 1024, and 24 is recorded in the footer.
   if (w->filled % kSector != 0) {
      padding = static_cast<uint32_t>(kSector - w->filled % kSector);
      if (CryptoRandom_GetBytes(w->plain.Data() + w->filled, padding) != CRYPTO_ERROR_SUCCESS) {
         MsgList_Append(messages, DT_MSG_RANDOM_FAILURE);
         return false;
      }
      w->filled += padding;
   }
   if (!EncryptSectors(w->sector, &w->sectorNumber, w->plain.Data(), w->cipher.Data(),
                       w->filled, w->next, messages)) {
      return false;
   }
   w->filled = 0;
   // The plain chunk is reused for the footer, which is why the remaining data must have been
   // encrypted and written before this point.
   if (!BuildPaddingFooter(w->plain.Data(), padding, messages) ||
       !EncryptSectors(w->sector, &w->sectorNumber, w->plain.Data(), w->cipher.Data(), kFooter,
                       w->next, messages)) {
      return false;
   }
   return DataTransform_Write(w->next, 1, nullptr, 0, messages);
}

struct SectorReader : ChunkedReader {
   // Accepts data that has no padding footer or stops in the middle of a sector. A footer that is
   // present but holds bad values is refused in this mode as well.
   bool lenient = false;
   CryptoSector *sector = nullptr;
   uint64_t sectorNumber = 0;

   ~SectorReader() { CryptoSector_Release(sector); }
};

// Length must be a multiple of the sector size, because the loop works on a whole sector at each
// step. Advance takes only 4096 bytes, a whole number of sectors, off a chunk, and
// SectorReaderLast rounds the length down first.
bool DecryptSectors(SectorReader *r, const uint8_t *in, size_t length, MsgList **messages)
{
   for (size_t off = 0; off < length; off += kSector) {
      CryptoError err = CryptoSector_Crypt(CRYPTO_DIRECTION_DECRYPT, r->sector,
                                           r->sectorNumber++, in + off, r->out.Data() + off);
      if (err != CRYPTO_ERROR_SUCCESS) {
         MsgList_Append(messages, DT_MSG_CIPHER_FAILURE, static_cast<int>(err));
         return false;
      }
   }
   return true;
}

/* Decodes the last chunk: the data before the padding footer. */
bool SectorReaderLast(SectorReader *r, MsgList **messages)
{
   size_t n = r->current->length;
   r->done = true;
   r->outPos = 0;
   r->outLength = 0;
   // A lenient reader drops the incomplete sector at the end: of 1300 bytes it decrypts 1024.
   if (n % kSector != 0) {
      if (!r->lenient) {
         MsgList_Append(messages, MSGID(dt.cipher.size.invalid)
                        "The crypto data ended with an unacceptable size.");
         return false;
      }
      n -= n % kSector;
   }
   if (n == 0) {
      if (r->lenient) {
         return true;
      }
      MsgList_Append(messages, MSGID(dt.cipher.paddingFooterMissing)
                     "The padding footer is missing.");
      return false;
   }
   if (!DecryptSectors(r, r->current->buffer.Data(), n, messages)) {
      return false;
   }
   const uint8_t *tail = r->out.Data() + n - kSector;
   // Without a footer the padding is unknown, so a lenient reader hands out all decrypted sectors
   // as data, including any padding they may hold.
   if (!IsPaddingFooter(tail)) {
      if (r->lenient) {
         r->outLength = n;
         return true;
      }
      MsgList_Append(messages, DT_MSG_FOOTER_INVALID);
      return false;
   }
   uint32_t version = GetU32(tail + 508);
   uint32_t padding = GetU32(tail + 504);
   // The version selects how many bytes the footer takes up. An unknown version gives 0, which the
   // check below refuses.
   size_t footerSize = version == 1   ? DATATRANSFORM_FOOTER_V1_SIZE
                       : version == 2 ? kFooter
                                      : 0;
   /* The padding must also fit in the data before the footer. */
   if (footerSize == 0 || padding > footerSize || n < footerSize ||
       (n == footerSize && padding != 0) || padding > n - footerSize) {
      MsgList_Append(messages, DT_MSG_FOOTER_INVALID);
      return false;
   }
   // The checks above keep this from wrapping below zero. For version 2, with 5120 bytes and a
   // padding of 24, 5120 - 4096 - 24 leaves the 1000 bytes that were written.
   r->outLength = n - footerSize - padding;
   return true;
}

bool SectorReaderReadOnce(DataTransform *stage, void *destination, size_t size, size_t *count,
                  MsgList **messages)
{
   SectorReader *r = StageOf<SectorReader>(stage);
   *count = 0;
   return ReadChunks(r, destination, size, count, messages, SectorReaderLast, DecryptSectors);
}

// Returns null with one message for a missing key, a missing IV or a failed creation alike. The
// stage that stores the result releases it in its destructor.
CryptoSector *NewSector(const CryptoKey *key, const uint8_t *iv, MsgList **messages)
{
   const CryptoCipher *cipher = key != nullptr ? CryptoKey_GetCipher(key) : nullptr;
   CryptoSector *sector =
      cipher != nullptr && iv != nullptr
         ? CryptoSector_Create(key, iv, CryptoCipher_GetBlockSize(cipher))
         : nullptr;
   if (sector == nullptr) {
      MsgList_Append(messages, DT_MSG_CIPHER_FAILURE, 1);
   }
   return sector;
}

/* ---- Authenticated encryption ---- */

/* Feeds the whole content of the AAD stream to the context. */
bool AddAadStream(CryptoAEAD *aead, DataTransform *aad, size_t piece, MsgList **messages)
{
   // Having no AAD stream is valid; then only the header is authenticated along with the payload.
   if (aad == nullptr) {
      return true;
   }
   SecretBuffer buffer;
   if (!buffer.Allocate(piece)) {
      MsgList_Append(messages, DT_MSG_CIPHER_MEMORY);
      return false;
   }
   for (;;) {
      size_t count = 0;
      MsgList *ignored = nullptr;
      // The stream is read to its end, so it can be used for one pass only. Its own messages are
      // dropped and a failed read is reported as an AEAD error with code 0.
      bool ok = DataTransform_Read(aad, buffer.Data(), piece, &count, &ignored);
      MsgList_Free(ignored);
      if (!ok) {
         MsgList_Append(messages, DT_MSG_AEAD_ERROR, 0);
         return false;
      }
      if (count == DATATRANSFORM_END) {
         return true;
      }
      CryptoError err = CryptoAEAD_AddAad(aead, buffer.Data(), count);
      if (err != CRYPTO_ERROR_SUCCESS) {
         MsgList_Append(messages, DT_MSG_AEAD_ERROR, static_cast<int>(err));
         return false;
      }
   }
}

// The state both authenticated stages share: the context, a private copy of the header, and the
// AAD stream. The stream is not owned, and since it is read only on the first read or write, it
// must stay valid until then. The started flag makes sure the AAD is added once, before any
// payload.
struct AeadStage {
   CryptoAEAD *aead = nullptr;
   SecretBuffer header;
   size_t headerLength = 0;
   DataTransform *aad = nullptr;
   bool started = false;

   ~AeadStage() { CryptoAEAD_Free(aead); }

   bool Init(int direction, const CryptoKey *key, const uint8_t *iv, const void *bytes,
             size_t length, DataTransform *aadStream, MsgList **messages)
   {
      const CryptoCipher *cipher = key != nullptr ? CryptoKey_GetCipher(key) : nullptr;
      if (cipher == nullptr || !CryptoCipher_IsAEADClass(cipher)) {
         MsgList_Append(messages, MSGID(dt.cipher.not.AEAD)
                        "The specified key is not for an AEAD cipher.");
         return false;
      }
      // The header is copied because it is needed only at the first read or write, when the
      // caller's buffer may be gone.
      if (!header.Allocate(length)) {
         MsgList_Append(messages, DT_MSG_CIPHER_MEMORY);
         return false;
      }
      if (length != 0) {
         memcpy(header.Data(), bytes, length);
      }
      headerLength = length;
      aad = aadStream;
      aead = iv != nullptr ? CryptoAEAD_Create(direction, key, iv) : nullptr;
      if (aead == nullptr) {
         MsgList_Append(messages, DT_MSG_AEAD_ERROR, 1);
         return false;
      }
      return true;
   }

   bool AddHeaderAad(MsgList **messages)
   {
      CryptoError err = CryptoAEAD_AddAad(aead, header.Data(), headerLength);
      if (err != CRYPTO_ERROR_SUCCESS) {
         MsgList_Append(messages, DT_MSG_AEAD_ERROR, static_cast<int>(err));
         return false;
      }
      return true;
   }
};

struct AeadWriter : DataTransform {
   AeadStage crypt;
   SecretBuffer plain;
   SecretBuffer cipher;
   size_t filled = 0;
   bool moreData = true;
   bool failed = false;

   static void Refuse(MsgList **messages)
   {
      MsgList_Append(messages, DT_MSG_CIPHER_FAILURE, 1);
   }
};

// The ciphertext is as long as the plaintext; the tag is kept apart and goes into its own footer
// at the end.
bool EncryptOn(AeadWriter *w, const uint8_t *in, size_t length, MsgList **messages)
{
   if (length == 0) {
      return true;
   }
   CryptoError err = CryptoAEAD_Encrypt(w->crypt.aead, in, length, w->cipher.Data());
   if (err != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(messages, DT_MSG_AEAD_ERROR, static_cast<int>(err));
      return false;
   }
   return DataTransform_Write(w->next, 0, w->cipher.Data(), length, messages);
}

// Ends the stream in a fixed order: padded data, encrypted padding footer, tag footer in the
// clear, end mark. The padding footer goes through the cipher before the tag is made, so the tag
// covers it too.
bool AeadWriterFinish(AeadWriter *w, MsgList **messages)
{
   w->moreData = false;
   uint32_t padding = 0;
   // Pads to 4096 bytes here, not to a sector, so the padding is 0 to 4095. With 5000 bytes left,
   // 3192 are added to make 8192.
   if (w->filled % kFooter != 0) {
      padding = static_cast<uint32_t>(kFooter - w->filled % kFooter);
      if (CryptoRandom_GetBytes(w->plain.Data() + w->filled, padding) != CRYPTO_ERROR_SUCCESS) {
         MsgList_Append(messages, DT_MSG_RANDOM_FAILURE);
         return false;
      }
      w->filled += padding;
   }
   if (!EncryptOn(w, w->plain.Data(), w->filled, messages)) {
      return false;
   }
   w->filled = 0;
   if (!BuildPaddingFooter(w->plain.Data(), padding, messages) ||
       !EncryptOn(w, w->plain.Data(), kFooter, messages)) {
      return false;
   }
   uint8_t *tag = nullptr;
   size_t tagLength = 0;
   CryptoError err = CryptoAEAD_EncryptFinalize(w->crypt.aead, &tag, &tagLength);
   // A tag that is empty or does not fit the footer counts as a failure even when the cipher
   // reported success; it is then reported as a bad buffer size.
   if (err != CRYPTO_ERROR_SUCCESS || tagLength == 0 || tagLength > kMaxTag) {
      free(tag);
      MsgList_Append(messages, DT_MSG_AEAD_ERROR,
                     static_cast<int>(err != CRYPTO_ERROR_SUCCESS ? err
                                                                  : CRYPTO_ERROR_BAD_BUFFER_SIZE));
      return false;
   }
   uint8_t footer[kFooter] = {};
   memcpy(footer, DATATRANSFORM_AEAD_FOOTER_NAME, sizeof DATATRANSFORM_AEAD_FOOTER_NAME - 1);
   memcpy(footer + kTagNameSize, tag, tagLength);
   PutU32(footer + kFooter - 8, static_cast<uint32_t>(tagLength));
   PutU32(footer + kFooter - 4, kTagFooterVersion);
   free(tag);
   return DataTransform_Write(w->next, 0, footer, kFooter, messages) &&
          DataTransform_Write(w->next, 1, nullptr, 0, messages);
}

bool AeadWriterWriteOnce(DataTransform *stage, int final, const void *bytes, size_t length,
                   MsgList **messages)
{
   AeadWriter *w = StageOf<AeadWriter>(stage);
   if (!w->crypt.started) {
      // The header is authenticated and also written unencrypted in front of the payload. The AAD
      // order, header first and then the stream, must match the reader's, or the tag will not
      // verify.
      w->crypt.started = true;
      if (!w->crypt.AddHeaderAad(messages) ||
          (w->crypt.headerLength != 0 &&
           !DataTransform_Write(w->next, 0, w->crypt.header.Data(), w->crypt.headerLength,
                                messages)) ||
          !AddAadStream(w->crypt.aead, w->crypt.aad, DATATRANSFORM_CHUNK_SIZE, messages)) {
         return false;
      }
   }
   if (!Gather(w, bytes, length,
               [&] { return EncryptOn(w, w->plain.Data(), w->filled, messages); })) {
      return false;
   }
   return !final || AeadWriterFinish(w, messages);
}

struct AeadReader : ChunkedReader {
   AeadStage crypt;
};

bool AeadDecrypt(AeadReader *r, const uint8_t *in, size_t length, MsgList **messages)
{
   CryptoError err = length == 0
                        ? CRYPTO_ERROR_SUCCESS
                        : CryptoAEAD_Decrypt(r->crypt.aead, in, length, r->out.Data());
   if (err != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(messages, DT_MSG_AEAD_ERROR, static_cast<int>(err));
      return false;
   }
   return true;
}

// Checks the name, its NUL padding, the version and the tag length. The length limit matters
// because the tag is later read straight from the footer, which a larger value would overrun.
bool IsTagFooter(const uint8_t *footer, uint32_t *tagLength)
{
   static const char name[] = DATATRANSFORM_AEAD_FOOTER_NAME;
   if (memcmp(footer, name, sizeof name - 1) != 0) {
      return false;
   }
   for (size_t i = sizeof name - 1; i < kTagNameSize; i++) {
      if (footer[i] != 0) {
         return false;
      }
   }
   *tagLength = GetU32(footer + kFooter - 8);
   return GetU32(footer + kFooter - 4) == kTagFooterVersion && *tagLength >= 1 &&
          *tagLength <= kMaxTag;
}

// Decodes the chunk holding both footers: finds the tag footer, decrypts everything before it,
// verifies the tag and only then evaluates the padding footer. No bytes of this chunk are released
// unless all of that succeeds. Chunks before it were already delivered, so a wrong tag shows up
// only at the end of the stream.
bool AeadReaderLast(AeadReader *r, MsgList **messages)
{
   size_t n = r->current->length;
   const uint8_t *in = r->current->buffer.Data();
   r->done = true;
   r->outPos = 0;
   r->outLength = 0;
   if (n == 0) {
      MsgList_Append(messages, MSGID(dt.cipher.tagFooterMissing) "The tag footer is missing.");
      return false;
   }
   uint32_t tagLength = 0;
   // The smallest valid stream is an empty payload: one padding footer and one tag footer, 8192
   // bytes. This also makes d at least 4096, so the footer's last sector lies inside the output.
   if (n < 2 * kFooter || !IsTagFooter(in + n - kFooter, &tagLength)) {
      MsgList_Append(messages, DT_MSG_TAG_FOOTER_INVALID);
      return false;
   }
   size_t d = n - kFooter;
   if (!AeadDecrypt(r, in, d, messages)) {
      return false;
   }
   CryptoError err = CryptoAEAD_DecryptFinalize(r->crypt.aead, in + d + kTagNameSize, tagLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(messages, DT_MSG_AEAD_ERROR, static_cast<int>(err));
      return false;
   }
   const uint8_t *tail = r->out.Data() + d - kSector;
   uint32_t padding = GetU32(tail + 504);
   if (!IsPaddingFooter(tail) || GetU32(tail + 508) != kFooterVersion || padding > kFooter ||
       (d == kFooter && padding != 0) || padding > d - kFooter) {
      MsgList_Append(messages, DT_MSG_FOOTER_INVALID);
      return false;
   }
   // With 16384 bytes read, d is 12288; a padding of 3192 leaves 12288 - 4096 - 3192 = 5000 bytes
   // of data.
   r->outLength = d - kFooter - padding;
   return true;
}

bool AeadReaderReadOnce(DataTransform *stage, void *destination, size_t size, size_t *count,
                  MsgList **messages)
{
   AeadReader *r = StageOf<AeadReader>(stage);
   *count = 0;
   if (!r->crypt.started) {
      r->crypt.started = true;
      // The header comes from the caller and is not read from the next stage, which must therefore
      // already stand at the first encrypted byte. A header still in the stream would be decrypted
      // as payload.
      if (!r->crypt.AddHeaderAad(messages) ||
          !AddAadStream(r->crypt.aead, r->crypt.aad, 64 * 1024, messages)) {
         return false;
      }
   }
   return ReadChunks(r, destination, size, count, messages, AeadReaderLast, AeadDecrypt);
}

// A stage made here has either read or write set and the other null, so this also refuses to chain
// a writer onto a reader or the other way round.
bool NextCan(const DataTransform *next, bool write, MsgList **messages)
{
   if (next == nullptr || (write ? next->write == nullptr : next->read == nullptr)) {
      MsgList_Append(messages, DT_MSG_CIPHER_NEXT);
      return false;
   }
   return true;
}

/* Fills the head; the stage keeps next only once it is wholly made. */
template <class Stage>
Stage *NewStage(DataTransformReadFn read, DataTransformWriteFn write, MsgList **messages)
{
   Stage *s = new (std::nothrow) Stage;
   if (s == nullptr) {
      MsgList_Append(messages, DT_MSG_CIPHER_MEMORY);
      return nullptr;
   }
   s->read = read;
   s->write = write;
   s->destroy = DeleteStage<Stage>;
   s->next = nullptr;
   return s;
}

/* A writer stage with both chunk buffers; null, the reason in messages, when one fails. */
template <class Writer>
Writer *NewWriter(DataTransformWriteFn write, MsgList **messages)
{
   Writer *w = NewStage<Writer>(nullptr, write, messages);
   if (w == nullptr) {
      return nullptr;
   }
   if (!w->plain.Allocate(DATATRANSFORM_CHUNK_SIZE) ||
       !w->cipher.Allocate(DATATRANSFORM_CHUNK_SIZE)) {
      delete w;
      MsgList_Append(messages, DT_MSG_CIPHER_MEMORY);
      return nullptr;
   }
   return w;
}

/* A reader stage with its read-ahead buffers, the same way. */
template <class Reader>
Reader *NewReader(DataTransformReadFn read, MsgList **messages)
{
   Reader *r = NewStage<Reader>(read, nullptr, messages);
   if (r == nullptr) {
      return nullptr;
   }
   if (!r->Allocate()) {
      delete r;
      MsgList_Append(messages, DT_MSG_CIPHER_MEMORY);
      return nullptr;
   }
   return r;
}

}  // namespace

extern "C" {

DataTransform *DataTransform_CreateCipherWriter(const CryptoKey *key, const uint8_t *iv,
                                                DataTransform *next, MsgList **messages)
{
   if (!NextCan(next, true, messages)) {
      return nullptr;
   }
   SectorWriter *w =
      NewWriter<SectorWriter>(LatchedWrite<SectorWriter, SectorWriterWriteOnce>, messages);
   if (w == nullptr) {
      return nullptr;
   }
   w->sector = NewSector(key, iv, messages);
   if (w->sector == nullptr) {
      delete w;
      return nullptr;
   }
   // Set last, so that on every failure above the half-made stage is deleted without having
   // touched next, which stays with the caller.
   w->next = next;
   return w;
}

DataTransform *DataTransform_CreateCipherReader(bool lenient, const CryptoKey *key,
                                                const uint8_t *iv, DataTransform *next,
                                                MsgList **messages)
{
   if (!NextCan(next, false, messages)) {
      return nullptr;
   }
   SectorReader *r =
      NewReader<SectorReader>(LatchedRead<SectorReader, SectorReaderReadOnce>, messages);
   if (r == nullptr) {
      return nullptr;
   }
   r->sector = NewSector(key, iv, messages);
   if (r->sector == nullptr) {
      delete r;
      return nullptr;
   }
   r->lenient = lenient;
   r->keep = kFooter;
   r->next = next;
   return r;
}

DataTransform *DataTransform_CreateAeadWriter(const CryptoKey *key, const uint8_t *iv,
                                              const void *header, size_t headerLength,
                                              DataTransform *aad, DataTransform *next,
                                              MsgList **messages)
{
   if (!NextCan(next, true, messages)) {
      return nullptr;
   }
   AeadWriter *w = NewWriter<AeadWriter>(LatchedWrite<AeadWriter, AeadWriterWriteOnce>, messages);
   if (w == nullptr) {
      return nullptr;
   }
   if (!w->crypt.Init(CRYPTO_DIRECTION_ENCRYPT, key, iv, header, headerLength, aad, messages)) {
      delete w;
      return nullptr;
   }
   w->next = next;
   return w;
}

DataTransform *DataTransform_CreateAeadReader(const CryptoKey *key, const uint8_t *iv,
                                              const void *header, size_t headerLength,
                                              DataTransform *aad, DataTransform *next,
                                              MsgList **messages)
{
   if (!NextCan(next, false, messages)) {
      return nullptr;
   }
   AeadReader *r = NewReader<AeadReader>(LatchedRead<AeadReader, AeadReaderReadOnce>, messages);
   if (r == nullptr) {
      return nullptr;
   }
   if (!r->crypt.Init(CRYPTO_DIRECTION_DECRYPT, key, iv, header, headerLength, aad, messages)) {
      delete r;
      return nullptr;
   }
   // Both the padding footer and the tag footer must be whole in the last chunk. As the stream
   // comes in 4096-byte blocks, a last chunk longer than this also holds the data block with the
   // padding.
   r->keep = 2 * kFooter;
   r->next = next;
   return r;
}

}  // extern "C"
