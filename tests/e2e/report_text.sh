# The report's lines that recur from case to case, written once so that a
# change to one of them, or a line added next to one, is made here. Shared by
# the e2e tests (through common.sh) and the VM's guest; each prints its lines
# without a final line feed, as $(...) takes them into an expected report.

# The run's first line in container mode: the limit of one container's swap.
containerLimitLine() { echo "Maximum allowed swap memory space for a container: $1 KiB"; }

# The container pass's first line.
containerPassHead() { echo "INFO: Restarting containers that use swap memory of more than $1 KiB"; }

# A restart pass's last line.
restartedCount() { echo "Number of restarted containers: $1"; }

# The end of a run SIGTERM interrupted in the restart of container NAME, once
# it was stopped: the container started again, the attempt's error, the
# count, and the run's error.
interruptedRestart() {
  echo "INFO: interrupted by SIGTERM; starting container $1 again"
  echo "Error: interrupted by SIGTERM"
  restartedCount 0
  echo "ERROR: interrupted by SIGTERM"
}
