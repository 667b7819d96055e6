/*
 * Fuzz target: the local connections' wire.  The first byte picks the
 * reader: the pid answer, the descriptor-pass message, or the control
 * buffer walk of a received pass.  What parses must format back to the
 * same bytes; nothing may read past the input.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asyncsocket/fdPass.h"
#include "connect/connect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const uint8_t mode = data[0] % 3;
   std::vector<uint8_t> rest(data + 1, data + size);   // exact-size copy for the sanitizers
   const uint8_t *p = rest.data();
   size_t n = rest.size();

   if (mode == 0) {
      uint32_t pid = 0;
      if (CnxMsg_ParsePid(p, n, &pid)) {
         uint8_t back[CNX_PID_ANSWER_SIZE];
         CnxMsg_FormatPid(pid, back);
         if (pid == 0 || memcmp(back, p, sizeof back) != 0) {
            abort();
         }
      }
   } else if (mode == 1) {
      char word[CNX_TYPE_WORD_MAX + 1];
      int used = CnxMsg_ParsePass(p, n, word, sizeof word);
      if (used > (int)n) {
         abort();
      }
      if (used > 0) {
         uint8_t back[1 + CNX_TYPE_WORD_MAX];
         size_t len = CnxMsg_FormatPass(word, back, sizeof back);
         if (len != (size_t)used || memcmp(back, p, len) != 0) {
            abort();
         }
      }
   } else {
      int fds[4];
      int found = FdPass_ParseRights(p, n, fds, 4);
      if (found > (int)(n / sizeof(int))) {
         abort();
      }
   }
   return 0;
}
