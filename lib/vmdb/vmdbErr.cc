/*
 * The texts of the result codes (vmdbErrors.def), one table for every
 * caller's log lines and messages.
 */
#include "vmdb/vmdb.h"

extern "C" const char *Vmdb_Err2String(int code)
{
   switch (code) {
#define VMDB_ERROR(code, text) \
   case code:                  \
      return text;
#include "vmdb/vmdbErrors.def"
   default:
      return "Unrecognized VMDB error code";
   }
}
