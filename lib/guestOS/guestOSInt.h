/*
 * Inside the guest-OS module: the record layouts of the constant tables that
 * genGuestOSTables.py writes from the .tbl files, and the family behaviours
 * those tables point at.
 *
 * Invariants (checked by the generator): the family table is sorted by name
 * without regard to case and ends with a row without a name; a family's
 * variant list is in ascending version order and ends with a row whose major
 * is -1; a tier list ends with a tier whose threshold is 0; a settings row
 * list ends with a row without a key; a vCPU list ends with a row without a
 * key holding the family default; families end without a name; tables end
 * with version 0.
 */
#ifndef GUESTOS_GUESTOSINT_H
#define GUESTOS_GUESTOSINT_H

#include "guestOS/guestOS.h"

#include <stddef.h>
#include <stdint.h>

#define GUESTOS_KEY_MAX 128

/* Variant flags: bits 0-1 bitness, then the platform. */
#define GUESTOS_FLAG_32BIT    0x01u
#define GUESTOS_FLAG_64BIT    0x02u
#define GUESTOS_FLAG_BITNESS  0x03u
#define GUESTOS_FLAG_X86      0x10u
#define GUESTOS_FLAG_ARM      0x20u

typedef struct GuestOSVariant {
   int32_t major;
   int32_t minor;   /* 0: any */
   int32_t build;   /* 0: any */
   uint32_t flags;
   GuestOSType id;
   const char *toolsImage;   /* NULL: none */
} GuestOSVariant;

typedef struct GuestOSFamily GuestOSFamily;

/* What a key says of itself once its family is known. */
typedef struct GuestOSParsedKey {
   int32_t major;
   int32_t minor;
   int32_t build;
   uint32_t flags;
} GuestOSParsedKey;

/* Sign of key against the family (negative: the key sorts before it). */
typedef int (*GuestOSCompareFn)(const GuestOSFamily *family, const char *key);
/* Writes the canonical key of a variant of the family into buf. */
typedef void (*GuestOSBuildFn)(const GuestOSFamily *family, const GuestOSVariant *variant,
                               char *buf, size_t size);
typedef void (*GuestOSParseFn)(const GuestOSFamily *family, const char *key,
                               GuestOSParsedKey *out);

struct GuestOSFamily {
   const char *name;
   const GuestOSVariant *variants;
   uint8_t suffix64;
   uint8_t suffix32;
   GuestOSCompareFn compare;
   GuestOSBuildFn build;
   GuestOSParseFn parse;
};

typedef struct GuestOSMemTier {
   uint32_t hostThresholdMB;
   uint32_t minMB;
   int32_t maxMB;        /* negative: host memory less its magnitude */
   uint32_t recommendedMB;
   uint8_t lowHostMem;
} GuestOSMemTier;

typedef struct GuestOSVcpuRow {
   const char *key;      /* NULL ends the list */
   uint32_t reserved;
   uint32_t count;
} GuestOSVcpuRow;

typedef struct GuestOSSettingsRow {
   const char *key;      /* NULL ends the list */
   const char *text;
   const GuestOSMemTier *tiers;
   uint64_t diskSizeMB;
   uint32_t number;      /* also the default colour depth */
   uint32_t maxVcpus;
   uint64_t flags;
   uint32_t maxSockets;
   uint32_t graphicsMemoryMiB;
   uint64_t preallocMiB; /* of a sparse disk's front */
} GuestOSSettingsRow;

typedef struct GuestOSSettingsFamily {
   const char *name;     /* NULL ends the list */
   const char *text;
   const char *defaultKey;
   const GuestOSSettingsRow *rows;
   const GuestOSVcpuRow *vcpus;   /* NULL: one vCPU */
} GuestOSSettingsFamily;

typedef struct GuestOSSettingsTable {
   uint32_t version;     /* 0 ends the list */
   const char *firstFamily;
   const GuestOSSettingsFamily *families;
} GuestOSSettingsTable;

#ifdef __cplusplus
extern "C" {
#endif

/* Zero until the first GuestOSTablesFilled of the run, constant after;
 * every reader calls it first.  Thread-safe. */
void GuestOSTablesFilled(void);
extern GuestOSFamily guestOSFamilies[];
extern const size_t guestOSFamilyCount;
extern GuestOSSettingsTable guestOSSettingsTables[];

/* Family behaviours (guestOS.cc). */
int GuestOSComparePrefix(const GuestOSFamily *family, const char *key);
int GuestOSCompareExact(const GuestOSFamily *family, const char *key);
int GuestOSCompareWindows(const GuestOSFamily *family, const char *key);
int GuestOSCompareWindowsSrv(const GuestOSFamily *family, const char *key);
int GuestOSCompareWindowsSrvNext(const GuestOSFamily *family, const char *key);
void GuestOSBuildVersioned(const GuestOSFamily *family, const GuestOSVariant *variant,
                           char *buf, size_t size);
void GuestOSBuildUnversioned(const GuestOSFamily *family, const GuestOSVariant *variant,
                             char *buf, size_t size);
void GuestOSBuildKernel(const GuestOSFamily *family, const GuestOSVariant *variant,
                        char *buf, size_t size);
void GuestOSBuildWindows(const GuestOSFamily *family, const GuestOSVariant *variant,
                         char *buf, size_t size);
void GuestOSBuildWindowsSrv(const GuestOSFamily *family, const GuestOSVariant *variant,
                            char *buf, size_t size);
void GuestOSBuildWindowsSrvNext(const GuestOSFamily *family, const GuestOSVariant *variant,
                                char *buf, size_t size);
void GuestOSParseGeneric(const GuestOSFamily *family, const char *key, GuestOSParsedKey *out);
void GuestOSParseKernel(const GuestOSFamily *family, const char *key, GuestOSParsedKey *out);
void GuestOSParseWindowsSrv(const GuestOSFamily *family, const char *key,
                            GuestOSParsedKey *out);

#ifdef __cplusplus
}
#endif

#endif
