// The command-line reader on arbitrary argument vectors. Beyond not crashing:
// whatever it accepts must read back the same when printed as the options an
// operator would type.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_line.h"

namespace {

// Arguments are the input split at NUL bytes, as the kernel hands them over.
std::vector<std::string> splitArgs(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < 64) {
    std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

CommandLine read(const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return readCommandLine(views);
}

// The shortest text that reads back as the same double; "nan" for every NaN,
// since the reader takes no sign on it.
std::string floatText(double d) { return std::isnan(d) ? "nan" : fmt::format("{}", d); }

bool sameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

[[noreturn]] void mismatch(const char* what, const std::string& args) {
  fmt::print(stderr, "{} did not read back the same from: {}\n", what, args);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CommandLine first = read(splitArgs(data, size));
  const Options* o = std::get_if<Options>(&first);
  if (o == nullptr) {
    if (const auto* e = std::get_if<CommandLineError>(&first); e && e->text.empty()) std::abort();
    return 0;
  }

  const QuarnelSwapConf& c = o->conf;
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::vector<std::string> again{
      fmt::format("-version={}", b(o->showVer)),          fmt::format("--verbose={}", b(c.verbose)),
      fmt::format("-max-total={}", floatText(c.maxTotal)), fmt::format("-max-cont={}", c.maxCont),
      fmt::format("-lxd-restart={}", b(c.lxdRestart)),    "-max-lxd-ram",
      fmt::format("{}", c.lxdResMax),                      fmt::format("-ast-restart={}", b(c.astRestart)),
      fmt::format("-max-ast-ports={}", c.astPortsMax),     "-mode=" + o->mode,
      fmt::format("-dry-run={}", b(c.dryRun)),             fmt::format("-force={}", b(c.force)),
  };
  std::string shown = fmt::format("{}", fmt::join(again, " "));
  CommandLine second = read(again);
  const Options* p = std::get_if<Options>(&second);
  if (p == nullptr) mismatch("the accepted options", shown);
  const QuarnelSwapConf& d = p->conf;
  if (p->showVer != o->showVer || d.verbose != c.verbose || d.lxdRestart != c.lxdRestart ||
      d.astRestart != c.astRestart || d.dryRun != c.dryRun || d.force != c.force)
    mismatch("a switch", shown);
  if (!sameDouble(d.maxTotal, c.maxTotal)) mismatch("max-total", shown);
  if (d.maxCont != c.maxCont || d.lxdResMax != c.lxdResMax || d.astPortsMax != c.astPortsMax)
    mismatch("an integer", shown);
  if (p->mode != o->mode) mismatch("mode", shown);
  if (cleanUpMode(o->mode).has_value() != (o->mode == "system" || o->mode == "container")) std::abort();
  return 0;
}
