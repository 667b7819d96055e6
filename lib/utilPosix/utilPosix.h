/*
 * POSIX utility pieces of the utility library: a usable data directory, the
 * open-file limit, a process's name, machine-wide single-use names and
 * solid-state detection; the no-echo console password prompt; and secrets
 * kept sealed in memory under a random key until they are needed.
 *
 * Host paths (/proc, /sys/class/block, /dev/disk/by-id, /dev/mapper) go
 * through the host-path seam.
 */
#ifndef USER_UTILPOSIX_H
#define USER_UTILPOSIX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "crypto/crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The open-file limit asked for when none (or 0) is given. */
#define UTIL_DEFAULT_FD_LIMIT 16384

/* "~" and variables expanded; TRUE when the directory exists or was made
 * and is readable, writable and searchable; else FALSE with a message
 * posted (msg.util.msde.mkdir, .notDir, .noAccess). */
bool Util_EnsureDirectory(const char *path, mode_t mode);
/* 0 or an errno value.  *wanted 0 becomes UTIL_DEFAULT_FD_LIMIT. */
int Util_RaiseFileDescriptorLimit(uint32_t *curLimit, uint32_t *wanted);
/* The "Name:" of /proc/<pid>/status, kernel escapes undone. */
bool Util_GetProcessName(pid_t pid, char *buffer, size_t bufferSize);

/*
 * A name reserved for the whole machine while the token lives: a bound
 * Unix-domain socket (close-on-exec, so children never keep it) whose path
 * is "@" UTIL_SINGLE_USE_PREFIX "eng.singleuse-<name>", in the abstract
 * namespace except on the hypervisor kernel.  0: not reserved.
 */
#define UTIL_SINGLE_USE_PREFIX "org.norvane."
uintptr_t Util_ReserveSingleUse(const char *name);
void Util_ReleaseSingleUse(uintptr_t token);
/* Which kernel the reservation believes it runs on (default:
 * Hostinfo_OSIsBasalt); NULL restores the default.  For tests. */
void Util_SetHypervisorKernelProbe(bool (*probe)(void));

/* TRUE when the block device (or a partition's disk) does not rotate. */
bool Util_IsPhysicalSSD(const char *devicePath);

/* One line typed on standard input with echo off (prompt on standard
 * error), without its LF or CR LF; NULL when the console cannot be switched
 * or nothing is read.  At most UTIL_PASSWORD_MAX bytes are kept.  The
 * caller wipes and frees it. */
#define UTIL_PASSWORD_MAX 4095
char *GetPassword(const char *prompt);
/* With confirm, asks twice ("again: ") until both answers agree; an empty
 * first answer is returned at once. */
char *GetPasswordConfirmed(const char *prompt, bool confirm);

/* A secret sealed with CryptoKey_EncryptWithMAC under a fresh AES-128 key
 * and HMAC-SHA-1; the holder owns everything in it. */
typedef struct SecretBuf {
   uint8_t *sealed;
   size_t length;
   CryptoKey *key;
} SecretBuf;

void SecretBuf_Init(SecretBuf *holder);
/* FALSE leaves the holder empty. */
bool SecretBuf_Seal(const void *data, size_t size, SecretBuf *holder);
/* A new buffer (wipe and free it) with the plain data, or NULL and size 0
 * when the holder is empty or the seal does not verify. */
void *SecretBuf_Unseal(const SecretBuf *holder, size_t *size);
void SecretBuf_Clear(SecretBuf *holder);

#ifdef __cplusplus
}
#endif

#endif
