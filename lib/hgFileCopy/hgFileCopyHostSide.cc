/*
 * Host-guest file copy: the host side of guest-to-host copies, every item below hostRoot.
 */
#include "hgFileCopy/hgFileCopyInt.h"

namespace hgfc {

/* The descriptor of the parent of hostPath and its last component. */
int OpenParent(Session *s, const std::string &hostPath, std::string *leaf)
{
   // On success the caller owns the returned descriptor and must close it. On failure the result
   // is -1 with errno set, and leaf is left untouched.
   std::string rel = hostPath;
   // Without this, "dir/" would end in an empty component and be refused below.
   while (rel.size() > 1 && rel.back() == '/') {
      rel.pop_back();
   }
   // The match is on text alone, so hostPath has to be spelled with the same prefix as
   // hostRootPrefix; what is left after the erase is relative to hostRoot.
   if (rel.compare(0, s->hostRootPrefix.size(), s->hostRootPrefix) != 0) {
      errno = EINVAL;
      return -1;
   }
   rel.erase(0, s->hostRootPrefix.size());
   int fd = open(s->hostRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) {
      return -1;
   }
   size_t pos = 0;
   for (;;) {
      size_t slash = rel.find('/', pos);
      std::string comp = rel.substr(pos, slash == std::string::npos ? slash : slash - pos);
      // Refusing ".." keeps the walk from climbing above hostRoot. Empty components come from a
      // doubled slash, as in "a//b", or from a path that is nothing but the prefix, so the root
      // itself has no parent here.
      if (comp.empty() || comp == "." || comp == "..") {
         close(fd);
         errno = EINVAL;
         return -1;
      }
      if (slash == std::string::npos) {
         *leaf = comp;
         return fd;
      }
      // Each directory is opened relative to the one before it, and O_NOFOLLOW makes a symlink in
      // the middle of the path fail. For "a/b/c", a and b are opened in turn, b's descriptor is
      // returned and leaf is "c"; the leaf itself is never opened, so it may be missing or a link.
      int next = openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // close() may overwrite errno, so the reason openat failed is kept across it.
      int saved = errno;
      close(fd);
      if (next < 0) {
         errno = saved;
         return -1;
      }
      fd = next;
      pos = slash + 1;
   }
}

// Returns what fstatat returns, with its errno preserved across the close; a final symlink is
// described itself, not its target.
int LocalLstat(Session *s, const std::string &path, struct stat *st)
{
   std::string leaf;
   int fd = OpenParent(s, path, &leaf);
   if (fd < 0) {
      return -1;
   }
   int r = fstatat(fd, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
   int saved = errno;
   close(fd);
   errno = saved;
   return r;
}

/* Removes a directory tree without following any link inside it. */
bool RemoveTreeAt(int dirFd, const char *name)
{
   int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   // From here the stream owns fd: closedir releases it, and only a failed fdopendir leaves it to
   // be closed by hand.
   DIR *d = fdopendir(fd);
   if (d == nullptr) {
      close(fd);
      return false;
   }
   bool ok = true;
   // Names are gathered before anything is unlinked, because changing a directory while readdir
   // walks it can make entries come back unpredictably.
   std::vector<std::string> names;
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.push_back(e->d_name);
      }
   }
   for (const std::string &n : names) {
      struct stat st;
      if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
         ok = false;
         continue;
      }
      if (S_ISDIR(st.st_mode)) {
         // The recursive call stands first so that an earlier failure does not short-circuit it;
         // the remaining entries are still removed.
         ok = RemoveTreeAt(fd, n.c_str()) && ok;
      } else if (unlinkat(fd, n.c_str(), 0) != 0) {
         ok = false;
      }
   }
   closedir(d);
   // Tried even after a failure inside, when it normally fails too because the directory is not
   // empty.
   return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 && ok;
}

// The directory flag must match what is there: unlinkat refuses a directory without AT_REMOVEDIR
// and a non-directory with it.
bool LocalRemove(Session *s, const std::string &path, bool directory)
{
   std::string leaf;
   int fd = OpenParent(s, path, &leaf);
   if (fd < 0) {
      return false;
   }
   bool ok = unlinkat(fd, leaf.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
   close(fd);
   return ok;
}

// May be called repeatedly: tempDirFd of -1 means there is no temporary file, and it is reset here
// once the name is unlinked and the descriptor closed.
void DropTemp(Session *s)
{
   if (s->tempDirFd >= 0) {
      unlinkat(s->tempDirFd, s->tempName.c_str(), 0);
      close(s->tempDirFd);
      s->tempDirFd = -1;
   }
}

/* Times and mode to set from attr, dropping setuid and setgid unless the
 * override forces special permissions. */
void LocalAttrValues(Session *s, const SharefsAttr *attr, mode_t oldMode,
                     struct timespec times[2], mode_t *mode)
{
   // A time that is not marked valid, or is zero or negative as a signed value, becomes
   // UTIME_OMIT, which leaves the file's present time alone.
   auto toTs = [](bool valid, uint64_t nt, struct timespec *ts) {
      if (!valid || (int64_t)nt <= 0) {
         ts->tv_sec = 0;
         ts->tv_nsec = UTIME_OMIT;
         return;
      }
      int64_t units = (int64_t)nt - (int64_t)SHAREFS_NT_EPOCH_OFFSET;
      int64_t sec = units / 10000000;
      int64_t rem = units % 10000000;
      // Division truncates toward zero, but tv_nsec may not be negative, so times before 1970
      // borrow a second. With units of -1, sec 0 and rem -1 become sec -1 and rem 9999999, giving
      // 999999900 ns.
      if (rem < 0) {
         rem += 10000000;
         sec--;
      }
      ts->tv_sec = (time_t)sec;
      ts->tv_nsec = (long)(rem * 100);
   };
   toTs(attr->mask & SHAREFS_ATTR_VALID_ACCESS_TIME, attr->accessTime, &times[0]);
   toTs(attr->mask & SHAREFS_ATTR_VALID_WRITE_TIME, attr->writeTime, &times[1]);
   // Starts from the present bits, and each group is replaced only if its valid bit is set: 0644
   // with just ownerPerms 7 becomes 0744.
   mode_t m = oldMode & 07777;
   if (attr->mask & SHAREFS_ATTR_VALID_SPECIAL_PERMS) {
      mode_t special = (mode_t)(attr->specialPerms & 7) << 9;
      // specialPerms 7 gives 07000; without the override bit only the sticky bit, 01000, survives.
      if ((s->override.mask & 0x200) == 0) {
         special &= ~(mode_t)(S_ISUID | S_ISGID);
      }
      m = (m & ~(mode_t)07000) | special;
   }
   if (attr->mask & SHAREFS_ATTR_VALID_OWNER_PERMS) {
      m = (m & ~(mode_t)0700) | (mode_t)(attr->ownerPerms & 7) << 6;
   }
   if (attr->mask & SHAREFS_ATTR_VALID_GROUP_PERMS) {
      m = (m & ~(mode_t)070) | (mode_t)(attr->groupPerms & 7) << 3;
   }
   if (attr->mask & SHAREFS_ATTR_VALID_OTHER_PERMS) {
      m = (m & ~(mode_t)07) | (mode_t)(attr->otherPerms & 7);
   }
   *mode = m;
}

// Works on an open file, so path serves only the log messages. Failures are logged and not
// returned, and a failure to set times does not stop the mode from being set.
void SetLocalAttrFd(Session *s, int fd, const std::string &path, const SharefsAttr *attr)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      Log("%s: File %s error get attributes.\n", "HGFileCopySetLocalAttr", path.c_str());
      return;
   }
   struct timespec times[2];
   mode_t mode;
   LocalAttrValues(s, attr, st.st_mode, times, &mode);
   if (futimens(fd, times) != 0) {
      Log("%s: File %s error set timestamps.\n", "HGFileCopySetLocalAttr", path.c_str());
   }
   if ((attr->mask & SHAREFS_ATTR_VALID_PERMS) != 0 && fchmod(fd, mode) != 0) {
      Log("%s: File %s error set file permissions.\n", "HGFileCopySetLocalAttr", path.c_str());
   }
}

void HGFileCopySetLocalAttr(Session *s, const std::string &path, const SharefsAttr *attr)
{
   std::string leaf;
   int fd = OpenParent(s, path, &leaf);
   struct stat st;
   if (fd < 0 || fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Log("%s: File %s error get attributes.\n", "HGFileCopySetLocalAttr", path.c_str());
      if (fd >= 0) {
         close(fd);
      }
      return;
   }
   // The fchmodat below has no flags and would act on a link's target, so a link is left
   // unchanged.
   if (S_ISLNK(st.st_mode)) {
      Log("%s: %s is a symlink: cannot set attributes.\n", "HGFileCopySetLocalAttr",
          path.c_str());
      close(fd);
      return;
   }
   struct timespec times[2];
   mode_t mode;
   LocalAttrValues(s, attr, st.st_mode, times, &mode);
   if (utimensat(fd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      Log("%s: File %s error set timestamps.\n", "HGFileCopySetLocalAttr", path.c_str());
   }
   if ((attr->mask & SHAREFS_ATTR_VALID_PERMS) != 0 && fchmodat(fd, leaf.c_str(), mode, 0) != 0) {
      Log("%s: File %s error set file permissions.\n", "HGFileCopySetLocalAttr", path.c_str());
   }
   close(fd);
}

/* 0, or a SharefsStatus. */
uint32_t HGFileCopyCreateLocalSymlink(Session *s, const std::string &path,
                                      const std::string &target)
{
   std::string leaf;
   int fd = OpenParent(s, path, &leaf);
   if (fd < 0) {
      return SHAREFS_NOT_PERMITTED;
   }
   struct stat st;
   // symlinkat does not replace an existing name, so whatever holds it goes first, a directory
   // with its whole contents. The removal results are not checked: if the name is still there,
   // symlinkat fails and that is what the caller sees.
   if (fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
         RemoveTreeAt(fd, leaf.c_str());
      } else {
         unlinkat(fd, leaf.c_str(), 0);
      }
   }
   int r = symlinkat(target.c_str(), fd, leaf.c_str());
   close(fd);
   return r == 0 ? SHAREFS_SUCCESS : SHAREFS_NOT_PERMITTED;
}


}  // namespace hgfc
