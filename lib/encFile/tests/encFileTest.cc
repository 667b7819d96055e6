/*
 * Encrypted files: an independent Python reader and writer agree with the
 * library both ways at every flag setting; committed files pin the layout;
 * seeded random I/O agrees with a model; damage, swapped blocks, cut files
 * and wrong keys give a code of 12 to 19, never wrong data; a rewrite
 * interrupted before its end leaves the old file whole.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "encFile/encFile.h"
#include "testsupport/testFiles.h"

namespace {

using filetest::ReadAll;
using filetest::WriteAll;

// Byte i is (i * 7 + seed) mod 256, so seeds 1 and 2 differ at every position: seed 1 gives 1, 8,
// 15 and so on. The 64 bytes are the size of an XTS-AES-256 key. The tests hand the same bytes to
// the library through MakeKey and to the Python script through Hex, and the golden files open
// under seed 1, so another formula would no longer open them.
std::string KeyBytes(uint8_t seed)
{
   std::string k(64, '\0');
   for (size_t i = 0; i < k.size(); i++) {
      k[i] = static_cast<char>(i * 7 + seed);
   }
   return k;
}

std::string Hex(const std::string &s)
{
   static const char d[] = "0123456789abcdef";
   std::string out;
   // The unsigned loop variable matters: with a signed char a byte from 0x80 up would give a
   // negative index into d. Byte 0xba becomes "ba".
   for (unsigned char c : s) {
      out += d[c >> 4];
      out += d[c & 15];
   }
   return out;
}

/* An XTS-AES-256 key, as data-file keys are. */
CryptoKey *MakeKey(uint8_t seed)
{
   const CryptoCipher *cipher = NULL;
   CryptoKey *key = NULL;
   std::string bytes = KeyBytes(seed);
   // Failures here are recorded but do not stop the test. The caller owns the returned key and
   // releases it with CryptoKey_Free, as TearDown does.
   EXPECT_EQ(CryptoCipher_FromString("XTS-AES-256", &cipher), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(CryptoKey_Create(cipher, reinterpret_cast<const uint8_t *>(bytes.data()),
                              bytes.size(), &key),
             CRYPTO_ERROR_SUCCESS);
   return key;
}

// Pseudo-random text that depends on n and seed alone, so a failing case can be repeated. The
// recurring "entry." lines give the compressor something to shrink. The text holds no zero byte,
// which lets a test tell data from a zeroed buffer.
std::string Content(size_t n, uint32_t seed)
{
   std::mt19937 rng(seed);
   std::string out;
   while (out.size() < n) {
      out += "entry." + std::to_string(rng() % 1000) + " = \"" + std::to_string(rng()) + "\"\n";
   }
   // The loop stops at or past n, so the last line is usually cut short; n of 0 leaves the string
   // empty.
   out.resize(n);
   return out;
}

// The plaintext of the committed golden files, which must be made anew if this formula changes.
// The i >> 8 term shifts each run of 256 bytes by one: byte 0 is 0, but byte 256 is (7936 + 1) &
// 255 = 1, so runs from different offsets cannot pass for each other. 5000 bytes fit in one
// 65536-byte block.
std::string GoldenContent()
{
   std::string out(5000, '\0');
   for (size_t i = 0; i < out.size(); i++) {
      out[i] = static_cast<char>((i * 31 + (i >> 8)) & 255);
   }
   return out;
}

// Gives each test a fresh temporary directory and two keys with no byte in common: key_ is the one
// files are normally made with, otherKey_ serves as the wrong key or as the target of a rewrite.
class EncFileTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      // The base class goes first here and last in TearDown, so the directory outlives whatever
      // the fixture itself holds.
      filetest::TempDirTest::SetUp();
      key_ = MakeKey(1);
      otherKey_ = MakeKey(2);
   }
   void TearDown() override
   {
      CryptoKey_Free(key_);
      CryptoKey_Free(otherKey_);
      filetest::TempDirTest::TearDown();
   }

   // Creates path, or empties it, and writes data in a single call. A failed write is reported
   // ahead of a failed close; since EncFile_Close tells only zero or non-zero, a failure seen
   // there alone comes back as FILEIO_GENERIC.
   EncFileError WriteFile(const std::string &path, const std::string &data, uint32_t flags,
                          CryptoKey *key)
   {
      EncFileHandle *h = NULL;
      EncFileError err = EncFile_OpenEx(&h, path.c_str(), FILEIO_ACCESS_WRITE,
                                        FILEIO_ACTION_CREATE_OR_TRUNCATE, 0600, flags, key);
      if (err != ENCFILE_SUCCESS) {
         return err;
      }
      size_t put = 0;
      err = EncFile_Write(h, data.data(), data.size(), &put);
      // On success the count must be the full size. On failure put is compared with itself, so a
      // partial count is accepted.
      EXPECT_EQ(put, err == ENCFILE_SUCCESS ? data.size() : put);
      // The close is the left operand, so it runs after a failed write too and the handle is
      // released on both paths.
      if (EncFile_Close(h) != 0 && err == ENCFILE_SUCCESS) {
         err = FILEIO_GENERIC;
      }
      return err;
   }

   /* The whole plaintext, or the first failure code. */
   EncFileError ReadFile(const std::string &path, CryptoKey *key, std::string *out)
   {
      // When the open fails, out keeps its old content, so callers look at the code before the
      // text.
      EncFileHandle *h = NULL;
      EncFileError err = EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ,
                                      FILEIO_ACTION_OPEN_EXISTING, key);
      if (err != ENCFILE_SUCCESS) {
         return err;
      }
      // Asking for exactly the recorded length makes a good read end in ENCFILE_SUCCESS; one byte
      // more would give FILEIO_EOF.
      int64_t size = EncFile_GetSize(h);
      out->assign(static_cast<size_t>(size), '\0');
      size_t got = 0;
      err = EncFile_Read(h, out->data(), out->size(), &got);
      EncFile_Close(h);
      return err;
   }

   // Runs the reference script through the shell, which splits args into words at spaces. The
   // result is the script's exit status, or -1 when it did not exit by itself, for instance when a
   // signal ended it.
   int Python(const std::string &args)
   {
      std::string cmd = "python3 " NORVANE_TEST_DATA "/encFileReference.py " + args;
      int status = system(cmd.c_str());
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }

   CryptoKey *key_ = NULL;
   CryptoKey *otherKey_ = NULL;
};

// The values are 0 to 3 in order, and the tests build file names from them: "lib-1-200001" is the
// compressed file.
const uint32_t kAllFlags[] = {0, ENCFILE_FLAG_COMPRESSED, ENCFILE_FLAG_NO_MAC,
                              ENCFILE_FLAG_COMPRESSED | ENCFILE_FLAG_NO_MAC};

TEST_F(EncFileTest, PythonReadsWhatTheLibraryWrote)
{
   for (uint32_t flags : kAllFlags) {
      // The sizes cover a file with no record, a one-byte record, exactly one full block, and four
      // blocks: 200001 = 3 * 65536 + 3393.
      for (size_t size : {(size_t)0, (size_t)1, (size_t)65536, (size_t)200001}) {
         std::string data = Content(size, static_cast<uint32_t>(size + flags));
         std::string path = Path("lib-" + std::to_string(flags) + "-" + std::to_string(size));
         ASSERT_EQ(WriteFile(path, data, flags, key_), ENCFILE_SUCCESS);
         ASSERT_EQ(Python("read " + path + " " + Hex(KeyBytes(1)) + " " + path + ".out"), 0)
            << flags << " " << size;
         EXPECT_EQ(ReadAll(path + ".out"), data) << flags << " " << size;
         EXPECT_EQ(filetest::ModeOf(path), 0600u);
      }
   }
   /* Compression does compress. */
   EXPECT_LT(ReadAll(Path("lib-1-200001")).size(), 200001u * 3 / 4);
}

TEST_F(EncFileTest, LibraryReadsAndExtendsWhatPythonWrote)
{
   for (uint32_t flags : kAllFlags) {
      // Neither size is the 65536 the library writes, so the library has to take the block size
      // from the header. 10000 bytes make 20 blocks of 512 (the last 272 bytes) or 3 blocks of
      // 4096 (the last 1808 bytes).
      for (int blockSize : {512, 4096}) {
         std::string data = Content(10000, flags * 7 + blockSize);
         std::string path = Path("py-" + std::to_string(flags) + "-" + std::to_string(blockSize));
         WriteAll(path + ".in", data);
         ASSERT_EQ(Python("write " + path + " " + Hex(KeyBytes(1)) + " " + std::to_string(flags) +
                          " " + std::to_string(blockSize) + " " + path + ".in"),
                   0);
         std::string back;
         ASSERT_EQ(ReadFile(path, key_, &back), ENCFILE_SUCCESS) << flags << " " << blockSize;
         EXPECT_EQ(back, data);

         /* Append through the library; Python reads the result. */
         EncFileHandle *h = NULL;
         ASSERT_EQ(EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                                FILEIO_ACTION_OPEN_EXISTING, key_),
                   ENCFILE_SUCCESS);
         EXPECT_EQ(EncFile_GetFlags(h), flags);
         // The position is the plaintext length, not the larger file size. Starting at the end
         // also makes the write an append, which compressed files accept.
         EXPECT_EQ(EncFile_Seek(h, 0, FILEIO_SEEK_END), 10000);
         size_t put = 0;
         // The four bytes fall into the partly filled last block, so its existing bytes have to be
         // read back and the record sealed again with the new length. That happens by the close at
         // the latest, hence the check of its result before Python reads the file.
         EXPECT_EQ(EncFile_Write(h, "tail", 4, &put), ENCFILE_SUCCESS);
         EXPECT_EQ(EncFile_Close(h), 0);
         ASSERT_EQ(Python("read " + path + " " + Hex(KeyBytes(1)) + " " + path + ".out"), 0);
         EXPECT_EQ(ReadAll(path + ".out"), data + "tail");
      }
   }
}

TEST_F(EncFileTest, GoldenFilesPinTheLayout)
{
   struct {
      const char *name;
      uint32_t flags;
   } files[] = {{"plain-v1", 0}, {"compressed-v1", ENCFILE_FLAG_COMPRESSED},
                {"nomac-v1", ENCFILE_FLAG_NO_MAC}};
   // The committed files are opened for reading only, so a test run leaves them as they are. They
   // carry only the MAC and flags they were made with, which makes any change of key derivation or
   // record layout show up here even if reader and writer change together.
   for (auto &f : files) {
      std::string path = std::string(NORVANE_TEST_DATA "/golden/") + f.name;
      EncFileHandle *h = NULL;
      ASSERT_EQ(EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING,
                             key_),
                ENCFILE_SUCCESS)
         << f.name;
      EXPECT_EQ(EncFile_GetFlags(h), f.flags);
      std::string back(5000, '\0');
      size_t got = 0;
      EXPECT_EQ(EncFile_Read(h, back.data(), back.size(), &got), ENCFILE_SUCCESS);
      EXPECT_EQ(back, GoldenContent()) << f.name;
      EncFile_Close(h);
   }

   /* The header this library writes, field by field. */
   std::string path = Path("header");
   // 70000 bytes are one full block and 4464 more. Without compression or tags the file size can
   // be worked out exactly.
   ASSERT_EQ(WriteFile(path, std::string(70000, 'h'), ENCFILE_FLAG_NO_MAC, key_),
             ENCFILE_SUCCESS);
   std::string raw = ReadAll(path);
   // This must stop the test, since substr throws when its start lies past the end of the string.
   ASSERT_GE(raw.size(), 64u);
   EXPECT_EQ(raw.substr(0, 8), "NVENCFIL");
   // The explicit length of 4 keeps the zero bytes; built from the literal alone, the string would
   // end at the first of them.
   EXPECT_EQ(raw.substr(8, 4), std::string("\x01\0\0\0", 4));
   EXPECT_EQ(raw.substr(12, 4), std::string("\x02\0\0\0", 4));
   // 70000 is 0x11170, stored low byte first as 70 11 01.
   EXPECT_EQ(raw.substr(16, 8), std::string("\x70\x11\x01\0\0\0\0\0", 8));
   EXPECT_EQ(raw.substr(24, 4), std::string("\0\0\x01\0", 4));
   EXPECT_EQ(raw.substr(28, 4), std::string(4, '\0'));
   /* Two blocks: one full record of 12 + 65536, one of 12 + 4464. */
   EXPECT_EQ(raw.size(), 64u + 12 + 65536 + 12 + 4464);
}

// Repeats each operation on a std::string and compares. Of ten op values, 0 to 3 write, 4 to 7
// read, 8 truncates and 9 closes and reopens. Reads and writes seek first, so no step depends on
// where an earlier one, or a reopening, left the position.
TEST_F(EncFileTest, SeededRandomIOAgreesWithAModel)
{
   for (uint32_t flags : kAllFlags) {
      bool compressed = flags & ENCFILE_FLAG_COMPRESSED;
      std::mt19937 rng(1234 + flags);
      std::string path = Path("model-" + std::to_string(flags));
      std::string model;
      EncFileHandle *h = NULL;
      ASSERT_EQ(EncFile_OpenEx(&h, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                               FILEIO_ACTION_CREATE_OR_TRUNCATE, 0600, flags, key_),
                ENCFILE_SUCCESS);
      for (int step = 0; step < 300; step++) {
         int op = rng() % 10;
         // Up to 69999 bytes past the end, more than a block, so gaps can cover whole blocks. The
         // added constant also keeps the divisor from being zero while the model is empty.
         size_t at = rng() % (model.size() + 70000);
         // About a quarter of the draws allow lengths up to 149999, which span several blocks; the
         // others stay below 3000 and mostly exercise the pending block.
         size_t len = rng() % (rng() % 4 == 0 ? 150000 : 3000);
         if (op < 4) {
            std::string data = Content(len, rng());
            // A write inside a compressed file must be refused with nothing changed, except that a
            // zero-length one succeeds. put starts at 1 to show that the call really stores 0. The
            // same data then goes to a new place at or up to 2999 bytes past the end.
            if (compressed && at < model.size()) {
               EXPECT_EQ(EncFile_Seek(h, at, FILEIO_SEEK_BEGIN), (int64_t)at);
               size_t put = 1;
               EXPECT_EQ(EncFile_Write(h, data.data(), len, &put),
                         len == 0 ? ENCFILE_SUCCESS : ENCFILE_UNSUPPORTED);
               EXPECT_EQ(put, 0u);
               at = model.size() + rng() % 3000;   /* appends, maybe past the end */
            }
            EXPECT_EQ(EncFile_Seek(h, at, FILEIO_SEEK_BEGIN), (int64_t)at);
            size_t put = 0;
            ASSERT_EQ(EncFile_Write(h, data.data(), len, &put), ENCFILE_SUCCESS) << step;
            EXPECT_EQ(put, len);
            // A write of no bytes does not extend the file, even when the position lies past the
            // end, so the model stays as it is.
            if (len > 0) {
               if (model.size() < at + len) {
                  // Fills the gap with zeros as the library does: with 100 bytes in the model, at
                  // 150 and len 10, it grows to 160 and bytes 100 to 149 are zero.
                  model.resize(at + len, '\0');
               }
               model.replace(at, len, data);
            }
         } else if (op < 8) {
            EXPECT_EQ(EncFile_Seek(h, at, FILEIO_SEEK_BEGIN), (int64_t)at);
            std::string got(len, '\x55');
            size_t n = 0;
            EncFileError err = EncFile_Read(h, got.data(), len, &n);
            // What is left from the position on. With 100 bytes, at 90 and len 20, 10 bytes arrive
            // and the code is FILEIO_EOF. A zero-length read expects 0 and gets 0, so it is a
            // success even past the end.
            size_t expect = at >= model.size() ? 0 : std::min(len, model.size() - at);
            EXPECT_EQ(err, expect == len ? ENCFILE_SUCCESS : FILEIO_EOF) << step;
            ASSERT_EQ(n, expect);
            // The start is capped at the model's size because substr throws beyond it.
            EXPECT_EQ(got.substr(0, n), model.substr(std::min(at, model.size()), n)) << step;
         } else if (op == 8) {
            // Can shrink the file or grow it by up to 99999 bytes, and growth reads back as zeros.
            // Compressed files take this at any length, unlike writes.
            size_t size = rng() % (model.size() + 100000);
            ASSERT_TRUE(EncFile_Truncate(h, size)) << step;
            model.resize(size, '\0');
         } else {
            // Drops what the handle holds in memory, so the later steps see only what reached the
            // file. The open passes no flags; the ones in the header go on applying.
            ASSERT_EQ(EncFile_Close(h), 0);
            ASSERT_EQ(EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                                   FILEIO_ACTION_OPEN_EXISTING, key_),
                      ENCFILE_SUCCESS)
               << step;
         }
         // Checked after each step without a flush, so the size must already count the pending
         // changes.
         ASSERT_EQ(EncFile_GetSize(h), (int64_t)model.size()) << step;
      }
      ASSERT_EQ(EncFile_Close(h), 0);
      std::string back;
      ASSERT_EQ(ReadFile(path, key_, &back), ENCFILE_SUCCESS);
      // Comparing inside EXPECT_TRUE keeps a failure from printing the whole content.
      EXPECT_TRUE(back == model) << flags;
      ASSERT_EQ(Python("read " + path + " " + Hex(KeyBytes(1)) + " " + path + ".out"), 0);
      EXPECT_TRUE(ReadAll(path + ".out") == model) << flags;
   }
}

/* Opens and reads everything: the code, and never data other than the original. */
EncFileError ReadDamaged(EncFileTest *t, const std::string &path, CryptoKey *key,
                         const std::string &original)
{
   (void)t;
   // Even when the read fails, the bytes it counted must be a prefix of the original. The caller
   // judges the code that comes back.
   EncFileHandle *h = NULL;
   EncFileError err = EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ,
                                   FILEIO_ACTION_OPEN_EXISTING, key);
   if (err != ENCFILE_SUCCESS) {
      return err;
   }
   // Ten bytes more than the original, so a file that yields too much is noticed. An undamaged
   // file therefore ends in FILEIO_EOF.
   std::string out(original.size() + 10, '\0');
   size_t got = 0;
   err = EncFile_Read(h, out.data(), out.size(), &got);
   EncFile_Close(h);
   EXPECT_LE(got, original.size());
   EXPECT_EQ(out.substr(0, got), original.substr(0, got));
   // Only an end reached after the whole original counts as success. A file that ended early stays
   // FILEIO_EOF, which is below 12 and so fails the callers' checks.
   return err == FILEIO_EOF && got == original.size() ? ENCFILE_SUCCESS : err;
}

TEST_F(EncFileTest, DamageIsDetectedNeverReturned)
{
   for (uint32_t flags : {0U, (uint32_t)ENCFILE_FLAG_COMPRESSED}) {
      // 200003 bytes: three full blocks and a short one of 3395.
      std::string data = Content(200000, 5) + std::string(3, 'x');
      std::string path = Path("good-" + std::to_string(flags));
      ASSERT_EQ(WriteFile(path, data, flags, key_), ENCFILE_SUCCESS);
      std::string raw = ReadAll(path);
      std::string damaged = Path("bad");

      /* Every header byte, and bytes all through the records. */
      std::vector<size_t> spots;
      for (size_t i = 0; i < 64; i++) {
         spots.push_back(i);
      }
      // The step of 997 shares no factor with the record size of 65564, so successive records are
      // hit at different places. The byte added after the loop is the last one of the last tag.
      for (size_t i = 64; i < raw.size(); i += 997) {
         spots.push_back(i);
      }
      spots.push_back(raw.size() - 1);
      for (size_t at : spots) {
         std::string bad = raw;
         // A single flipped bit. In the compressed file it may also land in a length word, so that
         // sizes no longer add up; any code from 12 to 19 is accepted.
         bad[at] ^= 0x20;
         WriteAll(damaged, bad);
         EncFileError err = ReadDamaged(this, damaged, key_, data);
         EXPECT_GE(err, 12) << flags << " at " << at;
         EXPECT_LE(err, 19) << flags << " at " << at;
      }

      /* Cut files. */
      for (size_t cut : {(size_t)0, (size_t)10, (size_t)63, (size_t)64, raw.size() / 2,
                         raw.size() - 1}) {
         // Cuts at 0, 10 and 63 leave less than a header. The others keep a header that verifies
         // but records more plaintext than the remaining file can hold.
         WriteAll(damaged, raw.substr(0, cut));
         EncFileError err = ReadDamaged(this, damaged, key_, data);
         EXPECT_TRUE(err == ENCFILE_BADMAGIC || err == ENCFILE_CORRUPT) << cut << " " << err;
      }
      /* Trailing garbage. */
      WriteAll(damaged, raw + "x");
      // One extra byte is enough, because the file has to end right after its last record.
      EXPECT_EQ(ReadDamaged(this, damaged, key_, data), ENCFILE_CORRUPT);

      /* A wrong key. */
      EXPECT_EQ(ReadDamaged(this, path, otherKey_, data), ENCFILE_BADMAC);
   }

   /* Without block MACs the header still has its own: every byte counts. */
   {
      std::string data = Content(5000, 9);
      std::string path = Path("nomac");
      ASSERT_EQ(WriteFile(path, data, ENCFILE_FLAG_NO_MAC, key_), ENCFILE_SUCCESS);
      std::string raw = ReadAll(path);
      // Only the header is damaged here, since under this flag the records carry no tag that could
      // show a change.
      for (size_t at = 0; at < 64; at++) {
         std::string bad = raw;
         bad[at] ^= 0x01;
         WriteAll(Path("bad"), bad);
         EncFileError err = ReadDamaged(this, Path("bad"), key_, data);
         EXPECT_TRUE(err >= 12 && err <= 19) << at << " " << err;
      }
   }

   /* Two equal-sized records swapped: the MAC binds each to its index. */
   std::string data = Content(3 * 65536, 6);
   std::string path = Path("swap");
   ASSERT_EQ(WriteFile(path, data, 0, key_), ENCFILE_SUCCESS);
   std::string raw = ReadAll(path);
   // 65564 bytes. The data is exactly three full blocks, so exchanging records 0 and 1 keeps the
   // header, the file size and each tag intact. Only the block index in the authenticated data
   // differs, and the read fails at the first block.
   size_t stride = 12 + 65536 + 16;
   std::string swapped = raw.substr(0, 64) + raw.substr(64 + stride, stride) +
                         raw.substr(64, stride) + raw.substr(64 + 2 * stride);
   WriteAll(Path("bad"), swapped);
   EXPECT_EQ(ReadDamaged(this, Path("bad"), key_, data), ENCFILE_BADMAC);

   /* Clearing the MAC flag bit of a MAC'd file does not switch MACs off. */
   std::string noMac = raw;
   // Sets bit 1 of the flags. The header's MAC covers that byte. Without tags the expected file
   // size would be 16 bytes per record smaller, so getting ENCFILE_BADMAC rather than
   // ENCFILE_CORRUPT also requires the MAC to be checked before the size.
   noMac[12] |= ENCFILE_FLAG_NO_MAC;
   WriteAll(Path("bad"), noMac);
   EXPECT_EQ(ReadDamaged(this, Path("bad"), key_, data), ENCFILE_BADMAC);

   /* Other versions and magic. */
   std::string other = raw;
   // The header's MAC no longer matches here or in the next case, yet the more precise code is
   // expected: magic and version have to be looked at before the MAC.
   other[8] = 2;
   WriteAll(Path("bad"), other);
   EXPECT_EQ(ReadDamaged(this, Path("bad"), key_, data), ENCFILE_BADVERSION);
   other = raw;
   other[0] = 'X';
   WriteAll(Path("bad"), other);
   EXPECT_EQ(ReadDamaged(this, Path("bad"), key_, data), ENCFILE_BADMAGIC);
}

/* Whole blocks are sealed from and opened into the caller's buffer; what is
 * pending in the one-block cache must survive that, and a cached copy of a
 * block written whole must not come back. */
TEST_F(EncFileTest, WholeBlocksBesideThePendingBlock)
{
   const size_t B = ENCFILE_BLOCK_SIZE;
   struct Step {
      size_t at;
      size_t length;   /* 0: read the whole file back */
   };
   // The order matters, as each step relies on what the one before left pending. The plain file
   // grows to 20 * B + 100, then 21 * B, then 23 * B bytes. The compressed one skips the steps
   // that start before its end; its write at 21 * B first fills the rest of block 20 with zeros.
   const Step steps[] = {
      {0, 20 * B + 100},   /* blocks 0 to 19 whole (more than one batch), 20 pending */
      {B, B},              /* block 1 whole while block 20 is pending */
      {0, 0},
      {20 * B + 50, 10},   /* block 20 pending again */
      {19 * B, 2 * B},     /* blocks 19 and 20 whole over the pending copy */
      {0, 0},
      {21 * B, 2 * B},     /* compressed: a full pending block, then whole appends */
      {2 * B + 7, 9},
      {0, 0},
   };
   for (uint32_t flags : {0U, (uint32_t)ENCFILE_FLAG_COMPRESSED}) {
      bool compressed = flags & ENCFILE_FLAG_COMPRESSED;
      std::string path = Path("whole-" + std::to_string(flags));
      std::string model;
      EncFileHandle *h = NULL;
      ASSERT_EQ(EncFile_OpenEx(&h, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                               FILEIO_ACTION_CREATE_OR_TRUNCATE, 0600, flags, key_),
                ENCFILE_SUCCESS);
      // Advances only when a step writes, so no two writes in a run share a seed and an outdated
      // copy of a block differs from the expected data.
      uint32_t seed = 40;
      for (const Step &step : steps) {
         if (step.length == 0) {
            std::string got(model.size(), '\0');
            size_t n = 0;
            EXPECT_EQ(EncFile_Seek(h, 0, FILEIO_SEEK_BEGIN), 0);
            EXPECT_EQ(EncFile_Read(h, got.data(), got.size(), &n), ENCFILE_SUCCESS);
            EXPECT_TRUE(got == model) << flags << " after " << seed;
            continue;
         }
         if (compressed && step.at < model.size()) {
            continue;   /* compressed files take appends only */
         }
         std::string data = Content(step.length, seed++);
         size_t put = 0;
         EXPECT_EQ(EncFile_Seek(h, step.at, FILEIO_SEEK_BEGIN), (int64_t)step.at);
         ASSERT_EQ(EncFile_Write(h, data.data(), data.size(), &put), ENCFILE_SUCCESS);
         // A write inside the file must not shorten the model, hence the maximum.
         model.resize(std::max(model.size(), step.at + step.length), '\0');
         model.replace(step.at, step.length, data);
      }
      ASSERT_EQ(EncFile_Close(h), 0);
      // Checks the stored records with a reader that shares no cache with the handle.
      ASSERT_EQ(Python("read " + path + " " + Hex(KeyBytes(1)) + " " + path + ".out"), 0);
      EXPECT_TRUE(ReadAll(path + ".out") == model) << flags;
   }
}

/* GCM under one data key is only safe while no IV repeats: every record of
 * a write spanning several batches has its own, and a record written again
 * gets a new one while the others keep theirs. */
TEST_F(EncFileTest, EveryRecordWriteTakesAFreshIV)
{
   const size_t B = ENCFILE_BLOCK_SIZE;
   const size_t stride = ENCFILE_IV_SIZE + B + ENCFILE_TAG_SIZE;
   // Twice the 20 whole blocks that already take more than one batch.
   const size_t blocks = 40;
   std::string data = Content(blocks * B, 3);
   std::string path = Path("ivs");
   ASSERT_EQ(WriteFile(path, data, 0, key_), ENCFILE_SUCCESS);
   // Reads the file again at each call and takes the first 12 bytes of each record. The fixed
   // stride holds because the file is not compressed.
   auto ivs = [&] {
      std::string raw = ReadAll(path);
      std::vector<std::string> out;
      for (size_t i = 0; i < blocks; i++) {
         out.push_back(raw.substr(ENCFILE_HEADER_SIZE + i * stride, ENCFILE_IV_SIZE));
      }
      return out;
   };
   std::vector<std::string> before = ivs();
   // Sorting brings equal IVs next to each other. It is done on a copy, because before must stay
   // in block order for the comparison by index below.
   std::vector<std::string> sorted = before;
   std::sort(sorted.begin(), sorted.end());
   EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());

   EncFileHandle *h = NULL;
   ASSERT_EQ(EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                          FILEIO_ACTION_OPEN_EXISTING, key_),
             ENCFILE_SUCCESS);
   size_t put = 0;
   EXPECT_EQ(EncFile_Seek(h, 17 * B, FILEIO_SEEK_BEGIN), (int64_t)(17 * B));
   // Stores the very bytes block 17 already holds, so its record differs only if the write took a
   // new IV.
   EXPECT_EQ(EncFile_Write(h, data.data() + 17 * B, B, &put), ENCFILE_SUCCESS);
   ASSERT_EQ(EncFile_Close(h), 0);
   std::vector<std::string> after = ivs();
   for (size_t i = 0; i < blocks; i++) {
      // The two sides are equal only if record 17 changed and the others did not.
      EXPECT_EQ(after[i] != before[i], i == 17) << i;
   }
   std::string back;
   ASSERT_EQ(ReadFile(path, key_, &back), ENCFILE_SUCCESS);
   EXPECT_TRUE(back == data);
}

/* A read of many blocks that meets a damaged one returns the blocks before
 * it, counted whole, and leaves nothing of the damaged block or the ones
 * after it (plain or sealed) in the caller's buffer. */
TEST_F(EncFileTest, AReadStopsAtTheFirstDamagedBlock)
{
   const size_t B = ENCFILE_BLOCK_SIZE;
   for (uint32_t flags : {0U, (uint32_t)ENCFILE_FLAG_COMPRESSED}) {
      // Six blocks, the last of 300 bytes, so intact ones follow the damaged one.
      std::string data = Content(5 * B + 300, 8);
      std::string path = Path("cut-" + std::to_string(flags));
      ASSERT_EQ(WriteFile(path, data, flags, key_), ENCFILE_SUCCESS);
      std::string raw = ReadAll(path);
      /* Block 2's record: the third after the header, a fixed stride apart
       * or found by walking the length words. */
      size_t at = ENCFILE_HEADER_SIZE;
      for (int i = 0; i < 2; i++) {
         if (flags & ENCFILE_FLAG_COMPRESSED) {
            uint32_t w = 0;
            // Takes the word in host byte order, which matches the file's on a little-endian
            // machine. The mask below removes the raw-block bit, leaving the length of the
            // ciphertext.
            memcpy(&w, raw.data() + at, 4);
            at += 4 + ENCFILE_IV_SIZE + (w & ~ENCFILE_RAW_BLOCK) + ENCFILE_TAG_SIZE;
         } else {
            at += ENCFILE_IV_SIZE + B + ENCFILE_TAG_SIZE;
         }
      }
      // Lands inside the ciphertext in both layouts: byte 28 of it after a 12-byte IV, or byte 24
      // when the length word comes first. Lengths and header stay valid, so the open succeeds and
      // only the read can notice.
      raw[at + 40] ^= 0x01;
      WriteAll(path, raw);

      EncFileHandle *h = NULL;
      ASSERT_EQ(EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING,
                             key_),
                ENCFILE_SUCCESS);
      // Starts out as zeros, and the plaintext contains none, so any non-zero byte after the first
      // two blocks would be something the failed read left behind.
      std::string out(data.size(), '\0');
      size_t got = 0;
      EXPECT_EQ(EncFile_Read(h, out.data(), out.size(), &got), ENCFILE_BADMAC) << flags;
      EncFile_Close(h);
      EXPECT_EQ(got, 2 * B) << flags;
      EXPECT_TRUE(out.substr(0, 2 * B) == data.substr(0, 2 * B)) << flags;
      EXPECT_EQ(out.find_first_not_of('\0', 2 * B), std::string::npos) << flags;
   }
}

TEST_F(EncFileTest, NullKeyIsAPlainFile)
{
   std::string path = Path("plain");
   ASSERT_EQ(WriteFile(path, "just bytes", 0, NULL), ENCFILE_SUCCESS);
   EXPECT_EQ(ReadAll(path), "just bytes");
   std::string back;
   EXPECT_EQ(ReadFile(path, NULL, &back), ENCFILE_SUCCESS);
   EXPECT_EQ(back, "just bytes");
   EncFileHandle *h = NULL;
   ASSERT_EQ(EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                          FILEIO_ACTION_OPEN_EXISTING, NULL),
             ENCFILE_SUCCESS);
   // The file is cut in place to "just", with no header or records to rewrite.
   EXPECT_TRUE(EncFile_Truncate(h, 4));
   EXPECT_EQ(EncFile_GetSize(h), 4);
   EXPECT_EQ(EncFile_GetFlags(h), 0u);
   EXPECT_NE(EncFile_GetFileIO(h), nullptr);
   EXPECT_EQ(EncFile_Close(h), 0);
   EXPECT_EQ(ReadAll(path), "just");
   /* A plain file is no encrypted file. */
   EXPECT_EQ(ReadFile(path, key_, &back), ENCFILE_BADMAGIC);
   EXPECT_EQ(EncFile_Open(&h, Path("absent").c_str(), FILEIO_ACCESS_READ,
                          FILEIO_ACTION_OPEN_EXISTING, key_),
             FILEIO_NOTFOUND);
}

/* A writer stopped after storing whole blocks, before its header is
 * rewritten, leaves a header that verifies and records length 0 in front of
 * those blocks: the open refuses the file, the header check tells it. */
TEST_F(EncFileTest, CheckHeaderVerifiesTheHeaderAloneWithoutFollowingOrWaiting)
{
   const std::string whole = Path("whole");
   ASSERT_EQ(WriteFile(whole, Content(150000, 3), 0, key_), ENCFILE_SUCCESS);
   // Kept to confirm at the end that none of the header checks altered the file.
   const std::string wholeBytes = ReadAll(whole);

   const std::string stopped = Path("stopped");
   {
      EncFileHandle *h = NULL;
      ASSERT_EQ(EncFile_Open(&h, Path("writing").c_str(), FILEIO_ACCESS_WRITE,
                             FILEIO_ACTION_CREATE_OR_TRUNCATE, key_),
                ENCFILE_SUCCESS);
      // The two whole blocks go to the file during the write, while the last 100 bytes stay
      // pending in the handle.
      std::string data = Content(ENCFILE_BLOCK_SIZE * 2 + 100, 4);
      size_t put = 0;
      ASSERT_EQ(EncFile_Write(h, data.data(), data.size(), &put), ENCFILE_SUCCESS);
      // The copy is made before the close, so it has the header from creation, with length 0,
      // followed by records that header does not count.
      WriteAll(stopped, ReadAll(Path("writing")));
      EXPECT_EQ(EncFile_Close(h), 0);
   }
   const uint64_t stoppedSize = ReadAll(stopped).size();
   // Makes sure the copy really contains stored blocks; otherwise the cases below would test an
   // ordinary empty file.
   ASSERT_GT(stoppedSize, (uint64_t)ENCFILE_HEADER_SIZE + ENCFILE_BLOCK_SIZE);
   std::string back;
   // Length 0 allows a file of 64 bytes and no more.
   EXPECT_EQ(ReadFile(stopped, key_, &back), ENCFILE_CORRUPT);

   std::string changed = wholeBytes;
   // The low byte of 150000 is 0xf0, so the header now claims 150001 bytes and its MAC no longer
   // fits.
   changed[16] ^= 1;   /* the recorded length */
   WriteAll(Path("changed"), changed);
   WriteAll(Path("text"), std::string(200, 'x'));
   WriteAll(Path("short"), wholeBytes.substr(0, ENCFILE_HEADER_SIZE - 1));
   ASSERT_EQ(symlink(whole.c_str(), Path("link").c_str()), 0);
   // Nobody opens the other end, so a plain blocking open for reading would hang the test here.
   ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
   ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);

   struct Case {
      const char *name;
      CryptoKey *key;
      EncFileError expected;
      uint64_t length;
      uint64_t size;
   };
   // "stopped" succeeds with length 0 beside a much larger file size; that pair is how a caller
   // recognizes an interrupted writer. The lengths and sizes of the failing rows are not compared.
   const Case cases[] = {
      {"whole", key_, ENCFILE_SUCCESS, 150000, wholeBytes.size()},
      {"stopped", key_, ENCFILE_SUCCESS, 0, stoppedSize},
      {"whole", otherKey_, ENCFILE_BADMAC, 0, 0},
      {"stopped", otherKey_, ENCFILE_BADMAC, 0, 0},
      {"changed", key_, ENCFILE_BADMAC, 0, 0},
      {"whole", NULL, ENCFILE_NEEDKEY, 0, 0},
      {"text", key_, ENCFILE_BADMAGIC, 0, 0},
      {"short", key_, ENCFILE_BADMAGIC, 0, 0},
      {"fifo", key_, ENCFILE_BADMAGIC, 0, 0},
      {"dir", key_, ENCFILE_BADMAGIC, 0, 0},
      {"absent", key_, FILEIO_NOTFOUND, 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (c.key == otherKey_ ? " (other key)" : ""));
      // Neither value is an expected result, so finding 99 afterwards shows that a failed check
      // leaves the outputs alone.
      uint64_t length = 99, size = 99;
      EXPECT_EQ(EncFile_CheckHeader(Path(c.name).c_str(), c.key, &length, &size), c.expected);
      if (c.expected == ENCFILE_SUCCESS) {
         EXPECT_EQ(length, c.length);
         EXPECT_EQ(size, c.size);
      } else {
         EXPECT_EQ(length, 99u);
         EXPECT_EQ(size, 99u);
      }
   }
   /* A link is not followed, even to a good file. */
   EXPECT_NE(EncFile_CheckHeader(Path("link").c_str(), key_, NULL, NULL), ENCFILE_SUCCESS);
   EXPECT_EQ(ReadAll(whole), wholeBytes);
   EXPECT_EQ(ReadFile(whole, key_, &back), ENCFILE_SUCCESS);
}

TEST_F(EncFileTest, RewriteUnderAnotherKey)
{
   std::string path = Path("config");
   std::string data = Content(100000, 8);
   ASSERT_EQ(WriteFile(path, data, ENCFILE_FLAG_COMPRESSED, key_), ENCFILE_SUCCESS);

   /* Begun and never ended (the process dies): the old file stays whole. */
   int status = filetest::RunChild([&]() {
      EncFileRewrite *rw = NULL;
      if (EncFile_BeginRewrite(path.c_str(), key_, otherKey_, &rw) != ENCFILE_SUCCESS) {
         return 1;
      }
      // Ends the child without running destructors or EncFile_FreeRewrite, as a sudden death
      // would. Returning 1 above tells the parent that Begin itself failed.
      _exit(0);
   });
   EXPECT_EQ(status, 0);
   std::string back;
   EXPECT_EQ(ReadFile(path, key_, &back), ENCFILE_SUCCESS);
   EXPECT_EQ(back, data);

   /* Freed without End: the temporary goes, nothing changes. */
   EncFileRewrite *rw = NULL;
   // The child never released its rewrite, so this Begin has to work even with a temporary of the
   // same name left behind.
   ASSERT_EQ(EncFile_BeginRewrite(path.c_str(), key_, otherKey_, &rw), ENCFILE_SUCCESS);
   EncFile_FreeRewrite(rw);
   EXPECT_FALSE(filetest::Exists(path + "~"));
   EXPECT_EQ(ReadFile(path, key_, &back), ENCFILE_SUCCESS);

   ASSERT_EQ(EncFile_BeginRewrite(path.c_str(), key_, otherKey_, &rw), ENCFILE_SUCCESS);
   EXPECT_EQ(EncFile_EndRewrite(rw), ENCFILE_SUCCESS);
   // Needed after End too, to release the record; the file already put in place is not touched.
   EncFile_FreeRewrite(rw);
   EXPECT_FALSE(filetest::Exists(path + "~"));
   EXPECT_EQ(ReadFile(path, key_, &back), ENCFILE_BADMAC);
   EXPECT_EQ(ReadFile(path, otherKey_, &back), ENCFILE_SUCCESS);
   EXPECT_EQ(back, data);
   EncFileHandle *h = NULL;
   ASSERT_EQ(EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING,
                          otherKey_),
             ENCFILE_SUCCESS);
   // The new file is compressed although no flag was passed: Begin takes the flags from the old
   // file.
   EXPECT_EQ(EncFile_GetFlags(h), (uint32_t)ENCFILE_FLAG_COMPRESSED);
   EncFile_Close(h);

   /* To a plain file and back. */
   ASSERT_EQ(EncFile_BeginRewrite(path.c_str(), otherKey_, NULL, &rw), ENCFILE_SUCCESS);
   EXPECT_EQ(EncFile_EndRewrite(rw), ENCFILE_SUCCESS);
   EncFile_FreeRewrite(rw);
   EXPECT_EQ(ReadAll(path), data);
   // A plain file has flags 0, so the compression of the earlier file is not carried over to this
   // one.
   ASSERT_EQ(EncFile_BeginRewrite(path.c_str(), NULL, key_, &rw), ENCFILE_SUCCESS);
   EXPECT_EQ(EncFile_EndRewrite(rw), ENCFILE_SUCCESS);
   EncFile_FreeRewrite(rw);
   EXPECT_EQ(ReadFile(path, key_, &back), ENCFILE_SUCCESS);
   EXPECT_EQ(back, data);

   /* A wrong old key fails at once and leaves no temporary. */
   EXPECT_EQ(EncFile_BeginRewrite(path.c_str(), otherKey_, key_, &rw), ENCFILE_BADMAC);
   // rw still held the address of the record just freed, so this also shows that a failing Begin
   // stores NULL and leaves nothing to free.
   EXPECT_EQ(rw, nullptr);
   EXPECT_FALSE(filetest::Exists(path + "~"));
}

TEST_F(EncFileTest, ReadOnlyHandlesAndModes)
{
   std::string path = Path("ro");
   EncFileHandle *h = NULL;
   // Closed without a write, this leaves a header alone, recording length 0.
   ASSERT_EQ(EncFile_OpenEx(&h, path.c_str(), FILEIO_ACCESS_WRITE, FILEIO_ACTION_CREATE_NEW,
                            0640, 0, key_),
             ENCFILE_SUCCESS);
   EXPECT_EQ(EncFile_Close(h), 0);
   // 0640 has no bits in common with 0022, so the expected mode is 0640 itself.
   EXPECT_EQ(filetest::ModeOf(path) & 0777, 0640u & ~0022u & 0777);
   ASSERT_EQ(EncFile_Open(&h, path.c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING,
                          key_),
             ENCFILE_SUCCESS);
   size_t put = 0;
   EXPECT_EQ(EncFile_Write(h, "x", 1, &put), FILEIO_NOPERM);
   EXPECT_FALSE(EncFile_Truncate(h, 10));
   EXPECT_EQ(EncFile_GetSize(h), 0);
   char c;
   size_t got = 1;
   // The count must be set back to 0 from its starting value of 1, even though no byte arrives.
   EXPECT_EQ(EncFile_Read(h, &c, 1, &got), FILEIO_EOF);
   EXPECT_EQ(got, 0u);
   // The refused write and truncation leave nothing pending, so closing still reports success.
   EXPECT_EQ(EncFile_Close(h), 0);
   /* An empty file opened for reading only is not an encrypted file. */
   WriteAll(Path("empty"), "");
   // Opening for writing would have given the empty file a fresh header; with read access alone
   // there is none to verify.
   EXPECT_EQ(EncFile_Open(&h, Path("empty").c_str(), FILEIO_ACCESS_READ,
                          FILEIO_ACTION_OPEN_EXISTING, key_),
             ENCFILE_BADMAGIC);
}

TEST(EncFileMessages, Ids)
{
   // In order of code: entry 0 belongs to 12 and entry 7 to 19. The spelling counts, as in the
   // capital M of "badMagic".
   const char *ids[] = {"badMagic", "badversion", "badmac", "nomem",
                        "corrupt",  "crypto",     "needkey", "unsupported"};
   for (int code = 12; code <= 19; code++) {
      std::string msg = EncFile_MsgError(code);
      // With a start position of 0, rfind can match only at the beginning of the message, so this
      // is a prefix test.
      EXPECT_EQ(msg.rfind(std::string("@&!*@*@(msg.encfile.") + ids[code - 12] + ")", 0), 0u)
         << msg;
   }
   EXPECT_STREQ(EncFile_MsgError(17), "@&!*@*@(msg.encfile.crypto)Encryption operation failed.");
   EXPECT_STREQ(EncFile_MsgError(FILEIO_NOTFOUND), FileIO_MsgError(FILEIO_NOTFOUND));
}

}  // namespace
