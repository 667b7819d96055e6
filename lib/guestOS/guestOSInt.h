/*
 * Inside the guest-OS module: the record layouts of the family tables that
 * genGuestOSTables.py writes from the .tbl files (the settings tables' layout
 * is public, guestOS/guestOSSettings.h), and the family behaviours those
 * tables point at.
 *
 * Invariants (checked by the generator): the family table is sorted by name
 * without regard to case and ends with a row without a name; a family's
 * variant list is in ascending version order and ends with a row whose major
 * is -1.
 */
#ifndef GUESTOS_GUESTOSINT_H
#define GUESTOS_GUESTOSINT_H

#include "guestOS/guestOS.h"
#include "guestOS/guestOSSettings.h"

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
