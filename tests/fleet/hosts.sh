# shellcheck shell=sh
# The fleet's hosts: their root, networks and SSH, and a host put back as it
# was before any rollout. Sourced by tests/fleet/run and tests/fleet/scale,
# after tests/system/root.sh, container.sh and platform.sh.
#
# The root is the system suite's recipe with an SSH server added, kept apart
# from the system suite's root (LUMEO_FLEET_ROOT, default
# /var/tmp/lumeo-fleet-root).
#
# Every container boots in a network namespace of its own. Hosts reached
# over SSH also get a veth pair whose outer end is on a bridge the run
# creates, with an address in 10.213.N.0/24, where N numbers the run's
# bridge ("lumeofleetN"): the first free one, so runs side by side each have
# their own. The bridge holds 10.213.N.1; hosts get .11 and up. Nothing is
# routed or forwarded beyond the bridge: the containers have no default
# route, and the controller reaches only them.
#
# SSH uses a key made for the run, a known_hosts file and control sockets in
# the run's own directory. net_down removes the namespaces, the veth pairs
# and the bridge and ends the SSH connection masters; it is safe to call
# more than once and after a half-finished net_up.
#
# State: net_n, net_bridge, net_spaces (namespaces made), net_dir.

# Copies of one root share its machine id. Emptied, and with no copy left
# for D-Bus (which systemd would take instead), every container gets the
# random one nspawn hands it at boot.
prepare_fleet_root() {
  prepare_root || return 1
  (
    flock 9
    pf_tree=$(root_tree)
    if [ -s "$pf_tree/etc/machine-id" ] || [ ! -L "$pf_tree/var/lib/dbus/machine-id" ]; then
      : >"$pf_tree/etc/machine-id"
      mkdir -p "$pf_tree/var/lib/dbus"
      ln -sfn /etc/machine-id "$pf_tree/var/lib/dbus/machine-id"
    fi
  ) 9>"$SYSTEM_ROOT_DIR.lock"
}

net_n=""
net_bridge=""
net_spaces=""
net_dir=""

# net_up DIR: claims a bridge and its subnet and makes the run's SSH key and
# files in DIR. Returns non-zero when no bridge can be made.
net_up() {
  net_dir=$1
  nu_n=1
  while [ "$nu_n" -le 64 ]; do
    # An address of that subnet on any link means another network has it.
    if [ -z "$(ip -4 -o addr show to "10.213.$nu_n.0/24")" ] &&
      ip link add "lumeofleet$nu_n" type bridge 2>/dev/null; then
      net_n=$nu_n
      net_bridge=lumeofleet$nu_n
      break
    fi
    nu_n=$((nu_n + 1))
  done
  [ -n "$net_bridge" ] || return 1
  ip addr add "10.213.$net_n.1/24" dev "$net_bridge"
  ip link set "$net_bridge" up
  mkdir -p "$net_dir/cp"
  : >"$net_dir/known_hosts"
  ssh-keygen -q -t ed25519 -N '' -C lumeo-fleet -f "$net_dir/key"
}

# net_space NAME [INDEX]: a network namespace for one container, loopback
# only; with INDEX, also on the bridge at 10.213.N.(10+INDEX). Prints
# nothing; the address is net_address INDEX.
net_space() {
  ns_name=lumeofleet$net_n-$1
  ip netns add "$ns_name"
  net_spaces="$net_spaces $ns_name"
  ip -n "$ns_name" link set lo up
  [ $# -ge 2 ] || return 0
  ns_outer=lfleet${net_n}v$2
  ip link add "$ns_outer" type veth peer name host0 netns "$ns_name"
  ip link set "$ns_outer" master "$net_bridge" up
  ip -n "$ns_name" addr add "$(net_address "$2")/24" dev host0
  ip -n "$ns_name" link set host0 up
}

net_address() { # net_address INDEX
  echo "10.213.$net_n.$((10 + $1))"
}

# net_boot NAME LOWER BIND_SOURCE BIND_TARGET LOG: container_boot inside the
# namespace net_space made for NAME.
net_boot() {
  container_boot "$@" "lumeofleet$net_n-$1"
}

# ssh_allow NAME: lets the run's key log in as root in the container NAME.
ssh_allow() {
  in_container "$1" install -d -m 0700 /root/.ssh
  write_in_container "$1" /root/.ssh/authorized_keys <"$net_dir/key.pub"
  in_container "$1" chmod 0600 /root/.ssh/authorized_keys
}

# The options every SSH connection of the run uses, Ansible's included.
ssh_options() {
  echo "-o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=accept-new" \
    "-o UserKnownHostsFile=$net_dir/known_hosts -o ConnectTimeout=10"
}

# ssh_wait ADDRESS: waits until sshd there lets the run's key in.
ssh_wait() {
  sw_tries=0
  # shellcheck disable=SC2046 # ssh_options: one word per option
  until ssh $(ssh_options) -i "$net_dir/key" -o ControlPath=none "root@$1" true; do
    sw_tries=$((sw_tries + 1))
    [ "$sw_tries" -lt 50 ] || return 1
    sleep 0.2
  done
}

net_down() {
  # Connection masters that Ansible left running (ControlPersist).
  if [ -n "$net_dir" ] && [ -d "$net_dir/cp" ]; then
    for nd_sock in "$net_dir"/cp/*; do
      [ -S "$nd_sock" ] || continue
      ssh -o ControlPath="$nd_sock" -O exit lumeo-fleet-host 2>/dev/null || true
    done
  fi
  for nd_ns in $net_spaces; do
    # Deleting a namespace deletes the veth pair that has an end in it.
    ip netns delete "$nd_ns" 2>/dev/null || true
  done
  net_spaces=""
  if [ -n "$net_bridge" ]; then
    ip link delete "$net_bridge" 2>/dev/null || true
  fi
  net_bridge=""
}

# fresh_host NAME: puts the booted host NAME back as it was before any
# rollout reached it, with the platform as setup_platform (platform.sh) laid
# it out: the package lumeo-deploy purged (a host without it is left as it
# is), every settings file /opt/morrowdale/*/cfg/settings.yaml removed, the
# role's records gone (its default state and package directories,
# /var/lib/lumeo-deploy-role and /var/cache/lumeo-deploy) and the tool's lock
# directory with them, the services' units stopped (stower's only where the
# host has one), pelm's disabled and failed units forgotten. The services'
# directories, vistal's monitor file and the unit files stay. One shell
# inside does all of it, since every nsenter costs time; hosts are
# independent, so a caller may put many back at once, each in the
# background. Returns non-zero when a step fails.
fresh_host() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_container "$1" sh -c '
    set -eu
    # dpkg only warns about a package that is not installed.
    dpkg --purge lumeo-deploy
    rm -f /opt/morrowdale/*/cfg/settings.yaml
    rm -rf /var/lib/lumeo-deploy-role /var/cache/lumeo-deploy /run/lumeo-deploy
    set --
    for u in corda velkin vistal pelm stower; do
      [ "$(systemctl show --property=LoadState --value "$u")" != loaded ] || set -- "$@" "$u"
    done
    [ $# -eq 0 ] || systemctl stop "$@"
    # The role enables what it starts: disabled again, in one call and one
    # reload of the manager, where any is enabled.
    set --
    for u in corda velkin vistal pelm; do
      [ "$(systemctl is-enabled "$u" 2>/dev/null || true)" != enabled ] || set -- "$@" "$u"
    done
    [ $# -eq 0 ] || systemctl disable --quiet "$@"
    systemctl reset-failed
  '
}

# reboot_host NAME: the booted host NAME powered off cleanly (nspawn asks
# its manager to), then booted again on what its disk held: the layer the
# first boot wrote, kept and laid over the root as a lower layer of the new
# overlay, in the same network namespace. Its PID 1 and machine id are
# written to the state directory again. The layers kept are listed in
# $scratch/layers, for the suite's cleanup. Returns non-zero when the host
# does not power off or come back.
# shellcheck disable=SC2154 # container_states, state, scratch and build are the suite's
reboot_host() {
  rb_state=$container_states/$1
  rb_nspawn=$(cat "$rb_state/nspawn") && rb_dir=$(cat "$rb_state/dir") || return 1
  kill -TERM "$rb_nspawn" || return 1
  # nspawn is the suite's child: once it ends it stays a zombie until
  # waited for, which kill -0 cannot tell from a live process.
  rb_tries=0
  until [ "$(cut -d ' ' -f 3 "/proc/$rb_nspawn/stat" 2>/dev/null || echo Z)" = Z ]; do
    rb_tries=$((rb_tries + 1))
    [ "$rb_tries" -lt 600 ] || return 1
    sleep 0.1
  done
  wait "$rb_nspawn" 2>/dev/null || true
  rb_layer=$(mktemp -d /var/tmp/lumeo-fleet-layer.XXXXXX) || return 1
  echo "$rb_layer" >>"$scratch/layers"
  mv "$rb_dir/upper" "$rb_layer/upper" || return 1
  container_teardown "$1"
  net_boot "$1" "$rb_layer/upper:$(root_tree)" "$build" /mnt/build "$build/console-$1-reboot.log" || return 1
  container_pid1 "$1" >"$state/fleet-$1.pid" &&
    in_container "$1" cat /etc/machine-id >"$state/fleet-$1.machine-id"
}
