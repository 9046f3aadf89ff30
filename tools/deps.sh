#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when any is missing.
# apt-get as root, sudo otherwise.
set -euo pipefail

pkgs=(build-essential cmake pkg-config qtbase5-dev libqt5charts5-dev libsqlite3-dev libssl-dev libidn2-dev libgtest-dev
      clang libclang-rt-14-dev clang-format clang-tidy dnsutils knot-dnsutils iproute2 openssl xvfb xauth libcap2-bin dpkg-dev
      fonts-dejavu-core unbound ldnsutils sqlite3 libxml2-utils python3-dbusmock libpsl-dev)
[ "${1:-}" = "--bench" ] && pkgs+=(dnsperf unbound dnsmasq dnsdist stubby procps sqlite3)
[ "${1:-}" = "--screenshot" ] && pkgs+=(xdotool x11-utils imagemagick sqlite3 openbox trayer)

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
