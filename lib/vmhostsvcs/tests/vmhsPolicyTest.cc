/*
 * A managed VM's policies: added, updated and removed by configuration
 * requests with a policy part, loaded again when the VM is managed, and a
 * foreign, damaged or missing policy file refused with the files left as
 * they were.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "keySafe/keySafe.h"
#include "testsupport/testFiles.h"
#include "dictionaryCrypto/tests/encryptedVm.h"
#include "vmhostsvcs/tests/vmhsTestUtil.h"

namespace {

using vmhstest::Get;
using vmhstest::Has;

class VmhsPolicyTest : public vmhstest::VmTest {
protected:
   /* A setCfgState of the published configuration with a policy part. */
   std::string SetPolicies(const std::map<std::string, std::string> &policy)
   {
      return Command("setCfgState", {}, [&](const std::string &op) {
         ASSERT_EQ(Vmdb_CopyTree(client_, client_, (vmPath_ + "tqx/cfgState/val").c_str(),
                                 (op + "in/val").c_str()),
                   0);
         ASSERT_EQ(Vmdb_SetInt(client_, (op + "in/val/generationNo").c_str(), -1), 0);
         for (const auto &p : policy) {
            ASSERT_EQ(Vmdb_Set(client_, (op + "in/policyState/" + p.first).c_str(),
                               p.second.c_str()),
                      0)
               << p.first;
         }
      });
   }

   std::string PolicyFile() const { return cfg_.substr(0, cfg_.size() - 3) + "tqpl"; }
   std::string KeyFile() const { return cfg_.substr(0, cfg_.size() - 3) + "vmkey"; }
   std::string State(const std::string &node) const
   {
      return Get(client_, vmPath_ + "ruz/policyState/val/" + node);
   }
   bool Exists(const std::string &path) const
   {
      struct stat st;
      return stat(path.c_str(), &st) == 0;
   }

   /* Manages the VM of cfg_ again on a new instance (ring: its password). */
   int ManageAgain(char **message, KeySafeUserRing *ring = nullptr)
   {
      Stop();
      EXPECT_EQ(Start(), 0);
      char vmPath[VMDB_PATH_SIZE];
      int ret = VMHS_ManageVM(instance_, cfg_.c_str(), nullptr, 0, nullptr, ring, nullptr,
                              vmPath, message);
      if (ret >= 0) {
         vmPath_ = vmPath;
      }
      return ret;
   }

   KeySafeUserRing *PassphraseRing(const char *passphrase)
   {
      KeySafeUserRing *ring = nullptr;
      EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
      EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, passphrase, "AES-256", nullptr), 0);
      return ring;
   }
};

TEST_F(VmhsPolicyTest, PoliciesAreAddedLoadedUpdatedAndRemoved)
{
   vmhstest::LogLines log;
   Manage();
   EXPECT_FALSE(Has(client_, vmPath_ + "ruz/policyState/val/header/support/zuvavi"));

   // Added, obfuscated by default: the file and its key beside it.
   ASSERT_EQ(Outcome(SetPolicies({{"present", "1"},
                                  {"policySet/ghi/allowCopyPaste", "1"},
                                  {"policySet/adminOverride/key", "s3cret-key"}})),
             "done");
   ASSERT_TRUE(Exists(PolicyFile()));
   ASSERT_TRUE(Exists(KeyFile()));
   for (const std::string &path : {PolicyFile(), KeyFile()}) {
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u) << path;
   }
   std::string id = State("header/support/zuvavi");
   EXPECT_FALSE(id.empty());
   EXPECT_EQ(Get(client_, vmPath_ + "tqx/cfgState/val/policy/vm/zuvavi"), id);
   EXPECT_NE(filetest::ReadAll(cfg_).find("policy.vm.zuvavi = \"" + id + "\""),
             std::string::npos);
   EXPECT_EQ(State("header/support/version"), "11");
   EXPECT_EQ(State("header/support/restrictedVM"), "1");
   EXPECT_EQ(State("policySet/ghi/allowCopyPaste"), "1");
   std::string sealed = filetest::ReadAll(PolicyFile());
   EXPECT_NE(sealed.find("encryption.keySafe"), std::string::npos);
   EXPECT_EQ(sealed.find("allowCopyPaste"), std::string::npos) << sealed;
   EXPECT_EQ(sealed.find("s3cret-key"), std::string::npos);
   EXPECT_FALSE(log.Contains("s3cret-key"));

   // Updated: the identity stays whatever the request says.
   ASSERT_EQ(Outcome(SetPolicies({{"present", "1"},
                                  {"header/support/zuvavi", "forged"},
                                  {"policySet/ghi/allowDragDrop", "1"},
                                  {"metadata/unlock/triedInfo", "tried-1"}})),
             "done");
   EXPECT_TRUE(log.Contains("VMHSVMSavePolicy: Updating policies for"));
   EXPECT_EQ(State("header/support/zuvavi"), id);
   EXPECT_EQ(State("policySet/ghi/allowDragDrop"), "1");
   EXPECT_EQ(State("policySet/ghi/allowCopyPaste"), "1");
   EXPECT_NE(filetest::ReadAll(PolicyFile()).find("metadata.unlock.triedInfo = \"tried-1\""),
             std::string::npos);

   // A new instance loads them from the file.
   char *message = nullptr;
   ASSERT_EQ(ManageAgain(&message), 0) << (message != nullptr ? message : "");
   EXPECT_EQ(State("header/support/zuvavi"), id);
   EXPECT_EQ(State("policySet/ghi/allowDragDrop"), "1");
   EXPECT_TRUE(log.Contains("VMHSFindPolicyKey: using obfuscation ring for policy file"));

   // Removed: both files go and the identity is emptied.
   ASSERT_EQ(Outcome(SetPolicies({{"present", "0"}})), "done");
   EXPECT_FALSE(Exists(PolicyFile()));
   EXPECT_FALSE(Exists(KeyFile()));
   EXPECT_EQ(Get(client_, vmPath_ + "tqx/cfgState/val/policy/vm/zuvavi"), "");
   EXPECT_FALSE(Has(client_, vmPath_ + "ruz/policyState/val/header/support/zuvavi"));
}

TEST_F(VmhsPolicyTest, ThePolicyStateOutlivesAPowerCycle)
{
   Manage();
   ASSERT_EQ(Outcome(SetPolicies({{"present", "1"}, {"policySet/ghi/allowDragDrop", "1"}})),
             "done");
   std::string id = State("header/support/zuvavi");
   ASSERT_FALSE(id.empty());
   ASSERT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})), "done") << StandInLog();
   EXPECT_TRUE(vmhstest::WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));
   EXPECT_TRUE(vmhstest::WaitFor([&] { return State("header/support/zuvavi") == id; }));
   EXPECT_EQ(State("policySet/ghi/allowDragDrop"), "1");
   ASSERT_EQ(Outcome(Command("powerOff")), "done") << StandInLog();
   EXPECT_TRUE(vmhstest::WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "offline"; }));
   EXPECT_TRUE(vmhstest::WaitFor([&] { return !StandInRunning(); }));
   EXPECT_TRUE(vmhstest::WaitFor([&] { return State("header/support/zuvavi") == id; }));
}

TEST_F(VmhsPolicyTest, EncryptionNeedsTheVmsDataFileKey)
{
   // A plain VM has no data-file key: nothing is written.
   Manage();
   std::string before = filetest::ReadAll(cfg_);
   std::string out = Outcome(SetPolicies({{"present", "1"}, {"protection", "encrypt"}}));
   EXPECT_EQ(out.rfind("error ", 0), 0u) << out;
   EXPECT_NE(out.find("-54"), std::string::npos) << out;
   EXPECT_FALSE(Exists(PolicyFile()));
   EXPECT_FALSE(Exists(KeyFile()));
   EXPECT_EQ(filetest::ReadAll(cfg_), before);

   // An encrypted VM opened with its password: the policy file is sealed
   // with the VM's data-file key, and opens with it again.
   vmhstest::LogLines log;
   dicttest::WriteEncryptedVm(cfg_, "right-password");
   KeySafeUserRing *right = PassphraseRing("right-password");
   char *message = nullptr;
   ASSERT_EQ(ManageAgain(&message, right), 0) << (message != nullptr ? message : "");
   ASSERT_EQ(Outcome(SetPolicies({{"present", "1"},
                                  {"protection", "encrypt"},
                                  {"policySet/ghi/allowFolderSharing", "1"}})),
             "done");
   EXPECT_FALSE(Exists(KeyFile()));
   const std::string sealed = filetest::ReadAll(PolicyFile());
   EXPECT_NE(sealed.find("encryption.keySafe"), std::string::npos);
   EXPECT_EQ(sealed.find("allowFolderSharing"), std::string::npos);
   ASSERT_EQ(ManageAgain(&message, right), 0) << (message != nullptr ? message : "");
   EXPECT_TRUE(log.Contains("VMHSFindPolicyKey: using data file key for policy file"));
   EXPECT_EQ(State("policySet/ghi/allowFolderSharing"), "1");

   // The wrong password opens neither the VM nor its policies (brennet's
   // open says "Incorrect password" before it gets here).
   const std::string cfgBefore = filetest::ReadAll(cfg_);
   KeySafeUserRing *wrong = PassphraseRing("wrong-password");
   EXPECT_LT(ManageAgain(&message, wrong), 0);
   free(message);
   EXPECT_EQ(instance_->vms->size(), 0u);
   EXPECT_EQ(filetest::ReadAll(cfg_), cfgBefore);
   EXPECT_EQ(filetest::ReadAll(PolicyFile()), sealed);
   EXPECT_FALSE(log.Contains("right-password"));
   KeySafeUserRing_Destroy(right);
   KeySafeUserRing_Destroy(wrong);
}

TEST_F(VmhsPolicyTest, AForeignDamagedOrMissingPolicyFileIsRefused)
{
   Manage();
   ASSERT_EQ(Outcome(SetPolicies({{"present", "1"}})), "done");
   const std::string good = filetest::ReadAll(PolicyFile());
   const std::string key = filetest::ReadAll(KeyFile());
   size_t data = good.find("encryption.data = \"");
   ASSERT_NE(data, std::string::npos);
   data += 60;

   struct Case {
      const char *name;
      std::string policy;   // "": no policy file
      const char *text;
   } cases[] = {
      {"another VM's file",
       ".encoding = \"UTF-8\"\nheader.support.zuvavi = \"0f1e2d3c-other\"\n"
       "header.support.version = \"11\"\nheader.support.restrictedVM = \"1\"\n",
       "does not belong to this virtual machine"},
      {"tampered", good.substr(0, data) + (good[data] == 'A' ? "B" : "A") + good.substr(data + 1),
       "Error while loading this virtual machine's policies"},
      {"truncated", good.substr(0, data), "Error while loading this virtual machine's policies"},
      {"missing", "", "A required file was not found."},
   };
   const std::string cfgBefore = filetest::ReadAll(cfg_);
   for (const Case &c : cases) {
      unlink(PolicyFile().c_str());
      if (!c.policy.empty()) {
         filetest::WriteAll(PolicyFile(), c.policy);
      }
      char *message = nullptr;
      EXPECT_LT(ManageAgain(&message), 0) << c.name;
      ASSERT_NE(message, nullptr) << c.name;
      EXPECT_NE(std::string(message).find(c.text), std::string::npos) << c.name << ": " << message;
      free(message);
      EXPECT_EQ(instance_->vms->size(), 0u) << c.name;
      EXPECT_EQ(filetest::ReadAll(cfg_), cfgBefore) << c.name;
      EXPECT_EQ(filetest::ReadAll(KeyFile()), key) << c.name;
      if (!c.policy.empty()) {
         EXPECT_EQ(filetest::ReadAll(PolicyFile()), c.policy) << c.name;
      }
   }
   // The good file loads again.
   filetest::WriteAll(PolicyFile(), good);
   char *message = nullptr;
   EXPECT_EQ(ManageAgain(&message), 0) << (message != nullptr ? message : "");
   free(message);
}

}  // namespace
