#pragma once
// Errors travel as values: nothing throws across our modules.
#include <expected>
#include <string>
#include <utility>

struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

#include <optional>

// A run step's result as the run sees it: the error it returns, and whether
// something it set out to do failed although it returns no error (the failure
// has already been printed on the report). Either makes the exit status 1;
// dropping one unread would lose a failure.
struct [[nodiscard]] Outcome {
  std::optional<Error> error;
  bool failedAndReported = false;
};
