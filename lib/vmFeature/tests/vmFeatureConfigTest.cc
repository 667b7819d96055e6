/*
 * Masks and guest requirements from VM configurations: the keys read, in
 * their order and version filter, the texts skipped, storing and deleting
 * a mask in a configuration file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/configOps.h"
#include "testsupport/testFiles.h"
#include "guestOS/guestOS.h"
#include "log/tests/logCapture.h"
#include "text/msgList.h"
#include "dictionary/dictionary.h"
#include "vmFeature/tests/vmFeatureTestUtil.h"

using namespace vmftest;

namespace {

std::string Fixture(const char *name)
{
   return std::string(NORVANE_TEST_DATA) + "/fixtures/" + name;
}

struct Config {
   Dictionary *dict = Dictionary_Create();
   ConfigOps *ops = nullptr;
   explicit Config(const std::string &path)
   {
      EXPECT_TRUE(Dictionary_LoadNoMsgs(dict, path.c_str())) << path;
      ops = ConfigOps_CreateForDict(dict);
   }
   ~Config()
   {
      ConfigOps_Free(ops);
      Dictionary_Free(dict);
   }
};

std::vector<std::string> gKeysRead;
char *(*gRealGetString)(ConfigOps *, const char *, const char *);

char *RecordingGetString(ConfigOps *ops, const char *defaultText, const char *key)
{
   gKeysRead.push_back(key);
   return gRealGetString(ops, defaultText, key);
}

std::vector<std::string> MaskDump(const VMFeatureMasks *masks)
{
   std::vector<std::string> out;
   VMFeatureMasks_ForEach(masks, [](const char *name, const VMFeatureMask *m, void *d) {
      static_cast<std::vector<std::string> *>(d)->push_back(std::string(name) + "=" +
                                                            Take(VMFeatureMask_Text(m)));
      return 0;
   }, &out);
   std::sort(out.begin(), out.end());
   return out;
}

struct ReadCase {
   const char *fixture;
   const char *prefix;
   uint32_t hw;
   std::vector<std::string> masks;
   const char *defaultText;
};

const ReadCase kReadCases[] = {
   {"masks.tqx", "vm.", 17,
    {"cpuid.AVX2=Max:0", "cpuid.AVX512IFMA=Max:0", "hv.capable=Min:1", "vpmc.fixctr.31=Val:0",
     "vpmc.genctr.3=Max:0", "vt.zeroinstlen=Val:1"},
    "Min:0"},
   {"masks.tqx", "vm.", 16,
    {"cpuid.AVX2=Max:0", "hv.capable=Min:1", "vpmc.fixctr.31=Val:0", "vpmc.genctr.3=Max:0"},
    "Min:0"},
   {"masks3d.tqx", "vm.", 18,
    {"cpuid.AVX2=Max:0", "cpuid.AVX512IFMA=Max:0", "hv.capable=Min:1",
     "svga.maxTextureSize=MinVal:0x2000", "vpmc.fixctr.31=Val:0", "vpmc.genctr.3=Max:0",
     "vt.zeroinstlen=Val:1"},
    "Min:0"},
   {"masks3d.tqx", "vm.", 20,
    {"cpuid.AVX2=Max:0", "cpuid.AVX512IFMA=Max:0", "cpuid.SERIALIZE=Max:0", "hv.capable=Min:1",
     "svga.gl43=MinVal:1", "svga.maxTextureSize=MinVal:0x2000", "vpmc.fixctr.31=Val:0",
     "vpmc.genctr.3=Max:0", "vt.eptsss=Val:1", "vt.zeroinstlen=Val:1"},
    "Min:0"},
   {"masks.tqx", "evc.", 99, {"cpuid.SSE3=Val:1", "svga.gl43=Max:0"}, "Max:0"},
   {"guestComplete.tqx", "vm.", 17, {}, "Max:0"},
};

TEST(VMFeatureConfig, ReadMasks)
{
   for (const ReadCase &c : kReadCases) {
      Config cfg(Fixture(c.fixture));
      Masks masks(VMFeature_ReadMasks(cfg.ops, c.prefix, c.hw));
      EXPECT_EQ(MaskDump(masks.m), c.masks) << c.fixture << " " << c.prefix << c.hw;
      EXPECT_STREQ(VMFeatureMasks_GetDefault(masks.m), c.defaultText) << c.fixture;
   }
}

TEST(VMFeatureConfig, CompleteMasksTurnEveryCpuidValueToZero)
{
   Config cfg(Fixture("guestComplete.tqx"));
   Masks masks(VMFeature_ReadMasks(cfg.ops, "vm.", 17));
   EXPECT_EQ(VMFeatureMasks_Count(masks.m), 0u);
   for (const char *name : {"cpuid.SSE3", "cpuid.AVX2", "cpuid.FAMILY", "vt.ple"}) {
      EXPECT_EQ(VMFeatureMasks_Apply(name, 1, masks.m), 0u) << name;
      EXPECT_EQ(VMFeatureMasks_Apply(name, 0x1234, masks.m), 0u) << name;
   }
}

// The keys are read source by source: CPUID fields, hv.capable, the VT rows,
// the counters, SVGA, and last the complete-masks switch.
TEST(VMFeatureConfig, ReadOrder)
{
   Config cfg(Fixture("masks3d.tqx"));
   ConfigOps rec = *cfg.ops;
   gRealGetString = cfg.ops->GetString;
   rec.GetString = RecordingGetString;
   gKeysRead.clear();
   Masks masks(VMFeature_ReadMasks(&rec, "vm.", 21));
   auto rank = [](const std::string &k) {
      const char *kinds[] = {"featMask.vm.cpuid.", "featMask.vm.hv.capable", "featMask.vm.vt.",
                             "featMask.vm.vpmc.genctr.", "featMask.vm.vpmc.fixctr.",
                             "featMask.vm.svga."};
      for (int i = 0; i < 6; i++) {
         if (k.rfind(kinds[i], 0) == 0 ||
             (i == 2 && k.rfind("featMask.vm.misc.", 0) == 0)) {
            return i;
         }
      }
      return 99;
   };
   ASSERT_FALSE(gKeysRead.empty());
   EXPECT_EQ(gKeysRead.front(), "featMask.vm.cpuid.SSE3");
   int last = 0;
   size_t vt = 0, counters = 0, svga = 0;
   for (const std::string &k : gKeysRead) {
      int r = rank(k);
      ASSERT_NE(r, 99) << k;
      EXPECT_GE(r, last) << k;
      last = r;
      vt += r == 2;
      counters += r == 3 || r == 4;
      svga += r == 5;
   }
   EXPECT_EQ(vt, 15u);   // "vt.fss" is of version 99
   EXPECT_EQ(counters, 64u);
   EXPECT_EQ(svga, 20u);
   EXPECT_EQ(gKeysRead[gKeysRead.size() - 20], "featMask.vm.svga.supports3D");
}

class VMFeatureConfigFile : public filetest::TempDirTest {};

TEST_F(VMFeatureConfigFile, SetMaskOutcomes)
{
   std::string path = Path("vm.tqx");
   std::string original = filetest::ReadAll(Fixture("guest64.tqx"));
   filetest::WriteAll(path, original);

   logtest::Capture out("vmf");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));

   struct Case {
      const char *prefix;
      const char *name;
      const char *text;
      bool ok;
      const char *msgId;   // nullptr: no message
      const char *msg;
   } cases[] = {
      {"evc.", "cpuid.AVX2", "Max:0", false, nullptr, nullptr},
      {"vm.", "cpuid.\xc3\xa9", "Max:0", false, "msg.featureCompat.notAscii",
       "The virtual machine feature name 'cpuid.\\xC3\\xA9' is not ascii.\n"},
      {"vm.", "cpuid.AVX2", "Maybe:0", false, "msg.featureCompat.parseError",
       "Could not parse the virtual machine feature mask 'cpuid.AVX2' = 'Maybe:0'.\n"},
      {"vm.", "cpuid.AVX2", nullptr, false, "msg.featureCompat.notfound",
       "The virtual machine feature mask 'cpuid.AVX2' was not found.\n"},
      {"VM.", "cpuid.AVX2", "Max:1", true, nullptr, nullptr},
   };
   Config cfg(path);
   for (const Case &c : cases) {
      MsgList *msgs = nullptr;
      EXPECT_EQ(VMFeature_SetMask(cfg.ops, c.prefix, c.name, c.text, &msgs), c.ok) << c.name;
      if (c.msgId == nullptr) {
         EXPECT_EQ(msgs, nullptr);
      } else {
         ASSERT_NE(msgs, nullptr);
         EXPECT_STREQ(msgs->id, c.msgId);
         EXPECT_EQ(Take(MsgList_ToString(msgs)), c.msg);
      }
      MsgList_Free(msgs);
   }
   bool refused = false;
   for (const std::string &l : out.Texts()) {
      refused = refused || l.find("Refusing to set mask with prefix 'evc.'") != std::string::npos;
   }
   EXPECT_TRUE(refused);

   // Only the mask's own line is added, and deleting it gives the file back.
   ASSERT_TRUE(Dictionary_Write(cfg.dict, path.c_str()));
   EXPECT_EQ(filetest::ReadAll(path), original + "featMask.vm.cpuid.AVX2 = \"Max:1\"\n");
   EXPECT_TRUE(VMFeature_SetMask(cfg.ops, "vm.", "cpuid.AVX2", "Val:0x1f", nullptr));
   ASSERT_TRUE(Dictionary_Write(cfg.dict, path.c_str()));
   EXPECT_EQ(filetest::ReadAll(path), original + "featMask.vm.cpuid.AVX2 = \"Val:0x1f\"\n");
   EXPECT_TRUE(VMFeature_SetMask(cfg.ops, "vm.", "cpuid.AVX2", nullptr, nullptr));
   ASSERT_TRUE(Dictionary_Write(cfg.dict, path.c_str()));
   EXPECT_EQ(filetest::ReadAll(path), original);
}

struct GuestCase {
   const char *fixture;
   uint32_t hw;
   std::vector<std::string> want;
};

const GuestCase kGuestCases[] = {
   {"guest64.tqx", 4, {"cpuid.lm=Num:Min:1"}},
   {"guest64.tqx", 17, {"cpuid.lm=Num:Min:1"}},
   {"guest64.tqx", 255, {"cpuid.lm=Num:Min:1"}},
   {"guest64Masked.tqx", 17, {"BAD_REQUIREMENT:cpuid.lm=Num:Min:1"}},
   {"guestComplete.tqx", 17, {"BAD_REQUIREMENT:cpuid.lm=Num:Min:1"}},
   {"guestSwitches.tqx", 16,
    {"hv.capable=Num:Min:1", "cpuid.mpx=Num:Min:1", "cpuid.xcr0_master_bndregs=Num:Min:1",
     "cpuid.xcr0_master_bndcsr=Num:Min:1"}},
   {"guestSwitches.tqx", 17,
    {"hv.capable=Num:Min:1", "cpuid.sev=Num:Min:1", "cpuid.sev_es=Num:Min:1",
     "cpuid.mpx=Num:Min:1", "cpuid.xcr0_master_bndregs=Num:Min:1",
     "cpuid.xcr0_master_bndcsr=Num:Min:1"}},
   {"guestSwitches.tqx", 12, {"hv.capable=Num:Min:1"}},
};

TEST(VMFeatureConfig, GuestRequirements)
{
   for (const GuestCase &c : kGuestCases) {
      Config cfg(Fixture(c.fixture));
      Names names;
      Reqs reqs(names);
      Masks masks(VMFeature_ReadMasks(cfg.ops, "vm.", c.hw));
      char *key = Dictionary_GetString(cfg.dict, nullptr, "guestOS");
      VMFeature_AddGuestReqs(cfg.ops, &reqs.r, c.hw, GuestOS_GetId(key), masks.m);
      free(key);
      EXPECT_EQ(Dump(&reqs.r), c.want) << c.fixture << " " << c.hw;
   }
}

}  // namespace
