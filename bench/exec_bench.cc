// One measurement of bench/exec-bench per process, so each peak RSS is its own.
// The daemon's socket comes from LXD_SOCKET. Each mode prints one line of
// figures: milliseconds (per exec for N), peak RSS in KiB, and a count.
//
//   exec_bench checker-big CONTAINER CMD...  the socket count: the output's lines naming
//                                            asterisk counted as they arrive
//   exec_bench floor-big CONTAINER CMD...    a raw client: the exec and its streams on
//                                            the transport, stdout read and dropped
//   exec_bench checker-short CONTAINER N     N ExecCommand calls of `true`
//   exec_bench floor-short CONTAINER N       N raw-client execs of `true`
//   exec_bench child N CMD...                CMD (run by sh -c) N times, stdout to /dev/null
//
// With LOCKED=1 in the environment, the checker modes first lock the
// process's memory as the checker does, and checker-big adds the locked
// memory (VmLck, KiB) at its end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lxd/local_lxc.h"
#include "platform/memory_lock.h"
#include "lxd/lxd_api.h"
#include "lxd/lxd_client.h"
#include "lxd/lxd_transport.h"
#include "probes/inventory.h"
#include "probes/tenant.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long maxRssKiB(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return ru.ru_maxrss;
}

long lockedKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmLck: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

int die(const std::string& text) {
  std::fprintf(stderr, "exec_bench: %s\n", text.c_str());
  return 1;
}

std::string socketPath() {
  const char* socket = std::getenv("LXD_SOCKET");
  return socket ? socket : "";
}

// Reads one stream to its end marker into a reused buffer, running its loop
// meanwhile; the bytes read.
Result<std::size_t> drain(WsConnection& ws, IoLoop& loop) {
  static char buffer[1 << 20];
  std::size_t total = 0;
  std::optional<Result<std::size_t>> end;
  std::function<void(Result<WsPart>)> onPart = [&](Result<WsPart> part) {
    if (!part)
      end = Result<std::size_t>(std::unexpected(part.error()));
    else if (part->kind != WsMessage::Kind::Binary)
      end = total;
    else {
      total += part->size;
      ws.ReadPartAsync(buffer, onPart);
    }
  };
  ws.ReadPartAsync(buffer, onPart);
  if (Result<void> ran = loop.Run([&] { return end.has_value(); }, std::nullopt); !ran)
    return std::unexpected(ran.error());
  return *end;
}

// The least any client does for an exec with output: the request, the four
// streams, the output read to its end on this thread, the daemon's own wait.
// No event stream, no threads, nothing kept.
Result<std::size_t> rawExec(LxdTransport& transport, const std::string& container,
                            const std::vector<std::string>& command) {
  Result<HttpReply> reply = transport.Request("POST", "/1.0/instances/" + container + "/exec", execBody(command));
  if (!reply) return std::unexpected(reply.error());
  Result<Operation> op = parseOperation(*reply);
  if (!op) return std::unexpected(op.error());
  std::unique_ptr<WsConnection> control, out, err;
  std::shared_ptr<IoLoop> loop = transport.NewLoop();
  for (const char* name : {"control", "0", "1", "2"}) {
    std::string target =
        "/1.0/operations/" + op->id + "/websocket?secret=" + escapePathSegment(op->fds[name]);
    bool in = std::string_view(name) == "0";
    Result<std::unique_ptr<WsConnection>> ws = transport.OpenWebSocket(target, in ? WsMode::Duplex : WsMode::ReadOnly, loop);
    if (!ws) return std::unexpected(ws.error());
    if (in) {
      if (Result<void> sent = (*ws)->WriteText(""); !sent) return std::unexpected(sent.error());
      (*ws)->Close();
    }
    (std::string_view(name) == "control" ? control : std::string_view(name) == "1" ? out : err) = std::move(*ws);
  }
  Result<std::size_t> bytes = drain(*out, *loop);
  if (!bytes) return bytes;
  if (Result<std::size_t> e = drain(*err, *loop); !e) return e;
  Result<HttpReply> wait = transport.Request("GET", "/1.0/operations/" + op->id + "/wait", "");
  if (!wait) return std::unexpected(wait.error());
  return bytes;
}

// `child N CMD...`: CMD by sh -c, N times, its output dropped.
int benchChild(const std::vector<std::string>& args) {
  int n = std::atoi(args[1].c_str());
  std::string cmd;
  for (std::size_t i = 2; i < args.size(); ++i) cmd += (i > 2 ? " " : "") + args[i];
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return die("child failed: " + cmd);
  }
  std::printf("%.2f %ld 0\n", msSince(start) / n, maxRssKiB(RUSAGE_CHILDREN));
  return 0;
}

// `floor-big` and `floor-short`: the raw client.
int benchFloor(const std::string& mode, const std::vector<std::string>& args, const std::string& container,
               const std::vector<std::string>& command) {
  std::unique_ptr<LxdTransport> transport = makeUnixSocketTransport(socketPath());
  int n = mode == "floor-short" ? std::atoi(args[2].c_str()) : 1;
  std::size_t bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    Result<std::size_t> got =
        rawExec(*transport, container, mode == "floor-short" ? std::vector<std::string>{"true"} : command);
    if (!got) return die(got.error().text);
    bytes += *got;
  }
  std::printf("%.2f %ld %zu\n", msSince(start) / n, maxRssKiB(RUSAGE_SELF), bytes);
  return 0;
}

// `checker-short` and `checker-big`: the checker's own client.
int benchChecker(const std::string& mode, const std::vector<std::string>& args, const std::string& container,
                 const std::vector<std::string>& command) {
  const char* locked = std::getenv("LOCKED");
  if (locked && std::string(locked) == "1" && !lockMemory()) return die("mlockall refused");
  LocalLXC lxc(socketPath());
  if (Result<void> r = lxc.Connect(); !r) return die(r.error().text);

  if (mode == "checker-short") {
    int n = std::atoi(args[2].c_str());
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      CommandResult r = lxc.ExecCommand(container, {"true"}, CommandKind::Measuring);
      if (r.error || r.returnCode != 0) return die(r.error ? r.error->text : "non-zero exit");
    }
    std::printf("%.2f %ld 0\n", msSince(start) / n, maxRssKiB(RUSAGE_SELF));
    return 0;
  }

  auto start = Clock::now();
  AsteriskSocketCounter counter;
  CommandResult r = lxc.ExecCommandInto(container, command, CommandKind::Measuring, counter);
  if (r.error || r.returnCode != 0) return die(r.error ? r.error->text : "non-zero exit");
  long execRss = maxRssKiB(RUSAGE_SELF);
  auto count = static_cast<std::size_t>(counter.End());
  // The time and peak of the whole read-and-count; the exec's own peak after
  // (the same now that the count takes the output as it arrives).
  std::printf("%.2f %ld %zu %ld %ld\n", msSince(start), maxRssKiB(RUSAGE_SELF), count, execRss, lockedKiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return die("usage: exec_bench MODE CONTAINER N|CMD... | child N CMD...");
  const std::string mode = args[0];
  if (mode == "child") return benchChild(args);
  const std::string container = args[1];
  const std::vector<std::string> command(args.begin() + 2, args.end());
  if (mode == "floor-big" || mode == "floor-short") return benchFloor(mode, args, container, command);
  if (mode == "checker-short" || mode == "checker-big") return benchChecker(mode, args, container, command);
  return die("unknown mode " + mode);
}
