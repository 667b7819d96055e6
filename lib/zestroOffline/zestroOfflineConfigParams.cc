/*
 * The ConfigParams back end: the configuration's raw entries as name and
 * value texts, and setting or removing one entry by its literal name.
 *
 * The query leaves key material out (the key safe, its sealed data and the
 * disk keys).
 *
 * Runtime entries (values that live with a VM's saved state rather than in
 * its file) are governed by the ConfigGeneration switch, which is off: the
 * query then lists every entry as a configuration entry and
 * SetRuntimeEntry is not supported.
 *
 * Entry names reach the file unescaped, and the next load refuses or drops
 * some names, so SetEntry refuses every entry that would not load back as
 * itself: a name that could split into a second line and set a key the
 * caller never named, one that is not US-ASCII, a metavariable, or a value
 * that is not UTF-8.  A file no later command could load is never written.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "featureState/featureState.h"
#include "misc/safeAlloc.h"
#include "snapshot/snapshot.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"

namespace {

char Fold(char c)
{
   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/* A name's hash without regard to ASCII case. */
uint32_t FoldedHash(const char *name, size_t length)
{
   uint32_t h = 2166136261u;
   for (size_t i = 0; i < length; i++) {
      h = (h ^ (unsigned char)Fold(name[i])) * 16777619u;
   }
   return h;
}

char *CopyText(const char *text, size_t length)
{
   char *copy = static_cast<char *>(Util_SafeMalloc(length + 1));
   memcpy(copy, text, length + 1);
   return copy;
}

/*
 * The entries of one list in file order, already as the record's array; a
 * name met again (without regard to case) replaces the value of the first.
 * The names are found through an open-addressed table of entry positions
 * (kept at most half full), with each entry's hash and length beside it.
 */
class EntryList {
public:
   EntryList() = default;
   EntryList(const EntryList &) = delete;
   EntryList &operator=(const EntryList &) = delete;
   ~EntryList()
   {
      for (ConfigParams_Entry &e : entries_) {
         free(e.name);
         free(e.value);
      }
   }

   void Add(const char *name, size_t length, const char *value)
   {
      const uint32_t hash = FoldedHash(name, length);
      if (2 * (entries_.size() + 1) > slots_.size()) {
         Grow();
      }
      const size_t mask = slots_.size() - 1;
      size_t at = hash & mask;
      for (; slots_[at] != 0; at = (at + 1) & mask) {
         const size_t i = slots_[at] - 1;
         if (keys_[i].hash == hash && keys_[i].length == length &&
             strncasecmp(entries_[i].name, name, length) == 0) {
            ConfigParams_Entry &e = entries_[i];
            free(e.value);
            e.value = value != nullptr ? Util_SafeStrdup(value) : NULL;
            return;
         }
      }
      entries_.push_back(
         {CopyText(name, length), value != nullptr ? Util_SafeStrdup(value) : NULL});
      keys_.push_back({hash, length});
      slots_[at] = static_cast<uint32_t>(entries_.size());
   }

   /* Hands the entries to a record array of count entries. */
   void Store(ConfigParams_Entry **array, uint64_t *count)
   {
      *count = entries_.size();
      *array = NULL;
      if (!entries_.empty()) {
         *array = static_cast<ConfigParams_Entry *>(
            Util_SafeMalloc(entries_.size() * sizeof **array));
         memcpy(*array, entries_.data(), entries_.size() * sizeof **array);
      }
      entries_.clear();
      keys_.clear();
      slots_.clear();
   }

private:
   struct Key {
      uint32_t hash;
      size_t length;
   };

   void Grow()
   {
      const size_t size = slots_.empty() ? 64 : 2 * slots_.size();
      slots_.assign(size, 0);
      const size_t mask = size - 1;
      for (size_t i = 0; i < keys_.size(); i++) {
         size_t at = keys_[i].hash & mask;
         while (slots_[at] != 0) {
            at = (at + 1) & mask;
         }
         slots_[at] = static_cast<uint32_t>(i + 1);
      }
      entries_.reserve(size / 2);
      keys_.reserve(size / 2);
   }

   std::vector<ConfigParams_Entry> entries_;
   std::vector<Key> keys_;
   std::vector<uint32_t> slots_;   /* entry position + 1; 0 is free */
};

struct QueryState {
   EntryList values;
   EntryList runtimeValues;
   bool runtimeSplit;     /* ConfigGeneration is on */
   bool hasSavedState;
};

/*
 * Key material never leaves through a query, in any output format: the key
 * safe and its sealed data are held apart by the dictionary already, and the
 * disk keys they protect are left out the same way.
 */
bool IsKeyMaterial(std::string_view name)
{
   static constexpr std::string_view kSecrets[] = {"dataFileKey", "ancestorDataFileKeys",
                                                   "encryption.keySafe", "encryption.data"};
   for (std::string_view secret : kSecrets) {
      if (name.size() == secret.size() &&
          strncasecmp(name.data(), secret.data(), secret.size()) == 0) {
         return true;
      }
   }
   return false;
}

void CollectEntry(const char *name, const char *value, bool encrypted, int index, void *data)
{
   (void)encrypted;
   (void)index;
   QueryState *state = static_cast<QueryState *>(data);
   const size_t length = strlen(name);
   if (IsKeyMaterial(std::string_view(name, length))) {
      return;
   }
   if (state->runtimeSplit && ZestroIsTramoveCompatClass(name)) {
      if (state->hasSavedState) {
         state->runtimeValues.Add(name, length, value);
      }
      return;
   }
   state->values.Add(name, length, value);
}

void QueryConfigParams(ZestroOffline *handle, MsgList **messages,
                       ConfigParamsFieldsShared *fields)
{
   (void)messages;
   ConfigOps *ops = ZestroOfflineGetConfigOps(handle);
   QueryState state;
   state.runtimeSplit = FeatureState_IsOn(FEATURE_ConfigGeneration);
   state.hasSavedState = false;
   if (state.runtimeSplit) {
      char *saved = ZestroOfflineFindSuspendState(handle, ops);
      state.hasSavedState = saved != NULL;
      free(saved);
   }
   ops->Iterate(ops, CollectEntry, &state, false);
   state.runtimeValues.Store(&fields->runtimeValues, &fields->runtimeValuesCount);
   state.values.Store(&fields->values, &fields->valuesCount);
}

/* The configuration with the entry of that name removed; NULL (with the
 * message) when name = value would not load back as that entry. */
ConfigOps *RemoveEntry(ZestroOffline *handle, MsgList **messages, const char *name,
                       const char *value)
{
   ConfigOps *ops = ZestroOfflineGetConfigOps(handle);
   if (!Dictionary_IsLoadableEntry(ops->dict, name, value)) {
      Zestro_ErrorInvalidArgument(messages);
      return NULL;
   }
   ops->Unset(ops, name);
   return ops;
}

void ConfigParamsSetEntry(ZestroOffline *handle, MsgList **messages, const char *name,
                          const char *value)
{
   ConfigOps *ops = RemoveEntry(handle, messages, name, value);
   if (ops != NULL && value != NULL) {
      DictionarySet(ops->dict, &value, DICT_RAW | SnapshotConfigKeyClass(name), name,
                    messages);
   }
}

/* TRUE when the comma-separated list holds name as one of its items. */
bool ListHolds(const std::string &list, const char *name)
{
   size_t start = 0;
   while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) {
         end = list.size();
      }
      if (list.compare(start, end - start, name) == 0) {
         return true;
      }
      start = end + 1;
   }
   return false;
}

void ConfigParamsSetRuntimeEntry(ZestroOffline *handle, MsgList **messages, const char *name,
                                 const char *value)
{
   if (!FeatureState_IsOn(FEATURE_ConfigGeneration)) {
      Zestro_ErrorNotOnThisPlatform(messages);
      return;
   }
   ConfigOps *ops = RemoveEntry(handle, messages, name, value);
   if (ops == NULL) {
      return;
   }
   if (value != NULL) {
      ops->SetStringPlain(ops, value, name);
   }
   char *keys = ops->GetString(ops, NULL, "runtime.keys");
   std::string list = keys != NULL ? keys : "";
   free(keys);
   if (!ListHolds(list, name)) {
      list += list.empty() ? name : std::string(",") + name;
      ops->SetString(ops, list.c_str(), "runtime.keys");
   }
}

}  // namespace

extern "C" void ZestroOfflineRegisterConfigParams(void)
{
   ZestroOfflineImplConfigParams.Query = QueryConfigParams;
   ZestroOfflineImplConfigParams.SetEntry = ConfigParamsSetEntry;
   ZestroOfflineImplConfigParams.SetRuntimeEntry = ConfigParamsSetRuntimeEntry;
}
