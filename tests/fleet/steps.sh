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
# playbook for runs named remove*; both written by tests/fleet/run, the
# guard before the example playbook of $contrib) over INVENTORY, with
# $contrib's ansible.cfg; results in $scratch/RUN.txt (see outcome.py), the JSON also
# in build/fleet-run-RUN.json, ansible-playbook's exit status in
# $scratch/RUN.status, the hosts left of a stopped rollout in
# $scratch/RUN.resume and the run's report beside it, in
# $scratch/RUN.report.json. Over the nsenter hosts' inventory the hosts are
# converged all at once: each goes as far as it can, whatever the others
# do. $playbook_env, when set, holds NAME=VALUE words for its environment.
playbook_env=""
playbook_watch=""
playbook() {
  inventory=$1 run=$2
  shift 2
  case $run in
    remove*) playbook_file=$scratch/remove.yml ;;
    collection*) playbook_file=$scratch/collection.yml ;;
    *) playbook_file=$scratch/site.yml ;;
  esac
  [ "$inventory" != "$here/inventory.yml" ] || set -- -e lumeo_deploy_all_at_once=true "$@"
  note "playbook run $run: $*"
  # In its own process group, waited for in the background, so that an
  # interrupted run stops it and its workers at once.
  # shellcheck disable=SC2086 # $playbook_env: one NAME=VALUE per word
  # The collection's modules, called by their full names, come from
  # $contrib through $scratch/source-collections (laid out by
  # tests/fleet/run). SIGINT, which a shell's background job ignores, is
  # given back its default, so that the run meets Ctrl-C as from a
  # terminal.
  ANSIBLE_CONFIG=$contrib/ansible.cfg \
    ANSIBLE_COLLECTIONS_PATH=$scratch/source-collections \
    ANSIBLE_SSH_CONTROL_PATH_DIR=$scratch/net/cp \
    ANSIBLE_ROLES_PATH=$contrib/roles \
    ANSIBLE_STDOUT_CALLBACK=json \
    ANSIBLE_LOCAL_TEMP=$scratch/ansible-tmp \
    ANSIBLE_HOME=$scratch/ansible-home \
    ANSIBLE_NOCOLOR=1 \
    LUMEO_FLEET_STATE=$state \
    setsid env --default-signal=INT $playbook_env ansible-playbook -i "$inventory" "$playbook_file" \
    -e "lumeo_deploy_package=$package" -e "lumeo_deploy_resume_file=$scratch/$run.resume" "$@" \
    >"$scratch/$run.json" 2>"$scratch/$run.err" &
  playbook_job=$!
  # A step that cuts the run short names what does it in $playbook_watch,
  # called with the run and ansible-playbook's PID (its process group's).
  # shellcheck disable=SC2086 # $playbook_watch: a command and its words
  [ -z "$playbook_watch" ] || $playbook_watch "$run" "$playbook_job" >>"$log" 2>&1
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

# The same version rebuilt with other contents, as a rebuild of the same
# commit with new passwords is: one packaged file changed, its checksum in
# the package's md5sums with it, under the same file name.
step_playbook_rebuilt() {
  rebuilt=$build/rebuilt/$(basename "$package")
  {
    rm -rf "$build/rebuilt" "$scratch/rebuilt-tree"
    mkdir -p "$build/rebuilt"
    dpkg-deb -R "$package" "$scratch/rebuilt-tree"
    echo "# rebuilt $(date +%s%N)" >>"$scratch/rebuilt-tree/usr/share/lintian/overrides/lumeo-deploy"
    (cd "$scratch/rebuilt-tree" && find usr -type f -exec md5sum {} + | sort -k 2 >DEBIAN/md5sums)
    dpkg-deb --root-owner-group -b "$scratch/rebuilt-tree" "$rebuilt"
  } >>"$log" 2>&1 || broken "build: the package rebuilt with the same version"
  nsenter_playbook rebuilt --limit fleet-b -e "lumeo_deploy_package=$rebuilt" -e lumeo_deploy_start=false
  nsenter_playbook rebuilt_again --limit fleet-b -e "lumeo_deploy_package=$rebuilt" -e lumeo_deploy_start=false
}

# fleet-b's pelm enabled by hand; its monitor file switches pelm off, so
# the start disables it again.
step_playbook_pelm_off() {
  in_container b systemctl enable --quiet pelm >>"$log" 2>&1 || broken "enable pelm on fleet-b"
  nsenter_playbook pelm_off --limit fleet-b -e lumeo_deploy_package=
}

# A package directory shared with other files: the installation and the
# removal touch only the role's own package files in it.
step_playbook_shared_dir() {
  {
    in_container b stat -c %a /var/cache >"$state/fleet-b.cache-mode"
    in_container b ls /var/cache >"$state/fleet-b.cache-before"
  } >>"$log" 2>&1 || broken "read /var/cache on fleet-b"
  nsenter_playbook shared --limit fleet-b -e lumeo_deploy_package_dir=/var/cache -e lumeo_deploy_start=false
  in_container b stat -c %a /var/cache >"$state/fleet-b.cache-mode-installed" 2>>"$log" || true
  in_container b ls /var/cache >"$state/fleet-b.cache-installed" 2>>"$log" || true
  nsenter_playbook remove_shared --limit fleet-b -e lumeo_deploy_package_dir=/var/cache
}

# An unquoted identifier in a variables file: YAML reads 0042 as 34.
step_playbook_ident() {
  record_before ident a
  printf 'lumeo_deploy_corda_ident: 0042\n' >"$scratch/ident.yml"
  nsenter_playbook ident --limit fleet-a -e "@$scratch/ident.yml" -e lumeo_deploy_reinit=true \
    -e lumeo_deploy_start=false -e lumeo_deploy_package=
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
# ansible_python_interpreter names a wrapper on fleet-a that leaves a mark
# before it runs python3: the module runs under the inventory's interpreter.
step_playbook_interpreter() {
  {
    in_container a rm -f /run/fleet-python-used
    printf '#!/bin/sh\ntouch /run/fleet-python-used\nexec /usr/bin/python3 "$@"\n' |
      write_in_container a /usr/local/bin/fleet-python
    in_container a chmod 755 /usr/local/bin/fleet-python
  } >>"$log" 2>&1 || broken "a python wrapper on fleet-a"
  nsenter_playbook interpreter --limit fleet-a -e ansible_python_interpreter=/usr/local/bin/fleet-python
}

# dpkg's front-end lock held on fleet-a for 20 seconds, as apt holds it,
# while the role must install the package again (removed beforehand).
step_playbook_dpkg_lock() {
  {
    in_container a dpkg --remove lumeo-deploy
    in_container a rm -f /run/fleet-lock-held
  } >>"$log" 2>&1 || broken "remove the package on fleet-a"
  in_container a python3 -c '
import fcntl, os, time
fd = os.open("/var/lib/dpkg/lock-frontend", os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
open("/run/fleet-lock-held", "w").close()
time.sleep(20)' >>"$log" 2>&1 &
  holder=$!
  tries=0
  until in_container a test -e /run/fleet-lock-held; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || broken "dpkg's lock taken on fleet-a"
    sleep 0.1
  done
  date +%s >"$state/dpkg-lock-start"
  nsenter_playbook dpkg_lock --limit fleet-a
  date +%s >"$state/dpkg-lock-end"
  wait "$holder" || true
}

# The service account of vistal deletes its own settings file on fleet-a:
# no licence to re-initialise all five. The file is put back afterwards.
step_playbook_deleted_file() {
  record_before deleted a
  {
    in_container a cp -p /opt/morrowdale/vistal/cfg/settings.yaml /root/vistal-settings.yaml
    in_container a rm /opt/morrowdale/vistal/cfg/settings.yaml
  } >>"$log" 2>&1 || broken "delete vistal's settings file on fleet-a"
  nsenter_playbook deleted --limit fleet-a
  in_container a mv /root/vistal-settings.yaml /opt/morrowdale/vistal/cfg/settings.yaml >>"$log" 2>&1 ||
    broken "put vistal's settings file back on fleet-a"
}

# What a power cut between two settings files of init leaves on fleet-a:
# the record the role writes before init, corda's and velkin's files
# written, vistal's and stower's not (and pelm's, which follows the others).
step_playbook_cut_init() {
  record_before cutinit a
  {
    in_container a mkdir -p -m 0700 /var/lib/lumeo-deploy-role
    in_container a sh -c 'echo "lumeo-deploy init started" >/var/lib/lumeo-deploy-role/init-under-way'
    in_container a rm -f /opt/morrowdale/vistal/cfg/settings.yaml /opt/morrowdale/stower/cfg/settings.yaml
  } >>"$log" 2>&1 || broken "an init cut off on fleet-a"
  nsenter_playbook cutinit --limit fleet-a -e lumeo_deploy_start=false
}

# The collection as an operator gets it: built from $contrib with
# ansible-galaxy, installed into a directory of the run's own, and its
# rollout run by its full name (lumeo.deploy.site) behind the guard, on
# fleet-a, where vistal has stopped.
step_playbook_collection() {
  {
    rm -rf "$scratch/collection-build" "$scratch/collections"
    ansible-galaxy collection build "$contrib" --output-path "$scratch/collection-build"
    ansible-galaxy collection install "$scratch"/collection-build/lumeo-deploy-*.tar.gz \
      -p "$scratch/collections"
    printf -- '---\n- name: The guard\n  ansible.builtin.import_playbook: %s\n\n- name: The collection'"'"'s rollout\n  ansible.builtin.import_playbook: lumeo.deploy.site\n' \
      "$here/guard.yml" >"$scratch/collection.yml"
    in_container a systemctl stop vistal
  } >>"$log" 2>&1 || broken "build and install the collection"
  playbook_env="ANSIBLE_COLLECTIONS_PATH=$scratch/collections"
  nsenter_playbook collection --limit fleet-a
  playbook_env=""
}

# The removal, with a copy that a kill interrupted left beside the kept
# package: it carries the passwords too, and goes with the rest.
step_playbook_remove() {
  record_before remove a
  in_container a sh -c 'echo half a package >/var/cache/lumeo-deploy/.lumeo-deploy.lumeo-deploy_1_amd64.deb.77.tmp' \
    >>"$log" 2>&1 || broken "an interrupted copy on fleet-a"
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
  counted_ssh_playbook batches
}

step_playbook_again() {
  counted_ssh_playbook again
}

# The same rollout once more, shown by the default stdout callback (the
# other runs' is json): what an operator sees at each batch's end.
step_playbook_default_output() {
  playbook_env="ANSIBLE_STDOUT_CALLBACK=default"
  ssh_playbook default_output
  playbook_env=""
}

# counted_ssh_playbook RUN [ARG...]: ssh_playbook through a wrapper of ssh
# that writes one line per SSH command Ansible runs (its arguments, the
# host's address among them) to $scratch/RUN.ssh.
counted_ssh_playbook() {
  # shellcheck disable=SC2016 # expanded by the wrapper, when it runs
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"$LUMEO_SSH_LOG"\nexec ssh "$@"\n' >"$scratch/ssh-counted"
  chmod 755 "$scratch/ssh-counted"
  : >"$scratch/$1.ssh"
  playbook_env="LUMEO_SSH_LOG=$scratch/$1.ssh"
  ssh_playbook "$@" -e "ansible_ssh_executable=$scratch/ssh-counted"
  playbook_env=""
}

# ssh_commands RUN HOST: how many SSH commands RUN ran on HOST
ssh_commands() {
  sc_i=0
  for sc_h in $ssh_hosts; do
    sc_i=$((sc_i + 1))
    [ "$sc_h" = "$2" ] || continue
    grep -c -F " $(net_address "$sc_i") " "$scratch/$1.ssh" || true
  done
}

# Only the init part, in the rolling play, on one host where vistal has
# stopped and the kept package has gone: init runs again, and nothing else
# may, so vistal stays stopped and no package is copied.
step_playbook_tags() {
  record_before tags r2
  {
    in_container r2 systemctl stop vistal
    in_container r2 sh -c 'rm /var/cache/lumeo-deploy/lumeo-deploy_*.deb'
  } >>"$log" 2>&1 || broken "stop vistal and remove the kept package on fleet-r2"
  ssh_playbook tags --limit fleet-r2 --tags lumeo_deploy_init -e lumeo_deploy_reinit=true
}

# Batches of one and two hosts: fleet-r1, then fleet-r2 and fleet-r3, then
# fleet-r4.
two_host_batches='{"lumeo_deploy_batches": [1, 2, "100%"]}'

# A failure in the two-host batch: fleet-r3 lacks velkin's unit. Every host
# reached is re-initialised with the restart asked for, so fleet-r2, healthy
# in the failing batch, must restart its running services.
step_playbook_batchfail() {
  # vistal, stopped on fleet-r2 by an earlier step, runs again: every unit
  # of the hosts reached runs before init.
  in_container r2 systemctl start vistal >>"$log" 2>&1 || broken "start vistal on fleet-r2"
  for h in r2 r3 r4; do
    record_before batchfail "$h"
  done
  {
    in_container r3 systemctl stop velkin
    in_container r3 rm /etc/systemd/system/velkin.service
    in_container r3 systemctl daemon-reload
  } >>"$log" 2>&1 || broken "remove velkin's unit on fleet-r3"
  ssh_playbook batchfail -e "$two_host_batches" \
    -e lumeo_deploy_reinit=true -e lumeo_deploy_restart_after_init=true
}

# The same failure, with the settings that make Ansible drop
# max_fail_percentage: the free strategy, and handlers forced.
step_playbook_batchfail_free() {
  record_before batchfree r4
  playbook_env="ANSIBLE_STRATEGY=free"
  ssh_playbook batchfree -e "$two_host_batches"
  playbook_env=""
}

step_playbook_batchfail_forced() {
  record_before batchforce r4
  ssh_playbook batchforce -e "$two_host_batches" --force-handlers
}

# Resuming from the list the stopped rollout wrote, once the cause is fixed:
# fleet-r3, which failed, is on it, with velkin's unit back.
step_playbook_resume() {
  {
    write_in_container r3 /etc/systemd/system/velkin.service <"$state/velkin.service"
    in_container r3 systemctl daemon-reload
  } >>"$log" 2>&1 || broken "put velkin's unit back on fleet-r3"
  ssh_playbook resume -e "$two_host_batches" --limit "@$scratch/batchfail.resume"
}

# fleet-r3, its unit back, cannot be reached in the rollout (its SSH port
# is one nothing listens on), though the guard before it reaches it.
step_playbook_unreachable() {
  {
    write_in_container r3 /etc/systemd/system/velkin.service <"$state/velkin.service"
    in_container r3 systemctl daemon-reload
  } >>"$log" 2>&1 || broken "put velkin's unit back on fleet-r3"
  record_before unreachable r4
  awk '{ print }
    $1 == "fleet-r3:" {
      print "      ansible_port: \"{{ 22 if ansible_play_name == '"'"'Check that every target is its own container'"'"' else 9 }}\""
    }' "$scratch/inventory-ssh.yml" >"$scratch/inventory-unreachable.yml"
  playbook "$scratch/inventory-unreachable.yml" unreachable -e "$two_host_batches"
}

# fleet-r3's inventory names a Python it lacks for the rollout (the guard
# still reaches it with its own): the module cannot start there.
step_playbook_no_python() {
  # velkin, whose unit an earlier run removed on fleet-r3, runs again: the
  # host the module cannot start on is otherwise a healthy one.
  {
    write_units r3
    in_container r3 systemctl start velkin
  } >>"$log" 2>&1 || broken "put velkin back on fleet-r3"
  record_before no_python r3
  record_before no_python r4
  awk '{ print }
    $1 == "fleet-r3:" {
      print "      ansible_python_interpreter: \"{{ '"'"'/usr/bin/python3'"'"' if ansible_play_name == '"'"'Check that every target is its own container'"'"' else '"'"'/usr/bin/python9'"'"' }}\""
    }' "$scratch/inventory-ssh.yml" >"$scratch/inventory-no-python.yml"
  playbook "$scratch/inventory-no-python.yml" no_python -e "$two_host_batches"
}

# vistal on fleet-r2 replaced by a unit that starts, then fails a second
# later; the batches are one host each, then the rest. velkin, stopped on
# fleet-r3 since its unit went, has its unit and runs again, so that the
# later batch has every unit running.
step_playbook_health() {
  {
    write_units r3
    in_container r3 systemctl start velkin
    in_container r2 systemctl stop vistal
    printf '[Unit]\nDescription=vistal failing at once\n\n[Service]\nExecStart=/bin/sh -c "sleep 1; exit 1"\n' |
      write_in_container r2 /etc/systemd/system/vistal.service
    in_container r2 systemctl daemon-reload
  } >>"$log" 2>&1 || broken "a failing vistal on fleet-r2"
  for h in r3 r4; do
    record_before health "$h"
  done
  ssh_playbook health -e '{"lumeo_deploy_batches": [1, 1, "100%"]}'
}

# vistal on fleet-r3 replaced by a unit whose start never finishes (a
# oneshot that sleeps for ten minutes), so that the tool's systemctl start
# waits; each run of the tool is given 5 seconds.
step_playbook_timeout() {
  {
    in_container r3 systemctl stop vistal
    printf '[Unit]\nDescription=vistal never done starting\n\n[Service]\nType=oneshot\nExecStart=/bin/sleep 600\n' |
      write_in_container r3 /etc/systemd/system/vistal.service
    in_container r3 systemctl daemon-reload
  } >>"$log" 2>&1 || broken "a vistal on fleet-r3 whose start does not end"
  ssh_playbook timeout --limit fleet-r3 -e lumeo_deploy_start_timeout=5
}

# --- rollouts cut short -----------------------------------------------

# Every SSH host with a start to do (vistal stopped, its stand-in unit put
# back where an earlier step replaced it), and 8 seconds between each start
# and its health check, so that a batch's module runs last long enough to
# be cut.
slow_rollout_setup() {
  {
    for h in $ssh_hosts; do
      in_container "$h" systemctl stop vistal || true
      in_container "$h" rm -f /etc/systemd/system/vistal.service
      write_units "$h"
    done
  } >>"$log" 2>&1 || broken "stop vistal on the SSH hosts"
}
slow_rollout='{"lumeo_deploy_batches": [1, 2, "100%"], "lumeo_deploy_health_delay": 8}'

# wait_for_list RUN HOSTS: until RUN's resume list names HOSTS
# (comma-separated), as it does from the start of the batch they begin.
wait_for_list() {
  wl_tries=0
  until [ "$(paste -sd , "$scratch/$1.resume" 2>/dev/null)" = "$2" ]; do
    wl_tries=$((wl_tries + 1))
    [ "$wl_tries" -lt 1200 ] || { echo "$1.resume never named $2"; return 1; }
    sleep 0.1
  done
}

# wait_gone PID: until no process of PID's process group is left (workers
# orphaned by a kill of ansible-playbook finish their hosts first).
wait_gone() {
  wg_tries=0
  while kill -0 "-$1" 2>/dev/null; do
    wg_tries=$((wg_tries + 1))
    [ "$wg_tries" -lt 600 ] || return 1
    sleep 0.1
  done
}

# Watchers (see playbook): each waits for the second batch (fleet-r2 and
# fleet-r3) to be in its module runs, then cuts the run.
kill_controller() { # kill_controller RUN PID: kill -9 of ansible-playbook alone
  echo "$2" >"$scratch/$1.pid"
  wait_for_list "$1" fleet-r2,fleet-r3,fleet-r4 && sleep 3
  echo "kill -KILL $2 (ansible-playbook)"
  kill -KILL "$2"
}
interrupt_controller() { # interrupt_controller RUN PID: Ctrl-C, to the group
  wait_for_list "$1" fleet-r2,fleet-r3,fleet-r4 && sleep 3
  echo "kill -INT -$2 (Ctrl-C)"
  kill -INT "-$2"
}
# terminate_controller RUN PID: SIGTERM to ansible-playbook alone, as kill,
# a job's time limit or a service manager sends it.
terminate_controller() {
  echo "$2" >"$scratch/$1.pid"
  wait_for_list "$1" fleet-r2,fleet-r3,fleet-r4 && sleep 3
  echo "kill -TERM $2 (ansible-playbook)"
  kill -TERM "$2"
}
# cut_connections RUN PID: every SSH connection closed while the canary's
# module runs.
cut_connections() {
  wait_for_list "$1" fleet-r1,fleet-r2,fleet-r3,fleet-r4 && sleep 3
  for socket in "$scratch"/net/cp/*; do
    [ -S "$socket" ] || continue
    echo "closing the SSH connection $socket"
    ssh -S "$socket" -O exit fleet-host || true
  done
}

step_playbook_killed() {
  slow_rollout_setup
  playbook_watch=kill_controller
  ssh_playbook killed -e "$slow_rollout"
  playbook_watch=""
  wait_gone "$(cat "$scratch/killed.pid" 2>/dev/null || echo 0)" || true
}

step_playbook_killed_resume() {
  ssh_playbook killed_resume --limit "@$scratch/killed.resume"
}

step_playbook_interrupted() {
  slow_rollout_setup
  playbook_watch=interrupt_controller
  ssh_playbook interrupted -e "$slow_rollout"
  playbook_watch=""
}

# SIGTERM mid-batch; a second later, the processes of ansible-playbook
# (its workers) still running, one a line.
step_playbook_terminated() {
  slow_rollout_setup
  playbook_watch=terminate_controller
  ssh_playbook terminated -e "$slow_rollout"
  playbook_watch=""
  sleep 1
  pgrep -a -g "$(cat "$scratch/terminated.pid")" -f ansible-playbook >"$scratch/terminated.left" || true
  wait_gone "$(cat "$scratch/terminated.pid")" || true
}

step_playbook_interrupted_resume() {
  ssh_playbook interrupted_resume --limit "@$scratch/interrupted.resume"
}

step_playbook_cut() {
  slow_rollout_setup
  playbook_watch=cut_connections
  ssh_playbook cut -e "$slow_rollout"
  playbook_watch=""
}

step_playbook_cut_resume() {
  ssh_playbook cut_resume --limit "@$scratch/cut.resume"
}

# --check after a stopped rollout (the failing two-host batch): the list
# that rollout left stays as it is.
step_playbook_check_keeps_list() {
  cp "$scratch/batchfail.resume" "$scratch/checkkeep.resume"
  cp "$scratch/batchfail.resume" "$state/batchfail.resume"
  ssh_playbook checkkeep --check -e "$two_host_batches"
}

# --skip-tags lumeo_deploy_start on fleet-r2, where vistal has stopped and
# the kept package has gone: the package comes back, the start stays out.
step_playbook_skip_start() {
  record_before skipstart r2
  {
    in_container r2 systemctl stop vistal
    in_container r2 sh -c 'rm -f /var/cache/lumeo-deploy/lumeo-deploy_*.deb'
  } >>"$log" 2>&1 || broken "stop vistal and remove the kept package on fleet-r2"
  ssh_playbook skipstart --limit fleet-r2 --skip-tags lumeo_deploy_start
}

# --- a package given by its URL, and --diff ---------------------------

# The runs below go to fleet-r4 alone: no step replaces or removes its
# units, so that put back as before any rollout, it is a host the role
# never reached.
step_package_server() {
  served_name=$(basename "$package")
  package_sha256=$(sha256sum "$package" | cut -d ' ' -f 1)
  # A SHA-256 the package served does not have: the older package's.
  other_sha256=$(sha256sum "$older_package" | cut -d ' ' -f 1)
  # The bridge's own address (hosts.sh): the only one of the controller
  # the hosts can reach.
  served_address=10.213.$net_n.1
  {
    rm -rf "$scratch/served"
    mkdir "$scratch/served"
    cp "$package" "$scratch/served/"
    : >"$scratch/served.requests"
  } >>"$log" 2>&1 || broken "a directory for the package server"
  "$here/serve.py" "$served_address" "$scratch/served" "$scratch/served.port" \
    "$scratch/served.requests" >>"$log" 2>&1 &
  serve_job=$!
  ps_tries=0
  until [ -s "$scratch/served.port" ]; do
    kill -0 "$serve_job" 2>/dev/null || broken "the package server on $served_address (it ended)"
    ps_tries=$((ps_tries + 1))
    [ "$ps_tries" -lt 100 ] || broken "the package server on $served_address (no port)"
    sleep 0.1
  done
  package_url=http://$served_address:$(cat "$scratch/served.port")/$served_name
  note "the package served at $package_url"
}

# served_playbook RUN HOW [ARG...]: HOW (ssh_playbook or
# counted_ssh_playbook) runs RUN on fleet-r4 alone; the request lines the
# package server received meanwhile go to $scratch/RUN.requests.
served_playbook() {
  sp_run=$1 sp_how=$2
  shift 2
  : >"$scratch/served.requests"
  "$sp_how" "$sp_run" --limit fleet-r4 "$@"
  cp "$scratch/served.requests" "$scratch/$sp_run.requests"
}

reset_r4() {
  fresh_host r4 >>"$log" 2>&1 || broken "put fleet-r4 back as it was before any rollout"
}

# The package given by its URL without its SHA-256: the controller refuses
# it before the host is asked anything.
step_playbook_url_no_sha256() {
  reset_r4
  served_playbook url_nosha counted_ssh_playbook -e "lumeo_deploy_package=$package_url"
}

# The URL with another package's SHA-256: the host fetches it, and refuses
# what it fetched.
step_playbook_url_wrong_sha256() {
  reset_r4
  served_playbook url_badsha ssh_playbook -e "lumeo_deploy_package=$package_url" \
    -e "lumeo_deploy_package_sha256=$other_sha256"
}

step_playbook_url() {
  reset_r4
  served_playbook url counted_ssh_playbook -e "lumeo_deploy_package=$package_url" \
    -e "lumeo_deploy_package_sha256=$package_sha256"
}

# Check mode on the host that keeps the package from the URL: with its
# SHA-256, then with another one, which the kept copy does not have.
step_playbook_url_check() {
  served_playbook url_check_same ssh_playbook --check -e "lumeo_deploy_package=$package_url" \
    -e "lumeo_deploy_package_sha256=$package_sha256"
  served_playbook url_check_other ssh_playbook --check -e "lumeo_deploy_package=$package_url" \
    -e "lumeo_deploy_package_sha256=$other_sha256"
}

# --check --diff on a host the role never reached, the package given on
# the controller.
step_playbook_diff_check() {
  reset_r4
  ssh_playbook diff_check --limit fleet-r4 --check --diff
}

# --diff for real on that host, then once more.
step_playbook_diff() {
  ssh_playbook diff --limit fleet-r4 --diff
  ssh_playbook diff_again --limit fleet-r4 --diff
}

# velkin on fleet-r4, converged by the --diff runs, given a drop-in that
# makes it exit a second after each start, restarted by systemd for ever:
# nothing shows while the old process runs, until the role's reinit
# restarts it.
step_playbook_crash_loop() {
  {
    in_container r4 mkdir -p /etc/systemd/system/velkin.service.d
    printf '[Service]\nExecStart=\nExecStart=/bin/sh -c "echo velkin gives up; sleep 1; exit 1"\nRestart=always\nRestartSec=1\n' |
      write_in_container r4 /etc/systemd/system/velkin.service.d/crash.conf
    in_container r4 systemctl daemon-reload
  } >>"$log" 2>&1 || broken "a crash-looping velkin on fleet-r4"
  record_before crash_loop r4
  ssh_playbook crash_loop --limit fleet-r4 -e lumeo_deploy_reinit=true -e lumeo_deploy_restart_after_init=true
  {
    in_container r4 rm -r /etc/systemd/system/velkin.service.d
    in_container r4 systemctl daemon-reload
    in_container r4 systemctl restart velkin
  } >>"$log" 2>&1 || broken "velkin put back on fleet-r4"
}

# fleet-r4 put back as before any rollout, with the folder of the
# package's documentation on a file system already full: dpkg fails while
# it unpacks the package, as on a full disk.
step_playbook_dpkg_fails() {
  {
    reset_r4
    in_container r4 mkdir -p /usr/share/doc/lumeo-deploy
    in_container r4 mount -t tmpfs -o size=4k tmpfs /usr/share/doc/lumeo-deploy
    in_container r4 sh -c 'cat /dev/zero >/usr/share/doc/lumeo-deploy/full 2>/dev/null || true'
  } >>"$log" 2>&1 || broken "a full file system in the package's way on fleet-r4"
  ssh_playbook dpkg_fails --limit fleet-r4
  {
    in_container r4 umount /usr/share/doc/lumeo-deploy
    reset_r4
  } >>"$log" 2>&1 || broken "fleet-r4 put back after dpkg failed"
}

# --- putting a host back after its services fail ----------------------

# What a revert must give back, as one text a host: the installed version
# and what dpkg --verify says of it; each settings file's SHA-256, owner,
# group and mode (or that it is missing); each unit's active and boot
# state. snapshot_take NAME HOST keeps it in $scratch/NAME-HOST.snapshot;
# expect_snapshot (checks.sh) compares a host with it.
host_snapshot() { # host_snapshot HOST
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_container "$1" sh -c '
    echo "version $(dpkg-query -W -f "\${Version}" lumeo-deploy 2>/dev/null || echo none)"
    echo "verify $(dpkg --verify lumeo-deploy 2>&1 | tr "\n" " ")"
    for s in corda velkin vistal pelm stower; do
      f=/opt/morrowdale/$s/cfg/settings.yaml
      if [ -e "$f" ]; then
        echo "$f $(sha256sum <"$f" | cut -d " " -f 1) $(stat -c "%U:%G %a" "$f")"
      else
        echo "$f missing"
      fi
    done
    for u in corda velkin vistal pelm stower; do
      echo "$u $(systemctl is-active "$u") $(systemctl is-enabled "$u" 2>/dev/null)"
    done'
}

snapshot_take() { # snapshot_take NAME HOST...
  st_name=$1
  shift
  for st_h in "$@"; do
    host_snapshot "$st_h" >"$scratch/$st_name-$st_h.snapshot" 2>>"$log" ||
      broken "read fleet-$st_h as it stands before $st_name"
  done
}

# An identifier that breaks velkin: init writes it into velkin's settings
# file, and the stand-in velkin the revert steps give every SSH host exits a
# second after its start whenever its settings hold it.
breaking_ident=fleetBreaksVelkin

# Every SSH host put back as before any rollout, then rolled out to all at
# once, with two drop-ins that make the units read their settings: velkin,
# restarted by systemd for ever, fails on the breaking identifier; corda,
# while /run/fleet-slow-revert exists and the identifier is not in
# velkin's settings (as after a revert put them back), takes 30 seconds to
# start. On fleet-r1, vistal is then stopped and disabled: a unit the revert
# must leave so.
step_revert_hosts() {
  rh_jobs=""
  for h in $ssh_hosts; do
    fresh_host "$h" >>"$log" 2>&1 &
    rh_jobs="$rh_jobs $!"
  done
  rh_status=0
  for rh_job in $rh_jobs; do
    wait "$rh_job" || rh_status=$?
  done
  [ "$rh_status" -eq 0 ] || broken "put the SSH hosts back as before any rollout"
  {
    for h in $ssh_hosts; do
      # The stand-in units as setup_platform wrote them, whatever earlier
      # steps replaced or removed.
      in_container "$h" rm -rf /run/fleet-slow-revert /etc/systemd/system/vistal.service \
        /etc/systemd/system/velkin.service.d /etc/systemd/system/corda.service.d
      write_units "$h"
      in_container "$h" mkdir -p /etc/systemd/system/velkin.service.d /etc/systemd/system/corda.service.d
      printf '%s\n' '[Service]' 'ExecStart=' \
        "ExecStart=/bin/sh -c 'if grep -qs $breaking_ident /opt/morrowdale/velkin/cfg/settings.yaml; then echo velkin refuses its settings; sleep 1; exit 1; fi; exec sleep infinity'" \
        'Restart=always' 'RestartSec=1' |
        write_in_container "$h" /etc/systemd/system/velkin.service.d/settings.conf
      printf '%s\n' '[Service]' \
        "ExecStartPre=/bin/sh -c 'if [ -e /run/fleet-slow-revert ] && ! grep -qs $breaking_ident /opt/morrowdale/velkin/cfg/settings.yaml; then sleep 30; fi'" |
        write_in_container "$h" /etc/systemd/system/corda.service.d/slow.conf
      in_container "$h" systemctl daemon-reload
    done
  } >>"$log" 2>&1 || broken "the stand-in units that read their settings on the SSH hosts"
  ssh_playbook revert_base -e lumeo_deploy_all_at_once=true
  [ "$(cat "$scratch/revert_base.status")" = 0 ] || broken "the rollout the revert steps start from"
  {
    in_container r1 systemctl stop vistal
    in_container r1 systemctl disable --quiet vistal
  } >>"$log" 2>&1 || broken "stop and disable vistal on fleet-r1"
}

# A re-initialisation with the breaking identifier and the restart asked
# for, rolled out in the default batches: the canary's velkin fails after
# its restart. Printed, for the record: how long after velkin first exited,
# and after the revert began, the canary's task ended (the revert's own
# watch of the units included).
step_playbook_revert_reinit() {
  # shellcheck disable=SC2086 # one host a word
  snapshot_take revert_reinit $ssh_hosts
  for h in r2 r3 r4; do
    record_before revert_reinit "$h"
  done
  date +%s >"$scratch/revert_reinit.began"
  ssh_playbook revert_reinit -e lumeo_deploy_reinit=true -e lumeo_deploy_restart_after_init=true \
    -e "lumeo_deploy_corda_ident=$breaking_ident"
  for u in velkin corda; do
    in_container r1 journalctl -u "$u" -o short-unix --no-pager \
      --since "@$(cat "$scratch/revert_reinit.began")" >"$scratch/revert_reinit.$u-journal" 2>>"$log" || true
  done
  python3 - "$scratch/revert_reinit.json" "$scratch/revert_reinit.velkin-journal" \
    "$scratch/revert_reinit.corda-journal" <<'PY' \
    >"$scratch/revert_reinit.timing" 2>>"$log" || true
import datetime, json, sys
run = json.load(open(sys.argv[1]))
task = [t["task"] for p in run["plays"] for t in p["tasks"]
        if t["task"]["name"].endswith("Install, initialise and start lumeo-deploy") and "fleet-r1" in t["hosts"]][0]
stamp = lambda s: datetime.datetime.strptime(s, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
    tzinfo=datetime.timezone.utc).timestamp()
began, ended = stamp(task["duration"]["start"]), stamp(task["duration"]["end"])
exits = [float(l.split()[0]) for l in open(sys.argv[2]) if "Main process exited" in l]
# corda is stopped twice: by the run's restart after init, then by the
# revert's restart, which follows the failed health check at once.
stops = [float(l.split()[0]) for l in open(sys.argv[3]) if "Stopping corda" in l]
print("revert timing on fleet-r1: task %.1f s; velkin first exited %.1f s into it; the revert restarted "
      "the units %.1f s into it; from velkin's first exit to the host reported reverted: %.1f s, from the "
      "failed health check (the revert's restart) to it: %.1f s (health window 3 s)"
      % (ended - began, exits[0] - began, stops[-1] - began, ended - exits[0], ended - stops[-1]))
PY
  cat "$scratch/revert_reinit.timing" >>"$log" 2>&1 || true
}

# The fleet rolled back by hand to the older package.
step_playbook_rollback() {
  # shellcheck disable=SC2086 # one host a word
  snapshot_take rollback $ssh_hosts
  ssh_playbook rollback -e "lumeo_deploy_package=$older_package" -e lumeo_deploy_allow_downgrade=true
}

# fleet-r2, on the older build, upgraded to the newer one with the breaking
# re-initialisation: the older build must come back.
step_playbook_revert_upgrade() {
  snapshot_take revert_upgrade r2
  ssh_playbook revert_upgrade --limit fleet-r2 -e lumeo_deploy_reinit=true \
    -e lumeo_deploy_restart_after_init=true -e "lumeo_deploy_corda_ident=$breaking_ident"
}

# The same on fleet-r3 with the revert switched off; then fleet-r3 mended
# by hand: the older package and a re-initialisation with its own
# identifier.
step_playbook_revert_off() {
  snapshot_take revert_off r3
  ssh_playbook revert_off --limit fleet-r3 -e lumeo_deploy_reinit=true -e lumeo_deploy_restart_after_init=true \
    -e "lumeo_deploy_corda_ident=$breaking_ident" -e lumeo_deploy_revert=false
  host_snapshot r3 >"$scratch/revert_off-r3.after" 2>>"$log" || true
  ssh_playbook revert_off_mend --limit fleet-r3 -e "lumeo_deploy_package=$older_package" \
    -e lumeo_deploy_allow_downgrade=true -e lumeo_deploy_reinit=true -e lumeo_deploy_restart_after_init=true
}

# The same on fleet-r4, where the copy of the older build kept to go back
# to is damaged once the run has kept it: the revert cannot reinstall it.
# Then the operator puts a sound copy in its place and runs again.
step_playbook_revert_fails() {
  snapshot_take revert_fails r4
  earlier=/var/cache/lumeo-deploy/lumeo-deploy-earlier.deb
  in_container r4 rm -f "$earlier" >>"$log" 2>&1 || broken "remove the earlier build's copy on fleet-r4"
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_container r4 sh -c '
    n=0
    until [ -e "$1" ]; do
      n=$((n + 1))
      [ "$n" -lt 2400 ] || exit 1
      sleep 0.05
    done
    echo damaged >>"$1"' damage "$earlier" >>"$log" 2>&1 &
  damager=$!
  ssh_playbook revert_fails --limit fleet-r4 -e lumeo_deploy_reinit=true \
    -e lumeo_deploy_restart_after_init=true -e "lumeo_deploy_corda_ident=$breaking_ident"
  wait "$damager" || echo "the copy was never damaged" >>"$log"
  host_snapshot r4 >"$scratch/revert_fails-r4.after" 2>>"$log" || true
  in_container r4 cat /var/lib/lumeo-deploy-role/revert >"$scratch/revert_fails-r4.record" 2>>"$log" || true
  {
    write_in_container r4 "$earlier" <"$older_package"
    in_container r4 chmod 0600 "$earlier"
  } >>"$log" 2>&1 || broken "a sound copy of the older build on fleet-r4"
  ssh_playbook revert_fails_again --limit fleet-r4 -e "lumeo_deploy_package=$older_package"
}

# cut_mid_revert RUN PID: once fleet-r1's revert is restarting the units
# (corda's start held 30 seconds), ansible-playbook is killed (-9), every
# SSH connection closed and the module's process on fleet-r1 killed, as a
# power cut of the run leaves it.
cut_mid_revert() {
  echo "$2" >"$scratch/$1.pid"
  module=$(in_container r1 python3 -c '
import os, sys, time
for _ in range(1200):
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            argv = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
            status = open("/proc/%s/status" % pid).read()
        except OSError:
            continue
        if argv[:4] == [b"systemctl", b"restart", b"--", b"corda.service"]:
            print([l.split()[1] for l in status.splitlines() if l.startswith("PPid:")][0])
            sys.exit(0)
    time.sleep(0.1)
sys.exit(1)') || { echo "fleet-r1's revert never restarted corda"; return 0; }
  echo "kill -KILL $2 (ansible-playbook)"
  kill -KILL "$2"
  for socket in "$scratch"/net/cp/*; do
    [ -S "$socket" ] || continue
    echo "closing the SSH connection $socket"
    ssh -S "$socket" -O exit fleet-host || true
  done
  echo "kill -KILL $module (the module on fleet-r1)"
  in_container r1 kill -KILL "$module"
}

# From the older build on every host, the newer one with the breaking
# re-initialisation, in the default batches; the run cut in the canary's
# revert. Then the rollout resumed from its list, back to the older
# package asked for: fleet-r1's revert must be finished first.
step_playbook_cut_revert() {
  # shellcheck disable=SC2086 # one host a word
  snapshot_take cut_revert $ssh_hosts
  for h in $ssh_hosts; do
    in_container "$h" touch /run/fleet-slow-revert >>"$log" 2>&1 || broken "slow corda on fleet-$h"
  done
  playbook_watch=cut_mid_revert
  ssh_playbook cut_revert -e lumeo_deploy_reinit=true -e lumeo_deploy_restart_after_init=true \
    -e "lumeo_deploy_corda_ident=$breaking_ident"
  playbook_watch=""
  wait_gone "$(cat "$scratch/cut_revert.pid" 2>/dev/null || echo 0)" || true
  in_container r1 cat /var/lib/lumeo-deploy-role/revert >"$scratch/cut_revert-r1.record" 2>>"$log" || true
  for h in $ssh_hosts; do
    in_container "$h" rm -f /run/fleet-slow-revert >>"$log" 2>&1 || broken "corda on fleet-$h no longer slow"
  done
  ssh_playbook cut_revert_resume --limit "@$scratch/cut_revert.resume" -e "lumeo_deploy_package=$older_package"
}

# fleet-r2, after the rollouts above, rebooted (a clean power-off, then a
# boot on what its disk holds), with no rollout after it.
step_reboot_after_rollout() {
  snapshot_take reboot r2
  reboot_host r2 >>"$log" 2>&1 || broken "reboot fleet-r2"
  ssh_wait "$(net_address 2)" >>"$log" 2>&1 || broken "SSH to fleet-r2 after its reboot"
  # Its units may still be on their way up when the manager says it runs.
  sleep 2
}
