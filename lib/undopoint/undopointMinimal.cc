/*
 * The process-wide mode of the undo-point library; set once at start-up by
 * the first offline handle.  Nothing in this build reads it yet.
 */
#include "undopoint/undopoint.h"

namespace {

bool gConfigMode = false;

}  // namespace

extern "C" void Undopoint_SetMode(bool mode)
{
   gConfigMode = mode;
}
