/*
 * Fuzzes the host-device finders over what the host shows them: the input
 * is a list of records, each a kind, a name and a text: an IDE entry with
 * its "/proc/ide/<name>/media" text, a device node under "/dev" or
 * "/dev/disk/by-id" (its type, numbers and ioctl answer taken from the
 * text), a parallel-port entry, or an ALSA hint's NAME and DESC.  The files
 * go under a scratch host root; the nodes and ALSA are served by the
 * probes' system-operation seam.  Every finder runs, with and without the
 * duplicate check.  No crash, overrun, leak or hang.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzzScratch.h"
#include "hostdeviceinfo/hostDeviceInfo.h"
#include "imageFuzz.h"
#include "system/hostPath.h"

namespace {

// A device node as the fake system calls show it. The defaults describe a block device 0:0 whose
// ioctls succeed with answer 0.
struct Node {
   bool character = false;
   unsigned major = 0, minor = 0;
   bool ioctlOk = true;
   int32_t answer = 0;
};

std::string gRoot;
// Look-ups compare the whole string and the keys start with gRoot, so a path without that prefix
// is answered with ENOENT.
std::map<std::string, Node> gNodes;   // host path -> node
std::map<int, std::string> gOpen;
// Made-up descriptor numbers with no kernel file behind them. The counter is not reset between
// inputs, so a number from an earlier input is not handed out again.
int gNextFd = 1000;
struct Hint {
   std::string name, desc;
};
// NameHint hands out pointers to these elements, so the vector must not change while a finder
// holds a hint list.
std::vector<Hint> gHints;
int gAlsaHandle;

const Node *Find(const std::string &path)
{
   auto it = gNodes.find(path);
   return it == gNodes.end() ? nullptr : &it->second;
}

void Fill(const Node &n, struct stat *st)
{
   memset(st, 0, sizeof *st);
   st->st_mode = n.character ? S_IFCHR : S_IFBLK;
   st->st_rdev = makedev(n.major, n.minor);
}

int Open(const char *path, int)
{
   if (Find(path) == nullptr) {
      errno = ENOENT;
      return -1;
   }
   gOpen[gNextFd] = path;
   return gNextFd++;
}

int Fstat(int fd, struct stat *st)
{
   auto it = gOpen.find(fd);
   if (it == gOpen.end()) {
      errno = EBADF;
      return -1;
   }
   // Find cannot return null here: Open records only paths that are in gNodes, and both maps stay
   // unchanged by records while the finders run.
   Fill(*Find(it->second), st);
   return 0;
}

int Stat(const char *path, struct stat *st)
{
   const Node *n = Find(path);
   if (n == nullptr) {
      errno = ENOENT;
      return -1;
   }
   Fill(*n, st);
   return 0;
}

int Ioctl(int fd, unsigned long request, void *arg)
{
   auto it = gOpen.find(fd);
   if (it == gOpen.end()) {
      errno = EBADF;
      return -1;
   }
   const Node &n = *Find(it->second);
   if (!n.ioctlOk) {
      errno = EIO;
      return -1;
   }
   // Each known request stores the answer at its own place and width in the argument. Any other
   // request succeeds and leaves the argument untouched.
   switch (request) {
   case 0x80800211:
      // Only the low byte is kept: an answer of 261 is stored as 5.
      static_cast<unsigned char *>(arg)[0] = (unsigned char)n.answer;
      break;
   case 0x541E:
      static_cast<int32_t *>(arg)[0] = n.answer;
      break;
   case 0x2276:
      // Writes bytes 8 to 11 of the argument, so the caller's buffer must hold at least 12 bytes.
      static_cast<int32_t *>(arg)[2] = n.answer;
      break;
   // Going through uint32_t prevents sign extension: with a 64-bit long, an answer of -1 becomes
   // 4294967295.
   case 0x1260:
      *static_cast<unsigned long *>(arg) = (unsigned long)(uint32_t)n.answer;
      break;
   default:
      break;
   }
   return 0;
}

int Close(int fd) { return gOpen.erase(fd) == 1 ? 0 : -1; }

int NameHint(int, const char *iface, void ***hints)
{
   if (strcmp(iface, "pcm") != 0) {
      return -1;
   }
   void **array = new void *[gHints.size() + 1];
   for (size_t i = 0; i < gHints.size(); i++) {
      array[i] = &gHints[i];
   }
   // The null entry ends the list. The array is owned by the caller until FreeHint, which deletes
   // the array but not the hints in it.
   array[gHints.size()] = nullptr;
   *hints = array;
   return 0;
}

char *GetHint(const void *hint, const char *id)
{
   const Hint *h = static_cast<const Hint *>(hint);
   const std::string &value = strcmp(id, "NAME") == 0 ? h->name : h->desc;
   // An empty value is reported as absent. Otherwise the caller gets its own malloc'd copy, to be
   // released with free.
   return value.empty() ? nullptr : strdup(value.c_str());
}

int FreeHint(void **hints)
{
   delete[] hints;
   return 0;
}

// With no hint records the library appears not to load. Otherwise the address of gAlsaHandle
// serves merely as a non-null handle.
void *Dlopen(const char *, int) { return gHints.empty() ? nullptr : &gAlsaHandle; }

void *Dlsym(void *, const char *symbol)
{
   if (strcmp(symbol, "snd_device_name_hint") == 0) {
      return reinterpret_cast<void *>(NameHint);
   }
   if (strcmp(symbol, "snd_device_name_get_hint") == 0) {
      return reinterpret_cast<void *>(GetHint);
   }
   if (strcmp(symbol, "snd_device_name_free_hint") == 0) {
      return reinterpret_cast<void *>(FreeHint);
   }
   return nullptr;
}

int Dlclose(void *) { return 0; }

// The initialisers are positional, so their order must match the members of HostDeviceInfoSysOps.
const HostDeviceInfoSysOps kOps = {Open, Fstat, Stat, Ioctl, Close, Dlopen, Dlsym, Dlclose};

// Reading past the end never fails: Byte gives 0 and Text gives what is left. A length byte of 200
// with 5 bytes remaining yields 5 characters.
struct Reader {
   const uint8_t *data;
   size_t size, at = 0;
   uint8_t Byte() { return at < size ? data[at++] : 0; }
   std::string Text()
   {
      size_t n = Byte();
      std::string out;
      for (; n > 0 && at < size; n--) {
         out.push_back((char)data[at++]);
      }
      return out;
   }
};

/* A name usable as one path component. */
std::string Component(std::string name)
{
   for (char &c : name) {
      if (c == '/' || c == '\0') {
         c = '_';
      }
   }
   if (name.empty() || name == "." || name == "..") {
      // An empty name becomes "x" and ".." becomes "x..", so a record cannot name its parent
      // directory and leave the scratch root.
      name = "x" + name;
   }
   return name.substr(0, 64);
}

void Write(const std::string &path, const std::string &text)
{
   std::filesystem::create_directories(std::filesystem::path(path).parent_path());
   FuzzWriteFile(path, text.data(), text.size());
}

Node NodeFrom(const std::string &text)
{
   Node n;
   // Bytes missing from a short text read as 0. The bytes 1, 11, 0, 5, 1 give a character device
   // 11:0 with working ioctls and answer 5 + 256 = 261.
   auto at = [&](size_t i) { return i < text.size() ? (uint8_t)text[i] : 0; };
   n.character = at(0) & 1;
   n.ioctlOk = (at(0) & 2) == 0;
   n.major = at(1);
   n.minor = at(2);
   n.answer = (int32_t)(at(3) | at(4) << 8 | at(5) << 16 | (uint32_t)at(6) << 24);
   return n;
}

void Run(bool (*finder)(bool, HostDevice **))
{
   for (bool dups : {false, true}) {
      HostDevice *list = nullptr;
      if (finder(dups, &list)) {
         for (HostDevice *d = list; d != nullptr; d = HostDevice_GetNext(d)) {
            HostDevice_GetName(d);
            HostDevice_GetPath(d);
            HostDevice_GetLongName(d);
         }
      }
      // The list is freed whatever the finder returned; it is still null if the finder stored
      // nothing.
      HostDevice_FreeList(list);
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (gRoot.empty()) {
      gRoot = FuzzScratchDir("norvane-fuzz-hostDeviceProbe") + "/root";
      unsetenv(HOSTDEVICEINFO_NO_ALSA_ENV);
   }
   std::error_code ignored;
   // Entries left by the previous input would otherwise be found again, making a result depend on
   // more than its own input.
   std::filesystem::remove_all(gRoot, ignored);
   for (const char *dir : {"/proc/ide", "/proc/sys/dev/parport", "/dev/disk/by-id"}) {
      std::filesystem::create_directories(gRoot + dir);
   }
   HostPath_SetRoot(gRoot.c_str());
   gNodes.clear();
   gOpen.clear();
   gHints.clear();
   Reader in{data, size};
   // At most 31 records, fewer if the input runs out: a count byte of 33 gives 1.
   for (int records = in.Byte() % 32; records > 0 && in.at < size; records--) {
      uint8_t kind = in.Byte() % 6;
      std::string name = Component(in.Text());
      std::string text = in.Text();
      switch (kind) {
      case 0:
         Write(gRoot + "/proc/ide/" + name + "/media", text);
         break;
      case 1:
         // The empty file makes the name visible in the directory, while type, numbers and ioctl
         // answer come from gNodes. A repeated name replaces the earlier node.
         Write(gRoot + "/dev/" + name, "");
         gNodes[gRoot + "/dev/" + name] = NodeFrom(text);
         break;
      case 2:
         Write(gRoot + "/dev/disk/by-id/" + name, "");
         gNodes[gRoot + "/dev/disk/by-id/" + name] = NodeFrom(text);
         break;
      case 3:
         std::filesystem::create_directories(gRoot + "/proc/sys/dev/parport/" + name);
         break;
      case 4:
         gHints.push_back({name, text});
         break;
      // Kind 5 uses a fixed path; the name was still read, which keeps the record layout the same
      // for every kind.
      default:
         Write(gRoot + "/dev/cdrom", "");
         gNodes[gRoot + "/dev/cdrom"] = NodeFrom(text);
         break;
      }
   }
   HostDeviceInfo_SetSysOps(&kOps);
   Run(HostDeviceInfo_FindHostCDROMs);
   Run(HostDeviceInfo_FindHostDisks);
   Run(HostDeviceInfo_FindHostFloppies);
   Run(HostDeviceInfo_FindHostGenericSCSIDevices);
   Run(HostDeviceInfo_FindHostSerialPorts);
   Run(HostDeviceInfo_FindHostParallelPorts);
   Run(HostDeviceInfo_FindHostSoundDevices);
   HostDeviceInfo_SetSysOps(nullptr);
   HostPath_SetRoot(nullptr);
   return 0;
}
