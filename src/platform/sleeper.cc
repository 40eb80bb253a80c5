#include "platform/sleeper.h"

#include "platform/cancel.h"

void RealSleeper::Sleep(std::chrono::seconds d) {
  // Ends at once when the run is asked to stop: a tenant is stopped during
  // this pause, and the clean-up that starts it again must not wait for it.
  (void)pauseUnlessCancelled(std::chrono::steady_clock::now() + d);
}
