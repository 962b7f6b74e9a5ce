// A hint to the processor inside a spin-wait loop: on x86 the pause
// instruction, which lets a waiting thread yield its core's resources to
// the other thread of the core and keeps the loop from flooding the memory
// system with loads; elsewhere nothing.
#pragma once

namespace native::platform {

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace native::platform
