#include "thread_pool.h"

#include <algorithm>

namespace kx {

ThreadPool::Impl::Impl(unsigned count) : threads(std::max(1u, count)) {
  // The calling thread of each job is one of the pool's threads.
  workers_.reserve(threads - 1);
  try {
    for (unsigned i = 1; i < threads; ++i) {
      workers_.emplace_back([this] { workerLoop(); });
    }
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
      worker.join();
    }
    throw Error(ErrorCode::OutOfMemory,
                "cannot start " + std::to_string(threads - 1) + " worker threads");
  }
}

ThreadPool::Impl::~Impl() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
}

void ThreadPool::Impl::drain(Job& job) noexcept {
  for (;;) {
    const uint64_t chunk = job.next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= job.chunks) {
      return;
    }
    job.work(job.context, chunk);
  }
}

void ThreadPool::Impl::workerLoop() noexcept {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (job_ != nullptr && generation_ != seen); });
    if (stopping_) {
      return;
    }
    seen = generation_;
    Job& job = *job_;
    ++working_;
    lock.unlock();
    drain(job);
    lock.lock();
    if (--working_ == 0) {
      done_.notify_one();
    }
  }
}

void ThreadPool::Impl::run(uint64_t chunks, Work work, void* context) {
  if (chunks == 0) {
    return;
  }
  Job job;
  job.work = work;
  job.context = context;
  job.chunks = chunks;
  if (workers_.empty() || chunks == 1) {
    drain(job);
    return;
  }
  std::lock_guard serial(runMutex_);
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    ++generation_;
  }
  wake_.notify_all();
  drain(job);
  // Late workers must not join a job whose chunks are all taken; those that
  // joined are waited for, since they may still be running their last chunk.
  std::unique_lock lock(mutex_);
  job_ = nullptr;
  done_.wait(lock, [&] { return working_ == 0; });
}

// --- ThreadPool ------------------------------------------------------------

ThreadPool::ThreadPool(unsigned threads)
    : impl_(std::make_unique<Impl>(threads != 0 ? threads : std::thread::hardware_concurrency())) {}

ThreadPool::~ThreadPool() = default;

unsigned ThreadPool::size() const noexcept { return impl_->threads; }

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool;
  return pool;
}

} // namespace kx
