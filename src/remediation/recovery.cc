#include "remediation/recovery.h"

#include <fmt/format.h>

#include <algorithm>

#include "output.h"
#include "platform/cancel.h"
#include "platform/lxc.h"
#include "platform/record_store.h"
#include "remediation/product_server.h"
#include "remediation/restart.h"

namespace {

std::string what(const StoppedStep& s) {
  switch (s.kind) {
    case StoppedStep::Kind::Container:
      return fmt::format("container {}", s.container);
    case StoppedStep::Kind::Norvad:
      return fmt::format("norvad in container {}", s.container);
    case StoppedStep::Kind::ProductServer:
      break;
  }
  return "quarnel-server.service";
}

// The error texts are those of the clean-up after a signal and of the run's
// own start of the product server.
Result<void> startOne(const StoppedStep& s, RecoverySeams seams) {
  switch (s.kind) {
    case StoppedStep::Kind::Container:
      // A stop the dead run left under way in the daemon is waited for
      // first: started before its end, the container would be found running,
      // and the stop would then leave it down. Starting a running container
      // changes nothing.
      if (Result<void> r = seams.lxc.SettleContainer(s.container); !r)
        return fail(fmt::format("container {} was not started again: {}", s.container, r.error().text));
      if (Result<void> r = seams.lxc.StartContainer(s.container); !r)
        return fail(fmt::format("container {} was not started again: {}", s.container, r.error().text));
      return {};
    case StoppedStep::Kind::Norvad:
      return startNorvad(seams.lxc, s.container);
    case StoppedStep::Kind::ProductServer:
      break;
  }
  return startProductServer(seams.runner);
}

std::string pathOf(const RecordPlace& place, const std::string& name) { return place.dir + "/" + name; }

// One record of a run that is gone; its lock is held by the caller.
bool recoverOne(const RecordPlace& place, const std::string& name, bool dryRun, RecoverySeams seams) {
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

  std::vector<StoppedStep> failed = startStepsAgain(record->steps, seams);
  if (failed.empty()) {
    if (Result<void> removed = record_store::Remove(place.dir, name); !removed) {
      out.Print(fmt::format("RECOVERY: everything was started again, but the record stays: {}\n",
                            removed.error().text));
      return false;
    }
    out.Print("RECOVERY: done; the record is removed\n");
    return true;
  }
  // What did start is off the record: the next try starts only the rest.
  Result<void> kept = record_store::Write(place.dir, name, formatRecord(h, failed));
  out.Print(kept ? fmt::format("RECOVERY: not finished; the record stays for the next run\n")
                 : fmt::format("RECOVERY: not finished; the record stays for the next run as it was: {}\n",
                               kept.error().text));
  return false;
}

}  // namespace

std::vector<StoppedStep> startStepsAgain(const std::vector<StoppedStep>& steps, RecoverySeams seams) {
  CancelHold hold;  // as in the clean-up after a signal: a second one must not leave a tenant down
  std::vector<StoppedStep> failed;
  for (const StoppedStep& s : steps) {
    seams.out.Print(fmt::format("RECOVERY: starting {} again ...", what(s)));
    if (Result<void> r = startOne(s, seams); !r) {
      seams.out.Print(fmt::format("Error: {}\n", r.error().text));
      failed.push_back(s);
    } else {
      seams.out.Print("Done\n");
    }
  }
  return failed;
}

void putBackOwn(RunRecord& record, RecoverySeams seams) {
  std::vector<StoppedStep> pending = record.Pending();
  std::vector<StoppedStep> failed = startStepsAgain(pending, seams);
  for (const StoppedStep& s : pending)
    if (std::find(failed.begin(), failed.end(), s) == failed.end()) record.Started(s);
}

bool recoverLeftovers(const RecordPlace& place, const std::string& ownName, bool dryRun, RecoverySeams seams) {
  Result<std::vector<std::string>> names = record_store::List(place.dir);
  if (!names) {
    seams.out.Print(fmt::format("RECOVERY: cannot look for records left by earlier runs: {}\n", names.error().text));
    return false;
  }
  bool ok = true;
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
    ok = recoverOne(place, name, dryRun, seams) && ok;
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
  return ok;
}
