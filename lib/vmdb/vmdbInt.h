/*
 * Inside the tree database: the database record, the schema store and the
 * path helpers shared by the library's files.
 */
#ifndef VMDB_VMDBINT_H
#define VMDB_VMDBINT_H

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lock/userlock.h"
#include "vmdb/vmdb.h"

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
/* path against an absolute base into out (may be base). */
int ResolvePath(const char *base, const char *path, char *out);

struct SchemaNode {
   std::string path;               /* absolute schema path, ends in "/" */
   std::string_view name;          /* the last name, inside path */
   int kind = VMDB_KIND_NODE;
   uint32_t flags = 0;
   bool hasDefault = false;
   std::string dflt;
   bool hasTarget = false;
   std::string target;
   std::vector<std::string> values;
   SchemaNode *parent = nullptr;
   std::vector<SchemaNode *> children;   /* declaration order */
};

struct StrHash {
   using is_transparent = void;
   size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

using SchemaMap =
   std::unordered_map<std::string, std::unique_ptr<SchemaNode>, StrHash, std::equal_to<>>;

}  // namespace vmdb

struct VmdbDb {
   std::atomic<int> refs{1};
   MXUserRecLock *lock = nullptr;
   vmdb::SchemaNode root;
   vmdb::SchemaMap schema;               /* every node but the root */
   std::vector<std::string> xrefs;       /* paths of the cross-reference nodes */
   vmdb::SchemaNode *lastParent = nullptr;  /* of the last node added */
};

namespace vmdb {

class DbLock {
public:
   explicit DbLock(VmdbDb *db) : db_(db) { MXUser_AcquireRecLock(db_->lock); }
   ~DbLock() { MXUser_ReleaseRecLock(db_->lock); }
   DbLock(const DbLock &) = delete;
   DbLock &operator=(const DbLock &) = delete;

private:
   VmdbDb *db_;
};

/* The node of an absolute schema path, or NULL (lock held). */
SchemaNode *FindSchema(VmdbDb *db, std::string_view schemaPath);
/* The node of an absolute data or schema path, or NULL (lock held). */
SchemaNode *FindSchemaOfPath(VmdbDb *db, const char *path);
/* A node's value test (lock held). */
int CheckValue(VmdbDb *db, const SchemaNode &node, const char *path, const char *value);

}  // namespace vmdb

#endif
