/*
 * Registration of the per-object back ends, run once per process by the
 * first offline handle.  The back ends register here, in this object order:
 * Audio, Bios, Bootstrap, Chipset, ConfigParams, DeviceGroup, DeviceSwap,
 * Disk, Ethernet, FeatureCompat, Floppy, GuestInfo, GuestIsolation, GuestOS,
 * SHAREFS, IDE, LogTQX, MKS, Migrate, MiscOpts, Monitor, NVME, Parallel,
 * PCIBridge, PCIPassthru, PowerState, PrecisionClock, QAT, SCSI, SATA,
 * Sensor, Serial, Snapshot, SnapshotTree, Tools, ToolsInstallManager,
 * Upgrade, UsbDevice, UUIDTQX, KESTIL, VNUMA, Moltra, VTPM, VWDT, VUsb.
 * Each back end adds its registration call here when it is built.
 */
#include "zestroOffline/zestroOffline.h"
#include "zestroOffline/zestroOfflineApi.h"

extern "C" void ZestroOfflineRegisterAll(void)
{
   ZestroOfflineRegisterChipset();
   ZestroOfflineRegisterConfigParams();
}
