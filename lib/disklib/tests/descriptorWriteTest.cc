// Writing descriptors back: through a temporary and a rename, into an
// embedded area, in place, the version rules, legacy texts, and the
// encrypted package judged by an independent reader (packageRef.py).
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <set>
#include <string>

#include "keySafe/keySafe.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "file/fileIO.h"
#include "file/fileLock.h"
#include "testsupport/testFiles.h"

namespace {

const std::string kPackageRef = std::string(NORVANE_TEST_DATA) + "/packageRef.py";

// The base text for the tests: one extent, three ddb entries and a final newline, so a further
// "ddb." line can be appended as it stands. Several tests compare what was written with it byte
// for byte, so it must stay in exactly the form the writer produces.
const std::string kText =
   "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
   "createType=\"monolithicFlat\"\n\n# Extent description\nRW 100 FLAT \"a-flat.tqdk\" 0\n\n"
   "# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\nddb.encoding = \"UTF-8\"\n"
   "ddb.virtualHWVersion = \"21\"\n";

class DescriptorWriteTest : public disklibtest::LoggedDiskLibTest {
protected:
   // Builds the descriptor from text alone; file merely names where a later write would go, and
   // need not exist yet or hold the same text. A failed parse is reported but the descriptor is
   // still returned, and the caller releases it with DescriptorFree.
   Descriptor *Parse(const std::string &text, const std::string &file)
   {
      Descriptor *d = static_cast<Descriptor *>(calloc(1, sizeof(Descriptor)));
      // calloc leaves this handle all zero bits, so it is marked invalid explicitly before the
      // parser or DescriptorFree gets the descriptor.
      FileIO_Invalidate(&d->lockFile);
      d->fileName = strdup(Path(file).c_str());
      const char *cursor = text.c_str();
      EXPECT_EQ(DescriptorOpenGetLine(DescriptorBufferGetLineFunc, &cursor, d, DISKLIB_OPEN_NOIO,
                                      nullptr, nullptr),
                0u);
      return d;
   }

   // Lists the test directory, hidden names and subdirectories included, so a leftover temporary
   // shows up. A directory that cannot be opened gives the empty set.
   std::set<std::string> Entries()
   {
      std::set<std::string> names;
      DIR *dir = opendir(dir_.c_str());
      while (struct dirent *e = dir != nullptr ? readdir(dir) : nullptr) {
         if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.insert(e->d_name);
         }
      }
      if (dir != nullptr) {
         closedir(dir);
      }
      return names;
   }
};

// Tells a replaced file from one written in place: a rename puts a new inode under the name, while
// an in-place write keeps the old one. The optional mode holds just the permission bits, without
// the file type.
ino_t Inode(const std::string &path, mode_t *mode = nullptr)
{
   struct stat st = {};
   EXPECT_EQ(stat(path.c_str(), &st), 0);
   if (mode != nullptr) {
      *mode = st.st_mode & 07777;
   }
   return st.st_ino;
}

TEST_F(DescriptorWriteTest, AChangeGoesThroughATemporaryAndARename)
{
   filetest::WriteAll(Path("d.tqdk"), kText);
   // The mode is set explicitly so that the check after the write shows it was carried over to the
   // new file, rather than left to the umask.
   chmod(Path("d.tqdk").c_str(), 0640);
   ino_t before = Inode(Path("d.tqdk"));
   Descriptor *d = Parse(kText, "d.tqdk");
   EXPECT_EQ(DescriptorWrite(d, nullptr), 0u);  // unchanged: nothing written
   EXPECT_EQ(Inode(Path("d.tqdk")), before);
   DDB_Set(d->ddb, "uuid", "%s", "60 00");
   d->changed = true;
   ASSERT_EQ(DescriptorWrite(d, nullptr), 0u);
   // A successful write clears the flag, which makes the next DescriptorWrite a no-op until
   // somebody sets it again.
   EXPECT_FALSE(d->changed);
   mode_t mode = 0;
   // The temporary exists beside the old file before the rename, so the two cannot share an inode
   // number; a different number here means the file was replaced.
   EXPECT_NE(Inode(Path("d.tqdk"), &mode), before);
   EXPECT_EQ(mode, 0640u);
   std::string now = filetest::ReadAll(Path("d.tqdk"));
   EXPECT_NE(now.find("ddb.uuid = \"60 00\"\n"), std::string::npos);
   EXPECT_EQ(Entries(), std::set<std::string>{"d.tqdk"});
   DescriptorFree(d);
}

/* The check before every write-back takes exactly the texts an open takes,
 * line ends, split long lines and the entries it acts on included. */
TEST_F(DescriptorWriteTest, TheWriteBackCheckTakesWhatAnOpenTakes)
{
   // The cases are assembled from these three pieces, so that each refused text differs from an
   // accepted one in a single place.
   const std::string head =
      "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
      "createType=\"monolithicFlat\"\n\n# Extent description\n";
   const std::string extent = "RW 100 FLAT \"a-flat.tqdk\" 0\n";
   const std::string ddb = "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
   // Each row gives a text and whether it must be accepted. For the limit rows, the opening part
   // of the ddb.a line is 9 characters and the closing quote is 1: with DESC_MAX_LINE - 10 fill
   // characters the line is exactly DESC_MAX_LINE long and passes, while DESC_MAX_LINE fill
   // characters make it 10 too long, and the split pieces no longer parse.
   struct Case {
      const char *name;
      std::string text;
      bool opens;
   } cases[] = {
      {"plain", kText, true},
      {"CR and CRLF ends", head + extent + ddb + "ddb.a = \"1\"\rddb.b = \"2\"\r\n", true},
      {"no extent", head + ddb, false},
      {"line without =", head + extent + ddb + "ddb.a \"1\"\n", false},
      {"open quote", head + extent + ddb + "ddb.a = \"1\n", false},
      {"sidecars entry", head + extent + ddb + "ddb.SideCars = \"x\"\n", false},
      {"iofilters entry", head + extent + ddb + "ddb.iofilters = \"x\"\n", false},
      {"bad createType entry", head + extent + ddb + "ddb.createType = \"nothing\"\n", false},
      {"bad encoding entry", head + extent + ddb + "ddb.encoding = \"no-such\"\n", false},
      {"later encoding wins", head + extent + ddb + "ddb.encoding = \"no-such\"\n" +
                                 "ddb.encoding = \"UTF-8\"\n", true},
      {"encoding is exact", head + extent + ddb + "ddb.Encoding = \"no-such\"\n", true},
      {"long line split", head + extent + ddb + "ddb.a = \"" + std::string(DESC_MAX_LINE, 'x') +
                             "\"\n", false},
      {"line at the limit", head + extent + ddb + "ddb.a = \"" +
                               std::string(DESC_MAX_LINE - 10, 'x') + "\"\n", true},
      {"text ends at a NUL", kText + std::string(1, '\0') + "garbage\n", true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Descriptor *d = static_cast<Descriptor *>(calloc(1, sizeof(Descriptor)));
      FileIO_Invalidate(&d->lockFile);
      // The line reader gets a plain C string without a length, so the text is cut at its first
      // NUL for it. DescriptorTextParses below gets the full size, and must stop at the NUL by
      // itself to agree.
      std::string nul = c.text.substr(0, strnlen(c.text.c_str(), c.text.size()));
      const char *cursor = nul.c_str();
      bool opens = DescriptorOpenGetLine(DescriptorBufferGetLineFunc, &cursor, d,
                                         DISKLIB_OPEN_NOIO, nullptr, nullptr) == 0u;
      DescriptorFree(d);
      EXPECT_EQ(opens, c.opens);
      EXPECT_EQ(DescriptorTextParses(c.text.data(), c.text.size()), c.opens);
   }
}

TEST_F(DescriptorWriteTest, AFailedTemporaryLeavesTheFileAsItWas)
{
   filetest::WriteAll(Path("d.tqdk"), kText);
   Descriptor *d = Parse(kText, "d.tqdk");
   // Where the temporary would go there is a directory: no temporary, no
   // write in place either.
   char *temp = FileIO_AtomicTempPath(Path("d.tqdk").c_str());
   // The name comes from the same function the writer is expected to use, so the directory
   // occupies exactly the place of the temporary.
   ASSERT_EQ(mkdir(temp, 0700), 0);
   DDB_Set(d->ddb, "uuid", "%s", "1");
   d->changed = true;
   EXPECT_NE(DescriptorWrite(d, nullptr), 0u);
   // The flag survives a failure, so the change is still pending and a later write will try again.
   EXPECT_TRUE(d->changed);
   EXPECT_EQ(filetest::ReadAll(Path("d.tqdk")), kText);
   // The obstacle has to go before the second half; otherwise the next write could fail for want
   // of a temporary and say nothing about the text check.
   rmdir(temp);
   free(temp);
   // A text that would not parse again is never written.
   free(d->extents[0].text);
   // The embedded newline would turn one extent line into two, the second of which is no valid
   // line. The string is heap allocated because the descriptor owns it and frees it.
   d->extents[0].text = strdup("\"a-flat.tqdk\" 0\nnot a line");
   EXPECT_EQ(DescriptorWrite(d, nullptr), (DiskLibError)DISKLIBERR_INVALIDDISK);
   EXPECT_EQ(filetest::ReadAll(Path("d.tqdk")), kText);
   DescriptorFree(d);
}

TEST_F(DescriptorWriteTest, AnEmbeddedAreaIsWrittenWholeOrNotAtAll)
{
   // The layout is 512 bytes before the area, 2048 bytes of area and 4 bytes after it. Different
   // fill letters make a write that strays over either edge visible.
   std::string file = std::string(512, 'G') + std::string(2048, 'o') + "TAIL";
   filetest::WriteAll(Path("s.tqdk"), file);
   Descriptor *d = Parse(kText, "s.tqdk");
   d->embeddedOffset = 512;
   d->embeddedSize = 2048;
   d->changed = true;
   ASSERT_EQ(DescriptorWrite(d, nullptr), 0u);
   std::string now = filetest::ReadAll(Path("s.tqdk"));
   ASSERT_EQ(now.size(), file.size());
   EXPECT_EQ(now.substr(0, 512), std::string(512, 'G'));
   // The rest of the area is filled with NULs, so none of the old 'o' bytes remain behind the text
   // for a reader to run into.
   EXPECT_EQ(now.substr(512 + kText.size(), 2048 - kText.size()),
             std::string(2048 - kText.size(), '\0'));
   EXPECT_EQ(now.substr(512, kText.size()), kText);
   // The area ends at 512 + 2048 = 2560, and what follows must be untouched.
   EXPECT_EQ(now.substr(2560), "TAIL");
   // Longer than the area: refused, nothing written.
   d->embeddedSize = 100;
   // The successful write above cleared the flag; without setting it again this call would return
   // 0 without reaching the size check.
   d->changed = true;
   EXPECT_EQ(DescriptorWrite(d, nullptr), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(filetest::ReadAll(Path("s.tqdk")), now);
   DescriptorFree(d);
}

// Filled by the hook below. The hook is a lambda without captures, so it needs a variable at
// namespace scope to hand the contents back.
std::string gAtTruncate;

TEST_F(DescriptorWriteTest, AnInPlaceWriteLeavesANulBeforeItTruncates)
{
   // The old file is 301 bytes longer than the new text, so the write must shorten it and there is
   // a moment when old bytes still follow the new ones.
   std::string old = kText + std::string(300, '#') + "\n";
   filetest::WriteAll(Path("d.tqdk"), old);
   ino_t before = Inode(Path("d.tqdk"));
   Descriptor *d = Parse(kText, "d.tqdk");
   d->directWrite = true;
   d->changed = true;
   // The hook sees the file after the new text is in place but before it is shortened, which is
   // the state a crash at that point would leave.
   DescriptorTestSetDirectWriteHook(
      [](const char *path) { gAtTruncate = filetest::ReadAll(path); });
   ASSERT_EQ(DescriptorWrite(d, nullptr), 0u);
   DescriptorTestSetDirectWriteHook(nullptr);
   std::string now = filetest::ReadAll(Path("d.tqdk"));
   EXPECT_EQ(Inode(Path("d.tqdk")), before);
   ASSERT_EQ(gAtTruncate.size(), old.size());
   EXPECT_EQ(gAtTruncate.substr(0, now.size()), now);
   // This NUL separates the new text from the remaining '#' bytes. Without it a reader would carry
   // on into the old tail.
   EXPECT_EQ(gAtTruncate[now.size()], '\0');
   // What a reader makes of the file at that moment is the new text.
   Descriptor *mid = Parse(gAtTruncate, "d.tqdk");
   EXPECT_EQ(mid->numExtents, 1);
   DescriptorFree(mid);
   DescriptorFree(d);
}

TEST_F(DescriptorWriteTest, VersionsFollowWhatTheTextHolds)
{
   // The version column counts for accepted rows alone. A refused change must leave the
   // descriptor's version as it was, whatever the row says.
   struct Case {
      const char *what;
      void (*change)(Descriptor *d);
      DiskLibError result;
      int32_t version;
   } cases[] = {
      {"plain", [](Descriptor *) {}, 0, 1},
      {"change tracked", [](Descriptor *d) { d->changeTrackPath = strdup("d-ctk.tqdk"); }, 0, 3},
      {"sector sizes", [](Descriptor *d) { DDB_Set(d->ddb, "physicalSectorSize", "%s", "4096"); },
       0, 6},
      {"a package", [](Descriptor *d) { d->kind = DESC_KIND_ENCRYPTED; }, 0, 2},
      {"I/O filters", [](Descriptor *d) { DDB_Set(d->ddb, "iofilters", "%s", "x"); },
       DISKLIBERR_INVAL, 1},
      // A reader refuses sidecars in every version: no version may carry one.
      {"sidecars beside sector sizes",
       [](Descriptor *d) {
          DDB_Set(d->ddb, "logicalSectorSize", "%s", "4096");
          DDB_Set(d->ddb, "sidecars", "%s", "x");
       },
       DISKLIBERR_INVAL, 6},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Descriptor *d = Parse(kText, "d.tqdk");
      // No row expects 5, so an accepted row passes only if the version was really worked out
      // anew, downwards as well as upwards, and a refused row only if it was left alone.
      d->version = 5;
      c.change(d);
      EXPECT_EQ(DescriptorUpdateVersion(d), c.result);
      EXPECT_EQ(d->version, c.result == 0 ? c.version : 5);
      DescriptorFree(d);
   }
}

TEST_F(DescriptorWriteTest, ALegacyTextKeepsItsOtherLines)
{
   // The rewrite starts from the lines on disk, not from the parsed text: the old VERSION line is
   // dropped, the other lines keep their order, and both ddb values are appended as "#vm|" lines.
   // Here VERSION 3 in second place becomes VERSION 7 near the end, followed by TOOLSVERSION 9.
   std::string legacy = "DRIVETYPE scsi\n#vm|VERSION 3\nCYLINDERS 100\nACCESS \"a.dsk\" 0 100\n";
   filetest::WriteAll(Path("l.dsk"), legacy);
   Descriptor *d = Parse(kText, "l.dsk");
   d->kind = DESC_KIND_LEGACY;
   DDB_Set(d->ddb, "virtualHWVersion", "%s", "7");
   DDB_Set(d->ddb, "toolsVersion", "%s", "9");
   d->changed = true;
   ASSERT_EQ(DescriptorWrite(d, nullptr), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("l.dsk")),
             "DRIVETYPE scsi\nCYLINDERS 100\nACCESS \"a.dsk\" 0 100\n#vm|VERSION 7\n"
             "#vm|TOOLSVERSION 9\n");
   DescriptorFree(d);
}

TEST_F(DescriptorWriteTest, AReadOnlyForeignImageIsNeverRewritten)
{
   Descriptor *d = Parse(kText, "v.vhdx");
   d->kind = DESC_KIND_VHDX;
   d->changed = true;
   EXPECT_EQ(DescriptorWrite(d, nullptr), (DiskLibError)DISKLIBERR_NOTSUPPORTED);
   d->kind = DESC_KIND_NBD;
   // This kind reports success yet writes nothing, unlike the one above, which is refused. The
   // file was never created, so the empty directory below covers both calls.
   EXPECT_EQ(DescriptorWrite(d, nullptr), 0u);
   EXPECT_TRUE(Entries().empty());
   DescriptorFree(d);
}

TEST_F(DescriptorWriteTest, APackageReadsBackInAnIndependentReader)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "pass", "AES-256", nullptr), 0);
   KeySafe *safe = nullptr;
   ASSERT_EQ(DiskLibNewKeySafeFromUserRing(ring, &safe), 0u);
   const uint8_t *material = nullptr;
   size_t materialLen = 0;
   ASSERT_EQ(KeySafe_GetKey(safe, &material, &materialLen), 0);
   // The key material goes onto a command line as text, so it is cut at its first NUL, with the
   // reported length as the bound in case there is none. The material itself is not freed here.
   std::string keyText(reinterpret_cast<const char *>(material),
                       strnlen(reinterpret_cast<const char *>(material), materialLen));
   for (bool embedded : {false, true}) {
      SCOPED_TRACE(embedded ? "embedded" : "whole file");
      // The target must exist with its full size for the embedded round: 512 bytes ahead of the
      // area plus 8192 of area. The whole-file round starts from a single byte that the write
      // replaces.
      filetest::WriteAll(Path("e.tqdk"), std::string(embedded ? 512 + 8192 : 1, 'z'));
      Descriptor *d = Parse(kText, "e.tqdk");
      d->kind = DESC_KIND_ENCRYPTED;
      if (embedded) {
         d->embeddedOffset = 512;
         d->embeddedSize = 8192;
      }
      // Each descriptor gets a key safe of its own, because it is destroyed within the round while
      // the original is needed again for the next one.
      ASSERT_EQ(KeySafe_Clone(safe, &d->descKeySafe), 0);
      d->changed = true;
      ASSERT_EQ(DescriptorWrite(d, nullptr), 0u);
      std::string cmd = "python3 " + kPackageRef + " " + Path("e.tqdk") + " " +
                        (embedded ? "512" : "0") + " '" + keyText + "'";
      int status = -1;
      std::string out = testsupport::RunShell(cmd, &status);
      EXPECT_EQ(status, 0);
      std::string expectText = kText;
      // An encrypted descriptor is written as version 2, so the text inside the package differs
      // from the source in that one line.
      expectText.replace(expectText.find("version=1"), 9, "version=2");
      // The reader's output opens with the adapter type, hardware version and CID. Whatever stands
      // between the CID line and the text is copied from the output itself into the expected
      // value, so it is accepted as it comes; the 9 is the length of "0000abcd" with its newline.
      EXPECT_EQ(out.substr(0, out.find("# Disk")), "lsilogic\n21\n0000abcd\n" +
                                                      out.substr(out.find("0000abcd\n") + 9,
                                                                 out.find("# Disk") -
                                                                    out.find("0000abcd\n") - 9));
      EXPECT_EQ(out.substr(out.find("# Disk")), expectText);
      // The package's own bytes never hold the text in the clear.
      EXPECT_EQ(filetest::ReadAll(Path("e.tqdk")).find("a-flat.tqdk"), std::string::npos);
      // Without the key safe nothing can be written.
      KeySafe_Destroy(d->descKeySafe);
      // Cleared so that the write finds no key safe and DescriptorFree does not get a destroyed
      // one.
      d->descKeySafe = nullptr;
      d->changed = true;
      EXPECT_EQ(DescriptorWrite(d, nullptr), (DiskLibError)DISKLIBERR_RDONLY);
      DescriptorFree(d);
   }
   // A first item of 23 bytes is no package.
   std::string fake = std::string("\x17\0\0\0", 4) + std::string(23, 'h');
   KeySafe *none = nullptr;
   EXPECT_EQ(DescriptorReadEncDescFromBuf(reinterpret_cast<const uint8_t *>(fake.data()),
                                          fake.size(), &none, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_NEEDSREPAIR);
   KeySafe_Destroy(safe);
   KeySafeUserRing_Destroy(ring);
}

TEST_F(DescriptorWriteTest, ACopyLeavesFiltersAndSnapshotKeysBehind)
{
   Descriptor *d = Parse(kText, "d.tqdk");
   // KMFiltersExtra is here to show that KMFilters is matched by its whole name: the longer key
   // must survive the copy, as must the unrelated adapterType.
   for (const char *key : {"KMFilters", "KMFiltersExtra", "fcd.snap.1", "fcd.running.point.x",
                           "sidecars", "iofilters", "uuid"}) {
      DDB_Set(d->ddb, key, "%s", "v");
   }
   Descriptor *c = nullptr;
   ASSERT_EQ(DescriptorCopyDDB(d, &c), 0u);
   for (const char *gone : {"KMFilters", "fcd.snap.1", "fcd.running.point.x", "sidecars",
                            "iofilters"}) {
      EXPECT_EQ(DDB_Get(c->ddb, gone), nullptr) << gone;
   }
   EXPECT_EQ(filetest::Take(DDB_Get(c->ddb, "KMFiltersExtra")), "v");
   EXPECT_EQ(filetest::Take(DDB_Get(c->ddb, "adapterType")), "lsilogic");
   ASSERT_EQ(c->numExtents, 1);
   EXPECT_STREQ(c->extents[0].text, d->extents[0].text);
   // Equal contents at different addresses: the copy owns its own string, which is what allows
   // both descriptors to be freed below.
   EXPECT_NE(c->extents[0].text, d->extents[0].text);
   EXPECT_EQ(c->cid, 0xabcdu);
   EXPECT_FALSE(DescriptorNeedsUriUpdate(c));
   EXPECT_EQ(DescriptorMove(), (DiskLibError)DISKLIBERR_NOTSUPPORTED);
   DescriptorFree(c);
   DescriptorFree(d);
}

// A writer killed at any moment leaves the old text or the new one, never
// a mix, in a file of its own and in an embedded area.
// A child process that holds the exclusive file lock of path until told to
// let it go; it answers each command with one byte.
struct LockHolder {
   pid_t pid = -1;
   int toChild = -1;
   int fromChild = -1;

   // Returns true once the child has reported that it holds the lock, so the caller needs no
   // delay. On false after a refused lock the child is still alive and waiting, and Stop is needed
   // to end it.
   bool Start(const std::string &path)
   {
      int down[2], up[2];
      if (pipe(down) != 0 || pipe(up) != 0) {
         return false;
      }
      pid = fork();
      if (pid == 0) {
         // Each side closes the ends it does not use. If the child kept the write end of its own
         // command pipe, it would never see end of file when the parent closes its side.
         close(down[1]);
         close(up[0]);
         FileLockToken *t = FileLock_Lock(path.c_str(), false, 0, nullptr, nullptr);
         char b = t != nullptr ? 'L' : 'F';
         if (write(up[1], &b, 1) != 1) {
            _exit(2);
         }
         // End of file counts as an order to finish: the child then unlocks and exits without
         // answering. That is how Stop ends a holder that was never told anything.
         bool told = read(down[0], &b, 1) == 1;
         if (told && b == 'D') {
            _exit(0);  // leaves its lock behind
         }
         if (t != nullptr) {
            FileLock_Unlock(t, nullptr, nullptr);
         }
         b = 'U';
         if (told && write(up[1], &b, 1) != 1) {
            _exit(2);
         }
         _exit(0);
      }
      close(down[0]);
      close(up[1]);
      toChild = down[1];
      fromChild = up[0];
      char b = 0;
      return pid > 0 && read(fromChild, &b, 1) == 1 && b == 'L';
   }

   // Waits for the answer, which the child sends after unlocking, so the lock is gone when this
   // returns true. The child still has to be reaped by Stop.
   bool Release()
   {
      char b = 'R';
      return write(toChild, &b, 1) == 1 && read(fromChild, &b, 1) == 1 && b == 'U';
   }

   // Ends the child without an unlock and waits for it, so on return the lock belongs to a process
   // that no longer exists.
   void Die()
   {
      char b = 'D';
      EXPECT_EQ(write(toChild, &b, 1), 1);
      Stop();
   }

   void Stop()
   {
      if (pid > 0) {
         // Closing the command pipe must come before waitpid: a child still blocked in its read
         // ends because of it, and waiting first would hang both processes. Resetting pid makes a
         // second Stop harmless, as after Die.
         close(toChild);
         int status = 0;
         waitpid(pid, &status, 0);
         close(fromChild);
      }
      pid = -1;
   }
};

// State shared with the locked hook, which is a plain function and cannot capture the test's
// variables. gRetries counts the hook's calls within one case.
LockHolder *gHolder = nullptr;
bool gReleaseOnRetry = false;
int gRetries = 0;

TEST_F(DescriptorWriteTest, AnOpenWithTheLockHoldsItUntilFree)
{
   filetest::WriteAll(Path("d.tqdk"), kText);
   // This open does real I/O, so the extent named in the text must exist with its 100 sectors of
   // 512 bytes.
   filetest::WriteAll(Path("a-flat.tqdk"), std::string(100 * 512, '\0'));
   for (uint32_t flags : {0u, (uint32_t)DISKLIB_OPEN_LOCK}) {
      SCOPED_TRACE(flags);
      DiskLibOpenParams p = {};
      std::string path = Path("d.tqdk");
      p.path = path.c_str();
      p.openFlags = flags;
      Descriptor *d = nullptr;
      DiskExtent *first = nullptr;
      ASSERT_EQ(DescriptorOpen(&p, &d, nullptr, &first), 0u);
      EXPECT_EQ(FileLock_IsLocked(path.c_str(), nullptr, nullptr), flags != 0);
      // Another process cannot take the lock while the descriptor has it.
      LockHolder other;
      EXPECT_EQ(other.Start(path), flags == 0);
      // In the round without the lock flag the other process did get the lock, and must let go
      // before the write below.
      other.Stop();
      // Its own write-back does not wait for itself.
      DDB_Set(d->ddb, "uuid", "%s", "1");
      d->changed = true;
      EXPECT_EQ(DescriptorWrite(d, first), 0u);
      EXPECT_NE(filetest::ReadAll(path).find("ddb.uuid = \"1\""), std::string::npos);
      DescriptorCloseExtents(first);
      DescriptorFree(d);
      EXPECT_FALSE(FileLock_IsLocked(path.c_str(), nullptr, nullptr));
      // Puts the text back without the uuid entry; otherwise the next round would find the entry
      // left by this one, even if its own write did nothing.
      filetest::WriteAll(path, kText);
   }
}

TEST_F(DescriptorWriteTest, AWriterRetriesWhileAnotherProcessHoldsTheLock)
{
   const std::string next = kText + "ddb.uuid = \"2\"\n";
   // Each row describes the file and the holder before the write and the outcome after it. In the
   // partial row the last 4 characters, "2" in quotes and the newline, are missing, so the file
   // ends after "ddb.uuid = " and does not count as already written.
   struct Case {
      const char *what;
      std::string before;     // the file while the other process holds the lock
      bool release;           // the holder lets go after the first refusal
      bool dies;              // the holder is gone before the write
      bool ok;
      int retries;
      std::string after;
   } cases[] = {
      {"the whole text is there", next, false, false, true, 1, next},
      {"only part of it is there", next.substr(0, next.size() - 4), false, false, false, 2,
       next.substr(0, next.size() - 4)},
      {"the holder lets go", kText, true, false, true, 1, next},
      {"the holder died", kText, false, true, true, 0, next},
   };
   DiskLibOptions *opts = DiskLib_GetOptions();
   uint32_t oldRetries = opts->openRetries;
   // With two retries the partial row calls the hook twice and then fails. The options are shared
   // by the process, so the old value is restored at the end.
   opts->openRetries = 2;
   DescriptorTestSetLockedHook([](const char *, uint32_t) {
      // The increment comes after the comparison, so the holder is released on the first refusal
      // alone and the following attempt finds the lock free.
      if (gRetries++ == 0 && gReleaseOnRetry) {
         EXPECT_TRUE(gHolder->Release());
      }
   });
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string path = Path("d.tqdk");
      filetest::WriteAll(path, c.before);
      ino_t inode = Inode(path);
      LockHolder holder;
      ASSERT_TRUE(holder.Start(path));
      if (c.dies) {
         holder.Die();
      }
      gHolder = &holder;
      gReleaseOnRetry = c.release;
      gRetries = 0;
      DiskLibError err = DescriptorWriteFromBuffer(path.c_str(), 0, 0, true, next.data(),
                                                   next.size(), false, false, false, false);
      // In the rows where the holder neither let go nor died it still has the lock here, and must
      // end before the check below that the file is unlocked.
      holder.Stop();
      EXPECT_EQ(DISKLIB_SUCCEEDED(err), c.ok) << DiskLib_Err2String(err);
      EXPECT_EQ(gRetries, c.retries);
      EXPECT_EQ(filetest::ReadAll(path), c.after);
      // Skipped or refused: the file was never replaced.
      EXPECT_EQ(Inode(path) != inode, c.release || c.dies);
      // A dead holder's lock was taken over for the write, and let go.
      EXPECT_FALSE(FileLock_IsLocked(path.c_str(), nullptr, nullptr));
   }
   DescriptorTestSetLockedHook(nullptr);
   opts->openRetries = oldRetries;
}

TEST_F(DescriptorWriteTest, AKilledWriterLeavesOneWholeText)
{
   // A fixed seed, so the same sequence of kill points is asked for on every run of the test,
   // though the exact moment of each kill still depends on timing.
   std::mt19937 rng(43);
   for (bool embedded : {false, true}) {
      for (int run = 0; run < 4; run++) {
         SCOPED_TRACE(std::string(embedded ? "area" : "file") + " run " + std::to_string(run));
         std::string head = embedded ? std::string(512, 'G') : "";
         filetest::WriteAll(Path("k.tqdk"),
                            embedded ? head + kText + std::string(8192 - kText.size(), '\0')
                                     : kText);
         int pipefd[2];
         ASSERT_EQ(pipe(pipefd), 0);
         pid_t child = fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
            close(pipefd[0]);
            Descriptor *d = Parse(kText, "k.tqdk");
            if (embedded) {
               d->embeddedOffset = 512;
               d->embeddedSize = 8192;
            }
            // 200 rounds are well above the highest target of 60, so the child normally still has
            // writes ahead of it when the kill comes.
            for (int i = 1; i <= 200; i++) {
               // Texts of different lengths, so that a mix would show.
               DDB_Set(d->ddb, "round", "%d%s", i, std::string((size_t)(i % 7) * 40, 'x').c_str());
               d->changed = true;
               if (DescriptorWrite(d, nullptr) != 0) {
                  _exit(2);
               }
               char b = 1;
               if (write(pipefd[1], &b, 1) != 1) {
                  _exit(3);
               }
            }
            _exit(0);
         }
         // The parent must drop its own write end, or the draining loop after the kill would never
         // see end of file.
         close(pipefd[1]);
         int target = (int)(rng() % 60) + 1;
         int seen = 0;
         char b;
         while (seen < target && read(pipefd[0], &b, 1) == 1) {
            seen++;
         }
         kill(child, SIGKILL);
         int status = 0;
         waitpid(child, &status, 0);
         while (read(pipefd[0], &b, 1) == 1) {
            seen++;  // written before the kill landed
         }
         close(pipefd[0]);
         std::string file = filetest::ReadAll(Path("k.tqdk"));
         std::string text = embedded ? file.substr(512) : file;
         // For the embedded case this cuts off the NUL padding behind the text; a file of its own
         // normally has none.
         text = text.substr(0, strnlen(text.c_str(), text.size()));
         Descriptor *d = Parse(text, "k.tqdk");
         char *round = DDB_Get(d->ddb, "round");
         ASSERT_NE(round, nullptr);
         int got = atoi(round);
         free(round);
         // The child sends its byte after the write has returned, so the kill can land between the
         // two. If 12 bytes arrived, the file holds round 12, or round 13 when that write was
         // finished but not yet reported.
         EXPECT_TRUE(got == seen || got == seen + 1) << got << " after " << seen;
         EXPECT_EQ(d->numExtents, 1);
         DescriptorFree(d);
         if (!embedded) {
            // Nothing but the file and, at most, one temporary beside it.
            EXPECT_LE(Entries().size(), 2u);
         } else {
            EXPECT_EQ(file.size(), 512u + 8192u);
            EXPECT_EQ(file.substr(0, 512), head);
         }
         // Empties the directory so that a temporary left by this kill is not counted against the
         // next run.
         for (const std::string &name : Entries()) {
            unlink(Path(name).c_str());
         }
      }
   }
}

}  // namespace
