/*
 * Permission questions of a restricted VM answered from its policy
 * subtree (host devices, USB devices, folder sharing, thin printing), the
 * USB rule set, and the texts of policy messages (policy.h).
 *
 * USB rules ("policySet/usbDevices/#<n>/"): a rule naming the device's
 * vendor and product decides, wherever it stands in the list; otherwise
 * the rules are read in order: a rule of family -1 sets the default, a
 * rule whose family or type mask meets the device's denies at once or is
 * remembered as allowing.  Devices whose type flags carry 0x30 are never
 * filtered.
 */
#include "policy/policy.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "log/log.h"
#include "string/str.h"
#include "msg/msg.h"

namespace {

/* "<prefix>#_<name>/<leaf>" for a name that is one path component and
 * keeps the path within the tree's bound. */
bool DevicePath(const char *prefix, const char *name, const char *leaf, std::string *path)
{
   // The name becomes part of a tree path, so a slash in it would add a level and reach a node
   // other than the device's own. Callers turn a refusal here into POLICY_INVALID_ARGS.
   if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
       strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      return false;
   }
   *path = std::string(prefix) + "#_" + name + "/" + leaf;
   // At most 199 characters pass, counted without the state's base path. The text is stored even
   // when it is too long, so use it only after a true result.
   return path->size() < 200;
}

int ReadRuleInt(VmdbCtx *ctx, const std::string &path, int32_t *value)
{
   return Vmdb_GetInt(ctx, path.c_str(), value) < 0 ? POLICY_VMDB_ERROR : POLICY_OK;
}

// Joins a count and its localised unit into a new heap string that the caller frees. The singular
// is chosen for exactly 1; if no unit text comes back, the number stands alone, followed by a
// space.
char *UnitText(int32_t count, const char *one, const char *many)
{
   char *unit = MsgLocalizeIdString(count == 1 ? one : many);
   char *text = Str_Asprintf(nullptr, "%d %s", count, unit != nullptr ? unit : "");
   free(unit);
   return text;
}

}  // namespace

extern "C" {

// A device with no node of its own reads as allowed, because true is passed as the default.
int Policy_GetDeviceAccess(PolicyState *state, const char *deviceName, bool *allow)
{
   if (state == nullptr || allow == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   std::string path;
   if (!DevicePath("policySet/devices/", deviceName, "allow", &path)) {
      return POLICY_INVALID_ARGS;
   }
   Policy_GetBool(state, path.c_str(), true, allow);
   return POLICY_OK;
}

int Policy_GetDeviceHistory(PolicyState *state, const char *deviceName, bool *lastConnected,
                            bool *lastAccess)
{
   std::string connected;
   std::string access;
   if (state == nullptr || lastConnected == nullptr || lastAccess == nullptr ||
       !DevicePath("metadata/devices/", deviceName, "lastConnected", &connected) ||
       !DevicePath("metadata/devices/", deviceName, "lastAccess", &access)) {
      return POLICY_INVALID_ARGS;
   }
   // The defaults differ on purpose of the two fields: a device without history reads as
   // lastConnected false and lastAccess true.
   Policy_GetBool(state, connected.c_str(), false, lastConnected);
   Policy_GetBool(state, access.c_str(), true, lastAccess);
   return POLICY_OK;
}

int Policy_SetDeviceHistory(PolicyState *state, const char *deviceName, bool lastConnected,
                            bool lastAccess)
{
   std::string connected;
   std::string access;
   // Both paths are built before the first write, so a refused name changes nothing in the tree.
   if (state == nullptr ||
       !DevicePath("metadata/devices/", deviceName, "lastConnected", &connected) ||
       !DevicePath("metadata/devices/", deviceName, "lastAccess", &access)) {
      return POLICY_INVALID_ARGS;
   }
   Policy_SetBool(state, connected.c_str(), lastConnected);
   Policy_SetBool(state, access.c_str(), lastAccess);
   return POLICY_OK;
}

int Policy_SetAllUsbDevicesAccess(PolicyState *state, bool allowAll, int32_t allowedFamilies,
                                  int32_t deniedFamilies)
{
   static const char kFn[] = "Policy_SetAllUsbDevicesAccess";
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   norvane::OwnedVmdbCtx c;
   if (Vmdb_CloneCtx(state->ctx, VMDB_CLONE_ROOT | VMDB_CLONE_PATH, norvane::Out(c)) < 0) {
      return POLICY_VMDB_ERROR;
   }
   // The whole list goes first, or old rules numbered #3 and up would stay in force beside the
   // three new ones. A list that has no value yet is not an error.
   int ret = Vmdb_Unset(c.get(), "policySet/usbDevices/");
   if (ret < 0 && ret != VMDB_E_NOVALUE) {
      return POLICY_VMDB_ERROR;
   }
   // Policy_GetUSBDevAccess reads these as a default (#0), families to allow (#1) and families to
   // deny (#2). A family set in both masks ends up denied, since a denying match overrides a
   // remembered allowing one.
   struct Rule {
      const char *element;
      bool allow;
      int32_t family;
   } rules[] = {{"#0", allowAll, -1}, {"#1", true, allowedFamilies}, {"#2", false, deniedFamilies}};
   for (const Rule &r : rules) {
      std::string base = std::string("policySet/usbDevices/") + r.element + "/";
      struct Field {
         const char *name;
         const char *what;   /* as the failure names it */
         int32_t value;
      } fields[] = {{"allow", "allowed", r.allow ? 1 : 0},
                    {"family", "family", r.family},
                    {"productID", "productID", 0},
                    {"vendorID", "vendorID", 0}};
      for (const Field &f : fields) {
         ret = Vmdb_SetInt(c.get(), (base + f.name).c_str(), f.value);
         if (ret < 0) {
            Log("%s: failed to set usb %s field: %d\n", kFn, f.what, ret);
            return POLICY_VMDB_ERROR;
         }
      }
   }
   return POLICY_OK;
}

// The output is written only together with POLICY_OK; on an error the caller's variable keeps its
// earlier value, so check the result first.
int Policy_GetUSBDevAccess(PolicyState *state, uint32_t usbId, int32_t familyMask,
                           int32_t typeFlags, bool *allow)
{
   static const char kFn[] = "Policy_GetUSBDevAccess";
   if (state == nullptr || allow == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   // Answered before the tree is touched, so for these devices neither the rules nor a failing
   // read matters.
   if ((typeFlags & 0x30) != 0) {
      *allow = true;
      return POLICY_OK;
   }
   norvane::OwnedVmdbCtx c;
   if (Vmdb_CloneCtx(state->ctx, VMDB_CLONE_ROOT | VMDB_CLONE_PATH, norvane::Out(c)) < 0) {
      return POLICY_VMDB_ERROR;
   }
   // The rule paths below are relative and resolve against the base path.
   if (Vmdb_SetCurrentPath(c.get(), state->basePath) < 0) {
      return POLICY_VMDB_ERROR;
   }
   Log("%s: checking usb devices at policy path: %s\n", kFn, state->basePath);
   // Vendor is the high half and product the low half: 0x12345678 gives vendor 0x1234 and product
   // 0x5678. Both lie within 0 to 65535, so the casts keep the value.
   int32_t vendor = (int32_t)(usbId >> 16);
   int32_t product = (int32_t)(usbId & 0xffff);
   // With no rules at all this stays true and the device is allowed.
   bool dflt = true;
   bool allowingMatch = false;
   bool decided = false;
   bool answer = true;
   // Two passes over the rules: a vendor and product match is the most
   // specific rule and wins wherever it stands; then the family rules.
   for (int pass = 0; pass < 2 && !decided; pass++) {
      char element[VMDB_PATH_SIZE];
      int found = Vmdb_GetNextSibling(c.get(), "policySet/usbDevices/#", element);
      // A result of 0 means another rule was found, a negative one is an error, and anything else
      // ends the list.
      while (found == 0 && !decided) {
         // A copy is needed because the step to the next sibling passes this path in while it
         // overwrites element.
         std::string rule = element;
         if (rule.back() != '/') {
            rule += "/";
         }
         int32_t ruleVendor, ruleProduct, family, type, ruleAllow;
         if (ReadRuleInt(c.get(), rule + "vendorID", &ruleVendor) != POLICY_OK ||
             ReadRuleInt(c.get(), rule + "productID", &ruleProduct) != POLICY_OK ||
             ReadRuleInt(c.get(), rule + "family", &family) != POLICY_OK ||
             ReadRuleInt(c.get(), rule + "type", &type) != POLICY_OK ||
             ReadRuleInt(c.get(), rule + "allow", &ruleAllow) != POLICY_OK) {
            return POLICY_VMDB_ERROR;
         }
         bool idMatch = ruleVendor == vendor && ruleProduct == product;
         if (pass == 0) {
            if (idMatch) {
               answer = ruleAllow != 0;
               decided = true;
            }
         } else if (family == -1) {
            // Only recorded here and applied after the loop, so a default rule may stand anywhere
            // in the list; with several, the last one counts.
            dflt = ruleAllow != 0;
         } else if (!idMatch && ((family & familyMask) != 0 || (type & typeFlags) != 0)) {
            // Denial is final. With familyMask 0x4, an allowing rule of family 0x4 followed by a
            // denying rule of family 0x6 gives a denial, since 0x6 & 0x4 is not 0.
            if (ruleAllow == 0) {
               answer = false;
               decided = true;
            } else {
               // Not decided yet, because a later rule may still deny the device.
               allowingMatch = true;
            }
         }
         // After a decision the walk stops with found still 0, so the error check below does not
         // fire.
         if (!decided) {
            found = Vmdb_GetNextSibling(c.get(), rule.c_str(), element);
         }
      }
      if (found < 0) {
         return POLICY_VMDB_ERROR;
      }
   }
   if (!decided) {
      // An allowing match beats a default of false; without any match the default alone answers.
      answer = allowingMatch || dflt;
   }
   *allow = answer;
   Log("%s: allowConnect = %s\n", kFn, answer ? "YES" : "NO");
   return POLICY_OK;
}

// Answers false when the policy cannot be read, so sharing needs a successful read. The argument
// list must end with POLICY_ID_END.
bool Policy_CheckFolderSharing(PolicyState *state)
{
   bool allowed = false;
   int ret = Policy_GetPolicies(state, POLICY_ID_ALLOW_FOLDER_SHARING, &allowed, POLICY_ID_END);
   if (ret != POLICY_OK) {
      Log("%s: Failed to retrieve policy settings. Error: %d.\n", "Policy_CheckFolderSharing",
          ret);
      return false;
   }
   return allowed;
}

bool Policy_IsThinPrintEnabled(PolicyState *state)
{
   bool enabled = false;
   Policy_GetBool(state, "policySet/thinPrint/enabled", false, &enabled);
   return enabled;
}

// Returns the text with its message id still in front, not localised. It is a string literal and
// must not be freed.
const char *Policy_GetDefaultCustomText(void)
{
   return "@&!*@*@(msg.policy.insertCustomText)<Click here to add custom text>";
}

// Only the largest whole unit is shown and the remainder is dropped: 1500 minutes give 1 day and 1
// hour, and the text says "1 day".
char *Policy_MinutesToText(int32_t minutes)
{
   if (minutes <= 0) {
      return nullptr;
   }
   int32_t days = minutes / 1440;
   int32_t hours = minutes / 60 - days * 24;
   int32_t rest = minutes % 60;
   if (days > 0) {
      return UnitText(days, "@&!*@*@(msg.policy.day)day", "@&!*@*@(msg.policy.days)days");
   }
   if (hours > 0) {
      return UnitText(hours, "@&!*@*@(msg.policy.hour)hour", "@&!*@*@(msg.policy.hours)hours");
   }
   // Reached only below 60 minutes, where rest equals minutes.
   return UnitText(rest, "@&!*@*@(msg.policy.minute)minute",
                   "@&!*@*@(msg.policy.minutes)minutes");
}

char *Policy_SecondsToText(int32_t seconds)
{
   if (seconds <= 0) {
      return nullptr;
   }
   if (seconds >= 60) {
      // Taken up to the next whole minute (in 64 bits: no overflow near the top).
      int64_t minutes = ((int64_t)seconds + 59) / 60;
      return Policy_MinutesToText((int32_t)minutes);
   }
   char *unit = MsgLocalizeIdString("@&!*@*@(msg.policy.seconds)seconds");
   char *text = Str_Asprintf(nullptr, "%d %s", seconds, unit != nullptr ? unit : "");
   free(unit);
   return text;
}

}  // extern "C"
