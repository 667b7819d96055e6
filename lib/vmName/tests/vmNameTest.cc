// Renaming runs: disk indexes and their collisions, deltas, snapshot and
// memory files, configuration files, singletons, reserved names, companions.
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/tests/logCapture.h"
#include "vmName/vmName.h"

namespace {

// Runs the VMName library through its public calls and compares the names and error codes that
// come back. Each renaming test builds its own handles, because indexes and used names pile up
// inside a handle and the expected values depend on the order of the calls before them. The
// wrapper frees the handle when it leaves scope and turns a rename result into one string, so a
// name and a failure can be compared in the same way. The companion, error text and builder tests
// call functions that need no handle.
class Naming {
public:
   Naming(const char *newName, const char *oldName, bool reserved = false)
      : h_(VMName_Create(newName, oldName, reserved))
   {
   }
   ~Naming() { VMName_Destroy(h_); }
   Naming(const Naming &) = delete;
   Naming &operator=(const Naming &) = delete;

   // Hands out the raw handle for the calls that have no wrapper; the object keeps ownership, so
   // it must not be destroyed through this pointer.
   VMNameHandle *h() const { return h_; }

   // The new name, or "error N".
   std::string Rename(const char *path, bool asBase = false)
   {
      char *name = nullptr;
      VMNameError err = VMName_Rename(h_, path, asBase, &name);
      if (err != VMNAME_SUCCESS) {
         // A failed rename has to leave the output null, otherwise a caller could free or use a
         // name it never received.
         EXPECT_EQ(name, nullptr);
         return "error " + std::to_string(err);
      }
      // The library returns a malloc'd string, so it is copied and freed here and the expectations
      // can compare plain values.
      std::string out = name;
      free(name);
      return out;
   }

private:
   VMNameHandle *h_;
};

// Takes ownership of s and frees it. Null becomes the text "(null)", which lets a table of
// expected strings also cover the calls that produce nothing.
std::string Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   free(s);
   return out;
}

// Follows one index through a collision. After the first two disks the next free index is 2, so
// the third disk gets 2 and the earlier holder of 1 moves to 3. The index 0 disk takes no part and
// keeps its plain name.
TEST(VMName, DiskIndexesAndCollisions)
{
   {
      Naming run("new", "old");
      ASSERT_EQ(VMName_AssignDiskIndex(run.h(), "/vm/old.tqdk"), VMNAME_SUCCESS);
      ASSERT_EQ(VMName_AssignDiskIndex(run.h(), "/vm/old_1.tqdk"), VMNAME_SUCCESS);
      EXPECT_EQ(run.Rename("/vm/old.tqdk"), "new.tqdk");
      EXPECT_EQ(run.Rename("/vm/old_1.tqdk"), "new_1.tqdk");
   }

   // A third disk asking for index 1: neither claimant keeps it.
   Naming run("new", "old");
   ASSERT_EQ(VMName_AssignDiskIndex(run.h(), "/vm/old.tqdk"), VMNAME_SUCCESS);
   ASSERT_EQ(VMName_AssignDiskIndex(run.h(), "/vm/old_1.tqdk"), VMNAME_SUCCESS);
   ASSERT_EQ(VMName_AssignDiskIndex(run.h(), "/other/other_1.tqdk"), VMNAME_SUCCESS);
   EXPECT_EQ(run.Rename("/other/other_1.tqdk"), "new_2.tqdk");
   EXPECT_EQ(run.Rename("/vm/old_1.tqdk"), "new_3.tqdk");
   EXPECT_EQ(run.Rename("/vm/old.tqdk"), "new.tqdk");
   // Index 1 stays reserved: a later claimant gets a fresh index, nobody moves.
   ASSERT_EQ(VMName_AssignDiskIndex(run.h(), "/x/x_1.tqdk"), VMNAME_SUCCESS);
   // The reserved index 1 has no path to move, so only this disk draws a new number, and that is 4
   // because 2 and 3 are taken.
   EXPECT_EQ(run.Rename("/x/x_1.tqdk"), "new_4.tqdk");
   // Assigning again changes nothing; renaming a disk twice would reuse a name.
   EXPECT_EQ(VMName_AssignDiskIndex(run.h(), "/vm/old_1.tqdk"), VMNAME_SUCCESS);
   // The number is the one assigned before, but new_3.tqdk was already handed out, so recording it
   // a second time fails.
   EXPECT_EQ(run.Rename("/vm/old_1.tqdk"), "error 1");
   // A disk that never got an index cannot be named.
   EXPECT_EQ(run.Rename("/vm/stray.tqdk"), "error 1");
}

// A suffix counts as a disk index only when the file has more numeric groups than the old VM name.
// With "vm-2", the file vm-2.tqdk has one group, no more than the name, and gets index 0, while
// vm-2_3.tqdk has two and gets 3.
TEST(VMName, NumericGroupsOfTheOldName)
{
   struct Case {
      const char *oldName;
      const char *disk;
      const char *expected;
   };
   // In the last row the eight digits of the old name form no group, so the name counts zero
   // groups and the "_2" of the disk is enough to make an index.
   const Case cases[] = {
      {"vm", "/d/vm_3.tqdk", "new_3.tqdk"},
      {"vm", "/d/vm.tqdk", "new.tqdk"},
      {"vm-2", "/d/vm-2_3.tqdk", "new_3.tqdk"},
      {"vm-2", "/d/vm-2.tqdk", "new.tqdk"},
      {"vm", "/d/vm3.tqdk", "new.tqdk"},                 // no separator: no group
      {"vm", "/d/vm_1234567.tqdk", "new.tqdk"},          // seven digits are no index
      {"vm", "/d/vm_12_5.tqdk", "new_5.tqdk"},           // the group nearest the dot
      {"vm_20240101", "/d/vm_20240101_2.tqdk", "new_2.tqdk"},
   };
   for (const Case &c : cases) {
      // A new handle for each row keeps the rows from colliding; several of them expect the same
      // new.tqdk.
      Naming run("new", c.oldName);
      ASSERT_EQ(VMName_AssignDiskIndex(run.h(), c.disk), VMNAME_SUCCESS) << c.disk;
      EXPECT_EQ(run.Rename(c.disk), c.expected) << c.oldName << " " << c.disk;
   }
}

TEST(VMName, Deltas)
{
   Naming run("new", "old");
   ASSERT_EQ(VMName_AssignDiskIndex(run.h(), "/vm/old.tqdk"), VMNAME_SUCCESS);
   ASSERT_EQ(VMName_AssignDiskIndex(run.h(), "/vm/old_1.tqdk"), VMNAME_SUCCESS);

   // The base holds disk index 1, so the delta's new name carries "_1" although its old name had
   // no disk number.
   ASSERT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/vm/old-000002.tqdk",
                                                 "/vm/old_1.tqdk"), VMNAME_SUCCESS);
   ASSERT_EQ(VMName_AssignDeltaIndex(run.h(), "/vm/old-000002.tqdk"), VMNAME_SUCCESS);
   EXPECT_EQ(run.Rename("/vm/old-000002.tqdk"), "new_1-000002.tqdk");

   // Number 2 is free again here because each base numbers its own deltas; the name differs from
   // the previous one by the base's disk index.
   ASSERT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/snap/old-000002.tqdk",
                                                 "/vm/old.tqdk"), VMNAME_SUCCESS);
   ASSERT_EQ(VMName_AssignDeltaIndex(run.h(), "/snap/old-000002.tqdk"), VMNAME_SUCCESS);
   EXPECT_EQ(run.Rename("/snap/old-000002.tqdk"), "new-000002.tqdk");

   // Two deltas of one base asking for the same number: both move.
   ASSERT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/a/old-000005.tqdk",
                                                 "/vm/old.tqdk"), VMNAME_SUCCESS);
   ASSERT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/b/old-000005.tqdk",
                                                 "/vm/old.tqdk"), VMNAME_SUCCESS);
   // The first delta takes 5 and the next free number becomes 6. The second finds 5 held, takes 6
   // and pushes the first on to 7.
   ASSERT_EQ(VMName_AssignDeltaIndex(run.h(), "/a/old-000005.tqdk"), VMNAME_SUCCESS);
   ASSERT_EQ(VMName_AssignDeltaIndex(run.h(), "/b/old-000005.tqdk"), VMNAME_SUCCESS);
   EXPECT_EQ(run.Rename("/b/old-000005.tqdk"), "new-000006.tqdk");
   EXPECT_EQ(run.Rename("/a/old-000005.tqdk"), "new-000007.tqdk");

   // Deltas never given an index start at 0 and skip names already out.
   ASSERT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/c/x.tqdk", "/vm/old.tqdk"),
             VMNAME_SUCCESS);
   ASSERT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/c/y.tqdk", "/vm/old.tqdk"),
             VMNAME_SUCCESS);
   // No index was assigned to these two, so the search starts at 0 and goes by names already
   // handed out; the second finds 000000 used and takes 000001.
   EXPECT_EQ(run.Rename("/c/x.tqdk"), "new-000000.tqdk");
   EXPECT_EQ(run.Rename("/c/y.tqdk"), "new-000001.tqdk");

   // The same mapping again is fine; another base is a conflict.
   EXPECT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/vm/old-000002.tqdk",
                                                 "/vm/old_1.tqdk"), VMNAME_SUCCESS);
   // The first mapping stays in force after the refusal, so a delta cannot change its base within
   // a run.
   EXPECT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/vm/old-000002.tqdk",
                                                 "/vm/old.tqdk"),
             VMNAME_DELTADISK_MAPPING_ERROR);
   // A delta index needs a base.
   EXPECT_EQ(VMName_AssignDeltaIndex(run.h(), "/nobase-000001.tqdk"), VMNAME_MISSING_BASEDISK);
}

// Index 4 is taken first, which makes 5 the next free one. Mapping the delta gives its base index
// 3, and the rename as a base disk then asks for 3 too: the delta gets 5 and the base moves to 6.
TEST(VMName, DeltaAsBaseDiskTakesItsBasesIndex)
{
   Naming run("new", "old");
   ASSERT_EQ(VMName_AssignDiskIndex(run.h(), "/vm/old_4.tqdk"), VMNAME_SUCCESS);
   ASSERT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/vm/old_3-000001.tqdk",
                                                 "/vm/old_3.tqdk"), VMNAME_SUCCESS);
   // Index 3 is the base's own, so the consolidated delta gets a fresh index
   // and the base, as any holder of a contested index, moves as well.
   EXPECT_EQ(run.Rename("/vm/old_3-000001.tqdk", true), "new_5.tqdk");
   // The base already has an index from the mapping and the move, so this call changes nothing and
   // the rename below shows 6.
   ASSERT_EQ(VMName_AssignDiskIndex(run.h(), "/vm/old_3.tqdk"), VMNAME_SUCCESS);
   EXPECT_EQ(run.Rename("/vm/old_3.tqdk"), "new_6.tqdk");
}

// All rows share one handle, so their order matters: the template row finds new.tqx used by the
// row before it, and the last row finds new.nvram used.
TEST(VMName, OtherKinds)
{
   Naming run("new", "old");
   // A memory file without "-Snapshot" keeps its old name, while snapshot state without it is
   // refused. Error 4 marks kinds that a rename does not handle at all.
   const std::pair<const char *, const char *> cases[] = {
      {"/vm/old-Snapshot4.tqsn", "new-Snapshot4.tqsn"},
      {"/vm/old.tqem", "old.tqem"},
      {"/vm/old-Snapshot4.tqem", "new-Snapshot4.tqem"},
      {"/vm/old.tqx", "new.tqx"},
      {"/vm/old.ruru", "new_1.tqx"},     // the configuration name is taken
      {"/vm/old.nvram", "new.nvram"},
      {"/vm/old.tqsd", "new.tqsd"},
      {"/vm/old.db", "new.db"},
      {"/vm/old.dsd", "new.dsd"},
      {"/vm/old.dsv", "new.dsv"},
      {"/vm/old.log", "error 4"},
      {"/vm/old.tqxf", "error 4"},
      {"/vm/old-aux.xml", "error 4"},
      {"/vm/noextension", "error 4"},
      {"/vm/old.tqsn", "error 5"},       // snapshot state without "-Snapshot"
      {"/vm/other.nvram", "error 1"},    // a second NVRAM file would collide
   };
   for (const auto &c : cases) {
      EXPECT_EQ(run.Rename(c.first), c.second) << c.first;
   }

   // With a new handle new.tqx is still free, so the template gets the plain name and the
   // configuration extension.
   Naming fresh("new", "old");
   EXPECT_EQ(fresh.Rename("/vm/old.ruru"), "new.tqx");
}

// Reservation goes by file name without the directory, which is why the second keep.tqdk is a
// duplicate. In this mode a listed disk keeps its name and an unlisted one is an error.
TEST(VMName, ReservedNames)
{
   Naming run("new", "old", true);
   EXPECT_EQ(VMName_ReserveDiskName(run.h(), "/vm/keep.tqdk"), VMNAME_SUCCESS);
   EXPECT_EQ(VMName_ReserveDiskName(run.h(), "/elsewhere/keep.tqdk"),
             VMNAME_DUPLICATE_DISK_NAME);
   // Reserving new.tqdk blocks index 0, so the first placeholder disk below has to start at
   // new_1.tqdk.
   EXPECT_EQ(VMName_ReserveDiskName(run.h(), "/vm/new.tqdk"), VMNAME_SUCCESS);

   EXPECT_EQ(run.Rename("/vm/keep.tqdk"), "keep.tqdk");
   EXPECT_EQ(run.Rename("/vm/unlisted.tqdk"), "error 1");
   // New disks (placeholder names) get the first free generated name.
   EXPECT_EQ(run.Rename("/vm/.tqdk"), "new_1.tqdk");
   EXPECT_EQ(run.Rename("/vm/.tqdk"), "new_2.tqdk");

   Naming adjusted("new", "old", true);
   // Seeing old_5.tqdk moves the next index to 6, which the first placeholder then uses.
   VMName_AdjustMaxDiskIndex(adjusted.h(), "/vm/old_5.tqdk", false);
   EXPECT_EQ(adjusted.Rename("/vm/.tqdk"), "new_6.tqdk");
   // The name holds two numbers; with the delta flag the disk number 9 counts and not the delta
   // number 3, so the next index is 10.
   VMName_AdjustMaxDiskIndex(adjusted.h(), "/vm/old_9-000003.tqdk", true);
   EXPECT_EQ(adjusted.Rename("/vm/.tqdk"), "new_10.tqdk");
}

// Raising the limit past 5 reserves nothing: the first delta still gets the 1 it asks for. When
// the second also asks for 1, both move above the limit, to 6 and 7; without the adjustment they
// would get 2 and 3.
TEST(VMName, AdjustMaxDeltaIndex)
{
   Naming run("new", "old");
   ASSERT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/a/old-000005.tqdk",
                                                 "/vm/old.tqdk"), VMNAME_SUCCESS);
   ASSERT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/a/old-000001.tqdk",
                                                 "/vm/old.tqdk"), VMNAME_SUCCESS);
   ASSERT_EQ(VMName_CreateDeltaToBaseDiskMapping(run.h(), "/b/old-000001.tqdk",
                                                 "/vm/old.tqdk"), VMNAME_SUCCESS);
   VMName_AdjustMaxDeltaIndex(run.h(), "/a/old-000005.tqdk");
   ASSERT_EQ(VMName_AssignDeltaIndex(run.h(), "/a/old-000001.tqdk"), VMNAME_SUCCESS);
   ASSERT_EQ(VMName_AssignDeltaIndex(run.h(), "/b/old-000001.tqdk"), VMNAME_SUCCESS);
   EXPECT_EQ(run.Rename("/b/old-000001.tqdk"), "new-000006.tqdk");
   EXPECT_EQ(run.Rename("/a/old-000001.tqdk"), "new-000007.tqdk");
}

// The directory and stem come from the new configuration path and only the ending comes from the
// old file. A configuration path without a directory gives a name without one.
TEST(VMName, CompanionFiles)
{
   struct Case {
      const char *oldFile;
      const char *newConfig;
      VMNameError err;
      const char *expected;
   };
   // The refused rows are a bare "-aux.xml" with nothing before it, a disk, which is no companion,
   // and a configuration path whose only dot lies in a directory name.
   const Case cases[] = {
      {"old.nvram", "/d/new.tqx", VMNAME_SUCCESS, "/d/new.nvram"},
      {"/x/old.tqxf", "/d/new.tqx", VMNAME_SUCCESS, "/d/new.tqxf"},
      {"old.tqsd", "/d/new.tqx", VMNAME_SUCCESS, "/d/new.tqsd"},
      {"old.db", "new.tqx", VMNAME_SUCCESS, "new.db"},
      {"old.dsd", "/d/new.tqx", VMNAME_SUCCESS, "/d/new.dsd"},
      {"old.dsv", "/d/new.tqx", VMNAME_SUCCESS, "/d/new.dsv"},
      {"old-aux.xml", "/d/new.tqx", VMNAME_SUCCESS, "/d/new-aux.xml"},
      {"-aux.xml", "/d/new.tqx", VMNAME_UNSUPPORTED_TYPE, "(null)"},
      {"old.tqdk", "/d/new.tqx", VMNAME_UNSUPPORTED_TYPE, "(null)"},
      {"old.nvram", "/d.dir/new", VMNAME_UNSUPPORTED_TYPE, "(null)"},
   };
   for (const Case &c : cases) {
      char *out = nullptr;
      EXPECT_EQ(VMName_GetCompanionFileName(c.oldFile, c.newConfig, &out), c.err) << c.oldFile;
      // A refused call leaves the output null, so Take also checks that no string was produced.
      EXPECT_EQ(Take(out), c.expected) << c.oldFile;
   }
}

TEST(VMName, ErrorTextsAndBuilders)
{
   EXPECT_STREQ(VMName_ErrorTextNoId(VMNAME_MISSING_BASEDISK),
                "Could not find the corresponding base disk");
   EXPECT_STREQ(VMName_ErrorText(VMNAME_SUCCESS), "@&!*@*@(msg.vmname.success)Success");
   // Codes outside the table, above it or negative, give the unknown text instead of reading past
   // its ends.
   EXPECT_STREQ(VMName_ErrorText(static_cast<VMNameError>(42)),
                "@&!*@*@(msg.vmname.unknown)Unknown virtual machine naming library error");
   EXPECT_STREQ(VMName_ErrorTextNoId(static_cast<VMNameError>(-1)),
                "Unknown virtual machine naming library error");

   // Disk index 0 leaves out the "_N" part, and the delta number is padded to six digits.
   EXPECT_EQ(Take(VMNameDeltaName("vm", 0, 3, "tqdk")), "vm-000003.tqdk");
   EXPECT_EQ(Take(VMNameDeltaName("vm", 2, 3, "tqdk")), "vm_2-000003.tqdk");
   EXPECT_EQ(Take(VMNameSnapshotName("vm", 7)), "vm-Snapshot7.tqsn");
   EXPECT_EQ(Take(VMNameAuxName("vm")), "vm-aux.xml");
   // A null extension counts as empty, but the dot remains.
   EXPECT_EQ(Take(VMNameDiskName("vm", 0, nullptr)), "vm.");
   EXPECT_EQ(Take(VMNameDiskName("vm", 4, "tqx")), "vm_4.tqx");

   // Only the ending decides the kind, and the comparison is case-sensitive. A plain .xml file is
   // no auxiliary file without the "-aux" part.
   EXPECT_EQ(VMName_FileKindFromExtension("a-000001.tqsn"), VMNAME_FILE_SNAPSHOT);
   EXPECT_EQ(VMName_FileKindFromExtension("a.TQDK"), VMNAME_FILE_OTHER);
   EXPECT_EQ(VMName_FileKindFromExtension("a-aux.xml"), VMNAME_FILE_AUX_XML);
   EXPECT_EQ(VMName_FileKindFromExtension("a.xml"), VMNAME_FILE_OTHER);
}

// Passes null for each argument in turn and checks both the code and the log lines. Destroying a
// null handle and creating one without a new name log nothing, so they have no line in the
// expected list.
TEST(VMName, BadArguments)
{
   logtest::Capture out("vmname");
   ASSERT_TRUE(Log_AddOutput(&out.base));

   char *name = nullptr;
   EXPECT_EQ(VMName_Rename(nullptr, "/vm/a.tqdk", false, &name), VMNAME_INVALID_PARAMETER);
   EXPECT_EQ(VMName_AssignDiskIndex(nullptr, "/vm/a.tqdk"), VMNAME_INVALID_PARAMETER);
   VMName_AdjustMaxDeltaIndex(nullptr, "/vm/a.tqdk");
   VMName_Destroy(nullptr);
   EXPECT_EQ(VMName_Create(nullptr, "old", false), nullptr);

   Naming run("new", "old");
   EXPECT_EQ(VMName_Rename(run.h(), "/vm/a.tqdk", false, nullptr), VMNAME_INVALID_PARAMETER);
   // A null source path gives an internal error here, unlike a missing handle or output pointer.
   EXPECT_EQ(VMName_Rename(run.h(), nullptr, false, &name), VMNAME_INTERNAL_ERROR);

   // Lines logged before any output was attached come first.
   std::vector<std::string> texts = out.Texts();
   const std::vector<std::string> expected = {
      "VMName_Rename: Got invalid handle\n",
      "VMName_AssignDiskIndex: Got invalid handle\n",
      "VMName_AdjustMaxDeltaIndex: Got invalid handle\n",
      "VMName_Rename: dstFileName is invalid\n",
      "VMName_Rename: source file path is invalid\n",
   };
   ASSERT_GE(texts.size(), expected.size());
   // Compares just the tail of the captured lines, since earlier ones may stand before it.
   EXPECT_EQ(std::vector<std::string>(texts.end() - (long)expected.size(), texts.end()),
             expected);
}

}  // namespace
