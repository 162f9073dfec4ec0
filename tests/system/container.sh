# shellcheck shell=sh
# Boots throw-away systemd containers on top of the prepared root and runs
# commands inside them, each container known by a name the caller gives.
# Sourced by tests/system/run, tests/fleet/run and tests/fleet/scale.
#
# The host's PID 1 is not systemd, so machinectl, systemd-run -M and
# systemctl -M cannot reach a container; nsenter into its PID 1 can.
# Every container gets:
#   - an overlay over the prepared root (upper and work layers in its own
#     temporary directory), so each boot starts from the pristine root;
#   - a private mount namespace holding the overlay and a tmpfs over
#     /run/systemd, so nspawn finds no host manager state and every mount
#     vanishes with the namespace however the run ends;
#   - its own cgroup directory in each hierarchy, which teardown empties and
#     removes;
#   - a random UUID, which becomes its machine id when the root's
#     /etc/machine-id is empty, so copies of one root do not share one.
#
# What is known of a container lives in files under $container_states/NAME
# (the caller sets container_states, a directory of its run): "dir" its
# temporary directory, "cgroups" its cgroup directories, "nspawn" the PID of
# systemd-nspawn, "pid1" the PID of its manager. Each is written as soon as
# it exists, so a boot cut short by a signal is torn down like any other,
# from any shell of the run.
# shellcheck disable=SC2154 # container_states comes from the caller

# The cgroup directories a new container gets: one per mounted hierarchy that
# a container's systemd uses (the unified one and the named systemd one on
# hybrid hosts, the root alone on pure cgroup2 hosts).
cgroup_parents() {
  if [ -f /sys/fs/cgroup/cgroup.procs ] && [ ! -d /sys/fs/cgroup/systemd ]; then
    echo /sys/fs/cgroup
    return
  fi
  for h in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
    [ -f "$h/cgroup.procs" ] && echo "$h"
  done
}

# container_manager_of PID: the child of nspawn PID that sees itself as
# PID 1, which is the container's manager; nothing while there is none yet.
# A child that exits between pgrep and the read of its status is "not yet"
# too: this runs in boot loops of callers under set -e, where a failed read
# would end the caller.
container_manager_of() {
  for cm_child in $(pgrep -P "$1" 2>/dev/null); do
    cm_nspid=$(sed -n 's/^NSpid:.*[[:space:]]\([0-9]*\)$/\1/p' "/proc/$cm_child/status" 2>/dev/null) || cm_nspid=""
    if [ "$cm_nspid" = 1 ]; then
      echo "$cm_child"
      return 0
    fi
  done
  return 0
}

# container_boot NAME LOWER BIND_SOURCE BIND_TARGET LOG [NETNS]
# Boots the container NAME, whose root is an overlay over LOWER, with
# BIND_SOURCE bound read-only at BIND_TARGET, and waits until its manager
# has finished booting. Console output goes to LOG. With NETNS (a namespace
# under /run/netns) the container's network is that namespace's. Returns
# non-zero when the container does not come up; container_teardown NAME
# still has to run.
container_boot() {
  # Plain sh has no locals: these names stay clear of the callers' ones.
  cb_ct=$1 cb_state=$container_states/$1
  cb_lower=$2 cb_bind_src=$3 cb_bind_dst=$4 cb_console=$5 cb_netns=${6:-}
  mkdir -p "$cb_state"
  cb_dir=$(mktemp -d /var/tmp/lumeo-system-run.XXXXXX)
  echo "$cb_dir" >"$cb_state/dir"
  mkdir "$cb_dir/upper" "$cb_dir/work" "$cb_dir/merged"
  cb_name=$(basename "$cb_dir" | tr -c 'a-zA-Z0-9\n' '-')

  : >"$cb_state/cgroups"
  for cb_parent in $(cgroup_parents); do
    echo "$cb_parent/$cb_name" >>"$cb_state/cgroups"
    mkdir "$cb_parent/$cb_name"
  done

  # nsenter into a network namespace executes unshare in its place, so the
  # job's PID stays the one that becomes nspawn.
  if [ -n "$cb_netns" ]; then
    set -- nsenter "--net=/run/netns/$cb_netns"
  else
    set --
  fi
  # shellcheck disable=SC2016 # expanded by the inner shell
  # The shell moves itself into the container's cgroups, then becomes nspawn;
  # its PID is therefore nspawn's.
  "$@" unshare --mount --propagation private sh -c '
    set -eu
    for cg in $1; do echo $$ >"$cg/cgroup.procs"; done
    mount -t overlay overlay \
      -o "lowerdir=$2,upperdir=$3/upper,workdir=$3/work" "$3/merged"
    mkdir -p /run/systemd
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd
    exec systemd-nspawn --quiet --register=no --keep-unit \
      --console=read-only --hostname=lumeo-system --uuid="$6" \
      -D "$3/merged" --bind-ro="$4:$5" --boot
  ' lumeo-system "$(cat "$cb_state/cgroups")" "$cb_lower" "$cb_dir" "$cb_bind_src" "$cb_bind_dst" \
    "$(cat /proc/sys/kernel/random/uuid)" \
    </dev/null >"$cb_console" 2>&1 &
  cb_nspawn=$!
  echo "$cb_nspawn" >"$cb_state/nspawn"

  cb_pid1=""
  cb_tries=0
  while [ -z "$cb_pid1" ]; do
    kill -0 "$cb_nspawn" 2>/dev/null || return 1
    cb_pid1=$(container_manager_of "$cb_nspawn")
    [ -n "$cb_pid1" ] && break
    cb_tries=$((cb_tries + 1))
    [ "$cb_tries" -gt 200 ] && return 1
    sleep 0.05
  done
  echo "$cb_pid1" >"$cb_state/pid1"

  # Right after the boot systemctl may not reach the manager yet.
  cb_tries=0
  while :; do
    cb_state_now=$(in_container "$cb_ct" systemctl is-system-running 2>/dev/null) || true
    case $cb_state_now in
      running | degraded) return 0 ;;
    esac
    kill -0 "$cb_nspawn" 2>/dev/null || return 1
    cb_tries=$((cb_tries + 1))
    [ "$cb_tries" -gt 600 ] && return 1
    sleep 0.05
  done
}

# container_pid1 NAME: the PID of the container's manager, as the host sees
# it. Fails, saying so, for a container that has not booted: without it,
# nsenter would enter the host's own PID 1.
container_pid1() {
  cp_pid1=""
  [ ! -f "$container_states/$1/pid1" ] || read -r cp_pid1 <"$container_states/$1/pid1"
  if [ -z "$cp_pid1" ]; then
    echo "container $1 has not booted" >&2
    return 1
  fi
  echo "$cp_pid1"
}

container_cgroups() { # container_cgroups NAME: its cgroup directories
  cat "$container_states/$1/cgroups" 2>/dev/null || true
}

# in_container NAME COMMAND [ARG...]: runs COMMAND inside the container
# NAME with a clean environment; standard input, output and error and the
# exit status pass through.
in_container() {
  ic_pid1=$(container_pid1 "$1") || return 1
  shift
  nsenter --target "$ic_pid1" --mount --uts --ipc --net --pid --cgroup \
    --root --wd \
    /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "$@"
}

# write_in_container NAME PATH: standard input becomes the file PATH inside.
write_in_container() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_container "$1" sh -c 'cat >"$1"' write "$2"
}

# container_teardown NAME: stops the container and removes everything
# container_boot made. Safe to call more than once and after a
# half-finished boot.
container_teardown() {
  ct_state=$container_states/$1
  [ -d "$ct_state" ] || return 0
  ct_nspawn=$(cat "$ct_state/nspawn" 2>/dev/null || true)
  if [ -n "$ct_nspawn" ] && kill -0 "$ct_nspawn" 2>/dev/null; then
    # nspawn answers SIGTERM by asking the container's manager to power off.
    kill -TERM "$ct_nspawn" 2>/dev/null || true
    ct_tries=0
    while kill -0 "$ct_nspawn" 2>/dev/null && [ "$ct_tries" -lt 100 ]; do
      sleep 0.05
      ct_tries=$((ct_tries + 1))
    done
    kill -KILL "$ct_nspawn" 2>/dev/null || true
  fi
  if [ -n "$ct_nspawn" ]; then
    # Only the shell that started nspawn can wait for it; any other shell
    # of the run has seen it gone above.
    wait "$ct_nspawn" 2>/dev/null || true
  fi

  # Whatever is left in the container's cgroups is killed, then the
  # directories are removed from the deepest up.
  for ct_cg in $(container_cgroups "$1"); do
    [ -d "$ct_cg" ] || continue
    ct_tries=0
    while [ "$ct_tries" -lt 100 ]; do
      # A cgroup that empties and goes while find walks it fails the walk;
      # what was read is still the list to kill.
      ct_pids=$(find "$ct_cg" -name cgroup.procs -exec cat {} + 2>/dev/null) || true
      [ -z "$ct_pids" ] && break
      # shellcheck disable=SC2086
      kill -KILL $ct_pids 2>/dev/null || true
      sleep 0.05
      ct_tries=$((ct_tries + 1))
    done
    find "$ct_cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done

  # The overlay lived in the namespace that just ended; if a mount is still
  # visible here something leaked, and removing the directory would reach
  # through it into the prepared root.
  ct_dir=$(cat "$ct_state/dir" 2>/dev/null || true)
  if [ -n "$ct_dir" ] && [ -d "$ct_dir" ]; then
    if grep -q " $ct_dir/" /proc/self/mountinfo; then
      umount -l "$ct_dir/merged" 2>/dev/null || true
    fi
    grep -q " $ct_dir/" /proc/self/mountinfo || rm -rf "$ct_dir"
  fi
  rm -rf "$ct_state"
}

# container_teardown_all: container_teardown for every container of the run.
container_teardown_all() {
  [ -d "$container_states" ] || return 0
  for cta_state in "$container_states"/*; do
    [ -d "$cta_state" ] || continue
    container_teardown "$(basename "$cta_state")"
  done
}
