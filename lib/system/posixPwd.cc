/*
 * POSIX wrappers that return records: mount-table entries, password and
 * group entries, and the group list of a user, with every string converted
 * to UTF-8.
 *
 * The non-reentrant forms keep one static record per function, freed and
 * refilled by its next call (not thread-safe, as the system's own).  The _r
 * forms copy the converted strings one after another into the caller's
 * buffer; a system buffer of the same size holds the unconverted entry
 * meanwhile.
 */
#include "system/posix.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "system/posixInt.h"

namespace {

/* Copies strings one after another into a caller's buffer. */
class BufferFill {
public:
   BufferFill(char *buffer, size_t size) : next_(buffer), left_(size) {}

   /* The copy of the UTF-8 form of bytes, or nullptr with *error set. */
   char *Add(const char *bytes, int *error)
   {
      if (bytes == nullptr || *error != 0) {
         return nullptr;
      }
      char *utf8 = PosixToUtf8(bytes);
      if (utf8 == nullptr) {
         *error = ENOMEM;
         return nullptr;
      }
      size_t n = strlen(utf8) + 1;
      if (n > left_) {
         free(utf8);
         *error = ERANGE;
         return nullptr;
      }
      char *copy = next_;
      memcpy(copy, utf8, n);
      free(utf8);
      next_ += n;
      left_ -= n;
      return copy;
   }

   /* Room for count pointers, aligned; nullptr with ERANGE when it does not fit. */
   char **AddPointers(size_t count, int *error)
   {
      uintptr_t at = (uintptr_t)next_;
      size_t pad = (alignof(char *) - at % alignof(char *)) % alignof(char *);
      size_t need = pad + count * sizeof(char *);
      if (need > left_) {
         *error = ERANGE;
         return nullptr;
      }
      char **slots = (char **)(next_ + pad);
      next_ += need;
      left_ -= need;
      return slots;
   }

private:
   char *next_;
   size_t left_;
};

void FreeMntent(struct mntent *m)
{
   free(m->mnt_fsname);
   free(m->mnt_dir);
   free(m->mnt_type);
   free(m->mnt_opts);
   memset(m, 0, sizeof *m);
}

void FreePasswd(struct passwd *pw)
{
   free(pw->pw_name);
   free(pw->pw_passwd);
   free(pw->pw_gecos);
   free(pw->pw_dir);
   free(pw->pw_shell);
   memset(pw, 0, sizeof *pw);
}

void FreeGroup(struct group *gr)
{
   free(gr->gr_name);
   free(gr->gr_passwd);
   if (gr->gr_mem != nullptr) {
      for (char **m = gr->gr_mem; *m != nullptr; m++) {
         free(*m);
      }
      free(gr->gr_mem);
   }
   memset(gr, 0, sizeof *gr);
}

/* Every field converted or none: false (and nothing kept) on failure. */
bool Convert(const char *bytes, char **out)
{
   if (bytes == nullptr) {
      *out = nullptr;
      return true;
   }
   *out = PosixToUtf8(bytes);
   return *out != nullptr;
}

struct passwd *FillPasswd(struct passwd *record, const struct passwd *sys)
{
   FreePasswd(record);
   if (sys == nullptr) {
      return nullptr;
   }
   record->pw_uid = sys->pw_uid;
   record->pw_gid = sys->pw_gid;
   if (!Convert(sys->pw_name, &record->pw_name) ||
       !Convert(sys->pw_passwd, &record->pw_passwd) ||
       !Convert(sys->pw_gecos, &record->pw_gecos) || !Convert(sys->pw_dir, &record->pw_dir) ||
       !Convert(sys->pw_shell, &record->pw_shell)) {
      FreePasswd(record);
      errno = ENOMEM;
      return nullptr;
   }
   return record;
}

struct mntent staticMntent;
struct passwd staticPasswd;
struct group staticGroup;

int CopyPasswd(const struct passwd *sys, struct passwd *pw, char *buffer, size_t size)
{
   BufferFill fill(buffer, size);
   int error = 0;
   pw->pw_uid = sys->pw_uid;
   pw->pw_gid = sys->pw_gid;
   pw->pw_name = fill.Add(sys->pw_name, &error);
   pw->pw_passwd = fill.Add(sys->pw_passwd, &error);
   pw->pw_gecos = fill.Add(sys->pw_gecos, &error);
   pw->pw_dir = fill.Add(sys->pw_dir, &error);
   pw->pw_shell = fill.Add(sys->pw_shell, &error);
   return error;
}

} // namespace

extern "C" struct mntent *
Posix_Getmntent(FILE *stream)
{
   FreeMntent(&staticMntent);
   struct mntent *sys = getmntent(stream);
   if (sys == nullptr) {
      return nullptr;
   }
   staticMntent.mnt_freq = sys->mnt_freq;
   staticMntent.mnt_passno = sys->mnt_passno;
   if (!Convert(sys->mnt_fsname, &staticMntent.mnt_fsname) ||
       !Convert(sys->mnt_dir, &staticMntent.mnt_dir) ||
       !Convert(sys->mnt_type, &staticMntent.mnt_type) ||
       !Convert(sys->mnt_opts, &staticMntent.mnt_opts)) {
      FreeMntent(&staticMntent);
      errno = ENOMEM;
      return nullptr;
   }
   return &staticMntent;
}

extern "C" struct mntent *
Posix_Getmntent_r(FILE *stream, struct mntent *entry, char *buffer, int size)
{
   if (size <= 0) {
      errno = ERANGE;
      return nullptr;
   }
   std::vector<char> sysBuffer((size_t)size);
   struct mntent sys;
   if (getmntent_r(stream, &sys, sysBuffer.data(), size) == nullptr) {
      return nullptr;
   }
   BufferFill fill(buffer, (size_t)size);
   int error = 0;
   entry->mnt_fsname = fill.Add(sys.mnt_fsname, &error);
   entry->mnt_dir = fill.Add(sys.mnt_dir, &error);
   entry->mnt_type = fill.Add(sys.mnt_type, &error);
   entry->mnt_opts = fill.Add(sys.mnt_opts, &error);
   entry->mnt_freq = sys.mnt_freq;
   entry->mnt_passno = sys.mnt_passno;
   if (error != 0) {
      errno = error;
      return nullptr;
   }
   return entry;
}

extern "C" struct passwd *
Posix_Getpwnam(const char *name)
{
   int saved = errno;
   PosixArg n(name);
   if (!n.ok()) {
      errno = ERANGE;
      return nullptr;
   }
   errno = saved;
   struct passwd *sys = getpwnam(n.get());
   return FillPasswd(&staticPasswd, sys);
}

extern "C" struct passwd *
Posix_Getpwuid(uid_t uid)
{
   return FillPasswd(&staticPasswd, getpwuid(uid));
}

extern "C" struct passwd *
Posix_Getpwent(void)
{
   return FillPasswd(&staticPasswd, getpwent());
}

extern "C" void
Posix_Endpwent(void)
{
   endpwent();
}

namespace {

/* Runs a system _r lookup into a buffer of the caller's size and copies the
 * converted entry into the caller's buffer. */
template <typename Lookup>
int PasswdLookup(Lookup lookup, struct passwd *pw, char *buffer, size_t size,
                 struct passwd **result)
{
   *result = nullptr;
   std::vector<char> sysBuffer(size > 0 ? size : 1);
   struct passwd sys;
   struct passwd *found = nullptr;
   int r = lookup(&sys, sysBuffer.data(), size, &found);
   if (r != 0 || found == nullptr) {
      return r;
   }
   r = CopyPasswd(&sys, pw, buffer, size);
   if (r == 0) {
      *result = pw;
   }
   return r;
}

} // namespace

extern "C" int
Posix_Getpwnam_r(const char *name, struct passwd *pw, char *buffer, size_t size,
                 struct passwd **result)
{
   *result = nullptr;
   PosixArg n(name);
   if (!n.ok()) {
      return ERANGE;
   }
   auto lookup = [&n](struct passwd *sys, char *buf, size_t len, struct passwd **found) {
      return getpwnam_r(n.get(), sys, buf, len, found);
   };
   return PasswdLookup(lookup, pw, buffer, size, result);
}

extern "C" int
Posix_Getpwuid_r(uid_t uid, struct passwd *pw, char *buffer, size_t size,
                 struct passwd **result)
{
   auto lookup = [uid](struct passwd *sys, char *buf, size_t len, struct passwd **found) {
      return getpwuid_r(uid, sys, buf, len, found);
   };
   return PasswdLookup(lookup, pw, buffer, size, result);
}

extern "C" int
Posix_GetGroupList(const char *user, gid_t group, gid_t *groups, int *numGroups)
{
   int saved = errno;
   PosixArg u(user);
   if (!u.ok() || u.get() == nullptr) {
      int room = *numGroups;
      *numGroups = 1;
      errno = ERANGE;
      if (room < 1) {
         return -1;
      }
      groups[0] = group;
      return 1;
   }
   errno = saved;
   return getgrouplist(u.get(), group, groups, numGroups);
}

extern "C" struct group *
Posix_Getgrnam(const char *name)
{
   int saved = errno;
   FreeGroup(&staticGroup);
   PosixArg n(name);
   if (!n.ok()) {
      errno = ERANGE;
      return nullptr;
   }
   errno = saved;
   struct group *sys = getgrnam(n.get());
   if (sys == nullptr) {
      return nullptr;
   }
   staticGroup.gr_gid = sys->gr_gid;
   if (!Convert(sys->gr_name, &staticGroup.gr_name) ||
       !Convert(sys->gr_passwd, &staticGroup.gr_passwd)) {
      FreeGroup(&staticGroup);
      errno = ENOMEM;
      return nullptr;
   }
   size_t count = 0;
   while (sys->gr_mem != nullptr && sys->gr_mem[count] != nullptr) {
      count++;
   }
   staticGroup.gr_mem = (char **)calloc(count + 1, sizeof(char *));
   if (staticGroup.gr_mem == nullptr) {
      FreeGroup(&staticGroup);
      errno = ENOMEM;
      return nullptr;
   }
   for (size_t i = 0; i < count; i++) {
      if (!Convert(sys->gr_mem[i], &staticGroup.gr_mem[i])) {
         FreeGroup(&staticGroup);
         errno = ENOMEM;
         return nullptr;
      }
   }
   return &staticGroup;
}

extern "C" int
Posix_Getgrnam_r(const char *name, struct group *gr, char *buffer, size_t size,
                 struct group **result)
{
   *result = nullptr;
   PosixArg n(name);
   if (!n.ok()) {
      return ERANGE;
   }
   std::vector<char> sysBuffer(size > 0 ? size : 1);
   struct group sys;
   struct group *found = nullptr;
   int r = getgrnam_r(n.get(), &sys, sysBuffer.data(), size, &found);
   if (r != 0 || found == nullptr) {
      return r;
   }
   BufferFill fill(buffer, size);
   int error = 0;
   gr->gr_gid = sys.gr_gid;
   gr->gr_name = fill.Add(sys.gr_name, &error);
   gr->gr_passwd = fill.Add(sys.gr_passwd, &error);
   size_t count = 0;
   while (sys.gr_mem != nullptr && sys.gr_mem[count] != nullptr) {
      count++;
   }
   char **members = error == 0 ? fill.AddPointers(count + 1, &error) : nullptr;
   for (size_t i = 0; error == 0 && i < count; i++) {
      members[i] = fill.Add(sys.gr_mem[i], &error);
   }
   if (error != 0) {
      return error;
   }
   members[count] = nullptr;
   gr->gr_mem = members;
   *result = gr;
   return 0;
}
