/*
 * VM-level offline operations: creating a configuration, explicit reload
 * and write, cached disk paths and the VM-process executable.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "guestOS/guestOS.h"
#include "system/hostPath.h"
#include "snapshot/ops/snapshotDeleteVM.h"
#include "zestroOffline/tests/offlineTestUtil.h"

namespace {

using offlinetest::Completion;
using zestrotest::ReadAll;
using zestrotest::WriteAll;

using Entries = std::vector<std::pair<std::string, std::string>>;

/* Every entry of a configuration file, in file order. */
Entries EntriesOf(const std::string &path)
{
   Dictionary *dict = Dictionary_Create();
   // A fatal assertion needs a function returning void, so a failed load is only recorded here and
   // the caller's comparison still runs on whatever was read.
   EXPECT_TRUE(Dictionary_Load(dict, path.c_str(), nullptr)) << path;
   Entries entries;
   // The callback is a plain function pointer and cannot capture, so the vector travels through
   // the data argument. A null value is stored as an empty string.
   Dictionary_Iterate(
      dict,
      [](const char *name, const char *value, bool, int, void *data) {
         static_cast<Entries *>(data)->emplace_back(name, value != nullptr ? value : "");
      },
      &entries, false);
   Dictionary_Free(dict);
   return entries;
}

// Gives 13 entries: one for bridge 0, then three for each of bridges 4 to 7. The order matters,
// because the tests compare whole vectors and not sets of keys.
Entries Bridges()
{
   Entries e = {{"pciBridge0.present", "TRUE"}};
   for (const char *n : {"4", "5", "6", "7"}) {
      std::string b = std::string("pciBridge") + n;
      e.push_back({b + ".present", "TRUE"});
      e.push_back({b + ".virtualDev", "pcieRootPort"});
      e.push_back({b + ".functions", "8"});
   }
   return e;
}

// The left side is taken by value, so a chain of additions extends a copy and the shared constants
// below stay unchanged.
Entries operator+(Entries a, const Entries &b)
{
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

// One set of arguments for creating a VM and the exact file it must produce. The name becomes part
// of the test's name, so it has to be unique and made of letters, digits or underscores.
struct CreateRow {
   const char *name;
   const char *hostBridge;
   int32_t configVersion;
   int32_t hwVersion;
   const char *guestKey;
   Entries expected;
};

class OfflineCreateTest : public offlinetest::OfflineTest,
                          public ::testing::WithParamInterface<CreateRow> {};

TEST_P(OfflineCreateTest, WritesTheNewConfiguration)
{
   const CreateRow &row = GetParam();
   // Neither "new" nor "new/dir" exists yet, so the call has to create the missing directories
   // itself.
   std::string path = Path("new/dir/vm.tqx");
   Completion done;
   ASSERT_TRUE(ZestroOffline_CreateVM(Completion::Callback, &done, path.c_str(), row.hostBridge,
                                      row.configVersion, row.hwVersion, row.guestKey, false))
      << done.text;
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(EntriesOf(path), row.expected);
   struct stat st = {};
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   // The owner's execute bit must be set on the new configuration file.
   EXPECT_TRUE(st.st_mode & S_IXUSR);
}

const Entries kVersions8And21 = {{"config.version", "8"}, {"virtualHW.version", "21"}};
const Entries kNvram = {{"nvram", "vm.nvram"}};
// Hardware version 6 gets only the first of these two keys, which is why its row spells that entry
// out.
const Entries kDisplay = {{"svga.present", "TRUE"}, {"mks.enable3d", "TRUE"}};

// The rows sit on either side of the version limits. Zero versions become 8 and 21. ACPI host
// bridges at version 19 leave out the PCI bridges, while the same request at 18 still gets them.
// Version 7 loses hpet0; version 6 also loses the bridges, kestil0 and 3D. Configuration version 7
// writes no nvram key. An empty guest key acts like null and adds no guestOS entry, whereas an
// unknown one is stored as "other".
INSTANTIATE_TEST_SUITE_P(
   Versions, OfflineCreateTest,
   ::testing::Values(
      CreateRow{"Defaults", nullptr, 0, 0, nullptr,
                kVersions8And21 + kNvram + kDisplay + Bridges() +
                   Entries{{"kestil0.present", "TRUE"}, {"hpet0.present", "TRUE"}}},
      CreateRow{"AcpiHostBridges", "acpiHostBridges", 8, 19, "",
                Entries{{"config.version", "8"}, {"virtualHW.version", "19"}} + kNvram +
                   kDisplay + Entries{{"kestil0.present", "TRUE"}, {"hpet0.present", "TRUE"}}},
      CreateRow{"AcpiBelow19", "acpiHostBridges", 8, 18, nullptr,
                Entries{{"config.version", "8"}, {"virtualHW.version", "18"}} + kNvram +
                   kDisplay + Bridges() +
                   Entries{{"kestil0.present", "TRUE"}, {"hpet0.present", "TRUE"}}},
      CreateRow{"Hw7", nullptr, 8, 7, nullptr,
                Entries{{"config.version", "8"}, {"virtualHW.version", "7"}} + kNvram +
                   kDisplay + Bridges() + Entries{{"kestil0.present", "TRUE"}}},
      CreateRow{"Hw6", nullptr, 8, 6, nullptr,
                Entries{{"config.version", "8"}, {"virtualHW.version", "6"}} + kNvram +
                   Entries{{"svga.present", "TRUE"}}},
      CreateRow{"Config7Hw5", nullptr, 7, 5, nullptr,
                Entries{{"config.version", "7"}, {"virtualHW.version", "5"}}},
      CreateRow{"UnknownGuest", nullptr, 8, 5, "nosuchguest-64",
                Entries{{"config.version", "8"}, {"virtualHW.version", "5"},
                        {"guestOS", "other"}} +
                   kNvram}),
   [](const ::testing::TestParamInfo<CreateRow> &info) { return info.param.name; });

class OfflineVMTest : public offlinetest::OfflineTest {};

TEST_F(OfflineVMTest, CreatesAKnownGuestForTheMockup)
{
   GuestOSProperties props;
   // The expected processor and memory values are taken from the guest table, so the test follows
   // changes to the defaults of that guest.
   ASSERT_TRUE(GuestOS_GetProperties(0, "ubuntu-64", 1024, &props));
   std::string path = Path("guest.cfg");
   ASSERT_TRUE(ZestroOffline_CreateVM(nullptr, nullptr, path.c_str(), nullptr, 8, 5,
                                      "ubuntu-64", true));
   // The final true argument adds the mockup power state, placed before the nvram key. The NVRAM
   // name takes the configuration's base name, so guest.cfg gives guest.nvram.
   Entries expected = {{"config.version", "8"},
                       {"virtualHW.version", "5"},
                       {"guestOS", "ubuntu-64"},
                       {"numvcpus", std::to_string(props.numVcpus)},
                       {"memsize", std::to_string(props.recommendedMemoryMB)},
                       {"memory.maxsize", std::to_string(props.maxMemoryMB)},
                       {"zestro.mockup.powerState", "0"},
                       {"nvram", "guest.nvram"}};
   EXPECT_EQ(EntriesOf(path), expected);

   /* The new file is one the handle loads. */
   ASSERT_TRUE(Open(path));
   EXPECT_FALSE(handle_->readOnly);
}

TEST_F(OfflineVMTest, CreateNeverOverwrites)
{
   std::string path = Fixture("vm.tqx");
   std::string before = ReadAll(path);
   Completion done;
   // Null and zero arguments succeed for a new path, as the "Defaults" row shows, so it is the
   // existing file that causes the refusal.
   EXPECT_FALSE(ZestroOffline_CreateVM(Completion::Callback, &done, path.c_str(), nullptr, 0, 0,
                                       nullptr, false));
   EXPECT_EQ(done.ids, (std::vector<std::string>{"msg.fileio.exists"}));
   EXPECT_EQ(ReadAll(path), before);
}

TEST_F(OfflineVMTest, ExplicitReloadTellsTheListenerEvenWhenItFails)
{
   std::string path = Fixture("vm.tqx");
   ASSERT_TRUE(Open(path));
   int changes = 0;
   ZestroOffline_SetChangeListener(
      handle_, [](void *data, const ZestroResult *) { ++*static_cast<int *>(data); }, &changes);
   // Set by hand so that the reload can be seen to clear it; what was known about the tools may
   // not match the file just read.
   handle_->toolsVersionKnown = true;
   EXPECT_TRUE(ZestroOffline_ReloadTqx(handle_, nullptr, nullptr));
   EXPECT_EQ(changes, 1);
   EXPECT_FALSE(handle_->toolsVersionKnown);

   // With the file gone the reload has nothing to read. The listener is still told, so the count
   // goes from 1 to 2 although the call fails.
   ASSERT_EQ(unlink(path.c_str()), 0);
   Completion done;
   EXPECT_FALSE(ZestroOffline_ReloadTqx(handle_, Completion::Callback, &done));
   EXPECT_EQ(changes, 2);
   EXPECT_EQ(done.status, ZESTRO_STATUS_ERROR);
   EXPECT_FALSE(ZestroOffline_ReloadTqx(nullptr, Completion::Callback, &done));
   // The count is still 1 from the call before: with a null handle the reload returns false
   // without running the completion.
   EXPECT_EQ(done.calls, 1);
}

/* A VM of its own directory, its configuration locked by the handle as a
 * changing command holds it. */
TEST_F(OfflineVMTest, DeleteVMTakesTheVmAndItsDirectory)
{
   // The VM gets a subdirectory of its own, because a successful delete removes the directory too
   // and the test's private directory has to outlive it.
   ASSERT_EQ(mkdir(Path("vm").c_str(), 0700), 0);
   std::string path = Path("vm/vm.tqx");
   WriteAll(path, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\n"
                  "nvram = \"vm.nvram\"\n");
   WriteAll(Path("vm/vm.nvram"), "nvram");
   WriteAll(Path("vm/norvane.log"), "log");
   // The second argument makes the handle lock the file while loading it.
   ASSERT_TRUE(Open(path, true)) << init_.text;
   Completion done;
   EXPECT_TRUE(ZestroOffline_DeleteVM(handle_, Completion::Callback, &done, nullptr)) << done.text;
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.status, ZESTRO_STATUS_DONE);
   // The handle outlives its VM and is marked read-only, so later changes are refused; teardown
   // still has to release it.
   EXPECT_TRUE(handle_->readOnly);
   struct stat st;
   EXPECT_NE(stat(Path("vm").c_str(), &st), 0);
}

/* A VM of configuration version 7: the undoable disk's redo log and the
 * disk, the files such a VM leaves, the configuration and its directory;
 * a disk that cannot be deleted keeps every file. */
TEST_F(OfflineVMTest, DeleteVMOfALegacyVMTakesItsRedoLogs)
{
   ASSERT_TRUE(DiskLib_Init());
   ASSERT_EQ(mkdir(Path("vm").c_str(), 0700), 0);
   DiskLibCreateParam p;
   // Fields not set below must read as zero, since the structure starts out with indeterminate
   // contents.
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.fileName = strdup(Path("vm/d0.tqdk").c_str());
   p.u.sparse.capacity = 2048;
   p.u.sparse.grainSize = 128;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("vm/d0.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   // The structure is used a second time, so it is zeroed again before the library fills it from
   // the open parent disk.
   memset(&p, 0, sizeof p);
   ASSERT_EQ(DiskLib_CreateCreateParam(h, Path("vm/d0.tqdk.REDO_1").c_str(), &p), 0u);
   // The child of d0 serves as the redo log. Its file name must match the "ide0:1.redo" value in
   // the second configuration below.
   ASSERT_EQ(DiskLib_CreateChild(h, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   DiskLib_Close(h);
   std::string path = Path("vm/vm.tqx");
   const std::string head = ".encoding = \"UTF-8\"\nconfig.version = \"7\"\n"
                            "virtualHW.version = \"4\"\nnvram = \"vm.nvram\"\n";
   // A disk that cannot be deleted.
   WriteAll(path, head + "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"d1.tqdk\"\n");
   // The file starts like a disk descriptor but has no usable content, which makes deleting this
   // disk fail.
   WriteAll(Path("vm/d1.tqdk"), "# Disk DescriptorFile\nbroken\n");
   // Files such a VM leaves beside its configuration. Each one holds its own name as content, so
   // none is empty and a lost or altered file shows up in the comparison.
   for (const char *f : {"vm.nvram", "vm.nvram.sav", "vm.tqx.sav", "vm.tqsn", "vm.png",
                         "norvane.log", "norvane-2.log", "core"}) {
      WriteAll(Path(std::string("vm/") + f), f);
   }
   // Taken before the handle is opened, so this listing does not include the handle's lock.
   auto before = testsupport::FilesBelow(Path("vm"));
   ASSERT_TRUE(Open(path, true)) << init_.text;
   Completion done;
   EXPECT_FALSE(ZestroOffline_DeleteVM(handle_, Completion::Callback, &done, nullptr));
   // Only the last message is compared, the general one that closes the list; those before it tell
   // what went wrong with the disk.
   EXPECT_EQ(done.ids.back(), "msg.zestro.offline.deleteVM") << done.text;
   // The handle still holds its lock at this point, so the lock's name is passed here to keep it
   // out of the comparison with the earlier listing.
   auto after = testsupport::FilesBelow(Path("vm"), "vm.tqx.lck");
   for (const auto &[name, bytes] : before) {
      // Looking up a missing name yields empty bytes, which differ from the non-empty original.
      // The comparison of names after the loop then catches files that were added.
      EXPECT_TRUE(after[name] == bytes) << name;
   }
   EXPECT_EQ(testsupport::NamesOf(after), testsupport::NamesOf(before));
   // Released here and not left to Open, because the configuration is rewritten first and must no
   // longer be locked. Clearing the pointer keeps Open from releasing the same handle twice.
   ZestroOffline_Release(handle_);
   handle_ = nullptr;

   // The same VM now refers to the good disk and its redo log instead of the broken disk, so the
   // delete can go through.
   WriteAll(path, head + "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"d0.tqdk\"\n"
                         "ide0:1.mode = \"undoable\"\nide0:1.redo = \"d0.tqdk.REDO_1\"\n");
   ASSERT_TRUE(Open(path, true)) << init_.text;
   EXPECT_TRUE(ZestroOffline_DeleteVM(handle_, Completion::Callback, &done, nullptr)) << done.text;
   // The broken disk is no longer named by the configuration, so it is left alone, and because of
   // it the directory stays as well. The listing ends each name with a space.
   EXPECT_EQ(testsupport::NamesOf(testsupport::FilesBelow(Path("vm"))), "./d1.tqdk ");
   unlink(Path("vm/d1.tqdk").c_str());
   DiskLib_Exit();
}

TEST_F(OfflineVMTest, ARefusedDeleteVMKeepsTheFilesAndTheLock)
{
   std::string path = Path("vm.tqx");
   std::string text = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                      "virtualHW.version = \"19\"\ntemplateVM = \"TRUE\"\n";
   WriteAll(path, text);
   ASSERT_TRUE(Open(path, true)) << init_.text;
   Completion done;
   // A list that is present but holds no disks, unlike the null passed in the other delete tests.
   SnapshotDiskList none = {nullptr, 0};
   EXPECT_FALSE(ZestroOffline_DeleteVM(handle_, Completion::Callback, &done, &none));
   EXPECT_EQ(done.calls, 1);
   // The specific reason comes first and the general failure second; callers that look at the last
   // message see the general one.
   EXPECT_EQ(done.ids, (std::vector<std::string>{"msg.zestro.offline.deleteVM.err",
                                                 "msg.zestro.offline.deleteVM"}))
      << done.text;
   EXPECT_EQ(ReadAll(path), text);
   // A refused delete leaves the lock with the handle, so the caller still owns the VM and has to
   // release it as usual.
   EXPECT_NE(handle_->fileLock, nullptr);
   EXPECT_FALSE(ZestroOffline_DeleteVM(nullptr, Completion::Callback, &done, nullptr));
   // Unlike the reload, a delete with a null handle does run the completion, taking the count from
   // 1 to 2. The messages of the earlier call are replaced, not added to.
   EXPECT_EQ(done.calls, 2);
   EXPECT_EQ(done.ids, std::vector<std::string>{"msg.zestro.method.client.null"});
}

TEST_F(OfflineVMTest, CachesExternalDiskPathsByKind)
{
   ASSERT_TRUE(Open(Fixture("vm.tqx")));
   std::string a = "/vms/a.tqdk";
   const char *paths[] = {a.c_str(), "/vms/b.tqdk"};
   ZestroOffline_CacheExtDiskPaths(handle_, paths, 2, true);
   // The last argument picks the slot: true fills index 0 and false index 1. A count of 1 takes
   // just the first path of the same array.
   ZestroOffline_CacheExtDiskPaths(handle_, paths, 1, false);
   // Changing the caller's string after the call shows that the cache holds its own copies.
   a = "changed";
   ASSERT_EQ(handle_->extDiskPaths[0].count, 2u);
   EXPECT_STREQ(handle_->extDiskPaths[0].paths[0], "/vms/a.tqdk");
   EXPECT_EQ(handle_->extDiskPaths[1].count, 1u);
   // A call with no paths empties the slot; new lists replace the old ones and are not appended.
   ZestroOffline_CacheExtDiskPaths(handle_, nullptr, 0, true);
   EXPECT_EQ(handle_->extDiskPaths[0].count, 0u);
}

// Redirects host paths into the private directory, so the search for the executable does not
// depend on what the machine has installed. The binary directory is created empty and a test adds
// the executables it needs.
class OfflineTqxBinaryTest : public offlinetest::OfflineTest {
protected:
   void SetUp() override
   {
      OfflineTest::SetUp();
      HostPath_SetRoot(dir_.c_str());
      bin_ = dir_ + "/usr/lib/norvane/bin";
      ASSERT_TRUE(File_CreateDirectoryHierarchy(bin_.c_str(), nullptr));
   }
   void TearDown() override
   {
      // The root is set without a handle and so is shared by the whole process; left in place, it
      // would point later tests at a directory that is gone.
      HostPath_SetRoot(nullptr);
      OfflineTest::TearDown();
   }
   std::string bin_;
};

TEST_F(OfflineTqxBinaryTest, FallsBackToTheReleaseBuild)
{
   WriteAll(bin_ + "/norvane-tqx", "#!/bin/sh\n");
   std::string path = Fixture("vm.tqx");
   // The configuration asks for the "stats" build while only the release executable exists.
   WriteAll(path, ReadAll(path) + "tqx.buildType = \"stats\"\n");
   ASSERT_TRUE(Open(path));

   ZestroResult result;
   Zestro_InitResult(&result);
   int32_t type = -1;
   char *found = nullptr;
   ASSERT_TRUE(ZestroOfflineFindTqxBinary(handle_, &type, &found, &result));
   // The type reported is still the one asked for; only the path falls back to the release
   // executable.
   EXPECT_EQ(type, ZESTRO_OFFLINE_TQX_STATS);
   EXPECT_EQ(std::string(found), bin_ + "/norvane-tqx");
   free(found);

   // A null handle has no configuration to ask and means the release build. The path output may be
   // null when only the type is wanted.
   ASSERT_TRUE(ZestroOfflineFindTqxBinary(nullptr, &type, nullptr, &result));
   EXPECT_EQ(type, ZESTRO_OFFLINE_TQX_RELEASE);
   EXPECT_EQ(result.m_status, ZESTRO_STATUS_DONE);
   Zestro_ClearResult(&result);
}

TEST_F(OfflineTqxBinaryTest, MissingExecutableAndTheConfiguredLibraryDirectory)
{
   ZestroResult result;
   Zestro_InitResult(&result);
   // Both outputs may be null; the result still receives the message with the full path that was
   // tried.
   EXPECT_FALSE(ZestroOfflineFindTqxBinary(nullptr, nullptr, nullptr, &result));
   EXPECT_EQ(std::string(result.errMsg),
             "Unable to find the TQX binary '" + bin_ + "/norvane-tqx'.\n");
   Zestro_ClearResult(&result);

   ASSERT_TRUE(File_CreateDirectoryHierarchy((dir_ + "/etc/norvane").c_str(), nullptr));
   WriteAll(dir_ + "/etc/norvane/config", "libdir = \"/opt/nv\"\n");
   // The configured library directory is used as written, without the redirected root. This call
   // only builds the name: no such executable was created, yet the debug name comes back without
   // fallback. The caller frees it.
   char *path = ZestroOfflineTqxBinaryPath(ZESTRO_OFFLINE_TQX_DEBUG);
   EXPECT_STREQ(path, "/opt/nv/bin/norvane-tqx-debug");
   free(path);
}

}  // namespace
