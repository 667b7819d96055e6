/*
 * DynBuf growth, insertion, termination and copying; DynArray counts.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/panic.h"
#include "core/dynarray.h"
#include "core/dynbuf.h"

namespace {

/* Only the panic's own text on standard error, not the posted copy. */
inline void QuietPanic()
{
   // Called inside the death-test statements, so the setting changes in the child process only.
   Panic_SetPostMsg(false);
}

}  // namespace

namespace {

TEST(DynBuf, GrowthRule)
{
   // An empty buffer gets at least 128 bytes. Below 262144 the capacity doubles (262143 gives
   // 524286), and from there on it grows by 262144 (300000 gives 562144). A larger minimum wins,
   // as 500 does over 200. The last case shows that a minimum already met still makes the buffer
   // grow.
   struct Case {
      uint64_t capacity;
      uint64_t minimum;
      uint64_t expect;
   } cases[] = {
      {0, 1, 128},       {0, 1000, 1000},        {100, 150, 200},
      {100, 500, 500},   {300000, 300001, 562144}, {262143, 262144, 524286},
      {262144, 1, 524288},
   };
   for (const Case &c : cases) {
      DynBuf b;
      DynBuf_InitWithMemory(&b, c.capacity, c.capacity != 0 ? malloc(c.capacity) : nullptr);
      ASSERT_TRUE(DynBuf_Enlarge(&b, c.minimum));
      EXPECT_EQ(c.expect, b.capacity) << c.capacity << " -> " << c.minimum;
      DynBuf_Destroy(&b);
   }
}

TEST(DynBuf, AppendInsertAndGetString)
{
   DynBuf b;
   DynBuf_Init(&b);
   EXPECT_TRUE(DynBuf_Append(&b, nullptr, 0));  // nothing to do, no storage needed
   EXPECT_EQ(nullptr, b.data);
   ASSERT_TRUE(DynBuf_Append(&b, "x", 1));
   EXPECT_EQ(128u, b.capacity);
   ASSERT_TRUE(DynBuf_Append(&b, "world", 5));
   // Inserting at 0 moves "xworld" up by six, so offset 7 in the next call lies between the x and
   // "world".
   ASSERT_TRUE(DynBuf_Insert(&b, 0, "hello ", 6));
   ASSERT_TRUE(DynBuf_Insert(&b, 7, "-", 1));
   EXPECT_EQ("hello x-world", std::string(b.data, b.length));
   // The caller takes over the storage and must free it; the buffer is left without any.
   char *s = DynBuf_GetString(&b);
   EXPECT_STREQ("hello x-world", s);
   EXPECT_EQ(nullptr, b.data);
   EXPECT_EQ(0u, b.capacity);
   free(s);

   DynBuf e;
   DynBuf_Init(&e);
   char *empty = DynBuf_GetString(&e);
   EXPECT_STREQ("", empty);
   free(empty);

   // A full buffer grows by the rule before it is terminated.
   DynBuf full;
   DynBuf_Init(&full);
   DynBuf_Attach(&full, 3, strdup("ab"));  // three bytes incl. the NUL
   char *t = DynBuf_GetString(&full);
   // The attached NUL counts as data, so a second one is added after it. That is why four bytes
   // are compared.
   EXPECT_EQ(0, memcmp(t, "ab\0", 4));
   free(t);
}

TEST(DynBuf, WrapAroundFailsAndLeavesBufferAlone)
{
   DynBuf b;
   DynBuf_Init(&b);
   ASSERT_TRUE(DynBuf_Append(&b, "abc", 3));
   char *data = b.data;
   // 3 + UINT64_MAX wraps round to 2, which would look as if it fitted. The call has to fail
   // before it moves or reads anything.
   EXPECT_FALSE(DynBuf_Insert(&b, 0, "x", UINT64_MAX));
   EXPECT_EQ(data, b.data);
   EXPECT_EQ(3u, b.length);
   // A capacity whose growth wraps 64 bits.
   DynBuf fake = {data, 0, UINT64_MAX - 5};
   // fake borrows the block that b owns, so only b is destroyed.
   EXPECT_FALSE(DynBuf_Enlarge(&fake, 1));
   EXPECT_EQ(UINT64_MAX - 5, fake.capacity);
   DynBuf_Destroy(&b);
}

TEST(DynBuf, TrimCopyDetachAndStrings)
{
   DynBuf b;
   DynBuf_Init(&b);
   EXPECT_TRUE(DynBuf_Trim(&b));
   EXPECT_EQ(nullptr, b.data);
   EXPECT_EQ(0u, b.capacity);
   ASSERT_TRUE(DynBuf_Append(&b, "12345", 5));
   DynBuf c;
   ASSERT_TRUE(DynBuf_Copy(&b, &c));
   EXPECT_EQ(b.capacity, c.capacity);  // the source's capacity, not its length
   EXPECT_EQ("12345", std::string(c.data, c.length));
   EXPECT_TRUE(DynBuf_Trim(&b));
   EXPECT_EQ(5u, b.capacity);
   void *d = DynBuf_Detach(&b);
   EXPECT_EQ(5u, b.length);  // kept until the buffer is initialised again
   free(d);
   DynBuf_Destroy(&c);

   DynBuf s;
   // The buffer takes over the string. Its NUL counts towards the capacity, not the length.
   DynBuf_InitWithString(&s, strdup("abc"));
   EXPECT_EQ(3u, s.length);
   EXPECT_EQ(4u, s.capacity);
   DynBuf_Destroy(&s);
   DynBuf_InitWithString(&s, nullptr);
   EXPECT_EQ(nullptr, s.data);
   DynBuf_InitWithMemory(&s, 64, malloc(64));
   EXPECT_EQ(0u, s.length);
   EXPECT_EQ(64u, s.capacity);
   DynBuf_Destroy(&s);
}

TEST(DynBuf, LocatedFormsPanicNamingTheCaller)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   DynBuf b;
   DynBuf_Init(&b);
   DynBuf_SafeAppend(&b, "ok", 2);
   EXPECT_EQ(2u, b.length);
   // The comma expression silences the posted copy first, then panics, all in the child. With two
   // bytes stored, adding UINT64_MAX wraps, and the message must carry the file and line passed
   // in.
   EXPECT_EXIT((QuietPanic(), DynBuf_SafeInternalInsert(&b, 0, "x", UINT64_MAX, "caller.c", 31)),
               ::testing::ExitedWithCode(255),
               "^Unrecoverable memory allocation failure at caller.c:31\n$");
   DynBuf fake = {b.data, 0, UINT64_MAX - 5};
   EXPECT_EXIT((QuietPanic(), DynBuf_SafeInternalEnlarge(&fake, 1, "e.c", 9)),
               ::testing::ExitedWithCode(255), "at e.c:9\n$");
   DynBuf_Destroy(&b);
}

int CompareInts(const void *a, const void *b)
{
   int x = *static_cast<const int *>(a);
   int y = *static_cast<const int *>(b);
   // Gives -1, 0 or 1 without the overflow that x - y could run into.
   return (x > y) - (x < y);
}

TEST(DynArray, CountsCapacityAndSort)
{
   DynArray a;
   ASSERT_TRUE(DynArray_Init(&a, 5, 24));
   EXPECT_EQ(5u, DynArray_Count(&a));
   // Five elements of 24 bytes need 120, which the growth rule raises to 128. That still holds
   // only five whole elements.
   EXPECT_EQ(128u, a.buf.capacity);
   EXPECT_EQ(5u, DynArray_AllocCount(&a));
   char *block = a.buf.data;
   memset(block, 7, 24);
   // Shrinking keeps the block and its contents: byte 23 is the last of element 0.
   ASSERT_TRUE(DynArray_SetCount(&a, 2));
   EXPECT_EQ(block, a.buf.data);
   EXPECT_EQ(7, block[23]);
   // Index 2 equals the count, so it is out of range even though storage exists there.
   EXPECT_EQ(nullptr, DynArray_AddressOf(&a, 2));
   DynArray_Destroy(&a);

   DynArray big;
   ASSERT_TRUE(DynArray_Init(&big, 0, UINT64_MAX / 2));
   EXPECT_FALSE(DynArray_SetCount(&big, 3));  // the product would wrap
   EXPECT_EQ(0u, DynArray_Count(&big));
   DynArray_Destroy(&big);

   DynArray ints;
   ASSERT_TRUE(DynArray_Init(&ints, 0, sizeof(int)));
   const int values[] = {5, -1, 9, 3, 3, 0};
   // The count is set first so that there is storage for the six values copied in next.
   ASSERT_TRUE(DynArray_SetCount(&ints, 6));
   memcpy(ints.buf.data, values, sizeof values);
   DynArray_QSort(&ints, CompareInts);
   const int *sorted = reinterpret_cast<const int *>(ints.buf.data);
   EXPECT_EQ(-1, sorted[0]);
   EXPECT_EQ(0, sorted[1]);
   EXPECT_EQ(9, sorted[5]);
   DynArray_Destroy(&ints);
}

}  // namespace
