/*
 * Cylinder/head/sector geometry of a disk: derived from a capacity (512-byte
 * sectors) and an adapter kind, rounded to whole cylinders, or inferred from
 * an MBR.
 */
#ifndef DISKGEO_DISKGEO_H
#define DISKGEO_DISKGEO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DISKGEO_ADAPTER_IDE 1u
#define DISKGEO_ADAPTER_SCSI 2u

typedef struct DiskGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
} DiskGeometry;

/* false only for capacity 0. */
bool DiskGeo_FromCapacity(uint32_t adapter, uint64_t capacity, bool wideSectors,
                          DiskGeometry *geo);
/* Adapter 1 or 2; true when the cylinder count is nonzero and the usable
 * capacity fits its 32-bit field. */
bool DiskGeo_FromCapacityRounded(uint32_t adapter, uint64_t capacity, uint32_t *usable,
                                 DiskGeometry *geo);
void DiskGeo_BiosFromCapacity(uint32_t adapter, uint64_t capacity, DiskGeometry *geo);
bool DiskGeo_Equal(const DiskGeometry *a, const DiskGeometry *b);
bool DiskGeo_IsValidSectorSizes(uint64_t capacityBytes, uint32_t logical, uint32_t physical);
/* sector0 holds 512 bytes; 0 on success, -1 when no geometry fits. */
int DiskGeo_GuessFromMbr(const uint8_t *sector0, uint64_t capacity, DiskGeometry *geo);

#ifdef __cplusplus
}
#endif

#endif
