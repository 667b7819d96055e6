/*
 * The bridge between a configuration-format host file and a tree subtree
 * (vmdbVmCfgUtil.h).  A read never fails halfway for names the schema does
 * not know: each is logged and skipped.  A write holds the file's lock from
 * before the load to after the write, writes nothing when the walk fails,
 * and replaces the file atomically (Dictionary_Write), so a failed write
 * leaves the old file in place.
 */
#include "vmdbvmcfg/vmdbVmCfgUtil.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>

#include "file/fileLock.h"
#include "log/log.h"
#include "core/err.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "msg/msg.h"
#include "vmdbvmcfg/vmdbvmcfg.h"

namespace {

// Longest dotted key PathToKey accepts. A key of 254 characters passes; at 255 WriteFileCb leaves
// the node out of the file without raising an error.
const size_t kMaxNameLength = 254;

/* Puts the context's current path back on every exit. */
struct SavedPath {
   VmdbCtx *ctx;
   char path[VMDB_PATH_SIZE];
   explicit SavedPath(VmdbCtx *c) : ctx(c)
   {
      // A context whose path cannot be read goes back to the root, so the destructor has a usable
      // path to set whatever happened here.
      if (Vmdb_GetCurrentPath(ctx, path) < 0) {
         strcpy(path, "/");
      }
   }
   ~SavedPath() { Vmdb_SetCurrentPath(ctx, path); }
};

/* The node's schema: its kind, whether its first declared child is the
 * array pattern "#".  -2 when the schema has no such node. */
int NodeShape(VmdbDb *db, const std::string &absPath, int *kind, bool *isArray)
{
   // The kind is copied out before the info is freed. Failing to list the children is no error:
   // the call still returns 0, with isArray false. Callers that don't need the array test pass a
   // null isArray and save the second lookup.
   VmdbSchemaInfo info;
   int ret = VmdbDb_GetSchemaInfo(db, absPath.c_str(), &info);
   if (ret < 0) {
      return ret;
   }
   *kind = info.kind;
   VmdbDb_FreeSchemaInfo(db, &info);
   if (isArray != nullptr) {
      char **names = nullptr;
      int count = 0;
      *isArray = false;
      if (VmdbDb_GetSchemaChildren(db, absPath.c_str(), &names, &count) >= 0) {
         *isArray = count > 0 && strcmp(names[0], "#") == 0;
         for (int i = 0; i < count; i++) {
            free(names[i]);
         }
         free(names);
      }
   }
   return 0;
}

/* The current path's real path, ending in '/'. */
int RealRoot(VmdbCtx *ctx, std::string *root)
{
   // Schema lookups and VmdbUtil_GetRelPath work on absolute paths, so the root is resolved once,
   // after the current path was set. The closing '/' lets callers append a relative path directly
   // and strip exactly one character to get the bare node.
   char real[VMDB_PATH_SIZE];
   int ret = Vmdb_GetRealPath(ctx, "", real);
   if (ret >= 0) {
      *root = real;
      if (root->empty() || root->back() != '/') {
         *root += "/";
      }
   }
   return ret;
}

// Shared by ReadDict and its iteration callback. The context's current path must stay on the
// subtree for as long as this is in use: values are set by relative path, while root serves only
// the absolute schema lookups.
struct ReadState {
   VmdbCtx *ctx;
   VmdbDb *db;
   std::string root;      /* real absolute path of the subtree, ending in "/" */
   bool rootIsArray;
   bool rootIsOneof;
   int result;
};

/* A bool node takes the configuration texts of a bool as well. */
std::string ValueFor(int kind, const char *value)
{
   // "0" and "1" pass through untouched, and other bool texts are parsed, so "TRUE" becomes "1". A
   // text that does not parse is handed on as it stands, which leaves the verdict to the tree. An
   // absent value becomes "".
   if (value == nullptr) {
      return "";
   }
   if (kind == VMDB_KIND_BOOL && strcmp(value, "0") != 0 && strcmp(value, "1") != 0) {
      bool error = false;
      bool b = DictionaryParseBool(value, &error);
      if (!error) {
         return b ? "1" : "0";
      }
   }
   return value;
}

// Turns a dotted key into a tree path piece by piece, asking the schema at each level how the next
// piece is to be read. If "dev" is an array, "dev.3.name" grows as "dev", "dev/#3", "dev/#3/name":
// the '#' that PathToKey dropped comes back because the previous node was an array.
int ReadEntry(ReadState *s, const char *name, const char *value)
{
   std::string rel;
   bool isArray = s->rootIsArray;
   bool isOneof = s->rootIsOneof;
   int kind = VMDB_KIND_NODE;
   const char *piece = name;
   while (true) {
      const char *dot = strchr(piece, '.');
      std::string part = dot != nullptr ? std::string(piece, dot - piece) : std::string(piece);
      // Refuses names such as "a..b", ".a" or "a.", and a piece holding '/', which would add tree
      // levels the dots don't show. The code is the same as for an unknown name, so ReadFileCb
      // logs the entry and goes on.
      if (part.empty() || part.find('/') != std::string::npos) {
         return VMDB_E_NOTFOUND;
      }
      // A one-of node stores the name of its chosen child. The choice is set before the path goes
      // down into that child; for key "a.b" with "a" a one-of, node "a/" receives "b".
      if (isOneof) {
         int ret = VmdbVmCfg_SetIfModified(s->ctx, rel.empty() ? "" : (rel + "/").c_str(),
                                           part.c_str());
         if (ret < 0) {
            return ret;
         }
      }
      if (!rel.empty()) {
         rel += "/";
      }
      rel += (isArray ? "#" : "") + part;
      // The extra 1 is the '/' appended for the lookup below. A path too long for the tree counts
      // as an unknown name.
      if (s->root.size() + rel.size() + 1 > VMDB_PATH_MAX) {
         return VMDB_E_NOTFOUND;
      }
      int ret = NodeShape(s->db, s->root + rel + "/", &kind, &isArray);
      if (ret < 0) {
         return ret;
      }
      // Both flags now describe the node just reached and so govern the next piece, not this one.
      isOneof = kind == VMDB_KIND_ONEOF;
      if (dot == nullptr) {
         break;
      }
      piece = dot + 1;
   }
   // A plain node holds no text, so a key that stops at one is accepted and its value ignored. A
   // key that stops at a one-of still falls through and sets the choice.
   if (kind == VMDB_KIND_NODE) {
      return 0;
   }
   return VmdbVmCfg_SetIfModified(s->ctx, (rel + "/").c_str(), ValueFor(kind, value).c_str());
}

// Only the unknown-name code is softened to success here; other failures, such as a value the node
// refuses, keep their code.
void ReadFileCb(const char *name, const char *value, bool, int, void *data)
{
   ReadState *s = static_cast<ReadState *>(data);
   int ret = ReadEntry(s, name, value);
   if (ret == VMDB_E_NOTFOUND) {
      Log("%s: No schema for \"%s\". Skipped.\n", "VmdbVmCfgUtilReadFileCb", name);
      ret = 0;
   }
   s->result = ret;
}

// Leaves the context's current path on the subtree, so the caller must hold a SavedPath. Clearing
// comes before the first entry is set, and a subtree that had nothing to clear is not a failure.
int ReadDict(VmdbCtx *ctx, Dictionary *dict, const char *subtreePath, bool clearFirst)
{
   int ret = Vmdb_SetCurrentPath(ctx, subtreePath);
   if (ret < 0) {
      return ret;
   }
   if (clearFirst) {
      ret = Vmdb_Unset(ctx, "");
      if (ret < 0 && ret != VMDB_E_NOVALUE) {
         return ret;
      }
   }
   ReadState s;
   if ((ret = RealRoot(ctx, &s.root)) < 0) {
      return ret;
   }
   s.ctx = ctx;
   s.db = Vmdb_GetCtxDb(ctx);
   int kind = VMDB_KIND_NODE;
   if ((ret = NodeShape(s.db, s.root, &kind, nullptr)) < 0) {
      return ret;
   }
   std::string trimmed = s.root.substr(0, s.root.size() - 1);
   s.rootIsArray = VmdbUtil_IsArrayElement(trimmed.c_str());
   s.rootIsOneof = kind == VMDB_KIND_ONEOF;
   s.result = 0;
   Dictionary_Iterate(dict, ReadFileCb, &s, false);
   return s.result;
}

/* The configuration name of a relative tree path; false when too long. */
bool PathToKey(const std::string &rel, std::string *key)
{
   key->clear();
   for (char c : rel) {
      if (c == '#') {
         continue;
      }
      *key += c == '/' ? '.' : c;
   }
   if (!key->empty() && key->back() == '.') {
      key->pop_back();
   }
   return key->size() <= kMaxNameLength;
}

// Lives for one walk. clearedArrays remembers the arrays whose old keys are already gone from the
// dictionary.
struct WriteState {
   Dictionary *dict;
   VmdbDb *db;
   std::string root;
   bool trackArrays;
   const char *const *exclude;
   std::set<std::string> clearedArrays;
};

// Compares schema paths, in which array elements lose their own names, so one entry covers all
// elements of an array. The match is a plain text prefix: "net" also excludes "network/", while
// "net/" does not. The list ends with a null pointer.
bool Excluded(const WriteState *s, const std::string &rel)
{
   if (s->exclude == nullptr) {
      return false;
   }
   char schema[VMDB_PATH_SIZE];
   if (VmdbUtil_GetSchemaPath(rel.c_str(), schema) < 0) {
      return false;
   }
   for (const char *const *prefix = s->exclude; *prefix != nullptr; prefix++) {
      if (strncmp(schema, *prefix, strlen(*prefix)) == 0) {
         return true;
      }
   }
   return false;
}

// Copies one node into the dictionary. Returning 0 means "carry on", also for nodes that are
// passed over; a negative code makes the write fail before the file is touched. The exclusion test
// comes first, so an excluded node neither writes a key nor triggers the array clearing below.
int WriteFileCb(VmdbCtx *ctx, const char *absPath, void *data)
{
   WriteState *s = static_cast<WriteState *>(data);
   char relBuf[VMDB_PATH_SIZE];
   if (VmdbUtil_GetRelPath(absPath, s->root.c_str(), relBuf) < 0 || relBuf[0] == '\0') {
      return 0;
   }
   std::string rel = relBuf;
   if (Excluded(s, rel)) {
      return 0;
   }
   if (Vmdb_Exists(ctx, absPath) != 0) {
      return 0;
   }
   int kind = VMDB_KIND_NODE;
   int ret = NodeShape(s->db, absPath, &kind, nullptr);
   if (ret < 0) {
      return ret;
   }
   std::string trimmed = rel.substr(0, rel.size() - (rel.back() == '/' ? 1 : 0));
   // When merging into an existing file, the first element met of an array drops all the old keys
   // of that array, so elements since removed from the tree don't linger. Meeting "dev/#3/" unsets
   // "dev.", which takes an old "dev.7.name" with it. The insert succeeds once per array; a second
   // clearing would wipe keys this walk has just written. This relies on the walk reaching an
   // element before the nodes beneath it.
   if (s->trackArrays && VmdbUtil_IsArrayElement(trimmed.c_str())) {
      char parent[VMDB_PATH_SIZE];
      if (VmdbUtil_GetParentPath(trimmed.c_str(), parent) >= 0 &&
          s->clearedArrays.insert(parent).second) {
         std::string prefix;
         if (PathToKey(parent, &prefix)) {
            prefix += ".";
            Dictionary_UnsetPrefix(s->dict, prefix.c_str());
         }
      }
   }
   // Neither kind gets a key of its own. The choice of a one-of is carried by the names of the
   // keys below it, from which ReadEntry sets it again.
   if (kind == VMDB_KIND_NODE || kind == VMDB_KIND_ONEOF) {
      return 0;
   }
   char *value = nullptr;
   ret = Vmdb_AllocGet(ctx, nullptr, absPath, &value);
   if (ret < 0) {
      return ret;
   }
   std::string key;
   // Only VMDB_S_OK brings a value; another non-negative result leaves any existing key as it was.
   // The key goes through "%s" so that a '%' in a node name is not taken as a format.
   if (ret == VMDB_S_OK && PathToKey(rel, &key)) {
      Dictionary_SetString(s->dict, value != nullptr ? value : "", "%s", key.c_str());
   }
   free(value);
   return 0;
}

// Changes only the dictionary, and leaves the current path moved, which the caller's SavedPath
// undoes. The callback receives absolute paths, so the walk starts from the resolved root.
int WriteDict(VmdbCtx *ctx, Dictionary *dict, const char *subtreePath, bool trackArrays,
              const char *const *exclude)
{
   WriteState s;
   int ret = Vmdb_SetCurrentPath(ctx, subtreePath);
   if (ret < 0 || (ret = RealRoot(ctx, &s.root)) < 0) {
      return ret;
   }
   s.dict = dict;
   s.db = Vmdb_GetCtxDb(ctx);
   s.trackArrays = trackArrays;
   s.exclude = exclude;
   return Vmdb_Walk(ctx, s.root.c_str(), WriteFileCb, &s);
}

// Takes the queued messages and empties the queue. The result points into *keep, so the string
// must outlive the log call that prints it.
const char *PendingText(std::string *keep)
{
   const char *text = Msg_GetMessagesAndReset();
   *keep = text != nullptr ? text : "";
   return keep->c_str();
}

}  // namespace

extern "C" {

int VmdbVmCfgUtil_ReadFile(VmdbCtx *ctx, const char *subtreePath, const char *filePath,
                           KeyLocatorState *klState, KeySafeUserRing *ring, bool clearFirst)
{
   if (ctx == nullptr || subtreePath == nullptr || subtreePath[0] == '\0' ||
       filePath == nullptr || filePath[0] == '\0') {
      return VMDB_E_INVALIDARG;
   }
   SavedPath saved(ctx);
   norvane::OwnedDictionary d{Dictionary_Create()};
   if (d.get() == nullptr) {
      return VMDB_E_NOMEM;
   }
   // Any load failure is reported as a missing file, and its messages are dropped, so the return
   // code is all the caller gets.
   if (!Dictionary_LoadNoMsgs(d.get(), filePath)) {
      Msg_Reset(false);
      return VMDB_E_FILENOTFOUND;
   }
   // Unlocking comes before the transfer so that decrypted entries take part in it. A failed
   // unlock does not stop the read: what the dictionary holds by then is still transferred, and
   // VMDB_E_NEEDKEY tells the caller about the rest.
   bool unlocked = Dictionary_Unlock(d.get(), klState, ring, nullptr);
   ReadDict(ctx, d.get(), subtreePath, clearFirst);
   return unlocked ? 0 : VMDB_E_NEEDKEY;
}

int VmdbVmCfgUtil_WriteFile(VmdbCtx *ctx, const char *subtreePath, const char *filePath,
                            uint32_t flags, KeyLocatorState *klState, KeySafeUserRing *ring,
                            const char *const *exclude)
{
   static const char kFn[] = "VmdbVmCfgUtil_WriteFile";
   if (ctx == nullptr || subtreePath == nullptr || subtreePath[0] == '\0' ||
       filePath == nullptr || filePath[0] == '\0') {
      return VMDB_E_INVALIDARG;
   }
   SavedPath saved(ctx);
   norvane::OwnedDictionary d{Dictionary_Create()};
   if (d.get() == nullptr) {
      return VMDB_E_NOMEM;
   }
   norvane::OwnedFileLock lock;
   if ((flags & VMDBVMCFGUTIL_LOCK) != 0) {
      int lockErr = 0;
      // Taken before the load, so that no other holder of the lock can change the file between
      // reading and replacing it. The wait is bounded; error 0 or EAGAIN is worded as a timeout,
      // and the details travel in the message queue behind VMDB_E_MESSAGE.
      lock.reset(FileLock_Lock(filePath, false, VMDBVMCFG_LOCK_WAIT_MSEC, &lockErr, nullptr));
      if (lock.get() == nullptr) {
         Msg_Append("@&!*@*@(msg.vmdbvmcfg.cantLock)Failed to obtain write lock on file %s: "
                    "%s\n",
                    filePath,
                    lockErr != 0 && lockErr != EAGAIN ? Err_Errno2String(lockErr)
                                                      : "Lock timed out");
         return VMDB_E_MESSAGE;
      }
   }
   std::string text;
   if (Dictionary_LoadNoMsgs(d.get(), filePath)) {
      if ((flags & VMDBVMCFGUTIL_MUST_ENCRYPT) != 0 &&
          Dictionary_IsUnset(d.get(), "encryption.keySafe")) {
         Log("%s: No keySafe in file %s: %s\n", kFn, filePath, PendingText(&text));
         return VMDB_E_NEEDKEY;
      }
      // The unlock is required even when REPLACE is about to drop the entries: without the right
      // key the call ends here and the file stays as it is.
      if (!Dictionary_Unlock(d.get(), klState, ring, nullptr)) {
         return VMDB_E_NEEDKEY;
      }
      if ((flags & VMDBVMCFGUTIL_REPLACE) != 0) {
         DictionaryClearEntries(d.get());
      }
   } else {
      if ((flags & VMDBVMCFGUTIL_MUST_EXIST) != 0) {
         Log("%s: Could not load dictionary file %s: %s\n", kFn, filePath, PendingText(&text));
         return VMDB_E_FILENOTFOUND;
      }
      // A file that could not be loaded has no key safe to show, so MUST_ENCRYPT fails here even
      // when a ring was passed. The ring is used to encrypt a new file only without that flag.
      if ((flags & VMDBVMCFGUTIL_MUST_ENCRYPT) != 0) {
         Log("%s: No keySafe in file %s: %s\n", kFn, filePath, PendingText(&text));
         return VMDB_E_NEEDKEY;
      }
      // A new file: whatever the failed load parsed or posted goes.
      Msg_Reset(false);
      Dictionary_Clear(d.get());
      if (ring != nullptr && !Dictionary_Rekey(d.get(), ring)) {
         return VMDB_E_NEEDKEY;
      }
   }
   // Old array keys need clearing only in a merge; with REPLACE the entries are already gone. A
   // failed walk returns before Dictionary_Write, so a half-filled dictionary never reaches the
   // disk.
   int ret = WriteDict(ctx, d.get(), subtreePath, (flags & VMDBVMCFGUTIL_REPLACE) == 0, exclude);
   if (ret < 0) {
      return ret;
   }
   if (!Dictionary_Write(d.get(), filePath)) {
      Log("%s: Could not write to dictionary file %s: %s\n", kFn, filePath, PendingText(&text));
      return VMDB_E_FAIL;
   }
   return 0;
}

}  // extern "C"
