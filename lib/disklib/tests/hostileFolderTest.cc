// A disk folder written by someone hostile: extents that lead out of the
// folder are never deleted, moved or grown and open only when the host
// allows it; FIFOs, sockets and devices named as a disk or an extent are
// refused without blocking; a split disk whose last extent grew reports
// its real capacity on its first open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "disklib/grow/diskLibGrow.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "disklib/tests/sparseTestUtil.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "preferences/preference.h"
#include "testsupport/testFiles.h"

namespace {

class HostileFolderTest : public disklibtest::DiskFilesTest {
protected:
  void SetUp() override {
    disklibtest::DiskFilesTest::SetUp();
    // Preferences must be up before a test switches the outside-extents setting, and TearDown ends
    // them before the base class cleans up.
    Preference_InitNoUserFiles();
    ASSERT_EQ(mkdir(Path("vm").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("docs").c_str(), 0755), 0);
    // 16 sectors of 't', the same size as the extent Describe declares, so a size mismatch cannot
    // be why an open fails.
    filetest::WriteAll(Path("docs/thesis.odt"), std::string(16 * 512, 't'));
  }
  void TearDown() override {
    Preference_Exit();
    disklibtest::DiskFilesTest::TearDown();
  }

  // Replaces vm/d.tqdk with a one-extent disk of 16 sectors (1 cylinder x 1 head x 16 sectors).
  // The extent name goes in verbatim, so a caller can pass a relative path, an absolute one or a
  // link's name.
  void Describe(const std::string &extent) {
    filetest::WriteAll(
        Path("vm/d.tqdk"),
        "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
        "createType=\"monolithicFlat\"\n\n# Extent description\nRW 16 FLAT \"" +
            extent +
            "\" 0\n\n#DDB\n\nddb.adapterType = \"lsilogic\"\n"
            "ddb.geometry.cylinders = \"1\"\nddb.geometry.heads = \"1\"\n"
            "ddb.geometry.sectors = \"16\"\n");
  }

  /* Why the open failed (its cause, "" when it opened), or a failure when
   * it has not come back in 5 s (a writer on fifo then lets it return). */
  std::string OpenWithin5s(const std::string &path, const std::string &fifo) {
    // The open runs on its own thread so that a blocked one can be timed. The cause is fetched on
    // that same thread straight after the failure, with no other library call in between.
    auto done = std::async(std::launch::async, [path] {
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(
          path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr, &h);
      if (err == 0) {
        DiskLib_Close(h);
        return std::string();
      }
      char *c = DiskLib_GetLastFailedCause();
      // A failure with no cause still gives a non-empty text, because the empty string means the
      // disk opened.
      std::string cause = c != nullptr ? c : "failed without a cause";
      free(c);
      return cause;
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << path << " still opening after 5 s";
      // A reader blocked in opening a FIFO returns once a writer opens it. O_NONBLOCK makes this
      // open fail instead of hanging when there is no reader. It has to come before get() below,
      // which waits without a limit.
      int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        close(fd);
      }
    }
    return done.get();
  }

  std::string Cause() {
    char *c = DiskLib_GetLastFailedCause();
    std::string out = c != nullptr ? c : "";
    free(c);
    return out;
  }
};

// Three ways out of the folder: a path through "..", an absolute path, and a link whose own name
// looks local. Each goes through the same steps, first with the setting off, then on.
TEST_F(HostileFolderTest, AnExtentLeadingOutOfTheFolderIsNeverTouched) {
  ASSERT_EQ(
      symlink(Path("docs/thesis.odt").c_str(), Path("vm/link.tqdk").c_str()),
      0);
  const std::string original = filetest::ReadAll(Path("docs/thesis.odt"));
  for (const std::string &extent :
       {std::string("../docs/thesis.odt"), Path("docs/thesis.odt"),
        std::string("link.tqdk")}) {
    SCOPED_TRACE(extent);
    Describe(extent);
    /* Off by default: the disk does not open and the refusal names the
     * setting that would let it. */
    DiskHandle h = nullptr;
    EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(
                  Path("vm/d.tqdk").c_str(),
                  DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr, &h)),
              (uint32_t)DISKLIBERR_PERMISSIONS);
    // Read before the unlink below, whose own failure could replace the cause of the open.
    EXPECT_NE(Cause().find(DESCRIPTOR_OUTSIDE_EXTENTS_SETTING),
              std::string::npos)
        << Cause();
    // With the setting off the unlink fails as a whole: even the descriptor, which does lie in the
    // folder, stays.
    EXPECT_NE(DiskLib_Unlink(Path("vm/d.tqdk").c_str(), nullptr), 0u);
    EXPECT_TRUE(filetest::Exists(Path("vm/d.tqdk")));

    /* Allowed, it opens and reads, but is still never grown, moved or
     * deleted. */
    Preference_SetNonPersistent(DESCRIPTOR_OUTSIDE_EXTENTS_SETTING "=TRUE",
                                true);
    ASSERT_EQ(DiskLib_Open(Path("vm/d.tqdk").c_str(),
                           DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr,
                           &h),
              0u);
    std::string sector(512, '\0');
    // The buffer starts as zeros, so 512 't' bytes can only have come from the outside file.
    EXPECT_EQ(DiskLib_Read(h, 0, 1, sector.data(), nullptr, nullptr), 0u);
    EXPECT_EQ(sector, std::string(512, 't'));
    // Closed first, so that an open handle cannot be the reason the grow and the rename fail.
    DiskLib_Close(h);
    EXPECT_NE(DiskLib_Grow(Path("vm/d.tqdk").c_str(), nullptr, 64, false,
                           nullptr, nullptr),
              0u);
    EXPECT_NE(DiskLib_Rename(Path("vm/d.tqdk").c_str(),
                             Path("vm/e.tqdk").c_str(), nullptr),
              0u);
    // Unlike the unlink above, this one succeeds: the descriptor goes and the outside extent
    // stays. The next pass writes the descriptor anew.
    EXPECT_EQ(DiskLib_Unlink(Path("vm/d.tqdk").c_str(), nullptr), 0u);
    EXPECT_FALSE(filetest::Exists(Path("vm/d.tqdk")));
    // Switched back because the next pass begins by expecting a refusal.
    Preference_SetNonPersistent(DESCRIPTOR_OUTSIDE_EXTENTS_SETTING "=FALSE",
                                true);
    EXPECT_EQ(filetest::ReadAll(Path("docs/thesis.odt")), original);
  }
  struct stat st;
  // lstat looks at the link itself, so this shows that no pass removed it; the target's bytes were
  // compared in the loop.
  EXPECT_EQ(lstat(Path("vm/link.tqdk").c_str(), &st), 0);
}

TEST_F(HostileFolderTest, ASpecialFileIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(Path("vm/fifo.tqdk").c_str(), 0600), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string sock = Path("vm/sock.tqdk");
  // Strictly less leaves room for the terminating null that strcpy adds.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, sock.c_str());
  // Binding is what creates the socket's file; nothing needs to listen on it.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  struct Case {
    const char *what;
    std::string open;
    std::string extent;
  } cases[] = {
      {"a FIFO as the descriptor", Path("vm/fifo.tqdk"), ""},
      {"a socket as the descriptor", Path("vm/sock.tqdk"), ""},
      {"a FIFO as the extent", Path("vm/d.tqdk"), "fifo.tqdk"},
      {"a socket as the extent", Path("vm/d.tqdk"), "sock.tqdk"},
      {"a character device as the extent", Path("vm/d.tqdk"), "/dev/null"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An empty extent means the special file is itself opened as the disk, so no descriptor is
    // written.
    if (!c.extent.empty()) {
      Describe(c.extent);
    }
    std::string cause = OpenWithin5s(c.open, Path("vm/fifo.tqdk"));
    // /dev/null also lies outside the folder while the setting is off, yet the cause expected is
    // the kind of file, not the setting.
    EXPECT_NE(cause.find("not a disk file"), std::string::npos) << cause;
  }
  close(s);
}

/* The members a disk names without a descriptor line, a Parallels 3.x
 * bundle's storages and a legacy COW disk's further members, are held to
 * an extent's rules: never a FIFO, socket or device, never outside the
 * folder unless the host allows it. */
TEST_F(HostileFolderTest, MembersOfBundlesAndLegacyDisksAreHeldToTheExtentRules) {
  ASSERT_EQ(mkdir(Path("vm/b.hdd").c_str(), 0755), 0);
  filetest::WriteAll(Path("vm/b.hdd/base-0.hds"), std::string(16 * 512, 'p'));
  ASSERT_EQ(mkfifo(Path("vm/b.hdd/fifo.hds").c_str(), 0600), 0);
  ASSERT_EQ(symlink(Path("docs/thesis.odt").c_str(),
                    Path("vm/b.hdd/link.hds").c_str()),
            0);
  // Two storages of 16 sectors make up the 32 of the disk; only the second one's file varies. The
  // cases open base-0.hds, a sound file, so a refusal over the second storage shows the bundle's
  // XML was consulted.
  auto bundle = [&](const std::string &second) {
    filetest::WriteAll(
        Path("vm/b.hdd/DiskDescriptor.xml"),
        "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image "
        "Version=\"1.0\">\n <Disk_Parameters><Disk_size>32</Disk_size>"
        "<Cylinders>1</Cylinders><Heads>2</Heads><Sectors>16</Sectors>"
        "</Disk_Parameters>\n <StorageData>\n"
        "  <Storage><Start>0</Start><End>16</End><Blocksize>16</Blocksize>"
        "<Image><GUID>{a}</GUID><Type>Plain</Type><File>base-0.hds</File>"
        "</Image></Storage>\n"
        "  <Storage><Start>16</Start><End>32</End><Blocksize>16</Blocksize>"
        "<Image><GUID>{a}</GUID><Type>Plain</Type><File>" +
            second +
            "</File></Image></Storage>\n </StorageData>\n <Snapshots><Shot>"
            "<GUID>{a}</GUID><ParentGUID>{00000000-0000-0000-0000-000000000000}"
            "</ParentGUID></Shot></Snapshots>\n</Parallels_disk_image>\n");
  };
  // The first of two members of 16 sectors each, 32 in total; member() below puts the second in
  // place as c-02.tqdk.
  ASSERT_TRUE(sparsetest::Make(
      "{\"kind\": \"cowd\", \"capacity\": 16, \"cowd\": {\"numDisks\": 2, "
      "\"diskNum\": 0, \"totalCapacity\": 32, \"singleCOWDiskSize\": 16}}",
      Path("vm/c.tqdk")));
  auto member = [&](bool fifo) {
    // The name may be left from an earlier case, and mkfifo and symlink both fail on an existing
    // one. On the first call there is nothing to remove, so the result is ignored.
    unlink(Path("vm/c-02.tqdk").c_str());
    if (fifo) {
      ASSERT_EQ(mkfifo(Path("vm/c-02.tqdk").c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink(Path("docs/thesis.odt").c_str(),
                        Path("vm/c-02.tqdk").c_str()),
                0);
    }
  };
  const std::string setting = DESCRIPTOR_OUTSIDE_EXTENTS_SETTING;
  struct Case {
    const char *what;
    // Run just before its case opens, not when the table is built: the cases rewrite the same XML
    // or the same second member, so the last one prepared would otherwise stand for all.
    std::function<void()> prepare;
    std::string open;
    std::string cause;
    // The FIFO to release if the open blocks; a case with another FIFO overrides it.
    std::string fifo = "vm/b.hdd/fifo.hds";
  } cases[] = {
      {"a FIFO as a bundle's storage", [&] { bundle("fifo.hds"); },
       Path("vm/b.hdd/base-0.hds"), "not a disk file"},
      {"a bundle's storage named out of the folder",
       [&] { bundle("../../docs/thesis.odt"); }, Path("vm/b.hdd/base-0.hds"),
       setting},
      {"a bundle's storage linked out of the folder",
       [&] { bundle("link.hds"); }, Path("vm/b.hdd/base-0.hds"), setting},
      {"a FIFO as a legacy disk's member", [&] { member(true); },
       Path("vm/c.tqdk"), "not a disk file", "vm/c-02.tqdk"},
      {"a legacy disk's member linked out of the folder",
       [&] { member(false); }, Path("vm/c.tqdk"), setting},
  };
  const std::string original = filetest::ReadAll(Path("docs/thesis.odt"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    std::string cause = OpenWithin5s(c.open, Path(c.fifo));
    EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
    EXPECT_EQ(filetest::ReadAll(Path("docs/thesis.odt")), original);
  }
  /* Allowed, the bundle whose storage lies outside opens and reads it. */
  bundle("../../docs/thesis.odt");
  Preference_SetNonPersistent(DESCRIPTOR_OUTSIDE_EXTENTS_SETTING "=TRUE", true);
  EXPECT_EQ(OpenWithin5s(Path("vm/b.hdd/base-0.hds"), Path("vm/b.hdd/fifo.hds")), "");
  Preference_SetNonPersistent(DESCRIPTOR_OUTSIDE_EXTENTS_SETTING "=FALSE", true);
}

TEST_F(HostileFolderTest,
       ASplitDiskWhoseLastExtentGrewReportsItsCapacityOnFirstOpen) {
  // 8192 sectors split at 4096 give two extents, the second being s-s002.tqdk.
  ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "vm/s.tqdk", 8192, 4096), 0u);
  std::string text = filetest::ReadAll(Path("vm/s.tqdk"));
  size_t at = text.find("RW 4096 SPARSE \"s-s002.tqdk\"");
  ASSERT_NE(at, std::string::npos) << text;
  // Swaps seven characters for seven, so the descriptor now adds up to 4096 + 4000 = 8096 sectors
  // while the extent file still holds 4096.
  text.replace(at, 7, "RW 4000");
  filetest::WriteAll(Path("vm/s.tqdk"), text);
  DiskHandle h = nullptr;
  DiskLibInfo *info = nullptr;
  // Opened without the read-only flag, as the corrected extent line is expected back in the
  // descriptor after the close.
  ASSERT_EQ(DiskLib_OpenWithInfo(Path("vm/s.tqdk").c_str(), DISKLIB_OPEN_LOCK,
                                 nullptr, &h, &info),
            0u);
  // 8192 comes from the extent's real size; trusting the descriptor would give 8096.
  EXPECT_EQ(info->capacity, 8192u);
  DiskLib_FreeInfo(info);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_NE(filetest::ReadAll(Path("vm/s.tqdk"))
                .find("RW 4096 SPARSE \"s-s002.tqdk\""),
            std::string::npos);
}

} // namespace
