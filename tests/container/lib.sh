# shellcheck shell=bash
# What every container scenario shares: booting containers from the one cached image, entering
# them, bounded waits, the journal on failure, and teardown on every exit. Sourced by a scenario
# that scripts/test-container runs with TC_SRC (the source tree), TC_IMAGE (the image's root
# directory) and TC_DEB (the package) in its environment.
#
# Each container's root is a tmpfs copy of the image, mounted in a mount namespace of its own
# (its launcher's), so every file system an agent inside marks exists only for that container;
# what systemd-nspawn would bind from the host's disk (the host's os-release and the
# propagation directory, both under /run/host) is replaced there by tmpfs copies. Containers
# boot in parallel: boot starts one and returns, booted waits for it.
#
# The scenario's own helpers may call fail at any depth: the ERR trap fires inside functions
# too, and teardown runs on every exit, a failure or an interrupt included.
set -euo pipefail
set -o errtrace

: "${TC_SRC:?}" "${TC_IMAGE:?}" "${TC_DEB:?}"
tc_name=$(basename "$0" .sh)
# shellcheck disable=SC2034  # the scenarios' own: their start, and their bound on a wait
t_start=$(date +%s%N) wait_timeout=20
# How long a boot may take, in seconds: a container boots in a few seconds on two cores.
boot_timeout=60

work=$(mktemp -d "/tmp/tervak-$tc_name.XXXXXX")
declare -A ctr_launcher=() ctr_pid1=() ctr_units=()
ctr_names=()
exit_hooks=()

say() { echo "test-container: $tc_name: $*"; }

elapsed() {  # seconds since a date +%s%N stamp, with a tenth
  local ns=$(($(date +%s%N) - $1))
  printf '%d.%d' $((ns / 1000000000)) $((ns / 100000000 % 10))
}

alive() {  # a process that has not ended (a zombie counts as ended)
  local _p _c state
  [[ -r /proc/$1/stat ]] && read -r _p _c state _ <"/proc/$1/stat" 2>/dev/null && [[ $state != Z ]]
}
children() { cat "/proc/$1/task/$1/children" 2>/dev/null || true; }

# ---------------------------------------------------------------------------------------------
# Entering a container: every command enters all of its init's namespaces and its root, with a
# clean environment, as an operator's root shell there would be.
pid1_of() { echo "${ctr_pid1[$1]}"; }
cin() {  # name, command...
  local name=$1
  shift
  nsenter --target "${ctr_pid1[$name]}" --mount --uts --ipc --net --pid --cgroup --root --wd -- \
    /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 DEBIAN_FRONTEND=noninteractive "$@"
}
# A denied program exec'd in a loop by nobody, in a unit of its own inside container NAME, for as
# long as something else happens (a restart, an upgrade): loop_start, then loop_stop prints how
# often the program ran. Each waits a second, so the loop runs before and after. A pause between
# tries (seconds) keeps a long loop from filling the log with its denials.
loop_start() {  # name, program, [pause]
  local pause=${3:+sleep $3}
  cin "$1" systemd-run --quiet --unit=denied-loop --uid=65534 --gid=65534 \
    -p StandardOutput=truncate:/run/denied-loop.txt -p StandardError=null \
    /bin/sh -c "while :; do $2 && echo ran; ${pause:-:}; done"
  sleep 1
}
loop_stop() {  # name
  sleep 1
  cin "$1" systemctl stop denied-loop
  cin "$1" sh -c 'grep -c ran /run/denied-loop.txt || true'
}

cput() {  # name, host file, container path, mode
  cin "$1" sh -c 'cat >"$1" && chmod "$2" "$1"' put "$3" "$4" <"$2"
}

# journal NAME [UNIT...]: the journal of this boot (of the units, by default those the
# container was booted to watch), for a failure. Read from the host side: an agent that denies
# too much may leave nothing runnable inside.
journal() {
  local name=$1 d u units=()
  shift
  if (($#)); then units=("$@"); else read -ra units <<<"${ctr_units[$name]}"; fi
  local args=()
  for u in "${units[@]}"; do args+=(-u "$u"); done
  for d in "/proc/${ctr_pid1[$name]}/root/var/log/journal"/* "/proc/${ctr_pid1[$name]}/root/run/log/journal"/*; do
    [[ -d $d ]] || continue
    journalctl --directory="$d" --no-pager -b -o short-monotonic -n 60 "${args[@]}" 2>&1 || true
  done
}

fail() {
  echo "test-container: $tc_name: FAILED: $*" >&2
  # In a command substitution only the message: the scenario's own fail() follows with the rest.
  [[ $BASHPID == "$$" ]] || exit 1
  local name
  for name in "${ctr_names[@]}"; do
    if [[ -n ${ctr_pid1[$name]} ]] && alive "${ctr_pid1[$name]}"; then
      cin "$name" true 2>/dev/null || echo "--- $name: nothing runs in the container any more ---" >&2
      echo "--- $name: journalctl -u ${ctr_units[$name]// / -u } (this boot) ---" >&2
      journal "$name" >&2
      echo "--- $name: systemctl --failed ---" >&2
      cin "$name" systemctl --failed --no-legend >&2 || true
    else
      echo "--- $name: container console (last lines) ---" >&2
      tail -n 40 "$work/$name.console" >&2 || true
    fi
  done
  exit 1
}
trap 'fail "line $LINENO: command exited with $?"' ERR

# waitfor SECONDS WHAT COMMAND...: polls COMMAND every tenth of a second, fails after SECONDS.
waitfor() {
  local seconds=$1 what=$2 limit=$(($(date +%s) + $1))
  shift 2
  until "$@" >/dev/null 2>&1; do
    (($(date +%s) < limit)) || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}

# ---------------------------------------------------------------------------------------------
# Teardown on every exit: each container is powered off (nspawn turns SIGTERM into a clean
# shutdown of its init, and the launcher then ends), killed if it does not stop in time, and with
# the last process of its mount namespace its tmpfs root goes too. The scenario's own exit hooks
# (network namespaces, say) run after, newest first.
stop_launcher() {
  local pid=$1 n
  alive "$pid" || return 0
  for n in $(children "$pid"); do kill -TERM "$n" 2>/dev/null; done
  for _ in $(seq 150); do alive "$pid" || break; sleep 0.1; done
  if alive "$pid"; then
    # shellcheck disable=SC2046  # one pid a word
    for n in $(children "$pid"); do kill -KILL $(children "$n") "$n" 2>/dev/null; done
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  # The launcher's cgroups, and what the container's manager left in them, empty now.
  for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
    for d in "$h"/tervak-*."$pid"; do
      [[ -d $d ]] && find "$d" -depth -type d -exec rmdir {} + 2>/dev/null
    done
  done
  return 0
}
on_exit() { exit_hooks+=("$*"); }
cleanup() {
  local rc=$? name i
  set +e
  trap - ERR
  # All containers shut down at once: each waits on its own init. Only those waits are waited
  # for: a scenario's other background processes end in its exit hooks.
  local stops=()
  for name in "${ctr_names[@]}"; do
    stop_launcher "${ctr_launcher[$name]}" &
    stops+=($!)
  done
  ((${#stops[@]} == 0)) || wait "${stops[@]}"
  for ((i = ${#exit_hooks[@]} - 1; i >= 0; i--)); do eval "${exit_hooks[i]}"; done
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------------------------
# Booting. The launcher runs in a private mount namespace (see the top); nspawn exits 133 when
# the container reboots, for its launcher to start it again on the same root, so the state
# outlives a reboot (no --volatile: the root is a throwaway tmpfs already).
#   --register=no --keep-unit  no machined and no service manager on the host is asked anything
#   --resolv-conf=off --timezone=off --link-journal=no   no host file bound into the container
#   --system-call-filter       nspawn's own seccomp filter refuses fanotify to containers
#   --console=read-only        boot messages to the console file, no terminal of the host read
# The network is the caller's choice (--private-network: loopback only).
#
# Each launcher moves into a cgroup of its own first (in every cgroup hierarchy nspawn uses):
# with --keep-unit nspawn puts its container under the cgroup it was started in, and containers
# started in the same one (this test's others, or another test's beside it) would share their
# payload cgroup and fail each other's units at boot.
launcher='
name=$1 root=$2 image=$3 host=$4
shift 4
for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
  [ -f "$h/cgroup.procs" ] || continue
  mkdir "$h/tervak-$name.$$"
  echo $$ >"$h/tervak-$name.$$/cgroup.procs"
done
mount -t tmpfs -o size=1g,mode=0755 "tervak-$name" "$root"
cp -a "$image"/. "$root"/
mkdir -p /run/systemd/nspawn
mount -t tmpfs -o size=1m,mode=0755 tervak-nspawn /run/systemd/nspawn
mount -t tmpfs -o size=1m,mode=0755 tervak-host "$host"
cp -L /etc/os-release "$host"/os-release
for f in $(readlink -f /etc/os-release /usr/lib/os-release | sort -u); do
  [ ! -f "$f" ] || mount --bind "$host"/os-release "$f"
done
while :; do
  rc=0
  systemd-nspawn --boot --directory="$root" --machine="tervak-$name" \
    --register=no --keep-unit \
    --resolv-conf=off --timezone=off --link-journal=no \
    --system-call-filter="fanotify_init fanotify_mark" --console=read-only "$@" || rc=$?
  [ "$rc" -eq 133 ] || exit "$rc"
done
'
# boot NAME UNITS NSPAWN-OPTION...: starts a container from the image and returns at once.
# UNITS (space-separated) are the units whose journal a failure shows.
boot() {
  local name=$1 watch=$2
  shift 2
  mkdir -p "$work/$name.root" "$work/$name.host"
  unshare --mount --propagation private -- bash -euo pipefail -c "$launcher" launcher \
    "$name" "$work/$name.root" "$TC_IMAGE" "$work/$name.host" "$@" >"$work/$name.console" 2>&1 &
  ctr_launcher[$name]=$!
  ctr_pid1[$name]=
  ctr_units[$name]=$watch
  ctr_names+=("$name")
}
find_init() {  # name: the container's init, the child of nspawn that is PID 1 of its own namespace
  local n c
  for n in $(children "${ctr_launcher[$1]}"); do for c in $(children "$n"); do
    # Once it is systemd: before its exec the child is still nspawn setting the container up.
    if grep -qE '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "/proc/$c/status" 2>/dev/null &&
      [[ $(cat "/proc/$c/comm" 2>/dev/null) == systemd ]]; then
      ctr_pid1[$1]=$c
      return 0
    fi
  done; done
  return 1
}
manager_up() { cin "$1" test -S /run/systemd/private; }
# booted NAME: waits until the container's manager has finished booting and fails unless it is
# "running".
booted() {
  local name=$1 state
  waitfor "$boot_timeout" "the init of $name" find_init "$name"
  waitfor "$boot_timeout" "the service manager of $name" manager_up "$name"
  state=$(cin "$name" timeout "$boot_timeout" systemctl is-system-running --wait 2>/dev/null || true)
  if [[ $state != running ]]; then
    local failed
    failed=$(cin "$name" systemctl --failed --no-legend --plain 2>/dev/null | awk '{print $1}' || true)
    # shellcheck disable=SC2086  # one unit a word
    [[ -z $failed ]] || { echo "--- $name: the failed units' journal ---"; journal "$name" $failed; } >&2
    fail "$name booted into state '$state'"
  fi
}
# rebooted NAME OLD-PID1: after a reboot asked inside, waits for the old init to end and the new
# one to finish booting.
rebooted() {
  local name=$1 old=$2
  # shellcheck disable=SC2317  # called by waitfor
  gone() { ! alive "$1"; }
  waitfor "$boot_timeout" "$name to go down" gone "$old"
  booted "$name"
  [[ ${ctr_pid1[$name]} != "$old" ]] || fail "no new init in $name after the reboot"
}

# No file system of the host's disk may be visible inside. Every device the host has mounted
# (as this script sees its table) is compared with the container's own table; pseudo file
# systems are left aside (they hold no programs and the agent never marks them).
# The host's devices as they are now: an anonymous device number (a tmpfs) freed on the host
# since may be given to one of the container's mounts later, so each check reads them afresh.
host_devices() { awk '{print $3}' /proc/self/mountinfo | sort -u; }
no_host_fs() {  # name
  local host_devs shared
  local pseudo='^(proc|sysfs|cgroup|cgroup2|devpts|mqueue|hugetlbfs|fusectl|securityfs|debugfs|tracefs|bpf|configfs|pstore|binfmt_misc)$'
  host_devs=$(host_devices)
  shared=$(cin "$1" cat /proc/self/mountinfo | awk -v pseudo="$pseudo" '
    { for (i = 7; $i != "-"; i++) {}; if ($(i + 1) !~ pseudo) print $3, $5, $(i + 1) }' |
    while read -r dev point type; do
      grep -qxF "$dev" <<<"$host_devs" && echo "$point ($type $dev)"
    done || true)
  [[ -z $shared ]] || fail "file systems of the host visible in $1: $shared"
}
# The container's own file systems that can hold programs: the only ones an agent may mark.
# shellcheck disable=SC2034  # the scenarios'
ctr_mounts=/:/tmp:/run:/dev/shm

# Each program is /usr/bin/true with bytes of its own appended: it runs the same, and its hash
# is its own (a deny rule by the hash of a system program would deny that program too).
mkprog() { cp /usr/bin/true "$work/$1" && printf 'tervak test program %s\n' "$1" >>"$work/$1"; }
hash_of() { sha256sum "$work/$1" | cut -d' ' -f1; }
