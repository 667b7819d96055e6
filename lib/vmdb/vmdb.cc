/*
 * Client contexts: paths resolved through the schema and cross references,
 * typed values, arrays and optimistic transactions.
 *
 * A transaction keeps three things: the writes in order (the commit's sets
 * and unsets), an overlay of what those writes made of each path (so the
 * context reads its own writes), and every node it read from the database
 * with its generation (so later reads repeat it and the commit can test it).
 * All of it is private to the context; the database lock is held only
 * inside each call, or across calls through Vmdb_LockDb.
 */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <new>

#include "log/log.h"
#include "core/base64.h"
#include "vmdb/vmdbCbInt.h"
#include "vmdb/vmdbCtxInt.h"

using namespace vmdb;

namespace vmdb {

namespace {

// Each reference followed adds one to hops, so a cycle of references ends in VMDB_E_BADPATH
// instead of endless recursion.
constexpr int kMaxXrefHops = 16;

// Both paths must end in "/": that keeps the prefix test on whole names, so "/a/" covers "/a/b/"
// but not "/ab/". A path counts as under itself.
bool IsUnder(std::string_view path, std::string_view top)
{
   return path.size() >= top.size() && path.compare(0, top.size(), top) == 0;
}

// Takes a path ending in "/" and skips that last slash in the search: for "/a/b/" the search
// starts at index 3, finds the slash at 2 and gives "/a/". The root gives itself, because size - 2
// wraps round and the search starts at the end, so a loop that climbs has to stop at "/" by
// itself.
std::string_view ParentOf(std::string_view path)
{
   size_t cut = path.rfind('/', path.size() - 2);
   return path.substr(0, cut + 1);
}

/* "" for the root. */
std::string_view LeafOf(std::string_view path)
{
   if (path.size() < 2) {
      return {};
   }
   // For "/a/b/" the cut is 2, and the 5 - 2 - 2 = 1 character after it is "b".
   size_t cut = path.rfind('/', path.size() - 2);
   return path.substr(cut + 1, path.size() - cut - 2);
}

}  // namespace

/* ---- Reading through the transaction ---- */

NodeState ReadNode(VmdbCtx *ctx, std::string_view path)
{
   // Expects the database lock to be held. In a transaction the overlay is asked first, then the
   // recorded reads, and only then the database.
   VmdbDb *db = ctx->db;
   Txn *txn = ctx->txn.get();
   NodeState st;
   if (txn != nullptr) {
      auto it = txn->overlay.find(path);
      if (it != txn->overlay.end()) {
         const Overlay &o = it->second;
         // Unset by this transaction: reported as missing, whatever the database holds.
         if (o.state == Overlay::kAbsent) {
            return st;
         }
         st.present = true;
         // The transaction's own value answers the read without an entry in reads, so the commit
         // does not test a node merely because the context read back its own write.
         if (o.ownValue) {
            st.hasValue = o.hasValue;
            st.value = o.value;
            return st;
         }
         // Made again after an unset, as the parent of a later write: it exists, but the old
         // database value must not show through.
         if (o.hideDb) {
            return st;
         }
      } else {
         // No entry for the path itself, yet an unset higher up still hides it: after unsetting
         // "/a/", a read of "/a/b/c/" climbs to "/a/b/" and then "/a/", where it finds the absent
         // entry. The root is looked at too before the loop ends.
         for (std::string_view a = path; a != "/";) {
            a = ParentOf(a);
            auto up = txn->overlay.find(a);
            if (up != txn->overlay.end() &&
                (up->second.state == Overlay::kAbsent || up->second.hideDb)) {
               return st;
            }
         }
      }
      auto r = txn->reads.find(path);
      if (r == txn->reads.end()) {
         // A missing node is recorded as well, so a later read in this transaction finds it
         // missing again even if someone else has created it meanwhile, and Vmdb_EndTransaction
         // queues a test for it.
         NodeState fresh;
         if (DataNode *n = FindData(db, path)) {
            fresh.present = true;
            fresh.hasValue = n->hasValue;
            fresh.value = n->value;
            fresh.gen = n->gen;
         }
         r = txn->reads.emplace(std::string(path), std::move(fresh)).first;
      }
      // An overlay entry without its own value stands for an ancestor of something written. Its
      // value comes from the recorded read, but it exists for this context even where the database
      // has no such node.
      bool present = st.present;
      st = r->second;
      st.present = st.present || present;
      return st;
   }
   if (DataNode *n = FindData(db, path)) {
      st.present = true;
      st.hasValue = n->hasValue;
      st.value = n->value;
      st.gen = n->gen;
   }
   return st;
}

/* The names of path's existing children in creation order, as this context
 * sees them. */
namespace {

// Database children come first in their own order, then those the transaction made, by sequence
// number. Listing adds nothing to the transaction's recorded reads.
void ListChildren(VmdbCtx *ctx, std::string_view path, std::vector<std::string> &names)
{
   Txn *txn = ctx->txn.get();
   bool hidden = false;
   if (txn != nullptr) {
      // The path and its ancestors up to the root are searched for an entry that cuts off the
      // database. If one is found, only overlay children can appear.
      for (std::string_view a = path;;) {
         auto it = txn->overlay.find(a);
         if (it != txn->overlay.end() &&
             (it->second.state == Overlay::kAbsent || it->second.hideDb)) {
            hidden = true;
            break;
         }
         if (a == "/") {
            break;
         }
         a = ParentOf(a);
      }
   }
   DataNode *n = hidden ? nullptr : FindData(ctx->db, path);
   for (DataNode *c = n == nullptr ? nullptr : FirstChild(ctx->db, n); c != nullptr; c = c->next) {
      if (txn != nullptr) {
         // Unset here, or unset and made again (then it comes last).
         auto it = txn->overlay.find(c->path);
         if (it != txn->overlay.end() &&
             (it->second.state == Overlay::kAbsent || it->second.hideDb)) {
            continue;
         }
      }
      names.emplace_back(c->Name());
   }
   if (txn == nullptr) {
      return;
   }
   std::vector<std::pair<uint64_t, std::string>> added;
   // The overlay is ordered by path, so the entries below path lie together: start at the first
   // and stop at the first that no longer has the prefix.
   for (auto it = txn->overlay.lower_bound(path);
        it != txn->overlay.end() && IsUnder(it->first, path); ++it) {
      std::string_view rest = std::string_view(it->first).substr(path.size());
      // Keeps direct children only. Below "/a/", the entry "/a/b/" leaves "b/", whose one slash is
      // its last character; "/a/b/c/" leaves "b/c/" and is skipped, as is "/a/" itself with an
      // empty rest.
      if (rest.empty() || rest.find('/') != rest.size() - 1 ||
          it->second.state == Overlay::kAbsent) {
         continue;
      }
      std::string name(rest.substr(0, rest.size() - 1));
      // A database child that also has an overlay entry, say because something below it was
      // written, is listed already and keeps its place.
      if (std::find(names.begin(), names.end(), name) == names.end()) {
         added.emplace_back(it->second.seq, std::move(name));
      }
   }
   // The sequence number is the first member of the pair, so this sorts by the order in which the
   // transaction made the children.
   std::sort(added.begin(), added.end());
   for (auto &a : added) {
      names.push_back(std::move(a.second));
   }
}

/* The transaction's list of path's children, made once per parent and
 * database generation. */
ChildList &TxnChildren(VmdbCtx *ctx, std::string_view path)
{
   // One list is kept, for the parent asked last. NoteMade and NoteUnset keep it in step with the
   // transaction's own writes, while a changed database generation forces a new listing. The
   // reference returned is overwritten by a call for another parent.
   ChildList &k = ctx->txn->kids;
   if (k.valid && k.dbGen == ctx->db->gen && k.parent == path) {
      return k;
   }
   // Marked invalid until the end, so that an exception while the names are gathered cannot leave
   // a half-filled list that looks usable.
   k.valid = false;
   k.names.clear();
   k.members.clear();
   k.hint = 0;
   k.hasMembers = false;
   ListChildren(ctx, path, k.names);
   k.parent = path;
   k.dbGen = ctx->db->gen;
   k.valid = true;
   return k;
}

}  // namespace

std::vector<std::string> Children(VmdbCtx *ctx, std::string_view path)
{
   // The caller gets a copy, which later writes do not disturb.
   if (ctx->txn != nullptr) {
      return TxnChildren(ctx, path).names;
   }
   std::vector<std::string> names;
   ListChildren(ctx, path, names);
   return names;
}

/* Whether every oneof above path selects the branch path lies in. */
bool OneofVisible(VmdbCtx *ctx, std::string_view path, const SchemaNode *schema)
{
   // The flag in the declaration spares the climb for paths that have no oneof above them.
   if (!schema->belowOneof) {
      return true;
   }
   // Path and declaration climb in step, one name at a time, so path must be the resolved one that
   // schema belongs to. With "/mode/" a oneof holding "a", "/mode/a/x/" is visible and
   // "/mode/b/x/" is not: the climb reaches the branch, then compares its name with the value of
   // its parent.
   const SchemaNode *s = schema;
   std::string_view p = path;
   while (s->parent != nullptr) {
      std::string_view parentPath = ParentOf(p);
      if (s->parent->kind == VMDB_KIND_ONEOF) {
         // Outside a transaction the node itself, without a copy.
         NodeState st;
         const DataNode *n = nullptr;
         if (ctx->txn == nullptr) {
            n = FindData(ctx->db, parentPath);
         } else {
            // In a transaction this also records the oneof's node as read, unless the overlay
            // answers, so the commit tests the selection that the visibility rested on.
            st = ReadNode(ctx, parentPath);
         }
         bool hasValue = n != nullptr ? n->hasValue : st.present && st.hasValue;
         // The set value decides, else the declared default. With neither, the selection is empty
         // and matches no named branch.
         std::string_view selected =
            hasValue                ? std::string_view(n != nullptr ? n->value : st.value)
            : s->parent->hasDefault ? std::string_view(s->parent->dflt)
                                    : std::string_view();
         if (selected != s->name) {
            return false;
         }
      }
      s = s->parent;
      p = parentPath;
   }
   return true;
}

/* Whether an array element above path is missing. */
bool MissingElement(VmdbCtx *ctx, std::string_view path, const SchemaNode *schema)
{
   // Tests ancestors only, not path itself: a path that ends in a missing element does not count
   // because of its own last name.
   if (!schema->belowArray) {
      return false;
   }
   // The ancestors from the nearest up, in one backward pass: cut is the
   // "/" ending one, prev the "/" before its leaf.
   size_t cut = path.rfind('/', path.size() - 2);
   // For "/a/#1/b/" cut starts at 5 and prev is 2; the name after prev begins with "#", so
   // "/a/#1/" is looked up. Next, cut is 2 and "a" is no element, and at 0 the root ends the loop.
   while (cut != 0 && cut != std::string_view::npos) {
      size_t prev = path.rfind('/', cut - 1);
      if (path[prev + 1] == '#') {
         std::string_view p = path.substr(0, cut + 1);
         if (!(ctx->txn == nullptr ? FindData(ctx->db, p) != nullptr
                                   : ReadNode(ctx, p).present)) {
            return true;
         }
      }
      cut = prev;
   }
   return false;
}

namespace {

/* FindSchemaOfPath for an absolute path ending in "/", converting only
 * what follows the current path when it lies below it. */
SchemaNode *SchemaBelowCur(VmdbCtx *ctx, const char *real)
{
   // The current path ends in "/", so a plain prefix match already means whole names. At the root
   // there is no converted prefix worth reusing and the full path is converted.
   size_t n = ctx->curLen;
   if (n < 2 || strncmp(real, ctx->cur, n) != 0) {
      return FindSchemaOfPath(ctx->db, real);
   }
   char schemaPath[VMDB_PATH_SIZE];
   // The prefix is copied without its terminator, since the converted remainder is written
   // directly behind it.
   memcpy(schemaPath, ctx->curSchema, ctx->curSchemaLen);
   VmdbUtil_GetSchemaPath(real + n, schemaPath + ctx->curSchemaLen);
   return FindSchema(ctx->db, schemaPath);
}

}  // namespace

void SetCur(VmdbCtx *ctx, const char *path)
{
   // Callers may pass ctx->cur itself to refresh the derived fields, in which case there is
   // nothing to copy.
   if (ctx->cur != path) {
      memcpy(ctx->cur, path, strlen(path) + 1);
   }
   // The length and the schema form go with cur and must change together with it: Resolve and
   // SchemaBelowCur rely on them without checking. Set the current path through this function, not
   // by writing cur.
   ctx->curLen = strlen(ctx->cur);
   VmdbUtil_GetSchemaPath(ctx->cur, ctx->curSchema);
   ctx->curSchemaLen = strlen(ctx->curSchema);
}

int Resolve(VmdbCtx *ctx, const char *path, Resolved *out, int hops)
{
   // Fills out with two forms of the path: lexical is the path as written, made absolute, and real
   // is where it leads once references are followed. Success means that the path is declared, not
   // that a data node exists. The database lock must be held, since out->node points into the
   // tree.
   if (path == nullptr) {
      return VMDB_E_BADPATH;
   }
   // Reset first, because the recursive call for a reference fills the same out again.
   out->looked = false;
   out->node = nullptr;
   int ret = ResolvePath(ctx->cur, path, out->lexical, ctx->curLen);
   if (ret < 0) {
      return ret;
   }
   memcpy(out->real, out->lexical, strlen(out->lexical) + 1);
   // Outside a transaction a path that names a data node takes its
   // declaration from the node, which the call goes on to read or write.
   DataNode *n = ctx->txn == nullptr ? FindData(ctx->db, out->real) : nullptr;
   if (n != nullptr && n->schema != nullptr) {
      // The declaration found by an earlier call is kept in the node, which saves the search
      // through the schema.
      out->schema = n->schema;
      out->looked = true;
      out->node = n;
      out->gen = ctx->db->gen;
      return VMDB_S_OK;
   }
   SchemaNode *s = SchemaBelowCur(ctx, out->real);
   if (s != nullptr) {
      out->schema = s;
      // looked with a null node means that the tree was searched and has no such node, so callers
      // need not search again while the generation is still out->gen. In a transaction it stays
      // false, and reads go through ReadNode.
      out->looked = ctx->txn == nullptr;
      out->node = n;
      out->gen = ctx->db->gen;
      if (n != nullptr) {
         n->schema = s;
      }
      return VMDB_S_OK;
   }
   // Not declared as written: a cross reference on the way, or nothing.
   PathNames names;
   bool absolute;
   std::string real = out->real;
   SplitPath(real, names, &absolute);
   std::string prefix = "/";
   // Walks down from the root one name at a time, looking for the first reference that has names
   // behind it.
   for (size_t i = 0; i < names.size(); i++) {
      prefix.append(names[i]).push_back('/');
      SchemaNode *p = FindSchemaOfPath(ctx->db, prefix.c_str());
      if (p == nullptr) {
         return VMDB_E_NOTFOUND;
      }
      // A reference at the end of a path means the reference node itself, so that its target can
      // be read and set. Only one in the middle is followed.
      if (p->kind != VMDB_KIND_XREF || i + 1 == names.size()) {
         continue;
      }
      if (hops >= kMaxXrefHops) {
         return VMDB_E_BADPATH;
      }
      // The target is read as this context sees it: a reference set earlier in the same
      // transaction is followed to its new target, and one read from the database is tested at the
      // commit.
      NodeState st = ReadNode(ctx, prefix);
      if (!st.present || !st.hasValue || st.value.empty()) {
         return VMDB_E_NOVALUE;
      }
      char target[VMDB_PATH_SIZE];
      // A relative target counts from the reference node. If "/a/ref/" holds "/b/c/", then
      // "/a/ref/x/" becomes "/b/c/x/" in rest, and that is resolved afresh because it may pass
      // through another reference.
      if (ResolvePath(prefix.c_str(), st.value.c_str(), target) < 0) {
         return VMDB_E_BADPATH;
      }
      std::string rest = target;
      for (size_t j = i + 1; j < names.size(); j++) {
         rest.append(names[j]).push_back('/');
      }
      if (rest.size() > VMDB_PATH_MAX) {
         return VMDB_E_BADPATH;
      }
      // The recursive call overwrites lexical with the target's path. It is saved and put back so
      // that the caller keeps the path it wrote, which RelativeTo needs to name siblings and
      // children.
      char lexical[VMDB_PATH_SIZE];
      memcpy(lexical, out->lexical, sizeof lexical);
      ret = Resolve(ctx, rest.c_str(), out, hops + 1);
      memcpy(out->lexical, lexical, sizeof lexical);
      return ret;
   }
   return VMDB_E_NOTFOUND;
}

/* ---- Writing ---- */

namespace {

/* A path the transaction made (or made again): newest of its parent's
 * children, unless it is there already. */
void NoteMade(Txn *txn, std::string_view path)
{
   ChildList &k = txn->kids;
   // The root is its own parent by ParentOf, so the size test keeps it from being listed as its
   // own child.
   if (!k.valid || path.size() < 2 || ParentOf(path) != k.parent) {
      return;
   }
   std::string_view leaf = LeafOf(path);
   // The set of names is built at the first write below the listed parent, so a transaction that
   // only walks an array does not pay for it. It spares a scan of the whole list for each new
   // element.
   if (!k.hasMembers) {
      k.members.insert(k.names.begin(), k.names.end());
      k.hasMembers = true;
   }
   if (k.members.find(leaf) == k.members.end()) {
      k.names.emplace_back(leaf);
      k.members.emplace(leaf);
   }
}

/* A path the transaction unset. */
void NoteUnset(Txn *txn, std::string_view path)
{
   ChildList &k = txn->kids;
   if (!k.valid) {
      return;
   }
   // The listed parent lies at or below the unset path, so its whole list is void. Anything else
   // matters only if it is a direct child of that parent.
   if (IsUnder(k.parent, path)) {
      k.valid = false;
      return;
   }
   if (path.size() < 2 || ParentOf(path) != k.parent) {
      return;
   }
   auto at = std::find(k.names.begin(), k.names.end(), LeafOf(path));
   if (at == k.names.end()) {
      return;
   }
   // names and members must hold the same names, or a child made again later would be taken for
   // one already listed.
   if (k.hasMembers) {
      k.members.erase(k.members.find(*at));
   }
   k.names.erase(at);
   // Indexes behind the erased name have moved, so the remembered position no longer fits.
   k.hint = 0;
}

}  // namespace

void Overlay_Set(Txn *txn, std::string_view path, bool hasValue, const std::string &value)
{
   // Carries down, from ancestor to child, whether the database's content is cut off at this
   // point. Each marked path takes it over and may switch it on for those below.
   bool hidden = false;
   auto mark = [&](std::string_view p) -> Overlay & {
      // lower_bound finds the entry or, failing that, the place for it, which then serves as the
      // insertion hint.
      auto it = txn->overlay.lower_bound(p);
      if (it == txn->overlay.end() || it->first != p) {
         Overlay o;
         o.hideDb = hidden;
         o.seq = txn->seq++;
         it = txn->overlay.emplace_hint(it, std::string(p), std::move(o));
         NoteMade(txn, p);
      } else if (it->second.state == Overlay::kAbsent) {
         it->second.state = Overlay::kPresent;
         // The node exists again, but what the database holds below it stays hidden. After
         // unsetting "/a/" and setting "/a/b/", an old "/a/c/" must not reappear. The new sequence
         // number moves the node to the end of its siblings.
         it->second.hideDb = true;
         it->second.seq = txn->seq++;
         NoteMade(txn, p);
      }
      hidden = hidden || it->second.hideDb;
      return it->second;
   };
   std::string_view parent = ParentOf(path);
   // A run of writes below one parent marks the ancestors once. The remembered parent is good only
   // while its entries stand, which is why Overlay_Unset clears it.
   if (!txn->lastParent.empty() && parent == txn->lastParent) {
      hidden = txn->lastParentHidden;
   } else {
      // Marks the ancestors from the top down. For "/a/b/" the first round ends at index 2 and
      // marks "/a/"; the second ends at 4, the last character, and leaves the path itself to the
      // code below.
      for (size_t pos = 1; pos < path.size(); pos = path.find('/', pos) + 1) {
         size_t end = path.find('/', pos);
         if (end + 1 == path.size()) {
            break;
         }
         mark(path.substr(0, end + 1));
      }
      txn->lastParent = parent;
      txn->lastParentHidden = hidden;
   }
   Overlay &o = mark(path);
   // From here on ReadNode answers from this entry. With hasValue false the node exists without a
   // value, even if the database holds one.
   o.ownValue = true;
   o.hasValue = hasValue;
   o.value = value;
}

void Overlay_Unset(Txn *txn, std::string_view path)
{
   // The entries of the remembered parent may be among those erased below, so the next write has
   // to mark its ancestors again.
   txn->lastParent.clear();
   NoteUnset(txn, path);
   auto it = txn->overlay.lower_bound(path);
   // Earlier writes below the path are dropped from the overlay, and one absent entry stands for
   // the whole subtree. The queue in txn->writes keeps them, since the commit gets the writes in
   // order.
   while (it != txn->overlay.end() && IsUnder(it->first, path)) {
      it = txn->overlay.erase(it);
   }
   Overlay o;
   o.state = Overlay::kAbsent;
   o.hideDb = true;
   o.seq = txn->seq++;
   txn->overlay.emplace(std::string(path), std::move(o));
}

Origin CtxOrigin(const VmdbCtx *ctx)
{
   Origin o;
   // The pointer borrows the context's string: the Origin must not outlive the context or a change
   // of its identity.
   o.identity = ctx->hasIdentity ? ctx->identity.c_str() : nullptr;
   return o;
}

int CheckRead(VmdbCtx *ctx, std::string_view path)
{
   // A context without an identity is not checked here. Callers pass the real path, so the rights
   // that count are those of the node a reference leads to.
   if (!ctx->hasIdentity) {
      return VMDB_S_OK;
   }
   return CheckAccess(ctx->db, ctx->identity.c_str(), path, VMDB_ACCESS_READ);
}

/* A write: queued in a transaction, else committed alone. */
int Write(VmdbCtx *ctx, int action, const char *real, const char *text, bool localOnly,
          const Resolved *r)
{
   if (ctx->txn == nullptr) {
      Origin o = CtxOrigin(ctx);
      o.localOnly = localOnly;
      // The node is passed along with the generation at which it was found, so the commit can tell
      // whether the pointer still holds.
      bool known = r != nullptr && r->looked && r->node != nullptr;
      // Every caller holds the lock: the commit takes it no second time.
      return CommitOneLocked(ctx->db, action, real, text, o, known ? r->node : nullptr,
                             known ? r->gen : 0);
   }
   if (localOnly) {
      // The flag belongs to the transaction: one local write makes the commit of all its writes
      // local.
      ctx->txn->localOnly = true;
   }
   Update u;
   u.action = action;
   u.path = real;
   u.hasValue = text != nullptr;
   if (text != nullptr) {
      u.value = text;
   }
   // The overlay is updated before the queue takes the update over, because the move leaves u.path
   // and u.value unspecified.
   if (action == kSet) {
      Overlay_Set(ctx->txn.get(), u.path, u.hasValue, u.value);
   } else {
      Overlay_Unset(ctx->txn.get(), u.path);
   }
   ctx->txn->writes.push_back(std::move(u));
   return VMDB_S_OK;
}

int SetResolved(VmdbCtx *ctx, const Resolved &r, const char *text)
{
   // The value is checked before anything is queued or committed, so a refused one changes
   // nothing. A null text has no value to check and makes the node without one.
   if (text != nullptr) {
      int ret = CheckValue(ctx->db, *r.schema, r.real, text);
      if (ret < 0) {
         return ret;
      }
   }
   return Write(ctx, kSet, r.real, text, false, &r);
}

/* What Vmdb_Get reads: 0 with the text (or the default), -19 through a
 * missing element. */
int ReadText(VmdbCtx *ctx, const Resolved &r, std::string *text, bool *isSet)
{
   NodeState st;
   // The node pointer counts only while the generation is the one Resolve saw. If Resolve looked
   // and found nothing, st stays absent without a second search.
   if (ctx->txn == nullptr && r.looked && r.gen == ctx->db->gen) {
      // Outside a transaction the node Resolve found is the one to read.
      if (r.node != nullptr) {
         st.present = true;
         st.hasValue = r.node->hasValue;
         st.value = r.node->value;
         st.gen = r.node->gen;
      }
   } else {
      st = ReadNode(ctx, r.real);
   }
   // A node in a branch that its oneof does not select reads as if it were not there, even when it
   // holds a value.
   bool visible = st.present && OneofVisible(ctx, r.real, r.schema);
   *isSet = visible && st.hasValue;
   if (*isSet) {
      *text = std::move(st.value);
      return VMDB_S_OK;
   }
   // Tested only once there is nothing visible to read, which spares ordinary reads the climb. On
   // this return *text is left as it was, though *isSet is false.
   if (!visible && MissingElement(ctx, r.real, r.schema)) {
      return VMDB_E_NOVALUE;
   }
   *text = r.schema->hasDefault ? std::string(r.schema->dflt) : std::string();
   return VMDB_S_OK;
}

/* The path of an element or node next to lexical, relative to the current
 * path. */
int RelativeTo(VmdbCtx *ctx, std::string_view parentLexical, std::string_view name, char *out)
{
   // Built from the lexical parent, so a caller who came through a reference gets names below the
   // path it used and not below the target.
   std::string p(parentLexical);
   p.append(name).push_back('/');
   if (p.size() > VMDB_PATH_MAX) {
      return VMDB_E_BADPATH;
   }
   return VmdbUtil_GetRelPath(p.c_str(), ctx->cur, out);
}

namespace {

/* What "%" PRId64 / PRIu64 print, without a format's parse: the host's
 * start writes a few hundred numbers. */
template <typename T>
void DecimalText(T value, char (&text)[40])
{
   // to_chars writes no terminator, so one byte is kept back for it. The longest results, such as
   // -9223372036854775808, take 20 characters and fit easily.
   std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, value);
   *r.ptr = '\0';
}

}  // namespace

}  // namespace vmdb

extern "C" {

/* ---- Contexts ---- */

int Vmdb_AllocCtxAt(VmdbDb *db, const char *path, VmdbCtx **ctx)
{
   if (ctx == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   *ctx = nullptr;
   if (db == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   // The allocation must not throw, as the callers reach this through a C interface.
   VmdbCtx *c = new (std::nothrow) VmdbCtx;
   if (c == nullptr) {
      return VMDB_E_NOMEM;
   }
   // The path is made absolute but not looked up in the schema, so a context can be rooted at a
   // path that is not declared.
   if (path != nullptr && ResolvePath("/", path, c->root) < 0) {
      delete c;
      return VMDB_E_BADPATH;
   }
   SetCur(c, c->root);
   c->cb = std::shared_ptr<CbTarget>(new (std::nothrow) CbTarget);
   if (c->cb == nullptr) {
      delete c;
      return VMDB_E_NOMEM;
   }
   c->cb->db = db;
   // The database is retained only when nothing can fail any more, so the error returns above need
   // only delete the context.
   c->db = VmdbDb_Retain(db);
   *ctx = c;
   return VMDB_S_OK;
}

int Vmdb_AllocCtxEx(VmdbDb *db, uint32_t flags, const char *identity, VmdbCtx **ctx)
{
   (void)flags;
   int ret = Vmdb_AllocCtxAt(db, nullptr, ctx);
   if (ret < 0 || identity == nullptr) {
      return ret;
   }
   // Copying the string can throw, and that must not leave an extern "C" function. By now the
   // context holds the database, so it is undone with Vmdb_FreeCtx and not with a plain delete.
   try {
      (*ctx)->identity = identity;
   } catch (const std::bad_alloc &) {
      Vmdb_FreeCtx(*ctx);
      *ctx = nullptr;
      return VMDB_E_NOMEM;
   }
   (*ctx)->hasIdentity = true;
   return VMDB_S_OK;
}

int Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, void *reserved, const char *cmdPath, char **identity)
{
   (void)reserved;
   if (ctx == nullptr || identity == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   *identity = nullptr;
   char abs[VMDB_PATH_SIZE];
   int ret = ResolvePath(ctx->cur, cmdPath, abs);
   if (ret < 0) {
      return ret;
   }
   // Writers are recorded under the command's "op" node: "/x/" is looked up as "/x/op/". The path
   // is taken as written, without following references.
   std::string op = std::string(abs) + "op/";
   DbLock lock(ctx->db);
   auto it = ctx->db->opWriters.find(op);
   if (it == ctx->db->opWriters.end()) {
      return VMDB_E_NOVALUE;
   }
   // An entry whose writer had no identity leaves *identity null and still returns success; no
   // entry at all gives VMDB_E_NOVALUE. The string is allocated with strdup and belongs to the
   // caller.
   if (it->second.first && (*identity = strdup(it->second.second.c_str())) == nullptr) {
      return VMDB_E_NOMEM;
   }
   return VMDB_S_OK;
}

int Vmdb_AllocCtx(VmdbDb *db, VmdbCtx **ctx)
{
   return Vmdb_AllocCtxAt(db, nullptr, ctx);
}

int Vmdb_CloneCtx(VmdbCtx *ctx, uint32_t flags, VmdbCtx **clone)
{
   if (clone == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   *clone = nullptr;
   if (ctx == nullptr || ctx->db == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   int ret = Vmdb_AllocCtx(ctx->db, clone);
   if (ret < 0) {
      return ret;
   }
   VmdbCtx *c = *clone;
   // Without flags the clone stays at "/". Either path flag also takes over the current path,
   // through SetCur so that its schema form follows.
   if (flags & VMDB_CLONE_ROOT) {
      memcpy(c->root, ctx->root, sizeof c->root);
      SetCur(c, ctx->cur);
   }
   if (flags & VMDB_CLONE_PATH) {
      SetCur(c, ctx->cur);
   }
   if (flags & VMDB_CLONE_CALLBACKS) {
      c->params[VMDB_CTXPARAM_CALLBACK] = ctx->params[VMDB_CTXPARAM_CALLBACK];
      c->params[VMDB_CTXPARAM_CBDATA] = ctx->params[VMDB_CTXPARAM_CBDATA];
      VmdbPollOps *ops;
      {
         // Retain happens under the same mutex under which Vmdb_FreeCtx takes the pointer away, so
         // the poll operations cannot be released between reading the pointer and retaining it.
         std::lock_guard<std::mutex> l(ctx->cb->mu);
         c->cb->fn = ctx->cb->fn;
         c->cb->fnData = ctx->cb->fnData;
         ops = ctx->cb->ops;
         if (ops != nullptr) {
            ops->Retain(ops);
         }
      }
      // No lock here: the clone has not been handed out yet.
      c->cb->ops = ops;
   }
   // The identity goes along whatever the flags say, so a clone keeps the access rights of its
   // source. An open transaction and a held lock are not carried over.
   c->hasIdentity = ctx->hasIdentity;
   c->identity = ctx->identity;
   return VMDB_S_OK;
}

void Vmdb_FreeCtx(VmdbCtx *ctx)
{
   if (ctx == nullptr) {
      return;
   }
   // An open transaction is dropped without a commit.
   ctx->txn.reset();
   // Goes through Vmdb_UnlockDb so that a policy lock taken by Vmdb_LockDb is given back as well.
   if (ctx->holdsLock) {
      Vmdb_UnlockDb(ctx);
   }
   VmdbPollOps *ops;
   {
      // The database lock is taken first and the callback mutex inside it. The pointer is cleared
      // under the mutex and released after both are free, so Release runs with neither held.
      DbLock lock(ctx->db);
      DropWatches(ctx->db, ctx->cb, true);
      std::lock_guard<std::mutex> l(ctx->cb->mu);
      ops = ctx->cb->ops;
      ctx->cb->ops = nullptr;
   }
   if (ops != nullptr) {
      ops->Release(ops);
   }
   // Comes after the scope above, because its DbLock still uses the database when it ends, and
   // this may be the last reference.
   VmdbDb_Release(ctx->db);
   delete ctx;
}

VmdbDb *Vmdb_GetCtxDb(VmdbCtx *ctx)
{
   return ctx == nullptr ? nullptr : ctx->db;
}

int Vmdb_SetCtxParam(VmdbCtx *ctx, int param, void *value)
{
   if (ctx == nullptr || param < 1 || param > 4) {
      return VMDB_E_INVALIDARG;
   }
   // The pointer is stored as given and not copied, so what it points to must stay alive as long
   // as the context uses it. The range check above also guards the index into params.
   ctx->params[param] = value;
   if (param == VMDB_CTXPARAM_CALLBACK || param == VMDB_CTXPARAM_CBDATA) {
      // The callback and its data are mirrored in the shared target. They are set in two separate
      // calls, so between them the target holds the new one of the pair with the old other.
      std::lock_guard<std::mutex> l(ctx->cb->mu);
      if (param == VMDB_CTXPARAM_CALLBACK) {
         ctx->cb->fn = reinterpret_cast<VmdbCallbackFn>(value);
      } else {
         ctx->cb->fnData = value;
      }
   }
   return VMDB_S_OK;
}

int Vmdb_GetCtxParam(VmdbCtx *ctx, int param, void **value)
{
   if (ctx == nullptr || value == nullptr || param < 1 || param > 4) {
      return VMDB_E_INVALIDARG;
   }
   *value = ctx->params[param];
   return VMDB_S_OK;
}

/* ---- Paths ---- */

int Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path)
{
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret < 0) {
      return ret;
   }
   // The real path becomes the current one: after going through a reference the context stands at
   // the target, and Vmdb_GetCurrentPath shows that path.
   SetCur(ctx, r.real);
   return VMDB_S_OK;
}

int Vmdb_GetCurrentPath(VmdbCtx *ctx, char *out)
{
   // out comes without a size. The buffers for paths in this code are VMDB_PATH_SIZE bytes.
   memcpy(out, ctx->cur, strlen(ctx->cur) + 1);
   return VMDB_S_OK;
}

int Vmdb_GetRealPath(VmdbCtx *ctx, const char *path, char *out)
{
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret < 0) {
      return ret;
   }
   memcpy(out, r.real, strlen(r.real) + 1);
   return VMDB_S_OK;
}

int Vmdb_GetRelPath(VmdbCtx *ctx, const char *path, char *out)
{
   // Works on the text alone: no lock, no schema, no references followed.
   char abs[VMDB_PATH_SIZE];
   int ret = ResolvePath(ctx->cur, path, abs);
   if (ret < 0) {
      return ret;
   }
   return VmdbUtil_GetRelPath(abs, ctx->cur, out);
}

int Vmdb_NotInSchema(VmdbCtx *ctx, const char *path)
{
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   // The result reads the other way round from the name: VMDB_S_OK means that the path is
   // declared, VMDB_S_FALSE that it is not. Other failures, such as a reference without a value on
   // the way, are returned as errors.
   if (ret == VMDB_E_NOTFOUND) {
      return VMDB_S_FALSE;
   }
   return ret < 0 ? ret : VMDB_S_OK;
}

/* ---- Setters ---- */

int Vmdb_Set(VmdbCtx *ctx, const char *path, const char *text)
{
   // The lock is held from resolving to writing, so the node that Resolve found is still there for
   // the commit.
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret < 0) {
      return ret;
   }
   return SetResolved(ctx, r, text);
}

int Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64_t value)
{
   char text[40];
   DecimalText(value, text);
   return Vmdb_Set(ctx, path, text);
}

int Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32_t value)
{
   return Vmdb_SetInt64(ctx, path, value);
}

int Vmdb_SetUint64(VmdbCtx *ctx, const char *path, uint64_t value)
{
   char text[40];
   DecimalText(value, text);
   return Vmdb_Set(ctx, path, text);
}

int Vmdb_SetUint(VmdbCtx *ctx, const char *path, uint32_t value)
{
   return Vmdb_SetUint64(ctx, path, value);
}

int Vmdb_SetBool(VmdbCtx *ctx, const char *path, bool value)
{
   return Vmdb_Set(ctx, path, value ? "1" : "0");
}

int Vmdb_SetIfModified(VmdbCtx *ctx, const char *path, const char *text, bool *changed)
{
   if (changed != nullptr) {
      *changed = false;
   }
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret < 0) {
      return ret;
   }
   // The comparison is with what Vmdb_Get would read, default included: with a default of "5" and
   // no value set, setting "5" writes nothing and *changed stays false. A null text compares as
   // "".
   std::string current;
   bool isSet;
   ret = ReadText(ctx, r, &current, &isSet);
   // VMDB_E_NOVALUE means that an array element above is missing; nothing can be equal then, and
   // the write goes ahead.
   if (ret < 0 && ret != VMDB_E_NOVALUE) {
      return ret;
   }
   if (ret == 0 && current == (text == nullptr ? "" : text)) {
      return VMDB_S_OK;
   }
   ret = SetResolved(ctx, r, text);
   if (ret >= 0 && changed != nullptr) {
      *changed = true;
   }
   return ret;
}

int Vmdb_SetInt64IfModified(VmdbCtx *ctx, const char *path, int64_t value, bool *changed)
{
   char text[40];
   DecimalText(value, text);
   return Vmdb_SetIfModified(ctx, path, text, changed);
}

int Vmdb_SetIntIfModified(VmdbCtx *ctx, const char *path, int32_t value, bool *changed)
{
   return Vmdb_SetInt64IfModified(ctx, path, value, changed);
}

int Vmdb_SetBoolIfModified(VmdbCtx *ctx, const char *path, bool value, bool *changed)
{
   return Vmdb_SetIfModified(ctx, path, value ? "1" : "0", changed);
}

int Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *data, uint32_t length)
{
   // In 64 bits: four characters per three bytes overflow 32 for large counts.
   uint64_t size = ((uint64_t)length + 2) / 3 * 4 + 1;
   // Rounded up to whole groups, plus the terminator: 4 bytes give (4 + 2) / 3 * 4 + 1 = 9, and no
   // bytes give 1, an empty text.
   char *text = static_cast<char *>(malloc(size));
   if (text == nullptr) {
      return VMDB_E_NOMEM;
   }
   size_t written = 0;
   if (!Base64_Encode(static_cast<const uint8_t *>(data), length, text, size, &written)) {
      free(text);
      return VMDB_E_NOMEM;
   }
   int ret = Vmdb_Set(ctx, path, text);
   free(text);
   return ret;
}

int Vmdb_Unset(VmdbCtx *ctx, const char *path)
{
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret < 0) {
      return ret;
   }
   return Write(ctx, kUnset, r.real, nullptr);
}

int Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, bool force)
{
   int ret;
   // The path is tested as written, before references are resolved. force skips the test, and in
   // both cases the unset is marked local only.
   if (!force && !VmdbUtil_IsClientArrayElement(path)) {
      ret = VMDB_E_BADPATH;
   } else {
      DbLock lock(ctx->db);
      Resolved r;
      ret = Resolve(ctx, path, &r);
      if (ret >= 0) {
         ret = Write(ctx, kUnset, r.real, nullptr, true);
      }
   }
   if (ret < 0) {
      Log("Vmdb_LocalArrayUnset failed: %s (%s)\n", path == nullptr ? "(null)" : path,
          Vmdb_Err2String(ret));
   }
   return ret;
}

/* ---- Getters ---- */

int Vmdb_Get(VmdbCtx *ctx, const char *path, char *buffer, size_t size)
{
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret >= 0) {
      ret = CheckRead(ctx, r.real);
   }
   if (ret < 0) {
      return ret;
   }
   if (ctx->txn == nullptr) {
      // Outside a transaction a set value is copied straight from its node.
      DataNode *n =
         r.looked && r.gen == ctx->db->gen ? r.node : FindData(ctx->db, r.real);
      if (n != nullptr && n->hasValue && OneofVisible(ctx, r.real, r.schema)) {
         // The size includes the terminator, so "abc" needs 4 bytes. When it does not fit, the
         // buffer is left untouched.
         if (n->value.size() + 1 > size) {
            return VMDB_E_BUFTOOSMALL;
         }
         memcpy(buffer, n->value.c_str(), n->value.size() + 1);
         return VMDB_S_OK;
      }
   }
   // Reached in a transaction, or when there is no visible value: ReadText then supplies the
   // default, an empty text or the error for a missing element.
   std::string text;
   bool isSet;
   ret = ReadText(ctx, r, &text, &isSet);
   if (ret < 0) {
      return ret;
   }
   if (text.size() + 1 > size) {
      return VMDB_E_BUFTOOSMALL;
   }
   memcpy(buffer, text.c_str(), text.size() + 1);
   return VMDB_S_OK;
}

int Vmdb_AllocGet(VmdbCtx *ctx, const char *dflt, const char *path, char **text)
{
   *text = nullptr;
   int ret;
   bool isSet = false;
   bool present = false;
   std::string value;
   {
      DbLock lock(ctx->db);
      Resolved r;
      ret = Resolve(ctx, path, &r);
      if (ret >= 0) {
         ret = CheckRead(ctx, r.real);
      }
      if (ret >= 0) {
         NodeState st;
         if (ctx->txn == nullptr && r.looked && r.gen == ctx->db->gen) {
            // Outside a transaction the node Resolve found is the one to
            // read; a set value is copied from it once.
            const DataNode *n = r.node;
            // A visible value is the commonest simple case and needs no NodeState. What falls
            // through is missing, hidden or without a value.
            if (n != nullptr && n->hasValue && OneofVisible(ctx, r.real, r.schema)) {
               *text = strdup(n->value.c_str());
               return *text == nullptr ? VMDB_E_NOMEM : VMDB_S_OK;
            }
            if (n != nullptr) {
               st.present = true;
               st.hasValue = n->hasValue;
               st.value = n->value;
            }
         } else {
            st = ReadNode(ctx, r.real);
         }
         present = st.present && OneofVisible(ctx, r.real, r.schema);
         isSet = present && st.hasValue;
         value = std::move(st.value);
         if (!present && MissingElement(ctx, r.real, r.schema)) {
            ret = VMDB_E_NOVALUE;
         }
      }
   }
   if (ret < 0) {
      // A missing element or an unset reference is an ordinary answer and is not logged. The lock
      // is already free at this point.
      if (ret != VMDB_E_NOVALUE) {
         Log("VmdbCtxGet: Failed to get %s (%s)\n", path == nullptr ? "(null)" : path,
             Vmdb_Err2String(ret));
      }
      return ret;
   }
   // Three outcomes: a set value is copied; a node that exists without one gives null and
   // VMDB_S_OK; a missing or hidden node gives a copy of dflt and VMDB_S_FALSE. The schema's
   // default is not used, unlike in Vmdb_Get. The caller frees the text.
   const char *copy = isSet ? value.c_str() : present ? nullptr : dflt;
   if (copy != nullptr && (*text = strdup(copy)) == nullptr) {
      return VMDB_E_NOMEM;
   }
   return present ? VMDB_S_OK : VMDB_S_FALSE;
}

int Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64_t *value)
{
   // A text that does not fit, terminator included, ends in VMDB_E_BUFTOOSMALL and not in a type
   // mismatch.
   char text[40];
   int ret = Vmdb_Get(ctx, path, text, sizeof text);
   if (ret < 0) {
      return ret;
   }
   // Most values are plain decimals: read those without strtoll, whose
   // answer they would get anyway.
   const char *c = text + (text[0] == '-' || text[0] == '+');
   size_t digits = 0;
   int64_t plain = 0;
   // Eighteen digits cannot overflow 64 bits. With a nineteenth the loop stops on a digit, the
   // test below fails and strtoll decides, with its range check.
   while (c[digits] >= '0' && c[digits] <= '9' && digits < 18) {
      plain = plain * 10 + (c[digits] - '0');
      digits++;
   }
   if (digits > 0 && c[digits] == '\0') {
      *value = text[0] == '-' ? -plain : plain;
      return VMDB_S_OK;
   }
   // errno is cleared because strtoll sets it only on failure. A text without leading digits, the
   // empty one included, is a type mismatch, while "12ab" reads as 12.
   errno = 0;
   char *end;
   long long v = strtoll(text, &end, 10);
   if (end == text || errno == ERANGE) {
      return VMDB_E_TYPEMISMATCH;
   }
   *value = v;
   return VMDB_S_OK;
}

int Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32_t *value)
{
   int64_t v;
   int ret = Vmdb_GetInt64(ctx, path, &v);
   if (ret < 0) {
      return ret;
   }
   // The upper limit is that of an unsigned 32-bit number, so what Vmdb_SetUint wrote can be read
   // back as the same bits: 4294967295 comes out as -1.
   if (v < INT32_MIN || v > (int64_t)UINT32_MAX) {
      return VMDB_E_TYPEMISMATCH;
   }
   *value = (int32_t)(uint32_t)v;
   return VMDB_S_OK;
}

int Vmdb_GetBool(VmdbCtx *ctx, const char *path, bool *value)
{
   int32_t v;
   int ret = Vmdb_GetInt(ctx, path, &v);
   if (ret < 0) {
      return ret;
   }
   *value = v != 0;
   return VMDB_S_OK;
}

int Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *buffer, uint32_t *length)
{
   char *text = nullptr;
   int ret = Vmdb_AllocGet(ctx, nullptr, path, &text);
   if (ret < 0) {
      return ret;
   }
   // No value, no node and an empty text all give a length of 0 and success, without touching the
   // buffer.
   if (text == nullptr || text[0] == '\0') {
      free(text);
      *length = 0;
      return VMDB_S_OK;
   }
   size_t textLen = strlen(text);
   size_t needed = Base64_DecodedLength(text, textLen);
   // The standard form only: whole groups of four.
   if (textLen % 4 != 0 || !Base64_ValidEncoding(text, textLen) || needed > UINT32_MAX) {
      Log("Vmdb_GetBinary: Failed to get %s (%s)\n", path, Vmdb_Err2String(VMDB_E_FAIL));
      free(text);
      return VMDB_E_FAIL;
   }
   // A null buffer asks for the size: *length is not read then, only set to the bytes needed. With
   // a buffer, *length is its size on entry and the decoded length on return.
   if (buffer == nullptr || needed > *length) {
      free(text);
      *length = (uint32_t)needed;
      return VMDB_E_BUFTOOSMALL;
   }
   size_t got = 0;
   bool ok = Base64_ChunkDecode(text, textLen, static_cast<uint8_t *>(buffer), *length, &got);
   free(text);
   if (!ok) {
      Log("Vmdb_GetBinary: Failed to get %s (%s)\n", path, Vmdb_Err2String(VMDB_E_FAIL));
      return VMDB_E_FAIL;
   }
   *length = (uint32_t)got;
   return VMDB_S_OK;
}

int Vmdb_Exists(VmdbCtx *ctx, const char *path)
{
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   // A reference on the way that leads nowhere means that the node does not exist, which is no
   // error here.
   if (ret == VMDB_E_NOVALUE) {
      return VMDB_S_FALSE;
   }
   if (ret >= 0) {
      ret = CheckRead(ctx, r.real);
   }
   if (ret < 0) {
      return ret;
   }
   NodeState st = ReadNode(ctx, r.real);
   return st.present && OneofVisible(ctx, r.real, r.schema) ? VMDB_S_OK : VMDB_S_FALSE;
}

int Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *text)
{
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret < 0) {
      return ret;
   }
   ret = CheckRead(ctx, r.real);
   if (ret < 0) {
      return ret;
   }
   std::string current;
   bool isSet;
   ret = ReadText(ctx, r, &current, &isSet);
   if (ret == VMDB_E_NOVALUE) {
      // Below a missing element the value counts as empty, so comparing with "" or null gives
      // VMDB_S_OK.
      current.clear();
   } else if (ret < 0) {
      return ret;
   }
   return current == (text == nullptr ? "" : text) ? VMDB_S_OK : VMDB_S_FALSE;
}

/* ---- Arrays ---- */

int Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *arrayPath, char *out)
{
   int ret;
   {
      DbLock lock(ctx->db);
      Resolved r;
      ret = Resolve(ctx, arrayPath, &r);
      std::string_view leaf = ret < 0 ? std::string_view() : LeafOf(r.real);
      // The path names the kind of element, "#" or "##", and not an existing element.
      if (ret >= 0 && leaf != "#" && leaf != "##") {
         ret = VMDB_E_BADPATH;
      }
      if (ret >= 0) {
         std::string parent(ParentOf(r.real));
         // Under a subtree mounted from a peer the peer's tag for this
         // database ends the name, so that no two of its peers make one name.
         const Mount *m = FindMount(ctx->db, r.real);
         std::string tag = m == nullptr || m->tag.empty() ? std::string() : "_" + m->tag;
         std::string name;
         // The counter belongs to the database and moves on under its lock. With leaf "#", a
         // counter going from 26 to 27 and the tag "t", the name is "#1b_t". Names the context can
         // already see are passed over, and in a transaction this look also records the new name
         // as absent, to be tested at the commit.
         do {
            char hex[24];
            snprintf(hex, sizeof hex, "%" PRIx64, ++ctx->db->arrayCounter);
            name = std::string(leaf) + hex + tag;
         } while (ReadNode(ctx, parent + name + "/").present);
         // The element is written at the real path, but the caller gets its name below the lexical
         // one.
         std::string element = parent + name + "/";
         if (element.size() > VMDB_PATH_MAX) {
            ret = VMDB_E_BADPATH;
         } else {
            ret = Write(ctx, kSet, element.c_str(), nullptr);
         }
         if (ret >= 0) {
            ret = RelativeTo(ctx, ParentOf(r.lexical), name, out);
         }
      }
   }
   if (ret < 0) {
      Log("Vmdb_NewArrayIndex failed: %s (%s)\n", arrayPath == nullptr ? "(null)" : arrayPath,
          Vmdb_Err2String(ret));
   }
   return ret;
}

int Vmdb_GetNextSibling(VmdbCtx *ctx, const char *path, char *out)
{
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret < 0) {
      return ret;
   }
   std::string_view leaf = LeafOf(r.real);
   std::string_view parentLexical = ParentOf(r.lexical);
   if (leaf.empty()) {
      return VMDB_S_FALSE;
   }
   // A bare pattern such as "#" asks for the first element, an element for the next of its kind.
   // Other names step through the declared siblings, whether they have data or not.
   if (leaf[0] == '#') {
      std::string_view pattern = SchemaName(leaf);
      bool first = leaf == pattern;
      if (ctx->txn == nullptr) {
         // Straight from the tree: the element's own next sibling, so that
         // a walk over an array stays linear.
         std::string_view parentReal = ParentOf(r.real);
         const DataNode *c = nullptr;
         if (first) {
            DataNode *p = FindData(ctx->db, parentReal);
            // The node returned by the last step is used again if neither the generation nor the
            // path has changed, which saves a search per step. A generation that has moved on
            // makes the stored pointer unusable.
            c = p == nullptr ? nullptr : FirstChild(ctx->db, p);
         } else if (ctx->stepNode != nullptr && ctx->stepGen == ctx->db->gen &&
                    ctx->stepPath == r.real) {
            c = ctx->stepNode->next;
         } else if (const DataNode *n = FindData(ctx->db, r.real)) {
            c = n->next;
         }
         for (; c != nullptr; c = c->next) {
            std::string_view name = c->Name();
            // Siblings of another kind share the same parent and are passed over.
            if (SchemaName(name) == pattern) {
               ctx->stepNode = c;
               ctx->stepGen = ctx->db->gen;
               ctx->stepPath = c->path;
               return RelativeTo(ctx, parentLexical, name, out);
            }
         }
         return VMDB_S_FALSE;
      }
      // The transaction's listing of the parent, kept across the steps of
      // a walk: each step starts where the last one stopped.
      ChildList &k = TxnChildren(ctx, ParentOf(r.real));
      // hint is the index of the element returned last. It is used only if that place still holds
      // the leaf; otherwise the list is searched.
      size_t i = 0;
      if (!first) {
         if (k.hint < k.names.size() && k.names[k.hint] == leaf) {
            i = k.hint;
         } else {
            auto at = std::find(k.names.begin(), k.names.end(), leaf);
            // An element that is gone ends the walk. A loop that unsets elements as it goes must
            // therefore fetch the next one before it unsets the current one.
            if (at == k.names.end()) {
               return VMDB_S_FALSE;
            }
            i = static_cast<size_t>(at - k.names.begin());
         }
         i++;
      }
      for (; i < k.names.size(); i++) {
         if (SchemaName(k.names[i]) == pattern) {
            k.hint = i;
            std::string name = k.names[i];
            return RelativeTo(ctx, parentLexical, name, out);
         }
      }
      return VMDB_S_FALSE;
   }
   const SchemaNode *parent = r.schema->parent;
   if (parent == nullptr) {
      return VMDB_S_FALSE;
   }
   // Follows the order of the declarations, so a sibling is returned even if it has no node or
   // value.
   auto it = std::find(parent->children.begin(), parent->children.end(), r.schema);
   if (it == parent->children.end() || ++it == parent->children.end()) {
      return VMDB_S_FALSE;
   }
   return RelativeTo(ctx, parentLexical, (*it)->name, out);
}

int Vmdb_GetNextChild(VmdbCtx *ctx, const char *path, char *out)
{
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret < 0) {
      return ret;
   }
   // Taken from the schema, not from the data: below an array's parent the answer can be the
   // pattern name, which Vmdb_GetNextSibling then turns into the first element.
   if (r.schema->children.empty()) {
      return VMDB_S_FALSE;
   }
   return RelativeTo(ctx, r.lexical, r.schema->children.front()->name, out);
}

int Vmdb_GetNumChildren(VmdbCtx *ctx, const char *path, uint32_t *count)
{
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret < 0) {
      return ret;
   }
   std::string_view leaf = LeafOf(r.real);
   // Accepts the pattern or one of the elements and counts the siblings of the same kind, as this
   // context sees them.
   if (leaf.empty() || leaf[0] != '#') {
      return VMDB_E_INVALIDARG;
   }
   std::string_view pattern = SchemaName(leaf);
   uint32_t n = 0;
   for (const std::string &name : Children(ctx, ParentOf(r.real))) {
      n += SchemaName(name) == pattern;
   }
   *count = n;
   return VMDB_S_OK;
}

/* ---- Transactions and the lock ---- */

int Vmdb_BeginTransaction(VmdbCtx *ctx)
{
   // Transactions do not nest. Nothing is read from the database here: the view builds up as nodes
   // are read, each fixed at its first read.
   if (ctx->txn != nullptr) {
      return VMDB_E_INTRANSACTION;
   }
   ctx->txn.reset(new (std::nothrow) Txn);
   return ctx->txn == nullptr ? VMDB_E_NOMEM : VMDB_S_OK;
}

int Vmdb_EndTransaction(VmdbCtx *ctx, bool commit)
{
   if (ctx->txn == nullptr) {
      return VMDB_E_NOTRANSACTION;
   }
   // Taken out of the context first, so the transaction is over whatever the commit returns. After
   // a failure the caller begins a new one and repeats its reads and writes.
   std::unique_ptr<Txn> txn = std::move(ctx->txn);
   // Without writes there is nothing to commit, and the recorded reads are not tested either.
   if (!commit || txn->writes.empty()) {
      return VMDB_S_OK;
   }
   std::vector<Update> updates;
   updates.reserve(txn->reads.size() + txn->writes.size());
   // The tests go in front of the writes, one for each node read from the database, with the
   // generation seen at the time.
   for (auto &read : txn->reads) {
      Update t;
      t.action = kTest;
      t.path = read.first;
      t.gen = read.second.gen;
      updates.push_back(std::move(t));
   }
   for (Update &w : txn->writes) {
      updates.push_back(std::move(w));
   }
   Origin origin = CtxOrigin(ctx);
   origin.localOnly = txn->localOnly;
   return CommitFrom(ctx->db, updates, origin, nullptr);
}

int Vmdb_TransactionIdle(VmdbCtx *ctx)
{
   if (ctx == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   // 1 without a transaction, 0 with one; an error code for a null context.
   return ctx->txn == nullptr ? 1 : 0;
}

int Vmdb_ReadSubtreeInTransaction(VmdbCtx *ctx, const char *path)
{
   if (ctx->txn == nullptr) {
      return VMDB_E_NOTRANSACTION;
   }
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret < 0) {
      return ret;
   }
   // A stack of paths in place of recursion, so a deep tree does not use up the call stack.
   // ReadNode is called for its effect of recording each node, which makes the commit test the
   // whole subtree.
   std::vector<std::string> pending{r.real};
   while (!pending.empty()) {
      std::string p = std::move(pending.back());
      pending.pop_back();
      ReadNode(ctx, p);
      // The walk follows the database's own tree, since what the transaction made itself needs no
      // test.
      if (DataNode *n = FindData(ctx->db, p)) {
         for (DataNode *c = FirstChild(ctx->db, n); c != nullptr; c = c->next) {
            pending.push_back(c->path);
         }
      }
   }
   return VMDB_S_OK;
}

int Vmdb_LockDb(VmdbCtx *ctx)
{
   if (ctx->holdsLock) {
      return VMDB_E_LOCKHELD;
   }
   VmdbSecPolicy *policy = ctx->db->policy.load(std::memory_order_acquire);
   // The policy's lock comes before the database lock. A thread that already holds the database
   // lock skips it, as taking it now would reverse that order.
   if (policy != nullptr && !MXUser_IsCurThreadHoldingRecLock(ctx->db->lock)) {
      policy->Lock(policy, 1);
      // Remembered so that the unlock goes to the policy that was locked, even if the database has
      // been given another one since.
      ctx->lockedPolicy = policy;
   }
   MXUser_AcquireRecLock(ctx->db->lock);
   ctx->holdsLock = true;
   return VMDB_S_OK;
}

int Vmdb_UnlockDb(VmdbCtx *ctx)
{
   if (!ctx->holdsLock) {
      return VMDB_E_LOCKNOTHELD;
   }
   ctx->holdsLock = false;
   // Given back in the reverse order of Vmdb_LockDb. lockedPolicy is null if this context did not
   // take the policy's lock.
   MXUser_ReleaseRecLock(ctx->db->lock);
   if (VmdbSecPolicy *policy = ctx->lockedPolicy) {
      ctx->lockedPolicy = nullptr;
      policy->Lock(policy, 0);
   }
   // Callbacks held back in the meantime are sent once this context has given up both locks.
   if (ctx->db->kickPending.load(std::memory_order_acquire)) {
      FlushCallbacks(ctx->db);
   }
   return VMDB_S_OK;
}

bool Vmdb_IsDbUnlocked(VmdbCtx *ctx)
{
   // Tells only whether this context holds the lock through Vmdb_LockDb; another context or thread
   // may still have it.
   return !ctx->holdsLock;
}

}  // extern "C"
