// Disk-library plug-ins: loading from the plug-in directory, registration
// of good and bad records, and disks served by our transport plug-in
// (peers/norvane-diskplugin) read, written and described end to end.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "disklib/nas/diskLibPluginInt.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/links/link.h"
#include "disklib/nas/nasPlugin.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "system/hostPath.h"
#include "datastruct/iovector.h"
#include "testsupport/testFiles.h"

namespace {

// A DiskLibError can carry a detail besides its code. Comparing through this ignores the detail;
// tests that care about it compare the whole value.
uint32_t Code(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err);
}

// The plug-ins are taken from the build tree, outside the directory the loader accepts, so most
// tests first copy them with Install.
std::string Built(const std::string &name)
{
   return std::string(NORVANE_BINARY_ROOT) + "/diskplugins/" + name;
}

class DiskLibPluginTest : public disklibtest::LoggedDiskLibTest {
protected:
   void SetUp() override
   {
      disklibtest::LoggedDiskLibTest::SetUp();
      // Host paths now resolve below the test's own directory, so the loader's idea of the plug-in
      // directory is the tree made next and not the one of the machine.
      HostPath_SetRoot(Path("root").c_str());
      std::string dir = Path("root");
      // mkdir makes one level at a time, so dir grows by one part per turn. The empty first part
      // makes the root itself. Mode 0755 matters, since a directory that others may write to is
      // refused.
      for (const char *part : {"", "/usr", "/lib", "/norvane", "/diskplugins"}) {
         dir += part;
         ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
      }
      pluginDir_ = dir;
   }
   void TearDown() override
   {
      disklibtest::LoggedDiskLibTest::TearDown();
      // The root is process-wide, so it is reset for the tests that follow.
      HostPath_SetRoot(nullptr);
   }
   // Copies a built plug-in into the plug-in directory and returns the new path. The copy can take
   // another name or mode without touching the built file.
   std::string Install(const std::string &name, const std::string &as = "", mode_t mode = 0644)
   {
      std::string to = pluginDir_ + "/" + (as.empty() ? name : as);
      filetest::WriteAll(to, filetest::ReadAll(Built(name)));
      // The mode is set explicitly because the umask could otherwise take away the write bits that
      // a test asks for with 0666.
      EXPECT_EQ(chmod(to.c_str(), mode), 0);
      return to;
   }
   // Searches every line captured so far for a part of the text. A test that wants to tie a
   // message to one call clears cap_.lines just before that call.
   bool Logged(const std::string &text)
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   /* A raw image of 64 sectors, sector i filled with the byte 'a' + i % 26. */
   std::string Image()
   {
      std::string data;
      for (int i = 0; i < 64; i++) {
         data += std::string(512, (char)('a' + i % 26));
      }
      filetest::WriteAll(Path("disk.img"), data);
      return data;
   }
   // A failure is recorded here but does not stop the test, and the handle is then null. Callers
   // therefore assert on the handle before they use it.
   DiskHandle OpenUrl(const std::string &url, uint32_t flags = DISKLIB_OPEN_LOCK)
   {
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(url.c_str(), flags, nullptr, &h);
      EXPECT_EQ(err, 0u) << DiskLib_Err2String(err);
      return h;
   }
   std::string pluginDir_;
};

TEST_F(DiskLibPluginTest, RecordsAreRegisteredOnlyWhenWhole)
{
   Install("norvane-diskplugin.so");
   // Given a directory, the loader takes the libraries in it. This one registers a transport and a
   // NAS plug-in; the list of transport modes gains the transport name alone, after the three
   // built-in ones.
   ASSERT_EQ(DiskLib_PluginLoadFromPath(pluginDir_.c_str()), 0u);
   EXPECT_TRUE(Logged("Registered plugin \"norvanefile\" from library"));
   EXPECT_TRUE(Logged("Registered plugin \"NorvaneNasPlugin\" from library"));
   EXPECT_TRUE(Logged("norvanefile plug-in ready (1)."));
   EXPECT_EQ(filetest::Take(DiskLib_ListTransportModes()), "file:nbdssl:nbd:norvanefile");

   std::string odd = Install("norvane-diskplugin-odd.so");
   // Cleared so that the messages checked next come from the second library and not from the
   // first.
   cap_.lines.clear();
   // Refusing single records does not fail the load: the call returns success, and the reasons
   // appear in the log.
   ASSERT_EQ(DiskLib_PluginLoadFromPath(odd.c_str()), 0u);
   // The refusal of the second norvanefile depends on the first library having been loaded above.
   // The last message shows that one good record is still taken from a library whose other records
   // are refused.
   for (const char *refusal : {
           "Version mismatch: This version of disklib only supports plugins of version 1, but "
           "plugin \"future\"",
           "does not specify a name; not registering the unnamed plugin.",
           "PluginRegister: Transport Plugin must provide a Close function.",
           "Plugin refusing failed to initialize: ",
           "must be at least version 1.0, but plugin \"older\"",
           "PluginRegister: Nas Plugin must provide an SupportStatus function.",
           "Plugin with name norvanefile is already registered.",
           "Registered plugin \"oddfile\"",
        }) {
      EXPECT_TRUE(Logged(refusal)) << refusal;
   }
   EXPECT_EQ(filetest::Take(DiskLib_ListTransportModes()),
             "file:nbdssl:nbd:norvanefile:oddfile");

   // A library none of whose records is taken is closed again.
   std::string none = Install("norvane-diskplugin-none.so");
   ASSERT_EQ(DiskLib_PluginLoadFromPath(none.c_str()), 0u);
   // With RTLD_NOLOAD, dlopen gives a handle only for a library that is already in the process, so
   // null proves that this one was unloaded. The odd library stays because oddfile was taken from
   // it.
   EXPECT_EQ(dlopen(none.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
   EXPECT_NE(dlopen(odd.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
   dlclose(dlopen(odd.c_str(), RTLD_LAZY | RTLD_NOLOAD));
}

TEST_F(DiskLibPluginTest, OnlyWellKeptLibrariesOfThePluginDirectoryLoad)
{
   // The Install calls run while the array is being filled. The entries for outside.so and link.so
   // are just paths at this point; both files are made below, before the loop uses them, and
   // absent.so is never made.
   struct {
      std::string path;
      uint32_t want;
      const char *logged;
   } cases[] = {
      {Install("norvane-diskplugin.so", "upper.SO"), DISKLIBERR_INVAL,
       "Not a shared library."},
      {Install("norvane-diskplugin.so", "open.so", 0666), DISKLIBERR_PERMISSIONS,
       "it may be written by others."},
      {Path("outside.so"), DISKLIBERR_PERMISSIONS, "it is not in the plug-in directory."},
      {pluginDir_ + "/link.so", DISKLIBERR_PERMISSIONS, "it is not in the plug-in directory."},
      {pluginDir_ + "/absent.so", DISKLIBERR_PERMISSIONS, "it does not exist."},
   };
   filetest::WriteAll(Path("outside.so"), filetest::ReadAll(Built("norvane-diskplugin.so")));
   // The link itself lies in the plug-in directory but its target does not, and it is refused with
   // the same reason as the outside file, so the check goes by where the path really leads.
   ASSERT_EQ(symlink(Path("outside.so").c_str(), (pluginDir_ + "/link.so").c_str()), 0);
   for (const auto &c : cases) {
      // Two cases share a reason, so without clearing the log the second would pass on the message
      // of the first.
      cap_.lines.clear();
      EXPECT_EQ(Code(DiskLib_PluginLoadFromPath(c.path.c_str())), c.want) << c.path;
      EXPECT_TRUE(Logged(c.logged)) << c.path;
   }
   // A directory others may write to is not even listed.
   ASSERT_EQ(chmod(pluginDir_.c_str(), 0777), 0);
   // A refused directory is not an error to the caller: the result is success and the unchanged
   // list of modes shows that nothing was registered.
   EXPECT_EQ(DiskLib_PluginLoadFromPath(pluginDir_.c_str()), 0u);
   ASSERT_EQ(chmod(pluginDir_.c_str(), 0755), 0);
   EXPECT_EQ(filetest::Take(DiskLib_ListTransportModes()), "file:nbdssl:nbd");
   // Through a library the caller opened itself.
   void *lib = dlopen(Built("norvane-diskplugin.so").c_str(), RTLD_LAZY);
   ASSERT_NE(lib, nullptr);
   EXPECT_EQ(DiskLib_PluginLoadFromHandle(lib), 0u);
   EXPECT_TRUE(Logged("Registered plugin \"norvanefile\" from library \"(Norvane internal)\"."));
   EXPECT_EQ(filetest::Take(DiskLib_ListTransportModes()), "file:nbdssl:nbd:norvanefile");
   // The disk library shuts down while the plug-in's code is still mapped, and dlclose comes last;
   // the other order could leave it calling into unmapped code. DiskLib_Init brings it up again
   // for the teardown. The handle stays the caller's to close.
   DiskLib_Exit();
   ASSERT_TRUE(DiskLib_Init());
   dlclose(lib);
}

TEST_F(DiskLibPluginTest, APluginDiskIsReadWrittenAndDescribed)
{
   Install("norvane-diskplugin.so");
   ASSERT_EQ(DiskLib_PluginLoadFromPath(pluginDir_.c_str()), 0u);
   std::string data = Image();
   // The part before the colon is the registered plug-in name, by which the open finds the
   // plug-in.
   std::string url = "norvanefile://" + Path("disk.img");
   DiskHandle h = OpenUrl(url);
   ASSERT_NE(h, nullptr);
   EXPECT_TRUE(Logged("Found matching Disklib Plugin 'norvanefile://disk.img'."));
   std::string got(64 * 512, 'x');
   ASSERT_EQ(DiskLib_Read(h, 0, 64, &got[0], nullptr, nullptr), 0u);
   EXPECT_EQ(got, data);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->capacity, 64u);
   EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_PLUGIN);
   EXPECT_EQ(info->contentId, 0x5eed0001u);
   DiskLib_FreeInfo(info);
   std::string three(3 * 512, 'Z');
   // Sectors 10 to 12, which are bytes 5120 to 6655 of the image file.
   ASSERT_EQ(DiskLib_Write(h, 10, 3, three.data(), nullptr, nullptr), 0u);
   struct {
      const char *key;
      const char *want;
   } keys[] = {{"adapterType", "lsilogic"}, {"geometry.heads", "8"},
               {"geometry.sectors", "64"}, {"geometry.biosHeads", "8"},
               {"virtualHWVersion", "21"}, {"no.such.key", nullptr}};
   // A key that nobody holds is not an error: the call succeeds and the value is null. Callers
   // must test the pointer and not just the result.
   for (const auto &k : keys) {
      char *v = nullptr;
      EXPECT_EQ(DiskLib_DBGet(h, k.key, &v), 0u) << k.key;
      if (k.want == nullptr) {
         EXPECT_EQ(v, nullptr) << k.key;
      } else {
         EXPECT_EQ(filetest::Take(v), k.want) << k.key;
      }
   }
   // A key the descriptor does not hold is the plug-in's.
   ASSERT_EQ(DiskLib_DBSet(h, "fcd.name", "served"), 0u);
   // The plug-in keeps its keys in a file beside the image, one key=value per line, so the image
   // holds nothing but disk data.
   EXPECT_EQ(filetest::ReadAll(Path("disk.img.meta")), "fcd.name=served\n");
   ASSERT_EQ(DiskLib_DBSet(h, "geometry.heads", "16"), 0u);
   // The names come as an array ended by a null pointer. Each name is a separate allocation, as is
   // the array, so both levels are freed.
   char **all = DiskLib_DBEnum(h);
   ASSERT_NE(all, nullptr);
   std::string listed;
   for (char **k = all; *k != nullptr; k++) {
      listed += std::string(*k) + ";";
      free(*k);
   }
   free(all);
   // One listing holds keys from both sources: fcd.name from the plug-in and adapterType from the
   // descriptor. The semicolon after each name keeps a longer key that merely begins the same way
   // from matching.
   EXPECT_NE(listed.find("fcd.name;"), std::string::npos);
   EXPECT_NE(listed.find("adapterType;"), std::string::npos);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // The expected image is the original with the three written sectors put in at byte 5120. The
   // file is compared after the close, when nothing is left to write.
   data.replace(10 * 512, three.size(), three);
   EXPECT_EQ(filetest::ReadAll(Path("disk.img")), data);

   h = OpenUrl(url, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(h, nullptr);
   char *v = nullptr;
   // The key was set through the handle closed above, so reading it here shows that it outlives
   // that handle.
   EXPECT_EQ(DiskLib_DBGet(h, "fcd.name", &v), 0u);
   EXPECT_EQ(filetest::Take(v), "served");
   // The write is refused on a read-only open, and the final comparison of the file shows that
   // nothing of it got through.
   EXPECT_NE(DiskLib_Write(h, 0, 1, three.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("disk.img")), data);
}

TEST_F(DiskLibPluginTest, VectorsOfSeveralElementsKeepTheirOrderAlsoWhenCompletedLater)
{
   Install("norvane-diskplugin.so");
   ASSERT_EQ(DiskLib_PluginLoadFromPath(pluginDir_.c_str()), 0u);
   // The same steps run twice, with and without the suffix that makes the plug-in complete its
   // requests later. Each round starts from a fresh image, because the round before has written to
   // it.
   for (const char *suffix : {"", "?deferred"}) {
      std::string data = Image();
      DiskHandle h = OpenUrl("norvanefile://" + Path("disk.img") + suffix);
      ASSERT_NE(h, nullptr);
      std::string a(512, '.'), b(1024, '.'), c(512, '.');
      struct iovec parts[3] = {{&a[0], a.size()}, {&b[0], b.size()}, {&c[0], c.size()}};
      IOVector v = {};
      // These counts must agree with the entries: 512 + 1024 + 512 = 2048 bytes, which is four
      // sectors starting at sector 2.
      v.startSector = 2;
      v.numSectors = 4;
      v.numBytes = 2048;
      v.numEntries = 3;
      v.read = true;
      v.entries = parts;
      ASSERT_EQ(DiskLibRWv(h, &v, nullptr, nullptr), 0u) << suffix;
      // Sectors 2 to 5 hold c, d, e and f, so the first buffer must be all c, the second d then e,
      // and the third f. The buffers are read right after the call, so with no callback given it
      // must not return before the data is there, even in the deferred round.
      EXPECT_EQ(a + b + c, data.substr(2 * 512, 2048)) << suffix;
      // The entries hold raw pointers into these strings, so the new contents keep the lengths the
      // entries were built with. A different digit per buffer makes a swapped order visible in the
      // file.
      a.assign(512, '1');
      b.assign(1024, '2');
      c.assign(512, '3');
      v.read = false;
      ASSERT_EQ(DiskLibRWv(h, &v, nullptr, nullptr), 0u) << suffix;
      EXPECT_EQ(DiskLib_Close(h), 0u);
      EXPECT_EQ(filetest::ReadAll(Path("disk.img")).substr(2 * 512, 2048), a + b + c) << suffix;
   }
}

TEST_F(DiskLibPluginTest, UnclaimedAndFailingPluginURLsFailTheOpen)
{
   Install("norvane-diskplugin.so");
   ASSERT_EQ(DiskLib_PluginLoadFromPath(pluginDir_.c_str()), 0u);
   DiskHandle h = nullptr;
   // No plug-in claims this scheme, and the open ends as if a file were missing.
   EXPECT_EQ(Code(DiskLib_Open("nosuch://x", DISKLIB_OPEN_LOCK, nullptr, &h)),
             (uint32_t)DISKLIBERR_FILENOTFOUND);
   DiskLibError err = DiskLib_Open(("norvanefile://" + Path("absent.img")).c_str(),
                                   DISKLIB_OPEN_LOCK, nullptr, &h);
   EXPECT_EQ(Code(err), (uint32_t)DISKLIBERR_PLUGIN);
   // The scheme is claimed but the image does not exist. The whole value is compared, which shows
   // that the plug-in's own result travels inside the error and is not turned into
   // DISKLIBERR_FILENOTFOUND.
   EXPECT_EQ(err, DiskLib_MakeErrorFromPlugin(TARNDISKLIB_E_FILE_NOT_FOUND));
   EXPECT_TRUE(Logged("Failed to open using plugin: "));
   EXPECT_EQ(h, nullptr);
}

TEST(DiskLibPluginResult, ConvertsByTheTable)
{
   // Several results may share one error, as 4 and 25 do. The two snapshot results differ in the
   // detail alone, 1 and 0. A result without an entry, such as 16000, is wrapped as a plug-in
   // error, which keeps the low 16 bits: 0x12345 becomes 0x2345.
   struct {
      TarnDiskLibError from;
      DiskLibError want;
   } cases[] = {
      {0, DISKLIBERR_SUCCESS},
      {3, DISKLIBERR_INVAL},
      {4, DISKLIBERR_FILENOTFOUND},
      {25, DISKLIBERR_FILENOTFOUND},
      {5, DISKLIBERR_BUSY},
      {6, DISKLIBERR_NOTSUPPORTED},
      {8, DISKLIBERR_NOSPACE},
      {10, DISKLIBERR_CANCELLED},
      {11, DISKLIBERR_OPENRDONLY},
      {12, DISKLIBERR_FILEEXISTS},
      {13, DISKLIBERR_FILENOPERMISSION},
      {21, DISKLIBERR_TOOBIGFORFS},
      {22, DISKLIBERR_NAMETOOLONG},
      {13019, DiskLib_MakeError(DISKLIBERR_SNAPSHOT, 1)},
      {13021, DiskLib_MakeError(DISKLIBERR_SNAPSHOT, 0)},
      {16000, DiskLib_MakeErrorFromPlugin(16000)},
      {0x12345, DiskLib_MakeErrorFromPlugin(0x2345)},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(DiskLibPluginConvertResult(c.from), c.want) << c.from;
   }
}

// The NAS layer over our NAS plug-in, with the mount information and the
// clock of the test: files under "nas" lie on server "nas-one", under
// "other" on "srv-x" (claimed by no plug-in), "srv<N>" names server
// "nas-<N>", anything else is local.
std::string gNasBase;
// Moved forward by hand, so that the expiry of a mapping can be tested without waiting. It is not
// reset between tests; they rely on differences and not on the value itself.
uint64_t gNow = 5000;

bool TestMounts(const char *path, char **fsType, uint32_t *version, char **server,
                char **remote, char **local)
{
   std::string p = path;
   // A path outside the test directory has no mount information, and the outputs are then left
   // untouched.
   if (p.compare(0, gNasBase.size(), gNasBase) != 0) {
      return false;
   }
   // The base and the slash after it are cut off, and the first component that remains picks the
   // server: nas/a.tqdk gives nas.
   std::string rest = p.substr(gNasBase.size() + 1);
   std::string top = rest.substr(0, rest.find('/'));
   *version = 3;
   *remote = strdup("/export");
   *local = strdup((gNasBase + "/" + top).c_str());
   // For srv7 the server is nas-7. That name is a temporary string, which lives until the end of
   // the full expression, so strdup copies it in time. The local case reports ext4 and an empty
   // server name.
   if (top == "nas" || top == "other" || top.compare(0, 3, "srv") == 0) {
      *fsType = strdup("NFS");
      *server = strdup(top == "nas" ? "nas-one" : top == "other" ? "srv-x"
                                                                  : ("nas-" + top.substr(3)).c_str());
   } else {
      *fsType = strdup("ext4");
      *server = strdup("");
   }
   return true;
}

uint64_t TestClock()
{
   return gNow;
}

class DiskLibNasTest : public DiskLibPluginTest {
protected:
   void SetUp() override
   {
      // The base SetUp makes the plug-in directory, so it has to run before Install.
      DiskLibPluginTest::SetUp();
      Install("norvane-diskplugin.so");
      // TestMounts measures paths against this base, so it is set before Connect can put that
      // function to use.
      gNasBase = dir_;
      for (const char *d : {"nas", "other", "local"}) {
         ASSERT_EQ(mkdir(Path(d).c_str(), 0755), 0);
      }
      // The three files differ in content, so a copy or a change made to the wrong one shows.
      filetest::WriteAll(Path("nas/a.tqdk"), "source bytes");
      filetest::WriteAll(Path("local/a.tqdk"), "local bytes");
      filetest::WriteAll(Path("other/a.tqdk"), "other bytes");
   }
   // Kept out of SetUp because the first test needs the layer without mount information. The
   // plug-in is found through the path set here, not through an earlier load.
   void Connect()
   {
      DiskLibNasTestSetMountInfo(TestMounts);
      DiskLibNasTestSetClock(TestClock);
      DiskLibNasTestSetPluginPath(pluginDir_.c_str());
   }
   void TearDown() override
   {
      DiskLibPluginTest::TearDown();
      // The hooks and the path are process-wide; clearing them keeps later tests from asking about
      // this test's directories.
      DiskLibNasTestSetMountInfo(nullptr);
      DiskLibNasTestSetClock(nullptr);
      DiskLibNasTestSetPluginPath(nullptr);
   }
};

TEST_F(DiskLibNasTest, WithoutMountInformationNothingIsOffloaded)
{
   // A snapshot of the files and their contents, compared at the end to show that none of the
   // calls changed or added one.
   std::map<std::string, std::string> before = filetest::FilesBelow(dir_, "");
   EXPECT_EQ(Code(DiskLibNasPluginClone(Path("nas/a.tqdk").c_str(), Path("nas/b.tqdk").c_str(),
                                        0, nullptr)),
             (uint32_t)DISKLIBERR_NOTSUPPORTED);
   // Unlike the clone, a reservation that cannot be offloaded reports success and does nothing, so
   // success does not mean that space was reserved.
   EXPECT_EQ(DiskLibNasPluginReserveSpace(Path("nas/a.tqdk").c_str(), 4096, nullptr), 0u);
   DiskLibNasExtStats stats = {};
   EXPECT_EQ(Code(DiskLibNasPluginGetExtStats(Path("nas/a.tqdk").c_str(), &stats)),
             (uint32_t)DISKLIBERR_NOTSUPPORTED);
   // Starting with every bit set shows which bits the call owns: 0xf8 means that the low three
   // were cleared and the upper five left alone, even though the call fails.
   uint8_t bits = 0xff;
   EXPECT_NE(DiskLibNasPluginGetPexilSupportStatus(Path("nas").c_str(), &bits), 0u);
   EXPECT_EQ(bits, 0xf8);
   EXPECT_EQ(filetest::FilesBelow(dir_, ""), before);
   EXPECT_FALSE(Logged("Registered plugin"));
}

TEST_F(DiskLibNasTest, APluginThatClaimsTheServerRunsThePrimitives)
{
   Connect();
   // No plug-in was loaded beforehand. This first request loads it and adds the mapping from
   // nas-one to the plug-in, which the log lines below confirm.
   ASSERT_EQ(DiskLibNasPluginClone(Path("nas/a.tqdk").c_str(), Path("nas/b.tqdk").c_str(), 0,
                                   nullptr),
             0u);
   EXPECT_EQ(filetest::ReadAll(Path("nas/b.tqdk")), "source bytes");
   EXPECT_TRUE(Logged("PEXIL-NAS [NorvaneNasPlugin : nas-one] : CLONE [" + Path("nas/a.tqdk") +
                      "] succeeded."));
   EXPECT_TRUE(Logged("Mapping[1] added (nas-one <==> NorvaneNasPlugin)"));
   // The target exists now, and the clone refuses to replace it.
   EXPECT_EQ(Code(DiskLibNasPluginClone(Path("nas/a.tqdk").c_str(), Path("nas/b.tqdk").c_str(),
                                        0, nullptr)),
             (uint32_t)DISKLIBERR_FILEEXISTS);

   // The reservation extends the 12-byte file to the 4096 bytes asked for.
   ASSERT_EQ(DiskLibNasPluginReserveSpace(Path("nas/a.tqdk").c_str(), 4096, nullptr), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("nas/a.tqdk")).size(), 4096u);
   // The file is not on NFS, so the call again succeeds without touching it.
   ASSERT_EQ(DiskLibNasPluginReserveSpace(Path("local/a.tqdk").c_str(), 4096, nullptr), 0u);
   EXPECT_TRUE(Logged("is not on NFS."));
   EXPECT_EQ(filetest::ReadAll(Path("local/a.tqdk")), "local bytes");

   DiskLibNasExtStats stats = {};
   EXPECT_EQ(Code(DiskLibNasPluginGetExtStats(Path("nas/a.tqdk").c_str(), &stats)),
             (uint32_t)DISKLIBERR_NOTSUPPORTED);
   EXPECT_EQ(stats.valid, 0);
   // The log is cleared so that the message about nas-one must come from the second call.
   cap_.lines.clear();
   EXPECT_EQ(Code(DiskLibNasPluginGetExtStats(Path("nas/a.tqdk").c_str(), &stats)),
             (uint32_t)DISKLIBERR_NOTSUPPORTED);
   EXPECT_TRUE(Logged("nas server nas-one doesn't support extStats."));

   // From 0xf0 the result is 0xf3: the two low bits are set for clone and space reservation, the
   // third stays clear because StatX is 0, and the upper bits are kept.
   uint8_t bits = 0xf0;
   EXPECT_EQ(DiskLibNasPluginGetPexilSupportStatus(Path("nas").c_str(), &bits), 0u);
   EXPECT_EQ(bits, 0xf3);
   // The call was given a folder; the log shows that the question is asked for a file name inside
   // it.
   EXPECT_TRUE(Logged("Support Status for " + Path("nas") + "/tempfile: Clone 1 ResvSpace 1 StatX 0"));
   bool supported = false, extended = false;
   EXPECT_EQ(DiskLib_GetNASPEXILSupportStatus(Path("nas/a.tqdk").c_str(), &supported, &extended),
             0u);
   EXPECT_TRUE(supported);
   EXPECT_TRUE(extended);
}

TEST_F(DiskLibNasTest, AnUnclaimedServerIsAskedAgainOnlyAfterItsEntryExpired)
{
   Connect();
   // Repeats one request against srv-x. The result is the same every time, so the log is what
   // tells whether the plug-in was asked again.
   auto clone = [&] {
      return Code(DiskLibNasPluginClone(Path("other/a.tqdk").c_str(),
                                        Path("other/b.tqdk").c_str(), 0, nullptr));
   };
   // The plug-in is asked and declines, and the server is remembered with no plug-in beside it.
   EXPECT_EQ(clone(), (uint32_t)DISKLIBERR_NOTSUPPORTED);
   EXPECT_TRUE(Logged("Session init failed for NAS plugin 'NorvaneNasPlugin' for 'srv-x'"));
   EXPECT_TRUE(Logged("Mapping[1] added (srv-x : NULL)"));
   cap_.lines.clear();
   // At 1199 after the first request the remembered answer is still used, and the missing session
   // message proves that the plug-in was not asked.
   gNow += 1199;
   EXPECT_EQ(clone(), (uint32_t)DISKLIBERR_NOTSUPPORTED);
   EXPECT_TRUE(Logged("Match found for [srv-x : NULL]."));
   EXPECT_FALSE(Logged("Session init failed for NAS plugin"));
   cap_.lines.clear();
   // One more makes 1200, and the entry is now stale. It is removed and the plug-in is asked anew,
   // so the limit itself already counts as expired.
   gNow += 1;
   EXPECT_EQ(clone(), (uint32_t)DISKLIBERR_NOTSUPPORTED);
   EXPECT_TRUE(Logged("Marking mapping entry STALE for: srv-x."));
   EXPECT_TRUE(Logged("Removing stale entry for: srv-x."));
   EXPECT_TRUE(Logged("Session init failed for NAS plugin 'NorvaneNasPlugin' for 'srv-x'"));
   EXPECT_FALSE(filetest::Exists(Path("other/b.tqdk")));
}

TEST_F(DiskLibNasTest, TheThirtyThirdServerEvictsTheLeastRecentlyUsed)
{
   Connect();
   // The loop visits 33 servers, one more than the table holds. After i = 31 all 32 places are
   // taken and nothing has been removed yet.
   for (int i = 0; i <= 32; i++) {
      std::string dir = Path("srv" + std::to_string(i));
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      uint8_t bits = 0;
      ASSERT_EQ(DiskLibNasPluginGetPexilSupportStatus(dir.c_str(), &bits), 0u) << i;
      EXPECT_EQ(bits, 3) << i;
      // Asking for srv0 again leaves srv1 as the least recently used, so the server added at i =
      // 32 pushes out srv1 and not srv0.
      if (i == 31) {
         EXPECT_FALSE(Logged("Removing LRU entry"));
         // The first server becomes the most recent again.
         ASSERT_EQ(DiskLibNasPluginGetPexilSupportStatus(Path("srv0").c_str(), &bits), 0u);
      }
   }
   EXPECT_TRUE(Logged("Removing LRU entry from mapping[32]."));
   cap_.lines.clear();
   uint8_t bits = 0;
   ASSERT_EQ(DiskLibNasPluginGetPexilSupportStatus(Path("srv0").c_str(), &bits), 0u);
   // srv0 is still mapped, which it would not be if the table dropped its oldest entry regardless
   // of use.
   EXPECT_TRUE(Logged("Mapping found for [nas-0 : NorvaneNasPlugin]"));
   // srv1 was pushed out, so it has to be added again, and the full table gives up another entry
   // for it. Index 31 is the last of the 32 places.
   ASSERT_EQ(DiskLibNasPluginGetPexilSupportStatus(Path("srv1").c_str(), &bits), 0u);
   EXPECT_TRUE(Logged("Removing LRU entry from mapping[32]."));
   EXPECT_TRUE(Logged("Adding nas-1 to mapping[31]."));
}


// A native child of a disk in a folder the NAS plug-in serves: each file of
// the parent is cloned under the child's own name, the child's descriptor
// names only those files and its native parent, so a write through the
// child leaves the parent's data as it was; a type without a name rule for
// its files is refused with nothing made.
TEST_F(DiskLibNasTest, ANativeChildGetsFilesOfItsOwn)
{
   // Its destructor prints the captured log when the test has failed. A failed ASSERT returns from
   // the function at once, and a destructor still runs then, whereas a statement at the end would
   // be skipped.
   struct PrintIfFailed {
      logtest::Capture *cap;
      ~PrintIfFailed()
      {
         if (::testing::Test::HasFailure()) {
            for (const std::string &line : cap->Texts()) {
               fprintf(stderr, "%s", line.c_str());
            }
         }
      }
   } print{&cap_};
   Connect();
   // The split size is in sectors, 0 for a disk in one piece. With 4096 sectors of capacity, 2048
   // gives two extents. built tells whether the native child is expected to succeed.
   const struct {
      const char *what;
      DiskLibCreateType type;
      uint64_t split;
      bool built;
   } cases[] = {
      {"flat", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 0, true},
      {"split flat", DISKLIB_CREATETYPE_2GB_FLAT, 2048, true},
      {"sparse", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, true},
      {"split sparse", DISKLIB_CREATETYPE_2GB_SPARSE, 2048, true},
      {"custom", DISKLIB_CREATETYPE_CUSTOM, 0, false},
   };
   const uint64_t capacity = 4096;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // A folder for each type keeps the cases apart, and its place under nas makes TestMounts
      // report nas-one, the server the plug-in claims.
      std::string dir = Path(std::string("nas/") + std::to_string(c.type));
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      std::string parentPath = dir + "/par.tqdk";
      std::string childPath = dir + "/chi.tqdk";
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.createType = c.type;
      p.adapterType = 3;
      // The type decides which member of the union is filled in. The custom case also passes
      // through the last branch, but its record is never given to DiskLib_Create; it is just
      // freed.
      if (c.type == DISKLIB_CREATETYPE_MONOLITHIC_FLAT) {
         p.u.monoFlat.capacity = capacity;
         p.u.monoFlat.allocateType = 1;
      } else if (c.type == DISKLIB_CREATETYPE_2GB_FLAT) {
         p.u.splitFlat.capacity = capacity;
         p.u.splitFlat.splitSize = c.split;
      } else {
         p.u.sparse.capacity = capacity;
         p.u.sparse.grainSize = 128;
         p.u.sparse.splitSize = c.split;
      }
      p.fileName = strdup(parentPath.c_str());
      // The descriptor and its 2 MiB data file are written by hand. The layout is that of a flat
      // disk; the createType line alone makes it custom.
      if (c.type == DISKLIB_CREATETYPE_CUSTOM) {
         // A flat disk that says it was made of custom extents.
         filetest::WriteAll(dir + "/par-flat.tqdk", std::string(capacity * 512, '\0'));
         filetest::WriteAll(parentPath,
                            "# Disk DescriptorFile\nversion=1\nCID=0000002a\nparentCID=ffffffff\n"
                            "createType=\"custom\"\n\n# Extent description\nRW 4096 FLAT "
                            "\"par-flat.tqdk\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                            "ddb.encoding = \"UTF-8\"\nddb.adapterType = \"lsilogic\"\n");
      } else {
         ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      }
      DiskLib_FreeCreateParam(&p);

      // 64 KiB of the parent's own, then its data as a copy.
      std::string mine(128 * 512, 'p');
      // A step of 513 moves the mark on by one byte per sector: sector 0 at byte 0, sector 1 at
      // byte 1, up to sector 127 at byte 127. Each of the 128 sectors gets one mark, so sectors
      // read from the wrong place are noticed.
      for (size_t i = 0; i < mine.size(); i += 513) {
         mine[i] = (char)('A' + i % 26);
      }
      DiskHandle h = OpenUrl(parentPath);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(DiskLib_Write(h, 0, 128, mine.data(), nullptr, nullptr), 0u);
      // The entire disk is kept, unwritten sectors included, as the reference for the parent after
      // the child has been written to.
      std::string before(capacity * 512, '\0');
      ASSERT_EQ(DiskLib_Read(h, 0, capacity, &before[0], nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
      // Taken after the close, so the files are complete. It serves two checks: that a refused
      // child leaves the folder as it was, and that a built one leaves the parent's data files
      // alone.
      std::map<std::string, std::string> files = filetest::FilesBelow(dir, "");
      h = OpenUrl(parentPath);
      ASSERT_NE(h, nullptr);

      // No capacity is given for the child; its type matches the parent's and the flag asks for a
      // native child.
      DiskLibCreateParam cp;
      memset(&cp, 0, sizeof cp);
      cp.createType = c.type;
      cp.adapterType = 3;
      cp.createFlags = DISKLIB_CREATEFLAG_NATIVE_CHILD;
      cp.fileName = strdup(childPath.c_str());
      DiskLibError made = DiskLib_CreateChild(h, &cp, nullptr, nullptr);
      DiskLib_FreeCreateParam(&cp);
      // The parent is closed before the result is examined, so the refused case, which leaves this
      // turn early, does not keep it open.
      ASSERT_EQ(DiskLib_Close(h), 0u);
      if (!c.built) {
         EXPECT_EQ(DISKLIB_ERROR_CODE(made), (uint32_t)DISKLIBERR_NOTSUPPORTED)
            << DiskLib_Err2String(made);
         EXPECT_TRUE(Logged("NOT_REACHED lib/disklib/link.c:2925"));
         EXPECT_TRUE(Logged("Failed native DUNFS clone:"));
         // The map holds names and contents, so a leftover child file would show as well as a
         // changed parent.
         EXPECT_EQ(filetest::FilesBelow(dir, ""), files);
         continue;
      }
      ASSERT_EQ(made, 0u) << DiskLib_Err2String(made);
      EXPECT_TRUE(Logged("Created snapfile '" + childPath + "' successfully."));

      // The child's descriptor names its own files and its native parent.
      DiskLink *l = nullptr;
      // The child is opened at the link level, where the extent files and the descriptor's own
      // keys can be read.
      DiskLibOpenParams op = {};
      op.path = childPath.c_str();
      op.openFlags = DISKLIB_OPEN_RDONLY;
      ASSERT_EQ(DiskLinkOpen(&op, 0, nullptr, &l), 0u);
      LinkInfo *info = nullptr;
      ASSERT_EQ(DiskLinkGetInfo(l, &info), 0u);
      EXPECT_EQ(info->createType, c.type);
      // 4096 sectors in pieces of 2048 make two extents; an unsplit disk has one.
      EXPECT_EQ(info->extentCount, c.split != 0 ? 2 : 1);
      for (int32_t i = 0; i < info->extentCount; i++) {
         std::string name = info->extentInfo[i]->fileName;
         // The four characters after the folder are "/chi". An extent that still pointed at a file
         // of the parent would have "/par" there.
         EXPECT_EQ(name.compare(0, dir.size() + 4, dir + "/chi"), 0) << name;
      }
      DiskLinkFreeInfo(info);
      char *hint = nullptr;
      ASSERT_EQ(DiskLinkDDBGet(l, "nativeParentHint", &hint), 0u);
      // The hint is a bare file name without a folder; parent and child lie side by side.
      EXPECT_STREQ(hint, "par.tqdk");
      free(hint);
      char *estimate = nullptr;
      ASSERT_EQ(DiskLinkDDBGet(l, "nativeDeltaBytesIsEstimate", &estimate), 0u);
      EXPECT_STREQ(estimate, "no");
      free(estimate);
      EXPECT_EQ(DiskLinkClose(l), 0u);

      // A write through the child stays in the child.
      std::string theirs(128 * 512, 'c');
      // The write covers the same 128 sectors that the parent filled, so data shared between the
      // two would be overwritten and show up in the parent.
      h = OpenUrl(childPath);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(DiskLib_Write(h, 0, 128, theirs.data(), nullptr, nullptr), 0u);
      std::string back(128 * 512, '\0');
      ASSERT_EQ(DiskLib_Read(h, 0, 128, &back[0], nullptr, nullptr), 0u);
      EXPECT_TRUE(back == theirs);
      std::string rest(512, '\0');
      // The last sector was not written through the child, so it must still read as it did in the
      // parent.
      ASSERT_EQ(DiskLib_Read(h, capacity - 1, 1, &rest[0], nullptr, nullptr), 0u);
      EXPECT_TRUE(rest == before.substr((capacity - 1) * 512));
      ASSERT_EQ(DiskLib_Close(h), 0u);
      // The parent is opened again and read in full, so the comparison does not rest on anything
      // held by an earlier handle.
      h = OpenUrl(parentPath, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
      ASSERT_NE(h, nullptr);
      std::string after(capacity * 512, '\0');
      ASSERT_EQ(DiskLib_Read(h, 0, capacity, &after[0], nullptr, nullptr), 0u);
      EXPECT_TRUE(after == before);
      ASSERT_EQ(DiskLib_Close(h), 0u);
      // The parent's other files are as they were; its descriptor only
      // records the child's delta.
      for (const auto &[name, bytes] : files) {
         // Names in the map are relative to the folder and begin with "./", so the descriptor has
         // to be spelled that way to be left out.
         if (name != "./par.tqdk") {
            EXPECT_TRUE(filetest::ReadAll(dir + "/" + name) == bytes) << name;
         }
      }
   }
}

}  // namespace
