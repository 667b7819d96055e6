/*
 * The database record and its schema store: nodes by absolute schema path,
 * each with its children in declaration order.  Nodes are only ever added,
 * so a node pointer stays good for the life of the database.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "log/log.h"
#include "vmdb/vmdbInt.h"

namespace vmdb {

namespace {

// VmdbDb_Alloc gives this rank to the lock of every database, so two databases' locks do not
// differ in rank.
constexpr MXUserLockRank kDbLockRank = 0xff000010;

/* Longest part of a refused value shown in the log. */
constexpr int kLoggedValueMax = 64;

/* "/a/b/": absolute, ending in "/", no empty or ".." names, not too long. */
bool ValidSchemaPath(const char *path)
{
   // The root "/" alone is refused here: it exists from the start as db->root and cannot be
   // declared.
   if (path == nullptr || path[0] != '/' || path[1] == '\0') {
      return false;
   }
   size_t i = 1;
   size_t nameStart = 1;
   for (; path[i] != '\0'; i++) {
      // The index may reach VMDB_PATH_MAX, so the longest path has VMDB_PATH_MAX + 1 characters,
      // the same bound ValidLastName applies.
      if (i > VMDB_PATH_MAX) {
         return false;
      }
      if (path[i] == '/') {
         size_t len = i - nameStart;
         if (len == 0 || (len == 2 && path[nameStart] == '.' && path[nameStart + 1] == '.')) {
            return false;
         }
         nameStart = i + 1;
      }
   }
   // Names are checked only when the "/" after them is met, so this last test also keeps out an
   // unchecked tail: in "/a/.." the ".." has no slash behind it and is refused here.
   return path[i - 1] == '/';
}

/* "-12abc" and " 7" begin with a number; one that fits neither 64-bit
 * form ("99999999999999999999") does not.  Text after the number is
 * allowed.  Unsigned 64-bit values pass, so that Vmdb_SetUint64 can store
 * any value. */
bool BeginsWithInt64(const char *text)
{
   // A sign and up to 18 digits always fit: no strtoll needed.
   const char *d = text + (text[0] == '-' || text[0] == '+');
   // Digits are counted up to 18 because the largest such number, 999999999999999999, is below the
   // signed 64-bit limit. With a 19th digit the outcome depends on the value, and strtoll below
   // decides.
   if (*d >= '0' && *d <= '9') {
      int n = 1;
      while (n < 18 && d[n] >= '0' && d[n] <= '9') {
         n++;
      }
      if (n < 18 || d[n] < '0' || d[n] > '9') {
         return true;
      }
   }
   // strtoll sets errno on a range error but never clears it, so an old ERANGE would be taken for
   // this call's.
   errno = 0;
   char *end;
   strtoll(text, &end, 10);
   if (end == text) {
      return false;
   }
   if (errno != ERANGE) {
      return true;
   }
   // Only numbers outside the signed range get here. The blanks skipped are those strtoll skipped,
   // so that the sign can be seen. A negative number must stop here, because strtoull accepts a
   // minus sign and wraps: "-9223372036854775809" would come back as 9223372036854775807 without
   // an error.
   const char *p = text;
   while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
      p++;
   }
   if (*p == '-') {
      return false;
   }
   // The second try admits the upper unsigned half: "18446744073709551615" passes, while
   // "18446744073709551616" sets ERANGE and is refused.
   errno = 0;
   strtoull(text, &end, 10);
   return errno != ERANGE;
}

// Tests the alphabet only. The empty text passes, and neither the length nor the place of "=" is
// looked at.
bool IsBase64Text(const char *text)
{
   for (const char *p = text; *p != '\0'; p++) {
      char c = *p;
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '/' || c == '=';
      if (!ok) {
         return false;
      }
   }
   return true;
}

/* The schema form of path resolved against the node's own path. */
bool SchemaFormAt(const char *nodePath, const char *path, char *out)
{
   char abs[VMDB_PATH_SIZE];
   return ResolvePath(nodePath, path, abs) == VMDB_S_OK &&
          VmdbUtil_GetSchemaPath(abs, out) == VMDB_S_OK;
}

// The one set of type rules, shared by CheckInfo (a caller's VmdbSchemaInfo) and CheckValue (a
// stored node); isEnumValue hides how each holds its enum values. A NULL value means "no value": a
// plain node demands it, strings, references, one-ofs and base64 accept it, and integers, booleans
// and enums refuse it. Since defaults are checked here too, those last three kinds cannot be
// declared without a default. The one-of case looks up the schema, so the caller holds the
// database lock.
template <typename IsValue>
int CheckKind(VmdbDb *db, int kind, IsValue isEnumValue, const char *target, const char *path,
              const char *value, bool declaring)
{
   switch (kind) {
   case VMDB_KIND_NODE:
      return value == nullptr ? 0 : VMDB_E_TYPEMISMATCH;
   case VMDB_KIND_STRING:
      return 0;
   case VMDB_KIND_INT:
      return value != nullptr && BeginsWithInt64(value) ? 0 : VMDB_E_TYPEMISMATCH;
   case VMDB_KIND_BOOL:
      return value != nullptr && (strcmp(value, "0") == 0 || strcmp(value, "1") == 0)
                ? 0
                : VMDB_E_TYPEMISMATCH;
   case VMDB_KIND_ENUM:
      return value != nullptr && isEnumValue(value) ? 0 : VMDB_E_TYPEMISMATCH;
   case VMDB_KIND_XREF: {
      if (value == nullptr) {
         return 0;
      }
      char want[VMDB_PATH_SIZE];
      char got[VMDB_PATH_SIZE];
      // Target and value are both resolved against the referring node's path and then reduced to
      // schema form before the comparison. A value that names one element of an array therefore
      // matches a target declared with "#", and relative and absolute spellings of one place
      // compare equal.
      if (target == nullptr || path == nullptr || !SchemaFormAt(path, target, want) ||
          !SchemaFormAt(path, value, got) || strcmp(want, got) != 0) {
         return VMDB_E_TYPEMISMATCH;
      }
      return 0;
   }
   case VMDB_KIND_ONEOF: {
      if (value == nullptr) {
         return 0;
      }
      // The value of a one-of is the bare name of the chosen child, so a slash or an empty text
      // cannot be one.
      if (value[0] == '\0' || strchr(value, '/') != nullptr) {
         return VMDB_E_TYPEMISMATCH;
      }
      if (declaring) {
         return 0;   // the children come after the node
      }
      char schemaPath[VMDB_PATH_SIZE];
      if (path == nullptr || VmdbUtil_GetSchemaPath(path, schemaPath) != VMDB_S_OK) {
         return VMDB_E_TYPEMISMATCH;
      }
      // Builds the child's schema path for the look-up: at a "status" one-of the value "done"
      // gives ".../status/done/", and the value is accepted only if that node is declared.
      std::string child = schemaPath;
      if (child.empty() || child.back() != '/') {
         child += '/';
      }
      child += value;
      child += '/';
      return FindSchema(db, child) != nullptr ? 0 : VMDB_E_TYPEMISMATCH;
   }
   case VMDB_KIND_BASE64:
      return value == nullptr || IsBase64Text(value) ? 0 : VMDB_E_TYPEMISMATCH;
   default:
      return VMDB_E_BADTYPE;
   }
}

/* Values a peer never sees (flag 1 unset) and the key cache a client hands
 * the VM process are never written to the log. */
bool Unloggable(const char *path, uint32_t flags)
{
   return (flags & VMDB_FLAG_PUB_READ) == 0 ||
          (path != nullptr && strstr(path, "keyLocatorCacheRequest/data/") != nullptr);
}

// The default for flags lacks VMDB_FLAG_PUB_READ, so a caller that passes none gets the value
// withheld rather than printed.
void LogRefusal(const char *path, const char *value, int ret, uint32_t flags = 0)
{
   const char *shown = value == nullptr ? "(null)" : value;
   if (value != nullptr && Unloggable(path, flags)) {
      shown = "<not logged>";
   }
   // Measured after the substitution above, so a withheld value does not show its length either. A
   // value of 70 bytes prints its first 64 and "...".
   int len = (int)strlen(shown);
   Log("VmdbDbCheckDataType failed for path=%s and value=%.*s%s: (%d) %s\n",
       path == nullptr ? "(null)" : path, len > kLoggedValueMax ? kLoggedValueMax : len, shown,
       len > kLoggedValueMax ? "..." : "", ret, Vmdb_Err2String(ret));
}

// Checks a value against a description that need not be declared, and logs a refusal. With
// declaring set, the value is the default of a node about to be added, and a one-of default is
// then accepted before its children exist.
int CheckInfo(VmdbDb *db, const VmdbSchemaInfo *info, const char *path, const char *value,
              bool declaring)
{
   auto isValue = [info](const char *v) {
      for (int i = 0; info->values != nullptr && i < info->numValues; i++) {
         if (info->values[i] != nullptr && strcmp(info->values[i], v) == 0) {
            return true;
         }
      }
      return false;
   };
   int ret = CheckKind(db, info->kind, isValue, info->target, path, value, declaring);
   if (ret < 0) {
      LogRefusal(path, value, ret, info->flags);
   }
   return ret;
}

// No text and an empty text are different: a node without a default matches only NULL, and one
// whose default is "" does not match NULL.
bool SameText(bool has, std::string_view text, const char *other)
{
   return has ? other != nullptr && text == other : other == nullptr;
}

// Decides whether a repeated declaration agrees with the node already there. Enum values must
// match in number and order. Flags are not compared: a repetition with other flags counts as the
// same, and the node keeps those of its first declaration.
bool SameAttributes(const SchemaNode &node, const VmdbSchemaInfo *info)
{
   if (node.kind != info->kind || !SameText(node.hasDefault, node.dflt, info->defaultValue) ||
       !SameText(node.hasTarget, node.target, info->target)) {
      return false;
   }
   size_t n = info->values == nullptr ? 0 : (size_t)info->numValues;
   if (node.values.size() != n) {
      return false;
   }
   for (size_t i = 0; i < n; i++) {
      if (info->values[i] == nullptr || node.values[i] != info->values[i]) {
         return false;
      }
   }
   return true;
}

/* What a declaration's path must be beyond its parent's, which was checked
 * when it was declared: short enough, ending in "/", its last name neither
 * empty nor "..".  cut is the place of the "/" before that name. */
bool ValidLastName(std::string_view p, size_t *cut)
{
   if (p.size() < 2 || p.size() > VMDB_PATH_MAX + 1 || p[0] != '/' || p.back() != '/') {
      return false;
   }
   *cut = p.rfind('/', p.size() - 2);
   // For "/a/b/" the search from the third index finds the slash at 2, and the name is the 5 - 2 -
   // 2 = 1 character after it, "b". For "//" the length comes out as 0 and the path is refused.
   std::string_view name = p.substr(*cut + 1, p.size() - *cut - 2);
   return !name.empty() && name != "..";
}

/* The node of parentPath when a declaration's steps make it plain, else
 * NULL: siblings are declared one after the other (the last parent), the
 * first child right after its parent (the last node added), and after a
 * step up the parent is an ancestor of the last one. */
SchemaNode *NearParent(VmdbDb *db, std::string_view parentPath)
{
   // Both remembered nodes are set by AddSchemaLocked and stay good because nodes are never
   // removed. A miss costs only time, as the caller then looks in the table. After
   // "/db/info/cmdEnabled/", "/db/info/cmd/" is served by the last parent, and "/db/info/cmd/##/"
   // after it by the last added node.
   SchemaNode *last = db->lastParent;
   if (last == nullptr) {
      return nullptr;
   }
   if (last->path == parentPath) {
      return last;
   }
   if (db->lastAdded != nullptr && db->lastAdded->path == parentPath) {
      return db->lastAdded;
   }
   // Both paths end in "/", so a matching prefix ends at a whole name and can only be an
   // ancestor's path. "/a/b/" is no prefix of "/a/bc/d/".
   if (parentPath.size() < last->path.size() && last->path.starts_with(parentPath)) {
      // Every ancestor is a declared node; the one of parentPath's length
      // is parentPath's.
      SchemaNode *up = last->parent;
      while (up != nullptr && up->path.size() > parentPath.size()) {
         up = up->parent;
      }
      if (up != nullptr && up->path.size() == parentPath.size()) {
         return up;
      }
   }
   return nullptr;
}

/* p (followed by a NUL) passed ValidLastName, which gave cut.  known, when
 * not NULL, is the node of p's parent; made, when not NULL, receives the
 * node of p, new or found. */
int AddSchemaLocked(VmdbDb *db, std::string_view p, size_t cut, const VmdbSchemaInfo *info,
                    SchemaNode *known, SchemaNode **made)
{
   // The core of every declaration, called with the database lock held. It returns VMDB_S_OK for a
   // new node, VMDB_S_FALSE for one already there with the same attributes and
   // VMDB_E_SCHEMAMISMATCH for one that differs. An existing node is never changed.
   const char *path = p.data();
   // Every declared path is valid: one found, or below a found parent, needs
   // no further check.  A node is only ever declared below its parent, so a
   // missing parent means a missing node.
   std::string_view parentPath = p.substr(0, cut + 1);
   // Comes before the search for the parent, so that a parent supplied by the lazy schema can be
   // found by it.
   if (db->lazy != nullptr) [[unlikely]] {
      FillLazySchema(db, parentPath, false);
   }
   SchemaNode *parent = known != nullptr ? known : NearParent(db, parentPath);
   if (parent == nullptr) {
      parent = FindSchema(db, parentPath);
   }
   if (parent == nullptr) {
      // The whole path is examined only now, to choose the error: a well-formed path lacks a
      // parent, any other is a bad argument.
      return ValidSchemaPath(path) ? VMDB_E_NOTFOUND : VMDB_E_INVALIDARG;
   }
   // Carries the parent's hash on over the last name and its slash instead of hashing the full
   // path: "/db/info/" continues from the hash of "/db/" with "info/". The result has to equal the
   // hash a look-up by full path computes, or FindSchema would miss the node.
   const size_t hash = SchemaHashOn(parent->hash, p.substr(cut + 1));
   // Room is made before the search because place is used again by Put below; a table that grew in
   // between would make it point at the wrong spot.
   if (!db->schema.MakeRoom()) {
      return VMDB_E_NOMEM;
   }
   size_t place = 0;
   if (SchemaNode *found = db->schema.FindChild(
          parent, p.substr(cut + 1, p.size() - cut - 2), hash, &place)) {
      // A schema declared again comes in the same order: the next parent is
      // near this one as after a new node.
      db->lastParent = parent;
      db->lastAdded = found;
      if (made != nullptr) {
         *made = found;
      }
      return SameAttributes(*found, info) ? VMDB_S_FALSE : VMDB_E_SCHEMAMISMATCH;
   }
   // Set before the remaining checks, so it also holds after a refused declaration. The parent is
   // a real node either way, and a sibling declared next finds it at once.
   db->lastParent = parent;
   if (info->kind < VMDB_KIND_NODE || info->kind > VMDB_KIND_BASE64) {
      return VMDB_E_BADTYPE;
   }
   if (info->kind == VMDB_KIND_ENUM && info->numValues < 0) {
      return VMDB_E_INVALIDARG;
   }
   // The default must satisfy the node's own type, so an enum's default has to be one of its
   // values. The node is built only after this, and a refusal leaves the schema as it was.
   int ret = CheckInfo(db, info, path, info->defaultValue, true);
   if (ret < 0) {
      return ret;
   }
   try {
      // A node given up on stays in the pool, unreachable: no parent lists
      // it, no look-up finds it.
      SchemaNode *node = db->schemaPool.New();
      // The node's texts are views into copies the pool keeps, so the caller's buffers may go once
      // the call returns. The name is a part of the kept path, not of p. CheckValue and
      // VmdbDb_CopySchema use data() of such views as C strings and rely on the copies ending in a
      // NUL.
      node->path = db->schemaPool.Keep(p);
      node->name = node->path.substr(cut + 1, p.size() - cut - 2);
      node->kind = info->kind;
      node->flags = info->flags;
      node->hasDefault = info->defaultValue != nullptr;
      if (node->hasDefault) {
         node->dflt = db->schemaPool.Keep(info->defaultValue);
      }
      node->hasTarget = info->target != nullptr;
      if (node->hasTarget) {
         node->target = db->schemaPool.Keep(info->target);
      }
      if (info->values != nullptr && info->numValues > 0) {
         node->values = db->schemaPool.KeepAll(info->values, (size_t)info->numValues);
      }
      node->parent = parent;
      node->hash = hash;
      // Both marks are inherited from the parent alone, which works because a parent is complete
      // before its children are declared. They describe what lies above the node:
      // "/db/info/cmd/##/op/" is below an array, while "/db/info/cmd/##/" itself is not.
      node->belowOneof = parent->kind == VMDB_KIND_ONEOF || parent->belowOneof;
      node->belowArray = parent->name == "#" || parent->name == "##" || parent->belowArray;
      // The append can throw, so it comes before Put: if it fails, the table has no entry for a
      // node that its parent does not list.
      parent->children.push_back(node);
      // Nothing since the search added to the table: the place is good.
      db->schema.Put(place, hash, node);
      db->lastAdded = node;
      if (made != nullptr) {
         *made = node;
      }
   } catch (const std::bad_alloc &) {
      return VMDB_E_NOMEM;
   }
   return VMDB_S_OK;
}

// The entry for a path nothing is known about: it checks the arguments and the last name, and
// leaves the parent to be found.
int AddSchemaLocked(VmdbDb *db, const char *path, const VmdbSchemaInfo *info)
{
   if (info == nullptr || path == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   std::string_view p(path);
   size_t cut = 0;
   if (!ValidLastName(p, &cut)) {
      return VMDB_E_INVALIDARG;
   }
   return AddSchemaLocked(db, p, cut, info, nullptr, nullptr);
}

// The copy comes from malloc, to be freed by VmdbDb_FreeSchemaInfo. NULL is returned both for an
// absent text and for lack of memory, and only the second sets *failed. It is never cleared here,
// so a caller can make several copies and test once.
char *CopyText(std::string_view text, bool has, bool *failed)
{
   if (!has) {
      return nullptr;
   }
   char *copy = strndup(text.data(), text.size());
   if (copy == nullptr) {
      *failed = true;
   }
   return copy;
}

/* base + name + "/", -16 when too long. */
int AppendName(const char *base, const char *name, char *out)
{
   // Nothing is put between the two parts, so base has to end in "/" itself: "/db/" and "info"
   // give "/db/info/". The extra 1 in the bound is the closing slash.
   size_t baseLen = strlen(base);
   size_t nameLen = strlen(name);
   if (baseLen + nameLen + 1 > VMDB_PATH_MAX) {
      return VMDB_E_BADPATH;
   }
   memcpy(out, base, baseLen);
   memcpy(out + baseLen, name, nameLen);
   out[baseLen + nameLen] = '/';
   out[baseLen + nameLen + 1] = '\0';
   return VMDB_S_OK;
}

// Lists a node before its children, the order in which VmdbDb_CopySchema has to declare them,
// since a child needs its parent in place.
void CollectSubtree(SchemaNode *node, std::vector<SchemaNode *> &out)
{
   out.push_back(node);
   for (SchemaNode *child : node->children) {
      CollectSubtree(child, out);
   }
}

}  // namespace

// Expects the closing "/" that stored paths carry, and the database lock held by the caller. The
// root is answered separately because it is a member of the record and was never put in the table.
SchemaNode *FindSchema(VmdbDb *db, std::string_view schemaPath)
{
   if (schemaPath == "/") {
      return &db->root;
   }
   if (db->lazy != nullptr) [[unlikely]] {
      FillLazySchema(db, schemaPath, false);
   }
   return db->schema.Find(schemaPath);
}

SchemaNode *FindSchemaOfPath(VmdbDb *db, const char *path)
{
   char schemaPath[VMDB_PATH_SIZE];
   if (path == nullptr || path[0] != '/' ||
       VmdbUtil_GetSchemaPath(path, schemaPath) != VMDB_S_OK) {
      return nullptr;
   }
   // Stored paths end in "/", so "/db/info" is looked up as "/db/info/"; without the slash it
   // would not be found.
   std::string_view p(schemaPath);
   if (p.back() != '/') {
      std::string withSlash(p);
      withSlash += '/';
      return FindSchema(db, withSlash);
   }
   return FindSchema(db, p);
}

// Checks a value for a node already declared, so a one-of value must name a declared child here.
// The node's flags decide whether a refused value may appear in the log.
int CheckValue(VmdbDb *db, const SchemaNode &node, const char *path, const char *value)
{
   auto isValue = [&node](const char *v) {
      for (std::string_view s : node.values) {
         if (s == v) {
            return true;
         }
      }
      return false;
   };
   int ret = CheckKind(db, node.kind, isValue, node.hasTarget ? node.target.data() : nullptr,
                       path, value, false);
   if (ret < 0) {
      LogRefusal(path, value, ret, node.flags);
   }
   return ret;
}

/*
 * The tree every database holds of itself: "/db/info/" with the command
 * array of the query command, and "/db/cnx/#<n>/" for each connection
 * (kept local: flags 0), whose "type/sub/mountState" takes mount requests.
 */
int DeclareDbTree(VmdbDb *db)
{
   static const char *argTypes[] = {"int32",    "int64",    "ptr32", "ptr64", "float64",
                                    "string8", "string16", "string32", "errno", nullptr};
   VmdbDeclCtx c;
   // Zeroing gives a good status, depth 0 and no flags; the path "/" makes the first names
   // children of the root.
   memset(&c, 0, sizeof c);
   strcpy(c.path, "/");
   c.db = db;
   const char *f = "vmdbDbTree";
   // Results are not tested step by step: a failure stays in c.status and makes the later steps do
   // nothing, so one test at the end is enough.
   auto N = [&](const char *name, uintptr_t type, const char *dflt = nullptr) {
      VmdbDecl_Node(&c, name, type, dflt, f, __LINE__);
   };
   // Flags are set after the push because a push copies those of the level above. They apply to
   // the nodes declared inside the new level, not to the node entered: "cmd" itself gets 1, its
   // "##" gets 7.
   auto Push = [&](uint32_t flags) {
      VmdbDecl_Push(&c, f, __LINE__);
      c.flags[c.depth] = flags;
   };
   auto Pop = [&]() { VmdbDecl_Pop(&c, f, __LINE__); };
   // The same subtree is needed at two places, under "mountState" and under each element of "req".
   // Its pushes and pops balance, so it ends on the level where it began.
   auto MountVal = [&]() {
      N("val", VMDB_KIND_NODE);
      Push(0);
      N("path", VMDB_KIND_NODE);
      Push(0);
      N("#", VMDB_KIND_NODE);
      Push(0);
      N("local", VMDB_KIND_STRING);
      N("remote", VMDB_KIND_STRING);
      N("present", VMDB_KIND_BOOL, "1");
      N("doUnset", VMDB_KIND_BOOL, "1");
      Pop();
      Pop();
      Pop();
   };
   N("db", VMDB_KIND_NODE);
   Push(0);
   N("info", VMDB_KIND_NODE);
   Push(1);
   // The default "0" lets VmdbCmdMod_Init read the node before anybody has set it. The first
   // module sets it to true, and a later one finds it set and gives up with VMDB_E_EXISTS.
   N("cmdEnabled", VMDB_KIND_BOOL, "0");
   N("cmd", VMDB_KIND_NODE);
   Push(7);
   N("##", VMDB_KIND_NODE);
   Push(7);
   N("op", VMDB_KIND_STRING);
   Push(7);
   N("query", VMDB_KIND_NODE);
   Push(7);
   // These are the inputs Answer in the query command module reads relative to "op/query". Each
   // "tuplePath" element names a path to be read at every match.
   N("in", VMDB_KIND_NODE);
   Push(7);
   N("searchPath", VMDB_KIND_STRING);
   N("filter", VMDB_KIND_STRING);
   N("tuplePath", VMDB_KIND_NODE);
   Push(7);
   N("#", VMDB_KIND_STRING);
   Pop();
   Pop();
   // Answer writes one element per match: its path and, under "tupleValue", one value for each
   // "tuplePath" element, stored under that element's name.
   N("out", VMDB_KIND_NODE);
   Push(7);
   N("match", VMDB_KIND_NODE);
   Push(7);
   N("#", VMDB_KIND_NODE);
   Push(7);
   N("path", VMDB_KIND_STRING);
   N("tupleValue", VMDB_KIND_NODE);
   Push(7);
   N("#", VMDB_KIND_STRING);
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   // The command status.
   N("cancel", VMDB_KIND_BOOL, "0");
   N("user", VMDB_KIND_STRING);
   N("allowCancel", VMDB_KIND_BOOL, "0");
   // Being a one-of, the status holds the name of its current child. ServeChange sets it to "done"
   // or "error", and fills "errCode" only in the second case.
   N("status", VMDB_KIND_ONEOF);
   Push(7);
   N("done", VMDB_KIND_NODE);
   Push(7);
   N("warningsPosted", VMDB_KIND_BOOL, "0");
   Pop();
   N("inProgress", VMDB_KIND_NODE);
   Push(7);
   N("percentDone", VMDB_KIND_INT, "-1");
   N("statusMessage", VMDB_KIND_STRING);
   Pop();
   N("error", VMDB_KIND_NODE);
   Push(7);
   N("errCode", VMDB_KIND_INT, "-1");
   N("errMsg", VMDB_KIND_STRING);
   Pop();
   Pop();
   N("msgList", VMDB_KIND_NODE);
   Push(7);
   N("#", VMDB_KIND_NODE);
   Push(7);
   N("position", VMDB_KIND_INT, "0");
   N("msgid", VMDB_KIND_STRING);
   N("format", VMDB_KIND_STRING);
   N("numArgs", VMDB_KIND_INT, "0");
   N("argList", VMDB_KIND_NODE);
   Push(7);
   N("#", VMDB_KIND_NODE);
   Push(7);
   N("index", VMDB_KIND_INT, "-1");
   // An enum is declared by passing the address of its NULL-ended value list as the type. The
   // default has to be in that list or the declaration is refused.
   N("argType", reinterpret_cast<uintptr_t>(argTypes), "int32");
   N("integer", VMDB_KIND_INT, "-1");
   N("string", VMDB_KIND_STRING);
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   N("cnx", VMDB_KIND_NODE);
   Push(0);
   N("#", VMDB_KIND_NODE);
   Push(0);
   N("lastError", VMDB_KIND_INT, "0");
   N("peer", VMDB_KIND_STRING);
   N("type", VMDB_KIND_ONEOF);
   Push(0);
   N("sub", VMDB_KIND_NODE);
   Push(0);
   N("mountState", VMDB_KIND_NODE);
   Push(0);
   MountVal();
   N("req", VMDB_KIND_NODE);
   Push(0);
   N("#", VMDB_KIND_NODE);
   Push(0);
   MountVal();
   N("status", VMDB_KIND_ONEOF);
   Push(0);
   N("inProgress", VMDB_KIND_NODE);
   N("done", VMDB_KIND_NODE);
   N("error", VMDB_KIND_INT, "0");
   Pop();
   Pop();
   Pop();
   // This call goes around the declaration steps, so it must test the status itself; otherwise its
   // result would cover up an earlier failure. The target is resolved from the node "new" itself,
   // so "../req/#" means an element of the "req" beside it.
   if (c.status >= 0) {
      c.status = VmdbDb_DeclXref(db, c.path, "new", 0, "../req/#");
   }
   Pop();
   Pop();
   N("pub", VMDB_KIND_NODE);
   Push(0);
   N("mounts", VMDB_KIND_NODE);
   Push(0);
   N("#", VMDB_KIND_NODE);
   Push(0);
   N("local", VMDB_KIND_STRING);
   N("remote", VMDB_KIND_STRING);
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   // A depth other than 0 means that pushes and pops do not balance and nodes may have landed on
   // the wrong level.
   if (c.status >= 0 && c.depth != 0) {
      c.status = VMDB_E_FAIL;
   }
   return c.status < 0 ? c.status : VMDB_S_OK;
}

}  // namespace vmdb

using namespace vmdb;

extern "C" {

// Gives the caller a database that already holds its own tree, to be let go with VmdbDb_Release.
// On failure *db is NULL.
int VmdbDb_Alloc(VmdbDb **db)
{
   if (db == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   *db = nullptr;
   VmdbDb *d = new (std::nothrow) VmdbDb;
   if (d == nullptr) {
      return VMDB_E_NOMEM;
   }
   d->root.path = "/";
   // The hash of every declared path is carried on from this one, so it must be set before the
   // first declaration.
   d->root.hash = SchemaPathHash(d->root.path);
   d->data.path.push_back('/');
   // The lock has to exist before DeclareDbTree, whose steps take it. It is recursive because
   // VmdbDecl_Nodes holds it while a builder's own steps take it again.
   d->lock = MXUser_CreateRecLock("vmdbDbLock", kDbLockRank);
   int ret = DeclareDbTree(d);
   if (ret < 0) {
      VmdbDb_Release(d);
      return ret;
   }
   *db = d;
   return VMDB_S_OK;
}

// The count may rise without ordering because the caller already holds a reference that keeps the
// record alive. NULL is passed through.
VmdbDb *VmdbDb_Retain(VmdbDb *db)
{
   if (db != nullptr) {
      db->refs.fetch_add(1, std::memory_order_relaxed);
   }
   return db;
}

void VmdbDb_Release(VmdbDb *db)
{
   if (db == nullptr) {
      return;
   }
   // The policy's Release below may itself let go of references to this database. Those calls end
   // here with a plain decrement, so the teardown is not started a second time.
   if (db->tearingDown.load(std::memory_order_acquire)) {
      db->refs.fetch_sub(1, std::memory_order_acq_rel);
      return;
   }
   // The value before the decrement is returned, so 1 marks the last reference. The ordering makes
   // what other threads wrote before their release visible to the one that tears down.
   if (db->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   db->tearingDown.store(true, std::memory_order_release);
   // The policy goes first, while the lock and the record it may still use exist.
   if (VmdbSecPolicy *policy = db->policy.load(std::memory_order_acquire)) {
      if (policy->Release != nullptr) {
         policy->Release(policy);
      }
   }
   MXUser_DestroyRecLock(db->lock);
   delete db;
}

static void LogAddFailure(int ret, const char *path)
{
   // The three codes left out tell the caller about its own arguments or a conflict and are
   // returned without a log line. A NULL path ends in VMDB_E_INVALIDARG, so it does not reach the
   // format below.
   if (ret < 0 && ret != VMDB_E_INVALIDARG && ret != VMDB_E_NOTFOUND &&
       ret != VMDB_E_SCHEMAMISMATCH) {
      Log("VmdbAddSchema failed: path: %s\n", path);
   }
}

int VmdbAddSchema(VmdbDb *db, const char *path, const VmdbSchemaInfo *info)
{
   if (db == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   int ret;
   {
      DbLock lock(db);
      ret = AddSchemaLocked(db, path, info);
   }
   LogAddFailure(ret, path);
   return ret;
}

// Tests a value without declaring anything. The lock is needed because a one-of value is looked up
// among the declared nodes.
int VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaInfo *info, const char *path,
                        const char *value)
{
   if (db == nullptr || info == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   DbLock lock(db);
   return CheckInfo(db, info, path, value, false);
}

int VmdbDb_DeclXref(VmdbDb *db, const char *declPath, const char *name, uint32_t flags,
                    const char *target)
{
   if (db == nullptr || declPath == nullptr || name == nullptr || target == nullptr ||
       name[0] == '\0' || strchr(name, '/') != nullptr) {
      return VMDB_E_INVALIDARG;
   }
   char path[VMDB_PATH_SIZE];
   if (ResolvePath(declPath, name, path) != VMDB_S_OK) {
      return VMDB_E_INVALIDARG;
   }
   char stored[VMDB_PATH_SIZE];
   // An absolute target is stored relative to the node, the form CheckKind resolves from the
   // node's own path. When VmdbDb_CopySchema carries a subtree elsewhere, a reference within it
   // then points within the copy.
   if (target[0] == '/') {
      char abs[VMDB_PATH_SIZE];
      if (ResolvePath("/", target, abs) != VMDB_S_OK ||
          VmdbUtil_GetRelPath(abs, path, stored) != VMDB_S_OK) {
         return VMDB_E_INVALIDARG;
      }
   } else {
      char check[VMDB_PATH_SIZE];
      // A relative target is only tested for resolving from here; its text is stored as given.
      if (strlen(target) > VMDB_PATH_MAX || ResolvePath(path, target, check) != VMDB_S_OK) {
         return VMDB_E_INVALIDARG;
      }
      memcpy(stored, target, strlen(target) + 1);
   }
   size_t len = strlen(stored);
   if (len > 0 && stored[len - 1] == '/') {
      stored[len - 1] = '\0';
   }
   VmdbSchemaInfo info = {};
   info.kind = VMDB_KIND_XREF;
   info.flags = flags;
   info.target = stored;
   DbLock lock(db);
   int ret = AddSchemaLocked(db, path, &info);
   // Only a new node is recorded. A repeated declaration returns VMDB_S_FALSE and adds no second
   // entry.
   if (ret == VMDB_S_OK) {
      try {
         db->xrefs.emplace_back(path);
      } catch (const std::bad_alloc &) {
         Log("VmdbAddSchema failed: path: %s\n", path);
         return VMDB_E_NOMEM;
      }
   }
   return ret;
}

// Declares the subtree at from again under to, with the given flags. The result is VMDB_S_FALSE
// only if every node was already there alike. A node that fails ends the copy, and those declared
// before it stay. The parent of to must already exist.
int VmdbDb_CopySchema(VmdbDb *db, const char *from, const char *to, uint32_t flags)
{
   if (db == nullptr || from == nullptr || to == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   char fromPath[VMDB_PATH_SIZE];
   char toPath[VMDB_PATH_SIZE];
   if (ResolvePath("/", from, fromPath) != VMDB_S_OK ||
       VmdbUtil_GetSchemaPath(fromPath, fromPath) != VMDB_S_OK ||
       ResolvePath("/", to, toPath) != VMDB_S_OK) {
      return VMDB_E_BADPATH;
   }
   DbLock lock(db);
   // Comes before the walk, which follows only children already present in memory.
   if (db->lazy != nullptr) [[unlikely]] {
      FillLazySchema(db, fromPath, true);
   }
   SchemaNode *source = FindSchema(db, fromPath);
   if (source == nullptr || source == &db->root) {
      return VMDB_E_NOTFOUND;
   }
   // The nodes are listed before any is added: when to lies inside from, the walk would otherwise
   // meet the copies it is making.
   std::vector<SchemaNode *> nodes;
   try {
      CollectSubtree(source, nodes);
   } catch (const std::bad_alloc &) {
      return VMDB_E_NOMEM;
   }
   size_t fromLen = strlen(fromPath);
   size_t toLen = strlen(toPath);
   bool allExisted = true;
   char dest[VMDB_PATH_SIZE + 1];
   memcpy(dest, toPath, toLen);
   std::vector<char *> values;
   for (SchemaNode *node : nodes) {
      // The rest is what follows the source path. Copying "/a/b/" to "/x/" turns "/a/b/c/" into
      // "/x/" and the 7 - 5 = 2 characters "c/". For the source node itself the rest is empty.
      size_t rest = node->path.size() - fromLen;
      if (toLen + rest > VMDB_PATH_MAX) {
         return VMDB_E_BADPATH;
      }
      memcpy(dest + toLen, node->path.data() + fromLen, rest);
      dest[toLen + rest] = '\0';
      values.clear();
      try {
         for (std::string_view v : node->values) {
            values.push_back(const_cast<char *>(v.data()));
         }
         // The closing NULL is not counted in numValues; it ends the list and keeps the array from
         // being empty for nodes without values.
         values.push_back(nullptr);
      } catch (const std::bad_alloc &) {
         return VMDB_E_NOMEM;
      }
      VmdbSchemaInfo info = {};
      info.kind = node->kind;
      // A node kept local stays unpublished in its copy: a request copy of
      // key material must not send what the original never sends.
      info.flags = (node->flags & VMDB_FLAG_PUB_READ) != 0 ? flags : flags & ~VMDB_FLAG_PUB_READ;
      info.defaultValue = node->hasDefault ? const_cast<char *>(node->dflt.data()) : nullptr;
      info.target = node->hasTarget ? const_cast<char *>(node->target.data()) : nullptr;
      info.values = values.data();
      info.numValues = (int)node->values.size();
      int ret = AddSchemaLocked(db, dest, &info);
      if (ret < 0) {
         return ret;
      }
      allExisted = allExisted && ret == VMDB_S_FALSE;
   }
   return allExisted ? VMDB_S_FALSE : VMDB_S_OK;
}

// Hands out copies that the caller frees with VmdbDb_FreeSchemaInfo, so they outlast the lock.
int VmdbDb_GetSchemaInfo(VmdbDb *db, const char *path, VmdbSchemaInfo *info)
{
   if (db == nullptr || info == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   // Cleared before the remaining checks, so a caller may free info after a failure past this
   // point as well.
   memset(info, 0, sizeof *info);
   if (path == nullptr || path[0] != '/') {
      return VMDB_E_BADPATH;
   }
   DbLock lock(db);
   SchemaNode *node = FindSchemaOfPath(db, path);
   if (node == nullptr) {
      return VMDB_E_NOTFOUND;
   }
   bool failed = false;
   info->kind = node->kind;
   info->flags = node->flags;
   info->defaultValue = CopyText(node->dflt, node->hasDefault, &failed);
   info->target = CopyText(node->target, node->hasTarget, &failed);
   if (node->kind == VMDB_KIND_ENUM) {
      // One extra zeroed entry ends the list with NULL. Zeroed entries also let a half-filled list
      // be freed after a failed copy.
      info->values = static_cast<char **>(calloc(node->values.size() + 1, sizeof(char *)));
      failed = failed || info->values == nullptr;
      for (size_t i = 0; info->values != nullptr && i < node->values.size(); i++) {
         info->values[i] = CopyText(node->values[i], true, &failed);
      }
      info->numValues = (int)node->values.size();
   }
   if (failed) {
      VmdbDb_FreeSchemaInfo(db, info);
      return VMDB_E_NOMEM;
   }
   return VMDB_S_OK;
}

// Clearing the record at the end makes a second call find only NULL pointers and do nothing.
void VmdbDb_FreeSchemaInfo(VmdbDb *, VmdbSchemaInfo *info)
{
   if (info == nullptr) {
      return;
   }
   free(info->defaultValue);
   free(info->target);
   for (int i = 0; info->values != nullptr && i < info->numValues; i++) {
      free(info->values[i]);
   }
   free(info->values);
   memset(info, 0, sizeof *info);
}

/* ---- Declaration steps ---- */

int VmdbDecl_ReportError(const char *file, int line, int code)
{
   // The code is returned unchanged, so a step can report and return in one statement. Results
   // that are not negative are not logged.
   if (code < 0) {
      Log("%s:%d: Schema declaration error: %d, %s\n", file, line, code, Vmdb_Err2String(code));
   }
   return code;
}

// Declares one node on the current level. Once a step has failed, this and the later ones return
// the first error without acting. The name is remembered by pointer for a following VmdbDecl_Push,
// so its text must last until then.
int VmdbDecl_Node(VmdbDeclCtx *ctx, const char *name, uintptr_t type, const char *dflt,
                  const char *file, int line)
{
   if (ctx->status < 0) {
      return ctx->status;
   }
   ctx->lastName = name;
   int ret;
   char path[VMDB_PATH_SIZE];
   if (ctx->depth < 0 || ctx->depth >= VMDB_DECL_LEVELS || name == nullptr ||
       name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, "..") == 0) {
      ret = VMDB_E_INVALIDARG;
   } else if ((ret = AppendName(ctx->path, name, path)) == VMDB_S_OK && ctx->db == nullptr) {
      ret = VMDB_E_INVALIDARG;
   } else if (ret == VMDB_S_OK) {
      VmdbSchemaInfo info = {};
      info.flags = ctx->flags[ctx->depth];
      info.defaultValue = const_cast<char *>(dflt);
      // One parameter carries two things: a small number is a kind, anything larger is the address
      // of a NULL-ended list of enum values.
      if (type > 0xffff) {
         info.kind = VMDB_KIND_ENUM;
         info.values = reinterpret_cast<char **>(type);
         while (info.values[info.numValues] != nullptr) {
            info.numValues++;
         }
      } else {
         info.kind = (int)type;
      }
      // As VmdbAddSchema, with the last name's place known when the steps'
      // path is absolute and ends in "/".
      std::string_view full(path);
      // With the path "/db/" and the name "info", full has 9 characters and cut is 9 - 4 - 2 = 3,
      // the slash before the name.
      size_t nameLen = strlen(name);
      bool below = full.size() > nameLen + 1;   // the steps' path is not empty
      size_t cut = below ? full.size() - nameLen - 2 : 0;
      {
         DbLock lock(ctx->db);
         // The shorter way skips ValidLastName, so it is taken only when the base is known to be
         // absolute and to end in "/".
         ret = below && path[0] == '/' && path[cut] == '/'
                  ? AddSchemaLocked(ctx->db, full, cut, &info, nullptr, nullptr)
                  : AddSchemaLocked(ctx->db, path, &info);
      }
      LogAddFailure(ret, path);
   }
   ctx->status = ret;
   return VmdbDecl_ReportError(file, line, ret);
}

// Declares a whole list under one lock, keeping the path and the parent nodes itself instead of
// taking separate steps. Depths in the list count from the level the context is on, and on success
// the context returns to it. With base path "/db/" and entries "a" at 0, "b" at 1 and "c" at 0, it
// declares "/db/a/", "/db/a/b/" and "/db/c/".
int VmdbDecl_Nodes(VmdbDeclCtx *ctx, const VmdbDeclEntry *list, size_t count)
{
   if (ctx->status < 0 || count == 0) {
      return ctx->status;
   }
   const int base = ctx->depth;
   const size_t baseLen = strnlen(ctx->path, sizeof ctx->path);
   if (base < 0 || base >= VMDB_DECL_LEVELS || ctx->db == nullptr || list == nullptr ||
       baseLen >= VMDB_PATH_MAX) {
      // Nothing to gain: the steps one by one.
      for (size_t i = 0; list != nullptr && i < count && ctx->status >= 0; i++) {
         const VmdbDeclEntry &e = list[i];
         while (ctx->depth - base > e.depth && ctx->status >= 0) {
            VmdbDecl_Pop(ctx, e.file, e.line);
         }
         if (ctx->depth - base < e.depth) {
            VmdbDecl_Push(ctx, e.file, e.line);
         }
         if (e.name != nullptr) {
            VmdbDecl_Node(ctx, e.name,
                          e.values != nullptr ? reinterpret_cast<uintptr_t>(e.values)
                                              : (uintptr_t)e.kind,
                          e.dflt, e.file, e.line);
         } else if (e.call != nullptr) {
            e.call(ctx);
         } else if (ctx->depth >= 0 && ctx->depth < VMDB_DECL_LEVELS) {
            ctx->flags[ctx->depth] = (uint32_t)e.flags;
         }
      }
      while (ctx->status >= 0 && ctx->depth > base) {
         // The list has no entry for the closing steps up, so an error there is reported at its
         // last one.
         VmdbDecl_Pop(ctx, list[count - 1].file, list[count - 1].line);
      }
      return ctx->status;
   }
   char path[VMDB_PATH_SIZE + 1];
   memcpy(path, ctx->path, baseLen + 1);
   /* Per level below the declaration path: where its names start in path,
    * the node they lie below (NULL at the top: found as a step finds it)
    * and its flags.  cur is the level the steps are at, as pushes and pops
    * would have left it. */
   size_t at[VMDB_DECL_LEVELS + 1];
   SchemaNode *parents[VMDB_DECL_LEVELS + 1];
   uint32_t levelFlags[VMDB_DECL_LEVELS + 1];
   at[0] = baseLen;
   parents[0] = nullptr;
   levelFlags[0] = ctx->flags[base];
   int cur = 0;
   const VmdbDeclEntry *lastNode = nullptr;   // the node a push would enter
   SchemaNode *lastMade = nullptr;
   uint32_t lastFlags = 0;
   // A failed step leaves the steps where they were: the later ones do
   // nothing, so no step up follows.
   auto fail = [&](int ret, const VmdbDeclEntry &e) {
      // The context still stands at the starting level while the list runs, so the failing level
      // is written into it here. Only the part up to at[cur] is copied, as the buffer may already
      // hold the refused name behind it.
      memcpy(ctx->path, path, at[cur]);
      ctx->path[at[cur]] = '\0';
      ctx->depth = base + cur;
      ctx->flags[ctx->depth] = levelFlags[cur];
      ctx->status = ret;
      return VmdbDecl_ReportError(e.file, e.line, ret);
   };
   // Held through the whole list, builder calls included, so other threads that take the lock
   // cannot see it half declared.
   DbLock lock(ctx->db);
   for (size_t i = 0; i < count; i++) {
      const VmdbDeclEntry &e = list[i];
      while (cur > e.depth && cur > 0) {
         cur--;                       // a step up
         ctx->status = VMDB_S_OK;
         ctx->lastName = nullptr;
         // After a step up there is no node to enter, just as VmdbDecl_Pop clears the last name.
         lastNode = nullptr;
      }
      if (e.depth == cur + 1 && lastNode != nullptr) {
         // A step into the node before.
         if (base + cur >= VMDB_DECL_LEVELS - 1) {
            return fail(VMDB_E_FAIL, *lastNode);
         }
         // Names of the new level start behind the entered one and its slash: with at[cur] = 4 for
         // "/db/" and the node "a", the new start is 6. The node itself becomes the known parent,
         // which spares its children a search.
         at[cur + 1] = at[cur] + strlen(lastNode->name) + 1;
         parents[cur + 1] = lastMade;
         levelFlags[cur + 1] = lastFlags;
         cur++;
         ctx->status = VMDB_S_OK;
      } else if (e.depth != cur) {
         // Below no node: as a step into nothing.
         return fail(VMDB_E_FAIL, e);
      }
      // An entry with neither name nor call only sets the flags for the nodes that follow on its
      // level.
      if (e.name == nullptr && e.call == nullptr) {
         levelFlags[cur] = (uint32_t)e.flags;
         continue;
      }
      if (e.name == nullptr) {
         // The builder's own steps, from this level's place.
         memcpy(ctx->path, path, at[cur]);
         ctx->path[at[cur]] = '\0';
         ctx->depth = base + cur;
         ctx->flags[ctx->depth] = levelFlags[cur];
         // The builder sees the context on this level and is expected to leave it there: the flags
         // are read back from the depth it ends on.
         e.call(ctx);
         if (ctx->status < 0) {
            return ctx->status;
         }
         levelFlags[cur] = ctx->flags[ctx->depth];
         memcpy(ctx->path, path, baseLen);
         ctx->path[baseLen] = '\0';
         ctx->depth = base;
         // What the builder declared is not known here, so the next entry cannot step into it.
         lastNode = nullptr;
         continue;
      }
      ctx->lastName = e.name;
      const char *name = e.name;
      size_t nameLen = strlen(name);
      size_t start = at[cur];
      if (nameLen == 0 || memchr(name, '/', nameLen) != nullptr ||
          (nameLen == 2 && name[0] == '.' && name[1] == '.')) {
         return fail(VMDB_E_INVALIDARG, e);
      }
      if (start + nameLen + 1 > VMDB_PATH_MAX) {
         return fail(VMDB_E_BADPATH, e);
      }
      memcpy(path + start, name, nameLen);
      path[start + nameLen] = '/';
      path[start + nameLen + 1] = '\0';
      VmdbSchemaInfo info = {};
      info.kind = e.values != nullptr ? VMDB_KIND_ENUM : e.kind;
      // Negative flags in an entry mean those of the level.
      info.flags = e.flags < 0 ? levelFlags[cur] : (uint32_t)e.flags;
      info.defaultValue = const_cast<char *>(e.dflt);
      if (e.values != nullptr) {
         info.values = const_cast<char **>(e.values);
         while (info.values[info.numValues] != nullptr) {
            info.numValues++;
         }
      }
      lastMade = nullptr;
      // The name was checked above; the path is the parent's and the name
      // when the parent's is absolute and ends in "/".
      std::string_view full(path, start + nameLen + 1);
      // With start 0 this wraps round, but the condition below tests start first and then lets
      // ValidLastName set cut.
      size_t cut = start - 1;
      int ret = start > 0 && path[0] == '/' && path[cut] == '/'
                   ? AddSchemaLocked(ctx->db, full, cut, &info, parents[cur], &lastMade)
                   : !ValidLastName(full, &cut)
                   ? VMDB_E_INVALIDARG
                   : AddSchemaLocked(ctx->db, full, cut, &info, parents[cur], &lastMade);
      if (ret < 0) {
         LogAddFailure(ret, path);
         return fail(ret, e);
      }
      ctx->status = ret;
      // Kept for a following step down, whose level begins with this node's flags.
      lastFlags = info.flags;
      lastNode = &e;
   }
   // Stands for the steps back up to the starting level, which would leave a good status and no
   // last name.
   if (cur > 0) {
      ctx->status = VMDB_S_OK;
      ctx->lastName = nullptr;
   }
   ctx->flags[base] = levelFlags[0];
   return ctx->status;
}

// Enters the node declared last, whose name is appended to the path. Without one, as right after a
// pop, the step fails. The new level starts with the flags of the one above.
int VmdbDecl_Push(VmdbDeclCtx *ctx, const char *file, int line)
{
   if (ctx->status < 0) {
      return ctx->status;
   }
   int ret;
   if (ctx->lastName == nullptr || ctx->depth < 0 || ctx->depth >= VMDB_DECL_LEVELS - 1) {
      ret = VMDB_E_FAIL;
   } else {
      ret = VmdbUtil_MakeAbsPath(ctx->path, ctx->lastName);
   }
   ctx->status = ret;
   VmdbDecl_ReportError(file, line, ret);
   if (ret >= 0) {
      ctx->depth++;
      ctx->flags[ctx->depth] = ctx->flags[ctx->depth - 1];
   }
   return ctx->status;
}

int VmdbDecl_Pop(VmdbDeclCtx *ctx, const char *file, int line)
{
   if (ctx->status < 0) {
      return ctx->status;
   }
   // Declaration paths are plain: most steps up only cut the last name.
   int ret = ctx->depth <= 0           ? VMDB_E_FAIL
             : ParentInPlace(ctx->path) ? VMDB_S_OK
                                        : VmdbUtil_MakeAbsPath(ctx->path, "..");
   // At depth 0 the step fails, so the declarations cannot climb above the path they started from.
   ctx->status = ret;
   VmdbDecl_ReportError(file, line, ret);
   if (ret >= 0) {
      ctx->depth--;
   }
   // The last name belonged to the level just left; keeping it would let a push enter a node of
   // that name on the wrong level.
   ctx->lastName = nullptr;
   return ctx->status;
}

}  // extern "C"
