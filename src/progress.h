#pragma once
#include <string_view>

/// How far the run has got, for `systemctl status` while it runs: a short
/// present-tense text ("restarting container web1: stopping"), each one in
/// place of the last. Only a view of the run: nothing waits for it or
/// depends on its having been seen, and it never fails the run.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Status(std::string_view text) = 0;
};

/// Tells no one: for callers and tests that do not watch the run's progress.
class NoProgress : public Progress {
 public:
  void Status(std::string_view) override {}
};

inline Progress& noProgress() {
  static NoProgress none;
  return none;
}
