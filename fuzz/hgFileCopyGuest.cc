/*
 * Fuzzes a guest-to-host copy: every request is answered with the next
 * record of the input (uint16 length, then that many bytes; a length of
 * 0xFFFF is a transport failure), delivered after the send returns.  The
 * copy writes into a fresh temporary directory, and nothing may appear
 * beside its destination.
 */
#include <dirent.h>
#include <ftw.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hgFileCopy/hgFileCopy.h"

namespace {

struct Feed {
   const uint8_t *data;
   size_t size;
   size_t pos;
   HGFileCopyReplyFunc fn = nullptr;
   HGFileCopySession *session = nullptr;
   int doneCalls = 0;
};

void Send(const uint8_t *, size_t, void *cd, HGFileCopyReplyFunc fn,
          HGFileCopySession *session, uint32_t)
{
   Feed *f = (Feed *)cd;
   if (f->fn != nullptr) {
      abort();   /* two requests outstanding */
   }
   f->fn = fn;
   f->session = session;
}

bool Done(bool, uint32_t, void *, void *cd)
{
   ((Feed *)cd)->doneCalls++;
   return true;
}

int Remove(const char *path, const struct stat *, int, struct FTW *)
{
   return remove(path);
}

size_t Entries(const std::string &dir)
{
   size_t n = 0;
   DIR *d = opendir(dir.c_str());
   while (d != nullptr && readdir(d) != nullptr) {
      n++;
   }
   if (d != nullptr) {
      closedir(d);
   }
   return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   char tmpl[] = "/tmp/hgfc-fuzz-XXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      return 0;
   }
   std::string top = tmpl;
   std::string fence = top + "/fence";
   mkdir(fence.c_str(), 0755);
   std::string dest = fence + "/dest";
   Feed f{data + 1, size - 1, 0};
   static const uint32_t flagSets[] = {0x1, 0x3, 0x5, 0x9, 0x11, 0x81, 0x141, 0x189};
   uint32_t flags = flagSets[data[0] % 8];
   HGFileCopy_GetFile(dest.c_str(), "/g", Send, &f, Done, &f, flags);
   while (f.fn != nullptr) {
      HGFileCopyReplyFunc fn = f.fn;
      f.fn = nullptr;
      if (f.size - f.pos < 2) {
         fn(SHAREFS_TRANSPORT_ERROR, f.session, nullptr, 0);
         continue;
      }
      uint16_t len = (uint16_t)(f.data[f.pos] | f.data[f.pos + 1] << 8);
      f.pos += 2;
      if (len == 0xFFFF) {
         fn(SHAREFS_TRANSPORT_ERROR, f.session, nullptr, 0);
         continue;
      }
      size_t n = len < f.size - f.pos ? len : f.size - f.pos;
      std::vector<uint8_t> reply(f.data + f.pos, f.data + f.pos + n);
      f.pos += n;
      fn(0, f.session, reply.empty() ? nullptr : reply.data(), reply.size());
   }
   if (f.doneCalls != 1) {
      abort();
   }
   /* Only the destination itself may exist beside it ("." and ".." too). */
   size_t inFence = Entries(fence);
   size_t inTop = Entries(top);
   nftw(top.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
   if (inFence > 3 || inTop != 3) {
      abort();
   }
   return 0;
}
