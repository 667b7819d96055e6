// Compressed sparse extents as other tools write them, built here byte by
// byte from the format's rules: each flag combination the format allows for
// compressed grains, with grains whose deflate stream is larger than the
// grain (random data), grains that compress, a zero grain and an
// unallocated one.  Each reads back byte for byte, clones to a sparse disk
// that reads the same, and takes a child whose writes leave its data as it
// was.
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

namespace {

const uint64_t kGrain = 128;            // sectors
const uint64_t kGrainBytes = kGrain * 512;
const uint64_t kGrains = 6;             // capacity: six grains
const uint64_t kCapacity = kGrains * kGrain;
const uint32_t kGtes = 512;

enum GrainKind { kRandom, kText, kZero, kUnallocated };
const GrainKind kLayout[kGrains] = {kRandom, kText, kUnallocated, kZero, kRandom, kText};

struct Layout {
   const char *name;
   uint32_t flags;
   bool footer;         // gdOffset all ones in the header, the real one in the footer
   bool redundant;      // a redundant directory and tables at rgdOffset (their
                        // entries copied only with flag 0x2, zero otherwise)
   uint64_t gdSector;   // where the directory goes (0: after the descriptor)
};

void Put32(std::string &s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); }
void Put64(std::string &s, size_t at, uint64_t v) { memcpy(&s[at], &v, 8); }

std::string GrainData(GrainKind kind, uint64_t g)
{
   std::string data(kGrainBytes, '\0');
   if (kind == kRandom) {
      std::mt19937_64 rng(g * 7919 + 1);
      for (size_t i = 0; i < data.size(); i += 8) {
         uint64_t v = rng();
         memcpy(&data[i], &v, 8);
      }
   } else if (kind == kText) {
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (char)('a' + (i / 512 + g) % 26);
      }
   }
   return data;
}

std::string Header(const Layout &l, uint64_t descSectors, uint64_t rgd, uint64_t gd,
                   uint64_t overHead)
{
   std::string h(512, '\0');
   Put32(h, 0, 0x564d444b);
   Put32(h, 4, 3);
   Put32(h, 8, l.flags);
   Put64(h, 12, kCapacity);
   Put64(h, 20, kGrain);
   Put64(h, 28, 1);
   Put64(h, 36, descSectors);
   Put32(h, 44, kGtes);
   Put64(h, 48, rgd);
   Put64(h, 56, gd);
   Put64(h, 64, overHead);
   h[73] = '\n';
   h[74] = ' ';
   h[75] = '\r';
   h[76] = '\n';
   h[77] = 1;
   return h;
}

/* The extent file, and the disk's bytes it stands for. */
std::string Build(const Layout &l, const std::string &fileName, std::string *disk)
{
   bool markers = (l.flags & 0x20000) != 0;
   const uint64_t descSectors = 20;
   std::string desc = "# Disk DescriptorFile\nversion=1\nCID=1a2b3c4d\nparentCID=ffffffff\n"
                      "createType=\"streamOptimized\"\n\n# Extent description\nRDONLY " +
                      std::to_string(kCapacity) + " SPARSE \"" + fileName +
                      "\"\n\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"lsilogic\"\n"
                      "ddb.virtualHWVersion = \"4\"\n";
   desc.resize(descSectors * 512, '\0');
   /* One grain table covers every grain; the directory a sector. */
   uint64_t gd = l.gdSector != 0 ? l.gdSector : 1 + descSectors;
   uint64_t gt = gd + 1;
   uint64_t rgd = l.redundant ? gt + 4 : 0;
   uint64_t rgt = l.redundant ? rgd + 1 : 0;
   uint64_t end = l.redundant ? rgt + 4 : gt + 4;
   uint64_t overHead = (end + kGrain - 1) / kGrain * kGrain;

   std::string file(overHead * 512, '\0');
   std::string table(kGtes * 4, '\0');
   disk->clear();
   for (uint64_t g = 0; g < kGrains; g++) {
      std::string data = GrainData(kLayout[g], g);
      *disk += data;
      if (kLayout[g] == kUnallocated) {
         continue;
      }
      if (kLayout[g] == kZero) {
         /* Without flag 0x4 it stays unallocated, which reads as zeros too. */
         Put32(table, g * 4, (l.flags & 0x4) ? 1 : 0);
         continue;
      }
      uLongf len = compressBound(kGrainBytes);
      std::string packed(len, '\0');
      EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(&packed[0]), &len,
                          reinterpret_cast<const Bytef *>(data.data()), kGrainBytes, 1),
                Z_OK);
      packed.resize(len);
      if (kLayout[g] == kRandom) {
         EXPECT_GT(packed.size(), kGrainBytes);   // the case other tools write
      }
      std::string rec(markers ? 12 : 4, '\0');
      if (markers) {
         Put64(rec, 0, g * kGrain);
         Put32(rec, 8, (uint32_t)len);
      } else {
         Put32(rec, 0, (uint32_t)len);
      }
      rec += packed;
      rec.resize((rec.size() + 511) / 512 * 512, '\0');
      Put32(table, g * 4, (uint32_t)(file.size() / 512));
      file += rec;
   }
   std::string dir(512, '\0');
   Put32(dir, 0, (uint32_t)gt);
   file.replace(gd * 512, 512, dir);
   file.replace(gt * 512, table.size(), table);
   if (l.redundant) {
      std::string rdir(512, '\0');
      Put32(rdir, 0, (uint32_t)rgt);
      file.replace(rgd * 512, 512, rdir);
      if (l.flags & 0x2) {
         file.replace(rgt * 512, table.size(), table);
      }
   }
   file.replace(512, desc.size(), desc);
   std::string header = Header(l, descSectors, rgd, gd, overHead);
   if (l.footer) {
      file.replace(0, 512, Header(l, descSectors, rgd, ~0ull, overHead));
      file += header;                    // the footer
   } else {
      file.replace(0, 512, header);
   }
   if (markers) {
      file += std::string(512, '\0');    // end-of-stream marker
   }
   return file;
}

/* Without markers the directories are checked, the redundant one too: such
 * a file always has both. */
const Layout kLayouts[] = {
   {"compressed", 0x10001, false, true, 0},
   {"compressedRedundant", 0x10003, false, true, 0},
   {"compressedZeroGrains", 0x10005, false, true, 0},
   {"markers", 0x30001, false, false, 0},
   {"markersFooter", 0x30001, true, false, 0},
   {"markersRedundantFooterAt1e", 0x30003, true, false, 0x1e},
   {"markersRedundantTables", 0x30003, false, true, 0},
   {"markersAll", 0x30007, true, true, 0x1e},
};

class StreamOptimizedRead : public disklibtest::ImageExtentTest,
                            public ::testing::WithParamInterface<Layout> {
protected:
   /* Every byte of the disk, read grain by grain through the library. */
   std::string ReadAll(const std::string &path, uint32_t flags = DISKLIB_OPEN_RDONLY)
   {
      DiskHandle h = nullptr;
      DiskLibError err =
         DiskLib_Open(path.c_str(), flags | DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), 0u) << DiskLib_Err2String(err) << Dump();
      if (h == nullptr) {
         return "";
      }
      std::string bytes(kCapacity * 512, '?');
      for (uint64_t s = 0; s < kCapacity; s += kGrain / 2) {
         err = DiskLib_Read(h, s, kGrain / 2, &bytes[s * 512], nullptr, nullptr);
         EXPECT_EQ(DISKLIB_ERROR_CODE(err), 0u) << s << ": " << DiskLib_Err2String(err);
      }
      /* A read inside a grain, off its start. */
      std::string one(512, '?');
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(h, 4 * kGrain + 77, 1, &one[0], nullptr, nullptr)),
                0u);
      EXPECT_EQ(one, bytes.substr((4 * kGrain + 77) * 512, 512));
      DiskLib_Close(h);
      return bytes;
   }
};

TEST_P(StreamOptimizedRead, ReadsClonesAndTakesAChild)
{
   const Layout &l = GetParam();
   std::string disk;
   std::string file = Build(l, "s.tqdk", &disk);
   testsupport::WriteAll(Path("s.tqdk"), file);

   EXPECT_TRUE(ReadAll(Path("s.tqdk")) == disk);

   /* A clone into a sparse disk of this library. */
   DiskHandle src = nullptr;
   const uint32_t readOnly = DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT;
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path("s.tqdk").c_str(), readOnly, nullptr, &src)),
             0u);
   DiskLibCreateParam param;
   memset(&param, 0, sizeof param);
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_CloneCreateParam(src, DISKLIB_CLONE_KIND_OPTIMIZED,
                                                         Path("c.tqdk").c_str(), 0, 0, 0,
                                                         nullptr, &param)),
             0u);
   DiskLibError err = DiskLib_Clone(src, &param, nullptr, nullptr);
   DiskLib_FreeCreateParam(&param);
   DiskLib_Close(src);
   ASSERT_EQ(DISKLIB_ERROR_CODE(err), 0u) << DiskLib_Err2String(err);
   EXPECT_TRUE(ReadAll(Path("c.tqdk")) == disk);

   /* A child, as a snapshot takes one: its writes leave the extent as it was. */
   testsupport::CreateChildDisk(Path("s.tqdk"), Path("s-000001.tqdk"));
   testsupport::WriteDiskSector(Path("s-000001.tqdk"), 4 * kGrain + 3, 'w');
   std::string expect = disk;
   expect.replace((4 * kGrain + 3) * 512, 512, std::string(512, 'w'));
   EXPECT_TRUE(ReadAll(Path("s-000001.tqdk")) == expect);
   EXPECT_TRUE(ReadAll(Path("s.tqdk")) == disk);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StreamOptimizedRead, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout> &info) {
                            return std::string(info.param.name);
                         });

} // namespace
