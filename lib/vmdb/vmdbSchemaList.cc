/*
 * The names a schema declares below a node, for callers that enumerate
 * what a subtree admits (command arrays and their operations) rather than
 * what it holds.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"

using namespace vmdb;

extern "C" int VmdbDb_GetSchemaChildren(VmdbDb *db, const char *path, char ***names, int *count)
{
   *names = nullptr;
   *count = 0;
   if (db == nullptr || path == nullptr || path[0] != '/') {
      return VMDB_E_INVALIDARG;
   }
   char schemaPath[VMDB_PATH_SIZE];
   int ret = VmdbUtil_GetSchemaPath(path, schemaPath);
   if (ret < 0) {
      return ret;
   }
   size_t len = strlen(schemaPath);
   if (len == 0 || schemaPath[len - 1] != '/') {
      if (len + 1 >= sizeof schemaPath) {
         return VMDB_E_BADPATH;
      }
      schemaPath[len] = '/';
      schemaPath[len + 1] = '\0';
   }
   DbLock lock(db);
   SchemaNode *node = FindSchema(db, schemaPath);
   if (node == nullptr) {
      return VMDB_E_NOTFOUND;
   }
   char **out = static_cast<char **>(calloc(node->children.size() + 1, sizeof *out));
   if (out == nullptr) {
      return VMDB_E_NOMEM;
   }
   int n = 0;
   for (const SchemaNode *c : node->children) {
      out[n] = strndup(c->name.data(), c->name.size());
      if (out[n] == nullptr) {
         for (int i = 0; i < n; i++) {
            free(out[i]);
         }
         free(out);
         return VMDB_E_NOMEM;
      }
      n++;
   }
   *names = out;
   *count = n;
   return VMDB_S_OK;
}

extern "C" int VmdbDb_GetSchemaChildrenBelow(VmdbDb *db, const char *path, const char *suffix,
                                             char ***paths, int *count)
{
   *paths = nullptr;
   *count = 0;
   if (db == nullptr || path == nullptr || path[0] != '/' || suffix == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   char schemaPath[VMDB_PATH_SIZE];
   int ret = VmdbUtil_GetSchemaPath(path, schemaPath);
   if (ret < 0) {
      return ret;
   }
   std::string top = schemaPath;
   if (top.empty() || top.back() != '/') {
      top += '/';
   }
   std::string_view end(suffix);
   std::vector<std::string> found;
   {
      DbLock lock(db);
      SchemaNode *start = FindSchema(db, top);
      if (start == nullptr) {
         return VMDB_S_OK;
      }
      /* One pass over the nodes themselves, not a look-up and a copy of
       * every name per node; the spelling is the caller's (an element's
       * name stays as given, not its schema form), grown and cut back in
       * one text as the walk goes down and up. */
      std::string spelt = path;
      auto visit = [&](auto &self, const SchemaNode *node) -> void {
         if (db->lazy != nullptr) [[unlikely]] {
            // As a look-up of the node by its path would.
            FillLazySchema(db, node->path, false);
         }
         size_t here = spelt.size();
         if (here > end.size() && std::string_view(spelt).substr(here - end.size()) == end) {
            for (const SchemaNode *c : node->children) {
               found.push_back(spelt);
               found.back().append(c->name).append("/");
            }
            return;
         }
         for (const SchemaNode *c : node->children) {
            spelt.append(c->name).append("/");
            self(self, c);
            spelt.resize(here);
         }
      };
      visit(visit, start);
   }
   char **out = static_cast<char **>(calloc(found.size() + 1, sizeof *out));
   if (out == nullptr) {
      return VMDB_E_NOMEM;
   }
   for (size_t i = 0; i < found.size(); i++) {
      out[i] = strdup(found[i].c_str());
      if (out[i] == nullptr) {
         for (size_t j = 0; j < i; j++) {
            free(out[j]);
         }
         free(out);
         return VMDB_E_NOMEM;
      }
   }
   *paths = out;
   *count = (int)found.size();
   return VMDB_S_OK;
}
