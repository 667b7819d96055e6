/*
 * Fuzzes the in-place shrink and the copying defragment with arbitrary
 * files: whatever the tables say, neither crashes, reads past the file or
 * allocates without bound, and the in-place shrink (through a back end
 * that watches every request) writes only inside the file as it was.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/stat.h>

#include <string>

#include "disklib/diskLib.h"
#include "disklib/sparse/sparseExtent.h"
#include "disklib/sparse/sparseExtentInt.h"
#include "disklib/sparse/sparseMaintenance.h"
#include "fuzzScratch.h"

namespace {

const ObjLibBackendOps *gFileOps = nullptr;
ObjLibBackendOps gWatchOps;
const ObjLibBackend gWatch = {"watch", &gWatchOps, nullptr, nullptr};
constexpr char kScheme[] = "watch://";
std::string gPath;
uint64_t gStartSize = 0;
bool gShrinking = false;

uint64_t SizeNow()
{
   struct stat st;
   return stat(gPath.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

ObjLibError WatchOpen(const ObjLibObjParams *params, uint32_t areaSize, ObjLibObject **object)
{
   ObjLibObjParams plain = *params;
   plain.path = params->path + strlen(kScheme);
   ObjLibError err = gFileOps->open(&plain, areaSize, object);
   if (err == OBJLIB_SUCCESS) {
      (*object)->backend = &gWatch;
   }
   return err;
}

ObjLibError WatchQueue(ObjLibObject *obj, ObjLibIORequest *request)
{
   uint64_t end = request->offset + request->length;
   if (gShrinking && (request->write ? end > gStartSize : end > SizeNow())) {
      abort();
   }
   return gFileOps->queue(obj, request);
}

void Watch()
{
   gFileOps = ObjLib_GetBackendOps(OBJLIB_TYPE_FILE);
   gWatchOps = *gFileOps;
   gWatchOps.init = nullptr;
   gWatchOps.exit = nullptr;
   gWatchOps.open = WatchOpen;
   gWatchOps.queue = WatchQueue;
   if (!ObjLib_RegisterDynamicBE(&gWatch, nullptr)) {
      abort();
   }
   /* The watched name is no file system path to size-check. */
   DiskLib_GetOptions()->sparseMaxFileSizeCheck = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   if (!started) {
      abort();
   }
   static bool watching = (Watch(), true);
   (void)watching;
   const std::string path = FuzzScratchDir("fuzz-sparse-shrink") + "/x.tqdk";
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data, 1, size, f);
   fclose(f);
   gPath = path;
   gStartSize = size;
   std::string line = "\"" + std::string(kScheme) + path + "\"";
   SparseExtent *e = nullptr;
   /* Big capacities only cost time: the walk is per grain. */
   if (DISKLIB_SUCCEEDED(SparseExtent_OpenFile(line.c_str(), "", 0, 0, &e))) {
      bool small = SparseExtent_Capacity(e) <= (1u << 20);
      if (small) {
         gShrinking = true;
         SparseExtentShrinkInPlace(e, false, nullptr);
         gShrinking = false;
      }
      SparseExtent_CloseFile(e);
      if (small) {
         SparseExtentCopyCompact(path.c_str(), 0, false, nullptr, nullptr);
         SparseExtentCopyCompact(path.c_str(), 1, true, nullptr, nullptr);
      }
   }
   unlink(path.c_str());
   unlink((path + "-dfgshkgrw-tmp").c_str());
   return 0;
}
