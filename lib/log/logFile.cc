/*
 * What the log core needs of the file output.  The file output itself comes
 * later; until then no output of the file kind is ever created here, so
 * there is no path to report and no previous file to take over.  Both answers
 * say so rather than pretend.
 */
#include "log/log.h"
#include "log/logInt.h"

extern "C" {

const char *LogFile_GetPath(LogOutput *)
{
   return nullptr;
}

bool LogFileAdoptPrevious(LogOutput *, LogOutput *)
{
   return false;
}

}  // extern "C"
