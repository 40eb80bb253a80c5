/*
 * Holds the steps a run has stopped in memory and mirrors them to a small text file, from which a
 * later process can start them again. Each change to the list goes through save, which rewrites
 * the whole file but does nothing until Claim has taken the lock, so Claim has to come before the
 * first stop for that stop to be on file. formatRecord and parseRecord are the two directions of
 * one text format and must change together. At destruction the file is removed or, with steps
 * left, marked as ended in order.
 */
#include "remediation/run_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "platform/output.h"
#include "platform/record_store.h"
#include "quote.h"
#include "remediation/undo_steps.h"

namespace {

// Compared as a whole line when read, so changing it makes records already on disk unreadable.
constexpr std::string_view kFormatLine = "quarnel-swap-checker record 1";
constexpr std::string_view kServerStoppedNote = "# quarnel-server.service stopped at ";
constexpr std::string_view kEndedNote = "# This run's end is accounted for; these could not be started again.";

// substr clamps its count, so a line shorter than the prefix just compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A note that does not read is left out: notes never decide what is started.
void readNote(std::string_view line, RecordNotes& notes) {
  if (line == kEndedNote) notes.endAccountedFor = true;
  if (!startsWith(line, kServerStoppedNote)) return;
  std::string_view number = line.substr(kServerStoppedNote.size());
  double at = 0;
  // Parsing stops at the first character that is not part of the number, which lets the unit
  // follow it: "12.500 (seconds since the epoch)" gives 12.5.
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), at);
  if (ec == std::errc() && at > 0) notes.serverStoppedAt = at;
}

// The steps the file can hold.
std::vector<StoppedStep> recordable(const std::vector<StoppedStep>& steps) {
  std::vector<StoppedStep> kept;
  // A step without a container name is kept whatever its container field holds.
  for (const StoppedStep& s : steps)
    if (!undoStep(s.kind).named || recordableName(s.container)) kept.push_back(s);
  return kept;
}

// The fields a header line may hold: one word of printable characters.
bool plainWord(std::string_view s) {
  // Bytes above 0x7f are refused whether char is signed or not: as negative values they fail the
  // first test, otherwise the second.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

double secondsSinceEpoch() {
  // Wall-clock time, because another process, perhaps after a reboot, reads the value; a steady
  // clock has no such shared origin.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool recordableName(std::string_view name) {
  // Spaces and line breaks fail the check below, so an accepted name stays on its one line:
  // "web-1" passes, "-web" and "web 1" do not.
  if (name.empty() || name.size() > 128) return false;
  if (name[0] == '-' || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string formatRecord(const RecordHeader& header, const std::vector<StoppedStep>& steps,
                         const RecordNotes& notes) {
  std::string text = fmt::format(
      "# What a run of quarnel-swap-checker stopped and has not started again.\n"
      "# Once that run has ended, quarnel-swap-checker-recover or the next run\n"
      "# starts these again and removes this file.\n"
      "{}\nboot {}\npid {}\nstarted {}\n",
      kFormatLine, header.bootId, header.pid, header.started);
  // The server's time goes with its step.
  const bool serverOnRecord = std::any_of(steps.begin(), steps.end(), [](const StoppedStep& s) {
    return s.kind == StoppedStep::Kind::ProductServer;
  });
  if (notes.serverStoppedAt && serverOnRecord)
    text += fmt::format("{}{:.3f} (seconds since the epoch)\n", kServerStoppedNote, *notes.serverStoppedAt);
  if (notes.endAccountedFor) text += fmt::format("{}\n", kEndedNote);
  for (const StoppedStep& s : steps) text += recordLine(s) + "\n";
  return text;
}

Result<ParsedRecord> parseRecord(std::string_view text) {
  if (text.empty()) return fail("the file is empty");
  // With a final line break guaranteed, the find in the loop succeeds for every line and end + 1
  // stays within the text.
  if (text.back() != '\n') return fail("the last line is cut off");
  ParsedRecord record;
  bool seenFormat = false, seenBoot = false, seenPid = false, seenStarted = false;
  int number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    // Comment lines count too, so the number in an error is the line's place in the file.
    ++number;
    if (startsWith(line, "#")) {
      readNote(line, record.notes);
      continue;
    }
    auto bad = [&](std::string_view why) { return fail(fmt::format("line {}: {}", number, why)); };
    // The format line must be the first line that is not a comment. Boot, pid and started may
    // follow in any order, but before the first step; a repeated one matches no branch of its own
    // and is refused, as is an empty line.
    if (!seenFormat) {
      if (line != kFormatLine) return bad("not a record this version writes");
      seenFormat = true;
    } else if (startsWith(line, "boot ") && !seenBoot) {
      record.header.bootId = line.substr(5);
      if (!plainWord(record.header.bootId)) return bad("a boot id of one word is expected");
      seenBoot = true;
    } else if (startsWith(line, "pid ") && !seenPid) {
      std::string_view digits = line.substr(4);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), record.header.pid);
      // The whole rest of the line must be the number: "12x" parses as 12 but stops early and is
      // refused, and a figure too large for the field sets ec.
      if (ec != std::errc() || ptr != digits.data() + digits.size() || record.header.pid <= 0)
        return bad("a process id is expected");
      seenPid = true;
    } else if (startsWith(line, "started ") && !seenStarted) {
      record.header.started = line.substr(8);
      seenStarted = true;
    } else if (!(seenBoot && seenPid && seenStarted)) {
      return bad("the boot id, process id and start time come first");
    } else if (std::optional<StoppedStep> step = stepOfLine(line)) {
      record.steps.push_back(std::move(*step));
    } else {
      return bad("not a step this version records");
    }
  }
  if (!(seenFormat && seenBoot && seenPid && seenStarted)) return fail("the header is incomplete");
  // Sorting restores the starting order, by kind and then by name, and brings duplicates together
  // for unique to drop.
  std::sort(record.steps.begin(), record.steps.end());
  record.steps.erase(std::unique(record.steps.begin(), record.steps.end()), record.steps.end());
  return record;
}

RunRecord::RunRecord(std::string dir, std::string name, RecordHeader header, Output& warnings)
    : dir(std::move(dir)), name(std::move(name)), header(std::move(header)), warnings(&warnings) {}

RunRecord::~RunRecord() {
  // Without the lock this run wrote nothing, and a file of that name may belong to another
  // process.
  if (!lock) return;
  // Whatever is still pending stays on file for the recovery, marked so that
  // the recovery does not take this run for one that was killed; a run that
  // put everything back leaves nothing behind.
  if (recordable(pending).empty()) {
    (void)record_store::Remove(dir, name);
    return;
  }
  notes.endAccountedFor = true;
  save();
}

void RunRecord::Claim() {
  if (!warnings || lock) return;
  Result<void> made = record_store::MakeDir(dir);
  // Three results are possible: an error, an empty optional when another process holds the lock,
  // or the lock itself.
  Result<std::optional<UniqueFd>> taken =
      made ? record_store::TryLock(dir, name) : Result<std::optional<UniqueFd>>(std::unexpected(made.error()));
  if (taken && *taken) {
    lock = std::move(**taken);
    return;
  }
  std::string why = taken ? fmt::format("{}/{}.lock is held by another process", dir, name) : taken.error().text;
  warnings->Print(fmt::format("WARNING: this run keeps no record of what it stops: {}\n", why));
}

void RunRecord::Stopping(const StoppedStep& step) {
  // A repeated stop returns here, so the server's first stop time is kept.
  if (std::find(pending.begin(), pending.end(), step) != pending.end()) return;
  // LXD refuses such a name, so the stop fails anyway; on the record it
  // could add lines of its own. It is put back all the same.
  if (undoStep(step.kind).named && !recordableName(step.container) && lock)
    warnings->Print(fmt::format("WARNING: the record cannot hold the container name {}\n", quoted(step.container)));
  // For the product server's downtime, should this run die.
  if (step.kind == StoppedStep::Kind::ProductServer)
    notes.serverStoppedAt = secondsSinceEpoch();
  pending.push_back(step);
  // Kept in starting order, not stopping order: a restart stops norvad first and then its
  // container, yet Pending lists the container first.
  std::sort(pending.begin(), pending.end());
  save();
}

void RunRecord::Started(const StoppedStep& step) {
  auto it = std::find(pending.begin(), pending.end(), step);
  // A step that is not pending is ignored, so reporting a start twice does no harm.
  if (it == pending.end()) return;
  pending.erase(it);
  if (step.kind == StoppedStep::Kind::ProductServer) notes.serverStoppedAt.reset();
  save();
}

void RunRecord::save() {
  if (!lock) return;
  std::vector<StoppedStep> kept = recordable(pending);
  // The file is cleared only if an earlier write succeeded; a run that stopped nothing recordable
  // does not touch it.
  Result<void> saved = kept.empty() ? (written ? record_store::Clear(dir, name) : Result<void>())
                                    : record_store::Write(dir, name, formatRecord(header, kept, notes));
  if (saved) {
    written = !kept.empty();
    return;
  }
  // A failed save only warns, and `written` keeps its value, so a later save still clears what an
  // earlier one wrote.
  warnings->Print(fmt::format("WARNING: the record of what this run stopped is not up to date: {}\n",
                              saved.error().text));
}
