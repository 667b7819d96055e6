/*
 * norvane-tqdkserver: the disk server the NTFS resize tool reaches a
 * partition of a virtual disk through.  Command line:
 *    norvane-tqdkserver /dev/null/tqdk/<disk>[:<n>]
 * names partition n (1 without the suffix) of the disk's table: an MBR's
 * primary entry n, a GPT's entry n.  The disk is opened through the disk
 * library and stays open until the server ends.
 *
 * It answers on standard output, one request a line on standard input,
 * offsets and lengths in bytes from the partition's start, in whole sectors:
 *    start                      "ready <partition bytes>\n" or "error <text>\n"
 *    "read <offset> <length>"   "ok\n" and the bytes, or "error <text>\n"
 *    "write <offset> <length>"  the bytes follow; "ok\n" or "error <text>\n"
 *    "quit", or end of input    ends with 0
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "partition/partition.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint64_t kMaxRequest = 16u << 20;

bool ReadSectors(void *disk, uint64_t first, uint64_t count, void *buffer)
{
   return DISKLIB_SUCCEEDED(
      DiskLib_Read(static_cast<DiskHandle>(disk), first, count, buffer, nullptr, nullptr));
}

/* "<disk>[:<n>]" after the prefix; a trailing ":<digits>" is the number. */
bool ParseDevice(const std::string &device, std::string *disk, uint32_t *number)
{
   static const std::string prefix = "/dev/null/tqdk/";
   if (device.compare(0, prefix.size(), prefix) != 0 || device.size() == prefix.size()) {
      return false;
   }
   *disk = device.substr(prefix.size());
   *number = 1;
   size_t colon = disk->rfind(':');
   if (colon != std::string::npos && colon + 1 < disk->size() &&
       disk->find_first_not_of("0123456789", colon + 1) == std::string::npos) {
      *number = (uint32_t)strtoul(disk->c_str() + colon + 1, nullptr, 10);
      disk->resize(colon);
   }
   return !disk->empty() && *number > 0;
}

int Refuse(const char *text)
{
   printf("error %s\n", text);
   fflush(stdout);
   return 1;
}

struct Disk {
   DiskHandle h = nullptr;
   ~Disk()
   {
      if (h != nullptr) {
         DiskLib_Close(h);
      }
   }
};

}  // namespace

int main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: norvane-tqdkserver /dev/null/tqdk/<disk>[:<n>]\n");
      return 2;
   }
   std::string path;
   uint32_t number = 0;
   if (!ParseDevice(argv[1], &path, &number)) {
      return Refuse("not a disk partition name");
   }
   if (!DiskLib_Init()) {
      return Refuse("the disk library did not start");
   }
   int rc = 0;
   {
      Disk disk;
      DiskLibInfo *info = nullptr;
      DiskLibError err = DiskLib_OpenWithInfo(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &disk.h,
                                              &info);
      if (DISKLIB_FAILED(err)) {
         std::string text = std::string("cannot open the disk: ") + DiskLib_Err2String(err);
         DiskLib_Exit();
         return Refuse(text.c_str());
      }
      uint64_t capacity = info->capacity;
      DiskLib_FreeInfo(info);
      uint64_t start = 0;
      uint64_t sectors = 0;
      PartitionList *list = Partition_GetList(ReadSectors, disk.h, capacity, kSector);
      for (const Partition *p = list != nullptr ? list->partitions : nullptr; p != nullptr;
           p = p->next) {
         if (p->container == 0 && p->number == number) {
            start = p->startSector;
            sectors = p->numSectors;
            break;
         }
      }
      Partition_FreeList(list);
      if (sectors == 0 || start + sectors > capacity) {
         DiskLib_Exit();
         return Refuse("no such partition");
      }
      printf("ready %llu\n", (unsigned long long)(sectors * kSector));
      fflush(stdout);
      std::vector<uint8_t> buffer;
      char line[256];
      while (fgets(line, sizeof line, stdin) != nullptr) {
         char verb[16];
         unsigned long long offset = 0;
         unsigned long long length = 0;
         if (strcmp(line, "quit\n") == 0) {
            break;
         }
         if (sscanf(line, "%15s %llu %llu", verb, &offset, &length) != 3 ||
             (strcmp(verb, "read") != 0 && strcmp(verb, "write") != 0)) {
            rc = Refuse("unknown request");
            break;
         }
         bool write = strcmp(verb, "write") == 0;
         if (length > kMaxRequest) {
            /* Bytes that follow a write this large would not be read. */
            rc = Refuse("request too large");
            break;
         }
         bool fits = offset % kSector == 0 && length % kSector == 0 &&
                     offset + length <= sectors * kSector;
         buffer.resize(length);
         if (write && fread(buffer.data(), 1, length, stdin) != length) {
            rc = 1;
            break;
         }
         if (!fits) {
            Refuse("outside the partition");
            continue;
         }
         uint64_t first = start + offset / kSector;
         uint64_t count = length / kSector;
         DiskLibError e =
            write ? DiskLib_Write(disk.h, first, count, buffer.data(), nullptr, nullptr)
                  : DiskLib_Read(disk.h, first, count, buffer.data(), nullptr, nullptr);
         if (DISKLIB_FAILED(e)) {
            Refuse(DiskLib_Err2String(e));
            continue;
         }
         fputs("ok\n", stdout);
         if (!write) {
            fwrite(buffer.data(), 1, length, stdout);
         }
         fflush(stdout);
      }
   }
   DiskLib_Exit();
   return rc;
}
