#include "cli/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <limits>
#include <vector>

#include "quote.h"

namespace {

// Where an option's value goes; the kind of option follows from the type.
using Target = std::variant<bool*, std::int64_t*, double*, std::string*>;

struct Option {
  std::string_view name;
  std::string_view help;
  Target target;
};

// The options in the order they are declared. Defaults are whatever `o` holds,
// so the listing shows the defaults of QuarnelSwapConf and Options.
std::array<Option, 11> optionsOf(Options& o) {
  QuarnelSwapConf& c = o.conf;
  return {{
      {"version", "show the program version and exit", &o.showVer},
      {"verbose", "print swap usage info for each container", &c.verbose},
      {"max-total", "maximum allowed swap memory usage (in %)", &c.maxTotal},
      {"max-cont", "maximum swap memory space usage for a container(in KiB)", &c.maxCont},
      {"lxd-restart",
       "whether or not restart the LXD service if it consumes residential RAM more than defined in "
       "-max-lxd-ram.",
       &c.lxdRestart},
      {"max-lxd-ram", "maximum allowed residential RAM for the LXD service (in KiB)", &c.lxdResMax},
      {"ast-restart",
       "whether or not restart the Asterisk service if it has open leaked UDP ports more than defined "
       "in -max-ast-ports",
       &c.astRestart},
      {"max-ast-ports", "maximum allowed Asterisk open leaked UDP ports", &c.astPortsMax},
      {"mode",
       "'container' - restart containers with high swap usage;\n'system' - restart containers until "
       "the max-total is achieved. After that, the 'container' option is performed.",
       &o.mode},
      {"dry-run", "don't restart the tenants", &c.dryRun},
      {"force", "force container restarting regardless it's status", &c.force},
  }};
}

enum class Bad { Syntax, Range };

std::string_view reason(Bad bad) { return bad == Bad::Syntax ? "parse error" : "value out of range"; }

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDecimal(char c) { return c >= '0' && c <= '9'; }

// 0-9 for digits, 10-35 for letters, 99 for anything else.
unsigned digitValue(char c) {
  if (isDecimal(c)) return unsigned(c - '0');
  if (lower(c) >= 'a' && lower(c) <= 'z') return unsigned(lower(c) - 'a' + 10);
  return 99;
}

// Underscores may only separate digits, or a base prefix from a digit. `s`
// has its sign removed.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDecimal(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

std::string_view withoutSign(std::string_view s, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  return s;
}

// Decimal, 0x/0X hexadecimal, 0b/0B binary, 0o/0O or bare leading 0 octal.
// A value that is not such a number is a syntax error even when its digits
// would also overflow.
std::expected<std::int64_t, Bad> parseInt(std::string_view s) {
  bool negative;
  std::string_view body = withoutSign(s, negative);
  if (body.empty()) return std::unexpected(Bad::Syntax);
  unsigned base = 10;
  std::string_view digits = body;
  if (body[0] == '0') {
    char p = body.size() >= 3 ? lower(body[1]) : '\0';
    base = p == 'b' ? 2 : p == 'x' ? 16 : 8;
    digits.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  bool underscores = false;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (digitValue(c) >= base) return std::unexpected(Bad::Syntax);
  }
  if (underscores && !underscoresOk(body)) return std::unexpected(Bad::Syntax);

  constexpr std::uint64_t maxU = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c == '_') continue;
    unsigned d = digitValue(c);
    if (n > (maxU - d) / base) return std::unexpected(Bad::Range);
    n = n * base + d;
  }
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // magnitude of the smallest int64
  if (negative ? n > limit : n >= limit) return std::unexpected(Bad::Range);
  // Unsigned negation then conversion is exact for every magnitude up to 2^63.
  return static_cast<std::int64_t>(negative ? 0 - n : n);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Checks a decimal or hexadecimal floating-point number: sign, digits with an
// optional point, optional exponent ("e" for decimal; "p", required, for
// hexadecimal), and underscores between digits.
bool floatSyntaxOk(std::string_view s) {
  bool negative;
  std::string_view body = withoutSign(s, negative);
  std::size_t i = 0;
  bool hex = false;
  if (body.size() > 2 && body[0] == '0' && lower(body[1]) == 'x') {
    hex = true;
    i = 2;
  }
  bool sawDot = false, sawDigits = false, underscores = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !sawDot) {
      sawDot = true;
    } else if (isDecimal(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  if (i < body.size() && lower(body[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (i >= body.size() || !isDecimal(body[i])) return false;
    for (; i < body.size() && (isDecimal(body[i]) || body[i] == '_'); ++i)
      if (body[i] == '_') underscores = true;
  } else if (hex) {
    return false;  // without its binary exponent a hexadecimal mantissa is ambiguous
  }
  if (i != body.size()) return false;
  return !underscores || underscoresOk(body);
}

std::expected<double, Bad> parseFloat(std::string_view s) {
  bool negative;
  std::string_view body = withoutSign(s, negative);
  if (equalsIgnoreCase(body, "inf") || equalsIgnoreCase(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // The sign of a not-a-number means nothing, but the option's text allows one.
  if (equalsIgnoreCase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!floatSyntaxOk(s)) return std::unexpected(Bad::Syntax);

  std::string clean;
  clean.reserve(s.size());
  for (char c : s)
    if (c != '_') clean += c;
  // strtod, unlike from_chars, tells overflow (a huge value) from underflow
  // (a tiny one), and only overflow is an error. The program never changes the
  // "C" locale, so the decimal point is ".".
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::unexpected(Bad::Syntax);
  if (std::isinf(v)) return std::unexpected(Bad::Range);
  return v;
}

// Sets the value of an option that takes one; the error is the reason text.
std::optional<std::string_view> setValue(const Target& target, std::string_view value) {
  if (std::int64_t* const* i = std::get_if<std::int64_t*>(&target)) {
    auto v = parseInt(value);
    if (!v) return reason(v.error());
    **i = *v;
  } else if (double* const* d = std::get_if<double*>(&target)) {
    auto v = parseFloat(value);
    if (!v) return reason(v.error());
    **d = *v;
  } else if (std::string* const* t = std::get_if<std::string*>(&target)) {
    **t = std::string(value);
  }
  return std::nullopt;
}

}  // namespace

CommandLine readCommandLine(std::span<const std::string_view> args) {
  Options result;
  std::array<Option, 11> options = optionsOf(result);
  std::size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first operand, "-" included, ends the options
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) break;  // "--" ends the options; what follows is not read
      name.remove_prefix(1);
    }
    if (name[0] == '-' || name[0] == '=') return CommandLineError{fmt::format("bad flag syntax: {}", arg)};
    ++next;

    std::optional<std::string_view> value;
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return HelpRequest{};
    auto option = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
    if (option == options.end()) return CommandLineError{fmt::format("flag provided but not defined: -{}", name)};

    if (bool* const* flag = std::get_if<bool*>(&option->target)) {
      // A switch never takes the next argument: "-verbose false" ends the options at "false".
      if (!value) {
        **flag = true;
        continue;
      }
      std::optional<bool> b = parseBool(*value);
      if (!b)
        return CommandLineError{fmt::format("invalid boolean value {} for -{}: parse error", quoted(*value), name)};
      **flag = *b;
      continue;
    }
    if (!value) {
      if (next == args.size()) return CommandLineError{fmt::format("flag needs an argument: -{}", name)};
      value = args[next++];
    }
    if (std::optional<std::string_view> why = setValue(option->target, *value))
      return CommandLineError{fmt::format("invalid value {} for flag -{}: {}", quoted(*value), name, *why)};
  }
  return result;
}

std::string usage(std::string_view program) {
  Options defaults;
  std::array<Option, 11> options = optionsOf(defaults);
  std::sort(options.begin(), options.end(), [](const Option& a, const Option& b) { return a.name < b.name; });

  std::string text = fmt::format("Usage of {}:\n", program);
  for (const Option& o : options) {
    std::string kind, shown;
    if (auto* i = std::get_if<std::int64_t*>(&o.target)) {
      kind = " int";
      if (**i != 0) shown = fmt::format(" (default {})", **i);
    } else if (auto* d = std::get_if<double*>(&o.target)) {
      kind = " float";
      if (**d != 0) shown = fmt::format(" (default {})", **d);
    } else if (auto* t = std::get_if<std::string*>(&o.target)) {
      kind = " string";
      if (!(*t)->empty()) shown = fmt::format(" (default {})", quoted(**t));
    }
    std::string help;
    for (char c : o.help) help += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    text += fmt::format("  -{}{}\n    \t{}{}\n", o.name, kind, help, shown);
  }
  return text;
}

std::optional<CleanUpMode> cleanUpMode(std::string_view text) {
  if (text == "system") return CleanUpMode::SystemCleanup;
  if (text == "container") return CleanUpMode::ContainerCleanup;
  return std::nullopt;
}
