/*
 * Thread identity: default names from the kernel id, prefixes, cutting,
 * forgetting, the signal depth, re-reading the id after fork, and a new
 * thread kept off its maker's processor.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread/vthreadBase.h"

namespace {

std::string
HostName()
{
   return "host-" + std::to_string((unsigned long)syscall(SYS_gettid));
}

TEST(VThreadBase, UnnamedThreadIsNamedByKernelId)
{
   std::thread([] {
      EXPECT_EQ(VThreadBase_CurID(), (uint32_t)syscall(SYS_gettid));
      EXPECT_EQ(std::string(VThreadBase_CurName()), HostName());
      EXPECT_TRUE(pthread_equal(VThreadBase_CurPthread(), pthread_self()));
   }).join();
}

TEST(VThreadBase, NamesAreSetCutAndForgotten)
{
   std::thread([] {
      VThreadBase_SetName("worker");
      EXPECT_STREQ(VThreadBase_CurName(), "worker");

      VThreadBase_SetName("0123456789012345678901234567890123456789");
      EXPECT_STREQ(VThreadBase_CurName(), "0123456789012345678901234567890");

      /* A two-byte character straddling the limit is left out whole. */
      std::string accented = std::string(30, 'a') + "\xC3\xA9" + "b";
      VThreadBase_SetName(accented.c_str());
      EXPECT_EQ(std::string(VThreadBase_CurName()), std::string(30, 'a'));

      VThreadBase_SetNamePrefix("poll");
      EXPECT_EQ(std::string(VThreadBase_CurName()),
                "poll-" + std::to_string((unsigned long)syscall(SYS_gettid)));

      VThreadBase_ForgetName();
      EXPECT_EQ(std::string(VThreadBase_CurName()), HostName());
   }).join();
}

TEST(VThreadBase, SignalDepth)
{
   EXPECT_FALSE(VThreadBase_IsInSignal());
   VThreadBase_SetIsInSignal(true);
   VThreadBase_SetIsInSignal(true);
   EXPECT_TRUE(VThreadBase_IsInSignal());
   VThreadBase_SetIsInSignal(false);
   EXPECT_TRUE(VThreadBase_IsInSignal());
   VThreadBase_SetIsInSignal(false);
   EXPECT_FALSE(VThreadBase_IsInSignal());
}

TEST(VThreadBase, ChildOfForkRereadsItsId)
{
   uint32_t parentId = VThreadBase_CurID();
   int pipeFds[2];
   ASSERT_EQ(pipe(pipeFds), 0);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      uint32_t id = VThreadBase_CurID();
      bool ok = id == (uint32_t)getpid() && id != parentId;
      ssize_t n = write(pipeFds[1], &ok, 1);
      _exit(n == 1 ? 0 : 1);
   }
   bool childOk = false;
   ASSERT_EQ(read(pipeFds[0], &childOk, 1), 1);
   int status;
   waitpid(pid, &status, 0);
   close(pipeFds[0]);
   close(pipeFds[1]);
   EXPECT_TRUE(childOk);
   EXPECT_EQ(VThreadBase_CurID(), parentId);
}

/* A thread made while its maker runs on the first of the processors a case
 * allows the process, kept off that processor: the processors it may run
 * on. */
TEST(VThreadBase, ANewThreadIsKeptOffItsMakersProcessor)
{
   cpu_set_t saved;
   ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
   std::vector<int> mine;
   for (int c = 0; c < CPU_SETSIZE && mine.size() < 2; c++) {
      if (CPU_ISSET(c, &saved)) {
         mine.push_back(c);
      }
   }
   struct Case {
      const char *what;
      std::vector<int> allowed;   // the process's processors, the maker's first
      std::vector<int> expected;  // the new thread's
   };
   std::vector<Case> cases = {{"one processor: left as it is", {mine[0]}, {mine[0]}}};
   if (mine.size() == 2) {
      cases.push_back({"two processors: the other one", {mine[0], mine[1]}, {mine[1]}});
   }
   for (const Case &c : cases) {
      // Pinned to the first to be there, then allowed all of them, as a
      // thread that just ran on the first is.
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(c.allowed[0], &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      ASSERT_EQ(sched_getcpu(), c.allowed[0]) << c.what;
      for (int cpu : c.allowed) {
         CPU_SET(cpu, &set);
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      std::mutex lock;
      std::condition_variable cv;
      bool go = false;
      std::thread worker([&] {
         std::unique_lock<std::mutex> hold(lock);
         cv.wait(hold, [&] { return go; });
      });
      bool stayed = sched_getcpu() == c.allowed[0];
      VThreadBase_KeepOffCurrentProcessor(worker.native_handle());
      stayed = stayed && sched_getcpu() == c.allowed[0];
      cpu_set_t got;
      ASSERT_EQ(pthread_getaffinity_np(worker.native_handle(), sizeof got, &got), 0);
      {
         std::lock_guard<std::mutex> hold(lock);
         go = true;
      }
      cv.notify_one();
      worker.join();
      if (!stayed) {
         continue;   // the maker moved on the way: nothing to tell
      }
      std::vector<int> seen;
      for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
         if (CPU_ISSET(cpu, &got)) {
            seen.push_back(cpu);
         }
      }
      EXPECT_EQ(seen, c.expected) << c.what;
   }
   ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

} // namespace
