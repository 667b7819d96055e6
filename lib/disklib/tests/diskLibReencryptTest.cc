// Re-encrypting a disk into its temporary, then committing or aborting: the
// data reads back the same under the new key only, and a failure or an abort
// leaves the disk's files byte for byte as they were.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/convert/diskLibReencrypt.h"
#include "disklib/handle/diskLibSize.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "core/scopeGuard.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// Each test builds a small disk, re-encrypts it with DiskLib_ReencryptStart and then ends the run
// through the returned token, by commit or by abort. Start writes the new copy to a temporary
// beside the disk; commit puts it in the disk's place and abort drops it. Disks are read back
// through the public open and read calls under a chosen key ring, so a wrong key shows up as an
// empty string. The fixture holds two rings with different passphrases: oldRing_ for a disk
// encrypted beforehand and newRing_ for the result.
class DiskLibReencryptTest : public disklibtest::DiskFilesTest {
protected:
   // Runs also after a failed ASSERT, which may have left the free space hook set. The hook is not
   // tied to a disk, so it would otherwise feed its made-up figure to later tests.
   void TearDown() override
   {
      PrintLogIfFailed();
      DiskLibSizeTestSetFreeSpaceHook(nullptr);
      KeySafeUserRing_Destroy(oldRing_);
      KeySafeUserRing_Destroy(newRing_);
      disklibtest::DiskFilesTest::TearDown();
   }

   // Returns a new ring with a single passphrase, owned by the caller. It is static, so the member
   // initialisers can call it without relying on a fixture that is still being built.
   static KeySafeUserRing *Ring(const char *pass)
   {
      KeySafeUserRing *ring = nullptr;
      EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
      EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, pass, "AES-256", nullptr), 0);
      return ring;
   }

   /* A disk of the type, encrypted for ring unless it is NULL, with data at
    * both ends. */
   void MakeDisk(DiskLibCreateType type, const std::string &name, KeySafeUserRing *ring)
   {
      DiskLibCreateParam p;
      // Zeroes what is not set below, including the parts of the union that the chosen type does
      // not use.
      memset(&p, 0, sizeof p);
      DiskLibCryptoParam crypto = {};
      crypto.encrypt = true;
      crypto.keyRing = ring;
      p.adapterType = 3;
      p.createType = type;
      // A heap copy, because DiskLib_FreeCreateParam releases the name along with the parameters.
      p.fileName = strdup(Path(name).c_str());
      p.cryptoParams = ring != nullptr ? &crypto : nullptr;
      // Capacity sits in a different union member for split flat disks. Both branches ask for 4096
      // sectors, which is 2 MiB; the sparse types also get grains of 128 sectors, or 64 KiB.
      if (type == DISKLIB_CREATETYPE_2GB_FLAT) {
         p.u.splitFlat.capacity = 4096;
      } else {
         p.u.sparse.capacity = 4096;
         p.u.sparse.grainSize = 128;
      }
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      // crypto lives on this function's stack, so it is detached before the parameters are freed.
      p.cryptoParams = nullptr;
      DiskLib_FreeCreateParam(&p);
      Fill(name, ring);
   }

   /* "<create type>:<encrypted>:<first and last 64 sectors>", "" when the
    * ring does not open it. */
   std::string Content(const std::string &name, KeySafeUserRing *ring)
   {
      DiskHandle h = nullptr;
      DiskLibInfo *info = nullptr;
      if (DiskLib_OpenWithInfo(Path(name).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                               ring, &h, &info) != 0) {
         return "";
      }
      // Copies what is needed out of info before it is freed on the next line.
      std::string head = std::string(DiskLib_CreateTypeName(info->createType)) + ":" +
                         (info->isEncrypted ? "enc" : "plain") + ":";
      DiskLib_FreeInfo(info);
      // Each buffer takes 64 sectors, 32768 bytes. The second read starts at sector 4096 - 64 =
      // 4032 and so ends exactly at the capacity. A failed read yields an empty string, just like
      // a failed open.
      std::string a(64 * 512, 'x'), b(64 * 512, 'x');
      bool ok = DiskLib_Read(h, 0, 64, a.data(), nullptr, nullptr) == 0 &&
                DiskLib_Read(h, 4096 - 64, 64, b.data(), nullptr, nullptr) == 0;
      DiskLib_Close(h);
      return ok ? head + a + b : "";
   }

   KeySafeUserRing *oldRing_ = Ring("old password");
   KeySafeUserRing *newRing_ = Ring("new password");
};

TEST_F(DiskLibReencryptTest, CommitPutsTheDataUnderTheNewKeyOnly)
{
   // Covers a change of key on a sparse and on a split flat disk, then adding and removing
   // encryption. The create type must come through unchanged each time.
   struct Case {
      DiskLibCreateType type;
      bool encryptedBefore, encryptedAfter;
      const char *typeAfter;
   } cases[] = {
      {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, true, true, "monolithicSparse"},
      {DISKLIB_CREATETYPE_2GB_FLAT, true, true, "twoGbMaxExtentFlat"},
      {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, false, true, "monolithicSparse"},
      {DISKLIB_CREATETYPE_2GB_SPARSE, true, false, "twoGbMaxExtentSparse"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.typeAfter) + (c.encryptedBefore ? " enc" : " plain") + "->" +
                   (c.encryptedAfter ? "enc" : "plain"));
      KeySafeUserRing *before = c.encryptedBefore ? oldRing_ : nullptr;
      KeySafeUserRing *after = c.encryptedAfter ? newRing_ : nullptr;
      MakeDisk(c.type, "d.tqdk", before);
      std::string data = Content("d.tqdk", before);
      // An ASSERT inside MakeDisk leaves only MakeDisk, so a disk that could not be made is caught
      // here.
      ASSERT_FALSE(data.empty());
      // Strips the type and encryption fields, since the latter may change. For
      // "monolithicSparse:enc:" the colons are at 16 and 20, so the data starts at 21. Only the
      // first two colons count, as the data may hold more.
      data = data.substr(data.find(':', data.find(':') + 1) + 1);

      DiskLibKeyRing *keys = DiskLibKeyRingNew(1);
      // A null ring is how a plain result is asked for.
      DiskLibKeyRingSetUserRing(keys, after);
      DiskLibReencryptToken *token = nullptr;
      DiskLibError started = DiskLib_ReencryptStart(Path("d.tqdk").c_str(), before, keys,
                                                    nullptr, nullptr, nullptr, &token);
      // Freed before the result is checked, so a failed start does not leak it. The commit below
      // needs only the token, and newRing_ stays usable afterwards.
      DiskLibKeyRingFree(keys);
      ASSERT_EQ(started,
                0u);
      ASSERT_NE(token, nullptr);
      EXPECT_TRUE(filetest::Exists(Path("d.tqdk-converttmp")));
      ASSERT_EQ(DiskLib_ReencryptCommit(token), 0u);

      EXPECT_FALSE(filetest::Exists(Path("d.tqdk-converttmp")));
      EXPECT_EQ(Content("d.tqdk", after),
                std::string(c.typeAfter) + (c.encryptedAfter ? ":enc:" : ":plain:") + data);
      if (c.encryptedAfter) {
         // Neither the previous ring nor the lack of one may open the result.
         EXPECT_EQ(Content("d.tqdk", oldRing_), "");
         EXPECT_EQ(Content("d.tqdk", nullptr), "");
      }
      // Empties the directory for the next case, which creates the same name again. A leftover
      // piece of the temporary would show up in the listing.
      ASSERT_EQ(DiskLib_Unlink(Path("d.tqdk").c_str(), after), 0u);
      EXPECT_TRUE(filetest::List(dir_).empty());
   }
}

TEST_F(DiskLibReencryptTest, AbortAndFailuresLeaveTheDiskAsItWas)
{
   MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.tqdk", oldRing_);
   /* A temporary left by an earlier run goes before the new copy starts. */
   filetest::WriteAll(Path("d.tqdk-converttmp"), "stale");
   // The snapshot is taken with the stale temporary present and that entry is then dropped, so the
   // expected state is the disk alone.
   std::map<std::string, std::string> files = Files();
   files.erase("d.tqdk-converttmp");

   DiskLibKeyRing *keys = DiskLibKeyRingNew(1);
   DiskLibKeyRingSetUserRing(keys, newRing_);
   // The keys serve the aborted run and each failure below. A scope guard frees them even when an
   // ASSERT leaves the test early.
   norvane::ScopeExit freeKeys([&] { DiskLibKeyRingFree(keys); });
   DiskLibReencryptToken *token = nullptr;
   ASSERT_EQ(DiskLib_ReencryptStart(Path("d.tqdk").c_str(), oldRing_, keys, nullptr, nullptr,
                                    nullptr, &token),
             0u);
   EXPECT_TRUE(Logged("temporary target disk '" + Path("d.tqdk-converttmp") +
                      "' already exists. Removing."));
   EXPECT_EQ(DiskLib_ReencryptAbort(token), 0u);
   EXPECT_EQ(Files(), files);

   // One cause of failure per row: a ring that cannot open the disk, a progress callback that
   // returns false, and a hook that reports very little free space. A null entry leaves that part
   // at its normal behaviour.
   struct Failure {
      const char *what;
      KeySafeUserRing *ring;
      bool (*progress)(void *, uint64_t, uint64_t);
      uint64_t (*freeSpace)(const char *);
      uint32_t code;
   } failures[] = {
      {"wrong ring", newRing_, nullptr, nullptr, DISKLIBERR_NEEDKEY},
      {"cancelled", oldRing_, [](void *, uint64_t, uint64_t) { return false; }, nullptr,
       DISKLIBERR_CANCELLED},
      {"no space", oldRing_, nullptr, [](const char *) { return (uint64_t)4096; },
       DISKLIBERR_NOSPACE},
   };
   for (const Failure &f : failures) {
      SCOPED_TRACE(f.what);
      DiskLibSizeTestSetFreeSpaceHook(f.freeSpace);
      // A non-null dummy that is never dereferenced; it shows that a failed start sets the token
      // to null.
      token = reinterpret_cast<DiskLibReencryptToken *>(1);
      DiskLibError err = DiskLib_ReencryptStart(Path("d.tqdk").c_str(), f.ring, keys, nullptr,
                                                f.progress, nullptr, &token);
      // Taken out straight away so that only the start sees the invented figure.
      DiskLibSizeTestSetFreeSpaceHook(nullptr);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), f.code) << DiskLib_Err2String(err);
      EXPECT_EQ(token, nullptr);
      EXPECT_EQ(Files(), files);
   }
   EXPECT_TRUE(Logged("DiskLib_ReencryptStart failed " + Path("d.tqdk") + " (13) "
                      "Not enough disk space for conversion."));
}

TEST_F(DiskLibReencryptTest, AChildIsReencryptedBelowTheSameParent)
{
   MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "base.tqdk", nullptr);
   DiskHandle parent = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("base.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &parent), 0u);
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.fileName = strdup(Path("child.tqdk").c_str());
   p.u.sparse.grainSize = 128;
   ASSERT_EQ(DiskLib_CreateChild(parent, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   // Closed before the child is opened, because that open takes the parent in as well and asks for
   // the lock.
   DiskLib_Close(parent);
   /* The child holds sector 10 of its own; the rest comes from the base. */
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("child.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   std::string own(512, 'c');
   ASSERT_EQ(DiskLib_Write(h, 10, 1, own.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   std::string base = filetest::ReadAll(Path("base.tqdk"));
   // Reads all 4096 sectors of the child together with its parent under the given ring, or returns
   // an empty string if the open or the read fails.
   auto read = [&](KeySafeUserRing *ring) {
      DiskHandle c = nullptr;
      if (DiskLib_Open(Path("child.tqdk").c_str(),
                       DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, ring,
                       &c) != 0) {
         return std::string();
      }
      std::string out(4096 * 512, 'x');
      bool ok = DiskLib_Read(c, 0, 4096, out.data(), nullptr, nullptr) == 0;
      DiskLib_Close(c);
      return ok ? out : std::string();
   };
   std::string before = read(nullptr);
   // Sector 10 starts at byte 5120. This proves that the child's own data is in the reference
   // before it is compared across the change of key.
   ASSERT_EQ(before.substr(10 * 512, 512), own);

   DiskLibKeyRing *keys = DiskLibKeyRingNew(1);
   DiskLibKeyRingSetUserRing(keys, newRing_);
   DiskLibReencryptToken *token = nullptr;
   DiskLibError err = DiskLib_ReencryptStart(Path("child.tqdk").c_str(), nullptr, keys, nullptr,
                                             nullptr, nullptr, &token);
   DiskLibKeyRingFree(keys);
   ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
   ASSERT_EQ(DiskLib_ReencryptCommit(token), 0u);
   // Equal over the full capacity, so both the child's own sector and those supplied by the plain
   // base survive.
   EXPECT_EQ(read(newRing_), before);
   EXPECT_EQ(read(nullptr), "");
   EXPECT_EQ(filetest::ReadAll(Path("base.tqdk")), base);
   // The exact listing also shows that no temporary is left behind.
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"base.tqdk", "child.tqdk"}));
   /* Only the child's own grain was copied. */
   EXPECT_LT(filetest::ReadAll(Path("child.tqdk")).size(), base.size() + 128 * 512);
}

}  // namespace
