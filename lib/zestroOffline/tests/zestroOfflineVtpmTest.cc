/*
 * The virtual TPM's configuration end to end, through its entry points on
 * fixture VMs: the query's certificate decoding, every check that ends a
 * method before an emulator is started, and the TPM's state made, kept and
 * wiped through the emulator stand-in, with its failures.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keySafe/keySafe.h"
#include "system/hostPath.h"
#include "nvram/nvram.h"
#include "objlib/objlib.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "zestroOffline/tests/deviceTestUtil.h"

namespace {

using devicetest::Completion;
using devicetest::kRemoved;
using devicetest::SetterCase;
using offlineapitest::Text;

// The VM without encryption and without any vtpm key. Version 21 gets past the hardware version
// check, so a case built on this text is stopped by the check it is about.
const char kPlain[] = "config.version = \"8\"\nvirtualHW.version = \"21\"\n";
const uint8_t kDer[] = {0x30, 0x03, 0x02, 0x01, 0x05};
// Differs from kDer in the first byte alone, so a refusal of this array comes from its leading
// tag; the length byte and the content are the same in both.
const uint8_t kNotDer[] = {0x31, 0x03, 0x02, 0x01, 0x05};
// Message ids, compared with the ids a failed call collects. The tables list them in the order in
// which the checks report them.
const char kNotEncrypted[] = "msg.vtpm.add.notEncrypted";
const char kEmpty[] = "msg.vtpm.ekcrt.empty";
const char kNotDerMsg[] = "msg.vtpm.ekcrt.notDER";

// Blob(nullptr, 0) is how the cases pass an empty certificate or request.
ZestroBlob Blob(const uint8_t *data, size_t length)
{
   return ZestroBlob{data, length};
}

class VtpmTest : public devicetest::DeviceTest {
protected:
   // A failed ASSERT in SetUp keeps GoogleTest from running the test body, so no test calls the
   // TPM entry points without the object library. TearDown still runs in that case.
   void SetUp() override
   {
      DeviceTest::SetUp();
      ASSERT_TRUE(ObjLib_Init());
      ZestroOfflineRegisterVTPM();
   }
   void TearDown() override
   {
      // The reverse of SetUp: the base fixture ends while the object library is still initialised.
      DeviceTest::TearDown();
      ObjLib_Exit();
   }
};

TEST_F(VtpmTest, QueryDecodesOnlyDerCertificates)
{
   OpenFixture("vtpmVm.tqx");
   VTPMFieldsShared *f = Query(ZestroOffline_QueryVTPM);
   ASSERT_NE(f, nullptr) << done_.text;
   EXPECT_TRUE(f->present);
   EXPECT_FALSE(f->readOnly);
   // Fatal on a mismatch, because the next check reads ekCRTLength bytes through ekCRT.
   ASSERT_EQ(f->ekCRTLength, sizeof kDer);
   EXPECT_EQ(std::vector<uint8_t>(f->ekCRT, f->ekCRT + f->ekCRTLength),
             std::vector<uint8_t>(kDer, kDer + sizeof kDer));
   EXPECT_EQ(f->ekCSR, nullptr);   /* not Base64 */
   EXPECT_EQ(f->ekCSRLength, 0u);
   ZestroFields_Free(f);

   // There is no vtpm.present here, so the TPM counts as absent. The other two keys are set to
   // values that the query must not pass on: a certificate that fails the DER check and a
   // read-only flag that this version does not honour.
   OpenText(std::string(kPlain) + "vtpm.ekCRT = \"MQMCAQU=\"\nvtpm.readOnly = \"TRUE\"\n");
   f = Query(ZestroOffline_QueryVTPM);
   ASSERT_NE(f, nullptr);
   EXPECT_FALSE(f->present);
   EXPECT_FALSE(f->readOnly);   /* no read-only TPM at this version */
   EXPECT_EQ(f->ekCRTLength, 0u);   /* not a DER sequence */
   ZestroFields_Free(f);
}

// VtpmTest puts no emulator in place, so each result here has to come from the checks alone. Cases
// that expect a refusal name no key and list message ids; cases that expect success name a key
// with the value it keeps, and an empty list.
TEST_F(VtpmTest, ChecksEndTheMethodsBeforeAnyEmulator)
{
   // A clone does not stop at its first complaint. An empty request on a plain VM reports the
   // missing encryption and then the empty blob, in that order, while the certificate and writable
   // calls stop at the missing TPM.
   const std::vector<SetterCase> plain = {
      {"add to a plain VM", DEVICE_CALL(VTPMSetPresent, true, false), nullptr, kRemoved,
       {kNotEncrypted}},
      {"clone, empty request, plain VM",
       DEVICE_CALL(VTPMCloneVTPM, Blob(nullptr, 0), Blob(kDer, sizeof kDer)), nullptr, kRemoved,
       {kNotEncrypted, kEmpty}},
      {"clone, not DER", DEVICE_CALL(VTPMCloneVTPM, Blob(kNotDer, sizeof kNotDer),
                                     Blob(kDer, sizeof kDer)),
       nullptr, kRemoved, {kNotEncrypted, kNotDerMsg}},
      {"certificate without a TPM", DEVICE_CALL(VTPMSetEKCertificate, Blob(kDer, sizeof kDer)),
       nullptr, kRemoved, {"msg.zestro.doesNotExist"}},
      {"writable without a TPM", DEVICE_CALL(VTPMSetWritable), nullptr, kRemoved,
       {"msg.zestro.doesNotExist"}},
   };
   // The lambda gives RunCases the means to put the VM into its starting state, here the plain
   // configuration.
   RunCases(plain, [this] { OpenText(kPlain); });

   // With a TPM in the fixture the certificate calls get past the existence check and reach the
   // checks of the blob itself. The last two ask for what the VM already has, which succeeds and
   // leaves vtpm.present at TRUE.
   const std::vector<SetterCase> present = {
      {"empty certificate", DEVICE_CALL(VTPMSetEKCertificate, Blob(nullptr, 0)), nullptr,
       kRemoved, {kEmpty}},
      {"certificate not DER", DEVICE_CALL(VTPMSetEKCertificate, Blob(kNotDer, sizeof kNotDer)),
       nullptr, kRemoved, {kNotDerMsg}},
      {"already present", DEVICE_CALL(VTPMSetPresent, true, false), "vtpm.present", "TRUE", {}},
      {"writable, not read-only", DEVICE_CALL(VTPMSetWritable), "vtpm.present", "TRUE", {}},
   };
   RunCases(present, [this] { OpenFixture("vtpmVm.tqx"); });

   // The empty clone from the first table again, this time for the wording. Both sentences land in
   // the same text, so each is searched for instead of comparing the whole.
   OpenText(kPlain);
   Completion done;
   EXPECT_FALSE(ZestroOffline_VTPMCloneVTPM(handle_, Completion::Callback, &done, Blob(nullptr, 0),
                                            Blob(kDer, sizeof kDer)));
   EXPECT_NE(Text(done).find("The virtual machine must be encrypted in order to add a Trusted "
                             "Platform Module."),
             std::string::npos);
   EXPECT_NE(Text(done).find("The Endorsement Key Certificate cannot be empty."),
             std::string::npos);
}

// The VM is unencrypted in all three cases, yet only the last reports that. Version 13 ends with
// notSupported alone and a read-only request at 21 with readonly.notSupported alone, so the
// version checks come before the encryption check and end the method.
TEST_F(VtpmTest, HardwareVersionChecks)
{
   struct Case {
      const char *version;
      bool readOnly;
      std::vector<std::string> ids;
   } cases[] = {
      {"13", false, {"msg.vtpm.notSupported"}},
      {"21", true, {"msg.vtpm.readonly.notSupported"}},
      {"21", false, {kNotEncrypted}},
   };
   for (const Case &c : cases) {
      OpenText(std::string("config.version = \"8\"\nvirtualHW.version = \"") + c.version + "\"\n");
      // The file is read before the call and compared after it: a refused request must not rewrite
      // the configuration, not even with equivalent text.
      std::string before = zestrotest::ReadAll(path_);
      Completion done;
      EXPECT_FALSE(ZestroOffline_VTPMSetPresent(handle_, Completion::Callback, &done, true,
                                                c.readOnly));
      EXPECT_EQ(done.ids, c.ids) << c.version << c.readOnly;
      EXPECT_EQ(zestrotest::ReadAll(path_), before);
   }
}

// Removing and purging differ in what they leave behind: removal drops vtpm.present and keeps the
// certificate, purging drops both. The fixture is opened again in between so that the purge also
// starts with a TPM.
TEST_F(VtpmTest, RemovalWithoutAStateRemovesTheKeys)
{
   OpenFixture("vtpmVm.tqx");
   Completion done;
   EXPECT_TRUE(ZestroOffline_VTPMSetPresent(handle_, Completion::Callback, &done, false, false))
      << done.text;
   EXPECT_EQ(Stored("vtpm.present"), kRemoved);
   EXPECT_EQ(Stored("vtpm.ekCRT"), "MAMCAQU=");
   OpenFixture("vtpmVm.tqx");
   EXPECT_TRUE(ZestroOffline_VTPMPurge(handle_, Completion::Callback, &done)) << done.text;
   EXPECT_EQ(Stored("vtpm.present"), kRemoved);
   EXPECT_EQ(Stored("vtpm.ekCRT"), kRemoved);
}

/* An encrypted VM, opened with its password, and the emulator stand-in. */
class VtpmEmulatorTest : public VtpmTest {
protected:
   void SetUp() override
   {
      VtpmTest::SetUp();
      // Host paths now resolve below the test's own directory, so the emulator is looked for in
      // bin_. That directory stays empty until Install() runs, which is how the cases without an
      // emulator come about.
      HostPath_SetRoot(dir_.c_str());
      bin_ = dir_ + "/usr/lib/norvane/bin";
      std::filesystem::create_directories(bin_);
      // With the default action, a write to a pipe or socket whose reader has gone ends the
      // process unless the writing code guards against it. A test that survives an early exit of
      // the emulator therefore shows that guard at work.
      signal(SIGPIPE, SIG_DFL);
   }
   void TearDown() override
   {
      VtpmTest::TearDown();
      // Reset so that later tests in this process do not resolve host paths below this test's
      // directory.
      HostPath_SetRoot(nullptr);
   }

   void Install()
   {
      // copy_file with its default options fails when the target exists, so a test that installs
      // repeatedly must remove the old copy first.
      std::filesystem::copy_file(NORVANE_BINARY_ROOT "/bin/tpm2emu", bin_ + "/tpm2emu");
   }

   // Builds the VM from nothing: a dictionary encrypted under the passphrase "pw", with a freshly
   // generated data-file key in its encrypted part, written to vm.tqx and opened with the same
   // passphrase. Each call makes a different key, so an NVRAM file from before the call cannot be
   // read afterwards.
   void OpenEncrypted(bool withTpm)
   {
      KeySafeUserRing *ring = nullptr;
      KeySafeUserRing_Create(&ring);
      KeySafeUserRing_AddPassphrase(ring, "pw", "AES-256", nullptr);
      Dictionary *dict = Dictionary_Create();
      Dictionary_SetInt(dict, 8, "config.version");
      Dictionary_SetInt(dict, 21, "virtualHW.version");
      if (withTpm) {
         Dictionary_SetBool(dict, true, "vtpm.present");
      }
      ASSERT_TRUE(Dictionary_Rekey(dict, ring));
      const CryptoCipher *cipher = nullptr;
      ASSERT_EQ(CryptoCipher_FromString("XTS-AES-256", &cipher), 0);
      CryptoKey *key = nullptr;
      ASSERT_EQ(CryptoKey_Generate(cipher, &key), 0);
      char *text = nullptr;
      size_t length = 0;
      ASSERT_EQ(CryptoKey_Export(key, nullptr, &text, &length), 0);
      // The export comes as a pointer and a length; the std::string supplies the terminating null
      // that the setter's C string needs.
      Dictionary_SetStringEncrypted(dict, std::string(text, length).c_str(), "dataFileKey");
      Crypto_FreeSecret(text, length);
      CryptoKey_Free(key);
      path_ = Path("vm.tqx");
      unlink(path_.c_str());
      ASSERT_TRUE(Dictionary_Write(dict, path_.c_str()));
      Dictionary_Free(dict);
      KeySafeUserRing_Destroy(ring);
      // The fixture's handle is replaced, not added to, so Query, StateSize and the calls under
      // test all work on the new VM.
      ZestroOffline_Release(handle_);
      handle_ = ZestroOffline_New();
      init_ = Completion();
      ASSERT_TRUE(ZestroOffline_Init(handle_, Completion::Callback, &init_, path_.c_str(), false,
                                     "pw", nullptr, nullptr))
         << init_.text;
   }

   /* The size of the TPM's state in the VM's NVRAM file; -1 when absent. */
   long StateSize()
   {
      ZestroOfflineLock(handle_);
      NvramMgr *nvram = nullptr;
      // Stays -1 both when the NVRAM file cannot be opened and when it opens but has no such
      // entry; the result does not tell the two apart.
      long size = -1;
      if (ZestroOfflineOpenNvram(handle_, &nvram) == 0) {
         size_t n = 0;
         if (Nvrammgr_GetEntrySize(nvram, "VTPM NVM", &n) == 0) {
            size = (long)n;
         }
         Nvrammgr_Close(nvram);
      }
      ZestroOfflineUnlock(handle_);
      return size;
   }

   /* The VM as a new handle reads it from its file. */
   VTPMFieldsShared *Reread()
   {
      // Dropping the handle first makes the answer come from what was written to disk, not from
      // values the old handle still had in memory. The caller frees the returned fields.
      ZestroOffline_Release(handle_);
      handle_ = ZestroOffline_New();
      init_ = Completion();
      EXPECT_TRUE(ZestroOffline_Init(handle_, Completion::Callback, &init_, path_.c_str(), false,
                                     "pw", nullptr, nullptr))
         << init_.text;
      return Query(ZestroOffline_QueryVTPM);
   }

   std::string bin_;
};

// One TPM life after another, each step checked in the configuration through Reread and in the
// NVRAM file through StateSize. The steps build on each other, so their order matters.
TEST_F(VtpmEmulatorTest, AddRemoveCloneAndPurgeThroughTheEmulator)
{
   Install();
   OpenEncrypted(false);
   Completion done;
   ASSERT_TRUE(ZestroOffline_VTPMSetPresent(handle_, Completion::Callback, &done, true, false))
      << done.text;
   VTPMFieldsShared *f = Reread();
   ASSERT_NE(f, nullptr);
   EXPECT_TRUE(f->present);
   EXPECT_FALSE(f->readOnly);
   ZestroFields_Free(f);
   EXPECT_EQ(StateSize(), 16384);   /* the image the emulator made */

   done = Completion();
   ASSERT_TRUE(ZestroOffline_VTPMSetPresent(handle_, Completion::Callback, &done, false, false))
      << done.text;
   f = Reread();
   ASSERT_NE(f, nullptr);
   EXPECT_FALSE(f->present);
   ZestroFields_Free(f);
   // Removal took the state out of the NVRAM file too, not just the configuration key.
   EXPECT_EQ(StateSize(), -1);

   OpenEncrypted(false);   /* a new data-file key: the old NVRAM file is no longer its */
   std::filesystem::remove(Path("nvram"));
   done = Completion();
   // The VM has no TPM at this point: the clone itself adds it and stores both blobs, each five
   // bytes long like kDer.
   ASSERT_TRUE(ZestroOffline_VTPMCloneVTPM(handle_, Completion::Callback, &done,
                                           Blob(kDer, sizeof kDer), Blob(kDer, sizeof kDer)))
      << done.text;
   f = Reread();
   ASSERT_NE(f, nullptr);
   EXPECT_TRUE(f->present);
   ASSERT_EQ(f->ekCRTLength, sizeof kDer);
   EXPECT_EQ(f->ekCSRLength, sizeof kDer);
   ZestroFields_Free(f);

   done = Completion();
   ASSERT_TRUE(ZestroOffline_VTPMSetPresent(handle_, Completion::Callback, &done, false, false))
      << done.text;
   // Adding again after a removal must give a full state once more, which also leaves the purge
   // something to wipe.
   done = Completion();
   ASSERT_TRUE(ZestroOffline_VTPMSetPresent(handle_, Completion::Callback, &done, true, false))
      << done.text;
   EXPECT_EQ(StateSize(), 16384);
   done = Completion();
   ASSERT_TRUE(ZestroOffline_VTPMPurge(handle_, Completion::Callback, &done)) << done.text;
   f = Reread();
   ASSERT_NE(f, nullptr);
   EXPECT_FALSE(f->present);
   EXPECT_EQ(f->ekCRTLength, 0u);
   ZestroFields_Free(f);
   EXPECT_EQ(StateSize(), -1);
}

/* Each failure: its message, and the VM's file and NVRAM file as they were. */
TEST_F(VtpmEmulatorTest, FailuresKeepTheirMessagesAndTheFiles)
{
   // Stands in for an NVRAM file that the data-file key cannot open. The same bytes are expected
   // after the call.
   const char kNotEncryptedFile[] = "not an encrypted file";
   struct Case {
      const char *name;
      bool install;
      const char *settings;      /* the emulator's knobs */
      bool withTpm;
      bool damagedNvram;
      // Takes the handle as an argument, because OpenEncrypted replaces handle_ for every case
      // after this table has been built.
      std::function<bool(ZestroOffline *, Completion *)> call;
      const char *id;
      std::string text;
   } cases[] = {
      {"add, no emulator", false, "", false, false, DEVICE_CALL(VTPMSetPresent, true, false),
       "msg.vtpm.offline.failStart", "Trusted Platform Module could not initialize."},
      {"certificate, no emulator", false, "", true, false,
       DEVICE_CALL(VTPMSetEKCertificate, Blob(kDer, sizeof kDer)), "msg.vtpm.offline.failStart",
       "Trusted Platform Module could not initialize."},
      {"certificate, power-on refused", true, "replyStatus=-5\n", true, false,
       DEVICE_CALL(VTPMSetEKCertificate, Blob(kDer, sizeof kDer)),
       "msg.vtpm.offline.failPowerOn", "Trusted Platform Module could not initialize."},
      {"add, state unreadable", true, "", false, true, DEVICE_CALL(VTPMSetPresent, true, false),
       "msg.vtpm.offline.failStart", "Trusted Platform Module could not initialize."},
      {"remove, state unreadable", true, "", true, true,
       DEVICE_CALL(VTPMSetPresent, false, false), "msg.vtpm.offline.failRemove",
       "Trusted Platform Module data could not be securely removed: Not an encrypted file."},
      {"purge, state unreadable", true, "", true, true, DEVICE_CALL(VTPMPurge),
       "msg.vtpm.offline.failPurge",
       "Trusted Platform Module data could not be securely removed: Not an encrypted file."},
   };
   for (const Case &c : cases) {
      // Clears the previous case's emulator, both for the cases that want none and because
      // Install() cannot copy over an existing file.
      std::filesystem::remove(bin_ + "/tpm2emu");
      if (c.install) {
         Install();
      }
      // Written for every case, even when empty, so that replyStatus=-5 from one case does not
      // carry over into the next.
      zestrotest::WriteAll(bin_ + "/tpm2emu.settings", c.settings);
      OpenEncrypted(c.withTpm);
      std::string nvram = Path("nvram");
      // A leftover NVRAM file would be under the previous case's key. Removing it after
      // OpenEncrypted gives each case either no file or the damaged one.
      std::filesystem::remove(nvram);
      if (c.damagedNvram) {
         zestrotest::WriteAll(nvram, kNotEncryptedFile);
      }
      std::string before = zestrotest::ReadAll(path_);
      Completion done;
      EXPECT_FALSE(c.call(handle_, &done)) << c.name;
      // Exactly one id: a failure must not pile a second message on top of the first.
      EXPECT_EQ(done.ids, std::vector<std::string>{c.id}) << c.name;
      EXPECT_EQ(Text(done), c.text) << c.name;
      EXPECT_EQ(zestrotest::ReadAll(path_), before) << c.name;
      // For a damaged file StateSize could only say -1, so its bytes are compared instead.
      if (c.damagedNvram) {
         EXPECT_EQ(zestrotest::ReadAll(nvram), kNotEncryptedFile) << c.name;
      } else {
         /* The emulator stores the image it made before it refuses power-on. */
         EXPECT_EQ(StateSize(), c.install ? 16384 : -1) << c.name;
      }
   }
}

}  // namespace
