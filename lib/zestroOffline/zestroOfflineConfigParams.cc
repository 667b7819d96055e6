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
#include <unordered_map>
#include <utility>
#include <vector>

#include "featureState/featureState.h"
#include "misc/safeAlloc.h"
#include "snapshot/snapshot.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"

namespace {

struct Entry {
   std::string name;
   bool hasValue;       /* FALSE for a NULL string */
   std::string value;
};

/* The entries of one list in file order; a name met again (without regard
 * to case) replaces the value of the first. */
class EntryList {
public:
   void Add(const char *name, const char *value)
   {
      std::string folded = Fold(name);
      auto found = index_.find(folded);
      if (found == index_.end()) {
         index_.emplace(folded, entries_.size());
         entries_.push_back(Entry{name, false, std::string()});
         found = index_.find(folded);
      }
      Entry &e = entries_[found->second];
      e.hasValue = value != nullptr;
      e.value = value != nullptr ? value : "";
   }

   /* Moves the list into a record array of count entries. */
   void Store(ConfigParams_Entry **array, uint64_t *count) const
   {
      *count = entries_.size();
      *array = entries_.empty() ? NULL
                                : static_cast<ConfigParams_Entry *>(
                                     Util_SafeCalloc(entries_.size(), sizeof **array));
      for (size_t i = 0; i < entries_.size(); i++) {
         (*array)[i].name = Util_SafeStrdup(entries_[i].name.c_str());
         (*array)[i].value =
            entries_[i].hasValue ? Util_SafeStrdup(entries_[i].value.c_str()) : NULL;
      }
   }

private:
   static std::string Fold(const char *name)
   {
      std::string folded = name;
      for (char &c : folded) {
         if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
         }
      }
      return folded;
   }

   std::vector<Entry> entries_;
   std::unordered_map<std::string, size_t> index_;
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
