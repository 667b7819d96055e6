/*
 * Host-guest file copy: the one-job worker thread (hgFileCopyWorker.h).
 */
#include "hgFileCopy/hgFileCopyWorker.h"

#include <utility>

namespace hgfc {

Worker::Worker(std::function<void()> job) : job_(std::move(job)), thread_([this] { Run(); }) {}

Worker::~Worker()
{
   Stop();
}

std::unique_lock<std::mutex> Worker::Idle()
{
   std::unique_lock<std::mutex> lock(mutex_);
   idle_.wait(lock, [this] { return !busy_; });
   return lock;
}

void Worker::Post(std::unique_lock<std::mutex> lock)
{
   busy_ = true;
   lock.unlock();
   work_.notify_one();
}

void Worker::Stop()
{
   if (!thread_.joinable()) {
      return;
   }
   {
      std::unique_lock<std::mutex> lock = Idle();
      stop_ = true;
   }
   work_.notify_one();
   thread_.join();
}

void Worker::Run()
{
   std::unique_lock<std::mutex> lock(mutex_);
   for (;;) {
      work_.wait(lock, [this] { return busy_ || stop_; });
      if (!busy_) {
         return;
      }
      lock.unlock();
      job_();
      lock.lock();
      busy_ = false;
      idle_.notify_all();
   }
}

}  // namespace hgfc
