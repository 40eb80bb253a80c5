#include "platform/sleeper.h"

#include <thread>

void RealSleeper::Sleep(std::chrono::seconds d) { std::this_thread::sleep_for(d); }
