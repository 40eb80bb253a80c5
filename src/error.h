#pragma once
// Errors travel as values: nothing throws across our modules.
#include <expected>
#include <string>
#include <utility>

// What went wrong, for code to branch on; the text is for people and may be
// reworded or wrapped at will. Each kind's contract says what a caller may
// conclude from it.
enum class ErrorKind {
  // Nothing more is known than the text. What `Error{"text"}` gets.
  Unknown,
  // A wait's limit passed before what it waited for was seen to end. What
  // was asked may still be under way, or may have completed just then: the
  // caller must not assume either (a stop given up on may yet finish).
  DeadlineExceeded,
  // A signal asked the run to stop, and the wait gave up at once. As with a
  // deadline, what was asked may still be under way.
  Cancelled,
  // A connection to the daemon failed or ended before its reply or its end
  // marker: what arrived is incomplete. Asking again may succeed.
  BrokenStream,
  // The daemon answered, and said no: an error reply, a refused handshake,
  // an operation that ended with an error. Asking again the same way will
  // not help.
  Refused,
  // The daemon does not know the thing asked about (HTTP 404).
  NotFound,
  // A program was ended by a signal not of its limit's sending. As with a
  // deadline, what it was asked to do may be under way or half done.
  Killed,
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Unknown;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{std::move(text), kind});
}

// `cause` with context added: `text` is the whole new text (each report line
// has its own fixed wording, so nothing is put between the parts here), and
// the kind stays, so that a caller further up can still branch on it.
inline std::unexpected<Error> wrap(const Error& cause, std::string text) {
  return std::unexpected(Error{std::move(text), cause.kind});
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
