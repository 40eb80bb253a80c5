#pragma once
// The durable record of what this run has stopped and not yet started again.
// Written before each stop that the run undoes and cleared after the matching
// start, so that when the run dies (SIGKILL, a crash) the next run, or the
// recovery command the service runs after every run, can start those again.
// The file is plain text: `cat` tells what is pending.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/unique_fd.h"

class Output;

// One thing a run stops and starts again.
struct StoppedStep {
  // In the order they are started again: a tenant, then its service, then
  // the host's product server.
  enum class Kind { Container, Norvad, ProductServer };
  Kind kind = Kind::ProductServer;
  std::string container{};  // empty for the product server
  auto operator<=>(const StoppedStep&) const = default;
};

struct RecordHeader {
  std::string bootId;   // the host's boot when the run started
  std::int64_t pid = 0;
  std::string started;  // "2026-12-16 11:08:20 UTC"
};

// What a record tells beyond its steps, for the metrics of a run that died.
// Comment lines, so that an older version still reads the record and starts
// its steps.
// Now, in seconds since the epoch: the unit of the record's times and of
// the metrics'.
double secondsSinceEpoch();

struct RecordNotes {
  // When the product server was stopped, in seconds since the epoch: kept
  // while it is on the record.
  std::optional<double> serverStoppedAt{};
  // The run's end is accounted for, and these are what could not be started
  // again: the run ended in order and wrote its own metrics, or a recovery
  // after it was killed wrote them.
  bool endAccountedFor = false;
  auto operator<=>(const RecordNotes&) const = default;
};

struct ParsedRecord {
  RecordHeader header;
  std::vector<StoppedStep> steps;  // in the order they are started again
  RecordNotes notes{};
};

[[nodiscard]] std::string formatRecord(const RecordHeader& header, const std::vector<StoppedStep>& steps,
                                       const RecordNotes& notes = {});
// Strict: anything this version did not write is refused, so that nothing is
// started on a guess.
[[nodiscard]] Result<ParsedRecord> parseRecord(std::string_view text);

// A container name as the record can hold it: one that LXD itself accepts
// has nothing else in it.
[[nodiscard]] bool recordableName(std::string_view name);

// What a put-back reads and takes the started steps off: this run's record,
// or a dead run's.
class Journal {
 public:
  virtual ~Journal() = default;
  virtual const std::vector<StoppedStep>& Pending() const = 0;
  virtual void Started(const StoppedStep& step) = 0;
};

class RunRecord : public Journal {
 public:
  // Keeps nothing: a dry run, and tests that do not look at the record.
  RunRecord() = default;
  // The record NAME in DIR; failures to keep it go to `warnings`.
  RunRecord(std::string dir, std::string name, RecordHeader header, Output& warnings);
  ~RunRecord() override;
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // Takes the record's lock, which dies with this process. Until it is
  // taken, and when it cannot be, nothing is written: a run that cannot keep
  // its record still does its work (the record is a net, not a condition).
  void Claim();

  // Before a stop that the run will undo.
  void Stopping(const StoppedStep& step);
  // After the matching start, or when the step turned out to need none.
  void Started(const StoppedStep& step) override;

  // Also a step whose container's name the file cannot hold: this run still
  // starts it again.
  const std::vector<StoppedStep>& Pending() const override { return pending; }
  const std::string& Name() const { return name; }

 private:
  void save();

  std::string dir;
  std::string name;
  RecordHeader header;
  Output* warnings = nullptr;
  std::optional<UniqueFd> lock;
  bool written = false;
  std::vector<StoppedStep> pending;
  RecordNotes notes;
};
