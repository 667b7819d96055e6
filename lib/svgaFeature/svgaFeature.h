/*
 * SVGA features: the 3D capabilities of a virtual SVGA device or of a host
 * renderer, as one fixed 44-byte record of twenty named values, and a list of
 * such records with ids.
 *
 * Invariants: the record is packed, little-endian, without padding; every walk
 * over the features goes in index order (not offset order); an index outside
 * 0..SVGA_FEATURE_COUNT-1 is a programming error and ends the process.
 */
#ifndef SVGAFEATURE_SVGAFEATURE_H
#define SVGAFEATURE_SVGAFEATURE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SVGA_FEATURE_COUNT       20
#define SVGA_FEATURE_RECORD_SIZE 44
#define SVGA_FEATURE_NO_ID       0xffffffffu

typedef struct SVGAFeatures {
   uint8_t bytes[SVGA_FEATURE_RECORD_SIZE];
} SVGAFeatures;

/* One node of a circular doubly-linked list; an empty list is NULL. */
typedef struct SVGAFeatureList {
   struct SVGAFeatureList *next;
   struct SVGAFeatureList *prev;
   uint32_t id;
   SVGAFeatures features;
} SVGAFeatureList;

const char *SVGAFeature_Name(uint32_t index);
int SVGAFeature_Index(const char *name);             /* -1 when unknown */
uint32_t SVGAFeature_Get(const SVGAFeatures *record, uint32_t index);
void SVGAFeature_Set(SVGAFeatures *record, uint32_t index, uint32_t value);
uint32_t SVGAFeature_MinHwVersion(uint32_t index);
bool SVGAFeature_IsBool(uint32_t index);

bool SVGAFeature_IsEmpty(const SVGAFeatures *record);
bool SVGAFeature_IsBelow(const SVGAFeatures *want, const SVGAFeatures *have);
void SVGAFeature_LogShortfall(const SVGAFeatures *want, const SVGAFeatures *have,
                              const char *title);
void SVGAFeature_Log(const SVGAFeatures *record, const char *title);

void SVGAFeatureList_Append(SVGAFeatureList **list, uint32_t id, const SVGAFeatures *record);
SVGAFeatureList *SVGAFeatureList_Copy(const SVGAFeatureList *list);
void SVGAFeatureList_Free(SVGAFeatureList **list);
uint32_t SVGAFeatureList_FindId(const SVGAFeatureList *list, const SVGAFeatures *record);
const SVGAFeatures *SVGAFeatureList_FindRecord(const SVGAFeatureList *list, uint32_t id);
void SVGAFeatureList_Log(const SVGAFeatureList *list, const char *title);

#ifdef __cplusplus
}
#endif

#endif
