/*
 * Fuzzes the field copy of the tree road: the input's first byte picks
 * Disk, SnapshotTree or ZestroSample; its lines "<node>=<value>" (relative
 * to the object's field subtree, through the ordinary setters and their
 * kind checks) build the subtree, which is then copied into the object's
 * client record.  Whatever the subtree holds, the copy fails cleanly or
 * gives a record that frees.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log/log.h"
#include "vmdb/vmdb.h"
#include "zestro/zestroFields.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineMethod.h"

namespace {

const char *const kObjects[] = {"Disk", "SnapshotTree", "ZestroSample"};

struct Tree {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   Tree()
   {
      db = ZestroOnlineNewVmdbDb();
      if (db != nullptr && Vmdb_AllocCtx(db, &ctx) < 0) {
         ctx = nullptr;
      }
   }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static Tree tree;
   if (tree.ctx == nullptr || size == 0) {
      return 0;
   }
   const char *name = kObjects[data[0] % 3];
   const ZestroOnlineObject *object = ZestroOnlineLookupObject(name);
   std::string base = std::string("/vm/#_f/tqx/zestro/fields/") + name + "/";
   Vmdb_SetCurrentPath(tree.ctx, "/");
   Vmdb_Unset(tree.ctx, base.c_str());
   Vmdb_Set(tree.ctx, (base + "_attached").c_str(), "1");
   if (Vmdb_SetCurrentPath(tree.ctx, base.c_str()) < 0) {
      return 0;
   }
   std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
   size_t at = 0;
   for (int lines = 0; at < text.size() && lines < 512; lines++) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      size_t eq = line.find('=');
      if (eq == std::string::npos || eq > 200) {
         continue;
      }
      Vmdb_Set(tree.ctx, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
   }
   void *record = reinterpret_cast<void *>(0x1);
   int ret = object->vmdbCopy(tree.ctx, &record);
   if (ret >= 0) {
      ZestroFields_Free(record);
   } else if (record != reinterpret_cast<void *>(0x1)) {
      abort();   // a failed copy stores nothing
   }
   return 0;
}
