/*
 * The sparse bitmap's tree.  Invariants: every node's clear count equals the
 * number of its NULL (root, middle) or 0 (leaf) entries; no middle or leaf
 * node is ever all clear (it is freed the moment it becomes so).
 */
#include "datastruct/sparseBitmap.h"

#include <stdlib.h>

#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

constexpr uint32_t kEntries = 512;

// All three levels use this layout: root and middle entries hold child pointers as integers, leaf
// entries hold 32-bit words. Zero means clear in each case.
struct Node {
   uint16_t clearCount;
   uint16_t pad[3];
   uint64_t entries[kEntries];
};

static_assert(sizeof(Node) == BITMAP_NODE_SIZE, "node layout");

// The zeroed block is already an all-clear node, so only the count needs setting, to 512.
Node *NewNode()
{
   Node *n = static_cast<Node *>(Util_SafeCalloc(1, sizeof(Node)));
   n->clearCount = kEntries;
   return n;
}

Node *Child(const Node *n, uint32_t index)
{
   return reinterpret_cast<Node *>((uintptr_t)n->entries[index]);
}

// Bit 8405093 is 8388608 + 16384 + 3 * 32 + 5, so it lies under root entry 1, middle entry 1, leaf
// word 3, at bit 5.
inline uint32_t RootIndex(uint32_t bit) { return bit >> 23; }
inline uint32_t MiddleIndex(uint32_t bit) { return (bit >> 14) & 511; }
inline uint32_t LeafIndex(uint32_t bit) { return (bit >> 5) & 511; }

// Leaf word number w (bit w * 32): 0 when a level on the way is NULL.
uint32_t WordAt(const Node *root, uint32_t w)
{
   const Node *middle = Child(root, w >> 18);
   if (middle == nullptr) {
      return 0;
   }
   const Node *leaf = Child(middle, (w >> 9) & 511);
   if (leaf == nullptr) {
      return 0;
   }
   return (uint32_t)leaf->entries[w & 511];
}

}  // namespace

struct Bitmap {
   Node root;
};

extern "C" {

Bitmap *Bitmap_Create(void)
{
   // Bitmap holds just the root node at offset 0, so the node's block serves as the Bitmap and
   // Bitmap_Destroy releases it by freeing the root.
   return reinterpret_cast<Bitmap *>(NewNode());
}

void Bitmap_Destroy(Bitmap **bitmap)
{
   if (bitmap == nullptr || *bitmap == nullptr) {
      return;
   }
   Node *root = &(*bitmap)->root;
   for (uint32_t r = 0; r < kEntries; r++) {
      Node *middle = Child(root, r);
      if (middle == nullptr) {
         continue;
      }
      for (uint32_t m = 0; m < kEntries; m++) {
         free(Child(middle, m));
      }
      free(middle);
   }
   free(root);
   *bitmap = nullptr;
}

bool Bitmap_Test(const Bitmap *bitmap, uint32_t bit)
{
   return (WordAt(&bitmap->root, bit >> 5) >> (bit & 31)) & 1;
}

bool Bitmap_Set(Bitmap *bitmap, uint32_t bit, bool value)
{
   Node *root = &bitmap->root;
   uint32_t r = RootIndex(bit), m = MiddleIndex(bit), l = LeafIndex(bit);
   uint32_t mask = 1u << (bit & 31);

   Node *middle = Child(root, r);
   if (middle == nullptr) {
      if (!value) {
         return false;
      }
      // A node made here never stays empty: value is true, so the new leaf's word becomes nonzero
      // before the call returns.
      middle = NewNode();
      root->entries[r] = (uintptr_t)middle;
      root->clearCount--;
   }
   Node *leaf = Child(middle, m);
   if (leaf == nullptr) {
      if (!value) {
         return false;
      }
      leaf = NewNode();
      middle->entries[m] = (uintptr_t)leaf;
      middle->clearCount--;
   }

   uint32_t word = (uint32_t)leaf->entries[l];
   bool previous = (word & mask) != 0;
   if (previous == value) {
      return previous;
   }
   // The count tracks words, not bits, so it changes only when a word leaves zero here or returns
   // to zero below.
   if (word == 0) {
      leaf->clearCount--;
   }
   word ^= mask;
   leaf->entries[l] = word;
   if (word != 0) {
      return previous;
   }

   if (++leaf->clearCount < kEntries) {
      return previous;
   }
   free(leaf);
   middle->entries[m] = 0;
   if (++middle->clearCount < kEntries) {
      return previous;
   }
   free(middle);
   root->entries[r] = 0;
   // The root's entry was in use until now, so its count must be below 512. The root stays
   // allocated even when all clear.
   VERIFY(root->clearCount < kEntries);
   root->clearCount++;
   return previous;
}

uint32_t Bitmap_NextBit(const Bitmap *bitmap, uint32_t bit, bool value)
{
   // The increment below would wrap to 0 and search from the beginning again.
   if (bit == UINT32_MAX) {
      return bit;
   }
   const Node *root = &bitmap->root;
   uint32_t start = bit + 1;
   uint64_t w = start >> 5;
   const uint32_t noMatch = value ? 0 : UINT32_MAX;
   const uint64_t kWords = (uint64_t)1 << 27;

   uint32_t word = WordAt(root, (uint32_t)w);
   uint32_t below = (1u << (start & 31)) - 1;
   // Bits before start are forced to the value not wanted. With bits 3 and 40 set, a search for a
   // set bit after 3 empties word 0 and finds bit 8 of word 1, which is 40.
   word = value ? (word & ~below) : (word | below);

   while (word == noMatch) {
      w++;
      if (value) {
         // Searching for set bits, an all-clear subtree can be stepped over whole.
         while (w < kWords) {
            const Node *middle = Child(root, (uint32_t)(w >> 18));
            if (middle == nullptr) {
               // Jumps to the first word under the next root entry, from w = 5 to 262144; after
               // the last entry w equals kWords. A search for clear bits needs no jump, since a
               // missing subtree reads as 0 and matches at once.
               w = ((w >> 18) + 1) << 18;
               continue;
            }
            if (Child(middle, (uint32_t)((w >> 9) & 511)) == nullptr) {
               w = ((w >> 9) + 1) << 9;
               continue;
            }
            break;
         }
      }
      if (w >= kWords) {
         return bit;
      }
      word = WordAt(root, (uint32_t)w);
   }
   uint32_t match = value ? word : ~word;
   return (uint32_t)(w * 32 + (uint32_t)__builtin_ctz(match));
}

uint32_t Bitmap_MaxBit(void)
{
   return 2147483647u;
}

size_t Bitmap_MemoryUsed(const Bitmap *bitmap)
{
   const Node *root = &bitmap->root;
   size_t nodes = 1;
   for (uint32_t r = 0; r < kEntries; r++) {
      const Node *middle = Child(root, r);
      if (middle != nullptr) {
         // A middle node's entries in use are its leaves, so they are counted without a visit. One
         // set bit gives three nodes, 12312 bytes.
         nodes += 1 + (kEntries - middle->clearCount);
      }
   }
   return nodes * sizeof(Node);
}

}  // extern "C"
