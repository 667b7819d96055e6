/*
 * The crypto library first used on a worker thread that a process's exit
 * handler stops, the way the API's poll threads end: that thread's error and
 * random-generator state must be freed before OpenSSL's tables go.  Run in a
 * child of its own, so that nothing earlier in this program has set OpenSSL
 * up; a leak checker in the child fails its exit status.
 */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace {

std::thread worker;
std::atomic<bool> used{false};
std::atomic<bool> done{false};
std::atomic<bool> stop{false};

void StopWorkerAtExit()
{
   stop.store(true);
   if (worker.joinable()) {
      worker.join();
   }
}

}  // namespace

/* Only run by the test below, in its child. */
TEST(CryptoThreadExit, DISABLED_FirstUseOnAThreadStoppedAtExit)
{
   atexit(StopWorkerAtExit);
   worker = std::thread([] {
      uint8_t mac[20];
      uint8_t random[16];
      bool ok = CryptoKeyedHash_Compute(CryptoKeyedHash_HMACSHA1(), "key", 3, "data", 4, mac,
                                        sizeof mac) == CRYPTO_ERROR_SUCCESS &&
                CryptoRandom_GetBytes(random, sizeof random) == CRYPTO_ERROR_SUCCESS;
      done.store(ok);
      used.store(true);
      while (!stop.load()) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   });
   while (!used.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   EXPECT_TRUE(done.load());
}

TEST(CryptoThreadExit, AWorkerThreadStoppedAtExitLeavesNothingBehind)
{
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      execl("/proc/self/exe", "crypto_tests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=CryptoThreadExit.DISABLED_FirstUseOnAThreadStoppedAtExit",
            static_cast<char *>(nullptr));
      _exit(127);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
}
