# shellcheck shell=sh
# What lumeo-deploy must do on a real systemd host, checked by asking the
# container's manager (is-active, is-enabled) rather than trusting the tool.
# Sourced by tests/system/run after tests/lib/suite.sh, container.sh and
# platform.sh; every check_* function runs in a subshell with `set -e`, so
# its first failing step fails it, and what it prints goes to the log. The
# checks run in the container $host; the tool under test is $tool, a path
# inside it; $scratch is a host directory for the tool's output.
# shellcheck disable=SC2154

confirm_prompt="此操作将会覆盖原来的配置文件，存在一定的风险，请确定是否执行(Y/N)?"
ident_prompt="Please enter corda ident: "

# reply CODE MESG: the exact bytes of one reply of the start command.
reply() {
  printf '{\n    "code": %s,\n    "mesg": "%s"\n}\n' "$1" "$2"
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
  printf '%b' "$input" | in_container "$host" "$tool" "$@" >"$scratch/out" 2>"$scratch/err" ||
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

# The package round's first check: what operators install, installed.
check_package_installs() {
  deb=$(cd "$build" && ls lumeo-deploy_*.deb)
  in_container "$host" dpkg -i "/mnt/build/$deb"
  expect_eq "mode and owner of $tool" "700 root root" \
    "$(in_container "$host" stat -c '%a %U %G' "$tool")"
  in_container "$host" "$tool" version
}

check_init_writes_settings() {
  write_monitor "$host" 1
  for s in $services; do
    in_container "$host" rm -f "$root/$s/cfg/settings.yaml"
  done
  run_tool 'Y\nident7\n' init
  expect_status 0
  printf '%s%s' "$confirm_prompt" "$ident_prompt" >"$scratch/want"
  expect_file_bytes "standard output" "$scratch/want" "$scratch/out"
  [ ! -s "$scratch/err" ] || fail "standard error not empty"
  for s in $services; do
    in_container "$host" test -s "$root/$s/cfg/settings.yaml" ||
      fail "$root/$s/cfg/settings.yaml missing or empty"
    ! in_container "$host" test -e "$root/$s/cfg/settings.yaml.tmp" ||
      fail "$root/$s/cfg/settings.yaml.tmp left behind"
  done
  in_container "$host" grep -q 'ident7' "$root/velkin/cfg/settings.yaml" ||
    fail "velkin's settings do not carry the identifier"
  in_container "$host" grep -q 'gw-north.*10\.20\.0\.7:7310' "$root/pelm/cfg/settings.yaml" ||
    fail "pelm's settings do not carry the monitor's remote"
}

check_start_all_with_pelm_on() {
  reset_units "$host"
  write_monitor "$host" 1
  run_tool '' start
  expect_status 0
  expect_no_output
  for u in $units; do
    expect_state "$host" "$u" active
  done
  expect_enabled "$host" pelm enabled
  # One pause of a second follows each of the four starts.
  awk -v s="$tool_seconds" 'BEGIN { exit !(s >= 4) }' ||
    fail "ended after ${tool_seconds}s, before the four pauses could pass"
}

check_start_all_with_pelm_off() {
  reset_units "$host"
  in_container "$host" systemctl enable --quiet pelm
  write_monitor "$host" 0
  run_tool '' start
  expect_status 0
  expect_no_output
  for u in corda velkin vistal; do
    expect_state "$host" "$u" active
  done
  expect_state "$host" pelm inactive
  expect_enabled "$host" pelm disabled
}

check_start_all_leaves_running_pelm() {
  reset_units "$host"
  in_container "$host" systemctl enable --quiet --now pelm
  before=$(invocation "$host" pelm)
  write_monitor "$host" 0
  run_tool '' start
  expect_status 0
  expect_no_output
  expect_state "$host" pelm active
  expect_enabled "$host" pelm disabled
  expect_eq "pelm's invocation" "$before" "$(invocation "$host" pelm)"
}

check_start_corda_alone() {
  reset_units "$host"
  run_tool '' start corda
  expect_status 0
  expect_reply 200 OK
  expect_state "$host" corda active
  for u in velkin vistal pelm; do
    expect_state "$host" "$u" inactive
  done
  expect_enabled "$host" pelm disabled
}

check_start_pelm_switched_off() {
  reset_units "$host"
  in_container "$host" systemctl enable --quiet --now pelm
  before=$(invocation "$host" pelm)
  write_monitor "$host" 0
  run_tool '' start pelm
  expect_status 0
  expect_reply 200 "$pelm_skipped"
  expect_state "$host" pelm active
  expect_enabled "$host" pelm disabled
  expect_eq "pelm's invocation" "$before" "$(invocation "$host" pelm)"
}

check_start_pelm_switched_on() {
  reset_units "$host"
  write_monitor "$host" 1
  run_tool '' start pelm
  expect_status 0
  expect_reply 200 OK
  expect_state "$host" pelm active
  expect_enabled "$host" pelm enabled
  for u in corda velkin vistal; do
    expect_state "$host" "$u" inactive
  done
}

check_missing_unit_replies_500() {
  reset_units "$host"
  in_container "$host" rm /etc/systemd/system/velkin.service
  in_container "$host" systemctl daemon-reload
  write_monitor "$host" 1
  # pelm's settings must not be rewritten: the run never reaches pelm.
  printf 'untouched\n' | write_in_container "$host" "$root/pelm/cfg/settings.yaml"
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
  expect_state "$host" corda active
  expect_state "$host" vistal inactive
  expect_state "$host" pelm inactive
  expect_enabled "$host" pelm disabled
  expect_eq "pelm's settings" untouched "$(in_container "$host" cat "$root/pelm/cfg/settings.yaml")"
}

# The checks in the order they run in each round; each name is its check_
# function. The package round runs package_installs before them.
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
