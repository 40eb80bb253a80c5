#include "platform/local_lxc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/cancel.h"
#include "platform/lxd_api.h"
#include "platform/lxd_transport.h"
#include "sys_error.h"
#include "unique_fd.h"

struct LxdClient {
  std::unique_ptr<LxdTransport> transport;
  ServerInfo info;  // the latest reading, for the "instances" extension test
  // State changes whose wait was given up on a cancellation while the daemon
  // carried on with them, by container: the next change of that container
  // waits for them first, so a start never comes before a stop's end.
  std::map<std::string, std::string> unsettled;
};

namespace {

constexpr const char* kSnapSocket = "/var/snap/lxd/common/lxd/unix.socket";
constexpr const char* kDebianSocket = "/var/lib/lxd/unix.socket";
// Only operation events: without a type a root client also gets every debug log line.
constexpr const char* kEventsTarget = "/1.0/events?type=operation";
// How often one wait opens the event stream again after it broke.
constexpr int kEventReopenings = 5;
// How long a start or stop waits for this process's earlier change of the
// same container that a cancellation left unfollowed (a clean shutdown of a
// tenant takes a few seconds; one that ignores the signal never ends).
constexpr int kSettleSeconds = 60;

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string containerPath(const LxdClient& client, std::string_view name) {
  bool instances = false;
  for (const auto& e : client.info.apiExtensions) instances = instances || e == "instances";
  return fmt::format("/1.0/{}/{}", instances ? "instances" : "containers", escapePathSegment(name));
}

std::string operationPath(std::string_view id) { return "/1.0/operations/" + escapePathSegment(id); }

Result<Operation> readOperation(LxdTransport& transport, const std::string& id) {
  Result<HttpReply> reply = transport.Request("GET", operationPath(id), "");
  if (!reply) return std::unexpected(reply.error());
  return parseOperation(*reply);
}

// Reads the event stream on a thread of its own. A read is pending all the
// time, so the daemon's pings are answered and it keeps the listener.
class EventWatcher {
 public:
  explicit EventWatcher(std::unique_ptr<WsConnection> c) : conn(std::move(c)) {
    conn->OnPing([this] { markRegistered(); });
    reader = threadSharingHold([this] { run(); });
  }
  ~EventWatcher() {
    conn->Interrupt();
    reader.join();
    conn->Close();
  }

  // Events of other operations are passed over from now on.
  void Follow(const std::string& id) {
    std::lock_guard lock(mu);
    target = id;
    std::erase_if(finished, [&](const auto& kv) { return kv.first != id; });
  }

  // The daemon delivers only events after it registered the listener, which
  // it shows with its first ping.
  bool Registered() {
    std::lock_guard lock(mu);
    return registered;
  }

  // Waits for the followed operation's final event. Returns nothing, early,
  // when registration shows up while `registeredBefore` is false, so the caller
  // can read the operation once more.
  Result<std::optional<Operation>> Wait(bool registeredBefore) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished.contains(target) || ended || (registered && !registeredBefore); });
    if (auto it = finished.find(target); it != finished.end()) return it->second;
    if (ended) return std::unexpected(*ended);
    return std::optional<Operation>();
  }

 private:
  void markRegistered() {
    std::lock_guard lock(mu);
    if (!registered) {
      registered = true;
      cv.notify_all();
    }
  }

  void run() {
    for (;;) {
      Result<WsMessage> m = conn->Read();
      std::lock_guard lock(mu);
      if (!m || m->kind == WsMessage::Kind::Close) {
        ended = m ? Error{"the daemon closed the event stream"} : m.error();
        cv.notify_all();
        return;
      }
      registered = true;  // a message also shows the listener is there
      std::optional<Operation> op = parseOperationEvent(m->data);
      // Events arrive in no fixed order: the first final one stands, and later
      // updates never replace it.
      if (op && op->finished() && (target.empty() || op->id == target) && !finished.contains(op->id))
        finished.emplace(op->id, std::move(*op));
      cv.notify_all();
    }
  }

  std::unique_ptr<WsConnection> conn;
  std::mutex mu;
  std::condition_variable cv;
  bool registered = false;
  std::optional<Error> ended;
  std::string target;
  std::map<std::string, Operation> finished;  // before Follow, of any operation
  std::jthread reader;
};

std::unique_ptr<EventWatcher> openEvents(LxdTransport& transport) {
  Result<std::unique_ptr<WsConnection>> ws = transport.OpenWebSocket(kEventsTarget, WsMode::Duplex);
  if (!ws) return nullptr;
  return std::make_unique<EventWatcher>(std::move(*ws));
}

// Waits until `op`, as last received, is finished; fails with its "err" text.
// `events` was opened before the request that created the operation, or is
// empty if that failed. `listening` tells that the daemon had registered it
// before the operation could have ended, so every event of it will come.
Result<Operation> waitOperation(LxdTransport& transport, std::unique_ptr<EventWatcher>& events, Operation op,
                                bool listening) {
  auto done = [](Operation finished) -> Result<Operation> {
    if (!finished.err.empty()) return fail(finished.err);
    return finished;
  };
  if (op.finished()) return done(std::move(op));
  if (!events) {
    Result<std::unique_ptr<WsConnection>> ws = transport.OpenWebSocket(kEventsTarget, WsMode::Duplex);
    if (!ws) return std::unexpected(ws.error());
    events = std::make_unique<EventWatcher>(std::move(*ws));
    listening = false;
  }
  events->Follow(op.id);
  // Whatever ended before the listener was registered shows in a read made
  // after registration.
  bool registered = listening;
  bool read = !listening;
  int reopened = 0;
  for (;;) {
    if (read) {
      registered = events->Registered();
      Result<Operation> current = readOperation(transport, op.id);
      if (!current) return std::unexpected(current.error());
      if (current->finished()) return done(std::move(*current));
    }
    Result<std::optional<Operation>> final = events->Wait(registered);
    if (!final) {
      // A broken stream does not end the operation: giving up here would
      // leave a stop going on in the daemon behind a forced stop and a
      // report of failure. Listen anew and read the operation again; a
      // daemon that is gone fails the reopening.
      if (cancelActive() || ++reopened > kEventReopenings) return std::unexpected(final.error());
      events.reset();
      Result<std::unique_ptr<WsConnection>> ws = transport.OpenWebSocket(kEventsTarget, WsMode::Duplex);
      if (!ws) return std::unexpected(final.error());
      events = std::make_unique<EventWatcher>(std::move(*ws));
      events->Follow(op.id);
      registered = false;
      read = true;
      continue;
    }
    if (*final) return done(std::move(**final));
    read = true;  // registered just now
  }
}

// Reads a pipe to its end into memory, on a thread of its own, so a command's
// output never waits for the pipe's capacity. The text is kept in blocks of
// their own mapping and moved into the result one block at a time, each block
// unmapped once copied: a large output is never held twice.
class Drain {
 public:
  explicit Drain(UniqueFd readEnd) : fd(std::move(readEnd)), thread([this] { run(); }) {}
  ~Drain() {
    if (thread.joinable()) thread.join();
    for (const Block& b : blocks) ::munmap(b.data, kBlock);
  }

  // The writer must have closed its end first.
  [[nodiscard]] Result<std::string> Take() {
    thread.join();
    if (lost) return fail(fmt::format("output not kept: {}", sysErrorText(lost)));
    std::string text;
    // The length is what was copied, not the size handed in: libstdc++ 12
    // hands in the grown capacity instead of `total` (GCC bug 109703), which
    // made outputs of 16 to 29 bytes come back with junk at their end.
    text.resize_and_overwrite(total, [this](char* out, std::size_t) {
      std::size_t copied = 0;
      for (const Block& b : blocks) {
        std::memcpy(out + copied, b.data, b.used);
        copied += b.used;
        ::munmap(b.data, kBlock);
      }
      blocks.clear();
      return copied;
    });
    return text;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  struct Block {
    char* data;
    std::size_t used;
  };

  void run() {
    char scratch[4096];
    for (;;) {
      if (!lost && (blocks.empty() || blocks.back().used == kBlock)) {
        // Past the first block the output is large: one call faulting the
        // whole block in costs less than a fault per page.
        int populate = blocks.empty() ? 0 : MAP_POPULATE;
        void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
        if (p == MAP_FAILED)
          lost = errno;  // read on regardless, or the writer would block for ever
        else
          blocks.push_back({static_cast<char*>(p), 0});
      }
      Block* b = lost ? nullptr : &blocks.back();
      ssize_t n = b ? ::read(fd.get(), b->data + b->used, kBlock - b->used) : ::read(fd.get(), scratch, sizeof scratch);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (b) {
        b->used += static_cast<std::size_t>(n);
        total += static_cast<std::size_t>(n);
      }
    }
    fd.reset();
  }

  UniqueFd fd;
  std::vector<Block> blocks;
  std::size_t total = 0;
  int lost = 0;  // errno of a failed allocation
  std::jthread thread;
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One output stream of a command, copied into its pipe on a thread of its own.
class OutputCopy {
 public:
  OutputCopy(std::unique_ptr<WsConnection> c, int pipeFd, std::string name)
      : conn(std::move(c)), fd(pipeFd), name(std::move(name)), thread(threadSharingHold([this] { run(); })) {}
  ~OutputCopy() { Stop(); }

  // Waits for the stream's end; an error if it broke before its end marker,
  // since the output would then be incomplete.
  Result<void> Join() {
    thread.join();
    conn->Close();
    if (broken) return std::unexpected(*broken);
    return {};
  }
  void Stop() {
    if (thread.joinable()) {
      conn->Interrupt();
      thread.join();
    }
    conn->Close();
  }

 private:
  void run() {
    for (;;) {
      Result<WsMessage> m = conn->Read();
      if (!m) {
        broken = Error{fmt::format("{} stream broken: {}", name, m.error().text)};
        return;
      }
      // The daemon ends a stream with an empty text message.
      if (m->kind != WsMessage::Kind::Binary) return;
      if (!writeAll(fd, m->data)) {
        broken = Error{fmt::format("{} pipe: {}", name, sysErrorText(errno))};
        return;
      }
    }
  }

  std::unique_ptr<WsConnection> conn;
  int fd;
  std::string name;
  std::optional<Error> broken;
  std::jthread thread;
};

// Everything one ExecCommand opens, released in a safe order on every way out:
// the stream readers first, then the pipes' write ends, then the drains.
struct ExecCall {
  UniqueFd stdoutWrite, stderrWrite;
  std::optional<Drain> stdoutDrain, stderrDrain;
  std::unique_ptr<EventWatcher> events;
  std::unique_ptr<WsConnection> control;
  std::jthread controlReader;
  std::optional<OutputCopy> stdoutCopy, stderrCopy;

  ~ExecCall() {
    if (control) control->Interrupt();
    if (controlReader.joinable()) controlReader.join();
    control.reset();
    stdoutCopy.reset();
    stderrCopy.reset();
    events.reset();
    stdoutWrite.reset();
    stderrWrite.reset();
    stdoutDrain.reset();
    stderrDrain.reset();
  }
};

Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysErrorText(errno));
  // Fewer wake-ups for large outputs; the default size works too.
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string streamTarget(const std::string& id, const std::string& secret) {
  return fmt::format("{}/websocket?secret={}", operationPath(id), escape(secret));
}

}  // namespace

std::string escapePathSegment(std::string_view text) { return escape(text); }

std::string lxdSocketPath(const char* lxdSocket, const char* lxdDir, bool snapSocketWritable) {
  if (lxdSocket && *lxdSocket) return lxdSocket;
  if (lxdDir && *lxdDir) return (std::filesystem::path(lxdDir) / "unix.socket").lexically_normal().string();
  if (snapSocketWritable) return kSnapSocket;
  return kDebianSocket;
}

LocalLXC::LocalLXC() = default;
LocalLXC::~LocalLXC() = default;

Result<void> LocalLXC::InitLXC() {
  std::string path =
      lxdSocketPath(std::getenv("LXD_SOCKET"), std::getenv("LXD_DIR"), ::access(kSnapSocket, W_OK) == 0);
  auto c = std::make_unique<LxdClient>();
  c->transport = makeUnixSocketTransport(path);
  Result<HttpReply> reply = c->transport->Request("GET", "/1.0", "");
  Result<ServerInfo> info = reply ? parseServerInfo(*reply) : std::unexpected(reply.error());
  if (!info) return fail(fmt::format("failed to connect to LXD: {}", info.error().text));
  c->info = std::move(*info);
  client = std::move(c);
  return {};
}

Result<std::string> LocalLXC::GetServerPid() {
  if (!client) return fail("failed to get LXD info: not connected to LXD");
  Result<HttpReply> reply = client->transport->Request("GET", "/1.0", "");
  Result<ServerInfo> info = reply ? parseServerInfo(*reply) : std::unexpected(reply.error());
  if (!info) return fail(fmt::format("failed to get LXD info: {}", info.error().text));
  client->info = std::move(*info);
  return std::to_string(client->info.serverPid.value_or(0));
}

namespace {

struct StateChange {
  std::int64_t doneStatus;  // the state in which nothing is to be done
  std::string_view action;
  std::string_view requestFailed;
  std::string_view waitFailed;
};

// Waits, up to kSettleSeconds, for an operation whose wait was given up. Its
// outcome is not looked at: the state read that follows tells what it did.
Result<void> settle(LxdTransport& transport, const std::string& id) {
  Result<HttpReply> reply =
      transport.Request("GET", fmt::format("{}/wait?timeout={}", operationPath(id), kSettleSeconds), "");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return {};  // ended long enough ago to be forgotten
  Result<Operation> op = parseOperation(*reply);
  if (!op) return std::unexpected(op.error());
  if (!op->finished())
    return fail(fmt::format("an earlier state change of the container is still under way after {} seconds",
                            kSettleSeconds));
  return {};
}

Result<void> changeState(LxdClient* client, const std::string& name, const StateChange& change, bool force) {
  if (!client) return fail("failed to get container state: not connected to LXD");
  LxdTransport& transport = *client->transport;
  if (auto pending = client->unsettled.find(name); pending != client->unsettled.end()) {
    Result<void> settled = settle(transport, pending->second);
    client->unsettled.erase(pending);
    if (!settled) return fail(fmt::format("{}{}", change.waitFailed, settled.error().text));
  }
  const std::string path = containerPath(*client, name) + "/state";
  Result<HttpReply> state = transport.Request("GET", path, "");
  Result<std::int64_t> code = state ? parseInstanceStatusCode(*state) : std::unexpected(state.error());
  if (!code) return fail(fmt::format("failed to get container state: {}", code.error().text));
  if (*code == change.doneStatus) return {};

  std::unique_ptr<EventWatcher> events = openEvents(transport);
  bool listening = events && events->Registered();
  Result<HttpReply> reply = fail(interruptionText());
  if (!cancelActive()) {
    // Once sent, the change goes on in the daemon whatever happens here: its
    // reply is read in any case, so the operation is known and can be
    // waited for before the next change of this container.
    CancelHold hold;
    reply = transport.Request("PUT", path, stateChangeBody(change.action, -1, force, false));
  }
  Result<Operation> op = reply ? parseOperation(*reply) : std::unexpected(reply.error());
  if (!op) return fail(fmt::format("{}{}", change.requestFailed, op.error().text));
  const std::string id = op->id;
  Result<Operation> finished = waitOperation(transport, events, std::move(*op), listening);
  if (!finished && cancelActive()) client->unsettled[name] = id;
  if (!finished) return fail(fmt::format("{}{}", change.waitFailed, finished.error().text));
  // A cancelled or failed operation that gives no reason is still no success.
  if (finished->statusCode != 200)
    return fail(fmt::format("{}operation ended with status code {}", change.waitFailed, finished->statusCode));
  return {};
}

}  // namespace

Result<void> LocalLXC::StartContainer(const std::string& containerName) {
  return changeState(client.get(), containerName,
                     {103, "start", "failed to start container: ", "error while starting container: "}, false);
}

Result<void> LocalLXC::StopContainer(const std::string& containerName, bool force) {
  return changeState(client.get(), containerName,
                     {102, "stop", "failed to stop container: ", "error while stopping container: "}, force);
}

CommandResult LocalLXC::ExecCommand(const std::string& containerName, const std::vector<std::string>& command) {
  auto failed = [](std::string text) { return CommandResult{-1, "", Error{std::move(text)}}; };
  auto execFailed = [&](const Error& e) {
    return failed(fmt::format("failed to execute command in container '{}': {}", containerName, e.text));
  };
  if (!client) return execFailed(Error{"not connected to LXD"});
  LxdTransport& transport = *client->transport;

  ExecCall call;
  auto outPipe = makePipe();
  if (!outPipe) return failed(fmt::format("failed to create stdout pipe: {}", outPipe.error().text));
  auto errPipe = makePipe();
  if (!errPipe) return failed(fmt::format("failed to create stderr pipe: {}", errPipe.error().text));
  call.stdoutWrite = std::move(outPipe->second);
  call.stderrWrite = std::move(errPipe->second);
  call.stdoutDrain.emplace(std::move(outPipe->first));
  call.stderrDrain.emplace(std::move(errPipe->first));

  call.events = openEvents(transport);
  Result<HttpReply> reply = transport.Request("POST", containerPath(*client, containerName) + "/exec", execBody(command));
  Result<Operation> op = reply ? parseOperation(*reply) : std::unexpected(reply.error());
  if (!op) return execFailed(op.error());

  // The command cannot have ended before its streams are connected.
  bool listening = call.events && call.events->Registered();
  // The daemon holds the command back until 0, 1 and 2 are connected, and
  // gives up 5 seconds after the request: nothing here waits on a stream.
  // An operation that has already ended takes no streams any more.
  for (const char* stream : {"control", "0", "1", "2"}) {
    if (op->finished()) break;
    auto secret = op->fds.find(stream);
    if (secret == op->fds.end()) continue;
    std::string_view name = stream;
    // Only stdin is written to; the others must not even answer pings.
    Result<std::unique_ptr<WsConnection>> ws =
        transport.OpenWebSocket(streamTarget(op->id, secret->second), name == "0" ? WsMode::Duplex : WsMode::ReadOnly);
    if (!ws) return execFailed(ws.error());
    if (name == "control") {
      call.control = std::move(*ws);
      // The daemon sends only pings here and closes it when the command exits;
      // closing it ourselves earlier would kill the command.
      call.controlReader = threadSharingHold([c = call.control.get()] { (void)c->Read(); });
    } else if (name == "0") {
      // Standard input is empty: its end goes out at once.
      Result<void> sent = (*ws)->WriteText("");
      (*ws)->Close();
      if (!sent) return execFailed(sent.error());
    } else if (name == "1") {
      call.stdoutCopy.emplace(std::move(*ws), call.stdoutWrite.get(), "standard output");
    } else {
      call.stderrCopy.emplace(std::move(*ws), call.stderrWrite.get(), "standard error");
    }
  }

  Result<Operation> finished = waitOperation(transport, call.events, std::move(*op), listening);
  if (!finished) return failed(fmt::format("error while waiting for command completion: {}", finished.error().text));
  if (finished->statusCode != 200)
    return failed(fmt::format("command execution failed with status code {}", finished->statusCode));
  std::int64_t returnCode = finished->returnValue.value_or(-1);

  // The daemon may report the end before the last output arrives.
  for (auto* copy : {&call.stdoutCopy, &call.stderrCopy}) {
    if (!*copy) continue;
    Result<void> ended = (*copy)->Join();
    if (!ended) return failed(fmt::format("error while waiting for command completion: {}", ended.error().text));
  }
  call.stdoutWrite.reset();
  call.stderrWrite.reset();
  Result<std::string> err = call.stderrDrain->Take();
  call.stderrDrain.reset();
  if (!err) return failed(fmt::format("failed to read standard error: {}", err.error().text));
  if (!err->empty()) return CommandResult{returnCode, "", Error{std::move(*err)}};
  Result<std::string> out = call.stdoutDrain->Take();
  call.stdoutDrain.reset();
  if (!out) return failed(fmt::format("failed to read standard output: {}", out.error().text));
  if (out->ends_with('\n')) out->pop_back();
  return CommandResult{returnCode, std::move(*out), std::nullopt};
}
