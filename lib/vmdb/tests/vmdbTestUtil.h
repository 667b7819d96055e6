/*
 * A small tree shaped like the VM tree, for the context tests: every kind,
 * an array of elements, a command array, a oneof, a request array with a
 * cross reference to it, and a host tree for an absolute one.
 */
#ifndef VMDB_TESTS_VMDBTESTUTIL_H
#define VMDB_TESTS_VMDBTESTUTIL_H

#include <string.h>

#include "vmdb/vmdb.h"

namespace vmdbtest {

// Declares the tree depth first and returns 0 or a negative error. The declaration calls are not
// checked one by one; the outcome is read from c.status at the end.
inline int DeclareTestTree(VmdbDb *db)
{
   // Static because the address of the list is passed on as an integer, and it has to stay valid
   // after this function returns.
   static const char *modes[] = {"a", "b", nullptr};
   static const char *argTypes[] = {"int32",    "int64",    "ptr32", "ptr64", "float64",
                                    "string8", "string16", "string32", "errno", nullptr};
   VmdbDeclCtx c;
   memset(&c, 0, sizeof c);
   strcpy(c.path, "/");
   c.db = db;
   c.flags[0] = 1;
   const char *f = "vmdbTestUtil";
   // The type is either a kind constant or the address of a null-terminated list of allowed words,
   // which is why it is an integer.
   auto N = [&](const char *name, uintptr_t type, const char *dflt = nullptr) {
      VmdbDecl_Node(&c, name, type, dflt, f, 1);
   };
   // Goes down into the node declared last; each one needs a matching Pop.
   auto Push = [&]() { VmdbDecl_Push(&c, f, 2); };
   auto Pop = [&]() { VmdbDecl_Pop(&c, f, 3); };
   N("host2", VMDB_KIND_NODE);
   Push();
   N("#", VMDB_KIND_NODE);
   Push();
   N("name", VMDB_KIND_STRING);
   Pop();
   Pop();
   N("vm", VMDB_KIND_NODE);
   Push();
   N("#", VMDB_KIND_NODE);
   Push();
   N("name", VMDB_KIND_STRING);
   N("count", VMDB_KIND_INT, "-1");
   N("flag", VMDB_KIND_BOOL, "0");
   N("mode", reinterpret_cast<uintptr_t>(modes), "a");
   N("key", VMDB_KIND_BASE64);
   N("empty", VMDB_KIND_NODE);
   N("status", VMDB_KIND_ONEOF, "done");
   Push();
   N("done", VMDB_KIND_NODE);
   Push();
   N("warnings", VMDB_KIND_BOOL, "0");
   Pop();
   N("error", VMDB_KIND_NODE);
   Push();
   N("code", VMDB_KIND_INT, "-1");
   Pop();
   Pop();
   N("cmd", VMDB_KIND_NODE);
   Push();
   // Flags are held per depth, so this value belongs to the level below cmd and the outer level
   // keeps its own.
   c.flags[c.depth] = 7;
   N("##", VMDB_KIND_NODE);
   Push();
   N("op", VMDB_KIND_STRING);
   Pop();
   Pop();
   N("msgList", VMDB_KIND_NODE);
   Push();
   N("#", VMDB_KIND_NODE);
   Push();
   N("position", VMDB_KIND_INT, "0");
   N("msgid", VMDB_KIND_STRING);
   N("format", VMDB_KIND_STRING);
   N("numArgs", VMDB_KIND_INT, "0");
   N("argList", VMDB_KIND_NODE);
   Push();
   N("#", VMDB_KIND_NODE);
   Push();
   N("index", VMDB_KIND_INT, "-1");
   N("argType", reinterpret_cast<uintptr_t>(argTypes), "int32");
   N("integer", VMDB_KIND_INT, "-1");
   N("string", VMDB_KIND_STRING);
   Pop();
   Pop();
   Pop();
   Pop();
   N("dev", VMDB_KIND_NODE);
   Push();
   N("#", VMDB_KIND_NODE);
   Push();
   N("kind", VMDB_KIND_STRING);
   N("size", VMDB_KIND_INT, "0");
   Pop();
   Pop();
   N("tqx", VMDB_KIND_NODE);
   Push();
   N("cfgState", VMDB_KIND_NODE);
   Push();
   N("val", VMDB_KIND_NODE);
   Push();
   N("mem", VMDB_KIND_INT, "256");
   Pop();
   // Here the flags change at the current level itself, so they are saved and put back before more
   // nodes are declared at it.
   uint32_t saved = c.flags[c.depth];
   c.flags[c.depth] = 3;
   N("req", VMDB_KIND_NODE);
   Push();
   N("#", VMDB_KIND_NODE);
   Pop();
   c.flags[c.depth] = saved;
   if (c.status >= 0) {
      // Gives each request the same val subtree as the live state, for example "req/#3/val/mem".
      // It has to follow the declarations of both val and req/#.
      c.status = VmdbDb_CopySchema(db, "/vm/#/tqx/cfgState/val/",
                                   "/vm/#/tqx/cfgState/req/#/val/", 3);
   }
   if (c.status >= 0) {
      // The deeper levels have been popped, so c.path is cfgState again, and the relative target
      // leads to the requests of the same VM.
      c.status = VmdbDb_DeclXref(db, c.path, "new", 7, "../req/#");
   }
   Pop();
   Pop();
   if (c.status >= 0) {
      c.status = VmdbDb_DeclXref(db, c.path, "host", 1, "/host2/#");
   }
   Pop();
   Pop();
   // A declaration error takes precedence; otherwise a depth other than 0 means that Push and Pop
   // do not balance.
   return c.status < 0 ? c.status : c.depth != 0 ? VMDB_E_FAIL : 0;
}

}  // namespace vmdbtest

#endif
