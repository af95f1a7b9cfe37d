// The worker pool's inside: persistent threads that wait for a job, take
// chunks of it by an atomic counter, and go back to waiting.
#ifndef KX_RUNTIME_THREAD_POOL_H
#define KX_RUNTIME_THREAD_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
  struct Job {
    Work work = nullptr;
    void* context = nullptr;
    uint64_t chunks = 0;
    std::atomic<uint64_t> next{0};
  };

  static void drain(Job& job) noexcept;
  void workerLoop() noexcept;

  std::mutex runMutex_; // one job at a time

  std::mutex mutex_; // guards the fields below
  std::condition_variable wake_;
  std::condition_variable done_;
  Job* job_ = nullptr;      // the job workers may join, or null
  uint64_t generation_ = 0; // bumped per job, so a worker joins each job once
  unsigned working_ = 0;    // workers inside the current job
  bool stopping_ = false;

  std::vector<std::thread> workers_;
};

} // namespace kx

#endif
