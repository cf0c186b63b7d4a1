#!/usr/bin/env bash
# The fleet on the engines operators run: two hosts and a collector booted in parallel from the
# one image, on a network that exists only inside namespaces this test makes (a bridge in the
# controller's namespace, a veth pair into each container's, addresses only there). The
# controller is this side of that network: it runs the collection in deploy/ansible over ssh,
# which installs the package, keys the hosts, delivers a policy in observe to one and in enforce
# to the other, then version 2 without a restart; a second run changes nothing, and neither
# does a --check --diff run; a tampered bundle fails its host with the agent's own reason.
# Every denied exec on each host reaches the collector's copy byte for byte, one over TLS
# (its file named by its certificate), one without (named by its address: both hosts claim the
# same host name), and a collector stopped for a while and started again loses no record.
#
# The operator's side (keys, signing) runs this build's tervak-ctl from the package's files
# unpacked here: the package itself is installed only in the containers.
#
# Run by scripts/test-container, which makes the image and the package.
# shellcheck source=tests/container/lib.sh
. "$(dirname "$0")/lib.sh"
command -v ansible-playbook >/dev/null || fail "ansible-playbook missing; run scripts/setup"

hosts=(h1 h2)
declare -A addr=([ctl]=10.77.0.1 [collector]=10.77.0.10 [h1]=10.77.0.11 [h2]=10.77.0.12)

# ---------------------------------------------------------------------------------------------
# 1. The network: a namespace per container and one for the controller, each held by a process
# of this test, so that all of it goes when the holders end.
# Nothing of it may ever be made in this machine's own namespace: until unshare has made the new
# namespace, its process is still in ours, so its namespace is used only once it differs.
declare -A holder=()
own_net=$(readlink /proc/self/ns/net)
netns_of() { readlink "/proc/$1/ns/net" 2>/dev/null; }
# shellcheck disable=SC2317  # called by waitfor
netns_made() { local n; n=$(netns_of "$1") && [[ -n $n && $n != "$own_net" ]]; }
hold_netns() {  # name: a new network namespace held by a sleeping process
  unshare --net sleep infinity &
  holder[$1]=$!
  on_exit "kill ${holder[$1]} 2>/dev/null; wait ${holder[$1]} 2>/dev/null"
  waitfor 10 "the network namespace of $1" netns_made "${holder[$1]}"
}
in_ns() {  # name, command...: runs a host command in that network namespace
  local name=$1
  shift
  netns_made "${holder[$name]}" || fail "the namespace of $name is not one of this test's"
  nsenter --net="/proc/${holder[$name]}/ns/net" "$@"
}
ctl() { in_ns ctl "$@"; }
hold_netns ctl
# Whatever the controller left running in its namespace (ssh's connection masters) ends with it.
ctl_net=$(readlink "/proc/${holder[ctl]}/ns/net")
sweep_ctl_ns() {
  local p
  for p in /proc/[0-9]*; do
    [[ ${p#/proc/} != "${holder[ctl]}" && $(readlink "$p/ns/net" 2>/dev/null) == "$ctl_net" ]] &&
      kill "${p#/proc/}" 2>/dev/null
  done
  return 0
}
on_exit sweep_ctl_ns
ctl ip link set lo up
ctl ip link add br0 type bridge
ctl ip addr add "${addr[ctl]}/24" dev br0
ctl ip link set br0 up
for name in collector "${hosts[@]}"; do
  hold_netns "$name"
  ctl ip link add "v-$name" type veth peer name host0 netns "${holder[$name]}"
  ctl ip link set "v-$name" master br0 up
  in_ns "$name" ip link set lo up
  in_ns "$name" ip addr add "${addr[$name]}/24" dev host0
  in_ns "$name" ip link set host0 up
done

# ---------------------------------------------------------------------------------------------
# 2. Boot all three at once.
t_boot=$(date +%s%N)
boot collector "rsyslog.service ssh.service" --network-namespace-path="/proc/${holder[collector]}/ns/net"
for h in "${hosts[@]}"; do
  boot "$h" "tervak-enforcer.service rsyslog.service ssh.service" --network-namespace-path="/proc/${holder[$h]}/ns/net"
done
for name in collector "${hosts[@]}"; do booted "$name"; done
boot_time=$(elapsed "$t_boot")
for h in "${hosts[@]}"; do no_host_fs "$h"; done
say "collector, h1 and h2 booted in parallel in ${boot_time}s; no file system of the host in the hosts"

# The controller's ssh key, and the operator's tools.
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh-key"
for name in collector "${hosts[@]}"; do
  cin "$name" install -d -m 0700 /root/.ssh
  cput "$name" "$work/ssh-key.pub" /root/.ssh/authorized_keys 0600
done
dpkg-deb -x "$TC_DEB" "$work/operator"
tctl() { "$work/operator/usr/bin/tervak-ctl" "$@"; }

# ---------------------------------------------------------------------------------------------
# 3. The operator's machine: a signing key (it stays here), bundles, TLS certificates for one
# host and the collector, the inventory.
ops=$work/ops
mkdir -p "$ops"
tctl keygen --out "$ops/keys" --name operator --kinds policy --max-mode enforce >/dev/null
mkprog bad && mkprog good && mkprog later
policy() {  # version, extra rules
  cat >"$ops/policy-v$1.json" <<EOF
{"schema": 1, "policy_id": "fleet-test", "version": $1, "mode": "enforce",
 "default_decision": "deny",
 "rules": [
   {"id": "tools", "action": "allow", "surface": "exec", "match": {"path": "/opt/tools/**"}},
   {"id": "bad", "action": "deny", "surface": "exec", "priority": 10,
    "match": {"hash": "$(hash_of bad)"}}$2
 ]}
EOF
  tctl sign-policy --key "$ops/keys/operator.key" --in "$ops/policy-v$1.json" --out "$ops/policy-v$1.tvk" >/dev/null
}
policy 1 ""
policy 2 ",
   {\"id\": \"later\", \"action\": \"deny\", \"surface\": \"exec\", \"priority\": 10,
    \"match\": {\"hash\": \"$(hash_of later)\"}}"
policy 3 ""
# Version 3 with one byte of its signed content changed: the agent must refuse it.
python3 - "$ops/policy-v3.tvk" "$ops/policy-v3-tampered.tvk" <<'EOF'
import sys
b = bytearray(open(sys.argv[1], "rb").read())
i = b.find(b"fleet-test")
b[i] ^= 0x20
open(sys.argv[2], "wb").write(b)
EOF
for h in "${hosts[@]}"; do
  cin "$h" install -d /opt/tools
  for p in bad good later; do cput "$h" "$work/$p" "/opt/tools/$p" 0755; done
done

tls=$ops/tls
mkdir -p "$tls"
openssl req -x509 -newkey ed25519 -nodes -days 2 -subj /CN=fleet-test-ca -keyout "$tls/ca.key" \
  -out "$tls/ca.pem" 2>/dev/null
for name in collector h1; do
  openssl req -newkey ed25519 -nodes -subj "/CN=$name.fleet.test" -keyout "$tls/$name.key" \
    -out "$tls/$name.csr" 2>/dev/null
  openssl x509 -req -in "$tls/$name.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 2 -extfile <(printf 'subjectAltName=DNS:%s.fleet.test\n' "$name") -out "$tls/$name.pem" 2>/dev/null
done

cat >"$ops/inventory.yml" <<EOF
all:
  vars:
    ansible_user: root
    ansible_become_method: su
    ansible_python_interpreter: /usr/bin/python3
  children:
    tervak_collectors:
      hosts:
        collector:
          ansible_host: ${addr[collector]}
          tervak_collector_tls_peers:
            - {name: h1.fleet.test, port: 2601}
          tervak_collector_tls_ca: $tls/ca.pem
          tervak_collector_tls_cert: $tls/collector.pem
          tervak_collector_tls_key: $tls/collector.key
    tervak_hosts:
      vars:
        tervak_package_deb: $TC_DEB
        tervak_trust_files: [$ops/keys/operator.pub, $ops/keys/operator.caps]
        tervak_fanotify_mounts: "$ctr_mounts"
        tervak_policy_id: fleet-test
        tervak_ship_collector: ${addr[collector]}
      children:
        canary:
          vars:
            tervak_observe: true
          hosts:
            h1:
              ansible_host: ${addr[h1]}
              tervak_ship_port: 2601
              tervak_ship_tls_ca: $tls/ca.pem
              tervak_ship_tls_cert: $tls/h1.pem
              tervak_ship_tls_key: $tls/h1.key
              tervak_ship_tls_collector_name: collector.fleet.test
        everywhere:
          hosts:
            h2:
              ansible_host: ${addr[h2]}
EOF
# The collection as an installed one, its configuration and state kept in the work directory.
mkdir -p "$work/collections/ansible_collections/tervak" "$work/ansible-home" "$work/cp"
ln -s "$TC_SRC/deploy/ansible" "$work/collections/ansible_collections/tervak/fleet"
cat >"$work/ansible.cfg" <<EOF
[defaults]
inventory = $ops/inventory.yml
collections_path = $work/collections
local_tmp = $work/ansible-home/tmp
host_key_checking = False
forks = 10
retry_files_enabled = False
[ssh_connection]
ssh_args = -i $work/ssh-key -o ControlMaster=auto -o ControlPersist=30s -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR
control_path_dir = $work/cp
pipelining = True
EOF
playbook() {  # log name, ansible-playbook arguments...: the run's output goes to $work/NAME.log
  local log=$work/$1.log
  shift
  ctl env -i PATH="$PATH" HOME="$work/ansible-home" ANSIBLE_CONFIG="$work/ansible.cfg" \
    ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 \
    ansible-playbook tervak.fleet.fleet "$@" >"$log" 2>&1
}
changed_counts() {  # log: "host=changed" for each host of the run's recap
  sed -nE 's/^([a-z0-9]+) +: ok=[0-9]+ +changed=([0-9]+) .*/\1=\2/p' "$1" | sort | tr '\n' ' '
}
show() { tail -n 60 "$work/$1.log" >&2; }

# h2's agent seals its active segment every few records, so the shipping follows the log across
# rotations (an archive renamed away, a new events.log) all through the test.
# The unit's own command line with the option added.
cin h2 install -d /etc/systemd/system/tervak-enforcer.service.d
exec_start=$(sed -n 's/^ExecStart=\(.* enforce \)/\1--max-log-bytes 4096 /p' "$TC_SRC/packaging/tervak-enforcer.service")
[[ $exec_start == *--max-log-bytes* ]] || fail "no enforce command line in the unit"
printf '[Service]\nExecStart=\nExecStart=%s\n' "$exec_start" >"$work/rotate.conf"
cput h2 "$work/rotate.conf" /etc/systemd/system/tervak-enforcer.service.d/rotate.conf 0644

# ---------------------------------------------------------------------------------------------
# 4. The first rollout: version 1, observe on the canary h1, enforce on h2. A --check --diff run
# first, on hosts that have nothing yet, says what would change and changes nothing.
playbook run-first-check --check --diff -e tervak_policy_bundle="$ops/policy-v1.tvk" -e tervak_policy_version=1 ||
  { show run-first-check; fail "the --check --diff run on new hosts failed"; }
for h in "${hosts[@]}"; do
  cin "$h" sh -c '! dpkg-query -W tervak 2>/dev/null && test ! -e /etc/tervak' || fail "--check changed $h"
done
say "--check --diff on new hosts: would change $(changed_counts "$work/run-first-check.log"), changed nothing"
t_play=$(date +%s%N)
playbook run-v1 -e tervak_policy_bundle="$ops/policy-v1.tvk" -e tervak_policy_version=1 ||
  { show run-v1; fail "the first run failed"; }
say "first run (install, keys, v1, shipping) in $(elapsed "$t_play")s: changed $(changed_counts "$work/run-v1.log")"
status() { cin "$1" tervak-ctl status --data /var/lib/tervak; }
for h in "${hosts[@]}"; do
  grep -q '^policy *: fleet-test v1 mode=Enforce' <<<"$(status "$h")" || fail "$h does not report fleet-test v1: $(status "$h")"
done
grep -q '^agent *: running.*--observe' <<<"$(status h1)" || fail "h1 is not observing: $(status h1 | grep '^agent')"
if grep -q '^agent *: running.*--observe' <<<"$(status h2)"; then fail "h2 observes"; fi
grep -q '^agent *: running' <<<"$(status h2)" || fail "h2's agent does not run: $(status h2 | grep '^agent')"
cin h1 /opt/tools/bad || fail "observe on h1 denied bad"
expect_eperm() {  # host, what, command...
  local h=$1 what=$2 out
  shift 2
  if out=$(cin "$h" "$@" 2>&1); then fail "$h: $what: a denied program ran"; fi
  grep -q 'Operation not permitted' <<<"$out" || fail "$h: $what: not EPERM: $out"
}
expect_eperm h2 "bad under v1" env /opt/tools/bad
cin h2 /opt/tools/later || fail "h2 refused later under v1"
say "v1 in force on both: h1 observes (bad ran), h2 enforces (bad refused with EPERM)"

# ---------------------------------------------------------------------------------------------
# 5. Version 2: delivered into the inbox, adopted by the running agents, no restart.
declare -A pid_v1=()
main_pid() { cin "$1" systemctl show -p MainPID --value tervak-enforcer; }
for h in "${hosts[@]}"; do pid_v1[$h]=$(main_pid "$h"); done
playbook run-v2 -e tervak_policy_bundle="$ops/policy-v2.tvk" -e tervak_policy_version=2 ||
  { show run-v2; fail "the run delivering v2 failed"; }
for h in "${hosts[@]}"; do
  grep -q '^policy *: fleet-test v2 mode=Enforce' <<<"$(status "$h")" || fail "$h does not report fleet-test v2"
  [[ $(main_pid "$h") == "${pid_v1[$h]}" ]] || fail "$h's agent was restarted to adopt v2"
done
expect_eperm h2 "later under v2" env /opt/tools/later
cin h1 /opt/tools/later || fail "observe on h1 denied later"
say "v2 delivered: both report it in force, neither agent restarted ($(changed_counts "$work/run-v2.log"))"

# A second run with the same inputs changes nothing, and a --check --diff run says so too.
playbook run-v2-again -e tervak_policy_bundle="$ops/policy-v2.tvk" -e tervak_policy_version=2 ||
  { show run-v2-again; fail "the second run of v2 failed"; }
[[ $(changed_counts "$work/run-v2-again.log") == "collector=0 h1=0 h2=0 " ]] ||
  { show run-v2-again; fail "the second run changed something: $(changed_counts "$work/run-v2-again.log")"; }
playbook run-check --check --diff -e tervak_policy_bundle="$ops/policy-v2.tvk" -e tervak_policy_version=2 ||
  { show run-check; fail "the --check --diff run failed"; }
[[ $(changed_counts "$work/run-check.log") == "collector=0 h1=0 h2=0 " ]] ||
  { show run-check; fail "--check --diff would change something: $(changed_counts "$work/run-check.log")"; }
say "second run and --check --diff: nothing changed on any host"

# The package's next version, rolled out by the role to the enforcing host while nobody there
# execs a denied program in a loop: the upgrade hands the agent over to the new binary (the same
# process, no restart), and the program never runs.
next=$work/next
dpkg-deb -R "$TC_DEB" "$next"
version=$(sed -n 's/^Version: //p' "$next/DEBIAN/control")
sed -i "s/^Version: .*/Version: $version+next/" "$next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$next" "$work/tervak-next.deb" >/dev/null
pid_before=$(main_pid h2)
loop_start h2 /opt/tools/bad 0.01
playbook run-upgrade -l h2 -e tervak_package_deb="$work/tervak-next.deb" \
  -e tervak_policy_bundle="$ops/policy-v2.tvk" -e tervak_policy_version=2 ||
  { show run-upgrade; fail "the run upgrading the package failed"; }
ran=$(loop_stop h2)
[[ $(cin h2 dpkg-query -W -f '${Version}' tervak) == "$version+next" ]] || fail "h2 was not upgraded"
[[ $(main_pid h2) == "$pid_before" ]] || fail "the upgrade restarted h2's agent"
[[ $ran == 0 ]] || fail "a denied program ran $ran times on h2 across the upgrade"
expect_eperm h2 "bad after the upgrade" env /opt/tools/bad
say "the package upgraded to $version+next on h2 by the role: the agent handed over (same pid), a denied exec loop as nobody ran $ran times"

# ---------------------------------------------------------------------------------------------
# 6. A tampered bundle: the host fails, with the agent's reason; the other one is not touched
# and the policy in force stays.
if playbook run-tampered -l h1 -e tervak_policy_bundle="$ops/policy-v3-tampered.tvk" \
  -e tervak_policy_version=3 -e tervak_verify_timeout=5; then
  fail "the run delivering a tampered bundle succeeded"
fi
reason=$(grep -o 'the agent says: .*' "$work/run-tampered.log" | head -n1 || true)
grep -q 'policy.tvk rejected (.*), in force fleet-test v2' <<<"$reason" || { show run-tampered; fail "h1's failure does not name the agent's reason"; }
grep -q '^h1 .*failed=1' "$work/run-tampered.log" || { show run-tampered; fail "h1 did not fail"; }
grep -q '^policy *: fleet-test v2 mode=Enforce' <<<"$(status h1)" || fail "h1 left v2 for a tampered bundle"
say "tampered v3 on h1: the host failed, ${reason%%\"*}"

# ---------------------------------------------------------------------------------------------
# 7. The hosts' logs at the collector. h1 ships over TLS (its file is its certificate's name),
# h2 without (its file is its address); both claim the same host name, which names nothing.
declare -A copy=([h1]=/var/log/tervak/h1.fleet.test.log [h2]=/var/log/tervak/${addr[h2]}.log)
[[ $(cin h1 hostname) == "$(cin h2 hostname)" ]] || fail "the hosts claim different names; the test means them to claim one"
# arrived HOST: every line of the host's log as it stands now is in the collector's copy,
# unchanged, and the copy holds nothing the host did not write.
# host_log HOST: the host's whole log, its archives in chain order, then the active segment.
host_log() {
  cin "$1" sh -c 'cd /var/lib/tervak && ls events.log.* 2>/dev/null | sort -t. -k3,3n | xargs -r cat; cat events.log'
}
snapshot() { host_log "$1" >"$work/$1.snap"; }
arrived() {
  cin collector cat "${copy[$1]}" >"$work/$1.copy" 2>/dev/null || return 1
  [[ -z $(comm -23 <(sort -u "$work/$1.snap") <(sort -u "$work/$1.copy")) ]]
}
# wait_arrived HOST SECONDS: waits for arrived, and names the missing records if they never come.
wait_arrived() {
  local limit=$(($(date +%s) + $2))
  until arrived "$1"; do
    if (($(date +%s) >= limit)); then
      fail "after ${2}s the collector's copy of $1 lacks $(comm -23 <(sort -u "$work/$1.snap") <(sort -u "$work/$1.copy") | wc -l) of its $(wc -l <"$work/$1.snap") records, seq $(comm -23 <(sort -u "$work/$1.snap") <(sort -u "$work/$1.copy") | cut -d, -f1 | cut -d: -f2 | sort -n | tr '\n' ' ' | head -c 300)"
    fi
    sleep 0.2
  done
}
nothing_foreign() {
  host_log "$1" >"$work/$1.now"
  comm -13 <(sort -u "$work/$1.now") <(sort -u "$work/$1.copy")
}
for h in "${hosts[@]}"; do
  cin "$h" sh -c '/opt/tools/bad; /opt/tools/bad; true' 2>/dev/null
  snapshot "$h"
  wait_arrived "$h" "$wait_timeout"
  foreign=$(nothing_foreign "$h")
  [[ -z $foreign ]] || fail "the collector's copy of $h holds lines $h never wrote: $(head -c 400 <<<"$foreign")"
  grep -q '/opt/tools/bad' "$work/$h.copy" || fail "no verdict on /opt/tools/bad from $h at the collector"
done
files=$(cin collector ls /var/log/tervak | tr '\n' ' ')
[[ $files == "${addr[h2]}.log h1.fleet.test.log " ]] || fail "the collector's files are [$files]"
say "every record of h1 (TLS) and h2 (plain) at the collector byte for byte, in $files, the denied execs among them"

# ---------------------------------------------------------------------------------------------
# 8. The collector away for a while: the hosts queue, and nothing is lost.
# Its socket too: a local program logging would start it again.
stop_collector() { cin collector systemctl stop syslog.socket rsyslog.service; }
stop_collector
for h in "${hosts[@]}"; do
  cin "$h" sh -c 'for i in 1 2 3 4 5 6 7 8 9 10; do /opt/tools/bad; done; true' 2>/dev/null
done
sleep 5
for h in "${hosts[@]}"; do
  cin "$h" sh -c 'for i in 1 2 3 4 5; do /opt/tools/later; done; true' 2>/dev/null
  snapshot "$h"
done
cin collector systemctl start rsyslog.service
for h in "${hosts[@]}"; do
  wait_arrived "$h" 60
  foreign=$(nothing_foreign "$h")
  [[ -z $foreign ]] || fail "after the outage the copy of $h holds lines $h never wrote"
done
say "collector stopped for 5s while both hosts denied execs, then started: no record lost"

# ---------------------------------------------------------------------------------------------
# 9. A host's rsyslog restarted while the collector is away: its queues are saved and read back.
# What RELP had already sent into the dead connection is not in a queue any more, and dies with
# the process: such lines are a gap, found by seq and refilled from the host's own log.
lines_at_collector() { cin collector sh -c 'wc -l <"$1"' sh "$1"; }
seqs() { grep -o '^{"seq":[0-9]*' "$1" | cut -d: -f2 | sort -n; }
stop_collector
cin h2 sh -c 'for i in 1 2 3 4 5; do /opt/tools/bad; done; true' 2>/dev/null
cin h2 systemctl restart rsyslog.service
cin h2 sh -c 'for i in 1 2 3 4 5; do /opt/tools/later; done; true' 2>/dev/null
snapshot h2
cin collector systemctl start rsyslog.service
last=$(seqs "$work/h2.snap" | tail -n1)
# shellcheck disable=SC2317  # called by waitfor
resumed() { cin collector cat "${copy[h2]}" >"$work/h2.copy" && seqs "$work/h2.copy" | grep -qx "$last"; }
waitfor 60 "h2's stream after its restart" resumed
missing=$(comm -23 <(seqs "$work/h2.snap" | sort) <(seqs "$work/h2.copy" | sort -u) | sort -n | tr '\n' ' ')
if [[ -n $missing ]]; then
  read -r first _ <<<"$missing"
  gap_last=${missing% }
  gap_last=${gap_last##* }
  say "h2's rsyslog restarted during an outage: seq $missing never reached the collector (a gap); refilling"
else
  first=0 gap_last=4
  say "h2's rsyslog restarted during an outage: nothing lost; refilling seq 0..4 all the same"
fi
before=$(lines_at_collector "${copy[h2]}")
ctl env -i PATH="$PATH" HOME="$work/ansible-home" ANSIBLE_CONFIG="$work/ansible.cfg" ANSIBLE_NOCOLOR=1 \
  ansible-playbook tervak.fleet.refill -l h2 -e tervak_refill_first="$first" -e tervak_refill_last="$gap_last" \
  >"$work/refill.log" 2>&1 || { show refill; fail "the refill failed"; }
count=$((gap_last - first + 1))
grep -q "$count record(s) of seq $first..$gap_last queued" "$work/refill.log" ||
  { show refill; fail "the refill did not queue $count records"; }
# shellcheck disable=SC2317  # called by waitfor
refilled() { (($(lines_at_collector "${copy[h2]}") >= before + count)); }
waitfor "$wait_timeout" "the refilled records" refilled
wait_arrived h2 "$wait_timeout"
[[ -z $(nothing_foreign h2) ]] || fail "after the refill the copy of h2 holds lines h2 never wrote"
segments=$(cin h2 sh -c 'ls /var/lib/tervak/events.log.* | wc -l')
((segments > 0)) || fail "h2's log never rotated"
say "refill of seq $first..$gap_last from h2's own log: the copy holds every record h2 wrote, unchanged, across its $segments rotations"

# ---------------------------------------------------------------------------------------------
# Other parts of the fleet plug in here, each with what it needs already running above:
# - fleet verify / summary / learn over the collector's copies (${copy[*]} under
#   /var/log/tervak on the collector): chains intact, a record removed from one copy found, a
#   silent host found, `learn --min-hosts 2` drafting what both hosts ran;
# - node_exporter on a host serving the agent's metrics file;
# - a package upgrade on one host under a denied-exec loop, letting nothing run.

# ---------------------------------------------------------------------------------------------
# 10. The figures that size a collector (measured, not asserted).
for h in "${hosts[@]}"; do
  host_log "$h" >"$work/$h.final"
  records=$(wc -l <"$work/$h.final")
  bytes=$(wc -c <"$work/$h.final")
  first_ts=$(head -n1 "$work/$h.final" | grep -o '"ts":[0-9]*' | head -n1 | cut -d: -f2)
  last_ts=$(tail -n1 "$work/$h.final" | grep -o '"ts":[0-9]*' | head -n1 | cut -d: -f2)
  span=$((last_ts - first_ts))
  ((span > 0)) || span=1
  say "figures: $h wrote $records records in ${span}s ($((records * 86400 / span)) a day at this rate), $((bytes / records)) bytes a record on average, the longest $(awk '{ if (length($0) > m) m = length($0) } END { print m + 1 }' "$work/$h.final")"
done
# The collector's RELP ingest: N lines of h2's own records, resent at once through the refill
# directory, timed from the rename until the collector's file holds them.
n=200000
cin h2 sh -c "yes \"\$(tail -n1 /var/lib/tervak/events.log)\" | head -n $n >/var/lib/tervak-ship/refill/.bench"
before=$(lines_at_collector "${copy[h2]}")
t_ingest=$(date +%s%N)
cin h2 mv /var/lib/tervak-ship/refill/.bench /var/lib/tervak-ship/refill/bench.log
ingested() { (($(lines_at_collector "${copy[h2]}") >= before + n)); }
waitfor 120 "$n lines at the collector" ingested
ingest_s=$(elapsed "$t_ingest")
say "figures: the collector took $n records from one host through RELP into its file in ${ingest_s}s ($(awk -v n="$n" -v s="$ingest_s" 'BEGIN { printf "%d", n / s }') records/s)"

# A line near the log's readable cap (the agent writes none this long here) arrives whole: the
# message size allowed on both sides is above the longest record.
cin h2 sh -c 'printf "{\"seq\":0,\"long\":\"%0200000d\"}\n" 0 >/var/lib/tervak-ship/refill/.long && mv /var/lib/tervak-ship/refill/.long /var/lib/tervak-ship/refill/long.log'
long_sum=$(cin h2 sha256sum /var/lib/tervak-ship/refill/long.log | cut -d' ' -f1)
# shellcheck disable=SC2317  # called by waitfor
long_arrived() { [[ $(cin collector sh -c 'grep "\"long\"" "$1" | sha256sum' sh "${copy[h2]}" | cut -d' ' -f1) == "$long_sum" ]]; }
waitfor "$wait_timeout" "a 200 kB line at the collector, whole" long_arrived
say "a 200 kB line reached the collector whole"

# What shipping costs an exec on the host (measured, not asserted): the same loop of an allowed
# program with rsyslog shipping, then with it stopped.
exec_us() {  # host, program, n: mean microseconds per run
  cin "$1" sh -c 'n=$2 i=0; s=$(date +%s%N); while [ $i -lt "$n" ]; do "$1" >/dev/null || exit 1; i=$((i + 1)); done; echo $((($(date +%s%N) - s) / n / 1000))' sh "$2" "$3"
}
records_before=$(host_log h2 | wc -l)
shipping_us=$(exec_us h2 /opt/tools/good 500)
records_during=$(($(host_log h2 | wc -l) - records_before))
cin h2 systemctl stop syslog.socket rsyslog.service
quiet_us=$(exec_us h2 /opt/tools/good 500)
cin h2 systemctl start rsyslog.service
say "figures: an allowed exec on h2 (enforcing) took ${shipping_us}us with shipping ($records_during records written and shipped over the 500 execs), ${quiet_us}us with rsyslog stopped"

say "times: boot ${boot_time}s, whole scenario $(elapsed "$t_start")s"
say "passed"
