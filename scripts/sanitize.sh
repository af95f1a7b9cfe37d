#!/usr/bin/env bash
# The native test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (with LeakSanitizer) in build/asan, and the runtime's tests, its
# concurrency tests and the level maps among them, and the soak under ThreadSanitizer in
# build/tsan. Any report fails the test that produced it. The module itself
# links with no runtime, so it is the one part left uninstrumented.
#   scripts/sanitize.sh [asan|tsan]...   (default: both)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)
jobs=$(nproc)

# The runtime reports a failed allocation as an error, so the allocator is
# asked to return null rather than stop the program. Of the leaks, only those
# of Debian's HEVC encoder (inside libheif) are suppressed (scripts/lsan.supp).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1
# The soak runs for less time under the sanitizers; it checks as much.
export KELTO_SOAK_SECONDS=${KELTO_SOAK_SECONDS:-20}

status=0
for kind in "${kinds[@]}"; do
  case $kind in
  asan)
    sanitizers=address,undefined
    targets=(all)
    # The install check links an outside application against the installed
    # library with the plain toolchain, which an instrumented library cannot
    # serve; the ordinary native suite runs it. So does it run the two tests
    # that set a low limit of file descriptors or address space: the
    # sanitizers' own runtime needs more than those limits leave (ASan
    # reserves terabytes of address space, UBSan's type checks open files).
    tests=(-E '^(kelto_install\.|ToolApply\.(ABatchShortOfFileDescriptorsDoesFewerFilesAtOnce|WantOfMemoryNamesTheFile)$)')
    ;;
  tsan)
    sanitizers=thread
    targets=(runtime_test levelmaps_test)
    [ -d "$root/tests/soak" ] && targets+=(soak_test)
    tests=(-R '^(Allocation|CApi|Launch|LevelMaps|ThreadPool|Module[A-Za-z]*|Metadata|Soak[A-Za-z]*)\.')
    ;;
  *) echo "sanitize.sh: unknown kind '$kind' (use asan or tsan)" >&2; exit 2 ;;
  esac
  build=$root/build/$kind
  echo "== $kind: building"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_SANITIZE=$sanitizers \
    >/dev/null
  cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build/build.log" 2>&1 || {
    tail -40 "$build/build.log" >&2
    exit 1
  }
  echo "== $kind: tests"
  ctest --test-dir "$build" -j "$jobs" --output-on-failure "${tests[@]}" || status=1
done
exit $status
