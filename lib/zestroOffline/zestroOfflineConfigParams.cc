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

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "featureState/featureState.h"
#include "core/hashTable.h"
#include "core/safeAlloc.h"
#include "snapshot/snapshot.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"

namespace {

/* A name's hash without regard to ASCII case: the keyed hash of the
 * growing hash tables, so that names written to collide cannot make a
 * configuration load in quadratic time. */
uint32_t FoldedHash(const char *name, size_t length)
{
   return static_cast<uint32_t>(HashTable_KeyedHash(name, length, true));
}

/*
 * The texts of one list of the query's record, copied end to end into
 * blocks that never move: one allocation per name and per value cost more
 * than the texts themselves (a large configuration's record was twice its
 * file).  The blocks are chained and go with the list's array.
 */
struct TextBlock {
   TextBlock *next;
   size_t used;
   size_t size;
};

constexpr size_t kFirstTextBlockSize = 4096;
constexpr size_t kTextBlockSize = 1 << 20;

/* What sits in front of a list's entry array: the blocks its texts live in.
 * Its size keeps the entries aligned. */
struct ListHeader {
   TextBlock *blocks;
   size_t unused;
};

void FreeTextBlocks(TextBlock *block)
{
   while (block != nullptr) {
      TextBlock *next = block->next;
      free(block);
      block = next;
   }
}

/* The list's array as the record holds it, from its allocation and back. */
ConfigParams_Entry *EntriesOf(ListHeader *header)
{
   return reinterpret_cast<ConfigParams_Entry *>(header + 1);
}

ListHeader *HeaderOf(ConfigParams_Entry *entries)
{
   return reinterpret_cast<ListHeader *>(entries) - 1;
}

void FreeList(ConfigParams_Entry *entries)
{
   if (entries != nullptr) {
      ListHeader *header = HeaderOf(entries);
      FreeTextBlocks(header->blocks);
      free(header);
   }
}

/* The record's destroy function: its lists are arrays behind a header, with
 * their texts in the header's blocks. */
void DestroyQueryRecord(void *record)
{
   ConfigParamsFieldsShared *fields = static_cast<ConfigParamsFieldsShared *>(record);
   if (fields != nullptr) {
      FreeList(fields->values);
      FreeList(fields->runtimeValues);
      free(fields);
   }
}

/*
 * The entries of one list in file order, already as the record's array
 * (which Store hands over as it is); a name met again (without regard to
 * case) replaces the value of the first.  The names are found through an
 * open-addressed table, at most three quarters full, of slots that each
 * hold a name's hash and its entry's position.  A list whose source never
 * repeats a name (a walk of a caseless dictionary) keeps no table: hashing
 * and placing every name of a large configuration was a third of a query.
 */
class EntryList {
public:
   EntryList() = default;
   EntryList(const EntryList &) = delete;
   EntryList &operator=(const EntryList &) = delete;
   ~EntryList()
   {
      FreeTextBlocks(blocks_);
      free(header_);
   }

   /* The names added from here on are known to differ without regard to
    * case. */
   void SetNamesUnique() { namesUnique_ = true; }

   void Add(const char *name, size_t length, const char *value)
   {
      if (namesUnique_) {
         Append(name, length, value);
         return;
      }
      const uint32_t hash = FoldedHash(name, length);
      if (4 * (count_ + 1) > 3 * slots_.size()) {
         Grow();
      }
      const size_t mask = slots_.size() - 1;
      size_t at = hash & mask;
      for (; slots_[at] != 0; at = (at + 1) & mask) {
         if ((uint32_t)(slots_[at] >> 32) != hash) {
            continue;
         }
         ConfigParams_Entry &e = entries_[(uint32_t)slots_[at] - 1];
         if (strncasecmp(e.name, name, length) == 0 && e.name[length] == '\0') {
            /* The first value's text stays in its block until the record goes. */
            e.value = CopyValue(value);
            return;
         }
      }
      Append(name, length, value);
      slots_[at] = (uint64_t)hash << 32 | count_;
   }

   /* Room for count entries without growing. */
   void Reserve(size_t count)
   {
      if (count > capacity_) {
         Resize(count);
      }
      if (namesUnique_) {
         return;
      }
      size_t slots = 128;
      while (4 * count > 3 * slots) {
         slots *= 2;
      }
      if (slots > slots_.size()) {
         slots_.assign(slots, 0);
         for (size_t i = 0; i < count_; i++) {
            Place((uint64_t)FoldedHash(entries_[i].name, strlen(entries_[i].name)) << 32 | (i + 1));
         }
      }
   }

   /* Hands the entries, with the blocks of their texts, to a record array
    * of count entries (which DestroyQueryRecord frees). */
   void Store(ConfigParams_Entry **array, uint64_t *count)
   {
      *count = count_;
      *array = NULL;
      if (count_ != 0) {
         header_->blocks = blocks_;
         blocks_ = NULL;
         *array = entries_;
         header_ = NULL;
      }
      FreeTextBlocks(blocks_);
      free(header_);
      blocks_ = NULL;
      header_ = NULL;
      entries_ = NULL;
      count_ = 0;
      capacity_ = 0;
      slots_.clear();
   }

private:
   /* A new last entry, copying name and value. */
   void Append(const char *name, size_t length, const char *value)
   {
      if (count_ == capacity_) {
         Resize(capacity_ == 0 ? 64 : 2 * capacity_);
      }
      entries_[count_++] = {CopyText(name, length), CopyValue(value)};
   }

   void Resize(size_t capacity)
   {
      capacity_ = capacity;
      header_ = static_cast<ListHeader *>(
         Util_SafeRealloc(header_, sizeof *header_ + capacity_ * sizeof *entries_));
      header_->blocks = NULL;
      entries_ = EntriesOf(header_);
   }

   /* A copy of length bytes of text and a NUL in the list's blocks. */
   char *CopyText(const char *text, size_t length)
   {
      if (blocks_ == NULL || blocks_->size - blocks_->used < length + 1) {
         /* Small lists stay small: the blocks double up to their full size. */
         const size_t grown = blocks_ == NULL ? kFirstTextBlockSize
                                              : std::min(kTextBlockSize, 2 * blocks_->size);
         const size_t size = std::max(grown, sizeof(TextBlock) + length + 1);
         TextBlock *block = static_cast<TextBlock *>(Util_SafeMalloc(size));
         *block = {blocks_, sizeof(TextBlock), size};
         blocks_ = block;
      }
      char *copy = reinterpret_cast<char *>(blocks_) + blocks_->used;
      memcpy(copy, text, length);
      copy[length] = '\0';
      blocks_->used += length + 1;
      return copy;
   }

   char *CopyValue(const char *value)
   {
      return value != nullptr ? CopyText(value, strlen(value)) : NULL;
   }

   void Place(uint64_t slot)
   {
      const size_t mask = slots_.size() - 1;
      size_t at = (uint32_t)(slot >> 32) & mask;
      while (slots_[at] != 0) {
         at = (at + 1) & mask;
      }
      slots_[at] = slot;
   }

   void Grow()
   {
      std::vector<uint64_t> old = std::move(slots_);
      slots_.assign(old.empty() ? 128 : 2 * old.size(), 0);
      for (uint64_t slot : old) {
         if (slot != 0) {
            Place(slot);
         }
      }
   }

   ListHeader *header_ = NULL;     /* the allocation of entries_ */
   ConfigParams_Entry *entries_ = NULL;
   TextBlock *blocks_ = NULL;      /* the newest first */
   size_t count_ = 0;
   size_t capacity_ = 0;
   std::vector<uint64_t> slots_;   /* hash << 32 | entry position + 1; 0 is free */
   bool namesUnique_ = false;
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
   if (ops->dict != NULL) {
      /* A table over a dictionary walks that dictionary's entries. */
      if (Dictionary_IsCaseless(ops->dict)) {
         state.values.SetNamesUnique();
         state.runtimeValues.SetNamesUnique();
      }
      state.values.Reserve((size_t)Dictionary_NumEntries(ops->dict));
   }
   ops->Iterate(ops, CollectEntry, &state, false);
   fields->destroy = DestroyQueryRecord;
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
   /* By the name itself: a name too long to format as a key is still the
    * one the caller gave, and removing it must not quietly do nothing. */
   Dictionary_Unset(ops->dict, name);
   return ops;
}

void ConfigParamsSetEntry(ZestroOffline *handle, MsgList **messages, const char *name,
                          const char *value)
{
   ConfigOps *ops = RemoveEntry(handle, messages, name, value);
   if (ops != NULL && value != NULL) {
      DictionarySet(ops->dict, &value, DICT_RAW | Snapshot_ConfigKeyCryptClass(name), name,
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
