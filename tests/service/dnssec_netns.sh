#!/usr/bin/env bash
# DNSSEC through the program, inside a private network namespace: a zone signed at set-up is served by one
# Unbound, a second Unbound validates it and answers over DoT on 127.0.0.1:853 with a throw-away certificate, and
# the program on port 53 forwards to it. A validating client with the zone's key as trust anchor must see the
# data fully validated (also from the cache), DO must bring the signatures and AD, CD the data of a name whose
# signature is broken, and a plain question right after a DO one no signatures.
#
# Usage: dnssec_netns.sh BUILD_DIR. Exits 77 (skipped) when not root or a tool is missing.
set -uo pipefail

BUILD=${1:-${BRELLUM_BUILD_DIR:-build}}
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for a private network namespace"
for tool in ip unbound ldns-keygen ldns-signzone delv dig openssl sqlite3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (tools/deps.sh installs it)"
done
BRELLUM=$(cd "$BUILD" 2>/dev/null && pwd)/brellum
[ -x "$BRELLUM" ] || skip "no program at $BRELLUM (built with -DBRELLUM_BUILD_UI=ON)"

W=$(mktemp -d /tmp/brellum-dnssec.XXXXXX)
NS=b16-dnssec-$$
PIDS=()
cleanup()
{
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null
    done
    ip netns del "$NS" 2>/dev/null
    rm -rf "$W"
}
trap cleanup EXIT
ip netns add "$NS" || skip "cannot make a network namespace"
ip -n "$NS" link set lo up
nsx() { ip netns exec "$NS" "$@"; }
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

# --- the signed zone, with one name whose data no longer matches its signature -----------------------------------
mkdir -p "$W/zone"
cd "$W/zone" || exit 1
cat >secure.test.zone <<'EOF'
$ORIGIN secure.test.
$TTL 300
@ IN SOA ns.secure.test. admin.secure.test. 1 3600 600 86400 300
@ IN NS ns.secure.test.
ns IN A 127.0.0.1
www IN A 192.0.2.55
bogus IN A 192.0.2.66
EOF
ksk=$(ldns-keygen -a ECDSAP256SHA256 -k secure.test) || exit 1
zsk=$(ldns-keygen -a ECDSAP256SHA256 secure.test) || exit 1
ldns-signzone -n secure.test.zone "$ksk" "$zsk" || exit 1
sed -i 's/^\(bogus\.secure\.test\.\s.*\sIN\s*A\s*\)192\.0\.2\.66/\1192.0.2.67/' secure.test.zone.signed
grep -q '192\.0\.2\.67' secure.test.zone.signed || { echo "could not break the bogus name's data"; exit 1; }
key=$(grep -v '^;' "$ksk.key" | awk '{ $1 = $1; print }')
read -r _ _ _ flags proto alg pub <<<"$(sed 's/;.*//' <<<"$key")"
printf 'trust-anchors { secure.test. static-key %s %s %s "%s"; };\n' "$flags" "$proto" "$alg" "$pub" >"$W/anchor.conf"

# --- a throw-away CA and the validator's certificate for 127.0.0.1 ------------------------------------------------
T=$W/tls
mkdir -p "$T"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=DNSSEC test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$T/ca.key" -out "$T/ca.pem" 2>/dev/null || exit 1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=validator.test" \
    -keyout "$T/srv.key" -out "$T/srv.csr" 2>/dev/null || exit 1
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$T/ext.cnf"
openssl x509 -req -in "$T/srv.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 2 \
    -extfile "$T/ext.cnf" -out "$T/srv.pem" 2>/dev/null || exit 1

# --- the zone's server on 5300, and the validator on DoT 853 -----------------------------------------------------
common="    do-ip6: no
    do-daemonize: no
    use-syslog: no
    logfile: \"\"
    verbosity: 1
    username: \"\"
    chroot: \"\"
    pidfile: \"\"
    access-control: 127.0.0.0/8 allow
    local-zone: \"test.\" nodefault"
mkdir -p "$W/auth" "$W/val"
cat >"$W/auth/unbound.conf" <<EOF
server:
    interface: 127.0.0.1@5300
    directory: "$W/auth"
$common
    module-config: "iterator"
auth-zone:
    name: "secure.test."
    zonefile: "$W/zone/secure.test.zone.signed"
    for-downstream: yes
    for-upstream: no
EOF
cat >"$W/val/unbound.conf" <<EOF
server:
    interface: 127.0.0.1@853
    tls-port: 853
    tls-service-key: "$T/srv.key"
    tls-service-pem: "$T/srv.pem"
    directory: "$W/val"
$common
    module-config: "validator iterator"
    do-not-query-localhost: no
    trust-anchor-file: "$W/zone/$ksk.key"
    val-log-level: 2
stub-zone:
    name: "secure.test."
    stub-addr: 127.0.0.1@5300
EOF
# Started with ip netns exec itself, not through the nsx function: in the background a function runs in a subshell,
# and $! would be that subshell's PID, which the clean-up would end while the server lived on.
ip netns exec "$NS" unbound -d -c "$W/auth/unbound.conf" >"$W/auth.out" 2>&1 &
PIDS+=($!)
ip netns exec "$NS" unbound -d -c "$W/val/unbound.conf" >"$W/val.out" 2>&1 &
PIDS+=($!)

# --- the program, with the validator as its one DoT server -------------------------------------------------------
home=$W/home
mkdir -p "$home/.brellum/config" "$W/xdg"
chmod 700 "$home" "$W/xdg"
sqlite3 "$home/.brellum/config/local.dat" <<EOF || exit 1
create table if not exists tbl_ver ( table_id int primary key, version int default 0 );
create table if not exists tbl_host ( host char(256) not null, ipaddr char(44) not null, description char(64) default '', primary key(host, ipaddr));
create table if not exists tbl_dot ( servAddr char(56) not null, description char(64) default '', primary key(servaddr));
create table if not exists tbl_param ( id int default 0, param char(64) default '', primary key(id));
insert into tbl_ver (table_id, version) values (1, 1), (2, 1), (3, 1), (4, 1);
insert into tbl_dot (servAddr, description) values ('127.0.0.1', 'validator');
EOF
ip netns exec "$NS" env HOME="$home" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$W/xdg" SSL_CERT_FILE="$T/ca.pem" "$BRELLUM" \
    >"$W/brellum.out" 2>&1 &
PIDS+=($!)

ask() { nsx dig +tries=1 +time=3 @127.0.0.1 "$@" 2>&1; }
ready=0
for _ in $(seq 1 60); do
    if ask +dnssec www.secure.test A | grep -q 'status: NOERROR'; then
        ready=1
        break
    fi
    sleep 0.5
done
if [ $ready -ne 1 ]; then
    echo "the chain did not answer; its output:"
    for f in auth val brellum; do
        echo "--- $f"
        tail -n 20 "$W/$f.out"
    done
    ask +dnssec www.secure.test A
    exit 1
fi

# --- what the clients see ----------------------------------------------------------------------------------------
delv_ok() { nsx delv @127.0.0.1 -a "$W/anchor.conf" +root=secure.test www.secure.test A 2>&1 | grep -q '; fully validated'; }
cache_hits() { cat "$home"/.brellum/log/vesk_log_*.txt 2>/dev/null | grep -c "forward cached result"; }
check "delv: fully validated" delv_ok
before=$(cache_hits)
check "delv: fully validated again" delv_ok
sleep 1  # the log daemon writes the day's file a moment later
check "the second time from the cache" test "$(cache_hits)" -gt "$before"
with_do=$(ask +dnssec www.secure.test A)
check "dig +dnssec: RRSIG" grep -q $'IN\tRRSIG\tA ' <<<"$with_do"
check "dig +dnssec: AD" grep -Eq 'flags:[a-z ]* ad[ ;]' <<<"$with_do"
check "dig +dnssec: our EDNS, DO echoed" grep -q 'EDNS: version: 0, flags: do; udp: 1232' <<<"$with_do"
plain=$(ask www.secure.test A)
check "plain question after a DO one: the data" grep -q $'IN\tA\t192.0.2.55' <<<"$plain"
check "plain question after a DO one: no RRSIG" bash -c '! grep -q RRSIG <<<"$1"' _ "$plain"
check "plain question after a DO one: no DO in our OPT" bash -c '! grep -q "flags: do;" <<<"$1"' _ "$plain"
bogus=$(ask bogus.secure.test A)
check "bogus name without CD: SERVFAIL" grep -q 'status: SERVFAIL' <<<"$bogus"
unchecked=$(ask +cd bogus.secure.test A)
check "bogus name with CD: its data" grep -q $'IN\tA\t192.0.2.67' <<<"$unchecked"
noedns=$(ask +noedns www.secure.test A)
check "client without EDNS: no OPT" bash -c '! grep -q "OPT PSEUDOSECTION" <<<"$1"' _ "$noedns"

if [ $fails -ne 0 ]; then
    echo "$fails checks failed; the validator said:"
    tail -n 20 "$W/val.out"
    exit 1
fi
echo "all checks passed"
