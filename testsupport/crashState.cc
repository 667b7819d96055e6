/*
 * The recorder stands in front of the C library: a test program that links
 * this file calls these definitions, and so does every shared library it
 * loads; each forwards to the next definition (the C library's, or a
 * sanitizer's) and, while a record runs, notes what it did to a file directly
 * in the recorded folder.
 */
#include "testsupport/crashState.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

namespace crashstate {
namespace {

// Records file changes in one folder and works out which contents a crash could have left there.
// Start takes a snapshot and turns recording on; the C library wrappers then forward each call and
// append an Op to the shared record through Note, until Stop hands the record over. Replay and
// States rebuild folders from such a record without touching the disk, and Materialize writes one
// out. Save and Load carry a record between processes. This flag is atomic so that wrappers can
// test it without the lock, while the record itself changes under gLock.
std::atomic<bool> gOn{false};
std::mutex gLock;
// Kept with its links resolved, since NameOf and Watched compare it with resolved paths.
std::string gRoot;
Record gRecord;

// RTLD_NEXT looks behind this definition, so a wrapper does not find itself. Callers keep the
// result in a static, which makes the lookup happen once per wrapper.
template <typename F> F Next(const char *name)
{
   return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A path that cannot be resolved, such as one that does not exist, comes back as it was given.
std::string Real(const std::string &path)
{
   char *r = realpath(path.c_str(), nullptr);
   std::string out = r != nullptr ? r : path;
   free(r);
   return out;
}

/* A lock folder's members say who holds a file, not what it holds. */
bool InLockFolder(const std::string &name)
{
   // Matches the folder and what lies in it: "a.lck" and "a.lck/x" both do, while a bare ".lck"
   // does not.
   return name.find(".lck/") != std::string::npos ||
          (name.size() > 4 && name.compare(name.size() - 4, 4, ".lck") == 0);
}

/* The name within the root of a path ("sub/name" below it), or "" when it
 * is elsewhere. */
std::string NameOf(const std::string &path)
{
   std::string full = path;
   if (full.empty() || full[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
         return "";
      }
      full = std::string(cwd) + "/" + full;
   }
   size_t slash = full.rfind('/');
   // Only the folder part is resolved. The last component may not exist yet, may be gone already,
   // or may be a link whose own name is what changes.
   std::string dir = Real(full.substr(0, slash == 0 ? 1 : slash));
   std::string name;
   if (dir == gRoot) {
      // With the root "/t/r", "/t/r/a" gives "a" and "/t/r/sub/a" gives "sub/a". The slash in the
      // comparison below keeps "/t/r2/a" out.
      name = full.substr(slash + 1);
   } else if (dir.compare(0, gRoot.size() + 1, gRoot + "/") == 0) {
      name = dir.substr(gRoot.size() + 1) + "/" + full.substr(slash + 1);
   }
   return InLockFolder(name) ? "" : name;
}

// Asks the kernel for the path behind a descriptor. A pipe or socket gives text that is no path,
// which Watched then turns down by file type.
std::string FdPath(int fd)
{
   char link[64], buf[4096];
   snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   ssize_t n = readlink(link, buf, sizeof buf - 1);
   return n > 0 ? std::string(buf, (size_t)n) : "";
}

/* The file behind fd when it lies in the root (or is the root: a folder
 * sync), else 0. */
uint64_t Watched(int fd)
{
   std::string path = FdPath(fd);
   if (path.empty()) {
      return 0;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return 0;
   }
   // Folders count as well because a sync of one is an event that States uses to settle name
   // changes.
   if (path == gRoot || (S_ISDIR(st.st_mode) && path.compare(0, gRoot.size() + 1, gRoot + "/") == 0) ||
       (S_ISREG(st.st_mode) && !NameOf(path).empty())) {
      return st.st_ino;
   }
   return 0;
}

void Note(Op op)
{
   std::lock_guard<std::mutex> g(gLock);
   // The flag is read again under the lock: a wrapper may have passed its own test just before
   // Stop, and its op must not land in a record already handed over.
   if (gOn) {
      gRecord.ops.push_back(std::move(op));
   }
}

// Called after the real write with its result, so failed and empty writes leave no trace.
void NoteWrite(int fd, const struct iovec *iov, int n, uint64_t at, ssize_t done,
               Op::Kind kind = Op::kWrite)
{
   if (!gOn || done <= 0) {
      return;
   }
   uint64_t ino = Watched(fd);
   if (ino == 0) {
      return;
   }
   std::string data;
   // Copies only what the call reported as written: buffers of 10 and 10 bytes with done 15 give
   // all of the first and 5 bytes of the second.
   for (int i = 0; i < n && data.size() < (size_t)done; i++) {
      size_t take = std::min(iov[i].iov_len, (size_t)done - data.size());
      data.append(static_cast<const char *>(iov[i].iov_base), take);
   }
   Note({kind, ino, "", "", at, data});
}

void NoteAppend(int fd, const void *buf, ssize_t done)
{
   if (!gOn || done <= 0) {
      return;
   }
   // The write has already moved the file offset, so its start is the offset less the count: 300
   // after 100 bytes means it began at 200. This also holds for O_APPEND, where the start is not
   // known beforehand.
   off_t end = lseek(fd, 0, SEEK_CUR);
   struct iovec v = {const_cast<void *>(buf), (size_t)done};
   NoteWrite(fd, &v, 1, (uint64_t)end - (uint64_t)done, done);
}

// Size is stored in the op's offset field, where ApplyData looks for a truncation's new length; a
// sync passes 0.
void NoteFd(int fd, Op::Kind kind, uint64_t size)
{
   if (!gOn) {
      return;
   }
   uint64_t ino = Watched(fd);
   if (ino != 0) {
      Note({kind, ino, "", "", size, ""});
   }
}

// Uses lstat, so a symbolic link gives its own number and not its target's; 0 stands for a name
// that is not there.
uint64_t InoOf(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string AtPath(int dirfd, const char *path)
{
   if (path[0] == '/' || dirfd == AT_FDCWD) {
      return path;
   }
   return FdPath(dirfd) + "/" + path;
}

/* Outside a record these calls go straight through and allocate nothing:
 * a child forked from a threaded test opens its output and links files
 * through them before its exec, while another thread may hold the
 * allocator's lock. */
int OpenNoted(int dirfd, const char *path, int flags, mode_t mode, const char *which)
{
   typedef int (*Fn)(int, const char *, int, ...);
   // Bound on the first call and kept for all later ones, so every caller has to pass the same
   // name in which.
   static Fn next = Next<Fn>(which);
   if (!gOn) {
      return next(dirfd, path, flags, mode);
   }
   std::string full = AtPath(dirfd, path);
   bool watch = gOn && (flags & (O_CREAT | O_TRUNC)) && !NameOf(full).empty();
   // Must be asked before the real open, after which the file exists either way and a create could
   // not be told from a truncation.
   bool existed = watch && InoOf(full) != 0;
   int fd = next(dirfd, path, flags, mode);
   if (watch && fd >= 0) {
      std::string name = NameOf(full);
      uint64_t ino = InoOf(full);
      // A missing file becomes a create, an existing one opened with O_TRUNC a cut to size 0;
      // O_CREAT alone on an existing file changes nothing and is not noted.
      if (!existed) {
         Note({Op::kCreate, ino, name, "", 0, ""});
      } else if (flags & O_TRUNC) {
         Note({Op::kTruncate, ino, "", "", 0, ""});
      }
   }
   return fd;
}

int RenameNoted(int olddir, const char *from, int newdir, const char *to, unsigned flags)
{
   typedef int (*Fn)(int, const char *, int, const char *, unsigned);
   static Fn next = Next<Fn>("renameat2");
   if (!gOn) {
      return next(olddir, from, newdir, to, flags);
   }
   std::string a = AtPath(olddir, from), b = AtPath(newdir, to);
   // Read before the call, because the old name no longer leads to the file afterwards.
   uint64_t ino = gOn ? InoOf(a) : 0;
   int rc = next(olddir, from, newdir, to, flags);
   if (rc == 0 && gOn) {
      std::string na = NameOf(a), nb = NameOf(b);
      // One side inside the root is enough. A file moved out has an empty new name and ApplyName
      // only drops the old one; a file moved in has an empty old name and is only added.
      if (!na.empty() || !nb.empty()) {
         Note({Op::kRename, ino, na, nb, 0, ""});
      }
   }
   return rc;
}

/* A second name for a file is a name change like a create. */
int LinkNoted(int olddir, const char *from, int newdir, const char *to, int flags)
{
   typedef int (*Fn)(int, const char *, int, const char *, int);
   static Fn next = Next<Fn>("linkat");
   if (!gOn) {
      return next(olddir, from, newdir, to, flags);
   }
   std::string b = AtPath(newdir, to);
   int rc = next(olddir, from, newdir, to, flags);
   if (rc == 0 && gOn && !NameOf(b).empty()) {
      // Stored as a rename with an empty old name, so ApplyName adds the new name and leaves the
      // existing one in place.
      Note({Op::kRename, InoOf(b), "", NameOf(b), 0, ""});
   }
   return rc;
}

int UnlinkNoted(int dirfd, const char *path, int flags)
{
   typedef int (*Fn)(int, const char *, int);
   static Fn next = Next<Fn>("unlinkat");
   if (!gOn) {
      return next(dirfd, path, flags);
   }
   std::string full = AtPath(dirfd, path);
   uint64_t ino = gOn ? InoOf(full) : 0;
   int rc = next(dirfd, path, flags);
   // Removed folders are left out because the model holds files only. The inode number was taken
   // above, while the name still existed.
   if (rc == 0 && gOn && !NameOf(full).empty() && !(flags & AT_REMOVEDIR)) {
      Note({Op::kUnlink, ino, NameOf(full), "", 0, ""});
   }
   return rc;
}

/* ---- The model ---- */

struct Disk {
   std::map<std::string, uint64_t> names;
   std::map<uint64_t, std::string> files;
};

void ApplyData(std::string &bytes, const Op &op)
{
   // A truncation sets the size in either direction and fills growth with zeros, which is also how
   // fallocate is recorded.
   if (op.kind == Op::kTruncate) {
      bytes.resize(op.offset, '\0');
   } else if (op.kind == Op::kWrite || op.kind == Op::kDurableWrite) {
      // A write beyond the end fills the gap with zeros: 50 bytes at 200 in a file of 100 give
      // size 250, with 100 to 199 zero. Syncs match neither branch and change nothing.
      if (bytes.size() < op.offset + op.data.size()) {
         bytes.resize(op.offset + op.data.size(), '\0');
      }
      bytes.replace(op.offset, op.data.size(), op.data);
   }
}

void ApplyName(Disk &d, const Op &op)
{
   if (op.kind == Op::kCreate) {
      /* A new file, even where a file gone before had the same number. */
      d.names[op.name] = op.ino;
      d.files[op.ino] = std::string();
   } else if (op.kind == Op::kRename) {
      // The old name goes first, so a rename of a file onto its own name still ends with the name
      // present. An existing target is simply pointed at the new inode.
      if (!op.name.empty()) {
         d.names.erase(op.name);
      }
      if (!op.to.empty()) {
         d.names[op.to] = op.ino;
      }
   } else if (op.kind == Op::kUnlink) {
      // The contents stay in files, since another name or an open descriptor may still use them.
      d.names.erase(op.name);
   }
}

// Divides ops into name changes and the rest; a sync falls among the rest, where it has no effect
// on contents.
bool IsName(const Op &op)
{
   return op.kind == Op::kCreate || op.kind == Op::kRename || op.kind == Op::kUnlink;
}

Disk Initial(const Record &r)
{
   Disk d;
   d.names = r.names;
   for (const auto &n : r.names) {
      auto it = r.before.find(n.first);
      d.files[n.second] = it != r.before.end() ? it->second : "";
   }
   return d;
}

// Walks the names, so contents that no name leads to do not appear in the folder.
Folder Show(const Disk &d)
{
   Folder out;
   for (const auto &n : d.names) {
      auto it = d.files.find(n.second);
      out[n.first] = it != d.files.end() ? it->second : "";
   }
   return out;
}

/* One pending change that may or may not have reached the disk: a write is
 * taken sector by sector, a growth of the size only with what was written
 * into it. */
void MaybeApply(std::string &bytes, const Op &op, std::mt19937 &rng)
{
   if (op.kind == Op::kTruncate) {
      if (rng() % 2) {
         ApplyData(bytes, op);
      }
      return;
   }
   if (op.kind != Op::kWrite) {
      return;
   }
   uint64_t end = op.offset + op.data.size();
   uint64_t size = bytes.size();
   // Whether the size grew is drawn once for the whole write. Without growth, whatever lies beyond
   // the old end is dropped.
   bool grow = end > size && rng() % 2;
   if (grow) {
      bytes.resize(end, '\0');
   }
   for (uint64_t at = op.offset; at < end;) {
      // Cuts at multiples of 512 in the file, not in the write: 1000 bytes at 500 become 500-512,
      // 512-1024 and 1024-1500.
      uint64_t next = std::min(end, (at / 512 + 1) * 512);
      // Sectors that start inside the old size are kept or lost by a draw; those starting at or
      // past it are taken whenever the file grew. With an old size of 1000 and no growth, the
      // piece at 512 is clipped to 488 bytes and the one at 1024 skipped.
      if (at < bytes.size() && (at >= size || rng() % 2)) {
         uint64_t n = std::min<uint64_t>(next, bytes.size()) - at;
         bytes.replace(at, n, op.data, at - op.offset, n);
      }
      at = next;
   }
}

}  // namespace

namespace {

// Collects regular files under names relative to root, with prefix either empty or ending in a
// slash. Links are not followed, lock folders are passed over, and an empty folder leaves no
// entry.
void SnapshotBelow(const std::string &root, const std::string &prefix, Folder *out)
{
   DIR *d = opendir((root + "/" + prefix).c_str());
   if (d == nullptr) {
      return;
   }
   while (struct dirent *e = readdir(d)) {
      std::string name = prefix + e->d_name;
      std::string path = root + "/" + name;
      struct stat st;
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || InLockFolder(name) ||
          lstat(path.c_str(), &st) != 0) {
         continue;
      }
      if (S_ISREG(st.st_mode)) {
         std::ifstream in(path, std::ios::binary);
         std::stringstream ss;
         ss << in.rdbuf();
         (*out)[name] = ss.str();
      } else if (S_ISDIR(st.st_mode)) {
         SnapshotBelow(root, name + "/", out);
      }
   }
   closedir(d);
}

}  // namespace

Folder Snapshot(const std::string &root)
{
   Folder out;
   SnapshotBelow(root, "", &out);
   return out;
}

// Makes the regular files below root match folder. Lock folders are untouched, as Snapshot does
// not list them, and folders left empty are not removed.
void Materialize(const std::string &root, const Folder &folder)
{
   for (const auto &f : Snapshot(root)) {
      if (folder.count(f.first) == 0) {
         ::unlink((root + "/" + f.first).c_str());
      }
   }
   for (const auto &f : folder) {
      size_t slash = f.first.rfind('/');
      if (slash != std::string::npos) {
         std::string dir = root + "/" + f.first.substr(0, slash);
         std::string made;
         // Creates each leading folder in turn: for "/t/r/sub" it tries "/t", "/t/r" and then the
         // whole path, when find gives npos and ends the loop. Folders that exist make mkdir fail,
         // which is harmless here.
         for (size_t at = 0; at != std::string::npos;) {
            at = dir.find('/', at + 1);
            made = dir.substr(0, at);
            ::mkdir(made.c_str(), 0700);
         }
      }
      std::ofstream out(root + "/" + f.first, std::ios::binary | std::ios::trunc);
      out.write(f.second.data(), (std::streamsize)f.second.size());
   }
}

// Starts a new record, dropping one not yet collected. The folder's state is read before any op is
// noted, so the ops apply on top of it.
void Start(const std::string &root)
{
   std::lock_guard<std::mutex> g(gLock);
   gRoot = Real(root);
   gRecord = Record();
   gRecord.before = Snapshot(gRoot);
   for (const auto &f : gRecord.before) {
      gRecord.names[f.first] = InoOf(gRoot + "/" + f.first);
   }
   // Set last: until then the file calls made for the snapshot are not noted, and Note would wait
   // for the lock held here.
   gOn = true;
}

Record Stop()
{
   std::lock_guard<std::mutex> g(gLock);
   // Cleared under the lock, so a concurrent Note either gets its op in before the move or drops
   // it.
   gOn = false;
   return std::move(gRecord);
}

// Applies the first count ops in full, as if nothing had been lost. A count of 0 gives the
// starting folder, and one beyond the end gives the final folder.
Folder Replay(const Record &r, size_t count)
{
   Disk d = Initial(r);
   for (size_t i = 0; i < count && i < r.ops.size(); i++) {
      const Op &op = r.ops[i];
      if (IsName(op)) {
         ApplyName(d, op);
      } else {
         ApplyData(d.files[op.ino], op);
      }
   }
   return Show(d);
}

// Builds bound possible folders, each for a crash after k ops. The draws come from one generator
// in a fixed order, so the same record, seed and bound give the same states again.
std::vector<CrashState> States(const Record &r, uint32_t seed, size_t bound)
{
   std::mt19937 rng(seed);
   std::vector<CrashState> out;
   size_t n = r.ops.size();
   for (size_t s = 0; s < bound; s++) {
      // The first state crashes after the last op and the second before the first; the others pick
      // any point from 0 to n, both included.
      size_t k = s == 0 ? n : s == 1 ? 0 : rng() % (n + 1);
      /* Names: every change before the last sync, then an ordered prefix of
       * the rest. */
      size_t lastSync = 0;
      for (size_t i = 0; i < k; i++) {
         // Any sync counts for names, whichever file or folder it was made on. The index is one
         // past the sync, so 0 means there was none.
         if (r.ops[i].kind == Op::kSync) {
            lastSync = i + 1;
         }
      }
      std::vector<size_t> pendingNames;
      for (size_t i = lastSync; i < k; i++) {
         if (IsName(r.ops[i])) {
            pendingNames.push_back(i);
         }
      }
      // Picks from none to all of the pending names. Keeping a prefix means that no later name
      // change survives an earlier one that was lost.
      size_t keepNames = pendingNames.empty() ? 0 : rng() % (pendingNames.size() + 1);
      /* Data: each file's changes up to its last sync, then each later one
       * perhaps, sector by sector. */
      std::map<uint64_t, size_t> fileSync;
      for (size_t i = 0; i < k; i++) {
         if (r.ops[i].kind == Op::kSync) {
            // Data is settled by a sync of its own file only. For create, write, sync, rename,
            // write on one file and k = 5, the first write is certain, while the rename and the
            // second write may each be lost.
            fileSync[r.ops[i].ino] = i + 1;
         }
      }
      Disk d = Initial(r);
      for (size_t i = 0; i < k; i++) {
         const Op &op = r.ops[i];
         if (IsName(op)) {
            bool durable = i < lastSync ||
                           std::find(pendingNames.begin(), pendingNames.begin() + keepNames, i) !=
                              pendingNames.begin() + keepNames;
            if (durable) {
               ApplyName(d, op);
            } else if (op.kind == Op::kCreate) {
               // The name is lost, but the contents still start empty, so that later writes to
               // this number do not build on what an earlier file with it held.
               d.files[op.ino] = std::string();
            }
            continue;
         }
         std::string &bytes = d.files[op.ino];
         // A file never synced gets 0 from the map here, which leaves all its changes open.
         // Durable writes are certain at once, without a sync.
         if (i < fileSync[op.ino] || op.kind == Op::kDurableWrite) {
            ApplyData(bytes, op);
         } else {
            MaybeApply(bytes, op, rng);
         }
      }
      out.push_back({k, Show(d)});
   }
   return out;
}

namespace {

// Numbers are written as the 8 bytes in memory, so a record has to be loaded on a machine with the
// same byte order.
void Put(std::ostream &out, uint64_t v) { out.write(reinterpret_cast<const char *>(&v), 8); }
// The length comes first, so contents with zero bytes or line breaks survive unchanged.
void Put(std::ostream &out, const std::string &v)
{
   Put(out, (uint64_t)v.size());
   out.write(v.data(), (std::streamsize)v.size());
}
bool Get(std::istream &in, uint64_t *v)
{
   return (bool)in.read(reinterpret_cast<char *>(v), 8);
}
bool Get(std::istream &in, std::string *v)
{
   uint64_t n = 0;
   // The length is checked before the resize, so a damaged one above 4 GiB is refused without
   // trying to allocate it.
   if (!Get(in, &n) || n > (1ull << 32)) {
      return false;
   }
   v->resize(n);
   return (bool)in.read(&(*v)[0], (std::streamsize)n) || n == 0;
}

const char kMagic[] = "crashstate-record-1";

}  // namespace

// The order of the fields is the file format: Load reads them back in the same order, with a count
// before each of the three lists.
bool Save(const Record &r, const std::string &file)
{
   std::ofstream out(file, std::ios::binary | std::ios::trunc);
   Put(out, std::string(kMagic));
   Put(out, (uint64_t)r.before.size());
   for (const auto &f : r.before) {
      Put(out, f.first);
      Put(out, f.second);
   }
   Put(out, (uint64_t)r.names.size());
   for (const auto &n : r.names) {
      Put(out, n.first);
      Put(out, n.second);
   }
   Put(out, (uint64_t)r.ops.size());
   for (const Op &op : r.ops) {
      Put(out, (uint64_t)op.kind);
      Put(out, op.ino);
      Put(out, op.name);
      Put(out, op.to);
      Put(out, op.offset);
      Put(out, op.data);
   }
   out.flush();
   // Stream errors stick, so this one test after the flush covers a failed open and every write
   // before it.
   return (bool)out;
}

// Leaves r alone when the header does not match; a failure further on returns false with r partly
// filled, so its contents count only on true.
bool Load(const std::string &file, Record *r)
{
   std::ifstream in(file, std::ios::binary);
   std::string magic;
   uint64_t n = 0;
   if (!Get(in, &magic) || magic != kMagic || !Get(in, &n)) {
      return false;
   }
   *r = Record();
   for (uint64_t i = 0; i < n; i++) {
      std::string name, bytes;
      if (!Get(in, &name) || !Get(in, &bytes)) {
         return false;
      }
      r->before[name] = bytes;
   }
   if (!Get(in, &n)) {
      return false;
   }
   for (uint64_t i = 0; i < n; i++) {
      std::string name;
      uint64_t ino = 0;
      if (!Get(in, &name) || !Get(in, &ino)) {
         return false;
      }
      r->names[name] = ino;
   }
   if (!Get(in, &n)) {
      return false;
   }
   for (uint64_t i = 0; i < n; i++) {
      Op op;
      uint64_t kind = 0;
      // The kind is range-checked as a number before it is cast to the enum below.
      if (!Get(in, &kind) || kind > Op::kDurableWrite || !Get(in, &op.ino) || !Get(in, &op.name) ||
          !Get(in, &op.to) || !Get(in, &op.offset) || !Get(in, &op.data)) {
         return false;
      }
      op.kind = (Op::Kind)kind;
      r->ops.push_back(std::move(op));
   }
   return true;
}

#ifdef CRASHSTATE_PRELOAD
/* The preloaded form records the process it is loaded into: from its start
 * until it ends, by exit or _exit, into the file NORVANE_CRASHSTATE_OUT
 * names.  Defined after the recorder's state, so that this starts after it
 * does; the processes it starts are not traced. */
namespace {

std::string gOut;
// Lets just one of the two ways out save the record.
std::atomic<bool> gSaved{false};

struct Preload {
   Preload()
   {
      const char *root = getenv("NORVANE_CRASHSTATE_ROOT");
      const char *out = getenv("NORVANE_CRASHSTATE_OUT");
      if (root == nullptr || out == nullptr) {
         return;
      }
      // Both values are copied before the variables they point into are removed from the
      // environment. An empty gOut also tells SaveOnce that nothing was recorded.
      gOut = out;
      std::string where = root;
      unsetenv("LD_PRELOAD");
      unsetenv("NORVANE_CRASHSTATE_ROOT");
      unsetenv("NORVANE_CRASHSTATE_OUT");
      Start(where);
   }
   ~Preload() { SaveOnce(); }
   static void SaveOnce()
   {
      // Without the exchange a second call would overwrite the file with the emptied record that
      // Stop leaves behind. Stop runs before Save, so writing the record is not itself recorded.
      if (!gOut.empty() && !gSaved.exchange(true)) {
         Save(Stop(), gOut);
      }
   }
} gPreload;

}  // namespace

extern "C" void _exit(int status)
{
   // _exit runs no destructors, so the record has to be saved here before the process ends.
   Preload::SaveOnce();
   typedef void (*Fn)(int);
   static Fn next = Next<Fn>("_exit");
   next(status);
   __builtin_unreachable();
}
#endif

}  // namespace crashstate

using crashstate::NoteAppend;
using crashstate::NoteFd;
using crashstate::NoteWrite;
using crashstate::Op;

extern "C" {

ssize_t write(int fd, const void *buf, size_t n)
{
   typedef ssize_t (*Fn)(int, const void *, size_t);
   static Fn next = crashstate::Next<Fn>("write");
   ssize_t done = next(fd, buf, n);
   // Noted after the real call, as only its result tells how many bytes went in; a failure is
   // dropped by NoteAppend.
   NoteAppend(fd, buf, done);
   return done;
}

/* The C library's streams write through its own internal calls, which no
 * definition here sees: a stream's bytes are noted where fwrite puts them.
 * They may reach the file later, at a flush, but always before a sync of it
 * can count them, so the states built hold every real one. */
size_t fwrite(const void *buf, size_t size, size_t count, FILE *stream)
{
   typedef size_t (*Fn)(const void *, size_t, size_t, FILE *);
   static Fn next = crashstate::Next<Fn>("fwrite");
   // Taken before the call, since ftello counts buffered bytes and would have moved on. A stream
   // without a position gives -1 and is not noted.
   off_t at = crashstate::gOn ? ftello(stream) : -1;
   size_t done = next(buf, size, count, stream);
   if (at >= 0 && done > 0) {
      // fwrite counts whole items: 2 items of 4 bytes written are 8 bytes of data.
      struct iovec v = {const_cast<void *>(buf), done * size};
      NoteWrite(fileno(stream), &v, 1, (uint64_t)at, (ssize_t)(done * size));
   }
   return done;
}

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
   typedef ssize_t (*Fn)(int, const struct iovec *, int);
   static Fn next = crashstate::Next<Fn>("writev");
   ssize_t done = next(fd, iov, cnt);
   // Tested here as well, so that no extra lseek is made outside a record.
   if (crashstate::gOn && done > 0) {
      off_t end = lseek(fd, 0, SEEK_CUR);
      NoteWrite(fd, iov, cnt, (uint64_t)end - (uint64_t)done, done);
   }
   return done;
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at)
{
   typedef ssize_t (*Fn)(int, const void *, size_t, off_t);
   static Fn next = crashstate::Next<Fn>("pwrite");
   ssize_t done = next(fd, buf, n, at);
   // Describes the full request; NoteWrite cuts it to the bytes that were written.
   struct iovec v = {const_cast<void *>(buf), n};
   NoteWrite(fd, &v, 1, (uint64_t)at, done);
   return done;
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t at) { return pwrite(fd, buf, n, at); }

ssize_t pwritev(int fd, const struct iovec *iov, int cnt, off_t at)
{
   typedef ssize_t (*Fn)(int, const struct iovec *, int, off_t);
   static Fn next = crashstate::Next<Fn>("pwritev");
   ssize_t done = next(fd, iov, cnt, at);
   NoteWrite(fd, iov, cnt, (uint64_t)at, done);
   return done;
}

ssize_t pwritev64(int fd, const struct iovec *iov, int cnt, off_t at)
{
   return pwritev(fd, iov, cnt, at);
}

/* RWF_DSYNC and RWF_SYNC make the range durable before the call returns;
 * a position of -1 writes at the file's offset. */
ssize_t pwritev2(int fd, const struct iovec *iov, int cnt, off_t at, int flags)
{
   typedef ssize_t (*Fn)(int, const struct iovec *, int, off_t, int);
   static Fn next = crashstate::Next<Fn>("pwritev2");
   ssize_t done = next(fd, iov, cnt, at, flags);
   if (crashstate::gOn && done > 0) {
      // At -1 the start is worked out from the moved offset, as for write; any other position
      // leaves the offset alone and is itself the start.
      uint64_t from = at == -1 ? (uint64_t)lseek(fd, 0, SEEK_CUR) - (uint64_t)done : (uint64_t)at;
      NoteWrite(fd, iov, cnt, from, done,
                (flags & (RWF_DSYNC | RWF_SYNC)) != 0 ? Op::kDurableWrite : Op::kWrite);
   }
   return done;
}

ssize_t pwritev64v2(int fd, const struct iovec *iov, int cnt, off_t at, int flags)
{
   return pwritev2(fd, iov, cnt, at, flags);
}

int fsync(int fd)
{
   typedef int (*Fn)(int);
   static Fn next = crashstate::Next<Fn>("fsync");
   int rc = next(fd);
   // Only a sync that succeeded is noted, and only after it returned, since States takes the
   // file's earlier ops as certain from that point on.
   if (rc == 0) {
      NoteFd(fd, Op::kSync, 0);
   }
   return rc;
}

// Recorded as the same kind of op as fsync, so the model makes no difference between the two.
int fdatasync(int fd)
{
   typedef int (*Fn)(int);
   static Fn next = crashstate::Next<Fn>("fdatasync");
   int rc = next(fd);
   if (rc == 0) {
      NoteFd(fd, Op::kSync, 0);
   }
   return rc;
}

int ftruncate(int fd, off_t size)
{
   typedef int (*Fn)(int, off_t);
   static Fn next = crashstate::Next<Fn>("ftruncate");
   int rc = next(fd, size);
   if (rc == 0) {
      NoteFd(fd, Op::kTruncate, (uint64_t)size);
   }
   return rc;
}

int ftruncate64(int fd, off_t size) { return ftruncate(fd, size); }

int fallocate(int fd, int mode, off_t at, off_t len)
{
   typedef int (*Fn)(int, int, off_t, off_t);
   static Fn next = crashstate::Next<Fn>("fallocate");
   struct stat st;
   // Compared before the call, which may change the size. Only mode 0 is looked at: 8192 bytes at
   // 4096 in a file of 4096 are noted as a growth to 12288.
   bool grows = crashstate::gOn && mode == 0 && fstat(fd, &st) == 0 && st.st_size < at + len;
   int rc = next(fd, mode, at, len);
   if (rc == 0 && grows) {
      NoteFd(fd, Op::kTruncate, (uint64_t)(at + len));
   }
   return rc;
}

int fallocate64(int fd, int mode, off_t at, off_t len) { return fallocate(fd, mode, at, len); }

int open(const char *path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   // The mode argument is read only for flags that can create a file, since callers may leave it
   // out otherwise.
   mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
   va_end(ap);
   // Opening through openat with AT_FDCWD means the same as open and lets all the open wrappers
   // share one noting path.
   return crashstate::OpenNoted(AT_FDCWD, path, flags, mode, "openat");
}

int open64(const char *path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
   va_end(ap);
   return crashstate::OpenNoted(AT_FDCWD, path, flags, mode, "openat");
}

int openat(int dirfd, const char *path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
   va_end(ap);
   return crashstate::OpenNoted(dirfd, path, flags, mode, "openat");
}

int openat64(int dirfd, const char *path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
   va_end(ap);
   return crashstate::OpenNoted(dirfd, path, flags, mode, "openat");
}

/* The C library makes its temporary files with its own internal open. */
int mkostemps(char *tmpl, int suffix, int flags)
{
   typedef int (*Fn)(char *, int, int);
   static Fn next = crashstate::Next<Fn>("mkostemps");
   int fd = next(tmpl, suffix, flags);
   // The name is looked at only now because the call fills in the template. The file is new
   // whenever it succeeds, so no check for an earlier one is needed.
   if (fd >= 0 && crashstate::gOn && !crashstate::NameOf(tmpl).empty()) {
      crashstate::Note({Op::kCreate, crashstate::InoOf(tmpl), crashstate::NameOf(tmpl), "", 0,
                        ""});
   }
   return fd;
}

int mkstemp(char *tmpl) { return mkostemps(tmpl, 0, 0); }
int mkstemps(char *tmpl, int suffix) { return mkostemps(tmpl, suffix, 0); }
int mkostemp(char *tmpl, int flags) { return mkostemps(tmpl, 0, flags); }
int mkstemp64(char *tmpl) { return mkostemps(tmpl, 0, 0); }

int creat(const char *path, mode_t mode)
{
   // These flags are what creat stands for, so an existing file is noted as cut to size 0 and a
   // missing one as created.
   return crashstate::OpenNoted(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, "openat");
}

int rename(const char *from, const char *to)
{
   // All rename forms go through renameat2; with flags 0 it behaves as a plain rename.
   return crashstate::RenameNoted(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat(int olddir, const char *from, int newdir, const char *to)
{
   return crashstate::RenameNoted(olddir, from, newdir, to, 0);
}

int renameat2(int olddir, const char *from, int newdir, const char *to, unsigned flags)
{
   return crashstate::RenameNoted(olddir, from, newdir, to, flags);
}

int unlink(const char *path) { return crashstate::UnlinkNoted(AT_FDCWD, path, 0); }

int link(const char *from, const char *to)
{
   return crashstate::LinkNoted(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int linkat(int olddir, const char *from, int newdir, const char *to, int flags)
{
   return crashstate::LinkNoted(olddir, from, newdir, to, flags);
}

int unlinkat(int dirfd, const char *path, int flags)
{
   // Flags are passed on because AT_REMOVEDIR decides whether the removal is noted.
   return crashstate::UnlinkNoted(dirfd, path, flags);
}

}  // extern "C"
