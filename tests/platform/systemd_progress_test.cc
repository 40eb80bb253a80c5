// The progress statuses as the service manager receives them, on a socket
// of the test's own standing for the manager's.
#include "platform/systemd_progress.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "fakes/temp_tree.h"
#include "platform/unique_fd.h"

namespace {

// A bound datagram socket, named in NOTIFY_SOCKET for as long as it lives:
// libsystemd reads the variable itself.
class ManagerSocket {
 public:
  ManagerSocket() : path(tree.Real("/notify")) {
    sock.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound = sock.get() >= 0 && ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~ManagerSocket() { ::unsetenv("NOTIFY_SOCKET"); }

  // The next message; empty if none comes within a bound far beyond any
  // local send.
  std::string next() {
    pollfd p{sock.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  TempTree tree;
  std::string path;
  UniqueFd sock;
  bool bound = false;
};

TEST(SystemdProgressTest, TellsTheManagerOnlyWhenItListens) {
  ManagerSocket manager;
  ASSERT_TRUE(manager.bound);
  const char* socketPath = manager.path.c_str();
  auto unset = [](const char*) -> const char* { return nullptr; };
  auto set = [&](const char* name) -> const char* {
    return std::string_view(name) == "NOTIFY_SOCKET" ? socketPath : nullptr;
  };

  // Told nothing: the message after it is the first the socket gets.
  SystemdProgress(unset).Status("measuring swap");
  SystemdProgress progress(set);
  progress.Status("restarting container web1: stopping");
  EXPECT_EQ(manager.next(), "STATUS=restarting container web1: stopping");
  // A line end would end the assignment and start another.
  progress.Status("failed: a\nMAINPID=1\r");
  EXPECT_EQ(manager.next(), "STATUS=failed: a MAINPID=1 ");
}

}  // namespace
