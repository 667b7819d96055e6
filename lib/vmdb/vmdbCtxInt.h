/*
 * Inside the tree database: the context record, its transaction and the
 * reads and writes that the context files share.
 */
#ifndef VMDB_VMDBCTXINT_H
#define VMDB_VMDBCTXINT_H

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "vmdb/vmdbInt.h"

namespace vmdb {

/* What a transaction's writes made of a path.  kAbsent: unset (nothing of
 * the database below shows); kPresent: exists, with its own value when
 * ownValue, and with the database's nodes below hidden when hideDb (made
 * again after an unset). */
struct Overlay {
   enum State { kAbsent, kPresent } state = kPresent;
   bool hideDb = false;
   bool ownValue = false;
   bool hasValue = false;
   std::string value;
   uint64_t seq = 0;                     /* creation order of new nodes */
};

struct NodeState {
   bool present = false;
   bool hasValue = false;
   std::string value;
   uint64_t gen = 0;
};

/* The children of the parent last walked, as the transaction sees them:
 * kept in step with the transaction's own writes and dropped when the
 * database's generation moves, so a walk of an array costs one listing. */
struct ChildList {
   bool valid = false;
   std::string parent;
   uint64_t dbGen = 0;
   std::vector<std::string> names;
   /* names as a set, made at the first write that needs it */
   std::unordered_set<std::string, StrHash, std::equal_to<>> members;
   bool hasMembers = false;
   size_t hint = 0;                      /* where the last step stopped */
};

struct Txn {
   std::vector<Update> writes;
   std::map<std::string, Overlay, std::less<>> overlay;
   std::unordered_map<std::string, NodeState, StrHash, std::equal_to<>> reads;
   uint64_t seq = 0;
   /* The parent of the last set, whose ancestors are all marked already
    * (until an unset); and whether it hides the database below it. */
   std::string lastParent;
   bool lastParentHidden = false;
   bool localOnly = false;               /* holds a write kept from the peers */
   ChildList kids;
};

}  // namespace vmdb

namespace vmdb {
struct CbTarget;
}

struct VmdbCtx {
   VmdbDb *db = nullptr;
   std::shared_ptr<vmdb::CbTarget> cb;   /* callback function, data, poll ops */
   bool hasIdentity = false;             /* acts for a client identity */
   std::string identity;
   char root[VMDB_PATH_SIZE] = "/";
   char cur[VMDB_PATH_SIZE] = "/";       /* written only through SetCur */
   /* cur's schema form and both lengths: most paths lie below cur, so only
    * the rest of each needs converting. */
   char curSchema[VMDB_PATH_SIZE] = "/";
   size_t curLen = 1;
   size_t curSchemaLen = 1;
   std::unique_ptr<vmdb::Txn> txn;
   /* The element the last step of a walk outside a transaction returned,
    * while the database's generation stands: the next step starts from
    * its node without a search. */
   std::string stepPath;
   const vmdb::DataNode *stepNode = nullptr;
   uint64_t stepGen = 0;
   void *params[5] = {};
   bool holdsLock = false;
   VmdbSecPolicy *lockedPolicy = nullptr;   /* its lock taken by Vmdb_LockDb */
};

namespace vmdb {

struct Resolved {
   char lexical[VMDB_PATH_SIZE];         /* as written, made absolute */
   char real[VMDB_PATH_SIZE];            /* cross references followed */
   SchemaNode *schema = nullptr;
   /* Whether real's data node was looked up (at generation gen), and the
    * node, NULL for none; valid while the lock is held and gen stands. */
   bool looked = false;
   DataNode *node = nullptr;
   uint64_t gen = 0;
};

/* All of these run with the database lock held. */
int Resolve(VmdbCtx *ctx, const char *path, Resolved *out, int hops = 0);
/* Makes path (absolute, resolved) the context's current path. */
void SetCur(VmdbCtx *ctx, const char *path);
NodeState ReadNode(VmdbCtx *ctx, std::string_view path);
std::vector<std::string> Children(VmdbCtx *ctx, std::string_view path);
bool OneofVisible(VmdbCtx *ctx, std::string_view path, const SchemaNode *schema);
int ReadText(VmdbCtx *ctx, const Resolved &r, std::string *text, bool *isSet);
int SetResolved(VmdbCtx *ctx, const Resolved &r, const char *text);
int Write(VmdbCtx *ctx, int action, const char *real, const char *text,
          bool localOnly = false, const Resolved *r = nullptr);
/* The origin of the context's commits. */
Origin CtxOrigin(const VmdbCtx *ctx);
/* The policy's judgement of the context's read of path (lock held). */
int CheckRead(VmdbCtx *ctx, std::string_view path);

}  // namespace vmdb

#endif
