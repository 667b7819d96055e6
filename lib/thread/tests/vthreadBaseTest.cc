/*
 * Thread identity: default names from the kernel id, prefixes, cutting,
 * forgetting, the signal depth and re-reading the id after fork.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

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

} // namespace
