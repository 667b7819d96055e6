/*
 * The stand-in's requests about the running VM (see tqxAutomationVM.h).
 * Everything runs on the poll loop's thread; what a request changes lives
 * in this process, so a bad request leaves every file as it was.
 */
#include "norvane-tqx/tqxAutomationVM.h"
#include "norvane-tqx/tqxGuest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>
#include <strings.h>

#include "tarnMsg/tarnMsg.h"
#include "log/log.h"
#include "norvane-tqx/norvaneTqxVmdb.h"
#include "norvane-tqx/tqxDispatch.h"
#include "norvane-tqx/tqxPower.h"
#include "pollDefault/poll.h"
#include "dictionary/dictionary.h"
#include "vmdb/vmdb.h"

namespace {

// These numbers go out as the answer's error. A body that does not hold what its lengths claim
// gets 10001, while a body that reads well but carries a bad value gets 3.
constexpr uint32_t kErrorNotRunning = 3006;
constexpr uint32_t kErrorToolsNotRunning = 3016;
constexpr uint32_t kErrorInvalidArg = 3;
constexpr uint32_t kErrorBadBody = 10001;
constexpr uint32_t kEventPauseState = 24;
constexpr uint32_t kErrorNotFound = 2000;
constexpr uint32_t kErrorAlreadyExists = 23;
constexpr uint32_t kWritable = 4;
constexpr const char *kVmPath = "/vm/#_TQX/";
constexpr const char *kFolders = "/vm/#_TQX/tqx/cfgState/val/sharedFolder/";

ZestroOffline *gOffline = nullptr;
// A copy of the settings handed to TqxAutomationVM_Init; until that ran, Knob answers with its
// fallbacks.
std::map<std::string, std::string> gKnobs;
bool gPaused = false;
/* Written values by variable type (the environment, 3 and 4, is the
 * guest's: tqxGuest.h). */
std::map<uint32_t, std::map<std::string, std::string>> gVariables;

// The fallback stands in only for a missing entry. An entry that is present but empty is returned
// as "", which the atoi callers then take as 0.
std::string Knob(const std::string &name, const char *fallback)
{
   auto it = gKnobs.find(name);
   return it != gKnobs.end() ? it->second : fallback;
}

// Appends the four bytes in the host's own order, so the little-endian wire format relies on a
// little-endian host. The PNG code needs the opposite order and uses PutBig32.
void Put32(std::vector<uint8_t> *out, uint32_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 4);
}

/* The request's body, cut to what its header vouches for. */
class Body {
public:
   // The header's length field sits at byte 14, so m must have at least 18 readable bytes whatever
   // total says. The usable size is the smaller of that length and what arrived after the header:
   // a length of 100 with 20 bytes present gives 20, and a length of 8 with 20 present gives 8.
   Body(const uint8_t *m, uint32_t total)
   {
      uint32_t length;
      memcpy(&length, m + 14, sizeof length);
      uint64_t have = total > TARN_MSG_HEADER_SIZE ? total - TARN_MSG_HEADER_SIZE : 0;
      data_ = m + TARN_MSG_HEADER_SIZE;
      size_ = (size_t)(length < have ? length : have);
   }

   // Leaves *v untouched when the four bytes do not fit, so callers that ignore the result must
   // preset it. The memcpy also allows the odd offsets that some requests use.
   bool U32(size_t at, uint32_t *v) const
   {
      if (at + 4 > size_) {
         return false;
      }
      memcpy(v, data_ + at, sizeof *v);
      return true;
   }

   bool Fits(uint64_t length) const { return length <= size_; }

   /* length bytes and a NUL at offset at, with no NUL inside. */
   bool Text(size_t at, uint32_t length, std::string *text) const
   {
      // The sum is taken in 64 bits so that a length near 0xffffffff cannot wrap round and pass.
      // The NUL is counted too: length 2 at offset 12 needs 15 bytes. A NUL inside the text is
      // refused because the string would otherwise be cut short wherever it is used as a C string.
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

// Types 3 and 4 name the same guest environment, so both land in slot 3 and a value written as one
// type is read back as the other.
uint32_t Slot(uint32_t type)
{
   return type == 4 ? 3 : type;
}

bool ToolsRunning()
{
   return TqxGuest_ToolsState() == 2;
}

/* The value of a variable nobody wrote. */
std::string Initial(uint32_t type, const std::string &name)
{
   if (type == 1 && name == "ip") {
      return TqxGuest_IpAddress();
   }
   if (type == 2 && gOffline != nullptr) {
      Dictionary *dict = ZestroOffline_CopyDict(gOffline);
      // The name comes from the request, so it is passed as an argument to "%s" and never as the
      // format itself; a percent sign in it stays plain text.
      char *value = dict != nullptr ? Dictionary_GetString(dict, nullptr, "%s", name.c_str())
                                    : nullptr;
      std::string out = value != nullptr ? value : "";
      free(value);
      Dictionary_Free(dict);
      return out;
   }
   return "";
}

// The type is at offset 0, the name length at 8 and the name at 12; the word at 4 is not looked
// at. Environment values come from the guest, others from gVariables or, when nobody wrote them,
// from Initial. An unknown name is no error and reads as the empty string.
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
   std::string value;
   if (Slot(type) == 3) {
      TqxGuest_EnvironmentValue(name, &value);
   } else {
      auto &values = gVariables[Slot(type)];
      auto it = values.find(name);
      value = it != values.end() ? it->second : Initial(Slot(type), name);
   }
   Put32(body, 2);
   Put32(body, 0);
   // The size counts the closing NUL, so an empty value is sent as size 1 followed by a single
   // zero byte.
   Put32(body, (uint32_t)value.size() + 1);
   body->insert(body->end(), value.begin(), value.end());
   body->push_back(0);
   return 0;
}

uint32_t WriteVariable(const Body &b)
{
   uint32_t type, options, nameLength, valueLength;
   std::string name, value;
   // The value starts after the name and its NUL: with the name "ip" (length 2) it is at 16 + 2 +
   // 1 = 19. The cast makes the sum a size_t, so a huge name length does not wrap in 32 bits on a
   // 64-bit host.
   if (!b.U32(0, &type) || !b.U32(4, &options) || !b.U32(8, &nameLength) ||
       !b.U32(12, &valueLength) || !b.Text(16, nameLength, &name) ||
       !b.Text(16 + (size_t)nameLength + 1, valueLength, &value)) {
      return kErrorBadBody;
   }
   Log("automation: vm op=89 type=%u options=0x%x name=%s value=%s\n", (unsigned)type,
       (unsigned)options, name.c_str(), value.c_str());
   // A name with '=' is refused here, though reading does not check for it, since environment
   // entries have the form name=value and the name would end at the first '='.
   if (type < 1 || type > 4 || name.empty() || name.find('=') != std::string::npos) {
      return kErrorInvalidArg;
   }
   if (type >= 3 && !ToolsRunning()) {
      return kErrorToolsNotRunning;
   }
   /* The environment is the guest's own: its listing shows what is
    * written here. */
   if (Slot(type) == 3) {
      TqxGuest_SetEnvironment(name, value);
   } else {
      gVariables[Slot(type)][name] = value;
   }
   return 0;
}

// Op 122 pauses and any other op unpauses. The options are only logged, so a body too short to
// hold them counts as 0 and is no error. Pausing a paused VM succeeds as well: the state and its
// log line stay as they are, but the event is still filled in for the caller to send.
uint32_t PauseOrUnpause(uint32_t op, const Body &b, std::vector<uint8_t> *event)
{
   uint32_t options = 0;
   b.U32(0, &options);
   Log("automation: vm op=%u options=0x%x\n", (unsigned)op, (unsigned)options);
   if (!TqxPower_IsOn()) {
      return kErrorNotRunning;
   }
   bool paused = op == 122;
   if (paused != gPaused) {
      gPaused = paused;
      Log("automation: the VM is %s\n", paused ? "paused" : "running again");
   }
   Put32(event, kEventPauseState);
   event->push_back(paused ? 1 : 0);
   Put32(event, 0);
   return 0;
}

/* ---- Shared folders, kept in the VM's tree ---- */

struct Folder {
   std::string name;
   std::string host;
   uint32_t flags;
};

// Used by the shared folder code alone. The upgrade job has a context of its own, because both
// move their context's current path about.
VmdbCtx *gCtx = nullptr;
VmdbPollOps *gOps = nullptr;

// Allocates the context on first use and keeps it until TqxAutomationVM_Exit. A failure is not
// remembered: gCtx goes back to null, so the next request tries again. The poll operations are
// shared with the upgrade job's context, and whichever of the two comes first creates them.
VmdbCtx *Tree()
{
   if (gCtx != nullptr) {
      return gCtx;
   }
   VmdbDb *db = TqxVmdb_Database();
   if (db == nullptr || Vmdb_AllocCtxAt(db, kVmPath, &gCtx) < 0) {
      gCtx = nullptr;
      return nullptr;
   }
   if (gOps == nullptr) {
      gOps = VmdbPollOps_CreateDefault();
   }
   if (gOps != nullptr) {
      Vmdb_AttachOps(gCtx, gOps);
   }
   return gCtx;
}

/* The present folders of "tqx/cfgState/val/sharedFolder/#", in order. */
bool ReadFolders(std::vector<Folder> *out)
{
   out->clear();
   VmdbCtx *ctx = Tree();
   if (ctx == nullptr) {
      return false;
   }
   char path[VMDB_PATH_SIZE] = "tqx/cfgState/val/sharedFolder/#";
   for (;;) {
      // The body of the loop moves the current path into an element, while the path being walked
      // is relative to the VM's node, so it must be set back before the next sibling is asked for.
      Vmdb_SetCurrentPath(ctx, kVmPath);
      // The same buffer is input and output, which moves the walk on by one element. Any result
      // other than 0 ends the walk with the folders found so far.
      if (Vmdb_GetNextSibling(ctx, path, path) != 0) {
         return true;
      }
      std::string element = std::string(kVmPath) + path;
      if (element.back() != '/') {
         element += '/';
      }
      Vmdb_SetCurrentPath(ctx, element.c_str());
      bool present = false;
      if (Vmdb_GetBool(ctx, "present", &present) < 0 || !present) {
         continue;
      }
      char name[VMDB_PATH_SIZE] = "", host[VMDB_PATH_SIZE] = "";
      bool writable = false;
      Vmdb_Get(ctx, "guestName", name, sizeof name);
      Vmdb_Get(ctx, "hostPath", host, sizeof host);
      Vmdb_GetBool(ctx, "writeAccess", &writable);
      // The tree keeps only write access, not the flags as they were sent, so other bits are lost:
      // a folder added with flags 5 reads back as 4.
      out->push_back({name, host, writable ? kWritable : 0});
   }
}

bool WriteFolders(const std::vector<Folder> &folders)
{
   VmdbCtx *ctx = Tree();
   if (ctx == nullptr) {
      return false;
   }
   Vmdb_SetCurrentPath(ctx, kVmPath);
   Vmdb_BeginTransaction(ctx);
   // The old list is dropped and built anew inside one transaction, which closes the gap a removed
   // folder leaves and keeps a half-built list from being published between the steps.
   Vmdb_Unset(ctx, "tqx/cfgState/val/sharedFolder");
   bool ok = true;
   for (const Folder &f : folders) {
      char rel[VMDB_PATH_SIZE] = "";
      // Each step runs only while ok still holds, so after the first failure the remaining folders
      // are skipped and the transaction is ended with ok false. The current path must return to
      // the array first, as the previous round left it inside an element.
      ok = ok && Vmdb_SetCurrentPath(ctx, kFolders) >= 0 && Vmdb_NewArrayIndex(ctx, "#", rel) >= 0;
      std::string element = std::string(kFolders) + rel;
      if (!element.empty() && element.back() != '/') {
         element += '/';
      }
      ok = ok && Vmdb_SetCurrentPath(ctx, element.c_str()) >= 0;
      ok = ok && Vmdb_SetBool(ctx, "present", true) >= 0 && Vmdb_SetBool(ctx, "enabled", true) >= 0 &&
           Vmdb_Set(ctx, "hostPath", f.host.c_str()) >= 0 &&
           Vmdb_Set(ctx, "guestName", f.name.c_str()) >= 0 &&
           Vmdb_SetBool(ctx, "readAccess", true) >= 0 &&
           Vmdb_SetBool(ctx, "writeAccess", (f.flags & kWritable) != 0) >= 0 &&
           Vmdb_Set(ctx, "expiration", "never") >= 0;
   }
   ok = Vmdb_EndTransaction(ctx, ok) >= 0 && ok;
   std::string list;
   for (const Folder &f : folders) {
      list += (list.empty() ? "" : ", ") + f.name + "=" + f.host +
              ((f.flags & kWritable) != 0 ? " (writable)" : "");
   }
   Log("automation: shared folders: %s\n", list.empty() ? "none" : list.c_str());
   return ok;
}

// Gives the first folder whose name matches without regard to case, or end(); the caller must test
// for end() before using it. "Data" and "data" are therefore one folder.
std::vector<Folder>::iterator Named(std::vector<Folder> *folders, const std::string &name)
{
   for (auto it = folders->begin(); it != folders->end(); ++it) {
      if (strcasecmp(it->name.c_str(), name.c_str()) == 0) {
         return it;
      }
   }
   return folders->end();
}

// The list is read from the tree afresh for each request, so changes made there by others are
// seen. Ops 43, 44 and 45 change that copy and write it back whole. An index used with op 42 holds
// only until the next change, since removing a folder moves the later ones down.
uint32_t SharedFolder(uint32_t op, const Body &b, std::vector<uint8_t> *body)
{
   std::vector<Folder> folders;
   if (!ReadFolders(&folders)) {
      return 1;
   }
   if (op == 41) {
      Put32(body, (uint32_t)folders.size());
      return 0;
   }
   if (op == 42) {
      uint32_t index = 0;
      if (!b.U32(4, &index)) {
         return kErrorBadBody;
      }
      if (index >= folders.size()) {
         return kErrorNotFound;
      }
      const Folder &f = folders[index];
      // Both lengths leave out the NULs that the body does carry. Name "a" with host path "/b"
      // gives lengths 1 and 2, the flags, then 2 + 3 bytes of text, 17 bytes in all.
      Put32(body, (uint32_t)f.name.size());
      Put32(body, (uint32_t)f.host.size());
      Put32(body, f.flags);
      body->insert(body->end(), f.name.begin(), f.name.end());
      body->push_back(0);
      body->insert(body->end(), f.host.begin(), f.host.end());
      body->push_back(0);
      return 0;
   }
   uint32_t flags = 0, nameLength = 0, hostLength = 0;
   std::string name, host;
   bool ok = b.U32(0, &flags);
   if (op == 44) {
      ok = ok && b.U32(8, &nameLength) && b.Text(16, nameLength, &name);
   } else {
      // The host path follows the name's NUL, hence 12 + 1 + nameLength. Removal has another
      // layout: its name length is at 8 and its name at 16, and it carries no host path.
      ok = ok && b.U32(4, &nameLength) && b.U32(8, &hostLength) &&
           b.Text(12, nameLength, &name) && b.Text(13 + (size_t)nameLength, hostLength, &host);
   }
   if (!ok || name.empty()) {
      return kErrorBadBody;
   }
   Log("automation: vm op=%u flags=0x%x name=%s%s%s\n", (unsigned)op, (unsigned)flags,
       name.c_str(), op == 44 ? "" : " host=", host.c_str());
   auto it = Named(&folders, name);
   if (op == 45) {
      if (it != folders.end()) {
         return kErrorAlreadyExists;
      }
      folders.push_back({name, host, flags});
   } else if (it == folders.end()) {
      return kErrorNotFound;
   } else if (op == 43) {
      it->host = host;
      it->flags = flags;
   } else {
      folders.erase(it);
   }
   return WriteFolders(folders) ? 0 : 1;
}

/* ---- Named devices ---- */

std::map<std::string, bool> gConnected;

/* FALSE when the configuration has no such device ("<name>.present"). */
bool DeviceConnected(const std::string &name, bool *connected)
{
   auto it = gConnected.find(name);
   if (it != gConnected.end()) {
      *connected = it->second;
      return true;
   }
   // The first question is answered from a copy of the configuration. Absent devices are not
   // stored, so a device added to the configuration later is found at the next request.
   Dictionary *dict = gOffline != nullptr ? ZestroOffline_CopyDict(gOffline) : nullptr;
   bool present = dict != nullptr && Dictionary_GetBool(dict, false, "%s.present", name.c_str());
   *connected = present && Dictionary_GetBool(dict, true, "%s.startConnected", name.c_str());
   Dictionary_Free(dict);
   if (present) {
      gConnected[name] = *connected;
   }
   return present;
}

uint32_t NamedDevice(uint32_t op, const Body &b, std::vector<uint8_t> *body)
{
   uint32_t length = 0;
   std::string name;
   bool connect = false;
   if (op == 92) {
      uint32_t connectWord = 0;
      // The connect flag is a single byte at offset 4, which puts the length at the odd offset 5
      // and the name at 9. The word read at 4 thus holds the flag in its low byte and part of the
      // length above it: connect 1 with length 4 reads as 0x401, and the mask leaves 1.
      if (!b.U32(4, &connectWord) || !b.U32(5, &length) || !b.Text(9, length, &name)) {
         return kErrorBadBody;
      }
      connect = (connectWord & 0xffu) != 0;
   } else if (!b.U32(4, &length) || !b.Text(8, length, &name)) {
      return kErrorBadBody;
   }
   bool connected = false;
   if (!DeviceConnected(name, &connected)) {
      Log("automation: vm op=%u device=%s: no such device\n", (unsigned)op, name.c_str());
      return kErrorInvalidArg;
   }
   if (op == 92) {
      gConnected[name] = connect;
      Log("automation: device %s %s\n", name.c_str(), connect ? "connected" : "disconnected");
      return 0;
   }
   body->push_back(connected ? 1 : 0);
   Put32(body, 0);
   return 0;
}

/* ---- The screen ---- */

void PutBig32(std::vector<uint8_t> *out, uint32_t v)
{
   for (int shift = 24; shift >= 0; shift -= 8) {
      out->push_back((uint8_t)(v >> shift));
   }
}

// The length counts the data alone, but the checksum covers the type and the data, which is why
// the two are joined before crc32 runs. An empty chunk such as IEND still gets its checksum.
void Chunk(std::vector<uint8_t> *png, const char *type, const std::vector<uint8_t> &data)
{
   PutBig32(png, (uint32_t)data.size());
   std::vector<uint8_t> typed(type, type + 4);
   typed.insert(typed.end(), data.begin(), data.end());
   png->insert(png->end(), typed.begin(), typed.end());
   PutBig32(png, (uint32_t)crc32(0, typed.data(), (uInt)typed.size()));
}

/* The screen as a PNG image: "screen.width" x "screen.height" (default
 * 64 x 48) pixels of grey, 8-bit RGB. */
bool ScreenImage(std::vector<uint8_t> *png)
{
   // Text that is no number becomes 0, and a negative one becomes a huge unsigned value, so the
   // range check below refuses both. Its limit of 4096 a side also keeps the raw image to about 50
   // MB.
   uint32_t width = (uint32_t)atoi(Knob("screen.width", "64").c_str());
   uint32_t height = (uint32_t)atoi(Knob("screen.height", "48").c_str());
   if (width == 0 || height == 0 || width > 4096 || height > 4096) {
      return false;
   }
   std::vector<uint8_t> raw;
   for (uint32_t y = 0; y < height; y++) {
      // A PNG row starts with its filter type, 0 for none, followed here by three bytes a pixel.
      // The default 64 x 48 image is 48 rows of 193 bytes, 9264 in all.
      raw.push_back(0);
      raw.insert(raw.end(), (size_t)width * 3, 0x80);
   }
   // compress takes the buffer's size in packedSize and leaves the real size there, so the buffer
   // is cut to it afterwards; otherwise unused bytes would end up in the IDAT chunk.
   uLongf packedSize = compressBound((uLong)raw.size());
   std::vector<uint8_t> packed(packedSize);
   if (compress(packed.data(), &packedSize, raw.data(), (uLong)raw.size()) != Z_OK) {
      return false;
   }
   packed.resize(packedSize);
   const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
   png->assign(signature, signature + 8);
   std::vector<uint8_t> header;
   PutBig32(&header, width);
   PutBig32(&header, height);
   // Bit depth 8, colour type 2 (RGB), then the standard compression and filter methods and no
   // interlacing.
   header.insert(header.end(), {8, 2, 0, 0, 0});
   Chunk(png, "IHDR", header);
   Chunk(png, "IDAT", packed);
   Chunk(png, "IEND", {});
   return true;
}

uint32_t CaptureScreen(const Body &b, std::vector<uint8_t> *body)
{
   uint32_t type = 0;
   if (!b.U32(0, &type)) {
      return kErrorBadBody;
   }
   std::vector<uint8_t> png;
   if (!TqxPower_IsOn()) {
      return kErrorNotRunning;
   }
   // An image type other than PNG and a screen size that ScreenImage refuses get the same answer,
   // 3. Both are looked at only once the VM is known to be on.
   if (type != 1 || !ScreenImage(&png)) {
      return kErrorInvalidArg;
   }
   Log("automation: screen captured, %zu bytes\n", png.size());
   Put32(body, 0);
   // The offset counts from the start of the message, so it covers the header and the two words
   // written here. Adding a field before the image means raising the 8.
   Put32(body, TARN_MSG_HEADER_SIZE + 8);
   body->insert(body->end(), png.begin(), png.end());
   return 0;
}

/* The keystrokes of a request, logged as "<flags>:<scan code>" pairs. */
uint32_t Keystrokes(const Body &b)
{
   uint32_t version = 0, options = 0, count = 0;
   // The records start at 25, after five words and the odd bytes between them, and take 20 bytes
   // each: two keystrokes need 65 bytes. Fits checks the total in 64 bits, so a huge count cannot
   // wrap, and the reads in the loop below cannot fail.
   if (!b.U32(0, &version) || !b.U32(4, &options) || !b.U32(16, &count) ||
       !b.Fits(25 + (uint64_t)count * 20)) {
      return kErrorBadBody;
   }
   std::string list;
   char one[32];
   for (uint32_t i = 0; i < count; i++) {
      uint32_t flags = 0, code = 0;
      b.U32(25 + (size_t)i * 20, &flags);
      b.U32(29 + (size_t)i * 20, &code);
      snprintf(one, sizeof one, "%s0x%x:0x%x", i == 0 ? "" : " ", (unsigned)flags,
               (unsigned)code);
      list += one;
   }
   Log("automation: keystrokes options=0x%x count=%u: %s\n", (unsigned)options, (unsigned)count,
       list.c_str());
   // The power state is checked last, so keystrokes sent to a VM that is off are logged all the
   // same and then answered 3006.
   return TqxPower_IsOn() ? 0 : kErrorNotRunning;
}

/* ---- The hardware upgrade job ---- */

std::string gConfigPath;
VmdbCtx *gJobCtx = nullptr;
// Must end in a slash, because "msg/event/" and the job's path are appended to it directly.
std::string gVmNode;

// A missing node and an empty one both read as "", which the callers treat as not set.
std::string TreeRead(VmdbCtx *ctx, const std::string &path)
{
   char *text = nullptr;
   std::string value;
   if (Vmdb_AllocGet(ctx, nullptr, path.c_str(), &text) >= 0 && text != nullptr) {
      value = text;
   }
   free(text);
   return value;
}

/* The upgrade itself: the configuration's hardware version moves to the
 * target (0: the newest); "" or what went wrong. */
std::string Upgrade(int target)
{
   int newest = atoi(Knob("automation.newestHwVersion", "21").c_str());
   Dictionary *dict = Dictionary_Create();
   // The file is loaded from disk, not taken from the offline handle, and written only when the
   // version really changes.
   if (dict == nullptr || !Dictionary_LoadNoMsgs(dict, gConfigPath.c_str())) {
      Dictionary_Free(dict);
      return "The configuration cannot be read";
   }
   // A configuration without the entry counts as version 4. With current 19 and newest 21, target
   // 0 goes to 21, target 18 or 22 is a problem, and target 19 succeeds without a write.
   int current = Dictionary_GetInt(dict, 4, "virtualHW.version");
   int to = target != 0 ? target : newest;
   std::string problem;
   if (to > newest || to < current) {
      problem = "The hardware version " + std::to_string(to) + " is not an upgrade of " +
                std::to_string(current);
   } else if (to != current) {
      Dictionary_SetInt(dict, to, "virtualHW.version");
      if (!Dictionary_Write(dict, gConfigPath.c_str())) {
         problem = "The configuration cannot be written";
      }
   }
   Dictionary_Free(dict);
   Log("automation: upgrade from %d to %d%s%s\n", current, to, problem.empty() ? "" : ": ",
       problem.c_str());
   return problem;
}

// Adds an information message with a plain "ok" choice to the VM's event list. When no element can
// be made it returns quietly, and the job still gets its status.
void PostMessage(const char *id, const std::string &text)
{
   std::string array = gVmNode + "msg/event/";
   char rel[VMDB_PATH_SIZE] = "";
   if (Vmdb_SetCurrentPath(gJobCtx, array.c_str()) < 0 ||
       Vmdb_NewArrayIndex(gJobCtx, "#", rel) < 0) {
      return;
   }
   std::string element = array + rel;
   if (element.back() != '/') {
      element += '/';
   }
   Vmdb_SetCurrentPath(gJobCtx, element.c_str());
   Vmdb_BeginTransaction(gJobCtx);
   Vmdb_Set(gJobCtx, "id", id);
   Vmdb_Set(gJobCtx, "text", text.c_str());
   Vmdb_SetInt(gJobCtx, "defaultChoice", 0);
   Vmdb_SetInt(gJobCtx, "cancelChoice", -1);
   Vmdb_Set(gJobCtx, "choiceType", "ok");
   Vmdb_Set(gJobCtx, "type", "info");
   Vmdb_EndTransaction(gJobCtx, true);
}

void EndAfterUpgrade(void *)
{
   TqxDispatch_End();
}

// Runs on a change to a job's "run" node and acts only when the new value is "1" or "true". Its
// own reset of "run" to "0" at the end comes back as another change and is passed over here.
void UpgradeJobChanged(void *, void *, const VmdbChange *changes)
{
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->kind != 1 || c->path == nullptr || c->value == nullptr ||
          (strcmp(c->value, "1") != 0 && strcmp(c->value, "true") != 0)) {
         continue;
      }
      std::string path = c->path;
      size_t at = path.find("tqx/upgradeJob/#");
      size_t run = path.rfind("run");
      if (at == std::string::npos || run == std::string::npos || run <= at) {
         continue;
      }
      // The job's node is cut out of the changed path: ".../tqx/upgradeJob/#3/run" gives
      // "tqx/upgradeJob/#3/" below gVmNode, with the closing slash that the reads below rely on.
      std::string job = gVmNode + path.substr(at, run - at);
      Vmdb_SetCurrentPath(gJobCtx, "/");
      std::string status = TreeRead(gJobCtx, job + "status");
      // A job that has its outcome is not run a second time, even if "run" is set to 1 again.
      if (status == "done" || status == "error") {
         continue;
      }
      int target = atoi(TreeRead(gJobCtx, job + "targetHwVersion").c_str());
      std::string force = TreeRead(gJobCtx, job + "force");
      Log("automation: upgrade job %s target %d force %s\n", job.c_str(), target,
          force.empty() ? "0" : force.c_str());
      std::string problem = Upgrade(target);
      if (problem.empty()) {
         PostMessage("msg.upgrade.success", "The virtual machine's hardware was upgraded.");
      }
      Vmdb_SetCurrentPath(gJobCtx, job.c_str());
      // The outcome and the cleared "run" go out in one transaction, so a watcher does not see the
      // job finished while it still asks to run.
      Vmdb_BeginTransaction(gJobCtx);
      if (problem.empty()) {
         Vmdb_Set(gJobCtx, "status", "done");
      } else {
         Vmdb_Set(gJobCtx, "status/error/id", "-1");
         Vmdb_Set(gJobCtx, "status/error/text", problem.c_str());
         Vmdb_Set(gJobCtx, "status", "error");
      }
      Vmdb_Set(gJobCtx, "run", "0");
      Vmdb_EndTransaction(gJobCtx, true);
      if (!TqxPower_IsOn()) {
         /* Started for the upgrade alone: the status and the message reach
          * the clients, then the process ends. */
         Poll_CB_RTime(EndAfterUpgrade, nullptr, 500 * 1000, false, nullptr);
      }
      return;
   }
}

}  // namespace

// The path and node are stored before the callback is registered, as the callback reads both. If
// registering fails, the context stays in gJobCtx and TqxAutomationVM_Exit frees it.
bool TqxAutomationVM_ServeTree(VmdbDb *db, const char *vmNode, const std::string &configPath)
{
   gConfigPath = configPath;
   gVmNode = vmNode;
   if (db == nullptr || Vmdb_AllocCtxAt(db, vmNode, &gJobCtx) < 0) {
      gJobCtx = nullptr;
      return false;
   }
   if (gOps == nullptr) {
      gOps = VmdbPollOps_CreateDefault();
   }
   if (gOps != nullptr) {
      Vmdb_AttachOps(gJobCtx, gOps);
   }
   return Vmdb_SetCtxParam(gJobCtx, VMDB_CTXPARAM_CALLBACK,
                           reinterpret_cast<void *>(UpgradeJobChanged)) >= 0 &&
          Vmdb_AddCallback(gJobCtx, "tqx/upgradeJob/#/run", 0, nullptr) >= 0;
}

void TqxAutomationVM_Init(ZestroOffline *offline, const std::map<std::string, std::string> &knobs)
{
   // The handle is only borrowed: it must outlive the requests served here, and
   // TqxAutomationVM_Exit does not free it.
   gOffline = offline;
   gKnobs = knobs;
}

// The contexts go before the poll operations attached to them. Clearing the pointers makes a
// second call do nothing.
void TqxAutomationVM_Exit(void)
{
   if (gJobCtx != nullptr) {
      Vmdb_FreeCtx(gJobCtx);
      gJobCtx = nullptr;
   }
   if (gCtx != nullptr) {
      Vmdb_FreeCtx(gCtx);
      gCtx = nullptr;
   }
   if (gOps != nullptr) {
      gOps->Release(gOps);
      gOps = nullptr;
   }
}

bool TqxAutomationVM_IsPaused(void)
{
   return gPaused;
}

// TRUE means that the op belongs here, even if it failed; the outcome is in *error. FALSE leaves
// the op to the caller. The header is read before op is looked at, so the message must hold a full
// header for any op. Handlers that fill the body have it cleared on error, so an error answer
// carries none.
bool TqxAutomationVM_Serve(uint32_t op, const uint8_t *m, uint32_t total, uint32_t *error,
                           std::vector<uint8_t> *body, std::vector<uint8_t> *event)
{
   *error = 0;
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
      if (*error != 0) {
         body->clear();
      }
      return true;
   case 89:
      *error = WriteVariable(b);
      return true;
   case 41:
   case 42:
   case 43:
   case 44:
   case 45:
      *error = SharedFolder(op, b, body);
      if (*error != 0) {
         body->clear();
      }
      return true;
   case 7:
      *error = Keystrokes(b);
      return true;
   // Nothing is installed: the request is checked and logged, and the answer depends only on
   // whether the VM is on.
   case 25: {
      uint32_t options = 0, length = 0;
      std::string arguments;
      if (!b.U32(0, &options) || !b.U32(4, &length) || !b.Text(8, length, &arguments)) {
         *error = kErrorBadBody;
         return true;
      }
      Log("automation: tools %s options=0x%x arguments=%s\n",
          (options & 1) != 0 ? "upgrade" : "install", (unsigned)options, arguments.c_str());
      *error = TqxPower_IsOn() ? 0 : kErrorNotRunning;
      return true;
   }
   case 58:
      *error = CaptureScreen(b, body);
      if (*error != 0) {
         body->clear();
      }
      return true;
   case 92:
   case 93:
      *error = NamedDevice(op, b, body);
      if (*error != 0) {
         body->clear();
      }
      return true;
   default:
      return false;
   }
}
