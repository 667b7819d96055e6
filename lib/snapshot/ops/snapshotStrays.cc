/*
 * What a take or a revert killed half-way leaves in the VM's folder: the
 * snapshot's state file and children of the VM's disks, made before the
 * configuration and the database were written to name them.  The next take
 * or revert, holding the VM's lock, removes them.  Only files this library
 * makes are ever taken, each proven its own: a state file by the name a
 * take gives it, bytes only a save writes and a uid the tree does not
 * hold; a disk by the name a branch gives it, a parent that is one of the
 * VM's disks (by name and content id) and no configuration or snapshot in
 * the folder naming it.
 * A file the user put there fails one of these and stays.
 */
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "file/fileDir.h"
#include "file/fileIO.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/ops/snapshotOpsInt.h"

namespace {

constexpr uint32_t kPlaceholderCid = 0xfffffffe;
/* What a sparse create writes before its descriptor, with room to spare. */
constexpr off_t kMaxHalfMade = 4 << 20;

bool StartsWithSparseMagic(const std::string &path)
{
   FileIODescriptor fd;
   if (FileDir_OpenFilePath(path.c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING, 0,
                            &fd) != FILEIO_SUCCESS) {
      return false;
   }
   char magic[4] = {};
   size_t got = 0;
   FileIOResult res = FileIO_Read(&fd, magic, sizeof magic, &got);
   FileIO_Close(&fd);
   return res == FILEIO_SUCCESS && got == 4 && memcmp(magic, "KDMV", 4) == 0;
}

std::string Real(const std::string &path)
{
   char *r = realpath(path.c_str(), nullptr);
   std::string out = r != nullptr ? r : "";
   free(r);
   return out;
}

std::string FolderOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

struct Link {
   bool ok = false;
   uint32_t cid = 0;
   uint32_t parentCid = 0;
   std::string parent;   // the parent's real path, "" for a base disk
};

/* One link read on its own, from its descriptor. */
Link ReadLink(SnapshotConfigInfo *info, const std::string &path)
{
   Link out;
   char *hint = nullptr;
   if (DISKLIB_FAILED(
          DiskLib_ReadLinkIds(path.c_str(), info->allDataKeys, &out.cid, &out.parentCid, &hint))) {
      return out;
   }
   out.ok = true;
   if (hint != nullptr && hint[0] != '\0') {
      char *parent = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLib_GetParentFullPath(path.c_str(), hint, &parent)) &&
          parent != nullptr) {
         out.parent = Real(parent);
      }
      free(parent);
   }
   free(hint);
   return out;
}

class Strays {
public:
   explicit Strays(SnapshotConfigInfo *info) : info_(info)
   {
      char *wd = SnapshotConfigGetWorkingDir(info);
      workingDir_ = wd != nullptr ? wd : "";
      free(wd);
      folder_ = Real(FolderOf(Str(info->cfgPath)));
   }

   void Run()
   {
      if (folder_.empty()) {
         return;
      }
      Collect(info_->currentState);
      Walk(info_->root);
      AddState(Str(info_->vmState));
      /* Most takes find nothing left over: when no name in the folder could
       * be taken or needs its owner known, the links are not read at all,
       * so a take costs the same however many snapshots the VM has. */
      if (NothingToConsider()) {
         return;
      }
      /* Every link of the chains named is the VM's, parents outside the
       * records too. */
      std::vector<std::string> todo(disks_.begin(), disks_.end());
      while (!todo.empty()) {
         std::string disk = todo.back();
         todo.pop_back();
         Link l = ReadLink(info_, disk);
         if (l.ok && !l.parent.empty() && disks_.insert(l.parent).second) {
            todo.push_back(l.parent);
         }
      }
      ReadOtherRecords();
      DIR *d = opendir(folder_.c_str());
      if (d == nullptr) {
         return;
      }
      std::vector<std::string> names;
      while (struct dirent *e = readdir(d)) {
         names.push_back(e->d_name);
      }
      closedir(d);
      for (const std::string &name : names) {
         Consider(name);
      }
      for (const auto &[uid, path] : memFiles_) {
         if (removedUids_.count(uid)) {
            Remove(path, false);
         }
      }
      ReleaseDeadLockMembers(names);
      /* A revert's staged files, by the names it stages them under. */
      std::string stem = std::string(Str(info_->vmPath)) + "/" + Str(info_->vmName) + ".tmpRevert";
      for (const char *ext : {"", ".nvram", ".tqxf", ".dsd"}) {
         struct stat st;
         std::string staged = stem + ext;
         if (!std::string(Str(info_->vmName)).empty() && lstat(staged.c_str(), &st) == 0 &&
             S_ISREG(st.st_mode)) {
            Remove(staged, false);
         }
      }
   }

private:
   static const char *Str(const char *s) { return s != nullptr ? s : ""; }

   /*
    * Whether the full pass would change nothing, judged on the records
    * alone: no file they do not name has a child's name or a state file's
    * of a uid the tree lacks, no revert is staged, and every lock folder
    * belongs to a file they name (whose dead members are released here) or
    * to the database.
    * Anything else takes the full pass, which reads the links.
    */
   bool NothingToConsider()
   {
      static const std::regex child(".+-[0-9]{6}\\.tqdk");
      const std::string vm = Str(info_->vmName);
      const std::regex state(std::regex_replace(vm, std::regex("[.^$|()\\[\\]{}*+?\\\\]"),
                                                "\\$&") +
                             "-Snapshot([0-9]+)\\.(tqsn|tqem)");
      const std::string cfg = Real(Str(info_->cfgPath));
      /* The database's lock is the caller's own, held for this take. */
      const std::string db = Real(Str(info_->tqsdPath));
      static const std::string ext = ".lck";
      std::string stem = std::string(Str(info_->vmPath)) + "/" + vm + ".tmpRevert";
      for (const char *staged : {"", ".nvram", ".tqxf", ".dsd"}) {
         struct stat st;
         if (!vm.empty() && lstat((stem + staged).c_str(), &st) == 0) {
            return false;
         }
      }
      DIR *d = opendir(folder_.c_str());
      if (d == nullptr) {
         return false;
      }
      bool nothing = true;
      std::vector<std::string> names;
      while (struct dirent *e = readdir(d)) {
         std::string name = e->d_name;
         names.push_back(name);
         std::string path = folder_ + "/" + name;
         if (name == "." || name == ".." || files_.count(path) || disks_.count(path) ||
             path == cfg) {
            continue;
         }
         if (name.size() > ext.size() &&
             name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
            std::string owner = path.substr(0, path.size() - ext.size());
            if (!disks_.count(owner) && !files_.count(owner) && owner != cfg && owner != db) {
               nothing = false;
               break;
            }
            continue;
         }
         std::smatch m;
         if (std::regex_match(name, child) ||
             (!vm.empty() && std::regex_match(name, m, state) &&
              uids_.count(atoi(m[1].str().c_str())) == 0)) {
            nothing = false;
            break;
         }
      }
      closedir(d);
      if (nothing) {
         ReleaseDeadLockMembers(names);
      }
      return nothing;
   }

   /* The lock folders a killed holder left beside the VM's files: a shared
    * lock taken and given back removes its dead members, and the folder
    * with the last of them.  A file deleted under its lock by a process
    * killed before the unlock leaves the lock of a file that is gone; were
    * it kept, the next file of that name (a disk's child made again) would
    * find it as its own. */
   void ReleaseDeadLockMembers(const std::vector<std::string> &names)
   {
      for (const std::string &name : names) {
         static const std::string ext = ".lck";
         if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext)) {
            continue;
         }
         std::string owner = folder_ + "/" + name.substr(0, name.size() - ext.size());
         struct stat st;
         bool gone = lstat(owner.c_str(), &st) != 0 && errno == ENOENT &&
                     HoldsOnlyLockEntries(folder_ + "/" + name);
         if (gone || disks_.count(owner) || files_.count(owner) ||
             owner == Real(Str(info_->cfgPath))) {
            FileLockToken *t = FileLock_Lock(owner.c_str(), true, 0, nullptr, nullptr);
            if (t != nullptr) {
               FileLock_Unlock(t, nullptr, nullptr);
            }
         }
      }
   }

   /* A real folder holding nothing but a lock's entries: the lock of a
    * file that is gone is taken only then, as a user's folder of that
    * name would lose to the lock whatever else it holds. */
   static bool HoldsOnlyLockEntries(const std::string &path)
   {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
         return false;
      }
      static const std::regex entry("[MDE][0-9]{5}\\.lck");
      DIR *d = opendir(path.c_str());
      if (d == nullptr) {
         return false;
      }
      bool only = true;
      while (struct dirent *e = readdir(d)) {
         std::string name = e->d_name;
         if (name != "." && name != ".." && !std::regex_match(name, entry)) {
            only = false;
            break;
         }
      }
      closedir(d);
      return only;
   }

   std::string Full(const char *name)
   {
      if (name == nullptr || name[0] == '\0') {
         return "";
      }
      if (name[0] == '/') {
         /* A disk the take has just found is already its real path. */
         return SnapshotFolderMemoFoundDisk(name) ? std::string(name) : RealInFolder(name);
      }
      /* A plain name (a state file's) is joined to its folder, whose real
       * path is resolved once for all the records in it. */
      bool plain = strchr(name, '/') == nullptr;
      char *p = plain ? SnapshotJoinPath(workingDir_.c_str(), info_->vmPath, name) : nullptr;
      if (p == nullptr || p[0] != '/') {
         free(p);
         p = Snapshot_MakeFullPath(workingDir_.c_str(), info_->vmPath, name);
      }
      std::string out = p != nullptr ? RealInFolder(p) : "";
      free(p);
      return out;
   }

   /* Real() of a file that is no link: its folder's real path, resolved
    * once for all the records in it, and its own name. */
   std::string RealInFolder(const std::string &path)
   {
      size_t slash = path.rfind('/');
      std::string base = slash != std::string::npos ? path.substr(slash + 1) : "";
      struct stat st;
      if (slash == std::string::npos || slash == 0 || base.empty() || base == "." ||
          base == ".." || lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
         return Real(path);
      }
      std::string dir = path.substr(0, slash);
      auto it = realFolders_.find(dir);
      if (it == realFolders_.end()) {
         it = realFolders_.emplace(dir, Real(dir)).first;
      }
      if (it->second.empty()) {
         return Real(path);
      }
      return (it->second == "/" ? "" : it->second) + "/" + base;
   }

   void Collect(SnapshotTreeNode *node)
   {
      if (node == nullptr) {
         return;
      }
      if (node != info_->root && node != info_->currentState) {
         uids_.insert(node->uid);
      }
      std::string state = Full(node->fileName);
      if (!state.empty()) {
         files_.insert(state);
      }
      for (int32_t i = 0; i < node->numDisks; i++) {
         std::string disk = Full(node->disks[i].fileName);
         if (!disk.empty()) {
            disks_.insert(disk);
         }
      }
   }

   void Walk(SnapshotTreeNode *node)
   {
      for (; node != nullptr; node = node->sibling) {
         Collect(node);
         Walk(node->child);
      }
   }

   void AddState(const char *state)
   {
      std::string full = Full(state);
      if (full.empty()) {
         return;
      }
      files_.insert(full);
      char *mem = SnapshotMainMemFileName(full.c_str());
      if (mem != nullptr) {
         files_.insert(mem);
      }
      free(mem);
   }

   /* The quoted names in the folder's configurations, databases and
    * snapshot configurations: another VM's files in the same folder stay. */
   void ReadOtherRecords()
   {
      static const std::regex record(".*\\.(tqx|tqsd|tqsn)$");
      static const std::regex quoted("\"([^\"\n]+)\"");
      FileDirGuard dir;
      char **names = nullptr;
      int count = FileDir_Open(dir.Get(), folder_.c_str()) == FILEIO_SUCCESS
                     ? FileDir_List(dir.Get(), &names)
                     : -1;
      for (int i = 0; i < count; i++) {
         std::string name = names[i];
         free(names[i]);
         if (!std::regex_match(name, record)) {
            continue;
         }
         /* A record is small: anything larger, a link or a special file is
          * no record, and is never read whole. */
         char *data = nullptr;
         size_t size = 0;
         if (FileDir_ReadFile(dir.Get(), name.c_str(), 1u << 20, &data, &size) !=
             FILEIO_SUCCESS) {
            continue;
         }
         std::string text(data, size);
         free(data);
         if (text.find('\0') != std::string::npos) {
            continue;   /* a suspend state or binary, not a record */
         }
         for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
            std::string value = (*it)[1].str();
            quoted_.insert(value.substr(value.rfind('/') + 1));
         }
      }
      free(names);
   }

   void Remove(const std::string &path, bool disk)
   {
      Log("SNAPSHOT: Removing '%s', left by a take or revert that did not finish.\n",
          path.c_str());
      /* What the take has seen of the folder no longer holds. */
      SnapshotFolderMemoForgetDisks();
      if (disk) {
         DiskLibError err = DiskLib_Unlink(path.c_str(), info_->allDataKeys);
         if (DISKLIB_FAILED(err)) {
            Log("SNAPSHOT: Could not remove '%s': %s.\n", path.c_str(), DiskLib_Err2String(err));
         }
      } else {
         (void)FileDir_UnlinkPathIfExists(path.c_str());
      }
   }

   void Consider(const std::string &name)
   {
      std::string path = folder_ + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
         return;
      }
      if (files_.count(path) || disks_.count(path) || quoted_.count(name)) {
         return;
      }
      std::smatch m;
      const std::string vm = Str(info_->vmName);
      static const std::regex child(".+-[0-9]{6}\\.tqdk");
      const std::regex state(std::regex_replace(vm, std::regex("[.^$|()\\[\\]{}*+?\\\\]"),
                                                "\\$&") +
                             "-Snapshot([0-9]+)\\.(tqsn|tqem)");
      if (!vm.empty() && std::regex_match(name, m, state)) {
         int32_t uid = atoi(m[1].str().c_str());
         if (uid <= 0 || uids_.count(uid) != 0) {
            return;
         }
         /* A state file only when its bytes are a save's, whole or stopped
          * at any point; the memory file goes with it. */
         if (m[2].str() == "tqem") {
            memFiles_.push_back({uid, path});
         } else if (SnapshotStateFileIsOurs(path.c_str(), info_->databaseKeys,
                                            info_->dataKey)) {
            Remove(path, false);
            removedUids_.insert(uid);
         }
         return;
      }
      if (!std::regex_match(name, child)) {
         return;
      }
      Link l = ReadLink(info_, path);
      bool blank = l.ok && l.parent.empty() && l.cid == 0 && l.parentCid == 0;
      if (!l.ok || blank) {
         /* A child's create stopped at its first steps: the file made and
          * nothing written, or a sparse header whose descriptor never was
          * (nothing, not even a base's "no parent" id). */
         if (st.st_size == 0 || (st.st_size <= kMaxHalfMade && StartsWithSparseMagic(path))) {
            Remove(path, false);
         }
         return;
      }
      if (l.parent.empty() || disks_.count(l.parent) == 0) {
         return;
      }
      /* A child is made with both content ids at the creator's placeholder
       * and gets its parent's id once whole: either proves it a child the
       * library made here. */
      Link parent = ReadLink(info_, l.parent);
      bool halfMade = l.cid == kPlaceholderCid && l.parentCid == kPlaceholderCid;
      if (parent.ok && (parent.cid == l.parentCid || halfMade)) {
         Remove(path, true);
      }
   }

   SnapshotConfigInfo *info_;
   std::string workingDir_;
   std::string folder_;
   std::set<int32_t> uids_;
   std::set<std::string> files_;
   std::set<std::string> disks_;
   std::set<std::string> quoted_;
   std::map<std::string, std::string> realFolders_;
   std::set<int32_t> removedUids_;
   std::vector<std::pair<int32_t, std::string>> memFiles_;
};

}  // namespace

extern "C" void SnapshotRemoveStrays(SnapshotConfigInfo *info)
{
   /* An uncommitted take's files are named by its mirror database alone:
    * its own commit or rollback settles them. */
   if (info == nullptr || info->uncommittedUID != 0 || SnapshotPendingUncommittedUID() != 0) {
      return;
   }
   Strays(info).Run();
}

/* ---- A clone's staging folder ----
 *
 * A clone is made in a folder of its own beside its place and linked into
 * the place at its end, its configuration last.  The staging folder stays
 * until the clone is settled: the staged configuration is unlinked first,
 * then the rest.  So a staging folder that still holds the configuration
 * belongs to a clone whose command never finished (killed before, during
 * or after its commit): its retry removes, with the folder, every name in
 * the place that is the same file (the same inode) as a staged one; but
 * never while the place's configuration is another file, which is then
 * not the clone's.  A folder without the configuration is a settled
 * clone's: only its own names go. */

namespace {

std::vector<std::string> StagedNames(const std::string &stage)
{
   std::vector<std::string> out;
   DIR *d = opendir(stage.c_str());
   while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
      std::string name = e->d_name;
      struct stat st;
      if (lstat((stage + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
         out.push_back(name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return out;
}

/* The regular files and the lock folders of a staging folder. */
void StageEntries(const FileDir *sd, std::vector<std::string> *names,
                  std::vector<std::string> *lockFolders)
{
   char **entries = nullptr;
   int count = FileDir_List(sd, &entries);
   for (int i = 0; i < count; i++) {
      std::string name = entries[i];
      free(entries[i]);
      FileData data = {};
      if (FileDir_Stat(sd, name.c_str(), &data) != FILEIO_SUCCESS) {
         continue;
      }
      if (data.fileType == FILE_TYPE_REGULAR) {
         names->push_back(name);
      } else if (data.fileType == FILE_TYPE_DIRECTORY && name.size() > 4 &&
                 name.compare(name.size() - 4, 4, ".lck") == 0) {
         /* Lock folders of the staged files, the only other entries made. */
         lockFolders->push_back(name);
      }
   }
   free(entries);
}

/*
 * Clears the staging folder stage of place.  With committedStays a
 * committed stage (its commitName is the place's) is a finished command's,
 * whose place keeps every file.  Everything goes through handles of the two
 * folders: a staging folder or a name in it swapped for a link leads
 * nowhere outside.  TRUE when names of the place were removed.
 */
bool ClearStage(const char *stage, const char *place, const char *commitName,
                bool committedStays, const char *what)
{
   FileDirGuard parent;
   FileDirGuard sd;
   FileDirGuard pd;
   char *leaf = nullptr;
   if (FileDir_OpenParent(parent.Get(), stage, &leaf) != FILEIO_SUCCESS ||
       FileDir_OpenSub(sd.Get(), parent.Get(), leaf) != FILEIO_SUCCESS ||
       FileDir_Open(pd.Get(), place) != FILEIO_SUCCESS) {
      free(leaf);
      return false;
   }
   auto same = [&](const std::string &name) {
      struct stat sa, sb;
      return fstatat(sd.Get()->fd, name.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
             fstatat(pd.Get()->fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
             sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
   };
   FileData staged = {};
   bool unsettled = FileDir_Stat(sd.Get(), commitName, &staged) == FILEIO_SUCCESS &&
                    staged.fileType == FILE_TYPE_REGULAR;
   bool committed = same(commitName);
   bool ours = unsettled && (!FileDir_Exists(pd.Get(), commitName) || committed) &&
               !(committed && committedStays);
   bool removed = false;
   std::vector<std::string> names;
   std::vector<std::string> lockFolders;
   StageEntries(sd.Get(), &names, &lockFolders);
   /* The staged configuration is what proves the place's files the
    * clone's own: it goes last, so that a clear killed half-way is
    * resumed by the next. */
   std::stable_partition(names.begin(), names.end(),
                         [&](const std::string &name) { return name != commitName; });
   for (const std::string &name : names) {
      if (ours && same(name)) {
         Log("SNAPSHOT: Removing '%s', left by a %s that did not finish.\n",
             (std::string(place) + "/" + name).c_str(), what);
         (void)FileDir_Unlink(pd.Get(), name.c_str());
         removed = true;
      }
      (void)FileDir_Unlink(sd.Get(), name.c_str());
   }
   for (const std::string &name : lockFolders) {
      (void)FileDir_RemoveTree(sd.Get(), name.c_str());
   }
   (void)FileDir_Rmdir(parent.Get(), leaf);
   free(leaf);
   return removed;
}

}  // namespace

extern "C" bool SnapshotStageClear(const char *stage, const char *place, const char *commitName)
{
   return ClearStage(stage, place, commitName, false, "clone");
}

extern "C" void SnapshotRemoveKilledCreates(const char *folder)
{
   FileDirGuard fd;
   if (FileDir_Open(fd.Get(), folder) != FILEIO_SUCCESS) {
      return;
   }
   std::vector<std::string> stages;
   char **entries = nullptr;
   int count = FileDir_List(fd.Get(), &entries);
   for (int i = 0; i < count; i++) {
      std::string name = entries[i];
      free(entries[i]);
      if (name.rfind(".creating-", 0) == 0 && name.size() > strlen(".creating-")) {
         stages.push_back(name);
      }
   }
   free(entries);
   for (const std::string &name : stages) {
      std::string disk = name.substr(strlen(".creating-"));
      ClearStage((std::string(folder) + "/" + name).c_str(), folder, disk.c_str(), true,
                 "disk create");
   }
}

extern "C" void SnapshotStageSettle(const char *stage, const char *commitName)
{
   FileDirGuard parent;
   FileDirGuard sd;
   char *leaf = nullptr;
   if (FileDir_OpenParent(parent.Get(), stage, &leaf) != FILEIO_SUCCESS ||
       FileDir_OpenSub(sd.Get(), parent.Get(), leaf) != FILEIO_SUCCESS) {
      free(leaf);
      return;
   }
   /* From this unlink on the place's clone stands alone. */
   (void)FileDir_Unlink(sd.Get(), commitName);
   std::vector<std::string> names;
   std::vector<std::string> lockFolders;
   StageEntries(sd.Get(), &names, &lockFolders);
   for (const std::string &name : names) {
      (void)FileDir_Unlink(sd.Get(), name.c_str());
   }
   for (const std::string &name : lockFolders) {
      (void)FileDir_RemoveTree(sd.Get(), name.c_str());
   }
   (void)FileDir_Rmdir(parent.Get(), leaf);
   free(leaf);
}

extern "C" bool SnapshotStageCommit(const char *stage, const char *place, const char *commitName)
{
   FileDirGuard sd;
   FileDirGuard pd;
   if (FileDir_Open(sd.Get(), stage) != FILEIO_SUCCESS ||
       FileDir_Open(pd.Get(), place) != FILEIO_SUCCESS) {
      return false;
   }
   const std::vector<std::string> staged = StagedNames(stage);
   std::vector<std::string> linked;
   bool ok = true;
   /* The data first: a configuration that became durable must never name
    * a disk whose bytes did not.  Each is synced on a descriptor of the
    * regular file itself, never through a link or a FIFO swapped in. */
   for (const std::string &name : staged) {
      FileIODescriptor fd;
      if (FileDir_OpenFile(sd.Get(), name.c_str(), FILEIO_ACCESS_READ,
                           FILEIO_ACTION_OPEN_EXISTING, 0, &fd) != FILEIO_SUCCESS) {
         return false;
      }
      bool synced = FileIO_Sync(&fd) == FILEIO_SUCCESS;
      FileIO_Close(&fd);
      if (!synced) {
         return false;
      }
   }
   auto add = [&](const std::string &name) {
      /* linkat without AT_SYMLINK_FOLLOW links the entry, never a target. */
      if (ok && linkat(sd.Get()->fd, name.c_str(), pd.Get()->fd, name.c_str(), 0) == 0) {
         linked.push_back(name);
      } else {
         ok = false;
      }
   };
   for (const std::string &name : staged) {
      if (name != commitName) {
         add(name);
      }
   }
   if (ok) {
      FileDir_Sync(pd.Get());
   }
   add(commitName);
   if (!ok) {
      for (const std::string &name : linked) {
         (void)FileDir_Unlink(pd.Get(), name.c_str());
      }
   }
   FileDir_Sync(pd.Get());
   return ok;
}
