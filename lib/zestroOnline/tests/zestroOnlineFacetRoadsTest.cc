/*
 * The VM-level facets' methods on the two roads to a running VM: the
 * request bytes the transport carries (absent texts, empty blobs, values
 * passed unchecked) and the inputs a command writes into the VM's tree, in
 * parameter order, in one commit.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchema.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineMethod.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace {

// Writes two lower-case digits per byte, high half first, so 0x0a becomes "0a". With length 0 the
// pointer is not read, so an empty request needs no buffer.
std::string Hex(const uint8_t *bytes, size_t length)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (size_t i = 0; i < length; i++) {
      out += digits[bytes[i] >> 4];
      out += digits[bytes[i] & 15];
   }
   return out;
}

ZestroOnlineArg Text(const char *t)
{
   ZestroOnlineArg a;
   a.text = t;
   return a;
}
ZestroOnlineArg I32(int32_t v)
{
   ZestroOnlineArg a;
   a.i32 = v;
   return a;
}
ZestroOnlineArg I64(int64_t v)
{
   ZestroOnlineArg a;
   a.i64 = v;
   return a;
}
// Copies the raw byte into the flag instead of assigning a truth value, because an assignment to
// bool would turn 0x40 into 1 before the code under test saw it.
ZestroOnlineArg Flag(uint8_t byte)
{
   ZestroOnlineArg a;
   memset(&a, 0, sizeof a);
   memcpy(&a.flag, &byte, 1);   // any non-zero byte is true
   return a;
}
ZestroOnlineArg Blob(const uint8_t *data, uint64_t count)
{
   ZestroOnlineArg a;
   a.blob = ZestroBlob{data, count};
   return a;
}

TEST(FacetTransportTest, RequestBytes)
{
   // An absent text adds no bytes at all, so SetResourceGroup packs to an empty string, but an
   // empty blob still appears as "0a00". Values outside a setter's range, such as 9 for
   // SetPowerTypeForReset, are packed as they are: this road does not check them.
   const struct Case {
      const char *object, *method;
      std::vector<ZestroOnlineArg> args;
      const char *hex;
   } cases[] = {
      {"Sched", "SetVcpuLatencySensitivity", {I32(3), I64(-1)}, "080310ffffffffffffffffff01"},
      {"Sched", "SetResourceGroup", {Text(nullptr)}, ""},
      {"ZestroSample", "CommandReturnsError", {}, ""},
      {"ZestroSample", "SetBlobValue", {Blob(nullptr, 0)}, "0a00"},
      {"ZestroSample", "SetItemStrOpt", {I32(2), Text(nullptr)}, "0802"},
      {"VmhsBridge", "SetCfgState", {Text("/a")}, "0a022f61"},
      {"PowerState", "InitiatePowerOff", {I32(7), Flag(0x40), I32(1)}, "080710011801"},
      {"PowerState", "SetPowerTypeForReset", {I32(9)}, "0809"},
      {"OverheadMem", "OverheadMemStatsLog", {Text(nullptr)}, ""},
      {"UUIDTQX", "SetHalmUUID", {Text("x")}, "0a0178"},
      {"Upgrade", "SetScheduledUpgradeVersion", {I32(255)}, "08ff01"},
      {"VNUMA", "GetCoresPerNumaNode", {}, ""},
      {"Moltra", "Load", {Text(nullptr)}, ""},
   };
   for (const Case &c : cases) {
      const ZestroOnlineMethod *m =
         ZestroOnlineLookupMethod(ZestroOnlineLookupObject(c.object), c.method);
      ASSERT_NE(m, nullptr) << c.object << "." << c.method;
      // The packer gets the argument array without its length, so the count has to match the
      // method's parameters before the call; a short vector would be read past its end.
      ASSERT_EQ(m->numParams, c.args.size()) << m->request;
      size_t length = 0;
      // The returned buffer belongs to the caller and is released with free below.
      uint8_t *bytes = ZestroOnlinePackRequest(m, c.args.data(), &length);
      EXPECT_EQ(Hex(bytes, length), c.hex) << m->request;
      free(bytes);
   }
}

// Holds copies of the strings, so the record stays usable after the callback's list is gone.
struct Change {
   std::string path, value;
};

void OnTreeChange(void *ctxData, void *, const VmdbChange *list)
{
   auto *changes = static_cast<std::vector<Change> *>(ctxData);
   for (const VmdbChange *c = list; c != nullptr; c = c->next) {
      changes->push_back({c->path, c->value != nullptr ? c->value : "<none>"});
   }
}

// These tests look at what a command writes, not at its answer, so the outcome is dropped.
void Ignore(void *, const ZestroResult *)
{
}

/* An online handle whose road is a VM tree of this test's own. */
class FacetTreeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      VmdbDeclCtx decl = {};
      decl.db = db_;
      strcpy(decl.path, "/");
      decl.flags[0] = 1;
      ASSERT_GE(VmdbSchema_DeclVM(&decl), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &cmd_), 0);
      // A second context does the watching, apart from the one the handle writes through, so the
      // test sees the commands as another client of the tree would.
      ASSERT_EQ(Vmdb_AllocCtx(db_, &watcher_), 0);
      Vmdb_SetCtxParam(watcher_, VMDB_CTXPARAM_CALLBACK, (void *)&OnTreeChange);
      Vmdb_SetCtxParam(watcher_, VMDB_CTXPARAM_CBDATA, &changes_);
      // The watch has to be in place before the first command, as Written relies on having seen
      // all of its changes.
      ASSERT_GE(Vmdb_AddCallback(watcher_, "/vm/#_t/tqx/zestro/cmd/", VMDB_CB_BELOW, nullptr),
                0);
      online_ = ZestroOnlineNewBare(nullptr, false);
      ZestroOnlineSetTreeContext(online_, cmd_, "/vm/#_t/");
      ZestroResult r;
      Zestro_InitResult(&r);
      // No VM connects in this fixture, so the state is set to online by hand to let commands take
      // the tree road.
      ZestroOnlineSetConnectionState(online_, ZESTRO_ONLINE_STATE_ONLINE, &r);
      Zestro_ClearResult(&r);
   }

   void TearDown() override
   {
      // The handle is parted from cmd_ first, because the fixture owns that context and frees it
      // itself. The contexts go before the database they were allocated from.
      ZestroOnlineSetTreeContext(online_, nullptr, nullptr);
      ZestroOnline_Release(online_);
      Vmdb_FreeCtx(watcher_);
      Vmdb_FreeCtx(cmd_);
      VmdbDb_Release(db_);
   }

   /* "key=value" of each input the command wrote, in order; "op" and
    * "status" of the command as "op=..." and "status=...". */
   std::vector<std::string> Written(const std::string &request)
   {
      std::vector<std::string> out;
      for (const Change &c : changes_) {
         size_t at = c.path.find("/op/" + request + "/in/");
         if (at != std::string::npos) {
            // The 8 is the length of "/op/" plus "/in/". What follows is the input's name with a
            // closing slash, for example "vcpu/", and the next line cuts that slash off.
            std::string key = c.path.substr(at + request.size() + 8);
            out.push_back(key.substr(0, key.size() - 1) + "=" + c.value);
         } else if (c.path.size() > 4 && c.path.compare(c.path.size() - 4, 4, "/op/") == 0) {
            out.push_back("op=" + c.value);
         } else if (c.path.size() > 8 && c.path.compare(c.path.size() - 8, 8, "/status/") == 0) {
            out.push_back("status=" + c.value);
         }
      }
      // Each call consumes the collected changes, so it has to follow its own command directly,
      // and a result needed twice must be kept in a variable.
      changes_.clear();
      return out;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *cmd_ = nullptr, *watcher_ = nullptr;
   std::vector<Change> changes_;
   ZestroOnline *online_ = nullptr;
};

bool Has(const std::vector<std::string> &written, const std::string &entry)
{
   for (const std::string &w : written) {
      if (w == entry) {
         return true;
      }
   }
   return false;
}

TEST_F(FacetTreeTest, InputsInParameterOrder)
{
   ZestroOnlineRPC_SchedSetVcpuLatencySensitivity(online_, Ignore, nullptr, 3, -1);
   std::vector<std::string> w = Written("Sched_SetVcpuLatencySensitivity");
   std::vector<std::string> inputs;
   for (const std::string &e : w) {
      // rfind with position 0 tests for a prefix, so this keeps just the inputs and drops the
      // command's own op and status entries.
      if (e.rfind("op=", 0) != 0 && e.rfind("status=", 0) != 0) {
         inputs.push_back(e);
      }
   }
   // Comparing the whole vector proves the order and that no further input was written. The key is
   // spelt as the tree's node is named.
   EXPECT_EQ(inputs, (std::vector<std::string>{"vcpu=3", "latencySensivity=-1"}));

   // A double is written as its 64 bits read as a signed integer: -1.5 is 0xBFF8000000000000,
   // which is -4613937818241073152.
   ZestroOnlineRPC_ZestroSampleSetDoubleValue(online_, Ignore, nullptr, -1.5);
   EXPECT_TRUE(Has(Written("ZestroSample_SetDoubleValue"),
                   "newDoubleValue=-4613937818241073152"));

   // Run through the method's descriptor so that the raw flag byte 0x40 can be passed; it has to
   // arrive in the tree as 1.
   const ZestroOnlineMethod *powerOff =
      ZestroOnlineLookupMethod(ZestroOnlineLookupObject("PowerState"), "InitiatePowerOff");
   const ZestroOnlineArg args[] = {I32(2), Flag(0x40), I32(4)};
   ZestroOnlineMethodRun(online_, Ignore, nullptr, powerOff, args);
   w = Written("PowerState_InitiatePowerOff");
   EXPECT_TRUE(Has(w, "opType=2") && Has(w, "forRevert=1") && Has(w, "snapshotUid=4"));

   ZestroOnlineRPC_VNUMAGetCoresPerNumaNode(online_, Ignore, nullptr);
   // Without parameters, just the operation and its status are written, in that order.
   EXPECT_EQ(Written("VNUMA_GetCoresPerNumaNode"),
             (std::vector<std::string>{"op=VNUMA_GetCoresPerNumaNode", "status=inProgress"}));
}

}  // namespace
