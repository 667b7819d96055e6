/*
 * The required positional rows of the device modules, one maker per value
 * type: the default only fixes the row's type, since a required
 * positional is never left out.
 */
#ifndef TOLVIK_MODULES_MODULEARGUMENTS_H
#define TOLVIK_MODULES_MODULEARGUMENTS_H

#include <string>

#include "tolvik/argument.h"

inline Argument TextPositional(const char *name, const char *help = "")
{
   return MakePositional(name, help, ArgumentKind::Required, std::string(), ArgumentPositional);
}

inline Argument IntPositional(const char *name, const char *help = "")
{
   return MakePositional(name, help, ArgumentKind::Required, (int32_t)0, ArgumentPositional);
}

inline Argument BoolPositional(const char *name, const char *help = "")
{
   return MakePositional(name, help, ArgumentKind::Required, false, ArgumentPositional);
}

/* A copy of the vocabulary is the row's default. */
inline Argument EnumPositional(const char *name, const NRVManage::Enum &vocabulary,
                               const char *help = "")
{
   return MakePositional(name, help, ArgumentKind::Required, vocabulary, ArgumentPositional);
}

#endif
