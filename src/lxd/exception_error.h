#pragma once
// The LXD adaptor returns its failures as values. What can still throw under
// it (an allocation that fails, a library's own exception) is caught where it arises and at the adaptor's public calls,
// and turned into an error value with this: an exception that escaped would
// end the run before its clean-up starts again what it stopped.
#include <exception>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "error.h"

// The error for the exception being handled (call it in a catch block only):
// the context, then "out of memory" for an allocation failure or else the
// exception's own text. Throws nothing: should even the text not fit in
// memory any more, it is "out of memory" alone, short enough to need no
// allocation of its own.
template <class... Args>
Error exceptionError(fmt::format_string<Args...> context, Args&&... args) noexcept {
  try {
    std::string reason;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      reason = "out of memory";
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "unknown exception";
    }
    return Error{fmt::format(context, std::forward<Args>(args)...) + reason};
  } catch (...) {
    return Error{"out of memory"};
  }
}
