/*
 * Fuzzes the undo-point records of a configuration: the input is a VM's
 * ".tqx" (its "undopoint.*" and "undopoints.*" keys, disk modes, redo-log
 * names and the legacy version), beside a small sparse disk and a redo log
 * of it; every reader of the records is asked (state, numbered points,
 * backup and legacy state files, disk keys and redo logs, the legacy
 * modes).  Nothing is written.  No crash, overrun or unbounded allocation.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "imageFuzz.h"
#include "keySafe/keySafe.h"
#include "undopoint/undopoint.h"

namespace {

void MakeDisk(const std::string &path)
{
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.fileName = strdup(path.c_str());
   p.u.sparse.capacity = 2048;
   p.u.sparse.grainSize = 128;
   if (DISKLIB_FAILED(DiskLib_Create(&p, nullptr, nullptr))) {
      abort();
   }
   DiskLib_FreeCreateParam(&p);
}

void FreeAll(char *a, char *b, char *c, char *d)
{
   free(a);
   free(b);
   free(c);
   free(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   if (!started) {
      abort();
   }
   const std::string &dir = FuzzScratchDir("norvane-fuzz-undopointRecords");
   static bool made = [&] {
      MakeDisk(dir + "/d0.tqdk");
      MakeDisk(dir + "/d0-REDO.tqdk");
      FuzzWriteFile(dir + "/vm.tqx.sav", "config.version = \"6\"\n", 21);
      return true;
   }();
   (void)made;
   std::string cfg = dir + "/vm.tqx";
   FuzzWriteFile(cfg, data, size);

   bool handled = false, needs = false;
   Undopoint_MigrateLegacyModes(cfg.c_str(), &handled, &needs);
   UndopointInfo *info = Undopoint_InitInfo(cfg.c_str(), nullptr);
   if (info == nullptr) {
      return 0;
   }
   UndopointState state;
   memset(&state, 0, sizeof state);
   state.asked = 0x3f;
   Undopoint_GetState(info, &state);
   uint32_t *numbers = nullptr;
   uint32_t count = 0;
   if (Undopoint_ListUndopoints(info, &numbers, &count)) {
      free(numbers);
   }
   char *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
   Undopoint_GetBackupFileNames(info, &a, &b, &c, &d);
   FreeAll(a, b, c, d);
   a = b = c = d = nullptr;
   UndopointGetStateFiles(info, &a, &b, &c, &d);
   FreeAll(a, b, c, d);
   Undopoint_GetLegacyMode(info);
   Undopoint_IsProtected(info);
   Undopoint_IsCheckpointedOnline(info);
   Undopoint_HasSuspendFile(info);
   UndopointHasUndopoint(info);
   UndopointRedoLogsComplete(info);
   UndopointHasRunningState(info);
   free(Undopoint_GetWorkingDir(info));
   for (const char *device : {"scsi0:0", "ide0:0", "sata0:1", "nvme0:0"}) {
      char *full = nullptr, *redo = nullptr;
      UndopointDiskMode mode = UNDOPOINT_DISK_PERSISTENT;
      KeySafeUserRing *ring = nullptr;
      if (UndopointGetDataFileKey(info, device, &full, &redo, &mode, &ring)) {
         char *log = nullptr;
         bool exists = false;
         if (full != nullptr && UndopointGetRedoLogPath(info, full, ring, &log, &exists)) {
            free(log);
         }
      }
      if (ring != nullptr) {
         KeySafeUserRing_Destroy(ring);
      }
      free(full);
      free(redo);
   }
   UndopointInfoFree(info);
   return 0;
}
