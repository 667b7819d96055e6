/*
 * The host files that make up a VM: the file list and its collectors (the
 * files a VM leaves beside its configuration, its disks with their chains,
 * its device backings), the enumeration of a configuration file's host
 * files from a private tree picture, and the "getVMFiles" command, which
 * asks the snapshot library.
 *
 * Entries flagged 0x2 are not the VM's and are never deleted; device
 * entries (0x8) name no file and are never checked for existence.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "file/file.h"
#include "keyLocator/keyLocatorCache.h"
#include "log/log.h"
#include "text/msgList.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "snapshot/snapshot.h"
#include "vmdbschema/vmdbSchema.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

/* A name the configuration gives, as a path: one with ':' or an absolute
 * one as it is, any other below the VM directory. */
std::string InDir(const std::string &dir, const std::string &name)
{
   // An empty name is joined as well and gives the directory with a trailing slash: "disk" in
   // "/vms/a" becomes "/vms/a/disk", and "" becomes "/vms/a/".
   if (name.find(':') != std::string::npos || (!name.empty() && name[0] == '/')) {
      return name;
   }
   return dir + "/" + name;
}

/* "*" matches the rest of the name, "?" any one character. */
bool Matches(const char *pattern, const char *name)
{
   for (; *pattern != '\0'; pattern++, name++) {
      // The star ends the comparison, so pattern text after it would be ignored. It also matches
      // nothing at all: "core.*" accepts "core.".
      if (*pattern == '*') {
         return true;
      }
      if (*name == '\0' || (*pattern != '?' && *pattern != *name)) {
         return false;
      }
   }
   return *name == '\0';
}

// Copies each name the library allocated into the vector and frees it, then frees the array. A
// count of zero or below gives an empty vector.
std::vector<std::string> ListDir(const std::string &dir)
{
   std::vector<std::string> out;
   char **names = nullptr;
   int n = File_ListDirectory(dir.c_str(), &names);
   for (int i = 0; i < n; i++) {
      out.push_back(names[i]);
      free(names[i]);
   }
   free(names);
   return out;
}

/* name followed by "-", a decimal number, then suffix. */
bool IsNumbered(const std::string &entry, const std::string &name, const std::string &suffix)
{
   std::string prefix = name + "-";
   // The size test comes first: it demands at least one character between prefix and suffix, and
   // it keeps the subtraction in the suffix comparison from wrapping. With name "norvane" and
   // suffix ".log", "norvane-.log" has 12 characters, no more than 8 + 4, and is refused;
   // "norvane-3.log" has 13 and leaves "3" to be checked for digits.
   if (entry.size() <= prefix.size() + suffix.size() ||
       entry.compare(0, prefix.size(), prefix) != 0 ||
       entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
   }
   std::string number = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
   return number.find_first_not_of("0123456789") == std::string::npos;
}

// What VMHSEnumDisk hands through DiskLib_EnumExtents to AddChainFile: the list to extend, and the
// tree path of the disk's file node, which is stored with each file of that disk's chain.
struct ChainState {
   VMHSFileList *list;
   std::string text;
};

// Marks the file 0x20, which tells a chain file from the disk entry (0x10) that led to it.
// VMHSGetMaxToolsVersion relies on that bit to skip these.
void AddChainFile(void *data, const char *fileName, int32_t, int32_t)
{
   ChainState *s = static_cast<ChainState *>(data);
   VMHSFileListAddWithText(s->list, fileName, 0x20, s->text.c_str());
}

/* A private tree with the VM schema and the configuration mapped below
 * "/vm/#1/", in a transaction that is never committed. */
struct PrivateTree {
   // The null and false defaults let the destructor tell how far Open got, so an Open that fails
   // halfway needs no cleanup of its own.
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   bool inTransaction = false;
   int Open(const char *cfgPath)
   {
      int ret = VmdbDb_Alloc(&db);
      if (ret < 0) {
         return ret;
      }
      VmdbDeclCtx decl;
      memset(&decl, 0, sizeof decl);
      strcpy(decl.path, "/");
      decl.db = db;
      if ((ret = VmdbSchema_DeclVM(&decl)) < 0) {
         VmdbDecl_ReportError("lib/vmhostsvcs/enumVmFiles", __LINE__, ret);
         return ret;
      }
      // inTransaction is set only once both calls have succeeded; otherwise the destructor would
      // end a transaction that was never begun.
      if ((ret = Vmdb_AllocCtx(db, &ctx)) < 0 || (ret = Vmdb_BeginTransaction(ctx)) < 0) {
         return ret;
      }
      inTransaction = true;
      int32_t cfgVersion = 0;
      int32_t hwVersion = 0;
      char *text = nullptr;
      // The values land under the same "tqx/cfgState/val" that the collectors read relative to the
      // VM's path, so a collector works alike on this tree and on any other with that layout.
      ret = VmdbVmCfgReadFile(ctx, VMDBVMCFG_FILE_VM, cfgPath, nullptr, nullptr, nullptr,
                              "/vm/#1/tqx/cfgState/val", nullptr, &cfgVersion, &hwVersion, &text);
      free(text);
      if (ret >= 0) {
         // VMHSEnumDisk takes the directory for relative disk names from this value and fails with
         // VMDB_E_INVALIDARG when it is empty.
         ret = Vmdb_Set(ctx, "/vm/#1/cfgPath", cfgPath);
      }
      return ret;
   }
   ~PrivateTree()
   {
      // Teardown runs opposite to Open: the transaction needs its context, and the context was
      // allocated from the database.
      if (inTransaction) {
         Vmdb_EndTransaction(ctx, false);
      }
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      if (db != nullptr) {
         VmdbDb_Release(db);
      }
   }
};

}  // namespace

extern "C" {

// The zeroed block is already a valid empty list: no entries, capacity 0, and the first add
// allocates the array. The caller owns it and releases it with VMHSFileListDestroy.
VMHSFileList *VMHSFileListCreate(void)
{
   return static_cast<VMHSFileList *>(Util_SafeCalloc(1, sizeof(VMHSFileList)));
}

// Appends copies of path and text, so the caller keeps its own strings; a null text stays null.
// Duplicates are not looked for. Growing may move the array, so a pointer or reference to an entry
// must not be kept across an add to the same list.
void VMHSFileListAddWithText(VMHSFileList *list, const char *path, uint32_t flags,
                             const char *text)
{
   if (list->count == list->capacity) {
      // Capacity goes 0, 16, 32, 64 and so on, so the 17th entry causes the second allocation.
      int32_t capacity = list->capacity == 0 ? 16 : list->capacity * 2;
      void *grown = realloc(list->entries, (size_t)capacity * sizeof(VMHSFileListEntry));
      VERIFY(grown != nullptr);
      list->entries = static_cast<VMHSFileListEntry *>(grown);
      list->capacity = capacity;
   }
   VMHSFileListEntry *e = &list->entries[list->count++];
   e->path = Util_SafeStrdup(path);
   e->flags = flags;
   e->text = text != nullptr ? Util_SafeStrdup(text) : nullptr;
}

void VMHSFileListAdd(VMHSFileList *list, const char *path, uint32_t flags)
{
   VMHSFileListAddWithText(list, path, flags, nullptr);
}

void VMHSFileListAddFile(VMHSFileList *list, const char *path)
{
   VMHSFileListAdd(list, path, 0);
}

// Linear search that answers the index of the first match, or -1. Case is ignored, so two paths
// that differ only in case count as one entry.
int32_t VMHSFileListFind(const VMHSFileList *list, const char *path)
{
   for (int32_t i = 0; i < list->count; i++) {
      if (strcasecmp(list->entries[i].path, path) == 0) {
         return i;
      }
   }
   return -1;
}

// Frees the strings but keeps the array and its capacity, so the list can be filled again without
// a new allocation.
void VMHSFileListEmpty(VMHSFileList *list)
{
   for (int32_t i = 0; i < list->count; i++) {
      free(list->entries[i].path);
      free(list->entries[i].text);
   }
   list->count = 0;
}

void VMHSFileListDestroy(VMHSFileList *list)
{
   if (list == nullptr) {
      return;
   }
   VMHSFileListEmpty(list);
   free(list->entries);
   free(list);
}

void VMHSFileListDump(const VMHSFileList *list)
{
   Log("Number of files in FileList: %d\n", list->count);
   for (int32_t i = 0; i < list->count; i++) {
      Log("   File # %03d: 0x%08x '%s'\n", i, list->entries[i].flags, list->entries[i].path);
   }
}

// Deletes the listed files except those flagged 0x2. With errText given, the first failure ends
// the loop, so the text stays that of the failing file; without it, the remaining files are still
// tried. Either way one failure makes the result -1, and files deleted before it stay deleted.
int VMHSDeleteFileList(const VMHSFileList *list, char **errText)
{
   int ret = 0;
   for (int32_t i = 0; i < list->count; i++) {
      if ((list->entries[i].flags & 0x2) != 0) {
         continue;
      }
      if (VMHSDeleteFile(list->entries[i].path, errText) < 0) {
         ret = -1;
         if (errText != nullptr) {
            break;
         }
      }
   }
   return ret;
}

// Adds the log the configuration names, or the default name when it gives none, then the numbered
// logs beside it. The log itself is added without an existence check; VMHSEnumVmFilesOnHost drops
// it later if it is missing.
void VMHSFileListAddLogFiles(VmdbCtx *ctx, const char *dir, VMHSFileList *list)
{
   std::string log = vmhs::Read(ctx, "tqx/cfgState/val/logFileName");
   if (log.empty()) {
      log = "norvane.log";
   }
   if (log[0] != '/') {
      log = std::string(dir) + "/" + log;
   }
   VMHSFileListAddWithText(list, log.c_str(), 0, "logFileName");
   std::string base = vmhs::FileBase(log);
   size_t dot = base.rfind('.');
   // Splitting at the last dot turns "vm.1.log" into "vm.1" and ".log", so "vm.1-2.log" is
   // recognised. Without a dot, npos makes the stem the whole name and the extension is empty.
   std::string stem = base.substr(0, dot);
   std::string ext = dot == std::string::npos ? "" : base.substr(dot);
   // The configured name may lead to another directory, so the log's own directory is searched and
   // not dir.
   for (const std::string &e : ListDir(vmhs::FileDir(log))) {
      if (IsNumbered(e, stem, ext)) {
         VMHSFileListAddFile(list, (vmhs::FileDir(log) + "/" + e).c_str());
      }
   }
}

// Adds the file named by one configuration value, with the key as its text. The result is true
// exactly when an entry was appended, which VMHSFileListAddNvram depends on.
bool VMHSFileListAddCfgFile(VmdbCtx *ctx, const char *dir, const char *key, VMHSFileList *list)
{
   std::string value = vmhs::Read(ctx, std::string("tqx/cfgState/val/") + key);
   if (value.empty()) {
      return false;
   }
   std::string path = value[0] == '/' ? value : std::string(dir) + "/" + value;
   VMHSFileListAddWithText(list, path.c_str(), 0, key);
   return true;
}

void VMHSFileListAddNvram(VmdbCtx *ctx, const char *dir, VMHSFileList *list)
{
   if (VMHSFileListAddCfgFile(ctx, dir, "nvramFileName", list)) {
      // The entry just appended is the last one, so its path, already made absolute or joined with
      // dir, is the base for the ".sav" name.
      std::string sav = std::string(list->entries[list->count - 1].path) + ".sav";
      VMHSFileListAddFile(list, sav.c_str());
   }
}

void VMHSFileListAddCoreFiles(const char *dir, VMHSFileList *list)
{
   for (const std::string &e : ListDir(dir)) {
      for (const char *p : {"core", "core.*", "vmmcores*"}) {
         if (Matches(p, e.c_str())) {
            VMHSFileListAddFile(list, (std::string(dir) + "/" + e).c_str());
            break;
         }
      }
   }
}

void VMHSFileListAddStatsFiles(const char *dir, VMHSFileList *list)
{
   // One listing serves both names. Numbered files come from it and need no further check, while
   // the bare name is tested with File_Exists.
   std::vector<std::string> entries = ListDir(dir);
   for (const char *name : {"stats32", "stats64"}) {
      std::string path = std::string(dir) + "/" + name;
      if (File_Exists(path.c_str())) {
         VMHSFileListAddFile(list, path.c_str());
      }
      for (const std::string &e : entries) {
         if (IsNumbered(e, name, "")) {
            VMHSFileListAddFile(list, (std::string(dir) + "/" + e).c_str());
         }
      }
   }
}

// Adds the fixed names unconditionally; the existence check in VMHSEnumVmFilesOnHost removes those
// that are not there.
void VMHSFileListAddGmonFiles(const char *dir, VMHSFileList *list)
{
   for (const char *g : {"gmon.kstats", "gmon.perf", "gmon.monitor", "gmon.perf_kstats"}) {
      VMHSFileListAddFile(list, (std::string(dir) + "/" + g).c_str());
   }
}

// Walks the VM's device elements and adds the backings of present IDE and SCSI disks and CD-ROMs.
// A disk gives one 0x10 entry followed by its chain files. A chain that can't be read, or an
// unknown kind, is only warned about, so 0 doesn't mean that every chain was complete.
int VMHSEnumDisk(VmdbCtx *ctx, const char *vmPath, VMHSFileList *list)
{
   vmhs::SavedPath saved(ctx);
   // The reads below are relative to vmPath. A path that can't be set fails the VERIFY and is not
   // returned as an error.
   VERIFY(Vmdb_SetCurrentPath(ctx, vmPath) >= 0);
   std::string cfgPath = vmhs::Read(ctx, "cfgPath");
   if (cfgPath.empty()) {
      return VMDB_E_INVALIDARG;
   }
   std::string dir = vmhs::FileDir(cfgPath);
   char element[VMDB_PATH_SIZE];
   std::string at = "tqx/cfgState/val/dev/#";
   // Each answer is the starting point for the next call, so at must be updated before any
   // continue, or the loop would stay on the same element. Elements end in a slash, which is why
   // "class" is appended directly.
   while (Vmdb_GetNextSibling(ctx, at.c_str(), element) == 0) {
      at = element;
      std::string cls = vmhs::Read(ctx, at + "class");
      if (cls != "ideDev" && cls != "scsiDev") {
         continue;
      }
      bool present = false;
      Vmdb_GetBool(ctx, (at + "present").c_str(), &present);
      if (!present) {
         Warning("not present: '%s'\n", at.c_str());
         continue;
      }
      const char *bus = cls == "ideDev" ? "ide" : "scsi";
      std::string sub = at + "class/" + cls + "/subclass";
      std::string kind = vmhs::Read(ctx, sub);
      char real[VMDB_PATH_SIZE];
      if (kind == "disk") {
         std::string node = sub + "/disk/file";
         std::string file = InDir(dir, vmhs::Read(ctx, node));
         // The text records which tree node named the file, as a full path when it resolves and
         // otherwise as the relative one.
         std::string text = Vmdb_GetRealPath(ctx, node.c_str(), real) >= 0 ? real : node;
         VMHSFileListAddWithText(list, file.c_str(), 0x10, text.c_str());
         ChainState chain{list, text};
         DiskLibError err = DiskLib_EnumExtents(file.c_str(), nullptr, AddChainFile, &chain);
         if (DISKLIB_FAILED(err)) {
            Warning("%s: Failed to enumerate disk: '%s'. Reason: %s.\n", "VMHSEnumDisk",
                    file.c_str(), DiskLib_Err2String(err));
         }
      } else if (kind == "cdrom") {
         std::string backing = vmhs::Read(ctx, sub + "/cdrom/hostif");
         if (backing == "image") {
            std::string node = sub + "/cdrom/hostif/image/filePath";
            std::string text = Vmdb_GetRealPath(ctx, node.c_str(), real) >= 0 ? real : node;
            // 0x6 is 0x2 with 0x4: the first keeps VMHSDeleteFileList away from the image, the
            // second keeps VMHSGetMaxToolsVersion from opening it as a disk.
            VMHSFileListAddWithText(list, InDir(dir, vmhs::Read(ctx, node)).c_str(), 0x6, text.c_str());
         } else if (backing == "device") {
            std::string node = sub + "/cdrom/hostif/device/hostdev";
            std::string dev = vmhs::Read(ctx, node);
            // "auto detect", in any case, names no particular device, so it gets no entry. Other
            // names are stored as they stand, without the VM directory, and 0xa (0x2 with 0x8)
            // exempts them from deletion and existence checks.
            if (strcasecmp(dev.c_str(), "auto detect") != 0) {
               std::string text = Vmdb_GetRealPath(ctx, node.c_str(), real) >= 0 ? real : node;
               VMHSFileListAddWithText(list, dev.c_str(), 0xa, text.c_str());
            }
         } else {
            Warning("unhandled %s cd-rom type: %s\n", bus, backing.c_str());
         }
      } else {
         Warning("unhandled %s disk type: %s\n", bus, kind.c_str());
      }
   }
   return 0;
}

// Merges one file into a list whose paths are already canonical. A new file is appended, with 0x1
// if it is a parent. A known file changes only when it is reported as a parent: a disk entry of
// 0x10 then becomes 0x51, since 0x1 and 0x40 are added.
void CallbackForEachHostDiskFile(void *clientData, const char *path, int isParent, int, int)
{
   VMHSFileList *list = static_cast<VMHSFileList *>(clientData);
   if (!File_Exists(path)) {
      Warning("%s: file '%s' doesn't exist\n", "CallbackForEachHostDiskFile", path);
      return;
   }
   char *canonical = Util_GetCanonicalPath(path);
   // name may point into canonical, so canonical is freed only at the end.
   const char *name = canonical != nullptr ? canonical : path;
   int32_t at = VMHSFileListFind(list, name);
   if (at < 0) {
      VMHSFileListAdd(list, name, isParent ? 0x1 : 0);
   } else if (isParent) {
      if (canonical == nullptr) {
         Warning("adding parent disk attribute -- what if disk is both parent and "
                 "non-parent?\n");
         list->entries[at].flags |= 0x1;
      } else {
         list->entries[at].flags |= 0x1 | 0x40;
      }
   }
   free(canonical);
}

// Works in two stages. Candidates go into a private list, whether or not they exist; then those
// that resolve and exist, plus the device entries, are copied to out under their canonical names.
// Last, VMHSEnumHostFilesForVm merges in the files it reports. If that last step fails, out
// already holds entries, and the caller must still destroy it.
int VMHSEnumVmFilesOnHost(VmdbCtx *ctx, const char *vmPath, const char *cfgPath,
                          VMHSFileList *out)
{
   VMHSFileList *work = VMHSFileListCreate();
   VMHSFileListAdd(work, cfgPath, 0);
   int ret = VMHSEnumDisk(ctx, vmPath, work);
   std::string dir = vmhs::FileDir(cfgPath);
   vmhs::SavedPath saved(ctx);
   if (ret >= 0) {
      // VMHSEnumDisk sets the path only under its own SavedPath, so it is set here again for the
      // relative reads that follow.
      ret = Vmdb_SetCurrentPath(ctx, vmPath);
   }
   char element[VMDB_PATH_SIZE];
   std::string at = "tqx/cfgState/val/dev/#";
   struct Backing {
      const char *cls;
      const char *kind;
      const char *node;
      uint32_t flags;
   };
   // One row per backing, with the node that holds its name relative to the device element. Bit
   // 0x8 also decides how the value is used: as it is, or through InDir. Serial and parallel
   // output files carry 0x40 without 0x2, so VMHSDeleteFileList would delete them, unlike floppy
   // images (0x46).
   static const Backing backings[] = {
      {"floppy", "image", "class/floppy/hostif/image/filePath", 0x46},
      {"floppy", "device", "class/floppy/hostif/device/hostdev", 0x4a},
      {"serial", "file", "class/serial/hostif/file/filePath", 0x40},
      {"serial", "pipe", "class/serial/hostif/pipe/filePath", 0x4a},
      {"serial", "device", "class/serial/hostif/device/hostdev", 0x4a},
      {"parallel", "file", "class/parallel/hostif/file/filePath", 0x40},
      {"parallel", "device", "class/parallel/hostif/device/hostdev", 0x4a},
   };
   while (ret >= 0 && Vmdb_GetNextSibling(ctx, at.c_str(), element) == 0) {
      at = element;
      std::string cls = vmhs::Read(ctx, at + "class");
      bool present = false;
      Vmdb_GetBool(ctx, (at + "present").c_str(), &present);
      if (!present) {
         continue;
      }
      if (cls == "audio") {
         std::string emulation = vmhs::Read(ctx, at + "class/audio/emulation");
         // The emulation value is itself the name of the child node that holds the device.
         std::string dev = vmhs::Read(ctx, at + "class/audio/emulation/" + emulation + "/hostdev");
         if (!dev.empty()) {
            VMHSFileListAdd(work, dev.c_str(), 0x4a);
         }
         continue;
      }
      // IDE and SCSI elements were already handled by VMHSEnumDisk; other classes are passed over
      // without a warning.
      if (cls != "floppy" && cls != "serial" && cls != "parallel") {
         continue;
      }
      std::string kind = vmhs::Read(ctx, at + "class/" + cls + "/hostif");
      bool handled = false;
      for (const Backing &b : backings) {
         if (cls == b.cls && kind == b.kind) {
            std::string value = vmhs::Read(ctx, at + b.node);
            if (!value.empty()) {
               std::string path = (b.flags & 0x8) != 0 ? value : InDir(dir, value);
               VMHSFileListAddWithText(work, path.c_str(), b.flags, (at + b.node).c_str());
            }
            // Set even when the value is empty, so the warning below is about unknown kinds and
            // not about a known kind with no name.
            handled = true;
         }
      }
      if (!handled) {
         Warning("unhandled %s type: %s\n", cls.c_str(), kind.c_str());
      }
   }
   if (ret >= 0) {
      VMHSFileListAddFile(work, (std::string(cfgPath) + ".bak").c_str());
      VMHSFileListAddLogFiles(ctx, dir.c_str(), work);
      VMHSFileListAddStatsFiles(dir.c_str(), work);
      VMHSFileListAddStatsFiles((dir + "/stats").c_str(), work);
      VMHSFileListAddCoreFiles(dir.c_str(), work);
      VMHSFileListAddNvram(ctx, dir.c_str(), work);
      VMHSFileListAddGmonFiles(dir.c_str(), work);
   }
   // Adding to out while holding a reference into work is fine because they are separate lists;
   // the entries of work don't move here.
   for (int32_t i = 0; ret >= 0 && i < work->count; i++) {
      const VMHSFileListEntry &e = work->entries[i];
      if ((e.flags & 0x8) != 0) {
         VMHSFileListAddWithText(out, e.path, e.flags, e.text);
         continue;
      }
      // Canonical names are needed for more than tidiness: CallbackForEachHostDiskFile compares
      // its own canonical paths with these to find files already listed.
      char *canonical = Util_GetCanonicalPath(e.path);
      if (canonical == nullptr) {
         Warning("%s: got NULL from GetCanonicalPath: '%s'\n", "VMHSEnumVmFilesOnHost",
                 e.path != nullptr ? e.path : "<NULL>");
      } else if (!File_Exists(canonical)) {
         Warning("File doesn't exist: '%s'\n", canonical);
      } else {
         VMHSFileListAddWithText(out, canonical, e.flags, e.text);
      }
      free(canonical);
   }
   VMHSFileListDestroy(work);
   // This runs after the copying so that the callback can find the entries already in out and add
   // the parent bits to them, not append the files a second time.
   if (ret >= 0 &&
       !VMHSEnumHostFilesForVm(cfgPath, nullptr, nullptr, CallbackForEachHostDiskFile, out)) {
      Warning("%s failed\n", "VMHSEnumHostFilesForVm");
      ret = -1;
   }
   return ret;
}

// On success the caller owns *out and frees it with VMHSFileListDestroy; on failure it stays null.
// The list holds its own copies of the strings, so it outlives the private tree, which is torn
// down on return.
int VMHS_EnumVmFilesForCfgFile(const char *cfgPath, VMHSFileList **out)
{
   *out = nullptr;
   if (cfgPath == nullptr || !File_Exists(cfgPath)) {
      Warning("%s can't open config file: '%s'\n", "VMHS_EnumVmFilesForCfgFile",
              cfgPath != nullptr ? cfgPath : "");
      return -1;
   }
   PrivateTree tree;
   int ret = tree.Open(cfgPath);
   VMHSFileList *list = VMHSFileListCreate();
   if (ret >= 0) {
      // The path must be the one PrivateTree::Open mapped the configuration under.
      ret = VMHSEnumVmFilesOnHost(tree.ctx, "/vm/#1/", cfgPath, list);
   }
   if (ret < 0) {
      VMHSFileListDestroy(list);
      return ret;
   }
   *out = list;
   return 0;
}

// Answers the highest "toolsVersion" stored in the VM's disks, or 0 when none can be read. A disk
// that doesn't open or has no such entry is logged and skipped.
int32_t VMHSGetMaxToolsVersion(VmdbCtx *ctx, const char *vmPath)
{
   VMHSFileList *list = VMHSFileListCreate();
   int32_t best = 0;
   if (VMHSEnumDisk(ctx, vmPath, list) >= 0) {
      for (int32_t i = 0; i < list->count; i++) {
         const VMHSFileListEntry &e = list->entries[i];
         if ((e.flags & (0x4 | 0x20)) != 0) {
            continue;
         }
         KeySafeUserRing *ring = nullptr;
         // The rings are fetched anew for each entry and destroyed at the end of the pass. If they
         // can't be had, the loop stops and the best value so far is answered.
         if (VMHSGetDataFileRings(ctx, vmPath, nullptr, &ring) < 0) {
            break;
         }
         char *resolved = nullptr;
         std::string path = e.path;
         // When the path can't be resolved, the entry's own path is tried.
         if (VMHSResolveDiskPath(ctx, e.path, vmPath, &resolved) >= 0 && resolved != nullptr) {
            path = resolved;
         }
         free(resolved);
         DiskHandle h = nullptr;
         DiskLibInfo *info = nullptr;
         DiskLibError err = DiskLib_OpenWithInfo(
            path.c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, ring, &h,
            &info);
         if (DISKLIB_FAILED(err)) {
            Log("VMHS: failed to open and get info for disk '%s' : %s (%d).\n", path.c_str(),
                DiskLib_Err2String(err), (int)err);
         } else {
            char *value = nullptr;
            err = DiskLib_DBGet(h, "toolsVersion", &value);
            if (DISKLIB_FAILED(err)) {
               // Versions are compared as numbers: "10240" beats "8194", though it sorts lower as
               // text. Text that doesn't start with a number reads as 0 and never replaces best.
               Log("VMHS: failed to get entry '%s' on '%s' : %s (%d).\n", "toolsVersion",
                   path.c_str(), DiskLib_Err2String(err), (int)err);
            } else if (value != nullptr && atoi(value) > best) {
               best = atoi(value);
            }
            free(value);
            DiskLib_FreeInfo(info);
            DiskLib_Close(h);
         }
         if (ring != nullptr) {
            KeySafeUserRing_Destroy(ring);
         }
      }
   }
   VMHSFileListDestroy(list);
   return best;
}

// Runs the command on a cloned context in a transaction of its own. Each step is taken only while
// ret is not negative, so every failure falls through to the same cleanup and to a single
// vmhs::Finish on the original context.
void VMHSCbUtilVMGetVMFiles(VmdbCtx *ctx, const char *opPath)
{
   static const char fn[] = "VMHSCbUtilVMGetVMFiles";
   VmdbCtx *clone = nullptr;
   int ret = Vmdb_CloneCtx(ctx, 15, &clone);
   bool inTransaction = false;
   if (ret >= 0 && (ret = Vmdb_BeginTransaction(clone)) >= 0) {
      inTransaction = true;
      ret = Vmdb_SetCurrentPath(clone, opPath);
   }
   std::string cfgPath = ret >= 0 ? vmhs::Read(clone, "in/cfgPath", &ret) : "";
   if (ret >= 0 && cfgPath.empty()) {
      ret = VMDB_E_INVALIDARG;
   }
   vmhs::SecretText cache;
   KeyLocatorState *keys = nullptr;
   if (ret >= 0) {
      ret = Vmdb_AllocGet(clone, nullptr, "in/exportedKeyCache/", &cache.text);
   }
   // The key cache is optional: without one, keys stays null and is passed to the snapshot library
   // that way. A cache that is given but can't be imported fails the command.
   if (ret >= 0 && cache.text != nullptr && cache.text[0] != '\0') {
      if (!KeyLocatorState_Create(VMHSKeyLocatorCallback, nullptr, &keys)) {
         Log("%s: Could not alloc key locator state.\n", fn);
         ret = -1;
      } else {
         KeyLocatorState_EnableCache(keys);
         int imported = KeyLocatorState_ImportCache(keys, cache.text, strlen(cache.text));
         if (imported != 0) {
            Log("%s: Could not import key locator state: %d\n", fn, imported);
            ret = -1;
         }
      }
   }
   char *text = nullptr;
   if (ret >= 0) {
      SnapshotStringList *files = nullptr;
      SnapshotError err = Snapshot_GetVMFiles(cfgPath.c_str(), keys, nullptr, &files);
      ret = VMHSSnapshotMakeError(err, 0, &text, MSGID(vmhs.getVMFiles.failed)
                                  "Cannot enumerate VM files: ");
      // Writes one "out/#" element per file, in list order, and stops at the first write that
      // fails. The list is freed after the loop in either case.
      for (SnapshotStringList *f = files; ret >= 0 && f != nullptr; f = f->next) {
         char element[VMDB_PATH_SIZE];
         ret = Vmdb_NewArrayIndex(clone, "out/#", element);
         if (ret >= 0) {
            ret = Vmdb_Set(clone, (std::string(element) + "path").c_str(), f->str);
         }
      }
      Snapshot_FreeString(files);
   }
   if (inTransaction) {
      // Commits only a complete result; after a failure the partly written elements are discarded.
      // A failed commit becomes the command's result, but it never replaces an earlier error.
      int end = Vmdb_EndTransaction(clone, ret >= 0);
      if (ret >= 0 && end < 0) {
         ret = end;
      }
   }
   if (clone != nullptr) {
      Vmdb_FreeCtx(clone);
   }
   if (keys != nullptr) {
      KeyLocatorState_Destroy(keys);
   }
   // Comes after the commit, so the file list is in place before the result is reported. text is
   // still in use here and is freed only afterwards.
   vmhs::Finish(ctx, opPath, ret, text);
   free(text);
}

}  // extern "C"
