#include "remediation/recovery.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/output.h"
#include "platform/cancel.h"
#include "lxd/lxc.h"
#include "platform/record_store.h"
#include "remediation/undo_steps.h"

namespace {

bool inScope(const StoppedStep& s, const PutBackScope& scope) {
  if (scope.hostOnly) return !undoStep(s.kind).named;
  return !scope.container || s.container == *scope.container;
}

// A dead run's record as the put-back takes steps off it; written back once,
// at the end.
class DeadRecord : public Journal {
 public:
  explicit DeadRecord(std::vector<StoppedStep> steps) : steps(std::move(steps)) {}
  const std::vector<StoppedStep>& Pending() const override { return steps; }
  void Started(const StoppedStep& step) override { std::erase(steps, step); }

 private:
  std::vector<StoppedStep> steps;
};

std::string pathOf(const RecordPlace& place, const std::string& name) { return place.dir + "/" + name; }

// One record of a run that is gone; its lock is held by the caller.
bool recoverOne(const RecordPlace& place, const std::string& name, bool dryRun, RecoverySeams seams,
                std::vector<DeadRun>& killed) {
  Output& out = seams.out;
  std::string path = pathOf(place, name);
  Result<std::string> text = record_store::Read(place.dir, name);
  Result<ParsedRecord> record = text ? parseRecord(*text) : Result<ParsedRecord>(std::unexpected(text.error()));
  if (!record) {
    if (dryRun) {
      out.Print(fmt::format("RECOVERY: the record {} cannot be used: {}; a run would start nothing and set it aside\n",
                            path, record.error().text));
      return false;
    }
    Result<std::string> aside = record_store::SetAside(place.dir, name);
    out.Print(fmt::format("RECOVERY: the record {} cannot be used: {}; nothing was started; {}\n", path,
                          record.error().text,
                          aside ? fmt::format("it is kept as {}", pathOf(place, *aside))
                                : fmt::format("it could not be set aside: {}", aside.error().text)));
    return false;
  }

  const RecordHeader& h = record->header;
  out.Print(fmt::format("RECOVERY: run {} of quarnel-swap-checker, started {}, ended before it started again "
                        "what it had stopped ({})\n",
                        h.pid, h.started, path));
  if (h.bootId != place.bootId) out.Print("RECOVERY: the host has restarted since that run\n");

  if (dryRun) {
    for (const StoppedStep& s : record->steps) out.Print(fmt::format("RECOVERY: would start {} again\n", what(s)));
    out.Print("RECOVERY: dry run: nothing was started and the record stays\n");
    return true;
  }

  DeadRecord left(record->steps);
  bool done = bool(putBack(left, PutBackScope::Everything(), &seams.lxc, seams.runner, out, seams.progress));
  // In place of the last start's status, which would outlast the recovery.
  seams.progress.Status(done ? "recovered: everything started again" : "recovery not finished: see the report");
  if (!record->notes.endAccountedFor)
    killed.push_back(DeadRun{h.started, record->notes.serverStoppedAt, secondsSinceEpoch()});
  if (done) {
    if (Result<void> removed = record_store::Remove(place.dir, name); !removed) {
      out.Print(fmt::format("RECOVERY: everything was started again, but the record stays: {}\n",
                            removed.error().text));
      return false;
    }
    out.Print("RECOVERY: done; the record is removed\n");
    return true;
  }
  // What did start is off the record: the next try starts only the rest,
  // and writes no metrics again.
  RecordNotes notes = record->notes;
  notes.endAccountedFor = true;
  Result<void> kept = record_store::Write(place.dir, name, formatRecord(h, left.Pending(), notes));
  out.Print(kept ? fmt::format("RECOVERY: not finished; the record stays for the next run\n")
                 : fmt::format("RECOVERY: not finished; the record stays for the next run as it was: {}\n",
                               kept.error().text));
  return false;
}

}  // namespace

Result<void> putBack(Journal& record, const PutBackScope& scope, LXC* lxc, ProcessRunner& runner, Output& out,
                     Progress& progress) {
  using Voice = PutBackScope::Voice;
  CancelHold hold;  // a second signal must not leave a tenant down
  std::vector<StoppedStep> steps;
  for (const StoppedStep& s : record.Pending())
    if (inScope(s, scope)) steps.push_back(s);
  if (steps.empty()) return {};
  if (scope.voice == Voice::Interrupted)
    out.Print(fmt::format("\nINFO: {}; starting {} again\n", interruptionText(), what(steps.front())));

  const StepSeams seams{lxc, runner, scope.voice == Voice::Recovery};
  std::optional<Error> failed;
  for (const StoppedStep& s : steps) {
    const UndoStep& row = undoStep(s.kind);
    if (scope.voice == Voice::Recovery) {
      out.Print(fmt::format("RECOVERY: starting {} again ...", what(s)));
      progress.Status(fmt::format("recovering: starting {}", what(s)));
    }
    if (scope.stopSeen && row.startsWithContainer) {
      record.Started(s);
      continue;
    }
    Result<void> started = row.start(s, seams);
    if (started) {
      record.Started(s);
      if (scope.voice == Voice::Recovery) out.Print("Done\n");
      continue;
    }
    const Error& e = started.error();
    switch (scope.voice) {
      case Voice::Interrupted:
        // The run was interrupted, whatever ended the start.
        if (row.interruptedIn.empty())
          return fail(ErrorKind::Cancelled, fmt::format("{}; {}", interruptionText(), e.text));
        return fail(ErrorKind::Cancelled,
                    fmt::format("{}; {}{}: {}", interruptionText(), row.interruptedIn, s.container, e.text));
      case Voice::RunEnd:
        // Kept on the record: the recovery after this run tries again.
        out.Print("\nERROR: " + e.text);
        break;
      case Voice::Recovery:
        if (std::optional<std::string> moot = row.moot ? row.moot(s, e, seams) : std::nullopt) {
          record.Started(s);
          out.Print(fmt::format("{}; taken off the record\n", *moot));
          continue;
        }
        out.Print(fmt::format("Error: {}\n", e.text));
        break;
    }
    if (!failed) failed = e;
  }
  if (failed) return std::unexpected(*failed);
  return {};
}

void putBackOwn(RunRecord& record, RecoverySeams seams) {
  (void)putBack(record, PutBackScope::Everything(), &seams.lxc, seams.runner, seams.out, seams.progress);
}

Recovered recoverLeftovers(const RecordPlace& place, const std::string& ownName, bool dryRun, RecoverySeams seams) {
  Recovered result;
  bool& ok = result.ok;
  Result<std::vector<std::string>> names = record_store::List(place.dir);
  if (!names) {
    seams.out.Print(fmt::format("RECOVERY: cannot look for records left by earlier runs: {}\n", names.error().text));
    return Recovered{false};
  }
  for (const std::string& name : *names) {
    if (name == ownName) continue;
    // A dry run creates no lock file; a record without one has no live owner.
    Result<std::optional<UniqueFd>> lock = record_store::TryLock(place.dir, name, !dryRun);
    if (!lock) {
      seams.out.Print(fmt::format("RECOVERY: cannot tell whether the run of {} has ended: {}\n",
                                  pathOf(place, name), lock.error().text));
      ok = false;
      continue;
    }
    if (!*lock) continue;  // its run is alive and puts back what it stops itself
    // Gone between the listing and the lock: that run finished its work.
    if (!record_store::Exists(place.dir, name)) {
      if (!dryRun) (void)record_store::Remove(place.dir, name);  // the lock file just made
      continue;
    }
    ok = recoverOne(place, name, dryRun, seams, result.killed) && ok;
  }
  // The lock files of runs killed while nothing was on their record. Looked
  // at again once locked: a run may have written its record and died since
  // the listing, and that record is for the next recovery.
  if (!dryRun)
    if (Result<std::vector<std::string>> locks = record_store::LocksWithoutRecord(place.dir); locks)
      for (const std::string& name : *locks)
        if (name != ownName)
          if (Result<std::optional<UniqueFd>> lock = record_store::TryLock(place.dir, name, false);
              lock && *lock && (*lock)->get() >= 0 && !record_store::Exists(place.dir, name))
            (void)record_store::Remove(place.dir, name);
  return result;
}
