#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "conf.h"

// What a command line that read cleanly asks for. `mode` is still text: the
// entry refuses a bad mode only after the whole line has been read.
struct Options {
  QuarnelSwapConf conf{};
  std::string mode = "system";
  bool showVer = false;
};

// -h or -help: print the usage listing and end with status 0.
struct HelpRequest {};

// The one-line message for a command line that did not read, without its line
// feed; the usage listing follows it and the process ends with status 2.
struct CommandLineError {
  std::string text;
};

using CommandLine = std::variant<Options, HelpRequest, CommandLineError>;

// Reads the arguments that follow the program's name. It prints nothing and
// never ends the process, so it can be tested and fuzzed on its own.
[[nodiscard]] CommandLine readCommandLine(std::span<const std::string_view> args);

// The usage listing, `program` being the name the command was invoked by.
std::string usage(std::string_view program);

// "system" or "container", exactly as written.
std::optional<CleanUpMode> cleanUpMode(std::string_view text);
