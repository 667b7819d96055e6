/*
 * Resolving a VM's host-device backings before its process is launched or
 * attached to: every present CD-ROM, floppy, serial, parallel and sound
 * device gets a concrete host path in "tqx/autodetect/#_<key>/hostdev"
 * (vmhsAutodetect.cc writes it).  A device that names its host device
 * keeps it; one that asks for autodetection takes its "defaultDevice.*"
 * preference, else a free device of its kind from the host's "dev" list;
 * devices backed otherwise (an image, a file) get what is left over after
 * all of those.  A host device is handed to at most one VM device per
 * resolution.
 */
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "preferences/preference.h"
#include "vmhostsvcs/vmhsInt.h"

using namespace vmhs;

namespace {

enum Kind { kFloppy, kCdrom, kSerial, kParallel, kSound, kKindCount, kNoKind = -1 };

/* The kind of a device class ("ideDev", "scsiDev" and "sataDev" need their
 * subclass to be "cdrom"). */
Kind KindOf(const std::string &cls, bool *needsCdromSubclass)
{
   *needsCdromSubclass = cls == "ideDev" || cls == "scsiDev" || cls == "sataDev";
   if (*needsCdromSubclass) {
      return kCdrom;
   }
   if (cls == "floppy") {
      return kFloppy;
   }
   if (cls == "serial") {
      return kSerial;
   }
   if (cls == "parallel") {
      return kParallel;
   }
   if (cls == "audio") {
      return kSound;
   }
   return kNoKind;
}

/* A host device that may still be handed out. */
struct Entry {
   std::string path;
   bool free = true;
};

struct Wanted {
   Kind kind;
   std::string key;
};

struct Resolution {
   std::vector<Entry> host[kKindCount];   /* head: the kind's last device in host order */
   int counter[kKindCount] = {0};
   std::vector<Wanted> autodetect;         /* in VM device order */
   std::vector<Wanted> other;
};

std::string Slash(const std::string &path)
{
   return path.empty() || path.back() == '/' ? path : path + "/";
}

/* Walks the elements of an array path ("<...>/#"), absolute paths in. */
template <typename Fn>
int ForEachElement(VmdbCtx *ctx, const std::string &array, Fn fn)
{
   std::string at = array;
   char element[VMDB_PATH_SIZE];
   while (Vmdb_GetNextSibling(ctx, at.c_str(), element) == 0) {
      at = element;
      int ret = fn(Slash(at));
      if (ret < 0) {
         return ret;
      }
   }
   return 0;
}

int FillInAllHostDevices(VmdbCtx *ctx, const std::string &root, Resolution *r)
{
   int ret = ForEachElement(ctx, root + "dev/#", [&](const std::string &element) {
      int ret = 0;
      std::string cls = Read(ctx, element + "class", &ret);
      if (ret >= 0) {
         Read(ctx, element + "name", &ret);
      }
      std::string path = ret >= 0 ? Read(ctx, element + "path", &ret) : "";
      if (ret < 0) {
         return ret;
      }
      bool cdromClass = false;
      Kind kind = KindOf(cls, &cdromClass);
      if (kind == kNoKind) {
         return 0;
      }
      if (cdromClass) {
         std::string subclass = Read(ctx, element + "class/" + cls + "/subclass", &ret);
         if (ret < 0) {
            return ret;
         }
         if (subclass != "cdrom") {
            return 0;
         }
      }
      r->host[kind].insert(r->host[kind].begin(), Entry{path});
      return 0;
   });
   if (ret < 0) {
      Log("%s: %s.\n", "VMHSVMFillInAllHostDevices", Vmdb_Err2String(ret));
   }
   return ret;
}

void TakeHostDevice(Resolution *r, Kind kind, const std::string &path)
{
   for (Entry &e : r->host[kind]) {
      if (e.free && strcasecmp(e.path.c_str(), path.c_str()) == 0) {
         e.free = false;
         return;
      }
   }
}

std::string PreferenceName(Resolution *r, Kind kind)
{
   static const char *const kFormats[kKindCount] = {
      "defaultDevice.floppy%d", "defaultDevice.cdrom%d", "defaultDevice.serial%d",
      "defaultDevice.parallel%d", nullptr};
   if (kind == kSound) {
      return "defaultDevice.sound";
   }
   char name[64];
   snprintf(name, sizeof name, kFormats[kind], r->counter[kind]++);
   return name;
}

/* One VM device: its backing chosen now, or a place on one of the lists. */
int ScanDevice(VmdbCtx *ctx, const std::string &vmPath, const std::string &element,
               Resolution *r)
{
   int ret = 0;
   auto failed = [&](const char *name) {
      Log("%s: %s.\n", name, Vmdb_Err2String(ret));
      return ret;
   };
   bool present = true;
   if ((ret = Vmdb_GetBool(ctx, (element + "present").c_str(), &present)) < 0) {
      return failed("VMHSVMGetDeviceBackingPath");
   }
   std::string cls = Read(ctx, element + "class", &ret);
   if (ret < 0) {
      return failed("VMHSVMGetDeviceBackingPath");
   }
   bool cdromClass = false;
   Kind kind = KindOf(cls, &cdromClass);
   if (!present || kind == kNoKind) {
      return 0;
   }
   std::string key = Read(ctx, element + "key", &ret);
   if (ret < 0) {
      return failed("VMHSVMGetDeviceBackingPath");
   }
   std::string body = element + "class/" + cls + "/";
   std::string backing;
   if (kind == kSound) {
      std::string emulation = Read(ctx, body + "emulation", &ret);
      if (ret < 0) {
         return failed("VMHSVMGetDeviceBackingPath");
      }
      backing = body + "emulation/" + emulation + "/";
   } else {
      std::string hostifNode = body + "hostif";
      if (cdromClass) {
         std::string subclass = Read(ctx, body + "subclass", &ret);
         if (ret < 0) {
            return failed("VMHSVMGetDeviceBackingPath");
         }
         if (subclass != "cdrom") {
            return 0;
         }
         hostifNode = body + "subclass/cdrom/hostif";
      }
      std::string hostif = Read(ctx, hostifNode, &ret);
      if (ret < 0) {
         return failed("VMHSVMGetDeviceBackingPath");
      }
      if (strcasecmp(hostif.c_str(), "device") != 0) {
         r->other.push_back({kind, key});
         return 0;
      }
      backing = hostifNode + "/device/";
   }
   bool autodetect = false;
   if ((ret = Vmdb_GetBool(ctx, (backing + "autodetect").c_str(), &autodetect)) < 0) {
      return failed("VMHSVMGetDeviceBacking");
   }
   std::string chosen;
   if (autodetect) {
      char *preferred = Preference_GetString(nullptr, PreferenceName(r, kind).c_str());
      if (preferred != nullptr) {
         chosen = preferred;
         free(preferred);
      } else {
         r->autodetect.push_back({kind, key});
         return 0;
      }
   } else {
      chosen = Read(ctx, backing + "hostdev", &ret);
      if (ret < 0) {
         return failed("VMHSVMGetDeviceBacking");
      }
   }
   VMHSVMSetAutodetectBacking(ctx, vmPath.c_str(), key.c_str(), chosen.c_str());
   TakeHostDevice(r, kind, chosen);
   return 0;
}

int FillInWithHostDevices(VmdbCtx *ctx, const std::string &vmPath, Resolution *r)
{
   for (const std::vector<Wanted> *list : {&r->autodetect, &r->other}) {
      for (const Wanted &w : *list) {
         std::vector<Entry> &host = r->host[w.kind];
         Entry *pick = nullptr;
         if (w.kind == kSound) {
            pick = !host.empty() && host.back().free ? &host.back() : nullptr;
         } else {
            for (Entry &e : host) {
               if (e.free) {
                  pick = &e;
                  break;
               }
            }
         }
         if (pick == nullptr) {
            continue;
         }
         pick->free = false;
         int ret = VMHSVMSetAutodetectBacking(ctx, vmPath.c_str(), w.key.c_str(),
                                              pick->path.c_str());
         if (ret < 0) {
            Log("%s: %s.\n", "VMHSVMFillInAutodetectDevicesWithHostDevices",
                Vmdb_Err2String(ret));
            return ret;
         }
      }
   }
   return 0;
}

}  // namespace

extern "C" {

int VMHSVMResolveAutodetectDeviceBackings(VmdbCtx *ctx, const char *rootPath, const char *vmPath)
{
   Resolution r;
   std::string root = Slash(rootPath);
   std::string vm = Slash(vmPath);
   int ret = FillInAllHostDevices(ctx, root, &r);
   if (ret >= 0) {
      ret = ForEachElement(ctx, vm + "tqx/cfgState/val/dev/#", [&](const std::string &element) {
         return ScanDevice(ctx, vm, element, &r);
      });
   }
   if (ret < 0) {
      Log("%s: %s.\n", "VMHSVMFindAutodetectAndHostDevices", Vmdb_Err2String(ret));
   } else {
      ret = FillInWithHostDevices(ctx, vm, &r);
   }
   if (ret < 0) {
      Log("%s: %s.\n", "VMHSVMResolveAutodetectDeviceBackings", Vmdb_Err2String(ret));
      return ret;
   }
   return 0;
}

}  // extern "C"
