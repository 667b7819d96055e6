/*
 * The security policy file: configuration-file lines turned into a
 * sub-policy's rules in the tree ("<group> = <pattern>" a group rule,
 * "allow = <user group> <path group> <access>" an access cell).  The
 * caller holds the transaction; a line the tree refuses is skipped.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log/log.h"
#include "dictionary/dictionaryLine.h"
#include "vmdbsecure/vmdbStdSecPolicy.h"

namespace {

void AddGroupRule(VmdbCtx *ctx, const std::string &p, const char *group, const char *pattern)
{
   char element[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(ctx, (p + "secgroups/#").c_str(), element) < 0) {
      return;
   }
   std::string e = element;
   if (e.empty() || e.back() != '/') {
      e += "/";
   }
   Vmdb_Set(ctx, (e + "rule").c_str(), pattern);
   Vmdb_Set(ctx, (e + "group").c_str(), group);
}

void AddAllow(VmdbCtx *ctx, const std::string &p, const char *value)
{
   // The groups end at a blank or comma, the access also at a line end.
   size_t at = 0;
   auto next = [&](const char *seps) {
      at += strspn(value + at, seps);
      size_t n = strcspn(value + at, seps);
      std::string piece(value + at, n);
      at += n;
      return piece;
   };
   std::string userGroup = next(" \t,");
   std::string pathGroup = next(" \t,");
   std::string access = next(" \t,\r\n");
   if (userGroup.empty() || pathGroup.empty() || access.empty()) {
      return;
   }
   std::string user = p + "rules/#" + userGroup + "/";
   std::string cell = user + "#" + pathGroup + "/";
   Vmdb_Set(ctx, (user + "group").c_str(), userGroup.c_str());
   Vmdb_Set(ctx, (cell + "group").c_str(), pathGroup.c_str());
   Vmdb_Set(ctx, (cell + "access").c_str(), access.c_str());
}

}  // namespace

extern "C" int VmdbStdSecPolicyFile_ParseSecPolicyFile(VmdbCtx *ctx, FILE *file, const char *path)
{
   Warning("VmdbStdSecPolicyFile_ParseSecPolicyFile() using the security policy file\n");
   std::string p = path;
   for (;;) {
      char *line = nullptr;
      char *name = nullptr;
      char *value = nullptr;
      if (DictLLReadLine(file, &line, &name, &value) != DICTLL_READ_LINE) {
         break;
      }
      if (name != nullptr && value != nullptr) {
         if (strcmp(name, "allow") != 0) {
            Log("secGroup: '%s', '%s'\n", name, value);
            AddGroupRule(ctx, p, name, value);
         } else {
            Log("rules: '%s'\n", value);
            AddAllow(ctx, p, value);
         }
      }
      free(line);
      free(name);
      free(value);
   }
   return 0;
}
