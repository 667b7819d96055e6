/*
 * Re-keying a VM's side files: the new names beside the configuration, the
 * copies under the new key (or plain), the configuration pointed at them,
 * the host log deciding which side stays, and the files this host refuses.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "config/configOps.h"
#include "keySafe/keySafe.h"
#include "file/file.h"
#include "objlib/objlib.h"
#include "zestro/tests/zestroTestUtil.h"
#include "zestroOffline/zestroCrypto.h"
#include "zestroOffline/zestroHostLog.h"

namespace {

class ZestroCryptoFilesTest : public zestrotest::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      ASSERT_TRUE(ObjLib_Init());
      cfg_ = Path("web.tqx");
      zestrotest::WriteAll(cfg_, "config.version = \"8\"\n");
      ops_ = ConfigOps_CreateDict();
   }
   void TearDown() override
   {
      ConfigOps_FreeDict(ops_);
      MsgList_Free(messages_);
      ObjLib_Exit();
      TempDirTest::TearDown();
   }

   std::string Value(const char *key)
   {
      char *v = ops_->GetString(ops_, "", key);
      std::string out = v != nullptr ? v : "";
      free(v);
      return out;
   }

   /* The whole content of an object read with ring. */
   std::string ReadObject(const std::string &path, KeySafeUserRing *ring)
   {
      ObjLibObjParams p = {};
      p.path = path.c_str();
      p.openFlags = FILEIO_ACCESS_READ;
      p.keyRing = ring;
      ObjLibHandle h = 0;
      EXPECT_EQ(ObjLib_Open(&p, &h), OBJLIB_SUCCESS);
      uint64_t size = 0;
      EXPECT_EQ(ObjLib_GetSize(h, &size), OBJLIB_SUCCESS);
      std::string out(size, '\0');
      EXPECT_EQ(ObjLib_ReadSync(h, out.data(), size, 0), OBJLIB_SUCCESS);
      ObjLib_Close(&h);
      return out;
   }

   KeySafeUserRing *NewRing()
   {
      KeySafeUserRing *oldRing = nullptr;
      KeySafeUserRing *newRing = nullptr;
      KeySafeUserRing *user = nullptr;
      EXPECT_EQ(KeySafeUserRing_Create(&user), 0);
      EXPECT_TRUE(Zestro_CryptoPrepareDataFileRings(user, ops_, &messages_, &oldRing, &newRing));
      KeySafeUserRing_Destroy(user);
      EXPECT_EQ(oldRing, nullptr);  // no "dataFileKey" yet
      return newRing;
   }

   std::string cfg_;
   ConfigOps *ops_ = nullptr;
   MsgList *messages_ = nullptr;
};

TEST_F(ZestroCryptoFilesTest, NewNamesTakeTheFirstFreeNumber)
{
   char *base = nullptr;
   char *path = nullptr;
   ASSERT_TRUE(ZestroMakeUniqueFileName(cfg_.c_str(), Path("x/old.nvram").c_str(), "db", &base,
                                        &path));
   EXPECT_STREQ(base, "web.nvram");
   free(base);
   free(path);
   for (const char *taken : {"web.nvram", "web_1.nvram", "web_2.nvram", "web_3.nvram"}) {
      zestrotest::WriteAll(Path(taken), "x");
   }
   ASSERT_TRUE(ZestroMakeUniqueFileName(cfg_.c_str(), Path("web.nvram").c_str(), "db", &base,
                                        &path));
   EXPECT_STREQ(base, "web_4.nvram");
   EXPECT_EQ(std::string(path), Path("web_4.nvram"));
   free(base);
   free(path);
   // Without an extension of its own the default one is used.
   ASSERT_TRUE(ZestroMakeUniqueFileName(cfg_.c_str(), Path("store").c_str(), "dsd", &base, &path));
   EXPECT_STREQ(base, "web.dsd");
   free(base);
   free(path);
}

TEST_F(ZestroCryptoFilesTest, NothingToReKeyTouchesNothing)
{
   Hostlog *hostLog = nullptr;
   ASSERT_TRUE(Zestro_HostLogPrepare(ops_, cfg_.c_str(), false, &hostLog));
   EXPECT_TRUE(Zestro_CryptoUpdateNvram(ops_, hostLog, cfg_.c_str(), nullptr, nullptr, &messages_));
   EXPECT_TRUE(Zestro_CryptoUpdatePendingPkg(ops_, hostLog, cfg_.c_str(), nullptr, nullptr,
                                             nullptr, &messages_));
   EXPECT_TRUE(Zestro_CryptoUpdateNamespaceDB(ops_, hostLog, cfg_.c_str(), nullptr, nullptr,
                                              &messages_));
   EXPECT_TRUE(Zestro_CryptoUpdateDataSetsFiles(ops_, hostLog, cfg_.c_str(), nullptr, nullptr,
                                                &messages_));
   Zestro_HostLogCleanup(cfg_.c_str(), true, &hostLog);
   EXPECT_EQ(messages_, nullptr);
   EXPECT_EQ(filetest::NamesOf(filetest::FilesBelow(dir_)), "./web.tqx ");
}

TEST_F(ZestroCryptoFilesTest, AnNvramFileIsCopiedUnderTheNewKeyAndBackToPlain)
{
   const std::string plain(10000, 'n');
   zestrotest::WriteAll(Path("web.nvram"), plain);
   ops_->SetString(ops_, "web.nvram", "nvram");
   KeySafeUserRing *ring = NewRing();
   ASSERT_NE(ring, nullptr);

   Hostlog *hostLog = nullptr;
   ASSERT_TRUE(Zestro_HostLogPrepare(ops_, cfg_.c_str(), false, &hostLog));
   ASSERT_TRUE(Zestro_CryptoUpdateNvram(ops_, hostLog, cfg_.c_str(), nullptr, ring, &messages_));
   Zestro_HostLogCleanup(cfg_.c_str(), true, &hostLog);
   EXPECT_EQ(Value("nvram"), "web_1.nvram");
   EXPECT_FALSE(filetest::Exists(Path("web.nvram")));
   EXPECT_NE(filetest::ReadAll(Path("web_1.nvram")), plain);
   EXPECT_EQ(ReadObject(Path("web_1.nvram"), ring), plain);

   // Decrypting: the next copy is plain, and a failed operation keeps the old.
   ASSERT_TRUE(Zestro_HostLogPrepare(ops_, cfg_.c_str(), false, &hostLog));
   ASSERT_TRUE(Zestro_CryptoUpdateNvram(ops_, hostLog, cfg_.c_str(), ring, nullptr, &messages_));
   Zestro_HostLogCleanup(cfg_.c_str(), false, &hostLog);
   EXPECT_TRUE(filetest::Exists(Path("web_1.nvram")));
   EXPECT_FALSE(filetest::Exists(Path("web.nvram")));
   ASSERT_TRUE(Zestro_HostLogPrepare(ops_, cfg_.c_str(), false, &hostLog));
   ops_->SetString(ops_, "web_1.nvram", "nvram");
   ASSERT_TRUE(Zestro_CryptoUpdateNvram(ops_, hostLog, cfg_.c_str(), ring, nullptr, &messages_));
   Zestro_HostLogCleanup(cfg_.c_str(), true, &hostLog);
   EXPECT_EQ(Value("nvram"), "web.nvram");
   EXPECT_EQ(filetest::ReadAll(Path("web.nvram")), plain);
   EXPECT_FALSE(filetest::Exists(Path("web_1.nvram")));
   KeySafeUserRing_Destroy(ring);
}

TEST_F(ZestroCryptoFilesTest, ANamespaceDatabaseCannotBeReKeyedHere)
{
   zestrotest::WriteAll(Path("web.db"), "names");
   ops_->SetString(ops_, "web.db", "namespaceMgr.dbFile");
   Hostlog *hostLog = nullptr;
   ASSERT_TRUE(Zestro_HostLogPrepare(ops_, cfg_.c_str(), false, &hostLog));
   EXPECT_FALSE(Zestro_CryptoUpdateNamespaceDB(ops_, hostLog, cfg_.c_str(), nullptr, nullptr,
                                               &messages_));
   EXPECT_EQ(zestrotest::Ids(messages_).back(), "msg.zestro.enc.fileFailed");
   char *text = MsgList_ToString(messages_);
   EXPECT_NE(std::string(text).find("This operation is not supported on this platform."),
             std::string::npos);
   free(text);
   // The copy made goes with the failed operation's clean-up.
   EXPECT_TRUE(filetest::Exists(Path("web_1.db")));
   Zestro_HostLogCleanup(cfg_.c_str(), false, &hostLog);
   EXPECT_FALSE(filetest::Exists(Path("web_1.db")));
   EXPECT_EQ(filetest::ReadAll(Path("web.db")), "names");
}

TEST_F(ZestroCryptoFilesTest, DecryptionIsRefusedWhenRequired)
{
   EXPECT_FALSE(ZestroCheckTpmEncryption(ops_, &messages_));
   ops_->SetBool(ops_, true, "encryption.required");
   EXPECT_TRUE(ZestroCheckTpmEncryption(ops_, &messages_));
   EXPECT_EQ(messages_, nullptr);
   ops_->SetBoolEncrypted(ops_, true, "encryption.required.vtpm");
   EXPECT_TRUE(ZestroCheckTpmEncryption(ops_, &messages_));
   EXPECT_EQ(zestrotest::Ids(messages_), (std::vector<std::string>{"msg.zestro.enc.required.vtpm"}));
}

}  // namespace
