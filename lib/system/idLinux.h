/*
 * User-id switches: thin wrappers over the set*id system calls, made as
 * direct system calls so that they change the credentials of the calling
 * thread only (the C library's wrappers change every thread).  A caller that
 * needs the same ids on all threads calls them on each.
 */
#ifndef MISC_IDLINUX_H
#define MISC_IDLINUX_H

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int Id_SetUid(uid_t euid);
int Id_SetGid(gid_t egid);
int Id_SetRESUid(uid_t uid, uid_t euid, uid_t suid);   /* (uid_t)-1 keeps one */
int Id_SetRESGid(gid_t gid, gid_t egid, gid_t sgid);
int Id_SetREUid(uid_t uid, uid_t euid);
int Id_SetREGid(gid_t gid, gid_t egid);

/* Effective user id 0; returns the previous effective id, or (uid_t)-1
 * without change when already root. */
uid_t Id_BeginSuperUser(void);
/* Restores the effective user id given (nothing for (uid_t)-1 or when it is
 * already in force). */
void Id_EndSuperUser(uid_t uid);

/* TRUE when the process runs with changed ids (set-user-id or set-group-id,
 * or the C library says it is in secure mode). */
bool Id_IsSetUGid(void);

#ifdef __cplusplus
}
#endif

#endif
