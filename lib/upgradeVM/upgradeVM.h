/*
 * VM upgrade: changes the virtual hardware version ("virtualHW.version")
 * and the configuration version ("config.version") of a powered-off VM, in
 * either direction.  The caller runs UpgradeVM_Check; when the check added
 * messages it asks the user and stops, otherwise it runs
 * UpgradeVM_MigrateDisks, UpgradeVM_SetDisksHWVersion (disk version 4) and
 * UpgradeVMAddRemoveDevice, then writes the configuration back.  The
 * configuration file itself is written here only while old configuration
 * versions are staged (to 7, then to 8).
 */
#ifndef UPGRADEVM_UPGRADEVM_H
#define UPGRADEVM_UPGRADEVM_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "text/msgList.h"
#include "dictionary/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Platforms of UpgradeVMAddRemoveDevice. */
#define UPGRADEVM_PLATFORM_HOSTED 2u
#define UPGRADEVM_PLATFORM_BRAKK  4u

/* The tools product named in the upgrade messages. */
#define UPGRADEVM_TOOLS_NAME "Norvane Tools"

typedef bool (*UpgradeVMDiskFn)(const char *deviceName, void *clientData);

/* May add warnings to msgs and still answer TRUE. */
bool UpgradeVM_Check(const char *configPath, Dictionary *dict, uint32_t targetVersion,
                     uint32_t targetConfigVersion, KeySafeUserRing *keyRing, void *undoContext,
                     bool force, MsgList **msgs);
bool UpgradeVM_MigrateDisks(const char *configPath, Dictionary *dict, KeySafeUserRing *keyRing,
                            void *undoContext, MsgList **msgs);
/* Stamps "virtualHWVersion" into every IDE and SCSI hard disk; stops at the
 * first failure and returns it. */
DiskLibError UpgradeVM_SetDisksHWVersion(const char *configPath, Dictionary *dict,
                                         KeySafeUserRing *keyRing, uint32_t diskVersion);
/* The per-disk step; *handle (when handle is non-NULL) gets the open disk. */
DiskLibError UpgradeVM_SetDiskHWVersion(const char *diskPath, KeySafeUserRing *keyRing,
                                        uint32_t diskVersion, DiskHandle *handle);
bool UpgradeVMAddRemoveDevice(const char *configPath, Dictionary *dict, uint32_t targetVersion,
                              uint32_t targetConfigVersion, uint32_t platform);

/* The names other callers know these steps by. */
bool UpgradeVM_UpgradeDisks(const char *configPath, Dictionary *dict, KeySafeUserRing *keyRing,
                            void *undoContext, MsgList **msgs);
DiskLibError UpgradeVM_FixDiskDeviceTypes(const char *configPath, Dictionary *dict,
                                          KeySafeUserRing *keyRing, uint32_t diskVersion);

/* IDE then SCSI hard disks in bus and unit order. */
bool UpgradeVMForEachHardDisk(Dictionary *dict, bool scsiOnly, bool continueOnFailure,
                              UpgradeVMDiskFn callback, void *clientData);
/* The highest "toolsVersion" of the hard disks of the VM at configPath;
 * FALSE when no disk recorded one. */
bool UpgradeVMGetDiskVersion(const char *configPath, Dictionary *dict, KeySafeUserRing *keyRing,
                             uint32_t *toolsVersion);
/* TRUE when path ("auto detect": /dev/cdrom) is a CD-ROM drive. */
bool CDROM_RawVerify(const char *path);

#ifdef __cplusplus
}
#endif

#endif
