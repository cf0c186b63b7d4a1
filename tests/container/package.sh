#!/usr/bin/env bash
# The Debian package under a real service manager: boots a minimal Debian 12 with systemd in a
# container and takes the package through the README as an operator would (install, a key and a
# policy, observe then enforce, a new policy without restart, stop, restart, reboot, another
# package installed while enforcing, an operator's week of package upgrades, daily jobs and a
# learned policy, remove, purge), with systemctl and journalctl inside.
#
# Why a container: the unit's ordering, readiness, watchdog, sandboxing and the maintainer
# scripts' calls to systemctl only mean something under a running systemd, and an enforcing
# agent must never judge the host's own programs. The container's root exists only for the
# container (tests/container/lib.sh); the test checks that before anything enforces, and again on
# the agent's own fanotify marks.
#
# Run by scripts/test-container, which makes the image and the package.
# shellcheck source=tests/container/lib.sh
. "$(dirname "$0")/lib.sh"
deb=$TC_DEB
ce() { cin pkg "$@"; }
put() { cput pkg "$@"; }

# ---------------------------------------------------------------------------------------------
# 3. Boot, with loopback only: the test needs no network.
t_boot=$(date +%s%N)
boot pkg tervak-enforcer.service --private-network
booted pkg
boot_time=$(elapsed "$t_boot")
say "container booted with systemd in ${boot_time}s: running"
no_host_fs pkg
say "no file system of the host is mounted in the container"
mounts=$ctr_mounts

# ---------------------------------------------------------------------------------------------
# 4. Test programs and the other package, made on the host and copied in.
mkprog bad && mkprog good && mkprog later && mkprog unknown

# A package with all four maintainer scripts, each leaving a line behind: installed and removed
# while the agent enforces, it shows dpkg's own programs still run.
other=$work/maintscript-probe
mkdir -p "$other/DEBIAN" "$other/usr/share/maintscript-probe"
echo "payload" >"$other/usr/share/maintscript-probe/payload"
cat >"$other/DEBIAN/control" <<'EOF'
Package: maintscript-probe
Version: 1.0
Architecture: all
Maintainer: Tervak maintainers <root@localhost>
Description: runs a maintainer script at every step
EOF
for s in preinst postinst prerm postrm; do
  printf '#!/bin/sh\nset -e\nmkdir -p /var/lib/maintscript-probe\necho "%s $1" >>/var/lib/maintscript-probe/log\n' "$s" >"$other/DEBIAN/$s"
  chmod 0755 "$other/DEBIAN/$s"
done
dpkg-deb --root-owner-group --build "$other" "$work/maintscript-probe_1.0_all.deb" >/dev/null

ce mkdir -p /opt/tools /root/debs
put "$deb" "/root/debs/$(basename "$deb")" 0644
put "$work/maintscript-probe_1.0_all.deb" /root/debs/maintscript-probe_1.0_all.deb 0644
for p in bad good later; do put "$work/$p" "/opt/tools/$p" 0755; done
put "$work/unknown" /srv/unknown 0755

# The operator's drop-in limiting the marks to the container's own file systems is in place
# before the package is installed: its maintainer scripts may start the service.
ce mkdir -p /etc/systemd/system/tervak-enforcer.service.d
printf '[Service]\nEnvironment=TERVAK_FANOTIFY_MOUNTS=%s\n' "$mounts" >"$work/mounts.conf"
put "$work/mounts.conf" /etc/systemd/system/tervak-enforcer.service.d/mounts.conf 0644

# ---------------------------------------------------------------------------------------------
# 5. Install: enabled, not started without a key, nothing failed.
no_failures() {  # what: the manager's state is "running" and no unit failed
  local st failed
  st=$(ce systemctl is-system-running 2>/dev/null || true)
  failed=$(ce systemctl --failed --no-legend --plain 2>/dev/null || true)
  [[ $st == running && -z $failed ]] || fail "$1: system is '$st'; failed units: ${failed:-none}"
}
ce apt-get install -y -q "/root/debs/$(basename "$deb")" >"$work/apt.txt" 2>&1 ||
  { cat "$work/apt.txt" >&2; fail "apt install of the package failed"; }
grep -q 'no trust key' "$work/apt.txt" || { cat "$work/apt.txt" >&2; fail "postinst did not say the key is missing"; }
[[ $(ce systemctl is-enabled tervak-enforcer) == enabled ]] || fail "the service is not enabled"
[[ $(ce systemctl is-active tervak-enforcer || true) == inactive ]] || fail "the service runs without a key"
ce test -L /etc/systemd/system/sysinit.target.wants/tervak-enforcer.service ||
  fail "the service is not wanted by sysinit.target"
no_failures "after install"
say "apt install: enabled for sysinit.target, not started without a key, no unit failed"

# Files, owners and modes as the package and its maintainer scripts made them.
expected='/usr/bin/tervak-enforcer root:root 755
/usr/bin/tervak-ctl root:root 755
/usr/bin/Tervak root:root 755
/usr/lib/systemd/system/tervak-enforcer.service root:root 644
/usr/share/doc/tervak/README.md root:root 644
/usr/share/doc/tervak/observe.conf root:root 644
/usr/share/tervak/rsyslog/tervak-ship.conf root:root 644
/usr/share/man/man8/tervak-enforcer.8.gz root:root 644
/usr/share/man/man1/tervak-ctl.1.gz root:root 644
/usr/share/man/man5/tervak-policy.5.gz root:root 644
/usr/share/bash-completion/completions/tervak-enforcer root:root 644
/usr/share/bash-completion/completions/tervak-ctl root:root 644
/var/lib/tervak root:root 700
/var/lib/tervak/trust root:root 700
/var/spool/tervak root:tervak-drop 770'
# shellcheck disable=SC2046  # one path a word
meta() { ce stat -c '%n %U:%G %a' $(cut -d' ' -f1 <<<"$expected") 2>&1 || true; }
got=$(meta)
[[ $got == "$expected" ]] || fail "owners and modes differ:"$'\n'"$(diff <(echo "$expected") <(echo "$got"))"
# Only the programs, the unit, the documentation, the man pages and the completion: no
# libraries, headers, tests or benches.
unexpected=$(ce dpkg -L tervak | grep -vE '^/(\.|usr|usr/bin|usr/share|usr/share/doc|usr/share/man|usr/share/man/man[158]|usr/share/bash-completion|usr/share/bash-completion/completions|usr/share/tervak|usr/share/tervak/rsyslog|usr/lib|usr/lib/systemd|usr/lib/systemd/system)$' |
  grep -vxE '/usr/bin/(tervak-enforcer|tervak-ctl|Tervak)|/usr/lib/systemd/system/tervak-enforcer\.service|/usr/share/doc/tervak(/(README\.md|observe\.conf))?|/usr/share/tervak/rsyslog/tervak-ship\.conf|/usr/share/man/man8/tervak-enforcer\.8\.gz|/usr/share/man/man1/tervak-ctl\.1\.gz|/usr/share/man/man5/tervak-policy\.5\.gz|/usr/share/bash-completion/completions/tervak-(enforcer|ctl)' || true)
[[ -z $unexpected ]] || fail "unexpected files in the package: $unexpected"
# The man pages are whole pages of their programs, every subcommand in them; the completion
# loads in bash and registers itself.
# (In the roff source a hyphen of a command's name is written "\-".)
for page in man8/tervak-enforcer.8.gz:TERVAK-ENFORCER:'tervak\-enforcer enforce' \
  man1/tervak-ctl.1.gz:TERVAK-CTL:'tervak\-ctl status' man5/tervak-policy.5.gz:TERVAK-POLICY:default_decision; do
  IFS=: read -r file title mention <<<"$page"
  ce gzip -dc "/usr/share/man/$file" >"$work/page.roff" || fail "/usr/share/man/$file does not decompress"
  grep -q "^\.TH $title " "$work/page.roff" && grep -qF "$mention" "$work/page.roff" ||
    fail "/usr/share/man/$file is not the page it should be"
done
for prog in tervak-enforcer tervak-ctl; do
  ce bash -c ". /usr/share/bash-completion/completions/$prog && complete -p $prog" >/dev/null ||
    fail "the bash completion of $prog does not load"
done
ce getent group tervak-drop >/dev/null || fail "group tervak-drop missing"
verify=$(ce env SYSTEMD_LOG_LEVEL=warning systemd-analyze verify tervak-enforcer.service 2>&1) ||
  fail "systemd-analyze verify refused the unit: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify warned: $verify"
say "files, owners and modes as packaged; group tervak-drop made; systemd-analyze verify is clean"

# Without a key: a start is skipped by the unit's condition (not a failure), and the agent's
# own command line, run by hand, refuses.
ce systemctl start tervak-enforcer
[[ $(ce systemctl show -p ConditionResult --value tervak-enforcer) == no ]] ||
  fail "the start without a key was not skipped by the condition"
no_failures "start without a key"
exec_start=$(ce sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/tervak-enforcer.service)
if ce timeout "$wait_timeout" env TERVAK_FANOTIFY_MOUNTS=/tmp $exec_start >"$work/out.txt" 2>&1; then
  fail "the agent enforced without a trust key"
fi
grep -q 'no trust anchors' "$work/out.txt" || { cat "$work/out.txt" >&2; fail "no 'no trust anchors' in the refusal"; }
say "without a key: systemctl start skipped by the condition, the command line refuses: $(grep -m1 'no trust anchors' "$work/out.txt")"

# ---------------------------------------------------------------------------------------------
# 6. A key, as the README makes it; a trust directory of the wrong owner makes start fail.
ops=/root/ops
ce mkdir -p "$ops"
ce tervak-ctl keygen --out "$ops/keys" --name operator --kinds policy --max-mode enforce >/dev/null
ce install -m 0644 "$ops/keys/operator.pub" "$ops/keys/operator.caps" /var/lib/tervak/trust/

ce chown 65534 /var/lib/tervak/trust
rc=0
ce timeout "$wait_timeout" systemctl start tervak-enforcer 2>"$work/start.txt" || rc=$?
((rc != 0)) || fail "systemctl start succeeded with a trust directory owned by another user"
((rc != 124)) || fail "systemctl start still waited after ${wait_timeout}s with a trust directory owned by another user"
waitfor "$wait_timeout" "the refusal in the journal" \
  ce sh -c 'journalctl -b -u tervak-enforcer --no-pager | grep -q "is owned by uid 65534"'
# The refusal is an error in the journal, not an info line: `journalctl -p err` alone shows it,
# as one entry that begins with the report's "Error: ".
ce journalctl -b -u tervak-enforcer -p err --no-pager -o cat >"$work/err.txt" 2>&1 || true
grep -q '^Error: .*is owned by uid 65534' "$work/err.txt" ||
  { cat "$work/err.txt" >&2; fail "journalctl -p err does not show the refused start"; }
ce journalctl -b -u tervak-enforcer -o cat --no-pager >"$work/journal.txt" 2>&1 || true
if grep -q '^<3>' "$work/journal.txt"; then fail "a priority prefix reached the journal's text"; fi
say "trust directory owned by uid 65534: systemctl start failed; journalctl -p err: $(grep -m1 'is owned by uid 65534' "$work/err.txt")"
ce systemctl stop tervak-enforcer
ce chown 0 /var/lib/tervak/trust
ce systemctl reset-failed

# ---------------------------------------------------------------------------------------------
# 7. A policy: default deny, the OS and /opt/tools by path, bad by its hash. Version 1 allows
# /usr/** by a rule; version 2 leaves the system's programs to --os-allow, as the README's
# policy does, which holds only if the agent tells each program's loader from a program (the
# loader is never exempt).
policy_json() {  # version, "os" to allow /usr/** by a rule, extra rules
  local os_rule=""
  [[ $2 == os ]] && os_rule='{"id": "os", "action": "allow", "surface": "exec", "match": {"path": "/usr/**"}},'
  cat <<EOF
{"schema": 1, "policy_id": "container-test", "version": $1, "mode": "enforce",
 "default_decision": "deny",
 "rules": [
   $os_rule
   {"id": "tools", "action": "allow", "surface": "exec", "match": {"path": "/opt/tools/**"}},
   {"id": "tmp-tools", "action": "allow", "surface": "exec", "match": {"path": "/tmp/tools/**"}},
   {"id": "home-bin", "action": "allow", "surface": "exec", "match": {"path": "/home/*/bin/**"}},
   {"id": "bad", "action": "deny", "surface": "exec", "priority": 10,
    "match": {"hash": "$(hash_of bad)"}}$3
 ]}
EOF
}
deliver() {  # version, os, extra rules: signed and renamed into the inbox as the README says
  policy_json "$1" "$2" "$3" >"$work/policy.json"
  put "$work/policy.json" "$ops/policy.json" 0644
  ce tervak-ctl sign-policy --key "$ops/keys/operator.key" --in "$ops/policy.json" --out "$ops/policy.tvk" >/dev/null
  ce install -m 0640 -g tervak-drop "$ops/policy.tvk" /var/spool/tervak/.policy.tvk.part
  ce mv /var/spool/tervak/.policy.tvk.part /var/spool/tervak/policy.tvk
}
main_pid() { ce systemctl show -p MainPID --value tervak-enforcer; }

# The README's order: a key, the observe drop-in, the service, and only then the first policy.
# With a key and no policy the agent is up (systemctl start returns: it reported ready) and
# waits, holding no exec, for the first policy; it adopts that one without a restart, in observe.
ce cp /usr/share/doc/tervak/observe.conf /etc/systemd/system/tervak-enforcer.service.d/
ce systemctl daemon-reload
ce timeout "$wait_timeout" systemctl start tervak-enforcer ||
  fail "the service did not start with a key and no policy"
[[ $(ce systemctl is-active tervak-enforcer) == active ]] || fail "the agent with a key and no policy is not active"
waiting_pid=$(main_pid)
ce systemctl show -p StatusText --value tervak-enforcer | grep -q 'waiting for a policy' ||
  fail "systemctl status does not say the agent waits for a policy"
waitfor "$wait_timeout" "the journal to say the agent waits for a policy" \
  ce sh -c 'journalctl -b -u tervak-enforcer -o cat --no-pager | grep -q "waiting for a policy"'
ce tervak-ctl status --data /var/lib/tervak >"$work/status.txt"
grep -q "^agent *: running (pid $waiting_pid, enforce --os-allow --observe: waiting for a policy" "$work/status.txt" ||
  { cat "$work/status.txt" >&2; fail "tervak-ctl status does not say the agent waits"; }
ce sh -c 'for f in /proc/$1/fd/*; do [ "$(readlink "$f")" != "anon_inode:[fanotify]" ] || exit 1; done' sh "$waiting_pid" ||
  fail "the agent holds a fanotify group before it has a policy"
no_failures "a key and no policy"
say "a key and no policy: the service is active (pid $waiting_pid), says it waits for a policy, holds no fanotify group, no unit failed"

deliver 1 os ""
waitfor "$wait_timeout" "the first policy adopted" \
  ce sh -c 'tervak-ctl status --data /var/lib/tervak | grep -q "container-test v1 mode=Enforce"'
waitfor "$wait_timeout" "the agent judging under its first policy" \
  ce sh -c 'tervak-ctl status --data /var/lib/tervak | grep -q "^agent *: running (pid [0-9]*, enforce --os-allow --observe: every exec allowed"'
[[ $(main_pid) == "$waiting_pid" ]] || fail "the agent restarted to adopt its first policy"
[[ $(ce systemctl show -p NRestarts --value tervak-enforcer) == 0 ]] || fail "the agent was restarted while it waited"
waitfor "$wait_timeout" "the first policy's banner, in observe mode" \
  ce sh -c 'journalctl -b -u tervak-enforcer -o cat --no-pager | grep -q "fanotify OBSERVE (allow+log), os-allow: policy container-test v1"'
no_status() { [[ -z $(ce systemctl show -p StatusText --value tervak-enforcer) ]]; }
waitfor "$wait_timeout" "the service's status to stop saying it waits" no_status
# The agent's fanotify marks, from its descriptors' fdinfo: one line per mark, whole file
# systems only (sdev, the kernel's encoding of the device), and exactly the listed ones. The agent
# holds more than one group (the file systems another party can stall have one of their own), so
# the marks of all of them together are what the host's programs could be judged by.
check_marks() {
  local pid fds marks want="" dev ma mi
  pid=$(main_pid)
  fds=$(ce sh -c 'for f in /proc/$1/fd/*; do [ "$(readlink "$f")" != "anon_inode:[fanotify]" ] || basename "$f"; done' sh "$pid")
  [[ -n $fds ]] || fail "the agent holds no fanotify descriptor"
  marks=$(for fd in $fds; do ce grep '^fanotify ' "/proc/$pid/fdinfo/$fd" || true; done | grep -v 'flags:.*event-flags' || true)
  if grep -qvE '^fanotify sdev:' <<<"$marks"; then fail "marks other than whole file systems: $marks"; fi
  for point in ${mounts//:/ }; do
    dev=$(ce findmnt -n -o MAJ:MIN --mountpoint "$point" | tail -n1 | tr -d ' ')
    grep -qxF "$dev" <<<"$(host_devices)" && fail "listed mount $point is the host's $dev"
    ma=${dev%%:*} mi=${dev##*:}
    want+=$(printf '%x' $(((ma << 20) | mi)))$'\n'
  done
  local got_devs
  got_devs=$(sed -E 's/^fanotify sdev:([0-9a-f]+) .*/\1/' <<<"$marks" | sort -u)
  [[ $got_devs == "$(sort -u <<<"${want%$'\n'}")" ]] ||
    fail "the agent marks devices [$(echo $got_devs)], not the container's [$(echo $want)]"
  marks_count=$(wc -l <<<"$got_devs")
}
# The same bad program, copied to the host's disk: it must run there whatever the agent does.
host_runs_bad() {
  local copy
  copy=$(mktemp /var/tmp/tervak-bad.XXXXXX)
  cp "$work/bad" "$copy"
  chmod 0755 "$copy"
  "$copy" || { rm -f "$copy"; fail "the denied program does not run on the host: the host is judged"; }
  rm -f "$copy"
}

# vm.memfd_noexec belongs to a PID namespace: the agent raises the container's own, never the
# host's. A container starts from the host's value (and can only raise it).
memfd() { ce cat /proc/sys/vm/memfd_noexec; }
host_memfd=$(cat /proc/sys/vm/memfd_noexec)
ctr_memfd=$(memfd)

# Programs where the unit's sandbox could give the agent a view of its own: /tmp and /dev/shm
# (PrivateTmp=, PrivateDevices=) and a home directory (ProtectHome=). Path rules allow ok and
# tool; bad's copies are denied by hash.
ce install -d -m 0755 /tmp/tools
ce install -m 0755 /opt/tools/good /tmp/tools/ok
ce install -m 0755 /opt/tools/bad /tmp/bad
ce install -m 0755 /opt/tools/bad /dev/shm/bad
ce install -d -o alice -g alice /home/alice/bin
ce install -o alice -g alice -m 0755 /opt/tools/good /home/alice/bin/tool

# Observe first: the drop-in shipped with the package, in place since the key-only start.
check_marks
say "the first policy adopted by the waiting agent (pid $waiting_pid) in observe mode; it marks $marks_count file systems, the container's own ($mounts), none of the host's"
ce /opt/tools/bad || fail "observe mode denied a program"
host_runs_bad
waitfor "$wait_timeout" "the observed deny" \
  ce sh -c 'tervak-ctl events --data /var/lib/tervak --decision deny | grep -q /opt/tools/bad'
say "observe: /opt/tools/bad ran and was recorded as a deny; its copy on the host's disk runs"

# Enforce: the drop-in removed, the service restarted.
ce rm /etc/systemd/system/tervak-enforcer.service.d/observe.conf
ce systemctl daemon-reload
ce timeout "$wait_timeout" systemctl restart tervak-enforcer || fail "the service did not restart to enforce"
ce journalctl -b -u tervak-enforcer --no-pager -o cat | grep -q 'ENFORCE' || fail "no ENFORCE banner"
check_marks
expect_eperm() {  # what, command...: the command (env PROGRAM) must fail with EPERM
  local what=$1 out
  shift
  if out=$(ce "$@" 2>&1); then fail "$what: a denied program ran"; fi
  grep -q 'Operation not permitted' <<<"$out" || fail "$what: not EPERM: $out"
}
expect_eperm "from another unit" systemd-run --wait --pipe --quiet --collect /usr/bin/env /opt/tools/bad
expect_eperm "from a login shell" su -l alice -c '/usr/bin/env /opt/tools/bad'
expect_eperm "denied by default" su -l alice -c '/usr/bin/env /srv/unknown'
ce su -l alice -c /opt/tools/good || fail "an allowed program was refused"
expect_eperm "in /tmp" env /tmp/bad
expect_eperm "in /dev/shm" su -l alice -c '/usr/bin/env /dev/shm/bad'
ce su -l alice -c /tmp/tools/ok || fail "a program allowed by its path under /tmp was refused"
ce su -l alice -c 'bin/tool' || fail "a program allowed by its path under /home was refused"
ce systemd-run --wait --pipe --quiet --collect /opt/tools/good || fail "an allowed program was refused in a unit"
host_runs_bad
say "enforcing: bad fails with EPERM from a unit and from alice's login shell, an unknown program is denied by default, good runs; the host is not judged"
say "enforcing under /tmp, /dev/shm and /home as the system sees them: bad's copies denied, path-allowed programs run"
if ce journalctl -b -u tervak-enforcer --no-pager -o cat | grep 'cannot refuse executable memfds'; then
  fail "the agent could not set vm.memfd_noexec"
fi
[[ $(memfd) == 2 ]] || fail "vm.memfd_noexec is $(memfd) in the container while enforcing"
[[ $(cat /proc/sys/vm/memfd_noexec) == "$host_memfd" ]] || fail "the host's vm.memfd_noexec changed"
say "executable memfds refused in the container (vm.memfd_noexec $ctr_memfd -> 2$([[ $ctr_memfd == 2 ]] && echo ", already so on this host" || true)); the host's stays $host_memfd"

# The log while the agent runs.
ce tervak-ctl events --data /var/lib/tervak --decision deny >"$work/events.txt"
grep -q '/opt/tools/bad' "$work/events.txt" || { cat "$work/events.txt" >&2; fail "no deny of bad in the events"; }
grep -q '/srv/unknown' "$work/events.txt" || { cat "$work/events.txt" >&2; fail "no deny of unknown in the events"; }
ce tervak-enforcer verify-log --data /var/lib/tervak --inbox /var/spool/tervak >"$work/verify.txt" 2>&1 ||
  { cat "$work/verify.txt" >&2; fail "verify-log failed while the agent runs"; }
say "events while running: $(grep -cE '^[0-9]{4}-[0-9]{2}-' "$work/events.txt") deny records, the last: $(grep '/opt/tools/bad' "$work/events.txt" | tail -n1)"
say "verify-log while running: $(tail -n1 "$work/verify.txt")"

# A new policy, adopted without a restart: "later" is denied by hash from version 2 on.
pid_before=$(main_pid)
ce /opt/tools/later || fail "later was refused under version 1"
deliver 2 "" ",
   {\"id\": \"later\", \"action\": \"deny\", \"surface\": \"exec\", \"priority\": 10,
    \"match\": {\"hash\": \"$(hash_of later)\"}}"
waitfor "$wait_timeout" "policy version 2" \
  ce sh -c 'tervak-ctl status --data /var/lib/tervak | grep -q "container-test v2 mode=Enforce"'
expect_eperm "under version 2" env /opt/tools/later
[[ $(main_pid) == "$pid_before" ]] || fail "the agent restarted to adopt the policy"
say "policy v2 adopted by the running agent (pid $pid_before): $(ce tervak-ctl status --data /var/lib/tervak | grep -m1 '^policy')"
ce su -l alice -c /opt/tools/good || fail "under --os-allow alone alice's allowed program was refused"
ce systemd-run --wait --pipe --quiet --collect /opt/tools/good ||
  fail "under --os-allow alone an allowed program was refused in a unit"
# Every verdict is in the event log: a loader there was judged as a program of its own.
loaders=$(ce tervak-ctl events --data /var/lib/tervak --path '/**/ld-linux*' | grep -cE '^[0-9]{4}-[0-9]{2}-' || true)
[[ $loaders == 0 ]] || fail "the agent judged $loaders loaders as programs"
say "v2 leaves /usr to --os-allow: programs run from alice's shell and from a unit, no loader judged as a program"

# Who ran it: the program alice was refused is found by her name, and explain --path of that
# installed program reads the file on disk and names the rule that denies it.
ce tervak-ctl events --data /var/lib/tervak --decision deny --enforced --user alice >"$work/alice.txt"
grep -q '"/opt/tools/bad".*user "alice"' "$work/alice.txt" ||
  { cat "$work/alice.txt" >&2; fail "alice's refused program is not found by her name"; }
ce tervak-ctl explain --path /opt/tools/bad >"$work/explain.txt"
grep -q 'hashed from the file at the path' "$work/explain.txt" &&
  grep -q '^verdict   : deny by rule "bad"' "$work/explain.txt" ||
  { cat "$work/explain.txt" >&2; fail "explain --path of the installed program does not give its rule"; }
say "events --user alice finds her refused program: $(grep -m1 '/opt/tools/bad' "$work/alice.txt" | sed 's/.*  user/user/'); explain --path hashes it and names rule \"bad\""

# The agent has not died and been restarted on the way (a restart would hide a crash, say a
# system call its filter refuses).
no_restarts() {
  [[ $(ce systemctl show -p NRestarts --value tervak-enforcer) == 0 ]] ||
    fail "the agent was restarted $(ce systemctl show -p NRestarts --value tervak-enforcer) times"
}
no_restarts

# ---------------------------------------------------------------------------------------------
# 8. The unit's sandboxing, as systemd scores it: at most 2.5 with everything above still
# judging, so a setting dropped from the unit shows here.
ce systemd-analyze security --no-pager tervak-enforcer.service >"$work/security.txt" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for tervak-enforcer.service: \([0-9.]*\).*/\1/p' "$work/security.txt")
[[ -n $exposure ]] || { cat "$work/security.txt" >&2; fail "no exposure level from systemd-analyze security"; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' ||
  { grep '✗' "$work/security.txt" >&2; fail "systemd-analyze security: exposure $exposure, above 2.5"; }
say "systemd-analyze security: exposure $exposure (at most 2.5)"

# ---------------------------------------------------------------------------------------------
# 9. Stop, restart, reboot.
ce timeout "$wait_timeout" systemctl stop tervak-enforcer
status=$(ce systemctl show -p ExecMainCode -p ExecMainStatus --value tervak-enforcer | tr '\n' ' ')
[[ $status == "1 0 " ]] || fail "systemctl stop: the agent ended with code/status $status, not exit 0"
[[ $(memfd) == "$ctr_memfd" ]] || fail "vm.memfd_noexec is $(memfd) after stop, not $ctr_memfd again"
ce timeout "$wait_timeout" systemctl restart tervak-enforcer
expect_eperm "after restart" env /opt/tools/bad
say "systemctl stop: the agent exited 0; restarted, it enforces again"

# A oneshot unit in early boot, ordered only after the agent: the bad program must already be
# refused when it runs, which holds only if the agent is ready (marks in place) before
# sysinit.target goes on.
cat >"$work/probe.service" <<'EOF'
[Unit]
Description=Tries a denied program as early in boot as the agent allows
DefaultDependencies=no
After=tervak-enforcer.service
Before=sysinit.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c '/usr/bin/env /opt/tools/bad >/run/boot-probe.txt 2>&1; echo "exit $?" >>/run/boot-probe.txt'

[Install]
WantedBy=sysinit.target
EOF
put "$work/probe.service" /etc/systemd/system/boot-probe.service 0644
ce systemctl enable --quiet boot-probe.service
old_pid1=$(pid1_of pkg)
t_reboot=$(date +%s%N)
ce systemctl reboot || true
rebooted pkg "$old_pid1"
reboot_time=$(elapsed "$t_reboot")
probe=$(ce cat /run/boot-probe.txt)
grep -q 'Operation not permitted' <<<"$probe" || fail "at boot the bad program was not refused: $probe"
[[ $(ce systemctl is-active tervak-enforcer) == active ]] || fail "the agent is not running after the reboot"
mono() { ce systemctl show -p "$1" --value "$2"; }
agent_ready=$(mono ActiveEnterTimestampMonotonic tervak-enforcer.service)
sysinit=$(mono ActiveEnterTimestampMonotonic sysinit.target)
((agent_ready > 0 && agent_ready <= sysinit)) || fail "the agent was ready at $agent_ready, after sysinit.target at $sysinit"
check_marks
no_restarts
say "rebooted in ${reboot_time}s: the agent was ready $(((sysinit - agent_ready) / 1000))ms before sysinit.target; the early probe got: $(head -n1 <<<"$probe")"
ce systemctl disable --quiet boot-probe.service

# ---------------------------------------------------------------------------------------------
# 10. dpkg while enforcing: the package again over its data, another package with maintainer
# scripts.
data_sums() { ce sh -c 'cd /var/lib/tervak && find trust -type f -exec sha256sum {} + | sort; stat -c "%n %U:%G %a" /var/lib/tervak /var/lib/tervak/trust /var/spool/tervak'; }
sums_before=$(data_sums)
# The verdict lines only: the closing summary counts records, which go on being appended.
ce tervak-ctl events --data /var/lib/tervak --decision deny | grep -E '^[0-9]{4}-[0-9]{2}-' >"$work/events-before.txt"
# The denied program exec'd in a loop by nobody, in a unit of its own, across a restart and then
# across the package's upgrade (the reinstall): a restart leaves a window in which it runs, the
# upgrade's handover none. The agent keeps its process (a handover is an exec, not a restart).
loop_start pkg /opt/tools/bad
ce timeout "$wait_timeout" systemctl restart tervak-enforcer || fail "the service did not restart"
ran_restart=$(loop_stop pkg)
waitfor "$wait_timeout" "the agent after the restart" ce systemctl is-active tervak-enforcer
pid_before=$(main_pid)
restarts_before=$(ce systemctl show -p NRestarts --value tervak-enforcer)
loop_start pkg /opt/tools/bad
ce apt-get install -y -q --reinstall "/root/debs/$(basename "$deb")" >"$work/apt.txt" 2>&1 ||
  { cat "$work/apt.txt" >&2; fail "apt install --reinstall failed while enforcing"; }
ran_upgrade=$(loop_stop pkg)
grep -q "tervak: the agent handed over to the new binary" "$work/apt.txt" ||
  { cat "$work/apt.txt" >&2; fail "the upgrade did not hand over"; }
[[ $(main_pid) == "$pid_before" ]] || fail "the upgrade restarted the agent"
[[ $(ce systemctl show -p NRestarts --value tervak-enforcer) == "$restarts_before" ]] ||
  fail "the agent died during the handover and was restarted"
[[ $ran_upgrade == 0 ]] || fail "a denied program ran $ran_upgrade times across the upgrade's handover"
ce journalctl -b -u tervak-enforcer -o cat | grep -q "took over the exec groups of the previous image" ||
  fail "the new image did not say it took the groups over"
say "a denied exec loop as nobody ran $ran_restart times across systemctl restart, $ran_upgrade across the upgrade's handover (same pid, no restart)"
[[ $(data_sums) == "$sums_before" ]] || fail "reinstalling changed the trust directory or the modes"
ce tervak-ctl events --data /var/lib/tervak --decision deny | grep -E '^[0-9]{4}-[0-9]{2}-' >"$work/events-after.txt"
[[ $(head -n "$(wc -l <"$work/events-before.txt")" "$work/events-after.txt") == "$(cat "$work/events-before.txt")" ]] ||
  fail "reinstalling lost deny records:"$'\n'"$(diff "$work/events-before.txt" "$work/events-after.txt" || true)"
waitfor "$wait_timeout" "the agent after the reinstall" ce systemctl is-active tervak-enforcer
expect_eperm "after the reinstall" env /opt/tools/bad
say "apt install --reinstall while enforcing: trust, modes and the event log kept; the agent enforces again"

ce apt-get install -y -q /root/debs/maintscript-probe_1.0_all.deb >"$work/apt.txt" 2>&1 ||
  { cat "$work/apt.txt" >&2; fail "apt install of a package with maintainer scripts failed while enforcing"; }
ce apt-get remove -y -q maintscript-probe >>"$work/apt.txt" 2>&1 ||
  { cat "$work/apt.txt" >&2; fail "apt remove of a package with maintainer scripts failed while enforcing"; }
ran=$(ce cat /var/lib/maintscript-probe/log | tr '\n' ',')
[[ $ran == "preinst install,postinst configure,prerm remove,postrm remove," ]] ||
  fail "the maintainer scripts that ran: $ran"
say "apt install and remove of another package while enforcing: its preinst, postinst, prerm and postrm ran"

# ---------------------------------------------------------------------------------------------
# 11. The operator's week. Programs a package installed outside the system's program
# directories (a cron job, a tool under /opt) run under enforce without a rule, before and
# after an upgrade, and a locally changed copy is judged again. Then a workload observed, the
# agent killed, learn drafting from the event log, the draft signed and enforced with the
# workload still running.
week_deb() {  # version: a package with a tool under /opt, a daily cron job and a postinst using both
  local v=$1 d=$work/week-tool-$1
  mkdir -p "$d/DEBIAN" "$d/opt/week/bin" "$d/etc/cron.daily"
  printf '#!/bin/sh\necho "week-tool %s"\n' "$v" >"$d/opt/week/bin/week-tool"
  printf '#!/bin/sh\n/opt/week/bin/week-tool >>/var/log/week-tool.log\n' >"$d/etc/cron.daily/week-tool"
  chmod 0755 "$d/opt/week/bin/week-tool" "$d/etc/cron.daily/week-tool"
  cat >"$d/DEBIAN/control" <<EOF
Package: week-tool
Version: $v
Architecture: all
Maintainer: Tervak maintainers <root@localhost>
Description: a tool outside /usr, a daily job, and a postinst that runs them
EOF
  echo /etc/cron.daily/week-tool >"$d/DEBIAN/conffiles"
  (cd "$d" && md5sum opt/week/bin/week-tool >DEBIAN/md5sums)
  printf '#!/bin/sh\nset -e\n/opt/week/bin/week-tool >>/var/log/week-tool.postinst\n/etc/cron.daily/week-tool\n' >"$d/DEBIAN/postinst"
  chmod 0755 "$d/DEBIAN/postinst"
  dpkg-deb --root-owner-group --build "$d" "$work/week-tool_$1_all.deb" >/dev/null
  put "$work/week-tool_$1_all.deb" "/root/debs/week-tool_$1_all.deb" 0644
}
week_deb 1.0
week_deb 1.1
expect_eperm "week-tool before it is installed (a stray copy)" sh -c 'cp /opt/tools/good /opt/stray && exec /opt/stray'
for v in 1.0 1.1; do
  ce apt-get install -y -q "/root/debs/week-tool_${v}_all.deb" >"$work/apt.txt" 2>&1 ||
    { cat "$work/apt.txt" >&2; fail "apt install of week-tool $v failed while enforcing"; }
  [[ $(ce /opt/week/bin/week-tool) == "week-tool $v" ]] || fail "week-tool $v did not run after its install"
  [[ $(ce tail -n1 /var/log/week-tool.postinst) == "week-tool $v" ]] || fail "week-tool $v's postinst did not run it"
done
ce run-parts --report /etc/cron.daily >"$work/cron.txt" 2>&1 ||
  { cat "$work/cron.txt" >&2; fail "run-parts /etc/cron.daily failed while enforcing"; }
[[ $(ce tail -n1 /var/log/week-tool.log) == "week-tool 1.1" ]] || fail "the daily job did not run week-tool"
say "enforcing: apt install of week-tool 1.0, then its upgrade to 1.1: postinst, /opt/week/bin/week-tool and run-parts /etc/cron.daily ($(ce ls /etc/cron.daily | tr '\n' ' ')) all ran without a rule"
ce sh -c 'echo "echo changed" >>/opt/week/bin/week-tool'
expect_eperm "a package's program changed locally" env /opt/week/bin/week-tool
ce apt-get install -y -q --reinstall "/root/debs/week-tool_1.1_all.deb" >"$work/apt.txt" 2>&1 ||
  { cat "$work/apt.txt" >&2; fail "apt reinstall of week-tool failed while enforcing"; }
# What package trust costs an exec, measured (not asserted): the first exec of the reinstalled
# file (hashed with its MD5), then repeated ones (both digests remembered); the same loop with no
# agent follows the package's removal below.
exec_us() {  # PROGRAM N: mean microseconds per run of PROGRAM over N runs
  ce sh -c 'n=$2 i=0; s=$(date +%s%N); while [ $i -lt "$n" ]; do "$1" >/dev/null || exit 1; i=$((i + 1)); done; echo $((($(date +%s%N) - s) / n / 1000))' sh "$1" "$2"
}
first_us=$(exec_us /opt/week/bin/week-tool 1) || fail "the reinstalled week-tool did not run"
repeated_us=$(exec_us /opt/week/bin/week-tool 300) || fail "week-tool did not run again and again"
os_us=$(exec_us /usr/bin/true 300) || fail "true did not run again and again"
[[ $(ce /opt/week/bin/week-tool) == "week-tool 1.1" ]] || fail "the reinstalled week-tool did not run"
say "a locally changed week-tool is denied by default; reinstalled by apt, it runs again"

# The workload: a job under /srv (root's, learnable) and a script in /tmp (anyone's: learn
# leaves it for the operator to decide), run every fifth of a second by a unit of its own.
mkprog job
ce mkdir -p /srv/work
put "$work/job" /srv/work/job 0755
ce sh -c 'printf "#!/bin/sh\ntrue\n" >/tmp/tool-1.sh && chmod 0755 /tmp/tool-1.sh'
cat >"$work/week-load.service" <<'EOF'
[Unit]
Description=The week's workload: a job and a temporary script, again and again

[Service]
ExecStart=/bin/sh -c 'while :; do /srv/work/job && echo ran >>/run/job.count; /tmp/tool-1.sh; sleep 0.2; done'
EOF
put "$work/week-load.service" /etc/systemd/system/week-load.service 0644
ce cp /usr/share/doc/tervak/observe.conf /etc/systemd/system/tervak-enforcer.service.d/
ce systemctl daemon-reload
ce timeout "$wait_timeout" systemctl restart tervak-enforcer || fail "the service did not restart to observe"
ce systemctl start week-load.service
jobs_seen() { ce sh -c 'tervak-ctl events --data /var/lib/tervak --path job | grep -q /srv/work/job'; }
waitfor "$wait_timeout" "the workload's verdicts" jobs_seen
# An unclean stop: nothing the agent held in memory survives it, and learn must not need it.
# The main process alone: where the container's cgroup refuses a kill of the whole group (EIO),
# systemctl would report that failure although the agent itself died.
ce systemctl kill --kill-who=main -s KILL tervak-enforcer
learned=$(ce tervak-ctl learn --data /var/lib/tervak --out "$ops/learned.json" 2>&1) ||
  fail "learn after the agent was killed: $learned"
# The draft's new rules match by hash; the summary names the files.
ce grep -q "$(hash_of job)" "$ops/learned.json" || fail "the draft lacks the workload's job: $learned"
if ce grep -q "$(ce sha256sum /tmp/tool-1.sh | cut -d' ' -f1)" "$ops/learned.json"; then
  fail "the draft allows a script in /tmp"
fi
grep -A30 '^needing a decision' <<<"$learned" | grep -q '"/tmp/tool-1.sh"' ||
  fail "learn's summary does not leave the script in /tmp for a decision: $learned"
ce grep -q "$(hash_of bad)" "$ops/learned.json" || fail "the draft dropped the rules in force"
ce tervak-ctl sign-policy --key "$ops/keys/operator.key" --in "$ops/learned.json" --out "$ops/policy.tvk" >/dev/null
ce install -m 0640 -g tervak-drop "$ops/policy.tvk" /var/spool/tervak/.policy.tvk.part
ce mv /var/spool/tervak/.policy.tvk.part /var/spool/tervak/policy.tvk
ce rm /etc/systemd/system/tervak-enforcer.service.d/observe.conf
ce systemctl daemon-reload
ce timeout "$wait_timeout" systemctl restart tervak-enforcer || fail "the service did not restart to enforce the learned policy"
waitfor "$wait_timeout" "the learned policy" \
  ce sh -c 'tervak-ctl status --data /var/lib/tervak | grep -q "container-test v3 mode=Enforce"'
count=$(ce sh -c 'wc -l </run/job.count')
waitfor "$wait_timeout" "the job to run under the learned policy" \
  ce sh -c "test \$(wc -l </run/job.count) -gt $((count + 5))"
[[ $(ce systemctl is-active week-load.service) == active ]] || fail "the workload stopped"
expect_eperm "the script in /tmp, left to the operator" env /tmp/tool-1.sh
mkprog unseen
put "$work/unseen" /srv/unseen 0755
expect_eperm "a program never seen, under the learned policy" env /srv/unseen
ce systemctl stop week-load.service
say "learn after an unclean stop drafted v3 from the event log: the job runs under enforce with the workload still running, /tmp/tool-1.sh left for a decision and denied"

# A bad update, rolled back: v4 denies good by its hash; `rollback --to 3` drafts v3's rules as
# v5 (floors only rise), which, signed and delivered, is adopted, and good runs again.
pid_before=$(main_pid)
deliver 4 "" ",
   {\"id\": \"oops\", \"action\": \"deny\", \"surface\": \"exec\", \"priority\": 10,
    \"match\": {\"hash\": \"$(hash_of good)\"}}"
waitfor "$wait_timeout" "the bad update" \
  ce sh -c 'tervak-ctl status --data /var/lib/tervak | grep -q "container-test v4 mode=Enforce"'
expect_eperm "good under the bad update" env /opt/tools/good
ce tervak-ctl rollback --to 3 --out "$ops/rollback.json" >"$work/rollback.txt" 2>&1 ||
  { cat "$work/rollback.txt" >&2; fail "rollback --to 3 failed"; }
ce tervak-ctl sign-policy --key "$ops/keys/operator.key" --in "$ops/rollback.json" --out "$ops/policy.tvk" >/dev/null
ce install -m 0640 -g tervak-drop "$ops/policy.tvk" /var/spool/tervak/.policy.tvk.part
ce mv /var/spool/tervak/.policy.tvk.part /var/spool/tervak/policy.tvk
waitfor "$wait_timeout" "the rolled-back policy as v5" \
  ce sh -c 'tervak-ctl status --data /var/lib/tervak | grep -q "container-test v5 mode=Enforce"'
ce /opt/tools/good || fail "good is still refused after the rollback"
[[ $(main_pid) == "$pid_before" ]] || fail "the agent restarted for the rollback"
say "a bad v4 rolled back: rollback --to 3 drafted v5 from the host's history, adopted without a restart; good runs again"

# ---------------------------------------------------------------------------------------------
# 12. Remove and purge.
ce apt-get remove -y -q tervak >"$work/apt.txt" 2>&1 ||
  { cat "$work/apt.txt" >&2; fail "apt remove tervak failed while enforcing"; }
ce test ! -e /usr/bin/tervak-enforcer || fail "remove left the program"
ce test -f /var/lib/tervak/trust/operator.pub || fail "remove deleted the data directory"
ce /opt/tools/bad || fail "after remove a program is still denied"
no_failures "after remove"
say "apt remove: the agent stopped, programs gone, data directory kept, nothing judged any more"
noagent_us=$(exec_us /opt/week/bin/week-tool 300) || fail "week-tool did not run without the agent"
noagent_os_us=$(exec_us /usr/bin/true 300) || fail "true did not run without the agent"
say "per exec: a package's program outside /usr (a shell script) first under enforce ${first_us}us, repeated ${repeated_us}us, with no agent ${noagent_us}us; /usr/bin/true under enforce ${os_us}us, with no agent ${noagent_os_us}us"

ce rm -r /etc/systemd/system/tervak-enforcer.service.d
ce apt-get purge -y -q tervak >"$work/apt.txt" 2>&1 || { cat "$work/apt.txt" >&2; fail "apt purge tervak failed"; }
leftovers=$(ce sh -c 'for p in /var/lib/tervak /var/spool/tervak /usr/share/doc/tervak \
    /usr/lib/systemd/system/tervak-enforcer.service /etc/systemd/system/tervak-enforcer.service \
    /etc/systemd/system/sysinit.target.wants/tervak-enforcer.service \
    /usr/bin/tervak-enforcer /usr/bin/tervak-ctl /usr/bin/Tervak \
    /usr/share/man/man8/tervak-enforcer.8.gz /usr/share/man/man1/tervak-ctl.1.gz \
    /usr/share/man/man5/tervak-policy.5.gz \
    /usr/share/bash-completion/completions/tervak-enforcer \
    /usr/share/bash-completion/completions/tervak-ctl /usr/share/tervak; do
    if [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi; done
  getent group tervak-drop >/dev/null && echo "group tervak-drop"
  dpkg-query -W tervak >/dev/null 2>&1 && echo "dpkg status entry"; true')
[[ -z $leftovers ]] || fail "purge left: $(echo $leftovers)"
no_failures "after purge"
say "apt purge: nothing of the package remains (files, data, inbox, group, enablement)"

say "times: boot ${boot_time}s, reboot ${reboot_time}s, whole test $(elapsed "$t_start")s"
say "passed"
