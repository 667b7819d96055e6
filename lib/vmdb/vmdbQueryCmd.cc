/*
 * The query command module: serves "query" entries of "/db/info/cmd/##"
 * on a context of its own, one entry at a time and each in its own
 * transactions, on the thread that delivers the database's callbacks.
 *
 * What a query sees is what its client may read: the search runs, and the
 * tuple values are read, on a context allocated for the identity that
 * wrote the entry's "op"; only the outputs and the status are written with
 * the module's own context.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "core/panic.h"
#include "vmdb/vmdbCmdMod.h"
#include "vmdb/vmdbQuery.h"

struct VmdbCmdMod {
   VmdbCtx *ctx;
};

namespace {

const char kWatch[] = "/db/info/cmd/##/op/";

/* The modules alive, under their lock: a delivery already on its way when
 * its module is freed finds out here, and a free waits for a delivery
 * that runs.  Never destroyed. */
std::recursive_mutex &gLiveLock = *new std::recursive_mutex;
std::set<VmdbCmdMod *> &gLive = *new std::set<VmdbCmdMod *>;

/* A whole value as Vmdb_Get reads it (a node without one reads as its
 * default); an absent element reads as "". */
int ReadValue(VmdbCtx *ctx, const char *path, std::string *out)
{
   std::vector<char> buffer(256);
   for (;;) {
      int ret = Vmdb_Get(ctx, path, buffer.data(), buffer.size());
      if (ret == VMDB_E_NOVALUE) {
         out->clear();
         return 0;
      }
      if (ret == VMDB_E_BUFTOOSMALL && buffer.size() < (64u << 20)) {
         buffer.resize(buffer.size() * 4);
         continue;
      }
      if (ret < 0) {
         return ret;
      }
      out->assign(buffer.data());
      return 0;
   }
}

/* Entries a connected client tagged ("##<n>_<tag>") go once answered;
 * the client keeps its own copy. */
bool IsClientTagged(const char *entry)
{
   char leaf[VMDB_PATH_SIZE];
   return VmdbUtil_GetPathLeaf(entry, leaf) >= 0 && strncmp(leaf, "##", 2) == 0 &&
          strchr(leaf, '_') != nullptr;
}

struct Tuple {
   std::string name;   // the tuplePath element's own name ("#<k>")
   std::string path;
};

/* The tuple paths of the entry, in order, from "in/tuplePath/#". */
int ReadTuples(VmdbCtx *ctx, std::vector<Tuple> *tuples)
{
   char element[VMDB_PATH_SIZE];
   int ret = Vmdb_GetNextSibling(ctx, "in/tuplePath/#", element);
   while (ret == 0) {
      Tuple t;
      char leaf[VMDB_PATH_SIZE];
      if ((ret = VmdbUtil_GetPathLeaf(element, leaf)) < 0 ||
          (ret = ReadValue(ctx, element, &t.path)) < 0) {
         return ret;
      }
      t.name = leaf;
      tuples->push_back(std::move(t));
      ret = Vmdb_GetNextSibling(ctx, element, element);
   }
   return ret < 0 ? ret : 0;
}

/* Runs the query of the entry (the module context standing on "op/query")
 * on the client's context and writes its outputs. */
int Answer(VmdbCtx *ctx, VmdbCtx *client)
{
   std::string searchPath;
   std::string filter;
   std::vector<Tuple> tuples;
   int ret;
   if ((ret = ReadValue(ctx, "in/searchPath", &searchPath)) < 0 ||
       (ret = ReadValue(ctx, "in/filter", &filter)) < 0 || (ret = ReadTuples(ctx, &tuples)) < 0) {
      return ret;
   }
   std::string text = "SELECT FROM $" + searchPath + " WHERE " +
                      (filter.empty() ? std::string("$/ = $/") : filter);
   VmdbQuery *query = VmdbQuery_New();
   if (query == nullptr) {
      return VMDB_E_NOMEM;
   }
   int errorPos = -1;
   int error = 0;
   if ((ret = VmdbQuery_Parse(query, text.c_str(), &errorPos)) < 0 ||
       (ret = VmdbQuery_Run(query, client, &error)) < 0) {
      VmdbQuery_Free(query);
      return ret;
   }
   char match[VMDB_PATH_SIZE];
   for (unsigned long count = 1; ret >= 0 && VmdbQuery_NextMatch(query, match) == 0; count++) {
      char out[VMDB_PATH_SIZE + 64];
      snprintf(out, sizeof out, "out/match/#%lx/path", count);
      if ((ret = Vmdb_Set(ctx, out, match)) < 0 ||
          (ret = Vmdb_SetCurrentPath(client, match)) < 0) {
         break;
      }
      for (const Tuple &t : tuples) {
         std::string value;
         if ((ret = ReadValue(client, t.path.c_str(), &value)) < 0) {
            break;
         }
         std::string where = "out/match/#";
         char hex[24];
         snprintf(hex, sizeof hex, "%lx", count);
         where.append(hex).append("/tupleValue/").append(t.name);
         if ((ret = Vmdb_Set(ctx, where.c_str(), value.c_str())) < 0) {
            break;
         }
      }
   }
   VmdbQuery_Free(query);
   return ret < 0 ? ret : 0;
}

/* The result of one command entry, its outputs queued in the module
 * context's open transaction. */
int Serve(VmdbCtx *ctx, const char *entry)
{
   char *identity = nullptr;
   int ret = Vmdb_GetCmdAuthInfo(ctx, nullptr, entry, &identity);
   if (ret < 0) {
      return ret;
   }
   VmdbCtx *client = nullptr;
   ret = Vmdb_AllocCtxEx(Vmdb_GetCtxDb(ctx), 0, identity, &client);
   free(identity);
   if (ret < 0) {
      return ret;
   }
   if ((ret = Vmdb_SetCurrentPath(ctx, entry)) >= 0 &&
       (ret = Vmdb_SetCurrentPath(ctx, "op/query")) >= 0) {
      try {
         ret = Answer(ctx, client);
      } catch (const std::bad_alloc &) {
         ret = VMDB_E_NOMEM;
      }
   }
   Vmdb_FreeCtx(client);
   int back = Vmdb_SetCurrentPath(ctx, entry);
   return ret < 0 ? ret : back;
}

void ServeChange(VmdbCtx *ctx, const VmdbChange *change)
{
   char entry[VMDB_PATH_SIZE];
   if (VmdbUtil_GetParentPath(change->path, entry) < 0) {
      return;
   }
   VERIFY(Vmdb_BeginTransaction(ctx) >= 0);
   int ret = change->value == nullptr || strcmp(change->value, "query") != 0
                ? VMDB_E_INVALIDARG
                : Serve(ctx, entry);
   if (ret >= 0) {
      if ((ret = Vmdb_SetCurrentPath(ctx, entry)) >= 0 &&
          (ret = Vmdb_Set(ctx, "status", "done")) >= 0) {
         // A client that changed the entry's inputs meanwhile gets the
         // stale commit as its error rather than a stopped process.
         ret = Vmdb_EndTransaction(ctx, true);
      }
   }
   if (ret < 0) {
      if (Vmdb_TransactionIdle(ctx) == 0) {
         Vmdb_EndTransaction(ctx, false);
      }
      VERIFY(Vmdb_BeginTransaction(ctx) >= 0);
      VERIFY(Vmdb_SetCurrentPath(ctx, entry) >= 0);
      VERIFY(Vmdb_Set(ctx, "status", "error") >= 0);
      VERIFY(Vmdb_SetInt(ctx, "status/error/errCode", ret) >= 0);
      VERIFY(Vmdb_EndTransaction(ctx, true) >= 0);
   }
   if (IsClientTagged(entry)) {
      Vmdb_LocalArrayUnset(ctx, entry, false);
   }
}

}  // namespace

extern "C" {

int VmdbCmdMod_Init(VmdbCtx *ctx, VmdbPollOps *ops, VmdbCmdMod **module)
{
   if (module == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   *module = nullptr;
   VmdbCmdMod *m = new (std::nothrow) VmdbCmdMod{nullptr};
   if (m == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = Vmdb_CloneCtx(ctx, VMDB_CLONE_ROOT, &m->ctx);
   if (ret >= 0) {
      ret = Vmdb_AttachOps(m->ctx, ops);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCtxParam(m->ctx, VMDB_CTXPARAM_CALLBACK,
                             reinterpret_cast<void *>(VmdbCmdModCallback));
   }
   if (ret >= 0) {
      ret = Vmdb_SetCtxParam(m->ctx, VMDB_CTXPARAM_CBDATA, m);
   }
   if (ret >= 0) {
      ret = Vmdb_AddCallback(m->ctx, kWatch, VMDB_CB_STATUS, nullptr);
   }
   if (ret >= 0) {
      ret = Vmdb_BeginTransaction(m->ctx);
   }
   if (ret >= 0) {
      bool enabled = false;
      ret = Vmdb_GetBool(m->ctx, "/db/info/cmdEnabled", &enabled);
      if (ret >= 0 && enabled) {
         ret = VMDB_E_EXISTS;
      }
      if (ret >= 0) {
         ret = Vmdb_SetBool(m->ctx, "/db/info/cmdEnabled", true);
      }
      if (ret >= 0) {
         ret = Vmdb_EndTransaction(m->ctx, true);
         if (ret == VMDB_E_STALE) {
            ret = VMDB_E_EXISTS;
         }
      } else {
         Vmdb_EndTransaction(m->ctx, false);
      }
   }
   if (ret < 0) {
      Vmdb_FreeCtx(m->ctx);
      delete m;
      return ret;
   }
   {
      std::lock_guard<std::recursive_mutex> guard(gLiveLock);
      gLive.insert(m);
   }
   *module = m;
   return 0;
}

void VmdbCmdMod_Exit(VmdbCmdMod *module)
{
   if (module == nullptr) {
      return;
   }
   std::lock_guard<std::recursive_mutex> guard(gLiveLock);
   gLive.erase(module);
   Vmdb_FreeCtx(module->ctx);
   delete module;
}

void VmdbCmdModCallback(void *ctxData, void *, const VmdbChange *list)
{
   VmdbCmdMod *m = static_cast<VmdbCmdMod *>(ctxData);
   std::lock_guard<std::recursive_mutex> guard(gLiveLock);
   if (gLive.count(m) == 0) {
      return;
   }
   for (const VmdbChange *c = list; c != nullptr; c = c->next) {
      // An unset reports the text "op" held: the entry's removal, the
      // module's own included, is no new command.
      if (c->kind != 1) {
         continue;
      }
      ServeChange(m->ctx, c);
   }
}

}  // extern "C"
