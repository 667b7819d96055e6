/*
 * Where a disk's files lie and what kind of file they are, judged before
 * the library opens, moves, grows or deletes one.
 *
 * A descriptor is text anyone who can write the VM's folder can put there:
 * its extent names may be absolute, climb out with "..", or be links that
 * lead out.  Such an extent is no file of the disk's; it is never removed,
 * moved or grown, and a regular one opens only when the host allows it.
 * A FIFO, a socket or an unsupported character device would block the open
 * or the first read for ever, so each is refused before the real open, on
 * a descriptor opened without blocking.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "disklib/diskLibInt.h"
#include "disklib/descriptors/descriptor.h"
#include "file/file.h"
#include "preferences/preference.h"

namespace {

std::string DirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The path with every link resolved; a missing last part is kept as named
 * under its resolved folder, and empty when even the folder is missing. */
std::string Resolved(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  if (real != nullptr) {
    std::string out = real;
    free(real);
    return out;
  }
  std::string base = BaseOf(path);
  if (base.empty() || base == "." || base == "..") {
    return "";
  }
  real = realpath(DirOf(path).c_str(), nullptr);
  if (real == nullptr) {
    return "";
  }
  std::string out =
      std::string(real) + (strcmp(real, "/") == 0 ? "" : "/") + base;
  free(real);
  return out;
}

/* Whether full is a regular file, itself no link, named in the very folder
 * (by the same name) as the descriptor: it then resolves to a name under
 * the descriptor's resolved folder, so no resolving is needed to place it.
 * False says nothing: the caller resolves. */
bool PlainFileBeside(const char *descriptorPath, const char *full) {
  struct stat st;
  return descriptorPath != nullptr && full != nullptr &&
         DirOf(descriptorPath) == DirOf(full) && lstat(full, &st) == 0 &&
         S_ISREG(st.st_mode);
}

const char *KindName(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  return "not a file";
}

} // namespace

extern "C" {

bool DescriptorIsOutsideFolder(const char *descriptorPath, const char *full) {
  if (descriptorPath == nullptr || full == nullptr) {
    return true;
  }
  if (PlainFileBeside(descriptorPath, full)) {
    return false;
  }
  std::string folder = Resolved(DirOf(descriptorPath));
  std::string target = Resolved(full);
  if (folder.empty() || target.empty()) {
    return true;
  }
  if (folder == "/") {
    return false;
  }
  return target.compare(0, folder.size() + 1, folder + "/") != 0;
}

bool DescriptorOutsideExtentsAllowed(void) {
  return Preference_GetBool(false, DESCRIPTOR_OUTSIDE_EXTENTS_SETTING);
}

DiskLibError DescriptorCheckOpenable(const char *path, bool allowDevice,
                                     const char *what) {
  if (path == nullptr || strstr(path, "://") != nullptr) {
    return DISKLIBERR_SUCCESS;
  }
  auto refuse = [&](mode_t mode) {
    std::string cause = std::string("The ") + what + " \"" + path + "\" is " +
                        KindName(mode) +
                        ", not a disk file; the disk library does not open it.";
    DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: %s\n", "DescriptorOpen",
                      cause.c_str());
    DiskLibSetLastFailedCause(cause.c_str());
    return DISKLIBERR_INVALIDDISK;
  };
  struct stat st;
  /* A socket cannot be opened at all: its kind is read from its name.  A
   * missing or unreadable file is left to the real open to report. */
  if (stat(path, &st) != 0) {
    return DISKLIBERR_SUCCESS;
  }
  if (S_ISSOCK(st.st_mode)) {
    return refuse(st.st_mode);
  }
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return DISKLIBERR_SUCCESS;
  }
  int rc = fstat(fd, &st);
  close(fd);
  if (rc == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
                  (S_ISCHR(st.st_mode) && !allowDevice))) {
    return refuse(st.st_mode);
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError DescriptorCheckExtentPlace(const char *descriptorPath,
                                        const char *full) {
  struct stat st;
  if (full == nullptr || PlainFileBeside(descriptorPath, full) ||
      stat(full, &st) != 0 || !S_ISREG(st.st_mode) ||
      !DescriptorIsOutsideFolder(descriptorPath, full) ||
      DescriptorOutsideExtentsAllowed()) {
    return DISKLIBERR_SUCCESS;
  }
  std::string cause = std::string("The extent \"") + full +
                      "\" lies outside the folder of its disk \"" +
                      (descriptorPath != nullptr ? descriptorPath : "") +
                      "\"; such an extent opens only when the host setting " +
                      DESCRIPTOR_OUTSIDE_EXTENTS_SETTING +
                      " = \"TRUE\" is set in \"/etc/norvane/config\".";
  DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: %s\n", "DescriptorOpenExtents",
                    cause.c_str());
  DiskLibSetLastFailedCause(cause.c_str());
  return DISKLIBERR_PERMISSIONS;
}

char *DescriptorFindOutsideExtent(const Descriptor *d) {
  if (d == nullptr || d->fileName == nullptr) {
    return nullptr;
  }
  std::string dir = DirOf(d->fileName);
  for (int32_t i = 0; i < d->numExtents; i++) {
    char *name = nullptr;
    if (d->extents[i].kind == DESC_EXTENT_ZERO ||
        d->extents[i].text == nullptr ||
        DISKLIB_FAILED(
            DescriptorExtractExtentName(d->extents[i].text, &name)) ||
        name == nullptr) {
      free(name);
      continue;
    }
    char *full = File_ResolveIn(dir.c_str(), name);
    free(name);
    if (full != nullptr && DescriptorIsOutsideFolder(d->fileName, full)) {
      return full;
    }
    free(full);
  }
  return nullptr;
}

} // extern "C"
