/*
 * The disk chain: opening a disk's links from the leaf down by their parent
 * hints, closing them, sector I/O through the leaf with the region decision
 * that lets reads fall through to parents and lets writes mask them.
 *
 * Loops are found by file identity (device and inode), so a parent reached
 * again through another name (a directory symbolic link) is still a loop.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>

#include "disklib/chains/chain.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/diskLibInt.h"
#include "file/file.h"
#include "core/safeAlloc.h"
#include "string/str.h"

// Opens a disk as a list of links, leaf first, by following parent hints, and carries I/O,
// flushing, draining, queries and closing over that list. Requests enter at the leaf through
// DiskChainRWv; for a region of a link, DiskChainRegionIO chooses between the link's own extent,
// the next link and plain zeros. Each link's node sits in the link's private area, so a node must
// not be used once its link is closed. The nodes learn their chain only after every link has
// opened, and the parent helpers depend on that pointer.
#define CHAINLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-CHAIN : " fmt, ##__VA_ARGS__)

namespace {

// A link whose parent content ID has this value is a base, which makes the chain complete.
constexpr uint32_t kNoParentCID = 0xffffffffu;
constexpr uint32_t kFlagLinkOnly = 0x1000000u;
constexpr uint32_t kFlagMultiWriter = 0x40u;
constexpr uint32_t kFlagLockForNS = 0x2000u;
constexpr uint32_t kFlagKeepCID = 0x200u;
// Bounds DiskChainDrain, which could otherwise go on for as long as completions keep issuing new
// I/O.
constexpr uint32_t kMaxDrainPasses = 4;

DiskChainNode *NodeOf(DiskLink *l)
{
   // Valid only for links opened with room for a DiskChainNode, which the link-only open does not
   // ask for.
   return static_cast<DiskChainNode *>(l->privateArea);
}

/* Paths seen by this open, by file identity where the file exists. */
class SeenPaths {
public:
   /* False when the path was seen already. */
   bool Add(const std::string &path)
   {
      struct stat st;
      // stat follows symbolic links, so two names of one file give the same device and inode pair,
      // and the second insert reports false.
      if (stat(path.c_str(), &st) == 0) {
         return ids_.insert({(uint64_t)st.st_dev, (uint64_t)st.st_ino}).second;
      }
      // A path that cannot be examined is compared by its text alone.
      return names_.insert(path).second;
   }

private:
   std::set<std::pair<uint64_t, uint64_t>> ids_;
   std::set<std::string> names_;
};

/* The parent's path from a hint relative to the child's directory. */
std::string ParentPath(const char *childPath, const char *hint)
{
   if (File_IsFullPath(hint)) {
      return hint;
   }
   std::string dir = childPath;
   size_t slash = dir.rfind('/');
   // A child "disks/a" with hint "b" gives "disks/b"; a child without a directory gives "./b".
   dir = slash == std::string::npos ? "." : dir.substr(0, slash);
   return dir + "/" + hint;
}

uint64_t ParentCapacity(void *node)
{
   DiskChainNode *n = static_cast<DiskChainNode *>(node);
   // With no open parent, the link's own capacity stands in.
   return n->next != nullptr ? n->next->link->capacity : n->link->capacity;
}

// Everything one asynchronous parent read needs until it finishes: the vector, its single entry
// and the token. It is on the heap because ReadParent returns before the read is done;
// ParentReadDone deletes it.
struct ParentRead {
   IOVector vector;
   struct iovec entry;
   DiskLibAsyncToken token;
   ExtentParentDone done;
   void *clientData;
};

void ParentReadDone(void *data, DiskLibError err)
{
   ParentRead *r = static_cast<ParentRead *>(data);
   // The callback comes first, since its arguments are stored in the object deleted next.
   r->done(r->clientData, err);
   delete r;
}

/*
 * What a link's extents pad partial grains from.  In a partial chain the
 * last link's parent is not open: padding from zeros would later hide the
 * parent's data, so such a write is refused.
 */
DiskLibError ReadParent(void *node, uint64_t sector, uint64_t count, void *buffer,
                        ExtentParentDone done, void *clientData)
{
   DiskChainNode *n = static_cast<DiskChainNode *>(node);
   if (n->next == nullptr) {
      return DISKLIBERR_PARTIALCHAIN;
   }
   DiskLink *parent = n->next->link;
   // Nothing of the range exists in a smaller parent, so it reads as zeros. The callback runs
   // before this function returns, and callers must be ready for that.
   if (sector >= parent->capacity) {
      memset(buffer, 0, count * 512);
      done(clientData, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   uint64_t inside = count;
   // Comparing against the remainder avoids adding sector and count, which could overflow. With a
   // parent of 100 sectors, a read of 8 at 96 takes 4 from the parent and zeroes the last 4 in the
   // buffer.
   if (inside > parent->capacity - sector) {
      inside = parent->capacity - sector;
      memset(static_cast<char *>(buffer) + inside * 512, 0, (count - inside) * 512);
   }
   ParentRead *r = new ParentRead{};
   IOV_MakeSingle(&r->vector, &r->entry, sector, inside, 512, buffer, true);
   r->token.bytesRemaining = r->vector.numBytes;
   r->token.completion = ParentReadDone;
   r->token.clientData = r;
   r->done = done;
   r->clientData = clientData;
   // The result reaches the caller through the token, so the return value here is always ASYNC.
   DiskLinkRWv(parent, n->chain, &r->vector, &r->token, nullptr, DISKLINK_IO_RENEW_CID);
   return DISKLIBERR_ASYNC;
}

const ExtentParentOps kParentOps = {ParentCapacity, ReadParent};

bool HasParent(const DiskChainNode *n)
{
   // Also true for the last link of a partial chain, whose parent exists but is not open. It reads
   // the chain pointer, so it works only once DiskChainOpen has set it.
   return n->next != nullptr || !n->chain->complete;
}

/* The parent view a link's extents get: none for a base link. */
void *ParentViewOf(DiskChainNode *n)
{
   // A base gets no view at all, because ReadParent would take its missing next link for a partial
   // chain.
   return HasParent(n) ? &n->parentView : nullptr;
}

void CloseLinks(DiskChainNode *leaf)
{
   while (leaf != nullptr) {
      // The node is part of the link's private area, so next has to be read before the link is
      // closed.
      DiskChainNode *next = leaf->next;
      DiskLinkClose(leaf->link);
      leaf = next;
   }
}

void Complete(IOVector *iov, DiskLibAsyncToken *token, DiskLibError err)
{
   // Takes over the vector and frees it, so the byte count is saved first. The whole count is
   // reported to the token, on error too.
   uint64_t bytes = iov->numBytes;
   IOV_Free(iov);
   DiskLibAsyncTokenDone(token, bytes, err);
}


bool IsZeroWrite(const IOVector *iov)
{
   // A marker in the first entry settles the matter before any buffer content is examined.
   return (iov->numEntries > 0 && iov->entries[0].iov_base == IOV_MARKER_BASE) ||
          IOV_IsZero(iov);
}

}  // namespace

extern "C" {

// Builds a write of the same range whose entries all point at the one shared zero buffer, so the
// result must never be used as a read target. The request must have at least one byte, since the
// first entry is always set.
IOVector *DiskChainZeroVector(const IOVector *iov)
{
   uint64_t bytes = iov->numBytes;
   uint32_t n = (uint32_t)((bytes + DISKLIB_ZERO_BUFFER_SIZE - 1) / DISKLIB_ZERO_BUFFER_SIZE);
   IOVector *z = IOV_Allocate(n);
   z->startSector = iov->startSector;
   z->numSectors = iov->numSectors;
   z->numBytes = bytes;
   z->read = false;
   void *zeros = const_cast<void *>(DiskLib_GetZeroBuffer());
   for (uint32_t i = 0; i < n; i++) {
      z->entries[i].iov_base = zeros;
      z->entries[i].iov_len = DISKLIB_ZERO_BUFFER_SIZE;
   }
   // The odd remainder goes into the first entry. For two full buffers plus 512 bytes there are
   // three entries, the first of 512; an exact multiple leaves the first one full.
   z->entries[0].iov_len = ((bytes - 1) % DISKLIB_ZERO_BUFFER_SIZE) + 1;
   return z;
}

void *DiskChainParentView(DiskChainNode *node)
{
   return ParentViewOf(node);
}

// Opens one link per loop turn until there is no parent to follow, and allocates the chain object
// only when all of them have opened. Any failure closes the links opened so far and leaves the
// output null.
DiskLibError DiskChainOpen(const DiskLibOpenParams *params, size_t privateSize,
                           DiskChain **out)
{
   static const char fn[] = "DiskChainOpen";
   *out = nullptr;
   char *safe = DiskLibLogSafePath(params->path);
   CHAINLOG(DISKLIB_LOG_DEBUG1, "%s Opening \"%s\": flags \"0x%08x\"\n", fn, safe,
            params->openFlags);
   uint32_t flags = params->openFlags;
   // Only tests that this one link opens: it is closed again at once, and the output stays null
   // even on success.
   if (flags & kFlagLinkOnly) {
      DiskLink *l = nullptr;
      DiskLibError err = DiskLinkOpen(params, 0, nullptr, &l);
      if (l != nullptr) {
         DiskLinkClose(l);
      }
      free(safe);
      return err;
   }
   DiskLibKeyRing *keys = DiskLibKeyRingNew(0);
   SeenPaths seen;
   DiskChainNode *leaf = nullptr, *last = nullptr;
   std::string path = params->path;
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint32_t count = 0;
   bool complete = false;
   for (;;) {
      bool isLeaf = leaf == nullptr;
      uint32_t linkFlags = flags;
      // Parents are opened read-only, because writes go to the leaf; multi-writer mode keeps the
      // caller's flags for them.
      if (!isLeaf && !(flags & kFlagMultiWriter)) {
         linkFlags |= DISKLIB_OPEN_RDONLY;
      }
      if (count == 1 && (flags & kFlagLockForNS)) {
         if (flags & (DISKLIB_OPEN_RDONLY | kFlagMultiWriter)) {
            CHAINLOG(DISKLIB_LOG_DEBUG1, "OPEN_LOCKFORNS conflict with MW/RO - flags 0x%x",
                     flags);
            err = DISKLIBERR_INVAL;
            break;
         }
         // Lifts the read-only flag just added, for the leaf's direct parent only. Links further
         // down are read-only again.
         linkFlags = flags & ~DISKLIB_OPEN_RDONLY;
      }
      if (!isLeaf) {
         /* Only the disk the caller made is its own; its parents are the
          * user's disks, reached as they are named. */
         linkFlags &= ~DISKLIB_OPEN_OWN_NAME;
      }
      // Checked before the open, so 255 links are accepted and a 256th is refused without being
      // touched.
      if (count == DISKCHAIN_MAX_LINKS) {
         CHAINLOG(DISKLIB_LOG_ERROR, "%s: \"%s\": more than %u links.\n", fn, safe,
                  DISKCHAIN_MAX_LINKS);
         err = DISKLIBERR_TOOMANYREDO;
         break;
      }
      char *linkSafe = DiskLibLogSafePath(path.c_str());
      // Recorded before opening, so a loop ends at the first repeated file instead of running up
      // to the link limit.
      if (!seen.Add(path)) {
         CHAINLOG(DISKLIB_LOG_ERROR, "%s: \"%s\": failed to open: %s.\n", fn, linkSafe,
                  DiskLib_Err2String(DISKLIBERR_INVALIDDISK));
         free(linkSafe);
         err = DISKLIBERR_INVALIDDISK;
         break;
      }
      DiskLibOpenParams p = *params;
      p.path = path.c_str();
      p.openFlags = linkFlags;
      DiskLink *l = nullptr;
      err = DiskLinkOpen(&p, sizeof(DiskChainNode), keys, &l);
      if (DISKLIB_FAILED(err)) {
         uint32_t code = DISKLIB_ERROR_CODE(err);
         // These three codes reach the caller unchanged, as do errors from the leaf itself; any
         // other parent failure is reported as OPENPARENT.
         if (!isLeaf && code != DISKLIBERR_NOSPACE && code != DISKLIBERR_NEEDKEY &&
             code != DISKLIBERR_TOOMANYOPENFILES) {
            CHAINLOG(DISKLIB_LOG_ERROR, "%s: \"%s\": Failed to open parent \"%s\": %s\n", fn,
                     safe, linkSafe, DiskLib_Err2String(err));
            err = DISKLIBERR_OPENPARENT;
         }
         CHAINLOG(DISKLIB_LOG_ERROR, "%s: \"%s\": failed to open: %s.\n", fn, linkSafe,
                  DiskLib_Err2String(err));
         free(linkSafe);
         break;
      }
      free(linkSafe);
      count++;
      DiskChainNode *node = NodeOf(l);
      node->link = l;
      node->parentView.ops = &kParentOps;
      node->parentView.parent = node;
      if (isLeaf) {
         leaf = node;
      } else {
         // Joined to the list before the attach check, so that if the check fails CloseLinks
         // closes this link as well.
         last->next = node;
         node->previous = last;
         err = DiskLinkIsAttachPossible(l, last->link);
         if (DISKLIB_FAILED(err)) {
            break;
         }
      }
      last = node;
      LinkInfo *info = nullptr;
      err = DiskLinkGetInfo(l, &info);
      if (DISKLIB_FAILED(err)) {
         CHAINLOG(DISKLIB_LOG_ERROR, "%s: failed to get info: %s\n", fn, DiskLib_Err2String(err));
         break;
      }
      // Overwritten on each turn, so after the loop it describes the last link opened.
      complete = info->parentContentId == kNoParentCID;
      bool follow = (linkFlags & DISKLIB_OPEN_PARENT) && info->parentFileNameHint != nullptr &&
                    info->parentFileNameHint[0] != '\0';
      // The hint belongs to info, so the path is built before info is freed.
      std::string next = follow ? ParentPath(path.c_str(), info->parentFileNameHint) : "";
      DiskLinkFreeInfo(info);
      if (!follow) {
         break;
      }
      // Catches a hint that spells the link's own path; longer loops and other spellings are left
      // to the seen set.
      if (next == path) {
         CHAINLOG(DISKLIB_LOG_ERROR, "%s: Disk '%s' points to itself as parent\n", fn, safe);
         err = DISKLIBERR_INVALIDDISK;
         break;
      }
      path = next;
   }
   DiskLibKeyRingFree(keys);
   if (DISKLIB_FAILED(err)) {
      CloseLinks(leaf);
      free(safe);
      return err;
   }
   // Chain and private area are one zeroed block, the private area starting right after the
   // struct, so a single free releases both.
   DiskChain *c = static_cast<DiskChain *>(Util_SafeCalloc(1, sizeof(DiskChain) + privateSize));
   c->ops = &DiskChainInterfaceTable;
   c->privateArea = privateSize != 0 ? c + 1 : nullptr;
   // The back pointer is written only when the private area has room for it.
   if (privateSize >= sizeof(void *)) {
      *static_cast<DiskChain **>(c->privateArea) = c;
   }
   c->links = leaf;
   c->capacity = leaf->link->capacity;
   c->complete = complete;
   c->openFlags = flags;
   // From here on the nodes can answer HasParent and issue parent reads.
   for (DiskChainNode *n = leaf; n != nullptr; n = n->next) {
      n->chain = c;
   }
   if (Log_GetModuleLevel(LOG_MODULE_DISKLIB) >= DISKLIB_LOG_DEBUG1) {
      DiskChainDump(c);
   }
   CHAINLOG(DISKLIB_LOG_VERBOSE, "%s \"%s\" : open successful.\n", fn, safe);
   free(safe);
   *out = c;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskChainClose(DiskChain *c)
{
   static const char fn[] = "DiskChainClose";
   DiskLibError result = DISKLIBERR_SUCCESS;
   DiskChainNode *n = c->links;
   while (n != nullptr) {
      DiskChainNode *next = n->next;
      DiskLibError err = DiskLinkClose(n->link);
      // A failing link does not stop the others from being closed; the last error is the one
      // returned.
      if (DISKLIB_FAILED(err)) {
         result = err;
      }
      n = next;
   }
   free(c);
   CHAINLOG(DISKLIB_LOG_VERBOSE, "%s: chain closed.\n", fn);
   return result;
}

DiskLibError DiskChainRWv(DiskChain *c, IOVector *iov, DiskLibAsyncToken *token, uint32_t flags)
{
   // Writes renew the content ID unless the disk was opened with the flag that keeps it.
   if (!(c->openFlags & kFlagKeepCID)) {
      flags |= DISKLINK_IO_RENEW_CID;
   }
   return DiskLinkRWv(c->links->link, c, iov, token, nullptr, flags);
}

// Looks for one place that serves the whole request, going down while links report the range
// absent. MOVE means the place is filled in and the data still has to be moved, DONE that the
// request is already satisfied, NONE that the ordinary path must take it.
int DiskChainDirectPlace(DiskChain *c, IOVector *iov, uint32_t flags, ExtentDirectPlace *place)
{
   // Left to the ordinary path: chains with a combine object, empty vectors or more entries than
   // IOV_MAX, marker entries, and byte counts that do not match 512-byte sectors.
   if (c->combine != nullptr || iov->numEntries == 0 || iov->numEntries > IOV_MAX ||
       iov->entries[0].iov_base == IOV_MARKER_BASE || iov->numBytes != iov->numSectors * 512) {
      return DISKCHAIN_DIRECT_NONE;
   }
   if (!(c->openFlags & kFlagKeepCID)) {
      flags |= DISKLINK_IO_RENEW_CID;
   }
   uint64_t end = iov->startSector + iov->numSectors;
   for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
      switch (DiskLinkDirectIO(n->link, iov, flags, place)) {
      case EXTENT_DIRECT_DONE:
         return DISKCHAIN_DIRECT_MOVE;
      case EXTENT_DIRECT_ZERO:
         IOV_Zero(iov);
         return DISKCHAIN_DIRECT_DONE;
      case EXTENT_DIRECT_ABSENT:
         /* As the region decision: the parent's, or zeros without one; a
          * smaller parent's end is the usual road's to cut. */
         if (n->next == nullptr) {
            IOV_Zero(iov);
            return DISKCHAIN_DIRECT_DONE;
         }
         // With a parent of 100 sectors, a request for 96 to 103 ends at 104 and is turned away,
         // since part of it lies beyond the parent.
         if (end > n->next->link->capacity) {
            return DISKCHAIN_DIRECT_NONE;
         }
         break;
      default:
         return DISKCHAIN_DIRECT_NONE;
      }
   }
   return DISKCHAIN_DIRECT_NONE;
}

bool DiskChainDirectRWv(DiskChain *c, IOVector *iov, uint32_t flags)
{
   ExtentDirectPlace place;
   // The place is read only in the MOVE case. False tells the caller to send the request the
   // ordinary way.
   switch (DiskChainDirectPlace(c, iov, flags, &place)) {
   case DISKCHAIN_DIRECT_DONE:
      return true;
   case DISKCHAIN_DIRECT_MOVE:
      return DiskChainDirectMove(&place, iov);
   default:
      return false;
   }
}

// Decides what one region of one link does with a request. An override handler comes first, then
// data present in the link; otherwise reads fall to the parent or zeros, and writes go into this
// link unless they would change nothing.
DiskLibError DiskChainRegionIO(void *chain, DiskLink *link, DiskExtent *extent, IOVector *iov,
                               DiskLibAsyncToken *token, ExtentDisposition kind, void *extra,
                               uint32_t flags)
{
   (void)chain;
   DiskChainNode *n = NodeOf(link);
   // The handler takes over the request entirely, with its vector and token, so nothing below may
   // touch them.
   if (extra != nullptr) {
      return static_cast<DiskChainOverride *>(extra)->handler(chain, link, extent, iov, token,
                                                               kind, extra, flags);
   }
   if (kind == EXTENT_DISPOSITION_PRESENT) {
      return DiskLinkExtentIO(chain, ParentViewOf(n), extent, iov, token, flags);
   }
   if (iov->read) {
      // Only an absent region looks at the parent. A region marked zero skips this, which is how
      // it masks older data further down.
      if (kind == EXTENT_DISPOSITION_ABSENT && n->next != nullptr) {
         /* A smaller parent reads as zeros beyond its end. */
         uint64_t cap = n->next->link->capacity;
         if (iov->startSector < cap) {
            // For a parent of 100 sectors and a read of 96 to 103, the first 4 go to the parent
            // and iov keeps the other 4, zeroed below. Both parts complete their own bytes on the
            // same token.
            IOVector *inside = iov->startSector + iov->numSectors > cap
                                  ? IOV_Split(iov, cap - iov->startSector, 512)
                                  : iov;
            DiskLinkRWv(n->next->link, chain, inside, token, nullptr,
                        flags | DISKLINK_IO_RENEW_CID);
            IOV_Free(inside);
            if (inside == iov) {
               return DISKLIBERR_ASYNC;
            }
         }
      }
      IOV_Zero(iov);
      Complete(iov, token, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   if (IsZeroWrite(iov)) {
      // The region already reads as zeros, either for want of a parent or because it is marked so,
      // and the write can finish without using space.
      if (!HasParent(n) || kind == EXTENT_DISPOSITION_ZERO) {
         Complete(iov, token, DISKLIBERR_SUCCESS);
         return DISKLIBERR_ASYNC;
      }
      // Here the parent's data would show through, so the zeros must really be written. The new
      // vector replaces the caller's, which is freed.
      IOVector *z = DiskChainZeroVector(iov);
      IOV_Free(iov);
      iov = z;
   }
   // The parent view lets the extent fill the rest of a partly written grain from the parent.
   return DiskLinkExtentIO(chain, ParentViewOf(n), extent, iov, token, flags);
}

void DiskChainDrain(DiskChain *c)
{
   c->draining = true;
   for (uint32_t pass = 0; pass < kMaxDrainPasses; pass++) {
      uint32_t moved = 0;
      for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
         // Every link is waited for in each pass. A pass in which none of them moved anything ends
         // the loop early.
         moved |= DiskLinkWait(n->link);
      }
      if (moved == 0) {
         break;
      }
   }
   c->draining = false;
}

DiskLibError DiskChainSyncData(DiskChain *c)
{
   static const char fn[] = "DiskChainSyncData";
   DiskLibError result = DISKLIBERR_SUCCESS;
   for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
      DiskLibError err = DiskLinkSyncData(n->link);
      if (DISKLIB_FAILED(err)) {
         CHAINLOG(DISKLIB_LOG_WARNING, "%s: failed to flush link: %s\n", fn,
                  DiskLib_Err2String(err));
         // The remaining links are still flushed, and the last failure is returned.
         result = err;
      }
   }
   return result;
}

DiskLibError DiskChainGetInfo(DiskChain *c, ChainInfo **out)
{
   static const char fn[] = "DiskChainGetInfo";
   *out = nullptr;
   int32_t count = 0;
   for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
      count++;
   }
   ChainInfo *info = static_cast<ChainInfo *>(Util_SafeCalloc(1, sizeof(ChainInfo)));
   info->links = static_cast<LinkInfo **>(Util_SafeCalloc(count, sizeof(LinkInfo *)));
   info->complete = c->complete;
   for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
      // The slot index is the number of links done so far, raised only after success, so on
      // failure DiskChainFreeInfo releases just the filled entries.
      DiskLibError err = DiskLinkGetInfo(n->link, &info->links[info->numLinks]);
      if (DISKLIB_FAILED(err)) {
         CHAINLOG(DISKLIB_LOG_WARNING, "%s: failed to get info: %s\n", fn,
                  DiskLib_Err2String(err));
         DiskChainFreeInfo(info);
         return err;
      }
      info->numLinks++;
   }
   *out = info;
   return DISKLIBERR_SUCCESS;
}

void DiskChainFreeInfo(ChainInfo *info)
{
   // Null is accepted and ignored.
   if (info == nullptr) {
      return;
   }
   for (int32_t i = 0; i < info->numLinks; i++) {
      DiskLinkFreeInfo(info->links[i]);
   }
   free(info->links);
   free(info);
}

}  // extern "C"
