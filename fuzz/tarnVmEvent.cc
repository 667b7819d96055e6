/*
 * Fuzzes what a VM handle does with bytes from its VM process: the first
 * input byte chooses the road, the rest are the peer's bytes.
 *   even   an event message as the connection's current message
 *          (TarnVMProcessTQXEvent)
 *   odd    a serialised property list merged into the property cache
 *          (TarnVMUpdatePropertyCache)
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnVM.h"

#include "tarnFuzz.h"

namespace {

CastwellVM *NewVM(TarnHandle *handle)
{
   CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr, handle);
   CastwellVM *vm = static_cast<CastwellVM *>(calloc(1, sizeof(CastwellVM)));
   vm->engine.handleState = s;
   vm->liveState = &vm->ownLiveState;
   vm->engine.connection = &vm->liveState->connection;
   CastwellVMConnection_Init(&vm->liveState->connection, nullptr, *handle);
   CastwellVMSetPowerState(vm, TARN_POWERSTATE_POWERED_ON);
   s->typeObject = vm;
   return vm;
}

void FreeVM(TarnHandle handle, CastwellVM *vm)
{
   CastwellAsyncOp_AbortAllAsyncOpsForVM(vm, TARN_E_CANCELLED, false);
   CastwellHandleState *s = vm->engine.handleState;
   s->typeObject = nullptr;
   CastwellVMConnection_Destroy(&vm->liveState->connection);
   TarnPropertyList_FreeAllProperties(&vm->runtimeProperties);
   free(vm->configDictText);
   free(vm->snapshotDictText);
   free(vm);
   Tarn_ReleaseHandle(handle);
   CastwellRunPendingFinalReleases();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CastwellFuzzStartOnce();
   if (size == 0) {
      return 0;
   }
   bool cache = (data[0] & 1) != 0;
   std::vector<uint8_t> bytes(data + 1, data + size);
   TarnHandle handle = 0;
   CastwellVM *vm = NewVM(&handle);
   if (cache) {
      TarnVMUpdatePropertyCache(vm, reinterpret_cast<const char *>(bytes.data()), bytes.size());
   } else {
      CastwellVMConnection &cnx = vm->liveState->connection;
      cnx.currentMessage = bytes.empty() ? nullptr : bytes.data();
      cnx.currentMessageLength = bytes.size();
      TarnVMProcessTQXEvent(vm);
      cnx.currentMessage = nullptr;
      cnx.currentMessageLength = 0;
   }
   FreeVM(handle, vm);
   return 0;
}
