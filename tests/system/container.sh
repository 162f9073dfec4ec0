# shellcheck shell=sh
# Boots a throw-away systemd container on top of the prepared root and runs
# commands inside it. Sourced by tests/system/run.
#
# The host's PID 1 is not systemd, so machinectl, systemd-run -M and
# systemctl -M cannot reach the container; nsenter into its PID 1 can.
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
# State of the running container lives in the variables ct_dir, ct_nspawn,
# ct_pid1 and ct_cgroups; container_teardown resets them.

ct_dir=""
ct_nspawn=""
ct_pid1=""
ct_cgroups=""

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

# container_boot LOWER BIND_SOURCE BIND_TARGET LOG
# Boots a container whose root is an overlay over LOWER, with BIND_SOURCE
# bound read-only at BIND_TARGET, and waits until its manager has finished
# booting. Console output goes to LOG. Returns non-zero when the container
# does not come up; container_teardown still has to run.
container_boot() {
  # Plain sh has no locals: these names stay clear of the callers' ones.
  cb_lower=$1 cb_bind_src=$2 cb_bind_dst=$3 cb_console=$4
  ct_dir=$(mktemp -d /var/tmp/lumeo-system-run.XXXXXX)
  mkdir "$ct_dir/upper" "$ct_dir/work" "$ct_dir/merged"
  cb_name=$(basename "$ct_dir" | tr -c 'a-zA-Z0-9\n' '-')

  for cb_parent in $(cgroup_parents); do
    mkdir "$cb_parent/$cb_name"
    ct_cgroups="$ct_cgroups $cb_parent/$cb_name"
  done

  # shellcheck disable=SC2016 # expanded by the inner shell
  # The shell moves itself into the container's cgroups, then becomes nspawn;
  # its PID is therefore nspawn's.
  unshare --mount --propagation private sh -c '
    set -eu
    for cg in $1; do echo $$ >"$cg/cgroup.procs"; done
    mount -t overlay overlay \
      -o "lowerdir=$2,upperdir=$3/upper,workdir=$3/work" "$3/merged"
    mkdir -p /run/systemd
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd
    exec systemd-nspawn --quiet --register=no --keep-unit \
      --console=read-only --hostname=lumeo-system --uuid="$6" \
      -D "$3/merged" --bind-ro="$4:$5" --boot
  ' lumeo-system "$ct_cgroups" "$cb_lower" "$ct_dir" "$cb_bind_src" "$cb_bind_dst" \
    "$(cat /proc/sys/kernel/random/uuid)" \
    </dev/null >"$cb_console" 2>&1 &
  ct_nspawn=$!

  # nspawn's child that sees itself as PID 1 is the container's manager.
  cb_tries=0
  while [ -z "$ct_pid1" ]; do
    kill -0 "$ct_nspawn" 2>/dev/null || return 1
    for cb_child in $(pgrep -P "$ct_nspawn" 2>/dev/null); do
      cb_nspid=$(sed -n 's/^NSpid:.*[[:space:]]\([0-9]*\)$/\1/p' "/proc/$cb_child/status" 2>/dev/null)
      [ "$cb_nspid" = 1 ] && ct_pid1=$cb_child
    done
    [ -n "$ct_pid1" ] && break
    cb_tries=$((cb_tries + 1))
    [ "$cb_tries" -gt 200 ] && return 1
    sleep 0.05
  done

  # Right after the boot systemctl may not reach the manager yet.
  cb_tries=0
  while :; do
    cb_state=$(in_container systemctl is-system-running 2>/dev/null) || true
    case $cb_state in
      running | degraded) return 0 ;;
    esac
    kill -0 "$ct_nspawn" 2>/dev/null || return 1
    cb_tries=$((cb_tries + 1))
    [ "$cb_tries" -gt 600 ] && return 1
    sleep 0.05
  done
}

# in_container COMMAND [ARG...]: runs COMMAND inside the container with a
# clean environment; standard input, output and error and the exit status
# pass through.
in_container() {
  nsenter --target "$ct_pid1" --mount --uts --ipc --net --pid --cgroup \
    --root --wd \
    /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "$@"
}

# Stops the container and removes everything container_boot made. Safe to
# call more than once and after a half-finished boot.
container_teardown() {
  if [ -n "$ct_nspawn" ] && kill -0 "$ct_nspawn" 2>/dev/null; then
    # nspawn answers SIGTERM by asking the container's manager to power off.
    kill -TERM "$ct_nspawn" 2>/dev/null || true
    cb_tries=0
    while kill -0 "$ct_nspawn" 2>/dev/null && [ "$cb_tries" -lt 100 ]; do
      sleep 0.05
      cb_tries=$((cb_tries + 1))
    done
    kill -KILL "$ct_nspawn" 2>/dev/null || true
  fi
  if [ -n "$ct_nspawn" ]; then
    wait "$ct_nspawn" 2>/dev/null || true
  fi

  # Whatever is left in the container's cgroups is killed, then the
  # directories are removed from the deepest up.
  for cb_cg in $ct_cgroups; do
    [ -d "$cb_cg" ] || continue
    cb_tries=0
    while [ "$cb_tries" -lt 100 ]; do
      cb_pids=$(find "$cb_cg" -name cgroup.procs -exec cat {} + 2>/dev/null)
      [ -z "$cb_pids" ] && break
      # shellcheck disable=SC2086
      kill -KILL $cb_pids 2>/dev/null || true
      sleep 0.05
      cb_tries=$((cb_tries + 1))
    done
    find "$cb_cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done

  # The overlay lived in the namespace that just ended; if a mount is still
  # visible here something leaked, and removing the directory would reach
  # through it into the prepared root.
  if [ -n "$ct_dir" ] && [ -d "$ct_dir" ]; then
    if grep -q " $ct_dir/" /proc/self/mountinfo; then
      umount -l "$ct_dir/merged" 2>/dev/null || true
    fi
    grep -q " $ct_dir/" /proc/self/mountinfo || rm -rf "$ct_dir"
  fi
  ct_dir="" ct_nspawn="" ct_pid1="" ct_cgroups=""
}
