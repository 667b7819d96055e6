/*
 * tolvik's disk, controller and snapshot commands against a running VM that
 * is not ours: the independent fake VM records the one frame each command
 * sends (or that none is sent) and answers by rules, so requests are checked
 * byte for byte and the output as the user sees it.
 */
#include <gtest/gtest.h>

#include "fakeVmCase.h"

namespace {

using Case = tolvikTest::FakeVmCase;

const char kInvalidOnline[] = "VM is in an invalid state (online) for this command.";

/* A Disk field message: one CD-ROM (connected), one disk (independent
 * persistent, being encrypted at 40 %), host buffer enabled, one
 * shrinkable disk with 4096 reclaimable. */
#define DISK_FIELDS                                                                        \
   "08011080201a0773637369303a3022096469736b2e7471646b2a1d0a06696465313a30100018002000" \
   "2801300038084205612e69736f48013a430a0773637369303a301000180022096469736b2e7471646b" \
   "2800300038004001480058ffffffffffffffffff0160ffffffffffffffffff01680070048201040801" \
   "1028400148005000580060006800"
/* A SnapshotTree field message: "base" (1) and its child "later" (2), the
 * current one. */
#define SNAPSHOT_TREE                                                                      \
   "0a160801100018002000280030003a0462617365500070000a170802100118002000280030003a056c" \
   "6174657250007000100218002000300038004800"

const Case kCases[] = {
   {"DiskExtend",
    {"Disk", "Extend", "scsi0:0", "4194304"},
    "RPC Disk Extend progress 50 200\nRPC Disk Extend progress 100 200\nRPC Disk Extend done\n",
    "op=RPC seq=0 device=Disk command=Extend opid=- data=0a0773637369303a301080808002", 0,
    "Progress: 25% (50 out of 200)\nProgress: 50% (100 out of 200)\n", ""},
   {"SataFindFirstFree",
    {"Sata", "FindFirstFree", "sata0", "-f", "json"},
    /* The answer is an error whose message carries 1 and the address. */
    "RPC SATA FindFirstFree statusbytes 08021a490a186d73672e7a657374726f2e66696e6446697273744672"
    "6565121a53656172636820726573756c7473206172653a2025642025732e1a04080110021a0b08063a0773"
    "617461303a32\n",
    "op=RPC seq=0 device=SATA command=FindFirstFree opid=- data=0a057361746130", 0,
    "{\n    \"FindFirstFree\" : \"sata0:2\"\n}\n", ""},
   /* A search answer whose arguments are not a number and a text is the
    * VM's failure, never read as an address. */
   {"SataFindFirstFreeNumberForAddress",
    {"Sata", "FindFirstFree", "sata0"},
    "RPC SATA FindFirstFree statusbytes 08021a440a186d73672e7a657374726f2e66696e64466972737446"
    "726565121a53656172636820726573756c7473206172653a2025642025642e1a04080110021a06080110f2"
    "c001\n",
    "op=RPC seq=0 device=SATA command=FindFirstFree opid=- data=0a057361746130", 255, "",
    "tolvik: Search results are: 1 12345.\n"},
   {"SataFindFirstFreeTextForFound",
    {"Sata", "FindFirstFree", "sata0"},
    "RPC SATA FindFirstFree statusbytes 08021a4a0a186d73672e7a657374726f2e66696e64466972737446"
    "726565121a53656172636820726573756c7473206172653a2025732025732e1a0508063a01781a0b08063a"
    "0773617461303a31\n",
    "op=RPC seq=0 device=SATA command=FindFirstFree opid=- data=0a057361746130", 255, "",
    "tolvik: Search results are: x sata0:1.\n"},
   {"NvmeFindFirstFreeOtherAnswer",
    {"Nvme", "FindFirstFree", "nvme0"},
    "RPC NVME FindFirstFree error msg.guestOperations.data The VM answered something else.\n",
    "op=RPC seq=0 device=NVME command=FindFirstFree opid=- data=0a056e766d6530", 255, "",
    "tolvik: The VM answered something else.\n"},
   {"SataIsPresent",
    {"Sata", "IsPresent", "sata1", "-f", "json"},
    "RPC SATA IsPresent error msg.zestro.doesNotExist Device 'sata1' does not exist.\n",
    "op=RPC seq=0 device=SATA command=IsPresent opid=- data=0a057361746131", 0,
    "{\n    \"IsPresent\" : 0,\n    \"device\" : \"sata1\"\n}\n", ""},
   /* Only "no such device" and "no such label" mean 0; any other refusal
    * of the VM is the command's failure. */
   {"SataIsPresentSearchAnswer",
    {"Sata", "IsPresent", "sata1"},
    "RPC SATA IsPresent error msg.zestro.findFirstFree Search results are: 0 invalid.\n",
    "op=RPC seq=0 device=SATA command=IsPresent opid=- data=0a057361746131", 255, "",
    "tolvik: Search results are: 0 invalid.\n"},
   {"NvmeIsChildPresent",
    {"Nvme", "IsChildPresent", "nvme0:1", "-f", "json"},
    "RPC NVME IsChildPresent done\n",
    "op=RPC seq=0 device=NVME command=IsChildPresent opid=- data=0a076e766d65303a31", 0,
    "{\n    \"IsChildPresent\" : 1,\n    \"device\" : \"nvme0:1\"\n}\n", ""},
   {"SnapshotTake",
    {"Snapshot", "Take", "-m", "snap1"},
    "RPC Snapshot Take progress 1 2\nRPC Snapshot Take progress 2 2\nRPC Snapshot Take done\n",
    "op=RPC seq=0 device=Snapshot command=Take opid=- data=0a05736e61703118002000280130013a00",
    0, "Progress: 50% (1 out of 2)\nProgress: 100% (2 out of 2)\n", ""},
   {"SnapshotDelete",
    {"Snapshot", "Delete", "-d", "3"},
    "RPC Snapshot Delete done\n",
    "op=RPC seq=0 device=Snapshot command=Delete opid=- data=08031001", 0, "", ""},
   {"DiskQuery",
    {"Disk", "query", "-f", "json"},
    "QUERY Disk - data " DISK_FIELDS "\n",
    "op=QUERY seq=0 device=Disk command=- opid=- data=-", 0, nullptr, ""},
   {"SnapshotQuery",
    {"Snapshot", "query", "-f", "json"},
    "QUERY SnapshotTree - data " SNAPSHOT_TREE "\n",
    "op=QUERY seq=0 device=SnapshotTree command=- opid=- data=-", 0, nullptr, ""},
   {"SnapshotRevert", {"Snapshot", "Revert", "1"}, "", nullptr, 255, "", kInvalidOnline},
   {"DiskPurge", {"Disk", "Purge", "scsi0:0"}, "", nullptr, 255, "", kInvalidOnline},
   {"SataPurge", {"Sata", "Purge", "sata0"}, "", nullptr, 255, "", kInvalidOnline},
};

class StorageFakeVmTest : public tolvikTest::FakeVmCaseTest {
protected:
   void SetUp() override
   {
      WriteVm(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
              "virtualHW.version = \"19\"\nmemsize = \"512\"\n"
              "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
              "scsi0:0.fileName = \"disk.tqdk\"\nsata0.present = \"TRUE\"\n",
              2000);
   }
};

TEST_P(StorageFakeVmTest, RequestBytesAndAnswerAsTheUserSeesThem)
{
   const Case &c = GetParam();
   tolvikTest::RunResult r = RunRow(c);
   if (std::string(c.name) == "DiskQuery") {
      for (const char *shown :
           {"\"hardDiskHostBuffer\" : \"enabled\"", "\"connectionStatus\" : \"connected\"",
            "\"mode\" : \"independent_persistent\"", "\"cryptoOp\" : \"encrypt\"",
            "\"cryptoOpProgressPct\" : 40", "\"numShrinkable\" : 1", "\"reclaimableSpace\" : [",
            "4096", "\"shrinkableDiskNames\" : [", "\"shrinkableDisks\" : [", "disk.tqdk"}) {
         EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
      }
   }
   if (std::string(c.name) == "SnapshotQuery") {
      for (const char *shown : {"\"currentUID\" : 2", "\"displayName\" : \"base\"",
                                "\"displayName\" : \"later\"", "\"parentUID\" : 1"}) {
         EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Answers, StorageFakeVmTest, ::testing::ValuesIn(kCases),
                         StorageFakeVmTest::RowName);

} // namespace
