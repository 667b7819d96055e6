// brennet clone of a powered-off VM in work/vm: a full clone that brennet
// opens again, with its own disk, name and back-link file; a linked clone
// that runs on a child of the disk under the snapshot "Clone" it took;
// clones of a named snapshot; and the refusals, which change no byte.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "brennetRun.h"
#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "snapshot/snapshot.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

namespace {

using brennettest::Result;

std::string Key(const std::string &text, const std::string &key)
{
   std::smatch m;
   std::regex re("(^|\n)" + key + " = \"([^\"]*)\"");
   return std::regex_search(text, m, re) ? m[2].str() : "<absent>";
}

class BrennetClone : public brennettest::World {
protected:
   void SetUp() override
   {
      World::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_EQ(mkdir(Path("work/vm").c_str(), 0700), 0);
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(Path("work/vm/d0.tqdk").c_str());
      p.u.sparse.capacity = 2048;
      p.u.sparse.grainSize = 128;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      Sector("work/vm/d0.tqdk", 3, 'a', true);
      testsupport::WriteAll(Path("work/vm/vm.tqx"),
                            ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                            "virtualHW.version = \"19\"\ndisplayName = \"source\"\n"
                            "nvram = \"vm.nvram\"\nscsi0.present = \"TRUE\"\n"
                            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n");
      testsupport::WriteAll(Path("work/vm/vm.nvram"), "nvram");
   }
   void TearDown() override
   {
      DiskLib_Exit();
      World::TearDown();
   }

   /* Writes (or reads back) one sector of fill through the disk's chain. */
   std::string Sector(const std::string &disk, uint64_t sector, char fill, bool write)
   {
      DiskHandle h = nullptr;
      uint32_t flags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | (write ? 0u : DISKLIB_OPEN_RDONLY);
      EXPECT_EQ(DiskLib_Open(Path(disk).c_str(), flags, nullptr, &h), 0u) << disk;
      std::string data(512, fill);
      if (h != nullptr) {
         EXPECT_EQ(write ? DiskLib_Write(h, sector, 1, data.data(), nullptr, nullptr)
                         : DiskLib_Read(h, sector, 1, &data[0], nullptr, nullptr),
                   0u);
         DiskLib_Close(h);
      }
      return data;
   }

   /* Every byte of the disk's chain, or "" when it does not open. */
   std::string Bytes(const std::string &disk, uint64_t sectors)
   {
      DiskHandle h = nullptr;
      uint32_t flags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY;
      EXPECT_EQ(DiskLib_Open(Path(disk).c_str(), flags, nullptr, &h), 0u) << disk;
      if (h == nullptr) {
         return "";
      }
      std::string data(sectors * 512, '?');
      EXPECT_EQ(DiskLib_Read(h, 0, sectors, &data[0], nullptr, nullptr), 0u) << disk;
      DiskLib_Close(h);
      return data;
   }

   /* A VM in work/<dir> whose disk d.tqdk is stream-optimized: three grains
    * of data (the last of random bytes, a record a sector longer than the
    * grain) in eight, its file ending as end says.  The disk's bytes. */
   std::string StreamVM(const std::string &dir, testsupport::StreamEnd end)
   {
      std::string data(3 * 65536, '\0');
      std::mt19937_64 rng(7);
      for (size_t i = 0; i < data.size(); i += 8) {
         uint64_t v = rng();
         memcpy(&data[i], &v, 8);
      }
      for (size_t i = 65536; i < 2 * 65536; i++) {
         data[i] = "a stream of text "[i % 17];
      }
      EXPECT_EQ(mkdir(Path("work/" + dir).c_str(), 0700), 0);
      testsupport::CreateStreamOptimizedDisk(Path("work/" + dir + "/d.tqdk"), 1024, data, end);
      testsupport::WriteAll(Path("work/" + dir + "/vm.tqx"),
                            ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                            "virtualHW.version = \"19\"\ndisplayName = \"stream\"\n"
                            "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                            "scsi0:0.fileName = \"d.tqdk\"\n");
      return data + std::string(5 * 65536, '\0');
   }

   std::map<std::string, std::string> Files() { return testsupport::FilesBelow(Path("work")); }
   std::string Names() { return testsupport::NamesOf(Files()); }
};

TEST_F(BrennetClone, AFullCloneIsAVMOfItsOwnThatBrennetOpens)
{
   Result r = Run({"clone", "vm/vm.tqx", "copy/c.tqx", "full", "-cloneName=the copy"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out, "");
   std::string cfg = testsupport::ReadAll(Path("work/copy/c.tqx"));
   EXPECT_EQ(Key(cfg, "displayName"), "the copy");
   EXPECT_EQ(Key(cfg, "scsi0:0.fileName"), "d0-cl1.tqdk");
   EXPECT_EQ(Key(cfg, "nvram"), "c.nvram");
   EXPECT_EQ(Key(cfg, "extendedConfigFile"), "c.tqxf");
   EXPECT_EQ(testsupport::ReadAll(Path("work/copy/c.nvram")), "nvram");
   EXPECT_EQ(Sector("work/copy/d0-cl1.tqdk", 3, '?', false), std::string(512, 'a'));
   /* Its back-link file names it, under a new identity. */
   std::string xml = testsupport::ReadAll(Path("work/copy/c.tqxf"));
   EXPECT_NE(xml.find("c.tqx"), std::string::npos) << xml;
   EXPECT_EQ(xml.find("vm.tqx"), std::string::npos) << xml;

   /* It opens: a powered-off VM whose tools were never seen. */
   r = Run({"checkToolsState", "copy/c.tqx"});
   EXPECT_EQ(r.out, "unknown\n") << r.err;
   EXPECT_EQ(r.status, 254);
   /* Without a name the clone is named after its source. */
   r = Run({"clone", "vm/vm.tqx", "copy2/c.tqx", "full"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(Key(testsupport::ReadAll(Path("work/copy2/c.tqx")), "displayName"),
             "Clone of source");
}

TEST_F(BrennetClone, ALinkedCloneOfTheCurrentStateHangsFromTheSnapshotItTook)
{
   Result r = Run({"clone", "vm/vm.tqx", "lc/l.tqx", "linked"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   std::string db = testsupport::ReadAll(Path("work/vm/vm.tqsd"));
   EXPECT_EQ(Key(db, "snapshot0.displayName"), "Clone");
   EXPECT_EQ(Key(db, "snapshot0.description"), "Created by clone operation.");
   EXPECT_EQ(Key(db, "snapshot0.clone0"), Path("work/lc/l.tqx"));
   std::string child = testsupport::ReadAll(Path("work/lc/d0-cl1.tqdk")).substr(0, 16384);
   EXPECT_NE(child.find("parentFileNameHint=\"" + Path("work/vm/d0.tqdk") + "\""),
             std::string::npos);
   EXPECT_EQ(Sector("work/lc/d0-cl1.tqdk", 3, '?', false), std::string(512, 'a'));
   /* It opens: a powered-off VM whose tools were never seen. */
   r = Run({"checkToolsState", "lc/l.tqx"});
   EXPECT_EQ(r.out, "unknown\n") << r.err;
   EXPECT_EQ(r.status, 254);
}

TEST_F(BrennetClone, ACloneOfANamedSnapshotReadsTheSnapshotsData)
{
   /* s1 holds 'a'; the current state has moved on to 'b'. */
   ASSERT_EQ(Run({"snapshot", "vm/vm.tqx", "s1"}).status, 0);
   std::string current = Key(testsupport::ReadAll(Path("work/vm/vm.tqx")), "scsi0:0.fileName");
   ASSERT_NE(current, "d0.tqdk");
   Sector("work/vm/" + current, 3, 'b', true);

   Result r = Run({"clone", "vm/vm.tqx", "full/f.tqx", "full", "-snapshot", "S1"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   std::string cfg = testsupport::ReadAll(Path("work/full/f.tqx"));
   EXPECT_EQ(Key(cfg, "displayName"), "Clone of source");
   EXPECT_EQ(Key(cfg, "scsi0:0.fileName"), "d0-cl1.tqdk");
   EXPECT_EQ(Sector("work/full/d0-cl1.tqdk", 3, '?', false), std::string(512, 'a'));

   /* The third word names the snapshot too; a linked clone hangs from its
    * disk, and no interim snapshot is taken. */
   r = Run({"clone", "vm/vm.tqx", "lc/l.tqx", "linked", "s1"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   std::string child = testsupport::ReadAll(Path("work/lc/d0-cl1.tqdk")).substr(0, 16384);
   EXPECT_NE(child.find("parentFileNameHint=\"" + Path("work/vm/d0.tqdk") + "\""),
             std::string::npos);
   EXPECT_EQ(Sector("work/lc/d0-cl1.tqdk", 3, '?', false), std::string(512, 'a'));
   std::string db = testsupport::ReadAll(Path("work/vm/vm.tqsd"));
   EXPECT_EQ(Key(db, "snapshot0.clone0"), Path("work/lc/l.tqx"));
   EXPECT_EQ(Key(db, "snapshot1.displayName"), "<absent>");
   r = Run({"checkToolsState", "lc/l.tqx"});
   EXPECT_EQ(r.out, "unknown\n") << r.err;
   /* The source's current state is its own still. */
   EXPECT_EQ(Sector("work/vm/" + current, 3, '?', false), std::string(512, 'b'));

   /* A missing name and a name two snapshots share are refused. */
   int32_t uid = 0;
   ASSERT_EQ(Snapshot_Take(Path("work/vm/vm.tqx").c_str(), nullptr, nullptr, "s1", "", 0, 0,
                           nullptr, 0, nullptr, nullptr, &uid, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   std::map<std::string, std::string> before = Files();
   for (const char *name : {"s2", "s1"}) {
      r = Run({"clone", "vm/vm.tqx", "x/x.tqx", "full", "-snapshot", name});
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_EQ(r.out, std::string("Error: Invalid snapshot name '") + name + "'\n\n");
      EXPECT_EQ(Files(), before) << name;
   }
}

/* A disk whose file carries a Parallels header of a layout the library does
 * not read: the clone names the file and why, and writes nothing. */
TEST_F(BrennetClone, ACloneOverADiskWithARefusedHeaderNamesItsCauseAndWritesNothing)
{
   ASSERT_EQ(mkdir(Path("work/bad").c_str(), 0700), 0);
   std::string image(4096 * 512, '\0');
   image.replace(0, 16, "WithouFreSpacExt");
   image[20] = 16;                    /* heads */
   image[29] = 8;                     /* 2048 sectors per cluster */
   image[32] = 64;                    /* table entries */
   image[38] = 2;                     /* 131072 sectors */
   testsupport::WriteAll(Path("work/bad/other.hdd"), image);
   testsupport::WriteAll(Path("work/bad/vm.tqx"),
                         ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                         "virtualHW.version = \"19\"\ndisplayName = \"bad\"\n"
                         "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                         "scsi0:0.fileName = \"other.hdd\"\n");
   /* The open before every command writes the back-link file once. */
   Run({"listSnapshots", "bad/vm.tqx"});
   std::map<std::string, std::string> before = Files();
   for (const char *type : {"full", "linked"}) {
      SCOPED_TRACE(type);
      Result r = Run({"clone", "bad/vm.tqx", "copy/c.tqx", type});
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_NE(r.out.find("Error: "), std::string::npos) << r.out;
      EXPECT_NE(r.err.find(Path("work/bad/other.hdd") +
                           ": Parallels header, block table not in sectors"),
                std::string::npos)
         << r.err;
      EXPECT_EQ(Files(), before);
   }
}

TEST_F(BrennetClone, RefusalsChangeNothing)
{
   /* The open before every command writes the back-link file; what a
    * refusal leaves is judged against a VM opened once. */
   ASSERT_EQ(Run({"clone", "vm/vm.tqx", "taken/t.tqx", "full"}).status, 0);
   struct Case {
      std::vector<std::string> args;
      const char *out;
   } cases[] = {
      {{"clone", "vm/vm.tqx"}, "Error: Missing destination pathname.\n"},
      {{"clone", "vm/vm.tqx", "x/x.tqx"}, "Error: Missing clone type: \"full\" or \"linked\".\n"},
      {{"clone", "vm/vm.tqx", "x/x.tqx", "deep"},
       "Error: Invalid clone type: must be \"full\" or \"linked\"\n"},
      {{"clone", "vm/vm.tqx", "x/x.tqx", "full", "-snapshot", "s1"},
       "Error: Invalid snapshot name 's1'\n\n"},
      /* A destination that exists is a file in the way, not a snapshot. */
      {{"clone", "vm/vm.tqx", "taken/t.tqx", "full"}, "Error: The file already exists\n"},
      {{"clone", "vm/vm.tqx", "vm/vm.tqx", "full"}, "Error: The file already exists\n"},
   };
   std::map<std::string, std::string> before = Files();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "-");
      Result r = Run(c.args);
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      if (c.out[0] != '\0') {
         EXPECT_EQ(r.out, c.out);
      } else {
         EXPECT_NE(r.out.find("Error: "), std::string::npos) << r.out;
      }
      EXPECT_EQ(Names(), testsupport::NamesOf(before));
      std::map<std::string, std::string> after = Files();
      for (const auto &[name, bytes] : before) {
         EXPECT_EQ(after[name], bytes) << name;
      }
   }

   /* A linked clone that fails removes the snapshot "Clone" it took; the
    * disk it left keeps reading the source's data, and the clone's files
    * stay as they were. */
   Result r = Run({"clone", "vm/vm.tqx", "taken/t.tqx", "linked"});
   EXPECT_EQ(r.status, 255) << r.out << r.err;
   r = Run({"listSnapshots", "vm/vm.tqx"});
   EXPECT_EQ(r.out, "Total snapshots: 0\n") << r.err;
   std::string current = Key(testsupport::ReadAll(Path("work/vm/vm.tqx")), "scsi0:0.fileName");
   EXPECT_EQ(Sector("work/vm/" + current, 3, '?', false), std::string(512, 'a'));
   std::map<std::string, std::string> after = Files();
   for (const auto &[name, bytes] : before) {
      if (name.rfind("./taken/", 0) == 0) {
         EXPECT_EQ(after[name], bytes) << name;
      }
   }
}

int64_t NowUs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* brennet clone killed at 40 random (seeded; NORVANE_KILL_SEED repeats a
 * run) instants of an unkilled run's length: every retry of the same
 * command succeeds and leaves one whole clone, its back-link file and
 * nothing else.  A kill that came after the command had settled the clone
 * finds it whole; only then may the retry find the file there. */
TEST_F(BrennetClone, KilledClonesAreRetriedAndLeaveAWholeClone)
{
   /* The open before every command writes the source's back-link file. */
   ASSERT_EQ(Run({"clone", "vm/vm.tqx", "first/c.tqx", "full"}).status, 0);
   std::filesystem::remove_all(Path("work/first"));
   const std::map<std::string, std::string> source = Files();
   const std::vector<std::string> clone = {"clone", "vm/vm.tqx", "copy/c.tqx", "full"};
   const std::string wholeNames = "./copy/c.nvram ./copy/c.tqsd ./copy/c.tqx ./copy/c.tqxf "
                                  "./copy/d0-cl1.tqdk";
   /* leftOfSettle: the staging folder's last names may stay, as a kill
    * between the settle's first unlink and its end leaves them. */
   auto whole = [&](bool leftOfSettle = false) {
      std::map<std::string, std::string> files = Files();
      std::string names;
      for (const auto &[name, bytes] : files) {
         if (leftOfSettle && name.rfind("./copy/.cloning-", 0) == 0) {
            continue;
         }
         if (name.rfind("./copy/", 0) == 0) {
            names += (names.empty() ? "" : " ") + name;
         }
      }
      const std::string cfg = files["./copy/c.tqx"];
      return names == wholeNames && Key(cfg, "scsi0:0.fileName") == "d0-cl1.tqdk" &&
             Key(cfg, "extendedConfigFile") == "c.tqxf" &&
             files["./copy/c.tqxf"].find("c.tqx") != std::string::npos &&
             Sector("work/copy/d0-cl1.tqdk", 3, '?', false) == std::string(512, 'a');
   };
   int64_t length = 0;
   for (int i = 0; i < 3; i++) {
      std::filesystem::remove_all(Path("work/copy"));
      int64_t start = NowUs();
      ASSERT_EQ(Run(clone).status, 0);
      int64_t took = NowUs() - start;
      length = i == 0 ? took : std::min(length, took);
      ASSERT_TRUE(whole());
   }
   const char *env = getenv("NORVANE_KILL_SEED");
   unsigned seed = env != nullptr ? (unsigned)strtoul(env, nullptr, 10) : std::random_device()();
   SCOPED_TRACE("NORVANE_KILL_SEED=" + std::to_string(seed));
   std::mt19937 rng(seed);
   int killed = 0;
   int settled = 0;
   for (int round = 0; killed < 40 && round < 160; round++) {
      std::filesystem::remove_all(Path("work/copy"));
      int64_t at = std::uniform_int_distribution<int64_t>(0, length)(rng);
      SCOPED_TRACE("killed at " + std::to_string(at) + " of " + std::to_string(length) + " us");
      pid_t pid = Start(clone);
      usleep((useconds_t)at);
      kill(pid, SIGKILL);
      Result first = Finish(pid);
      if (first.status == 0) {
         continue;   /* the kill came too late */
      }
      killed++;
      /* A clone whose staging folder still holds its configuration was not
       * settled: its command had not ended.  Once the settle has removed
       * that configuration the clone stands alone, whatever else of the
       * staging folder the kill left (the retry clears it). */
      struct stat st;
      bool staged = lstat(Path("work/copy/.cloning-c.tqx/c.tqx").c_str(), &st) == 0;
      bool done = !staged && whole(true);
      Result again = Run(clone);
      settled += done ? 1 : 0;
      ASSERT_TRUE(again.status == 0 ||
                  (done && again.out.find("already exists") != std::string::npos))
         << again.out << again.err;
      ASSERT_TRUE(whole()) << testsupport::NamesOf(Files());
      std::map<std::string, std::string> after = Files();
      for (const auto &[name, bytes] : source) {
         ASSERT_EQ(after[name], bytes) << name;
      }
   }
   EXPECT_EQ(killed, 40);
   printf("kills: %d, of which %d after the clone was settled\n", killed, settled);
}

}  // namespace


namespace {

/* A stream-optimized disk in each shape its file may end in: the library's
 * end-of-stream marker; none (other tools leave it out, so that the last
 * record ends the file); a footer before the marker, with the directory's
 * place all ones in the header.  Full clones before and after a snapshot
 * and a linked clone read byte for byte. */
TEST_F(BrennetClone, AStreamOptimizedDiskClonesWhateverItsFileEndsIn)
{
   const struct {
      const char *name;
      testsupport::StreamEnd end;
   } ends[] = {{"marker", testsupport::StreamEnd::kMarker},
               {"none", testsupport::StreamEnd::kNone},
               {"footer", testsupport::StreamEnd::kFooter}};
   for (const auto &e : ends) {
      SCOPED_TRACE(e.name);
      std::string dir = std::string("s-") + e.name;
      std::string disk = StreamVM(dir, e.end);
      Result r = Run({"clone", dir + "/vm.tqx", dir + "-full/c.tqx", "full"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(Bytes("work/" + dir + "-full/d-cl1.tqdk", 1024) == disk);

      ASSERT_EQ(Run({"snapshot", dir + "/vm.tqx", "s1"}).status, 0);
      r = Run({"clone", dir + "/vm.tqx", dir + "-after/c.tqx", "full"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(Bytes("work/" + dir + "-after/d-cl1.tqdk", 1024) == disk);
      r = Run({"clone", dir + "/vm.tqx", dir + "-linked/c.tqx", "linked"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(Bytes("work/" + dir + "-linked/d-cl1.tqdk", 1024) == disk);
   }
}

/* A source whose last record is cut short: the clone fails, names that
 * file and why, and leaves no clone behind; the clean-up that removed what
 * it had made is not the cause. */
TEST_F(BrennetClone, ACloneOfACorruptSourceNamesTheSource)
{
   StreamVM("bad", testsupport::StreamEnd::kNone);
   std::string path = Path("work/bad/d.tqdk");
   std::string file = testsupport::ReadAll(path);
   testsupport::WriteAll(path, file.substr(0, file.size() - 512));
   Result r = Run({"clone", "bad/vm.tqx", "copy/c.tqx", "full"});
   EXPECT_EQ(r.status, 255) << r.out << r.err;
   EXPECT_NE(r.out.find("Error: "), std::string::npos) << r.out;
   EXPECT_NE(r.err.find(path + ": compressed grain 2 at sector "), std::string::npos) << r.err;
   EXPECT_EQ(r.err.find("cloning"), std::string::npos) << r.err;
   EXPECT_EQ(testsupport::FilesBelow(Path("work/copy")).size(), 0u);
}

}  // namespace
