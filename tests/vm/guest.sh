#!/bin/bash
# Inside the VM, started at boot by qsc-vm-test.service with the payload disk
# on /mnt/payload: installs the package with apt, sets up a real
# quarnel-server.service, Debian's LXD with tenants in swap, runs the cases
# and powers off. The log goes to the serial console and to results/log; one
# line per case and stage to results/summary.
set -u
P=/mnt/payload
R=$P/results
S=$P/lxd-sandbox
# lxd-sandbox's DIR: its LXD_DIR, DIR/lxd, is the system daemon's.
D=/var/lib
SVC=quarnel-swap-checker.service
TIMER=quarnel-swap-checker.timer
SHIPPED=/lib/systemd/system/$SVC
SETTINGS=/etc/default/quarnel-swap-checker
PROM_DIR=/var/lib/prometheus/node-exporter
work=/root/case
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$work"
# A case that reboots the guest leaves in RESUME what the next boot needs to
# go on; any other second boot is a guest that rebooted on its own.
RESUME=$R/resume
boots=$(( $(cat "$R/boots" 2>/dev/null || echo 0) + 1 ))
echo "$boots" > "$R/boots"
[ "$boots" -gt 1 ] || : > "$R/summary"
exec > >(tee -a "$R/log") 2>&1
RELEASE=$(. /etc/os-release && echo "$VERSION_CODENAME")
RECOVER_SVC=quarnel-swap-checker-recover.service

now() { cut -d. -f1 /proc/uptime; }
# Microseconds since boot, as systemd's monotonic timestamps count.
uptimeUsec() { awk '{ printf "%d\n", $1 * 1000000 }' /proc/uptime; }
summary() { echo "QSC-VM $*"; echo "QSC-VM $*" >> "$R/summary"; }

powerOff() {
  summary "uptime at power-off: $(now) s"
  sleep 1
  sync
  systemctl poweroff -ff
}

fatal() {
  summary "setup failed: $*"
  summary "result: $passed passed, $((failed + 1)) failed"
  powerOff
  exit 1
}

passed=0
failed=0
current=""
caseFailed=0
problem() { echo "FAIL [$current]: $*"; caseFailed=1; }
begin() { current=$1; caseFailed=0; caseStarted=$(now); echo "=== $current"; }
end() {
  if [ "$caseFailed" -eq 0 ]; then
    summary "case $current: ok ($(( $(now) - caseStarted )) s)"
    passed=$((passed + 1))
  else
    summary "case $current: FAIL ($(( $(now) - caseStarted )) s)"
    failed=$((failed + 1))
  fi
}

[ "$boots" -gt 1 ] || summary "stage boot: $(now) s to the test (kernel $(uname -r), PID 1 $(ps -p 1 -o comm=), cgroup $(stat -fc %T /sys/fs/cgroup))"
setupStarted=$(now)

# --- helpers ----------------------------------------------------------------
big=big      # the most swap
busy=busy    # carries calls
small=small  # a little swap
tenants=("$big" "$busy" "$small")
field() { echo "$1" | cut -d' ' -f"$2"; }
state() { "$S" state "$D" "$1"; }
initPid() { field "$(state "$1")" 3; }
swapCurrent() { cat "/sys/fs/cgroup/lxc.payload.$1/memory.swap.current" 2>/dev/null || echo absent; }
prop() { systemctl show -p "$2" --value "$1"; }
# A unit's property from systemd's bus as a plain number, for one that
# systemctl shows as a time span: busProp UNIT INTERFACE PROPERTY.
busProp() {
  local path
  path=$(busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager GetUnit s "$1" | cut -d'"' -f2)
  busctl get-property org.freedesktop.systemd1 "$path" "org.freedesktop.systemd1.$2" "$3" | cut -d' ' -f2
}
. "$P/swap_figures.sh"
. "$P/report_text.sh"
# Microseconds since boot at which a process started (systemd's monotonic
# timestamps count the same way).
startedUsec() {
  local ticks
  ticks=$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f20)
  echo $((ticks * 1000000 / $(getconf CLK_TCK)))
}
diskUse() { lxc exec "$1" -- df / | awk 'NR == 2 { sub(/%$/, "", $5); print $5 }'; }

# The service's options for the next runs, as the unit's comment says:
# a drop-in that clears ExecStart= and gives the shipped line with options.
options() {
  mkdir -p /etc/systemd/system/$SVC.d
  printf '[Service]\nExecStart=\nExecStart=%s %s\n' "$shippedExec" "$*" > /etc/systemd/system/$SVC.d/test.conf
  systemctl daemon-reload
}

# The journal from a mark on: each run is read from what follows its mark.
# A mark is the last entry of the same query: journalctl's --after-cursor
# with matches skips the first match after a cursor of an entry they do not
# match. No mark (no such entry yet): the whole journal.
markOf() { journalctl -q -n 1 -o cat --show-cursor "$@" | sed -n 's/^-- cursor: //p'; }
mark() {
  markReport=$(markOf -u $SVC -t quarnel-swap-checker)
  markUnit=$(markOf -u $SVC -t systemd)
  markServer=$(markOf -u quarnel-server.service -t systemd)
}
after() {
  local cursor=$1
  shift
  journalctl --sync
  if [ -n "$cursor" ]; then journalctl -q --after-cursor="$cursor" "$@"; else journalctl -q "$@"; fi
}
# The run's report: the unit's standard output in the journal.
report() { after "$markReport" -o cat -u $SVC -t quarnel-swap-checker > "$work/out"; }
# How the unit's last run ended, from systemd's own messages: its exit
# status, or "none" while no run has ended since the mark.
ended() {
  local n
  after "$markUnit" -o cat -u $SVC -t systemd > "$work/pid1"
  n=$(sed -n 's/.*Main process exited, code=[a-z]*, status=\([0-9]*\).*/\1/p' "$work/pid1" | tail -1)
  if [ -n "$n" ]; then echo "$n"; elif grep -q 'Deactivated successfully' "$work/pid1"; then echo 0; else echo none; fi
}
# The invocation IDs of the service's starts since a mark, one a line: PID
# 1's "Starting" message (its MESSAGE_ID) carries the run's INVOCATION_ID.
# The query is the mark's own (see above); the entries are picked from its
# output.
startsSince() {
  after "$1" -o export -u $SVC -t systemd |
    awk -v RS= '/(^|\n)MESSAGE_ID=7d4958e842da4a758f6c1cdc7b36dcc5(\n|$)/ && match($0, /(^|\n)INVOCATION_ID=[0-9a-f]+/) {
      s = substr($0, RSTART, RLENGTH); sub(/.*=/, "", s); print s }'
}
# One run through the shipped unit.
runUnit() {
  mark
  systemctl start $SVC 2> "$work/start.err"
  status=$(ended)
  report
}
# Seconds since boot (microseconds) at which systemd logged UNIT's first
# "Stopped" and last "Started" since the mark.
serverEvents() {
  after "$markServer" -o short-monotonic -u quarnel-server.service -t systemd |
    awk '/systemd\[1\]: Stopped / && !s { s = $0 } /systemd\[1\]: Started / { a = $0 }
         function usec(l) { sub(/^\[ */, "", l); sub(/\].*/, "", l); return sprintf("%d", l * 1000000) }
         END { print (s ? usec(s) : "none"), (a ? usec(a) : "none") }'
}
expectStatus() { [ "$status" = "$1" ] || problem "exit status $status, want $1"; }
# The recovery's lines in FILE against the expected ones on standard input,
# with the dead run's start time and record name made constant.
expectRecovery() {
  grep '^RECOVERY: ' "$1" | sed -E 's/started [^,]*, /started TIME, /; s/run-[0-9]+-[0-9]+/run-ID/' > "$work/got"
  cat > "$work/want"
  diff -u "$work/want" "$work/got" > "$work/diff" || { problem "the recovery lines differ (- want, + got):"; cat "$work/diff"; }
}
# journald keeps each line without its trailing blanks (a declined
# tenant's line ends in one): the expected report goes through the same.
expectReport() {
  sed 's/[[:space:]]*$//' > "$work/want"
  if ! diff -u "$work/want" "$work/out" > "$work/diff"; then
    problem "the report differs (- want, + got):"
    cat "$work/diff"
  fi
}
expectTenantCalls() {
  local got
  got=$(cat "$("$S" root "$D" "$1")/var/log/systemctl.log" 2>/dev/null)
  [ "$got" = "$2" ] || problem "systemctl calls inside $1: got '${got//$'\n'/|}', want '$2'"
}
clearTenantCalls() {
  local t
  for t in "${tenants[@]}"; do : > "$("$S" root "$D" "$t")/var/log/systemctl.log"; done
}
expectRunning() {
  local t
  for t in "$@"; do
    "$S" ready "$D" "$t" >/dev/null 2>&1 || problem "$t is not running with its services"
  done
}

# --- after a reboot ---------------------------------------------------------
# The cases that follow the one that reboots the guest, run on its second
# boot (their set-up, the tenants and the package, is still there).

# The second half of "a hand-run killed in its pause, then a reboot" (below):
# with the timer disabled, only the boot's recovery unit can have started the
# tenant and the product server again.
afterReboot() {
  # This test is part of the boot too: wait for the recovery unit's end, not
  # for the system's.
  # Its condition is evaluated when its start job runs (ConditionResult is
  # "no" before that too); once evaluated, the unit is done when inactive.
  local deadline=$((SECONDS + 600))
  while [ $SECONDS -lt $deadline ]; do
    if [ "$(prop $RECOVER_SVC ConditionTimestampMonotonic)" != 0 ]; then
      case $(prop $RECOVER_SVC ActiveState) in inactive|failed) break ;; esac
    fi
    sleep 0.2
  done
  [ "$(prop $RECOVER_SVC ConditionResult)" = yes ] && [ "$(prop $RECOVER_SVC Result)" = success ] &&
    [ "$(prop $RECOVER_SVC ExecMainStatus)" = 0 ] ||
    problem "$RECOVER_SVC at boot: $(prop $RECOVER_SVC ActiveState), condition $(prop $RECOVER_SVC ConditionResult), $(prop $RECOVER_SVC Result), status $(prop $RECOVER_SVC ExecMainStatus)"
  expectRunning $big
  [ "$(prop quarnel-server.service ActiveState)" = active ] || problem "quarnel-server.service is not active after the boot"
  [ -z "$(ls -A /var/lib/quarnel-swap-checker)" ] || problem "records left: $(ls -A /var/lib/quarnel-swap-checker | tr '\n' ' ')"
  [ "$(systemctl is-enabled $TIMER)" = disabled ] || problem "the timer is $(systemctl is-enabled $TIMER)"
  [ -z "$(prop $SVC InvocationID)" ] || problem "the checker's service ran this boot"
  journalctl --sync
  journalctl -q -b -o cat -u $RECOVER_SVC -t quarnel-swap-checker-recover > "$work/out"
  expectRecovery "$work/out" <<EOF
RECOVERY: run $handPid of quarnel-swap-checker, started TIME, ended before it started again what it had stopped (/var/lib/quarnel-swap-checker/run-ID)
RECOVERY: the host has restarted since that run
RECOVERY: starting container $big again ...Done
RECOVERY: starting norvad in container $big again ...Done
RECOVERY: starting quarnel-server.service again ...Done
RECOVERY: done; the record is removed
EOF
  summary "  $big and quarnel-server.service back at boot, $(( $(busProp $RECOVER_SVC Unit InactiveEnterTimestampMonotonic) / 1000000 )) s after the kernel started"
  end
}

# A host that moved to Incus (Debian 13's own, from main): LXD's tenants,
# daemon and directory gone, as lxd-to-incus leaves a host, and a tenant in
# swap under Incus. The shipped unit, unchanged, restarts it through Incus.
incusCase() {
  begin "Incus: the shipped unit restarts a tenant over the limit through Incus"
  lxc delete --force "${tenants[@]}" > /dev/null 2>&1
  systemctl stop lxd-containers.service lxd.service lxd.socket
  findmnt -rn -o TARGET | grep '^/var/lib/lxd/' | sort -r | xargs -r umount -l
  rm -rf /var/lib/lxd
  # lxd-sandbox drives the system's Incus through a folder of its own whose
  # daemon directory is Incus's.
  # No memory limit here: Incus writes memory.swap.max=0 beside one.
  local I=/root/incus-sandbox inc=inc1 incInit
  mkdir -p $I && echo incus > $I/daemon && ln -sfn /var/lib/incus $I/incus
  if ! { incus admin waitready --timeout 300 &&
         incus storage create default dir > /dev/null &&
         incus profile device add default root disk path=/ pool=default > /dev/null &&
         incus profile set default security.privileged=true &&
         incus image import "$P/tenant-image.tar.gz" --alias qsc-tenant > /dev/null &&
         "$S" tenant $I $inc && "$S" hog $I $inc 96; } > "$work/incus.log" 2>&1; then
    problem "Incus's set-up failed:"; cat "$work/incus.log"
    echo "memory.swap.max: $(cat /sys/fs/cgroup/lxc.payload.$inc/memory.swap.max 2>&1)"
  else
    incInit=$(field "$("$S" state $I $inc)" 3)
    options -mode container -max-cont 50000
    runUnit
    expectStatus 0
    expectReport <<EOF
$(containerLimitLine 50000)
$(containerPassHead 50000)
Restart container $inc ...Done
$(restartedCount 1)
EOF
    "$S" ready $I $inc > /dev/null 2>&1 || problem "$inc is not running with its services"
    [ "$(field "$("$S" state $I $inc)" 3)" != "$incInit" ] || problem "$inc has its old init"
    summary "  Incus $(incus version 2>/dev/null | sed -n 's/^Server version: //p'): $inc restarted"
    rm -rf /etc/systemd/system/$SVC.d
    systemctl daemon-reload
  fi
  end
}

finish() {
  summary "stage cases: $(( $(now) - casesStarted + casesBefore )) s"
  summary "result: $passed passed, $failed failed"
  lxc stop --all --force >/dev/null 2>&1
  powerOff
  exit 0
}

casesBefore=0
if [ "$boots" -gt 1 ]; then
  [ -f "$RESUME" ] || fatal "the guest booted again on its own (boot $boots)"
  . "$RESUME"
  rm -f "$RESUME"
  summary "stage reboot: $(now) s to the test"
  swapon /dev/vdb || fatal "swapon after the reboot"
  shippedExec=$(sed -n 's/^ExecStart=//p' "$SHIPPED")
  casesStarted=$(now)
  afterReboot
  [ "$RELEASE" = trixie ] && incusCase
  finish
fi


# --- set-up -----------------------------------------------------------------
swapon /dev/vdb || fatal "swapon"
[ "$(ps -p 1 -o comm=)" = systemd ] || fatal "PID 1 is not systemd"
[ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] || fatal "not cgroup v2"

# The package from apt, with the VM offline: its dependencies are in the
# image. The install runs none of the service: no run, no state directory,
# no lock.
begin "apt install ./deb: installed, the timer off, the service not run"
if ! apt install -y "$P"/quarnel-swap-checker_*.deb > "$work/apt.log" 2>&1; then
  problem "apt install failed:"; cat "$work/apt.log"
fi
[ "$(dpkg-query -W -f='${Status}' quarnel-swap-checker)" = "install ok installed" ] || problem "not installed"
[ "$(systemctl is-enabled $TIMER)" = disabled ] || problem "the timer is not disabled after the install"
[ "$(systemctl is-active $TIMER)" = inactive ] || problem "the timer is $(systemctl is-active $TIMER) after the install"
[ "$(systemctl is-enabled $RECOVER_SVC)" = enabled ] || problem "$RECOVER_SVC is $(systemctl is-enabled $RECOVER_SVC) after the install"
[ -z "$(prop $RECOVER_SVC InvocationID)" ] || problem "the install ran $RECOVER_SVC"
invocation=$(systemctl show -p InvocationID --value $SVC)
[ -z "$invocation" ] || problem "the service ran: invocation $invocation"
[ -z "$(journalctl -q -u $SVC -o cat)" ] || problem "the service has journal entries: $(journalctl -q -u $SVC -o cat | head -5)"
[ ! -e /var/lib/quarnel-swap-checker ] || problem "/var/lib/quarnel-swap-checker exists"
[ ! -e /run/quarnel-swap-checker.lock ] || problem "the lock file exists"
[ -f "$SETTINGS" ] || problem "$SETTINGS is missing"
end
[ -f "$SHIPPED" ] || fatal "the package's unit is missing"
shippedExec=$(sed -n 's/^ExecStart=//p' "$SHIPPED")

# A real unit for the product server: a process that only sleeps.
cat > /etc/systemd/system/quarnel-server.service <<'UNIT'
[Unit]
Description=Quarnel product server (a sleeping stand-in process)
[Service]
ExecStart=/bin/sleep infinity
UNIT
systemctl daemon-reload
systemctl start quarnel-server.service || fatal "quarnel-server.service does not start"

lxd waitready --timeout 300 || fatal "LXD is not ready"
lxc storage create default dir >/dev/null || fatal "storage pool"
lxc profile device add default root disk path=/ pool=default >/dev/null || fatal "root disk"
lxc profile set default security.privileged true || fatal "profile"
# A tenant's memory limit as operators set it, with swap allowed. Debian 12's
# LXD 5.0.2 writes memory.swap.max=0 for a container with limits.memory
# unless limits.memory.swap is false; Debian 13's writes 0 when it is false,
# as LXD documents, and "max" by default.
lxc profile set default limits.memory 256MiB || fatal "profile"
if [ "$RELEASE" = bookworm ]; then
  lxc profile set default limits.memory.swap false || fatal "profile"
fi
lxc image import "$P/tenant-image.tar.gz" --alias qsc-tenant >/dev/null || fatal "tenant image import"

for t in "${tenants[@]}"; do "$S" tenant "$D" "$t" || fatal "tenant $t"; done
"$S" hog "$D" "$big" 96 || fatal "swap in $big"
"$S" hog "$D" "$busy" 64 || fatal "swap in $busy"
"$S" hog "$D" "$small" 8 || fatal "swap in $small"
"$S" calls "$D" "$busy" 2 || fatal "calls"
for t in "${tenants[@]}"; do
  [ "$(cat /sys/fs/cgroup/lxc.payload.$t/memory.swap.max)" = max ] || fatal "$t cannot swap (memory.swap.max)"
done
summary "stage setup: $(( $(now) - setupStarted )) s (package, product server, LXD, 3 tenants in swap)"
casesStarted=$(now)

# --- cases ------------------------------------------------------------------
# The shipped unit as it is: system mode, 80 %. The largest tenant goes; the
# product server is stopped before and started after it.
begin "systemctl start: the shipped run frees host swap"
read -r total used < <(hostSwap)
bigSwap=$(swapCurrent $big)
bigInit=$(initPid $big); busyInit=$(initPid $busy); smallInit=$(initPid $small)
serverPid=$(prop quarnel-server.service MainPID)
runStarted=$(uptimeUsec)
runUnit
expectStatus 0
read -r gotTotal gotUsed < <(reportedSwap current)
read -r finalTotal finalUsed < <(reportedSwap final)
expectNear "reported swap total" "$gotTotal" "$total" 0
expectNear "reported swap used" "$gotUsed" "$used" 1024
expectNear "swap used after the restart" "$finalUsed" $((gotUsed - bigSwap / 1024)) 2048
[ "$bigSwap" -ge $((96 * 1048576)) ] || problem "$big's memory.swap.current before the run: $bigSwap"
expectReport <<EOF
Maximum allowed swap memory usage: 80.00%
$(systemPassReport $big)
$(containerPassHead 100000)
$(restartedCount 0)
EOF
expectRunning $big
newInit=$(initPid $big)
[ "$newInit" != "$bigInit" ] || problem "$big has its old init"
after=$(swapCurrent $big)
[ "$after" != absent ] && [ "$after" -lt 1048576 ] || problem "$big's memory.swap.current did not drop: $bigSwap, then $after"
[ "$(initPid $busy)" = "$busyInit" ] && [ "$(initPid $small)" = "$smallInit" ] || problem "another tenant was restarted"
# The product server, from systemd: stopped after the run began and before
# the tenant's new init started, active again after it.
[ "$(prop quarnel-server.service ActiveState)" = active ] || problem "quarnel-server.service is not active"
[ "$(prop quarnel-server.service MainPID)" != "$serverPid" ] || problem "quarnel-server.service was not restarted"
read -r stopped startedAgain < <(serverEvents)
tenantStart=$(startedUsec "$newInit")
# The tenant's start time counts in clock ticks: 10 ms of slack.
[ "$stopped" != none ] && [ "$stopped" -gt "$runStarted" ] && [ "$stopped" -le $((tenantStart + 10000)) ] ||
  problem "quarnel-server.service stopped at $stopped us, the run began at $runStarted, the tenant started at $tenantStart"
[ "$startedAgain" != none ] && [ "$startedAgain" -ge "$tenantStart" ] ||
  problem "quarnel-server.service started at $startedAgain us, the tenant at $tenantStart"
expectTenantCalls $big "stop norvad"
summary "  $big: memory.swap.current $bigSwap -> $after; host swap used $gotUsed -> $finalUsed KiB of $gotTotal; quarnel-server stopped at $stopped us, $big's init started at $tenantStart us, server started at $startedAgain us"
end

begin "container mode: a tenant over the limit restarted, one with a call declined"
"$S" hog "$D" $big 96 || problem "swap in $big"
clearTenantCalls
busyDisk=$(diskUse $busy)
bigSwap=$(swapCurrent $big)
bigInit=$(initPid $big); busyInit=$(initPid $busy)
options -mode container -max-cont 50000
runUnit
expectStatus 0
expectReport <<EOF
$(containerLimitLine 50000)
$(containerPassHead 50000)
Restart container $big ...Done
Restart container $busy ...container can not be restarted. Active calls: 2, Used Disk Space: $busyDisk% 
Done
$(restartedCount 2)
EOF
expectRunning $big
[ "$(initPid $big)" != "$bigInit" ] || problem "$big has its old init"
after=$(swapCurrent $big)
[ "$after" != absent ] && [ "$after" -lt 1048576 ] || problem "$big's memory.swap.current did not drop: $bigSwap, then $after"
[ "$(initPid $busy)" = "$busyInit" ] || problem "$busy was restarted"
[ "$(swapCurrent $busy)" -ge $((64 * 1048576)) ] || problem "$busy lost its swap"
expectTenantCalls $busy ""
summary "  $big: memory.swap.current $bigSwap -> $after; $busy declined with 2 calls"
end

begin "-lxd-restart restarts lxd.service through systemd"
lxdPid=$(prop lxd.service MainPID)
rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$lxdPid/status")
inits=$(for t in "${tenants[@]}"; do initPid "$t"; done)
serverPid=$(prop quarnel-server.service MainPID)
runStarted=$(uptimeUsec)
options -mode container -max-cont 1000000 -lxd-restart -max-lxd-ram 1
runUnit
expectStatus 0
gotRss=$(sed -n 's/^INFO: The LXD service uses \([0-9]*\) KiB of RSS memory.*/\1/p' "$work/out")
expectNear "the daemon's RSS" "$gotRss" "$rss" $((rss / 2))
expectReport <<EOF
$(containerLimitLine 1000000)
$(containerPassHead 1000000)
$(restartedCount 0)
INFO: The LXD service uses $gotRss KiB of RSS memory. It is more than the configured limit of 1 KiB. Restarting of LXD...Done
EOF
[ "$(prop lxd.service ActiveState)" = active ] || problem "lxd.service is not active"
[ "$(prop lxd.service MainPID)" != "$lxdPid" ] || problem "lxd.service has its old main process"
[ "$(prop lxd.service ActiveEnterTimestampMonotonic)" -gt "$runStarted" ] || problem "lxd.service did not start again during the run"
lxd waitready --timeout 120 || problem "LXD is not ready after its restart"
[ "$(for t in "${tenants[@]}"; do initPid "$t"; done)" = "$inits" ] || problem "tenants were restarted with LXD"
[ "$(prop quarnel-server.service ActiveState)" = active ] && [ "$(prop quarnel-server.service MainPID)" != "$serverPid" ] ||
  problem "quarnel-server.service was not stopped and started again"
summary "  lxd.service main PID $lxdPid -> $(prop lxd.service MainPID) (RSS $gotRss KiB reported)"
end

begin "the timer is enabled and fires"
rm -rf /etc/systemd/system/$SVC.d
# The shipped timer, firing once, a few seconds after it is started: its
# calendar is cleared, so that no second firing can start a run while the
# first one goes on (under software emulation on a busy machine a run can
# outlast any short interval).
mkdir -p /etc/systemd/system/$TIMER.d
printf '[Timer]\nOnCalendar=\nOnActiveSec=5s\nRandomizedDelaySec=0\nAccuracySec=1s\n' > /etc/systemd/system/$TIMER.d/test.conf
systemctl daemon-reload
mark
invBefore=$(prop $SVC InvocationID)
enabledAt=$(uptimeUsec)
systemctl enable --now $TIMER 2>/dev/null || problem "the timer cannot be enabled"
[ "$(systemctl is-enabled $TIMER)" = enabled ] || problem "the timer is not enabled"
# The timer's run: a new invocation of the service, and then its end. The
# limit only bounds the wait for it.
inv=$invBefore
runEnded=no
deadline=$((SECONDS + 600))
while [ $SECONDS -lt $deadline ]; do
  inv=$(prop $SVC InvocationID)
  if [ "$inv" != "$invBefore" ]; then
    case $(prop $SVC ActiveState) in inactive|failed) runEnded=yes; break ;; esac
  fi
  sleep 1
done
# Read while the timer still holds the service loaded.
fired=$(busProp $TIMER Timer LastTriggerUSecMonotonic)
runStart=$(prop $SVC ExecMainStartTimestampMonotonic)
runExit=$(prop $SVC ExecMainExitTimestampMonotonic)
activeState=$(prop $SVC ActiveState)
systemctl disable --now $TIMER 2>/dev/null
if [ "$runEnded" != yes ]; then
  problem "no run of the timer ended within 10 minutes (invocation $inv, $activeState)"
else
  # Exactly one run since the timer was enabled, the one it started: the
  # service's starts since the mark, by their invocation IDs.
  runs=$(startsSince "$markUnit")
  [ "$runs" = "$inv" ] || problem "the service's starts since the timer was enabled: '${runs//$'\n'/ }', want the one run $inv"
  [ "$fired" -gt "$enabledAt" ] && [ "$fired" -le "$runStart" ] ||
    problem "the timer fired at $fired us; it was enabled at $enabledAt, the run started at $runStart"
  status=$(ended)
  expectStatus 0
  report
  read -r total used < <(hostSwap)
  read -r gotTotal gotUsed < <(reportedSwap current)
  expectNear "reported swap total" "$gotTotal" "$total" 0
  expectNear "reported swap used" "$gotUsed" "$used" 1024
  expectReport <<EOF
Maximum allowed swap memory usage: 80.00%
INFO: Restarting containers until swap usage will be 80.00%
$(statusLine current "$gotTotal" "$gotUsed")
No need to free the swap memory.
$(containerPassHead 100000)
$(restartedCount 0)
EOF
  summary "  the timer fired $(( (fired - enabledAt) / 1000 )) ms after it was enabled; its one run ($inv) took $(( (runExit - runStart) / 1000 )) ms"
fi
rm -rf /etc/systemd/system/$TIMER.d
systemctl daemon-reload
end

# Starts the unit's run and holds it (SIGSTOP) once it is in its pause, so
# that what is looked at next cannot change under a slow machine: sets pid,
# held (yes/no) and heldAt. False when the pause does not come.
holdInPause() {
  mark
  systemctl start --no-block $SVC
  pid=0
  held=no
  local deadline=$((SECONDS + 600))
  while [ $SECONDS -lt $deadline ]; do
    [ "$pid" != 0 ] || pid=$(prop $SVC MainPID)
    pid=${pid:-0}
    if [ "$pid" != 0 ]; then
      if [ ! -d /sys/fs/cgroup/lxc.payload.$big ]; then
        kill -STOP "$pid" && held=yes
        break
      fi
      kill -0 "$pid" 2>/dev/null || break  # the run ended without stopping the tenant
    fi
    sleep 0.1
  done
  heldAt=$SECONDS
  [ "$held" = yes ]
}

# A run in its pause (the tenant stopped, the product server too): shielded
# from the OOM killer, holding the lock, and put back in order by a stop.
# The run is held with SIGSTOP from the moment its tenant is down, so that
# the looks below cannot race its 5-second pause (a busy machine can take
# longer over them). systemctl stop sends SIGTERM and then SIGCONT: the run
# goes on with the signal pending and ends as a stop in its pause does.
begin "a run in its pause: oom_score_adj, the lock, systemctl stop"
"$S" hog "$D" $big 96 || problem "swap in $big"
busyInit=$(initPid $busy)
options -mode container -max-cont 50000
if ! holdInPause; then
  problem "the run did not stop $big within 10 minutes ($(prop $SVC ActiveState))"
  systemctl stop $SVC
else
  comm=$(cat "/proc/$pid/comm")
  adj=$(cat "/proc/$pid/oom_score_adj")
  # What systemctl status shows on its Status: line while the tenant is down.
  statusLine=$(systemctl status --no-pager $SVC 2>/dev/null | sed -n 's/^ *Status: //p')
  case $statusLine in
    "\"restarting container $big: stopping\""|"\"restarting container $big: starting\"") ;;
    *) problem "systemctl status shows the status '$statusLine'" ;;
  esac
  unitAdj=$(prop $SVC OOMScoreAdjust)
  [ "$comm" = quarnel-swap-ch ] || problem "the unit's main process is $comm"
  [ "$adj" = "$unitAdj" ] && [ "$adj" -le -500 ] || problem "oom_score_adj of the run is $adj (unit: $unitAdj)"
  [ "$(prop quarnel-server.service ActiveState)" = inactive ] || problem "quarnel-server.service runs during the pause"
  # A second start of the shipped command while the lock is held.
  bash -c "$shippedExec" > "$work/second.out" 2>&1
  second=$?
  [ "$second" = 75 ] || problem "the second run exited $second, want 75"
  [ -s "$work/second.out" ] && problem "the second run printed: $(cat "$work/second.out")"
  [ -d /sys/fs/cgroup/lxc.payload.$big ] && problem "$big was started by the second run"
  [ "$(prop quarnel-server.service ActiveState)" = inactive ] || problem "the second run started quarnel-server.service"
  systemctl stop $SVC
  summary "  run PID $pid: oom_score_adj $adj; Status: $statusLine; second run exit $second; held in the pause for $((SECONDS - heldAt)) s, then stopped"
fi
expectRunning $big
status=$(ended)
[ "$status" != none ] || problem "the run has not ended: $(prop $SVC ActiveState)"
if [ "$held" = yes ]; then
  expectStatus 1
  report
  expectReport <<EOF
$(containerLimitLine 50000)
$(containerPassHead 50000)
Restart container $big ...
$(interruptedRestart "$big")
EOF
fi
systemctl reset-failed $SVC 2>/dev/null
[ "$(prop quarnel-server.service ActiveState)" = active ] || problem "quarnel-server.service is not running after the stop"
[ "$(initPid $busy)" = "$busyInit" ] || problem "$busy was restarted"
rm -rf /etc/systemd/system/$SVC.d
systemctl daemon-reload
end

# Killed outright in its pause (SIGKILL: no clean-up of its own): the unit's
# ExecStopPost= recovery starts the tenant and the product server again at
# once, from the record the run kept. The run had its memory locked.
begin "a run killed in its pause: the unit recovers at once"
"$S" hog "$D" $big 96 || problem "swap in $big"
options -mode container -max-cont 50000
if ! holdInPause; then
  problem "the run did not stop $big within 10 minutes ($(prop $SVC ActiveState))"
  systemctl stop $SVC
else
  vmlck=$(awk '$1 == "VmLck:" { print $2 }' "/proc/$pid/status")
  [ "${vmlck:-0}" -gt 0 ] || problem "the run's VmLck is ${vmlck:-absent} kB"
  record=$(cat /var/lib/quarnel-swap-checker/run-"$pid"-* 2>/dev/null | grep '^stopped ' | tr '\n' '|')
  killed=$(cut -d' ' -f1 /proc/uptime)
  systemctl kill -s KILL $SVC
  # The recovery's end: the tenant running again and the server active.
  for _ in $(seq 1200); do
    "$S" ready "$D" $big >/dev/null 2>&1 && [ "$(prop quarnel-server.service ActiveState)" = active ] &&
      [ "$(prop $SVC ActiveState)" != deactivating ] && break
    sleep 0.1
  done
  took=$(awk -v k="$killed" -v n="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.1f", n - k }')
  expectRunning $big
  [ "$(prop quarnel-server.service ActiveState)" = active ] || problem "quarnel-server.service is not active after the recovery"
  [ -z "$(ls -A /var/lib/quarnel-swap-checker)" ] || problem "records left: $(ls -A /var/lib/quarnel-swap-checker | tr '\n' ' ')"
  [ "$record" = "stopped container $big|stopped norvad in $big|stopped quarnel-server.service|" ] ||
    problem "the record in the pause held: $record"
  report
  expectRecovery "$work/out" <<EOF
RECOVERY: run $pid of quarnel-swap-checker, started TIME, ended before it started again what it had stopped (/var/lib/quarnel-swap-checker/run-ID)
RECOVERY: starting container $big again ...Done
RECOVERY: starting norvad in container $big again ...Done
RECOVERY: starting quarnel-server.service again ...Done
RECOVERY: done; the record is removed
EOF
  summary "  run PID $pid: VmLck $vmlck kB; SIGKILL in the pause; $big and quarnel-server.service back ${took} s later"
fi
systemctl reset-failed $SVC 2>/dev/null
rm -rf /etc/systemd/system/$SVC.d
systemctl daemon-reload
end

# The service's options from the settings file, as an operator sets them:
# the first line of the report shows the mode and limit they give.
begin "options in $SETTINGS reach the run"
sed -i 's/^QUARNEL_SWAP_CHECKER_OPTIONS=.*/QUARNEL_SWAP_CHECKER_OPTIONS="-mode container -max-cont 1000000"/' $SETTINGS
runUnit
expectStatus 0
expectReport <<EOF
$(containerLimitLine 1000000)
$(containerPassHead 1000000)
$(restartedCount 0)
EOF
summary "  the report's first line: $(head -n 1 "$work/out")"
end

# The journal tells a failure from the report: with the metrics directory
# missing, the run's warning is the only line of the run at priority warning
# or above, and the whole report is there at info.
begin "the journal: only the failure at -p warning"
echo "QUARNEL_SWAP_CHECKER_METRICS_DIR=/run/qsc-no-such-dir" >> $SETTINGS
runUnit
expectStatus 0
# The run is read as the manual page says, by the invocation of the unit's
# last report line: journalctl's --after-cursor with -p skips the first entry
# after a mark it does not match (systemd 252), and systemd forgets a
# finished oneshot's InvocationID.
journalctl --sync
id=$(journalctl -u $SVC -t quarnel-swap-checker -n 1 -o export | sed -n 's/^_SYSTEMD_INVOCATION_ID=//p')
journalctl -q -o cat -p warning _SYSTEMD_INVOCATION_ID="$id" > "$work/warnings"
journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$id" > "$work/all"
# And with -I, where systemd has it (257 and later).
if [ "$(systemctl --version | awk 'NR == 1 { print $2 }')" -ge 257 ]; then
  journalctl -q -o cat -p warning -u $SVC -I > "$work/by-invocation"
  cmp -s "$work/warnings" "$work/by-invocation" || { problem "journalctl -u $SVC -I -p warning shows:"; cat "$work/by-invocation"; }
fi
[ "$(wc -l < "$work/warnings")" = 1 ] && grep -q "^WARNING: the run's metrics were not written: " "$work/warnings" ||
  { problem "journalctl -p warning shows:"; cat "$work/warnings"; }
{ cat <<EOF
$(containerLimitLine 1000000)
$(containerPassHead 1000000)
$(restartedCount 0)
EOF
  cat "$work/warnings"; } | sort > "$work/want"
sort "$work/all" | diff -u "$work/want" - > "$work/diff" || { problem "the run's lines at info (- want, + got):"; cat "$work/diff"; }
summary "  -p warning: $(cat "$work/warnings")"
sed -i '/qsc-no-such-dir/d' $SETTINGS
end

# With the metrics directory set to Debian's node exporter's, a restart run's
# figures reach its /metrics and agree with the report.
begin "metrics: the node exporter shows the run's figures"
"$S" hog "$D" $big 96 || problem "swap in $big"
sed -i -e 's/^QUARNEL_SWAP_CHECKER_OPTIONS=.*/QUARNEL_SWAP_CHECKER_OPTIONS=""/' \
  -e "s|^#QUARNEL_SWAP_CHECKER_METRICS_DIR=.*|QUARNEL_SWAP_CHECKER_METRICS_DIR=$PROM_DIR|" $SETTINGS
wallStarted=$(date +%s)
runUnit
expectStatus 0
read -r gotTotal gotUsed < <(reportedSwap current)
read -r finalTotal finalUsed < <(reportedSwap final)
restartedReported=$(sed -n 's/^Number of restarted containers: //p' "$work/out" | awk '{ s += $1 } END { print s + 0 }')
grep -qx "Restart container $big ...Done" "$work/out" || problem "$big was not restarted: $(cat "$work/out")"
# The exporter starts at boot; under emulation it may still be starting.
got=no
deadline=$((SECONDS + 300))
while [ $SECONDS -lt $deadline ]; do
  if curl -sf http://127.0.0.1:9100/metrics > "$work/metrics" 2>/dev/null &&
     grep -q '^quarnel_swap_checker_last_run_exit_status ' "$work/metrics"; then
    got=yes
    break
  fi
  sleep 1
done
# The file and what the exporter serves of it, for the record.
grep '^quarnel_swap_checker_' "$work/metrics" > "$R/metrics-from-exporter" 2>/dev/null
cp "$PROM_DIR/quarnel_swap_checker.prom" "$R/sample.prom" 2>/dev/null
# The exporter writes large values as 1.23e+08: compared as numbers.
metric() { awk -v n="quarnel_swap_checker_last_run_$1" '$1 == n { printf "%.0f\n", $2 }' "$work/metrics"; }
if [ "$got" != yes ]; then
  problem "the exporter's /metrics has no quarnel_swap_checker figures after 5 minutes"
else
  [ "$(metric exit_status)" = 0 ] || problem "exit_status $(metric exit_status)"
  [ "$(metric 'containers{outcome="restarted"}')" = "$restartedReported" ] ||
    problem "restarted $(metric 'containers{outcome="restarted"}'), the report says $restartedReported"
  [ "$(metric 'containers{outcome="declined"}')" = 0 ] || problem "declined $(metric 'containers{outcome="declined"}')"
  [ "$(metric 'containers{outcome="failed"}')" = 0 ] || problem "failed $(metric 'containers{outcome="failed"}')"
  [ "$(metric 'host_swap_used_bytes{at="start"}')" = $((gotUsed * 1024)) ] ||
    problem "swap used at the start $(metric 'host_swap_used_bytes{at="start"}'), the report's current status $gotUsed KiB"
  [ "$(metric 'host_swap_used_bytes{at="end"}')" = $((finalUsed * 1024)) ] ||
    problem "swap used at the end $(metric 'host_swap_used_bytes{at="end"}'), the report's final status $finalUsed KiB"
  [ "$(metric host_swap_size_bytes)" = $((finalTotal * 1024)) ] || problem "swap size $(metric host_swap_size_bytes)"
  [ "$(metric swap_freed_bytes)" -gt 0 ] || problem "swap freed $(metric swap_freed_bytes)"
  endedAt=$(metric end_timestamp_seconds)
  [ "$endedAt" -ge "$wallStarted" ] && [ "$endedAt" -le "$(date +%s)" ] || problem "end time $endedAt, the run began at $wallStarted"
  down=$(awk '$1 == "quarnel_swap_checker_last_run_product_server_down_seconds" { print $2 }' "$work/metrics")
  awk -v d="$down" 'BEGIN { exit !(d > 0) }' || problem "the product server's downtime: $down"
  [ "$(metric dry_run)" = 0 ] || problem "dry_run $(metric dry_run)"
  succeededAt=$(awk '$1 == "quarnel_swap_checker_last_success_timestamp_seconds" { printf "%.0f\n", $2 }' "$work/metrics")
  [ "$succeededAt" = "$endedAt" ] || problem "last success ${succeededAt:-missing}, the run ended at $endedAt"
  grep -q '^quarnel_swap_checker_build_info{' "$work/metrics" || problem "no quarnel_swap_checker_build_info"
  # The file written at the server's stop is replaced by the run's own.
  if grep -q '^quarnel_swap_checker_product_server_stopped_timestamp_seconds' "$work/metrics"; then
    problem "the product server's stop time is still served after the run"
  fi
fi
[ "$(stat -c %a "$PROM_DIR/quarnel_swap_checker.prom")" = 644 ] || problem "the metrics file's mode: $(stat -c %a "$PROM_DIR/quarnel_swap_checker.prom")"
[ "$(ls -A "$PROM_DIR")" = quarnel_swap_checker.prom ] || problem "in $PROM_DIR: $(ls -A "$PROM_DIR" | tr '\n' ' ')"
summary "  report: restarted $restartedReported, swap used $gotUsed -> $finalUsed KiB; exporter: $(grep -c '^quarnel_swap_checker_' "$work/metrics") samples, restarted $(metric 'containers{outcome="restarted"}'), swap used $(metric 'host_swap_used_bytes{at="start"}') -> $(metric 'host_swap_used_bytes{at="end"}') B, server down ${down:-?} s"
end

# An enabled timer that must not fire during the package cases.
quietTimer() {
  mkdir -p /etc/systemd/system/$TIMER.d
  printf '[Timer]\nOnCalendar=\nOnCalendar=2099-01-01\nPersistent=false\n' > /etc/systemd/system/$TIMER.d/test.conf
  systemctl daemon-reload
  systemctl enable --now $TIMER 2>/dev/null || problem "the timer cannot be enabled"
  [ "$(systemctl is-enabled $TIMER)" = enabled ] && [ "$(systemctl is-active $TIMER)" = active ] ||
    problem "the timer is not enabled and active"
}
# Anything on the system named after the package: files, links, directories.
packageFiles() {
  find / /run -xdev \( -path /mnt/payload -o -path /proc -o -path /sys -o -path /run/systemd \) -prune -o \
    \( -name '*quarnel-swap-checker*' -o -name '*quarnel_swap_checker*' \) -print 2>/dev/null | sort
}

begin "apt remove: no enabled or active timer, no metrics left"
quietTimer
[ -f "$PROM_DIR/quarnel_swap_checker.prom" ] || problem "no metrics file before the removal"
if ! apt remove -y quarnel-swap-checker > "$work/apt.log" 2>&1; then
  problem "apt remove failed:"; cat "$work/apt.log"
fi
[ "$(dpkg-query -W -f='${Status}' quarnel-swap-checker)" = "deinstall ok config-files" ] ||
  problem "the package's state: $(dpkg-query -W -f='${Status}' quarnel-swap-checker)"
enabled=$(systemctl is-enabled $TIMER 2>&1)
active=$(systemctl is-active $TIMER 2>&1)
case $enabled in enabled*) problem "the timer is $enabled after the removal" ;; esac
[ "$active" != active ] || problem "the timer is active after the removal"
links=$(find /etc/systemd/system -name "$TIMER" -o -name "$RECOVER_SVC" | tr '\n' ' ')
[ -z "$links" ] || problem "links to the timer left: $links"
[ ! -e "$PROM_DIR/quarnel_swap_checker.prom" ] || problem "the metrics file is left"
[ -f $SETTINGS ] || problem "the settings file went with a removal"
summary "  after apt remove: is-enabled '$enabled', is-active '$active'"
end

begin "apt purge: no file of the package left"
rm -rf /etc/systemd/system/$TIMER.d
systemctl daemon-reload
if ! apt purge -y quarnel-swap-checker > "$work/apt.log" 2>&1; then
  problem "apt purge failed:"; cat "$work/apt.log"
fi
case $(dpkg-query -W -f='${Status}' quarnel-swap-checker 2>/dev/null) in
  *installed*|*config-files*) problem "the package's state: $(dpkg-query -W -f='${Status}' quarnel-swap-checker)" ;;
esac
left=$(packageFiles)
[ -z "$left" ] || problem "left after the purge: $(echo $left)"
end

# The earlier build installed and its timer enabled; this build over it.
begin "an upgrade over an earlier build keeps an enabled timer enabled"
if ! apt install -y "$P"/earlier/*.deb > "$work/apt.log" 2>&1; then
  problem "apt install of the earlier build failed:"; cat "$work/apt.log"
fi
earlier=$(dpkg-query -W -f='${Version}' quarnel-swap-checker)
quietTimer
mark
if ! apt install -y "$P"/quarnel-swap-checker_*.deb > "$work/apt.log" 2>&1; then
  problem "apt install over the earlier build failed:"; cat "$work/apt.log"
fi
upgraded=$(dpkg-query -W -f='${Version}' quarnel-swap-checker)
[ "$upgraded" != "$earlier" ] || problem "still the earlier build $earlier"
[ "$(systemctl is-enabled $TIMER)" = enabled ] || problem "the timer is $(systemctl is-enabled $TIMER) after the upgrade"
[ "$(systemctl is-active $TIMER)" = active ] || problem "the timer is $(systemctl is-active $TIMER) after the upgrade"
# The earlier build's service file differs: systemd has read the new one.
[ "$(prop $SVC NeedDaemonReload)" = no ] || problem "systemd was not reloaded after the upgrade"
[ -z "$(startsSince "$markUnit")" ] || problem "the upgrade started the service"
summary "  $earlier -> $upgraded: timer $(systemctl is-enabled $TIMER), $(systemctl is-active $TIMER); service NeedDaemonReload=$(prop $SVC NeedDaemonReload)"
systemctl disable --now $TIMER 2>/dev/null
rm -rf /etc/systemd/system/$TIMER.d
systemctl daemon-reload
end

# A run by hand, on a host whose timer is not enabled yet, killed in its
# pause; then the host goes down. At boot, the recovery unit alone starts the
# tenant and the product server again (the case ends after the reboot, in
# afterReboot above).
begin "a hand-run killed in its pause, then a reboot: recovered at boot without the timer"
[ "$(systemctl is-enabled $RECOVER_SVC)" = enabled ] || problem "$RECOVER_SVC is $(systemctl is-enabled $RECOVER_SVC)"
[ "$(systemctl is-enabled $TIMER)" = disabled ] || problem "the timer is $(systemctl is-enabled $TIMER)"
"$S" hog "$D" $big 96 || problem "swap in $big"
quarnel-swap-checker -mode container -max-cont 50000 > "$work/hand.out" 2>&1 &
handPid=$!
held=no
for _ in $(seq 6000); do
  if [ ! -d /sys/fs/cgroup/lxc.payload.$big ]; then kill -STOP $handPid && held=yes; break; fi
  kill -0 $handPid 2>/dev/null || break
  sleep 0.1
done
if [ "$held" != yes ]; then
  problem "the hand-run did not stop $big within 10 minutes: $(cat "$work/hand.out")"
  kill -KILL $handPid 2>/dev/null
  end
  finish
fi
record=$(cat /var/lib/quarnel-swap-checker/run-"$handPid"-* 2>/dev/null | grep '^stopped ' | tr '\n' '|')
kill -KILL $handPid
wait $handPid 2>/dev/null
[ "$record" = "stopped container $big|stopped norvad in $big|stopped quarnel-server.service|" ] ||
  problem "the record in the pause held: $record"
[ "$(prop quarnel-server.service ActiveState)" = inactive ] || problem "quarnel-server.service runs in the pause"
summary "  hand-run PID $handPid killed in its pause; rebooting"
cat > "$RESUME" <<EOF
passed=$passed failed=$failed caseFailed=$caseFailed current='$current' caseStarted=$(( caseStarted - $(now) ))
casesBefore=$(( $(now) - casesStarted )) handPid=$handPid
EOF
sync
systemctl reboot
exit 0
