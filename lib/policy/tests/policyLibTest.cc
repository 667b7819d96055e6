// The VM policy library: its file read back, the checks on it, the
// authentication entries, the restrictions password, the permission
// questions, the texts and the host scripts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "obfuskey/obfusKey.h"
#include "policy/policy.h"
#include "preferences/preference.h"
#include "testsupport/testFiles.h"
#include "vmdbschema/vmhsSchema.h"
#include "vmdbvmcfg/vmdbVmCfgUtil.h"

namespace {

const char kBase[] = "/vm/#0123456789abcdef/ruz/policyState/val/";

/* Every log line, for the messages the library must give. */
struct LogLines {
   logtest::Capture capture{"policy-test"};
   LogLines()
   {
      capture.onWrite = nullptr;
      EXPECT_TRUE(Log_AddOutput(&capture.base));
   }
   bool Contains(const std::string &text)
   {
      for (const logtest::Line &l : capture.Lines()) {
         if (l.text.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
};

class PolicyLibTest : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      const char *home = getenv("HOME");
      savedHome_ = home != nullptr ? home : "";
      mkdir(Path("home").c_str(), 0755);
      mkdir(Path("root").c_str(), 0755);
      mkdir(Path("vm").c_str(), 0755);
      setenv("HOME", Path("home").c_str(), 1);
      HostPath_SetRoot(Path("root").c_str());
      Preference_Exit();
      Preference_Init();
      cfg_ = Path("vm/a.tqx");
      policy_ = Path("vm/a.tqpl");
      testsupport::WriteAll(cfg_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                  "policy.vm.zuvavi = \"AbC-1\"\n");
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(VMHSDeclareSchema(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
   }
   void TearDown() override
   {
      Policy_FreeState(state_);
      KeySafeUserRing_Destroy(ring_);
      Vmdb_FreeCtx(ctx_);
      VmdbDb_Release(db_);
      Preference_Exit();
      HostPath_SetRoot(nullptr);
      setenv("HOME", savedHome_.c_str(), 1);
      TempDirTest::TearDown();
   }

   /* A state over a database of its own (a new one each call). */
   PolicyState *FreshState(KeySafeUserRing *ring)
   {
      Policy_FreeState(state_);
      state_ = nullptr;
      Vmdb_FreeCtx(ctx_);
      VmdbDb_Release(db_);
      EXPECT_EQ(VmdbDb_Alloc(&db_), 0);
      EXPECT_EQ(VMHSDeclareSchema(db_), 0);
      EXPECT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      EXPECT_EQ(Policy_CreateState(ctx_, kBase, cfg_.c_str(), ring, &state_), POLICY_OK);
      return state_;
   }

   KeySafeUserRing *PassphraseRing(const char *passphrase)
   {
      KeySafeUserRing *ring = nullptr;
      EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
      EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, passphrase, "AES-256", nullptr), 0);
      return ring;
   }

   /* Policies of a restricted VM, written as a new file sealed for ring
    * (NULL: a plain file). */
   void WritePolicyFile(KeySafeUserRing *ring, int32_t version = 11,
                        const std::function<void(PolicyState *)> &more = nullptr)
   {
      PolicyState *s = FreshState(ring);
      ASSERT_EQ(Policy_SetPolicies(s, POLICY_ID_UNIQUE, "AbC-1", POLICY_ID_VERSION, version,
                                   POLICY_ID_RESTRICTED_VM, true, POLICY_ID_INSTANCE_ID, "inst-7",
                                   POLICY_ID_USE_SERVER, true, POLICY_ID_SERVER_ADDRESS,
                                   "https://policy.example", POLICY_ID_ALLOW_COPY_PASTE, true,
                                   POLICY_ID_ALLOW_DRAG_DROP, false, POLICY_ID_ADMIN_KEY, "k3y",
                                   POLICY_ID_AUTH_TYPE, "ActiveDirectory",
                                   POLICY_ID_UNLOCK_USERNAME, "alice",
                                   POLICY_ID_UNLOCK_TRIED_INFO, "tried-1", POLICY_ID_END),
                POLICY_OK);
      if (more) {
         more(s);
      }
      ASSERT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, kBase, policy_.c_str(), VMDBVMCFGUTIL_LOCK,
                                        nullptr, ring, nullptr),
                0);
   }

   std::string cfg_;
   std::string policy_;
   std::string savedHome_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   PolicyState *state_ = nullptr;
   KeySafeUserRing *ring_ = nullptr;
};

TEST_F(PolicyLibTest, AFileWrittenByTheLibraryReadsBackWithTheSameValues)
{
   CryptoKey *key = nullptr;
   ASSERT_TRUE(ObfusKey_GenerateKey(&key));
   ASSERT_TRUE(ObfusKey_Hide(policy_.c_str(), key));
   CryptoKey_Free(key);
   ASSERT_TRUE(ObfusKey_CreateRing(policy_.c_str(), &ring_));
   WritePolicyFile(ring_, 11, [](PolicyState *s) {
      ASSERT_EQ(Policy_SetAllUsbDevicesAccess(s, false, 0x4, 0x8), POLICY_OK);
      ASSERT_EQ(Policy_SetDeviceHistory(s, "cdrom0", true, false), POLICY_OK);
      ASSERT_EQ(Policy_SetBytes(s, "policySet/ghi/allowDragDrop", nullptr, 0), POLICY_VMDB_ERROR);
   });
   // The save: the sealed part replaced, then the plain authentication names.
   ASSERT_EQ(Policy_SavePolicyFile(state_), POLICY_OK);
   std::string text = testsupport::ReadAll(policy_);
   EXPECT_EQ(text.find("k3y"), std::string::npos) << text;
   EXPECT_EQ(text.find("allowCopyPaste"), std::string::npos) << text;
   EXPECT_NE(text.find("encryption.keySafe"), std::string::npos);
   EXPECT_NE(text.find("metadata.unlock.username = \"alice\""), std::string::npos) << text;
   EXPECT_NE(text.find("metadata.unlock.type = \"activeDirectory\""), std::string::npos);
   EXPECT_NE(text.find("metadata.unlock.serverURL = \"https://policy.example\""),
             std::string::npos);
   EXPECT_NE(text.find("metadata.unlock.instanceID = \"inst-7\""), std::string::npos);
   EXPECT_NE(text.find("metadata.unlock.triedInfo = \"tried-1\""), std::string::npos);

   // Another database, the ring made again from the key file.
   KeySafeUserRing *again = nullptr;
   ASSERT_TRUE(ObfusKey_CreateRing(policy_.c_str(), &again));
   PolicyState *s = FreshState(again);
   KeySafeUserRing_Destroy(again);
   char *message = nullptr;
   ASSERT_EQ(Policy_InitPolicies(s, &message), POLICY_OK);
   EXPECT_EQ(message, nullptr);
   char *id = nullptr, *instance = nullptr, *server = nullptr, *adminKey = nullptr;
   int32_t version = 0;
   bool restricted = false, copyPaste = false, dragDrop = true;
   ASSERT_EQ(Policy_GetPolicies(s, POLICY_ID_UNIQUE, &id, POLICY_ID_VERSION, &version,
                                POLICY_ID_RESTRICTED_VM, &restricted, POLICY_ID_INSTANCE_ID,
                                &instance, POLICY_ID_SERVER_ADDRESS, &server,
                                POLICY_ID_ALLOW_COPY_PASTE, &copyPaste, POLICY_ID_ALLOW_DRAG_DROP,
                                &dragDrop, POLICY_ID_ADMIN_KEY, &adminKey, POLICY_ID_END),
             POLICY_OK);
   EXPECT_STREQ(id, "AbC-1");
   EXPECT_EQ(version, 11);
   EXPECT_TRUE(restricted);
   EXPECT_STREQ(instance, "inst-7");
   EXPECT_STREQ(server, "https://policy.example");
   EXPECT_TRUE(copyPaste);
   EXPECT_FALSE(dragDrop);
   EXPECT_STREQ(adminKey, "k3y");
   free(id);
   free(instance);
   free(server);
   free(adminKey);
   EXPECT_TRUE(Policy_IsRestrictedVM(s));
   EXPECT_TRUE(Policy_IsUsingServer(s));
   EXPECT_FALSE(Policy_IsUsingPolicyServer(s));
   bool connected = false, access = true;
   ASSERT_EQ(Policy_GetDeviceHistory(s, "cdrom0", &connected, &access), POLICY_OK);
   EXPECT_TRUE(connected);
   EXPECT_FALSE(access);
   bool allow = true;
   ASSERT_EQ(Policy_GetUSBDevAccess(s, 0x12345678, 0x8, 0, &allow), POLICY_OK);
   EXPECT_FALSE(allow);
   // A missing policy reads as the caller's default; an out left out is refused.
   char *none = nullptr;
   EXPECT_EQ(Policy_GetString(s, "policySet/adminOverride/salt/", "dflt", &none), POLICY_OK);
   EXPECT_STREQ(none, "dflt");
   free(none);
   EXPECT_EQ(Policy_GetPolicies(s, POLICY_ID_VERSION, nullptr, POLICY_ID_END),
             POLICY_INVALID_ARGS);

   PolicyAuthInfo info;
   ASSERT_EQ(Policy_GetAuthInfo(cfg_.c_str(), &info), POLICY_OK);
   EXPECT_EQ(info.type, POLICY_AUTH_ACTIVE_DIRECTORY);
   EXPECT_STREQ(info.userName, "alice");
   EXPECT_STREQ(info.instanceId, "inst-7");
   EXPECT_STREQ(info.serverURL, "https://policy.example");
   EXPECT_STREQ(info.triedInfo, "tried-1");
   Policy_FreeAuthInfo(&info);
   EXPECT_TRUE(Policy_PolicyFileExists(cfg_.c_str()));
}

TEST_F(PolicyLibTest, AWrongPasswordOrADamagedFileFailsAndLeavesTheFile)
{
   ring_ = PassphraseRing("right pass");
   WritePolicyFile(ring_);
   const std::string good = testsupport::ReadAll(policy_);
   size_t data = good.find("encryption.data = \"");
   ASSERT_NE(data, std::string::npos);
   data += strlen("encryption.data = \"") + 40;

   struct Case {
      const char *name;
      const char *passphrase;
      std::function<std::string(std::string)> damage;
   } cases[] = {
      {"wrong password", "wrong pass", [](std::string t) { return t; }},
      {"tampered", "right pass",
       [data](std::string t) {
          t[data] = t[data] == 'A' ? 'B' : 'A';
          return t;
       }},
      {"truncated", "right pass", [data](std::string t) { return t.substr(0, data); }},
   };
   for (const Case &c : cases) {
      LogLines log;
      const std::string before = c.damage(good);
      testsupport::WriteAll(policy_, before);
      KeySafeUserRing *ring = PassphraseRing(c.passphrase);
      PolicyState *s = FreshState(ring);
      KeySafeUserRing_Destroy(ring);
      EXPECT_EQ(Policy_InitPolicies(s, nullptr), POLICY_VMDB_ERROR) << c.name;
      EXPECT_TRUE(log.Contains("PolicyReadPolicyFile: failed to read in policy file")) << c.name;
      EXPECT_FALSE(Policy_IsRestrictedVM(s)) << c.name;
      EXPECT_EQ(Policy_WriteAuthInfo(s, "mallory", "x", nullptr, false), POLICY_CRYPTO_ERROR)
         << c.name;
      EXPECT_TRUE(log.Contains("Policy_WriteAuthInfo: Failed to unlock dictionary")) << c.name;
      EXPECT_EQ(testsupport::ReadAll(policy_), before) << c.name;
      EXPECT_FALSE(log.Contains("right pass")) << c.name;
   }
}

TEST_F(PolicyLibTest, VersionsSixToElevenLoad)
{
   struct Case {
      int32_t version;
      int result;
      const char *text;
   } cases[] = {
      {5, POLICY_VERSION_OUT_OF_RANGE, "(msg.policy.policiesTooOld)"},
      {6, POLICY_OK, nullptr},
      {11, POLICY_OK, nullptr},
      {12, POLICY_VERSION_OUT_OF_RANGE, "(msg.policy.policiesTooNew)"},
   };
   for (const Case &c : cases) {
      WritePolicyFile(nullptr, c.version);
      PolicyState *s = FreshState(nullptr);
      char *message = nullptr;
      EXPECT_EQ(Policy_InitPolicies(s, &message), c.result) << c.version;
      if (c.text == nullptr) {
         EXPECT_EQ(message, nullptr);
         EXPECT_EQ(Policy_CheckServerVersion(s), POLICY_OK);
      } else {
         ASSERT_NE(message, nullptr);
         EXPECT_NE(strstr(message, c.text), nullptr) << message;
         EXPECT_NE(strstr(message, "Contact your system administrator."), nullptr);
         EXPECT_EQ(Policy_CheckServerVersion(s), POLICY_VERSION_OUT_OF_RANGE);
      }
      free(message);
   }
   // A policy set without a version.
   PolicyState *s = FreshState(nullptr);
   EXPECT_EQ(Policy_CheckServerVersion(s), POLICY_NO_SERVER_VERSION);
   EXPECT_EQ(Policy_CheckVersion(nullptr, nullptr), POLICY_INVALID_ARGS);
}

TEST_F(PolicyLibTest, AuthenticationEntriesFollowTheAuthenticationType)
{
   struct Case {
      const char *type;
      bool skipType;
      const char *user;         // expected, NULL: absent
      const char *typeName;     // expected
      const char *server;       // expected, NULL: absent
   } cases[] = {
      {"ActiveDirectory", false, "alice", "activeDirectory", "https://policy.example"},
      {"managedPassword", false, nullptr, "managedPassword", "https://policy.example"},
      {"activeDirectory", true, "alice", "old", "https://policy.example"},
      {"smartCard", false, nullptr, "old", nullptr},
   };
   for (const Case &c : cases) {
      unlink(policy_.c_str());
      WritePolicyFile(nullptr, 11, [&](PolicyState *s) {
         ASSERT_EQ(Policy_SetPolicies(s, POLICY_ID_AUTH_TYPE, c.type, POLICY_ID_UNLOCK_USERNAME,
                                      "", POLICY_ID_END),
                   POLICY_OK);
      });
      testsupport::WriteAll(policy_, testsupport::ReadAll(policy_) +
                                        "metadata.unlock.type = \"old\"\n");
      ASSERT_EQ(Policy_WriteAuthInfo(state_, "alice", "tried-2", "inst-9", c.skipType),
                POLICY_OK)
         << c.type;
      PolicyAuthInfo info;
      ASSERT_EQ(Policy_GetAuthInfo(cfg_.c_str(), &info), POLICY_OK);
      EXPECT_STREQ(info.userName, c.user != nullptr ? c.user : "") << c.type;
      EXPECT_STREQ(info.serverURL, c.server != nullptr ? c.server : "") << c.type;
      EXPECT_STREQ(info.instanceId, c.server != nullptr ? "inst-9" : "") << c.type;
      EXPECT_STREQ(info.triedInfo, "tried-2") << c.type;
      std::string text = testsupport::ReadAll(policy_);
      EXPECT_NE(text.find(std::string("metadata.unlock.type = \"") + c.typeName + "\""),
                std::string::npos)
         << c.type << "\n" << text;
      Policy_FreeAuthInfo(&info);
   }
   // The tried info alone, set and cleared on the file.
   ASSERT_EQ(Policy_WriteUnlockInfo(cfg_.c_str(), "tried-3"), POLICY_OK);
   EXPECT_NE(testsupport::ReadAll(policy_).find("triedInfo = \"tried-3\""), std::string::npos);
   ASSERT_EQ(Policy_ClearUnlockInfo(cfg_.c_str()), POLICY_OK);
   EXPECT_EQ(testsupport::ReadAll(policy_).find("triedInfo"), std::string::npos);
   EXPECT_EQ(Policy_WriteUnlockInfo(Path("vm/none.tqx").c_str(), "x"), POLICY_DICT_ERROR);
}

TEST_F(PolicyLibTest, TheSpliceCheckComparesTheIdsIgnoringCase)
{
   struct Case {
      const char *fileId;
      const char *cfgId;
      int result;
      bool matches;
   } cases[] = {
      {"AbC-1", "abc-1", POLICY_OK, true},
      {"AbC-1", "AbC-2", POLICY_OK, false},
      {"AbC-1", "", POLICY_INVALID_POLICIES, false},
      {"", "AbC-1", POLICY_INVALID_POLICIES, false},
   };
   for (const Case &c : cases) {
      PolicyState *s = FreshState(nullptr);
      ASSERT_EQ(Policy_SetPolicies(s, POLICY_ID_UNIQUE, c.fileId, POLICY_ID_END), POLICY_OK);
      bool matches = !c.matches;
      EXPECT_EQ(Policy_CheckForPolicyFileSpliceAttack(s, c.cfgId, &matches), c.result)
         << c.fileId << " " << c.cfgId;
      EXPECT_EQ(matches, c.matches) << c.fileId << " " << c.cfgId;
   }
   EXPECT_EQ(Policy_CheckForPolicyFileSpliceAttack(state_, "x", nullptr), POLICY_INVALID_ARGS);
}

TEST_F(PolicyLibTest, TheRestrictionsPasswordHash)
{
   // Known answer, computed independently: PBKDF2-HMAC-SHA-1 over the
   // Base64 text of the mangled key, 16 rounds, the salt 01..08.
   uint8_t given[8] = {1, 2, 3, 4, 5, 6, 7, 8};
   uint8_t *salt = given;
   size_t saltLength = sizeof given;
   uint8_t *hash = nullptr;
   size_t hashLength = 0;
   ASSERT_EQ(Policy_HashRestrictionsPassword("open sesame", &salt, &saltLength, &hash,
                                             &hashLength),
             POLICY_OK);
   ASSERT_EQ(hashLength, 16u);
   static const uint8_t kExpected[16] = {0x50, 0x8b, 0xe9, 0xcd, 0xb3, 0xa6, 0x78, 0x1c,
                                         0x9c, 0xfa, 0xce, 0x61, 0xc4, 0x9c, 0x9c, 0xe1};
   EXPECT_EQ(memcmp(hash, kExpected, 16), 0);
   Crypto_FreeSecret(hash, hashLength);

   // Without a salt: a new one of 8 bytes each time, and its hash repeats.
   uint8_t *salts[2] = {nullptr, nullptr};
   uint8_t *hashes[2] = {nullptr, nullptr};
   for (int i = 0; i < 2; i++) {
      size_t length = 0;
      size_t hLength = 0;
      ASSERT_EQ(Policy_HashRestrictionsPassword("open sesame", &salts[i], &length, &hashes[i],
                                                &hLength),
                POLICY_OK);
      ASSERT_EQ(length, 8u);
      uint8_t *again = nullptr;
      size_t againLength = 0;
      ASSERT_EQ(Policy_HashRestrictionsPassword("open sesame", &salts[i], &length, &again,
                                                &againLength),
                POLICY_OK);
      EXPECT_EQ(memcmp(again, hashes[i], 16), 0);
      Crypto_FreeSecret(again, againLength);
   }
   EXPECT_NE(memcmp(salts[0], salts[1], 8), 0);
   EXPECT_NE(memcmp(hashes[0], hashes[1], 16), 0);
   for (int i = 0; i < 2; i++) {
      free(salts[i]);
      Crypto_FreeSecret(hashes[i], 16);
   }
}

TEST_F(PolicyLibTest, PermissionsAnswerPerRule)
{
   PolicyState *s = FreshState(nullptr);
   ASSERT_EQ(Policy_SetAllUsbDevicesAccess(s, false, 0x4, 0x8), POLICY_OK);
   // A rule for one device, after the family rules.
   ASSERT_EQ(Vmdb_SetInt(ctx_, (std::string(kBase) + "policySet/usbDevices/#3/vendorID").c_str(),
                         0x1234),
             0);
   ASSERT_EQ(Vmdb_SetInt(ctx_, (std::string(kBase) + "policySet/usbDevices/#3/productID").c_str(),
                         0x5678),
             0);
   ASSERT_EQ(Vmdb_SetInt(ctx_, (std::string(kBase) + "policySet/usbDevices/#3/allow").c_str(), 1),
             0);
   struct UsbCase {
      uint32_t id;
      int32_t family;
      int32_t type;
      bool allow;
   } usb[] = {
      {0x11110001, 0x8, 0, false},    // a denied family
      {0x11110001, 0x4, 0, true},     // an allowed family
      {0x11110001, 0xc, 0, false},    // both: rule #2 denies on the same pass
      {0x11110001, 0x1, 0, false},    // neither: rule #0's default
      {0x11110001, 0x8, 0x10, true},  // never filtered
      {0x12345678, 0x8, 0, true},     // its own rule wins over the earlier family rule
   };
   for (const UsbCase &c : usb) {
      bool allow = !c.allow;
      ASSERT_EQ(Policy_GetUSBDevAccess(s, c.id, c.family, c.type, &allow), POLICY_OK);
      EXPECT_EQ(allow, c.allow) << std::hex << c.id << " " << c.family << " " << c.type;
   }
   ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kBase) + "policySet/devices/#_floppy0/allow").c_str(), "0"),
             0);
   struct DeviceCase {
      const char *name;
      int result;
      bool allow;
   } devices[] = {
      {"cdrom0", POLICY_OK, true},
      {"floppy0", POLICY_OK, false},
      {"../../../header", POLICY_INVALID_ARGS, true},
      {"", POLICY_INVALID_ARGS, true},
   };
   for (const DeviceCase &c : devices) {
      bool allow = true;
      EXPECT_EQ(Policy_GetDeviceAccess(s, c.name, &allow), c.result) << c.name;
      EXPECT_EQ(allow, c.allow) << c.name;
   }
   EXPECT_EQ(Policy_SetDeviceHistory(s, "a/b", true, true), POLICY_INVALID_ARGS);
   EXPECT_EQ(Policy_GetDeviceAccess(s, "cdrom0", nullptr), POLICY_INVALID_ARGS);
   EXPECT_FALSE(Policy_CheckFolderSharing(s));
   EXPECT_FALSE(Policy_IsThinPrintEnabled(s));
   ASSERT_EQ(Policy_SetPolicies(s, POLICY_ID_ALLOW_FOLDER_SHARING, true, POLICY_ID_END),
             POLICY_OK);
   ASSERT_EQ(Policy_SetBool(s, "policySet/thinPrint/enabled", true), POLICY_OK);
   EXPECT_TRUE(Policy_CheckFolderSharing(s));
   EXPECT_TRUE(Policy_IsThinPrintEnabled(s));
}

TEST_F(PolicyLibTest, TimeSpansAndTheCustomText)
{
   struct Case {
      bool seconds;
      int32_t value;
      const char *text;   // NULL: none
   } cases[] = {
      {false, 1500, "1 day"},   {false, 2880, "2 days"},   {false, 120, "2 hours"},
      {false, 60, "1 hour"},    {false, 1, "1 minute"},    {false, 59, "59 minutes"},
      {false, 0, nullptr},      {false, -5, nullptr},      {true, 61, "2 minutes"},
      {true, 60, "1 minute"},   {true, 1, "1 seconds"},    {true, 0, nullptr},
   };
   for (const Case &c : cases) {
      char *text = c.seconds ? Policy_SecondsToText(c.value) : Policy_MinutesToText(c.value);
      if (c.text == nullptr) {
         EXPECT_EQ(text, nullptr) << c.value;
      } else {
         ASSERT_NE(text, nullptr) << c.value;
         EXPECT_STREQ(text, c.text) << c.value;
      }
      free(text);
   }
   EXPECT_STREQ(Policy_GetDefaultCustomText(),
                "@&!*@*@(msg.policy.insertCustomText)<Click here to add custom text>");
}

TEST_F(PolicyLibTest, HostScripts)
{
   const std::string work = Path("vm");
   const char *env[] = {"POLICY_TEST_VALUE", "forty two"};
   struct Case {
      const char *command;
      int32_t timeoutMs;
      int result;
      const char *output;   // NULL: none
   } cases[] = {
      {"printf '%s|' \"$POLICY_TEST_VALUE\"; basename \"$PWD\"", 5000, POLICY_OK,
       "forty two|vm\n"},
      {"true", -1, POLICY_OK, ""},
      {"echo partial; echo oops >&2; exit 3", 5000, POLICY_SCRIPT_ERROR, nullptr},
      {"kill -9 $$", 5000, POLICY_SCRIPT_ERROR, nullptr},
      {"exec sleep 30", 200, POLICY_TIMEOUT, nullptr},
   };
   for (const Case &c : cases) {
      char *output = reinterpret_cast<char *>(1);
      EXPECT_EQ(PolicyScriptHostRun(c.command, c.timeoutMs, env, 1, work.c_str(), &output),
                c.result)
         << c.command;
      if (c.output == nullptr) {
         EXPECT_EQ(output, nullptr) << c.command;
      } else {
         ASSERT_NE(output, nullptr) << c.command;
         EXPECT_STREQ(output, c.output) << c.command;
      }
      free(output);
   }
   // More output than a pipe holds comes back whole.
   char *output = nullptr;
   ASSERT_EQ(PolicyScriptHostRun("head -c 300000 /dev/zero | tr '\\0' x", 10000, nullptr, 0,
                                 nullptr, &output),
             POLICY_OK);
   ASSERT_NE(output, nullptr);
   EXPECT_EQ(strlen(output), 300000u);
   free(output);
}

}  // namespace
