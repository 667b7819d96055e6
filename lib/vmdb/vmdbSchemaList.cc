/*
 * The names a schema declares below a node, for callers that enumerate
 * what a subtree admits (command arrays and their operations) rather than
 * what it holds.
 */
#include <stdlib.h>
#include <string.h>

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
