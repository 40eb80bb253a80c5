#pragma once
// The adaptor against the in-process fake daemon, with web1 running: the
// fixture of the adaptor's tests, which are split by topic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_lxd/fake_lxd.h"
#include "lxd/local_lxc.h"
#include "platform/cancel.h"

class LocalLxcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.addContainer("web1");
  }
  void TearDown() override { clearCancel(); }

  void connect() {
    Result<void> r = lxc.Connect();
    ASSERT_TRUE(r) << r.error().text;
    fake.clearRequests();
  }

  // The requests after Connect, with exec stream secrets left out.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (std::string r : fake.requests()) {
      if (auto at = r.find("?secret="); at != std::string::npos) r.erase(at, r.find(' ', at) - at);
      out.push_back(r);
    }
    return out;
  }

  FakeLxd fake;
  LocalLXC lxc{fake.socketPath()};
};
