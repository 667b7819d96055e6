/*
 * Waiting for an event a test expects: a condition polled until it holds,
 * with one deadline for every test.  The deadline is not a measure of
 * speed; it only turns an event that never comes into a failure instead
 * of a hang, so it is far beyond any stall of a loaded machine running the
 * sanitizers, and below the test runner's own time-out, so that the
 * failure is still reported by the test.
 */
#ifndef TESTSUPPORT_EVENTWAIT_H
#define TESTSUPPORT_EVENTWAIT_H

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

constexpr std::chrono::milliseconds kEventDeadline = std::chrono::minutes(2);
constexpr int kEventDeadlineMs = static_cast<int>(kEventDeadline.count());

/* TRUE once condition holds; FALSE when the deadline passes first. */
inline bool WaitUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds deadline = kEventDeadline)
{
   auto end = std::chrono::steady_clock::now() + deadline;
   while (!condition()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

}  // namespace testsupport

#endif
