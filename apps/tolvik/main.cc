/*
 * tolvik's entry: sets up the foundation libraries and the product
 * identity, builds the command table and hands the command line to the
 * guarded run (entry.h), whose status it returns: 0, or 255 after a
 * reported failure.
 */
#include <memory>

#include "misc/vthreadBase.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "tolvik/entry.h"
#include "unicode/unicode.h"

int main(int argc, char **argv)
{
   Unicode_Init(argc, &argv, nullptr);
   CommandLine line(argc, argv);

   /*
    * The preference store, and the file log with its settings ("log.config",
    * "log.suffix", "log.keepOld") and the pruning of old log files, start
    * here once the preference library and the log's file output exist; until
    * then log lines stay in the log's in-memory ring.
    */
   VThreadBase_SetName(line.programName.c_str());
   ProductState_Set(ProductState_GetProduct(), line.programName.c_str(), "0.1",
                    ProductState_GetBuildNumber(), 0, ProductState_GetBundleIdentifier());

   Poll_InitDefault();
   std::unique_ptr<CommandParser> parser = BuildCommandTable();
   int status = RunCommandLine(line, *parser);

   Poll_Exit();
   parser.reset();
   Unicode_Shutdown(argc, argv, nullptr);
   return status;
}
