# shellcheck shell=sh
# Prepares, once per machine, the Debian root that every system-test
# container boots from. Sourced by tests/system/run.
#
# The root is kept between runs under $SYSTEM_ROOT_DIR; the file "complete"
# beside it is written last, so a root whose preparation was interrupted is
# thrown away and made again. Changing ROOT_RECIPE forces a rebuild too.
#
# A caller that needs more in its containers sets ROOT_EXTRA_PACKAGES (comma
# separated, for debootstrap --include) before sourcing this file, and points
# SYSTEM_ROOT_DIR at a root of its own after sourcing it.

ROOT_EXTRA_PACKAGES=${ROOT_EXTRA_PACKAGES:-}
# python3 and python3-apt serve the fleet suite's Ansible (tests/fleet): one
# root for both suites costs one debootstrap per machine instead of two.
ROOT_PACKAGES=systemd,systemd-sysv,dbus,python3,python3-apt${ROOT_EXTRA_PACKAGES:+,$ROOT_EXTRA_PACKAGES}
ROOT_RECIPE="bookworm minbase $ROOT_PACKAGES quiet-boot 1"
SYSTEM_ROOT_DIR=${LUMEO_SYSTEM_ROOT:-/var/tmp/lumeo-system-root}
SYSTEM_MIRROR=${LUMEO_SYSTEM_MIRROR:-http://deb.debian.org/debian}

root_tree() {
  echo "$SYSTEM_ROOT_DIR/rootfs"
}

root_is_complete() {
  [ -f "$SYSTEM_ROOT_DIR/complete" ] &&
    [ "$(cat "$SYSTEM_ROOT_DIR/complete")" = "$ROOT_RECIPE" ] &&
    [ -x "$SYSTEM_ROOT_DIR/rootfs/lib/systemd/systemd" ]
}

# Installs the host tools the suite needs. Returns non-zero when they are
# missing and cannot be installed (no network, no apt).
ensure_host_tools() {
  missing=""
  command -v systemd-nspawn >/dev/null 2>&1 || missing="$missing systemd-container"
  command -v debootstrap >/dev/null 2>&1 || missing="$missing debootstrap"
  [ -z "$missing" ] && return 0
  command -v apt-get >/dev/null 2>&1 || return 1
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing ||
    { apt-get update -q && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends $missing; }
}

# Builds the root when it is missing or incomplete. Returns non-zero when
# debootstrap fails, which on a machine without network is the usual cause.
# Two runs at once would debootstrap into the same tree: the second waits
# for the first and then finds the root complete.
prepare_root() {
  root_is_complete && return 0
  mkdir -p "$(dirname "$SYSTEM_ROOT_DIR")"
  (
    flock 9
    root_is_complete || build_root
  ) 9>"$SYSTEM_ROOT_DIR.lock"
}

build_root() {
  rm -rf "$SYSTEM_ROOT_DIR"
  mkdir -p "$SYSTEM_ROOT_DIR"
  tree=$(root_tree)
  debootstrap --variant=minbase "--include=$ROOT_PACKAGES" \
    bookworm "$tree" "$SYSTEM_MIRROR" || return 1

  # Only what boots and runs services stays: the download cache and the
  # package lists are a hundred megabytes the containers never need.
  rm -rf "$tree"/var/cache/apt/archives/*.deb "$tree"/var/lib/apt/lists/*

  # A quiet, quick boot: no login prompt on the read-only console and no
  # periodic jobs waking up while the checks run.
  mkdir -p "$tree/etc/systemd/system"
  for unit in console-getty.service getty@.service; do
    ln -sf /dev/null "$tree/etc/systemd/system/$unit"
  done
  for timer in "$tree"/lib/systemd/system/*.timer; do
    [ -e "$timer" ] || continue
    ln -sf /dev/null "$tree/etc/systemd/system/$(basename "$timer")"
  done
  echo lumeo-system >"$tree/etc/hostname"

  echo "$ROOT_RECIPE" >"$SYSTEM_ROOT_DIR/complete"
}
