// Disk images made by the partitioning tools at test time, read and written
// sector by sector through the callbacks the library takes, and the tools'
// own view of them (sfdisk --json flattened by python3).
#ifndef PARTITION_TESTS_PARTITIONTESTUTIL_H
#define PARTITION_TESTS_PARTITIONTESTUTIL_H

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/tests/logCapture.h"
#include "partition/partition.h"
#include "testsupport/testFiles.h"

namespace parttest {

inline std::string Sh(const std::string &command)
{
   int status = 0;
   std::string out = filetest::RunShell(command, &status);
   EXPECT_EQ(status, 0) << command;
   return out;
}

inline std::string Q(const std::string &s)
{
   return "'" + s + "'";
}

/* A disk image file; reads and writes past its end fail, and sectors that
 * fail on purpose can be named. */
struct Image {
   int fd = -1;
   uint64_t sectors = 0;
   std::set<uint64_t> unreadable;
   std::vector<uint64_t> written;   // first sector of every write

   explicit Image(const std::string &path)
   {
      fd = open(path.c_str(), O_RDWR);
      EXPECT_GE(fd, 0) << path;
      off_t end = lseek(fd, 0, SEEK_END);
      sectors = end > 0 ? (uint64_t)end / 512 : 0;
   }
   ~Image()
   {
      if (fd >= 0) {
         close(fd);
      }
   }
   Image(const Image &) = delete;
   Image &operator=(const Image &) = delete;

   static bool Read(void *c, uint64_t first, uint64_t count, void *buffer)
   {
      Image *im = static_cast<Image *>(c);
      if (first > im->sectors || count > im->sectors - first) {
         return false;
      }
      for (uint64_t s = first; s < first + count; s++) {
         if (im->unreadable.count(s) != 0) {
            return false;
         }
      }
      return pread(im->fd, buffer, count * 512, (off_t)(first * 512)) == (ssize_t)(count * 512);
   }
   static bool Write(void *c, uint64_t first, uint64_t count, const void *buffer)
   {
      Image *im = static_cast<Image *>(c);
      if (first > im->sectors || count > im->sectors - first) {
         return false;
      }
      im->written.push_back(first);
      return pwrite(im->fd, buffer, count * 512, (off_t)(first * 512)) ==
             (ssize_t)(count * 512);
   }
   std::vector<uint8_t> Sector(uint64_t lba) const
   {
      std::vector<uint8_t> b(512);
      EXPECT_EQ(pread(fd, b.data(), 512, (off_t)(lba * 512)), 512);
      return b;
   }
   void Put(uint64_t byteOffset, const void *bytes, size_t n)
   {
      EXPECT_EQ(pwrite(fd, bytes, n, (off_t)byteOffset), (ssize_t)n);
   }
};

/* One line per partition as sfdisk sees it: "start size type[ name]". */
inline std::vector<std::string> SfdiskView(const std::string &image)
{
   std::string out = Sh("sfdisk --json " + Q(image) +
                        " | python3 -c 'import json,sys\n"
                        "for p in json.load(sys.stdin)[\"partitiontable\"][\"partitions\"]:\n"
                        "  print(\" \".join([str(p[\"start\"]), str(p[\"size\"]),"
                        " p[\"type\"].lower(), p.get(\"name\", \"\")]).strip())'");
   std::vector<std::string> lines;
   size_t at = 0;
   while (at < out.size()) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at);
      while (!line.empty() && line.back() == ' ') {
         line.pop_back();
      }
      lines.push_back(line);
      at = end == std::string::npos ? out.size() : end + 1;
   }
   return lines;
}

/* The stored GUID as text, lower case. */
inline std::string GuidText(const uint8_t *g)
{
   char s[40];
   snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
            g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12],
            g[13], g[14], g[15]);
   return s;
}

inline std::string GptName(const Partition *p)
{
   std::string name;
   for (uint32_t i = 0; i + 1 < PARTITION_GPT_NAME_SIZE; i += 2) {
      uint8_t c = p->raw[PARTITION_GPT_RAW_NAME + i];
      if (c == 0) {
         break;
      }
      name += (char)c;
   }
   return name;
}

/* Our view in the same form, containers left out. */
inline std::vector<std::string> ListView(const PartitionList *list)
{
   std::vector<std::string> lines;
   for (const Partition *p = list->partitions; p != nullptr; p = p->next) {
      if (p->container && p->scheme != PARTITION_SCHEME_BIOS) {
         continue;
      }
      std::string line = std::to_string(p->startSector) + " " + std::to_string(p->numSectors) +
                         " ";
      if (p->scheme == PARTITION_SCHEME_GPT) {
         line += GuidText(p->raw);
         std::string name = GptName(p);
         if (!name.empty()) {
            line += " " + name;
         }
      } else {
         char t[8];
         snprintf(t, sizeof t, "%x", p->typeId);
         line += t;
      }
      lines.push_back(line);
   }
   return lines;
}

inline bool Logged(const logtest::Capture &cap, const std::string &text)
{
   for (const std::string &t : cap.Texts()) {
      if (t.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

inline uint64_t Le64At(const std::vector<uint8_t> &b, size_t at)
{
   uint64_t v = 0;
   memcpy(&v, b.data() + at, 8);
   return v;
}

inline uint32_t Le32At(const std::vector<uint8_t> &b, size_t at)
{
   uint32_t v = 0;
   memcpy(&v, b.data() + at, 4);
   return v;
}

}  // namespace parttest

#endif
