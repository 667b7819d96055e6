/*
 * Small utilities: see util.h.  Nothing here keeps state.
 */
#include "util/util.h"

#include <dlfcn.h>
#include <errno.h>
#include <getopt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "file/file.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "unicode/unicode.h"

extern "C" bool Util_ThrottleCount(uint32_t count)
{
   return count < 100 ||
          (count < 10000 && count % 100 == 0) ||
          (count < 1000000 && count % 10000 == 0) ||
          count % 1000000 == 0;
}

extern "C" bool Util_HexEncode(char *buffer, size_t bufferSize, const void *bytes,
                               size_t count, char separator)
{
   static const char digits[] = "0123456789ABCDEF";
   if (bufferSize == 0) {
      return false;
   }
   size_t room = separator != '\0' ? bufferSize / 3 : (bufferSize - 1) / 2;
   size_t n = count < room ? count : room;
   const unsigned char *in = static_cast<const unsigned char *>(bytes);
   char *out = buffer;
   for (size_t i = 0; i < n; i++) {
      if (i > 0 && separator != '\0') {
         *out++ = separator;
      }
      *out++ = digits[in[i] >> 4];
      *out++ = digits[in[i] & 0xF];
   }
   *out = '\0';
   return n == count;
}

extern "C" bool Util_HexEncodeSpaced(char *buffer, size_t bufferSize, const void *bytes,
                                     size_t count)
{
   return Util_HexEncode(buffer, bufferSize, bytes, count, ' ');
}

extern "C" int Util_CompareVersionStrings(const char *a, const char *b)
{
   int av[5] = {0, 0, 0, 0, 0};
   int bv[5] = {0, 0, 0, 0, 0};
   if (sscanf(a, "%d.%d.%d.%d.%d", &av[0], &av[1], &av[2], &av[3], &av[4]) < 1) {
      av[0] = 1;
   }
   if (sscanf(b, "%d.%d.%d.%d.%d", &bv[0], &bv[1], &bv[2], &bv[3], &bv[4]) < 1) {
      bv[0] = 1;
   }
   for (int i = 0; i < 5; i++) {
      if (av[i] != bv[i]) {
         return av[i] < bv[i] ? -1 : 1;
      }
   }
   return 0;
}

/* Internal: the short-option string Util_GetOpt hands to getopt_long. */
extern "C" char *UtilGetOptShortString(const UtilOption *opts, int mode, bool silent)
{
   std::string s;
   if (mode == UTIL_GETOPT_STOP) {
      s += '+';
   } else if (mode == UTIL_GETOPT_IN_ORDER) {
      s += '-';
   }
   if (silent) {
      s += ':';
   }
   for (const UtilOption *o = opts; o->name != nullptr || o->val != 0; o++) {
      if (o->val >= 1 && o->val <= 255) {
         s += (char)o->val;
         if (o->hasArg != UTIL_NO_ARGUMENT) {
            s += ':';
            if (o->hasArg == UTIL_OPTIONAL_ARGUMENT) {
               s += ':';
            }
         }
      }
   }
   return strdup(s.c_str());
}

extern "C" int Util_GetOpt(int argc, char * const *argv, const UtilOption *opts, int mode,
                           bool silent)
{
   size_t n = 0;
   while (opts[n].name != nullptr || opts[n].val != 0) {
      n++;
   }
   struct option *longOpts =
      static_cast<struct option *>(calloc(n + 1, sizeof(struct option)));
   char *shortOpts = UtilGetOptShortString(opts, mode, silent);
   if (longOpts == nullptr || shortOpts == nullptr) {
      free(longOpts);
      free(shortOpts);
      return -1;
   }
   size_t j = 0;
   for (size_t i = 0; i < n; i++) {
      if (opts[i].name != nullptr) {
         longOpts[j].name = opts[i].name;
         longOpts[j].has_arg = opts[i].hasArg;
         longOpts[j].flag = opts[i].flag;
         longOpts[j].val = opts[i].val;
         j++;
      }
   }
   int result = getopt_long(argc, argv, shortOpts, longOpts, nullptr);
   free(longOpts);
   free(shortOpts);
   return result;
}

extern "C" char *Util_SiblingPath(const char *path, const char *name, const char *extension)
{
   if (path == nullptr || (name == nullptr && extension == nullptr)) {
      Warning("%s: invalid use of function\n", __func__);
      return nullptr;
   }

   char *dirPart = nullptr;
   char *basePart = nullptr;
   File_GetPathName(path, &dirPart, &basePart);
   std::string dir = dirPart != nullptr ? dirPart : "";
   std::string base = basePart != nullptr ? basePart : "";
   free(dirPart);
   free(basePart);

   /*
    * A file directly under the root has an empty directory part; its sibling
    * still lives under the root, not in the working directory.
    */
   std::string prefix;
   if (!dir.empty() && dir != ".") {
      prefix = dir + "/";
   } else if (dir.empty() && path[0] == '/') {
      prefix = "/";
   }

   std::string result;
   if (name != nullptr) {
      result = Util_IsAbsolutePath(name) ? std::string(name) : prefix + name;
   } else {
      size_t dot = base.rfind('.');
      result = prefix + (dot == std::string::npos ? base : base.substr(0, dot));
   }
   if (extension != nullptr) {
      result += ".";
      result += extension;
   }
   return Util_SafeStrdup(result.c_str());
}

extern "C" void Util_Exit(int status)
{
   exit(status);
}

extern "C" void Util_ExitImmediately(int status)
{
   _exit(status);
}

extern "C" bool Util_IsRootUser(void)
{
   return geteuid() == 0;
}

extern "C" void *Posix_Dlopen(const char *pathName, int flags)
{
   int savedErrno = errno;
   char *path = nullptr;
   if (pathName != nullptr) {
      path = static_cast<char *>(Unicode_GetAllocBytes(pathName, STRING_ENCODING_DEFAULT));
      if (path == nullptr) {
         errno = ERANGE;
         return nullptr;
      }
   }
   errno = savedErrno;
   void *handle = dlopen(path, flags);
   savedErrno = errno;
   free(path);
   errno = savedErrno;
   return handle;
}

extern "C" char *Util_HashStringDecimal(const char *string)
{
   uint32_t h = 5381;
   for (const char *p = string; *p != '\0'; p++) {
      h = h * 33 + (uint32_t)(int32_t)(signed char)*p;
   }
   return Str_SafeAsprintf(nullptr, "%u", h);
}

extern "C" int Util_CompareUint64(const void *a, const void *b)
{
   uint64_t x = *static_cast<const uint64_t *>(a);
   uint64_t y = *static_cast<const uint64_t *>(b);
   if (x < y) {
      return -1;
   }
   return x > y ? 1 : 0;
}

extern "C" int FileLockMaxNumberCallback(const char *lockDir, const char *fileName,
                                         FileLockValues *memberValues,
                                         FileLockValues *myValues)
{
   (void)lockDir;
   (void)fileName;
   if (memberValues->lamportNumber > myValues->lamportNumber) {
      myValues->lamportNumber = memberValues->lamportNumber;
   }
   return 0;
}
