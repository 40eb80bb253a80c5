#pragma once
// A rival process's step, run once in the window between a lock file's open
// and its lock, so that a race with it happens on every run of a test.
#include <functional>
#include <utility>

#include "platform/record_store.h"

class LockRival {
 public:
  explicit LockRival(std::function<void()> step) : step(std::move(step)) {
    // Once: the rival's own step opens and locks lock files too.
    record_store::beforeLockForTests = [this] {
      if (fired) return;
      fired = true;
      this->step();
    };
  }
  ~LockRival() { record_store::beforeLockForTests = nullptr; }
  LockRival(const LockRival&) = delete;
  LockRival& operator=(const LockRival&) = delete;

  bool fired = false;

 private:
  std::function<void()> step;
};
