#!/usr/bin/env bash
# The launcher as an ordinary user runs it, inside a private network namespace: a copy of build/brellum-launch
# with cap_net_bind_service, run as nobody. A platform plugin of the user's own (named through
# QT_QPA_PLATFORM_PLUGIN_PATH) runs inside the program without any capability and cannot bind port 80; the program
# holds no capability either and still answers on port 53, over UDP and TCP, with the sockets the launcher bound.
# The launcher links nothing but the C library.
#
# Usage: launch_netns.sh BUILD_DIR PLUGIN_DIR. Exits 77 (skipped) when not root or a tool is missing.
set -uo pipefail

BUILD=$(cd "${1:-build}" 2>/dev/null && pwd)
PLUGINS=${2:-}
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for a private network namespace and setcap"
for tool in unshare setpriv setcap getcap dig readelf ip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (tools/deps.sh installs it)"
done
[ -x "$BUILD/brellum" ] && [ -x "$BUILD/brellum-launch" ] || skip "no program or launcher in $BUILD"
[ -d "$PLUGINS" ] || skip "no probe plugin folder"

W=$(mktemp -d /tmp/brellum-launch.XXXXXX)
chmod 0755 "$W"
trap 'rm -rf "$W"' EXIT
fails=0
check()
{
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        fails=$((fails + 1))
    fi
}
# Every capability set in a /proc/PID/status excerpt is empty.
check_no_caps()
{
    local where=$1 status=$2
    for set in CapInh CapPrm CapEff CapAmb; do
        check "$set is empty $where" grep -q "^$set:[[:space:]]*0000000000000000$" <<<"$status"
    done
}

# The copy still starts this build's program, whose path it carries.
cp "$BUILD/brellum-launch" "$W/brellum-launch"
setcap cap_net_bind_service=+ep "$W/brellum-launch" || skip "this file system keeps no file capabilities"
getcap "$W/brellum-launch" "$BUILD/brellum"
check "the capability is on the launcher" test "$(getcap "$W/brellum-launch")" = "$W/brellum-launch cap_net_bind_service=ep"
check "and not on the program" test -z "$(getcap "$BUILD/brellum")"
needed=$(readelf -d "$W/brellum-launch" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
check "the launcher links only the C library ($needed)" test "$needed" = "libc.so.6 "

mkdir -m 0700 "$W/home" "$W/run" && chown nobody "$W/home" "$W/run"
: >"$W/probe" && chown nobody "$W/probe"
# Runs the launcher as nobody with a clean environment plus the variables given (its output goes to $W/out).
printf '%s\n' "exec setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \\" \
    "    env HOME=$W/home XDG_RUNTIME_DIR=$W/run \"\$@\" $W/brellum-launch >>$W/out 2>&1" >"$W/as_nobody"

# 1. The user's own platform plugin: it runs, but without the capability.
unshare -n bash -c "ip link set lo up && bash $W/as_nobody QT_QPA_PLATFORM=portprobe \
    QT_QPA_PLATFORM_PLUGIN_PATH=$PLUGINS BRELLUM_PROBE_OUT=$W/probe"
probe=$(cat "$W/probe")
echo "$probe"
check "the plugin ran inside the program" grep -q "^bind 80: " <<<"$probe"
check "the plugin cannot bind port 80" grep -q "^bind 80: Permission denied" <<<"$probe"
check_no_caps "under the plugin" "$probe"

# 2. The program itself, started by the launcher, answers on port 53; the launcher's pid is the program's.
cat >"$W/ns.sh" <<EOF
ip link set lo up
bash $W/as_nobody QT_QPA_PLATFORM=offscreen &
pid=\$!
for i in \$(seq 1 100); do
    grep -q "Local DNS server is running at port 53" $W/home/.brellum/log/vesk_log_*.txt 2>/dev/null && break
    sleep 0.1
done
echo "exe \$(readlink /proc/\$pid/exe)"
grep -E '^(Uid|CapInh|CapPrm|CapEff|CapAmb):' /proc/\$pid/status
dig @127.0.0.1 -p 53 +tries=1 +time=6 launch.test A | grep -o 'status: [A-Z]*' | sed 's/^/udp /'
dig @127.0.0.1 -p 53 +tcp +tries=1 +time=6 launch.test A | grep -o 'status: [A-Z]*' | sed 's/^/tcp /'
dig @::1 -p 53 +tries=1 +time=6 launch.test A | grep -o 'status: [A-Z]*' | sed 's/^/udp6 /'
kill \$pid
wait \$pid
EOF
report=$(unshare -n bash "$W/ns.sh" 2>&1)
echo "$report"
check "the launcher started this build's program" grep -q "^exe $BUILD/brellum$" <<<"$report"
check "the program runs as nobody" grep -q "^Uid:[[:space:]]*65534[[:space:]]" <<<"$report"
check_no_caps "in the program" "$report"
check "the program says it listens on port 53" grep -q "Local DNS server is running at port 53" \
    "$W"/home/.brellum/log/vesk_log_*.txt
for way in udp tcp udp6; do
    check "answered over $way" grep -q "^$way status: " <<<"$report"
done
check "the launcher bound every socket" test -z "$(grep brellum-launch "$W/out")"

[ "$fails" -eq 0 ] && echo "ALL PASSED" || echo "$fails FAILED"
[ "$fails" -eq 0 ]
