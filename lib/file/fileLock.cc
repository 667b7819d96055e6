/*
 * The on-disk file lock (see fileLock.h for the layout and the member
 * format, which other hosts read byte for byte).
 *
 * One attempt: create the lock directory when missing, make an entry
 * directory D (the bakery's "choosing" flag), write the member as E, pick a
 * number one above the largest member seen, rename E to M, remove D, then
 * wait until no conflicting member is ahead.  While any entry directory is
 * present a waiter does not judge the members (someone is still choosing).
 *
 * Four rules this code keeps beyond the basic scheme:
 *  - Lock and entry directories are made with mode 0777 under the caller's
 *    umask; the process umask is never changed (it is process wide).
 *  - Something that is not a directory where the lock directory belongs is
 *    never deleted: it may be a user's file; the lock fails with ENOTDIR
 *    (ELOOP for a link, even one to a directory: through it a scan would
 *    delete another directory's files).  The lock directory is opened once
 *    and every entry is handled relative to that descriptor; only names of
 *    the entry form that are what the name says are read or removed.
 *  - A member that is no regular file (a FIFO, a link) is never opened in a
 *    way that could block: it counts as a holder nobody can judge, so the
 *    normal wait and its time-out apply.
 *  - A shared lock granted implicitly because the location cannot be written
 *    (EACCES, EROFS) still waits for exclusive members already present.
 *  - A waiter watches a member, not a name: member names are random and are
 *    reused once free.
 */
#include "file/fileLock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "log/log.h"
#include "core/base64.h"
#include "core/checksum.h"
#include "core/err.h"
#include "system/hostPath.h"
#include "system/hostinfo.h"
#include "text/msgList.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "util/util.h"

#define FILELOCK_SIGNATURE 0x4b434c46U  /* "FLCK" little endian */
#define FILELOCK_PROGRESS_DEARTH_MSEC 8000U
#define FILELOCK_PROGRESS_SAMPLE_MSEC 200U
#define FILELOCK_MAX_ARGS 16

struct FileLockToken {
   uint32_t signature;
   bool portable;
   char *pathName;
   char *member;   /* path of the member file, or the implicit marker */
};

struct FileLockActiveEntry {
   std::string dirName;
   uint32_t age;
   bool marked;
};

struct FileLockActiveList {
   std::list<FileLockActiveEntry> entries;
};

namespace {

/* Stands for "no member file": a shared lock granted without files. */
char gImplicitMarker;
char *const kImplicitLock = &gImplicitMarker;

std::atomic<char *> gMachineID{nullptr};

std::string Join(const char *dir, const char *name)
{
   return std::string(dir) + DIRSEPS + name;
}

/* Every member carries its lock directory's location checksum. */
std::string LocationChecksum(const std::string &lockDir)
{
   char *hash = Util_HashStringDecimal(lockDir.c_str());
   std::string result = hash;
   free(hash);
   return result;
}

/* A valid entry name: M, D or E, five decimal digits, ".lck". */
bool ValidEntryName(const char *name)
{
   if (strlen(name) != 10) {
      return false;
   }
   if (name[0] != 'M' && name[0] != 'D' && name[0] != 'E') {
      return false;
   }
   for (int i = 1; i <= 5; i++) {
      if (name[i] < '0' || name[i] > '9') {
         return false;
      }
   }
   return strcmp(name + 6, FILELOCK_SUFFIX) == 0;
}

/* Stands for a member that is no regular file (a FIFO, a link, a device). */
constexpr int kBrokenMember = EBADFD;

/*
 * Opens the lock directory itself, never through a link: -1 with errno
 * (ELOOP for a link, ENOTDIR for anything else that is no directory).
 */
int OpenLockDirectory(const std::string &lockDir)
{
   return Posix_Open(lockDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

/* The names in the open directory dirFd; FALSE (errno set) on failure. */
bool ListEntries(int dirFd, std::vector<std::string> &names)
{
   names.clear();
   int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
   if (copy == -1) {
      return false;
   }
   DIR *dir = fdopendir(copy);
   if (dir == NULL) {
      int err = errno;
      close(copy);
      errno = err;
      return false;
   }
   rewinddir(dir);
   while (true) {
      errno = 0;
      struct dirent *entry = readdir(dir);
      if (entry == NULL) {
         break;
      }
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
         names.push_back(entry->d_name);
      }
   }
   int err = errno;
   closedir(dir);
   errno = err;
   return err == 0;
}

/*
 * Deletes one entry of the lock directory; ENOENT counts as done.  Only an
 * entry of the lock-entry form is touched, and only when it is what its
 * name says (an empty directory for D, a regular file for E and M): a
 * user's file that found its way here is logged and left alone.
 */
int FileLockRemoveLockingFile(int dirFd, const char *lockDir, const char *fileName)
{
   static const char fn[] = "FileLockRemoveLockingFile";
   if (!ValidEntryName(fileName)) {
      Log("FILE: %s leaving '%s' in '%s' alone: not a lock entry.\n", fn, fileName,
          lockDir);
      return 0;
   }
   struct stat st;
   if (fstatat(dirFd, fileName, &st, AT_SYMLINK_NOFOLLOW) == -1) {
      return errno == ENOENT ? 0 : errno;
   }
   bool isDir = fileName[0] == 'D';
   if (isDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      Log("FILE: %s leaving '%s' in '%s' alone: not a lock entry.\n", fn, fileName,
          lockDir);
      return 0;
   }
   if (unlinkat(dirFd, fileName, isDir ? AT_REMOVEDIR : 0) == -1 && errno != ENOENT) {
      int err = errno;
      Log("FILE: %s of '%s' in '%s' failed: %s\n", fn, fileName, lockDir,
          Err_Errno2String(err));
      return err;
   }
   return 0;
}

void FreeValues(FileLockValues *values)
{
   free(values->machineID);
   free(values->executionID);
   free(values->lockType);
   free(values->locationChecksum);
   free(values->memberName);
   memset(values, 0, sizeof *values);
}

/* Splits the member text at spaces; FALSE when there are too many fields. */
bool SplitFields(const char *text, std::vector<std::string> &fields)
{
   fields.clear();
   std::string field;
   for (const char *p = text;; p++) {
      if (*p == ' ' || *p == '\0') {
         if (!field.empty()) {
            if (fields.size() == FILELOCK_MAX_ARGS) {
               return false;
            }
            fields.push_back(field);
            field.clear();
         }
         if (*p == '\0') {
            return true;
         }
      } else {
         field += *p;
      }
   }
}

bool ParseNameValue(const std::string &field, std::string &name, std::string &value)
{
   size_t eq = field.find('=');
   if (eq == std::string::npos || eq == 0 || eq + 1 == field.size()) {
      return false;
   }
   name = field.substr(0, eq);
   value = field.substr(eq + 1);
   return true;
}

bool ParseUnsigned32(const std::string &text, uint32_t *value)
{
   if (text.empty() || text.size() > 10) {
      return false;
   }
   uint64_t v = 0;
   for (char c : text) {
      if (c < '0' || c > '9') {
         return false;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
   }
   if (v > 0xFFFFFFFFULL) {
      return false;
   }
   *value = static_cast<uint32_t>(v);
   return true;
}

/*
 * Reads one member file into values.  A malformed member is deleted (when
 * removeProblematic) and reported as ENOENT so that scanners skip it.  A
 * member that is no regular file is never opened for reading in a way that
 * could block (a FIFO) nor followed (a link): it answers kBrokenMember and
 * stays where it is.
 */
int FileLockMemberValues(int dirFd, const char *lockDir, const char *fileName,
                         char *buffer, FileLockValues *values, bool removeProblematic)
{
   static const char fn[] = "FileLockMemberValues";
   std::vector<std::string> argv;
   bool problematic = false;

   memset(values, 0, sizeof *values);

   norvane::FdGuard desc(openat(dirFd, fileName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
   if (desc.Get() == -1) {
      int err = errno;
      if (err == ELOOP) {
         Log("FILE: %s '%s' in '%s' is a link: a broken member.\n", fn, fileName, lockDir);
         return kBrokenMember;
      }
      if (err != ENOENT) {
         Warning("FILE: %s open failure on '%s' in '%s': %s\n", fn, fileName, lockDir,
                 Err_Errno2String(err));
      }
      return err;
   }

   struct stat st;
   if (fstat(desc.Get(), &st) == -1) {
      int err = errno;
      Warning("FILE: %s file size failure on '%s' in '%s': %s\n", fn, fileName, lockDir,
              Err_Errno2String(err));
      return err;
   }
   if (!S_ISREG(st.st_mode)) {
      Log("FILE: %s '%s' in '%s' is no regular file: a broken member.\n", fn, fileName,
          lockDir);
      return kBrokenMember;
   }

   if (st.st_size != FILELOCK_DATA_SIZE) {
      Warning("FILE: %s file '%s' in '%s': size %lu, required size %zd\n", fn, fileName,
              lockDir, (unsigned long)st.st_size, (ssize_t)FILELOCK_DATA_SIZE);
      problematic = true;
   } else {
      size_t got = 0;
      while (got < FILELOCK_DATA_SIZE) {
         ssize_t n = pread(desc.Get(), buffer + got, FILELOCK_DATA_SIZE - got,
                           static_cast<off_t>(got));
         if (n == -1 && errno == EINTR) {
            continue;
         }
         if (n == -1) {
            int err = errno;
            Warning("FILE: %s read failure on '%s' in '%s': %s\n", fn, fileName, lockDir,
                    Err_Errno2String(err));
            return err;
         }
         if (n == 0) {
            break;
         }
         got += static_cast<size_t>(n);
      }
      if (got != FILELOCK_DATA_SIZE) {
         Warning("FILE: %s read length issue on '%s' in '%s': %zd and %zd\n", fn, fileName,
                 lockDir, (ssize_t)got, (ssize_t)FILELOCK_DATA_SIZE);
         return EIO;
      }
      buffer[FILELOCK_DATA_SIZE - 1] = '\0';
      problematic = !SplitFields(buffer, argv);
   }
   desc.Close();

   /* The older form: machine pid number type time extra. */
   std::string name;
   std::string value;
   if (!problematic && argv.size() == 6 &&
       argv[1].find_first_of("-()") == std::string::npos &&
       ParseNameValue(argv[5], name, value)) {
      argv = {argv[0], argv[1] + "-" + argv[4], argv[2], argv[3], argv[4], argv[5]};
   }

   uint32_t number = 0;
   std::string location;
   bool haveLocation = false;
   if (!problematic) {
      problematic = argv.size() < 5 || argv.size() > FILELOCK_MAX_ARGS ||
                    !ParseUnsigned32(argv[2], &number) ||
                    (argv[3] != "S" && argv[3] != "X");
   }
   for (size_t i = 5; !problematic && i < argv.size(); i++) {
      if (!ParseNameValue(argv[i], name, value)) {
         problematic = true;
      } else if (name == "lc") {
         location = value;
         haveLocation = true;
      }
   }

   if (problematic) {
      Warning("FILE: %s removing problematic lock file '%s' in '%s'\n", fn, fileName,
              lockDir);
      Log("FILE: %s '%s' contents are:\n", fn, fileName);
      for (size_t i = 0; i < argv.size(); i++) {
         Log("FILE: %s %s argv[%u]: '%s'\n", fn, fileName, (unsigned)i,
             argv[i].c_str());
      }
      if (!removeProblematic) {
         return ENOENT;
      }
      int err = FileLockRemoveLockingFile(dirFd, lockDir, fileName);
      return err == 0 ? ENOENT : err;
   }

   values->machineID = FileStrdup(argv[0]);
   values->executionID = FileStrdup(argv[1]);
   values->lamportNumber = number;
   values->lockType = FileStrdup(argv[3]);
   values->exclusivity = argv[3] == "X";
   values->locationChecksum = haveLocation ? FileStrdup(location) : NULL;
   values->memberName = Util_SafeStrdup(fileName);
   return 0;
}

int FileLockWaitForPossession(const char *lockDir, const char *fileName,
                              FileLockValues *memberValues, FileLockValues *myValues);

/*
 * A broken member cannot be judged, so it counts as a holder: wait the
 * normal wait until it is gone or has become a regular file (0), or the
 * wait runs out (EAGAIN).
 */
int FileLockWaitForBrokenMember(const char *lockDir, const char *fileName,
                                FileLockValues *myValues)
{
   while (true) {
      struct stat st;
      if (fstatat(myValues->lockDirFd, fileName, &st, AT_SYMLINK_NOFOLLOW) == -1) {
         return errno == ENOENT ? 0 : errno;
      }
      if (S_ISREG(st.st_mode)) {
         return 0;
      }
      if (myValues->maxWaitTimeMsec == 0 ||
          FileLockWaitStep(myValues->startTimeMsec, myValues->maxWaitTimeMsec) != 0) {
         Log("FILE: %s timeout on '%s' in '%s': a broken member\n",
             "FileLockWaitForPossession", fileName, lockDir);
         return EAGAIN;
      }
   }
}

/* Runs the callback over the members unless someone is still choosing. */
int FileLockScanDirectory(const char *lockDir, FileLockScannerFunc func,
                          FileLockValues *myValues, bool cleanUp)
{
   static const char fn[] = "FileLockScanDirectory";
   int dirFd = myValues->lockDirFd;
   std::vector<std::string> names;
   if (!ListEntries(dirFd, names)) {
      Log("FILE: %s: Could not read the directory '%s': %d\n", fn, lockDir, errno);
      return EDOM;
   }

   FileLockActiveList *active = myValues->lockList;
   std::vector<std::string> members;

   for (const auto &name : names) {
      if (!ValidEntryName(name.c_str())) {
         Log("FILE: %s leaving %s in '%s' alone; invalid file name.\n", fn, name.c_str(),
             lockDir);
         continue;
      }
      if (name[0] == 'D') {
         if (cleanUp) {
            bool found = false;
            for (auto &entry : active->entries) {
               if (entry.dirName == name) {
                  entry.marked = true;
                  found = true;
               }
            }
            if (!found) {
               active->entries.push_back({name, 0, true});
            }
         }
      } else if (name[0] == 'M') {
         members.push_back(name);
      }
   }

   if (active != NULL && !active->entries.empty()) {
      return 0;
   }

   char buffer[FILELOCK_DATA_SIZE];
   int err = 0;
   for (const auto &member : members) {
      if (member == myValues->memberName) {
         err = func(lockDir, member.c_str(), myValues, myValues);
         if (err != 0) {
            return err;
         }
         continue;
      }

      FileLockValues memberValues;
      err = FileLockMemberValues(dirFd, lockDir, member.c_str(), buffer, &memberValues,
                                 true);
      if (err == kBrokenMember) {
         /* Only the wait for possession honours it; choosing a number skips it. */
         err = func == FileLockWaitForPossession
                  ? FileLockWaitForBrokenMember(lockDir, member.c_str(), myValues)
                  : 0;
         if (err != 0) {
            return err;
         }
         continue;
      }
      if (err == ENOENT) {
         err = 0;
         continue;
      }
      if (err != 0) {
         return err;
      }

      std::string reason;
      if (OldMachineIDMatch(myValues->machineID, memberValues.machineID)) {
         if (!FileLockValidExecutionID(memberValues.executionID)) {
            reason = std::string("invalid executionID ") + memberValues.executionID + ".";
         } else if (strcmp(memberValues.executionID, myValues->executionID) == 0 &&
                    memberValues.locationChecksum != NULL &&
                    myValues->locationChecksum != NULL &&
                    strcmp(memberValues.locationChecksum,
                           myValues->locationChecksum) != 0) {
            reason = "lock file has been moved.";
         }
      }
      if (!reason.empty()) {
         Log("FILE: %s discarding %s from %s': %s\n", fn, member.c_str(), lockDir,
             reason.c_str());
         err = FileLockRemoveLockingFile(dirFd, lockDir, member.c_str());
      } else {
         err = func(lockDir, member.c_str(), &memberValues, myValues);
      }
      FreeValues(&memberValues);
      if (err != 0) {
         return err;
      }
   }
   return 0;
}

/* Scans until no entry directory is in progress; abandons stale ones. */
int FileLockScanner(const char *lockDir, FileLockScannerFunc func,
                    FileLockValues *myValues, bool cleanUp)
{
   FileLockActiveList tracked;
   std::list<FileLockActiveEntry> &active = tracked.entries;
   myValues->lockList = cleanUp ? &tracked : NULL;

   int err;
   while (true) {
      err = FileLockScanDirectory(lockDir, func, myValues, cleanUp);
      if (err != 0 || active.empty()) {
         break;
      }
      for (auto it = active.begin(); it != active.end();) {
         if (!it->marked) {
            it = active.erase(it);
            continue;
         }
         if (it->age > FILELOCK_PROGRESS_DEARTH_MSEC) {
            Log("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner",
                it->dirName.c_str(), lockDir);
            std::string name = it->dirName;
            name[0] = 'E';
            FileLockRemoveLockingFile(myValues->lockDirFd, lockDir, name.c_str());
            name[0] = 'M';
            FileLockRemoveLockingFile(myValues->lockDirFd, lockDir, name.c_str());
            FileLockRemoveLockingFile(myValues->lockDirFd, lockDir, it->dirName.c_str());
            it = active.erase(it);
            continue;
         }
         it->age += FILELOCK_PROGRESS_SAMPLE_MSEC;
         it->marked = false;
         ++it;
      }
      FileRandomSleep(FILELOCK_PROGRESS_SAMPLE_MSEC, FILELOCK_PROGRESS_SAMPLE_MSEC);
   }
   myValues->lockList = NULL;
   return err;
}

/* Waits while a conflicting member ahead of me is present. */
int FileLockWaitForPossession(const char *lockDir, const char *fileName,
                              FileLockValues *memberValues, FileLockValues *myValues)
{
   static const char fn[] = "FileLockWaitForPossession";
   bool ahead = memberValues->lamportNumber < myValues->lamportNumber ||
                (memberValues->lamportNumber == myValues->lamportNumber &&
                 strcmp(memberValues->memberName, myValues->memberName) < 0);
   if (!ahead) {
      return 0;
   }
   if (strcmp(memberValues->lockType, "X") != 0 && strcmp(myValues->lockType, "X") != 0) {
      return 0;
   }

   bool local = OldMachineIDMatch(myValues->machineID, memberValues->machineID);
   std::string path = Join(lockDir, fileName);
   while (true) {
      if (myValues->maxWaitTimeMsec == 0) {
         return EAGAIN;
      }
      if (FileLockWaitStep(myValues->startTimeMsec, myValues->maxWaitTimeMsec) != 0) {
         if (local) {
            Log("FILE: %s timeout on '%s' due to a local process '%s'\n", fn,
                path.c_str(), memberValues->executionID);
         } else {
            Log("FILE: %s timeout on '%s' due to another machine '%s'\n", fn,
                path.c_str(), memberValues->machineID);
         }
         return EAGAIN;
      }
      /*
       * Names are reused: once the member is gone a later locker may draw the
       * same name.  A different member under the name is behind me (it chose
       * its number after mine was visible), so it ends this wait too.
       */
      FileLockValues now;
      char buffer[FILELOCK_DATA_SIZE];
      int err = FileLockMemberValues(myValues->lockDirFd, lockDir, fileName, buffer, &now,
                                     true);
      if (err == kBrokenMember) {
         return FileLockWaitForBrokenMember(lockDir, fileName, myValues);
      }
      if (err != 0) {
         return err == ENOENT ? 0 : err;
      }
      bool same = now.lamportNumber == memberValues->lamportNumber &&
                  strcmp(now.executionID, memberValues->executionID) == 0 &&
                  strcmp(now.machineID, memberValues->machineID) == 0;
      FreeValues(&now);
      if (!same) {
         return 0;
      }
      if (local && !FileLockValidExecutionID(memberValues->executionID)) {
         return FileLockRemoveLockingFile(myValues->lockDirFd, lockDir, fileName);
      }
   }
}

/*
 * A shared lock on a location we cannot write: no member can be made, but
 * an exclusive holder already present is still honoured (a broken member
 * too).  Members of dead local processes are ignored (they cannot be
 * removed from here).
 */
int FileLockImplicitWait(const std::string &lockDir, FileLockValues *myValues)
{
   static const char fn[] = "FileLockIntrinsicPortable";
   char buffer[FILELOCK_DATA_SIZE];

   norvane::FdGuard dir(OpenLockDirectory(lockDir));
   if (dir.Get() == -1) {
      return 0;   /* No lock directory (or none we may read): nothing to honour. */
   }
   while (true) {
      std::vector<std::string> names;
      if (!ListEntries(dir.Get(), names)) {
         return 0;
      }
      std::string blocker;
      std::string blockerID;
      for (const auto &name : names) {
         if (!blocker.empty() || name[0] != 'M' || !ValidEntryName(name.c_str())) {
            continue;
         }
         FileLockValues member;
         int err = FileLockMemberValues(dir.Get(), lockDir.c_str(), name.c_str(), buffer,
                                        &member, false);
         if (err == kBrokenMember) {
            blocker = name;
            blockerID = "a broken member";
         } else if (err == 0) {
            bool dead = OldMachineIDMatch(myValues->machineID, member.machineID) &&
                        !FileLockValidExecutionID(member.executionID);
            if (member.exclusivity && !dead) {
               blocker = name;
               blockerID = member.executionID;
            }
            FreeValues(&member);
         }
      }

      if (blocker.empty()) {
         return 0;
      }
      if (myValues->maxWaitTimeMsec == 0 ||
          FileLockWaitStep(myValues->startTimeMsec, myValues->maxWaitTimeMsec) != 0) {
         Log("FILE: %s timeout on '%s' due to '%s'\n", fn,
             Join(lockDir.c_str(), blocker.c_str()).c_str(), blockerID.c_str());
         return EAGAIN;
      }
   }
}

/*
 * Step 2 of an attempt: make sure the lock directory is a real directory,
 * open it (*dirFd) and make the entry directory; 0 or an error number.
 */
int FileLockCreateEntryDirectory(const std::string &lockDir, int *dirFd,
                                 std::string &entryName, std::string &memberName)
{
   static const char fn[] = "FileLockCreateEntryDirectory";
   uint64_t start = FileNowMsec();

   auto openLockDir = [&]() -> int {
      while (*dirFd == -1) {
         struct stat st;
         if (Posix_Lstat(lockDir.c_str(), &st) == -1) {
            int err = errno;
            if (err != ENOENT) {
               Warning("FILE: %s stat failure on '%s': %s\n", fn, lockDir.c_str(),
                       Err_Errno2String(err));
               return err;
            }
            if (Posix_Mkdir(lockDir.c_str(), 0777) == -1 && errno != EEXIST) {
               err = errno;
               Warning("FILE: %s creation failure on '%s': %s\n", fn, lockDir.c_str(),
                       Err_Errno2String(err));
               return err;
            }
            continue;
         }
         if (S_ISLNK(st.st_mode)) {
            Warning("FILE: %s: '%s' is a link, not a lock directory.\n", fn,
                    lockDir.c_str());
            return ELOOP;
         }
         if (!S_ISDIR(st.st_mode)) {
            Warning("FILE: %s: '%s' is not a directory.\n", fn, lockDir.c_str());
            return ENOTDIR;
         }
         *dirFd = OpenLockDirectory(lockDir);
         if (*dirFd == -1 && errno != ENOENT) {   /* ENOENT: removed in between */
            int err = errno;
            Warning("FILE: %s open failure on '%s': %s\n", fn, lockDir.c_str(),
                    Err_Errno2String(err));
            return err;
         }
      }
      return 0;
   };

   while (true) {
      int err = openLockDir();
      if (err != 0) {
         return err;
      }
      unsigned number = (FileRandomNumber() >> 8) & 0xFFFF;
      char name[16];
      snprintf(name, sizeof name, "D%05u%s", number, FILELOCK_SUFFIX);
      entryName = name;
      name[0] = 'M';
      memberName = name;

      if (mkdirat(*dirFd, entryName.c_str(), 0777) == 0) {
         struct stat mst;
         if (fstatat(*dirFd, memberName.c_str(), &mst, AT_SYMLINK_NOFOLLOW) == -1) {
            return 0;
         }
         if (unlinkat(*dirFd, entryName.c_str(), AT_REMOVEDIR) == -1) {
            err = errno;
            Warning("FILE: %s unable to remove '%s' in '%s': %s\n", fn, entryName.c_str(),
                    lockDir.c_str(), Err_Errno2String(err));
            return err;
         }
      } else if (errno == ENOENT) {
         /* The last holder removed the empty lock directory meanwhile: anew. */
         close(*dirFd);
         *dirFd = -1;
      } else if (errno != EEXIST) {
         err = errno;
         Warning("FILE: %s creation failure on '%s' in '%s': %s\n", fn, entryName.c_str(),
                 lockDir.c_str(), Err_Errno2String(err));
         return err;
      }

      if (FileNowMsec() - start > FILELOCK_PROGRESS_DEARTH_MSEC) {
         Warning("FILE: %s lack of progress on '%s'\n", fn, lockDir.c_str());
         return EBUSY;
      }
   }
}

/* Steps 3 to 6: write the member as E, take a number, rename E to M. */
int FileLockCreateMemberFile(const std::string &entryName, const std::string &memberName,
                             const std::string &lockDir, FileLockValues *myValues)
{
   static const char fn[] = "FileLockCreateMemberFile";
   int dirFd = myValues->lockDirFd;
   norvane::FdGuard desc(openat(dirFd, entryName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
   if (desc.Get() == -1) {
      return errno != 0 ? errno : EIO;
   }

   int err = FileLockScanner(lockDir.c_str(), FileLockMaxNumberCallback, myValues,
                             false);
   if (err != 0) {
      return err;
   }
   myValues->lamportNumber++;

   int pid = 0;
   unsigned long startTime = 0;
   sscanf(myValues->executionID, "%d-%lu", &pid, &startTime);

   char buffer[FILELOCK_DATA_SIZE];
   memset(buffer, 0, sizeof buffer);
   int len = snprintf(buffer, sizeof buffer, "%s %s %u %s %lu lc=%s",
                      myValues->machineID, myValues->executionID,
                      myValues->lamportNumber, myValues->lockType, startTime,
                      myValues->locationChecksum);
   if (len < 0 || len >= FILELOCK_DATA_SIZE) {
      return ENAMETOOLONG;
   }

   size_t written = 0;
   while (written < sizeof buffer) {
      ssize_t n = write(desc.Get(), buffer + written, sizeof buffer - written);
      if (n == -1 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         err = n == -1 ? errno : EIO;
         Warning("FILE: %s write of '%s' in '%s' failed: %s\n", fn, entryName.c_str(),
                 lockDir.c_str(), Err_Errno2String(err));
         return err;
      }
      written += static_cast<size_t>(n);
   }
   int fd = desc.Release();
   if (close(fd) == -1) {
      err = errno;
      Warning("FILE: %s close of '%s' in '%s' failed: %s\n", fn, entryName.c_str(),
              lockDir.c_str(), Err_Errno2String(err));
      return err;
   }

   if (renameat(dirFd, entryName.c_str(), dirFd, memberName.c_str()) == -1) {
      err = errno;
      Warning("FILE: %s rename of '%s' to '%s' in '%s' failed: %s\n", fn,
              entryName.c_str(), memberName.c_str(), lockDir.c_str(),
              Err_Errno2String(err));
      return err;
   }
   return 0;
}

FileLockToken *NewToken(const char *pathName, char *member)
{
   FileLockToken *token = static_cast<FileLockToken *>(Util_SafeMalloc(sizeof *token));
   token->signature = FILELOCK_SIGNATURE;
   token->portable = true;
   token->pathName = Util_SafeStrdup(pathName);
   token->member = member;
   return token;
}

FileLockToken *FileLockIntrinsicPortable(const char *pathName, bool exclusivity,
                                         uint32_t maxWaitMsec, int *err)
{
   static const char fn[] = "FileLockIntrinsicPortable";
   std::string lockDir = std::string(pathName) + FILELOCK_SUFFIX;
   std::string location = LocationChecksum(lockDir);
   std::string executionID = FileLockProcessExecutionID(getpid());

   FileLockValues myValues;
   memset(&myValues, 0, sizeof myValues);
   myValues.machineID = const_cast<char *>(FileLockGetMachineID());
   myValues.executionID = const_cast<char *>(executionID.c_str());
   myValues.lockType = const_cast<char *>(exclusivity ? "X" : "S");
   myValues.locationChecksum = const_cast<char *>(location.c_str());
   myValues.lamportNumber = 0;
   myValues.exclusivity = exclusivity;
   myValues.startTimeMsec = FileNowMsec();
   myValues.maxWaitTimeMsec = maxWaitMsec;

   norvane::FdGuard dir;
   std::string entryName;
   std::string memberName;
   *err = FileLockCreateEntryDirectory(lockDir, dir.Out(), entryName, memberName);
   if (*err != 0) {
      if ((*err == EACCES || *err == EROFS) && !exclusivity) {
         *err = FileLockImplicitWait(lockDir, &myValues);
         if (*err == EAGAIN) {
            *err = 0;
            return NULL;
         }
         if (*err != 0) {
            return NULL;
         }
         Log("FILE: %s implicit %s lock succeeded on '%s'.\n", fn, "S", pathName);
         return NewToken(pathName, kImplicitLock);
      }
      return NULL;
   }
   myValues.lockDirFd = dir.Get();
   myValues.memberName = const_cast<char *>(memberName.c_str());
   std::string entryFile = entryName;
   entryFile[0] = 'E';

   *err = FileLockCreateMemberFile(entryFile, memberName, lockDir, &myValues);
   if (*err == 0) {
      unlinkat(dir.Get(), entryName.c_str(), AT_REMOVEDIR);
      *err = FileLockScanner(lockDir.c_str(), FileLockWaitForPossession, &myValues,
                             true);
      if (*err == 0) {
         return NewToken(pathName, FileStrdup(Join(lockDir.c_str(), memberName.c_str())));
      }
   }

   int saved = *err;
   unlinkat(dir.Get(), entryFile.c_str(), 0);
   unlinkat(dir.Get(), memberName.c_str(), 0);
   unlinkat(dir.Get(), entryName.c_str(), AT_REMOVEDIR);
   Posix_Rmdir(lockDir.c_str());   /* Only when empty; never through a link. */
   *err = saved == EAGAIN ? 0 : saved;
   return NULL;
}

void ReportFailure(int err, int *errOut, MsgList **msgs)
{
   if (errOut != NULL) {
      *errOut = err;
   }
   if (err != 0) {
      MsgList_Append(msgs, MSGID(fileLock.posix)
                     "A file locking error (%d) has occurred: %s.",
                     err, Err_Errno2String(err));
   }
}

/* The members of the other hosts in ids, removed from one lock directory. */
void FileLockRemoveForeignMembers(const std::string &lockDir,
                                  const std::vector<std::string> &ids)
{
   norvane::FdGuard dir(OpenLockDirectory(lockDir));
   std::vector<std::string> names;
   if (dir.Get() == -1 || !ListEntries(dir.Get(), names)) {
      return;
   }
   char buffer[FILELOCK_DATA_SIZE];
   for (const auto &name : names) {
      if (name[0] != 'M' || !ValidEntryName(name.c_str())) {
         continue;
      }
      FileLockValues member;
      if (FileLockMemberValues(dir.Get(), lockDir.c_str(), name.c_str(), buffer, &member,
                               true) != 0) {
         continue;
      }
      for (const auto &id : ids) {
         if (id == member.machineID) {
            FileLockRemoveLockingFile(dir.Get(), lockDir.c_str(), name.c_str());
            break;
         }
      }
      FreeValues(&member);
   }
}

/* Removal of a whole lock directory or of its stale members. */
int FileLockRemoveFiles(const char *pathName, bool staleOnly)
{
   char *canonical = FileLockCanonicalPath(pathName);
   if (canonical == NULL) {
      return EINVAL;
   }
   std::string lockDir = std::string(canonical) + FILELOCK_SUFFIX;
   char *dirPart = NULL;
   File_GetPathName(canonical, &dirPart, NULL);
   std::string parent = *dirPart != '\0' ? dirPart : DIRSEPS;
   free(dirPart);
   free(canonical);

   struct stat st;
   if (Posix_Lstat(lockDir.c_str(), &st) == -1) {
      return errno == ENOENT ? 0 : errno;
   }
   if (!S_ISDIR(st.st_mode)) {
      /* Not ours: never delete what is not a lock directory. */
      return EINVAL;
   }

   norvane::FdGuard dir(OpenLockDirectory(lockDir));
   if (dir.Get() == -1) {
      return errno == ENOENT ? 0 : errno;
   }
   std::vector<std::string> names;
   if (!ListEntries(dir.Get(), names)) {
      return errno;
   }

   int err = 0;
   std::vector<std::string> foreignIDs;
   char buffer[FILELOCK_DATA_SIZE];
   for (const auto &name : names) {
      if (!staleOnly) {
         int e = FileLockRemoveLockingFile(dir.Get(), lockDir.c_str(), name.c_str());
         if (e != 0 && err == 0) {
            err = e;
         }
      } else if (err == 0 && name[0] == 'M' && ValidEntryName(name.c_str())) {
         FileLockValues member;
         int e = FileLockMemberValues(dir.Get(), lockDir.c_str(), name.c_str(), buffer,
                                      &member, true);
         if (e == 0) {
            if (OldMachineIDMatch(FileLockGetMachineID(), member.machineID)) {
               if (FileLockValidExecutionID(member.executionID)) {
                  err = EBUSY;
               } else {
                  err = FileLockRemoveLockingFile(dir.Get(), lockDir.c_str(), name.c_str());
               }
            } else {
               foreignIDs.push_back(member.machineID);
            }
            FreeValues(&member);
         } else if (e != ENOENT && e != kBrokenMember) {
            err = e;
         }
      }
   }

   if (!staleOnly) {
      if (err == 0 && Posix_Rmdir(lockDir.c_str()) == -1 && errno != ENOENT) {
         err = errno;
      }
      return err;
   }
   if (err != 0 || foreignIDs.empty()) {
      return err;
   }

   /* Members of the same other hosts, in every lock directory beside P. */
   char **siblings = NULL;
   int count = File_ListDirectory(parent.c_str(), &siblings);
   for (int i = 0; i < count; i++) {
      size_t len = strlen(siblings[i]);
      std::string sibling = Join(parent.c_str(), siblings[i]);
      free(siblings[i]);
      if (len < 4 || strcmp(sibling.c_str() + sibling.size() - 4, FILELOCK_SUFFIX) != 0) {
         continue;
      }
      FileLockRemoveForeignMembers(sibling, foreignIDs);
      Posix_Rmdir(sibling.c_str());   /* Only when empty; never through a link. */
   }
   free(siblings);
   return 0;
}

} // namespace

namespace {

std::atomic<const FileClock *> gClock{nullptr};

} // namespace

void File_SetClock(const FileClock *clock)
{
   gClock.store(clock, std::memory_order_release);
}

uint64_t FileNowMsec(void)
{
   const FileClock *clock = gClock.load(std::memory_order_acquire);
   if (clock != NULL) {
      return clock->nowMsec();
   }
   return Hostinfo_SystemTimerNS() / 1000000;
}

void FileSleepMsec(uint32_t msec)
{
   const FileClock *clock = gClock.load(std::memory_order_acquire);
   if (clock != NULL) {
      clock->sleepMsec(msec);
      return;
   }
   Util_Usleep(static_cast<uint64_t>(msec) * 1000);
}

int FileLockWaitStep(uint64_t startMsec, uint32_t maxWaitMsec)
{
   uint64_t elapsed = FileNowMsec() - startMsec;
   if (maxWaitMsec != FILELOCK_INFINITE_WAIT && elapsed >= maxWaitMsec) {
      return EAGAIN;
   }
   if (elapsed <= 2000) {
      FileRandomSleep(50, 100);
   } else if (elapsed >= 20000) {
      FileRandomSleep(1000, 2000);
   } else {
      FileRandomSleep(static_cast<uint32_t>(elapsed / 20),
                      static_cast<uint32_t>(elapsed / 10));
   }
   return 0;
}

char *FileLockCanonicalPath(const char *path)
{
   if (path == NULL || *path == '\0') {
      return NULL;
   }
   char *dir = NULL;
   char *base = NULL;
   File_GetPathName(path, &dir, &base);
   std::string result;
   bool ok = true;

   if (*dir != '\0') {
      char *full = File_FullPath(dir);
      if (full == NULL) {
         ok = false;
      } else {
         result = std::string(full) + DIRSEPS + base;
         free(full);
      }
   } else if (File_IsFullPath(path)) {
      result = std::string(DIRSEPS) + base;
   } else {
      result = std::string(".") + DIRSEPS + base;
   }
   free(dir);
   free(base);
   return ok ? FileStrdup(result) : NULL;
}

/*
 * "<pid>-<start ticks><(comm)>" from the process's stat file: the start time
 * is field 22 and tells a process from a later one with the same pid.
 */
std::string FileLockProcessExecutionID(int pid)
{
   std::string fallback = std::to_string(pid) + "-0";
   char path[64];
   snprintf(path, sizeof path, "/proc/%d/stat", pid);
   char *hostPath = HostPath_Get(path);
   if (hostPath == NULL) {
      return fallback;
   }
   int fd = Posix_Open(hostPath, O_RDONLY, 0);
   free(hostPath);
   if (fd == -1) {
      return fallback;
   }
   char buffer[1024];
   ssize_t n;
   do {
      n = read(fd, buffer, sizeof buffer - 1);
   } while (n == -1 && errno == EINTR);
   close(fd);
   if (n <= 0) {
      return fallback;
   }
   buffer[n] = '\0';

   const char *open = strchr(buffer, '(');
   const char *close = strrchr(buffer, ')');
   if (open == NULL || close == NULL || close < open) {
      return fallback;
   }
   std::string comm(open, static_cast<size_t>(close - open + 1));
   for (char &c : comm) {
      if (c == ' ') {
         c = '_';
      }
   }
   if (comm.size() > 64) {
      comm = comm.substr(0, 63) + ")";
   }

   /* Fields after the command name start with field 3 (the state). */
   const char *p = close + 1;
   std::string field;
   int index = 2;
   while (*p != '\0') {
      while (*p == ' ') {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      const char *end = p;
      while (*end != ' ' && *end != '\0') {
         end++;
      }
      index++;
      if (index == 22) {
         field.assign(p, static_cast<size_t>(end - p));
         break;
      }
      p = end;
   }
   if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) {
      return fallback;
   }
   return std::to_string(pid) + "-" + field + comm;
}

extern "C" {

const char *FileLockGetMachineID(void)
{
   char *id = gMachineID.load();
   if (id != nullptr) {
      return id;
   }

   uint32_t hostNameHash = 0;
   uint64_t hardwareID = 0;
   Hostinfo_MachineID(&hostNameHash, &hardwareID);

   uint8_t raw[12];
   for (int i = 0; i < 4; i++) {
      raw[i] = static_cast<uint8_t>(hostNameHash >> (8 * i));
   }
   for (int i = 0; i < 8; i++) {
      raw[4 + i] = static_cast<uint8_t>(hardwareID >> (8 * i));
   }
   char encoded[32];
   if (!Base64_Encode(raw, sizeof raw, encoded, sizeof encoded, NULL)) {
      encoded[0] = '\0';
   }
   for (char *p = encoded; *p != '\0'; p++) {
      if (*p == '/') {
         *p = '-';
      }
   }

   char *mine = Util_SafeStrdup(encoded);
   char *expected = nullptr;
   if (!gMachineID.compare_exchange_strong(expected, mine)) {
      free(mine);
      return expected;
   }
   return mine;
}

bool FileLockValidExecutionID(const char *executionID)
{
   unsigned pidValue = 0;
   unsigned long startTime = 0;
   int pid;

   if (sscanf(executionID, "%u-%lu", &pidValue, &startTime) == 2) {
      pid = static_cast<int>(pidValue);
   } else if (sscanf(executionID, "%d", &pid) == 1) {
      startTime = 0;
   } else {
      pid = -1;
   }
   if (pid < 0) {
      Warning("FILE: %s parse error on '%s'. Assuming valid.\n",
              "FileLockValidExecutionID", executionID);
      return true;
   }
   if (kill(pid, 0) == -1 && errno == ESRCH) {
      return false;
   }

   std::string now = FileLockProcessExecutionID(pid);
   unsigned nowPid = 0;
   unsigned long nowStart = 0;
   if (sscanf(now.c_str(), "%u-%lu", &nowPid, &nowStart) != 2) {
      nowStart = 0;
   }
   return startTime == 0 || nowStart == 0 || startTime == nowStart;
}

bool OldMachineIDMatch(const char *hostID, const char *otherID)
{
   if (strncmp(otherID, "uuid=", 5) == 0) {
      return false;
   }
   return strcmp(hostID, otherID) == 0;
}

FileLockToken *FileLock_Lock(const char *path, bool readOnly, uint32_t maxWaitMsec,
                             int *err, MsgList **msgs)
{
   int error = 0;
   FileLockToken *token = NULL;
   char *canonical = path != NULL ? FileLockCanonicalPath(path) : NULL;

   if (canonical == NULL) {
      error = EINVAL;
   } else {
      token = FileLockIntrinsicPortable(canonical, !readOnly, maxWaitMsec, &error);
      if (token == NULL && error == 0) {
         error = EAGAIN;
      }
      free(canonical);
   }
   ReportFailure(token == NULL ? error : 0, err, msgs);
   return token;
}

bool FileLock_Unlock(FileLockToken *token, int *err, MsgList **msgs)
{
   VERIFY(token != NULL && token->signature == FILELOCK_SIGNATURE);
   int error = 0;

   if (token->member != kImplicitLock) {
      std::string lockDir = std::string(token->pathName) + FILELOCK_SUFFIX;
      norvane::FdGuard dir(OpenLockDirectory(lockDir));
      char *memberName = NULL;
      File_GetPathName(token->member, NULL, &memberName);
      if (dir.Get() == -1) {
         error = errno == ELOOP || errno == ENOTDIR ? ENOENT : errno;
      } else if (unlinkat(dir.Get(), memberName, 0) == -1) {
         error = errno;
      }
      free(memberName);
      Posix_Rmdir(lockDir.c_str());   /* Only succeeds when empty. */
      free(token->member);
   }
   token->signature = 0;
   free(token->pathName);
   free(token);

   ReportFailure(error, err, msgs);
   return error == 0;
}

bool FileLock_IsLocked(const char *path, int *err, MsgList **msgs)
{
   char *canonical = path != NULL ? FileLockCanonicalPath(path) : NULL;
   if (canonical == NULL) {
      ReportFailure(EINVAL, err, msgs);
      return false;
   }
   std::string lockDir = std::string(canonical) + FILELOCK_SUFFIX;
   free(canonical);

   norvane::FdGuard dir(OpenLockDirectory(lockDir));
   std::vector<std::string> names;
   if (dir.Get() == -1 || !ListEntries(dir.Get(), names)) {
      int error = errno == ENOENT ? 0 : errno;
      ReportFailure(error, err, msgs);
      return false;
   }
   bool locked = false;
   for (const auto &name : names) {
      if (name[0] == 'M' && ValidEntryName(name.c_str())) {
         locked = true;
      }
   }
   ReportFailure(0, err, msgs);
   return locked;
}

bool FileLock_RemoveLockFiles(const char *path, int *err, MsgList **msgs)
{
   int error = path != NULL ? FileLockRemoveFiles(path, false) : EINVAL;
   ReportFailure(error, err, msgs);
   return error == 0;
}

bool FileLock_CleanupStaleLocks(const char *path, int *err, MsgList **msgs)
{
   int error = path != NULL ? FileLockRemoveFiles(path, true) : EINVAL;
   ReportFailure(error, err, msgs);
   return error == 0;
}

char *FileLock_LockedPath(const FileLockToken *token)
{
   return Util_SafeStrdup(token->pathName);
}

} // extern "C"
