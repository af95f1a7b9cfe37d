/*
 * Puts a budget in front of thread creation. allow() sets how many threads may still start;
 * pthread_create spends that down to zero, then counts each refusal and answers EAGAIN. A negative
 * budget passes every call on.
 */
#include "refused_threads.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>

namespace {
std::atomic<int> allowed{-1};
std::atomic<int> refusals{0};
} // namespace

namespace refused_threads {
void allow(int count) {
  refusals = 0;
  allowed = count;
}
int refused() { return refusals; }
} // namespace refused_threads

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT finds the definition after this one; calling pthread_create by name would recurse.
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = allowed.load();
  while (left >= 0) {
    if (left == 0) {
      ++refusals;
      return EAGAIN;
    }
    // A failed exchange reloads left and the loop decides again, so two threads cannot spend the
    // same unit.
    if (allowed.compare_exchange_weak(left, left - 1)) {
      break;
    }
  }
  return real(thread, attributes, start, argument);
}
