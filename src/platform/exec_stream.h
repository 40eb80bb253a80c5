#pragma once
// One output stream of a command run by the LXD daemon, read to the daemon's
// end marker on a thread of its own, so the command never waits for us to
// read. The stream owns its text.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "platform/lxd_transport.h"

class ExecStream {
 public:
  // `name` is for messages: "standard output".
  ExecStream(std::unique_ptr<WsConnection> conn, std::string name);
  ~ExecStream();
  ExecStream(const ExecStream&) = delete;
  ExecStream& operator=(const ExecStream&) = delete;

  // Waits for the end marker. An error if the stream broke before it, since
  // the text would then be incomplete, and as for a broken stream once no
  // data has come for `silence`: a large output may take long, a stalled one
  // never ends.
  [[nodiscard]] Result<void> WaitWhileData(std::chrono::milliseconds silence);

  // The whole text, after Wait. It is kept in blocks of their own mapping,
  // each unmapped as soon as it is copied: a large output is never held twice.
  [[nodiscard]] Result<std::string> Take();

 private:
  struct Block {
    char* data;
    std::size_t used;
  };
  static constexpr std::size_t kBlock = 1 << 20;

  void run();
  // Reads to the end marker, or sets `broken`.
  void readToEnd();
  // The free room at the end of the text, or nothing when no block could be mapped.
  Block* room();
  void release();

  std::unique_ptr<WsConnection> conn;
  const std::string name;
  std::vector<Block> blocks;
  std::size_t total = 0;
  int lost = 0;  // errno of a failed mapping: the rest is read and dropped
  std::optional<Error> broken;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // When data last came, for WaitWhileData; set without the lock, so the
  // reads of a large output never wake the waiter.
  std::atomic<std::chrono::steady_clock::rep> lastData{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::jthread reader;
};
