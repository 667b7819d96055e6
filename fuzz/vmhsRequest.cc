/*
 * Fuzzes the host services' command requests: an entry of a host command
 * array with its op and inputs, as a client writes it into the tree, served
 * by a running instance (its dispatcher, worker threads and status
 * writers) until the entry has its status.
 *
 * The input is text: the first line picks the command, each further line
 * "name=value" is one input (at most 12).  Every path input is put below a
 * scratch folder (".." taken out), which is refilled for each input with a
 * small VM and a disk, so that nothing outside it is ever read or written.
 * Commands that make VMs from a configuration's text, start processes or
 * add host disks are not among those picked.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fuzzScratch.h"
#include "hostdeviceinfo/hostDeviceInfo.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "system/hostPath.h"
#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnHandle.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"

namespace {

struct Command {
   const char *array;
   const char *op;
};

const Command kCommands[] = {
   {"util/file/cmd/", "getWritablePath"}, {"util/file/cmd/", "ls"},
   {"util/file/cmd/", "mv"},              {"util/file/cmd/", "stat"},
   {"util/file/cmd/", "mkdir"},           {"util/file/cmd/", "parse"},
   {"util/disk/cmd/", "getDiskInfo"},     {"util/disk/cmd/", "getDiskSpaceForClone"},
   {"util/disk/cmd/", "createDisk"},      {"util/disk/cmd/", "cloneDisk"},
   {"util/disk/cmd/", "renameDisk"},      {"util/disk/cmd/", "getDiskPartitions"},
   {"util/disk/cmd/", "unlinkDisk"},      {"util/disk/cmd/", "reparentDisk"},
   {"util/disk/cmd/", "defragmentDisk"},  {"util/disk/cmd/", "shrinkDisk"},
   {"util/disk/cmd/", "growDisk"},        {"util/disk/cmd/", "convertHwVersion"},
   {"util/vm/cmd/", "getVMFiles"},        {"util/vm/cmd/", "readVMCfg"},
   {"util/vm/cmd/", "deleteVM"},          {"util/floppy/cmd/", "createFloppy"},
   {"util/cdrom/cmd/", "getRawSupport"},  {"util/cdrom/cmd/", "getHostPath"},
};

/* The inputs that name a file, a folder or a device. */
const std::set<std::string> kPathInputs = {
   "file", "newFile", "cfgFile", "child", "parent", "path", "dir", "src", "dst",
   "cfgPath", "filename", "device", "hostdev", "resizeToolDir",
};

std::string gFiles;
VmdbCtx *gClient = nullptr;

void Write(const std::string &path, const std::string &text)
{
   std::ofstream(path, std::ios::binary) << text;
}

/* A VM with one flat disk of 16 sectors. */
void Refill()
{
   std::error_code ignored;
   std::filesystem::remove_all(gFiles, ignored);
   std::filesystem::create_directories(gFiles + "/vm", ignored);
   Write(gFiles + "/vm/vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                "virtualHW.version = \"19\"\nmemsize = \"64\"\n"
                                "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                                "scsi0:0.fileName = \"d.tqdk\"\n");
   Write(gFiles + "/vm/d.tqdk",
         "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
         "createType=\"monolithicFlat\"\n\n# Extent description\nRW 16 FLAT \"d-flat.tqdk\" 0\n\n"
         "#DDB\n\nddb.adapterType = \"lsilogic\"\nddb.geometry.cylinders = \"1\"\n"
         "ddb.geometry.heads = \"1\"\nddb.geometry.sectors = \"16\"\n");
   Write(gFiles + "/vm/d-flat.tqdk", std::string(16 * 512, '\0'));
}

std::string Confined(const std::string &value)
{
   std::string out;
   for (size_t i = 0; i < value.size(); i++) {
      if (value.compare(i, 2, "..") == 0) {
         i++;
         continue;
      }
      out += value[i];
   }
   while (!out.empty() && out[0] == '/') {
      out.erase(0, 1);
   }
   return gFiles + "/" + out;
}

bool Start()
{
   const std::string &scratch = FuzzScratchDir("vmhsRequest");
   std::string root = scratch + "/root", home = scratch + "/home";
   gFiles = scratch + "/files";
   for (const std::string &d : {root, root + "/etc", root + "/etc/norvane", root + "/var",
                                root + "/var/run", root + "/var/run/norvane", home,
                                home + "/.norvane"}) {
      mkdir(d.c_str(), 0755);
   }
   Write(root + "/etc/norvane/config", "libdir = \"" + scratch + "/lib\"\n");
   Write(home + "/.norvane/config", "hostId = \"host-fuzz\"\n");
   setenv("HOME", home.c_str(), 1);
   setenv(HOSTDEVICEINFO_NO_ALSA_ENV, "1", 1);
   HostPath_SetRoot(root.c_str());
   Preference_Init();
   CastwellInitHandleTypes();
   if (!Poll_IsInitialized()) {
      Poll_InitDefault();
   }
   if (CastwellAsyncOp_StartWorkerThread(0, 1) != 0) {
      return false;
   }
   VmdbPollOps *ops = CastwellPollOps_Create();
   VmdbDb *db = nullptr;
   VMHSInstance *instance = nullptr;
   return VmdbDb_Alloc(&db) == 0 && Vmdb_AllocCtx(db, &gClient) == 0 &&
          VMHS_Init(db, ops, nullptr, 0, &instance, nullptr) == 0;
}

std::string Status(const std::string &entry)
{
   char buffer[64] = "";
   return Vmdb_Get(gClient, (entry + "status").c_str(), buffer, sizeof buffer) < 0 ? ""
                                                                                  : buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool started = Start();
   if (!started) {
      abort();
   }
   std::string text(reinterpret_cast<const char *>(data), size);
   if (text.find('\0') != std::string::npos || size > 4096) {
      return 0;
   }
   std::vector<std::string> lines;
   size_t at = 0;
   while (at <= text.size() && lines.size() < 13) {
      size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) {
         break;
      }
      at = end + 1;
   }
   const Command *c = nullptr;
   for (const Command &k : kCommands) {
      if (lines[0] == k.op) {
         c = &k;
      }
   }
   if (c == nullptr) {
      return 0;
   }
   Refill();
   std::string array = std::string(VMHS_ROOT_PATH) + c->array;
   char rel[VMDB_PATH_SIZE];
   if (Vmdb_SetCurrentPath(gClient, array.c_str()) < 0 || Vmdb_BeginTransaction(gClient) < 0) {
      abort();
   }
   if (Vmdb_NewArrayIndex(gClient, "##", rel) < 0) {
      abort();
   }
   std::string entry = array + rel;
   if (entry.back() != '/') {
      entry += "/";
   }
   Vmdb_Set(gClient, (entry + "op").c_str(), c->op);
   for (size_t i = 1; i < lines.size(); i++) {
      size_t eq = lines[i].find('=');
      if (eq == 0 || eq == std::string::npos) {
         continue;
      }
      std::string name = lines[i].substr(0, eq), value = lines[i].substr(eq + 1);
      if (kPathInputs.count(name) != 0) {
         value = Confined(value);
      }
      /* A name the tree does not take is refused there, as for a client. */
      Vmdb_Set(gClient, (entry + "op/" + c->op + "/in/" + name).c_str(), value.c_str());
   }
   Vmdb_EndTransaction(gClient, true);
   Vmdb_SetCurrentPath(gClient, "/");
   /* Every command ends with a status; one that never does is a hang. */
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   for (;;) {
      std::string s = Status(entry);
      if (s == "done" || s == "error") {
         break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
         abort();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
   }
   Vmdb_Unset(gClient, entry.c_str());
   return 0;
}
