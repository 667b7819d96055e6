/*
 * Bitmap: a sparse set of 32-bit bit numbers kept as a three-level tree whose
 * memory grows with the set bits and shrinks when regions become clear (the
 * disk layers track allocated grains of large disks in one).
 *
 * Layout: every node is one heap block of BITMAP_NODE_SIZE bytes, a header
 * whose first 16-bit word is the node's clear count (its NULL or 0 entries),
 * then 512 64-bit entries.  Bit b lives under root entry b >> 23, middle entry
 * (b >> 14) & 511, leaf word (b >> 5) & 511, bit b & 31 of that word (the low
 * half of the 64-bit entry).  A NULL root or middle entry stands for an
 * all-clear child; a leaf or middle node whose entries all became clear is
 * freed at once.  The root lives from Bitmap_Create to Bitmap_Destroy.
 *
 * Not synchronised: callers serialise access.
 */
#ifndef MISC_SPARSEBITMAP_H
#define MISC_SPARSEBITMAP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Bitmap Bitmap;

#define BITMAP_NODE_SIZE 4104

Bitmap *Bitmap_Create(void);
/* Frees every node and sets *bitmap to NULL. */
void Bitmap_Destroy(Bitmap **bitmap);
bool Bitmap_Test(const Bitmap *bitmap, uint32_t bit);
/* Sets or clears the bit; its previous value. */
bool Bitmap_Set(Bitmap *bitmap, uint32_t bit, bool value);
/* The smallest bit after bit holding value; bit itself when there is none. */
uint32_t Bitmap_NextBit(const Bitmap *bitmap, uint32_t bit, bool value);
/* The largest bit number callers may use (2^31 - 1). */
uint32_t Bitmap_MaxBit(void);
/* BITMAP_NODE_SIZE bytes for every node in the tree. */
size_t Bitmap_MemoryUsed(const Bitmap *bitmap);

#ifdef __cplusplus
}
#endif

#endif
