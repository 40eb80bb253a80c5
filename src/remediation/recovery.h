#pragma once
// Puts back what a run that is gone had stopped: the records in the state
// directory whose owner no longer holds their lock. Every line it prints
// begins with "RECOVERY: " and comes before the run's own report.
#include <string>
#include <vector>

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
};

// Starts again, in order, what `steps` lists, each on its own line, with
// the clean-up's limits; a second signal does not cut it short. Returns the
// steps that could not be started.
[[nodiscard]] std::vector<StoppedStep> startStepsAgain(const std::vector<StoppedStep>& steps, RecoverySeams seams);

// Starts again what this run's own record lists, and takes off the record
// what started; the rest stays for the recovery after the run.
void putBackOwn(RunRecord& record, RecoverySeams seams);

// Recovers every record left by a run that has ended, but `ownName` (this
// run's). A dry run says what it would start and changes nothing. Returns
// false when a record could not be used or a step failed: the status is 1.
[[nodiscard]] bool recoverLeftovers(const RecordPlace& place, const std::string& ownName, bool dryRun,
                                    RecoverySeams seams);
