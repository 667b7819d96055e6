/*
 * Minimal stand-ins for the VM and team side of the API, which is not
 * built yet: opening a VM or a team fails with TARN_E_NOT_SUPPORTED through
 * its job, converting an XML document path fails the same way, and the
 * end of an open completes the open job.
 */
#include "castwell/castwellHost.h"
#include "castwell/castwellVM.h"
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

/* Until the open exists: the open job, when there is one, completes. */
void CastwellVMFinishOpen(CastwellVM *vm, TarnError error)
{
   if (vm == nullptr || vm->openJob == 0) {
      return;
   }
   TarnHandle job = vm->openJob;
   vm->openJob = 0;
   TarnJob_ReportResultFromOneVM(job, 0, error);
   Tarn_ReleaseHandle(job);
}

TarnHandle TarnVM_OpenEx(TarnHandle, const char *, uint32_t, TarnHandle, int32_t, void *,
                         TarnHandle, TarnEventProc callback, void *clientData)
{
   return FailedJob(callback, clientData, "opening a VM is not built");
}

TarnError TarnVM_ConvertXMLToTQXPath(const char *, char **configPath)
{
   if (configPath != nullptr) {
      *configPath = nullptr;
   }
   return TARN_LOG_ERROR(TARN_E_NOT_SUPPORTED, "converting a VM document is not built");
}

TarnHandle TarnTeam_Open(TarnHandle, const char *, uint32_t, TarnEventProc callback,
                         void *clientData)
{
   return FailedJob(callback, clientData, "opening a team is not built");
}

} // extern "C"
