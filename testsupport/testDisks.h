/*
 * Real disks for the tests that stand a VM's files up by hand: sparse disks
 * made by the disk library, delta children of a disk's chain, and sectors
 * written and read back through a chain. Header only: the test programs
 * that use it link the disk library themselves, testsupport does not.
 */
#ifndef TESTSUPPORT_TESTDISKS_H
#define TESTSUPPORT_TESTDISKS_H

#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"

namespace testsupport {

/* A monolithic sparse disk of sectors 512-byte sectors (1 MiB by default). */
inline void CreateSparseDisk(const std::string &path, uint64_t sectors = 2048)
{
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.fileName = strdup(path.c_str());
   p.u.sparse.capacity = sectors;
   p.u.sparse.grainSize = 128;
   DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(DISKLIB_ERROR_CODE(err), 0u) << path;
}

/* A new delta child of the top link of parent's chain. */
inline void CreateChildDisk(const std::string &parent, const std::string &child)
{
   DiskHandle h = nullptr;
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(parent.c_str(),
                                             DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                                             &h)),
             0u)
      << parent;
   DiskLibCreateParam param;
   memset(&param, 0, sizeof param);
   DiskLibError err = DiskLib_CreateCreateParam(h, child.c_str(), &param);
   if (DISKLIB_ERROR_CODE(err) == 0) {
      err = DiskLib_CreateChild(h, &param, nullptr, nullptr);
      DiskLib_FreeCreateParam(&param);
   }
   DiskLib_Close(h);
   ASSERT_EQ(DISKLIB_ERROR_CODE(err), 0u) << child;
}

/* 512 bytes of fill at sector, through the chain under disk. */
inline void WriteDiskSector(const std::string &disk, uint64_t sector, char fill)
{
   DiskHandle h = nullptr;
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(disk.c_str(),
                                             DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                                             &h)),
             0u)
      << disk;
   std::string data(512, fill);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, sector, 1, data.data(), nullptr, nullptr)), 0u);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Close(h)), 0u);
}

/* The 512 bytes at sector as the chain under disk reads them; empty when
 * the disk does not open. */
inline std::string ReadDiskSector(const std::string &disk, uint64_t sector)
{
   DiskHandle h = nullptr;
   std::string data(512, '?');
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(disk.c_str(),
                                             DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK |
                                                DISKLIB_OPEN_PARENT,
                                             nullptr, &h)),
             0u)
      << disk;
   if (h == nullptr) {
      return "";
   }
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(h, sector, 1, &data[0], nullptr, nullptr)), 0u);
   DiskLib_Close(h);
   return data;
}

} // namespace testsupport

#endif
