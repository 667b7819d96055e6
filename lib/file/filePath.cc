/*
 * Path text: splitting, joining and rewriting UTF-8 paths without touching
 * the file system.  "/" is the only separator; there are no volumes, so the
 * volume part of a split is always empty.  Every result is a new string.
 */
#include <stdarg.h>
#include <string.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileInt.h"
#include "core/safeAlloc.h"

namespace {

/* Length of text with every trailing '/' dropped. */
size_t LengthWithoutTrailingSlashes(const std::string &text)
{
   size_t len = text.size();
   while (len > 0 && text[len - 1] == DIRSEPC) {
      len--;
   }
   return len;
}

/* Offset of the last component's extension dot, or npos. */
size_t ExtensionDot(const std::string &path)
{
   size_t slash = path.rfind(DIRSEPC);
   size_t start = slash == std::string::npos ? 0 : slash + 1;
   size_t dot = path.rfind('.');
   if (dot == std::string::npos || dot < start) {
      return std::string::npos;
   }
   return dot;
}

} // namespace

char *FileStrdup(const std::string &s)
{
   return Util_SafeStrdup(s.c_str());
}

extern "C" {

void File_SplitName(const char *pathName, char **volume, char **directory, char **base)
{
   std::string path = pathName != NULL ? pathName : "";
   size_t slash = path.rfind(DIRSEPC);
   size_t cut = slash == std::string::npos ? 0 : slash + 1;

   if (volume != NULL) {
      *volume = Util_SafeStrdup("");
   }
   if (directory != NULL) {
      *directory = FileStrdup(path.substr(0, cut));
   }
   if (base != NULL) {
      *base = FileStrdup(path.substr(cut));
   }
}

void File_GetPathName(const char *fullPath, char **pathName, char **base)
{
   std::string path = fullPath != NULL ? fullPath : "";
   size_t slash = path.rfind(DIRSEPC);

   if (slash == std::string::npos) {
      if (pathName != NULL) {
         *pathName = Util_SafeStrdup("");
      }
      if (base != NULL) {
         *base = FileStrdup(path);
      }
      return;
   }
   if (base != NULL) {
      *base = FileStrdup(path.substr(slash + 1));
   }
   if (pathName != NULL) {
      std::string dir = path.substr(0, slash);
      *pathName = FileStrdup(dir.substr(0, LengthWithoutTrailingSlashes(dir)));
   }
}

char *File_StripSlashes(const char *path)
{
   std::string text = path != NULL ? path : "";
   size_t slash = text.rfind(DIRSEPC);
   size_t cut = slash == std::string::npos ? 0 : slash + 1;

   if (cut != text.size()) {
      return FileStrdup(text);
   }
   /* The base is empty: the directory part loses its trailing slashes. */
   return FileStrdup(text.substr(0, LengthWithoutTrailingSlashes(text)));
}

char *File_DirectoryOf(const char *pathName)
{
   char *dir = NULL;
   File_GetPathName(pathName, &dir, NULL);
   if (dir != NULL && dir[0] != '\0') {
      return dir;
   }
   free(dir);
   return FileStrdup(".");
}

char *File_ResolveIn(const char *dirName, const char *name)
{
   const char *n = name != NULL ? name : "";
   if (File_IsFullPath(n)) {
      return FileStrdup(n);
   }
   return FileStrdup(std::string(dirName != NULL ? dirName : ".") + DIRSEPS + n);
}

void File_ToParentDirectory(char **path)
{
   std::string text = *path != NULL ? *path : "";
   text.resize(LengthWithoutTrailingSlashes(text));
   size_t slash = text.rfind(DIRSEPC);
   std::string parent;
   if (slash == std::string::npos) {
      parent = text.empty() && *path != NULL && **path == DIRSEPC ? DIRSEPS : ".";
   } else {
      parent = text.substr(0, slash);
      parent.resize(LengthWithoutTrailingSlashes(parent));
      if (parent.empty()) {
         parent = DIRSEPS;
      }
   }
   free(*path);
   *path = FileStrdup(parent);
}

char *File_PathJoin(const char *dirName, const char *baseName)
{
   const char *name = baseName != NULL ? baseName : "";
   while (*name == DIRSEPC) {
      name++;
   }
   char *dir = File_StripSlashes(dirName);
   std::string joined = std::string(dir) + DIRSEPS + name;
   free(dir);
   return FileStrdup(joined);
}

char *File_RemoveExtension(const char *pathName)
{
   std::string path = pathName != NULL ? pathName : "";
   size_t dot = ExtensionDot(path);
   return FileStrdup(dot == std::string::npos ? path : path.substr(0, dot));
}

char *File_ReplaceExtension(const char *pathName, const char *newExtension,
                            uint32_t numExtensions, ...)
{
   std::string path = pathName != NULL ? pathName : "";
   std::string ext = newExtension != NULL ? newExtension : "";
   size_t dot = ExtensionDot(path);

   if (dot == std::string::npos) {
      return FileStrdup(path + ext);
   }
   if (numExtensions == 0) {
      return FileStrdup(path.substr(0, dot) + ext);
   }

   bool known = false;
   va_list args;
   va_start(args, numExtensions);
   for (uint32_t i = 0; i < numExtensions; i++) {
      const char *old = va_arg(args, const char *);
      if (old != NULL && path.compare(dot, std::string::npos, old) == 0) {
         known = true;
      }
   }
   va_end(args);

   return FileStrdup(known ? path.substr(0, dot) + ext : path + ext);
}

char *File_MapPathPrefix(const char *oldPath, const char **oldPrefixes,
                         const char **newPrefixes, size_t numPrefixes)
{
   if (oldPath == NULL) {
      return NULL;
   }
   std::string path = oldPath;
   for (size_t i = 0; i < numPrefixes; i++) {
      std::string oldPrefix = oldPrefixes[i];
      oldPrefix.resize(LengthWithoutTrailingSlashes(oldPrefix));
      if (path.compare(0, oldPrefix.size(), oldPrefix) != 0) {
         continue;
      }
      if (path.size() > oldPrefix.size() && path[oldPrefix.size()] != DIRSEPC) {
         continue;
      }
      std::string newPrefix = newPrefixes[i];
      newPrefix.resize(LengthWithoutTrailingSlashes(newPrefix));
      return FileStrdup(newPrefix + path.substr(oldPrefix.size()));
   }
   return NULL;
}

char *File_PrependToPath(const char *searchPath, const char *elem)
{
   std::string element = elem != NULL ? elem : "";
   if (searchPath == NULL || *searchPath == '\0') {
      return FileStrdup(element);
   }

   std::vector<std::string> items;
   std::string rest = searchPath;
   size_t start = 0;
   while (true) {
      size_t semi = rest.find(';', start);
      items.push_back(rest.substr(start, semi == std::string::npos ? std::string::npos
                                                                   : semi - start));
      if (semi == std::string::npos) {
         break;
      }
      start = semi + 1;
   }

   std::string result = element;
   bool removed = false;
   for (const auto &item : items) {
      if (!removed && item == element) {
         removed = true;
         continue;
      }
      result += ";" + item;
   }
   return FileStrdup(result);
}

bool File_IsFullPath(const char *pathName)
{
   return pathName != NULL && pathName[0] == DIRSEPC;
}

/*
 * A plain prefix test would count /a/bc as below /a/b; the prefix has to end
 * at a component boundary.
 */
bool File_IsSubPathOf(const char *base, const char *path)
{
   char *fullBase = File_FullPath(base);
   char *fullPath = File_FullPath(path);
   bool result = false;

   if (fullBase != NULL && fullPath != NULL) {
      size_t len = strlen(fullBase);
      if (strncmp(fullPath, fullBase, len) == 0) {
         result = fullPath[len] == '\0' || fullPath[len] == DIRSEPC ||
                  (len > 0 && fullBase[len - 1] == DIRSEPC);
      }
   }
   free(fullBase);
   free(fullPath);
   return result;
}

char *FileStripLastComponent(const char *path)
{
   if (path == NULL) {
      return NULL;
   }
   std::string text = path;
   text.resize(LengthWithoutTrailingSlashes(text));
   size_t slash = text.rfind(DIRSEPC);
   if (slash == std::string::npos) {
      return NULL;
   }
   std::string dir = text.substr(0, slash);
   dir.resize(LengthWithoutTrailingSlashes(dir));
   if (dir.empty()) {
      /* Only the root is left; stripping the root itself gives nothing. */
      return text.empty() ? NULL : Util_SafeStrdup(DIRSEPS);
   }
   return FileStrdup(dir);
}

} // extern "C"
