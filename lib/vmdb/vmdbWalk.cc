/*
 * Operations over whole subtrees: walks, copies between contexts, and
 * message lists read back from their stored form.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "text/msgList.h"
#include "text/msgfmt.h"
#include "vmdb/vmdbCtxInt.h"

using namespace vmdb;

namespace {

// Depth-first, parent before children, driven by the schema rather than by stored data: named
// children are visited without checking that they exist, while collection elements come from the
// database. A negative result from fn stops the whole walk and is passed up. An xref node is
// reported but not entered, so the walk stays inside the subtree.
int Visit(VmdbCtx *ctx, const std::string &path, const SchemaNode *schema, VmdbWalkFn fn,
          void *data)
{
   int ret = fn(ctx, path.c_str(), data);
   if (ret < 0 || schema->kind == VMDB_KIND_XREF) {
      return ret;
   }
   std::string selected;
   // Only the branch named by the node's value is walked, or the one named by the schema default
   // when no value is stored.
   if (schema->kind == VMDB_KIND_ONEOF) {
      NodeState st = ReadNode(ctx, path);
      selected = st.present && st.hasValue ? st.value : std::string(schema->dflt);
   }
   std::vector<std::string> elements;
   bool listed = false;
   for (const SchemaNode *child : schema->children) {
      if (schema->kind == VMDB_KIND_ONEOF && child->name != selected) {
         continue;
      }
      if (child->name == "#" || child->name == "##") {
         // The element list is fetched once and shared by the "#" and "##" children; SchemaName
         // then picks the elements that belong to each.
         if (!listed) {
            elements = Children(ctx, path);
            listed = true;
         }
         for (const std::string &e : elements) {
            // The extra 1 is the trailing slash added below. A path over the limit is skipped with
            // its subtree and does not fail the walk.
            if (SchemaName(e) != child->name || path.size() + e.size() + 1 > VMDB_PATH_MAX) {
               continue;
            }
            ret = Visit(ctx, path + e + "/", child, fn, data);
            if (ret < 0) {
               return ret;
            }
         }
         continue;
      }
      std::string p = path;
      p.append(child->name).push_back('/');
      if (p.size() > VMDB_PATH_MAX) {
         continue;
      }
      ret = Visit(ctx, p, child, fn, data);
      if (ret < 0) {
         return ret;
      }
   }
   return 0;
}

// Decides what happens to xrefs that have a value: kCopyAll copies the text as it is, kCopyNoXref
// leaves them out, and kCopyXref redirects those pointing inside the source tree to the matching
// place in the destination.
enum CopyMode { kCopyAll, kCopyNoXref, kCopyXref };

struct Entry {
   std::string rel;       /* below the source root, "" for the root */
   bool hasValue;
   std::string value;
};

// Appends the present nodes in preorder, so a parent is written before its children when the list
// is replayed. An absent node ends its branch. Both root and path end in a slash, which lets
// substr give a relative name that can be appended to another root.
void Collect(VmdbCtx *ctx, const std::string &root, const std::string &path,
             std::vector<Entry> &out)
{
   NodeState st = ReadNode(ctx, path);
   if (!st.present) {
      return;
   }
   out.push_back({path.substr(root.size()), st.hasValue, st.value});
   for (const std::string &name : Children(ctx, path)) {
      Collect(ctx, root, path + name + "/", out);
   }
}

// Works in two phases: snapshot the source under its own lock, release it, then write under the
// destination's lock. The two scoped locks never overlap here, and copying a tree into itself
// cannot pick up nodes it has just written. Destination nodes that the source lacks are left
// alone.
int CopyTree(VmdbCtx *from, VmdbCtx *to, const char *srcPath, const char *dstPath,
             CopyMode mode)
{
   if (from == nullptr || to == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   std::vector<Entry> entries;
   std::string srcRoot;
   {
      DbLock lock(from->db);
      Resolved r;
      int ret = Resolve(from, srcPath, &r);
      if (ret < 0) {
         return ret;
      }
      srcRoot = r.real;
      Collect(from, srcRoot, srcRoot, entries);
   }
   DbLock lock(to->db);
   Resolved dst;
   int ret = Resolve(to, dstPath, &dst);
   if (ret < 0) {
      return ret;
   }
   // A transaction the caller already opened is joined and left open, so on failure the caller
   // must decide what becomes of the writes made so far. One opened here is ended below, with the
   // success flag false after an error.
   bool own = to->txn == nullptr;
   if (own && (ret = Vmdb_BeginTransaction(to)) < 0) {
      return ret;
   }
   std::string dstRoot = dst.real;
   for (const Entry &e : entries) {
      std::string path = dstRoot + e.rel;
      if (path.size() > VMDB_PATH_MAX) {
         continue;
      }
      Resolved r;
      memcpy(r.lexical, path.c_str(), path.size() + 1);
      memcpy(r.real, path.c_str(), path.size() + 1);
      // The destination's schema decides both whether a node is copied and whether it counts as an
      // xref.
      r.schema = FindSchemaOfPath(to->db, r.real);
      if (r.schema == nullptr) {
         continue;   // not in the destination's schema
      }
      std::string value = e.value;
      if (r.schema->kind == VMDB_KIND_XREF && e.hasValue) {
         if (mode == kCopyNoXref) {
            continue;
         }
         char abs[VMDB_PATH_SIZE];
         std::string srcNode = srcRoot + e.rel;
         // The reference is made absolute relative to the source node first, since it may be
         // relative. With srcRoot "/a/", dstRoot "/b/" and abs "/a/x/", the value becomes "/b/x"
         // once the final slash is dropped. The slash ending srcRoot keeps "/ab/" from matching.
         // Targets outside the source tree keep their original text.
         if (mode == kCopyXref && ResolvePath(srcNode.c_str(), value.c_str(), abs) == 0 &&
             strncmp(abs, srcRoot.c_str(), srcRoot.size()) == 0) {
            value = dstRoot + (abs + srcRoot.size());
            value.pop_back();
         }
      }
      ret = SetResolved(to, r, e.hasValue ? value.c_str() : nullptr);
      if (ret < 0) {
         break;
      }
   }
   if (own) {
      // The first write error takes precedence over the result of ending the transaction.
      int end = Vmdb_EndTransaction(to, ret >= 0);
      ret = ret < 0 ? ret : end;
   }
   return ret;
}

/* ---- Message lists ---- */

constexpr const char kMsgListFn[] = "VmdbUtil_AllocGetMsgList";

struct TypeName {
   const char *name;
   int type;
};

// Names are matched without regard to case. The string16 and string32 entries are recognised only
// so that ReadArg can refuse them without logging an unknown type.
constexpr TypeName kArgTypes[] = {
   {"int32", MSGFMT_ARG_INT32},       {"int64", MSGFMT_ARG_INT64},
   {"ptr32", MSGFMT_ARG_PTR32},       {"ptr64", MSGFMT_ARG_PTR64},
   {"float64", MSGFMT_ARG_FLOAT64},   {"string8", MSGFMT_ARG_STRING8},
   {"string16", MSGFMT_ARG_STRING16}, {"string32", MSGFMT_ARG_STRING32},
   {"errno", MSGFMT_ARG_ERRNO},
};

/* Text of path (set or default); false when it cannot be read. */
bool ReadAt(VmdbCtx *ctx, const std::string &path, std::string *text)
{
   Resolved r;
   bool isSet;
   return Resolve(ctx, path.c_str(), &r) == 0 && ReadText(ctx, r, text, &isSet) == 0;
}

bool ReadInt(VmdbCtx *ctx, const std::string &path, int64_t *value)
{
   std::string text;
   if (!ReadAt(ctx, path, &text)) {
      return false;
   }
   // strtoll reports overflow only through errno and does not clear it, so a stale ERANGE would
   // reject a good number. Text without leading digits, including empty text, fails the end
   // pointer test.
   errno = 0;
   char *end;
   *value = strtoll(text.c_str(), &end, 10);
   return end != text.c_str() && errno != ERANGE;
}

// One message being assembled. The filled flags run parallel to args and mark the indexes already
// read; used marks a position already claimed in the list.
struct Message {
   std::string id;
   std::string format;
   std::vector<MsgFmtArg> args;
   std::vector<bool> filled;
   bool used = false;
};

// Frees the two argument types that own heap memory. Clearing the pointer makes a repeated call
// harmless.
void FreeArgStrings(std::vector<MsgFmtArg> &args)
{
   for (MsgFmtArg &a : args) {
      if (a.type == MSGFMT_ARG_STRING8 || a.type == MSGFMT_ARG_ERRNO) {
         free(a.v.string8);
         a.v.string8 = nullptr;
      }
   }
}

// Reads one stored argument into the slot named by its own index field, so storage order does not
// matter. The caller must have sized args and filled beforehand.
int ReadArg(VmdbCtx *ctx, const std::string &argPath, Message &m)
{
   int64_t index;
   if (!ReadInt(ctx, argPath + "index", &index)) {
      return VMDB_E_NOTFOUND;
   }
   if (index < 0 || index >= (int64_t)m.args.size()) {
      Log("%s: argument index out of bounds (%d vs %d)!\n", kMsgListFn, (int)index,
          (int)m.args.size());
      return VMDB_E_NOTFOUND;
   }
   if (m.filled[(size_t)index]) {
      return VMDB_E_EXISTS;
   }
   std::string type;
   if (!ReadAt(ctx, argPath + "argType", &type)) {
      return VMDB_E_NOTFOUND;
   }
   const TypeName *t = nullptr;
   for (const TypeName &tn : kArgTypes) {
      if (strcasecmp(tn.name, type.c_str()) == 0) {
         t = &tn;
      }
   }
   if (t == nullptr) {
      Log("Unrecognized MsgFmt type: %s\n", type.c_str());
      return VMDB_E_BADTYPE;
   }
   if (t->type == MSGFMT_ARG_STRING16 || t->type == MSGFMT_ARG_STRING32) {
      return VMDB_E_BADTYPE;
   }
   MsgFmtArg &a = m.args[(size_t)index];
   memset(&a, 0, sizeof a);
   int64_t integer = 0;
   std::string text;
   bool isString = t->type == MSGFMT_ARG_STRING8 || t->type == MSGFMT_ARG_ERRNO;
   // The integer field is required for every type, strings included; the string field only for
   // string8 and errno.
   if (!ReadInt(ctx, argPath + "integer", &integer) ||
       (isString && !ReadAt(ctx, argPath + "string", &text))) {
      return VMDB_E_TYPEMISMATCH;
   }
   switch (t->type) {
   case MSGFMT_ARG_INT32:
   case MSGFMT_ARG_PTR32:
      a.v.signed32 = (int32_t)integer;
      break;
   case MSGFMT_ARG_FLOAT64:
      // The integer holds the bits of the double, not its numeric value: 4607182418800017408 is
      // 0x3FF0000000000000, which reads back as 1.0. A cast would give a different number.
      memcpy(&a.v.float64, &integer, sizeof integer);   // the raw pattern
      break;
   case MSGFMT_ARG_ERRNO:
      a.e.platform = MSGFMT_PLATFORM_POSIX;
      a.e.number = (int32_t)integer;
      [[fallthrough]];
   case MSGFMT_ARG_STRING8:
      if ((a.v.string8 = strdup(text.c_str())) == nullptr) {
         return VMDB_E_NOMEM;
      }
      break;
   default:
      a.v.signed64 = integer;
      break;
   }
   // Set only after the value is in place, because FreeArgStrings goes by the type to decide what
   // to free.
   a.type = t->type;
   m.filled[(size_t)index] = true;
   return 0;
}

int ReadMessage(VmdbCtx *ctx, const std::string &elementPath, Message &m)
{
   int64_t numArgs;
   if (!ReadInt(ctx, elementPath + "numArgs", &numArgs) ||
       !ReadAt(ctx, elementPath + "msgid", &m.id) ||
       !ReadAt(ctx, elementPath + "format", &m.format)) {
      return VMDB_E_NOTFOUND;
   }
   std::string argList = elementPath + "argList/";
   std::vector<std::string> args = Children(ctx, argList);
   // Peer data: the count is bounded by the arguments really stored.
   if (numArgs < 0 || numArgs > (int64_t)args.size()) {
      return VMDB_E_NOTFOUND;
   }
   m.args.assign((size_t)numArgs, MsgFmtArg{});
   m.filled.assign((size_t)numArgs, false);
   for (const std::string &a : args) {
      if (a[0] != '#') {
         continue;
      }
      int ret = ReadArg(ctx, argList + a + "/", m);
      if (ret < 0) {
         return ret;
      }
   }
   // Duplicate and out-of-range indexes have already failed, so this leaves exactly one argument
   // per slot. With numArgs 3 and indexes 0 and 2 stored, slot 1 is empty and the message is
   // refused.
   for (bool f : m.filled) {
      if (!f) {
         return VMDB_E_NOTFOUND;
      }
   }
   char probe[1];
   // A trial run whose text is thrown away; only a negative result matters. It has to follow the
   // check above, as formatting reads every argument.
   if (MsgFmt_FormatInto(probe, sizeof probe, m.format.c_str(), m.args.data(),
                         (int)m.args.size()) < 0) {
      return VMDB_E_BADTYPE;   // a conversion the arguments do not fit
   }
   return 0;
}

// Fills messages in order of the stored position field, not of the element names, from "msgList/"
// below the context's current path. On failure the messages read so far stay in the vector, and
// the caller must free their strings.
int ReadMsgList(VmdbCtx *ctx, std::vector<Message> &messages)
{
   std::string listPath = std::string(ctx->cur) + "msgList/";
   Resolved r;
   int ret = Resolve(ctx, listPath.c_str(), &r);
   if (ret < 0) {
      return ret;
   }
   std::vector<std::string> elements;
   for (std::string &e : Children(ctx, r.real)) {
      if (e[0] == '#') {
         elements.push_back(std::move(e));
      }
   }
   messages.resize(elements.size());
   for (const std::string &e : elements) {
      std::string elementPath = std::string(r.real) + e + "/";
      int64_t position;
      if (!ReadInt(ctx, elementPath + "position", &position)) {
         return VMDB_E_NOTFOUND;
      }
      if (position < 0 || position >= (int64_t)elements.size()) {
         Log("%s: message index out of bounds (%d vs %d)!\n", kMsgListFn, (int)position,
             (int)elements.size());
         return VMDB_E_NOTFOUND;
      }
      Message &m = messages[(size_t)position];
      // Positions are unique and below the element count, so on success each slot is taken: three
      // elements must use 0, 1 and 2.
      if (m.used) {
         return VMDB_E_EXISTS;
      }
      m.used = true;
      if ((ret = ReadMessage(ctx, elementPath, m)) < 0) {
         return ret;
      }
   }
   return 0;
}

}  // namespace

extern "C" {

// The callback runs with the database lock held and receives paths built from the resolved root,
// each ending in a slash.
int Vmdb_Walk(VmdbCtx *ctx, const char *path, VmdbWalkFn fn, void *data)
{
   if (ctx == nullptr || fn == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret < 0) {
      return ret;
   }
   return Visit(ctx, r.real, r.schema, fn, data);
}

int Vmdb_CopyTree(VmdbCtx *from, VmdbCtx *to, const char *srcPath, const char *dstPath)
{
   return CopyTree(from, to, srcPath, dstPath, kCopyAll);
}

int Vmdb_CopyTreeNoXref(VmdbCtx *from, VmdbCtx *to, const char *srcPath, const char *dstPath)
{
   return CopyTree(from, to, srcPath, dstPath, kCopyNoXref);
}

int Vmdb_CopyTreeXref(VmdbCtx *from, VmdbCtx *to, const char *srcPath, const char *dstPath)
{
   return CopyTree(from, to, srcPath, dstPath, kCopyXref);
}

// Reads everything under the lock, then builds the linked list from private copies after releasing
// it. On success the caller owns the list, which is null when there are no messages; on failure
// *list is not touched.
int VmdbUtil_AllocGetMsgList(VmdbCtx *ctx, MsgList **list)
{
   if (ctx == nullptr || list == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   std::vector<Message> messages;
   int ret;
   {
      DbLock lock(ctx->db);
      ret = ReadMsgList(ctx, messages);
   }
   MsgList *head = nullptr;
   MsgList **tail = &head;
   for (size_t i = 0; ret >= 0 && i < messages.size(); i++) {
      Message &m = messages[i];
      MsgList *node = static_cast<MsgList *>(calloc(1, sizeof *node));
      if (node == nullptr || (node->id = strdup(m.id.c_str())) == nullptr ||
          (node->format = strdup(m.format.c_str())) == nullptr ||
          (!m.args.empty() &&
           (node->args = static_cast<MsgFmtArg *>(calloc(m.args.size(), sizeof(MsgFmtArg)))) ==
              nullptr)) {
         // The node is not linked yet, so freeing head later would miss it. Its args were not
         // filled, so the strings still belong to m and are freed below.
         MsgList_Free(node);
         ret = VMDB_E_NOMEM;
         break;
      }
      if (!m.args.empty()) {
         // A shallow copy: the string pointers move to the node, and m.args must be cleared or the
         // loop below would free them a second time.
         memcpy(node->args, m.args.data(), m.args.size() * sizeof(MsgFmtArg));
         node->numArgs = (int)m.args.size();
         m.args.clear();   // the strings belong to the node now
      }
      *tail = node;
      tail = &node->next;
   }
   // Runs on success and failure alike, and frees only the strings that were not handed to a node.
   for (Message &m : messages) {
      FreeArgStrings(m.args);
   }
   if (ret < 0) {
      MsgList_Free(head);
      return ret;
   }
   *list = head;
   return 0;
}

}  // extern "C"
