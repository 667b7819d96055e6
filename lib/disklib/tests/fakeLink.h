// A stand-in for the link above an extent: ProcessBlock hands it runs, it
// sends writes and present runs to DoRWv (with its parent, if any) and reads
// everything else as zeros.
#ifndef DISKLIB_TESTS_FAKELINK_H
#define DISKLIB_TESTS_FAKELINK_H

#include <stdint.h>

#include <tuple>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibAsync.h"
#include "disklib/extent/extentInterface.h"
#include "datastruct/iovector.h"

namespace extenttest {

DiskLibError FakeLinkHandleRun(void *, void *link, DiskExtent *extent, IOVector *run,
                               DiskLibAsyncToken *token, ExtentDisposition disposition, void *,
                               uint32_t);

inline const ExtentLinkTableHead kFakeLinkTable = {"fake", nullptr, nullptr, FakeLinkHandleRun};

struct FakeLink {
   const ExtentLinkTableHead *table = &kFakeLinkTable;
   ExtentParent *parent = nullptr;
   /* Every run handed over (start, sectors, disposition), when asked for. */
   bool keepRuns = true;
   std::vector<std::tuple<uint64_t, uint64_t, ExtentDisposition>> runs;
};

inline DiskLibError FakeLinkHandleRun(void *, void *link, DiskExtent *extent, IOVector *run,
                                      DiskLibAsyncToken *token, ExtentDisposition disposition,
                                      void *, uint32_t)
{
   FakeLink *fake = static_cast<FakeLink *>(link);
   if (fake->keepRuns) {
      fake->runs.emplace_back(run->startSector, run->numSectors, disposition);
   }
   if (disposition == EXTENT_DISPOSITION_PRESENT || !run->read) {
      return extent->iface->DoRWv(extent, fake->parent, run, token);
   }
   IOV_Zero(run);
   DiskLibAsyncTokenDone(token, run->numBytes, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
   IOV_Free(run);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

/* A one-element vector over bytes at sector start. */
inline IOVector *OneBufferVector(uint64_t start, void *bytes, uint64_t length, bool read)
{
   IOVector single;
   struct iovec entry;
   IOV_MakeSingle(&single, &entry, start, length / 512, 512, bytes, read);
   return IOV_Duplicate(&single);
}

} // namespace extenttest

#endif
