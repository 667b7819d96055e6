// A fake host for the host-device finders, shared by the tests of the
// libraries that use them: a table of device nodes (type, major, minor and
// what their ioctl answers) stands for the kernel behind the probes' system
// operations, and files under a temporary host root for /proc and /dev.
#ifndef HOSTDEVICEINFO_TESTS_FAKEHOSTDEVICES_H
#define HOSTDEVICEINFO_TESTS_FAKEHOSTDEVICES_H

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hostdeviceinfo/hostDeviceInfo.h"
#include "testsupport/testFiles.h"

namespace hditest {

struct FakeNode {
   bool character;
   unsigned int major;
   unsigned int minor;
   bool ioctlOk = true;
   int32_t answer = 1;   // first byte, port type, SCSI id or sector count
};

// The kernel as the probes see it: host path -> node.
inline std::map<std::string, FakeNode> gNodes;
inline std::map<int, std::string> gOpen;
inline int gNextFd = 1000;

inline const FakeNode *Find(const std::string &path)
{
   auto it = gNodes.find(path);
   return it == gNodes.end() ? nullptr : &it->second;
}

inline void Fill(const FakeNode &n, struct stat *st)
{
   memset(st, 0, sizeof *st);
   st->st_mode = n.character ? S_IFCHR : S_IFBLK;
   st->st_rdev = makedev(n.major, n.minor);
}

inline int FakeOpen(const char *path, int)
{
   if (Find(path) == nullptr) {
      errno = ENOENT;
      return -1;
   }
   gOpen[gNextFd] = path;
   return gNextFd++;
}

inline int FakeFstat(int fd, struct stat *st)
{
   Fill(*Find(gOpen.at(fd)), st);
   return 0;
}

inline int FakeStat(const char *path, struct stat *st)
{
   const FakeNode *n = Find(path);
   if (n == nullptr) {
      errno = ENOENT;
      return -1;
   }
   Fill(*n, st);
   return 0;
}

inline int FakeIoctl(int fd, unsigned long request, void *arg)
{
   const FakeNode &n = *Find(gOpen.at(fd));
   if (!n.ioctlOk) {
      errno = EIO;
      return -1;
   }
   switch (request) {
   case 0x80800211:   // floppy drive parameters: the CMOS type first
      static_cast<unsigned char *>(arg)[0] = (unsigned char)n.answer;
      break;
   case 0x541E:       // serial record: the port type first
      static_cast<int32_t *>(arg)[0] = n.answer;
      break;
   case 0x2276:       // SCSI id record: the id third
      static_cast<int32_t *>(arg)[2] = n.answer;
      break;
   case 0x1260:       // size in sectors
      *static_cast<unsigned long *>(arg) = (unsigned long)n.answer;
      break;
   default:
      break;
   }
   return 0;
}

inline int FakeClose(int fd)
{
   return gOpen.erase(fd) == 1 ? 0 : -1;
}

// ALSA's device hints: NAME and DESC ("" for none); no library when absent.
struct AlsaHint {
   std::string name;
   std::string desc;
};
inline bool gAlsaInstalled = false;
inline std::vector<AlsaHint> gAlsaHints;

inline int FakeNameHint(int, const char *iface, void ***hints)
{
   if (strcmp(iface, "pcm") != 0) {
      return -1;
   }
   void **array = new void *[gAlsaHints.size() + 1];
   for (size_t i = 0; i < gAlsaHints.size(); i++) {
      array[i] = &gAlsaHints[i];
   }
   array[gAlsaHints.size()] = nullptr;
   *hints = array;
   return 0;
}

inline char *FakeGetHint(const void *hint, const char *id)
{
   const AlsaHint *h = static_cast<const AlsaHint *>(hint);
   const std::string &value = strcmp(id, "NAME") == 0 ? h->name : h->desc;
   return value.empty() ? nullptr : strdup(value.c_str());
}

inline int FakeFreeHint(void **hints)
{
   delete[] hints;
   return 0;
}

inline void *FakeDlopen(const char *name, int)
{
   return gAlsaInstalled && strcmp(name, "libasound.so.2") == 0 ? &gAlsaHints : nullptr;
}

inline void *FakeDlsym(void *, const char *symbol)
{
   std::string s = symbol;
   return s == "snd_device_name_hint"        ? reinterpret_cast<void *>(FakeNameHint)
          : s == "snd_device_name_get_hint"  ? reinterpret_cast<void *>(FakeGetHint)
          : s == "snd_device_name_free_hint" ? reinterpret_cast<void *>(FakeFreeHint)
                                             : nullptr;
}

inline int FakeDlclose(void *)
{
   return 0;
}

inline const HostDeviceInfoSysOps kFakeOps = {FakeOpen,  FakeFstat,  FakeStat,   FakeIoctl,
                                              FakeClose, FakeDlopen, FakeDlsym, FakeDlclose};

/* Files and nodes below a host root; installs the fake kernel while it
 * lives. */
class FakeHost {
public:
   explicit FakeHost(const std::string &root) : root_(root)
   {
      gNodes.clear();
      HostDeviceInfo_SetSysOps(&kFakeOps);
   }
   ~FakeHost()
   {
      HostDeviceInfo_SetSysOps(nullptr);
      gNodes.clear();
      gAlsaInstalled = false;
      gAlsaHints.clear();
   }
   FakeHost(const FakeHost &) = delete;
   FakeHost &operator=(const FakeHost &) = delete;

   /* A file under the root (for listings and /proc texts). */
   void File(const std::string &path, const std::string &text = "")
   {
      std::string full = root_ + path;
      std::filesystem::create_directories(full.substr(0, full.rfind('/')));
      testsupport::WriteAll(full, text);
   }
   /* A device node: listed under the root and known to the fake kernel. */
   void Node(const std::string &path, FakeNode node)
   {
      File(path);
      gNodes[root_ + path] = node;
   }
   /* A node the kernel knows without a directory entry (a link's target). */
   void Link(const std::string &path, FakeNode node) { gNodes[root_ + path] = node; }
   void Forget() { gNodes.clear(); }
   bool AllClosed() const { return gOpen.empty(); }

private:
   std::string root_;
};

}  // namespace hditest

#endif
