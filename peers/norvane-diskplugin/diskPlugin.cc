/*
 * Our own disk-library plug-ins.
 *
 * "norvanefile" (transport): "norvanefile://<image>" is a raw image file of
 * whole sectors; the disk's metadata lives beside it in "<image>.meta", one
 * "key=value" line each.  A path ending in "?deferred" answers every IO
 * with "pending" and completes it when the library waits.
 *
 * "NorvaneNasPlugin" (NAS): claims servers whose name begins with "nas-";
 * clones by copying the file, reserves space by growing it, and has no
 * extended statistics.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "disklib/nas/diskLibPlugin.h"

namespace {

TarnDiskLibPluginLogFunc gLog = nullptr;

struct Pending {
   bool read;
   uint64_t start;
   uint64_t count;
   uint8_t *buffer;
   TarnDiskLibPluginIODone done;
   void *doneData;
};

struct FileDisk {
   TarnDiskLibPluginDiskInfo info;   /* first: the handle is its address */
   int fd;
   bool readOnly;
   bool deferred;
   std::string image;
   std::map<std::string, std::string> meta;
   std::vector<Pending> pending;
};

FileDisk *Disk(TarnDiskLibPluginDiskInfo *info)
{
   return reinterpret_cast<FileDisk *>(info);
}

void LoadMeta(FileDisk *d)
{
   std::ifstream in(d->image + ".meta");
   std::string line;
   while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
         d->meta[line.substr(0, eq)] = line.substr(eq + 1);
      }
   }
}

bool SaveMeta(FileDisk *d)
{
   std::string path = d->image + ".meta";
   std::string temp = path + ".tmp";
   {
      std::ofstream out(temp, std::ios::trunc);
      for (const auto &kv : d->meta) {
         out << kv.first << "=" << kv.second << "\n";
      }
      if (!out.flush()) {
         return false;
      }
   }
   return rename(temp.c_str(), path.c_str()) == 0;
}

/* A text into a size-asked buffer. */
TarnDiskLibError Answer(const std::string &text, char *buffer, size_t *size)
{
   if (size == nullptr) {
      return TARNDISKLIB_E_INVALID_ARG;
   }
   if (buffer == nullptr || *size < text.size() + 1) {
      *size = text.size() + 1;
      return TARNDISKLIB_E_BUFFER_TOOSMALL;
   }
   memcpy(buffer, text.c_str(), text.size() + 1);
   *size = text.size() + 1;
   return TARNDISKLIB_E_SUCCESS;
}

TarnDiskLibError FileInit(TarnDiskLibPluginLogFunc log, TarnDiskLibPluginLogFunc,
                          TarnDiskLibPluginLogFunc)
{
   gLog = log;
   gLog("norvanefile plug-in ready (%d).", 1);
   return TARNDISKLIB_E_SUCCESS;
}

TarnDiskLibError FileOpen(const char *path, uint32_t flags, uint32_t, TarnDiskLibPluginDiskInfo **out)
{
   std::string image = path;
   const std::string suffix = "?deferred";
   bool deferred = image.size() > suffix.size() &&
                   image.compare(image.size() - suffix.size(), suffix.size(), suffix) == 0;
   if (deferred) {
      image.resize(image.size() - suffix.size());
   }
   bool readOnly = (flags & TARNDISKLIB_OPEN_READ_ONLY) != 0;
   int fd = open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
   if (fd < 0) {
      return errno == ENOENT ? TARNDISKLIB_E_FILE_NOT_FOUND : TARNDISKLIB_E_NO_PERMISSION;
   }
   struct stat st;
   if (fstat(fd, &st) != 0 || st.st_size % 512 != 0) {
      close(fd);
      return TARNDISKLIB_E_DISK_INVAL;
   }
   FileDisk *d = new FileDisk();
   d->fd = fd;
   d->readOnly = readOnly;
   d->deferred = deferred;
   d->image = image;
   LoadMeta(d);
   d->info.capacity = (uint64_t)st.st_size / 512;
   d->info.adapterType = TARNDISKLIB_ADAPTER_LSILOGIC;
   d->info.contentId = 0x5eed0001u;
   d->info.virtualHWVersion = 21;
   *out = &d->info;
   return TARNDISKLIB_E_SUCCESS;
}

TarnDiskLibError FileClose(TarnDiskLibPluginDiskInfo *info)
{
   FileDisk *d = Disk(info);
   close(d->fd);
   delete d;
   return TARNDISKLIB_E_SUCCESS;
}

TarnDiskLibError Transfer(FileDisk *d, const Pending &p)
{
   if (p.start + p.count > d->info.capacity) {
      return TARNDISKLIB_E_DISK_INVAL;
   }
   if (!p.read && d->readOnly) {
      return TARNDISKLIB_E_READ_ONLY;
   }
   size_t bytes = (size_t)p.count * 512;
   off_t offset = (off_t)(p.start * 512);
   ssize_t n = p.read ? pread(d->fd, p.buffer, bytes, offset)
                      : pwrite(d->fd, p.buffer, bytes, offset);
   return n == (ssize_t)bytes ? TARNDISKLIB_E_SUCCESS : TARNDISKLIB_E_NO_SPACE;
}

TarnDiskLibError FileIO(TarnDiskLibPluginDiskInfo *info, bool read, uint64_t start,
                        uint64_t count, uint8_t *buffer, TarnDiskLibPluginIODone done,
                        void *doneData)
{
   FileDisk *d = Disk(info);
   Pending p = {read, start, count, buffer, done, doneData};
   if (d->deferred) {
      d->pending.push_back(p);
      return TARNDISKLIB_E_PENDING;
   }
   return Transfer(d, p);
}

uint32_t FileWait(TarnDiskLibPluginDiskInfo *info)
{
   FileDisk *d = Disk(info);
   std::vector<Pending> now;
   now.swap(d->pending);
   for (const Pending &p : now) {
      p.done(p.doneData, Transfer(d, p));
   }
   return (uint32_t)now.size();
}

TarnDiskLibError FileDisplayPath(const char *path, char *buffer, size_t *size)
{
   const char *slash = strrchr(path, '/');
   return Answer(slash != nullptr ? slash + 1 : path, buffer, size);
}

TarnDiskLibError FileKeys(TarnDiskLibPluginDiskInfo *info, char *buffer, size_t *size)
{
   FileDisk *d = Disk(info);
   std::string all;
   for (const auto &kv : d->meta) {
      all += kv.first;
      all += '\0';
   }
   if (size == nullptr) {
      return TARNDISKLIB_E_INVALID_ARG;
   }
   if (buffer == nullptr || *size < all.size() + 1) {
      *size = all.size() + 1;
      return TARNDISKLIB_E_BUFFER_TOOSMALL;
   }
   memcpy(buffer, all.data(), all.size());
   buffer[all.size()] = '\0';
   return TARNDISKLIB_E_SUCCESS;
}

TarnDiskLibError FileRead(TarnDiskLibPluginDiskInfo *info, const char *key, char *buffer,
                          size_t *size)
{
   FileDisk *d = Disk(info);
   auto it = d->meta.find(key);
   if (it == d->meta.end()) {
      return TARNDISKLIB_E_DISK_KEY_NOTFOUND;
   }
   return Answer(it->second, buffer, size);
}

TarnDiskLibError FileWrite(TarnDiskLibPluginDiskInfo *info, const char *key, const char *value)
{
   FileDisk *d = Disk(info);
   if (d->readOnly) {
      return TARNDISKLIB_E_READ_ONLY;
   }
   if (strchr(key, '=') != nullptr || strchr(key, '\n') != nullptr ||
       strchr(value, '\n') != nullptr) {
      return TARNDISKLIB_E_INVALID_ARG;
   }
   std::map<std::string, std::string> before = d->meta;
   d->meta[key] = value;
   if (!SaveMeta(d)) {
      d->meta = before;
      return TARNDISKLIB_E_NO_SPACE;
   }
   return TARNDISKLIB_E_SUCCESS;
}

TarnDiskLibError FileSetGeometry(TarnDiskLibPluginDiskInfo *info, uint32_t adapter,
                                 const TarnDiskLibPluginGeometry *physical,
                                 const TarnDiskLibPluginGeometry *bios)
{
   if (physical->heads == 0 || physical->sectors == 0) {
      return TARNDISKLIB_E_INVALID_ARG;
   }
   (void)info;
   (void)adapter;
   (void)bios;
   return TARNDISKLIB_E_SUCCESS;
}

/* The NAS plug-in. */
struct NasSession {
   std::string server;
};

TarnDiskLibError NasStart(const TarnDiskLibNasMountInfo *mount, uint32_t, void **session)
{
   if (mount == nullptr || mount->remoteServer == nullptr ||
       strncmp(mount->remoteServer, "nas-", 4) != 0) {
      return TARNDISKLIB_E_NOT_SUPPORTED;
   }
   *session = new NasSession{mount->remoteServer};
   return TARNDISKLIB_E_SUCCESS;
}

TarnDiskLibError NasEnd(void *session)
{
   delete static_cast<NasSession *>(session);
   return TARNDISKLIB_E_SUCCESS;
}

TarnDiskLibError CopyFile(const char *from, const char *to)
{
   std::ifstream in(from, std::ios::binary);
   if (!in) {
      return TARNDISKLIB_E_FILE_NOT_FOUND;
   }
   struct stat st;
   if (stat(to, &st) == 0) {
      return TARNDISKLIB_E_FILE_EXISTS;
   }
   std::ofstream out(to, std::ios::binary);
   out << in.rdbuf();
   return out.flush() ? TARNDISKLIB_E_SUCCESS : TARNDISKLIB_E_NO_SPACE;
}

TarnDiskLibError NasExec(void *, TarnDiskLibNasRequest *request)
{
   TarnDiskLibError r = TARNDISKLIB_E_NOT_SUPPORTED;
   switch (request->primitive) {
   case TARNDISKLIB_NAS_PRIM_CLONE:
      r = (request->u.clone.flags & 4u) == 0
             ? CopyFile(request->u.clone.sourcePath, request->u.clone.destinationPath)
             : TARNDISKLIB_E_NOT_SUPPORTED;
      if (r == TARNDISKLIB_E_SUCCESS && request->progress != nullptr) {
         (void)request->progress(request->progressData, 100);
      }
      break;
   case TARNDISKLIB_NAS_PRIM_RESERVE_SPACE:
      r = truncate(request->u.reserveSpace.path, (off_t)request->u.reserveSpace.size) == 0
             ? TARNDISKLIB_E_SUCCESS
             : TARNDISKLIB_E_NO_SPACE;
      break;
   default:
      break;
   }
   if (request->result != nullptr) {
      *request->result = r;
   }
   return r;
}

TarnDiskLibError NasSupport(void *, uint32_t primitive)
{
   return primitive == TARNDISKLIB_NAS_PRIM_EXT_STATS ? TARNDISKLIB_E_NOT_SUPPORTED
                                                      : TARNDISKLIB_E_SUCCESS;
}

TarnDiskLibPlugin MakeFilePlugin(const char *name)
{
   TarnDiskLibPlugin p = {};
   p.version = TARNDISKLIB_PLUGIN_VERSION;
   p.type = TARNDISKLIB_PLUGIN_TYPE_TRANSPORT;
   p.name = name;
   p.Init = FileInit;
   p.ops.transport.Open = FileOpen;
   p.ops.transport.Close = FileClose;
   p.ops.transport.IO = FileIO;
   p.ops.transport.GetDisplayPath = FileDisplayPath;
   p.Wait = FileWait;
   p.GetMetadataKeys = FileKeys;
   p.ReadMetadata = FileRead;
   p.WriteMetadata = FileWrite;
   p.SetGeometry = FileSetGeometry;
   return p;
}

TarnDiskLibPlugin MakeNasPlugin(const char *name)
{
   TarnDiskLibPlugin p = {};
   p.version = TARNDISKLIB_PLUGIN_VERSION;
   p.type = TARNDISKLIB_PLUGIN_TYPE_NAS;
   p.name = name;
   p.ops.nas.StartSession = NasStart;
   p.ops.nas.EndSession = NasEnd;
   p.ops.nas.ExecPrimitive = NasExec;
   p.ops.nas.SupportStatus = NasSupport;
   return p;
}

#if defined(DISKPLUGIN_ODD) || defined(DISKPLUGIN_NONE)
TarnDiskLibError FailingInit(TarnDiskLibPluginLogFunc, TarnDiskLibPluginLogFunc,
                             TarnDiskLibPluginLogFunc)
{
   return TARNDISKLIB_E_NOT_SUPPORTED;
}

TarnDiskLibPlugin Future()
{
   TarnDiskLibPlugin p = MakeFilePlugin("future");
   p.version = 2;
   return p;
}

TarnDiskLibPlugin Unnamed()
{
   return MakeFilePlugin(nullptr);
}

TarnDiskLibPlugin NoClose()
{
   TarnDiskLibPlugin p = MakeFilePlugin("noclose");
   p.ops.transport.Close = nullptr;
   return p;
}

TarnDiskLibPlugin Refusing()
{
   TarnDiskLibPlugin p = MakeFilePlugin("refusing");
   p.Init = FailingInit;
   return p;
}

TarnDiskLibPlugin Older()
{
   TarnDiskLibPlugin p = MakeFilePlugin("older");
   p.minorVersion = -1;
   return p;
}

TarnDiskLibPlugin NasWithoutSupport()
{
   TarnDiskLibPlugin p = MakeNasPlugin("nasnosupport");
   p.ops.nas.SupportStatus = nullptr;
   return p;
}

TarnDiskLibPlugin gFuture = Future();
TarnDiskLibPlugin gNasWithoutSupport = NasWithoutSupport();
TarnDiskLibPlugin gUnnamed = Unnamed();
TarnDiskLibPlugin gNoClose = NoClose();
TarnDiskLibPlugin gRefusing = Refusing();
TarnDiskLibPlugin gOlder = Older();
#endif

#if defined(DISKPLUGIN_ODD)
TarnDiskLibPlugin gDuplicate = MakeFilePlugin("norvanefile");
TarnDiskLibPlugin gOddFile = MakeFilePlugin("oddfile");
const TarnDiskLibPlugin *gRecords[] = {&gFuture, &gUnnamed, &gNoClose, &gRefusing, &gOlder,
                                       &gNasWithoutSupport, &gDuplicate, &gOddFile, nullptr};
#elif defined(DISKPLUGIN_NONE)
const TarnDiskLibPlugin *gRecords[] = {&gFuture, &gUnnamed, &gNoClose, &gRefusing, &gOlder,
                                       &gNasWithoutSupport, nullptr};
#else
TarnDiskLibPlugin gFile = MakeFilePlugin("norvanefile");
TarnDiskLibPlugin gNas = MakeNasPlugin("NorvaneNasPlugin");
const TarnDiskLibPlugin *gRecords[] = {&gFile, &gNas, nullptr};
#endif

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const TarnDiskLibPlugin *const *TarnDiskLibPlugin_EntryPoint =
   gRecords;
}
