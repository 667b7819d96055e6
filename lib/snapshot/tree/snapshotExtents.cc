/*
 * The extent files behind a disk, for the full expansion of a snapshot
 * info: one place that asks the disk library, so that expansion does not
 * depend on how the disk library walks a chain.
 */
#include <string>

#include "disklib/diskLib.h"
#include "file/file.h"
#include "snapshot/tree/snapshotInt.h"

namespace {

struct Forward {
   std::string dir;
   SnapshotExtentFn fn;
   void *data;
};

void OneExtent(void *clientData, const char *fileName, int32_t, int32_t)
{
   Forward *f = static_cast<Forward *>(clientData);
   if (fileName == nullptr) {
      return;
   }
   /* Extent names in a descriptor are relative to the descriptor. */
   if (File_IsFullPath(fileName) || fileName[0] == '\\') {
      f->fn(f->data, fileName);
      return;
   }
   char *full = File_ResolveIn(f->dir.c_str(), fileName);
   f->fn(f->data, full);
   free(full);
}

}  // namespace

extern "C" uint64_t SnapshotEnumExtents(const char *path, KeySafeUserRing *ring,
                                        SnapshotExtentFn fn, void *data)
{
   /* The disk library counts its starts: this one is ours for the call. */
   if (!DiskLib_Init()) {
      return DiskLib_MakeError(1, 0);
   }
   char *dir = File_DirectoryOf(path);
   Forward forward{dir != nullptr ? dir : ".", fn, data};
   free(dir);
   DiskLibError err = DiskLib_EnumExtents(path, ring, OneExtent, &forward);
   DiskLib_Exit();
   return err;
}
