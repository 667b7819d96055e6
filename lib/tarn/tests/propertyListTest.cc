/*
 * Property-list handles: appending, reading by index, invalid strings,
 * empty blobs, handle entries, wiping of secrets, and the raw-list
 * operations of the core.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "tarn/tests/tarnTestUtil.h"

namespace {

// What the free hook saw of the watched block.
const void *watched = nullptr;
// Counts the bytes to inspect without the terminator; the case that sets it uses strlen of the
// secret.
size_t watchedLength = 0;
bool watchedFreed = false;
bool watchedZero = false;

// Stands in for free while it is installed, so it can look at the bytes while the block is still
// valid. Blocks other than the watched one are told apart by address alone and go straight to
// free.
void WatchingFree(void *block)
{
   if (block == watched) {
      watchedFreed = true;
      // Starts as true, and one non-zero byte turns it false for good. With a watched length of 0
      // it would stay true without checking anything.
      watchedZero = true;
      for (size_t i = 0; i < watchedLength; i++) {
         watchedZero = watchedZero && static_cast<const char *>(block)[i] == '\0';
      }
   }
   // The hook has to release the block itself, and only after the scan, because reading freed
   // memory is undefined.
   free(block);
}

// Goes from a handle to the raw list behind it, for tests that need the entries or the setters of
// the core. A failed lookup is recorded as a test failure but does not stop the caller.
TarnPropertyList *ListOf(TarnHandle handle)
{
   void *object = nullptr;
   EXPECT_NE(CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_PROPERTY_LIST, &object), nullptr);
   return static_cast<TarnPropertyList *>(object);
}

TEST(TarnPropertyLists, EdgeCases)
{
   tarntest::Init();
   // Each check gets a new empty list and may release it itself; the loop below notices that.
   struct Case {
      const char *what;
      std::function<void(TarnHandle list)> check;
   };
   const Case cases[] = {
      {"two appends of one id, read by index",
       [](TarnHandle list) {
          // Arguments are id and value pairs closed by a 0 id. Appending does not replace, so the
          // same id twice gives two entries.
          ASSERT_EQ(TarnPropertyList_AppendProperties(list, TARN_PROPERTY_EVENT_USER_MSG_ID, "first",
                                                      TARN_PROPERTY_EVENT_USER_MSG_ID, "second", 0),
                    TARN_OK);
          EXPECT_EQ(TarnPropertyList_GetNumProperties(list, TARN_PROPERTY_EVENT_USER_MSG_ID), 2);
          char *text = nullptr;
          // Index 1 picks the second entry of this id in append order, while the call without an
          // index further down gets the first. Each string read is the caller's to free.
          ASSERT_EQ(TarnPropertyList_GetIndexedProperties(list, 0, TARN_PROPERTY_EVENT_USER_MSG_ID,
                                                          1, &text, 0),
                    TARN_OK);
          EXPECT_STREQ(text, "second");
          free(text);
          ASSERT_EQ(TarnPropertyList_GetProperties(list, TARN_PROPERTY_EVENT_USER_MSG_ID, &text, 0),
                    TARN_OK);
          EXPECT_STREQ(text, "first");
          free(text);
       }},
      {"a missing id",
       [](TarnHandle list) {
          // The 42 shows whether the variable is written. A plain read of a missing id succeeds
          // and leaves it alone, so a caller has to set a default first; only the indexed read
          // reports the missing entry.
          int32_t value = 42;
          EXPECT_EQ(TarnPropertyList_GetProperties(list, TARN_PROPERTY_FILE_UNIXPERMS, &value, 0),
                    TARN_OK);
          EXPECT_EQ(value, 42);
          EXPECT_EQ(TarnPropertyList_GetIndexedProperties(list, 0, TARN_PROPERTY_FILE_UNIXPERMS, 0,
                                                          &value, 0),
                    TARN_E_UNRECOGNIZED_PROPERTY);
          EXPECT_EQ(TarnPropertyList_Remove(list, TARN_PROPERTY_FILE_UNIXPERMS), TARN_OK);
       }},
      {"invalid UTF-8 leaves an entry without a value",
       [](TarnHandle list) {
          // The byte c3 opens a two-byte UTF-8 sequence, and the string ends before the second
          // byte.
          EXPECT_EQ(TarnPropertyList_AppendProperties(list, TARN_PROPERTY_GUEST_AUTH_USERNAME,
                                                      "bad \xc3", 0),
                    TARN_E_INVALID_UTF8_STRING);
          // The failed append still counts as one entry. Reading it succeeds and overwrites the
          // pointer with null, so a caller must be ready for a null string after TARN_OK.
          EXPECT_EQ(TarnPropertyList_GetNumProperties(list, TARN_PROPERTY_GUEST_AUTH_USERNAME), 1);
          char *text = (char *)"untouched";
          EXPECT_EQ(TarnPropertyList_GetProperties(list, TARN_PROPERTY_GUEST_AUTH_USERNAME, &text, 0),
                    TARN_OK);
          EXPECT_EQ(text, nullptr);
       }},
      {"a blob of length 0",
       [](TarnHandle list) {
          // A blob takes two arguments, length and then data. With length 0 the data pointer is
          // not kept, and both outputs are overwritten: 9 becomes 0 and the pointer becomes null.
          ASSERT_EQ(TarnPropertyList_AppendProperties(list, TARN_PROPERTY_DEBUGSTUB_EVENT_BLOB, 0,
                                                      "x", 0),
                    TARN_OK);
          int32_t length = 9;
          uint8_t *data = (uint8_t *)"y";
          EXPECT_EQ(TarnPropertyList_GetProperties(list, TARN_PROPERTY_DEBUGSTUB_EVENT_BLOB,
                                                   &length, &data, 0),
                    TARN_OK);
          EXPECT_EQ(length, 0);
          EXPECT_EQ(data, nullptr);
       }},
      {"the other types",
       [](TarnHandle list) {
          int marker = 0;
          // Variable arguments are not converted to the type the callee reads, so the 64-bit value
          // needs its cast; a bare -5 would be passed as an int.
          ASSERT_EQ(TarnPropertyList_AppendProperties(
                       list, TARN_PROPERTY_FILE_ATTRIBUTE_READONLY, 1, TARN_PROPERTY_FILE_STAT_DATE,
                       (int64_t)-5, TARN_PROPERTY_VM_ENCRYPTION_KEY, &marker,
                       TARN_PROPERTY_FILE_WINATTRIBS, 17, 0),
                    TARN_OK);
          bool flag = false;
          int64_t date = 0;
          void *pointer = nullptr;
          int32_t attributes = 0;
          EXPECT_EQ(TarnPropertyList_GetProperties(list, TARN_PROPERTY_FILE_ATTRIBUTE_READONLY,
                                                   &flag, TARN_PROPERTY_FILE_STAT_DATE, &date,
                                                   TARN_PROPERTY_VM_ENCRYPTION_KEY, &pointer,
                                                   TARN_PROPERTY_FILE_WINATTRIBS, &attributes, 0),
                    TARN_OK);
          EXPECT_TRUE(flag);
          EXPECT_EQ(date, -5);
          EXPECT_EQ(pointer, &marker);
          EXPECT_EQ(attributes, 17);
          // An id without a definition gives no type for its value, so the append is refused.
          EXPECT_EQ(TarnPropertyList_AppendProperties(list, 999999, 1, 0),
                    TARN_E_UNRECOGNIZED_PROPERTY);
       }},
      {"a handle entry is released once with the list",
       [](TarnHandle list) {
          // Follows the reference count: 1 after allocation, 2 once the list holds the handle, 3
          // after a read hands out another reference, and back to 1 when both the read reference
          // and the list are released.
          CastwellHandleState *job =
             CastwellAllocateHandle(TARN_HANDLETYPE_JOB, nullptr, nullptr, nullptr);
          ASSERT_NE(job, nullptr);
          TarnHandle id = job->id;
          ASSERT_EQ(TarnPropertyList_AppendProperties(list, TARN_PROPERTY_JOB_RESULT_HANDLE, id, 0),
                    TARN_OK);
          EXPECT_EQ(CastwellGetHandleRefCount(id), 2);
          TarnHandle out = 0;
          ASSERT_EQ(TarnPropertyList_GetProperties(list, TARN_PROPERTY_JOB_RESULT_HANDLE, &out, 0),
                    TARN_OK);
          EXPECT_EQ(out, id);
          EXPECT_EQ(CastwellGetHandleRefCount(id), 3);
          Tarn_ReleaseHandle(out);
          // Releases the list inside the check, because the count can drop to 1 only when the
          // entry is freed.
          tarntest::ReleaseAndDrain(list);
          EXPECT_EQ(CastwellGetHandleRefCount(id), 1);
          tarntest::ReleaseAndDrain(id);
       }},
      {"a sensitive string is zeroed before it is freed",
       [](TarnHandle list) {
          ASSERT_EQ(TarnPropertyList_AppendProperties(list, TARN_PROPERTY_GUEST_AUTH_PASSWORD,
                                                      "hunter2", 0),
                    TARN_OK);
          TarnPropertyValue *entry = ListOf(list)->properties;
          ASSERT_NE(entry, nullptr);
          EXPECT_TRUE(entry->sensitive);
          // The address has to be noted before the release, as the entry is gone afterwards.
          // Nothing is dereferenced through it later except inside the hook.
          watched = entry->value.strValue;
          watchedLength = strlen("hunter2");
          watchedFreed = watchedZero = false;
          // The hook is in place only around the release and is taken out before the expectations,
          // so later frees go the ordinary way.
          CastwellSetFreeHook(WatchingFree);
          tarntest::ReleaseAndDrain(list);
          CastwellSetFreeHook(nullptr);
          EXPECT_TRUE(watchedFreed);
          EXPECT_TRUE(watchedZero);
       }},
   };
   // A failed ASSERT inside a check returns from that lambda only, so the list is still cleaned up
   // here and the remaining cases run.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TarnHandle list = 0;
      ASSERT_EQ(TarnPropertyList_Create(&list), TARN_OK);
      c.check(list);
      // Two of the checks have already released their list. Its number then no longer reports the
      // property list type, which prevents a second release.
      if (Tarn_GetHandleType(list) == TARN_HANDLETYPE_PROPERTY_LIST) {
         tarntest::ReleaseAndDrain(list);
      }
   }
   // Bad arguments differ by call: counting on handle 0 quietly gives 0, while creating into null
   // and clearing an unknown handle return an error.
   EXPECT_EQ(TarnPropertyList_Create(nullptr), TARN_E_INVALID_ARG);
   EXPECT_EQ(TarnPropertyList_GetNumProperties(0, 1), 0);
   EXPECT_EQ(TarnPropertyList_RemoveAll(12345), TARN_E_INVALID_ARG);
}

TEST(TarnPropertyLists, AllocationFailuresLeaveNoHandle)
{
   tarntest::Init();
   // Starts at a non-zero number so that the reset to 0 on failure can be seen.
   TarnHandle list = 77;
   uint32_t live = CastwellGetLiveHandleCount();
   // The byte ff never occurs in UTF-8, so the list fails while it is being filled. The half-built
   // list must not stay behind as a live handle.
   EXPECT_EQ(TarnPropertyList_AllocPropertyList(0, &list, TARN_PROPERTY_GUEST_AUTH_USERNAME,
                                                "\xff", 0),
             TARN_E_INVALID_UTF8_STRING);
   EXPECT_EQ(list, 0u);
   // Final releases can be queued, so they are run before the live count is compared.
   CastwellRunPendingFinalReleases();
   EXPECT_EQ(CastwellGetLiveHandleCount(), live);
   ASSERT_EQ(TarnPropertyList_AllocPropertyList(0, &list, TARN_PROPERTY_FILE_UNIXOWNERID, 1000, 0),
             TARN_OK);
   // Appending to an unknown handle reports TARN_E_INVALID_HANDLE, unlike the removal in the test
   // above, which reports TARN_E_INVALID_ARG.
   EXPECT_EQ(TarnPropertyList_AppendProperties(list + 1, TARN_PROPERTY_FILE_UNIXOWNERID, 1, 0),
             TARN_E_INVALID_HANDLE);
   tarntest::ReleaseAndDrain(list);
}

TEST(TarnPropertyLists, RawListsCopyCloneAndMove)
{
   tarntest::Init();
   // These lists live on the stack and have no handle, so nothing frees their entries unless the
   // test does so at the end.
   TarnPropertyList a{nullptr}, b{nullptr}, c{nullptr};
   ASSERT_EQ(TarnPropertyList_SetString(&a, 10, "x"), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetInteger(&a, 11, 5), TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetBlob(&a, 12, 2, (const uint8_t *)"ab"), TARN_OK);
   // Setting an id that is already there replaces its value. The move further down shows it: only
   // one entry with id 11 arrives in b.
   ASSERT_EQ(TarnPropertyList_SetInteger(&a, 11, 6), TARN_OK);

   EXPECT_EQ(TarnPropertyList_CopyProperty(&a, 10, TARN_PROPERTYTYPE_STRING, &b), TARN_OK);
   EXPECT_EQ(TarnPropertyList_CopyProperty(&a, 10, TARN_PROPERTYTYPE_INTEGER, &b),
             TARN_E_TYPE_MISMATCH);
   EXPECT_EQ(TarnPropertyList_CopyProperty(&a, 99, TARN_PROPERTYTYPE_INTEGER, &b),
             TARN_E_UNRECOGNIZED_PROPERTY);
   // TARN_PROPERTYTYPE_ANY does not work as a wildcard here and gives the same error as a missing
   // id, although id 10 exists. TARN_PROPERTYTYPE_POINTER, by contrast, is accepted for the
   // string.
   EXPECT_EQ(TarnPropertyList_CopyProperty(&a, 10, TARN_PROPERTYTYPE_ANY, &b),
             TARN_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(TarnPropertyList_CopyProperty(&a, 10, TARN_PROPERTYTYPE_POINTER, &b), TARN_OK);
   EXPECT_EQ(TarnPropertyList_CopyProperty(nullptr, 10, TARN_PROPERTYTYPE_STRING, &b),
             TARN_E_INVALID_ARG);
   // Two copies of id 10 succeeded, yet b holds one, so a copy replaces where a move adds.
   EXPECT_EQ(CastwellPropertyListCount(&b, 10), 1);

   for (TarnPropertyValue *e = a.properties; e != nullptr; e = e->next) {
      e->sensitive = true;
   }
   // The clone comes out with no dirty entry and its first entry not sensitive, while the source
   // keeps its dirty state.
   ASSERT_EQ(TarnPropertyList_Clone(&a, &c, true), TARN_OK);
   EXPECT_FALSE(CastwellPropertyListAnyDirty(&c));
   EXPECT_TRUE(CastwellPropertyListAnyDirty(&a));
   int size = 0;
   uint8_t *bytes = nullptr;
   ASSERT_EQ(TarnPropertyList_GetBlob(&c, 12, 0, &size, &bytes), TARN_OK);
   // The blob has no terminator, so the string is built from the returned size.
   EXPECT_EQ(std::string((char *)bytes, (size_t)size), "ab");
   free(bytes);
   EXPECT_FALSE(c.properties->sensitive);

   // Moved entries go to the tail in order, so b reads 10 and then 11.
   CastwellPropertyListMoveEntries(&a, 11, &b);
   EXPECT_EQ(CastwellPropertyListCount(&a, 11), 0);
   EXPECT_EQ(CastwellPropertyListCount(&b, 11), 1);
   EXPECT_EQ(b.properties->propertyID, 10);
   EXPECT_EQ(b.properties->next->propertyID, 11);
   // Id 0 moves the whole list. The entries are added without replacing, so the 10 from c joins
   // the one in b and the count becomes 2.
   CastwellPropertyListMoveEntries(&c, 0, &b);
   EXPECT_EQ(c.properties, nullptr);
   EXPECT_EQ(CastwellPropertyListCount(&b, 10), 2);
   // Removes one entry per call, not all with that id: 2 becomes 1.
   EXPECT_EQ(TarnPropertyList_RemoveFromImpl(&b, 10), TARN_OK);
   EXPECT_EQ(CastwellPropertyListCount(&b, 10), 1);
   EXPECT_EQ(TarnPropertyList_RemoveFromImpl(nullptr, 10), TARN_E_INVALID_ARG);

   CastwellHandleState *job = CastwellAllocateHandle(TARN_HANDLETYPE_JOB, nullptr, nullptr, nullptr);
   ASSERT_EQ(TarnPropertyList_SetHandle(&b, 3010, job->id), TARN_OK);
   TarnHandle out = 0;
   ASSERT_EQ(TarnPropertyList_GetHandle(&b, 3010, 0, &out), TARN_OK);
   EXPECT_EQ(out, job->id);
   EXPECT_EQ(CastwellGetHandleRefCount(job->id), 3);
   Tarn_ReleaseHandle(out);
   // Setting 0 over the stored handle gives up the list's reference. The count runs 1, 2 after the
   // first set, 3 after the read, 2 after the release and 1 here.
   ASSERT_EQ(TarnPropertyList_SetHandle(&b, 3010, 0), TARN_OK);
   EXPECT_EQ(CastwellGetHandleRefCount(job->id), 1);
   EXPECT_EQ(TarnPropertyList_GetHandle(&b, 10, 0, &out), TARN_E_TYPE_MISMATCH);

   // The move has already emptied c, so this also covers freeing a list without entries.
   CastwellFreePropertyListEntries(&a);
   CastwellFreePropertyListEntries(&b);
   CastwellFreePropertyListEntries(&c);
   tarntest::ReleaseAndDrain(job->id);
}

TEST(TarnPropertyLists, AListSetsTheHandlesProperties)
{
   tarntest::Init();
   CastwellHandleState *vm = CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr, nullptr);
   TarnHandle list = 0;
   ASSERT_EQ(TarnPropertyList_Create(&list), TARN_OK);
   // Fills the list through its raw object, so the handle-level call below reads what the core
   // setter stored.
   ASSERT_EQ(TarnPropertyList_SetInt64(ListOf(list), TARN_PROPERTY_USER_CONTEXT, 99), TARN_OK);
   EXPECT_EQ(Tarn_SetPropertiesFromList(vm->id, list), TARN_OK);
   EXPECT_EQ(vm->userContext, 99);
   ASSERT_EQ(TarnPropertyList_SetString(ListOf(list), TARN_PROPERTY_VM_NAME, "x"), TARN_OK);
   // The user context alone could be set on this VM handle, but the added name makes the call fail
   // because the handle is not a working copy.
   EXPECT_EQ(Tarn_SetPropertiesFromList(vm->id, list), (TarnError)TARN_E_NOT_A_WORKING_COPY);
   // A live handle of the wrong type in the list position is an invalid argument.
   EXPECT_EQ(Tarn_SetPropertiesFromList(vm->id, vm->id), TARN_E_INVALID_ARG);
   tarntest::ReleaseAndDrain(list);
   tarntest::ReleaseAndDrain(vm->id);
}

}  // namespace
