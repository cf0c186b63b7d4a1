#!/usr/bin/env bash
# A file system mounted after the agent started is judged like any other, with the marks the
# unit makes by default (no list of mount points): a tmpfs mounted under /srv, then, once that one
# is gone and its device number free again, the runtime directory /run/user/UID that a user's
# login mounts (systemd's user-runtime-dir), which the kernel usually gives the number just freed.
# A copy of a program the policy denies by its hash is refused from both.
#
# Why a container: the default marks reach every file system the agent sees, and only in a
# container of the test's own (tests/container/lib.sh checks that none of the host's is mounted
# in it) is every one of them the test's own.
#
# Run by scripts/test-container, which makes the image and the package.
# shellcheck source=tests/container/lib.sh
. "$(dirname "$0")/lib.sh"
deb=$TC_DEB
ce() { cin login "$@"; }
put() { cput login "$@"; }

boot login tervak-enforcer.service --private-network
booted login
no_host_fs login
say "container booted with systemd; no file system of the host is mounted in it"

mkprog bad && mkprog good
ce mkdir -p /root/debs /opt/tools
put "$deb" "/root/debs/$(basename "$deb")" 0644
put "$work/bad" /opt/tools/bad 0755
ce apt-get install -y -q "/root/debs/$(basename "$deb")" >"$work/apt.txt" 2>&1 ||
  { cat "$work/apt.txt" >&2; fail "apt install of the package failed"; }

# A key and an enforcing policy: the system's programs by path, bad denied by its hash wherever
# it lies, everything else denied by default.
ops=/root/ops
ce mkdir -p "$ops"
ce tervak-ctl keygen --out "$ops/keys" --name operator --kinds policy --max-mode enforce >/dev/null
ce install -m 0644 "$ops/keys/operator.pub" "$ops/keys/operator.caps" /var/lib/tervak/trust/
cat >"$work/policy.json" <<JSON
{"schema": 1, "policy_id": "login-test", "version": 1, "mode": "enforce",
 "default_decision": "deny",
 "rules": [
   {"id": "os", "action": "allow", "surface": "exec", "match": {"path": "/usr/**"}},
   {"id": "tools", "action": "allow", "surface": "exec", "match": {"path": "/opt/tools/**"}},
   {"id": "bad", "action": "deny", "surface": "exec", "priority": 10,
    "match": {"hash": "$(hash_of bad)"}}
 ]}
JSON
put "$work/policy.json" "$ops/policy.json" 0644
ce tervak-ctl sign-policy --key "$ops/keys/operator.key" --in "$ops/policy.json" --out "$ops/policy.tvk" >/dev/null
ce install -m 0640 -g tervak-drop "$ops/policy.tvk" /var/spool/tervak/.policy.tvk.part
ce mv /var/spool/tervak/.policy.tvk.part /var/spool/tervak/policy.tvk
ce timeout "$wait_timeout" systemctl start tervak-enforcer || fail "the service did not start"
waitfor "$wait_timeout" "the policy in force" \
  ce sh -c 'tervak-ctl status --data /var/lib/tervak | grep -q "login-test v1 mode=Enforce"'
main_pid() { ce systemctl show -p MainPID --value tervak-enforcer; }
agent=$(main_pid)

expect_eperm() {  # what, command...: the command must fail with EPERM
  local what=$1 out
  shift
  if out=$(ce "$@" 2>&1); then fail "$what: a denied program ran"; fi
  grep -q 'Operation not permitted' <<<"$out" || fail "$what: not EPERM: $out"
}
marked() {  # mount point: the journal says the agent marked it since it started
  ce sh -c "journalctl -b -u tervak-enforcer -o cat --no-pager | grep -q 'marked a newly mounted file system.*$1'"
}
device_of() { ce findmnt -n -o MAJ:MIN --mountpoint "$1" | tail -n1 | tr -d ' '; }

# A tmpfs mounted under /srv after the start.
ce mkdir -p /srv/t
ce mount -t tmpfs -o mode=0755 later /srv/t
srv_dev=$(device_of /srv/t)
waitfor "$wait_timeout" "the agent to mark /srv/t" marked /srv/t
ce cp /opt/tools/bad /srv/t/bad
expect_eperm "bad copied to /srv/t" /srv/t/bad
ce umount /srv/t
say "a tmpfs mounted under /srv after the start ($srv_dev) is marked and bad is refused there"

# A user logs in after the start: the service manager mounts their runtime directory.
ce useradd -m -s /bin/bash carol
uid=$(ce id -u carol)
# What logind starts at a login: the runtime directory's own unit, which mounts it, held by a
# stand-in for the session (that unit stops when nothing needs it; the user's own manager needs
# more of a session than the container's PAM gives it).
ce systemd-run --quiet --unit=carol-session -p "Requires=user-runtime-dir@$uid.service" \
  -p "After=user-runtime-dir@$uid.service" sleep 600 || fail "the user's runtime directory was not made"
waitfor "$wait_timeout" "/run/user/$uid mounted" ce mountpoint -q "/run/user/$uid"
run_dev=$(device_of "/run/user/$uid")
ce grep -q " /run/user/$uid " "/proc/$agent/mountinfo" ||
  fail "/run/user/$uid did not reach the agent's mount namespace"
waitfor "$wait_timeout" "the agent to mark /run/user/$uid" marked "/run/user/$uid"
ce install -o carol -g carol -m 0755 /opt/tools/bad "/run/user/$uid/bad"
expect_eperm "bad copied to carol's runtime directory" runuser -u carol -- "/run/user/$uid/bad"
ce tervak-ctl events --data /var/lib/tervak --decision deny --enforced --user carol >"$work/events.txt"
grep -q "/run/user/$uid/bad" "$work/events.txt" ||
  { cat "$work/events.txt" >&2; fail "the refusal in carol's runtime directory is not recorded as hers"; }
[[ $(main_pid) == "$agent" ]] || fail "the agent restarted"
[[ $(ce systemctl show -p NRestarts --value tervak-enforcer) == 0 ]] || fail "the agent was restarted"
say "a login after the start: /run/user/$uid ($run_dev$([[ $run_dev == "$srv_dev" ]] && echo ", the number /srv/t had" || true)) is marked, bad is refused there and recorded as carol's"
say "passed"
