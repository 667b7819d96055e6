/*
 * SVGA feature records: field access through one table of (name, offset,
 * size, lowest hardware version), comparisons, logging and the record list.
 * The table order is the order of every walk; a field's kind follows from its
 * size (1 byte: bool, 4 bytes: num).
 */
#include "svgaFeature/svgaFeature.h"

#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

// Keeps twenty feature values in a flat byte record and reaches each one through its row in a
// constant table. Callers turn a name into an index once, then read or write by index, and the row
// says where the bytes lie. Comparison and logging are built on the same index access, while
// whole-record equality compares the raw bytes. The list functions hang copies of records on a
// ring whose head is the oldest node, so lookups return the earliest match. Nothing here takes a
// lock, so callers sharing a record or list must serialise access themselves.
struct FeatureRow {
   const char *name;
   uint8_t offset;
   uint8_t size;
   uint8_t minHwVersion;
};

// Offsets and sizes together cover bytes 0 to 43 exactly once, though not in row order:
// svga.msFullQuality sits at 37, between rows at 29 and 30. A new row needs SVGA_FEATURE_COUNT and
// SVGA_FEATURE_RECORD_SIZE changed with it.
constexpr FeatureRow kFeatures[SVGA_FEATURE_COUNT] = {
   {"svga.supports3D", 0, 1, 18},
   {"svga.baseCapsLevel", 1, 4, 18},
   {"svga.maxPointSize", 5, 4, 18},
   {"svga.maxTextureSize", 9, 4, 18},
   {"svga.maxVolumeExtent", 13, 4, 18},
   {"svga.maxTextureAnisotropy", 17, 4, 18},
   {"svga.lineStipple", 21, 1, 18},
   {"svga.dxMaxConstantBuffers", 22, 4, 18},
   {"svga.dxProvokingVertex", 26, 1, 18},
   {"svga.sm41", 27, 1, 18},
   {"svga.multisample2x", 28, 1, 18},
   {"svga.multisample4x", 29, 1, 18},
   {"svga.msFullQuality", 37, 1, 18},
   {"svga.logicOps", 30, 1, 18},
   {"svga.bc67", 31, 4, 18},
   {"svga.sm5", 35, 1, 18},
   {"svga.multisample8x", 36, 1, 18},
   {"svga.logicBlendOps", 38, 1, 18},
   {"svga.maxForcedSampleCount", 39, 4, 20},
   {"svga.gl43", 43, 1, 20},
};

/* Names are compared over at most this many characters. */
constexpr size_t kNameCompareLength = 80;

static_assert(sizeof(SVGAFeatures) == SVGA_FEATURE_RECORD_SIZE, "record is packed");

// The bounds check for the index accessors sits here, before the table is read.
const FeatureRow &Row(uint32_t index)
{
   VERIFY(index < SVGA_FEATURE_COUNT);
   return kFeatures[index];
}

// Comparing bytes is enough because the record is a plain byte array with no padding to differ.
bool SameRecord(const SVGAFeatures *a, const SVGAFeatures *b)
{
   return memcmp(a->bytes, b->bytes, SVGA_FEATURE_RECORD_SIZE) == 0;
}

}  // namespace

extern "C" {

const char *SVGAFeature_Name(uint32_t index)
{
   return Row(index).name;
}

int SVGAFeature_Index(const char *name)
{
   if (name == nullptr) {
      return -1;
   }
   for (uint32_t i = 0; i < SVGA_FEATURE_COUNT; i++) {
      // The terminating NUL takes part in the comparison, so a prefix such as "svga.gl" does not
      // match "svga.gl43". Case matters too.
      if (strncmp(kFeatures[i].name, name, kNameCompareLength) == 0) {
         return static_cast<int>(i);
      }
   }
   return -1;
}

uint32_t SVGAFeature_Get(const SVGAFeatures *record, uint32_t index)
{
   const FeatureRow &row = Row(index);
   const uint8_t *p = record->bytes + row.offset;
   if (row.size == 1) {
      return p[0];
   }
   // Built byte by byte because fields start at odd offsets such as 1 and 5, and so that the
   // host's byte order does not matter. Bytes 00 20 00 00 give 0x2000, which is 8192.
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void SVGAFeature_Set(SVGAFeatures *record, uint32_t index, uint32_t value)
{
   const FeatureRow &row = Row(index);
   uint8_t *p = record->bytes + row.offset;
   // Writes the low byte first and stops at the field size, so the higher bits of a value for a
   // one-byte field are dropped.
   for (uint32_t i = 0; i < row.size; i++) {
      p[i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

uint32_t SVGAFeature_MinHwVersion(uint32_t index)
{
   return Row(index).minHwVersion;
}

bool SVGAFeature_IsBool(uint32_t index)
{
   return Row(index).size == 1;
}

bool SVGAFeature_IsEmpty(const SVGAFeatures *record)
{
   static const SVGAFeatures zero = {};
   return SameRecord(record, &zero);
}

// One field short is enough, and equal values are not short. Bool fields join the same numeric
// comparison, as 0 against 1.
bool SVGAFeature_IsBelow(const SVGAFeatures *want, const SVGAFeatures *have)
{
   for (uint32_t i = 0; i < SVGA_FEATURE_COUNT; i++) {
      if (SVGAFeature_Get(have, i) < SVGAFeature_Get(want, i)) {
         return true;
      }
   }
   return false;
}

void SVGAFeature_LogShortfall(const SVGAFeatures *want, const SVGAFeatures *have,
                              const char *title)
{
   for (uint32_t i = 0; i < SVGA_FEATURE_COUNT; i++) {
      uint32_t w = SVGAFeature_Get(want, i);
      uint32_t h = SVGAFeature_Get(have, i);
      // The same test as in SVGAFeature_IsBelow, so at least one line is logged exactly when that
      // function returns true.
      if (h < w) {
         Log("%s:   feature %s: want %lu, have %lu\n", title, kFeatures[i].name,
             static_cast<unsigned long>(w), static_cast<unsigned long>(h));
      }
   }
}

void SVGAFeature_Log(const SVGAFeatures *record, const char *title)
{
   for (uint32_t i = 0; i < SVGA_FEATURE_COUNT; i++) {
      Log("SVGAFeature %s %s %s %lu\n", title, kFeatures[i].name,
          SVGAFeature_IsBool(i) ? "bool" : "num",
          static_cast<unsigned long>(SVGAFeature_Get(record, i)));
   }
}

// Stores a copy of the record, so the caller's may go away afterwards.
void SVGAFeatureList_Append(SVGAFeatureList **list, uint32_t id, const SVGAFeatures *record)
{
   SVGAFeatureList *node =
      static_cast<SVGAFeatureList *>(Util_SafeCalloc(1, sizeof *node));
   node->id = id;
   node->features = *record;
   if (*list == nullptr) {
      // A single node points at itself both ways, which lets later appends and walks do without
      // null checks.
      node->next = node;
      node->prev = node;
      *list = node;
      return;
   }
   SVGAFeatureList *head = *list;
   // The head's prev is the tail, so no walk is needed. Both links of the new node are set before
   // head->prev is overwritten, since that is the only path to the old tail.
   node->prev = head->prev;
   node->next = head;
   head->prev->next = node;
   head->prev = node;
}

SVGAFeatureList *SVGAFeatureList_Copy(const SVGAFeatureList *list)
{
   SVGAFeatureList *copy = nullptr;
   if (list == nullptr) {
      return copy;
   }
   const SVGAFeatureList *node = list;
   // The test comes after the step because the walk starts and ends at the same node. Appending in
   // walk order keeps the order of the source.
   do {
      SVGAFeatureList_Append(&copy, node->id, &node->features);
      node = node->next;
   } while (node != list);
   return copy;
}

void SVGAFeatureList_Free(SVGAFeatureList **list)
{
   SVGAFeatureList *head = *list;
   if (head == nullptr) {
      return;
   }
   head->prev->next = nullptr;   // break the ring so the walk ends
   while (head != nullptr) {
      SVGAFeatureList *next = head->next;
      free(head);
      head = next;
   }
   *list = nullptr;
}

// Among equal records the one appended first decides the id.
uint32_t SVGAFeatureList_FindId(const SVGAFeatureList *list, const SVGAFeatures *record)
{
   if (list == nullptr) {
      return SVGA_FEATURE_NO_ID;
   }
   const SVGAFeatureList *node = list;
   do {
      if (SameRecord(&node->features, record)) {
         return node->id;
      }
      node = node->next;
   } while (node != list);
   return SVGA_FEATURE_NO_ID;
}

// The result points into the list and is valid only until that list is freed.
const SVGAFeatures *SVGAFeatureList_FindRecord(const SVGAFeatureList *list, uint32_t id)
{
   if (list == nullptr) {
      return nullptr;
   }
   const SVGAFeatureList *node = list;
   do {
      if (node->id == id) {
         return &node->features;
      }
      node = node->next;
   } while (node != list);
   return nullptr;
}

void SVGAFeatureList_Log(const SVGAFeatureList *list, const char *title)
{
   if (list == nullptr) {
      return;
   }
   const SVGAFeatureList *node = list;
   do {
      Log("SVGAFeature %s id: %d\n", title, static_cast<int>(node->id));
      SVGAFeature_Log(&node->features, title);
      node = node->next;
   } while (node != list);
}

}  // extern "C"
