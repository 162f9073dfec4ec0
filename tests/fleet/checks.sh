# shellcheck shell=sh
# What the Ansible role must do on a fleet, checked from the playbook runs'
# results (flattened by outcome.py) and from what each container's manager
# reports. Sourced by tests/fleet/run, which lists the checks in order, each
# with the steps (tests/fleet/steps.sh) it needs. Every check_* function
# runs in a subshell with `set -e`, so its first failing step fails it, and
# what it prints goes to the log.
# shellcheck disable=SC2154 # the suite's variables come from tests/fleet/run

# --- reading a run's results ------------------------------------------

expect_run_status() { # expect_run_status RUN STATUS
  expect_eq "ansible-playbook's exit status in run $1" "$2" "$(cat "$scratch/$1.status")"
}

recap() { # recap RUN HOST: "ok=N changed=N failures=N unreachable=N skipped=N"
  awk -F '\t' -v h="fleet-$2" '$1 == "recap" && $2 == h { print $3 }' "$scratch/$1.txt"
}

recap_count() { # recap_count RUN HOST KEY
  recap "$1" "$2" | tr ' ' '\n' | sed -n "s/^$3=//p"
}

# results RUN HOST STATUS TASK-REGEX: "ITEM<TAB>MESSAGE" of matching results
results() {
  awk -F '\t' -v h="fleet-$2" -v s="$3" -v t="$4" \
    '$1 == "result" && $2 == h && $3 == s && $4 ~ t { print $5 "\t" $6 }' \
    "$scratch/$1.txt"
}

# batches RUN: the hosts of each batch of the rollout, "|" between batches.
batches() {
  awk -F '\t' '$1 == "batch" && $2 == "Install, initialise and start the Lumeo platform" { print $3 }' \
    "$scratch/$1.txt" | paste -sd '|'
}

# The identifiers the inventory gives never appear in any output.
expect_no_ident() { # expect_no_ident RUN
  for ident in cordaIdentA7q cordaIdentB3w cordaIdentC5e rollIdent1 rollIdent2 rollIdent3 rollIdent4; do
    ! grep -q "$ident" "$scratch/$1.json" "$scratch/$1.err" ||
      fail "run $1 shows the identifier $ident"
  done
}

# The role's one task, and what it did on HOST in RUN: its message, which
# says what changed or why it failed (see the role's library/).
role_task="Install, initialise and start lumeo-deploy"
role_msg() { # role_msg RUN HOST STATUS
  results "$1" "$2" "$3" "^lumeo_deploy : $role_task\$" | cut -f2
}

# expect_msg RUN HOST STATUS TEXT: the role's task ended with STATUS and its
# message holds TEXT.
expect_msg() {
  em_msg=$(role_msg "$1" "$2" "$3")
  echo "fleet-$2 in $1 ($3): $em_msg"
  case $em_msg in
    *"$4"*) ;;
    *) fail "fleet-$2 in $1: no $3 result saying \"$4\"" ;;
  esac
}

# The run report RUN left ($scratch/RUN.report.json, beside its resume
# list), read with the schema the collection ships: report_read RUN WHAT
# prints, for WHAT "hosts", each host's "NAME STATUS" on a line of its
# own; "left", the hosts not done, comma-separated; "versions", each
# host's "NAME BEFORE AFTER"; anything else, that field of its run.
report_read() {
  python3 - "$scratch/$1.report.json" "$contrib/docs/report.schema.json" "$2" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
try:
    import jsonschema
    jsonschema.validate(report, json.load(open(sys.argv[2])))
except ImportError:
    pass
what = sys.argv[3]
if what == "hosts":
    print("\n".join("%s %s" % (h["name"], h["status"]) for h in report["hosts"]))
elif what == "left":
    print(",".join(report["left"]))
elif what == "versions":
    print("\n".join("%s %s %s" % (h["name"], h["version_before"], h["version_after"]) for h in report["hosts"]))
else:
    print(report["run"][what])
PY
}

# expect_report RUN STATE HOST=STATUS...: RUN's report parses, its run is
# in STATE and each host has its STATUS, every host of the run named; the
# hosts it does not give as done are those of RUN's resume list.
expect_report() {
  er_run=$1 er_state=$2
  shift 2
  report_read "$er_run" hosts >"$scratch/report-hosts" || fail "$er_run.report.json does not parse or fit its schema"
  sed 's/^/    /' "$scratch/report-hosts"
  expect_eq "state of the run in $er_run.report.json" "$er_state" "$(report_read "$er_run" state)"
  printf '%s\n' "$@" | sed 's/=/ /' >"$scratch/report-hosts-expected"
  expect_file_bytes "hosts and statuses in $er_run.report.json" "$scratch/report-hosts-expected" "$scratch/report-hosts"
  expect_eq "hosts not done in $er_run.report.json and on its resume list" \
    "$(paste -sd , "$scratch/$er_run.resume" 2>/dev/null || true)" "$(report_read "$er_run" left)"
}

# --- reading the hosts ------------------------------------------------

expect_units() { # expect_units HOST UNIT=STATE...
  eu_host=$1
  shift
  for pair in "$@"; do
    expect_state "$eu_host" "${pair%%=*}" "${pair#*=}"
  done
}

expect_invocations_recorded() { # expect_invocations_recorded FILE
  expect_eq "units with an invocation in $1" 4 "$(grep -c '^[a-z]* [0-9a-f]\{32\}$' "$1")"
}

expect_untouched() { # expect_untouched HOST: nothing of the platform's set up
  ! in_container "$1" dpkg-query -W lumeo-deploy 2>/dev/null || fail "fleet-$1: lumeo-deploy installed"
  ! in_container "$1" test -e /var/cache/lumeo-deploy || fail "fleet-$1: package copied"
  expect_eq "fleet-$1: settings files" "" "$(in_container "$1" find /opt/morrowdale -name settings.yaml)"
  for u in $units; do
    expect_state "$1" "$u" inactive
  done
}

# --- the role's own source --------------------------------------------

check_role_passes_ansible_lint() {
  # Offline: no collections or schemas fetched. Its caches stay in scratch.
  # The full names (lumeo.deploy.*) resolve to $contrib's own code.
  (cd "$contrib" &&
    XDG_CACHE_HOME=$scratch/lint-cache ANSIBLE_HOME=$scratch/lint-home \
      ANSIBLE_COLLECTIONS_PATH=$scratch/source-collections \
      ansible-lint --offline --strict --nocolor --profile production)
}

# --- the hosts reached through nsenter --------------------------------

check_each_host_its_own_machine() {
  ids=$(cat "$state"/fleet-*.machine-id)
  echo "$ids"
  expect_eq "distinct machine ids" 3 "$(echo "$ids" | sort -u | grep -c '^[0-9a-f]\{32\}$')"
  ! echo "$ids" | grep -qx "$(cat /etc/machine-id 2>/dev/null)" ||
    fail "a container has the controller's machine id"
}

check_guard_refuses_the_controller() {
  case $(cat "$scratch/guard.status") in
    2 | 4) ;;
    *) fail "run guard: exit status $(cat "$scratch/guard.status"), expected 2 or 4" ;;
  esac
  refusal=$(results guard a failed "Refuse a target" | cut -f2)
  unreachable=$(results guard a unreachable "Read the target's machine id" | wc -l)
  [ "$refusal" = "fleet-a is not the container it names" ] || [ "$unreachable" -eq 1 ] ||
    fail "fleet-a neither refused nor unreachable"
  ! grep -q 'lumeo_deploy :' "$scratch/guard.txt" || fail "a task of the role ran"
}

check_wrong_variable_stops_before_anything_runs() {
  expect_run_status badvars 2
  expect_msg badvars a failed "Validation of arguments failed: value of lumeo_deploy_start_services must be one or more of: corda, velkin, vistal, pelm. Got no match for: Velkin"
  expect_eq "results of the role's tasks" 1 "$(role_results badvars a | wc -l)"
  ! in_container a test -e "$tool" || fail "$tool installed"
}

check_check_mode_runs_nothing() {
  expect_run_status check 0
  expect_eq "fleet-a failures" 0 "$(recap_count check a failures)"
  expect_msg check a changed "would install $(basename "$package"); would run lumeo-deploy init: missing /opt/morrowdale/corda/cfg/settings.yaml, "
  expect_msg check a changed "; then restart nothing, none running; would run lumeo-deploy start for all services; not active now: corda, velkin, vistal, pelm"
  ! in_container a test -e "$tool" || fail "$tool installed in check mode"
  ! in_container a test -e /var/cache/lumeo-deploy || fail "package copied in check mode"
  ! in_container a sh -c 'ls /opt/morrowdale/*/cfg/settings.yaml' 2>/dev/null ||
    fail "settings written in check mode"
  for u in $units; do
    expect_state a "$u" inactive
  done
}

check_first_run_fails_only_the_broken_host() {
  expect_run_status first 2
  for h in a b; do
    expect_eq "fleet-$h recap failures/unreachable" "0/0" \
      "$(recap_count first "$h" failures)/$(recap_count first "$h" unreachable)"
  done
  expect_eq "fleet-c failures" 1 "$(recap_count first c failures)"
  # All at once, the resume list names the failed host alone.
  expect_eq "hosts in first.resume" "fleet-c" "$(paste -sd , "$scratch/first.resume")"
}

check_first_run_installs_package_and_settings() {
  for h in $nsenter_hosts; do
    expect_eq "fleet-$h: mode of $tool" 700 "$(in_container "$h" stat -c %a "$tool")"
    for s in corda velkin vistal stower; do
      expect_eq "fleet-$h: mode of $s's settings" 640 \
        "$(in_container "$h" stat -c %a "/opt/morrowdale/$s/cfg/settings.yaml")"
    done
  done
  in_container a grep -q cordaIdentA7q /opt/morrowdale/velkin/cfg/settings.yaml
  in_container b grep -q cordaIdentB3w /opt/morrowdale/velkin/cfg/settings.yaml
  in_container c grep -q cordaIdentC5e /opt/morrowdale/velkin/cfg/settings.yaml
}

check_first_run_starts_all_services() {
  expect_units a corda=active velkin=active vistal=active pelm=active
  expect_enabled a pelm enabled
  expect_msg first a changed "; started all services"
}

check_first_run_reports_pelm_skipped() {
  expect_units b corda=active velkin=inactive vistal=inactive pelm=inactive
  expect_enabled b pelm disabled
  expect_msg first b changed "; started corda; enabled corda; pelm: $pelm_skipped"
  ! role_msg first b changed | grep -q "started pelm" || fail "fleet-b: pelm reported started"
}

check_broken_host_fails_with_reply() {
  expect_units c corda=active velkin=inactive vistal=inactive pelm=inactive
  # The message the tool itself replies when run by hand on that host.
  mesg=$(in_container c "$tool" start |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["mesg"])')
  echo "the tool replies: $mesg"
  case $mesg in
    *velkin*) ;;
    *) fail "the tool's reply does not name velkin: $mesg" ;;
  esac
  # Nothing was installed before this run: nothing to go back to.
  expect_eq "fleet-c's failure" \
    "lumeo-deploy start: $mesg; not reverted: nothing earlier to go back to (lumeo-deploy was not installed before this run)" \
    "$(role_msg first c failed)"
}

# fleet-b had the older package: the role installs the newer one over it and
# removes the one it kept.
check_first_run_upgrades_the_older_package() {
  new_version=$(dpkg-deb -f "$package" Version)
  old_version=$(dpkg-deb -f "$older_package" Version)
  echo "older $old_version ($(cat "$state/older-version-line")), newer $new_version ($(cat "$state/version-line"))"
  dpkg --compare-versions "$new_version" gt "$old_version" ||
    fail "$new_version does not sort after $old_version"
  expect_eq "fleet-b's package before" "$old_version" "$(cat "$state/fleet-b.version-before")"
  # The older build's own version line, its release number from the build.
  older_line=V$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$older/CMakeCache.txt").1111111
  expect_eq "fleet-b's version line before" "$older_line" "$(cat "$state/fleet-b.version-line-before")"
  [ "$(cat "$state/version-line")" != "$older_line" ] || fail "both builds show $older_line"
  expect_msg first b changed "installed $(basename "$package") ($new_version)"
  expect_msg first b changed "removed /var/cache/lumeo-deploy/$(basename "$older_package")"
  # shellcheck disable=SC2016 # dpkg-query's own field syntax
  expect_eq "fleet-b's package" "$new_version" "$(in_container b dpkg-query -W -f '${Version}' lumeo-deploy)"
  expect_eq "fleet-b's version line" "$(cat "$state/version-line")" "$(in_container b "$tool" version)"
  # The older build stays, under the name a revert reinstalls it from.
  expect_eq "packages kept on fleet-b" "lumeo-deploy-earlier.deb $(basename "$package")" \
    "$(in_container b ls /var/cache/lumeo-deploy | paste -sd ' ')"
  expect_eq "fleet-b: the copy of the earlier build kept" "$(sha256sum <"$older_package")" \
    "$(in_container b sh -c 'sha256sum </var/cache/lumeo-deploy/lumeo-deploy-earlier.deb')"
}

check_first_run_keeps_identifiers_secret() {
  expect_no_ident check
  expect_no_ident first
}

check_second_run_keeps_settings() {
  for h in $nsenter_hosts; do
    settings_sums "$h" >"$scratch/sums-now"
    expect_file_bytes "fleet-$h: settings checksums" "$scratch/second-$h.sums" "$scratch/sums-now"
  done
  for h in a b; do
    expect_msg second "$h" ok "init not needed"
  done
}

check_second_run_changes_nothing_on_healthy_hosts() {
  expect_run_status second 2
  for h in a b; do
    expect_eq "fleet-$h recap changed/failures" "0/0" \
      "$(recap_count second "$h" changed)/$(recap_count second "$h" failures)"
  done
  expect_msg second c failed "lumeo-deploy start: "
  expect_no_ident second
}

check_downgrade_refused() {
  expect_run_status downgrade 2
  expect_msg downgrade b failed "lumeo-deploy $(dpkg-deb -f "$package" Version) is installed, newer than $(basename "$older_package") ($(dpkg-deb -f "$older_package" Version)): not downgraded"
  expect_eq "fleet-b's version line" "$(cat "$state/version-line")" "$(in_container b "$tool" version)"
}

check_reinit_on_request() {
  expect_run_status reinit 0
  settings_sums a >"$scratch/sums-now"
  for s in corda velkin; do
    f=/opt/morrowdale/$s/cfg/settings.yaml
    before=$(grep " $f\$" "$scratch/reinit-a.sums")
    after=$(grep " $f\$" "$scratch/sums-now")
    if [ -z "$after" ] || [ "$before" = "$after" ]; then
      fail "$f not rewritten"
    fi
  done
  in_container a grep -q cordaIdentA7q /opt/morrowdale/velkin/cfg/settings.yaml
  for h in b c; do
    [ -z "$(recap reinit "$h")" ] || fail "fleet-$h took part in a limited run"
  done
  expect_invocations_recorded "$scratch/reinit-a.invocations"
  invocations a >"$scratch/invocations-now"
  expect_file_bytes "fleet-a: units' invocations" "$scratch/reinit-a.invocations" "$scratch/invocations-now"
  expect_msg reinit a changed "ran lumeo-deploy init (re-initialisation requested)"
  ! role_msg reinit a changed | grep -q restarted || fail "services restarted"
  expect_no_ident reinit
}

check_restart_after_init_on_request() {
  expect_run_status restart 0
  expect_msg restart a changed "ran lumeo-deploy init (re-initialisation requested); restarted corda, velkin, vistal, pelm"
  expect_invocations_recorded "$scratch/restart-a.invocations"
  settings_sums a >"$scratch/sums-now"
  f=/opt/morrowdale/corda/cfg/settings.yaml
  before=$(grep " $f\$" "$scratch/restart-a.sums" || true)
  after=$(grep " $f\$" "$scratch/sums-now" || true)
  if [ -z "$before" ] || [ -z "$after" ] || [ "$before" = "$after" ]; then
    fail "$f not rewritten"
  fi
  for u in $units; do
    expect_state a "$u" active
    [ "$(grep "^$u " "$scratch/restart-a.invocations")" != "$u $(invocation a "$u")" ] ||
      fail "$u was not restarted"
  done
  ! role_msg restart a changed | grep -E '(^|; )(copied|installed|started) ' || fail "a part outside init ran"
  expect_no_ident restart
}

check_remove_keeps_settings() {
  expect_run_status remove 0
  ! in_container a test -e "$tool" || fail "$tool still there"
  ! in_container a dpkg-query -W lumeo-deploy 2>/dev/null || fail "lumeo-deploy still known to dpkg"
  ! in_container a test -e /var/cache/lumeo-deploy || fail "kept packages or an interrupted copy still there"
  expect_eq "settings files before the removal" 5 "$(wc -l <"$scratch/remove-a.sums")"
  settings_sums a >"$scratch/sums-now"
  expect_file_bytes "fleet-a: settings checksums" "$scratch/remove-a.sums" "$scratch/sums-now"
  for u in $units; do
    expect_state a "$u" active
  done
}

# --- a rollout over SSH -----------------------------------------------

check_failing_canary_stops_the_rollout() {
  expect_run_status canary 2
  expect_eq "batches run" "fleet-r1" "$(batches canary)"
  expect_eq "fleet-r1 failures" 1 "$(recap_count canary r1 failures)"
  expect_msg canary r1 failed "lumeo-deploy start: "
  role_msg canary r1 failed | grep -q velkin || fail "fleet-r1 does not fail with the tool's reply about velkin"
  stop=$(results canary r1 failed "Stop the rollout" | cut -f2)
  echo "the stop: $stop"
  case $stop in
    *"failed at \"$role_task\": lumeo-deploy start: "*". The rollout stops after this batch: when in doubt, run the whole playbook again: hosts already done change nothing. Or resume with --limit @$scratch/canary.resume, which names every host not confirmed done: fleet-r1, fleet-r2, fleet-r3, fleet-r4.") ;;
    *) fail "the summary does not name the stop and the hosts left" ;;
  esac
  # The failed canary is not done: it is on the list with every later host.
  expect_eq "hosts in canary.resume" "fleet-r1,fleet-r2,fleet-r3,fleet-r4" "$(paste -sd , "$scratch/canary.resume")"
  for h in r2 r3 r4; do
    # The guard reads every host's machine id; no task of the role may run.
    ! grep "^result	fleet-$h	[a-z]*	lumeo_deploy : " "$scratch/canary.txt" ||
      fail "fleet-$h: a task of the role ran"
    expect_untouched "$h"
  done
  expect_no_ident canary
}

check_report_after_a_failing_canary_leaves_the_rest_not_started() {
  expect_report canary stopped fleet-r1=failed "fleet-r2=not started" "fleet-r3=not started" "fleet-r4=not started"
  expect_eq "interrupted by, in canary.report.json" None "$(report_read canary interrupted_by)"
}

check_report_after_a_whole_rollout_gives_every_host_and_its_versions() {
  expect_report batches complete fleet-r1=changed fleet-r2=changed fleet-r3=changed fleet-r4=changed
  version=$(dpkg-deb -f "$package" Version)
  # The failed canary run had installed the package on fleet-r1 already.
  printf '%s\n' "fleet-r1 $version $version" "fleet-r2 None $version" "fleet-r3 None $version" \
    "fleet-r4 None $version" >"$scratch/versions-expected"
  report_read batches versions >"$scratch/versions-got"
  expect_file_bytes "versions before and after in batches.report.json" "$scratch/versions-expected" "$scratch/versions-got"
  [ ! -e "$scratch/batches.resume" ] || fail "a complete rollout left a resume list"
}

check_rollout_in_batches_reaches_every_host() {
  expect_run_status batches 0
  expect_eq "batches run" "fleet-r1|fleet-r2|fleet-r3 fleet-r4" "$(batches batches)"
  i=0
  for h in $ssh_hosts; do
    i=$((i + 1))
    expect_eq "fleet-$h recap failures" 0 "$(recap_count batches "$h" failures)"
    expect_units "$h" corda=active velkin=active vistal=active pelm=active
    expect_eq "fleet-$h: mode of $tool" 700 "$(in_container "$h" stat -c %a "$tool")"
    in_container "$h" grep -q "rollIdent$i" /opt/morrowdale/velkin/cfg/settings.yaml
  done
  # Only the canary's start was left to do; the others start from nothing.
  expect_msg batches r1 changed "; init not needed"
  expect_no_temporary_files batches
  # The guard's one module run, then the role's. fleet-r1 kept the package
  # from the failed canary run, so fleet-r2, in the next batch, is asked
  # first (one module run) and sent it with a second. Once fleet-r2 lacked
  # it, the last batch's hosts get it with their first and only run.
  expect_eq "fleet-r2: SSH commands of the first rollout (the guard's one, the role's two)" 3 \
    "$(ssh_commands batches r2)"
  for h in r3 r4; do
    expect_eq "fleet-$h: SSH commands of the first rollout (the guard's one, the role's one)" 2 \
      "$(ssh_commands batches "$h")"
    expect_msg batches "$h" changed "copied /var/cache/lumeo-deploy/lumeo-deploy_"
  done
  expect_no_ident batches
}

check_second_rollout_changes_nothing() {
  expect_run_status again 0
  expect_eq "batches run" "fleet-r1|fleet-r2|fleet-r3 fleet-r4" "$(batches again)"
  for h in $ssh_hosts; do
    expect_eq "fleet-$h recap changed/failures" "0/0" \
      "$(recap_count again "$h" changed)/$(recap_count again "$h" failures)"
    # The guard's module run and the role's one: as a ping round.
    expect_eq "fleet-$h: SSH commands of a rollout with nothing to change (the guard's one, the role's one)" 2 \
      "$(ssh_commands again "$h")"
  done
  expect_no_ident again
}

# After each batch, one line of progress; at the end, the summary; both
# shown by the default callback without -v, and carried in the json
# callback's output too.
check_progress_and_summary_in_the_default_output() {
  expect_run_status default_output 0
  out=$scratch/default_output.json
  grep '"msg": "batch \|rollout\|slowest\|report: \|resume list: ' "$out" || true
  expect_eq "progress lines" 3 "$(grep -c '^    "msg": "batch [1-3] of 3: ' "$out")"
  grep -qE '^    "msg": "batch 1 of 3: 1 host, 1 done \(0 changed\), 0 failed; 1 of 4 done; about [0-9][0-9a-z ]* left"$' "$out" ||
    fail "no progress line with the time left after the first batch"
  grep -qE '^    "msg": "batch 2 of 3: 1 host, 1 done \(0 changed\), 0 failed; 2 of 4 done; about [0-9][0-9a-z ]* left"$' "$out" ||
    fail "no progress line after the second batch"
  grep -qxF '    "msg": "batch 3 of 3: 2 hosts, 2 done (0 changed), 0 failed; 4 of 4 done; rollout complete"' "$out" ||
    fail "no progress line for the last batch"
  for line in '"rollout complete: 4 hosts: 4 unchanged",' \
    "\"report: $scratch/default_output.report.json\"," \
    "\"resume list: none, every host done ($scratch/default_output.resume removed)\""; do
    grep -qxF "        $line" "$out" || fail "the summary lacks $line"
  done
  grep -qxE '        "slowest: fleet-r[1-4] [0-9]+ s, fleet-r[1-4] [0-9]+ s, fleet-r[1-4] [0-9]+ s",' "$out" ||
    fail "the summary does not name the three slowest hosts"
  results again r3 ok "^Show the rollout's summary\$" | grep -qF "rollout complete: 4 hosts: 4 unchanged" ||
    fail "the json callback's output lacks the summary"
}

# --- what the role does in the cases a plain rollout does not meet ------

# role_results RUN HOST: the results of the role's tasks on HOST
role_results() {
  grep "^result	fleet-$2	[a-z]*	lumeo_deploy : " "$scratch/$1.txt" || true
}

# expect_left_alone RUN HOST: no task of the role reached HOST in RUN, and
# its settings and units' invocations are those record_before saw.
expect_left_alone() {
  expect_eq "fleet-$2: results of the role's tasks" "" "$(role_results "$1" "$2")"
  expect_as_before "$1" "$2"
}

# expect_as_before RUN HOST: HOST's settings and units' invocations are
# those record_before saw before RUN.
expect_as_before() {
  expect_invocations_recorded "$scratch/$1-$2.invocations"
  settings_sums "$2" >"$scratch/sums-now"
  expect_file_bytes "fleet-$2: settings checksums" "$scratch/$1-$2.sums" "$scratch/sums-now"
  invocations "$2" >"$scratch/invocations-now"
  expect_file_bytes "fleet-$2: units' invocations" "$scratch/$1-$2.invocations" "$scratch/invocations-now"
}

# expect_stop RUN HOST TASK LEFT: HOST's "Stop the rollout" names TASK (a
# failed one) and the hosts LEFT (comma-separated: the hosts not confirmed
# done, the failed one included) with the resume list, and RUN's resume list
# holds them, one a line.
expect_stop() {
  stop=$(results "$1" "$2" failed "Stop the rollout" | cut -f2)
  echo "the stop: $stop"
  case $stop in
    *"$3"*"The rollout stops after this batch: when in doubt, run the whole playbook again: hosts already done change nothing. Or resume with --limit @$scratch/$1.resume, which names every host not confirmed done: $(echo "$4" | sed 's/,/, /g').") ;;
    *) fail "fleet-$2's stop does not name $3 and the hosts $4" ;;
  esac
  expect_eq "hosts left in $1.resume" "$4" "$(paste -sd , "$scratch/$1.resume")"
}

check_tags_select_only_their_tasks_in_the_rolling_play() {
  expect_run_status tags 0
  expect_eq "batches run" "fleet-r2" "$(batches tags)"
  expect_msg tags r2 changed "ran lumeo-deploy init"
  settings_sums r2 >"$scratch/sums-now"
  ! cmp -s "$scratch/tags-r2.sums" "$scratch/sums-now" || fail "settings not rewritten"
  ! role_msg tags r2 changed | grep -E '(^|; )(copied|installed|started) ' || fail "a part outside init ran"
  expect_state r2 vistal inactive
  expect_eq "packages kept on fleet-r2" "" "$(in_container r2 ls /var/cache/lumeo-deploy)"
  expect_no_ident tags
}

check_failing_batch_of_two_stops_the_rollout() {
  expect_run_status batchfail 2
  expect_eq "batches run" "fleet-r1|fleet-r2 fleet-r3" "$(batches batchfail)"
  role_msg batchfail r3 failed | grep -q velkin ||
    fail "fleet-r3 does not fail with the tool's reply about velkin"
  expect_eq "fleet-r2 failures" 0 "$(recap_count batchfail r2 failures)"
  # fleet-r3 was re-initialised before its start failed: put back.
  expect_stop batchfail r3 "failed at \"$role_task\": reverted to $(dpkg-deb -f "$package" Version): lumeo-deploy start: " \
    fleet-r3,fleet-r4
  expect_left_alone batchfail r4
  expect_no_ident batchfail
}

# fleet-r2 finished the role in the batch fleet-r3 failed: its services,
# all running before init, run with new invocations, and so do those of
# fleet-r3, re-initialised before its start failed, then put back: its
# settings files as before, its running services restarted on them.
check_healthy_host_of_a_failing_batch_restarts() {
  expect_msg batchfail r2 changed "; restarted corda, velkin, vistal, pelm"
  for h in r2 r3; do
    expect_invocations_recorded "$scratch/batchfail-$h.invocations"
  done
  settings_sums r2 >"$scratch/sums-now"
  ! cmp -s "$scratch/batchfail-r2.sums" "$scratch/sums-now" || fail "fleet-r2: settings not rewritten"
  settings_sums r3 >"$scratch/sums-now"
  expect_file_bytes "fleet-r3: settings checksums, put back" "$scratch/batchfail-r3.sums" "$scratch/sums-now"
  for u in $units; do
    expect_state r2 "$u" active
    [ "$(grep "^$u " "$scratch/batchfail-r2.invocations")" != "$u $(invocation r2 "$u")" ] ||
      fail "fleet-r2: $u was not restarted"
  done
  for u in corda vistal pelm; do
    [ "$(grep "^$u " "$scratch/batchfail-r3.invocations")" != "$u $(invocation r3 "$u")" ] ||
      fail "fleet-r3: $u was not restarted"
  done
}

check_stop_rule_holds_under_free_strategy_and_forced_handlers() {
  for run in batchfree batchforce; do
    expect_run_status "$run" 2
    expect_eq "batches run in $run" "fleet-r1|fleet-r2 fleet-r3" "$(batches "$run")"
    expect_stop "$run" r3 "failed at \"$role_task\": lumeo-deploy start: " fleet-r3,fleet-r4
    expect_left_alone "$run" r4
  done
}

check_resuming_with_the_printed_limit_reaches_the_hosts_left() {
  expect_run_status resume 0
  expect_eq "hosts of the resumed run" "fleet-r3 fleet-r4" \
    "$(awk -F '\t' '$1 == "recap" { print $2 }' "$scratch/resume.txt" | paste -sd ' ')"
  expect_eq "batches run" "fleet-r3|fleet-r4" "$(batches resume)"
  for h in r3 r4; do
    expect_eq "fleet-$h failures" 0 "$(recap_count resume "$h" failures)"
    expect_units "$h" corda=active velkin=active vistal=active pelm=active
  done
  [ ! -e "$scratch/resume.resume" ] || fail "a complete rollout left a list of hosts"
}

# A module that cannot start did nothing, and is said to fail the same way
# until the host or the inventory is fixed: not "cut off", which promises
# that running again converges.
check_missing_interpreter_is_named_not_taken_for_a_cut() {
  expect_run_status no_python 2
  expect_eq "batches run" "fleet-r1|fleet-r2 fleet-r3" "$(batches no_python)"
  expect_stop no_python r3 ", exit status 127): nothing was done there; fix its Python or ansible_python_interpreter first, as it fails the same way until then." fleet-r3,fleet-r4
  case $(results no_python r3 failed "Stop the rollout" | cut -f2) in
    *converges*) fail "fleet-r3's stop promises that running again converges" ;;
    "fleet-r3 could not start the module of \"$role_task\" ("*"/usr/bin/python9"*) ;;
    *) fail "fleet-r3's stop does not name the interpreter it lacks" ;;
  esac
  expect_as_before no_python r3
  expect_left_alone no_python r4
}

check_unreachable_host_stops_the_rollout() {
  case $(cat "$scratch/unreachable.status") in
    2 | 4) ;;
    *) fail "run unreachable: exit status $(cat "$scratch/unreachable.status"), expected 2 or 4" ;;
  esac
  expect_eq "fleet-r3 unreachable" 1 "$(recap_count unreachable r3 unreachable)"
  expect_eq "batches run" "fleet-r1|fleet-r2 fleet-r3" "$(batches unreachable)"
  stop=$(awk -F '\t' '$1 == "result" && $3 == "failed" && $4 == "Check that every host of the batch was reached" { print $6 }' \
    "$scratch/unreachable.txt")
  echo "the stop: $stop"
  case $stop in
    "fleet-r3: state unknown, it could not be reached or its run was cut off: it converges when run again. The rollout stops after this batch: when in doubt, run the whole playbook again: hosts already done change nothing. Or resume with --limit @$scratch/unreachable.resume, which names every host not confirmed done: fleet-r3, fleet-r4.") ;;
    *) fail "the stop does not name fleet-r3 and the hosts left" ;;
  esac
  expect_eq "hosts left in unreachable.resume" "fleet-r3,fleet-r4" "$(paste -sd , "$scratch/unreachable.resume")"
  expect_left_alone unreachable r4
}

check_health_check_stops_the_rollout() {
  expect_run_status health 2
  expect_eq "batches run" "fleet-r1|fleet-r2" "$(batches health)"
  # The tool itself saw its start succeed: the health check runs only then.
  failure=$(role_msg health r2 failed)
  echo "the failure: $failure"
  # Named with its state, its restarts and the last lines of its journal,
  # which say why.
  case $failure in
    "not up for 3 seconds after lumeo-deploy start: vistal: stopped, failed/failed, 0 restarts; journal: "*"status=1/FAILURE"*) ;;
    *) fail "fleet-r2 does not fail naming vistal, its state and its journal" ;;
  esac
  expect_stop health r2 "failed at \"$role_task\": not up for 3 seconds after lumeo-deploy start: vistal: stopped, failed/failed, 0 restarts; journal: " fleet-r2,fleet-r3,fleet-r4
  for h in r3 r4; do
    expect_left_alone health "$h"
  done
}

check_unquoted_identifier_refused() {
  expect_run_status ident 2
  expect_msg ident a failed 'lumeo_deploy_corda_ident quoted text ("0042", not 0042, which YAML reads as the number 34)'
  expect_eq "results of the role's tasks" 1 "$(role_results ident a | wc -l)"
  settings_sums a >"$scratch/sums-now"
  expect_file_bytes "fleet-a: settings checksums" "$scratch/ident-a.sums" "$scratch/sums-now"
  in_container a grep -q cordaIdentA7q /opt/morrowdale/velkin/cfg/settings.yaml
}

check_rebuilt_package_with_same_version_reaches_the_host() {
  expect_eq "versions of the package and its rebuild" "$(dpkg-deb -f "$package" Version)" \
    "$(dpkg-deb -f "$rebuilt" Version)"
  ! cmp -s "$package" "$rebuilt" || fail "the rebuild is the same file"
  expect_run_status rebuilt 0
  expect_msg rebuilt b changed "installed $(basename "$rebuilt") ("
  dpkg-deb -I "$rebuilt" md5sums >"$scratch/md5sums-rebuilt"
  in_container b cat /var/lib/dpkg/info/lumeo-deploy.md5sums >"$scratch/md5sums-now"
  expect_file_bytes "fleet-b's installed files' checksums" "$scratch/md5sums-rebuilt" "$scratch/md5sums-now"
  expect_eq "fleet-b's changed file" "$(dpkg-deb --fsys-tarfile "$rebuilt" | tar -xOf - ./usr/share/lintian/overrides/lumeo-deploy | md5sum)" \
    "$(in_container b cat /usr/share/lintian/overrides/lumeo-deploy | md5sum)"
  expect_run_status rebuilt_again 0
  expect_eq "fleet-b recap changed in a second run" 0 "$(recap_count rebuilt_again b changed)"
}

check_pelm_switched_off_reported_as_a_change() {
  expect_run_status pelm_off 0
  expect_enabled b pelm disabled
  expect_msg pelm_off b changed "pelm: $pelm_skipped"
}

check_shared_package_directory_left_as_it_is() {
  expect_run_status shared 0
  expect_run_status remove_shared 0
  expect_eq "mode of /var/cache after the installation" "$(cat "$state/fleet-b.cache-mode")" \
    "$(cat "$state/fleet-b.cache-mode-installed")"
  grep -qx "$(basename "$package")" "$state/fleet-b.cache-installed" ||
    fail "the package was not kept in /var/cache"
  expect_eq "mode of /var/cache after the removal" "$(cat "$state/fleet-b.cache-mode")" \
    "$(in_container b stat -c %a /var/cache)"
  in_container b ls /var/cache >"$scratch/cache-now"
  expect_file_bytes "/var/cache on fleet-b after the removal" "$state/fleet-b.cache-before" "$scratch/cache-now"
}

check_hung_start_stopped_at_its_time_limit() {
  expect_run_status timeout 2
  expect_eq "fleet-r3 failures" 1 "$(recap_count timeout r3 failures)"
  expect_msg timeout r3 failed "lumeo-deploy start: no reply within 5 seconds, stopped"
  results timeout r3 failed "Stop the rollout" | grep -qF "failed at \"$role_task\": lumeo-deploy start: no reply" ||
    fail "the rollout did not stop"
}

# expect_no_temporary_files RUN: nothing left under Ansible's temporary
# directory (~/.ansible/tmp) on the SSH hosts after RUN: the package's copy
# went with its module run.
expect_no_temporary_files() {
  for h in $ssh_hosts; do
    expect_eq "fleet-$h: left in ~/.ansible/tmp after $1" "" \
      "$(in_container "$h" sh -c 'find /root/.ansible/tmp -mindepth 1 2>/dev/null')"
  done
}

# --- what an operator can trust after a fault ------------------------

check_interpreter_from_the_inventory_runs_the_module() {
  expect_run_status interpreter 0
  in_container a test -e /run/fleet-python-used ||
    fail "the module did not run under ansible_python_interpreter"
}

check_dpkg_lock_held_by_another_is_waited_for() {
  expect_run_status dpkg_lock 0
  expect_msg dpkg_lock a changed "installed lumeo-deploy_"
  expect_msg dpkg_lock a changed "waited for dpkg's lock"
  waited=$(($(cat "$state/dpkg-lock-end") - $(cat "$state/dpkg-lock-start")))
  [ "$waited" -ge 15 ] || fail "the run took ${waited}s, less than the lock was held"
  in_container a dpkg-query -W lumeo-deploy >/dev/null || fail "lumeo-deploy not installed"
}

check_deleted_settings_file_fails_the_host_naming_it() {
  expect_run_status deleted 2
  expect_msg deleted a failed "settings files missing: /opt/morrowdale/vistal/cfg/settings.yaml, "
  expect_msg deleted a failed "run with lumeo_deploy_reinit=true to rewrite all five"
  # No init ran: the other files, and vistal's put back, are as they were.
  settings_sums a >"$scratch/sums-now"
  expect_file_bytes "fleet-a: settings checksums" "$scratch/deleted-a.sums" "$scratch/sums-now"
}

check_init_cut_off_is_finished_by_the_next_run() {
  expect_run_status cutinit 0
  expect_msg cutinit a changed "ran lumeo-deploy init (an earlier init did not finish)"
  expect_eq "settings files on fleet-a" 5 "$(settings_sums a | wc -l)"
  ! in_container a test -e /var/lib/lumeo-deploy-role/init-under-way || fail "the record of the init is still there"
  [ "$(grep /corda/ "$scratch/cutinit-a.sums")" != "$(settings_sums a | grep /corda/)" ] ||
    fail "corda's settings, written before the cut, were not written again"
}

check_skip_tags_leaves_out_only_the_part_named() {
  expect_run_status skipstart 0
  expect_msg skipstart r2 changed "copied /var/cache/lumeo-deploy/lumeo-deploy_"
  ! role_msg skipstart r2 changed | grep -E '(^|; )started ' || fail "the start ran"
  expect_state r2 vistal inactive
}

check_check_run_keeps_the_resume_list() {
  expect_run_status checkkeep 0
  expect_file_bytes "the resume list after --check" "$state/batchfail.resume" "$scratch/checkkeep.resume"
}

# expect_resumed CUT RESUME LEFT: run CUT was cut short (a non-zero exit)
# with its resume list naming LEFT (comma-separated); RESUME, from that
# list, reached exactly those hosts and converged them, and left no list.
expect_resumed() {
  [ "$(cat "$scratch/$1.status")" != 0 ] || fail "run $1 was not cut short"
  expect_eq "hosts in $1.resume" "$3" "$(paste -sd , "$scratch/$1.resume")"
  expect_run_status "$2" 0
  expect_eq "hosts of the resumed run" "$(echo "$3" | tr , ' ')" \
    "$(awk -F '\t' '$1 == "recap" { print $2 }' "$scratch/$2.txt" | paste -sd ' ')"
  for h in $ssh_hosts; do
    expect_units "$h" corda=active velkin=active vistal=active pelm=active
  done
  [ ! -e "$scratch/$2.resume" ] || fail "a complete rollout left a list of hosts"
}

check_connection_cut_in_the_canarys_run_leaves_a_true_resume_list() {
  expect_resumed cut cut_resume fleet-r1,fleet-r2,fleet-r3,fleet-r4
}

check_ctrl_c_leaves_a_true_resume_list() {
  expect_resumed interrupted interrupted_resume fleet-r2,fleet-r3,fleet-r4
}

check_kill_9_of_the_controller_leaves_a_true_resume_list() {
  expect_resumed killed killed_resume fleet-r2,fleet-r3,fleet-r4
}

# The report written before the second batch: its hosts unknown, the
# last one not started, the run never ended.
check_report_after_kill_9_of_the_controller_is_true() {
  expect_report killed running fleet-r1=changed fleet-r2=unknown fleet-r3=unknown "fleet-r4=not started"
}

check_report_after_ctrl_c_is_true_and_marked_interrupted() {
  expect_run_status interrupted 99
  expect_report interrupted interrupted fleet-r1=changed fleet-r2=unknown fleet-r3=unknown "fleet-r4=not started"
  expect_eq "interrupted by, in interrupted.report.json" SIGINT "$(report_read interrupted interrupted_by)"
  grep -qF "lumeo.deploy: rollout interrupted by SIGINT during batch 2 of 3, whose hosts' state is unknown" \
    "$scratch/interrupted.err" || fail "no line saying the rollout was interrupted"
}

# SIGTERM to ansible-playbook stops the rollout as Ctrl-C does: its
# workers are ended with it, one line says what is left, and the list and
# the report are true.
check_sigterm_stops_the_rollout_as_ctrl_c_does() {
  expect_run_status terminated 99
  echo "left running a second after: $(cat "$scratch/terminated.left")"
  expect_eq "processes of ansible-playbook left running" "" "$(cat "$scratch/terminated.left")"
  expect_eq "hosts in terminated.resume" fleet-r2,fleet-r3,fleet-r4 "$(paste -sd , "$scratch/terminated.resume")"
  expect_report terminated interrupted fleet-r1=changed fleet-r2=unknown fleet-r3=unknown "fleet-r4=not started"
  expect_eq "interrupted by, in terminated.report.json" SIGTERM "$(report_read terminated interrupted_by)"
  sed 's/^/    /' "$scratch/terminated.err"
  grep -qxF "lumeo.deploy: rollout interrupted by SIGTERM during batch 2 of 3, whose hosts' state is unknown (they converge when run again): when in doubt, run the whole playbook again: hosts already done change nothing. Or resume with --limit @$scratch/terminated.resume, which names every host not confirmed done: fleet-r2, fleet-r3, fleet-r4. Report: $scratch/terminated.report.json" \
    "$scratch/terminated.err" || fail "no line saying the rollout was interrupted, naming the hosts left"
}

check_collection_built_installed_and_run_by_its_full_name() {
  expect_run_status collection 0
  msg=$(results collection a changed "^lumeo[.]deploy[.]lumeo_deploy : $role_task\$" | cut -f2)
  echo "fleet-a in collection: $msg"
  case $msg in
    "started all services;"*) ;;
    *) fail "the collection's role did not start vistal on fleet-a" ;;
  esac
  expect_state a vistal active
}

# --- a package given by its URL, and --diff ---------------------------

# expect_gets RUN COUNT: the package server received COUNT requests in
# RUN, each a GET of the package.
expect_gets() {
  echo "requests in $1:"
  sed 's/^/    /' "$scratch/$1.requests"
  expect_eq "requests to the package server in $1" "$2" "$(wc -l <"$scratch/$1.requests")"
  expect_eq "GETs of the package in $1" "$2" \
    "$(grep -cxF "GET /$served_name HTTP/1.1" "$scratch/$1.requests" || true)"
}

kept_sha256() { # kept_sha256 HOST: the SHA-256 of the package kept there
  in_container "$1" sha256sum "/var/cache/lumeo-deploy/$served_name" | cut -d ' ' -f 1
}

check_url_package_without_sha256_refused_before_any_host_is_touched() {
  expect_run_status url_nosha 2
  expect_eq "fleet-r4's failure" \
    "lumeo_deploy_package is a URL, $package_url: lumeo_deploy_package_sha256 must give its SHA-256" \
    "$(role_msg url_nosha r4 failed)"
  expect_gets url_nosha 0
  expect_eq "fleet-r4: SSH commands (the guard's one)" 1 "$(ssh_commands url_nosha r4)"
  expect_untouched r4
  ! in_container r4 test -e /var/lib/lumeo-deploy-role || fail "fleet-r4: the role's records made"
}

check_url_package_with_wrong_sha256_is_not_installed() {
  expect_run_status url_badsha 2
  expect_eq "fleet-r4's failure" \
    "$served_name from $package_url has SHA-256 $package_sha256, not $other_sha256: not installed" \
    "$(role_msg url_badsha r4 failed)"
  expect_gets url_badsha 1
  ! in_container r4 dpkg-query -W lumeo-deploy 2>/dev/null || fail "fleet-r4: lumeo-deploy installed"
  ! in_container r4 test -e "$tool" || fail "fleet-r4: $tool there"
  # Neither a kept package nor the temporary copy it was fetched into.
  expect_eq "fleet-r4: files in /var/cache/lumeo-deploy" "" "$(in_container r4 ls -A /var/cache/lumeo-deploy)"
  expect_eq "fleet-r4: settings files" "" "$(in_container r4 find /opt/morrowdale -name settings.yaml)"
}

check_url_package_fetched_checked_kept_and_installed() {
  expect_run_status url 0
  version=$(dpkg-deb -f "$package" Version)
  expect_msg url r4 changed "; copied /var/cache/lumeo-deploy/$served_name; installed $served_name ($version); "
  expect_gets url 1
  # Fetched by the host: no second module run carried the package.
  expect_eq "fleet-r4: SSH commands (the guard's one, the role's one)" 2 "$(ssh_commands url r4)"
  expect_eq "fleet-r4: files in /var/cache/lumeo-deploy" "$served_name" \
    "$(in_container r4 ls -A /var/cache/lumeo-deploy)"
  expect_eq "fleet-r4: owner and mode of the kept package" "root 600" \
    "$(in_container r4 stat -c '%U %a' "/var/cache/lumeo-deploy/$served_name")"
  expect_eq "fleet-r4: SHA-256 of the kept package" "$package_sha256" "$(kept_sha256 r4)"
  # shellcheck disable=SC2016 # dpkg-query's own field syntax
  expect_eq "fleet-r4's package" "$version" "$(in_container r4 dpkg-query -W -f '${Version}' lumeo-deploy)"
  expect_eq "fleet-r4's version line" "$(cat "$state/version-line")" "$(in_container r4 "$tool" version)"
  expect_units r4 corda=active velkin=active vistal=active pelm=active
}

# The controller cannot read the version of a package given by its URL:
# check mode names the file alone.
check_check_mode_with_url_package_says_what_it_would_install() {
  expect_run_status url_check_same 0
  expect_eq "fleet-r4 recap changed, the kept package's SHA-256 given" 0 "$(recap_count url_check_same r4 changed)"
  expect_eq "fleet-r4 in check mode, the kept package's SHA-256 given" \
    "nothing changed; init not needed; every service asked for is active" \
    "$(role_msg url_check_same r4 ok)"
  expect_run_status url_check_other 0
  # What it would keep to put back, were the package to break the services.
  expect_eq "fleet-r4 in check mode, another SHA-256 given" \
    "would install $served_name; would keep, to put back should the services fail: lumeo-deploy $(dpkg-deb -f "$package" Version), 5 settings files, units active: corda, velkin, vistal, pelm, enabled at boot: corda, velkin, vistal, pelm; init not needed; every service asked for is active" \
    "$(role_msg url_check_other r4 changed)"
  expect_gets url_check_same 0
  expect_gets url_check_other 0
  expect_eq "fleet-r4: SHA-256 of the kept package" "$package_sha256" "$(kept_sha256 r4)"
  # shellcheck disable=SC2016 # dpkg-query's own field syntax
  expect_eq "fleet-r4's package" "$(dpkg-deb -f "$package" Version)" \
    "$(in_container r4 dpkg-query -W -f '${Version}' lumeo-deploy)"
}

# role_diff_parts RUN HOST: "N PART" of each part of the diff the role's
# task reported on HOST, one a line, in order (see outcome.py).
role_diff_parts() {
  awk -F '\t' -v h="fleet-$2" -v t="lumeo_deploy : $role_task" \
    '$1 == "diff" && $2 == h && $3 == t { print $5 " " $6 }' "$scratch/$1.txt"
}

# role_diff_text RUN HOST N PART: that part's text, byte for byte.
role_diff_text() {
  awk -F '\t' -v h="fleet-$2" -v t="lumeo_deploy : $role_task" -v n="$3" -v p="$4" \
    '$1 == "diff" && $2 == h && $3 == t && $5 == n && $6 == p { print $7 }' "$scratch/$1.txt" |
    python3 -c 'import json, sys; sys.stdout.buffer.write(b"".join(json.loads(l).encode("utf-8") for l in sys.stdin))'
}

# expect_new_host_diff RUN HOST: the role's diff on HOST in RUN is that of
# a host without lumeo-deploy and without settings files, given $package:
# its version, and the four settings files init writes.
expect_new_host_diff() {
  printf '%s\n' "package: not installed" \
    "/opt/morrowdale/corda/cfg/settings.yaml: missing" \
    "/opt/morrowdale/velkin/cfg/settings.yaml: missing" \
    "/opt/morrowdale/vistal/cfg/settings.yaml: missing" \
    "/opt/morrowdale/stower/cfg/settings.yaml: missing" \
    "corda.service: not enabled at boot" \
    "velkin.service: not enabled at boot" \
    "vistal.service: not enabled at boot" >"$scratch/diff-before-expected"
  printf '%s\n' "package: $(dpkg-deb -f "$package" Version)" \
    "/opt/morrowdale/corda/cfg/settings.yaml: written by init" \
    "/opt/morrowdale/velkin/cfg/settings.yaml: written by init" \
    "/opt/morrowdale/vistal/cfg/settings.yaml: written by init" \
    "/opt/morrowdale/stower/cfg/settings.yaml: written by init" \
    "corda.service: enabled at boot" \
    "velkin.service: enabled at boot" \
    "vistal.service: enabled at boot" >"$scratch/diff-after-expected"
  expect_eq "parts of fleet-$2's diff in $1" "0 before_header,0 before,0 after_header,0 after" \
    "$(role_diff_parts "$1" "$2" | paste -sd ,)"
  expect_eq "fleet-$2's diff in $1: before_header" "fleet-$2 before" "$(role_diff_text "$1" "$2" 0 before_header)"
  expect_eq "fleet-$2's diff in $1: after_header" "fleet-$2 after" "$(role_diff_text "$1" "$2" 0 after_header)"
  role_diff_text "$1" "$2" 0 before >"$scratch/diff-got"
  expect_file_bytes "fleet-$2's diff in $1: before" "$scratch/diff-before-expected" "$scratch/diff-got"
  role_diff_text "$1" "$2" 0 after >"$scratch/diff-got"
  expect_file_bytes "fleet-$2's diff in $1: after" "$scratch/diff-after-expected" "$scratch/diff-got"
}

check_check_diff_on_a_new_host_shows_the_package_version_and_settings_files() {
  expect_run_status diff_check 0
  expect_new_host_diff diff_check r4
  expect_untouched r4
  ! in_container r4 test -e /var/lib/lumeo-deploy-role || fail "fleet-r4: the role's records made"
}

check_diff_run_shows_the_same_and_a_second_nothing() {
  expect_run_status diff 0
  expect_new_host_diff diff r4
  # shellcheck disable=SC2016 # dpkg-query's own field syntax
  expect_eq "fleet-r4's package" "$(dpkg-deb -f "$package" Version)" \
    "$(in_container r4 dpkg-query -W -f '${Version}' lumeo-deploy)"
  expect_eq "settings files on fleet-r4" 5 "$(settings_sums r4 | wc -l)"
  expect_units r4 corda=active velkin=active vistal=active pelm=active
  expect_run_status diff_again 0
  expect_eq "fleet-r4 recap changed in a second --diff run" 0 "$(recap_count diff_again r4 changed)"
  expect_eq "diffs in a second --diff run" "" "$(grep '^diff	' "$scratch/diff_again.txt" || true)"
}

# The rollout leaves the services it started enabled, so a host that
# reboots comes back running; pelm follows the monitor file.
check_rollout_enables_the_services_at_boot() {
  for h in $ssh_hosts; do
    for u in corda velkin vistal; do
      expect_eq "fleet-$h: $u enabled at boot" enabled "$(in_container "$h" systemctl is-enabled "$u" || true)"
    done
  done
}

# A restart by the role is watched as a start is: a unit that systemd
# restarts in a loop fails the host, named with its restarts and journal.
# The host is put back, and velkin, crashing on the old settings too, fails
# the revert's own watch: said so, with the state it leaves.
check_restart_into_a_crash_loop_fails_the_host() {
  # The journal's last lines come in the order the manager and the unit
  # wrote them, which a second's timing decides: "velkin gives up" need
  # not be the last.
  expect_run_status crash_loop 2
  failure=$(role_msg crash_loop r4 failed)
  echo "the failure: $failure"
  case $failure in
    "revert failed: not up for 3 seconds after the revert's systemctl restart: velkin: "*" restart"*"; journal: "*"velkin gives up"*", state now: lumeo-deploy $(dpkg-deb -f "$package" Version) installed, settings files put back, active: "*"; it was reverting because: not up for 3 seconds after systemctl try-restart: velkin: "*" restart"*"; journal: "*"velkin gives up"*) ;;
    *) fail "fleet-r4 does not fail naming velkin, its restarts and its journal, the revert and the state" ;;
  esac
  settings_sums r4 >"$scratch/sums-now"
  expect_file_bytes "fleet-r4: settings checksums, put back" "$scratch/crash_loop-r4.sums" "$scratch/sums-now"
}

# dpkg's own words, with the package named by the copy kept for it, never
# by the descriptor dpkg read it through.
check_dpkg_failure_names_the_package_by_its_file() {
  expect_run_status dpkg_fails 2
  failure=$(role_msg dpkg_fails r4 failed)
  echo "the failure: $failure"
  name=$(basename "$package")
  case $failure in
    *"/proc/"*) fail "fleet-r4's failure names a descriptor" ;;
    "dpkg -i $name failed (exit status 1): "*"/var/cache/lumeo-deploy/$name"*) ;;
    *) fail "fleet-r4's failure does not name $name as dpkg does" ;;
  esac
}

# --- putting a host back after its services fail ----------------------

# expect_snapshot NAME HOST: HOST as snapshot_take NAME found it (version,
# dpkg --verify, each settings file's SHA-256, owner and mode, each unit's
# active and boot state), with nothing dpkg --verify would report.
expect_snapshot() {
  host_snapshot "$2" >"$scratch/snapshot-now"
  sed 's/^/    /' "$scratch/snapshot-now"
  expect_file_bytes "fleet-$2 against its state before $1" "$scratch/$1-$2.snapshot" "$scratch/snapshot-now"
  expect_eq "fleet-$2: dpkg --verify lumeo-deploy" "verify " "$(grep '^verify ' "$scratch/snapshot-now")"
}

# expect_nothing_kept HOST: no record of what to put back, and no copy of
# a settings file, left in the role's state directory.
expect_nothing_kept() {
  expect_eq "fleet-$1: revert records left" "" \
    "$(in_container "$1" sh -c 'ls /var/lib/lumeo-deploy-role | grep "^revert"' || true)"
}

# The phase of the record left in $scratch/FILE.
record_phase() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["phase"])' "$scratch/$1" 2>/dev/null || echo none
}

# expect_reverted_msg RUN HOST VERSION BY: HOST failed in RUN saying it was
# put back to VERSION, its services having failed after BY.
expect_reverted_msg() {
  failure=$(role_msg "$1" "$2" failed)
  echo "the failure: $failure"
  case $failure in
    "reverted to $3: not up for 3 seconds after $4: velkin: "*"velkin refuses its settings"*) ;;
    *) fail "fleet-$2 in $1 does not say it was reverted to $3, velkin having failed after $4" ;;
  esac
}

check_reinit_breaking_a_service_reverts_the_canary_and_stops_the_rollout() {
  expect_run_status revert_reinit 2
  expect_eq "batches run" "fleet-r1" "$(batches revert_reinit)"
  version=$(dpkg-deb -f "$package" Version)
  # vistal, stopped before, was started too: both are named.
  expect_reverted_msg revert_reinit r1 "$version" "systemctl try-restart and lumeo-deploy start"
  expect_stop revert_reinit r1 "failed at \"$role_task\": reverted to $version: " \
    fleet-r1,fleet-r2,fleet-r3,fleet-r4
  expect_snapshot revert_reinit r1
  ! in_container r1 grep -q "$breaking_ident" /opt/morrowdale/velkin/cfg/settings.yaml ||
    fail "fleet-r1: velkin's settings still hold the identifier that broke it"
  expect_units r1 corda=active velkin=active pelm=active
  expect_nothing_kept r1
  for h in r2 r3 r4; do
    expect_left_alone revert_reinit "$h"
  done
  expect_report revert_reinit stopped fleet-r1=failed "fleet-r2=not started" "fleet-r3=not started" \
    "fleet-r4=not started"
  cat "$scratch/revert_reinit.timing" || true
}

# vistal, stopped and disabled on fleet-r1 before the run, was started and
# enabled by it, then stopped and disabled again by the revert.
check_unit_stopped_before_the_run_stays_stopped_after_the_revert() {
  expect_eq "fleet-r1: vistal before the run" "vistal inactive disabled" \
    "$(grep '^vistal ' "$scratch/revert_reinit-r1.snapshot")"
  expect_state r1 vistal inactive
  expect_enabled r1 vistal disabled
  in_container r1 journalctl -u vistal -o cat --no-pager --since "@$(cat "$scratch/revert_reinit.began")" \
    >"$scratch/vistal-journal"
  sed 's/^/    /' "$scratch/vistal-journal"
  grep -q '^Started ' "$scratch/vistal-journal" || fail "fleet-r1: the run never started vistal"
  grep -q '^Stopped ' "$scratch/vistal-journal" || fail "fleet-r1: the revert never stopped vistal"
}

check_fleet_rolled_back_by_hand_to_the_older_package() {
  expect_run_status rollback 0
  old_version=$(dpkg-deb -f "$older_package" Version)
  for h in $ssh_hosts; do
    expect_msg rollback "$h" changed "installed $(basename "$older_package") ($old_version), a downgrade from "
    host_snapshot "$h" >"$scratch/snapshot-now"
    expect_eq "fleet-$h: version" "version $old_version" "$(grep '^version ' "$scratch/snapshot-now")"
    expect_eq "fleet-$h: dpkg --verify lumeo-deploy" "verify " "$(grep '^verify ' "$scratch/snapshot-now")"
    # Not re-initialised: the settings files as they were.
    grep '^/' "$scratch/rollback-$h.snapshot" >"$scratch/settings-before"
    grep '^/' "$scratch/snapshot-now" >"$scratch/settings-now"
    expect_file_bytes "fleet-$h: settings files" "$scratch/settings-before" "$scratch/settings-now"
    expect_units "$h" corda=active velkin=active vistal=active pelm=active
    expect_nothing_kept "$h"
  done
}

check_failed_upgrade_reinstalls_the_earlier_build() {
  expect_run_status revert_upgrade 2
  old_version=$(dpkg-deb -f "$older_package" Version)
  expect_reverted_msg revert_upgrade r2 "$old_version" "systemctl try-restart"
  expect_snapshot revert_upgrade r2
  expect_eq "fleet-r2's version line" "$(cat "$state/older-version-line")" "$(in_container r2 "$tool" version)"
  expect_eq "fleet-r2: the copy of the earlier build kept" "$(sha256sum <"$older_package")" \
    "$(in_container r2 sh -c 'sha256sum </var/cache/lumeo-deploy/lumeo-deploy-earlier.deb')"
  expect_nothing_kept r2
}

check_revert_switched_off_leaves_the_host_as_it_failed() {
  expect_run_status revert_off 2
  failure=$(role_msg revert_off r3 failed)
  echo "the failure: $failure"
  case $failure in
    "not up for 3 seconds after systemctl try-restart: velkin: "*"; not reverted (lumeo_deploy_revert=false): left as it failed") ;;
    *) fail "fleet-r3 does not say it was left as it failed" ;;
  esac
  expect_eq "fleet-r3's version" "version $(dpkg-deb -f "$package" Version)" \
    "$(grep '^version ' "$scratch/revert_off-r3.after")"
  grep -q '^velkin activating ' "$scratch/revert_off-r3.after" ||
    fail "fleet-r3: velkin not left failing: $(grep '^velkin ' "$scratch/revert_off-r3.after")"
  ! cmp -s "$scratch/revert_off-r3.snapshot" "$scratch/revert_off-r3.after" || fail "fleet-r3 put back"
  # The mend by hand: the older build, re-initialised with its own identifier.
  expect_run_status revert_off_mend 0
  expect_units r3 corda=active velkin=active vistal=active pelm=active
  expect_nothing_kept r3
}

check_failed_revert_names_what_failed_and_the_state() {
  expect_run_status revert_fails 2
  new_version=$(dpkg-deb -f "$package" Version)
  failure=$(role_msg revert_fails r4 failed)
  echo "the failure: $failure"
  case $failure in
    "revert failed: the package: /var/cache/lumeo-deploy/lumeo-deploy-earlier.deb has SHA-256 "*", state now: lumeo-deploy $new_version installed, settings files as the run left them, active: "*"; the next run tries again; it was reverting because: not up for 3 seconds after systemctl try-restart: velkin: "*) ;;
    *) fail "fleet-r4 does not name the damaged copy and the state it is left in" ;;
  esac
  expect_eq "fleet-r4's version after the failed revert" "version $new_version" \
    "$(grep '^version ' "$scratch/revert_fails-r4.after")"
  # As the run left them: velkin's holds the identifier that broke it.
  [ "$(grep /velkin/ "$scratch/revert_fails-r4.snapshot")" != "$(grep /velkin/ "$scratch/revert_fails-r4.after")" ] ||
    fail "fleet-r4: velkin's settings put back, though the message says they were not"
  expect_eq "phase of the record left on fleet-r4" reverting "$(record_phase revert_fails-r4.record)"
  # A sound copy put in its place: the next run finishes the revert.
  expect_run_status revert_fails_again 0
  expect_msg revert_fails_again r4 changed "finished the revert to $(dpkg-deb -f "$older_package" Version) cut off in an earlier run"
  expect_snapshot revert_fails r4
  expect_nothing_kept r4
}

check_revert_cut_off_is_finished_by_the_next_run() {
  [ "$(cat "$scratch/cut_revert.status")" != 0 ] || fail "run cut_revert was not cut short"
  expect_eq "phase of the record left on fleet-r1" reverting "$(record_phase cut_revert-r1.record)"
  expect_eq "hosts in cut_revert.resume" fleet-r1,fleet-r2,fleet-r3,fleet-r4 \
    "$(paste -sd , "$scratch/cut_revert.resume")"
  expect_run_status cut_revert_resume 0
  for h in $ssh_hosts; do
    expect_snapshot cut_revert "$h"
    expect_nothing_kept "$h"
  done
  expect_msg cut_revert_resume r1 changed \
    "finished the revert to $(dpkg-deb -f "$older_package" Version) cut off in an earlier run"
}

check_host_rebooted_after_a_rollout_runs_its_units_again() {
  grep -qx 'corda active enabled' "$scratch/reboot-r2.snapshot" || fail "fleet-r2 was not running before"
  expect_snapshot reboot r2
}
