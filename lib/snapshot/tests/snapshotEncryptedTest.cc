/*
 * A VM encrypted for a password: snapshots taken before and after it was
 * sealed, its clones, and what lands on disk in the clear.  The user's
 * roads are the two programs, given the password; the guest's data is
 * written and read through the disk library with the VM's data keys.
 */
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpointdumper/dumper.h"
#include "crypto/crypto.h"
#include "crypto/cryptoDict.h"
#include "encFile/encFile.h"
#include "keyLocator/keyLocator.h"
#include "keySafe/keySafe.h"
#include "objlib/objlib.h"
#include "snapshot/snapshot.h"
#include "snapshotVmTest.h"
#include "testsupport/testFiles.h"
#include "vmreencrypt/vmEncryptorReencrypt.h"

#if defined(TOLVIK_PATH) && defined(BRENNET_PATH)

namespace {

using snapshottest::Key;
using snapshottest::Shell;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Used for the library's ring and for both programs, so that either side can open what the other
// wrote. It is placed in single quotes on shell command lines and so may not contain one.
const char kPassword[] = "a long enough password";

// Makes a ring that opens whatever was sealed for this password. The caller owns it and releases
// it with KeySafeUserRing_Destroy.
KeySafeUserRing *PasswordRing(const char *password)
{
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, password, "AES-256", nullptr), 0);
   return ring;
}

/* 4 KiB of guest data no other block shares. */
std::string Block(int seed)
{
   std::string b(4096, '\0');
   // The start value depends on the seed alone, so a test can recompute Block(n) to check a read
   // instead of keeping the data. The shifts form a xorshift step, which maps zero to zero, so x
   // must not start at 0.
   uint32_t x = 2463534242u + (uint32_t)seed * 7919u;
   for (char &c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = (char)(x & 0xff);
   }
   return b;
}

// Each test builds a plain VM with MakeVM, seals it with Encrypt, and then changes it through the
// programs or the library. Guest writes to the running disks and records the data in written_;
// Read fetches it back through the whole chain, and PlainIn searches the files for any of it in
// the clear.
class SnapshotEncryptedTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotEncryptedTest() : SnapshotVmTest("encrypted") {}

   void TearDown() override
   {
      KeySafeUserRing_Destroy(ring_);
      SnapshotVmTest::TearDown();
   }

   /* Two disks holding blocks 1 (d0, sector 64) and 2 (d1, sector 128). */
   void MakeVM()
   {
      // The order matters: Guest finds the disk to write to through the configuration, so disks,
      // configuration and database have to exist before its calls.
      MakeDisks();
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                     "displayName = \"vm\"\nmemsize = \"256\"\nnvram = \"vm.nvram\"\n"
                     "scsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                     "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
      // This block is not written by Guest, so it does not enter written_ and PlainIn does not
      // look for it.
      WriteAll(Path("vm.nvram"), std::string("nvram of the vm ") + Block(99).substr(0, 512));
      Guest(tqx_, nullptr, "d0.tqdk", 64, 1);
      Guest(tqx_, nullptr, "d1.tqdk", 128, 2);
   }

   void Encrypt()
   {
      // ASSERT in a helper returns from the helper only; after a failure here the calling test
      // still runs on.
      ASSERT_EQ(VMEncryptor_SetVMCryptoState(tqx_.c_str(), 1, nullptr, true, nullptr, ring_,
                                             nullptr, nullptr),
                VMENCRYPTOR_SUCCESS);
   }

   /* Every data key of the VM at cfg, opened with ring (NULL: a plain VM). */
   KeySafeUserRing *DataKeys(const std::string &cfg, KeySafeUserRing *ring)
   {
      SnapshotConfigInfo *info = nullptr;
      SnapshotError err =
         SnapshotConfigInfoGetEx(cfg.c_str(), nullptr, ring, false, false, 0, false, &info);
      EXPECT_EQ(err.code, SNAPSHOT_SUCCESS) << cfg;
      KeySafeUserRing *keys = nullptr;
      if (SnapshotIsSuccess(err) && info->allDataKeys != nullptr) {
         // The ring inside info is released together with it, so the caller gets a clone to
         // destroy itself. For a VM without data keys the result stays null.
         EXPECT_EQ(KeySafeUserRing_Clone(info->allDataKeys, &keys), 0);
      }
      SnapshotConfigInfoFree(info);
      return keys;
   }

   /* Writes block seed at sector of the VM's current disk of that name
    * (its leaf: the configuration says which). */
   void Guest(const std::string &cfg, KeySafeUserRing *ring, const std::string &base,
              uint64_t sector, int seed)
   {
      // The name of the running disk changes with each snapshot, so it is looked up for every
      // write: "d0.tqdk" leads to d0-000002.tqdk after two takes.
      std::string disk = CurrentDisk(cfg, ring, base);
      KeySafeUserRing *keys = ring != nullptr ? DataKeys(cfg, ring) : nullptr;
      DiskHandle h = nullptr;
      // DISKLIB_OPEN_PARENT opens the chain below the leaf as well. Keys are null for a VM that is
      // not encrypted.
      ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, keys, &h), 0u)
         << disk;
      std::string data = Block(seed);
      // 8 sectors of 512 bytes are the 4,096 bytes of one block. Sector 64 thus starts at byte
      // 32,768 of the disk.
      EXPECT_EQ(DiskLib_Write(h, sector, 8, data.data(), nullptr, nullptr), 0u);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      KeySafeUserRing_Destroy(keys);
      // Blocks written before the VM was sealed are recorded too, so a later PlainIn also proves
      // that encryption reached the older links.
      written_.push_back(data);
   }

   /* The 4 KiB at sector as the VM's current disk reads them, "" when it
    * does not open with the VM's keys. */
   std::string Read(const std::string &cfg, KeySafeUserRing *ring, const std::string &base,
                    uint64_t sector)
   {
      std::string disk = CurrentDisk(cfg, ring, base);
      KeySafeUserRing *keys = DataKeys(cfg, ring);
      DiskHandle h = nullptr;
      // Filled with a byte that matches neither a block nor an unwritten, zero range, so a read
      // that reports success without filling the buffer is noticed.
      std::string data(4096, '?');
      DiskLibError err = DiskLib_Open(
         disk.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, keys, &h);
      // The ring is needed for the open alone and is released on both the good and the failed path
      // before the result is looked at.
      KeySafeUserRing_Destroy(keys);
      if (err != 0) {
         return "";
      }
      if (DiskLib_Read(h, sector, 8, data.data(), nullptr, nullptr) != 0) {
         data.clear();
      }
      DiskLib_Close(h);
      return data;
   }

   /* The full path of the current disk whose file name starts with base's
    * stem. */
   std::string CurrentDisk(const std::string &cfg, KeySafeUserRing *ring, const std::string &base)
   {
      SnapshotConfigInfo *info = nullptr;
      EXPECT_EQ(
         SnapshotConfigInfoGetEx(cfg.c_str(), nullptr, ring, false, false, 0, false, &info).code,
         SNAPSHOT_SUCCESS);
      std::string found;
      // Compares the part before the dot with the start of the file name: "d0" finds d0.tqdk,
      // d0-000002.tqdk and a clone's d0-cl1.tqdk. It needs disk names of which none begins with
      // another's stem, because the last match wins.
      std::string stem = base.substr(0, base.find('.'));
      for (int32_t i = 0; info != nullptr && i < info->currentState->numDisks; i++) {
         std::string name = info->currentState->disks[i].fileName;
         std::string leaf = name.substr(name.rfind('/') + 1);
         if (leaf.compare(0, stem.size(), stem) == 0) {
            found = name;
         }
      }
      SnapshotConfigInfoFree(info);
      EXPECT_FALSE(found.empty()) << base;
      return found;
   }

   /* The names of the files below dir holding a 512-byte piece of a
    * written block in the clear. */
   std::string PlainIn(const std::string &dir)
   {
      std::string hits;
      // The directory "home" is left out: the programs keep their own files there, and XtsImage
      // writes its decrypted disk image into it.
      for (const auto &[name, bytes] : testsupport::FilesBelow(dir, "home")) {
         for (const std::string &block : written_) {
            // Each block is searched in eight pieces of one sector, at any offset in the file, so
            // a single sector left in the clear is enough for a hit.
            for (size_t at = 0; at < block.size(); at += 512) {
               if (bytes.find(block.substr(at, 512)) != std::string::npos) {
                  hits += name + " ";
                  // Moves past the end of the block to leave the inner loop, so a file is named
                  // once for each block found in it and not for each sector.
                  at = block.size();
               }
            }
         }
      }
      return hits;
   }

   // Runs one of the programs inside the VM's directory, so arguments may name vm.tqx without a
   // path. The password is piped in as one line, and error output is merged into the returned text
   // for the failure message. It expects success, so a run that should fail has to go through
   // Shell directly.
   std::string Run(const std::string &program, const std::string &args)
   {
      int status = 0;
      std::string out = Shell("cd '" + dir_ + "' && printf '%s\\n' '" + kPassword + "' | HOME='" +
                                 Path("home") + "' TMPDIR='" + Path("home") + "' " + program +
                                 " " + args + " 2>&1 </dev/stdin",
                              &status);
      EXPECT_EQ(status, 0) << program << " " << args << "\n" << out;
      return out;
   }

   // The library's own way to take a snapshot, without either program. uid receives the number
   // given to the new snapshot, starting from 1 for the first one.
   SnapshotError Take(const char *name, int32_t *uid)
   {
      return Snapshot_Take(tqx_.c_str(), nullptr, ring_, name, "", 0, 0, nullptr, 0, nullptr,
                           nullptr, uid, nullptr);
   }

   std::string Tolvik(const std::string &args) { return Run(TOLVIK_PATH, args); }
   std::string Brennet(const std::string &args)
   {
      return Run(BRENNET_PATH, std::string("-T halbr -vp '") + kPassword + "' " + args);
   }

   int32_t Snapshots(const std::string &cfg)
   {
      SnapshotConfigInfo *info = nullptr;
      EXPECT_EQ(
         SnapshotConfigInfoGetEx(cfg.c_str(), nullptr, ring_, false, false, 0, false, &info).code,
         SNAPSHOT_SUCCESS);
      int32_t n = 0;
      // Counts by asking for each uid from 1 to 99, so gaps left by removed snapshots do no harm,
      // but a uid of 100 or more would not be counted.
      for (int32_t uid = 1; info != nullptr && uid < 100; uid++) {
         n += SnapshotTreeFindUID(info->root, uid) != nullptr ? 1 : 0;
      }
      SnapshotConfigInfoFree(info);
      return n;
   }

   // Made with the fixture object, before SetUp runs, and released in TearDown. It can be used on
   // the VM only once Encrypt has sealed it for this password.
   KeySafeUserRing *ring_ = PasswordRing(kPassword);
   std::vector<std::string> written_;
};

// The two programs take one snapshot each with a guest write after it, so the four blocks end up
// spread over different links of the chains.
TEST_F(SnapshotEncryptedTest, AnEncryptedVMTakesSnapshotsThroughBothPrograms)
{
   MakeVM();
   Encrypt();
   Tolvik("vm.tqx Snapshot Take one");
   Guest(tqx_, ring_, "d0.tqdk", 256, 3);
   Brennet("snapshot vm.tqx two");
   Guest(tqx_, ring_, "d1.tqdk", 512, 4);
   EXPECT_EQ(Snapshots(tqx_), 2);
   // Two takes from two programs continue one numbering: the running disk is the second child.
   EXPECT_NE(CurrentDisk(tqx_, ring_, "d0.tqdk").find("d0-000002.tqdk"), std::string::npos);
   // Block 1 was written before the first take and lies in the base, so this read passes through
   // both children.
   EXPECT_EQ(Read(tqx_, ring_, "d0.tqdk", 64), Block(1));
   EXPECT_EQ(Read(tqx_, ring_, "d1.tqdk", 128), Block(2));
   EXPECT_EQ(Read(tqx_, ring_, "d0.tqdk", 256), Block(3));
   EXPECT_EQ(Read(tqx_, ring_, "d1.tqdk", 512), Block(4));
   EXPECT_EQ(PlainIn(dir_), "");
}

// Here the snapshots come first and the encryption second, so links that are no longer written to
// must be sealed as well and the existing snapshot tree must survive.
TEST_F(SnapshotEncryptedTest, AVMWithSnapshotsCanBeEncrypted)
{
   MakeVM();
   int32_t uid = 0;
   for (const char *name : {"one", "two"}) {
      ASSERT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, name, "", 0, 0, nullptr, 0,
                              nullptr, nullptr, &uid, nullptr)
                   .code,
                SNAPSHOT_SUCCESS);
      // The uid places the block: uid 1 writes block 11 at sector 256 + 64 = 320, and uid 2 writes
      // block 12 at sector 384. These are the positions read back below.
      Guest(tqx_, nullptr, "d0.tqdk", 256 + 64 * (uint64_t)uid, 10 + uid);
   }
   Encrypt();
   Tolvik("vm.tqx Snapshot Take three");
   Guest(tqx_, ring_, "d1.tqdk", 512, 4);
   EXPECT_EQ(Snapshots(tqx_), 3);
   EXPECT_EQ(Read(tqx_, ring_, "d0.tqdk", 64), Block(1));
   EXPECT_EQ(Read(tqx_, ring_, "d0.tqdk", 320), Block(11));
   EXPECT_EQ(Read(tqx_, ring_, "d0.tqdk", 384), Block(12));
   EXPECT_EQ(Read(tqx_, ring_, "d1.tqdk", 512), Block(4));
   // All blocks but the last one were first written in the clear, so an empty result shows that
   // none of those sectors is left in any file below the directory.
   EXPECT_EQ(PlainIn(dir_), "");
}

/* A save through the object library with the VM's keys, as a take makes its
 * state file, whose process dies after `allowed` writes (negative: none)
 * with nothing flushed, as a kill leaves it. */
struct KeyedStop {
   // Static because the storage callbacks are plain functions without an argument for a test's own
   // data. Each save runs in a child process, so the counters start from these values every time
   // and changes to them do not reach the parent.
   static int allowed;
   static int steps;

   static void Step()
   {
      // Called before the operation it counts: with allowed = 2 two operations take place and the
      // third call ends the process. With 0 nothing is written at all, and a negative value lets
      // everything through.
      if (++steps > allowed && allowed >= 0) {
         // _exit runs no destructors or exit handlers and flushes no stdio buffers, so nothing
         // gets written on the way out.
         _exit(0);
      }
   }
   // Opens the file the way a real save does and then puts this struct's operations in place of
   // the usual ones, so that every write and truncation passes through Step. A failed open is
   // handed on as null with no operations set.
   static void *Open(Dumper *d, const char *path, bool create, int access, void *info)
   {
      void *cell = SnapshotDumperOpenFromInfo(d, path, create, access, info);
      if (cell != nullptr) {
         Dumper_SetStorageOps(d, Close, nullptr, Write, nullptr, Truncate, nullptr, nullptr);
      }
      return cell;
   }
   // Closing is not counted as a step. The handle's memory belongs to the dumper's storage and has
   // to be freed here, since this function takes the place of the regular close.
   static bool Close(Dumper *d)
   {
      ObjLibHandle *cell = static_cast<ObjLibHandle *>(Dumper_GetStorageHandle(d));
      bool ok = ObjLib_Close(cell) == OBJLIB_SUCCESS;
      free(cell);
      return ok;
   }
   // Writes at the dumper's current position and reports either all n bytes or 0, so there is no
   // partial result for the caller to handle.
   static uint64_t Write(Dumper *d, const void *bytes, uint64_t n)
   {
      Step();
      return ObjLib_WriteSync(SnapshotDumperGetObj(d), bytes, n, Dumper_GetPos(d)) ==
                   OBJLIB_SUCCESS
                ? n
                : 0;
   }
   static bool Truncate(Dumper *d, uint64_t size)
   {
      Step();
      return ObjLib_Truncate(SnapshotDumperGetObj(d), size, nullptr) == OBJLIB_SUCCESS;
   }
};
int KeyedStop::allowed = -1;
int KeyedStop::steps = 0;

/* The VM directory's own regular files. */
std::map<std::string, std::string> OwnFiles(const std::string &dir)
{
   std::map<std::string, std::string> out;
   for (const std::string &n : testsupport::List(dir)) {
      struct stat st;
      // lstat looks at the entry itself, so a symbolic link is not taken for the file behind it;
      // directories such as home are passed over.
      if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
         out[n] = ReadAll(dir + "/" + n);
      }
   }
   return out;
}

// Brings the directory back to a state saved by OwnFiles: files that have appeared since are
// removed first, then each saved file is written again, changed or not. Subdirectories are not
// touched.
void PutBack(const std::string &dir, const std::map<std::string, std::string> &files)
{
   for (const auto &[name, bytes] : OwnFiles(dir)) {
      if (files.count(name) == 0) {
         unlink((dir + "/" + name).c_str());
      }
   }
   for (const auto &[name, bytes] : files) {
      WriteAll(dir + "/" + name, bytes);
   }
}

/* An encrypted VM's state file is ciphertext on disk; a take killed after
 * any write of it leaves a file the next take knows by what the VM's keys
 * read in it, or, once the file stored a whole block (an NVRAM above one
 * block), by its header alone, and removes.  The user's files under such
 * names stay: text sealed with the VM's keys, zeros in the clear, a stopped
 * save whose header no longer opens with the keys, and a file stopped after
 * its first blocks under another key. */
TEST_F(SnapshotEncryptedTest, AnEncryptedStateFileKilledAfterAnyWriteGoesWithTheNextTake)
{
   MakeVM();
   Encrypt();
   int32_t uid = 0;
   // The first snapshot takes uid 1, so the next take will use uid 2 and the name
   // vm-Snapshot2.tqsn, which is where the stopped saves are put below.
   ASSERT_EQ(Take("one", &uid).code, SNAPSHOT_SUCCESS);
   ASSERT_EQ(uid, 1);
   SnapshotConfigInfo *info = nullptr;
   ASSERT_EQ(
      SnapshotConfigInfoGetEx(tqx_.c_str(), nullptr, ring_, false, false, 0, false, &info).code,
      SNAPSHOT_SUCCESS);
   ASSERT_NE(info->databaseKeys, nullptr);
   size_t nvramSize = 2 * 4096;
   // Saves a state file at path in a child process that ends after the allowed number of storage
   // operations. The result is the number of operations a completed save needed, or 255 for a
   // failed one; a child stopped by Step ends with 0. nvramSize is captured by reference, so the
   // loop below can change it.
   auto save = [&](const std::string &path, int allowed) {
      return testsupport::RunChild([&]() {
         std::string cfg = "displayName = \"vm\"\n", nvram;
         // Joins blocks 7, 8 and so on until the size is reached: 8,192 bytes need exactly two of
         // them. The resize cuts off any excess.
         for (int i = 0; nvram.size() < nvramSize; i++) {
            nvram += Block(7 + i);
         }
         nvram.resize(nvramSize);
         SnapshotConfigData data = {};
         data.cfg = &cfg[0];
         data.cfgLength = cfg.size();
         data.nvram = reinterpret_cast<uint8_t *>(&nvram[0]);
         data.nvramLength = (int64_t)nvram.size();
         data.extLength = -1;
         data.dataSetsLength = -1;
         KeyedStop::allowed = allowed;
         Dumper *d = Dumper_Create(KeyedStop::Open, info, 8192);
         bool ok = SnapshotDumperSave(info, d, path.c_str(), &data, false).code == 0;
         Dumper_Destroy(d);
         return ok ? KeyedStop::steps : 255;
      });
   };
   // The offset at which the first group of a dump would begin. The file made from it reads as
   // zeros up to that point when decrypted and then holds user text, so zeros at the start alone
   // must not mark it as a leftover.
   const uint64_t start = Dumper_FirstGroupOffset(Dumper_ChooseVersion(true, false, 1), 1);
   const std::string sealed = Path("sealed");
   // 20 is the length of the text. The file is sealed with the VM's keys, and its encrypted bytes
   // are kept to be placed under a state file's name later.
   ASSERT_EQ(SnapshotSetFileData(info, sealed.c_str(), false, "the user's own notes", 20,
                                 nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   const std::string sealedNotes = ReadAll(sealed);
   std::string zerosThenNotes = std::string(start, '\0') + "the user's own notes";
   ASSERT_EQ(SnapshotSetFileData(info, sealed.c_str(), false, zerosThenNotes.data(),
                                 (int64_t)zerosThenNotes.size(), nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   const std::string sealedZeros = ReadAll(sealed);
   unlink(sealed.c_str());
   // With 0 allowed the child ends before its first write, so the file holds what creating it put
   // there and no content.
   save(sealed, 0);
   std::string badHeader = ReadAll(sealed);
   unlink(sealed.c_str());
   ASSERT_GT(badHeader.size(), 20u);
   EXPECT_EQ(badHeader.find("cfgFile"), std::string::npos);
   // Changing a single bit is enough to keep the header from opening with the VM's keys, while the
   // file looks like a stopped save otherwise.
   badHeader[20] ^= 1;
   std::string otherKeys;
   {
      const CryptoCipher *cipher = nullptr;
      CryptoKey *other = nullptr;
      // 32 bytes is the key length of AES-256.
      std::string raw(32, '\x5a');
      ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), CRYPTO_ERROR_SUCCESS);
      ASSERT_EQ(CryptoKey_Create(cipher, reinterpret_cast<const uint8_t *>(raw.data()),
                                 raw.size(), &other),
                CRYPTO_ERROR_SUCCESS);
      EncFileHandle *h = nullptr;
      ASSERT_EQ(EncFile_Open(&h, sealed.c_str(), FILEIO_ACCESS_WRITE,
                             FILEIO_ACTION_CREATE_OR_TRUNCATE, other),
                ENCFILE_SUCCESS);
      std::string blocks = Block(3) + std::string(2 * ENCFILE_BLOCK_SIZE, 'n');
      size_t put = 0;
      EXPECT_EQ(EncFile_Write(h, blocks.data(), blocks.size(), &put), ENCFILE_SUCCESS);
      // Read while the file is still open, before the close can complete anything in it, so these
      // are the bytes a stopped writer would leave.
      otherKeys = ReadAll(sealed);
      EncFile_Close(h);
      CryptoKey_Free(other);
      unlink(sealed.c_str());
   }
   // Makes sure that the header and more than one whole block had reached the disk; otherwise this
   // would not be the case of a file stopped after its first blocks.
   ASSERT_GT(otherKeys.size(), (size_t)ENCFILE_HEADER_SIZE + ENCFILE_BLOCK_SIZE);
   // The numbers 5 to 9 lie above the next uid, so these files do not stand in the way of the take
   // itself; the question is whether its clean-up leaves them alone.
   const std::map<std::string, std::string> users = {
      {"vm-Snapshot5.tqsn", sealedNotes},
      {"vm-Snapshot6.tqsn", sealedZeros},
      {"vm-Snapshot7.tqsn", std::string(4096, '\0')},
      {"vm-Snapshot8.tqsn", badHeader},
      {"vm-Snapshot9.tqsn", otherKeys},
   };
   for (const auto &[name, bytes] : users) {
      WriteAll(Path(name), bytes);
   }
   // Saved with the user files in place and before any stopped save. Going back to it after each
   // round makes every take start at uid 2 again.
   const auto vm = OwnFiles(dir_);
   for (size_t size : {(size_t)2 * 4096, (size_t)168 * 1024}) {
      nvramSize = size;
      // A complete save to a name outside the snapshots, made only to learn how many operations
      // there are to stop at.
      const int writes = save(Path("whole"), -1);
      ASSERT_GE(writes, 3);
      // The count comes back as the child's result, where 255 stands for failure, so a save
      // needing that many operations could not be told from a failed one.
      ASSERT_LT(writes, 255);
      unlink(Path("whole").c_str());
      // The last round, with allowed equal to writes, lets the save finish: a whole state file
      // that no database entry mentions has to be cleared away as well.
      for (int allowed = 0; allowed <= writes; allowed++) {
         SCOPED_TRACE("NVRAM of " + std::to_string(size) + " bytes, killed after " +
                      std::to_string(allowed) + " of " + std::to_string(writes) + " writes");
         save(Path("vm-Snapshot2.tqsn"), allowed);
         ASSERT_TRUE(testsupport::Exists(Path("vm-Snapshot2.tqsn")));
         // A readable "cfgFile" would mean that the dump had been written in the clear, even if
         // only in part.
         EXPECT_EQ(ReadAll(Path("vm-Snapshot2.tqsn")).find("cfgFile"), std::string::npos);
         ASSERT_EQ(Take("two", &uid).code, SNAPSHOT_SUCCESS);
         // uid 2 together with the missing vm-Snapshot3.tqsn shows that the leftover was removed
         // and its name used again, not stepped over.
         EXPECT_EQ(uid, 2);
         EXPECT_FALSE(testsupport::Exists(Path("vm-Snapshot3.tqsn")));
         for (const auto &[name, bytes] : users) {
            EXPECT_EQ(ReadAll(Path(name)), bytes) << name;
         }
         PutBack(dir_, vm);
      }
   }
   SnapshotConfigInfoFree(info);
}

/* The VM's own data key, exported, or "" when the VM has none. */
std::string DataKeyText(const std::string &cfg, KeySafeUserRing *ring)
{
   // Exporting gives text, so the keys of two VMs can be compared as strings. A configuration that
   // does not load also ends in "", besides the recorded failure.
   SnapshotConfigInfo *info = nullptr;
   EXPECT_EQ(
      SnapshotConfigInfoGetEx(cfg.c_str(), nullptr, ring, false, false, 0, false, &info).code,
      SNAPSHOT_SUCCESS);
   std::string text;
   if (info != nullptr && info->dataKey != nullptr) {
      char *out = nullptr;
      size_t length = 0;
      EXPECT_EQ(CryptoKey_Export(info->dataKey, nullptr, &out, &length), 0);
      text.assign(out, length);
      // The exported text is the key itself, so it goes back through the crypto library's release
      // function for secrets and not through free.
      Crypto_FreeSecret(out, length);
   }
   SnapshotConfigInfoFree(info);
   return text;
}

// The source of all clones is snapshot two, which holds blocks 1, 2 and 3. Block 4 is written
// after it and must not turn up in a clone.
class SnapshotEncryptedCloneTest : public SnapshotEncryptedTest {
protected:
   /* An encrypted VM with two snapshots and data written after each. */
   void SetUp() override
   {
      SnapshotEncryptedTest::SetUp();
      MakeVM();
      Encrypt();
      Tolvik("vm.tqx Snapshot Take one");
      Guest(tqx_, ring_, "d0.tqdk", 256, 3);
      Tolvik("vm.tqx Snapshot Take two");
      Guest(tqx_, ring_, "d1.tqdk", 512, 4);
      ASSERT_EQ(mkdir(Path("c").c_str(), 0700), 0);
      // sourceKey_ is the source's own key as text, for comparison and for opening single
      // encrypted files; sourceKeys_ is a ring with all its data keys, for trying to open disks.
      sourceKey_ = DataKeyText(tqx_, ring_);
      sourceKeys_ = DataKeys(tqx_, ring_);
      ASSERT_FALSE(sourceKey_.empty());
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(sourceKeys_);
      SnapshotEncryptedTest::TearDown();
   }

   /* The clone at cfg, as a user and as an attacker holding the source's
    * keys would find it; blocks: the sectors it must read. */
   void ExpectSealedClone(const std::string &cfg,
                          const std::map<std::pair<std::string, uint64_t>, int> &blocks)
   {
      // A clone must be encrypted and must have a key of its own, so an empty text and the
      // source's text are both refused.
      std::string key = DataKeyText(cfg, ring_);
      EXPECT_FALSE(key.empty());
      EXPECT_NE(key, sourceKey_);
      for (const auto &[where, seed] : blocks) {
         EXPECT_EQ(Read(cfg, ring_, where.first, where.second), Block(seed))
            << cfg << " " << where.first << " " << where.second;
      }
      /* The disks the clone owns open under its keys only. */
      std::string dir = cfg.substr(0, cfg.rfind('/'));
      int owned = 0;
      for (const auto &[name, bytes] : testsupport::FilesBelow(dir, "home")) {
         // Looks for names that end in ".tqdk", which is five characters long; the length is
         // checked first so that the subtraction cannot wrap.
         if (name.size() < 5 || name.compare(name.size() - 5, 5, ".tqdk") != 0) {
            continue;
         }
         owned++;
         DiskHandle h = nullptr;
         // Without DISKLIB_OPEN_PARENT the file is opened alone. For a linked clone the parents
         // belong to the source and do open with these keys, so they must not take part in the
         // answer.
         EXPECT_NE(DiskLib_Open((dir + "/" + name).c_str(),
                                DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, sourceKeys_, &h),
                   0u)
            << name;
         if (h != nullptr) {
            DiskLib_Close(h);
         }
      }
      // One file for d0 and one for d1, whether the clone is full or linked. It also keeps the
      // loop from passing because it found no disks.
      EXPECT_EQ(owned, 2);
      /* A back-link copy is never left under the source's key: sealed
       * under the clone's when the source's was sealed, else plain as the
       * source's. */
      std::string backLink = cfg.substr(0, cfg.size() - 4) + ".tqxf";
      if (testsupport::Exists(backLink)) {
         // Whether the source's own file is sealed is looked up and not assumed, since the clone's
         // copy is expected to match it in that respect.
         bool sourceSealed = OpensUnder(Path("vm.tqxf"), sourceKey_);
         EXPECT_FALSE(OpensUnder(backLink, sourceKey_));
         EXPECT_EQ(OpensUnder(backLink, key), sourceSealed);
         backLinks_++;
      }
      // The clone has to work as a VM in its own right: it takes a snapshot, accepts a write to
      // the new running disk and still reads the oldest block.
      Run(TOLVIK_PATH, "'" + cfg + "' Snapshot Take later");
      // written_ grows with each write, so each clone gets a different block: the set-up leaves 4
      // entries, which makes the first seed 54 and the next one 55.
      Guest(cfg, ring_, "d0.tqdk", 1024, 50 + (int)written_.size());
      EXPECT_EQ(Read(cfg, ring_, "d0.tqdk", 64), Block(1));
      // Searches the whole test directory and not just the clone's folder, so the source and the
      // clones made earlier are covered too.
      EXPECT_EQ(PlainIn(dir_), "");
   }

   // Tries the open and reads nothing; the result tells whether the encrypted file accepts the
   // key. The key text is imported anew for each call.
   static bool OpensUnder(const std::string &path, const std::string &key)
   {
      CryptoKey *imported = nullptr;
      EXPECT_EQ(CryptoKey_Import(key.c_str(), key.size(), nullptr, &imported), 0);
      EncFileHandle *f = nullptr;
      bool opened = EncFile_Open(&f, path.c_str(), 1, FILEIO_ACTION_OPEN_EXISTING, imported) == 0;
      EncFile_Close(f);
      CryptoKey_Free(imported);
      return opened;
   }

   /*
    * The extent's own sectors decrypted outside the disk library: the
    * descriptor package's key from its key safe (opened with keys), the
    * descriptor text by the package reference, the link's data key from
    * its "encryptionKeys" safe, and the grains by the sparse reference with
    * its XTS cipher.  "" when a step fails.
    */
   std::string XtsImage(const std::string &disk, KeySafeUserRing *keys)
   {
      std::string bytes = ReadAll(disk);
      uint64_t descriptorSector = 0;
      if (bytes.size() < 512) {
         return "";
      }
      // The header stores the descriptor's position as an 8-byte sector number at offset 28. That
      // offset is not a multiple of 8, so the value is copied out instead of being read through a
      // pointer.
      memcpy(&descriptorSector, bytes.data() + 28, 8);
      size_t at = (size_t)descriptorSector * 512;
      uint32_t n1 = 0, n2 = 0;
      // The package begins with two length-prefixed parts: n1 at its start, n1 bytes, then n2 and
      // n2 bytes. The second part, beginning 8 + n1 bytes into the package, is the key safe.
      memcpy(&n1, bytes.data() + at, 4);
      memcpy(&n2, bytes.data() + at + 4 + n1, 4);
      std::string packageSafe = bytes.substr(at + 8 + n1, n2);
      std::string packageKey = Unlocked(packageSafe, keys);
      int status = 0;
      std::string text =
         Shell("python3 '" NORVANE_SOURCE_ROOT "/lib/disklib/tests/packageRef.py' '" + disk +
                  "' " + std::to_string(at) + " '" + packageKey + "'",
               &status);
      size_t k = text.find("encryptionKeys=\"");
      size_t id = text.find("keyID=");
      if (status != 0 || k == std::string::npos || id == std::string::npos) {
         ADD_FAILURE() << disk << "\n" << text;
         return "";
      }
      // 16 is the length of encryptionKeys=" with the equals sign and the quote, so k now points
      // at the safe's text, which runs up to the closing quote.
      k += 16;
      // Skips the six characters of keyID= and takes the eight that follow; they select one of the
      // keys in the safe.
      std::string keyId = text.substr(id + 6, 8);
      std::string material = Unlocked(text.substr(k, text.find('"', k) - k), keys);
      CryptoDict *dict = nullptr;
      EXPECT_EQ(CryptoDict_CreateAndImport(material.data(), material.size(), &dict), 0);
      std::string hex;
      std::string cipher;
      std::string ivText;
      // Entries are numbered from 1 without gaps, so the first number without a keyID ends the
      // search. Keys with another id are skipped; the upper bound only keeps the loop finite.
      for (int i = 1; dict != nullptr && i < 64; i++) {
         std::string item = "dataKey" + std::to_string(i);
         const char *kid = nullptr;
         const char *keyText = nullptr;
         if (!CryptoDict_Lookup(dict, (item + ".keyID").c_str(), &kid)) {
            break;
         }
         if (keyId != kid || !CryptoDict_Lookup(dict, (item + ".key").c_str(), &keyText)) {
            continue;
         }
         CryptoKey *key = nullptr;
         EXPECT_EQ(CryptoKey_Import(keyText, strlen(keyText), nullptr, &key), 0);
         const uint8_t *raw = nullptr;
         size_t length = 0;
         CryptoKey_GetKeyData(key, &raw, &length);
         for (size_t b = 0; b < length; b++) {
            char two[3];
            // Two hexadecimal digits and the terminating zero fill the three bytes.
            snprintf(two, sizeof two, "%02x", raw[b]);
            hex += two;
         }
         cipher = CryptoCipher_GetName(CryptoKey_GetCipher(key));
         const char *iv = nullptr;
         if (CryptoDict_Lookup(dict, (item + ".iv").c_str(), &iv)) {
            ivText = iv;
         }
         CryptoKey_Free(key);
      }
      CryptoDict_Free(dict);
      EXPECT_FALSE(hex.empty()) << disk << " key " << keyId;
      /* XTS takes the sector number as its tweak; the others an IV made
       * from the key's IV material. */
      bool xts = cipher.find("XTS") != std::string::npos;
      // The key, its kind and the IV go into a JSON file for the reference reader. The IV arrives
      // as base64 and is stored as hexadecimal; an entry without one gives an empty string.
      Shell("python3 -c 'import base64,json,sys; json.dump({\"kind\": sys.argv[1], "
            "\"key\": sys.argv[2], \"iv\": base64.b64decode(sys.argv[3]).hex()}, "
            "open(sys.argv[4], \"w\"))' " +
               std::string(xts ? "xts" : "cbc") + " " + hex + " '" + ivText + "' '" +
               Path("home/cipher.json") + "'",
            &status);
      // The image is written to home/raw, which the next call overwrites, so its contents are
      // returned and not its path.
      Shell("python3 '" NORVANE_SOURCE_ROOT "/lib/disklib/tests/sparseRef.py' read '" + disk +
               "' '" + Path("home/raw") + "' - '" + Path("home/cipher.json") + "'",
            &status);
      EXPECT_EQ(status, 0) << disk;
      return status == 0 ? ReadAll(Path("home/raw")) : "";
   }

   /* The material of a key-safe text unlocked with keys. */
   static std::string Unlocked(const std::string &safeText, KeySafeUserRing *keys)
   {
      KeySafe *safe = nullptr;
      std::string out;
      if (KeySafe_Import(safeText.data(), safeText.size(), &safe) == 0 &&
          KeySafe_Unlock(nullptr, safe, keys) == 0) {
         const uint8_t *m = nullptr;
         size_t length = 0;
         if (KeySafe_GetKey(safe, &m, &length) == 0) {
            const char *text = reinterpret_cast<const char *>(m);
            // The material is text that may be followed by zero bytes; strnlen cuts it at the
            // first one and never looks beyond length.
            out.assign(text, strnlen(text, length));
         }
      }
      KeySafe_Destroy(safe);
      // The three steps share this one check: a text that does not import, a safe that does not
      // open and an empty key are all recorded here.
      EXPECT_FALSE(out.empty());
      return out;
   }

public:
   // Public, like the two methods after it, because a test body is a class derived from this one,
   // and C++ does not let it form a pointer to a protected member through the base class's name.
   std::string ByLibrary(const std::string &cfg, bool linked)
   {
      int calls = 0;
      EXPECT_EQ(Snapshot_CloneWithFlags(
                   tqx_.c_str(), nullptr, ring_, 2,
                   linked ? SNAPSHOT_CLONE_LINKED : SNAPSHOT_CLONE_FULL, SNAPSHOT_CLONE_RECORD,
                   cfg.c_str(), "clone", [](void *, uint64_t, uint64_t) { return true; }, &calls)
                   .code,
                SNAPSHOT_SUCCESS);
      return "";
   }
   std::string ByTolvik(const std::string &cfg, bool linked)
   {
      return Tolvik(std::string("vm.tqx Snapshot Clone ") + (linked ? "-l " : "") + "2 '" + cfg +
                    "' clone");
   }
   // This program is given the snapshot's name, "two", where the other two roads pass its uid; all
   // three mean the same snapshot.
   std::string ByBrennet(const std::string &cfg, bool linked)
   {
      return Brennet("clone vm.tqx '" + cfg + "' " + (linked ? "linked" : "full") + " two");
   }

protected:
   // Counts the clones beside which a back-link file was found, so the test can tell that those
   // checks ran at all.
   int backLinks_ = 0;
   std::string sourceKey_;
   KeySafeUserRing *sourceKeys_ = nullptr;
};

TEST_F(SnapshotEncryptedCloneTest, EveryRoadClonesAnEncryptedVMUnderKeysOfItsOwn)
{
   /* What snapshot two holds; the block written after it is not cloned. */
   const std::map<std::pair<std::string, uint64_t>, int> atTwo = {
      {{"d0.tqdk", 64}, 1}, {{"d1.tqdk", 128}, 2}, {{"d0.tqdk", 256}, 3}};
   struct Road {
      const char *dir;
      bool linked;
      std::string (SnapshotEncryptedCloneTest::*run)(const std::string &, bool);
   } roads[] = {
      {"lib-full", false, &SnapshotEncryptedCloneTest::ByLibrary},
      {"lib-linked", true, &SnapshotEncryptedCloneTest::ByLibrary},
      {"tolvik-full", false, &SnapshotEncryptedCloneTest::ByTolvik},
      {"tolvik-linked", true, &SnapshotEncryptedCloneTest::ByTolvik},
      {"brennet-full", false, &SnapshotEncryptedCloneTest::ByBrennet},
      {"brennet-linked", true, &SnapshotEncryptedCloneTest::ByBrennet},
   };
   for (const Road &road : roads) {
      SCOPED_TRACE(road.dir);
      // Each road gets a folder of its own, because the check counts the disk files it finds below
      // the clone's directory.
      ASSERT_EQ(mkdir(Path(std::string("c/") + road.dir).c_str(), 0700), 0);
      std::string cfg = Path(std::string("c/") + road.dir + "/clone.tqx");
      (this->*road.run)(cfg, road.linked);
      // Only a full copy holds all sectors itself; a linked clone's file would lack those that
      // stay in the source's links.
      if (!road.linked) {
         /* Every sector the full copy holds, read without the disk library. */
         KeySafeUserRing *keys = DataKeys(cfg, ring_);
         std::string dir = Path(std::string("c/") + road.dir);
         std::string d0 = XtsImage(dir + "/d0-cl1.tqdk", keys);
         std::string d1 = XtsImage(dir + "/d1-cl1.tqdk", keys);
         // Images are addressed in bytes, so each sector number is multiplied by 512; block 3
         // begins at 256 * 512 = 131,072.
         EXPECT_EQ(d0.substr(64 * 512, 4096), Block(1));
         EXPECT_EQ(d0.substr(256 * 512, 4096), Block(3));
         EXPECT_EQ(d1.substr(128 * 512, 4096), Block(2));
         // Block 4 was written here after snapshot two, so the copy must still be zero in this
         // range.
         EXPECT_EQ(d1.substr(512 * 512, 4096), std::string(4096, '\0'));
         /* The source's keys open none of it. */
         EXPECT_EQ(DataKeyText(cfg, ring_) == sourceKey_, false);
         KeySafeUserRing_Destroy(keys);
      }
      ExpectSealedClone(cfg, atTwo);
      // The same range read through the disk library, which covers linked clones too: they must
      // hang from the snapshot's link and not from the running disk.
      EXPECT_EQ(Read(cfg, ring_, "d1.tqdk", 512), std::string(4096, '\0'));
   }
   EXPECT_EQ(Read(tqx_, ring_, "d1.tqdk", 512), Block(4));
   EXPECT_EQ(backLinks_, 2);   /* the two brennet clones */
}

TEST_F(SnapshotEncryptedCloneTest, AFailedCloneLeavesNothingBehind)
{
   /* Cancelled in the second disk's copy: the first disk's copy, the NVRAM
    * and the configuration go again. */
   ASSERT_EQ(mkdir(Path("c/cancelled").c_str(), 0700), 0);
   // Taken after the folder was made, so the folder itself does not count as a change.
   std::map<std::string, std::string> before = Files();
   int calls = 0;
   EXPECT_EQ(Snapshot_CloneWithFlags(
                tqx_.c_str(), nullptr, ring_, 2, SNAPSHOT_CLONE_FULL, SNAPSHOT_CLONE_RECORD,
                Path("c/cancelled/clone.tqx").c_str(), "clone",
                [](void *data, uint64_t current, uint64_t) {
                   (*static_cast<int *>(data))++;
                   // The copy is cancelled once the reported progress reaches 512. Counting the
                   // calls shows that it was under way by then and had not been refused at the
                   // start.
                   return current < 512;
                },
                &calls)
                .code,
             SNAPSHOT_CANCELLED);
   EXPECT_GT(calls, 1);
   EXPECT_EQ(Changed(before, Files()), "");

   /* brennet into a folder it makes, the source missing a link of its
    * chain: the folder goes too. */
   ASSERT_EQ(rename(Path("d1-000001.tqdk").c_str(), Path("d1-000001.tqdk.away").c_str()), 0);
   before = testsupport::FilesBelow(Path("c"), "");
   int status = 0;
   std::string out =
      Shell("cd '" + dir_ + "' && HOME='" + Path("home") + "' TMPDIR='" + Path("home") + "' " +
               BRENNET_PATH + " -T halbr -vp '" + kPassword + "' clone vm.tqx '" +
               Path("c/fresh/deep/clone.tqx") + "' full two 2>&1",
            &status);
   EXPECT_NE(status, 0) << out;
   // Neither fresh nor deep existed before, so the program has to remove both levels.
   EXPECT_FALSE(testsupport::Exists(Path("c/fresh"))) << out;
   EXPECT_EQ(Changed(before, testsupport::FilesBelow(Path("c"), "")), "");
   ASSERT_EQ(rename(Path("d1-000001.tqdk.away").c_str(), Path("d1-000001.tqdk").c_str()), 0);
   EXPECT_EQ(Read(tqx_, ring_, "d0.tqdk", 256), Block(3));
}

TEST_F(SnapshotEncryptedCloneTest, KilledFullClonesLeaveTheSourceWholeAndNothingInTheClear)
{
   int finished = 0;
   // Each round has a folder of its own, since a killed clone may leave files that would get in
   // the next one's way.
   for (int round = 0; round < 30; round++) {
      std::string dir = Path("c/k" + std::to_string(round));
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      std::string cfg = dir + "/clone.tqx";
      pid_t pid = fork();
      if (pid == 0) {
         int calls = 0;
         SnapshotError err = Snapshot_CloneWithFlags(
            tqx_.c_str(), nullptr, ring_, 2, SNAPSHOT_CLONE_FULL, SNAPSHOT_CLONE_RECORD,
            cfg.c_str(), "clone", [](void *, uint64_t, uint64_t) { return true; }, &calls);
         // The child leaves with _exit, so that the fixture's TearDown and the test framework's
         // own end of run do not happen a second time in it.
         _exit(err.code == SNAPSHOT_SUCCESS ? 0 : 1);
      }
      ASSERT_GT(pid, 0);
      /* From before the first file to past the end of the copy. */
      usleep((useconds_t)(round % 15) * 8000u);
      // A child that has already finished stays a zombie until waitpid, so its process id cannot
      // have been reused and the signal does no harm; waitpid then still reports its normal exit.
      kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      finished += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
   }
   // If every clone had finished, no kill would have landed and the checks below would prove
   // nothing.
   EXPECT_LT(finished, 30);
   for (const auto &[where, seed] : std::map<std::pair<std::string, uint64_t>, int>{
           {{"d0.tqdk", 64}, 1}, {{"d1.tqdk", 128}, 2}, {{"d0.tqdk", 256}, 3},
           {{"d1.tqdk", 512}, 4}}) {
      EXPECT_EQ(Read(tqx_, ring_, where.first, where.second), Block(seed)) << where.first;
   }
   // The folders of the killed clones are still there and lie below dir_, so their half-written
   // disks are searched as well.
   EXPECT_EQ(PlainIn(dir_), "");
   Tolvik("vm.tqx Snapshot Take after");
}

/* A key server of one key, "store"/"k1", answering through a locator
 * state. */
struct KeyStore {
   CryptoKey *key = nullptr;
   KeyLocatorState *state = nullptr;
   KeyLocator *locator = nullptr;
   // Counts requests, including those that are refused, so a test can show that the store was
   // asked or that it was left alone.
   int asked = 0;

   // Answers a request for the key. It is static to fit the callback type and gets the KeyStore
   // back through data. Any locator but the one for "k1" is refused with false.
   static bool Follow(KeyLocatorState *, void *data, KeyLocator *locator, uint8_t **keyData,
                      size_t *keyLength, void *)
   {
      KeyStore *store = static_cast<KeyStore *>(data);
      store->asked++;
      if (KeyLocator_GetType(locator) != KEYLOCATOR_TYPE_FQID ||
          strcmp(KeyLocator_FQIDGetKeyId(locator), "k1") != 0) {
         return false;
      }
      // The key is handed over as the exported text of a raw-key locator. The locator is destroyed
      // on both paths, while on success the text passes to the caller and is not freed here.
      KeyLocator *raw = nullptr;
      char *text = nullptr;
      if (KeyLocator_CreateRawKey(store->key, &raw) != 0 || KeyLocator_Export(raw, &text) != 0) {
         KeyLocator_Destroy(raw);
         return false;
      }
      KeyLocator_Destroy(raw);
      *keyLength = strlen(text);
      *keyData = reinterpret_cast<uint8_t *>(text);
      return true;
   }

   KeyStore()
   {
      const CryptoCipher *cipher = nullptr;
      EXPECT_EQ(CryptoCipher_FromString("AES-256", &cipher), 0);
      EXPECT_EQ(CryptoKey_Generate(cipher, &key), 0);
      // The state keeps the address of this object for Follow, so a KeyStore must not be copied or
      // moved and has to outlive its state's last use.
      EXPECT_TRUE(KeyLocatorState_Create(Follow, this, &state));
      EXPECT_EQ(KeyLocator_CreateFQID("store", "k1", &locator), 0);
   }
   ~KeyStore()
   {
      KeyLocator_Destroy(locator);
      KeyLocatorState_Destroy(state);
      CryptoKey_Free(key);
   }

   /* A ring holding the store's key. */
   KeySafeUserRing *Ring()
   {
      KeySafeUserRing *ring = nullptr;
      EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
      EXPECT_EQ(KeySafeUserRing_AddFQID(ring, "store", "k1", state), 0);
      return ring;
   }
};

class SnapshotRekeyTest : public SnapshotEncryptedTest {
protected:
   /* The chain d0.tqdk <- d0-000001.tqdk <- d0-000002.tqdk, sealed for
    * the VM's data keys. */
   void SetUp() override
   {
      // Each link ends up with one block: the base has block 1 at sector 64, the middle link block
      // 3 at 256 and the leaf block 4 at 320. Reading all three therefore touches every link.
      SnapshotEncryptedTest::SetUp();
      MakeVM();
      Encrypt();
      int32_t uid = 0;
      ASSERT_EQ(Take("one", &uid).code, SNAPSHOT_SUCCESS);
      Guest(tqx_, ring_, "d0.tqdk", 256, 3);
      ASSERT_EQ(Take("two", &uid).code, SNAPSHOT_SUCCESS);
      Guest(tqx_, ring_, "d0.tqdk", 320, 4);
   }

   SnapshotError Rekey(const std::string &disk)
   {
      // The disk is named relative to the VM's directory and Path makes it absolute. ring_ opens
      // the VM, while the locator and its state stand for the new key.
      return Snapshot_RekeyByFQID(tqx_.c_str(), store_.state, ring_, Path(disk).c_str(), "scsi0:0",
                                  store_.locator, nullptr);
   }

   /* Whether the link alone opens with ring. */
   static bool Opens(const std::string &path, KeySafeUserRing *ring)
   {
      DiskHandle h = nullptr;
      // Leaving out DISKLIB_OPEN_PARENT makes the answer about this file alone, so each link of a
      // chain can be judged separately.
      if (DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, ring, &h) != 0) {
         return false;
      }
      DiskLib_Close(h);
      return true;
   }

   KeyStore store_;
};

TEST_F(SnapshotRekeyTest, EveryLinkOfTheChainReopensUnderTheNewLocator)
{
   // Taken before the change, so it holds the keys that opened the disks until now.
   KeySafeUserRing *old = DataKeys(tqx_, ring_);
   std::string other = ReadAll(Path("d1-000002.tqdk"));
   ASSERT_EQ(Rekey("d0-000002.tqdk").code, SNAPSHOT_SUCCESS);
   EXPECT_GT(store_.asked, 0);
   /* The data keys are sealed for the new locator; the descriptors stay
    * the VM's. */
   KeySafeUserRing *fqid = store_.Ring();
   // A re-keyed link needs both: the VM's keys for the descriptor and the store's key for the data
   // keys. That is why the old ring alone is expected to fail below.
   ASSERT_EQ(KeySafeUserRing_Append(fqid, old), 0);
   for (const char *link : {"d0.tqdk", "d0-000001.tqdk", "d0-000002.tqdk"}) {
      SCOPED_TRACE(link);
      EXPECT_TRUE(Opens(Path(link), fqid));
      EXPECT_FALSE(Opens(Path(link), old));
   }
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("d0-000002.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_PARENT, fqid, &h),
             0u);
   std::string data(4096, '?');
   // The data itself must be unchanged, which is checked by one read from each of the three links
   // through a single open chain.
   for (const auto &[sector, seed] : std::map<uint64_t, int>{{64, 1}, {256, 3}, {320, 4}}) {
      EXPECT_EQ(DiskLib_Read(h, sector, 8, data.data(), nullptr, nullptr), 0u);
      EXPECT_EQ(data, Block(seed)) << sector;
   }
   DiskLib_Close(h);
   // The VM's other disk was not named in the call, so its file must be the same byte for byte.
   EXPECT_EQ(ReadAll(Path("d1-000002.tqdk")), other);
   EXPECT_EQ(PlainIn(dir_), "");
   KeySafeUserRing_Destroy(fqid);
   KeySafeUserRing_Destroy(old);
}

/* A link that cannot be written stops the walk there with the disk
 * library's error: the link below it was re-keyed, it and the base are as
 * they were (nothing is undone). */
TEST_F(SnapshotRekeyTest, AMiddleLinkThatCannotBeWrittenStopsTheWalkThere)
{
   std::string middle = Path("d0-000001.tqdk");
   // An immutable file refuses writes even from a privileged user. Setting the flag takes both the
   // right to do so and a file system that supports it, so the test is skipped where that fails.
   if (system(("chattr +i '" + middle + "' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "this file system keeps no immutable files";
   }
   std::string base = ReadAll(Path("d0.tqdk"));
   std::string before = ReadAll(middle);
   SnapshotError err = Rekey("d0-000002.tqdk");
   // The flag is cleared straight after the call and before its result is checked; a test that
   // stopped earlier would leave a file the clean-up could not delete.
   ASSERT_EQ(system(("chattr -i '" + middle + "'").c_str()), 0);
   // The walk goes from the leaf towards the base, so the leaf is done, the middle link fails and
   // the base is not reached. The checks below look at the three in turn.
   EXPECT_EQ(err.code, SNAPSHOT_DISKLIB);
   EXPECT_EQ(ReadAll(Path("d0.tqdk")), base);
   EXPECT_EQ(ReadAll(middle), before);
   KeySafeUserRing *old = DataKeys(tqx_, ring_);
   KeySafeUserRing *fqid = store_.Ring();
   ASSERT_EQ(KeySafeUserRing_Append(fqid, old), 0);
   // The leaf now takes the new key and no longer opens with the old ring, while the two links
   // below it still do.
   EXPECT_TRUE(Opens(Path("d0-000002.tqdk"), fqid));
   EXPECT_FALSE(Opens(Path("d0-000002.tqdk"), old));
   EXPECT_TRUE(Opens(middle, old));
   EXPECT_TRUE(Opens(Path("d0.tqdk"), old));
   KeySafeUserRing_Destroy(fqid);
   KeySafeUserRing_Destroy(old);
}

TEST_F(SnapshotRekeyTest, ABranchPointIsRefusedBeforeAnyDiskIsTouched)
{
   /* Back at snapshot one, the running disk is a second child of
    * d0-000001.tqdk. */
   int32_t type = 0;
   // Reverting starts a new running disk, so a link is then shared by two branches. Re-keying the
   // chain would reseal that link for the other branch as well.
   ASSERT_EQ(Snapshot_Revert(tqx_.c_str(), nullptr, ring_, 1, 0, nullptr, nullptr, &type, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   std::string current = CurrentDisk(tqx_, ring_, "d0.tqdk");
   // Confirms that the running disk is a new one and no longer the leaf made by the second take.
   ASSERT_EQ(current.find("d0-000002.tqdk"), std::string::npos) << current;
   std::map<std::string, std::string> before = Files();
   // Cuts off the directory and its slash, since Rekey adds them again through Path.
   EXPECT_EQ(Rekey(current.substr(dir_.size() + 1)).code, SNAPSHOT_NOTSUPPORTED);
   EXPECT_EQ(Changed(before, Files()), "");
   // The refusal comes so early that the key server was not even asked.
   EXPECT_EQ(store_.asked, 0);
   EXPECT_EQ(Rekey("nothere.tqdk").code, SNAPSHOT_NOTFOUND);
}

}  // namespace

#endif
