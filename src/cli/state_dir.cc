/*
 * Gives a run its identity for the records: the boot it runs in, a name, and a header with its
 * process id and the time. Process ids are reused, so the id alone would not tell two runs apart.
 */
#include "cli/state_dir.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "probes/host_fs.h"

std::string currentBootId(const HostFs& fs) {
  Result<std::string> id = fs.ReadFile("/proc/sys/kernel/random/boot_id");
  if (!id) return "unknown";
  std::string text = *id;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // "ab-12\n" gives "ab-12"; "ab 12", or a file of newlines only, gives "unknown".
  return text.empty() || text.find_first_of(" \t\n") != std::string::npos ? "unknown" : text;
}

// The recovery takes for a record only a name of this shape: "run-" and
// letters, digits and dashes.
std::string newRecordName() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("run-{}-{}", ::getpid(), std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

RecordHeader newRecordHeader(std::string bootId) {
  std::time_t now = std::time(nullptr);
  return RecordHeader{std::move(bootId), ::getpid(), fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(now))};
}
