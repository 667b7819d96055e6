/*
 * Object descriptor files (format in objDescLib.h): creation with the
 * object behind them, reading, atomic rewrite, deletion, clone, and the
 * by-id operations forwarded to the object library.
 *
 * Invariants: a failed creation or clone leaves neither descriptor nor a
 * lock file this call made; a rewrite goes through a temporary beside the
 * descriptor and a rename, so a crash leaves the old or the new text; the
 * object named by a descriptor is never a plain file.
 *
 * The exclusive lock on the lock file and the lock of a rewrite are taken
 * with flock on the open descriptor: the kernel's mandatory open lock does
 * not exist on this host, and the on-disk lock directory of FileIO would
 * take the name "<descriptor>.lck" that the lock file already has.
 */
#include "objdesc/objDescLib.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"
#include "string/str.h"
#include "unicode/unicodeBase.h"

// Keeps small text descriptors that stand for storage objects and carries out operations on an
// object given its descriptor's path. Reading goes from ReadFile through ParseInto and Classify
// into a Descriptor, and rewrites the file if its id is a legacy one. Writing goes through
// ComposeText, then into a newly made file or through a locked temporary and a rename. Creation
// and clone take the lock file, the descriptor and the object in that order, and LockFile and a
// scope guard undo the files unless the commit succeeds.
#define OBJDESC_LOG(...) Log(__VA_ARGS__)

namespace {

const uint32_t kVersion = 1;
// These numbers are compared with what ObjLib_GetObjClassIndex returns for a class name read from
// a file, so they must stay equal to the object library's indices.
const uint32_t kClassSwap = 4;
const uint32_t kClassGeneric = 5;
const uint32_t kClassTqem = 6;
const uint32_t kClassSidecar = 8;
const uint32_t kClassReplication = 9;
const uint32_t kTypeXVol = OBJLIB_TYPE_XVOL;
const uint32_t kTypeKovas = OBJLIB_TYPE_KOVAS;
const ObjLibError kLockBusy = OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, EBUSY);
const ObjLibError kTooLong = OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, E2BIG);
const ObjLibError kNotFound = OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, ENOENT);
/* A descriptor is a few lines; anything far larger is not one. */
const size_t kMaxFileBytes = 16u << 20;

ObjLibError ObjDescLibMakeFileIOError(FileIOResult res)
{
   return ObjLib_MakeFileIOError(res);
}

// EIO stands in when errno is 0, so a failed call that set no errno is still an error. Call this
// before anything that may change errno, such as logging.
ObjLibError ErrnoError()
{
   return ObjLib_MakeErrnoError(errno != 0 ? errno : EIO);
}

// Creation, deletion, clone and GetLocalIdentity all ask here, so they agree on which classes have
// a lock file. A class added here gets the file in each of them.
bool HasLockFile(uint32_t objClass)
{
   return objClass == kClassSwap || objClass == kClassReplication;
}

// True for errors that mean unusable content or an unusable id, as opposed to a failed read or a
// busy lock. Deletion goes on past these without force; otherwise a descriptor that does not parse
// could be removed only by force.
bool IsBroken(ObjLibError err)
{
   uint32_t c = OBJLIB_ERROR_CLASS(err);
   return c == OBJLIB_CLASS_INVALID || c == OBJLIB_CLASS_INVALID_ID;
}

// The result is empty when no directory comes back. Some callers then put "." in its place, some
// fail, and some pass the empty string on.
std::string DirOf(const char *path)
{
   char *dir = nullptr;
   File_GetPathName(path, &dir, nullptr);
   std::string d = dir != nullptr ? dir : "";
   free(dir);
   return d;
}

/* The companion lock file: made new 0600 or found, then held open with an
 * exclusive lock.  Removed on Release only when this holder made it,
 * unless the caller deletes the object it guards. */
struct LockFile {
   std::string path;
   FileIODescriptor fd;
   // True when the file is to be deleted on release. ObjDescLibUnlinkInt also sets it for a lock
   // file it merely found, so that the file goes with its object.
   bool created = false;
   bool open = false;

   LockFile() { FileIO_Invalidate(&fd); }
   // Each early return of an owner ends here, so a creation that succeeds must call Keep first or
   // lose its lock file.
   ~LockFile() { Release(false); }

   // Creates the file if it is missing, then opens it by name whether new or found, so both cases
   // are locked in the same way. The lock does not wait: a holder elsewhere gives the EBUSY error
   // at once.
   ObjLibError Take(const std::string &lockPath)
   {
      path = lockPath;
      FileIODescriptor c;
      FileIO_Invalidate(&c);
      FileIOResult res = FileIO_Create(&c, path.c_str(), FILEIO_ACCESS_WRITE,
                                       FILEIO_ACTION_CREATE_NEW, 0600);
      if (res == FILEIO_SUCCESS) {
         created = true;
         FileIO_Close(&c);
      } else if (res != FILEIO_EXISTS) {
         return ObjDescLibMakeFileIOError(res);
      }
      res = FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                        FILEIO_ACTION_OPEN_EXISTING);
      // An open that fails for whatever reason is reported as busy too. The handle is closed here
      // because open is still false, and Release would leave it alone.
      if (res != FILEIO_SUCCESS || flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
         if (res == FILEIO_SUCCESS) {
            FileIO_Close(&fd);
         }
         Release(false);
         return kLockBusy;
      }
      open = true;
      return OBJLIB_SUCCESS;
   }

   // Closing the handle is what drops the flock. The path is cleared at the end, so a second call,
   // such as the destructor's after an explicit Release, does nothing.
   void Release(bool remove)
   {
      if (open) {
         FileIO_Close(&fd);
         open = false;
      }
      if ((remove || created) && !path.empty()) {
         if (File_UnlinkIfExists(path.c_str()) != 0) {
            // Saved at once, because strerror and the logging may change errno.
            int e = errno;
            OBJDESC_LOG("OBJDESC-LIB :  Failed to delete lock file '%s': %s (%d)\n",
                        path.c_str(), strerror(e), e);
         }
      }
      created = false;
      path.clear();
   }

   /* Kept: the lock file now belongs to the object. */
   void Keep()
   {
      // Gives up the lock but leaves the file on disk. With created and path reset, the destructor
      // finds nothing to delete.
      if (open) {
         FileIO_Close(&fd);
         open = false;
      }
      created = false;
      path.clear();
   }
};

/* ---- the sscanf-like patterns of a descriptor line ---- */

struct Cursor {
   // The line is a slice of a larger text with no NUL at its end, so each read through p must
   // first check it against end.
   const char *p;
   const char *end;
};

// Unlike isspace, this does not depend on the locale and takes negative char values.
bool IsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/* One pattern over a line: literals match themselves, a blank matches any
 * run of white space (none too), 'd' an integer, 'q' one or more bytes
 * other than '"', 'Q' the same or none, 'k' one or more bytes other than
 * ' '.  Text after the pattern is ignored. */
bool Match(const char *line, size_t n, const char *pattern, std::string *a, std::string *b,
           long *number)
{
   Cursor c = {line, line + n};
   std::string *outs[] = {a, b};
   // Strings are stored in order, the first in a and the second in b, so a pattern may hold at
   // most two of 'q', 'Q' and 'k'.
   int next = 0;
   // The letters d, q, Q and k cannot serve as literals, so a new keyword must avoid them.
   // "objectID" works because its D is a capital.
   for (const char *q = pattern; *q != '\0'; q++) {
      if (*q == ' ') {
         while (c.p < c.end && IsSpace(*c.p)) {
            c.p++;
         }
      } else if (*q == 'd') {
         while (c.p < c.end && IsSpace(*c.p)) {
            c.p++;
         }
         const char *s = c.p;
         if (c.p < c.end && (*c.p == '-' || *c.p == '+')) {
            c.p++;
         }
         const char *digits = c.p;
         long v = 0;
         while (c.p < c.end && *c.p >= '0' && *c.p <= '9') {
            // The value stops growing once it reaches 1000000000, while the remaining digits are
            // still consumed: 12345678901 gives 1234567890. This keeps a long digit string from
            // overflowing.
            if (v < 1000000000L) {
               v = v * 10 + (*c.p - '0');
            }
            c.p++;
         }
         // A sign with no digit after it is not a number.
         if (c.p == digits) {
            return false;
         }
         *number = *s == '-' ? -v : v;
      } else if (*q == 'q' || *q == 'Q' || *q == 'k') {
         // 'k' ends only at a ' '. The line a = "x" gives the key a, but in a="x" the key swallows
         // the whole line, and the pattern's '=' then finds nothing left to match.
         char stop = *q == 'k' ? ' ' : '"';
         const char *s = c.p;
         while (c.p < c.end && *c.p != stop) {
            c.p++;
         }
         if (c.p == s && *q != 'Q') {
            return false;
         }
         outs[next++]->assign(s, c.p - s);
      } else if (c.p < c.end && *c.p == *q) {
         c.p++;
      } else {
         // Strings stored before the mismatch stay in a and b, so their content means something
         // only after a match.
         return false;
      }
   }
   return true;
}

bool Blank(const char *line, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      if (line[i] != ' ' && line[i] != '\t') {
         return false;
      }
   }
   return true;
}

/* A string of the file in the current encoding, as UTF-8; false when it
 * does not convert. */
bool Convert(const std::string &in, std::string *out)
{
   // c_str() would end the text at a NUL, but ParseInto refuses lines that contain one before it
   // gets here.
   char *u = Unicode_Alloc(in.c_str(), STRING_ENCODING_DEFAULT);
   if (u == nullptr) {
      return false;
   }
   out->assign(u);
   free(u);
   return true;
}

enum class LineKind { Skip, Version, ObjectId, Class, Key, Invalid };

/* What one line (without its newline) is, with its strings. */
LineKind Classify(const char *line, size_t n, std::string *a, std::string *b, long *version)
{
   if ((n > 0 && line[0] == '#') || Blank(line, n)) {
      return LineKind::Skip;
   }
   // The special names are tested before the general key forms, which would match them as well.
   // With the key test first, objectID = "x" would be stored as an ordinary key and the descriptor
   // would have no id.
   if (Match(line, n, "version = \"d\"", a, b, version) ||
       Match(line, n, "version = d", a, b, version)) {
      return LineKind::Version;
   }
   // 'q' needs at least one byte, so objectID = "" is not an id line. It falls through to the key
   // form, and ParseInto then finds no id.
   if (Match(line, n, "objectID = \"q", a, b, version)) {
      return LineKind::ObjectId;
   }
   if (Match(line, n, "object.class = \"q", a, b, version)) {
      return LineKind::Class;
   }
   // The first form also takes a quoted name without blanks, quotes included: "ab" = "c" gives a
   // key whose name contains the quotes. A name with a space, as in "a b" = "c", fails there at
   // the letter b and is read by the second form without its quotes.
   if (Match(line, n, "k = \"Q", a, b, version) ||
       Match(line, n, "\"q\" = \"Q", a, b, version)) {
      return LineKind::Key;
   }
   return LineKind::Invalid;
}

/* A key line, in the first form that reads back as the same key and
 * value, or "" when neither form can carry them. */
std::string KeyLine(const char *key, const char *value)
{
   // Each form is proved by reading it back through Classify. The key a b with the value v fails
   // as a b = "v" and passes as "a b" = "v". The key objectID with the value x fails in both: bare
   // it reads as an id line, and quoted it comes back with quotes in its name.
   for (const char *format : {"%s = \"%s\"\n", "\"%s\" = \"%s\"\n"}) {
      char *line = Str_SafeAsprintf(nullptr, format, key, value);
      std::string text = line;
      free(line);
      std::string a, b;
      long version = 0;
      // The newline at the end must be the only one, or the entry would split into two lines. A
      // quote inside the value fails as well: reading stops there, so b comes out shorter than
      // value.
      if (text.find('\n') == text.size() - 1 &&
          Classify(text.data(), text.size() - 1, &a, &b, &version) == LineKind::Key &&
          a == key && b == value) {
         return text;
      }
   }
   return "";
}

struct Parsed {
   std::string id;
   std::string className;
   // Set at the first id line; later id lines are ignored. haveClass works the same way for the
   // class.
   bool haveId = false;
   bool haveClass = false;
   DDB *keys = nullptr;
   // Owns keys until a taker copies the pointer and sets this one to null.
   ~Parsed() { DDB_Destroy(keys); }
};

// Goes through the text line by line and stops at the first bad one. The version line may be
// absent, but one with another number is refused. The last line may lack its newline. On failure
// out may be partly filled.
ObjLibError ParseInto(const char *text, size_t length, Parsed *out)
{
   ObjLibError err = OBJLIB_SUCCESS;
   const char *p = text;
   const char *end = text + length;
   while (p < end && err == OBJLIB_SUCCESS) {
      const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
      size_t withNewline = nl != nullptr ? static_cast<size_t>(nl - p) + 1 : end - p;
      size_t n = nl != nullptr ? static_cast<size_t>(nl - p) : end - p;
      const char *line = p;
      p += withNewline;
      // The limit counts the newline, as the check in ComposeText does, so a key line accepted for
      // writing also passes when read. NUL bytes are refused because later steps use C strings.
      if (withNewline > OBJDESC_MAX_LINE || memchr(line, '\0', n) != nullptr) {
         OBJDESC_LOG("OBJDESC-LIB :  Invalid content in descriptor %s.\n", "(line)");
         err = OBJLIB_CLASS_INVALID;
         break;
      }
      // Lets files with CRLF line ends through. The length check above has already counted the
      // '\r'.
      if (n > 0 && line[n - 1] == '\r') {
         n--;
      }
      std::string a, b;
      long version = 0;
      switch (Classify(line, n, &a, &b, &version)) {
      case LineKind::Version:
         if (version != static_cast<long>(kVersion)) {
            OBJDESC_LOG("OBJDESC-LIB :  Invalid version in descriptor %d.\n",
                        static_cast<int>(version));
            err = OBJLIB_CLASS_INVALID;
         }
         break;
      case LineKind::ObjectId:
         if (!out->haveId) {
            if (!Convert(a, &out->id)) {
               err = OBJLIB_CLASS_INVALID;
            }
            out->haveId = true;
         }
         break;
      case LineKind::Class:
         if (!out->haveClass) {
            if (!Convert(a, &out->className)) {
               err = OBJLIB_CLASS_INVALID;
            }
            out->haveClass = true;
         }
         break;
      case LineKind::Key: {
         std::string key, value;
         if (!Convert(a, &key) || !Convert(b, &value)) {
            err = OBJLIB_CLASS_INVALID;
            break;
         }
         // Made on the first key line only, so keys stays null for a descriptor without any, and
         // those who take it must allow for that.
         if (out->keys == nullptr) {
            out->keys = DDB_Create();
         }
         DDB_Set(out->keys, key.c_str(), "%s", value.c_str());
         break;
      }
      case LineKind::Skip:
         break;
      case LineKind::Invalid: {
         // A bad line may be long or binary, so at most 256 bytes of it reach the log.
         std::string shown(line, n < 256 ? n : 256);
         OBJDESC_LOG("OBJDESC-LIB :  Invalid content in descriptor %s.\n", shown.c_str());
         err = OBJLIB_CLASS_INVALID;
         break;
      }
      }
   }
   // The id is the one entry a descriptor cannot do without. An empty text therefore fails here,
   // although no line in it was bad.
   if (!out->haveId || out->id.empty()) {
      OBJDESC_LOG("OBJDESC-LIB :  Invalid descriptor, no Object ID \n");
      return OBJLIB_CLASS_INVALID;
   }
   return err;
}

/* The whole file, bounded. */
ObjLibError ReadFile(const char *path, std::string *text)
{
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   // Cleared so that an open that fails without setting errno gives EIO and not a leftover from an
   // earlier call.
   errno = 0;
   FileIOResult res = FileIO_Open(&fd, path, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING);
   if (res != FILEIO_SUCCESS) {
      return ErrnoError();
   }
   char buf[65536];
   ObjLibError err = OBJLIB_SUCCESS;
   for (;;) {
      size_t got = 0;
      // The bytes are appended before res is examined, because a read that ends in FILEIO_EOF may
      // still have delivered some.
      res = FileIO_Read(&fd, buf, sizeof buf, &got);
      text->append(buf, got);
      // Checked after each append, so the text can exceed 16 MiB by at most one 64 KiB buffer
      // before reading stops. Exactly 16 MiB is still accepted.
      if (text->size() > kMaxFileBytes) {
         err = OBJLIB_CLASS_INVALID;
         break;
      }
      if (res == FILEIO_EOF || (res == FILEIO_SUCCESS && got < sizeof buf)) {
         break;
      }
      if (res != FILEIO_SUCCESS) {
         err = ObjDescLibMakeFileIOError(res);
         break;
      }
   }
   FileIO_Close(&fd);
   return err;
}

struct Descriptor {
   std::string id;
   std::string className;
   uint32_t objClass = 0;
   DDB *keys = nullptr;
   Descriptor() = default;
   // keys has a single owner; a copied Descriptor would destroy the same DDB a second time.
   Descriptor(const Descriptor &) = delete;
   Descriptor &operator=(const Descriptor &) = delete;
   ~Descriptor() { DDB_Destroy(keys); }
};

// Declared ahead because the parser below calls it to store an upgraded id.
ObjLibError ObjDescLibUpdateDescriptor(const char *path, const char *id, uint32_t objClass,
                             const DDB *keys);

// This read may write: a legacy id is upgraded and the descriptor rewritten on the spot. Pass a
// fresh d, because its keys pointer is overwritten without being destroyed.
ObjLibError ObjDescLibParseDescriptor(const char *path, Descriptor *d)
{
   std::string text;
   ObjLibError err = ReadFile(path, &text);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   Parsed parsed;
   err = ParseInto(text.data(), text.size(), &parsed);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   d->id = parsed.id;
   // Without a class line the file name decides: a path ending in .vswp gives class 4, an unknown
   // ending class 5.
   d->className = parsed.haveClass
                     ? parsed.className
                     : ObjLib_GetObjClassName(ObjDescLib_GetObjClassByExtension(path));
   d->objClass = ObjLib_GetObjClassIndex(d->className.c_str());
   d->keys = parsed.keys;
   // d owns the keys from here on. Without this line the destructors of parsed and d would both
   // destroy them.
   parsed.keys = nullptr;

   bool legacy = false;
   if (ObjLib_IsLegacyURI(d->id.c_str(), &legacy) == OBJLIB_SUCCESS && legacy) {
      OBJDESC_LOG("OBJDESC-LIB :  Legacy object uri found %s.\n", d->id.c_str());
      char *uri = nullptr;
      if (ObjLib_UpdateLegacyURI(&uri, d->id.c_str(), nullptr) == OBJLIB_SUCCESS &&
          uri != nullptr) {
         d->id = uri;
         free(uri);
         OBJDESC_LOG("OBJDESC-LIB :  Update descriptor with new object uri %s.\n",
                     d->id.c_str());
         // A failed rewrite is only logged. d already holds the new id, so the caller goes on with
         // it, and a later read that still finds the old one tries again.
         if (ObjDescLibUpdateDescriptor(path, d->id.c_str(), d->objClass, d->keys) != OBJLIB_SUCCESS) {
            OBJDESC_LOG("OBJDESC-LIB :  Failed to upgrade legacy uri for %s:%s.\n", path,
                        d->id.c_str());
         }
      }
   }
   return OBJLIB_SUCCESS;
}

ObjLibError ComposeText(const char *id, uint32_t objClass, const DDB *keys, std::string *out)
{
   /* An id the objectID line cannot carry would read back as another. */
   if (id[0] == '\0' || strpbrk(id, "\"\n") != nullptr) {
      OBJDESC_LOG("OBJDESC-LIB :  Invalid object ID for a descriptor.\n");
      return OBJLIB_CLASS_INVALID;
   }
   // The head is built anew, so comments and repeated id or class lines of an older file do not
   // survive a rewrite; only the id, the class and the keys do.
   char *head = Str_SafeAsprintf(nullptr,
                                 "# Object DescriptorFile\nversion = \"%d\"\n\nobjectID = "
                                 "\"%s\"\nobject.class = \"%s\"\n\n",
                                 kVersion, id, ObjLib_GetObjClassName(objClass));
   out->assign(head);
   free(head);
   char **names = DDB_ListKeys(keys);
   ObjLibError err = OBJLIB_SUCCESS;
   // The loop runs to its end even after an error, because each name and value still has to be
   // freed. Once err is set nothing more is appended, and out is then only part of a descriptor.
   for (size_t i = 0; names != nullptr && names[i] != nullptr; i++) {
      char *value = DDB_Get(keys, names[i]);
      std::string line = KeyLine(names[i], value != nullptr ? value : "");
      if (err == OBJLIB_SUCCESS && line.empty()) {
         OBJDESC_LOG("OBJDESC-LIB :  Descriptor key cannot be written %s.\n", names[i]);
         err = OBJLIB_CLASS_INVALID;
      }
      if (err == OBJLIB_SUCCESS && line.size() > OBJDESC_MAX_LINE) {
         OBJDESC_LOG("OBJDESC-LIB :  Descriptor maximum line limit exceeded %s:%zd (%d).\n",
                     names[i], static_cast<ssize_t>(line.size()), OBJDESC_MAX_LINE);
         err = kTooLong;
      }
      if (err == OBJLIB_SUCCESS) {
         out->append(line);
      }
      free(value);
      free(names[i]);
   }
   free(names);
   return err;
}

bool WriteAll(FileIODescriptor *fd, const std::string &text, FileIOResult *res)
{
   // A short write returns false while *res is still FILEIO_SUCCESS. Callers tell this case apart
   // and report it as ENOSPC.
   size_t actual = 0;
   *res = FileIO_Write(fd, text.data(), text.size(), &actual);
   return *res == FILEIO_SUCCESS && actual == text.size();
}

ObjLibError ObjDescLibUpdateDescriptor(const char *path, const char *id, uint32_t objClass,
                             const DDB *keys)
{
   static const char fn[] = "ObjDescLibUpdateDescriptor";
   std::string text;
   // Composed before the file is opened, so an id or key that cannot be written fails with the
   // descriptor untouched.
   ObjLibError err = ComposeText(id, objClass, keys, &text);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB : %s: Error composing updated descriptor '%s': %s (%lu).\n",
                  fn, path, ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult res = FileIO_Open(&fd, path, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                                  FILEIO_ACTION_OPEN_EXISTING);
   if (res != FILEIO_SUCCESS) {
      err = ObjDescLibMakeFileIOError(res);
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to open descriptor '%s': %s (%d).\n", fn, path,
                  FileIO_ErrorEnglish(res), res);
      return err;
   }
   // Closing fd also drops the flock taken next. The guard runs after a return value has been
   // computed, so ErrnoError still sees the errno of the call that failed.
   norvane::ScopeExit closeFd([&fd] { FileIO_Close(&fd); });
   // Waits for another rewriter to finish, unlike LockFile::Take, which gives up at once.
   if (flock(fd.fd, LOCK_EX) != 0) {
      return ErrnoError();
   }
   FileIODescriptor tmp;
   FileIO_Invalidate(&tmp);
   res = FileIO_AtomicTempFile(&fd, &tmp);
   if (res != FILEIO_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to open temporary descriptor file: %s (%d).\n",
                  fn, FileIO_ErrorEnglish(res), res);
      return ObjDescLibMakeFileIOError(res);
   }
   if (!WriteAll(&tmp, text, &res)) {
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to write to descriptor '%s': %s (%d).\n", fn,
                  path, FileIO_ErrorEnglish(res), res);
      err = res != FILEIO_SUCCESS ? ObjDescLibMakeFileIOError(res)
                                  : ObjLib_MakeErrnoError(ENOSPC);
   } else if (!FileIO_AtomicUpdate(&tmp, &fd)) {
      /* The update syncs the temporary before the rename, and the
       * directory after it. */
      err = ErrnoError();
      // err was taken from errno before this call, since logging may overwrite it.
      OBJDESC_LOG("OBJDESC-LIB :  %s: Error while updating descriptor file '%s': %s (%lu).\n",
                  fn, path, ObjLib_Err2String(err), (unsigned long)err);
   }
   // Removes a temporary whose handle is still valid, for instance after a failed write. Trouble
   // here is only logged and does not change the result of the rewrite.
   if (FileIO_IsValid(&tmp)) {
      res = FileIO_CloseAndUnlink(&tmp);
      if (res != FILEIO_SUCCESS) {
         OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to close and unlink temporary descriptor: %s "
                     "(%d).\n",
                     fn, FileIO_ErrorEnglish(res), res);
      }
   }
   return err;
}

/* The descriptor and, for classes 4 and 9, its lock file. */
ObjLibError ObjDescLibCreateDescriptor(const char *path, uint32_t objClass, LockFile *lock,
                             FileIODescriptor *fd, DDB **keys)
{
   // The lock file comes first, so a busy lock fails before a descriptor exists. *keys is
   // allocated at once and is the caller's to destroy on failure too. On success fd is open and
   // empty, waiting for ObjDescLibCommitDescriptor.
   static const char fn[] = "ObjDescLibCreateDescriptor";
   *keys = DDB_Create();
   if (HasLockFile(objClass)) {
      std::string lockPath = std::string(path) + OBJDESC_LOCK_SUFFIX;
      ObjLibError err = lock->Take(lockPath);
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
      // Stored as an ordinary key, so the commit writes the lock file's path into the descriptor
      // along with the rest.
      DDB_Set(*keys, OBJDESC_LOCK_KEY, "%s", lockPath.c_str());
   }
   // CREATE_NEW refuses a path that exists, so a second creator fails here and does not overwrite
   // the first one's descriptor.
   FileIOResult res = FileIO_Create(fd, path, FILEIO_ACCESS_WRITE, FILEIO_ACTION_CREATE_NEW,
                                    0600);
   if (res != FILEIO_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB : %s: Error creating file '%s': %d (%s).\n", fn, path, res,
                  FileIO_ErrorEnglish(res));
      // Deletes the lock file only if Take made it; one that was already there may belong to the
      // descriptor that is in the way.
      lock->Release(false);
      return ObjDescLibMakeFileIOError(res);
   }
   return OBJLIB_SUCCESS;
}

ObjLibError UnlinkObject(const char *id, uint32_t objClass, const char *descriptor)
{
   // The directory of the descriptor serves as the base path for the object. Classes with a lock
   // file pass flag 2, the others 0.
   std::string dir = DirOf(descriptor);
   return ObjLib_Unlink(id, HasLockFile(objClass) ? 2u : 0u, dir.c_str());
}

/* Writes the text for a new object and finishes its creation; a failure
 * deletes the object. */
ObjLibError ObjDescLibCommitDescriptor(const char *path, FileIODescriptor *fd, const char *id,
                             uint32_t objClass, const DDB *keys,
                             const ObjLibExtParams *params)
{
   // The object behind id must already exist. Each failure from here on, in composing, writing or
   // finalizing, ends in deleting it. The descriptor stays with the caller, who still holds fd and
   // has to close and unlink it.
   static const char fn[] = "ObjDescLibCommitDescriptor";
   std::string text;
   ObjLibError err = ComposeText(id, objClass, keys, &text);
   FileIOResult res = FILEIO_SUCCESS;
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB : %s: Error creating descriptor : %s (%s).\n", fn,
                  ObjLib_Err2String(err), path);
   } else if (!WriteAll(fd, text, &res)) {
      OBJDESC_LOG("OBJDESC-LIB : %s: Error writing to file '%s': %d (%s).\n", fn, path, res,
                  FileIO_ErrorEnglish(res));
      err = res != FILEIO_SUCCESS ? ObjDescLibMakeFileIOError(res)
                                  : ObjLib_MakeErrnoError(ENOSPC);
   } else {
      err = ObjLib_FinalizeCreate(id, params);
      // A backend without a finalizing step answers unsupported, which counts as done.
      if (err == OBJLIB_CLASS_UNSUPPORTED) {
         err = OBJLIB_SUCCESS;
      } else if (err != OBJLIB_SUCCESS) {
         OBJDESC_LOG("OBJDESC-LIB : %s: Error finalizing creation of '%s': %s (%lu).\n", fn,
                     id, ObjLib_Err2String(err), (unsigned long)err);
      }
   }
   if (err != OBJLIB_SUCCESS) {
      (void)UnlinkObject(id, objClass, path);
   }
   return err;
}

// The usual way in for operations on the object itself. With logShort a failed read gets a log
// line here; callers that pass false write their own or stay quiet. The plain-file refusal is
// logged in both cases, and d is already filled by then.
ObjLibError ReadFor(const char *path, Descriptor *d, bool logShort)
{
   ObjLibError err = ObjDescLibParseDescriptor(path, d);
   if (err != OBJLIB_SUCCESS) {
      if (logShort) {
         OBJDESC_LOG("OBJDESC-LIB :  Unable to read descriptor : %s (%s).\n",
                     ObjLib_Err2String(err), path);
      }
      return err;
   }
   /* A descriptor that names a plain file is broken or forged. */
   if (ObjLib_IsFilePath(d->id.c_str())) {
      OBJDESC_LOG("OBJDESC-LIB :  Invalid content in descriptor %s.\n", path);
      return OBJLIB_CLASS_INVALID;
   }
   return OBJLIB_SUCCESS;
}

// Deletes the object first and the descriptor second, so a failed object deletion leaves the id on
// record for another try. A descriptor that cannot be used is deleted alone, if force is set or
// its content is broken; the object is not touched then.
ObjLibError ObjDescLibUnlinkInt(const char *path, bool force, uint32_t flags, DDB **keysOut)
{
   Descriptor d;
   ObjLibError err = ReadFor(path, &d, false);
   LockFile lock;
   bool removeDescriptor = true;
   if (err != OBJLIB_SUCCESS) {
      if (!force && !IsBroken(err)) {
         return err;
      }
      err = OBJLIB_SUCCESS;
   } else {
      if (HasLockFile(d.objClass)) {
         /* The lock file beside the descriptor, never a path the file
          * names: deleting it goes with the object. */
         err = lock.Take(std::string(path) + OBJDESC_LOCK_SUFFIX);
         // A busy lock ends the deletion even with force, before the object is touched.
         if (err != OBJLIB_SUCCESS) {
            return err;
         }
         /* The lock file goes with the object. */
         lock.created = true;
         if (d.objClass == kClassSwap) {
            flags |= 0x202;
         }
      }
      std::string dir = DirOf(path);
      err = ObjLib_Unlink(d.id.c_str(), flags | (force ? 8u : 0u), dir.c_str());
      if (err != OBJLIB_SUCCESS) {
         // With force, or for an id the library calls invalid, the descriptor goes although the
         // object could not be deleted. The error then survives only in the log.
         if (force || IsBroken(err)) {
            OBJDESC_LOG("OBJDESC-LIB :  Failed to unlink object '%s': %s (%lx)\n", d.id.c_str(),
                        ObjLib_Err2String(err), (unsigned long)err);
            err = OBJLIB_SUCCESS;
         } else {
            // The object is still there, so its descriptor and lock file have to stay with it.
            removeDescriptor = false;
            lock.created = false;
         }
      }
   }
   if (removeDescriptor) {
      errno = 0;
      // The lock is held during this step: lock is destroyed only at return, so the lock file
      // disappears after the descriptor.
      if (File_UnlinkIfExists(path) != 0) {
         err = ErrnoError();
      } else {
         OBJDESC_LOG("OBJDESC-LIB :  Unlinked descriptor file: %s", path);
      }
   }
   // *keysOut is written on success only. It may be null, and it then belongs to the caller, so d
   // must let go of it.
   if (err == OBJLIB_SUCCESS && keysOut != nullptr) {
      *keysOut = d.keys;
      d.keys = nullptr;
   }
   return err;
}

ObjLibError UnlinkLogged(const char *path, bool force, uint32_t flags, DDB **keys)
{
   if (path == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibError err = ObjDescLibUnlinkInt(path, force, flags, keys);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Failed to unlink '%s': %s (%lx)\n", path,
                  ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

bool EndsWith(const std::string &s, const char *suffix)
{
   size_t n = strlen(suffix);
   return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

extern "C" {

uint32_t ObjDescLib_GetObjClassByExtension(const char *name)
{
   // Only the name is looked at, and case matters. NULL and unknown endings give class 5.
   if (name == nullptr) {
      return kClassGeneric;
   }
   std::string s = name;
   if (EndsWith(s, ".vswp")) {
      return kClassSwap;
   }
   if (EndsWith(s, ".tqem")) {
      return kClassTqem;
   }
   if (EndsWith(s, ".tqfd")) {
      return kClassSidecar;
   }
   if (EndsWith(s, ".psf")) {
      return kClassReplication;
   }
   // Numbered swap files count too: vm.vswp.12 has the tail 12 and gives class 4, while vm.vswp.
   // with an empty tail and vm.vswp.1a stay generic.
   size_t at = s.rfind(".vswp.");
   if (at != std::string::npos) {
      std::string tail = s.substr(at + 6);
      if (!tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos) {
         return kClassSwap;
      }
   }
   return kClassGeneric;
}

// Judges by the file name and the backing type of its directory, without reading the file's
// content. A .vswp file counts on XVOL and KOVAS; a .tqfd file counts on XVOL alone, and there
// only with subtype 1. A failed type lookup answers false.
bool ObjDescLib_IsDescriptor(const char *path)
{
   if (path == nullptr) {
      return false;
   }
   uint32_t c = ObjDescLib_GetObjClassByExtension(path);
   std::string dir = DirOf(path);
   uint32_t t = 0;
   ObjLibError err = ObjLib_GetBackingObjType(dir.empty() ? "." : dir.c_str(), &t);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Failed to determine object type, '%s': %s (%lx)\n", path,
                  ObjLib_Err2String(err), (unsigned long)err);
      return false;
   }
   if (c == kClassSidecar && t == kTypeXVol) {
      uint32_t sub = 0;
      return ObjLib_GetObjSubType(path, nullptr, &sub) == OBJLIB_SUCCESS && sub == 1;
   }
   return (c == kClassSwap || c == kClassTqem || c == kClassReplication) &&
          (t == kTypeXVol || t == kTypeKovas);
}

// Works on text in memory, so unlike the reads by path it neither upgrades a legacy id nor derives
// a class: *className is NULL if the text has no class line. Outputs are written on success only
// and belong to the caller.
ObjLibError ObjDescLibParseText(const char *text, size_t length, char **objectId,
                                char **className, DDB **keys)
{
   if (text == nullptr || objectId == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   Parsed parsed;
   ObjLibError err = ParseInto(text, length, &parsed);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   *objectId = Util_SafeStrdup(parsed.id.c_str());
   if (className != nullptr) {
      *className = parsed.haveClass ? Util_SafeStrdup(parsed.className.c_str()) : nullptr;
   }
   if (keys != nullptr) {
      *keys = parsed.keys;
      parsed.keys = nullptr;
   }
   return OBJLIB_SUCCESS;
}

ObjLibError ObjDescLibComposeDescriptor(const char *objectId, uint32_t objClass,
                                        const DDB *keys, char **text)
{
   if (objectId == nullptr || text == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   std::string out;
   ObjLibError err = ComposeText(objectId, objClass, keys, &out);
   // *text stays as it was on failure, so a half-composed descriptor never reaches the caller.
   if (err == OBJLIB_SUCCESS) {
      *text = Util_SafeStrdup(out.c_str());
   }
   return err;
}

ObjLibError ObjDescLib_CreateEx(const char *path, const char *policy, uint32_t objClass,
                                uint32_t allocType, uint64_t size, KeySafeUserRing *keyRing)
{
   if (path == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // lock has to be declared before cleanup. Locals are destroyed in reverse order, so cleanup can
   // call Keep before the destructor of lock would delete the file.
   LockFile lock;
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   DDB *keys = nullptr;
   ObjLibExtParams *params = nullptr;
   char *createdId = nullptr;
   bool committed = false;
   norvane::ScopeExit cleanup([&] {
      // A handle that is still valid here means the creation did not get to its close, so the
      // unfinished descriptor is removed with it.
      if (FileIO_IsValid(&fd)) {
         FileIO_CloseAndUnlink(&fd);
      }
      if (committed) {
         lock.Keep();
      }
      ObjLib_FreeExtParams(&params);
      DDB_Destroy(keys);
      free(createdId);
   });
   ObjLibError err = ObjDescLibCreateDescriptor(path, objClass, &lock, &fd, &keys);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   uint32_t type = 0;
   err = ObjLib_GetBackingObjType(path, &type);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Failed to determine object type for %s (%s).\n", path,
                  ObjLib_Err2String(err));
      return err;
   }
   // The descriptor is already on disk at this point; the return lets cleanup and lock take it and
   // the lock file away again.
   if (type == OBJLIB_TYPE_FILE) {
      OBJDESC_LOG("OBJDESC-LIB :  File backend is not supported, '%s'.\n", path);
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   err = ObjLib_CreateExtParams(path, type, objClass, allocType, policy, keys, &params);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Failed to initialize object creation params: %s (%s).\n",
                  ObjLib_Err2String(err), path);
      return err;
   }
   params->keyRing = keyRing;
   ObjLibCreateParams cp = {};
   // cp.path carries the requested path in and the new object's id out, so it starts as a heap
   // string that can be freed or replaced.
   createdId = Util_SafeStrdup(path);
   cp.path = createdId;
   cp.size = size;
   cp.openAction = FILEIO_ACTION_CREATE_NEW;
   cp.access = FILEIO_ACCESS_WRITE;
   cp.permissions = 0600;
   cp.extParams = params;
   err = ObjLib_Create(&cp);
   // Read back before err is examined. After a failure too, cleanup must free the pointer that cp
   // holds now and not the one passed in.
   createdId = cp.path;
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Cannot create the requested object : %s (%lu)\n",
                  ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   err = ObjDescLibCommitDescriptor(path, &fd, createdId, objClass, keys, params);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   // Closed here and not in cleanup, because a close can still report a failure, and the new
   // object and descriptor must then be removed.
   FileIOResult res = FileIO_Close(&fd);
   if (res != FILEIO_SUCCESS) {
      err = ObjDescLibMakeFileIOError(res);
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to close '%s': %s (%d).\n", "ObjDescLib_CreateEx",
                  path, FileIO_ErrorEnglish(res), res);
      (void)UnlinkObject(createdId, objClass, path);
      (void)File_UnlinkIfExists(path);
      return err;
   }
   // Set as the very last step; each earlier return leaves it false, and a lock file made by this
   // call is deleted.
   committed = true;
   return OBJLIB_SUCCESS;
}

ObjLibError ObjDescLib_Create(const char *path, const char *policy, uint32_t objClass,
                              uint32_t allocType, uint64_t size)
{
   return ObjDescLib_CreateEx(path, policy, objClass, allocType, size, nullptr);
}

ObjLibError ObjDescLib_ReadDescriptor(const char *path, char **objectId)
{
   if (path == nullptr || objectId == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // For a legacy URI the id handed out is the upgraded one, and this read may rewrite the
   // descriptor.
   Descriptor d;
   ObjLibError err = ObjDescLibParseDescriptor(path, &d);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to the read the descriptor file '%s' (%s)", path,
                  ObjLib_Err2String(err));
      return err;
   }
   *objectId = Util_SafeStrdup(d.id.c_str());
   return OBJLIB_SUCCESS;
}

ObjLibError ObjDescLib_OpenEx(const char *path, uint32_t openFlags, KeySafeUserRing *keyRing,
                              ObjLibHandle *handle)
{
   if (path == nullptr || handle == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   Descriptor d;
   ObjLibError err = ReadFor(path, &d, false);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to read descriptor '%s' : %s.\n", path,
                  ObjLib_Err2String(err));
      return err;
   }
   // p only points into dir and d, so both must stay alive until ObjLib_Open returns.
   std::string dir = DirOf(path);
   ObjLibObjParams p = {};
   p.path = d.id.c_str();
   p.openFlags = openFlags;
   p.basePath = dir.c_str();
   // Taken from the descriptor's class line if it has one, and from the file name otherwise.
   p.objClass = d.objClass;
   p.keyRing = keyRing;
   err = ObjLib_Open(&p, handle);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to open object '%s' : %s.\n", d.id.c_str(),
                  ObjLib_Err2String(err));
   }
   return err;
}

ObjLibError ObjDescLib_Open(const char *path, uint32_t openFlags, ObjLibHandle *handle)
{
   return ObjDescLib_OpenEx(path, openFlags, nullptr, handle);
}

ObjLibError ObjDescLib_UnlinkWithFlags(const char *path, bool force, uint32_t flags,
                                       DDB **keys)
{
   return UnlinkLogged(path, force, flags, keys);
}

ObjLibError ObjDescLib_UnlinkObject(const char *path, bool force, DDB **keys)
{
   return UnlinkLogged(path, force, 0, keys);
}

ObjLibError ObjDescLib_Unlink(const char *path, bool force)
{
   ObjLibError err = UnlinkLogged(path, force, 0, nullptr);
   // ENOENT is turned into success, so a caller need not check first that a descriptor exists. The
   // WithFlags and UnlinkObject variants pass that error on.
   if (err == kNotFound) {
      return OBJLIB_SUCCESS;
   }
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Failed to unlink '%s': %s (%lx)\n",
                  path != nullptr ? path : "(null)", ObjLib_Err2String(err),
                  (unsigned long)err);
   }
   return err;
}

ObjLibError ObjDescLib_SetObjectURI(const char *path, const char *objectId, bool changeObject)
{
   static const char fn[] = "ObjDescLib_SetObjectURI";
   if (path == nullptr || objectId == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   Descriptor d;
   ObjLibError err = ObjDescLibParseDescriptor(path, &d);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to the read the descriptor file '%s': %s (%lu)\n.",
                  path, ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   // The descriptor changes first and the object second. d keeps the old id throughout, both to
   // name the object in the second step and to restore the descriptor if that step fails.
   err = ObjDescLibUpdateDescriptor(path, objectId, d.objClass, d.keys);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to update descriptor '%s': %s (%lu).\n", fn, path,
                  ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   if (!changeObject) {
      return OBJLIB_SUCCESS;
   }
   // A bare file name has no directory part, and the object library is given one as base path, so
   // it is taken from the full path.
   char *full = File_FullPath(path);
   std::string dir = full != nullptr ? DirOf(full) : "";
   if (full == nullptr) {
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to determine full path for '%s'.\n", fn, path);
      err = OBJLIB_CLASS_INVALID;
   } else if (dir.empty()) {
      OBJDESC_LOG("OBJDESC-LIB :  %s: Could not get the base path for '%s'.\n", fn, path);
      err = OBJLIB_CLASS_INVALID;
   } else {
      ObjSetIdentityParams ident = {d.id.c_str(), objectId, dir.c_str()};
      err = ObjLib_SetObjectId(&ident);
      // A backend that cannot change ids is no failure; the descriptor keeps the new id.
      if (err == OBJLIB_CLASS_UNSUPPORTED) {
         err = OBJLIB_SUCCESS;
      } else if (err != OBJLIB_SUCCESS) {
         OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to set ID for backing object '%s': %s "
                     "(%lu).\n",
                     fn, d.id.c_str(), ObjLib_Err2String(err), (unsigned long)err);
      }
   }
   free(full);
   if (err != OBJLIB_SUCCESS) {
      // Also reached when the path lookup failed, since the descriptor was changed before it. The
      // caller gets the first error; a failed restore is only logged.
      ObjLibError back = ObjDescLibUpdateDescriptor(path, d.id.c_str(), d.objClass, d.keys);
      if (back != OBJLIB_SUCCESS) {
         OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to revert descriptor object ID change after "
                     "failure: %s (%lu).\n",
                     fn, ObjLib_Err2String(back), (unsigned long)back);
      }
   }
   return err;
}

ObjLibError ObjDescLib_GetLocalIdentity(const char *path, uint32_t objClass, char **name,
                                        DDB **keys)
{
   if (path == nullptr || name == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   Descriptor d;
   ObjLibError err = ReadFor(path, &d, true);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   // The class is the caller's and not the one in the descriptor, and it also decides below
   // whether a lock file is needed.
   err = ObjLib_CreateIODevice(d.id.c_str(), objClass, name);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to retrieve local identity: %s (%s).\n",
                  ObjLib_Err2String(err), path);
      return err;
   }
   // Without keys the call ends with the name alone, and no lock file is made.
   if (keys == nullptr) {
      return OBJLIB_SUCCESS;
   }
   if (HasLockFile(objClass)) {
      std::string lockPath = std::string(path) + OBJDESC_LOCK_SUFFIX;
      FileIODescriptor c;
      FileIO_Invalidate(&c);
      FileIOResult res = FileIO_Create(&c, lockPath.c_str(), FILEIO_ACCESS_WRITE,
                                       FILEIO_ACTION_CREATE_NEW, 0600);
      // Here the lock file only has to exist: it is made if missing and left unlocked. A LockFile
      // object would delete a file it had just made when the function returned.
      if (res == FILEIO_SUCCESS) {
         FileIO_Close(&c);
      } else if (res != FILEIO_EXISTS) {
         // The name was already handed out, so it is taken back; a failed call leaves the caller
         // nothing to free.
         free(*name);
         *name = nullptr;
         return ObjDescLibMakeFileIOError(res);
      }
      if (d.keys == nullptr) {
         d.keys = DDB_Create();
      }
      char *have = DDB_Get(d.keys, OBJDESC_LOCK_KEY);
      // A path already recorded in the descriptor wins over the derived one. The added entry lives
      // in the returned keys only; the file is not rewritten.
      if (have == nullptr) {
         DDB_Set(d.keys, OBJDESC_LOCK_KEY, "%s", lockPath.c_str());
      }
      free(have);
   }
   *keys = d.keys;
   d.keys = nullptr;
   return OBJLIB_SUCCESS;
}

ObjLibError ObjDescLib_CleanupLocalIdentity(const char *path)
{
   Descriptor d;
   // A null path becomes an error without a read. The test below then skips both the library call
   // and the log line, so path is never printed as null. SetPolicy and GetPolicy use the same
   // form.
   ObjLibError err = path != nullptr ? ReadFor(path, &d, true) : OBJLIB_CLASS_INVALID;
   if (err == OBJLIB_SUCCESS && (err = ObjLib_CleanupLocalIdentity(d.id.c_str())) != 0) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to cleanup local identity: %s (%s).\n",
                  ObjLib_Err2String(err), path);
   }
   return err;
}

ObjLibError ObjDescLib_GetUniqueId(const char *path, char **id)
{
   if (path == nullptr || id == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   Descriptor d;
   ObjLibError err = ObjDescLibParseDescriptor(path, &d);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to the read the descriptor file '%s' (%s)", path,
                  ObjLib_Err2String(err));
      return err;
   }
   // The object is looked up by the id in the descriptor, so path itself serves only to find that
   // id and to log a failed read.
   err = ObjLib_GetObjectIdByPath(d.id.c_str(), id);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to get the unique ID for object '%s' (%s)",
                  d.id.c_str(), ObjLib_Err2String(err));
   }
   return err;
}

ObjLibError ObjDescLib_SetPolicy(const char *path, const char *policy)
{
   Descriptor d;
   ObjLibError err = path != nullptr ? ReadFor(path, &d, true) : OBJLIB_CLASS_INVALID;
   if (err == OBJLIB_SUCCESS &&
       (err = ObjLib_SetPolicy(d.id.c_str(), policy, nullptr, nullptr, nullptr)) != 0) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to set policy: %s (%s).\n", ObjLib_Err2String(err),
                  path);
   }
   return err;
}

ObjLibError ObjDescLib_GetPolicy(const char *path, char **policy)
{
   Descriptor d;
   ObjLibError err = path != nullptr ? ReadFor(path, &d, true) : OBJLIB_CLASS_INVALID;
   if (err == OBJLIB_SUCCESS && (err = ObjLib_GetPolicy(d.id.c_str(), policy)) != 0) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to get policy: %s (%s).\n", ObjLib_Err2String(err),
                  path);
   }
   return err;
}

ObjLibError ObjDescLib_Truncate(const char *path, uint64_t size)
{
   Descriptor d;
   ObjLibError err = path != nullptr ? ReadFor(path, &d, true) : OBJLIB_CLASS_INVALID;
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   // The class passed on comes from the file name, even when the descriptor has a class line of
   // its own.
   err = ObjLib_TruncateByObjID(d.id.c_str(), size, ObjDescLib_GetObjClassByExtension(path),
                                nullptr);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to truncate object : %s (%s).\n",
                  ObjLib_Err2String(err), path);
   }
   return err;
}

ObjLibError ObjDescLib_GetAllocSize(const char *path, uint64_t *size, uint64_t *allocated)
{
   Descriptor d;
   ObjLibError err = path != nullptr ? ReadFor(path, &d, true) : OBJLIB_CLASS_INVALID;
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   uint32_t type = 0;
   ObjLibError terr = ObjLib_GetBackingObjType(path, &type);
   // Not fatal: the size can still be asked for, and the flags below then stay 0.
   if (terr != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Failed to determine object type for %s (%s).\n", path,
                  ObjLib_Err2String(terr));
   }
   // Flag 8 needs all three: a known type, XVOL, and class 4 according to the descriptor. A swap
   // object on KOVAS gets 0.
   uint32_t flags =
      terr == OBJLIB_SUCCESS && type == kTypeXVol && d.objClass == kClassSwap ? 8u : 0u;
   ObjLibSizeInfo info = {};
   err = ObjLib_GetAllocSizeByPath(d.id.c_str(), flags, &info);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  Unable to get object size for %s: %s.\n", path,
                  ObjLib_Err2String(err));
      return err;
   }
   // Both outputs are optional; ObjDescLib_GetSize passes null for the allocated size.
   if (size != nullptr) {
      *size = info.logicalBytes;
   }
   if (allocated != nullptr) {
      *allocated = info.allocatedBytes;
   }
   return OBJLIB_SUCCESS;
}

ObjLibError ObjDescLib_GetSize(const char *path, uint64_t *size)
{
   return ObjDescLib_GetAllocSize(path, size, nullptr);
}

ObjLibError ObjDescLib_CheckObject(const char *path)
{
   Descriptor d;
   ObjLibError err = path != nullptr ? ReadFor(path, &d, false) : OBJLIB_CLASS_INVALID;
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   // The sizes are thrown away; only the error matters, as it tells whether the library can find
   // the object. No failure of this query is logged here.
   ObjLibSizeInfo info = {};
   return ObjLib_GetAllocSizeByPath(d.id.c_str(), 0, &info);
}

ObjLibError ObjDescLib_TramoveHintBegin(const char *path, const char *destHostId)
{
   Descriptor d;
   ObjLibError err = path != nullptr ? ReadFor(path, &d, true) : OBJLIB_CLASS_INVALID;
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   const char *ids[] = {d.id.c_str()};
   ObjLibAllocBatchResults *results = nullptr;
   err = ObjLib_TramoveHintBegin(ids, 1, destHostId, 0, &results);
   // Success of the batch call does not mean success for the one id in it, so the result of that
   // id takes over when there is one.
   if (err == OBJLIB_SUCCESS && results != nullptr && results->count > 0) {
      err = results->results[0];
   }
   ObjLib_FreeBatchResults(&results);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  ObjLib_TramoveHintBegin failed for %s, destHostId %s : %s.\n",
                  d.id.c_str(), destHostId != nullptr ? destHostId : "NULL",
                  ObjLib_Err2String(err));
   }
   return err;
}

ObjLibError ObjDescLib_TramoveHintCancel(const char *path)
{
   Descriptor d;
   ObjLibError err = path != nullptr ? ReadFor(path, &d, true) : OBJLIB_CLASS_INVALID;
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   const char *ids[] = {d.id.c_str()};
   ObjLibAllocBatchResults *results = nullptr;
   err = ObjLib_TramoveHintCancel(ids, 1, &results);
   // Only one id was passed, so entry 0 is its result. A null or empty list leaves the success of
   // the call standing.
   if (err == OBJLIB_SUCCESS && results != nullptr && results->count > 0) {
      err = results->results[0];
   }
   ObjLib_FreeBatchResults(&results);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  ObjLib_TramoveHintCancel failed for %s: %s.\n", d.id.c_str(),
                  ObjLib_Err2String(err));
   }
   return err;
}

ObjLibError ObjDescLib_TramoveHintComplete(const char *path)
{
   Descriptor d;
   ObjLibError err = path != nullptr ? ReadFor(path, &d, true) : OBJLIB_CLASS_INVALID;
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   const char *ids[] = {d.id.c_str()};
   ObjLibAllocBatchResults *results = nullptr;
   err = ObjLib_TramoveHintComplete(ids, 1, &results);
   if (err == OBJLIB_SUCCESS && results != nullptr && results->count > 0) {
      err = results->results[0];
   }
   // Freed before err is tested, so both outcomes release the batch. err is a copy and outlives
   // it.
   ObjLib_FreeBatchResults(&results);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  ObjLib_TramoveHintComplete failed for %s: %s.\n",
                  d.id.c_str(), ObjLib_Err2String(err));
   }
   return err;
}

ObjLibError ObjDescLib_Clone(const char *source, const char *destination, const char *policy,
                             uint32_t cloneFlags, const uint64_t *args)
{
   static const char fn[] = "ObjDescLib_Clone";
   if (source == nullptr || destination == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   Descriptor d;
   ObjLibError err = ReadFor(source, &d, true);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   // The copy gets its class from its own name: a .vswp source cloned to a .tqem name becomes
   // class 6 and has no lock file.
   uint32_t c = ObjDescLib_GetObjClassByExtension(destination);
   LockFile lock;
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   DDB *keys = nullptr;
   ObjLibExtParams *srcParams = nullptr;
   ObjLibExtParams *cloneParams = nullptr;
   DDB *cloneKeys = nullptr;
   ObjLibHandle h = 0;
   ObjDescCloneRequest request = {};
   bool committed = false;
   // Covers each return from here on and runs before the destructor of lock, which is declared
   // above it. The source object is closed before the parameters and the new id are freed.
   norvane::ScopeExit cleanup([&] {
      if (h != 0) {
         ObjLibError cerr = ObjLib_Close(&h);
         if (cerr != OBJLIB_SUCCESS) {
            committed = false;
            (void)File_UnlinkIfExists(destination);
         }
      }
      if (FileIO_IsValid(&fd)) {
         FileIO_CloseAndUnlink(&fd);
      }
      if (committed) {
         lock.Keep();
      }
      ObjLib_FreeExtParams(&srcParams);
      ObjLib_FreeExtParams(&cloneParams);
      DDB_Destroy(keys);
      DDB_Destroy(cloneKeys);
      free(request.newId);
   });
   err = ObjDescLibCreateDescriptor(destination, c, &lock, &fd, &keys);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to create descriptor '%s': %s (%lu)\n", fn,
                  destination, ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   std::string srcDir = DirOf(source);
   // The source must have a directory part, while a destination without one falls back to "."
   // below. The descriptor made above is removed by cleanup.
   if (srcDir.empty()) {
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to determine basepath.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   err = ObjLib_GetExtParams(d.id.c_str(), nullptr, &srcParams);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to acquire parameters of source object '%s': %s "
                  "(%lu)\n",
                  fn, d.id.c_str(), ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   cloneKeys = DDB_Create();
   uint32_t dstType = 0;
   std::string dstDir = DirOf(destination);
   err = ObjLib_GetBackingObjType(dstDir.empty() ? "." : dstDir.c_str(), &dstType);
   if (err == OBJLIB_SUCCESS) {
      err = ObjLib_CloneExtParams(srcParams, source, destination, dstType, c, policy,
                                  cloneKeys, 0, &cloneParams);
   }
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to clone ext params for source object '%s': %s "
                  "(%lu)\n",
                  fn, d.id.c_str(), ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   ObjLibObjParams op = {};
   // The source is opened by the id in its descriptor, with the source's directory as base path.
   // srcDir and d must therefore outlive the call.
   op.path = d.id.c_str();
   op.openFlags = OBJ_OPEN_NO_DATA_HANDLE;
   op.basePath = srcDir.c_str();
   op.objClass = ObjDescLib_GetObjClassByExtension(source);
   err = ObjLib_Open(&op, &h);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to open object '%s': %s (%lu)\n", fn,
                  d.id.c_str(), ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   uint32_t handleType = 0;
   (void)ObjLib_GetObjTypeFromHandle(h, &handleType);
   request.objType = handleType;
   request.flags = cloneFlags;
   // A null args leaves the five slots zero; otherwise it must point to at least five values.
   for (int i = 0; args != nullptr && i < 5; i++) {
      request.args[i] = args[i];
   }
   request.params = cloneParams;
   err = ObjLib_Clone(h, &request);
   // Success without an id would leave nothing to write into the descriptor, so it is treated as a
   // failure.
   if (err == OBJLIB_SUCCESS && request.newId == nullptr) {
      err = OBJLIB_CLASS_INVALID;
   }
   if (err != OBJLIB_SUCCESS) {
      // Unsupported is returned without a log line, so a caller can test for it and copy in
      // another way.
      if (err != OBJLIB_CLASS_UNSUPPORTED) {
         OBJDESC_LOG("OBJDESC-LIB :  %s: Object clone of '%s' failed: %s (%lu)\n", fn,
                     d.id.c_str(), ObjLib_Err2String(err), (unsigned long)err);
      }
      return err;
   }
   // The new object exists from here on. If the commit fails it deletes the object itself, and
   // cleanup removes the descriptor and a lock file made by this call.
   err = ObjDescLibCommitDescriptor(destination, &fd, request.newId, c, keys, cloneParams);
   if (err != OBJLIB_SUCCESS) {
      OBJDESC_LOG("OBJDESC-LIB :  %s: Failed to commit descriptor '%s': %s (%lu)\n", fn,
                  destination, ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   // Closed explicitly so that a failure is seen while object and descriptor can still be removed.
   FileIOResult res = FileIO_Close(&fd);
   if (res != FILEIO_SUCCESS) {
      (void)UnlinkObject(request.newId, c, destination);
      (void)File_UnlinkIfExists(destination);
      return ObjDescLibMakeFileIOError(res);
   }
   committed = true;
   return OBJLIB_SUCCESS;
}

}  // extern "C"
