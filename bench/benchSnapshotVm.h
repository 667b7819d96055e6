/*
 * The powered-off VM the snapshot take and revert benchmarks time: four
 * sparse disks in a private scratch directory, named in a configuration,
 * and the one delta child each round makes of a disk.
 */
#pragma once

#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchUtil.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"

namespace benchsnapshot {

constexpr int kDisks = 4;
constexpr uint64_t kCapacity = 2097152;   // 1 GiB in sectors

/* The program's name for its messages and its scratch directory. */
inline const char *gProgram = "";
inline std::string gDir;

/* Names the program and its directory (under the scratch directory, made
 * unique by the process id); call first. */
inline void Start(const char *program, const char *dirName)
{
   gProgram = program;
   gDir = benchutil::ScratchDir() + "/" + dirName + "-" + std::to_string(getpid());
}

inline std::string At(const std::string &name)
{
   return gDir + "/" + name;
}

inline int Fail(const char *what)
{
   fprintf(stderr, "%s: %s failed\n", gProgram, what);
   return 1;
}

inline std::string Disk(int i)
{
   return "d" + std::to_string(i) + ".tqdk";
}

/* The delta a take makes of disk i. */
inline std::string Delta(int i)
{
   return "d" + std::to_string(i) + "-000001.tqdk";
}

/* Makes the sparse disks and adds them to cfg; FALSE when one fails. */
inline bool MakeDisks(std::string *cfg)
{
   for (int i = 0; i < kDisks; i++) {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(At(Disk(i)).c_str());
      p.u.sparse.capacity = kCapacity;
      p.u.sparse.grainSize = 128;
      DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
      DiskLib_FreeCreateParam(&p);
      if (DISKLIB_FAILED(err)) {
         return false;
      }
      std::string node = "scsi0:" + std::to_string(i);
      *cfg += node + ".present = \"TRUE\"\n" + node + ".fileName = \"" + Disk(i) + "\"\n";
   }
   return true;
}

/* The disk work of one delta: open, child create parameters, child, close. */
inline bool CreateChild(const std::string &parent, const std::string &child)
{
   DiskHandle h = nullptr;
   if (DISKLIB_FAILED(DiskLib_Open(At(parent).c_str(),
                                   DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK |
                                      DISKLIB_OPEN_PARENT,
                                   nullptr, &h))) {
      return false;
   }
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   bool ok = DISKLIB_SUCCEEDED(DiskLib_CreateCreateParam(h, At(child).c_str(), &p)) &&
             DISKLIB_SUCCEEDED(DiskLib_CreateChild(h, &p, nullptr, nullptr));
   DiskLib_FreeCreateParam(&p);
   return DISKLIB_SUCCEEDED(DiskLib_Close(h)) && ok;
}

}  // namespace benchsnapshot
