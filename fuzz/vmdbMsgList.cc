/*
 * Fuzzes message-list reading: the input builds a message-list subtree
 * (elements, fields and arguments with texts from the input, through the
 * ordinary setters and their kind checks), which is then read back as a
 * message list and rendered.  Whatever the subtree holds, the read either
 * fails cleanly or gives a list that renders.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log/log.h"
#include "text/msgList.h"
#include "vmdb/vmdb.h"

namespace {

const char *const kArgTypes[] = {"int32",   "int64",    "ptr32",    "ptr64", "float64",
                                 "string8", "string16", "string32", "errno", nullptr};
const char *const kMsgFields[] = {"position", "msgid", "format", "numArgs"};
const char *const kArgFields[] = {"index", "argType", "integer", "string"};

int Declare(VmdbDb *db)
{
   VmdbDeclCtx c;
   memset(&c, 0, sizeof c);
   strcpy(c.path, "/");
   c.db = db;
   auto N = [&](const char *name, uintptr_t type, const char *dflt = nullptr) {
      VmdbDecl_Node(&c, name, type, dflt, "fuzz", 1);
   };
   auto Push = [&]() { VmdbDecl_Push(&c, "fuzz", 2); };
   auto Pop = [&]() { VmdbDecl_Pop(&c, "fuzz", 3); };
   N("m", VMDB_KIND_NODE);
   Push();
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
   N("argType", reinterpret_cast<uintptr_t>(kArgTypes), "int32");
   N("integer", VMDB_KIND_INT, "-1");
   N("string", VMDB_KIND_STRING);
   Pop();
   Pop();
   Pop();
   Pop();
   Pop();
   return c.status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static VmdbDb *db = [] {
      VmdbDb *d;
      if (VmdbDb_Alloc(&d) != 0 || Declare(d) < 0) {
         abort();
      }
      return d;
   }();
   VmdbCtx *ctx;
   if (Vmdb_AllocCtxAt(db, "/m/", &ctx) != 0) {
      abort();
   }
   size_t i = 0;
   auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
   auto text = [&]() {
      size_t len = next() % 24;
      std::string t;
      while (len-- > 0 && i < size) {
         char ch = (char)next();
         t.push_back(ch == '\0' ? ' ' : ch);
      }
      return t;
   };
   std::string msg;
   std::string arg;
   while (i < size) {
      uint8_t op = next();
      char out[VMDB_PATH_SIZE];
      switch (op % 4) {
      case 0:
         if (Vmdb_NewArrayIndex(ctx, "msgList/#", out) == 0) {
            msg = out;
            arg.clear();
         }
         break;
      case 1:
         if (!msg.empty()) {
            std::string field = kMsgFields[next() % 4];
            std::string value = op & 0x80 ? std::to_string((int8_t)next()) : text();
            Vmdb_Set(ctx, (msg + field).c_str(), value.c_str());
         }
         break;
      case 2:
         if (!msg.empty() && Vmdb_NewArrayIndex(ctx, (msg + "argList/#").c_str(), out) == 0) {
            arg = out;
         }
         break;
      case 3:
         if (!arg.empty()) {
            uint8_t f = next() % 4;
            std::string value = f == 1 ? kArgTypes[next() % 9]
                                : op & 0x80 ? std::to_string((int8_t)next())
                                            : text();
            Vmdb_Set(ctx, (arg + kArgFields[f]).c_str(), value.c_str());
         }
         break;
      }
   }
   MsgList *list = nullptr;
   if (VmdbUtil_AllocGetMsgList(ctx, &list) == 0) {
      char *rendered = MsgList_ToString(list);
      free(rendered);
      MsgList_Free(list);
   }
   Vmdb_Unset(ctx, "msgList");
   Vmdb_FreeCtx(ctx);
   Log_DiscardPending();
   return 0;
}
