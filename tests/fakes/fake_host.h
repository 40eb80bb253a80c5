#pragma once
// Every seam of one run faked, sharing one call log, bundled as the Host the
// remediation steps take: a temporary tree for the host's files, the fake
// container manager (or a real one a test passes in), host programs, the
// pause, the report, the product server on top of the fake programs, and
// the progress statuses.
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/temp_tree.h"
#include "host.h"
#include "platform/output.h"
#include "probes/host_fs.h"
#include "remediation/product_server.h"
#include "remediation/run_record.h"

class FakeHost {
 public:
  FakeHost() : host{fs, lxc, runner, sleeper, out, server, record, progress} {}
  // With another container manager: the adaptor against the fake daemon.
  explicit FakeHost(LXC& otherLxc) : host{fs, otherLxc, runner, sleeper, out, server, record, progress} {}
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  TempTree tree;
  CallLog log;
  FakeLXC lxc{log};  // not the host's when another was passed in
  FakeRunner runner{log};
  RecordingSleeper sleeper{log};
  StringOutput out;
  HostFs fs{tree.root};
  // Kept on disk in the tree, under var/lib, as the binary keeps it.
  StringOutput warnings;
  RunRecord record{tree.root + "/var/lib/quarnel-swap-checker", "run-test",
                   RecordHeader{"boot-1", 4242, "2026-12-16 11:00:00 UTC"}, warnings};
  ProductServer server{runner, out, record};
  RecordingProgress progress;
  Host host;
};

// The product server's stop and start as the call log shows them.
inline const std::string serverStop = "run /bin/systemctl stop quarnel-server.service";
inline const std::string serverStart = "run /bin/systemctl start quarnel-server.service";

// The parts one after the other: expected call sequences built from pieces.
inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The calls that measure a tenant before a restart: its active calls, then
// its disk use.
inline std::vector<std::string> measureCalls(const std::string& name) {
  return {"exec " + name + ": rasterisk -x core show channels count", "exec " + name + ": df /"};
}

// The calls of a restart that goes as planned, after its measurements and
// the product server's stop: norvad stopped, the container stopped, the
// pause, the container started.
inline std::vector<std::string> restartCalls(const std::string& name) {
  return {"exec " + name + ": /bin/systemctl stop norvad", "stop " + name + " force=false", "sleep 5s",
          "start " + name};
}
