/*
 * Guest operating systems: the system's constant knowledge of guests.
 *
 * A configuration names its guest with a key ("guestOS", else
 * "hint.guestOS") such as windows11-64, ubuntu-64 or darwin24-64.  This
 * module turns a key into a numeric guest id and an id back into its
 * canonical key, answers set-membership questions about ids (the
 * GuestOS_Is<Set> predicates, one per row of guestOS/guestOSSets.def), names
 * the guest-tools image of a guest, and gives the recommended VM settings of
 * a key.
 *
 * Everything is constant data and pure functions, safe on any thread.  Only
 * the GuestOSInfo records and iterators handed to the caller are allocated;
 * allocation failure ends the process.
 */
#ifndef GUESTOS_GUESTOS_H
#define GUESTOS_GUESTOS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t GuestOSType;

#define GUEST_OS_ANY      0x5000u       /* wildcard inside a set, never a key's id */
#define GUEST_OS_NONE     0x4fffu       /* GuestOS_GetId(NULL) */
#define GUEST_OS_UNKNOWN  0xffffffffu   /* a key that names no guest */

typedef struct GuestOSInfo {
   char *key;                  /* canonical key, owned */
   char *family;               /* family name, owned */
   int32_t major;
   int32_t minor;
   int32_t build;
   uint32_t flags;             /* bits 0-1 bitness (1 32-bit, 2 64-bit), 0x10 x86, 0x20 Arm */
   GuestOSType id;
   const char *toolsImage;     /* guest-tools image file name, NULL for none; not owned */
} GuestOSInfo;

typedef struct GuestOSProperties {
   uint64_t flags;             /* 0x20 or 0x40: an LSI Logic SCSI adapter suits the guest */
   uint64_t minMemoryMB;
   uint64_t maxMemoryMB;
   uint64_t recommendedMemoryMB;
   uint64_t diskSizeMB;
   uint32_t numVcpus;
   uint32_t maxVcpus;
   uint32_t number;            /* the per-guest number of the settings row */
   uint8_t lowHostMemory;      /* the host is too small for the guest */
} GuestOSProperties;

#define GUESTOS_PROP_LSILOGIC_MASK 0x60ull

typedef struct GuestOSIter GuestOSIter;

/* GUEST_OS_NONE for NULL, GUEST_OS_UNKNOWN for a key that selects nothing. */
GuestOSType GuestOS_GetId(const char *key);
/* New records (free with GuestOS_FreeInfo), or NULL. */
GuestOSInfo *GuestOS_GetInfoByName(const char *key);
GuestOSInfo *GuestOS_GetInfoById(GuestOSType id);
void GuestOS_FreeInfo(GuestOSInfo *info);

/* Every variant in table order, as new records; NULL after the last. */
GuestOSIter *GuestOS_IterCreate(void);
GuestOSInfo *GuestOS_IterNext(GuestOSIter *iter);
void GuestOS_IterDestroy(GuestOSIter *iter);

/* Ids ended by 0; GUEST_OS_ANY in the list matches every id. */
bool GuestOS_IsOneOf(GuestOSType id, ...);
/* At most 128 ids, ended by 0 when shorter. */
bool GuestOS_IsInList(GuestOSType id, const GuestOSType *list);

/* The first variant carrying id uses the "linuxPreGlibc25.iso" tools image. */
bool GuestOS_UsesPreGlibc25Tools(GuestOSType id);

/* The family bits of a guest id (the VM search's family filter): 0 for an
 * id no family carries. */
#define GUEST_OS_FAMILY_OTHER    0x1u
#define GUEST_OS_FAMILY_WINDOWS  0x2u
uint32_t GuestOS_GetFamilyBits(GuestOSType id);

/*
 * Recommended settings of key for a host of hostMemMB; tableVersion 8 or 7,
 * or 0 for both (8 first).  FALSE, with out untouched, when no table has
 * the key.
 */
bool GuestOS_GetProperties(uint32_t tableVersion, const char *key, uint32_t hostMemMB,
                           GuestOSProperties *out);

/* The named sets of guestOS/guestOSSets.def: bool GuestOS_Is<Name>(id). */
#define GUEST_OS_SET(name, ...) bool GuestOS_Is##name(GuestOSType id);
#include "guestOS/guestOSSets.def"
#undef GUEST_OS_SET

#ifdef __cplusplus
}
#endif

#endif
