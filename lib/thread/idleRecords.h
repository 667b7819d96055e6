/*
 * Small records of one kind that a thread let go of, kept for its next
 * requests: a steady stream of requests allocates nothing.  A record
 * released on another thread (a completion run by the poll thread) stays
 * there; a thread keeps at most a few and frees them when it ends.
 *
 * The list is reached through a plain initial-exec pointer: a thread_local
 * with a destructor is guarded, and in a shared library each test of that
 * guard is a call.  Internal to each file that includes it.
 */
#ifndef MISC_IDLERECORDS_H
#define MISC_IDLERECORDS_H

#include <cstdlib>
#include <type_traits>

#include "core/safeAlloc.h"

namespace {

/* Records made by new and freed by delete. */
template <typename T>
struct IdleRecordsNew {
   static T *Make() { return new T; }
   static void Free(T *record) { delete record; }
};

/* Records of a C structure that other code may also free(). */
template <typename T>
struct IdleRecordsMalloc {
   static T *Make() { return static_cast<T *>(Util_SafeMalloc(sizeof(T))); }
   static void Free(T *record) { free(record); }
};

template <typename T, typename Alloc = IdleRecordsNew<T>>
class IdleRecords {
public:
   static_assert(std::is_trivially_destructible_v<T>, "records are plain");

   /* A record with unset fields. */
   static T *Take()
   {
      List &l = Mine();
      return l.count > 0 ? l.records[--l.count] : Alloc::Make();
   }

   static void Release(T *record)
   {
      List &l = Mine();
      if (l.ended || l.count == kKept) {
         Alloc::Free(record);
         return;
      }
      l.records[l.count++] = record;
   }

private:
   static const int kKept = 8;

   struct List {
      T *records[kKept];
      int count = 0;
      bool ended = false;
      ~List()
      {
         ended = true;
         while (count > 0) {
            Alloc::Free(records[--count]);
         }
      }
   };

   static inline thread_local List *tList __attribute__((tls_model("initial-exec")));

   __attribute__((noinline)) static List &Start()
   {
      static thread_local List list;
      tList = &list;
      return list;
   }

   static List &Mine()
   {
      List *l = tList;
      return l != nullptr ? *l : Start();
   }
};

}  // namespace

#endif
