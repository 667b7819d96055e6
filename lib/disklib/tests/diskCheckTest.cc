// Checking and repairing disks through DiskLib_Check, DiskLib_Repair and the
// check-and-repair open: sparse files made and damaged by the independent
// reference writer and judged by its reader after the repair; legacy block
// maps through the extent's check and repair slots.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "disklib/links/chainCheck.h"
#include "disklib/extent/diskLibCheck.h"
#include "disklib/sparse/sparseCheck.h"
#include "disklib/sparse/sparseExtentTable.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "disklib/tests/sparseTestUtil.h"
#include "objlib/fileBackend.h"

namespace {

// Drops everything but the code part of an error, so that results can be compared with the
// DISKLIBERR_ constants.
uint32_t Code(DiskLibError err) { return DISKLIB_ERROR_CODE(err); }

constexpr uint64_t kCapacity = 4096;
constexpr uint64_t kGrain = 16;

// Escapes text for a JSON string. Only the double quote and the newline are handled, which are the
// two characters in the descriptors here that JSON would not take as they are.
std::string Quote(const std::string &text)
{
   std::string out;
   for (char ch : text) {
      out += ch == '"' ? std::string("\\\"") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
   }
   return out;
}

// A monolithicSparse disk of 4096 sectors, grains of 16: RGD at 21, GD at 26,
// grain data from sector 32 in the order the grains are listed.
std::string Disk(const std::string &grains, const std::string &extra = "",
                 const std::string &name = "d.tqdk", const std::string &parentHint = "")
{
   // Without a hint the disk is a base with CID 0000000c. With one it is a child whose parentCID
   // is that same 0000000c, so a base and a child made here already match. The extra argument is
   // pasted in after the grains and must therefore start with a comma.
   std::string parent = parentHint.empty()
                           ? "CID=0000000c\nparentCID=ffffffff\n"
                           : "CID=0000000d\nparentCID=0000000c\nparentFileNameHint=\"" +
                                parentHint + "\"\n";
   std::string desc = "# Disk DescriptorFile\nversion=1\n" + parent +
                      "createType=\"monolithicSparse\"\n\n# Extent description\n"
                      "RW 4096 SPARSE \"" + name + "\"\n\n# The Disk Data Base \n#DDB\n\n"
                      "ddb.encoding = \"UTF-8\"\n";
   return "{\"capacity\": 4096, \"grainSize\": 16, \"descriptorSize\": 20, \"descriptor\": \"" +
          Quote(desc) + "\", \"grains\": [" + grains + "]" + extra + "}";
}

// Each pair is a grain number and a seed for its contents. The four grains land at sectors 32, 48,
// 64 and 80, so the data ends at 32 + 4 * 16 = 96, the sector that most of the expectations below
// rest on.
const char kFour[] = "[0, 1], [1, 2], [2, 3], [3, 4]";

// Writes one letter for each byte that is set, then the sectors lost, as in "c l 16". The space
// before the number is added even when no letter was written, so a disk without findings gives "
// 0" and not "0".
std::string Summary(const DiskLibCheckResult *r)
{
   std::string out;
   const std::pair<uint8_t, const char *> bytes[] = {
      {r->errorsFound, "c"}, {r->unrepairable, "u"}, {r->dataLoss, "l"}, {r->stop, "s"}};
   for (const auto &b : bytes) {
      if (b.first) {
         out += out.empty() ? b.second : std::string(" ") + b.second;
      }
   }
   return out + " " + std::to_string(r->sectorsLost);
}

class DiskCheckTest : public disklibtest::LoggedDiskLibTest {
protected:
   // The options are reached through a pointer and outlive a test. Putting both back here, which
   // gtest does even after a failed ASSERT, keeps one test's forced check or strict hole handling
   // out of the next.
   void TearDown() override
   {
      DiskLib_GetOptions()->sparseOpenForceCheck = 0;
      DiskLib_GetOptions()->legacyCheckerTolerateHoles = 1;
      disklibtest::LoggedDiskLibTest::TearDown();
   }
   // This member hides the JSON builder of the same name inside the fixture and its tests, which
   // is why they call the builder as ::Disk.
   std::string Disk() const { return Path("d.tqdk"); }
   void Make(const std::string &json) { ASSERT_TRUE(sparsetest::Make(json, Disk())); }
   // Besides answering the query, the reader leaves the disk's flat contents in the file "raw".
   // Code that looks at "raw" must call this first, and again after each change to the disk.
   std::string Ref(const std::string &query)
   {
      return sparsetest::Read(Disk(), Path("raw"), false, query);
   }
   // Searches all text captured so far, not just that of the last call. A test that wants to tie a
   // message to one step has to clear cap_.lines before that step.
   bool Saw(const std::string &text) const
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   // Returns the error of the open alone. The check and the repair under test happen inside the
   // open, so the handle has no other use and is closed at once.
   DiskLibError OpenClose(uint32_t flags)
   {
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(Disk().c_str(), flags, nullptr, &h);
      if (DISKLIB_SUCCEEDED(err)) {
         EXPECT_EQ(DiskLib_Close(h), 0u);
      }
      return err;
   }
};

// One kind of damage with what the check must report and what the repair must leave behind. A null
// after marks a disk that the repair has to refuse without changing a byte.
struct SparseRow {
   const char *name;
   std::string damage;      // the writer's "damage" record
   const char *header;      // header overrides, or ""
   const char *summary;     // corrupt/unrepairable/loss bytes, sectors lost
   uint32_t repair;
   const char *after;       // the reader's problems, grains, file and data end after repair
};

// Each row goes through damage, check, repair, a reading by the reference reader and a second
// check. In the row names the first letter is the state of the GT entry and the second that of the
// RGT entry, for example ZG for a zero in GT while RGT still names the grain.
TEST_F(DiskCheckTest, SparseDamageIsFoundAndRepairedAsTheTableSays)
{
   const char *kOk = "[] ['0', '1', '2', '3'] 96 96";
   // The numbers follow from the layout: 48 is the sector of grain 1, 96 is the end of the file,
   // 2000 lies past it and 33 is not on a grain boundary. In the EE row both copies point past the
   // end, so one grain of 16 sectors is lost. In the GG2 row grain 1 has 48 in one table and 64 in
   // the other, and with grain 2 cleared from both nothing tells which is right.
   const SparseRow rows[] = {
      {"200 excess bytes", R"("excess": 200)", "", "c 0", 0, kOk},
      {"ZG", R"("setGTE": [[0, 1, 0]])", "", "c l 0", 0, kOk},
      {"ZG after an unclean shutdown", R"("setGTE": [[0, 1, 0]])", R"("uncleanShutdown": 1)",
       "c 0", 0, kOk},
      {"GZ", R"("setRGTE": [[0, 1, 0]])", "", "c l 0", 0, kOk},
      {"ZE", R"("setRGTE": [[0, 7, 2000]])", "", "c l 0", 0, kOk},
      {"EZ", R"("setGTE": [[0, 7, 2000]])", "", "c l 0", 0, kOk},
      {"EE", R"("setGTE": [[0, 7, 2000]], "setRGTE": [[0, 7, 2000]])", "", "c l 16", 0, kOk},
      {"XG", R"("setGTE": [[0, 1, 33]])", "", "c l 0", 0, kOk},
      {"GE", R"("setRGTE": [[0, 1, 96]])", "", "c l 0", 0, kOk},
      {"DD against DX", R"("setGTE": [[0, 7, 48]], "setRGTE": [[0, 7, 5]])", "", "c u l 0",
       DISKLIBERR_INVAL, nullptr},
      {"two DD", R"("setGTE": [[0, 7, 48]], "setRGTE": [[0, 7, 48]])", "", "c u l 0",
       DISKLIBERR_INVAL, nullptr},
      {"GG2", R"("setGTE": [[0, 2, 0]], "setRGTE": [[0, 2, 0], [0, 1, 64]])", "", "c u l 0",
       DISKLIBERR_INVAL, nullptr},
      {"text-mode copy", R"("newline": "\r\n \r")", "", "c u s 0", DISKLIBERR_INVAL, nullptr},
   };
   for (const SparseRow &row : rows) {
      SCOPED_TRACE(row.name);
      std::string extra = ", \"damage\": {" + row.damage + "}";
      if (row.header[0] != '\0') {
         extra += ", \"header\": {" + std::string(row.header) + "}";
      }
      Make(::Disk(kFour, extra));
      std::string before = filetest::ReadAll(Disk());
      // The refusal message looked for below must come from this row and not from an earlier one.
      cap_.lines.clear();
      DiskLibCheckResult *r = nullptr;
      ASSERT_EQ(Code(DiskLib_Check(Disk().c_str(), nullptr, &r)), 0u);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(Summary(r), row.summary);
      EXPECT_NE(r->chainResult, nullptr);
      // The repair works from the list that the check left in r, so r is freed only afterwards.
      EXPECT_EQ(Code(DiskLib_Repair(Disk().c_str(), nullptr, r)), row.repair);
      ASSERT_EQ(Code(DiskLib_FreeCheckResult(r)), 0u);
      if (row.after == nullptr) {
         EXPECT_TRUE(Saw("DISKLIB-LIB   : Can't repair unrepairable disk\n"));
         EXPECT_TRUE(filetest::ReadAll(Disk()) == before);
         continue;
      }
      EXPECT_EQ(Ref("d[\"problems\"], sorted(d[\"grains\"]), d[\"fileSectors\"], "
                    "d[\"lastGrainEnd\"]"),
                row.after);
      // The grain tables could look right and still name the wrong sector, so the contents of
      // grain 1, which several rows damage, are compared too. It was made with seed 2 and fills
      // bytes 8192 to 16383 of the flat image.
      EXPECT_EQ(sparsetest::RefGrain(2, 1, kGrain),
                filetest::ReadAll(Path("raw")).substr(kGrain * 512, kGrain * 512));
      // Repaired means clean: no list, every byte of the summary zero.
      ASSERT_EQ(Code(DiskLib_Check(Disk().c_str(), nullptr, &r)), 0u);
      EXPECT_EQ(Summary(r), " 0");
      EXPECT_EQ(r->chainResult, nullptr);
      DiskLib_FreeCheckResult(r);
   }
   // The log was last cleared at the start of the final row, so this line speaks only for the
   // text-mode copy. That row has to stay last in the table.
   EXPECT_FALSE(Saw("Total grains"));   // the text-mode copy stops before any table
}

// The file does not declare redundant tables, yet its RGT area holds an entry, 32. The repair must
// wipe that area and leave the four grains reachable through the GT.
TEST_F(DiskCheckTest, RedundantTablesWithoutTheFlagAreZeroed)
{
   Make(::Disk(kFour, R"(, "redundant": false, "damage": {"setRGTE": [[0, 0, 32]]})"));
   DiskLibCheckResult *r = nullptr;
   ASSERT_EQ(Code(DiskLib_Check(Disk().c_str(), nullptr, &r)), 0u);
   EXPECT_EQ(Summary(r), "c l 0");
   EXPECT_TRUE(Saw("Non-zero RGTE[0][0] = 32\n"));
   EXPECT_EQ(Code(DiskLib_Repair(Disk().c_str(), nullptr, r)), 0u);
   DiskLib_FreeCheckResult(r);
   std::string bytes = filetest::ReadAll(Disk());
   // The RGD is at sector 21 and its single table follows in sectors 22 to 25: 512 entries of 4
   // bytes make 4 sectors.
   EXPECT_EQ(bytes.substr(22 * 512, 4 * 512), std::string(4 * 512, '\0'));
   EXPECT_EQ(Ref("d[\"problems\"], len(d[\"grains\"])"), "[] 4");
}

// Nine grains fill sectors 32 to 176. Clearing grains 2, 3 and 4 in both tables orphans sectors
// 64, 80 and 96. Six grains remain and need only 32 + 6 * 16 = 128 sectors, so the three stored at
// 128, 144 and 160 have to move down into the gaps before the file is cut.
TEST_F(DiskCheckTest, OrphansInTheMiddleAreFilledFromTheEnd)
{
   Make(::Disk("[0, 1], [1, 2], [2, 3], [3, 4], [4, 5], [5, 6], [6, 7], [7, 8], [8, 9]",
               R"(, "damage": {"setGTE": [[0, 2, 0], [0, 3, 0], [0, 4, 0]],
                               "setRGTE": [[0, 2, 0], [0, 3, 0], [0, 4, 0]]})"));
   // The answer does not matter here. The call is made so that "raw" holds the contents as they
   // read before the repair.
   Ref("0");
   std::string flat = filetest::ReadAll(Path("raw"));
   DiskLibCheckResult *r = nullptr;
   ASSERT_EQ(Code(DiskLib_Check(Disk().c_str(), nullptr, &r)), 0u);
   EXPECT_EQ(Summary(r), "c l 0");
   EXPECT_TRUE(Saw("] 3 orphan(s) detected\n"));
   EXPECT_EQ(Code(DiskLib_Repair(Disk().c_str(), nullptr, r)), 0u);
   DiskLib_FreeCheckResult(r);
   EXPECT_TRUE(Saw("Moving grain GT[0][6] = 128 to @64 to fill hole\n"));
   EXPECT_TRUE(Saw("Truncating 3 grain(s) for orphan removal\n"));
   EXPECT_EQ(Ref("d[\"problems\"], d[\"fileSectors\"], d[\"lastGrainEnd\"]"), "[] 128 128");
   // The moves changed where grains are stored, not what the disk reads as. The Ref call just
   // above has rewritten "raw" from the repaired file.
   EXPECT_TRUE(filetest::ReadAll(Path("raw")) == flat);
   ASSERT_EQ(Code(DiskLib_Check(Disk().c_str(), nullptr, &r)), 0u);
   EXPECT_EQ(r->chainResult, nullptr);
   DiskLib_FreeCheckResult(r);
}

TEST_F(DiskCheckTest, TheCheckAndRepairOpenRepairsWhatLosesNothing)
{
   const uint32_t lock = DISKLIB_OPEN_LOCK;
   // An unclean file with a ZG pair: nothing is lost, so the open repairs it.
   Make(::Disk(kFour, R"(, "damage": {"setGTE": [[0, 1, 0]]}, "header": {"uncleanShutdown": 1})"));
   EXPECT_EQ(Code(OpenClose(lock)), DISKLIBERR_NEEDSREPAIR);
   EXPECT_EQ(Code(OpenClose(lock | DISKLIB_OPEN_CHECKREPAIR)), 0u);
   EXPECT_EQ(Ref("d[\"problems\"], len(d[\"grains\"]), d[\"header\"][\"uncleanShutdown\"]"),
             "[] 4 0");
   // A clean header: only a forced full check finds it, and the repair loses data.
   DiskLib_GetOptions()->sparseOpenForceCheck = 1;
   Make(::Disk(kFour, R"(, "damage": {"setGTE": [[0, 1, 0]]})"));
   std::string before = filetest::ReadAll(Disk());
   // The same ZG damage counts as a possible loss when the header says the file was closed
   // properly. Check-and-repair alone then refuses and leaves the file as it was; the stronger
   // flag is needed.
   EXPECT_EQ(Code(OpenClose(lock | DISKLIB_OPEN_CHECKREPAIR)), DISKLIBERR_NEEDSREPAIR);
   EXPECT_TRUE(Saw("pass OPEN_FORCE_REAPIR flag which might cause data loss.\n"));
   EXPECT_TRUE(filetest::ReadAll(Disk()) == before);
   EXPECT_EQ(Code(OpenClose(lock | DISKLIB_OPEN_FORCE_REAPIR)), 0u);
   EXPECT_EQ(Ref("d[\"problems\"], len(d[\"grains\"])"), "[] 4");
   // Unrepairable: refused, the file as it was.
   Make(::Disk(kFour, R"(, "damage": {"setGTE": [[0, 7, 48]], "setRGTE": [[0, 7, 48]]})"));
   before = filetest::ReadAll(Disk());
   // Grain 7 claims sector 48, which belongs to grain 1, in both tables. Even the stronger flag
   // does not make the open choose an owner.
   EXPECT_EQ(Code(OpenClose(lock | DISKLIB_OPEN_FORCE_REAPIR)), DISKLIBERR_NEEDSREPAIR);
   EXPECT_TRUE(Saw("internal errors that cannot be fixed."));
   EXPECT_TRUE(filetest::ReadAll(Disk()) == before);
}

// What a power loss after three new grains can leave: both table copies
// name the third grain at the end of the file, the grain itself never reached
// the disk, and the unclean mark (made durable before any table write) did.
// The open checks it, and nothing takes the lost grain's place until a repair
// that may lose data clears the entry.
TEST_F(DiskCheckTest, ATablePastTheLostGrainIsCheckedOnOpenAndNeverWrittenOver)
{
   const uint32_t lock = DISKLIB_OPEN_LOCK;
   Make(::Disk("[0, 1], [1, 2], [2, 3]",
               R"(, "damage": {"setGTE": [[0, 3, 80]], "setRGTE": [[0, 3, 80]]},)"
               R"( "header": {"uncleanShutdown": 1})"));
   // Three grains end at 32 + 3 * 16 = 80, so an entry of 80 for grain 3 names the first sector
   // past the data. Both opens and the check below must leave these bytes alone.
   std::string before = filetest::ReadAll(Disk());
   EXPECT_NE(Code(OpenClose(lock)), 0u);
   EXPECT_NE(Code(OpenClose(DISKLIB_OPEN_RDONLY)), 0u);
   EXPECT_TRUE(Saw("GT Error (EE): GT[0][3] = 80 / 80"));
   EXPECT_TRUE(filetest::ReadAll(Disk()) == before);
   DiskLibCheckResult *r = nullptr;
   ASSERT_EQ(Code(DiskLib_Check(Disk().c_str(), nullptr, &r)), 0u);
   EXPECT_NE(Summary(r), " 0");
   DiskLib_FreeCheckResult(r);
   EXPECT_TRUE(filetest::ReadAll(Disk()) == before);

   ASSERT_EQ(Code(OpenClose(lock | DISKLIB_OPEN_CHECKREPAIR)), 0u);
   DiskHandle h = nullptr;
   ASSERT_EQ(Code(DiskLib_Open(Disk().c_str(), lock, nullptr, &h)), 0u);
   std::string fresh(kGrain * 512, 'n');
   // This is the dangerous step. A new grain is likely to be placed at the end of the data, sector
   // 80. If the entry of grain 3 still named 80, grain 3 would read back the bytes written here
   // for grain 4.
   ASSERT_EQ(Code(DiskLib_Write(h, 4 * kGrain, kGrain, fresh.data(), nullptr, nullptr)), 0u);
   ASSERT_EQ(Code(DiskLib_Sync(h, nullptr, nullptr)), 0u);
   // Both buffers start with a byte that neither result may contain, so a read that succeeds
   // without filling them cannot pass.
   std::string lost(kGrain * 512, 'x'), back(kGrain * 512, 'x');
   ASSERT_EQ(Code(DiskLib_Read(h, 3 * kGrain, kGrain, &lost[0], nullptr, nullptr)), 0u);
   ASSERT_EQ(Code(DiskLib_Read(h, 4 * kGrain, kGrain, &back[0], nullptr, nullptr)), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // The lost grain reads as it was before it was written (never written), the
   // new one as written: they do not share a grain.
   EXPECT_TRUE(lost == std::string(kGrain * 512, '\0'));
   EXPECT_TRUE(back == fresh);
   EXPECT_EQ(Ref("d[\"problems\"], sorted(d[\"grains\"])"), "[] ['0', '1', '2', '4']");
   EXPECT_EQ(sparsetest::RefGrain(3, 2, kGrain),
             filetest::ReadAll(Path("raw")).substr(2 * kGrain * 512, kGrain * 512));
}

// The child is sound and only its parent is damaged. The repair flag given for the child has to
// reach the parent's open, and the child's own file must come out unchanged.
TEST_F(DiskCheckTest, ADamagedParentIsRepairedFirstThroughItsOwnOpen)
{
   Make(::Disk(kFour, R"(, "damage": {"setRGTE": [[0, 1, 0]]}, "header": {"uncleanShutdown": 1})"));
   ASSERT_TRUE(sparsetest::Make(::Disk("[5, 9]", "", "c.tqdk", "d.tqdk"), Path("c.tqdk")));
   std::string child = filetest::ReadAll(Path("c.tqdk"));
   DiskHandle h = nullptr;
   const uint32_t flags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT;
   // A plain open fails on the parent, and the caller gets the error for a parent that could not
   // be opened instead of the parent's own NEEDSREPAIR.
   EXPECT_EQ(Code(DiskLib_Open(Path("c.tqdk").c_str(), flags, nullptr, &h)),
             DISKLIBERR_OPENPARENT);
   cap_.lines.clear();
   ASSERT_EQ(Code(DiskLib_Open(Path("c.tqdk").c_str(), flags | DISKLIB_OPEN_CHECKREPAIR, nullptr,
                               &h)),
             0u);
   std::string back(kGrain * 512, 'x');
   // Grain 1 exists only in the parent and grain 5 only in the child, so the two reads show that
   // the chain works through both links after the repair.
   ASSERT_EQ(DiskLib_Read(h, kGrain, kGrain, &back[0], nullptr, nullptr), 0u);
   EXPECT_TRUE(back == sparsetest::RefGrain(2, 1, kGrain));
   ASSERT_EQ(DiskLib_Read(h, 5 * kGrain, kGrain, &back[0], nullptr, nullptr), 0u);
   EXPECT_TRUE(back == sparsetest::RefGrain(9, 5, kGrain));
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(Ref("d[\"problems\"], d[\"header\"][\"uncleanShutdown\"]"), "[] 0");
   EXPECT_TRUE(filetest::ReadAll(Path("c.tqdk")) == child);
   // The chain's check asks every link: through the link table as well.
   ASSERT_EQ(Code(DiskLib_Open(Path("c.tqdk").c_str(), flags | DISKLIB_OPEN_RDONLY, nullptr, &h)),
             0u);
   DiskLibCheckResult summary = {};
   ASSERT_EQ(Code(DiskChainCheck(h->chain, false, &summary)), 0u);
   EXPECT_EQ(summary.chainResult, nullptr);
   void *list = nullptr;
   DiskLink *leaf = h->chain->links->link;
   ASSERT_EQ(Code(leaf->interface->Check(leaf, false, &summary, &list)), 0u);
   EXPECT_EQ(list, nullptr);
   // There is no list to work from, yet the link opened read-only still answers with the read-only
   // error.
   EXPECT_EQ(Code(leaf->interface->Repair(leaf, nullptr)), DISKLIBERR_RDONLY);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

/* The file back end's queue, failing reads at one byte offset. */
FileBEPlatform gRealPlatform;
// The starting value matches no real offset, so nothing fails until a test picks one.
uint64_t gFailReadAt = UINT64_MAX;

// Stands in for the queue function of the file back end. A read that starts exactly at the chosen
// offset is refused at once with errno 5, EIO, without calling the completion; everything else
// goes to the real queue.
AIOMgrError FailingQueue(AIOHandle *handle, const struct iovec *vectors, uint32_t count,
                         bool isWrite, uint64_t offset, uint64_t length, uint32_t tag,
                         AIOMgrCompletion completion, void *clientData)
{
   if (!isWrite && offset == gFailReadAt) {
      return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, 5);
   }
   return gRealPlatform.queue(handle, vectors, count, isWrite, offset, length, tag, completion,
                              clientData);
}

TEST_F(DiskCheckTest, ATableThatCannotBeReadEndsTheCheckWithItsError)
{
   // Only the queue entry is replaced in the copy. The real table is saved first because
   // FailingQueue forwards to it.
   gRealPlatform = *FileBE_GetPlatform();
   FileBEPlatform faulty = gRealPlatform;
   faulty.queue = FailingQueue;
   Make(::Disk(kFour));
   ASSERT_TRUE(sparsetest::Make(R"({"kind":"cowd","capacity":20000,"grains":[[0,1]]})",
                                Path("x.tqdk")));
   // The offsets are the starts of the metadata: RGT at sector 22 and GT at 27 in the sparse disk,
   // directory at 4 and first table at 5 in the legacy one.
   struct {
      const char *name;
      uint64_t offset;
      const char *logged;
   } cases[] = {{"GT", 27 * 512, "] Couldn't read GT\n"}, {"RGT", 22 * 512, "] Couldn't read RGT\n"},
                {"legacy GT", 5 * 512, "DISKLIB-LEGCHK: Unable to read a GT.\n"},
                {"legacy directory", 4 * 512, "Unable to read the grain directory.\n"}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ExtentOpenParams p = {};
      p.openFlags = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
      p.extentType = EXTENT_TYPE_SPARSE;
      DiskExtent *e = nullptr;
      // The two legacy cases lie below sector 6 and the sparse ones at 22 and above, so the offset
      // alone decides which file to open.
      ASSERT_EQ(Code(SparseExtentInterface.Open(&p, c.offset < 6 * 512 ? "\"x.tqdk\"" : "\"d.tqdk\"",
                                                dir_.c_str(), 0, nullptr, &e)),
                0u);
      // The extent is already open at this point, so the failure can only hit the reads of the
      // check itself. The platform is put back before the extent is closed.
      gFailReadAt = c.offset;
      FileBE_SetPlatform(&faulty);
      DiskLibCheckResult s = {};
      void *result = nullptr;
      // The object library's EIO, as the error tables turn it into a disk error.
      EXPECT_EQ(Code(SparseExtentInterface.Check(e, false, &s, &result)), DISKLIBERR_SYSTEM);
      FileBE_SetPlatform(nullptr);
      EXPECT_EQ(result, nullptr);
      EXPECT_TRUE(Saw(c.logged));
      SparseExtentInterface.Close(e);
   }
   // The same failure once more through the public call, which must pass on the error and hand out
   // no result.
   gFailReadAt = 27 * 512;
   FileBE_SetPlatform(&faulty);
   DiskLibCheckResult *r = nullptr;
   EXPECT_EQ(Code(DiskLib_Check(Disk().c_str(), nullptr, &r)), DISKLIBERR_SYSTEM);
   FileBE_SetPlatform(nullptr);
   EXPECT_EQ(r, nullptr);
   EXPECT_TRUE(Saw("DISKLIB-LINK  : " + Disk() + ": Failed to check disk: "));
}

TEST_F(DiskCheckTest, ACleanDiskHandsOutNoListAndItsRepairOpensNothing)
{
   Make(::Disk(kFour));
   std::string before = filetest::ReadAll(Disk());
   DiskLibCheckResult *r = nullptr;
   ASSERT_EQ(Code(DiskLib_Check(Disk().c_str(), nullptr, &r)), 0u);
   EXPECT_EQ(Summary(r), " 0");
   EXPECT_EQ(r->stop, 0u);
   EXPECT_EQ(r->sectorsMaybeLost, 0u);
   EXPECT_EQ(r->chainResult, nullptr);
   cap_.lines.clear();
   // The path names a file that does not exist. Success here, together with the absence of an
   // "Opening" message, shows that a result without a list ends the repair before any file is
   // touched.
   EXPECT_EQ(Code(DiskLib_Repair(Path("missing.tqdk").c_str(), nullptr, r)), 0u);
   EXPECT_FALSE(Saw("Opening"));
   DiskLib_FreeCheckResult(r);
   EXPECT_EQ(Code(DiskLib_Repair(Disk().c_str(), nullptr, nullptr)), 0u);
   EXPECT_EQ(Code(DiskLib_Check(Disk().c_str(), nullptr, nullptr)), DISKLIBERR_INVAL);
   EXPECT_EQ(Code(DiskLib_FreeCheckResult(nullptr)), 0u);
   EXPECT_TRUE(filetest::ReadAll(Disk()) == before);
}

}  // namespace

namespace {

// The json is either a whole description or, when it starts with a comma, just the tail to be
// added to one of the two common beginnings in the test.
struct LegacyRow {
   const char *name;
   bool dunfs;
   const char *json;
   const char *summary;     // corrupt/unrepairable/loss bytes, sectors lost; "" clean
   uint32_t repair;
   const char *after;       // the reader's grains, file sectors, freeSector; NULL unchanged
};

// Works on the extent interface directly, with the legacy file x.tqdk and no descriptor file. It
// inherits the TearDown that restores the hole option.
class LegacyCheckTest : public DiskCheckTest {
protected:
   // The text passed to the open is the extent's part of a descriptor line. The dunfsSparse suffix
   // selects the other legacy layout for the same file name.
   DiskLibError OpenX(bool dunfs, uint32_t flags, DiskExtent **e)
   {
      ExtentOpenParams p = {};
      p.openFlags = flags;
      p.extentType = EXTENT_TYPE_SPARSE;
      *e = nullptr;
      return SparseExtentInterface.Open(&p, dunfs ? "\"x.tqdk\"dunfsSparse" : "\"x.tqdk\"",
                                        dir_.c_str(), 0, nullptr, e);
   }
   // The extent's full check; the result stays in *result.
   std::string Check(bool dunfs, void **result)
   {
      DiskExtent *e = nullptr;
      EXPECT_EQ(Code(OpenX(dunfs, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, &e)), 0u);
      if (e == nullptr) {
         return "open failed";
      }
      DiskLibCheckResult s = {};
      *result = nullptr;
      EXPECT_EQ(Code(SparseExtentInterface.Check(e, false, &s, result)), 0u);
      SparseExtentInterface.Close(e);
      return s.errorsFound ? Summary(&s) : "";
   }
};

// Rows with a null after must leave the file byte for byte as it was; the others must pass a
// second check. The two grains of 16 sectors end at 49, or at 69 in the dunfs layout. In the last
// row grain 1 is pointed at 49 and the file grown by 16, which leaves its old sectors 33 to 48 as
// a hole inside the file.
TEST_F(LegacyCheckTest, BlockMapsAreCheckedAndRepaired)
{
   const char *kCowd = R"({"kind":"cowd","capacity":20000,"grains":[[0,1],[1,2]])";
   const char *kDunfs = R"({"kind":"cowd","capacity":20000,"cowd":{"dunfs":true},"grains":[[0,1],[1,2]])";
   const LegacyRow rows[] = {
      {"header version 0", false, R"({"kind":"cowd","capacity":20000,"header":{"version":0}})",
       "c u l 0", DISKLIBERR_NEEDSREPAIR, nullptr},
      {"directory entry past the end", false, ",\"damage\":{\"setGDE\":[[1,100000]]}}",
       "c l 16", 0, "['0', '1'] 49 49"},
      {"entry into its own table", false, ",\"damage\":{\"setGTE\":[[0,5,6]]}}", "c l 16", 0,
       "['0', '1'] 49 49"},
      {"child: entry into its own table", false,
       R"({"kind":"cowd","capacity":20000,"cowd":{"root":false},"grains":[[0,1],[1,2]],
           "damage":{"setGTE":[[0,5,8]]}})", "c l 16", 0, "['0', '1'] 49 49"},
      {"dunfs entry into its own table", true, ",\"damage\":{\"setGTE\":[[0,5,20]]}}", "c l 16",
       0, "['0', '1'] 69 69"},
      {"two tables sharing sectors", false, ",\"damage\":{\"setGDE\":[[1,7]]}}", "c u 0",
       DISKLIBERR_NEEDSREPAIR, nullptr},
      {"trailing hole", false, ",\"damage\":{\"growEnd\":8}}", "c l 8", 0, "['0', '1'] 49 49"},
      {"internal hole ignored", false, ",\"damage\":{\"setGTE\":[[0,1,49]],\"growEnd\":16}}", "",
       0, nullptr},
   };
   for (const LegacyRow &row : rows) {
      SCOPED_TRACE(row.name);
      std::string json = row.json;
      // The common beginnings lack their closing brace; the tail brings it.
      if (json[0] == ',') {
         json = (row.dunfs ? kDunfs : kCowd) + json;
      }
      ASSERT_TRUE(sparsetest::Make(json, Path("x.tqdk")));
      std::string before = filetest::ReadAll(Path("x.tqdk"));
      cap_.lines.clear();
      void *result = nullptr;
      EXPECT_EQ(Check(row.dunfs, &result), row.summary);
      if (std::string(row.name) == "two tables sharing sectors") {
         EXPECT_TRUE(Saw("DISKLIB-LEGCHK: The GDEs [0] and [1] overlap with the same GT (5 and 7)\n"));
      }
      EXPECT_EQ(result == nullptr, row.summary[0] == '\0');
      if (result == nullptr) {
         continue;
      }
      // With a damaged header there is nothing to base a block map on, so the analysis must be
      // logged for the other damage and not for that.
      EXPECT_EQ(Saw("Performing block map analysis"),
                !static_cast<LegacyCheckResult *>(result)->headerCorrupt);
      DiskExtent *e = nullptr;
      // Opened without the read-only flag this time, because the repair writes. NOIO is kept, as
      // in the check.
      ASSERT_EQ(Code(OpenX(row.dunfs, DISKLIB_OPEN_NOIO, &e)), 0u);
      EXPECT_EQ(Code(SparseExtentInterface.Repair(e, result)), row.repair);
      SparseExtentInterface.FreeCheckResult(result);
      EXPECT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
      if (row.after == nullptr) {
         EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == before);
         continue;
      }
      EXPECT_EQ(sparsetest::Read(Path("x.tqdk"), Path("raw"), row.dunfs,
                                 "sorted(d[\"grains\"]), d[\"fileSectors\"], "
                                 "d[\"header\"][\"freeSector\"]"),
                row.after);
      EXPECT_EQ(Check(row.dunfs, &result), "");
      SparseExtentInterface.FreeCheckResult(result);
   }
   // As the log is cleared for each row, this message must come from the last one, the ignored
   // internal hole, which therefore has to stay last.
   EXPECT_TRUE(Saw("DISKLIB-LEGCHK:  Ignoring holes in extent. --Ok\n"));
}

// With the tolerance off, the hole counts as an error that the repair cannot remove. The open must
// notice that its repair did not help and return, rather than repair again and again.
TEST_F(LegacyCheckTest, AnInternalHoleIsRepairedOnceThenTheOpenGivesUp)
{
   DiskLib_GetOptions()->legacyCheckerTolerateHoles = 0;
   ASSERT_TRUE(sparsetest::Make(
      R"({"kind":"cowd","capacity":20000,"grains":[[0,1],[1,2]],
          "damage":{"setGTE":[[0,1,49]],"growEnd":16}})", Path("x.tqdk")));
   // The public open needs a descriptor file, so d.tqdk is written here as plain text that names
   // the damaged x.tqdk as its extent.
   filetest::WriteAll(Disk(), "# Disk DescriptorFile\nversion=1\nCID=0000000c\n"
                              "parentCID=ffffffff\ncreateType=\"twoGbMaxExtentSparse\"\n\n"
                              "# Extent description\nRW 20000 SPARSE \"x.tqdk\"\n\n"
                              "# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n");
   void *result = nullptr;
   EXPECT_EQ(Check(false, &result), "c 0");
   SparseExtentInterface.FreeCheckResult(result);
   EXPECT_EQ(Code(OpenClose(DISKLIB_OPEN_LOCK)), DISKLIBERR_NEEDSREPAIR);
   cap_.lines.clear();
   EXPECT_EQ(Code(OpenClose(DISKLIB_OPEN_LOCK | DISKLIB_OPEN_CHECKREPAIR)),
             DISKLIBERR_NEEDSREPAIR);
   EXPECT_TRUE(Saw("Unable to fix internal holes.  Please run defragment.\n"));
   size_t repairs = 0;
   for (const std::string &t : cap_.Texts()) {
      // Adds one for each log entry with the message; a second repair attempt would make the count
      // 2.
      repairs += t.find("Unable to fix internal holes") != std::string::npos;
   }
   EXPECT_EQ(repairs, 1u);
}

}  // namespace

namespace {

struct CrashDisk {
   const char *name;
   const char *leaf;
   std::vector<const char *> members;   // the leaf's sparse files
   uint32_t extraFlags;
};

// Write j of a run: inside its own 8-sector slot, so later writes never
// touch an earlier one.
struct Slot {
   uint64_t start;
   uint64_t count;
   char fill;
};
// Depends on nothing but run and j, so the checking process can work out what the killed one
// wrote. The count is 1 to 8 and the offset leaves room for it: with a count of 3 the offset is 0
// to 5, so the write ends within the slot. The fill is 1 to 250, never the zero of an unwritten
// sector.
Slot SlotOf(uint32_t run, uint32_t j)
{
   std::mt19937 rng(run * 1000 + j);
   uint64_t count = 1 + rng() % 8;
   return {j * 8 + rng() % (9 - count), count, (char)(1 + (run * 7 + j) % 250)};
}

class CrashCheckTest : public DiskCheckTest {
protected:
   void MakeMonolithic() { ASSERT_TRUE(sparsetest::Make(::Disk(""), Disk())); }
   // A flat base of 4096 sectors and a child split into two sparse files of 2048. A write covers
   // at most 8 of the 16 sectors in a grain, so new grains in the child also take in data that
   // belongs to the base.
   void MakeSplitChild()
   {
      std::string base(kCapacity * 512, '\0');
      for (size_t i = 0; i < base.size(); i++) {
         base[i] = (char)(i * 13 + 5);
      }
      filetest::WriteAll(Path("base-flat.tqdk"), base);
      filetest::WriteAll(Path("base.tqdk"),
                         "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\n\n# Extent description\n"
                         "RW 4096 FLAT \"base-flat.tqdk\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                         "ddb.encoding = \"UTF-8\"\n");
      for (const char *m : {"c-s001.tqdk", "c-s002.tqdk"}) {
         ASSERT_TRUE(sparsetest::Make(R"({"capacity": 2048, "grainSize": 16})", Path(m)));
      }
      filetest::WriteAll(Path("c.tqdk"),
                         "# Disk DescriptorFile\nversion=1\nCID=0000000b\nparentCID=0000000a\n"
                         "createType=\"twoGbMaxExtentSparse\"\nparentFileNameHint=\"base.tqdk\"\n\n"
                         "# Extent description\nRW 2048 SPARSE \"c-s001.tqdk\"\n"
                         "RW 2048 SPARSE \"c-s002.tqdk\"\n\n# The Disk Data Base \n#DDB\n\n"
                         "ddb.encoding = \"UTF-8\"\n");
   }

   // Each run forks a writer, kills it after some acknowledged syncs, repairs the disk through the
   // open and checks that every acknowledged write is still there.
   void Run(const CrashDisk &disk, uint32_t runs)
   {
      std::string leaf = Path(disk.leaf);
      std::vector<std::string> clean;
      for (const char *m : disk.members) {
         clean.push_back(filetest::ReadAll(Path(m)));
      }
      // An empty string stands for a disk without a base. The test depends on this when it runs
      // the monolithic disk before the split one is made.
      std::string parent = filetest::Exists(Path("base-flat.tqdk"))
                              ? filetest::ReadAll(Path("base-flat.tqdk"))
                              : "";
      // The fixed seed repeats the same kill targets each time, but how far the writer gets past a
      // target still depends on timing.
      std::mt19937 rng(73);
      for (uint32_t run = 0; run < runs; run++) {
         SCOPED_TRACE(std::string(disk.name) + " run " + std::to_string(run));
         // Every run starts from the undamaged files, so what one run left behind cannot affect
         // the next.
         for (size_t i = 0; i < clean.size(); i++) {
            filetest::WriteAll(Path(disk.members[i]), clean[i]);
         }
         int fds[2];
         ASSERT_EQ(pipe(fds), 0);
         pid_t pid = fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) {
            close(fds[0]);
            DiskHandle h = nullptr;
            if (DISKLIB_FAILED(DiskLib_Open(leaf.c_str(), DISKLIB_OPEN_LOCK | disk.extraFlags,
                                            nullptr, &h))) {
               // The forked process leaves through _exit on every path, so it never runs the test
               // framework's own cleanup or returns into the loop.
               _exit(1);
            }
            for (uint32_t j = 0; j < kCapacity / 8; j++) {
               Slot s = SlotOf(run, j);
               std::vector<char> buf(s.count * 512, s.fill);
               if (DISKLIB_FAILED(DiskLib_Write(h, s.start, s.count, buf.data(), nullptr,
                                                nullptr))) {
                  _exit(2);
               }
               // Every second write is followed by a sync, and the number of writes is reported
               // only once that sync has succeeded: after j = 5 the pipe carries 6. Reporting
               // earlier would promise data that may not survive.
               if (j % 2 == 1 && DISKLIB_SUCCEEDED(DiskLib_Sync(h, nullptr, nullptr))) {
                  uint32_t acked = j + 1;
                  if (write(fds[1], &acked, sizeof acked) != sizeof acked) {
                     _exit(3);
                  }
               }
            }
            // No close of the disk even when all writes are done, so the file keeps its unclean
            // mark if the writer finishes before the kill.
            _exit(0);
         }
         // This process must not keep the write end open. Otherwise the read below would wait for
         // ever if the writer ended early, as the pipe would never reach its end.
         close(fds[1]);
         uint32_t want = 1 + rng() % 6, acked = 0, got = 0;
         // Keeps the last number received. With want = 3 that is 6, so writes 0 to 5 are verified.
         // Later ones may or may not be on the disk and are not looked at. If the pipe ends early,
         // acked holds its previous value.
         while (got < want && read(fds[0], &acked, sizeof acked) == sizeof acked) {
            got++;
         }
         kill(pid, SIGKILL);
         int status = 0;
         // Waits until the writer is really gone, so that the open below does not compete with a
         // process that still holds the disk.
         waitpid(pid, &status, 0);
         close(fds[0]);
         ASSERT_GT(acked, 0u);

         DiskHandle h = nullptr;
         // The plain open must notice the interrupted writer and refuse; only the open with the
         // repair flag may go on.
         EXPECT_EQ(Code(DiskLib_Open(leaf.c_str(), DISKLIB_OPEN_LOCK | disk.extraFlags, nullptr,
                                     &h)),
                   DISKLIBERR_NEEDSREPAIR);
         ASSERT_EQ(Code(DiskLib_Open(leaf.c_str(),
                                     DISKLIB_OPEN_LOCK | DISKLIB_OPEN_CHECKREPAIR | disk.extraFlags,
                                     nullptr, &h)),
                   0u);
         for (uint32_t j = 0; j < acked; j++) {
            Slot s = SlotOf(run, j);
            std::string back(s.count * 512, 'x');
            ASSERT_EQ(DiskLib_Read(h, s.start, s.count, &back[0], nullptr, nullptr), 0u);
            ASSERT_TRUE(back == std::string(s.count * 512, s.fill)) << "write " << j;
         }
         ASSERT_EQ(DiskLib_Close(h), 0u);
         // Repaired and closed: the full check finds nothing.
         DiskLibCheckResult *r = nullptr;
         ASSERT_EQ(Code(DiskLib_Check(leaf.c_str(), nullptr, &r)), 0u);
         EXPECT_EQ(Summary(r), " 0");
         EXPECT_EQ(r->chainResult, nullptr);
         DiskLib_FreeCheckResult(r);
         // That makes runs 4, 9, 14, 19 and 24 out of 25.
         if (run % 5 != 4) {
            continue;   /* the reference reader judges every fifth run */
         }
         for (const char *m : disk.members) {
            EXPECT_EQ(sparsetest::Read(Path(m), Path("raw"), false,
                                       "d[\"problems\"], d[\"header\"][\"uncleanShutdown\"], "
                                       "d[\"lastGrainEnd\"] == d[\"fileSectors\"]"),
                      "[] 0 True")
               << m;
         }
         if (!parent.empty()) {
            // Writing to the child and repairing it must not change the base.
            EXPECT_TRUE(filetest::ReadAll(Path("base-flat.tqdk")) == parent);
         }
      }
   }
};

TEST_F(CrashCheckTest, AKilledWriterIsRepairedByTheCheckAndRepairOpen)
{
   // The monolithic disk goes first because Run takes the presence of base-flat.tqdk as the sign
   // that the disk has a parent.
   MakeMonolithic();
   Run({"monolithicSparse", "d.tqdk", {"d.tqdk"}, 0}, 25);
   MakeSplitChild();
   Run({"split child", "c.tqdk", {"c-s001.tqdk", "c-s002.tqdk"}, DISKLIB_OPEN_PARENT}, 25);
}

}  // namespace
