/*
 * Fuzzes the readers of a state file's "Snapshot" and "MKSTQX" groups: the
 * input is the file.  The configuration text, the data-set test, the NVRAM
 * and store written out, and the screen images in both forms: no crash,
 * no overrun, no allocation a size in the file drives beyond its bounds.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzzScratch.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool started = [] {
      Snapshot_Init(false);
      return true;
   }();
   (void)started;
   const std::string &dir = FuzzScratchDir("snapshotStateFile");
   std::string path = dir + "/input.tqsn";
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      abort();
   }
   if (size > 0 && fwrite(data, 1, size, f) != size) {
      abort();
   }
   fclose(f);

   char *text = nullptr;
   if (Snapshot_GetConfigFromFile(path.c_str(), nullptr, &text).code == SNAPSHOT_SUCCESS) {
      if (text == nullptr) {
         abort();
      }
      free(text);
   }
   (void)Snapshot_IncludesDataSets(path.c_str(), nullptr);
   std::string nvram = dir + "/out.nvram";
   (void)Snapshot_GetFilesFromTqsnFile(path.c_str(), nullptr, nvram.c_str(), true, true);
   unlink(nvram.c_str());
   unlink((dir + "/out.dsd").c_str());

   uint8_t *image = nullptr;
   uint64_t length = 0;
   if (SnapshotReadScreenImage(path.c_str(), nullptr, &image, &length).code == SNAPSHOT_SUCCESS) {
      free(image);
   } else if (image != nullptr) {
      abort();
   }
   SnapshotScreenshotList list = {};
   SnapshotError err = SnapshotReadScreenshots(path.c_str(), nullptr, &list);
   if (err.code != SNAPSHOT_SUCCESS && (list.count != 0 || list.entries != nullptr)) {
      abort();
   }
   for (uint64_t i = 0; i < list.count; i++) {
      if (list.entries[i].imageLength > 64ull * 1024 * 1024) {
         abort();
      }
   }
   SnapshotScreenshotFree(&list);
   unlink(path.c_str());
   return 0;
}
