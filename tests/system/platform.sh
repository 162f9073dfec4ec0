# shellcheck shell=sh
# The Lumeo platform as a container holds it for the tool: the services' cfg
# directories, vistal's monitor file and four units that just sleep; and
# what the container's manager says about those units. Every function takes
# the container's name first (see container.sh). Sourced by
# tests/system/run, tests/fleet/run and tests/fleet/scale.

root=/opt/morrowdale
services="corda velkin pelm vistal stower"
units="corda velkin vistal pelm"
monitor=$root/vistal/cfg/monitor.yaml
# The tool's message for a start of pelm that the monitor file switches off.
# shellcheck disable=SC2034 # used by the checks
pelm_skipped="pelm已设置为不启动,跳过"

write_monitor() { # write_monitor NAME STATUS
  printf 'name: gw-north\naddr: 10.20.0.7:7310\nstatus: %s\n' "$2" |
    write_in_container "$1" "$monitor"
}

# setup_platform NAME: lays out what the platform's installation provides.
setup_platform() {
  for s in $services; do
    in_container "$1" mkdir -p "$root/$s/cfg"
  done
  write_monitor "$1" 1
  write_units "$1"
}

# write_units NAME: writes the units that are missing, so the manager knows
# all four again (a check removes one). The work is done by one shell
# inside, because every nsenter and every configuration reload of the
# manager costs time.
write_units() {
  # shellcheck disable=SC2016,SC2086 # the inner shell expands; $units splits
  in_container "$1" sh -c '
    set -eu
    reload=""
    for u in "$@"; do
      f=/etc/systemd/system/$u.service
      [ -e "$f" ] && continue
      printf "[Unit]\nDescription=%s stand-in\n\n[Service]\nExecStart=/bin/sleep infinity\n\n[Install]\nWantedBy=multi-user.target\n" "$u" >"$f"
      reload=yes
    done
    [ -z "$reload" ] || systemctl daemon-reload
  ' write-units $units
}

# reset_units NAME: back to a known state: all four units present and
# stopped, pelm disabled.
reset_units() {
  write_units "$1"
  # shellcheck disable=SC2016,SC2086 # the inner shell expands; $units splits
  in_container "$1" sh -c '
    set -eu
    systemctl stop "$@"
    [ "$(systemctl is-enabled pelm || true)" = disabled ] ||
      systemctl disable --quiet pelm
    systemctl reset-failed
  ' reset-units $units
}

expect_state() { # expect_state NAME UNIT ACTIVE-STATE
  expect_eq "is-active $2" "$3" "$(in_container "$1" systemctl is-active "$2" || true)"
}

expect_enabled() { # expect_enabled NAME UNIT ENABLED-STATE
  expect_eq "is-enabled $2" "$3" "$(in_container "$1" systemctl is-enabled "$2" || true)"
}

invocation() { # invocation NAME UNIT: the unit's current invocation ID
  in_container "$1" systemctl show --property=InvocationID --value "$2"
}
