/*
 * Feature switches: a constant table of named development switches, each on
 * or off for the whole life of the process.  Code reads a switch by its row
 * (FeatureState_IsOn(FEATURE_UsbMassStorage)); the row order is therefore part
 * of the interface and rows are never moved.  Libraries that read switches
 * call FeatureState_Init() once before their first read.
 *
 * Invariants: the table has FEATURE_STATE_COUNT rows; every state pointer
 * points at one of two constant bytes, 0 or 1.
 */
#ifndef FEATURESTATE_FEATURESTATE_H
#define FEATURESTATE_FEATURESTATE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FEATURE_STATE_COUNT 479

typedef struct FeatureState {
   const char *name;       /* upper-case words joined by '_' */
   const uint8_t *state;   /* non-zero: on */
} FeatureState;

/* Rows of the switches that the system reads. */
typedef enum FeatureStateSwitch {
#define FEATURE_SWITCH(row, id, name, state) FEATURE_##id = (row),
#include "featureState/featureState.def"
#undef FEATURE_SWITCH
} FeatureStateSwitch;

/* FEATURE_STATE_COUNT rows. */
extern const FeatureState *const featureStateTable;

/* Once-only initialisation; any thread, any number of times.  Returns only
 * once the table is ready. */
void FeatureState_Init(void);

/* The state reference of the row named exactly (with case) name, or NULL. */
const uint8_t *FeatureState_Lookup(const char *name);

static inline bool
FeatureState_IsOn(FeatureStateSwitch sw)
{
   return *featureStateTable[sw].state != 0;
}

#ifdef __cplusplus
}
#endif

#endif
