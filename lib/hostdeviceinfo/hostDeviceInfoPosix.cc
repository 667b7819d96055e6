/*
 * The finders of host devices on Linux: device nodes tested one by one,
 * directory listings of /proc/ide, /proc/sys/dev/parport, /dev and
 * /dev/disk/by-id, and ALSA's device hints for sound.  Every fixed path goes
 * through the host-path seam; the records name the devices by their real
 * paths ("/dev/sr0"), never the prefixed ones.
 *
 * The finders of CD-ROMs, floppies, serial ports, generic SCSI and PCI
 * devices hand out a copy of the HAL layer's list when a HAL back end runs
 * and serves the type; the disk finder asks only when its by-id pass found
 * nothing; sound and parallel ports are always probed.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file/file.h"
#include "hostdeviceinfo/hostDeviceInfo.h"
#include "log/log.h"
#include "system/hostPath.h"
#include "system/hostinfo.h"
#include "core/panic.h"
#include "system/posix.h"
#include "thread/vthreadBase.h"
#include "util/util.h"
#include "unicode/unicodeOperations.h"

namespace {

/* Requests of the probes (their values as the kernel defines them). */
constexpr unsigned long kCdromDriveStatus = 0x5326;
constexpr unsigned long kBlkGetSize = 0x1260;
constexpr unsigned long kFdGetDrvPrm = 0x80800211;
constexpr unsigned long kTiocGSerial = 0x541E;
constexpr unsigned long kSgGetScsiId = 0x2276;
constexpr unsigned long kSndDspGetBlkSize = 0xc0045004;

/* A major of 8 stands for every SCSI-disk major. */
constexpr int kScsiDiskMajor = 8;
// Used for IDE CD-ROM drives and NVMe namespaces, which are picked by name rather than by major.
// OpenAndCheck tests for it before it converts the wanted major to unsigned.
constexpr int kAnyMajor = -1;

unsigned int MajorOf(dev_t dev)
{
   return gnu_dev_major(dev);
}

unsigned int MinorOf(dev_t dev)
{
   return gnu_dev_minor(dev);
}

// open and ioctl are variadic, so they need these fixed-argument wrappers to fit the function
// pointers of the operations table.
int RealOpen(const char *path, int flags)
{
   return open(path, flags);
}

int RealIoctl(int fd, unsigned long request, void *arg)
{
   return ioctl(fd, request, arg);
}

// The initialisers are positional and must follow the field order of HostDeviceInfoSysOps.
const HostDeviceInfoSysOps kRealOps = {RealOpen, fstat, stat, RealIoctl, close,
                                       Posix_Dlopen, dlsym, dlclose};
// The table through which the finders open, stat and query nodes and load ALSA. Directory
// listings, the /proc/ide media files and the environment do not go through it, so replacing the
// table leaves those reads as they are. Paths handed to it have already been through Host().
const HostDeviceInfoSysOps *gOps = &kRealOps;

// Copies the path HostPath_Get allocates and frees the original, so callers have nothing to
// release. The result is for opening and listing; a device record must be given the path from
// before this call.
std::string Host(const std::string &path)
{
   char *hostPath = HostPath_Get(path.c_str());
   VERIFY(hostPath != nullptr);
   std::string out = hostPath;
   free(hostPath);
   return out;
}

/* The entries of a host directory in the listing's own order; false when it
 * cannot be listed. */
bool List(const char *dir, std::vector<std::string> *names)
{
   // Starts as null so that the free below is harmless if the listing fails without setting it. A
   // negative count skips the loop and gives false, while an empty directory gives true with
   // nothing added. Callers that need entries therefore test for both.
   char **ids = nullptr;
   int count = File_ListDirectory(Host(dir).c_str(), &ids);
   // The frees below may change errno, so the listing's value is put back for the caller.
   int saved = errno;
   for (int i = 0; i < count; i++) {
      names->push_back(ids[i]);
      free(ids[i]);
   }
   free(ids);
   errno = saved;
   return count >= 0;
}

bool IsScsiDiskMajor(unsigned int major)
{
   // Linux spreads SCSI disks over sixteen majors, 16 disks to each: 8, then 65 to 71, then 128 to
   // 135. The seventeenth disk, /dev/sdq, has major 65 and would be missed by a test for 8 alone.
   return major == 8 || (major >= 65 && major <= 71) || (major >= 128 && major <= 135);
}

bool IsIdeMajor(unsigned int major)
{
   // This set shares no number with the SCSI disk majors or with 11. CheckDevCDROM relies on that
   // to place /dev/cdrom in one of its two modes and not in both.
   return major == 3 || major == 22 || major == 33 || major == 34 || major == 56 ||
          major == 57 || (major >= 88 && major <= 91);
}

// Compares minors alone, so a list passed here should hold one family of devices. The finders keep
// separate IDE, SCSI and NVMe lists for this reason and join them at the end; minor 0 in one
// family does not hide minor 0 in another.
bool HasMinor(const HostDevice *list, uint32_t minor)
{
   for (; list != nullptr; list = list->next) {
      if (list->minor == minor) {
         return true;
      }
   }
   return false;
}

/*
 * Opens the node without blocking, requires its type and major and, with an
 * ioctl argument, a successful ioctl; the node's minor on success.
 */
bool OpenAndCheck(const std::string &path, bool character, int major, unsigned long request,
                  void *arg, uint32_t *minor, int *ioctlResult = nullptr)
{
   // O_NONBLOCK lets a CD-ROM drive open with no disc in it and keeps a serial port from waiting
   // for a carrier. Read-only access is enough for the queries made here.
   int fd = gOps->open(Host(path).c_str(), O_RDONLY | O_NONBLOCK);
   if (fd < 0) {
      return false;
   }
   struct stat st;
   // Type and numbers come from the open descriptor, so they describe the same node that the ioctl
   // below will query, even if the path is a symbolic link such as those in /dev/disk/by-id.
   bool ok = gOps->fstat(fd, &st) == 0 && (character ? S_ISCHR(st.st_mode) : S_ISBLK(st.st_mode));
   if (ok) {
      unsigned int nodeMajor = MajorOf(st.st_rdev);
      ok = major == kAnyMajor || (major == kScsiDiskMajor ? IsScsiDiskMajor(nodeMajor)
                                                           : (unsigned int)major == nodeMajor);
   }
   // A null arg means that no query is made: the parallel port finder uses this to accept a node
   // on type and major alone. The request is not sent to a node of the wrong type or major, where
   // the same number could mean something else.
   if (ok && arg != nullptr) {
      int result = gOps->ioctl(fd, request, arg);
      ok = result >= 0;
      if (ioctlResult != nullptr) {
         *ioctlResult = result;
      }
   }
   // The minor is written on success alone; on failure the caller's variable keeps its earlier
   // value.
   if (ok) {
      *minor = (uint32_t)MinorOf(st.st_rdev);
   }
   gOps->close(fd);
   return ok;
}

bool CheckBlockSize(const std::string &path, int major, uint32_t *minor)
{
   // A drive without a medium can open and answer the query with a size of zero. Such a node is
   // turned down, although its minor has then already been stored.
   unsigned long sectors = 0;
   return OpenAndCheck(path, false, major, kBlkGetSize, &sectors, minor) && sectors > 0;
}

/* A record for a passing node, unless the duplicate check finds its minor. */
void Prepend(HostDevice **list, const std::string &name, const std::string &path,
             uint8_t scsi, uint32_t minor, bool checkDups)
{
   // The record added first wins. Finders therefore probe in order of preference, and a later name
   // for the same minor is dropped. Adding at the head also leaves the list in reverse order of
   // discovery, which callers undo with HostDevice_ReverseList where they want probing order.
   if (checkDups && HasMinor(*list, minor)) {
      return;
   }
   *list = HostDevice_New(name.c_str(), path.c_str(), *list);
   (*list)->scsi = scsi;
   (*list)->minor = minor;
}

/* The first bytes of /proc/ide/<entry>/media. */
std::string IdeMedia(const std::string &entry)
{
   // Stays empty when the media file cannot be opened. The callers' searches for "cdrom" or "disk"
   // then find nothing and the entry is skipped.
   std::string text;
   FILE *file = Posix_Fopen(Host("/proc/ide/" + entry + "/media").c_str(), "r");
   if (file == nullptr) {
      return text;
   }
   char buffer[256];
   size_t n = fread(buffer, 1, sizeof buffer - 1, file);
   fclose(file);
   text.assign(buffer, n);
   return text;
}

enum CdromMode { kIdeMode, kScsiMode };

// Decides whether /dev/cdrom belongs in the list being built. The stat follows a symbolic link, so
// the numbers are those of the drive behind it. Example: a link to a block node with major 11 and
// minor 0 gives false in IDE mode and true in SCSI mode, unless checkDups is set and minor 0 is
// already listed.
bool CheckDevCDROM(CdromMode mode, const HostDevice *list, bool checkDups, uint32_t *minor)
{
   struct stat st;
   if (gOps->stat(Host("/dev/cdrom").c_str(), &st) != 0) {
      Log("%s: can't stat /dev/cdrom: %s\n", "HostDeviceInfoCheckDevCDROM", strerror(errno));
      return false;
   }
   *minor = (uint32_t)MinorOf(st.st_rdev);
   // The duplicate test comes before the type test, so a drive already listed is left out without
   // a log line. The minor has been stored by then, so callers must go by the return value.
   if (checkDups && HasMinor(list, *minor)) {
      return false;
   }
   unsigned int major = MajorOf(st.st_rdev);
   bool device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
   bool ide = device && IsIdeMajor(major);
   bool scsi = device && (major == 11 || IsScsiDiskMajor(major));
   if (!ide && !scsi) {
      Log("%s: unable to determine type of device /dev/cdrom\n", "HostDeviceInfoCheckDevCDROM");
      return false;
   }
   return mode == kIdeMode ? ide : scsi;
}

// True means that the HAL layer has answered, even if its list is empty; callers must test the
// result and not the list. On false the list is untouched and the caller goes on to probe.
bool FromHal(int type, HostDevice **list)
{
   if (!HAL_IsInUse() || !HALHasDeviceType(type)) {
      return false;
   }
   *list = HALCopyDeviceList(type);
   return true;
}

std::string Format(const char *format, int n)
{
   char buffer[64];
   int length = snprintf(buffer, sizeof buffer, format, n);
   // A name cut short would point at another node, so truncation is treated as a programming
   // error. The format must take exactly one int.
   VERIFY(length > 0 && (size_t)length < sizeof buffer);
   return buffer;
}

/* ---- ALSA hints, loaded by name ---- */

typedef int (*SndDeviceNameHintFn)(int card, const char *iface, void ***hints);
typedef char *(*SndDeviceNameGetHintFn)(const void *hint, const char *id);
typedef int (*SndDeviceNameFreeHintFn)(void **hints);

/* What the ALSA look-up found and what it has to say, kept for the finder
 * to log and list in its own turn. */
struct AlsaFinding {
   std::vector<std::pair<std::string, std::string>> records;   /* name, path */
   std::vector<std::string> logs;
};

/* The look-up itself, through ops; it logs nothing and touches no shared
 * state, so it may run on a thread of its own. */
AlsaFinding ProbeAlsa(const HostDeviceInfoSysOps &ops)
{
   static const char kFn[] = "HostDeviceInfoFindHostAlsaSoundDevices";
   AlsaFinding out;
   // RTLD_GLOBAL makes ALSA's symbols visible to further libraries that it loads itself. From here
   // on, each return path must close the library again.
   void *lib = ops.dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
   if (lib == nullptr) {
      out.logs.push_back(std::string(kFn) + ": Failed loading ALSA library to detect sound devices.\n");
      return out;
   }
   const char *names[] = {"snd_device_name_hint", "snd_device_name_get_hint",
                          "snd_device_name_free_hint"};
   void *syms[3];
   for (int i = 0; i < 3; i++) {
      syms[i] = ops.dlsym(lib, names[i]);
      if (syms[i] == nullptr) {
         // dlerror returns null when the C library has no error recorded, as can happen when the
         // look-up went through a replacement dlsym. A null must not be added to a string, hence
         // the fallback.
         const char *error = dlerror();
         out.logs.push_back(std::string(kFn) + ": Failed to load ALSA library symbol: (" +
                            names[i] + "): " + (error != nullptr ? error : "") + ".\n");
         ops.dlclose(lib);
         return out;
      }
   }
   auto hintFn = reinterpret_cast<SndDeviceNameHintFn>(syms[0]);
   auto getHint = reinterpret_cast<SndDeviceNameGetHintFn>(syms[1]);
   auto freeHint = reinterpret_cast<SndDeviceNameFreeHintFn>(syms[2]);

   void **hints = nullptr;
   // Card -1 asks for the hints of all cards. On success the result is an array ended by a null
   // pointer, to be released with the library's own free function.
   if (hintFn(-1, "pcm", &hints) < 0 || hints == nullptr) {
      out.logs.push_back(std::string(kFn) + ": Failed to get list of ALSA PCM devices.\n");
      ops.dlclose(lib);
      return out;
   }
   if (hints[0] != nullptr) {
      out.records.emplace_back("ALSA: Default sound card", "default");
   }
   int kept = 0;
   // The limit counts names that are kept, not hints looked at. With the default entry above, the
   // finding holds at most six records.
   for (void **hint = hints; *hint != nullptr && kept < 5; hint++) {
      char *name = getHint(*hint, "NAME");
      // The name is heap memory owned by this loop and must be freed on both paths. free accepts
      // the null of a hint without a name.
      if (name == nullptr || (strncmp(name, "default:", 8) != 0 &&
                              strncmp(name, "sysdefault:", 11) != 0)) {
         free(name);
         continue;
      }
      char *desc = getHint(*hint, "DESC");
      std::string text = desc != nullptr ? desc : name;
      free(desc);
      // Keeps the label up to the first comma: "USB Audio, Front" becomes "ALSA: USB Audio".
      // Without a description the name is used, so "default:CARD=0,DEV=0" is shown as "ALSA:
      // default:CARD=0", while the path keeps the full name that ALSA needs to open the device.
      size_t comma = text.find(',');
      if (comma != std::string::npos) {
         text.resize(comma);
      }
      out.records.emplace_back("ALSA: " + text, name);
      free(name);
      kept++;
   }
   freeHint(hints);
   // Records and log lines are copies by now, so nothing in them points into the library once it
   // is unloaded.
   ops.dlclose(lib);
   return out;
}

/* A look-up started ahead of the finder (HostDeviceInfo_PrefetchSoundDevices):
 * loading ALSA and reading its configuration is most of a host-services
 * start's device probing, and nothing else waits for it.  The finder takes
 * its answer only when made through the operations it would use itself. */
struct AlsaPrefetch {
   // Guards starting and collecting the worker. The worker fills found without taking this lock;
   // the others join it before they touch found, and that join makes its writes visible. The
   // worker must not start taking the lock, because it is joined while the lock is held and both
   // sides would wait forever.
   std::mutex lock;
   std::thread worker;
   HostDeviceInfoSysOps ops{};
   AlsaFinding found;
   ~AlsaPrefetch()
   {
      // Destroying a std::thread that is still joinable ends the process, so an answer nobody
      // collected is waited for here.
      if (worker.joinable()) {
         worker.join();
      }
   }
};

AlsaPrefetch &Prefetch()
{
   static AlsaPrefetch prefetch;
   return prefetch;
}

// Compares just the three operations ProbeAlsa calls. A difference in the others cannot change
// what it finds.
bool SameOps(const HostDeviceInfoSysOps &a, const HostDeviceInfoSysOps &b)
{
   return a.dlopen == b.dlopen && a.dlsym == b.dlsym && a.dlclose == b.dlclose;
}

void FindAlsaSoundDevices(HostDevice **list)
{
   static const char kFn[] = "HostDeviceInfoFindHostAlsaSoundDevices";
   AlsaFinding found;
   bool ahead = false;
   {
      AlsaPrefetch &p = Prefetch();
      std::lock_guard<std::mutex> hold(p.lock);
      // A finished worker stays joinable until it is joined, so this means "an answer is pending",
      // not "still running". Joining uses the answer up: the next search probes afresh unless
      // another look-up is started first.
      if (p.worker.joinable()) {
         p.worker.join();
         ahead = SameOps(p.ops, *gOps);
         found = std::move(p.found);
         p.found = AlsaFinding();
      }
   }
   // Tested after the worker has been collected, so a look-up started before the variable was set
   // does not linger. Its findings are dropped unlogged. The variable's value serves only as the
   // reason in the log; even an empty value turns ALSA off.
   const char *skip = Posix_Getenv(HOSTDEVICEINFO_NO_ALSA_ENV);
   if (skip != nullptr) {
      Log("%s: Not loading ALSA library to detect sound devices: %s\n", kFn, skip);
      return;
   }
   if (!ahead) {
      // Reached when no look-up was pending or when it ran through other operations; in the second
      // case its findings are replaced here.
      found = ProbeAlsa(*gOps);
   }
   for (const std::string &line : found.logs) {
      // The line goes through "%s" because it can hold text from dlerror, in which a percent sign
      // would be taken as a format.
      Log("%s", line.c_str());
   }
   for (const auto &r : found.records) {
      *list = HostDevice_New(r.first.c_str(), r.second.c_str(), *list);
   }
}

/* "nvme<digits>n<digit>..." without a "p" from that "n" on. */
bool IsNvmeNamespace(const std::string &name)
{
   if (name.compare(0, 4, "nvme") != 0) {
      return false;
   }
   size_t i = 4;
   size_t digits = i;
   while (i < name.size() && isdigit((unsigned char)name[i])) {
      i++;
   }
   if (i == digits || i + 1 >= name.size() || name[i] != 'n' ||
       !isdigit((unsigned char)name[i + 1])) {
      return false;
   }
   return name.find('p', i) == std::string::npos;
}

/* A by-id name ending in "-part" and nothing but digits names a partition. */
bool IsPartition(const std::string &name)
{
   // Searches from the end because the marker can also occur within a disk's own name. "x-part12"
   // leaves "12" and is a partition; "x-part" leaves nothing and "x-part1-disk" leaves "1-disk",
   // so both are treated as whole disks.
   size_t at = name.rfind("-part");
   if (at == std::string::npos) {
      return false;
   }
   std::string tail = name.substr(at + 5);
   return !tail.empty() && std::all_of(tail.begin(), tail.end(),
                                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

extern "C" {

void HostDeviceInfo_PrefetchSoundDevices(void)
{
   if (Posix_Getenv(HOSTDEVICEINFO_NO_ALSA_ENV) != nullptr) {
      return;
   }
   AlsaPrefetch &p = Prefetch();
   std::lock_guard<std::mutex> hold(p.lock);
   // One look-up at a time: a repeated call keeps the pending answer, even if the operations have
   // been replaced since.
   if (p.worker.joinable()) {
      return;
   }
   // Copied by value before the thread starts, so a later HostDeviceInfo_SetSysOps does not change
   // the operations under the running worker. The finder later compares this copy with the table
   // then in force.
   p.ops = *gOps;
   try {
      p.worker = std::thread([&p] { p.found = ProbeAlsa(p.ops); });
      VThreadBase_KeepOffCurrentProcessor(p.worker.native_handle());
   } catch (const std::system_error &) {
      // No thread to be had: the finder looks for itself.
   }
}

// Waits for a pending look-up to end and discards its result; the worker cannot be interrupted.
// Without one it returns at once.
void HostDeviceInfo_DropSoundPrefetch(void)
{
   AlsaPrefetch &p = Prefetch();
   std::lock_guard<std::mutex> hold(p.lock);
   if (p.worker.joinable()) {
      p.worker.join();
   }
   p.found = AlsaFinding();
}

void HostDeviceInfo_SetSysOps(const HostDeviceInfoSysOps *ops)
{
   // Keeps the pointer and not a copy, so the caller's table must outlive its use here. Null
   // restores the real operations.
   gOps = ops != nullptr ? ops : &kRealOps;
}

bool HostDeviceInfo_FindHostCDROMs(bool checkDups, HostDevice **list)
{
   static const char kFn[] = "HostDeviceInfo_FindHostCDROMs";
   *list = nullptr;
   if (FromHal(HAL_TYPE_CDROM, list)) {
      return true;
   }
   HostDevice *ide = nullptr;
   Log("%s: enumerating IDE CDROMs\n", kFn);
   std::vector<std::string> entries;
   // A failure here is logged and no more: the loop below has nothing to do, and /dev/cdrom and
   // the SCSI nodes are still tried.
   if (!List("/proc/ide", &entries) || entries.empty()) {
      Log("%s: /proc/ide could not be explored. Unable to enumerate host IDE cdroms.\n", kFn);
   }
   for (const std::string &entry : entries) {
      if (entry.compare(0, 2, "hd") != 0 || IdeMedia(entry).find("cdrom") == std::string::npos) {
         continue;
      }
      std::string node = "/dev/" + entry;
      long arg = -1;
      uint32_t minor = 0;
      if (OpenAndCheck(node, false, kAnyMajor, kCdromDriveStatus, &arg, &minor)) {
         Prepend(&ide, node, node, 0, minor, checkDups);
      }
   }
   uint32_t minor = 0;
   if (CheckDevCDROM(kIdeMode, ide, checkDups, &minor)) {
      // Appended at the tail and not put at the head, so the reversal below makes /dev/cdrom the
      // first IDE record. The SCSI pass adds it at the head instead, and there it ends up last.
      ide = HostDevice_AppendList(ide, HostDevice_New("/dev/cdrom", "/dev/cdrom", nullptr));
      HostDevice *added = ide;
      // HostDevice_AppendList returns the head, so the new record is reached by walking to the
      // tail to set its minor.
      while (added->next != nullptr) {
         added = added->next;
      }
      added->minor = minor;
   }
   ide = HostDevice_ReverseList(ide);
   Log("%s: IDE CDROM enumerating completed\n", kFn);

   HostDevice *scsi = nullptr;
   Log("%s: enumerating SCSI CDROMs\n", kFn);
   for (int n = 0; n < 16; n++) {
      // Both names are tried for each number, scd first. If both exist for one drive, checkDups
      // keeps /dev/scd0 and drops /dev/sr0 because their minors are equal.
      for (const char *format : {"/dev/scd%d", "/dev/sr%d"}) {
         std::string node = Format(format, n);
         long arg = -1;
         if (OpenAndCheck(node, false, 11, kCdromDriveStatus, &arg, &minor)) {
            Prepend(&scsi, node, node, 1, minor, checkDups);
         }
      }
   }
   if (CheckDevCDROM(kScsiMode, scsi, checkDups, &minor)) {
      // The duplicate check is off here because CheckDevCDROM has already made it against this
      // same list.
      Prepend(&scsi, "/dev/cdrom", "/dev/cdrom", 1, minor, false);
   }
   scsi = HostDevice_ReverseList(scsi);
   Log("%s: SCSI CDROM enumerating completed\n", kFn);
   *list = HostDevice_AppendList(ide, scsi);
   return true;
}

bool HostDeviceInfo_FindHostFloppies(bool checkDups, HostDevice **list)
{
   *list = nullptr;
   if (FromHal(HAL_TYPE_FLOPPY, list)) {
      return true;
   }
   HostDevice *found = nullptr;
   for (int n = 0; n < 7; n++) {
      std::string node = Format("/dev/fd%d", n);
      unsigned char params[128] = {0};
      uint32_t minor = 0;
      // The buffer starts zeroed, and a successful query that leaves its first byte zero counts as
      // no drive.
      if (OpenAndCheck(node, false, 2, kFdGetDrvPrm, params, &minor) && params[0] != 0) {
         Prepend(&found, node, node, 0, minor, checkDups);
      }
   }
   *list = HostDevice_ReverseList(found);
   return true;
}

bool HostDeviceInfo_FindHostSerialPorts(bool checkDups, HostDevice **list)
{
   *list = nullptr;
   if (FromHal(HAL_TYPE_SERIAL, list)) {
      return true;
   }
   bool basalt = Hostinfo_OSIsBasalt();
   HostDevice *found = nullptr;
   for (int n = 0; n < 8; n++) {
      if (basalt) {
         std::string node = Format("/dev/char/serial/uart%d", n);
         struct stat st;
         // On this system the node's presence is enough: it is neither opened nor queried. The
         // loop index is stored as the minor, so the duplicate check cannot drop any of these
         // records.
         if (gOps->stat(Host(node).c_str(), &st) == 0) {
            Prepend(&found, node, node, 0, (uint32_t)n, checkDups);
         }
         continue;
      }
      std::string node = Format("/dev/ttyS%d", n);
      int32_t serial[32] = {0};   /* the kernel's serial record, port type first */
      uint32_t minor = 0;
      // A zero port type means that the kernel has a ttyS node but no port behind it, so a
      // successful ioctl alone is not enough.
      if (OpenAndCheck(node, true, 4, kTiocGSerial, serial, &minor) && serial[0] != 0) {
         Prepend(&found, node, node, 0, minor, checkDups);
      }
   }
   *list = HostDevice_ReverseList(found);
   return true;
}

bool HostDeviceInfo_FindHostParallelPorts(bool checkDups, HostDevice **list)
{
   *list = nullptr;
   std::vector<std::string> entries;
   // Unlike the CD-ROM finder, this one has no other source to try, so an unreadable or empty
   // directory makes the call fail with a null list.
   if (!List("/proc/sys/dev/parport", &entries) || entries.empty()) {
      Log("%s: /proc/sys/dev/parport could not be explored. Unable to enumerate host "
          "parallel ports.\n", "HostDeviceInfo_FindHostParallelPorts");
      return false;
   }
   HostDevice *found = nullptr;
   for (const std::string &entry : entries) {
      // The directory also holds entries that are not ports, such as "default". An entry
      // "parport0" leads to the node /dev/parport0.
      if (entry.compare(0, 7, "parport") != 0) {
         continue;
      }
      std::string node = "/dev/" + entry;
      uint32_t minor = 0;
      if (OpenAndCheck(node, true, 99, 0, nullptr, &minor)) {
         Prepend(&found, node, node, 0, minor, checkDups);
      }
   }
   *list = HostDevice_ReverseList(found);
   return true;
}

bool HostDeviceInfo_FindHostSoundDevices(bool checkDups, HostDevice **list)
{
   HostDevice *found = nullptr;
   // ALSA records go in before the OSS ones, so after the final reversal they lead the list, with
   // the default card first when there is one.
   FindAlsaSoundDevices(&found);
   for (int n = -1; n < 4; n++) {
      // The index -1 stands for the unnumbered /dev/dsp, which is thus tried before /dev/dsp0 to
      // /dev/dsp3.
      std::string node = n < 0 ? std::string("/dev/dsp") : Format("/dev/dsp%d", n);
      int arg = 0;
      uint32_t minor = 0;
      if (OpenAndCheck(node, true, 14, kSndDspGetBlkSize, &arg, &minor)) {
         Prepend(&found, "OSS: " + node, node, 0, minor, checkDups);
      }
   }
   *list = HostDevice_ReverseList(found);
   return true;
}

bool HostDeviceInfo_FindHostGenericSCSIDevices(bool checkDups, HostDevice **list)
{
   *list = nullptr;
   if (FromHal(HAL_TYPE_GENERIC_SCSI, list)) {
      return true;
   }
   std::vector<std::string> names;
   // The result is not tested: if /dev cannot be listed, the names stay empty and the finder
   // succeeds with a null list.
   List("/dev", &names);
   // Only the "sg" nodes count: /dev holds hundreds of others, not worth
   // ordering.
   std::erase_if(names, [](const std::string &name) { return name.compare(0, 2, "sg") != 0; });
   // The directory listing has no order to rely on; sorting makes the order of the records
   // repeatable.
   std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
      return Unicode_Compare(a.c_str(), b.c_str()) < 0;
   });
   HostDevice *found = nullptr;
   for (const std::string &name : names) {
      std::string node = "/dev/" + name;
      int32_t id[8];
      // Sets each field to -1, so the test of id[2] below passes only if the ioctl really filled
      // that field with a value of zero or more.
      memset(id, 0xff, sizeof id);
      uint32_t minor = 0;
      if (OpenAndCheck(node, true, 21, kSgGetScsiId, id, &minor) && id[2] >= 0) {
         Prepend(&found, node, node, 1, minor, checkDups);
      }
   }
   *list = HostDevice_ReverseList(found);
   return true;
}

bool HostDeviceInfo_FindHostDisks(bool checkDups, HostDevice **list)
{
   *list = nullptr;
   HostDevice *scsi = nullptr;
   std::vector<std::string> entries;
   List("/dev/disk/by-id", &entries);
   for (const std::string &entry : entries) {
      if (IsPartition(entry)) {
         continue;
      }
      std::string node = "/dev/disk/by-id/" + entry;
      uint32_t minor = 0;
      // Several by-id links often lead to one disk. With checkDups the first one listed is kept,
      // since all of them resolve to the same minor.
      if (CheckBlockSize(node, kScsiDiskMajor, &minor)) {
         Prepend(&scsi, node, node, 1, minor, checkDups);
      }
   }
   // The by-id names are preferred because they stay with a disk when its sd letter changes. If
   // HAL answers here, its list is the whole result and the IDE and NVMe passes below are not run.
   if (scsi == nullptr) {
      if (FromHal(HAL_TYPE_DISK, list)) {
         return true;
      }
      for (char letter = 'a'; letter < 'z'; letter++) {
         std::string node = std::string("/dev/sd") + letter;
         uint32_t minor = 0;
         if (CheckBlockSize(node, kScsiDiskMajor, &minor)) {
            Prepend(&scsi, node, node, 1, minor, checkDups);
         }
      }
      // Reverses the sd records into letter order. By-id records do not pass through here and stay
      // with the last one found first.
      scsi = HostDevice_ReverseList(scsi);
   }

   HostDevice *ide = nullptr;
   std::vector<std::string> ideEntries;
   List("/proc/ide", &ideEntries);
   for (const std::string &entry : ideEntries) {
      // IDE disks are accepted on their media text alone: the node is not opened, no minor is set
      // and checkDups has no effect on them.
      if (entry.compare(0, 2, "hd") == 0 && IdeMedia(entry).find("disk") != std::string::npos) {
         std::string node = "/dev/" + entry;
         ide = HostDevice_New(node.c_str(), node.c_str(), ide);
      }
   }
   ide = HostDevice_ReverseList(ide);
   HostDevice *result = HostDevice_AppendList(ide, scsi);

   HostDevice *nvme = nullptr;
   std::vector<std::string> names;
   List("/dev", &names);
   for (const std::string &name : names) {
      if (!IsNvmeNamespace(name)) {
         continue;
      }
      std::string node = "/dev/" + name;
      uint32_t minor = 0;
      // The major is left open because the name has already settled the type. The final list holds
      // IDE disks first, then SCSI, then NVMe.
      if (CheckBlockSize(node, kAnyMajor, &minor)) {
         Prepend(&nvme, node, node, 0, minor, checkDups);
      }
   }
   *list = HostDevice_AppendList(result, HostDevice_ReverseList(nvme));
   return true;
}

bool HostDeviceInfo_FindHostPciDevices(bool, HostDevice **list)
{
   *list = nullptr;
   // PCI devices come from the HAL layer alone. Without it the call returns false and the list
   // stays null.
   return FromHal(HAL_TYPE_PCI, list);
}

}  // extern "C"
