#pragma once
// The daemon's status codes for instances and operations, under the names
// LXD's own client gives them. Only the ones this program meets.
#include <cstdint>

namespace lxd {

enum StatusCode : std::int64_t {
  Stopped = 102,
  Running = 103,
  Frozen = 110,
  Success = 200,  // an operation that ended well
};

// An operation with a code from 200 on has ended and will not change again.
constexpr bool isFinal(std::int64_t code) { return code >= 200; }

}  // namespace lxd
