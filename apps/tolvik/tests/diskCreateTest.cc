// Disk Create, VM Create and VMTemplate Deploy end to end: the built tolvik
// in a private home, its files judged by an independent Python reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "tolvik/tests/tolvikTestUtil.h"

namespace {

using tolvikTest::RunProgram;
using tolvikTest::RunResult;

// Runs the built program and examines its disks in two ways, through the Python reader and by
// opening them with the disk library in this process. HOME and TMPDIR point into home_, while the
// command's targets lie in dir_, so counting the entries of dir_ shows whether a command left
// something beside its result.
class DiskCreateTest : public ::testing::Test {
protected:
   RunResult Tolvik(const std::vector<std::string> &args)
   {
      return RunProgram(TOLVIK_PATH, args, "",
                        {{"HOME", home_.path()}, {"TMPDIR", home_.path()}});
   }

   /* The reader's name=value lines of a disk. */
   std::map<std::string, std::string> Read(const std::string &descriptor)
   {
      RunResult r = RunProgram(PYTHON3_PATH,
                               {NORVANE_TEST_DATA "/tests/diskFilesRef.py", descriptor});
      // A failing reader is recorded without ending the test, so callers may get a partial or
      // empty map.
      EXPECT_EQ(r.status, 0) << r.err;
      std::map<std::string, std::string> facts;
      std::istringstream in(r.out);
      std::string line;
      while (std::getline(in, line)) {
         // Only the first '=' splits the line, since values such as "version=1 flags=0x3" contain
         // more of them. A line without one becomes both key and value, because npos + 1 wraps to
         // 0.
         size_t eq = line.find('=');
         std::string key = line.substr(0, eq);
         // Repeated keys are joined with '|'. The right side of += is evaluated first in C++17, so
         // count() does not yet see the entry that facts[key] creates, and a first value gets no
         // separator.
         facts[key] += (facts.count(key) != 0 ? "|" : "") + line.substr(eq + 1);
      }
      return facts;
   }

   bool OpensAndReadsZeros(const std::string &path, uint64_t lastSector)
   {
      // The library is started and stopped within each call, so every return after this point has
      // to pass DiskLib_Exit.
      if (!DiskLib_Init()) {
         return false;
      }
      DiskHandle h = nullptr;
      bool ok = DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr, &h) == 0;
      std::string buf(4096, 'x');
      // The buffer is filled with 'x' beforehand, so a read that reports success without writing
      // is not taken for zeros. Eight sectors of 512 bytes fill its 4096 bytes, and the && chain
      // skips the reads once a step has failed.
      ok = ok && DiskLib_Read(h, 0, 8, buf.data(), nullptr, nullptr) == 0 &&
           buf == std::string(4096, '\0');
      // The last sector is read as well, which shows that the disk reaches its full capacity and
      // not only that its start is readable.
      buf.assign(512, 'x');
      ok = ok && DiskLib_Read(h, lastSector, 1, buf.data(), nullptr, nullptr) == 0 &&
           buf == std::string(512, '\0');
      // The handle stays null when the open failed. An open disk must be closed before the library
      // is shut down.
      if (h != nullptr) {
         DiskLib_Close(h);
      }
      DiskLib_Exit();
      return ok;
   }

   std::string D(const std::string &name) const { return dir_.path() + "/" + name; }

   tolvikTest::TempDir home_;
   tolvikTest::TempDir dir_;
};

// Computes the expected cylinders/heads/sectors independently of the program. For ide a cylinder
// has 16*63 = 1008 sectors, so 524288 sectors give 520/16/63, with the remainder dropped.
std::string Geometry(const std::string &adapter, uint64_t c)
{
   if (adapter == "ide") {
      return std::to_string(c / 1008) + "/16/63";
   }
   // Up to 2097151 sectors, one short of 1 GiB, a cylinder has 64*32 = 2048 sectors, hence the
   // shift by 11: 524288 gives 256/64/32.
   if (c <= 0x1fffff) {
      return std::to_string(c >> 11) + "/64/32";
   }
   // Larger disks use 255*63 = 16065 sectors per cylinder, so 10240000 sectors give 637/255/63.
   return std::to_string(c / 16065) + "/255/63";
}

TEST_F(DiskCreateTest, EveryTypeOverEveryAdapter)
{
   // A megabyte is 2048 sectors, so 256MB is 524288. The 5000MB disk is split at 8323072 sectors
   // (4064MB), and the remaining 1916928 bring the sum back to 10240000. Types 0 and 1 are sparse,
   // 2 and 3 flat.
   struct Case {
      int type;
      const char *size;
      uint64_t sectors;
      const char *createType;
      std::vector<std::string> extents;
   } cases[] = {
      {0, "256MB", 524288, "monolithicSparse", {"RW 524288 SPARSE d.tqdk"}},
      {1, "5000MB", 10240000, "twoGbMaxExtentSparse",
       {"RW 8323072 SPARSE d-s001.tqdk", "RW 1916928 SPARSE d-s002.tqdk"}},
      {2, "16MB", 32768, "monolithicFlat", {"RW 32768 FLAT d-flat.tqdk 0"}},
      {3, "16MB", 32768, "twoGbMaxExtentFlat", {"RW 32768 FLAT d-f001.tqdk 0"}},
   };
   // Lives outside both loops: the first disk sets it and the other eleven must begin their uuid
   // with the same ten characters.
   std::string uuidPrefix;
   for (const Case &c : cases) {
      for (std::string adapter : {"ide", "buslogic", "lsilogic"}) {
         SCOPED_TRACE(std::to_string(c.type) + " " + adapter);
         // None of these folders exists yet, so the command has to create the whole path. One
         // folder per adapter and type lets every disk have the same file name.
         std::string dir = D(adapter + std::to_string(c.type) + "/new/sub");
         std::string disk = dir + "/d.tqdk";
         RunResult r = Tolvik({"Disk", "Create", "-f", disk, "-a", adapter, "-s", c.size, "-t",
                               std::to_string(c.type)});
         ASSERT_EQ(r.status, 0) << r.err;
         EXPECT_NE(r.out.find("Virtual disk file creation is successful, filepath: " + disk +
                              "\n"),
                   std::string::npos);
         std::map<std::string, std::string> f = Read(disk);
         EXPECT_EQ(f.count("error"), 0u) << f["error"];
         EXPECT_EQ(f["header.version"], "1");
         EXPECT_EQ(f["header.encoding"], "UTF-8");
         EXPECT_EQ(f["header.CID"], "fffffffe");
         EXPECT_EQ(f["header.parentCID"], "ffffffff");
         EXPECT_EQ(f["header.createType"], c.createType);
         EXPECT_EQ(f["ddb.adapterType"], adapter);
         EXPECT_EQ(f["ddb.geometry.cylinders"] + "/" + f["ddb.geometry.heads"] + "/" +
                      f["ddb.geometry.sectors"],
                   Geometry(adapter, c.sectors));
         EXPECT_EQ(f["ddb.virtualHWVersion"], "14");
         const std::string &longId = f["ddb.longContentID"];
         EXPECT_EQ(longId.size(), 32u);
         EXPECT_EQ(longId.find_first_not_of("0123456789abcdef"), std::string::npos);
         // The last eight of the 32 digits repeat the CID checked above.
         EXPECT_EQ(longId.substr(24), "fffffffe");
         const std::string &uuid = f["ddb.uuid"];
         EXPECT_EQ(uuid.size(), 47u);
         if (uuidPrefix.empty()) {
            uuidPrefix = uuid.substr(0, 10);
         }
         EXPECT_EQ(uuid.substr(0, 10), uuidPrefix);
         std::string extents;
         for (const std::string &e : c.extents) {
            extents += (extents.empty() ? "" : "|") + e;
         }
         std::string seen;
         // Extents of one file arrive joined with '|', those of further files under the next key.
         // count() is asked first, so the lookup does not insert an empty extent.1.
         std::istringstream parts(f["extent.0"] + (f.count("extent.1") ? "|" + f["extent.1"] : ""));
         for (std::string part; std::getline(parts, part, '|');) {
            // Cuts off what the reader appended, leaving the descriptor's extent line. "RW 32768
            // FLAT d-flat.tqdk 0 zero=1 ..." becomes "RW 32768 FLAT d-flat.tqdk 0".
            seen += (seen.empty() ? "" : "|") + part.substr(0, part.find(c.type < 2 ? " version"
                                                                                    : " zero"));
            if (c.type < 2) {
               // A new sparse extent has no grains allocated yet.
               EXPECT_NE(part.find("version=1 flags=0x3 grains=0"), std::string::npos) << part;
            } else {
               // A flat extent is there in full size from the start: 32768 sectors of 512 bytes
               // are 16777216 bytes.
               EXPECT_NE(part.find("zero=1 bytes=16777216"), std::string::npos) << part;
            }
         }
         EXPECT_EQ(seen, extents);
         EXPECT_TRUE(OpensAndReadsZeros(disk, c.sectors - 1));
      }
   }
}

TEST_F(DiskCreateTest, PreallocatedProgressRises)
{
   std::string disk = D("p.tqdk");
   RunResult r = Tolvik({"Disk", "Create", "-f", disk, "-a", "lsilogic", "-s", "256MB", "-t", "2"});
   ASSERT_EQ(r.status, 0) << r.err;
   std::istringstream in(r.out);
   std::vector<unsigned> seen;
   std::string line;
   while (std::getline(in, line)) {
      unsigned percent = 0;
      if (sscanf(line.c_str(), "Create-Disk: %u%% ", &percent) == 1) {
         // sscanf returns 1 as soon as the number is read, whatever follows it. Comparing the
         // whole line checks the percent sign and the trailing blank too.
         EXPECT_EQ(line, "Create-Disk: " + std::to_string(percent) + "% ");
         seen.push_back(percent);
      }
   }
   // Must be fatal, since front() and back() on an empty vector are undefined, and a single report
   // could not show a rise.
   ASSERT_GE(seen.size(), 2u) << r.out;
   EXPECT_GT(seen.front(), 0u);
   EXPECT_EQ(seen.back(), 100u);
   // Starts at the second report: the first need only be above 0, while later ones must rise
   // strictly and be multiples of 5.
   for (size_t i = 1; i < seen.size(); i++) {
      EXPECT_GT(seen[i], seen[i - 1]);
      EXPECT_EQ(seen[i] % 5, 0u);
   }
   EXPECT_EQ(Read(disk)["extent.0"], "RW 524288 FLAT p-flat.tqdk 0 zero=1 bytes=268435456");
}

TEST_F(DiskCreateTest, RefusalsChangeNothing)
{
   dir_.Write("old.tqdk", "old bytes");
   struct stat before;
   // The inode is kept for the check at the end, because equal bytes alone would not reveal a file
   // that was replaced by a copy.
   ASSERT_EQ(stat(D("old.tqdk").c_str(), &before), 0);
   const std::string limits = "Disk Create: Input Disk Size is not within acceptable limits.\n";
   // Sizes without a suffix are sectors, so 2047 is one short of the 1MB that is accepted below.
   // The upper limit depends on the adapter: buslogic is refused at 2041GB, a size far below the
   // 8193GB tried with lsilogic. With both a bad size and a bad type, the general message is
   // expected.
   struct Case {
      std::vector<std::string> args;
      std::string text;
   } cases[] = {
      {{"-f", D("n.tqdk"), "-a", "ide", "-s", "1000", "-t", "0"}, limits},
      {{"-f", D("n.tqdk"), "-a", "ide", "-s", "2047", "-t", "0"}, limits},
      {{"-f", D("n.tqdk"), "-a", "lsilogic", "-s", "8193GB", "-t", "0"}, limits},
      {{"-f", D("n.tqdk"), "-a", "buslogic", "-s", "2041GB", "-t", "0"}, limits},
      {{"-f", D("n.tqdk"), "-a", "ide", "-s", "100B", "-t", "0"},
       "Disk Create: Invalid input parameter disk size(-s) : 100B.\n"},
      {{"-f", D("n.tqdk"), "-a", "ide", "-s", "0", "-t", "0"},
       "Disk Create: Invalid input parameter disk size(-s) : 0.\n"},
      {{"-f", D("n.tqdk"), "-a", "pvscsi", "-s", "1GB", "-t", "0"},
       "Disk Create: Invalid input Adapter type.\n"},
      {{"-f", D("n.tqdk"), "-a", "ide", "-s", "junk", "-t", "4"},
       "Disk Create: One of the arguments passed is invalid.\n"},
      {{"-f", D("old.tqdk"), "-a", "ide", "-s", "1GB", "-t", "0"},
       "Disk Create: Failed to create virtual disk " + D("old.tqdk") + ".\n"},
      {{"-f", D("n.tqdk"), "-a", "ide", "-s", "1GB"}, "missing required argument: \"-t\""},
   };
   for (const Case &c : cases) {
      std::vector<std::string> args = {"Disk", "Create"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = Tolvik(args);
      SCOPED_TRACE(c.text);
      EXPECT_EQ(r.status, 255);
      // A search and not a comparison, because the report puts its own prefix and hint around the
      // text.
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("successful"), std::string::npos);
      EXPECT_EQ(tolvikTest::ReadFile(D("old.tqdk")), "old bytes");
      EXPECT_FALSE(std::filesystem::exists(D("n.tqdk")));
   }
   struct stat after;
   ASSERT_EQ(stat(D("old.tqdk").c_str(), &after), 0);
   EXPECT_EQ(after.st_ino, before.st_ino);
   // Only old.tqdk may remain, so a temporary file left behind by a refused create is noticed.
   EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                           std::filesystem::directory_iterator()),
             1);
   // Adapter names are accepted in upper case. This run has to come after the count, since it does
   // add files to the folder.
   RunResult upper = Tolvik({"Disk", "Create", "-f", D("u.tqdk"), "-a", "IDE", "-s", "1MB", "-t", "0"});
   EXPECT_EQ(upper.status, 0) << upper.err;
}

/* A create the disk library refuses keeps its fixed text and says why on
 * one more line of standard error: the file and the library's reason. */
TEST_F(DiskCreateTest, FailuresNameTheirCause)
{
   dir_.Write("old.tqdk", "old bytes");
   // The 4TB size passes the command's own check and is refused by the library: it is 2^33 =
   // 8589934592 sectors against a limit of 2^32 - 1. The third path uses a plain file as a folder,
   // and the reason for that is not fixed here, so only its beginning is compared.
   struct Case {
      std::string path, size, type, cause;
      bool whole;   // else the cause begins so and a reason follows
   } cases[] = {
      {D("old.tqdk"), "1GB", "0", D("old.tqdk") + ": The file already exists", true},
      {D("big.tqdk"), "4TB", "0",
       D("big.tqdk") + ": capacity of 8589934592 sectors above the 2 TiB - 1 sector limit "
                       "(4294967295 sectors) of type 0",
       true},
      {D("old.tqdk/n.tqdk"), "1GB", "2", D("old.tqdk/n.tqdk") + ": ", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path + " " + c.size);
      RunResult r =
         Tolvik({"Disk", "Create", "-f", c.path, "-a", "lsilogic", "-s", c.size, "-t", c.type});
      EXPECT_EQ(r.status, 255);
      std::string text = "Disk Create: Failed to create virtual disk " + c.path + ".\n";
      size_t at = r.err.find(text);
      ASSERT_NE(at, std::string::npos) << r.err;
      /* The cause is the last line, after the fixed text and its hint. */
      size_t last = r.err.rfind('\n', r.err.size() - 2);
      // The search started at size - 2 to skip the closing newline, so it found the newline that
      // ends the line before the cause.
      ASSERT_NE(last, std::string::npos) << r.err;
      std::string causeLine = r.err.substr(last + 1);
      if (c.whole) {
         EXPECT_EQ(causeLine, c.cause + "\n");
      } else {
         EXPECT_EQ(causeLine.compare(0, c.cause.size(), c.cause), 0) << r.err;
         // The extra 1 is the newline, so at least one character of a reason must follow the
         // "file: " prefix.
         EXPECT_GT(causeLine.size(), c.cause.size() + 1) << r.err;
      }
      EXPECT_EQ(tolvikTest::ReadFile(D("old.tqdk")), "old bytes");
      EXPECT_FALSE(std::filesystem::exists(D("big.tqdk")));
   }
   EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                           std::filesystem::directory_iterator()),
             1);
}

TEST_F(DiskCreateTest, VmCreateWritesConfigurationAndFirstDisk)
{
   RunResult r = Tolvik({"VM", "Create", "-n", "w", "-d", D("vms"), "-g", "windows11-64"});
   ASSERT_EQ(r.status, 0) << r.err << r.out;
   std::string config = tolvikTest::ReadFile(D("vms/w.tqx"));
   for (const char *line : {"config.version = \"8\"", "virtualHW.version = \"21\"",
                            "guestOS = \"windows11-64\"", "numvcpus = \"2\"",
                            "memsize = \"4096\""}) {
      EXPECT_NE(config.find(line), std::string::npos) << line << "\n" << config;
   }
   EXPECT_NE(r.out.find("TQX file is created, filepath: " + D("vms/w.tqx") + "\n"),
             std::string::npos);
   std::map<std::string, std::string> f = Read(D("vms/w.tqdk"));
   EXPECT_EQ(f.count("error"), 0u) << f["error"];
   EXPECT_EQ(f["header.createType"], "monolithicSparse");
   EXPECT_EQ(f["ddb.adapterType"], "lsilogic");
   // No size was given, so this is the default disk: 134217728 sectors of 512 bytes are 64 GiB.
   // The 30 characters end inside the word "version", before the details that the reader adds.
   EXPECT_EQ(f["extent.0"].substr(0, 30), "RW 134217728 SPARSE w.tqdk ver");

   /* Refusals leave the directory as it was. */
   std::string before = config;
   // The last case repeats the name w with another guest type, so an overwrite would change the
   // guestOS line and show up in the comparison with before.
   struct Case {
      std::vector<std::string> args;
      std::string text;
   } cases[] = {
      {{"-n", "x", "-d", D("vms")}, "VM Create: missing input guest type.\n"},
      {{"-n", "a/b", "-d", D("vms"), "-g", "ubuntu-64"},
       "VM Create: check vm name input parameter and make sure it doesn't have special "
       "characters.\n"},
      {{"-n", "w", "-d", D("vms"), "-g", "ubuntu-64"},
       D("vms/w.tqx") + " tqx file already exists, delete it and rerun again.\n"},
   };
   for (const Case &c : cases) {
      std::vector<std::string> args = {"VM", "Create"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult bad = Tolvik(args);
      EXPECT_EQ(bad.status, 255);
      EXPECT_NE(bad.err.find(c.text), std::string::npos) << bad.err;
   }
   EXPECT_EQ(tolvikTest::ReadFile(D("vms/w.tqx")), before);
   // The two entries are w.tqx and w.tqdk. The count has to come before the custom guest run
   // below, which writes into the same folder.
   EXPECT_EQ(std::distance(std::filesystem::directory_iterator(D("vms")),
                           std::filesystem::directory_iterator()),
             2);

   /* A configuration that cannot be written: no disk, no success. */
   dir_.Write("plain", "not a directory");
   // The target folder is a plain file here, so the configuration cannot be written. The failure
   // text is expected on standard output, unlike the refusals above.
   RunResult failed = Tolvik({"VM", "Create", "-n", "f", "-d", D("plain"), "-g", "ubuntu-64"});
   EXPECT_EQ(failed.status, 255);
   EXPECT_NE(failed.out.find("Create VM failed.\n"), std::string::npos) << failed.out;
   EXPECT_EQ(failed.out.find("TQX file is created"), std::string::npos);
   EXPECT_EQ(tolvikTest::ReadFile(D("plain")), "not a directory");

   // An unknown key for -c is not an error: the run reports it at the very start of its output and
   // continues with other5xlinux-64 as the guest.
   RunResult custom = Tolvik({"VM", "Create", "-n", "c", "-d", D("vms"), "-c", "nosuchkey"});
   ASSERT_EQ(custom.status, 0) << custom.err;
   EXPECT_EQ(custom.out.find("nosuchkey no such valid gos key found.\n"), 0u) << custom.out;
   EXPECT_NE(tolvikTest::ReadFile(D("vms/c.tqx")).find("guestOS = \"other5xlinux-64\""),
             std::string::npos);
}

TEST_F(DiskCreateTest, TemplateDeployMovesTheTemplate)
{
   dir_.Write("t.tqtx", "config.version = \"8\"\n");
   RunResult r = Tolvik({"VMTemplate", "Deploy", "-p", D("t.tqtx")});
   ASSERT_EQ(r.status, 0) << r.err;
   // The template is moved and not copied: its old name is gone and the bytes are found under
   // .tqx.
   EXPECT_FALSE(std::filesystem::exists(D("t.tqtx")));
   EXPECT_EQ(tolvikTest::ReadFile(D("t.tqx")), "config.version = \"8\"\n");

   dir_.Write("u.TQTX", "x");
   // t.tqx still exists from the first deploy, so deploying this second template would have to
   // overwrite it and must fail.
   dir_.Write("t.tqtx", "second");
   struct Case {
      // The extension is compared with its case, so .TQTX is refused although the file exists.
      std::string path, text;
   } cases[] = {
      {D("u.TQTX"), "Only .tqtx is expected as the template file name extension"},
      {D("none.tqtx"), "Provided template file does not exist."},
      {D("t.tqtx"), "Error in converting " + D("t.tqtx") + "to VM"},
   };
   for (const Case &c : cases) {
      RunResult bad = Tolvik({"VMTemplate", "Deploy", "-p", c.path});
      EXPECT_EQ(bad.status, 255);
      EXPECT_NE(bad.err.find(c.text), std::string::npos) << bad.err;
   }
   // After the failed deploy both sides are intact: the existing machine keeps its contents and
   // the template stays in place.
   EXPECT_EQ(tolvikTest::ReadFile(D("t.tqx")), "config.version = \"8\"\n");
   EXPECT_EQ(tolvikTest::ReadFile(D("t.tqtx")), "second");
}

}  // namespace
