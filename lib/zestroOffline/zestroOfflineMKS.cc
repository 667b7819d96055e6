/*
 * The MKS back end: display, 3D, keyboard and remote-display settings of a
 * powered-off VM.
 *
 * The remote-display key a VNC password gives is computed for the query
 * only: the configuration is never changed by a query, so a later
 * write-back of the handle does not store a key nobody asked to store.
 * Every buffer that held the password or its schedule is wiped.
 */
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <utility>

#include "crypto/des.h"
#include "core/base64.h"
#include "snapshot/snapshot.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"

namespace {

typedef MKSFieldsShared Fields;
typedef ZestroOfflineImplMKSTable Table;

const char kRenderer[] = "mks.use3dRenderer";
const char kKeyboardFilter[] = "mks.keyboardFilter";
const char kVncPassword[] = "RemoteDisplay.vnc.password";
const char kVncKey[] = "RemoteDisplay.vnc.key";
const char kVmState[] = "checkpoint.vmState";
const int32_t kRemoteDisplayConnectionsLimit = 40;

/* Row 0 is the default; "automatic" is 2, not its position. */
const ZestroEnumName kRenderers[] = {
   {"automatic", 2}, {"hardware", 0}, {"software", 1}, {nullptr, -1},
};
const ZestroEnumName kKeyboardFilters[] = {
   {"off", 0}, {"allow", 1}, {"require", 2}, {nullptr, -1},
};

struct BoolKey {
   const char *key;
   bool defaultValue;
   bool Fields::*field;
   void (*Table::*setter)(ZestroOffline *, MsgList **, bool);
};

const BoolKey kBoolKeys[] = {
   {"svga.autodetect", true, &Fields::autoDetect, &Table::SetSVGAAutoDetect},
   {"mks.enable3d", false, &Fields::accel3d, &Table::SetAccel3d},
   {"gui.fullScreenAtPowerOn", false, &Fields::fullScreenAtPowerOn,
    &Table::SetFullScreenAtPowerOn},
   {"gui.fullScreenOnAllHostDisplays", false, &Fields::fullScreenOnAllHostDisplays,
    &Table::SetFullScreenOnAllHostDisplays},
   {"RemoteDisplay.vnc.enabled", false, &Fields::vncEnabled, &Table::SetVNCEnable},
};

bool ValidPort(int32_t v) { return v >= 0 && v <= 65535; }
bool ValidConnections(int32_t v) { return v >= -1 && v <= 40; }
bool ValidGraphicsMemory(int32_t v) { return v > 0 && v % 4096 == 0; }
bool ValidNumDisplays(int32_t v) { return v >= 1 && v <= 10; }
bool ValidVram(int32_t v) { return v >= 1 && v <= 1073741824 && v % 1024 == 0; }

typedef ZestroOfflineIntKey<Fields, Table> IntKey;

const IntKey kIntKeys[] = {
   {"svga.numDisplays", 1, &Fields::numDisplays, &Table::SetSVGANumDisplays, ValidNumDisplays,
    MSGID(mks.invalidNumDisplays) "Number of displays (%d) is invalid."},
   {"svga.vramSize", 16777216, &Fields::vramSize, &Table::SetSVGAVramSize, ValidVram,
    MSGID(mks.invalidVramSize) "Video RAM (VRAM) size (%d) is invalid."},
   {"svga.graphicsMemoryKB", 262144, &Fields::graphicsMemoryKB, &Table::SetSVGAGraphicsMemoryKB,
    ValidGraphicsMemory, MSGID(mks.invalidGraphicsMemory) "Graphics memory size (%d) is invalid."},
   {"RemoteDisplay.maxConnections", 40, &Fields::maxRemoteDisplayConnections,
    &Table::SetMaxRemoteDispConnections, ValidConnections,
    MSGID(mks.invalidMaxConnections) "Maximum number of display connections (%d) is invalid."},
   {"RemoteDisplay.vnc.port", 5900, &Fields::vncPort, &Table::SetVNCPort, ValidPort,
    MSGID(mks.invalid.port.number) "The port number %d is invalid."},
   {"svga.maxWidth", 2560, &Fields::maxWidth, nullptr, nullptr, nullptr},
   {"svga.maxHeight", 1600, &Fields::maxHeight, nullptr, nullptr, nullptr},
};

/* Texts with an absent default.  emptyOnly: only an empty text is refused
 * (an absent one removes the key); otherwise absent is refused too. */
struct TextKey {
   const char *key;
   const char *defaultValue;
   char *Fields::*field;
   void (*Table::*setter)(ZestroOffline *, MsgList **, const char *);
   bool emptyOnly;
   const char *invalid;
};

const TextKey kTextKeys[] = {
   {"keyboardAndMouseProfile", nullptr, &Fields::keyboardAndMouseProfile,
    &Table::SetKeyboardAndMouseProfile, false,
    MSGID(mks.invalidKeyboardMouseProf) "The keyboard mouse profile is invalid."},
   {"fullScreenSwitch.directKey", nullptr, &Fields::kvmDirectKey, &Table::SetKvmDirectKey, false,
    MSGID(mks.invalidKvmDirectKey) "The KVM direct key value is invalid."},
   {"RemoteDisplay.vnc.ip", nullptr, &Fields::vncIP, &Table::SetVNCAddressString, true,
    MSGID(mks.invalidAddressString) "The address string is invalid."},
   {"RemoteDisplay.vnc.keyMapFile", nullptr, &Fields::vncKeyMapFile, &Table::SetVNCKeyMapFile,
    true, MSGID(mks.invalidKeyMapPath) "The key map path is invalid."},
   {"RemoteDisplay.vnc.keyMap", "us", &Fields::vncKeyMap, &Table::SetVNCKeyMap, true,
    MSGID(mks.invalidKeyMap) "The key map is invalid."},
   {kVncKey, nullptr, nullptr, &Table::SetVNCKey, true,
    MSGID(mks.invalidKey) "The key is invalid."},
};

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

/* ---- Query ---- */

/* The Base64 text of the encryption schedule of the password's first 8
 * bytes (zero-padded), or NULL without a password. */
char *VncKeyFromPassword(ConfigOps *ops)
{
   char *password = ops->GetString(ops, nullptr, kVncPassword);
   if (password == nullptr) {
      return nullptr;
   }
   uint8_t key[8] = {0};
   size_t length = strlen(password);
   memcpy(key, password, length < sizeof key ? length : sizeof key);
   explicit_bzero(password, length);
   free(password);
   uint32_t schedule[DES_SCHEDULE_WORDS];
   Des_SetKey(key, DES_DIRECTION_ENCRYPT);
   Des_CopyKeySchedule(schedule);
   explicit_bzero(key, sizeof key);
   char *text = nullptr;
   if (!Base64_EasyEncode((const uint8_t *)schedule, sizeof schedule, &text)) {
      text = nullptr;
   }
   explicit_bzero(schedule, sizeof schedule);
   return text;
}

void ReadScreenData(ZestroOffline *handle, ConfigOps *ops, Fields *fields)
{
   SnapshotScreenshotList list = {};
   SnapshotError err;
   if (handle->snapshotUid >= 1) {
      err = Snapshot_GetScreenshot(handle->path, handle->keyLocatorState, handle->userRing,
                                   (uint32_t)handle->snapshotUid, &list);
   } else {
      char *state = ops->GetString(ops, nullptr, kVmState);
      bool saved = state != nullptr && state[0] != '\0';
      free(state);
      if (!saved) {
         return;
      }
      err = Snapshot_GetSuspendedScreenshotEx(handle->path, handle->keyLocatorState,
                                              handle->userRing, &list);
   }
   if (err.code == SNAPSHOT_SUCCESS && list.count > 0 && list.entries[0].image != nullptr &&
       list.entries[0].imageLength > 0) {
      fields->screenData = (uint8_t *)malloc(list.entries[0].imageLength);
      if (fields->screenData != nullptr) {
         memcpy(fields->screenData, list.entries[0].image, list.entries[0].imageLength);
         fields->screenDataLength = list.entries[0].imageLength;
      }
   }
   SnapshotScreenshotFree(&list);
}

void Query(ZestroOffline *handle, MsgList **, Fields *fields)
{
   ConfigOps *ops = Ops(handle);
   for (const BoolKey &row : kBoolKeys) {
      fields->*row.field = ops->GetBool(ops, row.defaultValue, row.key);
   }
   for (const IntKey &row : kIntKeys) {
      fields->*row.field = ops->GetInt(ops, row.defaultValue, row.key);
   }
   for (const TextKey &row : kTextKeys) {
      if (row.field != nullptr) {
         fields->*row.field = ops->GetString(ops, row.defaultValue, row.key);
      }
   }
   fields->renderer = Zestro_ConfigGetEnum(ops, kRenderer, kRenderers);
   fields->keyboardFilter = Zestro_ConfigGetEnum(ops, kKeyboardFilter, kKeyboardFilters);
   fields->remoteDisplayConnectionsLimit = kRemoteDisplayConnectionsLimit;
   fields->vncKey = VncKeyFromPassword(ops);
   if (fields->vncKey == nullptr) {
      fields->vncKey = ops->GetString(ops, nullptr, kVncKey);
   }
   ReadScreenData(handle, ops, fields);
}

/* ---- Setters ---- */

template <size_t I>
void SetBoolKey(ZestroOffline *handle, MsgList **, bool value)
{
   const BoolKey &row = kBoolKeys[I];
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, row.key, row.defaultValue, value);
}

template <size_t I>
void SetIntKey(ZestroOffline *handle, MsgList **messages, int32_t value)
{
   ZestroOfflineSetIntKey(handle, messages, kIntKeys[I], value);
}

template <size_t I>
void SetTextKey(ZestroOffline *handle, MsgList **messages, const char *value)
{
   const TextKey &row = kTextKeys[I];
   if ((value == nullptr && !row.emptyOnly) || (value != nullptr && value[0] == '\0')) {
      MsgList_AppendStr(messages, row.invalid);
      return;
   }
   /* A given text is always written, also when it equals the read default. */
   ConfigOps_SetStringOrRemove(Ops(handle), nullptr, row.key, nullptr, value);
}

void SetSVGAMaxResolution(ZestroOffline *handle, MsgList **messages, int32_t maxHeight,
                          int32_t maxWidth)
{
   if (maxHeight <= 0 || maxWidth <= 0) {
      MsgList_Append(messages, MSGID(mks.badHeightWidth) "The SVGA height and/or width is invalid.");
      return;
   }
   ConfigOps *ops = Ops(handle);
   ConfigOps_SetIntOrRemove(ops, nullptr, "svga.maxHeight", 1600, maxHeight);
   ConfigOps_SetIntOrRemove(ops, nullptr, "svga.maxWidth", 2560, maxWidth);
}

void SetRenderer3d(ZestroOffline *handle, MsgList **, int32_t renderer)
{
   Zestro_ConfigSetEnum(Ops(handle), nullptr, kRenderer, kRenderers, renderer);
}

void SetKeyboardFilter(ZestroOffline *handle, MsgList **, int32_t filter)
{
   Zestro_ConfigSetEnum(Ops(handle), nullptr, kKeyboardFilter, kKeyboardFilters, filter);
}

template <size_t... I>
void RegisterBoolSetters(std::index_sequence<I...>)
{
   ((ZestroOfflineImplMKS.*kBoolKeys[I].setter = SetBoolKey<I>), ...);
}

template <size_t... I>
void RegisterIntSetters(std::index_sequence<I...>)
{
   ((kIntKeys[I].setter != nullptr
        ? (void)(ZestroOfflineImplMKS.*kIntKeys[I].setter = SetIntKey<I>)
        : (void)0),
    ...);
}

template <size_t... I>
void RegisterTextSetters(std::index_sequence<I...>)
{
   ((ZestroOfflineImplMKS.*kTextKeys[I].setter = SetTextKey<I>), ...);
}

}  // namespace

extern "C" void ZestroOfflineRegisterMKS(void)
{
   Table &table = ZestroOfflineImplMKS;
   table.Query = Query;
   RegisterBoolSetters(std::make_index_sequence<std::size(kBoolKeys)>());
   RegisterIntSetters(std::make_index_sequence<std::size(kIntKeys)>());
   RegisterTextSetters(std::make_index_sequence<std::size(kTextKeys)>());
   table.SetSVGAMaxResolution = SetSVGAMaxResolution;
   table.SetRenderer3d = SetRenderer3d;
   table.SetKeyboardFilter = SetKeyboardFilter;
}
