/*
 * Paths and disk walks shared by the two halves of the upgrade library.
 */
#ifndef UPGRADEVM_UPGRADEVMINT_H
#define UPGRADEVM_UPGRADEVMINT_H

#include <string>

#include "dictionary/dictionary.h"

namespace upgradevm {

/* "workingDir", else "redoLogDir" (each when it names a directory), else
 * "."; joined to the configuration's directory when relative. */
std::string WorkingDir(const char *configPath, Dictionary *dict);
/* A disk's file: "<dev>.fileName", joined to the working directory. */
std::string DiskFile(const std::string &workDir, Dictionary *dict, const char *dev);

}  // namespace upgradevm

#endif
