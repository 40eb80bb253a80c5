#include "lxd/exec_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace {

// A stream whose parts the test hands in, one pending read at a time.
class ScriptedWs : public WsConnection {
 public:
  void ReadAsync(std::function<void(Result<WsMessage>)>) override {}
  void ReadPartAsync(std::span<char> into, std::function<void(Result<WsPart>)> done) override {
    pendingInto = into;
    pendingDone = std::move(done);
  }
  Result<void> WriteText(std::string_view) override { return {}; }
  void OnPing(std::function<void()>) override {}
  void Close() override {}

  // Completes the pending read with up to `size` bytes of `text` from `at`.
  std::size_t deliver(const std::string& text, std::size_t at, std::size_t size) {
    std::size_t n = std::min({size, text.size() - at, pendingInto.size()});
    std::copy_n(text.data() + at, n, pendingInto.data());
    take()(WsPart{WsMessage::Kind::Binary, n});
    return n;
  }
  void end() { take()(WsPart{WsMessage::Kind::Text, 0}); }

 private:
  std::function<void(Result<WsPart>)> take() { return std::exchange(pendingDone, nullptr); }
  std::span<char> pendingInto;
  std::function<void(Result<WsPart>)> pendingDone;
};

// Every byte tells its place, so a part put back in the wrong place shows.
std::string numbered(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  return text;
}

}  // namespace

// The stream's parts reach what keeps them whole and in order, through one
// reused block, and what is kept ends at its limit: more fails the text
// instead of growing it.
TEST(ExecStreamTest, KeepsTheTextUpToItsLimit) {
  constexpr std::size_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t part;
    std::size_t limit;
    bool kept;
  } cases[] = {
      {"empty", 0, 1, 16, true},
      {"one byte", 1, 1, 16, true},
      {"parts larger than the block", 3 * MiB + 7, 200000, 4 * MiB, true},
      {"exactly the limit", MiB, 65536, MiB, true},
      {"one byte over, in a part of its own", MiB + 1, 65536, MiB, false},
      {"over in the middle of a part", 5 * MiB, 100001, MiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = numbered(c.size);
    auto owned = std::make_unique<ScriptedWs>();
    ScriptedWs& ws = *owned;
    KeptText kept(c.limit);
    ExecStream stream(std::move(owned), "standard output", kept, nullptr);
    for (std::size_t at = 0; at < text.size();) at += ws.deliver(text, at, c.part);
    ws.end();
    Result<std::string> got = kept.Take();
    if (!c.kept) {
      EXPECT_EQ(got, Result<std::string>(fail("more than 1 MiB of output, the limit of what is kept")));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), text.size());
    EXPECT_TRUE(*got == text);
  }
}
