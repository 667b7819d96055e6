/*
 * The plug-in registry and the transport plug-ins' disks.
 *
 * Loading a plug-in runs its code in this process, so a library is opened
 * only from the plug-in directory and only when nobody but its owner (the
 * caller or root) could have written it or a directory above it there.
 * The registry is a list, newest first, under "diskLibPluginLock"; entries
 * carry use counts so that disks and walkers keep them alive, and plug-in
 * calls are made without the lock.
 */
#include <dlfcn.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/nas/descriptorRecord.h"
#include "disklib/diskLibInt.h"
#include "disklib/nas/diskLibPluginInt.h"
#include "lock/userlock.h"
#include "system/hostPath.h"
#include "datastruct/kvdb.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

#define PLUGINLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-PLUGIN : " fmt "\n", ##__VA_ARGS__)

// Plug-ins are compiled separately and share this record as a binary interface, so a moved field
// would make calls go through the wrong pointer. The offsets assume 8-byte pointers: ops runs from
// 40 to 72, which is 32 bytes or four function pointers.
static_assert(offsetof(TarnDiskLibPlugin, minorVersion) == 4, "record layout");
static_assert(offsetof(TarnDiskLibPlugin, type) == 8, "record layout");
static_assert(offsetof(TarnDiskLibPlugin, name) == 16, "record layout");
static_assert(offsetof(TarnDiskLibPlugin, Init) == 24, "record layout");
static_assert(offsetof(TarnDiskLibPlugin, Exit) == 32, "record layout");
static_assert(offsetof(TarnDiskLibPlugin, ops) == 40, "record layout");
static_assert(offsetof(TarnDiskLibPlugin, Wait) == 72, "record layout");
static_assert(offsetof(TarnDiskLibPlugin, GetMetadataKeys) == 80, "record layout");
static_assert(offsetof(TarnDiskLibPlugin, ReadMetadata) == 88, "record layout");
static_assert(offsetof(TarnDiskLibPlugin, WriteMetadata) == 96, "record layout");
static_assert(offsetof(TarnDiskLibPlugin, SetGeometry) == 104, "record layout");

// One per library, shared by the entries registered from it. Once an entry exists, the entries own
// it, and DiskLibPluginUnloadAll frees it with the last of them.
struct PluginLibrary {
   // NULL when the library came through DiskLibPluginRegisterHandle; it is then not closed here.
   void *handle;
   uint32_t plugins;   /* registered from it */
};

struct PluginEntry {
   // Points into the library's own memory and is not copied, so the library has to stay loaded as
   // long as the entry is used.
   const TarnDiskLibPlugin *plugin;
   // Changed under the lock. A non-zero count makes DiskLibPluginUnloadAll leave the entry and its
   // library in memory.
   uint32_t useCount;
   PluginLibrary *library;
   PluginEntry *next;
};

struct DiskLibPluginRef {
   // Carries one counted use, given back by DiskLibPluginRelease.
   PluginEntry *entry;
   char *path;                         /* after "://" */
   TarnDiskLibPluginDiskInfo *disk;    /* set by Open, cleared by Close */
};

namespace {

constexpr MXUserLockRank kPluginLockRank = 0xf0005010u;
const char kPluginDir[] = "/usr/lib/norvane/diskplugins";

MXUserExclLock *gLock = nullptr;
PluginEntry *gRegistry = nullptr;

// Creates the lock on first use, so registry functions also work when DiskLibPluginInit was not
// called.
MXUserExclLock *Lock()
{
   return MXUser_CreateSingletonExclLock(&gLock, "diskLibPluginLock", kPluginLockRank);
}

// Holds the registry lock for the enclosing scope, including exits by return or break.
struct Held {
   Held() { MXUser_AcquireExclLock(Lock()); }
   ~Held() { MXUser_ReleaseExclLock(Lock()); }
};

const char *Text(DiskLibError err)
{
   return DiskLib_Err2String(err);
}

/* The three logging functions handed to a plug-in's Init. */
void FormatInto(char *buffer, size_t size, const char *format, va_list args)
{
   vsnprintf(buffer, size, format, args);
}

void PluginLog(const char *format, ...)
{
   // Longer messages are cut to 1023 characters plus the terminating NUL.
   char buffer[1024];
   va_list args;
   va_start(args, format);
   FormatInto(buffer, sizeof buffer, format, args);
   va_end(args);
   // Passed through "%s" because the text is already formatted; a percent sign left in it must not
   // be read as a conversion. The two functions below do the same.
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_INFO), "%s", buffer);
}

void PluginWarning(const char *format, ...)
{
   char buffer[1024];
   va_list args;
   va_start(args, format);
   FormatInto(buffer, sizeof buffer, format, args);
   va_end(args);
   Warning("%s", buffer);
}

void PluginPanic(const char *format, ...)
{
   char buffer[1024];
   va_list args;
   va_start(args, format);
   FormatInto(buffer, sizeof buffer, format, args);
   va_end(args);
   Panic_Fatal("%s", buffer);
}

/* The plug-in's name for the first operation it lacks, or NULL. */
const char *MissingOperation(const TarnDiskLibPlugin *p)
{
   // The type decides which member of ops is read, so the caller rejects unknown types first. Both
   // transport types share the checks after this block. GetDisplayPath is not demanded, as
   // DiskLibPluginDisplayPath copes without it.
   if (p->type == TARNDISKLIB_PLUGIN_TYPE_NAS) {
      if (p->ops.nas.StartSession == nullptr) {
         return "Nas Plugin must provide a StartSession function.";
      }
      if (p->ops.nas.EndSession == nullptr) {
         return "Nas Plugin must provide an EndSession function.";
      }
      if (p->ops.nas.ExecPrimitive == nullptr) {
         return "Nas Plugin must provide an ExecPrimitive function.";
      }
      if (p->ops.nas.SupportStatus == nullptr) {
         return "Nas Plugin must provide an SupportStatus function.";
      }
      return nullptr;
   }
   if (p->ops.transport.Open == nullptr) {
      return "Transport Plugin must provide an Open function.";
   }
   if (p->ops.transport.Close == nullptr) {
      return "Transport Plugin must provide a Close function.";
   }
   if (p->ops.transport.IO == nullptr) {
      return "Transport Plugin must provide an IO function.";
   }
   return nullptr;
}

// Checks one record, runs its Init and adds it to the registry. Version and type are checked
// before the operations, since the layout of ops means something only once those two are known. A
// refusal is logged and leaves the registry and library->plugins as they were.
bool RegisterOne(const TarnDiskLibPlugin *p, PluginLibrary *library, const char *libName)
{
   static const char fn[] = "PluginRegister";
   // The major version must match exactly, whereas any minor version from 0 upwards is accepted.
   if (p->version != TARNDISKLIB_PLUGIN_VERSION) {
      PLUGINLOG(DISKLIB_LOG_ERROR,
                "Version mismatch: This version of disklib only supports plugins of version "
                "%d, but plugin \"%s\" in library \"%s\" is version %d.",
                (int)TARNDISKLIB_PLUGIN_VERSION, p->name, libName, (int)p->version);
      return false;
   }
   if (p->minorVersion < 0) {
      PLUGINLOG(DISKLIB_LOG_ERROR,
                "Plugins for this version of DiskLib must be at least version %d.%d, but "
                "plugin \"%s\" in library \"%s\" is version %d.%d.",
                1, 0, p->name, libName, 1, (int)p->minorVersion);
      return false;
   }
   if (p->type > TARNDISKLIB_PLUGIN_TYPE_TRANSPORT_RESIDENT) {
      PLUGINLOG(DISKLIB_LOG_ERROR, "Warning: Attempted to register plugin of unsupported type!");
      PLUGINLOG(DISKLIB_LOG_ERROR, "Could not register plugin \"%s\" from library \"%s\".",
                p->name, libName);
      return false;
   }
   const char *missing = MissingOperation(p);
   if (missing != nullptr) {
      PLUGINLOG(DISKLIB_LOG_ERROR, "%s: %s", fn, missing);
      PLUGINLOG(DISKLIB_LOG_ERROR, "Could not register plugin \"%s\" from library \"%s\".",
                p->name, libName);
      return false;
   }
   bool registered = false;
   {
      // Held over the search, Init and the insertion together, so that two threads loading the
      // same plug-in cannot both find the name free.
      Held held;
      bool duplicate = false;
      for (PluginEntry *e = gRegistry; e != nullptr; e = e->next) {
         // Names need to be unique only within a type. The same name may exist as a transport and
         // as a resident transport, and FindHeld then prefers the former.
         duplicate = duplicate ||
                     (e->plugin->type == p->type && strcmp(e->plugin->name, p->name) == 0);
      }
      if (duplicate) {
         PLUGINLOG(DISKLIB_LOG_ERROR, "Plugin with name %s is already registered.", p->name);
      } else {
         // Init is optional, and a plug-in without one counts as initialized. It runs after the
         // duplicate check, so a rejected duplicate is not initialized.
         TarnDiskLibError r = p->Init != nullptr
                                 ? p->Init(PluginLog, PluginWarning, PluginPanic)
                                 : TARNDISKLIB_E_SUCCESS;
         if (r != TARNDISKLIB_E_SUCCESS) {
            PLUGINLOG(DISKLIB_LOG_ERROR, "Plugin %s failed to initialize: %s. Not loading plugin.",
                      p->name, Text(DiskLibPluginConvertResult(r)));
         } else {
            PluginEntry *e = static_cast<PluginEntry *>(Util_SafeCalloc(1, sizeof *e));
            e->plugin = p;
            e->library = library;
            // Inserted at the head, which gives the newest-first order that FindHeld and
            // DiskLibPluginTransportModes depend on.
            e->next = gRegistry;
            gRegistry = e;
            library->plugins++;
            registered = true;
         }
      }
   }
   if (registered) {
      PLUGINLOG(DISKLIB_LOG_INFO, "Registered plugin \"%s\" from library \"%s\".", p->name,
                libName);
   } else {
      PLUGINLOG(DISKLIB_LOG_ERROR, "Could not register plugin \"%s\" from library \"%s\".",
                p->name, libName);
   }
   return registered;
}

// Registers every named plug-in the library exports. One refused plug-in does not stop the rest,
// and the answer is success even if none was accepted; callers look at library->plugins to see
// whether the library is needed.
DiskLibError Register(void *dlHandle, PluginLibrary *library, const char *libName)
{
   void *symbol = dlsym(dlHandle, TARNDISKLIB_PLUGIN_ENTRY_POINT);
   if (symbol == nullptr) {
      PLUGINLOG(DISKLIB_LOG_ERROR,
                "Could not find entry point for loadable module \"%s\". Not registering "
                "plugins.",
                libName);
      return DISKLIBERR_INVAL;
   }
   // The symbol is the address of a variable that points to the array, hence the extra
   // dereference. The array ends with a NULL element, and a NULL array counts as empty.
   const TarnDiskLibPlugin *const *array = *static_cast<const TarnDiskLibPlugin *const *const *>(symbol);
   for (size_t i = 0; array != nullptr && array[i] != nullptr; i++) {
      const TarnDiskLibPlugin *p = array[i];
      // Names are compared with strcmp during registration and lookup, so a record without one
      // cannot be entered.
      if (p->name == nullptr) {
         PLUGINLOG(DISKLIB_LOG_ERROR,
                   "A plugin in library \"%s\" does not specify a name; not registering the "
                   "unnamed plugin.",
                   libName);
         continue;
      }
      RegisterOne(p, library, libName);
   }
   return DISKLIBERR_SUCCESS;
}

/* Owned by the caller or root and writable by nobody else; not a link. */
bool Trusted(const std::string &path, bool wantDirectory)
{
   struct stat st;
   // lstat looks at the link itself, where stat would follow it and report on the target.
   if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      return false;
   }
   if (wantDirectory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      return false;
   }
   // Either write bit for group or others is enough to refuse. Mode 0755 passes; 0775 fails
   // because 0775 & 0022 leaves 0020.
   return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/*
 * The library file's real path when it lies inside the plug-in directory
 * and it and every directory from it up to the plug-in directory are
 * trusted; "" otherwise, with the reason in *why.
 */
std::string CheckedPath(const char *path, const char **why)
{
   // Both the directory and the file are resolved with realpath first, so "..", links and relative
   // paths are gone before the two are compared as text.
   char *dir = DiskLibPluginDirectory();
   char realDir[PATH_MAX];
   char realFile[PATH_MAX];
   bool dirOk = realpath(dir, realDir) != nullptr;
   free(dir);
   if (!dirOk) {
      *why = "the plug-in directory does not exist";
      return "";
   }
   if (realpath(path, realFile) == nullptr) {
      *why = "it does not exist";
      return "";
   }
   std::string file = realFile;
   std::string base = realDir;
   // The slash is part of the comparison. With base "/p/q", the file "/p/q/a.so" matches but
   // "/p/q2/a.so" does not.
   if (file.compare(0, base.size() + 1, base + "/") != 0) {
      *why = "it is not in the plug-in directory";
      return "";
   }
   if (!Trusted(file, false)) {
      *why = "it may be written by others";
      return "";
   }
   // Climbs one directory at a time. For "/p/q/a/b.so" with base "/p/q" it checks "/p/q/a", then
   // "/p/q", and stops there. Comparing lengths is enough to end the loop because the file is
   // already known to lie below base.
   for (std::string d = file.substr(0, file.rfind('/')); ; d = d.substr(0, d.rfind('/'))) {
      if (!Trusted(d, true)) {
         *why = "its directory may be written by others";
         return "";
      }
      if (d.size() <= base.size()) {
         break;
      }
   }
   // The resolved path is returned so that the caller opens the same name that was checked, not
   // the one it was given.
   return file;
}

bool ClaimedBy(const char *url, std::string *scheme, std::string *rest)
{
   const char *sep = url != nullptr ? strstr(url, "://") : nullptr;
   if (sep == nullptr) {
      return false;
   }
   scheme->assign(url, (size_t)(sep - url));
   rest->assign(sep + 3);
   return true;
}

PluginEntry *FindHeld(const std::string &scheme)
{
   Held held;
   // Plain transports are searched before resident ones, and within a type the newest registration
   // comes first.
   for (uint32_t type : {TARNDISKLIB_PLUGIN_TYPE_TRANSPORT,
                         TARNDISKLIB_PLUGIN_TYPE_TRANSPORT_RESIDENT}) {
      for (PluginEntry *e = gRegistry; e != nullptr; e = e->next) {
         if (e->plugin->type == type && scheme == e->plugin->name) {
            // Counted under the same lock as the search, so the entry cannot be freed between
            // being found and being used. Each successful call needs a matching DiskLibPluginDrop.
            e->useCount++;
            return e;
         }
      }
   }
   return nullptr;
}

/* The transport plug-in named by the url's scheme, with a use counted on it,
 * or NULL; *rest is the url past "://". */
PluginEntry *FindClaiming(const char *url, std::string *scheme, std::string *rest)
{
   return ClaimedBy(url, scheme, rest) ? FindHeld(*scheme) : nullptr;
}

/* Transport paths report every plug-in result as PLUGIN with its code. */
DiskLibError FromPlugin(TarnDiskLibError r)
{
   return DiskLib_MakeErrorFromPlugin(r);
}

const char *AdapterName(uint32_t type)
{
   switch (type) {
   case TARNDISKLIB_ADAPTER_IDE:
      return "ide";
   case TARNDISKLIB_ADAPTER_LSILOGIC:
      return "lsilogic";
   case TARNDISKLIB_ADAPTER_BUSLOGIC:
   case TARNDISKLIB_ADAPTER_BUSLOGIC_OLD:
      return "buslogic";
   default:
      PLUGINLOG(DISKLIB_LOG_WARNING,
                "Warning: Adapter type %d is unknown, defaulting to "
                "TARNDISKLIB_ADAPTER_BUSLOGIC.",
                (int)type);
      return "buslogic";
   }
}

void WriteGeometryEntries(DDB *ddb, TarnDiskLibPluginDiskInfo *info)
{
   // One zero value is enough to replace all three. The defaults have 8 * 64 = 512 sectors per
   // cylinder, so a capacity of 2097152 sectors gives 4096 cylinders. They are stored in *info as
   // well, so later calls see the same geometry.
   if (info->cylinders == 0 || info->heads == 0 || info->sectors == 0) {
      info->cylinders = (uint32_t)(info->capacity / 512);
      info->heads = 8;
      info->sectors = 64;
   }
   // Has to follow the block above, because the BIOS geometry falls back to the physical one,
   // which may just have been filled in.
   if (info->biosCylinders == 0 || info->biosHeads == 0 || info->biosSectors == 0) {
      info->biosCylinders = info->cylinders;
      info->biosHeads = info->heads;
      info->biosSectors = info->sectors;
   }
   DDB_Set(ddb, "adapterType", "%s", AdapterName(info->adapterType));
   DDB_Set(ddb, "geometry.cylinders", "%d", (int)info->cylinders);
   DDB_Set(ddb, "geometry.heads", "%d", (int)info->heads);
   DDB_Set(ddb, "geometry.sectors", "%d", (int)info->sectors);
   DDB_Set(ddb, "geometry.biosCylinders", "%d", (int)info->biosCylinders);
   DDB_Set(ddb, "geometry.biosHeads", "%d", (int)info->biosHeads);
   DDB_Set(ddb, "geometry.biosSectors", "%d", (int)info->biosSectors);
}

// Answers 0 for a missing entry or one that does not start with a number.
uint32_t DDBNumber(DDB *ddb, const char *key)
{
   char *v = DDB_Get(ddb, key);
   uint32_t n = v != nullptr ? (uint32_t)strtoul(v, nullptr, 10) : 0;
   free(v);
   return n;
}

/* The "plugin" extent. */
struct PluginExtent {
   // Must stay the first member: Ext casts a DiskExtent pointer straight to a PluginExtent
   // pointer.
   DiskExtent head;
   // Borrowed. PluginClose closes the plug-in's disk but leaves the reference for its holder to
   // release.
   DiskLibPluginRef *ref;
   uint64_t capacity;
   uint32_t openFlags;
};

PluginExtent *Ext(DiskExtent *e)
{
   return reinterpret_cast<PluginExtent *>(e);
}

/* One request in flight: the caller's vector (owned), the bounce buffer
 * of a vector of several elements, the token. */
struct PluginIO {
   IOVector *vector;
   uint8_t *bounce;
   DiskLibAsyncToken *token;
};

// The common end of every request, whether it failed early, finished at once or was completed by
// the plug-in. It frees the vector, the bounce buffer and the request, so it must run exactly once
// for each.
void FinishIO(PluginIO *io, TarnDiskLibError result)
{
   DiskLibError err = FromPlugin(result);
   IOVector *v = io->vector;
   if (io->bounce != nullptr) {
      // Spreads the bounce buffer over the caller's elements. Writes have nothing to copy back,
      // and after a failed read the caller's buffers are left as they were.
      if (v->read && result == TARNDISKLIB_E_SUCCESS) {
         size_t off = 0;
         for (uint32_t i = 0; i < v->numEntries; i++) {
            memcpy(v->entries[i].iov_base, io->bounce + off, v->entries[i].iov_len);
            off += v->entries[i].iov_len;
         }
      }
      free(io->bounce);
   }
   // Byte count and token are taken out first because the vector and the request are freed before
   // the token is completed.
   uint64_t bytes = v->numBytes;
   DiskLibAsyncToken *token = io->token;
   IOV_Free(v);
   free(io);
   DiskLibAsyncTokenDone(token, bytes, err);
}

void IODone(void *data, TarnDiskLibError result)
{
   FinishIO(static_cast<PluginIO *>(data), result);
}

DiskLibError PluginOpenSlot(const ExtentOpenParams *, const char *, const char *, size_t,
                            CryptoSector *, DiskExtent **out)
{
   /* Plug-in extents are made only by the descriptor reader. */
   *out = nullptr;
   return DISKLIBERR_NOTSUPPORTED;
}

// Closes the plug-in's disk if it is still open, then frees the extent. The extent is freed even
// when the plug-in reports an error, so the caller must not use it again after any result.
DiskLibError PluginClose(DiskExtent *e)
{
   PluginExtent *p = Ext(e);
   TarnDiskLibError r = TARNDISKLIB_E_SUCCESS;
   if (p->ref->disk != nullptr) {
      r = p->ref->entry->plugin->ops.transport.Close(p->ref->disk);
      // The reference lives on after the extent. Clearing the disk keeps later metadata, geometry
      // and wait calls from handing the plug-in a closed disk.
      p->ref->disk = nullptr;
   }
   // Releases the list node too, which was allocated in one block with the extent.
   free(p);
   return FromPlugin(r);
}

DiskLibError PluginProcessBlock(DiskExtent *e, void *link, void *clientData, IOVector *vector,
                                DiskLibAsyncToken *token, void *extra, uint32_t requestFlags)
{
   // Hands on the whole vector as one present run; there is no lookup of which blocks exist, as
   // the plug-in answers for the full range.
   return Extent_HandRun(link, clientData, e, vector, token, EXTENT_DISPOSITION_PRESENT, extra,
                         requestFlags);
}

// Takes over the vector and always answers ASYNC. Even errors found before the plug-in is called
// are reported through the token, so the caller has one completion path.
DiskLibError PluginDoRWv(DiskExtent *e, void *, IOVector *v, DiskLibAsyncToken *token)
{
   PluginExtent *p = Ext(e);
   PluginIO *io = static_cast<PluginIO *>(Util_SafeCalloc(1, sizeof *io));
   io->vector = v;
   io->token = token;
   for (uint32_t i = 0; i < v->numEntries; i++) {
      // Checked per element, not on the total: 1024 + 512 passes, while 1000 + 24 is refused
      // although the sum is a multiple of 512.
      if (v->entries[i].iov_len % 512 != 0) {
         FinishIO(io, TARNDISKLIB_E_DISK_INVAL);
         return DISKLIBERR_ASYNC;
      }
   }
   uint8_t *buffer = nullptr;
   // A single element is already contiguous and goes to the plug-in without a copy. Any other
   // count needs the bounce buffer, since IO takes one flat buffer.
   if (v->numEntries == 1) {
      buffer = static_cast<uint8_t *>(v->entries[0].iov_base);
   } else {
      // Asks for at least one byte because calloc may answer NULL for size zero, which would look
      // like running out of memory. Plain calloc is used so that a failed allocation fails this
      // request alone.
      io->bounce = static_cast<uint8_t *>(calloc(1, v->numBytes != 0 ? v->numBytes : 1));
      if (io->bounce == nullptr) {
         FinishIO(io, TARNDISKLIB_E_OUT_OF_MEMORY);
         return DISKLIBERR_ASYNC;
      }
      if (!v->read) {
         size_t off = 0;
         for (uint32_t i = 0; i < v->numEntries; i++) {
            memcpy(io->bounce + off, v->entries[i].iov_base, v->entries[i].iov_len);
            off += v->entries[i].iov_len;
         }
      }
      buffer = io->bounce;
   }
   TarnDiskLibError r = p->ref->entry->plugin->ops.transport.IO(
      p->ref->disk, v->read, v->startSector, v->numSectors, buffer, IODone, io);
   // For PENDING the plug-in finishes the request through IODone, perhaps before IO has even
   // returned, so io must not be touched afterwards. For any other result IODone must not be
   // called, because the request is finished here.
   if (r != TARNDISKLIB_E_PENDING) {
      FinishIO(io, r);
   }
   return DISKLIBERR_ASYNC;
}

DiskLibError PluginGetInfo(DiskExtent *e, ExtentInfo **out)
{
   PluginExtent *p = Ext(e);
   ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->fileName = Util_SafeStrdup(p->ref->path);
   info->sectors = p->capacity;
   info->type = EXTENT_TYPE_PLUGIN;
   if (ObjLib_GetExtParams(nullptr, p->ref->path, &info->extParams) != OBJLIB_SUCCESS) {
      info->extParams = nullptr;
   }
   *out = info;
   return DISKLIBERR_SUCCESS;
}

uint32_t PluginWait(DiskExtent *e)
{
   PluginExtent *p = Ext(e);
   const TarnDiskLibPlugin *plugin = p->ref->entry->plugin;
   // Answers 0 when the plug-in has no Wait or the disk is already closed.
   return plugin->Wait != nullptr && p->ref->disk != nullptr ? plugin->Wait(p->ref->disk) : 0;
}

DiskLibError PluginGetSpaceUsed(DiskExtent *e, ExtentSpaceUsed **out)
{
   PluginExtent *p = Ext(e);
   ExtentSpaceUsed *used = static_cast<ExtentSpaceUsed *>(Util_SafeCalloc(1, sizeof *used));
   used->fileName = Util_SafeStrdup(p->ref->path);
   used->bytesUsed = p->ref->disk != nullptr ? p->ref->disk->capacity : 0;
   *out = used;
   return DISKLIBERR_SUCCESS;
}

/* A size-asked text from a plug-in call; NULL with *result on failure. */
template <typename Call>
char *AskText(Call call, TarnDiskLibError *result)
{
   // First asks for the size with a NULL buffer, where BUFFER_TOOSMALL is the expected answer. Any
   // other result, success included, gives NULL and is passed on in *result.
   size_t size = 0;
   TarnDiskLibError r = call(nullptr, &size);
   if (r != TARNDISKLIB_E_BUFFER_TOOSMALL) {
      *result = r;
      return nullptr;
   }
   // One zeroed byte more than asked for, so the text ends even if the plug-in does not count or
   // write its NUL: a size of 12 allocates 13.
   char *buffer = static_cast<char *>(Util_SafeCalloc(1, size + 1));
   r = call(buffer, &size);
   *result = r;
   if (r != TARNDISKLIB_E_SUCCESS) {
      free(buffer);
      return nullptr;
   }
   return buffer;
}

}  // namespace

extern "C" {

void DiskLibPluginInit(void)
{
   (void)Lock();
}

// Empties the registry one entry at a time: each is unlinked under the lock, then shut down with
// the lock released so that Exit does not run inside it. Call it once no other thread uses the
// registry, because the lock itself is destroyed at the end.
void DiskLibPluginUnloadAll(void)
{
   for (;;) {
      PluginEntry *e = nullptr;
      {
         Held held;
         e = gRegistry;
         if (e == nullptr) {
            break;
         }
         gRegistry = e->next;
      }
      if (e->useCount > 0) {
         PLUGINLOG(DISKLIB_LOG_WARNING, "Warning: plugin %s is still in use when unloading.",
                   e->plugin->name);
         // The entry is off the list but stays allocated, and its library's count is not lowered.
         // Its holders can therefore still call the plug-in and drop their use later.
         continue;
      }
      // Read before Exit and dlclose, since the record lies inside the library and is gone once
      // that is unmapped.
      uint32_t type = e->plugin->type;
      if (e->plugin->Exit != nullptr) {
         e->plugin->Exit();
      }
      PluginLibrary *lib = e->library;
      if (--lib->plugins == 0) {
         // The library is unmapped only with its last entry. If that entry is a resident
         // transport, or the library was opened by someone else, it stays loaded.
         if (type != TARNDISKLIB_PLUGIN_TYPE_TRANSPORT_RESIDENT && lib->handle != nullptr) {
            dlclose(lib->handle);
         }
         free(lib);
      }
      free(e);
   }
   if (gLock != nullptr) {
      MXUser_DestroyExclLock(gLock);
      // Cleared so that a later registry call creates a new lock instead of using the destroyed
      // one.
      gLock = nullptr;
   }
}

// Returns an allocated path that the caller frees.
char *DiskLibPluginDirectory(void)
{
   return HostPath_Get(kPluginDir);
}

DiskLibError DiskLibPluginLoadFile(const char *path)
{
   size_t n = strlen(path);
   // The length test comes first so that path + n - 3 cannot point before the text. Only a final
   // ".so" counts, so "x.so.1" is refused.
   if (n < 3 || strcmp(path + n - 3, ".so") != 0) {
      PLUGINLOG(DISKLIB_LOG_ERROR, "Not loading plugin %s: Not a shared library.", path);
      return DISKLIBERR_INVAL;
   }
   const char *why = nullptr;
   std::string checked = CheckedPath(path, &why);
   if (checked.empty()) {
      PLUGINLOG(DISKLIB_LOG_ERROR, "Not loading plugin %s: %s.", path, why);
      return DISKLIBERR_PERMISSIONS;
   }
   // Opening the library already runs its constructors, so all path checks have to come before
   // this. RTLD_LOCAL keeps its symbols from satisfying lookups of other libraries.
   void *handle = dlopen(checked.c_str(), RTLD_LAZY | RTLD_LOCAL);
   if (handle == nullptr) {
      const char *error = dlerror();
      PLUGINLOG(DISKLIB_LOG_ERROR, "Could not load plugin %s: Cannot open library: %s.", path,
                error != nullptr ? error : "");
      return DISKLIBERR_INVAL;
   }
   PluginLibrary *lib = static_cast<PluginLibrary *>(Util_SafeCalloc(1, sizeof *lib));
   lib->handle = handle;
   DiskLibError err = Register(handle, lib, path);
   bool none;
   {
      Held held;
      none = lib->plugins == 0;
   }
   // With no entry pointing at lib, nothing else would ever free it, so both are released here.
   // Otherwise the entries own lib and this function must leave it alone.
   if (none) {
      dlclose(handle);
      free(lib);
   }
   return err;
}

DiskLibError DiskLibPluginRegisterHandle(void *libraryHandle, const char *libraryName)
{
   // A NULL handle has to be refused because on Linux dlsym takes it as a search through the whole
   // process, not as an error.
   if (libraryHandle == nullptr) {
      return DISKLIBERR_INVAL;
   }
   /* The caller opened the library and closes it: no handle is kept. */
   PluginLibrary *lib = static_cast<PluginLibrary *>(Util_SafeCalloc(1, sizeof *lib));
   // The registered entries point into the caller's library, so the caller must keep it open until
   // the registry has been unloaded.
   DiskLibError err = Register(libraryHandle, lib, libraryName);
   bool none;
   {
      Held held;
      none = lib->plugins == 0;
   }
   if (none) {
      free(lib);
   }
   return err;
}

// Maps plug-in results to the nearest DiskLib errors, so a caller can test for BUSY or NOSPACE as
// with other disks. Results without a counterpart keep their code inside a PLUGIN error. Used for
// Init and geometry results; the other disk calls go through FromPlugin.
DiskLibError DiskLibPluginConvertResult(TarnDiskLibError r)
{
   switch (r) {
   case TARNDISKLIB_E_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case TARNDISKLIB_E_INVALID_ARG:
      return DISKLIBERR_INVAL;
   case TARNDISKLIB_E_FILE_NOT_FOUND:
   case TARNDISKLIB_E_NOT_FOUND:
      return DISKLIBERR_FILENOTFOUND;
   case TARNDISKLIB_E_BUSY:
      return DISKLIBERR_BUSY;
   case TARNDISKLIB_E_NOT_SUPPORTED:
      return DISKLIBERR_NOTSUPPORTED;
   case TARNDISKLIB_E_NO_SPACE:
      return DISKLIBERR_NOSPACE;
   case TARNDISKLIB_E_CANCELLED:
      return DISKLIBERR_CANCELLED;
   case TARNDISKLIB_E_READ_ONLY:
      return DISKLIBERR_OPENRDONLY;
   case TARNDISKLIB_E_FILE_EXISTS:
      return DISKLIBERR_FILEEXISTS;
   case TARNDISKLIB_E_NO_PERMISSION:
      return DISKLIBERR_FILENOPERMISSION;
   case TARNDISKLIB_E_TOO_BIG_FOR_FS:
      return DISKLIBERR_TOOBIGFORFS;
   case TARNDISKLIB_E_NAME_TOO_LONG:
      return DISKLIBERR_NAMETOOLONG;
   case TARNDISKLIB_E_SNAPSHOT_ONE:
      // Both snapshot results become a SNAPSHOT error; this one also carries the detail value 1 to
      // keep them apart.
      return DiskLib_MakeError(DISKLIBERR_SNAPSHOT, 1);
   case TARNDISKLIB_E_SNAPSHOT_ZERO:
      return DISKLIBERR_SNAPSHOT;
   default:
      return DiskLib_MakeErrorFromPlugin(r);
   }
}

DiskLibPluginRef *DiskLibPluginFindTransport(const char *url)
{
   std::string scheme, rest;
   PluginEntry *e = FindClaiming(url, &scheme, &rest);
   if (e == nullptr) {
      return nullptr;
   }
   DiskLibPluginRef *ref = static_cast<DiskLibPluginRef *>(Util_SafeCalloc(1, sizeof *ref));
   // The use counted by FindClaiming passes to the reference, so it is not dropped here.
   ref->entry = e;
   ref->path = Util_SafeStrdup(rest.c_str());
   return ref;
}

// Gives back the use and frees the reference without closing its disk. The extent must be closed
// first, since PluginClose still reads the reference. NULL is allowed.
void DiskLibPluginRelease(DiskLibPluginRef *ref)
{
   if (ref == nullptr) {
      return;
   }
   DiskLibPluginDrop(ref->entry);
   free(ref->path);
   free(ref);
}

char *DiskLibPluginDisplayPath(const char *url)
{
   std::string scheme, rest;
   PluginEntry *e = FindClaiming(url, &scheme, &rest);
   if (e == nullptr) {
      return nullptr;
   }
   std::string out;
   const auto display = e->plugin->ops.transport.GetDisplayPath;
   if (display == nullptr) {
      out = url;
   } else {
      TarnDiskLibError r = TARNDISKLIB_E_SUCCESS;
      char *text = AskText([&](char *b, size_t *s) { return display(rest.c_str(), b, s); }, &r);
      out = scheme + "://" + (text != nullptr ? text : "???");
      free(text);
   }
   // Dropped only after the last call into the plug-in, because the use is what keeps it loaded.
   DiskLibPluginDrop(e);
   return Util_SafeStrdup(out.c_str());
}

char *DiskLibPluginTransportModes(void)
{
   std::string modes = "file:nbdssl:nbd";
   // Held to the end of the function because names keeps pointers into the plug-in records instead
   // of copies.
   Held held;
   for (uint32_t type : {TARNDISKLIB_PLUGIN_TYPE_TRANSPORT,
                         TARNDISKLIB_PLUGIN_TYPE_TRANSPORT_RESIDENT}) {
      /* Oldest first: the list is kept newest first. */
      std::vector<const char *> names;
      for (PluginEntry *e = gRegistry; e != nullptr; e = e->next) {
         if (e->plugin->type == type) {
            // Inserting at the front reverses the list. If "a" was registered before "b", the
            // registry holds b, a and the result ends in ":a:b".
            names.insert(names.begin(), e->plugin->name);
         }
      }
      for (const char *name : names) {
         modes += std::string(":") + name;
      }
   }
   return Util_SafeStrdup(modes.c_str());
}

// Opens the plug-in's disk, fills the descriptor from what it reports and wraps it in an extent.
// On failure ref->disk and *capacity are not set and the reference still belongs to the caller.
DiskLibError DiskLibPluginOpenDescriptor(DiskLibPluginRef *ref, Descriptor *d,
                                         uint32_t openFlags, DiskExtent **firstExtent,
                                         uint64_t *capacity)
{
   PLUGINLOG(DISKLIB_LOG_VERBOSE, "Sending Open request to plugin.");
   uint32_t flags = 0;
   if (openFlags & DISKLIB_OPEN_DIRECT) {
      flags |= TARNDISKLIB_OPEN_UNBUFFERED;
   }
   // The sense is inverted: the plug-in opens a single link unless the parents were asked for.
   // Read-only without DISKLIB_OPEN_PARENT therefore gives SINGLE_LINK | READ_ONLY.
   if (!(openFlags & DISKLIB_OPEN_PARENT)) {
      flags |= TARNDISKLIB_OPEN_SINGLE_LINK;
   }
   if (openFlags & DISKLIB_OPEN_RDONLY) {
      flags |= TARNDISKLIB_OPEN_READ_ONLY;
   }
   TarnDiskLibPluginDiskInfo *info = nullptr;
   TarnDiskLibError r =
      ref->entry->plugin->ops.transport.Open(ref->path, flags, sizeof(PluginExtent), &info);
   // Success without a disk record is treated as an invalid disk, as everything below reads info.
   if (r != TARNDISKLIB_E_SUCCESS || info == nullptr) {
      DiskLibError err = FromPlugin(r != TARNDISKLIB_E_SUCCESS ? r : TARNDISKLIB_E_DISK_INVAL);
      PLUGINLOG(DISKLIB_LOG_ERROR, ": \"%s\" : Failed to open using plugin: %s",
                d->printableName, Text(err));
      return err;
   }
   ref->disk = info;
   d->createType = DISKLIB_CREATETYPE_PLUGIN;
   d->cid = info->contentId;
   d->parentCid = 0xffffffffu;
   if (info->virtualHWVersion != 0) {
      DDB_Set(d->ddb, "virtualHWVersion", "%d", (int)info->virtualHWVersion);
   }
   WriteGeometryEntries(d->ddb, info);
   *capacity = info->capacity;
   // Extent and list node share one block, with the node placed directly behind the extent (p +
   // 1), so a single free releases both.
   PluginExtent *p = static_cast<PluginExtent *>(
      Util_SafeCalloc(1, sizeof(PluginExtent) + sizeof(ExtentListNode)));
   p->head.iface = &PluginExtentInterface;
   p->head.node = reinterpret_cast<ExtentListNode *>(p + 1);
   p->head.params.openFlags = openFlags;
   p->head.params.access = EXTENT_ACCESS_RW;
   p->head.params.extentType = EXTENT_TYPE_PLUGIN;
   p->head.params.sectors = info->capacity;
   p->ref = ref;
   p->capacity = info->capacity;
   p->openFlags = openFlags;
   p->head.node->extent = &p->head;
   p->head.node->next = nullptr;
   // A caller without firstExtent wants only the descriptor and the capacity. Closing the extent
   // also closes the plug-in's disk and clears ref->disk, so metadata is not reachable afterwards.
   if (firstExtent != nullptr) {
      *firstExtent = &p->head;
   } else {
      (void)PluginClose(&p->head);
   }
   return DISKLIBERR_SUCCESS;
}

// A missing key, a plug-in without metadata and a closed disk all answer success with *value NULL;
// only other plug-in errors are returned. The caller frees *value.
DiskLibError DiskLibPluginMetadataGet(DiskLibPluginRef *ref, const char *key, char **value)
{
   *value = nullptr;
   const TarnDiskLibPlugin *p = ref->entry->plugin;
   if (p->ReadMetadata == nullptr || ref->disk == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   size_t size = 0;
   TarnDiskLibError r = p->ReadMetadata(ref->disk, key, nullptr, &size);
   if (r == TARNDISKLIB_E_DISK_KEY_NOTFOUND) {
      return DISKLIBERR_SUCCESS;
   }
   if (r != TARNDISKLIB_E_BUFFER_TOOSMALL) {
      return FromPlugin(r);
   }
   char *buffer = static_cast<char *>(Util_SafeCalloc(1, size + 1));
   r = p->ReadMetadata(ref->disk, key, buffer, &size);
   if (r != TARNDISKLIB_E_SUCCESS) {
      free(buffer);
      // The key may disappear between asking for its size and reading it, which counts as missing,
      // not as an error.
      return r == TARNDISKLIB_E_DISK_KEY_NOTFOUND ? (DiskLibError)DISKLIBERR_SUCCESS
                                                  : FromPlugin(r);
   }
   *value = buffer;
   return DISKLIBERR_SUCCESS;
}

// Unlike reading, writing without plug-in support or an open disk is an error. A NULL value is
// written as empty text.
DiskLibError DiskLibPluginMetadataSet(DiskLibPluginRef *ref, const char *key, const char *value)
{
   const TarnDiskLibPlugin *p = ref->entry->plugin;
   if (p->WriteMetadata == nullptr || ref->disk == nullptr) {
      return FromPlugin(TARNDISKLIB_E_NOT_SUPPORTED);
   }
   return FromPlugin(p->WriteMetadata(ref->disk, key, value != nullptr ? value : ""));
}

// Returns an allocated array of allocated names that ends with NULL, all to be freed by the
// caller. NULL itself means that the keys could not be listed.
char **DiskLibPluginMetadataKeys(DiskLibPluginRef *ref)
{
   const TarnDiskLibPlugin *p = ref->entry->plugin;
   if (p->GetMetadataKeys == nullptr || ref->disk == nullptr) {
      return nullptr;
   }
   size_t size = 0;
   if (p->GetMetadataKeys(ref->disk, nullptr, &size) != TARNDISKLIB_E_BUFFER_TOOSMALL) {
      return nullptr;
   }
   /* Two more NULs: a list that ends without its empty text still ends. */
   char *buffer = static_cast<char *>(Util_SafeCalloc(1, size + 2));
   if (p->GetMetadataKeys(ref->disk, buffer, &size) != TARNDISKLIB_E_SUCCESS) {
      free(buffer);
      return nullptr;
   }
   std::vector<char *> keys;
   // The plug-in packs the names one after another, each ending in NUL, with an empty name as the
   // end. "a\0bc\0\0" has size 6: k goes from 0 to 2 to 5, giving "a" and "bc", and stops at the
   // NUL at 5.
   for (const char *k = buffer; k < buffer + size && *k != '\0'; k += strlen(k) + 1) {
      keys.push_back(Util_SafeStrdup(k));
   }
   free(buffer);
   // The extra zeroed element is the terminating NULL.
   char **out = static_cast<char **>(Util_SafeCalloc(keys.size() + 1, sizeof(char *)));
   for (size_t i = 0; i < keys.size(); i++) {
      out[i] = keys[i];
   }
   return out;
}

// Sends the geometry entries of the DDB to the plug-in, then writes the DDB again from the disk
// record, so the two agree whatever the plug-in answered.
DiskLibError DiskLibPluginGeometrySet(DiskLibPluginRef *ref, DDB *ddb)
{
   const TarnDiskLibPlugin *p = ref->entry->plugin;
   TarnDiskLibPluginDiskInfo *info = ref->disk;
   if (info == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // A plug-in that cannot change its geometry wins over the DDB: the entries are overwritten with
   // the disk's values and the call still succeeds.
   if (p->SetGeometry == nullptr) {
      WriteGeometryEntries(ddb, info);
      return DISKLIBERR_SUCCESS;
   }
   char *adapter = DDB_Get(ddb, "adapterType");
   // Stays the choice for a missing entry and for any name other than "lsilogic" and "ide".
   uint32_t type = TARNDISKLIB_ADAPTER_BUSLOGIC;
   if (adapter != nullptr && strcmp(adapter, "lsilogic") == 0) {
      type = TARNDISKLIB_ADAPTER_LSILOGIC;
   } else if (adapter != nullptr && strcmp(adapter, "ide") == 0) {
      type = TARNDISKLIB_ADAPTER_IDE;
   }
   free(adapter);
   TarnDiskLibPluginGeometry physical = {DDBNumber(ddb, "geometry.cylinders"),
                                         DDBNumber(ddb, "geometry.heads"),
                                         DDBNumber(ddb, "geometry.sectors")};
   TarnDiskLibPluginGeometry bios = {DDBNumber(ddb, "geometry.biosCylinders"),
                                     DDBNumber(ddb, "geometry.biosHeads"),
                                     DDBNumber(ddb, "geometry.biosSectors")};
   TarnDiskLibError r = p->SetGeometry(info, type, &physical, &bios);
   // Only an accepted geometry enters the disk record. After a refusal the write below therefore
   // puts the previous values back into the DDB.
   if (r == TARNDISKLIB_E_SUCCESS) {
      info->adapterType = type;
      info->cylinders = physical.cylinders;
      info->heads = physical.heads;
      info->sectors = physical.sectors;
      info->biosCylinders = bios.cylinders;
      info->biosHeads = bios.heads;
      info->biosSectors = bios.sectors;
   }
   WriteGeometryEntries(ddb, info);
   return DiskLibPluginConvertResult(r);
}

// Visits the entries of one type without holding the lock, so the visitor may call registry
// functions. A use on the current entry keeps it allocated meanwhile. The visitor also gets the
// entry itself and can pass it to DiskLibPluginHold to keep it beyond the visit.
void DiskLibPluginIterate(uint32_t type, DiskLibPluginVisitor visit, void *data)
{
   PluginEntry *e = nullptr;
   {
      Held held;
      for (e = gRegistry; e != nullptr && e->plugin->type != type; e = e->next) {
      }
      if (e != nullptr) {
         e->useCount++;
      }
   }
   while (e != nullptr) {
      bool more = visit(data, e->plugin, e);
      PluginEntry *next = nullptr;
      {
         Held held;
         if (more) {
            // The search starts from e only after the visit, and the next entry is counted before
            // e is given up, all under one lock. Plug-ins registered during the walk go to the
            // head of the list and are not visited. If the visitor answers false, next stays NULL
            // and the walk ends.
            for (next = e->next; next != nullptr && next->plugin->type != type;
                 next = next->next) {
            }
            if (next != nullptr) {
               next->useCount++;
            }
         }
         e->useCount--;
      }
      e = next;
   }
}

// Adds a use to an entry the caller already holds or is just visiting; a bare pointer kept from
// earlier may already have been freed.
void DiskLibPluginHold(void *entry)
{
   Held held;
   static_cast<PluginEntry *>(entry)->useCount++;
}

// Gives back one use and does nothing else: even at zero the plug-in stays registered until
// DiskLibPluginUnloadAll. NULL is ignored and the count does not go below zero.
void DiskLibPluginDrop(void *entry)
{
   if (entry == nullptr) {
      return;
   }
   Held held;
   PluginEntry *e = static_cast<PluginEntry *>(entry);
   if (e->useCount > 0) {
      e->useCount--;
   }
}

// The operations that DiskLibPluginOpenDescriptor attaches to each extent it builds. Slots not
// named here are zero.
const ExtentInterface PluginExtentInterface = {
   .name = "plugin",
   .Open = PluginOpenSlot,
   .Close = PluginClose,
   .ProcessBlock = PluginProcessBlock,
   .DoRWv = PluginDoRWv,
   .GetInfo = PluginGetInfo,
   .Wait = PluginWait,
   .GetSpaceUsed = PluginGetSpaceUsed,
};

}  // extern "C"
