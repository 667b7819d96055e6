/*
 * Path utilities.  Every function reads its input as a list of names and
 * writes its result whole or not at all, into at most VMDB_PATH_SIZE bytes.
 */
#include "vmdb/vmdb.h"

#include <string.h>

#include <string_view>

#include "vmdb/vmdbInt.h"

namespace vmdb {

/* Names of a path; false for an empty name inside it ("a//b").  A final "/"
 * ends the last name, a leading one marks the path absolute. */
bool SplitPath(std::string_view path, PathNames &names, bool *absolute)
{
   names.clear();
   *absolute = !path.empty() && path[0] == '/';
   size_t pos = *absolute ? 1 : 0;
   while (pos < path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string_view::npos) {
         end = path.size();
      }
      if (end == pos || !names.push_back(path.substr(pos, end - pos))) {
         return false;
      }
      pos = end + 1;
   }
   return true;
}

static bool HasUp(const PathNames &names)
{
   for (std::string_view n : names) {
      if (n == "..") {
         return true;
      }
   }
   return false;
}

/* Joins names as "/a/b/" (absolute) or "a/b/"; -16 when over the limit. */
int JoinPath(const PathNames &names, bool absolute, char *out)
{
   size_t len = absolute ? 1 : 0;
   for (std::string_view n : names) {
      len += n.size() + 1;
   }
   if (len > VMDB_PATH_MAX) {
      return VMDB_E_BADPATH;
   }
   char *p = out;
   if (absolute) {
      *p++ = '/';
   }
   for (std::string_view n : names) {
      memcpy(p, n.data(), n.size());
      p += n.size();
      *p++ = '/';
   }
   *p = '\0';
   return VMDB_S_OK;
}

std::string_view SchemaName(std::string_view name)
{
   if (name.size() >= 2 && name[0] == '#' && name[1] == '#') {
      return "##";
   }
   if (!name.empty() && name[0] == '#') {
      return "#";
   }
   return name;
}

/* An absolute path already in its resolved form ("/a/b/" or "/a/b"):
 * copied as it is, with its final "/". */
static bool CopyIfPlain(const char *path, char *out)
{
   size_t i = 1;
   size_t nameStart = 1;
   for (;; i++) {
      char c = path[i];
      if (c != '/' && c != '\0') {
         continue;
      }
      size_t len = i - nameStart;
      if ((len == 0 && c == '/') || (len == 2 && path[nameStart] == '.' && path[nameStart + 1] == '.')) {
         return false;
      }
      if (c == '\0') {
         break;
      }
      nameStart = i + 1;
   }
   bool slash = path[i - 1] == '/';
   if (i + (slash ? 0 : 1) > VMDB_PATH_MAX) {
      return false;
   }
   memmove(out, path, i);
   if (!slash) {
      out[i++] = '/';
   }
   out[i] = '\0';
   return true;
}

/* The length of text from start if every name in it is plain (not empty
 * inside it, not ".."); -1 if not. */
static long PlainLength(const char *text, size_t start)
{
   size_t end = start + strlen(text + start);
   for (size_t i = start; i < end;) {
      const char *slash = static_cast<const char *>(memchr(text + i, '/', end - i));
      size_t stop = slash == nullptr ? end : (size_t)(slash - text);
      size_t len = stop - i;
      if ((len == 0 && slash != nullptr) ||
          (len == 2 && text[i] == '.' && text[i + 1] == '.')) {
         return -1;
      }
      i = stop + 1;
   }
   return (long)end;
}

/* A relative path of plain names below a plain absolute base: the two
 * joined as they are.  False when either needs the general way. */
static bool JoinIfPlain(const char *base, size_t plainBaseLen, const char *path, char *out,
                        int *ret)
{
   if (base[0] != '/') {
      return false;
   }
   long baseLen = plainBaseLen != 0 ? (long)plainBaseLen : PlainLength(base, 1);
   if (baseLen < 0 || baseLen > VMDB_PATH_MAX || base[baseLen - 1] != '/') {
      return false;
   }
   long pathLen = PlainLength(path, 0);
   if (pathLen < 0) {
      return false;
   }
   bool slash = pathLen == 0 || path[pathLen - 1] == '/';
   size_t total = (size_t)baseLen + (size_t)pathLen + (slash ? 0 : 1);
   if (total > VMDB_PATH_MAX) {
      *ret = VMDB_E_BADPATH;
      return true;
   }
   char result[VMDB_PATH_SIZE];
   memcpy(result, base, (size_t)baseLen);
   memcpy(result + baseLen, path, (size_t)pathLen);
   if (!slash) {
      result[total - 1] = '/';
   }
   result[total] = '\0';
   memcpy(out, result, total + 1);
   *ret = VMDB_S_OK;
   return true;
}

bool ParentInPlace(char *path)
{
   if (path[0] != '/') {
      return false;
   }
   long len = PlainLength(path, 1);
   if (len < 2 || len > VMDB_PATH_MAX || path[len - 1] != '/') {
      return false;
   }
   size_t cut = std::string_view(path, (size_t)len).rfind('/', (size_t)len - 2);
   path[cut + 1] = '\0';
   return true;
}

int ResolvePath(const char *base, const char *path, char *out, size_t plainBaseLen)
{
   if (base == nullptr || path == nullptr) {
      return VMDB_E_BADPATH;
   }
   if (path[0] == '/' && CopyIfPlain(path, out)) {
      return VMDB_S_OK;
   }
   int joined;
   if (path[0] != '/' && JoinIfPlain(base, plainBaseLen, path, out, &joined)) {
      return joined;
   }
   PathNames names;
   bool absolute;
   if (path[0] == '/') {
      absolute = true;
   } else {
      size_t baseLen = strlen(base);
      if (baseLen > VMDB_PATH_MAX || baseLen == 0 || base[baseLen - 1] != '/' ||
          !SplitPath(base, names, &absolute) || !absolute || HasUp(names)) {
         return VMDB_E_BADPATH;
      }
   }
   PathNames rel;
   bool relAbsolute;
   if (!SplitPath(path, rel, &relAbsolute)) {
      return VMDB_E_BADPATH;
   }
   for (std::string_view n : rel) {
      if (n == "..") {
         if (names.empty()) {
            return VMDB_E_BADPATH;
         }
         names.pop_back();
      } else if (!names.push_back(n)) {
         return VMDB_E_BADPATH;
      }
   }
   char result[VMDB_PATH_SIZE];
   int ret = JoinPath(names, true, result);
   if (ret == VMDB_S_OK) {
      memcpy(out, result, strlen(result) + 1);
   }
   return ret;
}

}  // namespace vmdb

using namespace vmdb;

extern "C" {

int VmdbUtil_MakeAbsPath(char *buffer, const char *path)
{
   return ResolvePath(buffer, path, buffer);
}

int VmdbUtil_GetAbsPath(const char *base, const char *path, char *out)
{
   return ResolvePath(base, path, out);
}

int VmdbUtil_GetSchemaPath(const char *path, char *out)
{
   if (path == nullptr || strnlen(path, VMDB_PATH_SIZE) > VMDB_PATH_MAX) {
      return VMDB_E_BADPATH;
   }
   // One pass, name by name; the result is never longer than the path, so
   // in place works.
   const char *p = path;
   char *o = out;
   while (*p != '\0') {
      if (*p == '/') {
         *o++ = *p++;
         continue;
      }
      if (*p == '#') {
         *o++ = *p++;
         if (*p == '#') {
            *o++ = *p++;
         }
         while (*p != '\0' && *p != '/') {
            p++;
         }
         continue;
      }
      while (*p != '\0' && *p != '/') {
         *o++ = *p++;
      }
   }
   *o = '\0';
   return VMDB_S_OK;
}

int VmdbUtil_GetRelPath(const char *path, const char *base, char *out)
{
   if (path == nullptr || base == nullptr) {
      return VMDB_E_BADPATH;
   }
   PathNames to, from;
   bool toAbs, fromAbs;
   if (!SplitPath(path, to, &toAbs) || !SplitPath(base, from, &fromAbs) || !toAbs || !fromAbs ||
       HasUp(to) || HasUp(from)) {
      return VMDB_E_BADPATH;
   }
   size_t common = 0;
   while (common < to.size() && common < from.size() && to[common] == from[common]) {
      common++;
   }
   PathNames rel;
   for (size_t i = common; i < from.size(); i++) {
      rel.push_back("..");
   }
   for (size_t i = common; i < to.size(); i++) {
      if (!rel.push_back(to[i])) {
         return VMDB_E_BADPATH;
      }
   }
   return JoinPath(rel, false, out);
}

int VmdbUtil_InstantiatePath(const char *path, const char *pattern, char *out)
{
   if (path == nullptr || pattern == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   PathNames names, shape;
   bool pathAbs, shapeAbs;
   if (!SplitPath(path, names, &pathAbs) || !SplitPath(pattern, shape, &shapeAbs) ||
       pathAbs != shapeAbs) {
      return VMDB_E_INVALIDARG;
   }
   for (size_t i = 0; i < shape.size() && i < names.size(); i++) {
      if (SchemaName(names[i]) == shape[i] && (shape[i] == "#" || shape[i] == "##")) {
         shape.set(i, names[i]);
      } else if (names[i] != shape[i]) {
         return VMDB_E_INVALIDARG;
      }
   }
   return JoinPath(shape, shapeAbs, out);
}

int VmdbUtil_GetPathLeaf(const char *path, char *out)
{
   PathNames names;
   bool absolute;
   if (path == nullptr || strlen(path) > VMDB_PATH_MAX || !SplitPath(path, names, &absolute) ||
       names.empty()) {
      return VMDB_E_BADPATH;
   }
   std::string_view leaf = names.back();
   memmove(out, leaf.data(), leaf.size());
   out[leaf.size()] = '\0';
   return VMDB_S_OK;
}

int VmdbUtil_GetParentPath(const char *path, char *out)
{
   PathNames names;
   bool absolute;
   if (path == nullptr || strlen(path) > VMDB_PATH_MAX || !SplitPath(path, names, &absolute) ||
       names.empty()) {
      return VMDB_E_BADPATH;
   }
   names.pop_back();
   char result[VMDB_PATH_SIZE];
   JoinPath(names, absolute, result);
   memcpy(out, result, strlen(result) + 1);
   return VMDB_S_OK;
}

bool VmdbUtil_IsArrayElement(const char *path)
{
   PathNames names;
   bool absolute;
   return path != nullptr && SplitPath(path, names, &absolute) && !names.empty() &&
          names.back()[0] == '#';
}

bool VmdbUtil_IsClientArrayElement(const char *path)
{
   PathNames names;
   bool absolute;
   return path != nullptr && SplitPath(path, names, &absolute) && !names.empty() &&
          names.back().size() >= 2 && names.back()[0] == '#' && names.back()[1] == '#';
}

}  // extern "C"
