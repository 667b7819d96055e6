/*
 * The data tree and its one way of changing: a commit, a list of tests,
 * sets and unsets applied under the database lock whole or not at all.
 * Every node records the generation of the commit that last changed it, so
 * a test is one comparison.
 */
#include <string.h>

#include <algorithm>
#include <new>

#include "log/log.h"
#include "vmdb/vmdbCbInt.h"

namespace vmdb {

namespace {

/* path's node, absent from the tree, below its parent made as needed. */
DataNode *MakeAbsent(VmdbDb *db, std::string_view path, uint64_t gen)
{
   size_t cut = path.rfind('/', path.size() - 2);
   // Its ancestors' look-ups observe nothing below them: a lazy subtree
   // beside path stays pending, its top holding its place among them.
   DataNode *parent = MakePresent(db, path.substr(0, cut + 1), gen);
   DataNodePtr node = NewDataNode(&db->nodePool);
   node->path = path;
   node->parent = parent;
   node->gen = gen;
   DataNode *raw = node.get();
   // In the map before it is linked: a failed insertion leaves the tree as
   // it was.
   db->nodes.emplace(std::string_view(raw->path), std::move(node));
   raw->prev = parent->last;
   if (parent->last != nullptr) {
      parent->last->next = raw;
   } else {
      parent->first = raw;
   }
   parent->last = raw;
   return raw;
}

DataNode *MakeNode(VmdbDb *db, std::string_view path, uint64_t gen)
{
   if (path == "/") {
      return &db->data;
   }
   if (DataNode *n = FindData(db, path)) {
      return n;
   }
   return MakeAbsent(db, path, gen);
}

/* Drops node from the map, which frees it. */
void EraseNode(VmdbDb *db, DataNode *node)
{
   if (db->finger == node) {
      db->finger = nullptr;
   }
   db->nodes.erase(db->nodes.find(node->path));
}

void RemoveChildren(VmdbDb *db, DataNode *node)
{
   DataNode *child = node->first;
   while (child != nullptr) {
      DataNode *next = child->next;
      RemoveChildren(db, child);
      EraseNode(db, child);
      child = next;
   }
   node->first = node->last = node->hot = nullptr;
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

namespace {

/* How many children a step from the finger tries from each start. */
constexpr int kNearSteps = 8;

/*
 * The child of node whose path is path's first childLen bytes (its name
 * from nameAt): tried among the few after from (the finger's own line),
 * the child last reached through node and the few after it, then node's
 * first few.  *absent tells a search that saw every child and found none.
 */
DataNode *NearChild(DataNode *node, const DataNode *from, std::string_view path, size_t nameAt,
                    size_t childLen, bool *absent)
{
   auto matches = [&](const DataNode *c) {
      return c->path.size() == childLen &&
             memcmp(c->path.data() + nameAt, path.data() + nameAt, childLen - nameAt) == 0;
   };
   // Children that are not it, with every child after them seen too.
   const DataNode *seen[2] = {nullptr, nullptr};
   auto after = [&](const DataNode *start, int slot) -> DataNode * {
      DataNode *c = start->next;
      for (int i = 0; i < kNearSteps; i++, c = c->next) {
         if (c == nullptr) {
            seen[slot] = start;
            return nullptr;
         }
         if (matches(c)) {
            return c;
         }
      }
      return nullptr;
   };
   // from, a child on the finger's line, is never the one looked for.
   if (from != nullptr) {
      if (DataNode *c = after(from, 0)) {
         return c;
      }
   }
   if (DataNode *h = node->hot; h != nullptr && h != from) {
      if (matches(h)) {
         return h;
      }
      if (DataNode *c = after(h, 1)) {
         return c;
      }
   }
   DataNode *c = node->first;
   for (int i = 0; i < kNearSteps; i++, c = c->next) {
      if (c == nullptr || c == seen[0] || c == seen[1]) {
         *absent = true;
         return nullptr;
      }
      if (matches(c)) {
         return c;
      }
   }
   return nullptr;
}

/* path's node reached from the finger by links: up to the deepest
 * ancestor both share, then down a name at a time.  NULL with *absent
 * when a step saw all the children of a node on the way, else NULL when
 * a step finds nothing near (the map decides). */
DataNode *FromFinger(DataNode *f, std::string_view path, bool *absent)
{
   size_t common = std::min(path.size(), f->path.size());
   const char *a = path.data();
   const char *b = f->path.data();
   size_t i = 0;
   while (i + 8 <= common && memcmp(a + i, b + i, 8) == 0) {
      i += 8;
   }
   while (i < common && a[i] == b[i]) {
      i++;
   }
   if (i == path.size() && i == f->path.size()) {
      return f;
   }
   // Both start with "/", so the shared ancestor is at least the root.
   size_t shared = std::string_view(path.data(), i).rfind('/') + 1;
   DataNode *node = f;
   const DataNode *from = nullptr;
   while (node->path.size() > shared) {
      from = node;
      node = node->parent;
   }
   for (size_t at = shared; at < path.size();) {
      size_t end = path.find('/', at);
      if (end == std::string_view::npos) {
         return nullptr;
      }
      DataNode *child = NearChild(node, from, path, at, end + 1, absent);
      if (child == nullptr) {
         return nullptr;
      }
      node->hot = child;
      node = child;
      from = nullptr;
      at = end + 1;
   }
   return node;
}

}  // namespace

/* The checks every write of a commit passes before any is applied: the
 * client's access, and the set or unset flag of a node in a subtree
 * mounted from a peer (a write from here travels up to the owner). */
int CheckWrite(VmdbDb *db, int action, std::string_view path, const Origin &origin)
{
   int ret = CheckAccess(db, origin.identity, path,
                         action == kSet ? VMDB_ACCESS_WRITE : VMDB_ACCESS_UNSET);
   if (ret < 0) {
      return ret;
   }
   if (origin.cnx != nullptr || origin.localOnly || db->mounts.empty()) {
      return VMDB_S_OK;
   }
   const Mount *m = FindMount(db, path);
   if (m == nullptr) {
      return VMDB_S_OK;
   }
   std::string p(path);
   SchemaNode *schema = FindSchemaOfPath(db, p.c_str());
   uint32_t needed = action == kSet ? VMDB_FLAG_PUB_SET : VMDB_FLAG_PUB_UNSET;
   if (schema == nullptr || (schema->flags & needed) == 0) {
      Log("Attempt to violate field protection bit: %s\n", p.c_str());
      return VMDB_E_ACCESS;
   }
   return VMDB_S_OK;
}

/* Unlinks node with its subtree and frees them; the root only loses its
 * value and children.  The one road out of the tree, so what look-ups keep
 * of a node goes with it. */
void RemoveNode(VmdbDb *db, DataNode *node)
{
   if (db->lazy != nullptr) [[unlikely]] {
      DropLazy(db, node->path);
   }
   RemoveChildren(db, node);
   if (node == &db->data) {
      node->hasValue = false;
      node->value.clear();
      return;
   }
   DataNode *parent = node->parent;
   if (parent->hot == node) {
      parent->hot = nullptr;
   }
   (node->prev != nullptr ? node->prev->next : parent->first) = node->next;
   (node->next != nullptr ? node->next->prev : parent->last) = node->prev;
   EraseNode(db, node);
}

DataNode *MakePresent(VmdbDb *db, std::string_view path, uint64_t gen)
{
   if (path == "/") {
      return &db->data;
   }
   if (DataNode *n = FindPresent(db, path)) {
      return n;
   }
   return MakeAbsent(db, path, gen);
}

DataNode *FindPresent(VmdbDb *db, std::string_view path)
{
   if (path == "/") {
      return &db->data;
   }
   if (path.empty() || path[0] != '/') {
      return nullptr;
   }
   if (db->finger != nullptr) {
      bool absent = false;
      if (DataNode *n = FromFinger(db->finger, path, &absent)) {
         db->finger = n;
         return n;
      }
      if (absent) {
         return nullptr;
      }
   }
   auto it = db->nodes.find(path);
   if (it == db->nodes.end()) {
      return nullptr;
   }
   DataNode *n = it->second.get();
   // The way down to it, for the next look-ups near it.
   for (DataNode *c = n; c->parent != nullptr; c = c->parent) {
      c->parent->hot = c;
   }
   db->finger = n;
   return n;
}

const Mount *FindMount(VmdbDb *db, std::string_view path)
{
   for (const Mount &m : db->mounts) {
      if (path.size() >= m.local.size() && path.compare(0, m.local.size(), m.local) == 0) {
         return &m;
      }
   }
   return nullptr;
}

int CheckAccess(VmdbDb *db, const char *identity, std::string_view path, int access)
{
   VmdbSecPolicy *policy = db->policy.load(std::memory_order_acquire);
   if (identity == nullptr || policy == nullptr) {
      return VMDB_S_OK;
   }
   std::string p(path);
   int ret = policy->GetSecAccess(policy, identity, p.c_str(), access, nullptr, nullptr, nullptr);
   if (ret < 0) {
      Log("Vmdb: access %d to %s refused for a client (%s)\n", access, p.c_str(),
          Vmdb_Err2String(ret));
      return ret == VMDB_E_ACCESS ? VMDB_E_ACCESS : ret;
   }
   return VMDB_S_OK;
}

namespace {


/* Bookkeeping of a set: the writer of an "op" node. */
void NoteWriter(VmdbDb *db, std::string_view path, const Origin &origin)
{
   size_t cut = path.rfind('/', path.size() - 2);
   if (path.substr(cut + 1) != "op/") {
      return;
   }
   auto &slot = db->opWriters[std::string(path)];
   slot.first = origin.identity != nullptr;
   slot.second = origin.identity != nullptr ? origin.identity : "";
}

void ForgetWriters(VmdbDb *db, std::string_view path)
{
   auto it = db->opWriters.lower_bound(path);
   while (it != db->opWriters.end() && it->first.compare(0, path.size(), path) == 0) {
      it = db->opWriters.erase(it);
   }
}

}  // namespace

int CommitOne(VmdbDb *db, int action, std::string_view path, const char *text,
              const Origin &origin, DataNode *node, uint64_t nodeGen)
{
   DbLock lock(db);
   return CommitOneLocked(db, action, path, text, origin, node, nodeGen);
}

int CommitOneLocked(VmdbDb *db, int action, std::string_view path, const char *text,
                    const Origin &origin, DataNode *node, uint64_t nodeGen)
{
   int ret = CheckWrite(db, action, path, origin);
   if (ret < 0) {
      return ret;
   }
   if (node != nullptr && nodeGen != db->gen) {
      node = nullptr;
   }
   uint64_t gen = ++db->gen;
   CommitNotes notes(db);
   std::vector<Change> changes;
   try {
      if (action == kSet) {
         DataNode *n = node != nullptr ? node : MakeNode(db, path, gen);
         n->hasValue = text != nullptr;
         if (text != nullptr) {
            n->value = text;
         } else {
            n->value.clear();
         }
         n->gen = gen;
         NoteWriter(db, path, origin);
         notes.Set(path, n->hasValue, n->value);
         if (db->observer != nullptr) {
            changes.push_back({kSet, std::string(path), n->hasValue, n->value});
         }
      } else if (DataNode *n = FindData(db, path)) {
         notes.Unset(path);
         ForgetWriters(db, path);
         RemoveNode(db, n);
         if (db->observer != nullptr) {
            changes.push_back({kUnset, std::string(path), false, {}});
         }
      }
   } catch (const std::bad_alloc &) {
      return VMDB_E_NOMEM;
   }
   notes.Finish();
   if (db->observer != nullptr && !changes.empty()) {
      db->observer(db->observerData, db, ChangeList(changes), &origin);
   }
   return VMDB_S_OK;
}

int VmdbDbCommitUpdates(VmdbDb *db, const std::vector<Update> &updates, bool fromPub,
                        std::vector<Change> *changes)
{
   Origin origin;
   origin.fromPub = fromPub;
   return CommitFrom(db, updates, origin, changes);
}

int CommitFrom(VmdbDb *db, const std::vector<Update> &updates, const Origin &origin,
               std::vector<Change> *changes)
{
   DbLock lock(db);
   for (const Update &u : updates) {
      if (origin.fromPub) {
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
         continue;
      }
      int ret = CheckWrite(db, u.action, u.path, origin);
      if (ret < 0) {
         return ret;
      }
   }
   uint64_t gen = ++db->gen;
   CommitNotes notes(db);
   std::vector<Change> local;
   std::vector<Change> *out = changes != nullptr ? changes : db->observer != nullptr ? &local
                                                                                     : nullptr;
   try {
      for (const Update &u : updates) {
         if (u.action == kSet) {
            DataNode *n = MakeNode(db, u.path, gen);
            n->hasValue = u.hasValue;
            n->value = u.value;
            n->gen = gen;
            NoteWriter(db, u.path, origin);
            notes.Set(u.path, u.hasValue, u.value);
         } else if (u.action == kUnset) {
            DataNode *n = FindData(db, u.path);
            if (n == nullptr) {
               continue;
            }
            notes.Unset(u.path);
            ForgetWriters(db, u.path);
            RemoveNode(db, n);
         } else {
            continue;
         }
         if (out != nullptr) {
            out->push_back({u.action, u.path, u.hasValue, u.value});
         }
      }
   } catch (const std::bad_alloc &) {
      // Sets already applied stay: the tree is consistent, but the commit is
      // not whole.  Only an exhausted heap gets here.
      Log("VmdbDbCommitUpdates: out of memory\n");
      notes.Finish();
      return VMDB_E_NOMEM;
   }
   notes.Finish();
   if (db->observer != nullptr && out != nullptr && !out->empty()) {
      db->observer(db->observerData, db, ChangeList(*out), &origin);
   }
   return VMDB_S_OK;
}

}  // namespace vmdb

using namespace vmdb;

extern "C" {

int VmdbDb_SetSecPolicy(VmdbDb *db, VmdbSecPolicy *policy)
{
   if (db == nullptr || policy == nullptr || policy->Lock == nullptr ||
       policy->GetSecAccess == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   policy->Lock(policy, 1);
   int ret = VMDB_E_EXISTS;
   MXUser_AcquireRecLock(db->lock);
   if (db->policy.load(std::memory_order_acquire) == nullptr) {
      if (policy->AddRef != nullptr) {
         policy->AddRef(policy);
      }
      db->policy.store(policy, std::memory_order_release);
      ret = VMDB_S_OK;
   }
   MXUser_ReleaseRecLock(db->lock);
   policy->Lock(policy, 0);
   return ret;
}

int VmdbDb_LookupMount(VmdbDb *db, const char *path, char *cnxPath)
{
   if (db == nullptr || path == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   char abs[VMDB_PATH_SIZE];
   int ret = ResolvePath("/", path, abs);
   if (ret < 0) {
      return ret;
   }
   DbLock lock(db);
   const Mount *m = FindMount(db, abs);
   if (m == nullptr) {
      return VMDB_S_FALSE;
   }
   if (cnxPath != nullptr) {
      memcpy(cnxPath, m->cnxPath.c_str(), m->cnxPath.size() + 1);
   }
   return VMDB_S_OK;
}

}  // extern "C"
