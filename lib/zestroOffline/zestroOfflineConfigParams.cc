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
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "featureState/featureState.h"
#include "misc/safeAlloc.h"
#include "snapshot/snapshot.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"

namespace {

/* A name's hash and equality without regard to ASCII case. */
struct FoldedHash {
   size_t operator()(std::string_view name) const
   {
      size_t h = 14695981039346656037ull;
      for (char c : name) {
         h = (h ^ (unsigned char)Fold(c)) * 1099511628211ull;
      }
      return h;
   }
   static char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
};

struct FoldedEqual {
   bool operator()(std::string_view a, std::string_view b) const
   {
      return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
   }
};

/* The entries of one list in file order, already as the record's array; a
 * name met again (without regard to case) replaces the value of the first. */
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

   void Add(const char *name, const char *value)
   {
      auto found = index_.find(std::string_view(name));
      if (found != index_.end()) {
         ConfigParams_Entry &e = entries_[found->second];
         free(e.value);
         e.value = value != nullptr ? Util_SafeStrdup(value) : NULL;
         return;
      }
      char *own = Util_SafeStrdup(name);
      entries_.push_back({own, value != nullptr ? Util_SafeStrdup(value) : NULL});
      index_.emplace(std::string_view(own), entries_.size() - 1);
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
      index_.clear();
   }

private:
   std::vector<ConfigParams_Entry> entries_;
   std::unordered_map<std::string_view, size_t, FoldedHash, FoldedEqual> index_;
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
bool IsKeyMaterial(const char *name)
{
   static const char *const kSecrets[] = {"dataFileKey", "ancestorDataFileKeys",
                                          "encryption.keySafe", "encryption.data"};
   for (const char *secret : kSecrets) {
      if (strcasecmp(name, secret) == 0) {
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
   if (IsKeyMaterial(name)) {
      return;
   }
   if (state->runtimeSplit && ZestroIsTramoveCompatClass(name)) {
      if (state->hasSavedState) {
         state->runtimeValues.Add(name, value);
      }
      return;
   }
   state->values.Add(name, value);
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
