// The sparse header check and the legacy header analysis as the "sparse"
// table runs them: at open, through the check and repair slots, at close;
// redundant metadata switched to the setting; the information slots.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "disklib/extent/diskLibCheck.h"
#include "disklib/sparse/sparseCheck.h"
#include "disklib/sparse/sparseExtentInt.h"
#include "disklib/sparse/sparseExtentTable.h"
#include "disklib/tests/sparseTestUtil.h"
#include "log/tests/logCapture.h"

namespace {

// Reduces an error to the code that the tests compare; 0 means success.
uint32_t Code(DiskLibError err) { return DISKLIB_ERROR_CODE(err); }

// capacity 140000, grain 128: RGD at 1, its tables 2-13; GD at 14, tables 15-26.
const char kPlain[] = R"({"capacity":140000,"grains":[[0,1],[700,2],[1030,3]]})";
// Directory entries are four bytes with the low byte first, and each table takes four sectors. The
// entries are therefore 15, 19 and 23, and entry 1 starts at kGDByte + 4.
const uint32_t kGDByte = 14 * 512;

// Every test works on one file, x.tqdk, in the temporary directory and drives it through the slots
// of SparseExtentInterface, as the layers above would. Expectations are then checked from outside,
// in the captured log, the raw bytes or the separate reader behind Ref.
class SparseCheckTest : public disklibtest::LoggedDiskLibTest {
protected:
   // Writes x.tqdk anew from its JSON description, then lets patch change the raw bytes for damage
   // that the description does not express. A failed ASSERT leaves only this helper, not the
   // calling test.
   void Make(const std::string &json, const std::function<void(std::string &)> &patch = {})
   {
      ASSERT_TRUE(sparsetest::Make(json, Path("x.tqdk")));
      if (patch) {
         std::string bytes = filetest::ReadAll(Path("x.tqdk"));
         patch(bytes);
         filetest::WriteAll(Path("x.tqdk"), bytes);
      }
   }
   // The line holds the quoted name relative to dir_, as a descriptor would. The extent pointer is
   // cleared first, so a value from an earlier open cannot be taken for a new one; after a success
   // the caller closes it.
   DiskLibError Open(uint32_t flags, DiskExtent **e, const char *line = "\"x.tqdk\"",
                     const char *backend = nullptr)
   {
      ExtentOpenParams p = {};
      p.openFlags = flags;
      p.extentType = EXTENT_TYPE_SPARSE;
      p.aioMgrName = backend;
      *e = nullptr;
      return SparseExtentInterface.Open(&p, line, dir_.c_str(), 0, nullptr, e);
   }
   // The query is a Python expression over d, the decoded file. Its values come back as printed
   // text separated by blanks, such as "26 6", which is why the expectations are strings.
   std::string Ref(const std::string &query, bool dunfs = false)
   {
      return sparsetest::Read(Path("x.tqdk"), Path("x.raw"), dunfs, query);
   }
   // Lines of one logger, in order.
   std::vector<std::string> Logged(const std::string &prefix) const
   {
      // Each match is cut to start at the prefix, so whatever the log puts before it does not
      // matter. The text may match anywhere in a line.
      std::vector<std::string> out;
      for (const std::string &t : cap_.Texts()) {
         if (t.find(prefix) != std::string::npos) {
            out.push_back(t.substr(t.find(prefix)));
         }
      }
      return out;
   }
   // Looks through everything captured since the last clear, so a test that opens repeatedly must
   // clear cap_.lines to tie a message to one open.
   bool Saw(const std::string &text) const { return !Logged(text).empty(); }
   // DIR in an expected line stands for the temporary directory.
   std::string WithDir(std::string text) const
   {
      // Replaces the first DIR only, which is enough for lines that name the file once; text
      // without it comes back unchanged.
      size_t at = text.find("DIR");
      return at == std::string::npos ? text : text.replace(at, 3, dir_);
   }

};

// Findings as words, then the summary's corrupt/unrepairable/loss/stop bytes.
std::string Findings(const void *result, const DiskLibCheckResult &s)
{
   std::string out;
   const SparseCheckResult *r = static_cast<const SparseCheckResult *>(result);
   // A check that finds nothing may hand back no result at all, which then contributes no words.
   if (r != nullptr) {
      const std::pair<bool, const char *> words[] = {
         {r->excessBytes != 0, "excess"},  {r->uncleanShutdown != 0, "unclean"},
         {r->textModeCopy != 0, "text"},   {r->compressedWithoutAlgorithm != 0, "compressed"},
         {r->invalidCapacity != 0, "capacity"}, {r->invalidGrainSize != 0, "grain"},
         {r->invalidDescriptor != 0, "descriptor"}, {r->invalidGTEsPerGT != 0, "gtes"},
         {r->invalidRGDOffset != 0, "rgd"}, {r->invalidGDOffset != 0, "gd"},
         {r->gdNotCanonical != 0, "canonical"}, {r->zeroRGTs != 0, "zeroRGT"},
      };
      // The words come in the order of the table above, whatever order the check found things in.
      // An extent with excess bytes and a moved directory entry gives "excess canonical ; c l".
      for (const auto &w : words) {
         if (w.first) {
            out += std::string(w.second) + " ";
         }
      }
   }
   out += ";";
   const std::pair<uint8_t, const char *> bytes[] = {
      {s.errorsFound, " c"}, {s.unrepairable, " u"}, {s.dataLoss, " l"}, {s.stop, " s"}};
   for (const auto &b : bytes) {
      if (b.first) {
         out += b.second;
      }
   }
   return out;
}

// One row serves two opens of the same damaged file: a writable one, judged by code and log line,
// and a read-only one, through which the check slot is called.
struct DamageCase {
   const char *name;
   const char *json;
   std::function<void(std::string &)> patch;
   uint32_t writableOpen;
   const char *logged;        // what the writable open logs
   const char *findings;      // the check slot on a read-only open; NULL: that open fails
};

TEST_F(SparseCheckTest, DamagedHeadersFailAWritableOpenWithTheirFindings)
{
   // Flags 65539 are 65536 for compression plus the 3 of an ordinary file with redundant tables.
   // In the last row the low byte of directory entry 1 goes from 19 to 23, the place of table 2,
   // while the redundant entry stays 6; hence "23,6 vs. 19,6" in the log. The clean row expects
   // the line that the close writes.
   const DamageCase cases[] = {
      {"clean", kPlain, {}, DISKLIBERR_SUCCESS, "\" : closed.", ";"},
      {"text-mode copy", kPlain, [](std::string &b) { b.replace(73, 4, "\r\n \r"); },
       DISKLIBERR_NEEDSREPAIR,
       "DISKLIB-SPARSECHK: [DIR/x.tqdk] The file appears to have been copied in text mode, "
       "with newline conversion.\n", "text ; c u s"},
      {"bad descriptor", R"({"capacity":140000,"header":{"descriptorOffset":1}})", {},
       DISKLIBERR_NEEDSREPAIR,
       "DISKLIB-SPARSECHK: [DIR/x.tqdk] Invalid descriptor offset (1) or size (0)\n",
       "descriptor ; c u l"},
      {"rgdOffset 0", R"({"capacity":140000,"redundant":false,"header":{"rgdOffset":0}})", {},
       DISKLIBERR_NEEDSREPAIR, "DISKLIB-SPARSECHK: [DIR/x.tqdk] Invalid rgdOffset 0\n",
       "rgd ; c u l s"},
      // The open's own bounds refuse it before any check.
      {"gdOffset past the end", R"({"capacity":140000,"header":{"gdOffset":100000}})", {},
       DISKLIBERR_NEEDSREPAIR,
       "DISKLIB-SPARSE: \"DIR/x.tqdk\" : failed to open (14): Failed to check header.\n",
       nullptr},
      {"compressed flag without algorithm",
       R"({"capacity":140000,"header":{"version":3,"flags":65539}})", {}, DISKLIBERR_NEEDSREPAIR,
       "DISKLIB-SPARSECHK: [DIR/x.tqdk] Compressed flag set but extent not compressed\n",
       "compressed ; c"},
      {"excess bytes", kPlain, [](std::string &b) { b.append(200, 'e'); },
       DISKLIBERR_NEEDSREPAIR, "DISKLIB-SPARSECHK: [DIR/x.tqdk] 200 excess bytes at end of file\n",
       "excess ; c"},
      {"GD not canonical", kPlain, [](std::string &b) { b[kGDByte + 4] = 23; },
       DISKLIBERR_NEEDSREPAIR,
       "DISKLIB-SPARSECHK: [DIR/x.tqdk] Invalid GD or RGD [1]: 23,6 vs. 19,6\n", "canonical ; c l"},
   };
   for (const DamageCase &c : cases) {
      SCOPED_TRACE(c.name);
      Make(c.json, c.patch);
      // Kept to show that neither a refused open nor a clean open and close changes a single byte.
      std::string before = filetest::ReadAll(Path("x.tqdk"));
      // Without this a message from an earlier row could satisfy the search.
      cap_.lines.clear();
      DiskExtent *e = nullptr;
      DiskLibError err = Open(0, &e);
      EXPECT_EQ(Code(err), c.writableOpen);
      if (DISKLIB_SUCCEEDED(err)) {
         EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
         // A healthy file must pass the check at open without any line from the checker.
         EXPECT_TRUE(Logged("DISKLIB-SPARSECHK").empty());
      } else {
         EXPECT_TRUE(Saw("DISKLIB-SPARSE: \"" + dir_ + "/x.tqdk\" : failed to open (14): "));
      }
      std::string want = WithDir(c.logged);
      EXPECT_TRUE(Saw(want)) << want;
      EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == before);

      // A read-only open checks nothing and changes nothing; the slot still finds it.
      err = Open(DISKLIB_OPEN_RDONLY, &e);
      // Bounds that the open itself enforces hold for read-only opens too, so there is no extent
      // to hand to the check slot.
      if (c.findings == nullptr) {
         EXPECT_EQ(Code(err), DISKLIBERR_NEEDSREPAIR);
         continue;
      }
      ASSERT_EQ(Code(err), 0u);
      DiskLibCheckResult summary = {};
      void *result = nullptr;
      // Damage is reported through the summary and the result; the call itself still succeeds,
      // since the check could be carried out.
      ASSERT_EQ(Code(SparseExtentInterface.Check(e, true, &summary, &result)), 0u);
      EXPECT_EQ(Findings(result, summary), c.findings);
      // The result belongs to the caller and goes back through the slot that matches it, before
      // the extent is closed.
      SparseExtentInterface.FreeCheckResult(result);
      EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
      EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == before);
   }
}

TEST_F(SparseCheckTest, UncleanAndForcedOpensRunTheFullCheck)
{
   // Unlike the header damage in the table above, this mark stops a read-only open too.
   Make(R"({"capacity":140000,"header":{"uncleanShutdown":1}})");
   DiskExtent *e = nullptr;
   EXPECT_EQ(Code(Open(DISKLIB_OPEN_RDONLY, &e)), DISKLIBERR_NEEDSREPAIR);
   EXPECT_TRUE(Saw("failed to open (14): Disk needs repair."));
   // Without I/O nothing is checked, so that the checkers reach the file.
   ASSERT_EQ(Code(Open(DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_NOIO, &e)), 0u);
   SparseExtentInterface.Close(e);
   Make(kPlain);
   // The options are shared by all opens, so each switch is set back once the opens that need it
   // are done.
   DiskLib_GetOptions()->sparseOpenForceCheck = 1;
   cap_.lines.clear();
   ASSERT_EQ(Code(Open(0, &e)), 0u);
   // Shows that the full check ran on a file with no sign of damage: three grains of 128 sectors
   // make 384.
   EXPECT_TRUE(Saw("DISKLIB-SPARSECHK: [" + dir_ + "/x.tqdk] Total grains: 3 (384 sectors)\n"));
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   DiskLib_GetOptions()->sparseOpenForceCheck = 0;
   ASSERT_EQ(Code(Open(DISKLIB_OPEN_RDONLY, &e)), 0u);
   DiskLibCheckResult summary = {};
   void *result = nullptr;
   EXPECT_EQ(Code(SparseExtentInterface.Check(e, false, &summary, &result)), 0u);
   EXPECT_EQ(result, nullptr);
   EXPECT_EQ(summary.errorsFound, 0u);
   SparseExtentInterface.Close(e);
   // Switched off, the checker lets even an unclean file through.
   DiskLib_GetOptions()->disableSparseChecker = 1;
   Make(R"({"capacity":140000,"header":{"uncleanShutdown":1}})");
   ASSERT_EQ(Code(Open(DISKLIB_OPEN_RDONLY, &e)), 0u);
   EXPECT_TRUE(Saw("DISKLIB-SPARSECHK:  Sparse checker has been disabled\n"));
   SparseExtentInterface.Close(e);
   // But a writable open refuses a directory away from its pre-allocated place.
   Make(kPlain, [](std::string &b) { b[kGDByte + 4] = 23; });
   // The checker is still off, so this refusal comes from the open itself: entry 1 says 23 where
   // the layout requires 19.
   EXPECT_EQ(Code(Open(0, &e)), DISKLIBERR_NEEDSREPAIR);
   DiskLib_GetOptions()->disableSparseChecker = 0;
}

TEST_F(SparseCheckTest, RepairTrimsExcessBytesAndRewritesTheDirectories)
{
   Make(kPlain);
   std::string clean = filetest::ReadAll(Path("x.tqdk"));
   DiskExtent *e = nullptr;
   // Must come before the damage, because a writable open would refuse the damaged file and there
   // would be nothing to repair through.
   ASSERT_EQ(Code(Open(0, &e)), 0u);
   // Damage arriving while the extent is open: a torn append and a stray entry.
   std::string bytes = clean + std::string(700, 'x');
   // The low byte of directory entry 2, at kGDByte + 8, goes from 23 to 99; the redundant
   // directory keeps its value.
   bytes[kGDByte + 8] = 99;
   filetest::WriteAll(Path("x.tqdk"), bytes);
   DiskLibCheckResult summary = {};
   void *result = nullptr;
   ASSERT_EQ(Code(SparseExtentInterface.Check(e, true, &summary, &result)), 0u);
   EXPECT_EQ(Findings(result, summary), "excess canonical ; c l");
   EXPECT_EQ(static_cast<SparseCheckResult *>(result)->excessBytes, 700u);
   // Repair works from the findings of the check, so the result may be freed only afterwards.
   EXPECT_EQ(Code(SparseExtentInterface.Repair(e, result)), 0u);
   SparseExtentInterface.FreeCheckResult(result);
   EXPECT_TRUE(Saw("Truncating 700 bytes from EOF (newsize: " + std::to_string(clean.size()) +
                   ")\n"));
   EXPECT_TRUE(Saw("Rewriting GD/RGD to pregenerated values\n"));
   // Cleared so that the second check reports only what it finds itself. The old result pointer is
   // already freed, and the null below shows that the slot overwrites it.
   summary = {};
   ASSERT_EQ(Code(SparseExtentInterface.Check(e, true, &summary, &result)), 0u);
   EXPECT_EQ(result, nullptr);
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   // After the close the file ends on a grain boundary, a multiple of 128 * 512 = 65536 bytes.
   EXPECT_EQ(filetest::ReadAll(Path("x.tqdk")).size() % (128 * 512), 0u);
   // The separate reader confirms that both directories are in place and that the three grains
   // survived the repair.
   EXPECT_EQ(Ref("d[\"gdCanonical\"], d[\"rgdCanonical\"], d[\"problems\"], len(d[\"grains\"])"),
             "True True [] 3");
}

TEST_F(SparseCheckTest, RepairGivesUpOnADamagedHeader)
{
   // Opened read-only below, because a writable open refuses this header. The check still reports
   // the damage, but Repair answers that the disk needs repair and writes nothing.
   Make(kPlain, [](std::string &b) { b.replace(73, 4, "\n\n\n\n"); });
   std::string before = filetest::ReadAll(Path("x.tqdk"));
   DiskExtent *e = nullptr;
   ASSERT_EQ(Code(Open(DISKLIB_OPEN_RDONLY, &e)), 0u);
   DiskLibCheckResult summary = {};
   void *result = nullptr;
   ASSERT_EQ(Code(SparseExtentInterface.Check(e, true, &summary, &result)), 0u);
   ASSERT_NE(result, nullptr);
   EXPECT_EQ(Code(SparseExtentInterface.Repair(e, result)), DISKLIBERR_NEEDSREPAIR);
   SparseExtentInterface.FreeCheckResult(result);
   SparseExtentInterface.Close(e);
   EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == before);
}

// The corrupt field decides the code of both opens, the summary line in the log and the marks left
// in the header.
struct LegacyCase {
   const char *name;
   const char *json;
   const char *logged;
   bool corrupt;
};

TEST_F(SparseCheckTest, LegacyHeaderAnalysisMarksACorruptFileInconsistent)
{
   // A wrong free sector is logged but tolerated: 4 header sectors, 1 directory sector and 3
   // tables of 4 put the next free sector at 17. The geometry row fails because 100 * 1 * 1 is not
   // 20000.
   const LegacyCase cases[] = {
      {"clean", R"({"kind":"cowd","capacity":20000,"cowd":{"generation":4}})",
       "DISKLIB-LEGCHK:  Performing header analysis on 'DIR/x.tqdk'...\n", false},
      {"free sector off", R"({"kind":"cowd","capacity":20000,"header":{"freeSector":9}})",
       "DISKLIB-LEGCHK: Invalid offset of next sector to allocate: 9 (should be 17) -ok\n", false},
      {"version 7", R"({"kind":"cowd","capacity":20000,"header":{"version":7}})",
       "DISKLIB-LEGCHK: Invalid header version 7\n", true},
      {"grain 256", R"({"kind":"cowd","capacity":20000,"grainSize":256})",
       "DISKLIB-LEGCHK: Cannot handle grainSize: 256\n", true},
      {"geometry", R"({"kind":"cowd","capacity":20000,"header":{"cylinders":100}})",
       "DISKLIB-LEGCHK: Capacity/Geometry mismatch 20000 vs. 100 (100/1/1)\n", true},
      {"root entries", R"({"kind":"cowd","capacity":20000,"header":{"numRootEntries":5}})",
       "DISKLIB-LEGCHK: Invalid number of root entries: 5\n", true},
   };
   for (const LegacyCase &c : cases) {
      SCOPED_TRACE(c.name);
      Make(c.json);
      // The read-only open has to come first: the writable one may change the header, and the
      // unchanged bytes could no longer be shown.
      std::string before = filetest::ReadAll(Path("x.tqdk"));
      std::string want = WithDir(c.logged);
      // Read-only: the analysis runs, the file stays as it was.
      cap_.lines.clear();
      DiskExtent *e = nullptr;
      DiskLibError err = Open(DISKLIB_OPEN_RDONLY, &e);
      EXPECT_EQ(Code(err), c.corrupt ? (uint32_t)DISKLIBERR_NEEDSREPAIR : 0u);
      EXPECT_TRUE(Saw(want)) << want;
      EXPECT_EQ(Saw("DISKLIB-LEGCHK: Corrupt legacy header\n"), c.corrupt);
      if (DISKLIB_SUCCEEDED(err)) {
         SparseExtentInterface.Close(e);
      }
      EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == before);

      // The writable open of a corrupt file fails as well, but not before it has marked the
      // header.
      err = Open(0, &e);
      EXPECT_EQ(Code(err), c.corrupt ? (uint32_t)DISKLIBERR_NEEDSREPAIR : 0u);
      if (DISKLIB_SUCCEEDED(err)) {
         EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
      }
      // A corrupt file gets flag 4 and a saved generation one above the current one, read back as
      // "4 1". Otherwise the flag is clear and the generations are equal, "0 0".
      std::string marks = Ref("d[\"header\"][\"flags\"] & 4, d[\"header\"][\"savedGeneration\"] - "
                              "d[\"header\"][\"generation\"]");
      EXPECT_EQ(marks, c.corrupt ? "4 1" : "0 0");
   }
   // The capture was last cleared at the start of the last row, which is a corrupt one, so its
   // refusal is still there to be found.
   EXPECT_TRUE(Saw("DISKLIB-SPARSE: \"" + dir_ + "/x.tqdk\" : failed to open (14): "
                   "Disk needs repair.\n"));
}

TEST_F(SparseCheckTest, ACleanLegacyChildGetsItsGenerationsEqual)
{
   Make(R"({"kind":"cowd","capacity":20000,"cowd":{"root":false,"generation":6,
            "savedGeneration":2},"header":{"flags":30}})");
   DiskExtent *e = nullptr;
   ASSERT_EQ(Code(Open(0, &e)), 0u);
   // Read while the extent is still open, so the header was updated by the open and not by the
   // close. Flag 4 is dropped, 30 - 4 = 26, and the saved generation goes from 2 to 6.
   EXPECT_EQ(Ref("d[\"header\"][\"flags\"], d[\"header\"][\"savedGeneration\"]"), "26 6");
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
}

TEST_F(SparseCheckTest, RedundantTablesFollowTheSetting)
{
   // An older file without the flag gets every table copied.
   Make(R"({"capacity":140000,"redundant":false,"grains":[[0,1],[600,2],[1030,3]]})");
   DiskExtent *e = nullptr;
   // With 512 entries to a table, grains 0, 600 and 1030 fall into tables 0, 1 and 2, so every
   // table has an entry to copy.
   ASSERT_EQ(Code(Open(0, &e)), 0u);
   EXPECT_TRUE(Saw("DISKLIB-SPARSE: \"" + dir_ + "/x.tqdk\" : Enabling redundant metadata\n"));
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   // The redundant flag adds 2 to the 1 that was there. The unclean mark must be 0 again after the
   // close, or the next open would be refused.
   EXPECT_EQ(Ref("d[\"header\"][\"flags\"], d[\"header\"][\"uncleanShutdown\"], d[\"problems\"], "
                 "d[\"rgdCanonical\"], len(d[\"grains\"])"),
             "3 0 [] True 3");
   std::string bytes = filetest::ReadAll(Path("x.tqdk"));
   // Sectors 2 to 13 hold the three redundant tables, four sectors each.
   EXPECT_NE(bytes.substr(2 * 512, 12 * 512), std::string(12 * 512, '\0'));

   // With the setting off the flag goes and the copies are zeroed.
   DiskLib_GetOptions()->redundantGrainMetadata = 0;
   ASSERT_EQ(Code(Open(0, &e)), 0u);
   EXPECT_TRUE(Saw("DISKLIB-SPARSE: \"" + dir_ + "/x.tqdk\" : Disabling redundant metadata\n"));
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   // Only the copies are given up: the flags are back to 1 and the three grains are still found
   // through the primary tables.
   EXPECT_EQ(Ref("d[\"header\"][\"flags\"], d[\"header\"][\"uncleanShutdown\"], d[\"problems\"], "
                 "len(d[\"grains\"])"),
             "1 0 [] 3");
   bytes = filetest::ReadAll(Path("x.tqdk"));
   EXPECT_EQ(bytes.substr(2 * 512, 12 * 512), std::string(12 * 512, '\0'));

   // Read-only and stream-optimised opens leave the flag alone.
   DiskLib_GetOptions()->redundantGrainMetadata = 1;
   // The setting is on again while the file has the flag off, so a writable open would convert it;
   // the read-only one must leave every byte.
   ASSERT_EQ(Code(Open(DISKLIB_OPEN_RDONLY, &e)), 0u);
   SparseExtentInterface.Close(e);
   EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == bytes);
   Make(R"({"kind":"stream","capacity":20000,"grains":[[1,1]]})");
   ASSERT_EQ(Code(Open(0, &e)), 0u);
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   // 196609 is 65536 + 131072 + 1, so the redundant flag, value 2, was not added even by a
   // writable open with the setting on.
   EXPECT_EQ(Ref("d[\"valid\"][\"flags\"]"), "196609");
}

TEST_F(SparseCheckTest, OneTableEntrySetsBothCopiesAndTheCache)
{
   Make(kPlain);
   DiskExtent *e = nullptr;
   ASSERT_EQ(Code(Open(0, &e)), 0u);
   SparseExtent *core = SparseExtentOf(e);
   SparseGrainState state;
   // Any sector of a grain finds its state; 640 is the first of grain 5, which kPlain leaves
   // unallocated.
   ASSERT_EQ(Code(SparseExtent_GetGrainState(core, 5 * 128, &state)), 0u);
   ASSERT_EQ(state, SPARSE_GRAIN_UNALLOCATED);
   // Table 0, entry 5 is grain 0 * 512 + 5. An entry of 1 marks a zero grain and needs no data
   // sectors.
   ASSERT_EQ(Code(SparseExtentSetGTE(core, 0, 5, 1)), 0u);
   // Asked again without reopening, so the new state must already be visible through the open
   // extent and not only on disk.
   ASSERT_EQ(Code(SparseExtent_GetGrainState(core, 5 * 128, &state)), 0u);
   EXPECT_EQ(state, SPARSE_GRAIN_ZERO);
   // Three tables cover the capacity, numbered 0 to 2, and entries run from 0 to 511, so both
   // calls are just past the end.
   EXPECT_EQ(Code(SparseExtentSetGTE(core, 3, 0, 1)), DISKLIBERR_INVAL);
   EXPECT_EQ(Code(SparseExtentSetGTE(core, 0, 512, 1)), DISKLIBERR_INVAL);
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   // No problems are reported, so the primary and the redundant table agree on grain 5.
   EXPECT_EQ(Ref("d[\"grains\"], d[\"problems\"]"),
             "{'0': 'data', '1030': 'data', '5': 'zero', '700': 'data'} []");
}

TEST_F(SparseCheckTest, AnUnknownBackendFallsBackToSimple)
{
   Make(kPlain);
   DiskExtent *e = nullptr;
   // An unknown manager name must not fail the open: the fallback is logged and the extent is
   // usable.
   ASSERT_EQ(Code(Open(DISKLIB_OPEN_RDONLY, &e, "\"x.tqdk\"", "NoSuchManager")), 0u);
   EXPECT_TRUE(Saw("DISKLIB-SPARSE: Opening unbuffered failed; trying Simple.\n"));
   SparseExtentInterface.Close(e);
}

TEST_F(SparseCheckTest, LinesAndNamesQuoteTheNameAsTheDescriptorHoldsIt)
{
   Make(kPlain);
   DiskExtent *e = nullptr;
   ASSERT_EQ(Code(Open(DISKLIB_OPEN_RDONLY, &e)), 0u);
   char *line = nullptr;
   // The name lies in the directory passed in, so it is written without it. The line ends with a
   // newline and is the caller's to free.
   ASSERT_EQ(Code(SparseExtentInterface.ComposeExtentLine(e, dir_.c_str(), &line)), 0u);
   EXPECT_STREQ(line, "SPARSE \"x.tqdk\"\n");
   free(line);
   // Gives just the quoted name, without the type word and the newline; no directory is passed
   // here.
   char *quoted = SparseExtentInterface.ComposeExtentArgs(e);
   EXPECT_STREQ(quoted, "\"x.tqdk\"");
   free(quoted);
   // Renamed out of the descriptor's directory: the whole name.
   std::string elsewhere = "/elsewhere/y.tqdk";
   const char *name = elsewhere.c_str();
   // The test moves no file; only the name held by the extent changes.
   ASSERT_EQ(Code(SparseExtentInterface.SetFileName(e, &name)), 0u);
   quoted = SparseExtentInterface.ComposeExtentArgs(e);
   EXPECT_STREQ(quoted, "\"/elsewhere/y.tqdk\"");
   free(quoted);
   SparseExtentInterface.Close(e);
}

TEST_F(SparseCheckTest, InfoSizesAndCountsDescribeTheFile)
{
   struct Case {
      const char *name;
      const char *json;
      uint64_t sectors;
      uint32_t grainSize;
      uint32_t algorithm;
      uint64_t dataSectors;
   } cases[] = {
      {"monolithic", kPlain, 140000, 128, 0, 3 * 128},
      {"stream", R"({"kind":"stream","capacity":20000,"grains":[[0,1],[3,2],[9,4]]})", 20000, 128,
       1, 3 * 128},
      // 4 header, 1 directory, 3 tables of 4 sectors, 2 grains of 16.
      {"legacy", R"({"kind":"cowd","capacity":20000,"grains":[[0,1],[600,2]]})", 20000, 16, 0,
       32},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Make(c.json);
      uint64_t size = filetest::ReadAll(Path("x.tqdk")).size();
      // Both kinds of open must report the same figures. Opening and closing a clean file leaves
      // its length alone, so size holds for the second pass too.
      for (uint32_t flags : {DISKLIB_OPEN_RDONLY, 0u}) {
         DiskExtent *e = nullptr;
         ASSERT_EQ(Code(Open(flags, &e)), 0u);
         ExtentInfo *info = nullptr;
         ASSERT_EQ(Code(SparseExtentInterface.GetInfo(e, &info)), 0u);
         EXPECT_EQ(info->fileName, Path("x.tqdk"));
         EXPECT_EQ(info->sectors, c.sectors);
         EXPECT_EQ(info->type, EXTENT_TYPE_SPARSE);
         EXPECT_NE(info->extParams, nullptr);
         EXPECT_EQ(info->grainSize, c.grainSize);
         EXPECT_EQ(info->compressionAlgorithm, c.algorithm);
         Extent_FreeInfo(info);
         uint64_t data = 0;
         // Counts allocated grains only: three of 128 sectors make 384, and two legacy grains of
         // 16 make 32.
         EXPECT_TRUE(SparseExtentInterface.GetDataSectors(0, e, 0, 0, &data));
         EXPECT_EQ(data, c.dataSectors);
         ExtentSpaceUsed *used = nullptr;
         ASSERT_EQ(Code(SparseExtentInterface.GetSpaceUsed(e, &used)), 0u);
         EXPECT_EQ(used->fileName, Path("x.tqdk"));
         // The space used is the whole file length including the metadata, in bytes, whereas the
         // data count above is in sectors.
         EXPECT_EQ(used->bytesUsed, size);
         Extent_FreeSpaceUsed(used);
         EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
      }
   }
   // Works from the creation parameters without an open extent. Apart from the layout they stay
   // zero, and the legacy answer of 5 matches the 4 header sectors and 1 directory sector counted
   // above.
   ExtentCreateParam param = {};
   uint64_t sectors = 0;
   param.sparseLayout = EXTENT_SPARSE_LAYOUT_NEW;
   ASSERT_EQ(Code(SparseExtentInterface.GetMetadataSectors(&param, &sectors)), 0u);
   EXPECT_EQ(sectors, 1u);
   param.sparseLayout = EXTENT_SPARSE_LAYOUT_LEGACY;
   ASSERT_EQ(Code(SparseExtentInterface.GetMetadataSectors(&param, &sectors)), 0u);
   EXPECT_EQ(sectors, 5u);
}

TEST_F(SparseCheckTest, LegacyInfoReadsAndWritesTheLegacyHeader)
{
   Make(R"({"kind":"cowd","capacity":20000,"cowd":{"root":false,"generation":3,
            "parentFileName":"base.tqdk","numDisks":2,"diskNum":1}})");
   DiskExtent *e = nullptr;
   ASSERT_EQ(Code(Open(0, &e)), 0u);
   ExtentNativeInfo *info = nullptr;
   ASSERT_EQ(Code(SparseExtentInterface.GetNativeInfo(e, &info)), 0u);
   EXPECT_EQ(info->memberCount, 2u);
   EXPECT_EQ(info->memberIndex, 1u);
   EXPECT_EQ(info->capacity, 20000u);
   EXPECT_EQ(info->capacity2, 0x3ff800u);
   EXPECT_EQ(info->generation, 3u);
   EXPECT_EQ(info->virtualHWVersion, 2u);
   EXPECT_EQ(info->adapterType, 1u);
   EXPECT_EQ(info->isChild, 1u);
   EXPECT_STREQ(info->parentFileName, "base.tqdk");

   // A shallow copy, so set shares the strings of info until its parent name is pointed elsewhere.
   // Only info is freed, and set must not be.
   ExtentNativeInfo set = *info;
   set.generation = 9;
   set.toolsVersion = 7;
   set.virtualHWVersion = 4;
   set.adapterType = 3;
   set.parentGeneration = 5;
   set.parentFileName = const_cast<char *>("other.tqdk");
   ASSERT_EQ(Code(SparseExtentInterface.SetNativeInfo(e, &set)), 0u);
   EXPECT_TRUE(Saw("DISKLIB-SPARSE: Using an lsilogic adapter with a legacy disk.\n"));
   // A name of 1024 characters does not fit. The refused call leaves the earlier values in place,
   // as the read after the close shows.
   std::string tooLong(1024, 'p');
   set.parentFileName = &tooLong[0];
   EXPECT_EQ(Code(SparseExtentInterface.SetNativeInfo(e, &set)), DISKLIBERR_INVAL);
   Extent_FreeNativeInfo(info);
   EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   // The saved generation follows the new generation, so the file does not look inconsistent at
   // its next open.
   EXPECT_EQ(Ref("d[\"header\"][\"generation\"], d[\"header\"][\"savedGeneration\"], "
                 "d[\"header\"][\"toolsVersion\"], d[\"header\"][\"virtualHWVersion\"], "
                 "d[\"header\"][\"parentGeneration\"], d[\"header\"][\"parentFileName\"]"),
             "9 9 7 4 5 other.tqdk");
   std::string bytes = filetest::ReadAll(Path("x.tqdk"));
   // The length of 5 keeps the closing zero byte in the comparison. Adapter type 3 is stored as
   // the plain text scsi.
   EXPECT_EQ(bytes.substr(1640, 5), std::string("scsi\0", 5));

   ASSERT_EQ(Code(Open(DISKLIB_OPEN_RDONLY, &e)), 0u);
   ASSERT_EQ(Code(SparseExtentInterface.GetNativeInfo(e, &info)), 0u);
   EXPECT_EQ(info->generation, 9u);
   // Set as 3 but read back as 2: the header holds only the word scsi, so the finer type is lost
   // on the way.
   EXPECT_EQ(info->adapterType, 2u);
   EXPECT_STREQ(info->parentFileName, "other.tqdk");
   Extent_FreeNativeInfo(info);
   // The set still carries the name that is too long, yet the answer is the read-only error, so
   // that test comes before the name is looked at.
   EXPECT_EQ(Code(SparseExtentInterface.SetNativeInfo(e, &set)), DISKLIBERR_RDONLY);
   SparseExtentInterface.Close(e);
   EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == bytes);

   Make(kPlain);
   ASSERT_EQ(Code(Open(DISKLIB_OPEN_RDONLY, &e)), 0u);
   // Native information exists for legacy files only, so info is not filled here and there is
   // nothing to free.
   EXPECT_EQ(Code(SparseExtentInterface.GetNativeInfo(e, &info)), DISKLIBERR_NOTSUPPORTED);
   SparseExtentInterface.Close(e);
}

TEST_F(SparseCheckTest, LegacyRootInfoHasItsGeometry)
{
   Make(R"({"kind":"cowd","capacity":20000,"cowd":{"big":false}})");
   DiskExtent *e = nullptr;
   ASSERT_EQ(Code(Open(DISKLIB_OPEN_RDONLY, &e)), 0u);
   ExtentNativeInfo *info = nullptr;
   ASSERT_EQ(Code(SparseExtentInterface.GetNativeInfo(e, &info)), 0u);
   EXPECT_EQ(info->memberCount, 1u);
   EXPECT_EQ(info->capacity, 20000u);
   // The geometry has to multiply to the capacity, 20000 * 1 * 1, or the header analysis would
   // call the file corrupt.
   EXPECT_EQ(info->cylinders, 20000u);
   EXPECT_EQ(info->heads, 1u);
   EXPECT_EQ(info->sectorsPerTrack, 1u);
   EXPECT_EQ(info->isChild, 0u);
   // A root disk has no parent, which shows as a null pointer rather than an empty string, so
   // callers must test it before use.
   EXPECT_EQ(info->parentFileName, nullptr);
   Extent_FreeNativeInfo(info);
   SparseExtentInterface.Close(e);
}

} // namespace
