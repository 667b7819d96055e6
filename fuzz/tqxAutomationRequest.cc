/*
 * Fuzzes the stand-in VM process's automation requests: what its handlers
 * read from a client's message body.  The first byte picks the operation
 * from those served, the second the request flags' low byte; the rest is
 * the body, behind a header the connection's validator accepts (as the
 * listener hands over only such messages).  Guest requests carry no
 * session key and the guest has no accounts, so none of them reaches the
 * host's files or programs.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "norvane-tqx/tqxAutomationGuest.h"
#include "norvane-tqx/tqxAutomationHotPlug.h"
#include "norvane-tqx/tqxAutomationPower.h"
#include "norvane-tqx/tqxAutomationSnapshot.h"
#include "norvane-tqx/tqxAutomationVM.h"
#include "pollDefault/poll.h"
#include "tarnMsg/tarnMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const uint32_t kOps[] = {
      /* the VM */
      7, 25, 41, 42, 43, 44, 45, 58, 88, 89, 92, 93, 122, 123,
      /* hot plug */
      31, 102, 136, 137, 138, 139, 158, 159, 196,
      /* power (their options only) and snapshots */
      1, 2, 3, 100, 15, 39, 40, 156, 172,
      /* the guest */
      4, 8, 10, 18, 19, 22, 38, 46, 70, 71, 72, 74, 75, 76, 77, 78, 79, 84, 85, 94, 169, 177,
      178, 179, 180, 181, 182, 183, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194, 195, 201,
      202, 203, 204, 205, 206,
   };
   static const bool init = [] {
      /* Timed answers are queued on the loop, which never runs here. */
      Poll_InitDefault();
      const std::map<std::string, std::string> knobs = {{"screen.width", "8"},
                                                        {"screen.height", "6"}};
      TqxAutomationVM_Init(nullptr, knobs);
      TqxAutomationHotPlug_Init(knobs);
      TqxAutomationGuest_Init(knobs);
      return true;
   }();
   (void)init;
   if (size < 2 || size - 2 > TARN_MSG_MAX_REQUEST - TARN_MSG_HEADER_SIZE) {
      return 0;
   }
   uint32_t op = kOps[data[0] % (sizeof kOps / sizeof kOps[0])];
   size_t bodyLength = size - 2;
   TarnMsgRequest *r = TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE + bodyLength, (int)op, 1,
                                            0, nullptr);
   if (r == nullptr) {
      return 0;
   }
   /* Never the tracked flag: its "done" goes to a tree this run has not. */
   r->requestFlags = data[1] & ~0x20u;
   memcpy(reinterpret_cast<uint8_t *>(r) + TARN_MSG_HEADER_SIZE, data + 2, bodyLength);
   const uint8_t *m = reinterpret_cast<const uint8_t *>(r);
   uint32_t total = r->common.totalLength;
   if (TarnMsg_ValidateRequest(m, total) != 0) {
      free(r);
      return 0;
   }
   uint32_t error = 0;
   std::vector<uint8_t> body, event;
   std::string extra;
   (void)TqxAutomationPower_Options(op, m, total, &extra);
   if (!TqxAutomationVM_Serve(op, m, total, &error, &body, &event) &&
       !TqxAutomationHotPlug_Serve(op, m, total, &error, &body) &&
       !TqxAutomationSnapshot_Serve(op, m, total, &error, &body)) {
      (void)TqxAutomationGuest_Serve(op, m, total, nullptr,
                                     [](uint32_t, uint32_t, const std::vector<uint8_t> &) {});
   }
   free(r);
   return 0;
}
