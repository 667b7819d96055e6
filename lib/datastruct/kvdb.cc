/*
 * The descriptor key/value database: a sorted singly linked list.  Lookups
 * stop at the first greater key; insertion keeps the order.
 */
#include "datastruct/kvdb.h"

#include <algorithm>
#include <atomic>

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/str.h"

namespace {

const DDBNode *Find(const DDB *db, const char *key)
{
   for (const DDBNode *n = db->head; n != nullptr; n = n->next) {
      int c = strcmp(n->key, key);
      if (c == 0) {
         return n;
      }
      if (c > 0) {
         break;
      }
   }
   return nullptr;
}

/*
 * The leading decimal number of text as a "%d" or "%lu" conversion reads it
 * (blanks, a sign, digits).  FALSE without digits or when it overflows the
 * 64-bit type; the caller checks the narrower ranges.
 */
bool ParseSigned(const char *text, long long *out)
{
   const char *p = text;
   while (isspace((unsigned char)*p)) {
      p++;
   }
   char *end;
   errno = 0;
   long long v = strtoll(p, &end, 10);
   if (end == p || errno == ERANGE) {
      return false;
   }
   *out = v;
   return true;
}

bool ParseUnsigned(const char *text, unsigned long long *out)
{
   const char *p = text;
   while (isspace((unsigned char)*p)) {
      p++;
   }
   char *end;
   errno = 0;
   unsigned long long v = strtoull(p, &end, 10);
   if (end == p || errno == ERANGE) {
      return false;
   }
   *out = v;
   return true;
}

/* A node made by DDB_Append holds its key, and its first value, in its
 * block; only a value set later lies outside it and is freed on its own. */
bool KeyInNode(const DDBNode *n)
{
   return n->key == reinterpret_cast<const char *>(n + 1);
}

bool ValueInNode(const DDBNode *n)
{
   return KeyInNode(n) && n->value == n->key + n->keyLength + 1;
}

void FreeNode(DDBNode *n)
{
   if (!ValueInNode(n)) {
      free(n->value);
   }
   if (!KeyInNode(n)) {
      free(n->key);
      free(n);
   }
}

/* Blocks start small (most databases hold a dozen keys) and double up to
 * a size that makes a block's own allocation rare beside its nodes. */
constexpr size_t kFirstBlock = 2048;
constexpr size_t kLargestBlock = 65536;

}  // namespace

struct DDBBlock {
   DDBBlock *next;
   size_t used;
   size_t size;
};

namespace {

inline size_t Aligned(size_t n)
{
   return (n + alignof(DDBNode) - 1) & ~(alignof(DDBNode) - 1);
}

/*
 * Full-sized blocks of destroyed databases, kept for the next large one: a
 * process that reads large descriptors one after another would otherwise
 * have the allocator hand those pages back to the kernel at every destroy
 * and fault them in again at the next read.  Small databases never draw
 * on it (their blocks stay small), and it holds at most kKeptBlocks.
 */
#if defined(__SANITIZE_ADDRESS__)
#define DDB_KEEP_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DDB_KEEP_BLOCKS 0
#endif
#endif
#ifndef DDB_KEEP_BLOCKS
#define DDB_KEEP_BLOCKS 16
#endif
/* None under AddressSanitizer: a kept block would hide a use of a
 * destroyed database's nodes from it. */
constexpr size_t kKeptBlocks = DDB_KEEP_BLOCKS;
/* Held for a few instructions only: a spin is all the list needs. */
std::atomic_flag gKeptBusy = ATOMIC_FLAG_INIT;
DDBBlock *gKept = nullptr;
size_t gKeptCount = 0;

struct KeptHold {
   KeptHold()
   {
      while (gKeptBusy.test_and_set(std::memory_order_acquire)) {
      }
   }
   ~KeptHold() { gKeptBusy.clear(std::memory_order_release); }
};

DDBBlock *TakeKept()
{
   KeptHold hold;
   DDBBlock *b = gKept;
   if (b != nullptr) {
      gKept = b->next;
      gKeptCount--;
   }
   return b;
}

void FreeBlock(DDBBlock *b)
{
   if (b->size == kLargestBlock) {
      KeptHold hold;
      if (gKeptCount < kKeptBlocks) {
         b->next = gKept;
         gKept = b;
         gKeptCount++;
         return;
      }
   }
   free(b);
}

/* Room for n bytes, aligned for a node, in db's newest block. */
void *TakeRoom(DDB *db, size_t n)
{
   DDBBlock *b = db->blocks;
   if (b == nullptr || b->size - b->used < n) {
      size_t size = b == nullptr ? kFirstBlock : std::min(b->size * 2, kLargestBlock);
      if (size < n) {
         size = n;
      }
      void *mem = size == kLargestBlock ? TakeKept() : nullptr;
      if (mem == nullptr) {
         mem = Util_SafeMalloc(Aligned(sizeof(DDBBlock)) + size);
      }
      DDBBlock *fresh = static_cast<DDBBlock *>(mem);
      fresh->used = 0;
      fresh->size = size;
      /* A block made for one large node goes behind the newest, whose
       * room is kept for the nodes after it. */
      if (b != nullptr && size == n && n > kLargestBlock) {
         fresh->next = b->next;
         b->next = fresh;
         fresh->used = n;
         return static_cast<char *>(mem) + Aligned(sizeof(DDBBlock));
      }
      fresh->next = b;
      db->blocks = b = fresh;
   }
   void *at = reinterpret_cast<char *>(b) + Aligned(sizeof(DDBBlock)) + b->used;
   b->used += n;
   return at;
}

}  // namespace

extern "C" {

DDB *DDB_Create(void)
{
   return static_cast<DDB *>(Util_SafeCalloc(1, sizeof(DDB)));
}

void DDB_Destroy(DDB *db)
{
   if (db == nullptr) {
      return;
   }
   /* Appended nodes whose values are their own go with their blocks. */
   uint32_t separate = db->separateNodes;
   for (DDBNode *n = db->head; n != nullptr && separate > 0;) {
      DDBNode *next = n->next;
      if (!ValueInNode(n)) {
         separate--;
      }
      FreeNode(n);
      n = next;
   }
   for (DDBBlock *b = db->blocks; b != nullptr;) {
      DDBBlock *next = b->next;
      FreeBlock(b);
      b = next;
   }
   free(db);
}

void DDB_Set(DDB *db, const char *key, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *value = Str_SafeVasprintf(nullptr, format, args);
   va_end(args);

   DDBNode **link = &db->head;
   for (; *link != nullptr; link = &(*link)->next) {
      DDBNode *n = *link;
      int c = strcmp(n->key, key);
      if (c == 0) {
         if (strcmp(n->value, value) != 0) {
            Log("DDB: \"%s\" = \"%s\" (was \"%s\")", key, value, n->value);
            if (!ValueInNode(n)) {
               free(n->value);
            } else {
               db->separateNodes++;
            }
            n->value = value;
            db->textLength -= n->valueLength;
            n->valueLength = strlen(value);
            db->textLength += n->valueLength;
         } else {
            free(value);
         }
         return;
      }
      if (c > 0) {
         break;
      }
   }

   VERIFY(db->count < UINT32_MAX);
   DDBNode *node = static_cast<DDBNode *>(Util_SafeMalloc(sizeof(DDBNode)));
   node->key = Util_SafeStrdup(key);
   node->value = value;
   node->keyLength = strlen(key);
   node->valueLength = strlen(value);
   node->next = *link;
   *link = node;
   db->count++;
   db->textLength += node->keyLength + node->valueLength;
   db->separateNodes++;
}

DDBNode *DDB_Append(DDB *db, DDBNode *last, const char *key, size_t keyLength,
                    const char *value, size_t valueLength)
{
   VERIFY(last != nullptr ? last->next == nullptr : db->head == nullptr);
   VERIFY(db->count < UINT32_MAX);
   VERIFY(keyLength <= SIZE_MAX / 2 - sizeof(DDBNode) && valueLength <= SIZE_MAX / 2);
   /* A key holds no NUL: where its value lies is found by its length. */
   VERIFY(memchr(key, '\0', keyLength) == nullptr);
   if (last != nullptr) {
      /* strcmp's order, from the lengths both sides know. */
      int c = memcmp(last->key, key, std::min(last->keyLength, keyLength));
      if (c > 0 || (c == 0 && last->keyLength >= keyLength)) {
         return nullptr;
      }
   }
   DDBNode *node =
      static_cast<DDBNode *>(TakeRoom(db, Aligned(sizeof(DDBNode) + keyLength + valueLength + 2)));
   node->key = reinterpret_cast<char *>(node + 1);
   node->keyLength = keyLength;
   node->valueLength = valueLength;
   memcpy(node->key, key, keyLength);
   node->key[keyLength] = '\0';
   node->value = node->key + keyLength + 1;
   memcpy(node->value, value, valueLength);
   node->value[valueLength] = '\0';
   node->next = nullptr;
   if (last != nullptr) {
      last->next = node;
   } else {
      db->head = node;
   }
   db->count++;
   db->textLength += keyLength + valueLength;
   return node;
}

char *DDB_Get(const DDB *db, const char *key)
{
   if (db == nullptr) {
      return nullptr;
   }
   const DDBNode *n = Find(db, key);
   return n != nullptr ? Util_SafeStrdup(n->value) : nullptr;
}

bool DDB_GetInt(const DDB *db, const char *key, int32_t *value)
{
   const DDBNode *n = db != nullptr ? Find(db, key) : nullptr;
   long long v;
   if (n == nullptr || !ParseSigned(n->value, &v) || v < INT32_MIN || v > INT32_MAX) {
      return false;
   }
   *value = (int32_t)v;
   return true;
}

bool DDB_GetUint64(const DDB *db, const char *key, uint64_t *value)
{
   const DDBNode *n = db != nullptr ? Find(db, key) : nullptr;
   unsigned long long v;
   if (n == nullptr || !ParseUnsigned(n->value, &v)) {
      return false;
   }
   *value = (uint64_t)v;
   return true;
}

void DDB_Unset(DDB *db, const char *key)
{
   for (DDBNode **link = &db->head; *link != nullptr; link = &(*link)->next) {
      DDBNode *n = *link;
      int c = strcmp(n->key, key);
      if (c > 0) {
         return;
      }
      if (c == 0) {
         *link = n->next;
         db->textLength -= n->keyLength + n->valueLength;
         if (!ValueInNode(n)) {
            db->separateNodes--;
         }
         FreeNode(n);
         db->count--;
         return;
      }
   }
}

char **DDB_ListKeys(const DDB *db)
{
   if (db == nullptr) {
      return nullptr;
   }
   char **keys = static_cast<char **>(Util_SafeCalloc((size_t)db->count + 1, sizeof(char *)));
   size_t i = 0;
   for (const DDBNode *n = db->head; n != nullptr; n = n->next) {
      keys[i++] = Util_SafeStrdup(n->key);
   }
   keys[i] = nullptr;
   return keys;
}

bool DDB_Equal(const DDB *a, const DDB *b)
{
   if (a == nullptr || b == nullptr || a->count != b->count) {
      return false;
   }
   const DDBNode *x = a->head, *y = b->head;
   for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
      if (strcmp(x->key, y->key) != 0 || strcmp(x->value, y->value) != 0) {
         return false;
      }
   }
   return x == nullptr && y == nullptr;
}

void DDB_Dump(const DDB *db)
{
   for (const DDBNode *n = db->head; n != nullptr; n = n->next) {
      Log("DDB: %20s = '%s'", n->key, n->value);
   }
}

}  // extern "C"
