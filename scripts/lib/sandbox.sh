# shellcheck shell=sh
# The sandbox the tool runs in outside a real host, shared by scripts/demo,
# scripts/bench and scripts/check-release: an install root holding each
# service's cfg folder and the console's monitor file, and a stand-in
# systemctl. Sourced from the repository's top folder.

# The services, read from the one service list (cmake/Services.cmake).
sandbox_services=$(sed -n 's/^set(LUMEO_SERVICES \(.*\))$/\1/p' cmake/Services.cmake)
[ -n "$sandbox_services" ] || { echo "sandbox: no service list in cmake/Services.cmake" >&2; exit 1; }

# sandbox_monitor ROOT NAME ADDR STATUS: the console's monitor file; status
# 1 switches pelm on, 0 off.
sandbox_monitor() {
  printf 'name: %s\naddr: %s\nstatus: %s\n' "$2" "$3" "$4" >"$1/vistal/cfg/monitor.yaml"
}

# sandbox_root ROOT: a fresh install root, every service's cfg folder empty
# but for the monitor file, which switches pelm on.
sandbox_root() {
  rm -rf "$1"
  for s in $sandbox_services; do mkdir -p "$1/$s/cfg"; done
  sandbox_monitor "$1" edge-1 10.0.0.9:7000 1
}

# sandbox_private_dir: prints the path of a new, empty folder for stand-in
# programs, mode 0755, where the tool will run them from: it runs a program
# only from a folder that nobody but root (or the user running it) may
# change, all the way from /, and the checkout may lie where that does not
# hold (below /tmp). Made under /run as root, under $XDG_RUNTIME_DIR
# otherwise; the caller removes it.
sandbox_private_dir() {
  if [ "$(id -u)" = 0 ]; then
    private_base=/run
  else
    private_base=${XDG_RUNTIME_DIR:?sandbox: XDG_RUNTIME_DIR is not set: no folder only this user may write}
  fi
  private_dir=$(mktemp -d "$private_base/lumeo-sandbox.XXXXXX")
  chmod 0755 "$private_dir"
  printf '%s\n' "$private_dir"
}

# sandbox_systemctl DIR [LOG]: a stand-in systemctl in DIR, which answers at
# once. With LOG (a path as the stand-in will see it), a shell script that
# appends each call's arguments to LOG as one line; without, /bin/true,
# which records nothing and costs nothing beyond its own start.
sandbox_systemctl() {
  mkdir -p "$1"
  rm -f "$1/systemctl"
  if [ $# -gt 1 ]; then
    printf '#!/bin/sh\necho "$*" >>"%s"\n' "$2" >"$1/systemctl"
    chmod 0755 "$1/systemctl"
  else
    ln -s /bin/true "$1/systemctl"
  fi
}
