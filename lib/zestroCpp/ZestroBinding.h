/*
 * The binding of the Zestro libraries' handle-level entry points for the
 * front end: handles in holders, library texts as strings, and the
 * asynchronous entry points tied to an operation (Prepare with the library
 * function's name where it has one, NewCallbackData, then the call with
 * ZestroOpCallback; the caller waits with WaitForOp).
 *
 * A failure inside a completion is raised by the caller's wait, except for
 * Init, which raises it as soon as the library call returns, so that its
 * out holder is filled only by an initialisation that did not fail.
 */
#ifndef ZESTROCPP_ZESTROBINDING_H
#define ZESTROCPP_ZESTROBINDING_H

#include <set>
#include <string>
#include <vector>

#include "zestroCpp/ZestroCnx.h"
#include "zestroCpp/ZestroOp.h"

namespace ZestroCpp {

/* The only creator of the offline handle: a new handle loaded from path.
 * With mockup the password, ring and cache are never passed. */
void Init(OfflineHolder &out, const Ptr &op, const std::string &path, bool lockFile,
          bool mockup, const char *password, KeySafeUserRing *userRing, const char *keyCache);

bool CreateVM(const std::string &path, const std::string &hostBridge, const Ptr &op,
              int32_t configVersion, int32_t hwVersion, const std::string &guestKey,
              bool mockup);
/* Deletes the VM with every disk; the handle is left empty and read-only
 * once it succeeds. */
bool DeleteVM(const OfflineHolder &offline, const Ptr &op);
/* Deletes the VM with the disks the list selects (device names as the
 * configuration writes them); an empty list keeps every disk.  The outcome
 * arrives through op only. */
void DeleteVM(const OfflineHolder &offline, const Ptr &op, const std::vector<std::string> &disks);
bool ReloadTqx(const OfflineHolder &offline, const Ptr &op);
bool WriteTqx(const OfflineHolder &offline, const Ptr &op);
/* No Prepare line for the batch calls. */
bool BeginBatch(const OfflineHolder &offline, const Ptr &op);
bool EndBatch(const OfflineHolder &offline, const Ptr &op, int32_t mode);

/* out holds a new read-only handle of snapshot uid's configuration, or
 * nothing when the library refuses. */
void SelectSnapshot(OfflineHolder &out, const OfflineHolder &offline, int32_t uid);
/* The configuration path; empty when the handle has none. */
std::string GetTqxPath(const OfflineHolder &offline);
bool IsOptionEnabled(const OfflineHolder &offline, const std::string &option);
void CacheExtDiskPaths(const OfflineHolder &offline, const std::set<std::string> &paths,
                       bool kind);
bool IsTqxAlive(const std::string &path);
bool IsLocked(const OfflineHolder &offline);
/* A new copy of the configuration with its keys, owned by the caller. */
Dictionary *CopyDict(const OfflineHolder &offline);
/* A mockup online handle over the offline handle: it simulates a running
 * VM from the configuration (no VM process). */
OnlineHolder MakeMockupOnline(const OfflineHolder &offline);
/* The online handle's offline handle, with its own reference. */
OfflineHolder OfflineOfOnline(const OnlineHolder &online);

} // namespace ZestroCpp

#endif
