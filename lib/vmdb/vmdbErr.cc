/*
 * The texts of the result codes, one table for every caller's log lines and
 * messages.
 */
#include "vmdb/vmdb.h"

namespace {

struct ErrText {
   int code;
   const char *text;
};

constexpr ErrText kTexts[] = {
   {1, "False"},
   {-1, "VMDB failure"},
   {-2, "Schema path not found"},
   {-3, "Not implemented"},
   {-5, "File or directory already exists"},
   {-6, "Invalid argument"},
   {-7, "Not enough memory"},
   {-10, "Invalid type"},
   {-11, "Type mismatch"},
   {-13, "Schema mismatch"},
   {-14, "Pipe connection has been broken"},
   {-16, "Invalid path"},
   {-20, "Stale data"},
   {-21, "Transaction is already in progress"},
   {-23, "The supplied buffer is too small"},
   {-31, "Pipe: Write failed"},
   {-32, "Pipe: Read failed"},
   {-33, "Pipe: Read error"},
   {-37, "No permission to perform this operation"},
   {-38, "Invalid subject SID"},
   {-39, "Invalid object SID"},
   {-41, "The operation has timed out"},
   {-44, "Message"},
   {-45, "Failed to connect to peer process"},
   {-46, "Failed to launch peer process"},
   {-48, "Operation canceled"},
   {-51, "Cannot find a valid peer process to connect to"},
   {-54, "A needed key was not supplied"},
   {-55, "File not found"},
   {-57, "Message has already been displayed"},
   {-58, "TQX file is corrupt"},
   {-60, "The virtual machine appears to be in use"},
   {-61, "The virtual machine path is too long."},
   {-62, "Peer launch failed due to host resource limits."},
};

}  // namespace

extern "C" const char *Vmdb_Err2String(int code)
{
   for (const ErrText &e : kTexts) {
      if (e.code == code) {
         return e.text;
      }
   }
   return "Unrecognized VMDB error code";
}
