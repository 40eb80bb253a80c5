#pragma once
// One row per kind of step that a run undoes: how its record writes it, how
// the report names it, how it is started again, and when it can no longer
// apply. A new undoable step is a StoppedStep::Kind and a row here.
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "remediation/run_record.h"

class LXC;
class ProcessRunner;

// What the start actions reach the host through.
struct StepSeams {
  // None at the run's end, which puts back only the product server.
  LXC* lxc;
  ProcessRunner& runner;
  // A dead run's changes are unknown to this process's adaptor: what the
  // daemon still has under way on a container is waited for first.
  bool earlierChangesUnknown;
};

struct UndoStep {
  StoppedStep::Kind kind;
  // On the record and in the report; the container's name follows where
  // the step has one.
  std::string_view line;
  std::string_view what;
  bool named;
  // Where an interrupted restart's error names the container, for a start
  // whose own error does not.
  std::string_view interruptedIn;
  // Comes back by itself when its container boots.
  bool startsWithContainer;
  // The error is the report's text.
  Result<void> (*start)(const StoppedStep& s, const StepSeams& seams);
  // Asked after a failed start of a dead run's step: why it cannot apply any
  // more, when it cannot. Such a step is taken off the record instead of
  // failing every later run.
  std::optional<std::string> (*moot)(const StoppedStep& s, const Error& failed, const StepSeams& seams);
};

[[nodiscard]] const UndoStep& undoStep(StoppedStep::Kind kind);

// The step's line on the record, and the step a record's line stands for.
[[nodiscard]] std::string recordLine(const StoppedStep& s);
[[nodiscard]] std::optional<StoppedStep> stepOfLine(std::string_view line);

// "container web1", "norvad in container web1", "quarnel-server.service".
[[nodiscard]] std::string what(const StoppedStep& s);
