/*
 * USB device id texts: parsing and formatting in versions 1-5, port paths in
 * their old (nibble-split) and new forms, name tables for the flag words,
 * filters, identity comparison and quirk lists.
 *
 * Invariants: parsing never leaves a half-filled record (a failure clears it)
 * and logs nothing except for the discarded quirk; a port path in the old form
 * (versions 1-3) never holds a port above 15.
 */
#include "usbmisc/usbString.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "usbmisc/usbmiscInt.h"
#include "uuid/uuid.h"

namespace {

struct NameRow {
   uint32_t flag;
   const char *name;
};

struct NameTable {
   const NameRow *rows;
   size_t count;
};

template <size_t N>
constexpr NameTable Table(const NameRow (&rows)[N])
{
   return {rows, N};
}

constexpr NameRow kSpeedRows[] = {
   {USB_SPEED_LOW, "low"},          {USB_SPEED_FULL, "full"},
   {USB_SPEED_HIGH, "high"},        {USB_SPEED_SUPER, "super"},
   {USB_SPEED_SUPERPLUS, "super+"}, {USB_SPEED_SUPER2X2, "super2x2"},
   {USB_SPEED_UNKNOWN, "unknown"},
};
constexpr NameRow kFamilyRows[] = {
   {0x1, "vendor"},        {0x2, "unknown"},        {0x4, "other"},
   {0x8, "audio"},         {0x10, "comm"},          {0x20, "hid"},
   {0x40, "hid-bootable"}, {0x80, "physical"},      {0x100, "imaging"},
   {0x200, "printer"},     {0x400, "storage"},      {0x100000, "storage-bulk"},
   {0x800, "hub"},         {0x1000, "smart-card"},  {0x2000, "security"},
   {0x4000, "video"},      {0x8000, "wireless"},    {0x10000, "bluetooth"},
   {0x20000, "wusb"},      {0x40000, "pda"},
};
constexpr NameRow kDeviceTypeRows[] = {
   {0x8, "virtual-smartcard"}, {0x10, "virtual-hub"},       {0x20, "virtual-hid"},
   {0x40, "virtual-storage"},  {0x80, "virtual-bluetooth"}, {0x100, "virtual-audio"},
   {0x200, "virtual-video"},   {0x400, "virtual-rng"},
};
constexpr NameRow kDeviceTypeV1Rows[] = {
   {0x1, "remote-host"}, {0x2, "remote-client"}, {0x4, "virtual"},
};
constexpr uint32_t kV1Virtual = 0x4;
constexpr NameRow kLocationRows[] = {
   {USB_LOCATION_REMOTE_HOST, "remote-host"}, {USB_LOCATION_REMOTE_CLIENT, "remote-client"},
};
constexpr NameRow kQuirkRows[] = {
   {0x1, "user-defined"},        {0x2, "allow"},            {0x4, "skip-setconfig"},
   {0x8, "needs-boot-camp"},     {0x10, "smart-card"},      {0x20, "skip-reset"},
   {0x40, "skip-refresh"},       {0x80, "force-get-devdesc-len"},
   {0x100, "hid-bootable"},      {0x200, "skip-string255"}, {0x400, "slow-reconnect"},
   {0x800, "changes-speed"},     {0x1000, "bluetooth"},     {0x2000, "never-allow"},
   {0x4000, "pause-pm-policy"},  {0x8000, "built-in"},      {0x10000, "delay-get-desc"},
   {0x20000, "remote-get-desc"}, {0x40000, "never-autoconnect"},
};

constexpr NameTable kSpeed = Table(kSpeedRows);
constexpr NameTable kFamily = Table(kFamilyRows);
constexpr NameTable kDeviceType = Table(kDeviceTypeRows);
constexpr NameTable kDeviceTypeV1 = Table(kDeviceTypeV1Rows);
constexpr NameTable kLocation = Table(kLocationRows);
constexpr NameTable kQuirks = Table(kQuirkRows);

/* Every string the record owns. */
char *UsbDeviceInfo::*const kStringFields[] = {
   &UsbDeviceInfo::name,       &UsbDeviceInfo::host,         &UsbDeviceInfo::hostId,
   &UsbDeviceInfo::serialNum,  &UsbDeviceInfo::virtPath,     &UsbDeviceInfo::instanceId,
   &UsbDeviceInfo::ownerDisplay, &UsbDeviceInfo::ownerTarget, &UsbDeviceInfo::foreign,
};

constexpr uint32_t kMaxVersion = 5;
constexpr uint32_t kOldPathMaxVersion = 3;

bool IsBlank(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool LookUpName(const NameTable &table, const std::string &name, uint32_t *flag)
{
   for (size_t i = 0; i < table.count; i++) {
      if (name == table.rows[i].name) {
         *flag = table.rows[i].flag;
         return true;
      }
   }
   return false;
}

/* The words of a name list: names separated by commas or blanks. */
std::vector<std::string> SplitNames(const std::string &text)
{
   std::vector<std::string> words;
   size_t i = 0;
   while (i < text.size()) {
      if (text[i] == ',' || IsBlank(text[i])) {
         i++;
         continue;
      }
      size_t end = i;
      while (end < text.size() && text[end] != ',' && !IsBlank(text[end])) {
         end++;
      }
      words.push_back(text.substr(i, end - i));
      i = end;
   }
   return words;
}

/* FALSE on the first unknown name. */
bool ParseNames(const NameTable &table, const std::string &text, uint32_t *flags)
{
   uint32_t result = 0;
   for (const std::string &word : SplitNames(text)) {
      uint32_t flag;
      if (!LookUpName(table, word, &flag)) {
         return false;
      }
      result |= flag;
   }
   *flags = result;
   return true;
}

std::string NamesOf(const NameTable &table, uint32_t flags)
{
   std::string out;
   for (size_t i = 0; i < table.count; i++) {
      if ((flags & table.rows[i].flag) == table.rows[i].flag) {
         if (!out.empty()) {
            out += ',';
         }
         out += table.rows[i].name;
      }
   }
   return out;
}

/* A whole-text unsigned number in the given base, no sign or leading blank. */
bool ParseNumber(const std::string &text, int base, uint64_t max, uint64_t *value)
{
   if (text.empty()) {
      return false;
   }
   unsigned char first = static_cast<unsigned char>(text[0]);
   if (base == 16 ? !isxdigit(first) : !isdigit(first)) {
      return false;
   }
   errno = 0;
   char *end = nullptr;
   unsigned long long v = strtoull(text.c_str(), &end, base);
   if (errno != 0 || *end != '\0' || v > max) {
      return false;
   }
   *value = v;
   return true;
}

/* vid or vid:pid as C numbers. */
bool ParseShortForm(const char *text, uint16_t *vid, uint16_t *pid)
{
   std::string s(text);
   size_t colon = s.find(':');
   uint64_t v = 0;
   uint64_t p = 0;
   if (!ParseNumber(s.substr(0, colon), 0, 0xffff, &v)) {
      return false;
   }
   if (colon != std::string::npos && !ParseNumber(s.substr(colon + 1), 0, 0xffff, &p)) {
      return false;
   }
   *vid = static_cast<uint16_t>(v);
   *pid = static_cast<uint16_t>(p);
   return true;
}

char *Dup(const char *s)
{
   return s == nullptr ? nullptr : Util_SafeStrdup(s);
}

void Replace(char **field, const std::string &value)
{
   free(*field);
   *field = Util_SafeStrdup(value.c_str());
}

bool SameText(const char *a, const char *b)
{
   if (a == nullptr || b == nullptr) {
      return a == b;
   }
   return strcmp(a, b) == 0;
}

std::string Escape(const std::string &value)
{
   std::string out;
   for (char c : value) {
      if (IsBlank(c) || c == '\\') {
         out += '\\';
      }
      out += c;
   }
   return out;
}

class Writer {
 public:
   void Add(const char *key, const std::string &value)
   {
      if (value.empty()) {
         Log("USB: Value for property '%s' is empty, skipping.\n", key);
         return;
      }
      Separate();
      text_ += key;
      text_ += ':';
      text_ += Escape(value);
   }
   void AddText(const char *key, const char *value)
   {
      if (value != nullptr) {
         Add(key, value);
      }
   }
   void AddFlags(const char *key, const NameTable &table, uint32_t flags)
   {
      if (flags != 0) {
         Add(key, NamesOf(table, flags));
      }
   }
   void AddHex(const char *key, const char *format, uint64_t value)
   {
      if (value != 0) {
         char buf[32];
         snprintf(buf, sizeof buf, format, static_cast<unsigned long long>(value));
         Add(key, buf);
      }
   }
   void AddRaw(const char *raw)
   {
      if (raw != nullptr && *raw != '\0') {
         Separate();
         text_ += raw;
      }
   }
   char *Take() const { return Util_SafeStrdup(text_.c_str()); }

 private:
   void Separate()
   {
      if (!text_.empty()) {
         text_ += ' ';
      }
   }
   std::string text_;
};

uint32_t Levels(uint64_t path)
{
   return static_cast<uint32_t>(path & 0xff);
}

uint32_t Port(uint64_t path, uint32_t level)
{
   return static_cast<uint32_t>((path >> (8 * level)) & 0xff);
}

uint64_t MakePath(const std::vector<uint32_t> &ports)
{
   if (ports.size() > USB_PATH_MAX_LEVELS) {
      return USB_PATH_INVALID;
   }
   uint64_t path = ports.size();
   for (size_t i = 0; i < ports.size(); i++) {
      path |= static_cast<uint64_t>(ports[i] & 0xff) << (8 * (i + 1));
   }
   return path;
}

bool PathIsWellFormed(uint64_t path)
{
   return path != USB_PATH_INVALID && (Levels(path) & 0xf8) == 0;
}

bool PathNeedsNewForm(uint64_t path)
{
   if (!PathIsWellFormed(path)) {
      return false;
   }
   for (uint32_t level = 1; level <= Levels(path); level++) {
      if (Port(path, level) > 15) {
         return true;
      }
   }
   return false;
}

}  // namespace

/* Splits every port above 15 into its two nibbles; invalid beyond 7 levels. */
uint64_t UsbPathToOldForm(uint64_t path)
{
   if (!PathIsWellFormed(path)) {
      return path;
   }
   std::vector<uint32_t> ports;
   for (uint32_t level = 1; level <= Levels(path); level++) {
      uint32_t port = Port(path, level);
      if (port > 15) {
         ports.push_back(port >> 4);
         ports.push_back(port & 0xf);
      } else {
         ports.push_back(port);
      }
   }
   return MakePath(ports);
}

namespace {

/*
 * Paths of ids of different forms: an old-form path cannot be merged back
 * without guessing which levels were split, so both sides are compared in
 * the old form, which a new-form path reaches without loss.
 */
bool SamePath(const UsbDeviceInfo *a, const UsbDeviceInfo *b)
{
   bool aOld = a->version <= kOldPathMaxVersion;
   bool bOld = b->version <= kOldPathMaxVersion;
   if (aOld == bOld) {
      return a->path == b->path;
   }
   return UsbPathToOldForm(a->path) == UsbPathToOldForm(b->path);
}

uint32_t FoldSpeed(uint32_t speed, uint32_t version)
{
   if (version < 3 && (speed & (USB_SPEED_SUPERPLUS | USB_SPEED_SUPER2X2)) != 0) {
      speed = (speed & ~(USB_SPEED_SUPERPLUS | USB_SPEED_SUPER2X2)) | USB_SPEED_SUPER;
   } else if (version < 5 && (speed & USB_SPEED_SUPER2X2) != 0) {
      speed = (speed & ~USB_SPEED_SUPER2X2) | USB_SPEED_SUPERPLUS;
   }
   return speed;
}

/* The parser's working state for one id text. */
struct ParseState {
   UsbDeviceInfo *info;
   uint32_t declared = 0;
   uint32_t required = 1;
   bool v1DeviceType = false;
   uint32_t infoValue = 0;
   std::string foreign;

   void Require(uint32_t version)
   {
      if (version > required) {
         required = version;
      }
   }
   void Foreign(const std::string &key, const std::string &value)
   {
      if (!foreign.empty()) {
         foreign += ' ';
      }
      foreign += key + ":" + Escape(value);
   }
};

bool ParseDeviceType(ParseState *st, const std::string &value)
{
   uint32_t v1;
   if (ParseNames(kDeviceTypeV1, value, &v1)) {
      st->info->deviceLocation |= v1 & (USB_LOCATION_REMOTE_HOST | USB_LOCATION_REMOTE_CLIENT);
      st->v1DeviceType = true;   // "virtual" itself is stored nowhere
      return true;
   }
   uint32_t type;
   if (ParseNames(kDeviceType, value, &type)) {
      st->info->deviceType |= type;
      st->Require(2);
   } else {
      st->Foreign("deviceType", value);
   }
   return true;
}

bool ParseProperty(ParseState *st, const std::string &key, const std::string &value)
{
   UsbDeviceInfo *info = st->info;
   uint64_t n;
   uint32_t flags;

   if (key == "vid" || key == "pid") {
      if (!ParseNumber(value, 16, 0xffff, &n)) {
         return false;
      }
      int shift = key == "vid" ? 16 : 0;
      info->ids = (info->ids & ~(0xffffull << shift)) | n << shift;
      return true;
   }
   if (key == "info") {
      if (!ParseNumber(value, 16, 0xfffffff, &n)) {
         return false;
      }
      st->infoValue = static_cast<uint32_t>(n);
      return true;
   }
   struct TextKey {
      const char *key;
      char *UsbDeviceInfo::*field;
      uint32_t version;
   };
   static const TextKey kTexts[] = {
      {"name", &UsbDeviceInfo::name, 1},
      {"host", &UsbDeviceInfo::host, 1},
      {"hostId", &UsbDeviceInfo::hostId, 1},
      {"serialnum", &UsbDeviceInfo::serialNum, 2},
      {"virtPath", &UsbDeviceInfo::virtPath, 2},
      {"instanceId", &UsbDeviceInfo::instanceId, 2},
      {"ownerdisplay", &UsbDeviceInfo::ownerDisplay, 2},
      {"ownertarget", &UsbDeviceInfo::ownerTarget, 2},
   };
   for (const TextKey &t : kTexts) {
      if (key == t.key) {
         if (t.field == &UsbDeviceInfo::hostId && value.size() > USB_HOST_ID_MAX) {
            return false;
         }
         Replace(&(info->*t.field), value);
         st->Require(t.version);
         return true;
      }
   }
   if (key == "path") {
      uint64_t path = UsbString_ParsePath(value.c_str());
      if (path == USB_PATH_INVALID) {
         return false;
      }
      info->path = path;
      if (PathNeedsNewForm(path)) {
         st->Require(4);
      }
      return true;
   }
   /* Name lists where an unknown name spoils the id; some names need a later version. */
   struct VersionNeed {
      uint32_t flag;
      uint32_t version;
   };
   struct StrictList {
      const char *key;
      const NameTable *table;
      uint32_t UsbDeviceInfo::*field;
      VersionNeed needs[2];
   };
   static const StrictList kStrictLists[] = {
      {"family", &kFamily, &UsbDeviceInfo::family, {{USB_FAMILY_STORAGE_BULK, 3}, {0, 0}}},
      {"speed", &kSpeed, &UsbDeviceInfo::speed,
       {{USB_SPEED_SUPERPLUS, 3}, {USB_SPEED_SUPER2X2, 5}}},
   };
   for (const StrictList &l : kStrictLists) {
      if (key != l.key) {
         continue;
      }
      if (!ParseNames(*l.table, value, &flags)) {
         return false;
      }
      info->*l.field = flags;
      for (const VersionNeed &need : l.needs) {
         if (flags & need.flag) {
            st->Require(need.version);
         }
      }
      return true;
   }
   if (key == "quirks" || key == "deviceLocation") {
      const NameTable &table = key == "quirks" ? kQuirks : kLocation;
      if (!ParseNames(table, value, &flags)) {
         st->Foreign(key, value);
         return true;
      }
      (key == "quirks" ? info->quirks : info->deviceLocation) |= flags;
      st->Require(2);
      return true;
   }
   if (key == "deviceType") {
      return ParseDeviceType(st, value);
   }
   if (key == "autoclean" || key == "disconnected") {
      bool autoclean = key == "autoclean";
      if (!ParseNumber(value, 10, UINT32_MAX, &n)) {
         if (autoclean) {
            return false;
         }
         st->Foreign(key, value);
         return true;
      }
      if (n != 0) {
         info->flags |= autoclean ? USB_FLAG_AUTOCLEAN : USB_FLAG_DISCONNECTED;
      }
      if (!autoclean) {
         st->Require(2);
      }
      return true;
   }
   if (key == "arbRuntimeKey") {
      if (!ParseNumber(value, 16, 0xffff, &n)) {
         st->Foreign(key, value);
         return true;
      }
      info->arbRuntimeKey = static_cast<uint16_t>(n);
      st->Require(2);
      return true;
   }
   if (key == "version") {
      if (!ParseNumber(value, 10, kMaxVersion, &n) || n == 0) {
         return false;
      }
      st->declared = static_cast<uint32_t>(n);
      return true;
   }
   st->Foreign(key, value);
   return true;
}

bool ParseProperties(const char *text, UsbDeviceInfo *info)
{
   ParseState st;
   st.info = info;
   const char *p = text;
   for (;;) {
      while (IsBlank(*p)) {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      std::string key;
      while (*p != '\0' && *p != ':' && !IsBlank(*p)) {
         key += *p++;
      }
      if (*p != ':' || key.empty()) {
         return false;
      }
      p++;
      std::string value;
      while (*p != '\0' && !IsBlank(*p)) {
         if (*p == '\\' && p[1] != '\0') {
            p++;
         }
         value += *p++;
      }
      if (value.empty() || !ParseProperty(&st, key, value)) {
         return false;
      }
   }
   if (st.v1DeviceType && st.required >= 2) {
      return false;
   }
   uint32_t version = st.declared != 0 ? st.declared : st.required;
   if (version < st.required || (version == 1 && !st.foreign.empty())) {
      return false;
   }
   info->version = version;
   if (!st.foreign.empty()) {
      info->foreign = Util_SafeStrdup(st.foreign.c_str());
   }
   if (UsbDeviceInfo_IsVirtual(info)) {
      info->ids = USB_IDS_MAKE(USB_IDS_VID(info->ids), USB_IDS_PID(info->ids), st.infoValue);
   }
   return true;
}

std::string PathText(uint64_t path)
{
   char buf[64];
   UsbString_FormatPath(path, buf, sizeof buf);
   return buf;
}

bool IsSmartCard(const UsbDeviceInfo *info)
{
   return (info->deviceType & USB_DEVICE_TYPE_VIRTUAL_SMARTCARD) != 0;
}

/* The path as an id of the given version writes it. */
std::string PathForVersion(uint64_t path, uint32_t version)
{
   if (version > kOldPathMaxVersion) {
      return PathText(path);
   }
   uint64_t old = UsbPathToOldForm(path);
   if (old == USB_PATH_INVALID && path != USB_PATH_INVALID) {
      Log("USB: physPath can't be converted to version %d string\n", static_cast<int>(version));
   }
   return PathText(old);
}

void AddInfo(Writer *w, const UsbDeviceInfo *info)
{
   if (UsbDeviceInfo_IsVirtual(info) && !IsSmartCard(info)) {
      w->AddHex("info", "%07llx", USB_IDS_INFO(info->ids));
   }
}

}  // namespace

extern "C" {

bool UsbDeviceInfo_IsVirtual(const UsbDeviceInfo *info)
{
   return (info->deviceType & USB_DEVICE_TYPE_VIRTUAL_MASK) != 0;
}

bool UsbString_Parse(const char *text, UsbDeviceInfo *info)
{
   memset(info, 0, sizeof *info);
   if (text == nullptr) {
      return false;
   }
   std::string copy(text);   // the caller's text may be one of the record's own
   uint16_t vid;
   uint16_t pid;
   if (ParseShortForm(copy.c_str(), &vid, &pid)) {
      info->ids = USB_IDS_MAKE(vid, pid, 0);
      info->version = 1;
      return true;
   }
   if (!ParseProperties(copy.c_str(), info)) {
      UsbDeviceInfo_Clear(info);
      return false;
   }
   return true;
}

uint32_t UsbString_GetVersion(const char *text)
{
   UsbDeviceInfo info;
   if (!UsbString_Parse(text, &info)) {
      return 0;
   }
   uint32_t version = info.version;
   UsbDeviceInfo_Clear(&info);
   return version;
}

char *UsbString_Format(const UsbDeviceInfo *info, uint32_t version)
{
   Writer w;
   w.AddText("name", info->name);
   w.AddHex("vid", "%04llx", USB_IDS_VID(info->ids));
   w.AddHex("pid", "%04llx", USB_IDS_PID(info->ids));
   if (info->path != 0) {
      w.Add("path", PathForVersion(info->path, version));
   }
   w.AddText("host", info->host);
   w.AddText("hostId", info->hostId);
   w.AddFlags("speed", kSpeed, FoldSpeed(info->speed, version));
   w.AddFlags("family", kFamily,
              version < 3 ? info->family & ~USB_FAMILY_STORAGE_BULK : info->family);
   if (info->flags & USB_FLAG_AUTOCLEAN) {
      w.Add("autoclean", "1");
   }
   if (version <= 1) {
      uint32_t location = info->deviceLocation;
      uint32_t v1 = location == USB_LOCATION_REMOTE_HOST || location == USB_LOCATION_REMOTE_CLIENT
                       ? location
                       : (info->deviceType & 0x7) | (UsbDeviceInfo_IsVirtual(info) ? kV1Virtual : 0);
      w.AddFlags("deviceType", kDeviceTypeV1, v1);
      if (v1 & kV1Virtual) {
         char buf[16];
         snprintf(buf, sizeof buf, "%07x", USB_IDS_INFO(info->ids));
         w.Add("info", buf);
      }
   } else {
      w.AddText("virtPath", info->virtPath);
      w.AddText("instanceId", info->instanceId);
      w.AddFlags("deviceType", kDeviceType, info->deviceType);
      w.AddFlags("deviceLocation", kLocation, info->deviceLocation);
      w.AddText("serialnum", info->serialNum);
      if (info->flags & USB_FLAG_DISCONNECTED) {
         w.Add("disconnected", "1");
      }
      w.AddHex("arbRuntimeKey", "%llx", info->arbRuntimeKey);
      w.AddFlags("quirks", kQuirks, info->quirks);
      w.AddText("ownerdisplay", info->ownerDisplay);
      w.AddText("ownertarget", info->ownerTarget);
      AddInfo(&w, info);
      w.Add("version", std::to_string(version));
   }
   w.AddRaw(info->foreign);
   return w.Take();
}

char *UsbString_FormatOwn(const UsbDeviceInfo *info)
{
   return UsbString_Format(info, info->version);
}

char *UsbString_FormatShort(const UsbDeviceInfo *info)
{
   Writer w;
   bool isVirtual = UsbDeviceInfo_IsVirtual(info);
   if (isVirtual && IsSmartCard(info)) {
      w.AddText("name", info->name);
   } else if (isVirtual) {
      w.AddHex("vid", "%04llx", USB_IDS_VID(info->ids));
      w.AddHex("pid", "%04llx", USB_IDS_PID(info->ids));
   }
   if (info->path != 0) {
      w.Add("path", PathForVersion(info->path, info->version));
   }
   w.AddText("host", info->host);
   w.AddFlags("deviceType", kDeviceType, info->deviceType);
   w.AddFlags("deviceLocation", kLocation, info->deviceLocation);
   AddInfo(&w, info);
   return w.Take();
}

char *UsbString_FormatFilter(const UsbDeviceInfo *info)
{
   Writer w;
   w.AddHex("vid", "%04llx", USB_IDS_VID(info->ids));
   w.AddHex("pid", "%04llx", USB_IDS_PID(info->ids));
   if (info->path != 0) {
      w.Add("path", PathForVersion(info->path, info->version));
   }
   w.AddText("host", info->host);
   w.AddFlags("deviceType", kDeviceType, info->deviceType);
   w.AddText("serialnum", info->serialNum);
   w.AddHex("info", "%07llx", USB_IDS_INFO(info->ids));
   return w.Take();
}

size_t UsbString_FormatPath(uint64_t path, char *buffer, size_t size)
{
   std::string text;
   if (path == USB_PATH_INVALID) {
      text = "<invalid>";
   } else if (Levels(path) & 0xf8) {
      char buf[40];
      snprintf(buf, sizeof buf, "<malformed: 0x%016lX>", static_cast<unsigned long>(path));
      text = buf;
   } else {
      for (uint32_t level = 1; level <= Levels(path); level++) {
         if (level > 1) {
            text += '/';
         }
         text += std::to_string(Port(path, level));
      }
   }
   if (size == 0) {
      return 0;
   }
   size_t n = text.size() < size - 1 ? text.size() : size - 1;
   memcpy(buffer, text.data(), n);
   buffer[n] = '\0';
   return n;
}

uint64_t UsbString_ParsePath(const char *text)
{
   if (text == nullptr || *text == '\0') {
      return 0;
   }
   std::vector<uint32_t> ports;
   std::string s(text);
   size_t start = 0;
   for (;;) {
      size_t slash = s.find('/', start);
      uint64_t port;
      if (ports.size() == USB_PATH_MAX_LEVELS ||
          !ParseNumber(s.substr(start, slash - start), 10, 255, &port)) {
         return USB_PATH_INVALID;
      }
      ports.push_back(static_cast<uint32_t>(port));
      if (slash == std::string::npos) {
         break;
      }
      start = slash + 1;
   }
   return MakePath(ports);
}

bool UsbString_ParseQuirks(const char *text, uint16_t *vid, uint16_t *pid, uint32_t *set,
                           uint32_t *cleared)
{
   if (text == nullptr) {
      return false;
   }
   std::string s(text);
   size_t blank = 0;
   while (blank < s.size() && !IsBlank(s[blank])) {
      blank++;
   }
   uint16_t v;
   uint16_t p;
   if (!ParseShortForm(s.substr(0, blank).c_str(), &v, &p)) {
      return false;
   }
   uint32_t on = USB_QUIRK_USER_DEFINED;
   uint32_t off = 0;
   uint32_t named = 0;
   for (const std::string &word : SplitNames(s.substr(blank))) {
      bool clear = word.compare(0, 3, "no-") == 0;
      uint32_t flag;
      if (!LookUpName(kQuirks, clear ? word.substr(3) : word, &flag) || (named & flag)) {
         return false;
      }
      named |= flag;
      if (clear && flag == USB_QUIRK_USER_DEFINED) {
         Log("USB: Quirk \"no-user-defined\" will be discarded\n");
      } else if (clear) {
         off |= flag;
      } else {
         on |= flag;
      }
   }
   *vid = v;
   *pid = p;
   *set = on;
   *cleared = off;
   return true;
}

char *UsbString_QuirksToString(uint32_t quirks)
{
   return Util_SafeStrdup(NamesOf(kQuirks, quirks).c_str());
}

bool UsbDeviceFilter_Match(const UsbDeviceInfo *filter, const UsbDeviceInfo *device)
{
   if (filter->name != nullptr) {
      std::string hay = device->name != nullptr ? device->name : "";
      std::string needle = filter->name;
      Str_ToLower(hay.data());
      Str_ToLower(needle.data());
      if (hay.find(needle) == std::string::npos) {
         return false;
      }
   }
   const struct {
      uint32_t (*get)(uint64_t);
   } kIdParts[] = {
      {[](uint64_t ids) { return USB_IDS_VID(ids); }},
      {[](uint64_t ids) { return USB_IDS_PID(ids); }},
      {[](uint64_t ids) { return USB_IDS_INFO(ids); }},
   };
   for (const auto &part : kIdParts) {
      uint32_t want = part.get(filter->ids);
      if (want != 0 && want != part.get(device->ids)) {
         return false;
      }
   }
   if (filter->path != 0 && !SamePath(filter, device)) {
      return false;
   }
   if (filter->hostId != nullptr) {
      if (device->hostId != nullptr) {
         if (strcmp(filter->hostId, device->hostId) != 0) {
            return false;
         }
      } else {
         char *uuid = UUID_GetHostUUID();
         if (uuid == nullptr) {
            Log("USB: Unable to retrieve host UUID.\n");
            return false;
         }
         bool same = strcmp(filter->hostId, uuid) == 0;
         free(uuid);
         if (!same) {
            return false;
         }
      }
   }
   uint32_t lower = filter->version < device->version ? filter->version : device->version;
   if (filter->speed != 0) {
      uint32_t want = FoldSpeed(filter->speed, lower);
      if ((FoldSpeed(device->speed, lower) & want) != want) {
         return false;
      }
   }
   if (filter->family != 0) {
      uint32_t want = filter->family;
      uint32_t have = device->family;
      if (lower < 3) {
         (filter->version > device->version ? want : have) &= ~USB_FAMILY_STORAGE_BULK;
      }
      if ((have & want) != want) {
         return false;
      }
   }
   if ((device->deviceType & filter->deviceType) != filter->deviceType) {
      return false;
   }
   return filter->serialNum == nullptr || SameText(filter->serialNum, device->serialNum);
}

bool UsbDeviceInfo_Equal(const UsbDeviceInfo *a, const UsbDeviceInfo *b)
{
   if (!SamePath(a, b) || a->deviceType != b->deviceType ||
       a->deviceLocation != b->deviceLocation || !SameText(a->host, b->host)) {
      return false;
   }
   if (!UsbDeviceInfo_IsVirtual(a)) {
      return true;
   }
   if (IsSmartCard(a)) {
      return SameText(a->name, b->name);
   }
   return a->ids == b->ids;
}

bool UsbDeviceInfo_HasNoIdentity(const UsbDeviceInfo *info)
{
   if (UsbDeviceInfo_IsVirtual(info)) {
      return USB_IDS_INFO(info->ids) == 0;
   }
   return info->path == 0;
}

void UsbDeviceInfo_Copy(const UsbDeviceInfo *src, UsbDeviceInfo *dst)
{
   *dst = *src;
   for (char *UsbDeviceInfo::*field : kStringFields) {
      dst->*field = Dup(src->*field);
   }
}

void UsbDeviceInfo_Move(UsbDeviceInfo *src, UsbDeviceInfo *dst)
{
   if (src == dst) {
      return;
   }
   *dst = *src;
   memset(src, 0, sizeof *src);
}

UsbDeviceInfo *UsbDeviceInfo_Clone(const UsbDeviceInfo *src)
{
   UsbDeviceInfo *copy = static_cast<UsbDeviceInfo *>(Util_SafeMalloc(sizeof *copy));
   UsbDeviceInfo_Copy(src, copy);
   return copy;
}

void UsbDeviceInfo_Assign(UsbDeviceInfo *dst, const UsbDeviceInfo *src)
{
   if (src == dst) {
      return;
   }
   char *virtPath = dst->virtPath;
   dst->virtPath = nullptr;
   UsbDeviceInfo_Clear(dst);
   UsbDeviceInfo_Copy(src, dst);
   free(dst->virtPath);
   dst->virtPath = virtPath;
}

void UsbDeviceInfo_Clear(UsbDeviceInfo *info)
{
   for (char *UsbDeviceInfo::*field : kStringFields) {
      free(info->*field);
   }
   memset(info, 0, sizeof *info);
}

void UsbDeviceInfo_Free(UsbDeviceInfo *info)
{
   if (info == nullptr) {
      return;
   }
   UsbDeviceInfo_Clear(info);
   free(info);
}

}  // extern "C"
