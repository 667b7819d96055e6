// A link's descriptor data: an unchanged record writes nothing, the rekey
// and descriptor re-encryption, the size record, the multi-writer refresh,
// the change-tracking name, the refused move and the network-block-device
// database.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "keySafe/keySafe.h"
#include "disklib/handle/diskLibMisc.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

const std::string kPackageRef = std::string(NORVANE_TEST_DATA) + "/packageRef.py";

// Composes a version 1 descriptor for one flat extent of 8 sectors. The extra ddb text is put at
// the very end, so it must consist of whole lines, each with its own line end.
std::string Text(const std::string &ddb = "")
{
   return "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
          "createType=\"monolithicFlat\"\n\n# Extent description\nRW 8 FLAT \"l-flat.tqdk\" 0\n"
          "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n"
          "ddb.encoding = \"UTF-8\"\nddb.virtualHWVersion = \"21\"\n" +
          ddb;
}

// Returns a ring holding one passphrase, which the caller destroys.
KeySafeUserRing *Ring(const char *pass)
{
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, pass, "AES-256", nullptr), 0);
   return ring;
}

// Works on one link, l.tqdk, with its flat extent l-flat.tqdk. Make or MakeEncrypted writes both
// files, Open gives a link to them, and Transfer turns the asynchronous I/O into a plain call.
class LinkDataTest : public disklibtest::LoggedDiskLibTest {
protected:
   // Joins the captured log texts. Tests clear the capture just before a call when they want to
   // search that call's output alone.
   std::string Logged()
   {
      std::string all;
      for (const std::string &t : cap_.Texts()) {
         all += t;
      }
      return all;
   }

   // Compares the whole error with want and prints the log if they differ. The link starts as
   // null, so callers test the result before using it.
   DiskLink *Open(uint32_t flags, KeySafeUserRing *ring = nullptr,
                  DiskLibError want = DISKLIBERR_SUCCESS)
   {
      DiskLibOpenParams p = {};
      std::string path = Path("l.tqdk");
      p.path = path.c_str();
      p.openFlags = flags;
      p.keyRing = ring;
      DiskLink *l = nullptr;
      EXPECT_EQ(DiskLinkOpen(&p, 0, nullptr, &l), want) << Logged();
      return l;
   }

   void Make(const std::string &ddb = "")
   {
      // 8 sectors of 512 bytes, the 4096 bytes that the RW 8 line of the descriptor promises.
      filetest::WriteAll(Path("l-flat.tqdk"), std::string(8 * 512, '\0'));
      filetest::WriteAll(Path("l.tqdk"), Text(ddb));
   }

   /* An encrypted link: its data key sealed for ring, one sector written. */
   void MakeEncrypted(KeySafeUserRing *ring, std::string *sector)
   {
      DiskLibDataKeyList *list = DiskLibDataKeyListNew();
      CryptoSector *key = nullptr;
      ASSERT_EQ(CryptoSector_Generate(&key), 0);
      // The identifier has to agree with the keyID=00001234 line in the text below, which names
      // this key.
      DiskLibDataKeyListAdd(list, 0x1234, key);
      KeySafe *safe = nullptr;
      // Seals the list for the ring, so that only a ring able to open the key safe gets at the
      // data key.
      ASSERT_EQ(DiskLibExportDataKeys(ring, list, &safe), 0u);
      char *keys = nullptr;
      size_t keysLen = 0;
      ASSERT_EQ(KeySafe_Export(safe, &keys, &keysLen), 0);
      std::string text = "version=2\ncreateType=\"monolithicFlat\"\nkeyID=00001234\n"
                         "encryptionKeys=\"" + std::string(keys) + "\"\n"
                         "RW 8 FLAT \"l-flat.tqdk\" 0\n";
      // The exported key text is released through the call for secrets, together with its length,
      // once it has been copied into the descriptor.
      Crypto_FreeSecret(keys, keysLen);
      KeySafe_Destroy(safe);
      DiskLibDataKeyListFree(list);
      CryptoSector_Release(key);
      filetest::WriteAll(Path("l.tqdk"), text);
      filetest::WriteAll(Path("l-flat.tqdk"), std::string(8 * 512, '\0'));
      // Opened for writing with the ring, so the sector goes through the data key on its way to
      // the file.
      DiskLink *l = Open(0, ring);
      ASSERT_NE(l, nullptr);
      *sector = std::string(512, 's');
      IOVector v;
      struct iovec e;
      // Describes one 512-byte sector. The last argument is false for this write and true for the
      // read in ReadSector.
      IOV_MakeSingle(&v, &e, 1, 1, 512, &(*sector)[0], false);
      ASSERT_EQ(Transfer(l, &v), 0u);
      EXPECT_EQ(DiskLinkClose(l), 0u);
   }

   // Starts the transfer and waits until its completion has run, then returns the completion's
   // error.
   DiskLibError Transfer(DiskLink *l, IOVector *v)
   {
      struct Done {
         bool done = false;
         DiskLibError err = 0;
      } done;
      DiskLibAsyncToken token = {};
      // Set to the full byte count before the start.
      token.bytesRemaining = v->numBytes;
      token.completion = [](void *data, DiskLibError err) {
         static_cast<Done *>(data)->done = true;
         static_cast<Done *>(data)->err = err;
      };
      token.clientData = &done;
      DiskLinkRWv(l, nullptr, v, &token, nullptr, 0);
      // The completion may already have run when DiskLinkRWv returns, in which case there is no
      // wait. The limit of 1000 rounds keeps a lost completion from hanging the test.
      for (int i = 0; i < 1000 && !done.done; i++) {
         DiskLinkWait(l);
      }
      // A transfer that never finished is reported as DISKLIBERR_ASYNC, so it cannot pass for
      // success.
      return done.done ? done.err : (DiskLibError)DISKLIBERR_ASYNC;
   }

   std::string ReadSector(KeySafeUserRing *ring)
   {
      DiskLink *l = Open(DISKLIB_OPEN_RDONLY, ring);
      if (l == nullptr) {
         // An empty string never equals a written sector of 512 bytes, so a failed open also fails
         // the caller's comparison.
         return "";
      }
      std::string out(512, '\0');
      IOVector v;
      struct iovec e;
      IOV_MakeSingle(&v, &e, 1, 1, 512, &out[0], true);
      EXPECT_EQ(Transfer(l, &v), 0u);
      EXPECT_EQ(DiskLinkClose(l), 0u);
      return out;
   }
};

TEST_F(LinkDataTest, AnUnchangedRecordWritesNothing)
{
   Make();
   DiskLink *l = Open(DISKLIB_OPEN_LOCK);
   ASSERT_NE(l, nullptr);
   struct stat before, after;
   ASSERT_EQ(stat(Path("l.tqdk").c_str(), &before), 0);
   LinkInfo *info = nullptr;
   ASSERT_EQ(DiskLinkGetInfo(l, &info), 0u);
   // Cleared so that the search below sees only what DiskLinkSetInfo logs.
   cap_.lines.clear();
   EXPECT_EQ(DiskLinkSetInfo(l, info), 0u);
   EXPECT_NE(Logged().find("changed : FALSE."), std::string::npos);
   DiskLinkFreeInfo(info);
   EXPECT_EQ(DiskLinkClose(l), 0u);
   ASSERT_EQ(stat(Path("l.tqdk").c_str(), &after), 0);
   // The same inode rules out a new file put in the old one's place, and the same modification
   // time, down to the nanosecond, rules out a rewrite of the old one.
   EXPECT_EQ(before.st_ino, after.st_ino);
   EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
   EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
   EXPECT_EQ(filetest::ReadAll(Path("l.tqdk")), Text());
}

TEST_F(LinkDataTest, RekeyKeepsTheDataKeyInANewKeySafe)
{
   Make();
   DiskLink *plain = Open(DISKLIB_OPEN_LOCK);
   DiskLibDataKeyList *list = DiskLibDataKeyListNew();
   KeySafeUserRing *oldRing = Ring("old");
   KeySafeUserRing *newRing = Ring("new");
   EXPECT_EQ(DiskLinkRekey(plain, list, newRing), (DiskLibError)DISKLIBERR_NOTENCRYPTED);
   // Closed before MakeEncrypted writes new contents over the same two files.
   EXPECT_EQ(DiskLinkClose(plain), 0u);

   std::string sector;
   MakeEncrypted(oldRing, &sector);
   // Shows that the old ring reads the sector before the rekey, so the later comparison has a
   // sound starting point.
   EXPECT_EQ(ReadSector(oldRing), sector);
   DiskLink *ro = Open(DISKLIB_OPEN_RDONLY, oldRing);
   // The link has its key here, so it is the read-only open that stops the rekey.
   EXPECT_EQ(DiskLinkRekey(ro, list, newRing), (DiskLibError)DISKLIBERR_RDONLY);
   EXPECT_EQ(DiskLinkClose(ro), 0u);
   DiskLink *l = Open(DISKLIB_OPEN_LOCK, oldRing);
   ASSERT_NE(l, nullptr);
   void *key = l->descriptor->dataKey;
   l->descriptor->dataKey = nullptr;  // as if the ring had not unlocked it
   EXPECT_EQ(DiskLinkRekey(l, list, newRing), (DiskLibError)DISKLIBERR_NEEDKEY);
   // The key is put back before the real rekey, which needs it, and before the close.
   l->descriptor->dataKey = key;
   EXPECT_EQ(DiskLinkRekey(l, list, newRing), 0u);
   EXPECT_EQ(DiskLinkClose(l), 0u);
   // The new ring reads the same bytes; the old one no longer opens it.
   EXPECT_EQ(ReadSector(newRing), sector);
   // The expected error is passed to Open, which checks it; there is no link to close.
   Open(DISKLIB_OPEN_RDONLY, oldRing, DISKLIBERR_NEEDKEY);
   DiskLibDataKeyListFree(list);
   KeySafeUserRing_Destroy(oldRing);
   KeySafeUserRing_Destroy(newRing);
}

TEST_F(LinkDataTest, ADescriptorBecomesAPackageAndBack)
{
   Make();
   KeySafeUserRing *ring = Ring("pass");
   DiskLink *l = Open(DISKLIB_OPEN_LOCK);
   ASSERT_NE(l, nullptr);
   ASSERT_EQ(DiskLinkReencryptDescriptor(l, ring), 0u);
   const uint8_t *material = nullptr;
   size_t materialLen = 0;
   // The material is read through a const pointer into the key safe and copied into a string
   // below, before the descriptor changes again.
   ASSERT_EQ(KeySafe_GetKey(l->descriptor->descKeySafe, &material, &materialLen), 0);
   // Takes the bytes up to the first NUL, or all of them if there is none, so the key can be
   // passed to the script as text.
   std::string keyText(reinterpret_cast<const char *>(material),
                       strnlen(reinterpret_cast<const char *>(material), materialLen));
   // The extent name is part of the plain text, so finding it would mean the descriptor was still
   // readable.
   EXPECT_EQ(filetest::ReadAll(Path("l.tqdk")).find("l-flat.tqdk"), std::string::npos);
   int status = -1;
   std::string out = testsupport::RunShell(
      "python3 " + kPackageRef + " " + Path("l.tqdk") + " 0 '" + keyText + "'", &status);
   EXPECT_EQ(status, 0) << out;
   EXPECT_NE(out.find("RW 8 FLAT \"l-flat.tqdk\" 0"), std::string::npos) << out;
   // A search from the end limited to position 0 is a prefix test. The output has to begin with
   // the adapter type, hardware version and CID that Text wrote.
   EXPECT_EQ(out.rfind("lsilogic\n21\n0000abcd\n", 0), 0u) << out;
   // A null ring turns the package back into plain text.
   ASSERT_EQ(DiskLinkReencryptDescriptor(l, nullptr), 0u);
   EXPECT_NE(filetest::ReadAll(Path("l.tqdk")).find("RW 8 FLAT \"l-flat.tqdk\" 0"),
             std::string::npos);
   uint32_t kind = l->descriptor->kind;
   // The kind is changed in memory just to reach the refusal, then restored so that the close sees
   // the real one.
   l->descriptor->kind = DESC_KIND_LEGACY;
   EXPECT_EQ(DiskLinkReencryptDescriptor(l, ring), (DiskLibError)DISKLIBERR_NOTNORMAL);
   l->descriptor->kind = kind;
   EXPECT_EQ(DiskLinkClose(l), 0u);
   KeySafeUserRing_Destroy(ring);
}

TEST_F(LinkDataTest, SizeRefreshNameMoveAndRemoteDatabase)
{
   Make("ddb.nativeDeltaBytes = \"4096\"\n");
   DiskLink *l = Open(DISKLIB_OPEN_LOCK | DISKLIB_OPEN_MULTIWRITER);
   ASSERT_NE(l, nullptr);
   DiskLinkSize size = {};
   ASSERT_EQ(DiskLinkGetSize(l, 0, &size), 0u);
   // A flat extent holds all its bytes: the native delta is capped by them.
   EXPECT_EQ(size.count[0], 4096u);
   EXPECT_EQ(size.count[1], 4096u);
   EXPECT_EQ(size.count[2], 4096u);
   EXPECT_EQ(size.low32, 4096u);
   DiskLinkSpaceUsed *used = nullptr;
   ASSERT_EQ(DiskLinkGetSpaceUsedInfo(l, &used), 0u);
   ASSERT_EQ(used->numExtents, 1u);
   EXPECT_EQ(used->extents[0]->bytesUsed, 4096u);
   ASSERT_EQ(used->numNodes, 1u);
   EXPECT_EQ(used->nodes[0].bytes, 4096u);
   EXPECT_NE(std::string(used->nodes[0].id), "");
   DiskLinkFreeSpaceUsedInfo(used);

   // Another writer's change is seen by a refresh; a broken text is not.
   filetest::WriteAll(Path("other.tqdk"), Text("ddb.fromElsewhere = \"yes\"\n"));
   int status = -1;
   // Copying onto an existing file rewrites it in place, so the open link keeps looking at the
   // same file.
   testsupport::RunShell("cp '" + Path("other.tqdk") + "' '" + Path("l.tqdk") + "'", &status);
   ASSERT_EQ(status, 0);
   EXPECT_EQ(DiskLinkRefreshDescriptor(l, nullptr), 0u);
   char *v = nullptr;
   EXPECT_EQ(DiskLinkDDBGet(l, "fromElsewhere", &v), 0u);
   // The value is handed to the caller, and Take turns it into a string.
   EXPECT_EQ(testsupport::Take(v), "yes");
   filetest::WriteAll(Path("l.tqdk"), "RW 8 NOSUCHKIND\n");
   EXPECT_NE(DiskLinkRefreshDescriptor(l, nullptr), 0u);
   // The earlier value is still there, so a failed refresh keeps the descriptor the link already
   // had.
   EXPECT_EQ(DiskLinkDDBGet(l, "fromElsewhere", &v), 0u);
   EXPECT_EQ(testsupport::Take(v), "yes");
   // Puts a readable descriptor back for the steps that follow.
   filetest::WriteAll(Path("l.tqdk"), Text());

   // The change-tracking name: its last component only.
   for (const char *bad : {"", ".", "..", "/x/.."}) {
      // Each of these has a last component that is empty, a dot or two dots. In the fourth one the
      // leading directory does not help, since only the part after the last slash counts.
      EXPECT_EQ(DiskLinkSetChangeTrackFileName(l, bad), (DiskLibError)DISKLIBERR_INVAL) << bad;
   }
   EXPECT_EQ(DiskLinkSetChangeTrackFileName(l, "/elsewhere/dir/l-ctk"), 0u);
   EXPECT_STREQ(l->descriptor->changeTrackPath, "l-ctk");

   // The move is refused and the extents keep their file.
   cap_.lines.clear();
   EXPECT_EQ(DiskLinkMoveDescriptor(l, nullptr, Path("moved.tqdk").c_str()),
             (DiskLibError)DISKLIBERR_NOTSUPPORTED);
   EXPECT_NE(Logged().find("Failed to move descriptor"), std::string::npos);
   char **names = nullptr;
   uint32_t count = 0;
   // The array and each name in it belong to the caller, hence the two frees below.
   names = DescriptorGetExtentNames(l, nullptr, true, &count);
   ASSERT_EQ(count, 1u);
   EXPECT_NE(std::string(names[0]).find("l-flat.tqdk"), std::string::npos);
   free(names[0]);
   free(names);

   // The consolidation resume point is dropped for another destination.
   DiskLinkDDBSet(l, "resumeConsolidateSector", "77", true);
   DiskLinkDDBSet(l, "consolidateDestFileName", "dest.tqdk", true);
   // The name matches the recorded destination, so the stored 77 is loaded as the resume sector.
   EXPECT_EQ(DiskLinkUpdateConsolidateInfo(l, "dest.tqdk"), 0u);
   EXPECT_EQ(l->resumeConsolidateSector, 77u);
   // With another name the resume sector drops to 0, both in the link and in the database.
   EXPECT_EQ(DiskLinkUpdateConsolidateInfo(l, "other.tqdk"), 0u);
   EXPECT_EQ(l->resumeConsolidateSector, 0u);
   EXPECT_EQ(DiskLinkDDBGet(l, "resumeConsolidateSector", &v), 0u);
   EXPECT_EQ(testsupport::Take(v), "0");

   // A network-block-device link has no database here.
   uint32_t kind = l->descriptor->kind;
   l->descriptor->kind = DESC_KIND_NBD;
   EXPECT_EQ(DiskLinkDDBGet(l, "x", &v), DiskLib_MakeError(DISKLIBERR_NBD, 18));
   EXPECT_EQ(DiskLinkDDBSet(l, "x", "1", true), DiskLib_MakeError(DISKLIBERR_NBD, 18));
   EXPECT_EQ(DiskLinkDDBKeyList(l), nullptr);
   // Restored before the close, which has to work on the link's real kind.
   l->descriptor->kind = kind;
   EXPECT_EQ(DiskLinkClose(l), 0u);
}

// Gives each field a different value, so the test can tell which one ended up in which count.
DiskLibError FakeSize(DiskExtent *, uint32_t, ExtentSizeInfo *size)
{
   size->logicalBytes = 65536;
   size->allocatedBytes = 16384;
   size->uniqueBytes = 1000;
   size->counter4 = 3;
   size->flags = 0x5;
   return DISKLIBERR_SUCCESS;
}

// Builds a link by hand around FakeSize, with no files, to test the arithmetic alone.
TEST(LinkSizeTest, TheNativeDeltaIsAddedUpToTheAllocatedBytes)
{
   ExtentInterface table;
   // This is the one entry the size query needs from the table.
   table.GetSize = FakeSize;
   DiskExtent extent = {};
   extent.iface = &table;
   Descriptor descriptor = {};
   descriptor.ddb = DDB_Create();
   DiskLink link = {};
   link.extents = &extent;
   link.descriptor = &descriptor;
   struct Case {
      const char *delta;
      uint64_t third;
   } cases[] = {{nullptr, 1000}, {"4096", 5096}, {"99999", 16384}, {"junk", 1000}};
   // The row without a delta has to come first, because a value set in the database stays for
   // later rows. Then 1000 + 4096 gives 5096, 1000 + 99999 is cut to the 16384 allocated bytes,
   // and text that is no number adds nothing.
   for (const Case &c : cases) {
      if (c.delta != nullptr) {
         DDB_Set(descriptor.ddb, "nativeDeltaBytes", "%s", c.delta);
      }
      DiskLinkSize size = {};
      ASSERT_EQ(DiskLinkGetSize(&link, 0, &size), 0u);
      EXPECT_EQ(size.count[0], 65536u);
      EXPECT_EQ(size.count[1], 16384u);
      EXPECT_EQ(size.count[2], c.third) << (c.delta != nullptr ? c.delta : "none");
      EXPECT_EQ(size.count[3], 3u);
      EXPECT_EQ(size.flags, 0x5u);
      // This field stays at the 1000 unique bytes in every row, so the delta goes into the third
      // count only.
      EXPECT_EQ(size.low32, 1000u);
   }
   DDB_Destroy(descriptor.ddb);
}

}  // namespace
