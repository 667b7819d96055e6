/*
 * The guest-OS settings tables in their stored layout, as genGuestOSTables.py
 * writes them from guestOSSettings.tbl: what GuestOS_GetProperties answers
 * from, for readers that list every family and guest of a set (the host's
 * configuration limits).
 *
 * Invariants (checked by the generator): a tier list ends with a tier whose
 * threshold is 0; a settings row list ends with a row without a key; a vCPU
 * list ends with a row without a key holding the family default; families
 * end without a name; tables end with version 0.
 */
#ifndef GUESTOS_GUESTOSSETTINGS_H
#define GUESTOS_GUESTOSSETTINGS_H

#include <stdint.h>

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

/* The settings tables behind GuestOS_GetProperties: versions 8 and 7, then
 * one of version 0. */
const GuestOSSettingsTable *GuestOS_GetSettingsTables(void);

#ifdef __cplusplus
}
#endif

#endif
