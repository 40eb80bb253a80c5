# Sourced by the end-to-end scripts: the containers on this host as the
# checker sees them. Needs `prefix` (this script's tenants' names begin with
# it) and `problem`.

# Names of the containers that have a cgroup on this host, in the order the
# checker lists them (cgroup v1 or v2): the directory's own order, which a
# shell pattern would sort by name.
containerCgroups() {
  local d
  for d in /sys/fs/cgroup/pids /sys/fs/cgroup; do
    [ -d "$d" ] || continue
    find "$d" -mindepth 1 -maxdepth 1 -type d -name 'lxc.payload.*' -printf '%f\n' | sed 's/^lxc\.payload\.//'
  done
}

# Whether container NAME has a cgroup on this host (cgroup v1 or v2): it has
# one from early in its start until its stop has ended.
hasCgroup() { [ -d "/sys/fs/cgroup/pids/lxc.payload.$1" ] || [ -d "/sys/fs/cgroup/lxc.payload.$1" ]; }

# The checker lists every container cgroup on the host. Other engineers'
# sandboxes may run beside this one on a development machine (never in CI):
# wait for their containers to go rather than report a foreign tenant.
waitForeignContainers() {
  local foreign
  for _ in $(seq 300); do
    foreign=$(containerCgroups | grep -v "^$prefix-")
    [ -z "$foreign" ] && return 0
    sleep 1
  done
  problem "containers of another LXD daemon are still running: $foreign"
}
