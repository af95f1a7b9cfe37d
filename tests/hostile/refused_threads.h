// Thread creation that fails on demand, as under a limit on processes or
// memory: this test program's own pthread_create stands in front of the C
// library's (the runtime's and the tool's threads all start through it).
#ifndef KELTO_TESTS_HOSTILE_REFUSED_THREADS_H
#define KELTO_TESTS_HOSTILE_REFUSED_THREADS_H

namespace refused_threads {

// From now on, `count` more threads start and every later one is refused
// (EAGAIN). A negative count starts every thread again.
void allow(int count);
// Threads refused since the last allow().
int refused();

} // namespace refused_threads

#endif
