/*
 * The mounting half's calls (vmdbMount.h): thin doors onto the database
 * record, its look-ups and its commit path, for the connection layer.
 */
#include "vmdb/vmdbMount.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "vmdb/vmdbInt.h"

using namespace vmdb;

namespace {

// Gives the connection layer C calls onto the database record, with change lists, update lists and
// schema declarations passed as opaque pointers that are cast back here to the library's own
// vectors and nodes. Calls that touch the mounts, the observer or the tree take no lock
// themselves, so the caller brackets them with VmdbDb_Lock and VmdbDb_Unlock. Reads hand out views
// into existing strings instead of copies. Writes are gathered in an update list, then go to
// CommitFrom as one commit with their origin.
const std::vector<Change> &Changes(const VmdbChangeList *changes)
{
   return *reinterpret_cast<const std::vector<Change> *>(changes);
}

std::vector<Update> &Updates(VmdbUpdateList *list)
{
   return *reinterpret_cast<std::vector<Update> *>(list);
}

const std::vector<Update> &Updates(const VmdbUpdateList *list)
{
   return *reinterpret_cast<const std::vector<Update> *>(list);
}

const SchemaNode *Decl(const VmdbSchemaDecl *decl)
{
   return reinterpret_cast<const SchemaNode *>(decl);
}

// The pointers last only while the node lives and its strings stay unchanged. value is never NULL,
// so hasValue alone tells a node without a value from one with an empty text.
void View(const DataNode &n, VmdbNodeView *view)
{
   view->path = n.path.c_str();
   view->pathLen = n.path.size();
   view->hasValue = n.hasValue;
   view->value = n.value.c_str();
   view->valueLen = n.value.size();
}

}  // namespace

extern "C" {

void VmdbDb_Lock(VmdbDb *db, VmdbDbHold *hold)
{
   LockDb(db, hold);
}

// Needs the hold its own lock call filled: a nested hold carries no policy, so only the outermost
// one releases the policy's lock.
void VmdbDb_Unlock(VmdbDbHold *hold)
{
   UnlockDb(hold);
}

int VmdbDb_AddMount(VmdbDb *db, const char *local, const char *remote, const char *cnxPath,
                    const char *tag, const void *cnx)
{
   try {
      // The texts are copied and must not be NULL; cnx stays a bare pointer, compared later to
      // find the connection's mounts.
      db->mounts.push_back({local, remote, cnxPath, tag, cnx});
   } catch (const std::bad_alloc &) {
      return VMDB_E_NOMEM;
   }
   return VMDB_S_OK;
}

void VmdbDb_RemoveMounts(VmdbDb *db, const void *cnx, const char *local)
{
   auto &mounts = db->mounts;
   mounts.erase(std::remove_if(mounts.begin(), mounts.end(),
                               [&](const Mount &m) {
                                  // A NULL local drops all mounts of cnx; otherwise the text must
                                  // match exactly, so "/a" leaves "/a/" mounted.
                                  return m.cnx == cnx && (local == nullptr || m.local == local);
                               }),
                mounts.end());
}

size_t VmdbChangeList_Count(const VmdbChangeList *changes)
{
   return Changes(changes).size();
}

void VmdbChangeList_Get(const VmdbChangeList *changes, size_t i, VmdbChangeView *change)
{
   const Change &c = Changes(changes)[i];
   change->kind = c.kind;
   change->path = c.path.c_str();
   change->pathLen = c.path.size();
   change->hasValue = c.hasValue;
   change->value = c.value.c_str();
   change->valueLen = c.value.size();
}

void VmdbDb_SetCommitObserver(VmdbDb *db, VmdbCommitObserverFn fn, void *data)
{
   db->observer = fn;
   db->observerData = fn == nullptr ? nullptr : data;
}

void *VmdbDb_GetCommitObserver(VmdbDb *db)
{
   // NULL also comes back for an observer installed with NULL data.
   return db->observer == nullptr ? nullptr : db->observerData;
}

uint64_t VmdbDb_NextCnxNumber(VmdbDb *db)
{
   return ++db->cnxCounter;
}

void VmdbDb_FillAllLazy(VmdbDb *db)
{
   FillAllLazy(db);
}

const VmdbSchemaDecl *VmdbDb_FindSchema(VmdbDb *db, const char *path)
{
   // A path without a declaration gives NULL, which must not reach VmdbSchemaDecl_Flags or
   // VmdbDb_CheckValue: both dereference it.
   return reinterpret_cast<const VmdbSchemaDecl *>(FindSchemaOfPath(db, path));
}

uint32_t VmdbSchemaDecl_Flags(const VmdbSchemaDecl *decl)
{
   return Decl(decl)->flags;
}

int VmdbDb_CheckValue(VmdbDb *db, const VmdbSchemaDecl *decl, const char *path,
                      const char *value)
{
   return CheckValue(db, *Decl(decl), path, value);
}

int VmdbDb_CheckAccess(VmdbDb *db, const char *identity, const char *path, int access)
{
   return CheckAccess(db, identity, path, access);
}

int VmdbDb_GetNode(VmdbDb *db, const char *path, VmdbNodeView *node)
{
   const DataNode *n = FindData(db, path);
   if (n == nullptr) {
      return VMDB_E_NOTFOUND;
   }
   View(*n, node);
   return VMDB_S_OK;
}

void VmdbDb_ForEachUnder(VmdbDb *db, const char *top, VmdbNodeFn fn, void *data)
{
   std::string_view root(top);
   // Keys sort by text, so those starting with top are consecutive: "/a/" visits "/a/" and
   // "/a/b/", then stops at "/ab/". The map is read directly, so pending lazy subtrees are missed
   // unless VmdbDb_FillAllLazy ran first. fn must not remove the node it is shown, as the iterator
   // steps on from it.
   for (auto it = db->nodes.lower_bound(root);
        it != db->nodes.end() && it->first.compare(0, root.size(), root) == 0; ++it) {
      VmdbNodeView view;
      View(*it->second, &view);
      fn(data, &view);
   }
}

VmdbUpdateList *VmdbUpdateList_Create(void)
{
   return reinterpret_cast<VmdbUpdateList *>(new (std::nothrow) std::vector<Update>);
}

void VmdbUpdateList_Free(VmdbUpdateList *list)
{
   delete reinterpret_cast<std::vector<Update> *>(list);
}

int VmdbUpdateList_Add(VmdbUpdateList *list, int action, const char *path, size_t pathLen,
                       bool hasValue, const char *value, size_t valueLen)
{
   try {
      // Built aside, so running out of memory leaves the list as it was. gen stays 0, which for a
      // test means the node must be absent.
      Update u;
      u.action = action;
      u.path.assign(path, pathLen);
      u.hasValue = hasValue;
      u.value.assign(value, valueLen);
      Updates(list).push_back(std::move(u));
   } catch (const std::bad_alloc &) {
      return VMDB_E_NOMEM;
   }
   return VMDB_S_OK;
}

size_t VmdbUpdateList_Count(const VmdbUpdateList *list)
{
   return Updates(list).size();
}

void VmdbUpdateList_Get(const VmdbUpdateList *list, size_t i, VmdbUpdateView *update)
{
   const Update &u = Updates(list)[i];
   update->action = u.action;
   // A later VmdbUpdateList_Add may move the entries and leave these pointers dangling.
   update->path = u.path.c_str();
   update->pathLen = u.path.size();
   update->hasValue = u.hasValue;
   update->value = u.value.c_str();
   update->valueLen = u.value.size();
}

int VmdbDb_Commit(VmdbDb *db, const VmdbUpdateList *list, const VmdbOrigin *origin)
{
   return CommitFrom(db, Updates(list), Origin(*origin), nullptr);
}

}  // extern "C"
