// What an open writes into a VM's configuration: the back-link of an
// encrypted VM goes into the configuration sealed with the VM's own key
// ring (opened with its password), under the configuration's lock, and the
// password reaches neither the log nor the file in the clear.
#include <string>

#include <gtest/gtest.h>

#include "brennetRun.h"
#include "keySafe/keySafe.h"
#include "testsupport/testFiles.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "dictionaryCrypto/tests/encryptedVm.h"

namespace {

using brennettest::Result;

class BrennetConfig : public brennettest::World {
protected:
   std::string Vm(const char *name = "vm.tqx") const { return Path(std::string("work/") + name); }

   // The configuration's value of key, read with the password.
   std::string Sealed(const char *password, const char *key) const
   {
      Dictionary *dict = Dictionary_Create();
      KeySafeUserRing *ring = nullptr;
      KeySafeUserRing_Create(&ring);
      KeySafeUserRing_AddPassphrase(ring, password, "AES-256", nullptr);
      std::string value = "<unreadable>";
      if (Dictionary_LoadNoMsgs(dict, Vm().c_str()) &&
          Dictionary_Unlock(dict, nullptr, ring, nullptr)) {
         char *text = Dictionary_GetString(dict, "<none>", "%s", key);
         value = text != nullptr ? text : "<none>";
         free(text);
      }
      KeySafeUserRing_Destroy(ring);
      Dictionary_Free(dict);
      return value;
   }
};

TEST_F(BrennetConfig, AnEncryptedVmLearnsItsBackLinkThroughItsKeyRing)
{
   dicttest::WriteEncryptedVm(Vm(), "sealed-secret");
   ASSERT_EQ(Sealed("sealed-secret", "extendedConfigFile"), "<none>");
   Result r = Run({"-T", "halbr", "-vp", "sealed-secret", "checkToolsState", "vm.tqx"});
   EXPECT_EQ(r.status, 254) << r.out;
   EXPECT_EQ(Sealed("sealed-secret", "extendedConfigFile"), "vm.tqxf");
   EXPECT_EQ(Sealed("sealed-secret", "memsize"), "1024");
   std::string file = testsupport::ReadAll(Vm());
   EXPECT_EQ(file.find("sealed-secret"), std::string::npos);
   EXPECT_EQ(file.find("extendedConfigFile"), std::string::npos) << file;
   EXPECT_EQ(testsupport::ReadAll(LogPath()).find("sealed-secret"), std::string::npos);
}

}  // namespace
