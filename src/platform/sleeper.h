#pragma once
#include <chrono>

/// The pause between a container's stop and start. Abstract so tests don't wait.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::seconds d) = 0;
};

class RealSleeper : public Sleeper {
 public:
  void Sleep(std::chrono::seconds d) override;
};
