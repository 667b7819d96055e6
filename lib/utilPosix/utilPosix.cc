/*
 * Helpers for directories, descriptor limits, process names, single-use names, disk type, password
 * prompts and sealed secrets on POSIX hosts. The lookups in /proc, /sys and /dev build their paths
 * through HostPath_Get, so a test can move them under another root. Failures are returned to the
 * caller; most also leave a log line, a warning or a user message. The password functions pass
 * ownership of the text to the caller, and the SecretBuf functions expect a holder that
 * SecretBuf_Init has set up. The hypervisor probe is the one piece of state this code keeps
 * between calls.
 */
#include "utilPosix/utilPosix.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "core/err.h"
#include "system/hostPath.h"
#include "system/hostinfo.h"
#include "system/idLinux.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "string/strutil.h"
#include "console/consoleEcho.h"
#include "msg/msg.h"

namespace {

// Owns the allocated path for one scope, so early returns need no cleanup. Copying is ruled out
// because two owners would free it twice.
struct HostPathText {
   char *path;
   explicit HostPathText(const std::string &p) : path(HostPath_Get(p.c_str())) {}
   ~HostPathText() { free(path); }
   HostPathText(const HostPathText &) = delete;
   HostPathText &operator=(const HostPathText &) = delete;
};

/* The path a realpath() of a seam path gives, with the seam's root taken
 * off again, so that it can be handed back through the seam. */
std::string WithoutRoot(const char *resolved)
{
   std::string root = HostPath_GetRoot();
   std::string path = resolved;
   // With the root "/tmp/t", "/tmp/t/dev/dm-0" becomes "/dev/dm-0"; with no root set, the path
   // stays as it is.
   if (!root.empty() && path.compare(0, root.size(), root) == 0) {
      path.erase(0, root.size());
   }
   return path;
}

// Read without a lock, so a change belongs before any thread reserves a name.
bool (*gHypervisorProbe)(void) = Hostinfo_OSIsBasalt;

}  // namespace

extern "C" {

// Expands the path, creates only its last component if stat finds nothing, then checks access in
// either case. mode matters only for a new directory; one that exists keeps its own.
bool Util_EnsureDirectory(const char *path, mode_t mode)
{
   char *expanded = Util_ExpandString(path);
   if (expanded == nullptr) {
      return false;
   }
   bool ok = false;
   struct stat st;
   if (Posix_Stat(expanded, &st) != 0) {
      if (Posix_Mkdir(expanded, mode) != 0) {
         Msg_Append("@&!*@*@(msg.util.msde.mkdir)Cannot create directory \"%s\": %s.\n",
                    expanded, Err_ErrString());
         free(expanded);
         return false;
      }
   } else if (!S_ISDIR(st.st_mode)) {
      Msg_Append("@&!*@*@(msg.util.msde.notDir)The path \"%s\" exists, but it is not a "
                 "directory.\n", expanded);
      free(expanded);
      return false;
   }
   if (FileIO_Access(expanded, 1 | 2 | 4 | FILEIO_ACCESS_EXISTS) != FILEIO_SUCCESS) {
      Msg_Append("@&!*@*@(msg.util.msde.noAccess)Directory \"%s\" is not accessible: %s.\n",
                 expanded, Err_ErrString());
   } else {
      ok = true;
   }
   free(expanded);
   return ok;
}

// Tries the wanted soft limit as the current user, then as superuser, and at last settles for the
// old hard limit. The result is 0 or an errno value, and 0 may thus mean less than was asked for.
// curLimit receives the soft limit from before the change.
int Util_RaiseFileDescriptorLimit(uint32_t *curLimit, uint32_t *wanted)
{
   struct rlimit old;
   VERIFY(getrlimit(RLIMIT_NOFILE, &old) == 0);
   if (wanted != nullptr && *wanted == 0) {
      *wanted = UTIL_DEFAULT_FD_LIMIT;
   }
   rlim_t want = wanted != nullptr ? *wanted : UTIL_DEFAULT_FD_LIMIT;
   if (curLimit != nullptr) {
      *curLimit = (uint32_t)old.rlim_cur;
   }
   if (old.rlim_cur == RLIM_INFINITY || old.rlim_cur >= want) {
      Log("UTIL: Current file descriptor limit: soft %u, hard %u.\n",
          (unsigned)old.rlim_cur, (unsigned)old.rlim_max);
      return 0;
   }
   struct rlimit next = old;
   next.rlim_cur = want;
   bool privileged = false;
   bool done = false;
   if (old.rlim_max == RLIM_INFINITY || old.rlim_max >= want) {
      if (setrlimit(RLIMIT_NOFILE, &next) == 0) {
         done = true;
      } else {
         // Only a lack of rights is worth a second try as superuser.
         privileged = errno == EPERM;
      }
   } else {
      // A soft limit may not exceed the hard one, so both have to go up, and raising the hard
      // limit takes privilege. Hence no try as the current user.
      next.rlim_max = want;
      privileged = true;
   }
   if (!done && privileged) {
      uid_t uid = Id_BeginSuperUser();
      done = setrlimit(RLIMIT_NOFILE, &next) == 0;
      Id_EndSuperUser(uid);
   }
   if (!done) {
      // An unprivileged process may raise its soft limit up to the hard one: with 64 and 256 and a
      // wish for 100000, both end at 256.
      next.rlim_cur = old.rlim_max;
      next.rlim_max = old.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &next) != 0) {
         int error = errno;
         Log("UTIL: Failed to set number of fds at %u, was %u: %s (%d)\n", (unsigned)want,
             (unsigned)old.rlim_cur, Err_Errno2String(error), error);
         return error;
      }
   }
   Log("UTIL: Change file descriptor limit from soft %u,hard %u to soft %u,hard %u.\n",
       (unsigned)old.rlim_cur, (unsigned)old.rlim_max, (unsigned)next.rlim_cur,
       (unsigned)next.rlim_max);
   return 0;
}

// Takes the name from the "Name:" line at the start of the status file. buffer is written only on
// success, and a name that does not fit is refused, not cut.
bool Util_GetProcessName(pid_t pid, char *buffer, size_t bufferSize)
{
   static const char *const kFn = "Util_GetProcessName";
   HostPathText path("/proc/" + std::to_string(pid) + "/status");
   int fd = Posix_Open(path.path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Log("%s: Error: cannot open %s\n", kFn, path.path);
      return false;
   }
   // Room for "Name:" and its blanks ahead of a 128-byte name.
   char text[512];
   ssize_t n;
   do {
      n = read(fd, text, sizeof text - 1);
   } while (n < 0 && errno == EINTR);
   close(fd);
   if (n < 0) {
      Log("%s: Error: could not read %s\n", kFn, path.path);
      return false;
   }
   text[n] = '\0';
   char name[129];
   // The blanks in the format match any run of white space, the tab included. 128 characters and
   // the terminator fill name exactly.
   if (sscanf(text, "Name:   %128[^\n]\n", name) != 1) {
      Log("%s: Error, could not parse contents of %s\n", kFn, path.path);
      return false;
   }
   // Has to come before the length is taken, as an escape such as \040 shrinks from four
   // characters to one.
   StrUtil_UnescapeProc(name);
   size_t length = strlen(name);
   if (length + 1 > bufferSize) {
      Log("%s: Error, process name (%zu bytes) is larger than output buffer\n", kFn, length);
      return false;
   }
   memcpy(buffer, name, length + 1);
   return true;
}

void Util_SetHypervisorKernelProbe(bool (*probe)(void))
{
   gHypervisorProbe = probe != nullptr ? probe : Hostinfo_OSIsBasalt;
}

// Binding a socket to a name is the exclusion: the system lets one socket have it at a time. The
// token is the open descriptor plus 1, so that descriptor 0 does not look like a failure.
uintptr_t Util_ReserveSingleUse(const char *name)
{
   struct sockaddr_un address;
   memset(&address, 0, sizeof address);
   address.sun_family = AF_UNIX;
   std::string text = std::string("@") + UTIL_SINGLE_USE_PREFIX + "eng.singleuse-" + name;
   if (text.size() > sizeof address.sun_path - 1) {
      text.resize(sizeof address.sun_path - 1);
   }
   memcpy(address.sun_path, text.data(), text.size());
   // On Linux a leading zero byte puts the name in the abstract namespace, with no file, and it
   // goes away with its last descriptor. When the probe says yes, the "@" stays and the name is a
   // file.
   if (!gHypervisorProbe()) {
      address.sun_path[0] = '\0';
   }
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      Log("UtilPosix: Cannot create exclusion socket %s: %s\n", text.c_str(), Err_ErrString());
      return 0;
   }
   // The 2 is the size of the family field ahead of sun_path. An abstract name is exactly as long
   // as this says, so every process must count it the same way.
   socklen_t length = (socklen_t)(text.size() + 2);
   if (bind(fd, (struct sockaddr *)&address, length) != 0) {
      int error = errno;
      close(fd);
      // A name already taken is an expected answer and is not logged.
      if (error != EEXIST && error != EADDRINUSE) {
         Log("UtilPosix: Cannot reserve %s: %s\n", text.c_str(), Err_Errno2String(error));
      }
      return 0;
   }
   return (uintptr_t)fd + 1;
}

void Util_ReleaseSingleUse(uintptr_t token)
{
   if (token != 0) {
      close((int)(token - 1));
   }
}

// True only if the rotational property reads 0; a device that cannot be found or read counts as
// not solid state.
bool Util_IsPhysicalSSD(const char *devicePath)
{
   static const char *const kFn = "Util_IsPhysicalSSD";
   std::string device = devicePath != nullptr ? devicePath : "";
   static const std::string kMapper = "/dev/mapper/";
   if (device.compare(0, kMapper.size(), kMapper) == 0) {
      HostPathText byId("/dev/disk/by-id/dm-name-" + device.substr(kMapper.size()));
      char *resolved = Posix_RealPath(byId.path);
      if (resolved == nullptr) {
         Log("UtilPosix: %s: Failed to get block device path for logical volume %s\n", kFn,
             device.c_str());
         return false;
      }
      // The root comes off here because the name goes through HostPath_Get again below.
      device = WithoutRoot(resolved);
      free(resolved);
   }
   if (device.compare(0, 5, "/dev/") == 0) {
      device.erase(0, 5);
   }
   HostPathText sysPath("/sys/class/block/" + device);
   char *resolved = Posix_RealPath(sysPath.path);
   if (resolved == nullptr) {
      Log("UtilPosix: %s: Failed to follow the device sys path symlink %s\n", kFn,
          sysPath.path);
      return false;
   }
   // resolved already includes the root, so it is opened directly.
   std::string property = std::string(resolved) + "/queue/rotational";
   FILE *f = fopen(property.c_str(), "re");
   if (f == nullptr) {
      // A partition has no queue directory; its disk is one level up, so .../sda/sda1 falls back
      // to .../sda/queue/rotational. The call replaces resolved, which is freed only afterwards.
      File_ToParentDirectory(&resolved);
      property = std::string(resolved) + "/queue/rotational";
      f = fopen(property.c_str(), "re");
   }
   free(resolved);
   if (f == nullptr) {
      Log("UtilPosix: %s: Failed to open device's block rotational property file %s "
          "error: %s\n", kFn, property.c_str(), Err_ErrString());
      return false;
   }
   int rotational = -1;
   int scanned = fscanf(f, "%d", &rotational);
   if (fclose(f) != 0) {
      Log("UtilPosix: %s: Failed to close device's block rotational property file %s "
          "error: %s\n", kFn, property.c_str(), Err_ErrString());
   }
   if (scanned != 1) {
      Log("UtilPosix: %s: Failed to read device's block rotational property from %s\n", kFn,
          property.c_str());
      return false;
   }
   return rotational == 0;
}

// Returns an allocated text without its line end, or NULL if echo cannot be turned off, reading
// fails or memory runs out.
char *GetPassword(const char *prompt)
{
   static const char *const kFn = "GetPassword";
   // Echo goes off before the prompt appears, so that an answer typed at once is not shown.
   int result = ConsoleEcho_Off(STDIN_FILENO, ECHO);
   if (result == CONSOLE_ECHO_NO_ATTRS) {
      Warning("%s: couldn't get console attributes\n", kFn);
      return nullptr;
   }
   if (result != CONSOLE_ECHO_OK) {
      Warning("%s: couldn't set console attributes\n", kFn);
      return nullptr;
   }
   if (prompt != nullptr) {
      fputs(prompt, stderr);
      fflush(stderr);
   }
   char line[UTIL_PASSWORD_MAX + 1];
   ssize_t length = ConsoleEcho_ReadLine(STDIN_FILENO, line, sizeof line);
   // The user's own line break was not echoed, so the cursor is moved on here.
   fputs("\n", stderr);
   fflush(stderr);
   // Comes before the result is looked at, so a failed read also gets its echo back. If restoring
   // fails, the password is still returned.
   if (!ConsoleEcho_Restore()) {
      Warning("%s: couldn't reset console attributes\n", kFn);
   }
   if (length < 0) {
      return nullptr;
   }
   if (length > 0 && line[length - 1] == '\r') {
      line[--length] = '\0';
   }
   char *password = static_cast<char *>(malloc((size_t)length + 1));
   if (password != nullptr) {
      memcpy(password, line, (size_t)length + 1);
   }
   // An ordinary memset before a return may be optimised away; this call is not.
   explicit_bzero(line, sizeof line);
   return password;
}

char *GetPasswordConfirmed(const char *prompt, bool confirm)
{
   if (!confirm) {
      return GetPassword(prompt);
   }
   for (;;) {
      char *first = GetPassword(prompt);
      // NULL and an empty answer both end the dialogue without a second question.
      if (first == nullptr || first[0] == '\0') {
         return first;
      }
      char *second = GetPassword("again: ");
      if (second == nullptr) {
         Crypto_FreeSecretString(first);
         return nullptr;
      }
      // Both answers are given up and the loop starts again at the first prompt, with no limit on
      // the number of tries.
      if (strcmp(first, second) != 0) {
         fputs("no match\n", stderr);
         fflush(stderr);
         Crypto_FreeSecretString(first);
         Crypto_FreeSecretString(second);
         continue;
      }
      Crypto_FreeSecretString(second);
      return first;
   }
}

void SecretBuf_Init(SecretBuf *holder)
{
   holder->sealed = nullptr;
   holder->length = 0;
   holder->key = nullptr;
}

// Encrypts data under a key made for this call and kept in the holder beside the result.
bool SecretBuf_Seal(const void *data, size_t size, SecretBuf *holder)
{
   // Drops an earlier secret first, which is why the holder must have been initialised: this reads
   // its pointers.
   SecretBuf_Clear(holder);
   const CryptoCipher *cipher = nullptr;
   if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Generate(cipher, &holder->key) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_EncryptWithMAC(holder->key, CryptoKeyedHash_HMACSHA1(),
                                static_cast<const uint8_t *>(data), size, &holder->sealed,
                                &holder->length) != CRYPTO_ERROR_SUCCESS) {
      // A later step may fail with the key already made, so the holder is emptied again.
      SecretBuf_Clear(holder);
      return false;
   }
   return true;
}

// Returns an allocated copy, or NULL with *size at 0 if the holder is empty, the MAC does not
// match or memory runs out. An empty secret still gives a pointer, as at least one byte is
// allocated.
void *SecretBuf_Unseal(const SecretBuf *holder, size_t *size)
{
   *size = 0;
   if (holder->sealed == nullptr || holder->key == nullptr) {
      return nullptr;
   }
   uint8_t *plain = nullptr;
   size_t length = 0;
   if (CryptoKey_DecryptWithMAC(holder->key, CryptoKeyedHash_HMACSHA1(), holder->sealed,
                                holder->length, &plain, &length) != CRYPTO_ERROR_SUCCESS) {
      return nullptr;
   }
   // A buffer of the caller's own, so that plain free() after wiping is right.
   void *copy = malloc(length > 0 ? length : 1);
   if (copy != nullptr) {
      memcpy(copy, plain, length);
      *size = length;
   }
   Crypto_FreeSecret(plain, length);
   return copy;
}

void SecretBuf_Clear(SecretBuf *holder)
{
   if (holder->sealed != nullptr) {
      Crypto_FreeSecret(holder->sealed, holder->length);
   }
   CryptoKey_Free(holder->key);
   // Resets the fields, so that clearing twice does not free the same memory again.
   SecretBuf_Init(holder);
}

}  // extern "C"
