/*
 * The option groups of the configuration: the identity and platform
 * switches below the root, `opt` and `priority`, the guest isolation
 * switches, the CPUID masks, the snapshot rolling tiers and the undo
 * point, shared folders and SHAREFS usability, the tools and power types,
 * the appliance view, Panemo, the notification area and the readme list.
 *
 * Most groups are fixed lists of (node, key, kind, default) rows moved by
 * the value transfer operations; a row's default is passed in both
 * directions, so a node holding it adds no key.  The numbered groups
 * (tiers, folders, items) are arrays of elements.
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "crypto/des.h"
#include "log/log.h"
#include "core/base64.h"
#include "productState/productState.h"
#include "unicode/unicodeOperations.h"
#include "vmdbvmcfg/vmCfgMap.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"

using namespace vmdbvmcfg;

namespace {

int LogFailed(const char *name, int ret)
{
   if (ret < 0) {
      VmdbVmCfgLogFailure(name, ret);
   }
   return ret;
}

/* One row of a group: 'b' bool, 'i' int, 's' string, 'c' choice, 'e' an
 * encrypted string (read only). */
struct Row {
   const char *node;
   const char *key;
   char kind;
   const char *text;   /* string and choice default; NULL: none */
   int value;          /* bool and int default */
   const VmdbVmCfgChoice *table;
};

int ReadRow(VmdbCtx *ctx, ConfigOps *ops, const Row &r, const char *key)
{
   switch (r.kind) {
   case 'b':
      return VmdbVmCfgReadBool(ctx, r.node, ops, key, r.value != 0);
   case 'i':
      return VmdbVmCfgReadInt(ctx, r.node, ops, key, r.value);
   case 'c':
      return VmdbVmCfgReadChoice(ctx, r.node, ops, key, r.text, r.table);
   case 'e':
      return VmdbVmCfgReadStrEncrypted(ctx, r.node, ops, key, r.text);
   default:
      return VmdbVmCfgReadStr(ctx, r.node, ops, key, r.text);
   }
}

int WriteRow(VmdbCtx *ctx, ConfigOps *ops, const Row &r, const char *key, bool *changed)
{
   switch (r.kind) {
   case 'b':
      return VmdbVmCfgWriteBool(ctx, r.node, ops, key, r.value != 0, changed);
   case 'i':
      return VmdbVmCfgWriteInt(ctx, r.node, ops, key, r.value, changed);
   case 'c':
      return VmdbVmCfgWriteChoice(ctx, r.node, ops, key, r.text, r.table, changed);
   case 'e':
      return 0;
   default:
      return VmdbVmCfgWriteStr(ctx, r.node, ops, key, r.text, changed);
   }
}

/* A fixed group below node (NULL: the root): every row in order. */
template <size_t N>
int ReadGroup(VmdbCtx *ctx, ConfigOps *ops, const char *node, const Row (&rows)[N])
{
   SavedPath saved(ctx);
   int ret = saved.status;
   if (node != nullptr) {
      TRY(Vmdb_SetCurrentPath(ctx, node));
   }
   for (const Row &r : rows) {
      TRY(ReadRow(ctx, ops, r, r.key));
   }
   return ret;
}

template <size_t N>
int WriteGroup(VmdbCtx *ctx, ConfigOps *ops, const char *node, const Row (&rows)[N],
               bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   if (node != nullptr) {
      TRY(Vmdb_SetCurrentPath(ctx, node));
   }
   for (const Row &r : rows) {
      TRY(WriteRow(ctx, ops, r, r.key, changed));
   }
   return ret;
}

#define B(node, key, d) {node, key, 'b', nullptr, d, nullptr}
#define I(node, key, d) {node, key, 'i', nullptr, d, nullptr}
#define S(node, key, d) {node, key, 's', d, 0, nullptr}
#define C(node, key, d, t) {node, key, 'c', d, 0, t}
#define E(node, key) {node, key, 'e', nullptr, 0, nullptr}

/* ---- Identity, platform and tools switches ---- */

const VmdbVmCfgChoice kKeyboardFilter[] = {
   {"allow", "allow"}, {"off", "off"}, {"require", "require"}, {nullptr, "allow"}};
const VmdbVmCfgChoice kSensor[] = {{"disabled", "disabled"},
                                   {"manual", "manual"},
                                   {"pass-through", "pass-through"},
                                   {nullptr, "disabled"}};
const VmdbVmCfgChoice kEncryptionType[] = {
   {"none", "none"}, {"partial", "partial"}, {"full", "full"}, {nullptr, "none"}};
const VmdbVmCfgChoice kHostLocalSwap[] = {
   {"inherit", "inherit"}, {"enabled", "enabled"}, {"disabled", "disabled"}, {nullptr, nullptr}};
const VmdbVmCfgChoice kDeploymentPlatform[] = {
   {"both", "both"}, {"windows", "windows"}, {"linux", "linux"}, {nullptr, "both"}};
const VmdbVmCfgChoice kProductCompatibility[] = {
   {"hosted", "hosted"}, {"brakk", "brakk"}, {nullptr, "hosted"}};

const char kVmdebugKey[] = "isolation.tools.vmdebug.disable";

/* In the reader's order; w is the row's place in the writer's order (0:
 * read only).  `name`, `guestOS`, `extendedConfigFile` and `inVMTeam` have
 * special steps. */
struct MiscRow {
   int w;
   Row row;
};

const MiscRow kMisc[] = {
   {0, S("stdinfile", "tqx.stdin", nullptr)},
   {0, S("stdoutfile", "tqx.stdout", nullptr)},
   {0, S("stderrfile", "tqx.stderr", nullptr)},
   {35, S("name", "displayName", nullptr)},
   {37, S("guestOS", "guestOS", nullptr)},
   {36, S("guestOSAltName", "guestOSAltName", nullptr)},
   {1, B("onlineStandby", "chipset.onlineStandby", 0)},
   {14, B("diskUuidEnabled", "disk.EnableUUID", 0)},
   {2, B("suspendDisabled", "suspend.disabled", 0)},
   {3, B("smcPresent", "smc.present", 0)},
   {4, B("hpetPresent", "hpet0.present", 0)},
   {5, B("ich7mPresent", "ich7m.present", 0)},
   {6, B("touchscreenPresent", "touchscreen.vusb.present", 0)},
   {7, B("smbiosBoardIdReflectHost", "board-id.reflectHost", 0)},
   {8, S("firmware", "firmware", "bios")},
   {9, B("secureBootEnabled", "uefi.secureBoot.enabled", 0)},
   {10, B("vbsEnabled", "windows.vbs.enabled", 0)},
   {11, B("vvtdEnabled", "vvtd.enable", 0)},
   {12, B("buslogicNeeded", "buslogic.noDriver", 1)},
   {13, B("lsilogicNeeded", "lsilogic.noDriver", 1)},
   {15, C("keyboardFilter", "mks.keyboardFilter", "off", kKeyboardFilter)},
   {16, C("sensorAccelerometer", "sensor.accelerometer", "disabled", kSensor)},
   {17, C("sensorAmbientLight", "sensor.ambientLight", "disabled", kSensor)},
   {18, C("sensorCompass", "sensor.compass", "disabled", kSensor)},
   {19, C("sensorGyrometer", "sensor.gyrometer", "disabled", kSensor)},
   {20, C("sensorInclinometer", "sensor.inclinometer", "disabled", kSensor)},
   {21, C("sensorLocation", "sensor.location", "disabled", kSensor)},
   {22, C("sensorOrientation", "sensor.orientation", "disabled", kSensor)},
   {23, C("encryptionType", "tqx.encryptionType", "none", kEncryptionType)},
   {24, B("debugStubAllow", "debugStub.allow", 1)},
   {25, B("disableCopyPasteHG", "isolation.tools.copyPaste.HG.disable", 0)},
   {26, B("disableCopyPasteGH", "isolation.tools.copyPaste.GH.disable", 0)},
   {27, B("disableDragDropHG", "isolation.tools.dnd.HG.disable", 0)},
   {28, B("disableDragDropGH", "isolation.tools.dnd.GH.disable", 0)},
   {29, B("isolationToolsVMdebugDisable", kVmdebugKey, 0)},
   {30, B("toolsSyncTime", "tools.syncTime", 0)},
   {31, I("toolsInfoSizeLimit", "tools.setInfo.sizeLimit", 1048576)},
   {32, S("installationSourceDevice", "installationSourceDevice", nullptr)},
   {33, I("maxRemoteDisplayConnections", "RemoteDisplay.maxConnections", 40)},
   {34, B("toolsDesktopAutolock", "tools.guest.desktop.autolock", 0)},
   {38, S("annotation", "annotation", nullptr)},
   {39, S("uuid/location", "uuid.location", nullptr)},
   {40, S("uuid/bios", "uuid.bios", nullptr)},
   {41, S("uuid/action", "uuid.action", nullptr)},
   {49, S("wwn/node", "wwn.node", nullptr)},
   {50, S("wwn/port", "wwn.port", nullptr)},
   {51, S("wwn/type", "wwn.type", nullptr)},
   {52, B("wwn/enabled", "wwn.enabled", 0)},
   {53, S("logFileName", "log.fileName", nullptr)},
   {54, S("nvramFileName", "nvram", "nvram")},
   {45, B("bios/forceSetupOnce", "bios.forceSetupOnce", 0)},
   {48, I("bios/bootDelay", "bios.bootDelay", 0)},
   {46, I("bios/bootRetryDelay", "bios.bootRetry.delay", 10000)},
   {47, B("bios/bootRetryEnabled", "bios.bootRetry.enabled", 0)},
   {42, S("bios/bootDeviceClasses", "bios.bootDeviceClasses", nullptr)},
   {43, S("bios/bootOrder", "bios.bootOrder", nullptr)},
   {44, S("bios/hddOrder", "bios.hddOrder", nullptr)},
   {64, I("virtualHW/scheduledUpgrade/version", "virtualHW.scheduledUpgrade.version", 0)},
   {61, S("virtualHW/scheduledUpgrade/state", "virtualHW.scheduledUpgrade.state", nullptr)},
   {62, S("virtualHW/scheduledUpgrade/reason", "virtualHW.scheduledUpgrade.reason", nullptr)},
   {63, S("virtualHW/scheduledUpgrade/when", "virtualHW.scheduledUpgrade.when", nullptr)},
   {55, C("hostLocalSwap", "sched.swap.hostLocal", "inherit", kHostLocalSwap)},
   {56, I("dataCacheMaxRAIOSize", "disklib.dataCacheMaxRAIOSize", -1)},
   {0, B("useToe", "net.toe", 0)},
   {57, S("extendedConfigFile", "extendedConfigFile", nullptr)},
   {58, B("inVMTeam", "inVMTeam", 0)},
   {0, E("cryptoState", "cryptoState")},
   {0, E("dataFileKey", "dataFileKey")},
   {0, E("parentDataFileKeys", "ancestorDataFileKeys")},
   {59, C("deploymentPlatform", "deploymentPlatform", "windows", kDeploymentPlatform)},
   {0, B("vmi/present", cfgmap::Vmi_present.key, 0)},
   {60, C("productCompatibility", "virtualHW.productCompatibility", nullptr,
          kProductCompatibility)},
   {65, B("vassert/enabled", "vassert.enabled", 0)},
   {66, S("vassert/logFile", "vassert.logFile", "vlog.txt")},
   {67, B("ctkEnabled", "ctkEnabled", 0)},
   {68, B("ctkDisallowed", "ctkDisallowed", 0)},
   {69, B("printers/enabled", "printers.enabled", 0)},
   {70, B("printers/matchDefault", "printers.matchDefault", 1)},
   {71, I("printers/updateIntervalSecs", "printers.updateIntervalSecs", 60)},
   {72, S("keyboardAndMouseProfile", "keyboardAndMouseProfile", nullptr)},
   {73, B("skipAntivirusCheck", "skipAntivirusCheck", 0)},
   {74, B("xpMode/enabled", "xpMode.enabled", 0)},
   {75, B("efi/legacyBootEnabled", "efi.legacyBoot.enabled", 0)},
   {76, B("messageBusTunnelEnabled", "messageBus.tunnelEnabled", 0)},
   {77, S("policy/vm/zuvavi", "policy.vm.zuvavi", nullptr)},
};
static_assert(sizeof kMisc / sizeof kMisc[0] == 85, "the group has 85 rows");

bool Is(const Row &r, const char *node)
{
   return strcmp(r.node, node) == 0;
}

int ReadMiscRow(VmdbCtx *ctx, const char *fallbackName, ConfigOps *ops, const Row &r)
{
   if (Is(r, "name")) {
      if (fallbackName == nullptr) {
         return 0;
      }
      Text name(ops->GetStringPlain(ops, nullptr, "displayName"));
      const char *use = name != nullptr && name.get()[0] != '\0' ? name.get() : fallbackName;
      return VmdbVmCfg_SetIfModified(ctx, "name", use);
   }
   int ret = ReadRow(ctx, ops, r, r.key);
   if (ret >= 0 && Is(r, "guestOS")) {
      static const char *const aliases[][2] = {{"nt4", "winnt"},
                                               {"win2000", "win2000pro"},
                                               {"winxp", "winxphome"},
                                               {"whistler", "winxphome"}};
      char text[256];
      if (Vmdb_Get(ctx, "guestOS", text, sizeof text) >= 0) {
         for (const auto &a : aliases) {
            if (strcasecmp(text, a[0]) == 0) {
               Vmdb_Set(ctx, "guestOS", a[1]);
               break;
            }
         }
      }
   } else if (ret >= 0 && Is(r, "extendedConfigFile")) {
      Text again(ops->GetString(ops, nullptr, "extendedConfigFile"));
      if (again == nullptr) {
         ret = VmdbVmCfgReadStr(ctx, "extendedConfigFile", ops, "castwellFile", nullptr);
      }
   }
   return ret;
}

int WriteMiscRow(VmdbCtx *ctx, ConfigOps *ops, const Row &r, const bool *vmdebugBefore,
                 bool *changed)
{
   if (Is(r, "name")) {
      return VmdbVmCfgWriteStrPlain(ctx, "name", ops, "displayName", nullptr, changed);
   }
   if (Is(r, "inVMTeam")) {
      bool team = false;
      int ret = Vmdb_GetBool(ctx, "inVMTeam", &team);
      if (ret < 0) {
         return ret;
      }
      if (team) {
         return VmdbVmCfgSyncBool(ops, "inVMTeam", false, true, changed);
      }
      if (!ops->IsUnset(ops, "inVMTeam")) {
         ops->Unset(ops, "inVMTeam");
         *changed = true;
      }
      return 0;
   }
   if (Is(r, "isolationToolsVMdebugDisable") && vmdebugBefore != nullptr) {
      /* The guest isolation writer has already written this key from its
       * own node: write only when this node itself changed it. */
      bool value = false;
      int ret = Vmdb_GetBool(ctx, r.node, &value);
      if (ret < 0 || value == *vmdebugBefore) {
         return ret;
      }
      return VmdbVmCfgSyncBool(ops, r.key, false, value, changed);
   }
   return WriteRow(ctx, ops, r, r.key, changed);
}

/* ---- opt and priority ---- */

const VmdbVmCfgChoice kViewMode[] = {{"windowed", "windowed"},
                                     {"fullscreen", "fullscreen"},
                                     {"panemo", "panemo"},
                                     {"none", "none"},
                                     {nullptr, "windowed"}};
const VmdbVmCfgChoice kAutofit[] = {{"useAppPref", "useAppPref"}, {"center", "center"},
                                    {"stretch", "stretch"},       {"resize", "resize"},
                                    {"resizeWindow", "resizeWindow"}, {nullptr, "useAppPref"}};
const VmdbVmCfgChoice kMonitorType[] = {{"release", "release"},
                                        {"debug", "debug"},
                                        {"stats", "stats"},
                                        {"default", "default"},
                                        {nullptr, "default"}};
const VmdbVmCfgChoice kHostBuffer[] = {{"automatic", "automatic"},
                                       {"enabled", "enabled"},
                                       {"disabled", "disabled"},
                                       {nullptr, "automatic"}};
const VmdbVmCfgChoice kPageAlignment[] = {
   {"unknown", "unknown"}, {"aligned", "aligned"}, {"unaligned", "unaligned"}, {nullptr, "unknown"}};
const VmdbVmCfgChoice kStretchMode[] = {
   {"aspect", "aspect"}, {"fullfill", "fullfill"}, {"hostdpi", "hostdpi"}, {nullptr, "fullfill"}};
const VmdbVmCfgChoice kPriority[] = {{"high", "high"}, {"normal", "normal"}, {"low", "low"},
                                     {"", "default"},  {"default", "default"}, {nullptr, "default"}};

/* Rows 2 onwards (row 1's key depends on the version, row 15's default on
 * the product); W is R without the read-only `kvmDirectKey`. */
const Row kOpt[] = {
   S("fileSearchPath", "fileSearchPath", "."),
   S("renamePathPrefix", "selmire.renamePathPrefix", nullptr),
   B("templateVM", "templateVM", 0),
   B("exitAtPowerOff", "gui.exitAtPowerOff", 0),
   B("fullScreenOnAllHostDisplays", "gui.fullScreenOnAllHostDisplays", 0),
   B("fullScreenAtPowerOn", "gui.fullScreenAtPowerOn", 0),
   C("viewModeAtPowerOn", "gui.viewModeAtPowerOn", "windowed", kViewMode),
   C("lastPoweredViewMode", "gui.lastPoweredViewMode", "windowed", kViewMode),
   C("perVMWindowAutofitMode", "gui.perVMWindowAutofitMode", "useAppPref", kAutofit),
   C("perVMFullscreenAutofitMode", "gui.perVMFullscreenAutofitMode", "useAppPref", kAutofit),
   B("proxyApps/publishToGuest", "proxyApps.publishToGuest", 0),
   B("proxyApps/publishToHost", "proxyApps.publishToHost", 1),
   S("proxyApps/hostPublishDirectory", "proxyApps.hostPublishDirectory", nullptr),
   B("exitOnCliHlt", "gui.exitOnCLIHLT", 0),
   B("enableLogging", "logging", 1),
   B("enableUSBAnalyzer", "usb.analyzer.enable", 0),
   B("enableAutoDiskCleanUp", "diskCleanup.automatic", 0),
   C("monitorType", "tqx.buildType", "default", kMonitorType),
   B("virtualizedHV", "vhv.enable", 0),
   B("virtualizedPMC", "vpmc.enable", 0),
   B("hideTypeOfReadOnlyPartitions", "hard-disk.enableIBR", 0),
   B("logVmSample", "monitor_control.log_vmsample", 0),
   S("suspendDirectory", "suspend.Directory", "."),
   S("kvmDirectKey", "fullScreenSwitch.directKey", nullptr),
   I("memTrimRate", "MemTrimRate", 30),
   B("keepEasyInstallFloppy", "easyInstall.keepFloppy", 0),
   C("hardDiskHostBuffer", "hard-disk.hostBuffer", "automatic", kHostBuffer),
   C("hardDiskPageAlignment", "hard-disk.pageAlignment", "unknown", kPageAlignment),
   B("fitGuestUsingNativeDisplayResolution", "gui.fitGuestUsingNativeDisplayResolution", 0),
   B("applyHostDisplayScalingToGuest", "gui.applyHostDisplayScalingToGuest", 1),
   C("stretchGuestMode", "gui.stretchGuestMode", "aspect", kStretchMode),
   B("enableStretchGuest", "gui.enableStretchGuest", 0),
   B("macOSXForceRecoveryModeInstall", "macosguest.forceRecoveryModeInstall", 0),
   B("forceDiscreteGPU", "mks.forceDiscreteGPU", 0),
   B("disableWorkloadBasedGPUSwitching", "mks.disableWorkloadBasedGPUSwitching", 0),
};

Row OptRow(const Row &r)
{
   Row out = r;
   if (Is(r, "exitOnCliHlt")) {
      out.value = ProductState_GetProduct() == 4 ? 1 : 0;
   }
   return out;
}

const char *RedoLogKey(int32_t cfgVersion)
{
   return cfgVersion <= 7 ? "redoLogDir" : "workingDir";
}

const Row kPriorityRows[] = {
   C("grabbed", "priority.grabbed", nullptr, kPriority),
   C("ungrabbed", "priority.ungrabbed", nullptr, kPriority),
};

/* ---- Guest isolation ---- */

const char *const kIsolationExceptions[][2] = {
   {"autologon", "isolation.tools.ghi.autologon.disable"},
   {"biosBBS", "isolation.bios.bbs.disable"},
   {"biosIsGOSDarwin", "isolation.bios.IsGOS.Darwin"},
   {"checkForceBIOSSetup", "isolation.bios.forceBIOSSetup.disable"},
   {"colorDepthSet", "isolation.tools.set_color_depth.disable"},
   {"deviceConnectable", "isolation.device.connectable.disable"},
   {"firmwareACPIServices", "isolation.firmware.ACPIServices.disable"},
   {"firmwareInit", "isolation.firmware.init.disable"},
   {"getVCPUInfo", "isolation.monitor.getVCPUInfo.disable"},
   {"guestFeatures", "isolation.tools.features.disable"},
   {"launchMenuChange", "isolation.tools.ghi.launchmenu.change"},
   {"monitorControl", "isolation.monitor.control.disable"},
   {"nestingControl", "isolation.nesting.control.disable"},
   {"setHostShellAction", "isolation.ghi.host.shellAction.disable"},
   {"setProtocolHandlerInfo", "isolation.tools.ghi.protocolhandler.info.disable"},
   {"showWirelessConfig", "isolation.tools.wirelessConfig.disable"},
   {"toolsAutoInstall", "isolation.tools.autoInstall.disable"},
   {"toolsSupportStatus", "isolation.tools.supportStatus.disable"},
   {"trayIcon", "isolation.tools.ghi.trayicon.disable"},
   {"panemoPushUpdate", "isolation.tools.panemo.push.update.disable"},
   {"panemoTaskbar", "isolation.tools.panemo.taskbar.disable"},
   {"panemoWindowContents", "isolation.tools.panemo.windowContents.disable"},
   {"xpMode", "isolation.bios.xpmode.disable"},
};

std::string IsolationKey(const std::string &child)
{
   std::string base = child;
   if (!base.empty() && base.back() == '/') {
      base.pop_back();
   }
   const size_t n = strlen("Disable");
   if (base.size() >= n && base.compare(base.size() - n, n, "Disable") == 0) {
      base.resize(base.size() - n);
   }
   for (const auto &e : kIsolationExceptions) {
      if (base == e[0]) {
         return e[1];
      }
   }
   return "isolation.tools." + base + ".disable";
}

/* ---- Numbered arrays ---- */

/* The number after prefix in an element path ("prefix" "#<hex>/"); false
 * when there is none or it does not fit in 32 bits. */
bool ElementNumber(const char *elem, const char *prefix, uint32_t *out)
{
   size_t n = strlen(prefix);
   if (strncmp(elem, prefix, n) != 0) {
      return false;
   }
   const char *p = elem + n;
   if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) {
      return false;
   }
   char *end = nullptr;
   unsigned long long v = strtoull(p, &end, 16);
   if (v > 0xffffffffull) {
      return false;
   }
   *out = static_cast<uint32_t>(v);
   return true;
}

int ListElements(VmdbCtx *ctx, const char *pattern, std::vector<std::string> *out)
{
   char elem[VMDB_PATH_SIZE];
   int ret = Vmdb_GetNextSibling(ctx, pattern, elem);
   while (ret == 0) {
      out->push_back(elem);
      ret = Vmdb_GetNextSibling(ctx, elem, elem);
   }
   return ret;
}

const Row kTierRows[] = {
   I("uid", "uid", 0),
   I("interval", "interval", 0),
   I("baseTier", "baseTier", 0),
   I("baseTierInterval", "baseTierInterval", 0),
   I("maximum", "maximum", 0),
   B("live", "live", 0),
   I("clientFlags", "clientFlags", 0),
   S("displayName", "displayName", ""),
   S("description", "description", ""),
};

const VmdbVmCfgChoice kUndoAction[] = {{"keep", "keep"},
                                       {"autoRevert", "autoRevert"},
                                       {"autoCommit", "autoCommit"},
                                       {"prompt", "prompt"},
                                       {nullptr, "default"}};

const VmdbVmCfgChoice kExpiration[] = {{"never", "never"}, {"session", "session"},
                                       {nullptr, "never"}};

/* Folder rows in the writer's order; the reader leaves out `present`. */
const Row kFolderRows[] = {
   B("present", "present", 0),
   B("enabled", "enabled", 0),
   B("readAccess", "readAccess", 0),
   B("writeAccess", "writeAccess", 0),
   S("hostPath", "hostPath", nullptr),
   S("guestName", "guestName", nullptr),
   C("expiration", "expiration", nullptr, kExpiration),
   S("shareTags", "shareTags", nullptr),
   B("hostDefaultCase", "hostDefaultCase", 0),
   B("followSymlinks", "followSymlinks", 0),
};

const VmdbVmCfgChoice kUpgradePolicy[] = {{"manual", "manual"},
                                          {"upgradeAtPowerCycle", "upgradeAtPowerCycle"},
                                          {"useGlobal", "useGlobal"},
                                          {nullptr, "manual"}};
const VmdbVmCfgChoice kPowerType[] = {
   {"hard", "hard"}, {"soft", "soft"}, {"default", "default"}, {nullptr, "default"}};

const Row kToolScripts[] = {
   B("afterPowerOn", "toolScripts.afterPowerOn", 1),
   B("afterResume", "toolScripts.afterResume", 1),
   B("beforeSuspend", "toolScripts.beforeSuspend", 1),
   B("beforePowerOff", "toolScripts.beforePowerOff", 1),
};
const Row kToolPolicies[] = {C("upgrade", "tools.upgrade.policy", "useGlobal", kUpgradePolicy)};
const Row kDeployPkg[] = {S("pendingPackage", "tools.deployPkg.fileName", "")};
const Row kPowerTypes[] = {
   C("powerOff", "powerType.powerOff", "soft", kPowerType),
   C("powerOn", "powerType.powerOn", "soft", kPowerType),
   C("suspend", "powerType.suspend", "soft", kPowerType),
   C("reset", "powerType.reset", "soft", kPowerType),
};
const Row kApplianceView[] = {
   B("enabled", "applianceView.enabled", 0),
   I("port", "applianceView.port", 80),
   B("showAtPowerOn", "applianceView.showAtPowerOn", 0),
   S("coverPage/name", "applianceView.coverPage.name", ""),
   S("coverPage/author", "applianceView.coverPage.author", ""),
   S("coverPage/version", "applianceView.coverPage.version", ""),
   S("coverPage/text", "applianceView.coverPage.text", ""),
};
const Row kPanemo[] = {
   B("showBorders", "panemo.showBorders", 1),
   B("showBadges", "panemo.showBadges", 1),
   B("enableLaunchMenu", "panemo.enableLaunchMenu", 1),
   B("useCustomColor", "panemo.useCustomColor", 0),
   S("customColor", "panemo.customColor", "#c0c0c0"),
   B("wasCapable", "panemo.wasCapable", 0),
};
const Row kNotificationArea[] = {
   B("enabled", "notificationArea.enabled", 1),
   I("numItems", "notificationArea.numItems", 0),
};

bool ReadmeNameAccepted(const char *name)
{
   static const char *const endings[] = {".txt", ".doc", ".docx", ".htm", ".html", ".rtf"};
   ssize_t len = Unicode_LengthInCodePoints(name);
   for (const char *e : endings) {
      ssize_t n = static_cast<ssize_t>(strlen(e));
      if (len >= n && Unicode_CompareRange(name, len - n, n, e, 0, n, true) == 0) {
         return true;
      }
   }
   return false;
}

}  // namespace

extern "C" {

/* ---- Identity, platform and tools switches ---- */

int VmdbVmCfgReadMisc(VmdbCtx *ctx, const char *cfgPath, ConfigOps *ops)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   for (const MiscRow &m : kMisc) {
      TRY(ReadMiscRow(ctx, cfgPath, ops, m.row));
   }
   return LogFailed("VmdbVmCfgReadMisc", ret);
}

int VmdbVmCfgWriteMiscSince(VmdbCtx *ctx, ConfigOps *ops, const bool *vmdebugBefore,
                            bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   for (int w = 1; w <= 77 && ret >= 0; w++) {
      for (const MiscRow &m : kMisc) {
         if (m.w == w) {
            ret = WriteMiscRow(ctx, ops, m.row, vmdebugBefore, changed);
            break;
         }
      }
   }
   return ret;
}

int VmdbVmCfgWriteMisc(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return VmdbVmCfgWriteMiscSince(ctx, ops, nullptr, changed);
}

bool VmdbVmCfgVmdebugDisabled(ConfigOps *ops)
{
   return ops->GetBool(ops, false, kVmdebugKey);
}

/* ---- opt and priority ---- */

int VmdbVmCfgReadOpt(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "opt/"));
   TRY(VmdbVmCfgReadStr(ctx, "redoLogDir", ops, RedoLogKey(cfgVersion), nullptr));
   for (const Row &r : kOpt) {
      TRY(ReadRow(ctx, ops, OptRow(r), r.key));
   }
   return LogFailed("VmdbVmCfgReadOpt", ret);
}

int VmdbVmCfgWriteOpt(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "opt/"));
   TRY(VmdbVmCfgWriteStr(ctx, "redoLogDir", ops, RedoLogKey(cfgVersion), nullptr, changed));
   for (const Row &r : kOpt) {
      if (!Is(r, "kvmDirectKey")) {
         TRY(WriteRow(ctx, ops, OptRow(r), r.key, changed));
      }
   }
   return ret;
}

int VmdbVmCfgReadPriority(VmdbCtx *ctx, ConfigOps *ops)
{
   return LogFailed("VmdbVmCfgReadPriority", ReadGroup(ctx, ops, "priority/", kPriorityRows));
}

int VmdbVmCfgWritePriority(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "priority/", kPriorityRows, changed);
}

/* ---- Guest isolation ---- */

int VmdbVmCfgRWGuestIsolation(VmdbCtx *ctx, ConfigOps *ops, bool read, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "guestIsolation/"));
   char child[VMDB_PATH_SIZE];
   TRY(Vmdb_GetNextChild(ctx, "", child));
   VmdbDb *db = Vmdb_GetCtxDb(ctx);
   while (ret == 0) {
      VmdbSchemaInfo info;
      memset(&info, 0, sizeof info);
      std::string schemaPath = std::string(saved.path) + "guestIsolation/" + child;
      ret = VmdbDb_GetSchemaInfo(db, schemaPath.c_str(), &info);
      if (ret < 0) {
         break;
      }
      bool dflt = info.defaultValue != nullptr && strcmp(info.defaultValue, "1") == 0;
      VmdbDb_FreeSchemaInfo(db, &info);
      std::string key = IsolationKey(child);
      ret = read ? VmdbVmCfgReadBool(ctx, child, ops, key.c_str(), dflt)
                 : VmdbVmCfgWriteBool(ctx, child, ops, key.c_str(), dflt, changed);
      if (ret >= 0) {
         ret = Vmdb_GetNextSibling(ctx, child, child);
      }
   }
   return LogFailed("VmdbVmCfgRWGuestIsolation", ret);
}

/* ---- CPUID masks ---- */

static int CpuIdRows(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   static const char *const leaves[][2] = {
      {"0", "0"}, {"1", "1"}, {"80000000", "80"}, {"80000001", "81"}, {"80000008", "88"}};
   static const char *const regs[] = {"eax", "ebx", "ecx", "edx"};
   int ret = 0;
   for (const auto &leaf : leaves) {
      for (const char *reg : regs) {
         for (const char *variant : {"", "amd"}) {
            bool amd = variant[0] != '\0';
            std::string key = Fmt("cpuid.%s.%s%s", leaf[0], reg, amd ? ".amd" : "");
            std::string node = Fmt("cpuid/cpuid_%s_%s%s", leaf[1], reg, amd ? "_amd" : "");
            if (changed == nullptr) {
               TRY(VmdbVmCfgReadStr(ctx, node.c_str(), ops, key.c_str(), nullptr));
            } else {
               TRY(VmdbVmCfgWriteStr(ctx, node.c_str(), ops, key.c_str(), nullptr, changed));
            }
         }
      }
   }
   return ret;
}

int VmdbVmCfgReadCpuId(VmdbCtx *ctx, ConfigOps *ops)
{
   return LogFailed("VmdbVmCfgReadCpuId", CpuIdRows(ctx, ops, nullptr));
}

int VmdbVmCfgWriteCpuId(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return CpuIdRows(ctx, ops, changed);
}

/* ---- Rolling tiers and the undo point ---- */

int VmdbVmCfgReadRollingTiers(VmdbCtx *ctx, ConfigOps *ops)
{
   SavedPath saved(ctx);
   RbTreeStr *seen = RbTreeStr_Create();
   if (seen == nullptr) {
      return LogFailed("VmdbVmCfgReadRollingTiers", VMDB_E_NOMEM);
   }
   int ret = saved.status;
   int32_t n = ops->GetInt(ops, 0, "snapshot.numRollingTiers");
   TRY(VmdbVmCfgSetInt(ctx, "snapshot/numRollingTiers", n));
   TRY(Vmdb_SetCurrentPath(ctx, "snapshot/rollingTier/"));
   char here[VMDB_PATH_SIZE];
   TRY(Vmdb_GetCurrentPath(ctx, here));
   for (int32_t i = 0; ret >= 0 && i < n; i++) {
      std::string elem = Fmt("#%x/", static_cast<unsigned>(i));
      if (RbTreeStr_Insert(seen, elem.c_str(), nullptr) == nullptr) {
         ret = VMDB_E_NOMEM;
         break;
      }
      ret = Vmdb_SetCurrentPath(ctx, elem.c_str());
      TRY(VmdbVmCfgSetInt(ctx, "index", i));
      for (const Row &r : kTierRows) {
         TRY(ReadRow(ctx, ops, r, Fmt("rollingTier%d.%s", i, r.key).c_str()));
      }
      int back = Vmdb_SetCurrentPath(ctx, here);
      if (ret >= 0) {
         ret = back;
      }
   }
   if (ret >= 0) {
      std::vector<std::string> elems;
      ret = ListElements(ctx, "#", &elems);
      for (size_t k = 0; ret >= 0 && k < elems.size(); k++) {
         if (RbTreeStr_Find(seen, elems[k].c_str()) == nullptr) {
            int r = Vmdb_Unset(ctx, elems[k].c_str());
            if (r < 0) {
               ret = r;
            }
         }
      }
   }
   RbTreeStr_Destroy(seen);
   return LogFailed("VmdbVmCfgReadRollingTiers", ret);
}

int VmdbVmCfgWriteRollingTiers(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   int32_t n = 0;
   TRY(Vmdb_GetInt(ctx, "snapshot/numRollingTiers", &n));
   std::vector<std::string> elems;
   TRY(ListElements(ctx, "snapshot/rollingTier/#", &elems));
   for (size_t k = 0; ret >= 0 && k < elems.size(); k++) {
      int32_t index = 0;
      ret = Vmdb_SetCurrentPath(ctx, elems[k].c_str());
      TRY(Vmdb_GetInt(ctx, "index", &index));
      if (ret >= 0 && static_cast<uint32_t>(index) < static_cast<uint32_t>(n)) {
         for (const Row &r : kTierRows) {
            TRY(WriteRow(ctx, ops, r, Fmt("rollingTier%d.%s", index, r.key).c_str(), changed));
         }
      }
      int back = saved.Restore();
      if (ret >= 0) {
         ret = back;
      }
   }
   if (ret >= 0) {
      VmdbVmCfgSyncInt(ops, "snapshot.numRollingTiers", 0, n, changed);
   }
   return LogFailed("VmdbVmCfgWriteRollingTiers", ret);
}

int VmdbVmCfgReadUndopoint(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion, int32_t,
                           RbTreeStr *)
{
   bool old = cfgVersion <= 7;
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "undopoint/"));
   TRY(VmdbVmCfgReadBool(ctx, "protected", ops,
                         old ? "undopoint.protected" : "snapshot.protected", false));
   TRY(VmdbVmCfgReadChoice(ctx, "action", ops, old ? "undopoint.action" : "snapshot.action",
                           nullptr, kUndoAction));
   return ret;
}

int VmdbVmCfgWriteUndopoint(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion, bool *changed)
{
   bool old = cfgVersion <= 7;
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "undopoint/"));
   TRY(VmdbVmCfgWriteBool(ctx, "protected", ops,
                          old ? "undopoint.protected" : "snapshot.protected", false, changed));
   /* "default" stands for no action: a key the table has no row for. */
   char action[VMDB_PATH_SIZE] = "";
   TRY(Vmdb_Get(ctx, "action", action, sizeof action));
   if (ret >= 0 && strcmp(action, "default") != 0) {
      ret = VmdbVmCfgWriteChoice(ctx, "action", ops, old ? "undopoint.action" : "snapshot.action",
                                 nullptr, kUndoAction, changed);
   }
   return ret;
}

/* ---- Shared folders and SHAREFS usability ---- */

int VmdbVmCfgReadSharedFolders(VmdbCtx *ctx, ConfigOps *ops)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_Unset(ctx, "sharedFolder"));
   int32_t n = ops->GetInt(ops, 0, "sharedFolder.maxNum");
   /* The bound is the file's own word and may be as high as an int goes;
    * walking every number below it would take hours.  Only a number whose
    * present key the file holds can name a folder, so those are the ones
    * looked at, in ascending order as before. */
   size_t found = 0;
   std::unique_ptr<uint32_t, decltype(&free)> numbers(
      ret >= 0 ? ConfigOps_NumberedKeys(ops, "sharedFolder", "present", INT32_MAX, n, true,
                                        &found)
               : nullptr,
      &free);
   for (size_t k = 0; ret >= 0 && k < found; k++) {
      int32_t i = static_cast<int32_t>(numbers.get()[k]);
      if (!ops->GetBool(ops, false, Fmt("sharedFolder%d.present", i).c_str())) {
         continue;
      }
      ret = Vmdb_SetCurrentPath(ctx, Fmt("sharedFolder/#%x/", static_cast<unsigned>(i)).c_str());
      /* Read in present: an element exists only for a present folder. */
      TRY(VmdbVmCfgSetBool(ctx, "present", true));
      for (const Row &r : kFolderRows) {
         if (!Is(r, "present")) {
            TRY(ReadRow(ctx, ops, r, Fmt("sharedFolder%d.%s", i, r.key).c_str()));
         }
      }
      int back = saved.Restore();
      if (ret >= 0) {
         ret = back;
      }
   }
   return LogFailed("VmdbVmCfgReadSharedFolders", ret);
}

int VmdbVmCfgWriteSharedFolders(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   std::vector<std::string> elems;
   TRY(ListElements(ctx, "sharedFolder/#", &elems));
   std::vector<uint32_t> written;
   uint64_t bound = 0;
   for (size_t k = 0; ret >= 0 && k < elems.size(); k++) {
      uint32_t number = 0;
      if (!ElementNumber(elems[k].c_str(), "sharedFolder/#", &number) || number > INT32_MAX - 1) {
         continue;
      }
      written.push_back(number);
      ret = Vmdb_SetCurrentPath(ctx, elems[k].c_str());
      for (const Row &r : kFolderRows) {
         TRY(WriteRow(ctx, ops, r, Fmt("sharedFolder%u.%s", number, r.key).c_str(), changed));
      }
      int back = saved.Restore();
      if (ret >= 0) {
         ret = back;
      }
      if (number + 1ull > bound) {
         bound = number + 1ull;
      }
   }
   int32_t oldBound = ops->GetInt(ops, 0, "sharedFolder.maxNum");
   /* The bound covers the highest folder written, so that a folder above
    * the number of elements is found by the next read. */
   if (ret >= 0) {
      VmdbVmCfgSyncInt(ops, "sharedFolder.maxNum", 0, static_cast<int32_t>(bound), changed);
   }
   /* A folder the tree no longer has keeps its keys in the file; unless it
    * is marked absent, the next read brings it back when it lies below the
    * bound (a removal that left a gap), or when a later folder raises the
    * bound above it.  Its other keys stay, as every write of a folder sets
    * them all.  Keys above both bounds were never in view and are left for
    * the write that raises the bound over them. */
   if (ret >= 0) {
      uint64_t limit = std::max<uint64_t>(bound, oldBound > 0 ? oldBound : 0);
      size_t found = 0;
      std::unique_ptr<uint32_t, decltype(&free)> present(
         ConfigOps_NumberedKeys(ops, "sharedFolder", "present", INT32_MAX,
                                static_cast<int64_t>(limit), false, &found),
         &free);
      std::sort(written.begin(), written.end());
      for (size_t k = 0; k < found; k++) {
         uint32_t number = present.get()[k];
         if (!std::binary_search(written.begin(), written.end(), number)) {
            VmdbVmCfgSyncBool(ops, Fmt("sharedFolder%u.present", number).c_str(), false, false,
                              changed);
         }
      }
   }
   return ret;
}

int VmdbVmCfgReadSharefsUsability(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "sharefsUsability/"));
   char here[VMDB_PATH_SIZE];
   TRY(Vmdb_GetCurrentPath(ctx, here));
   TRY(VmdbVmCfgReadBool(ctx, "mapRootShare", ops, "sharefs.mapRootShare", false));
   TRY(VmdbVmCfgReadBool(ctx, "linkRootShare", ops, "sharefs.linkRootShare", false));
   TRY(Vmdb_Unset(ctx, "redirectShellFolder"));
   int32_t n = ops->GetInt(ops, 0, "sharefs.redirectShellFolder.maxNum");
   for (int32_t i = 0; ret >= 0 && i < n; i++) {
      ret = Vmdb_SetCurrentPath(
         ctx, Fmt("redirectShellFolder/#%x/", static_cast<unsigned>(i)).c_str());
      TRY(VmdbVmCfgReadStr(ctx, "name", ops, Fmt("sharefs.redirectShellFolder%d.name", i).c_str(),
                           nullptr));
      TRY(VmdbVmCfgReadBool(ctx, "enabled", ops,
                            Fmt("sharefs.redirectShellFolder%d.enabled", i).c_str(), false));
      int back = Vmdb_SetCurrentPath(ctx, here);
      if (ret >= 0) {
         ret = back;
      }
   }
   return ret;
}

int VmdbVmCfgWriteSharefsUsability(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "sharefsUsability/"));
   char here[VMDB_PATH_SIZE];
   TRY(Vmdb_GetCurrentPath(ctx, here));
   TRY(VmdbVmCfgWriteBool(ctx, "mapRootShare", ops, "sharefs.mapRootShare", false, changed));
   TRY(VmdbVmCfgWriteBool(ctx, "linkRootShare", ops, "sharefs.linkRootShare", false, changed));
   std::vector<std::string> elems;
   TRY(ListElements(ctx, "redirectShellFolder/#", &elems));
   uint64_t bound = 0;
   for (size_t k = 0; ret >= 0 && k < elems.size(); k++) {
      uint32_t number = 0;
      if (!ElementNumber(elems[k].c_str(), "redirectShellFolder/#", &number) ||
          number > INT32_MAX - 1) {
         continue;
      }
      ret = Vmdb_SetCurrentPath(ctx, elems[k].c_str());
      TRY(VmdbVmCfgWriteStr(ctx, "name", ops,
                            Fmt("sharefs.redirectShellFolder%u.name", number).c_str(), nullptr,
                            changed));
      TRY(VmdbVmCfgWriteBool(ctx, "enabled", ops,
                             Fmt("sharefs.redirectShellFolder%u.enabled", number).c_str(), false,
                             changed));
      int back = Vmdb_SetCurrentPath(ctx, here);
      if (ret >= 0) {
         ret = back;
      }
      if (number + 1ull > bound) {
         bound = number + 1ull;
      }
   }
   if (ret >= 0) {
      VmdbVmCfgSyncInt(ops, "sharefs.redirectShellFolder.maxNum", 0,
                       static_cast<int32_t>(bound), changed);
   }
   return ret;
}

/* ---- Tools and power ---- */

int VmdbVmCfgReadToolScripts(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   return ReadGroup(ctx, ops, "toolScripts/", kToolScripts);
}

int VmdbVmCfgWriteToolScripts(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "toolScripts/", kToolScripts, changed);
}

int VmdbVmCfgReadToolPolicies(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   return ReadGroup(ctx, ops, "toolPolicies/", kToolPolicies);
}

int VmdbVmCfgWriteToolPolicies(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "toolPolicies/", kToolPolicies, changed);
}

int VmdbVmCfgReadToolsPendingDeployPkg(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t,
                                       RbTreeStr *)
{
   return ReadGroup(ctx, ops, "toolsDeployPkg/", kDeployPkg);
}

int VmdbVmCfgWriteToolsPendingDeployPkg(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "toolsDeployPkg/", kDeployPkg, changed);
}

int VmdbVmCfgReadPowerType(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   int ret = ReadGroup(ctx, ops, "powerType/", kPowerTypes);
   for (const Row &r : kPowerTypes) {
      std::string node = std::string("powerType/") + r.node;
      if (ret >= 0 && Vmdb_TestEqual(ctx, node.c_str(), "default") == 0) {
         ret = VmdbVmCfg_SetIfModified(ctx, node.c_str(), "soft");
      }
   }
   return ret;
}

int VmdbVmCfgWritePowerType(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "powerType/", kPowerTypes, changed);
}

/* ---- Appliance view, Panemo, notification area, readme ---- */

int VmdbVmCfgReadApplianceView(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   return ReadGroup(ctx, ops, "applianceView/", kApplianceView);
}

int VmdbVmCfgWriteApplianceView(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "applianceView/", kApplianceView, changed);
}

int VmdbVmCfgReadPanemo(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   int ret = Vmdb_SetBool(ctx, "panemo/showTaskbar", false);
   TRY(ReadGroup(ctx, ops, "panemo/", kPanemo));
   return ret;
}

int VmdbVmCfgWritePanemo(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "panemo/", kPanemo, changed);
}

int VmdbVmCfgReadNotificationArea(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t,
                                  RbTreeStr *)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "notificationArea/"));
   char here[VMDB_PATH_SIZE];
   TRY(Vmdb_GetCurrentPath(ctx, here));
   for (const Row &r : kNotificationArea) {
      TRY(ReadRow(ctx, ops, r, r.key));
   }
   int32_t n = ops->GetInt(ops, 0, "notificationArea.numItems");
   for (int32_t i = 0; ret >= 0 && i < n; i++) {
      ret = Vmdb_SetCurrentPath(ctx, Fmt("item/#%x/", static_cast<unsigned>(i)).c_str());
      TRY(VmdbVmCfgReadStr(ctx, "id", ops, Fmt("notificationArea.item%d.id", i).c_str(),
                           nullptr));
      TRY(VmdbVmCfgReadBool(ctx, "visible", ops,
                            Fmt("notificationArea.item%d.visible", i).c_str(), true));
      int back = Vmdb_SetCurrentPath(ctx, here);
      if (ret >= 0) {
         ret = back;
      }
   }
   return ret;
}

int VmdbVmCfgWriteNotificationArea(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "notificationArea/"));
   char here[VMDB_PATH_SIZE];
   TRY(Vmdb_GetCurrentPath(ctx, here));
   TRY(VmdbVmCfgWriteBool(ctx, "enabled", ops, "notificationArea.enabled", true, changed));
   std::vector<std::string> elems;
   TRY(ListElements(ctx, "item/#", &elems));
   uint32_t k = 0;
   for (; ret >= 0 && k < elems.size(); k++) {
      ret = Vmdb_SetCurrentPath(ctx, elems[k].c_str());
      TRY(VmdbVmCfgWriteStr(ctx, "id", ops, Fmt("notificationArea.item%u.id", k).c_str(),
                            nullptr, changed));
      TRY(VmdbVmCfgWriteBool(ctx, "visible", ops,
                             Fmt("notificationArea.item%u.visible", k).c_str(), true, changed));
      int back = Vmdb_SetCurrentPath(ctx, here);
      if (ret >= 0) {
         ret = back;
      }
   }
   /* The items are renumbered by walk order: the count is the number
    * written, or removed items would come back with the next read. */
   if (ret >= 0) {
      VmdbVmCfgSyncInt(ops, "notificationArea.numItems", 0, static_cast<int32_t>(k), changed);
   }
   return ret;
}

int VmdbVmCfgReadReadme(VmdbCtx *ctx, ConfigOps *ops)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   int32_t n = ops->GetInt(ops, 0, "readme.numFiles");
   for (int32_t i = 0; ret >= 0 && i < n; i++) {
      std::string key = Fmt("readme%d.fileName", i);
      ret = Vmdb_SetCurrentPath(ctx, Fmt("readme/#%x/", static_cast<unsigned>(i)).c_str());
      if (ret < 0) {
         break;
      }
      Text name(ops->GetString(ops, nullptr, key.c_str()));
      if (name == nullptr) {
         Warning("%s: Missing \"%s\".\n", "VmdbVmCfgReadReadme", key.c_str());
         break;
      }
      if (ReadmeNameAccepted(name.get())) {
         ret = VmdbVmCfg_SetIfModified(ctx, "fileName", name.get());
      } else {
         Log("%s: skipping potentially unsafe readme item %s\n", "VmdbVmCfgReadReadme",
             name.get());
      }
      int back = saved.Restore();
      if (ret >= 0) {
         ret = back;
      }
   }
   return LogFailed("VmdbVmCfgReadReadme", ret);
}

/* ---- Remote display ---- */

int VmdbVmCfgReadVNC(VmdbCtx *ctx, ConfigOps *ops)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "vnc/"));
   TRY(VmdbVmCfgReadBool(ctx, "enabled", ops, "RemoteDisplay.vnc.enabled", false));
   TRY(VmdbVmCfgReadInt(ctx, "port", ops, "RemoteDisplay.vnc.port", 5900));
   TRY(VmdbVmCfgReadStr(ctx, "ip", ops, "RemoteDisplay.vnc.ip", nullptr));
   if (ret < 0) {
      return LogFailed("VmdbVmCfgReadVNC", ret);
   }
   char *password = ops->GetString(ops, nullptr, "RemoteDisplay.vnc.password");
   char *keyText = nullptr;
   if (password != nullptr) {
      uint8_t key[9] = {0};
      size_t n = strnlen(password, 8);
      memcpy(key, password, n);
      explicit_bzero(password, strlen(password));
      free(password);
      uint32_t schedule[DES_SCHEDULE_WORDS];
      Des_SetKey(key, DES_DIRECTION_ENCRYPT);
      explicit_bzero(key, sizeof key);
      Des_CopyKeySchedule(schedule);
      bool encoded = Base64_EasyEncode(reinterpret_cast<const uint8_t *>(schedule),
                                       sizeof schedule, &keyText);
      explicit_bzero(schedule, sizeof schedule);
      if (!encoded) {
         return LogFailed("VmdbVmCfgReadVNC", VMDB_E_NOMEM);
      }
      /* The key is set only when it differs: a read must not modify the
       * caller's configuration, which a later write-back would store. */
      char *current = ops->GetString(ops, nullptr, "RemoteDisplay.vnc.key");
      if (current == nullptr || strcmp(current, keyText) != 0) {
         ops->SetString(ops, keyText, "RemoteDisplay.vnc.key");
      }
      if (current != nullptr) {
         explicit_bzero(current, strlen(current));
         free(current);
      }
   } else {
      keyText = ops->GetString(ops, nullptr, "RemoteDisplay.vnc.key");
   }
   ret = VmdbVmCfg_SetIfModified(ctx, "key", keyText);
   if (keyText != nullptr) {
      explicit_bzero(keyText, strlen(keyText));
      free(keyText);
   }
   return LogFailed("VmdbVmCfgReadVNC", ret);
}

}  // extern "C"
