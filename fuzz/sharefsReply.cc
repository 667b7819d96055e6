/*
 * Fuzzes what the file copy reads from the guest: header unpacking, reply
 * validation of every op in both framings, CPName walking, escaping and
 * unescaping.  The first byte picks the op; the rest is the reply.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "hgFileCopy/cpName.h"
#include "hgFileCopy/sharefs.h"

// The bytes after the first serve twice: as the binary reply handed to the header and validation
// readers, and as plain name text for the CPName and escape functions. An abort marks a broken
// promise of those readers; a rejected reply is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   static const uint32_t ops[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 18,
                                  24, 25, 26, 40, 41, 42, 65};
   // The modulo keeps the index inside the 21 entries: a first byte of 31 gives index 10, which is
   // op 15.
   uint32_t op = ops[data[0] % (sizeof ops / sizeof ops[0])];
   std::vector<uint8_t> reply(data + 1, data + size);
   const uint8_t *r = reply.empty() ? nullptr : reply.data();

   uint8_t version;
   uint64_t session;
   uint32_t rid, rop, status, flags, info;
   const uint8_t *payload;
   size_t n;
   // An unpacked payload must lie inside the reply; with n at 0 its start may be below r, such as
   // a null pointer.
   if (SharefsUnpackHeader(r, reply.size(), &version, &session, &rid, &rop, &status, &flags,
                           &info, &payload, &n) == 0 &&
       (payload + n > r + reply.size() || (n != 0 && payload < r))) {
      abort();
   }
   for (bool withSession : {false, true}) {
      // The op's minimum size is demanded only when the reply's own status is 0 as well.
      if (SharefsValidateReply(withSession, r, reply.size(), op, SHAREFS_REQUEST_ID,
                               0x1122334455667788ull, &status, &payload, &n) == 0 &&
          status == 0) {
         if (n < SharefsMinReplySize(op) || (n != 0 && payload + n > r + reply.size())) {
            abort();
         }
      }
   }

   const char *name = reinterpret_cast<const char *>(data + 1);
   size_t len = size - 1;
   const char *p = name;
   const char *end = name + len;
   for (;;) {
      const char *next;
      int c = CPName_GetComponent(p, end, &next);
      if (c <= 0) {
         break;
      }
      // Each component must consume at least one byte, or this loop would not end.
      if (next <= p || next > end) {
         abort();
      }
      p = next;
   }
   int esc = SharefsEscape_GetSize(name, len);
   if (esc > 0) {
      std::string buf((size_t)esc + 1, '\0');
      int written = SharefsEscape_Apply(name, len, buf.size(), buf.data());
      if (written != esc) {
         abort();
      }
      // Restore works in place, so its result can never be longer than its input.
      int back = SharefsEscape_Restore(buf.data(), (size_t)written);
      if (back < 0 || back > written) {
         abort();
      }
   }
   std::string copy(name, len);
   if (SharefsEscape_Restore(copy.data(), copy.size()) > (int)len) {
      abort();
   }
   char out[512];
   CPName_ToPosixPath(name, len, sizeof out, out);
   CPNameToLogString(name, len);
   return 0;
}
