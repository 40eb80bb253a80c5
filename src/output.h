#pragma once
#include <string>
#include <string_view>

/// Where the report goes. Abstract so tests can capture the exact bytes.
class Output {
 public:
  virtual ~Output() = default;
  // Must reach its destination before returning: many lines are left open
  // while a slow step runs, and the operator has to see them at once.
  virtual void Print(std::string_view text) = 0;
};

/// Writes straight to a file descriptor with write(2): no buffer to flush.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd(fd) {}
  void Print(std::string_view text) override;

 private:
  int fd;
};

/// Collects everything printed; for tests.
class StringOutput : public Output {
 public:
  void Print(std::string_view t) override { text.append(t); }
  std::string text;
};
