/*
 * Typed properties of VM handles over a tree in this process: the change
 * check, the handle's own values, type mismatches, unmounted VMs, writes of
 * a working copy under its request node, and paths too long for the tree.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarn/tests/tarnTestUtil.h"
#include "vmdb/vmdb.h"

namespace {

// /vm/#/tqx/cfgState/{val,req/#/in/val} with a name, an annotation and a
// device class holding the vcpu count.
int DeclareVmTree(VmdbDb *db)
{
   VmdbDeclCtx c;
   memset(&c, 0, sizeof c);
   strcpy(c.path, "/");
   c.db = db;
   c.flags[0] = 1;
   const char *f = "typedPropertyTest";
   auto N = [&](const char *name, uintptr_t type, const char *dflt = nullptr) {
      VmdbDecl_Node(&c, name, type, dflt, f, 1);
   };
   auto Push = [&]() { VmdbDecl_Push(&c, f, 2); };
   auto Pop = [&]() { VmdbDecl_Pop(&c, f, 3); };
   auto Values = [&]() {
      N("name", VMDB_KIND_STRING);
      N("annotation", VMDB_KIND_STRING);
      N("dev", VMDB_KIND_NODE);
      Push();
      N("#", VMDB_KIND_NODE);
      Push();
      N("class", VMDB_KIND_ONEOF, "vcpu");
      Push();
      N("vcpu", VMDB_KIND_NODE);
      Push();
      N("num", VMDB_KIND_INT, "1");
      Pop();
      N("memory", VMDB_KIND_NODE);
      Push();
      N("sizeMb", VMDB_KIND_INT, "4");
      Pop();
      Pop();
      Pop();
      Pop();
   };
   N("vm", VMDB_KIND_NODE);
   Push();
   N("#", VMDB_KIND_NODE);
   Push();
   N("tqx", VMDB_KIND_NODE);
   Push();
   N("cfgState", VMDB_KIND_NODE);
   Push();
   N("val", VMDB_KIND_NODE);
   Push();
   Values();
   Pop();
   N("req", VMDB_KIND_NODE);
   Push();
   N("#", VMDB_KIND_NODE);
   Push();
   N("in", VMDB_KIND_NODE);
   Push();
   N("val", VMDB_KIND_NODE);
   Push();
   Values();
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   return c.status;
}

class TarnTypedProperties : public ::testing::Test {
protected:
   void SetUp() override
   {
      tarntest::Init();
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(DeclareVmTree(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &tree_), 0);
      VmdbDb_Release(db_);
      ASSERT_EQ(Vmdb_Set(tree_, "/vm/#a/tqx/cfgState/val/name", "alpha"), 0);
      ASSERT_EQ(Vmdb_Set(tree_, "/vm/#a/tqx/cfgState/val/dev/#_vcpu/class", "vcpu"), 0);
      ASSERT_EQ(Vmdb_Set(tree_, "/vm/#a/tqx/cfgState/req/#1/in", nullptr), 0);
   }
   void TearDown() override
   {
      for (TarnHandle h : handles_) {
         Tarn_ReleaseHandle(h);
      }
      CastwellRunPendingFinalReleases();
      Vmdb_FreeCtx(tree_);
   }

   // A VM handle on /vm/#a/ with contexts of its own.
   CastwellHandleState *Vm(bool workingCopy, bool mounted = true)
   {
      CastwellHandleState *s =
         CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr, nullptr);
      EXPECT_NE(s, nullptr);
      handles_.push_back(s->id);
      s->vmdbPath = strdup("/vm/#a/");
      if (mounted) {
         EXPECT_EQ(Vmdb_AllocCtx(db_, &s->vmdbCtx), 0);
      }
      if (workingCopy) {
         s->isWorkingCopy = 1;
         EXPECT_EQ(Vmdb_AllocCtx(db_, &s->workingVmdbCtx), 0);
         s->setCfgStatePath = strdup("/vm/#a/tqx/cfgState/req/#1/");
      }
      return s;
   }

   std::string Tree(const char *path)
   {
      char buffer[VMDB_PATH_SIZE];
      int ret = Vmdb_Get(tree_, path, buffer, sizeof buffer);
      return ret < 0 ? "<" + std::to_string(ret) + ">" : buffer;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *tree_ = nullptr;
   std::vector<TarnHandle> handles_;
};

TEST_F(TarnTypedProperties, OnlyWorkingCopiesChangeTheirConfiguration)
{
   CastwellHandleState *vm = Vm(false);
   EXPECT_EQ(Tarn_SetProperties(vm->id, TARN_PROPERTY_VM_NAME, "beta", 0),
             (TarnError)TARN_E_NOT_A_WORKING_COPY);
   EXPECT_EQ(Tarn_SetProperties(vm->id, TARN_PROPERTY_USER_CONTEXT, (int64_t)0x123456789, 0),
             TARN_OK);
   int64_t context = 0;
   char *name = nullptr;
   EXPECT_EQ(Tarn_GetProperties(vm->id, TARN_PROPERTY_USER_CONTEXT, &context,
                                TARN_PROPERTY_VM_NAME, &name, 0),
             TARN_OK);
   EXPECT_EQ(context, 0x123456789);
   EXPECT_STREQ(name, "alpha");
   free(name);
   EXPECT_NE(vm->flags & CASTWELL_HANDLE_USER_CONTEXT_SET, 0u);
   EXPECT_EQ(Tarn_GetProperties(vm->id, 0), TARN_OK);
   EXPECT_EQ(Tarn_SetProperties(vm->id, 0), TARN_OK);
   EXPECT_EQ(Tarn_GetProperties(99999, TARN_PROPERTY_USER_CONTEXT, &context, 0),
             TARN_E_INVALID_HANDLE);
   vm->isWorkingCopy = 1;
   vm->wcOptions = 1;
   EXPECT_EQ(Tarn_SetProperties(vm->id, TARN_PROPERTY_VM_NAME, "beta", 0), TARN_E_FAIL);
   vm->isWorkingCopy = 0;
   vm->wcOptions = 0;
}

TEST_F(TarnTypedProperties, ReadsCheckTypeAndMount)
{
   logtest::Capture log("tarn");
   tarntest::Attach(log);
   CastwellHandleState *vm = Vm(false);
   char *text = nullptr;
   EXPECT_EQ(CastwellGetStringProperty(vm, TARN_PROPERTY_VM_MEMORY_SIZE, &text),
             TARN_E_TYPE_MISMATCH);
   EXPECT_EQ(text, nullptr);
   EXPECT_TRUE(tarntest::Logged(log, "expected type 2, found 1. propId 106."));
   EXPECT_EQ(CastwellGetStringProperty(vm, TARN_PROPERTY_EVENT_USER_MSG_ID, &text),
             TARN_E_UNRECOGNIZED_PROPERTY);

   CastwellHandleState *unmounted = Vm(false, false);
   EXPECT_EQ(Tarn_GetProperties(unmounted->id, TARN_PROPERTY_VM_ANNOTATION, &text, 0),
             TARN_E_VMDB_NOT_MOUNTED);
   EXPECT_EQ(text, nullptr);
   // Without a getter slot, a VM property the configuration file could
   // answer is not mounted either.
   EXPECT_EQ(CastwellGetStringProperty(unmounted, TARN_PROPERTY_VM_NAME, &text),
             TARN_E_VMDB_NOT_MOUNTED);
   // A value absent from the tree.
   EXPECT_EQ(CastwellGetStringProperty(vm, TARN_PROPERTY_VM_ANNOTATION, &text), TARN_OK);
   EXPECT_STREQ(text, "");
   free(text);
   // A handle without a document has no document values.
   int32_t type = 0;
   EXPECT_EQ(CastwellGetIntegerProperty(vm, TARN_PROPERTY_VM_TYPE, &type), TARN_E_NOT_FOUND);
   EXPECT_EQ(Tarn_SetProperties(vm->id, TARN_PROPERTY_VM_TYPE, 3, 0),
             (TarnError)TARN_E_NOT_A_WORKING_COPY);
   TarnHandle container = 7;
   EXPECT_EQ(Tarn_GetProperties(vm->id, TARN_PROPERTY_META_DATA_CONTAINER, &container, 0),
             TARN_E_NOT_SUPPORTED_ON_HANDLE_TYPE);
   EXPECT_EQ(container, 0u);
}

TEST_F(TarnTypedProperties, WorkingCopyWritesTheRequestNode)
{
   CastwellHandleState *wc = Vm(true);
   ASSERT_EQ(Tarn_SetProperties(wc->id, TARN_PROPERTY_VM_NUM_VCPUS, 4,
                                TARN_PROPERTY_VM_ANNOTATION, "notes", 0),
             TARN_OK);
   EXPECT_EQ(Tree("/vm/#a/tqx/cfgState/req/#1/in/val/dev/#_vcpu/class"), "vcpu");
   EXPECT_EQ(Tree("/vm/#a/tqx/cfgState/req/#1/in/val/dev/#_vcpu/class/vcpu/num"), "4");
   EXPECT_EQ(Tree("/vm/#a/tqx/cfgState/req/#1/in/val/annotation"), "notes");
   // The tree still holds 1 where the count is read: the written value
   // comes from the handle.
   EXPECT_EQ(Tree("/vm/#a/tqx/cfgState/val/dev/#_vcpu/class/vcpu/num"), "1");
   int32_t vcpus = 0;
   EXPECT_EQ(Tarn_GetProperties(wc->id, TARN_PROPERTY_VM_NUM_VCPUS, &vcpus, 0), TARN_OK);
   EXPECT_EQ(vcpus, 4);
   ASSERT_EQ(wc->changedIntIds.count, 1u);
   EXPECT_EQ(wc->changedIntIds.items[0], TARN_PROPERTY_VM_NUM_VCPUS);
   ASSERT_EQ(Tarn_SetProperties(wc->id, TARN_PROPERTY_VM_NUM_VCPUS, 2, 0), TARN_OK);
   EXPECT_EQ(wc->changedIntIds.count, 1u);
   EXPECT_EQ(wc->changedIntValues.items[0], 2);

   // Invalid UTF-8 is refused and leaves the value as it was.
   EXPECT_EQ(Tarn_SetProperties(wc->id, TARN_PROPERTY_VM_ANNOTATION, "bad \xff", 0),
             TARN_E_INVALID_UTF8_STRING);
   EXPECT_EQ(Tree("/vm/#a/tqx/cfgState/req/#1/in/val/annotation"), "notes");
   // A working copy without its request node.
   free(wc->setCfgStatePath);
   wc->setCfgStatePath = nullptr;
   EXPECT_EQ(Tarn_SetProperties(wc->id, TARN_PROPERTY_VM_ANNOTATION, "x", 0),
             (TarnError)TARN_E_NOT_A_WORKING_COPY);
}

TEST_F(TarnTypedProperties, PathsTooLongForTheTreeGiveAVmdbError)
{
   std::string longPath = "/vm/#" + std::string(248, 'a') + "/";
   ASSERT_EQ(longPath.size(), 254u);
   CastwellHandleState *vm = Vm(true);
   free(vm->vmdbPath);
   vm->vmdbPath = strdup(longPath.c_str());
   char *text = nullptr;
   EXPECT_EQ(CastwellGetStringProperty(vm, TARN_PROPERTY_VM_NAME, &text), TARN_E_VMDB);
   int32_t vcpus = 0;
   EXPECT_EQ(CastwellGetIntegerProperty(vm, TARN_PROPERTY_VM_NUM_VCPUS, &vcpus), TARN_E_VMDB);

   // A request node near the limit: the written path does not fit.
   free(vm->setCfgStatePath);
   vm->setCfgStatePath = strdup(("/vm/#a/" + std::string(230, 'r') + "/").c_str());
   EXPECT_EQ(Tarn_SetProperties(vm->id, TARN_PROPERTY_VM_NUM_VCPUS, 3, 0), TARN_E_VMDB);
   EXPECT_EQ(vm->changedIntIds.count, 0u);
}

TEST_F(TarnTypedProperties, CachedAndListlessValues)
{
   CastwellHandleState *vm = Vm(false);
   const CastwellPropertyDefinition *version =
      CastwellFindPropertyDefinition(vm, TARN_PROPERTY_TQX_VERSION);
   ASSERT_NE(version, nullptr);
   EXPECT_EQ(CastwellSetStringProperty(vm, version, TARN_PROPERTY_TQX_VERSION, "21"), TARN_OK);
   char *text = nullptr;
   EXPECT_EQ(Tarn_GetProperties(vm->id, TARN_PROPERTY_TQX_VERSION, &text, 0), TARN_OK);
   EXPECT_STREQ(text, "21");
   free(text);
   EXPECT_EQ(CastwellSetStringProperty(vm, version, TARN_PROPERTY_TQX_VERSION, nullptr),
             TARN_E_INVALID_ARG);
   // A VM handle has no slot for its hook properties yet.
   int32_t state = 0;
   EXPECT_EQ(Tarn_GetProperties(vm->id, TARN_PROPERTY_VM_POWER_STATE, &state, 0),
             TARN_E_UNRECOGNIZED_PROPERTY);
}

TEST_F(TarnTypedProperties, TracesHideSecretsAndBlobs)
{
   TarnHandle list = 0;
   ASSERT_EQ(TarnPropertyList_Create(&list), TARN_OK);
   handles_.push_back(list);
   CastwellHandleState *ls = CastwellSDKGetHandleState(list, 0, nullptr);
   auto Trace = [&](int withValues, ...) {
      char buffer[256];
      va_list args;
      va_start(args, withValues);
      TarnPropertyID first = va_arg(args, TarnPropertyID);
      int n = CastwellFormatPropertyListForTrace(buffer, sizeof buffer, withValues != 0, ls, first,
                                                 args);
      va_end(args);
      EXPECT_EQ((size_t)n, strlen(buffer));
      return std::string(buffer);
   };
   EXPECT_EQ(Trace(1, TARN_PROPERTY_GUEST_AUTH_USERNAME, "root",
                   TARN_PROPERTY_GUEST_AUTH_PASSWORD, "hunter2", TARN_PROPERTY_FILE_UNIXPERMS, 420,
                   TARN_PROPERTY_FILE_ATTRIBUTE_HIDDEN, 1, TARN_PROPERTY_FILE_MODIFY_DATE,
                   (int64_t)77, TARN_PROPERTY_DEBUGSTUB_EVENT_BLOB, 3, "abc", 0),
             "GUEST_AUTH_USERNAME, root, GUEST_AUTH_PASSWORD, ..., FILE_UNIXPERMS, 420, "
             "FILE_ATTRIBUTE_HIDDEN, true, FILE_MODIFY_DATE, 77, DEBUGSTUB_EVENT_BLOB, ...");
   EXPECT_EQ(Trace(0, TARN_PROPERTY_GUEST_AUTH_USERNAME, "root", 999999, 0),
             "GUEST_AUTH_USERNAME, ..., BAD_PROPERTY, ???");
}

}  // namespace
