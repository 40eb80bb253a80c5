#include "platform/cancel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <thread>

namespace {

TEST(CancelTest, RequestIsSeenUntilCleared) {
  ASSERT_GE(cancelFd(), 0);
  EXPECT_FALSE(cancelRequested());
  requestCancel();
  requestCancel();
  EXPECT_TRUE(cancelRequested());
  clearCancel();
  EXPECT_FALSE(cancelRequested());
}

// A wait that begins after the request still sees it; a cleared one does not.
TEST(CancelTest, DescriptorStaysReadableUntilCleared) {
  pollfd p{cancelFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 0);
  requestCancel();
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  clearCancel();
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

// The report names the first signal that asked; a later one does not
// change it.
TEST(CancelTest, FirstSignalNamesTheInterruption) {
  EXPECT_EQ(interruptionText(), "interrupted");
  requestCancel(SIGTERM);
  requestCancel(SIGINT);
  EXPECT_EQ(cancelSignal(), SIGTERM);
  EXPECT_EQ(interruptionText(), "interrupted by SIGTERM");
  clearCancel();
  requestCancel();
  EXPECT_EQ(interruptionText(), "interrupted");
  clearCancel();
}

// Under a hold this thread's waits go on; another thread's give up.
TEST(CancelTest, HoldIsPerThread) {
  requestCancel(SIGHUP);
  EXPECT_TRUE(cancelActive());
  {
    CancelHold hold;
    EXPECT_TRUE(cancelRequested());
    EXPECT_FALSE(cancelActive());
    bool otherActive = false;
    std::jthread([&] { otherActive = cancelActive(); }).join();
    EXPECT_TRUE(otherActive);
  }
  EXPECT_TRUE(cancelActive());
  clearCancel();
}

}  // namespace
