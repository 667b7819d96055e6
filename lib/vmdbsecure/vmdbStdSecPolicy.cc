/*
 * The standard security policy object: sub-policies loaded from the tree,
 * mounts onto them, and the access check the database asks under the
 * policy's lock.
 *
 * Everything below the interface slots is guarded by the recursive lock
 * "vmdbSecureLock": the database takes it before its own lock when it
 * asks, and a reload, which runs under it, reads the tree and so takes it
 * again through the database.  The access check only reads memory.
 *
 * References: the creator's and the database's (taken when installed).
 * The policy's own context holds a reference to the database; the policy
 * gives that one back at creation so that the database, which holds the
 * policy, can still go, and takes it back only to free the context.
 */
#include "vmdbsecure/vmdbStdSecPolicy.h"

#include <string.h>
#include <syslog.h>

// The system log's priority names clash with the log library's levels.
namespace {
// Decides whether a user may read, write or unset a path, from groups and an access table read out
// of the database's own tree. A check finds the mount for the path, translates the path, looks up
// the path's group and then the user's in the mounted sub-policy, and reads one table cell.
// Loading builds a whole new Content aside and swaps it in only on success, at first when a
// sub-policy is added and later from the change callback. Callers may keep the pairs of ids a
// check hands out; raising idBase or groupIdBase makes older pairs fall out of the valid range.
constexpr int kSyslogError = LOG_ERR;
}
#undef LOG_EMERG
#undef LOG_ALERT
#undef LOG_CRIT
#undef LOG_ERR
#undef LOG_WARNING
#undef LOG_NOTICE
#undef LOG_INFO
#undef LOG_DEBUG

#include <atomic>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "lock/userlock.h"
#include "log/log.h"
#include "core/panic.h"

namespace {

struct Rule {
   std::string pattern;
   std::string group;
};

/* What one load of a sub-policy's subtree gives. */
struct Content {
   std::vector<Rule> userRules;
   std::vector<Rule> pathRules;
   std::map<std::string, uint32_t> groups;   // name -> index, ascending names
   // One row per user group, groupCount cells wide: 0 is no access, 1 read, 2 read, write and
   // unset.
   std::vector<uint32_t> matrix;             // [user group][path group]
   uint32_t groupCount = 1;                  // named groups + the default
};

struct SubPolicy {
   std::string path;
   // Id of the group with index 0. It starts at 1 so that a cache of zero, the natural empty
   // value, is never taken as valid.
   uint32_t groupIdBase = 1;
   Content content;
};

struct Mount {
   std::string mapped;
   // Index into the policy's slots, which is why a slot keeps its place while others come and go.
   uint32_t slot;
};

}  // namespace

struct VmdbStdSecPolicy {
   VmdbSecPolicy ops;
   std::atomic<int> refs{0};
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   MXUserRecLock *lock = nullptr;
   // Id of slot 0; a sub-policy's id is idBase plus its slot. It only grows, by the number of
   // slots, which puts all ids given out before below it.
   uint32_t idBase = 0;
   // Owns the sub-policies. A removed one leaves a null entry, which the next added one reuses.
   std::vector<SubPolicy *> slots;
   std::map<std::string, Mount> mounts;   // ascending prefixes
};

namespace {

// Valid only while ops stays the first member of VmdbStdSecPolicy.
VmdbStdSecPolicy *Of(VmdbSecPolicy *p)
{
   return reinterpret_cast<VmdbStdSecPolicy *>(p);
}

class Locked {
public:
   explicit Locked(VmdbStdSecPolicy *p) : p_(p) { MXUser_AcquireRecLock(p_->lock); }
   ~Locked() { MXUser_ReleaseRecLock(p_->lock); }

private:
   VmdbStdSecPolicy *p_;
};

/* "#/" in a pattern matches one element name beginning with "#". */
bool Matches(const std::string &pattern, const char *subject, bool prefix)
{
   size_t i = 0;
   size_t j = 0;
   size_t n = strlen(subject);
   while (i < pattern.size()) {
      // The "#" swallows the subject up to its next "/", and the pattern's own "/" is compared in
      // the next round. So "/vm/#/" matches "/vm/#b/name/" as a prefix but not "/vm/", and the "#"
      // in "/vm/#a/" is an ordinary character.
      if (pattern[i] == '#' && i + 1 < pattern.size() && pattern[i + 1] == '/') {
         if (j >= n || subject[j] != '#') {
            return false;
         }
         while (j < n && subject[j] != '/') {
            j++;
         }
         i++;
         continue;
      }
      if (j >= n || pattern[i] != subject[j]) {
         return false;
      }
      i++;
      j++;
   }
   return prefix || j == n;
}

/* Whether path rule a is tried before b: the longer first, but of two
 * equal up to a "#" where only one goes on with "/", the named element
 * before the wildcard. */
bool Before(const std::string &a, const std::string &b)
{
   size_t k = 0;
   while (k < a.size() && k < b.size() && a[k] == b[k]) {
      k++;
   }
   // "/vm/#a/" and "/vm/#/" part right after the "#", and the one going on with "/" is the
   // wildcard. This goes before length: "/vm/#a/" is tried before the longer "/vm/#/name/".
   if (k > 0 && a[k - 1] == '#' && k < a.size() && k < b.size() &&
       ((a[k] == '/') != (b[k] == '/'))) {
      return b[k] == '/';
   }
   return a.size() > b.size();
}

int ReadText(VmdbCtx *ctx, const std::string &path, std::string *out)
{
   char buffer[VMDB_PATH_SIZE + 1];
   int ret = Vmdb_Get(ctx, path.c_str(), buffer, sizeof buffer);
   if (ret < 0) {
      return ret;
   }
   out->assign(buffer);
   return 0;
}

/* Each element of P + array, in order; fn returns a result. */
template <typename Fn>
int EachElement(VmdbCtx *ctx, const std::string &array, Fn fn)
{
   char element[VMDB_PATH_SIZE];
   // Starting from the name "#" gives the first entry of the array; a positive result ends the
   // walk and counts as success.
   int ret = Vmdb_GetNextSibling(ctx, (array + "#").c_str(), element);
   while (ret == 0) {
      std::string abs;
      char real[VMDB_PATH_SIZE];
      if ((ret = Vmdb_GetRealPath(ctx, element, real)) < 0 || (ret = fn(std::string(real))) < 0) {
         return ret;
      }
      ret = Vmdb_GetNextSibling(ctx, element, element);
   }
   return ret < 0 ? ret : 0;
}

std::string LeafName(const std::string &elementPath)
{
   char leaf[VMDB_PATH_SIZE];
   return VmdbUtil_GetPathLeaf(elementPath.c_str(), leaf) < 0 ? std::string() : leaf;
}

// Sorts the group patterns into path rules, which begin with "/", and user rules. A first walk
// counts the elements so that the second can stop with an error if the array has grown meanwhile.
// No elements at all is a success with no rules.
int LoadSecGroups(VmdbCtx *ctx, const std::string &p, Content *c)
{
   std::string array = p + "secgroups/";
   uint32_t counted = 0;
   int ret = EachElement(ctx, array, [&](const std::string &) {
      counted++;
      return 0;
   });
   if (ret < 0 || counted == 0) {
      return ret;
   }
   uint32_t seen = 0;
   return EachElement(ctx, array, [&](const std::string &element) {
      if (++seen > counted) {
         return -12;
      }
      Rule r;
      int rc;
      if ((rc = ReadText(ctx, element + "rule", &r.pattern)) < 0 ||
          (rc = ReadText(ctx, element + "group", &r.group)) < 0) {
         return rc;
      }
      // The index is a placeholder until all names are known; a group with several patterns is
      // entered once.
      c->groups.emplace(r.group, 0);
      (r.pattern.compare(0, 1, "/") == 0 ? c->pathRules : c->userRules).push_back(r);
      return 0;
   });
}

/* The rules' (user group, path group, access); with matrix false only the
 * names are registered. */
int LoadRules(VmdbCtx *ctx, const std::string &p, Content *c, bool matrix)
{
   return EachElement(ctx, p + "rules/", [&](const std::string &userElement) {
      std::string userGroup;
      int rc = ReadText(ctx, userElement + "group", &userGroup);
      if (rc < 0) {
         return rc;
      }
      if (!matrix) {
         c->groups.emplace(userGroup, 0);
      }
      return EachElement(ctx, userElement, [&](const std::string &pathElement) {
         // The user group's own "group" node is a sibling of the path elements, so names without
         // "#" are passed over.
         if (LeafName(pathElement).compare(0, 1, "#") != 0) {
            return 0;
         }
         std::string pathGroup;
         int r2 = ReadText(ctx, pathElement + "group", &pathGroup);
         if (r2 < 0) {
            return r2;
         }
         if (!matrix) {
            c->groups.emplace(pathGroup, 0);
            return 0;
         }
         std::string access;
         if ((r2 = ReadText(ctx, pathElement + "access", &access)) < 0) {
            return r2;
         }
         auto u = c->groups.find(userGroup);
         auto g = c->groups.find(pathGroup);
         if (u == c->groups.end() || g == c->groups.end()) {
            return VMDB_E_FAIL;   // the subtree changed between the passes
         }
         // Anything but exactly "R" or "W" closes the cell, even where the default would have
         // allowed reading.
         c->matrix[u->second * c->groupCount + g->second] =
            access == "R" ? 1 : access == "W" ? 2 : 0;
         return 0;
      });
   });
}

// The order of steps is fixed: group names come from both the patterns and the rules, indexes can
// be given only when all names are in, and the table needs the final count before cells are set.
// That is why LoadRules runs twice. The output is touched only at the end, so a failed load leaves
// it as it was.
int LoadSubPolicy(VmdbStdSecPolicy *policy, const std::string &p, Content *out)
{
   Content c;
   int ret = LoadSecGroups(policy->ctx, p, &c);
   if (ret < 0) {
      return ret;
   }
   // Insertion sort: the order is not a strict weak one for every pair.
   std::vector<Rule> &rules = c.pathRules;
   // Rules that are equal in rank keep their order in the tree. User rules are not sorted at all;
   // the first match in tree order wins.
   for (size_t i = 1; i < rules.size(); i++) {
      for (size_t j = i; j > 0 && Before(rules[j].pattern, rules[j - 1].pattern); j--) {
         std::swap(rules[j], rules[j - 1]);
      }
   }
   if ((ret = LoadRules(policy->ctx, p, &c, false)) < 0) {
      return ret;
   }
   uint32_t index = 0;
   for (auto &g : c.groups) {
      g.second = index++;
   }
   // The default group has no name and takes the last index, so with four named groups it is 4 of
   // 5.
   c.groupCount = index + 1;
   // Cells no rule mentions keep these defaults: read everywhere, full rights of a group on
   // itself.
   c.matrix.assign(static_cast<size_t>(c.groupCount) * c.groupCount, 1);
   for (uint32_t i = 0; i < c.groupCount; i++) {
      c.matrix[i * c.groupCount + i] = 2;
   }
   if ((ret = LoadRules(policy->ctx, p, &c, true)) < 0) {
      return ret;
   }
   *out = std::move(c);
   return 0;
}

int FindSlot(VmdbStdSecPolicy *policy, const char *path)
{
   for (size_t i = 0; i < policy->slots.size(); i++) {
      if (policy->slots[i] != nullptr && policy->slots[i]->path == path) {
         return static_cast<int>(i);
      }
   }
   return -1;
}

// Runs when something below a sub-policy's path changes. The client data may point to a sub-policy
// already deleted, so it is only compared with the live slots before it is used.
void ReloadCb(void *ctxData, void *clientData, const VmdbChange *)
{
   VmdbStdSecPolicy *policy = static_cast<VmdbStdSecPolicy *>(ctxData);
   SubPolicy *sub = static_cast<SubPolicy *>(clientData);
   Locked guard(policy);
   bool alive = false;
   for (SubPolicy *s : policy->slots) {
      alive = alive || s == sub;
   }
   if (!alive) {
      return;
   }
   Content fresh;
   try {
      if (LoadSubPolicy(policy, sub->path, &fresh) < 0) {
         return;   // the old rules stay
      }
   } catch (const std::bad_alloc &) {
      return;
   }
   // Must come before the new content goes in, since it needs the old count: with base 1 and 5
   // groups the base becomes 6, and the ids 1 to 5 given out before are refused.
   sub->groupIdBase += sub->content.groupCount;
   sub->content = std::move(fresh);
}

// Tells whether a pair still names a live sub-policy and a group of its current load. It cannot
// tell which user or path the pair was made for; the caller must keep one cache for each.
bool CacheValid(VmdbStdSecPolicy *p, uint64_t cached)
{
   uint32_t subId = static_cast<uint32_t>(cached >> 32);
   uint32_t groupId = static_cast<uint32_t>(cached);
   if (subId < p->idBase || subId - p->idBase >= p->slots.size()) {
      return false;
   }
   const SubPolicy *s = p->slots[subId - p->idBase];
   return s != nullptr && groupId >= s->groupIdBase &&
          groupId - s->groupIdBase < s->content.groupCount;
}

/* The group of a subject among rules: base + index, -1 for a group the
 * table lacks, the default group when no rule matches. */
int64_t GroupOf(const SubPolicy *s, const std::vector<Rule> &rules, const char *subject,
                bool prefix)
{
   for (const Rule &r : rules) {
      if (Matches(r.pattern, subject, prefix)) {
         auto g = s->content.groups.find(r.group);
         if (g == s->content.groups.end()) {
            return -1;
         }
         return static_cast<int64_t>(s->groupIdBase) + g->second;
      }
   }
   // The last index, for a subject no pattern matches.
   return static_cast<int64_t>(s->groupIdBase) + s->content.groupCount - 1;
}

void Report(const char *kind, const char *user, const char *path, bool syslogToo)
{
   char text[1024];
   snprintf(text, sizeof text, "VMDB: denied (%s) user=%s path=%s\n", kind, user, path);
   // The text holds user and path names, so it is passed as an argument and not as the format; a
   // "%" in a name stays harmless text.
   Warning("VmdbSPGetSecAccess: %s", text);
   if (syslogToo) {
      syslog(kSyslogError, "%s", text);
   }
}

}  // namespace

extern "C" {

VmdbStdSecPolicy *VmdbStdSecPolicy_Create(VmdbDb *db, const char *path)
{
   if (db == nullptr) {
      return nullptr;
   }
   VmdbStdSecPolicy *p = new (std::nothrow) VmdbStdSecPolicy;
   if (p == nullptr) {
      return nullptr;
   }
   if (Vmdb_AllocCtxAt(db, path, &p->ctx) < 0) {
      delete p;
      return nullptr;
   }
   p->db = db;
   p->lock = MXUser_CreateRecLock("vmdbSecureLock", VMDB_SECURE_LOCK_RANK);
   // The callback and its data are set before any sub-policy can register, so every change
   // reported later reaches ReloadCb with this policy.
   if (p->lock == nullptr ||
       Vmdb_SetCtxParam(p->ctx, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(ReloadCb)) < 0 ||
       Vmdb_SetCtxParam(p->ctx, VMDB_CTXPARAM_CBDATA, p) < 0) {
      Vmdb_FreeCtx(p->ctx);
      if (p->lock != nullptr) {
         MXUser_DestroyRecLock(p->lock);
      }
      delete p;
      return nullptr;
   }
   // Done only on success; on the failure paths above, freeing the context settles its reference.
   VmdbDb_Release(db);
   p->ops.AddRef = VmdbSPAddRef;
   p->ops.Release = VmdbSPRelease;
   p->ops.Lock = VmdbSPLock;
   p->ops.GetSecAccess = VmdbSPGetSecAccess;
   p->ops.reserved = nullptr;
   return p;
}

VmdbSecPolicy *VmdbStdSecPolicy_Ops(VmdbStdSecPolicy *policy)
{
   return policy == nullptr ? nullptr : &policy->ops;
}

void VmdbSPAddRef(VmdbSecPolicy *policy)
{
   Of(policy)->refs.fetch_add(1, std::memory_order_acq_rel);
}

// The last release tears down in order: the database reference is taken back before the context is
// freed, and the lock goes after the context, whose callback uses it.
void VmdbSPRelease(VmdbSecPolicy *policy)
{
   VmdbStdSecPolicy *p = Of(policy);
   if (p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   for (SubPolicy *s : p->slots) {
      delete s;
   }
   p->slots.clear();
   p->mounts.clear();
   VmdbDb_Retain(p->db);
   Vmdb_FreeCtx(p->ctx);
   MXUser_DestroyRecLock(p->lock);
   delete p;
}

void VmdbSPLock(VmdbSecPolicy *policy, int take)
{
   VmdbStdSecPolicy *p = Of(policy);
   if (take) {
      MXUser_AcquireRecLock(p->lock);
   } else {
      MXUser_ReleaseRecLock(p->lock);
   }
}

int VmdbStdSecPolicy_AddSubPolicy(VmdbStdSecPolicy *policy, const char *path)
{
   if (policy == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   if (path == nullptr) {
      return -9;
   }
   Locked guard(policy);
   if (FindSlot(policy, path) >= 0) {
      return 0;
   }
   try {
      size_t slot = 0;
      // The first free slot is reused. Ids from its former owner cannot come back to life, as the
      // removal raised idBase.
      while (slot < policy->slots.size() && policy->slots[slot] != nullptr) {
         slot++;
      }
      if (slot == policy->slots.size()) {
         policy->slots.push_back(nullptr);
      }
      SubPolicy *sub = new SubPolicy;
      sub->path = path;
      // Registered before the load, so that a change made while the rules are being read is not
      // missed: its callback waits for the lock and then reloads.
      int ret = Vmdb_AddCallback(policy->ctx, path, VMDB_CB_BELOW, sub);
      if (ret >= 0) {
         ret = LoadSubPolicy(policy, sub->path, &sub->content);
         if (ret < 0) {
            Vmdb_RemoveCallback(policy->ctx, path, sub);
         }
      }
      if (ret < 0) {
         delete sub;
         return ret;
      }
      policy->slots[slot] = sub;
   } catch (const std::bad_alloc &) {
      return VMDB_E_NOMEM;
   }
   return 0;
}

int VmdbStdSecPolicy_RemoveSubPolicy(VmdbStdSecPolicy *policy, const char *path)
{
   if (policy == nullptr || path == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   Locked guard(policy);
   int slot = FindSlot(policy, path);
   if (slot < 0) {
      return VMDB_E_NOTFOUND;
   }
   // Mounts refer to the slot by index, so they must go first; otherwise the next sub-policy put
   // into this slot would inherit them.
   for (auto it = policy->mounts.begin(); it != policy->mounts.end();) {
      it = it->second.slot == static_cast<uint32_t>(slot) ? policy->mounts.erase(it) : ++it;
   }
   SubPolicy *sub = policy->slots[slot];
   Vmdb_RemoveCallback(policy->ctx, sub->path.c_str(), sub);
   delete sub;
   policy->slots[slot] = nullptr;
   policy->idBase += static_cast<uint32_t>(policy->slots.size());
   return 0;
}

int VmdbStdSecPolicy_AddMount(VmdbStdSecPolicy *policy, const char *subPolicyPath,
                              const char *prefix, const char *mappedPrefix)
{
   if (policy == nullptr || subPolicyPath == nullptr || prefix == nullptr ||
       mappedPrefix == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   Locked guard(policy);
   int slot = FindSlot(policy, subPolicyPath);
   if (slot < 0) {
      return VMDB_E_NOTFOUND;
   }
   try {
      // An existing mount of the same prefix is left as it is.
      if (!policy->mounts.emplace(prefix, Mount{mappedPrefix, static_cast<uint32_t>(slot)})
              .second) {
         return VMDB_E_NOMEM;
      }
   } catch (const std::bad_alloc &) {
      return VMDB_E_NOMEM;
   }
   // A new mount can change which sub-policy a path belongs to, so pairs made under the old mounts
   // must expire. With one slot the base goes from 1 to 2, and the id 1 is refused.
   policy->idBase += static_cast<uint32_t>(policy->slots.size());
   return 0;
}

int VmdbStdSecPolicy_RemoveMount(VmdbStdSecPolicy *policy, const char *subPolicyPath,
                                 const char *prefix)
{
   if (policy == nullptr || subPolicyPath == nullptr || prefix == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   Locked guard(policy);
   if (FindSlot(policy, subPolicyPath) < 0 || policy->mounts.erase(prefix) == 0) {
      return VMDB_E_NOTFOUND;
   }
   policy->idBase += static_cast<uint32_t>(policy->slots.size());
   return 0;
}

int VmdbStdSecPolicy_AttachOps(VmdbStdSecPolicy *policy, VmdbPollOps *ops)
{
   return policy == nullptr ? VMDB_E_INVALIDARG : Vmdb_AttachOps(policy->ctx, ops);
}

int VmdbStdSecPolicy_FreeCallbacks(VmdbStdSecPolicy *policy, void *)
{
   return policy == nullptr ? VMDB_E_INVALIDARG : Vmdb_FreeCtxCallbacks(policy->ctx);
}

int VmdbStdSecPolicy_DispatchCallbacks(VmdbStdSecPolicy *policy)
{
   return policy == nullptr ? VMDB_E_INVALIDARG : Vmdb_DispatchCallbacks(policy->ctx);
}

int VmdbSPGetSecAccess(VmdbSecPolicy *policy, const char *user, const char *path, int access,
                       void *, uint64_t *userCache, uint64_t *pathCache)
{
   static const char *const kKinds[] = {"read", "write", "unset"};
   VmdbStdSecPolicy *p = Of(policy);
   // The access value indexes kKinds, whose order has to follow the constants from read to unset.
   VERIFY(access >= VMDB_ACCESS_READ && access <= VMDB_ACCESS_UNSET);
   const char *kind = kKinds[access];
   Locked guard(p);
   // The path's group, and with it the sub-policy.
   uint64_t pathPair;
   // A valid pair skips the mount search, the translation and the path patterns.
   if (pathCache != nullptr && CacheValid(p, *pathCache)) {
      pathPair = *pathCache;
   } else {
      const Mount *mount = nullptr;
      size_t rest = 0;
      // Prefixes are walked in ascending order and the first match is taken, so a shorter prefix
      // comes before a longer one that begins with it: "/" is found before "/vm/".
      for (const auto &m : p->mounts) {
         if (strncmp(path, m.first.c_str(), m.first.size()) == 0) {
            mount = &m.second;
            rest = m.first.size();
            break;
         }
      }
      if (mount == nullptr || p->slots[mount->slot] == nullptr) {
         Report(kind, user, path, false);
         return VMDB_E_NOTFOUND;
      }
      std::string translated = mount->mapped + (path + rest);
      const SubPolicy *s = p->slots[mount->slot];
      int64_t g = GroupOf(s, s->content.pathRules, translated.c_str(), true);
      if (g < 0) {
         Report(kind, user, path, false);
         return VMDB_E_FAIL;
      }
      // Sub-policy id in the upper half, group id in the lower: id 1 and group 4 give 0x100000004.
      pathPair = (static_cast<uint64_t>(p->idBase + mount->slot) << 32) |
                 static_cast<uint32_t>(g);
   }
   uint32_t subId = static_cast<uint32_t>(pathPair >> 32);
   const SubPolicy *s = p->slots[subId - p->idBase];
   uint64_t userPair;
   // Group ids of different sub-policies can overlap, as each starts at 1, so a user's pair counts
   // only for the sub-policy the path fell into.
   if (userCache != nullptr && CacheValid(p, *userCache) &&
       static_cast<uint32_t>(*userCache >> 32) == subId) {
      userPair = *userCache;
   } else {
      // A user pattern must match the whole name, so "admin" does not catch "administrator".
      int64_t g = GroupOf(s, s->content.userRules, user, false);
      if (g < 0) {
         Report(kind, user, path, false);
         return VMDB_E_FAIL;
      }
      userPair = (static_cast<uint64_t>(subId) << 32) | static_cast<uint32_t>(g);
   }
   uint32_t u = static_cast<uint32_t>(userPair) - s->groupIdBase;
   uint32_t g = static_cast<uint32_t>(pathPair) - s->groupIdBase;
   uint32_t rights = s->content.matrix[u * s->content.groupCount + g];
   VERIFY(rights <= 2);
   // Stored before the decision, so a denied caller also saves the lookups next time. The failures
   // above leave both caches untouched.
   if (pathCache != nullptr) {
      *pathCache = pathPair;
   }
   if (userCache != nullptr) {
      *userCache = userPair;
   }
   // Reading needs at least 1; write and unset both need 2.
   bool allowed = access == VMDB_ACCESS_READ ? rights >= 1 : rights == 2;
   if (allowed) {
      return 0;
   }
   // Only a denial by the table goes to the system log too; a path without a mount gives just the
   // warning.
   Report(kind, user, path, true);
   return VMDB_E_ACCESS;
}

}  // extern "C"
