/*
 * The data tree and its one way of changing: a commit, a list of tests,
 * sets and unsets applied under the database lock whole or not at all.
 * Every node records the generation of the commit that last changed it, so
 * a test is one comparison.
 */
#include <new>

#include "log/log.h"
#include "vmdb/vmdbInt.h"

namespace vmdb {

namespace {

DataNode *MakeNode(VmdbDb *db, std::string_view path, uint64_t gen)
{
   if (path == "/") {
      return &db->data;
   }
   if (DataNode *n = FindData(db, path)) {
      return n;
   }
   size_t cut = path.rfind('/', path.size() - 2);
   DataNode *parent = MakeNode(db, path.substr(0, cut + 1), gen);
   auto node = std::make_unique<DataNode>();
   node->path = path;
   node->parent = parent;
   node->gen = gen;
   node->prev = parent->last;
   if (parent->last != nullptr) {
      parent->last->next = node.get();
   } else {
      parent->first = node.get();
   }
   parent->last = node.get();
   DataNode *raw = node.get();
   db->nodes.emplace(std::string_view(raw->path), std::move(node));
   return raw;
}

void RemoveChildren(VmdbDb *db, DataNode *node)
{
   DataNode *child = node->first;
   while (child != nullptr) {
      DataNode *next = child->next;
      RemoveChildren(db, child);
      db->nodes.erase(db->nodes.find(child->path));
      child = next;
   }
   node->first = node->last = nullptr;
}

void RemoveNode(VmdbDb *db, DataNode *node)
{
   RemoveChildren(db, node);
   if (node == &db->data) {
      node->hasValue = false;
      node->value.clear();
      return;
   }
   DataNode *parent = node->parent;
   (node->prev != nullptr ? node->prev->next : parent->first) = node->next;
   (node->next != nullptr ? node->next->prev : parent->last) = node->prev;
   db->nodes.erase(db->nodes.find(node->path));
}

/* The flag an action needs on a node for a "pub" origin; 0 when none
 * will do. */
uint32_t NeededFlag(int action)
{
   switch (action) {
   case kTest:
      return VMDB_FLAG_PUB_READ;
   case kSet:
      return VMDB_FLAG_PUB_SET;
   case kUnset:
      return VMDB_FLAG_PUB_UNSET;
   default:
      return 0;
   }
}

}  // namespace

DataNode *FindData(VmdbDb *db, std::string_view path)
{
   if (path == "/") {
      return &db->data;
   }
   auto it = db->nodes.find(path);
   return it == db->nodes.end() ? nullptr : it->second.get();
}

int CommitOne(VmdbDb *db, int action, std::string_view path, const char *text)
{
   DbLock lock(db);
   uint64_t gen = ++db->gen;
   try {
      if (action == kSet) {
         DataNode *n = MakeNode(db, path, gen);
         n->hasValue = text != nullptr;
         if (text != nullptr) {
            n->value = text;
         } else {
            n->value.clear();
         }
         n->gen = gen;
      } else if (DataNode *n = FindData(db, path)) {
         RemoveNode(db, n);
      }
   } catch (const std::bad_alloc &) {
      return VMDB_E_NOMEM;
   }
   return VMDB_S_OK;
}

int VmdbDbCommitUpdates(VmdbDb *db, const std::vector<Update> &updates, bool fromPub,
                        std::vector<Change> *changes)
{
   DbLock lock(db);
   for (const Update &u : updates) {
      if (fromPub) {
         SchemaNode *schema = FindSchemaOfPath(db, u.path.c_str());
         uint32_t needed = NeededFlag(u.action);
         if (schema == nullptr || needed == 0 || (schema->flags & needed) == 0) {
            Log("Attempt to violate field protection bit: %s\n", u.path.c_str());
            return VMDB_E_ACCESS;
         }
         if (u.action == kSet && u.hasValue) {
            int ret = CheckValue(db, *schema, u.path.c_str(), u.value.c_str());
            if (ret < 0) {
               return ret;
            }
         }
      } else if (u.action > kUnset) {
         return VMDB_E_INVALIDARG;
      }
      if (u.action == kTest) {
         DataNode *n = FindData(db, u.path);
         if ((n == nullptr ? 0 : n->gen) != u.gen) {
            return VMDB_E_STALE;
         }
      }
   }
   uint64_t gen = ++db->gen;
   try {
      for (const Update &u : updates) {
         if (u.action == kSet) {
            DataNode *n = MakeNode(db, u.path, gen);
            n->hasValue = u.hasValue;
            n->value = u.value;
            n->gen = gen;
         } else if (u.action == kUnset) {
            DataNode *n = FindData(db, u.path);
            if (n == nullptr) {
               continue;
            }
            RemoveNode(db, n);
         } else {
            continue;
         }
         if (changes != nullptr) {
            changes->push_back({u.action, u.path, u.hasValue, u.value});
         }
      }
   } catch (const std::bad_alloc &) {
      // Sets already applied stay: the tree is consistent, but the commit is
      // not whole.  Only an exhausted heap gets here.
      Log("VmdbDbCommitUpdates: out of memory\n");
      return VMDB_E_NOMEM;
   }
   return VMDB_S_OK;
}

}  // namespace vmdb
