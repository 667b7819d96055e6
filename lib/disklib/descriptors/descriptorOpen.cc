/*
 * Opening a link's descriptor from its path: recognition (first match
 * wins), the openers by kind, the legacy text reader and the extent opens.
 *
 * An open goes in steps: set an earlier failure's cause aside, make the
 * record, recognise the name (a network disk, a plug-in's scheme), check
 * the file is openable, open it, recognise its content, read it by its
 * kind, close the file, open the extents by the kind's opener; then keep
 * or refuse the record.
 *
 * Kinds recognised here: a text (kind 0, in a file or in a hosted sparse
 * extent's embedded area), the legacy plain text (1), a legacy COW sparse
 * image (2), a hosted sparse extent without text (6, refused), an
 * encrypted package (7), an NBD export name (11).  The detectors of the
 * other foreign images answer "no" on this host, and no plug-in claims a
 * scheme.
 *
 * A file that carries the header of a kind the library knows but that the
 * kind's probe refused is refused too (INVALIDDISK, with a cause line),
 * never opened as raw data by its name.
 *
 * Outside input is bounded before it is trusted: a text is at most 16 MiB,
 * a legacy text's numbers are read with bounds and summed in 64 bits, and
 * an extent that is not a regular file opens only for a create type of a
 * raw device.  The plain text of an encrypted package is wiped after it is
 * parsed.
 */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/nas/diskLibPluginInt.h"
#include "disklib/nbd/nbdExtent.h"
#include "disklib/parallels/parallelsExtent.h"
#include "disklib/sparse/sparseFormat.h"
#include "disklib/vhdx/vhdxExtent.h"
#include "disklib/vpc/vpcExtent.h"
#include "file/file.h"
#include "hostblock/hostBlock.h"
#include "core/safeAlloc.h"
#include "string/str.h"

// Turns a path into a filled Descriptor and, when the caller asks, a linked list of open extents.
// DescriptorOpen carries one Opening through its steps, and that Opening owns the record until
// Accept hands it over or Refuse frees it. The record's extents array and the DiskExtent list are
// built in the same order, so line i belongs to list node i, and a running sector count gives each
// extent its start. Formats without extent lines get theirs made up through AddExtent by the
// function that opens them. Extents opened for a file on this host come after DescriptorLock,
// whose file stays open until DescriptorFree.
extern "C" const ExtentInterface SparseExtentInterface;

namespace {

// Upper bound in bytes (16 MiB) shared by a descriptor text in a file of its own, a legacy text
// and an encrypted package.
const uint64_t kMaxText = 16777216u;
const uint32_t kLegacyMaxExtents = 10000;

// Overwrites the string's characters before letting go of them. The stores go through a volatile
// pointer because the compiler could otherwise drop writes to memory that is not read again. An
// empty string has nothing to point at, so the pointer stays null and the loop does not run.
void Wipe(std::string &s)
{
   volatile char *p = s.empty() ? nullptr : &s[0];
   for (size_t i = 0; i < s.size(); i++) {
      p[i] = 0;
   }
   s.clear();
}

// Puts a name into the form extent texts use, where the name is what stands between the first and
// the last double quote. Nothing is escaped, and path must not be null.
std::string Quoted(const char *path)
{
   return std::string("\"") + path + "\"";
}

void AddExtent(Descriptor *d, uint32_t kind, uint32_t access, uint64_t size,
               const std::string &text)
{
   /* Same growth rule as the parser's. */
   int32_t n = d->numExtents;
   // The array's capacity is not stored, so it has to follow from the count: room for 4, then
   // doubling whenever the count is a power of two from 4 on. With n = 4, 4 & 3 is 0 and the array
   // grows to 8; with n = 5, 5 & 4 is 4 and the entry goes into the room already there. Any code
   // that appends lines must keep to this rule, or entries land past the end.
   if (n == 0 || (n >= 4 && (n & (n - 1)) == 0)) {
      size_t room = n == 0 ? 4 : (size_t)n * 2;
      d->extents = static_cast<DescriptorExtent *>(
         Util_SafeRealloc(d->extents, sizeof(DescriptorExtent) * room));
   }
   DescriptorExtent e = {};
   e.kind = kind;
   e.access = access;
   e.size = size;
   // An empty text is stored as null, which OpenLines accepts for a ZERO extent alone. The NBD and
   // plug-in lines are stored this way and are not reopened through OpenLines. A text is copied,
   // so the caller's string may go.
   e.text = text.empty() ? nullptr : Util_SafeStrdup(text.c_str());
   d->extents[d->numExtents++] = e;
}

/*
 * An NBD export: the whole name goes to the NBD extent's open, which makes
 * the descriptor's one extent; nothing is read from a file.
 */
DiskLibError OpenNbd(Descriptor *d, const DiskLibOpenParams *params, uint32_t flags,
                     DiskExtent **firstExtent)
{
   static const char fn[] = "DescriptorOpenNbd";
   ExtentOpenParams p = {};
   // The extent gets the caller's flags with bit 0x8 cleared, as in the other extent opens here.
   p.openFlags = flags & ~0x8u;
   p.extentType = DESC_EXTENT_NBD;
   /* The link's NBD pass-through value, handed to no other extent. */
   p.passThrough1 = params->reserved;
   DiskExtent *e = nullptr;
   DiskLibError err = NbdExtentInterface.Open(&p, d->fileName, "", sizeof(ExtentListNode),
                                              nullptr, &e);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to open NBD extent '%s': %s\n", fn,
                        d->printableName, DiskLib_Err2String(err));
      return err;
   }
   ExtentInfo *info = nullptr;
   err = NbdExtentInterface.GetInfo(e, &info);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to get info on NBD extent '%s': %s\n",
                        fn, d->printableName, DiskLib_Err2String(err));
      // The extent is open but not yet handed to anyone, so this path has to close it itself.
      NbdExtentInterface.Close(e);
      return err;
   }
   // The size comes from the opened export, not from the name. The line carries no text; the
   // export's name stays in fileName.
   AddExtent(d, DESC_EXTENT_NBD, (flags & DISKLIB_OPEN_RDONLY) ? DESC_ACCESS_RDONLY : DESC_ACCESS_RW,
             info->sectors, std::string());
   Extent_FreeInfo(info);
   d->createType = DISKLIB_CREATETYPE_CUSTOM;
   // The node points back at its extent because the list is walked from node to node and then to
   // the extent. CloseExtentList depends on this link being set before an extent joins a list.
   e->node->extent = e;
   e->node->next = nullptr;
   if (firstExtent != nullptr) {
      *firstExtent = e;
   } else {
      // Without a receiver for the extent the open served to learn the size, and the record keeps
      // its line.
      NbdExtentInterface.Close(e);
   }
   return DISKLIBERR_SUCCESS;
}

/* The legacy information record into the descriptor. */
void TakeLegacyInfo(Descriptor *d, const ExtentNativeInfo *info)
{
   // Indexed by the image's adapter number: 1 is ide, 2 buslogic, 3 lsilogic. Number 0 and numbers
   // from 4 up leave the adapterType key unset.
   static const char *const adapters[] = {nullptr, "ide", "buslogic", "lsilogic", nullptr};
   // The legacy COW opener keeps this value; the VHD, VHDX and Parallels openers set cid to 0
   // after calling here, so their assignment has to come second.
   d->cid = info->generation;
   if (info->virtualHWVersion != 0) {
      DDB_Set(d->ddb, "virtualHWVersion", "%d", (int)info->virtualHWVersion);
   }
   if (info->toolsVersion != 0) {
      DDB_Set(d->ddb, "toolsVersion", "%d", (int)info->toolsVersion);
   }
   if (info->adapterType < 4 && adapters[info->adapterType] != nullptr) {
      DDB_Set(d->ddb, "adapterType", "%s", adapters[info->adapterType]);
   }
   // An image counts as a child only when it also names its parent; a child flag without a name is
   // taken as a base disk. A child gets the hint and the parent's generation but no geometry keys.
   // A base gets parent CID 0xffffffff, the value used here for "no parent", and its geometry.
   if (info->isChild && info->parentFileName != nullptr) {
      free(d->parentHint);
      d->parentHint = Util_SafeStrdup(info->parentFileName);
      d->parentCid = info->parentGeneration;
      DISKLIB_DSCPTRLOG_TIGHT(DISKLIB_LOG_VERBOSE, "%s: parent = %s(%d)\n",
                              "DescriptorOpenLegacyCOW", d->parentHint,
                              (int)d->parentCid);
   } else {
      d->parentCid = 0xffffffffu;
      DDB_Set(d->ddb, "geometry.cylinders", "%u", info->cylinders);
      DDB_Set(d->ddb, "geometry.heads", "%u", info->heads);
      DDB_Set(d->ddb, "geometry.sectors", "%u", info->sectorsPerTrack);
   }
}

/* ---- the legacy plain text ---- */

struct LegacyState {
   // Has no initial value: OpenLegacy has PeekText fill it before the first line is parsed. True
   // sends lines to LegacyLine, false sends them to DeviceLine, apart from lines starting with
   // "#", which go to LegacyLine in both forms.
   bool plain;
   bool driveType = false;
   // In sectors. A DEVICE line sets it from the device, and a later CAPACITY line replaces it; the
   // device form pads the disk up to this size at the end.
   uint64_t capacity = 0;
   // The first disk sector not yet covered by an extent. Both forms compare a new line's start
   // with it, which keeps the extents in order and free of overlap.
   uint64_t running = 0;
   std::string device;          /* the device form's DEVICE path */
};

// Reads an unsigned decimal after optional blanks and leaves the cursor on the first character
// that is not a digit. A sign or an empty rest fails, because a digit must come first. On failure
// *out is untouched, but the cursor may have moved.
bool ReadU64(const char **p, uint64_t *out)
{
   while (**p == ' ' || **p == '\t') {
      (*p)++;
   }
   if (!isdigit((unsigned char)**p)) {
      return false;
   }
   uint64_t v = 0;
   for (; isdigit((unsigned char)**p); (*p)++) {
      uint64_t digit = (uint64_t)(**p - '0');
      // Tests before multiplying, so v cannot wrap. UINT64_MAX ends in ...1615: with v =
      // 1844674407370955161 the digit 5 still passes, since (max - 5) / 10 equals v, while the
      // digit 6 gives a limit one lower and is refused.
      if (v > (UINT64_MAX - digit) / 10) {
         return false;
      }
      v = v * 10 + digit;
   }
   *out = v;
   return true;
}

// Reads one word after optional blanks. A word in double quotes may hold blanks, may be empty, and
// ends at the next quote, with no escapes; an opening quote without a partner fails. A bare word
// ends at a blank, a tab or the end of the line, and an empty one fails.
bool ReadWord(const char **p, std::string *word)
{
   while (**p == ' ' || **p == '\t') {
      (*p)++;
   }
   if (**p == '"') {
      const char *end = strchr(*p + 1, '"');
      if (end == nullptr) {
         return false;
      }
      word->assign(*p + 1, (size_t)(end - *p - 1));
      *p = end + 1;
      return true;
   }
   const char *s = *p;
   while (**p != '\0' && **p != ' ' && **p != '\t') {
      (*p)++;
   }
   word->assign(s, (size_t)(*p - s));
   return !word->empty();
}

// A prefix test that ignores case, not a whole-word test. Callers that need the whole word put the
// following blank into it, as in "HEADS ".
bool StartsWith(const char *line, const char *word)
{
   return strncasecmp(line, word, strlen(word)) == 0;
}

/* A line of the device form: DEVICE, or an extent "perm start end". */
const char *DeviceLine(Descriptor *d, LegacyState *st, const char *line)
{
   // Returns null when the line was taken, else the reason for OpenLegacy's log line. Extent lines
   // depend on state left by the DEVICE line, so that line has to come first.
   const char *p = line;
   if (StartsWith(line, "DEVICE")) {
      p += 6;
      std::string path;
      // Two limits with different reasons: a path of 300 characters is a format error, one of 100
      // is reported as too long, and 64 characters pass.
      if (!ReadWord(&p, &path) || path.size() > 256) {
         return "Wrong format in descriptor line.";
      }
      if (path.size() > 64) {
         return "Extent name too long.";
      }
      HostBlkFacts f = {};
      if (HostBlk_GetFacts(path.c_str(), &f) != OBJLIB_SUCCESS) {
         return "Device not found.";
      }
      // The start and end numbers of the extent lines and the capacity below count 512-byte
      // sectors, so a device whose logical or physical sector has another size is refused.
      if (f.logicalSectorSize != 512 || f.physicalSectorSize != 512) {
         return "Unsupported sector size";
      }
      st->device = path;
      st->capacity = f.capacityBytes / 512;
      DDB_Set(d->ddb, "geometry.cylinders", "%u", f.physGeo.cylinders);
      DDB_Set(d->ddb, "geometry.heads", "%u", f.physGeo.heads);
      DDB_Set(d->ddb, "geometry.sectors", "%u", f.physGeo.sectors);
      DDB_Set(d->ddb, "geometry.biosCylinders", "%u", f.biosGeo.cylinders);
      DDB_Set(d->ddb, "geometry.biosHeads", "%u", f.biosGeo.heads);
      DDB_Set(d->ddb, "geometry.biosSectors", "%u", f.biosGeo.sectors);
      DDB_Set(d->ddb, "adapterType", "%s", f.isIDE ? "ide" : "buslogic");
      return nullptr;
   }
   std::string perm;
   uint64_t start = 0;
   uint64_t end = 0;
   if (!ReadWord(&p, &perm)) {
      return "Wrong format in descriptor line.";
   }
   uint32_t access;
   if (perm == "RDONLY") {
      access = DESC_ACCESS_RDONLY;
   } else if (perm == "ACCESS") {
      // Permission words are compared with their case here, unlike the keywords. NO_ACCESS is
      // matched on its first nine characters, so a longer word that starts with it passes too.
      access = DESC_ACCESS_RW;
   } else if (perm.compare(0, 9, "NO_ACCESS") == 0) {
      access = DESC_ACCESS_NOACCESS;
   } else {
      return "Unknown permStr.";
   }
   // The end sector is inclusive. UINT64_MAX is refused as an end because end + 1 and end - start
   // + 1 would wrap to 0 further down.
   if (!ReadU64(&p, &start) || !ReadU64(&p, &end) || end < start || end == UINT64_MAX) {
      return "Wrong format in descriptor line.";
   }
   if (st->device.empty()) {
      return "Device not found.";
   }
   // Extents must come in ascending order and may not overlap; a gap is allowed and filled below.
   if (start < st->running) {
      return "Bad offset in descriptor line.";
   }
   // One line can add two extents, the gap and the extent itself, so room for both is required
   // beforehand: with 9,998 extents the line is taken, with 9,999 it is refused.
   if ((uint32_t)d->numExtents + 2 > kLegacyMaxExtents) {
      return "Too many extents.";
   }
   std::string dev = Quoted(st->device.c_str());
   // Fills the hole before this extent with a NOACCESS extent, so the disk has no uncovered
   // sectors. With running at 63 and a line "RDONLY 2048 4095", the hole is 1,985 sectors at
   // device sector 63, the extent is 2,048 sectors at 2048, and running becomes 4096. Offsets on
   // the device equal sectors of the disk.
   if (start > st->running) {
      AddExtent(d, DESC_EXTENT_FLAT, DESC_ACCESS_NOACCESS, start - st->running,
                dev + " " + std::to_string(st->running) + " ");
   }
   AddExtent(d, DESC_EXTENT_FLAT, access, end - start + 1, dev + " " + std::to_string(start) + " ");
   st->running = end + 1;
   return nullptr;
}

/* One line of the plain form; the reason on failure. */
const char *LegacyLine(Descriptor *d, LegacyState *st, const char *line)
{
   // Returns null when the line was taken or skipped, else the reason. The "#vm|" lines are tested
   // before the general "#" test, because that one drops the line as a comment.
   const char *p = line;
   uint64_t v = 0;
   if (StartsWith(line, "#vm|VERSION ")) {
      p += 12;
      // A version that is unreadable or does not fit an int is passed over; it does not fail the
      // open.
      if (ReadU64(&p, &v) && v <= INT32_MAX) {
         DDB_Set(d->ddb, "virtualHWVersion", "%d", (int)v);
      }
      return nullptr;
   }
   if (StartsWith(line, "#vm|TOOLSVERSION ")) {
      p += 17;
      if (ReadU64(&p, &v) && v <= INT32_MAX) {
         DDB_Set(d->ddb, "toolsVersion", "%d", (int)v);
      }
      return nullptr;
   }
   if (StartsWith(line, "#vm|CAPACITY ") || StartsWith(line, "CAPACITY ")) {
      // The first blank follows the keyword in both spellings, so one search finds the number's
      // place whichever matched.
      p = strchr(line, ' ');
      if (!ReadU64(&p, &v)) {
         return "Wrong format in descriptor line.";
      }
      if (v == 0) {
         return "Capacity of 0 sectors.";
      }
      st->capacity = v;
      return nullptr;
   }
   if (line[0] == '#') {
      return nullptr;
   }
   // A line of blanks is skipped, but the keywords below are matched at the very start of the
   // line. " HEADS 16" with a leading blank therefore falls through to the extent form, where
   // HEADS is read as a permission word and refused.
   const char *p0 = line;
   while (*p0 == ' ' || *p0 == '\t') {
      p0++;
   }
   if (*p0 == '\0') {
      return nullptr;
   }
   for (auto [word, key] : {std::pair{"CYLINDERS ", "geometry.cylinders"},
                            std::pair{"HEADS ", "geometry.heads"},
                            std::pair{"SECTORS ", "geometry.sectors"}}) {
      if (StartsWith(line, word)) {
         p = line + strlen(word);
         // The key is written with %u from a 32-bit cast, so a larger number is refused here
         // before the cast could cut it.
         if (!ReadU64(&p, &v) || v > UINT32_MAX) {
            return "Wrong format in descriptor line.";
         }
         DDB_Set(d->ddb, key, "%u", (unsigned)v);
         return nullptr;
      }
   }
   if (StartsWith(line, "DRIVETYPE ")) {
      p = line + 10;
      std::string type;
      if (!ReadWord(&p, &type) || type.size() > 16) {
         return "Wrong format in descriptor line.";
      }
      // "scsi" in any case gives buslogic; any other word gives ide. The flag matters as much as
      // the key: OpenLegacy refuses a plain text that had no DRIVETYPE line.
      DDB_Set(d->ddb, "adapterType", "%s", strcasecmp(type.c_str(), "scsi") == 0 ? "buslogic"
                                                                                 : "ide");
      st->driveType = true;
      return nullptr;
   }
   /* An extent: perm word, file name, start, length. */
   std::string perm;
   std::string name;
   uint64_t start = 0;
   uint64_t length = 0;
   // What is left must be an extent such as 'ACCESS "disk.dat" 0 4096'. This form knows RDONLY and
   // ACCESS only; there is no word for an inaccessible range.
   p = line;
   if (!ReadWord(&p, &perm)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to parse descriptor line '%s': %s",
                        "DescriptorParseLineLegacy", line, "Perm Line Error");
      return "Wrong format in descriptor line.";
   }
   uint32_t access;
   if (perm == "RDONLY") {
      access = DESC_ACCESS_RDONLY;
   } else if (perm == "ACCESS") {
      access = DESC_ACCESS_RW;
   } else {
      return "Unknown permStr.";
   }
   if (!ReadWord(&p, &name)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to parse descriptor line '%s': %s",
                        "DescriptorParseLineLegacy", line, "FileName error");
      return "Wrong format in descriptor line.";
   }
   if (!ReadU64(&p, &start) || !ReadU64(&p, &length)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to parse descriptor line '%s': %s",
                        "DescriptorParseLineLegacy", line, "FirstSecond error");
      return "Wrong format in descriptor line.";
   }
   // The plain form allows no gaps: after an extent of 4,096 sectors the next line must start at
   // 4096. An empty extent is refused, and the last test keeps running + length from wrapping.
   if (start != st->running || length == 0 || length > UINT64_MAX - st->running) {
      return "Bad format in descriptor line.";
   }
   if ((uint32_t)d->numExtents >= kLegacyMaxExtents) {
      return "Too many extents.";
   }
   st->running += length;
   // The 0 is the offset in the extent's own file, which is read from its beginning wherever the
   // extent sits on the disk.
   AddExtent(d, DESC_EXTENT_FLAT, access, length, Quoted(name.c_str()) + " 0 ");
   return nullptr;
}

// Declared ahead because OpenLegacy needs it. The default for plain stands here and may not be
// repeated at the definition.
void PeekText(Descriptor *d, bool *normal, bool *legacy, bool *plain = nullptr);

// Reads the text twice: PeekText looks at the first lines through a reader of its own to tell the
// plain form from the device form, then the whole text is parsed line by line. A failure leaves
// the extents added so far in the record, to be freed with it.
DiskLibError OpenLegacy(Descriptor *d)
{
   static const char fn[] = "DescriptorOpenLegacy";
   DescriptorLineReader *r = DescriptorAllocGetLine(d, 0, 0);
   LegacyState st;
   bool normal = false;
   bool legacy = false;
   PeekText(d, &normal, &legacy, &st.plain);
   const char *why = nullptr;
   char *line = nullptr;
   int state;
   uint64_t bytes = 0;
   // The reason is tested before the next read. In the other order a line would be fetched after a
   // failure and not freed.
   while (why == nullptr && (state = DescriptorGetLine(r, &line)) == DESC_LINE_MORE) {
      // The size is counted while reading, one byte added per line for its ending, because
      // RecogniseContent applies the bound to a normal descriptor only.
      bytes += strlen(line) + 1;
      if (bytes > kMaxText) {
         why = "Descriptor file too large.";
      } else if (st.plain || line[0] == '#') {
         why = LegacyLine(d, &st, line);  /* also the "#vm|" lines of both forms */
      } else if (line[strspn(line, " \t")] != '\0') {
         why = DeviceLine(d, &st, line);
      }
      free(line);
   }
   DescriptorFreeGetLine(r);
   if (why == nullptr && st.plain && !st.driveType) {
      why = "No driveType.";
   }
   if (why == nullptr && st.plain && d->numExtents == 0) {
      why = "No extent.";
   }
   if (why == nullptr && !st.plain) {
      if (st.device.empty()) {
         // Covers the rest of the device after the last extent line. With a capacity of 8,192 and
         // running at 4096, a NOACCESS extent of 4,096 sectors at device sector 4096 is added, so
         // the disk is as large as the device.
         why = "Device not found.";
      } else if (st.capacity > st.running) {
         AddExtent(d, DESC_EXTENT_FLAT, DESC_ACCESS_NOACCESS, st.capacity - st.running,
                   Quoted(st.device.c_str()) + " " + std::to_string(st.running) + " ");
      }
   }
   if (why != nullptr) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to parse in legacy mode: %s\n", fn, why);
      return DISKLIBERR_INVALIDDISK;
   }
   // The create type must be set before the extents open, because OpenLines asks it whether an
   // extent may name something other than a regular file.
   d->createType = st.plain ? DISKLIB_CREATETYPE_LEGACY_PLAIN : DISKLIB_CREATETYPE_LEGACY_SAFERAW;
   d->cid = 0;
   d->parentCid = 0xffffffffu;
   d->encoding = STRING_ENCODING_UTF8;
   DISKLIB_DSCPTRLOG(DISKLIB_LOG_VERBOSE, "%s: Parsed successfully in legacy mode.\n", fn);
   return DISKLIBERR_SUCCESS;
}

/* ---- recognition ---- */

/* The first line that is not a comment or blank, and whether exactly one of
 * the first 22 starts with DEVICE or DRIVETYPE. */
void PeekText(Descriptor *d, bool *normal, bool *legacy, bool *plain)
{
   *normal = false;
   *legacy = false;
   // Counted apart from legacyLines to tell the two legacy forms from each other: a text whose one
   // keyword line is DRIVETYPE is plain, one with DEVICE is not. A text holding both among the
   // lines looked at counts two and is not legacy at all.
   int deviceLines = 0;
   DescriptorLineReader *r = DescriptorAllocPeekLine(d);
   char *line = nullptr;
   bool first = true;
   int legacyLines = 0;
   for (int i = 0; i < 22 && DescriptorGetLine(r, &line) == DESC_LINE_MORE; i++) {
      const char *p = line;
      while (*p == ' ' || *p == '\t') {
         p++;
      }
      if (line[0] != '#' && *p != '\0' && first) {
         first = false;
         // Only the first line with content can make the text normal. One converted number is
         // enough, with or without something after it: "version=1" gives 1 and "version=1x" gives
         // 2, while "version = 1" gives 0, because the blank does not match the "=".
         int v = 0;
         char tail = 0;
         *normal = sscanf(p, "version=%d%c", &v, &tail) >= 1;
      }
      legacyLines += StartsWith(line, "DEVICE") + StartsWith(line, "DRIVETYPE");
      deviceLines += StartsWith(line, "DEVICE");
      free(line);
      // A normal text needs no further look, and stopping here keeps the count of legacy lines
      // from mattering.
      if (*normal) {
         break;
      }
   }
   DescriptorFreeGetLine(r);
   *legacy = !*normal && legacyLines == 1;
   if (plain != nullptr) {
      *plain = deviceLines == 0;
   }
}

// Whether the range holds an encrypted package. The short test of the first bytes spares the full
// read for ranges that cannot be one; the range must then also parse as a package. No key is
// needed, since the safe stays locked and the sealed text is not asked for.
bool IsPackage(ObjLibHandle h, uint64_t offset, uint64_t size)
{
   // 28 bytes are the smallest start worth reading: a four-byte length and the 24-byte first item
   // it announces.
   if (size > kMaxText || size < 28) {
      return false;
   }
   std::vector<uint8_t> head(28);
   if (ObjLib_ReadSync(h, head.data(), head.size(), offset) != OBJLIB_SUCCESS) {
      return false;
   }
   // The length is put together from bytes, low byte first, so the result does not depend on the
   // host's byte order: 18 00 00 00 reads as 24.
   uint32_t n = (uint32_t)head[0] | (uint32_t)head[1] << 8 | (uint32_t)head[2] << 16 |
                (uint32_t)head[3] << 24;
   if (n != DESC_PACKAGE_HEADER_SIZE) {
      return false;
   }
   KeySafe *safe = nullptr;
   DiskLibError err = DescriptorReadEncDescFromObj(h, offset, size, &safe, nullptr, nullptr);
   KeySafe_Destroy(safe);
   return DISKLIB_SUCCEEDED(err);
}

/*
 * A file that carries the header of a kind this library knows but that
 * kind's probe turned down: it must not fall through to a kind read as raw
 * data by its name, where a guest would boot its tables and the first write
 * overwrite them.  Answers the cause line, or "" for a file with no such
 * header.
 */
std::string ForeignHeader(ObjLibHandle h)
{
   // Must run after the kinds' own probes have said no; otherwise an image that could be opened
   // would be reported as refused. The Parallels and VHD modules name their own reason, with null
   // meaning no such header; the remaining formats are told by their leading bytes.
   const char *why = ParallelsSparse_HeaderRefusal(h);
   if (why != nullptr) {
      return std::string("Parallels header, ") + why;
   }
   if ((why = VpcExtent_HeaderRefusal(h)) != nullptr) {
      return std::string("VHD footer, ") + why;
   }
   uint8_t head[8] = {};
   uint64_t size = 0;
   // A file shorter than eight bytes, or one that cannot be read, answers "" like a file without a
   // known header, and the caller goes on to its remaining tests.
   if (ObjLib_GetSize(h, &size) != OBJLIB_SUCCESS || size < sizeof head ||
       ObjLib_ReadSync(h, head, sizeof head, 0) != OBJLIB_SUCCESS) {
      return std::string();
   }
   if (memcmp(head, "vhdxfile", 8) == 0) {
      return "VHDX header, file identifier not readable";
   }
   uint32_t magic = (uint32_t)head[0] | (uint32_t)head[1] << 8 | (uint32_t)head[2] << 16 |
                    (uint32_t)head[3] << 24;
   if (magic == SPARSE_MAGICNUMBER) {
      return "sparse header, descriptor area out of range";
   }
   if (magic == COWDISK_MAGIC) {
      return "legacy sparse header, header not readable";
   }
   return std::string();
}

// Follows links and accepts whatever kind of object stands at the path. A stat that fails for any
// reason counts as no local file.
bool IsLocalFile(const char *path)
{
   struct stat st;
   return stat(path, &st) == 0;
}

DiskLibError OpenEncrypted(Descriptor *d, KeySafeUserRing *userRing, uint32_t flags,
                           DiskLibKeyRing *dataKeys)
{
   static const char fn[] = "DescriptorOpenEncrypted";
   // Without a ring nothing could unlock the safe, so the answer is NEEDKEY before the package is
   // read.
   if (userRing == nullptr) {
      DISKLIB_DSCPTRLOG_TIGHT(DISKLIB_LOG_ERROR, "%s: Failed to unlock key safe.\n", fn);
      return DISKLIBERR_NEEDKEY;
   }
   KeySafe *safe = nullptr;
   uint8_t *sealed = nullptr;
   size_t sealedLen = 0;
   DiskLibError err = DescriptorReadEncDescFromObj(d->objHandle, d->embeddedOffset,
                                                   d->embeddedSize, &safe, &sealed, &sealedLen);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG_TIGHT(DISKLIB_LOG_ERROR, "%s: DescriptorReadEncDescFromFile failed.\n",
                              fn);
      return err;
   }
   if (KeySafe_Unlock(nullptr, safe, userRing) != 0) {
      DISKLIB_DSCPTRLOG_TIGHT(DISKLIB_LOG_ERROR, "%s: Failed to unlock key safe.\n", fn);
      KeySafe_Destroy(safe);
      free(sealed);
      return DISKLIBERR_NEEDKEY;
   }
   // The unlocked safe yields the key that seals the text. From here on key, sealed text and safe
   // are released on the failure path too, each in one place, which is why the steps test err
   // instead of returning at once.
   CryptoKey *key = nullptr;
   err = DescriptorGetKeyFromKeySafe(safe, &key);
   uint8_t *plain = nullptr;
   size_t plainLen = 0;
   // Decryption is tried only if the key was found. A text whose MAC does not match comes back as
   // NEEDSREPAIR, distinct from the NEEDKEY of a safe that did not open.
   if (DISKLIB_SUCCEEDED(err) &&
       CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMACSHA1(), sealed, sealedLen, &plain,
                                &plainLen) != CRYPTO_ERROR_SUCCESS) {
      DISKLIB_DSCPTRLOG_TIGHT(DISKLIB_LOG_ERROR, "%s: Failed to decrypt crypto key with MAC.\n",
                              fn);
      err = DISKLIBERR_NEEDSREPAIR;
   }
   CryptoKey_Free(key);
   free(sealed);
   if (DISKLIB_FAILED(err)) {
      KeySafe_Destroy(safe);
      return err;
   }
   // The text ends at the first NUL or at the end of the decrypted bytes, whichever comes first,
   // so the read stays inside the buffer even when no NUL is there.
   std::string text(reinterpret_cast<const char *>(plain), strnlen((const char *)plain, plainLen));
   Crypto_FreeSecret(plain, plainLen);
   // The cursor points into text, so text must stay alive and unchanged until the parser returns;
   // it is wiped only after that.
   const char *cursor = text.c_str();
   err = DescriptorOpenGetLine(DescriptorBufferGetLineFunc, &cursor, d, flags, userRing,
                               dataKeys);
   Wipe(text);
   // The record takes the safe whether or not the text parsed. From this line DescriptorFree
   // releases it, so the caller must not.
   d->descKeySafe = safe;
   return err;
}

/* Where extent names resolve: the descriptor's directory. */
std::string BaseDir(const char *path)
{
   // File_DirectoryOf returns a heap string that is freed here. When it gives nothing or an empty
   // string, "." makes names resolve against the current directory.
   char *dir = File_DirectoryOf(path);
   std::string out = dir != nullptr && *dir != '\0' ? dir : ".";
   free(dir);
   return out;
}

// Closes the extents from first on and keeps going after a failure, so one bad close does not
// leave the others open; the last failure is returned. A null list is a success.
DiskLibError CloseExtentList(DiskExtent *first)
{
   DiskLibError last = DISKLIBERR_SUCCESS;
   for (DiskExtent *e = first; e != nullptr;) {
      // The successor is fetched before Close, because e and its node may not be touched
      // afterwards.
      DiskExtent *next = e->node != nullptr && e->node->next != nullptr ? e->node->next->extent
                                                                          : nullptr;
      if (e->iface->Close != nullptr) {
         DiskLibError err = e->iface->Close(e);
         if (DISKLIB_FAILED(err)) {
            last = err;
         }
      }
      e = next;
   }
   return last;
}

}  // namespace

extern "C" {

char *DiskLibLogSafePath(const char *path)
{
   static const char *const schemes[] = {"authd://", "keelagent-nfc://", "keelagent-nfcssl://",
                                         "ha-nfc://", "ha-nfcssl://"};
   if (path == nullptr) {
      return Util_SafeStrdup("");
   }
   /* A plug-in names its own disks for messages. */
   char *shown = DiskLibPluginDisplayPath(path);
   if (shown != nullptr) {
      return shown;
   }
   const char *at = strchr(path, '@');
   // The colon is searched from the "@" on, so the one in "://" does not count, and the "!" must
   // follow that colon.
   const char *colon = at != nullptr ? strchr(at, ':') : nullptr;
   if (colon != nullptr) {
      for (const char *scheme : schemes) {
         if (strncasecmp(path, scheme, strlen(scheme)) == 0) {
            const char *bang = strchr(colon, '!');
            if (bang != nullptr) {
               return Util_SafeStrndup(path, (size_t)(bang - path));
            }
            // A listed scheme without a "!" has nothing to cut and is shown whole.
            break;
         }
      }
   }
   return Util_SafeStrdup(path);
}

const ExtentInterface *DescriptorExtentTable(uint32_t kind)
{
   switch (kind) {
   case DESC_EXTENT_SPARSE:
      return &SparseExtentInterface;
   case DESC_EXTENT_FLAT:
      return &FlatExtentInterface;
   case DESC_EXTENT_ZERO:
      return &ZeroExtentInterface;
   case DESC_EXTENT_DUNFS:
      return &DunfsExtentInterface;
   case DESC_EXTENT_LEGACYDUNFS:
      return &DunfsLegacyExtentInterface;
   case DESC_EXTENT_DUNFSSPARSE:
      return &DunfsSparseExtentInterface;
   case DESC_EXTENT_DUNFSRDM:
      return &DunfsRDMExtentInterface;
   case DESC_EXTENT_DUNFSRAW:
      return &DunfsRawExtentInterface;
   case DESC_EXTENT_LEGACYDUNFSSPARSE:
      return &DunfsLegacySparseExtentInterface;
   case DESC_EXTENT_LEGACYDUNFSRDM:
      return &DunfsLegacyRDMExtentInterface;
   case DESC_EXTENT_THIRDPARTY:
      return &ThirdPartyExtentInterface;
   case DESC_EXTENT_SESPARSE:
      return &SeSparseExtentInterface;
   case DESC_EXTENT_KOVASSPARSE:
      return &KovasSparseExtentInterface;
   case DESC_EXTENT_NBD:
      return &NbdExtentInterface;
   case DESC_EXTENT_PLUGIN:
      return &PluginExtentInterface;
   case DESC_EXTENT_VHDX:
      return &VhdxExtentInterface;
   case DESC_EXTENT_VPCSPARSE:
      return &VpcSparseExtentInterface;
   case DESC_EXTENT_VPCFLAT:
      return &VpcFlatExtentInterface;
   case DESC_EXTENT_PARALLELSSPARSE:
      return &ParallelsSparseExtentInterface;
   // An unlisted kind is answered with null, not logged; OpenLines tests for a null table before
   // using it.
   default:
      return nullptr;
   }
}

DiskLibError DescriptorLock(Descriptor *d, uint32_t flags)
{
   static const char fn[] = "DescriptorLock";
   // Makes repeated calls harmless: a record without a file name, or with the file already open,
   // is left as it is.
   if (d->fileName == nullptr || FileIO_IsValid(&d->lockFile)) {
      return DISKLIBERR_SUCCESS;
   }
   uint32_t access = FILEIO_ACCESS_READ;
   if (!(flags & DISKLIB_OPEN_RDONLY)) {
      access |= FILEIO_ACCESS_WRITE;
   }
   DiskLibOptions *opts = DiskLib_GetOptions();
   // A lock needs both the caller's flag and the library's diskLocking option; when there are no
   // options the flag alone decides. The file is opened either way, so lockFile can be valid
   // without a lock being held.
   if ((flags & DISKLIB_OPEN_LOCK) && (opts == nullptr || opts->diskLocking)) {
      access |= FILEIO_ACCESS_LOCK;
   }
   if (flags & DISKLIB_OPEN_OWN_NAME) {
      access |= FILEIO_ACCESS_OWN_NAME;
   }
   FileIOResult r = FileIO_Open(&d->lockFile, d->fileName, access, FILEIO_ACTION_OPEN_EXISTING);
   if (r != FILEIO_SUCCESS) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to lock descriptor file %s: %s\n", fn,
                        d->printableName != nullptr ? d->printableName : "",
                        FileIO_MsgError(r));
      // The handle is marked invalid again, since the test at the top of this function would take
      // anything else for an open file.
      FileIO_Invalidate(&d->lockFile);
      return DiskLib_MakeErrorFromFileIO((uint32_t)r);
   }
   return DISKLIBERR_SUCCESS;
}

namespace {

/*
 * Opens the extent lines from line `from` on, the first of them at disk
 * sector start, into a list of their own (*firstOut); on failure what was
 * opened here is closed again and nothing is returned.  checked names a
 * file this same open has just judged openable as a descriptor (the
 * stricter judgement: no device passes it); an extent of that very name,
 * the descriptor embedded in its own extent, is not judged again.
 */
DiskLibError OpenLines(Descriptor *d, uint32_t flags, int32_t from, uint64_t start,
                       DiskExtent **firstOut, const char *checked = nullptr)
{
   static const char fn[] = "DescriptorOpenExtents";
   *firstOut = nullptr;
   std::string dir = BaseDir(d->fileName != nullptr ? d->fileName : "");
   DiskExtent *first = nullptr;
   ExtentListNode *tail = nullptr;
   DiskLibError err = DISKLIBERR_SUCCESS;
   // start and the list grow together with i. Within the loop a failure sets err and breaks, so
   // the cleanup below the loop is the single way out for errors.
   for (int32_t i = from; i < d->numExtents && DISKLIB_SUCCEEDED(err); i++) {
      DescriptorExtent &x = d->extents[i];
      uint32_t kind = x.kind;
      std::string text = x.text != nullptr ? x.text : "";
      // Such a line is opened as a flat extent from sector 0 of its file, which is why " 0" is
      // added to the text. Only the local copies change; the record's line keeps its kind and
      // text. The create type, however, is corrected in the record for three sparse types and
      // marked changed.
      if (kind == DESC_EXTENT_DUNFS) {
         kind = DESC_EXTENT_FLAT;
         text += " 0";
         if (d->createType == DISKLIB_CREATETYPE_2GB_SPARSE ||
             d->createType == DISKLIB_CREATETYPE_DUNFS_SPARSE ||
             d->createType == DISKLIB_CREATETYPE_SESPARSE) {
            d->createType = DISKLIB_CREATETYPE_DUNFS;
            d->changed = true;
         }
      }
      if (x.text == nullptr && kind != DESC_EXTENT_ZERO) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                           "%s: Cannot open type %u disk without an extent line.\n", fn, kind);
         err = DISKLIBERR_INVAL;
         break;
      }
      // The file an extent names is judged before its format's Open touches it: first what kind of
      // object it is, then where it lies. A ZERO extent has no file to judge.
      if (kind != DESC_EXTENT_ZERO && d->fileName != nullptr) {
         char *name = nullptr;
         if (DISKLIB_SUCCEEDED(DescriptorExtractExtentName(text.c_str(), &name)) &&
             name != nullptr) {
            char *full = File_ResolveIn(dir.c_str(), name);
            // Both names are compared after resolving, so the spelling in the line does not
            // matter. A match skips the first check alone; the place check below still runs.
            if (checked == nullptr || full == nullptr || strcmp(full, checked) != 0) {
               err = DescriptorCheckOpenable(full, DiskLib_CreateTypeIsRawDevice(d->createType),
                                             "extent");
            }
            if (DISKLIB_SUCCEEDED(err)) {
               err = DescriptorCheckExtentPlace(d->fileName, full);
            }
            free(full);
         }
         free(name);
         if (DISKLIB_FAILED(err)) {
            break;
         }
      }
      if (kind == DESC_EXTENT_FLAT && !DiskLib_CreateTypeIsRawDevice(d->createType)) {
         /* Only a raw-device disk may name something that is not a file. */
         char *name = nullptr;
         if (DISKLIB_SUCCEEDED(DescriptorExtractExtentName(text.c_str(), &name))) {
            char *full = File_ResolveIn(dir.c_str(), name);
            struct stat st;
            DISKLIB_DSCPTRLOG(DISKLIB_LOG_VERBOSE, "%s: Extent [%d] is '%s'.\n", fn, i, full);
            // stat follows links, so a link to a device is caught as well. A file that does not
            // exist passes here and fails in the open below, with that open's own error.
            if (full != nullptr && stat(full, &st) == 0 && !S_ISREG(st.st_mode)) {
               DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                                 "%s: Extent [%d] '%s' is not a regular file.\n", fn, i, full);
               err = DISKLIBERR_INVALIDDISK;
            }
            free(full);
         }
         free(name);
         if (DISKLIB_FAILED(err)) {
            break;
         }
      }
      ExtentOpenParams p = {};
      p.openFlags = flags & ~0x8u;
      p.access = x.access;
      p.startSector = start;
      p.sectors = x.size;
      p.extentType = kind;
      const ExtentInterface *table =
         Extent_TableForName(DescriptorExtentTable(kind), kind, text.c_str());
      DiskExtent *e = nullptr;
      if (table == nullptr || table->Open == nullptr) {
         err = DISKLIBERR_NOTSUPPORTED;
      } else {
         err = table->Open(&p, text.c_str(), dir.c_str(), sizeof(ExtentListNode),
                           static_cast<CryptoSector *>(d->dataKey), &e);
      }
      // With flag 0x400 an extent that cannot be opened is replaced by a ZERO extent with the same
      // start and size, so the extents behind it keep their places on the disk. If the filler
      // fails too, its error stands.
      if (DISKLIB_FAILED(err) && (flags & 0x400u)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO,
                           "%s: Failed to open the extent. Creating a filler extent.\n", fn);
         p.extentType = DESC_EXTENT_ZERO;
         err = ZeroExtentInterface.Open(&p, "", dir.c_str(), sizeof(ExtentListNode), nullptr,
                                        &e);
      }
      if (DISKLIB_FAILED(err)) {
         char *name = nullptr;
         if (DISKLIB_SUCCEEDED(DescriptorExtractExtentName(text.c_str(), &name)) &&
             name != nullptr) {
            char *full = File_ResolveIn(dir.c_str(), name);
            DiskLibNoteMissingFile(full);
            free(full);
         }
         free(name);
         break;
      }
      // The extent is linked before its size is checked, so a refusal further down closes it
      // together with the others.
      e->node->extent = e;
      e->node->next = nullptr;
      if (tail == nullptr) {
         first = e;
      } else {
         tail->next = e->node;
      }
      tail = e->node;
      // GetInfo's sector count is preferred; without that method, or when it fails, the size in
      // the extent's parameters is used.
      uint64_t got = e->params.sectors;
      ExtentInfo *info = nullptr;
      if (e->iface->GetInfo != nullptr && DISKLIB_SUCCEEDED(e->iface->GetInfo(e, &info))) {
         got = info->sectors;
      }
      Extent_FreeInfo(info);
      // A size that differs from the line is tolerated for the last extent only, because nothing
      // is placed behind it. Take two lines of 4,096 sectors: if the second reports 8,192, the
      // disk is simply larger and the record is marked changed; if the first reports 4,100, the
      // second would move by 4 sectors, so the disk is refused.
      if (got != x.size) {
         if (i + 1 == d->numExtents) {
            /* The last extent may have grown past its line: the disk is
             * as large as the close will write it, from this open on. */
            d->changed = true;
            e->params.sectors = got;
         } else {
            DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                              "%s: Capacity of [%d]: %s changed from %lu to %lu. Disk "
                              "corrupted.\n",
                              fn, i, x.text != nullptr ? x.text : "", (unsigned long)x.size,
                              (unsigned long)got);
            err = DISKLIBERR_INVALIDDISK;
            break;
         }
      }
      x.size = got;
      // An access of 0 means the extent left it unset; the line's access then stays.
      x.access = e->params.access != 0 ? e->params.access : x.access;
      start += got;
      if (!(flags & DISKLIB_OPEN_NOIO)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_VERBOSE, "%s: Opened [%d]: %s (%#x)\n", fn, i,
                           x.text != nullptr ? x.text : "", flags);
      }
   }
   if (DISKLIB_FAILED(err)) {
      // Closes what this call opened and nothing else, which is what lets
      // DescriptorOpenAddedExtents leave its caller's list alone.
      CloseExtentList(first);
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                        "%s: Failed to open extents for %sdescriptor file in normal mode\n", fn,
                        d->embeddedSize != 0 ? "embedded " : "");
      return err;
   }
   *firstOut = first;
   return DISKLIBERR_SUCCESS;
}

DiskLibError OpenExtents(Descriptor *d, uint32_t flags, DiskExtent **firstOut,
                         const char *checked)
{
   static const char fn[] = "DescriptorOpenExtents";
   *firstOut = nullptr;
   // Fillers are accepted only for an open that does no I/O, since a ZERO extent standing in for
   // real data would read as zeros.
   if ((flags & 0x400u) && !(flags & DISKLIB_OPEN_NOIO)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Invalid disk open flags (0x%x)\n", fn, flags);
      return DISKLIBERR_INVAL;
   }
   /* The descriptor's lock stands for its extents: they open without one. */
   DiskLibError lockErr = DescriptorLock(d, flags);
   if (DISKLIB_FAILED(lockErr)) {
      return lockErr;
   }
   return OpenLines(d, flags, 0, 0, firstOut, checked);
}

}  // namespace

DiskLibError DescriptorOpenExtents(Descriptor *d, uint32_t flags, DiskExtent **firstOut)
{
   return OpenExtents(d, flags, firstOut, nullptr);
}

DiskLibError DescriptorOpenAddedExtents(Descriptor *d, uint32_t flags, int32_t from,
                                        DiskExtent *first)
{
   // At least one extent must already be open to link behind, so from cannot be 0. A value equal
   // to numExtents is allowed and means there is nothing to add.
   if (first == nullptr || from <= 0 || from > d->numExtents) {
      return DISKLIBERR_INVAL;
   }
   DiskExtent *last = first;
   uint64_t start = 0;
   int32_t open = 1;
   // Walks to the last open extent, adding up the sizes of those before it; the last one's size
   // follows after the loop. With three open extents of 100, 200 and 300 sectors, open ends at 3
   // and start at 600, and from must be 3.
   for (; last->node != nullptr && last->node->next != nullptr; open++) {
      start += last->params.sectors;
      last = last->node->next->extent;
   }
   start += last->params.sectors;
   // If the list is longer or shorter than the lines before from, list and lines are out of step
   // and the start sector would be wrong.
   if (open != from) {
      return DISKLIBERR_INVAL;
   }
   DiskExtent *added = nullptr;
   DiskLibError err = OpenLines(d, flags, from, start, &added);
   // Linked only once the whole group is open, so a failure leaves the caller's list as it was.
   // With no lines to add, added is null and the result is success.
   if (DISKLIB_SUCCEEDED(err) && added != nullptr) {
      last->node->next = added->node;
   }
   return err;
}

DiskLibError DescriptorCloseExtents(DiskExtent *first)
{
   return CloseExtentList(first);
}

namespace {

/* One open's state, handed from step to step. */
struct Opening {
   // Keeps pointers into params and does not copy them, so params must outlive the open.
   Opening(const DiskLibOpenParams *p, DiskLibKeyRing *keys, DiskExtent **first)
      : params(p), path(p->path), flags(p->openFlags), dataKeys(keys), firstExtent(first)
   {
   }
   const DiskLibOpenParams *params;
   const char *path;
   uint32_t flags;
   DiskLibKeyRing *dataKeys;
   DiskExtent **firstExtent;
   char *safeName = nullptr;   // the descriptor's printable name, freed with it
   // A heap string, set by SetEarlierCauseAside and freed by KeepEarlierCause, which both Accept
   // and Refuse call.
   char *earlierCause = nullptr;
   std::string earlierFile;
   Descriptor *d = nullptr;
   // Set when the name alone told the kind; the steps that check, open and probe a file are then
   // skipped.
   bool recognised = false;
   // Tells ReadByKind to clear embeddedSize after parsing, because ProbeKind describes such a
   // package as an area at offset 0.
   bool wholeFilePackage = false;
   // Set as soon as the path is known to be a file, just before CheckOpenable runs. If that check
   // fails the open ends, so a later reader of the flag can rely on it.
   bool descriptorChecked = false;
};

/* A failed open's cause stays for its caller to report while the caller
 * opens other files (a rollback, the next disk); an open that succeeds on
 * the file it names retires it. */
void SetEarlierCauseAside(Opening *o)
{
   // Saves the cause and the file it names, then clears it. Whatever cause is found when this open
   // fails therefore came from this open.
   o->earlierCause = DiskLib_GetLastFailedCause();
   o->earlierFile = DiskLibLastFailedCauseFile() != nullptr ? DiskLibLastFailedCauseFile() : "";
   DiskLibSetLastFailedCause(nullptr);
}

void KeepEarlierCause(Opening *o, bool opened)
{
   // The earlier cause comes back only if this open succeeded and the cause names another file.
   // After a failure on a.vmdk, opening b.vmdk restores a's cause, while opening a.vmdk itself
   // drops it. When this open failed, its own cause stays in place.
   if (opened && o->earlierCause != nullptr && !o->earlierFile.empty() &&
       o->earlierFile != o->path) {
      DiskLibSetLastFailedCauseFor(o->earlierFile.c_str(), o->earlierCause);
   }
   free(o->earlierCause);
   o->earlierCause = nullptr;
}

void NewDescriptor(Opening *o)
{
   Descriptor *d = static_cast<Descriptor *>(Util_SafeCalloc(1, sizeof(Descriptor)));
   // DescriptorLock decides by FileIO_IsValid whether the file is already open, so the handle is
   // marked invalid explicitly, not left at the zero bytes of the allocation.
   FileIO_Invalidate(&d->lockFile);
   d->fileName = Util_SafeStrdup(o->path);
   d->ownName = (o->flags & DISKLIB_OPEN_OWN_NAME) != 0;
   // The record now owns the string, and o->safeName is just another pointer to it. It must not be
   // used once Refuse has freed the record.
   d->printableName = o->safeName;
   d->encoding = STRING_ENCODING_UNKNOWN;
   // Made up front because the legacy, VHD and Parallels readers write their keys straight into
   // it.
   d->ddb = DDB_Create();
   o->d = d;
}

/* A network disk or a plug-in's scheme, known by the name alone. */
DiskLibError RecogniseByName(Opening *o)
{
   static const char fn[] = "DescriptorOpen";
   Descriptor *d = o->d;
   const char *path = o->path;
   const char *at = strchr(path, '@');
   // A network name needs an "@" with a ":" somewhere after it: "a@b:1" qualifies, "a:1@b" does
   // not. The file test comes last, so an existing local file with such a name is opened as a
   // file.
   if (at != nullptr && strchr(at, ':') != nullptr && !IsLocalFile(path)) {
      d->kind = DESC_KIND_NBD;
      o->recognised = true;
   } else if ((d->pluginMatch = DiskLibPluginFindTransport(path)) != nullptr) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Found matching Disklib Plugin '%s'.\n", fn,
                        o->safeName);
      d->kind = DESC_KIND_PLUGIN;
      o->recognised = true;
   } else if (strstr(path, "://") != nullptr) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Attempt to open non-existent plugin '%s'.\n", fn,
                        o->safeName);
      return DISKLIBERR_FILENOTFOUND;
   }
   o->descriptorChecked = !o->recognised;
   return DISKLIBERR_SUCCESS;
}

DiskLibError CheckOpenable(Opening *o)
{
   // Refuses an object that is not fit to be a descriptor before the open that follows; a device
   // is not allowed here, unlike for an extent of a raw disk. The path and cause are recorded on
   // the spot, because a failure at this stage goes through Refuse, which records neither.
   DiskLibError err = DescriptorCheckOpenable(o->path, false, "disk descriptor");
   if (DISKLIB_FAILED(err)) {
      DiskLibSetLastFailedPath(o->path);
      char *cause = DiskLib_GetLastFailedCause();
      if (cause != nullptr && DiskLibLastFailedCauseFile() == nullptr) {
         DiskLibSetLastFailedCauseFor(o->path, cause);
      }
      free(cause);
   }
   return err;
}

DiskLibError OpenFile(Opening *o)
{
   static const char fn[] = "DescriptorOpen";
   Descriptor *d = o->d;
   ObjLibObjParams op = {};
   op.path = o->path;
   op.openFlags =
      FILEIO_ACCESS_READ | ((o->flags & DISKLIB_OPEN_OWN_NAME) != 0 ? OBJ_OPEN_OWN_NAME : 0u);
   op.openAction = FILEIO_ACTION_OPEN_EXISTING;
   DiskLibOptions *opts = DiskLib_GetOptions();
   // The number of retries is 0 for a probe (flag 0x1000000), for flag 0x4000 and when there are
   // no options; otherwise the openRetries option sets it.
   op.lockRetries =
      (o->flags & (0x1000000u | 0x4000u)) || opts == nullptr ? 0 : opts->openRetries;
   ObjLibError oerr = ObjLib_Open(&op, &d->objHandle);
   if (oerr != OBJLIB_SUCCESS) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: failed to open '%s' with flags %#x: %s\n", fn,
                        o->safeName, op.openFlags, ObjLib_Err2String(oerr));
      DiskLibNoteMissingFile(o->path);
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   // CloseFile goes by this flag, so it is set only after the open has succeeded.
   d->handleOpen = true;
   return DISKLIBERR_SUCCESS;
}

/* The kind the file's content says, first match wins. */
DiskLibError ProbeKind(Opening *o, uint64_t size)
{
   static const char fn[] = "DescriptorOpen";
   Descriptor *d = o->d;
   const char *safeName = o->safeName;
   bool normal = false;
   bool legacy = false;
   uint64_t areaOffset = 0;
   uint64_t areaSize = 0;
   uint64_t capacity = 0;
   uint32_t diskNum = 0;
   uint32_t numDisks = 0;
   std::string cause;
   // The text test comes first; the binary headers are looked at only when the first lines show
   // neither a normal nor a legacy text.
   PeekText(d, &normal, &legacy);
   if (normal) {
      d->kind = DESC_KIND_NORMAL;
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_VERBOSE, "%s: '%s' is normal descriptor\n", fn, safeName);
   } else if (legacy) {
      d->kind = DESC_KIND_LEGACY;
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_VERBOSE, "%s: '%s' is legacy descriptor\n", fn, safeName);
   } else if (SparseExtent_PeekLegacyHeader(d->objHandle, &diskNum, &numDisks)) {
      d->kind = DESC_KIND_LEGACY_COW;
   } else if (SparseExtent_PeekHeader(d->objHandle, 0, nullptr, &areaOffset, &areaSize,
                                      &capacity)) {
      if (areaSize == 0) {
         d->kind = DESC_KIND_SPARSE_NO_AREA;
      } else {
         // The area's place is stored before the kind, because ReadByKind hands both to the
         // reader. An area that is no package is taken for plain text, and the parser decides
         // whether it holds.
         d->embeddedOffset = areaOffset;
         d->embeddedSize = areaSize;
         d->kind = IsPackage(d->objHandle, areaOffset, areaSize) ? DESC_KIND_ENCRYPTED
                                                                  : DESC_KIND_NORMAL;
      }
   } else if (VhdxExtentIsVhdxExtent(d->objHandle)) {
      d->kind = DESC_KIND_VHDX;
   } else if (VpcSparseExtent_Probe(d->objHandle)) {
      d->kind = DESC_KIND_VPCSPARSE;
   } else if (VpcFlatExtent_Probe(d->objHandle)) {
      d->kind = DESC_KIND_VPCFLAT;
   } else if (ParallelsSparse_Is3xStorage(o->path)) {
      d->kind = DESC_KIND_PARALLELS3X;
   } else if (ParallelsSparse_Is2xSparse(d->objHandle)) {
      d->kind = DESC_KIND_PARALLELS2X_SPARSE;
   } else if (!(cause = ForeignHeader(d->objHandle)).empty()) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: '%s' refused: %s.\n", fn, safeName,
                        cause.c_str());
      DiskLibSetLastFailedCause(cause.c_str());
      return DISKLIBERR_INVALIDDISK;
   } else if (ParallelsSparse_Is2xFlat(o->path)) {
      d->kind = DESC_KIND_PARALLELS2X_FLAT;
   } else if (IsPackage(d->objHandle, 0, size)) {
      // The package fills the file, so it is described as an area from offset 0 over the whole
      // size and OpenEncrypted needs no second form.
      o->wholeFilePackage = true;
      d->kind = DESC_KIND_ENCRYPTED;
      d->embeddedOffset = 0;
      d->embeddedSize = size;
   } else {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Unknown descriptor content.\n", fn);
      return DISKLIBERR_INVALIDDISK;
   }
   return DISKLIBERR_SUCCESS;
}

/* An open file's kind: an empty file or a text file over the bound is no
 * descriptor. */
DiskLibError RecogniseContent(Opening *o)
{
   static const char fn[] = "DescriptorOpen";
   Descriptor *d = o->d;
   uint64_t size = 0;
   ObjLibError oerr = ObjLib_GetSize(d->objHandle, &size);
   if (oerr != OBJLIB_SUCCESS) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to get file size: %s\n", fn,
                        ObjLib_Err2String(oerr));
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   if (size == 0) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                        "%s: Cannot open disk descriptor \"%s\" because it is an empty file. "
                        "If this is in the context of s/daziradu, it is most likely because "
                        "the workflow initially creates empty destination disk descriptor "
                        "files as placeholders.\n",
                        fn, o->safeName);
      return DISKLIBERR_INVALIDDISK;
   }
   DiskLibError err = ProbeKind(o, size);
   // The file size limits a text only when the file is the text. With an embedded area the file
   // also holds disk data and may be far larger, so it is exempt here.
   if (DISKLIB_SUCCEEDED(err) && d->kind == DESC_KIND_NORMAL && d->embeddedSize == 0 &&
       size > kMaxText) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                        "%s: Failed to parse descriptor file in normal mode: %s\n", fn,
                        "Descriptor file too large.");
      err = DISKLIBERR_INVALIDDISK;
   }
   return err;
}

/* The descriptor's text (or a network disk's or plug-in's answer) read by
 * its kind's reader. */
DiskLibError ReadByKind(Opening *o)
{
   Descriptor *d = o->d;
   const DiskLibOpenParams *params = o->params;
   DiskLibError err = DISKLIBERR_SUCCESS;
   switch (d->kind) {
   case DESC_KIND_NORMAL: {
      // A descriptor in a file of its own passes offset 0 and size 0, which reads the whole file;
      // an embedded one is limited to its area.
      DescriptorLineReader *r = DescriptorAllocGetLine(d, d->embeddedOffset, d->embeddedSize);
      err = DescriptorOpenGetLine(DescriptorGetLine, r, d, o->flags, params->keyRing,
                                  o->dataKeys);
      DescriptorFreeGetLine(r);
      break;
   }
   case DESC_KIND_LEGACY:
      err = OpenLegacy(d);
      break;
   case DESC_KIND_ENCRYPTED:
      err = OpenEncrypted(d, params->keyRing, o->flags, o->dataKeys);
      if (o->wholeFilePackage) {
         /* Written back as a file of its own, not into an area. */
         d->embeddedSize = 0;
      }
      break;
   case DESC_KIND_SPARSE_NO_AREA:
      err = DISKLIBERR_INVALIDDISK;
      break;
   case DESC_KIND_NBD:
      err = OpenNbd(d, params, o->flags, o->firstExtent);
      break;
   case DESC_KIND_PLUGIN: {
      uint64_t capacity = 0;
      err = DiskLibPluginOpenDescriptor(static_cast<DiskLibPluginRef *>(d->pluginMatch), d,
                                        o->flags, o->firstExtent, &capacity);
      if (DISKLIB_SUCCEEDED(err)) {
         // The plug-in reports only the capacity, which becomes a single line without text, as for
         // a network disk.
         AddExtent(d, DESC_EXTENT_PLUGIN, DESC_ACCESS_RW, capacity, std::string());
      }
      break;
   }
   // The image kinds have no text to read. Their record is filled while their extents open, in
   // OpenExtentsByKind.
   default:
      break;
   }
   return err;
}

void CloseFile(Opening *o)
{
   // May be called whether or not a file was opened, and more than once.
   if (o->d->handleOpen) {
      ObjLib_Close(&o->d->objHandle);
      o->d->handleOpen = false;
   }
}

/* The extents, by the kind's opener; a network disk's and a plug-in's
 * came with their reading. */
DiskLibError OpenExtentsByKind(Opening *o)
{
   Descriptor *d = o->d;
   uint32_t flags = o->flags;
   DiskExtent **firstExtent = o->firstExtent;
   // The image openers run even when the caller wants no extents, since they learn the disk's
   // facts from the open image; they close it again if firstExtent is null. For the text kinds the
   // record is already complete, so without firstExtent nothing is opened and no lock is taken.
   if (d->kind == DESC_KIND_LEGACY_COW) {
      return DescriptorOpenLegacyCow(d, flags, firstExtent);
   }
   if (d->kind == DESC_KIND_VHDX || d->kind == DESC_KIND_VPCSPARSE ||
       d->kind == DESC_KIND_VPCFLAT) {
      return DescriptorOpenImage(d, flags, firstExtent);
   }
   if (d->kind == DESC_KIND_PARALLELS2X_SPARSE || d->kind == DESC_KIND_PARALLELS2X_FLAT ||
       d->kind == DESC_KIND_PARALLELS3X) {
      return DescriptorOpenParallels(d, flags, firstExtent);
   }
   if (firstExtent != nullptr && d->kind != DESC_KIND_NBD && d->kind != DESC_KIND_PLUGIN) {
      /* The descriptor itself was judged openable above, unless a plug-in
       * or a network disk recognised it. */
      return OpenExtents(d, flags, firstExtent, o->descriptorChecked ? o->path : nullptr);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError Refuse(Opening *o, DiskLibError err)
{
   // Ends a failed open: drops the saved cause, frees the record and passes the error through.
   // Since the printable name goes with the record, log lines must be written before this call.
   KeepEarlierCause(o, false);
   DescriptorFree(o->d);
   o->d = nullptr;
   return err;
}

/* A failure after the file was recognised names the file it is about. */
DiskLibError Fail(Opening *o, DiskLibError err)
{
   static const char fn[] = "DescriptorOpen";
   DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to open: %s\n", fn, DiskLib_Err2String(err));
   char *cause = DiskLib_GetLastFailedCause();
   if (cause != nullptr) {
      /* The cause line names the file it is about: a deeper step's own
       * file, else this one. */
      if (DiskLibLastFailedCauseFile() == nullptr) {
         // Set only when no deeper step has named a file: PlainStorageKind, for one, names the
         // bundle's storage, and that name must survive.
         DiskLibSetLastFailedCauseFor(o->path, cause);
      }
   }
   /* The file this open could not open, for a caller that names it. */
   DiskLibSetLastFailedPath(o->path);
   free(cause);
   return Refuse(o, err);
}

DiskLibError Accept(Opening *o, Descriptor **descOut)
{
   // Ends a successful open. Clearing o->d passes the record to the caller, who frees it with
   // DescriptorFree.
   KeepEarlierCause(o, true);
   *descOut = o->d;
   o->d = nullptr;
   return DISKLIBERR_SUCCESS;
}

}  // namespace

DiskLibError DescriptorOpen(const DiskLibOpenParams *params, Descriptor **descOut,
                            DiskLibKeyRing *dataKeys, DiskExtent **firstExtent)
{
   static const char fn[] = "DescriptorOpen";
   *descOut = nullptr;
   if (firstExtent != nullptr) {
      *firstExtent = nullptr;
   }
   Opening o(params, dataKeys, firstExtent);
   o.safeName = DiskLibLogSafePath(o.path);
   DISKLIB_DSCPTRLOG(DISKLIB_LOG_VERBOSE, "%s Opening '%s': flags \"0x%08x\"\n", fn, o.safeName,
                     o.flags);
   SetEarlierCauseAside(&o);
   NewDescriptor(&o);
   DiskLibError err = RecogniseByName(&o);
   if (DISKLIB_SUCCEEDED(err) && !o.recognised) {
      err = CheckOpenable(&o);
   }
   if (DISKLIB_SUCCEEDED(err) && !o.recognised) {
      err = OpenFile(&o);
   }
   if (DISKLIB_FAILED(err)) {
      // The steps so far report their own failures, so this one takes Refuse directly and skips
      // the naming that Fail does.
      return Refuse(&o, err);
   }
   if (!o.recognised) {
      err = RecogniseContent(&o);
   }
   // Such a record holds the kind and, for an embedded text or a package, its area. No text has
   // been parsed, and the extents and header values are not filled in.
   if (DISKLIB_SUCCEEDED(err) && (o.flags & 0x1000000u)) {
      /* A probe: the kind is all that is asked. */
      CloseFile(&o);
      return Accept(&o, descOut);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = ReadByKind(&o);
   }
   // Runs after success and failure alike. The extents open the files they need through their own
   // Open.
   CloseFile(&o);
   if (DISKLIB_SUCCEEDED(err)) {
      err = OpenExtentsByKind(&o);
   }
   if (DISKLIB_FAILED(err)) {
      return Fail(&o, err);
   }
   DISKLIB_DSCPTRLOG(DISKLIB_LOG_VERBOSE, "%s Opened '%s'.\n", fn, o.safeName);
   return Accept(&o, descOut);
}

/* A VHD or VHDX image: one extent over the whole file, its facts from the
 * image itself. */
DiskLibError DescriptorOpenImage(Descriptor *d, uint32_t flags, DiskExtent **firstOut)
{
   struct Kind {
      uint32_t kind;
      const char *opener;
      const ExtentInterface *table;
      uint32_t extentType;
      DiskLibCreateType createType;
   };
   static const Kind kinds[] = {
      {DESC_KIND_VHDX, "DescriptorOpenVhdx", &VhdxExtentInterface, DESC_EXTENT_VHDX,
       DISKLIB_CREATETYPE_VHDX},
      {DESC_KIND_VPCSPARSE, "DescriptorOpenVpcSparse", &VpcSparseExtentInterface,
       DESC_EXTENT_VPCSPARSE, DISKLIB_CREATETYPE_VPC_SPARSE},
      {DESC_KIND_VPCFLAT, "DescriptorOpenVpcFlat", &VpcFlatExtentInterface, DESC_EXTENT_VPCFLAT,
       DISKLIB_CREATETYPE_VPC_FLAT},
   };
   const Kind *k = &kinds[0];
   // The search has no end test, so d->kind must be one of the three in the table;
   // OpenExtentsByKind calls here for those only.
   while (k->kind != d->kind) {
      k++;
   }
   const char *fn = k->opener;
   DiskLibError err = DescriptorLock(d, flags);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   std::string dir = BaseDir(d->fileName);
   ExtentOpenParams p = {};
   p.openFlags = flags & ~0x8u;
   p.access = (flags & DISKLIB_OPEN_RDONLY) ? DESC_ACCESS_RDONLY : DESC_ACCESS_RW;
   p.extentType = k->extentType;
   // The image is written as an extent text naming the descriptor file itself, in the same quoted
   // form a text descriptor would use.
   std::string text = " " + Quoted(d->fileName) + " ";
   DiskExtent *first = nullptr;
   err = k->table->Open(&p, text.c_str(), dir.c_str(), sizeof(ExtentListNode), nullptr, &first);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s\n", fn,
                        d->printableName, DiskLib_Err2String(err));
      return err;
   }
   first->node->extent = first;
   first->node->next = nullptr;
   ExtentNativeInfo *info = nullptr;
   err = k->table->GetNativeInfo(first, &info);
   if (DISKLIB_FAILED(err) && k->kind == DESC_KIND_VPCFLAT) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to get member info on '%s': %s\n", fn,
                        d->printableName, DiskLib_Err2String(err));
   } else if (DISKLIB_FAILED(err) && k->kind == DESC_KIND_VHDX) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: : Failed to get info on '%s': %s\n", fn,
                        d->printableName, DiskLib_Err2String(err));
   } else if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to get info on '%s': %s\n", fn,
                        d->printableName, DiskLib_Err2String(err));
   } else if (info->memberIndex != 0) {
      if (k->kind == DESC_KIND_VPCFLAT) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: '%s' is is not the first member.\n", fn,
                           d->printableName);
      } else {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: '%s' is not the first member.\n", fn,
                           d->printableName);
      }
      err = DISKLIBERR_INVALIDDISK;
   }
   if (DISKLIB_SUCCEEDED(err)) {
      AddExtent(d, p.extentType, p.access, first->params.sectors, text);
      TakeLegacyInfo(d, info);
      // Placed after TakeLegacyInfo on purpose, which has just put the image's generation into
      // cid.
      d->cid = 0;
      d->createType = k->createType;
      d->encoding = STRING_ENCODING_UTF8;
   }
   Extent_FreeNativeInfo(info);
   // With no receiver the image was opened for its facts alone. It is closed and err, a success in
   // that case, is returned with the record filled.
   if (DISKLIB_FAILED(err) || firstOut == nullptr) {
      CloseExtentList(first);
      return err;
   }
   *firstOut = first;
   return DISKLIBERR_SUCCESS;
}

namespace {

/* What every Parallels image gives its descriptor beyond its extents. */
void ParallelsFacts(Descriptor *d)
{
   // Must run after TakeLegacyInfo where both are used, because it replaces the CID, the version
   // keys and the adapter type set there.
   d->createType = DISKLIB_CREATETYPE_PARALLELS;
   d->cid = 0;
   d->encoding = STRING_ENCODING_UTF8;
   DDB_Set(d->ddb, "virtualHWVersion", "%d", 1);
   DDB_Set(d->ddb, "toolsVersion", "%d", 1);
   DDB_Set(d->ddb, "adapterType", "%s", "buslogic");
}

DiskLibError ParallelsSparse2x(Descriptor *d, const ExtentOpenParams &p, const char *dir,
                               DiskExtent **first)
{
   static const char fn[] = "DescriptorOpenParallels2xSparse";
   DiskLibError err = ParallelsSparseExtentOpen(&p, d->fileName, dir, sizeof(ExtentListNode), 0,
                                                first);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s\n", fn,
                        d->printableName, DiskLib_Err2String(err));
      return err;
   }
   (*first)->node->extent = *first;
   (*first)->node->next = nullptr;
   ExtentNativeInfo *info = nullptr;
   err = ParallelsSparseExtentInterface.GetNativeInfo(*first, &info);
   if (DISKLIB_SUCCEEDED(err) && info->memberIndex != 0) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Info in '%s' => not a sparse member.\n", fn,
                        d->printableName);
      // *first stays set on this failure. DescriptorOpenParallels closes whatever the kind's
      // function left in it, so it must not be closed here as well.
      err = DISKLIBERR_INVALIDDISK;
   }
   if (DISKLIB_SUCCEEDED(err)) {
      AddExtent(d, DESC_EXTENT_PARALLELSSPARSE, p.access, (*first)->params.sectors,
                " " + Quoted(d->fileName) + " ");
      TakeLegacyInfo(d, info);
      ParallelsFacts(d);
   }
   Extent_FreeNativeInfo(info);
   return err;
}

DiskLibError ParallelsFlat2x(Descriptor *d, ExtentOpenParams p, const char *dir,
                             DiskExtent **first)
{
   // The text ends in offset 0: the whole file is disk data. p is a copy, so changing its type
   // does not reach the caller.
   std::string text = " " + Quoted(d->fileName) + " 0";
   p.extentType = DESC_EXTENT_FLAT;
   DiskLibError err =
      FlatExtentInterface.Open(&p, text.c_str(), dir, sizeof(ExtentListNode), nullptr, first);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s\n",
                        "DescriptorOpenParallels2xFlat", d->printableName,
                        DiskLib_Err2String(err));
      return err;
   }
   (*first)->node->extent = *first;
   (*first)->node->next = nullptr;
   AddExtent(d, DESC_EXTENT_FLAT, p.access, (*first)->params.sectors, text);
   ParallelsFacts(d);
   // A flat image is opened without asking for native information, so it is recorded as having no
   // parent and gets no geometry keys.
   d->parentCid = 0xffffffffu;
   return DISKLIBERR_SUCCESS;
}

/* A member a disk names without an extent line (a bundle's storage, a
 * legacy disk's further member) meets an extent's rules before it is
 * opened: a FIFO would block the open, a link could lead out. */
DiskLibError CheckMember(const Descriptor *d, const std::string &file)
{
   DiskLibError err = DescriptorCheckOpenable(file.c_str(), false, "extent");
   if (DISKLIB_SUCCEEDED(err)) {
      err = DescriptorCheckExtentPlace(d->fileName, file.c_str());
   }
   return err;
}

/*
 * What a storage that its bundle calls plain holds, judged as a single file
 * is: a Parallels sparse header is read as sparse (and refused there with
 * its cause when it does not hold); any other header this library knows is
 * refused with its cause; only a file with none is its own data.
 */
DiskLibError PlainStorageKind(const std::string &file, bool *sparse)
{
   static const char fn[] = "DescriptorOpenParallels3x";
   ObjLibObjParams op = {};
   op.path = file.c_str();
   op.openFlags = FILEIO_ACCESS_READ;
   op.openAction = FILEIO_ACTION_OPEN_EXISTING;
   ObjLibHandle h = 0;
   ObjLibError oerr = ObjLib_Open(&op, &h);
   if (oerr != OBJLIB_SUCCESS) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: failed to open '%s' with flags %#x: %s\n", fn,
                        file.c_str(), op.openFlags, ObjLib_Err2String(oerr));
      DiskLibNoteMissingFile(file.c_str());
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   *sparse = ParallelsSparse_HasSparseMagic(h);
   auto other = [h]() -> std::string {
      uint64_t areaOffset = 0, areaSize = 0, capacity = 0;
      uint32_t diskNum = 0, numDisks = 0;
      if (SparseExtent_PeekLegacyHeader(h, &diskNum, &numDisks)) {
         return "legacy sparse header, not a Parallels storage";
      }
      if (SparseExtent_PeekHeader(h, 0, nullptr, &areaOffset, &areaSize, &capacity)) {
         return "sparse header, not a Parallels storage";
      }
      if (VhdxExtentIsVhdxExtent(h)) {
         return "VHDX header, not a Parallels storage";
      }
      if (VpcSparseExtent_Probe(h) || VpcFlatExtent_Probe(h)) {
         return "VHD footer, not a Parallels storage";
      }
      return ForeignHeader(h);
   };
   // The other formats are tried only when the sparse magic is absent. This has to happen before
   // the handle is closed, since the lambda reads through it.
   std::string cause = *sparse ? std::string() : other();
   ObjLib_Close(&h);
   if (!cause.empty()) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: '%s' refused: %s.\n", fn, file.c_str(),
                        cause.c_str());
      // Names the storage, not the bundle's descriptor. Fail leaves a cause that already has a
      // file as it is.
      DiskLibSetLastFailedCauseFor(file.c_str(), cause.c_str());
      return DISKLIBERR_INVALIDDISK;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError Parallels3x(Descriptor *d, ExtentOpenParams p, const std::string &dir,
                         DiskExtent **first)
{
   static const char fn[] = "DescriptorOpenParallels3x";
   std::string xml = dir + "/DiskDescriptor.xml";
   parallels::Bundle bundle;
   if (!parallels::ParseBundle(xml, &bundle)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to parse descriptor '%s'.\n", fn,
                        xml.c_str());
      return DISKLIBERR_INVALIDDISK;
   }
   char *base = nullptr;
   // The file's base name selects which of the bundle's images is listed.
   File_GetPathName(d->fileName, nullptr, &base);
   std::string image = base != nullptr ? base : "";
   free(base);
   std::vector<parallels::ExtentNode> nodes;
   // An empty list is refused too, since nodes[0] is used below for the parent and the type.
   if (!parallels::ListExtents(bundle, image, &nodes) || nodes.empty()) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to get extents from '%s'.\n", fn,
                        xml.c_str());
      return DISKLIBERR_INVALIDDISK;
   }
   std::string parent;
   if (!parallels::ParentFile(bundle, nodes[0].guid, &parent)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to get parent for GUID '%s'.\n", fn,
                        nodes[0].guid.c_str());
      return DISKLIBERR_INVALIDDISK;
   }
   // Anything but "Compressed" is first taken for flat; PlainStorageKind can still turn a single
   // storage to sparse in the loop.
   bool flat = nodes[0].type != "Compressed";
   uint32_t padding = bundle.padding;
   DiskLibError err = DISKLIBERR_SUCCESS;
   ExtentListNode *tail = nullptr;
   for (size_t j = 0; j < nodes.size() && DISKLIB_SUCCEEDED(err); j++) {
      const parallels::ExtentNode &n = nodes[j];
      bool last = j + 1 == nodes.size();
      // Padding shifts the storages against the disk. Take padding 63, block size 64 and storages
      // 0-4096 and 4096-8192: the first covers sectors 0 to 4033, the second 4033 to 8128, so they
      // join without a gap. With padding 0 the ranges are those of the bundle.
      uint64_t from = j == 0 ? n.start : (uint64_t)n.start - padding;
      uint64_t to = last && padding != 0 ? (uint64_t)n.end - n.blockSize
                                         : (uint64_t)n.end - padding;
      // Refuses an empty range, and a start that wrapped: if padding is larger than n.start, the
      // unsigned result is huge and thus above n.start.
      if (to <= from || from > n.start) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to get extents from '%s'.\n", fn,
                           xml.c_str());
         err = DISKLIBERR_INVALIDDISK;
         break;
      }
      std::string file = dir + "/" + n.file;
      err = CheckMember(d, file);
      bool sparse = !flat;
      if (DISKLIB_SUCCEEDED(err) && flat) {
         err = PlainStorageKind(file, &sparse);
      }
      if (DISKLIB_FAILED(err)) {
         break;
      }
      p.startSector = from;
      p.sectors = to - from;
      DiskExtent *e = nullptr;
      std::string text;
      if (!sparse) {
         // The first storage's data begins after the padding, the others' at sector 0. With
         // padding 63, the first file is read from sector 63 for 4,033 sectors, up to sector 4096
         // of the file.
         text = " " + Quoted(file.c_str()) + " " + std::to_string(j == 0 ? padding : 0);
         p.extentType = DESC_EXTENT_FLAT;
         err = FlatExtentInterface.Open(&p, text.c_str(), dir.c_str(), sizeof(ExtentListNode),
                                        nullptr, &e);
      } else {
         text = " " + Quoted(file.c_str()) + " ";
         p.extentType = DESC_EXTENT_PARALLELSSPARSE;
         err = ParallelsSparseExtentOpen(&p, file.c_str(), dir.c_str(), sizeof(ExtentListNode),
                                         from, &e);
      }
      if (DISKLIB_FAILED(err)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s\n", fn, file.c_str(),
                           DiskLib_Err2String(err));
         break;
      }
      e->node->extent = e;
      e->node->next = nullptr;
      if (tail == nullptr) {
         *first = e;
      } else {
         tail->next = e->node;
      }
      tail = e->node;
      // The next storage's start was worked out from the bundle, so a length that differs would
      // leave a hole or an overlap. Unlike in OpenLines, the last one gets no exception. The
      // extent is already linked, so the caller closes it.
      if (e->params.sectors != to - from) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                           "%s: Length of [%d]: %s changed from %lu to %lu. Disk corrupted.\n",
                           fn, (int)j, file.c_str(), (unsigned long)(to - from),
                           (unsigned long)e->params.sectors);
         err = DISKLIBERR_INVALIDDISK;
         break;
      }
      AddExtent(d, p.extentType, p.access, e->params.sectors, text);
      // When the first storage is read as sparse, it is given the facts of the bundle: the number
      // of storages, its own index 0, the parent's file and the sectors per track.
      if (sparse && j == 0) {
         ParallelsNativeInfo info = {(uint32_t)nodes.size(), 0,
                                     parent.empty() ? nullptr : parent.c_str(),
                                     bundle.sectors};
         ParallelsSparseExtentInterface.SetNativeInfo(e, &info);
      }
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   ParallelsFacts(d);
   // A child gets the hint and a parent CID of 0, matching the CID 0 that ParallelsFacts gives to
   // such images. A base gets "no parent" and the bundle's geometry.
   if (!parent.empty()) {
      free(d->parentHint);
      d->parentHint = Util_SafeStrdup(parent.c_str());
      d->parentCid = 0;
   } else {
      d->parentCid = 0xffffffffu;
      DDB_Set(d->ddb, "geometry.cylinders", "%u", bundle.cylinders);
      DDB_Set(d->ddb, "geometry.heads", "%u", bundle.heads);
      DDB_Set(d->ddb, "geometry.sectors", "%u", bundle.sectors);
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

/* Parallels 2.x images and 3.x bundle storages. */
DiskLibError DescriptorOpenParallels(Descriptor *d, uint32_t flags, DiskExtent **firstOut)
{
   DiskLibError err = DescriptorLock(d, flags);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   std::string dir = BaseDir(d->fileName);
   ExtentOpenParams p = {};
   p.openFlags = flags & ~0x8u;
   p.access = (flags & DISKLIB_OPEN_RDONLY) ? DESC_ACCESS_RDONLY : DESC_ACCESS_RW;
   p.extentType = DESC_EXTENT_PARALLELSSPARSE;
   DiskExtent *first = nullptr;
   if (d->kind == DESC_KIND_PARALLELS2X_SPARSE) {
      err = ParallelsSparse2x(d, p, dir.c_str(), &first);
   } else if (d->kind == DESC_KIND_PARALLELS2X_FLAT) {
      err = ParallelsFlat2x(d, p, dir.c_str(), &first);
   } else {
      err = Parallels3x(d, p, dir, &first);
   }
   // The one place where the list is closed for the three helpers, both after a failure and when
   // the caller wants no extents.
   if (DISKLIB_FAILED(err) || firstOut == nullptr) {
      if (first != nullptr) {
         CloseExtentList(first);
      }
      return err;
   }
   *firstOut = first;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DescriptorOpenLegacyCow(Descriptor *d, uint32_t flags, DiskExtent **firstOut)
{
   static const char fn[] = "DescriptorOpenLegacyCOW";
   DiskLibError lockErr = DescriptorLock(d, flags);
   if (DISKLIB_FAILED(lockErr)) {
      return lockErr;
   }
   std::string dir = BaseDir(d->fileName);
   std::string base = d->fileName;
   ExtentOpenParams p = {};
   p.openFlags = flags & ~0x8u;
   p.access = (flags & DISKLIB_OPEN_RDONLY) ? DESC_ACCESS_RDONLY : DESC_ACCESS_RW;
   p.extentType = DESC_EXTENT_SPARSE;
   DiskExtent *first = nullptr;
   std::string text = " " + Quoted(d->fileName) + " ";
   DiskLibError err = SparseExtentInterface.Open(&p, text.c_str(), dir.c_str(),
                                                 sizeof(ExtentListNode), nullptr, &first);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to open member '%s': %s\n", fn,
                        d->printableName, DiskLib_Err2String(err));
      return err;
   }
   first->node->extent = first;
   first->node->next = nullptr;
   ExtentNativeInfo *info = nullptr;
   err = SparseExtentInterface.GetNativeInfo(first, &info);
   if (DISKLIB_SUCCEEDED(err) && info->memberIndex != 0) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: '%s' is not the first member.\n", fn,
                        d->printableName);
      err = DISKLIBERR_INVALIDDISK;
   }
   if (DISKLIB_FAILED(err)) {
      Extent_FreeNativeInfo(info);
      CloseExtentList(first);
      return err;
   }
   // The total is the whole disk's size. The second capacity is the size of one member, and 0
   // there means the single member is the whole disk.
   uint64_t total = info->capacity;
   uint64_t member = info->capacity2 != 0 ? info->capacity2 : total;
   uint64_t got = first->params.sectors;
   DISKLIB_DSCPTRLOG(DISKLIB_LOG_VERBOSE, "%s: members %u, capacity %lu, member %lu, first %lu.\n",
                     fn, info->memberCount, (unsigned long)total, (unsigned long)member,
                     (unsigned long)got);
   AddExtent(d, DESC_EXTENT_SPARSE, p.access, got, text);
   ExtentListNode *tail = first->node;
   uint64_t start = got;
   std::string stem = base;
   size_t dot = stem.rfind('.');
   size_t slash = stem.rfind('/');
   std::string ext;
   // The dot counts only when it is in the last part of the path. "/a/disk.vmdk" splits into
   // "/a/disk" and ".vmdk", while "/a.d/disk" has no extension.
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      ext = stem.substr(dot);
      stem.resize(dot);
   }
   // Opens the further members, whose names are derived from the first one's. It stops when the
   // member count is reached or the total is covered, so total - start below cannot wrap.
   for (uint32_t i = 1; i < info->memberCount && start < total && DISKLIB_SUCCEEDED(err); i++) {
      char suffix[16];
      // Members count from 1 in their names, so i = 1 gives "-02", and "/a/disk.vmdk" is followed
      // by "/a/disk-02.vmdk".
      snprintf(suffix, sizeof suffix, "-%02u", i + 1);
      std::string name = stem + suffix + ext;
      std::string mtext = " " + Quoted(name.c_str()) + " ";
      err = CheckMember(d, name);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      p.startSector = start;
      // The last member takes what is left. With a total of 10,000 sectors and 4,096 per member,
      // the sizes asked for are 4,096, 4,096 and 1,808.
      p.sectors = member < total - start ? member : total - start;
      DiskExtent *e = nullptr;
      err = SparseExtentInterface.Open(&p, mtext.c_str(), dir.c_str(), sizeof(ExtentListNode),
                                       nullptr, &e);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to open member '%s': %s\n", fn,
                           name.c_str(), DiskLib_Err2String(err));
         break;
      }
      e->node->extent = e;
      e->node->next = nullptr;
      tail->next = e->node;
      tail = e->node;
      AddExtent(d, DESC_EXTENT_SPARSE, p.access, e->params.sectors, mtext);
      // Advances by the size the member really has, which is also the size written in its line, so
      // list and lines agree on the next start.
      start += e->params.sectors;
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // The image's generation is kept as the CID here, unlike in the VHD and Parallels openers.
      // info must not be freed before this call, which copies the parent's name out of it.
      TakeLegacyInfo(d, info);
      d->createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
      d->encoding = STRING_ENCODING_UTF8;
   }
   Extent_FreeNativeInfo(info);
   if (DISKLIB_FAILED(err) || firstOut == nullptr) {
      CloseExtentList(first);
      return err;
   }
   *firstOut = first;
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
