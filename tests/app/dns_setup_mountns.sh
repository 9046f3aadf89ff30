#!/bin/sh
# The DNS setup helper on each kind of system, in a private mount namespace: /etc is a copy of the machine's with
# the resolver set up as that kind has it, /var/lib is empty, and /usr/local/sbin holds stand-ins for systemctl
# and nmcli that only note their arguments. Every case runs enable, enable again, status and disable, and compares
# the files (bytes, type, mode, owner, file times) before and after. Nothing outside the namespace is touched.
# usage: dns_setup_mountns.sh HELPER   (exit 77: skipped, needs root to make a mount namespace)
helper=$1
[ -x "$helper" ] || { echo "no helper at $helper"; exit 1; }
if [ "${1-}" != --inside ] && [ "${2-}" != --inside ]; then
    if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
        echo "SKIP: needs root (CAP_SYS_ADMIN) to make a private mount namespace"
        exit 77
    fi
    exec unshare -m --propagation private sh "$0" "$helper" --inside
fi

set -u
work=$(mktemp -d /tmp/brellum-dns-setup.XXXXXX) || exit 1
base=$work/etc-base
cp -a /etc "$base" || exit 1
status=0
bad() { echo "FAIL [$case]: $*"; status=1; }

# What a case may not change: every path below /etc and /var/lib with its type, mode, owner and (for all but
# folders, whose times follow their entries) size, time and link target, then every file's checksum.
manifest() {
    find /etc /var/lib -type d -printf '%p d %m %U %G\n' | sort
    find /etc /var/lib ! -type d -printf '%p %y %m %U %G %s %T@ %l\n' | sort
    find /etc /var/lib -type f -exec sha256sum {} + | sort
}

# Starts a case on a fresh copy of /etc; the setup commands that follow shape it.
fresh() {
    case=$1
    umount /etc /var/lib /usr/local/sbin 2>/dev/null
    rm -rf "$work/etc" "$work/calls"
    cp -a "$base" "$work/etc" || exit 1
    mount --bind "$work/etc" /etc || exit 1
    mount -t tmpfs -o mode=0755 none /var/lib || exit 1
    mount -t tmpfs -o mode=0755 none /usr/local/sbin || exit 1
    for tool in systemctl nmcli; do
        printf '#!/bin/sh\necho "%s $*" >>%s\n' "$tool" "$work/calls" >/usr/local/sbin/$tool
        chmod 0755 /usr/local/sbin/$tool
    done
    : >"$work/calls"
    rm -rf /etc/resolv.conf /etc/systemd/resolved.conf.d /etc/NetworkManager /etc/resolv.conf.brellum-saved
}

# Runs the helper: run EXPECTED-STATUS ARG; its output is in $out.
run() {
    out=$("$helper" "$2" 2>&1)
    rc=$?
    [ "$rc" = "$1" ] || bad "$2 gave $rc, not $1: $out"
}

calls() { tr '\n' ';' <"$work/calls"; }

# The whole round for a kind the helper changes: enable, enable again, status, disable.
round() {
    kind=$1
    manifest >"$work/before"
    run 0 enable
    manifest >"$work/on"
    cmp -s "$work/before" "$work/on" && bad "enable changed nothing"
    run 0 enable
    case $out in *"already on ($kind)"*) ;; *) bad "second enable: $out" ;; esac
    manifest >"$work/on2"
    cmp -s "$work/on" "$work/on2" || bad "second enable changed files: $(diff "$work/on" "$work/on2")"
    run 0 status
    case $out in *"on ($kind)"*) ;; *) bad "status: $out" ;; esac
    # Anyone may ask for the status; only root may change anything.
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$helper" status 2>&1)
    [ $? = 0 ] || bad "status as nobody: $out"
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$helper" disable 2>&1)
    [ $? = 1 ] || bad "disable as nobody: $out"
    check_on
    run 0 disable
    manifest >"$work/after"
    cmp -s "$work/before" "$work/after" || bad "disable left changes: $(diff "$work/before" "$work/after")"
    run 0 disable
    case $out in *"already off"*) ;; *) bad "second disable: $out" ;; esac
    run 3 status
}

ours_named() {
    grep -qx 'nameserver 127.0.0.1' /etc/resolv.conf && grep -qx 'nameserver ::1' /etc/resolv.conf ||
        bad "resolv.conf does not name Brellum: $(cat /etc/resolv.conf)"
    [ "$(grep -c '^nameserver' /etc/resolv.conf)" = 2 ] || bad "other name servers kept"
}

# ---- systemd-resolved: the file links to its stub
fresh resolved
mkdir -p /etc/systemd && ln -s ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
check_on() {
    [ -L /etc/resolv.conf ] || bad "the link was replaced"
    grep -qx 'DNS=127.0.0.1 ::1' /etc/systemd/resolved.conf.d/brellum.conf &&
        grep -qx 'Domains=~.' /etc/systemd/resolved.conf.d/brellum.conf || bad "drop-in: $(cat /etc/systemd/resolved.conf.d/brellum.conf)"
    [ "$(calls)" = "systemctl try-reload-or-restart systemd-resolved.service;" ] || bad "calls: $(calls)"
}
round resolved
[ "$(calls)" = "systemctl try-reload-or-restart systemd-resolved.service;systemctl try-reload-or-restart systemd-resolved.service;" ] ||
    bad "calls: $(calls)"

# The drop-in's folder existed with a file of the admin's: it stays, only ours goes.
fresh resolved-dir-kept
mkdir -p /etc/systemd && ln -s ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
mkdir /etc/systemd/resolved.conf.d && echo '[Resolve]' >/etc/systemd/resolved.conf.d/admin.conf
round resolved

# ---- NetworkManager writes the file
fresh nm
mkdir -p /etc/NetworkManager/conf.d
printf '# Generated by NetworkManager\nsearch home.lan\nnameserver 192.168.1.1\n' >/etc/resolv.conf
touch -d '2020-01-02 03:04:05' /etc/resolv.conf
check_on() {
    ours_named
    grep -qx 'search home.lan' /etc/resolv.conf || bad "search line lost"
    grep -qx 'dns=none' /etc/NetworkManager/conf.d/brellum.conf || bad "no NetworkManager drop-in"
    grep -q 'nameserver 192.168.1.1' /etc/resolv.conf.brellum-saved || bad "old file not kept"
    [ "$(calls)" = "nmcli general reload conf;" ] || bad "calls: $(calls)"
}
round nm

# ---- a plain file nobody manages
fresh plain
printf 'nameserver 192.0.2.53\noptions edns0 timeout:2\n' >/etc/resolv.conf
chmod 0640 /etc/resolv.conf
check_on() {
    ours_named
    grep -qx 'options edns0 timeout:2' /etc/resolv.conf || bad "options line lost"
    [ -z "$(calls)" ] || bad "calls: $(calls)"
}
round plain

# Someone rewrote the file while it was on: disable leaves theirs and keeps the old one beside it.
fresh plain-changed
echo 'nameserver 192.0.2.53' >/etc/resolv.conf
run 0 enable
echo 'nameserver 198.51.100.1' >/etc/resolv.conf
run 0 disable
grep -qx 'nameserver 198.51.100.1' /etc/resolv.conf || bad "the newer file was overwritten"
grep -qx 'nameserver 192.0.2.53' /etc/resolv.conf.brellum-saved || bad "the old file is gone"

# ---- what it refuses, changing nothing: exit 2 and a message that says what was found
refused() {
    manifest >"$work/before"
    run 2 enable
    case $out in *"$1"*) ;; *) bad "message: $out" ;; esac
    run 3 status
    manifest >"$work/after"
    cmp -s "$work/before" "$work/after" || bad "changed: $(diff "$work/before" "$work/after")"
}
fresh foreign-link
ln -s /run/resolvconf/resolv.conf /etc/resolv.conf
refused "is a link to /run/resolvconf/resolv.conf"
fresh other-tool
printf '# Generated by dhcpcd from eth0\nnameserver 192.0.2.1\n' >/etc/resolv.conf
refused "written by another program"
fresh read-only
echo 'nameserver 192.0.2.53' >/etc/resolv.conf
mount --bind /etc/resolv.conf /etc/resolv.conf && mount -o remount,bind,ro /etc/resolv.conf
refused "read-only"
umount /etc/resolv.conf

# ---- a link or someone else's file where a target would be is never followed, written or removed
victim=$work/victim
fresh linked-dropin
mkdir -p /etc/systemd && ln -s ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
mkdir /etc/systemd/resolved.conf.d
echo untouched >"$victim"
ln -s "$victim" /etc/systemd/resolved.conf.d/brellum.conf
refused "not recorded as ours"
[ "$(cat "$victim")" = untouched ] || bad "wrote through the link"
fresh foreign-file
echo 'nameserver 192.0.2.53' >/etc/resolv.conf
chown 1000:1000 /etc/resolv.conf
refused "not a regular file of root's only"
fresh foreign-nm-dir
mkdir -p /etc/NetworkManager/conf.d
chown 1000 /etc/NetworkManager/conf.d
printf '# Generated by NetworkManager\nnameserver 192.168.1.1\n' >/etc/resolv.conf
refused "not a folder of root's only"
fresh linked-state-dir
echo 'nameserver 192.0.2.53' >/etc/resolv.conf
mkdir "$work/victimdir"
ln -s "$work/victimdir" /var/lib/brellum
manifest >"$work/before"
run 1 enable
[ -z "$(ls -A "$work/victimdir")" ] || bad "wrote into the linked state folder"
cmp -s "$work/before" "$(manifest >"$work/after"; echo "$work/after")" || bad "changed: $(diff "$work/before" "$work/after")"
fresh foreign-state
echo 'nameserver 192.0.2.53' >/etc/resolv.conf
run 0 enable
chown 1000 /var/lib/brellum/dns-setup
manifest >"$work/before"
run 1 disable
manifest >"$work/after"
cmp -s "$work/before" "$work/after" || bad "a state file not root's was acted on"

umount /etc /var/lib /usr/local/sbin 2>/dev/null
rm -rf "$work"
[ $status = 0 ] && echo "all cases passed"
exit $status
