/*
 * Declarations shared by the POSIX wrappers (posix*.cc): conversion of UTF-8
 * arguments to the current encoding and of returned text back to UTF-8.
 * C++ only; not a library interface.
 *
 * Invariant: PosixArg and PosixArgList keep errno across their own clean-up,
 * so a wrapper can return right after the system call and the caller still
 * sees the system's errno.
 */
#ifndef MISC_POSIXINT_H
#define MISC_POSIXINT_H

#include <errno.h>
#include <stdlib.h>

#include "core/panic.h"

/* A UTF-8 argument in the current encoding.  NULL stays NULL (and is ok). */
class PosixArg {
public:
   explicit PosixArg(const char *utf8);
   ~PosixArg()
   {
      int saved = errno;
      free(bytes_);
      errno = saved;
   }
   PosixArg(const PosixArg &) = delete;
   PosixArg &operator=(const PosixArg &) = delete;

   bool ok() const { return ok_; }
   char *get() const { return bytes_; }

private:
   char *bytes_ = nullptr;
   bool ok_ = true;
};

/* A NULL-terminated UTF-8 list in the current encoding.  NULL stays NULL. */
class PosixArgList {
public:
   explicit PosixArgList(char *const *utf8);
   ~PosixArgList();
   PosixArgList(const PosixArgList &) = delete;
   PosixArgList &operator=(const PosixArgList &) = delete;

   bool ok() const { return ok_; }
   char **get() const { return list_; }

private:
   char **list_ = nullptr;
   bool ok_ = true;
};

/* Text from the system as a new UTF-8 string (NULL for NULL). */
char *PosixToUtf8(const char *bytes);

/* The environment cache's value free function: its entries live until the
 * process ends, so this must never run. */
static inline void PosixEnvFree(void *value)
{
   (void)value;
   NOT_REACHED();
}

#endif
