/*
 * The POSIX path, environment, exec and printing wrappers: UTF-8 in, the
 * current encoding to the system, UTF-8 back out, the system's result and
 * errno handed back unchanged (see misc/posix.h for the common contract).
 *
 * Invariant of the environment cache: entries are never removed, and a value
 * handed out stays allocated while it is the current or the previous value of
 * its variable.
 */
#include "system/posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "core/hashTable.h"
#include "system/posixInt.h"
#include "string/str.h"
#include "unicode/unicodeBase.h"

PosixArg::PosixArg(const char *utf8)
{
   if (utf8 != nullptr) {
      bytes_ = (char *)Unicode_GetAllocBytes(utf8, STRING_ENCODING_DEFAULT);
      ok_ = bytes_ != nullptr;
   }
}

PosixArgList::PosixArgList(char *const *utf8)
{
   if (utf8 != nullptr) {
      list_ = Unicode_GetAllocList(utf8, -1, STRING_ENCODING_DEFAULT);
      ok_ = list_ != nullptr;
   }
}

PosixArgList::~PosixArgList()
{
   int saved = errno;
   if (list_ != nullptr) {
      for (char **p = list_; *p != nullptr; p++) {
         free(*p);
      }
      free(list_);
   }
   errno = saved;
}

char *
PosixToUtf8(const char *bytes)
{
   return Unicode_Alloc(bytes, STRING_ENCODING_DEFAULT);
}

namespace {

/* The common shape: convert, fail with ERANGE, else call with errno as the
 * caller left it. */
#define POSIX_CONVERT_OR_FAIL(arg, failValue) \
   do {                                        \
      if (!(arg).ok()) {                       \
         errno = ERANGE;                       \
         return failValue;                     \
      }                                        \
   } while (0)

struct EnvEntry {
   std::atomic<char *> value;
   std::atomic<char *> previous;
};

HashTable *envCache = nullptr;

} // namespace

extern "C" int
Posix_Open(const char *pathName, int flags, ...)
{
   mode_t mode = 0;
   if (flags & O_CREAT) {
      va_list args;
      va_start(args, flags);
      mode = (mode_t)va_arg(args, int);
      va_end(args);
   }
   int saved = errno;
   PosixArg path(pathName);
   POSIX_CONVERT_OR_FAIL(path, -1);
   errno = saved;
   return (flags & O_CREAT) ? open(path.get(), flags, mode) : open(path.get(), flags);
}

extern "C" int
Posix_Creat(const char *pathName, mode_t mode)
{
   return Posix_Open(pathName, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

/* Wrappers of one path argument and a plain result. */
#define POSIX_PATH_WRAPPER(ret, name, failValue, params, call)     \
   extern "C" ret name params                                      \
   {                                                               \
      int saved = errno;                                           \
      PosixArg path(pathName);                                     \
      POSIX_CONVERT_OR_FAIL(path, failValue);                      \
      errno = saved;                                               \
      return call;                                                 \
   }

POSIX_PATH_WRAPPER(FILE *, Posix_Fopen, nullptr, (const char *pathName, const char *mode),
                   fopen(path.get(), mode))
POSIX_PATH_WRAPPER(FILE *, Posix_Freopen, nullptr,
                   (const char *pathName, const char *mode, FILE *stream),
                   freopen(path.get(), mode, stream))
POSIX_PATH_WRAPPER(int, Posix_Stat, -1, (const char *pathName, struct stat *statBuf),
                   stat(path.get(), statBuf))
POSIX_PATH_WRAPPER(int, Posix_Lstat, -1, (const char *pathName, struct stat *statBuf),
                   lstat(path.get(), statBuf))
POSIX_PATH_WRAPPER(int, Posix_Statfs, -1, (const char *pathName, struct statfs *statfsBuf),
                   statfs(path.get(), statfsBuf))
POSIX_PATH_WRAPPER(int, Posix_Access, -1, (const char *pathName, int mode),
                   access(path.get(), mode))
POSIX_PATH_WRAPPER(int, Posix_EuidAccess, -1, (const char *pathName, int mode),
                   euidaccess(path.get(), mode))
POSIX_PATH_WRAPPER(int, Posix_Chmod, -1, (const char *pathName, mode_t mode),
                   chmod(path.get(), mode))
POSIX_PATH_WRAPPER(int, Posix_Chown, -1, (const char *pathName, uid_t owner, gid_t group),
                   chown(path.get(), owner, group))
POSIX_PATH_WRAPPER(int, Posix_Lchown, -1, (const char *pathName, uid_t owner, gid_t group),
                   lchown(path.get(), owner, group))
POSIX_PATH_WRAPPER(int, Posix_Utime, -1, (const char *pathName, const struct utimbuf *times),
                   utime(path.get(), times))
POSIX_PATH_WRAPPER(int, Posix_Utimes, -1,
                   (const char *pathName, const struct timeval times[2]),
                   utimes(path.get(), times))
POSIX_PATH_WRAPPER(int, Posix_Truncate, -1, (const char *pathName, off_t length),
                   truncate(path.get(), length))
POSIX_PATH_WRAPPER(long, Posix_Pathconf, -1, (const char *pathName, int name),
                   pathconf(path.get(), name))
POSIX_PATH_WRAPPER(int, Posix_Mknod, -1, (const char *pathName, mode_t mode, dev_t device),
                   mknod(path.get(), mode, device))
POSIX_PATH_WRAPPER(int, Posix_Mkfifo, -1, (const char *pathName, mode_t mode),
                   mkfifo(path.get(), mode))
POSIX_PATH_WRAPPER(int, Posix_Mkdir, -1, (const char *pathName, mode_t mode),
                   mkdir(path.get(), mode))
POSIX_PATH_WRAPPER(int, Posix_Rmdir, -1, (const char *pathName), rmdir(path.get()))
POSIX_PATH_WRAPPER(int, Posix_Chdir, -1, (const char *pathName), chdir(path.get()))
POSIX_PATH_WRAPPER(int, Posix_Unlink, -1, (const char *pathName), unlink(path.get()))
POSIX_PATH_WRAPPER(DIR *, Posix_OpenDir, nullptr, (const char *pathName),
                   opendir(path.get()))
POSIX_PATH_WRAPPER(int, Posix_Umount, -1, (const char *pathName), umount(path.get()))
POSIX_PATH_WRAPPER(FILE *, Posix_Setmntent, nullptr, (const char *pathName, const char *mode),
                   setmntent(path.get(), mode))

extern "C" FILE *
Posix_Popen(const char *command, const char *mode)
{
   int saved = errno;
   PosixArg cmd(command);
   POSIX_CONVERT_OR_FAIL(cmd, nullptr);
   errno = saved;
   return popen(cmd.get(), mode);
}

extern "C" int
Posix_System(const char *command)
{
   int saved = errno;
   PosixArg cmd(command);
   POSIX_CONVERT_OR_FAIL(cmd, -1);
   errno = saved;
   return system(cmd.get());
}

/* Wrappers of two path arguments. */
#define POSIX_TWO_PATH_WRAPPER(name, first, second, call)          \
   extern "C" int name(const char *first, const char *second)      \
   {                                                               \
      int saved = errno;                                           \
      PosixArg a(first);                                           \
      POSIX_CONVERT_OR_FAIL(a, -1);                                \
      PosixArg b(second);                                          \
      POSIX_CONVERT_OR_FAIL(b, -1);                                \
      errno = saved;                                               \
      return call(a.get(), b.get());                               \
   }

POSIX_TWO_PATH_WRAPPER(Posix_Rename, fromPathName, toPathName, rename)
POSIX_TWO_PATH_WRAPPER(Posix_Link, oldPath, newPath, link)
POSIX_TWO_PATH_WRAPPER(Posix_Symlink, target, linkPath, symlink)

extern "C" int
Posix_Mount(const char *source, const char *target, const char *fileSystemType,
            unsigned long mountFlags, const void *data)
{
   int saved = errno;
   PosixArg src(source);
   POSIX_CONVERT_OR_FAIL(src, -1);
   PosixArg tgt(target);
   POSIX_CONVERT_OR_FAIL(tgt, -1);
   errno = saved;
   return mount(src.get(), tgt.get(), fileSystemType, mountFlags, data);
}

extern "C" int
Posix_Setenv(const char *name, const char *value, int overwrite)
{
   int saved = errno;
   PosixArg n(name);
   POSIX_CONVERT_OR_FAIL(n, -1);
   PosixArg v(value);
   POSIX_CONVERT_OR_FAIL(v, -1);
   errno = saved;
   return setenv(n.get(), v.get(), overwrite);
}

extern "C" int
Posix_Unsetenv(const char *name)
{
   int saved = errno;
   PosixArg n(name);
   POSIX_CONVERT_OR_FAIL(n, -1);
   errno = saved;
   return unsetenv(n.get());
}

extern "C" void
Posix_Perror(const char *message)
{
   int saved = errno;
   PosixArg m(message);
   if (!m.ok()) {
      errno = ERANGE;
      return;
   }
   errno = saved;
   perror(m.get());
}

extern "C" char *
Posix_RealPath(const char *pathName)
{
   int saved = errno;
   PosixArg path(pathName);
   POSIX_CONVERT_OR_FAIL(path, nullptr);
   errno = saved;
   char resolved[PATH_MAX];
   if (realpath(path.get(), resolved) == nullptr) {
      return nullptr;
   }
   return PosixToUtf8(resolved);
}

extern "C" char *
Posix_ReadLink(const char *pathName)
{
   int saved = errno;
   PosixArg path(pathName);
   POSIX_CONVERT_OR_FAIL(path, nullptr);
   errno = saved;
   for (size_t size = 2048;; size += 1024) {
      std::vector<char> buffer(size);
      ssize_t len = readlink(path.get(), buffer.data(), size);
      if (len < 0) {
         return nullptr;
      }
      if ((size_t)len < size) {
         buffer[(size_t)len] = '\0';
         return PosixToUtf8(buffer.data());
      }
   }
}

extern "C" char *
Posix_Mktemp(const char *pathTemplate)
{
   int saved = errno;
   PosixArg path(pathTemplate);
   POSIX_CONVERT_OR_FAIL(path, nullptr);
   errno = saved;
   if (path.get() == nullptr) {
      errno = EINVAL;
      return nullptr;
   }
   int fd = mkstemp(path.get());
   if (fd < 0) {
      return nullptr;
   }
   close(fd);
   unlink(path.get());
   return PosixToUtf8(path.get());
}

extern "C" const char *
Posix_Getenv(const char *name)
{
   PosixArg n(name);
   if (!n.ok() || n.get() == nullptr) {
      return nullptr;
   }
   const char *raw = getenv(n.get());
   if (raw == nullptr) {
      return nullptr;
   }
   char *value = PosixToUtf8(raw);
   if (value == nullptr) {
      return nullptr;
   }
   HashTable *cache = HashTable_AllocOnce(&envCache, 128,
                                          HASHTABLE_KEY_STRING | HASHTABLE_ATOMIC |
                                          HASHTABLE_COPY_KEY, PosixEnvFree);
   for (;;) {
      void *found = nullptr;
      if (!HashTable_Lookup(cache, name, &found)) {
         EnvEntry *entry = new EnvEntry;
         entry->value.store(value);
         entry->previous.store(nullptr);
         if (HashTable_Insert(cache, name, entry)) {
            return value;
         }
         delete entry;   /* another thread inserted the name first */
         continue;
      }
      EnvEntry *entry = (EnvEntry *)found;
      char *current = entry->value.load();
      if (current != nullptr && strcmp(current, value) == 0) {
         free(value);
         return current;
      }
      if (!entry->value.compare_exchange_strong(current, value)) {
         continue;
      }
      free(entry->previous.exchange(current));
      return value;
   }
}

extern "C" int
Posix_Putenv(char *nameValue)
{
   return putenv(nameValue);
}

extern "C" int
Posix_Execv(const char *pathName, char *const argVal[])
{
   int saved = errno;
   PosixArg path(pathName);
   POSIX_CONVERT_OR_FAIL(path, -1);
   PosixArgList args(argVal);
   POSIX_CONVERT_OR_FAIL(args, -1);
   errno = saved;
   return execv(path.get(), args.get());
}

extern "C" int
Posix_Execvp(const char *fileName, char *const argVal[])
{
   int saved = errno;
   PosixArg file(fileName);
   POSIX_CONVERT_OR_FAIL(file, -1);
   PosixArgList args(argVal);
   POSIX_CONVERT_OR_FAIL(args, -1);
   errno = saved;
   return execvp(file.get(), args.get());
}

extern "C" int
Posix_Execve(const char *pathName, char *const argVal[], char *const envPtr[])
{
   int saved = errno;
   PosixArg path(pathName);
   POSIX_CONVERT_OR_FAIL(path, -1);
   PosixArgList args(argVal);
   POSIX_CONVERT_OR_FAIL(args, -1);
   PosixArgList env(envPtr);
   POSIX_CONVERT_OR_FAIL(env, -1);
   errno = saved;
   return execve(path.get(), args.get(), env.get());
}

namespace {

/* The NULL-terminated argument list of an execl-style call; NULL (ENOMEM)
 * when it cannot be allocated. */
char **CollectArgs(const char *first, va_list args)
{
   size_t count = 1;
   va_list copy;
   va_copy(copy, args);
   while (va_arg(copy, const char *) != nullptr) {
      count++;
   }
   va_end(copy);
   char **list = (char **)malloc((count + 1) * sizeof *list);
   if (list == nullptr) {
      errno = ENOMEM;
      return nullptr;
   }
   list[0] = const_cast<char *>(first);
   for (size_t i = 1; i < count; i++) {
      list[i] = va_arg(args, char *);
   }
   list[count] = nullptr;
   return list;
}

} // namespace

namespace {

int ExecList(int (*exec)(const char *, char *const[]), const char *file, va_list args)
{
   char **list = CollectArgs(file, args);
   if (list == nullptr) {
      return -1;
   }
   int r = exec(file, list);
   int saved = errno;
   free(list);
   errno = saved;
   return r;
}

} // namespace

extern "C" int
Posix_Execl(const char *pathName, ...)
{
   va_list args;
   va_start(args, pathName);
   int r = ExecList(Posix_Execv, pathName, args);
   va_end(args);
   return r;
}

extern "C" int
Posix_Execlp(const char *fileName, ...)
{
   va_list args;
   va_start(args, fileName);
   int r = ExecList(Posix_Execvp, fileName, args);
   va_end(args);
   return r;
}

namespace {

int PrintConverted(FILE *stream, const char *format, va_list args)
{
   char *text = Str_Vasprintf(nullptr, format, args);
   if (text == nullptr) {
      return -1;
   }
   PosixArg out(text);
   free(text);
   POSIX_CONVERT_OR_FAIL(out, -1);
   return fprintf(stream, "%s", out.get());
}

} // namespace

extern "C" int
Posix_Printf(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int r = PrintConverted(stdout, format, args);
   va_end(args);
   return r;
}

extern "C" int
Posix_Fprintf(FILE *stream, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int r = PrintConverted(stream, format, args);
   va_end(args);
   return r;
}
