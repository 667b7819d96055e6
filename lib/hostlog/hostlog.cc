/*
 * Host log records, their file, and the clean-up.
 *
 * The clean-up takes the selected items out of the record and rewrites the
 * file before deleting anything, so the file never lists as pending what is
 * already gone, and a failed rewrite stops the clean-up before the first
 * deletion.  Items on directories that cannot be reached are taken for
 * remote files: they stay listed and keep the host log file alive.  Items
 * outside the VM's directory are refused the same way.
 */
#include "hostlog/hostlog.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <list>
#include <string>

#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "core/err.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "string/str.h"

namespace {

// The words of the file format. A word's position is the numeric value of the matching enum, which
// the code casts to and from an index, so these tables must keep the order of the enums in the
// header.
const char *const kStates[] = {"none", "emigrating", "immigrating", "success", "failure"};
const char *const kToFrom[] = {"none", "to", "from"};
const char *const kMigTypes[] = {"invalid", "tramove",   "fsr",           "ft",  "disksonly",
                                 "memmirror", "ftcpt", "instant_clone", "nfc"};
const char *const kOpTypes[] = {"none", "tramove", "nfc", "create", "reconfigure"};
const char *const kItemTypes[] = {"Disk", "File", "Dir", "Vm"};

// Turns a word of the file into its index by exact, case-sensitive comparison: "success" in
// kStates gives 3, "Success" gives -1.
template <size_t N>
int IndexOf(const char *const (&names)[N], const std::string &name)
{
   for (size_t i = 0; i < N; i++) {
      if (name == names[i]) {
         return (int)i;
      }
   }
   return -1;
}

// Guards a number before it is stored, because Render and Hostlog_Dump index the tables with the
// stored values unchecked. The sign is tested first, as a negative value would turn into a huge
// one in the cast.
template <size_t N>
bool InRange(const char *const (&)[N], int index)
{
   return index >= 0 && (size_t)index < N;
}

/* Longest line read from a file, and most items: far above any real host
 * log, small enough that a crafted file cannot exhaust memory. */
constexpr size_t kMaxLineLength = 8192;
// Hostlog_Load stops reading when this many items are stored and keeps those it has.
constexpr size_t kMaxItems = 65536;

// One object to clean up. The success flag tells on which outcome it is to be deleted:
// Hostlog_ExecuteCleanup selects the items whose flag equals its own argument.
struct Item {
   HostlogItemType type;
   bool success;
   std::string name;
   // Set for items added in this process, or added again after loading. It is not written to the
   // file, so a loaded item starts as false.
   bool active;
};

// Gives an empty string when no directory part is returned; the C string is freed here.
std::string ParentOf(const std::string &name)
{
   char *dir = nullptr;
   File_GetPathName(name.c_str(), &dir, nullptr);
   std::string out = dir != nullptr ? dir : "";
   free(dir);
   return out;
}

// An empty result means that the path could not be resolved, and callers have to treat it as a
// failure.
std::string FullPath(const std::string &path)
{
   char *full = File_FullPath(path.c_str());
   std::string out = full != nullptr ? full : "";
   free(full);
   return out;
}

/* The directory a file is in, for full-path purposes ("/" for "/x", the
 * working directory for a bare name). */
std::string DirectoryOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   // "/vm/a.hlog" gives "/vm" and "/a.hlog" gives "/", which a plain cut at the slash would turn
   // into an empty string.
   return slash == 0 ? "/" : path.substr(0, slash);
}

/* The full path of a file whose last component is not resolved. */
std::string OwnFullPath(const std::string &path)
{
   // Only the directory is resolved. If the host log is itself a symbolic link, the result still
   // names the link and not its target.
   std::string dir = FullPath(DirectoryOf(path));
   std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
   // The root directory is handled apart so that the result is "/x" and not "//x".
   return dir == "/" ? "/" + base : dir + "/" + base;
}

// Looks at whole path components: "/vm/../x" is caught, while "/vm/a..b" passes.
bool HasDotDot(const std::string &name)
{
   size_t start = 0;
   // The limit includes the size itself, so an empty last component is still looked at; the step
   // past the final slash position then ends the loop.
   while (start <= name.size()) {
      size_t slash = name.find('/', start);
      if (slash == std::string::npos) {
         slash = name.size();
      }
      if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) {
         return true;
      }
      start = slash + 1;
   }
   return false;
}

}  // namespace

// The record in memory. The header values are kept as plain ints because they are indices into the
// word tables, and they stay in range because Create, SetFields and Load check them before
// storing.
struct Hostlog {
   char *path = nullptr;              /* NULL: in memory only */
   bool dirty = true;
   char uuid[HOSTLOG_UUID_SIZE] = {};
   int64_t migrationId = 0;
   int state = 0;
   int toFrom = 0;
   int migType = 0;
   int opType = 0;
   int32_t worldId = 0;
   // The read flags are set only by Hostlog_Load, one for each header line it understood. They let
   // Hostlog_GetFields tell a value that came from the file from a default.
   bool readUuid = false;
   bool readMigrationId = false;
   bool readState = false;
   bool readToFrom = false;
   bool readMigType = false;
   bool readOpType = false;
   bool readWorldId = false;
   // A list and not a vector, because the clean-up moves single items to other lists with splice
   // while it walks this one.
   std::list<Item> items;             /* in the order of addition */
   std::string vmDir;                 /* full path; empty: the host log's own */
};

namespace {

/* Where the clean-up may delete: strictly inside the VM's directory, with
 * symbolic links followed. */
class Confinement {
public:
   // An explicitly set VM directory takes precedence over the host log's own. With neither, the
   // root stays empty, which the methods below take to mean an in-memory record.
   explicit Confinement(const Hostlog *h)
   {
      if (!h->vmDir.empty()) {
         root_ = h->vmDir;
      } else if (h->path != nullptr) {
         /* The directory the host log is in, not where a link there leads. */
         root_ = FullPath(DirectoryOf(h->path));
      }
   }

   bool Allows(const std::string &name) const
   {
      // The text is checked before any resolving: a relative name or a ".." component is refused
      // even if it would lead back inside.
      if (name.empty() || name[0] != '/' || HasDotDot(name)) {
         return false;
      }
      if (root_.empty()) {
         return true;   /* in memory: only this process could have listed it */
      }
      // The root directory itself is refused as an item; only what lies below it may be deleted.
      return Inside(FullPath(name), false);
   }

   // Used for the parent directory of a deleted item. The root itself is allowed here, because an
   // item directly in the VM's directory has that directory as its parent.
   bool AllowsDirectory(const std::string &dir) const
   {
      return root_.empty() || Inside(FullPath(dir), true);
   }

   const std::string &Root() const { return root_; }

private:
   bool Inside(const std::string &full, bool rootItself) const
   {
      // A path that could not be resolved counts as outside.
      if (full.empty()) {
         return false;
      }
      if (full == root_) {
         return rootItself;
      }
      return File_IsSubPathOf(root_.c_str(), full.c_str());
   }

   std::string root_;
};

// Reads one item line such as: Disk S "/vm/a". The output is filled in only after every check has
// passed, so a false return leaves it untouched.
bool ParseItem(const std::string &line, Item *item)
{
   size_t blank = line.find(' ');
   if (blank == std::string::npos) {
      return false;
   }
   int type = IndexOf(kItemTypes, line.substr(0, blank));
   if (type < 0) {
      return false;
   }
   size_t i = line.find_first_not_of(' ', blank);
   if (i == std::string::npos || (line[i] != 'S' && line[i] != 'F')) {
      return false;
   }
   bool success = line[i] == 'S';
   i = line.find_first_not_of(' ', i + 1);
   if (i == std::string::npos || line[i] != '"') {
      return false;
   }
   // The closing quote must be the last character of the line, and searching from the end lets a
   // name contain quotes itself. In the example above the quotes are at 7 and 13, giving five
   // characters from position 8. An empty name has its quotes side by side and is refused.
   size_t last = line.rfind('"');
   if (last != line.size() - 1 || last <= i + 1) {
      return false;
   }
   item->type = (HostlogItemType)type;
   item->success = success;
   item->name = line.substr(i + 1, last - i - 1);
   item->active = false;
   return true;
}

// Produces the text that Hostlog_Load reads back: seven header lines in the order of its switch,
// then one line for each item in the form ParseItem expects. A change here needs the same change
// there.
std::string Render(const Hostlog *h)
{
   char *header = Str_SafeAsprintf(nullptr, "%s\n%ld\n%s\n%s\n%s\n%s\n%d\n", h->uuid,
                                   (long)h->migrationId, kStates[h->state], kToFrom[h->toFrom],
                                   kMigTypes[h->migType], kOpTypes[h->opType], h->worldId);
   std::string text = header;
   free(header);
   for (const Item &item : h->items) {
      text += kItemTypes[item.type];
      text += item.success ? " S \"" : " F \"";
      text += item.name;
      text += "\"\n";
   }
   return text;
}

void AbortLine(const Hostlog *h)
{
   Log("%s: Failed to flush hostlog.  Aborting delete operation to avoid potential "
       "secondary delete attempt, hlog: %s\n",
       "Hostlog_ExecuteCleanup", h->path != nullptr ? h->path : "[in-memory]");
}

}  // namespace

Hostlog *Hostlog_Create(const char *path, const char *uuid, HostlogToFrom direction,
                        HostlogOpType opType)
{
   // Refused before anything is allocated, so there is nothing to release on this path.
   if (!InRange(kToFrom, direction) || !InRange(kOpTypes, opType)) {
      return nullptr;
   }
   Hostlog *h = new Hostlog;
   h->path = path != nullptr ? Util_SafeStrdup(path) : nullptr;
   // A longer uuid is cut to fit with its terminator. Hostlog_Load differs here: it rejects a
   // first line that is too long.
   Str_Strncpy(h->uuid, sizeof h->uuid, uuid != nullptr ? uuid : "", sizeof h->uuid - 1);
   h->toFrom = direction;
   h->opType = opType;
   return h;
}

// Reads as much of the file as makes sense and keeps it: unknown header words fall back to
// defaults, and the first bad item line ends the reading. Only a file that can't be opened or has
// no usable uuid gives null.
Hostlog *Hostlog_Load(const char *path)
{
   if (path == nullptr) {
      return nullptr;
   }
   FILE *file = Posix_Fopen(path, "r");
   if (file == nullptr) {
      return nullptr;
   }
   Hostlog *h = new Hostlog;
   h->path = Util_SafeStrdup(path);

   size_t lineNumber = 0;
   char *raw = nullptr;
   size_t length = 0;
   bool stop = false;
   while (!stop &&
          StdIO_ReadNextLine(file, &raw, kMaxLineLength, &length) == STDIO_READ_LINE) {
      std::string line(raw, length);
      free(raw);
      raw = nullptr;
      // A blank line or an embedded NUL ends the record; what was read before it stays.
      if (line.empty() || line.find('\0') != std::string::npos) {
         break;
      }
      lineNumber++;
      char *end = nullptr;
      switch (lineNumber) {
      case 1:
         if (line.size() < HOSTLOG_UUID_SIZE) {
            Str_Strcpy(h->uuid, line.c_str(), sizeof h->uuid);
            h->readUuid = true;
         }
         break;
      case 2:
         // Although the conversion is unsigned, a negative id written by Render survives: strtoull
         // negates "-5" modulo 2^64, and the cast brings back -5. Text without digits leaves end
         // at the start, so the read flag stays false.
         h->migrationId = (int64_t)strtoull(line.c_str(), &end, 10);
         h->readMigrationId = end != line.c_str();
         break;
      case 3:
      case 4:
      case 5:
      case 6: {
         int *fields[] = {&h->state, &h->toFrom, &h->migType, &h->opType};
         bool *flags[] = {&h->readState, &h->readToFrom, &h->readMigType, &h->readOpType};
         int index = lineNumber == 3   ? IndexOf(kStates, line)
                     : lineNumber == 4 ? IndexOf(kToFrom, line)
                     : lineNumber == 5 ? IndexOf(kMigTypes, line)
                                       : IndexOf(kOpTypes, line);
         *fields[lineNumber - 3] = index < 0 ? 0 : index;
         *flags[lineNumber - 3] = index >= 0;
         break;
      }
      case 7: {
         // strtol reports overflow through errno and does not reset it on success, so an older
         // error has to be cleared first.
         errno = 0;
         long value = strtol(line.c_str(), &end, 10);
         if (errno == 0 && value >= INT32_MIN && value <= INT32_MAX) {
            h->worldId = (int32_t)value;
            // Zero or a negative number is stored, but it does not count as a world id that was
            // read.
            h->readWorldId = end != line.c_str() && value > 0;
         }
         break;
      }
      default: {
         Item item;
         // The item limit is tested first, so no further line is parsed once the list is full.
         stop = h->items.size() >= kMaxItems || !ParseItem(line, &item);
         if (!stop) {
            h->items.push_back(std::move(item));
         }
         break;
      }
      }
   }
   free(raw);
   fclose(file);
   // The uuid is the one header line a record can't do without.
   if (!h->readUuid) {
      Hostlog_Free(h);
      return nullptr;
   }
   // The record now equals its file; a new Hostlog starts out dirty.
   h->dirty = false;
   return h;
}

void Hostlog_Free(Hostlog *h)
{
   if (h == nullptr) {
      return;
   }
   // The path came from a C allocation and the record from new, so each needs its own way of
   // release.
   free(h->path);
   delete h;
}

bool Hostlog_SetVMDirectory(Hostlog *h, const char *dir)
{
   if (h == nullptr || dir == nullptr || *dir == '\0') {
      return false;
   }
   // Stored as a full path, because the confinement compares it with resolved item paths. If it
   // can't be resolved, the previous directory stays in force.
   std::string full = FullPath(dir);
   if (full.empty()) {
      return false;
   }
   h->vmDir = full;
   return true;
}

bool Hostlog_SetFields(Hostlog *h, const char *uuid, const int64_t *migrationId,
                       const HostlogState *state, const HostlogToFrom *direction,
                       const HostlogMigType *migType, const HostlogOpType *opType,
                       const int32_t *worldId)
{
   if (h == nullptr) {
      return false;
   }
   // All values are checked before the first is stored, so a refused call changes nothing. A null
   // pointer means that the field is to be left alone.
   if ((state != nullptr && !InRange(kStates, *state)) ||
       (direction != nullptr && !InRange(kToFrom, *direction)) ||
       (migType != nullptr && !InRange(kMigTypes, *migType)) ||
       (opType != nullptr && !InRange(kOpTypes, *opType))) {
      return false;
   }
   if (uuid != nullptr) {
      Str_Strncpy(h->uuid, sizeof h->uuid, uuid, sizeof h->uuid - 1);
   }
   if (migrationId != nullptr) {
      h->migrationId = *migrationId;
   }
   if (state != nullptr) {
      h->state = *state;
   }
   if (direction != nullptr) {
      h->toFrom = *direction;
   }
   if (migType != nullptr) {
      h->migType = *migType;
   }
   if (opType != nullptr) {
      h->opType = *opType;
   }
   if (worldId != nullptr) {
      h->worldId = *worldId;
   }
   h->dirty = true;
   return true;
}

// With all false, only fields read from the file are delivered and the other outputs are left
// untouched, so the caller must set them beforehand. Values set by Create or SetFields need all to
// be true.
void Hostlog_GetFields(const Hostlog *h, bool all, char **uuid, int64_t *migrationId,
                       HostlogState *state, HostlogToFrom *direction, HostlogMigType *migType,
                       HostlogOpType *opType, int32_t *worldId)
{
   if (h == nullptr) {
      return;
   }
   // The uuid is returned as a copy that the caller has to free.
   if (uuid != nullptr && (all || h->readUuid)) {
      *uuid = Util_SafeStrdup(h->uuid);
   }
   if (migrationId != nullptr && (all || h->readMigrationId)) {
      *migrationId = h->migrationId;
   }
   if (state != nullptr && (all || h->readState)) {
      *state = (HostlogState)h->state;
   }
   if (direction != nullptr && (all || h->readToFrom)) {
      *direction = (HostlogToFrom)h->toFrom;
   }
   if (migType != nullptr && (all || h->readMigType)) {
      *migType = (HostlogMigType)h->migType;
   }
   if (opType != nullptr && (all || h->readOpType)) {
      *opType = (HostlogOpType)h->opType;
   }
   if (worldId != nullptr && (all || h->readWorldId)) {
      *worldId = h->worldId;
   }
}

bool Hostlog_AddCleanupItem(Hostlog *h, HostlogItemType type, bool success, const char *name)
{
   // A line break in a name would split its line in the file and spoil the reading of everything
   // after it.
   if (h == nullptr || name == nullptr || *name == '\0' || !InRange(kItemTypes, type) ||
       strpbrk(name, "\r\n") != nullptr) {
      return false;
   }
   std::string full = FullPath(name);
   if (full.empty()) {
      return false;
   }
   for (Item &item : h->items) {
      // The path is compared in its full form, so two spellings of one file meet here. The
      // existing entry keeps its type and success flag; the call just makes it active, which needs
      // no rewrite.
      if (item.name == full) {
         Log("%s: Ignoring attempt to re-add %s.\n", __func__, full.c_str());
         item.active = true;
         return true;
      }
   }
   h->items.push_back(Item{type, success, full, true});
   h->dirty = true;
   return true;
}

// Compares with the stored text as it is. Added items are stored as full paths, so a relative name
// will not match them.
bool Hostlog_HasItem(const Hostlog *h, const char *name)
{
   if (h == nullptr || name == nullptr) {
      return false;
   }
   for (const Item &item : h->items) {
      if (item.name == name) {
         return true;
      }
   }
   return false;
}

void Hostlog_ForEachItem(const Hostlog *h, HostlogItemFn fn, void *clientData)
{
   if (h == nullptr || fn == nullptr) {
      return;
   }
   for (const Item &item : h->items) {
      // Items are passed in stored order, and the name still belongs to the item, so a callback
      // that wants to keep it must copy it.
      fn(item.success, item.type, item.name.c_str(), clientData);
   }
}

// Writes the whole record to a temporary file and then exchanges it with the host log, so an error
// while writing leaves the old contents in place. A record without a path has nothing to write and
// succeeds at once.
bool Hostlog_Flush(Hostlog *h)
{
   static const char fn[] = "Hostlog_Flush";

   if (h == nullptr) {
      return false;
   }
   if (h->path == nullptr) {
      h->dirty = false;
      return true;
   }

   FileIODescriptor current;
   FileIODescriptor temp;
   // Marked invalid first, so that the error paths can tell which descriptors were really opened.
   FileIO_Invalidate(&current);
   FileIO_Invalidate(&temp);
   if (FileIO_Open(&current, h->path, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_OR_CREATE) !=
          FILEIO_SUCCESS ||
       FileIO_AtomicTempFile(&current, &temp) != FILEIO_SUCCESS) {
      // Saved at once, because the calls that follow may change errno.
      int error = errno;
      Warning("%s: Failed to open hostlog %s for writing: %s\n", fn, h->path,
              Err_Errno2String(error));
      if (FileIO_IsValid(&current)) {
         FileIO_Close(&current);
      }
      return false;
   }

   std::string text = Render(h);
   // Fetched now, because after a failed update the descriptor may no longer be there to ask for
   // the name that has to be unlinked.
   std::string tempPath = FileIO_Filename(&temp);
   size_t written = 0;
   // A short write counts as a failure too, or a cut-off list could replace the full one.
   bool ok = FileIO_Write(&temp, text.data(), text.size(), &written) == FILEIO_SUCCESS &&
             written == text.size();
   if (!ok) {
      Warning("%s: Failed to write hostlog %s: %s\n", fn, h->path, Err_ErrString());
   } else if (!FileIO_AtomicUpdate(&temp, &current)) {
      Warning("%s: Failed to replace hostlog %s: %s\n", fn, h->path, Err_ErrString());
      ok = false;
   }
   if (!ok) {
      if (FileIO_IsValid(&temp)) {
         FileIO_Close(&temp);
      }
      Posix_Unlink(tempPath.c_str());
      FileIO_Close(&current);
      return false;
   }
   if (FileIO_Close(&current) != FILEIO_SUCCESS) {
      Warning("%s: Failed to close hostlog %s.\n", fn, h->path);
      return false;
   }
   h->dirty = false;
   return true;
}

// Works in three steps: select the items and move them out of the record, flush, then delete.
// False means a bad argument, a failed flush or a refused item. Items taken for remote and
// deletions that failed are only logged and do not change the result.
bool Hostlog_ExecuteCleanup(Hostlog *h, bool success, bool onlyActive,
                            HostlogDeleteFn deleteFn, void *clientData)
{
   static const char fn[] = "Hostlog_ExecuteCleanup";
   if (h == nullptr || deleteFn == nullptr) {
      return false;
   }
   const char *display = h->path != nullptr ? h->path : "[in-memory]";

   if (h->items.empty()) {
      if (Hostlog_Flush(h)) {
         return true;
      }
      AbortLine(h);
      return false;
   }

   Confinement confinement(h);
   std::string ownPath = h->path != nullptr ? h->path : "";
   // The host log may be listed under the path it was opened with or under its full one, so items
   // are compared with both.
   std::string ownFull = h->path != nullptr ? OwnFullPath(h->path) : "";
   std::list<Item> scheduled;   /* other items at the front, disks at the back */
   std::list<Item> own;
   bool remote = false;
   bool refused = false;

   for (auto it = h->items.begin(); it != h->items.end();) {
      // Items for the other outcome stay in the record, as do inactive ones when only active items
      // were asked for.
      if (it->success != success || (onlyActive && !it->active)) {
         ++it;
         continue;
      }
      bool isOwn = h->path != nullptr && (it->name == ownPath || it->name == ownFull);
      if (!confinement.Allows(it->name)) {
         Warning("%s: Refusing to delete %s: it is not inside the VM directory %s.  "
                 "Hlog: %s\n", fn, it->name.c_str(),
                 confinement.Root().empty() ? "(none)" : confinement.Root().c_str(), display);
         refused = true;
         ++it;
         continue;
      }
      if (!File_IsDirectory(ParentOf(it->name).c_str())) {
         Log("%s: Item %s is not accessible. Assuming remote file.\n", fn, it->name.c_str());
         remote = true;
         ++it;
         continue;
      }
      // Must be taken before the splice: afterwards the iterator belongs to the target list, and
      // advancing it would leave the walk over h->items.
      auto next = std::next(it);
      std::list<Item> &target = isOwn ? own : scheduled;
      // The list is later walked from its back. File F1, disk D1, file F2 and disk D2 give F2, F1,
      // D1, D2, so the deletions run D2, D1, F1, F2: disks first with the latest ahead, then the
      // others in the order they were added.
      if (isOwn || it->type == HOSTLOG_ITEM_DISK) {
         target.splice(target.end(), h->items, it);
      } else {
         target.splice(target.begin(), h->items, it);
      }
      h->dirty = true;
      it = next;
   }

   if (!own.empty()) {
      if (!remote && !refused) {
         // Placed at the very back, which makes the host log itself the first thing deleted.
         scheduled.splice(scheduled.end(), own);
      } else {
         if (remote) {
            Log("%s: Not deleting hostlog due to the presence of remote files.\n", fn);
         } else {
            Log("%s: Not deleting hostlog: it lists items it may not delete.\n", fn);
         }
         // Put back before the flush, so the rewritten file goes on listing the host log for a
         // later clean-up.
         h->items.splice(h->items.end(), own);
      }
   }

   if (!Hostlog_Flush(h)) {
      AbortLine(h);
      return false;
   }

   for (auto it = scheduled.rbegin(); it != scheduled.rend(); ++it) {
      HostlogItemType type = it->type;
      if (type == HOSTLOG_ITEM_DISK) {
         struct stat st;
         // A disk that can't be examined is skipped; it has already left the record and will not
         // be tried again from there.
         if (Posix_Stat(it->name.c_str(), &st) != 0) {
            Log("%s: Failed to stat disk %s - not cleaning up.  Hlog: %s\n", fn,
                it->name.c_str(), display);
            continue;
         }
         // An empty file can't be opened as a disk, so the callback is told to delete it as a
         // plain file.
         if (st.st_size == 0) {
            type = HOSTLOG_ITEM_FILE;
         }
      }
      if (!deleteFn(type, it->name.c_str(), clientData)) {
         Log("%s: Callback failed to delete object %s!  Hlog: %s\n", fn, it->name.c_str(),
             display);
         continue;
      }
      // No attempt on the parent directory after a directory item, nor for any item of an ftcpt
      // record.
      if (h->migType == HOSTLOG_MIGTYPE_FTCPT || type == HOSTLOG_ITEM_DIR) {
         continue;
      }
      std::string parent = ParentOf(it->name);
      // Tried after each deletion, so it takes effect once the last real entry of the directory is
      // gone. The callback's result is ignored, as a directory left behind does not count as a
      // failure.
      if (confinement.AllowsDirectory(parent) && File_HasOnlySfEntries(parent.c_str())) {
         deleteFn(HOSTLOG_ITEM_DIR, parent.c_str(), clientData);
      }
   }
   return !refused;
}

// Logs the record as it is in memory, which can differ from the file until the next flush. A null
// prefix is printed as an empty one.
void Hostlog_Dump(const Hostlog *h, const char *prefix)
{
   if (h == nullptr) {
      return;
   }
   Log("%s: %s: Hostlog %s\n", prefix != nullptr ? prefix : "", __func__,
       h->path != nullptr ? h->path : "[in memory]");
   Log("   UUID: %s\n", h->uuid);
   Log("   MigID: %ld\n", (long)h->migrationId);
   Log("   HLState: %s\n", kStates[h->state]);
   Log("   ToFrom: %s\n", kToFrom[h->toFrom]);
   Log("   MigType: %s\n", kMigTypes[h->migType]);
   Log("   OpType: %s\n", kOpTypes[h->opType]);
   Log("   WorldID: %d\n", h->worldId);
   for (const Item &item : h->items) {
      Log("   Item %s %c \"%s\"\n", kItemTypes[item.type], item.success ? 'S' : 'F',
          item.name.c_str());
   }
}
