#!/usr/bin/env bash
# Builds the Debian package: tools/package.sh [DIR]  (default build-deb/). A release build without the tests,
# installed below /usr, packed by CPack into DIR/brellum_<version>_<arch>.deb, whose path is the last line printed.
# Install it with: sudo apt install ./brellum_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-deb}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBRELLUM_TESTS=OFF -DBRELLUM_BUILD_UI=ON \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$dir" -j "$jobs" --target brellum brellum-launch-installed
rm -f "$dir"/brellum_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/brellum_*.deb
