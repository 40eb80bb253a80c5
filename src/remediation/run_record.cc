#include "remediation/run_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "output.h"
#include "platform/record_store.h"
#include "quote.h"

namespace {

constexpr std::string_view kFormatLine = "quarnel-swap-checker record 1";
constexpr std::string_view kServerLine = "stopped quarnel-server.service";
constexpr std::string_view kContainerPrefix = "stopped container ";
constexpr std::string_view kNorvadPrefix = "stopped norvad in ";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string stepLine(const StoppedStep& s) {
  switch (s.kind) {
    case StoppedStep::Kind::Container:
      return fmt::format("{}{}", kContainerPrefix, s.container);
    case StoppedStep::Kind::Norvad:
      return fmt::format("{}{}", kNorvadPrefix, s.container);
    case StoppedStep::Kind::ProductServer:
      break;
  }
  return std::string(kServerLine);
}

// The fields a header line may hold: one word of printable characters.
bool plainWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

bool recordableName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name[0] == '-' || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string formatRecord(const RecordHeader& header, const std::vector<StoppedStep>& steps) {
  std::string text = fmt::format(
      "# What a run of quarnel-swap-checker stopped and has not started again.\n"
      "# Once that run has ended, quarnel-swap-checker-recover or the next run\n"
      "# starts these again and removes this file.\n"
      "{}\nboot {}\npid {}\nstarted {}\n",
      kFormatLine, header.bootId, header.pid, header.started);
  for (const StoppedStep& s : steps) text += stepLine(s) + "\n";
  return text;
}

Result<ParsedRecord> parseRecord(std::string_view text) {
  if (text.empty()) return fail("the file is empty");
  if (text.back() != '\n') return fail("the last line is cut off");
  ParsedRecord record;
  bool seenFormat = false, seenBoot = false, seenPid = false, seenStarted = false;
  int number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ++number;
    if (startsWith(line, "#")) continue;
    auto bad = [&](std::string_view why) { return fail(fmt::format("line {}: {}", number, why)); };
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
      if (ec != std::errc() || ptr != digits.data() + digits.size() || record.header.pid <= 0)
        return bad("a process id is expected");
      seenPid = true;
    } else if (startsWith(line, "started ") && !seenStarted) {
      record.header.started = line.substr(8);
      seenStarted = true;
    } else if (!(seenBoot && seenPid && seenStarted)) {
      return bad("the boot id, process id and start time come first");
    } else if (line == kServerLine) {
      record.steps.push_back(StoppedStep{StoppedStep::Kind::ProductServer, ""});
    } else if (startsWith(line, kContainerPrefix) && recordableName(line.substr(kContainerPrefix.size()))) {
      record.steps.push_back(StoppedStep{StoppedStep::Kind::Container, std::string(line.substr(kContainerPrefix.size()))});
    } else if (startsWith(line, kNorvadPrefix) && recordableName(line.substr(kNorvadPrefix.size()))) {
      record.steps.push_back(StoppedStep{StoppedStep::Kind::Norvad, std::string(line.substr(kNorvadPrefix.size()))});
    } else {
      return bad("not a step this version records");
    }
  }
  if (!(seenFormat && seenBoot && seenPid && seenStarted)) return fail("the header is incomplete");
  std::sort(record.steps.begin(), record.steps.end());
  record.steps.erase(std::unique(record.steps.begin(), record.steps.end()), record.steps.end());
  return record;
}

RunRecord::RunRecord(std::string dir, std::string name, RecordHeader header, Output& warnings)
    : dir(std::move(dir)), name(std::move(name)), header(std::move(header)), warnings(&warnings) {}

RunRecord::~RunRecord() {
  if (!lock) return;
  // Whatever is still pending stays on file for the recovery; a run that put
  // everything back leaves nothing behind.
  if (pending.empty()) (void)record_store::Remove(dir, name);
}

void RunRecord::Claim() {
  if (!warnings || lock) return;
  Result<void> made = record_store::MakeDir(dir);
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
  if (std::find(pending.begin(), pending.end(), step) != pending.end()) return;
  if (step.kind != StoppedStep::Kind::ProductServer && !recordableName(step.container)) {
    // LXD refuses such a name, so the stop fails anyway; on the record it
    // could add lines of its own.
    if (lock)
      warnings->Print(fmt::format("WARNING: the record cannot hold the container name {}\n", quoted(step.container)));
    return;
  }
  pending.push_back(step);
  std::sort(pending.begin(), pending.end());
  save();
}

void RunRecord::Started(const StoppedStep& step) {
  auto it = std::find(pending.begin(), pending.end(), step);
  if (it == pending.end()) return;
  pending.erase(it);
  save();
}

void RunRecord::save() {
  if (!lock) return;
  Result<void> saved = pending.empty() ? (written ? record_store::Clear(dir, name) : Result<void>())
                                       : record_store::Write(dir, name, formatRecord(header, pending));
  if (saved) {
    written = !pending.empty();
    return;
  }
  warnings->Print(fmt::format("WARNING: the record of what this run stopped is not up to date: {}\n",
                              saved.error().text));
}
