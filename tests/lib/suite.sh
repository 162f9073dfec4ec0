# shellcheck shell=sh
# What the container suites (tests/system/run, tests/fleet/run) share: the
# runner, which prints one "ok" or "FAIL" line per check and cleans up on
# every exit; the plain expectations checks are written in; the choice of
# checks named on the command line; and the release build with its Debian
# package.
#
# A suite sets `suite` (its name in the closing lines: "system", "fleet")
# and `top` (the repository) before sourcing this file, `log` (where checks,
# notes and builds write) and `scratch` (a directory removed on exit) before
# suite_start, and defines suite_cleanup, which runs on every exit before
# scratch goes.
# shellcheck disable=SC2154 # suite, top, log and scratch come from the suite

# --- the runner -------------------------------------------------------------

failed=0
# Put before each check's name in its line: a system round sets "ROUND: ".
check_prefix=""

# suite_start: from here on every exit, a signal's included, cleans up.
suite_start() {
  trap suite_finish EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

suite_finish() {
  status=$?
  # A second signal must not cut the cleaning short.
  trap '' HUP INT TERM
  suite_cleanup
  rm -rf "$scratch"
  exit "$status"
}

# skip REASON: the machine cannot run the suite. Once a check has failed,
# stopping is a failure of the run instead.
skip() {
  if [ "$failed" -ne 0 ]; then
    echo "$suite tests: $failed checks failed, then the suite had to stop: $1"
    exit 1
  fi
  echo "$suite tests skipped: $1"
  exit 77
}

show_log_tail() { # show_log_tail FILE
  echo "--- last lines of $1"
  tail -n 40 "$1"
}

broken() { # broken WHAT: the suite cannot go on
  echo "FAIL $1"
  show_log_tail "$log"
  exit 1
}

note() {
  echo "=== $(date +%T.%N | cut -c1-12) $*" >>"$log"
}

# check NAME: runs check_NAME in a subshell with `set -e`, so its first
# failing step fails it; what it prints goes to the log. Counts failures in
# $failed.
check() {
  note "check: $check_prefix$1"
  set +e
  (
    set -e
    "check_$1"
  ) >>"$log" 2>&1
  result=$?
  set -e
  if [ "$result" -eq 0 ]; then
    echo "ok   $check_prefix$1"
  else
    echo "FAIL $check_prefix$1"
    failed=$((failed + 1))
  fi
}

# --- expectations: each prints what differs and returns non-zero -----------

fail() {
  echo "$*"
  return 1
}

expect_eq() { # expect_eq WHAT EXPECTED GOT
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

# expect_file_bytes WHAT EXPECTED_FILE GOT_FILE
expect_file_bytes() {
  cmp -s "$2" "$3" && return 0
  echo "$1: expected"
  od -c "$2" | sed 's/^/    /'
  echo "$1: got"
  od -c "$3" | sed 's/^/    /'
  return 1
}

# --- choosing what to run ---------------------------------------------------
#
# A plan lists a suite's checks and the steps they need, one a line, in the
# order a full run takes them:
#
#   KIND NAME [NEEDS...]
#
# KIND "check" runs check_NAME through check; "step" runs step_NAME in the
# suite's own shell, which ends the suite with broken when it cannot do its
# part. NEEDS names the entries that must have run first, each listed above:
# steps, or a check whose work the later ones build on.

plan_names() { # plan_names PLAN: every name, in order
  printf '%s\n' "$1" | awk 'NF >= 2 { print $2 }'
}

# plan_select PLAN NAME...: "KIND:NAME" of each entry a run of the NAMEs
# takes, the steps they need included, in the plan's order. Fails, saying
# why on standard error, on a name the plan lacks.
plan_select() {
  ps_plan=$1
  shift
  printf '%s\n' "$ps_plan" | awk -v want="$*" '
    NF >= 2 {
      n++
      kind[n] = $1
      name[n] = $2
      needs[n] = ""
      for (i = 3; i <= NF; i++) {
        if (!($i in known)) {
          print "plan: " $2 " needs " $i ", which is not above it" > "/dev/stderr"
          bad = 1
        }
        needs[n] = needs[n] " " $i
      }
      known[$2] = 1
    }
    END {
      if (bad) exit 1
      k = split(want, w, " ")
      for (i = 1; i <= k; i++) {
        if (!(w[i] in known)) {
          print "no check or step named " w[i] > "/dev/stderr"
          exit 1
        }
        chosen[w[i]] = 1
      }
      # What an entry needs is above it: one pass upwards closes the set.
      for (j = n; j >= 1; j--) {
        if (!(name[j] in chosen)) continue
        m = split(needs[j], d, " ")
        for (i = 1; i <= m; i++) chosen[d[i]] = 1
      }
      for (j = 1; j <= n; j++)
        if (name[j] in chosen) print kind[j] ":" name[j]
    }'
}

# plan_run ENTRY...: runs the entries plan_select chose.
plan_run() {
  for pr_entry in "$@"; do
    case $pr_entry in
      check:*) check "${pr_entry#check:}" ;;
      step:*)
        note "step: ${pr_entry#step:}"
        "step_${pr_entry#step:}"
        ;;
    esac
  done
}

# --- the build --------------------------------------------------------------

# build_package DIR [CMAKE-ARG...]: the release build of this tree with the
# example values, configured with the extra arguments, and its Debian
# package, both in DIR; package_in DIR then names the package. The build
# directory is reused, so a second run only builds what changed.
build_package() {
  bp_dir=$1
  shift
  cmake --preset release -S "$top" -B "$bp_dir" -DDEPLOY_REQUIRE_REAL_VALUES=OFF \
    "-DDEPLOY_VALUES=$top/config/values.example" "$@" &&
    cmake --build "$bp_dir" &&
    rm -f "$bp_dir"/lumeo-deploy_*.deb &&
    (cd "$bp_dir" && cpack -G DEB)
}

package_in() { # package_in DIR: the path of the Debian package built there
  ls "$1"/lumeo-deploy_*.deb
}
