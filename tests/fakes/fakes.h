#pragma once
// Fakes for the host seams. They share one CallLog, so a test can assert the
// whole sequence of calls across LXD, host programs and pauses.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "lxd/lxc.h"
#include "platform/process_runner.h"
#include "platform/sleeper.h"
#include "progress.h"

struct CallLog {
  std::vector<std::string> calls;
  // Called as each call is logged, before the fake answers it: what the
  // host looks like at that moment.
  std::function<void(const std::string&)> onCall;
  void add(std::string call) {
    calls.push_back(std::move(call));
    if (onCall) onCall(calls.back());
  }
};

class FakeLXC : public LXC {
 public:
  explicit FakeLXC(CallLog& log) : log(log) {}

  // "web1: df /" → scripted result; a queue gives successive calls successive
  // results, and its last entry repeats. Unscripted commands succeed empty.
  std::map<std::string, std::deque<CommandResult>> replies;
  std::map<std::string, Error> stopErrors;   // "web1 force=false" → error
  std::map<std::string, Error> startErrors;  // "web1" → error
  std::map<std::string, Error> settleErrors;  // "web1" → error
  std::map<std::string, Result<bool>> stopped;  // "web1" → what ContainerStopped says; false when absent
  Result<std::int64_t> serverPid = 1234;
  // Called after each start, with the container's name: what the host sees
  // change once a tenant is up again.
  std::function<void(const std::string&)> afterStart;
  // Called after each command, with its key: what the host sees change
  // while a command runs (a container stopping on its own).
  std::function<void(const std::string&)> afterExec;

  void reply(const std::string& key, CommandResult r) { replies[key].push_back(std::move(r)); }

  CommandResult ExecCommand(const std::string& name, const std::vector<std::string>& command, CommandKind) override {
    std::string key = fmt::format("{}: {}", name, fmt::join(command, " "));
    log.add("exec " + key);
    if (afterExec) afterExec(key);
    auto it = replies.find(key);
    if (it == replies.end() || it->second.empty()) return CommandResult{0, "", std::nullopt};
    CommandResult r = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }
  // Logged and scripted as ExecCommand; the scripted output goes to `out`
  // one byte at a time, so a reader that keeps state between parts is
  // tried at every bound.
  CommandResult ExecCommandInto(const std::string& name, const std::vector<std::string>& command, CommandKind kind,
                                OutputSink& out) override {
    CommandResult r = ExecCommand(name, command, kind);
    if (!r.error)
      for (char c : r.output)
        if (!out.Write(std::string_view(&c, 1))) break;
    r.output.clear();
    return r;
  }
  Result<std::int64_t> GetServerPid() override {
    log.add("serverpid");
    return serverPid;
  }
  Result<void> StartContainer(const std::string& name) override {
    log.add("start " + name);
    if (afterStart) afterStart(name);
    if (auto it = startErrors.find(name); it != startErrors.end()) return std::unexpected(it->second);
    return {};
  }
  Result<void> SettleContainer(const std::string& name) override {
    log.add("settle " + name);
    if (auto it = settleErrors.find(name); it != settleErrors.end()) return std::unexpected(it->second);
    return {};
  }
  Result<bool> ContainerStopped(const std::string& name) override {
    log.add("state " + name);
    auto it = stopped.find(name);
    return it != stopped.end() ? it->second : Result<bool>(false);
  }
  Result<void> StopContainer(const std::string& name, bool force) override {
    std::string key = fmt::format("{} force={}", name, force);
    log.add("stop " + key);
    if (auto it = stopErrors.find(key); it != stopErrors.end()) return std::unexpected(it->second);
    return {};
  }

 private:
  CallLog& log;
};

class FakeRunner : public ProcessRunner {
 public:
  explicit FakeRunner(CallLog& log) : log(log) {}

  // "/bin/systemctl stop quarnel-server.service" → scripted outputs, as for FakeLXC.
  std::map<std::string, std::deque<RunOutput>> replies;
  // Called after each program, with its key: a signal arriving meanwhile.
  std::function<void(const std::string&)> afterRun;

  void reply(const std::string& key, RunOutput r) { replies[key].push_back(std::move(r)); }

  RunOutput Run(const std::string& program, const std::vector<std::string>& args) override {
    std::string key = args.empty() ? program : fmt::format("{} {}", program, fmt::join(args, " "));
    log.add("run " + key);
    RunOutput r;
    auto it = replies.find(key);
    if (it != replies.end() && !it->second.empty()) {
      r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    if (afterRun) afterRun(key);
    return r;
  }

 private:
  CallLog& log;
};

class RecordingSleeper : public Sleeper {
 public:
  explicit RecordingSleeper(CallLog& log) : log(log) {}
  // Called once the pause is logged: a signal arriving during it.
  std::function<void()> during;
  void Sleep(std::chrono::seconds d) override {
    log.add(fmt::format("sleep {}s", d.count()));
    if (during) during();
  }

 private:
  CallLog& log;
};

// Keeps every status the run sets, in order.
class RecordingProgress : public Progress {
 public:
  std::vector<std::string> statuses;
  void Status(std::string_view text) override { statuses.emplace_back(text); }
};
