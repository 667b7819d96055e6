/*
 * POSIX wrappers: the only way the libraries hand a path, a command, a user
 * or group name or an environment variable to the system.  Each wrapper
 * converts its UTF-8 arguments to the current (locale) encoding, calls the
 * system function, converts returned text back to UTF-8 and hands the
 * system's result and errno back unchanged.
 *
 * Common contract: a NULL argument stays NULL.  When a non-NULL argument
 * cannot be represented in the current encoding the system function is not
 * called: errno is ERANGE and the result is the failure value (-1, or NULL
 * for pointer results).  Text results are new UTF-8 strings the caller frees
 * with free(), except where noted.
 *
 * Beside them: spawning a child with an exact set of descriptors, the line
 * reader of the /proc and configuration readers, and the user-id switches
 * (misc/idLinux.h).
 */
#ifndef MISC_POSIX_H
#define MISC_POSIX_H

#include <dirent.h>
#include <grp.h>
#include <mntent.h>
#include <pwd.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <utime.h>

#include "system/idLinux.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define POSIX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define POSIX_SENTINEL __attribute__((sentinel))
#else
#define POSIX_PRINTF(fmt, args)
#define POSIX_SENTINEL
#endif

/* Path wrappers: conversion only. */
int Posix_Open(const char *pathName, int flags, ...);    /* mode only with O_CREAT */
int Posix_Creat(const char *pathName, mode_t mode);
FILE *Posix_Fopen(const char *pathName, const char *mode);
FILE *Posix_Freopen(const char *pathName, const char *mode, FILE *stream);
FILE *Posix_Popen(const char *command, const char *mode);
int Posix_System(const char *command);                  /* the wait status */
int Posix_Stat(const char *pathName, struct stat *statBuf);
int Posix_Lstat(const char *pathName, struct stat *statBuf);
int Posix_Statfs(const char *pathName, struct statfs *statfsBuf);
int Posix_Access(const char *pathName, int mode);
int Posix_EuidAccess(const char *pathName, int mode);
int Posix_Chmod(const char *pathName, mode_t mode);
int Posix_Chown(const char *pathName, uid_t owner, gid_t group);
int Posix_Lchown(const char *pathName, uid_t owner, gid_t group);
int Posix_Utime(const char *pathName, const struct utimbuf *times);
int Posix_Utimes(const char *pathName, const struct timeval times[2]);
int Posix_Truncate(const char *pathName, off_t length);
long Posix_Pathconf(const char *pathName, int name);
int Posix_Mknod(const char *pathName, mode_t mode, dev_t device);
int Posix_Mkfifo(const char *pathName, mode_t mode);
int Posix_Mkdir(const char *pathName, mode_t mode);
int Posix_Rmdir(const char *pathName);
int Posix_Chdir(const char *pathName);
int Posix_Unlink(const char *pathName);
int Posix_Rename(const char *fromPathName, const char *toPathName);
int Posix_Link(const char *oldPath, const char *newPath);
int Posix_Symlink(const char *target, const char *linkPath);
DIR *Posix_OpenDir(const char *pathName);
int Posix_Mount(const char *source, const char *target, const char *fileSystemType,
                unsigned long mountFlags, const void *data);
int Posix_Umount(const char *target);
FILE *Posix_Setmntent(const char *pathName, const char *mode);
int Posix_Setenv(const char *name, const char *value, int overwrite);
int Posix_Unsetenv(const char *name);
void Posix_Perror(const char *message);

/* Wrappers with more than conversion. */
char *Posix_RealPath(const char *pathName);
char *Posix_ReadLink(const char *pathName);
/* Template ending in "XXXXXX": a name that was free a moment ago (the file
 * mkstemp made is closed and removed at once). */
char *Posix_Mktemp(const char *pathTemplate);
/* The value belongs to a process-wide cache and stays readable at least
 * until the variable's value changes twice. */
const char *Posix_Getenv(const char *name);
int Posix_Putenv(char *nameValue);                      /* as given, no conversion */
int Posix_Execv(const char *pathName, char *const argVal[]);
int Posix_Execvp(const char *fileName, char *const argVal[]);
int Posix_Execve(const char *pathName, char *const argVal[], char *const envPtr[]);
int Posix_Execl(const char *pathName, ...) POSIX_SENTINEL;
int Posix_Execlp(const char *fileName, ...) POSIX_SENTINEL;
int Posix_Printf(const char *format, ...) POSIX_PRINTF(1, 2);
int Posix_Fprintf(FILE *stream, const char *format, ...) POSIX_PRINTF(2, 3);

/*
 * Records.  The non-reentrant forms return a static record in UTF-8 that the
 * next call of the same function replaces (not thread-safe); the _r forms
 * copy the converted strings into the caller's buffer (ENOMEM when a string
 * cannot be converted, ERANGE when the buffer is too small).
 */
struct mntent *Posix_Getmntent(FILE *stream);
struct mntent *Posix_Getmntent_r(FILE *stream, struct mntent *entry, char *buffer, int size);
struct passwd *Posix_Getpwnam(const char *name);
struct passwd *Posix_Getpwuid(uid_t uid);
struct passwd *Posix_Getpwent(void);
void Posix_Endpwent(void);
int Posix_Getpwnam_r(const char *name, struct passwd *pw, char *buffer, size_t size,
                     struct passwd **result);
int Posix_Getpwuid_r(uid_t uid, struct passwd *pw, char *buffer, size_t size,
                     struct passwd **result);
int Posix_GetGroupList(const char *user, gid_t group, gid_t *groups, int *numGroups);
struct group *Posix_Getgrnam(const char *name);
int Posix_Getgrnam_r(const char *name, struct group *gr, char *buffer, size_t size,
                     struct group **result);

/* Descriptors and spawning. */
/* inherit true clears FD_CLOEXEC, false sets it; 0 when it already was so. */
int Posix_SetCloseOnExec(int fd, bool inherit);
int Posix_Pipe2CloExec(int fds[2]);
/*
 * Starts argv[0] with exactly the descriptors of fdMap: the child's
 * descriptor i is fdMap[i], for i below numFds, and nothing else is open in
 * it.  envp NULL inherits the environment; cwdFd -1 keeps the working
 * directory; uid/gid (uid_t)-1/(gid_t)-1 keep the ids.  With pid NULL the
 * child is detached (a grandchild that the caller never waits for).
 * 0 on success; -1 with errno on failure (a failure of the child before its
 * exec, a missing program for one, is reported with the child's errno and
 * leaves no child behind).
 */
int Posix_SpawnWithFds(char *const argv[], char *const envp[], int cwdFd, const int *fdMap,
                       size_t numFds, uid_t uid, gid_t gid, bool newSession, pid_t *pid);

/* Line reader. */
typedef enum StdIOReadResult {
   STDIO_READ_ERROR = 0,   /* errno set (E2BIG: the line reached maxLength) */
   STDIO_READ_EOF = 1,
   STDIO_READ_LINE = 2,
} StdIOReadResult;

/* A line without its end-of-line bytes (LF, CR LF or a lone CR) into a new
 * string; maxLength 0 means no limit. */
StdIOReadResult StdIO_ReadNextLine(FILE *stream, char **line, size_t maxLength,
                                   size_t *length);

#ifdef __cplusplus
}
#endif

#endif
