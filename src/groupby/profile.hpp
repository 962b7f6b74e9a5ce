// Phase timing of the profiled runs: durations on the monotonic clock.
#pragma once

#include <time.h>

namespace native::groupby {

// CLOCK_MONOTONIC now; a failed read is fatal.
timespec monotonic_now() noexcept;

// end - start in seconds (whole seconds plus nanoseconds / 1e9); an end that
// reads earlier than its start gives 0.0.
double seconds_between(const timespec& start, const timespec& end) noexcept;

// Reads the clock only when enabled, so the untimed runs never touch it.
class PhaseTimer {
 public:
  explicit PhaseTimer(bool enabled = true) noexcept : enabled_(enabled) { restart(); }

  void restart() noexcept {
    if (enabled_) {
      start_ = monotonic_now();
    }
  }

  // Seconds since the last restart (0.0 when disabled).
  double lap() const noexcept { return enabled_ ? seconds_between(start_, monotonic_now()) : 0.0; }

 private:
  bool enabled_;
  timespec start_{};
};

}  // namespace native::groupby
