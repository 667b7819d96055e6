/*
 * The data texts of guest operations (see guestReplies.h).
 */
#include "tolvik/guestReplies.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnShared.h"
#include "core/base64.h"
#include "core/scopeGuard.h"
#include "tolvik/commandError.h"

namespace {

/* The unescaped text of the first element tag in [start, end), and where
 * the search goes on after it. */
bool ElementText(const char *tag, char *start, char *end, std::string *text, char **after)
{
   char *value = nullptr;
   char *valueEnd = nullptr;
   bool allocated = false;
   char *next = nullptr;
   if (!Tarn_XMLFindStringElementText(tag, start, end, true, &value, &valueEnd, &allocated,
                                      &next)) {
      return false;
   }
   text->assign(value, (size_t)(valueEnd - value));
   if (allocated) {
      free(value);
   }
   if (after != nullptr) {
      *after = next;
   }
   return true;
}

/* An unsigned decimal element: absent or not a number raises failure. */
uint64_t UnsignedElement(const char *tag, char *start, char *end, const char *failure)
{
   std::string text;
   uint64_t value = 0;
   if (!ElementText(tag, start, end, &text, nullptr) ||
       sscanf(text.c_str(), "%" SCNu64, &value) != 1) {
      throw TolvikError<ErrorKind::Failure>(failure);
   }
   return value;
}

/* A signed decimal element, 0 when absent or not a number. */
long long IntElement(const char *tag, char *start, char *end)
{
   std::string text;
   if (!ElementText(tag, start, end, &text, nullptr)) {
      return 0;
   }
   return strtoll(text.c_str(), nullptr, 10);
}

std::string TextElement(const char *tag, char *start, char *end)
{
   std::string text;
   ElementText(tag, start, end, &text, nullptr);
   return text;
}

/* The element tag's span, its text NUL-terminated in place. */
bool NextElement(const char *tag, char *start, char *end, char **textStart, char **textEnd,
                 char **after)
{
   const char *from = nullptr;
   const char *to = nullptr;
   const char *next = nullptr;
   if (start >= end || !Tarn_XMLFindElement(tag, start, end, &from, &to, &next)) {
      return false;
   }
   *textStart = start + (from - start);
   *textEnd = start + (to - start);
   *after = start + (next - start);
   return true;
}

struct ToolsPropertyName {
   int32_t id;
   const char *name;
};

const ToolsPropertyName kToolsProperties[] = {
   {4500, "GUEST_TOOLS_VERSION"},
   {4511, "GUEST_TOOLS_PRODUCT_NAM"},
   {4501, "GUEST_TOOLS_API_OPTIONS"},
   {4502, "GUEST_OS_FAMILY"},
   {4505, "GUEST_NAME"},
   {4503, "GUEST_OS_VERSION"},
   {4504, "GUEST_OS_PACKAGE_LIST"},
   {4525, "GUEST_SHAREDFOLDERS_SHARES_PATH"},
   {203, "VM_GUEST_TEMP_DIR_PROPERTY"},
   {4507, "GUEST_POWER_ON_SCRIPT"},
   {4506, "GUEST_POWER_OFF_SCRIPT"},
   {4508, "GUEST_RESUME_SCRIPT"},
   {4509, "GUEST_SUSPEND_SCRIPT"},
   {152, "VM_TOOLS_STATE"},
   {4519, "GUEST_TOOLS_WORD_SIZE"},
   {4520, "GUEST_OS_VERSION_SHORT"},
};

const int32_t kToolsStateId = 152;

const char *ToolsPropertyNameOf(int32_t id)
{
   for (const ToolsPropertyName &p : kToolsProperties) {
      if (p.id == id) {
         return p.name;
      }
   }
   return nullptr;
}

std::string ToolsPropertyValue(const TarnPropertyValue &p)
{
   if (p.propertyID == kToolsStateId) {
      int32_t state = p.type == TARN_PROPERTYTYPE_INTEGER ? p.value.intValue : 0;
      switch (state) {
      case 2:
         return "Running";
      case 4:
         return "Not Installed";
      case 1:
         return "Unknown";
      default:
         return "Error";
      }
   }
   switch (p.type) {
   case TARN_PROPERTYTYPE_INTEGER:
      return std::to_string(p.value.intValue);
   case TARN_PROPERTYTYPE_INT64:
      return std::to_string(p.value.int64Value);
   case TARN_PROPERTYTYPE_STRING:
      return p.value.strValue != nullptr ? p.value.strValue : "";
   case TARN_PROPERTYTYPE_BOOL:
      return p.value.boolValue ? "1" : "0";
   default:
      return "";
   }
}

} // namespace

namespace Guest {

std::string FileTimeToString(uint64_t seconds)
{
   /* Any 64-bit value may come from the VM: one the conversion refuses is
    * an error, never a crash. */
   struct tm local = {};
   char buffer[100];
   size_t n = 0;
   if (seconds <= (uint64_t)INT64_MAX) {
      time_t t = (time_t)seconds;
      if (localtime_r(&t, &local) != nullptr) {
         n = strftime(buffer, sizeof buffer, "%b %d %H:%M", &local);
      }
   }
   if (n == 0) {
      throw TolvikError<ErrorKind::Failure>("Unable to convert file time to string");
   }
   return std::string(buffer, n);
}

void PrintLsRow(std::ostream &out, const std::string &perms, const std::string &flags,
                const std::string &owner, const std::string &group, const std::string &size,
                const std::string &modTime, const std::string &createTime,
                const std::string &accessTime, const std::string &name,
                const std::string &symlink)
{
   auto right = [&out](const std::string &text, size_t width) {
      if (text.size() < width) {
         out << std::string(width - text.size(), ' ');
      }
      out << text;
   };
   out << perms;
   if (perms.size() < 10) {
      out << std::string(10 - perms.size(), ' ');
   }
   right(flags, 3);
   right(owner, 6);
   right(group, 6);
   right(size, 10);
   right(modTime, 14);
   right(createTime, 14);
   right(accessTime, 14);
   right(name, 17);
   right(symlink, 17);
   out << '\n';
}

void PrintListing(char *text, std::ostream &out)
{
   char *at = text;
   char *end = text + strlen(text);
   if (end - at > 2 && (at[0] == '0' || at[0] == '1') && at[1] == ' ') {
      at += 2;
   }
   uint64_t remaining = 0;
   std::string rem;
   char *afterRem = nullptr;
   if (ElementText("rem", at, end, &rem, &afterRem)) {
      remaining = strtoull(rem.c_str(), nullptr, 10);
      at = afterRem;
   }
   PrintLsRow(out, "Perms", "Fl", "Owner", "Group", "File size", "Mod time", "Create Time",
              "Access Time ", "Filename", "Symlink");
   out.flush();
   char *from = nullptr;
   char *to = nullptr;
   char *after = nullptr;
   while (at < end && NextElement("fxi", at, end, &from, &to, &after)) {
      std::string name = TextElement("Name", from, to);
      long long flags = IntElement("ft", from, to);
      uint64_t size = UnsignedElement("fs", from, to, "Failed to parse the file size");
      uint64_t modTime =
         UnsignedElement("mt", from, to, "Failed to parse the modification time");
      uint64_t createTime = 0;
      if (Tarn_XMLFindElement("ct", from, to, nullptr, nullptr, nullptr)) {
         createTime = UnsignedElement("ct", from, to, "Failed to parse the creation time");
      }
      uint64_t accessTime = UnsignedElement("at", from, to, "Failed to parse the access time");
      long long uid = IntElement("uid", from, to);
      long long gid = IntElement("gid", from, to);
      long long perm = IntElement("perm", from, to);
      std::string symlink = TextElement("slt", from, to);
      PrintLsRow(out, std::to_string(perm), std::to_string(flags), std::to_string(uid),
                 std::to_string(gid), std::to_string(size), FileTimeToString(modTime),
                 FileTimeToString(createTime), FileTimeToString(accessTime), name, symlink);
      out.flush();
      at = after;
   }
   if (remaining != 0) {
      out << "Remaining items: " << remaining << '\n';
      out.flush();
   }
}

void AddProcessTable(char *text, toml::table &document)
{
   static const char *const kKeys[] = {"cmd",   "name", "pid",   "debugged",
                                       "eCode", "user", "start", "eTime"};
   toml::array processes;
   char *at = text;
   char *end = text + strlen(text);
   char *from = nullptr;
   char *to = nullptr;
   char *after = nullptr;
   while (at < end && NextElement("proc", at, end, &from, &to, &after)) {
      toml::table process;
      for (const char *key : kKeys) {
         std::string value;
         if (ElementText(key, from, to, &value, nullptr)) {
            process.insert(key, value);
         }
      }
      processes.push_back(std::move(process));
      at = after;
   }
   document.insert("processes", std::move(processes));
}

void PrintEnvironment(char *text, std::ostream &out)
{
   char *at = text;
   char *end = text + strlen(text);
   while (at < end) {
      std::string value;
      char *after = nullptr;
      if (!ElementText("ev", at, end, &value, &after)) {
         break;
      }
      out << value << '\n';
      out.flush();
      at = after;
   }
}

void PrintToolsProperties(const char *text, std::ostream &out)
{
   size_t capacity = Base64_DecodedLength(text, strlen(text));
   std::unique_ptr<uint8_t, decltype(&free)> bytes((uint8_t *)malloc(capacity > 0 ? capacity : 1),
                                                   &free);
   if (bytes == nullptr) {
      return;
   }
   size_t length = 0;
   if (!Base64_Decode(text, bytes.get(), capacity > 0 ? capacity : 1, &length)) {
      throw TolvikError<ErrorKind::Failure>("Invalid base64 received from Tools.");
   }
   TarnPropertyList list;
   TarnPropertyList_Initialize(&list);
   norvane::ScopeExit listFree([&list] { TarnPropertyList_FreeAllProperties(&list); });
   if (TarnPropertyList_DeserializeUpdate(&list, (const char *)bytes.get(), length,
                                          TARN_PROPLIST_ESCAPE_UTF8) != TARN_OK) {
      throw TolvikError<ErrorKind::Failure>("Error parsing tools properties");
   }
   for (const TarnPropertyValue *p = list.properties; p != nullptr; p = p->next) {
      const char *name = ToolsPropertyNameOf(p->propertyID);
      if (name != nullptr) {
         out << name << ": '" << ToolsPropertyValue(*p) << "'\n";
         out.flush();
      }
   }
}

std::string CopyFailureText(bool success, uint32_t status)
{
   static const char *const kTexts[] = {
      "No such file or directory.", "Invalid handle.",         "Operation not permitted.",
      "File already exists.",       "Not a directory.",        "Directory not empty.",
      "Protocol error.",            "Access denied.",          "Invalid name.",
      "Generic error.",             "Sharing violation.",      "No space left on the device.",
      "Operation not supported.",   "Name too long.",          "Invalid parameter.",
      "Not the same device.",       "Stale session.",          "Too many sessions.",
      "Transport error.",
   };
   if (status == 0) {
      return success ? "" : "Transport error during file copy.";
   }
   if (status <= sizeof kTexts / sizeof kTexts[0]) {
      return kTexts[status - 1];
   }
   /* Never a silent success. */
   return "File copy failed with status " + std::to_string(status) + ".";
}

std::string UptimeText(int64_t hundredths)
{
   if (hundredths <= 99) {
      return "unknown";
   }
   int64_t s = hundredths / 100;
   return std::to_string(s / 86400) + " days, " + std::to_string((s / 3600) % 24) + " hours, " +
          std::to_string((s % 3600) / 60) + " minutes, " + std::to_string(s % 60) + " seconds";
}

std::string SizeText(uint64_t bytes)
{
   static const char *const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB"};
   double value = (double)bytes;
   int unit = 0;
   while (value >= 1024 && unit < 7) {
      value /= 1024;
      unit++;
   }
   char buffer[64];
   snprintf(buffer, sizeof buffer, "%.2f%s", value, kUnits[unit]);
   return buffer;
}

} // namespace Guest
