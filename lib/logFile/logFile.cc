/*
 * The log file output (see logFile.h): settings, naming, opening with
 * header lines, the line writer with size rotation and throttling, removal
 * of old files of dead processes, and taking over a replaced output's file.
 *
 * Invariants: the write operation runs on one thread at a time (the log's
 * busy flag) with the log lock released, so the output's own state needs no
 * lock; logging done from inside it queues in the log's ring.  A descriptor
 * is only ever kept after it has been checked to be the regular file the
 * path names (opened without following a link, same device and inode as
 * the path's lstat).  Every line the output is given goes into its ring;
 * while throttled, the ring is all that keeps the lines.
 */
#include "logFile/logFile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileIO.h"
#include "logFile/logFileInt.h"
#include "log/logRing.h"
#include "text/codeset.h"
#include "core/err.h"
#include "system/hostPath.h"
#include "system/hostinfo.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "thread/vthreadBase.h"
#include "string/str.h"
#include "string/strutil.h"
#include "unicode/unicodeBase.h"

namespace {

constexpr char kMakerWord[] = "norvane";
constexpr char kSystemLogDirectory[] = "/var/log/norvane";
constexpr int32_t kMinRotateSize = 100000;
constexpr size_t kEntryTextSize = 32768;
constexpr size_t kLineBufferSize = LOG_LINE_PREFIX_MAX + kEntryTextSize + 1;
constexpr size_t kCopyChunk = 16 * 1024;
constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint64_t kCheckIntervalUs = 5 * kUsPerSecond;
constexpr uint64_t kThrottledCheckIntervalUs = 60 * kUsPerSecond;
constexpr uint64_t kUnusualWriteUs = 10 * kUsPerSecond;
constexpr uint64_t kUnusualReportIntervalUs = 300 * kUsPerSecond;
constexpr uint32_t kOpenAccess =
   FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_NOFOLLOW | FILEIO_ACCESS_CLOEXEC;

struct LogFileOutput {
   LogOutput base;   // first: the log hands out &base
   char *path;
   char *suffix;
   char *directory;
   bool open;
   bool append;
   bool fastRotation;
   bool syncAfterWrite;
   bool systemArea;
   bool noLogAfterThreshold;
   bool generatedName;
   int32_t keepOld;
   int32_t permissions;
   int32_t utcOffset;
   uint64_t size;
   int32_t rotateSize;
   uint64_t discarded;
   FileIODescriptor fd;
   LogPrefixOptions prefix;

   int32_t threshold;
   uint64_t total;
   uint64_t lastTotal;
   uint64_t lastCheck;
   int32_t limit;   // bytes per second; -1 never throttle, 0 stop at threshold
   bool throttled;

   LogRing ring;
   uint8_t *ringStorage;
   char *lineBuffer;
   char *entryBuffer;

   uint64_t writeTimeTotal;
   uint64_t writeCount;
   uint64_t lastUnusualReport;
   LogOutputStats *stats;
};

LogFileOutput *AsFile(LogOutput *out)
{
   if (out == nullptr || out->kind != LOG_OUTPUT_KIND_FILE) {
      return nullptr;
   }
   return reinterpret_cast<LogFileOutput *>(out);
}

uint64_t SystemClock()
{
   return Hostinfo_SystemTimerNS() / 1000;
}

std::atomic<LogFileClockFn> gClock{SystemClock};

uint64_t NowUs()
{
   return gClock.load(std::memory_order_relaxed)();
}

/* ---- Product information and host name ---- */

std::atomic<char *> gProductInfo[4];   // name, version, build, option
std::atomic<char *> gHostOSName{nullptr};

void SetOnce(std::atomic<char *> &slot, const char *text)
{
   if (text == nullptr || slot.load(std::memory_order_acquire) != nullptr) {
      return;
   }
   char *copy = Util_SafeStrdup(text);
   char *expected = nullptr;
   if (!slot.compare_exchange_strong(expected, copy)) {
      free(copy);
   }
}

const char *ProductInfo(int index)
{
   const char *text = gProductInfo[index].load(std::memory_order_acquire);
   return text != nullptr ? text : "unknown";
}

/* ---- Settings ---- */

struct SettingSource {
   const char *appPrefix;     // NULL or not empty
   const char *outputName;    // NULL for the output named "file"
   Dictionary *settings;
   LogCfgInterface *cfg;
   /* Whether the configuration may hold a "log." key, and one of the
    * application's "<app>.log." keys: most hold neither, and then two
    * prefix tests stand for the thirty-odd lookups of the settings. */
   bool plainMayHold = true;
   bool appMayHold = true;
};

const char kSettingPrefix[] = "log.";

/* Whether the configuration may hold key (plain, or in its application
 * form with app). */
bool MayHold(const SettingSource &src, const std::string &key, bool app)
{
   if (key.compare(0, sizeof kSettingPrefix - 1, kSettingPrefix) != 0) {
      return true;
   }
   return app ? src.appMayHold : src.plainMayHold;
}

std::string ConfigKey(const SettingSource &src, const char *key)
{
   return src.outputName != nullptr ? std::string(key) + "." + src.outputName : key;
}

bool HasApp(const SettingSource &src)
{
   return src.appPrefix != nullptr && src.appPrefix[0] != '\0';
}

std::string AppKey(const SettingSource &src, const std::string &key)
{
   return std::string(src.appPrefix) + "." + key;
}

template <typename T>
using CfgGetter = T (*)(LogCfgInterface *, T, const char *);

/* The dictionary's value, then the configuration's for the key and for its
 * application form, each only when it differs from the default. */
template <typename T, typename DictRead>
T ReadSetting(const SettingSource &src, const char *key, T def, DictRead fromDictionary,
              CfgGetter<T> LogCfgInterface::*getter)
{
   T value = src.settings != nullptr ? fromDictionary(src.settings, def, key) : def;
   CfgGetter<T> get = src.cfg != nullptr ? src.cfg->*getter : nullptr;
   if (get == nullptr) {
      return value;
   }
   std::string k = ConfigKey(src, key);
   if (MayHold(src, k, false)) {
      T r = get(src.cfg, def, k.c_str());
      if (r != def) {
         value = r;
      }
   }
   if (HasApp(src) && MayHold(src, k, true)) {
      T r = get(src.cfg, def, AppKey(src, k).c_str());
      if (r != def) {
         value = r;
      }
   }
   return value;
}

bool ReadBool(const SettingSource &src, const char *key, bool def)
{
   return ReadSetting<bool>(
      src, key, def,
      [](Dictionary *d, bool v, const char *k) { return Dictionary_GetBool(d, v, "%s", k); },
      &LogCfgInterface::getBool);
}

int32_t ReadInt(const SettingSource &src, const char *key, int32_t def)
{
   return ReadSetting<int32_t>(
      src, key, def,
      [](Dictionary *d, int32_t v, const char *k) { return Dictionary_GetInt(d, v, "%s", k); },
      &LogCfgInterface::getLong);
}

/* The configuration's text for key (def without an interface); *differs
 * tells whether it is other than def. */
std::string CfgString(LogCfgInterface *cfg, const char *key, const char *def, bool *differs)
{
   *differs = false;
   if (cfg == nullptr || cfg->getString == nullptr) {
      return def != nullptr ? def : "";
   }
   char *r = cfg->getString(cfg, def, key);
   *differs = (r == nullptr) != (def == nullptr) ||
              (r != nullptr && def != nullptr && strcmp(r, def) != 0);
   std::string out = r != nullptr ? r : "";
   free(r);
   return out;
}

/* A string setting with a non-NULL default. */
std::string ReadString(const SettingSource &src, const char *key, const char *def,
                       bool fromDictionary)
{
   std::string value = def;
   if (fromDictionary && src.settings != nullptr) {
      char *d = Dictionary_GetString(src.settings, def, "%s", key);
      if (d != nullptr) {
         value = d;
      }
      free(d);
   }
   bool differs;
   std::string k = fromDictionary ? ConfigKey(src, key) : key;
   std::string r;
   if (MayHold(src, k, false)) {
      r = CfgString(src.cfg, k.c_str(), def, &differs);
      if (differs) {
         value = r;
      }
   }
   if (HasApp(src) && MayHold(src, k, true)) {
      r = CfgString(src.cfg, AppKey(src, k).c_str(), def, &differs);
      if (differs) {
         value = r;
      }
   }
   return value;
}

/* An integer setting below minimum is replaced by its default. */
int32_t LogFileInt32(const SettingSource &src, const char *key, int32_t def, int32_t minimum)
{
   int32_t value = ReadInt(src, key, def);
   if (value < minimum) {
      Warning("%s: %s (%d) is invalid. Set to %d.\n", "LogFileInt32", key, value, def);
      value = def;
   }
   return value;
}

/* A level name's level: "none" is -1, an unknown name gives def. */
int32_t LevelOf(const std::string &name, int32_t def)
{
   if (strcasecmp(name.c_str(), "none") == 0) {
      return LOG_LEVEL_NONE;
   }
   const LogLevelInfo *row = Log_LevelByName(name.c_str());
   return row != nullptr ? row->level : def;
}

/* A dictionary-only text; NULL when absent or empty. */
char *DictText(Dictionary *settings, const char *key)
{
   if (settings == nullptr) {
      return nullptr;
   }
   char *text = Dictionary_GetString(settings, nullptr, "%s", key);
   if (text != nullptr && text[0] == '\0') {
      free(text);
      return nullptr;
   }
   return text;
}

/* The directory part and the last component of a path ("" directory for
 * a bare name, "/" for one under the root). */
void SplitPath(const std::string &path, std::string *dir, std::string *base)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      dir->clear();
      *base = path;
      return;
   }
   *dir = slash == 0 ? "/" : path.substr(0, slash);
   *base = path.substr(slash + 1);
}

std::string JoinPath(const std::string &dir, const std::string &base)
{
   if (dir.empty()) {
      return base;
   }
   return dir.back() == '/' ? dir + base : dir + "/" + base;
}

std::string Expand(const std::string &text)
{
   char *expanded = Util_ExpandString(text.c_str());
   std::string out = expanded != nullptr ? expanded : "";
   free(expanded);
   return out;
}

/* The path and directory of the file; FALSE when none can be had. */
bool ResolvePath(LogFileOutput *out, const SettingSource &src)
{
   char *configured = nullptr;
   char *configKey = DictText(src.settings, "log.config");
   if (configKey != nullptr && src.cfg != nullptr && src.cfg->getString != nullptr) {
      configured = src.cfg->getString(src.cfg, nullptr, configKey);
      if (configured != nullptr && configured[0] == '\0') {
         free(configured);
         configured = nullptr;
      }
   }
   free(configKey);
   if (configured == nullptr) {
      configured = DictText(src.settings, "log.fileName");
   }

   if (configured != nullptr) {
      std::string dir, base;
      SplitPath(configured, &dir, &base);
      free(configured);
      /*
       * A leading "~" or variable sits in the directory as soon as the path
       * has one ("~/logs/tolvik.log", "$HOME/logs/tolvik.log"): left as
       * written it names a directory "~" below the working directory, the
       * file cannot be opened and the program cannot start.  A "$" further
       * on is part of a directory's name (a VM directory may hold one) and
       * stays.
       */
      if (dir[0] == '~' || dir[0] == '$') {
         std::string expandedDir = Expand(dir);
         if (!expandedDir.empty()) {
            dir = expandedDir;
         }
      }
      std::string path = JoinPath(dir, Expand(base));
      if (base.empty() || path.empty()) {
         return false;
      }
      out->path = Util_SafeStrdup(path.c_str());
      out->directory = Util_SafeStrdup(dir.empty() ? "." : dir.c_str());
      out->generatedName = false;
      return true;
   }

   char *dir = out->systemArea ? HostPath_Get(kSystemLogDirectory) : File_GetSafeTmpDir(true);
   if (dir == nullptr) {
      return false;
   }
   if (!File_IsDirectory(dir) && !File_CreateDirectoryHierarchyEx(dir, 0755, nullptr)) {
      free(dir);
      return false;
   }
   std::string base = std::string(kMakerWord) + (out->suffix != nullptr ? "-" : "") +
                      (out->suffix != nullptr ? out->suffix : "") + "-$PID.log";
   std::string name = Expand(base);
   if (name.empty()) {
      free(dir);
      return false;
   }
   out->path = Util_SafeStrdup(JoinPath(dir, name).c_str());
   out->directory = dir;
   out->generatedName = true;
   return true;
}

/* ---- Lines ---- */

void MakeRecord(LogLineRecord *record, LogLevel level)
{
   memset(record, 0, sizeof *record);
   record->levelRow = Log_LevelInfo(level);
   const char *name = VThreadBase_CurName();
   if (name == nullptr || name[0] == '\0') {
      name = "*UNKNOWN*";
   }
   size_t length = LogUtf8CutLength(name, strlen(name), LOG_THREAD_NAME_SIZE - 1);
   memcpy(record->threadName, name, length);
   Log_MakeTimeStamp(&record->stamp);
}

/* One write of the whole text; the bytes written. */
size_t WriteFully(FileIODescriptor *fd, const char *data, size_t length)
{
   size_t written = 0;
   FileIO_Write(fd, data, length, &written);
   return written;
}

/* The prefixed line in the output's line buffer; its length. */
size_t BuildLine(LogFileOutput *out, const LogLineRecord *record, const char *text,
                 size_t length)
{
   size_t n = Log_FormatLinePrefix(record, &out->prefix, out->lineBuffer,
                                   LOG_LINE_PREFIX_MAX + 1);
   length = std::min(length, kLineBufferSize - 1 - n);
   memcpy(out->lineBuffer + n, text, length);
   return n + length;
}

void TimeWrite(LogFileOutput *out, uint64_t elapsed, size_t length, size_t written)
{
   LogOutputStats *stats = out->stats;
   out->writeCount++;
   out->writeTimeTotal += elapsed;
   *stats->bytesWritten += written;
   if (written < length) {
      (*stats->shortWrites)++;
      *stats->bytesNotWritten += length - written;
   }
   stats->writeTimeMinMax[0] = std::min(stats->writeTimeMinMax[0], elapsed);
   stats->writeTimeMinMax[1] = std::max(stats->writeTimeMinMax[1], elapsed);
   *stats->writeTimeMean = out->writeTimeTotal / out->writeCount;

   uint64_t now = NowUs();
   if (elapsed > kUnusualWriteUs && now - out->lastUnusualReport > kUnusualReportIntervalUs) {
      out->lastUnusualReport = now;
      Log_Level(LOG_ROUTE(0, LOG_AUDIT), "UNUSUAL: %s write to '%s' took %f seconds.\n",
                written == length ? "Successful" : "Failed", out->path,
                static_cast<double>(elapsed) / kUsPerSecond);
   }
}

void RawWrite(LogFileOutput *out, const char *data, size_t length);

/* A level-0 line of the output's own ("No(00)"). */
void WriteNotice(LogFileOutput *out, const char *text)
{
   LogLineRecord record;
   MakeRecord(&record, LOG_AUDIT);
   size_t n = BuildLine(out, &record, text, strlen(text));
   RawWrite(out, out->lineBuffer, n);
}

/* A prefixed line: bytes that cannot be written are counted as discarded
 * and reported before the next line that can. */
void RawWrite(LogFileOutput *out, const char *data, size_t length)
{
   if (!FileIO_IsValid(&out->fd)) {
      out->discarded += length;
      return;
   }
   if (out->discarded > 0) {
      char notice[128];
      Str_Snprintf(notice, sizeof notice, ">>> Error writing log, %lu bytes discarded. Disk full?\n",
                   static_cast<unsigned long>(out->discarded));
      LogLineRecord record;
      MakeRecord(&record, LOG_AUDIT);
      char line[LOG_LINE_PREFIX_MAX + sizeof notice];
      size_t n = Log_FormatLinePrefix(&record, &out->prefix, line, LOG_LINE_PREFIX_MAX + 1);
      size_t noticeLength = strlen(notice);
      memcpy(line + n, notice, noticeLength);
      size_t written = WriteFully(&out->fd, line, n + noticeLength);
      out->size += written;
      if (written == n + noticeLength) {
         out->discarded = 0;
      }
   }

   uint64_t start = out->stats != nullptr ? NowUs() : 0;
   size_t written = WriteFully(&out->fd, data, length);
   out->size += written;
   out->discarded += length - written;
   if (written == length && out->syncAfterWrite) {
      FileIO_Sync(&out->fd);
   }
   if (out->stats != nullptr) {
      TimeWrite(out, NowUs() - start, length, written);
   }
}

void WritePrefixed(LogFileOutput *out, const LogLineRecord *record, const char *text,
                   size_t length)
{
   RawWrite(out, out->lineBuffer, BuildLine(out, record, text, length));
}

/* ---- Opening ---- */

bool UnacceptableType(mode_t mode)
{
   return S_ISDIR(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode);
}

/*
 * Opens the path without following a link (a missing file is created
 * exclusively) and checks that the descriptor is the regular file the path
 * names; its size goes to *size when asked.
 */
bool OpenVerified(LogFileOutput *out, FileIODescriptor *fd, uint64_t *size = nullptr)
{
   FileIO_Invalidate(fd);
   FileIOResult result = FILEIO_EXISTS;
   for (int attempt = 0; attempt < 4 && (result == FILEIO_EXISTS || result == FILEIO_NOTFOUND);
        attempt++) {
      result = FileIO_Create(fd, out->path, kOpenAccess, FILEIO_ACTION_CREATE_NEW,
                             out->permissions);
      if (result == FILEIO_EXISTS) {
         result = FileIO_Create(fd, out->path, kOpenAccess, FILEIO_ACTION_OPEN_EXISTING,
                                out->permissions);
      }
   }
   if (result != FILEIO_SUCCESS) {
      int error = errno;
      if (error == ELOOP) {
         Warning("Log file '%s' is a symbolic link.\n", out->path);
      } else {
         Warning("Unable to open '%s': %s\n", out->path, Err_Errno2String(error));
      }
      return false;
   }

   struct stat byFd, byPath;
   bool ok = false;
   if (fstat(fd->fd, &byFd) != 0) {
      Warning("Cannot fstat the file '%s': '%s'\n", out->path, Err_Errno2String(errno));
   } else if (lstat(out->path, &byPath) != 0) {
      Warning("Cannot lstat the file '%s': '%s'\n", out->path, Err_Errno2String(errno));
   } else if (S_ISLNK(byPath.st_mode)) {
      Warning("Log file '%s' is a symbolic link.\n", out->path);
   } else if (byPath.st_dev != byFd.st_dev || byPath.st_ino != byFd.st_ino) {
      Warning("Log file '%s' has changed.\n", out->path);
   } else if (!S_ISREG(byFd.st_mode)) {
      Warning("Rejecting '%s' because it is not an acceptable type.\n", out->path);
   } else {
      ok = true;
      if (size != nullptr) {
         *size = static_cast<uint64_t>(byFd.st_size);
      }
   }
   if (!ok) {
      FileIO_Close(fd);
   }
   return ok;
}

const char *ArchString()
{
   int bitness = Hostinfo_GetSystemBitness();
   if (bitness == 64) {
      return "x86_64";
   }
   if (bitness == 32) {
      return "x86";
   }
   Panic_Fatal("%s: unknown bitness (%d)\n", "LogArchString", bitness);
}

/* The header lines, each behind the prefix of record. */
bool WriteHeader(LogFileOutput *out, FileIODescriptor *fd, const LogLineRecord *record)
{
   char prefix[LOG_LINE_PREFIX_MAX + 1];
   Log_FormatLinePrefix(record, &out->prefix, prefix, sizeof prefix);
   int32_t offset = out->utcOffset;
   int32_t minutes = (offset < 0 ? -offset : offset) % 3600 / 60;

   std::vector<std::string> lines;
   auto add = [&lines](char *text) {
      lines.push_back(text);
      free(text);
   };
   add(Str_SafeAsprintf(nullptr, "%sLog for %s pid=%d version=%s build=%s option=%s\n", prefix,
                        ProductInfo(0), static_cast<int>(getpid()), ProductInfo(1),
                        ProductInfo(2), ProductInfo(3)));
   add(Str_SafeAsprintf(nullptr, "%sThe host is %s.\n", prefix, ArchString()));
   add(Str_SafeAsprintf(nullptr, "%sHost codepage=%s encoding=%s\n", prefix,
                        CodeSet_GetCurrentCodeSet(),
                        Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding())));
   if (!out->prefix.useTimeStamps) {
      add(Str_SafeAsprintf(nullptr, "%sLog creation time is %s%s%s\n", prefix,
                           record->stamp.date, record->stamp.msecs, record->stamp.zone));
   }
   add(Str_SafeAsprintf(nullptr, "%sHost is %s\n", prefix, Log_GetHostOSName()));
   add(Str_SafeAsprintf(nullptr, "%sHost offset from UTC is %+03d:%02d.\n", prefix,
                        offset / 3600, minutes));

   /* One write for the whole header: it is what every run starts with. */
   std::string header;
   for (const std::string &line : lines) {
      header += line;
   }
   size_t written = WriteFully(fd, header.data(), header.size());
   out->size += written;
   if (written != header.size()) {
      Warning("Unable to label log file '%s'\n", out->path);
      return false;
   }
   return true;
}

void LogRotation(LogFileOutput *out)
{
   uint64_t start = SystemClock();
   File_Rotate(out->path, out->keepOld, out->fastRotation, nullptr);
   Log("%s: Rotating to a new log file (keepOld %d) took %f seconds.\n", "LogRotation",
       out->keepOld, static_cast<double>(SystemClock() - start) / kUsPerSecond);
}

/* A fresh file at the path: opened, emptied and labelled. */
bool OpenFresh(LogFileOutput *out, FileIODescriptor *fd, const LogLineRecord *record,
               bool warnOpen)
{
   uint64_t size = 0;
   if (!OpenVerified(out, fd, &size)) {
      if (warnOpen) {
         Warning("Open of '%s' failed\n", out->path);
      }
      return false;
   }
   /*
    * Only a file that was there is emptied.  Truncating the file just made
    * would be no change, but ext4 takes a truncation to zero for a rewrite
    * and writes the file out when it closes, so that its blocks exist and
    * the prune that removes it 30 runs later waits for the device to
    * discard them (milliseconds where the file system discards online).
    */
   if (size != 0 && !FileIO_Truncate(fd, 0)) {
      Warning("Truncation of '%s' failed: %s\n", out->path, Err_Errno2String(errno));
      FileIO_CloseAndUnlink(fd);
      return false;
   }
   out->size = 0;
   if (!WriteHeader(out, fd, record)) {
      FileIO_CloseAndUnlink(fd);
      return false;
   }
   return true;
}

bool OpenFile(LogFileOutput *out)
{
   LogLineRecord record;
   MakeRecord(&record, LOG_INFO);

   struct stat st;
   if (lstat(out->path, &st) == 0 && UnacceptableType(st.st_mode)) {
      Warning("Rejecting '%s' because it is not an acceptable type.\n", out->path);
      return false;
   }

   bool appended = false;
   if (out->append) {
      appended = OpenVerified(out, &out->fd);
      if (!appended) {
         Warning("Could not open log file '%s' for append, ignoring log.append option\n",
                 out->path);
      }
   }
   if (!appended) {
      if (!out->generatedName && out->keepOld > 0) {
         LogRotation(out);
      }
      if (!OpenFresh(out, &out->fd, &record, true)) {
         return false;
      }
   }

   out->ringStorage = static_cast<uint8_t *>(malloc(LOG_RING_SIZE));
   if (out->ringStorage == nullptr) {
      FileIO_Close(&out->fd);
      return false;
   }
   LogRing_Init(&out->ring, out->ringStorage, LOG_RING_SIZE);
   int64_t end = FileIO_Seek(&out->fd, 0, FILEIO_SEEK_END);
   out->size = end > 0 ? static_cast<uint64_t>(end) : 0;
   out->open = true;
   return true;
}

/* Size rotation: a new file when it can be had, else the old one goes on. */
void RotateBySize(LogFileOutput *out)
{
   LogLineRecord record;
   MakeRecord(&record, LOG_INFO);
   FileIODescriptor kept = out->fd;
   uint64_t keptSize = out->size;

   if (out->keepOld > 0) {
      LogRotation(out);
   }
   FileIODescriptor fresh;
   if (!OpenFresh(out, &fresh, &record, false)) {
      out->fd = kept;
      out->size = keptSize;
      return;
   }
   out->fd = fresh;
   out->discarded = 0;
   FileIO_Close(&kept);
}

/* ---- Throttling ---- */

/* The throttled state after a line of length; a state change is only
 * taken on the first line of a message. */
bool ThrottleCheck(LogFileOutput *out, size_t length, bool mayChange)
{
   if (out->limit == -1) {
      return false;
   }
   out->total += length;
   if (out->total < static_cast<uint64_t>(out->threshold)) {
      return false;
   }
   if (!mayChange) {
      return out->throttled;
   }
   if (out->limit == 0) {
      return true;
   }
   uint64_t now = NowUs();
   uint64_t elapsed = now - out->lastCheck;
   if (elapsed < (out->throttled ? kThrottledCheckIntervalUs : kCheckIntervalUs)) {
      return out->throttled;
   }
   uint64_t rate = (out->total - out->lastTotal) * kUsPerSecond / elapsed;
   out->lastCheck = now;
   out->lastTotal = out->total;
   return rate > static_cast<uint64_t>(out->limit);
}

void ReplayRing(LogFileOutput *out)
{
   LogLineRecord record;
   size_t length;
   /* Only a throttled output reads its ring back: most never need the
    * buffer, and a start does not fault in its pages. */
   if (out->entryBuffer == nullptr) {
      out->entryBuffer = static_cast<char *>(Util_SafeMalloc(kEntryTextSize));
   }
   while (LogRing_Take(&out->ring, &record, out->entryBuffer, kEntryTextSize, &length)) {
      WritePrefixed(out, &record, out->entryBuffer, length);
   }
}

/* ---- LogOutput operations ---- */

void FileWrite(LogOutput *base, const LogLineRecord *record, size_t length, const char *text)
{
   LogFileOutput *out = reinterpret_cast<LogFileOutput *>(base);

   if (out->rotateSize != 0 && out->size > static_cast<uint64_t>(out->rotateSize)) {
      RotateBySize(out);
   }

   bool throttled = ThrottleCheck(out, length, !record->continuation);
   if (throttled != out->throttled) {
      out->throttled = throttled;
      if (throttled) {
         char marker[128];
         Str_Snprintf(marker, sizeof marker, "<<< %s Throttled >>>\n", base->name);
         WriteNotice(out, marker);
         LogRing_Reset(&out->ring);
      } else {
         ReplayRing(out);
      }
   }

   LogRing_Put(&out->ring, record, text, length);
   if (!out->throttled) {
      WritePrefixed(out, record, text, length);
   }
}

bool FileStart(LogOutput *base)
{
   static const LogFileHooks hooks = {LogFile_GetPath, LogFileAdoptPrevious};
   Log_SetFileHooks(&hooks);

   LogFileOutput *out = reinterpret_cast<LogFileOutput *>(base);
   if (out->open) {
      return true;
   }
   if (!OpenFile(out)) {
      return false;
   }
   out->total = out->size;
   out->lastTotal = out->total;
   out->lastCheck = NowUs();
   return true;
}

void FileFree(LogOutput *base)
{
   LogFileOutput *out = reinterpret_cast<LogFileOutput *>(base);
   memset(base->version, 0, sizeof base->version);
   base->kind = 0;
   if (FileIO_IsValid(&out->fd)) {
      FileIO_Close(&out->fd);
   }
   free(base->name);
   free(out->ringStorage);
   free(out->path);
   free(out->suffix);
   free(out->directory);
   free(out->lineBuffer);
   free(out->entryBuffer);
   free(out);
}

void FilePanic(LogOutput *base)
{
   LogFileOutput *out = reinterpret_cast<LogFileOutput *>(base);
   out->limit = -1;
   out->throttled = false;
}

bool FileStats(LogOutput *base, LogOutputStats *stats)
{
   LogFileOutput *out = reinterpret_cast<LogFileOutput *>(base);
   out->stats = stats;
   out->writeCount = 0;
   out->writeTimeTotal = 0;
   if (stats != nullptr) {
      stats->writeTimeMinMax[0] = UINT64_MAX;
      stats->writeTimeMinMax[1] = 0;
      *stats->writeTimeMean = 0;
   }
   return true;
}

/* ---- Old files ---- */

/* "<prefix>-<pid>...": the process id that wrote the file. */
bool MatchGenerated(const char *entry, const std::string &prefix, int *pid)
{
   if (strncmp(entry, prefix.c_str(), prefix.size()) != 0) {
      return false;
   }
   const char *p = entry + prefix.size();
   if (p[0] != '-' || p[1] < '0' || p[1] > '9') {
      return false;
   }
   char *end = nullptr;
   errno = 0;
   long value = strtol(p + 1, &end, 10);
   if (errno != 0 || value <= 0 || value > INT32_MAX) {
      return false;
   }
   *pid = static_cast<int>(value);
   return true;
}

struct OldFile {
   std::string path;
   int64_t modified;
};

void ApplyModuleFilters(const char *appPrefix, LogCfgInterface *cfg)
{
   static const struct {
      const char *key;
      int32_t (*set)(int32_t, int32_t);
   } kFilters[] = {
      {"log.filter.minLogLevel", Log_SetModuleLevel},
      {"log.filter.minStderrLevel", Log_SetModuleStderrLevel},
   };
   if (cfg->getString == nullptr) {
      return;
   }
   /* Most configurations set no filter: two prefix tests then stand for
    * the four lookups of every module. */
   bool plain = LogCfgMayHold(cfg, "log.filter.");
   bool app = appPrefix != nullptr && appPrefix[0] != '\0' &&
              LogCfgMayHold(cfg, (std::string(appPrefix) + ".log.filter.").c_str());
   if (!plain && !app) {
      return;
   }
   for (int32_t module = 1; module <= LOG_MODULE_COUNT; module++) {
      for (const auto &filter : kFilters) {
         std::string key = std::string(filter.key) + "." + Log_ModuleName(module);
         std::string keys[2] = {plain ? key : "", app ? std::string(appPrefix) + "." + key : ""};
         for (const std::string &k : keys) {
            if (k.empty()) {
               continue;
            }
            char *value = cfg->getString(cfg, nullptr, k.c_str());
            if (value != nullptr) {
               filter.set(module, LevelOf(value, LOG_LEVEL_NONE));
               free(value);
            }
         }
      }
   }
}

}  // namespace

extern "C" {

void LogFile_SetClock(LogFileClockFn clock)
{
   gClock.store(clock != nullptr ? clock : SystemClock);
}

void Log_SetProductInfo(const char *name, const char *version, const char *build,
                        const char *option)
{
   SetOnce(gProductInfo[0], name);
   SetOnce(gProductInfo[1], version);
   SetOnce(gProductInfo[2], build);
   SetOnce(gProductInfo[3], option);
}

const char *Log_GetHostOSName(void)
{
   char *name = gHostOSName.load(std::memory_order_acquire);
   if (name != nullptr) {
      return name;
   }
   char *mine = Hostinfo_GetOSFullName();
   if (mine == nullptr) {
      mine = Util_SafeStrdup("unknown");
   }
   char *expected = nullptr;
   if (gHostOSName.compare_exchange_strong(expected, mine)) {
      return mine;
   }
   free(mine);
   return expected;
}

LogOutput *LogFileVariables(const char *appPrefix, const char *outputName,
                            Dictionary *settings, LogCfgInterface *cfg)
{
   if ((appPrefix != nullptr && appPrefix[0] == '\0') || outputName == nullptr ||
       outputName[0] == '\0') {
      return nullptr;
   }
   LogFileOutput *out = static_cast<LogFileOutput *>(Util_SafeCalloc(1, sizeof *out));
   memset(out->base.version, 1, sizeof out->base.version);
   out->base.kind = LOG_OUTPUT_KIND_FILE;
   out->base.wholeMessage = false;
   out->base.name = Util_SafeStrdup(outputName);
   out->base.write = FileWrite;
   out->base.start = FileStart;
   out->base.free = FileFree;
   out->base.panic = FilePanic;
   out->base.stats = FileStats;
   FileIO_Invalidate(&out->fd);

   SettingSource src = {appPrefix,
                        strcmp(outputName, LOG_FILE_OUTPUT_NAME) == 0 ? nullptr : outputName,
                        settings, cfg};
   if (cfg != nullptr) {
      src.plainMayHold = LogCfgMayHoldSetting(cfg, kSettingPrefix);
      src.appMayHold = HasApp(src) &&
                       LogCfgMayHoldSetting(cfg, AppKey(src, kSettingPrefix).c_str());
   }
   out->prefix.useTimeStamps = ReadBool(src, "log.useTimeStamps", true);
   out->prefix.useMilliseconds = ReadBool(src, "log.useMilliseconds", true);
   out->prefix.useThreadName = ReadBool(src, "log.useThreadName", true);
   out->prefix.useLevelDesignator = ReadBool(src, "log.useLevelDesignator", true);
   out->prefix.useOpID = ReadBool(src, "log.useOpID", false);
   out->append = ReadBool(src, "log.append", false);
   out->syncAfterWrite = ReadBool(src, "log.syncAfterWrite", false);
   out->fastRotation = ReadBool(src, "log.fastRotation", false);
   out->noLogAfterThreshold = ReadBool(src, "log.noLogAfterThreshold", false);
   out->systemArea =
      settings != nullptr && Dictionary_GetBool(settings, false, "%s", "log.systemAreaTemp");
   out->suffix = DictText(settings, "log.suffix");

   out->keepOld = LogFileInt32(src, "log.keepOld", 3, 0);
   out->rotateSize = LogFileInt32(src, "log.rotateSize", 0, 0);
   if (out->rotateSize > 0 && out->rotateSize < kMinRotateSize) {
      Warning("%s: log.rotateSize (%d) is too small. Set to %d.\n", "LogFileVariables",
              out->rotateSize, kMinRotateSize);
      out->rotateSize = kMinRotateSize;
   }
   /* Whatever the setting says, a log file is never writable by others. */
   out->permissions = LogFileInt32(src, "log.permissions", 0640, 1) & 0777 & ~S_IWOTH;
   out->threshold = LogFileInt32(src, "log.throttleThreshold", 1000000, 0);
   out->limit = LogFileInt32(src, "log.throttleBytesPerSec", 1000, -1);
   if (out->limit == 0) {
      out->limit = -1;
   }
   if (out->noLogAfterThreshold) {
      out->limit = 0;
   }
   out->base.minLogLevel = LevelOf(ReadString(src, "log.fileLevel", "info", true), LOG_INFO);
   out->base.minStderrLevel =
      LevelOf(ReadString(src, "log.stderrLevel", "none", false), LOG_LEVEL_NONE);
   out->utcOffset = Log_GetUTCOffset();

   out->lineBuffer = static_cast<char *>(Util_SafeMalloc(kLineBufferSize));
   if (!ResolvePath(out, src)) {
      FileFree(&out->base);
      return nullptr;
   }
   return &out->base;
}

LogOutput *Log_InitWithFile(const char *appPrefix, Dictionary *settings, LogCfgInterface *cfg,
                            bool cleanUp)
{
   LogOutput *out = LogFileVariables(appPrefix, LOG_FILE_OUTPUT_NAME, settings, cfg);
   if (out == nullptr) {
      return nullptr;
   }
   if (cleanUp) {
      Log_RemoveOldLogFiles(out, nullptr, nullptr);
   }
   if (!Log_AddOutput(out)) {
      Log_FreeOutput(out);
      return nullptr;
   }
   if (cfg != nullptr) {
      ApplyModuleFilters(appPrefix, cfg);
   }
   return out;
}

LogOutput *Log_InitWithPath(const char *appPrefix, LogCfgInterface *cfg, const char *path)
{
   Dictionary *settings = Dictionary_Create();
   Dictionary_SetString(settings, path, "%s", "log.fileName");
   LogOutput *out = Log_InitWithFile(appPrefix, settings, cfg, false);
   Dictionary_Free(settings);
   return out;
}

bool Log_RemoveOldLogFiles(LogOutput *output, LogFileMatcher matcher, const char *prefix)
{
   LogFileOutput *out = AsFile(output);
   if (out == nullptr || out->keepOld <= 0 || !out->generatedName) {
      return false;
   }
   std::string dir, base;
   SplitPath(out->path, &dir, &base);
   if (dir.empty()) {
      dir = ".";
   }
   std::string ownPrefix = std::string(kMakerWord) + (out->suffix != nullptr ? "-" : "") +
                           (out->suffix != nullptr ? out->suffix : "");

   /* Without a matcher of the caller's, only names that start like ours
    * can match: the others are not kept from the listing. */
   char **names = nullptr;
   int count = matcher != nullptr
                  ? File_ListDirectory(dir.c_str(), &names)
                  : File_ListDirectoryWithPrefix(dir.c_str(), (ownPrefix + "-").c_str(), &names);
   std::vector<std::string> dead;
   std::string folder = JoinPath(dir, "");
   HostinfoProcessQuery query = Hostinfo_ProcessQueryBegin();
   for (int i = 0; i < count; i++) {
      int pid = 0;
      bool matches = matcher != nullptr ? matcher(names[i], prefix, &pid)
                                        : MatchGenerated(names[i], ownPrefix, &pid);
      if (matches && Hostinfo_ProcessQueryIsAlive(query, pid) == HOSTINFO_PROCESS_QUERY_DEAD) {
         dead.push_back(folder + names[i]);
      }
      free(names[i]);
   }
   free(names);
   Hostinfo_ProcessQueryEnd(query);

   /* The files collected are some of these: with no more of them than are
    * kept, none goes, and a start that finds only its kept files reads no
    * times. */
   if (dead.size() <= static_cast<size_t>(out->keepOld)) {
      return false;
   }
   std::vector<OldFile> old;
   for (std::string &path : dead) {
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
         old.push_back({std::move(path), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                            st.st_mtim.tv_nsec});
      }
   }
   if (old.size() <= static_cast<size_t>(out->keepOld)) {
      return false;
   }
   std::stable_sort(old.begin(), old.end(), [](const OldFile &a, const OldFile &b) {
      return a.modified < b.modified;
   });
   bool deleted = false;
   for (size_t i = 0; i < old.size() - static_cast<size_t>(out->keepOld); i++) {
      deleted |= File_Unlink(old[i].path.c_str()) == 0;
   }
   return deleted;
}

const char *LogFile_GetPath(LogOutput *output)
{
   LogFileOutput *out = AsFile(output);
   return out != nullptr ? out->path : nullptr;
}

bool LogFile_GetDescriptor(LogOutput *output, int *fd)
{
   LogFileOutput *out = AsFile(output);
   if (out == nullptr || !out->open || !FileIO_IsValid(&out->fd)) {
      return false;
   }
   *fd = out->fd.fd;
   return true;
}

bool LogFile_GetSettings(LogOutput *output, LogFileSettings *settings)
{
   LogFileOutput *out = AsFile(output);
   if (out == nullptr) {
      return false;
   }
   settings->keepOld = out->keepOld;
   settings->rotateSize = out->rotateSize;
   settings->throttleThreshold = out->threshold;
   settings->throttleBytesPerSec = out->limit;
   settings->useTimeStamps = out->prefix.useTimeStamps;
   settings->useMilliseconds = out->prefix.useMilliseconds;
   settings->useThreadName = out->prefix.useThreadName;
   settings->useLevelDesignator = out->prefix.useLevelDesignator;
   settings->useOpID = out->prefix.useOpID;
   settings->append = out->append;
   settings->syncAfterWrite = out->syncAfterWrite;
   settings->fastRotation = out->fastRotation;
   return true;
}

/*
 * The replaced output's lines move into its successor's file.  The old
 * file is deleted only once its content has been copied in full, so a
 * failed copy loses nothing.
 */
bool LogFileAdoptPrevious(LogOutput *newOutput, LogOutput *oldOutput)
{
   LogFileOutput *to = AsFile(newOutput);
   LogFileOutput *from = AsFile(oldOutput);
   if (to == nullptr || from == nullptr || !FileIO_IsValid(&to->fd)) {
      return false;
   }
   FileIODescriptor source;
   FileIO_Invalidate(&source);
   if (FileIO_Open(&source, from->path, FILEIO_ACCESS_READ | FILEIO_ACCESS_NOFOLLOW,
                   FILEIO_ACTION_OPEN_EXISTING) != FILEIO_SUCCESS) {
      Warning("Open failed on '%s': %s\n", from->path, Err_Errno2String(errno));
      return false;
   }
   if (to->append) {
      FileIO_Seek(&to->fd, 0, FILEIO_SEEK_END);
   } else {
      FileIO_Seek(&to->fd, 0, FILEIO_SEEK_BEGIN);
      FileIO_Truncate(&to->fd, 0);
      to->size = 0;
   }

   std::vector<char> chunk(kCopyChunk);
   bool copied = true;
   for (;;) {
      size_t got = 0;
      FileIOResult result = FileIO_Read(&source, chunk.data(), chunk.size(), &got);
      if (result != FILEIO_SUCCESS && result != FILEIO_EOF) {
         Warning("Read failed on '%s': %s\n", from->path, Err_Errno2String(errno));
         copied = false;
         break;
      }
      if (got > 0) {
         size_t written = WriteFully(&to->fd, chunk.data(), got);
         to->size += written;
         if (written != got) {
            Warning("Write failed on '%s': %s\n", to->path, Err_Errno2String(errno));
            copied = false;
            break;
         }
      }
      if (result == FILEIO_EOF || got < chunk.size()) {
         break;
      }
   }
   FileIO_Close(&source);
   if (copied) {
      File_Unlink(from->path);
   }
   return copied;
}

}  // extern "C"
