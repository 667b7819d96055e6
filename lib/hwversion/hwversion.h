/*
 * Virtual hardware versions: which configuration options, devices and limits
 * a hardware version ("virtualHW.version", 3 to 22 in use) supports, through
 * one constant option table, and the two lists a version change needs: the
 * options and devices the target version cannot keep, and the default
 * devices an upgrade adds.
 *
 * Applicability masks: bits 0-2 platforms (0x2 hosted, 0x4 bare-metal
 * Brakk), bits 8-15 editions.  A row mask matches a query mask when they
 * share a platform bit and either share an edition bit or the row has none.
 * The usual query is 0x102.
 *
 * The tables are constant; the lists belong to the caller between Get and
 * Free.  The dictionary passed in must not change under a call.  Log lines
 * start "HWVersion:".
 */
#ifndef HWVERSION_HWVERSION_H
#define HWVERSION_HWVERSION_H

#include <stdbool.h>
#include <stdint.h>

#include "guestOS/guestOS.h"
#include "dictionary/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HWVERSION_MASK_DEFAULT   0x102u   /* hosted, edition 0x100 */
#define HWVERSION_MASK_HOSTED    0x2u
#define HWVERSION_MASK_BRAKK     0x4u
#define HWVERSION_MASK_SCAN      0xff06u  /* every platform and edition */
#define HWVERSION_UNRELEASED     99u      /* minimum of a version still to come */
#define HWVERSION_NEVER          255u     /* never supported on the row's platforms */

/* Why an option must go (logged by the upgrade under these names). */
typedef enum HWVersionReason {
   HWVERSION_REASON_UNKNOWN = 0,
   HWVERSION_REASON_ADAPTER = 1,
   HWVERSION_REASON_DEVICE_BACKEND = 2,
   HWVERSION_REASON_PCI_SLOTS = 3,
} HWVersionReason;

typedef struct HWVersionUnsupportedOption {
   char *key;              /* owned: "ethernet3.present", "usb:2.present", "vcpu.hotadd" */
   uint32_t reason;        /* HWVersionReason */
   uint8_t remove;         /* applied by HWVersion_RemoveUnsupportedOptions */
   uint8_t userVisible;    /* 0 only for the units of a refused or re-laid-out xHCI */
} HWVersionUnsupportedOption;

typedef struct HWVersionKeyValue {
   char *key;              /* owned */
   char *value;            /* owned; NULL: remove the key */
} HWVersionKeyValue;

typedef struct HWVersionNewFeature {
   char *name;             /* owned, for the log */
   HWVersionKeyValue *pairs;
   uint32_t numPairs;
} HWVersionNewFeature;

/* TRUE when version reaches the first row of option (any case) that matches
 * mask; FALSE when no row matches, logged when the table lacks the name. */
bool HWVersion_OptionSupportedEx(uint32_t version, uint32_t mask, const char *option);
bool HWVersion_OptionSupported(uint32_t version, const char *option);

/* Limits of a version; mask 0 means HWVERSION_MASK_DEFAULT. */
uint32_t HWVersion_MaxVCPUs(uint32_t version, uint32_t mask);
uint32_t HWVersion_MaxMemoryMB(uint32_t version, uint32_t mask);
/* The same as HWVersion_MaxMemoryMB, under the name other libraries use. */
uint32_t HWVersion_GetMaxMemoryMB(uint32_t version, uint32_t mask);
uint32_t HWVersion_AbsoluteMaxVCPUs(void);
uint32_t HWVersion_AbsoluteMaxMemoryMB(void);

/* The guest id of "guestOS", else of "hint.guestOS" (GUEST_OS_NONE when neither). */
GuestOSType HWVersion_GetGuestOS(Dictionary *dict);
/* FALSE only for an "usb_xhci" instance the guest cannot use at version. */
bool HWVersion_XhciAllowed(Dictionary *dict, const char *instance, uint32_t version);
/* The xHCI root-port layout survives the change. */
bool HWVersion_XhciPortsUnchanged(Dictionary *dict, uint32_t fromVersion, uint32_t toVersion);

/* The entries are returned in *list (NULL when there are none). */
uint32_t HWVersion_GetUnsupportedOptions(Dictionary *dict, uint32_t fromVersion,
                                         uint32_t toVersion, uint32_t mask,
                                         HWVersionUnsupportedOption **list);
void HWVersion_RemoveUnsupportedOptions(Dictionary *dict,
                                        const HWVersionUnsupportedOption *list,
                                        uint32_t count);
void HWVersion_FreeUnsupportedOptions(HWVersionUnsupportedOption *list, uint32_t count);

uint32_t HWVersion_GetNewFeatures(Dictionary *dict, uint32_t fromVersion, uint32_t toVersion,
                                  uint32_t mask, HWVersionNewFeature **list);
void HWVersion_AddNewFeatures(Dictionary *dict, const HWVersionNewFeature *list,
                              uint32_t count);
void HWVersion_FreeNewFeatures(HWVersionNewFeature *list, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
