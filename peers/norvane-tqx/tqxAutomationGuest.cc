/*
 * Guest-tools requests of the automation socket (see tqxAutomationGuest.h).
 * Every length in a request is checked against the message before a byte
 * of it is read.
 *
 * A request, in steps: the op is checked as one of the guest's and its body
 * bounded by the message; the guest is powered on; a wait for the tools is
 * answered when they run; the tools must be ready; a shared-folder packet
 * passes without a login; the credential is checked; then a request that
 * answers itself (a program, a listing in chunks, the registry) is passed
 * on, and every other is served and answered with its code and body.
 */
#include "norvane-tqx/tqxAutomationGuest.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "crypto/crypto.h"
#include "log/log.h"
#include "core/base64.h"
#include "norvane-tqx/tqxAutomationRegistry.h"
#include "norvane-tqx/tqxGuest.h"
#include "pollDefault/poll.h"

namespace {

constexpr uint32_t kHeader = 51;
constexpr uint32_t kErrInvalidArg = 3;
constexpr uint32_t kErrGuestUser = 3015;
constexpr uint32_t kErrBody = 10001;
constexpr uint32_t kErrToolsTimeout = 3000;

size_t gListChunk = 50;
size_t gProcessChunk = 60000;
/* Process listings longer than one packet, by their key. */
std::map<uint32_t, std::string> gListings;
uint32_t gNextKey = 1;

uint32_t Le32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

void Put32(std::vector<uint8_t> *out, uint32_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 4);
}

void Put64(std::vector<uint8_t> *out, uint64_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 8);
}

std::vector<uint8_t> Text(const std::string &text)
{
   std::vector<uint8_t> body(text.begin(), text.end());
   body.push_back(0);
   return body;
}

using tqxguest::Element;
using tqxguest::Escaped;

/* The body of a request, bounded by the message. */
struct Body {
   const uint8_t *bytes;
   uint32_t length;

   bool Has(uint64_t offset, uint64_t size) const { return offset + size <= length; }
   uint32_t U32(uint32_t offset) const { return Has(offset, 4) ? Le32(bytes + offset) : 0; }
   int64_t I64(uint32_t offset) const
   {
      int64_t v = 0;
      if (Has(offset, 8)) {
         memcpy(&v, bytes + offset, sizeof v);
      }
      return v;
   }
   /* A string of length characters at offset with its NUL, or NULL. */
   const char *String(uint64_t offset, uint64_t characters) const
   {
      if (!Has(offset, characters + 1) || bytes[offset + characters] != 0 ||
          memchr(bytes + offset, 0, (size_t)characters) != nullptr) {
         return nullptr;
      }
      return reinterpret_cast<const char *>(bytes + offset);
   }
};

/* The user the request's credential logs in as; "" with *error set when it
 * does not hold.  Every copy of the secret is wiped here. */
std::string Authenticate(const uint8_t *m, uint32_t total, const CryptoKey *sessionKey,
                         uint32_t *error)
{
   *error = kErrGuestUser;
   uint32_t bodyLength = Le32(m + 14);
   uint32_t credentialLength = Le32(m + 18);
   uint32_t type = Le32(m + 47);
   if ((type != 1 && type != 6 && type != 7) || credentialLength < 2 ||
       (uint64_t)kHeader + bodyLength + credentialLength > total ||
       m[kHeader + bodyLength + credentialLength - 1] != 0) {
      return "";
   }
   const char *text = reinterpret_cast<const char *>(m + kHeader + bodyLength);
   uint8_t *decoded = nullptr;
   size_t decodedLength = 0;
   if (!Base64_EasyDecode(text, &decoded, &decodedLength)) {
      return "";
   }
   uint8_t *clear = decoded;
   size_t clearLength = decodedLength;
   uint8_t *decrypted = nullptr;
   size_t decryptedLength = 0;
   if (sessionKey != nullptr) {
      CryptoError cerr = CryptoKey_DecryptWithMAC(sessionKey, CryptoKeyedHash_HMACSHA1(), decoded,
                                                  decodedLength, &decrypted, &decryptedLength);
      explicit_bzero(decoded, decodedLength);
      free(decoded);
      decoded = nullptr;
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         return "";
      }
      clear = decrypted;
      clearLength = decryptedLength;
   }
   std::string user;
   std::string password;
   bool ok = false;
   if (clearLength >= 10) {
      uint64_t n = Le32(clear);
      uint64_t p = Le32(clear + 4);
      if (n + p + 10 == clearLength && clear[8 + n] == 0 && clear[9 + n + p] == 0) {
         user.assign(reinterpret_cast<const char *>(clear + 8), (size_t)n);
         password.assign(reinterpret_cast<const char *>(clear + 9 + n), (size_t)p);
         ok = user.find('\0') == std::string::npos;
      }
   }
   if (decrypted != nullptr) {
      Crypto_FreeSecret(decrypted, decryptedLength);
   }
   if (decoded != nullptr) {
      explicit_bzero(decoded, decodedLength);
      free(decoded);
   }
   if (ok) {
      *error = TqxGuest_CheckAccount(user, password);
   }
   explicit_bzero(password.data(), password.size());
   return *error == 0 ? user : "";
}

std::vector<uint8_t> ProgramReply(int exitCode, uint32_t elapsedMs, int64_t pid)
{
   std::vector<uint8_t> body;
   Put32(&body, (uint32_t)exitCode);
   Put32(&body, elapsedMs);
   Put32(&body, 0);
   Put64(&body, (uint64_t)pid);
   Put64(&body, 0);
   return body;
}

void RunProgram(uint32_t op, const Body &b, const std::string &user,
                const TqxAutomationAnswer &answer)
{
   uint32_t options = b.U32(0);
   const char *program = nullptr;
   const char *arguments = nullptr;
   const char *interpreter = nullptr;
   const char *script = nullptr;
   if (op == 4) {
      uint32_t n = b.U32(4);
      uint32_t m = b.U32(8);
      program = b.String(12, n);
      arguments = b.String(13 + (uint64_t)n, m);
      if (program == nullptr || arguments == nullptr) {
         answer(kErrBody, 0, {});
         return;
      }
   } else {
      uint32_t i = b.U32(4);
      uint32_t s = b.U32(8);
      interpreter = b.String(16, i);
      script = b.String(18 + (uint64_t)i, s);
      if (interpreter == nullptr || script == nullptr || !b.Has(17 + (uint64_t)i, 1)) {
         answer(kErrBody, 0, {});
         return;
      }
   }
   bool noWait = (options & 1) != 0;
   TqxGuestProgramDone done = [answer](uint32_t error, int exitCode, int64_t pid,
                                       uint32_t elapsedMs) {
      if (error != 0) {
         answer(error, 0, {});
      } else {
         answer(0, 0x2, ProgramReply(exitCode, elapsedMs, pid));
      }
   };
   int64_t pid = -1;
   uint32_t error = op == 4 ? TqxGuest_Run(user, program, *arguments ? arguments : nullptr, noWait,
                                           done, &pid)
                            : TqxGuest_RunScript(user, interpreter, script, noWait, done, &pid);
   if (error != 0) {
      answer(error, 0, {});
   } else if (noWait) {
      answer(0, 0x2, ProgramReply(0, 0, pid));
   }
}

void ListDirectory(const Body &b, const TqxAutomationAnswer &answer)
{
   uint32_t n = b.U32(4);
   int64_t offset = b.I64(8);
   const char *path = b.String(16, n);
   if (path == nullptr || offset < 0) {
      answer(path == nullptr ? kErrBody : kErrInvalidArg, 0, {});
      return;
   }
   std::vector<TqxGuestEntry> entries;
   uint32_t error = TqxGuest_ListDirectory(path, &entries);
   if (error != 0) {
      answer(error, 0, {});
      return;
   }
   size_t first = (size_t)offset < entries.size() ? (size_t)offset : entries.size();
   size_t last = entries.size() - first > gListChunk ? first + gListChunk : entries.size();
   std::string text = last < entries.size() ? "1 " : "0 ";
   text += "<escaped/>";
   for (size_t i = first; i < last; i++) {
      const TqxGuestEntry &e = entries[i];
      text += "<FileInfo>" + Element("Name", Escaped(e.name)) +
              Element("FileSize", std::to_string(e.size)) +
              Element("ModTime", std::to_string(e.modTime)) +
              Element("FileFlags", std::to_string(e.flags)) + "</FileInfo>";
   }
   answer(0, 0, Text(text));
}

/* The processes (all, or those of pids), one proc element each.  The plain
 * listing shows the running ones only; the extended one also keeps the
 * programs that ended, for their exit codes. */
std::string ProcessList(bool withEnded, const std::vector<int64_t> &pids = {})
{
   std::string text = "<escaped/>";
   for (const TqxGuestProcess &p : TqxGuest_Processes()) {
      if (!pids.empty() && std::find(pids.begin(), pids.end(), p.pid) == pids.end()) {
         continue;
      }
      if (!withEnded && !p.running) {
         continue;
      }
      text += "<proc>" + Element("cmd", Escaped(p.name)) + Element("name", Escaped(p.cmd)) +
              Element("pid", std::to_string(p.pid)) + Element("debugged", "0") +
              Element("user", Escaped(p.user)) + Element("start", std::to_string(p.start)) +
              Element("eCode", std::to_string(p.running ? 0 : p.exitCode)) +
              Element("eTime", std::to_string(p.running ? 0 : p.endTime)) + "</proc>";
   }
   return text;
}

/* The extended listing: one packet of at most gProcessChunk bytes; a longer
 * text is kept under a key and sent on in follow-up requests. */
void ListProcessesEx(const Body &b, const TqxAutomationAnswer &answer)
{
   uint32_t key = b.U32(0);
   uint32_t offset = b.U32(4);
   uint32_t count = b.U32(8);
   std::string text;
   std::string head;
   if (key == 0) {
      if (!b.Has(12, 8 * (uint64_t)count)) {
         answer(kErrBody, 0, {});
         return;
      }
      std::vector<int64_t> pids(count);
      for (uint32_t i = 0; i < count; i++) {
         pids[i] = b.I64(12 + 8 * i);
      }
      text = ProcessList(true, pids);
      if (text.size() <= gProcessChunk) {
         answer(0, 0, Text(text));
         return;
      }
      key = gNextKey++;
      gListings[key] = text;
      head = Element("key", std::to_string(key)) +
             Element("totalSize", std::to_string(text.size() + 1));
   } else {
      auto it = gListings.find(key);
      if (it == gListings.end() || offset > it->second.size()) {
         answer(kErrInvalidArg, 0, {});
         return;
      }
      text = it->second;
   }
   size_t n = std::min(gProcessChunk, text.size() - offset);
   size_t left = text.size() - offset - n;
   if (left == 0) {
      gListings.erase(key);
   }
   answer(0, 0, Text(head + Element("leftToSend", std::to_string(left)) + text.substr(offset, n)));
}

/* Waits for the tools (op 38): answered at once while they run, or with
 * the time-out error at once when they never will; else when they come up
 * or when the request's time-out (seconds; 0 none) has passed, whichever
 * is first. */
struct ToolsWait {
   uint64_t id;
   TqxAutomationAnswer answer;
};
std::vector<ToolsWait> gToolsWaits;
uint64_t gNextToolsWait = 1;
bool gToolsListening = false;

void EndToolsWait(uint64_t id, uint32_t error)
{
   for (auto it = gToolsWaits.begin(); it != gToolsWaits.end(); ++it) {
      if (it->id == id) {
         TqxAutomationAnswer answer = std::move(it->answer);
         gToolsWaits.erase(it);
         Log("automation: tools wait %s\n", error == 0 ? "ends: they run" : "timed out");
         answer(error, 0, {});
         return;
      }
   }
}

void ToolsWaitTimedOut(void *data)
{
   EndToolsWait((uint64_t)(uintptr_t)data, kErrToolsTimeout);
}

void WaitForTools(uint32_t timeoutSeconds, TqxAutomationAnswer answer)
{
   Log("automation: vm op=38 timeout=%u\n", (unsigned)timeoutSeconds);
   int32_t state = TqxGuest_ToolsState();
   if (state != 1) {
      answer(state == 2 ? 0 : kErrToolsTimeout, 0, {});
      return;
   }
   if (!gToolsListening) {
      gToolsListening = true;
      TqxGuest_OnToolsUp([] {
         std::vector<uint64_t> ids;
         for (const ToolsWait &w : gToolsWaits) {
            ids.push_back(w.id);
         }
         for (uint64_t id : ids) {
            Poll_CB_RTimeRemove(ToolsWaitTimedOut, (void *)(uintptr_t)id, false);
            EndToolsWait(id, 0);
         }
      });
   }
   uint64_t id = gNextToolsWait++;
   gToolsWaits.push_back({id, std::move(answer)});
   if (timeoutSeconds > 0 && timeoutSeconds < 0x7fffffffu) {
      Poll_CB_RTime(ToolsWaitTimedOut, (void *)(uintptr_t)id, (int64_t)timeoutSeconds * 1000000,
                    false, nullptr);
   }
}

/* The requests of the guest's tools this socket serves. */
bool IsGuestOp(uint32_t op)
{
   switch (op) {
   case 4: case 18: case 19: case 46: case 70: case 72: case 74: case 75:
   case 76: case 77: case 78: case 79: case 84: case 85:
   case 178: case 179: case 180: case 181: case 182: case 185: case 186: case 193: case 194:
   case 195:
   case 8: case 10: case 22: case 71: case 94: case 177: case 183: case 188: case 189:
   case 190: case 191: case 192:
   case 201: case 202: case 203: case 204: case 205: case 206:
   case 38: case 169: case 187:
      return true;
   default:
      return false;
   }
}

/* A shared-folder packet (op 84), passed to the guest as it came. */
void ServeSharefs(const Body &b, const TqxAutomationAnswer &answer)
{
   uint32_t length = b.U32(0);
   if (!b.Has(8, length)) {
      answer(kErrBody, 0, {});
      return;
   }
   std::vector<uint8_t> reply;
   uint32_t error = TqxGuest_SharefsPacket(b.bytes + 8, length, &reply);
   answer(error, 0, reply);
}

/* The requests that send their own answers (a program's end, a listing in
 * chunks, the registry); false for every other. */
bool ServeAnswering(uint32_t op, const Body &b, const std::string &user,
                    const TqxAutomationAnswer &answer)
{
   switch (op) {
   case 4:
   case 46:
      RunProgram(op, b, user, answer);
      return true;
   case 79:
      ListDirectory(b, answer);
      return true;
   case 186:
      ListProcessesEx(b, answer);
      return true;
   case 201: case 202: case 203: case 204: case 205: case 206:
      TqxAutomationRegistry_Serve(op, b.bytes, b.length, answer);
      return true;
   default:
      return false;
   }
}

uint32_t PathExists(uint32_t op, const Body &b, std::vector<uint8_t> *body)
{
   const char *path = b.String(8, b.U32(4));
   bool exists = false;
   uint32_t error = path == nullptr ? kErrBody : TqxGuest_Exists(path, op == 70, &exists);
   body->push_back(exists ? 1 : 0);
   return error;
}

uint32_t DeletePath(uint32_t op, const Body &b)
{
   const char *path = b.String(8, b.U32(4));
   return path == nullptr ? kErrBody
          : op == 18      ? TqxGuest_DeleteFile(path)
                          : TqxGuest_DeleteDirectory(path, true);
}

uint32_t MovePath(const Body &b)
{
   uint32_t a = b.U32(4);
   const char *from = b.String(16, a);
   const char *to = b.String(17 + (uint64_t)a, b.U32(8));
   return from == nullptr || to == nullptr ? kErrBody : TqxGuest_Move(from, to, true);
}

uint32_t DefaultTemporary(std::vector<uint8_t> *body)
{
   std::string path;
   uint32_t error = TqxGuest_CreateTemporary("norvane", ".tmp", "/", false, &path);
   if (error == 0) {
      *body = Text(path);
   }
   return error;
}

uint32_t DirectoryEx(uint32_t op, const Body &b)
{
   const char *path = b.String(13, b.U32(4));
   bool flag = b.Has(12, 1) && b.bytes[12] != 0;
   return path == nullptr ? kErrBody
          : op == 195     ? TqxGuest_DeleteDirectory(path, flag)
                          : TqxGuest_MakeDirectory(path, flag);
}

uint32_t MoveEx(const Body &b)
{
   uint32_t a = b.U32(4);
   const char *from = b.String(17, a);
   const char *to = b.String(18 + (uint64_t)a, b.U32(8));
   bool overwrite = b.Has(16, 1) && b.bytes[16] != 0;
   return from == nullptr || to == nullptr ? kErrBody : TqxGuest_Move(from, to, overwrite);
}

uint32_t TemporaryEx(uint32_t op, const Body &b, std::vector<uint8_t> *body)
{
   uint32_t p = b.U32(4);
   uint32_t x = b.U32(8);
   const char *prefix = b.String(20, p);
   const char *suffix = b.String(21 + (uint64_t)p, x);
   const char *directory = b.String(22 + (uint64_t)p + x, b.U32(12));
   std::string path;
   uint32_t error = prefix == nullptr || suffix == nullptr || directory == nullptr
                       ? kErrBody
                       : TqxGuest_CreateTemporary(prefix, suffix, directory, op == 182, &path);
   if (error == 0) {
      *body = Text(path);
   }
   return error;
}

/* A program started and left running: the answer is its process id. */
uint32_t StartProgramEx(const Body &b, const std::string &user, std::vector<uint8_t> *body)
{
   uint32_t p = b.U32(1);
   uint32_t a = b.U32(5);
   const char *program = p > 0 ? b.String(21, p - 1) : nullptr;
   const char *arguments = a > 0 ? b.String(21 + (uint64_t)p, a - 1) : nullptr;
   int64_t pid = -1;
   uint32_t error = program == nullptr || (a > 0 && arguments == nullptr)
                       ? kErrBody
                       : TqxGuest_Run(user, program, arguments, true, nullptr, &pid);
   if (error == 0) {
      *body = Text(std::to_string(pid));
   }
   return error;
}

/* One file's entry of its folder's listing. */
uint32_t FileInfo(const Body &b, std::vector<uint8_t> *body)
{
   const char *path = b.String(8, b.U32(4));
   bool exists = false;
   uint32_t error = path == nullptr ? kErrBody : TqxGuest_Exists(path, false, &exists);
   std::vector<TqxGuestEntry> entries;
   std::string text;
   if (error == 0 && exists) {
      std::string p = path;
      size_t slash = p.rfind('/');
      std::string dir = slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
      std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
      error = TqxGuest_ListDirectory(dir.c_str(), &entries);
      for (const TqxGuestEntry &e : entries) {
         if (e.name == leaf) {
            text = "<escaped/><FileInfo>" + Element("Name", Escaped(e.name)) +
                   Element("FileSize", std::to_string(e.size)) +
                   Element("ModTime", std::to_string(e.modTime)) +
                   Element("FileFlags", std::to_string(e.flags)) + "</FileInfo>";
         }
      }
   } else if (error == 0) {
      error = 4;
   }
   if (error == 0) {
      *body = Text(text);
   }
   return error;
}

uint32_t ListFiles(const Body &b, std::vector<uint8_t> *body)
{
   uint32_t p = b.U32(4);
   const char *path = b.String(28, p);
   const char *pattern = b.String(29 + (uint64_t)p, b.U32(8));
   std::string text;
   uint32_t error = path == nullptr || pattern == nullptr
                       ? kErrBody
                       : TqxGuest_ListFiles(path, *pattern != '\0' ? pattern : nullptr,
                                            (int32_t)b.U32(12), (int32_t)b.U32(16), &text);
   if (error == 0) {
      *body = Text(text);
   }
   return error;
}

uint32_t CheckCopyTarget(const Body &b)
{
   const char *path = b.String(9, b.U32(4));
   bool overwrite = b.Has(8, 1) && b.bytes[8] != 0;
   return path == nullptr ? kErrBody : TqxGuest_CheckCopyTarget(path, true, overwrite);
}

uint32_t FileSystems(std::vector<uint8_t> *body)
{
   std::string text;
   uint32_t error = TqxGuest_FileSystems(&text);
   if (error == 0) {
      *body = Text(text);
   }
   return error;
}

/* The guest's values of the named environment variables. */
uint32_t Environment(const Body &b, std::vector<uint8_t> *body)
{
   uint32_t count = b.U32(0);
   uint32_t bytes = b.U32(4);
   if (!b.Has(0, 8) || !b.Has(8, bytes) || (bytes > 0 && b.bytes[8 + bytes - 1] != 0)) {
      return kErrBody;
   }
   std::vector<std::string> names;
   const char *p = reinterpret_cast<const char *>(b.bytes + 8);
   for (uint32_t at = 0; names.size() < count && at < bytes;) {
      names.emplace_back(p + at);
      at += (uint32_t)names.back().size() + 1;
   }
   if (names.size() != count) {
      return kErrBody;
   }
   *body = Text(TqxGuest_Environment(names));
   return 0;
}

/* A request answered with an error code and, on success, a body. */
uint32_t ServeSimple(uint32_t op, const Body &b, const std::string &user,
                     std::vector<uint8_t> *body)
{
   switch (op) {
   case 19:
   case 70:
      return PathExists(op, b, body);
   case 18:
   case 72:
      return DeletePath(op, b);
   case 77: {
      const char *path = b.String(12, b.U32(4));
      return path == nullptr ? kErrBody : TqxGuest_MakeDirectory(path, true);
   }
   case 76:
      return MovePath(b);
   case 74:
      return DefaultTemporary(body);
   case 75:
      *body = Text(ProcessList(false));
      return 0;
   case 85:
   case 193:
      return b.Has(0, 12) ? TqxGuest_Terminate(b.I64(0)) : kErrBody;
   case 194: {
      const char *path = b.String(8, b.U32(4));
      return path == nullptr ? kErrBody : TqxGuest_DeleteFile(path);
   }
   case 195:
   case 178:
      return DirectoryEx(op, b);
   case 179:
   case 180:
      return MoveEx(b);
   case 181:
   case 182:
      return TemporaryEx(op, b, body);
   case 185:
      return StartProgramEx(b, user, body);
   case 94:
      return FileInfo(b, body);
   case 177:
   case 188:
      return ListFiles(b, body);
   case 189:
      return CheckCopyTarget(b);
   case 169:
      return FileSystems(body);
   case 187:
      return Environment(b, body);
   case 8: case 10: case 22: case 71: case 183: case 190: case 191:
      /* No registry, file attributes or credential tickets on this guest. */
      return 6;
   case 192:
      /* The credential was checked above. */
      return 0;
   default:
      return 0;
   }
}

}  // namespace

void TqxAutomationGuest_Init(const std::map<std::string, std::string> &knobs)
{
   TqxAutomationRegistry_Init(knobs);
   auto pc = knobs.find("automation.processChunk");
   if (pc != knobs.end() && atol(pc->second.c_str()) > 0) {
      gProcessChunk = (size_t)atol(pc->second.c_str());
   }
   auto it = knobs.find("automation.listChunk");
   if (it != knobs.end()) {
      long chunk = atol(it->second.c_str());
      gListChunk = chunk > 0 ? (size_t)chunk : 50;
   }
}

bool TqxAutomationGuest_Serve(uint32_t op, const uint8_t *m, uint32_t total,
                              const CryptoKey *sessionKey, TqxAutomationAnswer answer)
{
   if (!IsGuestOp(op)) {
      return false;
   }
   if ((uint64_t)kHeader + Le32(m + 14) > total) {
      answer(kErrBody, 0, {});
      return true;
   }
   Body b{m + kHeader, Le32(m + 14)};
   /* The socket answers for a powered-on VM (its handle state says 8): its
    * guest runs, also when no power-on came over the transport. */
   TqxGuest_PowerOn();
   if (op == 38) {
      WaitForTools(b.U32(0), answer);
      return true;
   }
   uint32_t error = TqxGuest_Ready();
   if (error != 0) {
      answer(error, 0, {});
      return true;
   }
   if (op == 84) {
      ServeSharefs(b, answer);
      return true;
   }
   std::string user = Authenticate(m, total, sessionKey, &error);
   if (error != 0) {
      Log("automation: op=%u guest login refused\n", (unsigned)op);
      answer(error, 0, {});
      return true;
   }
   if (ServeAnswering(op, b, user, answer)) {
      return true;
   }
   std::vector<uint8_t> body;
   error = ServeSimple(op, b, user, &body);
   answer(error, 0, error == 0 ? body : std::vector<uint8_t>());
   return true;
}
