/*
 * Names of partition types and schemes, and the printed partition list.
 * The name tables are the system's own; GPT rows are written as GUID text
 * and compared in their stored (mixed-endian) form.
 */
#include <stdio.h>
#include <string.h>

#include "partition/partition.h"

namespace {

struct MbrName {
   uint32_t type;
   const char *name;
};

struct GptName {
   const char *guid;
   const char *name;
};

const MbrName kMbrNames[] = {
   {0x1, "FAT12"},
   {0x2, "XENIX root"},
   {0x3, "XENIX usr"},
   {0x4, "FAT16 <32M"},
   {0x5, "Extended"},
   {0x6, "FAT16"},
   {0x7, "HPFS/NTFS"},
   {0x8, "AIX"},
   {0x9, "AIX bootable"},
   {0xa, "OS/2 Boot Manager"},
   {0xb, "Win95 FAT32"},
   {0xc, "Win95 FAT32 (LBA)"},
   {0xe, "Win95 FAT16 (LBA)"},
   {0xf, "Win95 Ext'd (LBA)"},
   {0x10, "OPUS"},
   {0x11, "Hidden FAT12"},
   {0x12, "Compaq diagnostics"},
   {0x14, "Hidden FAT16 <32M"},
   {0x16, "Hidden FAT16"},
   {0x17, "Hidden HPFS/NTFS"},
   {0x18, "AST Windows swapfile"},
   {0x24, "NEC DOS"},
   {0x2d, "Norvane Hidden"},
   {0x3c, "PartitionMagic recovery"},
   {0x40, "Venix 80286"},
   {0x41, "PPC PReP Boot"},
   {0x42, "SFS"},
   {0x4d, "QNX4.x"},
   {0x4e, "QNX4.x 2nd part"},
   {0x4f, "QNX4.x 3rd part"},
   {0x50, "OnTrack DM"},
   {0x51, "OnTrack DM6 Aux1"},
   {0x52, "CP/M"},
   {0x53, "OnTrack DM6 Aux3"},
   {0x54, "OnTrackDM6"},
   {0x55, "EZ-Drive"},
   {0x56, "Golden Bow"},
   {0x5c, "Priam Edisk"},
   {0x61, "SpeedStor"},
   {0x63, "GNU HURD or SysV"},
   {0x64, "Novell Netware 286"},
   {0x65, "Novell Netware 386"},
   {0x70, "DiskSecure Multi-Boot"},
   {0x75, "PC/IX"},
   {0x80, "Old Minix"},
   {0x81, "Minix / old Linux"},
   {0x82, "Linux swap"},
   {0x83, "Linux"},
   {0x84, "OS/2 hidden C: drive"},
   {0x85, "Linux extended"},
   {0x86, "NTFS volume set"},
   {0x87, "NTFS volume set"},
   {0x93, "Amoeba"},
   {0x94, "Amoeba BBT"},
   {0xa0, "IBM Thinkpad hibernation"},
   {0xa5, "BSD/386"},
   {0xa6, "OpenBSD"},
   {0xa7, "NeXTSTEP"},
   {0xaf, "HFS+"},
   {0xb7, "BSDI fs"},
   {0xb8, "BSDI swap"},
   {0xc1, "DRDOS/sec (FAT-12)"},
   {0xc4, "DRDOS/sec (FAT-16 < 32M)"},
   {0xc6, "DRDOS/sec (FAT-16)"},
   {0xc7, "Syrinx"},
   {0xdb, "CP/M / CTOS / ..."},
   {0xe1, "DOS access"},
   {0xe3, "DOS R/O"},
   {0xe4, "SpeedStor"},
   {0xeb, "BeOS fs"},
   {0xf1, "SpeedStor"},
   {0xf4, "SpeedStor"},
   {0xf2, "DOS secondary"},
   {0xf8, "DUNFS System"},
   {0xfb, "dunfs"},
   {0xfc, "zolkCore"},
   {0xfe, "LANstep"},
   {0xff, "BBT"},
   {0, nullptr},
};

const GptName kGptNames[] = {
   {"aa31e02a-400f-11db-9590-000c2911d1b8", "dunfs"},
   {"4eb2ea39-7855-4790-a79e-fae495e21f8d", "DUNFS System"},
   {"9d275380-40ad-11db-bf97-000c2911d1b8", "zolkCore"},
   {"9198effc-31c0-11db-8f78-000c2911d1b8", "Norvane Reserved"},
   {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "Basic Data"},
   {"0657fd6d-a4ab-43c4-84e5-0933c84b4f4f", "Linux Swap"},
   {"e6d6d379-f507-44c2-a23c-238f2a3df928", "Linux Lvm"},
   {"a19d880f-05fc-4d3b-a006-743f0f84911e", "Linux Raid"},
   {"8da63339-0007-60c0-c436-083ac8230908", "Linux Reserved"},
   {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "Efi System"},
   {"e3c9e316-0b5c-4db8-817d-f92df00215ae", "Microsoft Reserved"},
   {"af9b60a0-1431-4f62-bc68-3311714a69ad", "Windows LDM Data"},
   {"5808c8aa-7e8f-42e0-85d2-e1e90434cfb3", "Windows LDM Metadata"},
   {"024dee41-33e7-11d3-9d69-0008c781f39f", "Legacy Mbr"},
   {"e2a1e728-32e3-11d6-a682-7b03a0000000", "HP Service"},
   {"48465300-0000-11aa-aa11-00306543ecac", "Apple HFS"},
   {"00000000-0000-0000-0000-000000000000", "Empty"},
   {"0fc63daf-8483-4772-8e79-3d69d8477de4", "Linux FS"},
};

const MbrName kBsdNames[] = {
   {0x1, "Swap"},
   {0x2, "Version 6"},
   {0x3, "Version 7"},
   {0x4, "System V"},
   {0x5, "4.1BSD"},
   {0x6, "Version 8"},
   {0x7, "4.2BSD"},
   {0x8, "MSDOS"},
   {0x9, "4.4LFS"},
   {0xa, "Unknown"},
   {0xb, "HPFS"},
   {0xc, "ISO9660"},
   {0xd, "Boot"},
   {0xe, "Vinum"},
   {0x11, "Linux"},
   {0, nullptr},
};

int HexDigit(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   return c - 'a' + 10;
}

/* "aabbccdd-eeff-gghh-iijj-kkllmmnnoopp" as stored: the first three fields
 * little-endian, the rest as written. */
void GuidBytes(const char *text, uint8_t out[16])
{
   uint8_t plain[16];
   int n = 0;
   for (const char *c = text; *c != '\0' && n < 32; c++) {
      if (*c == '-') {
         continue;
      }
      if (n % 2 == 0) {
         plain[n / 2] = (uint8_t)(HexDigit(*c) << 4);
      } else {
         plain[n / 2] |= (uint8_t)HexDigit(*c);
      }
      n++;
   }
   static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
   for (int i = 0; i < 16; i++) {
      out[i] = plain[order[i]];
   }
}

const char *ByteName(const MbrName *table, uint32_t type)
{
   if (type == 0) {
      return "Empty";
   }
   for (const MbrName *row = table; row->name != nullptr; row++) {
      if (row->type == type) {
         return row->name;
      }
   }
   return "Unknown";
}

}  // namespace

extern "C" {

const char *Partition_GetSchemeName(uint32_t scheme)
{
   switch (scheme) {
   case PARTITION_SCHEME_BIOS:
      return "BIOS";
   case PARTITION_SCHEME_BSD:
      return "BSD";
   case PARTITION_SCHEME_GPT:
      return "GPT";
   default:
      return "Unknown";
   }
}

const char *Partition_GetTypeName(const Partition *partition)
{
   if (partition == nullptr) {
      return "Bug!";
   }
   switch (partition->scheme) {
   case PARTITION_SCHEME_BIOS:
      return ByteName(kMbrNames, partition->typeId);
   case PARTITION_SCHEME_BSD:
      return ByteName(kBsdNames, partition->typeId);
   case PARTITION_SCHEME_GPT:
      for (const GptName &row : kGptNames) {
         uint8_t guid[16];
         GuidBytes(row.guid, guid);
         if (memcmp(guid, partition->raw + PARTITION_GPT_RAW_TYPE, 16) == 0) {
            return row.name;
         }
      }
      return "Unknown";
   default:
      return "Bug!";
   }
}

void Partition_PrintList(FILE *stream, bool skipContainers, const Partition *first)
{
   fputs("Nr      Start       Size Type Id Sytem                   \n", stream);
   fputs("-- ---------- ---------- ---- -- ------------------------\n", stream);
   for (const Partition *p = first; p != nullptr; p = p->next) {
      if (skipContainers && p->container) {
         continue;
      }
      fprintf(stream, "%2d %10ld %10ld %4s %2X %s\n", (int)p->number, (long)p->startSector,
              (long)p->numSectors, Partition_GetSchemeName(p->scheme), p->typeId,
              Partition_GetTypeName(p));
   }
}

}  // extern "C"
