// The worker pool's inside: persistent threads that wait for a job, take
// chunks of it by an atomic counter, and go back to waiting. A worker that
// has just finished keeps watching for the next job for a short while before
// it sleeps, so launches in quick succession (a preview being redrawn, a
// batch of images) start on every thread at once instead of paying a wake-up
// per thread.
#ifndef KX_RUNTIME_THREAD_POOL_H
#define KX_RUNTIME_THREAD_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "kx/support.hpp"

namespace kx {

struct ThreadPool::Impl {
  // Runs work(context, chunk) for every chunk in [0, chunks), on the calling
  // thread and the workers, and returns when all chunks are done. One job
  // runs at a time; callers from other threads wait their turn.
  using Work = void (*)(void* context, uint64_t chunk) noexcept;
  void run(uint64_t chunks, Work work, void* context);

  explicit Impl(unsigned threads);
  ~Impl();

  unsigned threads; // including the calling thread

private:
  void drain() noexcept;
  void workerLoop() noexcept;
  // Waits until state_ differs from seen; returns the new state.
  uint64_t awaitChange(uint64_t seen) noexcept;

  std::mutex runMutex_; // one job at a time

  // The current job. Written by run() only while no worker can be reading
  // it: before it is opened, and after it is closed and every worker that
  // joined it has left.
  Work work_ = nullptr;
  void* context_ = nullptr;
  uint64_t chunks_ = 0;
  std::atomic<uint64_t> next_{0}; // the next chunk to take

  // Twice the job's sequence number, plus 1 while it is open for workers to
  // join. A worker joins a job by counting itself in active_ and then seeing
  // state_ unchanged; run() closes the job and then waits for active_ to
  // drop to 0, so no worker is inside a job once run() returns.
  std::atomic<uint64_t> state_{0};
  std::atomic<unsigned> active_{0};

  std::mutex sleepMutex_; // guards sleepers_ and stopping_ with wake_
  std::condition_variable wake_;
  unsigned sleepers_ = 0;
  std::atomic<bool> stopping_{false};

  std::vector<std::thread> workers_;
};

namespace detail {

// The pool's inside, for the runtime's own jobs beside launches.
struct PoolAccess {
  static ThreadPool::Impl& of(ThreadPool& pool) noexcept { return *pool.impl_; }
};

// Runs task(0) ... task(count - 1) on the pool, each once, and returns when
// all are done; rethrows the first exception a task threw.
template <class Task> void runTasks(ThreadPool::Impl& pool, uint64_t count, const Task& task) {
  struct Context {
    const Task& task;
    std::mutex mutex;
    std::exception_ptr error;
  } context{task, {}, {}};
  pool.run(
      count,
      [](void* opaque, uint64_t index) noexcept {
        auto& c = *static_cast<Context*>(opaque);
        try {
          c.task(index);
        } catch (...) {
          const std::lock_guard lock(c.mutex);
          if (!c.error) {
            c.error = std::current_exception();
          }
        }
      },
      &context);
  if (context.error) {
    std::rethrow_exception(context.error);
  }
}

} // namespace detail

} // namespace kx

#endif
