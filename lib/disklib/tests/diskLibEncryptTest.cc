// Disk data encryption: sectors judged by an independent cipher
// (sectorCryptRef.py), partial sectors and split vectors, the data keys in
// a key safe, and an encrypted flat extent.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/cryptoDict.h"
#include "keySafe/keySafe.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "file/fileIO.h"
#include "testsupport/testFiles.h"

namespace {

const std::string kRef = std::string(NORVANE_TEST_DATA) + "/sectorCryptRef.py";

// Two lowercase digits per byte with the leading zero kept, so 0x0a gives "0a". The buffer holds
// those two digits and the terminator snprintf adds.
std::string Hex(const uint8_t *p, size_t n)
{
   std::string s;
   char b[3];
   for (size_t i = 0; i < n; i++) {
      snprintf(b, sizeof b, "%02x", p[i]);
      s += b;
   }
   return s;
}

// Holds one fixed key and IV in two forms: raw bytes, passed to the reference script, and a
// CryptoSector, passed to the library. Both sides must work from the same bytes for a comparison
// to mean anything. The destructor releases the sector, so pass it by reference: a plain copy
// would release the same pointer twice.
struct Cipher {
   std::vector<uint8_t> key;
   std::vector<uint8_t> iv;
   CryptoSector *sector = nullptr;
   const char *refKind;

   Cipher(const char *name, const char *kind) : refKind(kind)
   {
      const CryptoCipher *c = nullptr;
      // EXPECT rather than ASSERT, because gtest's fatal macros return from the function and do
      // not compile in a constructor.
      EXPECT_EQ(CryptoCipher_FromString(name, &c), 0);
      key.resize(CryptoCipher_GetKeySize(c));
      for (size_t i = 0; i < key.size(); i++) {
         // The cast wraps modulo 256: the bytes run 1, 8, 15, and index 37 gives 260, stored as 4.
         // As 7 is odd, no value repeats within 256 bytes, so key bytes taken in the wrong order
         // change the result.
         key[i] = (uint8_t)(i * 7 + 1);
      }
      iv.assign(16, 0);
      for (size_t i = 0; i < iv.size(); i++) {
         iv[i] = (uint8_t)(0xa0 + i);
      }
      CryptoKey *k = nullptr;
      EXPECT_EQ(CryptoKey_Create(c, key.data(), key.size(), &k), 0);
      sector = CryptoSector_Create(k, iv.data(), iv.size());
      // The sector goes on being used after this, so it must not depend on the caller's hold on
      // the key.
      CryptoKey_Free(k);
   }
   ~Cipher() { CryptoSector_Release(sector); }
};

class EncryptTest : public disklibtest::LoggedDiskLibTest {
protected:
   // Writes the content first, since the object is opened with the open-existing action and not
   // created. The caller closes the returned handle.
   ObjLibHandle Open(const std::string &name, const std::string &content)
   {
      filetest::WriteAll(Path(name), content);
      ObjLibObjParams p = {};
      // A named string, as p.path keeps only a pointer: c_str() of the temporary from Path() would
      // dangle before ObjLib_Open reads it.
      std::string path = Path(name);
      p.path = path.c_str();
      p.openFlags = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
      p.openAction = FILEIO_ACTION_OPEN_EXISTING;
      ObjLibHandle h = {};
      EXPECT_EQ(ObjLib_Open(&p, &h), 0u);
      return h;
   }

   // The reference cipher over a file: "decrypt" or "encrypt".
   std::string Ref(const Cipher &c, const char *op, uint64_t first, const std::string &in)
   {
      filetest::WriteAll(Path("ref.in"), in);
      // Key and IV travel as hex arguments, the data through files. The number passed is that of
      // the first sector in the input, which the caller must match to the one used with the
      // library.
      std::string cmd = "python3 " + kRef + " " + op + " " + c.refKind + " " +
                        Hex(c.key.data(), c.key.size()) + " " + Hex(c.iv.data(), c.iv.size()) +
                        " " + std::to_string(first) + " " + Path("ref.in") + " " + Path("ref.out");
      EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
      return filetest::ReadAll(Path("ref.out"));
   }

   static ObjLibError Io(CryptoSector *s, ObjLibHandle h, std::vector<iovec> v, bool write,
                         uint64_t offset, uint64_t first)
   {
      // The byte count is summed from the entries, so it cannot disagree with the vector. The
      // offset is in bytes within the object, while first is the sector number given to the
      // cipher; the two are independent.
      uint64_t n = 0;
      for (const iovec &e : v) {
         n += e.iov_len;
      }
      return DiskLibEncryptSectors(s, h, v.data(), (uint32_t)v.size(), write, offset, n,
                                   nullptr, nullptr, first);
   }
};

// Byte i is seed + 13i + i/512, modulo 256. Since 13 * 512 is a multiple of 256, the first two
// terms alone would make every sector identical; i/512 shifts each sector by one more, so swapped
// or repeated sectors show up.
std::string Pattern(size_t n, char seed)
{
   std::string s(n, '\0');
   for (size_t i = 0; i < n; i++) {
      s[i] = (char)(seed + i * 13 + i / 512);
   }
   return s;
}

TEST_F(EncryptTest, SectorsMatchTheReferenceCipher)
{
   for (auto [name, kind] : {std::pair{"XTS-AES-256", "xts"}, std::pair{"AES-256", "cbc"}}) {
      SCOPED_TRACE(name);
      Cipher c(name, kind);
      ObjLibHandle h = Open("s.img", std::string(8 * 512, 'x'));
      std::string plain = Pattern(3 * 512, 'p');
      // Three sectors go to byte 1024, the file's sector 2, but are numbered from 70. A cipher
      // that took its number from the file position would fail the decryption below.
      ASSERT_EQ(Io(c.sector, h, {{plain.data(), plain.size()}}, true, 2 * 512, 70), 0u);
      std::string file = filetest::ReadAll(Path("s.img"));
      ASSERT_EQ(file.size(), 8u * 512);
      // The two sectors before the write must keep their filler, and the size check above shows
      // that the file did not grow.
      EXPECT_EQ(file.substr(0, 1024), std::string(1024, 'x'));
      EXPECT_NE(file.substr(1024, 1536), plain);
      EXPECT_EQ(Ref(c, "decrypt", 70, file.substr(1024, 1536)), plain);
      // And the other way: sectors the reference sealed read back.
      std::string other = Pattern(2 * 512, 'q');
      std::string sealed = Ref(c, "encrypt", 9, other);
      filetest::WriteAll(Path("t.img"), sealed);
      ObjLibHandle t = Open("t.img", sealed);
      std::string got(1024, '\0');
      ASSERT_EQ(Io(c.sector, t, {{got.data(), got.size()}}, false, 0, 9), 0u);
      EXPECT_EQ(got, other);
      ObjLib_Close(&t);
      ObjLib_Close(&h);
   }
}

TEST_F(EncryptTest, APartialTailSectorIsReadMergedAndWrittenWhole)
{
   Cipher c("XTS-AES-256", "xts");
   ObjLibHandle h = Open("p.img", "");
   std::string first = Pattern(1024, 'a');
   ASSERT_EQ(Io(c.sector, h, {{first.data(), first.size()}}, true, 0, 0), 0u);
   std::string second(1000, 'B');
   // 1000 bytes cover sector 0 and the first 488 bytes of sector 1. The remaining 24 bytes can
   // only survive if the old sector is decrypted, merged and encrypted again.
   ASSERT_EQ(Io(c.sector, h, {{second.data(), second.size()}}, true, 0, 0), 0u);
   std::string file = filetest::ReadAll(Path("p.img"));
   // Still 1024 and not 1000: what reaches the file is whole sectors.
   ASSERT_EQ(file.size(), 1024u);
   EXPECT_EQ(Ref(c, "decrypt", 0, file), second + first.substr(1000));
   // Past the end of the object the tail has nothing to keep.
   std::string tail(100, 'T');
   ASSERT_EQ(Io(c.sector, h, {{tail.data(), tail.size()}}, true, 1024, 2), 0u);
   file = filetest::ReadAll(Path("p.img"));
   ASSERT_EQ(file.size(), 1536u);
   // 100 bytes written, then 412 zeros to fill the sector of 512.
   EXPECT_EQ(Ref(c, "decrypt", 2, file.substr(1024)), tail + std::string(412, '\0'));
   ObjLib_Close(&h);
}

TEST_F(EncryptTest, VectorsThatSplitSectorsReadAsOne)
{
   Cipher c("XTS-AES-256", "xts");
   std::string plain = Pattern(1536, 'v');
   ObjLibHandle h = Open("v.img", Ref(c, "encrypt", 5, plain));
   std::string whole(1024, '\0');
   // The file holds sectors 5 to 7, so byte 512 is where sector 6 starts.
   ASSERT_EQ(Io(c.sector, h, {{whole.data(), 1024}}, false, 512, 6), 0u);
   std::string a(300, '\0');
   std::string b(724, '\0');
   // The first sector is shared: 300 bytes land in a and the next 212 in b, whose other 512 bytes
   // are the second sector.
   ASSERT_EQ(Io(c.sector, h, {{a.data(), 300}, {b.data(), 724}}, false, 512, 6), 0u);
   EXPECT_EQ(a + b, whole);
   EXPECT_EQ(whole, plain.substr(512, 1024));
   // Written from split entries, the sectors are those of one entry.
   ASSERT_EQ(Io(c.sector, h, {{b.data(), 724}, {a.data(), 300}}, true, 0, 5), 0u);
   // With b first, the boundary falls inside b, at 512 of its 724 bytes; the second sector is b's
   // last 212 bytes followed by the 300 of a.
   EXPECT_EQ(Ref(c, "decrypt", 5, filetest::ReadAll(Path("v.img")).substr(0, 1024)), b + a);
   ObjLib_Close(&h);
}

/* ---- data keys ---- */

KeySafeUserRing *PassRing()
{
   KeySafeUserRing *ring = nullptr;
   // EXPECT, since ASSERT cannot be used in a function that returns a value. The caller destroys
   // the ring.
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, "pass", "AES-256", nullptr), 0);
   return ring;
}

TEST_F(EncryptTest, DataKeysRoundTripThroughAKeySafe)
{
   KeySafeUserRing *ring = PassRing();
   DiskLibDataKeyList *list = DiskLibDataKeyListNew();
   for (uint32_t id : {0x11u, 0xabcdef01u}) {
      CryptoSector *s = nullptr;
      ASSERT_EQ(CryptoSector_Generate(&s), 0);
      DiskLibDataKeyListAdd(list, id, s);
      DiskLibDataKeyListAdd(list, id, s);  // present: nothing
      // The list keeps its own hold on the sector, so the one from CryptoSector_Generate is given
      // up here.
      CryptoSector_Release(s);
   }
   KeySafe *safe = nullptr;
   ASSERT_EQ(DiskLibExportDataKeys(ring, list, &safe), 0u);
   // The material is the documented dictionary.
   const uint8_t *m = nullptr;
   size_t mlen = 0;
   ASSERT_EQ(KeySafe_GetKey(safe, &m, &mlen), 0);
   // Copied out, as m is not freed here and must not be read once the key safe is destroyed.
   std::string material(reinterpret_cast<const char *>(m), mlen);
   // The id added last is numbered first. This also checks the repeated adds: had they been kept,
   // dataKey2 would be abcdef01 again.
   EXPECT_NE(material.find("dataKey1.keyID=abcdef01\n"), std::string::npos);
   EXPECT_NE(material.find("dataKey2.keyID=00000011\n"), std::string::npos);
   char *text = nullptr;
   size_t textLen = 0;
   ASSERT_EQ(KeySafe_Export(safe, &text, &textLen), 0);
   KeySafe_Destroy(safe);
   KeySafe *back = nullptr;
   ASSERT_EQ(KeySafe_Import(text, textLen, &back), 0);
   Crypto_FreeSecret(text, textLen);
   DiskLibDataKeyList *got = DiskLibDataKeyListNew();
   ASSERT_EQ(DiskLibUnlockKeySafe(back, ring, got), 0u);
   // Unlocking fills the list and leaves the key safe locked again, so the wrong ring tried later
   // really has to open it.
   EXPECT_TRUE(KeySafe_IsLocked(back));
   for (uint32_t id : {0x11u, 0xabcdef01u}) {
      CryptoSector *a = DiskLibDataKeyListFind(list, id);
      CryptoSector *b = DiskLibDataKeyListFind(got, id);
      ASSERT_NE(b, nullptr);
      uint8_t in[512];
      uint8_t outA[512];
      uint8_t outB[512];
      memset(in, 0x5a, sizeof in);
      // Same input and same sector number through both: the outputs agree only if key and IV both
      // came through the round trip.
      CryptoSector_Crypt(1, a, 3, in, outA);
      CryptoSector_Crypt(1, b, 3, in, outB);
      EXPECT_EQ(memcmp(outA, outB, 512), 0);
      // Find hands out a hold of its own, which each caller releases.
      CryptoSector_Release(a);
      CryptoSector_Release(b);
   }
   // Another ring does not unlock it.
   KeySafeUserRing *other = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&other), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(other, "wrong", "AES-256", nullptr), 0);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLibUnlockKeySafe(back, other, got)),
             (uint32_t)DISKLIBERR_KEYSAFE);
   EXPECT_EQ(DiskLibExportDataKeys(nullptr, list, &safe), (DiskLibError)DISKLIBERR_NOKEY);
   KeySafeUserRing_Destroy(other);
   KeySafe_Destroy(back);
   DiskLibDataKeyListFree(got);
   DiskLibDataKeyListFree(list);
   KeySafeUserRing_Destroy(ring);
}

// A key safe's material as a locked safe unlocks it with ring (its text
// form, exported and imported again).
std::string Unsealed(KeySafe *safe, KeySafeUserRing *ring)
{
   char *text = nullptr;
   size_t textLen = 0;
   EXPECT_EQ(KeySafe_Export(safe, &text, &textLen), 0);
   KeySafe *back = nullptr;
   EXPECT_EQ(KeySafe_Import(text, textLen, &back), 0);
   Crypto_FreeSecret(text, textLen);
   // Stands for a failed unlock, and is not text that any expected material here equals.
   std::string material = "(locked)";
   const uint8_t *m = nullptr;
   size_t mlen = 0;
   if (KeySafe_Unlock(nullptr, back, ring) == 0 && KeySafe_GetKey(back, &m, &mlen) == 0) {
      material.assign(reinterpret_cast<const char *>(m), mlen);
   }
   KeySafe_Destroy(back);
   return material;
}

TEST_F(EncryptTest, OneItemOfAKeySafeChangesAndTheSafeStaysSealedForItsRing)
{
   KeySafeUserRing *ring = PassRing();
   const std::string items = "a=1\nb=2\n";
   KeySafe *made = nullptr;
   ASSERT_EQ(KeySafe_Create(ring, reinterpret_cast<const uint8_t *>(items.data()), items.size(),
                            &made),
             0);
   char *text = nullptr;
   size_t textLen = 0;
   ASSERT_EQ(KeySafe_Export(made, &text, &textLen), 0);
   KeySafe_Destroy(made);
   KeySafe *old = nullptr;
   ASSERT_EQ(KeySafe_Import(text, textLen, &old), 0);
   Crypto_FreeSecret(text, textLen);
   // Locked, with no ring to open it: refused, nothing made.
   KeySafe *changed = nullptr;
   // An imported key safe starts out locked.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLibKeySafeCreateFromKeySafe(old, "b", "3", &changed)),
             (uint32_t)DISKLIBERR_KEYSAFE);
   EXPECT_EQ(changed, nullptr);
   struct Case {
      const char *name;
      const char *value;
      const char *material;
   } cases[] = {
      {"b", "3", "a=1\nb=3\n"},
      {"c", "4", "a=1\nb=2\nc=4\n"},
      {"a", nullptr, "b=2\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Needed on every round, because making the changed key safe locks the old one again. Each
      // case therefore starts from the original two items.
      ASSERT_EQ(KeySafe_Unlock(nullptr, old, ring), 0);
      ASSERT_EQ(DiskLibKeySafeCreateFromKeySafe(old, c.name, c.value, &changed), 0u);
      EXPECT_TRUE(KeySafe_IsLocked(old));
      EXPECT_EQ(Unsealed(changed, ring), c.material);
      KeySafeUserRing *other = nullptr;
      ASSERT_EQ(KeySafeUserRing_Create(&other), 0);
      ASSERT_EQ(KeySafeUserRing_AddPassphrase(other, "wrong", "AES-256", nullptr), 0);
      // The call that made it was given no ring, yet the result opens for the original ring and
      // not for this one.
      EXPECT_EQ(Unsealed(changed, other), "(locked)");
      KeySafeUserRing_Destroy(other);
      KeySafe_Destroy(changed);
   }
   KeySafe_Destroy(old);
   KeySafeUserRing_Destroy(ring);
}

TEST_F(EncryptTest, ImportStopsAtAMissingKeyIdAndSkipsABadIv)
{
   CryptoSector *s = nullptr;
   ASSERT_EQ(CryptoSector_Generate(&s), 0);
   char *keyText = nullptr;
   size_t keyLen = 0;
   ASSERT_EQ(CryptoKey_Export(CryptoSector_GetKey(s), nullptr, &keyText, &keyLen), 0);
   const uint8_t *iv = nullptr;
   size_t ivLen = 0;
   // The IV is not freed here, and s is kept until the end of the test while it is in use.
   CryptoSector_GetIV(s, &iv, &ivLen);
   CryptoDict *d = nullptr;
   ASSERT_EQ(CryptoDict_Create(&d), 0);
   uint8_t shortIv[8] = {1};
   // All entries share one key and IV, as only the numbering matters. Number 2 is left out to make
   // the gap. The id is padded to eight digits, which works for single-digit n.
   for (int n : {1, 3, 4}) {
      std::string p = "dataKey" + std::to_string(n);
      CryptoDict_Set(d, (p + ".keyID").c_str(), ("0000000" + std::to_string(n)).c_str());
      CryptoDict_Set(d, (p + ".key").c_str(), keyText);
      CryptoDict_SetBase64(d, (p + ".iv").c_str(), iv, ivLen);
   }
   char *t = nullptr;
   size_t tlen = 0;
   ASSERT_EQ(CryptoDict_Export(d, true, &t, &tlen), 0);
   DiskLibDataKeyList *list = DiskLibDataKeyListNew();
   EXPECT_EQ(DiskLibImportDataKeys(t, tlen, list), 1u);  // no key 2: keys 3 and 4 unread
   Crypto_FreeSecret(t, tlen);
   CryptoDict_Set(d, "dataKey2.keyID", "00000002");
   CryptoDict_Set(d, "dataKey2.key", keyText);
   // Eight bytes of IV make entry 2 present but unusable. Unlike the gap, it does not end the
   // import: 1, 3 and 4 are counted.
   CryptoDict_SetBase64(d, "dataKey2.iv", shortIv, sizeof shortIv);
   ASSERT_EQ(CryptoDict_Export(d, true, &t, &tlen), 0);
   DiskLibDataKeyList *all = DiskLibDataKeyListNew();
   EXPECT_EQ(DiskLibImportDataKeys(t, tlen, all), 3u);  // key 2 skipped
   CryptoSector *two = DiskLibDataKeyListFind(all, 2);
   EXPECT_EQ(two, nullptr);
   CryptoSector *four = DiskLibDataKeyListFind(all, 4);
   EXPECT_NE(four, nullptr);
   // Released before the removal, so that no hold from this test remains on the entry.
   CryptoSector_Release(four);
   DiskLibDataKeyListRemove(all, 4);
   EXPECT_EQ(DiskLibDataKeyListFind(all, 4), nullptr);
   Crypto_FreeSecret(t, tlen);
   Crypto_FreeSecret(keyText, keyLen);
   CryptoDict_Free(d);
   DiskLibDataKeyListFree(list);
   DiskLibDataKeyListFree(all);
   CryptoSector_Release(s);
}

TEST_F(EncryptTest, TheCryptoParametersTakeACipherByName)
{
   DiskLibKeyRing *r = DiskLibKeyRingNew(3);
   EXPECT_EQ(r->kind, 3);
   EXPECT_NE(r->dataKeys, nullptr);
   EXPECT_EQ(DiskLibKeyRingSetCipherByName(r, "XTS-AES-256"), 0u);
   EXPECT_TRUE(CryptoCipher_IsXTS(r->cipher));
   // An unknown name is a crypto error, reduced to its code for the comparison; a null name or
   // null ring is an invalid argument, compared as the whole value.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLibKeyRingSetCipherByName(r, "ROT13")),
             (uint32_t)DISKLIBERR_CRYPTO);
   EXPECT_EQ(DiskLibKeyRingSetCipherByName(r, nullptr), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLibKeyRingSetCipher(nullptr, r->cipher), (DiskLibError)DISKLIBERR_INVAL);
   DiskLibKeyRingFree(r);
}

}  // namespace
