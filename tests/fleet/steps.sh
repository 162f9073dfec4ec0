# shellcheck shell=sh
# The steps of the fleet suite: everything that changes the fleet, from the
# builds and the hosts' boots to each playbook run whose results the checks
# (tests/fleet/checks.sh) read. Sourced by tests/fleet/run, which lists the
# steps and checks in order, each with the steps it needs; a step runs in
# the suite's own shell and ends the suite with broken (or skip) when it
# cannot do its part.
#
# Hosts are known by their short names (a, b, r1, ...): each is the name of
# its container (tests/system/container.sh) and, with "fleet-" before it,
# of its host in the inventories. Ansible finds each host's PID 1 and
# machine id in $state (LUMEO_FLEET_STATE), as fleet-HOST.pid and
# fleet-HOST.machine-id.
# shellcheck disable=SC2154 # the suite's variables come from tests/fleet/run

# --- the package, the root and the network ------------------------------

# Both packages, the hosts' root (prepared while the packages build) and
# the run's network.
step_prepare() {
  note "container root"
  prepare_fleet_root >"$build/fleet-tests-root.log" 2>&1 &
  root_job=$!

  note "build"
  build_package "$build" >>"$log" 2>&1 || broken "build: the Debian package of lumeo-deploy"
  package=$(package_in "$build")

  # The package a host had before: the same source built as if committed
  # in 2000, with another revision. Its own build directory keeps it
  # between runs.
  note "build of an older package"
  older=$build-older
  (
    export SOURCE_DATE_EPOCH=946684800
    build_package "$older" -DDEPLOY_REVISION=1111111
  ) >>"$log" 2>&1 || broken "build: an older Debian package of lumeo-deploy"
  older_package=$(package_in "$older")
  {
    echo "package: $(basename "$package"), older: $(basename "$older_package")"
    "$build/src/lumeo-deploy" version >"$state/version-line"
    "$older/src/lumeo-deploy" version >"$state/older-version-line"
  } >>"$log" 2>&1 || broken "build: the version lines of the two packages"

  note "waiting for the container root"
  root_status=0
  wait "$root_job" || root_status=$?
  root_job=""
  cat "$build/fleet-tests-root.log" >>"$log"
  [ "$root_status" -eq 0 ] ||
    skip "cannot prepare the container root with debootstrap (network?), see $log"

  net_up "$scratch/net" >>"$log" 2>&1 || broken "a bridge for the fleet's network"
}

# --- the hosts ----------------------------------------------------------

booted_one=""

# boot_host HOST [INDEX]: a fresh container with the platform's directories
# and units, in a network namespace of its own (on the run's bridge with
# INDEX); its PID 1 and machine id go to the state directory. When the run's
# first container does not come up, the machine cannot run the suite.
boot_host() {
  note "boot fleet-$1"
  net_space "$@" >>"$log" 2>&1 || broken "network namespace for fleet-$1"
  if ! net_boot "$1" "$(root_tree)" "$build" /mnt/build "$build/console-$1.log" >>"$log" 2>&1; then
    tail -n 20 "$build/console-$1.log" >>"$log" 2>&1 || true
    [ -n "$booted_one" ] || skip "systemd-nspawn cannot boot a container here, see $log"
    broken "boot fleet-$1 (status 77)"
  fi
  booted_one=yes
  {
    setup_platform "$1" &&
      container_pid1 "$1" >"$state/fleet-$1.pid" &&
      in_container "$1" cat /etc/machine-id >"$state/fleet-$1.machine-id"
  } >>"$log" 2>&1 || broken "boot fleet-$1 (status $?)"
}

# The three hosts reached through nsenter (inventory.yml), each set up for
# what the first run must meet there.
step_nsenter_hosts() {
  for h in $nsenter_hosts; do
    boot_host "$h"
  done
  write_monitor b 0 >>"$log" 2>&1
  # fleet-b was set up by the role with the older package, which is still
  # kept where the role keeps packages.
  kept=/var/cache/lumeo-deploy/$(basename "$older_package")
  {
    in_container b mkdir -m 0700 -p /var/cache/lumeo-deploy
    write_in_container b "$kept" <"$older_package"
    in_container b dpkg -i "$kept"
    # shellcheck disable=SC2016 # dpkg-query's own field syntax
    in_container b dpkg-query -W -f '${Version}\n' lumeo-deploy >"$state/fleet-b.version-before"
    in_container b "$tool" version >"$state/fleet-b.version-line-before"
  } >>"$log" 2>&1 || broken "install the older package on fleet-b"
  {
    in_container c rm /etc/systemd/system/velkin.service
    in_container c systemctl daemon-reload
  } >>"$log" 2>&1 || broken "remove velkin's unit on fleet-c"
}

# The four hosts reached over SSH, in an inventory of the run's own. The
# canary, first in the inventory, lacks velkin's unit until it is put back.
step_ssh_hosts() {
  i=0
  for h in $ssh_hosts; do
    i=$((i + 1))
    boot_host "$h" "$i"
    ssh_allow "$h" >>"$log" 2>&1 || broken "authorise the run's key on fleet-$h"
  done
  {
    in_container r1 cat /etc/systemd/system/velkin.service >"$state/velkin.service"
    in_container r1 rm /etc/systemd/system/velkin.service
    in_container r1 systemctl daemon-reload
  } >>"$log" 2>&1 || broken "remove velkin's unit on fleet-r1"

  {
    echo "lumeo:"
    echo "  vars:"
    echo "    ansible_connection: ssh"
    echo "    ansible_user: root"
    echo "    ansible_become: false"
    echo "    ansible_python_interpreter: /usr/bin/python3"
    echo "    ansible_ssh_private_key_file: $scratch/net/key"
    echo "    ansible_ssh_common_args: $(ssh_options)"
    echo "    fleet_state: \"{{ lookup('ansible.builtin.env', 'LUMEO_FLEET_STATE') }}\""
    echo "    fleet_machine_id: \"{{ lookup('ansible.builtin.file', fleet_state ~ '/' ~ inventory_hostname ~ '.machine-id') }}\""
    echo "  hosts:"
    i=0
    for h in $ssh_hosts; do
      i=$((i + 1))
      echo "    fleet-$h:"
      echo "      ansible_host: $(net_address "$i")"
      echo "      lumeo_deploy_corda_ident: rollIdent$i"
    done
  } >"$scratch/inventory-ssh.yml"
  i=0
  for h in $ssh_hosts; do
    i=$((i + 1))
    ssh_wait "$(net_address "$i")" >>"$log" 2>&1 || broken "SSH to fleet-$h"
  done
}

# --- playbook runs ------------------------------------------------------

# playbook INVENTORY RUN [ARG...]: runs the test playbook (the removal
# playbook for the run "remove") over INVENTORY, with contrib/ansible's
# ansible.cfg; results in $scratch/RUN.txt (see outcome.py), the JSON also
# in build/fleet-run-RUN.json, ansible-playbook's exit status in
# $scratch/RUN.status. Over the nsenter hosts' inventory the hosts are
# converged all at once: each goes as far as it can, whatever the others
# do.
playbook() {
  inventory=$1 run=$2
  shift 2
  case $run in
    remove) playbook_file=$here/remove.yml ;;
    *) playbook_file=$here/site.yml ;;
  esac
  [ "$inventory" != "$here/inventory.yml" ] || set -- -e lumeo_deploy_all_at_once=true "$@"
  note "playbook run $run: $*"
  # In its own process group, waited for in the background, so that an
  # interrupted run stops it and its workers at once.
  ANSIBLE_CONFIG=$top/contrib/ansible/ansible.cfg \
    ANSIBLE_SSH_CONTROL_PATH_DIR=$scratch/net/cp \
    ANSIBLE_ROLES_PATH=$top/contrib/ansible/roles \
    ANSIBLE_STDOUT_CALLBACK=json \
    ANSIBLE_LOCAL_TEMP=$scratch/ansible-tmp \
    ANSIBLE_HOME=$scratch/ansible-home \
    ANSIBLE_NOCOLOR=1 \
    LUMEO_FLEET_STATE=$state \
    setsid ansible-playbook -i "$inventory" "$playbook_file" \
    -e "lumeo_deploy_package=$package" "$@" \
    >"$scratch/$run.json" 2>"$scratch/$run.err" &
  playbook_job=$!
  run_status=0
  wait "$playbook_job" || run_status=$?
  playbook_job=""
  echo "$run_status" >"$scratch/$run.status"
  cp "$scratch/$run.json" "$build/fleet-run-$run.json"
  "$here/outcome.py" "$scratch/$run.json" >"$scratch/$run.txt" 2>>"$log" || true
  {
    echo "exit status $run_status; stderr:"
    sed 's/^/    /' "$scratch/$run.err"
    sed 's/^/    /' "$scratch/$run.txt"
  } >>"$log"
}

nsenter_playbook() { # nsenter_playbook RUN [ARG...]: over fleet-a, -b, -c
  playbook "$here/inventory.yml" "$@"
}

ssh_playbook() { # ssh_playbook RUN [ARG...]: over fleet-r1..r4, in batches
  playbook "$scratch/inventory-ssh.yml" "$@"
}

settings_sums() { # settings_sums HOST: checksums of the settings files there
  in_container "$1" sh -c 'sha256sum /opt/morrowdale/*/cfg/settings.yaml'
}

invocations() { # invocations HOST: each unit's name and current invocation
  for u in $units; do
    echo "$u $(invocation "$1" "$u")"
  done
}

# record_before RUN HOST: HOST's settings checksums and units' invocations
# as the run RUN finds them, in $scratch/RUN-HOST.sums and
# $scratch/RUN-HOST.invocations.
record_before() {
  settings_sums "$2" >"$scratch/$1-$2.sums" 2>>"$log" || true
  invocations "$2" >"$scratch/$1-$2.invocations" 2>>"$log" || true
}

# Without its PID a host would be the controller itself (nsenter's default
# target is PID 1): the guard refuses it, or, where nsenter cannot even
# enter PID 1, the host is unreachable. Only the guard's tasks are selected,
# so nothing else could reach the controller if it let the host through.
step_playbook_guard() {
  nsenter_playbook guard --limit fleet-a --tags guard -e ansible_nsenter_pid=1
}

# A misspelt service name stops the host at the role's argument check,
# before any task of the role runs.
step_playbook_badvars() {
  nsenter_playbook badvars --limit fleet-a -e '{"lumeo_deploy_start_services": ["corda", "Velkin"]}'
}

# Check mode: what would change is reported, nothing changes. The restart
# after init is asked for, so the report says what it would restart.
step_playbook_check() {
  nsenter_playbook check --check --limit fleet-a -e lumeo_deploy_restart_after_init=true
}

step_playbook_first() {
  nsenter_playbook first
}

step_playbook_second() {
  for h in $nsenter_hosts; do
    record_before second "$h"
  done
  nsenter_playbook second
}

# The older package offered again: apt refuses the downgrade and the host
# fails, keeping the newer package.
step_playbook_downgrade() {
  nsenter_playbook downgrade --limit fleet-b -e "lumeo_deploy_package=$older_package"
}

# Re-initialisation on request, the package left as it is: new token seeds
# in corda's and velkin's files, on the one host asked for. Without
# lumeo_deploy_restart_after_init the running services are left alone.
step_playbook_reinit() {
  record_before reinit a
  nsenter_playbook reinit --limit fleet-a -e lumeo_deploy_reinit=true -e lumeo_deploy_start=false \
    -e lumeo_deploy_package=
}

# Only the init part of the role, with the restart asked for: init runs
# again and the services that were running are restarted; the package and
# start are not touched.
step_playbook_restart() {
  record_before restart a
  nsenter_playbook restart --limit fleet-a --tags lumeo_deploy_init \
    -e lumeo_deploy_reinit=true -e lumeo_deploy_restart_after_init=true
}

# The example removal playbook: the tool and its kept packages go, the
# settings files and the running services stay.
step_playbook_remove() {
  record_before remove a
  nsenter_playbook remove --limit fleet-a
}

step_playbook_canary() {
  ssh_playbook canary
}

step_playbook_batches() {
  {
    write_in_container r1 /etc/systemd/system/velkin.service <"$state/velkin.service"
    in_container r1 systemctl daemon-reload
  } >>"$log" 2>&1 || broken "put velkin's unit back on fleet-r1"
  ssh_playbook batches
}

step_playbook_again() {
  ssh_playbook again
}
