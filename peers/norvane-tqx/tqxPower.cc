/*
 * The stand-in's simulated VM (see tqxPower.h).  The power state lives in
 * this process; what a VM process writes into its configuration (the clean
 * shutdown, the saved state's name) goes through the process's offline
 * handle, under its lock, and is written back at once.
 */
#include "norvane-tqx/tqxPower.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "cpuidInfo/cpuidInfo.h"
#include "file/file.h"
#include "log/log.h"
#include "text/msgList.h"
#include "core/safeAlloc.h"
#include "zestro/zestroFields.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineCpuState.h"
#include "zestroOnline/zestroOnlineMockup.h"

namespace {

const int32_t kStateOff = 0;
const int32_t kStateOn = 2;

const char kAlreadyOn[] =
   MSGID(bootstrap.alreadyon) "The virtual machine is already running.";
const char kNotOn[] = MSGID(bootstrap.notOn) "The virtual machine is not running.";

struct Vm {
   int32_t powerState = kStateOff;
   bool paused = false;
   int64_t powerOnTimeStamp = -1;
   int32_t counter = 0;
   std::vector<std::string> scripts;
};

Vm gVm;

bool Is(const char *a, const char *b)
{
   return strcmp(a, b) == 0;
}

int64_t NowMicroseconds()
{
   struct timespec ts;
   clock_gettime(CLOCK_REALTIME, &ts);
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* Runs change on the configuration under the handle's lock and writes it
 * back; a failed write is the answer's message. */
template <typename Change>
void Configure(ZestroOffline *offline, MsgList **messages, Change change)
{
   if (offline == nullptr) {
      return;
   }
   ZestroOfflineLock(offline);
   change(ZestroOfflineGetConfigOps(offline));
   ZestroOfflineWrite(offline, messages);
   ZestroOfflineUnlock(offline);
}

/* A suspended VM powering on: its saved state goes first, unless the state
 * is a snapshot's (read-only): that file stays until the snapshot is
 * deleted, so that a second revert to it restores it again. */
void DiscardSavedState(ZestroOffline *offline, MsgList **messages)
{
   Configure(offline, messages, [offline](ConfigOps *ops) {
      bool snapshots = ops->GetBool(ops, false, "checkpoint.vmState.readOnly");
      char *saved = ZestroOfflineFindSuspendState(offline, ops);
      if (saved != nullptr) {
         if (!snapshots) {
            File_Unlink(saved);
         }
         Log("norvane-tqx: resumed from '%s'%s\n", saved, snapshots ? " (a snapshot's)" : "");
         free(saved);
      }
      ops->Unset(ops, "checkpoint.vmState");
      ops->Unset(ops, "checkpoint.vmState.readOnly");
   });
}

void PowerOn(ZestroOffline *offline, bool paused, MsgList **messages)
{
   if (gVm.powerState == kStateOn) {
      MsgList_AppendStr(messages, kAlreadyOn);
      return;
   }
   DiscardSavedState(offline, messages);
   if (*messages != nullptr) {
      return;
   }
   Configure(offline, messages, [](ConfigOps *ops) { ops->SetBool(ops, false, "cleanShutdown"); });
   gVm.powerState = kStateOn;
   gVm.paused = paused;
   gVm.powerOnTimeStamp = NowMicroseconds();
}

/* The virtual CPU: the host's own CPUID as the stand-in's CPU is built
 * from, and the guest's view of it without nested virtualization (no VMX,
 * no SVM, so no VT MSRs are saved). */
bool SaveCpu(Dumper *d)
{
   CpuidInfo *built = CpuidInfo_Alloc();
   if (!CpuidInfo_CollectOne(built, CpuidInfo_ReadCurrentCpu)) {
      CpuidInfo_Free(built);
      return false;
   }
   CpuidInfo *guest = CpuidInfo_Copy(built);
   if (CpuidLeafEntry *l1 = CpuidInfo_Lookup(guest, 1, 0)) {
      l1->regs[CPUID_REG_ECX] &= ~(1u << 5);
   }
   if (CpuidLeafEntry *e1 = CpuidInfo_Lookup(guest, 0x80000001, 0)) {
      e1->regs[CPUID_REG_ECX] &= ~(1u << 2);
   }
   bool ok = Dumper_BeginGroup(d, ZESTRO_CPU_STATE_GROUP) &&
             ZestroOfflineSaveCpuidRecord(d, "guestCpuid", guest) &&
             ZestroOfflineSaveCpuidRecord(d, "cpuid", built) &&
             Dumper_EndGroup(d, ZESTRO_CPU_STATE_GROUP, nullptr);
   CpuidInfo_Free(guest);
   CpuidInfo_Free(built);
   return ok;
}

/* The saved state: a checkpoint file with the little this VM has to save,
 * and its CPU, from which a host that can resume it is told. */
bool WriteCheckpoint(const std::string &path, std::string *why)
{
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   bool ok = d != nullptr && Dumper_BeginSaveDefault(d, 2, path.c_str()) &&
             Dumper_BeginGroup(d, "Bootstrap") &&
             Dumper_SaveItem(d, "powerOnTimeStamp", -1, -1, &gVm.powerOnTimeStamp,
                             sizeof gVm.powerOnTimeStamp) &&
             Dumper_SaveItem(d, "counter", -1, -1, &gVm.counter, sizeof gVm.counter) &&
             Dumper_EndGroup(d, "Bootstrap", nullptr) && SaveCpu(d) && Dumper_EndSave(d, 2);
   if (!ok) {
      *why = d != nullptr && Dumper_GetErrorMsg(d) != nullptr ? Dumper_GetErrorMsg(d)
                                                               : "the checkpoint writer failed";
   }
   if (d != nullptr) {
      Dumper_Destroy(d);
   }
   return ok;
}

void Suspend(ZestroOffline *offline, MsgList **messages)
{
   char *where = ZestroMockupSideFilePath(offline, ".tqss");
   std::string path = where;
   free(where);
   std::string why;
   if (!WriteCheckpoint(path, &why)) {
      File_Unlink(path.c_str());
      MsgList_Append(messages, MSGID(checkpoint.save.fail)
                     "Cannot save the state of the virtual machine in '%s': %s.", path.c_str(),
                     why.c_str());
      return;
   }
   Configure(offline, messages,
             [&path](ConfigOps *ops) { ops->SetString(ops, path.c_str(), "checkpoint.vmState"); });
   if (*messages != nullptr) {
      File_Unlink(path.c_str());
      return;
   }
   Log("norvane-tqx: suspended to '%s'\n", path.c_str());
   gVm.powerState = kStateOff;
}

void PowerOff(ZestroOffline *offline, MsgList **messages)
{
   Configure(offline, messages, [](ConfigOps *ops) { ops->SetBool(ops, true, "cleanShutdown"); });
   gVm.powerState = kStateOff;
}

bool RequireOn(MsgList **messages)
{
   if (gVm.powerState != kStateOn) {
      MsgList_AppendStr(messages, kNotOn);
      return false;
   }
   return true;
}

/* The configured power type of key as the VM reads it: 0 hard, 1 soft
 * (also for no or an unknown word), 2 default. */
int32_t PowerType(ConfigOps *ops, const char *key)
{
   char *word = ops->GetString(ops, "soft", key);
   int32_t type = word == nullptr ? 1 : Is(word, "hard") ? 0 : Is(word, "default") ? 2 : 1;
   free(word);
   return type;
}

char **Texts(const std::vector<std::string> &texts)
{
   if (texts.empty()) {
      return nullptr;
   }
   auto **out = static_cast<char **>(Util_SafeCalloc(texts.size(), sizeof(char *)));
   for (size_t i = 0; i < texts.size(); i++) {
      out[i] = Util_SafeStrdup(texts[i].c_str());
   }
   return out;
}

void FreeTexts(char **texts, uint64_t count)
{
   for (uint64_t i = 0; i < count; i++) {
      free(texts[i]);
   }
   free(texts);
}

}  // namespace

bool TqxPower_Method(ZestroOffline *offline, const char *device, const char *command,
                     const ZestroOnlineArg *args, ZestroCallback progress, void *data,
                     ZestroResult *result, TqxPowerOutcome *outcome)
{
   MsgList **messages = &result->msgList;
   *outcome = TqxPowerOutcome{false, false};
   if (Is(device, "Bootstrap") && Is(command, "PowerOn")) {
      PowerOn(offline, args[0].flag, messages);
      outcome->changed = *messages == nullptr;
   } else if (Is(device, "Bootstrap") && Is(command, "Kill")) {
      gVm.powerState = kStateOff;
      outcome->changed = true;
      outcome->end = true;
   } else if (Is(device, "PowerState") && Is(command, "InitiateReset")) {
      if (RequireOn(messages)) {
         gVm.paused = false;
         gVm.powerOnTimeStamp = NowMicroseconds();
         outcome->changed = true;
      }
   } else if (Is(device, "PowerState") && Is(command, "InitiatePowerOff")) {
      if (RequireOn(messages)) {
         PowerOff(offline, messages);
         outcome->changed = true;
         outcome->end = *messages == nullptr;
      }
   } else if (Is(device, "PowerState") && Is(command, "InitiateSuspend")) {
      if (RequireOn(messages)) {
         Suspend(offline, messages);
         outcome->changed = outcome->end = *messages == nullptr;
      }
   } else if (Is(device, "VMAutomation") && (Is(command, "PauseVM") || Is(command, "UnpauseVM"))) {
      if (RequireOn(messages)) {
         gVm.paused = Is(command, "PauseVM");
         outcome->changed = true;
      }
   } else if (Is(device, "ZestroSample") && Is(command, "CommandReturnsError")) {
      MsgList_AppendStr(messages, MSGID(zestroSample.commandReturnsError)
                        "The sample command failed, as it always does.");
   } else if (Is(device, "ZestroSample") && Is(command, "CommandWithProgress")) {
      for (int64_t step = 1; step <= 5 && progress != nullptr; step++) {
         ZestroResult report;
         Zestro_InitResult(&report);
         report.m_status = ZESTRO_STATUS_IN_PROGRESS;
         report.current = step;
         report.maximum = 5;
         progress(data, &report);
         Zestro_ClearResult(&report);
      }
   } else if (Is(device, "ZestroSample") && Is(command, "IncCounter")) {
      gVm.counter++;
   } else if (Is(device, "Moltra") && Is(command, "Load")) {
      gVm.scripts.emplace_back(args[0].text != nullptr ? args[0].text : "");
   } else if (Is(device, "Moltra") && Is(command, "Reset")) {
      gVm.scripts.clear();
   } else {
      return false;
   }
   if (*messages != nullptr) {
      Zestro_NormalizeError(result);
      *outcome = TqxPowerOutcome{false, false};
   }
   return true;
}

bool TqxPower_Answers(const char *device)
{
   return Is(device, "PowerState") || Is(device, "VMAutomation") || Is(device, "ZestroSample");
}

void TqxPower_FillQuery(ZestroOffline *offline, const char *device, void *record)
{
   if (Is(device, "PowerState")) {
      auto *r = static_cast<ZestroClientFieldsPowerState *>(record);
      r->powerState = gVm.powerState;
      r->powerOnTimeStamp = gVm.powerOnTimeStamp;
      if (offline != nullptr) {
         ZestroOfflineLock(offline);
         ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
         r->powerTypeForPowerOn = PowerType(ops, "powerType.powerOn");
         r->powerTypeForPowerOff = PowerType(ops, "powerType.powerOff");
         r->powerTypeForSuspend = PowerType(ops, "powerType.suspend");
         r->powerTypeForReset = PowerType(ops, "powerType.reset");
         r->cleanShutdown = ops->GetBool(ops, true, "cleanShutdown");
         r->softPowerOff = ops->GetBool(ops, false, "softPowerOff");
         ZestroOfflineUnlock(offline);
      }
   } else if (Is(device, "VMAutomation")) {
      auto *r = static_cast<ZestroClientFieldsVMAutomation *>(record);
      r->vmIsRunning = gVm.powerState == kStateOn;
      r->pauseState = gVm.paused;
      r->isHeadless = true;
      r->vmUptime = gVm.powerState == kStateOn
                       ? (NowMicroseconds() - gVm.powerOnTimeStamp) / 1000000
                       : 0;
   } else if (Is(device, "ZestroSample")) {
      static_cast<ZestroClientFieldsZestroSample *>(record)->counter = gVm.counter;
   } else if (Is(device, "Moltra")) {
      auto *r = static_cast<ZestroClientFieldsMoltra *>(record);
      free(r->version);
      r->version = Util_SafeStrdup("1.0");
      FreeTexts(r->probes, r->probesCount);
      r->probes = Texts(gVm.scripts);
      r->probesCount = gVm.scripts.size();
   }
}

bool TqxPower_IsOn(void)
{
   return gVm.powerState == kStateOn;
}

void TqxPower_Exit(void)
{
   gVm.scripts.clear();
}
