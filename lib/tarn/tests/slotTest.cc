/*
 * The operation slots a type fills: hook properties, the configuration
 * file of an unmounted VM, the close before a final release, and the
 * handles a handle holds.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarn/host/tarnHost.h"
#include "tarn/tests/tarnTestUtil.h"
#include "testsupport/testFiles.h"
#include "dictionary/dictionary.h"

namespace {

TarnError ConfigName(CastwellHandleState *s, int32_t id, char **value)
{
   if (id != TARN_PROPERTY_VM_NAME || s->configDict == nullptr) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   *value = Dictionary_GetString(s->configDict, nullptr, "displayName");
   return *value != nullptr ? (TarnError)TARN_OK : (TarnError)TARN_E_NOT_FOUND;
}

TarnError PowerState(CastwellHandleState *, int32_t id, int32_t *value)
{
   if (id != TARN_PROPERTY_VM_POWER_STATE) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   *value = 8;
   return TARN_OK;
}

int closes = 0;
int frees = 0;

void CloseLater(CastwellHandleState *s, int)
{
   closes++;
   CastwellDestroyHandleWithoutClose(s);
}

void FreeObject(void *object)
{
   frees++;
   free(object);
}

class TarnSlots : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      tarntest::Init();
      CastwellHandleOps ops = CastwellGetHandleTypeRecord(TARN_HANDLETYPE_VM)->ops;
      ops.GetStringProperty = ConfigName;
      ops.GetIntegerProperty = PowerState;
      ops.CloseBeforeRelease = CloseLater;
      ops.FreeObject = FreeObject;
      memcpy(classOps_, &ops, sizeof ops);
   }

   CastwellHandleState *Vm()
   {
      CastwellHandleState *s =
         CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr, nullptr);
      EXPECT_NE(s, nullptr);
      s->ops = reinterpret_cast<const CastwellHandleOps *>(classOps_);
      return s;
   }

   /* A handle whose operations are not its type's own is read as a back
    * end's whole class record (its release slot lies past the common
    * operations), so the operations head a record of full size. */
   void *classOps_[CASTWELL_VM_CLASS_SLOT_COUNT] = {};
   static_assert(sizeof(CastwellHandleOps) <= sizeof(void *[CASTWELL_VM_CLASS_SLOT_COUNT]));
   tarntest::WithoutWorker worker_;
};

TEST_F(TarnSlots, AnUnmountedVmAnswersFromItsConfigurationFile)
{
   std::string tqx = dir_ + "/a.tqx";
   testsupport::WriteAll(tqx, "displayName = \"Alpha VM\"\n");
   CastwellHandleState *vm = Vm();
   vm->configPath = strdup(tqx.c_str());
   char *name = nullptr;
   ASSERT_EQ(Tarn_GetProperties(vm->id, TARN_PROPERTY_VM_NAME, &name, 0), TARN_OK);
   EXPECT_STREQ(name, "Alpha VM");
   free(name);
   EXPECT_NE(vm->flags & CASTWELL_HANDLE_CONFIG_LOADED, 0u);
   // Without flag 2 the same slot is not asked.
   EXPECT_EQ(Tarn_GetProperties(vm->id, TARN_PROPERTY_VM_ANNOTATION, &name, 0),
             TARN_E_VMDB_NOT_MOUNTED);
   int32_t state = 0;
   EXPECT_EQ(Tarn_GetProperties(vm->id, TARN_PROPERTY_VM_POWER_STATE, &state, 0), TARN_OK);
   EXPECT_EQ(state, 8);
   // A file that does not load fails the read.
   free(vm->configPath);
   vm->configPath = strdup((dir_ + "/missing.tqx").c_str());
   EXPECT_EQ(Tarn_GetProperties(vm->id, TARN_PROPERTY_VM_NAME, &name, 0), TARN_E_FAIL);
   EXPECT_EQ(Tarn_ReadConfigFile(nullptr), TARN_E_FAIL);
   tarntest::ReleaseAndDrain(vm->id);
}

TEST_F(TarnSlots, TheFinalReleaseClosesFirst)
{
   closes = frees = 0;
   CastwellHandleState *vm = Vm();
   TarnHandle id = vm->id;
   vm->typeObject = malloc(16);
   tarntest::ReleaseAndDrain(id);
   EXPECT_EQ(closes, 1);
   EXPECT_EQ(frees, 1);
   EXPECT_EQ(Tarn_GetHandleType(id), 0u);

   // A handle marked deleted loses its object at once, and is freed once
   // its last reference goes, without a close.
   closes = frees = 0;
   vm = Vm();
   id = vm->id;
   vm->typeObject = malloc(16);
   CastwellMarkHandleDeleted(id);
   EXPECT_EQ(frees, 1);
   EXPECT_EQ(vm->typeObject, nullptr);
   EXPECT_TRUE(CastwellIsHandleDeleted(id));
   tarntest::ReleaseAndDrain(id);
   EXPECT_EQ(closes, 0);
   EXPECT_EQ(Tarn_GetHandleType(id), 0u);
}

TEST_F(TarnSlots, HeldHandlesGoWithTheirHolder)
{
   CastwellHandleState *vm = Vm();
   CastwellHandleState *job =
      CastwellAllocateHandle(TARN_HANDLETYPE_JOB, nullptr, nullptr, nullptr);
   TarnHandle containerId = 0;
   CastwellHandleState *container = CastwellAllocateHandle(TARN_HANDLETYPE_METADATA_CONTAINER,
                                                           nullptr, vm, &containerId);
   ASSERT_NE(container, nullptr);
   vm->metadataHandle = containerId;
   vm->jobHandle = job->id;
   TarnHandle out = 0;
   ASSERT_EQ(Tarn_GetProperties(vm->id, TARN_PROPERTY_META_DATA_CONTAINER, &out, 0), TARN_OK);
   EXPECT_EQ(out, containerId);
   EXPECT_EQ(CastwellGetHandleRefCount(containerId), 2);
   Tarn_ReleaseHandle(out);
   TarnHandle jobId = job->id;
   tarntest::ReleaseAndDrain(vm->id);
   CastwellRunPendingFinalReleases();
   EXPECT_EQ(Tarn_GetHandleType(containerId), 0u);
   EXPECT_EQ(Tarn_GetHandleType(jobId), 0u);
}

TEST_F(TarnSlots, TheVmdbInfoOfAHandle)
{
   CastwellHandleState *vm = Vm();
   vm->vmdbPath = strdup("/vm/#a/");
   vm->setCfgStatePath = strdup("/vm/#a/tqx/cfgState/req/#1/");
   VmdbCtx *ctx = reinterpret_cast<VmdbCtx *>(1);
   char *path = nullptr;
   char *request = nullptr;
   ASSERT_EQ(Tarn_GetVMDBInfo(vm->id, false, 0, &ctx, &path, &request), TARN_OK);
   EXPECT_EQ(ctx, nullptr);
   EXPECT_STREQ(path, "/vm/#a/");
   EXPECT_STREQ(request, "/vm/#a/tqx/cfgState/req/#1/");
   EXPECT_NE(vm->flags & TQXI_CLIENT_SHARES_VMDB_CONTEXT, 0u);
   free(path);
   free(request);
   EXPECT_EQ(Tarn_GetVMDBInfo(vm->id, true, 0, &ctx, nullptr, nullptr), TARN_E_VMDB);
   EXPECT_EQ(Tarn_GetVMDBInfo(424242, false, 0, &ctx, nullptr, nullptr), TARN_E_INVALID_ARG);
   tarntest::ReleaseAndDrain(vm->id);
}

}  // namespace
