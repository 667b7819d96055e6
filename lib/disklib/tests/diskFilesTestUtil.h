// Disks made for a test through the library's own create, and the test's
// directory as a map of file names to contents.
#ifndef DISKLIB_TESTS_DISKFILESTESTUTIL_H
#define DISKLIB_TESTS_DISKFILESTESTUTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testFiles.h"

namespace disklibtest {

class DiskFilesTest : public LoggedDiskLibTest {
protected:
   /* What a thin disk of the type is made from, without a name; split is
    * the split extents' size (0: the default). */
   static DiskLibCreateParam ThinParam(DiskLibCreateType type, uint64_t capacity,
                                       uint64_t split = 0)
   {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.createType = type;
      switch (type) {
      case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
         p.u.monoFlat.capacity = capacity;
         p.u.monoFlat.allocateType = 1;
         break;
      case DISKLIB_CREATETYPE_2GB_FLAT:
         p.u.splitFlat.capacity = capacity;
         p.u.splitFlat.splitSize = split;
         break;
      default:
         p.u.sparse.capacity = capacity;
         p.u.sparse.grainSize = 128;
         p.u.sparse.splitSize = split;
         break;
      }
      return p;
   }

   /* A thin disk; split is the split extents' size (0: the default). */
   DiskLibError Make(DiskLibCreateType type, const std::string &name, uint64_t capacity,
                     uint64_t split = 0, uint32_t sectorSize = 0)
   {
      DiskLibCreateParam p = ThinParam(type, capacity, split);
      p.adapterType = 3;
      p.fileName = strdup(Path(name).c_str());
      p.logicalSectorSize = p.physicalSectorSize = sectorSize;
      DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
      DiskLib_FreeCreateParam(&p);
      return err;
   }

   /* Data in the first and the last 64 sectors of a 4096-sector disk. */
   void Fill(const std::string &name, KeySafeUserRing *ring = nullptr)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK, ring, &h), 0u);
      std::string data(64 * 512, 'd');
      for (size_t i = 0; i < data.size(); i += 7) {
         data[i] = (char)('a' + i % 23);
      }
      ASSERT_EQ(DiskLib_Write(h, 0, 64, data.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Write(h, 4096 - 64, 64, data.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   /* The captured log on stderr, so a failure shows what the library said. */
   void PrintLogIfFailed()
   {
      if (HasFailure()) {
         for (const std::string &t : cap_.Texts()) {
            fprintf(stderr, "%s", t.c_str());
         }
      }
   }

   bool Logged(const std::string &text)
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   std::map<std::string, std::string> Files()
   {
      std::map<std::string, std::string> out;
      for (const std::string &f : filetest::List(dir_)) {
         out[f] = filetest::ReadAll(Path(f));
      }
      return out;
   }
};

} // namespace disklibtest

#endif
