/*
 * The data-transform stages: round trips through every chain for a table
 * of sizes, the byte layout of the footers, damaged and cut streams, gzip
 * members, standard input with an offset, and the file sink's all-or-
 * nothing replacement.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "datatransform/dataTransform.h"
#include "dtTestUtil.h"
#include "text/msgList.h"
#include "testsupport/testFiles.h"

using namespace dttest;

namespace {

// Writers and readers share this fixed value, as a stream decrypts only with the one it was
// written with.
const uint8_t kIv16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// In the combined names the compressor sees the data first and the cipher sits next to the sink or
// source.
enum class Chain { Plain, Zlib, Gzip, SectorXts, SectorCbc, Aead, ZlibThenSector, GzipThenAead };

// NULL marks a chain without encryption; the round trip uses that to skip both the key and the
// search for plaintext.
const char *CipherOf(Chain c)
{
   switch (c) {
   case Chain::SectorXts: return "XTS-AES-256";
   case Chain::SectorCbc:
   case Chain::ZlibThenSector: return "AES-256";
   case Chain::Aead:
   case Chain::GzipThenAead: return "AES-256-GCM";
   default: return nullptr;
   }
}

// Authenticated but not encrypted: the AEAD writer puts it in front of its output, and the reader
// takes it as an argument.
const std::string kHeader = "header bytes in clear";

/* The write chain of c over sink (NULL stages are skipped). */
DataTransform *WriteChain(Chain c, CryptoKey *key, DataTransform *sink, MsgList **m)
{
   // Built from the sink outwards: the cipher stage first, then deflate on top of it, so data is
   // compressed before it is encrypted. The other order would leave deflate with ciphertext, which
   // does not shrink.
   DataTransform *chain = sink;
   switch (c) {
   case Chain::SectorXts:
   case Chain::SectorCbc:
   case Chain::ZlibThenSector:
      chain = DataTransform_CreateCipherWriter(key, kIv16, chain, m);
      break;
   case Chain::Aead:
   case Chain::GzipThenAead:
      chain = DataTransform_CreateAeadWriter(key, kIv16, kHeader.data(), kHeader.size(), nullptr,
                                             chain, m);
      break;
   default:
      break;
   }
   // A cipher stage that could not be made leaves chain NULL. The check passes that on to the
   // caller with the cipher's own message, where deflate would add one about its next transform.
   if (chain != nullptr && (c == Chain::Zlib || c == Chain::ZlibThenSector)) {
      chain = DataTransform_CreateDeflate(-1, false, chain, m);
   }
   if (chain != nullptr && (c == Chain::Gzip || c == Chain::GzipThenAead)) {
      chain = DataTransform_CreateDeflate(6, true, chain, m);
   }
   return chain;
}

// Mirrors WriteChain: the cipher reader sits on the source and inflate on top, so bytes are
// decrypted before they are decompressed. Key, IV, header and framing must be the same in both
// functions.
DataTransform *ReadChain(Chain c, CryptoKey *key, DataTransform *source, MsgList **m)
{
   DataTransform *chain = source;
   switch (c) {
   case Chain::SectorXts:
   case Chain::SectorCbc:
   case Chain::ZlibThenSector:
      chain = DataTransform_CreateCipherReader(false, key, kIv16, chain, m);
      break;
   case Chain::Aead:
   case Chain::GzipThenAead:
      chain = DataTransform_CreateAeadReader(key, kIv16, kHeader.data(), kHeader.size(), nullptr,
                                             chain, m);
      break;
   default:
      break;
   }
   if (chain != nullptr && (c == Chain::Zlib || c == Chain::ZlibThenSector)) {
      chain = DataTransform_CreateInflate(false, chain, m);
   }
   if (chain != nullptr && (c == Chain::Gzip || c == Chain::GzipThenAead)) {
      chain = DataTransform_CreateInflate(true, chain, m);
   }
   return chain;
}

class RoundTrip : public ::testing::TestWithParam<Chain> {};

// Writes and reads back each size through one chain, with fresh stages for each size but one key
// for all of them.
TEST_P(RoundTrip, SizesComeBackByteForByte)
{
   const size_t MiB = 1024 * 1024;
   // The sizes lie on and to both sides of 512, 4096 and 1 MiB, where an off-by-one in sector,
   // footer or chunk handling would show. 0 covers a stream that has only its final call.
   const size_t sizes[] = {0, 1, 511, 512, 513, 4095, 4096, 4097, MiB - 1, MiB, MiB + 1,
                           3 * MiB + 777};
   Chain c = GetParam();
   CryptoKey *key = CipherOf(c) != nullptr ? MakeKey(CipherOf(c), 7) : nullptr;
   for (size_t size : sizes) {
      SCOPED_TRACE("size " + std::to_string(size));
      std::string data = Payload(size, static_cast<uint32_t>(size));
      std::string stored;
      MsgList *m = nullptr;
      DataTransform *w = WriteChain(c, key, NewMemSink(&stored), &m);
      ASSERT_NE(w, nullptr) << Text(m);
      /* Odd write sizes cross every buffer boundary. */
      ASSERT_TRUE(WriteStream(w, data, 100003, &m)) << Text(m);
      DataTransform_Destroy(w);
      // Shorter payloads are left out because a single byte, for example, would turn up in the
      // ciphertext by chance.
      if (CipherOf(c) != nullptr && size >= 64) {
         EXPECT_EQ(stored.find(data.substr(0, std::min<size_t>(size, 64))), std::string::npos);
      }
      if (c == Chain::Aead) {
         EXPECT_EQ(stored.compare(0, kHeader.size(), kHeader), 0);
      }
      std::string back;
      // The AEAD reader expects its source to start after the clear header, so those bytes are cut
      // off first; the other chains read from the start.
      DataTransform *r = ReadChain(c, key, NewMemSource(stored.substr(
                                              c == Chain::Aead || c == Chain::GzipThenAead
                                                 ? kHeader.size()
                                                 : 0),
                                           size % 3 == 0 ? 0 : 70001),
                                   &m);
      ASSERT_NE(r, nullptr) << Text(m);
      // 65539 is odd, so the reads drift across the stages' buffers and do not line up with them.
      ASSERT_TRUE(ReadStream(r, &back, 65536 + 3, &m)) << Text(m);
      DataTransform_Destroy(r);
      // Compared with == inside EXPECT_TRUE so that a failure prints a size and not megabytes of
      // binary data.
      EXPECT_TRUE(back == data) << "got " << back.size() << " bytes";
      // A successful round trip must leave no message behind either.
      EXPECT_EQ(m, nullptr);
   }
   CryptoKey_Free(key);
}

INSTANTIATE_TEST_SUITE_P(Chains, RoundTrip,
                         ::testing::Values(Chain::Plain, Chain::Zlib, Chain::Gzip,
                                           Chain::SectorXts, Chain::SectorCbc, Chain::Aead,
                                           Chain::ZlibThenSector, Chain::GzipThenAead));

/* Decrypts sector-cipher bytes back to plaintext, sector by sector. */
std::string DecryptSectors(CryptoKey *key, const std::string &stored)
{
   CryptoSector *sector = CryptoSector_Create(key, kIv16, sizeof kIv16);
   std::string plain(stored.size(), '\0');
   // The index i is the sector number given to the cipher and counts from 0 at the start of the
   // stream, footer included. Bytes after the last whole sector are not decrypted and stay zero in
   // the result.
   for (size_t i = 0; i < stored.size() / 512; i++) {
      EXPECT_EQ(CryptoSector_Crypt(CRYPTO_DIRECTION_DECRYPT, sector, i,
                                   reinterpret_cast<const uint8_t *>(stored.data()) + i * 512,
                                   reinterpret_cast<uint8_t *>(plain.data()) + i * 512),
                CRYPTO_ERROR_SUCCESS);
   }
   CryptoSector_Release(sector);
   return plain;
}

// The stored form of data: its sectors, padded to a multiple of 512, then the 4096-byte footer,
// all encrypted.
std::string SectorStream(CryptoKey *key, const std::string &data)
{
   std::string stored;
   MsgList *m = nullptr;
   DataTransform *w = DataTransform_CreateCipherWriter(key, kIv16, NewMemSink(&stored), &m);
   EXPECT_TRUE(WriteStream(w, data, 4096, &m)) << Text(m);
   DataTransform_Destroy(w);
   return stored;
}

// Decrypts the stream without the reader and checks the footer by position, so a change of the
// stored format fails here even when writer and reader still agree with each other.
TEST(SectorCipher, FooterLayout)
{
   CryptoKey *key = MakeKey("AES-256", 3);
   struct Case {
      size_t size;
      // 1000 bytes need two sectors, 1024 bytes, so 24 are padding; 0 and 512 are whole sectors
      // already.
      uint32_t padding;
   } cases[] = {{1000, 24}, {0, 0}, {512, 0}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.size);
      std::string data = Payload(c.size);
      std::string stored = SectorStream(key, data);
      // Rounds up to whole sectors: (1000 + 511) / 512 is 2, giving 1024, while size 0 gives 511 /
      // 512, which is 0.
      size_t dataSectors = (c.size + 511) / 512 * 512;
      ASSERT_EQ(stored.size(), dataSectors + 4096);
      std::string plain = DecryptSectors(key, stored);
      EXPECT_EQ(plain.substr(0, c.size), data);
      std::string footer = plain.substr(dataSectors);
      std::string name = "DataTransformCryptoFooter";
      // 3584 is 4096 - 512, the start of the footer's last sector. The name with its zero fill
      // takes 504 bytes, and the padding count and the version take the last 4 bytes each.
      EXPECT_EQ(footer.substr(3584, 504), name + std::string(504 - name.size(), '\0'));
      EXPECT_EQ(U32At(footer, 4088), c.padding);
      EXPECT_EQ(U32At(footer, 4092), 2u);
      EXPECT_NE(footer.substr(0, 64), std::string(64, '\0'));   /* random prefix */

      MsgList *m = nullptr;
      std::string back;
      DataTransform *r =
         DataTransform_CreateCipherReader(false, key, kIv16, NewMemSource(stored), &m);
      // Reading back shows that the padding is removed again: 1000 bytes come out, not 1024.
      ASSERT_TRUE(ReadStream(r, &back, 4096, &m)) << Text(m);
      DataTransform_Destroy(r);
      EXPECT_EQ(back, data);
   }
   CryptoKey_Free(key);
}

/* Reads a sector stream with a strict or a lenient reader; the messages'
 * ids, or "ok:" and the bytes delivered. */
std::string ReadSectors(CryptoKey *key, const std::string &stored, bool lenient)
{
   MsgList *m = nullptr;
   std::string back;
   DataTransform *r =
      DataTransform_CreateCipherReader(lenient, key, kIv16, NewMemSource(stored), &m);
   bool ok = ReadStream(r, &back, 1 << 20, &m);
   DataTransform_Destroy(r);
   // On failure only the message ids are returned; bytes delivered before the error are not
   // reported.
   return ok ? "ok:" + std::to_string(back.size()) : Ids(m);
}

// Runs each damaged stream through both readers. The lenient one accepts a stream whose footer is
// missing or cut, but rejects a footer that it finds with wrong values in it.
TEST(SectorCipher, CutAndDamagedStreams)
{
   CryptoKey *key = MakeKey("XTS-AES-256", 9);
   // 3000 bytes fill six sectors, so the stream is 7168 bytes long, or 14 sectors.
   std::string stored = SectorStream(key, Payload(3000));   /* 3072 + 4096 */
   /* The stream with one u32 of the footer's plaintext replaced. */
   auto patched = [key](const std::string &stream, size_t fromEnd, uint8_t value) {
      std::string plain = DecryptSectors(key, stream);
      // fromEnd counts from 1, the last byte, and must stay within 512 because only the last
      // sector is encrypted again. The u32s are little-endian: 4 is the low byte of the version
      // and 8 the low byte of the padding count.
      plain[plain.size() - fromEnd] = static_cast<char>(value);
      std::string out = stream;
      CryptoSector *s = CryptoSector_Create(key, kIv16, 16);
      // Must be the sector's true position in the stream, since the reader decrypts it under that
      // number.
      size_t last = plain.size() / 512 - 1;
      CryptoSector_Crypt(CRYPTO_DIRECTION_ENCRYPT, s, last,
                         reinterpret_cast<const uint8_t *>(plain.data()) + last * 512,
                         reinterpret_cast<uint8_t *>(out.data()) + last * 512);
      CryptoSector_Release(s);
      return out;
   };
   // Turns version 2 into 3.
   std::string badVersion = patched(stored, 4, 3);
   /* A padding count of 768 (under the footer's size) after 512 bytes of data. */
   std::string tooMuchPadding = patched(SectorStream(key, Payload(512)), 7, 3);
   // Claims one byte of padding in a stream without any data to take it from.
   std::string footerOnlyPadded = patched(SectorStream(key, ""), 8, 1);
   struct Case {
      const char *what;
      std::string stream;
      std::string strict;
      // Lenient counts include bytes the strict reader would drop. Cut by 100, the stream has 7068
      // bytes, which is 13 whole sectors or 6656 bytes, part of the footer among them. With the
      // footer cut off, 3072 bytes come out, 72 of them padding.
      std::string lenient;
   } cases[] = {
      {"whole", stored, "ok:3000", "ok:3000"},
      {"not whole sectors", stored.substr(0, stored.size() - 100),
       "msg.dt.cipher.size.invalid", "ok:6656"},
      {"footer cut off", stored.substr(0, 3072), "msg.dt.cipher.paddingFooterInvalid",
       "ok:3072"},
      {"empty", "", "msg.dt.cipher.paddingFooterMissing", "ok:0"},
      {"footer version 3", badVersion, "msg.dt.cipher.paddingFooterInvalid",
       "msg.dt.cipher.paddingFooterInvalid"},
      {"padding beyond the data", tooMuchPadding, "msg.dt.cipher.paddingFooterInvalid",
       "msg.dt.cipher.paddingFooterInvalid"},
      {"footer alone with padding", footerOnlyPadded, "msg.dt.cipher.paddingFooterInvalid",
       "msg.dt.cipher.paddingFooterInvalid"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(ReadSectors(key, c.stream, false), c.strict);
      EXPECT_EQ(ReadSectors(key, c.stream, true), c.lenient);
   }
   CryptoKey_Free(key);
}

// This format has no authentication tag; a wrong key is noticed because the footer decrypts to
// noise and not to its name.
TEST(SectorCipher, WrongKeyDeliversNoData)
{
   CryptoKey *key = MakeKey("AES-256", 1);
   CryptoKey *other = MakeKey("AES-256", 2);
   std::string stored = SectorStream(key, Payload(5000));
   EXPECT_EQ(ReadSectors(other, stored, false), "msg.dt.cipher.paddingFooterInvalid");
   CryptoKey_Free(key);
   CryptoKey_Free(other);
}

// The result starts with the header in clear, which callers strip before they hand the stream to a
// reader. Writes of 777 bytes do not line up with the 4096-byte blocks.
std::string AeadStream(CryptoKey *key, const std::string &data, const std::string &header)
{
   std::string stored;
   MsgList *m = nullptr;
   DataTransform *w = DataTransform_CreateAeadWriter(key, kIv16, header.data(), header.size(),
                                                     nullptr, NewMemSink(&stored), &m);
   EXPECT_TRUE(WriteStream(w, data, 777, &m)) << Text(m);
   DataTransform_Destroy(w);
   return stored;
}

TEST(AeadCipher, FooterLayout)
{
   CryptoKey *key = MakeKey("AES-128-GCM", 5);
   std::string stored = AeadStream(key, Payload(1000), kHeader);
   // After the header come three blocks of 4096 bytes for 1000 bytes of data; the last one is the
   // tag footer.
   ASSERT_EQ(stored.size(), kHeader.size() + 4096 + 4096 + 4096);
   EXPECT_EQ(stored.substr(0, kHeader.size()), kHeader);
   // Compared without decryption, because the tag footer is stored in clear.
   std::string tagFooter = stored.substr(stored.size() - 4096);
   std::string name = "DataTransformAeadFooter";
   // The layout checked here is the name in bytes 0 to 31, the tag in 32 to 47, zeros up to 4088,
   // then the two u32 values 16 and 1.
   EXPECT_EQ(tagFooter.substr(0, 32), name + std::string(32 - name.size(), '\0'));
   EXPECT_EQ(U32At(tagFooter, 4088), 16u);
   EXPECT_EQ(U32At(tagFooter, 4092), 1u);
   EXPECT_EQ(tagFooter.substr(48, 4088 - 48), std::string(4088 - 48, '\0'));
   // A real tag is zero in all 16 bytes with a chance of 1 in 2^128, so zeros would mean it was
   // never filled in.
   EXPECT_NE(tagFooter.substr(32, 16), std::string(16, '\0'));
   CryptoKey_Free(key);
}

// Unlike ReadSectors this returns the full message text, so the tests also check the number inside
// the AEAD message. The stream must come without its header.
std::string ReadAead(CryptoKey *key, const std::string &stored, const std::string &header)
{
   MsgList *m = nullptr;
   std::string back;
   DataTransform *r = DataTransform_CreateAeadReader(key, kIv16, header.data(), header.size(),
                                                     nullptr, NewMemSource(stored), &m);
   bool ok = ReadStream(r, &back, 1 << 16, &m);
   DataTransform_Destroy(r);
   return ok ? "ok:" + std::to_string(back.size()) : Text(m);
}

// Separates two kinds of failure: a stream whose tag footer is in order but whose contents do not
// match the tag, and a stream that has no usable tag footer at its end.
TEST(AeadCipher, TamperedAndCutStreamsFail)
{
   CryptoKey *key = MakeKey("AES-256-GCM", 11);
   // Just over 2 MiB, so the data runs past two 1 MiB boundaries and ends with a short rest.
   const size_t size = 2 * 1024 * 1024 + 5;
   std::string whole = AeadStream(key, Payload(size), kHeader);
   std::string payload = whole.substr(kHeader.size());
   const std::string aeadFailed = "An AEAD operation failed (1).\n";
   const std::string tagInvalid = "The tag footer is invalid.\n";
   std::string flipData = payload;
   flipData[12345] ^= 1;
   std::string flipTag = payload;
   // The tag starts 32 bytes into the last 4096, so offset 40 hits its ninth byte.
   flipTag[payload.size() - 4096 + 40] ^= 0x80;
   std::string version2 = payload;
   // The fourth byte from the end is the low byte of the footer's version, which goes from 1 to 2.
   version2[payload.size() - 4] = 2;
   struct Case {
      const char *what;
      std::string stream;
      std::string header;
      std::string want;
   } cases[] = {
      {"whole", payload, kHeader, "ok:" + std::to_string(size)},
      {"a data bit flipped", flipData, kHeader, aeadFailed},
      {"a tag bit flipped", flipTag, kHeader, aeadFailed},
      {"another header", payload, "header bytes in clear!", aeadFailed},
      {"cut by one byte", payload.substr(0, payload.size() - 1), kHeader, tagInvalid},
      {"cut at a chunk", payload.substr(0, 1024 * 1024), kHeader, tagInvalid},
      {"tag footer version 2", version2, kHeader, tagInvalid},
      {"tag footer alone", payload.substr(payload.size() - 4096), kHeader, tagInvalid},
      {"empty", "", kHeader, "The tag footer is missing.\n"},
   };
   // The footer is looked for in the last 4096 bytes. Cutting one byte shifts that window so that
   // the name no longer starts it, and cutting at 1 MiB leaves ciphertext there.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(ReadAead(key, c.stream, c.header), c.want);
   }
   CryptoKey_Free(key);
}

TEST(AeadCipher, AadStreamIsAuthenticated)
{
   CryptoKey *key = MakeKey("AES-256-GCM", 13);
   std::string stored;
   MsgList *m = nullptr;
   // Additional data can also come from a stream. It is authenticated together with the header
   // "h", but is not stored in the output.
   DataTransform *aad = NewMemSource(Payload(200000, 3), 1000);
   DataTransform *w =
      DataTransform_CreateAeadWriter(key, kIv16, "h", 1, aad, NewMemSink(&stored), &m);
   ASSERT_TRUE(WriteStream(w, "secret", 6, &m)) << Text(m);
   DataTransform_Destroy(w);
   // The additional-data stream stays with the caller and is destroyed separately, while the sink
   // goes with the writer.
   DataTransform_Destroy(aad);
   // Seed 3 repeats the additional data used for writing; seed 4 gives other bytes of the same
   // length, so only the contents can make the tag fail.
   for (uint32_t seed : {3u, 4u}) {
      // Drops the one-byte header "h", which the reader gets as an argument.
      DataTransform *source = NewMemSource(stored.substr(1));
      DataTransform *aadIn = NewMemSource(Payload(200000, seed));
      DataTransform *r = DataTransform_CreateAeadReader(key, kIv16, "h", 1, aadIn, source, &m);
      std::string back;
      bool ok = ReadStream(r, &back, 100, &m);
      EXPECT_EQ(ok, seed == 3);
      if (ok) {
         EXPECT_EQ(back, "secret");
      } else {
         EXPECT_EQ(Text(m), "An AEAD operation failed (1).\n");
         m = nullptr;
      }
      DataTransform_Destroy(r);
      DataTransform_Destroy(aadIn);
   }
   CryptoKey_Free(key);
}

std::string Deflated(const std::string &data, bool gzipFraming)
{
   std::string out;
   MsgList *m = nullptr;
   DataTransform *w = DataTransform_CreateDeflate(-1, gzipFraming, NewMemSink(&out), &m);
   EXPECT_TRUE(WriteStream(w, data, 1 << 20, &m)) << Text(m);
   DataTransform_Destroy(w);
   return out;
}

std::string Inflated(const std::string &stored, bool gzipFraming)
{
   MsgList *m = nullptr;
   std::string back;
   DataTransform *r = DataTransform_CreateInflate(gzipFraming, NewMemSource(stored), &m);
   // With reads of 5000 bytes the destination fills up many times for larger data, which exercises
   // the reader's handling of pending output.
   bool ok = ReadStream(r, &back, 5000, &m);
   DataTransform_Destroy(r);
   return ok ? back : "failed: " + Text(m);
}

// Two complete gzip files joined end to end are valid gzip, and the reader must go on into the
// second one after the first ends.
TEST(Compression, GzipMembersReadAsOneStream)
{
   std::string a = Payload(70000, 1);
   std::string b = Payload(3000, 2);
   std::string members = Deflated(a, true) + Deflated(b, true);
   // 1f 8b is the gzip signature. It shows that the framing flag really selects gzip, although
   // this framing reports the ZLIB texts.
   EXPECT_EQ(members.substr(0, 2), "\x1f\x8b");
   EXPECT_TRUE(Inflated(members, true) == a + b);
}

TEST(Compression, CutStreamIsAnError)
{
   std::string zlib = Deflated(Payload(50000), false);
   std::string gzip = Deflated(Payload(50000), true);
   // Half the stream is missing, so the source ends while inflate is still inside its compressed
   // data.
   EXPECT_EQ(Inflated(zlib.substr(0, zlib.size() / 2), false),
             "failed: A GZIP stream transfer error occurred.\n");
   // A gzip stream ends with an 8-byte trailer of checksum and length. Without its last 3 bytes
   // the data may all be decoded, yet inflate never reports the end and the cut is still an error.
   EXPECT_EQ(Inflated(gzip.substr(0, gzip.size() - 3), true),
             "failed: A ZLIB stream transfer error occurred.\n");
   // Here inflate itself fails at once, as the text does not begin with a valid zlib header.
   EXPECT_EQ(Inflated("not compressed at all", false),
             "failed: A GZIP stream transfer error occurred.\n");
}

TEST(Stages, ConstructorAndCallErrors)
{
   CryptoKey *cbc = MakeKey("AES-256", 1);
   CryptoKey *gcm = MakeKey("AES-256-GCM", 1);
   std::string sinkBytes;
   DataTransform *sink = NewMemSink(&sinkBytes);
   DataTransform *source = NewMemSource("abc");
   MsgList *m = nullptr;
   // Starts at 5 so that the check for 0 proves the failed read did write to count.
   size_t count = 5;
   char buf[4];

   EXPECT_FALSE(DataTransform_Read(sink, buf, sizeof buf, &count, &m));
   EXPECT_EQ(count, 0u);
   EXPECT_EQ(Text(m), "No read method is available.\n");
   // Starts a new list, so that the next check sees only its own message.
   m = nullptr;
   EXPECT_FALSE(DataTransform_Write(source, 1, nullptr, 0, &m));
   EXPECT_EQ(Text(m), "No write method is available.\n");
   m = nullptr;

   struct Case {
      const char *what;
      // Each case makes its stage through a function, so the constructor runs inside the loop
      // under its own trace and with an empty message list.
      std::function<DataTransform *(MsgList **)> make;
      std::string want;
   } cases[] = {
      {"cipher writer over a source",
       [&](MsgList **l) { return DataTransform_CreateCipherWriter(cbc, kIv16, source, l); },
       "msg.dt.cipher.next.invalid"},
      {"aead reader over a sink",
       [&](MsgList **l) {
          return DataTransform_CreateAeadReader(gcm, kIv16, "", 0, nullptr, sink, l);
       },
       "msg.dt.cipher.next.invalid"},
      {"aead writer with a CBC key",
       [&](MsgList **l) {
          return DataTransform_CreateAeadWriter(cbc, kIv16, "", 0, nullptr, sink, l);
       },
       "msg.dt.cipher.not.AEAD"},
      {"sector writer with a GCM key",
       [&](MsgList **l) { return DataTransform_CreateCipherWriter(gcm, kIv16, sink, l); },
       "msg.dt.cipher.failure"},
      {"deflate over a source",
       [&](MsgList **l) { return DataTransform_CreateDeflate(-1, false, source, l); },
       "msg.dt.gzip.stream.next.invalid"},
      {"inflate over a sink",
       [&](MsgList **l) { return DataTransform_CreateInflate(true, sink, l); },
       "msg.dt.zlib.stream.next.invalid"},
      {"deflate level 42",
       [&](MsgList **l) { return DataTransform_CreateDeflate(42, false, sink, l); },
       "msg.dt.gzip.stream.init.failed"},
      {"negative offset",
       [&](MsgList **l) { return DataTransform_CreateFileSource("/nonexistent", -1, l); },
       "msg.dt.file.invalidStartingOffset"},
      {"missing file",
       [&](MsgList **l) { return DataTransform_CreateFileSource("/nonexistent/x", 0, l); },
       "msg.dt.file.open.failed"},
      {"sink in a missing directory",
       [&](MsgList **l) {
          // The missing directory is reported when the sink is created, not at the first write.
          return DataTransform_CreateFileSink("/nonexistent/x", nullptr, 0, 0644, l);
       },
       "msg.dt.file.open.failed"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // A constructor that fails must leave next alone: sink and source are used again by later
      // cases and destroyed once, after the loop.
      EXPECT_EQ(c.make(&m), nullptr);
      EXPECT_EQ(Ids(m), c.want);
      m = nullptr;
   }
   DataTransform_Destroy(sink);
   DataTransform_Destroy(source);
   CryptoKey_Free(cbc);
   CryptoKey_Free(gcm);
}

class FileStages : public testsupport::TempDirTest {};

TEST_F(FileStages, StandardInputWithOffset)
{
   testsupport::WriteAll(Path("in"), "0123456789the rest");
   // Runs in a child process because dup2 replaces standard input, which the test runner should
   // keep.
   int status = testsupport::RunChild([&] {
      int fd = open(Path("in").c_str(), O_RDONLY);
      // Exit status 10 means the setup failed and 11 that the result was wrong, so a failure tells
      // the two apart.
      if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
         return 10;
      }
      MsgList *m = nullptr;
      // The name "-" selects standard input; offset 10 skips the ten digits.
      DataTransform *s = DataTransform_CreateFileSource("-", 10, &m);
      std::string back;
      bool ok = s != nullptr && ReadStream(s, &back, 3, &m);
      DataTransform_Destroy(s);
      MsgList_Free(m);
      return ok && back == "the rest" ? 0 : 11;
   });
   EXPECT_EQ(status, 0);

   /* Fewer bytes than the offset: the seek message with the system text. */
   status = testsupport::RunChild([&] {
      int fd = open(Path("in").c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
         return 10;
      }
      MsgList *m = nullptr;
      // The file has only 18 bytes, so an offset of 100 cannot be reached, and no descriptor is
      // returned.
      int in = DataTransform_OpenInput("-", 100, &m);
      return in < 0 && Text(m) == "A file seek error occurred: Illegal seek.\n" ? 0 : 11;
   });
   EXPECT_EQ(status, 0);
}

TEST_F(FileStages, SourceAtOffset)
{
   testsupport::WriteAll(Path("in"), "skip me|keep me");
   MsgList *m = nullptr;
   // "skip me|" is 8 bytes long, so reading starts at the k of "keep me".
   DataTransform *s = DataTransform_CreateFileSource(Path("in").c_str(), 8, &m);
   std::string back;
   ASSERT_TRUE(ReadStream(s, &back, 2, &m)) << Text(m);
   DataTransform_Destroy(s);
   EXPECT_EQ(back, "keep me");
}

TEST_F(FileStages, SinkReplacesTheFileOnlyWhenFinished)
{
   std::string path = Path("out");
   testsupport::WriteAll(path, "old contents");
   MsgList *m = nullptr;

   /* A stream abandoned half way leaves the old file and no temporary. */
   DataTransform *sink = DataTransform_CreateFileSink(path.c_str(), "lead:", 5, 0640, &m);
   ASSERT_NE(sink, nullptr) << Text(m);
   // The 0 marks a write that is not final; the sink is then destroyed without having seen its
   // final call.
   ASSERT_TRUE(DataTransform_Write(sink, 0, "partial", 7, &m));
   DataTransform_Destroy(sink);
   EXPECT_EQ(testsupport::ReadAll(path), "old contents");
   // The only entry is the target itself, so no temporary file is left in the directory.
   EXPECT_EQ(testsupport::List(dir_), std::vector<std::string>{"out"});

   sink = DataTransform_CreateFileSink(path.c_str(), "lead:", 5, 0640, &m);
   // WriteStream ends with the final call, and only that puts the new contents in place of the
   // old.
   ASSERT_TRUE(WriteStream(sink, Payload(3 * 1024 * 1024), 1 << 20, &m)) << Text(m);
   DataTransform_Destroy(sink);
   EXPECT_TRUE(testsupport::ReadAll(path) == "lead:" + Payload(3 * 1024 * 1024));
   // The mask leaves the write bits for group and others out of the comparison; the rest must be
   // exactly 0640.
   EXPECT_EQ(testsupport::ModeOf(path) & 0777 & ~0022u, 0640u);
   EXPECT_EQ(testsupport::List(dir_), std::vector<std::string>{"out"});
}

TEST_F(FileStages, FailedSinkRefusesItsFinalCall)
{
   std::string path = Path("out");
   testsupport::WriteAll(path, "old contents");
   /* A file-size limit makes the writes fail half way. */
   int status = testsupport::RunChild([&] {
      // By default SIGXFSZ kills the process. Ignored, it lets the write fail with "File too
      // large" so that the sink can report it.
      signal(SIGXFSZ, SIG_IGN);
      // A limit of 1 MiB against 3 MiB of data makes the sink fail after part of the data.
      struct rlimit limit = {1024 * 1024, 1024 * 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
         return 10;
      }
      MsgList *m = nullptr;
      DataTransform *sink = DataTransform_CreateFileSink(path.c_str(), nullptr, 0, 0644, &m);
      std::string data = Payload(3 * 1024 * 1024);
      bool wrote = DataTransform_Write(sink, 0, data.data(), data.size(), &m);
      // Once a write has failed, the final call must fail too; otherwise a truncated file would
      // replace the old one.
      bool finished = DataTransform_Write(sink, 1, nullptr, 0, &m);
      DataTransform_Destroy(sink);
      std::string text = Text(m);
      return !wrote && !finished &&
                   text == "A file I/O error occurred: Input/output error.\n"
                           "A file I/O error occurred: File too large.\n"
                ? 0
                : 11;
   });
   EXPECT_EQ(status, 0);
   // The old file is untouched and, by the next check, the half-written temporary is gone.
   EXPECT_EQ(testsupport::ReadAll(path), "old contents");
   EXPECT_EQ(testsupport::List(dir_), std::vector<std::string>{"out"});
}

// This sink writes into the open file itself and neither replaces nor truncates it: from offset 4,
// "ab" overwrites "45" and the rest stays.
TEST_F(FileStages, FdSinkWritesAtOffset)
{
   std::string path = Path("fd");
   testsupport::WriteAll(path, "0123456789");
   int fd = open(path.c_str(), O_WRONLY);
   MsgList *m = nullptr;
   DataTransform *sink = DataTransform_CreateFdSink(fd, 4, &m);
   ASSERT_TRUE(WriteStream(sink, "ab", 1, &m)) << Text(m);
   DataTransform_Destroy(sink);
   EXPECT_EQ(testsupport::ReadAll(path), "0123ab6789");
}

}  // namespace
