/*
 * The one seam through which fixed host paths ("/etc/norvane/config", /proc,
 * /sys, "/var/run/norvane", the mount table, ...) are read.  A root prefix,
 * set by tests through HostPath_SetRoot() or, for programs run as child
 * processes, through the environment variable NORVANE_HOST_ROOT (read with
 * secure_getenv, so a set-uid program ignores it), is put in front of every
 * absolute host path.  With no prefix the real path is used.
 */
#ifndef MISC_HOSTPATH_H
#define MISC_HOSTPATH_H

#ifdef __cplusplus
extern "C" {
#endif

#define HOSTPATH_ENV "NORVANE_HOST_ROOT"

/* Sets (or with NULL or "" clears) the root prefix for this process and, through
 * HOSTPATH_ENV, for the processes it starts from then on. */
void HostPath_SetRoot(const char *root);

/* The current root prefix: "" when none is set.  Never NULL; valid until the
 * next HostPath_SetRoot(). */
const char *HostPath_GetRoot(void);

/*
 * The host path as it is to be opened: the prefix followed by the absolute
 * path.  Relative paths are returned unchanged.  The caller frees the result
 * with free(); NULL only when memory runs out.
 */
char *HostPath_Get(const char *path);

#ifdef __cplusplus
}
#endif

#endif
