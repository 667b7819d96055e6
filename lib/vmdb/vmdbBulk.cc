/*
 * A subtree written anew in one commit: its old nodes go and its values are
 * made straight into the data tree, one search of the node map per node,
 * instead of queuing each value in a transaction and making it again at the
 * commit.  What readers, watches, the policy and the peers see is what one
 * transaction of the unset and the sets, in the same order, gives them.
 */
#include <string.h>

#include <new>

#include "log/log.h"
#include "vmdb/vmdbCbInt.h"
#include "vmdb/vmdbCtxInt.h"

namespace vmdb {

namespace {

bool Below(std::string_view path, std::string_view top)
{
   return path.size() > top.size() && path.compare(0, top.size(), top) == 0;
}

/* path's node, made with its missing ancestors; parent, when not NULL, is
 * the node of path's parent, and owned, when not NULL, path's own text for
 * a new node to take. */
DataNode *Make(VmdbDb *db, std::string_view path, uint64_t gen, DataNode *parent,
               std::string *owned = nullptr)
{
   if (path == "/") {
      return &db->data;
   }
   auto at = db->nodes.lower_bound(path);
   if (at != db->nodes.end() && at->first == path) {
      return at->second.get();
   }
   if (parent == nullptr) {
      size_t cut = path.rfind('/', path.size() - 2);
      parent = Make(db, path.substr(0, cut + 1), gen, nullptr);
   }
   auto node = std::make_unique<DataNode>();
   if (owned != nullptr) {
      node->path = std::move(*owned);
   } else {
      node->path = path;
   }
   node->parent = parent;
   node->gen = gen;
   DataNode *raw = node.get();
   db->nodes.emplace_hint(at, std::string_view(raw->path), std::move(node));
   raw->prev = parent->last;
   (parent->last != nullptr ? parent->last->next : parent->first) = raw;
   parent->last = raw;
   return raw;
}

struct Value {
   std::string path;                     /* absolute, real */
   const char *text;
   SchemaNode *schema;
};

}  // namespace

}  // namespace vmdb

using namespace vmdb;

extern "C" {

int Vmdb_ReplaceSubtree(VmdbCtx *ctx, const char *top, const VmdbSubtreeValue *values,
                        size_t count)
{
   if (ctx == nullptr || top == nullptr || (values == nullptr && count != 0)) {
      return VMDB_E_INVALIDARG;
   }
   if (ctx->txn != nullptr) {
      return VMDB_E_INTRANSACTION;
   }
   VmdbDb *db = ctx->db;
   DbLock lock(db);
   Resolved r;
   int ret = Resolve(ctx, top, &r);
   if (ret < 0) {
      return ret;
   }
   const Origin origin = CtxOrigin(ctx);
   std::string base = r.real;
   char schemaPath[VMDB_PATH_SIZE];
   VmdbUtil_GetSchemaPath(base.c_str(), schemaPath);
   const size_t baseSchemaLen = strlen(schemaPath);
   std::vector<Value> sets;
   try {
      sets.reserve(count);
      char real[VMDB_PATH_SIZE];
      for (size_t i = 0; i < count; i++) {
         if (values[i].path == nullptr || values[i].path[0] == '/') {
            return VMDB_E_INVALIDARG;
         }
         if ((ret = ResolvePath(base.c_str(), values[i].path, real, base.size())) < 0) {
            return ret;
         }
         if (!Below(real, base)) {
            return VMDB_E_INVALIDARG;
         }
         // Only the part below the top needs its schema form.
         VmdbUtil_GetSchemaPath(real + base.size(), schemaPath + baseSchemaLen);
         SchemaNode *schema = FindSchema(db, schemaPath);
         if (schema == nullptr) {
            // Not declared as written: a cross reference on the way, which
            // would take the value elsewhere, or nothing.
            if ((ret = Resolve(ctx, real, &r)) < 0) {
               return ret;
            }
            return VMDB_E_INVALIDARG;
         }
         if (values[i].text != nullptr &&
             (ret = CheckValue(db, *schema, real, values[i].text)) < 0) {
            return ret;
         }
         sets.push_back({real, values[i].text, schema});
      }
   } catch (const std::bad_alloc &) {
      return VMDB_E_NOMEM;
   }
   if ((ret = CheckWrite(db, kUnset, base, origin)) < 0) {
      return ret;
   }
   for (const Value &v : sets) {
      if ((ret = CheckWrite(db, kSet, v.path, origin)) < 0) {
         return ret;
      }
   }

   uint64_t gen = ++db->gen;
   CommitNotes notes(db);
   std::vector<Change> changes;
   const bool observed = db->observer != nullptr;
   try {
      if (DataNode *old = FindData(db, base)) {
         notes.Unset(base);
         auto w = db->opWriters.lower_bound(base);
         while (w != db->opWriters.end() && w->first.compare(0, base.size(), base) == 0) {
            w = db->opWriters.erase(w);
         }
         RemoveNode(db, old);
         if (observed) {
            changes.push_back({kUnset, base, false, {}});
         }
      }
      DataNode *lastParent = nullptr;
      for (Value &v : sets) {
         size_t cut = v.path.rfind('/', v.path.size() - 2);
         std::string_view parentPath = std::string_view(v.path).substr(0, cut + 1);
         if (lastParent == nullptr || lastParent->path != parentPath) {
            lastParent = Make(db, parentPath, gen, nullptr);
         }
         // A new node takes the value's text; from here on it is read
         // through the node.
         DataNode *n = Make(db, v.path, gen, lastParent, &v.path);
         std::string_view path = n->path;
         n->hasValue = v.text != nullptr;
         if (v.text != nullptr) {
            n->value = v.text;
         } else {
            n->value.clear();
         }
         n->gen = gen;
         n->schema = v.schema;
         if (n->Name() == "op") {
            auto &slot = db->opWriters[n->path];
            slot.first = origin.identity != nullptr;
            slot.second = origin.identity != nullptr ? origin.identity : "";
         }
         notes.Set(path, n->hasValue, n->value);
         if (observed) {
            changes.push_back({kSet, n->path, n->hasValue, n->value});
         }
      }
   } catch (const std::bad_alloc &) {
      // As a transaction's commit: what was applied stays, consistent.
      Log("Vmdb_ReplaceSubtree: out of memory\n");
      notes.Finish();
      return VMDB_E_NOMEM;
   }
   notes.Finish();
   if (observed && !changes.empty()) {
      db->observer->Committed(db, changes, origin);
   }
   return VMDB_S_OK;
}

}  // extern "C"
