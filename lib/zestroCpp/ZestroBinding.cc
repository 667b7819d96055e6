/*
 * The binding functions; see ZestroBinding.h.
 */
#include "zestroCpp/ZestroBinding.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "snapshot/ops/snapshotDeleteVM.h"
#include "zestroOnline/zestroOnlineMockup.h"

namespace ZestroCpp {

namespace {

ZestroOffline *Raw(const OfflineHolder &offline)
{
   return offline.get();
}

} // namespace

void Init(OfflineHolder &out, const Ptr &op, const std::string &path, bool lockFile,
          bool mockup, const char *password, KeySafeUserRing *userRing, const char *keyCache)
{
   ZestroOffline *handle = ZestroOffline_New();
   if (handle == nullptr) {
      throw std::bad_alloc();
   }
   OfflineHolder made = HoldOffline(handle);
   if (mockup) {
      op->Prepare("ZestroOffline_InitMockup");
      ZestroOffline_InitMockup(handle, &ZestroOpCallback, op->NewCallbackData(), path.c_str(),
                               lockFile);
   } else {
      op->Prepare("ZestroOffline_Init");
      ZestroOffline_Init(handle, &ZestroOpCallback, op->NewCallbackData(), path.c_str(),
                         lockFile, password, userRing, keyCache);
   }
   op->RaiseRecordedFailure();
   out = std::move(made);
}

bool CreateVM(const std::string &path, const std::string &hostBridge, const Ptr &op,
              int32_t configVersion, int32_t hwVersion, const std::string &guestKey,
              bool mockup)
{
   op->Prepare("ZestroOffline_CreateVM");
   return ZestroOffline_CreateVM(&ZestroOpCallback, op->NewCallbackData(), path.c_str(),
                                 hostBridge.c_str(), configVersion, hwVersion,
                                 guestKey.c_str(), mockup);
}

bool DeleteVM(const OfflineHolder &offline, const Ptr &op)
{
   op->Prepare("ZestroOffline_DeleteVM");
   return ZestroOffline_DeleteVM(Raw(offline), &ZestroOpCallback, op->NewCallbackData(), nullptr);
}

void DeleteVM(const OfflineHolder &offline, const Ptr &op, const std::vector<std::string> &disks)
{
   /* The library copies what it keeps: the texts only have to outlive the call. */
   std::vector<char *> texts;
   texts.reserve(disks.size());
   for (const std::string &d : disks) {
      texts.push_back(const_cast<char *>(d.c_str()));
   }
   SnapshotDiskList list = {texts.data(), (uint32_t)texts.size()};
   op->Prepare("ZestroOffline_DeleteVM");
   ZestroOffline_DeleteVM(Raw(offline), &ZestroOpCallback, op->NewCallbackData(), &list);
}

bool ReloadTqx(const OfflineHolder &offline, const Ptr &op)
{
   op->Prepare("ZestroOffline_ReloadTqx");
   return ZestroOffline_ReloadTqx(Raw(offline), &ZestroOpCallback, op->NewCallbackData());
}

bool WriteTqx(const OfflineHolder &offline, const Ptr &op)
{
   op->Prepare("ZestroOffline_WriteTqx");
   return ZestroOffline_WriteTqx(Raw(offline), &ZestroOpCallback, op->NewCallbackData());
}

bool BeginBatch(const OfflineHolder &offline, const Ptr &op)
{
   return ZestroOffline_BeginBatch(Raw(offline), &ZestroOpCallback, op->NewCallbackData());
}

bool EndBatch(const OfflineHolder &offline, const Ptr &op, int32_t mode)
{
   return ZestroOffline_EndBatch(Raw(offline), &ZestroOpCallback, op->NewCallbackData(), mode);
}

void SelectSnapshot(OfflineHolder &out, const OfflineHolder &offline, int32_t uid)
{
   ZestroOffline *handle = ZestroOffline_SelectSnapshot(Raw(offline), uid);
   out = handle != nullptr ? HoldOffline(handle) : OfflineHolder();
}

std::string GetTqxPath(const OfflineHolder &offline)
{
   char *path = offline == nullptr ? nullptr : ZestroOffline_GetTqxPath(Raw(offline));
   if (path == nullptr) {
      return std::string();
   }
   std::string copy = path;
   free(path);
   return copy;
}

bool IsOptionEnabled(const OfflineHolder &offline, const std::string &option)
{
   return ZestroOffline_IsOptionEnabled(Raw(offline), option.c_str());
}

void CacheExtDiskPaths(const OfflineHolder &offline, const std::set<std::string> &paths,
                       bool kind)
{
   std::vector<const char *> texts;
   texts.reserve(paths.size());
   for (const std::string &p : paths) {
      texts.push_back(p.c_str());
   }
   ZestroOffline_CacheExtDiskPaths(Raw(offline), texts.data(), (uint32_t)texts.size(), kind);
}

bool IsTqxAlive(const std::string &path)
{
   return ZestroOnline_IsTqxAlive(path.c_str());
}

bool IsLocked(const OfflineHolder &offline)
{
   return ZestroOffline_IsLocked(Raw(offline));
}

Dictionary *CopyDict(const OfflineHolder &offline)
{
   return ZestroOffline_CopyDict(Raw(offline));
}

OnlineHolder MakeMockupOnline(const OfflineHolder &offline)
{
   return HoldOnline(ZestroMockupInit(offline.get()));
}

OfflineHolder OfflineOfOnline(const OnlineHolder &online)
{
   return HoldOffline(ZestroOnline_GetOfflineClient(online.get()));
}

} // namespace ZestroCpp
