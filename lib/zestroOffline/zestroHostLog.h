/*
 * The host log of an operation that replaces files of a VM: the thin layer
 * that prepares one for a configuration, records items and replacements
 * with an immediate flush, and runs the clean-up with a deletion callback
 * that knows files, directories and disks.
 *
 * Lifecycle: prepare before the first file is made; add items as files are
 * made; clean up exactly once with the operation's outcome, which frees the
 * host log.  Every failure is a FALSE result and a warning; none adds a
 * message to a caller's list.  The clean-up never deletes outside the
 * configuration file's directory.
 */
#ifndef ZESTRO_ZESTROHOSTLOG_H
#define ZESTRO_ZESTROHOSTLOG_H

#include <stdbool.h>

#include "config/configOps.h"
#include "hostlog/hostlog.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A new host log for the configuration at cfgPath.  With useConfigured the
 * file named by "migrate.hostlog" (relative names next to the configuration
 * file); without it the host log lives in memory only.
 */
bool Zestro_HostLogPrepare(ConfigOps *ops, const char *cfgPath, bool useConfigured,
                           Hostlog **hostLog);
/* success: the item is deleted when the operation succeeds.  With flush the
 * host log is written out at once. */
bool Zestro_HostLogAdd(Hostlog *hostLog, const char *cfgPath, const char *path,
                       HostlogItemType type, bool success, bool flush);
/* oldPath goes when the operation succeeds, newPath when it fails; one flush. */
bool Zestro_HostLogAddRename(Hostlog *hostLog, const char *cfgPath, const char *oldPath,
                             const char *newPath, HostlogItemType type);
/* Nothing without a host log; otherwise cleans up, frees it and clears *hostLog. */
void Zestro_HostLogCleanup(const char *cfgPath, bool success, Hostlog **hostLog);

#ifdef __cplusplus
}
#endif

#endif
