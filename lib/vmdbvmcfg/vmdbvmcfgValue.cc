/*
 * Value transfer: the only way the mapping's readers and writers move one
 * value between a configuration key and a tree node.  The rules every key
 * of the mapping follows live here: a missing key reads as its default, a
 * configuration text the node's type refuses falls back to the default
 * with a warning, choices translate words case-insensitively, and a key is
 * written back only when its value really changes (then *changed rises, and
 * the driver rewrites the file).
 *
 * Synchronisers compare with the value read with the default, so a key
 * absent from the file is never created to hold its default: files stay as
 * small as the tree allows.  Every string obtained here is freed here.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <vector>

#include "log/log.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"

using namespace vmdbvmcfg;

namespace {

typedef char *(*StrGetter)(ConfigOps *, const char *, const char *);

int ReadStrWith(VmdbCtx *ctx, const char *path, ConfigOps *ops, StrGetter get,
                const char *key, const char *dflt)
{
   Text value(get(ops, dflt, key));
   int ret = VmdbVmCfg_SetIfModified(ctx, path, value.get());
   if (ret == VMDB_E_TYPEMISMATCH && dflt != nullptr) {
      Warning("Value `%s' for variable `%s' is not valid.\n",
              value.get() != nullptr ? value.get() : "", key);
      ret = VmdbVmCfg_SetIfModified(ctx, path, dflt);
   }
   return ret;
}

typedef void (*StrSetter)(ConfigOps *, const char *, const char *);

int SyncStrWith(ConfigOps *ops, StrGetter get, StrSetter set, const char *key,
                const char *dflt, const char *value, bool *changed)
{
   if (value == nullptr) {
      return 0;
   }
   Text current(get(ops, dflt, key));
   if (!VmdbVmCfgStrEqual(current.get(), value)) {
      set(ops, value, key);
      *changed = true;
   }
   return 0;
}

int WriteStrWith(VmdbCtx *ctx, const char *path, ConfigOps *ops, bool plain,
                 const char *key, const char *dflt, bool *changed)
{
   char *raw = nullptr;
   int ret = Vmdb_AllocGet(ctx, nullptr, path, &raw);
   Text text(raw);
   if (ret < 0) {
      return ret;
   }
   int exists = Vmdb_Exists(ctx, path);
   if (exists < 0) {
      return exists;
   }
   const char *value = text.get();
   if (exists == 0 && value == nullptr) {
      value = "";
   }
   return plain ? VmdbVmCfgSyncStrPlain(ops, key, dflt, value, changed)
                : VmdbVmCfgSyncStr(ops, key, dflt, value, changed);
}

}  // namespace

extern "C" {

bool VmdbVmCfgStrEqual(const char *a, const char *b)
{
   if (a == nullptr || b == nullptr) {
      const char *other = a != nullptr ? a : b;
      return other == nullptr || *other == '\0';
   }
   return strcmp(a, b) == 0;
}

int VmdbVmCfg_SetIfModified(VmdbCtx *ctx, const char *path, const char *text)
{
   return Vmdb_SetIfModified(ctx, path, text, nullptr);
}

int VmdbVmCfgSetInt(VmdbCtx *ctx, const char *path, int32_t value)
{
   return Vmdb_SetIntIfModified(ctx, path, value, nullptr);
}

int VmdbVmCfgSetInt64(VmdbCtx *ctx, const char *path, int64_t value)
{
   return Vmdb_SetInt64IfModified(ctx, path, value, nullptr);
}

int VmdbVmCfgSetBool(VmdbCtx *ctx, const char *path, bool value)
{
   return Vmdb_SetBoolIfModified(ctx, path, value, nullptr);
}

int VmdbVmCfgReadStr(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                     const char *dflt)
{
   return ReadStrWith(ctx, path, ops, ops->GetString, key, dflt);
}

int VmdbVmCfgReadStrPlain(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                          const char *dflt)
{
   return ReadStrWith(ctx, path, ops, ops->GetStringPlain, key, dflt);
}

int VmdbVmCfgReadStrEncrypted(VmdbCtx *ctx, const char *path, ConfigOps *ops,
                              const char *key, const char *dflt)
{
   return ReadStrWith(ctx, path, ops, ops->GetStringEncrypted, key, dflt);
}

int VmdbVmCfgReadChoice(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                        const char *dflt, const VmdbVmCfgChoice *table)
{
   std::vector<const char *> list;
   for (const VmdbVmCfgChoice *row = table; row->cfgValue != nullptr; row++) {
      list.push_back(row->cfgValue);
   }
   list.push_back(nullptr);
   Text text(ops->GetChoice(ops, dflt, list.data(), key));
   const VmdbVmCfgChoice *row = table;
   while (row->cfgValue != nullptr &&
          (text.get() == nullptr || strcasecmp(row->cfgValue, text.get()) != 0)) {
      row++;
   }
   if (row->treeValue == nullptr) {
      return 0;
   }
   return VmdbVmCfg_SetIfModified(ctx, path, row->treeValue);
}

int VmdbVmCfgReadInt(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                     int32_t dflt)
{
   return VmdbVmCfgSetInt(ctx, path, ops->GetInt(ops, dflt, key));
}

int VmdbVmCfgReadInt64(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                       int64_t dflt)
{
   return VmdbVmCfgSetInt64(ctx, path, ops->GetInt64(ops, dflt, key));
}

int VmdbVmCfgReadBool(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                      bool dflt)
{
   return VmdbVmCfgSetBool(ctx, path, ops->GetBool(ops, dflt, key));
}

int VmdbVmCfgReadBoolPlain(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                           bool dflt)
{
   return VmdbVmCfgSetBool(ctx, path, ops->GetBoolPlain(ops, dflt, key));
}

int VmdbVmCfgSyncStr(ConfigOps *ops, const char *key, const char *dflt, const char *value,
                     bool *changed)
{
   return SyncStrWith(ops, ops->GetString, ops->SetString, key, dflt, value, changed);
}

int VmdbVmCfgSyncStrPlain(ConfigOps *ops, const char *key, const char *dflt,
                          const char *value, bool *changed)
{
   return SyncStrWith(ops, ops->GetStringPlain, ops->SetStringPlain, key, dflt, value,
                      changed);
}

int VmdbVmCfgSyncBool(ConfigOps *ops, const char *key, bool dflt, bool value, bool *changed)
{
   if (ops->GetBool(ops, dflt, key) != value) {
      ops->SetBool(ops, value, key);
      *changed = true;
   }
   return 0;
}

int VmdbVmCfgSyncBoolPlain(ConfigOps *ops, const char *key, bool dflt, bool value,
                           bool *changed)
{
   if (ops->GetBoolPlain(ops, dflt, key) != value) {
      ops->SetBoolPlain(ops, value, key);
      *changed = true;
   }
   return 0;
}

int VmdbVmCfgSyncInt(ConfigOps *ops, const char *key, int32_t dflt, int32_t value,
                     bool *changed)
{
   if (ops->GetInt(ops, dflt, key) != value) {
      ops->SetInt(ops, value, key);
      *changed = true;
   }
   return 0;
}

int VmdbVmCfgSyncInt64(ConfigOps *ops, const char *key, int64_t dflt, int64_t value,
                       bool *changed)
{
   if (ops->GetInt64(ops, dflt, key) != value) {
      ops->SetInt64(ops, value, key);
      *changed = true;
   }
   return 0;
}

int VmdbVmCfgWriteStr(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                      const char *dflt, bool *changed)
{
   return WriteStrWith(ctx, path, ops, false, key, dflt, changed);
}

int VmdbVmCfgWriteStrPlain(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                           const char *dflt, bool *changed)
{
   return WriteStrWith(ctx, path, ops, true, key, dflt, changed);
}

int VmdbVmCfgWriteChoice(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                         const char *dflt, const VmdbVmCfgChoice *table, bool *changed)
{
   char *raw = nullptr;
   int ret = Vmdb_AllocGet(ctx, nullptr, path, &raw);
   Text text(raw);
   if (ret < 0) {
      return ret;
   }
   if (ret == VMDB_S_FALSE) {
      /* A node holding no value reads as its declared default, so that an
       * element a client made without every choice still writes. */
      char declared[VMDB_PATH_SIZE];
      if (Vmdb_Get(ctx, path, declared, sizeof declared) >= 0 && declared[0] != '\0') {
         text.reset(strdup(declared));
      }
   }
   if (text.get() == nullptr) {
      return VMDB_E_FAIL;
   }
   for (const VmdbVmCfgChoice *row = table;; row++) {
      if (row->treeValue != nullptr && strcmp(row->treeValue, text.get()) == 0) {
         return VmdbVmCfgSyncStr(ops, key, dflt, row->cfgValue, changed);
      }
      if (row->cfgValue == nullptr) {
         return VMDB_E_NOTFOUND;
      }
   }
}

int VmdbVmCfgWriteBool(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                       bool dflt, bool *changed)
{
   bool value = false;
   int ret = Vmdb_GetBool(ctx, path, &value);
   return ret < 0 ? ret : VmdbVmCfgSyncBool(ops, key, dflt, value, changed);
}

int VmdbVmCfgWriteBoolPlain(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                            bool dflt, bool *changed)
{
   bool value = false;
   int ret = Vmdb_GetBool(ctx, path, &value);
   return ret < 0 ? ret : VmdbVmCfgSyncBoolPlain(ops, key, dflt, value, changed);
}

int VmdbVmCfgWriteInt(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                      int32_t dflt, bool *changed)
{
   int32_t value = 0;
   int ret = Vmdb_GetInt(ctx, path, &value);
   return ret < 0 ? ret : VmdbVmCfgSyncInt(ops, key, dflt, value, changed);
}

int VmdbVmCfgWriteInt64(VmdbCtx *ctx, const char *path, ConfigOps *ops, const char *key,
                        int64_t dflt, bool *changed)
{
   int64_t value = 0;
   int ret = Vmdb_GetInt64(ctx, path, &value);
   return ret < 0 ? ret : VmdbVmCfgSyncInt64(ops, key, dflt, value, changed);
}

const char *VmdbVmCfgFieldKey(const char *prefix, const VmdbVmCfgField *f, char *buf,
                              size_t size)
{
   /* "%s.%s", cut to the buffer: keys are built for every row of a read. */
   size_t at = 0;
   auto put = [&](const char *text) {
      size_t n = strlen(text);
      if (at + n >= size) {
         n = at + 1 < size ? size - 1 - at : 0;
      }
      memcpy(buf + at, text, n);
      at += n;
   };
   if (size == 0) {
      return buf;
   }
   if (prefix != nullptr && *prefix != '\0') {
      put(prefix);
      put(".");
   }
   put(f->key);
   buf[at] = '\0';
   return buf;
}

bool VmdbVmCfgBoolKey(ConfigOps *ops, const VmdbVmCfgField *f, const char *prefix)
{
   return ops->GetBool(ops, f->num != 0, FieldKey(prefix, *f).c_str());
}

const char *VmdbVmCfgSchemaWord(const char *text, const char *const *words)
{
   for (const char *const *w = words; *w != nullptr; w++) {
      if (text != nullptr && strcasecmp(text, *w) == 0) {
         return *w;
      }
   }
   return text;
}

void VmdbVmCfgSyncWord(ConfigOps *ops, const char *key, const char *dflt, const char *value,
                       bool *changed)
{
   Text current(ops->GetString(ops, dflt, key));
   if (current != nullptr && value != nullptr && strcasecmp(current.get(), value) == 0) {
      return;
   }
   VmdbVmCfgSyncStr(ops, key, dflt, value, changed);
}

int VmdbVmCfgReadField(VmdbCtx *ctx, ConfigOps *ops, const char *prefix,
                       const VmdbVmCfgField *f, const char *text)
{
   if ((f->flags & VMDBVMCFG_FROM_TEXT) != 0) {
      return VmdbVmCfg_SetIfModified(ctx, f->node, text);
   }
   FieldKey key(prefix, *f);
   switch (f->type) {
   case VMDBVMCFG_BOOL:
      return VmdbVmCfgReadBool(ctx, f->node, ops, key.c_str(), f->num != 0);
   case VMDBVMCFG_BOOL_PLAIN:
      return VmdbVmCfgReadBoolPlain(ctx, f->node, ops, key.c_str(), f->num != 0);
   case VMDBVMCFG_INT:
      return VmdbVmCfgReadInt(ctx, f->node, ops, key.c_str(), static_cast<int32_t>(f->num));
   case VMDBVMCFG_INT64:
      return VmdbVmCfgReadInt64(ctx, f->node, ops, key.c_str(), f->num);
   case VMDBVMCFG_STR:
      return VmdbVmCfgReadStr(ctx, f->node, ops, key.c_str(), f->text);
   case VMDBVMCFG_STR_PLAIN:
      return VmdbVmCfgReadStrPlain(ctx, f->node, ops, key.c_str(), f->text);
   case VMDBVMCFG_STR_ENCRYPTED:
      return VmdbVmCfgReadStrEncrypted(ctx, f->node, ops, key.c_str(), f->text);
   case VMDBVMCFG_CHOICE:
      return VmdbVmCfgReadChoice(ctx, f->node, ops, key.c_str(), f->text, f->choices);
   case VMDBVMCFG_WORD: {
      Text value(ops->GetString(ops, f->text, key.c_str()));
      return VmdbVmCfg_SetIfModified(ctx, f->node, VmdbVmCfgSchemaWord(value.get(), f->words));
   }
   }
   return VMDB_E_INVALIDARG;
}

int VmdbVmCfgWriteField(VmdbCtx *ctx, ConfigOps *ops, const char *prefix,
                        const VmdbVmCfgField *f, bool *changed)
{
   FieldKey key(prefix, *f);
   switch (f->type) {
   case VMDBVMCFG_BOOL:
      return VmdbVmCfgWriteBool(ctx, f->node, ops, key.c_str(), f->num != 0, changed);
   case VMDBVMCFG_BOOL_PLAIN:
      return VmdbVmCfgWriteBoolPlain(ctx, f->node, ops, key.c_str(), f->num != 0, changed);
   case VMDBVMCFG_INT:
      return VmdbVmCfgWriteInt(ctx, f->node, ops, key.c_str(), static_cast<int32_t>(f->num),
                               changed);
   case VMDBVMCFG_INT64:
      return VmdbVmCfgWriteInt64(ctx, f->node, ops, key.c_str(), f->num, changed);
   case VMDBVMCFG_STR:
      return VmdbVmCfgWriteStr(ctx, f->node, ops, key.c_str(), f->text, changed);
   case VMDBVMCFG_STR_PLAIN:
      return VmdbVmCfgWriteStrPlain(ctx, f->node, ops, key.c_str(), f->text, changed);
   case VMDBVMCFG_STR_ENCRYPTED:
      /* Written by the encryption of the whole file, never as a key. */
      return 0;
   case VMDBVMCFG_CHOICE:
      return VmdbVmCfgWriteChoice(ctx, f->node, ops, key.c_str(), f->text, f->choices,
                                  changed);
   case VMDBVMCFG_WORD: {
      char value[VMDB_PATH_SIZE + 2];
      int ret = Vmdb_Get(ctx, f->node, value, sizeof value);
      if (ret >= 0 && value[0] != '\0') {
         VmdbVmCfgSyncWord(ops, key.c_str(), f->text, value, changed);
      }
      return ret;
   }
   }
   return VMDB_E_INVALIDARG;
}

int VmdbVmCfgReadFields(VmdbCtx *ctx, ConfigOps *ops, const char *prefix,
                        const VmdbVmCfgField *rows, size_t count, const char *text)
{
   int ret = 0;
   for (size_t i = 0; ret >= 0 && i < count; i++) {
      if ((rows[i].flags & VMDBVMCFG_READ_SPECIAL) == 0) {
         ret = VmdbVmCfgReadField(ctx, ops, prefix, &rows[i], text);
      }
   }
   return ret;
}

int VmdbVmCfgWriteFields(VmdbCtx *ctx, ConfigOps *ops, const char *prefix,
                         const VmdbVmCfgField *rows, size_t count, bool *changed)
{
   int ret = 0;
   for (size_t i = 0; ret >= 0 && i < count; i++) {
      if ((rows[i].flags & (VMDBVMCFG_WRITE_SPECIAL | VMDBVMCFG_READONLY)) == 0) {
         ret = VmdbVmCfgWriteField(ctx, ops, prefix, &rows[i], changed);
      }
   }
   return ret;
}

}  // extern "C"
