// The "sparse" table driven as a link drives it: runs by disposition from
// ProcessBlock (a fake link's slot 3), grain I/O through DoRWv, the token.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "crypto/crypto.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibAsync.h"
#include "disklib/sparse/sparseExtentTable.h"
#include "disklib/tests/fakeLink.h"
#include "disklib/tests/sparseTestUtil.h"
#include "datastruct/iovector.h"

namespace {

// Drives the sparse extent's function table directly, with a fake link in place of a real disk
// chain. The fixture's Io passes one buffer to ProcessBlock under a token, then turns Wait until
// the token's completion has filled in a Done, so each transfer is synchronous to the test. The
// link records the runs it is told of, which the first test compares with the grain layout.
// Extents are made, and files checked, by the separate reference script, so an error shared by the
// library's own reader and writer can still show.
uint32_t Code(DiskLibError err) { return DISKLIB_ERROR_CODE(err); }

using extenttest::FakeLink;

// error starts at 0, which is also success, so called is what tells a finished request from one
// still pending.
struct Done {
   bool called = false;
   DiskLibError error = 0;
};

// The fields of Done are plain and unsynchronized, so the completion has to run on the thread that
// is looping in WaitFor.
void OnDone(void *data, DiskLibError error)
{
   Done *d = static_cast<Done *>(data);
   d->called = true;
   d->error = error;
}

/* Grain I/O completes from the wait; a bounded number of turns. */
void WaitFor(DiskExtent *e, const Done &done)
{
   // The limit turns a lost completion into a failed expectation instead of a hang. If
   // ProcessBlock has already completed the request, Wait is not called at all.
   for (int turns = 0; !done.called && turns < 1000; turns++) {
      e->iface->Wait(e);
   }
   EXPECT_TRUE(done.called);
}

class SparseTableTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      // Reverse order of SetUp: the library exits before the base fixture is torn down.
      DiskLib_Exit();
      filetest::TempDirTest::TearDown();
   }
   // Opens without a cipher; the encrypted tests call the interface themselves to pass one. The
   // capacity is not supplied here, so the params.sectors a test sees comes from the extent file.
   DiskLibError Open(uint32_t flags, DiskExtent **e)
   {
      ExtentOpenParams p = {};
      p.openFlags = flags;
      p.extentType = EXTENT_TYPE_SPARSE;
      return SparseExtentInterface.Open(&p, "\"x.tqdk\"", dir_.c_str(), 0, nullptr, e);
   }
   // start counts sectors while the length is taken from buf in bytes. The token and Done live on
   // this stack frame, so the request must complete before the return. The result is the error
   // given to the completion.
   DiskLibError Io(DiskExtent *e, uint64_t start, std::vector<char> &buf, bool read)
   {
      IOVector *v = extenttest::OneBufferVector(start, buf.data(), buf.size(), read);
      Done done;
      DiskLibAsyncToken token = {};
      // One token covers the whole buffer even when the request is split: the six-grain read in
      // the first test becomes four runs.
      token.bytesRemaining = buf.size();
      token.completion = OnDone;
      token.clientData = &done;
      e->iface->ProcessBlock(e, &link_, nullptr, v, &token, nullptr, 0);
      WaitFor(e, done);
      return done.error;
   }
   // Runs pile up over successive Io calls, so a test that checks a later request clears them
   // first.
   FakeLink link_;
};

TEST_F(SparseTableTest, RunsFollowTheGrainStatesAndReadAsTheReferenceReads)
{
   // Each pair is a grain number and its seed, or "zero" for a grain marked as zeros. With 512
   // grains to a table, grain 512 is the first of the second table.
   ASSERT_TRUE(sparsetest::Make(
      R"({"capacity":140000,"magicGTE":true,"grains":[[0,1],[1,2],[3,"zero"],[512,4]]})",
      Path("x.tqdk")));
   ASSERT_NE(sparsetest::Read(Path("x.tqdk"), Path("raw"), false, "1"), "ERROR");
   std::string expected = filetest::ReadAll(Path("raw"));
   DiskExtent *e = nullptr;
   ASSERT_EQ(Code(Open(DISKLIB_OPEN_RDONLY, &e)), 0u);
   EXPECT_EQ(e->params.sectors, 140000u);
   std::vector<char> buf(128 * 6 * 512);
   ASSERT_EQ(Code(Io(e, 0, buf, true)), 0u);
   using R = std::tuple<uint64_t, uint64_t, ExtentDisposition>;
   // Each entry is start sector, length and disposition. Grains 0 and 1 merge into 256 sectors
   // despite different seeds; grain 2 was not listed, and grains 4 and 5 merge as absent up to
   // sector 768. Absent and zero stay separate runs although both read as zeros here.
   std::vector<R> want = {R{0, 256, EXTENT_DISPOSITION_PRESENT},
                          R{256, 128, EXTENT_DISPOSITION_ABSENT},
                          R{384, 128, EXTENT_DISPOSITION_ZERO},
                          R{512, 256, EXTENT_DISPOSITION_ABSENT}};
   EXPECT_EQ(link_.runs, want);
   EXPECT_EQ(memcmp(buf.data(), expected.data(), buf.size()), 0);
   // A run never crosses a grain table's range.
   link_.runs.clear();
   std::vector<char> across(256 * 512);
   ASSERT_EQ(Code(Io(e, 511 * 128, across, true)), 0u);
   // The read covers sectors 65408 to 65663 and the first table ends at 65536, so it splits into
   // 128 and 128 sectors.
   ASSERT_EQ(link_.runs.size(), 2u);
   EXPECT_EQ(std::get<1>(link_.runs[0]), 128u);
   EXPECT_EQ(memcmp(across.data(), expected.data() + 511 * 128 * 512, across.size()), 0);
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
}

TEST_F(SparseTableTest, WritesThroughTheTableReachTheFile)
{
   ASSERT_TRUE(sparsetest::Make(R"({"capacity":140000})", Path("x.tqdk")));
   DiskExtent *e = nullptr;
   ASSERT_EQ(Code(Open(0, &e)), 0u);
   // Sectors 100 to 399 touch grains 0 to 3, the first and last only in part. Grain 0 is newly
   // allocated, so its unwritten sectors 0 to 99 must read as zeros, which the last check
   // confirms.
   std::vector<char> buf(300 * 512, 'w');
   ASSERT_EQ(Code(Io(e, 100, buf, false)), 0u);
   EXPECT_EQ(Code(SparseExtentInterface.SyncData(e)), 0u);
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   // Runs after Close, so the summary describes the file as a finished session leaves it: four
   // data grains, the unclean flag at 0 and no problems.
   EXPECT_EQ(sparsetest::Read(Path("x.tqdk"), Path("raw"), false,
                              "d[\"grains\"], d[\"header\"][\"uncleanShutdown\"], d[\"problems\"]"),
             "{'0': 'data', '1': 'data', '2': 'data', '3': 'data'} 0 []");
   std::string raw = filetest::ReadAll(Path("raw"));
   EXPECT_EQ(raw.substr(100 * 512, buf.size()), std::string(buf.size(), 'w'));
   EXPECT_EQ(raw.substr(0, 100 * 512), std::string(100 * 512, '\0'));
}

// Grain data of an encrypted extent is stored as XTS cipher text of its
// disk sectors (checked by the independent cipher); the tables are not.
TEST_F(SparseTableTest, AnEncryptedExtentSealsItsGrains)
{
   ASSERT_TRUE(sparsetest::Make(R"({"capacity":140000})", Path("x.tqdk")));
   // XTS-AES-256 takes two 256-bit keys, hence 64 bytes. The multiplier 5 is odd, so the 64 values
   // all differ and so do the two halves.
   std::vector<uint8_t> key(64);
   for (size_t i = 0; i < key.size(); i++) {
      key[i] = (uint8_t)(i * 5 + 3);
   }
   const CryptoCipher *xts = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("XTS-AES-256", &xts), 0);
   CryptoKey *k = nullptr;
   ASSERT_EQ(CryptoKey_Create(xts, key.data(), key.size(), &k), 0);
   uint8_t iv[16] = {};
   CryptoSector *cipher = CryptoSector_Create(k, iv, sizeof iv);
   // The sector cipher is used long after this, so it must not depend on the caller's handle to
   // the key. The cipher itself is released only after the second Close, since both opens use it.
   CryptoKey_Free(k);
   ExtentOpenParams p = {};
   p.extentType = EXTENT_TYPE_SPARSE;
   DiskExtent *e = nullptr;
   ASSERT_EQ(Code(SparseExtentInterface.Open(&p, "\"x.tqdk\"", dir_.c_str(), 0, cipher, &e)),
             0u);
   std::vector<char> buf(300 * 512);
   for (size_t i = 0; i < buf.size(); i++) {
      // i * 7 alone repeats every 256 bytes and would make all sectors alike; adding the sector
      // number makes neighbours differ, so exchanged sectors are noticed.
      buf[i] = (char)(i * 7 + i / 512);
   }
   ASSERT_EQ(Code(Io(e, 100, buf, false)), 0u);
   std::vector<char> back(buf.size());
   ASSERT_EQ(Code(Io(e, 100, back, true)), 0u);
   EXPECT_EQ(back, buf);
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   // The reference finds the grains (the tables are plain) holding cipher text.
   EXPECT_EQ(sparsetest::Read(Path("x.tqdk"), Path("raw"), false, "len(d[\"grains\"])"), "4");
   std::string raw = filetest::ReadAll(Path("raw"));
   // The reference was given no key, so raw holds the grain bytes as stored. Reading back through
   // the library could not show this, as it would also succeed if nothing were encrypted.
   std::string stored = raw.substr(100 * 512, buf.size());
   EXPECT_NE(stored, std::string(buf.begin(), buf.end()));
   filetest::WriteAll(Path("sealed"), stored);
   int status = 0;
   std::string hex;
   for (uint8_t b : key) {
      char two[3];
      snprintf(two, sizeof two, "%02x", b);
      hex += two;
   }
   // The script gets the key, the same IV as 32 hex digits, and 100 as the disk sector of the
   // first stored byte. That number must match the sector written, because the sector number
   // enters the encryption.
   testsupport::RunShell("python3 '" + std::string(NORVANE_TEST_DATA) +
                      "/sectorCryptRef.py' decrypt xts " + hex + " " + std::string(32, '0') +
                      " 100 '" + Path("sealed") + "' '" + Path("plain") + "'",
                   &status);
   EXPECT_EQ(status, 0);
   EXPECT_EQ(filetest::ReadAll(Path("plain")), std::string(buf.begin(), buf.end()));
   // Reopened with the key, it reads the same.
   ASSERT_EQ(Code(SparseExtentInterface.Open(&p, "\"x.tqdk\"", dir_.c_str(), 0, cipher, &e)),
             0u);
   std::vector<char> again(buf.size());
   ASSERT_EQ(Code(Io(e, 100, again, true)), 0u);
   EXPECT_EQ(again, buf);
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   CryptoSector_Release(cipher);
}

// Extents the independent writer sealed (grain data sector by sector, or
// a compressed record with its MAC) read back with the key; a record that
// does not authenticate is corruption; written grains read back sealed.
TEST_F(SparseTableTest, GrainsAnIndependentWriterSealedReadBack)
{
   // The first name selects the library's cipher and the second the reference's equivalent. Key
   // length follows the cipher, so the loop body serves both.
   for (auto [name, kind] : {std::pair{"XTS-AES-256", "xts"}, std::pair{"AES-256", "cbc"}}) {
      const CryptoCipher *c = nullptr;
      ASSERT_EQ(CryptoCipher_FromString(name, &c), 0);
      std::vector<uint8_t> key(CryptoCipher_GetKeySize(c));
      for (size_t i = 0; i < key.size(); i++) {
         key[i] = (uint8_t)(i * 11 + 5);
      }
      uint8_t iv[16];
      for (size_t i = 0; i < sizeof iv; i++) {
         iv[i] = (uint8_t)(0x30 + i);
      }
      CryptoKey *k = nullptr;
      ASSERT_EQ(CryptoKey_Create(c, key.data(), key.size(), &k), 0);
      CryptoSector *cipher = CryptoSector_Create(k, iv, sizeof iv);
      CryptoKey_Free(k);
      std::string keyHex, ivHex;
      char two[3];
      for (uint8_t b : key) {
         snprintf(two, sizeof two, "%02x", b);
         keyHex += two;
      }
      for (uint8_t b : iv) {
         snprintf(two, sizeof two, "%02x", b);
         ivHex += two;
      }
      for (const char *layout : {"kdmv", "stream"}) {
         SCOPED_TRACE(std::string(name) + " " + layout);
         // Capacity 4096 is 32 grains, of which only grain 1 (seed 7) and grain 5 (seed 9) hold
         // data.
         std::string json = std::string(R"({"kind":")") + layout +
                            R"(","capacity":4096,"grains":[[1,7],[5,9]],"cipher":{"kind":")" +
                            kind + R"(","key":")" + keyHex + R"(","iv":")" + ivHex + R"("}})";
         ASSERT_TRUE(sparsetest::Make(json, Path("c.tqdk")));
         ExtentOpenParams p = {};
         p.extentType = EXTENT_TYPE_SPARSE;
         DiskExtent *e = nullptr;
         ASSERT_EQ(Code(SparseExtentInterface.Open(&p, "\"c.tqdk\"", dir_.c_str(), 0, cipher,
                                                   &e)),
                   0u);
         // Grains 1 and 5 (128 sectors each), and the unallocated grain between.
         std::vector<char> got(5 * 128 * 512);
         ASSERT_EQ(Code(Io(e, 128, got, true)), 0u);
         std::string want = sparsetest::RefGrain(7, 1, 128) + std::string(3 * 128 * 512, '\0') +
                            sparsetest::RefGrain(9, 5, 128);
         EXPECT_TRUE(std::string(got.begin(), got.end()) == want);
         // A grain written now reads back after a reopen.
         std::vector<char> mine(128 * 512);
         for (size_t i = 0; i < mine.size(); i++) {
            mine[i] = (char)(i * 3 + i / 700);
         }
         // Grain 8 is unallocated in both layouts, so this adds a grain and does not rewrite an
         // existing compressed record.
         ASSERT_EQ(Code(Io(e, 8 * 128, mine, false)), 0u);
         EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
         ASSERT_EQ(Code(SparseExtentInterface.Open(&p, "\"c.tqdk\"", dir_.c_str(), 0, cipher,
                                                   &e)),
                   0u);
         std::vector<char> back(mine.size());
         ASSERT_EQ(Code(Io(e, 8 * 128, back, true)), 0u);
         EXPECT_EQ(back, mine);
         EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
         std::string file = filetest::ReadAll(Path("c.tqdk"));
         EXPECT_EQ(file.find(std::string(mine.begin(), mine.begin() + 512)), std::string::npos);
         // The independent reader opens what was written, and what it wrote.
         sparsetest::WriteText(Path("key.json"), std::string(R"({"kind":")") + kind +
                                                    R"(","key":")" + keyHex + R"(","iv":")" +
                                                    ivHex + R"("})");
         int status = 0;
         // Calls the script directly because sparsetest::Read has no argument for a key file. A
         // pipeline reports its last command's status, but a reader that dies without printing
         // JSON makes json.load fail too.
         std::string summary = testsupport::RunShell(
            "python3 '" + sparsetest::RefScript() + "' read '" + Path("c.tqdk") + "' '" +
               Path("raw") + "' - '" + Path("key.json") +
               "' | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d[\"problems\"])'",
            &status);
         EXPECT_EQ(status, 0);
         EXPECT_EQ(summary, "[]\n");
         std::string raw = filetest::ReadAll(Path("raw"));
         // Fatal on purpose: substr below throws if its start lies past the end of a short file.
         ASSERT_EQ(raw.size(), 4096u * 512);
         EXPECT_TRUE(raw.substr(128 * 512, want.size()) == want);
         EXPECT_TRUE(raw.substr(8 * 128 * 512, mine.size()) ==
                     std::string(mine.begin(), mine.end()));
         if (std::string(layout) == "stream") {
            // One flipped bit inside grain 1's sealed bytes: the MAC refuses it.
            ASSERT_TRUE(sparsetest::Make(json, Path("c.tqdk")));
            std::string bad = filetest::ReadAll(Path("c.tqdk"));
            // Records start on sectors: grain 1's holds its disk sector, 128.
            size_t at = std::string::npos;
            // Looks at each sector start after the first for a 12-byte header, an 8-byte disk
            // sector and a 4-byte length. The length must also be non-zero and below a grain's
            // 65536 bytes, which narrows chance matches in other data.
            for (size_t off = 512; off + 12 <= bad.size() && at == std::string::npos;
                 off += 512) {
               uint64_t lba = 0;
               uint32_t len = 0;
               memcpy(&lba, bad.data() + off, 8);
               memcpy(&len, bad.data() + off + 8, 4);
               if (lba == 128 && len > 0 && len < 128 * 512) {
                  at = off;
               }
            }
            ASSERT_NE(at, std::string::npos);
            // Skips the 12 header bytes and goes 20 bytes into the payload, leaving sector and
            // length intact, so the read fails on the content and not on a mangled header.
            bad[at + 12 + 20] ^= 1;
            filetest::WriteAll(Path("c.tqdk"), bad);
            // The open still succeeds; the damage only surfaces when grain 1 is read.
            ASSERT_EQ(Code(SparseExtentInterface.Open(&p, "\"c.tqdk\"", dir_.c_str(), 0,
                                                      cipher, &e)),
                      0u);
            std::vector<char> one(512);
            EXPECT_NE(Code(Io(e, 128, one, true)), 0u);
            std::vector<char> other(512);
            // The failure stays with the damaged record: the same open extent still reads grain 5.
            EXPECT_EQ(Code(Io(e, 5 * 128, other, true)), 0u);
            EXPECT_TRUE(std::string(other.begin(), other.end()) == sparsetest::RefGrain(9, 5, 1));
            EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
         }
      }
      // Both layouts share this cipher, so it is released only after the inner loop has closed its
      // last extent.
      CryptoSector_Release(cipher);
   }
}

} // namespace
