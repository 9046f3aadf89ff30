#!/usr/bin/env bash
# Installs what is missing, builds into build/ and starts build/brellum through its launcher.
set -euo pipefail
cd "$(dirname "$0")"
tools/deps.sh
tools/build.sh build -DBRELLUM_BUILD_UI=ON

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found: running headless (Qt's offscreen platform). The log is in ~/.brellum/log/."
    export QT_QPA_PLATFORM=offscreen
fi
# The launcher binds port 53 when it holds the capability, then starts build/brellum without it.
if [ "$(id -u)" -ne 0 ] && ! getcap build/brellum-launch 2>/dev/null | grep -q cap_net_bind_service; then
    echo "Note: binding port 53 needs a privilege. Allow it once with:"
    echo "  sudo setcap cap_net_bind_service=+ep $(pwd)/build/brellum-launch"
fi
exec build/brellum-launch "$@"
