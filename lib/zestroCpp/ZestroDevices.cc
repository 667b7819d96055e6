/*
 * The device operation wrappers: each names its offline method and, where
 * the object model offers one, the remote method of a running VM.
 */
#include "zestroCpp/ZestroDevices.h"

/* An operation with an offline and an online library function. */
#define EITHER(Dev, Op, ...)                                                        \
   CallMethod<&ZestroOffline_##Dev##Op, &ZestroOnlineRPC_##Dev##Op>(               \
      cnx, op, "ZestroOffline_" #Dev #Op, "ZestroOnlineRPC_" #Dev #Op, __VA_ARGS__)
/* An operation of a powered-off VM only. */
#define OFFLINE_ONLY(Dev, Op, ...) \
   CallMethod<&ZestroOffline_##Dev##Op, nullptr>(cnx, op, "ZestroOffline_" #Dev #Op, nullptr, \
                                                 __VA_ARGS__)

namespace ZestroCpp::Devices {

void Chipset::SetVCpuCount(const ZestroCnx *cnx, const Ptr &op, int vcpuCount)
{
   EITHER(Chipset, SetVCpuCount, vcpuCount);
}

void Chipset::SetMemSize(const ZestroCnx *cnx, const Ptr &op, int memorySize)
{
   EITHER(Chipset, SetMemSize, memorySize);
}

void Chipset::SetSimultaneousThreads(const ZestroCnx *cnx, const Ptr &op, int threads)
{
   OFFLINE_ONLY(Chipset, SetSimultaneousThreads, threads);
}

void Chipset::SetCoresPerSocket(const ZestroCnx *cnx, const Ptr &op, int cores)
{
   OFFLINE_ONLY(Chipset, SetCoresPerSocket, cores);
}

void ConfigParams::SetEntry(const ZestroCnx *cnx, const Ptr &op, const std::string &name,
                            const std::string &value)
{
   EITHER(ConfigParams, SetEntry, name, value);
}

} // namespace ZestroCpp::Devices
