# shellcheck shell=sh
# What lumeo-deploy must do on a real systemd host, checked by asking the
# container's manager (is-active, is-enabled) rather than trusting the tool.
# Sourced by tests/system/run after tests/lib/suite.sh, whose expectations
# (fail, expect_eq, expect_file_bytes) the checks use; every check_*
# function runs in a subshell with `set -e`, so its first failing step fails
# it, and what it prints goes to the log. The tool under test is $tool, a
# path inside the container; $scratch is a host directory for the tool's
# output.
# shellcheck disable=SC2154

root=/opt/morrowdale
services="corda velkin pelm vistal stower"
units="corda velkin vistal pelm"
monitor=$root/vistal/cfg/monitor.yaml

confirm_prompt="此操作将会覆盖原来的配置文件，存在一定的风险，请确定是否执行(Y/N)?"
ident_prompt="Please enter corda ident: "
pelm_skipped="pelm已设置为不启动,跳过"

# reply CODE MESG: the exact bytes of one reply of the start command.
reply() {
  printf '{\n    "code": %s,\n    "mesg": "%s"\n}\n' "$1" "$2"
}

expect_state() { # expect_state UNIT ACTIVE-STATE
  expect_eq "is-active $1" "$2" "$(in_container systemctl is-active "$1" || true)"
}

expect_enabled() { # expect_enabled UNIT ENABLED-STATE
  expect_eq "is-enabled $1" "$2" "$(in_container systemctl is-enabled "$1" || true)"
}

invocation() {
  in_container systemctl show --property=InvocationID --value "$1"
}

# write_in_container PATH: standard input becomes the file PATH inside.
write_in_container() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_container sh -c 'cat >"$1"' write "$1"
}

write_monitor() { # write_monitor STATUS
  printf 'name: gw-north\naddr: 10.20.0.7:7310\nstatus: %s\n' "$1" |
    write_in_container "$monitor"
}

# run_tool INPUT ARG...: runs the tool with INPUT on standard input; leaves
# its output in $scratch/out and $scratch/err, its status in $tool_status
# and its running time in seconds in $tool_seconds.
run_tool() {
  input=$1
  shift
  echo "+ lumeo-deploy $*"
  started=$(date +%s.%N)
  tool_status=0
  printf '%b' "$input" | in_container "$tool" "$@" >"$scratch/out" 2>"$scratch/err" ||
    tool_status=$?
  tool_seconds=$(echo "$started $(date +%s.%N)" | awk '{ printf "%.2f", $2 - $1 }')
  echo "  status $tool_status after ${tool_seconds}s; stdout:"
  sed 's/^/    /' "$scratch/out"
  echo "  stderr:"
  sed 's/^/    /' "$scratch/err"
}

expect_status() {
  expect_eq "exit status" "$1" "$tool_status"
}

expect_no_output() {
  [ ! -s "$scratch/out" ] || fail "standard output not empty"
  [ ! -s "$scratch/err" ] || fail "standard error not empty"
}

expect_reply() { # expect_reply CODE MESG: stdout is exactly that reply
  reply "$1" "$2" >"$scratch/want"
  expect_file_bytes "standard output" "$scratch/want" "$scratch/out"
  [ ! -s "$scratch/err" ] || fail "standard error not empty"
}

# Lays out what the platform's installation provides: the services' cfg
# directories, vistal's monitor file and four units that just sleep.
setup_platform() {
  for s in $services; do
    in_container mkdir -p "$root/$s/cfg"
  done
  write_monitor 1
  write_units
}

# Writes the units that are missing, so the manager knows all four again
# (a check removes one). The work is done by one shell inside, because every
# nsenter and every configuration reload of the manager costs time.
write_units() {
  # shellcheck disable=SC2016,SC2086 # the inner shell expands; $units splits
  in_container sh -c '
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

# Back to a known state before each check: all four units present and
# stopped, pelm disabled.
reset_units() {
  write_units
  # shellcheck disable=SC2016,SC2086 # the inner shell expands; $units splits
  in_container sh -c '
    set -eu
    systemctl stop "$@"
    [ "$(systemctl is-enabled pelm || true)" = disabled ] ||
      systemctl disable --quiet pelm
    systemctl reset-failed
  ' reset-units $units
}

check_init_writes_settings() {
  write_monitor 1
  for s in $services; do
    in_container rm -f "$root/$s/cfg/settings.yaml"
  done
  run_tool 'Y\nident7\n' init
  expect_status 0
  printf '%s%s' "$confirm_prompt" "$ident_prompt" >"$scratch/want"
  expect_file_bytes "standard output" "$scratch/want" "$scratch/out"
  [ ! -s "$scratch/err" ] || fail "standard error not empty"
  for s in $services; do
    in_container test -s "$root/$s/cfg/settings.yaml" ||
      fail "$root/$s/cfg/settings.yaml missing or empty"
    ! in_container test -e "$root/$s/cfg/settings.yaml.tmp" ||
      fail "$root/$s/cfg/settings.yaml.tmp left behind"
  done
  in_container grep -q 'ident7' "$root/velkin/cfg/settings.yaml" ||
    fail "velkin's settings do not carry the identifier"
  in_container grep -q 'gw-north.*10\.20\.0\.7:7310' "$root/pelm/cfg/settings.yaml" ||
    fail "pelm's settings do not carry the monitor's remote"
}

check_start_all_with_pelm_on() {
  reset_units
  write_monitor 1
  run_tool '' start
  expect_status 0
  expect_no_output
  for u in $units; do
    expect_state "$u" active
  done
  expect_enabled pelm enabled
  # One pause of a second follows each of the four starts.
  awk -v s="$tool_seconds" 'BEGIN { exit !(s >= 4) }' ||
    fail "ended after ${tool_seconds}s, before the four pauses could pass"
}

check_start_all_with_pelm_off() {
  reset_units
  in_container systemctl enable --quiet pelm
  write_monitor 0
  run_tool '' start
  expect_status 0
  expect_no_output
  for u in corda velkin vistal; do
    expect_state "$u" active
  done
  expect_state pelm inactive
  expect_enabled pelm disabled
}

check_start_all_leaves_running_pelm() {
  reset_units
  in_container systemctl enable --quiet --now pelm
  before=$(invocation pelm)
  write_monitor 0
  run_tool '' start
  expect_status 0
  expect_no_output
  expect_state pelm active
  expect_enabled pelm disabled
  expect_eq "pelm's invocation" "$before" "$(invocation pelm)"
}

check_start_corda_alone() {
  reset_units
  run_tool '' start corda
  expect_status 0
  expect_reply 200 OK
  expect_state corda active
  for u in velkin vistal pelm; do
    expect_state "$u" inactive
  done
  expect_enabled pelm disabled
}

check_start_pelm_switched_off() {
  reset_units
  in_container systemctl enable --quiet --now pelm
  before=$(invocation pelm)
  write_monitor 0
  run_tool '' start pelm
  expect_status 0
  expect_reply 200 "$pelm_skipped"
  expect_state pelm active
  expect_enabled pelm disabled
  expect_eq "pelm's invocation" "$before" "$(invocation pelm)"
}

check_start_pelm_switched_on() {
  reset_units
  write_monitor 1
  run_tool '' start pelm
  expect_status 0
  expect_reply 200 OK
  expect_state pelm active
  expect_enabled pelm enabled
  for u in corda velkin vistal; do
    expect_state "$u" inactive
  done
}

check_missing_unit_replies_500() {
  reset_units
  in_container rm /etc/systemd/system/velkin.service
  in_container systemctl daemon-reload
  write_monitor 1
  # pelm's settings must not be rewritten: the run never reaches pelm.
  printf 'untouched\n' | write_in_container "$root/pelm/cfg/settings.yaml"
  run_tool '' start
  expect_status 0
  [ ! -s "$scratch/err" ] || fail "standard error not empty"
  # One reply, code 500, its message naming the failed unit and
  # systemctl's exit status (5: unit not found).
  expect_eq "reply lines" 4 "$(wc -l <"$scratch/out")"
  expect_eq "reply head" '{|    "code": 500,' "$(head -n 2 "$scratch/out" | paste -sd '|')"
  expect_eq "reply tail" '}' "$(tail -n 1 "$scratch/out")"
  mesg=$(sed -n 3p "$scratch/out")
  case $mesg in
    '    "mesg": "'*velkin*'"') ;;
    *) fail "reply message does not name velkin: $mesg" ;;
  esac
  echo "$mesg" | grep -Eq '[^0-9]5([^0-9]|$)' ||
    fail "reply message does not name exit status 5: $mesg"
  expect_state corda active
  expect_state vistal inactive
  expect_state pelm inactive
  expect_enabled pelm disabled
  expect_eq "pelm's settings" untouched "$(in_container cat "$root/pelm/cfg/settings.yaml")"
}

# The checks in the order they run; each name is its check_ function.
# shellcheck disable=SC2034 # used by tests/system/run
tool_checks="
  init_writes_settings
  start_all_with_pelm_on
  start_all_with_pelm_off
  start_all_leaves_running_pelm
  start_corda_alone
  start_pelm_switched_off
  start_pelm_switched_on
  missing_unit_replies_500
"
