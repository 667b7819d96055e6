/*
 * Inside the tree database: the database record, the schema store and the
 * path helpers shared by the library's files.
 */
#ifndef VMDB_VMDBINT_H
#define VMDB_VMDBINT_H

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lock/userlock.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbMount.h"

namespace vmdb {

/* The names of a path, in place (views into the path's text); the storage
 * is left uninitialised, only the first size() entries are ever read. */
class PathNames {
public:
   static constexpr size_t kMax = 256;

   PathNames() {}
   bool push_back(std::string_view n)
   {
      if (size_ == kMax) {
         return false;
      }
      names_[size_++] = {n.data(), n.size()};
      return true;
   }
   void pop_back() { size_--; }
   void clear() { size_ = 0; }
   size_t size() const { return size_; }
   bool empty() const { return size_ == 0; }
   std::string_view back() const { return (*this)[size_ - 1]; }
   std::string_view operator[](size_t i) const { return {names_[i].text, names_[i].len}; }
   void set(size_t i, std::string_view n) { names_[i] = {n.data(), n.size()}; }

   class Iter {
   public:
      Iter(const PathNames *names, size_t i) : names_(names), i_(i) {}
      std::string_view operator*() const { return (*names_)[i_]; }
      Iter &operator++()
      {
         i_++;
         return *this;
      }
      bool operator!=(const Iter &other) const { return i_ != other.i_; }

   private:
      const PathNames *names_;
      size_t i_;
   };
   Iter begin() const { return Iter(this, 0); }
   Iter end() const { return Iter(this, size_); }

private:
   struct Name {
      const char *text;
      size_t len;
   };
   Name names_[kMax];
   size_t size_ = 0;
};

bool SplitPath(std::string_view path, PathNames &names, bool *absolute);
int JoinPath(const PathNames &names, bool absolute, char *out);
/* "#x" as "#", "##x" as "##", any other name as itself. */
std::string_view SchemaName(std::string_view name);
/* path against an absolute base into out (may be base); plainBaseLen, when
 * not 0, is base's length and vouches that base is already resolved. */
int ResolvePath(const char *base, const char *path, char *out, size_t plainBaseLen = 0);
/* path's parent in place when path is absolute and of plain names (what
 * ResolvePath(path, "..") gives it); false, path unchanged, otherwise. */
bool ParentInPlace(char *path);

struct StrHash {
   using is_transparent = void;
   size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct SchemaNode;

/* A node's children in declaration order, linked through the children
 * themselves: a schema of thousands of nodes needs no list of its own per
 * parent. */
class SchemaChildren {
public:
   class iterator {
   public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = SchemaNode *;
      using difference_type = std::ptrdiff_t;
      using pointer = SchemaNode *const *;
      using reference = SchemaNode *const &;
      iterator() = default;
      explicit iterator(SchemaNode *node) : node_(node) {}
      reference operator*() const { return node_; }
      iterator &operator++();
      iterator operator++(int)
      {
         iterator was = *this;
         ++*this;
         return was;
      }
      bool operator==(const iterator &other) const { return node_ == other.node_; }

   private:
      SchemaNode *node_ = nullptr;
   };
   iterator begin() const { return iterator(first_); }
   iterator end() const { return iterator(); }
   bool empty() const { return first_ == nullptr; }
   size_t size() const { return count_; }
   SchemaNode *front() const { return first_; }
   void push_back(SchemaNode *node);

private:
   SchemaNode *first_ = nullptr;
   SchemaNode *last_ = nullptr;
   size_t count_ = 0;
};

/* Texts are views into the database's schema pool, each followed by a
 * NUL. */
struct SchemaNode {
   std::string_view path;          /* absolute schema path, ends in "/" */
   std::string_view name;          /* the last name, inside path */
   int kind = VMDB_KIND_NODE;
   uint32_t flags = 0;
   bool hasDefault = false;
   std::string_view dflt;
   bool hasTarget = false;
   std::string_view target;
   std::span<const std::string_view> values;
   SchemaNode *parent = nullptr;
   SchemaChildren children;
   SchemaNode *next = nullptr;           /* the parent's next child */
   size_t hash = 0;                      /* of path, as SchemaKeyHash gives it */
   bool belowOneof = false;              /* some ancestor is a oneof */
   bool belowArray = false;              /* some ancestor is "#" or "##" */
};

inline SchemaChildren::iterator &SchemaChildren::iterator::operator++()
{
   node_ = node_->next;
   return *this;
}

inline void SchemaChildren::push_back(SchemaNode *node)
{
   if (last_ == nullptr) {
      first_ = node;
   } else {
      last_->next = node;
   }
   last_ = node;
   count_++;
}

/* A node of the data tree.  Children in creation order. */
struct DataNode {
   std::string path;                     /* absolute, ends in "/" */
   DataNode *parent = nullptr;
   DataNode *first = nullptr;
   DataNode *last = nullptr;
   DataNode *prev = nullptr;
   DataNode *next = nullptr;
   DataNode *hot = nullptr;              /* the child a look-up last went through */
   bool hasValue = false;
   std::string value;
   uint64_t gen = 0;                     /* the commit that last changed it */
   /* Its declaration, once a look-up of its path found it; a path's
    * declaration never changes, so later look-ups take it from here. */
   SchemaNode *schema = nullptr;
   std::string_view Name() const
   {
      size_t cut = path.rfind('/', path.size() - 2);
      return std::string_view(path).substr(cut + 1, path.size() - cut - 2);
   }
};

/* None under AddressSanitizer: a reused slot would hide a use of a freed
 * node from it, so there every block comes from the heap and goes back. */
#if defined(__SANITIZE_ADDRESS__)
#define VMDB_POOL_SLOTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VMDB_POOL_SLOTS 0
#endif
#endif
#ifndef VMDB_POOL_SLOTS
#define VMDB_POOL_SLOTS 1
#endif

/* Small blocks of a few fixed sizes, carved from large ones and reused once
 * given back; anything else from the heap.  Under its owner's lock. */
class SlotPool : public std::pmr::memory_resource {
public:
   SlotPool() = default;
   SlotPool(const SlotPool &) = delete;
   SlotPool &operator=(const SlotPool &) = delete;
   ~SlotPool() override
   {
      for (char *c : chunks_) {
         ::operator delete(c);
      }
   }

private:
   static constexpr bool kSlots = VMDB_POOL_SLOTS != 0;
   static constexpr size_t kGrain = 16;
   static constexpr size_t kSlotMax = 256;
   static constexpr size_t kChunk = 64 << 10;
   struct Free {
      Free *next;
   };

   void *do_allocate(size_t bytes, size_t align) override
   {
      if (!kSlots || bytes > kSlotMax || align > kGrain) {
         return ::operator new(bytes, std::align_val_t(std::max(align, kGrain)));
      }
      size_t k = bytes == 0 ? 1 : (bytes + kGrain - 1) / kGrain;
      if (Free *f = free_[k]) {
         free_[k] = f->next;
         return f;
      }
      size_t size = k * kGrain;
      if (left_ < size) {
         chunks_.reserve(chunks_.size() + 1);
         at_ = static_cast<char *>(::operator new(kChunk));
         chunks_.push_back(at_);
         // What is left of the old chunk stays unused: a few bytes.
         left_ = kChunk;
      }
      void *p = at_;
      at_ += size;
      left_ -= size;
      return p;
   }
   void do_deallocate(void *p, size_t bytes, size_t align) override
   {
      if (!kSlots || bytes > kSlotMax || align > kGrain) {
         ::operator delete(p, std::align_val_t(std::max(align, kGrain)));
         return;
      }
      size_t k = bytes == 0 ? 1 : (bytes + kGrain - 1) / kGrain;
      Free *f = static_cast<Free *>(p);
      f->next = free_[k];
      free_[k] = f;
   }
   bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override
   {
      return this == &other;
   }

   Free *free_[kSlotMax / kGrain + 1] = {};
   std::vector<char *> chunks_;
   char *at_ = nullptr;
   size_t left_ = 0;
};

/* Data nodes and the map's entries come from the database's own pools:
 * a subtree rewrite makes thousands of them at once, and a node given back
 * is reused by the next one made. */
struct DataNodeDelete {
   std::pmr::memory_resource *pool;
   void operator()(DataNode *node) const
   {
      node->~DataNode();
      pool->deallocate(node, sizeof(DataNode), alignof(DataNode));
   }
};
using DataNodePtr = std::unique_ptr<DataNode, DataNodeDelete>;

/* A new node from pool, empty. */
inline DataNodePtr NewDataNode(std::pmr::memory_resource *pool)
{
   void *at = pool->allocate(sizeof(DataNode), alignof(DataNode));
   return DataNodePtr(new (at) DataNode(), DataNodeDelete{pool});
}

/* Keyed by views of the nodes' own paths.  Ordered: paths made one after
 * the other sit close together, which keeps runs of reads and writes in
 * the cache. */
using DataMap = std::pmr::map<std::string_view, DataNodePtr, std::less<>>;

/* One entry of a commit: 0 a test (the node's generation when it was read,
 * 0 for absent), 1 a set, 2 an unset. */
enum UpdateAction { kTest = 0, kSet = VMDB_WRITE_SET, kUnset = VMDB_WRITE_UNSET };

struct Update {
   int action;
   std::string path;                     /* absolute, real */
   bool hasValue = false;                /* set: a text, or present without one */
   std::string value;
   uint64_t gen = 0;
};

/* What a commit changed: 1 set, 2 unset. */
struct Change {
   int kind;
   std::string path;
   bool hasValue;
   std::string value;
};

/* A schema path's hash goes on from its parent's, one name (with its "/")
 * at a time, eight bytes a step: a declaration hashes only its last name. */
constexpr uint64_t kSchemaHashStart = 0xcbf29ce484222325ull;
constexpr uint64_t kSchemaHashMul = 0x9e3779b97f4a7c15ull;
inline uint64_t SchemaHashWord(uint64_t h, uint64_t word)
{
   h = (h ^ word) * kSchemaHashMul;
   return h ^ (h >> 32);
}
/* The bytes after the last whole word, n of them (0 to 7), end a name. */
inline size_t SchemaHashEnd(uint64_t h, uint64_t tail, size_t n)
{
   h = (h ^ tail ^ (uint64_t(n) << 56)) * kSchemaHashMul;
   return size_t(h ^ (h >> 29));
}
inline size_t SchemaHashOn(size_t hash, std::string_view name)
{
   uint64_t h = hash;
   const char *p = name.data();
   size_t n = name.size();
   for (; n >= 8; p += 8, n -= 8) {
      uint64_t word;
      memcpy(&word, p, 8);
      h = SchemaHashWord(h, word);
   }
   uint64_t tail = 0;
   for (size_t i = 0; i < n; i++) {
      tail |= uint64_t((unsigned char)p[i]) << (8 * i);
   }
   return SchemaHashEnd(h, tail, n);
}

/* The same for a whole path: its names one by one, each up to and with its
 * "/" (the root's "/" the first), found eight bytes at a time. */
inline size_t SchemaPathHash(std::string_view path)
{
   constexpr uint64_t kOnes = 0x0101010101010101ull;
   constexpr uint64_t kSlashes = 0x2f * kOnes;
   uint64_t h = kSchemaHashStart;
   const char *p = path.data();
   const char *end = p + path.size();
   bool open = false;     // a name's first words taken, its end not yet
   while (end - p >= 8) {
      uint64_t word;
      memcpy(&word, p, 8);
      uint64_t x = word ^ kSlashes;
      uint64_t slash = (x - kOnes) & ~x & (kOnes << 7);   // its lowest bit is exact
      if (slash == 0) {
         h = SchemaHashWord(h, word);
         p += 8;
         open = true;
         continue;
      }
      size_t n = (size_t)__builtin_ctzll(slash) / 8 + 1;   // up to and with the "/"
      if (n == 8) {
         h = SchemaHashEnd(SchemaHashWord(h, word), 0, 0);
      } else {
         h = SchemaHashEnd(h, word & ((uint64_t(1) << (8 * n)) - 1), n);
      }
      p += n;
      open = false;
   }
   if (p == end && open) {
      return SchemaHashEnd(h, 0, 0);
   }
   // The last few bytes: whole names, then what follows the last "/".
   while (p < end) {
      const char *slash = static_cast<const char *>(memchr(p, '/', (size_t)(end - p)));
      const char *stop = slash == nullptr ? end : slash + 1;
      h = SchemaHashOn(h, std::string_view(p, (size_t)(stop - p)));
      p = stop;
   }
   return size_t(h);
}

/* Every schema node but the root, by path: open addressing over the
 * nodes' own hashes, in one array that only grows (a schema never loses a
 * node), doubling: a schema whose large subtrees are declared when first
 * seen touches (zeroes) no more table than it fills. */
class SchemaTable {
public:
   /* The node of path, whose SchemaPathHash is hash, or NULL; *place, when
    * not NULL, receives where it would go. */
   SchemaNode *Find(std::string_view path, size_t hash, size_t *place = nullptr) const
   {
      if (mask_ == 0) {
         return nullptr;
      }
      for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
         const Slot &s = slots_[i];
         if (s.node == nullptr) {
            if (place != nullptr) {
               *place = i;
            }
            return nullptr;
         }
         if (s.hash == hash && s.node->path == path) {
            return s.node;
         }
      }
   }
   SchemaNode *Find(std::string_view path) const { return Find(path, SchemaPathHash(path)); }
   /* The same for the child called name of parent, whose path's hash is
    * hash: a node's parent and name make its path. */
   SchemaNode *FindChild(const SchemaNode *parent, std::string_view name, size_t hash,
                         size_t *place) const
   {
      if (mask_ == 0) {
         return nullptr;
      }
      for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
         const Slot &s = slots_[i];
         if (s.node == nullptr) {
            *place = i;
            return nullptr;
         }
         if (s.hash == hash && s.node->parent == parent && s.node->name == name) {
            return s.node;
         }
      }
   }
   /* Room for one more node, so that the place a Find gives stays good until
    * Put; false without memory for it. */
   bool MakeRoom()
   {
      size_t capacity = mask_ + 1;
      if (mask_ != 0 && (size_ + 1) * 8 <= capacity * 7) {
         return true;
      }
      size_t want = mask_ == 0 ? kFirst : capacity * 2;
      auto *slots = new (std::nothrow) Slot[want]();
      if (slots == nullptr) {
         return mask_ != 0 && size_ + 1 < capacity;   // still an empty slot to end a search
      }
      for (size_t i = 0; mask_ != 0 && i < capacity; i++) {
         if (slots_[i].node != nullptr) {
            size_t j = slots_[i].hash & (want - 1);
            while (slots[j].node != nullptr) {
               j = (j + 1) & (want - 1);
            }
            slots[j] = slots_[i];
         }
      }
      slots_.reset(slots);
      mask_ = want - 1;
      return true;
   }
   void Put(size_t place, size_t hash, SchemaNode *node)
   {
      slots_[place] = {hash, node};
      size_++;
   }
   size_t size() const { return size_; }
   template <typename Fn>
   void ForEach(Fn fn) const
   {
      for (size_t i = 0; mask_ != 0 && i <= mask_; i++) {
         if (slots_[i].node != nullptr) {
            fn(slots_[i].node);
         }
      }
   }

private:
   struct Slot {
      size_t hash;
      SchemaNode *node;
   };
   static constexpr size_t kFirst = 512;
   std::unique_ptr<Slot[]> slots_;
   size_t mask_ = 0;
   size_t size_ = 0;
};

/* The schema nodes of one database and their paths, made in blocks:
 * declarations only ever add nodes, and a schema holds thousands of them. */
class SchemaPool {
public:
   SchemaNode *New()
   {
      if (used_ == kBlock || blocks_.empty()) {
         blocks_.emplace_back(new SchemaNode[kBlock]);
         used_ = 0;
      }
      return &blocks_.back()[used_++];
   }
   /* A copy of text that lasts as long as the pool, followed by a NUL. */
   std::string_view Keep(std::string_view text)
   {
      char *copy = static_cast<char *>(Take(text.size() + 1, 1));
      if (!text.empty()) {
         memcpy(copy, text.data(), text.size());
      }
      copy[text.size()] = '\0';
      return {copy, text.size()};
   }
   /* Copies of count texts (a NULL one as empty) and the list of them. */
   std::span<const std::string_view> KeepAll(const char *const *texts, size_t count)
   {
      auto *views = static_cast<std::string_view *>(
         Take(count * sizeof(std::string_view), alignof(std::string_view)));
      for (size_t i = 0; i < count; i++) {
         new (&views[i])
            std::string_view(Keep(texts[i] == nullptr ? std::string_view() : texts[i]));
      }
      return {views, count};
   }

private:
   static constexpr size_t kBlock = 256;
   static constexpr size_t kTextBlock = 64 << 10;
   std::vector<std::unique_ptr<SchemaNode[]>> blocks_;
   size_t used_ = 0;
   /* align is a power of two. */
   void *Take(size_t size, size_t align)
   {
      size_t pad = -reinterpret_cast<uintptr_t>(textAt_) & (align - 1);
      if (__builtin_expect(size + pad > textLeft_, 0)) {
         NewTextBlock(size + align);
         pad = -reinterpret_cast<uintptr_t>(textAt_) & (align - 1);
      }
      char *at = textAt_ + pad;
      textAt_ = at + size;
      textLeft_ -= pad + size;
      return at;
   }
   __attribute__((noinline)) void NewTextBlock(size_t atLeast)
   {
      size_t want = std::max(kTextBlock, atLeast);
      texts_.emplace_back(new char[want]);
      textAt_ = texts_.back().get();
      textLeft_ = want;
   }
   std::vector<std::unique_ptr<char[]>> texts_;
   char *textAt_ = nullptr;
   size_t textLeft_ = 0;
};

struct CbTarget;

/* A registered watch (under the database lock). */
struct Watch {
   uint64_t id;
   std::string pattern;                  /* absolute, ends in "/" */
   uint32_t flags;
   void *clientData;
   std::shared_ptr<CbTarget> target;
   void *hookData = nullptr;
};

/* A subtree of this database mounted from a peer: local is where it lies
 * here, remote where it lies in the peer's tree. */
struct Mount {
   std::string local;
   std::string remote;
   std::string cnxPath;
   std::string tag;                      /* the peer's name for this database */
   const void *cnx;
};

/* Where a commit comes from (see VmdbOrigin), nothing set by default. */
struct Origin : VmdbOrigin {
   Origin() : VmdbOrigin{nullptr, nullptr, false, false} {}
   explicit Origin(const VmdbOrigin &o) : VmdbOrigin(o) {}
};

/* The observer's view of a commit's changes (a VmdbChangeList). */
inline const VmdbChangeList *ChangeList(const std::vector<Change> &changes)
{
   return reinterpret_cast<const VmdbChangeList *>(&changes);
}

/* A subtree whose values are written on its first observation (see
 * Vmdb_ReplaceSubtreeLazy): its top and the ancestors the commit made are
 * in the tree already, with the generation it took. */
struct LazySubtree {
   std::string top;                      /* absolute, real */
   uint64_t gen;
   VmdbSubtreeFillFn fill;
   VmdbSubtreeDoneFn done;
   void *clientData;
   bool hasIdentity;
   std::string identity;
   bool fromPub;
   bool localOnly;
};

/* A schema subtree declared on its first observation (see VmdbDecl_Lazy):
 * its top is declared already; decl is the declaration as it stood there. */
struct LazySchema {
   std::string top;                      /* absolute schema path, ends in "/" */
   int (*declare)(VmdbDeclCtx *ctx);
   VmdbDeclCtx decl;
};

/* The subtrees not yet written; the database holds one only while some
 * are pending, so that a look-up pays one test otherwise. */
struct LazySubtrees {
   std::vector<LazySubtree> pending;
   std::vector<LazySchema> schemas;
   ~LazySubtrees();
};

}  // namespace vmdb

struct VmdbDb {
   std::atomic<int> refs{1};
   /* Set once the last reference went: the policy's release may retain
    * and release the database again (its own context) without a second
    * teardown. */
   std::atomic<bool> tearingDown{false};
   MXUserRecLock *lock = nullptr;
   vmdb::SchemaNode root;
   vmdb::SchemaPool schemaPool;
   vmdb::SchemaTable schema;

   std::vector<std::string> xrefs;       /* paths of the cross-reference nodes */
   vmdb::SchemaNode *lastParent = nullptr;  /* of the last node added or found */
   vmdb::SchemaNode *lastAdded = nullptr;   /* the last node added or found again */
   vmdb::DataNode data;                  /* the root, always present */
   /* Under the database lock, as the map; outlives the map's nodes. */
   vmdb::SlotPool nodePool;
   vmdb::DataMap nodes{&nodePool};       /* every data node but the root */
   /* The node the last look-up found (never an erased one): most look-ups
    * land beside it, a sibling or a child, and follow links from it. */
   vmdb::DataNode *finger = nullptr;
   uint64_t gen = 1;
   uint64_t arrayCounter = 0;

   /* Callbacks: the watches (database lock); the contexts with deliveries
    * to start once the lock is released (kickMu). */
   std::vector<vmdb::Watch> watches;
   uint64_t nextWatch = 1;
   std::mutex kickMu;
   std::vector<std::shared_ptr<vmdb::CbTarget>> kick;
   std::atomic<bool> kickPending{false};
   VmdbCallbackHookFn hook = nullptr;
   void *hookData = nullptr;

   /* Security: installed once, never changed after. */
   std::atomic<VmdbSecPolicy *> policy{nullptr};
   /* The writer of every "op" node: its identity, "" for none. */
   std::map<std::string, std::pair<bool, std::string>, std::less<>> opWriters;

   /* Connections (database lock). */
   std::vector<vmdb::Mount> mounts;
   /* The connection layer's view of commits (see VmdbDb_SetCommitObserver). */
   VmdbCommitObserverFn observer = nullptr;
   void *observerData = nullptr;
   uint64_t cnxCounter = 0;

   /* Subtrees written on first observation (database lock); NULL when none
    * is pending. */
   std::unique_ptr<vmdb::LazySubtrees> lazy;
   /* Every schema declared when its declaration runs, none when first
    * seen: what a lazy declaration must be compared with. */
   bool declareAtOnce = false;
};

namespace vmdb {

/* Starts the deliveries that commits queued, when the calling thread no
 * longer holds the database lock. */
void FlushCallbacks(VmdbDb *db);

/* The database lock, with an installed policy's lock taken before it (see
 * VmdbDb_Lock). */
inline void LockDb(VmdbDb *db, VmdbDbHold *hold)
{
   hold->db = db;
   hold->policy = db->policy.load(std::memory_order_acquire);
   // Nested: the outer hold took the policy's lock already.
   if (hold->policy != nullptr && MXUser_IsCurThreadHoldingRecLock(db->lock)) {
      hold->policy = nullptr;
   }
   if (hold->policy != nullptr) {
      hold->policy->Lock(hold->policy, 1);
   }
   MXUser_AcquireRecLock(db->lock);
}

inline void UnlockDb(VmdbDbHold *hold)
{
   VmdbDb *db = hold->db;
   MXUser_ReleaseRecLock(db->lock);
   if (hold->policy != nullptr) {
      hold->policy->Lock(hold->policy, 0);
   }
   if (db->kickPending.load(std::memory_order_acquire)) {
      FlushCallbacks(db);
   }
}

class DbLock {
public:
   explicit DbLock(VmdbDb *db) { LockDb(db, &hold_); }
   ~DbLock() { UnlockDb(&hold_); }
   DbLock(const DbLock &) = delete;
   DbLock &operator=(const DbLock &) = delete;

private:
   VmdbDbHold hold_;
};

/* The policy's judgement of identity's access to path (lock held); 0
 * without an identity or a policy. */
int CheckAccess(VmdbDb *db, const char *identity, std::string_view path, int access);
/* The mount path lies in, or NULL (lock held). */
const Mount *FindMount(VmdbDb *db, std::string_view path);
/* Declares the pending schema subtrees a reader of schemaPath could see
 * (lock held): those it lies at or below, and with above those below it
 * (a walk, copy or listing from there). */
void FillLazySchema(VmdbDb *db, std::string_view schemaPath, bool above);

/* Whether a watch pattern's names match a path's, the pattern being the
 * whole path (below false) or a leading part of it (below true). */
bool PatternMatches(std::string_view pattern, std::string_view path, bool below);

/* The node of an absolute schema path, or NULL (lock held). */
SchemaNode *FindSchema(VmdbDb *db, std::string_view schemaPath);
/* The node of an absolute data or schema path, or NULL (lock held). */
SchemaNode *FindSchemaOfPath(VmdbDb *db, const char *path);
/* A node's value test (lock held). */
int CheckValue(VmdbDb *db, const SchemaNode &node, const char *path, const char *value);

/* What a reader of path could observe of a lazy subtree: its values from
 * a path below its top, its first nodes from the top's list of children;
 * a removal at or above its top ends it. */
enum LazyReach { kLazyBelow, kLazyChildren, kLazyRemoval };
/* Writes the pending lazy subtrees the reach of path shows (lock held). */
void FillLazy(VmdbDb *db, std::string_view path, LazyReach reach);
/* Forgets the pending lazy subtrees at or below path, which a commit
 * removes (lock held): no watch or peer hears of a pending subtree, so
 * its values made and removed at once would leave no trace. */
void DropLazy(VmdbDb *db, std::string_view path);
/* Writes the pending lazy subtrees a watch of pattern could hear of (lock
 * held). */
void FillLazyForWatch(VmdbDb *db, std::string_view pattern);
/* Writes every pending lazy subtree (lock held): before anything that reads
 * the tree by other roads than FindData, such as a peer's connection. */
void FillAllLazy(VmdbDb *db);
/* Whether a watch of pattern could hear of a change at, above or below path. */
bool WatchOverlaps(std::string_view pattern, std::string_view path);
/* The data node of an absolute path as the tree holds it now, or NULL
 * (lock held). */
DataNode *FindPresent(VmdbDb *db, std::string_view path);
/* The data node of an absolute path, or NULL (lock held); a lazy subtree
 * the path lies in is written first.  A pending subtree's top and its
 * ancestors are in the tree already, as the commit made them. */
inline DataNode *FindData(VmdbDb *db, std::string_view path)
{
   if (db->lazy != nullptr) [[unlikely]] {
      FillLazy(db, path, kLazyBelow);
   }
   return FindPresent(db, path);
}
/* node's first child (lock held), a lazy subtree below it written first. */
inline DataNode *FirstChild(VmdbDb *db, DataNode *node)
{
   if (db->lazy != nullptr) [[unlikely]] {
      FillLazy(db, node->path, kLazyChildren);
   }
   return node->first;
}
/* path's node, made with its missing ancestors at generation gen (lock
 * held); may throw bad_alloc, leaving the tree consistent. */
DataNode *MakePresent(VmdbDb *db, std::string_view path, uint64_t gen);
void RemoveNode(VmdbDb *db, DataNode *node);
int CheckWrite(VmdbDb *db, int action, std::string_view path, const Origin &origin);
/*
 * Applies a commit whole or not at all (lock held): every test must find its
 * node's generation unchanged (-20), and an update from a "pub" connection
 * must find its action's flag on the node (-37, logged).  changes, when not
 * NULL, receives what changed.
 */
/* One local set or unset, alone (lock held or not); node, when not NULL,
 * is path's node as found at generation nodeGen (used while that stands). */
int CommitOne(VmdbDb *db, int action, std::string_view path, const char *text,
              const Origin &origin = Origin(), DataNode *node = nullptr,
              uint64_t nodeGen = 0);
/* The same with the lock held already by the caller. */
int CommitOneLocked(VmdbDb *db, int action, std::string_view path, const char *text,
                    const Origin &origin, DataNode *node, uint64_t nodeGen);
int VmdbDbCommitUpdates(VmdbDb *db, const std::vector<Update> &updates, bool fromPub,
                        std::vector<Change> *changes);
/* The same with its origin: a commit that touches a mounted subtree from
 * here needs the set (2) or unset (4) flag on every node it writes there. */
int CommitFrom(VmdbDb *db, const std::vector<Update> &updates, const Origin &origin,
               std::vector<Change> *changes);

}  // namespace vmdb

#endif
