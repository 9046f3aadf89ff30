#!/usr/bin/env bash
# The installed package started the way the desktop starts it, as nobody, inside private network and mount
# namespaces: ROOT is a scratch root the .deb was unpacked into (and its postinst run on), laid over /usr/bin for
# this namespace only. The desktop entry's command must reach the installed program through the launcher, the
# program must hold no capability, and it must answer on port 53.
#
# Usage: launch_installed_netns.sh ROOT. Exits 77 (skipped) when not root, a tool is missing or the overlay cannot
# be made.
set -uo pipefail

ROOT=$(cd "${1:-}" 2>/dev/null && pwd) || { echo "usage: $0 ROOT"; exit 2; }
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for private namespaces"
for tool in unshare setpriv dig; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
W=$(mktemp -d /tmp/brellum-installed.XXXXXX)
trap 'rm -rf "$W"' EXIT
chmod 0755 "$W"
mkdir -m 0700 "$W/home" "$W/run" && chown nobody "$W/home" "$W/run"
exec_line=$(sed -n 's/^Exec=//p' "$ROOT/usr/share/applications/brellum.desktop")

cat >"$W/ns.sh" <<EOF
ip link set lo up
mount -t overlay overlay -o lowerdir=$ROOT/usr/bin:/usr/bin /usr/bin || exit 77
setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env env HOME=$W/home XDG_RUNTIME_DIR=$W/run \\
    QT_QPA_PLATFORM=offscreen sh -c 'exec $exec_line' >$W/out 2>&1 &
pid=\$!
for i in \$(seq 1 100); do
    grep -q "Local DNS server is running at port 53" $W/home/.brellum/log/vesk_log_*.txt 2>/dev/null && break
    sleep 0.1
done
echo "exe \$(readlink /proc/\$pid/exe)"
grep -E '^(Uid|CapPrm|CapEff|CapAmb):' /proc/\$pid/status
dig @127.0.0.1 -p 53 +tries=1 +time=6 installed.test A | grep -o 'status: [A-Z]*' | sed 's/^/udp /'
kill \$pid
wait \$pid
EOF
report=$(unshare -m -n bash "$W/ns.sh" 2>&1)
rc=$?
echo "$report"
[ $rc -eq 77 ] && skip "no overlay over /usr/bin"
fails=0
for want in "^exe /usr/bin/brellum$" "^Uid:[[:space:]]*65534[[:space:]]" "^CapPrm:[[:space:]]*0\{16\}$" \
    "^CapEff:[[:space:]]*0\{16\}$" "^CapAmb:[[:space:]]*0\{16\}$" "^udp status: "; do
    grep -q "$want" <<<"$report" || { echo "FAILED: $want"; fails=$((fails + 1)); }
done
grep -q "Local DNS server is running at port 53" "$W"/home/.brellum/log/vesk_log_*.txt \
    || { echo "FAILED: the program does not listen on port 53"; fails=$((fails + 1)); }
[ "$fails" -eq 0 ] && echo "the desktop entry's command answers on port 53 as nobody, without a capability"
[ "$fails" -eq 0 ]
