/*
 * The VM policy library: a VM's policy file, its policies as a subtree of
 * the tree database, typed access to single policies by number, the
 * version check, the authentication entries, the splice-attack check, the
 * hashing of a restrictions password, and the permission questions,
 * message texts and host scripts built on them.  The host services create
 * the state and load and save the file through it.
 *
 * Policy file: the VM configuration's sibling with the extension "tqpl"
 * (the canonical configuration path with its extension replaced), in the
 * configuration text format, with the policies in its encrypted part
 * (sealed under a key safe: the VM's data-file key or an obfuscation key
 * beside it) and the "metadata.unlock.*" names in its plain part.  Its
 * names map to the subtree below the state's base path with "." turned
 * into "/" (vmdbvmcfg/vmdbVmCfgUtil.h).
 *
 * A typed read of a node that holds no value, or that cannot be read,
 * returns the caller's default; so a missing policy reads as FALSE, 0 or
 * none.  Every access works on a temporary clone of the state's context:
 * the caller's context and current path are never disturbed.  A state is
 * used by one thread at a time.
 *
 * Secrets: the restrictions password, its mangled form and its hash are
 * never logged; the intermediate texts are wiped before they are freed.
 */
#ifndef POLICY_POLICY_H
#define POLICY_POLICY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeySafeUserRing KeySafeUserRing;

/* Results of the library. */
typedef enum PolicyResult {
   POLICY_OK = 0,
   POLICY_VMDB_ERROR = 1,
   POLICY_NO_SERVER_VERSION = 5,
   POLICY_SCRIPT_ERROR = 6,
   POLICY_CRYPTO_ERROR = 9,
   POLICY_TIMEOUT = 14,
   POLICY_INVALID_ARGS = 15,
   POLICY_INVALID_POLICIES = 16,
   POLICY_DICT_ERROR = 17,
   POLICY_VERSION_OUT_OF_RANGE = 37,
} PolicyResult;

/* Policy numbers (the type and path of each in policy.cc's table). */
typedef enum PolicyId {
   POLICY_ID_UNIQUE = 0,              /* string "header/support/zuvavi/" */
   POLICY_ID_VERSION = 1,             /* int "header/support/version/" */
   POLICY_ID_RESTRICTED_VM = 2,       /* bool "header/support/restrictedVM/" */
   POLICY_ID_INSTANCE_ID = 3,         /* string "metadata/instanceid/" */
   POLICY_ID_NEEDS_PASSWORD_CHANGE = 7, /* bool "metadata/setup/needsEncryptionPasswordChange/" */
   POLICY_ID_USE_SERVER = 21,         /* bool "policySet/policyServer/useServer/" */
   POLICY_ID_SERVER_ADDRESS = 22,     /* string "policySet/policyServer/serverAddress/" */
   POLICY_ID_IS_POLICY_SERVER = 23,   /* bool "policySet/policyServer/isPolicyServer/" */
   POLICY_ID_ADMIN_KEY = 33,          /* string "policySet/adminOverride/key/" */
   POLICY_ID_ADMIN_SALT = 34,         /* string "policySet/adminOverride/salt/" */
   POLICY_ID_ALLOW_COPY_PASTE = 35,   /* bool "policySet/ghi/allowCopyPaste/" */
   POLICY_ID_ALLOW_DRAG_DROP = 36,    /* bool "policySet/ghi/allowDragDrop/" */
   POLICY_ID_ALLOW_FOLDER_SHARING = 37, /* bool "policySet/ghi/allowFolderSharing/" */
   POLICY_ID_UNLOCK_USERNAME = 38,    /* string "metadata/unlock/username/" */
   POLICY_ID_AUTH_TYPE = 39,          /* string "policySet/authentication/type" */
   POLICY_ID_UNLOCK_TRIED_INFO = 40,  /* string "metadata/unlock/triedInfo/" */
   POLICY_ID_END = 41,                /* ends an argument list */
} PolicyId;

/* Types of policies. */
typedef enum PolicyType {
   POLICY_TYPE_STRING = 1,
   POLICY_TYPE_INT32 = 2,
   POLICY_TYPE_INT64 = 3,
   POLICY_TYPE_BOOL = 4,
   POLICY_TYPE_BYTES = 5,
} PolicyType;

/* The versions of policy files this system runs. */
#define POLICY_VERSION_MIN 6
#define POLICY_VERSION_MAX 11

#define POLICY_FILE_EXTENSION "tqpl"

/* How long the authentication edits wait for the file's on-disk lock. */
#define POLICY_LOCK_WAIT_MSEC 3500u

typedef struct PolicyState {
   VmdbCtx *ctx;             /* a private clone, current path = basePath */
   char *basePath;           /* the policy subtree, ending in "/" */
   char *cfgPath;            /* canonical configuration path */
   char *policyPath;         /* its "tqpl" sibling */
   KeySafeUserRing *ring;    /* a clone of the ring that opens the file, or NULL */
} PolicyState;

/* Authentication entries of the file's plain part (heap strings, "" when
 * the file has no such name). */
typedef enum PolicyAuthType {
   POLICY_AUTH_UNKNOWN = 0,
   POLICY_AUTH_ACTIVE_DIRECTORY = 1,   /* "activeDirectory" */
   POLICY_AUTH_MANAGED_PASSWORD = 2,   /* "managedPassword" */
} PolicyAuthType;

typedef struct PolicyAuthInfo {
   char *instanceId;
   char *serverURL;
   char *userName;
   char *triedInfo;
   PolicyAuthType type;
} PolicyAuthInfo;

/* ---- State ---- */

/* ring may be NULL.  9 (ring not cloned), 1 (context not cloned or the base
 * path not set), 15 (no canonical configuration path or no sibling). */
int Policy_CreateState(VmdbCtx *ctx, const char *basePath, const char *cfgPath,
                       KeySafeUserRing *ring, PolicyState **state);
/* NULL is accepted. */
void Policy_FreeState(PolicyState *state);

/* ---- Typed access (paths relative to the base path) ----
 * Each answers 0, or 1 when the value could not be read (or set); a get
 * stores the default then.  A string is always a new copy (the default
 * copied, NULL stays NULL).  A byte block is a new buffer (free()) and its
 * size, or NULL and 0. */
int Policy_GetBool(PolicyState *state, const char *path, bool dflt, bool *value);
int Policy_GetInt32(PolicyState *state, const char *path, int32_t dflt, int32_t *value);
int Policy_GetInt64(PolicyState *state, const char *path, int64_t dflt, int64_t *value);
int Policy_GetString(PolicyState *state, const char *path, const char *dflt, char **value);
int Policy_GetBytes(PolicyState *state, const char *path, uint8_t **data, size_t *size);
int Policy_SetBool(PolicyState *state, const char *path, bool value);
int Policy_SetInt32(PolicyState *state, const char *path, int32_t value);
int Policy_SetInt64(PolicyState *state, const char *path, int64_t value);
int Policy_SetString(PolicyState *state, const char *path, const char *value);
int Policy_SetBytes(PolicyState *state, const char *path, const uint8_t *data, size_t size);

/* (state, id, out, id, out, ..., POLICY_ID_END): outs by type: char **,
 * int32_t *, int64_t *, bool *, and for a byte block uint8_t ** then
 * size_t *.  A number above 40 ends the list.  15 when an out is NULL (or
 * a number is unknown), else 1 when a read failed (its default stored),
 * else 0. */
int Policy_GetPolicies(PolicyState *state, ...);
/* (state, id, value, ..., POLICY_ID_END): values by type: const char *,
 * int32_t, int64_t, bool (as int), byte block const uint8_t * then size_t.
 * 0, or 1 at the first failed set. */
int Policy_SetPolicies(PolicyState *state, ...);

/* ---- The file ---- */

/* Reads the file into the subtree (clearing it first) and checks the
 * version; message (optional) receives a new text for the user. */
int Policy_InitPolicies(PolicyState *state, char **message);
/* 0 for versions 6 to 11; 15 without a state; the read error; 37 (with
 * the message) below or above. */
int Policy_CheckVersion(PolicyState *state, char **message);
/* The range applied to a policy set received from a server: 5 when it has
 * no version, 37 outside the range. */
int Policy_CheckServerVersion(PolicyState *state);
/* Writes the subtree back when the configuration is a managed VM (else
 * 15): the encrypted part replaced with the subtree, then the
 * authentication entries. */
int Policy_SavePolicyFile(PolicyState *state);

bool Policy_IsRestrictedVM(PolicyState *state);
bool Policy_IsUsingServer(PolicyState *state);
bool Policy_IsUsingPolicyServer(PolicyState *state);

/* Whether the file's id equals the configuration's (ignoring case): 15
 * without state or out, 16 when either id is missing or empty. */
int Policy_CheckForPolicyFileSpliceAttack(PolicyState *state, const char *cfgPolicyId,
                                          bool *matches);

/* ---- Authentication entries (plain names, edited on the file) ---- */

int Policy_GetAuthInfo(const char *cfgPath, PolicyAuthInfo *info);
void Policy_FreeAuthInfo(PolicyAuthInfo *info);
/* Each text may be NULL (not written).  The type name is written unless
 * skipType. */
int Policy_WriteAuthInfo(PolicyState *state, const char *userName, const char *triedInfo,
                         const char *instanceId, bool skipType);
int Policy_WriteUnlockInfo(const char *cfgPath, const char *triedInfo);
int Policy_ClearUnlockInfo(const char *cfgPath);
/* TRUE when the configuration and its policy file are both regular files. */
bool Policy_PolicyFileExists(const char *cfgPath);

/* ---- Restrictions password ---- */

/* 16 bytes of hash (free with Crypto_FreeSecret) from the password and
 * the salt: *salt given (with *saltLength), or NULL for 8 fresh random
 * bytes handed back (free with free()).  0 or 9. */
int Policy_HashRestrictionsPassword(const char *password, uint8_t **salt, size_t *saltLength,
                                    uint8_t **hash, size_t *hashLength);

/* ---- Permissions (policy subtree nodes of a restricted VM) ---- */

/* Device names are single path components: a name holding "/" or that
 * does not fit a tree path is refused with 15. */
int Policy_GetDeviceAccess(PolicyState *state, const char *deviceName, bool *allow);
int Policy_GetDeviceHistory(PolicyState *state, const char *deviceName, bool *lastConnected,
                            bool *lastAccess);
int Policy_SetDeviceHistory(PolicyState *state, const char *deviceName, bool lastConnected,
                            bool lastAccess);
/* Replaces the USB rules with three: every device (family -1), the
 * allowed families, the denied families. */
int Policy_SetAllUsbDevicesAccess(PolicyState *state, bool allowAll, int32_t allowedFamilies,
                                  int32_t deniedFamilies);
/* usbId = vendor id * 65536 + product id. */
int Policy_GetUSBDevAccess(PolicyState *state, uint32_t usbId, int32_t familyMask,
                           int32_t typeFlags, bool *allow);
bool Policy_CheckFolderSharing(PolicyState *state);
bool Policy_IsThinPrintEnabled(PolicyState *state);

/* ---- Texts ---- */

const char *Policy_GetDefaultCustomText(void);
/* New localised texts ("1 day", "2 hours", "5 seconds"); NULL for 0 and
 * negative values. */
char *Policy_MinutesToText(int32_t minutes);
char *Policy_SecondsToText(int32_t seconds);

/* ---- Host scripts ---- */

/* Runs command with "/bin/sh -c" in its own process: timeoutMs (negative:
 * none), env pairs (names at even, values at odd indexes; pairCount
 * pairs) added to the environment, workDir or NULL.  0 with the standard
 * output in *output (new, NUL-terminated, "" when empty); 6 when the
 * script fails or cannot be run; 14 when it was killed at its deadline.
 * Refused (6) in a process whose effective user is root and real user is
 * not. */
int PolicyScriptHostRun(const char *command, int32_t timeoutMs, const char *const *env,
                        size_t pairCount, const char *workDir, char **output);

#ifdef __cplusplus
}
#endif

#endif
