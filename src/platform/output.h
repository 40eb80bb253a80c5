#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "wait_limits.h"

/// Where the report goes. Abstract so tests can capture the exact bytes.
class Output {
 public:
  virtual ~Output() = default;
  // Must be on its way to the destination when it returns, never held back:
  // many lines are left open while a slow step runs, and the operator has to
  // see them at once. Must not wait for a reader either: the run, which may
  // have a tenant stopped, never waits for its report.
  virtual void Print(std::string_view text) = 0;
};

/// Writes to a file descriptor with write(2) from a thread of its own, in the
/// order printed and the moment text is printed; nothing is kept back for
/// later. A reader that does not read (a pager on its first page, a terminal
/// paused with Ctrl-S, a stuck journal stream) holds only that thread, never
/// the run between a tenant's stop and its start. A write that fails (a
/// reader gone: EPIPE, with SIGPIPE kept off the writing thread) loses the
/// text it carried; later text is tried again. Print may come from any thread.
///
/// The destructor waits until everything printed is written (see Drain), so
/// every way out of main waits for the reader as a Unix command does, after
/// the run's work is done. The writing thread starts at the first Print, with
/// its own state and its own duplicate of the descriptor: should the drain
/// give up, it is left blocked in write(2), detached, touching nothing that
/// goes away, and the process still exits.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd, OutputLimits limits = {});
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  void Print(std::string_view text) override;

  // Waits until everything printed so far is written or lost to a failed
  // write, however long the reader takes; but once the run has been asked to
  // stop (cancelRequested), at most limits.drainAfterCancel longer. Whether
  // nothing was left unwritten.
  bool Drain();

  // The errno of the first write that failed, losing its text; 0 while none
  // has. The report was then not written whole, which the caller has to say:
  // the writer itself has nowhere to say it.
  int LostWriteError() const;

 private:
  struct Writer;
  bool startWriter();  // under the writer's lock
  static void* writeLoop(void* writer);

  const int fd;
  const OutputLimits limits;
  std::shared_ptr<Writer> writer;  // shared with the writing thread
};

/// Collects everything printed; for tests.
class StringOutput : public Output {
 public:
  void Print(std::string_view t) override { text.append(t); }
  std::string text;
};
