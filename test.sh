#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the suites under
# AddressSanitizer + UndefinedBehaviorSanitizer, the same suites under ThreadSanitizer, a bounded fuzz run,
# clang-tidy, the layer check and the format check. The exit status is the verdict.
set -uo pipefail
cd "$(dirname "$0")"
tools/deps.sh || exit 1

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}  # JOBS=6 ./test.sh on a shared machine
werror=-DBRELLUM_WERROR=ON
status=0
step() { echo; echo "=== $*"; }
fail() { echo "FAILED: $*"; status=1; }

step "build"
tools/build.sh build $werror -DBRELLUM_TESTS=ON -DBRELLUM_BUILD_UI=ON || exit 1
step "tests"
(cd build && ctest --no-tests=error --output-on-failure -j "$jobs") || fail "tests"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
if tools/build.sh build-asan $werror -DBRELLUM_TESTS=ON -DBRELLUM_BUILD_UI=OFF -DBRELLUM_SANITIZE=address,undefined; then
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        LSAN_OPTIONS=suppressions=$PWD/../tests/sanitizer/lsan.supp \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --no-tests=error --output-on-failure -j "$jobs") || fail "asan tests"
else
    fail "asan build"
fi

step "ThreadSanitizer (every suite but the windows, which this build leaves out)"
if tools/build.sh build-tsan $werror -DBRELLUM_TESTS=ON -DBRELLUM_BUILD_UI=OFF -DBRELLUM_SANITIZE=thread; then
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/sanitizer/tsan.supp" \
        ctest --no-tests=error --output-on-failure -j "$jobs") || fail "tsan tests"
else
    fail "tsan build"
fi

step "fuzzing (bounded)"
# Only the fuzz targets are built here (the suites already ran above); crash inputs land in build-fuzz/.
fuzz_targets=$(ls tests/fuzz/fuzz_*.cpp 2>/dev/null | xargs -r -n1 basename | sed 's/\.cpp$//')
if [ -z "$fuzz_targets" ]; then
    echo "no fuzz targets"
elif CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
        -DBRELLUM_BUILD_UI=OFF -DBRELLUM_TESTS=ON -DBRELLUM_FUZZ=ON \
        "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" >/dev/null \
    && cmake --build build-fuzz -j "$jobs" --target $fuzz_targets; then
    for name in $fuzz_targets; do
        f=build-fuzz/tests/$name
        [ -f "$f" ] && [ -x "$f" ] || { fail "$name not built"; continue; }
        corpus=tests/fuzz/${name#fuzz_}
        work=$(mktemp -d); cp -r "$corpus"/. "$work"/ 2>/dev/null || true
        # The datagram parser starts from the wire cases of tests/data, each turned into the bytes it describes.
        if [ "$name" = fuzz_dns_parse ]; then
            for hex in tests/data/*.hex; do
                printf "$(sed 's/#.*//' "$hex" | tr -cd '0-9a-fA-F' | sed 's/../\\x&/g')" >"$work/$(basename "$hex" .hex)"
            done
        fi
        "$f" -max_total_time="${FUZZ_SECONDS:-20}" -timeout=5 -rss_limit_mb=2048 -artifact_prefix=build-fuzz/ \
            "$work" >"build-fuzz/$name.log" 2>&1 || { tail -40 "build-fuzz/$name.log"; fail "$name"; }
        rm -rf "$work"
    done
else
    fail "fuzz build"
fi

step "clang-tidy"
# Over the program's sources with the normal build's compile commands; .clang-tidy (and ui/.clang-tidy) choose
# the checks, and bugprone and the analyzer fail the step.
if command -v run-clang-tidy >/dev/null; then
    run-clang-tidy -quiet -j "$jobs" -p build "^$PWD/(app|db|service|desktop|log|ui|platform)/" >build/clang-tidy.log 2>&1 \
        || fail "clang-tidy"
    sed 's/\x1b\[[0-9;]*m//g' build/clang-tidy.log | grep -E '^/.*(warning|error): ' | sort -u
else
    fail "clang-tidy not installed"
fi

step "layers"
tools/check_layers.sh || fail "an include points up the layers"

step "Debian package"
# The .deb builds and holds the program, its launcher, its desktop entry and its icon, the DNS setup helper and the
# polkit action that lets pkexec run it; the action parses, and the prerm puts the DNS setup back with the helper.
if deb=$(tools/package.sh build-deb | tail -1) && contents=$(dpkg-deb -c "$deb"); then
    echo "$contents" | awk '{print $NF}' | grep -E '/(bin/brellum|bin/brellum-launch|brellum\.desktop|brellum\.png|brellum-dns-setup|org\.brellum\.dns-setup\.policy)$' || true
    policy=./usr/share/polkit-1/actions/org.brellum.dns-setup.policy
    for f in ./usr/bin/brellum ./usr/bin/brellum-launch ./usr/share/applications/brellum.desktop \
        ./usr/share/icons/hicolor/256x256/apps/brellum.png ./usr/libexec/brellum/brellum-dns-setup $policy; do
        echo "$contents" | grep -q " $f\$" || fail "package lacks $f"
    done
    echo "$contents" | grep -q '^-rwxr-xr-x root/root .* ./usr/libexec/brellum/brellum-dns-setup$' || fail "helper not 0755 root's"
    unpacked=$(mktemp -d)
    dpkg-deb -x "$deb" "$unpacked" && dpkg-deb -e "$deb" "$unpacked/DEBIAN" || fail "package does not unpack"
    xmllint --noout --nonet "$unpacked/$policy" || fail "polkit policy does not parse"
    grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/libexec/brellum/brellum-dns-setup</annotate>' \
        "$unpacked/$policy" || fail "polkit policy names another program"
    grep -q '<allow_active>auth_admin_keep</allow_active>' "$unpacked/$policy" || fail "polkit policy: not auth_admin_keep"
    grep -q '^helper=/usr/libexec/brellum/brellum-dns-setup$' "$unpacked/DEBIAN/prerm" &&
        grep -q '"$helper" disable' "$unpacked/DEBIAN/prerm" || fail "prerm does not run the helper's disable"
    sh -n "$unpacked/DEBIAN/prerm" && sh -n "$unpacked/usr/libexec/brellum/brellum-dns-setup" || fail "scripts do not parse"
    # The postinst run on the unpacked root (as root; as another user setcap fails and only says so): the
    # capability lands on the launcher alone, which links only the C library and starts the installed program;
    # the desktop entry starts the launcher.
    DPKG_ROOT="$unpacked" sh "$unpacked/DEBIAN/postinst" configure
    caps=$(getcap -r "$unpacked" 2>/dev/null)
    echo "getcap: ${caps:-none}"
    if [ "$(id -u)" -eq 0 ]; then
        [ "$caps" = "$unpacked/usr/bin/brellum-launch cap_net_bind_service=ep" ] \
            || fail "the capability is not on the launcher alone"
    fi
    needed=$(readelf -d "$unpacked/usr/bin/brellum-launch" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    [ "$needed" = "libc.so.6 " ] || fail "the launcher links more than the C library: $needed"
    grep -qx "/usr/bin/brellum" <(strings "$unpacked/usr/bin/brellum-launch") \
        || fail "the launcher does not start /usr/bin/brellum"
    grep -qx "Exec=brellum-launch" "$unpacked/usr/share/applications/brellum.desktop" \
        || fail "the desktop entry does not start the launcher"
    # What the desktop entry starts, as nobody, with the unpacked root over /usr/bin in namespaces of its own.
    chmod 0755 "$unpacked"
    tests/app/launch_installed_netns.sh "$unpacked"
    rc=$?
    [ $rc -eq 0 ] || [ $rc -eq 77 ] || fail "the installed program through its launcher"
    rm -rf "$unpacked"
else
    fail "package"
fi

step "format"
if command -v clang-format >/dev/null; then
    git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run -Werror || fail "clang-format"
fi

echo
[ $status -eq 0 ] && echo "ALL PASSED" || echo "SOME STEPS FAILED"
exit $status
