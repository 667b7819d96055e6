/*
 * Rotation of numbered files, the safe per-user temporary directory, and
 * temporary files and directories.
 *
 * A safe temporary directory is a real directory (not a link) owned by the
 * effective user with mode 0700 (set-group-id aside); nothing else is ever
 * handed out.  The directories found are cached per kind (shared, per
 * process) for the effective user under "getSafeTmpDirLock"; a change of
 * effective user drops the cache, and a cached path is checked again before
 * every use.  The random source is one shift-register generator seeded with
 * the process id (again in a forked child), guarded by a spin lock.
 */
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileInt.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "core/checksum.h"
#include "core/err.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "string/strutil.h"

// Pasted between string literals such as DIRSEPS and "-", so it must stay a plain literal. It is
// part of the names searched for in later runs: with another word, directories already made are no
// longer found.
#define FILE_PRODUCT_WORD "norvane"

namespace {

// Atomic so that the hook can be set while other threads look for a directory. Null means no
// preference. The string the hook returns is released with free() by FileGetTmpDir.
std::atomic<FileTmpDirPreferenceFn> gTmpDirPreference{nullptr};

/* The random source, and the process it was seeded in. */
std::atomic_flag gRandomBusy = ATOMIC_FLAG_INIT;
RandomGfsrState *gRandomState = nullptr;
pid_t gRandomPid = 0;

/* The temporary-directory cache, guarded by "getSafeTmpDirLock". */
MXUserExclLock *gTmpDirLockStorage = nullptr;
// Zero-initialised, so it starts with no user and two empty slots. Both strings belong to the
// cache and to "uid" together; callers only get copies.
struct {
   uid_t uid;
   bool userKnown;
   char *shared;
   char *process;
} gTmpDirCache;

// The prefix and the number are joined without a separator: "vm" and 7 give "vm7".
// FileMakeTempCore frees the result.
char *DefaultNameFunc(uint32_t num, void *data)
{
   return Str_SafeAsprintf(NULL, "%s%u", static_cast<const char *>(data), num);
}

/*
 * A directory is safe when this call made it (mode 0700), or when it is a
 * real directory of the user with exactly mode 0700 (set-group-id aside).
 */
bool FileIsSafeTmpDir(const char *path, uid_t uid)
{
   // Creating comes before looking, so there is no gap between finding a name unused and taking
   // it. An existing link also fails with EEXIST and is then judged below.
   if (Posix_Mkdir(path, 0700) == 0) {
      return true;
   }
   if (errno != EEXIST) {
      return false;
   }
   struct stat st;
   if (Posix_Lstat(path, &st) == -1) {
      return false;
   }
   // Mode 02700 passes, while 0750 and 01700 do not. On a refusal here errno is expected to hold
   // the EEXIST of the mkdir still, which FileMakeTempCore reads.
   return S_ISDIR(st.st_mode) && st.st_uid == uid &&
          (st.st_mode & 07777 & ~S_ISGID) == 0700;
}

// Returns the expanded path, which the caller frees, or NULL when it cannot be expanded or written
// to. The candidate stays with the caller, and NULL is accepted so that an unset variable needs no
// check.
char *FileTryTmpDir(const char *candidate)
{
   if (candidate == NULL) {
      return NULL;
   }
   char *expanded = Util_ExpandString(candidate);
   if (expanded != NULL && File_DirIsWritable(expanded)) {
      return expanded;
   }
   free(expanded);
   return NULL;
}

// The first writable candidate wins: the hook's answer if useConf is set, then TMPDIR, /tmp, the
// home shorthand, the working directory and the root. The caller frees the result, which is NULL
// when all of them fail.
char *FileGetTmpDir(bool useConf)
{
   char *dir = NULL;
   FileTmpDirPreferenceFn pref = gTmpDirPreference.load();

   if (useConf && pref != nullptr) {
      char *value = pref();
      dir = FileTryTmpDir(value);
      free(value);
   }
   if (dir == NULL) {
      dir = FileTryTmpDir(Posix_Getenv("TMPDIR"));
   }
   if (dir == NULL) {
      dir = FileTryTmpDir("/tmp");
   }
   if (dir == NULL) {
      dir = FileTryTmpDir("~");
   }
   if (dir == NULL) {
      char *cwd = File_Cwd(NULL);
      dir = FileTryTmpDir(cwd);
      free(cwd);
   }
   if (dir == NULL) {
      dir = FileTryTmpDir("/");
   }
   if (dir == NULL) {
      Warning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
   }
   return dir;
}

std::string FileGetUserName(uid_t uid)
{
   static const char fn[] = "FileGetUserName";
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   // sysconf also returns -1 when there is no fixed limit, so this is no reason to give up.
   if (size == -1) {
      Log("%s: sysconf(_SC_GETPW_R_SIZE_MAX) failed.\n", fn);
      size = 16384;
   }
   std::vector<char> buffer(static_cast<size_t>(size));
   struct passwd pw;
   struct passwd *found = NULL;
   // A user without an entry is reported as return value 0 with "found" left NULL, so both have to
   // be tested.
   if (Posix_Getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 ||
       found == NULL) {
      Log("%s: Unable to retrieve the user name associated with UID %u.\n", fn,
          (unsigned)uid);
      return "";
   }
   // pw_name points into "buffer"; the returned string copies it before the buffer goes away.
   return pw.pw_name;
}

// User "ann" in process 412 gives "ann", or "ann_412" per process; UID 1000 without a name gives
// "uid_1000".
std::string FileGetUserIdentifier(uid_t uid, bool perProcess)
{
   std::string name = FileGetUserName(uid);
   if (name.empty()) {
      Log("%s: Failed to get user name, using UID.\n", "FileGetUserIdentifier");
      name = "uid_" + std::to_string(uid);
   }
   if (perProcess) {
      name += "_" + std::to_string(getpid());
   }
   return name;
}

// Returns the first matching safe directory in listing order, or NULL. The loop runs on after a
// match because every name still has to be freed.
char *FileFindExistingSafeTmpDir(const std::string &baseDir, const std::string &prefix,
                                 uid_t uid)
{
   char **names = NULL;
   int count = File_ListDirectory(baseDir.c_str(), &names);
   char *result = NULL;
   for (int i = 0; i < count; i++) {
      if (result == NULL && strncmp(names[i], prefix.c_str(), prefix.size()) == 0) {
         std::string path = baseDir + DIRSEPS + names[i];
         struct stat st;
         // The look comes first because FileIsSafeTmpDir creates a path that is missing; here only
         // a directory that already exists is wanted.
         if (Posix_Lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
             FileIsSafeTmpDir(path.c_str(), uid)) {
            result = FileStrdup(path);
         }
      }
      free(names[i]);
   }
   free(names);
   return result;
}

// Tries names such as /tmp/norvane-ann-123456 with a new random number each time. A name that is
// taken by something unsafe, or cannot be created, costs one attempt.
char *FileCreateSafeTmpDir(const std::string &baseDir, const std::string &user,
                           uid_t uid)
{
   std::string path;
   for (int i = 0; i < 251; i++) {
      path = baseDir + DIRSEPS FILE_PRODUCT_WORD "-" + user + "-" +
             std::to_string(FileRandomNumber());
      if (FileIsSafeTmpDir(path.c_str(), uid)) {
         return FileStrdup(path);
      }
   }
   Warning("%s: Failed to create a safe temporary directory, path \"%s\". The maximum "
           "number of attempts was exceeded.\n",
           "FileCreateSafeTmpDir", path.c_str());
   return NULL;
}

// Goes from the cheapest source to the dearest: the cached path, the fixed name (shared kind
// only), an existing directory with a suffix, and last a new one. The caller owns the returned
// copy; NULL means that none was found or made.
char *FileGetSafeTmpDir(bool useConf, bool perProcess)
{
   MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&gTmpDirLockStorage, "getSafeTmpDirLock",
                                     0xf0007087);
   MXUser_AcquireExclLock(lock);

   uid_t uid = geteuid();
   char **slot = perProcess ? &gTmpDirCache.process : &gTmpDirCache.shared;
   char *result = NULL;

   // The check also makes the directory again if it was removed since it was cached, so the path
   // handed out exists.
   if (gTmpDirCache.userKnown && gTmpDirCache.uid == uid && *slot != NULL &&
       FileIsSafeTmpDir(*slot, uid)) {
      result = Util_SafeStrdup(*slot);
      MXUser_ReleaseExclLock(lock);
      return result;
   }

   // The search runs with the lock still held; otherwise two threads with an empty cache could
   // each create a directory.
   char *baseDir = FileGetTmpDir(useConf);
   if (baseDir != NULL) {
      std::string base = baseDir;
      std::string user = FileGetUserIdentifier(uid, perProcess);
      if (!perProcess) {
         std::string path = base + DIRSEPS FILE_PRODUCT_WORD "-" + user;
         if (FileIsSafeTmpDir(path.c_str(), uid)) {
            result = FileStrdup(path);
         }
      }
      if (result == NULL) {
         // The closing "-" keeps the search for "ann" from matching "norvane-anna-5" or the
         // per-process "norvane-ann_412-5".
         result = FileFindExistingSafeTmpDir(base, FILE_PRODUCT_WORD "-" + user + "-",
                                             uid);
      }
      if (result == NULL) {
         result = FileCreateSafeTmpDir(base, user, uid);
      }
      free(baseDir);
   }

   if (result != NULL) {
      // Both slots go, not only the one asked for, since the other path was also found for the
      // former user. A failed search leaves the cache as it was.
      if (!gTmpDirCache.userKnown || gTmpDirCache.uid != uid) {
         free(gTmpDirCache.shared);
         free(gTmpDirCache.process);
         gTmpDirCache.shared = NULL;
         gTmpDirCache.process = NULL;
         gTmpDirCache.uid = uid;
         gTmpDirCache.userKnown = true;
      }
      free(*slot);
      *slot = Util_SafeStrdup(result);
   }

   MXUser_ReleaseExclLock(lock);
   return result;
}

// Returns an open descriptor for a file, 0 for a directory, or -1 with errno set. *presult is
// written only on success and is then the caller's to free. createNameFunc must return memory that
// free() accepts.
int FileMakeTempCore(const char *dir, bool createTempFile, bool safeSubdir,
                     File_MakeTempCreateNameFunc createNameFunc,
                     void *createNameFuncData, char **presult)
{
   if (dir == NULL || createNameFunc == NULL) {
      errno = EFAULT;
      return -1;
   }
   const char *kind = createTempFile ? "file" : "directory";
   uid_t uid = geteuid();

   if (safeSubdir && !FileIsSafeTmpDir(dir, uid)) {
      // EEXIST here means that the directory is there but not safe. It becomes EACCES, because
      // callers would read "exists" as a name collision.
      int error = errno == EEXIST ? EACCES : errno;
      Log("FILE: Failed to create temporary %s; dir \"%s\", objName \"%s\", errno %d\n",
          kind, dir, "", error);
      errno = error;
      return -1;
   }

   uint32_t counter = 0;
   for (uint32_t attempt = 0; attempt < 1073741823U; attempt++) {
      // Each step adds 0 to 255, taken from bits 8 to 15 of the random number, so a step of 0 may
      // try the same name twice.
      counter += (FileRandomNumber() >> 8) & 0xFF;
      // Files get odd numbers and directories even ones: 6 becomes 7 for a file, and 7 becomes 6
      // for a directory. With the same prefix the two kinds thus never compete for a name.
      counter = createTempFile ? (counter | 1) : (counter & ~1U);

      char *name = createNameFunc(counter, createNameFuncData);
      if (name == NULL) {
         errno = ENOMEM;
         return -1;
      }
      std::string path = std::string(dir) + DIRSEPS + name;

      int result;
      int error;
      if (createTempFile) {
         // O_EXCL makes the open fail on any existing entry, links included, so the descriptor is
         // for a file created by this call.
         result = Posix_Open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
         error = errno;
      } else if (safeSubdir) {
         // Unlike the plain mkdir below, this accepts an existing safe directory of the user and
         // reuses it. An unsafe one counts as EEXIST and leads to the next number.
         result = FileIsSafeTmpDir(path.c_str(), uid) ? 0 : -1;
         error = result == 0 ? 0 : (errno == 0 ? EEXIST : errno);
      } else {
         result = Posix_Mkdir(path.c_str(), 0700);
         error = errno;
      }

      if (result != -1) {
         free(name);
         if (presult != NULL) {
            *presult = FileStrdup(path);
         }
         return result;
      }
      // Only a taken name is worth another number. Other errors, such as a missing directory,
      // would come back for each name.
      if (error != EEXIST) {
         Log("FILE: Failed to create temporary %s; dir \"%s\", objName \"%s\", "
             "errno %d\n",
             kind, dir, name, error);
         free(name);
         errno = error;
         return -1;
      }
      free(name);
   }

   Warning("FILE: Failed to create temporary %s: The name space is full.\n", kind);
   errno = EAGAIN;
   return -1;
}

/*
 * The highest index below n of an existing copy base-<index><ext>; -1 when
 * there is none, n - 1 when the directory cannot be listed.
 */
int FileRotateHighestCopy(const std::string &base, const std::string &ext, int n)
{
   char *dirPart = NULL;
   char *basePart = NULL;
   File_GetPathName(base.c_str(), &dirPart, &basePart);
   // An empty directory part has two meanings: "/vm" lies in the root, while plain "vm" lies in
   // the working directory.
   std::string dir = *dirPart != '\0' ? dirPart : base[0] == DIRSEPC ? DIRSEPS : ".";
   std::string prefix = std::string(basePart) + "-";
   free(dirPart);
   free(basePart);

   char **names = NULL;
   int count = File_ListDirectory(dir.c_str(), &names);
   if (count < 0) {
      // Without a listing any copy may exist, so the caller has to walk all n indexes.
      return n - 1;
   }
   int highest = -1;
   for (int i = 0; i < count; i++) {
      std::string name = names[i];
      free(names[i]);
      // "<=" demands at least one character between prefix and extension, so std::stoll below
      // never gets an empty string.
      if (name.size() <= prefix.size() + ext.size() ||
          name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
         continue;
      }
      std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
      // Ten digits cannot overflow a long long. "vm-03.log" is skipped because rotation writes
      // index 3 as "vm-3.log"; counting it would report a copy that is not there.
      if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos ||
          (digits.size() > 1 && digits[0] == '0')) {
         continue;
      }
      long long index = std::stoll(digits);
      // Copies numbered n or above, as left by a larger n, are ignored and stay where they are.
      if (index < n && index > highest) {
         highest = static_cast<int>(index);
      }
   }
   free(names);
   return highest;
}

/*
 * Rotation by renaming: base-0.ext newest, base-(n-1).ext oldest.  Renames
 * start at the highest copy that exists: every index above it would only be
 * a rename of a missing file, and a large "log.keepOld" would make each
 * rotation walk all of them.
 */
void FileRotateByRename(const std::string &fileName, const std::string &base,
                        const std::string &ext, int n, char **newFileName)
{
   static const char fn[] = "FileRotateByRename";
   auto nameOf = [&](int index) { return base + "-" + std::to_string(index) + ext; };

   int highest = FileRotateHighestCopy(base, ext, n);
   int err;
   // The oldest copy has to go only when all places up to n - 1 are reached; otherwise the shift
   // below moves into a free index.
   if (highest == n - 1) {
      std::string oldest = nameOf(n - 1);
      err = FileDeletion(oldest.c_str(), false);
      if (err != 0 && err != ENOENT) {
         Log("FILE: %s: failed to remove %s: %s\n", fn, oldest.c_str(),
             Err_Errno2String(err));
      }
   }

   // Counting down frees each target before it is needed; counting up would overwrite the next
   // copy. With n = 3 and highest = 1 the steps are 1 to 2, 0 to 1, then the file itself to 0.
   // With no copies only the last step runs.
   for (int i = std::min(n - 1, highest + 1); i >= 0; i--) {
      std::string from = i == 0 ? fileName : nameOf(i - 1);
      std::string to = nameOf(i);
      err = File_Rename(from.c_str(), to.c_str());
      if (err != 0 && err != ENOENT) {
         Log("FILE: %s: rename of %s -> %s failed: %s\n", fn, from.c_str(), to.c_str(),
             Err_Errno2String(err));
      }
      if (i == 0 && err == 0 && newFileName != NULL) {
         *newFileName = FileStrdup(to);
      }
   }
}

/* The number of an entry base-<n><ext>, n starting with 1-9; 0 when none. */
uint64_t FileRotateNumber(const std::string &entry, const std::string &baseName,
                          const std::string &ext)
{
   std::string prefix = baseName + "-";
   if (entry.size() <= prefix.size() + ext.size() ||
       entry.compare(0, prefix.size(), prefix) != 0 ||
       entry.compare(entry.size() - ext.size(), ext.size(), ext) != 0) {
      return 0;
   }
   std::string digits = entry.substr(prefix.size(),
                                     entry.size() - prefix.size() - ext.size());
   // Zero is the "no number" result, so "vm-0.log" does not count here. Ten digits fit in 64 bits,
   // and the final test turns 4294967296 and above into 0.
   if (digits.empty() || digits[0] < '1' || digits[0] > '9' || digits.size() > 10) {
      return 0;
   }
   uint64_t value = 0;
   for (char c : digits) {
      if (c < '0' || c > '9') {
         return 0;
      }
      value = value * 10 + static_cast<uint64_t>(c - '0');
   }
   return value <= 0xFFFFFFFFULL ? value : 0;
}

// Here the highest number is the newest copy and existing copies normally keep their names. With n
// = 3 and copies 4, 5, 6 the file becomes 7 and 4 is deleted, leaving 5, 6, 7.
void FileRotateByRenumber(const std::string &fileName, const std::string &base,
                          const std::string &ext, int n, char **newFileName)
{
   static const char fn[] = "FileRotateByRenumber";

   norvane::FreePtr<char> full(File_FullPath(base.c_str()));
   if (full == NULL) {
      Log("FILE: %s: failed to get full path for '%s'.\n", fn, base.c_str());
      return;
   }
   norvane::FreePtr<char> dirPart, basePart;
   File_GetPathName(full.get(), norvane::Out(dirPart), norvane::Out(basePart));
   std::string dir = dirPart.get();
   std::string baseName = basePart.get();
   if (baseName.empty()) {
      Log("FILE: %s: failed to get base name for path '%s'.\n", fn, full.get());
      return;
   }
   if (dir.empty()) {
      dir = DIRSEPS;
   }

   char **names = NULL;
   int count = File_ListDirectory(dir.c_str(), &names);
   if (count < 0) {
      Log("FILE: %s: failed to read the directory '%s'.\n", fn, dir.c_str());
      return;
   }
   std::vector<uint32_t> numbers;
   for (int i = 0; i < count; i++) {
      uint64_t number = FileRotateNumber(names[i], baseName, ext);
      if (number != 0) {
         numbers.push_back(static_cast<uint32_t>(number));
      }
      free(names[i]);
   }
   free(names);
   // The order is needed three times: back() must be the highest number, closing the gaps must go
   // upwards, and the oldest copies are dropped from the front.
   std::sort(numbers.begin(), numbers.end());

   auto nameOf = [&](uint32_t number) {
      return norvane::FreePtr<char>(Str_SafeAsprintf(NULL, "%s/%s-%u%s",
                                                     dir == DIRSEPS ? "" : dir.c_str(),
                                                     baseName.c_str(), number, ext.c_str()));
   };
   auto renameLogged = [&](const char *from, const char *to) {
      int err = File_Rename(from, to);
      if (err != 0 && err != ENOENT) {
         Log("FILE: %s: rename of %s -> %s failed: %s\n", fn, from, to,
             Err_Errno2String(err));
      }
      return err;
   };

   uint32_t next = 1;
   if (!numbers.empty()) {
      // One more than this would wrap to 0. Copies 3, 9 and 4294967295 become 1, 2 and 3, and the
      // file takes 4. In ascending order a new number is never above the old one, so no copy still
      // waiting is overwritten.
      if (numbers.back() == 0xFFFFFFFFU) {
         /* Out of numbers: close the gaps first. */
         for (size_t i = 0; i < numbers.size(); i++) {
            norvane::FreePtr<char> from = nameOf(numbers[i]);
            norvane::FreePtr<char> to = nameOf(static_cast<uint32_t>(i + 1));
            // A copy that could not be renamed keeps its old number, so the deletion below still
            // names the right file.
            if (renameLogged(from.get(), to.get()) == 0) {
               numbers[i] = static_cast<uint32_t>(i + 1);
            }
         }
         next = static_cast<uint32_t>(numbers.size() + 1);
      } else {
         next = numbers.back() + 1;
      }
   }

   norvane::FreePtr<char> target = nameOf(next);
   if (renameLogged(fileName.c_str(), target.get()) == 0 && newFileName != NULL) {
      *newFileName = target.release();
   }

   if (numbers.size() >= static_cast<size_t>(n)) {
      // The rotated file is not in "numbers", hence the + 1: it takes one of the n places. Five
      // copies with n = 3 drop three.
      size_t drop = numbers.size() - static_cast<size_t>(n) + 1;
      for (size_t i = 0; i < drop; i++) {
         norvane::FreePtr<char> victim = nameOf(numbers[i]);
         int err = FileDeletion(victim.get(), false);
         if (err != 0 && err != ENOENT) {
            Log("FILE: %s: failed to remove %s: %s\n", fn, victim.get(),
                Err_Errno2String(err));
         }
      }
   }
}

} // namespace

extern "C" {

// Passing null removes the preference. A cached directory that still passes its check is used
// without asking the hook, so a new hook does not move it.
void File_SetTmpDirPreferenceHook(FileTmpDirPreferenceFn fn)
{
   gTmpDirPreference.store(fn);
}

uint32_t FileRandomNumber(void)
{
   // The acquire here pairs with the release at the end, so the state and its pid are seen as the
   // last holder left them.
   while (gRandomBusy.test_and_set(std::memory_order_acquire)) {
      __builtin_ia32_pause();
   }
   /* A forked child seeds again: it must not draw its parent's numbers. */
   pid_t pid = getpid();
   if (gRandomState == nullptr || gRandomPid != pid) {
      free(gRandomState);
      gRandomState = Random_GfsrSeed(static_cast<uint32_t>(pid));
      VERIFY(gRandomState != nullptr);
      gRandomPid = pid;
   }
   uint32_t value = Random_GfsrNext(gRandomState);
   gRandomBusy.clear(std::memory_order_release);
   return value;
}

// Returns the milliseconds asked for. The minimum must not exceed the maximum, as the unsigned
// difference would wrap. For 100 and 300, a draw of 2147483648 gives the fraction 0.5 and a sleep
// of 200. Draws near the top round to 1.0, so the maximum itself can occur.
uint32_t FileRandomSleep(uint32_t msecMinSleepTime, uint32_t msecMaxSleepTime)
{
   uint32_t msec = msecMinSleepTime;
   if (msecMinSleepTime != msecMaxSleepTime) {
      float fraction = static_cast<float>(FileRandomNumber()) / 4294967296.0f;
      msec = msecMinSleepTime +
             static_cast<uint32_t>(static_cast<float>(msecMaxSleepTime -
                                                      msecMinSleepTime) *
                                   fraction);
   }
   FileSleepMsec(msec);
   return msec;
}

/*
 * The extension is looked for in the last component only: a dot in a
 * directory name would otherwise send the copies into a directory that does
 * not exist, and the file would never rotate.
 */
void File_Rotate(const char *fileName, int n, bool noRename, char **newFileName)
{
   // Cleared before anything can return, so the caller may read NULL as "the file was not
   // rotated".
   if (newFileName != NULL) {
      *newFileName = NULL;
   }
   // Both rotation functions count on n being at least 1.
   if (fileName == NULL || n < 1) {
      return;
   }
   std::string path = fileName;
   size_t slash = path.rfind(DIRSEPC);
   size_t dot = path.rfind('.');
   if (dot != std::string::npos && slash != std::string::npos && dot < slash) {
      dot = std::string::npos;
   }
   std::string base = dot == std::string::npos ? path : path.substr(0, dot);
   // The extension keeps its dot, and only the last one splits: "vm.tar.gz" gives "vm.tar" and
   // ".gz", so a copy is called "vm.tar-0.gz".
   std::string ext = dot == std::string::npos ? "" : path.substr(dot);

   if (noRename) {
      FileRotateByRenumber(path, base, ext, n, newFileName);
   } else {
      FileRotateByRename(path, base, ext, n, newFileName);
   }
}

// The directory is shared by the user's processes, since its name carries no process id. The
// caller frees the path.
char *File_GetSafeTmpDir(bool useConf)
{
   return FileGetSafeTmpDir(useConf, false);
}

char *File_GetSafeProcessTmpDir(bool useConf)
{
   return FileGetSafeTmpDir(useConf, true);
}

// Takes the directory as given, without the safety check, and does not reuse a directory that
// already exists.
int File_MakeTempWithNameFunc(const char *dir, bool createTempFile,
                              File_MakeTempCreateNameFunc createNameFunc,
                              void *createNameFuncData, char **presult)
{
   return FileMakeTempCore(dir, createTempFile, false, createNameFunc,
                           createNameFuncData, presult);
}

int File_MakeTempInDir(const char *dir, const char *fileName, char **presult)
{
   if (dir == NULL || fileName == NULL) {
      errno = EFAULT;
      return -1;
   }
   // The const_cast only fits the callback's type; DefaultNameFunc just reads the string.
   return File_MakeTempWithNameFunc(dir, true, DefaultNameFunc,
                                    const_cast<char *>(fileName), presult);
}

// A full path chooses directory and prefix itself: "/var/tmp/vm" creates "/var/tmp/vm" plus an odd
// number. Any other tag is a prefix inside the safe directory, and NULL uses the product word.
int File_MakeTemp(const char *tag, char **presult)
{
   char *dir = NULL;
   char *prefix = NULL;

   if (tag != NULL && File_IsFullPath(tag)) {
      File_GetPathName(tag, &dir, &prefix);
      // A tag directly under the root, such as "/vm", has an empty directory part.
      if (*dir == '\0') {
         free(dir);
         dir = Util_SafeStrdup(DIRSEPS);
      }
   } else {
      dir = File_GetSafeTmpDir(true);
      if (dir == NULL) {
         errno = ENOTDIR;
         return -1;
      }
      prefix = Util_SafeStrdup(tag != NULL ? tag : FILE_PRODUCT_WORD);
   }

   int fd = File_MakeTempInDir(dir, prefix, presult);
   // Saved across the free() calls, which may change errno before the caller reads it.
   int error = errno;
   free(dir);
   free(prefix);
   errno = error;
   return fd;
}

char *File_MakeSafeTempSubdir(const char *subdirName)
{
   char *dir = File_GetSafeTmpDir(true);
   if (dir == NULL) {
      return NULL;
   }
   char *result = NULL;
   const char *prefix = subdirName != NULL ? subdirName : "safeDir";
   // The return value can be ignored: a directory has no descriptor to close, and "result" stays
   // NULL on failure.
   FileMakeTempCore(dir, false, true, DefaultNameFunc, const_cast<char *>(prefix),
                    &result);
   int error = errno;
   free(dir);
   errno = error;
   return result;
}

} // extern "C"
