/*
 * Host product look-ups and the managed-VM test, shared by the Tarn API and
 * the host services (the names keep the prefixes those callers know).
 *
 * A VM is managed when a policy file (the configuration's sibling with the
 * extension "tqpl") exists beside its configuration and the configuration
 * does not set "policy.vm.managedVM" to "FALSE" (any case).  The current-VM
 * cache is process-wide and guarded by one lock; it remembers the VM the
 * host services manage at the moment.
 */
#ifndef POLICY_TARNPOLICY_H
#define POLICY_TARNPOLICY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Host type numbers. */
#define TARN_HOST_TYPE_LOCAL  3    /* the local desktop hypervisor host */
#define TARN_HOST_TYPE_FREE   4    /* the free desktop host */
#define TARN_HOST_TYPE_SERVER 10   /* the server host */

/* A non-empty host name gives the server host; otherwise "product.name". */
int32_t TarnHost_DetectLocalHostType(const char *hostName);
/* The directory part (with its last separator) of "norvane.fullpath", a new
 * string; NULL when the setting is absent. */
char *CastwellGetProductInstallDir(void);
/* The uncached answer for one configuration path. */
bool WendleIsManagedVMInternal(const char *configPath);
/* Fills the cache; FALSE (cache empty) when no canonical path can be made. */
bool TarnPolicy_SetCurrentVM(const char *configPath);
void TarnPolicy_ClearCurrentVM(void);
/* With a path the uncached answer; with NULL the cached one when the cache
 * holds a policy path, else FALSE. */
bool TarnPolicy_IsManagedVM(const char *configPath);

#ifdef __cplusplus
}
#endif

#endif
