#pragma once
// What a fake container manager hands back for one command, taken from a fuzz
// input: the first byte picks the exit code and whether the command wrote to
// its standard error; the rest is the output (or that error text). So plain
// command output with one byte in front is a seed.
#include <cstdint>
#include <limits>
#include <string>

#include "lxd/lxc.h"

inline CommandResult commandResult(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return CommandResult{0, "", std::nullopt};
  constexpr std::int64_t codes[8] = {0, 0, 0, 0, 1, -1, 255, std::numeric_limits<std::int64_t>::min()};
  std::uint8_t control = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  CommandResult r{codes[control & 7], "", std::nullopt};
  if (control & 8)
    r.error = Error{std::move(rest)};
  else
    r.output = std::move(rest);
  return r;
}
