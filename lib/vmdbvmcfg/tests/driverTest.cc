/*
 * The driver: version checks, the VM path, reading a file into the tree,
 * writing a change back (only when a key changed), pruning, the lock, the
 * refusals, deleting, and a snapshot's configuration through a seam.
 */
#include <fcntl.h>
#include <unistd.h>

#include "file/fileLock.h"
#include "system/hostPath.h"
#include "msg/msg.h"
#include "vmdbvmcfg/tests/vmcfgFixture.h"
#include "vmdbvmcfg/vmdbvmcfgSnapshot.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;
using vmcfgtest::Fixture;
using vmcfgtest::LogLines;

// Tells whether a file was touched at all, not just whether its text differs: a file replaced by
// another with the same bytes has a new inode, and one rewritten in place has a new modification
// time.
struct FileState {
   std::string bytes;
   ino_t inode;
   struct timespec mtime;
};

FileState StateOf(const std::string &path)
{
   struct stat st;
   EXPECT_EQ(stat(path.c_str(), &st), 0);
   return {ReadAll(path), st.st_ino, st.st_mtim};
}

bool Same(const FileState &a, const FileState &b)
{
   return a.bytes == b.bytes && a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
          a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Drives the calls that work on a file, through Read and Write. Both hand back the error text when
// asked and check after the call that the current path is still "/access/", also when the call
// failed.
class DriverTest : public Fixture {
protected:
   void SetUp() override
   {
      Fixture::SetUp();
      // The fixture's own setup has to come first, because ctx_ is used here. As this path is not
      // kVal, a call that moves to the configuration's values and does not come back is noticed.
      ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/access/"), 0);
   }
   int Read(const std::string &path, std::string *err = nullptr)
   {
      char *text = nullptr;
      int ret = VmdbVmCfg_ReadConfig(ctx_, kVm, path.c_str(), nullptr, nullptr, nullptr, &text);
      if (err != nullptr) {
         *err = text != nullptr ? text : "";
      }
      free(text);
      EXPECT_EQ(CurrentPath(), "/access/");
      return ret;
   }
   // tree and raw name the two places a change can come from, the device tree and the raw keys;
   // the tests pass one and leave the other null.
   int Write(const std::string &path, const char *tree, const char *raw, int32_t cfg,
             bool failIfMissing = true, std::string *err = nullptr)
   {
      char *text = nullptr;
      int ret = VmdbVmCfg_UpdateConfigFile(ctx_, path.c_str(), failIfMissing, nullptr, nullptr,
                                           tree, raw, cfg, 0, &text);
      if (err != nullptr) {
         *err = text != nullptr ? text : "";
      }
      free(text);
      EXPECT_EQ(CurrentPath(), "/access/");
      return ret;
   }
   std::string VmNode(const std::string &rel) { return Node(std::string(kVm) + rel); }
};

// A configuration version of 7 with snapshot.version 2 counts as 8, and with 1 it stays 7. Version
// 9 is refused unless config.allowUnknownVersion is set, and is then stored as 9. A file without
// config.version is refused even if it has other keys, and an accepted one without
// virtualHW.version gets 1.
TEST_F(DriverTest, VersionsAreCheckedBeforeTheTreeIsTouched)
{
   struct Case {
      const char *text;
      int ret;
      int32_t cfg, hw;
      const char *message;
   } cases[] = {
      {"config.version = \"7\"\nsnapshot.version = \"2\"\nvirtualHW.version = \"4\"\n", 0, 8, 4,
       nullptr},
      {"config.version = \"7\"\nsnapshot.version = \"1\"\n", 0, 7, 1, nullptr},
      {"config.version = \"9\"\n", VMDB_E_CORRUPTTQX, 0, 0,
       "contains an unsupported virtual machine configuration."},
      {"config.version = \"9\"\nconfig.allowUnknownVersion = \"TRUE\"\n", 0, 9, 1, nullptr},
      {"virtualHW.version = \"4\"\ndisplayName = \"x\"\n", VMDB_E_CORRUPTTQX, 0, 0,
       "is not a valid virtual machine configuration file."},
   };
   std::string path = Path("vm.tqx");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      // No row expects 5, so a 5 afterwards proves that the read left the node alone, and another
      // number that it wrote it.
      ASSERT_EQ(Vmdb_SetInt(ctx_, "/vm/#a/tqx/cfgVersion", 5), 0);
      ASSERT_EQ(Vmdb_SetInt(ctx_, "/vm/#a/tqx/hwVersion", 5), 0);
      WriteAll(path, c.text);
      std::string err;
      EXPECT_EQ(Read(path, &err), c.ret);
      if (c.ret == 0) {
         EXPECT_EQ(VmNode("tqx/cfgVersion"), std::to_string(c.cfg));
         EXPECT_EQ(VmNode("tqx/hwVersion"), std::to_string(c.hw));
      } else {
         EXPECT_EQ(VmNode("tqx/cfgVersion"), "5");   // only written after success
         EXPECT_NE(err.find(c.message), std::string::npos) << err;
         EXPECT_NE(err.find("\"" + path + "\""), std::string::npos) << err;
      }
   }
   // A missing file: -58 with the loader's message.
   std::string err;
   EXPECT_EQ(Read(Path("missing.tqx"), &err), VMDB_E_CORRUPTTQX);
   EXPECT_FALSE(err.empty());
   EXPECT_FALSE(Msg_Present());
}

TEST_F(DriverTest, VmPathsComeFromTheCanonicalPath)
{
   char *hash = VmdbVmCfgHashPath("abc", nullptr);
   // A fixed value pins the hash: VM paths are built from it, so another function would give the
   // same file another path.
   EXPECT_STREQ(hash, "eacf018fbf1678ba");
   free(hash);
   std::string path = Path("vm.tqx");
   WriteAll(path, "config.version = \"8\"\n");
   char abs[VMDB_PATH_SIZE], rel[VMDB_PATH_SIZE], q1[VMDB_PATH_SIZE], q2[VMDB_PATH_SIZE];
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   ASSERT_EQ(chdir(dir_.c_str()), 0);
   int relRet = VmdbVmCfg_GetVMPath("./vm.tqx", nullptr, rel);
   // The working directory belongs to the whole process, so it is restored before the result is
   // checked; a failed check would otherwise leave later tests in the wrong directory.
   ASSERT_EQ(chdir(cwd), 0);
   ASSERT_EQ(relRet, 0);
   ASSERT_EQ(VmdbVmCfg_GetVMPath(path.c_str(), nullptr, abs), 0);
   EXPECT_STREQ(abs, rel);
   // The path is "/vm/#", 16 hex digits and a closing slash: 5 + 16 + 1 = 22, the same as the 6
   // characters of the literal plus 16.
   EXPECT_EQ(strlen(abs), strlen("/vm/#/") + 16);
   ASSERT_EQ(VmdbVmCfg_GetVMPath(path.c_str(), "one", q1), 0);
   ASSERT_EQ(VmdbVmCfg_GetVMPath(path.c_str(), "two", q2), 0);
   EXPECT_STRNE(q1, q2);
   EXPECT_STRNE(q1, abs);
   EXPECT_EQ(VmdbVmCfg_GetVMPath(nullptr, nullptr, q1), VMDB_E_INVALIDARG);
   LogLines log;
   // A missing file has no canonical path, yet the call succeeds with the path as given and only
   // logs the fact.
   ASSERT_EQ(VmdbVmCfg_GetVMPath(Path("gone.tqx").c_str(), nullptr, q1), 0);
   EXPECT_TRUE(log.Has("VmdbVmCfg_HashConfigFile: using input path in place of canonical path"));
}

TEST_F(DriverTest, WritesSetTheVersionOnlyAboveOne)
{
   std::string path = Path("vm.tqx");
   const char *raw = "/vm/#a/tqx/rawCfgState/val/";
   const char *mode = "/vm/#a/tqx/cfgState/val/dev/#_scsiDev0:0/class/scsiDev/subclass/disk/mode";
   WriteAll(path, "config.version = \"7\"\nmemsize = \"512\"\nscsi0.present = \"TRUE\"\n"
                  "scsi0:0.present = \"TRUE\"\nscsi0:0.deviceType = \"disk\"\n");
   ASSERT_EQ(Read(path), 0);
   // Each pass sets a different mode because a write with no changed key leaves the file alone,
   // and then the version could not be seen to change. Versions 0 and 1 keep the file's 7; 8
   // replaces it.
   const char *modes[] = {"undoable", "append", "nonpersistent"};
   int32_t versions[] = {0, 1, 8};
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(Vmdb_Set(ctx_, mode, modes[i]), 0);
      EXPECT_EQ(Write(path, kVal, nullptr, versions[i]), 0);
      std::string text = ReadAll(path);
      EXPECT_NE(text.find(std::string("scsi0:0.mode = \"") + modes[i]), std::string::npos);
      EXPECT_NE(text.find(i < 2 ? "config.version = \"7\"" : "config.version = \"8\""),
                std::string::npos)
         << text;
   }

   // Missing: -55 on request, else created from the tree.
   std::string fresh = Path("new.tqx");
   EXPECT_EQ(Write(fresh, nullptr, raw, 8, true), VMDB_E_FILENOTFOUND);
   EXPECT_FALSE(testsupport::Exists(fresh));
   // The content comes from the raw keys that the read of vm.tqx above left in the tree, which is
   // why memsize is expected in the new file.
   EXPECT_EQ(Write(fresh, nullptr, raw, 8, false), 0);
   std::string created = ReadAll(fresh);
   EXPECT_NE(created.find("memsize = \"512\""), std::string::npos) << created;
   // The mask keeps the bits of group and others: 0600 gives 0, while 0644 would give 044 and
   // fail.
   EXPECT_EQ(testsupport::ModeOf(fresh) & 077, 0u);
}

TEST_F(DriverTest, ACorruptFileIsNeverOverwritten)
{
   std::string path = Path("vm.tqx");
   WriteAll(path, "config.version = \"8\"\n\"unterminated = \n\xff\xfe\n");
   FileState before = StateOf(path);
   const char *raw = "/vm/#a/tqx/rawCfgState/val/";
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#0/key", "memsize"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#0/value", "4"), 0);
   LogLines log;
   // failIfMissing is false here, so a file that cannot be parsed must be told apart from one that
   // is not there, or it would be replaced by a new one.
   EXPECT_EQ(Write(path, nullptr, raw, 8, false), VMDB_E_CORRUPTTQX);
   EXPECT_TRUE(log.Has("VmdbVmCfgUpdateFile: Could not load dictionary file"));
   EXPECT_TRUE(Same(before, StateOf(path)));
}

TEST_F(DriverTest, PruningKeepsOnlyThePresentKey)
{
   Load("x.present = \"FALSE\"\nx.fileName = \"a\"\nx.mode = \"b\"\n"
        "usb.present = \"FALSE\"\nusb.generic.autoconnect = \"TRUE\"\n"
        "y.PRESENT = \"FALSE\"\ny.fileName = \"c\"\nz.present = \"TRUE\"\nz.a = \"1\"\n");
   // Drops the other keys of a device whose present key is FALSE, with usb left out of this. The
   // suffix must be spelled "present": y.PRESENT does not trigger it, and y.fileName stays.
   VmdbVmCfg_PruneAbsentDevices(dict_);
   EXPECT_EQ(Key("x.present"), "FALSE");
   EXPECT_EQ(Key("x.fileName"), "<absent>");
   EXPECT_EQ(Key("x.mode"), "<absent>");
   EXPECT_EQ(Key("usb.generic.autoconnect"), "TRUE");
   EXPECT_EQ(Key("y.fileName"), "c");
   EXPECT_EQ(Key("z.a"), "1");
   // Spelled in capitals, the USB present key still keeps the USB settings.
   Dictionary_Clear(dict_);
   Load("USB.present = \"FALSE\"\nusb.generic.autoconnect = \"TRUE\"\n");
   VmdbVmCfg_PruneAbsentDevices(dict_);
   EXPECT_EQ(Key("usb.generic.autoconnect"), "TRUE");
   EXPECT_EQ(Key("usb.present"), "FALSE");
}

TEST_F(DriverTest, AFailingStorageWriterWritesNoFile)
{
   std::string path = Path("vm.tqx");
   WriteAll(path, "config.version = \"8\"\n");
   FileState before = StateOf(path);
   // Row 1 (the controller) succeeds; row 2 fails on a device whose element
   // name leaves no room for its body's paths.
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, kVal), 0);
   // Without processor and memory elements the write would be refused as incomplete, with another
   // error than the one wanted here.
   ASSERT_EQ(Vmdb_Set(ctx_, "dev/#_vcpu/class", "vcpu"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "dev/#_memory/class", "memory"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "dev/#_scsiCtlr0/class", "scsiCtlr"), 0);
   // The prefix is 6 + 190 + 1 = 197 characters. The two nodes set below it still fit, but the
   // longer paths of a disk's settings do not.
   std::string longName = "dev/#_" + std::string(190, 'z') + "/";
   ASSERT_EQ(Vmdb_Set(ctx_, (longName + "class").c_str(), "scsiDev"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, (longName + "class/scsiDev/subclass").c_str(), "disk"), 0);
   Dictionary_SetBool(dict_, true, "config.version");
   bool changed = false;
   int ret = VmdbVmCfg_CfgWrite(ctx_, path.c_str(), &ops_, 8, 1, &changed);
   EXPECT_EQ(ret, VMDB_E_BADPATH);
   EXPECT_EQ(Key("scsi0.present"), "TRUE");   // row 1 stays in the dictionary
   EXPECT_EQ(CurrentPath(), kVal);
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/access/"), 0);
   // The same failure through the whole driver: the dictionary is changed in part by then, so the
   // error has to stop the save.
   EXPECT_EQ(Write(path, kVal, nullptr, 8), VMDB_E_BADPATH);
   EXPECT_TRUE(Same(before, StateOf(path)));
}

TEST_F(DriverTest, AFileTheProcessMayNotWriteIsRefused)
{
   std::string path = Path("vm.tqx");
   WriteAll(path, "config.version = \"8\"\n");
   ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
   ASSERT_EQ(chmod(path.c_str(), 0644), 0);
   int status = testsupport::RunChild([&]() {
      // The group goes first, since a process that has given up root may no longer change it.
      if (setgid(65534) != 0 || setuid(65534) != 0) {
         return 2;
      }
      int ret = VmdbVmCfg_UpdateConfigFile(ctx_, path.c_str(), true, nullptr, nullptr, kVal,
                                           nullptr, 8, 0, nullptr);
      return ret == VMDB_E_ACCESS ? 0 : 1;
   });
   if (getuid() != 0) {
      GTEST_SKIP() << "needs root to start a child without it";
   }
   EXPECT_EQ(status, 0);
}

TEST_F(DriverTest, ALockHeldElsewhereFailsTheWrite)
{
   std::string path = Path("vm.tqx");
   WriteAll(path, "config.version = \"8\"\n");
   FileState before = StateOf(path);
   int status = testsupport::RunChild([&]() {
      FileLockToken *t = FileLock_Lock(path.c_str(), false, 0, nullptr, nullptr);
      if (t == nullptr) {
         return 2;
      }
      char *text = nullptr;
      // Another process holds it: wait on a child of our own to try.
      pid_t pid = fork();
      if (pid == 0) {
         int ret = VmdbVmCfg_UpdateConfigFile(ctx_, path.c_str(), true, nullptr, nullptr,
                                              nullptr, "/vm/#a/tqx/rawCfgState/val/", 8, 0,
                                              &text);
         bool ok = ret == VMDB_E_MESSAGE && text != nullptr &&
                   strstr(text, "Failed to obtain write lock on file") != nullptr;
         _exit(ok ? 0 : 1);
      }
      int st = 0;
      // The lock must be held until the attempt is over, so the wait comes before the unlock.
      waitpid(pid, &st, 0);
      FileLock_Unlock(t, nullptr, nullptr);
      // 3 stands for a process ended by a signal, 1 for a wrong answer and 2 for a lock that could
      // not be taken at the start.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 3;
   });
   EXPECT_EQ(status, 0);
   EXPECT_TRUE(Same(before, StateOf(path)));
}

TEST_F(DriverTest, RequestsAndDeletesAreChecked)
{
   std::string path = Path("vm.tqx");
   WriteAll(path, "config.version = \"8\"\n");
   ASSERT_EQ(Read(path), 0);
   // The request path must lie below the VM path and name a request.
   const char *bad[] = {"/vm/#b/tqx/cfgState/new", "/vm/#a/tqx", "/vm/#a/tqx/cfgState/val/x",
                        "/x"};
   // The four stand for another VM, a path that names no request, one inside val and one outside
   // the VMs altogether.
   for (const char *req : bad) {
      EXPECT_EQ(VmdbVmCfg_WriteCfgStateRequest(ctx_, kVm, path.c_str(), true, nullptr, nullptr,
                                               req, nullptr),
                VMDB_E_INVALIDARG)
         << req;
   }
   EXPECT_EQ(CurrentPath(), "/access/");
   // Kinds without a mapping are refused, never a crash.
   int32_t c, h;
   EXPECT_EQ(VmdbVmCfgReadFile(ctx_, VMDBVMCFG_FILE_HOSTSETTINGS, nullptr, nullptr, nullptr,
                               nullptr, kVal, nullptr, &c, &h, nullptr),
             VMDB_E_NOTIMPL);
   EXPECT_EQ(VmdbVmCfgUpdateFile(ctx_, VMDBVMCFG_FILE_HOSTSETTINGS, nullptr, false, nullptr,
                                 nullptr, kVal, nullptr, 0, 0, nullptr, false),
             VMDB_E_NOTIMPL);
   EXPECT_EQ(VmdbVmCfg_DeleteHostFile(ctx_, VMDBVMCFG_FILE_HOSTCONFIG), VMDB_E_NOTIMPL);
   EXPECT_EQ(VmdbVmCfg_DeleteHostFile(ctx_, VMDBVMCFG_FILE_HOSTSETTINGS), VMDB_E_INVALIDARG);
   EXPECT_EQ(VmdbVmCfg_DeleteConfigFile(ctx_, nullptr), VMDB_E_INVALIDARG);
   // Deleting: the file, then the tree; a file that cannot go is -1.
   EXPECT_EQ(VmdbVmCfg_DeleteConfigFileAndTree(ctx_, path.c_str(), kVm), 0);
   EXPECT_FALSE(testsupport::Exists(path));
   EXPECT_EQ(Vmdb_Exists(ctx_, kVm), 1);
   LogLines log;
   // The file went with the call before, so a second delete is an error and not a quiet success.
   EXPECT_EQ(VmdbVmCfg_DeleteConfigFile(ctx_, path.c_str()), VMDB_E_FAIL);
   EXPECT_TRUE(log.Has("VmdbVmCfgDeleteFile: could not delete"));
}

TEST_F(DriverTest, HostSettingsLiveBelowTheHostPathSeam)
{
   // The root goes in front of the built-in paths and is not tied to a context, so it is taken
   // back at the end; later tests would otherwise look below this test's directory.
   HostPath_SetRoot(dir_.c_str());
   char *path = VmdbVmCfgHostFilePath(VMDBVMCFG_FILE_HOSTCONFIG);
   EXPECT_EQ(std::string(path), dir_ + "/etc/norvane/config");
   free(path);
   path = VmdbVmCfgHostFilePath(VMDBVMCFG_FILE_HOSTSETTINGS);
   EXPECT_EQ(std::string(path), dir_ + "/usr/lib/norvane/settings");
   free(path);
   EXPECT_EQ(VmdbVmCfgHostFilePath(VMDBVMCFG_FILE_VM), nullptr);
   // Reading and writing the host configuration: hostSettingsTest.cc.
   HostPath_SetRoot(nullptr);
}

// ---- A snapshot's configuration, from a source of the test's own ----

SnapshotStringList *List(std::initializer_list<const char *> items)
{
   // tail points at the link to fill next, first head and then the next field of the last node, so
   // the order is kept and the first item needs no special case. With no items the result is null.
   SnapshotStringList *head = nullptr;
   SnapshotStringList **tail = &head;
   for (const char *s : items) {
      *tail = static_cast<SnapshotStringList *>(calloc(1, sizeof(SnapshotStringList)));
      (*tail)->str = strdup(s);
      tail = &(*tail)->next;
   }
   return head;
}

// The uid picks the outcome: 1 gives a good text, 2 reports success with a text that cannot be
// parsed, and others are not found. The text is a heap copy, to be released by whoever receives
// it.
SnapshotError FakeConfig(const char *, KeyLocatorState *, KeySafeUserRing *, int32_t uid,
                         char **text)
{
   if (uid == 1) {
      *text = strdup("config.version = \"8\"\nscsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"now.tqdk\"\n");
      return {SNAPSHOT_SUCCESS, 0};
   }
   if (uid == 2) {
      *text = strdup("config.version = \"8\"\n\"broken\n\xff\n");
      return {SNAPSHOT_SUCCESS, 0};
   }
   *text = nullptr;
   return {SNAPSHOT_NOTFOUND, 0};
}

// The lists run in parallel: the first file belongs to the first name. The file differs from the
// now.tqdk in FakeConfig's text, so the test can tell which of the two reached the tree.
SnapshotError FakeDisks(const char *, KeyLocatorState *, KeySafeUserRing *, int32_t,
                        bool, SnapshotStringList **names, SnapshotStringList **files,
                        int32_t *count)
{
   *names = List({"scsi0:0"});
   *files = List({"then-000001.tqdk"});
   *count = 1;
   return {SNAPSHOT_SUCCESS, 0};
}

TEST_F(DriverTest, ASnapshotsConfigurationShowsItsDisks)
{
   // Without snapshot files the library's answer is an error.
   std::string err;
   char *text = nullptr;
   EXPECT_EQ(VmdbVmCfg_ReadSnapshotConfig(ctx_, kVm, "/x/vm.tqx", 1, nullptr, nullptr, &text),
             VMDB_E_CORRUPTTQX);
   EXPECT_NE(std::string(text).find("Could not read snapshot (UID 1) from configuration file "
                                    "\"/x/vm.tqx\""),
             std::string::npos);
   free(text);

   VmdbVmCfgSnapshotSource fake = {FakeConfig, FakeDisks, Snapshot_FreeString};
   VmdbVmCfg_SetSnapshotSource(&fake);
   EXPECT_EQ(VmdbVmCfg_ReadSnapshotConfig(ctx_, kVm, "/x/vm.tqx", 1, nullptr, nullptr, nullptr),
             0);
   EXPECT_EQ(CurrentPath(), "/access/");
   EXPECT_EQ(Node("/vm/#a/tqx/cfgState/val/dev/#_scsiDev0:0/class/scsiDev/subclass/disk/file"),
             "then-000001.tqdk");
   EXPECT_EQ(VmNode("tqx/cfgVersion"), "8");
   text = nullptr;
   EXPECT_EQ(VmdbVmCfg_ReadSnapshotConfig(ctx_, kVm, "/x/vm.tqx", 2, nullptr, nullptr, &text),
             VMDB_E_CORRUPTTQX);
   EXPECT_NE(std::string(text).find("Could not parse snapshot (UID 2)"), std::string::npos);
   free(text);
   // fake is a local variable, so the driver must stop using it before the test returns.
   VmdbVmCfg_SetSnapshotSource(nullptr);
}

}  // namespace
