/*
 * The Disk back end: the virtual disks, CD-ROM drives and SCSI pass-through
 * devices of a powered-off VM, read from and written to the per-device keys
 * <label>.<name> and sched.<label>.<name> of its configuration.
 *
 * It runs only inside the generated entry points, with the handle's lock
 * held.  Every labelled method checks the label before anything else and a
 * refusal writes nothing.  Stored file names are resolved along the VM's
 * search path without changing "fileSearchPath": a query must not leave a
 * change that a later write-back would store.  A redo log is deleted only
 * when it lies in the VM's directory or its working directory.
 *
 * Scheduling caps are texts: a number, optional blanks, and a unit letter
 * ("none", "off" and "0k" are the special values); zestroOfflineDiskCap.h
 * holds the format.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deviceName/deviceName.h"
#include "disklib/grow/diskLibGrow.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/policy/diskLibPolicy.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "log/log.h"
#include "system/hostinfo.h"
#include "core/safeAlloc.h"
#include "snapshot/snapshot.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineDiskCap.h"
#include "zestroOffline/zestroOfflineDiskPromote.h"
#include "zestroOffline/zestroOfflineInt.h"
#include "core/scopeGuard.h"

namespace {

typedef DiskFieldsShared Fields;
typedef ZestroOfflineImplDiskTable Table;

#define NOT_DISK MSGID(disk.notDisk) "Cannot modify '%s' because it is not a virtual disk."
#define MULTIWRITER_CBT                                                                  \
   MSGID(disk.multiwriterCBTIncompat)                                                    \
   "Cannot enable changed block tracking and multi-writer sharing at the same time."
#define UUID_SET_FAILURE MSGID(disk.uuidSetFailure) "Cannot set the disk UUID '%s': %s."
#define REDO_UNLINK_ERROR MSGID(disk.redo.unlinkError) "Failed to remove nonpersistent disk '%s': %s.\n"

/* ---- Device types ---- */

enum DeviceClass { CLASS_DISK, CLASS_CDROM, CLASS_PASSTHRU };

// Ties the word stored under "deviceType" to the number used in the backingType fields and to the
// class that decides which list of the query a device lands in.
struct DeviceType {
   const char *word;
   int32_t backingType;
   DeviceClass cls;
};

// Both lookups scan from the top and take the first match, so words and numbers have to stay
// unique. The order of the rows carries no other meaning; 11 stands before 9 and 10.
const DeviceType kDeviceTypes[] = {
   {"disk", 0, CLASS_DISK},
   {"rawDisk", 1, CLASS_DISK},
   {"plainDisk", 2, CLASS_DISK},
   {"ata-hardDisk", 3, CLASS_DISK},
   {"scsi-hardDisk", 4, CLASS_DISK},
   {"cdrom-raw", 5, CLASS_CDROM},
   {"atapi-cdrom", 6, CLASS_CDROM},
   {"scsi-cdrom", 7, CLASS_CDROM},
   {"cdrom-image", 8, CLASS_CDROM},
   {"scsi-passthru", 11, CLASS_PASSTHRU},
   {"scsi-nonpassthru-rdm", 9, CLASS_DISK},
   {"scsi-passthru-rdm", 10, CLASS_DISK},
};

// Case is ignored, so "SCSI-hardDisk" finds the row with type 4. An unknown word gives nullptr, on
// which ListDevice skips the device and SetDiskUUID refuses.
const DeviceType *TypeByWord(const char *word)
{
   for (const DeviceType &row : kDeviceTypes) {
      if (strcasecmp(row.word, word) == 0) {
         return &row;
      }
   }
   return nullptr;
}

const DeviceType *TypeByBacking(int32_t backingType)
{
   for (const DeviceType &row : kDeviceTypes) {
      if (row.backingType == backingType) {
         return &row;
      }
   }
   return nullptr;
}

/* Backing types whose file name is looked up along the search path. */
bool IsFileDisk(int32_t backingType)
{
   // Of the CLASS_DISK rows this leaves out 2, 9 and 10. Their stored path is reported as it
   // stands, SetDiskUUID refuses them, and SetBackingInfo never shortens their path.
   return backingType == 0 || backingType == 1 || backingType == 3 || backingType == 4;
}

// The row with value -1 closes each table. A null name alone does not mark the end, since kSharing
// starts with a null name for value 0, the state that has no word of its own.
const ZestroEnumName kModes[] = {
   {"persistent", 0},        {"nonpersistent", 1},          {"undoable", 2},
   {"append", 3},            {"independent-persistent", 4}, {"independent-nonpersistent", 5},
   {nullptr, -1},
};
const ZestroEnumName kSharing[] = {{nullptr, 0}, {"multi-writer", 1}, {nullptr, -1}};
const ZestroEnumName kHostBuffer[] = {
   {"automatic", 0}, {"enabled", 1}, {"disabled", 2}, {nullptr, -1}};
const ZestroEnumName kPageAlignment[] = {
   {"unknown", 0}, {"aligned", 1}, {"unaligned", 2}, {nullptr, -1}};
// Has to agree with the "multi-writer" row of kSharing, as kBackingCdromImage has to agree with
// the "cdrom-image" row of kDeviceTypes.
const int32_t kSharingMultiWriter = 1;
const int32_t kBackingCdromImage = 8;
const int32_t kNotConnected = 2;

const char kHostBufferKey[] = "hard-disk.hostBuffer";
const char kPageAlignmentKey[] = "hard-disk.pageAlignment";
const char kAutoDetect[] = "auto detect";

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

std::string Key(const char *label, const char *name)
{
   return std::string(label) + "." + name;
}

// A device's settings lie in two groups: for "scsi0:1" these are "scsi0:1" and "sched.scsi0:1".
// Whatever removes or moves a device has to treat both, as Purge and MoveDevice do.
std::string SchedGroup(const char *label)
{
   return std::string("sched.") + label;
}

/* ---- Labels ---- */

bool IsUsbLabel(const char *label)
{
   return strncasecmp(label, "ehci", 4) == 0 || strncasecmp(label, "usb_xhci", 8) == 0;
}

bool LabelIsValid(ConfigOps *ops, const char *label)
{
   DeviceNameDevice device;
   if (label == nullptr || !DeviceName_Parse(label, &device)) {
      return false;
   }
   // Cuts "scsi0:1" to the adapter "scsi0". The parse above has to come first, because the
   // subtraction needs a ':' in the label. The unit limit is asked per adapter, since it depends
   // on the configuration.
   std::string adapter(label, strchr(label, ':') - label);
   return device.unit < DeviceName_GetMaxUnits(ops, adapter.c_str());
}

/* FALSE (with the message) for a label that names no device. */
bool CheckLabel(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (LabelIsValid(Ops(handle), label)) {
      return true;
   }
   Zestro_ErrorInvalidDeviceLabel(messages, label != nullptr ? label : "");
   return false;
}

bool IsPresentLabel(ConfigOps *ops, const char *label)
{
   return ops->GetBool(ops, false, Key(label, "present").c_str());
}

/* ---- File names ---- */

std::string VmDirectory(ZestroOffline *handle)
{
   char *dir = nullptr;
   if (handle->path != nullptr) {
      File_GetPathName(handle->path, &dir, nullptr);
   }
   // Falls back to "." when the handle has no path or the path has no directory part, so callers
   // can join names to the result without testing it.
   std::string out = dir != nullptr && dir[0] != '\0' ? dir : ".";
   free(dir);
   return out;
}

// Copies the text and frees the original, so callers own nothing. A missing key with a null
// default comes back as "", the same as a key stored empty.
std::string TextOr(ConfigOps *ops, const char *key, const char *defaultText)
{
   char *text = ops->GetString(ops, defaultText, key);
   std::string out = text != nullptr ? text : "";
   free(text);
   return out;
}

/* A relative name along "fileSearchPath", then along "workingDir", both
 * from the VM's directory; the configuration is left as it is. */
std::optional<std::string> FindAlongSearchPath(ZestroOffline *handle, const char *name)
{
   ConfigOps *ops = Ops(handle);
   std::string dir = VmDirectory(handle);
   std::string searchPath = TextOr(ops, "fileSearchPath", ".");
   std::string workingDir = TextOr(ops, "workingDir", nullptr);
   // "fileSearchPath" wins over "workingDir" when both hold the name. An unset search path means
   // ".", while an unset working directory is empty and is skipped.
   for (const std::string &path : {searchPath, workingDir}) {
      char *found = nullptr;
      if (!path.empty() && File_FindFileInSearchPath(name, path.c_str(), dir.c_str(), &found)) {
         std::string out = found != nullptr ? found : name;
         free(found);
         return out;
      }
      // Reached also when the lookup failed, in case it left a string behind; found is null when
      // the path was empty, which free accepts.
      free(found);
   }
   return std::nullopt;
}

/* "<name>://..." where a loaded transport plug-in is called name: a URL,
 * which no directory holds. */
bool IsPluginUrl(const char *name)
{
   const char *sep = strstr(name, "://");
   if (sep == nullptr) {
      return false;
   }
   std::string scheme(name, (size_t)(sep - name));
   char *modes = DiskLib_ListTransportModes();
   std::string list = modes != nullptr ? modes : "";
   free(modes);
   /* The first three are the library's own transports, not plug-ins. */
   size_t at = 0;
   // Steps over three colon-separated fields. In "a:b:c:x" the index goes 0, 2, 4, 6 and the
   // search starts at "x". With fewer than four fields it ends as npos and nothing matches.
   for (int i = 0; i < 3 && at != std::string::npos; i++) {
      at = list.find(':', at);
      at = at != std::string::npos ? at + 1 : at;
   }
   while (at != std::string::npos && at < list.size()) {
      size_t end = list.find(':', at);
      // Compares a whole field, so the scheme "ab" does not match a field "abc". The last field
      // has no colon after it and runs to the end of the list.
      if (list.compare(at, end == std::string::npos ? std::string::npos : end - at, scheme) ==
          0) {
         return true;
      }
      at = end != std::string::npos ? end + 1 : end;
   }
   return false;
}

// Absolute names and plug-in URLs are returned unchanged, without a check that they exist. For
// other names join decides about a miss: true gives the path in the VM's directory, where the file
// may not exist, and false gives nullopt. With join set the result therefore has a value.
std::optional<std::string> Resolve(ZestroOffline *handle, const char *name, bool join)
{
   if (name[0] == '/' || IsPluginUrl(name)) {
      return std::string(name);
   }
   std::optional<std::string> found = FindAlongSearchPath(handle, name);
   if (found.has_value() || !join) {
      return found;
   }
   char *joined = File_PathJoin(VmDirectory(handle).c_str(), name);
   std::string out = joined;
   free(joined);
   return out;
}

// The key that holds a device's file depends on the host and on the configuration version: version
// 7 on that host reads "name", version 8 reads "fileName". A missing version counts as 0 and so as
// old.
const char *PathKey(ConfigOps *ops)
{
   return Hostinfo_OSIsBasalt() && ops->GetInt(ops, 0, "config.version") < 8 ? "name"
                                                                               : "fileName";
}

// Makes the heap copy that the C structures of the query own; nullopt becomes a null field.
char *Dup(const std::optional<std::string> &text)
{
   return text.has_value() ? Util_SafeStrdup(text->c_str()) : nullptr;
}

/* The path with every link resolved, or the path itself when it cannot be. */
std::string RealOr(const std::string &path)
{
   char *real = realpath(path.c_str(), nullptr);
   std::string out = real != nullptr ? real : path;
   free(real);
   return out;
}

/* The link facts of the disk at path, read from its descriptor alone (no
 * extent, no parent opened). */
struct LinkFacts {
   uint32_t cid = 0;
   uint32_t parentCid = 0;
   std::string parentHint;
};

DiskLibError ReadLinkFacts(ZestroOffline *handle, const std::string &path, LinkFacts *facts)
{
   DiskLibOpenParams open = {};
   open.path = path.c_str();
   // Opened read-only and without I/O, since only the descriptor's fields are wanted. The user's
   // key ring goes along for a descriptor that is encrypted.
   open.openFlags = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
   open.keyRing = handle->userRing;
   Descriptor *d = nullptr;
   DiskLibError error = DescriptorOpen(&open, &d, nullptr, nullptr);
   // facts is filled only on success and keeps its defaults otherwise, so callers test the
   // returned error first. The descriptor is released below whenever one was handed out, even
   // beside an error.
   if (DISKLIB_SUCCEEDED(error) && d != nullptr) {
      facts->cid = d->cid;
      facts->parentCid = d->parentCid;
      facts->parentHint = d->parentHint != nullptr ? d->parentHint : "";
   }
   if (d != nullptr) {
      DescriptorFree(d);
   }
   return error;
}

/*
 * Why the file at redo is not the redo log of the disk at disk (empty when
 * it is): a redo log is this disk's own only when its descriptor names
 * this disk as its parent and carries the disk's content id.  Where the
 * file lies proves nothing ("workingDir" comes from the same file as the
 * redo log's name), so no folder ever stands in for this proof.
 */
std::string NotOwnRedoLog(ZestroOffline *handle, const std::string &redo,
                          const std::optional<std::string> &disk)
{
   // Without a disk to compare with there is no proof of ownership, so the answer is a reason and
   // RemoveRedoLog keeps the file.
   if (!disk.has_value() || disk->empty()) {
      return "the virtual machine names no disk it belongs to";
   }
   LinkFacts redoFacts;
   DiskLibError error = ReadLinkFacts(handle, redo, &redoFacts);
   if (DISKLIB_FAILED(error)) {
      return std::string("it does not open as a disk (") + DiskLib_Err2String(error) + ")";
   }
   if (redoFacts.parentHint.empty()) {
      return "it has no parent disk";
   }
   char *parent = nullptr;
   error = DiskLib_GetParentFullPath(redo.c_str(), redoFacts.parentHint.c_str(), &parent);
   // The hint may be relative to the redo log, so the library resolves it against that file's
   // path. When that fails the bare hint is compared instead.
   std::string parentPath =
      DISKLIB_SUCCEEDED(error) && parent != nullptr ? parent : redoFacts.parentHint;
   free(parent);
   // Both sides go through realpath, so one disk reached through a symbolic link and directly
   // counts as the same. A path that cannot be resolved is compared as text.
   if (RealOr(parentPath) != RealOr(*disk)) {
      return "its parent is \"" + parentPath + "\", not the disk \"" + *disk + "\"";
   }
   LinkFacts diskFacts;
   error = ReadLinkFacts(handle, *disk, &diskFacts);
   if (DISKLIB_FAILED(error)) {
      return std::string("its disk does not open (") + DiskLib_Err2String(error) + ")";
   }
   // The right path is not enough: the content id that the redo log recorded for its parent must
   // still be the disk's current one. If the log says 0000000a and the disk 0000000b, the log
   // belongs to other content and is refused.
   if (redoFacts.parentCid != diskFacts.cid) {
      char text[96];
      snprintf(text, sizeof text, "its parent content id %08x is not its disk's %08x",
               redoFacts.parentCid, diskFacts.cid);
      return text;
   }
   return "";
}

/* Removes the nonpersistent redo log of label, when it has one. */
bool RemoveRedoLog(ZestroOffline *handle, MsgList **messages, const char *label)
{
   ConfigOps *ops = Ops(handle);
   std::string redo = TextOr(ops, Key(label, "redo").c_str(), nullptr);
   if (redo.empty()) {
      return true;
   }
   // Looked up without joining, so a log that is not found along the search path gives no value.
   // That counts as nothing to remove and the caller goes on.
   std::optional<std::string> path = Resolve(handle, redo.c_str(), false);
   if (!path.has_value()) {
      return true;
   }
   std::string disk = TextOr(ops, Key(label, PathKey(ops)).c_str(), nullptr);
   std::optional<std::string> diskPath;
   if (!disk.empty()) {
      diskPath = Resolve(handle, disk.c_str(), true);
   }
   // Ownership is proved before the unlink. A refusal returns false, and SetPresent and Purge then
   // leave the configuration untouched.
   std::string why = NotOwnRedoLog(handle, *path, diskPath);
   if (!why.empty()) {
      MsgList_Append(messages, REDO_UNLINK_ERROR, path->c_str(),
                     ("it is not this disk's redo log: " + why).c_str());
      return false;
   }
   DiskLibError error = DiskLib_Unlink(path->c_str(), handle->userRing);
   if ((error & 0xFF) != 0) {
      MsgList_Append(messages, REDO_UNLINK_ERROR, path->c_str(),
                     DiskLib_Err2String(error));
      return false;
   }
   return true;
}

/* ---- Query ---- */

struct Listing {
   ZestroOffline *handle;
   ConfigOps *ops;
   const char *pathKey;
   // The elements are plain C structures with owned heap strings. The vectors copy only the
   // pointers, and Store hands the same pointers on to the fields, so nothing here frees them.
   std::vector<Disk_DiskInfo> disks;
   std::vector<Disk_CdromInfo> cdroms;
   std::vector<Disk_ScsipassthruInfo> passthrus;
};

void AddDisk(Listing &l, const char *label, const DeviceType &type, const char *path)
{
   ConfigOps *ops = l.ops;
   std::string sched = SchedGroup(label);
   Disk_DiskInfo d;
   // Zeroed first, so a field that is not set below, such as redoLogPath of a disk without a redo
   // log, reads as null or 0.
   memset(&d, 0, sizeof d);
   d.label = Util_SafeStrdup(label);
   d.clientDevice = ops->GetBool(ops, false, Key(label, "clientDevice").c_str());
   d.backingType = type.backingType;
   if (path != nullptr) {
      // A file disk is joined to the VM's directory when it is not found, so a missing file still
      // yields a path to report. Other backings keep their stored text.
      d.backingPathName = IsFileDisk(type.backingType) ? Dup(Resolve(l.handle, path, true))
                                                       : Util_SafeStrdup(path);
   }
   d.digest = ops->GetBool(ops, false, Key(label, "digest").c_str());
   d.writeThrough = ops->GetBool(ops, false, Key(label, "writeThrough").c_str());
   d.readOnly = ops->GetBool(ops, false, Key(label, "readOnly").c_str());
   d.ctkEnabled = ops->GetBool(ops, false, Key(label, "ctkEnabled").c_str());
   d.mode = Zestro_ConfigGetEnum(ops, Key(label, "mode").c_str(), kModes);
   d.sharing = Zestro_ConfigGetEnum(ops, Key(label, "sharing").c_str(), kSharing);
   std::string redo = TextOr(ops, Key(label, "redo").c_str(), nullptr);
   if (!redo.empty()) {
      // Not joined, unlike the backing path: a redo log that does not exist is reported as null.
      d.redoLogPath = Dup(Resolve(l.handle, redo.c_str(), false));
   }
   d.shares = ops->GetString(ops, nullptr, (sched + ".shares").c_str());
   // The shifts 0 and 10 are the ones SetCap<0> and SetCap<10> use for the same keys. They have to
   // stay equal, or a cap would read back as another value than was set.
   d.throughputCap = ZestroOfflineDiskReadCap(TextOr(ops, (sched + ".throughputCap").c_str(), "none").c_str(),
                                     0, (sched + ".throughputCap").c_str());
   d.bandwidthCap = ZestroOfflineDiskReadCap(TextOr(ops, (sched + ".bandwidthCap").c_str(), "none").c_str(),
                                    10, (sched + ".bandwidthCap").c_str());
   d.reservation = ops->GetInt(ops, 0, (sched + ".reservation").c_str());
   l.disks.push_back(d);
}

void AddCdrom(Listing &l, const char *label, const DeviceType &type, const char *path)
{
   ConfigOps *ops = l.ops;
   Disk_CdromInfo c;
   memset(&c, 0, sizeof c);
   c.label = Util_SafeStrdup(label);
   c.exclusive = ops->GetBool(ops, false, Key(label, "exclusive").c_str());
   c.connectionStatus = kNotConnected;
   c.clientDevice = ops->GetBool(ops, false, Key(label, "clientDevice").c_str());
   c.startConnected = ops->GetBool(ops, true, Key(label, "startConnected").c_str());
   c.allowGuestControl =
      ops->GetBool(ops, true, Key(label, "allowGuestConnectionControl").c_str());
   c.backingType = type.backingType;
   c.backingPathName = path != nullptr ? Util_SafeStrdup(path) : nullptr;
   // Any of three signs is enough: the flag, no path at all, or the text "auto detect", which
   // SetBackingInfo stores in place of a path.
   c.autoDetect = ops->GetBool(ops, false, Key(label, "autodetect").c_str()) ||
                  path == nullptr || strcmp(path, kAutoDetect) == 0;
   l.cdroms.push_back(c);
}

void AddPassthru(Listing &l, const char *label, const DeviceType &type, const char *path)
{
   ConfigOps *ops = l.ops;
   Disk_ScsipassthruInfo p;
   memset(&p, 0, sizeof p);
   p.label = Util_SafeStrdup(label);
   p.startConnected = ops->GetBool(ops, true, Key(label, "startConnected").c_str());
   p.backingType = type.backingType;
   p.backingPathName = path != nullptr ? Util_SafeStrdup(path) : nullptr;
   p.connectionStatus = kNotConnected;
   l.passthrus.push_back(p);
}

// Called once per device by DeviceName_ForEachPresentDevice, with the Listing passed through data.
// path is only lent to the Add functions, which copy what they keep, so it is freed here after the
// switch.
void ListDevice(const DeviceNameDevice *device, void *data)
{
   Listing &l = *static_cast<Listing *>(data);
   const char *label = device->name;
   // A device without a "deviceType" key counts as a disk. An unknown word is logged and the
   // device is left out, so one bad entry does not fail the whole query.
   char *word = l.ops->GetString(l.ops, "disk", Key(label, "deviceType").c_str());
   const DeviceType *type = word != nullptr ? TypeByWord(word) : nullptr;
   free(word);
   if (type == nullptr) {
      Warning("%s: Backing type map failure flags %X - device '%s' ignored.\n",
              "DiskPublishDevice", device->flags, label);
      return;
   }
   char *path = l.ops->GetString(l.ops, nullptr, Key(label, l.pathKey).c_str());
   switch (type->cls) {
   case CLASS_DISK:
      AddDisk(l, label, *type, path);
      break;
   case CLASS_CDROM:
      AddCdrom(l, label, *type, path);
      break;
   case CLASS_PASSTHRU:
      AddPassthru(l, label, *type, path);
      break;
   }
   free(path);
}

template <typename T>
void Store(std::vector<T> &from, T **array, uint64_t *count)
{
   *count = from.size();
   *array = nullptr;
   // An empty list gives a null array and count 0, not an allocation of no elements.
   if (from.empty()) {
      return;
   }
   *array = static_cast<T *>(Util_SafeCalloc(from.size(), sizeof(T)));
   // A bytewise copy moves the string pointers into the new array. The vector's own elements go
   // away without freeing them, which leaves the array as their one owner.
   memcpy(*array, from.data(), from.size() * sizeof(T));
}

void Query(ZestroOffline *handle, MsgList **messages, Fields *fields)
{
   (void)messages;
   ConfigOps *ops = Ops(handle);
   fields->hardDiskHostBuffer = Zestro_ConfigGetEnum(ops, kHostBufferKey, kHostBuffer);
   fields->hardDiskPageAlignment = Zestro_ConfigGetEnum(ops, kPageAlignmentKey, kPageAlignment);
   fields->hideTypeOfReadOnlyPartitions = ops->GetBool(ops, false, "hard-disk.enableIBR");
   fields->diskUuidEnabled = ops->GetBool(ops, false, "disk.EnableUUID");
   fields->zideCacheEnabled = ops->GetBool(ops, false, "zide.cacheEnable");
   fields->ctkDisallowed = ops->GetBool(ops, false, "ctkDisallowed");

   // The path key is looked up once here, so one query reads all devices with the same key.
   Listing l{handle, ops, PathKey(ops), {}, {}, {}};
   DeviceName_ForEachPresentDevice(ops, DEVICENAME_KIND_MASK | DEVICENAME_TYPE_MASK, ListDevice,
                                   &l);
   // The arrays are stored only after the walk has ended, since the vectors may move their
   // elements while they grow.
   Store(l.cdroms, &fields->perCdrom, &fields->perCdromCount);
   Store(l.passthrus, &fields->perScsipassthru, &fields->perScsipassthruCount);
   Store(l.disks, &fields->perDisk, &fields->perDiskCount);
}

/* ---- Per-device setters ---- */

struct BoolKey {
   const char *name;
   bool defaultValue;
   // A pointer to a member of the method table, the member itself being a function pointer. It
   // lets RegisterBoolSetters fill the slot that belongs to a row.
   void (*Table::*setter)(ZestroOffline *, MsgList **, const char *, bool);
};

// The row number is the template argument of SetBoolKey, so a new row gets its setter and its
// registration by itself. The defaults have to match those AddDisk, AddCdrom and AddPassthru read
// with; otherwise a removed key would be listed with the wrong value.
const BoolKey kBoolKeys[] = {
   {"startConnected", true, &Table::SetStartConnected},
   {"allowGuestConnectionControl", true, &Table::SetAllowGuestControl},
   {"exclusive", false, &Table::SetExclusiveAccess},
   {"writeThrough", false, &Table::SetWriteThrough},
   {"digest", false, &Table::SetDigest},
};

template <size_t I>
void SetBoolKey(ZestroOffline *handle, MsgList **messages, const char *label, bool value)
{
   if (CheckLabel(handle, messages, label)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, kBoolKeys[I].name,
                                kBoolKeys[I].defaultValue, value);
   }
}

void SetReadOnly(ZestroOffline *handle, MsgList **messages, const char *label, bool readOnly)
{
   // Only clearing the flag is possible here: true is answered with the platform error, and false
   // removes the key, which AddDisk then reads as false.
   if (readOnly) {
      Zestro_ErrorNotOnThisPlatform(messages);
      return;
   }
   if (CheckLabel(handle, messages, label)) {
      ConfigOps_Remove(Ops(handle), label, "readOnly");
   }
}

void SetCtkEnabled(ZestroOffline *handle, MsgList **messages, const char *label, bool enabled)
{
   if (!CheckLabel(handle, messages, label)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   // Half of a rule that spans two setters: change tracking and multi-writer sharing are never
   // both switched on. SetSharing makes the mirrored test, so whichever comes second is refused.
   // Switching tracking off is not restricted.
   if (enabled &&
       Zestro_ConfigGetEnum(ops, Key(label, "sharing").c_str(), kSharing) == kSharingMultiWriter) {
      MsgList_Append(messages, MULTIWRITER_CBT);
      return;
   }
   ConfigOps_SetBoolOrRemove(ops, label, "ctkEnabled", false, enabled);
}

void SetSharing(ZestroOffline *handle, MsgList **messages, const char *label, int32_t sharing)
{
   if (!CheckLabel(handle, messages, label)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   if (sharing == kSharingMultiWriter &&
       ops->GetBool(ops, false, Key(label, "ctkEnabled").c_str())) {
      MsgList_Append(messages, MULTIWRITER_CBT);
      return;
   }
   Zestro_ConfigSetEnum(ops, label, "sharing", kSharing, sharing);
}

void SetMode(ZestroOffline *handle, MsgList **messages, const char *label, int32_t mode)
{
   if (CheckLabel(handle, messages, label)) {
      Zestro_ConfigSetEnum(Ops(handle), label, "mode", kModes, mode);
   }
}

void SetReservation(ZestroOffline *handle, MsgList **messages, const char *label,
                    int32_t reservation)
{
   if (CheckLabel(handle, messages, label)) {
      ConfigOps_SetIntOrRemove(Ops(handle), SchedGroup(label).c_str(), "reservation", 0,
                               reservation);
   }
}

void SetShares(ZestroOffline *handle, MsgList **messages, const char *label, const char *shares)
{
   // The label is checked first but acted on last, so a call with a bad label and an empty text
   // gets both messages. A null text is let through, while an empty one is refused.
   bool valid = CheckLabel(handle, messages, label);
   if (shares != nullptr && shares[0] == '\0') {
      MsgList_Append(messages,
                     MSGID(disk.noEmptyString) "The string argument must not be an empty string.");
      return;
   }
   if (valid) {
      ConfigOps_SetStringOrRemove(Ops(handle), SchedGroup(label).c_str(), "shares", nullptr,
                                  shares);
   }
}

template <int Shift>
void SetCap(ZestroOffline *handle, MsgList **messages, const char *label, int64_t value)
{
   if (!CheckLabel(handle, messages, label)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   // The template argument picks both the key and the scale, 0 for throughput and 10 for
   // bandwidth, so the two cannot be mixed up in a call.
   const char *name = Shift == 0 ? "throughputCap" : "bandwidthCap";
   std::string group = SchedGroup(label);
   std::string key = group + "." + name;
   // Compares values, not texts. A stored cap that already means the wanted value keeps its
   // spelling, and the configuration is not changed.
   if (ZestroOfflineDiskReadCap(TextOr(ops, key.c_str(), "none").c_str(), Shift, key.c_str()) == value) {
      return;
   }
   char text[32];
   ZestroOfflineDiskCapText(value, Shift, text, sizeof text);
   ConfigOps_SetStringOrRemove(ops, group.c_str(), name, "none", text);
}

void SetPresent(ZestroOffline *handle, MsgList **messages, const char *label, bool present)
{
   // The redo log goes first, whether the device is being added or removed. If it cannot be
   // removed, "present" keeps its value and the message explains why.
   if (CheckLabel(handle, messages, label) && RemoveRedoLog(handle, messages, label)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, "present", false, present);
   }
}

void IsPresent(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (CheckLabel(handle, messages, label) && !IsPresentLabel(Ops(handle), label)) {
      Zestro_ErrorDoesNotExist(messages, label);
   }
}

void Purge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   // Both conditions come before the first removal, because the redo log is found through the
   // device's own keys, which are gone once the group is removed.
   if (!CheckLabel(handle, messages, label) || !RemoveRedoLog(handle, messages, label)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   ConfigOps_RemoveGroup(ops, label);
   ConfigOps_RemoveGroup(ops, SchedGroup(label).c_str());
}

void MoveDevice(ZestroOffline *handle, MsgList **messages, const char *from, const char *to)
{
   ConfigOps *ops = Ops(handle);
   // A bad source does not end the call: the target is still checked, so the caller hears about
   // both labels at once. Only when both pass does the move start.
   bool fromOk = CheckLabel(handle, messages, from);
   if (fromOk && !IsPresentLabel(ops, from)) {
      Zestro_ErrorDoesNotExist(messages, from);
      fromOk = false;
   }
   if (!CheckLabel(handle, messages, to)) {
      return;
   }
   if (IsPresentLabel(ops, to)) {
      Zestro_ErrorAlreadyExists(messages, to);
      return;
   }
   if (fromOk) {
      /* A disk's scheduling settings (shares, caps, reservation) belong to it
       * and go where it goes, rather than being lost with the old label. */
      ZestroOfflineMoveDeviceWithGroup(handle, from, to, SchedGroup(from).c_str(),
                                       SchedGroup(to).c_str(), Purge, messages);
   }
}

void SetBackingInfo(ZestroOffline *handle, MsgList **messages, const char *label,
                    int32_t backingType, const char *path, bool clientDevice)
{
   // As in SetShares, the label's message is kept while the type is checked, so two wrong
   // arguments give two messages.
   bool valid = CheckLabel(handle, messages, label);
   const DeviceType *type = TypeByBacking(backingType);
   if (type == nullptr) {
      Zestro_ErrorInvalidBackingType(messages, backingType, label != nullptr ? label : "");
      return;
   }
   if (!valid) {
      return;
   }
   /* Only a drive of the host can be detected: a virtual disk without its
    * file would be left pointing at a file called "auto detect". */
   bool needsPath = backingType == kBackingCdromImage || type->cls == CLASS_DISK;
   // A missing path is accepted only for host CD-ROM drives and pass-through devices. An empty
   // path is refused for every type, so null is the one way to ask for detection.
   if ((needsPath && path == nullptr) || (path != nullptr && path[0] == '\0')) {
      Zestro_ErrorInvalidBackingPath(messages);
      return;
   }
   ConfigOps *ops = Ops(handle);
   ConfigOps_SetBoolOrRemove(ops, label, "autodetect", false, path == nullptr);
   // The second last argument is the default to compare with. For USB labels it is "invalid", a
   // word no row of kDeviceTypes has, so the type is written out even when it is "disk".
   ConfigOps_SetStringOrRemove(ops, label, "deviceType", IsUsbLabel(label) ? "invalid" : "disk",
                               type->word);
   ConfigOps_SetBoolOrRemove(ops, label, "clientDevice", false, clientDevice);
   std::string stored = path != nullptr ? path : kAutoDetect;
   if (path != nullptr && IsFileDisk(backingType) && path[0] == '/') {
      char *base = nullptr;
      File_GetPathName(path, nullptr, &base);
      std::optional<std::string> found =
         base != nullptr && base[0] != '\0' ? FindAlongSearchPath(handle, base) : std::nullopt;
      // The bare name is stored only when the search path leads it back to the very same file.
      // "/vms/a/disk.img" becomes "disk.img" if that lookup ends there; if another "disk.img" is
      // found first, the full path stays, since the short name would open the wrong disk.
      if (found.has_value() && File_IsSameFile(found->c_str(), path)) {
         stored = base;
      }
      free(base);
   }
   ConfigOps_SetStringOrRemove(ops, label, "fileName", nullptr, stored.c_str());
}

/* The user asked for exactly this UUID, so a valid stored one is replaced;
 * an empty text asks for a fresh one. */
void SetDiskUUID(ZestroOffline *handle, MsgList **messages, const char *label, const char *uuid)
{
   if (!CheckLabel(handle, messages, label)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   char *word = ops->GetString(ops, "disk", Key(label, "deviceType").c_str());
   const DeviceType *type = word != nullptr ? TypeByWord(word) : nullptr;
   free(word);
   std::string path = TextOr(ops, Key(label, PathKey(ops)).c_str(), nullptr);
   // The UUID is written into the disk file itself, so the device has to be a disk kept in a file
   // and has to have a path. An unknown type word is treated as not a disk.
   if (type == nullptr || type->cls != CLASS_DISK || !IsFileDisk(type->backingType) ||
       path.empty()) {
      MsgList_Append(messages, NOT_DISK, label);
      return;
   }
   std::optional<std::string> resolved = Resolve(handle, path.c_str(), true);
   // Empty and null are folded into null, the library's form of asking for a fresh UUID. resolved
   // below has a value because Resolve was told to join.
   const char *text = uuid != nullptr && uuid[0] != '\0' ? uuid : nullptr;
   DiskLibError err = DiskLib_SetUUID(resolved->c_str(), text, true);
   if (DISKLIB_FAILED(err)) {
      MsgList_Append(messages, UUID_SET_FAILURE, text != nullptr ? text : "NULL",
                     DiskLib_Err2String(err));
   }
}

/*
 * The disk file of a present virtual disk, from the back end's own query;
 * nullopt (with the message appended) for a label that is no disk or has
 * no file.
 */
std::optional<std::string> DiskPathOf(ZestroOffline *handle, MsgList **messages,
                                      const char *label)
{
   // On the heap because ZestroOfflineDestroyDiskFieldsShared releases the structure together with
   // the arrays and strings in it.
   Fields *fields = static_cast<Fields *>(Util_SafeCalloc(1, sizeof(Fields)));
   Query(handle, messages, fields);
   std::optional<std::string> path;
   bool found = false;
   for (uint32_t i = 0; i < fields->perDiskCount; i++) {
      const Disk_DiskInfo &d = fields->perDisk[i];
      if (d.label != nullptr && strcmp(d.label, label) == 0) {
         found = true;
         if (d.backingPathName != nullptr && d.backingPathName[0] != '\0') {
            // Copied into a std::string, since the fields that own the text are destroyed before
            // the return.
            path = d.backingPathName;
         }
         break;
      }
   }
   ZestroOfflineDestroyDiskFieldsShared(fields);
   // Two different failures: no listed disk has this label, which includes CD-ROM drives and
   // absent devices, or the disk is listed without a file.
   if (!found) {
      MsgList_Append(messages, NOT_DISK, label);
   } else if (!path.has_value()) {
      Zestro_ErrorInvalidBackingPath(messages);
   }
   return path;
}

/* The caller's completion callback hears the grow's progress. */
struct ExtendProgress {
   ZestroCompletionCb callback;
   void *clientData;

   static bool Report(void *self, uint64_t done, uint64_t total)
   {
      ExtendProgress *p = static_cast<ExtendProgress *>(self);
      // Without a callback the operation still has to go on, so the answer is true. This reporter
      // never asks the library to stop; DiskProgress adds that.
      if (p->callback == nullptr) {
         return true;
      }
      ZestroResult result;
      Zestro_InitResult(&result);
      result.m_status = ZESTRO_STATUS_IN_PROGRESS;
      // A percentage rounded down: 3 of 8 gives 37. The product is formed in 128 bits, because
      // done * 100 can overflow 64 bits for a very large count. A total of 0 reports 0 and avoids
      // the division.
      result.code =
         total == 0 ? 0 : (int32_t)((unsigned __int128)done * 100u / total);
      result.current = (int64_t)done;
      result.maximum = (int64_t)total;
      p->callback(p->clientData, &result);
      Zestro_ClearResult(&result);
      return true;
   }
};

void Extend(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
            MsgList **messages, const char *label, int64_t newNumSectors)
{
   static const char fn[] = "DiskExtend";
   if (!CheckLabel(handle, messages, label)) {
      return;
   }
   // The path comes from a fresh query, so it is resolved exactly as the caller sees it listed,
   // and a label without a present disk ends here with a message.
   std::optional<std::string> path = DiskPathOf(handle, messages, label);
   if (!path.has_value()) {
      return;
   }
   if (IsUsbLabel(label)) {
      Log("%s: Cannot extend a USB disk.\n", fn);
      Zestro_ErrorNotOnThisPlatform(messages);
      return;
   }
   ConfigOps *ops = Ops(handle);
   if (ops->GetBool(ops, false, Key(label, "readOnly").c_str())) {
      Log("%s: Cannot extend a read-only disk.\n", fn);
      MsgList_Append(messages, MSGID(disk.extendReadOnly) "Cannot extend a read-only disk.");
      return;
   }
   KeySafeUserRing *ring = nullptr;
   if (!ZestroOfflineGetDataFileRing(handle, messages, &ring)) {
      return;
   }
   // Releases the ring on every return below, including the early ones after a failed grow or
   // open.
   norvane::Owned<KeySafeUserRing, ZestroOfflineRingFree> ringFree(ring);
   ExtendProgress progress{callback, clientData};
   /* A negative count is no capacity: the library refuses what is out of
    * its range. */
   DiskLibSetLastFailedCause(nullptr);
   DiskLibError err =
      newNumSectors < 0
         ? (DiskLibError)DISKLIBERR_INVAL
         : DiskLib_Grow(path->c_str(), ring, (uint64_t)newNumSectors, false,
                        ExtendProgress::Report, &progress);
   if (DISKLIB_FAILED(err)) {
      /* The library's cause (a file outside the folder, a FIFO...) says
       * why, under the error's own text. */
      char *cause = DiskLib_GetLastFailedCauseLine();
      if (cause != nullptr) {
         MsgList_Append(messages, MSGID(disk.extendCause) "%s", cause);
         free(cause);
      }
      MsgList_Append(messages, MSGID(disk.extendFailure) "The disk extend operation failed: %s",
                     DiskLib_Err2String(err));
      return;
   }
   DiskHandle disk = nullptr;
   // The disk has already grown at this point. A failure to open it or to update its partition
   // table is therefore logged only, and the caller is not told that the extend failed.
   err = DiskLib_Open(path->c_str(), DISKLIB_OPEN_LOCK, ring, &disk);
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to open disk, '%s': %s (%x)\n", fn, path->c_str(),
          DiskLib_Err2String(err), err);
      return;
   }
   bool changed = false;
   // A GPT disk keeps its backup header in the last sector, which has moved with the new size.
   err = DiskLib_UpdateGptHeader(disk, &changed);
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to update GPT header, '%s': %s (%x)\n", fn, path->c_str(),
          DiskLib_Err2String(err), err);
   }
   DiskLib_Close(disk);
}

/*
 * The storage policy and the I/O filters of a disk file.  The disk is first
 * opened and its filter key read, so that a disk the library cannot open
 * fails before anything changes; the handle's lock is kept throughout.  The
 * open takes the whole chain: a link opened alone is a partial chain, on
 * which the library refuses the chain-wide filter key, so a VM with
 * snapshots could never change its disks' policy.
 */
enum class DiskFileChange { POLICY, SPIF_FILTERS };

void ChangeDiskFile(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
                    MsgList **messages, const char *label, const char *text,
                    DiskFileChange what)
{
   const char *fn = what == DiskFileChange::POLICY ? "DiskSetPolicy" : "DiskSetSpifFilters";
   // One place for the failure text, so every step below reports in the words of the operation
   // that was asked for, while the log lines tell which step failed.
   auto fail = [&](DiskLibError err) {
      if (what == DiskFileChange::POLICY) {
         MsgList_Append(messages, MSGID(disk.policyChangeFailure)
                        "Storage policy change failure: %s.", DiskLib_Err2String(err));
      } else {
         MsgList_Append(messages, MSGID(disk.spifChangeFailure)
                        "SPIF filters change failure: %s.", DiskLib_Err2String(err));
      }
   };
   if (!CheckLabel(handle, messages, label)) {
      return;
   }
   std::optional<std::string> path = DiskPathOf(handle, messages, label);
   if (!path.has_value()) {
      return;
   }
   KeySafeUserRing *ring = nullptr;
   if (!ZestroOfflineGetDataFileRing(handle, messages, &ring)) {
      return;
   }
   norvane::Owned<KeySafeUserRing, ZestroOfflineRingFree> ringFree(ring);
   DiskHandle disk = nullptr;
   DiskLibError err =
      DiskLib_Open(path->c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, ring, &disk);
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to open disk, '%s': %s (%x)\n", fn, path->c_str(),
          DiskLib_Err2String(err), err);
      fail(err);
      return;
   }
   char *filters = nullptr;
   // Read only to see whether it can be read; the value is dropped at once. An error here closes
   // the disk and ends the call before any change.
   err = DiskLib_DBGet(disk, "iofilters", &filters);
   free(filters);
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to get ddb entry for '%s' in '%s' : %s (%d).\n", fn, "iofilters",
          path->c_str(), DiskLib_Err2String(err), (int)err);
      DiskLib_Close(disk);
      fail(err);
      return;
   }
   ExtendProgress progress{callback, clientData};
   MsgList *libMessages = nullptr;
   if (what == DiskFileChange::SPIF_FILTERS) {
      // Works on the disk that is already open, so the close comes after it.
      err = DiskLib_SetSpifFilters(disk, text, ExtendProgress::Report, &progress, nullptr,
                                   nullptr, &libMessages);
      DiskLibError closeErr = DiskLib_Close(disk);
      // The close error counts only when the change itself succeeded, so the first failure is the
      // one reported.
      if (DISKLIB_SUCCEEDED(err)) {
         err = closeErr;
      }
   } else {
      /* The library opens the disk again itself. */
      err = DiskLib_Close(disk);
      // A failed close stops the policy change, and its error goes to the caller through fail
      // below.
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_ChangePolicy(path->c_str(), text, ExtendProgress::Report, &progress,
                                    &libMessages);
      }
   }
   // The library's own messages are not passed on; the caller gets the single text built from the
   // error code.
   MsgList_Free(libMessages);
   if (DISKLIB_FAILED(err)) {
      fail(err);
   }
}

void SetPolicy(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
               MsgList **messages, const char *label, const char *policy)
{
   ChangeDiskFile(handle, callback, clientData, messages, label, policy,
                  DiskFileChange::POLICY);
}

void SetSpifFilters(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
                    MsgList **messages, const char *label, const char *spifSpecList)
{
   ChangeDiskFile(handle, callback, clientData, messages, label, spifSpecList,
                  DiskFileChange::SPIF_FILTERS);
}

/* ---- VM-wide setters ---- */

template <const char *Key_>
void SetGlobalBool(ZestroOffline *handle, MsgList **, bool value)
{
   // A null group makes the key a global one. The default is false for each use, matching the
   // false that Query reads these keys with.
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, Key_, false, value);
}

// Named arrays, because a string literal cannot be a template argument. SetGlobalBool takes one of
// these per instance, and the texts have to equal the keys Query reads.
const char kEnableIBR[] = "hard-disk.enableIBR";
const char kCtkDisallowed[] = "ctkDisallowed";
const char kZideCache[] = "zide.cacheEnable";
const char kEnableUUID[] = "disk.EnableUUID";

void SetHardDiskHostBuffer(ZestroOffline *handle, MsgList **, int32_t mode)
{
   Zestro_ConfigSetEnum(Ops(handle), nullptr, kHostBufferKey, kHostBuffer, mode);
}

void SetHardDiskPageAlign(ZestroOffline *handle, MsgList **, int32_t mode)
{
   Zestro_ConfigSetEnum(Ops(handle), nullptr, kPageAlignmentKey, kPageAlignment, mode);
}

/* ---- Long operations and the methods of other platforms ---- */

/* The progress of a running branch: the caller's callback hears it, the
 * cancel flag answers it. */
struct DiskProgress {
   ZestroCompletionCb callback;
   void *clientData;
   // Atomic, because a cancel sets it from another thread while the library's thread reads it in
   // Report. It is never reset: each operation starts with a new DiskProgress.
   std::atomic<bool> cancelRequested;

   static bool Report(void *self, uint64_t done, uint64_t total)
   {
      DiskProgress *p = static_cast<DiskProgress *>(self);
      ExtendProgress report{p->callback, p->clientData};
      ExtendProgress::Report(&report, done, total);
      // False tells the library to stop. A cancel therefore takes effect at the next progress
      // report and not at once.
      return !p->cancelRequested;
   }
};

const uint32_t kPlatformHintDisk = 1;

}  // namespace

/* The slots point at a running operation's progress only while its library
 * call runs; a Cancel finds it there. */
struct ZestroOfflineDiskOps {
   // Also used by Shrink. Both slots point at objects on the stack of the running operation and
   // are borrowed, so ZestroOfflineDiskOpsFree frees this structure alone.
   DiskProgress *branch;
   DiskProgress *promote;
};

extern "C" void ZestroOfflineDiskOpsFree(ZestroOfflineDiskOps *ops)
{
   free(ops);
}

namespace {

// Created zeroed on first use, so null slots mean that nothing is running. Later calls on the same
// handle get the same structure.
ZestroOfflineDiskOps *DiskOps(ZestroOffline *handle)
{
   if (handle->diskOps == nullptr) {
      handle->diskOps =
         static_cast<ZestroOfflineDiskOps *>(Util_SafeCalloc(1, sizeof *handle->diskOps));
   }
   return handle->diskOps;
}

/* The library writes the configuration itself: the handle reads it again
 * whatever the outcome.  The handle's lock is given up for the library
 * call, so that BranchCancel can run meanwhile. */
void Branch(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
            MsgList **messages, const char *label)
{
   static const char fn[] = "DiskBranch";
   DiskProgress progress{callback, clientData, {false}};
   ZestroOfflineDiskOps *ops = DiskOps(handle);
   ZestroOfflineDeliverHint(handle, kPlatformHintDisk, true);
   // The order matters: the slot is set before the lock is released and cleared after it is taken
   // again. A cancel, which runs under the lock, thus sees either null or a progress object that
   // is still alive.
   ops->branch = &progress;
   MXUser_ReleaseRecLock(handle->lock);
   SnapshotError err =
      Snapshot_BranchDisk(handle->path, handle->keyLocatorState, nullptr, label, nullptr,
                          DiskProgress::Report, &progress, messages);
   MXUser_AcquireRecLock(handle->lock);
   ops->branch = nullptr;
   ZestroOfflineDeliverHint(handle, kPlatformHintDisk, false);
   ZestroOfflineReload(handle, messages);
   if (err.code != SNAPSHOT_SUCCESS) {
      Log("%s: Failed to branch disk: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
      MsgList_Append(messages, MSGID(disk.zestro.branch.error)
                     "An error occurred while branching a disk: %s.", Snapshot_ErrToMsg(err));
      // A cancelled branch leaves two messages, the general failure and then the cancellation.
      if (Snapshot_IsCancelled(err)) {
         MsgList_AppendStr(messages, MSGID(zestro.operationCancelled)
                           "The operation was cancelled by the user.");
      }
   }
}

void BranchCancel(ZestroOffline *handle, MsgList **messages)
{
   ZestroOfflineDiskOps *ops = DiskOps(handle);
   // The test and the store below happen under the handle's lock, so Branch cannot return and end
   // the life of its progress object between them.
   if (ops->branch == nullptr) {
      MsgList_Append(messages, MSGID(disk.zestro.branch.notRunning)
                     "A disk branch operation is not running.");
      return;
   }
   ops->branch->cancelRequested = true;
}

/* Keeps the handle's lock throughout; the library reports its own failure. */
void RevertChain(ZestroOffline *handle, MsgList **messages, const char *label,
                 const char *fcdSnapUuid)
{
   if (!CheckLabel(handle, messages, label)) {
      return;
   }
   // Taken from the configuration as it stands before the revert. The reload at the end comes
   // after the library call whatever its outcome, because the call may have rewritten the file.
   std::optional<std::string> path = DiskPathOf(handle, messages, label);
   if (!path.has_value()) {
      return;
   }
   ZestroOfflineDeliverHint(handle, kPlatformHintDisk, true);
   Snapshot_RevertDiskChain(handle->path, handle->keyLocatorState, nullptr, path->c_str(),
                            label, fcdSnapUuid, messages);
   ZestroOfflineDeliverHint(handle, kPlatformHintDisk, false);
   ZestroOfflineReload(handle, messages);
}

/* Every shrinkable disk of the VM's disk tree; the shrink shares the
 * branch's slot, and gives the handle's lock up like it. */
void Shrink(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
            MsgList **messages)
{
   static const char fn[] = "DiskShrink";
   DiskProgress progress{callback, clientData, {false}};
   ZestroOfflineDiskOps *ops = DiskOps(handle);
   // Same protocol as in Branch. Because the slot is shared, a cancel by either method reaches
   // whichever of the two operations is in it.
   ops->branch = &progress;
   MXUser_ReleaseRecLock(handle->lock);
   int32_t count = 0;
   SnapshotError err = Snapshot_ShrinkDisks(handle->path, handle->keyLocatorState, nullptr,
                                            DiskProgress::Report, &progress, &count);
   MXUser_AcquireRecLock(handle->lock);
   ops->branch = nullptr;
   Log("%s: disks shrank: %d\n", fn, (int)count);
   // Three outcomes: an error, with an extra line when it was a cancellation; success with no disk
   // shrunk, which still leaves a message; and success without any message.
   if (err.code != SNAPSHOT_SUCCESS) {
      MsgList_AppendStr(messages, Snapshot_ErrToMsg(err));
      if (Snapshot_IsCancelled(err)) {
         MsgList_AppendStr(messages, MSGID(zestro.operationCancelled)
                           "The operation was cancelled by the user.");
      }
   } else if (count == 0) {
      MsgList_AppendStr(messages, MSGID(disk.zestro.shrink.noShrinkableDisks)
                        "No shrinkable disks found.");
   }
}

void ShrinkCancel(ZestroOffline *handle, MsgList **messages)
{
   ZestroOfflineDiskOps *ops = DiskOps(handle);
   if (ops->branch == nullptr) {
      MsgList_Append(messages, MSGID(disk.zestro.shrinkNotRunning)
                     "A disk shrink operation is not running.");
      return;
   }
   ops->branch->cancelRequested = true;
}

/* One promote at a time per handle; the copy gives the handle's lock up,
 * so that PromoteDiskCancel can reach it through the slot. */
void PromoteDisk(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
                 MsgList **messages, const char *label, int32_t offsetFromBottom,
                 int32_t numLinks)
{
   static const char fn[] = "DiskPromoteDisk";
   ZestroOfflineDiskOps *ops = DiskOps(handle);
   // This can be met only while a promote has given up the lock. Refusing here keeps the running
   // operation's slot from being overwritten, which would put it out of reach of
   // PromoteDiskCancel.
   if (ops->promote != nullptr) {
      Log("%s: Failed to promote disk %s. Promote disk is in-progress.\n", fn,
          label != nullptr ? label : "");
      MsgList_AppendStr(messages, MSGID(disk.promotedisk.inprogress.error)
                        "Promote disk is in-progress");
      return;
   }
   Log("%s: offline promote disk started on disk %s, offset = %d and numLinks = %d.\n", fn,
       label != nullptr ? label : "", (int)offsetFromBottom, (int)numLinks);
   if (!CheckLabel(handle, messages, label)) {
      Log("%s: Invalid device label %s passed for promote.\n", fn, label != nullptr ? label : "");
      return;
   }
   std::optional<std::string> path = DiskPathOf(handle, messages, label);
   if (!path.has_value()) {
      return;
   }
   DiskProgress progress{callback, clientData, {false}};
   // Set only after the label and the path have passed, so the early returns above never leave a
   // pointer to a dead object behind. From here there is a single way out, through the reset at
   // the end.
   ops->promote = &progress;
   bool ok = ZestroOfflineDiskPromote(handle, messages, label, path->c_str(), offsetFromBottom,
                                      numLinks, DiskProgress::Report, &progress);
   // The cancellation text is added only when nothing else was reported. This and the log line
   // below judge by the message list, so messages has to be empty when the call starts.
   if (progress.cancelRequested && *messages == nullptr) {
      Log("%s: User cancelled promote disk on %s node.\n", fn, label);
      MsgList_AppendStr(messages, MSGID(zestro.operationCancelled)
                        "The operation was cancelled by the user.");
   }
   Log("%s: Offline promote disk %s on node %s.\n", fn,
       ok && *messages == nullptr ? "completed" : "failed", label);
   ops->promote = nullptr;
}

void PromoteDiskCancel(ZestroOffline *handle, MsgList **)
{
   ZestroOfflineDiskOps *ops = DiskOps(handle);
   // Cancelling when nothing runs is silently accepted, unlike BranchCancel and ShrinkCancel,
   // which report it.
   if (ops->promote != nullptr) {
      ops->promote->cancelRequested = true;
   }
}

// This method and the two after it exist so that their slots in the table are filled: a call gets
// the platform error and not a jump through a null pointer.
void ConvertAllocType(ZestroOffline *, ZestroCompletionCb, void *, MsgList **messages,
                      const char *, const char *, int32_t)
{
   Zestro_ErrorNotOnThisPlatform(messages);
}

void ConvertAllocTypeCancel(ZestroOffline *, MsgList **messages)
{
   Zestro_ErrorNotOnThisPlatform(messages);
}

void RekeyByFQID(ZestroOffline *, MsgList **messages, const char *, const char *, const char *)
{
   Zestro_ErrorNotOnThisPlatform(messages);
}

template <size_t... I>
void RegisterBoolSetters(std::index_sequence<I...>)
{
   ((ZestroOfflineImplDisk.*kBoolKeys[I].setter = SetBoolKey<I>), ...);
}

}  // namespace

extern "C" void ZestroOfflineRegisterDisk(void)
{
   // The one shared table of back-end methods. It has to be filled before the first call through
   // it; filling it again stores the same pointers.
   Table &table = ZestroOfflineImplDisk;
   table.Query = Query;
   // The index sequence has one number per row of kBoolKeys, here 0 to 4. The fold stores
   // SetBoolKey<0> in SetStartConnected, SetBoolKey<1> in SetAllowGuestControl and so on.
   RegisterBoolSetters(std::make_index_sequence<std::size(kBoolKeys)>());
   table.SetReadOnly = SetReadOnly;
   table.SetCtkEnabled = SetCtkEnabled;
   table.SetSharing = SetSharing;
   table.SetMode = SetMode;
   table.SetReservation = SetReservation;
   table.SetShares = SetShares;
   table.SetThroughputCap = SetCap<0>;
   table.SetBandwidthCap = SetCap<10>;
   table.SetPresent = SetPresent;
   table.IsPresent = IsPresent;
   table.Purge = Purge;
   table.MoveDevice = MoveDevice;
   table.SetBackingInfo = SetBackingInfo;
   table.SetDiskUUID = SetDiskUUID;
   table.Extend = Extend;
   table.SetPolicy = SetPolicy;
   table.SetSpifFilters = SetSpifFilters;
   table.SetHideTypeOfROnlyPart = SetGlobalBool<kEnableIBR>;
   table.SetGlobalCtkDisallowed = SetGlobalBool<kCtkDisallowed>;
   table.SetZideCacheEnabled = SetGlobalBool<kZideCache>;
   table.SetDiskUuidEnabled = SetGlobalBool<kEnableUUID>;
   table.SetHardDiskHostBuffer = SetHardDiskHostBuffer;
   table.SetHardDiskPageAlign = SetHardDiskPageAlign;
   table.Branch = Branch;
   table.BranchCancel = BranchCancel;
   table.RevertChain = RevertChain;
   table.Shrink = Shrink;
   table.ShrinkCancel = ShrinkCancel;
   table.PromoteDisk = PromoteDisk;
   table.PromoteDiskCancel = PromoteDiskCancel;
   table.ConvertAllocType = ConvertAllocType;
   table.ConvertAllocTypeCancel = ConvertAllocTypeCancel;
   table.RekeyByFQID = RekeyByFQID;
}
