#!/usr/bin/env bash
# Screenshots of the real program on a virtual display with a window manager and a tray: the main window with log
# lines and its status bar (docs/screenshot.png), the same with a filter typed (docs/screenshot_filter.png), the
# tray icon's menu (docs/screenshot_tray.png), the two maintenance windows with rows (docs/screenshot_hosts.png,
# docs/screenshot_dot.png), the Add dialog (docs/screenshot_dialog.png), the status bar once no DoT server
# answers (docs/screenshot_status_red.png), and the Queries and Statistics tabs (docs/screenshot_queries.png,
# docs/screenshot_stats.png).
#
#   tools/screenshot.sh [--flood SECONDS] [path of the program, default build/brellum]
#
# With --flood, it then floods the program with queries for SECONDS (a load tool at 2000 queries in flight, on
# loopback, names from the local hosts so no upstream is needed) and prints the process's memory every 5 seconds,
# how long the "Local host" window takes to open in the middle of it, and the load tool's figures; it also saves
# the main window before and after that opening (${TMPDIR:-/tmp}/brellum_flood_*.png).
#
# Runs in a private network namespace (root, or a user allowed to unshare it), so the program's port 53 and the
# test queries stay inside it, with a throw-away home directory. Needs xvfb, openbox, trayer, xdotool,
# imagemagick, sqlite3 and dig (tools/deps.sh --screenshot installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh --screenshot
flood=0
if [ "${1:-}" = "--flood" ]; then
    flood=$2
    shift 2
    command -v dnsperf >/dev/null || tools/deps.sh --bench
fi
bin=$(realpath "${1:-build/brellum}")
[ -x "$bin" ] || { echo "No program at $bin: build it first (tools/build.sh build)."; exit 1; }

if [ -z "${BRELLUM_SHOT_INNER:-}" ]; then
    exec unshare -n env BRELLUM_SHOT_INNER=1 BRELLUM_SHOT_FLOOD="$flood" "$0" "$bin"
fi
ip link set lo up
flood=${BRELLUM_SHOT_FLOOD:-0}

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home
mkdir -p "$HOME"
display=:$((90 + RANDOM % 9))

# The first start writes local.dat with its tables; then the rows a user would have entered.
QT_QPA_PLATFORM=offscreen "$bin" >/dev/null 2>&1 &
first=$!
for _ in $(seq 50); do [ -s "$HOME/.brellum/config/local.dat" ] && break; sleep 0.1; done
sleep 0.5
kill "$first"; wait "$first" 2>/dev/null || true
sqlite3 "$HOME/.brellum/config/local.dat" <<'SQL'
insert or replace into tbl_host (host, ipaddr, description) values
    ('home.lan', '192.168.1.1', 'Router'),
    ('nas.home.lan', '192.168.1.20', 'NAS, first port'),
    ('nas.home.lan', '192.168.1.21', 'NAS, second port'),
    ('tv.home.lan', '192.168.1.30', 'Living room'),
    ('nas.home.lan', 'fd00::20', 'NAS over IPv6'),
    ('tv.home.lan', '192.168.1.100', 'Second screen'),
    ('xn--bcher-kva.home.lan', '192.168.1.50', 'Library shelf'),
    ('printer.office', '10.0.0.15', 'Office printer'),
    ('build.office', '10.0.0.40', 'Build machine');
insert or replace into tbl_dot (servAddr, description) values
    ('9.9.9.9', 'Second resolver'),
    ('149.112.112.112', 'Second resolver, other address');
SQL

# A DoT server of our own on 127.0.0.1:853 with a throw-away CA that the program trusts, so that the DoT window shows
# one answering beside the public ones, which are unreachable in the namespace.
if command -v unbound >/dev/null && command -v openssl >/dev/null; then
    tls=$work/tls
    mkdir -p "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=Screenshot CA" \
        -addext "basicConstraints=critical,CA:TRUE" -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=dot.home.lan" \
        -keyout "$tls/srv.key" -out "$tls/srv.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:dot.home.lan\nextendedKeyUsage=serverAuth\n' >"$tls/ext.cnf"
    openssl x509 -req -in "$tls/srv.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 30 \
        -extfile "$tls/ext.cnf" -out "$tls/srv.pem" 2>/dev/null
    cat >"$tls/unbound.conf" <<EOF
server:
    interface: 127.0.0.1@853
    tls-port: 853
    tls-service-key: "$tls/srv.key"
    tls-service-pem: "$tls/srv.pem"
    do-ip6: no
    do-daemonize: no
    use-syslog: no
    logfile: ""
    username: ""
    chroot: ""
    directory: "$tls"
    pidfile: ""
    module-config: "iterator"
    local-zone: "." static
    local-data: "www.example.org. 300 IN A 192.0.2.80"
EOF
    unbound -d -c "$tls/unbound.conf" >/dev/null 2>&1 &
    upstream=$!
    pids+=("$upstream")
    export SSL_CERT_FILE=$tls/ca.pem
    sqlite3 "$HOME/.brellum/config/local.dat" \
        "insert or replace into tbl_dot (servAddr, description) values ('127.0.0.1', 'Home DoT server');"
fi

Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY=$display
# A window manager, and a tray at the bottom right for the program's icon.
openbox >/dev/null 2>&1 &
pids+=($!)
trayer --edge bottom --align right --widthtype request --height 32 --iconspacing 4 --SetDockType true \
    --transparent false --tint 0xd0d0d0 >/dev/null 2>&1 &
pids+=($!)
sleep 1
"$bin" >/dev/null 2>&1 &
app=$!
pids+=("$app")
win=""
for _ in $(seq 100); do
    win=$(xdotool search --name '^Brellum V26.8$' 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.1
done
[ -n "$win" ] || { echo "The main window did not appear."; exit 1; }
sleep 1

# Some queries: local names answer at once, the others go to the DoT servers (the public ones unreachable here).
for name in nas.home.lan nas.home.lan tv.home.lan printer.office www.example.org NAS.Home.LAN myhome.lan; do
    dig +short +tries=1 +time=1 @127.0.0.1 "$name" A >/dev/null 2>&1 || true
done
sleep 1.5  # the status bar's counters refresh once a second
mkdir -p docs
import -frame -window "$win" docs/screenshot.png

# The filter box: only the lines about one name.
xdotool windowfocus --sync "$win"
xdotool key --window "$win" ctrl+f
sleep 0.2
xdotool type --delay 30 'nas.home.lan'
sleep 0.5
import -window "$win" docs/screenshot_filter.png
xdotool key --window "$win" ctrl+a BackSpace
sleep 0.3

# The Queries and Statistics tabs (Alt+Q, Alt+S), then back to the log (Alt+1).
xdotool key --window "$win" alt+q
sleep 0.6  # the view takes the records every 200 ms
import -window "$win" docs/screenshot_queries.png
xdotool key --window "$win" alt+s
sleep 0.6
import -window "$win" docs/screenshot_stats.png
xdotool key --window "$win" alt+1
sleep 0.3
import -window "$win" "${TMPDIR:-/tmp}/brellum_back_to_log.png"
sleep 0.3

# The tray icon's menu, opened with the right button, with the corner of the screen around it.
tray=$(xdotool search --class '^trayer$' 2>/dev/null | tail -1 || true)  # the panel, after its helper window
if [ -n "$tray" ]; then
    eval "$(xdotool getwindowgeometry --shell "$tray")"
    xdotool mousemove $((X + WIDTH - 16)) $((Y + HEIGHT / 2)) click 3
    sleep 0.8
    import -window root -crop 330x150+$((X + WIDTH - 330))+$((Y + HEIGHT - 150)) +repage docs/screenshot_tray.png
    xdotool key Escape
    sleep 0.3
else
    echo "No tray appeared: docs/screenshot_tray.png not made."
fi

# File menu, first entry: "Local host"; second: "Public DoT server".
open_entry() {
    xdotool windowfocus --sync "$win"
    xdotool key --window "$win" alt+f
    sleep 0.3
    for _ in $(seq "$1"); do xdotool key Down; sleep 0.1; done
    xdotool key Return
    sleep 0.8
}
shoot() {
    local id
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true)
    [ -n "$id" ] || { echo "The window '$1' did not appear."; exit 1; }
    import -frame -window "$id" "$2"
    xdotool mousemove --window "$id" 400 300 click 1
    sleep 0.2
    xdotool key Escape  # closing only hides it
    sleep 0.3
}
open_entry 0
# The Add dialog over the hosts window, filled in as a user would.
hosts=$(xdotool search --onlyvisible --name '^Local host$' 2>/dev/null | head -1 || true)
if [ -n "$hosts" ]; then
    xdotool windowfocus --sync "$hosts"
    xdotool key --window "$hosts" a
    sleep 0.8
    dlg=$(xdotool search --onlyvisible --name '^Add local host$' 2>/dev/null | tail -1 || true)
    if [ -n "$dlg" ]; then
        # The dialog opens with the focus in its first field.
        xdotool type --delay 20 'camera.home.lan'; sleep 0.2; xdotool key Tab; sleep 0.2
        xdotool type --delay 20 '192.168.1.40'; sleep 0.2; xdotool key Tab; sleep 0.2
        xdotool type --delay 20 'Front door'
        sleep 0.3
        import -frame -window "$dlg" docs/screenshot_dialog.png
        xdotool key Escape
        sleep 0.3
    fi
fi
shoot "Local host" docs/screenshot_hosts.png
open_entry 1
# A few more names upstream, so that each DoT server has some health to show.
for name in mail.example.org docs.example.org shop.example.org; do
    dig +short +tries=1 +time=1 @127.0.0.1 "$name" A >/dev/null 2>&1 || true
done
sleep 1.2  # the window's health columns refresh once a second
shoot "Public DoT server" docs/screenshot_dot.png
# The home DoT server goes away: with every server failing the status bar says so in red, with no round trip.
if [ -n "${upstream:-}" ]; then
    kill "$upstream" 2>/dev/null || true
    for name in news.example.org maps.example.org; do
        dig +short +tries=1 +time=3 @127.0.0.1 "$name" A >/dev/null 2>&1 || true
    done
    sleep 1.5
    import -window "$win" "$work/main.png"
    h=$(identify -format '%h' "$work/main.png")
    w=$(identify -format '%w' "$work/main.png")
    convert "$work/main.png" -crop "${w}x72+0+$((h - 72))" +repage docs/screenshot_status_red.png
fi
if [ "$flood" -gt 0 ]; then
    rss() { awk '/VmRSS/ {print $2}' "/proc/$app/status"; }
    printf '%s A\n' nas.home.lan tv.home.lan home.lan printer.office x.nas.home.lan >"$work/names.txt"
    echo "Flood: RSS before $(rss) KiB, $(ls "/proc/$app/task" | wc -l) threads"
    dnsperf -s 127.0.0.1 -d "$work/names.txt" -l "$flood" -c 4 -q 2000 >"$work/perf.txt" 2>&1 &
    load=$!
    pids+=("$load")
    most=0
    for t in $(seq "$flood"); do
        sleep 1
        r=$(rss)
        [ "$r" -gt "$most" ] && most=$r
        [ $((t % 5)) -eq 0 ] && echo "  t=${t}s RSS $r KiB"
        if [ "$t" -eq $((flood / 2)) ]; then
            import -window "$win" "${TMPDIR:-/tmp}/brellum_flood_before_open.png"
            start=$(date +%s%N)
            xdotool windowfocus --sync "$win"
            xdotool key --window "$win" alt+f
            xdotool key Return
            hosts=$(xdotool search --sync --onlyvisible --name '^Local host$' | head -1)
            echo "  the Local host window opened in $((($(date +%s%N) - start) / 1000000)) ms"
            xdotool mousemove --window "$hosts" 400 300 click 1
            sleep 0.2
            xdotool key Escape
            sleep 1
            import -window "$win" "${TMPDIR:-/tmp}/brellum_flood_after_open.png"
        fi
    done
    wait "$load" || true
    # The Queries tab after the flood, with the count of records it could not take.
    xdotool windowfocus --sync "$win"
    xdotool key --window "$win" alt+q
    sleep 0.6
    import -window "$win" "${TMPDIR:-/tmp}/brellum_flood_queries.png"
    echo "Flood: RSS at most $most KiB, after $(rss) KiB"
    grep -E 'Queries (sent|completed|lost|per second)|Average Latency' "$work/perf.txt" || true
    ls -l "$HOME/.brellum/log/"
fi
echo "Wrote docs/screenshot.png, docs/screenshot_filter.png, docs/screenshot_tray.png, docs/screenshot_hosts.png," \
    "docs/screenshot_dot.png, docs/screenshot_dialog.png, docs/screenshot_status_red.png," \
    "docs/screenshot_queries.png and docs/screenshot_stats.png."
