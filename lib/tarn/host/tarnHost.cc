/*
 * The first connection's set-up of the API and host handles: the global
 * state under "castwellSDKLock", TarnHost_Connect and its fuller forms, the
 * host record and its properties, disconnecting, temporary objects and
 * register / unregister.
 */
#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnZestro.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/host/tarnStats.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "crypto/crypto.h"
#include "disklib/diskLib.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "logFile/logFile.h"
#include "core/err.h"
#include "system/hostinfo.h"
#include "core/panic.h"
#include "thread/vthreadBase.h"
#include "policy/tarnPolicy.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "productState/productState.h"
#include "ssl/ssl.h"
#include "string/str.h"
#include "dictionary/dictionary.h"
#include "msgCatalogue/msgCatalogue.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"

namespace {

// Process-wide state shared by all connections. The first TarnHost_ConnectEx fills it through
// InitializeGlobalState under the SDK lock, and UndoInitialization takes it apart again when a
// step fails. The ready flags record which stages have run, so a later attempt repeats only what
// was undone. Disconnecting the last host leaves this state in place.
struct Globals {
   bool handlesReady = false;
   bool servicesReady = false;
   // Stays set when UndoInitialization runs, so a second attempt after a failure does not open the
   // log file again.
   bool loggingReady = false;
   bool configRead = false;
   bool fullyInitialized = false;
   bool firstConnection = false;
   bool diskLibReady = false;
   uint32_t options = 0;
   // Atomic because TarnHost_ConnectEx changes it without holding the SDK lock.
   std::atomic<int32_t> hostCount{0};
   // One reference is held here, either to the object created by InitializeGlobalState or to the
   // caller's, which is retained first. UndoInitialization can therefore release it in both cases.
   VmdbPollOps *poll = nullptr;
   // May stay null after the global set-up when the caller supplies no database.
   // TarnHalbrenHost_Initialize then allocates one and stores it through CastwellSetVmdb.
   VmdbDb *db = nullptr;
   VMHSInstance *hostServices = nullptr;
   char *certFile = nullptr;
   char *certDir = nullptr;
   char *programDir = nullptr;
};

Globals g;
MXUserExclLock *sdkLock;

// Atomic so that they can be raised without the SDK lock. They are printed only after a SIGHUP in
// a process whose first connection asked for daemon mode.
std::atomic<int32_t> countUpdateDevice{0};
std::atomic<int32_t> countCreateVMWorkingCopy{0};
// sig_atomic_t is the integer type that the C standard lets a signal handler write. volatile keeps
// the poll callback reading it afresh.
volatile sig_atomic_t hangupSeen = 0;

MXUserExclLock *SdkLock()
{
   // The lock is made by whichever call comes first, and later calls get the same one back, so no
   // set-up step has to run before the first connection.
   return MXUser_CreateSingletonExclLock(&sdkLock, "castwellSDKLock", 0);
}

// Holds the SDK lock for a scope, so that early returns release it too. The lock is exclusive:
// code inside such a scope must not call anything that takes it again, for example
// TarnHalbrenHost_Initialize or Tarn_SetProgramDirectory.
struct SdkGuard {
   SdkGuard() { MXUser_AcquireExclLock(SdkLock()); }
   ~SdkGuard() { MXUser_ReleaseExclLock(SdkLock()); }
   SdkGuard(const SdkGuard &) = delete;
   SdkGuard &operator=(const SdkGuard &) = delete;
};

/* A signal handler may only note the signal: the counters are logged by the
 * poll loop (LogDaemonCounters, a periodic poll callback). */
void HangupHandler(int)
{
   hangupSeen = 1;
}

void LogDaemonCounters(void *)
{
   if (hangupSeen) {
      // Cleared before the logging, so a signal that arrives while the lines are being written is
      // reported on the next tick. Several signals between two ticks give one report.
      hangupSeen = 0;
      Log("countUpdateDevice = %d\n", countUpdateDevice.load());
      Log("countCreateVMWorkingCopy = %d\n", countCreateVMWorkingCopy.load());
   }
}

const char *Bool(bool b)
{
   return b ? "TRUE" : "FALSE";
}

// Returns a heap copy that the caller must free.
char *FullVersion()
{
   return strdup(ProductState_GetFullVersion());
}

/* Host properties (slots 0, 2, 4). */
TarnError HostGetString(CastwellHandleState *s, int32_t id, char **value)
{
   CastwellHostRecord *r = static_cast<CastwellHostRecord *>(s->typeObject);
   if (r == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   switch (id) {
   case TARN_PROPERTY_HOST_SOFTWARE_VERSION:
      *value = FullVersion();
      return TARN_OK;
   case TARN_PROPERTY_HOST_FULL_NAME:
      // A name stored in the record wins. Otherwise the name is put together from the product name
      // and version at each query, so it follows later changes to the product state.
      if (r->fullName != nullptr) {
         *value = strdup(r->fullName);
      } else {
         char *v = FullVersion();
         *value = Str_Asprintf(nullptr, "%s %s", ProductState_GetName(), v);
         free(v);
      }
      // Both branches allocate and can leave null, hence the one check after them. On success the
      // string belongs to the caller.
      return *value != nullptr ? TARN_OK : TARN_E_OUT_OF_MEMORY;
   default:
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "property %d", (int)id);
   }
}

TarnError HostGetInteger(CastwellHandleState *s, int32_t id, int32_t *value)
{
   CastwellHostRecord *r = static_cast<CastwellHostRecord *>(s->typeObject);
   if (r == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   switch (id) {
   // This is the resolved type: a connection made with type 1 reports what
   // TarnHost_DetectLocalHostType returned.
   case TARN_PROPERTY_HOST_HOSTTYPE:
      *value = r->hostType;
      return TARN_OK;
   case TARN_PROPERTY_HOST_API_VERSION:
      *value = -1;
      return TARN_OK;
   default:
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "property %d", (int)id);
   }
}

// Answers one property only. The value is true for as long as the handle has a record; no
// connection is probed.
TarnError HostGetBool(CastwellHandleState *s, int32_t id, bool *value)
{
   if (s->typeObject == nullptr || id != TARN_PROPERTY_HOST_IS_CONNECTED) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "property %d", (int)id);
   }
   *value = true;
   return TARN_OK;
}

// Frees a record in any state of completion, since TarnHost_ConnectEx allocates it zeroed and
// unset pointers are null. It is called directly until the record is attached to a handle, and
// through the FreeObject slot after that.
void FreeHostRecord(void *object)
{
   CastwellHostRecord *r = static_cast<CastwellHostRecord *>(object);
   if (r == nullptr) {
      return;
   }
   // Set only by TarnHalbrenHost_Initialize, so a connection that failed before that point has
   // none.
   if (r->vmdbCtx != nullptr) {
      Vmdb_FreeCtx(r->vmdbCtx);
   }
   free(r->hostURL);
   free(r->fullName);
   free(r);
}

CastwellHostClassOps coreHostOps;

const CastwellHostClassOps *CoreHostOps()
{
   // The function-local static makes the table get built exactly once even when two threads
   // connect together, which matters because TarnHost_ConnectEx calls this outside the SDK lock.
   static bool built = [] {
      CastwellHostInitClassOps(&coreHostOps);
      return true;
   }();
   (void)built;
   return &coreHostOps;
}

bool StartsWithNoCase(const char *s, const char *prefix)
{
   return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

bool EndsWith(const char *s, const char *suffix)
{
   size_t a = strlen(s), b = strlen(suffix);
   // The length test comes first because s + a - b would point before the string when the suffix
   // is the longer one.
   return a >= b && strcmp(s + a - b, suffix) == 0;
}

/* The URL of a remote host name: the https scheme and the "/sdk" path. */
char *HostURLOf(const char *name)
{
   size_t len = strlen(name);
   if (!StartsWithNoCase(name, "http://") && !StartsWithNoCase(name, "https://")) {
      if (len <= 4 || EndsWith(name, "/sdk")) {
         return Str_Asprintf(nullptr, "https://%s", name);
      }
      return Str_Asprintf(nullptr, "https://%s/sdk", name);
   }
   if (len <= 4 || EndsWith(name, "/sdk")) {
      return strdup(name);
   }
   if (name[len - 1] == '/') {
      return Str_Asprintf(nullptr, "%ssdk", name);
   }
   return Str_Asprintf(nullptr, "%s/sdk", name);
}

char *LibraryDirectory()
{
   return CastwellGetLibraryDirectory();
}

// Unwinds whatever InitializeGlobalState got done. It is called from several stages of the set-up,
// so each part checks its own pointer or flag first. The worker thread goes first, ahead of the
// database and poll object that the asynchronous operations use.
void UndoInitialization(uint32_t options)
{
   CastwellAsyncOp_ShutdownWorkerThread();
   if (g.hostServices != nullptr) {
      // The hooks lead back into open VM handles, so they are removed before the services shut
      // down.
      VMHS_SetVMKeyHook(nullptr);
      VMHS_SetPowerStateHook(nullptr);
      VMHS_Exit(g.hostServices, false);
      g.hostServices = nullptr;
   }
   // The asynchronous layer was given both pointers, so it has to let go of them before the
   // references are released below.
   CastwellAsyncOp_SetVmdb(nullptr, nullptr);
   if (g.db != nullptr) {
      VmdbDb_Release(g.db);
      g.db = nullptr;
   }
   if (g.poll != nullptr) {
      g.poll->Release(g.poll);
      g.poll = nullptr;
   }
   g.handlesReady = false;
   // Repeats the condition under which these libraries were started. With a caller-supplied poll
   // object they were not started here and must not be shut down here.
   if ((options & TARN_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0 && g.servicesReady) {
      // Has its own flag because DiskLib_Init runs after servicesReady is set: when it fails, the
      // other libraries still need their exit calls but the disk library does not.
      if (g.diskLibReady) {
         DiskLib_Exit();
         g.diskLibReady = false;
      }
      SSL_Exit();
      CastwellStatsExit();
      Preference_Exit();
      Poll_Exit();
      g.servicesReady = false;
   }
   free(g.certFile);
   free(g.certDir);
   g.certFile = g.certDir = nullptr;
   // Makes the next TarnHost_ConnectEx run the set-up again.
   g.fullyInitialized = false;
}

/* Runs under the global lock. */
bool InitializeGlobalState(uint32_t options, VmdbPollOps *callerPoll, VmdbDb *callerDb,
                           VMHSInstance *callerServices)
{
   static const char fn[] = "Tarn_InitializeGlobalState";
   if (!g.handlesReady) {
      CastwellInitHandleTypes();
      if (!CastwellIsInitialized()) {
         return false;
      }
      g.handlesReady = true;
   }
   // A caller that brings its own poll loop is left in charge of preferences, polling, SSL and
   // logging, so this whole block is skipped for it.
   if ((options & TARN_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0 && !g.servicesReady) {
      VThreadBase_SetName("tarn");
      Preference_Init();
      // The process may already run the default poll loop, which is then shared instead of being
      // set up twice.
      if (!Poll_IsInitialized()) {
         PollOptions pollOptions{};
         CastwellStatsInitPoll(&pollOptions);
         Poll_InitDefaultEx(&pollOptions);
      }
      CastwellStatsInit();
      SSL_Init(LibraryDirectory, nullptr, nullptr);
      if ((options & TARN_HOSTOPTION_DONT_INIT_LOGGING) == 0 && !g.loggingReady) {
         Panic_Init();
         char *fileName = CastwellConfigGetString(nullptr, "tarn.log.fileName");
         Dictionary *settings = Dictionary_Create();
         if (settings == nullptr) {
            free(fileName);
            UndoInitialization(options);
            return false;
         }
         // A configured name goes in directly as "log.fileName". Without one, the choice of file
         // is left to the log library.
         if (fileName != nullptr) {
            Dictionary_SetString(settings, fileName, "%s", "log.fileName");
         }
         // In these calls the value comes before the key, which follows the format string: this
         // line sets "log.config" to "tarn.log.fileName", and the last one sets "log.keepOld" to
         // 20.
         Dictionary_SetString(settings, "tarn.log.fileName", "%s", "log.config");
         Dictionary_SetString(settings, "tarn", "%s", "log.suffix");
         Dictionary_SetInt(settings, 20, "%s", "log.keepOld");
         Log_SetProductInfo(ProductState_GetName(), ProductState_GetVersion(),
                            ProductState_GetBuildNumberString(),
                            ProductState_GetCompilationOption());
         LogOutput *out = Log_InitWithFile("tarn", settings, Log_CfgInterface(), true);
         // Released before the result is checked, so the success and failure paths both free the
         // dictionary and the name.
         Dictionary_Free(settings);
         free(fileName);
         if (out == nullptr) {
            UndoInitialization(options);
            return false;
         }
         /* Only the standard-error level goes back to none: a log level
          * of -1 would let no line into the file just opened. */
         Log_SetModuleStderrLevel(0, -1);
         g.loggingReady = true;
      }
      // Set before DiskLib_Init so that a failure there makes UndoInitialization close the
      // libraries started above.
      g.servicesReady = true;
      if (!DiskLib_Init()) {
         UndoInitialization(options);
         return false;
      }
      g.diskLibReady = true;
   }
   // Defaults to 1, and a negative setting also becomes 1. Zero is passed on unchanged.
   int32_t pollThreads = CastwellConfigGetInt(1, "tarn.numPollThreads");
   if (pollThreads < 0) {
      pollThreads = 1;
   }
   Log("Castwell Init: setting up global state (%d poll threads, %d worker threads).\n",
       pollThreads, 0);

   int32_t level = CastwellConfigGetInt(0, "tarn.debugLevel");
   Log("%s: tarnLogLevel = %d\n", fn, level);
   Log("%s: tarnApiTraceLevel = %d\n", fn, CastwellConfigGetInt(0, "tarn.apiTraceLevel"));
   Log("%s: tarnDebugPanicOnTarnAssert = %d\n", fn,
       CastwellConfigGetBool(false, "tarn.doAssert"));
   Log("%s: tarnLogRefcountOnFinalRelease = %d\n", fn,
       CastwellConfigGetBool(false, "tarn.LogRefcountOnFinalRelease"));
   Log("%s: asyncOpWarningThreshold = %d\n", fn,
       CastwellConfigGetInt(1000000, "tarn.asyncOpWarningThreshold"));
   Log("%s: enableSyncOpSelection = %s\n", fn,
       Bool(CastwellConfigGetBool(false, "tarn.enableSyncOpSelection")));
   Log("%s: enableExternalThreadInterface = %s\n", fn,
       Bool(CastwellConfigGetBool(true, "tarn.enableExternalThreadInterface")));
   // The connect option only supplies the default. With the option given and "tarn.enableZestro"
   // set to false in the configuration, the feature is off.
   bool zestro =
      CastwellConfigGetBool((options & TARN_HOSTOPTION_ZESTRO) != 0, "tarn.enableZestro");
   TarnZestro_SetEnabled(zestro);
   Log("%s: enableZestro = %s\n", fn, Bool(zestro));
   bool certCheck = CastwellConfigGetBool(false, "tarn.enableSslCertificateCheck");
   if (level > 0) {
      Log("%s: enableSslCertChecking = %s\n", fn, Bool(certCheck));
   }
   g.certFile = CastwellConfigGetString(nullptr, "tarn.sslCertificateFile");
   g.certDir = CastwellConfigGetString(nullptr, "tarn.sslCertificateDirectory");
   // One of the two is enough; the other may be null. Both strings stay in the global state, and a
   // location that cannot be set fails the whole set-up.
   if (g.certFile != nullptr || g.certDir != nullptr) {
      Log("%s: Setting SSL cert file=%s, dir=%s.\n", fn,
          g.certFile != nullptr ? g.certFile : "NULL", g.certDir != nullptr ? g.certDir : "NULL");
      if (!SSL_SetCALocation(g.certFile, g.certDir)) {
         Log("failed to set SSL CA cert location.\n");
         UndoInitialization(options);
         return false;
      }
   }
   g.configRead = true;
   // A check switched on in the configuration is folded into the global options, from where
   // TarnHost_ConnectEx copies it into each connection's options, even if the caller did not ask
   // for it.
   g.options = options | (certCheck ? TARN_HOSTOPTION_SSL_CERT_CHECK : 0);
   CastwellSetConnectOptions(g.options);
   g.hostCount.store(0);

   // With this option the caller must supply a poll object, since none is created. Without the
   // option, a supplied poll object is ignored.
   if ((options & TARN_HOSTOPTION_DONT_CREATE_POLL_THREAD) != 0) {
      if (callerPoll == nullptr) {
         TARN_LOG_ERROR(TARN_E_INVALID_ARG, "no poll object");
         UndoInitialization(options);
         return false;
      }
      // Takes a reference of our own, which UndoInitialization later drops, leaving the caller's
      // untouched.
      callerPoll->Retain(callerPoll);
      g.poll = callerPoll;
   } else {
      g.poll = CastwellPollOps_Create();
   }
   if (callerDb != nullptr) {
      VmdbDb_Retain(callerDb);
      g.db = callerDb;
   }
   /* Commands the VM process reports done in its tree are tracked on the
    * API's own database, through the API's poll loop. */
   CastwellAsyncOp_SetVmdb(g.db, g.poll);
   // Services supplied here keep TarnHalbrenHost_Initialize from starting an instance of its own.
   // No reference is taken on them.
   if (callerServices != nullptr) {
      g.hostServices = callerServices;
   }
   char *language = Locale_GetUserLanguage();
   Msg_SetLocale(language, "norvane");
   free(language);

   TarnError err = TarnVM_InitVMGlobalState();
   if (err != TARN_OK) {
      Log("%s() TarnVM_InitVMGlobalState() failed %ld\n", fn, (long)err);
      UndoInitialization(options);
      return false;
   }
   // The last step that can fail. It comes after the poll object, database and VM state are in
   // place, because operations may start running on these threads at once.
   err = CastwellAsyncOp_StartWorkerThread(g.options, pollThreads);
   if (err != TARN_OK) {
      Log("%s() CastwellAsyncOp_StartWorkerThread() failed %ld\n", fn, (long)err);
      UndoInitialization(options);
      return false;
   }
   // Registered once, by the connection that sets up the global state.
   if ((options & TARN_HOSTOPTION_START_AS_DAEMON) != 0 && g.poll != nullptr) {
      Poll_Callback(0x3, POLL_FLAG_PERIODIC, LogDaemonCounters, nullptr, POLL_REALTIME, 1000000,
                    nullptr);
   }
   if (level > 0) {
      Log("%s: Compiled for %s\n", fn, "Norvane Halbren");
      Log("%s: Build number %s\n", fn, ProductState_GetBuildNumberString());
      Log("%s: Product version string %s\n", fn, ProductState_GetVersion());
      Log("%s: Config version %d\n", fn, 8);
      Preference_Log();
   }
   g.fullyInitialized = true;
   return true;
}

// Used for the trace line only. A number without a name here prints as "UNKNOWN".
const char *HostTypeName(int type)
{
   switch (type) {
   case 1: return "DEFAULT";
   case 2: return "DORREL1";
   case 3: return "HALBREN";
   case 4: return "PAVLEN";
   case 5: return "BRAKK";
   case 10: return "SERVER";
   case 11: return "HALBREN_SHARED";
   default: return "UNKNOWN";
   }
}

// Lists the names of the set bits, in table order: 0x6 gives "NEVER_MOUNT_VMS | START_AS_DAEMON".
// Bits missing from the table are left out, and options of 0 give an empty string.
void OptionText(uint32_t options, char *out, size_t size)
{
   static const struct {
      uint32_t bit;
      const char *name;
   } names[] = {
      {0x1, "DONT_CREATE_POLL_THREAD"}, {0x2, "NEVER_MOUNT_VMS"},
      {0x4, "START_AS_DAEMON"},         {0x40, "DONT_INIT_LOGGING"},
      {0x80, "DONT_INIT_COM"},          {0x400, "VMS_ALWAYS_OPEN_ONCE"},
      {0x800, "NEVER_USE_SYMLINKS"},    {0x1000, "HOT_DEVICE_OPS_DONT_UPDATE_STATE"},
   };
   out[0] = '\0';
   for (const auto &n : names) {
      if ((options & n.bit) != 0) {
         if (out[0] != '\0') {
            Str_Strcat(out, " | ", size);
         }
         Str_Strcat(out, n.name, size);
      }
   }
}

} // namespace

extern "C" {

// Gives the back end the same lock, so that its class records, database and host services are set
// up under one lock with the state here.
MXUserExclLock *CastwellGetSDKLock(void)
{
   return SdkLock();
}

// The result is a new string that the caller frees. A null name gives null.
char *CastwellHostURL(const char *hostName)
{
   return hostName != nullptr ? HostURLOf(hostName) : nullptr;
}

// Clears the whole table before filling the shared slots, so a back end must call this first and
// add its own functions afterwards. Slots left null count as unsupported; StartRegister, for one,
// tests for that.
void CastwellHostInitClassOps(CastwellHostClassOps *ops)
{
   *ops = CastwellHostClassOps{};
   ops->generic.GetStringProperty = HostGetString;
   ops->generic.GetIntegerProperty = HostGetInteger;
   ops->generic.GetBoolProperty = HostGetBool;
   ops->generic.FreeObject = FreeHostRecord;
}

VmdbPollOps *CastwellGetPollObject(void)
{
   return g.poll;
}

// Returns a borrowed pointer without adding a reference. It does not take the SDK lock, because
// TarnHalbrenHost_Initialize calls it while holding that lock.
VmdbDb *CastwellGetVmdb(void)
{
   return g.db;
}

// Takes over the caller's reference and does not release the previous database. The back end
// therefore calls VmdbDb_Release itself before passing null. Call it with the SDK lock held.
void CastwellSetVmdb(VmdbDb *db)
{
   g.db = db;
   // Keeps the asynchronous layer on the same database as the global state; otherwise it would go
   // on using the old pointer.
   CastwellAsyncOp_SetVmdb(db, g.poll);
}

VMHSInstance *CastwellGetHostServices(void)
{
   return g.hostServices;
}

void CastwellSetHostServices(VMHSInstance *instance)
{
   g.hostServices = instance;
}

void Tarn_SetProgramDirectory(const char *directory)
{
   SdkGuard lock;
   free(g.programDir);
   // The string is copied, so the caller may free its own. Null clears the setting.
   g.programDir = directory != nullptr ? strdup(directory) : nullptr;
}

// The pointer belongs to the global state and is good only until the next
// Tarn_SetProgramDirectory, which frees it.
const char *CastwellGetProgramDirectory(void)
{
   return g.programDir;
}

int32_t CastwellGetConnectedHostCount(void)
{
   return g.hostCount.load();
}

void CastwellCountUpdateDevice(void)
{
   countUpdateDevice.fetch_add(1);
}

void CastwellCountCreateVMWorkingCopy(void)
{
   countCreateVMWorkingCopy.fetch_add(1);
}

char *CastwellGetLibraryDirectory(void)
{
   // Passes its own address so that the lookup finds the binary holding this code, which may be
   // the shared library or a program it is linked into.
   char *path = Hostinfo_GetLibraryPath(reinterpret_cast<void *>(&CastwellGetLibraryDirectory));
   // Only an absolute path is accepted, which also guarantees that strrchr below finds a slash.
   if (path == nullptr || path[0] != '/') {
      free(path);
      return nullptr;
   }
   char *slash = strrchr(path, '/');
   char *dir;
   // Compares just the start of the file name, so versioned names match as well:
   // "/opt/tarn/lib/libtarn.so.1" gives "/opt/tarn/lib". Any other binary falls back to the
   // "libdir" preference.
   if (strncmp(slash + 1, "libtarn.so", strlen("libtarn.so")) == 0) {
      *slash = '\0';
      // A library directly under the root leaves an empty string after the cut, which has to
      // become "/".
      dir = strdup(path[0] != '\0' ? path : "/");
   } else {
      dir = Preference_GetString("/usr/lib/norvane", "libdir");
   }
   free(path);
   if (dir != nullptr) {
      size_t len = strlen(dir);
      // Drops one trailing slash so that callers can append "/name", but keeps a lone "/".
      if (len > 1 && dir[len - 1] == '/') {
         dir[len - 1] = '\0';
      }
   }
   return dir;
}

// The record still belongs to the handle; callers must not free it. The result is null when the
// handle has no live host state.
CastwellHostRecord *CastwellGetHostRecord(TarnHandle host)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(host, TARN_HANDLETYPE_HOST, &object);
   return s != nullptr ? static_cast<CastwellHostRecord *>(object) : nullptr;
}

TarnHandle TarnHost_Connect(int apiVersion, int hostType, const char *hostName, int hostPort,
                            const char *userName, const char *password, uint32_t options,
                            TarnHandle propertyList, TarnEventProc callback, void *clientData)
{
   // Without this, writing to a connection closed by the other end would kill the process; now the
   // write fails with an error instead. The setting applies to the whole process.
   signal(SIGPIPE, SIG_IGN);
   TarnHandle job = TarnHost_ConnectEx(apiVersion, hostType, hostName, hostPort, userName,
                                       password, options, propertyList, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, 0, callback, clientData);
   // Written after the call so that the line can show the resulting job. The password is printed
   // as "..." and must stay out of the log.
   if (CastwellConfigGetInt(0, "tarn.apiTraceLevel") > 0) {
      // All eight option names with their separators take 174 characters, so 256 is enough. Check
      // this again when the table in OptionText grows.
      char optionText[256];
      OptionText(options, optionText, sizeof optionText);
      Log("TarnApiLog: %s (%d, %s, %s, %d, %s, %s, %s, %d, %p, %p) = %d\n", "TarnHost_Connect",
          apiVersion, HostTypeName(hostType), hostName != nullptr ? hostName : "(null)",
          hostPort, userName != nullptr ? userName : "(null)", "...", optionText,
          (int)propertyList, reinterpret_cast<void *>(callback), clientData, (int)job);
   }
   return job;
}

TarnHandle TarnHost_ConnectWithSettings(int apiVersion, int hostType, const char *hostName,
                                        int hostPort, const char *userName,
                                        const char *password, uint32_t options,
                                        const TarnConnectionSetting *settings,
                                        int32_t settingsCount, TarnEventProc callback,
                                        void *clientData)
{
   signal(SIGPIPE, SIG_IGN);
   return TarnHost_ConnectEx(apiVersion, hostType, hostName, hostPort, userName, password,
                             options, 0, nullptr, nullptr, nullptr, nullptr, settings,
                             settingsCount, callback, clientData);
}

// Sets up the global state if needed, creates the job, then a host record and its handle, and
// hands over to the back end for the host type. It returns 0 only when the set-up or the job
// creation fails; later errors reach the caller through the job's result.
TarnHandle TarnHost_ConnectEx(int apiVersion, int hostType, const char *hostName, int hostPort,
                              const char *userName, const char *password, uint32_t options,
                              TarnHandle propertyList, VmdbPollOps *pollObject, VmdbDb *database,
                              void *reserved, VMHSInstance *hostServices,
                              const TarnConnectionSetting *settings, int32_t settingsCount,
                              TarnEventProc callback, void *clientData)
{
   static const char fn[] = "TarnHost_ConnectEx";
   (void)propertyList;
   (void)reserved;
   if ((options & TARN_HOSTOPTION_START_AS_DAEMON) != 0) {
      signal(SIGHUP, HangupHandler);
   }
   {
      // The lock covers the test and the set-up together, so two first connections cannot both
      // initialize. It is released before the back end starts, since that takes the same lock.
      SdkGuard lock;
      if (!g.fullyInitialized) {
         if (!InitializeGlobalState(options, pollObject, database, hostServices)) {
            return 0;
         }
      }
   }
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "no job");
      return 0;
   }
   {
      SdkGuard lock;
      g.firstConnection = true;
   }
   // Declared ahead of the checks because C++ does not allow a goto to jump past initialized
   // variables in the same scope.
   TarnError err = TARN_OK;
   CastwellHostRecord *record = nullptr;
   TarnHandle host = 0;
   CastwellHandleState *state = nullptr;
   if ((options & TARN_HOSTOPTION_REFUSED) != 0) {
      err = TARN_LOG_ERROR(TARN_E_NOT_SUPPORTED, "option 8");
      goto done;
   }
   // An empty name means the local machine, for which a port and credentials have no use. From
   // here on a null hostName stands for that case.
   if (hostName == nullptr || hostName[0] == '\0') {
      hostName = nullptr;
      hostPort = 0;
      userName = nullptr;
      password = nullptr;
   }
   if (settingsCount > 0 && settings == nullptr) {
      err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
      goto done;
   }
   // An unrecognized setting is logged and does not stop the connection.
   for (int32_t i = 0; i < settingsCount; i++) {
      if (settings[i].id != 1) {
         Log("%s: Unrecognized connection setting ID: %d.\n", fn, (int)settings[i].id);
      }
   }
   // Checked before the strings are logged or copied into the record.
   if ((hostName != nullptr && !TarnMsg_IsValidString(hostName)) ||
       (userName != nullptr && !TarnMsg_IsValidString(userName)) ||
       (password != nullptr && !TarnMsg_IsValidString(password))) {
      err = TARN_LOG_ERROR(TARN_E_INVALID_UTF8_STRING, nullptr);
      goto done;
   }
   if ((g.options & TARN_HOSTOPTION_SSL_CERT_CHECK) != 0) {
      options |= TARN_HOSTOPTION_SSL_CERT_CHECK;
   }
   Log("%s: version %d, hostType %d, hostName %s, hostPort %d, options %d\n", fn, apiVersion,
       hostType, hostName != nullptr ? hostName : "(null)", hostPort, (int)options);
   record = static_cast<CastwellHostRecord *>(calloc(1, sizeof *record));
   if (record == nullptr) {
      err = TARN_LOG_ERROR(TARN_E_OUT_OF_MEMORY, nullptr);
      goto done;
   }
   record->port = hostPort;
   record->options = options;
   if (hostName != nullptr) {
      // These types take a web service address, so the name is completed to a URL. For the others
      // it is kept exactly as given.
      if (hostType == 1 || hostType == 5 || hostType == 6 || hostType == 10 || hostType == 11) {
         record->hostURL = CastwellHostURL(hostName);
      } else {
         record->hostURL = strdup(hostName);
      }
      if (record->hostURL == nullptr) {
         FreeHostRecord(record);
         err = TARN_LOG_ERROR(TARN_E_OUT_OF_MEMORY, nullptr);
         goto done;
      }
   }
   // Replaced by a concrete type before the switch below, which has no case for type 1.
   if (hostType == 1) {
      hostType = TarnHost_DetectLocalHostType(record->hostURL);
      if (CastwellConfigGetInt(0, "tarn.debugLevel") > 0) {
         Log("%s: Actual hostType = %d\n", fn, hostType);
      }
   }
   record->hostType = hostType;
   record->hostTypeCopy = hostType;
   record->inUse = 1;
   // Counted before the handle exists, so each failure from here on has to take it back: the
   // branch below does so directly, the later ones through TarnHost_Disconnect.
   g.hostCount.fetch_add(1);
   state = CastwellAllocateHandle(TARN_HANDLETYPE_HOST, nullptr, nullptr, &host);
   if (state == nullptr) {
      g.hostCount.fetch_sub(1);
      FreeHostRecord(record);
      err = TARN_LOG_ERROR(TARN_E_TOO_MANY_HANDLES, nullptr);
      goto done;
   }
   // From this point the record belongs to the handle. Later failures must go through
   // TarnHost_Disconnect and not free the record themselves.
   state->typeObject = record;
   // A basic table, so that the record can be read and freed even if no back end installs its own.
   // TarnHalbrenHost_Initialize replaces it on success.
   state->ops = &CoreHostOps()->generic;
   record->hostHandle = host;
   record->handleState = state;
   switch (hostType) {
   case 2:
      Log("This library does not support Dorrel 1.x. Please use the compatibility library in "
          "the appropriate \"dorrel-1\" directory.\n");
      err = TARN_LOG_ERROR(TARN_E_NOT_SUPPORTED, nullptr);
      break;
   case 3:
   case 4:
      // This call reports the job's result itself, whether it succeeds or fails. That is why the
      // case returns directly: going on to the label at the end would report a second time.
      if (TarnHalbrenHost_Initialize(state, options, job) == TARN_OK) {
         Tarn_ReleaseHandle(host);
      } else {
         TarnHost_Disconnect(host);
      }
      if (hostType == 4) {
         // Changes the product identity for the whole process, not just for this connection.
         ProductState_Set(4, "Norvane Pavlen", ProductState_GetVersion(),
                          ProductState_GetBuildNumber(), 0, nullptr);
      }
      return job;
   case 5:
   case 6:
   case 10:
   case 11:
      Log("%s: No Orvelle support included in this build!\n", fn);
      err = TARN_LOG_ERROR(TARN_E_NOT_SUPPORTED, nullptr);
      break;
   default:
      err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, "host type %d", hostType);
      break;
   }
   if (err != TARN_OK) {
      TarnHost_Disconnect(host);
      host = 0;
   } else {
      TarnJob_ReportHandleResultFromOneVM(job, 0, TARN_OK, TARN_PROPERTY_JOB_RESULT_HANDLE, host);
      Tarn_ReleaseHandle(host);
      return job;
   }
done:
   // Reached only when no usable host handle is left, hence the result handle of 0.
   TarnJob_ReportHandleResultFromOneVM(job, 0, err, TARN_PROPERTY_JOB_RESULT_HANDLE, 0);
   return job;
}

void TarnHost_Disconnect(TarnHandle host)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(host, TARN_HANDLETYPE_HOST, &object);
   if (s != nullptr) {
      CastwellSDKLockHandleState(s);
      // Outstanding commands are ended as cancelled while the handle is still valid, before its
      // reference is given up.
      CastwellAsyncOp_AbortAllCommandsOnHost(host, TARN_E_CANCELLED);
      CastwellSDKUnlockHandleState(s);
   }
   if (host == 0) {
      return;
   }
   // A handle that no longer resolves leaves the host count alone, so disconnecting twice does not
   // lower it twice.
   if (s == nullptr) {
      TARN_LOG_ERROR(TARN_E_INVALID_ARG, "host %d is gone", (int)host);
      return;
   }
   SdkGuard lock;
   /* Marked while the connection's reference still holds the state: once that
    * reference goes, the poll thread may free the state at any moment. */
   CastwellMarkHandleDeleted(host);
   Tarn_ReleaseHandleImpl(host, __FILE__, __LINE__);
   // fetch_sub returns the old value, so subtracting 1 gives the new one: going from 1 to 0 enters
   // the branch, going from 2 to 1 does not.
   if (g.hostCount.fetch_sub(1) - 1 == 0) {
      if (CastwellConfigGetInt(0, "tarn.debugLevel") > 0) {
         Log("%s: Deleting a host handle state\n", "TarnHost_Disconnect");
      }
      // Looks at the options of the connection that set up the global state, not at those of this
      // host. With a caller-supplied poll loop the flush is left out.
      if ((g.options & TARN_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0) {
         CastwellAsyncOp_FlushAsyncOps(true);
      }
   }
}

TarnError Tarn_CreateTemporaryObject(int type, TarnHandle *out)
{
   if (out == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   // Only jobs and property lists can be made this way; other types are refused.
   switch (type) {
   case TARN_HANDLETYPE_JOB:
      return TarnJob_Create(out);
   case TARN_HANDLETYPE_PROPERTY_LIST:
      return TarnPropertyList_AllocPropertyList(0, out, 0);
   default:
      return TARN_LOG_ERROR(TARN_E_FAIL, "type %d", type);
   }
}

} // extern "C"

namespace {

// Carries the request from the calling thread to the operation. It has its own copy of the path,
// because the caller's string may be gone by the time the operation runs.
struct RegisterPayload {
   char *path;
   bool unregister;
};

void FreeRegisterPayload(void *p)
{
   RegisterPayload *r = static_cast<RegisterPayload *>(p);
   free(r->path);
   delete r;
}

void StartRegister(CastwellAsyncOp *op)
{
   RegisterPayload *r = static_cast<RegisterPayload *>(op->payload);
   CastwellHostRecord *record = static_cast<CastwellHostRecord *>(op->clientData);
   // The handle stores the address of the generic part of the host table, so this cast back is
   // valid only while that part stays the first member of CastwellHostClassOps.
   const CastwellHostClassOps *ops =
      record != nullptr && record->handleState != nullptr
         ? reinterpret_cast<const CastwellHostClassOps *>(record->handleState->ops)
         : nullptr;
   CastwellHostHookFn hook = ops == nullptr ? nullptr
                             : r->unregister ? ops->UnregisterVM
                                             : ops->RegisterVM;
   // Without a hook the operation is finished here, so that its job still completes. Otherwise the
   // hook takes over the operation and its completion.
   if (hook == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, op);
      return;
   }
   hook(op);
}

TarnHandle RegisterImpl(TarnHandle host, const char *path, bool unregister,
                        TarnEventProc callback, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "no job");
      return 0;
   }
   // Errors found from here on are reported through the job, which is returned all the same. A
   // return of 0 means that no job could be created.
   TarnError err = TARN_OK;
   CastwellHostRecord *record = nullptr;
   if (path == nullptr) {
      err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   } else if (!TarnMsg_IsValidString(path)) {
      err = TARN_LOG_ERROR(TARN_E_INVALID_UTF8_STRING, nullptr);
   } else if ((record = CastwellGetHostRecord(host)) == nullptr) {
      err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, "host %d", (int)host);
   }
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, 0, err);
      return job;
   }
   RegisterPayload *payload = new RegisterPayload{strdup(path), unregister};
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(unregister ? 81 : 80, StartRegister,
                                                      CastwellAsyncOp_GenericCompletion, record,
                                                      nullptr, job);
   if (op == nullptr || payload->path == nullptr) {
      // The payload is not yet attached to an operation at this point, so it has to be freed by
      // hand.
      FreeRegisterPayload(payload);
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_OUT_OF_MEMORY);
      return job;
   }
   // Attached together with its free function before the start, since the operation may run on
   // another thread at once. Afterwards the payload belongs to the operation.
   op->payload = payload;
   op->payloadFree = FreeRegisterPayload;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

} // namespace

extern "C" TarnHandle TarnHost_RegisterVM(TarnHandle host, const char *path,
                                          TarnEventProc callback, void *clientData)
{
   return RegisterImpl(host, path, false, callback, clientData);
}

extern "C" TarnHandle TarnHost_UnregisterVM(TarnHandle host, const char *path,
                                            TarnEventProc callback, void *clientData)
{
   return RegisterImpl(host, path, true, callback, clientData);
}
