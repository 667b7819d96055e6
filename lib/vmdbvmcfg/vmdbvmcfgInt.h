/*
 * Inside the configuration mapping: the per-class steps of the
 * whole-configuration read and write, and the small helpers every mapping
 * source shares.
 */
#ifndef VMDBVMCFG_VMDBVMCFGINT_H
#define VMDBVMCFG_VMDBVMCFGINT_H

#include <stddef.h>

#include "vmdbvmcfg/vmdbvmcfg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Steps with a signature of their own. */
#define VMDBVMCFG_SEEN_READERS(X) \
   X(VmdbVmCfgReadFloppy) X(VmdbVmCfgReadSVGA) X(VmdbVmCfgReadSerial) \
   X(VmdbVmCfgReadParallel) X(VmdbVmCfgReadPciBridge) X(VmdbVmCfgReadPciPassthru)
#define VMDBVMCFG_HW_READERS(X) X(VmdbVmCfgReadUsbCtlr) X(VmdbVmCfgReadAudio)
#define VMDBVMCFG_PLAIN_READERS(X) \
   X(VmdbVmCfgReadRollingTiers) X(VmdbVmCfgReadPriority) X(VmdbVmCfgReadVNC) \
   X(VmdbVmCfgReadReadme) X(VmdbVmCfgReadSharedFolders) X(VmdbVmCfgReadCpuId)
#define VMDBVMCFG_INDEX_WRITERS(X) \
   X(VmdbVmCfgWriteVcpu) X(VmdbVmCfgWriteVmi) X(VmdbVmCfgWriteMemory) \
   X(VmdbVmCfgWriteFloppy) X(VmdbVmCfgWriteNic) X(VmdbVmCfgWriteXhciCtlr) \
   X(VmdbVmCfgWriteAudio) X(VmdbVmCfgWriteSVGA) X(VmdbVmCfgWriteSerial) \
   X(VmdbVmCfgWriteParallel) X(VmdbVmCfgWritePciBridge) X(VmdbVmCfgWritePciPassthru) \
   X(VmdbVmCfgWriteKESTIL)
#define VMDBVMCFG_VERSION_WRITERS(X) X(VmdbVmCfgWriteUndopoint) X(VmdbVmCfgWriteOpt)
#define VMDBVMCFG_PLAIN_WRITERS(X) \
   X(VmdbVmCfgWriteMisc) X(VmdbVmCfgWriteRollingTiers) X(VmdbVmCfgWritePriority) \
   X(VmdbVmCfgWriteSharedFolders) X(VmdbVmCfgWriteApplianceView) \
   X(VmdbVmCfgWriteSharefsUsability) X(VmdbVmCfgWritePanemo) \
   X(VmdbVmCfgWriteNotificationArea) X(VmdbVmCfgWriteToolScripts) \
   X(VmdbVmCfgWriteToolPolicies) X(VmdbVmCfgWriteToolsPendingDeployPkg) \
   X(VmdbVmCfgWritePowerType)
/* Steps the read frame carries out itself. */
#define VMDBVMCFG_FRAME_READERS(X) \
   X(VmdbVmCfgReadVcpu) X(VmdbVmCfgReadVmi) X(VmdbVmCfgReadMemory) X(VmdbVmCfgReadNic) \
   X(VmdbVmCfgReadXhciCtlr) X(VmdbVmCfgReadKESTIL) X(VmdbVmCfgReadUndopoint) \
   X(VmdbVmCfgReadApplianceView) X(VmdbVmCfgReadSharefsUsability) \
   X(VmdbVmCfgReadPanemo) X(VmdbVmCfgReadNotificationArea) X(VmdbVmCfgReadToolScripts) \
   X(VmdbVmCfgReadToolPolicies) X(VmdbVmCfgReadToolsPendingDeployPkg) \
   X(VmdbVmCfgReadPowerType)

#define VMDBVMCFG_DECL_SEEN(name) int name(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen);
#define VMDBVMCFG_DECL_HW(name) \
   int name(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen, int32_t hwVersion);
#define VMDBVMCFG_DECL_PLAIN(name) int name(VmdbCtx *ctx, ConfigOps *ops);
#define VMDBVMCFG_DECL_INDEXW(name) \
   int name(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index, bool *changed);
#define VMDBVMCFG_DECL_VERSIONW(name) \
   int name(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion, bool *changed);
#define VMDBVMCFG_DECL_PLAINW(name) int name(VmdbCtx *ctx, ConfigOps *ops, bool *changed);
#define VMDBVMCFG_DECL_FRAME(name) \
   int name(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion, int32_t hwVersion, \
            RbTreeStr *seen);

VMDBVMCFG_SEEN_READERS(VMDBVMCFG_DECL_SEEN)
VMDBVMCFG_HW_READERS(VMDBVMCFG_DECL_HW)
VMDBVMCFG_PLAIN_READERS(VMDBVMCFG_DECL_PLAIN)
VMDBVMCFG_INDEX_WRITERS(VMDBVMCFG_DECL_INDEXW)
VMDBVMCFG_VERSION_WRITERS(VMDBVMCFG_DECL_VERSIONW)
VMDBVMCFG_PLAIN_WRITERS(VMDBVMCFG_DECL_PLAINW)
VMDBVMCFG_FRAME_READERS(VMDBVMCFG_DECL_FRAME)

int VmdbVmCfgReadMisc(VmdbCtx *ctx, const char *cfgPath, ConfigOps *ops);
int VmdbVmCfgReadOpt(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion);
int VmdbVmCfgWriteUsbCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                          bool *changed, int32_t hwVersion);
int VmdbVmCfgRWGuestIsolation(VmdbCtx *ctx, ConfigOps *ops, bool read, bool *changed);
int VmdbVmCfgWriteCpuId(VmdbCtx *ctx, ConfigOps *ops, bool *changed);
/* The identity group's writer after the guest isolation writer: the
 * vmdebug switch both write is written here only when this group's node
 * differs from the key as it stood before the isolation writer ran. */
bool VmdbVmCfgVmdebugDisabled(ConfigOps *ops);
int VmdbVmCfgWriteMiscSince(VmdbCtx *ctx, ConfigOps *ops, const bool *vmdebugBefore,
                            bool *changed);

/* One key/node pair of the mapping: a row of the tables generated from
 * vmCfgMap.txt (whose top says what each part means). */
enum {
   VMDBVMCFG_BOOL, VMDBVMCFG_BOOL_PLAIN, VMDBVMCFG_INT, VMDBVMCFG_INT64,
   VMDBVMCFG_STR, VMDBVMCFG_STR_PLAIN, VMDBVMCFG_STR_ENCRYPTED, VMDBVMCFG_CHOICE,
   VMDBVMCFG_WORD
};
enum {
   VMDBVMCFG_FROM_TEXT = 1u << 0,
   VMDBVMCFG_READONLY = 1u << 1,
   VMDBVMCFG_READ_SPECIAL = 1u << 2,
   VMDBVMCFG_WRITE_SPECIAL = 1u << 3,
};
typedef struct VmdbVmCfgField {
   const char *node;
   const char *key;             /* under the caller's prefix, if any */
   unsigned type;
   unsigned flags;
   int64_t num;                 /* bool and integer default */
   const char *text;            /* text, choice and word default */
   const VmdbVmCfgChoice *choices;
   const char *const *words;    /* NULL-ended */
} VmdbVmCfgField;

/* "<prefix>.<key>" into buf (the key alone for an empty prefix). */
const char *VmdbVmCfgFieldKey(const char *prefix, const VmdbVmCfgField *f, char *buf,
                              size_t size);
/* One row read into its node (text: the key's value already read, for a
 * row read from text) or written back from it. */
int VmdbVmCfgReadField(VmdbCtx *ctx, ConfigOps *ops, const char *prefix,
                       const VmdbVmCfgField *f, const char *text);
int VmdbVmCfgWriteField(VmdbCtx *ctx, ConfigOps *ops, const char *prefix,
                        const VmdbVmCfgField *f, bool *changed);
/* A group's rows in order, each while every one before it succeeded; a
 * loop passes by the rows its flags reserve for code. */
int VmdbVmCfgReadFields(VmdbCtx *ctx, ConfigOps *ops, const char *prefix,
                        const VmdbVmCfgField *rows, size_t count, const char *text);
int VmdbVmCfgWriteFields(VmdbCtx *ctx, ConfigOps *ops, const char *prefix,
                         const VmdbVmCfgField *rows, size_t count, bool *changed);
/* A bool row's key (a class's presence, say) under prefix (NULL or "": a
 * whole key), read with the row's default. */
bool VmdbVmCfgBoolKey(ConfigOps *ops, const VmdbVmCfgField *f, const char *prefix);
/* The tree word among words that text equals without regard to case;
 * text itself when none does. */
const char *VmdbVmCfgSchemaWord(const char *text, const char *const *words);
/* A string key set to a word, unless it already holds it in some case. */
void VmdbVmCfgSyncWord(ConfigOps *ops, const char *key, const char *dflt, const char *value,
                       bool *changed);

/* "%s failed ret = %s\n" with the step's name and the result's text. */
void VmdbVmCfgLogFailure(const char *step, int ret);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

namespace vmdbvmcfg {

struct FreeText {
   void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

/* A tree path or key name: bounded by the tree's own path size. */
inline std::string Fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Fmt(const char *format, ...)
{
   char buf[VMDB_PATH_SIZE + 64];
   va_list args;
   va_start(args, format);
   vsnprintf(buf, sizeof buf, format, args);
   va_end(args);
   return buf;
}

/* A row's whole key: the row's own text without a prefix, else built on
 * the stack. */
struct FieldKey {
   char buf[VMDB_PATH_SIZE];
   const char *text = buf;
   FieldKey(const char *prefix, const VmdbVmCfgField &f) { Set(prefix, f); }
   FieldKey(const FieldKey &) = delete;
   FieldKey &operator=(const FieldKey &) = delete;
   const char *Set(const char *prefix, const VmdbVmCfgField &f)
   {
      text = prefix == nullptr || *prefix == '\0'
                ? f.key
                : VmdbVmCfgFieldKey(prefix, &f, buf, sizeof buf);
      return text;
   }
   const char *c_str() const { return text; }
};

template <size_t N>
int ReadFields(VmdbCtx *ctx, ConfigOps *ops, const char *prefix,
               const VmdbVmCfgField (&rows)[N], const char *text = nullptr)
{
   return VmdbVmCfgReadFields(ctx, ops, prefix, rows, N, text);
}

template <size_t N>
int WriteFields(VmdbCtx *ctx, ConfigOps *ops, const char *prefix,
                const VmdbVmCfgField (&rows)[N], bool *changed)
{
   return VmdbVmCfgWriteFields(ctx, ops, prefix, rows, N, changed);
}

/* The context's current path, put back when the step ends however it ends. */
struct SavedPath {
   VmdbCtx *ctx;
   char path[VMDB_PATH_SIZE];
   int status;
   explicit SavedPath(VmdbCtx *c) : ctx(c) { status = Vmdb_GetCurrentPath(ctx, path); }
   int Restore() const { return status >= 0 ? Vmdb_SetCurrentPath(ctx, path) : status; }
   ~SavedPath() { Restore(); }
};

}  // namespace vmdbvmcfg

/* Runs expr only while every step before it succeeded. */
#define TRY(expr)        \
   do {                  \
      if (ret >= 0) {    \
         ret = (expr);   \
      }                  \
   } while (0)
#endif

#endif
