/*
 * Client metadata containers and LAN segments (tarnMetaData.h).
 */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "tarn/handles/tarnMetaData.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "uuid/uuid.h"

namespace {

// Keeps client strings and an event history in an XML group of an owning handle, and builds LAN
// segment handles that carry such a container. Public calls resolve the handle, take its lock and
// run a small lambda on the document, so the lambdas can use the cached groups freely. Writes are
// refused unless the state is a working copy. The cached groups belong to one document, so a
// change of document has to go through the reload call, which looks them up again. Creating and
// opening share one path and differ in whether groups are added or searched for first.
struct MetaDataObject {
   // Stored as a plain pointer: no reference is taken here and FreeMetaData gives none back.
   CastwellHandleState *owner;
   // Both groups point into the document in the state's xmlFile. Attach sets them together with
   // xmlGroup, and they must not be used after that document is swapped without another Attach.
   CastwellFileGroup attributes;
   CastwellFileGroup events;
};

// The uuid is the binary form of the segment's PVN text, converted once while the handle is made.
// The team pointer is borrowed, as the owner pointer of a container is.
struct LanSegmentObject {
   CastwellHandleState *team;
   uint8_t uuid[16];
};
/* The segment's finish-save step reads the team from the first field. */
static_assert(offsetof(LanSegmentObject, team) == 0, "the team state comes first");

using HeldLock = CastwellHeldLock;

// Frees the struct alone. The groups it names are part of the document, so nothing in the XML is
// touched when a container goes away.
void FreeMetaData(void *object)
{
   free(object);
}

void FreeLanSegment(void *object)
{
   free(object);
}

// Reads the limit from the document on each call, so a new MaxEvents value counts for the next
// event without any cached copy to refresh.
TarnError ReadMaxEvents(CastwellHandleState *s, int32_t *max)
{
   TarnError err = CastwellFile_GetIntegerValue(s->xmlFile, s->xmlGroup, "MaxEvents", 0, max);
   // A missing value is normal and gives the default of 10; other errors reach the caller with no
   // default put in.
   if (err == TARN_E_NOT_FOUND) {
      *max = TARN_METADATA_DEFAULT_MAX_EVENTS;
      return TARN_OK;
   }
   return err;
}

/* Drops the oldest events while there are at least max of them. */
TarnError TrimEvents(CastwellHandleState *s, MetaDataObject *m, int32_t max)
{
   int32_t n = CastwellFile_GetNumValues(s->xmlFile, m->events, "HistoryEvent");
   // The n > 0 test ends the loop when max is 0 or negative, where n >= max would stay true with
   // no events left.
   while (n > 0 && n >= max) {
      // Index 0 is the oldest event because AddLogEvent appends. The next oldest then becomes
      // index 0, so the index never moves.
      TarnError err = CastwellFile_DeleteNthValue(s->xmlFile, m->events, "HistoryEvent", 0);
      if (err != TARN_OK) {
         return err;
      }
      n--;
   }
   return TARN_OK;
}

TarnError GetMaxEventsSlot(CastwellHandleState *s, int32_t id, int32_t *value)
{
   if (id != TARN_PROPERTY_METADATA_MAX_EVENTS) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   return ReadMaxEvents(s, value);
}

// Writes the new limit first and then trims, so a smaller limit shortens the stored history at
// once instead of at the next added event.
TarnError SetMaxEventsSlot(CastwellHandleState *s, int32_t id, int32_t value)
{
   if (id != TARN_PROPERTY_METADATA_MAX_EVENTS) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   TarnError err = CastwellFile_SetIntegerValue(s->xmlFile, s->xmlGroup, "MaxEvents", 0, value);
   MetaDataObject *m = static_cast<MetaDataObject *>(s->typeObject);
   // A failed write leaves the history untouched, and a state without an object has no events
   // group to trim.
   return err != TARN_OK || m == nullptr ? err : TrimEvents(s, m, value);
}

// With create set a new group is appended (-1) even if one of that name is there; without it an
// existing group is reused and one is added only when none is found.
TarnError AddOrFindGroup(CastwellFile *file, CastwellFileGroup parent, const char *name,
                         bool create, CastwellFileGroup *out)
{
   return create ? CastwellFile_AddValueGroup(file, parent, name, -1, out)
                 : CastwellFile_GetOrAddValueGroup(file, parent, name, out);
}

/* A new handle of the type with a zeroed object of its own. */
template <typename Object>
TarnError NewHandleWithObject(uint32_t type, CastwellFile *file, CastwellHandleState *owner,
                              TarnHandle *id, CastwellHandleState **s, Object **object)
{
   *s = CastwellAllocateHandle(type, file, owner, id);
   if (*s == nullptr) {
      return TARN_E_TOO_MANY_HANDLES;
   }
   *object = static_cast<Object *>(calloc(1, sizeof(Object)));
   // The caller has not seen the object yet and typeObject is still unset, so releasing the handle
   // is the whole clean-up.
   if (*object == nullptr) {
      Tarn_ReleaseHandle(*id);
      return TARN_E_OUT_OF_MEMORY;
   }
   return TARN_OK;
}

/* Gives up a handle whose set-up failed; returns err. */
TarnError DropNewHandle(TarnHandle id, TarnError err)
{
   // Used once typeObject is set: the object is not freed here by hand, since it now belongs to
   // the handle and its FreeObject slot.
   CastwellMarkHandleDeleted(id);
   Tarn_ReleaseHandle(id);
   return err;
}

/* Points the container at the owner's group, finding or adding its groups. */
TarnError Attach(CastwellHandleState *s, MetaDataObject *m, CastwellFile *file,
                 CastwellFileGroup ownerGroup, bool create)
{
   CastwellFileGroup group = nullptr;
   TarnError err = AddOrFindGroup(file, ownerGroup, "ClientMetaData", create, &group);
   if (err != TARN_OK) {
      return err;
   }
   CastwellFileGroup attributes = nullptr, events = nullptr;
   err = AddOrFindGroup(file, group, "clientMetaDataAttributes", create, &attributes);
   if (err == TARN_OK) {
      err = AddOrFindGroup(file, group, "HistoryEventList", create, &events);
   }
   if (err != TARN_OK) {
      return err;
   }
   // The three pointers are stored only after all the groups were found, so a failure half way
   // leaves the container on its former groups and never on a mix.
   s->xmlGroup = group;
   m->attributes = attributes;
   m->events = events;
   return TARN_OK;
}

// Common path of create and open. The out handle is 0 until everything has worked, so a failed
// call never leaves a half-made container with the caller.
TarnError MakeContainer(CastwellFile *file, CastwellFileGroup ownerGroup,
                        CastwellHandleState *owner, TarnHandle *out, bool create)
{
   if (file == nullptr || owner == nullptr || out == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *out = 0;
   TarnHandle id = 0;
   MetaDataObject *m = nullptr;
   CastwellHandleState *s = nullptr;
   TarnError err =
      NewHandleWithObject(TARN_HANDLETYPE_METADATA_CONTAINER, file, owner, &id, &s, &m);
   if (err != TARN_OK) {
      return err;
   }
   m->owner = owner;
   s->typeObject = m;
   {
      // The lock is held in a scope of its own, so it is given back before DropNewHandle can
      // release the state that contains it.
      HeldLock l(s);
      err = Attach(s, m, file, ownerGroup, create);
   }
   if (err != TARN_OK) {
      return DropNewHandle(id, err);
   }
   *out = id;
   return TARN_OK;
}

/* The container's state and object, or NULL (error 3). */
CastwellHandleState *Container(TarnHandle handle, MetaDataObject **m)
{
   void *object = nullptr;
   CastwellHandleState *s =
      CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_METADATA_CONTAINER, &object);
   *m = static_cast<MetaDataObject *>(object);
   // A handle of the right type whose object is not attached yet counts as invalid too, so callers
   // may use m without a test.
   return s != nullptr && object != nullptr ? s : nullptr;
}

bool Utf8OrNull(const char *text)
{
   return text == nullptr || TarnMsg_IsValidString(text);
}

/* Finds the container, holds its lock and runs fn(s, m); a write also needs a working copy. */
enum class Access { Read, Write };

// Every public container call goes through here. The lambda runs with the lock held and its result
// is returned as it is; handle and access errors are returned before it runs, so out values must
// be cleared by the caller first.
template <typename Fn>
TarnError WithContainer(TarnHandle container, Access access, Fn &&fn)
{
   MetaDataObject *m;
   CastwellHandleState *s = Container(container, &m);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   // Tested under the lock, so the answer still holds while fn changes the document.
   if (access == Access::Write && !s->isWorkingCopy) {
      return TARN_E_NOT_A_WORKING_COPY;
   }
   return fn(s, m);
}

} // namespace

extern "C" {

void CastwellMetaDataFillTypeOps(CastwellHandleOps *metadataOps, CastwellHandleOps *lanOps)
{
   metadataOps->FreeObject = FreeMetaData;
   metadataOps->GetIntegerProperty = GetMaxEventsSlot;
   metadataOps->SetIntegerProperty = SetMaxEventsSlot;
   lanOps->FreeObject = FreeLanSegment;
}

TarnError CastwellCreateMetaDataContainer(CastwellFile *file, CastwellFileGroup ownerGroup,
                                          CastwellHandleState *owner, TarnHandle *out)
{
   return MakeContainer(file, ownerGroup, owner, out, true);
}

TarnError CastwellOpenMetaDataContainer(CastwellFile *file, CastwellFileGroup ownerGroup,
                                        CastwellHandleState *owner, TarnHandle *out)
{
   return MakeContainer(file, ownerGroup, owner, out, false);
}

TarnError TarnMetaData_Reload(TarnHandle container, CastwellFile *file,
                              CastwellFileGroup ownerGroup)
{
   // Asks for read access because it changes where the container points and not the client's data,
   // so it also works on a handle that is no working copy.
   return WithContainer(container, Access::Read, [&](CastwellHandleState *s, MetaDataObject *m) {
      if (file != s->xmlFile) {
         // The new document gets its reference before the swap, and the one that comes back from
         // the swap is released, so the handle holds one document reference throughout.
         CastwellFile_AddRef(file);
         CastwellFile_Release(CastwellSwapXmlFile(s, file));
      }
      // Needed even when the file is the same, because the owner's group may be another one.
      // Groups that are missing are added.
      return Attach(s, m, file, ownerGroup, false);
   });
}

TarnError TarnMetaData_SetString(TarnHandle container, const char *name, int32_t index,
                                 const char *value)
{
   if (name == nullptr || value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (!Utf8OrNull(name) || !Utf8OrNull(value)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   return WithContainer(container, Access::Write, [&](CastwellHandleState *s, MetaDataObject *m) {
      // Any negative index is turned into -1, the value that appends: -5 adds a string, while 2
      // sets the occurrence with index 2.
      return CastwellFile_SetStringValue(s->xmlFile, m->attributes, name, index < 0 ? -1 : index,
                                         value);
   });
}

TarnError TarnMetaData_RemoveString(TarnHandle container, const char *name, int32_t index)
{
   if (name == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (!Utf8OrNull(name)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   return WithContainer(container, Access::Write, [&](CastwellHandleState *s, MetaDataObject *m) {
      return CastwellFile_DeleteNthValue(s->xmlFile, m->attributes, name, index);
   });
}

TarnError TarnMetaData_GetNumStrings(TarnHandle container, const char *name, int32_t *count)
{
   if (count == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *count = 0;
   if (!Utf8OrNull(name)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   return WithContainer(container, Access::Read, [&](CastwellHandleState *s, MetaDataObject *m) {
      *count = CastwellFile_GetNumValues(s->xmlFile, m->attributes, name);
      return (TarnError)TARN_OK;
   });
}

TarnError TarnMetaData_GetString(TarnHandle container, const char *name, int32_t index,
                                 char **value)
{
   if (value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *value = nullptr;
   if (!Utf8OrNull(name)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   return WithContainer(container, Access::Read, [&](CastwellHandleState *s, MetaDataObject *m) {
      // The caller gets a copy, so the text stays usable after the lock is given back.
      return CastwellFile_GetStringValueCopy(s->xmlFile, m->attributes, name, index, value);
   });
}

TarnError TarnMetaData_GetNumEvents(TarnHandle container, int32_t *count)
{
   if (count == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *count = 0;
   return WithContainer(container, Access::Read, [&](CastwellHandleState *s, MetaDataObject *m) {
      *count = CastwellFile_GetNumValues(s->xmlFile, m->events, "HistoryEvent");
      return (TarnError)TARN_OK;
   });
}

TarnError TarnMetaData_GetLogEvent(TarnHandle container, int32_t index, int32_t *eventType,
                                   char **description, int32_t *startTime, int32_t *stopTime,
                                   int32_t *result)
{
   // Each out pointer may be null to skip that field. Reading stops at the first failure, so on an
   // error the fields after it are not written.
   return WithContainer(container, Access::Read, [&](CastwellHandleState *s, MetaDataObject *m) {
      CastwellFileGroup event = nullptr;
      TarnError err = CastwellFile_GetValueGroup(s->xmlFile, m->events, "HistoryEvent", index,
                                                 &event);
      // Success without a group is turned into an error here, since the reads below need a real
      // event group.
      if (err == TARN_OK && event == nullptr) {
         err = TARN_E_NOT_FOUND;
      }
      if (err != TARN_OK) {
         return err;
      }
      if (eventType != nullptr) {
         err = CastwellFile_GetIntegerValue(s->xmlFile, event, "EventType", 0, eventType);
      }
      if (err == TARN_OK && description != nullptr) {
         err = CastwellFile_GetStringValueCopy(s->xmlFile, event, "Description", 0, description);
      }
      if (err == TARN_OK && startTime != nullptr) {
         err = CastwellFile_GetIntegerValue(s->xmlFile, event, "StartTime", 0, startTime);
      }
      if (err == TARN_OK && stopTime != nullptr) {
         err = CastwellFile_GetIntegerValue(s->xmlFile, event, "StopTime", 0, stopTime);
      }
      if (err == TARN_OK && result != nullptr) {
         err = CastwellFile_GetIntegerValue(s->xmlFile, event, "Result", 0, result);
      }
      return err;
   });
}

TarnError TarnMetaData_AddLogEvent(TarnHandle container, int32_t eventType,
                                   const char *description, int32_t startTime,
                                   int32_t stopTime, int32_t result)
{
   if (!Utf8OrNull(description)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   return WithContainer(container, Access::Write, [&](CastwellHandleState *s, MetaDataObject *m) {
      int32_t max = 0;
      TarnError err = ReadMaxEvents(s, &max);
      if (err == TARN_OK) {
         // Room is made before the event is added. With a limit of 10 and 12 stored events, three
         // are dropped, which leaves 9, and the new one makes 10.
         err = TrimEvents(s, m, max);
      }
      CastwellFileGroup event = nullptr;
      if (err == TARN_OK) {
         // Appending keeps the list oldest first, the order TrimEvents relies on when it deletes
         // index 0.
         err = CastwellFile_AddValueGroup(s->xmlFile, m->events, "HistoryEvent", -1, &event);
      }
      if (err == TARN_OK) {
         err = CastwellFile_SetIntegerValue(s->xmlFile, event, "EventType", -1, eventType);
      }
      if (err == TARN_OK) {
         // A null description is replaced, so the field is written for each event and GetLogEvent
         // can ask for it.
         err = CastwellFile_SetStringValue(s->xmlFile, event, "Description", -1,
                                           description != nullptr ? description : "");
      }
      if (err == TARN_OK) {
         err = CastwellFile_SetIntegerValue(s->xmlFile, event, "StartTime", -1, startTime);
      }
      if (err == TARN_OK) {
         err = CastwellFile_SetIntegerValue(s->xmlFile, event, "StopTime", -1, stopTime);
      }
      if (err == TARN_OK) {
         err = CastwellFile_SetIntegerValue(s->xmlFile, event, "Result", -1, result);
      }
      return err;
   });
}

TarnError TarnMetaData_RemoveAllEvents(TarnHandle container)
{
   return WithContainer(container, Access::Write, [&](CastwellHandleState *s, MetaDataObject *m) {
      return CastwellFile_DeleteAllValues(s->xmlFile, m->events, "HistoryEvent");
   });
}

// Builds the handle, its metadata container and its uuid in that order. Any failure after the
// handle exists ends in DropNewHandle, and out stays 0.
static TarnError MakeLanSegment(CastwellHandleState *team, CastwellFileGroup group,
                                TarnHandle *out, bool create)
{
   if (team == nullptr || out == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *out = 0;
   TarnHandle id = 0;
   LanSegmentObject *lan = nullptr;
   CastwellHandleState *s = nullptr;
   TarnError err =
      NewHandleWithObject(TARN_HANDLETYPE_LAN_SEGMENT, team->xmlFile, nullptr, &id, &s, &lan);
   if (err != TARN_OK) {
      return err;
   }
   lan->team = team;
   s->typeObject = lan;
   s->xmlGroup = group;
   // The container is made with the segment as its owner and is kept in metadataHandle, from which
   // the handle property read in tarnProperty.cc serves it.
   err = create ? CastwellCreateMetaDataContainer(s->xmlFile, group, s, &s->metadataHandle)
                          : CastwellOpenMetaDataContainer(s->xmlFile, group, s, &s->metadataHandle);
   char *text = nullptr;
   if (err == TARN_OK) {
      if (create) {
         // A new segment gets a random id, which is stored as text in the document; opening reads
         // that same PVN text back.
         text = UUID_CreateRandom();
         err = text == nullptr ? (TarnError)TARN_E_OUT_OF_MEMORY
                               : CastwellFile_SetStringValue(s->xmlFile, group, "PVN", -1, text);
      } else {
         err = CastwellFile_GetStringValueCopy(s->xmlFile, group, "PVN", 0, &text);
      }
   }
   // Both branches are converted here, so a PVN text in an opened document that is no valid UUID
   // makes the open fail.
   if (err == TARN_OK && !UUID_ConvertToBin(lan->uuid, text)) {
      err = TARN_E_INVALID_PROPERTY_VALUE;
   }
   // Covers the generated and the copied text alike, and is harmless when an earlier error left
   // text null.
   free(text);
   if (err != TARN_OK) {
      return DropNewHandle(id, err);
   }
   *out = id;
   return TARN_OK;
}

TarnError CastwellCreateLanSegment(CastwellHandleState *team, CastwellFileGroup group,
                                   TarnHandle *out)
{
   return MakeLanSegment(team, group, out, true);
}

TarnError CastwellOpenLanSegment(CastwellHandleState *team, CastwellFileGroup group,
                                 TarnHandle *out)
{
   return MakeLanSegment(team, group, out, false);
}

} // extern "C"
