/*
 * User-id switches: see idLinux.h.
 */
#include "system/idLinux.h"

#include <cstdlib>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/panic.h"

extern "C" int Id_SetUid(uid_t euid)
{
   return (int)syscall(SYS_setuid, euid);
}

extern "C" int Id_SetGid(gid_t egid)
{
   return (int)syscall(SYS_setgid, egid);
}

extern "C" int Id_SetRESUid(uid_t uid, uid_t euid, uid_t suid)
{
   return (int)syscall(SYS_setresuid, uid, euid, suid);
}

extern "C" int Id_SetRESGid(gid_t gid, gid_t egid, gid_t sgid)
{
   return (int)syscall(SYS_setresgid, gid, egid, sgid);
}

extern "C" int Id_SetREUid(uid_t uid, uid_t euid)
{
   return (int)syscall(SYS_setreuid, uid, euid);
}

extern "C" int Id_SetREGid(gid_t gid, gid_t egid)
{
   return (int)syscall(SYS_setregid, gid, egid);
}

extern "C" uid_t Id_BeginSuperUser(void)
{
   uid_t uid = geteuid();
   VERIFY(uid != (uid_t)-1);
   if (uid == 0) {
      return (uid_t)-1;
   }
   Id_SetRESUid((uid_t)-1, 0, (uid_t)-1);
   return uid;
}

extern "C" void Id_EndSuperUser(uid_t uid)
{
   if (uid != (uid_t)-1 && uid != geteuid()) {
      Id_SetRESUid((uid_t)-1, uid, (uid_t)-1);
   }
}

extern "C" bool Id_IsSetUGid(void)
{
   uid_t ruid, euid, suid;
   gid_t rgid, egid, sgid;
   if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
      return true;
   }
   if (setenv("NRV_SETUGID_TEST", "1", 1) != 0) {
      return true;
   }
   typedef char *(*SecureGetenvFn)(const char *);
   SecureGetenvFn secureGetenv =
      reinterpret_cast<SecureGetenvFn>(dlsym(RTLD_DEFAULT, "secure_getenv"));
   if (secureGetenv == nullptr) {
      secureGetenv = reinterpret_cast<SecureGetenvFn>(dlsym(RTLD_DEFAULT, "__secure_getenv"));
   }
   // The marker only probes secure_getenv; children must not inherit it.
   bool hidden = secureGetenv == nullptr || secureGetenv("NRV_SETUGID_TEST") == nullptr;
   unsetenv("NRV_SETUGID_TEST");
   if (hidden) {
      return true;
   }
   return ruid != euid || ruid != suid || rgid != egid || rgid != sgid;
}
