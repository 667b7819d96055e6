/*
 * One link's own identity, read from its descriptor alone: no extent is
 * opened and no parent looked for, so that a link a create stopped half-way
 * (its content ids still the creator's placeholders) reads too.  The
 * snapshot library proves with it that a file is a child it made.
 */
#include <stdlib.h>
#include <string.h>

#include "disklib/descriptors/descriptor.h"
#include "disklib/unlink/diskLibUnlink.h"

extern "C" DiskLibError DiskLib_ReadLinkIds(const char *path, struct KeySafeUserRing *keyRing,
                                            uint32_t *cid, uint32_t *parentCid,
                                            char **parentHint)
{
   if (path == nullptr || cid == nullptr || parentCid == nullptr || parentHint == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *parentHint = nullptr;
   DiskLibOpenParams open = {};
   open.path = path;
   open.openFlags = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
   open.keyRing = keyRing;
   Descriptor *d = nullptr;
   DiskLibError err = DescriptorOpen(&open, &d, nullptr, nullptr);
   if (DISKLIB_SUCCEEDED(err) && d != nullptr) {
      *cid = d->cid;
      *parentCid = d->parentCid;
      if (d->parentHint != nullptr) {
         *parentHint = strdup(d->parentHint);
      }
   }
   if (d != nullptr) {
      DescriptorFree(d);
   }
   return err;
}
