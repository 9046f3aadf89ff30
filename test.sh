#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the suites under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded suites under ThreadSanitizer, a bounded fuzz run,
# and the format check. The exit status is the verdict.
set -uo pipefail
cd "$(dirname "$0")"
tools/deps.sh || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
werror=-DBRELLUM_WERROR=ON
status=0
step() { echo; echo "=== $*"; }
fail() { echo "FAILED: $*"; status=1; }

step "build"
tools/build.sh build $werror || exit 1
step "tests"
(cd build && ctest --output-on-failure -j "$jobs") || fail "tests"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
if tools/build.sh build-asan $werror -DBRELLUM_BUILD_UI=OFF -DBRELLUM_SANITIZE=address,undefined; then
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        LSAN_OPTIONS=suppressions=$PWD/../tests/sanitizer/lsan.supp \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs") || fail "asan tests"
else
    fail "asan build"
fi

step "ThreadSanitizer (threaded suites)"
if tools/build.sh build-tsan $werror -DBRELLUM_BUILD_UI=OFF -DBRELLUM_SANITIZE=thread; then
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/sanitizer/tsan.supp" \
        ctest --output-on-failure -j "$jobs" -LE 'ui|nontsan') || fail "tsan tests"
else
    fail "tsan build"
fi

step "fuzzing (bounded)"
if CC=clang CXX=clang++ tools/build.sh build-fuzz -DBRELLUM_BUILD_UI=OFF -DBRELLUM_TESTS=ON -DBRELLUM_FUZZ=ON \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined; then
    for f in build-fuzz/tests/fuzz_*; do
        [ -x "$f" ] || continue
        name=$(basename "$f"); corpus=tests/fuzz/${name#fuzz_}
        work=$(mktemp -d); cp -r "$corpus"/. "$work"/ 2>/dev/null || true
        "$f" -max_total_time="${FUZZ_SECONDS:-20}" -timeout=5 -rss_limit_mb=2048 "$work" >"build-fuzz/$name.log" 2>&1 \
            || { tail -40 "build-fuzz/$name.log"; fail "$name"; }
        rm -rf "$work"
    done
else
    fail "fuzz build"
fi

step "format"
if command -v clang-format >/dev/null; then
    git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run -Werror || fail "clang-format"
fi

echo
[ $status -eq 0 ] && echo "ALL PASSED" || echo "SOME STEPS FAILED"
exit $status
