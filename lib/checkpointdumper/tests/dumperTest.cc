/*
 * Checkpoint files: what the writer makes, as an independent Python reader
 * (checkpointReference.py) sees it; the read-ahead ring over a counting
 * storage; page compression; the reader's validity checks; values, blocks
 * rewritten in place, abandoned saves; failing storage; and the mended
 * edges (table bounds, truncation on save, copies keeping compression).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "checkpointdumper/dumper.h"
#include "fastlz/fastlz.h"
#include "testsupport/testFiles.h"
#include "log/tests/logCapture.h"
#include "objlib/objlib.h"

namespace {

// The tests compare these strings whole with Dumper_GetErrorMsg, so the message id in brackets
// counts as much as the text after it.
const char *const kCorrupt = "@&!*@*@(msg.dumper.error.corrupt)Corruption detected";
const char *const kCompress = "@&!*@*@(msg.dumper.error.compress)Compression error";

// Gives the digest in the form the Python reader prints for long data. Blocks of a few bytes are
// expected as plain hex instead, so the two forms must not be mixed in an expected line.
std::string Sha(const std::string &data)
{
   unsigned char md[32];
   unsigned int n = 0;
   EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
   std::string hex = "sha256:";
   for (unsigned i = 0; i < n; i++) {
      // Room for two hex digits and the terminating NUL that snprintf writes.
      char b[3];
      snprintf(b, sizeof b, "%02x", md[i]);
      hex += b;
   }
   return hex;
}

/* Compressible, not zero: words of a small vocabulary. */
std::string Text(size_t n, uint32_t seed)
{
   static const char *words[] = {"disk ", "grain ", "state ", "page ", "vm ", "sector "};
   std::string s;
   while (s.size() < n) {
      // A linear congruential step on uint32_t. Unsigned overflow wraps by definition, so a seed
      // gives the same text on every platform, and the record sizes expected below, such as 1423,
      // depend on exactly that text.
      seed = seed * 1103515245 + 12345;
      // The word is picked from the upper half of the state, because the low bits of such a
      // generator repeat after a short cycle.
      s += words[(seed >> 16) % 6];
   }
   // The loop may overshoot by part of a word; cutting gives exactly n bytes, which the tests with
   // page and threshold sizes need.
   s.resize(n);
   return s;
}

// Overwrites four bytes in little-endian order, whatever the host's order. The string must already
// hold at least at + 4 bytes, since nothing here grows it.
void Put32(std::string &s, size_t at, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      s[at + i] = static_cast<char>(v >> (8 * i));
   }
}

// Compares whole messages, trailing newline included, against everything captured since the lines
// were last cleared. A line logged by an earlier step of the same test therefore matches too.
bool HasLine(const logtest::Capture &cap, const std::string &text)
{
   for (const std::string &t : cap.Texts()) {
      if (t == text) {
         return true;
      }
   }
   return false;
}

/* A storage in memory that counts its calls and can fail its n-th write. */
struct MemStore {
   // The whole file image. It lives outside the Dumper, so a test can save, look at the bytes and
   // restore from the same store.
   std::string data;
   bool exists = false;
   int reads = 0;
   int writes = 0;
   // Number of the write call that fails, counted from 1; 0 means none, because the counter is
   // raised before it is compared.
   int failWrite = 0;

   // The Dumper hands back the pointer that Open returned, which is how the static callbacks find
   // their store.
   static MemStore *Of(Dumper *d) { return static_cast<MemStore *>(Dumper_GetStorageHandle(d)); }

   // The path is ignored: the store to use comes in through arg, the second argument of
   // Dumper_Create. That is why the tests can pass any name, such as "mem".
   static void *Open(Dumper *d, const char *, bool create, int, void *arg)
   {
      MemStore *m = static_cast<MemStore *>(arg);
      // Restoring from a store that was not saved to before fails like a missing file would.
      if (!create && !m->exists) {
         return nullptr;
      }
      m->exists = true;
      // Inside this struct the name Text means the member below, the error text callback, and not
      // the generator of test data above.
      Dumper_SetStorageOps(d, Close, Read, Write, nullptr, Truncate, Size, Text);
      return m;
   }
   static bool Close(Dumper *) { return true; }
   static uint64_t Read(Dumper *d, void *buf, uint64_t n)
   {
      MemStore *m = Of(d);
      m->reads++;
      // The store keeps no position of its own; the Dumper tracks it, and each call reads or
      // writes at that place.
      uint64_t p = Dumper_GetPos(d);
      // At or past the end the answer is 0 bytes. The early return also keeps the unsigned
      // subtraction below from wrapping.
      if (p >= m->data.size()) {
         return 0;
      }
      n = std::min<uint64_t>(n, m->data.size() - p);
      memcpy(buf, m->data.data() + p, n);
      return n;
   }
   static uint64_t Write(Dumper *d, const void *buf, uint64_t n)
   {
      MemStore *m = Of(d);
      // The failing call is counted as well, so exactly one write fails and the later ones
      // succeed. A save can then report failure only if the Dumper remembers the error.
      if (++m->writes == m->failWrite) {
         // The error code has to be set before returning, since the return value says only that
         // the write failed. Code 42 is the one that Text turns into a message.
         Dumper_SetError(d, 42);
         return ~(uint64_t)0;
      }
      uint64_t p = Dumper_GetPos(d);
      // Growing fills the gap up to p with zero bytes.
      // AnUnfinishedSaveWritesNothingBeforeItsFirstGroup relies on this to see an untouched header
      // as zeros.
      if (m->data.size() < p + n) {
         m->data.resize(p + n);
      }
      memcpy(&m->data[p], buf, n);
      return n;
   }
   static bool Truncate(Dumper *d, uint64_t size)
   {
      Of(d)->data.resize(size);
      return true;
   }
   static uint64_t Size(Dumper *d) { return Of(d)->data.size(); }
   static const char *Text(uint64_t code)
   {
      return code == 42 ? "@&!*@*@(msg.test.storage)The storage broke" : "other";
   }
};

// Fixture shared by the tests here: a temporary directory, the object library behind the default
// file storage, and a log capture that HasLine searches.
class DumperTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(ObjLib_Init());
      ASSERT_TRUE(Log_AddOutput(&cap_.base));
   }

   // Undoes SetUp in reverse order. The capture must leave the log before the fixture is
   // destroyed, because cap_ is a member and the log would be left with a dangling pointer.
   void TearDown() override
   {
      Log_ReplaceOutput(&cap_.base, nullptr, false);
      ObjLib_Exit();
      filetest::TempDirTest::TearDown();
   }

   /* The Python reader's view of a file; empty when it refused it. */
   std::string Python(const std::string &path)
   {
      // The data directory is a string literal macro joined at compile time. The path is put in
      // single quotes for the shell, so it must not contain one itself.
      std::string cmd = "python3 " NORVANE_TEST_DATA "/checkpointReference.py '" + path + "'";
      FILE *p = popen(cmd.c_str(), "r");
      std::string out;
      char buf[4096];
      size_t n;
      // The output is read to its end before pclose waits for the child; a child with more output
      // than the pipe holds could not finish otherwise.
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
         out.append(buf, n);
      }
      int status = pclose(p);
      // A refusal by the script, seen as a non-zero exit, fails the running test and shows the
      // output. The text read is returned even then.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
      return out;
   }

   // Matches a whole line: the added leading newline lets the first line match, and the trailing
   // one keeps "entry g 92 2" from matching "entry g 92 25". The last line matches only if it ends
   // in a newline.
   bool Has(const std::string &out, const std::string &line)
   {
      return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
   }

   logtest::Capture cap_{"dumper"};
};

/* ---- what the writer makes ---- */

TEST_F(DumperTest, PythonReadsTheHeadersOfEveryVersion)
{
   // The group counts sit on the borders between versions: 192 is the most that is saved as
   // version 8, 193 is the first to need version 9, and 1201 needs version 10.
   struct Case {
      uint32_t groups;
      const char *header;
   } cases[] = {
      {192, "header 0xbed2bed2 8 192"},
      {193, "header 0xbed2bed2 9 193"},
      {1201, "header 0xbed2bed2 10 1201"},
   };
   for (const Case &c : cases) {
      std::string path = Path("v" + std::to_string(c.groups));
      Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
      ASSERT_TRUE(Dumper_BeginSaveDefault(d, c.groups, path.c_str()));
      // As many groups are written as were declared, since Dumper_EndSave refuses a valid save
      // whose count differs.
      for (uint32_t i = 0; i < c.groups; i++) {
         std::string name = "g" + std::to_string(i);
         ASSERT_TRUE(Dumper_BeginGroup(d, name.c_str()));
         ASSERT_TRUE(Dumper_EndGroup(d, name.c_str(), nullptr));
      }
      ASSERT_TRUE(Dumper_EndSave(d, c.groups));
      Dumper_Destroy(d);
      std::string out = Python(path);
      EXPECT_TRUE(Has(out, c.header)) << out;
      // A 12-byte header and 80 bytes per table entry. For 192 groups the first group starts at 12
      // + 15360 = 15372, and at 2 bytes per empty group the trailer follows at 15756.
      uint64_t first = 12 + 80ull * c.groups;
      EXPECT_TRUE(Has(out, "entry g0 " + std::to_string(first) + " 2")) << c.groups;
      EXPECT_TRUE(Has(out, "trailer " + std::to_string(first + 2 * c.groups)));
      EXPECT_EQ(filetest::ModeOf(path), 0600u);
   }
   /* 1201 groups need no more than version 10 holds. */
   EXPECT_EQ(Dumper_ChooseVersion(true, false, 0xffffffffu), 10u);
   // At 96 groups the answer is 7 and at 97 it is 8. Dumper_BeginSaveDefault does not go down to
   // 7: the next test saves no groups at all with it and gets version 8.
   EXPECT_EQ(Dumper_ChooseVersion(false, false, 96), 7u);
   EXPECT_EQ(Dumper_ChooseVersion(false, false, 97), 8u);
   EXPECT_EQ(Dumper_ChooseVersion(false, true, 1), 11u);
}

TEST_F(DumperTest, VersionSevenElevenLongNamesEmptyGroupsAndNoGroups)
{
   // One Dumper makes all three files in turn, which also checks that ending a save leaves nothing
   // behind that would change the next one.
   std::string v7 = Path("v7"), v11 = Path("v11"), none = Path("none");
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   ASSERT_TRUE(Dumper_BeginSave(d, 2, v7.c_str(), 7, 0, 0));
   // Longer than the name field of a table entry, which is 64 bytes with its terminator, so the
   // file is expected to hold the first 63 characters.
   std::string longName(70, 'n');
   ASSERT_TRUE(Dumper_BeginGroup(d, longName.c_str()));
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "blk", -1, -1, 3, 7));
   Dumper_WriteBlock(d, "xyz", 3);
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   // An empty name is accepted here for ending the current group, whatever that group is called.
   ASSERT_TRUE(Dumper_EndGroup(d, "", nullptr));
   ASSERT_TRUE(Dumper_BeginGroup(d, "empty"));
   uint64_t size = 0;
   ASSERT_TRUE(Dumper_EndGroup(d, "empty", &size));
   // An empty group still holds its two-byte end tag.
   EXPECT_EQ(size, 2u);
   ASSERT_TRUE(Dumper_EndSave(d, 2));

   ASSERT_TRUE(Dumper_BeginSave(d, 1, v11.c_str(), 11, 1, 1));
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   ASSERT_TRUE(Dumper_EndGroup(d, "g", nullptr));
   ASSERT_TRUE(Dumper_EndSave(d, 1));

   ASSERT_TRUE(Dumper_BeginSaveDefault(d, 0, none.c_str()));
   ASSERT_TRUE(Dumper_EndSave(d, 0));
   Dumper_Destroy(d);

   /* Header 12, two 72-byte entries: the group starts at 156; the block
    * header ends at 156 + 2 + 3 + 8 = 169 and its data waits for 176. */
   EXPECT_EQ(Python(v7), "header 0xbed0bed0 7 2\n"
                         "entry " + longName.substr(0, 63) + " 156 25\n"
                         "entry empty 181 2\n"
                         "group " + longName.substr(0, 63) + "\n"
                         "block blk [] v7 stored 3 logical 3 pad 7 start 176 data 78797a\n"
                         "end 179\n"
                         "group empty\n"
                         "end 181\n"
                         "trailer 183\n"
                         "filesize 185\n");
   // The version 11 header is 8 bytes longer than the others, for the compression flag and method:
   // 20 + 80 = 100 is where the group starts. The end tag takes 100 to 102 and the trailer 102 to
   // 104.
   EXPECT_EQ(Python(v11), "header 0xbed2bed2 11 1 1 1\n"
                          "entry g 100 2\n"
                          "group g\n"
                          "end 100\n"
                          "trailer 102\n"
                          "filesize 104\n");
   // With no groups there is no table, so the two-byte trailer follows the 12-byte header
   // directly.
   EXPECT_EQ(Python(none), "header 0xbed2bed2 8 0\ntrailer 12\nfilesize 14\n");
}

TEST_F(DumperTest, PythonRecoversValueTagsIndicesAndBlockHeaders)
{
   std::string path = Path("items");
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   ASSERT_TRUE(Dumper_BeginSaveDefault(d, 1, path.c_str()));
   ASSERT_TRUE(Dumper_BeginGroup(d, "cpu"));
   // The bytes within each of the wider values differ, so a wrong byte order or width would show
   // in the hex the Python reader prints.
   uint32_t a = 0x01020304;
   uint16_t b = 0x1234;
   uint64_t c = 0x1122334455667788ull;
   uint8_t e = 0xfe;
   EXPECT_TRUE(Dumper_SaveItem(d, "A", -1, -1, &a, 4));
   // An index of -1 means that there is none, so this item has one index. Only that value is
   // special: C below keeps -7 as a real second index.
   EXPECT_TRUE(Dumper_SaveItem(d, "B", 3, -1, &b, 2));
   EXPECT_TRUE(Dumper_SaveItem(d, "C", 1, -7, &c, 8));
   EXPECT_TRUE(Dumper_SaveItem(d, "E", 0, 0, &e, 1));
   // The last argument is an alignment mask: 0xff moves the data to the next multiple of 256, here
   // from 166 to 256 with 90 bytes of padding.
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "blk", 2, -1, 10, 0xff));
   Dumper_WriteBlock(d, "0123", 4);
   Dumper_WriteBlock(d, "456789", 6);
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   // Mask 0 asks for no alignment. Its header starts at 266 and takes 2 + 9 + 18 = 29 bytes, so
   // the single data byte lies at 295.
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "unaligned", -1, -1, 1, 0));
   Dumper_WriteBlock(d, "!", 1);
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_EndGroup(d, "cpu", nullptr));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   Dumper_Destroy(d);
   /* 92: A (7 bytes), 99: B (9), 108: C (19), 127: E (12), 139: blk, whose
    * header ends at 139 + 5 + 4 + 18 = 166 and data waits for 256. */
   EXPECT_EQ(Python(path), "header 0xbed2bed2 8 1\n"
                           "entry cpu 92 206\n"
                           "group cpu\n"
                           "value A [] 4 04030201\n"
                           "value B [3] 2 3412\n"
                           "value C [1,-7] 8 8877665544332211\n"
                           "value E [0,0] 1 fe\n"
                           "block blk [2] stored stored 10 logical 10 pad 90 start 256 "
                           "data 30313233343536373839\n"
                           "block unaligned [] stored stored 1 logical 1 pad 0 start 295 data 21\n"
                           "end 296\n"
                           "trailer 298\n"
                           "filesize 300\n");
}

/* Until a save ends it writes nothing before its first group, which
 * begins where Dumper_FirstGroupOffset says, in every version. */
TEST_F(DumperTest, AnUnfinishedSaveWritesNothingBeforeItsFirstGroup)
{
   // The starts follow from header and entry sizes: 12 + 72 = 84 for version 7, 12 + 80 = 92 and
   // 12 + 3 x 80 = 252 for versions 8 and 10, and 20 + 2 x 80 = 180 for version 11.
   const struct {
      uint32_t version, groups;
      uint64_t start;
   } cases[] = {{7, 1, 84}, {8, 1, 92}, {10, 3, 252}, {11, 2, 180}};
   for (const auto &c : cases) {
      SCOPED_TRACE("version " + std::to_string(c.version));
      EXPECT_EQ(Dumper_FirstGroupOffset(c.version, c.groups), c.start);
      MemStore m;
      Dumper *d = Dumper_Create(MemStore::Open, &m, 0);
      ASSERT_TRUE(Dumper_BeginSave(d, c.groups, "mem", c.version, 0, 0));
      // Dumper_BeginSave has already moved past the header and table, whose space is set by the
      // declared number of groups and cannot grow later.
      EXPECT_EQ(Dumper_GetPos(d), c.start);
      ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
      uint32_t v = 7;
      Dumper_SaveItem(d, "A", -1, -1, &v, 4);
      // Shows that the item has reached the storage; without this the check for zeros below could
      // pass on an empty store.
      ASSERT_GT(m.data.size(), c.start);
      EXPECT_EQ(m.data.substr(0, c.start), std::string(c.start, '\0'));
      // The first item's name comes after its two tag bytes.
      EXPECT_EQ(m.data.substr(c.start + 2, 1), "A");
      // With an error set, ending the save must fail and must still leave the header alone, so
      // that a broken save cannot pass for a complete file.
      Dumper_SetError(d, 1);
      EXPECT_FALSE(Dumper_EndSave(d, 0));
      EXPECT_EQ(m.data.substr(0, c.start), std::string(c.start, '\0'));
      Dumper_Destroy(d);
   }
}

TEST_F(DumperTest, ItemsAskedOutOfOrderComeFromTheRingWithoutStorageReads)
{
   MemStore m;
   Dumper *d = Dumper_Create(MemStore::Open, &m, 0);
   ASSERT_TRUE(Dumper_BeginSaveDefault(d, 1, "mem"));
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   // Writes A, B and C with the values 100, 101 and 102, so each value tells which item was really
   // returned.
   for (uint32_t i = 0; i < 3; i++) {
      std::string name(1, static_cast<char>('A' + i));
      uint32_t v = 100 + i;
      Dumper_SaveItem(d, name.c_str(), -1, -1, &v, 4);
   }
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "D", -1, -1, 5, 0));
   Dumper_WriteBlock(d, "block", 5);
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   uint32_t v = 7;
   Dumper_SaveItem(d, "E", -1, -1, &v, 4);
   ASSERT_TRUE(Dumper_EndGroup(d, "g", nullptr));
   ASSERT_TRUE(Dumper_EndSave(d, 1));

   ASSERT_EQ(Dumper_BeginRestore(d, "mem", false), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_RestoreGroup(d, "g"));
   uint32_t got = 0;
   // Asking for C first makes the reader walk over A and B, which it keeps for later requests.
   ASSERT_TRUE(Dumper_GetItem(d, "C", -1, -1, &got, 4));
   EXPECT_EQ(got, 102u);
   // Read count and position are noted here; if either changes while A and B are fetched, they
   // came from the storage and not from memory.
   int reads = m.reads;
   uint64_t pos = Dumper_GetPos(d);
   ASSERT_TRUE(Dumper_GetItem(d, "A", -1, -1, &got, 4));
   EXPECT_EQ(got, 100u);
   ASSERT_TRUE(Dumper_GetItem(d, "B", -1, -1, &got, 4));
   EXPECT_EQ(got, 101u);
   EXPECT_EQ(m.reads, reads);
   EXPECT_EQ(Dumper_GetPos(d), pos);
   /* Taken items leave the ring. */
   EXPECT_EQ(Dumper_FindCachedItem(d, "A", -1, -1), nullptr);
   /* E passes D over; D's data is read later by moving back. */
   ASSERT_TRUE(Dumper_GetItem(d, "E", -1, -1, &got, 4));
   EXPECT_EQ(got, 7u);
   EXPECT_TRUE(Dumper_HasItem(d, "D", -1, -1));
   // The variable carries the requested length in and the found length out.
   // ReservedBlocksAndSkippedData shows a request of 100 for a 20-byte block being logged.
   uint64_t len = ~0ull;
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "D", -1, -1, &len));
   EXPECT_EQ(len, 5u);
   char buf[5];
   EXPECT_EQ(Dumper_ReadBlock(d, buf, 5), 5u);
   EXPECT_EQ(std::string(buf, 5), "block");
   EXPECT_TRUE(Dumper_EndReadBlock(d));
   // No such item was written, so a miss has to be a plain false; the successful Dumper_EndRestore
   // below shows that it leaves no error behind.
   EXPECT_FALSE(Dumper_HasItem(d, "F", -1, -1));
   /* Probing an array for its end stays quiet; a plain miss is logged. */
   size_t lines = cap_.lines.size();
   EXPECT_FALSE(Dumper_GetItem(d, "A", 5, -1, &got, 4));
   EXPECT_EQ(cap_.lines.size(), lines);
   EXPECT_FALSE(Dumper_GetItem(d, "A", 1, -1, &got, 4));
   EXPECT_TRUE(HasLine(cap_, "DUMPER: Item 'A' [1, -1] not found.\n"));
   EXPECT_TRUE(Dumper_EndRestoreGroup(d, "g"));
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Destroy(d);
}

/* ---- compression ---- */

/* One group "g" holding block "b" written in the given chunks. */
void SaveBlock(const std::string &path, uint32_t version, uint32_t flag, uint32_t method,
               const std::vector<std::string> &chunks)
{
   // The total is added up first because Dumper_BeginWriteBlock wants the logical size before any
   // data is written.
   std::string all;
   for (const std::string &p : chunks) {
      all += p;
   }
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   // ASSERT returns from this helper alone. The calling test goes on and reports what it finds in
   // the file.
   ASSERT_TRUE(Dumper_BeginSave(d, 1, path.c_str(), version, flag, method));
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "b", -1, -1, all.size(), 0));
   for (const std::string &p : chunks) {
      // The count returned is in logical bytes, even where compression stores fewer.
      EXPECT_EQ(Dumper_WriteBlock(d, p.data(), p.size()), p.size());
   }
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_EndGroup(d, "g", nullptr));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   Dumper_Destroy(d);
}

/* The block back through the library, read in chunks of step bytes. */
std::string ReadBlockBack(const std::string &path, uint64_t step, const char **err = nullptr)
{
   // gtest allows ASSERT only in functions returning void, so failures here are recorded with
   // EXPECT and the function runs on to its clean-up.
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   std::string out;
   EXPECT_EQ(Dumper_BeginRestore(d, path.c_str(), false), DUMPER_SUCCESS);
   EXPECT_TRUE(Dumper_RestoreGroup(d, "g"));
   uint64_t len = ~0ull;
   // If the block is refused, out stays empty, while a failure during reading gives "failed".
   // BadPageRecordsAreCompressionErrors uses this difference to tell where an error was found.
   if (Dumper_BeginReadBlock(d, "b", -1, -1, &len)) {
      std::string buf(step, '\0');
      for (uint64_t done = 0; done < len; done += step) {
         // The last piece may be shorter: 10001 bytes in steps of 1000 are ten full reads and one
         // of a single byte.
         uint64_t n = std::min(step, len - done);
         if (Dumper_ReadBlock(d, &buf[0], n) != n) {
            out = "failed";
            break;
         }
         out.append(buf, 0, n);
      }
      Dumper_EndReadBlock(d);
   }
   // Callers compare the message after the Dumper has been destroyed, so this works only for a
   // string that outlives it.
   if (err != nullptr) {
      *err = Dumper_GetErrorMsg(d);
   }
   Dumper_EndRestoreGroup(d, "g");
   Dumper_EndRestore(d, false);
   Dumper_Destroy(d);
   return out;
}

TEST_F(DumperTest, LargeBlocksOfCompressedFilesBecomePageRecords)
{
   // The two writes hold 4096 + 904 = 5000 and 4096 + 905 = 5001 bytes, together 10001. That is
   // one byte over the size up to which a block is stored as it is, which the "exact" case checks
   // with 10000.
   std::string page0(4096, '\0');
   std::string tail = Text(904, 1);
   std::string text = Text(4096, 2);
   std::string more = Text(905, 3);
   struct Case {
      const char *name;
      uint32_t flag, method;
      // Pages are cut within each write and not across writes, so each write ends in a short
      // record. For m1 that gives a zero page of 1 byte, then 3 + 904, 3 + 1423 and 3 + 905 bytes,
      // 3242 in all.
      std::vector<std::string> chunks;
      const char *kind;    /* the block line up to " data" */
   } cases[] = {
      {"exact", 1, 1, {Text(10000, 4)}, "stored stored 10000 logical 10000 pad 0 start 121"},
      {"m1", 1, 1, {page0 + tail, text + more},
       "compressed stored 3242 logical 10001 pad 0 start 121 records 10,11:904,21:1423,11:905"},
      {"m2", 1, 2, {page0 + tail, text + more},
       "compressed stored 5915 logical 10001 pad 0 start 121 records 10,11:904,11:4096,11:905"},
      {"m3", 1, 3, {page0 + tail, text + more},
       "stored stored 10001 logical 10001 pad 0 start 121"},
   };
   // Method 2 marks zero pages but keeps the text page raw, hence 1 + 907 + 4099 + 908 = 5915
   // stored bytes. Method 3 is not taken up: the file is written with flag and method 0.
   for (const Case &c : cases) {
      std::string path = Path(c.name), all;
      for (const std::string &p : c.chunks) {
         all += p;
      }
      SaveBlock(path, 11, c.flag, c.method, c.chunks);
      std::string out = Python(path);
      EXPECT_TRUE(Has(out, std::string("block b [] ") + c.kind + " data " + Sha(all)))
         << c.name << "\n" << out;
      // Steps of 1000 start and stop in the middle of records, while the second read takes the
      // block in one call; both must give the same bytes.
      EXPECT_EQ(ReadBlockBack(path, 1000), all) << c.name;
      EXPECT_EQ(ReadBlockBack(path, all.size()), all) << c.name;
   }
   /* With the header's flag cleared the records are handed out as stored. */
   std::string m1 = filetest::ReadAll(Path("m1"));
   // The data starts after the 20-byte header, the 80-byte entry and the block header of 2 + 1 +
   // 18 bytes, at 121.
   std::string records = m1.substr(121, 3242);
   // Offset 12 holds the compression flag of a version 11 header.
   Put32(m1, 12, 0);
   filetest::WriteAll(Path("m1-off"), m1);
   EXPECT_EQ(ReadBlockBack(Path("m1-off"), 1000), records);
   EXPECT_TRUE(Has(Python(Path("m3")), "header 0xbed2bed2 11 1 0 0"));
   EXPECT_TRUE(Has(Python(Path("m1")), "header 0xbed2bed2 11 1 1 1"));
   /* Two short writes are two short records. */
   SaveBlock(Path("short"), 11, 1, 1, {Text(5001, 5), Text(5001, 6)});
   EXPECT_NE(Python(Path("short")).find("records 21:"), std::string::npos);
   // Together 10001 bytes, so the block is compressed. The first two writes are shorter than a
   // page and become raw records of 2000 bytes each; they are not joined to fill one page.
   SaveBlock(Path("two"), 11, 1, 1, {Text(2000, 5), Text(2000, 6), Text(6001, 7)});
   EXPECT_NE(Python(Path("two")).find("records 11:2000,11:2000,"), std::string::npos);
   /* Compression and no-compress: versions below 11 refuse a method. */
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   EXPECT_FALSE(Dumper_BeginSave(d, 1, Path("v10").c_str(), 10, 1, 1));
   EXPECT_TRUE(HasLine(cap_, "DUMPER: Compression not supported, version 10.\n"));
   ASSERT_TRUE(Dumper_BeginSaveCompressed(d, 1, Path("nc").c_str(), 11, 1));
   // Set after the save has begun, this leaves the header's compression as it is and acts on the
   // block, which at 20000 bytes would otherwise be split into records.
   Dumper_SetNoCompress(d, true);
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   std::string big = Text(20000, 8);
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "b", -1, -1, big.size(), 0));
   Dumper_WriteBlock(d, big.data(), big.size());
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_EndGroup(d, "g", nullptr));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   Dumper_Destroy(d);
   EXPECT_NE(Python(Path("nc")).find("block b [] stored stored 20000"), std::string::npos);
}

/* A version 11 file, compression (1, 1), group "g" with compressed block
 * "b" made of the given records expanding to logical bytes. */
std::string HandFile(const std::string &records, uint64_t logical)
{
   // A 20-byte header and one 80-byte table entry: a name field of 64 bytes at 20, the group's
   // offset at 84 and its size at 92. The zero fill also terminates the name.
   std::string f(100, '\0');
   Put32(f, 0, DUMPER_MAGIC_COMPLETE);
   Put32(f, 4, 11);
   Put32(f, 8, 1);
   Put32(f, 12, 1);
   Put32(f, 16, 1);
   f[20] = 'g';
   // The tag byte 0x3e opens a compressed block without indices, and the second byte is the length
   // of the name.
   std::string item = std::string("\x3e\x01", 2) + "b";
   // Two little-endian 64-bit lengths, stored then logical, and two bytes that stay zero, for
   // which the Python reader reports no padding.
   std::string lens(18, '\0');
   for (int i = 0; i < 8; i++) {
      lens[i] = static_cast<char>(static_cast<uint64_t>(records.size()) >> (8 * i));
      lens[8 + i] = static_cast<char>(logical >> (8 * i));
   }
   // The group ends with its two-byte end tag, which counts towards its size; the trailer added on
   // return does not. A lone zero-page record gives a group of 3 + 18 + 1 + 2 = 24 bytes and a
   // file of 126.
   std::string group = item + lens + records + std::string(2, '\0');
   uint64_t off = 100, size = group.size();
   for (int i = 0; i < 8; i++) {
      f[84 + i] = static_cast<char>(off >> (8 * i));
      f[92 + i] = static_cast<char>(size >> (8 * i));
   }
   return f + group + std::string(2, '\0');
}

// Builds a record with a body: kind, 16-bit little-endian length, then the bytes. Record(0x11,
// "tail") starts 11 04 00. A zero page, kind 0x10, has neither length nor body, so the tests write
// it as a single byte.
std::string Record(uint8_t kind, const std::string &body)
{
   std::string r(1, static_cast<char>(kind));
   r += static_cast<char>(body.size() & 0xff);
   r += static_cast<char>(body.size() >> 8);
   return r + body;
}

TEST_F(DumperTest, HandMadeFastLZPagesDecodeInBothReaders)
{
   /* Level 1: 'a', then matches one back of 264 bytes (fifteen) and 135. */
   std::string v1 = std::string("\x00", 1) + "a";
   for (int i = 0; i < 15; i++) {
      // The length is given explicitly because the sequence ends in a zero byte, at which a plain
      // C string would stop. The match is 7 + 255 + 2 = 264 bytes long at distance 0 + 1.
      v1 += std::string("\xe0\xff\x00", 3);
   }
   // Here 0x7e adds 126 to 9, giving 135. With the literal and fifteen long matches that makes 1 +
   // 3960 + 135 = 4096, exactly one page.
   v1 += std::string("\xe0\x7e\x00", 3);
   /* Level 1: 32 literals, then matches 32 back. */
   std::string lit;
   for (int i = 0; i < 32; i++) {
      lit += static_cast<char>('A' + i);
   }
   // The opcode 0x1f has zero in its top three bits, which selects level 1, and announces 31 + 1
   // literals.
   std::string v2 = "\x1f" + lit;
   for (int i = 0; i < 15; i++) {
      v2 += std::string("\xe0\xff\x1f", 3);
   }
   // The final match is 9 + 95 = 104 bytes long, so the page is 32 + 3960 + 104 = 4096. The offset
   // byte 0x1f means a distance of 32.
   v2 += std::string("\xe0\x5f\x1f", 3);
   /* Level 2: 'x', then one match of 9 + 16 x 255 + 6 = 4095 bytes. */
   std::string v3 = std::string("\x20", 1) + "x" + "\xe0" + std::string(16, '\xff') + "\x06" +
                    std::string("\x00", 1);
   std::string expect = std::string(4096, 'a');
   std::string p2;
   while (p2.size() < 4096) {
      p2 += lit;
   }
   expect += p2 + std::string(4096, 'x') + std::string(4096, '\0') + "tail";
   // Three compressed pages, one zero page and a raw tail expand to 4 x 4096 + 4 = 16388 bytes.
   std::string recs = Record(0x21, v1) + Record(0x21, v2) + Record(0x21, v3) + "\x10" +
                      Record(0x11, "tail");
   std::string path = Path("hand");
   filetest::WriteAll(path, HandFile(recs, expect.size()));
   std::string out = Python(path);
   EXPECT_TRUE(Has(out, "block b [] compressed stored " + std::to_string(recs.size()) +
                           " logical 16388 pad 0 start 121 records 21:" +
                           std::to_string(v1.size()) + ",21:" + std::to_string(v2.size()) +
                           ",21:" + std::to_string(v3.size()) + ",10,11:4 data " + Sha(expect)))
      << out;
   // The steps cover many reads inside one record, reads that end on page borders, reads that
   // cross them, and the whole block at once.
   for (uint64_t step : {1ull, 100ull, 4096ull, 5000ull, 16388ull}) {
      EXPECT_EQ(ReadBlockBack(path, step), expect) << step;
   }
}

TEST_F(DumperTest, BadPageRecordsAreCompressionErrors)
{
   std::string page = Text(4096, 9);
   std::vector<char> packed(FASTLZ_BOUND(4096));
   // One real compressed page, used at the end to show that the same hand-made frame is accepted
   // when its record is right.
   size_t n = FastLZ_Compress(1, page.data(), page.size(), packed.data(), packed.size());
   std::string good(packed.data(), n);
   std::string shortPage(packed.data(), n);
   // Each case damages one thing. The literal run "abc" expands to 3 bytes and not a page; two
   // zero pages make 8192 bytes where 4096 are declared; a zero page and one raw byte make 4097 of
   // 8192; the cut record announces 4 bytes but has 2 left.
   struct Case {
      const char *name;
      std::string records;
      uint64_t logical;
   } cases[] = {
      {"unknown tag", "\x12", 4096},
      {"raw of 0", Record(0x11, ""), 1},
      {"fastlz of 4096", Record(0x21, std::string(4096, 'z')), 4096},
      {"fastlz not a page", Record(0x21, std::string("\x02" "abc", 4)), 4096},
      {"more than logical", "\x10\x10", 4096},
      {"less than logical", "\x10" + Record(0x11, "a"), 8192},
      {"cut record", Record(0x11, "abcd").substr(0, 5), 4},
   };
   for (const Case &c : cases) {
      std::string path = Path("bad");
      filetest::WriteAll(path, HandFile(c.records, c.logical));
      const char *err = nullptr;
      // The result is "failed" and not empty, so the block header was accepted and the error came
      // up while the records were read.
      EXPECT_EQ(ReadBlockBack(path, c.logical, &err), "failed") << c.name;
      EXPECT_STREQ(err, kCompress) << c.name;
   }
   /* A logical length more pages than there are stored bytes is no block
    * any records make: refused before a reader sizes a buffer by it. */
   filetest::WriteAll(Path("claim"), HandFile("\x10", 8192));
   const char *claim = nullptr;
   // A page takes at least one stored byte, as a zero page does, so one byte cannot stand for two
   // pages. The empty result shows that the block was refused before any read.
   EXPECT_EQ(ReadBlockBack(Path("claim"), 8192, &claim), "");
   EXPECT_STREQ(claim, kCorrupt);
   /* The good record reads. */
   filetest::WriteAll(Path("good"), HandFile(Record(0x21, good), 4096));
   EXPECT_EQ(ReadBlockBack(Path("good"), 4096), page);
}

/* ---- the reader's checks ---- */

/* A version 8 file: group "g" with value "v" (2 bytes) and block "b". */
std::string GoodFile(const std::string &path)
{
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   EXPECT_TRUE(Dumper_BeginSaveDefault(d, 1, path.c_str()));
   Dumper_BeginGroup(d, "g");
   uint16_t v = 0x1234;
   Dumper_SaveItem(d, "v", -1, -1, &v, 2);
   // The block starts at 97, behind the 5 bytes of "v". Its stored length is at 100, its logical
   // length at 108, the data at 118 to 122, then come the end tag and the trailer, 126 bytes in
   // all. The cases in ReaderValidity patch these offsets.
   Dumper_BeginWriteBlock(d, "b", -1, -1, 4, 0);
   Dumper_WriteBlock(d, "data", 4);
   Dumper_EndWriteBlock(d);
   Dumper_EndGroup(d, "g", nullptr);
   EXPECT_TRUE(Dumper_EndSave(d, 1));
   Dumper_Destroy(d);
   return filetest::ReadAll(path);
}

TEST_F(DumperTest, ReaderValidity)
{
   /* Offsets in the good file: header 12, entry 12..92, group at 92:
    * "v" at 92 (tag 92..94), "b" at 97. */
   struct Case {
      // Also selects the extra log checks at the end of the loop, which compare it as text;
      // renaming a case would silently drop them.
      const char *name;
      // Changes the bytes of a copy of the good file. In its table entry the group's offset is at
      // 76 and its size at 84, so 0x10000 at 84 makes the group too long and 40 at 76 puts it
      // inside the table.
      std::function<void(std::string &)> mutate;
      // Lets a file whose save has not finished be opened. It does not help an abandoned one,
      // which is refused with this set to true.
      bool acceptInProgress;
      // Damage to the header or the table shows when the file is opened. Damage inside the group
      // leaves this at DUMPER_SUCCESS and shows only when items are read.
      DumperError open;
      const char *itemError;   /* after the open: Dumper_GetErrorMsg of reading "b" */
   } cases[] = {
      {"good", [](std::string &) {}, false, DUMPER_SUCCESS, nullptr},
      {"consumed", [](std::string &f) { Put32(f, 0, 0xbad1bad1); }, false, DUMPER_BAD_MAGIC,
       nullptr},
      {"abandoned", [](std::string &f) { Put32(f, 0, 0xbad2bad2); }, true, DUMPER_BAD_MAGIC,
       nullptr},
      {"short header", [](std::string &f) { f.resize(11); }, false, DUMPER_BAD_MAGIC, nullptr},
      {"short v11 header", [](std::string &f) { Put32(f, 4, 11); f.resize(16); }, false,
       DUMPER_BAD_MAGIC, nullptr},
      {"version 12", [](std::string &f) { Put32(f, 4, 12); }, false, DUMPER_NEWER_VERSION,
       nullptr},
      {"version 6", [](std::string &f) { Put32(f, 4, 6); }, false, DUMPER_NEWER_VERSION,
       nullptr},
      {"v7 magic on v8", [](std::string &f) { Put32(f, 0, 0xbed0bed0); }, false,
       DUMPER_BAD_FORMAT, nullptr},
      {"v8 magic on v7", [](std::string &f) { Put32(f, 4, 7); }, false, DUMPER_BAD_FORMAT,
       nullptr},
      {"193 groups in v8", [](std::string &f) { Put32(f, 8, 193); }, false, DUMPER_BAD_FORMAT,
       nullptr},
      {"in progress", [](std::string &f) { Put32(f, 0, 0xbed3bed3); }, false, DUMPER_BAD_MAGIC,
       nullptr},
      {"in progress accepted", [](std::string &f) { Put32(f, 0, 0xbed3bed3); }, true,
       DUMPER_SUCCESS, nullptr},
      {"table past the file", [](std::string &f) { Put32(f, 8, 150); }, false, DUMPER_IO_ERROR,
       nullptr},
      {"group past the file", [](std::string &f) { Put32(f, 84, 0x10000); }, false,
       DUMPER_BAD_FORMAT, nullptr},
      {"group inside the table", [](std::string &f) { Put32(f, 76, 40); }, false,
       DUMPER_BAD_FORMAT, nullptr},
      {"name length 0", [](std::string &f) { f[93] = 0; }, false, DUMPER_SUCCESS, kCorrupt},
      {"index count 3", [](std::string &f) { f[92] = static_cast<char>(0xc2); }, false,
       DUMPER_SUCCESS, kCorrupt},
      {"value size 9", [](std::string &f) { f[92] = 9; }, false, DUMPER_SUCCESS, kCorrupt},
      {"stored differs from logical", [](std::string &f) { f[100 + 8] = 5; }, false,
       DUMPER_SUCCESS, kCorrupt},
      {"block past its group", [](std::string &f) { f[100] = 40; f[108] = 40; }, false,
       DUMPER_SUCCESS, kCorrupt},
   };
   std::string good = GoodFile(Path("good.src"));
   for (const Case &c : cases) {
      // Each case starts from the intact bytes, so the damage of one does not carry over to the
      // next.
      std::string f = good;
      c.mutate(f);
      std::string path = Path("case");
      filetest::WriteAll(path, f);
      // Cleared for each case, so that the log checks below cannot be met by a line from an
      // earlier one.
      cap_.lines.clear();
      Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
      DumperError err = Dumper_BeginRestoreEx(d, path.c_str(), false, c.acceptInProgress);
      EXPECT_EQ(err, c.open) << c.name << ": " << Dumper_ErrToString(err);
      if (err == DUMPER_SUCCESS) {
         ASSERT_TRUE(Dumper_RestoreGroup(d, "g")) << c.name;
         uint64_t len = ~0ull;
         // Finding "b" means walking over "v" first, so damage to the tag of "v" at 92 already
         // stops the search. In the tag byte 0xc2 the top two bits give three indices; a value
         // size of 9 is over the limit of 8.
         bool found = Dumper_BeginReadBlock(d, "b", -1, -1, &len);
         EXPECT_EQ(found, c.itemError == nullptr) << c.name;
         if (found) {
            Dumper_EndReadBlock(d);
         }
         // EXPECT_STREQ takes two null pointers as equal, so for intact items this demands that no
         // error message is set.
         EXPECT_STREQ(Dumper_GetErrorMsg(d), c.itemError) << c.name;
         // Ending the restore reports an error met on the way, even if the caller had ignored it.
         EXPECT_EQ(Dumper_EndRestore(d, false), c.itemError == nullptr) << c.name;
      } else {
         // A refused open leaves no storage attached, so the Dumper can be destroyed without
         // ending a restore.
         EXPECT_EQ(Dumper_GetStorageHandle(d), nullptr);
      }
      Dumper_Destroy(d);
      // With the rewrite option off, reading must leave each byte of the file as it was, in the
      // damaged cases too.
      EXPECT_EQ(filetest::ReadAll(path), f) << c.name;
      if (std::string(c.name) == "version 12") {
         EXPECT_TRUE(HasLine(cap_, "DUMPER: Restoring checkpoint version 12.\n"));
      }
      if (std::string(c.name) == "name length 0") {
         // The bytes of the damaged tag are 02 and 00, which the message shows together with its
         // offset in the file.
         EXPECT_TRUE(HasLine(cap_, "DUMPER: Found corrupt checkpoint file @92. Tag <0.0.2>.\n"));
      }
   }
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   EXPECT_EQ(Dumper_BeginRestore(d, Path("absent").c_str(), false), DUMPER_CANNOT_OPEN);
   Dumper_Destroy(d);
   EXPECT_STREQ(Dumper_ErrToString(DUMPER_NEWER_VERSION), "Checkpoint is from a newer version");
   EXPECT_STREQ(Dumper_ErrToString(DUMPER_OUT_OF_MEMORY), "Out of memory");
   // A value outside the known errors must still give a text.
   EXPECT_STREQ(Dumper_ErrToString(static_cast<DumperError>(10)), "Unknown dumper error.");
   EXPECT_TRUE(Dumper_IsSuccess(DUMPER_SUCCESS));
   EXPECT_FALSE(Dumper_IsSuccess(DUMPER_KEY_REQUIRED));
}

TEST_F(DumperTest, VersionSevenBlocksPointInsideTheirGroup)
{
   std::string path = Path("v7");
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   ASSERT_TRUE(Dumper_BeginSave(d, 1, path.c_str(), 7, 0, 0));
   Dumper_BeginGroup(d, "g");
   Dumper_BeginWriteBlock(d, "b", -1, -1, 3, 0);
   Dumper_WriteBlock(d, "xyz", 3);
   Dumper_EndWriteBlock(d);
   Dumper_EndGroup(d, "g", nullptr);
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   Dumper_Destroy(d);
   std::string good = filetest::ReadAll(path);
   /* Group at 84: tag and name, u32 length at 87, u32 data offset at 91. */
   ASSERT_EQ(good.substr(95, 3), "xyz");
   // Only 95 is right. 90 points into the block's own header, 97 + 3 = 100 runs past the end of
   // the data at 98, and 5000 lies beyond the file.
   for (uint32_t offset : {95u, 90u, 97u, 5000u}) {
      std::string f = good;
      Put32(f, 91, offset);
      filetest::WriteAll(path, f);
      d = Dumper_Create(nullptr, nullptr, 8192);
      ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false), DUMPER_SUCCESS);
      ASSERT_TRUE(Dumper_RestoreGroup(d, "g"));
      uint64_t len = ~0ull;
      bool ok = Dumper_BeginReadBlock(d, "b", -1, -1, &len);
      EXPECT_EQ(ok, offset == 95u) << offset;
      if (ok) {
         char buf[3];
         EXPECT_EQ(Dumper_ReadBlock(d, buf, 3), 3u);
         EXPECT_EQ(std::string(buf, 3), "xyz");
         // Once the three bytes are used up, a further read gives 0 and does not run on into the
         // end tag.
         EXPECT_EQ(Dumper_ReadBlock(d, buf, 1), 0u);
         Dumper_EndReadBlock(d);
      } else {
         EXPECT_STREQ(Dumper_GetErrorMsg(d), kCorrupt);
      }
      Dumper_EndRestore(d, false);
      Dumper_Destroy(d);
   }
}

/* ---- values, blocks in place, the end of a save ---- */

TEST_F(DumperTest, ValuesWidenOnlyWhenTheyFit)
{
   std::string path = Path("values");
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   ASSERT_TRUE(Dumper_BeginSaveDefault(d, 1, path.c_str()));
   Dumper_BeginGroup(d, "g");
   uint16_t small = 0x1234;
   // The value itself would fit in 32 bits, but it is stored in 8 bytes. The test expects a
   // refusal, so the stored size decides and not the number.
   uint64_t big = 0xffffffff;
   // The top bit is set, so one byte does not tell whether 128 or -128 was meant. Widening would
   // have to guess, and is refused.
   uint8_t neg = 0x80;
   Dumper_SaveItem(d, "small", -1, -1, &small, 2);
   Dumper_SaveItem(d, "big", -1, -1, &big, 8);
   Dumper_SaveItem(d, "neg", -1, -1, &neg, 1);
   // Three items that must not be written: an empty name, a second index without a first, and a
   // value of more than 8 bytes. They are refused without failing the save, as Dumper_EndSave
   // shows.
   EXPECT_FALSE(Dumper_SaveItem(d, "", -1, -1, &neg, 1));
   EXPECT_FALSE(Dumper_SaveItem(d, "second", -1, 2, &neg, 1));
   EXPECT_FALSE(Dumper_SaveItem(d, "wide", -1, -1, &big, 9));
   Dumper_EndGroup(d, "g", nullptr);
   ASSERT_TRUE(Dumper_EndSave(d, 1));

   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_RestoreGroup(d, "g"));
   // All four bytes are filled beforehand, so the result 0x1234 proves that the upper two were
   // cleared and not left over.
   uint32_t out = 0xdeadbeef;
   EXPECT_TRUE(Dumper_GetItem(d, "small", -1, -1, &out, 4));
   EXPECT_EQ(out, 0x1234u);
   EXPECT_TRUE(HasLine(cap_, "DumperGetItemData(\"small\", -1, -1) size mismatch: expecting 4, "
                             "got 2, upgraded.\n"));
   out = 0xdeadbeef;
   EXPECT_FALSE(Dumper_GetItem(d, "big", -1, -1, &out, 4));
   // A refused read must not touch the caller's variable, which may hold a default.
   EXPECT_EQ(out, 0xdeadbeefu);
   EXPECT_TRUE(HasLine(cap_, "DumperGetItemData(\"big\", -1, -1) size mismatch on too big "
                             "value: expecting 4, got 8, value 0xffffffff\n"));
   uint16_t out2 = 0xbeef;
   EXPECT_FALSE(Dumper_GetItem(d, "neg", -1, -1, &out2, 2));
   EXPECT_EQ(out2, 0xbeefu);
   EXPECT_TRUE(HasLine(cap_, "DumperGetItemData(\"neg\", -1, -1) size mismatch on signed "
                             "value: expecting 2, got 1, value 0x80\n"));
   /* A refused value stays to be read at its own size. */
   uint64_t exact = 0;
   EXPECT_TRUE(Dumper_GetItem(d, "big", -1, -1, &exact, 8));
   EXPECT_EQ(exact, 0xffffffffu);
   EXPECT_TRUE(Dumper_GetItem(d, "neg", -1, -1, &neg, 1));
   // A size mismatch is logged but does not count as an error of the file, so the restore still
   // ends well.
   EXPECT_FALSE(Dumper_HasError(d));
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Destroy(d);
}

TEST_F(DumperTest, BlocksRewrittenInPlaceKeepExactlyTheNewBytes)
{
   std::string path = Path("inplace");
   // Far below the size at which blocks are compressed, so "cfg" is stored as it is even in this
   // compressed file and can be rewritten.
   std::string text(100, 'o');
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   ASSERT_TRUE(Dumper_BeginSaveCompressed(d, 1, path.c_str(), 11, 1));
   Dumper_BeginGroup(d, "g");
   Dumper_BeginWriteBlock(d, "cfg", -1, -1, text.size(), 0);
   Dumper_WriteBlock(d, text.data(), text.size());
   Dumper_EndWriteBlock(d);
   std::string big = Text(20000, 3);
   Dumper_BeginWriteBlock(d, "packed", -1, -1, big.size(), 0);
   Dumper_WriteBlock(d, big.data(), big.size());
   Dumper_EndWriteBlock(d);
   uint32_t after = 77;
   Dumper_SaveItem(d, "after", -1, -1, &after, 4);
   Dumper_EndGroup(d, "g", nullptr);
   ASSERT_TRUE(Dumper_EndSave(d, 1));

   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), true), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_RestoreGroup(d, "g"));
   uint64_t len = ~0ull;
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "cfg", -1, -1, &len));
   // The first call replaces 3 bytes and the next goes on from there with 97, which fills the
   // 100-byte block exactly. The block cannot grow, so a further byte gives 0.
   EXPECT_EQ(Dumper_WriteBlockInPlace(d, "new", 3), 3u);
   std::string zeros(97, '\0');
   EXPECT_EQ(Dumper_WriteBlockInPlace(d, zeros.data(), zeros.size()), 97u);
   EXPECT_EQ(Dumper_WriteBlockInPlace(d, "x", 1), 0u);
   Dumper_EndReadBlock(d);
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "packed", -1, -1, &len));
   // The stored bytes of this block are page records, so new data has no fixed place to go; the
   // write is refused and the block must read back unchanged.
   EXPECT_EQ(Dumper_WriteBlockInPlace(d, "x", 1), 0u);
   Dumper_EndReadBlock(d);
   Dumper_EndRestoreGroup(d, "g");
   // Passing false leaves the file complete although it was opened for rewriting, so the Python
   // reader still accepts it.
   ASSERT_TRUE(Dumper_EndRestore(d, false));

   std::string out = Python(path);
   EXPECT_NE(out.find("block cfg [] stored stored 100 logical 100 pad 0 start 123 data " +
                      Sha("new" + zeros)),
             std::string::npos)
      << out;
   EXPECT_NE(out.find("data " + Sha(big)), std::string::npos);
   EXPECT_TRUE(Has(out, "value after [] 4 4d000000"));
   /* Reading with the rewrite option marks the file consumed. */
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), true), DUMPER_SUCCESS);
   // Passing true changes the magic, and the next open is therefore refused.
   ASSERT_TRUE(Dumper_EndRestore(d, true));
   EXPECT_EQ(Dumper_BeginRestore(d, path.c_str(), false), DUMPER_BAD_MAGIC);
   Dumper_Destroy(d);
}

TEST_F(DumperTest, EndingASaveWithFewerGroups)
{
   // Both rounds declare and write three groups but end with a count of two. Only a save marked
   // valid treats the difference as a failure.
   for (bool valid : {false, true}) {
      std::string path = Path(valid ? "valid" : "abandoned");
      Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
      ASSERT_TRUE(Dumper_BeginSaveDefault(d, 3, path.c_str()));
      for (const char *g : {"a", "b", "c"}) {
         ASSERT_TRUE(Dumper_BeginGroup(d, g));
         ASSERT_TRUE(Dumper_EndGroup(d, g, nullptr));
      }
      Dumper_SetSaveValid(d, valid);
      // An invalid save counts as properly ended, with a magic that readers refuse; a valid one
      // fails because 2 is not the 3 declared.
      EXPECT_EQ(Dumper_EndSave(d, 2), !valid);
      EXPECT_EQ(Dumper_GetStorageHandle(d), nullptr);
      Dumper_Destroy(d);
      if (valid) {
         EXPECT_TRUE(HasLine(cap_, "DUMPER: Ending save. Expected 3 groups, but got 2.\n"));
         // The failed save has no header at all: its first 12 bytes are still the zeros of the gap
         // left before the first group.
         EXPECT_EQ(filetest::ReadAll(path).substr(0, 12), std::string(12, '\0'));
         continue;
      }
      // The table keeps room for the three declared groups, hence the start at 12 + 240 = 252, but
      // the third entry stays empty because only two were counted.
      EXPECT_EQ(Python(path), "header 0xbad2bad2 8 3\n"
                              "entry a 252 2\n"
                              "entry b 254 2\n"
                              "entry  0 0\n"
                              "filesize 260\n");
      // From 256 on come the third group's end tag and the trailer, two zero bytes each.
      EXPECT_EQ(filetest::ReadAll(path).substr(256), std::string(4, '\0'));
   }
}

/* ---- storage failures ---- */

TEST_F(DumperTest, AStorageThatFailsAWriteFailsTheSaveAtItsEnd)
{
   // Fails the first, second or third write in turn, so the error comes up at different points of
   // the same save.
   for (int n : {1, 2, 3}) {
      MemStore m;
      m.failWrite = n;
      Dumper *d = Dumper_Create(MemStore::Open, &m, 0);
      ASSERT_TRUE(Dumper_BeginSaveDefault(d, 1, "mem"));
      ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
      uint32_t v = 1;
      // The calls return true even when the storage has failed. The error stays in the Dumper, and
      // a caller learns of it from Dumper_HasError or at the latest from Dumper_EndSave.
      EXPECT_TRUE(Dumper_SaveItem(d, "a", -1, -1, &v, 4));
      EXPECT_TRUE(Dumper_SaveItem(d, "b", -1, -1, &v, 4));
      EXPECT_TRUE(Dumper_EndGroup(d, "g", nullptr));
      EXPECT_TRUE(Dumper_HasError(d)) << n;
      uint64_t pos = Dumper_GetPos(d);
      // The position moves on as if the writes had worked: 92 for header and table, 7 bytes for
      // each item (tag 2, name 1, value 4) and 2 for the end tag.
      EXPECT_EQ(pos, 92u + 7 + 7 + 2);
      EXPECT_FALSE(Dumper_EndSave(d, 1));
      // The text comes from MemStore::Text, reached through the code 42 that the failing write had
      // set.
      EXPECT_STREQ(Dumper_GetErrorMsg(d), "@&!*@*@(msg.test.storage)The storage broke");
      EXPECT_EQ(Dumper_GetError(d), 42u);
      Dumper_Destroy(d);
      EXPECT_TRUE(HasLine(cap_, "DUMPER: Partial save write failure.\n"));
   }
   /* The default storage names the object library's failure. */
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   EXPECT_FALSE(Dumper_BeginSaveDefault(d, 1, Path("no/such/dir").c_str()));
   EXPECT_TRUE(HasLine(cap_, "DUMPER: Failed to open checkpoint file.\n"));
   Dumper_Destroy(d);
}

/* ---- the mended edges ---- */

TEST_F(DumperTest, SavingOverALongerFileLeavesNothingBehind)
{
   std::string path = Path("over");
   filetest::WriteAll(path, std::string(100000, 'q'));
   chmod(path.c_str(), 0640);
   // Sets a known umask for the check further down. It belongs to the whole process, so the old
   // value has to be put back before the test ends.
   mode_t old = umask(022);
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   ASSERT_TRUE(Dumper_BeginSaveDefault(d, 1, path.c_str()));
   EXPECT_TRUE(HasLine(cap_, "DUMPER: Modifying checkpoint file '" + path + "'.\n"));
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   ASSERT_TRUE(Dumper_EndGroup(d, "g", nullptr));
   // The table was sized for one group, so a second has no entry and is refused. The save itself
   // stays good.
   EXPECT_FALSE(Dumper_BeginGroup(d, "beyond"));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   // Header and table 92, end tag 2, trailer 2: none of the 100000 old bytes may remain after
   // them.
   EXPECT_EQ(filetest::ReadAll(path).size(), 96u);
   /* A new file is 0600 and the umask is as it was. */
   std::string fresh = Path("fresh");
   ASSERT_TRUE(Dumper_BeginSaveDefault(d, 1, fresh.c_str()));
   // umask can only be read by setting it, and returns the previous value. Getting 022 back shows
   // that opening the file left the umask unchanged.
   EXPECT_EQ(umask(022), 022u);
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   ASSERT_TRUE(Dumper_EndGroup(d, "g", nullptr));
   EXPECT_FALSE(Dumper_EndSave(d, 2));
   EXPECT_TRUE(HasLine(cap_, "DUMPER: Ending save. 2 groups written, but 1 declared.\n"));
   umask(old);
   EXPECT_EQ(filetest::ModeOf(fresh), 0600u);
   Dumper_Destroy(d);
}

TEST_F(DumperTest, ACopyKeepsItsCompressionAndReadsTheSame)
{
   std::string src = Path("src"), dst = Path("dst");
   // One write of 38192 bytes. The zeros start inside the eighth page, the ninth is all zero, and
   // a short rest follows, so the copy meets several kinds of page.
   std::string big = Text(30000, 11) + std::string(8192, '\0');
   SaveBlock(src, 11, 1, 1, {big});
   Dumper *s = Dumper_Create(nullptr, nullptr, 8192);
   Dumper *t = Dumper_Create(nullptr, nullptr, 8192);
   ASSERT_TRUE(Dumper_CopyFile(src.c_str(), s, dst.c_str(), t));
   Dumper_Destroy(s);
   Dumper_Destroy(t);
   // Equal bytes mean that the copy has the same records and header as the source, not just the
   // same logical data.
   EXPECT_EQ(filetest::ReadAll(dst), filetest::ReadAll(src));
   EXPECT_EQ(ReadBlockBack(dst, 7000), big);
   EXPECT_TRUE(Has(Python(dst), "header 0xbed2bed2 11 1 1 1"));
}

TEST_F(DumperTest, ReservedBlocksAndSkippedData)
{
   MemStore m;
   Dumper *d = Dumper_Create(MemStore::Open, &m, 8192);
   ASSERT_TRUE(Dumper_BeginSave(d, 1, "mem", 9, 0, 0));
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   // Takes up a block of 50 bytes without any data being passed; it must be readable later at its
   // full length.
   ASSERT_TRUE(Dumper_ReserveBlock(d, "res", -1, -1, 50, 0xf));
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "part", 0, -1, 20, 0));
   Dumper_WriteBlock(d, "head", 4);
   EXPECT_TRUE(Dumper_SkipBlockData(d, 12));
   // Of the 20 bytes 4 are written and 12 skipped, so 4 are left and skipping 5 is refused. The
   // refusal uses up nothing, as "tail" still fits.
   EXPECT_FALSE(Dumper_SkipBlockData(d, 5));
   Dumper_WriteBlock(d, "tail", 4);
   EXPECT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "short", -1, -1, 20, 0));
   Dumper_WriteBlock(d, "abc", 3);
   // Only 3 of 20 bytes were written, which ending the block reports. The group and the save can
   // still be finished.
   EXPECT_FALSE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_EndGroup(d, "g", nullptr));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   ASSERT_EQ(Dumper_BeginRestore(d, "mem", false), DUMPER_SUCCESS);
   EXPECT_EQ(Dumper_GetVersion(d), 9u);
   EXPECT_EQ(Dumper_GetGroupCount(d), 1u);
   EXPECT_STREQ(Dumper_GetGroupName(d, 0), "g");
   ASSERT_TRUE(Dumper_RestoreGroup(d, "g"));
   uint64_t len = 100;
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "part", 0, -1, &len));
   EXPECT_EQ(len, 20u);
   EXPECT_TRUE(HasLine(cap_, "DUMPER: Requested 100 bytes, found 20 bytes.\n"));
   char buf[20];
   EXPECT_EQ(Dumper_ReadBlock(d, buf, 20), 20u);
   // The skipped 12 bytes read back as zeros.
   EXPECT_EQ(std::string(buf, 20), "head" + std::string(12, '\0') + "tail");
   Dumper_EndReadBlock(d);
   len = ~0ull;
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "res", -1, -1, &len));
   EXPECT_EQ(len, 50u);
   Dumper_EndReadBlock(d);
   // An unknown group is a plain false and not an error, so the restore below still ends well.
   EXPECT_FALSE(Dumper_RestoreGroup(d, "none"));
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Destroy(d);
}

/* ---- golden files: the fuzz seeds are the writer's outputs ---- */

void WriteSample(Dumper *d, const char *path, uint32_t version, uint32_t flag, uint32_t method)
{
   ASSERT_TRUE(Dumper_BeginSave(d, 2, path, version, flag, method));
   // The results of the calls between are not checked one by one, since a write error stays in the
   // Dumper and fails Dumper_EndSave.
   Dumper_BeginGroup(d, "Snapshot");
   uint32_t v = 0x01020304;
   uint8_t b = 7;
   Dumper_SaveItem(d, "version", -1, -1, &v, 4);
   // The three values cover items with no index, one index and two.
   Dumper_SaveItem(d, "flag", 1, -1, &b, 1);
   Dumper_SaveItem(d, "pair", 1, 2, &b, 1);
   std::string cfg = "config.version = \"8\"\n";
   Dumper_BeginWriteBlock(d, "cfgFile", -1, -1, cfg.size(), 0x7);
   Dumper_WriteBlock(d, cfg.data(), cfg.size());
   Dumper_EndWriteBlock(d);
   Dumper_EndGroup(d, "Snapshot", nullptr);
   Dumper_BeginGroup(d, "MKSTQX");
   // 12096 bytes, enough to be split into records where compression is on. The zeros run from 6000
   // to 10096 and so cover no whole page: each page has some text in it.
   std::string img = Text(6000, 1) + std::string(4096, '\0') + Text(2000, 2);
   Dumper_BeginWriteBlock(d, "imageData", -1, -1, img.size(), 0);
   Dumper_WriteBlock(d, img.data(), img.size());
   Dumper_EndWriteBlock(d);
   Dumper_EndGroup(d, "MKSTQX", nullptr);
   ASSERT_TRUE(Dumper_EndSave(d, 2));
}

TEST_F(DumperTest, TheWriterStillMakesTheFuzzSeeds)
{
   // Names a seed file and the arguments that produce it. The bytes must not depend on time, path
   // or machine, or the comparison below would fail.
   struct Seed {
      const char *name;
      uint32_t version, flag, method;
   } seeds[] = {
      {"v7", 7, 0, 0}, {"v8", 8, 0, 0}, {"v9", 9, 0, 0}, {"v10", 10, 0, 0},
      {"v11", 11, 0, 0}, {"v11-fastlz", 11, 1, 1}, {"v11-paged", 11, 1, 2},
   };
   // If this variable is set, each seed is overwritten in the source tree first and the comparison
   // then holds by itself. Use it only after an intended change of the format.
   const char *regen = getenv("CHECKPOINT_WRITE_SEEDS");
   for (const Seed &s : seeds) {
      std::string path = Path(s.name);
      Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
      WriteSample(d, path.c_str(), s.version, s.flag, s.method);
      Dumper_Destroy(d);
      std::string seed = std::string(NORVANE_SOURCE_ROOT "/fuzz/corpus/checkpoint/") + s.name;
      if (regen != nullptr) {
         filetest::WriteAll(seed, filetest::ReadAll(path));
      }
      // A difference here means that the writer's output has changed, even if both readers would
      // still accept it.
      EXPECT_EQ(filetest::ReadAll(path), filetest::ReadAll(seed)) << s.name;
      EXPECT_NE(Python(path).find("group MKSTQX"), std::string::npos);
   }
}

}  // namespace
