#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "lxd/lxd_transport.h"

namespace {

// A loop that is not the transport's own.
class ForeignLoop : public IoLoop {
 public:
  Result<void> Run(const std::function<bool()>&, std::optional<Deadline>) override { return {}; }
  Result<void> Poll() override { return {}; }
};

}  // namespace

// A connection runs only on a loop of its transport's: any other is refused
// before anything is sent, instead of being taken for one.
TEST(UnixSocketTransportTest, RefusesALoopNotItsOwn) {
  auto transport = makeUnixSocketTransport("/nonexistent/unix.socket");
  Result<std::unique_ptr<WsConnection>> ws =
      transport->OpenWebSocket("/1.0/events?type=operation", WsMode::Duplex, std::make_shared<ForeignLoop>());
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error(), (Error{"websocket /1.0/events on /nonexistent/unix.socket: not a loop of this transport"}));
}
