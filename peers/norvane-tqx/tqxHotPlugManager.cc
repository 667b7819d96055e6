/*
 * HotPlugManager of the stand-in (see tqxHotPlugManager.h).  Everything
 * runs on the poll loop's thread.
 */
#include "norvane-tqx/tqxHotPlugManager.h"

#include <inttypes.h>
#include <string.h>

#include "log/log.h"
#include "norvane-tqx/tqxAutomationHotPlug.h"
#include "zestro/zestroFields.h"

namespace {

struct State {
   int64_t lastBatch = 0;
   int64_t openBatch = 0;
   int32_t lastTarget = 0;
} gHot;

bool Is(const char *a, const char *b)
{
   return strcmp(a, b) == 0;
}

}  // namespace

bool TqxHotPlug_Method(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                       ZestroResult *result, bool *changed)
{
   if (!Is(method->object, "HotPlugManager")) {
      return false;
   }
   *changed = false;
   const char *m = method->method;
   if (Is(m, "BeginBatch") && method->numParams == 1) {
      if (gHot.openBatch != 0) {
         Zestro_AppendErrorText(result, "@&!*@*@(msg.hotplug.batch.open)A hot-plug batch is "
                                        "already open.");
         return true;
      }
      gHot.openBatch = ++gHot.lastBatch;
      Log("norvane-tqx: hot plug batch %" PRId64 " begun\n", gHot.openBatch);
   } else if (Is(m, "EndBatch") && method->numParams == 2) {
      if (gHot.openBatch == 0 || args[0].i64 != gHot.openBatch) {
         Zestro_AppendErrorText(result, "@&!*@*@(msg.hotplug.batch.unknown)No such hot-plug "
                                        "batch is open.");
         return true;
      }
      Log("norvane-tqx: hot plug batch %" PRId64 " %s\n", gHot.openBatch,
          ZestroOnlineArgFlag(&args[1]) ? "committed" : "abandoned");
      gHot.openBatch = 0;
   } else if ((Is(m, "UpdateNumVCPUs") || Is(m, "ResizeMemory")) && method->numParams == 1) {
      Log("norvane-tqx: hot plug %s %d\n", m, (int)args[0].i32);
   } else if (Is(m, "ExtendDisk") && method->numParams == 4) {
      Log("norvane-tqx: hot plug extend disk %s adapter=%d target=%d sectors=%" PRId64 "\n",
          args[0].text != nullptr ? args[0].text : "", (int)args[1].i32, (int)args[2].i32,
          args[3].i64);
   } else if (Is(m, "AddDevice") && method->numParams == 4) {
      gHot.lastTarget++;
      Log("norvane-tqx: hot plug add device type=%d lists=%" PRIu64 "+%" PRIu64
          " adapter=0 target=%d\n",
          (int)args[0].i32, args[1].blob.length, args[3].blob.length, (int)gHot.lastTarget);
      TqxAutomationHotPlug_ChangeTree(true, static_cast<const uint8_t *>(args[1].blob.data),
                                      (uint32_t)args[1].blob.length, 0, gHot.lastTarget);
   } else if (Is(m, "RemoveDevice") && method->numParams == 2) {
      Log("norvane-tqx: hot plug remove device type=%d list=%" PRIu64 "\n", (int)args[0].i32,
          args[1].blob.length);
      TqxAutomationHotPlug_ChangeTree(false, static_cast<const uint8_t *>(args[1].blob.data),
                                      (uint32_t)args[1].blob.length, -1, -1);
   } else {
      return false;
   }
   *changed = true;
   return true;
}

bool TqxHotPlug_Answers(const char *device)
{
   return Is(device, "HotPlugManager");
}

void TqxHotPlug_FillQuery(const char *device, void *record)
{
   if (!TqxHotPlug_Answers(device)) {
      return;
   }
   auto *r = static_cast<ZestroClientFieldsHotPlugManager *>(record);
   r->batchID = gHot.openBatch;
   r->fsrPending = false;
   r->newDeviceAdapterNum = 0;
   r->newDeviceTargetNum = gHot.lastTarget;
}
