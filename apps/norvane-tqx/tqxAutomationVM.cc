/*
 * The stand-in's requests about the running VM (see tqxAutomationVM.h).
 * Everything runs on the poll loop's thread; what a request changes lives
 * in this process, so a bad request leaves every file as it was.
 */
#include "norvane-tqx/tqxAutomationVM.h"

#include <stdlib.h>
#include <string.h>

#include "castwellMsg/castwellMsg.h"
#include "log/log.h"
#include "norvane-tqx/tqxPower.h"
#include "user/dictionary.h"

namespace {

constexpr uint32_t kErrorNotRunning = 3006;
constexpr uint32_t kErrorToolsNotRunning = 3016;
constexpr uint32_t kErrorInvalidArg = 3;
constexpr uint32_t kErrorBadBody = 10001;
constexpr uint32_t kEventPauseState = 24;

// Used here only to look up type 2 variables nobody wrote; when null, those read as empty.
ZestroOffline *gOffline = nullptr;
std::map<std::string, std::string> gKnobs;
// Changed only by requests 122 and 123, and read from outside through TqxAutomationVM_IsPaused.
bool gPaused = false;
/* Written values by variable type (3 and 4 share one). */
std::map<uint32_t, std::map<std::string, std::string>> gVariables;

std::string Knob(const std::string &name, const char *fallback)
{
   // A knob set to an empty text counts as set, so the fallback is for absent names only.
   auto it = gKnobs.find(name);
   return it != gKnobs.end() ? it->second : fallback;
}

void Put32(std::vector<uint8_t> *out, uint32_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 4);
}

/* The request's body, cut to what its header vouches for. */
class Body {
public:
   // Settles the usable size once, so that U32 and Text need to check against size_ alone. It
   // points into the message without copying it, so the message must outlive the Body.
   Body(const uint8_t *m, uint32_t total)
   {
      uint32_t length;
      memcpy(&length, m + 14, sizeof length);
      uint64_t have = total > TARN_MSG_HEADER_SIZE ? total - TARN_MSG_HEADER_SIZE : 0;
      data_ = m + TARN_MSG_HEADER_SIZE;
      size_ = (size_t)(length < have ? length : have);
   }

   bool U32(size_t at, uint32_t *v) const
   {
      if (at + 4 > size_) {
         return false;
      }
      memcpy(v, data_ + at, sizeof *v);
      return true;
   }

   /* length bytes and a NUL at offset at, with no NUL inside. */
   bool Text(size_t at, uint32_t length, std::string *text) const
   {
      // The bounds are tested first, in 64 bits, because the other two tests read the data.
      // Refusing a NUL inside means the logged c_str() shows the whole text.
      if ((uint64_t)at + length + 1 > size_ || data_[at + length] != '\0' ||
          memchr(data_ + at, '\0', length) != nullptr) {
         return false;
      }
      text->assign(reinterpret_cast<const char *>(data_ + at), length);
      return true;
   }

private:
   const uint8_t *data_;
   size_t size_;
};

// Lets types 3 and 4 share one map: a value written as type 4 is read back as type 3. Any use of
// gVariables has to go through here.
uint32_t Slot(uint32_t type)
{
   return type == 4 ? 3 : type;
}

bool ToolsRunning()
{
   // Anything but "none" counts as running, a delay in milliseconds included.
   return Knob("guest.tools", "running") != "none";
}

/* The value of a variable nobody wrote. */
std::string Initial(uint32_t type, const std::string &name)
{
   // The type is one that went through Slot, so 4 does not occur. For type 1 only "ip" has an
   // initial value; other names end at the empty text below.
   if (type == 1 && name == "ip") {
      return Knob("guest.ip", "");
   }
   if (type == 3) {
      return Knob("guest.env." + name, "");
   }
   if (type == 2 && gOffline != nullptr) {
      // This is a copy of the configuration, released below along with the string taken from it;
      // the text goes into out before either is freed. A missing key reads as empty.
      Dictionary *dict = ZestroOffline_CopyDict(gOffline);
      char *value = dict != nullptr ? Dictionary_GetString(dict, nullptr, "%s", name.c_str())
                                    : nullptr;
      std::string out = value != nullptr ? value : "";
      free(value);
      Dictionary_Free(dict);
      return out;
   }
   return "";
}

// Body: type at 0, name length at 8, name and NUL from 12, so the name "ip" needs 15 bytes. A
// written value wins over the initial one.
uint32_t ReadVariable(const Body &b, std::vector<uint8_t> *body)
{
   uint32_t type, length;
   std::string name;
   if (!b.U32(0, &type) || !b.U32(8, &length) || !b.Text(12, length, &name)) {
      return kErrorBadBody;
   }
   Log("automation: vm op=88 type=%u name=%s\n", (unsigned)type, name.c_str());
   if (type < 1 || type > 4 || name.empty()) {
      return kErrorInvalidArg;
   }
   if (type >= 3 && !ToolsRunning()) {
      return kErrorToolsNotRunning;
   }
   auto &values = gVariables[Slot(type)];
   auto it = values.find(name);
   std::string value = it != values.end() ? it->second : Initial(Slot(type), name);
   // The length sent counts the closing NUL: the value "abc" is sent as 2, 0, 4 and then four
   // bytes, 16 in all.
   Put32(body, 2);
   Put32(body, 0);
   Put32(body, (uint32_t)value.size() + 1);
   body->insert(body->end(), value.begin(), value.end());
   body->push_back(0);
   return 0;
}

// The value starts right after the name's NUL: with a name of 4 characters, at 16 + 4 + 1 = 21.
// Nothing is stored until the checks have passed, so a refused write leaves the old value.
uint32_t WriteVariable(const Body &b)
{
   uint32_t type, options, nameLength, valueLength;
   std::string name, value;
   if (!b.U32(0, &type) || !b.U32(4, &options) || !b.U32(8, &nameLength) ||
       !b.U32(12, &valueLength) || !b.Text(16, nameLength, &name) ||
       !b.Text(16 + (size_t)nameLength + 1, valueLength, &value)) {
      return kErrorBadBody;
   }
   Log("automation: vm op=89 type=%u options=0x%x name=%s value=%s\n", (unsigned)type,
       (unsigned)options, name.c_str(), value.c_str());
   // Besides the tests a read makes, a write refuses a name with '=' in it.
   if (type < 1 || type > 4 || name.empty() || name.find('=') != std::string::npos) {
      return kErrorInvalidArg;
   }
   if (type >= 3 && !ToolsRunning()) {
      return kErrorToolsNotRunning;
   }
   gVariables[Slot(type)][name] = value;
   return 0;
}

uint32_t PauseOrUnpause(uint32_t op, const Body &b, std::vector<uint8_t> *event)
{
   // The result of U32 is ignored on purpose of the default: a body too short for options is
   // served as if they were 0.
   uint32_t options = 0;
   b.U32(0, &options);
   Log("automation: vm op=%u options=0x%x\n", (unsigned)op, (unsigned)options);
   if (!TqxPower_IsOn()) {
      return kErrorNotRunning;
   }
   bool paused = op == 122;
   // Pausing a paused VM succeeds without logging a change. The event below is filled in either
   // way.
   if (paused != gPaused) {
      gPaused = paused;
      Log("automation: the VM is %s\n", paused ? "paused" : "running again");
   }
   // The event is 9 bytes: the kind, one byte for the new state, and a zero word.
   Put32(event, kEventPauseState);
   event->push_back(paused ? 1 : 0);
   Put32(event, 0);
   return 0;
}

}  // namespace

// The knobs are copied, while the offline model is kept by pointer and must stay valid as long as
// requests are served.
void TqxAutomationVM_Init(ZestroOffline *offline, const std::map<std::string, std::string> &knobs)
{
   gOffline = offline;
   gKnobs = knobs;
}

bool TqxAutomationVM_IsPaused(void)
{
   return gPaused;
}

bool TqxAutomationVM_Serve(uint32_t op, const uint8_t *m, uint32_t total, uint32_t *error,
                           std::vector<uint8_t> *body, std::vector<uint8_t> *event)
{
   *error = 0;
   // Cleared before op is looked at, so a FALSE return also leaves the error 0 and both buffers
   // empty.
   body->clear();
   event->clear();
   Body b(m, total);
   switch (op) {
   case 122:
   case 123:
      *error = PauseOrUnpause(op, b, event);
      return true;
   case 88:
      *error = ReadVariable(b, body);
      // Keeps a failed read from sending part of an answer.
      if (*error != 0) {
         body->clear();
      }
      return true;
   case 89:
      *error = WriteVariable(b);
      return true;
   default:
      return false;
   }
}
