/*
 * The disk tree: every link the current state and the snapshots use, each
 * once, under its parent as the links' own hints give it, down to the
 * base disks under a root without a file.  Built from the database and
 * the descriptors (opened for information only), optionally cached for
 * the process, and shared by reference counts: every holder holds one
 * reference on every node.
 *
 * A parent that is no longer where its child's hint says is looked up by
 * its base name along the search path; it is taken only when its content
 * id is the one the child expects.  Nothing rewrites the child's hint:
 * the disk library has no re-parent operation yet, so every caller links
 * the found parent in memory as a query does, and says so in the log.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/handle/diskLibSize.h"
#include "file/file.h"
#include "log/log.h"
#include "objlib/objlib.h"
#include "snapshot/tree/snapshotInt.h"

using snapshotint::kOk;

namespace {

using FileIndex = std::unordered_map<std::string, SnapshotDiskTreeNode *>;

/* The configured disk and 255 ancestors; one more is taken for a loop. */
constexpr uint32_t kMaxChainLinks = 256;

// The level is tested before the arguments are evaluated, so a debug line costs no formatting and
// no argument calls while the level is off. The do/while wrapper makes the macro a single
// statement, so it can stand unbraced in an if/else.
#define SNAPSHOT_DEBUG(...)                                                       \
   do {                                                                           \
      if (Log_IsLevelOn(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 10))) {                   \
         Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 10), __VA_ARGS__);             \
      }                                                                           \
   } while (0)

// Changed only on the first CacheOn and the last CacheOff. While it is false,
// SnapshotDiskTreeGetEx still builds trees but does not keep them here.
bool gCacheOn = false;
// Nesting count of CacheOn calls. With two users on, the first CacheOff takes it from 2 to 1 and
// the cached tree stays.
uint32_t gCacheRefs = 0;
// Holds one reference of its own on every node, apart from those given to callers, so a caller
// releasing its tree cannot free the cached nodes.
SnapshotDiskTreeNode *gCachedTree = nullptr;
// Goes up by one at each invalidation made while the cache is on, even when no tree is cached. A
// caller can compare two readings to learn whether a tree it got earlier has been dropped from the
// cache.
uint32_t gCacheGenNum = 0;

// Passing a null pointer to a %s conversion is undefined, and nodes without a file or device name
// are normal here, so log arguments go through this.
const char *OrNone(const char *s)
{
   return s != nullptr ? s : "(null)";
}

// Keeps the disk library's own code as the detail of a SNAPSHOT_DISKLIB error, so callers can
// still see which disk error it was.
SnapshotError DiskError(DiskLibError err)
{
   return SnapshotMakeError(SNAPSHOT_DISKLIB, err);
}

// Callback for SnapshotDiskTreeIterate, used to give one new holder its reference on every node.
// It cannot fail, so the walk reaches the whole tree.
SnapshotError AddRef(SnapshotDiskTreeNode *node, void *)
{
   node->refCount++;
   return kOk;
}

// Keeps its own copy of path, so the caller may free the string afterwards. An earlier path is
// freed and replaced, so the last report wins; missing->path must therefore be null or come from
// malloc on entry.
void SetMissing(SnapshotMissingFile *missing, const char *path)
{
   if (missing == nullptr || path == nullptr) {
      return;
   }
   free(missing->path);
   missing->type = 0;
   missing->path = strdup(path);
}

// Stores device and inode once, when the node is built, so later searches need not stat each node.
// If stat fails, both stay at the zeros calloc left. stat follows symbolic links, so a link and
// its target record the same identity.
void RecordIdentity(SnapshotDiskTreeNode *node)
{
   struct stat st;
   if (node->fileName != nullptr && stat(node->fileName, &st) == 0) {
      node->fileDevice = (uint64_t)st.st_dev;
      node->fileInode = (uint64_t)st.st_ino;
   }
}

// The device and inode of the file being searched for. known separates a file that could be read
// from one whose zeros mean nothing.
struct Identity {
   bool known = false;
   uint64_t device = 0;
   uint64_t inode = 0;
};

// Tests go from cheap to dear: same pointer or same spelling first, then the recorded identity,
// and File_IsSameFile only when that agrees. Without id.known, a name that cannot be statted would
// carry 0/0 and agree with every node whose own stat failed.
bool Matches(const SnapshotDiskTreeNode *node, const char *fileName, const Identity &id)
{
   if (node->fileName == nullptr) {
      return false;
   }
   if (node->fileName == fileName || strcmp(node->fileName, fileName) == 0) {
      return true;
   }
   /* Only a file with the same identity can be the same file; the full
    * check (which knows network file systems) confirms it. */
   return id.known && node->fileDevice == id.device && node->fileInode == id.inode &&
          File_IsSameFile(node->fileName, fileName);
}

// Walks with an explicit stack, so a long chain does not deepen the call stack. The later siblings
// of start are searched too, not just what lies below it; a caller that wants one branch passes
// that branch's firstChild.
SnapshotDiskTreeNode *FindInSubtree(SnapshotDiskTreeNode *start, const char *fileName,
                                    const Identity &id)
{
   std::vector<SnapshotDiskTreeNode *> stack;
   if (start != nullptr) {
      stack.push_back(start);
   }
   while (!stack.empty()) {
      SnapshotDiskTreeNode *n = stack.back();
      stack.pop_back();
      if (Matches(n, fileName, id)) {
         return n;
      }
      if (n->firstChild != nullptr) {
         stack.push_back(n->firstChild);
      }
      if (n->nextSibling != nullptr) {
         stack.push_back(n->nextSibling);
      }
   }
   return nullptr;
}

// Called once per search, before the walk, so the searched file is statted one time however many
// nodes are compared.
Identity IdentityOf(const char *fileName)
{
   Identity id;
   struct stat st;
   if (fileName != nullptr && stat(fileName, &st) == 0) {
      id.known = true;
      id.device = (uint64_t)st.st_dev;
      id.inode = (uint64_t)st.st_ino;
   }
   return id;
}

// Frees the node alone, never its children or siblings, so the caller must have read those links
// first. owner and diskInfo point into the snapshot configuration and are not freed. The index
// comes from new and needs delete; the rest comes from calloc and strdup.
void FreeNode(SnapshotDiskTreeNode *node)
{
   SNAPSHOT_DEBUG("SNAPSHOT: Freeing disk tree (filename = %s)\n", OrNone(node->fileName));
   // Null on nodes other than the tree's root, where the delete does nothing.
   delete static_cast<FileIndex *>(node->fileIndex);
   free(node->deviceName);
   free(node->fileName);
   free(node->parentHint);
   free(node);
}

// Must run while the subtree's nodes are still alive, since it reads their names and links. It
// goes down through children only, so the siblings of subtree keep their entries. A null root or a
// root without an index leaves nothing to do.
void Unindex(SnapshotDiskTreeNode *root, SnapshotDiskTreeNode *subtree)
{
   FileIndex *index = root != nullptr ? static_cast<FileIndex *>(root->fileIndex) : nullptr;
   if (index == nullptr) {
      return;
   }
   std::vector<SnapshotDiskTreeNode *> stack{subtree};
   while (!stack.empty()) {
      SnapshotDiskTreeNode *n = stack.back();
      stack.pop_back();
      if (n->fileName != nullptr) {
         auto it = index->find(n->fileName);
         // The entry may belong to another node with the same name, because the index keeps the
         // first one inserted. Erasing it by name alone would hide that node, which stays in the
         // tree.
         if (it != index->end() && it->second == n) {
            index->erase(it);
         }
      }
      for (SnapshotDiskTreeNode *c = n->firstChild; c != nullptr; c = c->nextSibling) {
         stack.push_back(c);
      }
   }
}

/* Builds the 8-character cells of the tree drawing, as the snapshot tree's
 * own drawing does. */
struct TreeDrawing {
   // Next number to give out. Nodes are numbered in the order they are drawn, which ties a cell of
   // the drawing to its row in the table.
   int32_t index = 0;
   std::string drawing;
};

// Prints the table row of each node at once and collects the drawing in d, so the drawing can be
// printed whole afterwards. A first child continues its parent's line; a later sibling starts a
// new one.
void DumpNode(TreeDrawing *d, SnapshotDiskTreeNode *start, int32_t depth)
{
   for (SnapshotDiskTreeNode *node = start; node != nullptr; node = node->nextSibling) {
      // A later sibling is indented to stand under its parent's cell. At depth 2 that is one blank
      // cell of 8 characters and then the 8-character connector, which puts the node's own cell in
      // the third column, level with its first sibling.
      if (node != start && depth > 0) {
         for (int32_t k = 0; k < depth - 1; k++) {
            d->drawing += "        ";
         }
         d->drawing += "+------>";
      }
      int32_t index = d->index++;
      const char *base = "<No File Name>";
      std::string baseName;
      if (node->fileName != nullptr) {
         const char *slash = strrchr(node->fileName, '/');
         baseName = slash != nullptr ? slash + 1 : node->fileName;
         base = baseName.c_str();
      }
      char owner[32] = "";
      char cellText[48];
      if (node->owner == nullptr) {
         snprintf(cellText, sizeof cellText, "%d", index);
      } else if (node->owner->uid == 0) {
         snprintf(owner, sizeof owner, "YAH (*)");
         snprintf(cellText, sizeof cellText, "%d (*)", index);
      } else {
         snprintf(owner, sizeof owner, "%d", node->owner->uid);
         snprintf(cellText, sizeof cellText, "%d [%d]", index, node->owner->uid);
      }
      char indexText[16];
      snprintf(indexText, sizeof indexText, "%d:", index);
      Warning("%-6.6s %-30.30s %-10.10s %-8.8s %-6.6s %-9.9s %u\n", indexText, base,
              node->deviceName != nullptr ? node->deviceName : "", owner,
              node->isNative ? "Yes" : "No", node->isDeletable ? "Yes" : "No", node->refCount);
      char cell[16];
      // Pads or cuts to exactly 8 characters, or the columns would drift apart. "12 [345]" just
      // fits; "12 [3456]" loses its closing bracket.
      snprintf(cell, sizeof cell, "%-8.8s", cellText);
      d->drawing += cell;
      if (node->firstChild != nullptr) {
         DumpNode(d, node->firstChild, depth + 1);
      } else {
         // Only a leaf ends the line, as its ancestors' first-child cells already stand on it.
         d->drawing += "\n";
      }
      if (depth == 0) {
         /* The root has no siblings; a depth-0 sibling line would have no
          * place to start. */
         break;
      }
   }
}

}  // namespace

extern "C" {

/* ---- Holding ---- */

SnapshotDiskTreeNode *SnapshotDiskTreeAddNode(SnapshotDiskTreeNode *parent)
{
   // Zeroed memory means every link and string starts null and refCount starts at 0. References
   // are added by whoever finishes the build, not here.
   SnapshotDiskTreeNode *node =
      static_cast<SnapshotDiskTreeNode *>(calloc(1, sizeof(SnapshotDiskTreeNode)));
   node->parent = parent;
   if (parent != nullptr) {
      // Walks the addresses of the links rather than the nodes, so an empty child list and a
      // filled one are handled alike. Appending at the end keeps children in the order they were
      // added.
      SnapshotDiskTreeNode **tail = &parent->firstChild;
      while (*tail != nullptr) {
         tail = &(*tail)->nextSibling;
      }
      *tail = node;
   }
   return node;
}

// Visits node, its later siblings and everything below them, a parent always before its children.
// The first failing callback ends the walk and its error is returned; nodes already visited keep
// what the callback did to them.
SnapshotError SnapshotDiskTreeIterate(SnapshotDiskTreeNode *node, SnapshotDiskTreeFn fn,
                                      void *data)
{
   std::vector<SnapshotDiskTreeNode *> stack;
   if (node != nullptr) {
      stack.push_back(node);
   }
   while (!stack.empty()) {
      SnapshotDiskTreeNode *n = stack.back();
      stack.pop_back();
      /* The callback may free n's later nodes only through the caller. */
      SnapshotDiskTreeNode *child = n->firstChild;
      SnapshotDiskTreeNode *sibling = n->nextSibling;
      SnapshotError err = fn(n, data);
      if (!SnapshotIsSuccess(err)) {
         return err;
      }
      if (child != nullptr) {
         stack.push_back(child);
      }
      if (sibling != nullptr) {
         stack.push_back(sibling);
      }
   }
   return kOk;
}

// Drops one holder's reference on node, its later siblings and all their descendants. A node is
// freed when its count reaches 0, or at any count with force, which is only right when no other
// holder will use the nodes again.
void SnapshotDiskTreeRelease(SnapshotDiskTreeNode *node, bool force)
{
   /* Later siblings first, then the node, then its children: a node's
    * links are read before it may be freed. */
   std::vector<SnapshotDiskTreeNode *> stack;
   if (node != nullptr) {
      stack.push_back(node);
   }
   while (!stack.empty()) {
      SnapshotDiskTreeNode *n = stack.back();
      stack.pop_back();
      SnapshotDiskTreeNode *child = n->firstChild;
      SnapshotDiskTreeNode *sibling = n->nextSibling;
      // Nodes that were never referenced have count 0. Without this test the decrement could wrap
      // round and the node would not be freed.
      if (n->refCount > 0) {
         n->refCount--;
      }
      SNAPSHOT_DEBUG("SNAPSHOT: Releasing disk tree (filename = %s, refCount = %d)\n",
                     OrNone(n->fileName), (int)n->refCount);
      if (n->refCount == 0 || force) {
         FreeNode(n);
      }
      if (child != nullptr) {
         stack.push_back(child);
      }
      if (sibling != nullptr) {
         stack.push_back(sibling);
      }
   }
}

// The cache's references go first and the caller's after, so the caller's own still keep the nodes
// alive during the invalidation. For a cached tree with one holder, each count goes 2, 1, 0 and
// the node is freed in the second step.
void SnapshotDiskTreeFree(SnapshotDiskTreeNode *node, bool invalidateCache)
{
   SNAPSHOT_DEBUG("SNAPSHOT: Invalidating SnapshotDiskTree cache\n");
   if (invalidateCache && gCachedTree != nullptr) {
      SnapshotDiskTreeCacheInvalidate();
   }
   SnapshotDiskTreeRelease(node, false);
}

// Cuts node with everything below it out of its tree and drops one reference on each of those
// nodes. Nodes with further references survive, but can no longer be reached from the old root.
void SnapshotDiskTreeDetach(SnapshotDiskTreeNode *node)
{
   SnapshotDiskTreeNode *parent = node->parent;
   SnapshotDiskTreeNode *root = parent;
   // The root has to be found before the parent link is cleared below, because the climb to the
   // index goes through it.
   while (root != nullptr && root->parent != nullptr) {
      root = root->parent;
   }
   if (parent != nullptr) {
      for (SnapshotDiskTreeNode **p = &parent->firstChild; *p != nullptr;
           p = &(*p)->nextSibling) {
         if (*p == node) {
            *p = node->nextSibling;
            break;
         }
      }
   }
   // Release follows nextSibling, so leaving this link in place would also drop references on
   // siblings that remain in the tree.
   node->nextSibling = nullptr;
   node->parent = nullptr;
   /* The root's index must not keep names of nodes this may free. */
   Unindex(root, node);
   SnapshotDiskTreeFree(node, false);
}

// For a line of nodes already unlinked from the tree under root: nothing here changes a parent's
// firstChild. Each node is freed whatever its count, so no other holder may still use the line.
void SnapshotDiskTreeFreeDetached(SnapshotDiskTreeNode *root, SnapshotDiskTreeNode *line)
{
   if (line == nullptr) {
      return;
   }
   Unindex(root, line);
   SnapshotDiskTreeRelease(line, true);
}

/* ---- Cache ---- */

void SnapshotDiskTreeCacheOn(void)
{
   // Only the step from 0 to 1 turns the cache on; nested calls just count. Each call needs its
   // own SnapshotDiskTreeCacheOff.
   if (gCacheRefs++ == 0) {
      Log("SNAPSHOT: Turning on snapshot disk cache.\n");
      gCacheOn = true;
   }
}

void SnapshotDiskTreeCacheOff(void)
{
   // A surplus call is ignored. Without this the unsigned count would wrap from 0 to its largest
   // value and the cache could not be turned off again in practice.
   if (gCacheRefs == 0) {
      return;
   }
   if (--gCacheRefs == 0) {
      Log("Turning off snapshot disk cache.\n");
      // Must come before gCacheOn is cleared, because the generation number only moves while the
      // cache is on.
      SnapshotDiskTreeCacheInvalidate();
      gCacheOn = false;
   }
}

void SnapshotDiskTreeCacheInvalidate(void)
{
   if (gCacheOn) {
      SNAPSHOT_DEBUG("SNAPSHOT: Invalidating SnapshotDiskTree cache\n");
      gCacheGenNum++;
   }
   if (gCachedTree != nullptr) {
      // The global is cleared before the release, so it never points at nodes being freed. Callers
      // that got this tree hold their own references and can go on using it.
      SnapshotDiskTreeNode *tree = gCachedTree;
      gCachedTree = nullptr;
      SnapshotDiskTreeRelease(tree, false);
   }
}

bool SnapshotDiskTreeCacheIsOn(void)
{
   return gCacheOn;
}

uint32_t SnapshotDiskTreeCacheGenNum(void)
{
   return gCacheGenNum;
}

/* ---- Queries ---- */

SnapshotDiskTreeNode *SnapshotDiskTreeFindInSubtree(SnapshotDiskTreeNode *node,
                                                    const char *fileName)
{
   if (fileName == nullptr) {
      return nullptr;
   }
   // The search also covers the later siblings of node, as the shared walk follows them from its
   // starting point.
   return FindInSubtree(node, fileName, IdentityOf(fileName));
}

// Looks in the root's index by exact spelling first, then walks the tree comparing file identity,
// which finds the same file under another path. The root itself is never a result, as it has no
// file.
SnapshotDiskTreeNode *SnapshotDiskTreeFind(SnapshotDiskTreeNode *root, const char *fileName,
                                           const char *deviceName)
{
   static const char fn[] = "SnapshotDiskTreeFind";
   if (root == nullptr || fileName == nullptr) {
      return nullptr;
   }
   FileIndex *index = static_cast<FileIndex *>(root->fileIndex);
   if (index != nullptr) {
      auto it = index->find(fileName);
      if (it != index->end()) {
         SnapshotDiskTreeNode *node = it->second;
         // An index hit is returned even when the device differs; the change is only logged. The
         // walk below is stricter and skips base disks recorded for another device.
         if (deviceName != nullptr &&
             (node->deviceName == nullptr || strcmp(deviceName, node->deviceName) != 0)) {
            Log("SNAPSHOT: %s: Detected node change from '%s' to '%s'.\n", fn, deviceName,
                OrNone(node->deviceName));
         }
         return node;
      }
   }
   Identity id = IdentityOf(fileName);
   for (SnapshotDiskTreeNode *base = root->firstChild; base != nullptr;
        base = base->nextSibling) {
      if (deviceName != nullptr &&
          (base->deviceName == nullptr || strcmp(base->deviceName, deviceName) != 0)) {
         continue;
      }
      // The base is tested by itself and the walk starts at its first child. Starting at base
      // would run on into its siblings and so into the disks of other devices, past the filter
      // above.
      if (Matches(base, fileName, id)) {
         return base;
      }
      SnapshotDiskTreeNode *found = FindInSubtree(base->firstChild, fileName, id);
      if (found != nullptr) {
         return found;
      }
   }
   return nullptr;
}

// An entry may be a bare name, the path as given or the full path. For "/vm/a.vmdk", both "a.vmdk"
// and "/vm/a.vmdk" match. A missing list means no disk is a sentinel.
bool SnapshotDiskIsSentinel(SnapshotConfigInfo *info, const char *fileName)
{
   if (info == nullptr || fileName == nullptr || info->sentinels == nullptr) {
      return false;
   }
   const char *slash = strrchr(fileName, '/');
   const char *base = slash != nullptr ? slash + 1 : fileName;
   char *full = File_FullPath(fileName);
   bool found = false;
   for (const SnapshotStringList *s = info->sentinels; s != nullptr && !found; s = s->next) {
      if (s->str == nullptr) {
         continue;
      }
      found = strcmp(s->str, base) == 0 || strcmp(s->str, fileName) == 0 ||
              (full != nullptr && strcmp(s->str, full) == 0);
   }
   free(full);
   return found;
}

// Callback for SnapshotDiskTreeIterate; data must point to an int32_t that the caller has set to
// its starting value. The root has no file name and is not counted.
SnapshotError SnapshotDiskTreeCountFiles(SnapshotDiskTreeNode *node, void *data)
{
   if (node->fileName != nullptr) {
      (*static_cast<int32_t *>(data))++;
   }
   return kOk;
}

void SnapshotDiskTreeDump(SnapshotDiskTreeNode *root)
{
   if (root == nullptr) {
      return;
   }
   Warning("Disks:\n");
   Warning("%-6.6s %-30.30s %-10.10s %-8.8s %-6.6s %-9.9s %s\n", "index", "Filename", "Device",
           "Snapshot", "Native", "Deletable", "refs");
   TreeDrawing d;
   DumpNode(&d, root, 0);
   Warning("Disk_Tree:\n%s\n", d.drawing.c_str());
}

/* ---- Building blocks ---- */

SnapshotError SnapshotDiskGetMetaData(SnapshotConfigInfo *info,
                                      const SnapshotDiskTreeOptions *options,
                                      const char *fileName, bool writable,
                                      bool ignoreNativeParent, bool *deletable, bool *isNative,
                                      char **fcdSnapId, char **parentName,
                                      uint32_t *parentCID, uint64_t *spaceFigure1,
                                      uint64_t *spaceFigure2, uint32_t *createType,
                                      uint32_t *objectType)
{
   static const char fn[] = "SnapshotDiskGetMetaData";
   *deletable = true;
   *isNative = false;
   *fcdSnapId = nullptr;
   *parentName = nullptr;
   if (parentCID != nullptr) {
      *parentCID = 0xffffffffu;
   }
   // A skipped sentinel is not opened. The caller gets the defaults set above, deletable and
   // without a parent, and the space, createType and objectType outputs are left untouched, so
   // they need a value beforehand.
   if (info->sentinels != nullptr && options->skipSentinels &&
       SnapshotDiskIsSentinel(info, fileName)) {
      return kOk;
   }
   uint32_t rdonly = writable ? 0 : DISKLIB_OPEN_RDONLY;
   DiskHandle handle = nullptr;
   DiskLibInfo *dinfo = nullptr;
   DiskLibError derr = DiskLib_OpenWithInfo(fileName, DISKLIB_OPEN_INFOONLY | rdonly,
                                            info->allDataKeys, &handle, &dinfo);
   // The info-only handle is kept just for the two device create types. Any other disk is closed
   // and opened again with DISKLIB_OPEN_NOIO, and the queries below run on that second handle.
   if (DISKLIB_SUCCEEDED(derr) && dinfo->createType != DISKLIB_CREATETYPE_FULL_DEVICE &&
       dinfo->createType != DISKLIB_CREATETYPE_PARTITIONED_DEVICE) {
      // The second open overwrites dinfo, so the first one has to be freed here or it is lost.
      DiskLib_FreeInfo(dinfo);
      dinfo = nullptr;
      derr = DiskLib_Close(handle);
      handle = nullptr;
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to close '%s': %s (%d) before reopen.\n", fn, fileName,
             DiskLib_Err2String(derr), (int)derr);
         return DiskError(derr);
      }
      derr = DiskLib_OpenWithInfo(fileName, DISKLIB_OPEN_NOIO | rdonly, info->allDataKeys,
                                  &handle, &dinfo);
   }
   // Catches a failure of either open. When errors are tolerated, the defaults go back as success,
   // so the link looks like a base disk without a parent and missingFile is not filled in.
   if (DISKLIB_FAILED(derr)) {
      if (options->tolerateErrors) {
         return kOk;
      }
      if (options->missingFile != nullptr) {
         // The library's last failed path can name a more exact culprit than the file asked for,
         // which is the fallback when there is none.
         char *failed = DiskLib_GetLastFailedPath();
         SetMissing(options->missingFile, failed != nullptr ? failed : fileName);
         free(failed);
      }
      return DiskError(derr);
   }
   if (dinfo->nativeParentHint != nullptr && !ignoreNativeParent) {
      *parentName = strdup(dinfo->nativeParentHint);
   } else if (dinfo->parentFileNameHint != nullptr) {
      *parentName = strdup(dinfo->parentFileNameHint);
   }
   if (parentCID != nullptr) {
      *parentCID = dinfo->parentContentId;
   }
   // From here on failures are kept in result instead of returned, so that dinfo and the handle
   // are always given back below.
   SnapshotError result = kOk;
   derr = DiskLib_IsDeletable(handle, deletable);
   if (DISKLIB_SUCCEEDED(derr)) {
      derr = DiskLib_DBGet(handle, "fcd.snap.Id", fcdSnapId);
      if (DISKLIB_FAILED(derr)) {
         Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 2),
                   "SNAPSHOT: %s: Failed to get DDB entry for FCD snapshot ID: '%s' (%d)\n", fn,
                   DiskLib_Err2String(derr), (int)derr);
      }
   }
   if (DISKLIB_FAILED(derr)) {
      result = DiskError(derr);
   } else {
      if (spaceFigure1 != nullptr || spaceFigure2 != nullptr) {
         uint64_t figures[4] = {0, 0, 0, 0};
         derr = DiskLib_GetLinkSpaceUsed(handle, 0, 1, figures);
         if (DISKLIB_FAILED(derr)) {
            Warning("SNAPSHOT: %s: Failed to get disk size info for '%s': '%s' (%d)\n", fn,
                    fileName, DiskLib_Err2String(derr), (int)derr);
            // Missing space figures are not an error: the figures are reported as 0 and result
            // stays a success.
            figures[0] = figures[1] = 0;
         }
         if (spaceFigure1 != nullptr) {
            *spaceFigure1 = figures[0];
         }
         if (spaceFigure2 != nullptr) {
            *spaceFigure2 = figures[1];
         }
      }
      if (createType != nullptr) {
         *createType = dinfo->topCreateType;
      }
      if (objectType != nullptr) {
         *objectType = dinfo->objParams != nullptr ? dinfo->objParams->objType : 0;
      }
   }
   *isNative = dinfo->nativeParentHint != nullptr && dinfo->nativeParentHint[0] != '\0';
   DiskLib_FreeInfo(dinfo);
   derr = DiskLib_Close(handle);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to close '%s': %s (%d).\n", fn, fileName,
          DiskLib_Err2String(derr), (int)derr);
      // A close failure is reported only when nothing failed earlier; otherwise the first error is
      // the one returned.
      if (SnapshotIsSuccess(result)) {
         result = DiskError(derr);
      }
   }
   if (!SnapshotIsSuccess(result)) {
      free(*fcdSnapId);
      *fcdSnapId = nullptr;
      free(*parentName);
      *parentName = nullptr;
   }
   return result;
}

// Tries the place the hint names, then the hint's base name along the search path. On success the
// caller owns *parentPath. With tolerate a parent that is not found also gives success, with
// *parentPath null, so callers must test both.
SnapshotError SnapshotFindParentDisk(const char *hint, const char *childPath, uint32_t parentCID,
                                     SnapshotConfigInfo *info, bool tolerate,
                                     SnapshotMissingFile *missingFile, char **parentPath)
{
   static const char fn[] = "SnapshotFindParentDisk";
   *parentPath = nullptr;
   std::string candidate;
   // A relative hint is relative to the child's directory, not the process's. Child
   // "/vm/a-000001.vmdk" with hint "a.vmdk" gives "/vm/a.vmdk"; a child path without a slash gives
   // "./a.vmdk".
   if (File_IsFullPath(hint)) {
      candidate = hint;
   } else {
      const char *slash = strrchr(childPath, '/');
      std::string dir = slash != nullptr ? std::string(childPath, slash - childPath) : ".";
      candidate = dir + "/" + hint;
   }
   // A link that names itself would otherwise be followed again and again until the chain limit
   // stops it.
   if (File_IsSameFile(candidate.c_str(), childPath)) {
      Log("SNAPSHOT: %s: Disk link \"%s\" points to itself as a parent.\n", fn, childPath);
      return DiskError(DISKLIBERR_INVALIDDISK);
   }
   // A file at the hinted place is taken as it is. The content id is compared only for a file
   // found by searching.
   if (File_Exists(candidate.c_str())) {
      *parentPath = strdup(candidate.c_str());
      return kOk;
   }
   size_t len = strlen(hint);
   char separator = '/';
   // A hint with a drive letter or a leading double backslash is cut at backslashes.
   // "C:\vm\a.vmdk" gives "a.vmdk", where a search for '/' would find nothing to cut and keep the
   // whole string.
   if ((len > 1 && hint[1] == ':') || strncmp(hint, "\\\\", 2) == 0) {
      separator = '\\';
   }
   const char *cut = strrchr(hint, separator);
   std::string base = cut != nullptr ? cut + 1 : hint;
   if (cut != nullptr) {
      Log("SNAPSHOT: %s: filename '%s' parentFilename = '%s' stripped to '%s'.\n", fn,
          childPath, hint, base.c_str());
   }
   char *found = nullptr;
   // A hint that ends in its separator leaves an empty base name, which is treated as not found
   // without searching.
   bool ok = !base.empty() && SnapshotFindFile(info, base.c_str(), &found);
   if (ok && found != nullptr) {
      /* A file that only shares the name is some other disk: it is the
       * parent only when it carries the content id the child was made on. */
      DiskHandle h = nullptr;
      DiskLibInfo *dinfo = nullptr;
      DiskLibError derr = DiskLib_OpenWithInfo(found, DISKLIB_OPEN_INFOONLY | DISKLIB_OPEN_RDONLY,
                                               info->allDataKeys, &h, &dinfo);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Couldn't read '%s', candidate parent of '%s': %s (%d).\n", fn,
             found, childPath, DiskLib_Err2String(derr), (int)derr);
         // Clearing ok sends a rejected candidate down the same path as a file that was not found,
         // where found is freed and the missing name recorded.
         ok = false;
      } else {
         if (dinfo->contentId != parentCID) {
            Log("SNAPSHOT: %s: '%s' has content ID %08x, not %08x that '%s' was made on.\n",
                fn, found, dinfo->contentId, parentCID, childPath);
            ok = false;
         }
         DiskLib_FreeInfo(dinfo);
         DiskLib_Close(h);
      }
      if (ok && File_IsSameFile(found, childPath)) {
         Log("SNAPSHOT: %s: Disk link \"%s\" points to itself as a parent.\n", fn, childPath);
         free(found);
         return DiskError(DISKLIBERR_INVALIDDISK);
      }
   }
   if (!ok) {
      free(found);
      Log("SNAPSHOT: %s: Couldn't find '%s', parent of '%s'.\n", fn, base.c_str(), childPath);
      SetMissing(missingFile, base.c_str());
      return tolerate ? kOk : SnapshotMakeError(SNAPSHOT_NOTFOUND, 0);
   }
   /* The hint stays as it is: rewriting it needs the disk library's
    * re-parent operation, which does not exist yet. */
   Log("SNAPSHOT: %s: Parent '%s' of '%s' found at '%s'; the hint is left as it is.\n", fn,
       hint, childPath, found);
   *parentPath = found;
   return kOk;
}

// Adds fileName below its parent, adding the parent chain first by recursion. Nodes are created as
// the recursion returns, base disk first, so a call that fails anywhere in the chain has added
// nothing. root must be the tree's root and carry the index.
SnapshotError SnapshotDiskTreeAddDiskHierarchy(SnapshotConfigInfo *info,
                                               const SnapshotDiskTreeOptions *options,
                                               const char *deviceName, const char *fileName,
                                               bool exists, bool hostedEmulation,
                                               SnapshotDiskTreeNode *root, bool writable,
                                               uint32_t depth, bool ignoreNativeParent,
                                               SnapshotDiskTreeNode **out)
{
   static const char fn[] = "SnapshotDiskTreeAddDiskHierarchy";
   *out = nullptr;
   // The search below cannot catch a loop, since a link enters the tree only after its whole chain
   // has been followed. The depth starts at 0, so the call at depth 256 is refused before anything
   // is opened.
   if (depth == kMaxChainLinks) {
      Log("SNAPSHOT: %s: Disk link \"%s\" in looped chain (>%u links), disk may be "
          "corrupted.\n",
          fn, fileName, kMaxChainLinks);
      return DiskError(DISKLIBERR_INVALIDDISK);
   }
   // Chains that meet share their nodes from that link down: if two disks both have "a.vmdk" as
   // parent, the second finds the node the first made. It is returned as first recorded, with its
   // device name unchanged.
   SnapshotDiskTreeNode *existing = SnapshotDiskTreeFind(root, fileName, deviceName);
   if (existing != nullptr) {
      *out = existing;
      return kOk;
   }
   bool deletable = true, isNative = false;
   char *fcdSnapId = nullptr, *parentName = nullptr;
   uint32_t parentCID = 0xffffffffu;
   uint64_t figure1 = 0, figure2 = 0;
   uint32_t createType = 0, objectType = 0;
   // A file known to be absent is not opened. Its node keeps the defaults and, having no parent
   // name, goes directly under the root.
   if (exists) {
      SnapshotError err = SnapshotDiskGetMetaData(
         info, options, fileName, writable, ignoreNativeParent, &deletable, &isNative,
         &fcdSnapId, &parentName, &parentCID, &figure1, &figure2, &createType, &objectType);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: Couldn't add disk '%s': %s (%u).\n", fn, fileName,
             Snapshot_Err2String(err), err.code);
         return err;
      }
   }
   SnapshotDiskTreeNode *parentNode = root;
   if (parentName != nullptr && parentName[0] != '\0') {
      char *parentPath = nullptr;
      SnapshotError err = SnapshotFindParentDisk(parentName, fileName, parentCID, info,
                                                 options->tolerateErrors, options->missingFile,
                                                 &parentPath);
      if (!SnapshotIsSuccess(err) && options->tolerateErrors) {
         /* Tolerated: the link becomes a base disk. */
         free(parentPath);
         parentPath = nullptr;
         err = kOk;
      }
      if (SnapshotIsSuccess(err) && parentPath != nullptr) {
         SnapshotDiskTreeNode *p = nullptr;
         // Ancestors are read as existing and never writable, whatever was asked for the first
         // link. The ignoreNativeParent argument is worked out from this link's objectType and
         // isNative, not passed on from the caller.
         err = SnapshotDiskTreeAddDiskHierarchy(info, options, deviceName, parentPath, true,
                                                hostedEmulation, root, false, depth + 1,
                                                objectType == 3 && !isNative, &p);
         if (SnapshotIsSuccess(err)) {
            parentNode = p;
         }
      }
      free(parentPath);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: Couldn't add disk '%s': %s (%u).\n", fn, fileName,
             Snapshot_Err2String(err), err.code);
         free(parentName);
         free(fcdSnapId);
         return err;
      }
   }
   SnapshotDiskTreeNode *node = SnapshotDiskTreeAddNode(parentNode);
   node->deviceName = deviceName != nullptr ? strdup(deviceName) : nullptr;
   node->fileName = strdup(fileName);
   node->exists = exists;
   node->hostedEmulation = hostedEmulation;
   node->isDeletable = deletable;
   node->isNative = isNative;
   node->isFcdSnapshot = fcdSnapId != nullptr && fcdSnapId[0] != '\0';
   node->createType = createType;
   node->objectType = objectType;
   node->spaceFigure1 = figure1;
   node->spaceFigure2 = figure2;
   // Needs fileName, so it has to follow the strdup above.
   RecordIdentity(node);
   /* What a later walk of this tree would read again from the link: known
    * only when the read above really opened it as such a walk would. */
   node->parentHintKnown = exists && !ignoreNativeParent && !options->tolerateErrors &&
                           !(info->sentinels != nullptr && options->skipSentinels &&
                             SnapshotDiskIsSentinel(info, fileName));
   // The string moves to the node, and clearing parentName keeps the free below from releasing it
   // a second time. A known hint may still be null, which says the link has no parent.
   if (node->parentHintKnown) {
      node->parentHint = parentName;
      parentName = nullptr;
   }
   free(fcdSnapId);
   free(parentName);
   FileIndex *index = static_cast<FileIndex *>(root->fileIndex);
   // emplace leaves an existing entry alone, so on a duplicate name the index keeps the earlier
   // node and the new one is only linked in the tree.
   if (index->emplace(node->fileName, node).second) {
      SNAPSHOT_DEBUG("SNAPSHOT: %s: Inserted %s into snapshot disk tree hash table.\n", fn,
                     node->fileName);
   } else {
      Warning("SNAPSHOT: %s: Duplicate disk names detected, '%s'.\n", fn, node->fileName);
   }
   *out = node;
   return kOk;
}

// Adds the chain of each disk of one snapshot and ties the snapshot's disk entry and the tree node
// to each other. Disks without a file name are passed over, as are those with a mode other than 0
// under persistentOnly.
SnapshotError SnapshotDiskTreeAddFromSnapshot(SnapshotConfigInfo *info,
                                              const SnapshotDiskTreeOptions *options,
                                              SnapshotTreeNode *s, SnapshotDiskTreeNode *root)
{
   static const char fn[] = "SnapshotDiskTreeAddFromSnapshot";
   for (int32_t k = 0; k < s->numDisks; k++) {
      SnapshotDiskInfo *d = &s->disks[k];
      if ((options->persistentOnly && d->mode != 0) || d->fileName == nullptr) {
         continue;
      }
      // Only mode 0 disks of the current state may be opened writable, and only on request; those
      // of a snapshot are always read-only.
      bool writable = options->writableCurrent && s == info->currentState && d->mode == 0;
      SnapshotDiskTreeNode *n = nullptr;
      SnapshotError err =
         SnapshotDiskTreeAddDiskHierarchy(info, options, d->node, d->fileName, d->found,
                                          d->hostedEmulation, root, writable, 0, false, &n);
      if (!SnapshotIsSuccess(err)) {
         if (options->tolerateErrors) {
            // The disk is left out and its treeNode is not set here, so after a tolerant build an
            // entry may have no node.
            continue;
         }
         return err;
      }
      // A node made as some other disk's ancestor has no owner until a snapshot names that file
      // itself. With the current state on "a-000001.vmdk" over "a.vmdk", the second node stays
      // unowned until the snapshot using "a.vmdk" is added.
      if (n->owner == nullptr) {
         // The owner is a borrowed pointer, and the first snapshot to claim a node keeps it. A
         // second claim is an error for a mode 0 disk; for other modes it is let through with the
         // owner unchanged.
         n->owner = s;
      } else if (d->mode == 0) {
         Log("SNAPSHOT: %s: Trying to add snapshot %s to disk %s which already has "
             "snapshot %s.\n",
             fn, OrNone(s->fileName), d->fileName, OrNone(n->owner->fileName));
         SetMissing(options->missingFile, d->fileName);
         return SnapshotMakeError(SNAPSHOT_DUPLICATEDISK, 0);
      }
      n->diskInfo = d;
      d->treeNode = n;
   }
   return kOk;
}

// Visits first, its siblings and all their descendants with an explicit stack. A node without a
// file name adds no disks, but its children are still visited. The first error ends the walk and
// leaves the tree partly built for the caller to release.
SnapshotError SnapshotDiskTreeAddFromTree(SnapshotConfigInfo *info,
                                          const SnapshotDiskTreeOptions *options,
                                          SnapshotTreeNode *first, SnapshotDiskTreeNode *root)
{
   std::vector<SnapshotTreeNode *> stack;
   if (first != nullptr) {
      stack.push_back(first);
   }
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      if (n->fileName != nullptr) {
         SnapshotError err = SnapshotDiskTreeAddFromSnapshot(info, options, n, root);
         if (!SnapshotIsSuccess(err)) {
            return err;
         }
      }
      if (n->child != nullptr) {
         stack.push_back(n->child);
      }
      if (n->sibling != nullptr) {
         stack.push_back(n->sibling);
      }
   }
   return kOk;
}

// Returns a tree on which the caller holds one reference per node, to be given back with
// SnapshotDiskTreeFree or SnapshotDiskTreeRelease.
SnapshotError SnapshotDiskTreeGetEx(SnapshotConfigInfo *info,
                                    const SnapshotDiskTreeOptions *options,
                                    SnapshotDiskTreeNode **out)
{
   *out = nullptr;
   // A cached tree is handed out as it was built; info and options are not looked at. Callers
   // share its nodes, so a change made by one is seen by the others.
   if (gCachedTree != nullptr) {
      SnapshotDiskTreeIterate(gCachedTree, AddRef, nullptr);
      *out = gCachedTree;
      return kOk;
   }
   SnapshotDiskTreeNode *root = SnapshotDiskTreeAddNode(nullptr);
   root->fileIndex = new FileIndex(2048);
   // The current state goes first, so it becomes the owner of the disks it names before the
   // snapshots are added.
   SnapshotError err = SnapshotDiskTreeAddFromSnapshot(info, options, info->currentState, root);
   if (SnapshotIsSuccess(err)) {
      err = SnapshotDiskTreeAddFromTree(info, options, info->root, root);
   }
   if (!SnapshotIsSuccess(err)) {
      // The build leaves every count at 0. Taking one reference on each node and dropping it frees
      // the whole partial tree together with its index.
      SnapshotDiskTreeIterate(root, AddRef, nullptr);
      SnapshotDiskTreeRelease(root, false);
      return err;
   }
   // The cache takes its references apart from the caller's below, so a newly cached tree leaves
   // here with count 2 on every node and an uncached one with count 1.
   if (gCacheOn) {
      gCachedTree = root;
      SnapshotDiskTreeIterate(root, AddRef, nullptr);
   }
   SnapshotDiskTreeIterate(root, AddRef, nullptr);
   *out = root;
   return kOk;
}

SnapshotError SnapshotDiskTreeGet(SnapshotConfigInfo *info, SnapshotDiskTreeNode **root)
{
   // The options are needed only while the tree is built and no node keeps a pointer to them, so
   // they can live on the stack.
   SnapshotDiskTreeOptions options = {true, true, false, false, nullptr};
   return SnapshotDiskTreeGetEx(info, &options, root);
}

/* ---- Small queries of the current disks and the snapshots' files ---- */

SnapshotError SnapshotGetSnapshotFiles(SnapshotConfigInfo *info, int32_t uid,
                                       SnapshotStringList **list, int32_t *count)
{
   *list = nullptr;
   *count = 0;
   SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, uid);
   if (node == nullptr) {
      return SnapshotMakeError(SNAPSHOT_NOTFOUND, 0);
   }
   char *state = nullptr;
   if (node->fileName == nullptr || !SnapshotFindFile(info, node->fileName, &state)) {
      return SnapshotMakeError(SNAPSHOT_NOTFOUND, 0);
   }
   char *mem = SnapshotMainMemFileName(state);
   if (mem == nullptr) {
      free(state);
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   SnapshotStringList *result = nullptr;
   int32_t n = 0;
   SnapshotStrListPrepend(&result, state);
   n++;
   // The memory file is optional, so its absence is no error. A state file or disk that cannot be
   // found does fail the call.
   if (File_Exists(mem)) {
      SnapshotStrListPrepend(&result, mem);
      n++;
   }
   free(state);
   free(mem);
   for (int32_t k = 0; k < node->numDisks; k++) {
      char *disk = nullptr;
      if (node->disks[k].fileName == nullptr ||
          !SnapshotFindFile(info, node->disks[k].fileName, &disk)) {
         // Entries collected so far are dropped, as a partial list could be mistaken for the
         // complete one.
         SnapshotStrListFree(result);
         return SnapshotMakeError(SNAPSHOT_NOTFOUND, 0);
      }
      SnapshotStrListPrepend(&result, disk);
      free(disk);
      n++;
   }
   *list = result;
   *count = n;
   return kOk;
}

// Reads the configuration and finds the current state's disk for deviceName. On success the caller
// owns *out and frees it with SnapshotConfigInfoFree; *disk points into it and must not be used
// after that. On failure both are null.
SnapshotError SnapshotGetCurrentDiskState(const char *cfgPath, KeyLocatorState *klState,
                                          KeySafeUserRing *ring, const char *deviceName,
                                          int32_t lockMode, SnapshotConfigInfo **out,
                                          SnapshotDiskInfo **disk)
{
   static const char fn[] = "SnapshotGetCurrentDiskState";
   *out = nullptr;
   *disk = nullptr;
   if (cfgPath == nullptr) {
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), lockMode, &info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to read snapshot config info for '%s', %s ", fn, cfgPath,
          Snapshot_Err2String(err));
      return err;
   }
   for (int32_t k = 0; k < info->currentState->numDisks; k++) {
      SnapshotDiskInfo *d = &info->currentState->disks[k];
      // A null device name matches no disk and ends in the not-found error below. The disks are
      // expanded only once a match is found.
      if (d->node != nullptr && deviceName != nullptr && strcmp(d->node, deviceName) == 0) {
         err = SnapshotConfigInfoExpandDisks(info, true, true);
         if (!SnapshotIsSuccess(err)) {
            Log("SNAPSHOT: %s: Failed to expand disk '%s', %s ", fn, deviceName,
                Snapshot_Err2String(err));
            SnapshotConfigInfoFree(info);
            return err;
         }
         *out = info;
         *disk = d;
         return kOk;
      }
   }
   Log("SNAPSHOT: %s: Unable to find disk %s\n", fn, OrNone(deviceName));
   SnapshotConfigInfoFree(info);
   return SnapshotMakeError(SNAPSHOT_NOTFOUND, 0);
}

// Tests sharing before the mode, so a shared disk with mode 2 reports SNAPSHOT_SHAREDDISK and not
// SNAPSHOT_NOTSUPPORTED. disk must not be null, as its mode is read directly.
SnapshotError SnapshotCheckDiskStateForBranch(const SnapshotDiskInfo *disk)
{
   static const char fn[] = "SnapshotCheckDiskStateForBranch";
   SnapshotError err = kOk;
   if (SnapshotDiskIsShared(disk)) {
      err = SnapshotMakeError(SNAPSHOT_SHAREDDISK, 0);
   } else if (disk->mode == 2) {
      err = SnapshotMakeError(SNAPSHOT_NOTSUPPORTED, 0);
   }
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: '%s' configuration is invalid for branching : %s ", fn,
          OrNone(disk->node), Snapshot_Err2String(err));
   }
   return err;
}

}  // extern "C"
