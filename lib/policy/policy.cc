/*
 * The policy state, typed access to its subtree, the policy table and the
 * checks on it (policy.h).  Every access clones the state's context, so a
 * caller's context and current path stay as they were.
 */
#include "policy/policy.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "crypto/crypto.h"
#include "crypto/cryptoError.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "core/base64.h"
#include "core/safeAlloc.h"
#include "util/util.h"
#include "productState/productState.h"
#include "string/str.h"

namespace {

struct PolicyDef {
   int id;
   PolicyType type;
   const char *path;
};

const PolicyDef kPolicies[] = {
   {POLICY_ID_UNIQUE, POLICY_TYPE_STRING, "header/support/zuvavi/"},
   {POLICY_ID_VERSION, POLICY_TYPE_INT32, "header/support/version/"},
   {POLICY_ID_RESTRICTED_VM, POLICY_TYPE_BOOL, "header/support/restrictedVM/"},
   {POLICY_ID_INSTANCE_ID, POLICY_TYPE_STRING, "metadata/instanceid/"},
   {POLICY_ID_NEEDS_PASSWORD_CHANGE, POLICY_TYPE_BOOL,
    "metadata/setup/needsEncryptionPasswordChange/"},
   {POLICY_ID_USE_SERVER, POLICY_TYPE_BOOL, "policySet/policyServer/useServer/"},
   {POLICY_ID_SERVER_ADDRESS, POLICY_TYPE_STRING, "policySet/policyServer/serverAddress/"},
   {POLICY_ID_IS_POLICY_SERVER, POLICY_TYPE_BOOL, "policySet/policyServer/isPolicyServer/"},
   {POLICY_ID_ADMIN_KEY, POLICY_TYPE_STRING, "policySet/adminOverride/key/"},
   {POLICY_ID_ADMIN_SALT, POLICY_TYPE_STRING, "policySet/adminOverride/salt/"},
   {POLICY_ID_ALLOW_COPY_PASTE, POLICY_TYPE_BOOL, "policySet/ghi/allowCopyPaste/"},
   {POLICY_ID_ALLOW_DRAG_DROP, POLICY_TYPE_BOOL, "policySet/ghi/allowDragDrop/"},
   {POLICY_ID_ALLOW_FOLDER_SHARING, POLICY_TYPE_BOOL, "policySet/ghi/allowFolderSharing/"},
   {POLICY_ID_UNLOCK_USERNAME, POLICY_TYPE_STRING, "metadata/unlock/username/"},
   {POLICY_ID_AUTH_TYPE, POLICY_TYPE_STRING, "policySet/authentication/type"},
   {POLICY_ID_UNLOCK_TRIED_INFO, POLICY_TYPE_STRING, "metadata/unlock/triedInfo/"},
};

const PolicyDef *FindPolicy(int id)
{
   for (const PolicyDef &d : kPolicies) {
      if (d.id == id) {
         return &d;
      }
   }
   return nullptr;
}

/* A temporary clone of the state's context (root and current path). */
struct Clone {
   VmdbCtx *ctx = nullptr;
   explicit Clone(PolicyState *state)
   {
      if (state != nullptr && state->ctx != nullptr &&
          Vmdb_CloneCtx(state->ctx, VMDB_CLONE_ROOT | VMDB_CLONE_PATH, &ctx) < 0) {
         ctx = nullptr;
      }
   }
   ~Clone() { Vmdb_FreeCtx(ctx); }
};

/* The node's text: 0 with a new copy, 1 when it holds none (text NULL), a
 * tree failure otherwise. */
int ReadText(PolicyState *state, const char *path, char **text)
{
   *text = nullptr;
   Clone c(state);
   if (c.ctx == nullptr || path == nullptr) {
      return VMDB_E_FAIL;
   }
   int ret = Vmdb_AllocGet(c.ctx, nullptr, path, text);
   // A node in an element that does not exist holds no value either.
   if ((ret == VMDB_S_OK && *text == nullptr) || ret == VMDB_E_NOVALUE) {
      ret = VMDB_S_FALSE;
   }
   return ret;
}

int SetText(PolicyState *state, const char *path, const char *text)
{
   Clone c(state);
   if (c.ctx == nullptr || path == nullptr || text == nullptr) {
      return POLICY_VMDB_ERROR;
   }
   return Vmdb_Set(c.ctx, path, text) < 0 ? POLICY_VMDB_ERROR : POLICY_OK;
}

bool ParseInt64(const char *text, int64_t *value)
{
   char *end = nullptr;
   errno = 0;
   long long v = strtoll(text, &end, 10);
   if (end == text || *end != '\0' || errno == ERANGE) {
      return false;
   }
   *value = v;
   return true;
}

/* A read that found no value answers 0 with the default; a failure 1. */
int ReadInt64(PolicyState *state, const char *path, int64_t dflt, int64_t *value)
{
   *value = dflt;
   char *text = nullptr;
   int ret = ReadText(state, path, &text);
   if (ret == VMDB_S_FALSE) {
      return POLICY_OK;
   }
   int64_t v = 0;
   bool ok = ret == VMDB_S_OK && ParseInt64(text, &v);
   free(text);
   if (!ok) {
      return POLICY_VMDB_ERROR;
   }
   *value = v;
   return POLICY_OK;
}

}  // namespace

extern "C" {

int Policy_CreateState(VmdbCtx *ctx, const char *basePath, const char *cfgPath,
                       KeySafeUserRing *ring, PolicyState **stateOut)
{
   static const char kFn[] = "Policy_CreateState";
   if (stateOut == nullptr || ctx == nullptr || basePath == nullptr || cfgPath == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *stateOut = nullptr;
   PolicyState *state = static_cast<PolicyState *>(calloc(1, sizeof *state));
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   if (ring != nullptr) {
      KeySafeError err = KeySafeUserRing_Clone(ring, &state->ring);
      if (err != 0) {
         Log("%s: error cloning KeySafeUserRing: %s\n", kFn, KeySafe_Err2String(err));
         Policy_FreeState(state);
         return POLICY_CRYPTO_ERROR;
      }
   }
   int ret = Vmdb_CloneCtx(ctx, VMDB_CLONE_ROOT | VMDB_CLONE_PATH, &state->ctx);
   if (ret < 0) {
      state->ctx = nullptr;
      Log("%s: error cloning VMDB context: %d.\n", kFn, ret);
      Policy_FreeState(state);
      return POLICY_VMDB_ERROR;
   }
   char real[VMDB_PATH_SIZE];
   if ((ret = Vmdb_SetCurrentPath(state->ctx, basePath)) < 0 ||
       (ret = Vmdb_GetCurrentPath(state->ctx, real)) < 0) {
      Log("%s: error setting initial VMDB path: %d.\n", kFn, ret);
      Policy_FreeState(state);
      return POLICY_VMDB_ERROR;
   }
   state->basePath = strdup(real);
   state->cfgPath = Util_GetCanonicalPath(cfgPath);
   state->policyPath =
      state->cfgPath != nullptr ? Util_SiblingPath(state->cfgPath, nullptr, POLICY_FILE_EXTENSION)
                                : nullptr;
   if (state->basePath == nullptr || state->policyPath == nullptr) {
      // Not a crash: a configuration that cannot be resolved has no policy file.
      Log("%s: no policy file path for %s.\n", kFn, cfgPath);
      Policy_FreeState(state);
      return POLICY_INVALID_ARGS;
   }
   *stateOut = state;
   return POLICY_OK;
}

void Policy_FreeState(PolicyState *state)
{
   if (state == nullptr) {
      return;
   }
   Vmdb_FreeCtx(state->ctx);
   free(state->basePath);
   free(state->cfgPath);
   free(state->policyPath);
   KeySafeUserRing_Destroy(state->ring);
   free(state);
}

int Policy_GetBool(PolicyState *state, const char *path, bool dflt, bool *value)
{
   int64_t v = 0;
   int ret = ReadInt64(state, path, dflt ? 1 : 0, &v);
   *value = ret == POLICY_OK ? v != 0 : dflt;
   return ret;
}

int Policy_GetInt32(PolicyState *state, const char *path, int32_t dflt, int32_t *value)
{
   int64_t v = 0;
   int ret = ReadInt64(state, path, dflt, &v);
   if (ret == POLICY_OK && (v < INT32_MIN || v > INT32_MAX)) {
      ret = POLICY_VMDB_ERROR;
   }
   *value = ret == POLICY_OK ? (int32_t)v : dflt;
   return ret;
}

int Policy_GetInt64(PolicyState *state, const char *path, int64_t dflt, int64_t *value)
{
   return ReadInt64(state, path, dflt, value);
}

int Policy_GetString(PolicyState *state, const char *path, const char *dflt, char **value)
{
   char *text = nullptr;
   int ret = ReadText(state, path, &text);
   if (ret == VMDB_S_OK) {
      *value = text;
      return POLICY_OK;
   }
   *value = dflt != nullptr ? strdup(dflt) : nullptr;
   return ret == VMDB_S_FALSE ? POLICY_OK : POLICY_VMDB_ERROR;
}

int Policy_GetBytes(PolicyState *state, const char *path, uint8_t **data, size_t *size)
{
   *data = nullptr;
   *size = 0;
   Clone c(state);
   if (c.ctx == nullptr || path == nullptr) {
      return POLICY_VMDB_ERROR;
   }
   // The first read learns the size.
   uint8_t probe[1];
   uint32_t length = 0;
   int ret = Vmdb_GetBinary(c.ctx, path, probe, &length);
   if (ret == VMDB_S_FALSE || (ret == VMDB_S_OK && length == 0)) {
      return POLICY_OK;
   }
   if (ret != VMDB_E_BUFTOOSMALL && ret < 0) {
      return POLICY_VMDB_ERROR;
   }
   uint8_t *buffer = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
   if (buffer == nullptr) {
      return POLICY_VMDB_ERROR;
   }
   if (ret == VMDB_S_OK) {
      memcpy(buffer, probe, length);
   } else if (Vmdb_GetBinary(c.ctx, path, buffer, &length) < 0) {
      free(buffer);
      return POLICY_VMDB_ERROR;
   }
   *data = buffer;
   *size = length;
   return POLICY_OK;
}

int Policy_SetBool(PolicyState *state, const char *path, bool value)
{
   return SetText(state, path, value ? "1" : "0");
}

int Policy_SetInt32(PolicyState *state, const char *path, int32_t value)
{
   return SetText(state, path, std::to_string(value).c_str());
}

int Policy_SetInt64(PolicyState *state, const char *path, int64_t value)
{
   return SetText(state, path, std::to_string(value).c_str());
}

int Policy_SetString(PolicyState *state, const char *path, const char *value)
{
   return SetText(state, path, value != nullptr ? value : "");
}

int Policy_SetBytes(PolicyState *state, const char *path, const uint8_t *data, size_t size)
{
   Clone c(state);
   if (c.ctx == nullptr || path == nullptr || (data == nullptr && size != 0) ||
       size > UINT32_MAX) {
      return POLICY_VMDB_ERROR;
   }
   return Vmdb_SetBinary(c.ctx, path, data, (uint32_t)size) < 0 ? POLICY_VMDB_ERROR
                                                                : POLICY_OK;
}

int Policy_GetPolicies(PolicyState *state, ...)
{
   va_list ap;
   va_start(ap, state);
   int result = POLICY_OK;
   for (int id = va_arg(ap, int); id >= 0 && id < POLICY_ID_END; id = va_arg(ap, int)) {
      const PolicyDef *def = FindPolicy(id);
      void *out = va_arg(ap, void *);
      void *out2 = def != nullptr && def->type == POLICY_TYPE_BYTES ? va_arg(ap, void *) : out;
      if (def == nullptr || out == nullptr || out2 == nullptr) {
         va_end(ap);
         return POLICY_INVALID_ARGS;
      }
      int ret = POLICY_OK;
      switch (def->type) {
      case POLICY_TYPE_STRING:
         ret = Policy_GetString(state, def->path, nullptr, static_cast<char **>(out));
         break;
      case POLICY_TYPE_INT32:
         ret = Policy_GetInt32(state, def->path, 0, static_cast<int32_t *>(out));
         break;
      case POLICY_TYPE_INT64:
         ret = Policy_GetInt64(state, def->path, 0, static_cast<int64_t *>(out));
         break;
      case POLICY_TYPE_BOOL:
         ret = Policy_GetBool(state, def->path, false, static_cast<bool *>(out));
         break;
      case POLICY_TYPE_BYTES:
         ret = Policy_GetBytes(state, def->path, static_cast<uint8_t **>(out),
                               static_cast<size_t *>(out2));
         break;
      }
      if (ret != POLICY_OK && result == POLICY_OK) {
         result = ret;
      }
   }
   va_end(ap);
   return result;
}

int Policy_SetPolicies(PolicyState *state, ...)
{
   va_list ap;
   va_start(ap, state);
   int ret = POLICY_OK;
   for (int id = va_arg(ap, int); ret == POLICY_OK && id >= 0 && id < POLICY_ID_END;
        id = va_arg(ap, int)) {
      const PolicyDef *def = FindPolicy(id);
      if (def == nullptr) {
         ret = POLICY_INVALID_ARGS;
         break;
      }
      switch (def->type) {
      case POLICY_TYPE_STRING:
         ret = Policy_SetString(state, def->path, va_arg(ap, const char *));
         break;
      case POLICY_TYPE_INT32:
         ret = Policy_SetInt32(state, def->path, va_arg(ap, int32_t));
         break;
      case POLICY_TYPE_INT64:
         ret = Policy_SetInt64(state, def->path, va_arg(ap, int64_t));
         break;
      case POLICY_TYPE_BOOL:
         ret = Policy_SetBool(state, def->path, va_arg(ap, int) != 0);
         break;
      case POLICY_TYPE_BYTES: {
         const uint8_t *data = va_arg(ap, const uint8_t *);
         size_t size = va_arg(ap, size_t);
         ret = Policy_SetBytes(state, def->path, data, size);
         break;
      }
      }
   }
   va_end(ap);
   return ret;
}

int Policy_CheckVersion(PolicyState *state, char **message)
{
   static const char kFn[] = "Policy_CheckVersion";
   if (message != nullptr) {
      *message = nullptr;
   }
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   int32_t version = 0;
   int ret = Policy_GetPolicies(state, POLICY_ID_VERSION, &version, POLICY_ID_END);
   if (ret != POLICY_OK) {
      Log("%s: error getting header version property: %d.\n", kFn, ret);
      return ret;
   }
   if (version >= POLICY_VERSION_MIN && version <= POLICY_VERSION_MAX) {
      return POLICY_OK;
   }
   const char *product = ProductState_GetName();
   product = product != nullptr ? product : "";
   char *text;
   if (version < POLICY_VERSION_MIN) {
      Log("%s: these policies are too old to be loaded. Aborting.\n", kFn);
      text = Str_Asprintf(nullptr,
                          "@&!*@*@(msg.policy.policiesTooOld)This virtual machine's policies "
                          "are too old to be run by this version of %s. Contact your system "
                          "administrator.",
                          product);
   } else {
      Log("%s: these policies are too new to be loaded. Aborting.\n", kFn);
      text = Str_Asprintf(nullptr,
                          "@&!*@*@(msg.policy.policiesTooNew)This virtual machine's policies "
                          "are too new to be run by this version of %s. Contact your system "
                          "administrator.",
                          product);
   }
   if (message != nullptr) {
      *message = text;
   } else {
      free(text);
   }
   return POLICY_VERSION_OUT_OF_RANGE;
}

int Policy_CheckServerVersion(PolicyState *state)
{
   static const char kFn[] = "Policy_CheckServerVersion";
   const PolicyDef *def = FindPolicy(POLICY_ID_VERSION);
   char *text = nullptr;
   int ret = state != nullptr ? ReadText(state, def->path, &text) : VMDB_E_FAIL;
   free(text);
   if (ret != VMDB_S_OK) {
      Log("%s: Server response does not contain %s.\n", kFn, "version");
      return POLICY_NO_SERVER_VERSION;
   }
   int32_t version = 0;
   Policy_GetPolicies(state, POLICY_ID_VERSION, &version, POLICY_ID_END);
   if (version < POLICY_VERSION_MIN || version > POLICY_VERSION_MAX) {
      Log("%s: The version of the policy set retrieved from the server is outside of the range "
          "of versions with software supports. Policy file version min/max: %d/%d Server "
          "response: %d.\n",
          kFn, POLICY_VERSION_MIN, POLICY_VERSION_MAX, version);
      return POLICY_VERSION_OUT_OF_RANGE;
   }
   return POLICY_OK;
}

bool Policy_IsRestrictedVM(PolicyState *state)
{
   bool restricted = false;
   int ret = Policy_GetPolicies(state, POLICY_ID_RESTRICTED_VM, &restricted, POLICY_ID_END);
   if (ret != POLICY_OK) {
      Log("%s: could not read property to determine if this is a restricted VM: %d\n",
          "Policy_IsRestrictedVM", ret);
      return false;
   }
   return restricted;
}

bool Policy_IsUsingServer(PolicyState *state)
{
   if (!Policy_IsRestrictedVM(state)) {
      return false;
   }
   bool useServer = false;
   if (Policy_GetPolicies(state, POLICY_ID_USE_SERVER, &useServer, POLICY_ID_END) !=
       POLICY_OK) {
      Log("%s: Failed to retrieve %s property.\n", "Policy_IsUsingServer",
          "policyServer.useServer");
      return false;
   }
   return useServer;
}

bool Policy_IsUsingPolicyServer(PolicyState *state)
{
   bool useServer = false;
   bool isPolicyServer = false;
   if (Policy_GetPolicies(state, POLICY_ID_USE_SERVER, &useServer, POLICY_ID_IS_POLICY_SERVER,
                          &isPolicyServer, POLICY_ID_END) != POLICY_OK) {
      Log("%s: Failed to retrieve properties: %s\n", "Policy_IsUsingPolicyServer",
          "policyServer.useServer\tpolicyServer.isPolicyServer");
      return false;
   }
   return useServer && isPolicyServer;
}

int Policy_CheckForPolicyFileSpliceAttack(PolicyState *state, const char *cfgPolicyId,
                                          bool *matches)
{
   static const char kFn[] = "Policy_CheckForPolicyFileSpliceAttack";
   if (state == nullptr || matches == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *matches = false;
   if (cfgPolicyId == nullptr || cfgPolicyId[0] == '\0') {
      Log("%s: passed NULL config file UID.\n", kFn);
      return POLICY_INVALID_POLICIES;
   }
   char *fileId = nullptr;
   int ret = Policy_GetPolicies(state, POLICY_ID_UNIQUE, &fileId, POLICY_ID_END);
   if (ret != POLICY_OK) {
      Log("%s: call to get policy file UID failed: %d.\n", kFn, ret);
      free(fileId);
      return ret;
   }
   if (fileId == nullptr || fileId[0] == '\0') {
      Log("%s: found NULL policy file UID.\n", kFn);
      free(fileId);
      return POLICY_INVALID_POLICIES;
   }
   *matches = strcasecmp(fileId, cfgPolicyId) == 0;
   free(fileId);
   return POLICY_OK;
}

int Policy_HashRestrictionsPassword(const char *password, uint8_t **salt, size_t *saltLength,
                                    uint8_t **hash, size_t *hashLength)
{
   static const char kFn[] = "Policy_HashRestrictionsPassword";
   // The first derivation only mangles the password; its salt is fixed on
   // purpose (every host must mangle alike), the caller's salt goes into
   // the second.
   static const uint8_t kMangleSalt[16] = {0x9d, 0x3e, 0x5f, 0x07, 0xa1, 0xc2, 0x4b, 0x68,
                                           0xe0, 0xf2, 0xd4, 0x93, 0x7b, 0x5c, 0x1a, 0x86};
   if (password == nullptr || salt == nullptr || saltLength == nullptr || hash == nullptr ||
       hashLength == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *hash = nullptr;
   *hashLength = 0;
   const CryptoCipher *cipher = nullptr;
   const CryptoPass2Key *derivation = nullptr;
   CryptoError err = CryptoCipher_FromString("AES-128", &cipher);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: Failed to convert cipher name to cipher: %d\n", kFn, (int)err);
      return POLICY_CRYPTO_ERROR;
   }
   err = CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &derivation);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: Failed to convert algorithm to CryptoPass2Key: %d", kFn, (int)err);
      return POLICY_CRYPTO_ERROR;
   }

   uint8_t mangleSalt[sizeof kMangleSalt];
   memcpy(mangleSalt, kMangleSalt, sizeof mangleSalt);
   uint8_t *mangleSaltPtr = mangleSalt;
   size_t mangleSaltLength = sizeof mangleSalt;
   uint8_t *mangledKey = nullptr;
   size_t mangledKeyLength = 0;
   err = CryptoPass2Key_Compute(derivation, cipher, 1000, password, strlen(password),
                                &mangleSaltPtr, &mangleSaltLength, &mangledKey,
                                &mangledKeyLength);
   char *mangled = nullptr;
   if (err == CRYPTO_ERROR_SUCCESS && !Base64_EasyEncode(mangledKey, mangledKeyLength, &mangled)) {
      err = CRYPTO_ERROR_NOMEM;
   }
   if (mangledKey != nullptr) {
      Crypto_FreeSecret(mangledKey, mangledKeyLength);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: Failed to mangle passphrase: Crypto error: %d\n", kFn, (int)err);
      if (mangled != nullptr) {
         Crypto_FreeSecretString(mangled);
      }
      return POLICY_CRYPTO_ERROR;
   }
   err = CryptoPass2Key_Compute(derivation, cipher, 16, mangled, strlen(mangled), salt,
                                saltLength, hash, hashLength);
   Crypto_FreeSecretString(mangled);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: CryptoPass2Key_Compute failed: %d\n", kFn, (int)err);
      return POLICY_CRYPTO_ERROR;
   }
   return POLICY_OK;
}

}  // extern "C"
