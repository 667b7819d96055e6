/*
 * The stand-in's simulated VM (see tqxPower.h).  The power state lives in
 * this process; what a VM process writes into its configuration (the clean
 * shutdown, the saved state's name) goes through the process's offline
 * handle, under its lock, and is written back at once.
 */
#include "norvane-tqx/tqxPower.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "cpuidInfo/cpuidInfo.h"
#include "crypto/crypto.h"
#include "dictionary/dictionary.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "norvane-tqx/tqxAutomationSnapshot.h"
#include "objlib/objlib.h"
#include "snapshot/snapshot.h"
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
   /* Also read by a snapshot take on the long methods' worker. */
   std::atomic<int64_t> powerOnTimeStamp{-1};
   /* The clock both roads read the uptime from: the time of the last tick
    * (or of the power-on), so that the tree and a QUERY agree. */
   int64_t tickedAt = 0;
   std::atomic<int32_t> counter{0};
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
   gVm.tickedAt = gVm.powerOnTimeStamp;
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

/* The bytes of one of the VM's files, through its data-file keys when it
 * is encrypted; FALSE when it cannot be read (missing is *absent). */
bool ReadVmFile(const std::string &path, KeySafeUserRing *ring, std::string *bytes,
                bool *absent)
{
   *absent = false;
   ObjLibObjParams p = {};
   p.path = path.c_str();
   p.openFlags = FILEIO_ACCESS_READ;
   p.openAction = FILEIO_ACTION_OPEN_EXISTING;
   p.keyRing = ring;
   p.objClass = 2;
   ObjLibHandle h = 0;
   if (ObjLib_Open(&p, &h) != OBJLIB_SUCCESS) {
      *absent = !File_Exists(path.c_str());
      return false;
   }
   uint64_t size = 0;
   bool ok = ObjLib_GetSize(h, &size) == OBJLIB_SUCCESS;
   if (ok) {
      bytes->assign(size, '\0');
      ok = size == 0 || ObjLib_ReadSync(h, &(*bytes)[0], size, 0) == OBJLIB_SUCCESS;
   }
   ObjLib_Close(&h);
   return ok;
}

/* One block item, followed by padding zero bytes (room for a longer text
 * to replace it in place). */
bool SaveBlock(Dumper *d, const char *name, const std::string &data, uint64_t padding)
{
   if (!Dumper_BeginWriteBlock(d, name, -1, -1, data.size() + padding, 0)) {
      return false;
   }
   bool ok = data.empty() || Dumper_WriteBlock(d, data.data(), data.size()) == data.size();
   if (ok && padding > 0) {
      std::string zeros(padding, '\0');
      ok = Dumper_WriteBlock(d, zeros.data(), padding) == padding;
   }
   return Dumper_EndWriteBlock(d) && ok;
}

/* What the "Snapshot" group keeps of the VM: its configuration as this
 * process holds it, and the files it names beside it.  Read from the
 * process's own open configuration: the VM process holds the file's lock,
 * so nothing may open the file a second time. */
struct VmFiles {
   std::string cfg;
   bool hasNvram = false;
   std::string nvram;
   bool hasExt = false;
   std::string ext;
   KeySafeUserRing *ring = nullptr;

   ~VmFiles()
   {
      if (!cfg.empty()) {
         explicit_bzero(&cfg[0], cfg.size());
      }
      KeySafeUserRing_Destroy(ring);
   }
};

std::string Beside(const std::string &cfgPath, const char *name)
{
   if (name[0] == '/') {
      return name;
   }
   size_t slash = cfgPath.rfind('/');
   return (slash == std::string::npos ? std::string(".") : cfgPath.substr(0, slash)) + "/" +
          name;
}

bool CollectVmFiles(ZestroOffline *offline, VmFiles *files, std::string *why)
{
   char *where = offline != nullptr ? ZestroOffline_GetTqxPath(offline) : nullptr;
   if (where == nullptr) {
      *why = "the configuration has no path";
      return false;
   }
   std::string cfgPath = where;
   free(where);
   MsgList *messages = nullptr;
   ZestroOfflineLock(offline);
   bool ok = ZestroOfflineGetDataFileRing(offline, &messages, &files->ring);
   Dictionary *dict = ok ? ZestroOffline_CopyDict(offline) : nullptr;
   ZestroOfflineUnlock(offline);
   if (!ok) {
      char *text = MsgList_ToString(messages);
      *why = text != nullptr ? text : "the configuration's keys are not at hand";
      free(text);
      MsgList_Free(messages);
      return false;
   }
   char *text = nullptr;
   size_t length = 0;
   ok = dict != nullptr && Dictionary_WriteToBuffer(dict, false, &text, &length);
   if (!ok) {
      *why = "the configuration could not be written out";
   } else {
      files->cfg = text;
      Crypto_FreeSecretString(text);
      char *nvram = Dictionary_GetString(dict, "nvram", "nvram");
      char *ext = Dictionary_GetString(dict, nullptr, "extendedConfigFile");
      bool absent = false;
      /* An NVRAM the VM has not written yet is no item; an unreadable one
       * is kept out, as the snapshot library keeps it out. */
      files->hasNvram = nvram != nullptr &&
                        ReadVmFile(Beside(cfgPath, nvram), files->ring, &files->nvram, &absent);
      if (ext != nullptr) {
         files->hasExt = ReadVmFile(Beside(cfgPath, ext), nullptr, &files->ext, &absent);
         if (!files->hasExt && !absent) {
            ok = false;
            *why = "the extended configuration '" + std::string(ext) + "' cannot be read";
         }
      }
      free(nvram);
      free(ext);
   }
   if (dict != nullptr) {
      Dictionary_Free(dict);
   }
   return ok;
}

/* The data-set store of a state file the snapshot library wrote, copied
 * block to block in bounded pieces; TRUE when it has none. */
bool CopyDataSets(Dumper *from, Dumper *to)
{
   uint64_t length = UINT64_MAX;
   if (from == nullptr || !Dumper_BeginReadBlock(from, "dataSetsFile", -1, -1, &length)) {
      return true;
   }
   bool ok = Dumper_BeginWriteBlock(to, "dataSetsFile", -1, -1, length, 0);
   std::vector<uint8_t> chunk(1 << 16);
   for (uint64_t left = length; ok && left > 0;) {
      uint64_t n = left < chunk.size() ? left : chunk.size();
      ok = Dumper_ReadBlock(from, chunk.data(), n) == n && Dumper_WriteBlock(to, chunk.data(), n) == n;
      left -= n;
   }
   ok = Dumper_EndWriteBlock(to) && ok;
   return Dumper_EndReadBlock(from) && ok;
}

bool SaveSnapshotGroup(Dumper *d, const VmFiles &files, Dumper *dataSetsFrom)
{
   const uint64_t kPadding = 8192;
   Dumper_SetNoCompress(d, true);
   bool ok = Dumper_BeginGroup(d, "Snapshot") && SaveBlock(d, "cfgFile", files.cfg, kPadding) &&
             (!files.hasNvram || SaveBlock(d, "nvramFile", files.nvram, 0)) &&
             (!files.hasExt || SaveBlock(d, "extendedConfigFile", files.ext, kPadding));
   Dumper_SetNoCompress(d, false);
   return ok && CopyDataSets(dataSetsFrom, d) && Dumper_EndGroup(d, "Snapshot", nullptr);
}

/* A text block of a state file, without the zeros that pad it; FALSE when
 * the file has none of that name (or it is beyond any VM file's size). */
bool ReadTextBlock(Dumper *d, const char *name, bool text, std::string *out)
{
   const uint64_t kLimit = 64u << 20;
   uint64_t length = UINT64_MAX;
   if (!Dumper_BeginReadBlock(d, name, -1, -1, &length)) {
      return false;
   }
   bool ok = length <= kLimit;
   if (ok) {
      out->assign(length, '\0');
      ok = length == 0 || Dumper_ReadBlock(d, &(*out)[0], length) == length;
   }
   ok = Dumper_EndReadBlock(d) && ok;
   if (ok && text) {
      out->resize(strnlen(out->data(), out->size()));
   }
   return ok;
}

/* The saved state: a checkpoint file with the little this VM has to save,
 * the VM's files (so that a snapshot taken while suspended, which takes
 * this file over as its state file, reverts), and its CPU, from which a
 * host that can resume it is told.  An encrypted VM's state is sealed
 * with its data-file keys, as its other files are. */
bool WriteState(const std::string &path, const VmFiles &files, Dumper *dataSetsFrom,
                std::string *why)
{
   int64_t powerOnTimeStamp = gVm.powerOnTimeStamp;
   int32_t counter = gVm.counter;
   Dumper *d = Dumper_Create(nullptr, files.ring, 8192);
   bool ok = d != nullptr && Dumper_BeginSaveDefault(d, 3, path.c_str()) &&
             Dumper_BeginGroup(d, "Bootstrap") &&
             Dumper_SaveItem(d, "powerOnTimeStamp", -1, -1, &powerOnTimeStamp,
                             sizeof powerOnTimeStamp) &&
             Dumper_SaveItem(d, "counter", -1, -1, &counter, sizeof counter) &&
             Dumper_EndGroup(d, "Bootstrap", nullptr) &&
             SaveSnapshotGroup(d, files, dataSetsFrom) && SaveCpu(d) && Dumper_EndSave(d, 3);
   if (!ok) {
      *why = d != nullptr && Dumper_GetErrorMsg(d) != nullptr ? Dumper_GetErrorMsg(d)
                                                               : "the checkpoint writer failed";
   }
   if (d != nullptr) {
      Dumper_Destroy(d);
   }
   return ok;
}

bool WriteCheckpoint(ZestroOffline *offline, const std::string &path, std::string *why)
{
   VmFiles files;
   return CollectVmFiles(offline, &files, why) && WriteState(path, files, nullptr, why);
}

/* The state file of the newest snapshot, as a whole path. */
bool NewestStateFile(ZestroOffline *offline, std::string *path, std::string *why)
{
   char *cfg = ZestroOffline_GetTqxPath(offline);
   if (cfg == nullptr) {
      *why = "the configuration has no path";
      return false;
   }
   std::string cfgPath = cfg;
   free(cfg);
   SnapshotTreeInfo *tree = nullptr;
   SnapshotError se =
      Snapshot_GetTree(cfgPath.c_str(), ZestroOffline_GetKeyLocatorState(offline), nullptr, &tree);
   if (se.code != SNAPSHOT_SUCCESS || tree == nullptr) {
      *why = Snapshot_Err2String(se);
      Snapshot_FreeTree(tree);
      return false;
   }
   const SnapshotTreeEntry *newest = nullptr;
   for (int32_t i = 0; i < tree->count; i++) {
      const SnapshotTreeEntry &e = tree->entries[i];
      if (e.type < 3 && e.fileName != nullptr && (newest == nullptr || e.uid > newest->uid)) {
         newest = &e;
      }
   }
   if (newest == nullptr) {
      *why = "the snapshot has no state file";
      Snapshot_FreeTree(tree);
      return false;
   }
   std::string name = newest->fileName;
   Snapshot_FreeTree(tree);
   if (File_IsFullPath(name.c_str())) {
      *path = name;
      return true;
   }
   ZestroOfflineLock(offline);
   char *work = ZestroOfflineGetWorkingDir(ZestroOfflineGetConfigOps(offline));
   ZestroOfflineUnlock(offline);
   std::string folder = cfgPath.substr(0, cfgPath.rfind('/') + 1);
   char *full = Snapshot_MakeFullPath(work, folder.c_str(), name.c_str());
   free(work);
   if (full == nullptr) {
      *why = "the snapshot's state file has no path";
      return false;
   }
   *path = full;
   free(full);
   return true;
}

/* Makes a written file and its name in its folder durable. */
bool Sync(const std::string &path)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
   bool ok = fd >= 0 && fsync(fd) == 0;
   if (fd >= 0) {
      close(fd);
   }
   return ok;
}

bool SyncFolder(const std::string &path)
{
   std::string folder = path.substr(0, path.rfind('/') + 1);
   int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   bool ok = fd >= 0 && fsync(fd) == 0;
   if (fd >= 0) {
      close(fd);
   }
   return ok;
}

/* The state file the snapshot library wrote as of a powered-off VM, written
 * again as a suspend writes one: its files, and with them the VM's CPU. */
bool RewriteTakenState(ZestroOffline *offline, const std::string &path, std::string *why)
{
   VmFiles files;
   MsgList *messages = nullptr;
   ZestroOfflineLock(offline);
   bool ok = ZestroOfflineGetDataFileRing(offline, &messages, &files.ring);
   ZestroOfflineUnlock(offline);
   if (!ok) {
      char *text = MsgList_ToString(messages);
      *why = text != nullptr ? text : "the configuration's keys are not at hand";
      free(text);
      MsgList_Free(messages);
      return false;
   }
   Dumper *from = Dumper_Create(nullptr, files.ring, 8192);
   if (from == nullptr || !Dumper_IsSuccess(Dumper_BeginRestore(from, path.c_str(), false))) {
      if (from != nullptr) {
         Dumper_Destroy(from);
      }
      *why = "the snapshot's state file '" + path + "' cannot be read";
      return false;
   }
   /* Written beside it, then renamed over it; whatever stood at the name
    * (a link planted there) goes first, never followed. */
   std::string next = path + ".new";
   unlink(next.c_str());
   ok = Dumper_RestoreGroup(from, "Snapshot") && ReadTextBlock(from, "cfgFile", true, &files.cfg);
   if (ok) {
      files.hasNvram = ReadTextBlock(from, "nvramFile", false, &files.nvram);
      files.hasExt = ReadTextBlock(from, "extendedConfigFile", true, &files.ext);
      ok = WriteState(next, files, from, why);
      Dumper_EndRestoreGroup(from, "Snapshot");
   } else {
      *why = "the snapshot's state file '" + path + "' holds no configuration";
   }
   Dumper_EndRestore(from, false);
   Dumper_Destroy(from);
   if (ok && (!Sync(next) || rename(next.c_str(), path.c_str()) != 0 || !SyncFolder(path))) {
      *why = "the snapshot's state file '" + path + "' cannot be replaced: " + strerror(errno);
      ok = false;
   }
   if (!ok) {
      unlink(next.c_str());
   }
   return ok;
}

void Suspend(ZestroOffline *offline, MsgList **messages)
{
   char *where = ZestroMockupSideFilePath(offline, ".tqss");
   std::string path = where;
   free(where);
   std::string why;
   if (!WriteCheckpoint(offline, path, &why)) {
      File_Unlink(path.c_str());
      MsgList_Append(messages, MSGID(checkpoint.save.fail)
                     "Cannot save the state of the virtual machine in '%s': %s.", path.c_str(),
                     why.c_str());
      return;
   }
   /* Named relative to the VM's folder: a folder moved while the VM is
    * suspended keeps its saved state. */
   Configure(offline, messages, [offline, &path](ConfigOps *ops) {
      char *name = ZestroOfflineStateFileName(offline, path.c_str());
      ops->SetString(ops, name, "checkpoint.vmState");
      free(name);
   });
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
         gVm.tickedAt = gVm.powerOnTimeStamp;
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

bool TqxPower_ChangesItselfOnly(const char *device, const char *command)
{
   /* gVm.counter shows in ZestroSample's record alone, gVm.scripts in
    * Moltra's (TqxPower_FillQuery); the other sample commands change
    * nothing. */
   return (Is(device, "ZestroSample") &&
           (Is(command, "IncCounter") || Is(command, "CommandWithProgress") ||
            Is(command, "CommandReturnsError"))) ||
          (Is(device, "Moltra") && (Is(command, "Load") || Is(command, "Reset")));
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
      TqxAutomationSnapshot_FillFacet(r);
      r->vmUptime = gVm.powerState == kStateOn && gVm.tickedAt > gVm.powerOnTimeStamp
                       ? (gVm.tickedAt - gVm.powerOnTimeStamp) / 1000000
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

void TqxPower_Tick(void)
{
   gVm.tickedAt = NowMicroseconds();
}

bool TqxPower_SaveTakenState(ZestroOffline *offline, MsgList **messages)
{
   std::string path, why;
   if (offline == nullptr || !NewestStateFile(offline, &path, &why) ||
       !RewriteTakenState(offline, path, &why)) {
      MsgList_Append(messages, MSGID(snapshot.zestro.take.error)
                     "An error occurred while taking a snapshot: %s.", why.c_str());
      return false;
   }
   Log("norvane-tqx: the running state saved in '%s'\n", path.c_str());
   return true;
}

bool TqxPower_IsOn(void)
{
   return gVm.powerState == kStateOn;
}

void TqxPower_Exit(void)
{
   gVm.scripts.clear();
}
