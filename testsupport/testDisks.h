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
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "testsupport/testFiles.h"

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

/* How a stream-optimized disk's file ends: as the disk library leaves it
 * (an end-of-stream marker), as other tools write it when they leave the
 * marker out (the last record ends the file), or with the header's fields
 * in a footer before the marker and all ones for the directory in front. */
enum class StreamEnd { kMarker, kNone, kFooter };

/* A stream-optimized disk of capacity sectors whose first sectors hold
 * data (whole 128-sector grains, one written at a time), made by the disk
 * library in place of any file of that name and then given the end's
 * shape. */
inline void CreateStreamOptimizedDisk(const std::string &path, uint64_t capacity,
                                      const std::string &data, StreamEnd end)
{
   const uint64_t grainBytes = 128 * 512;
   unlink(path.c_str());
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_STREAM_OPTIMIZED;
   p.fileName = strdup(path.c_str());
   p.u.sparse.capacity = capacity;
   p.u.sparse.grainSize = 128;
   DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(DISKLIB_ERROR_CODE(err), 0u) << path;
   DiskHandle h = nullptr;
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)), 0u);
   for (uint64_t at = 0; at < data.size(); at += grainBytes) {
      err = DiskLib_Write(h, at / 512, grainBytes / 512, &data[at], nullptr, nullptr);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), 0u) << at;
   }
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Close(h)), 0u);
   std::string file = ReadAll(path);
   const std::string zero(512, '\0');
   ASSERT_EQ(file.substr(file.size() - 512), zero) << "no end-of-stream marker";
   if (end == StreamEnd::kNone) {
      file.resize(file.size() - 512);
   } else if (end == StreamEnd::kFooter) {
      std::string footer = file.substr(0, 512);
      memset(&file[56], 0xff, 8);
      file.resize(file.size() - 512);
      file += footer + zero;
   }
   WriteAll(path, file);
}

} // namespace testsupport

#endif
