/*
 * Back ends of the VM-wide platform settings of a powered-off VM: virtual
 * sensors, the watchdog, the monitor's security switches, virtual NUMA
 * sizing, the VM's identity and the probing switch.  None takes a device
 * label; every setter checks before it writes, so a refused call changes
 * nothing.
 */
#include <stdlib.h>

#include <string>

#include "hwversion/hwversion.h"
#include "log/log.h"
#include "uuid/uuid.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"

namespace {

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

/* ---- Sensor ---- */

enum SensorType {
   SENSOR_ACCELEROMETER, SENSOR_AMBIENT_LIGHT, SENSOR_COMPASS, SENSOR_GYROMETER,
   SENSOR_INCLINOMETER, SENSOR_LOCATION, SENSOR_ORIENTATION,
};
const int32_t kModeManual = 1;

const ZestroEnumName kSensorTypes[] = {
   {"accelerometer", 0}, {"ambientLight", 1}, {"compass", 2}, {"gyrometer", 3},
   {"inclinometer", 4}, {"location", 5}, {"orientation", 6}, {nullptr, -1},
};
const ZestroEnumName kSensorModes[] = {
   {"disabled", 0}, {"manual", 1}, {"pass-through", 2}, {nullptr, -1},
};

const char *const kNotManual[] = {
   MSGID(sensor.notManual.accelerometer)
   "The accelerometer is not configured for manual data entry.",
   MSGID(sensor.notManual.ambientLight)
   "The ambient light sensor is not configured for manual data entry.",
   MSGID(sensor.notManual.compass) "The compass is not configured for manual data entry.",
   MSGID(sensor.notManual.gyrometer) "The gyrometer is not configured for manual data entry.",
   MSGID(sensor.notManual.inclinometer)
   "The inclinometer is not configured for manual data entry.",
   MSGID(sensor.notManual.location)
   "The location sensor is not configured for manual data entry.",
   MSGID(sensor.notManual.orientation)
   "The orientation sensor is not configured for manual data entry.",
};

std::string SensorKey(int32_t type)
{
   return std::string("sensor.") + kSensorTypes[type].name;
}

int32_t SensorMode(ConfigOps *ops, int32_t type)
{
   return Zestro_ConfigGetEnum(ops, SensorKey(type).c_str(), kSensorModes);
}

/* One manual reading with its check: lower/upper bound a closed range,
 * or only a lower bound of 0 (upper is then unused). */
struct Reading {
   const char *name;
   double value;
   enum { NONE, RANGE, NOT_NEGATIVE } check;
   double lower, upper;
};

/* Writes the readings of type when its mode is manual and every value
 * passes; reports every failure in argument order. */
void SetReadings(ZestroOffline *handle, MsgList **messages, int32_t type, const Reading *readings,
                 size_t count, bool checked)
{
   ConfigOps *ops = Ops(handle);
   bool ok = SensorMode(ops, type) == kModeManual;
   if (!ok) {
      MsgList_AppendStr(messages, kNotManual[type]);
      if (!checked) {
         return;
      }
   }
   std::string sensor = kSensorTypes[type].name;
   for (size_t i = 0; i < count; i++) {
      const Reading &r = readings[i];
      std::string name = sensor + "." + r.name;
      if (r.check == Reading::RANGE && (r.value < r.lower || r.value > r.upper)) {
         MsgList_Append(messages, MSGID(sensor.outOfRange) "Sensor value %s is out of range [%f, %f]: %f.",
                        name.c_str(), r.lower, r.upper, r.value);
         ok = false;
      } else if (r.check == Reading::NOT_NEGATIVE && r.value < 0) {
         MsgList_Append(messages, MSGID(sensor.tooSmall) "Sensor value %s is out of range [%f, infinity): %f.",
                        name.c_str(), 0.0, r.value);
         ok = false;
      }
   }
   if (!ok) {
      return;
   }
   std::string group = SensorKey(type);
   for (size_t i = 0; i < count; i++) {
      ConfigOps_SetDoubleOrRemove(ops, group.c_str(), readings[i].name, 0.0, readings[i].value);
   }
}

template <size_t N>
void SetReadings(ZestroOffline *handle, MsgList **messages, int32_t type,
                 const Reading (&readings)[N], bool checked)
{
   SetReadings(handle, messages, type, readings, N, checked);
}

void SensorSetAccelerometer(ZestroOffline *h, MsgList **m, double x, double y, double z)
{
   const Reading r[] = {{"x", x, Reading::NONE, 0, 0}, {"y", y, Reading::NONE, 0, 0},
                        {"z", z, Reading::NONE, 0, 0}};
   SetReadings(h, m, SENSOR_ACCELEROMETER, r, false);
}

void SensorSetGyrometer(ZestroOffline *h, MsgList **m, double x, double y, double z)
{
   const Reading r[] = {{"x", x, Reading::NONE, 0, 0}, {"y", y, Reading::NONE, 0, 0},
                        {"z", z, Reading::NONE, 0, 0}};
   SetReadings(h, m, SENSOR_GYROMETER, r, false);
}

void SensorSetInclinometer(ZestroOffline *h, MsgList **m, double x, double y, double z)
{
   const Reading r[] = {{"x", x, Reading::RANGE, -180, 180}, {"y", y, Reading::RANGE, -90, 90},
                        {"z", z, Reading::RANGE, 0, 360}};
   SetReadings(h, m, SENSOR_INCLINOMETER, r, true);
}

void SensorSetCompass(ZestroOffline *h, MsgList **m, double north)
{
   const Reading r[] = {{"compensatedMagneticNorth", north, Reading::RANGE, 0, 360}};
   SetReadings(h, m, SENSOR_COMPASS, r, true);
}

void SensorSetAmbientLight(ZestroOffline *h, MsgList **m, double illuminance)
{
   const Reading r[] = {{"illuminance", illuminance, Reading::NOT_NEGATIVE, 0, 0}};
   SetReadings(h, m, SENSOR_AMBIENT_LIGHT, r, true);
}

void SensorSetLocation(ZestroOffline *h, MsgList **m, double latitude, double longitude,
                       double altitude, double horizontal, double vertical)
{
   const Reading r[] = {
      {"latitude", latitude, Reading::RANGE, -180, 180},
      {"longitude", longitude, Reading::RANGE, -180, 180},
      {"altitude", altitude, Reading::NONE, 0, 0},
      {"horizontalAccuracy", horizontal, Reading::NOT_NEGATIVE, 0, 0},
      {"verticalAccuracy", vertical, Reading::NOT_NEGATIVE, 0, 0},
   };
   SetReadings(h, m, SENSOR_LOCATION, r, true);
}

void SensorSetOrientation(ZestroOffline *h, MsgList **m, double a, double b, double c, double d)
{
   const Reading r[] = {{"a", a, Reading::NONE, 0, 0}, {"b", b, Reading::NONE, 0, 0},
                        {"c", c, Reading::NONE, 0, 0}, {"d", d, Reading::NONE, 0, 0}};
   SetReadings(h, m, SENSOR_ORIENTATION, r, false);
}

void SensorSetMode(ZestroOffline *handle, MsgList **, int32_t type, int32_t mode)
{
   ConfigOps *ops = Ops(handle);
   std::string key = SensorKey(type);
   Zestro_ConfigSetEnum(ops, nullptr, key.c_str(), kSensorModes, mode);
   if (mode != kModeManual) {
      ops->UnsetPrefix(ops, (key + ".").c_str());
   }
}

void SensorPurge(ZestroOffline *handle, MsgList **)
{
   ConfigOps *ops = Ops(handle);
   ops->UnsetPrefix(ops, "sensor.");
}

/* The manual readings of one sensor, or zeros unless its mode is manual. */
void ReadSensor(ConfigOps *ops, int32_t type, int32_t *mode,
                std::initializer_list<std::pair<const char *, double *>> readings)
{
   *mode = SensorMode(ops, type);
   if (*mode != kModeManual) {
      return;
   }
   ConfigOps *view = ConfigOps_CreatePrefixed(ops, "sensor.%s.", kSensorTypes[type].name);
   for (const auto &r : readings) {
      *r.second = view->GetDouble(view, 0.0, r.first);
   }
   ConfigOps_Free(view);
}

void SensorQuery(ZestroOffline *handle, MsgList **, SensorFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   ReadSensor(ops, SENSOR_ACCELEROMETER, &f->accelerometer.mode,
              {{"x", &f->accelerometer.x}, {"y", &f->accelerometer.y},
               {"z", &f->accelerometer.z}});
   ReadSensor(ops, SENSOR_AMBIENT_LIGHT, &f->ambientLight.mode,
              {{"illuminance", &f->ambientLight.illuminance}});
   ReadSensor(ops, SENSOR_COMPASS, &f->compass.mode,
              {{"compensatedMagneticNorth", &f->compass.compensatedMagneticNorth}});
   ReadSensor(ops, SENSOR_GYROMETER, &f->gyrometer.mode,
              {{"x", &f->gyrometer.x}, {"y", &f->gyrometer.y}, {"z", &f->gyrometer.z}});
   ReadSensor(ops, SENSOR_INCLINOMETER, &f->inclinometer.mode,
              {{"x", &f->inclinometer.x}, {"y", &f->inclinometer.y},
               {"z", &f->inclinometer.z}});
   ReadSensor(ops, SENSOR_LOCATION, &f->location.mode,
              {{"latitude", &f->location.latitude}, {"longitude", &f->location.longitude},
               {"altitude", &f->location.altitude},
               {"horizontalAccuracy", &f->location.horizontalAccuracy},
               {"verticalAccuracy", &f->location.verticalAccuracy}});
   ReadSensor(ops, SENSOR_ORIENTATION, &f->orientation.mode,
              {{"a", &f->orientation.a}, {"b", &f->orientation.b}, {"c", &f->orientation.c},
               {"d", &f->orientation.d}});
}

/* ---- VWDT ---- */

const char kVwdtPresent[] = "vwdt.present";

/* FALSE when the method is to do nothing: silently (requirePresent and no
 * watchdog) or with the not-supported message. */
bool VwdtSupported(ZestroOffline *handle, MsgList **messages, bool requirePresent)
{
   ConfigOps *ops = Ops(handle);
   if (requirePresent && !ops->GetBool(ops, false, kVwdtPresent)) {
      return false;
   }
   int32_t version = ops->GetInt(ops, 1, "virtualHW.version");
   if (!HWVersion_OptionSupported((uint32_t)version, "vwdt.available")) {
      MsgList_Append(messages, MSGID(vwdt.notSupported)
                     "Watchdog timer is not supported in this virtual machine.");
      return false;
   }
   return true;
}

void VwdtSetPresent(ZestroOffline *handle, MsgList **messages, bool present)
{
   if (VwdtSupported(handle, messages, false)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, kVwdtPresent, false, present);
   }
}

void VwdtSetRunOnBoot(ZestroOffline *handle, MsgList **messages, bool runOnBoot)
{
   if (VwdtSupported(handle, messages, true)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, "vwdt.runOnBoot", false, runOnBoot);
   }
}

void VwdtPurge(ZestroOffline *handle, MsgList **messages)
{
   if (VwdtSupported(handle, messages, true)) {
      ConfigOps *ops = Ops(handle);
      ops->UnsetPrefix(ops, "vwdt.");
   }
}

void VwdtQuery(ZestroOffline *handle, MsgList **messages, VWDTFieldsShared *f)
{
   if (!VwdtSupported(handle, messages, true)) {
      return;
   }
   ConfigOps *view = ConfigOps_CreatePrefixed(Ops(handle), "vwdt.");
   f->present = view->GetBool(view, false, "present");
   f->runOnBoot = view->GetBool(view, false, "runOnBoot");
   f->watchdogFired = view->GetBool(view, false, "watchdogFired");
   f->isRunning = false;
   ConfigOps_Free(view);
}

/* ---- Monitor ---- */

void MonitorSetEnableVBS(ZestroOffline *handle, MsgList **, bool enable)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, "windows.vbs.enabled", false, enable);
}

void MonitorSetEnableVVTD(ZestroOffline *handle, MsgList **, bool enable)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, "vvtd.enable", false, enable);
}

void MonitorQuery(ZestroOffline *handle, MsgList **, MonitorFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->enableVvtd = ops->GetBool(ops, false, "vvtd.enable");
   f->enableVbs = ops->GetBool(ops, false, "windows.vbs.enabled");
   f->monitorModeIsULM = false;
}

/* ---- VNUMA ---- */

const char kCoresPerNode[] = "numa.vcpu.coresPerNode";
const char kAllowHotadd[] = "numa.allowHotadd";

void VnumaSetCoresPerNumaNode(ZestroOffline *handle, MsgList **, int32_t cores)
{
   ConfigOps_SetIntOrRemove(Ops(handle), nullptr, kCoresPerNode, 0, cores);
}

void VnumaSetExposeVnumaOnCpuHotadd(ZestroOffline *handle, MsgList **, bool expose)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, kAllowHotadd, false, expose);
}

void VnumaQuery(ZestroOffline *handle, MsgList **, VNUMAFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   char *state = ZestroOfflineFindSuspendState(handle, ops);
   bool saved = state != nullptr;
   free(state);
   f->coresPerNumaNode = 0;
   if (ZestroOffline_IsOptionEnabled(handle, "numa.vcpu.coresPerNode.manual")) {
      f->coresPerNumaNode = ops->GetInt(ops, 0, kCoresPerNode);
   }
   if (f->coresPerNumaNode != 0) {
      f->autoCoresPerNumaNode = false;
   } else {
      f->coresPerNumaNode = ops->GetInt(ops, 0, "numa.vcpu.maxPerVirtualNode");
      f->autoCoresPerNumaNode = f->coresPerNumaNode == 0;
      if (f->autoCoresPerNumaNode && saved) {
         f->coresPerNumaNode = ops->GetInt(ops, 0, "numa.autosize.vcpu.maxPerVirtualNode");
         if (f->coresPerNumaNode == 0) {
            Log("The VM does not have NUMA size cookie.\n");
         }
      }
   }
   f->vnumaOnCpuHotaddExposed = ZestroOffline_IsOptionEnabled(handle, kAllowHotadd) &&
                                ops->GetBool(ops, false, kAllowHotadd);
}

/* ---- UUIDTQX ---- */

const ZestroEnumName kUuidActions[] = {
   {nullptr, 0}, {"create", 1}, {"keep", 2}, {"ask", 3}, {nullptr, -1},
};

void UuidSetAction(ZestroOffline *handle, MsgList **, int32_t action)
{
   Zestro_ConfigSetEnum(Ops(handle), nullptr, "uuid.action", kUuidActions, action);
}

void SetUuidText(ZestroOffline *handle, MsgList **messages, const char *key, const char *text,
                 const char *invalid)
{
   uint8_t uuid[UUID_SIZE];
   if (text != nullptr && !UUID_ConvertToBin(uuid, text)) {
      MsgList_Append(messages, invalid, text);
      return;
   }
   ConfigOps_SetStringOrRemove(Ops(handle), nullptr, key, nullptr, text);
}

void UuidSetBios(ZestroOffline *h, MsgList **m, const char *text)
{
   SetUuidText(h, m, "uuid.bios", text,
               MSGID(UUIDTQX.invalidUUIDTQXBios) "The UUIDTQX bios value is invalid %s.");
}

void UuidSetLocation(ZestroOffline *h, MsgList **m, const char *text)
{
   SetUuidText(h, m, "uuid.location", text,
               MSGID(UUIDTQX.invalidUUIDTQXLocation) "The UUIDTQX location value is invalid %s.");
}

void UuidSetHalmUUID(ZestroOffline *h, MsgList **m, const char *text)
{
   SetUuidText(h, m, "halm.uuid", text,
               MSGID(UUIDTQX.invalidUUIDTQXHalmUUID)
               "The UUIDTQX halmUUID field value is invalid %s.");
}

void UuidQuery(ZestroOffline *handle, MsgList **, UUIDTQXFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->uuidAction = Zestro_ConfigGetEnum(ops, "uuid.action", kUuidActions);
   f->uuidBios = ops->GetString(ops, nullptr, "uuid.bios");
   f->uuidLocation = ops->GetString(ops, nullptr, "uuid.location");
   f->halmUUID = ops->GetString(ops, nullptr, "halm.uuid");
}

/* ---- Moltra ---- */

void MoltraSetEnabled(ZestroOffline *handle, MsgList **, bool enable)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, "moltra.enable", false, enable);
}

void MoltraQuery(ZestroOffline *handle, MsgList **, MoltraFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->enabled = ops->GetBool(ops, false, "moltra.enable");
}

}  // namespace

extern "C" void ZestroOfflineRegisterSensor(void)
{
   ZestroOfflineImplSensorTable &t = ZestroOfflineImplSensor;
   t.Query = SensorQuery;
   t.Purge = SensorPurge;
   t.SetMode = SensorSetMode;
   t.SetAccelerometer = SensorSetAccelerometer;
   t.SetAmbientLight = SensorSetAmbientLight;
   t.SetCompass = SensorSetCompass;
   t.SetGyrometer = SensorSetGyrometer;
   t.SetInclinometer = SensorSetInclinometer;
   t.SetLocation = SensorSetLocation;
   t.SetOrientation = SensorSetOrientation;
}

extern "C" void ZestroOfflineRegisterVWDT(void)
{
   ZestroOfflineImplVWDT.Query = VwdtQuery;
   ZestroOfflineImplVWDT.SetPresent = VwdtSetPresent;
   ZestroOfflineImplVWDT.SetRunOnBoot = VwdtSetRunOnBoot;
   ZestroOfflineImplVWDT.Purge = VwdtPurge;
}

extern "C" void ZestroOfflineRegisterMonitor(void)
{
   ZestroOfflineImplMonitor.Query = MonitorQuery;
   ZestroOfflineImplMonitor.SetEnableVBS = MonitorSetEnableVBS;
   ZestroOfflineImplMonitor.SetEnableVVTD = MonitorSetEnableVVTD;
}

extern "C" void ZestroOfflineRegisterVNUMA(void)
{
   ZestroOfflineImplVNUMA.Query = VnumaQuery;
   ZestroOfflineImplVNUMA.SetCoresPerNumaNode = VnumaSetCoresPerNumaNode;
   ZestroOfflineImplVNUMA.SetExposeVnumaOnCpuHotadd = VnumaSetExposeVnumaOnCpuHotadd;
}

extern "C" void ZestroOfflineRegisterUUIDTQX(void)
{
   ZestroOfflineImplUUIDTQX.Query = UuidQuery;
   ZestroOfflineImplUUIDTQX.SetAction = UuidSetAction;
   ZestroOfflineImplUUIDTQX.SetBios = UuidSetBios;
   ZestroOfflineImplUUIDTQX.SetLocation = UuidSetLocation;
   ZestroOfflineImplUUIDTQX.SetHalmUUID = UuidSetHalmUUID;
}

extern "C" void ZestroOfflineRegisterMoltra(void)
{
   ZestroOfflineImplMoltra.Query = MoltraQuery;
   ZestroOfflineImplMoltra.SetEnabled = MoltraSetEnabled;
}
