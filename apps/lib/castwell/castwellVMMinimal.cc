/*
 * Minimal stand-ins for the team side of the API and the VM's file lists,
 * which are not built yet: opening a team fails with TARN_E_NOT_SUPPORTED
 * through its job.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "castwell/castwellHost.h"
#include "castwell/castwellVM.h"
#include "castwell/castwellVMOpen.h"
#include "user/dictionary.h"
#include "user/msg.h"
#include "castwell/tarnProperties.h"
#include "castwellMsg/tarnTables.h"

namespace {

TarnHandle FailedJob(TarnEventProc callback, void *clientData, const char *what)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      return 0;
   }
   TarnJob_ReportHandleResultFromOneVM(job, 0, TARN_LOG_ERROR(TARN_E_NOT_SUPPORTED, "%s", what),
                                       TARN_PROPERTY_JOB_RESULT_HANDLE, 0);
   return job;
}

} // namespace

extern "C" {

TarnHandle TarnTeam_Open(TarnHandle, const char *, uint32_t, TarnEventProc callback,
                         void *clientData)
{
   return FailedJob(callback, clientData, "opening a team is not built");
}

} // extern "C"

/*
 * Until the VM's file lists are built: kind 2 lists the files of the
 * configuration's present disk devices (a file name ending in ".tqdk"),
 * relative names taken below the configuration's directory.  Other kinds
 * are not supported.
 */
extern "C" TarnError TarnVM_GetFileNames(TarnHandle vmHandle, int32_t kind, int32_t,
                                         char ***files, int32_t *count)
{
   *files = nullptr;
   *count = 0;
   CastwellVM *vm = CastwellVMOfHandle(vmHandle);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (kind != 2) {
      return TARN_LOG_ERROR(TARN_E_NOT_SUPPORTED, "file list kind %d is not built", (int)kind);
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr || !Dictionary_LoadNoMsgs(dict, vm->path)) {
      Msg_Reset(false);
      Dictionary_Free(dict);
      return TARN_E_CANNOT_READ_VM_CONFIG;
   }
   std::string dir = vm->path;
   dir.resize(dir.rfind('/') + 1);
   static const struct {
      const char *bus;
      int buses;
      int units;
   } kBuses[] = {{"ide", 2, 2}, {"scsi", 4, 16}, {"sata", 4, 30}, {"nvme", 4, 15}};
   std::vector<std::string> found;
   for (const auto &b : kBuses) {
      for (int bus = 0; bus < b.buses; bus++) {
         for (int unit = 0; unit < b.units; unit++) {
            if (!Dictionary_GetBool(dict, false, "%s%d:%d.present", b.bus, bus, unit)) {
               continue;
            }
            char *name = Dictionary_GetString(dict, nullptr, "%s%d:%d.fileName", b.bus, bus, unit);
            std::string file = name != nullptr ? name : "";
            free(name);
            if (file.size() < 5 || strcasecmp(file.c_str() + file.size() - 5, ".tqdk") != 0) {
               continue;
            }
            found.push_back(file[0] == '/' ? file : dir + file);
         }
      }
   }
   Dictionary_Free(dict);
   if (!found.empty()) {
      *files = static_cast<char **>(calloc(found.size(), sizeof(char *)));
      for (size_t i = 0; i < found.size(); i++) {
         (*files)[i] = strdup(found[i].c_str());
      }
   }
   *count = (int32_t)found.size();
   return TARN_OK;
}
