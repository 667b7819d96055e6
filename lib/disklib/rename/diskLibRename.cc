// Renaming a disk (diskLibUnlink.h says which states a rename passes
// through), and the file-set rename with roll-back.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/chains/chain.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/sidecars/diskLibSidecar.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "core/dynbuf.h"

namespace {

int (*gRename)(const char *, const char *) = rename;
int (*gLink)(const char *, const char *) = link;
void (*gStepHook)(int step) = nullptr;

std::string DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Joined(const std::string &dir, const std::string &name)
{
   return !name.empty() && name[0] == '/' ? name : dir + "/" + name;
}

bool Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

void Step(int *step)
{
   ++*step;
   if (gStepHook != nullptr) {
      gStepHook(*step);
   }
}

/* The extent line text with its quoted name replaced by name. */
std::string Relabelled(const char *text, const std::string &name)
{
   std::string t = text != nullptr ? text : "";
   size_t first = t.find('"');
   size_t last = t.rfind('"');
   if (first == std::string::npos || last == first) {
      return "\"" + name + "\"";
   }
   return t.substr(0, first + 1) + name + t.substr(last);
}

/* Writes text to path through a synced temporary beside it and rename(2). */
DiskLibError WriteReplacing(const std::string &path, const std::string &text)
{
   /* A temporary of this name left by a killed rename is ours to reuse; a
    * link planted under it is not followed. */
   std::string temp = path + ".tmp-rename";
   int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
   if (fd < 0) {
      return DiskLib_MakeErrorFromErrno(errno);
   }
   size_t done = 0;
   int err = 0;
   while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         err = errno;
         break;
      }
      done += (size_t)n;
   }
   if (err == 0 && fsync(fd) != 0) {
      err = errno;
   }
   close(fd);
   if (err == 0 && gRename(temp.c_str(), path.c_str()) != 0) {
      err = errno != 0 ? errno : EIO;
   }
   if (err != 0) {
      unlink(temp.c_str());
      return DiskLib_MakeErrorFromErrno(err);
   }
   return DiskLibSyncParentDirectory(path.c_str());
}

/* One extent file of the plan: where it is, where it goes. */
struct Move {
   std::string from;
   std::string to;
};

/* How a kind of disk with a descriptor file of its own is renamed. */
struct Rule {
   enum Kind { REFUSED, UNSUPPORTED, DESCRIPTOR_ONLY, EXTENTS, PARTITION_TABLE } kind;
   const char *letter;   /* numbered extent names */
   const char *word;     /* suffix extent names */
};

Rule RuleOf(DiskLibCreateType type)
{
   switch (type) {
   case DISKLIB_CREATETYPE_CUSTOM:
      return {Rule::REFUSED, nullptr, nullptr};
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
   case DISKLIB_CREATETYPE_DUNFS:
      return {Rule::EXTENTS, nullptr, "flat"};
   case DISKLIB_CREATETYPE_DUNFS_RDM:
      return {Rule::EXTENTS, nullptr, "rdm"};
   case DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM:
      return {Rule::EXTENTS, nullptr, "rdmp"};
   case DISKLIB_CREATETYPE_DUNFS_SPARSE:
      return {Rule::EXTENTS, nullptr, "delta"};
   case DISKLIB_CREATETYPE_SESPARSE:
      return {Rule::EXTENTS, nullptr, "sesparse"};
   case DISKLIB_CREATETYPE_2GB_SPARSE:
      return {Rule::EXTENTS, "s", nullptr};
   case DISKLIB_CREATETYPE_2GB_FLAT:
   case DISKLIB_CREATETYPE_KOVAS_SPARSE:
      return {Rule::EXTENTS, "f", nullptr};
   case DISKLIB_CREATETYPE_LEGACY_PLAIN:
   case DISKLIB_CREATETYPE_LEGACY_SAFERAW:
   case DISKLIB_CREATETYPE_FULL_DEVICE:
   case DISKLIB_CREATETYPE_DUNFS_LEGACY:
   case DISKLIB_CREATETYPE_DUNFS_LEGACY_SPARSE:
   case 15:
   case DISKLIB_CREATETYPE_DUNFS_RAW:
      return {Rule::DESCRIPTOR_ONLY, nullptr, nullptr};
   case DISKLIB_CREATETYPE_PARTITIONED_DEVICE:
      return {Rule::PARTITION_TABLE, nullptr, nullptr};
   default:
      return {Rule::UNSUPPORTED, nullptr, nullptr};
   }
}

bool SameNoCase(const std::string &a, const std::string &b)
{
   return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

/* The descriptor's bytes as they go to disk: its text, sealed into a
 * package again when it came as one. */
DiskLibError Compose(Descriptor *d, std::string *bytes)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   DiskLibError err = DescriptorComposeNormal(d, &buf);
   if (DISKLIB_SUCCEEDED(err) && d->kind == DESC_KIND_ENCRYPTED) {
      if (d->descKeySafe == nullptr) {
         err = DISKLIBERR_NEEDKEY;
      } else {
         uint8_t header[DESC_PACKAGE_HEADER_SIZE];
         DescriptorPackageHeader(d, header);
         uint8_t *package = nullptr;
         size_t length = 0;
         err = DescriptorAssembleEncrypted(static_cast<const char *>(DynBuf_Get(&buf)),
                                           DynBuf_GetSize(&buf), header, d->descKeySafe,
                                           &package, &length);
         if (DISKLIB_SUCCEEDED(err)) {
            bytes->assign(reinterpret_cast<const char *>(package), length);
         }
         free(package);
      }
   } else if (DISKLIB_SUCCEEDED(err)) {
      bytes->assign(static_cast<const char *>(DynBuf_Get(&buf)), DynBuf_GetSize(&buf));
   }
   if (DynBuf_Get(&buf) != nullptr) {
      memset(DynBuf_Get(&buf), 0, DynBuf_GetSize(&buf));
   }
   DynBuf_Destroy(&buf);
   return err;
}

/*
 * The moves of a disk with a descriptor file of its own, and the bytes of
 * the descriptor under the new name (left empty when the descriptor only
 * moves).  NOTSUPPORTED for the kinds this rename cannot move; INVAL for
 * custom.
 */
DiskLibError PlanSeparate(Descriptor *d, DiskLibCreateType type, const std::string &source,
                          const std::string &destination, std::vector<Move> *moves,
                          std::string *text, bool *rewrite)
{
   static const char fn[] = "DiskLibRenameInt";
   Rule rule = RuleOf(type);
   *rewrite = false;
   if (rule.kind == Rule::REFUSED) {
      return DISKLIBERR_INVAL;
   }
   if (rule.kind == Rule::UNSUPPORTED) {
      return DISKLIBERR_NOTSUPPORTED;
   }
   const bool readable = d->kind == DESC_KIND_NORMAL || d->kind == DESC_KIND_ENCRYPTED;
   const std::string oldDir = DirOf(source);
   if (rule.kind == Rule::DESCRIPTOR_ONLY) {
      /* Names relative to the old directory would name nothing beside the
       * descriptor in another one. */
      for (int32_t i = 0; readable && DirOf(destination) != oldDir && i < d->numExtents; i++) {
         char *name = nullptr;
         if (d->extents[i].kind != DESC_EXTENT_ZERO &&
             DISKLIB_SUCCEEDED(DescriptorExtractExtentName(d->extents[i].text, &name)) &&
             name != nullptr && name[0] != '/') {
            DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                           "%s: The extent '%s' is named relative to '%s'; the disk stays in "
                           "its directory.\n",
                           fn, name, oldDir.c_str());
            free(name);
            return DISKLIBERR_INVAL;
         }
         free(name);
      }
      return DISKLIBERR_SUCCESS;
   }
   if (!readable || d->embeddedSize != 0) {
      return DISKLIBERR_NOTSUPPORTED;
   }
   std::string oldTable;
   std::string newTable;
   if (rule.kind == Rule::PARTITION_TABLE) {
      char *o = DiskLibSuffixExtentName(source.c_str(), "pt");
      char *n = DiskLibSuffixExtentName(destination.c_str(), "pt");
      oldTable = o;
      newTable = n;
      free(o);
      free(n);
      moves->push_back({oldTable, newTable});
   }
   std::vector<char *> saved(d->numExtents, nullptr);
   for (int32_t i = 0; i < d->numExtents; i++) {
      if (d->extents[i].kind == DESC_EXTENT_ZERO) {
         continue;
      }
      char *name = nullptr;
      if (DISKLIB_FAILED(DescriptorExtractExtentName(d->extents[i].text, &name)) ||
          name == nullptr) {
         free(name);
         continue;
      }
      /* An object of a store is named by its id, not by a path: it stays
       * where it is, and so does its line. */
      if (DiskLibIsObjectStoreId(name)) {
         free(name);
         continue;
      }
      std::string from = Joined(oldDir, name);
      free(name);
      if (rule.kind != Rule::PARTITION_TABLE &&
          DescriptorIsOutsideFolder(source.c_str(), from.c_str())) {
         std::string cause = "The extent \"" + from +
                             "\" lies outside the folder of its disk; a rename never moves it.";
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: %s\n", fn, cause.c_str());
         DiskLibSetLastFailedCause(cause.c_str());
         DiskLibSetLastFailedPath(source.c_str());
         for (int32_t j = 0; j < i; j++) {
            if (saved[j] != nullptr) {
               free(d->extents[j].text);
               d->extents[j].text = saved[j];
            }
         }
         return DISKLIBERR_PERMISSIONS;
      }
      std::string to;
      if (rule.kind == Rule::PARTITION_TABLE) {
         /* Only the lines on the table file change; the device's stay. */
         if (d->extents[i].kind != DESC_EXTENT_FLAT || !SameNoCase(from, oldTable)) {
            continue;
         }
         to = newTable;
      } else {
         char *fresh = rule.letter != nullptr
                          ? DiskLibNumberedExtentName(destination.c_str(), i, rule.letter)
                          : DiskLibSuffixExtentName(destination.c_str(), rule.word);
         to = fresh;
         free(fresh);
         moves->push_back({from, to});
      }
      std::string newText = Relabelled(d->extents[i].text, BaseOf(to));
      saved[i] = d->extents[i].text;
      d->extents[i].text = strdup(newText.c_str());
   }
   DiskLibError err = Compose(d, text);
   for (int32_t i = 0; i < d->numExtents; i++) {
      if (saved[i] != nullptr) {
         free(d->extents[i].text);
         d->extents[i].text = saved[i];
      }
   }
   *rewrite = DISKLIB_SUCCEEDED(err);
   return err;
}

/* Removes the hard links made for the new names. */
void UnlinkMade(const std::vector<Move> &moves, size_t count)
{
   for (size_t i = count; i-- > 0;) {
      unlink(moves[i].to.c_str());
   }
}

/*
 * Moves a disk with a descriptor file: links under the new names, the
 * descriptor renamed and rewritten in place, the old names removed.
 */
DiskLibError MoveSeparate(const std::string &source, const std::string &destination,
                          std::vector<Move> moves, const std::string &text, bool rewrite)
{
   static const char fn[] = "DiskLibRenameInt";
   int step = 0;
   size_t linked = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (!rewrite) {
      /* A descriptor that names nothing the rename moves goes as it is:
       * linked under the new name, which must still be free, then the old
       * name removed, as with every other file. */
      moves.push_back({source, destination});
   }
   for (; linked < moves.size(); linked++) {
      if (gLink(moves[linked].from.c_str(), moves[linked].to.c_str()) != 0) {
         err = DiskLib_MakeErrorFromErrno(errno != 0 ? errno : EIO);
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s:%u Failed to rename: '%s' -> '%s': %s (%d)\n", fn,
                        6400u, moves[linked].from.c_str(), moves[linked].to.c_str(),
                        DiskLib_Err2String(err), (int)err);
         UnlinkMade(moves, linked);
         return err;
      }
      Step(&step);
   }
   if (!rewrite) {
      err = DiskLibSyncParentDirectory(destination.c_str());
      if (DISKLIB_FAILED(err)) {
         UnlinkMade(moves, linked);
         return err;
      }
      Step(&step);
      for (const Move &m : moves) {
         if (unlink(m.from.c_str()) != 0 && errno != ENOENT) {
            DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Could not remove the old name '%s': %s\n",
                           fn, m.from.c_str(), strerror(errno));
         }
         Step(&step);
      }
      return DiskLibSyncParentDirectory(source.c_str());
   }
   /* In one directory the old lines still name the old files from the new
    * path, so the descriptor itself moves first; into another directory
    * they would not, so the new text comes in beside the old descriptor,
    * which goes once the new one is in place. */
   const bool sameDir = DirOf(source) == DirOf(destination);
   if (sameDir && gRename(source.c_str(), destination.c_str()) != 0) {
      err = DiskLib_MakeErrorFromErrno(errno != 0 ? errno : EIO);
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s:%u Failed to rename: '%s' -> '%s': %s (%d)\n", fn,
                     6400u, source.c_str(), destination.c_str(), DiskLib_Err2String(err),
                     (int)err);
      UnlinkMade(moves, linked);
      return err;
   }
   Step(&step);
   err = WriteReplacing(destination, text);
   if (DISKLIB_SUCCEEDED(err) && !sameDir && unlink(source.c_str()) != 0) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Could not remove the old name '%s': %s\n", fn,
                     source.c_str(), strerror(errno));
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to rename descriptor: %s (%d)\n", fn,
                     DiskLib_Err2String(err), (int)err);
      if (sameDir && gRename(destination.c_str(), source.c_str()) != 0) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to roll back descriptor: %s (%d)\n", fn,
                        strerror(errno), errno);
         return err;
      }
      UnlinkMade(moves, linked);
      return err;
   }
   Step(&step);
   for (const Move &m : moves) {
      if (unlink(m.from.c_str()) != 0 && errno != ENOENT) {
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Could not remove the old name '%s': %s\n", fn,
                        m.from.c_str(), strerror(errno));
      }
      Step(&step);
   }
   DiskLibSyncParentDirectory(source.c_str());
   return DISKLIBERR_SUCCESS;
}

/*
 * Moves a single-file disk (the descriptor embedded in its extent): a
 * second link under the new name, the embedded extent line relabelled
 * through the open handle, then the old name removed.
 */
DiskLibError MoveSingleFile(DiskHandle *h, const std::string &source,
                            const std::string &destination, struct KeySafeUserRing *keyRing)
{
   static const char fn[] = "DiskLibRenameInt";
   int step = 0;
   if (gLink(source.c_str(), destination.c_str()) != 0) {
      DiskLibError err = DiskLib_MakeErrorFromErrno(errno != 0 ? errno : EIO);
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s:%u Failed to rename: '%s' -> '%s': %s (%d)\n", fn,
                     6400u, source.c_str(), destination.c_str(), DiskLib_Err2String(err),
                     (int)err);
      return err;
   }
   Step(&step);
   DiskLibError err = DiskLibSyncParentDirectory(destination.c_str());
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibRelabelSingleFile(*h, destination.c_str());
   }
   DiskLibError closeErr = DiskLib_Close(*h);
   *h = nullptr;
   if (DISKLIB_SUCCEEDED(err)) {
      err = closeErr;
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibSyncPath(destination.c_str());
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to rename descriptor: %s (%d)\n", fn,
                     DiskLib_Err2String(err), (int)err);
      /* The file may name either base now; under its old name it opens
       * whichever it names, as both names are the one file until here.  An
       * encrypted disk opens only with the ring the move was given. */
      DiskHandle back = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLib_Open(source.c_str(), DISKLIB_OPEN_LOCK, keyRing, &back))) {
         DiskLibRelabelSingleFile(back, source.c_str());
         DiskLib_Close(back);
      }
      unlink(destination.c_str());
      return err;
   }
   Step(&step);
   if (unlink(source.c_str()) != 0 && errno != ENOENT) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Could not remove the old name '%s': %s\n", fn,
                     source.c_str(), strerror(errno));
   }
   Step(&step);
   return DiskLibSyncParentDirectory(source.c_str());
}

/*
 * Moves a disk whose files hold no names of each other (the legacy sparse
 * kind): every file linked under its new name, then the old names removed,
 * the disk's own path first so that the old disk stops opening before any
 * of its files goes.
 */
DiskLibError MoveLinked(const std::vector<Move> &moves)
{
   static const char fn[] = "DiskLibRenameInt";
   int step = 0;
   for (size_t i = 0; i < moves.size(); i++) {
      if (gLink(moves[i].from.c_str(), moves[i].to.c_str()) != 0) {
         DiskLibError err = DiskLib_MakeErrorFromErrno(errno != 0 ? errno : EIO);
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s:%u Failed to rename: '%s' -> '%s': %s (%d)\n", fn,
                        6400u, moves[i].from.c_str(), moves[i].to.c_str(),
                        DiskLib_Err2String(err), (int)err);
         UnlinkMade(moves, i);
         return err;
      }
      Step(&step);
   }
   DiskLibError err = moves.empty() ? (DiskLibError)DISKLIBERR_SUCCESS
                                    : DiskLibSyncParentDirectory(moves[0].to.c_str());
   if (DISKLIB_FAILED(err)) {
      UnlinkMade(moves, moves.size());
      return err;
   }
   for (const Move &m : moves) {
      if (unlink(m.from.c_str()) != 0 && errno != ENOENT) {
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Could not remove the old name '%s': %s\n", fn,
                        m.from.c_str(), strerror(errno));
      }
      Step(&step);
   }
   return DiskLibSyncParentDirectory(moves[0].from.c_str());
}

std::string DigestKey(DiskHandle h)
{
   char *value = nullptr;
   DiskLib_DBGet(h, "digestFilename", &value);
   std::string out = value != nullptr ? value : "";
   free(value);
   return out;
}

/* Names the digest disk in the disk at path (its handle gone). */
DiskLibError NameDigest(const std::string &path, const std::string &name,
                        struct KeySafeUserRing *keyRing)
{
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_NOIO, keyRing, &h);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_DBSet(h, "digestFilename", name.c_str());
      DiskLibError closeErr = DiskLib_Close(h);
      err = DISKLIB_SUCCEEDED(err) ? closeErr : err;
   }
   return err;
}

std::string FileSystemOf(const std::string &path)
{
   char *id = File_GetUniqueFileSystemID(path.c_str());
   std::string out = id != nullptr ? id : "";
   free(id);
   return out;
}

/* The names the files of a legacy sparse disk take under destination. */
std::vector<Move> LegacyMoves(const Descriptor *d, const std::string &source,
                              const std::string &destination)
{
   std::vector<Move> moves;
   for (int32_t i = 0; i < d->numExtents; i++) {
      char *from = DiskLibLegacyExtentName(source.c_str(), i);
      char *to = DiskLibLegacyExtentName(destination.c_str(), i);
      moves.push_back({from, to});
      free(from);
      free(to);
   }
   return moves;
}

/*
 * Whether the disk can move to destination under its kind's names: none of
 * them may be taken.  Asked before anything moves, the tracking file and
 * the sidecars included, so that a refusal leaves every file as it was.
 */
DiskLibError CheckDestinationFree(Descriptor *d, DiskLibCreateType type,
                                  const std::string &source, const std::string &destination)
{
   static const char fn[] = "DiskLibRenameInt";
   /* A parent named relative to the old directory would not be found from
    * another one: the child would no longer open. */
   if (d->parentHint != nullptr && d->parentHint[0] != '\0' && d->parentHint[0] != '/' &&
       DirOf(destination) != DirOf(source)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                     "%s: The parent '%s' is named relative to '%s'; the disk stays in its "
                     "directory.\n",
                     fn, d->parentHint, DirOf(source).c_str());
      return DISKLIBERR_INVAL;
   }
   if (type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE ||
       type == DISKLIB_CREATETYPE_STREAM_OPTIMIZED) {
      return DISKLIBERR_SUCCESS;
   }
   std::vector<Move> moves;
   if (type == DISKLIB_CREATETYPE_LEGACY_SPARSE) {
      moves = LegacyMoves(d, source, destination);
   } else {
      std::string text;
      bool rewrite = false;
      DiskLibError err = PlanSeparate(d, type, source, destination, &moves, &text, &rewrite);
      if (!text.empty()) {
         memset(&text[0], 0, text.size());
      }
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   for (const Move &m : moves) {
      if (Exists(m.to)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s(): The destination file %s already exists.\n",
                        fn, m.to.c_str());
         return DISKLIBERR_FILEEXISTS;
      }
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

void DiskLibRenameTestSetFileOps(int (*renameFn)(const char *, const char *),
                                 int (*linkFn)(const char *, const char *))
{
   gRename = renameFn != nullptr ? renameFn : rename;
   gLink = linkFn != nullptr ? linkFn : link;
}

void DiskLibRenameTestSetStepHook(void (*hook)(int step)) { gStepHook = hook; }

DiskLibError DiskLibSyncPath(const char *path)
{
   /* Without waiting: a FIFO swapped in under the name fails at once. */
   int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
   if (fd < 0) {
      return DiskLib_MakeErrorFromErrno(errno);
   }
   int rc = fsync(fd);
   int err = errno;
   close(fd);
   return rc == 0 ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLib_MakeErrorFromErrno(err);
}

DiskLibError DiskLibSyncParentDirectory(const char *path)
{
   int fd = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) {
      return DiskLib_MakeErrorFromErrno(errno);
   }
   int rc = fsync(fd);
   int err = errno;
   close(fd);
   return rc == 0 ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLib_MakeErrorFromErrno(err);
}

DiskLibError DiskLibRelabelSingleFile(DiskHandle h, const char *newPath)
{
   if (h == nullptr || h->chain == nullptr || newPath == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLink *link = h->chain->links->link;
   Descriptor *d = link->descriptor;
   if (d == nullptr || d->numExtents != 1 || d->embeddedSize == 0) {
      return DISKLIBERR_INVAL;
   }
   /* Written even when the name in memory is the one asked for: the open
    * names such a disk after its own file whatever the file says, so that
    * name tells nothing of the file's bytes (a move being undone finds the
    * new name there and the old one in memory). */
   std::string text = Relabelled(d->extents[0].text, BaseOf(newPath));
   free(d->extents[0].text);
   d->extents[0].text = strdup(text.c_str());
   d->changed = true;
   return DescriptorWrite(d, link->extents);
}

DiskLibError DiskLibRenameFileSet(const char *const *oldNames, const char *const *newNames,
                                  uint32_t count, bool rollBack)
{
   for (uint32_t i = 0; i < count; i++) {
      if (gRename(oldNames[i], newNames[i]) == 0) {
         continue;
      }
      DiskLibError err = DiskLib_MakeErrorFromErrno(errno != 0 ? errno : EIO);
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s:%u Failed to rename: '%s' -> '%s': %s (%d)\n",
                     "DiskLibRenameFileSet", 6400u, oldNames[i], newNames[i],
                     DiskLib_Err2String(err), (int)err);
      if (rollBack && i > 0) {
         DiskLibRenameFileSet(newNames, oldNames, i, false);
      }
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibRenameInt(const char *source, const char *destination,
                              struct KeySafeUserRing *keyRing, bool copyAllowed,
                              DiskLibProgressFunc progress, void *progressData)
{
   static const char fn[] = "DiskLibRenameInt";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (source == nullptr || destination == nullptr) {
      return DISKLIBERR_INVAL;
   }
   std::string src = source;
   std::string dst = destination;
   if (Exists(dst)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s(): The destination disk %s already exists.\n", fn,
                     dst.c_str());
      return DISKLIBERR_FILEEXISTS;
   }
   std::string srcFs = FileSystemOf(src);
   bool sameFs = !srcFs.empty() && srcFs == FileSystemOf(DirOf(dst));
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(src.c_str(), DISKLIB_OPEN_LOCK, keyRing, &h);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to replace '%s': %s (%d).\n", fn,
                     src.c_str(), DiskLib_Err2String(err), (int)err);
      return err;
   }
   DiskLibInfo *info = nullptr;
   err = DiskLib_GetInfo(h, &info);
   if (DISKLIB_SUCCEEDED(err) && info->numLinks > 1) {
      err = DISKLIBERR_INVAL;
   }
   DiskLibCreateType type = DISKLIB_SUCCEEDED(err) ? info->createType : DISKLIB_CREATETYPE_NONE;
   DiskLib_FreeInfo(info);
   std::string digestName = DISKLIB_SUCCEEDED(err) ? DigestKey(h) : "";
   if (!digestName.empty() && h->digestHandle == nullptr) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: could not open digest for disk %s exiting.\n", fn,
                     src.c_str());
      err = DISKLIBERR_INVAL;
   }
   if (DISKLIB_SUCCEEDED(err) && sameFs) {
      err = CheckDestinationFree(h->chain->links->link->descriptor, type, src, dst);
   }
   /* The digest disk moves first, under the digest name of the new path,
    * as a disk of its own (its own rename refuses a taken name and undoes
    * itself); then the disk names it.  Every later failure moves it back. */
   std::string oldDigest, newDigest;
   bool digestMoved = false;
   if (DISKLIB_SUCCEEDED(err) && sameFs && !digestName.empty()) {
      oldDigest = Joined(DirOf(src), digestName);
      char *name = DiskLibSuffixExtentName(dst.c_str(), "digest");
      newDigest = name;
      free(name);
      err = DiskLibDigestClose(h);
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLibRenameInt(oldDigest.c_str(), newDigest.c_str(), nullptr, false, nullptr,
                                nullptr);
      }
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to rename digest descriptor: %s (%d)\n",
                        fn, DiskLib_Err2String(err), (int)err);
      } else {
         digestMoved = true;
         err = DiskLib_DBSet(h, "digestFilename", BaseOf(newDigest).c_str());
      }
   }
   if (DISKLIB_SUCCEEDED(err) && sameFs) {
      err = DiskLibBlockTrackRename(h, dst.c_str());
   }
   if (DISKLIB_SUCCEEDED(err) && sameFs) {
      err = DiskLibSidecarRename(h, dst.c_str(), progress, progressData);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to rename sidecars: %s (%d)\n", fn,
                        DiskLib_Err2String(err), (int)err);
      }
   }
   if (DISKLIB_SUCCEEDED(err) && sameFs) {
      Descriptor *d = h->chain->links->link->descriptor;
      if (type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE ||
          type == DISKLIB_CREATETYPE_STREAM_OPTIMIZED) {
         err = MoveSingleFile(&h, src, dst, keyRing);
      } else if (type == DISKLIB_CREATETYPE_LEGACY_SPARSE) {
         /* The names were found free above; a link(2) never replaces one
          * taken since. */
         std::vector<Move> moves = LegacyMoves(d, src, dst);
         err = DiskLib_Close(h);
         h = nullptr;
         if (DISKLIB_SUCCEEDED(err)) {
            err = MoveLinked(moves);
         }
      } else {
         std::vector<Move> moves;
         std::string text;
         bool rewrite = false;
         /* Planned again: the text carries the tracking file's new name. */
         err = PlanSeparate(d, type, src, dst, &moves, &text, &rewrite);
         if (DISKLIB_SUCCEEDED(err)) {
            /* The descriptor is composed; the handle goes before the files
             * move, so that its close writes nothing to the old names. */
            err = DiskLib_Close(h);
            h = nullptr;
         }
         if (DISKLIB_SUCCEEDED(err)) {
            err = MoveSeparate(src, dst, moves, text, rewrite);
         }
      }
   } else if (DISKLIB_SUCCEEDED(err) && copyAllowed) {
      err = DiskLibRenameCopy(h, dst.c_str(), keyRing, progress, progressData);
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_Close(h);
         h = nullptr;
      }
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_Unlink(src.c_str(), keyRing);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to unlink source file '%s': %s (%d).\n",
                           fn, src.c_str(), DiskLib_Err2String(err), (int)err);
         }
      }
   } else if (DISKLIB_SUCCEEDED(err)) {
      err = DISKLIBERR_X_FS;
   }
   if (h != nullptr) {
      DiskLibError closeErr = DiskLib_Close(h);
      if (DISKLIB_FAILED(closeErr)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to close '%s': %s (%d).\n", fn,
                        src.c_str(), DiskLib_Err2String(closeErr), (int)closeErr);
      }
   }
   if (DISKLIB_FAILED(err) && digestMoved) {
      /* The disk stayed where it was: so does its digest, named again. */
      DiskLibError back = DiskLibRenameInt(newDigest.c_str(), oldDigest.c_str(), nullptr, false,
                                           nullptr, nullptr);
      if (DISKLIB_SUCCEEDED(back)) {
         back = NameDigest(src, digestName, keyRing);
      }
      if (DISKLIB_FAILED(back)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to roll back descriptor: %s (%d)\n", fn,
                        DiskLib_Err2String(back), (int)back);
      }
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to replace '%s': %s (%d).\n", fn,
                     src.c_str(), DiskLib_Err2String(err), (int)err);
   }
   return err;
}

DiskLibError DiskLib_Rename(const char *source, const char *destination,
                            struct KeySafeUserRing *keyRing)
{
   return DiskLibRenameInt(source, destination, keyRing, false, nullptr, nullptr);
}

DiskLibError DiskLib_RenameWithCopy(const char *source, const char *destination,
                                    struct KeySafeUserRing *keyRing,
                                    DiskLibProgressFunc progress, void *progressData)
{
   return DiskLibRenameInt(source, destination, keyRing, true, progress, progressData);
}

}  // extern "C"
