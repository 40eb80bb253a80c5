#include "platform/sleeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/cancel.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class RealSleeperTest : public ::testing::Test {
 protected:
  void TearDown() override { clearCancel(); }

  // How long Sleep(d) takes when a request comes `after` into it.
  Clock::duration timed(std::chrono::seconds d, std::optional<std::chrono::milliseconds> after) {
    std::jthread requester;
    if (after)
      requester = std::jthread([after] {
        std::this_thread::sleep_for(*after);
        requestCancel(SIGTERM);
      });
    auto start = Clock::now();
    RealSleeper().Sleep(d);
    return Clock::now() - start;
  }
};

// The pause between a tenant's stop and start gives way to a signal at once.
TEST_F(RealSleeperTest, EndsEarlyOnRequest) {
  EXPECT_LT(timed(5s, 100ms), 1s);
  // A request made before the pause ends it before it begins.
  EXPECT_LT(timed(5s, std::nullopt), 100ms);
}

TEST_F(RealSleeperTest, SleepsTheWholeTimeOtherwise) {
  clearCancel();
  Clock::duration took = timed(1s, std::nullopt);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
}

// Under a hold a request does not end the pause, and it does not spin.
TEST_F(RealSleeperTest, HeldRequestDoesNotEndIt) {
  requestCancel(SIGINT);
  CancelHold hold;
  std::clock_t cpu = std::clock();
  EXPECT_GE(timed(1s, std::nullopt), 1s);
  EXPECT_LT(std::clock() - cpu, CLOCKS_PER_SEC / 5);
}

}  // namespace
