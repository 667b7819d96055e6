// Stream-optimized disks made by the library's own writer, of random data
// (a grain's record is a sector longer than the grain), text and zeros, of
// 1, 127, 128 and 129 grains, in each shape their file may end in: the
// library's end-of-stream marker, none (other tools leave it out, so the
// last record ends the file), or a footer and the marker.  Every grain
// reads back; a write at the start, into a hole and over the last grain
// either reads back or is refused as a write inside a compressed record is,
// and every grain that was there reads as before.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "objlib/objlib.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

namespace {

using testsupport::StreamEnd;

const uint64_t kGrain = 128;
const uint64_t kGrainBytes = kGrain * 512;
/* Hole grains behind the data: room for the largest write, off a grain. */
const uint64_t kHoleGrains = 20;

enum Fill { kRandom, kText, kZeros };

std::string Data(Fill fill, uint64_t grains)
{
   std::string data(grains * kGrainBytes, '\0');
   if (fill == kRandom) {
      std::mt19937_64 rng(grains);
      for (size_t i = 0; i < data.size(); i += 8) {
         uint64_t v = rng();
         memcpy(&data[i], &v, 8);
      }
   } else if (fill == kText) {
      static const char words[] = "the quick brown fox jumps over the lazy dog ";
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = words[(i + i / kGrainBytes) % (sizeof words - 1)];
      }
   }
   return data;
}

struct Write {
   const char *where;
   uint64_t sector;      /* of the write's first byte */
   uint64_t bytes;
};

class StreamOptimizedEnd : public disklibtest::ImageExtentTest {
protected:
   /* Every byte of the disk, or "" when it does not open; reads fail the
    * test. */
   std::string ReadAll(const std::string &path, uint64_t sectors)
   {
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(),
                                      DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                                      nullptr, &h);
      EXPECT_EQ(err, 0u) << DiskLib_Err2String(err);
      if (h == nullptr) {
         return "";
      }
      std::string bytes(sectors * 512, '?');
      for (uint64_t s = 0; s < sectors; s += kGrain) {
         err = DiskLib_Read(h, s, kGrain, &bytes[s * 512], nullptr, nullptr);
         EXPECT_EQ(err, 0u) << "grain " << s / kGrain << ": " << DiskLib_Err2String(err);
      }
      DiskLib_Close(h);
      return bytes;
   }

   DiskLibError WriteOnce(const std::string &path, uint64_t sector, const std::string &data)
   {
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h);
      EXPECT_EQ(err, 0u) << DiskLib_Err2String(err);
      if (h == nullptr) {
         return err;
      }
      err = DiskLib_Write(h, sector, data.size() / 512, data.data(), nullptr, nullptr);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      return err;
   }
};

TEST_F(StreamOptimizedEnd, EveryGrainReadsAndWritesNeverLandInsideARecord)
{
   const Fill fills[] = {kRandom, kText, kZeros};
   const char *fillNames[] = {"random", "text", "zeros"};
   const uint64_t counts[] = {1, 127, 128, 129};
   const StreamEnd ends[] = {StreamEnd::kMarker, StreamEnd::kNone, StreamEnd::kFooter};
   const char *endNames[] = {"marker", "none", "footer"};
   const DiskLibError refused = DiskLib_MakeErrorFromObjLib(OBJLIB_CLASS_READONLY);
   const std::string path = Path("s.tqdk");
   for (size_t f = 0; f < 3; f++) {
      for (uint64_t grains : counts) {
         const std::string data = Data(fills[f], grains);
         const uint64_t sectors = (grains + kHoleGrains) * kGrain;
         const std::string disk = data + std::string(kHoleGrains * kGrainBytes, '\0');
         for (size_t e = 0; e < 3; e++) {
            SCOPED_TRACE(std::string(fillNames[f]) + ", " + std::to_string(grains) +
                         " grains, end " + endNames[e]);
            testsupport::CreateStreamOptimizedDisk(path, sectors, data, ends[e]);
            const std::string fixture = testsupport::ReadAll(path);
            ASSERT_TRUE(ReadAll(path, sectors) == disk);

            const uint64_t last = (grains - 1) * kGrain;
            const Write writes[] = {
               {"start", 0, 1024},           {"start", 0, 65536},
               {"start", 0, 1 << 20},        {"hole", grains * kGrain + 8, 1024},
               {"hole", grains * kGrain + 8, 65536}, {"hole", grains * kGrain + 8, 1 << 20},
               {"last", last + 8, 1024},     {"last", last + 8, 65536},
               {"last", last + 8, 1 << 20},
            };
            for (const Write &w : writes) {
               SCOPED_TRACE(std::string(w.where) + " " + std::to_string(w.bytes));
               testsupport::WriteAll(path, fixture);
               std::string bytes(w.bytes, '\0');
               for (size_t i = 0; i < bytes.size(); i++) {
                  bytes[i] = (char)('A' + i % 23);
               }
               DiskLibError err = WriteOnce(path, w.sector, bytes);
               /* Only the last record may be written again in place, and
                * only while nothing follows it but the marker; the writer
                * stores no grain of zeros.  A write that also fills a hole
                * behind the last grain may find that grain's record no
                * longer last when its own read of it completes. */
               const uint64_t first = w.sector / kGrain;
               const uint64_t end = (w.sector + w.bytes / 512 + kGrain - 1) / kGrain;
               const uint64_t stored = fills[f] == kZeros ? 0 : grains;
               const bool interior = first < stored && (first + 1 < stored ||
                                                        ends[e] == StreamEnd::kFooter);
               if (interior) {
                  EXPECT_EQ(err, refused) << DiskLib_Err2String(err);
               } else if (first >= stored || end <= stored) {
                  EXPECT_EQ(err, 0u) << DiskLib_Err2String(err);
               } else if (DISKLIB_FAILED(err)) {
                  EXPECT_EQ(err, refused) << DiskLib_Err2String(err);
               }
               std::string now = ReadAll(path, sectors);
               ASSERT_EQ(now.size(), disk.size());
               std::string expect = disk;
               expect.replace(w.sector * 512, w.bytes, bytes);
               if (DISKLIB_SUCCEEDED(err)) {
                  EXPECT_TRUE(now == expect);
                  /* However long the records written again, the file ends
                   * with its marker. */
                  std::string file = testsupport::ReadAll(path);
                  EXPECT_EQ(file.substr(file.size() - 512), std::string(512, '\0'));
                  continue;
               }
               /* Refused: what was there is as it was; a hole grain the
                * same write reached may hold the new data. */
               for (uint64_t g = 0; g < grains + kHoleGrains; g++) {
                  std::string was = disk.substr(g * kGrainBytes, kGrainBytes);
                  std::string is = now.substr(g * kGrainBytes, kGrainBytes);
                  EXPECT_TRUE(is == was ||
                              (g >= grains && is == expect.substr(g * kGrainBytes, kGrainBytes)))
                     << "grain " << g;
               }
            }
         }
      }
   }
}

/* A record cut short fails its read with the extent file and the grain
 * named as the cause. */
TEST_F(StreamOptimizedEnd, ARecordCutShortNamesTheFileAndTheGrain)
{
   const std::string path = Path("s.tqdk");
   testsupport::CreateStreamOptimizedDisk(path, 8 * kGrain, Data(kRandom, 3), StreamEnd::kNone);
   std::string file = testsupport::ReadAll(path);
   testsupport::WriteAll(path, file.substr(0, file.size() - 512));
   DiskHandle h = OpenPath(path, DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK);
   ASSERT_NE(h, nullptr);
   std::string grain(kGrainBytes, '?');
   EXPECT_EQ(DiskLib_Read(h, 0, kGrain, &grain[0], nullptr, nullptr), 0u);
   DiskLibSetLastFailedCause(nullptr);
   EXPECT_NE(DiskLib_Read(h, 2 * kGrain, kGrain, &grain[0], nullptr, nullptr), 0u);
   char *line = DiskLib_GetLastFailedCauseLine();
   ASSERT_NE(line, nullptr);
   EXPECT_EQ(std::string(line).rfind(path + ": compressed grain 2 at sector ", 0), 0u) << line;
   free(line);
   DiskLib_Close(h);
}

/* A combine that would rewrite a record inside the stream is refused, and
 * the cause names the file it could not write, whatever runs after it. */
TEST_F(StreamOptimizedEnd, ACombineIntoAnInteriorRecordNamesTheParent)
{
   const std::string parent = Path("p.tqdk"), child = Path("c.tqdk");
   const std::string data = Data(kRandom, 3);
   testsupport::CreateStreamOptimizedDisk(parent, 8 * kGrain, data, StreamEnd::kNone);
   testsupport::CreateChildDisk(parent, child);
   testsupport::WriteDiskSector(child, 3, 'c');
   DiskHandle leaf = OpenPath(child, DISKLIB_OPEN_LOCK);
   DiskHandle base = OpenPath(parent, DISKLIB_OPEN_LOCK);
   ASSERT_NE(leaf, nullptr);
   ASSERT_NE(base, nullptr);
   ASSERT_EQ(DiskLib_Attach(base, leaf), 0u);
   DiskLibSetLastFailedCause(nullptr);
   EXPECT_EQ(DiskLib_Combine(leaf, 0, 2, nullptr, nullptr),
             DiskLib_MakeErrorFromObjLib(OBJLIB_CLASS_READONLY));
   char *line = DiskLib_GetLastFailedCauseLine();
   ASSERT_NE(line, nullptr);
   EXPECT_EQ(std::string(line).rfind(parent + ": write failed: ", 0), 0u) << line;
   free(line);
   EXPECT_EQ(DiskLib_Close(leaf), 0u);
   /* The chain still reads the child's sector over the stream's data. */
   std::string expect = data;
   expect.replace(3 * 512, 512, std::string(512, 'c'));
   EXPECT_TRUE(ReadAll(child, 3 * kGrain) == expect);
}

} // namespace
