/*
 * Keystrokes typed into a running VM's keyboard (tarnVMOps.h).
 *
 * A text with modifier tags ("<shift>", "</shift>", ...) and key names
 * ("<F10>", "<return>", ...) becomes a list of 20-byte keystroke records
 * that the VM process injects; the guest tools are not involved.  Letters
 * and digits take their scan codes from the keyboard-layout file
 * "<libdir>/xkeymap/us101" when it is there; everything else, and every
 * key without a layout entry, from the key table below.
 *
 * Record: u32 flags (control 0x4, shift 0x8, alt 0x10; action 1 press,
 * 2 release, 3 both), u32 scan code, u32 0, u32 0, u32 1.  Request body:
 * u32 1, u32 options, i64 -1, u32 record count, u32 1, u8 0, the records.
 */
#include "tarn/vm/tarnVMOps.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>
#include <vector>

#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnShared.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "preferences/preference.h"
#include "dictionary/dictionary.h"
#include "msg/msg.h"

namespace {

constexpr uint32_t kControl = 0x4;
constexpr uint32_t kShift = 0x8;
constexpr uint32_t kAlt = 0x10;
constexpr uint32_t kKeyDown = 0x80;
constexpr uint32_t kKeyUp = 0x100;
constexpr size_t kHeaderSize = 25;

struct Tag {
   const char *text;
   uint32_t sets;
   uint32_t clears;
};

const Tag kTags[] = {
   {"<control>", kControl, 0}, {"</control>", 0, kControl}, {"<shift>", kShift, 0},
   {"</shift>", 0, kShift},     {"<alt>", kAlt, 0},           {"</alt>", 0, kAlt},
   {"<keyup>", kKeyUp, 0},      {"</keyup>", 0, kKeyUp},      {"<keydown>", kKeyDown, 0},
   {"</keydown>", 0, kKeyDown},
};

struct Key {
   uint16_t scanCode;
   const char *name;
   uint32_t modifiers;
};

/* The key table, in the order rows are tried: characters and named keys
 * by scan code, the lone "<" last (after every name that starts with it). */
const Key kKeys[] = {
   {0x1, "<escape>", 0},
   {0x2, "1", 0}, {0x2, "!", kShift}, {0x3, "2", 0}, {0x3, "@", kShift},
   {0x4, "3", 0}, {0x4, "#", kShift}, {0x5, "4", 0}, {0x5, "$", kShift},
   {0x6, "5", 0}, {0x6, "%", kShift}, {0x7, "6", 0}, {0x7, "^", kShift},
   {0x8, "7", 0}, {0x8, "&", kShift}, {0x9, "8", 0}, {0x9, "*", kShift},
   {0xa, "9", 0}, {0xa, "(", kShift}, {0xb, "0", 0}, {0xb, ")", kShift},
   {0xc, "-", 0}, {0xc, "_", kShift}, {0xd, "=", 0}, {0xd, "+", kShift},
   {0xe, "<Backspace>", 0}, {0xf, "<Tab>", 0}, {0xf, "<LeftTab>", 0},
   {0x10, "q", 0}, {0x10, "Q", kShift}, {0x11, "w", 0}, {0x11, "W", kShift},
   {0x12, "e", 0}, {0x12, "E", kShift}, {0x13, "r", 0}, {0x13, "R", kShift},
   {0x14, "t", 0}, {0x14, "T", kShift}, {0x15, "y", 0}, {0x15, "Y", kShift},
   {0x16, "u", 0}, {0x16, "U", kShift}, {0x17, "i", 0}, {0x17, "I", kShift},
   {0x18, "o", 0}, {0x18, "O", kShift}, {0x19, "p", 0}, {0x19, "P", kShift},
   {0x1a, "[", 0}, {0x1a, "{", kShift}, {0x1b, "]", 0}, {0x1b, "}", kShift},
   {0x1c, "<return>", 0}, {0x1d, "<LeftControl>", 0},
   {0x1e, "a", 0}, {0x1e, "A", kShift}, {0x1f, "s", 0}, {0x1f, "S", kShift},
   {0x20, "d", 0}, {0x20, "D", kShift}, {0x21, "f", 0}, {0x21, "F", kShift},
   {0x22, "g", 0}, {0x22, "G", kShift}, {0x23, "h", 0}, {0x23, "H", kShift},
   {0x24, "j", 0}, {0x24, "J", kShift}, {0x25, "k", 0}, {0x25, "K", kShift},
   {0x26, "l", 0}, {0x26, "L", kShift}, {0x27, ";", 0}, {0x27, ":", kShift},
   {0x28, "'", 0}, {0x28, "\"", kShift}, {0x29, "`", 0}, {0x29, "~", kShift},
   {0x2a, "<LeftShift>", 0}, {0x2b, "\\", 0}, {0x2b, "|", kShift},
   {0x2c, "z", 0}, {0x2c, "Z", kShift}, {0x2d, "x", 0}, {0x2d, "X", kShift},
   {0x2e, "c", 0}, {0x2e, "C", kShift}, {0x2f, "v", 0}, {0x2f, "V", kShift},
   {0x30, "b", 0}, {0x30, "B", kShift}, {0x31, "n", 0}, {0x31, "N", kShift},
   {0x32, "m", 0}, {0x32, "M", kShift}, {0x33, ",", 0},
   {0x34, ".", 0}, {0x34, ">", kShift}, {0x35, "/", 0}, {0x35, "?", kShift},
   {0x36, "<RightShift>", 0}, {0x37, "<keyPad*>", 0}, {0x38, "<LeftAlt>", 0},
   {0x38, "<LeftMeta>", 0}, {0x39, " ", 0}, {0x3a, "<CapsLockKey>", 0},
   {0x3b, "<F1>", 0}, {0x3c, "<F2>", 0}, {0x3d, "<F3>", 0}, {0x3e, "<F4>", 0},
   {0x3f, "<F5>", 0}, {0x40, "<F6>", 0}, {0x41, "<F7>", 0}, {0x42, "<F8>", 0},
   {0x43, "<F9>", 0}, {0x44, "<F10>", 0}, {0x45, "<NumLock>", 0}, {0x46, "<ScrollLock>", 0},
   {0x47, "<keyPad7>", 0}, {0x47, "<keyPadHome>", 0}, {0x48, "<keyPad8>", 0},
   {0x48, "<keyPadUp>", 0}, {0x49, "<keyPad9>", 0}, {0x49, "<keyPadPageUp>", 0},
   {0x4a, "<keyPad->", 0}, {0x4b, "<keyPad4>", 0}, {0x4b, "<keyPadLeft>", 0},
   {0x4c, "<keyPad5>", 0}, {0x4c, "<keyPadBegin>", 0}, {0x4d, "<keyPad6>", 0},
   {0x4d, "<keyPadRight>", 0}, {0x4e, "<keyPad+>", 0}, {0x4f, "<keyPad1>", 0},
   {0x4f, "<keyPadEnd>", 0}, {0x50, "<keyPad2>", 0}, {0x50, "<keyPadDown>", 0},
   {0x51, "<keyPad3>", 0}, {0x51, "<keyPadPageDown>", 0}, {0x52, "<keyPad0>", 0},
   {0x52, "<keyPadInsert>", 0}, {0x53, "<keyPad.>", 0}, {0x53, "<keyPadDelete>", 0},
   {0x54, "<sysReq>", 0}, {0x57, "<F11>", 0}, {0x58, "<F12>", 0}, {0x1c, "<Enter>", 0},
   {0x11d, "<RightControl>", 0}, {0x11d, "<Multi>", 0}, {0x135, "<keyPad/>", 0},
   {0x137, "<Print>", 0}, {0x138, "<RightAlt>", 0}, {0x138, "<RightMeta>", 0},
   {0x146, "<Break>", 0}, {0x100, "<Pause>", 0}, {0x147, "<Home>", 0}, {0x148, "<Up>", 0},
   {0x149, "<PageUp>", 0}, {0x14b, "<Left>", 0}, {0x14d, "<Right>", 0}, {0x14f, "<End>", 0},
   {0x150, "<Down>", 0}, {0x151, "<PageDown>", 0}, {0x152, "<Insert>", 0},
   {0x153, "<Delete>", 0}, {0x15b, "<F21>", 0}, {0x15b, "<SuperL>", 0}, {0x15c, "<F22>", 0},
   {0x15c, "<SuperR>", 0}, {0x15d, "<Menu>", 0}, {0x15d, "<RightHyper>", 0},
   {0x38, "<AltKey>", 0},
   {0x33, "<", kShift},
};

static_assert(sizeof kKeys / sizeof kKeys[0] == 172, "the key table has 172 rows");

/* The process-wide layout table. */
std::mutex gLayoutLock;
Dictionary *gLayout = nullptr;
std::string gLayoutName;

bool StartsWithNoCase(const char *text, const char *prefix)
{
   return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

void Put32(std::vector<uint8_t> *out, uint32_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 4);
}

/* The records of text; FALSE when a character or name is in no row. */
bool Records(const char *text, std::vector<uint8_t> *records, uint32_t *count)
{
   uint32_t state = 0;
   *count = 0;
   const char *p = text;
   while (*p != '\0') {
      bool tagged = false;
      for (const Tag &t : kTags) {
         if (StartsWithNoCase(p, t.text)) {
            p += strlen(t.text);
            state = (state | t.sets) & ~t.clears;
            tagged = true;
            break;
         }
      }
      if (tagged) {
         continue;
      }
      uint16_t layoutCode = 0;
      if (isascii((unsigned char)*p) && isalnum((unsigned char)*p)) {
         std::lock_guard<std::mutex> lock(gLayoutLock);
         char key[2] = {*p, '\0'};
         if (gLayout != nullptr) {
            layoutCode = (uint16_t)Dictionary_GetInt(gLayout, 0, "%s", key);
         }
      }
      const Key *row = nullptr;
      for (const Key &k : kKeys) {
         if (k.name[0] == *p && StartsWithNoCase(p, k.name)) {
            row = &k;
            break;
         }
      }
      if (row == nullptr) {
         return false;
      }
      uint32_t flags = (state | row->modifiers) & ~(kKeyDown | kKeyUp);
      bool down = (state & kKeyDown) != 0;
      bool up = (state & kKeyUp) != 0;
      flags |= down == up ? 3 : down ? 1 : 2;
      Put32(records, flags);
      Put32(records, layoutCode != 0 ? layoutCode : row->scanCode);
      Put32(records, 0);
      Put32(records, 0);
      Put32(records, 1);
      (*count)++;
      p += strlen(row->name);
   }
   return true;
}

}  // namespace

extern "C" {

TarnError CastwellLoadScanCodeTable(void)
{
   std::lock_guard<std::mutex> lock(gLayoutLock);
   if (gLayout != nullptr && strcasecmp(gLayoutName.c_str(), "us101") == 0) {
      return TARN_OK;
   }
   gLayoutName = "us101";
   char *dir = Preference_GetString("/usr/lib/norvane", "libdir");
   std::string libdir = dir != nullptr ? dir : "/usr/lib/norvane";
   free(dir);
   while (!libdir.empty() && (libdir.back() == '/' || libdir.back() == '\\')) {
      libdir.pop_back();
   }
   char path[1024];
   snprintf(path, sizeof path, "%s/xkeymap/%s", libdir.c_str(), gLayoutName.c_str());
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr || !Dictionary_LoadNoMsgs(dict, path)) {
      Msg_Reset(false);
      Dictionary_Free(dict);
      Dictionary_Free(gLayout);
      gLayout = nullptr;
      Log("%s: no keyboard layout at %s\n", "CastwellLoadScanCodeTable", path);
      return TARN_E_FAIL;
   }
   Dictionary_Free(gLayout);
   gLayout = dict;
   return TARN_OK;
}

TarnHandle TarnVM_TypeKeystrokesInGuest(TarnHandle vmHandle, const char *keystrokes,
                                        uint32_t options, TarnEventProc callback,
                                        void *clientData)
{
   static const char *fn = "TarnVM_TypeKeystrokesInGuest";
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   if (keystrokes == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   if (!TarnMsg_IsValidString(keystrokes)) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_UTF8_STRING);
      return job;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = CastwellVMResolveForJob(job, vmHandle, &s);
   if (vm == nullptr) {
      return job;
   }
   CastwellHeldLock lock(s);
   CastwellVMLiveState *live = vm->liveState;
   if (live == nullptr || live->connection.socket == nullptr) {
      Log("VM is not running, return TARN_E_VM_NOT_RUNNING\n");
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_VM_NOT_RUNNING);
      return job;
   }
   CastwellLoadScanCodeTable();
   std::vector<uint8_t> records;
   uint32_t count = 0;
   if (!Records(keystrokes, &records, &count)) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   if (kHeaderSize + records.size() > TARN_MSG_MAX_REQUEST) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   CastwellAsyncOp *op =
      CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_KEYSTROKES, CastwellAsyncOp_SendMsgToTQX,
                                   CastwellAsyncOp_GenericCompletion, nullptr, vm, job);
   TarnMsgRequest *req =
      CastwellVMAllocLiveRequest(op, live, TARN_MSG_HEADER_SIZE + kHeaderSize + records.size(),
                                 TARN_COMMAND_KEYSTROKES);
   if (req == nullptr) {
      return CastwellVMFailOutOfMemory(op, job, vmHandle);
   }
   std::vector<uint8_t> body;
   Put32(&body, 1);
   Put32(&body, options);
   Put32(&body, 0xffffffffu);
   Put32(&body, 0xffffffffu);
   Put32(&body, count);
   Put32(&body, 1);
   body.push_back(0);
   body.insert(body.end(), records.begin(), records.end());
   memcpy(reinterpret_cast<uint8_t *>(req) + TARN_MSG_HEADER_SIZE, body.data(), body.size());
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

}  // extern "C"
