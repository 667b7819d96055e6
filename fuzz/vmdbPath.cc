/*
 * Fuzzes every path function with two texts from the input (split at the
 * first newline): results are absolute where they must be, end in "/", hold
 * at most 253 characters, and nothing is written past 254 bytes (the output
 * buffers are exactly that large, so an overrun shows under the address
 * sanitizer).
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vmdb/vmdb.h"

namespace {

void Check(bool ok)
{
   if (!ok) {
      abort();
   }
}

/* A successful result: at most 253 characters, ending in "/" unless
 * empty. */
void CheckResult(const char *out, bool absolute)
{
   size_t len = strnlen(out, VMDB_PATH_SIZE);
   Check(len <= VMDB_PATH_MAX);
   Check(!absolute || (len >= 1 && out[0] == '/'));
   Check(len == 0 || out[len - 1] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string input(reinterpret_cast<const char *>(data), size);
   input = input.substr(0, input.find('\0'));
   size_t cut = input.find('\n');
   std::string a = input.substr(0, cut);
   std::string b = cut == std::string::npos ? "" : input.substr(cut + 1);

   std::vector<char> out(VMDB_PATH_SIZE);
   if (VmdbUtil_GetAbsPath(a.c_str(), b.c_str(), out.data()) == 0) {
      CheckResult(out.data(), true);
   }
   if (a.size() <= VMDB_PATH_MAX) {
      std::vector<char> buffer(VMDB_PATH_SIZE);
      memcpy(buffer.data(), a.c_str(), a.size() + 1);
      int ret = VmdbUtil_MakeAbsPath(buffer.data(), b.c_str());
      if (ret == 0) {
         CheckResult(buffer.data(), true);
      } else {
         Check(strcmp(buffer.data(), a.c_str()) == 0);   // left as it was
      }
   }
   if (VmdbUtil_GetSchemaPath(a.c_str(), out.data()) == 0) {
      Check(strlen(out.data()) <= a.size());
   }
   if (VmdbUtil_GetRelPath(a.c_str(), b.c_str(), out.data()) == 0) {
      CheckResult(out.data(), false);
      // Back against the base it gives the path again.
      std::vector<char> again(VMDB_PATH_SIZE);
      std::vector<char> norm(VMDB_PATH_SIZE);
      if (VmdbUtil_GetAbsPath(b.c_str(), out.data(), again.data()) == 0 &&
          VmdbUtil_GetAbsPath("/", a.c_str(), norm.data()) == 0) {
         Check(strcmp(again.data(), norm.data()) == 0);
      }
   }
   if (VmdbUtil_InstantiatePath(a.c_str(), b.c_str(), out.data()) == 0) {
      CheckResult(out.data(), false);
   }
   if (VmdbUtil_GetPathLeaf(a.c_str(), out.data()) == 0) {
      Check(strchr(out.data(), '/') == nullptr && out[0] != '\0');
   }
   if (VmdbUtil_GetParentPath(a.c_str(), out.data()) == 0) {
      CheckResult(out.data(), false);
   }
   VmdbUtil_IsArrayElement(a.c_str());
   VmdbUtil_IsClientArrayElement(a.c_str());
   return 0;
}
