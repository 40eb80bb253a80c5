#pragma once
// Puts back what a run stopped, from its record alone: a restart cut short,
// the run's end, the run's clean-up after an exception, and the records in
// the state directory whose owner no longer holds their lock. The recovery's
// lines begin with "RECOVERY: " and come before the run's own report.
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "progress.h"
#include "remediation/run_record.h"

class LXC;
class Output;
class ProcessRunner;

// Where records are kept, and the host's current boot.
struct RecordPlace {
  std::string dir;
  std::string bootId;
};

struct RecoverySeams {
  LXC& lxc;
  ProcessRunner& runner;
  Output& out;
  Progress& progress = noProgress();  // told of each start and each record's end
};

// Which of a record's steps a put-back starts again, and how the report
// tells of them.
struct PutBackScope {
  enum class Voice {
    // "RECOVERY: starting ... again ..." and its outcome, for every step;
    // one that fails stays on the record, one that cannot apply any more
    // is taken off it.
    Recovery,
    // "\nINFO: <interruption>; starting ... again\n" once; the first
    // failure ends the put-back and is returned, for the pass to print.
    Interrupted,
    // Nothing on success; a failure is printed "\nERROR: ...".
    RunEnd,
  };
  Voice voice = Voice::Recovery;
  std::optional<std::string> container{};  // only this container's steps
  bool hostOnly = false;                   // only the host's own steps: the product server
  // The container's stop was seen to end: what starts with its boot (its
  // norvad) needs no start of its own.
  bool stopSeen = false;

  // Everything on the record: a dead run's, or this run's after an exception.
  static PutBackScope Everything() { return {}; }
  // A restart of `name` cut short by a signal.
  static PutBackScope Interrupted(std::string name, bool stopSeen) {
    return {Voice::Interrupted, std::move(name), false, stopSeen};
  }
  // The product server at the run's end.
  static PutBackScope RunEnd() { return {Voice::RunEnd, std::nullopt, true, false}; }
};

// Starts again, in the record's order, what `record` lists within `scope`,
// and takes off it what started. A signal does not cut it short. The error is
// the first failure: printed already, except in the Interrupted voice, where
// it is the text for the pass to print. `lxc` may be absent at the run's end.
// In the Recovery voice, each start is a progress status too.
[[nodiscard]] Result<void> putBack(Journal& record, const PutBackScope& scope, LXC* lxc, ProcessRunner& runner,
                                   Output& out, Progress& progress = noProgress());

// Starts again what this run's own record lists, and takes off the record
// what started; the rest stays for the recovery after the run.
void putBackOwn(RunRecord& record, RecoverySeams seams);

// A run that died before it put back what it had stopped, as its record
// shows it, for the metrics it could not write.
struct DeadRun {
  std::string started;  // "2026-12-16 11:08:20 UTC"
  // In seconds since the epoch: when it stopped the product server, if the
  // server was still on its record with that time, and when this recovery
  // was done with its record.
  std::optional<double> serverStoppedAt;
  double recoveredAt = 0;
};

struct Recovered {
  // False when a record could not be used or a step failed: the status is 1.
  bool ok = true;
  // The runs that were killed, in the order their records were found: not
  // those that ended in order and left what they could not start, nor those
  // an earlier recovery reported.
  std::vector<DeadRun> killed{};
};

// Recovers every record left by a run that has ended, but `ownName` (this
// run's). A dry run says what it would start and changes nothing.
[[nodiscard]] Recovered recoverLeftovers(const RecordPlace& place, const std::string& ownName, bool dryRun,
                                         RecoverySeams seams);
