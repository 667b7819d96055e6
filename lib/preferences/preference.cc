/*
 * The preference store (see preference.h): six layer dictionaries behind
 * one recursive lock, created once and installed by compare-and-swap.
 *
 * Invariants: the store pointer only ever changes atomically, and every
 * use of the store (the dictionaries have no lock of their own, and even a
 * read may type a raw entry or leave a default behind) loads it with the
 * lock held.  The lock belongs to the process, not to a store, and is
 * never destroyed: Preference_Exit takes the store out under it and frees
 * the store after, so a thread still reading when another one ends the
 * preferences (a poll thread turning while a test restarts them) finishes
 * with the store it had, and the next reader finds none.  The typed
 * getters read the value before the lock is released, so a concurrent
 * Preference_SetNonPersistent can never free a value under a reader.
 */
#include "preferences/preference.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "file/file.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "system/hostPath.h"
#include "text/msgList.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "string/strutil.h"
#include "msg/msg.h"

namespace {

constexpr MXUserLockRank kPreferenceLockRank = 0xf0007100;
constexpr char kHostDefaultsPath[] = "/etc/norvane/config";
constexpr char kUserDefaultsPath[] = "~/.norvane/config";
constexpr char kUserPreferencesPath[] = "~/.norvane/preferences";

/* Dump headers, by layer index. */
constexpr const char *kLayerHeaders[PREFERENCE_LAYER_COUNT] = {
   "DICT --- GLOBAL SETTINGS %s\n", "DICT --- NON PERSISTENT %s\n",
   "DICT --- USER PREFERENCES %s\n", "DICT --- USER DEFAULTS %s\n",
   "DICT --- HOST DEFAULTS %s\n",   "DICT --- SITE DEFAULTS %s\n",
};

struct PreferenceState {
   Dictionary *dicts[PREFERENCE_LAYER_COUNT];
   char *paths[PREFERENCE_LAYER_COUNT];
};

std::atomic<PreferenceState *> gStore{nullptr};

/* Moves on after every change that may alter an answer; never 0, which
 * Preference_ChangeCount keeps for "no store". */
std::atomic<uint64_t> gChanges{1};

void NoteChange()
{
   gChanges.fetch_add(1, std::memory_order_release);
}

/* "preferenceLock": made on first use, never destroyed. */
MXUserRecLock *TheLock()
{
   static MXUserRecLock *const lock = MXUser_CreateRecLock("preferenceLock", kPreferenceLockRank);
   return lock;
}

/* Holds the lock for a scope (or until Unlock); State() is the installed
 * store, which stays while the lock is held. */
class StoreLock {
 public:
   StoreLock() : lock_(TheLock()) { MXUser_AcquireRecLock(lock_); }
   ~StoreLock()
   {
      if (held_) {
         MXUser_ReleaseRecLock(lock_);
      }
   }
   StoreLock(const StoreLock &) = delete;
   StoreLock &operator=(const StoreLock &) = delete;

   PreferenceState *State() const { return gStore.load(std::memory_order_acquire); }
   void Unlock()
   {
      held_ = false;
      MXUser_ReleaseRecLock(lock_);
   }

 private:
   MXUserRecLock *lock_;
   bool held_ = true;
};

/* A missing or broken layer file is normal: what was read stays. */
void LoadLayer(PreferenceState *state, PreferenceLayer layer)
{
   const char *path = state->paths[layer];
   if (path == nullptr) {
      return;
   }
   MsgList *messages = nullptr;
   if (!Dictionary_Load(state->dicts[layer], path, &messages)) {
      MsgList_Log(messages);
      Log("PREF Optional preferences file not found at %s. Using default values.\n", path);
   }
   MsgList_Free(messages);
}

/*
 * Without a home directory (HOME unset or not absolute) "~" stays as it is
 * written and the user file would be read from below whatever directory the
 * program was started in: such a user file is never read.
 */
char *UserLayerPath(const char *path)
{
   char *expanded = Util_ExpandString(path);
   if (expanded != nullptr && !File_IsFullPath(expanded)) {
      Log("PREF Not reading %s: there is no home directory.\n", expanded);
      free(expanded);
      return nullptr;
   }
   return expanded;
}

char *LayerPath(const char *libdir, const char *file)
{
   return Str_SafeAsprintf(nullptr, "%s%s", libdir, file);
}

PreferenceState *StateCreate(bool wantUserFiles)
{
   PreferenceState *state = static_cast<PreferenceState *>(Util_SafeCalloc(1, sizeof *state));
   for (Dictionary *&dict : state->dicts) {
      dict = Dictionary_Create();
   }

   Dictionary *host = state->dicts[PREFERENCE_HOST_DEFAULTS];
   state->paths[PREFERENCE_HOST_DEFAULTS] = HostPath_Get(kHostDefaultsPath);
   LoadLayer(state, PREFERENCE_HOST_DEFAULTS);

   bool disableUser = Dictionary_GetBool(host, false, "disableUserPreferences");
   if (disableUser) {
      Log("PREF Disabling user preferences because disableUserPreferences is set.\n");
   }

   /* Leaves a default-holding "libdir" in HOST DEFAULTS when the file has
    * none, so later reads of "libdir" answer the same directory. */
   char *defaultLibdir = HostPath_Get(PREFERENCE_DEFAULT_LIBDIR);
   char *libdir = Dictionary_GetString(host, defaultLibdir, "libdir");
   if (libdir == nullptr) {
      libdir = Util_SafeStrdup("");
   }
   state->paths[PREFERENCE_GLOBAL_SETTINGS] = LayerPath(libdir, "/settings");
   state->paths[PREFERENCE_SITE_DEFAULTS] = LayerPath(libdir, "/config");
   free(libdir);
   free(defaultLibdir);

   if (!disableUser && wantUserFiles) {
      if (getuid() == geteuid()) {
         state->paths[PREFERENCE_USER_DEFAULTS] = UserLayerPath(kUserDefaultsPath);
         state->paths[PREFERENCE_USER_PREFERENCES] = UserLayerPath(kUserPreferencesPath);
      } else {
         Log("setuid: ignoring user's config and preferences\n");
      }
   }

   LoadLayer(state, PREFERENCE_GLOBAL_SETTINGS);
   LoadLayer(state, PREFERENCE_SITE_DEFAULTS);
   LoadLayer(state, PREFERENCE_USER_DEFAULTS);
   LoadLayer(state, PREFERENCE_USER_PREFERENCES);
   return state;
}

void StateFree(PreferenceState *state)
{
   if (state == nullptr) {
      return;
   }
   for (int i = 0; i < PREFERENCE_LAYER_COUNT; i++) {
      Dictionary_Free(state->dicts[i]);
      free(state->paths[i]);
   }
   free(state);
}

/* The file library's "tmpDirectory" comes from here once the store exists. */
char *TmpDirectoryPreference()
{
   return Preference_GetPathName(nullptr, "tmpDirectory");
}

void Install(bool wantUserFiles)
{
   if (gStore.load(std::memory_order_acquire) != nullptr) {
      return;
   }
   PreferenceState *state = StateCreate(wantUserFiles);
   PreferenceState *expected = nullptr;
   bool installed;
   {
      StoreLock hold;
      installed = gStore.compare_exchange_strong(expected, state, std::memory_order_acq_rel);
      if (installed) {
         NoteChange();
      }
   }
   if (!installed) {
      StateFree(state);
      return;
   }
   File_SetTmpDirPreferenceHook(TmpDirectoryPreference);
}

/* Under the lock: the first layer that has the key answers; none has it,
 * then USER PREFERENCES answers (and may keep the default). */
const void *LayerGet(PreferenceState *state, const void *defaultValue, DictValueType type,
                     const char *key)
{
   DictionaryName name;
   DictionaryNameInit(&name, key);
   for (Dictionary *layer : state->dicts) {
      if (DictionaryFindName(layer, &name) != nullptr) {
         return DictionaryGetName(layer, defaultValue, type, &name);
      }
   }
   Dictionary *dict = state->dicts[PREFERENCE_USER_PREFERENCES];
   const void *value = DictionaryGetName(dict, defaultValue, type, &name);
   /* A default left behind answers later reads made with other defaults.
    * A boolean never leaves one. */
   if ((type & DICT_TYPE_MASK) != DICT_BOOL && DictionaryFindName(dict, &name) != nullptr) {
      NoteChange();
   }
   return value;
}

/* Runs read over the value pointer while the lock is held. */
template <typename Read>
auto ReadValue(const void *defaultValue, DictValueType type, const char *key, Read read)
{
   StoreLock hold;
   PreferenceState *state = hold.State();
   if (state == nullptr) {
      hold.Unlock();
      Log("PREF early PreferenceGet(%s), using default\n", key);
      return read(defaultValue);
   }
   return read(LayerGet(state, defaultValue, type, key));
}

template <typename T>
T ReadScalar(T defaultValue, DictValueType type, const char *key)
{
   return ReadValue(&defaultValue, type, key,
                    [](const void *value) { return *static_cast<const T *>(value); });
}

char *ReadStringCopy(const char *defaultValue, const char *key)
{
   return ReadValue(&defaultValue, DICT_STRING, key, [](const void *value) {
      const char *text = *static_cast<const char *const *>(value);
      return text != nullptr ? Util_SafeStrdup(text) : nullptr;
   });
}

PreferenceState *RequireStore(const StoreLock &hold)
{
   PreferenceState *state = hold.State();
   VERIFY(state != nullptr);
   return state;
}

/* The message module sits below the store and finds "libdir" through this. */
const struct RegisterMsgHook {
   RegisterMsgHook()
   {
      MsgConfigHooks hooks = {};
      hooks.preferenceGetPathName = Preference_GetPathName;
      Msg_SetConfigHooks(&hooks);
   }
} registerMsgHook;

}  // namespace

extern "C" {

bool Preference_Init(void)
{
   Install(true);
   return true;
}

void Preference_InitNoUserFiles(void)
{
   Install(false);
}

void Preference_Exit(void)
{
   PreferenceState *state;
   {
      StoreLock hold;
      state = gStore.exchange(nullptr, std::memory_order_acq_rel);
      NoteChange();
   }
   if (state != nullptr) {
      File_SetTmpDirPreferenceHook(nullptr);
   }
   StateFree(state);
}

const void *PreferenceGet(const void *defaultValue, DictValueType type, const char *key)
{
   return ReadValue(defaultValue, type, key, [](const void *value) { return value; });
}

bool Preference_GetBool(bool defaultValue, const char *key)
{
   return ReadScalar<bool>(defaultValue, DICT_BOOL, key);
}

int32_t Preference_GetTriState(int32_t defaultValue, const char *key)
{
   return ReadScalar<int32_t>(defaultValue, DICT_TRISTATE, key);
}

int32_t Preference_GetLong(int32_t defaultValue, const char *key)
{
   return ReadScalar<int32_t>(defaultValue, DICT_INT32, key);
}

int64_t Preference_GetInt64(int64_t defaultValue, const char *key)
{
   return ReadScalar<int64_t>(defaultValue, DICT_INT64, key);
}

double Preference_GetDouble(double defaultValue, const char *key)
{
   return ReadScalar<double>(defaultValue, DICT_DOUBLE, key);
}

char *Preference_GetString(const char *defaultValue, const char *key)
{
   return ReadStringCopy(defaultValue, key);
}

char *Preference_GetPathName(const char *defaultValue, const char *key)
{
   char *value = ReadStringCopy(defaultValue, key);
   if (value == nullptr) {
      return nullptr;
   }
   char *expanded = Util_ExpandString(value);
   free(value);
   return expanded;
}

void Preference_SetNonPersistent(const char *text, bool overwrite)
{
   const char *equals = strchr(text, '=');
   std::string name = equals != nullptr ? std::string(text, equals - text) : std::string(text);
   StoreLock hold;
   Dictionary *dict = RequireStore(hold)->dicts[PREFERENCE_NON_PERSISTENT];
   if (!overwrite && Dictionary_IsDefined(dict, name.c_str())) {
      return;
   }
   MsgList *messages = nullptr;
   Dictionary_DefineFromText(dict, text, &messages);
   NoteChange();
   MsgList_Log(messages);
   MsgList_Free(messages);
}

uint64_t Preference_ChangeCount(void)
{
   uint64_t count = gChanges.load(std::memory_order_acquire);
   return gStore.load(std::memory_order_acquire) != nullptr ? count : 0;
}

bool Preference_HasPrefix(const char *prefix)
{
   StoreLock hold;
   PreferenceState *state = hold.State();
   if (state == nullptr) {
      return false;
   }
   for (Dictionary *dict : state->dicts) {
      if (Dictionary_HasPrefix(dict, prefix)) {
         return true;
      }
   }
   return false;
}

bool Preference_NotSet(const char *key)
{
   StoreLock hold;
   PreferenceState *state = hold.State();
   if (state == nullptr) {
      return true;
   }
   for (Dictionary *dict : state->dicts) {
      if (!Dictionary_IsUnset(dict, key)) {
         return false;
      }
   }
   return true;
}

void Preference_Log(void)
{
   StoreLock hold;
   PreferenceState *state = RequireStore(hold);
   for (int i = 0; i < PREFERENCE_LAYER_COUNT; i++) {
      bool userLayer = i == PREFERENCE_USER_PREFERENCES || i == PREFERENCE_USER_DEFAULTS;
      const char *path = state->paths[i];
      if (userLayer && path == nullptr) {
         continue;
      }
      Log(kLayerHeaders[i], path != nullptr ? path : "");
      Dictionary_Log(state->dicts[i]);
   }
}

}  // extern "C"
