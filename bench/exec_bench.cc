// Timing and peak memory of LocalLXC::ExecCommand, of the daemon alone, and of
// any other command (the lxc client), for bench/exec-bench.
//
//   exec_bench short CONTAINER N      N short commands in one process
//   exec_bench big CONTAINER BYTES    one command writing BYTES to stdout
//   exec_bench daemon CONTAINER N     N commands without streams: the daemon's own work
//   exec_bench child N CMD...         CMD run N times, its stdout to /dev/null
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/local_lxc.h"
#include "platform/lxd_transport.h"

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

int die(const std::string& text) {
  std::fprintf(stderr, "exec_bench: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return die("usage: exec_bench short|big|daemon CONTAINER N | child N CMD...");
  const std::string mode = args[0];

  if (mode == "child") {
    int n = std::atoi(args[1].c_str());
    std::vector<char*> cmd;
    for (std::size_t i = 2; i < args.size(); ++i) cmd.push_back(args[i].data());
    cmd.push_back(nullptr);
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execvp(cmd[0], cmd.data());
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return die("child failed");
    }
    std::printf("%.1f ms per call, peak RSS %ld KiB\n", msSince(start) / n, maxRssKiB(RUSAGE_CHILDREN));
    return 0;
  }

  const std::string container = args[1];
  LocalLXC lxc;
  if (Result<void> r = lxc.InitLXC(); !r) return die(r.error().text);

  if (mode == "short") {
    int n = std::atoi(args[2].c_str());
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      CommandResult r = lxc.ExecCommand(container, {"true"});
      if (r.error || r.returnCode != 0) return die(r.error ? r.error->text : "non-zero exit");
    }
    std::printf("%.1f ms per call, peak RSS %ld KiB\n", msSince(start) / n, maxRssKiB(RUSAGE_SELF));
    return 0;
  }

  if (mode == "big") {
    const std::string bytes = args[2];
    auto start = Clock::now();
    CommandResult r = lxc.ExecCommand(container, {"head", "-c", bytes, "/dev/zero"});
    double ms = msSince(start);
    if (r.error || r.output.size() != std::stoull(bytes)) return die(r.error ? r.error->text : "short output");
    std::printf("%.0f ms, %.1f MiB/s, peak RSS %ld KiB\n", ms, r.output.size() / 1048576.0 / (ms / 1000),
                maxRssKiB(RUSAGE_SELF));
    return 0;
  }

  if (mode == "daemon") {
    // The exec request without streams, then the daemon's own wait: what no
    // client can go below.
    const char* socket = std::getenv("LXD_SOCKET");
    auto transport = makeUnixSocketTransport(socket ? socket : "");
    int n = std::atoi(args[2].c_str());
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      Result<HttpReply> reply = transport->Request(
          "POST", "/1.0/instances/" + container + "/exec",
          R"({"command":["true"],"wait-for-websocket":false,"interactive":false,"record-output":false})");
      if (!reply) return die(reply.error().text);
      auto at = reply->body.find("\"operation\":\"");
      if (at == std::string::npos) return die(reply->body);
      at += 13;
      std::string op = reply->body.substr(at, reply->body.find('"', at) - at);
      Result<HttpReply> wait = transport->Request("GET", op + "/wait", "");
      if (!wait) return die(wait.error().text);
    }
    std::printf("%.1f ms per call\n", msSince(start) / n);
    return 0;
  }
  return die("unknown mode " + mode);
}
