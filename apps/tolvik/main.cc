/*
 * tolvik's entry: sets up the foundation libraries, the preference store,
 * the product identity and the file log, builds the command table and hands
 * the command line to the guarded run (entry.h), whose status it returns:
 * 0, or 255 after a reported failure (also when the log cannot start).
 *
 * The log file goes where the log's settings say: by default a per-user
 * private directory under the temporary directory ($TMPDIR, else /tmp),
 * keeping the files of the last 30 runs.
 */
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/heap.h"
#include "disklib/diskLib.h"
#include "log/log.h"
#include "logFile/logFile.h"
#include "thread/vthreadBase.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "productState/productState.h"
#include "string/str.h"
#include "tolvik/entry.h"
#include "unicode/unicode.h"
#include "unicode/unicodeBase.h"
#include "dictionary/dictionary.h"

namespace {

constexpr char kLogName[] = "tolvik";

/* The log settings of the run; NULL when the dictionary cannot be made. */
Dictionary *LogSettings()
{
   Dictionary *settings = Dictionary_Create();
   if (settings == nullptr) {
      return nullptr;
   }
   char config[64];
   Str_Snprintf(config, sizeof config, "%s.log.fileName", kLogName);
   Dictionary_SetString(settings, config, "%s", "log.config");
   Dictionary_SetString(settings, kLogName, "%s", "log.suffix");
   Dictionary_SetInt(settings, 30, "%s", "log.keepOld");
   return settings;
}

/*
 * A large configuration fills megabytes of heap (the file read, the
 * query's entries and their list), and faulting them in one small page at
 * a time took a sixth of such a run: from there on the heap is asked for in
 * huge pages, grown once by kHeapReserve (kept mapped: the trim threshold
 * is above it) with its next block at a huge-page boundary.  A small
 * configuration keeps small pages: one huge page would cost it more than
 * the few pages it touches.
 */
void HeapForConfiguration(const std::string &path)
{
   constexpr off_t kLargeConfiguration = 256 << 10;
   constexpr size_t kHeapReserve = 8 << 20;
   struct stat st;
   if (stat(path.c_str(), &st) != 0 || st.st_size < kLargeConfiguration) {
      return;
   }
   Heap_ReserveHugePages(kHeapReserve, false, true);
}

} // namespace

int main(int argc, char **argv)
{
   /* Past a file-size limit a write must fail with its error, and the
    * write-back leave the old file, rather than the process die silently. */
   signal(SIGXFSZ, SIG_IGN);
   /* Guest copies pass half-megabyte packets through several buffers each:
    * keep freed memory mapped rather than handing it back and faulting it
    * in again for the next packet. */
   mallopt(M_MMAP_THRESHOLD, 32 << 20);
   mallopt(M_TRIM_THRESHOLD, 64 << 20);
   char **given = argv;
   Unicode_Init(argc, &argv, nullptr);
   CommandLine line(argc, argv);
   for (int i = 1; i < argc; i++) {
      line.mangled |= !Unicode_IsBufferValid(given[i], -1, STRING_ENCODING_DEFAULT);
   }
   Preference_Init();
   /* Disks named "<plug-in>://..." are served by the installed plug-ins. */
   DiskLib_SetPluginLoadAtStart(true);
   VThreadBase_SetName(line.programName.c_str());
   ProductState_Set(ProductState_GetProduct(), line.programName.c_str(), "0.1",
                    ProductState_GetBuildNumber(), 0, ProductState_GetBundleIdentifier());

   Dictionary *logSettings = LogSettings();
   if (logSettings != nullptr) {
      Log_SetProductInfo(ProductState_GetName(), ProductState_GetVersion(),
                         ProductState_GetBuildNumberString(),
                         ProductState_GetCompilationOption());
      LogOutput *logOutput = Log_InitWithFile(kLogName, logSettings, Log_CfgInterface(), true);
      if (logOutput == nullptr) {
         Warning("Unable to initialize logging!\n");
         /* No log is attached yet to show that warning: without this line the
          * user would get exit status 255 and not a word. */
         fprintf(stderr, "%s: Unable to initialize logging!\n", line.programName.c_str());
         Dictionary_Free(logSettings);
         Unicode_Shutdown(argc, argv, nullptr);
         return TolvikFailure;
      }
      /* The start above already deleted the old files beyond those kept: a
       * second pass here would list and probe the directory again to find
       * nothing more to delete. */
   }

   Preference_Log();
   Poll_InitDefault();
   std::unique_ptr<CommandParser> parser = BuildCommandTable();
   parser->SetConfigPathHook(HeapForConfiguration);
   int status = RunCommandLine(line, *parser);

   Poll_Exit();
   parser.reset();
   Dictionary_Free(logSettings);
   Unicode_Shutdown(argc, argv, nullptr);
   return status;
}
