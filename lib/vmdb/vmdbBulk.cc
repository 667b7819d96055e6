/*
 * A subtree written anew in one commit: its old nodes go and its values are
 * made straight into the data tree, one search of the node map per node,
 * instead of queuing each value in a transaction and making it again at the
 * commit.  What readers, watches, the policy and the peers see is what one
 * transaction of the unset and the sets, in the same order, gives them.
 */
#include <string.h>

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "vmdb/vmdbCbInt.h"
#include "vmdb/vmdbCtxInt.h"

namespace vmdb {

namespace {

bool Below(std::string_view path, std::string_view top)
{
   return path.size() > top.size() && path.compare(0, top.size(), top) == 0;
}

/* Makes the rewrite's nodes.  A node made in this commit has only children
 * made in it too; kept beside it in path order, they give the node map the
 * exact place of the next one, so that most insertions need no search of
 * the whole map.  A hint that turns out wrong costs only that search. */
class Builder {
public:
   Builder(VmdbDb *db, uint64_t gen) : db_(db), gen_(gen) {}

   /* path's node, made with its missing ancestors. */
   DataNode *Node(std::string_view path)
   {
      if (path == "/") {
         return &db_->data;
      }
      for (DataNode *r : recent_) {
         if (r != nullptr && r->path == path) {
            return r;
         }
      }
      size_t cut = path.rfind('/', path.size() - 2);
      DataNode *n = Child(Node(path.substr(0, cut + 1)), path, nullptr);
      recent_[next_++ % kRecent] = n;
      return n;
   }

   /* path's node below parent, the node of path's parent; owned, when not
    * NULL, is path's own text for a new node to take (path must not be
    * read after). */
   DataNode *Child(DataNode *parent, std::string_view path, std::string *owned)
   {
      Kids *k = parent->gen == gen_ && parent != &db_->data ? &KidsOf(parent) : nullptr;
      std::string_view tail = path.substr(parent->path.size());
      DataMap::iterator hint;
      Sorted::iterator pos{};
      if (k != nullptr) {
         pos = std::lower_bound(k->sorted.begin(), k->sorted.end(), tail,
                                [](const Kid &e, std::string_view t) { return e.first < t; });
         if (pos != k->sorted.end() && pos->first == tail) {
            return pos->second->second.get();
         }
         hint = pos != k->sorted.end() ? pos->second : k->after;
      } else {
         hint = db_->nodes.lower_bound(path);
         if (hint != db_->nodes.end() && hint->first == path) {
            return hint->second.get();
         }
      }
      DataNodePtr node = NewDataNode(&db_->nodePool);
      if (owned != nullptr) {
         node->path = std::move(*owned);
      } else {
         node->path = path;
      }
      node->parent = parent;
      node->gen = gen_;
      DataNode *raw = node.get();
      const size_t before = db_->nodes.size();
      auto it = db_->nodes.emplace_hint(hint, std::string_view(raw->path), std::move(node));
      if (db_->nodes.size() == before) {
         // Made before without being listed here: the map's own node.
         return it->second.get();
      }
      raw->prev = parent->last;
      (parent->last != nullptr ? parent->last->next : parent->first) = raw;
      parent->last = raw;
      if (k != nullptr) {
         k->sorted.insert(pos, {std::string_view(raw->path).substr(parent->path.size()), it});
      }
      return raw;
   }

private:
   /* A child's path below its parent ("name/") and its place in the map. */
   using Kid = std::pair<std::string_view, DataMap::iterator>;
   using Sorted = std::vector<Kid>;
   struct Kids {
      Sorted sorted;
      DataMap::iterator after;           /* what followed the subtree, when listed */
   };
   static constexpr size_t kRecent = 8;

   Kids &KidsOf(DataNode *parent)
   {
      auto [at, isNew] = kids_.try_emplace(parent);
      Kids &k = at->second;
      if (isNew) {
         const size_t len = parent->path.size();
         for (DataNode *c = parent->first; c != nullptr; c = c->next) {
            k.sorted.push_back({std::string_view(c->path).substr(len), db_->nodes.find(c->path)});
         }
         std::sort(k.sorted.begin(), k.sorted.end(),
                   [](const Kid &a, const Kid &b) { return a.first < b.first; });
         // Every path below the parent sorts before its path with the
         // final "/" raised by one.
         std::string bound = parent->path;
         bound.back() = '/' + 1;
         k.after = db_->nodes.lower_bound(bound);
      }
      return k;
   }

   VmdbDb *db_;
   uint64_t gen_;
   std::unordered_map<DataNode *, Kids> kids_;
   DataNode *recent_[kRecent] = {};
   size_t next_ = 0;
};

/* The declarations of a run of values: most have the parent of one of the
 * last few, whose declaration's children are searched by name (from the
 * one after the last found: values tend to follow the declarations' order)
 * instead of the whole schema by path. */
class Declarations {
public:
   /* real's declaration when its parent is a recent one, else NULL. */
   SchemaNode *Near(std::string_view real)
   {
      size_t cut = real.rfind('/', real.size() - 2);
      std::string_view parent = real.substr(0, cut + 1);
      for (Recent &e : recent_) {
         if (e.schema == nullptr || e.parent != parent) {
            continue;
         }
         std::string_view name = SchemaName(real.substr(cut + 1, real.size() - cut - 2));
         const SchemaChildren &kids = e.schema->children;
         SchemaNode *kid = e.next != nullptr ? e.next : kids.front();
         for (size_t n = 0; n < kids.size(); n++) {
            SchemaNode *after = kid->next != nullptr ? kid->next : kids.front();
            if (kid->name == name) {
               e.next = after;
               return kid;
            }
            kid = after;
         }
         return nullptr;
      }
      return nullptr;
   }
   /* real was found declared as schema: its parent is a recent one. */
   void Found(std::string_view real, SchemaNode *schema)
   {
      size_t cut = real.rfind('/', real.size() - 2);
      Recent &e = recent_[next_++ % kRecent];
      e.parent.assign(real.substr(0, cut + 1));
      e.schema = schema->parent;
      e.next = nullptr;
   }

private:
   struct Recent {
      std::string parent;                /* a real path */
      SchemaNode *schema = nullptr;      /* its declaration */
      SchemaNode *next = nullptr;        /* where to look first (NULL: the first) */
   };
   static constexpr size_t kRecent = 2;
   Recent recent_[kRecent];
   size_t next_ = 0;
};

struct Value {
   std::string path;                     /* absolute, real */
   const char *text;
   SchemaNode *schema;
};

/*
 * The rewrite of base (absolute, real) with values, from origin.  reserved
 * 0 is a commit of its own; else the filling of a lazy subtree: base is
 * its top, made at registration with generation reserved and holding
 * nothing, which no watch or peer can hear of.  ctx, when not NULL, gives
 * a cross reference on a value's way its own result.
 */
int Rewrite(VmdbDb *db, VmdbCtx *ctx, const std::string &base, const VmdbSubtreeValue *values,
            size_t count, const Origin &origin, uint64_t reserved)
{
   int ret;
   Resolved r;
   char schemaPath[VMDB_PATH_SIZE];
   VmdbUtil_GetSchemaPath(base.c_str(), schemaPath);
   const size_t baseSchemaLen = strlen(schemaPath);
   std::vector<Value> sets;
   Declarations decls;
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
         SchemaNode *schema = decls.Near(real);
         if (schema == nullptr) {
            // Only the part below the top needs its schema form.
            VmdbUtil_GetSchemaPath(real + base.size(), schemaPath + baseSchemaLen);
            schema = FindSchema(db, schemaPath);
            if (schema != nullptr) {
               decls.Found(real, schema);
            }
         }
         if (schema == nullptr) {
            // Not declared as written: a cross reference on the way, which
            // would take the value elsewhere, or nothing.
            if (ctx != nullptr && (ret = Resolve(ctx, real, &r)) < 0) {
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

   const bool fill = reserved != 0;
   uint64_t gen = fill ? reserved : ++db->gen;
   CommitNotes notes(db, !fill);
   std::vector<Change> changes;
   const bool observed = db->observer != nullptr;
   try {
      if (DataNode *old = fill ? nullptr : FindData(db, base)) {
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
      Builder build(db, gen);
      DataNode *lastParent = nullptr;
      for (Value &v : sets) {
         size_t cut = v.path.rfind('/', v.path.size() - 2);
         std::string_view parentPath = std::string_view(v.path).substr(0, cut + 1);
         if (lastParent == nullptr || lastParent->path != parentPath) {
            lastParent = build.Node(parentPath);
         }
         // A new node takes the value's text; from here on it is read
         // through the node.
         DataNode *n = build.Child(lastParent, v.path, &v.path);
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
      db->observer(db->observerData, db, ChangeList(changes), &origin);
   }
   return VMDB_S_OK;
}

}  // namespace

LazySubtrees::~LazySubtrees()
{
   for (LazySubtree &l : pending) {
      if (l.done != nullptr) {
         l.done(l.clientData);
      }
   }
}

namespace {

Origin OriginOf(const LazySubtree &l)
{
   Origin o;
   o.identity = l.hasIdentity ? l.identity.c_str() : nullptr;
   o.fromPub = l.fromPub;
   o.localOnly = l.localOnly;
   return o;
}

/* Writes one lazy subtree taken out of the pending list (lock held). */
void Fill(VmdbDb *db, LazySubtree &l)
{
   const VmdbSubtreeValue *values = nullptr;
   size_t count = 0;
   int ret = l.fill(l.clientData, &values, &count);
   if (ret >= 0) {
      ret = Rewrite(db, nullptr, l.top, values, count, OriginOf(l), l.gen);
   }
   if (ret < 0) {
      Log("Vmdb_ReplaceSubtree: %s: %s\n", l.top.c_str(), Vmdb_Err2String(ret));
   }
   if (l.done != nullptr) {
      l.done(l.clientData);
   }
}

bool Reaches(std::string_view path, std::string_view top, LazyReach reach)
{
   switch (reach) {
   case kLazyBelow:
      return path.size() > top.size() && path.compare(0, top.size(), top) == 0;
   case kLazyChildren:
      return path == top;
   case kLazyRemoval:
      return top.size() >= path.size() && top.compare(0, path.size(), path) == 0;
   }
   return true;
}

/* Takes the pending subtrees keep() refuses out of the list and writes
 * them, in the order they were registered, or (write false) drops them. */
template <typename Keep>
void FillWhere(VmdbDb *db, Keep keep, bool write = true)
{
   std::vector<LazySubtree> &pending = db->lazy->pending;
   std::vector<LazySubtree> due;
   for (size_t i = 0; i < pending.size();) {
      if (keep(pending[i])) {
         i++;
         continue;
      }
      due.push_back(std::move(pending[i]));
      pending.erase(pending.begin() + (ptrdiff_t)i);
   }
   if (pending.empty() && db->lazy->schemas.empty()) {
      db->lazy.reset();
   }
   for (LazySubtree &l : due) {
      if (write) {
         Fill(db, l);
      } else if (l.done != nullptr) {
         l.done(l.clientData);
      }
   }
}

}  // namespace

void FillLazy(VmdbDb *db, std::string_view path, LazyReach reach)
{
   FillWhere(db, [&](const LazySubtree &l) { return !Reaches(path, l.top, reach); });
}

void DropLazy(VmdbDb *db, std::string_view path)
{
   FillWhere(
      db, [&](const LazySubtree &l) { return !Reaches(path, l.top, kLazyRemoval); }, false);
}

void FillLazyForWatch(VmdbDb *db, std::string_view pattern)
{
   FillWhere(db, [&](const LazySubtree &l) { return !WatchOverlaps(pattern, l.top); });
}

void FillAllLazy(VmdbDb *db)
{
   if (db->lazy != nullptr) {
      FillLazySchema(db, "/", true);
   }
   if (db->lazy != nullptr) {
      FillWhere(db, [](const LazySubtree &) { return false; });
   }
}

void FillLazySchema(VmdbDb *db, std::string_view schemaPath, bool above)
{
   if (db->lazy == nullptr || db->lazy->schemas.empty()) {
      return;
   }
   // Most look-ups lie beside every top: the byte before a top's last "/"
   // tells them apart before a comparison of the whole top.
   auto reaches = [&](const std::string &top) {
      size_t n = top.size();
      return (schemaPath.size() >= n && (n < 2 || schemaPath[n - 2] == top[n - 2]) &&
              schemaPath.compare(0, n, top) == 0) ||
             (above && top.size() > schemaPath.size() &&
              top.compare(0, schemaPath.size(), schemaPath) == 0);
   };
   std::vector<LazySchema> &schemas = db->lazy->schemas;
   std::vector<LazySchema> due;
   for (size_t i = 0; i < schemas.size();) {
      if (!reaches(schemas[i].top)) {
         i++;
         continue;
      }
      due.push_back(std::move(schemas[i]));
      schemas.erase(schemas.begin() + (ptrdiff_t)i);
   }
   if (schemas.empty() && db->lazy->pending.empty()) {
      db->lazy.reset();
   }
   // Taken out first: the declaration's own look-ups lie below the top.
   for (LazySchema &l : due) {
      l.declare(&l.decl);
   }
}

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
   return Rewrite(db, ctx, r.real, values, count, CtxOrigin(ctx), 0);
}

int Vmdb_ReplaceSubtreeLazy(VmdbCtx *ctx, const char *top, VmdbSubtreeFillFn fill,
                            VmdbSubtreeDoneFn done, void *clientData)
{
   struct Done {
      VmdbSubtreeDoneFn fn;
      void *data;
      ~Done()
      {
         if (fn != nullptr) {
            fn(data);
         }
      }
   } once{done, clientData};
   if (ctx == nullptr || top == nullptr || fill == nullptr) {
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
   bool now = db->observer != nullptr || !db->mounts.empty() || base == "/" ||
              FindData(db, base) != nullptr;
   for (size_t i = 0; !now && i < db->watches.size(); i++) {
      now = WatchOverlaps(db->watches[i].pattern, base);
   }
   if (now) {
      const VmdbSubtreeValue *values = nullptr;
      size_t count = 0;
      if ((ret = fill(clientData, &values, &count)) < 0) {
         return ret;
      }
      return Rewrite(db, ctx, base, values, count, origin, 0);
   }
   try {
      if (db->lazy == nullptr) {
         db->lazy = std::make_unique<LazySubtrees>();
      }
      LazySubtree l{base, 0, fill, done, clientData, origin.identity != nullptr,
                    origin.identity != nullptr ? origin.identity : "", origin.fromPub,
                    origin.localOnly};
      db->lazy->pending.reserve(db->lazy->pending.size() + 1);
      l.gen = ++db->gen;
      MakePresent(db, base, l.gen);
      db->lazy->pending.push_back(std::move(l));
      once.fn = nullptr;
   } catch (const std::bad_alloc &) {
      if (db->lazy != nullptr && db->lazy->pending.empty()) {
         db->lazy.reset();
      }
      return VMDB_E_NOMEM;
   }
   return VMDB_S_OK;
}

int VmdbDecl_Lazy(VmdbDeclCtx *ctx, int (*declare)(VmdbDeclCtx *ctx))
{
   if (ctx == nullptr || declare == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   VmdbDb *db = ctx->db;
   if (db == nullptr || ctx->status < 0) {
      return declare(ctx);
   }
   DbLock lock(db);
   std::string_view top(ctx->path);
   // Not FindSchema: that would declare a pending one at this path now.
   SchemaNode *node = top == "/" ? &db->root : db->schema.Find(top);
   bool now = node == nullptr || node == &db->root || db->observer != nullptr ||
              !db->mounts.empty() || db->declareAtOnce;
   if (!now && db->lazy != nullptr) {
      for (const LazySchema &l : db->lazy->schemas) {
         if (l.top == top) {
            return ctx->status;   // declared alike when first seen
         }
      }
   }
   if (now) {
      return declare(ctx);
   }
   try {
      if (db->lazy == nullptr) {
         db->lazy = std::make_unique<LazySubtrees>();
      }
      db->lazy->schemas.push_back(LazySchema{std::string(top), declare, *ctx});
   } catch (const std::bad_alloc &) {
      if (db->lazy != nullptr && db->lazy->pending.empty() && db->lazy->schemas.empty()) {
         db->lazy.reset();
      }
      return declare(ctx);
   }
   return ctx->status;
}

}  // extern "C"
