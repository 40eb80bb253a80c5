#include "platform/sleeper.h"

#include <poll.h>

#include <algorithm>
#include <thread>

#include "platform/cancel.h"

void RealSleeper::Sleep(std::chrono::seconds d) {
  // Ends at once when the run is asked to stop: a tenant is stopped during
  // this pause, and the clean-up that starts it again must not wait for it.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + d;
  for (;;) {
    if (cancelActive()) return;
    Clock::duration left = end - Clock::now();
    if (left <= Clock::duration::zero()) return;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    // Under a hold the request stays readable and poll would not wait.
    if (cancelFd() < 0 || cancelRequested()) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(ms, std::chrono::milliseconds(100)));
      continue;
    }
    pollfd p{cancelFd(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(ms.count()));  // an interruption or a wake-up: look again
  }
}
