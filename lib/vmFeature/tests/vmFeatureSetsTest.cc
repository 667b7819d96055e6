/*
 * Capability, requirement and mask sets: merging and bad requirements,
 * the texts, storage, satisfaction, missing requirements and explanations.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/tests/logCapture.h"
#include "text/msgList.h"
#include "msg/msg.h"
#include "vmFeature/tests/vmFeatureTestUtil.h"

using namespace vmftest;

namespace {

struct AddCase {
   const char *what;
   std::vector<std::pair<const char *, const char *>> adds;   // name, requirement text
   std::vector<bool> parsed;
   std::vector<std::string> want;
};

// Names come back as first spelt.
const AddCase kAddCases[] = {
   {"Min 1 then a stricter Num Min", {{"cpuid.AVX", "Bool:Min:1"}, {"cpuid.AVX", "Num:Min:4"}},
    {true, true}, {"cpuid.AVX=Num:Min:4"}},
   {"a weaker Min is absorbed", {{"x", "Num:Min:4"}, {"x", "Num:Min:2"}}, {true, true},
    {"x=Num:Min:4"}},
   {"Match against Match conflicts", {{"x", "Num:Match:2"}, {"x", "Num:Match:3"}}, {true, true},
    {"x=Num:Match:2", "BAD_REQUIREMENT:x=Num:Match:3"}},
   {"Match 0 against Min 1 conflicts", {{"x", "Bool:Match:0"}, {"x", "Bool:Min:1"}},
    {true, true}, {"x=Bool:Match:0", "BAD_REQUIREMENT:x=Bool:Min:1"}},
   {"Bool:Min:1 meets Match 1", {{"x", "Num:Match:1"}, {"x", "Bool:Min:1"}}, {true, true},
    {"x=Bool:Min:1"}},
   {"no operation", {{"x", "Num:5"}}, {false}, {"BAD_REQUIREMENT:x=Num:Match:0xbad0"}},
   {"bad number", {{"x", "Min:5z"}}, {false}, {"BAD_REQUIREMENT:x=Num:Min:0xbad0"}},
   {"a second bad one is not stored twice", {{"x", "Num:5"}, {"x", "Num:6"}}, {false, false},
    {"BAD_REQUIREMENT:x=Num:Match:0xbad0"}},
   {"no type, any case", {{"x", "min:0x10"}}, {true}, {"x=Num:Min:0x10"}},
   {"bool in lower case", {{"x", "bool:match:0"}}, {true}, {"x=Bool:Match:0"}},
   {"ten and above in hex", {{"x", "Num:Min:10"}}, {true}, {"x=Num:Min:0xa"}},
   {"octal", {{"x", "Min:010"}}, {true}, {"x=Num:Min:8"}},
   {"groups sort by id", {{"svga*svga.sm5", "Bool:Min:1"}, {"cpuid.SSE3", "Bool:Min:1"}},
    {true, true}, {"cpuid.SSE3=Bool:Min:1", "svga*svga.sm5=Bool:Min:1"}},
   {"a bad requirement stays in its group",
    {{"svga*svga.sm5", "Bool:Min:1"}, {"svga*svga.sm5", "Bool:Match:0"}}, {true, true},
    {"svga*svga.sm5=Bool:Min:1", "svga*BAD_REQUIREMENT:svga*svga.sm5=Bool:Match:0xbad0"}},
};

TEST(VMFeatureReqs, AddAndMerge)
{
   for (const AddCase &c : kAddCases) {
      Names names;
      Reqs reqs(names);
      for (size_t i = 0; i < c.adds.size(); i++) {
         EXPECT_EQ(VMFeatureReqs_AddFromString(&reqs.r, c.adds[i].first, c.adds[i].second),
                   c.parsed[i])
            << c.what;
      }
      EXPECT_EQ(Dump(&reqs.r), c.want) << c.what;
      EXPECT_EQ(VMFeatureReqs_Count(&reqs.r), c.want.size()) << c.what;
   }
}

TEST(VMFeatureReqs, LargeIdsUseEntries)
{
   Names names;
   Reqs reqs(names);
   // Push the name ids past the bit range.
   for (int i = 0; i < 300; i++) {
      VMFeatureReqs_Add(&reqs.r, ("n" + std::to_string(i)).c_str(), VMFEATURE_TYPE_BOOL,
                        VMFEATURE_OP_MIN, i == 299 ? 1 : 0);
   }
   EXPECT_EQ(VMFeatureReqs_Count(&reqs.r), 300u);
   EXPECT_EQ(reqs.r.groups[0].count, 300u - 256u);
   EXPECT_EQ(ReqText(&reqs.r, "n299"), "Bool:Min:1");
   VMFeatureReqs_Remove(&reqs.r, "n299");
   VMFeatureReqs_Remove(&reqs.r, "n3");
   EXPECT_EQ(VMFeatureReqs_Count(&reqs.r), 298u);
   EXPECT_EQ(ReqText(&reqs.r, "n299"), "");
}

TEST(VMFeatureCaps, Storage)
{
   Names names;
   Caps caps(names);
   VMFeatureCaps_Set(&caps.c, "cpuid.SSE3", 1);
   VMFeatureCaps_Set(&caps.c, "vpmc.genWidth", 48);
   VMFeatureCaps_Set(&caps.c, "vpmc.genWidth", 32);   // lower: kept
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "vpmc.genwidth"), 48u);
   VMFeatureCaps_Replace(&caps.c, "vpmc.genWidth", 32);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "VPMC.GENWIDTH"), 32u);
   VMFeatureCaps_Replace(&caps.c, "vpmc.genWidth", 1);   // an entry becomes a bit
   EXPECT_EQ(caps.c.groups[0].count, 0u);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "vpmc.genWidth"), 1u);

   VMFeatureCaps_Set(&caps.c, "svga1*svga.sm5", 0);   // nothing stored, group made
   EXPECT_EQ(caps.c.numGroups, 2u);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "svga1*svga.sm5"), 0u);

   struct TextCase {
      const char *text;
      bool ok;
      uint64_t value;
   } texts[] = {{"7", true, 7}, {"12", true, 12}, {"0x1f", true, 31}, {"abc", false, 0},
                {"", false, 0}};
   for (const TextCase &t : texts) {
      EXPECT_EQ(VMFeatureCaps_SetFromString(&caps.c, t.text[0] == '\0' ? "e" : t.text, t.text),
                t.ok)
         << t.text;
      if (t.ok) {
         EXPECT_EQ(VMFeatureCaps_Get(&caps.c, t.text), t.value) << t.text;
      }
   }
   EXPECT_EQ(Dump(&caps.c), (std::vector<std::string>{"cpuid.SSE3=1", "vpmc.genWidth=1", "7=7",
                                                      "12=0xc", "0x1f=0x1f"}));

   Caps empty(names);
   EXPECT_TRUE(VMFeatureCaps_IsEmpty(&empty.c));
   VMFeatureCaps_Set(&empty.c, "g*x", 0);
   EXPECT_TRUE(VMFeatureCaps_IsEmpty(&empty.c));
   EXPECT_FALSE(VMFeatureCaps_Equal(&empty.c, &caps.c));
   VMFeatureCaps_Reset(&caps.c);
   EXPECT_EQ(caps.c.numGroups, 1u);
   EXPECT_TRUE(VMFeatureCaps_IsEmpty(&caps.c));
}

struct MeetCase {
   const char *req;    // name=text
   const char *caps;   // name=value list, ';'-separated, "" for none
   bool met;
};

const MeetCase kMeetCases[] = {
   {"x=Num:Min:0", "", true},
   {"x=Bool:Match:0", "", true},
   {"x=Bool:Match:0", "x=1", false},
   {"x=Bool:Min:1", "x=1", true},
   {"x=Bool:Min:1", "", false},
   {"x=Num:Min:4", "x=5", true},
   {"x=Num:Min:4", "x=4", true},
   {"x=Num:Min:4", "x=3", false},
   {"x=Num:Match:1", "x=2", false},
   {"x=Num:Match:48", "x=48", true},
   {"x=Num:Match:48", "x=49", false},
   {"x=Num:Match:0", "", true},
   {"svga*svga.sm5=Bool:Min:1", "svga2*svga.sm5=1", true},   // any capability group
   {"BAD_REQUIREMENT:x=Num:Min:1", "x=1", false},
};

void Fill(VMFeatureCaps *caps, const std::string &list)
{
   size_t at = 0;
   while (at < list.size()) {
      size_t end = list.find(';', at);
      std::string item = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
      size_t eq = item.find('=');
      VMFeatureCaps_Set(caps, item.substr(0, eq).c_str(), std::stoull(item.substr(eq + 1)));
      at = end == std::string::npos ? list.size() : end + 1;
   }
}

TEST(VMFeatureReqs, Satisfied)
{
   for (const MeetCase &c : kMeetCases) {
      Names names;
      Caps caps(names);
      Reqs reqs(names);
      std::string req = c.req;
      size_t eq = req.find('=');
      VMFeatureReqs_AddFromString(&reqs.r, req.substr(0, eq).c_str(), req.substr(eq + 1).c_str());
      Fill(&caps.c, c.caps);
      EXPECT_EQ(VMFeatureReqs_Satisfied(&reqs.r, &caps.c), c.met) << c.req << " / " << c.caps;
      Reqs missing(names);
      VMFeatureReqs_Missing(&reqs.r, &caps.c, &missing.r);
      EXPECT_EQ(VMFeatureReqs_IsEmpty(&missing.r), c.met) << c.req << " / " << c.caps;
   }
}

TEST(VMFeatureReqs, MissingPicksTheFirstGroupWithFewestFailures)
{
   Names names;
   Caps caps(names);
   Reqs reqs(names);
   VMFeatureReqs_Add(&reqs.r, "svga*svga.sm5", VMFEATURE_TYPE_BOOL, VMFEATURE_OP_MIN, 1);
   VMFeatureReqs_Add(&reqs.r, "svga*svga.gl43", VMFEATURE_TYPE_BOOL, VMFEATURE_OP_MIN, 1);
   VMFeatureReqs_Add(&reqs.r, "svga*svga.maxTextureSize", VMFEATURE_TYPE_NUM, VMFEATURE_OP_MIN,
                     8192);
   Fill(&caps.c, "svga1*svga.sm5=1;svga1*svga.maxTextureSize=4096;"
                 "svga2*svga.gl43=1;svga2*svga.maxTextureSize=4096;"
                 "svga3*svga.sm5=1;svga3*svga.maxTextureSize=16384");
   Reqs missing(names);
   VMFeatureReqs_Missing(&reqs.r, &caps.c, &missing.r);
   // Group 0 fails all three, svga1 and svga2 two each, svga3 one.
   EXPECT_EQ(Dump(&missing.r), (std::vector<std::string>{"svga*svga.gl43=Bool:Min:1"}));

   Caps tie(names);
   Fill(&tie.c, "svga1*svga.sm5=1;svga2*svga.gl43=1");
   Reqs twoFails(names);
   VMFeatureReqs_Add(&twoFails.r, "svga*svga.sm5", VMFEATURE_TYPE_BOOL, VMFEATURE_OP_MIN, 1);
   VMFeatureReqs_Add(&twoFails.r, "svga*svga.gl43", VMFEATURE_TYPE_BOOL, VMFEATURE_OP_MIN, 1);
   Reqs out(names);
   VMFeatureReqs_Missing(&twoFails.r, &tie.c, &out.r);
   EXPECT_EQ(Dump(&out.r), (std::vector<std::string>{"svga*svga.gl43=Bool:Min:1"}));
}

TEST(VMFeatureReqs, ImpliesAndEqual)
{
   Names names;
   Reqs strong(names), weak(names), same(names);
   VMFeatureReqs_AddFromString(&strong.r, "x", "Num:Min:8");
   VMFeatureReqs_AddFromString(&strong.r, "y", "Bool:Min:1");
   VMFeatureReqs_AddFromString(&weak.r, "x", "Num:Min:4");
   VMFeatureReqs_AddFromString(&weak.r, "y", "Num:Match:1");
   EXPECT_TRUE(VMFeatureReqs_Implies(&strong.r, &weak.r));
   EXPECT_FALSE(VMFeatureReqs_Implies(&weak.r, &strong.r));
   VMFeatureReqs_AddFromString(&weak.r, "z", "Bool:Min:1");
   EXPECT_FALSE(VMFeatureReqs_Implies(&strong.r, &weak.r));
   VMFeatureReqs_AddFromString(&same.r, "x", "Num:Min:8");
   VMFeatureReqs_AddFromString(&same.r, "y", "Bool:Min:1");
   EXPECT_TRUE(VMFeatureReqs_Equal(&strong.r, &same.r));
   EXPECT_FALSE(VMFeatureReqs_Equal(&strong.r, &weak.r));
}

TEST(VMFeatureReqs, ExplainTexts)
{
   Names names;
   Caps caps(names);
   VMFeatureCaps_Set(&caps.c, "vpmc.genWidth", 32);
   VMFeatureCaps_Set(&caps.c, "vpmc.numGenCtrs", 2);
   Reqs reqs(names);
   VMFeatureReqs_AddFromString(&reqs.r, "cpuid.avx", "Bool:Match:0");
   VMFeatureReqs_AddFromString(&reqs.r, "cpuid.sse3", "Bool:Min:1");
   VMFeatureReqs_AddFromString(&reqs.r, "vpmc.numGenCtrs", "Num:Min:4");
   VMFeatureReqs_AddFromString(&reqs.r, "vpmc.genWidth", "Num:Match:48");
   Msg_Reset(false);
   VMFeatureReqs_ForEach(&reqs.r, [](const VMFeatureReq *q, void *d) {
      VMFeatureReqs_Explain(static_cast<const VMFeatureCaps *>(d), q);
      return 0;
   }, &caps.c);
   MsgList *list = Msg_GetMsgListAndReset();
   std::vector<std::string> got;
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      MsgList *one = MsgList_Copy(m);
      MsgList_Free(one->next);
      one->next = nullptr;
      got.push_back(std::string(m->id) + " " + Take(MsgList_ToString(one)));
      MsgList_Free(one);
   }
   MsgList_Free(list);
   // In name-id order: the capabilities interned the counter names first.
   EXPECT_EQ(got, (std::vector<std::string>{
      "msg.featurecompat.requirement.number.mismatch "
      "Feature 'vpmc.genWidth' was 0x20, but must be 0x30.\n",
      "msg.featurecompat.requirement.number.minimumNotMet "
      "Feature 'vpmc.numGenCtrs' was 0x2, but must be at least 0x4.\n",
      "msg.featurecompat.requirement.bool.mustBeFalse "
      "Feature 'cpuid.avx' was present, but must be absent.\n",
      "msg.featurecompat.requirement.bool.mustBeTrue "
      "Feature 'cpuid.sse3' was absent, but must be present.\n",
   }));
}

struct MaskCase {
   const char *text;
   bool stored;
   uint64_t applied;   // to 5
   uint64_t limited;   // of 5
   const char *written;
};

const MaskCase kMaskCases[] = {
   {"minval:3", true, 3, 3, "MinVal:3"},
   {"Min:3", true, 5, 5, "Min:3"},
   {"Min:9", true, 9, 5, "Min:9"},
   {"Max:0", true, 0, 0, "Max:0"},
   {"Val:7", true, 7, 5, "Val:7"},
   {"VAL=0x1f", true, 31, 5, "Val:0x1f"},   // the separator is not checked
   {"Mix:3", false, 5, 5, nullptr},
   {"Max", false, 5, 5, nullptr},
   {"Max:", false, 5, 5, nullptr},
   {"Max:abc", false, 5, 5, nullptr},
};

TEST(VMFeatureMasks, ParseApplyLimit)
{
   for (const MaskCase &c : kMaskCases) {
      Masks masks;
      EXPECT_EQ(VMFeatureMasks_SetFromString(masks.m, "cpuid.AVX", c.text), c.stored) << c.text;
      EXPECT_EQ(VMFeatureMasks_Count(masks.m), c.stored ? 1u : 0u) << c.text;
      EXPECT_EQ(VMFeatureMasks_Apply("cpuid.avx", 5, masks.m), c.applied) << c.text;
      EXPECT_EQ(VMFeatureMasks_Limit("CPUID.AVX", 5, masks.m), c.limited) << c.text;
      if (c.written != nullptr) {
         EXPECT_EQ(Take(VMFeatureMask_Text(VMFeatureMasks_Lookup(masks.m, "cpuid.AVX"))),
                   c.written);
      }
   }
   Masks complete;
   VMFeatureMasks_SetDefault(complete.m, "Max:0");
   EXPECT_EQ(VMFeatureMasks_Apply("anything", 12, complete.m), 0u);
   Masks merged;
   VMFeatureMasks_SetFromString(merged.m, "a", "Val:1");
   VMFeatureMasks_SetFromString(complete.m, "a", "Val:2");
   VMFeatureMasks_Merge(merged.m, complete.m);
   EXPECT_STREQ(VMFeatureMasks_GetDefault(merged.m), "Max:0");
   EXPECT_EQ(VMFeatureMasks_Lookup(merged.m, "a")->value, 2u);
}

TEST(VMFeatureMasks, ToRequirements)
{
   Names names;
   Reqs reqs(names);
   Masks masks;
   VMFeatureMasks_SetFromString(masks.m, "cpuid.AVX", "Val:1");
   VMFeatureMasks_SetFromString(masks.m, "cpuid.AVX2", "Max:0");
   VMFeatureMasks_SetFromString(masks.m, "cpuid.FAMILY", "Val:6");   // identity: never
   VMFeatureMasks_SetFromString(masks.m, "vt.ple", "Min:1");
   VMFeatureMasks_SetFromString(masks.m, "vpmc.genctr.3", "MinVal:1");
   VMFeatureMasks_SetFromString(masks.m, "svga.maxTextureSize", "MinVal:8192");
   VMFeature_MasksToReqs(masks.m, &reqs.r);
   EXPECT_EQ(Dump(&reqs.r), (std::vector<std::string>{
      "cpuid.AVX=Num:Match:1", "vt.ple=Num:Min:1", "vpmc.genctr.3=Num:Min:1",
      "svga*svga.maxTextureSize=Num:Min:0x2000"}));
}

}  // namespace

namespace {

TEST(VMFeatureLog, Lines)
{
   logtest::Capture out("vmf");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   Names names;
   Caps caps(names);
   VMFeatureCaps_Set(&caps.c, "cpuid.SSE3", 1);
   VMFeatureCaps_Set(&caps.c, "svga1*svga.maxTextureSize", 16384);
   VMFeatureCaps_LogFound(&caps.c);
   Reqs reqs(names);
   VMFeatureReqs_AddFromString(&reqs.r, "vpmc.genWidth", "Num:Match:48");
   VMFeatureReqs_Log(&reqs.r);
   Masks masks;
   VMFeatureMasks_SetFromString(masks.m, "cpuid.AVX2", "Max:0");
   VMFeatureMasks_Log(masks.m);
   VMFeatureMasks_SetDefault(masks.m, "Max:0");
   VMFeatureMasks_Log(masks.m);
   EXPECT_EQ(out.Texts(), (std::vector<std::string>{
      "Capability Found: cpuid.SSE3 = 1\n",
      "Capability Found: svga1*svga.maxTextureSize = 0x4000\n",
      "VM Features Required: vpmc.genWidth - Num:Match:0x30\n",
      "Masking Feature: cpuid.AVX2 - Max:0\n",
      "Masking Feature: cpuid.AVX2 - Max:0\n",
      "Masking Unknown Feature: Max:0\n",
   }));

   // The capability texts a caller writes back.
   VMFeatureCap cap{0, 0, 0x2000, &names.n};
   cap.nameId = PStrIntern_Lookup(&names.n.names, "svga.maxTextureSize");
   EXPECT_EQ(Take(VMFeatureCap_MaskText(&cap)), "MinVal:0x2000");
   char buf[64];
   EXPECT_TRUE(VMFeatureCap_ReqText(&cap, false, buf, sizeof buf));
   EXPECT_STREQ(buf, "Num:Min:0x2000");
   EXPECT_EQ(Take(VMFeature_ConfigName("svga.sm5")), "svga*svga.sm5");
   EXPECT_EQ(Take(VMFeature_ConfigName("cpuid.SSE3")), "cpuid.SSE3");
   VMFeatureCaps_Set(&caps.c, "cpuid.FAMILY", 6);
   cap.nameId = PStrIntern_Lookup(&names.n.names, "cpuid.family");
   EXPECT_FALSE(VMFeatureCap_ReqText(&cap, true, buf, sizeof buf));
   cap.nameId = PStrIntern_Lookup(&names.n.names, "vpmc.genWidth");
   EXPECT_FALSE(VMFeatureCap_ReqText(&cap, false, buf, sizeof buf));
   EXPECT_TRUE(VMFeatureCap_ReqText(&cap, true, buf, sizeof buf));
}

}  // namespace

namespace {

// Names may be interned from several threads, each filling its own set.
TEST(VMFeatureNames, ThreadsShareOneContext)
{
   Names names;
   std::vector<std::thread> threads;
   std::vector<std::vector<std::string>> dumps(4);
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&names, &dumps, t] {
         Caps caps(names);
         for (int i = 0; i < 400; i++) {
            int n = t % 2 == 0 ? i : 399 - i;
            std::string name = "g" + std::to_string(n % 3) + "*f" + std::to_string(n);
            VMFeatureCaps_Set(&caps.c, name.c_str(), n + 1);
         }
         for (int i = 0; i < 400; i++) {
            std::string name = "g" + std::to_string(i % 3) + "*F" + std::to_string(i);
            if (VMFeatureCaps_Get(&caps.c, name.c_str()) != static_cast<uint64_t>(i) + 1) {
               dumps[t].push_back("wrong " + name);
            }
         }
         dumps[t].push_back(std::to_string(Dump(&caps.c).size()));
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   for (const auto &d : dumps) {
      EXPECT_EQ(d, (std::vector<std::string>{"400"}));
   }
   EXPECT_EQ(names.n.names.count, 400u);
   EXPECT_EQ(names.n.groups.count, 4u);
}

}  // namespace
