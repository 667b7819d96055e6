/*
 * The NAS plug-in layer.  Plug-ins are loaded once, on first use; which
 * plug-in serves which server is remembered in a small table (least
 * recently used evicted, unclaimed servers expiring) so that each
 * primitive asks one plug-in for one session.  Every primitive's outcome
 * is counted per plug-in and reported once an hour.
 *
 * Lock order: "nasPluginLock" (loading, statistics) or the table lock
 * "NasPluginMappingLockH", then the registry's own lock for use counts.
 * Plug-in calls are made holding none of them, except that session starts
 * of the plug-in named "EMCNasPlugin" are serialised.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/nas/diskLibPluginInt.h"
#include "disklib/nas/nasPlugin.h"
#include "file/file.h"
#include "lock/userlock.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"

// Offloads clone, space reservation and extended statistics to NAS plug-ins. An entry point turns
// a path into a Mount, calls Load, then lets StartSession pick a plug-in through the key that
// KeyOf derives from the mount. The resulting Session carries a use count on the registry entry,
// so a successful StartSession has to be matched by EndSession. Load must come before any table
// work, because it is what creates the table's lock. All state is global to the process and lasts
// until DiskLibNasPluginCleanup, after which the next request loads again.
#define NASLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-PLUGIN :" fmt "\n", ##__VA_ARGS__)
#define PEXILLOG(level, fmt, ...) Log_Level(DISKLIB_ROUTE(level), fmt "\n", ##__VA_ARGS__)

namespace {

// Both "nasPluginLock" and the table lock have this rank. The code takes one or the other and
// never holds both at once; new code should keep it that way.
constexpr MXUserLockRank kNasLockRank = 0xf0005007u;
// Ranked above the other two because it is held across a plug-in's StartSession call.
constexpr MXUserLockRank kSessionLockRank = 0xff000000u;
constexpr uint32_t kMaxEntries = 32;
constexpr uint64_t kExpirySeconds = 1200;
constexpr uint64_t kReportSeconds = 3600;
constexpr int kDebug = 8;
const char kDefaultPluginPath[] = "|invalid|";

// What is known of a server's extended statistics. Only EXT_UNSUPPORTED makes
// DiskLibNasPluginGetExtStats answer without asking; after EXT_FAILED the next call tries the
// plug-in again.
enum ExtStatsState { EXT_UNKNOWN = 0, EXT_SUPPORTED = 1, EXT_UNSUPPORTED = 2, EXT_FAILED = 3 };
enum TableState { TABLE_NONE = 0, TABLE_READY = 1, TABLE_CLOSING = 2 };
// Indexes into Stats::counters.
enum Counter {
   RESV_OK, RESV_FAIL, STATX_OK, STATX_FAIL, LAZY_OK, CLONE_OK, DRYRUN_OK, LAZY_FAIL,
   CLONE_FAIL, DRYRUN_FAIL, COUNTERS = 12
};

// What is remembered for one server key. A null plugin is a real answer, namely that no plug-in
// accepted a session for this key. Stale entries stay in the table until Lookup meets them, or
// until they are evicted or cleaned up.
struct Entry {
   std::string key;
   const TarnDiskLibPlugin *plugin;
   void *registryEntry;
   bool stale;
   int extStats;
};

// The map and the list hold the same Entry pointers and the table owns them, so an entry must
// enter and leave both together; Remove does this for single entries.
struct Table {
   std::unordered_map<std::string, Entry *> byKey;
   std::list<Entry *> lru;   /* most recent first */
   // Sessions started since the table was set up, shown in the hourly report.
   uint32_t usage = 0;
   uint64_t lastExpiry = 0;
   int state = TABLE_NONE;
   MXUserExclLock *lock = nullptr;
};

// Matched to a session's plug-in by pointer, not by name.
struct Stats {
   const TarnDiskLibPlugin *plugin;
   uint32_t counters[COUNTERS];
};

// A null plugin means no session is open. Otherwise the session owns one use count on
// registryEntry, which EndSession gives back.
struct Session {
   void *registryEntry = nullptr;
   const TarnDiskLibPlugin *plugin = nullptr;
   void *handle = nullptr;
};

struct Mount {
   std::string fsType;
   uint32_t version = 0;
   std::string server;
   std::string remoteMount;
   std::string localMount;
   // The view borrows the strings' buffers, so the Mount must outlive it and stay unchanged while
   // a plug-in may read it.
   TarnDiskLibNasMountInfo View() const
   {
      return {fsType.c_str(), (int32_t)version, server.c_str(), remoteMount.c_str(),
              localMount.c_str()};
   }
};

MXUserExclLock *gNasLock = nullptr;
MXUserExclLock *gSessionLock = nullptr;
Table gTable;
std::vector<Stats> gStats;
uint64_t gLastReport = 0;
bool gLoaded = false;
DiskLibNasMountInfoFunc gMountInfo = nullptr;
uint64_t (*gClock)(void) = nullptr;
// Read only when Load really loads, so a change has no effect while gLoaded is true.
std::string gPluginPath = kDefaultPluginPath;

MXUserExclLock *NasLock()
{
   // Created on first use, so this lock needs no init call, unlike the table lock, which exists
   // only after Load.
   return MXUser_CreateSingletonExclLock(&gNasLock, "nasPluginLock", kNasLockRank);
}

MXUserExclLock *SessionLock()
{
   return MXUser_CreateSingletonExclLock(&gSessionLock, "nasPluginStartSessionLock",
                                         kSessionLockRank);
}

// Holds the lock for the enclosing scope, so early returns release it too. The blocks that look
// redundant in this file end such a scope before a plug-in call or before the lock is destroyed.
struct Holding {
   explicit Holding(MXUserExclLock *l) : lock(l) { MXUser_AcquireExclLock(lock); }
   ~Holding() { MXUser_ReleaseExclLock(lock); }
   MXUserExclLock *lock;
};

uint64_t Now()
{
   // A test clock has to count in seconds as well, since the expiry and report intervals are
   // compared in seconds.
   if (gClock != nullptr) {
      return gClock();
   }
   struct timespec ts;
   if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
      NASLOG(DISKLIB_LOG_ERROR, "Cannot get time: %s.", strerror(errno));
      return 0;
   }
   return (uint64_t)ts.tv_sec;
}

const char *Text(DiskLibError err)
{
   return DiskLib_Err2String(err);
}

const char *TarnText(TarnDiskLibError r)
{
   return DiskLib_Err2String(DiskLibPluginConvertResult(r));
}

bool Take(char *s, std::string *out)
{
   // Takes ownership of a heap string and frees it. On NULL the target keeps its old value, which
   // for a new Mount is the empty string.
   if (s == nullptr) {
      return false;
   }
   *out = s;
   free(s);
   return true;
}

bool GetMount(const char *path, Mount *m)
{
   char *fsType = nullptr, *server = nullptr, *remote = nullptr, *local = nullptr;
   uint32_t version = 0;
   // The two sources signal success differently: the test hook returns true, File_GetMountInfo
   // returns 0.
   bool ok = gMountInfo != nullptr
                ? gMountInfo(path, &fsType, &version, &server, &remote, &local)
                : File_GetMountInfo(path, &fsType, &version, &server, &remote, &local) == 0;
   // The strings are taken even when the query failed, so whatever was allocated is freed. Only
   // the file system type is mandatory; a missing server name stays empty and KeyOf copes with
   // that.
   bool have = Take(fsType, &m->fsType);
   Take(server, &m->server);
   Take(remote, &m->remoteMount);
   Take(local, &m->localMount);
   m->version = version;
   return ok && have;
}

std::string RealPath(const char *path)
{
   // Failure is reported as an empty string, which callers must check if they need a real path.
   char *real = Posix_RealPath(path);
   std::string out = real != nullptr ? real : "";
   free(real);
   return out;
}

/* The destination does not exist yet: its directory's real path and its name. */
std::string RealDestination(const char *path)
{
   char *dir = nullptr, *base = nullptr;
   File_GetPathName(path, &dir, &base);
   // A bare file name has no directory part and is resolved against the current directory. For
   // example, "copy.vmdk" with current directory /vol/a gives "/vol/a/copy.vmdk". If the directory
   // cannot be resolved, the result is empty.
   std::string d = dir != nullptr && dir[0] != '\0' ? RealPath(dir) : RealPath(".");
   std::string out = d.empty() ? "" : d + "/" + (base != nullptr ? base : "");
   free(dir);
   free(base);
   return out;
}

void LogMount(const char *path, const Mount &m, const std::string &real)
{
   NASLOG(kDebug,
          "Mount info for %s fsType=%s ver=%d remoteIP=%s remoteMountPoint=%s "
          "localMountPoint=%s realPath=%s",
          path, m.fsType.c_str(), (int)m.version, m.server.c_str(), m.remoteMount.c_str(),
          m.localMount.c_str(), real.c_str());
}

/* Table work; the caller holds the table lock. */
void TableInit()
{
   // Runs from Load under "nasPluginLock", since the table lock is only created here. The state
   // becomes TABLE_READY last, after the lock exists, because ExpiryPass uses that state to decide
   // whether it may take the lock.
   if (gTable.state != TABLE_NONE) {
      return;
   }
   gTable.byKey.reserve(32);
   gTable.lock = MXUser_CreateExclLock("NasPluginMappingLockH", kNasLockRank);
   gTable.lastExpiry = Now();
   gTable.state = TABLE_READY;
   NASLOG(DISKLIB_LOG_INFO, "NAS mapping init'd: count[%u], usage[%u].",
          (unsigned)gTable.byKey.size(), gTable.usage);
}

void Remove(Entry *e)
{
   // The entry is deleted last because its own key is needed for the map erase. Pointers to it
   // from Lookup are invalid afterwards.
   gTable.byKey.erase(e->key);
   gTable.lru.remove(e);
   delete e;
}

Entry *Lookup(const std::string &key, bool moveToFront)
{
   // Returns an entry that is valid only while the table lock stays held. A stale entry is removed
   // here and reported as missing, which makes the caller ask the plug-ins again.
   auto it = gTable.byKey.find(key);
   if (it == gTable.byKey.end()) {
      return nullptr;
   }
   Entry *e = it->second;
   if (e->stale) {
      NASLOG(DISKLIB_LOG_INFO, "Removing stale entry for: %s.", key.c_str());
      Remove(e);
      return nullptr;
   }
   if (moveToFront) {
      gTable.lru.remove(e);
      gTable.lru.push_front(e);
   }
   NASLOG(kDebug, "Mapping entry found for: %s.", key.c_str());
   return e;
}

void ExpiryPass()
{
   // Takes the table lock itself, so it must be called without it. Entries are only marked here;
   // Lookup removes them when their key is next asked for.
   if (gTable.state != TABLE_READY) {
      return;
   }
   Holding held(gTable.lock);
   uint64_t now = Now();
   // At most one pass per 1200 seconds: with the last pass at 1000, a call at 2199 returns and one
   // at 2200 runs.
   if (now - gTable.lastExpiry < kExpirySeconds) {
      return;
   }
   gTable.lastExpiry = now;
   // The age of the single entry is not looked at, so an unclaimed server added just before a pass
   // is marked at once. Entries with a plug-in are never marked; they go by eviction, by a failed
   // session start or by cleanup.
   for (Entry *e : gTable.lru) {
      if (e->plugin == nullptr && !e->stale) {
         NASLOG(DISKLIB_LOG_INFO, "Marking mapping entry STALE for: %s.", e->key.c_str());
         e->stale = true;
      }
   }
}

bool CountNas(void *data, const TarnDiskLibPlugin *plugin, void *)
{
   // Collects the plug-ins rather than just counting them, and returns true so that the walk goes
   // on to the end.
   static_cast<std::vector<const TarnDiskLibPlugin *> *>(data)->push_back(plugin);
   return true;
}

DiskLibError Load()
{
   // The lock is held for the whole load, so concurrent first users wait and then find gLoaded
   // set.
   Holding held(NasLock());
   if (gLoaded) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DiskLib_PluginLoadFromPath(gPluginPath.c_str());
   // gLoaded stays false on this path, so the next request tries the load again. A directory path
   // reports success even when none of its files could be loaded; the plug-in list may then be
   // empty and still count as loaded.
   if (DISKLIB_FAILED(err)) {
      NASLOG(DISKLIB_LOG_ERROR, "Cannot load NAS plugin(s) from '%s': %s (%d).",
             gPluginPath.c_str(), Text(err), (int)err);
      return err;
   }
   std::vector<const TarnDiskLibPlugin *> plugins;
   DiskLibPluginIterate(TARNDISKLIB_PLUGIN_TYPE_NAS, CountNas, &plugins);
   NASLOG(DISKLIB_LOG_INFO, "NAS plugin count: %d.", (int)plugins.size());
   // One zeroed record per plug-in registered now. A plug-in registered later gets no record until
   // cleanup and a new load.
   gStats.clear();
   for (const TarnDiskLibPlugin *p : plugins) {
      Stats s = {};
      s.plugin = p;
      gStats.push_back(s);
   }
   // The first report is due an hour after loading, not with the first primitive.
   gLastReport = Now();
   if (gTable.state == TABLE_NONE) {
      TableInit();
   }
   gLoaded = true;
   return DISKLIBERR_SUCCESS;
}

std::string KeyOf(const Mount &m)
{
   // The server name, cut to 39 characters, identifies the table entry. A mount without a server
   // name falls back to its version, such as "DUNFSv3" for version 3, so all such mounts of one
   // version share an entry.
   if (!m.server.empty()) {
      return m.server.substr(0, 39);
   }
   char key[40];
   snprintf(key, sizeof key, "DUNFSv%d", (int)m.version);
   NASLOG(kDebug, "NAS plugin start session using dunfs IP: %s.", key);
   return key;
}

TarnDiskLibError CallStart(const TarnDiskLibPlugin *p, const TarnDiskLibNasMountInfo *mount,
                           void **handle)
{
   // The session lock covers only the start itself; it is released before the primitive runs.
   if (strcmp(p->name, "EMCNasPlugin") == 0) {
      Holding held(SessionLock());
      return p->ops.nas.StartSession(mount, 0, handle);
   }
   return p->ops.nas.StartSession(mount, 0, handle);
}

// In and out data for TryOne. The result starts as TARNDISKLIB_E_NOT_SUPPORTED and changes only on
// success, so the errors of single plug-ins are logged but not returned.
struct TryAll {
   const TarnDiskLibNasMountInfo *mount;
   const std::string *key;
   Session *session;
   TarnDiskLibError result;
};

bool TryOne(void *data, const TarnDiskLibPlugin *plugin, void *entry)
{
   TryAll *t = static_cast<TryAll *>(data);
   void *handle = nullptr;
   TarnDiskLibError r = CallStart(plugin, t->mount, &handle);
   if (r != TARNDISKLIB_E_SUCCESS) {
      NASLOG(DISKLIB_LOG_INFO, "Session init failed for NAS plugin '%s' for '%s': %s.",
             plugin->name, t->key->c_str(), TarnText(r));
      // True continues the walk, so one plug-in's refusal leaves the choice to the next.
      return true;
   }
   // The walk holds the plug-in only during this visit. The session needs a count of its own,
   // taken before the walk moves on.
   DiskLibPluginHold(entry);
   t->session->registryEntry = entry;
   t->session->plugin = plugin;
   t->session->handle = handle;
   t->result = TARNDISKLIB_E_SUCCESS;
   return false;
}

void Remember(const std::string &key, const Session &s)
{
   const char *name = s.plugin != nullptr ? s.plugin->name : nullptr;
   Holding held(gTable.lock);
   auto it = gTable.byKey.find(key);
   // An existing entry wins, for instance when another thread added the same server while the
   // plug-ins were being asked. A different plug-in is only logged, not stored.
   if (it != gTable.byKey.end()) {
      if (it->second->plugin != s.plugin) {
         NASLOG(DISKLIB_LOG_WARNING, "Wrong NAS plugin for IP: %s.", key.c_str());
      }
      return;
   }
   // Evicting before the insert keeps the table at 32 entries or fewer: with 32 present the least
   // recently used one goes and the new one takes its place.
   if (gTable.byKey.size() >= kMaxEntries) {
      NASLOG(DISKLIB_LOG_INFO, "Removing LRU entry from mapping[%u].",
             (unsigned)gTable.byKey.size());
      Remove(gTable.lru.back());
   }
   NASLOG(kDebug, "Adding %s to mapping[%u].", key.c_str(), (unsigned)gTable.byKey.size());
   // A session without a plug-in is stored too. That negative entry spares later calls a round
   // through all plug-ins until it expires.
   Entry *e = new Entry{key, s.plugin, s.registryEntry, false, EXT_UNKNOWN};
   gTable.byKey[key] = e;
   gTable.lru.push_front(e);
   if (name != nullptr) {
      NASLOG(DISKLIB_LOG_INFO, "Mapping[%u] added (%s <==> %s)", (unsigned)gTable.byKey.size(),
             key.c_str(), name);
   } else {
      NASLOG(DISKLIB_LOG_INFO, "Mapping[%u] added (%s : NULL)", (unsigned)gTable.byKey.size(),
             key.c_str());
   }
}

/* A session with the plug-in serving the mount's server. */
TarnDiskLibError StartSession(const Mount &m, Session *s)
{
   // Runs before the lookup so that an outdated "no plug-in" answer is already marked stale when
   // Lookup sees it.
   ExpiryPass();
   std::string key = KeyOf(m);
   TarnDiskLibNasMountInfo view = m.View();
   const TarnDiskLibPlugin *known = nullptr;
   void *knownEntry = nullptr;
   {
      Holding held(gTable.lock);
      Entry *e = Lookup(key, true);
      if (e != nullptr && e->plugin == nullptr) {
         NASLOG(kDebug, "Match found for [%s : NULL].", key.c_str());
         // A remembered refusal ends the request without a plug-in call.
         return TARNDISKLIB_E_NOT_SUPPORTED;
      }
      if (e != nullptr) {
         NASLOG(kDebug, "Mapping found for [%s : %s] ", key.c_str(), e->plugin->name);
         known = e->plugin;
         knownEntry = e->registryEntry;
         // The count is taken under the table lock, because the lock is released before the
         // plug-in is called and the entry may be removed meanwhile. It passes to the session on
         // success and is dropped on failure.
         DiskLibPluginHold(knownEntry);
      }
   }
   if (known != nullptr) {
      void *handle = nullptr;
      TarnDiskLibError r = CallStart(known, &view, &handle);
      if (r == TARNDISKLIB_E_SUCCESS) {
         Holding held(gTable.lock);
         gTable.usage++;
         s->registryEntry = knownEntry;
         s->plugin = known;
         s->handle = handle;
         return r;
      }
      NASLOG(DISKLIB_LOG_INFO, "Session init failed, deleting: %s.", key.c_str());
      DiskLibPluginDrop(knownEntry);
      Holding held(gTable.lock);
      // The key is looked up afresh because the lock was free during the plug-in call and the
      // earlier Entry may be gone. The mapping has to go before the retry below, or Remember would
      // keep the failed one.
      auto it = gTable.byKey.find(key);
      if (it == gTable.byKey.end()) {
         NASLOG(DISKLIB_LOG_INFO, "No mapping entry found for: %s.", key.c_str());
      } else {
         Remove(it->second);
      }
   }
   TryAll t = {&view, &key, s, TARNDISKLIB_E_NOT_SUPPORTED};
   DiskLibPluginIterate(TARNDISKLIB_PLUGIN_TYPE_NAS, TryOne, &t);
   // Called for both outcomes; after a failed walk the session's plugin is still null, which
   // records the server as unclaimed.
   Remember(key, *s);
   if (t.result == TARNDISKLIB_E_SUCCESS) {
      Holding held(gTable.lock);
      gTable.usage++;
   }
   return t.result;
}

void EndSession(Session *s)
{
   // Harmless on a session that was never started or has already been ended.
   if (s->plugin == nullptr) {
      return;
   }
   TarnDiskLibError r = s->plugin->ops.nas.EndSession(s->handle);
   if (r != TARNDISKLIB_E_SUCCESS) {
      NASLOG(DISKLIB_LOG_WARNING,
             "Plugin %s: Cannot end session 0x%x with error: %s. Returning anyway. ",
             s->plugin->name, (unsigned)(uintptr_t)s->handle, TarnText(r));
   }
   // The count is dropped even if the plug-in could not end the session, so an error there does
   // not keep the plug-in in use.
   DiskLibPluginDrop(s->registryEntry);
   s->plugin = nullptr;
}

void Count(const TarnDiskLibPlugin *plugin, uint32_t primitive, uint32_t cloneFlags,
           TarnDiskLibError result)
{
   Holding held(NasLock());
   NASLOG(kDebug, "Logging stats for plugin [%s] : prim = %x cflag = %d res = %d", plugin->name,
          primitive, (int)cloneFlags, (int)result);
   // Expects the caller's DISKLIB_NAS_CLONE_ flags, not the translated ones sent to the plug-in.
   if (gStats.empty()) {
      NASLOG(DISKLIB_LOG_INFO, "No NAS plugin installed....");
      return;
   }
   bool ok = result == TARNDISKLIB_E_SUCCESS;
   for (Stats &s : gStats) {
      if (s.plugin != plugin) {
         continue;
      }
      switch (primitive) {
      case TARNDISKLIB_NAS_PRIM_RESERVE_SPACE:
         s.counters[ok ? RESV_OK : RESV_FAIL]++;
         break;
      case TARNDISKLIB_NAS_PRIM_EXT_STATS:
         s.counters[ok ? STATX_OK : STATX_FAIL]++;
         break;
      case TARNDISKLIB_NAS_PRIM_CLONE:
         if (cloneFlags & DISKLIB_NAS_CLONE_LAZY) {
            s.counters[ok ? LAZY_OK : LAZY_FAIL]++;
         } else {
            s.counters[ok ? CLONE_OK : CLONE_FAIL]++;
         }
         // Dry run is counted in addition to the kind of clone: a successful lazy dry run raises
         // both LAZY_OK and DRYRUN_OK.
         if (cloneFlags & DISKLIB_NAS_CLONE_DRYRUN) {
            s.counters[ok ? DRYRUN_OK : DRYRUN_FAIL]++;
         }
         break;
      default:
         break;
      }
   }
   uint64_t now = Now();
   // The report rides on a primitive, so an idle process logs none. The counters are not reset
   // afterwards; each report shows totals since loading.
   if (now - gLastReport < kReportSeconds) {
      return;
   }
   gLastReport = now;
   for (const Stats &s : gStats) {
      const uint32_t *c = s.counters;
      PEXILLOG(DISKLIB_LOG_INFO,
               "NAS plugin stats: %s: SUCCESS: RESV[%u] CLONE[%u] LAZY[%u] DRYRUN[%u] STATX[%u]",
               s.plugin->name, c[RESV_OK], c[CLONE_OK], c[LAZY_OK], c[DRYRUN_OK], c[STATX_OK]);
      PEXILLOG(DISKLIB_LOG_INFO,
               "NAS plugin stats: %s: FAILURE: RESV[%u] CLONE[%u] LAZY[%u] DRYRUN[%u] STATX[%u]",
               s.plugin->name, c[RESV_FAIL], c[CLONE_FAIL], c[LAZY_FAIL], c[DRYRUN_FAIL],
               c[STATX_FAIL]);
   }
   PEXILLOG(DISKLIB_LOG_INFO, "NAS plugin mapping used %u times", gTable.usage);
}

size_t NasPluginCount()
{
   Holding held(NasLock());
   return gStats.size();
}

struct ProgressPart {
   DiskLibProgressRecord *record;
   uint64_t sectors;
};

// Turns the plug-in's percentage into bytes, rounded down to whole sectors: 33 percent of 2048
// sectors is 675 sectors, or 345600 bytes. Returns false once the record is marked cancelled;
// without a record it returns true.
bool Progress(void *data, uint32_t percent)
{
   ProgressPart *p = static_cast<ProgressPart *>(data);
   if (p->record == nullptr) {
      return true;
   }
   DiskLibProgressRecordUpdate(p->record, (uint64_t)percent * p->sectors / 100 * 512);
   return !p->record->cancelled;
}

void SetExtState(const std::string &key, int state)
{
   // The table was unlocked while the plug-in worked, so the entry may have been evicted; then the
   // state is simply not recorded.
   Holding held(gTable.lock);
   auto it = gTable.byKey.find(key);
   if (it != gTable.byKey.end()) {
      it->second->extStats = state;
   }
}

/* "PEXIL-NAS [...] : <OP> - Claim [...] failed" when several plug-ins could have. */
void LogClaimFailure(const char *op, const Mount &m, const std::string &path,
                     TarnDiskLibError r)
{
   if (NasPluginCount() > 1 && r != TARNDISKLIB_E_NOT_SUPPORTED) {
      PEXILLOG(DISKLIB_LOG_ERROR, "PEXIL-NAS [%s] : %s - Claim [%s] failed: %s.",
               m.server.c_str(), op, path.c_str(), TarnText(r));
   }
}

}  // namespace

extern "C" {

DiskLibError DiskLibNasPluginClone(const char *sourcePath, const char *destinationPath,
                                   uint32_t cloneFlags, DiskLibProgressRecord *progress)
{
   static const char fn[] = "DiskLibNasPluginClone";
   // Reserved flag bits are a caller error and stop the program instead of returning an error.
   VERIFY((cloneFlags & DISKLIB_NAS_CLONE_RESERVED) == 0);
   std::string src = RealPath(sourcePath);
   std::string dst = RealDestination(destinationPath);
   Mount sm, dm;
   bool haveSrc = !src.empty() && GetMount(src.c_str(), &sm);
   bool haveDst = !dst.empty() && GetMount(dst.c_str(), &dm);
   if (haveSrc) {
      LogMount(sourcePath, sm, src);
   }
   if (haveDst) {
      LogMount(destinationPath, dm, dst);
   }
   // Both mounts must be known before any plug-in is loaded or asked.
   if (!haveSrc || !haveDst) {
      NASLOG(DISKLIB_LOG_INFO, "%s:%d: Cannot get mount info for '%s'%s or '%s'%s.", fn,
             __LINE__, sourcePath, haveSrc ? "" : " (none)", destinationPath,
             haveDst ? "" : " (none)");
      return DISKLIBERR_NOTSUPPORTED;
   }
   DiskLibError err = Load();
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   bool differ = sm.localMount != dm.localMount;
   // Translates the caller's flags for the plug-in. Bits 0x4 and 0x8 move up to 0x8 and 0x10, lazy
   // becomes 0x3, and 0x4 says that source and destination are on different mounts. A lazy clone
   // with bit 0x4 set, across mounts, gives 0x8 + 0x3 + 0x4 = 0xf.
   uint32_t flags = ((cloneFlags * 2) & 0x18u) | ((cloneFlags & DISKLIB_NAS_CLONE_LAZY) ? 3u : 0u) |
                    (differ ? 4u : 0u);
   Session s;
   // The source's server alone decides which plug-in gets the clone.
   TarnDiskLibError r = StartSession(sm, &s);
   if (r != TARNDISKLIB_E_SUCCESS) {
      NASLOG(DISKLIB_LOG_INFO, "%s:%d: Cannot find NAS plugin for: %s.", fn, __LINE__,
             src.c_str());
      LogClaimFailure("CLONE", sm, src, r);
      return DiskLibPluginConvertResult(r);
   }
   NASLOG(DISKLIB_LOG_INFO, "%s:%d: Found NAS plugin for '%s': %s.", fn, __LINE__, src.c_str(),
          s.plugin->name);
   TarnDiskLibNasMountInfo dview = dm.View();
   TarnDiskLibError stored = TARNDISKLIB_E_SUCCESS;
   ProgressPart part = {progress, progress != nullptr ? progress->max : 0};
   TarnDiskLibNasRequest request = {};
   request.primitive = TARNDISKLIB_NAS_PRIM_CLONE;
   request.u.clone.flags = flags;
   request.u.clone.sourcePath = src.c_str();
   request.u.clone.destinationPath = dst.c_str();
   // Points into dm, which must stay alive until ExecPrimitive returns; it is null when both files
   // share a mount.
   request.u.clone.destinationMount = differ ? &dview : nullptr;
   request.progress = Progress;
   request.progressData = &part;
   request.progressScale = 100;
   request.result = &stored;
   r = s.plugin->ops.nas.ExecPrimitive(s.handle, &request);
   if (r != TARNDISKLIB_E_SUCCESS) {
      NASLOG(DISKLIB_LOG_ERROR, "Cloning operation failed: %s.", TarnText(r));
      PEXILLOG(DISKLIB_LOG_ERROR, "PEXIL-NAS [%s : %s] : CLONE [%s] failed.", s.plugin->name,
               sm.server.c_str(), src.c_str());
   } else {
      PEXILLOG(DISKLIB_LOG_INFO, "PEXIL-NAS [%s : %s] : CLONE [%s] succeeded.", s.plugin->name,
               sm.server.c_str(), src.c_str());
   }
   Count(s.plugin, TARNDISKLIB_NAS_PRIM_CLONE, cloneFlags, r);
   // Logging and counting come first, since EndSession clears s.plugin and gives up the hold on
   // it.
   EndSession(&s);
   return DiskLibPluginConvertResult(r);
}

DiskLibError DiskLibNasPluginReserveSpace(const char *path, uint64_t size,
                                          DiskLibProgressRecord *progress)
{
   static const char fn[] = "DiskLibNasPluginReserveSpace";
   Mount m;
   if (path == nullptr || !GetMount(path, &m)) {
      /* Without mount information the file is taken to be local. */
      NASLOG(DISKLIB_LOG_INFO, "%s:%d: Cannot get mount info for: %s.", fn, __LINE__,
             path != nullptr ? path : "");
      return DISKLIBERR_SUCCESS;
   }
   // Matches by prefix, so "NFS41" passes as well as "NFS". For other file systems success means
   // only that there was nothing for a plug-in to do, not that space was reserved.
   if (m.fsType.compare(0, 3, "NFS") != 0) {
      NASLOG(kDebug, "File '%s' is not on NFS.", path);
      return DISKLIBERR_SUCCESS;
   }
   std::string real = RealPath(path);
   DiskLibError err = Load();
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   Session s;
   TarnDiskLibError r = StartSession(m, &s);
   if (r != TARNDISKLIB_E_SUCCESS) {
      LogClaimFailure("RESERVE SPACE", m, real, r);
      return DiskLibPluginConvertResult(r);
   }
   TarnDiskLibError stored = TARNDISKLIB_E_SUCCESS;
   ProgressPart part = {progress, size / 512};
   TarnDiskLibNasRequest request = {};
   request.primitive = TARNDISKLIB_NAS_PRIM_RESERVE_SPACE;
   request.u.reserveSpace.path = real.c_str();
   request.u.reserveSpace.size = size;
   request.progress = Progress;
   request.progressData = &part;
   request.progressScale = 100;
   request.sizeBytes = size;
   request.result = &stored;
   r = s.plugin->ops.nas.ExecPrimitive(s.handle, &request);
   if (r != TARNDISKLIB_E_SUCCESS) {
      PEXILLOG(DISKLIB_LOG_ERROR, "PEXIL-NAS [%s : %s] : RESERVE SPACE [%s] failed: %s.",
               s.plugin->name, m.server.c_str(), real.c_str(), TarnText(r));
   } else {
      PEXILLOG(DISKLIB_LOG_INFO, "PEXIL-NAS [%s : %s] : RESERVE SPACE [%s] succeeded.",
               s.plugin->name, m.server.c_str(), real.c_str());
   }
   Count(s.plugin, TARNDISKLIB_NAS_PRIM_RESERVE_SPACE, 0, r);
   EndSession(&s);
   return DiskLibPluginConvertResult(r);
}

DiskLibError DiskLibNasPluginGetExtStats(const char *path, DiskLibNasExtStats *out)
{
   static const char fn[] = "DiskLibNasPluginGetExtStats";
   if (path == nullptr || out == nullptr) {
      return DISKLIBERR_INVAL;
   }
   std::string real = RealPath(path);
   NASLOG(kDebug, "NAS plugin STATX File %s realPath=%s.", path, real.c_str());
   Mount m;
   if (!GetMount(path, &m)) {
      NASLOG(DISKLIB_LOG_INFO, "%s:%d: Cannot get mount info for: '%s' %s.", fn, __LINE__, path,
             real.c_str());
      return DISKLIBERR_NOTSUPPORTED;
   }
   DiskLibError err = Load();
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Needed here too, because the check below reads the table directly instead of going through
   // Lookup.
   ExpiryPass();
   std::string key = KeyOf(m);
   {
      Holding held(gTable.lock);
      auto it = gTable.byKey.find(key);
      // The remembered refusal saves a session start. As entries with a plug-in do not expire, it
      // holds until the entry leaves the table or DiskLibNasPluginGetPexilSupportStatus records a
      // new state.
      if (it != gTable.byKey.end() && it->second->extStats == EXT_UNSUPPORTED &&
          !it->second->stale) {
         NASLOG(kDebug, "%s: nas server %s doesn't support extStats.", fn, key.c_str());
         return DISKLIBERR_NOTSUPPORTED;
      }
   }
   Session s;
   TarnDiskLibError r = StartSession(m, &s);
   if (r != TARNDISKLIB_E_SUCCESS) {
      LogClaimFailure("EXT STATS", m, real, r);
      return DiskLibPluginConvertResult(r);
   }
   TarnDiskLibError stored = TARNDISKLIB_E_SUCCESS;
   TarnDiskLibNasRequest request = {};
   request.primitive = TARNDISKLIB_NAS_PRIM_EXT_STATS;
   request.u.extStats.path = real.c_str();
   request.progressScale = 100;
   request.result = &stored;
   r = s.plugin->ops.nas.ExecPrimitive(s.handle, &request);
   if (r != TARNDISKLIB_E_SUCCESS) {
      NASLOG(DISKLIB_LOG_INFO, "StatX retrieval operation failed: %s.", TarnText(r));
      NASLOG(DISKLIB_LOG_INFO, "PEXIL-NAS [%s : %s] : EXT STATS [%s] failed.", s.plugin->name,
             m.server.c_str(), real.c_str());
      SetExtState(key, r == TARNDISKLIB_E_NOT_SUPPORTED ? EXT_UNSUPPORTED : EXT_FAILED);
   } else {
      // The caller's structure is written only on success; on any error it is left as it was.
      out->total = request.u.extStats.total;
      out->allocated = request.u.extStats.allocated;
      out->unique = request.u.extStats.unique;
      out->valid = 1;
      NASLOG(kDebug, "StatX '%s': alloced %lu unique %lu.", real.c_str(),
             (unsigned long)out->allocated, (unsigned long)out->unique);
      NASLOG(DISKLIB_LOG_INFO, "PEXIL-NAS [%s : %s] : EXT STATS [%s] succeeded.",
             s.plugin->name, m.server.c_str(), real.c_str());
      SetExtState(key, EXT_SUPPORTED);
   }
   Count(s.plugin, TARNDISKLIB_NAS_PRIM_EXT_STATS, 0, r);
   EndSession(&s);
   return DiskLibPluginConvertResult(r);
}

DiskLibError DiskLibNasPluginGetPexilSupportStatus(const char *path, uint8_t *flags)
{
   if (path == nullptr || flags == nullptr) {
      return DiskLibPluginConvertResult(TARNDISKLIB_E_INVALID_ARG);
   }
   // For a directory, the question is put for a file name inside it; no such file is created here.
   std::string p = File_IsDirectory(path) ? std::string(path) + "/tempfile" : path;
   NASLOG(kDebug, "Getting mount info for: %s.", p.c_str());
   Mount m;
   // This starting value is what the caller gets, converted, when there is no mount information.
   TarnDiskLibError r = TARNDISKLIB_E_NOT_SUPPORTED;
   bool clone = false, reserve = false, statx = false;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (GetMount(p.c_str(), &m)) {
      NASLOG(kDebug,
             "Mount info for %s fsType=%s ver=%d remoteIP=%s remoteMountPoint=%s "
             "localMountPoint=%s",
             p.c_str(), m.fsType.c_str(), (int)m.version, m.server.c_str(),
             m.remoteMount.c_str(), m.localMount.c_str());
      err = Load();
      Session s;
      // The session is started only if loading worked. A primitive the plug-in does not support
      // just leaves its bit clear and does not fail the call.
      if (DISKLIB_SUCCEEDED(err) && (r = StartSession(m, &s)) == TARNDISKLIB_E_SUCCESS) {
         const auto support = s.plugin->ops.nas.SupportStatus;
         clone = support(s.handle, TARNDISKLIB_NAS_PRIM_CLONE) == TARNDISKLIB_E_SUCCESS;
         reserve = support(s.handle, TARNDISKLIB_NAS_PRIM_RESERVE_SPACE) == TARNDISKLIB_E_SUCCESS;
         statx = support(s.handle, TARNDISKLIB_NAS_PRIM_EXT_STATS) == TARNDISKLIB_E_SUCCESS;
         SetExtState(KeyOf(m), statx ? EXT_SUPPORTED : EXT_UNSUPPORTED);
         EndSession(&s);
      }
   }
   // A load error is kept as it is; converting r here would replace it with "not supported".
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibPluginConvertResult(r);
   }
   if (DISKLIB_FAILED(err)) {
      NASLOG(DISKLIB_LOG_INFO, "Support retrieval operation failed: %s.", Text(err));
      clone = reserve = statx = false;
   }
   uint8_t bits = (uint8_t)((clone ? DISKLIB_NAS_SUPPORTS_CLONE : 0) |
                            (reserve ? DISKLIB_NAS_SUPPORTS_RESERVE_SPACE : 0) |
                            (statx ? DISKLIB_NAS_SUPPORTS_EXT_STATS : 0));
   *flags = (uint8_t)((*flags & ~7u) | bits);
   NASLOG(DISKLIB_LOG_INFO, "Support Status for %s: Clone %d ResvSpace %d StatX %d", p.c_str(),
          clone, reserve, statx);
   return err;
}

void DiskLibNasPluginCleanup(void)
{
   NASLOG(DISKLIB_LOG_INFO, "Cleaning up NAS plugin mapping table.");
   NASLOG(DISKLIB_LOG_INFO, "Cleaning up mapping table, entries: %u.",
          (unsigned)gTable.byKey.size());
   if (gTable.state == TABLE_READY) {
      // The lock is destroyed after the inner block has released it, hence the local copy and the
      // separate scope. TABLE_NONE lets the next Load build a new table and lock.
      MXUserExclLock *lock = gTable.lock;
      {
         Holding held(lock);
         gTable.state = TABLE_CLOSING;
         for (Entry *e : gTable.lru) {
            delete e;
         }
         gTable.lru.clear();
         gTable.byKey.clear();
         gTable.usage = 0;
         gTable.state = TABLE_NONE;
      }
      MXUser_DestroyExclLock(lock);
      gTable.lock = nullptr;
   }
   Holding held(NasLock());
   gStats.clear();
   // Makes the next request load the plug-ins and rebuild the statistics.
   gLoaded = false;
}

void DiskLibNasTestSetMountInfo(DiskLibNasMountInfoFunc func)
{
   // The function's strings are released with free(), so they must come from malloc. NULL restores
   // File_GetMountInfo.
   gMountInfo = func;
}

void DiskLibNasTestSetClock(uint64_t (*now)(void))
{
   gClock = now;
}

void DiskLibNasTestSetPluginPath(const char *path)
{
   // Takes effect at the next real load, so it must be set before the first request or after
   // cleanup. NULL restores the default.
   gPluginPath = path != nullptr ? path : kDefaultPluginPath;
}

}  // extern "C"
