// Starting an instance, its host setup values, and the table of managed VMs.
#include <fcntl.h>
#include <regex>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "file/fileLock.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "dictionaryCrypto/tests/encryptedVm.h"
#include "uuid/uuid.h"
#include "vmdbcnx/tests/cnxTestUtil.h"
#include "vmdbcnx/vmdbcnx.h"
#include "vmdbschema/vmdbSchema.h"
#include "vmdbschema/vmhsSchema.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhsTestUtil.h"
#include "zestroOffline/zestroOffline.h"

namespace {

using vmhstest::Get;
using vmhstest::Has;
using vmhstest::WaitFor;

// The fixture adds nothing to HostTest and starts no instance, so each test writes its
// configuration first and then calls Start itself.
class VmhsStartTest : public vmhstest::HostTest {};

TEST_F(VmhsStartTest, PublishesTheHostSetup)
{
   // The host id has to be in the user's file before Start, because the uuid node is filled from
   // it during the start.
   UserConfig("hostId = \"host-one\"\n");
   vmhstest::LogLines log;
   ASSERT_EQ(Start(), 0);
   std::string home = home_ + "/.norvane";
   // The mask drops the file type bits and keeps the permission bits, so a directory made with
   // extra or missing rights fails the comparison with 0755.
   EXPECT_EQ(filetest::ModeOf(home) & 07777, 0755u);
   EXPECT_EQ(Get(client_, Root() + "uuid"), "host-one");
   EXPECT_EQ(Get(client_, Root() + "setup/tqxFilePath/release"), "/opt/norvane/bin/norvane-tqx");
   EXPECT_EQ(Get(client_, Root() + "setup/tqxFilePath/debug"),
             "/opt/norvane/bin/norvane-tqx-debug");
   EXPECT_EQ(Get(client_, Root() + "setup/tqxFilePath/stats"),
             "/opt/norvane/bin/norvane-tqx-stats");
   EXPECT_TRUE(log.Contains("tqxFilePath=\"/opt/norvane/bin/norvane-tqx\""));
   EXPECT_TRUE(log.Contains("tqxFilePathDebug=\"/opt/norvane/bin/norvane-tqx-debug\""));
   EXPECT_TRUE(log.Contains("tqxFilePathStats=\"/opt/norvane/bin/norvane-tqx-stats\""));
   EXPECT_EQ(Get(client_, Root() + "setup/product/type"), "halbren");
   struct Cap {
      const char *name;
      const char *value;
   } caps[] = {{"editSettings", "1"}, {"newVM", "1"},         {"snapshot", "1"},
               {"defaultCDROMRaw", "1"}, {"deleteVM", "1"},    {"registerVM", "0"},
               {"unregisterVM", "0"}};
   // Values come back from the database as text, so a capability that is on reads "1" and one that
   // is off reads "0". The name is added to the message because the loop gives all failures the
   // same line.
   for (const Cap &c : caps) {
      EXPECT_EQ(Get(client_, Root() + "remoteCaps/" + c.name), c.value) << c.name;
   }
   // Either of these two capabilities is enough; the test does not fix which of them the host
   // offers.
   EXPECT_TRUE(Get(client_, Root() + "remoteCaps/sharedFolders") == "1" ||
               Get(client_, Root() + "remoteCaps/remoteCDROM") == "1");
   EXPECT_TRUE(Has(client_, Root() + "settingsState/val/generationNo"));
   // It starts out false so that a call that returned 0 without writing the value would still fail
   // the check below.
   bool enabled = false;
   EXPECT_EQ(Vmdb_GetBool(client_, "/db/info/cmdEnabled", &enabled), 0);
   EXPECT_TRUE(enabled);
}

TEST_F(VmhsStartTest, HostIdDefaultsToTheHostUuid)
{
   // No hostId is configured in this test, so the published uuid has to come from the host itself.
   ASSERT_EQ(Start(), 0);
   char *uuid = UUID_GetHostUUID();
   // The look-up may give null, in which case the node is expected to read as an empty string. The
   // string belongs to the caller, hence the free below.
   EXPECT_EQ(Get(client_, Root() + "uuid"), uuid != nullptr ? uuid : "");
   free(uuid);
}

/* What a start publishes and logs: every value of the host's tree with its
 * path (but the configuration limits, which no look-up reaches, and what
 * moves between two starts: the host's free memory, and the processor
 * identification, which names the processor the thread ran on), and the
 * texts of the lines logged (each past its time stamp). */
class VmhsPreparedStartTest : public VmhsStartTest {
protected:
   // Each call begins from a new database and leaves its instance running, which the Stop of the
   // next call ends. The context is freed before the database it was opened on. The result holds
   // the log lines first, in the order logged, and then one "path=value" line for each node kept
   // by the walk.
   std::string StartAndDump()
   {
      Stop();
      Vmdb_FreeCtx(client_);
      VmdbDb_Release(db_);
      EXPECT_EQ(VmdbDb_Alloc(&db_), 0);
      EXPECT_EQ(Vmdb_AllocCtx(db_, &client_), 0);
      // The search for the host's UUID is reset so that each start goes through it again; the test
      // expects the search's log line in every dump it examines.
      UUIDHostSearchReset();
      std::string out;
      {
         // The inner scope ends the capture before the tree is walked, so the dump holds only the
         // lines logged up to the end of the start.
         vmhstest::LogLines log;
         EXPECT_EQ(Start(), 0);
         for (const logtest::Line &l : log.capture.Lines()) {
            // Everything up to the first space is the time stamp, which differs from start to
            // start. A line "T UUID could not be located." becomes "log UUID could not be
            // located."; a line without a space is kept whole.
            size_t at = l.text.find(' ');
            out += "log " + (at != std::string::npos ? l.text.substr(at + 1) : l.text);
         }
      }
      // The lambda captures nothing, so that it can be passed as a plain function pointer; the
      // string to append to comes in through data instead. The large buffer is static to keep it
      // off the stack, and each value is copied out of it before the next node is read.
      auto visit = [](VmdbCtx *ctx, const char *path, void *data) {
         static char value[64 * 1024];
         std::string at = path;
         // Node paths end in a slash, so a name searched with a slash on both sides matches the
         // node itself as well as everything below it, but not a longer name that merely begins
         // the same. Nodes for which Vmdb_Get gives a negative result, having no value to show,
         // are left out.
         if (at.find("/cfgLimits/") == std::string::npos &&
             at.find("/sizeAvailMb/") == std::string::npos &&
             at.find("/cpuidStr/") == std::string::npos &&
             Vmdb_Get(ctx, path, value, sizeof value) >= 0) {
            *static_cast<std::string *>(data) += at + "=" + value + "\n";
         }
         return 0;
      };
      EXPECT_EQ(Vmdb_Walk(client_, Root().c_str(), visit, &out), 0);
      return out;
   }
};

TEST_F(VmhsPreparedStartTest, LookUpsStartedAheadLeaveTheStartAsItWas)
{
   // Without firmware tables under the host root the host's UUID is a
   // digest, whose library the start loads beside its first steps: a start
   // that found it loaded and one that waited for it give the same.
   struct Case {
      const char *name;
      bool firmware;
   } cases[] = {{"digest", false}, {"firmware entry", true}};
   // A process's first start also logs what is set up once a process.
   StartAndDump();
   for (const Case &c : cases) {
      // The order of the cases matters: the file made here stays under the host root for the rest
      // of the test, so the case without firmware tables has to run first.
      if (c.firmware) {
         std::string dir = root_ + "/sys/firmware/dmi/entries/1-0";
         // Since mkdir makes one level at a time, the parents come first. Its result is not looked
         // at, so levels that already exist do no harm.
         for (const char *d : {"/sys", "/sys/firmware", "/sys/firmware/dmi",
                               "/sys/firmware/dmi/entries", "/sys/firmware/dmi/entries/1-0"}) {
            mkdir((root_ + d).c_str(), 0755);
         }
         filetest::WriteAll(dir + "/raw", std::string(8, '\0'));
      }
      const std::string plain = StartAndDump();
      // These two checks keep the comparison below from passing on two empty or cut-off dumps.
      // Both hold in both cases, as the eight zero bytes of the firmware entry do not change the
      // logged outcome of the search.
      EXPECT_NE(plain.find(Root() + "uuid/="), std::string::npos) << c.name;
      EXPECT_NE(plain.find("log UUID could not be located."), std::string::npos) << c.name;
      // Comparing the whole text also compares the order of the log lines and of the nodes, not
      // just their presence.
      EXPECT_EQ(StartAndDump(), plain) << c.name;
   }
}

TEST_F(VmhsStartTest, AFileInPlaceOfTheUserDirectoryOnlyWarns)
{
   // A regular file already takes the name of the directory, so the directory cannot be made. The
   // start still has to return 0 and leave only the logged line as a trace.
   filetest::WriteAll(home_ + "/.norvane", "not a directory");
   vmhstest::LogLines log;
   ASSERT_EQ(Start(), 0);
   EXPECT_TRUE(log.Contains("Cannot create or access directory"));
}

TEST_F(VmhsStartTest, DiskLibrarySettings)
{
   // Each case gives the configuration text, a check on the resulting options and, where a message
   // is expected, its text; a null text means that the log is not examined. The policy cases show
   // names mapped to numbers: "Periodic" gives 2, "delayToFlush" gives 1, and the unknown
   // "sometimes" falls back to 0 with a warning. When createObjFunc and createFileFunc are both
   // set, createObjFunc wins.
   struct Case {
      const char *setting;
      std::function<bool(const DiskLibOptions *)> check;
      const char *logged;
   } cases[] = {
      {"disklib.sparse.gtWritePolicy = \"Periodic\"",
       [](const DiskLibOptions *o) { return o->gtWritePolicy == 2; }, nullptr},
      {"disklib.sparse.rgtWritePolicy = \"delayToFlush\"",
       [](const DiskLibOptions *o) { return o->rgtWritePolicy == 1; }, nullptr},
      {"disklib.sparse.bigJobGTWritePolicy = \"sometimes\"",
       [](const DiskLibOptions *o) { return o->bigJobGTWritePolicy == 0; },
       "TQX Config: bigJobGT metadata write policy 'sometimes' unknown or unsupported, assume "
       "'noDelay'"},
      {"diskLib.createFileFunc = \"posix-clone\"",
       [](const DiskLibOptions *o) { return o->createObjFunc == DiskLibCreateObjPosixCloneMode; },
       nullptr},
      {"diskLib.createObjFunc = \"posix-umask\"\ndiskLib.createFileFunc = \"posix-clone\"",
       [](const DiskLibOptions *o) { return o->createObjFunc == DiskLibCreateObjPosixUmask; },
       nullptr},
      {"diskLib.openRetries = \"9\"",
       [](const DiskLibOptions *o) { return o->openRetries == 9; }, nullptr},
      {"disk.locking = \"FALSE\"", [](const DiskLibOptions *o) { return o->diskLocking == 0; },
       nullptr},
      {"diskLib.vmhsDefaultSimpleAioMgr = \"Other\"",
       [](const DiskLibOptions *o) { return strcmp(o->aioMgrName, "Other") == 0; }, nullptr},
   };
   for (const Case &c : cases) {
      // The libdir line is written again together with every setting, so each case starts from a
      // complete host file.
      HostConfig(std::string("libdir = \"/opt/norvane\"\n") + c.setting + "\n");
      vmhstest::LogLines log;
      ASSERT_EQ(Start(), 0) << c.setting;
      EXPECT_TRUE(c.check(DiskLib_GetOptions())) << c.setting;
      if (c.logged != nullptr) {
         EXPECT_TRUE(log.Contains(c.logged)) << c.setting;
      }
      // The instance is stopped within the loop because the settings are read at the start; the
      // next case needs a start of its own to take effect.
      Stop();
   }
}

TEST_F(VmhsStartTest, UseSELinuxFailsTheStart)
{
   UserConfig("useSELinux = \"TRUE\"\n");
   // A failed start hands back a text that the caller has to free. The pointer begins as null so
   // that the assertion below can tell whether one was set, and it has to hold before strstr may
   // read the text.
   char *message = nullptr;
   EXPECT_EQ(Start(0, &message), VMDB_E_MESSAGE);
   EXPECT_EQ(instance_, nullptr);
   ASSERT_NE(message, nullptr);
   EXPECT_NE(strstr(message, "useSELinux"), nullptr) << message;
   free(message);
}

TEST_F(VmhsStartTest, AConfiguredSecurityPolicyLimitsClients)
{
   // A policy file that cannot be opened fails the start.
   UserConfig("secpolicy.fileName = \"" + home_ + "/missing-policy\"\n");
   vmhstest::LogLines log;
   EXPECT_EQ(Start(), VMDB_E_FAIL);
   EXPECT_EQ(instance_, nullptr);
   EXPECT_TRUE(log.Contains("could not open security policy file"));
   // The second half runs on a new database, so nothing of the failed start can be left in the
   // tree. The client context is tied to the old database and has to be replaced with it.
   VmdbDb_Release(db_);
   ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
   Vmdb_FreeCtx(client_);
   ASSERT_EQ(Vmdb_AllocCtx(db_, &client_), 0);

   // "guests" may read the host tree but not write it; everyone else keeps
   // the default group's rights.
   std::string policy = home_ + "/policy";
   // The first line puts the user "guest" into the group "guests", the second gives the name
   // "host" to the path pattern of the host tree, and the allow line joins the two with the right
   // R.
   filetest::WriteAll(policy, "guests = guest\nhost = \"/host2/#/\"\n"
                              "allow = \"guests host R\"\n");
   UserConfig("secpolicy.fileName = \"" + policy + "\"\n");
   ASSERT_EQ(Start(), 0);
   EXPECT_EQ(Get(client_, "/access/secgroups/#1/group"), "guests");
   VmdbCtx *guest = nullptr;
   // The user name given to the context is what the policy goes by: "guest" is the member listed
   // above, while "other" below appears in no group of the file.
   ASSERT_EQ(Vmdb_AllocCtxEx(db_, 0, "guest", &guest), 0);
   EXPECT_EQ(Get(guest, Root() + "uuid"), Get(client_, Root() + "uuid"));
   EXPECT_EQ(Vmdb_Set(guest, (Root() + "uuid").c_str(), "mine"), VMDB_E_ACCESS);
   // The capture has been running since before the failed start, so it also sees this refusal. The
   // path is logged with the closing slash of a node, although the write named it without one.
   EXPECT_TRUE(log.Contains("VMDB: denied (write) user=guest path=" + Root() + "uuid/"));
   VmdbCtx *other = nullptr;
   ASSERT_EQ(Vmdb_AllocCtxEx(db_, 0, "other", &other), 0);
   EXPECT_EQ(Get(other, Root() + "uuid"), Get(client_, Root() + "uuid"));
   Vmdb_FreeCtx(guest);
   Vmdb_FreeCtx(other);
}

TEST_F(VmhsStartTest, MinimalModeReadsTheHostFileOnly)
{
   // Both files set hostId to different values, so the published uuid tells which file was read: a
   // minimal start gives "from-host-file", and the full start further down gives "from-user-file".
   HostConfig("libdir = \"/opt/norvane\"\nhostId = \"from-host-file\"\n");
   // The preference store would answer the user's file first.
   UserConfig("hostId = \"from-user-file\"\n");
   ASSERT_EQ(Start(VMHS_HOST_FLAG_MINIMAL), 0);
   EXPECT_EQ(Get(client_, Root() + "uuid"), "from-host-file");
   EXPECT_FALSE(Has(client_, Root() + "setup/product/name"));
   EXPECT_FALSE(Has(client_, Root() + "setup/product/type"));
   EXPECT_EQ(Get(client_, Root() + "setup/tqxFilePath/release"), "/opt/norvane/bin/norvane-tqx");
   // The same database serves both starts. The product name was absent after the minimal one, so
   // finding it afterwards shows that the full start published it.
   Stop();
   ASSERT_EQ(Start(), 0);
   EXPECT_EQ(Get(client_, Root() + "uuid"), "from-user-file");
   EXPECT_TRUE(Has(client_, Root() + "setup/product/name"));
}

TEST_F(VmhsStartTest, MinimalModeMakesNoUserDirectory)
{
   ASSERT_EQ(Start(VMHS_HOST_FLAG_MINIMAL), 0);
   // A full start creates this directory, as PublishesTheHostSetup checks, so its absence here is
   // due to the flag.
   EXPECT_FALSE(filetest::Exists(home_ + "/.norvane"));
}

TEST_F(VmhsStartTest, ASecondInstanceOnTheDatabaseStartsWithoutAQueryModule)
{
   ASSERT_EQ(Start(), 0);
   VMHSInstance *second = nullptr;
   // The second instance shares the database and the operations table with the first, but it
   // belongs to this test and not to the fixture, so it is ended by hand below while the fixture's
   // own instance is still running.
   ASSERT_EQ(VMHS_Init(db_, ops_, nullptr, 0, &second, nullptr), 0);
   EXPECT_NE(instance_->queryModule, nullptr);
   EXPECT_EQ(second->queryModule, nullptr);
   Exit(second);
}

// Declaring the schema needs only a database, so this test uses no fixture and starts no instance.
TEST(VmhsSchema, DeclaresTheHostTrees)
{
   VmdbDb *db = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   ASSERT_EQ(VMHSDeclareSchema(db), 0);
   ASSERT_EQ(VMHSDeclareSchema(db), 0);   // a second pass changes nothing
   // The paths are schema paths, with # or ## where a real path has an element such as ##4.
   // Defaults are compared as text whatever the kind is, so a boolean default reads "0" or "1" and
   // a number may read "-1".
   struct Row {
      const char *path;
      int kind;
      const char *dflt;   // nullptr: none
      uint32_t flags;
   } rows[] = {
      {"/user/usbHistoryState/sortOrder/", VMDB_KIND_ENUM, "none", 1},
      {"/user/cmd/##/op/httpDownload/in/url/", VMDB_KIND_STRING, nullptr, 7},
      {"/host2/#/uuid/", VMDB_KIND_STRING, nullptr, 1},
      {"/host2/#/setup/useSELinux/", VMDB_KIND_BOOL, "0", 1},
      {"/host2/#/setup/product/buildNum/", VMDB_KIND_INT, "0", 1},
      {"/host2/#/remoteCaps/registerVM/", VMDB_KIND_BOOL, "0", 1},
      {"/host2/#/cmd/##/op/", VMDB_KIND_ONEOF, nullptr, 1},
      {"/host2/#/util/disk/cmd/##/op/getDiskInfo/out/hwVersion/", VMDB_KIND_INT, "-1", 1},
      {"/host2/#/util/disk/cmd/##/op/getDiskInfo/out/ctlrType/", VMDB_KIND_ENUM, "other", 1},
      {"/host2/#/util/disk/cmd/##/op/createDisk/in/adapterType/", VMDB_KIND_ENUM, "ide", 1},
      {"/host2/#/util/disk/cmd/##/op/migrateDisk/in/isDiskEncrypted/", VMDB_KIND_BOOL, "1", 1},
      {"/host2/#/util/vm/cmd/##/op/readVMCfg/out/cfgVal/hwVersion/", VMDB_KIND_INT, "0", 1},
      {"/host2/#/util/vm/cmd/##/op/deployVM/in/files/#/type/", VMDB_KIND_ENUM, "unknown", 1},
      {"/host2/#/util/file/cmd/##/op/ls/in/listDirs/", VMDB_KIND_BOOL, "1", 1},
      {"/host2/#/util/cdrom/cmd/##/op/getRawSupport/out/rawSupport/", VMDB_KIND_BOOL, "1", 1},
      {"/host2/#/util/floppy/cmd/##/status/error/errCode/", VMDB_KIND_INT, "-1", 1},
      {"/host2/#/dev/#/class/", VMDB_KIND_ONEOF, nullptr, 1},
      {"/host2/#/info/system/vendor/", VMDB_KIND_STRING, "Unknown", 1},
      {"/host2/#/cfgLimits/gosinfos/#/families/#/guests/#/defaultVcpuNum/", VMDB_KIND_INT, "1",
       1},
      {"/host2/#/settingsState/val/allVMMemoryLimit/sizeMb/", VMDB_KIND_INT, "32", 1},
      {"/host2/#/settingsState/req/#/val/minVmMemPct/", VMDB_KIND_INT, "50", 7},
      {"/host2/#/vms/list/#/vm/", VMDB_KIND_XREF, nullptr, 1},
      {"/host2/#/vms/list/#/execState/", VMDB_KIND_ENUM, "poweredOff", 1},
      {"/host2/#/config/datastore/#/capacityMB/", VMDB_KIND_INT, "0", 1},
      {"/vm/#/cmd/##/op/", VMDB_KIND_ONEOF, nullptr, 1},
      {"/vm/#/tqx/execState/req/#/", VMDB_KIND_NODE, nullptr, 7},
      {"/appdata/Norvane/vmhs/vm/#/ruz/policyState/val/", VMDB_KIND_NODE, nullptr, 7},
   };
   for (const Row &r : rows) {
      VmdbSchemaInfo info;
      // The structure is cleared before each look-up so that no pointer or flag from the row
      // before can satisfy a check; what the look-up fills in is released at the end of each pass.
      memset(&info, 0, sizeof info);
      ASSERT_EQ(VmdbDb_GetSchemaInfo(db, r.path, &info), 0) << r.path;
      EXPECT_EQ(info.kind, r.kind) << r.path;
      EXPECT_EQ(info.flags, r.flags) << r.path;
      if (r.dflt == nullptr) {
         EXPECT_EQ(info.defaultValue, nullptr) << r.path;
      } else {
         EXPECT_STREQ(info.defaultValue, r.dflt) << r.path;
      }
      VmdbDb_FreeSchemaInfo(db, &info);
   }
   // Every cross reference of the host tree, with its target as the
   // database keeps it (relative to the node) and the level's flags.
   const struct {
      const char *path;
      // Each ".." goes up one level from the node itself. From /host2/#/vms/list/#/vm/ six steps
      // lead to the root, so the target is /vm/#; from /host2/#/vms/list/#/registeredvm/ three
      // steps lead to /host2/#/vms/, so the target is the registeredvms list beside it.
      const char *target;
   } xrefs[] = {
      {"/host2/#/settingsState/new/", "../req/#"},
      {"/host2/#/vms/list/#/vm/", "../../../../../../vm/#"},
      {"/host2/#/vms/list/#/registeredvm/", "../../../registeredvms/#"},
      {"/host2/#/vms/registeredvms/#/", "../../list/#"},
      {"/host2/#/vms/runningvms/#/vm/", "../../../../../../vm/#"},
      {"/host2/#/config/networkSwitch/#/adapters/",
       "../../../../../../basalt/config/net/bond/#/slaves"},
   };
   for (const auto &x : xrefs) {
      VmdbSchemaInfo info;
      memset(&info, 0, sizeof info);
      ASSERT_EQ(VmdbDb_GetSchemaInfo(db, x.path, &info), 0) << x.path;
      EXPECT_EQ(info.kind, VMDB_KIND_XREF) << x.path;
      EXPECT_STREQ(info.target, x.target) << x.path;
      // The path is turned into a std::string because comparing two char pointers would compare
      // addresses and not text. Only settingsState/new is expected with 7; the other references
      // have 1.
      EXPECT_EQ(info.flags, x.path == std::string("/host2/#/settingsState/new/") ? 7u : 1u)
         << x.path;
      VmdbDb_FreeSchemaInfo(db, &info);
   }
   // The caller owns both the array and every name in it. Joining the names into one string checks
   // their order as well as their number, and the expected text ends in a space because one
   // follows each name.
   char **names = nullptr;
   int count = 0;
   ASSERT_EQ(VmdbDb_GetSchemaChildren(db, "/host2/#_client/", &names, &count), 0);
   std::string order;
   for (int i = 0; i < count; i++) {
      order += std::string(names[i]) + " ";
      free(names[i]);
   }
   free(names);
   EXPECT_EQ(order, "uuid settingsState cmd cfgLimits info dev vms remoteCaps setup util config ");
   VmdbDb_Release(db);
}

/* ---- The manage table ---- */

class VmhsManageTest : public vmhstest::HostTest {
protected:
   // The base class has to be set up first, as it provides the directories and the database that
   // the next two calls use. The fixed host id keeps the VM paths derived from it the same from
   // test to test. If the start fails here, GoogleTest does not run the test body.
   void SetUp() override
   {
      HostTest::SetUp();
      UserConfig("hostId = \"host-one\"\n");
      ASSERT_EQ(Start(), 0);
   }
};

TEST_F(VmhsManageTest, ManagedTwiceGivesOneSubtree)
{
   // VMHS_ManageVM gives 0 when it adds the VM and 1 when the VM is already managed, and in both
   // cases writes the path of its subtree. Negative results are errors, as the Failures test
   // shows.
   std::string cfg = MakeVm("a");
   char vmPath[VMDB_PATH_SIZE];
   char *message = nullptr;
   ASSERT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, vmPath,
                           &message),
             0)
      << (message != nullptr ? message : "");
   // regex_match has to match the whole text, so the path is exactly /vm/#, sixteen lower-case
   // hexadecimal digits and a closing slash.
   EXPECT_TRUE(std::regex_match(vmPath, std::regex("/vm/#[0-9a-f]{16}/"))) << vmPath;
   char again[VMDB_PATH_SIZE];
   EXPECT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, again,
                           nullptr),
             1);
   EXPECT_STREQ(again, vmPath);
   uint32_t count = 0;
   ASSERT_EQ(Vmdb_GetNumChildren(client_, "/vm/#", &count), 0);
   EXPECT_EQ(count, 1u);
   std::string vm = vmPath;
   EXPECT_EQ(Get(client_, vm + "cfgPath"), cfg);
   EXPECT_EQ(Get(client_, vm + "status"), "stopped");
   EXPECT_EQ(Get(client_, vm + "present"), "1");
   EXPECT_EQ(Get(client_, vm + "tqxMounted"), "0");
   EXPECT_EQ(Get(client_, vm + "tqx/guestTools/installState/val"), "none");
   EXPECT_EQ(Get(client_, vm + "tqx/guestTools/runningStatus"), "notRunning");
   EXPECT_EQ(Get(client_, vm + "tqx/hwVersion"), "19");
   EXPECT_TRUE(Has(client_, vm + "tqx/cfgState/val/name")) << Get(client_, vm + "tqx/cfgState/val/name");
   EXPECT_TRUE(Has(client_, vm + "keyLocatorCache"));
   // The look-up from the configuration path has to agree with the path that managing gave; with
   // another host id, as below, the same configuration gives a different one.
   char looked[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_GetVMPath(instance_, cfg.c_str(), looked), 0);
   EXPECT_STREQ(looked, vmPath);
   char other[VMDB_PATH_SIZE];
   ASSERT_EQ(VmdbVmCfg_GetVMPath(cfg.c_str(), "host-two", other), 0);
   EXPECT_STRNE(other, vmPath);
   ZestroOffline *offline = nullptr;
   // The handle stays valid until the caller releases it. Its host hooks record is set as long as
   // the VM is managed and becomes null when the instance ends, which ExitReleasesTheRecordsLeft
   // checks.
   ASSERT_TRUE(VMHS_GetOfflineHandle(instance_, vmPath, &offline));
   EXPECT_NE(ZestroOffline_GetHostHooksRecord(offline), nullptr);
   ZestroOffline_Release(offline);
}

TEST_F(VmhsManageTest, TheVmPathFollowsTheHostId)
{
   std::string cfg = MakeVm("a");
   char first[VMDB_PATH_SIZE];
   // The VM is not managed at any point in this test: the path is worked out from the host id and
   // the configuration path alone.
   ASSERT_EQ(VMHS_GetVMPath(instance_, cfg.c_str(), first), 0);
   Stop();
   UserConfig("hostId = \"host-two\"\n");
   // The host id is published at the start, so the instance is stopped, the file rewritten and the
   // database replaced before the next start; the two paths then differ only through the host id.
   VmdbDb_Release(db_);
   Vmdb_FreeCtx(client_);
   ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db_, &client_), 0);
   ASSERT_EQ(Start(), 0);
   char second[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_GetVMPath(instance_, cfg.c_str(), second), 0);
   EXPECT_STRNE(first, second);
   // No instance gives 1, while an empty configuration path is an error.
   EXPECT_EQ(VMHS_GetVMPath(nullptr, cfg.c_str(), second), 1);
   EXPECT_EQ(VMHS_GetVMPath(instance_, "", second), VMDB_E_INVALIDARG);
}

TEST_F(VmhsManageTest, Failures)
{
   std::string locked = MakeVm("locked");
   std::string encrypted = Path("vms/enc.tqx");
   // The encrypted VM is managed below without a key ring, which is what makes it fail. With the
   // right passphrase the same kind of file is accepted, as in SecretsStayOutOfTheLog.
   dicttest::WriteEncryptedVm(encrypted, "secret-pass");
   // A child process holds the configuration's lock until told to stop.
   int ready[2];
   // One pipe lets the child report that it holds the lock, and the other keeps it waiting until
   // the parent has finished.
   int stop[2];
   ASSERT_EQ(pipe(ready), 0);
   ASSERT_EQ(pipe(stop), 0);
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      int err = 0;
      FileLockToken *token = FileLock_Lock(locked.c_str(), false, 0, &err, nullptr);
      char c = token != nullptr ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(stop[0], &c, 1);
      // The child leaves with _exit so that it neither runs the exit handlers inherited from the
      // test program nor goes on into the rest of the test.
      _exit(0);
   }
   char c = 0;
   // This read blocks until the child has tried to take the lock, so the calls below cannot get
   // there first. A child that got no lock sends 'n', and the test stops at the next line.
   ASSERT_EQ(read(ready[0], &c, 1), 1);
   ASSERT_EQ(c, 'y');
   struct Case {
      std::string path;
      int expected;
   } cases[] = {
      {"", VMDB_E_INVALIDARG},
      {Path("vms/missing.tqx"), -55},
      {locked, -60},
      {encrypted, -54},
   };
   for (const Case &k : cases) {
      // Every case gets its own empty path buffer, so no result of an earlier call is carried
      // along.
      char vmPath[VMDB_PATH_SIZE] = "";
      EXPECT_EQ(VMHS_ManageVM(instance_, k.path.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                              vmPath, nullptr),
                k.expected)
         << k.path;
   }
   (void)!write(stop[1], "x", 1);
   // Waiting for the child after telling it to stop keeps it from staying behind as a zombie
   // process.
   int status = 0;
   waitpid(child, &status, 0);
   for (int fd : {ready[0], ready[1], stop[0], stop[1]}) {
      close(fd);
   }
   // The count starts at 7 so that the 0 checked below must have been written by the call. The
   // result may be 0 or negative, since a database without a managed VM need not have the array at
   // all.
   uint32_t count = 7;
   EXPECT_LT(Vmdb_GetNumChildren(client_, "/vm/#", &count), 1);
   EXPECT_EQ(count, 0u);
   // A well-formed path that is not in the table gives 1, not a negative error.
   EXPECT_EQ(VMHS_UnmanageVM(instance_, "/vm/#0123456789abcdef/", true), 1);
}

TEST_F(VmhsManageTest, UnmanageRemovesTheSubtreeRetryingStaleData)
{
   std::string cfg = MakeVm("a");
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, vmPath,
                           nullptr),
             0);
   vmhstest::LogLines log;
   // Three unsets in a row meet stale data and the fourth goes through, so the retry message has
   // to appear exactly three times.
   VMHSTest_FailNextUnsets(3);
   ASSERT_EQ(VMHS_UnmanageVM(instance_, vmPath, true), 0);
   // Unmanaging goes on after the call has returned, so its effects are waited for and not checked
   // at once.
   EXPECT_TRUE(WaitFor([&] { return !Has(client_, std::string(vmPath) + "cfgPath"); }));
   EXPECT_EQ(log.Count(std::string("VMHSUnmanageImpl: Failed to unset ") + vmPath +
                       ".  Retrying."),
             3);
   // The record leaves the table apart from the subtree, so it is waited for separately. Managing
   // the VM earlier would find the old record still there, and the 0 below is meant to stand for a
   // VM managed anew. A handle obtained while the record exists has to be released on every try.
   EXPECT_TRUE(WaitFor([&] {
      ZestroOffline *o = nullptr;
      bool managed = VMHS_GetOfflineHandle(instance_, vmPath, &o);
      ZestroOffline_Release(o);
      return !managed;
   }));
   char again[VMDB_PATH_SIZE];
   EXPECT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, again,
                           nullptr),
             0);
   EXPECT_EQ(Get(client_, std::string(again) + "status"), "stopped");
}

TEST_F(VmhsManageTest, ManagingAgainCancelsAPendingUnmanage)
{
   std::string cfg = MakeVm("a");
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, vmPath,
                           nullptr),
             0);
   // The pointer is kept only to be compared at the end, to tell a record that was kept from one
   // that was removed and made again.
   VMHSManagedVM *record = instance_->vms->at(vmPath);
   vmhstest::LogLines log;
   // Every unset meets stale data, so the record stays while we manage again.
   VMHSTest_FailNextUnsets(1 << 30);
   ASSERT_EQ(VMHS_UnmanageVM(instance_, vmPath, true), 0);
   // At least one retry must have been logged before the VM is managed again; otherwise the
   // removal might not have begun, and there would be nothing to cancel.
   EXPECT_TRUE(WaitFor([&] { return log.Contains("Retrying."); }));
   char again[VMDB_PATH_SIZE];
   // While a removal is pending, managing gives 0 as for a new VM. Once the removal is cancelled,
   // the next call gives 1 as usual.
   EXPECT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, again,
                           nullptr),
             0);
   // From here on unsets succeed again, so a removal that was still pending could now go through
   // and take the record with it.
   VMHSTest_FailNextUnsets(0);
   EXPECT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, again,
                           nullptr),
             1);
   EXPECT_EQ(instance_->vms->at(vmPath), record);
   EXPECT_EQ(Get(client_, std::string(vmPath) + "status"), "stopped");
}

TEST_F(VmhsManageTest, ExitReleasesTheRecordsLeft)
{
   std::string cfg = MakeVm("a");
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, vmPath,
                           nullptr),
             0);
   ZestroOffline *offline = nullptr;
   // The handle is taken before the instance stops, so the object outlives the instance and can
   // still be asked for its hooks record afterwards.
   ASSERT_TRUE(VMHS_GetOfflineHandle(instance_, vmPath, &offline));
   // A record that never goes offline again stays in the table to the end.
   instance_->vms->at(vmPath)->mountState = VMHS_VM_UNMOUNT;
   Stop();
   EXPECT_EQ(ZestroOffline_GetHostHooksRecord(offline), nullptr);
   ZestroOffline_Release(offline);
}

TEST_F(VmhsManageTest, SecretsStayOutOfTheLog)
{
   // The capture spans the whole test, including the stop of the instance, so lines logged while
   // shutting down are searched too.
   vmhstest::LogLines log;
   const uint8_t secret[] = "launch-secret-0123456789";
   // The size leaves out the closing zero of the literal: the array has 25 bytes, and the secret
   // is the first 24.
   ASSERT_EQ(VMHS_SetTqxSecret(instance_, secret, sizeof secret - 1), 0);
   uint8_t big[256] = {1};
   // A refused secret does not leave the earlier one in place: instance_->secret is null
   // afterwards. That is why the good one is set again before the VM is managed.
   EXPECT_EQ(VMHS_SetTqxSecret(instance_, big, sizeof big), VMDB_E_INVALIDARG);
   EXPECT_EQ(instance_->secret, nullptr);
   ASSERT_EQ(VMHS_SetTqxSecret(instance_, secret, sizeof secret - 1), 0);
   std::string encrypted = dicttest::WriteEncryptedVm(Path("vms/enc.tqx"), "secret-pass");
   KeySafeUserRing *ring = nullptr;
   KeySafeUserRing_Create(&ring);
   KeySafeUserRing_AddPassphrase(ring, "secret-pass", "AES-256", nullptr);
   char vmPath[VMDB_PATH_SIZE];
   char *message = nullptr;
   int ret = VMHS_ManageVM(instance_, encrypted.c_str(), nullptr, 0, nullptr, ring, nullptr,
                           vmPath, &message);
   // The ring is destroyed before the result is checked, because a failing ASSERT returns from the
   // test at once and would skip the call.
   KeySafeUserRing_Destroy(ring);
   ASSERT_EQ(ret, 0) << (message != nullptr ? message : "");
   std::string cache = Get(client_, std::string(vmPath) + "keyLocatorCache");
   // The later searches mean something only if the cache really holds this key text. It also rules
   // out an empty cache, which find would report as present in every line.
   ASSERT_NE(cache.find("expKey0="), std::string::npos) << cache;
   Stop();
   for (const logtest::Line &l : log.capture.Lines()) {
      EXPECT_EQ(l.text.find("launch-secret"), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find(cache), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find("expKey0="), std::string::npos) << l.text;
   }
}

TEST_F(VmhsManageTest, AnOptionTextGoesOntoTheFirstOption)
{
   std::string cfg = MakeVm("a");
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, vmPath,
                           nullptr),
             0);
   VMHSManagedVM *vm = instance_->vms->at(vmPath);
   // A managed VM that has no options yet gives VMDB_E_NOTFOUND, as there is no first option to
   // extend.
   EXPECT_EQ(VMHS_AppendVMOption(instance_, cfg.c_str(), "b=2"), VMDB_E_NOTFOUND);
   const char *options[] = {"-sa=1", "-sz=9", nullptr};
   ASSERT_EQ(VMHS_SetVMTqxArgs(instance_, cfg.c_str(), options, nullptr), 0);
   // The text is joined to the first option with a comma, so "-sa=1" becomes "-sa=1,b=2" while
   // "-sz=9" stays as it was. A null text is accepted and adds nothing.
   EXPECT_EQ(VMHS_AppendVMOption(instance_, cfg.c_str(), "b=2"), 0);
   EXPECT_EQ(VMHS_AppendVMOption(instance_, cfg.c_str(), nullptr), 0);
   EXPECT_EQ(*vm->options, (VMHSArgList{"-sa=1,b=2", "-sz=9"}));
   // For a VM that is not managed, a real text gives 1 but a null text still gives 0, since there
   // is nothing to append in any case.
   EXPECT_EQ(VMHS_AppendVMOption(instance_, MakeVm("b").c_str(), "b=2"), 1);
   EXPECT_EQ(VMHS_AppendVMOption(instance_, MakeVm("c").c_str(), nullptr), 0);
}

TEST_F(VmhsManageTest, ArgumentsBusyMarksAndMountStates)
{
   std::string cfg = MakeVm("a");
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, vmPath,
                           nullptr),
             0);
   VMHSManagedVM *vm = instance_->vms->at(vmPath);
   // A list of 101 arguments is refused, both for the whole instance and for a single VM, and a
   // refused list leaves the stored arguments unset. The pointers in args refer to the strings in
   // many, which therefore has to stay unchanged while args is in use; the list ends with a null
   // pointer.
   std::vector<std::string> many(101, "-x");
   std::vector<const char *> args;
   for (const std::string &a : many) {
      args.push_back(a.c_str());
   }
   args.push_back(nullptr);
   EXPECT_EQ(VMHS_SetTqxArgs(instance_, args.data()), VMDB_E_INVALIDARG);
   EXPECT_EQ(instance_->extraArgs, nullptr);
   const char *two[] = {"-s", "x=1", nullptr};
   EXPECT_EQ(VMHS_SetTqxArgs(instance_, two), 0);
   EXPECT_EQ(instance_->extraArgs->size(), 2u);
   EXPECT_EQ(VMHS_SetVMTqxArgs(instance_, cfg.c_str(), nullptr, args.data()), VMDB_E_INVALIDARG);
   const char *one[] = {"-ssched.group=g", nullptr};
   // A null option list is stored as an empty list, not as a null one, so vm->options can be read
   // afterwards.
   EXPECT_EQ(VMHS_SetVMTqxArgs(instance_, cfg.c_str(), nullptr, one), 0);
   EXPECT_EQ(vm->extraArgs->size(), 1u);
   EXPECT_TRUE(vm->options->empty());
   EXPECT_EQ(VMHS_SetVMTqxArgs(instance_, MakeVm("b").c_str(), nullptr, one), 1);

   std::string cmd = std::string(vmPath) + "cmd/##4/";
   // The result is the reverse of what one might expect: 0 means busy and 1 means not busy.
   EXPECT_EQ(VMHSIsBusy(client_, vmPath), 1);
   EXPECT_EQ(VMHSSetBusy(client_, vmPath, cmd.c_str(), true), 0);
   EXPECT_EQ(VMHSIsBusy(client_, vmPath), 0);
   // A busy mark is kept under the hash of the command's path, so that several commands could each
   // have one of their own. The mark's cmdName is the last part of that path, here "##4". The
   // caller frees the hash.
   char *hash = VmdbVmCfgHashPath(cmd.c_str(), nullptr);
   EXPECT_EQ(Get(client_, std::string(vmPath) + "vmhsBusy/#" + hash + "/cmdName"), "##4");
   free(hash);
   EXPECT_EQ(VMHSSetBusy(client_, vmPath, cmd.c_str(), false), 0);
   EXPECT_EQ(VMHSIsBusy(client_, vmPath), 1);

   EXPECT_EQ(VMHSGetExecState(client_, vmPath), 0);
   ASSERT_EQ(Vmdb_Set(client_, (std::string(vmPath) + "tqx/execState/val").c_str(), "suspended"),
             0);
   // The state is read from the database each time, so setting the node by hand is enough to move
   // the result from 0 to 2.
   EXPECT_EQ(VMHSGetExecState(client_, vmPath), 2);
   // A success adds 10 and a failure adds 1, so the 20 below means two successful calls; one of
   // each would give 11. The same function and data may be added twice, and each entry is called.
   int fired = 0;
   auto waiter = [](VMHSManagedVM *, int success, const char *, void *data) {
      *static_cast<int *>(data) += success ? 10 : 1;
   };
   EXPECT_EQ(VMHSAddLaunchWaiter(vm, waiter, &fired), 0);
   EXPECT_EQ(VMHSAddLaunchWaiter(vm, waiter, &fired), 0);
   VMHSFireLaunchWaiters(vm, 1, nullptr);
   EXPECT_EQ(fired, 20);
   EXPECT_EQ(VMHSSetVMState(vm, VMHS_VM_MOUNT), 0);
   EXPECT_EQ(Get(client_, std::string(vmPath) + "vmstate"), "mount");
   // A waiter can only be added before the VM is mounted; in this state there is no launch left to
   // wait for, and the call is refused.
   EXPECT_EQ(VMHSAddLaunchWaiter(vm, waiter, &fired), VMDB_E_BADSTATE);
   EXPECT_EQ(VMHS_ReloadConfig(instance_, cfg.c_str(), nullptr), 0);   // mounting: nothing
   EXPECT_EQ(VMHSSetVMState(vm, VMHS_VM_OFFLINE), 0);
   EXPECT_EQ(VMHS_ReloadConfig(instance_, cfg.c_str(), nullptr), 0);
   // Reloading a VM that is not managed is an error here, unlike the option calls above, which
   // give 1.
   EXPECT_EQ(VMHS_ReloadConfig(instance_, MakeVm("c").c_str(), nullptr), VMDB_E_INVALIDARG);
}

int gLaunches;
// It stands in for the launch callback and counts only calls that have launch set, so calls made
// for another purpose do not disturb the count. Returning 0 reports success.
int CountLaunch(VMHSInstance *, const char *, const char *, bool launch, void *, bool, bool)
{
   gLaunches += launch ? 1 : 0;
   return 0;
}

TEST_F(VmhsManageTest, TheLaunchFlagLaunchesAtOnce)
{
   // The instance from SetUp was not given this callback, so it is stopped and another is created
   // directly. It is stored in instance_, where the fixture's other helpers expect it.
   Stop();
   ASSERT_EQ(VMHS_Init(db_, ops_, CountLaunch, 0, &instance_, nullptr), 0);
   gLaunches = 0;
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_ManageVM(instance_, MakeVm("a").c_str(), nullptr, 0, nullptr, nullptr,
                           nullptr, vmPath, nullptr),
             0);
   EXPECT_EQ(gLaunches, 0);
   ASSERT_EQ(VMHS_ManageVM(instance_, MakeVm("b").c_str(), nullptr, VMHS_MANAGE_LAUNCH, nullptr,
                           nullptr, nullptr, vmPath, nullptr),
             0);
   EXPECT_EQ(gLaunches, 1);
}

/* ---- Peers over a pipe ---- */

TEST_F(VmhsManageTest, APeerCannotWriteHostOrVmCommands)
{
   std::string cfg = MakeVm("a");
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, vmPath,
                           nullptr),
             0);
   // Each side gives its end of the connection a path in its own database, so both are kept: cnx
   // belongs to the peer's database and ownerCnx to db_.
   struct Peer {
      VmdbDb *db = nullptr;
      VmdbCtx *ctx = nullptr;
      char cnx[VMDB_PATH_SIZE] = "";
      char ownerCnx[VMDB_PATH_SIZE] = "";
   };
   // One peer declares the host services' schema, the other only the VM
   // tree, whose command arrays a peer may write: the owner refuses both.
   for (bool hostSchema : {true, false}) {
      SCOPED_TRACE(hostSchema ? "host schema" : "VM tree only");
      Peer p;
      ASSERT_EQ(VmdbDb_Alloc(&p.db), 0);
      if (hostSchema) {
         ASSERT_EQ(VMHSDeclareSchema(p.db), 0);
      } else {
         VmdbDeclCtx decl;
         memset(&decl, 0, sizeof decl);
         strcpy(decl.path, "/");
         decl.db = p.db;
         decl.flags[0] = 1;
         ASSERT_EQ(VmdbSchema_DeclVM(&decl), 0);
      }
      ASSERT_EQ(Vmdb_AllocCtx(p.db, &p.ctx), 0);
      // Both databases live in this process and talk over the two ends of a socket pair, which
      // carries the real protocol without a second program.
      int s[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
      VmdbPipe *ours = VmdbPipeStreams_Create(s[0], 0);
      VmdbPipe *theirs = VmdbPipeStreams_Create(s[1], 0);
      ASSERT_EQ(Vmdb_AddConnection_Secure(db_, ours, nullptr, nullptr, nullptr, nullptr,
                                          p.ownerCnx),
                0);
      ASSERT_EQ(Vmdb_AddConnection_Secure(p.db, theirs, nullptr, nullptr, nullptr, nullptr,
                                          p.cnx),
                0);
      VmdbPipe_Release(ours);
      VmdbPipe_Release(theirs);
      // The VM's subtree is mounted in both rounds. The host's subtree is added only for the peer
      // whose schema declares it.
      std::vector<std::string> mounts{vmPath};
      if (hostSchema) {
         mounts.push_back(Root());
      }
      for (const std::string &m : mounts) {
         std::string req;
         ASSERT_EQ(cnxtest::Request(p.ctx, p.cnx, m, m, true, true, &req), 0);
         ASSERT_TRUE(cnxtest::HasValue(p.ctx, req + "status", "done")) << m;
      }
      // Waiting for a known value shows that the owner's data has reached the peer, so the
      // refusals below are not merely the result of an empty tree.
      ASSERT_TRUE(cnxtest::HasValue(p.ctx, std::string(vmPath) + "cfgPath", cfg));
      std::string vmCmd = std::string(vmPath) + "cmd/##1/op";
      if (hostSchema) {
         ASSERT_TRUE(cnxtest::HasValue(p.ctx, Root() + "uuid", "host-one"));
         EXPECT_EQ(Vmdb_Set(p.ctx, (Root() + "util/vm/cmd/##1/op").c_str(), "deleteVM"),
                   VMDB_E_ACCESS);
         EXPECT_EQ(Vmdb_Set(p.ctx, (Root() + "uuid").c_str(), "stolen"), VMDB_E_ACCESS);
         EXPECT_EQ(Vmdb_Set(p.ctx, vmCmd.c_str(), "powerOn"), VMDB_E_ACCESS);
      } else {
         // Its own schema lets the write go; the owner refuses it and sends
         // its own values back.
         EXPECT_EQ(Vmdb_Set(p.ctx, vmCmd.c_str(), "powerOn"), 0);
         EXPECT_TRUE(WaitFor([&] { return !Has(p.ctx, vmCmd); }));
      }
      // Whichever side refused the write, the owner's database must show no command and its host
      // id must be unchanged.
      EXPECT_FALSE(Has(client_, vmCmd));
      EXPECT_EQ(Get(client_, Root() + "uuid"), "host-one");
      VmdbDbRemoveCnx(p.db, p.cnx);
      VmdbDbRemoveCnx(db_, p.ownerCnx);
      Vmdb_FreeCtx(p.ctx);
      VmdbDb_Release(p.db);
   }
}

TEST_F(VmhsManageTest, APeersTaggedCommandEndsThereAndGoesHere)
{
   VmdbDb *peerDb = nullptr;
   VmdbCtx *peer = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&peerDb), 0);
   ASSERT_EQ(VMHSDeclareSchema(peerDb), 0);
   ASSERT_EQ(Vmdb_AllocCtx(peerDb, &peer), 0);
   int s[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
   VmdbPipe *ours = VmdbPipeStreams_Create(s[0], 0);
   VmdbPipe *theirs = VmdbPipeStreams_Create(s[1], 0);
   char ownerCnx[VMDB_PATH_SIZE] = "";
   char peerCnx[VMDB_PATH_SIZE] = "";
   ASSERT_EQ(Vmdb_AddConnection_Secure(db_, ours, nullptr, nullptr, nullptr, nullptr, ownerCnx),
             0);
   ASSERT_EQ(Vmdb_AddConnection_Secure(peerDb, theirs, nullptr, nullptr, nullptr, nullptr,
                                       peerCnx),
             0);
   VmdbPipe_Release(ours);
   VmdbPipe_Release(theirs);
   std::string req;
   ASSERT_EQ(cnxtest::Request(peer, peerCnx, "/user/", "/user/", true, true, &req), 0);
   ASSERT_TRUE(cnxtest::HasValue(peer, req + "status", "done"));
   // The peer's element carries its tag; nobody serves the operation here.
   ASSERT_EQ(Vmdb_SetCurrentPath(peer, "/user/cmd/"), 0);
   // Creating the element and setting its operation in one transaction lets the owner see them
   // together, never an element without its operation.
   ASSERT_EQ(Vmdb_BeginTransaction(peer), 0);
   char rel[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_NewArrayIndex(peer, "##", rel), 0);
   std::string entry = std::string("/user/cmd/") + rel;
   // The closing slash is added only where the returned index lacks one, since child names are
   // appended to entry directly below.
   if (entry.back() != '/') {
      entry += "/";
   }
   // The fixed part "/user/cmd/" has no underscore, so one found here must come from the index and
   // is the sign of the peer's tag.
   EXPECT_NE(entry.find('_'), std::string::npos) << entry;
   ASSERT_EQ(Vmdb_Set(peer, (entry + "op").c_str(), "httpDownload"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(peer, true), 0);
   // The owner's answer travels back over the connection, so it is waited for. Once it has
   // arrived, the status and the error text can be read at once.
   EXPECT_TRUE(cnxtest::HasValue(peer, entry + "status/error/errCode", "-3"));
   EXPECT_EQ(Get(peer, entry + "status"), "error");
   EXPECT_TRUE(WaitFor([&] { return !Has(client_, entry + "op"); }));
   // The peer keeps its entry, outputs and all, until it unsets it.
   EXPECT_EQ(Get(peer, entry + "status/error/errMsg"), "Not implemented");
   // The connection is taken down at both ends before the peer's context and database are freed,
   // as both connections use those databases.
   VmdbDbRemoveCnx(peerDb, peerCnx);
   VmdbDbRemoveCnx(db_, ownerCnx);
   Vmdb_FreeCtx(peer);
   VmdbDb_Release(peerDb);
}

}  // namespace
