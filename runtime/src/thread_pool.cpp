#include "thread_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>

namespace kx {

namespace {

// How long a worker keeps watching for the next job after one ends, before
// it sleeps: long enough for the next launch of a batch or of a preview
// being dragged, short enough to cost little when nothing follows.
constexpr std::chrono::microseconds kWatch{200};

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  __asm__ volatile("yield");
#endif
}

} // namespace

ThreadPool::Impl::Impl(unsigned count) : threads(std::max(1u, count)) {
  // The calling thread of each job is one of the pool's threads. Where the
  // system starts fewer workers than asked (a limit on threads or on memory,
  // an emulator's address space), the pool runs with those it has: a launch
  // gives the same bytes on any number of threads.
  workers_.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { workerLoop(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  threads = static_cast<unsigned>(workers_.size()) + 1;
}

ThreadPool::Impl::~Impl() {
  {
    std::lock_guard lock(sleepMutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
}

void ThreadPool::Impl::drain() noexcept {
  for (;;) {
    const uint64_t chunk = next_.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= chunks_) {
      return;
    }
    work_(context_, chunk);
  }
}

uint64_t ThreadPool::Impl::awaitChange(uint64_t seen) noexcept {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned spins = 1;; ++spins) {
    const uint64_t state = state_.load(std::memory_order_acquire);
    if (state != seen || stopping_.load(std::memory_order_relaxed)) {
      return state;
    }
    relax();
    if (spins % 64 == 0 && std::chrono::steady_clock::now() - start > kWatch) {
      break;
    }
  }
  std::unique_lock lock(sleepMutex_);
  ++sleepers_;
  wake_.wait(lock, [&] {
    return stopping_.load(std::memory_order_relaxed) ||
           state_.load(std::memory_order_acquire) != seen;
  });
  --sleepers_;
  return state_.load(std::memory_order_acquire);
}

void ThreadPool::Impl::workerLoop() noexcept {
  uint64_t seen = state_.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t state = awaitChange(seen);
    if (stopping_.load(std::memory_order_acquire)) {
      return;
    }
    seen = state;
    if (state % 2 == 0) {
      continue; // a job has closed; wait for the next one to open
    }
    // Counted in first, then the job checked still open: run() either sees
    // this worker in active_ or this worker sees the job closed.
    active_.fetch_add(1, std::memory_order_seq_cst);
    if (state_.load(std::memory_order_seq_cst) == state) {
      drain();
    }
    active_.fetch_sub(1, std::memory_order_release);
  }
}

void ThreadPool::Impl::run(uint64_t chunks, Work work, void* context) {
  if (chunks == 0) {
    return;
  }
  if (workers_.empty() || chunks == 1) {
    for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
      work(context, chunk);
    }
    return;
  }
  std::lock_guard serial(runMutex_);
  // No worker reads the job's fields now: the last job is closed and every
  // worker that joined it has left.
  work_ = work;
  context_ = context;
  chunks_ = chunks;
  next_.store(0, std::memory_order_relaxed);
  const uint64_t open = state_.load(std::memory_order_relaxed) + 1;
  state_.store(open, std::memory_order_seq_cst);
  {
    std::lock_guard lock(sleepMutex_);
    if (sleepers_ > 0) {
      wake_.notify_all();
    }
  }
  drain();
  // Late workers must not join a job whose chunks are all taken; those that
  // joined are waited for, since they may still be running their last chunk.
  state_.store(open + 1, std::memory_order_seq_cst);
  while (active_.load(std::memory_order_acquire) != 0) {
    relax();
  }
}

// --- ThreadPool ------------------------------------------------------------

ThreadPool::ThreadPool(unsigned threads)
    : impl_(std::make_unique<Impl>(threads != 0 ? threads : std::thread::hardware_concurrency())) {}

ThreadPool::~ThreadPool() = default;

unsigned ThreadPool::size() const noexcept { return impl_->threads; }

void ThreadPool::forEach(uint64_t count, const std::function<void(uint64_t)>& work) {
  // A chunk a thread, each taking tasks until none are left; the calling
  // thread then waits for the others' last tasks asleep, so that the job's
  // close finds them gone instead of watching them for as long as they run.
  struct Tasks {
    Tasks(const std::function<void(uint64_t)>& w, uint64_t c) : work(w), count(c) {}
    const std::function<void(uint64_t)>& work;
    uint64_t count;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<uint64_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    uint64_t done = 0;
  } tasks(work, count);
  const auto chunk = [](void* context, uint64_t) noexcept {
    auto& t = *static_cast<Tasks*>(context);
    for (uint64_t i; (i = t.next.fetch_add(1, std::memory_order_relaxed)) < t.count;) {
      t.work(i);
      std::lock_guard lock(t.mutex);
      if (++t.done == t.count) {
        t.finished.notify_all();
      }
    }
    if (std::this_thread::get_id() == t.caller) {
      std::unique_lock lock(t.mutex);
      t.finished.wait(lock, [&] { return t.done == t.count; });
    }
  };
  impl_->run(std::min<uint64_t>(count, impl_->threads), chunk, &tasks);
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool;
  return pool;
}

} // namespace kx
