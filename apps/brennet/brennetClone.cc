/*
 * brennet's "clone": the destination, the clone type and the optional
 * "-snapshot"/"-cloneName" options read from the command line, then one
 * TarnVM_Clone of the opened VM.
 */
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "brennet/brennet.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/snapshot/tarnClone.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"

namespace {

TarnError Fail(BrennetContext *c, TarnError err, const char *format, const char *argument)
{
   if (argument != nullptr) {
      BrennetSetErrorText(c, format, argument);
   } else {
      BrennetSetErrorText(c, format, "full", "linked");
   }
   return err;
}

}  // namespace

extern "C" TarnError BrennetClone(BrennetContext *c)
{
   if (c->objectType != TARN_HANDLETYPE_VM) {
      return c->objectType == TARN_HANDLETYPE_VMTEAM ? (TarnError)TARN_E_NOT_SUPPORTED
                                                     : (TarnError)TARN_E_FAIL;
   }
   static const struct option kOptions[] = {
      {"cloneName", required_argument, nullptr, 'n'},
      {"snapshot", required_argument, nullptr, 's'},
      {nullptr, 0, nullptr, 0},
   };
   std::string cloneName;
   std::string snapshotName;
   bool haveName = false;
   bool haveSnapshot = false;
   optind = 0;   /* a full restart of the parser */
   opterr = 0;
   int ch;
   while ((ch = getopt_long_only(c->argc, c->argv, "", kOptions, nullptr)) != -1) {
      if (ch == 'n') {
         cloneName = optarg;
         haveName = true;
      } else if (ch == 's') {
         snapshotName = optarg;
         haveSnapshot = true;
      } else {
         const char *word = optind > 0 && optind <= c->argc ? c->argv[optind - 1] : "";
         return Fail(c, TARN_E_INVALID_ARG,
                     "@&!*@*@(msg.brennet.err.invalidArg)Invalid argument: %s", word);
      }
   }
   /* The words left: command, VM path, destination, type, [snapshot]. */
   std::vector<std::string> words;
   for (int i = optind; i < c->argc; i++) {
      words.emplace_back(c->argv[i]);
   }
   if (words.size() < 3) {
      return Fail(c, TARN_E_INVALID_ARG,
                  "@&!*@*@(msg.brennet.err.missingDestinationPathname)Missing destination "
                  "pathname.",
                  "");
   }
   if (words.size() < 4) {
      return Fail(c, TARN_E_INVALID_ARG,
                  "@&!*@*@(msg.brennet.err.missingCloneType)Missing clone type: \"%s\" or "
                  "\"%s\".",
                  nullptr);
   }
   const std::string &destination = words[2];
   int32_t cloneType;
   if (words[3] == "full") {
      cloneType = TARN_CLONETYPE_FULL;
   } else if (words[3] == "linked") {
      cloneType = TARN_CLONETYPE_LINKED;
   } else {
      return Fail(c, TARN_E_INVALID_ARG,
                  "@&!*@*@(msg.brennet.err.invalidCloneType)Invalid clone type: must be "
                  "\"%s\" or \"%s\"",
                  nullptr);
   }
   if (!haveSnapshot && words.size() > 4) {
      snapshotName = words[4];
      haveSnapshot = true;
   }
   TarnHandle snapshot = 0;
   if (haveSnapshot) {
      TarnError err = TarnVM_GetNamedSnapshot(c->object, snapshotName.c_str(), &snapshot);
      if (err != TARN_OK) {
         return Fail(c, err,
                     "@&!*@*@(msg.brennet.err.invalidCloneSnapshot)Invalid snapshot name '%s'\n",
                     snapshotName.c_str());
      }
   }
   TarnHandle list = 0;
   if (haveName) {
      TarnError err = Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &list);
      if (err == TARN_OK) {
         err = TarnPropertyList_AppendProperties(list, TARN_PROPERTY_VM_NAME, cloneName.c_str(),
                                                 0);
      }
      if (err != TARN_OK) {
         Tarn_ReleaseHandle(list);
         if (snapshot != 0) {
            Tarn_ReleaseHandle(snapshot);
         }
         return Fail(c, err,
                     "@&!*@*@(msg.brennet.err.invalidCloneName)Invalid clone name '%s'\n",
                     cloneName.c_str());
      }
   }
   TarnHandle job = TarnVM_Clone(c->object, snapshot, cloneType, destination.c_str(), 0, list,
                                 nullptr, nullptr);
   TarnError err = TARN_E_FAIL;
   if (job != 0) {
      TarnHandle clone = 0;
      err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &clone, 0);
      char *cause = nullptr;
      if (err != TARN_OK &&
          TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO) > 0 &&
          TarnJob_GetNthProperties(job, 0, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO, &cause,
                                   0) == TARN_OK &&
          cause != nullptr) {
         /* The error line says what failed; this one names the file and why. */
         fprintf(stderr, "%s\n", cause);
      }
      free(cause);
      Tarn_ReleaseHandle(job);
      if (clone != 0) {
         Tarn_ReleaseHandle(clone);
      }
   }
   if (list != 0) {
      Tarn_ReleaseHandle(list);
   }
   if (snapshot != 0) {
      Tarn_ReleaseHandle(snapshot);
   }
   return err;
}
