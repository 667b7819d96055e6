// Flat extents: a run of disk sectors stored one-to-one in a file, object or
// host block device from a sector offset on.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "thread/idleRecords.h"
#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/flat/flatExtent.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "hostblock/hostBlock.h"
#include "core/escape.h"
#include "system/hostinfo.h"
#include "core/safeAlloc.h"
#include "string/str.h"

// Opens, reads, writes, creates and describes flat extents through the interface tables at the
// end. Opening parses the extent line, turns the name into a path, opens the object and checks its
// size; the resulting FlatExtent holds the handle, cipher and offset that later calls use. A read
// or write becomes one request on that handle and finishes through the caller's token. Creation
// needs no open extent: it works from its parameters, makes or opens the object, fills it, syncs
// it and then closes what it opened. The compose functions write names in the form the parser
// reads back.
#define FLATLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-FLAT  :" fmt, ##__VA_ARGS__)

namespace {

// head must stay the first member, because Flat() and FlatComposeExtentLine cast straight between
// the two types. The room for the link's list node lies directly behind the struct in the same
// allocation.
struct FlatExtent {
   DiskExtent head;
   // Stays 0 for a block device opened with EXTENT_OPEN_NOIO; close, wait, sync and the
   // performance hint test for that before using it.
   ObjLibHandle handle;
   CryptoSector *cipher;
   char *fileName;
   char *descDir;
   uint64_t offset;       /* sectors */
   uint64_t sizeBytes;
};

FlatExtent *Flat(DiskExtent *e)
{
   return reinterpret_cast<FlatExtent *>(e);
}

bool IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

// Escape_Undo returns a heap buffer with its length, which is copied and freed here. When it
// returns null the word is kept as written.
std::string Unescape(const std::string &word)
{
   size_t n = 0;
   char *u = Escape_Undo('|', word.data(), word.size(), &n);
   std::string out = u != nullptr ? std::string(u, n) : word;
   free(u);
   return out;
}

// Splits on blanks and line ends, unescaping a word only after it has been cut out, so an escaped
// space does not split it: "a|20b 7" gives "a b" and "7". Runs of separators yield no empty words.
std::vector<std::string> Words(const char *p)
{
   std::vector<std::string> words;
   while (*p != '\0') {
      while (IsBlank(*p) || *p == '\n' || *p == '\r') {
         p++;
      }
      const char *start = p;
      while (*p != '\0' && !IsBlank(*p) && *p != '\n' && *p != '\r') {
         p++;
      }
      if (p != start) {
         words.push_back(Unescape(std::string(start, p)));
      }
   }
   return words;
}

// Writes blanks, newlines, double quotes and the bar itself as a bar and two hex digits, so a
// space (0x20) becomes "|20". The bar has to be escaped too, or a name that really contains "|20"
// would come back with a space in it.
std::string EscapeName(const std::string &name)
{
   static const char hex[] = "0123456789abcdef";
   std::string out;
   // The unsigned type matters: with a signed char, a byte above 0x7f would be negative and could
   // not be shifted into an index of hex.
   for (unsigned char c : name) {
      if (c == '\t' || c == '\n' || c == ' ' || c == '"' || c == '|') {
         out += '|';
         out += hex[c >> 4];
         out += hex[c & 0xf];
      } else {
         out += static_cast<char>(c);
      }
   }
   return out;
}

// The name as a line carries it: bare inside the descriptor's directory.
std::string RelativeName(const char *fileName, const char *descDir)
{
   if (descDir != nullptr && descDir[0] != '\0') {
      char *dir = nullptr;
      char *base = nullptr;
      File_GetPathName(fileName, &dir, &base);
      // The directories are compared as plain text. Two spellings of one directory count as
      // different, and the name then keeps its full path.
      bool same = dir != nullptr && strcmp(dir, descDir) == 0;
      std::string result = same ? std::string(base) : std::string(fileName);
      free(dir);
      free(base);
      return result;
   }
   return fileName;
}

// Quotes are the normal form, and a name may hold quotes itself because the parser cuts at the
// first and the last one. A newline would end the line early, so such a name is escaped instead
// and written bare; its own quotes are escaped as well, which sends the parser down its unquoted
// path.
std::string FileWord(const char *fileName, const char *descDir)
{
   std::string name = RelativeName(fileName, descDir);
   if (name.find('\n') != std::string::npos) {
      return EscapeName(name);
   }
   return "\"" + name + "\"";
}

const char *OrNull(const char *s)
{
   return s != nullptr ? s : "NULL";
}

}  // namespace

extern "C" {

// Reads a name, an offset in sectors and optionally a partition UUID: "a b.img" in quotes followed
// by 128 gives the name a b.img and offset 128. The first problem found sets reason, and each
// later step is skipped once it is set. On failure out holds no allocated strings, just a reason
// that points to a literal, so there is nothing to free.
DiskLibError FlatExtentParseExtentLine(const char *line, FlatExtentLine *out)
{
   static const char fn[] = "FlatExtentParseExtentLine";
   memset(out, 0, sizeof *out);
   const char *reason = nullptr;
   std::string name;
   const char *rest = nullptr;
   const char *first = strchr(line, '"');
   if (first != nullptr) {
      // Searching from the end lets the name contain quotes. If both searches meet at the same
      // character, there is just one quote and the name has no end.
      const char *last = strrchr(line, '"');
      if (last == first) {
         reason = "Missing double-quote after file path";
      } else {
         name.assign(first + 1, last);
         rest = last + 1;
      }
   } else {
      const char *p = line;
      while (IsBlank(*p)) {
         p++;
      }
      const char *start = p;
      while (*p != '\0' && !IsBlank(*p) && *p != '\n') {
         p++;
      }
      // Only the bare form is unescaped; between quotes a bar is an ordinary character.
      name = Unescape(std::string(start, p));
      rest = p;
   }
   std::vector<std::string> words;
   if (reason == nullptr && name.empty()) {
      reason = "Missing file path";
   }
   if (reason == nullptr) {
      words = Words(rest);
      if (words.empty()) {
         reason = "Missing offset";
      }
   }
   if (reason == nullptr) {
      const char *w = words[0].c_str();
      char *end = nullptr;
      errno = 0;
      // The leading digit is checked first because strtoull would also take a sign, and "-1" would
      // wrap to a huge offset. Without a digit, end stays null and the test below rejects the
      // word; a number too large for 64 bits is caught through errno, which is why it is cleared
      // beforehand.
      unsigned long long v = *w >= '0' && *w <= '9' ? strtoull(w, &end, 10) : 0;
      if (end == nullptr || end == w || errno == ERANGE) {
         reason = "Invalid offset";
      } else {
         out->offset = v;
      }
   }
   // The UUID is optional, but once the keyword is there its value is required. Other words after
   // the offset are ignored.
   if (reason == nullptr && words.size() >= 2 && words[1] == "partitionUUID") {
      if (words.size() < 3) {
         reason = "Missing partition UUID";
      } else {
         out->partitionUUID = Util_SafeStrdup(words[2].c_str());
      }
   }
   if (reason != nullptr) {
      FLATLOG(DISKLIB_LOG_WARNING, " %s: %s\n", fn, reason);
      out->reason = reason;
      return DISKLIBERR_INVALIDDISK;
   }
   out->fileName = Util_SafeStrdup(name.c_str());
   return DISKLIBERR_SUCCESS;
}

// Clears the pointers after freeing, so a second call on the same line does nothing. reason is not
// freed, as the parser points it to a literal.
void FlatExtentFreeLine(FlatExtentLine *line)
{
   free(line->fileName);
   free(line->partitionUUID);
   line->fileName = nullptr;
   line->partitionUUID = nullptr;
}

// Picks the first that applies: the name asked for, the alternative manager for unbuffered opens
// when one is set, the configured default, then "Simple". The result is borrowed from the caller
// or the options and must not be freed.
const char *FlatAioMgrName(const char *requested, uint32_t openFlags)
{
   if (requested != nullptr) {
      return requested;
   }
   DiskLibOptions *o = DiskLib_GetOptions();
   if ((openFlags & EXTENT_OPEN_UNBUFFERED) && o != nullptr && o->altAioMgrName != nullptr &&
       o->altAioMgrName[0] != '\0') {
      return o->altAioMgrName;
   }
   return o != nullptr && o->aioMgrName != nullptr ? o->aioMgrName : "Simple";
}

// Tries the chosen I/O manager first and, if that fails and it is not the default one, tries once
// more with the default. When both fail, the caller gets the error of the second attempt.
ObjLibError ExtentOpenObject(const char *prefix, const ExtentOpenParams *params,
                             const char *path, const char *descDir, ObjLibHandle *handle,
                             bool stopOnNoPermission)
{
   DiskLibOptions *o = DiskLib_GetOptions();
   const char *defaultMgr = o != nullptr && o->aioMgrName != nullptr ? o->aioMgrName : "Simple";
   const char *mgr = FlatAioMgrName(params->aioMgrName, params->openFlags);
   uint32_t flags = DiskLib_OpenFlagsToObjLib(params->openFlags);
   // Read-only access drops the write bit even if the open flags asked for it, while read is added
   // below in every case.
   if (params->access == EXTENT_ACCESS_RDONLY) {
      flags &= ~FILEIO_ACCESS_WRITE;
   }
   flags &= ~OBJ_OPEN_NO_DATA_HANDLE;
   flags |= FILEIO_ACCESS_READ;
   ObjLibObjParams p = {};
   p.path = path;
   p.openFlags = flags;
   p.openAction = FILEIO_ACTION_OPEN_EXISTING;
   p.lockRetries = (params->openFlags & EXTENT_OPEN_LOCK_ONCE) ? 0
                   : o != nullptr                              ? o->openRetries
                                                               : 5;
   p.aioMgrName = mgr;
   p.basePath = descDir;
   p.objClass = OBJLIB_OBJCLASS_VDISK;
   ObjLibError err = ObjLib_Open(&p, handle);
   // With the same manager a second attempt would only repeat the first. The comparison ignores
   // case, so names that differ only in case count as one manager.
   if (err == OBJLIB_SUCCESS || strcasecmp(mgr, defaultMgr) == 0) {
      return err;
   }
   // A caller can ask for this one error to be final, so that it is returned as it is and not
   // replaced by the outcome of the fallback.
   if (stopOnNoPermission && OBJLIB_ERROR_CLASS(err) == OBJLIB_CLASS_FILEIO &&
       OBJLIB_ERROR_SUB(err) == 7) {
      return err;
   }
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING), "%s Opening unbuffered failed; trying Simple\n",
             prefix);
   p.aioMgrName = defaultMgr;
   return ObjLib_Open(&p, handle);
}

}  // extern "C"

namespace {

// Logs the failure and hands err back unchanged, so callers can return its result directly. The
// "parse" step gets an extra message with the whole extent line and its directory.
DiskLibError FlatFail(const char *line, const char *descDir, const char *name,
                      DiskLibError err, const char *step, const char *reason)
{
   if (strcmp(step, "parse") == 0) {
      FLATLOG(DISKLIB_LOG_WARNING,
              " %s: FlatExtentParseExtentLine failed: extentLine \"%s\", descBasePath \"%s\": "
              "%s.\n",
              "FlatExtentOpen", line, descDir != nullptr ? descDir : "", reason);
   }
   FLATLOG(DISKLIB_LOG_WARNING, " \"%s\" : failed to %s (%d): %s.\n", name != nullptr ? name : "",
           step, (int)err, reason);
   return err;
}

// On success *out owns a new extent, with its own reference on the cipher and its own copies of
// the strings. On failure *out is not written and a handle opened on the way is closed again.
DiskLibError FlatExtentOpen(const ExtentOpenParams *params, const char *line,
                            const char *descDir, size_t nodeRoom, CryptoSector *cipher,
                            DiskExtent **out)
{
   FlatExtentLine parsed;
   DiskLibError err = FlatExtentParseExtentLine(line, &parsed);
   if (DISKLIB_FAILED(err)) {
      return FlatFail(line, descDir, "", err, "parse", parsed.reason);
   }
   std::string name = parsed.fileName;
   // A partition is found again by its UUID, since its device path may differ from the one in the
   // line; the path found replaces the name. With EXTENT_OPEN_KEEP_PARTITION_UUID the name from
   // the line is used as it stands.
   if (parsed.partitionUUID != nullptr &&
       !(params->openFlags & EXTENT_OPEN_KEEP_PARTITION_UUID)) {
      char *devPath = nullptr;
      ObjLibError oerr = HostBlk_PartitionUUIDToPath(parsed.partitionUUID, &devPath);
      if (oerr != OBJLIB_SUCCESS) {
         FLATLOG(DISKLIB_LOG_WARNING, " Failed to convert UUID %s to device path.\n",
                 parsed.partitionUUID);
         FlatExtentFreeLine(&parsed);
         return FlatFail(line, descDir, name.c_str(), DiskLib_MakeErrorFromObjLib(oerr),
                         "parse", "Failed to convert UUID to device path");
      }
      name = devPath;
      free(devPath);
   }
   uint64_t offset = parsed.offset;
   FlatExtentFreeLine(&parsed);
   // Only relative file paths are joined to the descriptor's directory; names that the object
   // library does not take for file paths are passed on as they are.
   if (name[0] != '/' && descDir != nullptr && descDir[0] != '\0' &&
       ObjLib_IsFilePath(name.c_str())) {
      name = std::string(descDir) + "/" + name;
   }
   // The first two tests keep the products by 512 within 64 bits (the limit is 2^55 - 1 sectors),
   // and the third can then check their sum without overflowing itself. The size check further
   // down relies on all three.
   if (offset > UINT64_MAX / 512 || params->sectors > UINT64_MAX / 512 ||
       offset * 512 > UINT64_MAX - params->sectors * 512) {
      return FlatFail(line, descDir, name.c_str(), DISKLIBERR_INVALIDDISK, "open",
                      "Extent offset and size overflow");
   }
   bool blockDevice = HostBlk_IsBlockDevice(name.c_str());
   ObjLibHandle handle = 0;
   uint64_t fileBytes = 0;
   bool checkSize = true;
   // Without I/O the device is not touched: handle stays 0 and its capacity unknown, so the size
   // check has to be turned off as well.
   if (blockDevice && (params->openFlags & EXTENT_OPEN_NOIO)) {
      FLATLOG(DISKLIB_LOG_INFO,
              " Open: OPEN_NOIO specified for existing block device. Not opening extent.\n");
      checkSize = false;
   } else {
      ObjLibError oerr = ExtentOpenObject("DISKLIB-FLAT  :", params, name.c_str(), descDir,
                                          &handle, true);
      if (oerr != OBJLIB_SUCCESS) {
         if (OBJLIB_ERROR_CLASS(oerr) == OBJLIB_CLASS_AIOMGR && OBJLIB_ERROR_SUB(oerr) == 5) {
            FLATLOG(DISKLIB_LOG_WARNING, " aiomgr '%s' not registered\n",
                    FlatAioMgrName(params->aioMgrName, params->openFlags));
            return FlatFail(line, descDir, name.c_str(), DISKLIBERR_OBJLIB, "open",
                            "aiomgr not registered");
         }
         DiskLibError e = DiskLib_MakeErrorFromObjLib(oerr);
         return FlatFail(line, descDir, name.c_str(), e, "open", DiskLib_Err2String(e));
      }
      if (blockDevice) {
         uint32_t logical = 0;
         uint32_t physical = 0;
         oerr = HostBlk_GetCapacity(handle, &fileBytes, &logical, &physical);
         if (oerr != OBJLIB_SUCCESS) {
            ObjLib_Close(&handle);
            return FlatFail(line, descDir, name.c_str(), DiskLib_MakeErrorFromObjLib(oerr),
                            "open", "Couldn't get device facts");
         }
      } else {
         oerr = ObjLib_GetSize(handle, &fileBytes);
         if (oerr != OBJLIB_SUCCESS) {
            ObjLib_Close(&handle);
            return FlatFail(line, descDir, name.c_str(), DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr),
                            "open", "Failed to get file size");
         }
      }
   }
   // The file must reach the end of the extent: offset 128 and 2048 sectors need 2176 * 512 =
   // 1114112 bytes. A reported size of 0 is not held against the extent, and
   // EXTENT_OPEN_FILLER_ON_FAILURE lets a short file through.
   if (checkSize && !(params->openFlags & EXTENT_OPEN_FILLER_ON_FAILURE) && fileBytes != 0 &&
       fileBytes < offset * 512 + params->sectors * 512) {
      ObjLib_Close(&handle);
      return FlatFail(line, descDir, name.c_str(), DISKLIBERR_INVALIDDISK, "open",
                      "Size of extent in descriptor file larger than real size");
   }
   size_t size = sizeof(FlatExtent) + nodeRoom;
   // One zeroed block holds the extent and the link's list node, so the single free in
   // FlatExtentClose releases both, and the node must never be freed by itself.
   FlatExtent *f = static_cast<FlatExtent *>(Util_SafeCalloc(1, size));
   f->head.iface = &FlatExtentInterface;
   f->head.node = nodeRoom != 0 ? reinterpret_cast<ExtentListNode *>(f + 1) : nullptr;
   f->head.params = *params;
   f->handle = handle;
   f->cipher = cipher;
   // The caller keeps its own reference; the one taken here is given back in FlatExtentClose.
   if (cipher != nullptr) {
      CryptoSector_AddRef(cipher);
   }
   f->fileName = Util_SafeStrdup(name.c_str());
   f->descDir = Util_SafeStrdup(descDir != nullptr ? descDir : "");
   f->offset = offset;
   if (params->sectors == 0) {
      uint64_t fileSectors = fileBytes / 512;
      f->head.params.sectors =
         fileSectors > params->startSector ? fileSectors - params->startSector : 0;
   }
   // Computed from the extent's own copy of the parameters, because the caller's count may be 0
   // and has then just been replaced there. 2048 sectors give 1048576 bytes.
   f->sizeBytes = f->head.params.sectors * 512;
   *out = &f->head;
   return DISKLIBERR_SUCCESS;
}

// Frees the extent even when closing the handle fails, so e is gone whatever is returned. Only an
// errno-class error with a code other than 9 is logged and reported.
DiskLibError FlatExtentClose(DiskExtent *e)
{
   FlatExtent *f = Flat(e);
   DiskLibError result = DISKLIBERR_SUCCESS;
   if (f->handle != 0) {
      // ObjLib_Close gets the address of the handle, so the number is copied first to have it for
      // the log message.
      ObjLibHandle h = f->handle;
      ObjLibError oerr = ObjLib_Close(&f->handle);
      if (oerr != OBJLIB_SUCCESS && OBJLIB_ERROR_CLASS(oerr) == OBJLIB_CLASS_ERRNO &&
          OBJLIB_ERROR_SUB(oerr) != 9) {
         FLATLOG(DISKLIB_LOG_WARNING, "%s: Failed to close objhandle %d: %s (%d)\n",
                 "FlatExtentClose", (int)h, ObjLib_Err2String(oerr),
                 (int)OBJLIB_ERROR_SUB(oerr));
         result = DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
      }
   }
   FLATLOG(DISKLIB_LOG_INFO, " \"%s\" : closed.\n", f->fileName);
   if (f->cipher != nullptr) {
      CryptoSector_Release(f->cipher);
   }
   free(f->fileName);
   free(f->descDir);
   free(f);
   return result;
}

// Ties a request's token to its vector while the request is under way. FlatExtentDoRWv takes the
// record from the idle pool and FlatIODone puts it back.
struct FlatIO {
   DiskLibAsyncSubToken *sub;
   IOVector *vector;
};

void FlatIODone(void *clientData, uint32_t tag, uint64_t bytes, ObjLibError err)
{
   FlatIO *io = static_cast<FlatIO *>(clientData);
   // Read before the record is released, as another request may take the record and overwrite it
   // straight afterwards.
   DiskLibAsyncSubToken *sub = io->sub;
   IOV_Free(io->vector);
   IdleRecords<FlatIO>::Release(io);
   DiskLibAsyncTokenComplete(sub, tag, bytes, err);
}

// Takes over the vector and returns DISKLIBERR_ASYNC in every case; success and failure alike
// reach the caller through the token.
DiskLibError FlatExtentDoRWv(DiskExtent *e, void *, IOVector *v, DiskLibAsyncToken *token)
{
   FlatExtent *f = Flat(e);
   uint64_t bytes = v->numBytes;
   FlatIO *io = IdleRecords<FlatIO>::Take();
   io->sub = DiskLibAsyncTokenNew(token, bytes);
   io->vector = v;
   // The vector counts sectors from the start of the extent, the file from its own start: with
   // offset 128, sector 8 lies at byte 136 * 512 = 69632.
   uint64_t at = (f->offset + v->startSector) * 512;
   ObjLibError err;
   if (f->cipher == nullptr) {
      // What the sector layer does without a cipher, one call shorter.
      ObjLibIORequest q = {v->entries, v->numEntries, v->read ? 0u : 1u, at, v->numBytes, 0, 0,
                           FlatIODone, io};
      // Once queued, v and io belong to the completion, which may already have freed them,
      // possibly on another thread. Code after the call must not touch them unless the answer is
      // known not to be pending.
      err = ObjLib_Queue(f->handle, &q);
   } else {
      // The cipher also needs a sector number, which is built from the extent's startSector and
      // not from its file offset: startSector 4096 and vector sector 8 give 4104. It must be the
      // same for writing and reading, or the data will not decipher.
      err = DiskLibEncryptSectors(f->cipher, f->handle, v->entries, v->numEntries, !v->read, at,
                                  v->numBytes, FlatIODone, io,
                                  e->params.startSector + v->startSector);
   }
   // An answer that is not pending means no completion will come.
   if (!OBJLIB_IS_PENDING(err)) {
      FlatIODone(io, 0, bytes, err);
   }
   if (Log_LevelMayShow(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1))) {
      FLATLOG(DISKLIB_LOG_DEBUG1, " DoRWv done.\n");
   }
   return DISKLIBERR_ASYNC;
}

// Asking for zero pre-allocation on an existing object is refused. FlatCommonExtentCreate can
// still end up filling one, when a cipher turns on-demand allocation into a zero fill.
DiskLibError FlatIsCreateParamValid(const ExtentCreateParam *p)
{
   if (!p->createBackingObject && p->allocateType == EXTENT_ALLOC_ZERO_PRE_ALLOCATE) {
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

std::string CreatePath(const ExtentCreateParam *p)
{
   std::string name = p->fileName != nullptr ? p->fileName : "";
   if (!name.empty() && name[0] != '/' && p->basePath != nullptr && p->basePath[0] != '\0') {
      name = std::string(p->basePath) + "/" + name;
   }
   return name;
}

// Adds the sectors a create will need to the per-file-system list and says in *fits whether the
// size is supported. The return value is success in each case, so callers have to look at *fits.
DiskLibError FlatGetCreateSpace(const ExtentCreateParam *p, DiskLibFSSpace **space,
                                bool *fits)
{
   std::string path = CreatePath(p);
   if (HostBlk_IsBlockDevice(path.c_str())) {
      *fits = true;
      return DISKLIBERR_SUCCESS;
   }
   // On-demand creation writes just the last sector, so one sector is what it asks for.
   uint64_t sectors = 1;
   if (p->allocateType == EXTENT_ALLOC_ZERO_PRE_ALLOCATE) {
      sectors = p->length;
      if (!p->createBackingObject) {
         int64_t size = File_GetSize(path.c_str());
         uint64_t have = size > 0 ? (uint64_t)size / 512 : 0;
         // Only the growth counts: a length of 2048 sectors on a file of 524288 bytes (1024
         // sectors) needs 1024 more. A file that is already long enough needs none, and a size
         // that cannot be read counts as 0.
         sectors = p->length > have ? p->length - have : 0;
      }
   }
   DiskLibSpaceAddByFS(space, path.c_str(), sectors);
   *fits = DiskLib_IsSizeSupported(path.c_str(), p->length * 512, p->createBackingObject);
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

// Writes zeros from byte from up to byte to, in pieces of at most chunk bytes, through the cipher
// if there is one. chunk must not be 0, or the loop would never advance. An error or a cancel
// leaves the part already written in place; the caller truncates it.
DiskLibError FlatCreateZeroFill(ObjLibHandle handle, CryptoSector *cipher,
                                uint64_t startSector, uint64_t from, uint64_t to,
                                uint64_t chunk, uint32_t percent,
                                DiskLibProgressRecord *progress)
{
   const void *shared = DiskLib_GetZeroBuffer();
   void *own = nullptr;
   const void *zeros = shared;
   // The shared buffer serves as long as one piece fits in it; a larger chunk gets a zeroed buffer
   // of its own, freed at the end.
   if (chunk > DISKLIB_ZERO_BUFFER_SIZE || shared == nullptr) {
      own = Util_SafeCalloc(1, chunk);
      zeros = own;
   }
   DiskLibError result = DISKLIBERR_SUCCESS;
   for (uint64_t pos = from; pos < to;) {
      uint64_t n = to - pos < chunk ? to - pos : chunk;
      // With no completion function the call returns the final result, so the same buffer can be
      // used again for the next piece.
      struct iovec entry = {const_cast<void *>(zeros), n};
      ObjLibError err = DiskLibEncryptSectors(cipher, handle, &entry, 1, true, pos, n, nullptr,
                                              nullptr, pos / 512 + startSector);
      if (err != OBJLIB_SUCCESS) {
         FLATLOG(DISKLIB_LOG_WARNING, " Failed to zero out extent file: %s\n",
                 ObjLib_Err2String(err));
         result = DiskLib_MakeError(DISKLIBERR_OBJLIB, err);
         break;
      }
      pos += n;
      if (progress != nullptr) {
         // Reports the given percentage of the piece, rounded up to whole sectors: 65536 bytes at
         // 30 percent are 19660, reported as 19968.
         DiskLibProgressRecordUpdate(progress, (n * percent / 100 + 511) & ~511ull);
         if (progress->cancelled) {
            result = DISKLIBERR_CANCELLED;
            break;
         }
      }
   }
   free(own);
   return result;
}

// Each step runs only while result is still a success, but the close runs regardless and the
// clean-up at the end looks at the final result. An object made here is removed again on failure
// or cancel; one that existed before is never unlinked.
DiskLibError FlatCommonExtentCreate(ExtentCreateParam *p, CryptoSector *cipher,
                                    uint64_t startSector, DiskLibProgressRecord *progress,
                                    ObjLibHandle openHandle)
{
   static const char fn[] = "FlatCommonExtentCreate";
   std::string path = CreatePath(p);
   // A block device already has its space and its contents, so nothing is created or written.
   if (p->fileName != nullptr && HostBlk_IsBlockDevice(path.c_str())) {
      return DISKLIBERR_SUCCESS;
   }
   FLATLOG(DISKLIB_LOG_INFO, " %s: Create extent with backingName: %s.\n", fn,
           OrNull(p->fileName));
   // An empty extent is refused, and so is one whose byte length would not fit in 64 bits.
   if (p->length == 0 || p->length > UINT64_MAX / 512) {
      return DISKLIBERR_INVAL;
   }
   uint64_t capBytes = p->length * 512;
   bool basalt = Hostinfo_OSIsBasalt();
   if (p->createBackingObject) {
      ObjLibExtParams *ext = nullptr;
      ObjLibError oerr = OBJLIB_SUCCESS;
      if (p->objParams != nullptr) {
         oerr = ObjLib_CopyExtParams(p->objParams, &ext);
      } else {
         oerr = ObjLib_CreateExtParams(nullptr, OBJLIB_TYPE_FILE, OBJLIB_OBJCLASS_VDISK,
                                       OBJLIB_ALLOC_NONE, nullptr, nullptr, &ext);
      }
      if (oerr != OBJLIB_SUCCESS) {
         FLATLOG(DISKLIB_LOG_WARNING, " Failed to copy ext params: %s\n",
                 ObjLib_Err2String(oerr));
         return DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
      }
      ObjLibCreateParams cp = {};
      // A heap copy, because the create may leave a different name in cp.path. If it does, the
      // string passes to p->createdName, replacing an earlier one; otherwise it is freed here.
      cp.path = Util_SafeStrdup(path.c_str());
      cp.access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
      cp.extParams = ext;
      oerr = DiskLibCreateObjPosixClone(&cp, p->permHintFile, false);
      ObjLib_FreeExtParams(&ext);
      if (oerr != OBJLIB_SUCCESS) {
         FLATLOG(DISKLIB_LOG_WARNING, " Failed to create object: %s\n",
                 ObjLib_Err2String(oerr));
         free(cp.path);
         return DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
      }
      if (strcmp(cp.path, path.c_str()) != 0) {
         free(p->createdName);
         p->createdName = cp.path;
      } else {
         free(cp.path);
      }
   }
   ObjLibHandle handle = 0;
   bool opened = false;
   DiskLibError result = DISKLIBERR_SUCCESS;
   // The caller's open handle is used only for an existing object on such a host. opened then
   // stays false, so that the handle is not closed below and remains the caller's.
   if (openHandle != 0 && !p->createBackingObject && basalt) {
      handle = openHandle;
   } else {
      DiskLibOptions *o = DiskLib_GetOptions();
      ObjLibObjParams op = {};
      op.path = path.c_str();
      op.openFlags = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
      op.openAction = FILEIO_ACTION_OPEN_EXISTING;
      op.lockRetries = o != nullptr ? o->openRetries : 5;
      op.aioMgrName = FlatAioMgrName(p->aioMgrName, 0);
      op.objClass = OBJLIB_OBJCLASS_VDISK;
      ObjLibError oerr = ObjLib_Open(&op, &handle);
      if (oerr != OBJLIB_SUCCESS) {
         FLATLOG(DISKLIB_LOG_WARNING, " Failed to open '%s'\n", path.c_str());
         // Only the object just created is removed; an existing file that will not open is left
         // alone.
         if (p->createBackingObject) {
            ObjLib_Unlink(path.c_str(), 0, nullptr);
         }
         return DISKLIBERR_OBJLIB;
      }
      opened = true;
   }
   /* An existing file's size is needed whatever the offset: its bytes are
    * data that the create must not overwrite. */
   uint64_t oldSize = 0;
   if (!p->createBackingObject) {
      ObjLibError oerr = ObjLib_GetSize(handle, &oldSize);
      if (oerr != OBJLIB_SUCCESS) {
         FLATLOG(DISKLIB_LOG_WARNING, " Unable to get old extent size: %s (%lu)\n",
                 ObjLib_Err2String(oerr), (unsigned long)oerr);
         // Without the old size it is not known which bytes must be kept, so the fill and the sync
         // are both skipped.
         result = DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
      }
   }
   uint64_t allocated = 0;
   if (DISKLIB_SUCCEEDED(result)) {
      /* A hole in an encrypted file reads back as deciphered noise, not as
       * zeros: such an extent is given encrypted zeros in full instead. */
      int32_t allocate = p->allocateType;
      // Changes the local copy only; the caller's allocateType stays as it was. skipZeroing takes
      // precedence and keeps on-demand allocation.
      if (allocate == EXTENT_ALLOC_ON_DEMAND && cipher != nullptr && !p->skipZeroing) {
         allocate = EXTENT_ALLOC_ZERO_PRE_ALLOCATE;
      }
      switch (allocate) {
      case EXTENT_ALLOC_ON_DEMAND:
         /* The last sector only gives the file its length: a file that
          * reaches it already keeps its bytes. */
         if (!p->skipZeroing && oldSize < capBytes) {
            result = FlatCreateZeroFill(handle, cipher, startSector, capBytes - 512, capBytes,
                                        512, 0, nullptr);
         }
         // This fill ran without the progress record, so the growth is remembered here and
         // reported in one go at the end. The full fill reports as it writes and leaves allocated
         // at 0.
         allocated = capBytes > oldSize ? capBytes - oldSize : 0;
         break;
      case EXTENT_ALLOC_DUNFS_SCRUBBED:
      case 4:
      case EXTENT_ALLOC_ZERO_PRE_ALLOCATE: {
         DiskLibOptions *o = DiskLib_GetOptions();
         // The option counts sectors; the default of 128 makes pieces of 65536 bytes.
         uint64_t chunk = (o != nullptr && o->flatAllocWriteSize != 0 ? o->flatAllocWriteSize
                                                                      : 128) *
                          512;
         // On an existing object the fill starts behind the old data; if the file already reaches
         // capBytes, nothing is written.
         uint64_t from = p->createBackingObject ? 0 : oldSize;
         result = FlatCreateZeroFill(handle, cipher, startSector, from, capBytes, chunk, 100,
                                     progress);
         if (DISKLIB_FAILED(result)) {
            // Cuts off what the fill added, so an existing file gets back its old length. A failed
            // truncate is only logged, and the error of the fill remains the result.
            ObjLibError terr = ObjLib_Truncate(handle, from, nullptr);
            if (terr != OBJLIB_SUCCESS) {
               FLATLOG(DISKLIB_LOG_WARNING, " Unable to truncate extent: %s (%lu)\n",
                       ObjLib_Err2String(terr), (unsigned long)terr);
            }
         }
         break;
      }
      default:
         break;
      }
   }
   if (DISKLIB_SUCCEEDED(result)) {
      /* The descriptor (or the staged name) that makes the extent part of a
       * disk comes next: its bytes and length must be on disk first, or a
       * power loss keeps the disk and loses what it holds. */
      ObjLibError serr = ObjLib_Sync(handle);
      if (ObjLib_GetErrorClass(serr) != 0) {
         FLATLOG(DISKLIB_LOG_WARNING, " Unable to sync extent: %s (%lu)\n",
                 ObjLib_Err2String(serr), (unsigned long)serr);
         result = DiskLib_MakeErrorFromObjLib(serr);
      }
   }
   if (DISKLIB_SUCCEEDED(result)) {
      FLATLOG(DISKLIB_LOG_INFO, " \"%s\": Creation successful.\n", path.c_str());
   }
   if (opened) {
      ObjLibHandle h = handle;
      ObjLibError cerr = ObjLib_Close(&handle);
      if (cerr != OBJLIB_SUCCESS) {
         FLATLOG(DISKLIB_LOG_WARNING, "%s: Failed to close objhandle %d: %s (%d)\n", fn, (int)h,
                 ObjLib_Err2String(cerr), (int)OBJLIB_ERROR_SUB(cerr));
         // A close error counts only if nothing failed earlier, so the first cause is the one
         // returned.
         if (DISKLIB_SUCCEEDED(result)) {
            result = DISKLIBERR_OBJLIB;
         }
      }
   }
   // Also the last point where a cancel is noticed, including one that came in after the fill had
   // finished.
   if (DISKLIB_SUCCEEDED(result) && progress != nullptr) {
      DiskLibProgressRecordUpdate(progress, allocated);
      if (progress->cancelled) {
         result = DISKLIBERR_CANCELLED;
      }
   }
   if (DISKLIB_FAILED(result) && p->createBackingObject) {
      ObjLib_Unlink(path.c_str(), 0, nullptr);
   }
   return result;
}

}  // extern "C"

namespace {

// Gives a line such as FLAT "a.img" 0, followed by the partition UUID when the name has one. The
// first argument must be an open flat extent, although its type does not say so.
DiskLibError FlatComposeExtentLine(const void *extent, const char *descDir, char **line)
{
   const FlatExtent *f = static_cast<const FlatExtent *>(extent);
   std::string s = "FLAT " + FileWord(f->fileName, descDir) + " " + std::to_string(f->offset);
   char *uuid = HostBlk_GetPartitionUUID(f->fileName);
   if (uuid != nullptr) {
      s += std::string(" partitionUUID ") + uuid;
      free(uuid);
   }
   *line = Util_SafeStrdup((s + "\n").c_str());
   return DISKLIBERR_SUCCESS;
}

// Like the full line but without the type word, the UUID and the newline, and relative to the
// directory the extent was opened with.
char *FlatComposeExtentArgs(DiskExtent *e)
{
   FlatExtent *f = Flat(e);
   std::string s = FileWord(f->fileName, f->descDir) + " " + std::to_string(f->offset);
   return Util_SafeStrdup(s.c_str());
}

// Fetches the object's parameters first, so that a failure leaves nothing to free. They then
// belong to the returned info.
DiskLibError FlatGetInfo(DiskExtent *e, ExtentInfo **out)
{
   FlatExtent *f = Flat(e);
   ObjLibExtParams *ext = nullptr;
   ObjLibError oerr = ObjLib_GetExtParams(f->fileName, f->descDir, &ext);
   if (oerr != OBJLIB_SUCCESS) {
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->fileName = Util_SafeStrdup(f->fileName);
   info->sectors = e->params.sectors;
   info->type = EXTENT_TYPE_FLAT;
   info->extParams = ext;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// Changes the recorded name only; the open handle still refers to the same object. The comparison
// also covers a caller passing the extent's own string, which would otherwise be freed before it
// is copied.
DiskLibError FlatSetFileName(DiskExtent *e, const char *const *name)
{
   FlatExtent *f = Flat(e);
   if (*name != nullptr && strcmp(*name, f->fileName) != 0) {
      free(f->fileName);
      f->fileName = Util_SafeStrdup(*name);
   }
   return DISKLIBERR_SUCCESS;
}

uint32_t FlatWait(DiskExtent *e)
{
   FlatExtent *f = Flat(e);
   return f->handle != 0 ? ObjLib_Wait(f->handle, 0, nullptr) : 0;
}

// Hint 3 turns forced sync mode on and hint 2 turns it off; other values are accepted and have no
// effect.
DiskLibError FlatSetPerformanceHint(DiskExtent *e, uint32_t hint)
{
   FlatExtent *f = Flat(e);
   if (f->handle != 0 && (hint == 2 || hint == 3)) {
      ObjLib_ForceSyncMode(f->handle, hint == 3);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError FlatSyncData(DiskExtent *e)
{
   FlatExtent *f = Flat(e);
   return f->handle != 0 ? DiskLib_MakeErrorFromObjLib(ObjLib_Sync(f->handle))
                         : (DiskLibError)DISKLIBERR_SUCCESS;
}

// The sizes come from the extent's length, not from the file system, so holes in a sparse file
// count as allocated.
DiskLibError FlatGetSize(DiskExtent *e, uint32_t, ExtentSizeInfo *size)
{
   FlatExtent *f = Flat(e);
   size->logicalBytes = f->sizeBytes;
   size->allocatedBytes = f->sizeBytes;
   size->uniqueBytes = f->sizeBytes;
   return DISKLIBERR_SUCCESS;
}

DiskLibError FlatGetSpaceUsed(DiskExtent *e, ExtentSpaceUsed **out)
{
   FlatExtent *f = Flat(e);
   ExtentSpaceUsed *u = static_cast<ExtentSpaceUsed *>(Util_SafeCalloc(1, sizeof *u));
   u->fileName = Util_SafeStrdup(f->fileName);
   u->bytesUsed = f->sizeBytes;
   *out = u;
   return DISKLIBERR_SUCCESS;
}

// The create-only "dunfs" table writes a DUNFS line, or a flat one.
DiskLibError DunfsComposeExtentLine(const void *param, const char *descDir, char **line)
{
   // This table has no Open, so the line is written from the create parameters and not from an
   // open extent as in FlatComposeExtentLine. Passing the wrong kind would not be noticed, as both
   // arrive as void pointers.
   const ExtentCreateParam *p = static_cast<const ExtentCreateParam *>(param);
   std::string name = RelativeName(p->fileName != nullptr ? p->fileName : "", descDir);
   if (p->extentType == EXTENT_TYPE_DUNFS) {
      *line = Str_SafeAsprintf(nullptr, "DUNFS \"%s\"\n", name.c_str());
   } else {
      *line = Str_SafeAsprintf(nullptr, "FLAT \"%s\" %lu\n", name.c_str(),
                               (unsigned long)p->backingFileOffset);
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

// Operations not named here are null. The entries have to follow the order in which
// ExtentInterface declares its members, as C++ requires of designated initializers.
const ExtentInterface FlatExtentInterface = {
   .name = "flat",
   .Open = FlatExtentOpen,
   .Close = FlatExtentClose,
   .DoRWv = FlatExtentDoRWv,
   .IsCreateParamValid = FlatIsCreateParamValid,
   .GetCreateSpace = FlatGetCreateSpace,
   .Create = FlatCommonExtentCreate,
   .ComposeExtentLine = FlatComposeExtentLine,
   .ComposeExtentArgs = FlatComposeExtentArgs,
   .GetInfo = FlatGetInfo,
   .SetFileName = FlatSetFileName,
   .Wait = FlatWait,
   .SetPerformanceHint = FlatSetPerformanceHint,
   .SyncData = FlatSyncData,
   .GetSize = FlatGetSize,
   .GetSpaceUsed = FlatGetSpaceUsed,
};

/* Only creates and writes lines: nothing opens a "dunfs" extent on this host,
 * so every operation on an open one stays empty. */
const ExtentInterface DunfsExtentInterface = {
   .name = "dunfs",
   .ProcessBlock = nullptr,
   .Create = FlatCommonExtentCreate,
   .ComposeExtentLine = DunfsComposeExtentLine,
   .SetFileName = nullptr,
   .GetAllocatedSectorChunks = nullptr,
   .GetSize = nullptr,
   .GetSpaceUsed = nullptr,
   .ShrinkCancel = nullptr,
   .Unmap = nullptr,
   .GetAttributes = nullptr,
};

}  // extern "C"
