// The host disk commands as a client writes them: createDisk of every file
// type, getDiskInfo of what it made, clone, rename, delete and the space a
// clone needs, and the partitions of a host device.
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "disklib/diskLib.h"
#include "disklib/handle/diskLibDevicePartitions.h"
#include "hostblock/hostBlock.h"
#include "testsupport/testDisks.h"
#include "vmhsTestUtil.h"

namespace {

using vmhstest::Get;

// The hooks set in HookDevice are lambdas without captures, so they reach the device's path
// through this global.
std::string gDevice;

/* The status commits left to spoil: each meets a write of its progress
 * from another context. */
std::atomic<int> gStaleStatusWrites{0};

// Runs just before a status commit. It writes the entry's percentDone through a second context on
// the same database, so the commit that follows finds its node changed by someone else. Once the
// counter is used up it does nothing and commits go through undisturbed.
void MakeStatusStale(VmdbCtx *ctx, const char *entry, int)
{
   if (gStaleStatusWrites <= 0) {
      return;
   }
   gStaleStatusWrites--;
   VmdbCtx *other = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(Vmdb_GetCtxDb(ctx), &other), 0);
   std::string node = std::string(entry) + "status/inProgress/percentDone";
   EXPECT_EQ(Vmdb_SetInt(other, node.c_str(), 99), 0);
   Vmdb_FreeCtx(other);
}

// Tests write commands under util/disk/cmd/ with Command, wait with Outcome and read results with
// Out. Those that need a physical device put hooks in place of the host's block device calls.
class VmhsDiskTest : public vmhstest::StartedHostTest {
protected:
   void TearDown() override
   {
      // The hooks belong to the process and not to the fixture, so they are removed here even when
      // a test ended early on a failed assertion. Otherwise the next test would still see the fake
      // device.
      HostBlk_SetIsBlockDeviceHook(nullptr);
      HostBlk_SetIoctlHook(nullptr);
      Stop();
      StartedHostTest::TearDown();
   }

   // With cancel set, the cancel node is written while the entry is still open, so the command is
   // already cancelled when it is first seen and the test does not depend on timing.
   std::string Command(const std::string &op, const std::map<std::string, std::string> &in,
                       bool cancel = false)
   {
      std::string entry = vmhstest::BeginEntry(client_, Root() + "util/disk/cmd/", op, in);
      if (cancel) {
         EXPECT_EQ(Vmdb_Set(client_, (entry + "cancel").c_str(), "1"), 0);
      }
      vmhstest::EndEntry(client_);
      return entry;
   }

   /* The deadline only guards against a command that never ends: a create
    * that fills sectors runs long on a loaded host. */
   std::string Outcome(const std::string &entry)
   {
      return vmhstest::CommandOutcome(client_, entry);
   }

   /* The elements below an array path ("a/#"), in order. */
   std::vector<std::string> Elements(const std::string &array)
   {
      std::vector<std::string> out;
      char at[VMDB_PATH_SIZE];
      std::string cur = array;
      // Each path found is the starting point for the next look-up, until the call reports that
      // there is no further sibling. An array without elements gives an empty vector.
      while (Vmdb_GetNextSibling(client_, cur.c_str(), at) == 0) {
         cur = at;
         out.push_back(cur);
      }
      return out;
   }

   // For example, op "getDiskInfo" and node "capacity" read entry + "op/getDiskInfo/out/capacity".
   std::string Out(const std::string &entry, const std::string &op, const std::string &node)
   {
      return Get(client_, entry + "op/" + op + "/out/" + node);
   }

   /* A file disk's create record with the given extras. */
   std::map<std::string, std::string> FileDisk(const std::string &file, const std::string &size,
                                               std::map<std::string, std::string> extra = {})
   {
      std::map<std::string, std::string> in = {{"hostif", "file"},
                                               {"file", file},
                                               {"adapterType", "lsilogic"},
                                               {"hostif/file/size", size}};
      // Assignment lets an extra replace a default: {"adapterType", "ide"} takes the place of
      // "lsilogic", which insert() would have kept.
      for (const auto &e : extra) {
         in[e.first] = e.second;
      }
      return in;
   }

   std::string ReadSectors(const std::string &path, uint64_t first, uint64_t count)
   {
      DiskHandle h = nullptr;
      // If the open or the read fails, the '?' filling is returned, so the caller's comparison
      // fails as well and does not match by chance.
      std::string data(count * 512, '?');
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(path.c_str(), DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK, nullptr, &h)),
                0u);
      if (h != nullptr) {
         EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(h, first, count, &data[0], nullptr, nullptr)),
                   0u);
         DiskLib_Close(h);
      }
      return data;
   }
};

TEST_F(VmhsDiskTest, CreateDiskMakesEachFileTypeAndRefusesWhatCannotBeMade)
{
   // Sizes are in bytes. 1048576 is 2048 sectors, the smallest size accepted, and the first case
   // is one byte below it. The mono and flat inputs together choose among the four createType
   // values, with split and sparse as the defaults. A null createType marks a case that must be
   // refused.
   struct Case {
      const char *name;
      const char *size;
      std::map<std::string, std::string> extra;
      const char *want;        /* outcome */
      const char *createType;  /* in the new descriptor */
   } cases[] = {
      {"small", "1048575", {}, "error -6 ", nullptr},
      {"split", "1048576", {}, "done", "twoGbMaxExtentSparse"},
      {"mono", "1048576", {{"hostif/file/mono", "1"}}, "done", "monolithicSparse"},
      {"monoflat", "1048576", {{"hostif/file/mono", "1"}, {"hostif/file/flat", "1"}},
       "done", "monolithicFlat"},
      {"splitflat", "1048576", {{"hostif/file/flat", "1"}}, "done", "twoGbMaxExtentFlat"},
      {"legacy", "1048576", {{"legacy", "1"}, {"adapterType", "ide"}}, "done", "legacySparse"},
      {"legacyflat", "1048576", {{"legacy", "1"}, {"hostif/file/flat", "1"}},
       "error -3 ", nullptr},
   };
   for (const Case &c : cases) {
      // Each case gets a directory of its own, which the test does not create: createDisk has to
      // make it.
      std::string file = Path(std::string("new/") + c.name + "/d.tqdk");
      std::string outcome = Outcome(Command("createDisk", FileDisk(file, c.size, c.extra)));
      // The error texts end in a space, so that "error -6 " cannot match a longer code that begins
      // with the same digit.
      EXPECT_EQ(outcome.substr(0, strlen(c.want)), c.want) << c.name << ": " << outcome;
      if (c.createType == nullptr) {
         // A refused create must not leave a disk file behind.
         EXPECT_FALSE(filetest::Exists(file)) << c.name;
         continue;
      }
      if (std::string(c.name) == "legacy") {
         /* A legacy disk has no text descriptor: its own header says it. */
         std::string info = Command("getDiskInfo", {{"file", file}});
         EXPECT_EQ(Outcome(info), "done");
         EXPECT_EQ(Out(info, "getDiskInfo", "legacy"), "1");
         continue;
      }
      std::string desc = filetest::ReadAll(file);
      EXPECT_NE(desc.find(std::string("createType=\"") + c.createType + "\""), std::string::npos)
         << c.name << "\n" << desc;
      /* hwVersion left at 0 stamps the newest version. */
      EXPECT_NE(desc.find("ddb.virtualHWVersion = \"21\""), std::string::npos)
         << c.name << "\n" << desc;
   }

   /* The smallest disk holds 2048 sectors, as getDiskInfo reads it back. */
   std::string info = Command("getDiskInfo", {{"file", Path("new/mono/d.tqdk")}});
   EXPECT_EQ(Outcome(info), "done");
   // getDiskInfo reports the capacity in bytes: 2048 sectors of 512 bytes are 1048576, the size
   // the disk was created with.
   EXPECT_EQ(Out(info, "getDiskInfo", "capacity"), std::to_string(2048 * 512));
   EXPECT_EQ(Out(info, "getDiskInfo", "hwVersion"), "21");
   EXPECT_EQ(Out(info, "getDiskInfo", "ctlrType"), "scsi");
   EXPECT_EQ(Out(info, "getDiskInfo", "numLinks"), "1");
   EXPECT_EQ(Out(info, "getDiskInfo", "hostif"), "file");
   EXPECT_EQ(Out(info, "getDiskInfo", "hostif/file/mono"), "1");
   EXPECT_EQ(Out(info, "getDiskInfo", "hostif/file/flat"), "0");
   EXPECT_EQ(Out(info, "getDiskInfo", "legacy"), "0");
   std::vector<std::string> links = Elements(info + "op/getDiskInfo/out/filesInChain/#");
   // This has to be a fatal assertion, because links[0] is used right after it.
   ASSERT_EQ(links.size(), 1u);
   EXPECT_NE(Get(client_, links[0] + "file").find("d.tqdk"), std::string::npos);
   EXPECT_EQ(Out(info, "getDiskInfo", "hostif/file/spaceUsed") == "0", false);
}

TEST_F(VmhsDiskTest, FrontSectorsAreFilledAndACancelledCreateSaysSo)
{
   std::string file = Path("front.tqdk");
   // The disk has 20480 sectors, of which the first 20000 are to be filled.
   EXPECT_EQ(Outcome(Command("createDisk",
                             FileDisk(file, std::to_string(20480 * 512),
                                      {{"hostif/file/mono", "1"},
                                       {"hostif/file/preallocateSparseFrontSectors", "20000"}}))),
             "done");
   // Sector 19999 is the last one filled and 20000 the first one left alone. As 20000 is not a
   // multiple of 128, a fill rounded up to blocks of 128 sectors would run on to 20096 and show in
   // the second check.
   EXPECT_EQ(ReadSectors(file, 19999, 1), std::string(512, '\x01'));
   EXPECT_EQ(ReadSectors(file, 20000, 1), std::string(512, '\0'));

   /* Flat disks get no fill: their sectors stay zero. */
   std::string flat = Path("flat.tqdk");
   EXPECT_EQ(Outcome(Command("createDisk",
                             FileDisk(flat, "1048576",
                                      {{"hostif/file/mono", "1"},
                                       {"hostif/file/flat", "1"},
                                       {"hostif/file/preallocateSparseFrontSectors", "100"}}))),
             "done");
   EXPECT_EQ(ReadSectors(flat, 0, 1), std::string(512, '\0'));

   // The entry carries its cancel from the start, and asking for a fill gives the command work
   // during which it can notice it.
   std::string cancelled = Outcome(Command(
      "createDisk",
      FileDisk(Path("cancel.tqdk"), "1048576",
               {{"progress", "1"}, {"hostif/file/preallocateSparseFrontSectors", "100"}}),
      true));
   EXPECT_EQ(cancelled.substr(0, 10), "error -48 ") << cancelled;

   /* A progress write that meets another writer of the same nodes on every
    * attempt is lost, the cancel is not. */
   gStaleStatusWrites = 5;
   // The hook has to be in place before the command is written, and it is taken out again once the
   // outcome is known, so that it does not reach later commands.
   VMHSTest_SetBeforeStatusCommit(MakeStatusStale);
   cancelled = Outcome(Command(
      "createDisk",
      FileDisk(Path("stale.tqdk"), "1048576",
               {{"progress", "1"}, {"hostif/file/preallocateSparseFrontSectors", "100"}}),
      true));
   VMHSTest_SetBeforeStatusCommit(nullptr);
   // All five conflicts must have been used up. A remainder would mean that the command made fewer
   // status commits than the test relies on.
   EXPECT_EQ(gStaleStatusWrites, 0);
   EXPECT_EQ(cancelled.substr(0, 10), "error -48 ") << cancelled;
}

TEST_F(VmhsDiskTest, CloneRenameAndUnlinkWorkOnTheDiskAndItsFiles)
{
   std::string disk = Path("a.tqdk");
   testsupport::CreateSparseDisk(disk);
   DiskHandle h = nullptr;
   // The sector written here is the mark followed through the test: it must turn up in the clone
   // and again after the rename.
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)), 0u);
   std::string data(512, 'z');
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, 7, 1, data.data(), nullptr, nullptr)), 0u);
   DiskLib_Close(h);

   std::string space = Command("getDiskSpaceForClone", {{"file", disk}});
   EXPECT_EQ(Outcome(space), "done");
   // A missing output reads as an empty string, which atoll turns into 0, so it fails this check
   // too.
   EXPECT_GT(atoll(Out(space, "getDiskSpaceForClone", "bytesNeeded").c_str()), 0);

   EXPECT_EQ(Outcome(Command("cloneDisk", {{"file", disk}, {"newFile", Path("b.tqdk")}})),
             "done");
   EXPECT_EQ(ReadSectors(Path("b.tqdk"), 7, 1), data);
   // Cloning copies, so the source must still exist, whereas renameDisk below must leave nothing
   // under the old name.
   EXPECT_TRUE(filetest::Exists(disk));

   EXPECT_EQ(Outcome(Command("renameDisk", {{"file", Path("b.tqdk")}, {"newFile", Path("c.tqdk")}})),
             "done");
   EXPECT_FALSE(filetest::Exists(Path("b.tqdk")));
   EXPECT_EQ(ReadSectors(Path("c.tqdk"), 7, 1), data);

   EXPECT_EQ(Outcome(Command("unlinkDisk", {{"file", Path("c.tqdk")}})), "done");
   EXPECT_FALSE(filetest::Exists(Path("c.tqdk")));
   /* A disk that is already gone is deleted. */
   EXPECT_EQ(Outcome(Command("unlinkDisk", {{"file", Path("c.tqdk")}})), "done");

   // Apart from getDiskInfo, which is given a file that does not exist and fails with -1, each
   // case leaves out an input the command needs and expects -6.
   struct Case {
      const char *op;
      std::map<std::string, std::string> in;
      const char *want;
   } refusals[] = {
      {"cloneDisk", {{"file", disk}}, "error -6"},
      {"renameDisk", {{"newFile", disk}}, "error -6"},
      {"getDiskInfo", {{"file", Path("none.tqdk")}}, "error -1 "},
      {"getDiskSpaceForClone", {}, "error -6"},
      {"reparentDisk", {{"child", disk}}, "error -6"},
      {"unlinkDisk", {}, "error -6"},
   };
   for (const Case &c : refusals) {
      std::string outcome = Outcome(Command(c.op, c.in));
      EXPECT_EQ(outcome.substr(0, strlen(c.want)), c.want) << c.op << ": " << outcome;
   }
   // Unlike the commands above, this one succeeds without any input.
   EXPECT_EQ(Outcome(Command("adminAddHostDisks", {})), "done");
}

/* A device of 4096 sectors with an MBR: an NTFS partition at 63 of 2000
 * sectors, an extended entry holding nothing, a Linux partition at 2100. */
std::string MakeDevice(const std::string &path)
{
   // The image is 2 MiB of zeros, so table slots that are not filled in below read as empty.
   std::string image(4096 * 512, '\0');
   auto entry = [&](int slot, uint8_t type, uint32_t start, uint32_t count) {
      // The partition table of an MBR begins at byte 446 with 16 bytes per slot, so slot 1 starts
      // at 462. Within a slot the type is at byte 4, the first sector at byte 8 and the sector
      // count at byte 12. The numbers are copied as the host stores them, which fits the table's
      // little-endian layout on a little-endian host.
      size_t at = 446 + slot * 16;
      image[at + 4] = (char)type;
      memcpy(&image[at + 8], &start, 4);
      memcpy(&image[at + 12], &count, 4);
   };
   // The first partition covers sectors 63 to 2062 and the second 2100 to 3099, so they do not
   // overlap and both end within the 4096 sectors.
   entry(0, 0x07, 63, 2000);
   entry(1, 0x83, 2100, 1000);
   // The two signature bytes close the first sector. Without them the table is not accepted, as
   // DevicePartitionListReportsTypesAndRefusesABadTable checks.
   image[510] = '\x55';
   image[511] = '\xaa';
   filetest::WriteAll(path, image);
   return path;
}

// Makes an ordinary file pass for a block device. The path is stored first because both the hook
// and the tests read it from gDevice.
void HookDevice(const std::string &path)
{
   gDevice = path;
   // Just this one path counts as a device, so another path, such as "a-file" below, is still
   // turned down.
   HostBlk_SetIsBlockDeviceHook([](const char *p) { return gDevice == p; });
   HostBlk_SetIoctlHook([](ObjLibHandle, uint32_t request, void *argument) -> ObjLibError {
      // The size is answered in bytes and equals the length of the image from MakeDevice: 4096 *
      // 512 = 2097152.
      if (request == HOSTBLK_BLKGETSIZE64) {
         *static_cast<uint64_t *>(argument) = 4096 * 512;
         return OBJLIB_SUCCESS;
      }
      // Every other request fails with an errno-class error, so the code under test has to get by
      // with the size alone.
      return OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, 25);
   });
}

TEST_F(VmhsDiskTest, GetDiskPartitionsListsTheDevicesDataPartitions)
{
   HookDevice(MakeDevice(Path("sdz")));
   std::string entry = Command("getDiskPartitions", {{"hostdev", gDevice}});
   ASSERT_EQ(Outcome(entry), "done");
   std::vector<std::string> parts = Elements(entry + "op/getDiskPartitions/out/partition/#");
   // The two unused slots of the table must not appear as partitions.
   ASSERT_EQ(parts.size(), 2u);
   EXPECT_EQ(Get(client_, parts[0] + "start"), "63");
   // The start is given in sectors but the size in bytes: 2000 sectors are 1024000 bytes.
   EXPECT_EQ(Get(client_, parts[0] + "size"), std::to_string(2000 * 512));
   EXPECT_EQ(Get(client_, parts[0] + "accessible"), "0");
   EXPECT_EQ(Get(client_, parts[1] + "start"), "2100");
   EXPECT_EQ(Get(client_, parts[1] + "size"), std::to_string(1000 * 512));

   // This path is not the hooked device, and the whole message is compared because it tells the
   // user what was wrong with the choice.
   std::string plain = Outcome(Command("getDiskPartitions", {{"hostdev", Path("a-file")}}));
   EXPECT_EQ(plain, "error -1 The specified device is not a valid physical disk device");
   EXPECT_EQ(Outcome(Command("getDiskPartitions", {})).substr(0, 8), "error -6");
}

TEST_F(VmhsDiskTest, DevicePartitionListReportsTypesAndRefusesABadTable)
{
   HookDevice(MakeDevice(Path("sdz")));
   DiskLibDevicePartitions *list = nullptr;
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_GetDevicePartitions(gDevice.c_str(), &list)), 0u);
   ASSERT_EQ(list->count, 2u);
   // At this level both start and size are in sectors, while the command's output above gives the
   // size in bytes.
   EXPECT_EQ(list->entries[0].start, 63u);
   EXPECT_EQ(list->entries[0].size, 2000u);
   // What matters is that the two partition types get different names; the wording is left open.
   EXPECT_STRNE(list->entries[0].typeName, list->entries[1].typeName);
   DiskLib_FreeDevicePartitions(list);

   /* No boot signature: no table. */
   filetest::WriteAll(gDevice, std::string(4096 * 512, '\0'));
   // The list still holds the pointer freed above, so the null check below shows that a failing
   // call clears it. The zeroed image lies at the same path, which the hooks still accept as a
   // device.
   DiskLibError err = DiskLib_GetDevicePartitions(gDevice.c_str(), &list);
   EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_INVALIDPARTITIONTABLE);
   EXPECT_EQ(list, nullptr);
}

TEST_F(VmhsDiskTest, APartitionedDeviceDiskChecksTheGivenPartitions)
{
   HookDevice(MakeDevice(Path("sdz")));
   // Builds a create record for one partition of the device, with just its size left to the
   // caller. The start, 63, is the one in the device's table.
   auto record = [&](const std::string &size) {
      return std::map<std::string, std::string>{
         {"hostif", "device"},
         {"file", Path("raw.tqdk")},
         {"adapterType", "lsilogic"},
         {"hostif/device/hostdev", gDevice},
         {"hostif/device/accessType", "partition"},
         {"hostif/device/accessType/partition/#0/start", "63"},
         {"hostif/device/accessType/partition/#0/size", size},
         {"hostif/device/accessType/partition/#0/type", "NTFS"},
         {"hostif/device/accessType/partition/#0/accessible", "1"},
      };
   };
   /* A partition that does not match the device's table is refused. */
   std::string wrong = Outcome(Command("createDisk", record("512")));
   EXPECT_EQ(wrong.substr(0, 9), "error -6 ") << wrong;
   EXPECT_FALSE(filetest::Exists(Path("raw.tqdk")));

   /* The whole device as one disk. */
   std::map<std::string, std::string> whole = {{"hostif", "device"},
                                               {"file", Path("whole.tqdk")},
                                               {"adapterType", "lsilogic"},
                                               {"hostif/device/hostdev", gDevice},
                                               {"hostif/device/accessType", "wholeDisk"}};
   EXPECT_EQ(Outcome(Command("createDisk", whole)), "done");
   std::string desc = filetest::ReadAll(Path("whole.tqdk"));
   EXPECT_NE(desc.find("createType=\"fullDevice\""), std::string::npos) << desc;
   // The same record becomes a legacy disk, which is refused for a device. It gets a new file name
   // so that the disk just made at the old one cannot be the cause of the error.
   whole["legacy"] = "1";
   whole["file"] = Path("legacy.tqdk");
   EXPECT_EQ(Outcome(Command("createDisk", whole)).substr(0, 9), "error -3 ");
}

}  // namespace

namespace {

TEST_F(VmhsDiskTest, ANewDiskOfAnEncryptedVmIsEncryptedUnderItsKey)
{
   /* The VM's picture as its configuration mapping publishes it. */
   const std::string vm = "/vm/#00000000000000aa/";
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), CRYPTO_ERROR_SUCCESS);
   CryptoKey *key = nullptr;
   // A fresh key is generated for each run and exported as text, the form in which the VM's state
   // holds it.
   ASSERT_EQ(CryptoKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
   char *text = nullptr;
   size_t length = 0;
   ASSERT_EQ(CryptoKey_Export(key, nullptr, &text, &length), CRYPTO_ERROR_SUCCESS);
   CryptoKey_Free(key);
   ASSERT_EQ(Vmdb_Set(client_, (vm + "cfgPath").c_str(), Path("e.tqx").c_str()), 0);
   ASSERT_EQ(Vmdb_Set(client_, (vm + "tqx/cfgState/val/dataFileKey").c_str(), text), 0);
   Crypto_FreeSecret(text, length);
   ASSERT_EQ(Vmdb_Set(client_, (vm + "tqx/cfgState/val/cryptoState").c_str(), "encrypted"), 0);

   std::string file = Path("e.tqdk");
   // The record itself says nothing of encryption. The vmPath input alone leads createDisk to the
   // VM's state and the key in it.
   std::map<std::string, std::string> in =
      FileDisk(file, "1048576", {{"hostif/file/mono", "1"}, {"vmPath", vm}});
   ASSERT_EQ(Outcome(Command("createDisk", in)), "done");
   std::string desc = filetest::ReadAll(file);
   // CreateDiskMakesEachFileTypeAndRefusesWhatCannotBeMade finds this stamp as plain text in an
   // unencrypted disk. Here it must not be readable, while getDiskInfo with the VM's path still
   // reports version 21, so the stamp is there but encrypted.
   EXPECT_EQ(desc.find("ddb.virtualHWVersion"), std::string::npos) << "descriptor in the clear";

   std::string info = Command("getDiskInfo", {{"file", file}, {"vmPath", vm}});
   ASSERT_EQ(Outcome(info), "done");
   EXPECT_EQ(Out(info, "getDiskInfo", "encryptedData"), "1");
   EXPECT_EQ(Out(info, "getDiskInfo", "hwVersion"), "21");
   /* Without the VM's keys the disk cannot be read. */
   std::string locked = Outcome(Command("getDiskInfo", {{"file", file}}));
   EXPECT_EQ(locked, "error -1 Failed to get information about the disk.\n"
                     "This disk may be used by an encrypted virtual machine.");
}

}  // namespace

namespace {

TEST_F(VmhsDiskTest, GetDiskInfoFindsAVmsDiskInItsSearchPath)
{
   const std::string vm = "/vm/#00000000000000bb/";
   mkdir(Path("b").c_str(), 0755);
   mkdir(Path("b/disks").c_str(), 0755);
   testsupport::CreateSparseDisk(Path("b/disks/s.tqdk"));
   ASSERT_EQ(Vmdb_Set(client_, (vm + "cfgPath").c_str(), Path("b/b.tqx").c_str()), 0);
   // The entries are separated by semicolons and are relative to the directory of the VM's
   // configuration, b. The first one does not exist, so the search has to go on past b/none to
   // find b/disks/s.tqdk.
   ASSERT_EQ(Vmdb_Set(client_, (vm + "tqx/cfgState/val/opt/fileSearchPath").c_str(),
                      "none;disks"),
             0);
   std::string info = Command("getDiskInfo", {{"file", "s.tqdk"}, {"vmPath", vm}});
   ASSERT_EQ(Outcome(info), "done");
   std::vector<std::string> links = Elements(info + "op/getDiskInfo/out/filesInChain/#");
   ASSERT_EQ(links.size(), 1u);
   EXPECT_NE(Get(client_, links[0] + "file").find("s.tqdk"), std::string::npos);
   // The disk comes from the test helper and not from createDisk, so it carries the helper's
   // version, 14, and not the newest one.
   EXPECT_EQ(Out(info, "getDiskInfo", "hwVersion"), "14");
   /* No "toolsVersion" key reads as 0. */
   EXPECT_EQ(Out(info, "getDiskInfo", "toolsVersion"), "0");

   /* Outside the search path the name stays as it was given. */
   std::string missing = Outcome(Command("getDiskInfo", {{"file", "t.tqdk"}, {"vmPath", vm}}));
   // No directory of the search path holds t.tqdk, so the command must fail and not fall back to
   // another disk.
   EXPECT_EQ(missing.substr(0, 9), "error -1 ") << missing;
}

}  // namespace

namespace {

using vmhstest::Get;

// This builds on HostTest and not on StartedHostTest, because the host configuration has to be
// written before the test calls Start itself.
class VmhsSettingsTest : public vmhstest::HostTest {
protected:
   void TearDown() override
   {
      Stop();
      HostTest::TearDown();
   }
};

TEST_F(VmhsSettingsTest, ASettingsRequestIsWrittenToTheHostConfiguration)
{
   HostConfig("libdir = \"/nowhere\"\n");
   ASSERT_EQ(Start(), 0);
   std::string base = Root() + "settingsState/";
   ASSERT_EQ(Vmdb_SetCurrentPath(client_, base.c_str()), 0);
   // The transaction makes the request's values and its announcement under "new" visible together,
   // so the host does not pick up a half-written request.
   ASSERT_EQ(Vmdb_BeginTransaction(client_), 0);
   char req[VMDB_PATH_SIZE];
   // The new element's path comes back relative to the current path, so the base is put in front
   // of it for the absolute look-ups below.
   ASSERT_EQ(Vmdb_NewArrayIndex(client_, "req/#", req), 0);
   std::string request = base + req;
   /* A request names the generation of the image it was made from. */
   std::string generation = Get(client_, base + "val/generationNo");
   ASSERT_EQ(Vmdb_Set(client_, (request + "val/generationNo").c_str(), generation.c_str()), 0);
   ASSERT_EQ(Vmdb_Set(client_, (request + "val/minVmMemPct").c_str(), "60"), 0);
   // The key "new" is relative to the current path, settingsState/, and its value is the path of
   // the request, which tells the host where to look.
   ASSERT_EQ(Vmdb_Set(client_, "new", request.c_str()), 0);
   ASSERT_EQ(Vmdb_EndTransaction(client_, true), 0);
   std::string status;
   // Either final status ends the wait, so a refused request fails at once with its error text and
   // not at the deadline. The status is kept outside the lambda for the messages.
   EXPECT_TRUE(vmhstest::WaitFor([&] {
      status = Get(client_, request + "status");
      return status == "done" || status == "error";
   })) << status;
   EXPECT_EQ(status, "done") << Get(client_, request + "status/error/id") << " "
                             << Get(client_, request + "status/error/text");
   // The new setting must be added under its configuration name, and the libdir line that was
   // there before must survive the rewrite.
   std::string config = filetest::ReadAll(Path("root/etc/norvane/config"));
   EXPECT_NE(config.find("preftqx.minVmMemPct = \"60\""), std::string::npos) << config;
   EXPECT_NE(config.find("libdir = \"/nowhere\""), std::string::npos) << config;
   // The published image has to follow the file, so a client that reads it sees the value now in
   // force.
   EXPECT_EQ(Get(client_, base + "val/minVmMemPct"), "60");
}

}  // namespace
