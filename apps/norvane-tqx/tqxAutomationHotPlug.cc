/*
 * The stand-in's hardware-change and LAN-settings requests (see
 * tqxAutomationHotPlug.h).
 */
#include "norvane-tqx/tqxAutomationHotPlug.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "castwellMsg/castwellMsg.h"
#include "log/log.h"

namespace {

constexpr uint32_t kOpReload = 31;
constexpr uint32_t kErrorBadBody = 10001;
constexpr size_t kLanRecord = 117;

uint32_t Le32(const uint8_t *p)
{
   // The fields sit at odd offsets such as 13 + 64, so the bytes are copied out instead of read
   // through a cast pointer. The result is in host order, which matches the wire on a
   // little-endian host.
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

/* The request's body, cut to what its header vouches for. */
void BodyOf(const uint8_t *m, uint32_t total, const uint8_t **data, size_t *size)
{
   // The sender's length is a claim, total is what arrived, and the smaller wins: a length of 500
   // with 100 bytes after the header gives a size of 100.
   uint32_t length = Le32(m + 14);
   uint64_t have = total > TARN_MSG_HEADER_SIZE ? total - TARN_MSG_HEADER_SIZE : 0;
   *data = m + TARN_MSG_HEADER_SIZE;
   *size = (size_t)(length < have ? length : have);
}

uint32_t Reload(const uint8_t *m, uint32_t total)
{
   const uint8_t *data = nullptr;
   size_t size = 0;
   BodyOf(m, total, &data, &size);
   // 234 bytes pass as two records and 118 are refused. An empty body passes too and logs lan=0.
   if (size % kLanRecord != 0) {
      Log("automation: reload with a body of %zu bytes refused\n", size);
      return kErrorBadBody;
   }
   char head[64];
   snprintf(head, sizeof head, "automation: reload flags=0x%x lan=%zu",
            (unsigned)(Le32(m + 27) & ~(uint32_t)TARN_MSG_REQUEST_AUTHENTICATED), size / kLanRecord);
   std::string line = head;
   for (size_t at = 0; at < size; at += kLanRecord) {
      const uint8_t *r = data + at;
      char id[64];
      // The last byte is overwritten, so an id that fills all 64 bytes is cut to 63 characters and
      // still ends.
      memcpy(id, r + 13, sizeof id);
      id[sizeof id - 1] = '\0';
      line += std::string(" ") + id + " bandwidth=" + std::to_string(Le32(r + 77)) +
              " loss=" + std::to_string(Le32(r + 93));
   }
   Log("%s\n", line.c_str());
   return 0;
}

}  // namespace

bool TqxAutomationHotPlug_Serve(uint32_t op, const uint8_t *m, uint32_t total, uint32_t *error,
                                std::vector<uint8_t> *)
{
   switch (op) {
   case kOpReload:
      *error = Reload(m, total);
      return true;
   // *error is left untouched for a request that is not served here.
   default:
      return false;
   }
}
