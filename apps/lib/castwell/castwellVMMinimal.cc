/*
 * Minimal stand-ins for the team side of the API, which is not built yet:
 * opening a team fails with TARN_E_NOT_SUPPORTED through its job.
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
