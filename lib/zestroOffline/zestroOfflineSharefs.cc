/*
 * The SHAREFS back end: the folders a powered-off VM shares with its
 * guest, each a group of keys "sharedFolder<n>.<name>", and the slot count
 * "sharedFolder.maxNum" that a setter raises and a purge may lower.
 *
 * The count comes from the file and may be huge, so the query never walks
 * the slots: it lists the folders whose present key exists below the
 * count, found among the keys the configuration holds.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>

#include "log/log.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineLabel.h"

namespace {

typedef SHAREFS_SharedFolderInfo Info;
typedef ZestroOfflineImplSHAREFSTable Table;

const char kWord[] = "sharedFolder";
const char kMaxNum[] = "sharedFolder.maxNum";
const char kPresent[] = "present";
// SetTags writes this key as a name from kRedirects, while Query hands it back as plain text
// without checking it against the table.
const char kTags[] = "shareTags";
/* n + 1, the count that holds folder n, must fit the count's int. */
const uint32_t kLastFolder = INT32_MAX - 1;

// The {nullptr, -1} row ends each table. Row 0 of kRedirects is also the fallback of SetTags, so
// its position matters.
const ZestroEnumName kExpirations[] = {{"never", 0}, {"session", 1}, {nullptr, -1}};
const ZestroEnumName kRedirects[] = {
   {"invalid", 0},        {"auto,desktop", 1}, {"auto,pictures", 2}, {"auto,documents", 3},
   {"auto,music", 4},     {"auto,downloads", 5}, {"auto,movies", 6}, {nullptr, -1},
};

// Ties a configuration key to the field Query fills and to the table slot its setter goes into. A
// new boolean needs just a row in kBoolKeys: the query loop and the registration both run over
// that array.
struct BoolKey {
   const char *key;
   bool Info::*field;
   void (*Table::*setter)(ZestroOffline *, MsgList **, const char *, bool);
};

const BoolKey kBoolKeys[] = {
   {kPresent, &Info::present, &Table::SetPresent},
   {"enabled", &Info::enabled, &Table::SetEnabled},
   {"readAccess", &Info::readAccess, &Table::SetReadAccess},
   {"writeAccess", &Info::writeAccess, &Table::SetWriteAccess},
   {"hostDefaultCase", &Info::hostDefaultCase, &Table::SetHostDefaultCase},
   {"followSymlinks", &Info::followSymlinks, &Table::SetFollowSymlinks},
};

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

/* The folder's number, or FALSE after the label message. */
bool CheckLabel(MsgList **messages, const char *label, uint32_t *number)
{
   // The parser is given kLastFolder as its upper limit, which the count arithmetic in UpdateCount
   // relies on.
   if (ZestroOfflineParseLabel(label, kWord, kLastFolder, number)) {
      return true;
   }
   MsgList_Append(messages, MSGID(sharedFolder.invalidShareLabel)
                  "Shared folder label (%s) is invalid.", label != nullptr ? label : "NULL");
   return false;
}

/* After a set the count covers the folder; after a purge of the last
 * folder it shrinks by one. */
void UpdateCount(ZestroOffline *handle, uint32_t number, bool set)
{
   ConfigOps *ops = Ops(handle);
   // A missing count reads as 0, so the first folder set creates it.
   int32_t count = ops->GetInt(ops, 0, kMaxNum);
   int32_t n = (int32_t)number;
   // With a count of 2, setting folder 4 raises it to 5. Purging folder 4 then lowers it to 4, one
   // step only, even if folder 3 does not exist. Purging folder 1 leaves the count alone, because
   // higher folders keep their numbers.
   if (set && n >= count) {
      ops->SetInt(ops, n + 1, kMaxNum);
   } else if (!set && count == n + 1) {
      ops->SetInt(ops, n, kMaxNum);
   }
}

/* ---- Query ---- */

void Query(ZestroOffline *handle, MsgList **, SHAREFSFieldsShared *fields)
{
   ConfigOps *ops = Ops(handle);
   size_t found = 0;
   // Gives the folder numbers that have a present key; the array belongs to this function and is
   // freed after the loop.
   uint32_t *numbers = ConfigOps_NumberedKeys(ops, kWord, kPresent, kLastFolder,
                                              ops->GetInt(ops, 0, kMaxNum), false, &found);
   // One element more than found, so the request is not for zero elements when there are no
   // folders.
   fields->perSharedFolder = (Info *)calloc(found + 1, sizeof(Info));
   for (size_t k = 0; k < found; k++) {
      uint32_t number = numbers[k];
      // The view puts "sharedFolder3." in front of names for folder 3, so the reads below use
      // short keys. It is made and freed once per folder.
      ConfigOps *view = ConfigOps_CreatePrefixed(ops, "%s%u.", kWord, number);
      // The key may exist and be false. Such a folder is skipped, so the reported count can be
      // smaller than found; entries stay packed because the index moves only here.
      if (view->GetBool(view, false, kPresent)) {
         Info &info = fields->perSharedFolder[fields->perSharedFolderCount++];
         info.label = strdup((std::string(kWord) + std::to_string(number)).c_str());
         for (const BoolKey &row : kBoolKeys) {
            info.*row.field = view->GetBool(view, false, row.key);
         }
         info.tags = view->GetString(view, nullptr, kTags);
         info.hostPath = view->GetString(view, nullptr, "hostPath");
         info.guestName = view->GetString(view, nullptr, "guestName");
         info.expiration = Zestro_ConfigGetEnum(view, "expiration", kExpirations);
         info.redirect = Zestro_ConfigGetEnum(view, "redirect", kRedirects);
      }
      ConfigOps_Free(view);
   }
   free(numbers);
   fields->mapRootShare = false;
   fields->linkRootShare = false;
}

/* ---- Setters ---- */

template <size_t I>
void SetBoolKey(ZestroOffline *handle, MsgList **messages, const char *label, bool value)
{
   uint32_t number;
   if (CheckLabel(messages, label, &number)) {
      // False is the default handed to the helper. The count is updated whatever the value, so
      // even setting false on a folder beyond the count raises it.
      ConfigOps_SetBoolOrRemove(Ops(handle), label, kBoolKeys[I].key, false, value);
      UpdateCount(handle, number, true);
   }
}

// The key is a template argument, so each text key gets its own function with the signature the
// table wants.
template <const char *Key>
void SetTextKey(ZestroOffline *handle, MsgList **messages, const char *label, const char *text)
{
   uint32_t number;
   if (CheckLabel(messages, label, &number)) {
      // A null text equals the default given here, which stands for no value.
      ConfigOps_SetStringOrRemove(Ops(handle), label, Key, nullptr, text);
      UpdateCount(handle, number, true);
   }
}

// Named arrays rather than literals, because a string literal cannot be a template argument.
const char kHostPath[] = "hostPath";
const char kGuestName[] = "guestName";

void SetExpiration(ZestroOffline *handle, MsgList **messages, const char *label,
                   int32_t expiration)
{
   uint32_t number;
   if (CheckLabel(messages, label, &number)) {
      Zestro_ConfigSetEnum(Ops(handle), label, "expiration", kExpirations, expiration);
      UpdateCount(handle, number, true);
   }
}

void SetTags(ZestroOffline *handle, MsgList **messages, const char *label, const char *tags)
{
   uint32_t number;
   if (!CheckLabel(messages, label, &number)) {
      return;
   }
   // Only a name found in the table reaches the file. "auto,music" is stored through its value 4;
   // an unknown tag is logged and replaced by "invalid", and a null tag takes the same row without
   // a log line.
   const ZestroEnumName *row = tags != nullptr ? Zestro_EnumFromName(tags, kRedirects) : nullptr;
   if (row == nullptr) {
      if (tags != nullptr) {
         Log("%s: tag \"%s\" not found using default %s\n", "SHAREFSSetTags", tags,
             kRedirects[0].name);
      }
      row = &kRedirects[0];
   }
   Zestro_ConfigSetEnum(Ops(handle), label, kTags, kRedirects, row->value);
   UpdateCount(handle, number, true);
}

void Purge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   uint32_t number;
   if (CheckLabel(messages, label, &number)) {
      // The folder's whole group goes before the count is looked at. An invalid label changes
      // neither.
      ConfigOps_RemoveGroup(Ops(handle), label);
      UpdateCount(handle, number, false);
   }
}

// The fold expression assigns SetBoolKey<I> to the slot named in row I. The index has to be a
// compile-time constant, as each setter is a separate instantiation, hence the index sequence
// instead of a loop.
template <size_t... I>
void RegisterBoolSetters(std::index_sequence<I...>)
{
   ((ZestroOfflineImplSHAREFS.*kBoolKeys[I].setter = SetBoolKey<I>), ...);
}

}  // namespace

// Fills the SHAREFS function table, so it has to run before a caller goes through those entries.
extern "C" void ZestroOfflineRegisterSHAREFS(void)
{
   Table &table = ZestroOfflineImplSHAREFS;
   table.Query = Query;
   RegisterBoolSetters(std::make_index_sequence<sizeof kBoolKeys / sizeof kBoolKeys[0]>());
   table.SetExpiration = SetExpiration;
   table.SetGuestName = SetTextKey<kGuestName>;
   table.SetHostPath = SetTextKey<kHostPath>;
   table.SetTags = SetTags;
   table.Purge = Purge;
}
