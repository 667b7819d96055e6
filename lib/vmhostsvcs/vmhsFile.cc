/*
 * The host file commands of "util/file/cmd/##/op" (find the writable part
 * of a path, list a directory, move, stat, make a directory, split a file
 * name) and the directory routines the disk and VM commands share.  Every
 * command runs inline; system errors map to the tree database's codes.
 */
#include <dirent.h>
#include <errno.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "file/file.h"
#include "log/log.h"
#include "system/posix.h"
#include "unicode/unicodeBase.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

// Codes for which this file uses plain numbers. kFirstFileItem is the first item number given to a
// file in a listing; numbers below it are left to directories.
constexpr int kNameTooLong = -61;
constexpr int kNotFound = -55;
constexpr uint32_t kFirstFileItem = 0x80000000u;

void Fail(VmdbCtx *ctx, const char *opPath, int code, const std::string &text)
{
   Log("Cmd %s failed: %s\n", opPath, text.c_str());
   VMHSCmd_SetError(ctx, opPath, code, "%s", text.c_str());
}

// The common end of the commands: a negative ret becomes an error with the database's own text for
// that code, anything else is done. Each command must get here or to Fail exactly once.
void Finish(VmdbCtx *ctx, const char *opPath, int ret)
{
   if (ret < 0) {
      Fail(ctx, opPath, ret, Vmdb_Err2String(ret));
   } else {
      VMHSCmd_SetDone(ctx, opPath, false);
   }
}

/* The filter as an unanchored extended expression: '*' matches anything,
 * every other character stands for itself. */
std::string FilterToRegex(const std::string &filter)
{
   std::string out;
   for (char c : filter) {
      // For example "*.log" becomes ".*\.log". As nothing ties the expression to the ends of a
      // name, it matches "a.log" and also "a.log.1".
      if (c == '*') {
         out += ".*";
      } else if (strchr("$()+.?[\\]^{}", c) != nullptr) {
         out += '\\';
         out += c;
      } else {
         out += c;
      }
   }
   return out;
}

}  // namespace

extern "C" {

// Gives callers one small set of codes for system errors. ENOENT and ENOTDIR both mean a bad path,
// EACCES and EROFS both mean no access.
int VMHSUtilFileErrnoToVmdb(int err)
{
   switch (err) {
   case ENOENT:
   case ENOTDIR:
      return VMDB_E_BADPATH;
   case EACCES:
   case EROFS:
      return VMDB_E_ACCESS;
   case ENAMETOOLONG:
      return kNameTooLong;
   // Also reached with 0, when a file routine fails without setting errno. The number is logged
   // because the code returned no longer tells it.
   default:
      Log("Error code %d returned as fail.\n", err);
      return VMDB_E_BADPATH;
   }
}

int VMHSUtilFileRename(const char *source, const char *destination)
{
   // Cleared first, so that an errno left over from an earlier call is not taken for the reason of
   // this failure. Note that File_Replace takes the destination first, the reverse of this
   // function's order.
   errno = 0;
   if (!File_Replace(destination, source)) {
      return VMHSUtilFileErrnoToVmdb(errno);
   }
   return 0;
}

int VMHSUtilFileMkdir(const char *directory)
{
   // errno is cleared for the same reason as in the rename. Missing parent directories are created
   // as well, as the routine works on the whole hierarchy.
   errno = 0;
   if (!File_CreateDirectoryHierarchyEx(directory, 0777, nullptr)) {
      return VMHSUtilFileErrnoToVmdb(errno);
   }
   return 0;
}

int VMHSUtilFileMkParentDir(const char *filePath)
{
   char *dir = nullptr;
   File_GetPathName(filePath, &dir, nullptr);
   // A name without a directory part needs no parent, so nothing is made and the result is 0.
   int ret = dir == nullptr || dir[0] == '\0' ? 0 : VMHSUtilFileMkdir(dir);
   free(dir);
   return ret;
}

int VMHS_MkParentDir(const char *filePath)
{
   return VMHSUtilFileMkParentDir(filePath);
}

// Splits a path into the part that exists and the part that does not. With only "/a" present,
// "/a/b/c" gives the existing path "/a" and the remaining path "b/c".
void VMHSCbUtilFileGetWritablePath(VmdbCtx *ctx, const char *opPath)
{
   int ret = 0;
   std::string given = vmhs::Read(ctx, "in/path/", &ret);
   char *full = ret >= 0 ? File_FullPath(given.c_str()) : nullptr;
   if (ret >= 0 && full == nullptr) {
      ret = VMDB_E_INVALIDARG;
   }
   if (ret < 0) {
      Finish(ctx, opPath, ret);
      return;
   }
   std::string path = full;
   free(full);
   char *volume = nullptr;
   File_SplitName(path.c_str(), &volume, nullptr, nullptr);
   std::string vol = volume != nullptr ? volume : "";
   free(volume);
   std::string remaining;
   // Moves the last component from path to the front of remaining until something exists. For
   // "/a/b/c" remaining is first "c", then "b/c". Stopping at the volume guarantees an end, since
   // path gets shorter in each round.
   while (path != vol && !File_Exists(path.c_str())) {
      size_t slash = path.rfind('/');
      std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
      remaining = remaining.empty() ? last : last + "/" + remaining;
      path = slash == std::string::npos ? "" : path.substr(0, slash);
   }
   // If not even the first component exists and the volume is empty, path has been cut down to
   // nothing, which stands for the root.
   if (path.empty()) {
      path = "/";
   }
   // The value says whether the existing part is a directory. If it is a plain file, nothing can
   // be created below it and the result is false.
   ret = Vmdb_SetBool(ctx, "out/writable/", File_IsDirectory(path.c_str()));
   if (ret >= 0) ret = Vmdb_Set(ctx, "out/remainingPath/", remaining.c_str());
   if (ret >= 0) ret = Vmdb_Set(ctx, "out/existingPath/", path.c_str());
   Finish(ctx, opPath, ret);
}

// Lists a directory under "out/item", filtered by name and by kind, then adds facts about its file
// system. ret guards each step, so the first failure skips the rest and reaches the single error
// exit at the end.
void VMHSCbUtilFileLs(VmdbCtx *ctx, const char *opPath)
{
   int ret = 0;
   std::string dir = vmhs::Read(ctx, "in/dir", &ret);
   std::string filter = "*";
   if (ret >= 0 && Vmdb_Exists(ctx, "in/filter") == 0) {
      filter = vmhs::Read(ctx, "in/filter", &ret);
   }
   bool listDirs = true;
   bool listFiles = true;
   if (ret >= 0) ret = Vmdb_GetBool(ctx, "in/listDirs", &listDirs);
   if (ret >= 0) ret = Vmdb_GetBool(ctx, "in/listFiles", &listFiles);
   if (ret >= 0) {
      // Removes the items of an earlier listing, which would otherwise mix with the new ones.
      // Having none to remove is no error.
      int unset = Vmdb_Unset(ctx, "out/item");
      ret = unset < 0 && unset != VMDB_E_NOTFOUND && unset != VMDB_E_NOVALUE ? unset : 0;
   }
   std::string failText;
   // With both kinds switched off the directory is not opened at all, but the free space and the
   // large file support are still written.
   if (ret >= 0 && (listDirs || listFiles)) {
      regex_t re;
      std::string pattern = FilterToRegex(filter);
      int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
      if (rc != 0) {
         char text[256];
         regerror(rc, &re, text, sizeof text);
         ret = VMDB_E_FAIL;
         failText = "Error compiling regex with pattern " + filter + ": " + text + "\n";
      } else {
         // A failure to open sets ret and leaves d null; the loop and closedir both test d, so
         // control still runs on to regfree.
         DIR *d = opendir(dir.c_str());
         if (d == nullptr) {
            ret = kNotFound;
            failText = strerror(errno);
         }
         uint32_t dirCount = 0;
         uint32_t fileCount = kFirstFileItem;
         while (d != nullptr && ret >= 0) {
            struct dirent *entry = readdir(d);
            if (entry == nullptr) {
               break;
            }
            if (regexec(&re, entry->d_name, 0, nullptr, 0) != 0) {
               continue;
            }
            char *utf8 = Unicode_AllocWithLength(entry->d_name, -1, STRING_ENCODING_DEFAULT);
            std::string name;
            if (utf8 == nullptr) {
               Log("%s: file '%s' in directory '%s' cannot be converted to UTF8\n",
                   "VMHSCbUtilFileLs", entry->d_name, dir.c_str());
               // An entry whose name cannot be converted is still listed, under a fixed text.
               // Several such entries in one directory therefore share the same path value and
               // differ only in their item number.
               name = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
            } else {
               name = utf8;
               free(utf8);
            }
            std::string joined = dir;
            if (!joined.empty() && joined.back() != '/') {
               joined += '/';
            }
            joined += entry->d_name;
            bool isDir = File_IsDirectory(joined.c_str());
            if ((isDir && !listDirs) || (!isDir && !listFiles)) {
               continue;
            }
            char element[32];
            // Directories count from 0 and files from 0x80000000, so the two never share a number:
            // the fourth directory is "#00000003", the second file "#80000001". The counter moves
            // only for entries that are listed, which leaves no gaps.
            snprintf(element, sizeof element, "out/item/#%.8x/", isDir ? dirCount++ : fileCount++);
            std::string e = element;
            ret = Vmdb_Set(ctx, (e + "type").c_str(), isDir ? "dir" : "file");
            if (ret >= 0) ret = Vmdb_Set(ctx, (e + "path").c_str(), name.c_str());
         }
         if (d != nullptr) {
            closedir(d);
         }
         regfree(&re);
      }
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt64(ctx, "out/bytesFree", (int64_t)File_GetFreeSpace(dir.c_str(), true));
   }
   if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, "out/supportsLargeFiles", File_SupportsLargeFiles(dir.c_str()));
   }
   if (ret < 0) {
      Log("%s failed: %s (%s)\n", "VMHSCbUtilFileLs", Vmdb_Err2String(ret), dir.c_str());
      // failText is set where the system or the regex library gave a better reason than the text
      // of the database code.
      Fail(ctx, opPath, ret, failText.empty() ? Vmdb_Err2String(ret) : failText);
      return;
   }
   VMHSCmd_SetDone(ctx, opPath, false);
}

void VMHSCbUtilFileMv(VmdbCtx *ctx, const char *opPath)
{
   int ret = 0;
   std::string src = vmhs::Read(ctx, "in/src", &ret);
   std::string dst = ret >= 0 ? vmhs::Read(ctx, "in/dst", &ret) : "";
   // With an empty source or destination nothing is moved and the command still ends as done.
   if (ret >= 0 && !src.empty() && !dst.empty()) {
      ret = VMHSUtilFileRename(src.c_str(), dst.c_str());
   }
   Finish(ctx, opPath, ret);
}

// An empty path is no error: the sizes and times are then 0 and the type flags false. A path whose
// status cannot be read ends with the bad path code, whatever errno says.
void VMHSCbUtilFileStat(VmdbCtx *ctx, const char *opPath)
{
   int ret = 0;
   std::string path = vmhs::Read(ctx, "in/path", &ret);
   struct stat st = {};
   int64_t size = 0;
   int64_t mtime = 0;
   if (ret >= 0 && !path.empty()) {
      if (Posix_Stat(path.c_str(), &st) != 0) {
         ret = VMDB_E_BADPATH;
      } else {
         size = File_GetSize(path.c_str());
         mtime = File_GetModTime(path.c_str());
      }
   }
   if (ret >= 0) ret = Vmdb_SetInt64(ctx, "out/size", size);
   // The three time nodes all receive the modification time.
   for (const char *node : {"out/atime", "out/mtime", "out/ctime"}) {
      if (ret >= 0) ret = Vmdb_SetInt64(ctx, node, mtime);
   }
   mode_t type = path.empty() ? 0 : (st.st_mode & S_IFMT);
   const struct {
      const char *node;
      mode_t type;
   } flags[] = {{"out/isFifo", S_IFIFO}, {"out/isDir", S_IFDIR},   {"out/isChr", S_IFCHR},
                {"out/isBlk", S_IFBLK},  {"out/isReg", S_IFREG},   {"out/isSock", S_IFSOCK}};
   // The type is compared as a whole and not bit by bit, because the type values share bits: on
   // Linux a block device (060000) contains the bits of a directory (040000), and a bit test would
   // report both.
   for (const auto &f : flags) {
      if (ret >= 0) ret = Vmdb_SetBool(ctx, f.node, type != 0 && type == f.type);
   }
   /* The status follows links: a link is never reported as one. */
   if (ret >= 0) ret = Vmdb_SetBool(ctx, "out/isLnk", false);
   Finish(ctx, opPath, ret);
}

void VMHSCbUtilFileMkdir(VmdbCtx *ctx, const char *opPath)
{
   int ret = 0;
   std::string dir = vmhs::Read(ctx, "in/dir", &ret);
   // An empty name creates nothing and ends as done.
   if (ret >= 0 && !dir.empty()) {
      ret = VMHSUtilFileMkdir(dir.c_str());
   }
   Finish(ctx, opPath, ret);
}

void VMHSCbUtilFileParse(VmdbCtx *ctx, const char *opPath)
{
   int ret = 0;
   std::string name = vmhs::Read(ctx, "in/filename", &ret);
   if (ret >= 0 && name.empty()) {
      ret = VMDB_E_INVALIDARG;
   }
   if (ret < 0) {
      Finish(ctx, opPath, ret);
      return;
   }
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(name.c_str(), &dir, &base);
   std::string b = base != nullptr ? base : "";
   // The suffix starts at the last dot and includes it: "b.tar.gz" gives the suffix ".gz" and the
   // base name "b.tar". Without a dot the suffix is empty; for ".profile" it is the whole name and
   // the base name is empty.
   size_t dot = b.rfind('.');
   std::string suffix = dot == std::string::npos ? "" : b.substr(dot);
   ret = Vmdb_Set(ctx, "out/dirname", dir != nullptr ? dir : "");
   if (ret >= 0) ret = Vmdb_Set(ctx, "out/suffix", suffix.c_str());
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, "out/basename", b.substr(0, b.size() - suffix.size()).c_str());
   }
   // dir and base are freed only after the last node is written, as the dirname is passed straight
   // from dir.
   free(dir);
   free(base);
   Finish(ctx, opPath, ret);
}

int VMHSUtilFileRegisterCallbacks(VMHSInstance *instance)
{
   using vmhs::Cmd;
   static const vmhs::Registration kCmds[] = {
      Cmd("util/file/cmd/##/op/getWritablePath", VMHSCbUtilFileGetWritablePath, false),
      Cmd("util/file/cmd/##/op/ls", VMHSCbUtilFileLs, false),
      Cmd("util/file/cmd/##/op/mv", VMHSCbUtilFileMv, false),
      Cmd("util/file/cmd/##/op/stat", VMHSCbUtilFileStat, false),
      Cmd("util/file/cmd/##/op/mkdir", VMHSCbUtilFileMkdir, false),
      Cmd("util/file/cmd/##/op/parse", VMHSCbUtilFileParse, false),
   };
   // The command paths in the table are relative, so the registry's current path has to be set to
   // the instance's root first; if that fails, nothing is registered.
   int ret = VMHSCmdReg_SetCurrentPath(instance->hostCmds, instance->rootPath);
   if (ret >= 0) {
      ret = vmhs::Register(instance->hostCmds, nullptr, instance, kCmds);
   }
   if (ret < 0) {
      Warning("%s failed: ret = %s\n", "VMHSUtilFileRegisterCallbacks", Vmdb_Err2String(ret));
   }
   return ret;
}

}  // extern "C"
