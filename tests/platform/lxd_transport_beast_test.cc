/*
 * Runs the Unix socket transport against peers that never answer or do not exist, and checks the
 * error text and the time taken. SilentSocket listens but accepts nothing, so a client connects
 * and then waits for a reply that does not come. That wait must end by the handshake's time limit
 * or by a cancel request from another thread. The cancel state is shared by the whole process, so
 * a test that sets it must clear it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/cancel.h"
#include "platform/lxd_transport.h"

using namespace std::chrono_literals;

namespace {

// A daemon that takes connections (the kernel queues them) and never answers.
class SilentSocket {
 public:
  SilentSocket() {
    char tmpl[] = "/tmp/qsc-silent.XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/unix.socket";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~SilentSocket() {
    ::close(fd);
    std::filesystem::remove_all(dir);
  }
  std::string dir, path;
  int fd = -1;
};

TEST(UnixSocketTransportTest, HandshakeHasFiveSeconds) {
  SilentSocket daemon;
  auto transport = makeUnixSocketTransport(daemon.path);
  auto start = std::chrono::steady_clock::now();
  auto ws = transport->OpenWebSocket("/1.0/events?type=operation", WsMode::Duplex);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().text, "websocket /1.0/events on " + daemon.path + ": handshake: timed out after 5 s");
  // The lower bound shows that the wait was really sat out; the upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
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
  // Joined before clearing: a request made after clearCancel would stay set and interrupt later
  // tests.
  canceller.join();
  clearCancel();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "interrupted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The open fails at connect, as the directory does not exist, and the message keeps the path only
// up to the "?".
TEST(UnixSocketTransportTest, SecretsStayOutOfMessages) {
  auto transport = makeUnixSocketTransport("/nonexistent/unix.socket");
  auto ws = transport->OpenWebSocket("/1.0/operations/abc/websocket?secret=0123abcd", WsMode::ReadOnly);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().text,
            "websocket /1.0/operations/abc/websocket on /nonexistent/unix.socket: connect: no such file or directory");
}

}  // namespace
