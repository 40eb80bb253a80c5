/*
 * Builds small host trees and checks the swap figures read from them, first for one container and
 * then for the whole host. The container function is steered by the host layout it gets: with
 * snapV2 it reads one cgroup file in bytes, with lxd3 it adds up the VmSwap lines of the listed
 * processes. Either way the result in KiB lands in the ContInfo passed in. The host function reads
 * /proc/meminfo and returns total and used swap, or an error when the figures do not fit together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/layouts.h"
#include "fakes/temp_tree.h"
#include "probes/host_fs.h"
#include "probes/swap.h"

namespace {

// Bytes become KiB by a division that cuts toward zero: 2047 gives 1, 1023 gives 0, and -2047
// gives -1 where rounding down would give -2. White space around the number is ignored.
TEST(GetContainerSwapTest, CgroupV2ReadsBytesAsKiB) {
  struct {
    std::string content;
    std::int64_t want;
  } cases[] = {
      {"1048576\n", 1024}, {"1023", 0}, {"2047", 1}, {" \t2048 \n", 2}, {"0\n", 0}, {"-2047", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempTree tree;
    tree.File("/sys/fs/cgroup/lxc.payload.web1/memory.swap.current", c.content);
    // Starting from 77 makes a function that never writes the field fail, even in the row that
    // wants 0.
    ContInfo info{.name = "web1", .swap = 77};
    Result<void> r = getContainerSWAP(HostFs(tree.root), snapV2, info);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(info.swap, c.want);
  }
}

// On an error the field is set to 0 rather than left at 77, so a caller that goes on sees no stale
// figure. The double slash in the wanted path is part of the message; it names the same file as
// the single slash does.
TEST(GetContainerSwapTest, CgroupV2ErrorsLeaveZero) {
  struct {
    std::string content;  // empty name: no file at all
    std::string want;
  } cases[] = {
      {"max\n", "invalid number \"max\""},
      {"\n", "invalid number \"\""},
      {"1 2\n", "invalid number \"1 2\""},
      {"", "open /sys/fs/cgroup//lxc.payload.web1/memory.swap.current: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempTree tree;
    if (!c.content.empty()) tree.File("/sys/fs/cgroup/lxc.payload.web1/memory.swap.current", c.content);
    ContInfo info{.name = "web1", .swap = 77};
    EXPECT_EQ(errorText(getContainerSWAP(HostFs(tree.root), snapV2, info)), c.want);
    EXPECT_EQ(info.swap, 0);
  }
}

TEST(GetContainerSwapTest, CgroupV1SumsVmSwapOfEveryProcess) {
  // One tree serves all rows, since they differ only in the PIDs asked for. 100 and 200 give 100 +
  // 28 = 128. In 300 just "VmSwap: 5 kB" and "VmSwap: 7" count, hence 12: the unit may be missing,
  // but the key needs its exact case and exactly one colon.
  TempTree tree;
  tree.File("/proc/100/status", "Name:\tasterisk\nVmSwap:\t     100 kB\nThreads:\t3\n");
  tree.File("/proc/200/status", "VmSwap: 28 kB\n");
  // Every VmSwap line adds; lines without a usable value are passed over.
  tree.File("/proc/300/status",
            "VmSwap: abc kB\nVmSwap:\n\n   \nVmSwap: 5 kB\nVmSwap: 7\nvmswap: 9 kB\nVmSwap 9 kB\nVmSwap:: 9 kB\n");
  // Figures no kernel reports: the sum stops at the end of the range.
  tree.File("/proc/400/status", "VmSwap: 9223372036854775807 kB\n");
  // One above the lowest 64-bit value, so a single reading still fits and the second one in the
  // row reaches the bottom.
  tree.File("/proc/500/status", "VmSwap: -9223372036854775807 kB\n");
  // Only digits make a PID: this must not be read through "/proc/..".
  tree.File("/etc/x/status", "VmSwap: 1000 kB\n");
  // 999 has no status file and is passed over without an error, as a process may end between being
  // listed and being read.
  struct {
    std::string name;
    std::vector<std::string> pids;
    std::int64_t want;
  } cases[] = {
      {"two processes", {"100", "200"}, 128},
      {"a process that has gone", {"100", "999", "200"}, 128},
      {"odd lines", {"300"}, 12},
      {"no processes", {}, 0},
      {"untrimmed and empty pid texts", {" 100", "100 ", ""}, 0},
      {"a path instead of a pid", {"../etc/x"}, 0},
      {"a sum over the top saturates", {"100", "400", "200"}, 9223372036854775807},
      {"a sum below the bottom saturates", {"500", "500", "500"}, -9223372036854775807 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContInfo info{.name = "web1", .pids = c.pids, .swap = 77};
    Result<void> r = getContainerSWAP(HostFs(tree.root), lxd3, info);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(info.swap, c.want);
  }
}

// A status file of a process still there that cannot be read whole would
// leave its swap out of the sum unseen.
TEST(GetContainerSwapTest, CgroupV1UnreadableStatusIsAnError) {
  TempTree tree;
  tree.File("/proc/100/status", "VmSwap: 100 kB\n");
  // 65536 spaces are one byte over the line limit, so the VmSwap line after them is out of reach.
  // Without the error the sum would come out as 100.
  tree.File("/proc/600/status", "Name: x\n" + std::string(65536, ' ') + "\nVmSwap: 5000000 kB\n");
  ContInfo info{.name = "web1", .pids = {"100", "600"}, .swap = 77};
  EXPECT_EQ(errorText(getContainerSWAP(HostFs(tree.root), lxd3, info)),
            "read /proc/600/status: line 2 is longer than 65535 bytes");
}

// Used swap is total minus free: 800 - 300 = 500. When a key comes twice the later line counts, so
// 900 - 100 = 800.
TEST(SwapStatusTest, ReadsSwapTotalAndFree) {
  struct {
    std::string name;
    std::string meminfo;
    std::int64_t total, used;
  } cases[] = {
      {"usual", "MemTotal:  16000 kB\nSwapTotal:  800 kB\nSwapFree:   300 kB\nSwapCached: 0 kB\n", 800, 500},
      {"host without swap", "SwapTotal: 0 kB\nSwapFree: 0 kB\n", 0, 0},
      {"later lines win", "SwapTotal: 1 kB\nSwapFree: 1 kB\nSwapTotal: 900 kB\nSwapFree: 100 kB\n", 900, 800},
      {"all swap free", "SwapTotal: 800 kB\nSwapFree: 800 kB\n", 800, 0},
      {"largest figures", "SwapTotal: 9223372036854775807 kB\nSwapFree: 0 kB\n", 9223372036854775807,
       9223372036854775807},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.File("/proc/meminfo", c.meminfo);
    Result<SwapFigures> got = swapStatus(HostFs(tree.root));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->total, c.total);
    EXPECT_EQ(got->used, c.used);
  }
}

// A line counts only as key, number and "kB"; "800" without the unit or with a word after it is
// reported as a missing SwapTotal. Negative figures are refused before the subtraction:
// 9223372036854775807 - (-1) would not fit in 64 bits. Where both keys are absent, SwapTotal is
// the one named.
TEST(SwapStatusTest, Errors) {
  struct {
    std::string meminfo;  // empty: no file at all
    std::string want;
  } cases[] = {
      {"SwapTotal: x kB\nSwapFree: 300 kB\n", "failed to parse /proc/meminfo, SwapTotal"},
      {"SwapTotal: 800 kB\nSwapFree: 1.5 kB\n", "failed to parse /proc/meminfo, SwapFree"},
      {"SwapTotal: 99999999999999999999 kB\n", "failed to parse /proc/meminfo, SwapTotal"},
      {"", "open /proc/meminfo: no such file or directory"},
      // Figures a kernel never reports: taken as unreadable, never as a ratio.
      {"SwapTotal: 800 kB\n", "failed to parse /proc/meminfo, no SwapFree"},
      {"SwapFree: 300 kB\n", "failed to parse /proc/meminfo, no SwapTotal"},
      {"MemTotal: 16000 kB\n", "failed to parse /proc/meminfo, no SwapTotal"},
      {"SwapTotal: 800\nSwapFree: 300 kB\n", "failed to parse /proc/meminfo, no SwapTotal"},
      {"SwapTotal: 800 kB x\nSwapFree: 300 kB\n", "failed to parse /proc/meminfo, no SwapTotal"},
      {"SwapTotal: -800 kB\nSwapFree: -300 kB\n", "failed to parse /proc/meminfo, SwapTotal"},
      {"SwapTotal: 800 kB\nSwapFree: -1 kB\n", "failed to parse /proc/meminfo, SwapFree"},
      {"SwapTotal: 9223372036854775807 kB\nSwapFree: -1 kB\n", "failed to parse /proc/meminfo, SwapFree"},
      {"SwapTotal: 800 kB\nSwapFree: 801 kB\n", "failed to parse /proc/meminfo, SwapFree over SwapTotal"},
      // A line too long to read hides what follows it: the file was not read whole.
      {"SwapTotal: 800 kB\n" + std::string(65536, ' ') + "\nSwapFree: 300 kB\n",
       "read /proc/meminfo: line 2 is longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meminfo);
    TempTree tree;
    if (!c.meminfo.empty()) tree.File("/proc/meminfo", c.meminfo);
    EXPECT_EQ(errorText(swapStatus(HostFs(tree.root))), c.want);
  }
}

}  // namespace
