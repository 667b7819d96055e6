/*
 * Product state: the process-wide identity of the product the code runs in
 * (product mask, name, version, build number, capabilities, bundle
 * identifier) and the values derived from it.  Every value has a built-in
 * default, so any library may ask before a program sets its identity.  The
 * identity also travels to child processes as a short "key=value;" text.
 *
 * Invariants: each field is written at most once (first write wins,
 * installed by compare-and-swap); ProductState_Set runs once per process and
 * is the only writer of the build number.  Derived values are computed at
 * first use and kept.  Every returned text is module-owned and lives until
 * the process ends, except the result of ProductState_Serialize.
 */
#ifndef PRODUCTSTATE_PRODUCTSTATE_H
#define PRODUCTSTATE_PRODUCTSTATE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t Product;

/* The default product mask (also answered when the stored mask is 0). */
#define PRODUCT_DEFAULT 1

/* Built-in identity.  The version text and build number are fixed when the
 * product is built (productState/productVersion.h in the build tree). */
#define PRODUCTSTATE_DEFAULT_NAME "Norvane Halbren"
/* The version text of development builds; its numbers are those of the
 * build-time version. */
#define PRODUCTSTATE_DEV_VERSION "e.x.p"

/* Field selection bits of ProductState_Serialize / _Deserialize. */
typedef enum ProductStateSerializationFlags {
   PRODUCTSTATE_FLAG_NONE = 0,
   PRODUCTSTATE_FLAG_PRODUCT = 0x01,
   PRODUCTSTATE_FLAG_NAME = 0x02,
   PRODUCTSTATE_FLAG_VERSION = 0x04,
   PRODUCTSTATE_FLAG_BUILDNUMBER = 0x08,
   PRODUCTSTATE_FLAG_CAPABILITIES = 0x10,
   PRODUCTSTATE_FLAG_BUNDLEIDENTIFIER = 0x80,
} ProductStateSerializationFlags;

void ProductState_Set(Product product, const char *name, const char *version,
                      unsigned int buildNumber, uint64_t capabilities,
                      const char *bundleIdentifier);
void ProductState_SetProduct(Product product);
void ProductState_SetName(const char *name);

Product ProductState_GetProduct(void);
bool ProductState_IsProduct(Product productMask);
const char *ProductState_GetName(void);
const char *ProductState_GetVersion(void);
unsigned int ProductState_GetBuildNumber(void);
const char *ProductState_GetBuildNumberString(void);
const char *ProductState_GetFullVersion(void);
void ProductState_GetVersionNumbers(unsigned int *major, unsigned int *minor,
                                    unsigned int *patchLevel);
uint64_t ProductState_GetCapabilities(void);
const char *ProductState_GetBundleIdentifier(void);
const char *ProductState_GetCompilationOption(void);
const char *ProductState_GetRegistryPath(void);

void ProductState_SetAltName(const char *name);
const char *ProductState_GetAltName(void);
void ProductState_SetSecondary(Product product, const char *version);
void ProductState_GetSecondary(Product *product, const char **version);

/* New text of the selected fields; the caller frees it. */
char *ProductState_Serialize(ProductStateSerializationFlags flags);
ProductStateSerializationFlags ProductState_Deserialize(const char *state);

#ifdef __cplusplus
}
#endif

#endif
