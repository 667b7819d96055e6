/*
 * What the snapshot command files of the host services share: the tree
 * helpers of their commands, the end of a command that is not the VM's
 * pending snapshot command, the progress adapter handed to the snapshot
 * library, and the Tarn API table when the API is in the process.
 */
#ifndef VMHOSTSVCS_VMHSSNAPSHOTINT_H
#define VMHOSTSVCS_VMHSSNAPSHOTINT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "snapshot/snapshot.h"
#include "text/msgList.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"

namespace vmhssnap {

/* The tree-database result "file not found". */
constexpr int kFileNotFound = -55;
/* The prefixes of the commands whose powered-off halves are separate
 * commands. */
inline constexpr char kConsolidatePrefix[] =
   MSGID(snapshot.error.consolidate) "Unable to clean up deleted files: ";
inline constexpr char kShrinkPrefix[] =
   MSGID(snapshot.error.shrinkDiskTree) "Unable to reclaim unused disk space: ";
inline constexpr char kEstimatePrefix[] =
   MSGID(snapshot.error.estimateShrink) "Unable to estimate reclaimable disk space: ";

/* The Tarn errors these commands tell apart. */
constexpr uint64_t kTarnFail = 1;
constexpr uint64_t kTarnSnapshotNotFound = 13003;

std::string Slash(std::string path);
/* A path the database hands back (relative to the root) made absolute,
 * ending in "/". */
std::string Absolute(const char *path);
int32_t ReadInt(VmdbCtx *ctx, const std::string &path, int32_t fallback);
bool ReadBoolOr(VmdbCtx *ctx, const std::string &path, bool fallback);
/* The absolute paths of the elements of array ("<path>/#"). */
std::vector<std::string> Elements(VmdbCtx *ctx, const std::string &array);
/* A new element of the array at the absolute path array ("<path>/#" or
 * "<path>/##"): its absolute path ending in "/", or "" with *ret. */
std::string NewElement(VmdbCtx *ctx, const std::string &array, int *ret);

/* Ends a command directly: done, or the error with its text (the
 * result's own when none). */
void EndFileCmd(VmdbCtx *ctx, const char *opPath, int ret, const char *text);
void EndFileCmdSnapshot(VmdbCtx *ctx, const char *opPath, SnapshotError se, int vmdbResult,
                        const char *prefix);

/* The data of FileCmdProgressFn: a context and the op path its
 * VMHSSnapshotProgress reports at. */
struct FileCmdProgress {
   VmdbCtx *ctx;
   std::string op;
};
bool FileCmdProgressFn(void *data, uint64_t done, uint64_t total);

/* The entry name of a host sub-command of the command at opPath:
 * "##<client>_u<counter>" when the command's entry is client numbered
 * ("#<client>_<n>" or "#<client>_u<n>", hexadecimal), else "" (a new
 * "##" element). */
std::string VMHSSnapshotNewSubCmdPath(const std::string &opPath);

/* The Tarn API table, or NULL when no API is in the process. */
const VMHSTarnOps *TarnOps();

}  // namespace vmhssnap

#endif
