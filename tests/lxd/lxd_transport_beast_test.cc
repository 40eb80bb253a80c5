/*
 * Runs the Unix socket transport against real sockets in temporary directories and checks its time
 * limits, retries, cancellation and error texts. One helper listens but never answers, so a call
 * can end only by a limit or a cancellation; the other plays a list of replies from its own
 * thread. Elapsed time is bounded from below to prove that a wait took place, and loosely from
 * above to prove that it ended early enough.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/cancel.h"
#include "lxd/lxd_transport.h"

using namespace std::chrono_literals;

namespace {

// A daemon that takes connections (the kernel queues them) and never answers.
class SilentSocket {
 public:
  SilentSocket() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qsc-silent.XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/unix.socket";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Once the socket listens, a client's connect succeeds without any accept, so the wait under
    // test is the one for an answer.
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~SilentSocket() {
    ::close(fd);
    // Closing a Unix socket leaves its file behind; this removes it along with the directory.
    std::filesystem::remove_all(dir);
  }
  std::string dir, path;
  int fd = -1;
};

// A handshake gets its own limit, or the request's when that is less.
TEST(UnixSocketTransportTest, HandshakeHasItsLimit) {
  // Each limit is the smaller one once: 60 s against 300 ms must give 300 ms, and 200 ms against 5
  // s must give 200 ms.
  struct {
    std::chrono::milliseconds request, handshake;
    std::string want;
  } cases[] = {{60s, 300ms, "300 ms"}, {200ms, 5s, "200 ms"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SilentSocket daemon;
    auto transport = makeUnixSocketTransport(daemon.path, c.request, c.handshake);
    auto start = std::chrono::steady_clock::now();
    auto ws = transport->OpenWebSocket("/1.0/events?type=operation", WsMode::Duplex, transport->NewLoop());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(ws);
    // The message names the path without its query, so "?type=operation" is absent.
    EXPECT_EQ(ws.error(), (Error{"websocket /1.0/events on " + daemon.path + ": handshake: timed out after " + c.want,
                                 ErrorKind::DeadlineExceeded}));
    EXPECT_GE(took, std::min(c.request, c.handshake));
    // Less than the larger limit of either case (60 s and 5 s), so waiting for the wrong one fails
    // here.
    EXPECT_LT(took, 4s);
  }
}

// Answers the given replies, one connection each, on `path`; binds only
// after `delay` (a daemon starting again).
class ScriptedDaemon {
 public:
  // Without a delay the socket is bound before the constructor returns, so a request made right
  // afterwards finds it. With one, fd starts at -1 and the thread binds later.
  ScriptedDaemon(std::string path, std::vector<std::string> replies, std::chrono::milliseconds delay = 0ms)
      : fd(delay == 0ms ? listenOn(path) : -1), thread([this, path, replies = std::move(replies), delay] {
          if (fd < 0) {
            std::this_thread::sleep_for(delay);
            fd = listenOn(path);
          }
          for (const std::string& reply : replies) {
            // Blocks until a client connects, and nothing interrupts it: a test must make one
            // connection for each scripted reply, or the join in the destructor never returns.
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            std::string got;
            char buf[4096];
            // Reads up to the blank line that ends the request's headers; a body is not waited
            // for.
            while (got.find("\r\n\r\n") == std::string::npos) {
              ssize_t n = ::read(c, buf, sizeof buf);
              if (n <= 0) break;
              got.append(buf, static_cast<std::size_t>(n));
            }
            // An empty reply writes nothing, so the client sees its connection closed unanswered.
            EXPECT_EQ(::write(c, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
            ::close(c);
          }
          ::close(fd);
          ::unlink(path.c_str());
        }) {}

 private:
  static int listenOn(const std::string& path) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(s, 8), 0);
    return s;
  }

  // Declared before the thread, which uses it: fd is set before the thread starts, and the thread
  // is joined before fd goes away. That join also means the path is unlinked by the end of a
  // test's block, leaving it free for the next daemon to bind.
  int fd;
  std::jthread thread;
};

// The length is counted from the body, so "{}" announces 2 bytes. "Connection: close" matches the
// one reply per connection of ScriptedDaemon.
std::string httpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(UnixSocketTransportTest, ARequestHasItsLimit) {
  SilentSocket daemon;
  auto transport = makeUnixSocketTransport(daemon.path, 300ms);
  auto start = std::chrono::steady_clock::now();
  Result<HttpReply> reply = transport->Request("GET", "/1.0", "");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "GET /1.0 on " + daemon.path + ": no reply within 300 ms");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

// A daemon that has answered once and then goes away is being restarted: a
// request waits for it within its limit, through refused connections and
// 503 replies. One that never answered fails at once, as before.
TEST(UnixSocketTransportTest, ARestartingDaemonIsWaitedFor) {
  char tmpl[] = "/tmp/qsc-restart.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/unix.socket";
  // The same transport serves all the blocks below, and their order matters: the first needs one
  // that has never been answered, the later ones need the answer given in the second.
  auto transport = makeUnixSocketTransport(path, 3s);
  {
    Result<HttpReply> missing = transport->Request("GET", "/1.0", "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "GET /1.0 on " + path + ": connect: no such file or directory");
  }
  {
    ScriptedDaemon daemon(path, {httpReply(200, "{}")});
    Result<HttpReply> first = transport->Request("GET", "/1.0", "");
    ASSERT_TRUE(first) << first.error().text;
  }
  {
    // Taken before the daemon is created, so its 500 ms delay lies wholly within the measured
    // time.
    auto start = std::chrono::steady_clock::now();
    // The request meets no listener for 500 ms, then a 503, then the 200 whose body it must
    // return, all within its limit of 3 s.
    ScriptedDaemon back(path, {httpReply(503, R"({"error":"LXD is shutting down"})"), httpReply(200, "{\"a\":1}")},
                        500ms);
    Result<HttpReply> reply = transport->Request("GET", "/1.0", "");
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{\"a\":1}");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  }
  // One going down may drop a connection unanswered: a read is sent again,
  // a change is not, as the daemon may have made it.
  {
    ScriptedDaemon down(path, {"", httpReply(200, "{\"b\":2}")});
    Result<HttpReply> again = transport->Request("GET", "/1.0", "");
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->body, "{\"b\":2}");
  }
  {
    // The dropped connection is the only one scripted, and its error must reach the caller as it
    // is.
    ScriptedDaemon down(path, {""});
    Result<HttpReply> change = transport->Request("PUT", "/1.0/instances/a/state", "{}");
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().text,
              "PUT /1.0/instances/a/state on " + path + ": reading reply: connection closed by the daemon");
  }
  std::filesystem::remove_all(dir);
}

TEST(UnixSocketTransportTest, CancellationEndsAWaitForAReply) {
  SilentSocket daemon;
  auto transport = makeUnixSocketTransport(daemon.path);
  auto start = std::chrono::steady_clock::now();
  std::jthread canceller([] {
    std::this_thread::sleep_for(100ms);
    requestCancel();
  });
  Result<HttpReply> reply = transport->Request("GET", "/1.0", "");
  // Joining first makes sure the request to cancel has been made before it is cleared; a later one
  // would stay set and interrupt the tests that follow. Both steps come before the assertions, so
  // a failure does not skip them.
  canceller.join();
  clearCancel();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "interrupted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(UnixSocketTransportTest, SecretsStayOutOfMessages) {
  // Nothing exists at this path, so connecting fails and the error has to name the request, whose
  // query holds the secret.
  auto transport = makeUnixSocketTransport("/nonexistent/unix.socket");
  auto ws =
      transport->OpenWebSocket("/1.0/operations/abc/websocket?secret=0123abcd", WsMode::ReadOnly, transport->NewLoop());
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().text,
            "websocket /1.0/operations/abc/websocket on /nonexistent/unix.socket: connect: no such file or directory");
}

}  // namespace
