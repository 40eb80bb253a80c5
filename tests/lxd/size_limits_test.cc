// The size limits of the daemon's replies and WebSocket messages, through
// the adaptor.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string_view>

#include <fmt/format.h>

#include "fake_lxd/fake_lxd.h"
#include "lxd/local_lxc_fixture.h"
#include "lxd/size_limits.h"

using namespace std::chrono_literals;

namespace {

// The process's peak resident memory since the last reset, in bytes.
long long peakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A reply or WebSocket message over its size limit fails its call at once
// with an error that says so. One that only announces a huge size (1 TiB,
// 2^62) takes no memory for it; one a byte over the limit is given up at the
// limit; one exactly at the limit is still read.
TEST_F(LocalLxcTest, RepliesAndMessagesOverTheirLimitFailTheCall) {
  constexpr std::uint64_t TiB = std::uint64_t{1} << 40, huge = std::uint64_t{1} << 62;
  // The server information padded to `size` bytes with JSON's white space.
  auto serverInfo = [](std::uint64_t size) {
    std::string body = R"({"type":"sync","metadata":{"environment":{"server_pid":77}}})";
    body.resize(size, ' ');
    return body;
  };
  auto pid = [](LocalLXC& l) {
    Result<std::int64_t> r = l.GetServerPid();
    return r ? fmt::format("pid {}", *r) : r.error().text;
  };
  auto exec = [](LocalLXC& l) {
    CommandResult r = l.ExecCommand("web1", {"run"}, CommandKind::Measuring);
    return r.error ? r.error->text : fmt::format("{} bytes of output", r.output.size());
  };
  // An output that is not kept, as the socket count takes it: only the
  // message's own limit applies.
  auto execInto = [](LocalLXC& l) {
    struct Bytes : OutputSink {
      std::size_t n = 0;
      bool Write(std::string_view part) override {
        n += part.size();
        return true;
      }
    } bytes;
    CommandResult r = l.ExecCommandInto("web1", {"run"}, CommandKind::Measuring, bytes);
    return r.error ? r.error->text : fmt::format("{} bytes of output", bytes.n);
  };
  const std::string tooLargeReply = "GET /1.0 on SOCKET: the daemon's reply is larger than 16 MiB";
  const std::string tooLargeEvent = "websocket /1.0/events on SOCKET: the daemon's message is larger than 16 MiB";
  // The command goes on long after the event streams failed. (A state
  // change would be followed by reading its operation instead.)
  auto slowCommand = [](FakeLxd& f) { f.setExec("web1: run", {.runTime = 5s}); };
  // What the daemon really sends: a header that announces the size and
  // hardly anything of it; a byte over the limit; the limit exactly.
  enum class Sent { Announcement, OverLimit, AtLimit };
  struct Case {
    std::string name;
    std::function<void(FakeLxd&)> setup;
    std::function<std::string(LocalLXC&)> call;
    std::string want;
    Sent sent = Sent::OverLimit;
  } cases[] = {
      {"reply announcing 1 TiB", [](FakeLxd& f) { f.setReply("GET /1.0", {.body = "{", .announcedLength = TiB}); },
       pid, "failed to get LXD info: " + tooLargeReply, Sent::Announcement},
      {"reply announcing 2^62", [](FakeLxd& f) { f.setReply("GET /1.0", {.body = "{", .announcedLength = huge}); },
       pid, "failed to get LXD info: " + tooLargeReply, Sent::Announcement},
      {"reply a byte over, its length announced",
       [&](FakeLxd& f) {
         f.setReply("GET /1.0", {.body = serverInfo(kMaxReplyBytes + 1), .announcedLength = kMaxReplyBytes + 1});
       },
       pid, "failed to get LXD info: " + tooLargeReply},
      {"reply a byte over, chunked",
       [&](FakeLxd& f) { f.setReply("GET /1.0", {.body = serverInfo(kMaxReplyBytes + 1)}); }, pid,
       "failed to get LXD info: " + tooLargeReply},
      {"reply at the limit, chunked",
       [&](FakeLxd& f) { f.setReply("GET /1.0", {.body = serverInfo(kMaxReplyBytes)}); }, pid, "pid 77", Sent::AtLimit},
      {"stream handshake refused with a reply announcing 1 TiB",
       [&](FakeLxd& f) {
         f.setReply("WS /1.0/events*",
                    {.status = 500, .body = R"({"type":"error","error":"no"})", .announcedLength = TiB});
         slowCommand(f);
       },
       exec,
       "error while waiting for command completion: websocket /1.0/events on SOCKET: the daemon's reply is larger "
       "than 8 MiB",
       Sent::Announcement},
      {"event frame announcing 2^62",
       [&](FakeLxd& f) {
         f.setOversizedEvents(huge);
         slowCommand(f);
       },
       exec, "error while waiting for command completion: " + tooLargeEvent, Sent::Announcement},
      {"event a byte over",
       [&](FakeLxd& f) {
         f.setOversizedEvents(kMaxMessageBytes + 1);
         slowCommand(f);
       },
       exec, "error while waiting for command completion: " + tooLargeEvent},
      // Per message: a longer output in several messages is read whole.
      {"output message a byte over",
       [](FakeLxd& f) {
         f.setExec("web1: run", {.stdoutData = std::string(kMaxMessageBytes + 1, 'x'), .chunk = kMaxMessageBytes + 1});
       },
       exec,
       "error while waiting for command completion: standard output stream broken: websocket "
       "/1.0/operations/ID/websocket on SOCKET: the daemon's message is larger than 16 MiB"},
      {"output message at the limit, then more",
       [](FakeLxd& f) {
         f.setExec("web1: run", {.stdoutData = std::string(kMaxMessageBytes + 100, 'x'), .chunk = kMaxMessageBytes});
       },
       execInto, fmt::format("{} bytes of output", kMaxMessageBytes + 100), Sent::AtLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLxd daemon;
    daemon.addContainer("web1");
    LocalLXC fresh(daemon.socketPath());
    ASSERT_TRUE(fresh.Connect());
    c.setup(daemon);
    resetPeakResident();
    const long long before = peakResident();
    auto start = std::chrono::steady_clock::now();
    std::string got = c.call(fresh);
    auto took = std::chrono::steady_clock::now() - start;
    // Given up with the header that announces too much, taking nothing for
    // it; or once the limit is reached, with no wait for a limit of time.
    // One at the limit takes its time to be read.
    if (c.sent == Sent::Announcement) {
      EXPECT_LT(took, 2s);
      EXPECT_LT(peakResident() - before, 16 << 20);
    } else if (c.sent == Sent::OverLimit) {
      EXPECT_LT(took, 5s);
    }
    for (std::size_t at; (at = got.find(daemon.socketPath())) != std::string::npos;)
      got.replace(at, daemon.socketPath().size(), "SOCKET");
    EXPECT_EQ(std::regex_replace(got, std::regex("/1\\.0/operations/[0-9a-f-]+/"), "/1.0/operations/ID/"), c.want);
  }
}

}  // namespace
