/*
 * Holds the table that ties each kind of stopped step to its record line, its report name and its
 * start action, plus the check whether a failed start still matters. Other code reaches a row
 * through undoStep, which indexes by kind, while stepOfLine searches the rows by their text.
 * recordLine and stepOfLine are inverses for names that recordableName accepts.
 */
#include "remediation/undo_steps.h"

#include <fmt/format.h>

#include <array>

#include "lxd/lxc.h"
#include "remediation/product_server.h"
#include "remediation/restart.h"
#include "remediation/tenant_units.h"

namespace {

constexpr std::string_view kGone = "not possible: the container no longer exists";

Result<void> startContainer(const StoppedStep& s, const StepSeams& seams) {
  auto notStarted = [&](const Error& e) {
    return wrap(e, fmt::format("container {} was not started again: {}", s.container, e.text));
  };
  // A stop the dead run left under way in the daemon is waited for first:
  // started before its end, the container would be found running, and the
  // stop would then leave it down. Starting a running container changes
  // nothing.
  if (seams.earlierChangesUnknown)
    if (Result<void> r = seams.lxc->SettleContainer(s.container); !r) return notStarted(r.error());
  if (Result<void> r = seams.lxc->StartContainer(s.container); !r) return notStarted(r.error());
  return {};
}

std::optional<std::string> containerMoot(const StoppedStep&, const Error& failed, const StepSeams&) {
  // Only a missing container settles the matter; after another failure the step still applies.
  if (failed.kind == ErrorKind::NotFound) return std::string(kGone);
  return std::nullopt;
}

Result<void> startNorvadAgain(const StoppedStep& s, const StepSeams& seams) {
  return runNorvad(*seams.lxc, s.container, systemctl::norvadStart);
}

// The failed start says little (the daemon refuses an exec in a stopped
// container as it refuses many things): the container's state decides.
std::optional<std::string> norvadMoot(const StoppedStep& s, const Error&, const StepSeams& seams) {
  Result<bool> stopped = seams.lxc->ContainerStopped(s.container);
  // If the state cannot be read, the step counts as still applicable, unless the container is
  // gone.
  if (!stopped) {
    if (stopped.error().kind == ErrorKind::NotFound) return std::string(kGone);
    return std::nullopt;
  }
  if (*stopped) return "not needed: the container is stopped, and norvad starts when it boots";
  // The container is running, so the failed start was a real failure.
  return std::nullopt;
}

// Uses only the runner, so seams.lxc may be null for this step; the container and norvad starts
// dereference it.
Result<void> startServerAgain(const StoppedStep&, const StepSeams& seams) { return startProductServer(seams.runner); }

// In the order of the kinds.
constexpr std::array<UndoStep, 3> kSteps{{
    {.kind = StoppedStep::Kind::Container,
     .line = "stopped container ",
     .what = "container ",
     .named = true,
     .interruptedIn = "",
     .startsWithContainer = false,
     .start = startContainer,
     .moot = containerMoot},
    {.kind = StoppedStep::Kind::Norvad,
     .line = "stopped norvad in ",
     .what = "norvad in container ",
     .named = true,
     .interruptedIn = "in container ",
     .startsWithContainer = true,
     .start = startNorvadAgain,
     .moot = norvadMoot},
    {.kind = StoppedStep::Kind::ProductServer,
     .line = "stopped quarnel-server.service",
     .what = "quarnel-server.service",
     .named = false,
     .interruptedIn = "",
     .startsWithContainer = false,
     .start = startServerAgain,
     .moot = nullptr},
}};

// Evaluated at compile time: a row out of place would make undoStep return another kind's texts
// and actions.
constexpr bool inKindOrder() {
  for (std::size_t i = 0; i < kSteps.size(); ++i)
    if (static_cast<std::size_t>(kSteps[i].kind) != i) return false;
  return true;
}
static_assert(inKindOrder(), "one row per kind, in the kinds' order");

}  // namespace

const UndoStep& undoStep(StoppedStep::Kind kind) { return kSteps.at(static_cast<std::size_t>(kind)); }

std::string recordLine(const StoppedStep& s) {
  const UndoStep& row = undoStep(s.kind);
  return row.named ? fmt::format("{}{}", row.line, s.container) : std::string(row.line);
}

std::optional<StoppedStep> stepOfLine(std::string_view line) {
  // No row's text is a prefix of another's, so at most one row can match and their order does not
  // matter here.
  for (const UndoStep& row : kSteps) {
    if (!row.named) {
      // An unnamed step must match the whole line; trailing text makes it unknown.
      if (line == row.line) return StoppedStep{row.kind, ""};
    } else if (line.starts_with(row.line) && recordableName(line.substr(row.line.size()))) {
      // "stopped norvad in web1" gives the Norvad kind with "web1"; with nothing after the prefix,
      // the empty name is refused.
      return StoppedStep{row.kind, std::string(line.substr(row.line.size()))};
    }
  }
  return std::nullopt;
}

std::string what(const StoppedStep& s) {
  const UndoStep& row = undoStep(s.kind);
  return row.named ? fmt::format("{}{}", row.what, s.container) : std::string(row.what);
}
