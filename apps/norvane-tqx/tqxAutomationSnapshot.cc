/*
 * The stand-in's snapshot requests (see tqxAutomationSnapshot.h).  Every
 * change goes through the offline model of the VM's configuration, whose
 * operations complete before they return; everything runs on the poll
 * loop's thread.
 */
#include "norvane-tqx/tqxAutomationSnapshot.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "castwellMsg/castwellMsg.h"
#include "log/log.h"
#include "misc/msgList.h"
#include "norvane-tqx/tqxPower.h"
#include "zestro/zestro.h"
#include "zestro/zestroFields.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnlineInt.h"

namespace {

constexpr uint32_t kErrorFail = 1;
constexpr uint32_t kErrorInvalidArg = 3;
constexpr uint32_t kErrorNotRunning = 3006;
constexpr int32_t kPowerOffToSnapshotUid = 5102;

// Set by TqxAutomationSnapshot_Init and not freed here. While it is null, requests are answered
// with kErrorNotRunning and a power-off reverts nothing.
ZestroOffline *gOffline = nullptr;

uint32_t Le32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

void Put32(std::vector<uint8_t> *out, uint32_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 4);
}

/* The body inside the header's body length (credential and trailer
 * excluded). */
size_t BodyLength(const uint8_t *m, uint32_t total)
{
   // Held in 64 bits so that adding the header size to a length near 4 GB cannot wrap and slip
   // past the comparison below.
   uint64_t body = Le32(m + 14);
   if (TARN_MSG_HEADER_SIZE + body > total) {
      body = total - TARN_MSG_HEADER_SIZE;
   }
   return (size_t)body;
}

// What one offline call reported through Completed. done stays false when no final result came,
// which Run counts as a failure.
struct Outcome {
   bool done = false;
   bool failed = false;
   std::string text;
};

void Completed(void *data, const ZestroResult *result)
{
   auto *o = static_cast<Outcome *>(data);
   // Progress reports come through the same callback and must not mark the call as done.
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   o->done = true;
   // A message list counts as failure even when the status is not an error. The text may stay
   // empty, as it is taken from errMsg alone.
   o->failed = result->m_status == ZESTRO_STATUS_ERROR || result->msgList != nullptr;
   if (o->failed && result->errMsg != nullptr) {
      o->text = result->errMsg;
   }
}

/* TRUE when the offline call went through; its failure is logged. */
template <typename Call>
bool Run(const char *what, Call call)
{
   // The outcome lives on this stack frame and is judged right after the call, so this works only
   // for operations that report completion before they return.
   Outcome o;
   bool started = call(&o);
   if (!started || !o.done || o.failed) {
      Log("automation: snapshot %s failed: %s\n", what, o.text.c_str());
      return false;
   }
   return true;
}

// Asks the offline model for its snapshot fields and takes the last uid from them, or 0 when the
// query yields no record. The outcome itself is not looked at; the null test on the record
// decides.
int32_t LastUid()
{
   SnapshotFieldsShared *f = nullptr;
   Outcome o;
   ZestroOffline_QuerySnapshot(gOffline, Completed, &o, &f);
   int32_t uid = f != nullptr ? f->lastUID : 0;
   ZestroFields_Free(f);
   return uid;
}

// Body: the memory flag at byte 5, the two text lengths at 6 and 10, the name from 14 with its
// NUL, the description with its NUL, then 4 bytes of flags. With both texts empty that is 14 + 1 +
// 1 + 4 = 20, the least length accepted.
uint32_t Take(const uint8_t *b, size_t length, std::vector<uint8_t> *body)
{
   if (length < 20) {
      return kErrorInvalidArg;
   }
   bool memory = b[5] != 0;
   uint64_t nameLength = Le32(b + 6);
   uint64_t descriptionLength = Le32(b + 10);
   // The size test must come first, since the NUL tests index with lengths from the request. A
   // name of 4 and an empty description need 24 bytes, with NULs at 18 and 19 and the flags at 20.
   // The sum is 64-bit, so huge lengths cannot wrap.
   if (20 + nameLength + descriptionLength > length || b[14 + nameLength] != '\0' ||
       b[15 + nameLength + descriptionLength] != '\0') {
      return kErrorInvalidArg;
   }
   std::string name(reinterpret_cast<const char *>(b + 14), (size_t)nameLength);
   std::string description(reinterpret_cast<const char *>(b + 15 + nameLength),
                           (size_t)descriptionLength);
   int32_t clientFlags = (int32_t)Le32(b + 16 + nameLength + descriptionLength);
   bool ok = Run("take", [&](Outcome *o) {
      return ZestroOffline_SnapshotTake(gOffline, Completed, o, name.c_str(),
                                        description.c_str(), clientFlags, 0, false, false,
                                        ZestroBlob{nullptr, 0});
   });
   if (!ok) {
      return kErrorFail;
   }
   // Marking applies to the snapshot just taken, so it has to follow a successful take. The model
   // is locked around this direct call, and a returned message list, which is freed here, means
   // failure.
   if (memory) {
      MsgList *messages = nullptr;
      ZestroOfflineLock(gOffline);
      ZestroMockupMarkTakenPoweredOn(gOffline, &messages);
      ZestroOfflineUnlock(gOffline);
      if (messages != nullptr) {
         MsgList_Free(messages);
         return kErrorFail;
      }
   }
   // Read after the take, so that the last uid is the one of the new snapshot. It is the whole
   // body of the answer.
   int32_t uid = LastUid();
   Log("automation: snapshot op=39 uid=%d\n", (int)uid);
   Put32(body, (uint32_t)uid);
   return 0;
}

// The log line is written before the attempt, so it appears for a deletion that fails as well; Run
// then adds the failure.
bool Delete(uint32_t uid, bool children)
{
   Log("automation: snapshot op=15 uid=%u\n", (unsigned)uid);
   return Run("delete", [&](Outcome *o) {
      return ZestroOffline_SnapshotDelete(gOffline, Completed, o, (int32_t)uid, children);
   });
}

}  // namespace

void TqxAutomationSnapshot_Init(ZestroOffline *offline)
{
   gOffline = offline;
}

bool TqxAutomationSnapshot_Serve(uint32_t op, const uint8_t *m, uint32_t total, uint32_t *error,
                                 std::vector<uint8_t> *body)
{
   // Tested before anything is written, so the outputs keep their contents when the request
   // belongs to someone else.
   if (op != 39 && op != 15 && op != 172 && op != 156) {
      return false;
   }
   *error = 0;
   body->clear();
   if (gOffline == nullptr || !TqxPower_IsOn()) {
      *error = kErrorNotRunning;
      return true;
   }
   const uint8_t *b = m + TARN_MSG_HEADER_SIZE;
   size_t length = BodyLength(m, total);
   switch (op) {
   case 39:
      *error = Take(b, length, body);
      return true;
   case 15:
      // Flags at 0, whose lowest bit asks for the children too, and the uid at 4.
      if (length < 8) {
         *error = kErrorInvalidArg;
      } else if (!Delete(Le32(b + 4), (Le32(b) & 0x1u) != 0)) {
         *error = kErrorFail;
      }
      return true;
   case 172: {
      // A body too short to hold a count is given the count 0, so one test refuses both. Three
      // uids need 8 + 4 * 3 = 20 bytes; the 64-bit count keeps that product from wrapping.
      uint64_t count = length >= 8 ? Le32(b + 4) : 0;
      if (count == 0 || 8 + 4 * count > length) {
         *error = kErrorInvalidArg;
         return true;
      }
      // The uids are deleted in the order given, and the first failure ends the request. Those
      // deleted before it stay deleted.
      for (uint64_t i = 0; i < count; i++) {
         if (!Delete(Le32(b + 8 + 4 * i), (Le32(b) & 0x1u) != 0)) {
            *error = kErrorFail;
            return true;
         }
      }
      return true;
   }
   // Only op 156 gets here, because the test at the top let just four ops through. A new op added
   // there needs its own case, or it would be run as this one.
   default:
      if (length < 8) {
         *error = kErrorInvalidArg;
         return true;
      }
      Log("automation: snapshot op=156 uid=%u\n", (unsigned)Le32(b));
      if (!Run("most recent", [&](Outcome *o) {
             return ZestroOffline_SnapshotTreeSetMostRecent(gOffline, Completed, o,
                                                             (int32_t)Le32(b),
                                                             (int32_t)Le32(b + 4));
          })) {
         *error = kErrorFail;
      }
      return true;
   }
}

// Looks through the power-off request's properties for a snapshot uid and reverts to it. Nothing
// is returned: a malformed list ends the walk quietly, and a failed revert shows only in the log.
void TqxAutomationSnapshot_PoweredOff(const uint8_t *m, uint32_t total)
{
   size_t length = BodyLength(m, total);
   if (gOffline == nullptr || length < 4) {
      return;
   }
   /* The property list after the options: id, type, length, value. */
   const uint8_t *p = m + TARN_MSG_HEADER_SIZE + 4;
   size_t left = length - 4;
   // Each entry has 12 bytes of id, type and length before its value, so one with a 4-byte value
   // takes 16. Fewer than 12 bytes left over end the walk.
   while (left >= 12) {
      int32_t id = (int32_t)Le32(p);
      uint32_t valueLength = Le32(p + 8);
      // Compared with what is left after the entry's head, which the loop condition keeps from
      // going below zero. Past this test the step at the bottom stays inside the body.
      if (valueLength > left - 12) {
         return;
      }
      // The type field is not looked at. An entry with this id but another value length is stepped
      // over like any other property, and the first match ends the walk.
      if (id == kPowerOffToSnapshotUid && valueLength == 4) {
         int32_t uid = (int32_t)Le32(p + 12);
         if (Run("revert", [&](Outcome *o) {
                return ZestroOffline_SnapshotRevert(gOffline, Completed, o, uid, 0);
             })) {
            Log("automation: reverted to uid %d\n", (int)uid);
         }
         return;
      }
      p += 12 + valueLength;
      left -= 12 + valueLength;
   }
}
