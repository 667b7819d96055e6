/*
 * Host-guest file copy: a thread that runs one job at a time beside the
 * copy (the host file's read ahead, its writes behind).
 *
 * The owner sets a job's inputs and reads its results only while the
 * worker is idle, holding the lock Idle() returns; the job itself runs
 * without the lock and publishes what it did by ending, so nothing it
 * touches needs a lock of its own.  Stop() waits for the job in hand
 * before the thread ends: an owner calls it before freeing anything the
 * job uses.
 */
#ifndef HGFILECOPY_WORKER_H
#define HGFILECOPY_WORKER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace hgfc {

class Worker {
public:
   /* Starts the thread; job runs on it once per Post. */
   explicit Worker(std::function<void()> job);
   ~Worker();

   Worker(const Worker &) = delete;
   Worker &operator=(const Worker &) = delete;

   /* Waits until no job is in hand; the lock held keeps it so. */
   std::unique_lock<std::mutex> Idle();

   /* Hands the job on, with the lock Idle() gave (released here). */
   void Post(std::unique_lock<std::mutex> lock);

   /* Waits for the job in hand and ends the thread; once is enough. */
   void Stop();

private:
   void Run();

   std::function<void()> job_;
   std::mutex mutex_;
   std::condition_variable work_;
   std::condition_variable idle_;
   bool busy_ = false;
   bool stop_ = false;
   std::thread thread_;   /* last: it starts once the rest is set */
};

}  // namespace hgfc

#endif
