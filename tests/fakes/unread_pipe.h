#pragma once
// A pipe that is full when a test gets it and whose reader reads nothing
// until the test says so: every write to it blocks, as it does into a pager
// left on its first page, a terminal paused with Ctrl-S or a stuck journal
// stream. A write that blocks where it must not fails the test instead of
// hanging it: after a guard time far beyond any run here, the reader starts
// on its own and says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

class UnreadPipe {
 public:
  UnreadPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    // Non-blocking only while filling, then as a reader's pipe is.
    int flags = ::fcntl(writeEnd.get(), F_GETFL);
    ::fcntl(writeEnd.get(), F_SETFL, flags | O_NONBLOCK);
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}})
      while (::write(writeEnd.get(), std::string(chunk, '.').data(), chunk) == static_cast<ssize_t>(chunk))
        filler += std::string(chunk, '.');
    ::fcntl(writeEnd.get(), F_SETFL, flags);
    reader = std::jthread([this] { readToTheEnd(); });
  }
  ~UnreadPipe() {
    startReading();
    writeEnd.reset();
  }
  UnreadPipe(const UnreadPipe&) = delete;
  UnreadPipe& operator=(const UnreadPipe&) = delete;

  int fd() const { return writeEnd.get(); }

  void startReading() {
    std::lock_guard lock(m);
    go = true;
    wake.notify_one();
  }

  // Everything written after the filler, once every writer has closed the
  // pipe; this end is closed here.
  std::string rest() {
    startReading();
    writeEnd.reset();
    if (reader.joinable()) reader.join();
    if (!got.starts_with(filler)) {
      ADD_FAILURE() << "the pipe lost its first " << filler.size() << " bytes";
      return got;
    }
    return got.substr(filler.size());
  }

 private:
  void readToTheEnd() {
    {
      std::unique_lock lock(m);
      if (!wake.wait_for(lock, std::chrono::minutes(2), [this] { return go; }))
        ADD_FAILURE() << "a write was still blocked on a pipe nobody read after 2 min; reading it now";
    }
    char buf[65536];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) != 0;)
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
  }

  UniqueFd readEnd, writeEnd;
  std::string filler;  // what filled the pipe
  std::string got;     // all that was read, filler first
  std::mutex m;
  std::condition_variable wake;
  bool go = false;
  std::jthread reader;  // last: joined before the rest goes away
};
