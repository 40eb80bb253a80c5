// The report's writer against a reader who does not read: the run never
// waits for it, and the report waits for the reader, within bounds once the
// run has been asked to stop.
#include "platform/output.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "fakes/unread_pipe.h"
#include "platform/cancel.h"

using namespace std::chrono_literals;

namespace {

// A -verbose report of a couple of thousand tenants printed into a full pipe
// no one reads: every Print returns, and the reader, once it reads, gets the
// bytes exactly, in order, open lines included.
TEST(FdOutputTest, PrintNeverWaitsForTheReader) {
  UnreadPipe pipe;
  std::string want;
  {
    FdOutput out(pipe.fd());
    for (int i = 0; i < 2000; ++i) {
      std::string line = fmt::format("Container=tenant-{}  Swap={} kiB\n", i, 1000000 - i * 7);
      if (i % 100 == 0) line = fmt::format("Restart container tenant-{} ...", i);
      out.Print(line);
      want += line;
    }
    out.Print("");  // nothing to write, nothing to wait for
    pipe.startReading();
  }  // waits for the reader, with no stop asked: all of it
  EXPECT_EQ(pipe.rest(), want);
}

// Once a stop was asked for, the report waits for a reader who never reads
// only its limit longer, and the writer left blocked does not hold up the
// FdOutput's end either.
TEST(FdOutputTest, DrainGivesUpOnceTheRunIsAskedToStop) {
  struct {
    std::string name;
    bool duringTheDrain;
  } cases[] = {
      {"asked before the drain", false},
      // Should the request come before the drain begins, the case is the one
      // above: it cannot pass on the wrong path.
      {"asked while the drain waits", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnreadPipe pipe;
    {
      FdOutput out(pipe.fd(), OutputLimits{.drainAfterCancel = 50ms});
      out.Print("Restart container web1 ...");
      std::jthread signal;
      if (c.duringTheDrain)
        signal = std::jthread([] {
          std::this_thread::sleep_for(200ms);
          requestCancel(SIGTERM);
        });
      else
        requestCancel(SIGTERM);
      EXPECT_FALSE(out.Drain());
      out.Print("Done\n");
    }  // gives up as Drain did
    clearCancel();
    // A writer still blocked when the drain gave up finishes the write it
    // was in once the reader reads, and writes nothing after it.
    std::string rest = pipe.rest();
    EXPECT_TRUE(rest.empty() || rest == "Restart container web1 ...") << rest;
  }
}

}  // namespace
